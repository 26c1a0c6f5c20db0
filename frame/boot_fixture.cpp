/*
 * Builds the memory contents and device models that a simulated board starts from. apply() maps
 * and clears global memory, writes the configuration block, the I/O slot words, the checksums and
 * the optional version registry, then sets the time base and installs the device models. The order
 * matters: the slot writer reads the board version and the I/O configuration address back from the
 * block, and the CAN FD module's address is worked out from the finished slot words. The boot ROM
 * word is a single static, so one value serves the whole process.
 */
#include "frame/boot_fixture.h"

#include <algorithm>
#include <cstring>

#include "frame/idt.h"
#include "host/vcm.h"
#include "platform/canfd_module.h"
#include "platform/cpu.h"
#include "platform/intc_model.h"
#include "platform/io.h"

namespace {

// The boot ROM's revision word: read-only, the upper half reads 0.
uint16_t boot_rom_word;

// Narrow reads see the word in big-endian order. For revision 3.12 it is 0x1E00: two bytes at
// offset 2 need no shift and give 0x1E00, two bytes at offset 0 shift by 16 and give 0, and one
// byte at offset 2 shifts by 8 and gives 0x1E.
uint32_t boot_rom_read(void *, uint32_t off, unsigned width)
{
    uint32_t v = boot_rom_word;
    if (width == 4)
        return v;
    unsigned shift = 8 * (4 - width - (off & 3u));
    return (v >> shift) & (width == 2 ? 0xFFFFu : 0xFFu);
}

void boot_rom_write(void *, uint32_t, uint32_t, unsigned) {}

zk7310_slot_cfg layout_slot(zk7310_io_layout layout, unsigned slot)
{
    // Line numbers start at 1, so line(5) is 0x10.
    auto line = [](unsigned n) { return 1u << (n - 1); };
    switch (layout) {
    case zk7310_io_layout::empty:
        return {};
    case zk7310_io_layout::canfd_ip:
        if (slot == 0)
            return {ZK7310_CLASS_IP, 1, line(5), 1, 3};
        return {};
    case zk7310_io_layout::mixed:
        // Both windows, several kinds, two lines in one slot, and a line
        // above 16 (dropped on the older generation).
        switch (slot) {
        case 0: return {ZK7310_CLASS_IP, 1, line(5), 1, 1};
        case 1: return {ZK7310_CLASS_DIO, 1, line(6) | line(7), 1, 0};
        case 2: return {ZK7310_CLASS_CAN, 1, line(8), 1, 0};
        case 3: return {ZK7310_CLASS_ADC, 4, line(9), 1, 0};
        case 5: return {ZK7310_CLASS_ECU, 1, line(10), 2, 0};
        case 6: return {ZK7310_CLASS_DAC, 3, 0, 2, 0};
        case 8: return {ZK7310_CLASS_FPGA, 1, line(11) | line(17), 2, 0};
        case 9: return {ZK7310_CLASS_AIO, 1, line(12), 2, 0};
        // Slots 4, 7 and 10 to 15 stay empty, which leaves gaps between the used ones.
        default: return {};
        }
    }
    return {};
}

// The PC tool writes the application's path as little-endian 32-bit words
// into the big-endian block: each word's bytes reversed (the test runtime
// turns them back when it takes the application name from there).
void put_host_words(char *dst, size_t size, const char *text)
{
    std::memset(dst, 0, size);
    // One byte is held back so that a zero always follows the text. "Aurelia_M3" becomes "eruA",
    // "_ail", then two zeros and "3M". The size must be a multiple of 4, because a partial last
    // word would be written past its end.
    const size_t n = std::min(std::strlen(text), size - 1);
    for (size_t i = 0; i < n; ++i)
        dst[i / 4 * 4 + 3 - i % 4] = text[i];
}

// A plain sum, not folded to 16 bits; even 170 words of 0xFFFF stay far below the 32-bit limit.
uint32_t sum16(const be16 *w, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i < n; i++)
        s += w[i];
    return s;
}

vcm_module_entry *entry_at(uint32_t a) { return board::unchecked<vcm_module_entry>(a); }

