// A list's data channel: records go first into overflow buffers (a chain of
// heap buffers under a per-server and a global byte budget), from which the
// background moves them, oldest first, into the data queue the host reads.
// A record longer than the whole-record limit travels as numbered pieces.
#include <cstring>

#include "daq/daq_intern.h"
#include "daq/daq_list.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "platform/cpu.h"

extern "C" {
// Both totals change only in ZkDaq_OverflowMalloc and ZkDaq_ReleaseOverflowBuffer, so a buffer
// kept as a channel's spare still counts.
uint32_t g_AllocatedOverflowBufferCount;
uint32_t g_AllocatedOverflowBufferSize;
}

// Header and data share one allocation, with the data right behind the header. The data is a run
// of entries, each a big-endian word followed by its bytes.
struct ZkDaq_overflow_buffer {
    uint8_t *data;
    uint32_t used;
    uint32_t read;      // read position of output 0
    uint32_t done;      // outputs that have read it to its end
    // Data bytes without the header. It must survive until the release, which gives back the same
    // amount.
    uint32_t capacity;
    ZkDaq_overflow_buffer *next;
};

namespace {

// Null for a channel without a list; the callers then leave out the per-server budget.
ZkDaq_server *server_of(const ZkDaq_data_channel *c) { return c && c->list ? c->list->server : nullptr; }

void refuse(ZkDaq_data_channel *c)
{
    if (c->list)
        c->list->events |= ZKDAQ_EV_REFUSED;
    sendOverflowWarning();
}

// g_ListDelay: every appended byte waits 5 us of board time.
void list_delay(uint32_t bytes)
{
    if (g_ListDelay == 0 || zk7310_bus_prd <= 0.0)
        return;
    // For example, 1000 bytes wait 5 ms.
    const uint64_t end = board::device_clock_after(double(bytes) * 5e-6);
    while (!board::device_clock_passed(end))
        board::cpu_poll();  // time moves on virtual time too, and a stop is heard
}

}  // namespace

ZkDaq_data_channel *ZkDaq_CreateDataChannel(void *ctx, ZkDaq_list *l)
{
    // The zeroed block gives an empty buffer chain, no spare and an output count of 0, which the
    // creation of the output below relies on.
    auto *c = static_cast<ZkDaq_data_channel *>(ZkDaq_zalloc(sizeof(ZkDaq_data_channel)));
    if (!c)
        return nullptr;
    c->whole_limit = ZKDAQ_WHOLE_RECORD_LIMIT;
    c->piece_size = ZKDAQ_PIECE_SIZE;
    c->list = l;
    if (ZkDaq_CreateDataChannelOutput(ctx, c, 0, &c->first_output, 0) != 0) {
        hblib_free(c);
        return nullptr;
    }
    return c;
}

int ZkDaq_CreateDataChannelOutput(void *, ZkDaq_data_channel *c, uint32_t kind, ZkDaq_output **chain, uint32_t)
{
    if (!c || !chain)
        return ZKDAQ_ERR_NULL;
    // A channel has one output at most, which is why a buffer can keep the read position itself.
    if (c->outputs >= 1)
        return ZKDAQ_ERR_CHANNEL_OUTPUTS;
    auto *o = static_cast<ZkDaq_output *>(ZkDaq_zalloc(sizeof(ZkDaq_output)));
    if (!o)
        return ZKDAQ_ERR_NULL;
    o->kind = kind;
    if (kind != 0) {
        hblib_free(o);
        return ZKDAQ_ERR_NOT_SUPPORTED;
    }
    // An output without its queue could only lose data: refused.
    if (mqueue_create(131072, 1, MQUEUE_ID_SEND, 0, 0, 0, &o->queue) != 0 || !o->queue) {
        hblib_free(o);
        return ZKDAQ_ERR_NULL;
    }
    if (g_DaqManagerBG.flags & ZKDAQ_MANAGER_PACKETS) {
        // A failed connection undoes the steps above in reverse, and the output has not been
        // linked into the chain yet.
        if (ZkDaq_OutputConnect(o) != 0) {
            mqueue_destroy(o->queue);
            hblib_free(o);
            return ZKDAQ_ERR_NULL;
        }
    }
    o->index = 0;
    // An output never receives data written before it existed.
    if (c->newest) {
        // The output starts at the end of the newest buffer, and the older ones are counted as
        // finished by it. With A, B and C in the chain, A and B gain one in done, and C is marked
        // as read up to used.
        o->current = c->newest;
        c->newest->read = c->newest->used;
        for (ZkDaq_overflow_buffer *b = c->oldest; b && b != c->newest; b = b->next)
            b->done++;
    }
    ZkDaq_output **link = chain;
    while (*link)
        link = &(*link)->next;
    *link = o;
    c->outputs++;
    return 0;
}

