/*
 * Two ways of passing numbered sub-interrupts through memory shared with a peer processor. In the
 * flag-based half the sender toggles one bit per sub-interrupt and the receiver's acknowledge
 * function collects the requests into pending bits, which zksint_decode then hands out one by one.
 * In the word-based half each sub-interrupt has its own status word that moves between raised,
 * taken and ended, and both sides first agree through alive counters and state words that the
 * other is there. Memory is reached through the access functions stored in each handle. On the
 * receiving side the order is acknowledge first, then decode until it returns -1.
 */
#include "io/zksint.h"

#include <cstdint>
#include <cstring>

#include "frame/heap.h"
#include "frame/slot.h"
#include "io/zkio.h"
#include "platform/cpu.h"

void zksint_dpm_write(uint32_t user, uint32_t address, uint32_t index, uint32_t value)
{
    // The value is cut to its low 16 bits, so 0x12345 is written as 0x2345.
    zk7310_dpm_write_fcn(user, address, index, static_cast<uint16_t>(value));
}

uint32_t zksint_dpm_read(uint32_t user, uint32_t address, uint32_t index)
{
    return zk7310_dpm_read_fcn(user, address, index);
}

namespace {

// log2 of a word width of 1 to 32 bits that is a power of two; -1 otherwise.
int width_log2(uint32_t w)
{
    // Finds the smallest power of two not below w, then accepts it only if it equals w: 16 gives
    // 4, while 24 stops at 32 and gives -1. The bound of 6 keeps the shift defined for huge
    // widths.
    int l = 0;
    while (l < 6 && (1u << l) < w)
        ++l;
    return (w != 0 && w <= 32 && (1u << l) == w) ? l : -1;
}

// n items of `size` bytes, at least one; null when their size passes the
// board's size_t (32 bits: a count near 2^32 wrapped to a small block).
void *items_alloc(uint32_t n, size_t size)
{
    if (!heap_takes(n, size))
        return nullptr;
    // A count of 0 still asks for one item, so callers can read null as failure alone.
    return board_malloc((n ? n : 1) * size);
}

// Words of w bits that hold n flags, rounded up without wrapping.
uint32_t words_of(uint32_t n, uint32_t w) { return n / w + (n % w != 0); }

uint32_t *words_alloc(uint32_t n, uint32_t fill)
{
    auto *p = static_cast<uint32_t *>(items_alloc(n, sizeof(uint32_t)));
    if (p != nullptr)
        for (uint32_t k = 0; k < n; ++k)
            p[k] = fill;
    return p;
}

// Width 32 is handled apart because shifting a 32-bit value by 32 is undefined. A width of 16
// gives 0xFFFF.
uint32_t bits_mask(uint32_t w) { return w >= 32 ? 0xFFFFFFFFu : (1u << w) - 1u; }

}  // namespace

// Returns null for a width that is not a power of two up to 32, a missing access function or
// failed allocation. Any init_mode other than take-over clears the shared words.
zksint_sender *zksint_define_int_sender_fcn(uint32_t n, uint32_t flag_addr, uint32_t ack_addr, uint32_t trigger_addr,
                                            uint32_t user, uint32_t w, zksint_write_fn write, zksint_read_fn read,
                                            uint32_t init_mode)
{
    const int l = width_log2(w);
    if (l < 0 || write == nullptr || read == nullptr)
        return nullptr;
    auto *s = static_cast<zksint_sender *>(board_malloc(sizeof(zksint_sender)));
    if (s == nullptr)
        return nullptr;
    std::memset(s, 0, sizeof *s);
    s->n = n;
    s->flag_addr = flag_addr;
    s->ack_addr = ack_addr;
    s->trigger_addr = trigger_addr;
    // For example, 40 flags in words of 16 bits need 40 / 16 = 2 full words and one more for the
    // remaining 8.
    s->words = words_of(n, w);
    s->user = user;
    s->w = w;
    s->write = write;
    s->read = read;
    s->log2w = static_cast<uint32_t>(l);
    s->flags = words_alloc(s->words, 0);
    if (s->flags == nullptr) {
        board_free(s);
        return nullptr;
    }
    // Taking over adopts the flags as they stand in memory and writes nothing, so the peer sees no
    // change and requests still unacknowledged stay busy.
    if (init_mode == ZKSINT_INIT_TAKE_OVER) {
        for (uint32_t j = 0; j < s->words; ++j)
            s->flags[j] = read(user, flag_addr, j);
        return s;
    }
    // If the trigger address is one of the flag words, clearing that word would also raise the
    // interrupt. It is therefore left out of the loop and written last, when the other words are
    // already zero. The address of word j is a byte offset: with w = 16, word 1 lies 2 bytes after
    // flag_addr.
    bool trigger_in_flags = false;
    for (uint32_t j = 0; j < s->words; ++j) {
        s->flags[j] = 0;
        write(user, ack_addr, j, 0);
        if (flag_addr + j * w / 8 == trigger_addr)
            trigger_in_flags = true;
        else
            write(user, flag_addr, j, 0);
    }
    if (trigger_in_flags)
        write(user, trigger_addr, 0, 0);
    return s;
}

