// RPC marshalling over pipes and the staging buffer.
#include "host/rpc.h"

#include <bit>
#include <cstring>

#include "frame/heap.h"
#include "host/cmdsrv.h"
#include "host/msg.h"
#include "platform/cpu.h"
#include "platform/exit.h"
#include "platform/memory.h"

// State of the single staging transport: mbuffer_create fills it, mbuffer_receive opens a request
// in it and mbuffer_v_send_args closes that request. There is one record for the whole image, so a
// second mbuffer_create replaces the pipe registered by the first.
mbuffer_admin_data MBufferAdminData;
int MBufferCommonInitDone;
// Entries being gathered for zkrpc_send_identifier_and_args, counted by vector_elements. The two
// change together: the pointer is null exactly when the count is 0.
message_vector_element *message_vector;
int vector_elements;

namespace {

// 5, 6, 7 and 8 all give 8, and 0 stays 0, so an empty block takes no room in the staging area.
constexpr uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

// Received data: an allocation failure answers the call instead of ending
// the image, since the size came from the host.
void *rpc_alloc(size_t size, const char *text)
{
    // A size of 0 becomes 1, so that an empty array from the host is not mistaken for an
    // allocation failure.
    void *p = hblib_malloc(size ? size : 1);
    if (!p)
        msg_warning_set(MSG_SM_GENERIC, 0, text);
    else
        std::memset(p, 0, size ? size : 1);
    return p;
}

// Words big-endian in place (no-op on the board).
void words_from_be(uint32_t *w, uint32_t count)
{
    // Swapping is its own inverse, so the same loop also turns native words into wire order;
    // build_vector uses it that way on its copies.
    for (uint32_t i = 0; i < count; i++)
        w[i] = load_be32(&w[i]);
}

// The time-out of the blocking waits: more than 10 whole seconds and more
// than 2,500 attempts. The wait is for the tool on the host, so its seconds
// are the host's on every board clock (virtual time runs the board's many
// times faster).
double host_seconds() { return double(board::host_clock_ns() / 1'000'000'000u); }

// Both readings are cut to whole seconds. A wait begun at 100.9 s counts as 100 and passes at 111,
// after just over 10 s; one begun at 100.0 s needs the full 11. Until attempt() has run 2,501
// times passed() stays false, however long the board was held up.
struct rpc_deadline {
    double start = host_seconds();
    uint32_t attempts = 0;
    bool passed() const
    {
        return host_seconds() - start > double(uint32_t(ZKRPC_TIMEOUT_SECONDS)) && attempts > ZKRPC_TIMEOUT_ATTEMPTS;
    }
    void attempt()
    {
        master_cmd_server();  // host commands are served while we wait
        board::cpu_poll();
        attempts++;
    }
};

// Sending format: starts with "%"; after each letter any spaces, and the
// character after them stands for the next item's "%".
template <typename F>
int for_each_send_item(const char *format, F item)
{
    int rc = 0;
    for (const char *p = format; *p;) {
        rc = item(p[1]);
        if (rc < 0)
            return rc;
        // For a format that ends in a bare "%" the character just handed over was the terminator,
        // and the step of two below would jump past the end of the string.
        if (!p[1])
            break;
        p += 2;
        while (*p == ' ')
            p++;
    }
    return rc;
}

// Receiving format: every item starts with "%", at most one space between.
template <typename F>
int for_each_receive_item(const char *format, F item)
{
    int rc = 0;
    const char *p = format;
    for (;;) {
        // This also refuses an empty format, and "%d  %u" with two spaces, where the second space
        // stands in the place of the "%". One trailing space is accepted.
        if (*p != '%')
            return ZKRPC_ERR_FORMAT;
        rc = item(p[1]);
        if (rc < 0)
            return rc;
        p += 2;
        if (*p == ' ')
            p++;
        if (!*p)
            return rc;
    }
}

// Free bytes of the send ring. Measured against the end offset, as the
// numbers were first written, the ring would look 32 bytes larger than it
// is: the "room" check could never refuse and a call would be cut off half
// sent by a full queue instead.
int send_room(mpipe *pipe, int64_t *room)
{
    mqueue_properties p;
    int rc = mqueue_get_properties(pipe->send, &p);
    if (rc == 0)
        *room = int64_t(pipe->send->ring_size) - p.used;
    return rc;
}

// A receiving format is checked whole before anything is taken, so that a
// bad one leaves the pipe in step with the host.
bool receive_format_ok(const char *format)
{
    return format && for_each_receive_item(format, [](char letter) {
               // The letter is tested for zero first because strchr also finds the terminator of
               // its string: a format ending in "%" would otherwise pass, and the walk would read
               // beyond it.
               return letter && std::strchr("dufpr", letter) ? 0 : int(ZKRPC_ERR_FORMAT);
           }) == 0;
}

// Staging state belongs to one pipe. The pipe is compared so that calls on other pipes keep using
// their queues while a staging transport exists.
bool staging_for(const mpipe *pipe)
{
    return MBufferCommonInitDone && MBufferAdminData.state == MBUFFER_SET_UP && MBufferAdminData.pipe == pipe;
}

// ---- pipe marshalling ----

int send_be32(mpipe *pipe, uint32_t v)
{
    uint8_t b[4];
    store_be32(b, v);
    return mpipe_send(pipe, b, 4);
}

// Sends two entries, the count and then the data, which is the order receive_item waits for. An
// empty array still makes the second send, since the receiver waits for a data entry whatever the
// count. On a little-endian host the words are swapped in a temporary copy, because the caller's
// array is const and must keep its native order.
int send_words(mpipe *pipe, const zkrpc_word_array *a)
{
    int rc = send_be32(pipe, a->count);
    if (rc < 0)
        return rc;
    if constexpr (zk::host_is_big_endian) {
        return mpipe_send(pipe, a->words, a->count * 4);
    } else {
        // Computed in 64 bits: 0x40000000 words are 4 GiB, which would come out as 0 in 32 bits
        // and slip past the check.
        uint64_t bytes = uint64_t(a->count) * 4;
        if (bytes > 0xFFFFFFFFu)
            return MQUEUE_ERR_ENTRY_TOO_LARGE;
        auto *tmp = static_cast<uint8_t *>(hblib_malloc(bytes ? size_t(bytes) : 1));
        if (!tmp)
            return ZKRPC_ERR_NO_MEMORY;
        for (uint32_t i = 0; i < a->count; i++)
            store_be32(tmp + 4 * i, a->words[i]);
        rc = mpipe_send(pipe, tmp, uint32_t(bytes));
        hblib_free(tmp);
        return rc;
    }
}

// The argument list is taken by reference so that each va_arg moves the caller's position on; the
// next letter of the format then finds the next argument.
int send_item(mpipe *pipe, char letter, va_list &args)
{
    switch (letter) {
    // The cast keeps the bit pattern, so -1 travels as FF FF FF FF and reads back as -1 through an
    // int of the same size.
    case 'd': return send_be32(pipe, uint32_t(va_arg(args, int)));
    case 'u': return send_be32(pipe, va_arg(args, unsigned int));
    case 'f': {
        uint8_t b[8];
        store_be64(b, std::bit_cast<uint64_t>(va_arg(args, double)));
        return mpipe_send(pipe, b, 8);
    }
    case 'p': return send_words(pipe, va_arg(args, const zkrpc_word_array *));
    case 'r': {
        const auto *b = va_arg(args, const zkrpc_byte_block *);
        int rc = send_be32(pipe, b->length);
        return rc < 0 ? rc : mpipe_send(pipe, b->bytes, b->length);
    }
    default: return ZKRPC_ERR_FORMAT;
    }
}

// One entry of exactly `need` bytes or more; a shorter one is a wrong size.
int wait_entry(mpipe *pipe, void *buffer, uint32_t size, uint32_t need)
{
    // message_wait_and_swap lets an entry be up to 5 bytes short, so for a 4-byte word it would
    // accept even an empty one (4 > 0 + 5 is false). The exact minimum is therefore enforced here,
    // before the caller decodes bytes that never arrived.
    int rc = message_wait_and_swap(pipe, buffer, size);
    if (rc >= 0 && uint32_t(rc) < need)
        return ZKRPC_ERR_SIZE;
    return rc;
}

int receive_item(mpipe *pipe, char letter, va_list &args)
{
    // Nothing larger than the receive ring can arrive: bound before allocating.
    uint32_t ring = pipe->receive->ring_size;
    uint8_t b[8];
    int rc;
    switch (letter) {
    case 'd':
    case 'u':
        // The caller's variable is written only after a full word has arrived; on an error it
        // keeps its old value.
        rc = wait_entry(pipe, b, 4, 4);
        if (rc >= 0)
            *va_arg(args, uint32_t *) = load_be32(b);
        return rc;
    case 'f':
        rc = wait_entry(pipe, b, 8, 8);
        if (rc >= 0)
            *va_arg(args, double *) = std::bit_cast<double>(load_be64(b));
        return rc;
    case 'p': {
        auto *rec = va_arg(args, zkrpc_word_array *);
        rc = wait_entry(pipe, b, 4, 4);
        if (rc < 0)
            return rc;
        uint32_t count = load_be32(b);
        // The 4 bytes taken off are the per-entry overhead that build_vector also counts. With a
        // ring of 1,024 bytes at most (1024 - 4) / 4 = 255 words are accepted, which also keeps
        // count * 4 below from overflowing.
        if (count > (ring - 4) / 4)
            return ZKRPC_ERR_SIZE;
        auto *w = static_cast<uint32_t *>(
            rpc_alloc(size_t(count) * 4, " out of memory during remote procedure call (malloc) "));
        if (!w)
            return ZKRPC_ERR_NO_MEMORY;
        // The record is filled in before the data entry is awaited. If that wait fails, the caller
        // still holds the block through rec and has to release it; nothing here does.
        rec->count = count;
        rec->words = w;
        rc = wait_entry(pipe, w, count * 4, count * 4);
        if (rc >= 0)
            words_from_be(w, count);
        return rc;
    }
    case 'r': {
        auto *rec = va_arg(args, zkrpc_byte_block *);
        rc = wait_entry(pipe, b, 4, 4);
        if (rc < 0)
            return rc;
        uint32_t length = load_be32(b);
        if (length > ring - 4)
            return ZKRPC_ERR_SIZE;
        // The 5 extra bytes match the slack in message_wait_and_swap: it is asked for length + 5
        // and accepts an entry of length bytes, while one of length - 1 is a wrong size. As
        // rpc_alloc cleared the block, data of exactly length bytes is followed by five zero
        // bytes, so text can be used as a C string.
        auto *bytes = static_cast<uint8_t *>(
            rpc_alloc(size_t(length) + 5, " out of memory during remote procedure call (malloc) "));
        if (!bytes)
            return ZKRPC_ERR_NO_MEMORY;
        rec->length = length;
        rec->bytes = bytes;
        return wait_entry(pipe, bytes, length + 5, length);
    }
    default: return ZKRPC_ERR_FORMAT;
    }
}

// ---- staging marshalling ----

int staging_write_be32(mpipe *pipe, uint32_t v)
{
    uint8_t b[4];
    store_be32(b, v);
    return mbuffer_message_shmem_write(pipe, b, 4);
}

int staging_send_item(mpipe *pipe, char letter, va_list &args)
{
    switch (letter) {
    case 'd': return staging_write_be32(pipe, uint32_t(va_arg(args, int)));
    case 'u': return staging_write_be32(pipe, va_arg(args, unsigned int));
    case 'f': {
        uint8_t b[8];
        store_be64(b, std::bit_cast<uint64_t>(va_arg(args, double)));
        return mbuffer_message_shmem_write(pipe, b, 8);
    }
    case 'p': {
        // Words are converted one at a time straight into the area, so unlike send_words this
        // needs no temporary copy. The loop stops at the first word that finds no room.
        const auto *a = va_arg(args, const zkrpc_word_array *);
        int rc = staging_write_be32(pipe, a->count);
        for (uint32_t i = 0; rc >= 0 && i < a->count; i++)
            rc = staging_write_be32(pipe, a->words[i]);
        return rc;
    }
    case 'r': {
        const auto *blk = va_arg(args, const zkrpc_byte_block *);
        int rc = staging_write_be32(pipe, blk->length);
        return rc < 0 ? rc : mbuffer_message_shmem_write(pipe, blk->bytes, blk->length);
    }
    default: return ZKRPC_ERR_FORMAT;
    }
}

int staging_receive_item(mpipe *pipe, char letter, va_list &args)
{
    uint8_t b[8];
    int rc;
    // Taken before the item's count or length is read, hence the "left - 4" below. With an area of
    // 64 bytes and position 12, left is 52 and a word array may hold (52 - 4) / 4 = 12 words,
    // which ends exactly at byte 64. The subtraction cannot wrap there, because the 4-byte read
    // has already succeeded within those left bytes.
    uint32_t left = MBufferAdminData.size - MBufferAdminData.position;
    switch (letter) {
    case 'd':
    case 'u':
        rc = mbuffer_message_shmem_read(pipe, b, 4);
        if (rc >= 0)
            *va_arg(args, uint32_t *) = load_be32(b);
        return rc;
    case 'f':
        rc = mbuffer_message_shmem_read(pipe, b, 8);
        if (rc >= 0)
            *va_arg(args, double *) = std::bit_cast<double>(load_be64(b));
        return rc;
    case 'p': {
        auto *rec = va_arg(args, zkrpc_word_array *);
        rc = mbuffer_message_shmem_read(pipe, b, 4);
        if (rc < 0)
            return rc;
        uint32_t count = load_be32(b);
        if (count > (left - 4) / 4)
            return ZKRPC_ERR_NO_ROOM;  // would read past the staging area
        auto *w = static_cast<uint32_t *>(
            rpc_alloc(size_t(count) * 4, " mbuffer: out of memory during remote procedure call (malloc) "));
        if (!w)
            return ZKRPC_ERR_NO_MEMORY;
        rec->count = count;
        rec->words = w;
        rc = mbuffer_message_shmem_read(pipe, w, count * 4);
        if (rc >= 0)
            words_from_be(w, count);
        return rc;
    }
    case 'r': {
        auto *rec = va_arg(args, zkrpc_byte_block *);
        rc = mbuffer_message_shmem_read(pipe, b, 4);
        if (rc < 0)
            return rc;
        uint32_t length = load_be32(b);
        if (length > left - 4)
            return ZKRPC_ERR_NO_ROOM;
        // The staging read copies exactly length bytes, so the 5 extra ones stay zero behind the
        // data, as on the pipe.
        auto *bytes = static_cast<uint8_t *>(
            rpc_alloc(size_t(length) + 5, " mbuffer: out of memory during remote procedure call (malloc) "));
        if (!bytes)
            return ZKRPC_ERR_NO_MEMORY;
        rec->length = length;
        rec->bytes = bytes;
        return mbuffer_message_shmem_read(pipe, bytes, length);
    }
    default: return ZKRPC_ERR_FORMAT;
    }
}

// The staging area the host names must lie in host-visible memory, whole.
uint8_t *staging_area(uint32_t address, uint32_t size)
{
    // The end is formed in 64 bits: an address of 0xFFFFFFF0 with 32 bytes would wrap to 0x10 in
    // 32 bits and look as if it ended below the limit.
    uint64_t end = uint64_t(address) + size;
    if (address < board::GLOBAL_BASE || end > uint64_t(board::GLOBAL_BASE) + board::HOSTLINK_SIZE)
        return nullptr;
    return static_cast<uint8_t *>(board::ptr(address, size, board::READ | board::WRITE));
}

}  // namespace

// ---- pipe calls ----

int zkrpc_v_send_args(mpipe *pipe, const char *format, va_list args)
{
    int64_t room = 0;
    int rc = send_room(pipe, &room);
    if (rc < 0)
        return rc;
    // A fixed minimum checked once, before the first item. The items are not added up as in
    // zkrpc_send_identifier_and_args, so a later one can still meet a full queue; its error then
    // ends the walk with the earlier entries already sent.
    if (room <= 32)
        return ZKRPC_ERR_NO_ROOM;
    // The copy is needed for more than politeness to the caller: where va_list is an array type,
    // the parameter has decayed to a pointer and could not bind to the va_list reference that
    // send_item takes.
    va_list a;
    va_copy(a, args);
    rc = for_each_send_item(format, [&](char letter) { return send_item(pipe, letter, a); });
    va_end(a);
    return rc;
}

int zkrpc_send_args(mpipe *pipe, const char *format, ...)
{
    if (!format || format[0] != '%')
        return ZKRPC_ERR_FORMAT;
    va_list args;
    va_start(args, format);
    // The reply leaves by the way the request came in: mbuffer_active holds from a successful
    // mbuffer_receive until the answer is written.
    int rc = mbuffer_active(pipe) ? mbuffer_v_send_args(pipe, format, args) : zkrpc_v_send_args(pipe, format, args);
    va_end(args);
    return rc;
}

int zkrpc_v_receive_args(mpipe *pipe, const char *format, va_list args)
{
    if (!receive_format_ok(format))
        return ZKRPC_ERR_FORMAT;
    va_list a;
    va_copy(a, args);
    int rc = for_each_receive_item(format, [&](char letter) { return receive_item(pipe, letter, a); });
    va_end(a);
    return rc;
}

int zkrpc_receive_args(mpipe *pipe, const char *format, ...)
{
    if (!format || format[0] != '%')
        return ZKRPC_ERR_FORMAT;
    va_list args;
    va_start(args, format);
    // On the staging side reading continues at the stored position, so the arguments of one
    // request may be fetched by several calls in a row.
    int rc = mbuffer_active(pipe) ? mbuffer_v_receive_args(pipe, format, args)
                                  : zkrpc_v_receive_args(pipe, format, args);
    va_end(args);
    return rc;
}

int zkrpc_try_receive_args(mpipe *pipe, const char *format, ...)
{
    mqueue_properties p;
    int rc = mqueue_get_properties(pipe->receive, &p);
    if (rc < 0)
        return rc;
    // This proves only that one entry is pending. With a format of several items, the later ones
    // may still block in message_wait_and_swap until their entries arrive or the time runs out.
    // The staging area is not consulted here.
    if (p.used == 0)
        return ZKRPC_ERR_NO_ROOM;
    va_list args;
    va_start(args, format);
    rc = zkrpc_v_receive_args(pipe, format, args);
    va_end(args);
    return rc;
}

int message_wait_and_swap(mpipe *pipe, void *buffer, uint32_t expected)
{
    // The clock starts before the first try, but an entry that is already queued is returned
    // without serving host commands or polling at all.
    rpc_deadline deadline;
    int rc = mpipe_receive(pipe, buffer, expected);
    bool timed_out = false;
    while (rc == MQUEUE_ERR_EMPTY_OR_FULL) {
        deadline.attempt();
        if (deadline.passed()) {
            timed_out = true;
            break;
        }
        rc = mpipe_receive(pipe, buffer, expected);
    }
    if (timed_out)
        return ZKRPC_ERR_TIMEOUT;
    if (rc < 0)
        return rc;
    // The 5 is added to the received size rather than taken from the expected one, because the
    // values are unsigned and 4 - 5 would wrap to a huge number.
    if (expected > uint32_t(rc) + 5)
        return ZKRPC_ERR_SIZE;
    return rc;
}

int zkrpc_receive_identifier(mpipe *pipe, uint32_t *w1, uint32_t *w2, uint32_t *w3)
{
    uint8_t id[ZKRPC_IDENTIFIER_SIZE];
    // Staging is asked first. When no request waits there, mbuffer_receive has also cleared the
    // active flag, so an identifier then found on the pipe gets its reply through the pipe.
    if (mbuffer_initialized(pipe) && mbuffer_receive(pipe, id, ZKRPC_IDENTIFIER_SIZE) == 0) {
        *w1 = load_be32(id);
        *w2 = load_be32(id + 4);
        *w3 = load_be32(id + 8);
        return 0;
    }
    int rc = mpipe_receive(pipe, id, ZKRPC_IDENTIFIER_SIZE);
    if (rc == MQUEUE_ERR_BUFFER_TOO_SMALL) {
        // Not an identifier: drop it, or it would block the pipe for good.
        mpipe_receive(pipe, nullptr, 0);
        return ZKRPC_ERR_SIZE;
    }
    if (rc < 0)
        return rc;
    // A short entry has already left the queue at this point, so unlike the oversized one above it
    // needs no second receive.
    if (rc != int(ZKRPC_IDENTIFIER_SIZE))
        return ZKRPC_ERR_SIZE;
    *w1 = load_be32(id);
    *w2 = load_be32(id + 4);
    *w3 = load_be32(id + 8);
    return rc;
}

int zkrpc_send_identifier(mpipe *pipe, uint32_t w1, uint32_t w2, uint32_t w3)
{
    uint8_t id[ZKRPC_IDENTIFIER_SIZE];
    store_be32(id, w1);
    store_be32(id + 4, w2);
    store_be32(id + 8, w3);
    rpc_deadline deadline;
    // A full queue is retried until the deadline, while host commands are served so that the host
    // gets a chance to drain it. Any other error is returned at once.
    int rc = mpipe_send(pipe, id, sizeof id);
    while (rc == MQUEUE_ERR_EMPTY_OR_FULL) {
        deadline.attempt();
        if (deadline.passed())
            return ZKRPC_ERR_TIMEOUT;
        rc = mpipe_send(pipe, id, sizeof id);
    }
    return rc;
}

namespace {

// The entries of the arguments as a vector, with the room they need in the
// send queue (16 for the identifier, 8 per d or u, 12 per f, 12 + data per
// p or r).
int build_vector(const char *format, va_list &args, uint32_t *estimate)
{
    return for_each_send_item(format, [&](char letter) -> int {
        uint8_t b[8];
        int rc;
        switch (letter) {
        case 'd':
        case 'u':
            store_be32(b, letter == 'd' ? uint32_t(va_arg(args, int)) : va_arg(args, unsigned int));
            *estimate += 8;
            rc = message_vector_append(&message_vector, b, 4);
            break;
        case 'f':
            store_be64(b, std::bit_cast<uint64_t>(va_arg(args, double)));
            *estimate += 12;
            rc = message_vector_append(&message_vector, b, 8);
            break;
        case 'p': {
            const auto *a = va_arg(args, const zkrpc_word_array *);
            store_be32(b, a->count);
            *estimate += 12 + a->count * 4;
            rc = message_vector_append(&message_vector, b, 4);
            if (rc >= 0) {
                rc = message_vector_append(&message_vector, a->words, a->count * 4);
                // message_vector_append returns the new number of entries, so rc - 1 is the block
                // just added. The words are swapped in that copy, and the caller's array stays as
                // it was.
                if (rc >= 0)
                    words_from_be(static_cast<uint32_t *>(message_vector[rc - 1].block), a->count);
            }
            break;
        }
        case 'r': {
            const auto *blk = va_arg(args, const zkrpc_byte_block *);
            store_be32(b, blk->length);
            *estimate += 12 + blk->length;
            rc = message_vector_append(&message_vector, b, 4);
            if (rc >= 0)
                rc = message_vector_append(&message_vector, blk->bytes, blk->length);
            break;
        }
        default: return ZKRPC_ERR_FORMAT;
        }
        // A successful append gives a positive count, which is turned into 0 here because the
        // caller goes on only when the whole walk returned exactly 0.
        return rc < 0 ? ZKRPC_ERR_NO_MEMORY : 0;
    });
}

}  // namespace

int zkrpc_send_identifier_and_args(mpipe *pipe, uint32_t w1, uint32_t w2, uint32_t w3, const char *format, ...)
{
    if (!format || format[0] != '%')
        return ZKRPC_ERR_FORMAT;
    va_list args;
    va_start(args, format);
    int rc;
    // Decided before anything is appended, so this early return leaves no entries behind in the
    // global vector.
    if (mbuffer_initialized(pipe)) {
        rc = mbuffer_v_send_identifier_and_args(pipe, w1, w2, w3, format, args);
        va_end(args);
        return rc;
    }
    uint8_t id[ZKRPC_IDENTIFIER_SIZE];
    store_be32(id, w1);
    store_be32(id + 4, w2);
    store_be32(id + 8, w3);
    uint32_t estimate = 16;
    // The identifier must be entry 0, since the receiver reads it first; the vector therefore has
    // to be empty on entry. The cleanup at the end runs on success and failure alike and leaves it
    // so for the next call.
    rc = message_vector_append(&message_vector, id, sizeof id) < 0 ? ZKRPC_ERR_NO_MEMORY : 0;
    if (rc == 0)
        rc = build_vector(format, args, &estimate);
    va_end(args);
    int64_t room = 0;
    if (rc == 0)
        rc = send_room(pipe, &room);
    // Strictly more room than the estimate is required. "%d %p" with three words needs 16 + 8 + 12
    // + 12 = 48 bytes, so 48 free bytes are refused and 49 are enough.
    if (rc == 0 && room <= int64_t(estimate))
        rc = ZKRPC_ERR_NO_ROOM;
    // The queue takes no vectors: the entries go one by one, all of which
    // fit, as the estimate has just shown.
    for (int i = 0; rc >= 0 && i < vector_elements; i++)
        rc = mpipe_send(pipe, message_vector[i].block, message_vector[i].size);
    message_vector_cleanup();
    return rc;
}

// ---- message vector ----

int message_vector_append(message_vector_element **out, const void *source, uint32_t size)
{
    // Both pointers are declared up here because C++ does not let a goto jump forward over an
    // initialised variable.
    void *block = nullptr;
    message_vector_element *grown = nullptr;
    if (!source && size)
        goto fail;
    block = hblib_malloc(size ? size : 1);
    if (!block)
        goto fail;
    // The result goes into a separate variable: when realloc fails the old array is still valid,
    // and message_vector must keep pointing to it so that the cleanup can free its blocks.
    grown = static_cast<message_vector_element *>(
        hblib_realloc(message_vector, sizeof(message_vector_element) * size_t(vector_elements + 1)));
    if (!grown) {
        hblib_free(block);
        goto fail;
    }
    if (size)
        std::memcpy(block, source, size);
    grown[vector_elements] = {block, size};
    message_vector = grown;
    *out = message_vector;
    return ++vector_elements;
fail:
    // One failed append discards the whole vector, not just the new entry; a partly gathered call
    // must not be sent.
    message_vector_cleanup();
    *out = nullptr;
    return -1;
}

int message_vector_cleanup()
{
    for (int i = 0; i < vector_elements; i++)
        hblib_free(message_vector[i].block);
    hblib_free(message_vector);
    message_vector = nullptr;
    vector_elements = 0;
    return 0;
}

void *zkrpc_xmalloc(size_t size)
{
    // Nothing is cleared here, unlike in rpc_alloc, so callers must not count on zeroed memory.
    void *p = hblib_malloc(size);
    if (!p) {
        msg_error_set(MSG_SM_GENERIC, 0, " out of memory during remote procedure call (malloc) ");
        board::board_exit(1);
    }
    return p;
}

void *zkrpc_xrealloc(void *block, size_t size)
{
    void *p = hblib_realloc(block, size);
    if (!p) {
        msg_error_set(MSG_SM_GENERIC, 0, " out of memory during remote procedure call (realloc) ");
        board::board_exit(1);
    }
    return p;
}

// ---- staging transport ----

int mbuffer_create(mpipe *pipe, uint32_t size, mbuffer_admin_block *admin)
{
    if (!admin)
        return ZKRPC_ERR_NO_MEMORY;
    // The block stays the property of the caller and must outlive the transport, as
    // MBufferAdminData keeps pointers into it. Clearing it also leaves the address at 0 until the
    // host writes one.
    std::memset(admin, 0, sizeof *admin);
    admin->state = MBUFFER_STATE_TAKEN;
    admin->size = size;
    admin->magic = MBUFFER_MAGIC;
    admin->one = 1;
    MBufferAdminData = {pipe, admin, MBUFFER_SET_UP, 0, size, 0, &admin->address, admin, 0};
    MBufferCommonInitDone = 1;
    return 0;
}

int mbuffer_initialized(mpipe *pipe)
{
    return staging_for(pipe);
}

int mbuffer_active(mpipe *pipe)
{
    return staging_for(pipe) && MBufferAdminData.active;
}

int mbuffer_receive(mpipe *pipe, void *destination, uint32_t size)
{
    // Cleared before any check, so that every failing return leaves the transport inactive and
    // replies go to the pipe.
    MBufferAdminData.active = 0;
    if (!staging_for(pipe))
        return ZKRPC_ERR_NO_ROOM;
    mbuffer_admin_block *admin = MBufferAdminData.admin;
    if (admin->state != MBUFFER_STATE_REQUEST)
        return ZKRPC_ERR_NO_ROOM;
    // Read once into a local, because the host can change the word at any moment: the address that
    // was checked must be the one that is used and remembered.
    uint32_t address = admin->address;
    uint8_t *area = staging_area(address, MBufferAdminData.size);
    if (!area || size > MBufferAdminData.size) {
        msg_warning_printf(MSG_SM_GENERIC, 0, "mbuffer: staging area 0x%08x (%u bytes) outside host memory",
                           address, MBufferAdminData.size);
        return ZKRPC_ERR_NO_ROOM;
    }
    std::memcpy(destination, area, size);
    MBufferAdminData.address = address;
    admin->state = MBUFFER_STATE_TAKEN;
    // The arguments follow the 12 identifier bytes, and staging_receive_item starts reading from
    // here. They stay in the area until then, so the host must leave it alone after seeing the
    // taken state.
    MBufferAdminData.position = ZKRPC_IDENTIFIER_SIZE;
    MBufferAdminData.active = 1;
    return 0;
}

int mbuffer_message_shmem_write(mpipe *, const void *source, uint32_t size)
{
    // Items occupy whole words: 5 bytes at position 8 move the position to 16. The end has to stay
    // below the size, so the last word of the area is never filled; with 64 bytes, a 4-byte write
    // at position 60 is refused.
    uint64_t end = uint64_t(MBufferAdminData.position) + round4(size);
    if (end >= MBufferAdminData.size)
        return ZKRPC_ERR_NO_ROOM;
    uint8_t *area = staging_area(MBufferAdminData.address, MBufferAdminData.size);
    if (!area)
        return ZKRPC_ERR_NO_ROOM;
    uint8_t *at = area + MBufferAdminData.position;
    if (size)
        std::memcpy(at, source, size);
    // Zeroes the padding, so that no bytes of the old request show through between the items of
    // the reply.
    std::memset(at + size, 0, round4(size) - size);
    MBufferAdminData.position = uint32_t(end);
    return 0;
}

int mbuffer_message_shmem_read(mpipe *, void *destination, uint32_t size)
{
    // Bounded by the area: a request that claims more than it holds stops here.
    uint64_t end = uint64_t(MBufferAdminData.position) + round4(size);
    // Unlike a write, a read may end exactly at the end of the area.
    if (end > MBufferAdminData.size)
        return ZKRPC_ERR_NO_ROOM;
    uint8_t *area = staging_area(MBufferAdminData.address, MBufferAdminData.size);
    if (!area)
        return ZKRPC_ERR_NO_ROOM;
    if (size)
        std::memcpy(destination, area + MBufferAdminData.position, size);
    MBufferAdminData.position = uint32_t(end);
    return int(size);
}

int mbuffer_v_receive_args(mpipe *pipe, const char *format, va_list args)
{
    if (!receive_format_ok(format))
        return ZKRPC_ERR_FORMAT;
    va_list a;
    va_copy(a, args);
    int rc = for_each_receive_item(format, [&](char letter) { return staging_receive_item(pipe, letter, a); });
    va_end(a);
    return rc;
}

int mbuffer_v_send_args(mpipe *pipe, const char *format, va_list args)
{
    // The reply starts at the front of the area, over the identifier and arguments of the request.
    // Whatever is needed from the request must have been received before this call.
    MBufferAdminData.position = 0;
    va_list a;
    va_copy(a, args);
    int rc = for_each_send_item(format, [&](char letter) { return staging_send_item(pipe, letter, a); });
    va_end(a);
    // The host waits for the state word: it gets its answer, complete or cut.
    MBufferAdminData.admin->state = MBUFFER_STATE_REPLY;
    // From here on zkrpc_send_args and zkrpc_receive_args use the pipe again, until
    // mbuffer_receive takes another request.
    MBufferAdminData.active = 0;
    return rc;
}

int mbuffer_shmem_to_mpipe_transfer(mpipe *pipe)
{
    uint8_t *area = staging_area(MBufferAdminData.address, MBufferAdminData.size);
    if (!area)
        return ZKRPC_ERR_NO_ROOM;
    int rc = 0;
    // The position serves as the end of the data. The area is read as records, each led by a
    // length word that counts itself: a length of 10 means 6 bytes to send, and the next record
    // starts 12 bytes on.
    uint32_t end = MBufferAdminData.position;
    for (uint32_t pos = 0; pos + 4 <= end;) {
        uint32_t l = load_be32(area + pos);
        // A length below 4 would make l - 4 wrap, and a length of 0 would keep the loop on the
        // same record for ever.
        if (l < 4 || l > end - pos)
            return ZKRPC_ERR_SIZE;
        rc = mpipe_send(pipe, area + pos + 4, l - 4);
        if (rc < 0)
            return rc;
        pos += round4(l);
    }
    return rc;
}

int mbuffer_v_send_identifier_and_args(mpipe *, uint32_t, uint32_t, uint32_t, const char *, va_list)
{
    return MQUEUE_ERR_NO_VECTOR;  // the target only answers on the staging transport
}

void zkrpc_forget()
{
    // The pointers are dropped without freeing anything, which fits only a heap that starts afresh
    // as well. On a live heap message_vector_cleanup is the call that releases the blocks.
    MBufferAdminData = {};
    MBufferCommonInitDone = 0;
    message_vector = nullptr;
    vector_elements = 0;
}
