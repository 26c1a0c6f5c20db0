// Message queues, pipes, shared-buffer copies and the external window.
#include "host/mqueue.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "frame/heap.h"
#include "host/msg.h"
#include "platform/memory.h"

// Carries messages between board and host through ring buffers in shared memory. An entry is a
// big-endian length word plus payload, padded to whole words. A queue handle keeps its own copy of
// the ring size and data offset, and queue calls first check the shared header against it. Sending
// fills the entry and then moves the write index; receiving copies out and then moves the read
// index. A pipe pairs two such queues, one per direction. gu32Allocated counts the bytes handed
// out from the external window, where external queues live until reset_extmem.
uint32_t gu32Allocated;

namespace {

// Rounds up to whole words: 5 gives 8, 8 stays 8. Values above 0xFFFFFFFC wrap to 0, so a length
// from shared memory needs a check of its own besides the rounded one.
constexpr uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

// Uses the offset kept in the handle, not the header's data word, so a header changed by the host
// cannot move the ring.
inline uint8_t *ring_of(const mqueue_handle *q)
{
    return reinterpret_cast<uint8_t *>(q->buffer) + q->data_offset;
}

// A snapshot of the indexes, checked against the ring the queue was made
// with. The host writes them (and may write the whole header): a value
// outside the ring would send a copy past it.
struct ring_state {
    uint32_t size;  // D
    // Byte offsets from the ring start, multiples of 4 and below size; equal offsets mean an empty
    // ring.
    uint32_t w, r;
    // Unread bytes from r to w, length words and padding included.
    uint32_t pending;
};

// Fills s only on success. With a ring of 128 bytes, read at 112 and write at 16, pending is 128 -
// 112 + 16 = 32.
bool ring_check(const mqueue_handle *q, ring_state *s)
{
    const mqueue_header *h = q->buffer;
    // Each index is read once into a local, so the values tested are the values used even if the
    // host writes the header meanwhile.
    uint32_t end = h->end, data = h->data, w = h->write, r = h->read;
    uint32_t d = q->ring_size;
    if (end != d + q->data_offset || data != q->data_offset || w >= d || r >= d || (w | r) % 4 != 0) {
        debug_printf("mqueue[0x%X]: corrupt header\n", board::addr(h));
        return false;
    }
    *s = {d, w, r, r <= w ? w - r : d - r + w};
    return true;
}

// Copies n bytes into the ring at pos, continuing at the ring start. Whole
// words only: a tail that ends inside its last word is padded, never read
// beyond the caller's data.
void ring_put(const mqueue_handle *q, uint32_t pos, const uint8_t *src, uint32_t n)
{
    uint8_t *ring = ring_of(q);
    uint32_t d = q->ring_size;
    while (n) {
        // Example: 13 bytes at 120 in a ring of 128 go as 8 bytes up to the end, then 5 at the
        // ring start: one whole word, and one word holding the last byte and three zeros.
        uint32_t part = d - pos < n ? d - pos : n;  // d - pos is whole words
        uint32_t whole = part & ~3u;
        memcpy32(ring + pos, src, whole);
        if (part > whole) {
            uint8_t last[4] = {};
            std::memcpy(last, src + whole, part - whole);
            memcpy32(ring + pos + whole, last, 4);
        }
        src += part;
        n -= part;
        pos = (pos + round4(part)) % d;
    }
}

// Copies round4(n) bytes out of the ring from pos (the caller's buffer holds them).
void ring_get(const mqueue_handle *q, uint32_t pos, uint8_t *dst, uint32_t n)
{
    const uint8_t *ring = ring_of(q);
    uint32_t d = q->ring_size;
    uint32_t left = round4(n);
    while (left) {
        uint32_t part = d - pos < left ? d - pos : left;
        memcpy32(dst, ring + pos, part);
        dst += part;
        left -= part;
        pos = (pos + part) % d;
    }
}

// pos must be a multiple of 4 inside the ring; the word then never straddles the ring end.
uint32_t ring_word(const mqueue_handle *q, uint32_t pos)
{
    return load_be32(ring_of(q) + pos);
}

// The entry at pos: its length word, checked against what is pending there.
bool entry_ok(const mqueue_handle *q, uint32_t pos, uint32_t avail, uint32_t *length)
{
    uint32_t l = ring_word(q, pos);
    // The length counts its own word, so 4 is an empty payload and less is invalid. The unrounded
    // test catches lengths near the 32-bit limit, whose rounded value wraps to 0 and would pass
    // the first comparison.
    if (l < 4 || round4(l) > avail || l > avail) {
        debug_printf("mqueue[0x%X]: bad length word %u\n", board::addr(q->buffer), l);
        return false;
    }
    *length = l;
    return true;
}

// Zeroing leaves external false and the buffer null until the caller fills them in.
mqueue_handle *handle_new(uint32_t ident, void *context)
{
    auto *q = static_cast<mqueue_handle *>(board_malloc(sizeof(mqueue_handle)));
    if (q) {
        std::memset(q, 0, sizeof *q);
        q->ident = ident;
        q->context = context;
    }
    return q;
}

// Releases the handle alone; the buffer is the caller's matter. The fill pattern overwrites the
// old pointers and sizes before the memory goes back.
void handle_free(mqueue_handle *q)
{
    if (!q)
        return;
    std::memset(q, 0x7F, sizeof *q);
    board_free(q);
}

// An existing buffer: the header must describe a ring inside mapped memory.
int open_buffer(uint32_t ident, void *context, uint32_t buffer, mqueue_handle **out)
{
    *out = nullptr;
    const auto *h = static_cast<const mqueue_header *>(board::ptr(buffer, MQUEUE_HEADER_SIZE, board::READ | board::WRITE));
    if (!h)
        return MQUEUE_ERR_CORRUPT;
    uint32_t end = h->end, data = h->data;
    // end counts from the buffer start, so the range check covers header and ring together.
    // Whole-word ring size is what lets the copy routines split at the ring end without cutting a
    // word.
    if (data < MQUEUE_HEADER_SIZE || end <= data || (end - data) % 4 != 0 ||
        !board::range_ok(buffer, end, board::READ | board::WRITE))
        return MQUEUE_ERR_CORRUPT;
    mqueue_handle *q = handle_new(ident, context);
    if (!q)
        return MQUEUE_ERR_NO_MEMORY;
    q->buffer = board::unchecked<mqueue_header>(buffer);
    // Fixed here for the life of the handle; ring_check later reports a header that no longer
    // matches as corrupt.
    q->ring_size = end - data;
    q->data_offset = data;
    *out = q;
    return 0;
}

// need is the padded size. n is the unpadded payload length, printed for a single entry; a block
// receive covers several entries and leaves it out.
void buffer_too_small(uint32_t need, int n, uint32_t got, bool with_n)
{
    msg_info_set(MSG_SM_GENERIC, 0, "buffer too small\n");
    if (with_n)
        msg_info_printf(MSG_SM_GENERIC, 0, " need %d (%d), got %d\n", int(need), n, int(got));
    else
        msg_info_printf(MSG_SM_GENERIC, 0, " need %d, got %d\n", int(need), int(got));
}

}  // namespace