// Returns 0 when the request was raised, the non-zero bit when the previous one is still open, and
// all ones for a number out of range.
uint32_t zksint_interrupt(zksint_sender *s, uint32_t k)
{
    if (k >= s->n)
        return 0xFFFFFFFFu;  // no such sub-interrupt: never raised
    // Splits the number into word and bit: with w = 16, k = 21 gives word 21 >> 4 = 1 and bit 21 &
    // 15 = 5.
    const uint32_t j = k >> s->log2w;
    const uint32_t b = 1u << (k & (s->w - 1));
    // A request is open while the acknowledge bit differs from the flag bit. Toggling again before
    // they match would restore the old level, and the receiver would see no change at all.
    const uint32_t busy = (s->read(s->user, s->ack_addr, j) ^ s->flags[j]) & b;
    if (busy)
        return busy;
    s->flags[j] ^= b;
    // The flag goes out before the separate trigger write, so the peer finds the change once it is
    // interrupted.
    s->write(s->user, s->flag_addr, j, s->flags[j]);
    if (s->flag_addr != s->trigger_addr)
        s->write(s->user, s->trigger_addr, 0, 0);
    return 0;
}

zksint_receiver *zksint_define_int_receiver_function(uint32_t n, uint32_t flag_addr, uint32_t ack_addr,
                                                     uint32_t int_ack_addr, uint32_t user, uint32_t w,
                                                     zksint_write_fn write, zksint_read_fn read, uint32_t init_mode,
                                                     uint32_t method)
{
    const int l = width_log2(w);
    if (l < 0 || write == nullptr || read == nullptr)
        return nullptr;
    if (method != ZKSINT_METHOD_MASTER_SLAVE && method != ZKSINT_METHOD_FPGA)
        return nullptr;
    auto *r = static_cast<zksint_receiver *>(board_malloc(sizeof(zksint_receiver)));
    if (r == nullptr)
        return nullptr;
    std::memset(r, 0, sizeof *r);
    r->n = n;
    r->flag_addr = flag_addr;
    r->ack_addr = ack_addr;
    r->int_ack_addr = int_ack_addr;
    r->words = words_of(n, w);
    r->user = user;
    r->w = w;
    r->write = write;
    r->read = read;
    r->log2w = static_cast<uint32_t>(l);
    // All sub-interrupts start enabled, with nothing pending and a last-seen level of 0.
    r->last = words_alloc(r->words, 0);
    r->pending = words_alloc(r->words, 0);
    r->enable = words_alloc(r->words, 0xFFFFFFFFu);
    if (r->last == nullptr || r->pending == nullptr || r->enable == nullptr) {
        board_free(r->last);
        board_free(r->pending);
        board_free(r->enable);
        board_free(r);
        return nullptr;
    }
    r->acknowledge = method == ZKSINT_METHOD_FPGA ? zksint_fpga_acknowledge : zksint_master_slave_acknowledge;
    if (init_mode == ZKSINT_INIT_TAKE_OVER) {
        // The present flags count as already seen, so they are not reported later. Writing them
        // back acknowledges them to the other side.
        for (uint32_t j = 0; j < r->words; ++j) {
            r->last[j] = read(user, flag_addr, j);
            write(user, method == ZKSINT_METHOD_FPGA ? flag_addr : ack_addr, j, r->last[j]);
        }
    }
    (void)read(user, int_ack_addr, 0);
    return r;
}

