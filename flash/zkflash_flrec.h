// Flight-recorder storage on the flash administration: the recorder's state
// record (its DATA chain, the ring of RAM page buffers that real-time tasks
// fill, the queued page writes and erase sequences) as the request machine's
// exit road and the recorder share it.
#pragma once

#include <bit>
#include <cstdint>

#include "flash/zkflash.h"

struct zkflash_flrec_state {
    uint32_t first_block;      // first block of the recorder's DATA chain
    uint16_t blocks;           // blocks in the chain
    uint16_t mode;             // 0 linear, 1 ring
    uint16_t write_load;       // raised per variable; sizes the page-buffer ring
    uint16_t full;             // 1: linear chain full, recording over
    uint32_t *page_buffers;    // n page buffers of 32 words
    uint16_t page_count;       // n, set by zkflash_command_init
    uint16_t fill_index;       // page buffer being filled
    uint16_t fill_pos;         // next word in it (0..31)
    uint32_t *result_index;    // n result indices, one per page buffer
    uint16_t oldest_page;      // page buffer of the oldest queued page write
    uint16_t pending_pages;    // queued page writes not yet collected
    uint16_t buffer_state;     // 0 normal, 1 all buffers queued, 2 waits for an erase
    uint32_t lost_words;
    uint32_t current_block;    // block that receives the next page; 0xFFFFFFFF none
    uint32_t write_offset;     // byte offset of the next page in the current block
    uint16_t current_index;    // position of the current block in the chain
    uint16_t erase_index;      // position of the next block to erase
    uint32_t erase_block;      // its address
    uint16_t pending_erases;   // queued erase sequences not yet collected (at most 2)
    uint16_t oldest_erase;     // 0..3
    uint32_t erase_slot[4];    // result index of the last request of each erase sequence
    uint16_t next_erase;       // 0..3
    uint32_t data_start;       // 0x80
    uint16_t hold;             // ring restart in a block with old data: 1 its erase still to queue,
                               // 2 queued; its pages wait until the erase is collected
    uint16_t erase_pos[4];     // chain position each erase sequence is for
    uint16_t erase_failed;     // 1 + chain position whose erase failed, 0 none; no page goes
                               // there until an erase of it has succeeded
    uint32_t time_base[2];     // the latest time-base record (hi, tag and base), as announced
    uint16_t unreported;       // what a check the background ran found, for the next write to report
};

enum : uint32_t {
    ZKFLASH_PAGE_BYTES = 128,
    ZKFLASH_PAGE_WORDS = 32,
    ZKFLASH_DATA_START = 0x80,        // first page of a DATA block
    // This recorder's header in the HEAD block: data chain 4's area (0x28000
    // on 256 KB blocks).
    ZKFLASH_FLREC_HEADER = ZKFLASH_HEAD_RECORD_STRIDE * 5,
};

// A page holds data when more than one of its bits is programmed: a single
// 0 bit in an erased page is a disturbed cell, or an erase that failed short
// of it, never a write (a record programs its tag and more). `word(i)` reads
// the page's word i; the recorder and the PC tool judge pages alike.
template <class Word>
bool zkflash_page_holds_data(Word word)
{
    unsigned zeros = 0;
    for (unsigned i = 0; i < ZKFLASH_PAGE_WORDS; i++) {
        zeros += unsigned(std::popcount(uint32_t(~word(i))));
        if (zeros > 1)
            return true;
    }
    return false;
}

// A page the recorder may program: every bit of it erased. A page with a
// stray bit holds no data, yet a record programmed over it would carry the
// bit (programming only clears bits).
template <class Word>
bool zkflash_page_blank(Word word)
{
    for (unsigned i = 0; i < ZKFLASH_PAGE_WORDS; i++)
        if (word(i) != 0xFFFFFFFFu)
            return false;
    return true;
}

// A page that opens with a record (its first tag programmed): every page
// the recorder writes does, and one written again as zeros has a zero tag
// there. Two stray bits there (a tag 0xFE, a time base, with one in its
// time; or bits in that tag byte alone) are no record: a record programs
// its value and time lanes too. Only a record of -1 whose time reads all
// ones but for a bit, alone in its page, would be taken for stray bits.
template <class Word>
bool zkflash_page_opens_with_record(Word word)
{
    unsigned zeros = 0;
    for (unsigned i = 0; i < ZKFLASH_PAGE_WORDS; i++)
        zeros += unsigned(std::popcount(uint32_t(~word(i))));
    const auto beside_tag = [&word](unsigned i) { return i == 1 ? word(1) | 0xFF000000u : word(i); };
    return (word(1) >> 24) != 0xFFu && zeros > 2 && !zkflash_page_blank(beside_tag);
}

