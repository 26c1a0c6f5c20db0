#include "flash/zkflash_flrec.h"

#include <cstring>
#include <initializer_list>

#include "flash/flash7310.h"
#include "flash/zkflash.h"
#include "flash/zkflash_chain.h"
#include "flash/zkflash_cmd.h"
#include "flash/zkflrec.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "platform/endian.h"
#include "platform/io.h"

extern "C" {
uint8_t *ZKFlashFlightRecHeader = nullptr;
}

namespace {

constexpr uint32_t HEADER_COPY = 128;
constexpr uint16_t MAX_PENDING_ERASES = 2;

uint32_t data_end(uint32_t block) { return zkflash_block_data_end(block, io_read32); }
bool block_empty(uint32_t block) { return data_end(block) == ZKFLASH_DATA_START; }

bool page_blank(uint32_t at)
{
    return zkflash_page_blank([at](unsigned i) { return io_read32(at + 4 * i); });
}

// Where the writer starts in a block it does not erase first: behind the
// data, past a page there with a stray bit, and past what a cut left of a
// page in flight behind pages whose writes had failed (erased, their zeros
// never written): a program over those bits would fail and cost the new
// run's page. Bits farther ahead than pages are ever in flight are a
// disturbed cell, passed only when the writer gets there.
uint32_t write_start(uint32_t block)
{
    uint32_t off = data_end(block);
    for (uint32_t k = 0, at = off; k <= ZKFLREC_PAGES_IN_FLIGHT && at < ZKFLASH_BLOCK_SIZE; k++, at += ZKFLASH_PAGE_BYTES)
        if (!page_blank(block + at)) {
            off = at;
            break;
        }
    while (off < ZKFLASH_BLOCK_SIZE && !page_blank(block + off))
        off += ZKFLASH_PAGE_BYTES;
    return off;
}

// The chain's k-th block address, from the header copies.
uint32_t copy_word(unsigned k, unsigned w) { return load_be32(ZKFlashFlightRecHeader + k * HEADER_COPY + 4 * w); }
uint32_t chain_block(const zkflash_flrec_state *s, unsigned k)
{
    return k == 0 ? s->first_block : copy_word(k - 1, ZKFLASH_W_NEXT);
}

// A word every block of the chain holds alike (its use, chain, length,
// size, version): the value most of their headers read.
uint32_t shared_word(const zkflash_flrec_state *s, unsigned w)
{
    uint32_t best = copy_word(0, w);
    unsigned best_n = 0;
    for (unsigned a = 0; a < s->blocks; a++) {
        unsigned n = 0;
        for (unsigned b = 0; b < s->blocks; b++)
            n += copy_word(b, w) == copy_word(a, w);
        if (n > best_n)
            best = copy_word(a, w), best_n = n;
    }
    return best;
}

// A ring block's header as its place in the chain makes it: the shared
// words, its position and its links. An erase sequence writes the header
// back last; one that failed or was cut leaves some of its bits
// unprogrammed, and the reader no longer takes the block as the chain's.
uint32_t header_word(const zkflash_flrec_state *s, unsigned k, unsigned w)
{
    switch (w) {
    case ZKFLASH_W_SEQ: return k;
    case ZKFLASH_W_PREV: return k == 0 ? copy_word(k, w) : chain_block(s, k - 1);
    case ZKFLASH_W_NEXT: return copy_word(k, w);  // the chain was walked by it
    case ZKFLASH_W_MARK: return ZKFLASH_RELEASE;  // as an erase sequence writes it
    default: return shared_word(s, w);
    }
}

bool header_sound(const zkflash_flrec_state *s, unsigned k)
{
    for (unsigned w = 0; w < ZKFLASH_HEADER_WORDS; w++)
        if (w != ZKFLASH_W_MARK && copy_word(k, w) != header_word(s, k, w))
            return false;
    const uint32_t mark = copy_word(k, ZKFLASH_W_MARK);
    return mark == ZKFLASH_VALID || mark == ZKFLASH_RELEASE;
}

// The copy the erase sequences write back, made whole for a block whose
// header is not.
void header_mend(const zkflash_flrec_state *s, unsigned k)
{
    uint32_t w[ZKFLASH_HEADER_WORDS];
    for (unsigned i = 0; i < ZKFLASH_HEADER_WORDS; i++)
        w[i] = header_word(s, k, i);
    for (unsigned i = 0; i < ZKFLASH_HEADER_WORDS; i++)
        store_be32(ZKFlashFlightRecHeader + k * HEADER_COPY + 4 * i, w[i]);
}

// The ring block that follows `prev` at chain position `seq`, found by its
// own header: `prev`'s link is lost when an erase sequence ended short of
// its header (failed, then cut).
uint32_t successor(const zkflash_header &first, uint32_t prev, uint32_t seq)
{
    for (unsigned i = 0; i < ZKFLASH_BLOCKS; i++) {
        const uint32_t b = ZKFLASH_MANAGED_START + i * ZKFLASH_BLOCK_SIZE;
        const zkflash_header h = zkflash_header_read(b);
        if (zkflash_header_sane(h) && h.w[ZKFLASH_W_MAGIC] == first.w[ZKFLASH_W_MAGIC] &&
            h.w[ZKFLASH_W_P1] == first.w[ZKFLASH_W_P1] && h.w[ZKFLASH_W_SEQ] == seq && h.w[ZKFLASH_W_PREV] == prev)
            return b;
    }
    return ZKFLASH_NONE;
}

// Marks a buffer's flash address (page aligned) once its page is written again.
constexpr uint32_t WRITTEN_AGAIN = 1;

uint32_t *page(zkflash_flrec_state *s, unsigned i) { return s->page_buffers + i * ZKFLASH_PAGE_WORDS; }
// The flash address each buffer was queued for, kept behind the buffers.
uint32_t &page_addr(zkflash_flrec_state *s, unsigned i)
{
    return s->page_buffers[s->page_count * ZKFLASH_PAGE_WORDS + i];
}

uint16_t request_page(zkflash_flrec_state *s, unsigned i, uint32_t at)
{
    page_addr(s, i) = at;
    return zkflash_command_request(ZKFLASH_CMD_WRITE, 2, at, page(s, i), &s->result_index[i]);
}

void page_clear(zkflash_flrec_state *s, unsigned i) { std::memset(page(s, i), 0xFF, ZKFLASH_PAGE_BYTES); }

// The writer enters the next block of the chain; past the last one, ring
// mode wraps to the first and linear mode is over.
void next_block(zkflash_flrec_state *s)
{
    const unsigned k = s->current_index + 1u;
    s->write_offset = s->data_start;
    if (k < s->blocks && zkflash_is_block_start(chain_block(s, k))) {
        s->current_block = chain_block(s, k);
        s->current_index = uint16_t(k);
    } else if (s->mode == 1) {
        s->current_block = s->first_block;
        s->current_index = 0;
    } else {
        // The chain is full: no block left to write, nothing more goes to flash.
        s->full = 1;
        s->current_block = ZKFLASH_NONE;
    }
}

// The writer's place at a start, in its current block: behind the data,
// past pages there that hold bits but no record (stray bits, what a cut
// left: a program over them would AND them into records); a block with no
// room left gives the next one, entered the same way.
void start_in_block(zkflash_flrec_state *s)
{
    s->write_offset = write_start(s->current_block);
    for (unsigned k = 0; k < s->blocks && s->write_offset >= ZKFLASH_BLOCK_SIZE && !s->full; k++) {
        next_block(s);
        if (!s->full)
            s->write_offset = write_start(s->current_block);
    }
}

uint16_t queue_page(zkflash_flrec_state *s, unsigned i)
{
    const uint16_t rc = request_page(s, i, s->current_block + s->write_offset);
    s->write_offset += ZKFLASH_PAGE_BYTES;
    if (s->write_offset >= ZKFLASH_BLOCK_SIZE)
        next_block(s);
    return rc;
}

// Ring mode: keep the blocks ahead of the writer erased. The sequence puts
// the release mark on the block, erases it and writes its header back.
uint16_t erase_ahead(zkflash_flrec_state *s)
{
    int d = int(s->erase_index) - int(s->current_index);
    if (d < 0)
        d += s->blocks;
    if (d > 2 || s->pending_erases >= MAX_PENDING_ERASES)
        return 0;
    if (s->erase_index >= s->blocks)
        s->erase_index = 0;
    uint8_t *copy = ZKFlashFlightRecHeader + s->erase_index * HEADER_COPY;
    store_be32(copy + 4 * ZKFLASH_W_MARK, ZKFLASH_RELEASE);
    const uint32_t block = chain_block(s, s->erase_index);
    uint32_t *slot = &s->erase_slot[s->next_erase];
    for (uint16_t cmd : {ZKFLASH_CMD_WRITE, ZKFLASH_CMD_ERASE, ZKFLASH_CMD_WRITE})
        if (const uint16_t rc = zkflash_command_request(cmd, 3, block, copy, slot))
            return rc;
    s->erase_pos[s->next_erase] = s->erase_index;
    s->erase_index++;
    s->erase_block = load_be32(copy + 4 * ZKFLASH_W_NEXT) == ZKFLASH_NONE ? s->first_block
                                                                            : load_be32(copy + 4 * ZKFLASH_W_NEXT);
    s->next_erase = uint16_t((s->next_erase + 1) % 4);
    s->pending_erases++;
    return 0;
}

// A ring restart in block k that holds old data: k is erased first, and its
// pages wait for that erase (programming only clears bits, so a page written
// before the erase would carry the old data, and the erase would wipe it).
void hold_for_erase(zkflash_flrec_state *s, unsigned k)
{
    s->current_index = uint16_t(k);
    s->current_block = chain_block(s, k);
    s->write_offset = s->data_start;
    s->erase_index = uint16_t(k);
    s->erase_block = s->current_block;
    s->hold = 1;
}

// True while chain position k has an erase sequence queued or its last
// erase failed: a page programmed there would keep the old data's zeros.
bool erase_outstanding(const zkflash_flrec_state *s, unsigned k)
{
    if (s->erase_failed == k + 1u)
        return true;
    for (unsigned i = 0, e = s->oldest_erase; i < s->pending_erases; i++, e = (e + 1) % 4)
        if (s->erase_pos[e] == k)
            return true;
    return false;
}

// The next full page must wait: for the start block's erase, for an erase
// of the block it goes to, or, as the block's last page, for the erase of
// the block the writer enters next.
bool page_waits(const zkflash_flrec_state *s)
{
    if (s->hold || (s->mode == 1 && erase_outstanding(s, s->current_index)))
        return true;
    if (s->write_offset + ZKFLASH_PAGE_BYTES < ZKFLASH_BLOCK_SIZE)
        return false;
    if (s->pending_erases >= MAX_PENDING_ERASES)
        return true;
    return s->mode == 1 && erase_outstanding(s, (s->current_index + 1u) % s->blocks);
}

// The results the machine finished, collected (exec_check's work).
uint16_t check(zkflash_flrec_state *s);

uint32_t slot_before(uint32_t index, uint32_t back)
{
    return (index + ZKFlashCmdResultMax - back) % ZKFlashCmdResultMax;
}

}  // namespace

