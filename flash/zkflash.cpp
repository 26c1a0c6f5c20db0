#include "flash/zkflash.h"

#include <initializer_list>

#include "flash/flash7310.h"
#include "frame/cfg.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "platform/io.h"

extern "C" {
uint32_t ZkFlashVerMar = 2, ZkFlashVerMir = 3, ZkFlashVerMai = 1, ZkFlashVerSpb = 15, ZkFlashVerSpn = 0,
         ZkFlashVerPlv = 0;
uint32_t ZkFlashStructVerMar = 1, ZkFlashStructVerMir = 2, ZkFlashStructVerMai = 0, ZkFlashStructVerSpb = 15,
         ZkFlashStructVerSpn = 0, ZkFlashStructVerPlv = 0;
}

namespace {

constexpr uint32_t FIRST_REPAIR_REVISION = 14;  // boards from here on repair by the valid mark

// Blocks whose header the last scan found damaged: kept as they are.
unsigned damaged_count = 0;

// True when each halfword of `v` is one of its two values before and
// after a 32-bit program: a write cut short or failed in one lane leaves
// either in each.
bool halves_of(uint32_t v, uint32_t before, uint32_t after)
{
    const uint32_t hi = v >> 16, lo = v & 0xFFFFu;
    return (hi == before >> 16 || hi == after >> 16) && (lo == (before & 0xFFFFu) || lo == (after & 0xFFFFu));
}

// Valid marks an interrupted or failed write leaves: none yet or part of
// the mark (a header written over an erased block), the release mark or
// part of it (a release).
bool mark_interrupted(uint32_t mark)
{
    return mark != ZKFLASH_VALID &&
           (halves_of(mark, ZKFLASH_NONE, ZKFLASH_VALID) || halves_of(mark, ZKFLASH_VALID, ZKFLASH_RELEASE));
}

// A header write cut short over a free block (whose mark is already
// there): the lanes go one after the other, each in address order, so a
// write that did not end leaves a halfword of the size word (the last lane
// written before the mark) or of the version word erased; complete, they
// never hold one. A link written into a header (the next block of a chain
// being allocated) cut short leaves its low halfword erased, which no
// block address has.
bool write_cut_short(const zkflash_header &h)
{
    for (unsigned w : {unsigned(ZKFLASH_W_SIZE), unsigned(ZKFLASH_W_VERSION)})
        if ((h.w[w] >> 16) == 0xFFFFu || (h.w[w] & 0xFFFFu) == 0xFFFFu)
            return true;
    const uint32_t next = h.w[ZKFLASH_W_NEXT], hi = next & 0xFFFF0000u, lo = next & 0xFFFFu;
    if (lo == 0xFFFFu)
        return hi >= ZKFLASH_MANAGED_START && hi < ZKFLASH_MANAGED_END;
    return hi == 0xFFFF0000u && lo == (ZKFLASH_MANAGED_START & 0xFFFFu);  // blocks start on 64 KB bounds
}

// The words the handle takes from a header: its use and the indices into
// the handle's tables.
bool indices_ok(const zkflash_header &h)
{
    const uint32_t p1 = h.w[ZKFLASH_W_P1], p2 = h.w[ZKFLASH_W_P2];
    switch (h.w[ZKFLASH_W_MAGIC]) {
    case ZKFLASH_MAGIC_APPL:
        return p1 < ZKFLASH_SLOTS;
    case ZKFLASH_MAGIC_PARA:
        return p1 < ZKFLASH_SLOTS && p2 < ZKFLASH_PARA_SETS;
    case ZKFLASH_MAGIC_DATA:
        return p1 < ZKFLASH_DATA_CHAINS;
    case ZKFLASH_MAGIC_HEAD:
    case ZKFLASH_MAGIC_NVDA:
    case ZKFLASH_MAGIC_CUST:
        return true;
    default:
        return false;
    }
}

// A copy still pending: its word 2 never cleared, or only in one lane.
bool copy_pending(uint32_t p2) { return p2 != 0 && halves_of(p2, ZKFLASH_NONE, 0); }

bool free_header_clean(const zkflash_header &h)
{
    for (unsigned w = 0; w < ZKFLASH_HEADER_WORDS; w++)
        if (w != ZKFLASH_W_MARK && h.w[w] != ZKFLASH_NONE)
            return false;
    return true;
}

uint32_t block_address(unsigned i) { return ZKFLASH_MANAGED_START + i * ZKFLASH_BLOCK_SIZE; }
unsigned block_index(uint32_t address) { return (address - ZKFLASH_MANAGED_START) / ZKFLASH_BLOCK_SIZE; }

bool link_ok(uint32_t a) { return a == ZKFLASH_NONE || zkflash_is_block_start(a); }

void handle_reset(zkflash_handle *h)
{
    *h = zkflash_handle{};
    h->block_count = ZKFLASH_BLOCKS;
    h->block_usable = ZKFLASH_USABLE;
    for (zkflash_appl_slot &s : h->slot) {
        s.appl_block = ZKFLASH_NONE;
        for (uint32_t &p : s.para_block)
            p = ZKFLASH_NONE;
    }
    h->head_block = ZKFLASH_NONE;
    for (uint32_t &d : h->data_block)
        d = ZKFLASH_NONE;
    h->nvda_block = ZKFLASH_NONE;
    h->cust_block = ZKFLASH_NONE;
}

// Blocks the scan releases once every block is classified: copies of a
// single-block chain left over from a rewrite cut short.
struct dropped {
    uint32_t block[ZKFLASH_BLOCKS];
    unsigned count = 0;
};

// HEAD and NVDA are rewritten through a copy (zkflash_copy_begin): a copy
// still pending was not complete, and of two complete ones the newer
// generation (word 1) holds; the old copy is the one to drop. Equal
// generations are not ours to judge: the later block is taken, as before.
void take_single(uint32_t &entry, uint32_t addr, const zkflash_header &hd, bool damaged, dropped &drop)
{
    if (damaged) {
        // Never dropped: what it holds is for the reader to judge.
        if (entry == ZKFLASH_NONE)
            entry = addr;
        return;
    }
    if (copy_pending(hd.w[ZKFLASH_W_P2])) {
        drop.block[drop.count++] = addr;
        return;
    }
    if (entry != ZKFLASH_NONE) {
        const int32_t newer = int32_t(hd.w[ZKFLASH_W_P1] - zkflash_header_read(entry).w[ZKFLASH_W_P1]);
        if (newer < 0) {
            drop.block[drop.count++] = addr;
            return;
        }
        if (newer > 0)
            drop.block[drop.count++] = entry;
    }
    entry = addr;
}

// Step 2c: the block's use as the handle records it. Headers are trusted
// only as far as they are sane (a damaged one as far as its use and
// indices go), so no index read from flash reaches past a table.
void classify(zkflash_handle *h, uint32_t addr, const zkflash_header &hd, bool damaged, uint32_t &second_cust,
              dropped &drop)
{
    const uint32_t magic = hd.w[ZKFLASH_W_MAGIC];
    if (magic == ZKFLASH_NONE) {
        h->free_count++;
        return;
    }
    if (!(damaged ? indices_ok(hd) : zkflash_header_sane(hd)))
        return;
    const uint32_t seq = hd.w[ZKFLASH_W_SEQ], p1 = hd.w[ZKFLASH_W_P1], p2 = hd.w[ZKFLASH_W_P2];
    switch (magic) {
    case ZKFLASH_MAGIC_APPL:
        if (seq == 0) {
            h->slot[p1].appl_block = addr;
            h->appl_count++;
        }
        break;
    case ZKFLASH_MAGIC_PARA:
        if (seq == 0) {
            h->slot[p1].para_block[p2] = addr;
            h->slot[p1].para_count++;
        }
        break;
    case ZKFLASH_MAGIC_HEAD:
        if (seq == 0)
            take_single(h->head_block, addr, hd, damaged, drop);
        break;
    case ZKFLASH_MAGIC_DATA:
        if (seq == 0) {
            h->data_block[p1] = addr;
            h->data_count++;
        }
        break;
    case ZKFLASH_MAGIC_NVDA:
        if (seq == 0)
            take_single(h->nvda_block, addr, hd, damaged, drop);
        break;
    case ZKFLASH_MAGIC_CUST:
        if (seq == 0)
            h->cust_block = addr;
        else if (seq == 1)
            second_cust = addr;
        break;
    default:
        break;
    }
}

// A successor of a chain block: magic, the chain index when it matters, and
// the sequence number. `last` picks the last such block in address order,
// otherwise the first.
uint32_t find_block(uint32_t magic, bool match_p1, uint32_t p1, bool match_seq, uint32_t seq, bool last)
{
    uint32_t found = ZKFLASH_NONE;
    for (unsigned i = 0; i < ZKFLASH_BLOCKS; i++) {
        const zkflash_header hd = zkflash_header_read(block_address(i));
        if (hd.w[ZKFLASH_W_MAGIC] != magic || !zkflash_header_sane(hd))
            continue;
        if (match_p1 && hd.w[ZKFLASH_W_P1] != p1)
            continue;
        if (match_seq && hd.w[ZKFLASH_W_SEQ] != seq)
            continue;
        found = block_address(i);
        if (!last)
            break;
    }
    return found;
}

// Steps 4 and 5: walks a chain from its first block and gives a block that
// a link names but whose header was never written a header of its own.
// The walk is bounded by the number of blocks, follows only links to free
// or matching blocks, and stops at anything else (a corrupt link).
uint8_t repair_chain(zkflash_handle *h, uint32_t first, uint32_t magic, bool match_p1, uint32_t p1,
                     bool find_next = true)
{
    uint32_t cur = first;
    zkflash_header ch = zkflash_header_read(cur);
    for (unsigned steps = 0; steps < ZKFLASH_BLOCKS; steps++) {
        const uint32_t next = ch.w[ZKFLASH_W_NEXT];
        if (next == ZKFLASH_NONE || !zkflash_is_block_start(next) || next == cur)
            return 0;
        zkflash_header nh = zkflash_header_read(next);
        if (nh.w[ZKFLASH_W_MAGIC] != magic) {
            if (nh.w[ZKFLASH_W_MAGIC] != ZKFLASH_NONE)
                return 0;  // the link names a block of another use: leave it alone
            zkflash_header built = ch;
            built.w[ZKFLASH_W_NEXT] = ZKFLASH_NONE;
            built.w[ZKFLASH_W_PREV] = cur;
            built.w[ZKFLASH_W_SEQ] = ch.w[ZKFLASH_W_SEQ] + 1;
            if (find_next && built.w[ZKFLASH_W_SEQ] != built.w[ZKFLASH_W_COUNT] - 1)
                built.w[ZKFLASH_W_NEXT] = find_block(magic, match_p1, p1, true, built.w[ZKFLASH_W_SEQ] + 1, true);
            if (const uint8_t rc = zkflash_header_write(next, built))
                return rc;
            h->free_count--;
            nh = built;
        }
        cur = next;
        ch = nh;
    }
    return 0;
}

uint8_t repair_data_chains(zkflash_handle *h)
{
    for (uint32_t j = 0; j < ZKFLASH_DATA_CHAINS; j++) {
        const uint32_t rec = io_read32(h->head_block + ZKFLASH_HEAD_RECORD_STRIDE * (j + 1) + 8);
        if (rec != ZKFLASH_NONE && h->data_block[j] == ZKFLASH_NONE && zkflash_is_block_start(rec)) {
            // Only a block that is free or already data may become the chain's
            // start: the record is data, not a licence to program any block.
            const uint32_t m = zkflash_header_read(rec).w[ZKFLASH_W_MAGIC];
            if (m == ZKFLASH_NONE || m == ZKFLASH_MAGIC_DATA) {
                h->data_block[j] = rec;
                h->data_count++;
            }
        }
        const uint32_t first = h->data_block[j];
        if (first == ZKFLASH_NONE)
            continue;
        const zkflash_header fh = zkflash_header_read(first);
        if (fh.w[ZKFLASH_W_MAGIC] != ZKFLASH_MAGIC_DATA) {
            zkflash_header built =
                zkflash_header_make(ZKFLASH_MAGIC_DATA, j, ZKFLASH_NONE, 0, 1, ZKFLASH_NONE, ZKFLASH_NONE);
            // Its successor is the chain's block of sequence 1 (a release cut
            // after the first block leaves the rest behind it).
            const uint32_t succ = find_block(ZKFLASH_MAGIC_DATA, true, j, true, 1, false);
            if (succ != ZKFLASH_NONE && succ != first) {
                built.w[ZKFLASH_W_COUNT] = zkflash_header_read(succ).w[ZKFLASH_W_COUNT];
                built.w[ZKFLASH_W_NEXT] = succ;
            }
            if (const uint8_t rc = zkflash_header_write(first, built))
                return rc;
            h->free_count--;
        } else if (const uint8_t rc = repair_chain(h, first, ZKFLASH_MAGIC_DATA, true, j)) {
            return rc;
        }
    }
    return 0;
}

// Chains of the other uses get the same repair of a link to a block whose
// header was never written: left alone, a later release would follow the
// link into a block that may belong to another chain by then. An allocation
// goes in order, so no later block of such a chain exists to link to (and a
// search by use alone could pick another chain's).
uint8_t repair_other_chains(zkflash_handle *h)
{
    for (const zkflash_appl_slot &s : h->slot) {
        if (s.appl_block != ZKFLASH_NONE)
            if (const uint8_t rc = repair_chain(h, s.appl_block, ZKFLASH_MAGIC_APPL, false, 0, false))
                return rc;
        for (uint32_t p : s.para_block)
            if (p != ZKFLASH_NONE)
                if (const uint8_t rc = repair_chain(h, p, ZKFLASH_MAGIC_PARA, false, 0, false))
                    return rc;
    }
    if (h->head_block != ZKFLASH_NONE)
        if (const uint8_t rc = repair_chain(h, h->head_block, ZKFLASH_MAGIC_HEAD, false, 0, false))
            return rc;
    if (h->nvda_block != ZKFLASH_NONE)
        return repair_chain(h, h->nvda_block, ZKFLASH_MAGIC_NVDA, false, 0, false);
    return 0;
}

void report_damaged(uint32_t addr)
{
    msg_warning_printf(MSG_SM_HBLIB, 175,
                       "zkflash_handle_get: flash block %u at 0x%08X has a damaged header; kept as it is",
                       block_index(addr), unsigned(addr));
    damaged_count++;
}

// Two blocks that link to each other as neighbours of one chain: the
// administration writes them with the same use, parameters and length and
// the next sequence number (a copied header's generation is its own).
bool neighbours_agree(const zkflash_header &a, const zkflash_header &b)
{
    const uint32_t magic = a.w[ZKFLASH_W_MAGIC];
    const bool own_generation = magic == ZKFLASH_MAGIC_HEAD || magic == ZKFLASH_MAGIC_NVDA;
    return b.w[ZKFLASH_W_COUNT] == a.w[ZKFLASH_W_COUNT] && b.w[ZKFLASH_W_SEQ] == a.w[ZKFLASH_W_SEQ] + 1 &&
           (own_generation || (b.w[ZKFLASH_W_P1] == a.w[ZKFLASH_W_P1] && b.w[ZKFLASH_W_P2] == a.w[ZKFLASH_W_P2]));
}

// `b` at `next` is linked both ways with `a` at `cur`.
bool linked(uint32_t cur, const zkflash_header &a, uint32_t next, const zkflash_header &b)
{
    return a.w[ZKFLASH_W_NEXT] == next && b.w[ZKFLASH_W_PREV] == cur &&
           b.w[ZKFLASH_W_MAGIC] == a.w[ZKFLASH_W_MAGIC] && zkflash_header_sane(b);
}

// A later block of a chain (sequence > 0) that no chain reaches any more,
// once every repair has been made, is left over from a release cut short (a
// release goes from the first block on, so nothing links to what is left
// and the block before it is free or taken again): it is released, or it
// would stay taken for ever. Blocks of a chain that disagree, or a later block whose chain
// is still there, are damage: reported and kept.
uint8_t free_unreachable(zkflash_handle *h)
{
    bool reached[ZKFLASH_BLOCKS] = {};
    bool reported[ZKFLASH_BLOCKS] = {};
    for (unsigned i = 0; i < ZKFLASH_BLOCKS; i++) {
        uint32_t cur = block_address(i);
        zkflash_header ch = zkflash_header_read(cur);
        if (!zkflash_header_sane(ch) || ch.w[ZKFLASH_W_MARK] != ZKFLASH_VALID || ch.w[ZKFLASH_W_SEQ] != 0)
            continue;
        for (unsigned steps = 0; steps < ZKFLASH_BLOCKS; steps++) {
            const uint32_t next = ch.w[ZKFLASH_W_NEXT];
            if (!zkflash_is_block_start(next) || reached[block_index(next)])
                break;
            const zkflash_header nh = zkflash_header_read(next);
            if (!linked(cur, ch, next, nh))
                break;
            if (!neighbours_agree(ch, nh)) {
                for (uint32_t b : {cur, next})
                    if (!reported[block_index(b)]) {
                        reported[block_index(b)] = true;
                        report_damaged(b);
                    }
                break;
            }
            reached[block_index(next)] = true;
            cur = next;
            ch = nh;
        }
    }
    bool leftover[ZKFLASH_BLOCKS] = {};
    for (unsigned i = 0; i < ZKFLASH_BLOCKS; i++) {
        const zkflash_header hd = zkflash_header_read(block_address(i));
        if (reached[i] || hd.w[ZKFLASH_W_MAGIC] == ZKFLASH_NONE || !zkflash_header_sane(hd) ||
            hd.w[ZKFLASH_W_SEQ] == 0)
            continue;
        // Back along the links to the first block of what is left.
        uint32_t root = block_address(i);
        zkflash_header rh = hd;
        bool on_a_chain = false;
        for (unsigned steps = 0; steps < ZKFLASH_BLOCKS; steps++) {
            const uint32_t prev = rh.w[ZKFLASH_W_PREV];
            if (!zkflash_is_block_start(prev) || prev == root)
                break;
            const zkflash_header ph = zkflash_header_read(prev);
            if (!linked(prev, ph, root, rh))
                break;
            if (reached[block_index(prev)] || ph.w[ZKFLASH_W_SEQ] == 0) {
                on_a_chain = true;
                break;
            }
            root = prev;
            rh = ph;
        }
        bool named = false;
        for (unsigned k = 0; k < ZKFLASH_BLOCKS && !on_a_chain && !named; k++) {
            const zkflash_header kh = zkflash_header_read(block_address(k));
            named = block_address(k) != root && kh.w[ZKFLASH_W_MAGIC] == rh.w[ZKFLASH_W_MAGIC] &&
                    kh.w[ZKFLASH_W_NEXT] == root && zkflash_header_sane(kh);
        }
        // The block before what is left went first: it is free, or already
        // taken again in the same run (another use, or a chain of its own
        // whose next block links back to it).
        const uint32_t before = rh.w[ZKFLASH_W_PREV];
        bool released_before = false;
        if (zkflash_is_block_start(before)) {
            const zkflash_header bh = zkflash_header_read(before);
            const uint32_t its_next = bh.w[ZKFLASH_W_NEXT];
            released_before = bh.w[ZKFLASH_W_MAGIC] != rh.w[ZKFLASH_W_MAGIC] ||
                              (zkflash_is_block_start(its_next) && its_next != root &&
                               linked(before, bh, its_next, zkflash_header_read(its_next)));
        }
        if (!on_a_chain && !named && released_before) {
            leftover[i] = true;
        } else if (!reported[block_index(root)]) {
            reported[block_index(root)] = true;
            report_damaged(root);
        }
    }
    // A damaged link cuts a chain short: what lies behind it is kept.
    if (damaged_count != 0)
        return 0;
    for (unsigned i = 0; i < ZKFLASH_BLOCKS; i++) {
        if (!leftover[i])
            continue;
        if (const uint8_t rc = zkflash_block_release(block_address(i)))
            return rc;
        h->free_count++;
    }
    return 0;
}

uint8_t repair_custom_chain(zkflash_handle *h, uint32_t second)
{
    if (h->cust_block == ZKFLASH_NONE && second == ZKFLASH_NONE)
        return 0;
    if (h->cust_block == ZKFLASH_NONE) {
        // The head lost its header: rebuild it where the second block says.
        const zkflash_header sh = zkflash_header_read(second);
        const uint32_t head = sh.w[ZKFLASH_W_PREV];
        if (!zkflash_is_block_start(head) || zkflash_header_read(head).w[ZKFLASH_W_MAGIC] != ZKFLASH_NONE)
            return 0;
        const zkflash_header built = zkflash_header_make(ZKFLASH_MAGIC_CUST, ZKFLASH_NONE, ZKFLASH_NONE, 0,
                                                         sh.w[ZKFLASH_W_COUNT], ZKFLASH_NONE, second);
        if (const uint8_t rc = zkflash_header_write(head, built))
            return rc;
        h->free_count--;
        // Recorded at once: a handle without it would let a custom
        // allocation in this run build a second chain beside it.
        h->cust_block = head;
        return 0;
    }
    return repair_chain(h, h->cust_block, ZKFLASH_MAGIC_CUST, false, 0);
}

}  // namespace