// ---- queues ----

int mqueue_create(uint32_t count, uint32_t entry_size, uint32_t id, int external, uint32_t, uint32_t,
                  mqueue_handle **out)
{
    *out = nullptr;
    // Computed in 64 bits so the product cannot wrap. Example: 10 entries of 16 bytes give 160 +
    // 63 = 223, cut to 192; the ring is then 128 bytes, the end word 160 and the allocation 224.
    uint64_t s = (uint64_t(count) * entry_size + 63) & ~uint64_t(31);
    // The ring is S - 64 bytes: at least one entry of a word must fit.
    if (s <= 64 + 8 || s + 32 > 0xFFFFFFFFu)
        return MQUEUE_ERR_NO_MEMORY;
    mqueue_handle *q = handle_new(MQUEUE_IDENT, nullptr);
    if (!q)
        return MQUEUE_ERR_NO_MEMORY;
    // The host reads and writes the buffer: on this board it comes from
    // host-visible global memory.
    void *buf = external ? zk7310_malloc_extmem(uint32_t(s + 32)) : malloc_global(size_t(s + 32));
    if (!buf) {
        handle_free(q);
        return MQUEUE_ERR_NO_MEMORY;
    }
    auto *h = static_cast<mqueue_header *>(buf);
    std::memset(h, 0, MQUEUE_HEADER_SIZE);
    h->write = 0;
    h->read = 0;
    h->end = uint32_t(s - 32);
    h->data = MQUEUE_HEADER_SIZE;
    h->id = id;
    q->buffer = h;
    q->ring_size = uint32_t(s - 64);
    q->data_offset = MQUEUE_HEADER_SIZE;
    q->external = external != 0;
    *out = q;
    return 0;
}