zkflash_flrec_state *zkflash_flight_rec_init(zkflash_handle *h, zkflash_flrec_state *s)
{
    const uint32_t first = h->data_block[4];
    if (!zkflash_is_block_start(first) || !zkflash_is_block_start(h->head_block)) {
        zkflash_error_set(ZKFLASH_ERR_NO_HEAD);
        return nullptr;
    }
    const zkflash_header fh = zkflash_header_read(first);
    *s = zkflash_flrec_state{};
    s->first_block = first;
    s->blocks = uint16_t(fh.w[ZKFLASH_W_COUNT] <= ZKFLASH_BLOCKS ? fh.w[ZKFLASH_W_COUNT] : 1);
    s->mode = uint16_t(io_read32(h->head_block + ZKFLASH_FLREC_HEADER + 28) & 0xFFFFu);
    s->current_block = first;
    s->write_offset = s->data_start = ZKFLASH_DATA_START;
    s->time_base[1] = 0xFE000000u;  // hi 0, base 0: as the recorder starts
    s->erase_index = s->blocks;
    ZKFlashFlightRecHeader = static_cast<uint8_t *>(board_malloc(size_t(HEADER_COPY) * s->blocks));
    if (!ZKFlashFlightRecHeader) {
        zkflash_error_set(ZKFLASH_ERR_RECORDER_MEMORY);
        return nullptr;
    }
    std::memset(ZKFlashFlightRecHeader, 0xFF, size_t(HEADER_COPY) * s->blocks);
    uint32_t b = first;
    for (unsigned k = 0; k < s->blocks; k++) {
        if (!zkflash_is_block_start(b)) {
            s->blocks = uint16_t(k);  // a chain cut short: record in what there is
            break;
        }
        zkflash_header hd = zkflash_header_read(b);
        if (s->mode == 1 && k + 1u < s->blocks && !zkflash_is_block_start(hd.w[ZKFLASH_W_NEXT]))
            hd.w[ZKFLASH_W_NEXT] = successor(fh, b, k + 1u);
        for (unsigned w = 0; w < ZKFLASH_HEADER_WORDS; w++)
            store_be32(ZKFlashFlightRecHeader + k * HEADER_COPY + 4 * w, hd.w[w]);
        b = hd.w[ZKFLASH_W_NEXT];
    }
    s->erase_index = s->blocks;
    zkflash_flight_rec_border_get(s);
    // A ring rewrites each header from its copy when it erases the block:
    // none may carry what a header write-back cut short left.
    for (unsigned k = 0; s->mode == 1 && s->blocks >= 4 && k < s->blocks; k++)
        if (!header_sound(s, k))
            header_mend(s, k);
    if (s->mode == 1 && s->blocks < 4) {
        // A ring needs its block and the two erased ahead besides: on a
        // chain whose links the scan could not mend it would erase its own
        // data. Nothing is recorded.
        s->full = 1;
        s->current_block = ZKFLASH_NONE;
    }
    if (ZKFlashQueueHandleNum >= ZKFLASH_MAX_HANDLES) {
        zkflash_error_set(ZKFLASH_ERR_QUEUE_HANDLES);
        return nullptr;
    }
    ZKFlashQueueHandle[ZKFlashQueueHandleNum++] = {0, &s->write_load, &s->page_count, &s->page_buffers,
                                                   &s->result_index};
    if (ZKFlashStateHandleNum >= ZKFLASH_MAX_HANDLES) {
        zkflash_error_set(ZKFLASH_ERR_STATE_HANDLES);
        return nullptr;
    }
    ZKFlashStateHandlePtr[ZKFlashStateHandleNum++] = s;
    return s;
}