uint8_t zkflash_chip(uint8_t rc)
{
    zk7310_cfg_section->__cfg_flash_error_state = rc;
    if (rc != 0)
        zk7310_cfg_section->__cfg_zkflash_error_state = rc;
    return rc;
}

void zkflash_error_set(uint32_t code) { zk7310_cfg_section->__cfg_zkflash_error_state = code; }

bool zkflash_is_block_start(uint32_t address)
{
    return address >= ZKFLASH_MANAGED_START && address < ZKFLASH_MANAGED_END &&
           (address - ZKFLASH_MANAGED_START) % ZKFLASH_BLOCK_SIZE == 0;
}

bool zkflash_is_magic(uint32_t word)
{
    switch (word) {
    case ZKFLASH_MAGIC_APPL:
    case ZKFLASH_MAGIC_PARA:
    case ZKFLASH_MAGIC_HEAD:
    case ZKFLASH_MAGIC_DATA:
    case ZKFLASH_MAGIC_NVDA:
    case ZKFLASH_MAGIC_CUST:
        return true;
    default:
        return false;
    }
}

bool zkflash_header_sane(const zkflash_header &h)
{
    if (!indices_ok(h))
        return false;
    if (h.w[ZKFLASH_W_SIZE] != ZKFLASH_HEADER_SIZE || h.w[ZKFLASH_W_VERSION] != ZKFLASH_STRUCT_VERSION)
        return false;
    const uint32_t count = h.w[ZKFLASH_W_COUNT], seq = h.w[ZKFLASH_W_SEQ];
    if (count == 0 || count > ZKFLASH_BLOCKS || seq >= count)
        return false;
    if (!link_ok(h.w[ZKFLASH_W_PREV]) || !link_ok(h.w[ZKFLASH_W_NEXT]))
        return false;
    const uint32_t magic = h.w[ZKFLASH_W_MAGIC], p2 = h.w[ZKFLASH_W_P2];
    // Complete, or a copy not yet committed.
    return (magic != ZKFLASH_MAGIC_HEAD && magic != ZKFLASH_MAGIC_NVDA) || p2 == 0 || copy_pending(p2);
}

