/*
 * Allocates and releases chains of managed flash blocks and, on top of them, burns and loads
 * application images, drops recorder chains and rewrites single-block chains through a copy. The
 * allocator programs linked headers into free blocks and then enters the first block in the
 * handle; the release finds that first block again through the links, clears the entry and walks
 * forward. The handle's entries, its free count and the headers in flash therefore describe the
 * same state and have to change together. Image data passes through a small stream type that steps
 * over the header of each block it enters. The 32-bit access at the end splits words into the
 * halfwords the chip takes and also feeds the CRC calculations.
 */
#include "flash/zkflash_chain.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "flash/flash7310.h"
#include "flash/zkflash.h"
#include "frame/cfg.h"
#include "frame/crc.h"
#include "frame/heap.h"
#include "platform/endian.h"
#include "platform/io.h"
#include "platform/memory.h"

extern "C" {
uint32_t zkflash_burn_source = board::LOCAL_BASE;
uint32_t zkflash_load_target = board::LOCAL_BASE;
}

namespace {

constexpr uint32_t LOCATION_FLASH = 1, LOCATION_RAM = 2;
// With the RAM setting there is a single data chain, and it uses this last entry of data_block
// whatever index the caller passes.
constexpr uint32_t RECORDER_CHAIN = 4;
constexpr uint32_t HEAD_RECORD_MAGIC = 0x486C5263u;  // 'HlRc'
constexpr uint32_t RECORD_BYTES = 128;
// A table ends inside its chain's area of the header block.
constexpr unsigned MAX_TABLE_ENTRIES = std::min<uint32_t>(251, (ZKFLASH_HEAD_RECORD_STRIDE - RECORD_BYTES) / RECORD_BYTES);

// Read afresh at each use: the setting decides which data_block entry a chain occupies, so it has
// to be the same when a chain is released as when it was allocated.
uint32_t location() { return zk7310_cfg_section->__cfg_sel_flag; }

uint32_t block_address(unsigned i) { return ZKFLASH_MANAGED_START + i * ZKFLASH_BLOCK_SIZE; }

// A block to allocate carries the free header (its mark programmed). One
// whose header is erased whole is between the erase and the header write of
// a ring erase (the recorder's block, its header queued to be put back) or
// of a release cut short (the next scan's): neither is free.
bool block_free(uint32_t b)
{
    // Both words are needed: the free header has an erased magic word but a programmed mark, while
    // a block erased whole reads all ones in both and is passed over.
    return io_read32(b) == ZKFLASH_NONE && io_read32(b + 4 * ZKFLASH_W_MARK) != ZKFLASH_NONE;
}

// The first block of the chain `address` belongs to, following the
// previous links (bounded, sane headers only); NONE when corrupt.
uint32_t chain_first(uint32_t address)
{
    // Masking lets the caller pass an address anywhere inside a block, not just its start.
    uint32_t cur = address & FLASH7310_BLOCK_MASK;
    // The bound ends the walk even when damaged previous links form a ring, since a real chain
    // cannot hold more than the 54 managed blocks.
    for (unsigned steps = 0; steps <= ZKFLASH_BLOCKS; steps++) {
        const zkflash_header h = zkflash_header_read(cur);
        if (!zkflash_header_sane(h))
            return ZKFLASH_NONE;
        if (h.w[ZKFLASH_W_SEQ] == 0)
            return cur;
        cur = h.w[ZKFLASH_W_PREV];
        if (cur == ZKFLASH_NONE)
            return ZKFLASH_NONE;
    }
    return ZKFLASH_NONE;
}

// The data stream of a chain: block data areas from byte 0x60, in chain order.
struct stream {
    // The position may rest at the very end of a block. Readers and writers step on only when more
    // bytes are due, so data that exactly fills the last block of a chain does not fail for want
    // of a successor.
    uint32_t block;   // current block
    uint32_t offset;  // byte offset in it
    bool at_end_of_block() const { return offset >= ZKFLASH_BLOCK_SIZE; }
    // Leaves the position untouched when there is no successor: the last block's next link is all
    // ones, which is no block start.
    bool next()
    {
        const uint32_t n = zkflash_header_read(block).w[ZKFLASH_W_NEXT];
        if (!zkflash_is_block_start(n))
            return false;
        block = n;
        offset = ZKFLASH_HEADER_SIZE;
        return true;
    }
};

// Programs `length` bytes (a multiple of 2) from board memory into the stream.
uint8_t stream_write(stream &s, const uint8_t *src, uint32_t length)
{
    std::vector<uint16_t> hw;
    while (length > 0) {
        if (s.at_end_of_block() && !s.next())
            return zkflash_chip(FLASH7310_RANGE);
        // Each round stops at the block's end, so one program never runs into the following
        // block's header. With 0x100 bytes left in the block and 0x180 to write, the rounds are
        // 0x100 and then 0x80 at offset 0x60 of the next block in the chain.
        const uint32_t n = std::min(length, ZKFLASH_BLOCK_SIZE - s.offset);
        hw.resize(n / 2);
        for (uint32_t i = 0; i < n / 2; i++)
            hw[i] = load_be16(src + 2 * i);
        if (const uint8_t rc = zkflash_chip(flash7310_block_write16(s.block + s.offset, n / 2, hw.data())))
            return rc;
        s.offset += n;
        src += n;
        length -= n;
    }
    return 0;
}

// Copies out in big-endian byte order, so the halfword 0x1234 gives 0x12 and then 0x34. An odd
// length reads one halfword more than it has whole pairs and drops the low byte; only the last
// read of a stream may be odd, as the next would start inside a halfword. False means the chain
// ended before the length was reached, with the bytes up to there already stored.
bool stream_read(stream &s, uint8_t *dst, uint32_t length)
{
    std::vector<uint16_t> hw;
    while (length > 0) {
        if (s.at_end_of_block() && !s.next())
            return false;
        const uint32_t n = std::min(length, ZKFLASH_BLOCK_SIZE - s.offset);
        hw.resize((n + 1) / 2);
        flash7310_block_read16(s.block + s.offset, (n + 1) / 2, hw.data());
        for (uint32_t i = 0; i < n; i++)
            dst[i] = uint8_t(i & 1 ? hw[i / 2] : hw[i / 2] >> 8);
        s.offset += n;
        dst += n;
        length -= n;
    }
    return true;
}

// Undoes the handle entry that the allocator made for this chain. The indices are used unchecked,
// so the header must have passed zkflash_header_sane, as it has when its block came from
// chain_first.
void forget_chain(zkflash_handle *h, const zkflash_header &first)
{
    const uint32_t p1 = first.w[ZKFLASH_W_P1], p2 = first.w[ZKFLASH_W_P2];
    switch (first.w[ZKFLASH_W_MAGIC]) {
    case ZKFLASH_MAGIC_APPL:
        h->appl_count--;
        h->slot[p1].appl_block = ZKFLASH_NONE;
        break;
    case ZKFLASH_MAGIC_PARA:
        h->slot[p1].para_count--;
        h->slot[p1].para_block[p2] = ZKFLASH_NONE;
        break;
    case ZKFLASH_MAGIC_HEAD:
        h->head_block = ZKFLASH_NONE;
        break;
    case ZKFLASH_MAGIC_NVDA:
        h->nvda_block = ZKFLASH_NONE;
        break;
    case ZKFLASH_MAGIC_CUST:
        h->cust_block = ZKFLASH_NONE;
        break;
    case ZKFLASH_MAGIC_DATA:
        if (location() == LOCATION_FLASH)
            h->data_block[p1] = ZKFLASH_NONE;
        else if (location() == LOCATION_RAM)
            h->data_block[RECORDER_CHAIN] = ZKFLASH_NONE;
        h->data_count--;
        break;
    default:
        break;
    }
}

}  // namespace

