/*
 * Drives an SPI master through three channel registers: 0xA8 takes the divider and transfer
 * length, 0xAC holds the data word, and 0xAA starts a transfer and reads nonzero while busy. Rate
 * changes, requests, reads and writes on a handle pass through a retry wrapper and then wait for
 * the engine to go idle. Reading takes two calls: a read request sends the address, and a later
 * read fetches the answer.
 */
#include "can/zkcanspi.h"

#include "can/zk8615.h"
#include "can/zkcanprint.h"
#include "frame/heap.h"
#include "frame/intlock.h"

namespace {

constexpr uint32_t MAX_RATE = 4000000;
constexpr unsigned BUSY_READS = 100;  // further reads after the first

// The engine is idle: 0; still busy after 101 reads: -1.
int wait_idle(Zk8615Ch *c)
{
    for (unsigned n = 0;; ++n) {
        uint16_t busy = 0;
        {
            // The lock covers a single read, so interrupts can run between polls.
            zk_int_guard lock;
            Zk8615_read(c, 0xAA, &busy);
        }
        if (busy == 0)
            return 0;
        if (n >= BUSY_READS)
            return -1;
    }
}

void config_write(zkcanspi_zk8615_state *s, int divider)
{
    zk_int_guard lock;
    // Divider 59 with a transfer length of 16 gives 0x3B0F.
    Zk8615_write(s->channel, 0xA8,
                 static_cast<uint16_t>((divider & 0xFF) << 8 | ((s->settings->transfer - 1) & 0xFF)));
}

// Data word out and the transfer started, in one locked section.
int transfer(zkcanspi_zk8615_state *s, uint16_t data)
{
    if (wait_idle(s->channel) != 0)
        return -1;
    zk_int_guard lock;
    Zk8615_write(s->channel, 0xAC, data);
    Zk8615_write(s->channel, 0xAA, 1);
    return 0;
}

// Up to two attempts; an attempt overtaken by another operation on the handle
// counts as failed.
template <typename Op>
int guarded(zkcanspi_handle *h, Op op)
{
    if (!h)
        return -1;
    int r = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // If mine is 8 and the counter reads 9 afterwards, a result of 0 turns into -1 and a
        // second attempt starts with a new number. So op may run twice even when its first run
        // succeeded. A handle of another type or without impl reports 0 with nothing done.
        const uint32_t mine = ++h->accessCounter;
        r = h->type == 1 && h->impl ? op(h->impl) : 0;
        if (h->accessCounter != mine)
            r = -1;
        if (r == 0)
            break;
    }
    return r;
}

}  // namespace

int zkcanspi_zk8615_divider(uint32_t baudrate)
{
    if (baudrate == 0 || baudrate > MAX_RATE)
        return -1;
    // 1000000 gives 60 - 1 = 59; 200000 gives 299, which does not fit the 8-bit field. The check
    // above keeps the quotient at 15 or more, so the subtraction cannot wrap.
    const uint32_t d = 120000000u / (2u * baudrate) - 1u;
    return d > 0xFF ? -1 : static_cast<int>(d);
}

int zkcanspi_init(zkcanspi_handle **out, uint32_t type, const zkcanspi_settings *settings)
{
    if (!out)
        return -1;
    *out = nullptr;
    auto *h = static_cast<zkcanspi_handle *>(hblib_malloc(sizeof(zkcanspi_handle)));
    if (!h)
        return -1;
    h->impl = nullptr;
    h->type = type;
    h->accessCounter = 0;
    *out = h;
    // A failed setup still leaves the handle in *out, with a null impl, so the caller has to
    // release it.
    return type == 1 ? zkcanspi_zk8615_init(h, settings) : 0;
}

void zkcanspi_release(zkcanspi_handle *h)
{
    if (!h)
        return;
    if (h->impl) {
        zkcan_free(h->impl->settings);
        zkcan_free(h->impl);
    }
    zkcan_free(h);
}

