// Byte rings of the CAN type-1 module's UART channels in its dual-port
// memory, their semaphore and event words, and the test whether a status
// sub-interrupt of the slave carries a new register copy.
#include <cstring>
#include <initializer_list>

#include "frame/heap.h"
#include "frame/intlock.h"
#include "io/ser_tp1.h"
#include "io/zkio.h"
#include "kernel/ts.h"
#include "platform/cpu.h"

ser_tp1_fifo_set ser_tp1_fifo_list[16];
// Last accepted copy per slot and channel: sequence number in the high byte, register value in the
// low byte.
uint32_t ser_tp1_subint_lsr_reg[16][2];
uint32_t ser_tp1_subint_msr_reg[16][2];
uint32_t ser_tp1_subint_lsr_status[16][2];
uint32_t ser_tp1_subint_msr_status[16][2];
// Channel first, slot second: the reverse of the register tables above.
zkser_channel *ser_tp1_channel_ptr[2][16];

// Sub-interrupt 16 + 4c + i: channel c, kind i (line status, receive data,
// transmitter empty, modem status).
const int32_t ser_tp1_channel_remapping[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
const int32_t ser_tp1_subint_remapping[32] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                              2,  0,  1,  3,  2,  0,  1,  3,  -1, -1, -1, -1, -1, -1, -1, -1};
// Each entry is 1 shifted left by the kind in the table above: sub-interrupt 16 has kind 2 and
// mask 4. Where the kind is -1 the mask is 0.
const uint8_t ser_tp1_subint2mask[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         4, 1, 2, 8, 4, 1, 2, 8, 0, 0, 0, 0, 0, 0, 0, 0};

namespace {

ser_tp1_fifo *fifo_of(ser_tp1_fifo_set list, uint32_t channel)
{
    // Every record holds the channel count, so the first one serves for the range check. Callers
    // must test the result for null.
    return list != nullptr && channel < list[0]->count ? list[channel] : nullptr;
}

uint16_t stable(const ser_tp1_fifo *f, unsigned k)
{
    uint16_t v = 0;
    zkio_stable_read(f->read, f->user, f->word[k], 0, &v);
    return v;
}

void put(const ser_tp1_fifo *f, unsigned k, uint32_t v) { f->write(f->user, f->word[k], 0, static_cast<uint16_t>(v)); }

// Both rings zero, the master's words back to their start.
void reset(ser_tp1_fifo *f)
{
    f->tx_write = f->rx_read = f->ack = 0;
    for (uint32_t e = 0; e < f->tx_len; ++e)
        f->write(f->user, f->tx_base, e, 0);
    for (uint32_t e = 0; e < f->rx_len; ++e)
        f->write(f->user, f->rx_base, e, 0);
    put(f, SER_TP1_W_TX_WRITE, f->tx_write);
    put(f, SER_TP1_W_RX_READ, f->rx_read);
    // The slave's own words 2 and 3 are left out. Event and acknowledge word both become 0, so no
    // event counts as pending.
    for (unsigned k : {SER_TP1_W_EVENT, SER_TP1_W_EVENT_ACK, SER_TP1_W_SEMAPHORE, SER_TP1_W_MSR, SER_TP1_W_LSR})
        put(f, k, 0);
}

}  // namespace

int ser_tp1_fifo_init(ser_tp1_fifo_set *list, uint32_t area, uint32_t user, uint32_t n, uint32_t depth,
                      uint32_t stride, uint32_t scale, zkmcom_write_fn write, zkmcom_read_fn read)
{
    if (!heap_takes(n, sizeof(ser_tp1_fifo *)))
        return 1;
    auto *set = static_cast<ser_tp1_fifo_set>(board_malloc(n * sizeof(ser_tp1_fifo *)));
    if (set == nullptr)
        return 1;
    std::memset(set, 0, n * sizeof(ser_tp1_fifo *));
    *list = set;
    for (uint32_t c = 0; c < n; ++c) {
        auto *f = static_cast<ser_tp1_fifo *>(board_malloc(sizeof(ser_tp1_fifo)));
        if (f == nullptr)
            return 1;
        std::memset(f, 0, sizeof *f);
        f->tx_base = area + c * depth * stride;
        f->rx_base = area + (n + c) * depth * stride;
        // The transmit rings come first, then the receive rings, then each control word for all
        // channels in turn. With area 7296, n 2, depth 64 and stride 2, channel 1 gets its rings
        // at 7424 and 7680 and its word 0 at 7810.
        for (unsigned k = 0; k < 9; ++k)
            f->word[k] = area + stride * (n * (2 * depth + k) + c);
        // The slave's indices are divided by this, so 0 must not get through.
        f->scale = scale ? scale : 1;
        // The depth must be a power of two, since indices wrap by masking with depth - 1.
        f->tx_len = f->rx_len = depth;
        f->user = user;
        f->write = write;
        f->read = read;
        f->count = n;
        set[c] = f;
        reset(f);
    }
    return 0;
}

