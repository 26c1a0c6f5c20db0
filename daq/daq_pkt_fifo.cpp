// Packet FIFOs: chains of equal buffer blocks in the data-acquisition memory,
// written here as packets (a little-endian 24-byte header and its payload)
// and read by the far side of the transport, which marks the packets it
// takes and the blocks it has finished with. Garbage collection returns
// finished blocks from the front of the chain, one per call.
#include <cstring>

#include "daq/zkpkt.h"
#include "frame/board_init.h"
#include "frame/heap.h"
#include "platform/memory.h"

extern "C" {
// Running total over all FIFOs of the sizes granted by fifo_buffer_malloc and not yet given back.
// The FIFO records themselves come straight from malloc_global_daq and are not counted here.
uint32_t FifoBufferMemBytesAllocated;
// Zero means not yet worked out: the next fifo_buffer_malloc then derives it from the memory size.
uint32_t FifoBufferMallocLimit;
}

uint32_t swap32Sw(uint32_t v) { return zk::bswap(v); }
uint16_t swap16Sw(uint16_t v) { return zk::bswap(v); }

namespace {

constexpr uint32_t round8(uint32_t v) { return (v + 7u) & ~7u; }
constexpr uint32_t round4(uint32_t v) { return (v + 3u) & ~3u; }

uint8_t *data_of(const ZkFifoBlock *b)
{
    return static_cast<uint8_t *>(board::ptr(b->data, 1, board::WRITE));
}

ZkFifoBlock *current_of(const ZkFifoBuffer *f) { return ZkFifoBuffer_block(f->current); }

// The open packet's header: the current write block's last header.
uint8_t *open_header(const ZkFifoBuffer *f)
{
    const ZkFifoBlock *b = current_of(f);
    uint8_t *d = b ? data_of(b) : nullptr;
    return d && b->write_offset != ZKFIFO_CLOSED ? d + uint32_t(b->header_offset) : nullptr;
}

// The flags are ORed in, so those already in the header stay set. A null header is ignored.
void add_flags(uint8_t *header, uint16_t flags)
{
    if (header)
        store_le16(header + ZKFIFO_PH_FLAGS, uint16_t(load_le16(header + ZKFIFO_PH_FLAGS) | flags));
}

// The data goes first because its address is read from the descriptor. Links and block_count are
// left to the caller.
void free_block(ZkFifoBuffer *f, ZkFifoBlock *b)
{
    if (void *d = board::ptr(b->data, 1, board::WRITE))
        fifo_buffer_free(d, f->block_size);
    fifo_buffer_free(b, ZKFIFO_DESCRIPTOR_SIZE);
}

void free_chain(ZkFifoBuffer *f)
{
    for (ZkFifoBlock *b = ZkFifoBuffer_block(f->first); b;) {
        // The link lives in the block about to be freed, so it has to be read first.
        ZkFifoBlock *next = ZkFifoBuffer_block(b->next);
        free_block(f, b);
        b = next;
    }
}

// Zeroes the record but for what `keep` names.
void clear_record(ZkFifoBuffer *f, bool keep_chain)
{
    // The settings survive. block_count, errors, busy, far_a and far_b go to zero even when the
    // chain is kept.
    const uint32_t bs = f->block_size, mss = f->mss, limit = f->block_limit;
    const uint32_t first = f->first, current = f->current;
    std::memset(static_cast<void *>(f), 0, sizeof *f);
    f->block_size = bs;
    f->mss = mss;
    f->block_limit = limit;
    if (keep_chain) {
        f->first = first;
        f->current = current;
    }
}

}  // namespace

// Blocks are linked by board address, not by pointer. The loops over a chain rely on a null from
// here after the last block, whose next is 0.
ZkFifoBlock *ZkFifoBuffer_block(uint32_t address)
{
    return static_cast<ZkFifoBlock *>(board::ptr(address, ZKFIFO_DESCRIPTOR_SIZE, board::WRITE));
}

// The limit is the memory size less 0x200000, so 0x8000000 gives 0x7E00000; a size below 0x1000000
// gives 0x6400000 instead. A request that would just reach the limit is refused too. Force 1 skips
// this check, but the allocation itself can still fail and give null.
void *fifo_buffer_malloc(uint32_t size, int force)
{
    if (FifoBufferMallocLimit == 0) {
        uint32_t memory = 0, enable = 0;
        zk7310_daq_pp_info_get(&memory, &enable, 0);
        FifoBufferMallocLimit = memory < 0x1000000u ? 0x6400000u : memory - 0x200000u;
    }
    // The sum is taken in 64 bits so that a large size cannot wrap round and pass the check.
    if (uint64_t(FifoBufferMemBytesAllocated) + size >= FifoBufferMallocLimit && force != 1)
        return nullptr;
    void *p = malloc_global_daq(size);
    if (p)
        FifoBufferMemBytesAllocated += size;
    return p;
}

