/*
 * Translates the I/O configuration words into the lookup tables that drivers use: module addresses
 * grouped by kind, and one descriptor per interrupt line. zk7310_io_cfg_sections_set has to come
 * first, because both init functions read the words through the pointer it sets and take every
 * word as 0 while that pointer is null. zk7310_init_module_address and zk7310_init_int_descriptor
 * then each scan the slots and match class and type through zk7310_module_kind_find.
 * zk7310_virtual_class_set later changes single descriptors in place, and zk7310_idt_clear returns
 * all of this shared state to zero.
 */
#include "frame/idt.h"

#include <cstring>

#include "frame/cfg.h"
#include "frame/slot.h"
#include "platform/memory.h"

zk7310_int_descriptor zk7310_int_descriptor_table[ZK7310_INT_DESCRIPTORS];

uint32_t adc_tp1_address_table[ZK7310_MODULE_TABLE_SIZE];
uint32_t adc_tp3_address_table[ZK7310_MODULE_TABLE_SIZE];
uint32_t adc_tp4_address_table[ZK7310_MODULE_TABLE_SIZE];
uint32_t can_tp1_address_table[ZK7310_MODULE_TABLE_SIZE];
uint32_t dac_tp1_address_table[ZK7310_MODULE_TABLE_SIZE];
uint32_t dac_tp3_address_table[ZK7310_MODULE_TABLE_SIZE];
uint32_t dio_tp1_address_table[ZK7310_MODULE_TABLE_SIZE];
uint32_t dio_tp3_address_table[ZK7310_MODULE_TABLE_SIZE];
uint32_t dio_tp4_address_table[ZK7310_MODULE_TABLE_SIZE];
uint32_t ecu_tp1_address_table[ZK7310_MODULE_TABLE_SIZE];
uint32_t ip_tp1_address_table[ZK7310_MODULE_TABLE_SIZE];
uint32_t fpga_tp1_address_table[ZK7310_MODULE_TABLE_SIZE];
uint32_t aio_tp1_address_table[ZK7310_MODULE_TABLE_SIZE];

// The position in this array is also the index into the `used` counters of
// zk7310_init_module_address. Each (class, type) pair occurs once and none has class 0, so a slot
// whose words read 0 matches no kind.
const zk7310_module_kind zk7310_module_kinds[ZK7310_MODULE_KINDS] = {
    {0x10, 1, adc_tp1_address_table}, {0x10, 3, adc_tp3_address_table}, {0x10, 4, adc_tp4_address_table},
    {0x40, 1, can_tp1_address_table}, {0x20, 1, dac_tp1_address_table}, {0x20, 3, dac_tp3_address_table},
    {0x30, 1, dio_tp1_address_table}, {0x30, 3, dio_tp3_address_table}, {0x30, 4, dio_tp4_address_table},
    {0x50, 1, ecu_tp1_address_table}, {0x60, 1, ip_tp1_address_table},  {0x70, 1, fpga_tp1_address_table},
    {0x80, 1, aio_tp1_address_table},
};

uint16_t zk7310_module_descriptor_table[ZK7310_MODULE_TABLE_SIZE];

const be16 *zk7310_IO_cfg_section;
void *zk7310_bb_IO_cfg_section;
uint32_t zk7310_io_window1;
uint32_t zk7310_io_window2;

// The window setters come with board initialisation; until it is linked the
// tables are still built and only the translation registers are left alone.
void zk7310_set_dat2(uint32_t address) __attribute__((weak));
void zk7310_set_dat3(uint32_t address) __attribute__((weak));

namespace {

constexpr uint32_t WINDOW_STRIDE = 0x08000000u;
constexpr uint32_t SLOT_STRIDE = 0x200000u;
constexpr uint32_t MODULE_OFFSET = 0x06000006u;
constexpr uint32_t DESCRIPTOR_OFFSET = 0x16000006u;
constexpr unsigned FIRST_MODULE_LINE = 5;

// Word n of the I/O configuration; 0 while there is none (no firmware data).
uint16_t io_word(unsigned n)
{
    // The bound covers all word groups together, since callers pass a group offset plus a slot
    // number.
    if (zk7310_IO_cfg_section == nullptr || n >= ZK7310_IOCFG_WORDS)
        return 0;
    return zk7310_IO_cfg_section[n];
}

}  // namespace

int zk7310_module_kind_find(uint16_t mod_class, uint16_t mod_type)
{
    for (unsigned k = 0; k < ZK7310_MODULE_KINDS; ++k)
        if (zk7310_module_kinds[k].mod_class == mod_class && zk7310_module_kinds[k].mod_type == mod_type)
            return static_cast<int>(k);
    return -1;
}