void fill_entry(vcm_module_entry *e, uint32_t id, const char *name, uint32_t vh, uint32_t kind)
{
    // Leaves the links and the memory offset and length at 0 for the caller to fill in, and a zero
    // after the longest name.
    std::memset(e, 0, sizeof *e);
    e->id = id;
    e->status = VCM_STATUS_RUNNING;
    e->version_high = vh;
    e->kind = kind;
    std::strncpy(e->name, name, VCM_NAME_LENGTH - 1);
}

// Header, the registry's own entry 1001 with its change counter, and (newer
// boot firmware) the firmware's entries, all linked as top-level siblings in
// registration order. The valid word is written last.
void write_registry(const boot_firmware_fixture &fw, bool fw_entries)
{
    zk7310_cfg *c = zk7310_cfg_block();
    c->__cfg_vcm_version_high = VCM_FORMAT_VERSION_HIGH;
    c->__cfg_vcm_version_low = VCM_FORMAT_VERSION_LOW;
    c->__cfg_vcm_max_name_length = VCM_NAME_LENGTH;

    uint32_t a = ZK7310_FW_REGISTRY_ADDR;
    vcm_module_entry *vcm = entry_at(a);
    fill_entry(vcm, VCM_ID_VCM, "Version Control Module", vcm_version_high_word(1, 9, 1, VCM_SPB_RELEASE),
               VCM_KIND_VCM);
    uint32_t counter = a + VCM_ENTRY_SIZE;
    store_be32(board::unchecked(counter), 0);
    // The registry holds offsets from the start of the block, not addresses: entry 1001 itself is
    // at 0x928.
    vcm->mem_offs = counter - ZK7310_CFG_ADDR;
    vcm->mem_length = 4;
    uint32_t count = 1;
    c->__cfg_vcm_first_entry = a - ZK7310_CFG_ADDR;

    if (fw_entries) {
        struct fw_entry {
            uint32_t id;
            const char *name;
            unsigned major, minor;
        } const list[] = {
            {VCM_ID_BOOT_FIRMWARE, "Boot Firmware", fw.boot_fw_major, fw.boot_fw_minor},
            {VCM_ID_FW_SYSTEM_PLD, "System PLD Firmware", fw.system_pld_fw.major, fw.system_pld_fw.minor},
            {VCM_ID_FW_HOST_PLD, "Host IF PLD Firmware", fw.host_pld_fw.major, fw.host_pld_fw.minor},
            {VCM_ID_FW_HOST, "Host IF Firmware", fw.host_fw.major, fw.host_fw.minor},
        };
        constexpr uint32_t n = sizeof list / sizeof list[0];
        vcm_module_entry *prev = vcm;
        for (uint32_t i = 0; i < n; i++) {
            uint32_t ea = ZK7310_FW_ENTRIES_ADDR + i * VCM_ENTRY_SIZE;
            // The memory blocks follow the complete array of entries, so entries and blocks
            // together end exactly where apply() starts the allocation section.
            uint32_t block = ZK7310_FW_ENTRIES_ADDR + n * VCM_ENTRY_SIZE + i * ZK7310_FW_ENTRY_BLOCK;
            vcm_module_entry *e = entry_at(ea);
            fill_entry(e, list[i].id, list[i].name,
                       vcm_version_high_word(list[i].major, list[i].minor, 0, VCM_SPB_RELEASE), VCM_KIND_MODULE);
            std::memset(board::unchecked(block), 0, ZK7310_FW_ENTRY_BLOCK);
            e->mem_offs = block - ZK7310_CFG_ADDR;
            e->mem_length = ZK7310_FW_ENTRY_BLOCK;
            // Both links get the same offset because the list is flat; the last entry keeps the
            // zeros from fill_entry().
            prev->sibling = ea - ZK7310_CFG_ADDR;
            prev->next = ea - ZK7310_CFG_ADDR;
            prev = e;
            count++;
        }
    }
    c->__cfg_vcm_num_modules = count;
    c->__cfg_vcm_valid_word = VCM_VALID_WORD;
}

}  // namespace