void fifo_buffer_free(void *p, uint32_t size)
{
    // The size must be the one passed to fifo_buffer_malloc, or the total drifts. The test keeps
    // the total from wrapping below zero.
    if (FifoBufferMemBytesAllocated >= size)
        FifoBufferMemBytesAllocated -= size;
    free_global_daq(p);
}

// Appends an empty block, without a packet header, and makes it the current one. Force lifts only
// the memory limit, never block_limit. On failure the chain is unchanged and bit 0 of errors is
// set, which ZkPktTxRx_getErrorState reports and clears.
ZkFifoBlock *fifo_buffer_block_create(ZkFifoBuffer *f, int force)
{
    ZkFifoBlock *b = nullptr;
    void *data = nullptr;
    if (f->block_count < f->block_limit) {
        b = static_cast<ZkFifoBlock *>(fifo_buffer_malloc(ZKFIFO_DESCRIPTOR_SIZE, force));
        data = b ? fifo_buffer_malloc(f->block_size, force) : nullptr;
        if (b && !data) {
            // A descriptor without data is of no use, so it goes back and the failure is handled
            // as if nothing had been allocated.
            fifo_buffer_free(b, ZKFIFO_DESCRIPTOR_SIZE);
            b = nullptr;
        }
    }
    if (!b) {
        f->errors = uint16_t(f->errors | 1u);
        return nullptr;
    }
    f->block_count = f->block_count + 1;
    std::memset(static_cast<void *>(b), 0, sizeof *b);
    b->data = board::addr(data);
    const uint32_t at = board::addr(b);
    if (f->first == 0u) {
        f->first = at;
        f->far_a = at;
        f->far_b = at;
    }
    // The old current block must be linked before current moves on, or the new block could not be
    // reached from the chain. In an empty FIFO there is nothing to link.
    if (ZkFifoBlock *cur = current_of(f))
        cur->next = at;
    f->current = at;
    return b;
}

// Opens an empty packet at the next multiple of 8: after a write offset of 124 the header lies at
// 128 and the payload starts at 152. The length field counts the header, so an empty packet has
// length 24. Room in the block is not checked here; new_packet_header_append does that.
void default_packet_header_write(ZkFifoBuffer *f)
{
    ZkFifoBlock *b = current_of(f);
    uint8_t *d = b ? data_of(b) : nullptr;
    if (!d)
        return;
    const uint32_t at = round8(b->write_offset);
    std::memset(d + at, 0, ZKFIFO_HEADER_SIZE);
    store_le16(d + at + ZKFIFO_PH_FLAGS, ZKFIFO_FLAG_DEFAULT);
    store_le32(d + at + ZKFIFO_PH_LENGTH, ZKFIFO_HEADER_SIZE);
    b->header_offset = at;
    b->write_offset = at + ZKFIFO_HEADER_SIZE;
}

ZkFifoBlock *new_packet_header_append(ZkFifoBuffer *f)
{
    ZkFifoBlock *old = current_of(f);
    if (!old)
        return nullptr;
    // A new packet stays in this block only if a full MSS still fits. With blocks of 8192 and an
    // MSS of 1456, offset 6736 ends exactly at 8192 and fits, while 6740 rounds up to 8200 and
    // needs a new block.
    if (uint64_t(round8(old->write_offset + f->mss)) <= f->block_size) {
        default_packet_header_write(f);
        return old;
    }
    // If this fails, the old block has not been touched: its packet stays open and the caller can
    // try again later.
    ZkFifoBlock *b = fifo_buffer_block_create(f, 0);
    if (!b)
        return nullptr;
    // The new block gets its header before the old one is marked closed, so a closed block already
    // has a successor with a packet in it.
    default_packet_header_write(f);
    // The closed mark overwrites write_offset, so the aligned end of the written data is first
    // saved in header_offset.
    old->header_offset = round8(old->write_offset);
    old->write_offset = ZKFIFO_CLOSED;
    return b;
}