void ser_tp1_fifo_clear(ser_tp1_fifo_set list, uint32_t channel)
{
    if (ser_tp1_fifo *f = fifo_of(list, channel))
        reset(f);
}

uint32_t ser_tp1_fifo_transmit_space_get(ser_tp1_fifo_set list, uint32_t channel)
{
    const ser_tp1_fifo *f = fifo_of(list, channel);
    // One element stays unused so that a full ring differs from an empty one. With tx_write 10,
    // slave word 6, scale 2 and depth 64, the slave has read up to 3: 56 bytes are free and 7 are
    // waiting, 63 together.
    return f ? (stable(f, SER_TP1_W_TX_READ) / f->scale - f->tx_write - 1) & (f->tx_len - 1) : 0;
}

uint32_t ser_tp1_fifo_transmit_count_get(ser_tp1_fifo_set list, uint32_t channel)
{
    const ser_tp1_fifo *f = fifo_of(list, channel);
    return f ? (f->tx_write - stable(f, SER_TP1_W_TX_READ) / f->scale) & (f->tx_len - 1) : 0;
}

uint32_t ser_tp1_fifo_receive_count_get(ser_tp1_fifo_set list, uint32_t channel)
{
    ser_tp1_fifo *f = fifo_of(list, channel);
    if (f == nullptr)
        return 0;
    f->rx_read = stable(f, SER_TP1_W_RX_READ) & (f->rx_len - 1);
    // The mask also handles the wrap: slave word 10 with scale 2 is index 5, and with rx_read 62
    // that leaves 7 bytes.
    return (stable(f, SER_TP1_W_RX_WRITE) / f->scale - f->rx_read) & (f->rx_len - 1);
}

void ser_tp1_fifo_write(ser_tp1_fifo_set list, uint32_t channel, uint32_t count, const uint8_t *bytes)
{
    ser_tp1_fifo *f = fifo_of(list, channel);
    if (f == nullptr)
        return;
    zk_int_guard lock;
    // The index moves before the store, so it names the last byte written. Free space is not
    // tested here: the caller must keep count within ser_tp1_fifo_transmit_space_get.
    for (uint32_t k = 0; k < count; ++k) {
        f->tx_write = (f->tx_write + 1) & (f->tx_len - 1);
        f->write(f->user, f->tx_base, f->tx_write, bytes[k]);
    }
    // Written after the bytes, so the slave does not see an index ahead of the data.
    put(f, SER_TP1_W_TX_WRITE, f->tx_write);
}

uint32_t ser_tp1_fifo_read_term(ser_tp1_fifo_set list, uint32_t channel, uint32_t count, uint8_t *buffer,
                                uint8_t term)
{
    ser_tp1_fifo *f = fifo_of(list, channel);
    if (f == nullptr || count == 0)
        return 0;
    uint32_t r = stable(f, SER_TP1_W_RX_READ) & (f->rx_len - 1);
    zk_int_guard lock;
    uint32_t k = 0;
    // The terminator is stored and counted, and later bytes stay in the ring. The fill level is
    // not tested, so count must not exceed ser_tp1_fifo_receive_count_get.
    while (k < count) {
        r = (r + 1) & (f->rx_len - 1);
        f->rx_read = r;
        buffer[k] = static_cast<uint8_t>(f->read(f->user, f->rx_base, r));
        if (buffer[k++] == term)
            break;
    }
    put(f, SER_TP1_W_RX_READ, r);
    return k;
}

void ser_tp1_fifo_read(ser_tp1_fifo_set list, uint32_t channel, uint32_t count, uint8_t *buffer)
{
    ser_tp1_fifo *f = fifo_of(list, channel);
    if (f == nullptr)
        return;
    uint32_t r = stable(f, SER_TP1_W_RX_READ) & (f->rx_len - 1);
    zk_int_guard lock;
    for (uint32_t k = 0; k < count; ++k) {
        r = (r + 1) & (f->rx_len - 1);
        f->rx_read = r;
        buffer[k] = static_cast<uint8_t>(f->read(f->user, f->rx_base, r));
    }
    put(f, SER_TP1_W_RX_READ, r);
}

int ser_tp1_fifo_semaphore_set(ser_tp1_fifo_set list, uint32_t channel)
{
    const ser_tp1_fifo *f = fifo_of(list, channel);
    if (f == nullptr)
        return 201;
    // A value of 2 means the slave holds the semaphore. Otherwise 1 is written and read back, and
    // only a 1 that is still there counts as taken; until then the attempt is repeated for up to
    // 70 microseconds.
    const auto taken = [f] {
        if (stable(f, SER_TP1_W_SEMAPHORE) == 2)
            return false;
        put(f, SER_TP1_W_SEMAPHORE, 1);
        return stable(f, SER_TP1_W_SEMAPHORE) == 1;
    };
    return board::poll_until(SER_TP1_SEM_TIMEOUT, taken, zkio_poll) ? 0 : 201;
}

