/*
 * Keeps a registry of module entries, with their versions, status and memory blocks, in memory
 * that the host can read and write. Entries refer to each other by offsets from the configuration
 * section, and vcm_entry_at checks such an offset before a walk follows it. vcm_init has to run
 * first: it resets the header and registers the registry's own entry, whose memory block is a
 * change counter. Registration hangs a new entry at the tail of one chain through all entries and
 * of a second one among its siblings. Successful changes end in vcm_entry_changed, which bumps
 * that counter.
 */
#include "host/vcm.h"

#include <cstring>

#include "frame/cfg.h"
#include "frame/heap.h"
#include "platform/memory.h"

namespace {

uint32_t cfg_base() { return board::addr(zk7310_cfg_section); }

// The lists live in host-writable memory: a walk that has not ended after
// as many entries as are registered has met a loop or a torn link.
uint32_t walk_limit() { return zk7310_cfg_section->__cfg_vcm_num_modules + 1; }

// Last entry of the chain that `link` threads through, starting at `first`;
// null when the chain does not end within the walk limit.
vcm_module_entry *chain_tail(vcm_module_entry *first, be32 vcm_module_entry::*link)
{
    // The member pointer lets one walk serve both the next and the sibling chain.
    vcm_module_entry *e = first;
    for (uint32_t n = walk_limit(); e; n--) {
        if (n == 0)
            return nullptr;
        vcm_module_entry *next = vcm_entry_at(e->*link);
        // vcm_entry_at gives null for the end of a chain and for an offset it refuses. Only a link
        // that is really 0 marks a tail; appending behind a damaged link would cut off whatever
        // followed it.
        if (!next)
            return (e->*link == 0) ? e : nullptr;
        e = next;
    }
    return nullptr;
}

}  // namespace

// Unsigned arithmetic makes this work for blocks below the section too: with a base of 0x100,
// address 0x40 becomes 0xFFFFFF40, and adding the base again wraps back to 0x40. Offset 0 is
// reserved for "none".
uint32_t vcm_offset(const void *p) { return p ? board::addr(p) - cfg_base() : 0; }

vcm_module_entry *vcm_entry_at(uint32_t offset)
{
    if (offset == 0)
        return nullptr;
    uint32_t a = cfg_base() + offset;
    // Entries are only ever allocated in global memory; an offset the host
    // bent elsewhere must not let registration write into our own data.
    if ((a & 3) || a < board::GLOBAL_BASE || uint64_t(a) + sizeof(vcm_module_entry) > uint64_t(board::GLOBAL_BASE) + board::GLOBAL_SIZE)
        return nullptr;
    return board::ptr_as<vcm_module_entry>(a, board::READ | board::WRITE);
}

namespace {
// A replacement has to return word-aligned blocks in global memory, or vcm_entry_at will refuse
// the links to entries placed in them.
vcm_alloc_fn cfg_allocator;  // null: the global section
}

vcm_alloc_fn vcm_cfg_allocator_set(vcm_alloc_fn fn)
{
    vcm_alloc_fn previous = cfg_allocator;
    cfg_allocator = fn;
    return previous;
}

void *vcm_cfg_malloc(uint32_t length) { return cfg_allocator ? cfg_allocator(length) : malloc_global(length); }

uint32_t vcm_init()
{
    zk7310_cfg *cfg = zk7310_cfg_section;
    cfg->__cfg_vcm_version_high = VCM_FORMAT_VERSION_HIGH;
    cfg->__cfg_vcm_version_low = VCM_FORMAT_VERSION_LOW;
    cfg->__cfg_vcm_num_modules = 0;
    cfg->__cfg_vcm_max_name_length = VCM_NAME_LENGTH;
    cfg->__cfg_vcm_first_entry = 0;

    // The header must already show an empty list, since registration walks it. If this fails, self
    // is null, which the two setters below answer with -1, so no check is needed here.
    vcm_module_entry *self = vcm_module_register(VCM_ID_VCM, nullptr, "Version Control Module", 1, 9, 1,
                                                 VCM_SPB_RELEASE, 0, 0, 0, VCM_KIND_VCM);
    // Without the counter the registry still works; the host then sees no
    // memory block in entry 1001 and reads whenever it likes.
    if (auto *counter = static_cast<be32 *>(vcm_cfg_malloc(sizeof(be32)))) {
        *counter = 0;
        // The counter becomes reachable with this call, which already raises it to 1; the status
        // change below makes it 2.
        vcm_memory_ptr_set(self, counter, sizeof(be32));
    }
    vcm_module_status_set(self, VCM_STATUS_RUNNING);
    // Written last, when the header and the first entry are complete, so a host that waits for
    // this word does not see a half-built list.
    cfg->__cfg_vcm_valid_word = VCM_VALID_WORD;
    return VCM_VALID_WORD;
}