// Returns the address of the chain's first block, or 0 when nothing was allocated. The first
// switch checks the request against the handle before any flash is touched; the last one enters
// the chain only after every header has been programmed. For PARA, p1 is the slot and p2 the
// parameter set; for APPL and flash DATA chains, p1 is the slot or chain index and p2 is stored as
// all ones.
uint32_t zkflash_chain_malloc(zkflash_handle *h, uint32_t size, uint32_t magic, uint32_t p1, uint32_t p2)
{
    // Clears what an earlier operation left, so that a code found after a return of 0 belongs to
    // this call. A size of 0 returns 0 with no code set.
    zkflash_error_set(0);
    if (size == 0)
        return 0;
    switch (magic) {
    case ZKFLASH_MAGIC_PARA:
        if (p1 >= ZKFLASH_SLOTS) {
            zkflash_error_set(ZKFLASH_ERR_APPL_SWITCH);
            return 0;
        }
        if (p2 >= ZKFLASH_PARA_SETS) {
            zkflash_error_set(ZKFLASH_ERR_PARA_SWITCH);
            return 0;
        }
        // A parameter set belongs to an application, so the slot's application has to be allocated
        // first; zkflash_application_free releases in the opposite order.
        if (h->slot[p1].appl_block == ZKFLASH_NONE) {
            zkflash_error_set(ZKFLASH_ERR_NO_APPL);
            return 0;
        }
        if (h->slot[p1].para_block[p2] != ZKFLASH_NONE) {
            zkflash_error_set(ZKFLASH_ERR_PARA_TAKEN);
            return 0;
        }
        break;
    case ZKFLASH_MAGIC_APPL:
        if (p1 >= ZKFLASH_SLOTS) {
            zkflash_error_set(ZKFLASH_ERR_APPL_SWITCH);
            return 0;
        }
        if (h->slot[p1].appl_block != ZKFLASH_NONE) {
            zkflash_error_set(ZKFLASH_ERR_APPL_TAKEN);
            return 0;
        }
        p2 = ZKFLASH_NONE;
        break;
    case ZKFLASH_MAGIC_HEAD:
        // HEAD, NVDA and CUST exist once each: a second request gets the existing block back, and
        // its size is not looked at.
        if (h->head_block != ZKFLASH_NONE)
            return h->head_block;
        break;
    case ZKFLASH_MAGIC_NVDA:
        if (h->nvda_block != ZKFLASH_NONE)
            return h->nvda_block;
        break;
    case ZKFLASH_MAGIC_CUST:
        if (h->cust_block != ZKFLASH_NONE)
            return h->cust_block;
        break;
    case ZKFLASH_MAGIC_DATA:
        // The HEAD block holds the record that describes each data chain, so it has to exist
        // before the first of them.
        if (h->head_block == ZKFLASH_NONE) {
            zkflash_error_set(ZKFLASH_ERR_NO_HEAD);
            return 0;
        }
        if (location() == LOCATION_FLASH) {
            // The chain index names a table entry: outside it, no chain.
            if (p1 >= ZKFLASH_DATA_CHAINS || h->data_block[p1] != ZKFLASH_NONE) {
                zkflash_error_set(ZKFLASH_ERR_RECORDER_EXISTS);
                return 0;
            }
        } else if (location() == LOCATION_RAM) {
            if (h->data_block[RECORDER_CHAIN] != ZKFLASH_NONE) {
                zkflash_error_set(ZKFLASH_ERR_RECORDER_EXISTS);
                return 0;
            }
            p1 = RECORDER_CHAIN;
        }
        p2 = ZKFLASH_NONE;
        break;
    default:
        zkflash_error_set(ZKFLASH_ERR_UNKNOWN_USE);
        return 0;
    }

    // Rounds up to whole blocks, counting only the bytes behind the headers: 0x3FFA0 bytes need
    // one block, 0x3FFA1 need two.
    const uint32_t n = (size + ZKFLASH_USABLE - 1) / ZKFLASH_USABLE;
    if (n > h->free_count) {
        zkflash_error_set(ZKFLASH_ERR_NO_SPACE);
        return 0;
    }
    h->free_count -= n;

    uint32_t first = ZKFLASH_NONE, prev = ZKFLASH_NONE, taken = 0;
    // Takes free blocks from the lowest address up. They need not be neighbours, as only the links
    // give the order. For two blocks A and B, A gets sequence 0, count 2 and no previous block;
    // then A's next link is programmed to B, and B gets sequence 1 with A as its previous block.
    for (unsigned i = 0; i < ZKFLASH_BLOCKS && taken < n; i++) {
        const uint32_t b = block_address(i);
        if (!block_free(b))
            continue;
        // The link goes in before the block's header: a cut in between leaves
        // a link to a block without header, which the scan repairs.
        if (prev != ZKFLASH_NONE && zkflash_chip(flash7310_write32(prev + 4 * ZKFLASH_W_NEXT, b)))
            return 0;
        // The next link is written as all ones, the erased state, which is why the following round
        // can still program it without an erase. In the last block it stays that way and marks the
        // end of the chain.
        if (zkflash_header_write(b, zkflash_header_make(magic, p1, p2, taken, n, prev, ZKFLASH_NONE)))
            return 0;
        if (first == ZKFLASH_NONE)
            first = b;
        prev = b;
        taken++;
    }
    if (taken < n)
        return 0;

    switch (magic) {
    case ZKFLASH_MAGIC_APPL:
        h->appl_count++;
        h->slot[p1].appl_block = first;
        break;
    case ZKFLASH_MAGIC_PARA:
        h->slot[p1].para_count++;
        h->slot[p1].para_block[p2] = first;
        break;
    case ZKFLASH_MAGIC_HEAD:
        h->head_block = first;
        break;
    case ZKFLASH_MAGIC_NVDA:
        h->nvda_block = first;
        break;
    case ZKFLASH_MAGIC_CUST:
        h->cust_block = first;
        break;
    case ZKFLASH_MAGIC_DATA:
        if (location() == LOCATION_FLASH)
            h->data_block[p1] = first;
        else if (location() == LOCATION_RAM)
            h->data_block[RECORDER_CHAIN] = first;
        h->data_count++;
        break;
    default:
        break;
    }
    return first;
}