int ser_tp1_fifo_semaphore_clear(ser_tp1_fifo_set list, uint32_t channel)
{
    const ser_tp1_fifo *f = fifo_of(list, channel);
    if (f == nullptr || stable(f, SER_TP1_W_SEMAPHORE) != 1)
        return 200;
    put(f, SER_TP1_W_SEMAPHORE, 0);
    return 0;
}

// An event is pending while its bit differs between the slave's event word and the master's
// acknowledge word: event 3 with acknowledge 1 gives flag 2.
void ser_tp1_fifo_error_read(ser_tp1_fifo_set list, uint32_t channel, uint32_t *flags)
{
    const ser_tp1_fifo *f = fifo_of(list, channel);
    *flags = f ? (stable(f, SER_TP1_W_EVENT) ^ f->ack) & 0xFFFFu : 0;
}

void ser_tp1_fifo_error_clear(ser_tp1_fifo_set list, uint32_t channel, uint32_t mask)
{
    ser_tp1_fifo *f = fifo_of(list, channel);
    if (f == nullptr)
        return;
    // Flipping a pending bit makes both words agree again. The mask must hold pending bits only,
    // because flipping a settled bit would make it look pending.
    f->ack ^= mask & 0xFFFFu;
    put(f, SER_TP1_W_EVENT_ACK, f->ack);
}

int ser_tp1_fifo_acknowledge_check(ser_tp1_fifo_set list, uint32_t channel)
{
    const auto acknowledged = [list, channel] {
        uint32_t flags = 0;
        ser_tp1_fifo_error_read(list, channel, &flags);
        return (flags & SER_TP1_EV_ACK) != 0;
    };
    if (!board::poll_until(SER_TP1_ACK_TIMEOUT, acknowledged, zkio_poll))
        return 7;
    ser_tp1_fifo_error_clear(list, channel, SER_TP1_EV_ACK);
    return 0;
}

int ser_tp1_subint_valid(uint32_t module, uint32_t n)
{
    // Only 16, 19, 20 and 23 announce a status copy and go through the sequence check; the other
    // numbers are reported as valid at once.
    if (n < 16 || n > 23 || n == 17 || n == 18 || n == 21 || n == 22)
        return 1;
    const uint32_t c = n >= 20 ? 1 : 0;
    const bool line = n == 16 || n == 20;
    const uint32_t slot = (module >> 21) & 0xFu;
    zkser_channel *h = ser_tp1_channel_ptr[c][slot];
    // A channel without a handle has no copy to keep: nothing to deliver.
    if (h == nullptr)
        return 0;
    const ser_tp1_fifo *f = fifo_of(ser_tp1_fifo_list[h->slot & 0xF], h->channel);
    if (f == nullptr)
        return 0;
    const uint32_t v = stable(f, line ? SER_TP1_W_LSR : SER_TP1_W_MSR);
    uint32_t &old = line ? ser_tp1_subint_lsr_reg[slot][c] : ser_tp1_subint_msr_reg[slot][c];
    uint32_t &status = line ? ser_tp1_subint_lsr_status[slot][c] : ser_tp1_subint_msr_status[slot][c];
    // Only the sequence bytes are compared. Old 0xFF60 and new 0x0061 count as newer through the
    // wrap rule, while an equal sequence is rejected even if the register value differs. A preset
    // of sequence 255 therefore accepts a first copy numbered 0 to 127.
    const uint32_t so = old & 0xFF00u, sv = v & 0xFF00u;
    if (so < sv || (so >= 0x8000u && sv < 0x8000u)) {  // newer, or the sequence wrapped
        old = v;
        h->pending_status[line ? 1 : 2] = static_cast<uint8_t>(v);
        status = 1;
        return 1;
    }
    status = 0;
    return 0;
}

void ser_tp1_fifo_forget()
{
    std::memset(ser_tp1_fifo_list, 0, sizeof ser_tp1_fifo_list);
    std::memset(ser_tp1_subint_lsr_reg, 0, sizeof ser_tp1_subint_lsr_reg);
    std::memset(ser_tp1_subint_msr_reg, 0, sizeof ser_tp1_subint_msr_reg);
    std::memset(ser_tp1_subint_lsr_status, 0, sizeof ser_tp1_subint_lsr_status);
    std::memset(ser_tp1_subint_msr_status, 0, sizeof ser_tp1_subint_msr_status);
    std::memset(ser_tp1_channel_ptr, 0, sizeof ser_tp1_channel_ptr);
}