vcm_module_entry *vcm_module_register(uint32_t id, vcm_module_entry *parent, const char *name, unsigned mar,
                                      unsigned mir, unsigned mai, unsigned spb, unsigned spn, unsigned plv,
                                      uint32_t instance, uint32_t kind)
{
    zk7310_cfg *cfg = zk7310_cfg_section;
    vcm_module_entry *first = vcm_entry_at(cfg->__cfg_vcm_first_entry);
    if (cfg->__cfg_vcm_first_entry != 0 && !first)
        return nullptr;  // the header points outside global memory

    // Find both ends before allocating, so a damaged list costs no memory.
    vcm_module_entry *sibling_of = nullptr;  // entry whose sibling link takes the new one
    // With a parent the siblings are its children; without one they are the other top-level
    // entries, whose chain starts at the first entry. Registering A, then B under A, then C
    // without a parent gives A.child = B, A.sibling = C and the chain A, B, C through next.
    if (parent) {
        vcm_module_entry *child = vcm_entry_at(parent->child);
        if (parent->child != 0 && !child)
            return nullptr;
        if (child && !(sibling_of = chain_tail(child, &vcm_module_entry::sibling)))
            return nullptr;
    } else if (first && !(sibling_of = chain_tail(first, &vcm_module_entry::sibling))) {
        return nullptr;
    }
    vcm_module_entry *last = first ? chain_tail(first, &vcm_module_entry::next) : nullptr;
    if (first && !last)
        return nullptr;

    auto *e = static_cast<vcm_module_entry *>(vcm_cfg_malloc(sizeof(vcm_module_entry)));
    if (!e)
        return nullptr;
    // Clearing sets the links to 0, the end mark, and leaves a zero behind a name that strncpy
    // cuts at VCM_NAME_LENGTH - 1 characters.
    std::memset(static_cast<void *>(e), 0, sizeof *e);
    e->id = id;
    e->status = VCM_STATUS_REGISTERED;
    e->version_high = vcm_version_high_word(mar, mir, mai, spb);
    e->version_low = vcm_version_low_word(spn, plv);
    e->instance = instance;
    e->kind = kind;
    if (name)
        std::strncpy(e->name, name, VCM_NAME_LENGTH - 1);
    uint32_t off = vcm_offset(e);

    // The entry is linked only now that its fields are filled in, as the host may walk the list at
    // any time. No sibling_of means that this is the parent's first child.
    if (parent && !sibling_of)
        parent->child = off;
    else if (sibling_of)
        sibling_of->sibling = off;

    if (last)
        last->next = off;
    else
        cfg->__cfg_vcm_first_entry = off;

    // The count also sets the walk limit, so it has to grow with every linked entry, or later
    // walks would give up before the tail.
    cfg->__cfg_vcm_num_modules += 1;
    vcm_entry_changed();
    return e;
}

vcm_module_entry *vcm_module_find(uint32_t id, const vcm_module_entry *start)
{
    // The search begins behind start, not at it. Registration does not reject duplicate ids, so
    // passing the last hit back in finds the next entry with the same id.
    uint32_t off = start ? uint32_t(start->next) : uint32_t(zk7310_cfg_section->__cfg_vcm_first_entry);
    for (uint32_t n = walk_limit(); n > 0; n--) {
        vcm_module_entry *e = vcm_entry_at(off);
        if (!e)
            return nullptr;
        if (e->id == id)
            return e;
        off = e->next;
    }
    return nullptr;
}

int vcm_module_status_set(vcm_module_entry *entry, uint32_t status)
{
    if (!entry)
        return -1;
    entry->status = status;
    vcm_entry_changed();
    return 0;
}

uint32_t vcm_module_status_get(const vcm_module_entry *entry) { return entry ? uint32_t(entry->status) : 0; }

int vcm_memory_ptr_set(vcm_module_entry *entry, const void *block, uint32_t length)
{
    if (!entry)
        return -1;
    // The block is referred to, not copied, and must stay in place while the entry is in use. The
    // length stored with it is the upper bound that vcm_memory_update checks.
    entry->mem_offs = vcm_offset(block);
    entry->mem_length = length;
    vcm_entry_changed();
    return 0;
}

void *vcm_memory_ptr_get(const vcm_module_entry *entry)
{
    if (!entry || entry->mem_offs == 0)
        return nullptr;
    return board::unchecked(cfg_base() + entry->mem_offs);
}

int vcm_memory_update(vcm_module_entry *entry, const void *words, uint32_t length)
{
    if (!entry)
        return -1;
    if (length > entry->mem_length)
        return -3;
    // Only whole words are copied: a length of 10 moves 8 bytes and drops the last 2. A length
    // below 4 copies nothing, yet still counts as a change.
    uint32_t bytes = length / 4 * 4;
    if (bytes) {
        // The block's position is host-writable: copy only into mapped memory.
        void *block = entry->mem_offs ? board::ptr(cfg_base() + entry->mem_offs, bytes, board::WRITE) : nullptr;
        if (!block)
            return -1;
        std::memcpy(block, words, bytes);
    }
    vcm_entry_changed();
    return 0;
}