void zksint_acknowledge(zksint_receiver *r) { r->acknowledge(r); }

// A request is a change of level here: last 0101 and flags 0110 make 0011 pending. Pending bits
// are or-ed in, so those not yet decoded survive another acknowledge.
void zksint_master_slave_acknowledge(zksint_receiver *r)
{
    r->scan = 0;
    // When both addresses are the same, the flag read in the loop already does this access.
    if (r->int_ack_addr != r->flag_addr)
        (void)r->read(r->user, r->int_ack_addr, 0);
    for (uint32_t j = 0; j < r->words; ++j) {
        const uint32_t f = r->read(r->user, r->flag_addr, j) & bits_mask(r->w);
        r->pending[j] |= f ^ r->last[j];
        r->last[j] = f;
        // Echoing the flags frees the sender to toggle these bits again, so the change must be in
        // pending first.
        r->write(r->user, r->ack_addr, j, f);
    }
}

// Unlike the master-slave method, a set flag bit is itself the request, whatever its earlier
// level. The bits just read are written back to the flag address.
void zksint_fpga_acknowledge(zksint_receiver *r)
{
    r->scan = 0;
    r->write(r->user, r->ack_addr, 0, 0xFFFF);
    for (uint32_t j = 0; j < r->words; ++j) {
        const uint32_t f = r->read(r->user, r->flag_addr, j) & bits_mask(r->w);
        r->last[j] = f;
        r->pending[j] |= f;
        r->write(r->user, r->flag_addr, j, f);
    }
}

// Returns the lowest pending and enabled number at or after the scan position, or -1. Disabled
// ones are skipped but stay pending. If one behind the scan position is enabled later, it is found
// only after the next acknowledge has set the scan back to 0.
int zksint_decode(zksint_receiver *r)
{
    for (uint32_t k = r->scan; k < r->n; ++k) {
        const uint32_t j = k >> r->log2w;
        const uint32_t b = 1u << (k & (r->w - 1));
        if (r->pending[j] & r->enable[j] & b) {
            r->pending[j] &= ~b;
            r->scan = k + 1;
            return static_cast<int>(k);
        }
    }
    return -1;
}

void zksint_subint_enable(zksint_receiver *r, uint32_t k)
{
    if (k < r->n)
        r->enable[k >> r->log2w] |= 1u << (k & (r->w - 1));
}

void zksint_subint_disable(zksint_receiver *r, uint32_t k)
{
    if (k < r->n)
        r->enable[k >> r->log2w] &= ~(1u << (k & (r->w - 1)));
}

// Acknowledging first moves a request still waiting in shared memory into pending, where it can be
// dropped; otherwise it would surface at the next acknowledge. Other requests collected on the way
// stay pending, and the decode scan starts again from 0.
void zksint_subint_reset(zksint_receiver *r, uint32_t k)
{
    zksint_acknowledge(r);
    if (k < r->n)
        r->pending[k >> r->log2w] &= ~(1u << (k & (r->w - 1)));
}

// ---- word-based ----

