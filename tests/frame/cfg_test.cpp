/*
 * Pins the memory layout of the configuration block and the small functions that read it. The
 * layout table pairs what the compiler makes of each field with the expected offset and width; the
 * first test compares the two and then checks that the rows cover the block without a hole. The
 * Cfg tests work on the mapped block from both sides, as the structure and as raw bytes, to show
 * the byte order and what the accessors return for boundary values, indexes past the end and an
 * unmapped address.
 */
#include "frame/cfg.h"

#include <algorithm>
#include <vector>

#include "platform/io.h"
#include "support/board_test.h"

namespace {

// The name serves the failure messages. Both halves are kept side by side, so a mistake in either
// one shows as a mismatch on that row.
struct field_row {
    const char *name;
    size_t at, width;  // from the record
    size_t offset, size;  // as the layout table gives them
};

// sizeof(zk7310_cfg::f) measures the member without an object. A field added to the structure
// needs a row with literal numbers; deriving them from the structure would make the comparison
// empty.
#define ROW(f, off, w) field_row{#f, offsetof(zk7310_cfg, f), sizeof(zk7310_cfg::f), off, w}

// Every field of the block with its offset and width (the aliases
// __cfg_start and __cfg_l2_cache_info are checked separately).
const field_row layout[] = {
    ROW(__cfg_comm_flag, 0x000, 4), ROW(__cfg_code_word_0, 0x004, 4), ROW(__cfg_code_word_1, 0x008, 4),
    ROW(__cfg_code_word_2, 0x00C, 4), ROW(__cfg_code_word_3, 0x010, 4), ROW(__cfg_keyprom_addr, 0x014, 4),
    ROW(__cfg_appl_addr, 0x018, 4), ROW(__cfg_hostmem_addr, 0x01C, 4), ROW(__cfg_io_config_addr, 0x020, 4),
    ROW(__cfg_reboot_flag, 0x024, 4), ROW(__cfg_host_subint, 0x028, 4), ROW(__cfg_vcm_version_high, 0x02C, 4),
    ROW(__cfg_vcm_version_low, 0x030, 4), ROW(__cfg_vcm_num_modules, 0x034, 4),
    ROW(__cfg_vcm_max_name_length, 0x038, 4), ROW(__cfg_vcm_valid_word, 0x03C, 4),
    ROW(__cfg_vcm_first_entry, 0x040, 4), ROW(__cfg_config_version, 0x044, 4),
    ROW(__cfg_btstrp_version, 0x048, 4), ROW(__cfg_pic_version, 0x04C, 4), ROW(__cfg_fl_rec_version, 0x050, 4),
    ROW(__cfg_boardname, 0x054, 4), ROW(__cfg_serial_nr, 0x058, 4), ROW(__cfg_version, 0x05C, 4),
    ROW(__cfg_revision, 0x060, 4), ROW(__cfg_sub_version, 0x064, 4), ROW(__cfg_cpu_clock, 0x068, 4),
    ROW(__cfg_bus_clock, 0x06C, 4), ROW(__cfg_global_ram_size, 0x070, 4), ROW(__cfg_flash_ram_size, 0x074, 4),
    ROW(__cfg_local_ram_size, 0x078, 4), ROW(__cfg_end_of_prog, 0x07C, 4), ROW(__cfg_stacksize, 0x080, 4),
    ROW(__cfg_hostmem_start, 0x084, 4), ROW(__cfg_hostmem_size, 0x088, 4), ROW(__cfg_except_flag, 0x08C, 4),
    ROW(__cfg_sel_flag, 0x090, 4), ROW(__cfg_STP, 0x094, 4), ROW(__cfg_STRP, 0x098, 4), ROW(__cfg_CQP, 0x09C, 4),
    ROW(__cfg_AQP, 0x0A0, 4), ROW(__cfg_HostService_Struct, 0x0A4, 4), ROW(__cfg_MallocSecStart, 0x0A8, 4),
    ROW(__cfg_MallocSecEnd, 0x0AC, 4), ROW(__cfg_MallocSecPtr, 0x0B0, 4), ROW(__cfg_ver_string_tbl_ptr, 0x0B4, 4),
    ROW(__cfg_slv_boot_flag, 0x0B8, 4), ROW(__cfg_overtemp_flag, 0x0BC, 4), ROW(__cfg_time_stamp_flag, 0x0C0, 4),
    ROW(__cfg_time_stamp_resolution, 0x0C4, 4), ROW(__cfg_register_dump, 0x0C8, 384),
    ROW(__cfg_exc_addr, 0x248, 4), ROW(__cfg_exc_srr1, 0x24C, 4), ROW(__cfg_exc_summary, 0x250, 4),
    ROW(__cfg_exc_counter, 0x254, 48), ROW(__cfg_msg_offs, 0x284, 4), ROW(__cfg_key_info_code, 0x288, 4),
    ROW(__cfg_keyprom, 0x28C, 32), ROW(__cfg_key_check_sum, 0x2AC, 4), ROW(__cfg_io_config, 0x2B0, 340),
    ROW(__cfg_io_cfg_check_sum, 0x404, 4), ROW(__cfg_board_temp, 0x408, 4), ROW(__cfg_board_temp_max, 0x40C, 4),
    ROW(__cfg_board_temp_min, 0x410, 4), ROW(__cfg_ppc_temp, 0x414, 4), ROW(__cfg_ppc_temp_max, 0x418, 4),
    ROW(__cfg_ppc_temp_min, 0x41C, 4), ROW(__cfg_vol, 0x420, 4), ROW(__cfg_vol_max, 0x424, 4),
    ROW(__cfg_vol_min, 0x428, 4), ROW(__cfg_io_module_flag, 0x42C, 32), ROW(__cfg_ppc_appl, 0x44C, 256),
    ROW(__cfg_appl_date, 0x54C, 16), ROW(__cfg_loader_version, 0x55C, 2), ROW(__cfg_loader_filler, 0x55E, 2),
    ROW(__cfg_iabr, 0x560, 4), ROW(__cfg_kw_iabr, 0x564, 16), ROW(__cfg_exc_dsisr, 0x574, 4),
    ROW(__cfg_exc_dar, 0x578, 4), ROW(__cfg_cr_register_dump, 0x57C, 4), ROW(__cfg_xer_register_dump, 0x580, 4),
    ROW(__cfg_ctr_register_dump, 0x584, 4), ROW(__cfg_lr_register_dump, 0x588, 4),
    ROW(__cfg_data_cache_flushed, 0x58C, 4), ROW(__cfg_kw_cmd_server_valid, 0x590, 4),
    ROW(__cfg_kw_bfw_stop, 0x594, 4), ROW(__cfg_slvfw_start, 0x598, 4), ROW(__cfg_slvfw_size, 0x59C, 4),
    ROW(__cfg_memptr_temp_hostmem_start, 0x5A0, 4), ROW(__cfg_hostmem_temp_size, 0x5A4, 4),
    ROW(__cfg_temp_locked_hostmem_size, 0x5A8, 4), ROW(__cfg_zkflash_error_state, 0x5AC, 4),
    ROW(__cfg_flash_error_state, 0x5B0, 4), ROW(__cfg_memptr_flash_burn_end, 0x5B4, 4),
    ROW(__cfg_appl_switch_pos, 0x5B8, 4), ROW(__cfg_l2_cache_size, 0x5BC, 4), ROW(__cfg_cache_init_code, 0x5C0, 4),
    ROW(__cfg_zkqsx_flag, 0x5C4, 4), ROW(__cfg_bb_io_cfg, 0x5C8, 256), ROW(__cfg_bb_io_cfg_check_sum, 0x6C8, 4),
    ROW(__cfg_system_pld_fw_version, 0x6CC, 8), ROW(__cfg_host_pld_fw_version, 0x6D4, 8),
    ROW(__cfg_host_fw_version, 0x6DC, 8), ROW(__cfg_io_module_pld_fw_version, 0x6E4, 128),
    ROW(__cfg_operation_time_counter, 0x764, 4), ROW(__cfg_rtc_starttime_magic, 0x768, 4),
    ROW(__cfg_rtc_starttime_value, 0x76C, 12), ROW(__cfg_cn_runstate, 0x778, 4),
    ROW(__cfg_zkdaqmem_start, 0x77C, 4), ROW(__cfg_zkdaqmem_size, 0x780, 4),
    ROW(__cfg_ext_global_ram_size, 0x784, 4), ROW(__cfg_zkdaq_start_flag, 0x788, 4),
    ROW(__cfg_date_of_adjustment, 0x78C, 160), ROW(__cfg_io_module_pld_fw_version_from_IMBUS, 0x82C, 128),
    ROW(__cfg_appl_state, 0x8AC, 4), ROW(__cfg_appl_guid, 0x8B0, 16),
    ROW(__cfg_background_loop_counter, 0x8C0, 4), ROW(__cfg_host_ack, 0x8C4, 4), ROW(__cfg_host_time, 0x8C8, 8),
    ROW(__cfg_config_version_appl, 0x8D0, 4), ROW(__cfg_usb_shutdown_request, 0x8D4, 4),
    ROW(__cfg_usb_eject_request, 0x8D8, 4), ROW(__cfg_boot_fw_cmd_req, 0x8DC, 4),
    ROW(__cfg_boot_fw_cmd_ack, 0x8E0, 4), ROW(__cfg_boot_fw_debug_value, 0x8E4, 4),
    ROW(__cfg_zud_handshake, 0x8E8, 4), ROW(__cfg_kw_zud_file_load, 0x8EC, 16), ROW(__cfg_zud_file_size, 0x8FC, 4),
    ROW(__cfg_zud_file_start, 0x900, 4), ROW(__cfg_io_board_extension, 0x904, 4),
    ROW(__cfg_io_hw_compatibility_id, 0x908, 32),
};
#undef ROW

// Works in two passes: first each row against the structure, then the rows among themselves. The
// first pass cannot notice a field that has no row; the second can, because the missing bytes open
// a gap.
TEST(CfgLayout, EveryFieldAtItsOffsetAndWidthWithoutGaps)
{
    for (const auto &r : layout) {
        EXPECT_EQ(r.at, r.offset) << r.name;
        EXPECT_EQ(r.width, r.size) << r.name;
    }
    // The rows tile the whole block up to __cfg_end_of_cfg_struct.
    std::vector<field_row> rows(std::begin(layout), std::end(layout));
    // Sorted on the expected offset, so the table itself may be in any order.
    std::sort(rows.begin(), rows.end(), [](auto &a, auto &b) { return a.offset < b.offset; });
    // next is the first byte not yet covered. For example, the register dump at 0x0C8 with 384
    // bytes moves it to 0x248, where __cfg_exc_addr has to begin.
    size_t next = 0;
    for (const auto &r : rows) {
        EXPECT_EQ(r.offset, next) << "gap or overlap before " << r.name;
        next = r.offset + r.size;
    }
    // The last row, 0x908 plus 32 bytes, ends at 0x928, which is 2344.
    EXPECT_EQ(next, size_t{ZK7310_CFG_END_OF_CFG_STRUCT});
    EXPECT_EQ(sizeof(zk7310_cfg), size_t{2344});
    // An alias shares its offset with another field, so as a row it would count as an overlap.
    EXPECT_EQ(offsetof(zk7310_cfg, __cfg_start), offsetof(zk7310_cfg, __cfg_comm_flag));
    EXPECT_EQ(offsetof(zk7310_cfg, __cfg_l2_cache_info), offsetof(zk7310_cfg, __cfg_l2_cache_size));
}

// raw() gives the bytes as they lie in board memory, without the structure's byte-order handling,
// so a test can write through one view and read through the other.
class Cfg : public BoardTest {
protected:
    uint8_t *raw() { return board::unchecked<uint8_t>(ZK7310_CFG_ADDR); }
};

TEST_F(Cfg, FieldsAreBigEndianAtTheBoardAddress)
{
    // The rest mixes writes through zk7310_cfg_section with reads through raw(), which means
    // something only if both reach the same memory, hence the assert.
    ASSERT_EQ(zk7310_cfg_section, zk7310_cfg_block());
    zk7310_cfg_section->__cfg_version = 0x01020304u;
    zk7310_cfg_section->__cfg_loader_filler = 0xA1B2;
    zk7310_cfg_section->__cfg_register_dump.fpr[1][0] = 0x3FF00000u;  // f1 = 1.0, high word first
    uint8_t *p = raw();
    EXPECT_EQ(p[0x5C], 0x01);
    EXPECT_EQ(p[0x5F], 0x04);
    EXPECT_EQ(p[0x55E], 0xA1);
    EXPECT_EQ(p[0x55F], 0xB2);
    // The floating-point registers follow the first 128 bytes of the dump and take 8 bytes each,
    // so f1 starts at 0xC8 + 128 + 8. Its low word is not written here and must still be 0 for the
    // 64-bit value to match.
    EXPECT_EQ(load_be64(p + 0xC8 + 128 + 8), 0x3FF0000000000000ull);
    // Now the other way round: the bytes go in big-endian and the field must read them as 320.
    store_be32(p + 0x8AC, 320);
    EXPECT_EQ(zk7310_cfg_section->__cfg_appl_state, ZK7310_APPL_ENDED_EXCEPTION);
    EXPECT_EQ(ZK7310_CFG_FIELD_ADDR(__cfg_io_config), 0x030002B0u);
}

// Version decides first: 0 counts as older even at revision 99, and 2 as newer even at revision 0.
// At version 1 the change lies between revisions 19 and 20.
TEST_F(Cfg, GenerationTestAtItsBoundaries)
{
    // The rows with 0xFFFFFFFF would fail if the comparison were signed, since the value would
    // count as -1.
    struct { uint32_t version, revision; bool newer; } cases[] = {
        {0, 0, false}, {0, 99, false}, {1, 0, false}, {1, 19, false},
        {1, 20, true}, {1, 21, true}, {1, 0xFFFFFFFFu, true}, {2, 0, true}, {0xFFFFFFFFu, 0, true},
    };
    for (auto c : cases) {
        EXPECT_EQ(zk7310_is_new_generation(c.version, c.revision), c.newer) << c.version << "." << c.revision;
        // The form without arguments takes its numbers from the block, so both fields are stored
        // before it is called.
        zk7310_cfg_section->__cfg_version = c.version;
        zk7310_cfg_section->__cfg_revision = c.revision;
        EXPECT_EQ(zk7310_is_new_generation(), c.newer) << c.version << "." << c.revision;
    }
}

TEST_F(Cfg, IoConfigWordsAreReadThroughTheCheckedAddress)
{
    zk7310_cfg *c = zk7310_cfg_section;
    // zk7310_io_cfg_word() finds the words through this address field, not through the member, so
    // it has to be filled before the first read.
    c->__cfg_io_config_addr = ZK7310_CFG_FIELD_ADDR(__cfg_io_config);
    c->__cfg_io_config[ZK7310_IOCFG_CLASS + 3] = ZK7310_CLASS_DIO;
    c->__cfg_io_config[ZK7310_IOCFG_WORDS - 1] = 0x1234;
    EXPECT_EQ(zk7310_io_cfg_word(ZK7310_IOCFG_CLASS + 3), ZK7310_CLASS_DIO);
    EXPECT_EQ(zk7310_io_cfg_word(ZK7310_IOCFG_WORDS - 1), 0x1234);
    EXPECT_EQ(zk7310_io_cfg_word(ZK7310_IOCFG_WORDS), 0);  // past the words
    c->__cfg_io_config_addr = 0x00001000u;  // a bad firmware fill: nothing mapped there
    // An unmapped address gives 0 just like an index past the end, and an empty slot has class 0
    // too, so a caller cannot tell these apart.
    EXPECT_EQ(zk7310_io_cfg_word(ZK7310_IOCFG_CLASS), 0);
}

// The field at 0x904 is 4 bytes wide and holds words 0 and 1; word 2 and up lie in the 32-byte
// field behind it at 0x908.
TEST_F(Cfg, BoardExtensionWordsRunOnPastTheirField)
{
    uint8_t *p = raw();
    store_be16(p + 0x904 + 2 * 0, 0x3142);
    // Word 15 lies at 0x904 + 30 = 0x922.
    store_be16(p + 0x904 + 2 * 15, 0x0015);  // inside the compatibility identifiers
    EXPECT_EQ(zk7310_cfg_io_board_extension_word(0), 0x3142);
    EXPECT_EQ(zk7310_cfg_io_board_extension_word(15), 0x0015);
    EXPECT_EQ(zk7310_cfg_io_board_extension_word(16), 0);
}

}  // namespace