// Releases the whole chain that the address lies in, whichever of its blocks that is.
void zkflash_chain_free(zkflash_handle *h, uint32_t address)
{
    // An empty handle entry is ZKFLASH_NONE, which lies above the managed area. Callers can
    // therefore pass entries unchecked, and releasing something that is not there does nothing.
    if (address < ZKFLASH_MANAGED_START || address > ZKFLASH_MANAGED_END - 1)
        return;
    if (zkflash_block_status_get(address) == 0)
        return;
    const uint32_t first = chain_first(address);
    if (first == ZKFLASH_NONE)
        return;  // corrupt links: left for the next scan
    const zkflash_header fh = zkflash_header_read(first);
    // The header was read before this point because the release below erases it, and with it the
    // use and indices that say which entry to clear.
    forget_chain(h, fh);
    uint32_t cur = first;
    for (uint32_t k = 0; k < fh.w[ZKFLASH_W_COUNT] && zkflash_is_block_start(cur); k++) {
        // The link has to be read before the release, which replaces this header with the free
        // one.
        const uint32_t next = zkflash_header_read(cur).w[ZKFLASH_W_NEXT];
        if (zkflash_block_release(cur))
            return;
        // Counted block by block, so that when the chip fails halfway the free count holds just
        // the blocks that were really released.
        h->free_count++;
        cur = next;
    }
}

