// The plain word FIFOs of the master-slave communication module.
#include <cstring>

#include "frame/heap.h"
#include "frame/intlock.h"
#include "io/zkio.h"
#include "io/zkmcom.h"
#include "kernel/ts.h"
#include "platform/cpu.h"

namespace {

// The set's size is kept in its first FIFO, so a set without one has no valid index. The result
// can still be null for an index in range, because a set whose allocation stopped partway holds
// null pointers; callers test the result.
zkmcom_fifo *fifo_of(zkmcom_fifo_set set, uint16_t i)
{
    if (set == nullptr || set[0] == nullptr || i >= set[0]->count)
        return nullptr;
    return set[i];
}

void wr(const zkmcom_fifo *f, uint32_t address, uint32_t index, uint32_t v)
{
    f->write(f->user, address, index, static_cast<uint16_t>(v));
}

// A word that never reads stable counts as `fallback`.
uint16_t stable(const zkmcom_fifo *f, uint32_t address, uint16_t fallback)
{
    uint16_t v;
    return zkio_stable_read(f->read, f->user, address, 0, &v) ? v : fallback;
}

// The slave's own two index words, `rx_write_addr` and `tx_read_addr`, are not written here.
void clear_dpm(zkmcom_fifo *f)
{
    for (uint32_t k = 0; k < f->tx_len; ++k)
        wr(f, f->tx_base, k, 0);
    for (uint32_t k = 0; k < f->rx_len; ++k)
        wr(f, f->rx_base, k, 0);
    wr(f, f->tx_write_addr, 0, 0);
    wr(f, f->rx_read_addr, 0, 0);
    wr(f, f->err_flag_addr, 0, 0);
    wr(f, f->err_ack_addr, 0, 0);
    wr(f, f->sem_addr, 0, 0);
}

}  // namespace

int zkmcom_fifo_init(zkmcom_fifo_set *out, uint32_t base, uint32_t user, uint16_t n, uint16_t q, uint16_t stride,
                     uint16_t scale, zkmcom_write_fn write, zkmcom_read_fn read)
{
    // The length must be a power of two because indices wrap with `& (len - 1)`, and at least 2
    // because one slot stays free. A zero scale would later be a divisor. Bad arguments give the
    // same result as a failed allocation.
    if (n == 0 || q < 2 || (q & (q - 1)) != 0 || scale == 0 || write == nullptr || read == nullptr)
        return ZKMCOM_NO_MEMORY;
    auto *set = static_cast<zkmcom_fifo **>(board_malloc(n * sizeof(zkmcom_fifo *)));
    if (set == nullptr)
        return ZKMCOM_NO_MEMORY;
    // Zeroed pointers let `fifo_of` refuse the FIFOs not reached when a later allocation fails, as
    // `*out` is already set by then.
    std::memset(set, 0, n * sizeof(zkmcom_fifo *));
    *out = set;
    const uint32_t words = 2u * q;
    for (uint32_t i = 0; i < n; ++i) {
        auto *f = static_cast<zkmcom_fifo *>(board_malloc(sizeof(zkmcom_fifo)));
        if (f == nullptr)
            return ZKMCOM_NO_MEMORY;
        std::memset(f, 0, sizeof *f);
        // Layout in words: n transmit areas, n receive areas, then seven groups of n index words.
        // With n = 2 and q = 8, FIFO 1 transmits from word 8, receives from word 24, and has its
        // transmit write index at word 33 and its receive read index at word 35.
        f->tx_write_addr = base + (words * n + i) * stride;
        f->rx_read_addr = base + ((words + 1) * n + i) * stride;
        f->rx_write_addr = base + ((words + 2) * n + i) * stride;
        f->tx_read_addr = base + ((words + 3) * n + i) * stride;
        f->err_flag_addr = base + ((words + 4) * n + i) * stride;
        f->err_ack_addr = base + ((words + 5) * n + i) * stride;
        f->sem_addr = base + ((words + 6) * n + i) * stride;
        f->scale = scale;
        f->tx_base = base + i * q * stride;
        f->rx_base = base + (n + i) * q * stride;
        f->tx_len = q;
        f->rx_len = q;
        f->user = user;
        f->write = write;
        f->read = read;
        f->count = n;
        set[i] = f;
        clear_dpm(f);
    }
    return ZKMCOM_OK;
}

void zkmcom_fifo_clear(zkmcom_fifo_set set, uint16_t i)
{
    zkmcom_fifo *f = fifo_of(set, i);
    if (f == nullptr)
        return;
    f->tx_write = 0;
    f->rx_read = 0;
    f->err_ack = 0;
    clear_dpm(f);
}

uint32_t zkmcom_fifo_transmit_space_get(zkmcom_fifo_set set, uint16_t i)
{
    zkmcom_fifo *f = fifo_of(set, i);
    if (f == nullptr)
        return 0;
    // unreadable: as if the slave had taken nothing, so nothing is written
    const uint16_t r = stable(f, f->tx_read_addr, static_cast<uint16_t>(((f->tx_write + 1) & (f->tx_len - 1)) * f->scale));
    // Indices name the last word moved and one slot stays free, so full and empty differ. With
    // length 8, slave index 2 and `tx_write` 6, (2 - 6 - 1) & 7 = 3: slots 7, 0 and 1.
    return (r / f->scale - f->tx_write - 1) & (f->tx_len - 1);
}