void zkflash_flight_rec_border_get(zkflash_flrec_state *s)
{
    const unsigned n = s->blocks;
    if (n == 0) {
        s->full = 1;
        s->current_block = ZKFLASH_NONE;
        return;
    }
    bool empty[ZKFLASH_BLOCKS] = {};
    for (unsigned k = 0; k < n; k++)
        empty[k] = block_empty(chain_block(s, k));
    s->erase_block = s->first_block;
    if (s->mode == 0) {
        // Linear: the data end in the last block that holds any; a chain
        // whose last block has data left room there is not full yet.
        unsigned last = n;
        for (unsigned k = 0; k < n; k++)
            if (!empty[k])
                last = k;
        if (last < n) {
            s->current_index = uint16_t(last);
            s->current_block = chain_block(s, last);
        }
        start_in_block(s);  // nothing recorded: the first block
        return;
    }
    // Ring: the border is the newest written block followed by an empty
    // one; the next block to erase is the first written block after that
    // empty one (with several separate empty blocks, the blocks the writer
    // will pass are erased before it enters them).
    unsigned e = n;
    for (unsigned k = 0; k < n; k++)
        if (!empty[k == 0 ? n - 1 : k - 1] && empty[k])
            e = k;
    if (e == n) {
        if (empty[0]) {
            start_in_block(s);  // nothing recorded
            return;
        }
        hold_for_erase(s, 0);  // no empty block: the ring goes on over its oldest data
        return;
    }
    s->current_index = uint16_t(e == 0 ? n - 1 : e - 1);
    s->current_block = chain_block(s, s->current_index);
    unsigned k = e + 1;
    while (empty[k % n])
        k++;
    // Only the writer's own block holds data: erasing goes on from the
    // empty block after it (erasing an empty block costs time, nothing else).
    k = k % n == s->current_index ? e : k % n;
    s->erase_index = uint16_t(k);
    s->erase_block = chain_block(s, k);
    const uint16_t border = s->current_index;
    start_in_block(s);
    // A damaged header (a flipped bit) hides the block from the reader,
    // which takes a chain by its headers: the run starts in the empty
    // block behind it, and the damaged block keeps its data until the
    // ring erases it and writes its header whole.
    if (!s->full && s->current_index == border && !header_sound(s, border)) {
        next_block(s);
        if (!s->full)
            start_in_block(s);
    }
    if (s->current_index != border) {
        // The writer starts in the empty block: erasing goes on behind it,
        // or the erase would wipe the pages it writes there first.
        if (s->erase_index == s->current_index) {
            s->erase_index = uint16_t((s->current_index + 1u) % n);
            s->erase_block = chain_block(s, s->erase_index);
        }
        // Its erase sequence may have ended short of its header (failed,
        // then cut): erased again, with its header whole, before its
        // first page.
        if (!s->full && s->write_offset == s->data_start && !header_sound(s, s->current_index))
            hold_for_erase(s, s->current_index);
    }
    // Empty blocks ahead whose header is not whole are erased again, their
    // header written back, before the writer enters them: the start-up scan
    // would take them for an interrupted write and erase the pages there.
    for (unsigned j = 1; !s->hold && !s->full && j < n; j++) {
        const unsigned p = (s->current_index + j) % n;
        if (p == s->erase_index || !empty[p])
            break;
        if (!header_sound(s, p)) {
            s->erase_index = uint16_t(p);
            s->erase_block = chain_block(s, p);
            break;
        }
    }
}