namespace {

// Builds both kinds of handle. Only a receiver needs a block read function and gets pending and
// status arrays; in a sender those two pointers stay null.
zksint_wb_receiver *wb_define(uint32_t kind, uint32_t user, uint32_t n, uint32_t area, uint32_t int_addr,
                              zkmcom_write_fn write, zkmcom_read_fn read, zksint_block_read_fn block_read)
{
    if (write == nullptr || read == nullptr || (kind == ZKSINT_WB_RECEIVER && block_read == nullptr))
        return nullptr;
    auto *r = static_cast<zksint_wb_receiver *>(board_malloc(sizeof(zksint_wb_receiver)));
    if (r == nullptr)
        return nullptr;
    std::memset(r, 0, sizeof *r);
    r->user = user;
    r->n = n;
    r->kind = kind;
    r->area = area;
    r->status_base = area + ZKSINT_WB_STATUS;
    const bool rx = kind == ZKSINT_WB_RECEIVER;
    // Own and peer addresses are mirrored between the kinds, which lets startup, alive and suspend
    // serve both without asking which side they are on.
    r->own_alive_addr = area + (rx ? ZKSINT_WB_RX_ALIVE : ZKSINT_WB_TX_ALIVE);
    r->peer_alive_addr = area + (rx ? ZKSINT_WB_TX_ALIVE : ZKSINT_WB_RX_ALIVE);
    r->own_state_addr = area + (rx ? ZKSINT_WB_RX_STATE : ZKSINT_WB_TX_STATE);
    r->peer_state_addr = area + (rx ? ZKSINT_WB_TX_STATE : ZKSINT_WB_RX_STATE);
    r->int_addr = int_addr;
    r->write = write;
    r->read = read;
    r->block_read = block_read;
    r->enable = words_alloc(n, 1);
    if (rx) {
        r->pending = words_alloc(n, 0);
        r->status = static_cast<uint16_t *>(items_alloc(n, sizeof(uint16_t)));
    }
    if (r->enable == nullptr || (rx && (r->pending == nullptr || r->status == nullptr))) {
        board_free(r->enable);
        board_free(r->pending);
        board_free(r->status);
        board_free(r);
        return nullptr;
    }
    return r;
}

uint16_t wb_read(const zksint_wb_receiver *r, uint32_t address) { return r->read(r->user, address, 0); }
void wb_write(const zksint_wb_receiver *r, uint32_t address, uint16_t v) { r->write(r->user, address, 0, v); }
uint16_t wb_status(const zksint_wb_receiver *r, uint32_t k) { return r->read(r->user, r->status_base, k); }
void wb_status_set(const zksint_wb_receiver *r, uint32_t k, uint16_t v) { r->write(r->user, r->status_base, k, v); }

}  // namespace

zksint_wb_receiver *zksint_wb_define_receiver(uint32_t user, uint32_t n, uint32_t area, uint32_t int_ack_addr,
                                              zkmcom_write_fn write, zkmcom_read_fn read,
                                              zksint_block_read_fn block_read)
{
    zksint_wb_receiver *r = wb_define(ZKSINT_WB_RECEIVER, user, n, area, int_ack_addr, write, read, block_read);
    if (r == nullptr)
        return nullptr;
    // Status words left from an earlier run are set idle, so no old request is taken as new.
    zksint_wb_invalidate(r);
    (void)wb_read(r, int_ack_addr);
    return r;
}

zksint_wb_sender *zksint_wb_define_sender(uint32_t user, uint32_t n, uint32_t area, uint32_t trigger_addr,
                                          zkmcom_write_fn write, zkmcom_read_fn read,
                                          zksint_block_read_fn block_read)
{
    return wb_define(ZKSINT_WB_SENDER, user, n, area, trigger_addr, write, read, block_read);
}

// Returns 1 without touching memory while there is no connection, for a number out of range, or
// while either of the two low status bits shows the last request unfinished.
int zksint_wb_send(zksint_wb_sender *s, uint32_t k)
{
    if (!s->connected || k >= s->n)
        return 1;
    if (wb_status(s, k) & 3u)
        return 1;
    // The status word is written before the interrupt word, so the receiver finds the request when
    // it looks.
    wb_status_set(s, k, ZKSINT_WB_RAISED);
    wb_write(s, s->int_addr, ZKSINT_WB_RAISED);
    return 0;
}

// Waits until bit 1 of the status word is clear. Returns 2 on timeout or a bad number, otherwise
// bit 2: a final word of 4 gives 1, and 0 gives 0.
int zksint_wb_eosi_poll(zksint_wb_sender *s, uint32_t k, double timeout)
{
    if (k >= s->n)
        return 2;
    uint16_t v = 0;
    board::poll_until(
        timeout,
        [s, k, &v] {
            // a word that never reads stable counts as still in hand
            if (!zkio_stable_read(s->read, s->user, s->status_base, k, &v))
                v = ZKSINT_WB_TAKEN;
            return !(v & 2u);
        },
        zkio_poll);
    if (v & 2u)
        return 2;
    return (v >> 2) & 1u;
}