zkflash_header zkflash_header_read(uint32_t block)
{
    uint16_t hw[2 * ZKFLASH_HEADER_WORDS];
    flash7310_block_read16(block, 2 * ZKFLASH_HEADER_WORDS, hw);
    zkflash_header h;
    for (unsigned i = 0; i < ZKFLASH_HEADER_WORDS; i++)
        h.w[i] = uint32_t(hw[2 * i]) << 16 | hw[2 * i + 1];
    return h;
}

zkflash_header zkflash_header_make(uint32_t magic, uint32_t p1, uint32_t p2, uint32_t seq, uint32_t count,
                                   uint32_t prev, uint32_t next)
{
    zkflash_header h = zkflash_free_header();
    h.w[ZKFLASH_W_MAGIC] = magic;
    h.w[ZKFLASH_W_P1] = p1;
    h.w[ZKFLASH_W_P2] = p2;
    h.w[ZKFLASH_W_SEQ] = seq;
    h.w[ZKFLASH_W_COUNT] = count;
    h.w[ZKFLASH_W_PREV] = prev;
    h.w[ZKFLASH_W_NEXT] = next;
    h.w[ZKFLASH_W_SIZE] = ZKFLASH_HEADER_SIZE;
    h.w[ZKFLASH_W_VERSION] = ZKFLASH_STRUCT_VERSION;
    return h;
}