void zk7310_io_cfg_sections_set()
{
    // the address comes from the firmware: only a mapped block is used
    uint32_t a = zk7310_cfg_section->__cfg_io_config_addr;
    // Requires zk7310_cfg_section to be set already. The length covers the whole word array, so a
    // block that is only partly mapped is not accepted.
    zk7310_IO_cfg_section = static_cast<const be16 *>(board::ptr(a, 2 * ZK7310_IOCFG_WORDS, board::READ));
    zk7310_bb_IO_cfg_section = zk7310_cfg_section->__cfg_bb_io_cfg;
}

namespace {

// The two address windows the slots use: the default pair 1/2 unless a slot
// names a higher window.
void window_pair(const be16 *io, uint32_t *w1, uint32_t *w2)
{
    *w1 = 1;
    *w2 = 2;
    // Each new maximum pushes the previous one down: slot windows 0, 3, 5 move the pair from 1/2
    // to 2/3 and then to 3/5. Values up to 2, or a null `io`, leave the default pair.
    for (unsigned i = 0; i < ZK7310_IO_SLOTS; ++i) {
        uint32_t win = io ? uint32_t(io[ZK7310_IOCFG_WINDOW + i]) : 0;
        if (win > *w2) {
            *w1 = *w2;
            *w2 = win;
        }
    }
}

}  // namespace

// The slot's own window number only selects one of the two windows in use; it is not multiplied in
// directly. With the default pair, slot 3 in window 1 gives 0x08000000 + 0x600000 + 0x06000006 =
// 0x0E600006. `io` must not be null here, although window_pair accepts that.
uint32_t zk7310_slot_module_address(const be16 *io, unsigned slot)
{
    uint32_t w1, w2;
    window_pair(io, &w1, &w2);
    uint32_t w = uint32_t(io[ZK7310_IOCFG_WINDOW + slot]) > w1 ? w2 : w1;
    return w * WINDOW_STRIDE + slot * SLOT_STRIDE + MODULE_OFFSET;
}

void zk7310_init_module_address()
{
    uint32_t w1, w2;
    window_pair(zk7310_IO_cfg_section, &w1, &w2);
    // A kind with fewer modules than entries reads 0 there, never a number that
    // could pass for an address.
    unsigned used[ZK7310_MODULE_KINDS] = {};
    for (const zk7310_module_kind &k : zk7310_module_kinds)
        std::memset(k.table, 0, sizeof(uint32_t) * ZK7310_MODULE_TABLE_SIZE);
    for (unsigned i = 0; i < ZK7310_IO_SLOTS; ++i) {
        int kind = zk7310_module_kind_find(io_word(ZK7310_IOCFG_CLASS + i), io_word(ZK7310_IOCFG_TYPE + i));
        if (kind < 0)
            continue;
        // Reached only with a configuration present, because without one each slot has class 0 and
        // was skipped above; that keeps the pointer non-null. Entries are packed in slot order:
        // two modules of one kind in slots 2 and 7 become entries 0 and 1.
        zk7310_module_kinds[kind].table[used[kind]++] = zk7310_slot_module_address(zk7310_IO_cfg_section, i);
    }
    zk7310_io_window1 = w1;
    zk7310_io_window2 = w2;
    // An unlinked weak function has a null address, so the test must precede the call. The default
    // pair passes 0x0E000006 here and 0x16000006 to the second setter.
    if (zk7310_set_dat2)
        zk7310_set_dat2(w1 * WINDOW_STRIDE + MODULE_OFFSET);
    if (zk7310_set_dat3)
        zk7310_set_dat3(w2 * WINDOW_STRIDE + MODULE_OFFSET);
}

