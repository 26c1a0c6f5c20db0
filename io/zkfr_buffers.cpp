// Message buffers of a FlexRay controller: the driver moves the frames; this
// layer keeps one entry per buffer and a shadow of the last frame written to
// a transmit buffer, read back without the driver.
#include <algorithm>
#include <cstring>

#include "frame/intlock.h"
#include "host/msg.h"
#include "io/zkfr.h"
#include "platform/exit.h"

namespace {

zkflexray_buffer_entry *entry(zkflexray_ctrl_rec *c, uint32_t buffer)
{
    return (c && c->buffers && buffer < ZKFLEXRAY_BUFFERS) ? &c->buffers[buffer] : nullptr;
}

uint32_t declare(zkflexray_ctrl_rec *c, unsigned slot, uint32_t kind, uint32_t buffer, uint32_t length,
                 const char *function)
{
    zkfr_two b{buffer, length};
    const uint32_t r = zkfr_call(c, slot, &b, function);
    if (zkflexray_buffer_entry *e = entry(c, buffer)) {
        // A buffer declared again keeps its shadow (the table is made empty
        // with the controller, so a block there is this life's): a set-up
        // run twice must not take a new one each time.
        auto *shadow = e->data ? e->data : static_cast<uint8_t *>(zkflexray_malloc(ZKFLEXRAY_SHADOW));
        zk_int_guard lock;
        if (shadow != nullptr)
            std::memset(shadow, 0, ZKFLEXRAY_SHADOW);
        *e = {kind, length, ZKFLEXRAY_STATUS_DECLARED, shadow};
    }
    return r;
}

bool granted(zkflexray_ctrl_rec *c, uint32_t buffer, const char *function)
{
    zkfr_buf_result b{buffer, 0};
    zkfr_call(c, 27, &b, function);
    return b.result == 1;
}

}  // namespace

uint32_t zkflexray_rxbuffer_register(zkflexray_ctrl_rec *c, uint32_t buffer, uint32_t length)
{
    return declare(c, 66, ZKFLEXRAY_BUF_RX, buffer, length, __func__);
}

uint32_t zkflexray_txbuffer_register(zkflexray_ctrl_rec *c, uint32_t buffer, uint32_t length)
{
    return declare(c, 65, ZKFLEXRAY_BUF_TX, buffer, length, __func__);
}

uint32_t zkflexray_buffer_config_begin(zkflexray_ctrl_rec *c)
{
    uint32_t unset[4];
    return zkfr_call(c, 64, unset, __func__);
}

uint32_t zkflexray_buffer_config_end(zkflexray_ctrl_rec *c)
{
    uint32_t unset[4];
    return zkfr_call(c, 67, unset, __func__);
}

uint32_t zkflexray_eray_buffer_config(zkflexray_ctrl_rec *c, uint32_t a, uint32_t b, uint32_t d, uint32_t e)
{
    zkfr_four blk{a, b, d, e};
    return zkfr_call(c, 58, &blk, __func__);
}

uint32_t zkflexray_bufferdoffs_set(zkflexray_ctrl_rec *c, uint32_t a, uint32_t b)
{
    zkfr_two blk{a, b};
    return zkfr_call(c, 46, &blk, __func__);
}

void zkflexray_buffer_lock(zkflexray_ctrl_rec *c, uint32_t buffer)
{
    if (granted(c, buffer, __func__))
        return;
    msg_error_printf(30, 104, "zkflexray_buffer_lock(0x%x,...): Locking of buffer %d on module %d failed.",
                     c->driver ? c->driver->module_id : 0u, static_cast<int>(buffer), static_cast<int>(c->number + 1));
    board::board_exit(1);
}

uint32_t zkflexray_buffer_unlock(zkflexray_ctrl_rec *c, uint32_t buffer)
{
    zkfr_u32 b{buffer};
    return zkfr_call(c, 28, &b, __func__);
}

uint32_t zkflexray_buffer_commit(zkflexray_ctrl_rec *c, uint32_t buffer)
{
    zkfr_u32 b{buffer};
    return zkfr_call(c, 29, &b, __func__);
}

uint32_t zkflexray_buffer_uncommit(zkflexray_ctrl_rec *c, uint32_t buffer)
{
    zkfr_u32 b{buffer};
    return zkfr_call(c, 54, &b, __func__);
}