zkflash_header zkflash_free_header()
{
    zkflash_header h;
    for (uint32_t &w : h.w)
        w = ZKFLASH_NONE;
    h.w[ZKFLASH_W_MARK] = ZKFLASH_VALID;
    return h;
}

uint8_t zkflash_header_write(uint32_t block, const zkflash_header &h)
{
    uint16_t hw[2 * ZKFLASH_HEADER_WORDS];
    for (unsigned i = 0; i < ZKFLASH_HEADER_WORDS; i++) {
        hw[2 * i] = uint16_t(h.w[i] >> 16);
        hw[2 * i + 1] = uint16_t(h.w[i]);
    }
    return zkflash_chip(flash7310_block_write16(block, 2 * ZKFLASH_HEADER_WORDS, hw));
}

uint8_t zkflash_block_release(uint32_t block)
{
    const uint32_t mark = block + 4 * ZKFLASH_W_MARK;
    if (const uint8_t rc = zkflash_chip(flash7310_write32(mark, ZKFLASH_RELEASE)))
        return rc;
    if (const uint8_t rc = zkflash_chip(flash7310_clear(block, 4)))
        return rc;
    return zkflash_chip(flash7310_write32(mark, ZKFLASH_VALID));
}

void zkflash_vcm_register()
{
    vcm_module_entry *e = vcm_module_register(VCM_ID_FLASH, vcm_module_find(VCM_ID_HBLIB7310, nullptr),
                                              "Flash Administration Module", ZkFlashVerMar, ZkFlashVerMir,
                                              ZkFlashVerMai, ZkFlashVerSpb, ZkFlashVerSpn, ZkFlashVerPlv, 0, 0);
    vcm_module_status_set(e, 1);
}