uint16_t zkflash_flight_rec_write32(zkflash_flrec_state *s, uint32_t count, const uint32_t *words)
{
    zk_int_guard lock;
    if (s->full || s->pending_pages >= s->page_count || (s->buffer_state == 2 && page_waits(s))) {
        s->lost_words += count;
        return ZKFLASH_ERR_WORDS_LOST;
    }
    if (s->hold == 1) {
        if (const uint16_t rc = erase_ahead(s))
            return rc;
        s->hold = 2;
    }
    for (uint32_t i = 0; i < count; i++) {
        store_be32(&page(s, s->fill_index)[s->fill_pos], words[i]);
        if (++s->fill_pos < ZKFLASH_PAGE_WORDS)
            continue;
        s->pending_pages++;
        const unsigned full_page = s->fill_index;
        if (page_waits(s)) {
            s->fill_pos = ZKFLASH_PAGE_WORDS - 1;
            s->buffer_state = 2;
        } else if (s->pending_pages >= s->page_count) {
            s->fill_pos = ZKFLASH_PAGE_WORDS - 1;
            s->buffer_state = 1;
        } else {
            s->fill_index = uint16_t((s->fill_index + 1) % s->page_count);
            s->fill_pos = 0;
            page_clear(s, s->fill_index);
        }
        if (s->buffer_state != 2)
            if (const uint16_t rc = queue_page(s, full_page))
                return rc;
        if (s->mode == 1)
            if (const uint16_t rc = erase_ahead(s))
                return rc;
        if (s->buffer_state != 0 || s->full) {
            s->lost_words = count - i - 1;
            if (s->lost_words != 0)
                return ZKFLASH_ERR_WORDS_LOST;
        }
    }
    return 0;
}