int mqueue_open_mem(uint32_t buffer, mqueue_handle **out)
{
    return open_buffer(MQUEUE_IDENT, nullptr, buffer, out);
}

// The context word takes the place of MQUEUE_IDENT as the handle's ident.
int mqueue_open_clib(uint32_t context_word, void *context, uint32_t buffer, mqueue_handle **out)
{
    return open_buffer(context_word, context, buffer, out);
}

// Ends the buffer as well as the handle, so it suits queues from mqueue_create. For a buffer
// someone else owns, mpipe_close_mem shows the other way: it frees handles and leaves buffers
// alone.
void mqueue_destroy(mqueue_handle *q)
{
    if (!q)
        return;
    // The external window gives nothing back; its buffers stay until reset_extmem.
    if (!q->external)
        free_global(q->buffer);
    handle_free(q);
}

int mqueue_get_properties(mqueue_handle *q, mqueue_properties *out)
{
    ring_state s;
    if (!ring_check(q, &s))
        return MQUEUE_ERR_CORRUPT;
    out->end = q->buffer->end;
    out->used = int32_t(s.pending);
    // The ratio is taken over the end word, header included: 64 bytes pending with an end of 160
    // gives 0.4.
    out->ratio = double(s.pending) / double(out->end);
    return 0;
}

int mqueue_send(mqueue_handle *q, const void *data, uint32_t n)
{
    ring_state s;
    if (!ring_check(q, &s))
        return MQUEUE_ERR_CORRUPT;
    // Widened to 64 bits so a huge n cannot wrap past the test; after it, n + 4 fits in 32 bits.
    if (uint64_t(n) + 4 >= s.size)
        return MQUEUE_ERR_ENTRY_TOO_LARGE;
    uint32_t e = round4(n + 4);
    // Keep one word free: a write index that reached the read index would
    // read as an empty queue.
    if (e >= s.size - s.pending) {
        debug_printf("mqueue_send[0x%X]: mqueue full, try again \n", board::addr(q->buffer));
        return MQUEUE_ERR_EMPTY_OR_FULL;
    }
    uint8_t length[4];
    // The stored length is unpadded, so the reader recovers the exact payload size; both sides
    // round it up to find the next entry.
    store_be32(length, n + 4);
    memcpy32(ring_of(q) + s.w, length, 4);
    ring_put(q, (s.w + 4) % s.size, static_cast<const uint8_t *>(data), n);
    // Set ahead of the write index, so a reader that sees the new index also finds where the
    // newest entry starts.
    q->buffer->last = s.w;
    // The entry is complete before the reader can see it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    q->buffer->write = (s.w + e) % s.size;
    return int(n);
}

int mqueue_sendv(mqueue_handle *, const message_vector_element *)
{
    return MQUEUE_ERR_NO_VECTOR;
}

// The ring's state and the oldest entry's payload length: 0, or the error
// both reading it and looking at it give.
static int first_entry(mqueue_handle *q, ring_state &s, uint32_t &n)
{
    if (!ring_check(q, &s))
        return MQUEUE_ERR_CORRUPT;
    if (s.pending == 0)
        return MQUEUE_ERR_EMPTY_OR_FULL;
    uint32_t l;
    if (!entry_ok(q, s.r, s.pending, &l))
        return MQUEUE_ERR_CORRUPT;
    n = l - 4;
    return 0;
}