uint32_t zkflexray_rxbuffer_read(zkflexray_ctrl_rec *c, uint32_t buffer, void *dst, uint32_t max, uint32_t *length,
                                 uint32_t *status)
{
    c = zkfr_ctrl(c, __func__);
    zkfr_given(dst, __func__, "dst", max);
    zkfr_given(length, __func__, "length");
    zkfr_given(status, __func__, "status");
    zkflexray_buffer_entry *e = entry(c, buffer);
    if (buffer >= ZKFLEXRAY_BUFFERS)
        return 2;
    if (e && e->kind == ZKFLEXRAY_BUF_TX) {
        zk_int_guard lock;
        const uint32_t n = std::min({e->length, max, uint32_t{ZKFLEXRAY_SHADOW}});
        if (e->data && n != 0)  // no room may come with no block
            std::memcpy(dst, e->data, n);
        *status = e->status;
        *length = e->length;
        return 0;
    }
    if (!granted(c, buffer, __func__))
        return 1;
    zkfr_rx_read b{buffer, max, 0, 0, 0, 0, dst};
    zkfr_call(c, 55, &b, __func__);
    zkflexray_buffer_unlock(c, buffer);
    if (b.valid == 1) {
        *status = b.status;
        *length = b.length;
        return 0;
    }
    *status = 0;
    *length = 0;
    return 2;
}

uint32_t zkflexray_rxbuffer_check_full(zkflexray_ctrl_rec *c, uint32_t buffer)
{
    if (c != nullptr)  // null: no controller, a result of its own
        c = zkfr_ctrl(c, __func__);
    if (buffer >= ZKFLEXRAY_BUFFERS)
        return 0;
    if (zkflexray_buffer_entry *e = entry(c, buffer); e && e->kind == ZKFLEXRAY_BUF_TX)
        return (e->status & 0xC00u) ? 0 : 1;
    if (c == nullptr)
        return 0;
    zkfr_buf_result b{buffer, 0};
    zkfr_call(c, 33, &b, __func__);
    return b.result;
}

uint32_t zkflexray_frame_status_check(zkflexray_ctrl_rec *c, uint32_t buffer, uint32_t *p1, uint32_t *p2, uint32_t *p3)
{
    zkfr_given(p1, __func__, "p1");
    zkfr_given(p2, __func__, "p2");
    zkfr_given(p3, __func__, "p3");
    if (c == nullptr) {
        *p1 = 1;
        *p2 = 0;
        *p3 = 1;
        return 0;
    }
    zkfr_frame_status b{buffer, 0, p1, p2, p3};
    zkfr_call(c, 30, &b, __func__);
    return b.result;
}

uint32_t zkflexray_check_frame_status_ext(zkflexray_ctrl_rec *c, uint32_t buffer, uint32_t word, uint32_t *status)
{
    zkfr_given(status, __func__, "status");
    if (c == nullptr) {
        *status = (*status & ~(0x4u | 0x8u | 0x10u | 0x20u | 0x20000u)) | 0x10000u;
        return 0;
    }
    zkfr_frame_status_ext b{buffer, word, 0, status};
    zkfr_call(c, 60, &b, __func__);
    return b.result;
}

// A frame longer than the shadow is refused (1) before anything is written:
// the shadow holds 256 bytes and a read-back must never run past it.
uint32_t zkflexray_txbuffer_write(zkflexray_ctrl_rec *c, uint32_t buffer, const void *data, uint32_t length)
{
    c = zkfr_ctrl(c, __func__);
    zkfr_given(data, __func__, "data", length);
    if (buffer >= ZKFLEXRAY_BUFFERS || length > ZKFLEXRAY_SHADOW)
        return 1;
    if (!granted(c, buffer, __func__))
        return 1;
    zkfr_tx_write b{buffer, length, data};
    // A frame the driver refused is not what the buffer sends: the shadow keeps the last one sent.
    if (zkfr_call(c, 35, &b, __func__) != 0)
        return 1;
    if (zkflexray_buffer_entry *e = entry(c, buffer); e && e->kind == ZKFLEXRAY_BUF_TX) {
        zk_int_guard lock;
        e->length = length;
        e->status = ZKFLEXRAY_STATUS_WRITTEN;
        if (e->data && length != 0)  // no bytes may come with no block
            std::memcpy(e->data, data, length);
    }
    return 0;
}

uint32_t zkflexray_txbuffer_reconfig(zkflexray_ctrl_rec *c, uint32_t a, uint32_t b, uint32_t d)
{
    zkfr_reconfig blk{a, b, d, 0};
    zkfr_call(c, 53, &blk, __func__);
    return blk.result == 1 ? 0 : 1;
}

uint32_t zkflexray_txbuffer_empty(zkflexray_ctrl_rec *c, uint32_t buffer)
{
    zkfr_buf_result b{buffer, 0};
    return zkfr_call(c, 32, &b, __func__);
}

uint32_t zkflexray_txbuffer_enable(zkflexray_ctrl_rec *c, uint32_t buffer, uint8_t a, uint8_t b)
{
    zkfr_tx_enable blk{buffer, a, b};
    return zkfr_call(c, 71, &blk, __func__);
}

uint32_t zkflexray_txbuffer_disable(zkflexray_ctrl_rec *c, uint32_t buffer, uint8_t a, uint8_t b)
{
    zkfr_tx_enable blk{buffer, a, b};
    return zkfr_call(c, 72, &blk, __func__);
}