// The copy inherits the old header except for the generation, the pending word and the mark. If
// the old block has 2 in word 1, the copy gets 3, which lets the scan tell the newer of two
// complete blocks.
uint32_t zkflash_copy_begin(zkflash_handle *h, uint32_t old)
{
    if (!zkflash_is_block_start(old))
        return 0;
    zkflash_header hd = zkflash_header_read(old);
    for (unsigned i = 0; i < ZKFLASH_BLOCKS; i++) {
        const uint32_t b = block_address(i);
        if (b == old || !block_free(b))
            continue;
        hd.w[ZKFLASH_W_P1]++;
        hd.w[ZKFLASH_W_P2] = ZKFLASH_NONE;
        // The header is programmed as a whole, so the valid mark is in place from the start; word
        // 2 alone tells a pending copy from a complete one.
        hd.w[ZKFLASH_W_MARK] = ZKFLASH_VALID;
        if (zkflash_header_write(b, hd))
            return 0;
        h->free_count--;
        return b;
    }
    zkflash_error_set(ZKFLASH_ERR_NO_SPACE);
    return 0;
}

uint8_t zkflash_copy_commit(zkflash_handle *h, uint32_t old, uint32_t copy)
{
    // Pending is all ones, so clearing it only turns 1 bits into 0 and needs no erase. This single
    // word is the switch-over: before it the old block counts, after it the copy does. It must
    // therefore follow the last write of the contents and precede the release of the old block.
    if (const uint8_t rc = zkflash_chip(flash7310_write32(copy + 4 * ZKFLASH_W_P2, 0)))
        return rc;
    // The handle moves to the copy before the old block is erased, so it does not point to a
    // released block even if that release fails.
    if (h->head_block == old)
        h->head_block = copy;
    if (h->nvda_block == old)
        h->nvda_block = copy;
    if (const uint8_t rc = zkflash_block_release(old))
        return rc;
    // Balances the block that zkflash_copy_begin took from the count.
    h->free_count++;
    return 0;
}