// Returns the payload length, which can be 0 for an empty message. A null buffer discards the
// oldest entry without copying it.
int mqueue_receive(mqueue_handle *q, void *buffer, uint32_t size)
{
    ring_state s;
    uint32_t n;
    if (const int err = first_entry(q, s, n))
        return err;
    if (buffer) {
        // The copy moves whole words, so a 5-byte payload needs 8 bytes of room. On this error the
        // read index stays and the entry can be fetched again.
        if (size < round4(n)) {
            buffer_too_small(round4(n), int(n), size, true);
            return MQUEUE_ERR_BUFFER_TOO_SMALL;
        }
        ring_get(q, (s.r + 4) % s.size, static_cast<uint8_t *>(buffer), n);
    }
    // The copy must be finished before the read index moves, because the sender may then reuse the
    // space.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    q->buffer->read = (s.r + round4(n + 4)) % s.size;
    if (buffer)
        swap_endians(buffer, n);
    return int(n);
}

// Takes all pending entries in one copy, length words and padding included, and returns that total
// in bytes. A null buffer drops them and returns 0.
int mqueue_receive_b(mqueue_handle *q, void *buffer, uint32_t size)
{
    ring_state s;
    if (!ring_check(q, &s))
        return MQUEUE_ERR_CORRUPT;
    if (s.pending == 0)
        return MQUEUE_ERR_EMPTY_OR_FULL;
    // Every length word must fit what is pending before anything moves.
    for (uint32_t walked = 0, l; walked < s.pending; walked += round4(l))
        if (!entry_ok(q, (s.r + walked) % s.size, s.pending - walked, &l))
            return MQUEUE_ERR_CORRUPT;
    if (!buffer) {
        q->buffer->read = s.w;
        return 0;
    }
    if (s.pending > size) {
        buffer_too_small(s.pending, 0, size, false);
        return MQUEUE_ERR_BUFFER_TOO_SMALL;
    }
    ring_get(q, s.r, static_cast<uint8_t *>(buffer), s.pending);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Moves to the write index of the snapshot, not the current one, so entries that arrived
    // during the copy stay queued.
    q->buffer->read = s.w;
    // Walk the copy, not the ring: the host may already be refilling it.
    auto *b = static_cast<uint8_t *>(buffer);
    for (uint32_t walked = 0; walked < s.pending;) {
        uint32_t l = load_be32(b + walked);
        swap_endians(b + walked + 4, l - 4);
        walked += round4(l);
    }
    return int(s.pending);
}

// Leaves the read index alone. A last index that does not fit the unread region counts as no
// entry, not as corruption.
int mqueue_peek_last_entry(mqueue_handle *q, void *buffer, uint32_t size)
{
    ring_state s;
    if (!ring_check(q, &s))
        return MQUEUE_ERR_CORRUPT;
    uint32_t last = q->buffer->last;
    if (s.pending == 0 || last == s.w || last >= s.size || last % 4 != 0)
        return MQUEUE_ERR_EMPTY_OR_FULL;
    // The newest entry lies in the unread region and ends at the write index.
    uint32_t from_read = (last - s.r + s.size) % s.size;
    if (from_read >= s.pending)
        return MQUEUE_ERR_EMPTY_OR_FULL;
    uint32_t l = ring_word(q, last);
    // Example: ring 128, read 112, write 16, last 120. Pending is 32 and the entry starts 8 bytes
    // in, so its padded length must be 24, which ends at 144 - 128 = 16.
    if (l < 4 || round4(l) != s.pending - from_read)
        return MQUEUE_ERR_EMPTY_OR_FULL;
    uint32_t n = l - 4;
    if (!buffer)
        return int(n);
    if (size < round4(n))
        return MQUEUE_ERR_BUFFER_TOO_SMALL;
    ring_get(q, (last + 4) % s.size, static_cast<uint8_t *>(buffer), n);
    swap_endians(buffer, n);
    return int(n);
}

// Leaves the entry queued and returns its full payload length, even when fewer bytes were copied.
int mqueue_peek_first_entry(mqueue_handle *q, void *buffer, uint32_t size)
{
    ring_state s;
    uint32_t n;
    if (const int err = first_entry(q, s, n))
        return err;
    if (buffer) {
        const uint32_t part = n < size ? n : size & ~3u;
        ring_get(q, (s.r + 4) % s.size, static_cast<uint8_t *>(buffer), part);
        swap_endians(buffer, part);
    }
    return int(n);
}