// Puts the kept block back to the state of a new one and points far_a and far_b at it, since
// clear_record has zeroed them. No header is written, so default_packet_header_write must follow.
void fifo_current_write_buffer_block_renew(ZkFifoBuffer *f)
{
    ZkFifoBlock *b = current_of(f);
    if (!b)
        return;
    f->far_a = f->current;
    f->far_b = f->current;
    b->reserved = 0;
    b->header_offset = 0;
    b->consumed = 0;
    b->write_offset = 0;
    b->next = 0;
}

ZkFifoBuffer *ZkFifoBuffer_create(uint32_t block_size, uint32_t mss, uint32_t block_limit)
{
    auto *f = static_cast<ZkFifoBuffer *>(malloc_global_daq(ZKFIFO_RECORD_SIZE));
    if (!f)
        return nullptr;
    std::memset(static_cast<void *>(f), 0, sizeof *f);
    f->block_size = block_size;
    f->mss = mss;
    f->block_limit = block_limit;
    // The first block is forced past the memory limit, but a block_limit of 0 still makes the
    // creation fail.
    if (!fifo_buffer_block_create(f, 1)) {
        free_global_daq(f);
        return nullptr;
    }
    default_packet_header_write(f);
    return f;
}

// Appends one record to the open packet, starts a new packet if it does not fit, or cuts it over
// several packets if it is larger than one can hold. Nothing to write counts as success, and a
// user header length that is not a multiple of 4 is refused before anything changes.
int ZkFifoBuffer_writeData(ZkFifoBuffer *f, const void *data, uint32_t length, const void *user_header,
                           uint32_t user_header_length)
{
    if (!f)
        return ZKFIFO_NO_BLOCK;
    if (!user_header)
        user_header_length = 0;
    else if (user_header_length % 4)
        return ZKFIFO_BAD_USER_HEADER;
    const uint64_t total = uint64_t(length) + user_header_length;
    if (total == 0 || !data)
        return ZKFIFO_OK;
    // Records take up multiples of 4 bytes: a 4-byte user header and 5 bytes of data make 9,
    // padded to 12.
    const uint64_t padded = (total + 3u) & ~uint64_t(3);
    f->busy = 1;
    auto fail = [f] {
        f->busy = 0;
        return int(ZKFIFO_NO_BLOCK);
    };
    const uint32_t mss = f->mss;
    uint8_t *h = open_header(f);
    if (!h)
        return fail();
    // With an MSS of 1456 and an open packet of 1000, a record of 456 still fits, while 460 rounds
    // up to 1464 and starts a new packet. An empty packet is used whatever the record size, as the
    // loop below cuts what is too long.
    const uint32_t open_length = load_le32(h + ZKFIFO_PH_LENGTH);
    // The status word is the far side's: read afresh.
    if ((open_length != ZKFIFO_HEADER_SIZE && round8(uint32_t(open_length + padded)) > mss) ||
        (load_le16(h + ZKFIFO_PH_STATUS) & ZKFIFO_STATUS_TAKEN)) {
        // The next packet must exist before this one is flagged closed; if no block can be had,
        // the open packet stays as it was.
        if (!new_packet_header_append(f))
            return fail();
        add_flags(h, ZKFIFO_FLAG_CLOSED);
        h = open_header(f);
    }
    // For an MSS of 1456 the room is 1432, so a padded length of 3000 is cut into 1432, 1432 and
    // 136. The first two packets are flagged continued, the last only closed.
    const uint32_t room = mss - ZKFIFO_HEADER_SIZE;
    const bool cut = padded > room;
    const auto *user = static_cast<const uint8_t *>(user_header);
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint32_t user_left = user_header_length;
    uint64_t data_left = length, left = padded;
    while (left) {
        const uint32_t piece = cut && left > room ? room : uint32_t(left);
        ZkFifoBlock *b = current_of(f);
        uint8_t *at = data_of(b) + uint32_t(b->write_offset);
        // The user header first, then the data; pad bytes are not written.
        uint32_t put = 0;
        const uint32_t u = user_left < piece ? user_left : piece;
        if (u) {
            zk_memcpyx(at, user, u);
            user += u;
            user_left -= u;
            put = u;
        }
        const uint32_t n = uint32_t(data_left < piece - put ? data_left : piece - put);
        if (n) {
            zk_memcpyx(at + put, bytes, n);
            bytes += n;
            data_left -= n;
        }
        // Offset and packet length advance by the padded size, which keeps the next record aligned
        // to 4.
        b->write_offset = b->write_offset + piece;
        store_le32(h + ZKFIFO_PH_LENGTH, load_le32(h + ZKFIFO_PH_LENGTH) + piece);
        left -= piece;
        // Each packet of a cut record is closed, the last one too, so later records never share a
        // packet with it. An uncut record leaves its packet open for more.
        if (cut) {
            if (!new_packet_header_append(f))
                return fail();
            add_flags(h, uint16_t(ZKFIFO_FLAG_CLOSED | (left ? uint32_t(ZKFIFO_FLAG_CONTINUED) : 0u)));
            h = open_header(f);
        }
    }
    f->busy = 0;
    return ZKFIFO_OK;
}