void zkflash_para_free(zkflash_handle *h, uint32_t slot, uint32_t index)
{
    if (slot < ZKFLASH_SLOTS && index < ZKFLASH_PARA_SETS)
        zkflash_chain_free(h, h->slot[slot].para_block[index]);
}

void zkflash_nvdata_free(zkflash_handle *h) { zkflash_chain_free(h, h->nvda_block); }
void zkflash_custom_free(zkflash_handle *h) { zkflash_chain_free(h, h->cust_block); }

// Releases what depends on the application first: the data chain with the slot's number, then the
// parameter sets, and the application last.
void zkflash_application_free(zkflash_handle *h, uint32_t slot)
{
    if (slot >= ZKFLASH_SLOTS)
        return;
    zkflash_flight_rec_free(h, slot);
    // The loop variable is a copy of the entry, so it keeps the address while zkflash_chain_free
    // sets that entry to ZKFLASH_NONE.
    for (uint32_t p : h->slot[slot].para_block)
        zkflash_chain_free(h, p);
    zkflash_chain_free(h, h->slot[slot].appl_block);
}

void zkflash_flight_rec_free(zkflash_handle *h, uint32_t j)
{
    if (j >= ZKFLASH_DATA_CHAINS)
        return;
    const uint32_t head = h->head_block;
    // The header goes first: a header that still names a released chain
    // would have the next scan give that chain's first block a header again.
    if (head == ZKFLASH_NONE || h->data_count <= 1) {
        if (head != ZKFLASH_NONE) {
            zkflash_chain_free(h, head);
            if (h->head_block != ZKFLASH_NONE)
                return;  // a chip failure: nothing more
        }
        zkflash_chain_free(h, h->data_block[j]);
        return;
    }
    // The header block without record j is built in a copy (up to 161 KB
    // of records and tables read first); the old one stays until the copy
    // is complete.
    constexpr uint32_t WORDS_PER_RECORD = RECORD_BYTES / 4;
    // One record and up to 251 table entries of 32 words each make 8064 words per chain, or 161280
    // bytes for the five chains.
    constexpr uint32_t WORDS_PER_CHAIN = WORDS_PER_RECORD * (1 + MAX_TABLE_ENTRIES);
    uint32_t *copy = static_cast<uint32_t *>(board_malloc(size_t(ZKFLASH_DATA_CHAINS) * WORDS_PER_CHAIN * 4));
    if (!copy) {
        zkflash_error_set(ZKFLASH_ERR_RECORDER_MEMORY);
        return;
    }
    struct kept {
        uint32_t at, table_at, entries;
        uint32_t *record;
    } keep[ZKFLASH_DATA_CHAINS];
    unsigned kept_count = 0;
    for (uint32_t c = 0; c < ZKFLASH_DATA_CHAINS; c++) {
        // Record c lies at stride times c + 1, so chain 0 is at 0x8000 and chain 4 at 0x28000; the
        // space below 0x8000 holds the block header.
        const uint32_t at = head + ZKFLASH_HEAD_RECORD_STRIDE * (c + 1);
        if (c == j || io_read32(at) != HEAD_RECORD_MAGIC)
            continue;
        kept &k = keep[kept_count++];
        // The places are kept relative to the block's start, because the same layout is written
        // again at another address.
        k = {at - head, 0, 0, copy + c * WORDS_PER_CHAIN};
        zkflash_block_read32(at, WORDS_PER_RECORD, k.record);
        // The table must lie in the header block; anything else is not ours to copy.
        const uint32_t t = k.record[1];
        if (t < head + ZKFLASH_HEADER_SIZE || t >= head + ZKFLASH_BLOCK_SIZE || (t & 7u) != 0)
            continue;
        k.table_at = t - head;
        // Word 1 of a record is the absolute flash address of its table. It is reduced to an
        // offset here, and the new block's address is added before the write; for a table at head
        // + 0x8080 the offset is 0x8080.
        k.record[1] = t - head;  // moves with the block
        // An entry in use begins with a zero word. An erased one reads all ones and ends the
        // table, as do the entry limit and the end of the block.
        while (k.entries < MAX_TABLE_ENTRIES) {
            const uint32_t ea = t + k.entries * RECORD_BYTES;
            if (ea + RECORD_BYTES > head + ZKFLASH_BLOCK_SIZE || io_read32(ea) != 0)
                break;
            zkflash_block_read32(ea, WORDS_PER_RECORD, k.record + WORDS_PER_RECORD * (1 + k.entries));
            k.entries++;
        }
    }
    // When no block is free this gives 0: nothing is written, and the old header block and the
    // data chain both stay.
    const uint32_t fresh = zkflash_copy_begin(h, head);
    bool written = fresh != 0;
    for (unsigned i = 0; written && i < kept_count; i++) {
        kept &k = keep[i];
        // A table offset is at least 0x60, so 0 can stand for a record without a usable table;
        // such a record is copied with its word 1 unchanged.
        if (k.table_at)
            k.record[1] += fresh;
        written = zkflash_chip(uint8_t(zkflash_block_write32(fresh + k.at, WORDS_PER_RECORD, k.record))) == 0 &&
                  (k.entries == 0 ||
                   zkflash_chip(uint8_t(zkflash_block_write32(fresh + k.table_at, WORDS_PER_RECORD * k.entries,
                                                              k.record + WORDS_PER_RECORD))) == 0);
    }
    board_free(copy);
    // The data chain is released only after the header block without its record has taken over,
    // which keeps the order described at the top of this method.
    if (written && zkflash_copy_commit(h, head, fresh) == 0)
        zkflash_chain_free(h, h->data_block[j]);
}