// ---- pipes ----

int mpipe_create_with_channel_id(uint32_t count, uint32_t send_entry_size, uint32_t receive_entry_size,
                                 int external, uint32_t reserved1, uint32_t reserved2, int32_t channel, mpipe **out)
{
    *out = nullptr;
    auto *p = static_cast<mpipe *>(board_malloc(sizeof(mpipe)));
    if (!p)
        return MQUEUE_ERR_NO_MEMORY;
    *p = {nullptr, nullptr, channel};
    int rc = mqueue_create(count, send_entry_size, MQUEUE_ID_SEND, external, reserved1, reserved2, &p->send);
    if (rc == 0)
        rc = mqueue_create(count, receive_entry_size, MQUEUE_ID_RECEIVE, external, reserved1, reserved2, &p->receive);
    if (rc != 0) {
        // If the first create failed, send is still null and mqueue_destroy returns at once; if
        // the second failed, this undoes the first.
        mqueue_destroy(p->send);
        board_free(p);
        return rc;
    }
    *out = p;
    return 0;
}

int mpipe_create(uint32_t count, uint32_t send_entry_size, uint32_t receive_entry_size, int external,
                 uint32_t reserved1, uint32_t reserved2, mpipe **out)
{
    return mpipe_create_with_channel_id(count, send_entry_size, receive_entry_size, external, reserved1, reserved2,
                                        -1, out);
}

namespace {

// Wraps two existing buffers. A failure frees just the handles, since the buffers were not
// allocated here.
int pipe_over(uint32_t ident, void *context, uint32_t receive_buffer, uint32_t send_buffer, int32_t channel,
              mpipe **out)
{
    *out = nullptr;
    auto *p = static_cast<mpipe *>(board_malloc(sizeof(mpipe)));
    if (!p)
        return MQUEUE_ERR_NO_MEMORY;
    *p = {nullptr, nullptr, channel};
    int rc = open_buffer(ident, context, send_buffer, &p->send);
    if (rc == 0)
        rc = open_buffer(ident, context, receive_buffer, &p->receive);
    if (rc != 0) {
        handle_free(p->send);
        board_free(p);
        return rc;
    }
    *out = p;
    return 0;
}

}  // namespace

int mpipe_open_mem(uint32_t receive_buffer, uint32_t send_buffer, mpipe **out)
{
    return pipe_over(MQUEUE_IDENT, nullptr, receive_buffer, send_buffer, -1, out);
}

int mpipe_open_clib(uint32_t context_word, void *context, uint32_t description, mpipe **out)
{
    *out = nullptr;
    const auto *d = static_cast<const mpipe_description *>(board::ptr(description, sizeof(mpipe_description)));
    if (!d)
        return MQUEUE_ERR_CORRUPT;
    // Mirrored: what the describing side receives, this side sends.
    return pipe_over(context_word, context, d->send_buffer, d->receive_buffer, int32_t(uint32_t(d->channel)), out);
}

// Counterpart of the open calls: both buffers stay as they are for their owner. mpipe_destroy
// gives the buffers back too.
int mpipe_close_mem(mpipe *p)
{
    if (!p)
        return 0;
    handle_free(p->send);
    handle_free(p->receive);
    board_free(p);
    return 0;
}

void mpipe_destroy(mpipe *p)
{
    if (!p)
        return;
    mqueue_destroy(p->send);
    mqueue_destroy(p->receive);
    std::memset(p, 0x7F, sizeof *p);
    board_free(p);
}

// Queries both queues even if the first fails, so the good side is still filled in; the send
// side's error takes precedence.
int mpipe_get_properties(mpipe *p, mpipe_properties *out)
{
    int a = mqueue_get_properties(p->send, &out->send);
    int b = mqueue_get_properties(p->receive, &out->receive);
    return a ? a : b;
}