int ZkDaq_DeleteDataChannelOutput(void *, ZkDaq_data_channel *c, ZkDaq_output *o)
{
    if (!c || !o)
        return ZKDAQ_ERR_NULL;
    if (o->kind != 0)
        return ZKDAQ_ERR_NOT_SUPPORTED;
    ZkDaq_OutputDisconnect(o);
    if (o->queue)
        mqueue_destroy(o->queue);
    ZkDaq_output **link = &c->first_output;
    while (*link && *link != o)
        link = &(*link)->next;
    if (*link)
        *link = o->next;
    c->outputs--;
    // Takes this output's share out of the buffers it had finished, so that done stays comparable
    // with the reduced output count.
    for (ZkDaq_overflow_buffer *b = c->oldest; b && b != o->current; b = b->next)
        b->done--;
    hblib_free(o);
    return 0;
}

int ZkDaq_DeleteDataChannel(void *ctx, ZkDaq_data_channel *c)
{
    if (!c)
        return ZKDAQ_ERR_NULL;
    // The first buffer deleted may only move into the spare slot, so the spare is released
    // separately afterwards. Buffers go before the channel because the refund finds the server
    // through it.
    while (c->oldest)
        ZkDaq_DeleteOverflowBuffer(ctx, c, c->oldest);
    c->newest = nullptr;
    if (ZkDaq_overflow_buffer *spare = c->spare) {
        // Freed for good: the spare slot itself goes away.
        c->spare = nullptr;
        ZkDaq_ReleaseOverflowBuffer(c, spare);
    }
    // Ends because only outputs of kind 0 can be created; deletion refuses other kinds and would
    // leave them in the chain.
    while (c->first_output)
        ZkDaq_DeleteDataChannelOutput(ctx, c, c->first_output);
    hblib_free(c);
    return 0;
}

// ---- overflow buffers ----

void ZkDaq_ReleaseOverflowBuffer(ZkDaq_data_channel *c, ZkDaq_overflow_buffer *b)
{
    // The exact reverse of the accounting in ZkDaq_OverflowMalloc; the capacity has to be read
    // before the block is freed.
    g_AllocatedOverflowBufferCount--;
    g_AllocatedOverflowBufferSize -= b->capacity + ZKDAQ_OVERFLOW_HEADER;
    if (ZkDaq_server *s = server_of(c))
        s->budget += b->capacity;
    hblib_free(b);
}

ZkDaq_overflow_buffer *ZkDaq_OverflowMalloc(void *ctx, ZkDaq_data_channel *c, uint32_t capacity)
{
    if (ZkDaq_overflow_buffer *spare = c->spare) {
        // Only an exact fit is reused. It needs no budget check, as its bytes were never given
        // back.
        if (spare->capacity == capacity) {
            c->spare = nullptr;
            return spare;
        }
        // A spare of another size is freed before the limits are tested, so its bytes are
        // available to the new buffer.
        ZkDaq_DeleteOverflowBuffer(ctx, c, spare);  // frees it: the spare slot is still taken
        c->spare = nullptr;
    }
    ZkDaq_server *s = server_of(c);
    // The limits hold only while applied is 1. The sum is formed in 64 bits so that it cannot wrap
    // below the global limit.
    if (s && s->applied == 1 &&
        (capacity > s->budget ||
         uint64_t(capacity) + g_AllocatedOverflowBufferSize > ZKDAQ_OVERFLOW_GLOBAL_LIMIT))
        return nullptr;
    auto *b = static_cast<ZkDaq_overflow_buffer *>(hblib_malloc(size_t(capacity) + sizeof(ZkDaq_overflow_buffer)));
    if (!b)
        return nullptr;
    b->capacity = capacity;
    g_AllocatedOverflowBufferCount++;
    g_AllocatedOverflowBufferSize += capacity + ZKDAQ_OVERFLOW_HEADER;
    if (s)
        s->budget -= capacity;
    return b;
}