// For receiver handles only, as it fills the status and pending arrays. The interrupt word is read
// before the status words are sampled.
void zksint_wb_acknowledge(zksint_wb_receiver *r)
{
    r->scan = 0;
    (void)wb_read(r, r->int_addr);
    r->block_read(r->user, r->status_base, r->n, r->status);
    for (uint32_t k = 0; k < r->n; ++k) {
        // Only raised words are moved to taken, so a request already in hand is not made pending a
        // second time.
        if (r->status[k] == ZKSINT_WB_RAISED) {
            wb_status_set(r, k, ZKSINT_WB_TAKEN);
            r->pending[k] = 1;
        }
    }
}

// Each pending number is handed out once, in rising order from the scan position that acknowledge
// resets.
int zksint_wb_decode(zksint_wb_receiver *r)
{
    for (uint32_t k = r->scan; k < r->n; ++k) {
        if (r->pending[k]) {
            r->pending[k] = 0;
            r->scan = k + 1;
            return static_cast<int>(k);
        }
    }
    return -1;
}

void zksint_wb_end_of_sint_set(zksint_wb_receiver *r, uint32_t k)
{
    if (k < r->n)
        wb_status_set(r, k, ZKSINT_WB_ENDED);
}

void zksint_wb_subint_enable(zksint_wb_receiver *r, int k)
{
    if (k >= 0 && static_cast<uint32_t>(k) < r->n)
        r->enable[k] = 1;
}

void zksint_wb_subint_disable(zksint_wb_receiver *r, int k)
{
    if (k >= 0 && static_cast<uint32_t>(k) < r->n)
        r->enable[k] = 0;
}

// Withdraws a request that is raised but not yet taken. A word in any other state is left alone,
// and so is the local pending entry.
void zksint_wb_subint_reset(zksint_wb_receiver *r, int k)
{
    if (k < 0 || static_cast<uint32_t>(k) >= r->n)
        return;
    if (wb_status(r, static_cast<uint32_t>(k)) == ZKSINT_WB_RAISED)
        wb_status_set(r, static_cast<uint32_t>(k), ZKSINT_WB_IDLE);
}

// The peer's counter is sampled before the own one is bumped. The other way round, a quick answer
// from the peer could already be in the sample and would never be seen as a change.
void zksint_wb_startup(zksint_wb_receiver *r)
{
    wb_write(r, r->own_state_addr, 1);
    r->peer_alive_seen = wb_read(r, r->peer_alive_addr);
    wb_write(r, r->own_alive_addr, static_cast<uint16_t>(wb_read(r, r->own_alive_addr) + 1));
}

// Meant to be called repeatedly, since each call makes at most one step: connect when the peer's
// counter has moved, or disconnect when its state word is 0.
void zksint_wb_alive(zksint_wb_receiver *r)
{
    if (!r->connected) {
        const uint16_t peer = wb_read(r, r->peer_alive_addr);
        // Only a difference counts, so the 16-bit counter may wrap from 0xFFFF to 0.
        if (peer == r->peer_alive_seen)
            return;
        // The sender writes the header before it bumps its counter, so the header is in place when
        // the receiver sees the bump.
        if (r->kind == ZKSINT_WB_SENDER)
            for (uint32_t h = 0; h < 3; ++h)
                wb_write(r, r->area + ZKSINT_WB_HEADER + 2 * h, ZKSINT_WB_PATTERN[h]);
        r->connected = 1;
        r->peer_alive_seen = peer;
        wb_write(r, r->own_alive_addr, static_cast<uint16_t>(wb_read(r, r->own_alive_addr) + 1));
        return;
    }
    if (wb_read(r, r->peer_state_addr) == 0) {
        r->connected = 0;
        // Sampling the counter again means that only a bump made after this point can reconnect.
        r->peer_alive_seen = wb_read(r, r->peer_alive_addr);
    }
}

// The peer drops its connection when its next alive call reads this 0; the connected mark on this
// side is not changed here.
void zksint_wb_suspend(zksint_wb_receiver *r) { wb_write(r, r->own_state_addr, 0); }

void zksint_wb_invalidate(zksint_wb_receiver *r)
{
    for (uint32_t k = 0; k < r->n; ++k)
        wb_status_set(r, k, ZKSINT_WB_IDLE);
}
