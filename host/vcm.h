// The version registry: a tree of 88-byte entries in host-visible global
// memory through which the PC tool learns which modules the image contains,
// in which versions and states, and where their host-visible data lie.
//
// The header lies in the configuration block (words 0x2C-0x40). Links and
// memory-block positions are offsets from the configuration block's base, so
// the host can follow them in its own view of the memory. The registry takes
// no lock: registration runs at initialisation and in the background loop.
// Every operation accepts a null entry, so a failed registration can be
// passed on without checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/module_ids.h"
#include "platform/endian.h"

enum : uint32_t {
    VCM_VALID_WORD = 0xA56BDCE7u,
    VCM_FORMAT_VERSION_HIGH = 0x0109010Fu,  // registry format 1.9.1 release
    VCM_FORMAT_VERSION_LOW = 0,
    VCM_NAME_LENGTH = 32,                   // name field, at most 31 characters
    VCM_ENTRY_SIZE = 88,
};

// Entry status.
enum : uint32_t {
    VCM_STATUS_REGISTERED = 0,
    VCM_STATUS_RUNNING = 1,
    VCM_STATUS_REMOVED = 2,
};

// Entry kind given at registration.
enum : uint32_t {
    VCM_KIND_MODULE = 0,
    VCM_KIND_VCM = 1,
    VCM_KIND_SUBENTRY = 2,  // compiler entries, test-runtime channels
    VCM_KIND_TOOL = 4,      // tool and product versions
};

// Special-build codes.
enum : unsigned {
    VCM_SPB_ALPHA = 10,
    VCM_SPB_BETA = 11,
    VCM_SPB_RELEASE = 15,
};

// Compare masks: bit set = accept that outcome.
enum : int {
    VCM_CMP_LOWER = 1,
    VCM_CMP_EQUAL = 2,
    VCM_CMP_HIGHER = 4,
    VCM_CMP_AT_LEAST = VCM_CMP_EQUAL | VCM_CMP_HIGHER,
};

// Longest version text "255.255.255b65535p65535" and its NUL.
constexpr size_t VCM_VERSION_TEXT = 24;

struct vcm_module_entry {
    be32 id;
    be32 status;
    be32 version_high;  // mar << 24 | mir << 16 | mai << 8 | spb
    be32 version_low;   // spn << 16 | plv
    be32 reserved0;
    be32 reserved1;
    be32 sibling;       // offset of the next sibling, 0 = last
    be32 child;         // offset of the first child, 0 = none
    be32 next;          // offset of the next entry in registration order, 0 = last
    be32 instance;
    be32 mem_offs;      // offset of the memory block, 0 = none
    be32 mem_length;    // bytes
    be32 kind;
    be32 reserved2;
    char name[VCM_NAME_LENGTH];
};
static_assert(sizeof(vcm_module_entry) == VCM_ENTRY_SIZE);
static_assert(offsetof(vcm_module_entry, status) == 4);
static_assert(offsetof(vcm_module_entry, version_high) == 8);
static_assert(offsetof(vcm_module_entry, version_low) == 12);
static_assert(offsetof(vcm_module_entry, sibling) == 24);
static_assert(offsetof(vcm_module_entry, child) == 28);
static_assert(offsetof(vcm_module_entry, next) == 32);
static_assert(offsetof(vcm_module_entry, instance) == 36);
static_assert(offsetof(vcm_module_entry, mem_offs) == 40);
static_assert(offsetof(vcm_module_entry, mem_length) == 44);
static_assert(offsetof(vcm_module_entry, kind) == 48);
static_assert(offsetof(vcm_module_entry, name) == 56);

struct vcm_version {
    uint32_t high;
    uint32_t low;
};

// Version-word packing, shared with the host side. Each number is cut to
// its field: 8 bits for mar, mir, mai, spb; 16 bits for spn, plv.
constexpr uint32_t vcm_version_high_word(unsigned mar, unsigned mir, unsigned mai, unsigned spb)
{
    return (mar & 0xFFu) << 24 | (mir & 0xFFu) << 16 | (mai & 0xFFu) << 8 | (spb & 0xFFu);
}
constexpr uint32_t vcm_version_low_word(unsigned spn, unsigned plv)
{
    return (spn & 0xFFFFu) << 16 | (plv & 0xFFFFu);
}

// Sets up the header and the registry's own entry 1001 with its change
// counter; returns the valid word. The boot firmware runs this, never the
// application (the boot-firmware fixture calls it on the simulated board).
uint32_t vcm_init();

vcm_module_entry *vcm_module_register(uint32_t id, vcm_module_entry *parent, const char *name,
                                      unsigned mar, unsigned mir, unsigned mai, unsigned spb,
                                      unsigned spn, unsigned plv, uint32_t instance, uint32_t kind);
// First entry with the id in registration order after `start` (or from the first entry).
vcm_module_entry *vcm_module_find(uint32_t id, const vcm_module_entry *start);

int vcm_module_status_set(vcm_module_entry *entry, uint32_t status);  // 0, -1 for null
uint32_t vcm_module_status_get(const vcm_module_entry *entry);        // 0 for null

int vcm_memory_ptr_set(vcm_module_entry *entry, const void *block, uint32_t length);  // 0, -1
void *vcm_memory_ptr_get(const vcm_module_entry *entry);  // null for null or no block
// Copies length / 4 words, as they lie, into the entry's block: 0, -1 for a
// null entry, -3 when length exceeds the block.
int vcm_memory_update(vcm_module_entry *entry, const void *words, uint32_t length);

int vcm_version_update(vcm_module_entry *entry, unsigned mar, unsigned mir, unsigned mai, unsigned spb,
                       unsigned spn, unsigned plv);  // 0, -1
vcm_version vcm_version_get(const vcm_module_entry *entry);  // {0, 0} for null
// Mask AND 1 (entry lower), 2 (equal) or 4 (entry higher); 0 for null.
int vcm_version_compare(const vcm_module_entry *entry, int mask, unsigned mar, unsigned mir, unsigned mai,
                        unsigned spb, unsigned spn, unsigned plv);

// "4.5p2"-style text into `buffer` (at least VCM_VERSION_TEXT bytes); returns
// its length without the NUL.
int vcm_version_print(char *buffer, unsigned mar, unsigned mir, unsigned mai, unsigned spb, unsigned spn,
                      unsigned plv);
int vcm_module_version_print(char *buffer, const vcm_module_entry *entry);  // 0 for null

void vcm_entry_changed();  // bumps the change counter in entry 1001's block
void *vcm_cfg_malloc(uint32_t length);  // host-visible global memory

// The boot firmware lays the registry before the application's global
// section exists, at places of its own choosing: it routes the registry's
// allocations through its own allocator while it calls vcm_init and
// vcm_module_register, then sets null again (back to malloc_global).
// Returns the previous allocator.
using vcm_alloc_fn = void *(*)(uint32_t length);
vcm_alloc_fn vcm_cfg_allocator_set(vcm_alloc_fn fn);
int uint2ch(char *buffer, uint32_t value);  // decimal digits, no NUL; returns their number

// Offset from the configuration block's base <-> address, as stored in links.
uint32_t vcm_offset(const void *p);
vcm_module_entry *vcm_entry_at(uint32_t offset);  // null for 0 or an offset outside global memory