int ZkDaq_CreateOverflowBuffer(void *ctx, ZkDaq_data_channel *c)
{
    if (!c)
        return ZKDAQ_ERR_NULL;
    const uint32_t e = c->list ? c->list->read_element_size : 0;
    // Up to 32768 bytes, a buffer holds one record of that size plus its word. Above that it has
    // room for one word per piece, counted as in ZkDaq_WriteData: with a piece size of 1000, an
    // element of 40000 gives 40000 + 160 + 4 = 40164.
    const uint32_t capacity = e <= 32768 ? 32772 : e + 4 * (e / c->piece_size) + 4;
    ZkDaq_overflow_buffer *b = ZkDaq_OverflowMalloc(ctx, c, capacity);
    if (!b) {
        refuse(c);
        return ZKDAQ_ERR_NULL;
    }
    // A reused spare still carries old header values, and a new block carries none; clearing the
    // header also clears the capacity, which is therefore set again.
    std::memset(static_cast<void *>(b), 0, sizeof *b);
    b->data = reinterpret_cast<uint8_t *>(b + 1);
    b->capacity = capacity;
    // The outputs have no current buffer while the chain is empty. Otherwise they reach the new
    // buffer through next once they finish those before it.
    if (!c->oldest) {
        c->oldest = b;
        for (ZkDaq_output *o = c->first_output; o; o = o->next)
            o->current = b;
    } else {
        ZkDaq_overflow_buffer *last = c->oldest;
        while (last->next)
            last = last->next;
        last->next = b;
    }
    c->newest = b;
    return 0;
}

int ZkDaq_DeleteOverflowBuffer(void *, ZkDaq_data_channel *c, ZkDaq_overflow_buffer *b)
{
    if (!c || !b)
        return ZKDAQ_ERR_NULL;
    // Bytes that an output will now never read are taken off its unacknowledged count: the unread
    // rest if it stands in this buffer, all of it if it has not arrived yet. The count stops at 0.
    if (b->done < c->outputs)
        for (ZkDaq_output *o = c->first_output; o; o = o->next) {
            const uint32_t left = o->current == b ? b->used - b->read : b->used;
            o->unacknowledged = left > o->unacknowledged ? 0 : o->unacknowledged - left;
        }
    ZkDaq_overflow_buffer **link = &c->oldest;
    while (*link && *link != b)
        link = &(*link)->next;
    if (*link)
        *link = b->next;
    // The newest buffer must be the end of the chain, or null when the chain is empty;
    // ZkDaq_OverflowBufferWrite refuses an empty newest with a non-empty chain.
    if (c->newest == b) {
        ZkDaq_overflow_buffer *last = c->oldest;
        while (last && last->next)
            last = last->next;
        c->newest = last;
    }
    for (ZkDaq_output *o = c->first_output; o; o = o->next)
        if (o->current == b)
            o->current = b->next;
    b->next = nullptr;
    b->data = nullptr;
    b->used = 0;
    b->read = 0;
    // One buffer is kept for the next allocation and stays charged to both budgets. Its done of 1
    // makes a later deletion skip the unacknowledged counts.
    if (!c->spare) {
        b->done = 1;
        c->spare = b;
        return 0;
    }
    ZkDaq_ReleaseOverflowBuffer(c, b);
    return 0;
}

int ZkDaq_OverflowBufferWrite(void *ctx, ZkDaq_data_channel *c, const uint8_t *data, uint32_t word, uint32_t n)
{
    if (!c->newest && c->oldest)
        return ZKDAQ_ERR_NULL;
    // An entry is never split between buffers: if its word and data do not both fit, a new buffer
    // is started and the rest of the old one stays unused.
    if (!c->newest || uint64_t(c->newest->used) + n + 4 > c->newest->capacity) {
        if (int rc = ZkDaq_CreateOverflowBuffer(ctx, c))
            return rc;
        if (uint64_t(n) + 4 > c->newest->capacity)
            return ZKDAQ_ERR_OVERFLOW_BUDGET;
    }
    ZkDaq_overflow_buffer *b = c->newest;
    if (!b->data)
        b->data = reinterpret_cast<uint8_t *>(b + 1);
    store_be32(b->data + b->used, word);
    std::memcpy(b->data + b->used + 4, data, n);
    b->used += n + 4;
    for (ZkDaq_output *o = c->first_output; o; o = o->next)
        o->unacknowledged += n + 4;
    list_delay(n);
    return 0;
}