// ---- application images ----

void zkflash_application_burn(zkflash_handle *h, uint32_t position)
{
    zk7310_cfg *c = zk7310_cfg_section;
    // The end address names the last word that belongs to the image, so that word is included:
    // both 0x1000 and 0x1002 give a length of 0x1004.
    const uint32_t image_len = (c->__cfg_memptr_flash_burn_end & ~3u) + 4;
    // Rounded up to whole words, so 5 bytes become 8. Together with the image length this keeps
    // each stream write a multiple of 2, as stream_write requires.
    const uint32_t fw_len = (c->__cfg_slvfw_size + 3u) & ~3u;
    const uint8_t *image = static_cast<const uint8_t *>(board::ptr(zkflash_burn_source, image_len));
    const uint8_t *fw = fw_len ? static_cast<const uint8_t *>(board::ptr(c->__cfg_slvfw_start, fw_len)) : nullptr;
    if (!image || (fw_len && !fw)) {
        // The sizes name memory that is not there: nothing to burn.
        zkflash_chip(FLASH7310_RANGE);
        return;
    }
    const uint32_t first =
        zkflash_chain_malloc(h, ZKFLASH_IMAGE_RECORD_SIZE + image_len + fw_len, ZKFLASH_MAGIC_APPL, position, 0);
    if (first == 0)
        return;

    stream s{first, ZKFLASH_IMAGE_OFFSET};
    if (stream_write(s, image, image_len))
        return;
    // When the image ends exactly at a block's end, the firmware starts behind the next block's
    // header. Stepping on now makes the recorded address the one where its first byte really goes.
    if (s.at_end_of_block())
        s.next();
    const uint32_t fw_addr = s.block + s.offset;

    uint8_t rec[ZKFLASH_IMAGE_RECORD_SIZE];
    std::memset(rec, 0xFF, sizeof rec);
    store_be32(rec + 0x00, first + ZKFLASH_IMAGE_OFFSET);
    store_be32(rec + 0x04, image_len);
    store_be32(rec + 0x08, fw_addr);
    store_be32(rec + 0x0C, fw_len);
    store_be32(rec + 0x10, c->__cfg_hostmem_start);
    store_be32(rec + 0x14, c->__cfg_hostmem_size);
    store_be32(rec + 0x18, c->__cfg_end_of_prog);
    store_be32(rec + 0x1C, c->__cfg_stacksize);
    store_be32(rec + 0x20, c->__cfg_slvfw_start);
    store_be32(rec + 0x24, c->__cfg_MallocSecStart);
    std::memcpy(rec + 0x28, c->__cfg_ppc_appl, 256);
    std::memcpy(rec + 0x128, c->__cfg_appl_date, 16);
    // A second stream starts at the record's place ahead of the image. The record is written after
    // the image because it holds the firmware address, known only once the image's end is reached.
    stream r{first, ZKFLASH_HEADER_SIZE};
    if (stream_write(r, rec, sizeof rec))
        return;
    if (fw_len)
        stream_write(s, fw, fw_len);
}