void zk7310_fixture_boot_rom_install(uint16_t revision_word)
{
    boot_rom_word = revision_word;
    board::io_map(ZK7310_BOOT_FW_REV_ADDR, 4, board::io_device{"boot ROM", boot_rom_read, boot_rom_write, nullptr});
}

// Needs __cfg_io_config_addr, version and revision to be in the block already. It leaves the
// checksum alone; apply() computes that after its last slot.
void zk7310_fixture_set_slot(unsigned slot, const zk7310_slot_cfg &s)
{
    if (slot >= ZK7310_IO_SLOTS)
        return;
    // Checks the whole 340-byte table at once, which covers the highest index used below, 148 +
    // 15.
    auto *w = static_cast<be16 *>(
        board::ptr(zk7310_cfg_section->__cfg_io_config_addr, 2 * ZK7310_IOCFG_WORDS, board::WRITE));
    if (!w)
        return;
    w[ZK7310_IOCFG_CLASS + slot] = s.cls;
    w[ZK7310_IOCFG_TYPE + slot] = s.type;
    w[ZK7310_IOCFG_VARIANT + slot] = s.variant;
    w[ZK7310_IOCFG_LINES_1_8 + slot] = static_cast<uint16_t>(s.lines & 0xFFu);
    w[ZK7310_IOCFG_LINES_9_16 + slot] = static_cast<uint16_t>((s.lines >> 8) & 0xFFu);
    w[ZK7310_IOCFG_WINDOW + slot] = s.window;
    w[ZK7310_IOCFG_LINES_17_24 + slot] =
        zk7310_is_new_generation() ? static_cast<uint16_t>((s.lines >> 16) & 0xFFu) : uint16_t{0};
}

std::array<zk7310_slot_cfg, ZK7310_IO_SLOTS> boot_firmware_fixture::slots() const
{
    std::array<zk7310_slot_cfg, ZK7310_IO_SLOTS> out;
    for (unsigned i = 0; i < ZK7310_IO_SLOTS; i++)
        out[i] = slot_override[i] ? *slot_override[i] : layout_slot(io_layout, i);
    return out;
}