int ZkDaq_WriteData(void *ctx, ZkDaq_list *l, const uint8_t *data, uint32_t length, uint8_t)
{
    ZkDaq_data_channel *c = l ? l->channel : nullptr;
    if (!c)
        return ZKDAQ_ERR_NULL;
    if (g_DaqManagerBG.flags & ZKDAQ_MANAGER_PACKETS) {
        // Packet mode bypasses the overflow buffers. A full FIFO drops the record and raises the
        // event, but the caller still gets 0 and goes on.
        ZkDaq_output *o = c->first_output;
        if (!o || ZkDaq_OutputSend(o, data, length) == ZKDAQ_PACKET_FIFO_FULL)
            l->events |= ZKDAQ_EV_REFUSED;
        return 0;
    }
    // For a whole record the word is just its length, without the piece flags.
    if (length <= c->whole_limit)
        return ZkDaq_OverflowBufferWrite(ctx, c, data, length, length);
    // One too many when the length is an exact multiple of the piece size, which only makes the
    // estimate below larger. The limit of 64 keeps piece numbers within 0 to 63.
    const uint32_t pieces = length / c->piece_size + 1;
    if (pieces > 64)
        return ZKDAQ_ERR_NULL;
    uint64_t need = uint64_t(length) + 4ull * pieces;
    // A large enough spare is already paid for, so the record asks for no further budget.
    if (c->spare && c->spare->capacity >= need)
        need = 0;
    ZkDaq_server *s = server_of(c);
    if ((s && s->budget < need) || need + g_AllocatedOverflowBufferSize > ZKDAQ_OVERFLOW_GLOBAL_LIMIT) {
        refuse(c);
        return ZKDAQ_ERR_OVERFLOW_BUDGET;
    }
    uint32_t done = 0;
    for (uint32_t k = 0; done < length; k++) {
        const uint32_t size = length - done > c->piece_size ? c->piece_size : length - done;
        const bool more = done + size < length;
        // The piece number starts at bit 24, above the size. With a piece size of 1000, a record
        // of 2500 bytes goes as 0 and 1 with 1000 bytes each, marked as having more, and 2 with
        // 500 bytes, marked as last.
        const uint32_t word = k << 24 | size | (more ? ZKDAQ_PIECE_MORE : ZKDAQ_PIECE_LAST);
        if (ZkDaq_OverflowBufferWrite(ctx, c, data + done, word, size) != 0)
            return ZKDAQ_ERR_NULL;
        done += size;
    }
    return 0;
}

// Handles one entry per call. 0 means go on, ZKDAQ_ERR_BUFFER_DONE means move to the next buffer,
// and ZKDAQ_ERR_OVERFLOW_BUDGET means stop for now, because the queue is full or nothing is left.
int ZkDaq_OverflowBufferRead(void *, ZkDaq_output *o, ZkDaq_list *l)
{
    ZkDaq_overflow_buffer *b = o->current;
    if (!b || o->index != 0)
        return ZKDAQ_ERR_NULL;
    if (b->read < b->used) {
        const uint8_t *entry = b->data + b->read;
        const uint32_t word = load_be32(entry);
        const uint32_t n = word & 0xFFFFFFu;
        const bool piece = (word & (ZKDAQ_PIECE_MORE | ZKDAQ_PIECE_LAST)) != 0;
        // A piece travels with its word, since the receiver needs its number and flags; a whole
        // record goes without it.
        int rc = piece ? mqueue_send(o->queue, entry, n + 4) : mqueue_send(o->queue, entry + 4, n);
        if (rc == MQUEUE_ERR_EMPTY_OR_FULL)
            return ZKDAQ_ERR_OVERFLOW_BUDGET;  // the host has not read enough yet: later
        // An entry the queue can never take is lost, and the host hears of it.
        if (rc < 0 && l)
            l->events |= ZKDAQ_EV_LOST;
        // Reached for a lost entry too, so that it cannot block those behind it. A full queue
        // returns earlier and leaves the position for another try.
        b->read += n + 4;
        return 0;
    }
    // The last buffer is never reported as done, even when read to its end, because new entries
    // may still be appended to it.
    return b->next ? ZKDAQ_ERR_BUFFER_DONE : ZKDAQ_ERR_OVERFLOW_BUDGET;
}

int ZkDaq_OverflowBufferSendData(void *ctx, ZkDaq_list *l)
{
    ZkDaq_data_channel *c = l ? l->channel : nullptr;
    if (!c)
        return ZKDAQ_ERR_NULL;
    for (ZkDaq_output *o = c->first_output; o; o = o->next) {
        for (;;) {
            int rc = ZkDaq_OverflowBufferRead(ctx, o, l);
            if (rc == 0)
                continue;
            if (rc == ZKDAQ_ERR_BUFFER_DONE) {
                ZkDaq_overflow_buffer *b = o->current;
                b->done++;
                // The output moves on before the buffer can be deleted, as deletion clears the
                // buffer's next pointer.
                o->current = b->next;
                if (b->done >= c->outputs)
                    ZkDaq_DeleteOverflowBuffer(ctx, c, b);
                continue;
            }
            // The normal end of sending for this output, not a failure.
            if (rc == ZKDAQ_ERR_OVERFLOW_BUDGET)
                break;
            return rc;
        }
    }
    return 0;
}

// Nothing is held back here: ZkDaq_OverflowBufferRead passes each entry to the queue as it reads
// it.
int ZkDaq_OverflowBufferFlushData(void *, ZkDaq_list *) { return 0; }