// Offset past the last page of a block's recorded data (the data start when
// there is none), as the recorder finds it at a start and the PC tool reads
// it; `read(address)` reads a word. Erased pages before it are holes a
// failed write left. A page that holds bits but opens with no record ends
// the data only right behind other data or as the block's first page (what
// a cut left of a page's first lanes): stray bits in an erased page far
// ahead (a disturbed cell, an erase that failed short of them) do not.
template <class Read>
uint32_t zkflash_block_data_end(uint32_t block, Read read)
{
    const auto page = [&read, block](uint32_t off) {
        return [&read, at = block + off](unsigned i) { return read(at + 4 * i); };
    };
    for (uint32_t off = uint32_t(ZKFLASH_BLOCK_SIZE) - ZKFLASH_PAGE_BYTES; off >= ZKFLASH_DATA_START; off -= ZKFLASH_PAGE_BYTES)
        if (zkflash_page_holds_data(page(off)) &&
            (zkflash_page_opens_with_record(page(off)) || off == ZKFLASH_DATA_START ||
             zkflash_page_holds_data(page(off - ZKFLASH_PAGE_BYTES))))
            return off + ZKFLASH_PAGE_BYTES;
    return ZKFLASH_DATA_START;
}

// A page whose write failed is written again with its value records as
// zeros (counted lost) and its control records kept (tags 0xFB to 0xFE: a
// run's start-up record, a block start, a time base, a count of lost
// records), so that what follows is still read in its run and on its time
// base. `tag` is a slot's top byte.
inline bool zkflash_tag_kept(uint32_t tag) { return tag >= 0xFBu && tag <= 0xFEu; }

// A slot the zeros rewrite leaves as it stands: a kept control record, or
// an erased slot (no record there: a run's last page ends part filled), so
// that the page read back counts as lost what it held, not its free slots.
inline bool zkflash_slot_kept(uint32_t w0, uint32_t w1)
{
    return zkflash_tag_kept(w1 >> 24) || (w0 == 0xFFFFFFFFu && w1 == 0xFFFFFFFFu);
}

// A page written again (`hw`: its 64 halfwords): every slot zeros or one
// the rewrite keeps, one slot zeros at least. Its program ends done once
// programmed, held or not: another try cannot help a cell that does not
// program.
inline bool zkflash_page_written_again(const uint16_t *hw)
{
    bool zeros = false;
    for (unsigned j = 0; j < ZKFLASH_PAGE_WORDS / 2; j++) {
        const uint16_t *q = hw + 4 * j;
        const bool zero = (q[0] | q[1] | q[2] | q[3]) == 0;
        zeros |= zero;
        if (!zero && !zkflash_slot_kept(uint32_t(q[0]) << 16 | q[1], uint32_t(q[2]) << 16 | q[3]))
            return false;
    }
    return zeros;
}

// Whether an erased slot of a page written again held a record: only when
// the rewrite was cut short in its first lanes, for it leaves the slots it
// had not reached as the failed write left them. Its last lane is
// programmed once the first lanes of every slot read back as written, so a
// zeroed slot whose last lane reads 0 tells that they all were (a cell of
// it that does not program leaves a 1: any one such slot will do). A page
// the rewrite of an earlier version left (its free slots zeros too) reads
// as before. `word(i)` reads the page's word i.
template <class Word>
bool zkflash_rewrite_cut_short(Word word)
{
    for (unsigned j = 0; j < ZKFLASH_PAGE_WORDS / 2; j++) {
        const uint32_t w0 = word(2 * j), w1 = word(2 * j + 1);
        if (!zkflash_slot_kept(w0, w1) && (w1 & 0xFFFFu) == 0)
            return false;
    }
    return true;
}

// Every record programs two 0 bits at least (a value record: one in its
// index, one in its low time bits, which never read all ones): a single 0
// bit in an erased slot is a disturbed cell, never a record. A run's last
// page whose records alone program too few bits to read as records (a -1
// whose index and time have a 0 bit each) gets the time base repeated
// behind them (zkflash_flight_rec_flush).
inline bool zkflash_slot_stray_bit(uint32_t w0, uint32_t w1)
{
    return std::popcount(uint32_t(~w0)) + std::popcount(uint32_t(~w1)) == 1;
}

struct zkflash_handle;

extern "C" {
// 128 bytes per block of the recorder's chain: its header and 32 bytes of
// 0xFF, in chain order, as the board lays them out (the erase sequences
// write them back).
extern uint8_t *ZKFlashFlightRecHeader;
}

// Sets the state record up from data chain 4 and finds the end of the
// recorded data; null on failure (error state 17, 12 or 15, or 11 without
// a chain).
zkflash_flrec_state *zkflash_flight_rec_init(zkflash_handle *handle, zkflash_flrec_state *state);
void zkflash_flight_rec_border_get(zkflash_flrec_state *state);
// Real-time side, each under the interrupt lock: 0 taken, 13 words lost,
// 9 a request refused.
uint16_t zkflash_flight_rec_write32(zkflash_flrec_state *state, uint32_t count, const uint32_t *words);
uint16_t zkflash_flight_rec_overwrite32(zkflash_flrec_state *state, uint32_t count, const uint32_t *words);
uint16_t zkflash_flight_rec_exec_check(zkflash_flrec_state *state);
// The same check from the background loop, for a failed page write that
// holds the pages behind it while the model writes nothing: its result is
// kept for the next exec_check to report.
void zkflash_flight_rec_collect(zkflash_flrec_state *state);
// Exit road, once per pass: queues the open page once it may be written (a
// full page waiting for its block's erase goes after that erase is
// collected). True once nothing is left to queue.
bool zkflash_flight_rec_flush(zkflash_flrec_state *state);