void zkflash_init(zkflash_handle *handle)
{
    flash7310_flash_timeouts_get();
    zkflash_handle_get(handle);
}

void zkflash_handle_get(zkflash_handle *h)
{
    handle_reset(h);
    const bool by_mark = zk7310_cfg_section->__cfg_revision >= FIRST_REPAIR_REVISION;
    int incomplete_block = -1;
    uint32_t second_cust = ZKFLASH_NONE;
    dropped drop;
    damaged_count = 0;

    for (unsigned i = 0; i < ZKFLASH_BLOCKS; i++) {
        const uint32_t addr = block_address(i);
        h->block_addr[i] = addr;
        zkflash_header hd = zkflash_header_read(addr);

        // 2a: a header whose valid mark was never written gets it now; one
        // whose other words are not complete either is left incomplete.
        if (zkflash_is_magic(hd.w[ZKFLASH_W_MAGIC]) && hd.w[ZKFLASH_W_MARK] == ZKFLASH_NONE &&
            zkflash_header_sane(hd)) {
            zkflash_header done = zkflash_free_header();
            for (unsigned w = 0; w < ZKFLASH_W_MARK; w++)
                done.w[w] = hd.w[w];
            if (zkflash_header_write(addr, done))
                return;
            hd = zkflash_header_read(addr);
        }

        // 2b: repair. Without the valid mark, or with a header the
        // administration cannot have written (a write cut short), the block
        // is incomplete. A used block whose header was written whole with a
        // word that fails the checks, or with a mark no write leaves, is
        // damaged, not interrupted. It is kept as it is and reported.
        const bool used = hd.w[ZKFLASH_W_MAGIC] != ZKFLASH_NONE;
        const uint32_t mark = hd.w[ZKFLASH_W_MARK];
        if (used && !mark_interrupted(mark) &&
            (mark != ZKFLASH_VALID || (!zkflash_header_sane(hd) && !write_cut_short(hd)))) {
            report_damaged(addr);
            classify(h, addr, hd, true, second_cust, drop);
            continue;
        }
        const bool incomplete = mark != ZKFLASH_VALID || (used && !zkflash_header_sane(hd));
        if (!by_mark) {
            uint32_t config = 0, status = 0;
            flash7310_query_block_status_read(addr, &config, 1);
            flash7310_status_read(addr, &status, 1);
            flash7310_reset();
            const bool unfinished_erase = config & 0x02u;
            const bool blank = hd.w[ZKFLASH_W_MAGIC] == ZKFLASH_NONE && hd.w[ZKFLASH_W_MARK] == ZKFLASH_NONE;
            if (blank && !unfinished_erase) {
                if (zkflash_header_write(addr, zkflash_free_header()))
                    return;
            } else if (unfinished_erase || incomplete) {
                // An erase the devices flag as unfinished, or a release or
                // header write cut short (marking it would leave a block
                // that no chain reaches): erased, then free.
                if (zkflash_chip(flash7310_clear(addr, 4)) || zkflash_header_write(addr, zkflash_free_header()))
                    return;
            }
            hd = zkflash_header_read(addr);
        } else {
            // A free block whose header holds more than the mark: a header
            // write that failed in the lanes of the use word. Nothing is
            // stored there, but programming over it would not verify.
            if (!used && !incomplete && !free_header_clean(hd)) {
                drop.block[drop.count++] = addr;
                continue;
            }
            // The incomplete block is repaired below and then counts as free.
            if (incomplete) {
                if (incomplete_block >= 0) {
                    zkflash_error_set(ZKFLASH_ERR_ERASE_INFO);
                    return;
                }
                incomplete_block = int(i);
                continue;
            }
        }

        // 2c
        classify(h, addr, hd, false, second_cust, drop);
    }
    for (unsigned i = 0; i < drop.count; i++) {
        if (zkflash_block_release(drop.block[i]))
            return;
        h->free_count++;
    }

    // 3: the incomplete block is erased (when the devices are idle and
    // clean) and given the free header.
    if (incomplete_block >= 0) {
        const uint32_t addr = block_address(unsigned(incomplete_block));
        uint32_t status = 0;
        flash7310_status_read(addr, &status, 1);
        if (status == FLASH7310_SR_READY && zkflash_chip(flash7310_clear(addr, 4)))
            return;
        if (zkflash_header_write(addr, zkflash_free_header()))
            return;
        h->free_count++;
    }

    if (h->head_block != ZKFLASH_NONE && repair_data_chains(h))
        return;
    if (repair_other_chains(h) || repair_custom_chain(h, second_cust))
        return;
    free_unreachable(h);
}