// Puts a ready-made packet, header included, in place of the open one. The caller's buffer is
// changed too: byte 1 and the low half of byte 9 are cleared before the copy.
int ZkFifoBuffer_writePacket(ZkFifoBuffer *f, uint8_t *packet, uint32_t length)
{
    ZkFifoBlock *b = f ? current_of(f) : nullptr;
    uint8_t *d = b ? data_of(b) : nullptr;
    if (!d || length < ZKFIFO_HEADER_SIZE || b->write_offset == ZKFIFO_CLOSED ||
        uint64_t(b->header_offset) + length > f->block_size)
        return ZKFIFO_NO_BLOCK;
    // Both offsets are saved because new_packet_header_append changes them, and the copy below
    // still needs the old header position.
    const uint32_t header = b->header_offset, offset = b->write_offset;
    // The open header's 24 bytes are already in the offset and the packet brings its own: from
    // offset 24, a packet of 100 ends at 100.
    b->write_offset = offset + length - ZKFIFO_HEADER_SIZE;
    if (!new_packet_header_append(f)) {
        b->write_offset = offset;
        return ZKFIFO_NO_BLOCK;
    }
    packet[1] = 0;
    packet[9] &= 0xF0;
    zk_memcpyx(d + header, packet, length);
    // Set in the block only after the whole packet has been copied there.
    d[header + 9] |= 0x01;
    return ZKFIFO_OK;
}

// Counts only blocks not yet allocated, not the rest of the current one: 3 of 10 blocks of 1024 in
// use gives 7168. The test on block_count keeps the subtraction from wrapping.
uint32_t ZkFifoBuffer_getFreeBufferBytes(const ZkFifoBuffer *f)
{
    if (!f || f->block_count > f->block_limit)
        return 0;
    return (f->block_limit - f->block_count) * f->block_size;
}

int ZkFifoBuffer_GarbageCollection(ZkFifoBuffer *f)
{
    ZkFifoBlock *b = ZkFifoBuffer_block(f->first);
    // The far side's mark, read afresh; the current write block is never
    // freed, whatever the mark says.
    if (!b || b->consumed != ZKFIFO_CONSUMED || f->first == f->current)
        return 0;
    // The link must be taken out before the block holding it is freed.
    f->first = b->next;
    free_block(f, b);
    // ZkFifoBuffer_invalidate zeroes the count but keeps the chain, so blocks can still be freed
    // at a count of 0.
    if (f->block_count != 0u)
        f->block_count = f->block_count - 1;
    return 1;
}

// Marks every block before the current one as finished, which lets garbage collection free them
// one by one. The current block keeps its old offsets until fifo_current_write_buffer_block_renew
// is called.
int ZkFifoBuffer_invalidate(ZkFifoBuffer *f)
{
    if (!f)
        return 0;
    for (ZkFifoBlock *b = ZkFifoBuffer_block(f->first); b && board::addr(b) != f->current;
         b = ZkFifoBuffer_block(b->next))
        b->consumed = ZKFIFO_CONSUMED;
    clear_record(f, true);
    return 0;
}

// Leaves the FIFO without blocks. Until a block and a header are made again,
// ZkFifoBuffer_writeData answers ZKFIFO_NO_BLOCK.
int ZkFifoBuffer_clear(ZkFifoBuffer *f)
{
    if (!f)
        return 0;
    free_chain(f);
    clear_record(f, false);
    return 0;
}

// Null is accepted, so callers can pass a FIFO that was never created.
int ZkFifoBuffer_destroy(ZkFifoBuffer *f)
{
    if (!f)
        return ZKFIFO_NULL;
    free_chain(f);
    free_global_daq(f);
    return 0;
}