int vcm_version_update(vcm_module_entry *entry, unsigned mar, unsigned mir, unsigned mai, unsigned spb,
                       unsigned spn, unsigned plv)
{
    if (!entry)
        return -1;
    entry->version_high = vcm_version_high_word(mar, mir, mai, spb);
    entry->version_low = vcm_version_low_word(spn, plv);
    vcm_entry_changed();
    return 0;
}

vcm_version vcm_version_get(const vcm_module_entry *entry)
{
    if (!entry)
        return {0, 0};
    return {entry->version_high, entry->version_low};
}

int vcm_version_compare(const vcm_module_entry *entry, int mask, unsigned mar, unsigned mir, unsigned mai,
                        unsigned spb, unsigned spn, unsigned plv)
{
    if (!entry)
        return 0;
    // The fields are packed with the most significant one on top, so comparing the high words and
    // then the low words orders versions field by field: 1.9 is lower than 1.10, because 9 is
    // compared with 10 as a number. The result tells how the entry stands to the given version,
    // and is non-zero only if the mask asked for that outcome.
    uint32_t have_high = entry->version_high, have_low = entry->version_low;
    uint32_t want_high = vcm_version_high_word(mar, mir, mai, spb), want_low = vcm_version_low_word(spn, plv);
    if (have_high != want_high)
        return mask & (have_high < want_high ? VCM_CMP_LOWER : VCM_CMP_HIGHER);
    if (have_low != want_low)
        return mask & (have_low < want_low ? VCM_CMP_LOWER : VCM_CMP_HIGHER);
    return mask & VCM_CMP_EQUAL;
}

int uint2ch(char *buffer, uint32_t value)
{
    // Ten digits hold the largest value, 4294967295. They come out lowest first and are reversed
    // below; the do loop makes 0 print as "0". No terminator is written, so callers can go on at
    // the returned length.
    char digits[10];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    for (int i = 0; i < n; i++)
        buffer[i] = digits[n - 1 - i];
    return n;
}

int vcm_version_print(char *buffer, unsigned mar, unsigned mir, unsigned mai, unsigned spb, unsigned spn,
                      unsigned plv)
{
    // Fields as they would be stored: a version printed is a version packed.
    mar &= 0xFF, mir &= 0xFF, mai &= 0xFF, spb &= 0xFF, spn &= 0xFFFF, plv &= 0xFFFF;
    // 2, 1, 0 with a beta spb, spn 2 and plv 3 prints "2.1b2p3": a zero mai is left out, and spn
    // shows only for alpha and beta. The longest result, such as "255.255.255b65535p65535", needs
    // 24 bytes with its terminator.
    char *p = buffer;
    p += uint2ch(p, mar);
    *p++ = '.';
    p += uint2ch(p, mir);
    if (mai != 0) {
        *p++ = '.';
        p += uint2ch(p, mai);
    }
    if (spb == VCM_SPB_ALPHA || spb == VCM_SPB_BETA) {
        *p++ = spb == VCM_SPB_ALPHA ? 'a' : 'b';
        p += uint2ch(p, spn);
    }
    if (plv != 0) {
        *p++ = 'p';
        p += uint2ch(p, plv);
    }
    *p = '\0';
    return int(p - buffer);
}

int vcm_module_version_print(char *buffer, const vcm_module_entry *entry)
{
    // The buffer is left untouched in this case, not even terminated, so the caller has to look at
    // the returned length.
    if (!entry)
        return 0;
    uint32_t hi = entry->version_high, lo = entry->version_low;
    return vcm_version_print(buffer, hi >> 24, (hi >> 16) & 0xFF, (hi >> 8) & 0xFF, hi & 0xFF, lo >> 16, lo & 0xFFFF);
}

void vcm_entry_changed()
{
    vcm_module_entry *self = vcm_module_find(VCM_ID_VCM, nullptr);
    // During vcm_init the registry's own entry has no counter yet, and without memory for one it
    // never gets it; changes then simply go uncounted.
    if (!self || self->mem_offs == 0 || self->mem_length < sizeof(be32))
        return;
    // The offset is resolved and checked afresh on each change, because the host can rewrite it in
    // between. A position that is unmapped or not word-aligned skips the count instead of writing
    // there.
    if (auto *counter = static_cast<be32 *>(board::ptr(cfg_base() + self->mem_offs, sizeof(be32), board::WRITE)))
        if ((board::addr(counter) & 3) == 0)
            *counter += 1;
}