int zkcanspi_zk8615_init(zkcanspi_handle *h, const zkcanspi_settings *settings)
{
    if (!h || !settings)
        return -1;
    h->impl = nullptr;
    const int divider = zkcanspi_zk8615_divider(settings->baudrate);
    if (divider < 0)
        return -1;  // a rate the master cannot make (0 would divide by zero)
    auto *s = static_cast<zkcanspi_zk8615_state *>(hblib_malloc(sizeof(zkcanspi_zk8615_state)));
    auto *copy = static_cast<zkcanspi_settings *>(hblib_malloc(sizeof(zkcanspi_settings)));
    if (!s || !copy) {
        zkcan_free(s);
        zkcan_free(copy);
        return -1;
    }
    copy->channel = nullptr;
    copy->transfer = settings->transfer;
    copy->baudrate = settings->baudrate;
    s->channel = settings->channel;
    s->settings = copy;
    // The write takes the transfer length from s->settings, so it must follow that assignment.
    // impl is set last, so a failed setup leaves it null.
    config_write(s, divider);
    h->impl = s;
    return 0;
}

int zkcanspi_start(zkcanspi_handle *) { return zkcanspi_zk8615_start(); }
int zkcanspi_stop(zkcanspi_handle *) { return 0; }
int zkcanspi_zk8615_start() { return 0; }

int zkcanspi_setBaudRate(zkcanspi_handle *h, uint32_t baudrate)
{
    return guarded(h, [baudrate](zkcanspi_zk8615_state *s) { return zkcanspi_zk8615_setBaudRate(s, baudrate); });
}

uint32_t zkcanspi_getBaudRate(zkcanspi_handle *h)
{
    return h && h->type == 1 && h->impl ? zkcanspi_zk8615_getBaudRate(h->impl) : 0;
}

int zkcanspi_readRequest(zkcanspi_handle *h, uint16_t accessId, const uint16_t *address)
{
    return guarded(h, [=](zkcanspi_zk8615_state *s) { return zkcanspi_zk8615_readRequest(s, accessId, address); });
}

int zkcanspi_read(zkcanspi_handle *h, uint16_t, uint16_t *result)
{
    return guarded(h, [=](zkcanspi_zk8615_state *s) { return zkcanspi_zk8615_read(s, result); });
}

int zkcanspi_write(zkcanspi_handle *h, uint16_t, const uint16_t *word)
{
    return guarded(h, [=](zkcanspi_zk8615_state *s) { return zkcanspi_zk8615_write(s, word); });
}

// Raises the counter that guarded compares, so a call during a running operation makes that
// attempt count as failed. h must not be null.
uint32_t zkcanspi_getNewAccessId(zkcanspi_handle *h) { return ++h->accessCounter; }
uint32_t zkcanspi_getActualAccessId(zkcanspi_handle *h) { return h->accessCounter; }

int zkcanspi_zk8615_setBaudRate(zkcanspi_zk8615_state *s, uint32_t baudrate)
{
    const int divider = zkcanspi_zk8615_divider(baudrate);
    if (divider < 0)
        return -1;
    // Keeps the divider from changing under a running transfer; if the engine stays busy, the
    // stored rate remains the old one.
    if (wait_idle(s->channel) != 0)
        return -1;
    config_write(s, divider);
    s->settings->baudrate = baudrate;
    return 0;
}

uint32_t zkcanspi_zk8615_getBaudRate(zkcanspi_zk8615_state *s) { return s->settings->baudrate; }

int zkcanspi_zk8615_readRequest(zkcanspi_zk8615_state *s, uint16_t, const uint16_t *address)
{
    // The seven address bits move up by one and bit 0 is set: 0x25 becomes 0x4B.
    return transfer(s, static_cast<uint16_t>(((*address & 0x7F) << 1) | 1));
}

int zkcanspi_zk8615_write(zkcanspi_zk8615_state *s, const uint16_t *word)
{
    // Swaps the two bytes: 0x1234 is written to the data register as 0x3412.
    return transfer(s, static_cast<uint16_t>(*word >> 8 | (*word & 0xFF) << 8));
}

int zkcanspi_zk8615_read(zkcanspi_zk8615_state *s, uint16_t *result)
{
    // Lets the requested transfer finish before the data register is read; only its upper byte is
    // kept, so 0xAB12 gives 0x00AB.
    if (wait_idle(s->channel) != 0)
        return -1;
    zk_int_guard lock;
    uint16_t v = 0;
    Zk8615_read(s->channel, 0xAC, &v);
    *result = static_cast<uint16_t>(v >> 8);
    return 0;
}