void zk7310_init_int_descriptor()
{
    for (zk7310_int_descriptor &d : zk7310_int_descriptor_table) {
        void *wb = d.word_receiver;  // the ECU driver's; initialisation leaves it
        // Receiver and sender are dropped along with the rest, so drivers have to install theirs
        // after this function has run, not before.
        d = zk7310_int_descriptor{};
        d.word_receiver = wb;
    }
    const bool newer = zk7310_is_new_generation();
    // Exclusive bound: module lines run from 5 to 24 on the newer generation and from 5 to 16 on
    // the older.
    const unsigned line_count = newer ? 25 : 17;
    bool dio1_present = false;
    for (unsigned i = 0; i < ZK7310_IO_SLOTS; ++i) {
        uint32_t mask;
        if (newer)
            mask = (io_word(ZK7310_IOCFG_LINES_17_24 + i) & 0xFFu) << 16 |
                   (io_word(ZK7310_IOCFG_LINES_9_16 + i) & 0xFFu) << 8 | (io_word(ZK7310_IOCFG_LINES_1_8 + i) & 0xFFu);
        else
            mask = (static_cast<uint32_t>(io_word(ZK7310_IOCFG_LINES_9_16 + i)) << 8 |
                    (io_word(ZK7310_IOCFG_LINES_1_8 + i) & 0xFFu)) & 0xFFFFu;
        const uint16_t cls = io_word(ZK7310_IOCFG_CLASS + i);
        const uint16_t type = io_word(ZK7310_IOCFG_TYPE + i);
        const int kind = zk7310_module_kind_find(cls, type);
        uint16_t per_kind = 0;  // the slot's lines of its own kind
        for (unsigned line = FIRST_MODULE_LINE; line < line_count; ++line) {
            if (!(mask & (1u << (line - 1))))
                continue;
            // When two slots name the same line, the later slot overwrites class, type, slot and
            // address.
            zk7310_int_descriptor &d = zk7310_int_descriptor_table[line];
            d.cls = cls;
            d.type = type;
            d.slot = i;
            d.address = i * SLOT_STRIDE + DESCRIPTOR_OFFSET;
            if (kind >= 0)
                d.index = per_kind++;
            if (cls == ZK7310_CLASS_DIO && type == 1)
                dio1_present = true;
        }
    }
    // Free lines: numbered for the drivers that claim them with a virtual class.
    if (!newer || dio1_present) {
        // Unlike the per-slot index above, this number runs over all free lines of the board. On a
        // newer board without a DIO type 1 module the unused lines keep class 0 instead.
        uint16_t running = 0;
        // The limit is 16 on both generations, so an unused line from 17 to 24 is not turned into
        // a free one.
        for (unsigned line = FIRST_MODULE_LINE; line <= 16; ++line) {
            zk7310_int_descriptor &d = zk7310_int_descriptor_table[line];
            if (d.cls != 0)
                continue;
            d.cls = ZK7310_CLASS_FREE;
            d.type = 1;
            d.index = running++;
        }
    }
}

int zk7310_bb_hw_config_section_get(uint16_t mod_class, uint16_t mod_type, unsigned n, void **out)
{
    if (!zk7310_is_new_generation())
        return ZK7310_IO_OLD_GENERATION;
    auto *rec = static_cast<zk7310_bb_io_cfg_rec *>(zk7310_bb_IO_cfg_section);
    if (rec == nullptr)
        return ZK7310_IO_NOT_FOUND;
    unsigned found = 0;
    for (unsigned r = 0; r < ZK7310_BB_IO_RECORDS; ++r) {
        if (rec[r].cls != mod_class || rec[r].type != mod_type)
            continue;
        // Counting starts at 1, so n = 0 matches nothing and ends as not found. `out` receives a
        // pointer into the configuration section itself, not a copy, and is left untouched on
        // every other result.
        if (++found == n) {
            *out = &rec[r];
            return ZK7310_IO_OK;
        }
    }
    return ZK7310_IO_NOT_FOUND;
}

int zk7310_virtual_class_set(uint32_t module_address, uint16_t mod_class, uint16_t mod_type)
{
    // The line is looked up by the low byte alone: 0x12FF searches for class 0xFF, while the full
    // 0x12FF is what gets stored.
    const uint16_t base_class = mod_class & 0xFFu;
    uint16_t line = 0;
    int rc = zk7310_get_hw_interrupt(module_address, base_class, mod_type, &line);
    if (rc != ZK7310_IO_OK)
        return rc;
    zk7310_int_descriptor &d = zk7310_int_descriptor_table[line];
    // Once a class with a non-zero high byte is stored, this comparison fails, so a line that is
    // already marked cannot be marked again until the table is rebuilt.
    if (d.cls != base_class || d.type != mod_type)
        return ZK7310_IO_NOT_FOUND;
    d.cls = mod_class;
    return ZK7310_IO_OK;
}

void zk7310_idt_clear()
{
    // Clears word_receiver too, which zk7310_init_int_descriptor deliberately carries over.
    std::memset(static_cast<void *>(zk7310_int_descriptor_table), 0, sizeof zk7310_int_descriptor_table);
    for (const zk7310_module_kind &k : zk7310_module_kinds)
        std::memset(k.table, 0, sizeof(uint32_t) * ZK7310_MODULE_TABLE_SIZE);
    std::memset(zk7310_module_descriptor_table, 0, sizeof zk7310_module_descriptor_table);
    zk7310_IO_cfg_section = nullptr;
    zk7310_bb_IO_cfg_section = nullptr;
    zk7310_io_window1 = zk7310_io_window2 = 0;
}

namespace {
// A fresh board starts from the load state of the tables.
[[maybe_unused]] const bool forget_registered = [] {
    // Runs during static initialisation; the bool exists only to give the lambda a place to
    // execute.
    board::memory_clear_hook(zk7310_idt_clear);
    return true;
}();
}  // namespace