// Reads the record back, restores the memory settings from it and copies image and firmware to
// board memory. The settings are changed before the copies, since the firmware's destination is
// computed from them.
uint32_t zkflash_application_load(zkflash_handle *h, uint32_t position)
{
    if (position >= ZKFLASH_SLOTS || h->slot[position].appl_block == ZKFLASH_NONE)
        return 1;
    const uint32_t first = h->slot[position].appl_block;
    uint8_t rec[ZKFLASH_IMAGE_RECORD_SIZE];
    stream r{first, ZKFLASH_HEADER_SIZE};
    if (!stream_read(r, rec, sizeof rec))
        return 1;
    zk7310_cfg *c = zk7310_cfg_section;
    const uint32_t image_addr = load_be32(rec + 0x00), image_len = load_be32(rec + 0x04);
    const uint32_t fw_addr = load_be32(rec + 0x08), fw_len = (load_be32(rec + 0x0C) + 3u) & ~3u;
    std::memcpy(c->__cfg_ppc_appl, rec + 0x28, 256);
    std::memcpy(c->__cfg_appl_date, rec + 0x128, 16);
    c->__cfg_hostmem_size = load_be32(rec + 0x14);
    c->__cfg_hostmem_start = load_be32(rec + 0x10);
    c->__cfg_MallocSecStart = load_be32(rec + 0x24);
    c->__cfg_end_of_prog = load_be32(rec + 0x18);
    c->__cfg_stacksize = load_be32(rec + 0x1C);
    const uint32_t hm_start = c->__cfg_hostmem_start, hm_size = c->__cfg_hostmem_size;
    // The firmware goes to the top of host memory. With a start of 0x10000, a size of 0x8000 and a
    // firmware length of 0x1000 it lands at 0x17000, and the temporary host memory below it is
    // 0x7000 bytes long.
    c->__cfg_slvfw_start = hm_start + hm_size - fw_len;
    c->__cfg_slvfw_size = fw_len;
    if (fw_len) {
        c->__cfg_temp_locked_hostmem_size = fw_len;
        c->__cfg_memptr_temp_hostmem_start = hm_start;
        c->__cfg_hostmem_temp_size = hm_size - fw_len;
        c->__cfg_hostmem_addr = board::GLOBAL_BASE + 0x5A0;
        c->__cfg_slv_boot_flag = 1;
    }
    // Copies only into memory that is there; flash addresses only from the chain.
    if (uint8_t *dst = static_cast<uint8_t *>(board::ptr(zkflash_load_target, image_len, board::WRITE))) {
        // Splits the recorded address into block and offset, so the copy can begin in the middle
        // of a block and follow the links from there.
        stream s{image_addr & FLASH7310_BLOCK_MASK, image_addr & (ZKFLASH_BLOCK_SIZE - 1)};
        if (zkflash_is_block_start(s.block))
            stream_read(s, dst, image_len);
    }
    if (fw_len) {
        if (uint8_t *dst = static_cast<uint8_t *>(board::ptr(c->__cfg_slvfw_start, fw_len, board::WRITE))) {
            stream s{fw_addr & FLASH7310_BLOCK_MASK, fw_addr & (ZKFLASH_BLOCK_SIZE - 1)};
            if (zkflash_is_block_start(s.block))
                stream_read(s, dst, fw_len);
        }
    }
    return 0;
}