uint32_t zkmcom_fifo_receive_count_get(zkmcom_fifo_set set, uint16_t i)
{
    zkmcom_fifo *f = fifo_of(set, i);
    if (f == nullptr)
        return 0;
    const uint16_t w = stable(f, f->rx_write_addr, static_cast<uint16_t>(f->rx_read * f->scale));
    const uint16_t r = stable(f, f->rx_read_addr, static_cast<uint16_t>(f->rx_read));
    // The master's copy is refreshed from the DPM word, masked so that a wild value stays inside
    // the ring.
    f->rx_read = r & (f->rx_len - 1);
    return (w / f->scale - f->rx_read) & (f->rx_len - 1);
}

// Room is not checked here: the caller must keep `k` within `zkmcom_fifo_transmit_space_get`, or
// unread words are overwritten.
void zkmcom_fifo_write(zkmcom_fifo_set set, uint16_t i, uint16_t k, const uint16_t *words)
{
    zkmcom_fifo *f = fifo_of(set, i);
    if (f == nullptr || !zkio_block_ok(words, k))  // no words: nothing published
        return;
    zk_int_guard lock;
    for (uint32_t n = 0; n < k; ++n) {
        f->tx_write = (f->tx_write + 1) & (f->tx_len - 1);
        wr(f, f->tx_base, f->tx_write, words[n]);
    }
    // Published after the words, so the slave never sees an index ahead of its data.
    wr(f, f->tx_write_addr, 0, f->tx_write);
}

void zkmcom_fifo_read(zkmcom_fifo_set set, uint16_t i, uint16_t k, uint16_t *out)
{
    zkmcom_fifo *f = fifo_of(set, i);
    if (f == nullptr || !zkio_block_ok(out, k))  // no place: the words stay for a read that has one
        return;
    uint32_t r = stable(f, f->rx_read_addr, static_cast<uint16_t>(f->rx_read)) & (f->rx_len - 1);
    zk_int_guard lock;
    for (uint32_t n = 0; n < k; ++n) {
        // Advance first: the index names the last word already taken.
        r = (r + 1) & (f->rx_len - 1);
        out[n] = f->read(f->user, f->rx_base, r);
    }
    f->rx_read = r;
    // Moving the index hands the slots back to the slave, so it follows the copy.
    wr(f, f->rx_read_addr, 0, r);
}

void zkmcom_fifo_error_read(zkmcom_fifo_set set, uint32_t *flags)
{
    if (flags == nullptr)
        return;
    zkmcom_fifo *f = fifo_of(set, 0);
    if (f == nullptr) {
        *flags = 0;
        return;
    }
    *flags = (stable(f, f->err_flag_addr, static_cast<uint16_t>(f->err_ack)) ^ f->err_ack) & 0xFFFFu;
}

void zkmcom_fifo_error_clear(zkmcom_fifo_set set, uint32_t mask)
{
    zkmcom_fifo *f = fifo_of(set, 0);
    if (f == nullptr)
        return;
    // A flag is pending while its flag and acknowledge bits differ. Flags 5 with acknowledge 1
    // read as 4; clearing mask 4 makes the acknowledge 5 and the result 0. Pass only pending bits,
    // since toggling another would make it appear raised.
    f->err_ack ^= mask & 0xFFFFu;
    wr(f, f->err_ack_addr, 0, f->err_ack);
}

int zkmcom_fifo_semaphore_set(zkmcom_fifo_set set, uint16_t i)
{
    zkmcom_fifo *f = fifo_of(set, i);
    if (f == nullptr)
        return ZKMCOM_BAD_CLIENT;
    const auto taken = [f] {
        uint16_t s;
        if (!zkio_stable_read(f->read, f->user, f->sem_addr, 0, &s) || s == 2)
            return false;
        wr(f, f->sem_addr, 0, 1);
        // The word is read back because the slave may have claimed it between the check and the
        // write; the attempt then fails and is repeated until the timeout. A semaphore already at
        // 1 is taken again without counting, so one clear releases it.
        return zkio_stable_read(f->read, f->user, f->sem_addr, 0, &s) && s == 1;
    };
    return board::poll_until(ZKMCOM_SEM_TIMEOUT, taken, zkio_poll) ? ZKMCOM_OK : ZKMCOM_TIMEOUT;
}

int zkmcom_fifo_semaphore_clear(zkmcom_fifo_set set, uint16_t i)
{
    zkmcom_fifo *f = fifo_of(set, i);
    if (f == nullptr)
        return ZKMCOM_SEM_NOT_HELD;
    uint16_t s;
    // Only a stable 1 is released, so a slave's claim is not wiped.
    if (!zkio_stable_read(f->read, f->user, f->sem_addr, 0, &s) || s != 1)
        return ZKMCOM_SEM_NOT_HELD;
    wr(f, f->sem_addr, 0, 0);
    return ZKMCOM_OK;
}