uint32_t zkflash_block_status_get(uint32_t address)
{
    if (address < ZKFLASH_MANAGED_START || address > ZKFLASH_MANAGED_END - 1)
        return 2;
    const uint32_t base = ZKFLASH_MANAGED_START + block_index(address) * ZKFLASH_BLOCK_SIZE;
    return io_read32(base) != ZKFLASH_NONE ? 1 : 0;
}

// This board has no application selector: always position 0.
uint32_t zkflash_switch_position_get() { return 0; }
uint32_t zkflash_appl_switch_position_get() { return zkflash_switch_position_get() >> 2; }
uint32_t zkflash_para_switch_position_get() { return zkflash_switch_position_get() & 3u; }

void zkflash_complete_free(zkflash_handle *h)
{
    for (uint32_t b = FLASH7310_WINDOW_START; b < FLASH7310_WINDOW_END; b += ZKFLASH_BLOCK_SIZE) {
        const zkflash_header hd = zkflash_header_read(b);
        if (zkflash_is_block_start(b) && hd.w[ZKFLASH_W_MAGIC] != ZKFLASH_NONE)
            h->free_count++;
        // A word 9 that cannot take the release mark (foreign contents) is
        // erased without it: the mark only tells a later scan what happened.
        const uint32_t mark = hd.w[ZKFLASH_W_MARK];
        if ((mark & ZKFLASH_RELEASE) == ZKFLASH_RELEASE) {
            if (zkflash_block_release(b))
                return;
        } else if (zkflash_chip(flash7310_clear(b, 4)) ||
                   zkflash_chip(flash7310_write32(b + 4 * ZKFLASH_W_MARK, ZKFLASH_VALID))) {
            return;
        }
    }
    h->appl_count = 0;
    h->data_count = 0;
    h->head_block = ZKFLASH_NONE;
    h->nvda_block = ZKFLASH_NONE;
    h->cust_block = ZKFLASH_NONE;
}