// Wipes the data but keeps the block: its header is saved, the block erased, and the header
// programmed again. The handle entry and the free count therefore need no change.
void zkflash_nvdata_clear(zkflash_handle *h)
{
    const uint32_t b = h->nvda_block;
    if (!zkflash_is_block_start(b))
        return;
    zkflash_header hd = zkflash_header_read(b);
    hd.w[ZKFLASH_W_MARK] = ZKFLASH_VALID;
    if (zkflash_block_release(b))
        return;
    zkflash_header_write(b, hd);
}

// The high half goes to the lower address, so 0x11223344 is programmed as 0x1122 and then 0x3344.
// The count is in words, and the chip's result is returned as it is; a caller that wants it in the
// error state passes it through zkflash_chip.
int16_t zkflash_block_write32(uint32_t address, uint32_t count, const uint32_t *source)
{
    std::vector<uint16_t> hw(2 * size_t(count));
    for (uint32_t i = 0; i < count; i++) {
        hw[2 * i] = uint16_t(source[i] >> 16);
        hw[2 * i + 1] = uint16_t(source[i]);
    }
    return flash7310_block_write16(address, 2 * count, hw.data());
}

// The counterpart of zkflash_block_write32, joining the halfwords in the same order. The result is
// 0 in each case, which the CRC reader passes on.
int16_t zkflash_block_read32(uint32_t address, uint32_t count, uint32_t *destination)
{
    std::vector<uint16_t> hw(2 * size_t(count));
    flash7310_block_read16(address, 2 * count, hw.data());
    for (uint32_t i = 0; i < count; i++)
        destination[i] = uint32_t(hw[2 * i]) << 16 | hw[2 * i + 1];
    return 0;
}

namespace {

// Adapts the block read to the callback the CRC routines expect, fetching one word per call.
int crc_reader(uint32_t addr, uint32_t, uint32_t *out) { return zkflash_block_read32(addr, 1, out); }

}  // namespace

uint32_t zkflash_crc_generation(uint32_t address, uint32_t length)
{
    return zkcrc_calculation(address, length, crc_reader);
}

uint32_t zkflash_crc_swop_generation(uint32_t address, uint32_t length)
{
    return zkcrc_swop_calculation(address, length, crc_reader);
}