uint16_t zkflash_flight_rec_overwrite32(zkflash_flrec_state *s, uint32_t count, const uint32_t *words)
{
    zk_int_guard lock;
    // A full page waiting for a buffer (state 1 or 2) parks its fill
    // position on its last word; its last record still ends at the page end.
    const uint32_t end = s->buffer_state != 0 ? uint32_t(ZKFLASH_PAGE_WORDS) : uint32_t(s->fill_pos);
    if (count > 16 || count > end)
        return ZKFLASH_ERR_OVERWRITE;
    uint32_t *p = page(s, s->fill_index) + (end - count);
    for (uint32_t i = 0; i < count; i++)
        store_be32(&p[i], words[i]);
    return 0;
}

bool zkflash_flight_rec_flush(zkflash_flrec_state *s)
{
    zk_int_guard lock;
    if (!s->page_buffers || s->hold == 1)
        return true;  // nothing written yet
    if (s->buffer_state == 0 && s->fill_pos != 0 && !s->full && s->current_block != ZKFLASH_NONE) {
        // The open page goes as a queued one, so its result is collected too.
        const unsigned open = s->fill_index;
        // A record too few bits to tell from stray bits alone in the page
        // (a -1 whose index and time have a 0 bit each): the time base
        // repeated behind it, a record that changes nothing, makes it read
        // as records.
        uint32_t *p = page(s, open);
        if (!zkflash_page_opens_with_record([p](unsigned i) { return load_be32(&p[i]); })) {
            store_be32(&p[s->fill_pos], s->time_base[0]);
            store_be32(&p[s->fill_pos + 1], s->time_base[1]);
            s->fill_pos = uint16_t(s->fill_pos + 2);
        }
        s->pending_pages++;
        if (s->pending_pages >= s->page_count) {
            s->buffer_state = 1;
        } else {
            s->fill_index = uint16_t((s->fill_index + 1) % s->page_count);
            page_clear(s, s->fill_index);
            s->fill_pos = 0;
        }
        queue_page(s, open);
    }
    // The pages the machine finished are collected on every pass: a failed
    // one is written again as zeros before the supply goes, or it would be
    // left as a hole or with some lanes only (values no one wrote).
    zkflash_flight_rec_exec_check(s);
    // A page waiting for an erase (a block that still holds old data) is
    // queued by the check once the erase is collected.
    return s->buffer_state != 2 && !s->hold && s->pending_pages == 0;
}