void zkflash_forget()
{
    flash7310_forget();
    damaged_count = 0;
}

unsigned zkflash_damaged_blocks() { return damaged_count; }

namespace {

struct error_text {
    uint32_t code;
    int number;
    const char *text;
};

constexpr error_text error_table[] = {
    {1, 160, "zkflash_chain_malloc: Invalid application switch assignment."},
    {2, 161, "zkflash_chain_malloc: Invalid parameter switch assignment."},
    {3, 162, "zkflash_chain_malloc: Application for this parameter set is not present in flash!"},
    {4, 163, "zkflash_chain_malloc: An other parameter set is assigned to the switch position!"},
    {5, 164, "zkflash_chain_malloc: An other application is assigned to the switch position!"},
    {6, 165, "zkflash_chain_malloc: Flight recorder is created already."},
    {7, 166, "zkflash_chain_malloc: Usage for the requested block is unknown!"},
    {8, 167, "zkflash_chain_malloc: Flash memory allocation error."},
    {10, 171, "zkflash module: Timeout was registered during flash access."},
    {11, 168, "zkflash_chain_malloc: No flight recorder header found."},
    {12, 173, "zkflash module: Number of queue handles exceed %d."},
    {15, 174, "zkflash module: Number of state handles exceed %d."},
    {16, 172, "zkflash module: Verification error. Written data are corrupt."},
    {17, 169, "zkflash_flight_rec_init: Error during memory allocation."},
    {18, 175, "zkflash_handle_get: illegal flash erase information. Please clear flash!"},
};

}  // namespace

void zkflash_error_handler()
{
    const uint32_t code = zk7310_cfg_section->__cfg_zkflash_error_state;
    for (const error_text &e : error_table) {
        if (e.code != code)
            continue;
        if (code == 12 || code == 15)
            msg_error_printf(MSG_SM_HBLIB, e.number, e.text, ZKFLASH_MAX_HANDLES);
        else
            msg_error_set(MSG_SM_HBLIB, e.number, e.text);
        break;
    }
    zkflash_error_set(0);
}