void boot_firmware_fixture::apply()
{
    board::memory_init();
    // Points back to the fixed address before the slot writer and the generation test read through
    // it.
    zk7310_cfg_section = zk7310_cfg_block();
    zk7310_cfg *c = zk7310_cfg_block();

    const bool old_boot_fw = boot_fw_major <= 1 && boot_fw_minor <= 1;
    // Must match the length of the list in write_registry(), since the clear below and the
    // allocation start are both sized from it. Boot firmware 1.1 gives 0, 1.2 gives 4.
    const uint32_t fw_entries = old_boot_fw ? 0 : 4;
    const uint32_t entry_bytes = uint32_t{VCM_ENTRY_SIZE} + uint32_t{ZK7310_FW_ENTRY_BLOCK};
    const uint32_t malloc_sec = ZK7310_FW_ENTRIES_ADDR + fw_entries * entry_bytes;
    // A fresh power-up: nothing of an earlier run survives in what we own.
    std::memset(c, 0, malloc_sec - ZK7310_CFG_ADDR);

    // identity
    c->__cfg_config_version = ZK7310_CFG_CONFIG_VERSION_APPL;
    // Revision 3.12 is stored as 0x0003000C, a different packing from the boot ROM word.
    c->__cfg_btstrp_version = (boot_fw_major << 16) | boot_fw_minor;
    c->__cfg_pic_version = 0x00010004u;
    c->__cfg_boardname = boardname;
    c->__cfg_serial_nr = serial_nr;
    c->__cfg_version = version;
    c->__cfg_revision = revision;
    c->__cfg_sub_version = sub_version;
    c->__cfg_keyprom[ZK7310_KEYPROM_HW_VERSION] =
        static_cast<uint16_t>(keyprom_version < 0 ? version : static_cast<uint32_t>(keyprom_version));
    c->__cfg_keyprom[ZK7310_KEYPROM_HW_REVISION] =
        static_cast<uint16_t>(keyprom_revision < 0 ? revision : static_cast<uint32_t>(keyprom_revision));
    // Summed once both halfwords are in; the other fourteen are 0 from the clear, so the defaults
    // give 1 + 23 = 24.
    c->__cfg_key_check_sum = sum16(c->__cfg_keyprom, 16);

    // clocks and memory
    c->__cfg_cpu_clock = cpu_clock;
    c->__cfg_bus_clock = bus_clock;
    c->__cfg_global_ram_size = global_ram_size;
    c->__cfg_flash_ram_size = flash_ram_size;
    c->__cfg_local_ram_size = local_ram_size;
    c->__cfg_end_of_prog = end_of_prog;
    c->__cfg_hostmem_start = hostmem_start;
    c->__cfg_sel_flag = sel_flag;
    c->__cfg_l2_cache_size = l2_cache_size;
    // Only boards from revision 1.23 on carry external data-acquisition memory.
    c->__cfg_ext_global_ram_size = (version > 1 || (version == 1 && revision >= 23)) ? ext_global_ram_size : 0;
    // Start and pointer are equal because nothing has been allocated yet.
    c->__cfg_MallocSecStart = malloc_sec;
    c->__cfg_MallocSecPtr = malloc_sec;

    // raw sensor limits for the system controller's minimum setters
    c->__cfg_board_temp_max = 85;
    c->__cfg_board_temp_min = 0;
    c->__cfg_ppc_temp_max = 100;
    c->__cfg_ppc_temp_min = 0;
    c->__cfg_vol_max = 200;
    c->__cfg_vol_min = 150;

    // firmware
    c->__cfg_system_pld_fw_version = system_pld_fw;
    c->__cfg_host_pld_fw_version = host_pld_fw;
    c->__cfg_host_fw_version = host_fw;
    c->__cfg_loader_version = loader_version;
    c->__cfg_loader_filler = loader_filler;
    c->__cfg_host_subint = host_subint;
    put_host_words(c->__cfg_ppc_appl, sizeof c->__cfg_ppc_appl, appl_name ? appl_name : "");
    // A date of 15 or more characters is cut without a terminator by strncpy; the sixteenth byte
    // is still 0 from the clear.
    std::strncpy(c->__cfg_appl_date, appl_date ? appl_date : "", sizeof c->__cfg_appl_date - 1);

    // I/O configuration: the words live in the block itself
    c->__cfg_io_config_addr = ZK7310_CFG_FIELD_ADDR(__cfg_io_config);
    auto s = slots();
    for (unsigned i = 0; i < ZK7310_IO_SLOTS; i++)
        zk7310_fixture_set_slot(i, s[i]);
    // Has to follow the loop, or the sum would miss the slot words.
    c->__cfg_io_cfg_check_sum = sum16(c->__cfg_io_config, ZK7310_IOCFG_WORDS);
    for (unsigned r = 0; r < 4; r++) {
        c->__cfg_bb_io_cfg[r].cls = bb_records[r][0];
        c->__cfg_bb_io_cfg[r].type = bb_records[r][1];
    }
    // Covers all 128 halfwords, including the zero data bytes; the default records add up to 0x6F.
    c->__cfg_bb_io_cfg_check_sum =
        sum16(reinterpret_cast<const be16 *>(c->__cfg_bb_io_cfg), sizeof c->__cfg_bb_io_cfg / 2);

    // When this is skipped, the valid word stays 0 from the clear.
    if (registry)
        write_registry(*this, fw_entries != 0);

    // A bus clock of 0 leaves the time-base rate as it was; the default 100 MHz gives 25 MHz.
    if (bus_clock)
        board::time_set_rate(bus_clock / 4);
    if (install_devices) {
        zk7310_fixture_boot_rom_install(boot_fw_revision_word());
        // The controller changes at revision 1.20 but external memory starts at 1.23, so 1.20 to
        // 1.22 have the newer controller without that memory.
        board::intc_model_install(new_generation() ? board::intc_generation::newer : board::intc_generation::older);
        // an IP carrier holds the CAN FD module, in the window board initialisation gives it
        for (unsigned i = 0; i < ZK7310_IO_SLOTS; i++)
            if (s[i].cls == ZK7310_CLASS_IP && s[i].type == 1)
                board::canfd_module_install(zk7310_slot_module_address(c->__cfg_io_config, i));
    }
}