int mpipe_send(mpipe *p, const void *data, uint32_t length) { return mqueue_send(p->send, data, length); }
int mpipe_sendv(mpipe *p, const message_vector_element *v) { return mqueue_sendv(p->send, v); }
int mpipe_receive(mpipe *p, void *buffer, uint32_t size) { return mqueue_receive(p->receive, buffer, size); }
int mpipe_receive_b(mpipe *p, void *buffer, uint32_t size) { return mqueue_receive_b(p->receive, buffer, size); }
int mpipe_peek_last_entry(mpipe *p, void *buffer, uint32_t size)
{
    return mqueue_peek_last_entry(p->receive, buffer, size);
}

int mpipe_peek_first_entry(mpipe *p, void *buffer, uint32_t size)
{
    return mqueue_peek_first_entry(p->receive, buffer, size);
}

// Describes the pipe from this side, the form mpipe_open_clib expects and mirrors. The block must
// hold a whole mpipe_description; a channel of -1 comes back as -1 there.
int mpipe_save_address(mpipe *p, void *block)
{
    mpipe_description d;
    d.receive_buffer = board::addr(p->receive->buffer);
    d.send_buffer = board::addr(p->send->buffer);
    d.channel = uint32_t(p->channel);
    std::memcpy(block, &d, sizeof d);
    return int(sizeof d);
}

// ---- shared-buffer access ----

void memcpy32(void *dst, const void *src, uint32_t count)
{
    auto *d = static_cast<uint8_t *>(dst);
    const auto *s = static_cast<const uint8_t *>(src);
    for (uint32_t i = 0; i < round4(count); i += 4) {
        uint32_t w;
        std::memcpy(&w, s + i, 4);
        std::memcpy(d + i, &w, 4);
    }
}

// The offset counts from the buffer start, so 0 addresses the queue header, not the ring. The
// caller keeps offset plus the rounded count within the buffer.
int shm_buf_write_block(mqueue_handle *q, uint32_t offset, uint32_t count, const void *src)
{
    memcpy32(reinterpret_cast<uint8_t *>(q->buffer) + offset, src, count);
    return 0;
}

int shm_buf_read_block(mqueue_handle *q, uint32_t offset, uint32_t count, void *dst)
{
    memcpy32(dst, reinterpret_cast<const uint8_t *>(q->buffer) + offset, count);
    return 0;
}

int shm_buf_write_block_admin_data(mqueue_handle *q, uint32_t offset, uint32_t count, const void *src)
{
    return shm_buf_write_block(q, offset, count, src);
}

int shm_buf_read_block_admin_data(mqueue_handle *q, uint32_t offset, uint32_t count, void *dst)
{
    return shm_buf_read_block(q, offset, count, dst);
}

// Sets just the buffer pointer, null if the allocation failed. Ring size, data offset and header
// are not filled in, so this serves the block copies rather than the queue calls.
void *shm_buf_create(mqueue_handle *q, uint32_t size)
{
    void *b = malloc_global(size);
    q->buffer = static_cast<mqueue_header *>(b);
    return b;
}

int shm_buf_init()
{
    return 0;
}

// ---- external window ----

void *zk7310_malloc_extmem(uint32_t size)
{
    // Summed in 64 bits, so a huge size fails the window test instead of wrapping. A request of 10
    // takes 12 bytes, and a refused one leaves the total unchanged.
    uint64_t rounded = (uint64_t(size) + 3) & ~uint64_t(3);
    if (gu32Allocated + rounded > EXTMEM_WINDOW_SIZE)
        return nullptr;
    uint32_t a = EXTMEM_WINDOW_BASE + gu32Allocated;
    gu32Allocated += uint32_t(rounded);
    return board::unchecked(a);
}

// Space comes back only through reset_extmem, which rewinds the whole window.
void zk7310_free_extmem(void *) {}

// Later allocations start again at the window base and overlap earlier ones, so external queues
// must be out of use by then.
void reset_extmem()
{
    gu32Allocated = 0;
}

// ---- hooks ----

void dcache_and_icache_clear() {}

// Prints nothing, so the queue diagnostics above produce no output.
int debug_printf(const char *, ...)
{
    return 1;
}

// Does nothing, so payload bytes reach the caller in the order they were stored; the length words
// are converted separately by load_be32 and store_be32.
void swap_endians(void *, uint32_t) {}