uint16_t zkflash_flight_rec_exec_check(zkflash_flrec_state *s)
{
    zk_int_guard lock;
    const uint16_t rc = check(s), earlier = s->unreported;
    s->unreported = earlier ? rc : 0;
    return earlier ? earlier : rc;
}

void zkflash_flight_rec_collect(zkflash_flrec_state *s)
{
    zk_int_guard lock;
    if (const uint16_t rc = check(s); rc && !s->unreported)
        s->unreported = rc;
}

namespace {

uint16_t check(zkflash_flrec_state *s)
{
    // A failed write or erase is reported once (10); its entry is consumed
    // like a done one, or the queue would read pending for ever.
    uint16_t failed = 0;
    while (s->pending_pages > 0) {
        const unsigned i = s->oldest_page;
        const int16_t r = zkflash_command_executed(2, int32_t(s->result_index[i]));
        if (r == ZKFLASH_RESULT_PENDING)
            break;
        if (r != ZKFLASH_RESULT_DONE) {
            // The page may read as erased, or hold some lanes only: it is
            // written again as zeros (programming only clears bits, so
            // whatever it holds becomes zeros), which the reader counts as
            // lost records. It stays pending until that write is done; a
            // refused request reads as failed and is tried again.
            // Its control records are kept (a run's start, a time base):
            // what follows is read in its run and on its time base.
            // Reported once: a retry of the page written again is not a
            // new loss.
            const uint32_t at = page_addr(s, i);
            if (!(at & WRITTEN_AGAIN))
                failed = ZKFLASH_ERR_TIMEOUT;
            uint32_t *p = page(s, i);
            for (unsigned j = 0; j < ZKFLASH_PAGE_WORDS; j += 2)
                if (!zkflash_slot_kept(load_be32(&p[j]), load_be32(&p[j + 1])))
                    p[j] = p[j + 1] = 0;
            request_page(s, i, at & ~WRITTEN_AGAIN);
            page_addr(s, i) |= WRITTEN_AGAIN;
            break;
        }
        s->oldest_page = uint16_t((s->oldest_page + 1) % s->page_count);
        s->pending_pages--;
    }
    while (s->pending_erases > 0) {
        const uint32_t e = s->erase_slot[s->oldest_erase];
        const int16_t r = zkflash_command_executed(3, int32_t(e));
        if (r == ZKFLASH_RESULT_PENDING)
            break;
        // The whole sequence counts: the release mark and the erase too.
        const int16_t r2 = zkflash_command_executed(3, int32_t(slot_before(e, 2)));
        const int16_t r1 = zkflash_command_executed(3, int32_t(slot_before(e, 1)));
        const uint16_t pos = s->erase_pos[s->oldest_erase];
        if (r != ZKFLASH_RESULT_DONE || r1 == ZKFLASH_RESULT_FAILED || r2 == ZKFLASH_RESULT_FAILED) {
            failed = ZKFLASH_ERR_TIMEOUT;
            // The block keeps (part of) its old data: erase it again before
            // its first page; the writer waits for it.
            s->erase_failed = uint16_t(pos + 1u);
            s->erase_index = pos;
            s->erase_block = chain_block(s, pos);
        } else if (s->erase_failed == pos + 1u) {
            s->erase_failed = 0;
        }
        s->oldest_erase = uint16_t((s->oldest_erase + 1) % 4);
        s->pending_erases--;
        if (s->hold == 2)
            s->hold = 0;  // the first sequence queued was the start block's
    }
    // A failed erase is queued again at once, also while the writer waits for it.
    if (s->mode == 1 && s->erase_failed && !s->hold)
        if (const uint16_t rc = erase_ahead(s); rc && !failed)
            return rc;
    if (s->pending_pages >= s->page_count)
        return failed;
    if (s->buffer_state == 0)
        return failed;
    if (s->buffer_state == 2) {
        if (page_waits(s))
            return failed;
        const unsigned waiting = s->fill_index;
        const uint16_t rc = queue_page(s, waiting);
        if (rc)
            return rc;
    }
    s->fill_index = uint16_t((s->fill_index + 1) % s->page_count);
    s->lost_words = 0;
    page_clear(s, s->fill_index);
    s->fill_pos = 0;
    s->buffer_state = 0;
    return failed;
}

}  // namespace
