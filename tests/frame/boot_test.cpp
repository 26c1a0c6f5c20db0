/*
 * Checks the configuration block, slot words and module registry that boot_firmware_fixture leaves
 * in board memory. A test sets the fixture's fields first and then calls apply(), which writes the
 * block; the checks read it back through c, through zk7310_io_cfg_word() or as registers. Fields
 * left alone give the newer board. The other cases change the revision, the boot firmware version,
 * the slot layout or the bus clock.
 */
#include "frame/boot_fixture.h"

#include <cstring>
#include <string>

#include "frame/intc.h"
#include "host/vcm.h"
#include "platform/cpu.h"
#include "platform/intc_model.h"
#include "platform/io.h"
#include "support/board_test.h"

namespace {

// c is set when the fixture object is built, before SetUp() runs, and is used for writes as well
// as reads. Registry links are byte offsets from the start of the block, so at() adds the block
// address to turn one into an entry.
class Boot : public BoardTest {
protected:
    zk7310_cfg *c = zk7310_cfg_block();
    static const vcm_module_entry *at(uint32_t off) { return board::unchecked<vcm_module_entry>(ZK7310_CFG_ADDR + off); }
};

TEST_F(Boot, DefaultIsTheNewerBoardWithTheModelsSlotLayout)
{
    boot_firmware_fixture fw;
    fw.apply();
    EXPECT_TRUE(zk7310_is_new_generation());
    EXPECT_EQ(c->__cfg_version, 1u);
    EXPECT_EQ(c->__cfg_revision, 23u);
    EXPECT_EQ(c->__cfg_keyprom[8], 1u);
    EXPECT_EQ(c->__cfg_keyprom[9], 23u);
    EXPECT_EQ(c->__cfg_bus_clock, 100000000u);
    EXPECT_EQ(board::time_rate(), 25000000u);
    EXPECT_EQ(c->__cfg_global_ram_size, board::GLOBAL_SIZE);
    EXPECT_EQ(c->__cfg_local_ram_size, board::LOCAL_SIZE);
    EXPECT_EQ(c->__cfg_ext_global_ram_size - 0x800000u, board::DAQ_SIZE);
    EXPECT_EQ(c->__cfg_sel_flag, 2u);
    EXPECT_GE(c->__cfg_host_fw_version.major, 4u);  // fast DAQ needs 4.5
    EXPECT_EQ(c->__cfg_system_pld_fw_version.fourth, 0u);  // not secured
    // as the PC tool writes it: little-endian words
    EXPECT_EQ(std::string(c->__cfg_ppc_appl, 13), std::string("eruA_ail\0\0" "3M\0", 13));

    // slot 0: the CAN FD module on an IP carrier, line 5, window 1, communication interface
    EXPECT_EQ(c->__cfg_io_config_addr, ZK7310_CFG_FIELD_ADDR(__cfg_io_config));
    EXPECT_EQ(zk7310_io_cfg_word(ZK7310_IOCFG_CLASS + 0), ZK7310_CLASS_IP);
    EXPECT_EQ(zk7310_io_cfg_word(ZK7310_IOCFG_TYPE + 0), 1);
    EXPECT_EQ(zk7310_io_cfg_word(ZK7310_IOCFG_LINES_1_8 + 0), 0x10);
    EXPECT_EQ(zk7310_io_cfg_word(ZK7310_IOCFG_WINDOW + 0), 1);
    EXPECT_GE(zk7310_io_cfg_word(ZK7310_IOCFG_VARIANT + 0), 3);
    for (unsigned s = 1; s < ZK7310_IO_SLOTS; s++)
        EXPECT_EQ(zk7310_io_cfg_word(ZK7310_IOCFG_CLASS + s), 0) << s;

    // the boot ROM word: 3.12, and the interrupt controller answers
    EXPECT_EQ(io_read32(ZK7310_BOOT_FW_REV_ADDR) & 0xFF80u, (3u << 11) | (12u << 7));
    // 0x1D00 is 3.10 in the same layout, 3 << 11 = 0x1800 plus 10 << 7 = 0x500, so 3.12 at 0x1E00
    // passes.
    EXPECT_GE(io_read32(ZK7310_BOOT_FW_REV_ADDR) & 0xFF80u, 0x1D00u);
    EXPECT_TRUE(board::intc_model_installed());
    EXPECT_EQ(io_read32(ZK7310_INTC_MASK32), 0xFFFFFFFFu);
}

TEST_F(Boot, RegistryHeaderOwnEntryAndFirmwareEntries)
{
    boot_firmware_fixture fw;
    fw.apply();
    EXPECT_EQ(c->__cfg_vcm_valid_word, VCM_VALID_WORD);
    EXPECT_EQ(c->__cfg_vcm_version_high, VCM_FORMAT_VERSION_HIGH);
    EXPECT_EQ(c->__cfg_vcm_max_name_length, 32u);
    ASSERT_EQ(c->__cfg_vcm_num_modules, 5u);

    const uint32_t ids[] = {VCM_ID_VCM, VCM_ID_BOOT_FIRMWARE, VCM_ID_FW_SYSTEM_PLD, VCM_ID_FW_HOST_PLD, VCM_ID_FW_HOST};
    uint32_t off = c->__cfg_vcm_first_entry;
    // sib starts equal to off, so the sibling check says nothing about the first entry; from the
    // second on it compares the two links of the entry before.
    uint32_t sib = off;
    for (uint32_t id : ids) {
        ASSERT_NE(off, 0u);
        const vcm_module_entry *e = at(off);
        EXPECT_EQ(e->id, id);
        EXPECT_EQ(e->status, 1u);
        EXPECT_EQ(sib, off) << "top-level siblings in registration order";
        EXPECT_NE(e->mem_offs, 0u);
        EXPECT_GE(e->mem_length, id == VCM_ID_VCM ? 4u : 20u);
        off = e->next;
        sib = e->sibling;
    }
    // An offset of 0 ends the list, so the fifth entry must be the last.
    EXPECT_EQ(off, 0u);
    const vcm_module_entry *vcm = at(c->__cfg_vcm_first_entry);
    EXPECT_EQ(vcm->kind, VCM_KIND_VCM);
    EXPECT_EQ(load_be32(board::unchecked(ZK7310_CFG_ADDR + vcm->mem_offs)), 0u);  // change counter
    EXPECT_EQ(at(vcm->next)->version_high, vcm_version_high_word(3, 12, 0, VCM_SPB_RELEASE));

    // the application's allocations start after everything the firmware put there
    uint32_t last_block = ZK7310_CFG_ADDR + at(at(at(at(vcm->next)->next)->next)->next)->mem_offs;
    EXPECT_GE(c->__cfg_MallocSecStart, last_block + ZK7310_FW_ENTRY_BLOCK);
    EXPECT_EQ(c->__cfg_MallocSecPtr, c->__cfg_MallocSecStart);
    EXPECT_EQ(c->__cfg_MallocSecStart % 8, 0u);
    EXPECT_LT(c->__cfg_MallocSecStart, c->__cfg_hostmem_start);
}

TEST_F(Boot, OlderGenerationAndOldBootFirmware)
{
    boot_firmware_fixture fw;
    fw.revision = 19;
    fw.boot_fw_major = 1;
    fw.boot_fw_minor = 1;
    fw.io_layout = zk7310_io_layout::mixed;
    fw.apply();
    EXPECT_FALSE(zk7310_is_new_generation());
    EXPECT_EQ(c->__cfg_ext_global_ram_size, 0u);
    // The low half of the big-endian word sits at + 2. All 16 bits are compared, so the seven
    // below the minor version must be 0 as well.
    EXPECT_EQ(io_read16(ZK7310_BOOT_FW_REV_ADDR + 2), (1u << 11) | (1u << 7));
    // the 16-bit controller: the upper lines do not exist
    board::intc_raise(17);
    EXPECT_EQ(board::intc_model_flags(), 0u);
    // lines above 16 are not written on this generation
    EXPECT_EQ(zk7310_io_cfg_word(ZK7310_IOCFG_LINES_17_24 + 8), 0);
    EXPECT_EQ(zk7310_io_cfg_word(ZK7310_IOCFG_LINES_9_16 + 8), 0x04);  // line 11
    // old boot firmware: only the registry's own entry, allocations from 0x03000A28
    EXPECT_EQ(c->__cfg_vcm_num_modules, 1u);
    // The configuration block ends at 0x03000928, so this start lies 0x100 bytes behind it.
    EXPECT_EQ(c->__cfg_MallocSecStart, 0x03000A28u);
}

TEST_F(Boot, VariantsAndOverridesAndAFreshPowerUp)
{
    boot_firmware_fixture fw;
    fw.revision = 21;  // newer generation without external DAQ memory
    fw.io_layout = zk7310_io_layout::mixed;
    fw.slot_override[1] = zk7310_slot_cfg{};  // empty the DIO slot
    fw.slot_override[15] = zk7310_slot_cfg{ZK7310_CLASS_DIO, 3, 1u << 23, 2, 0};
    c->__cfg_appl_state = 350;  // left over from an earlier run
    fw.apply();
    EXPECT_TRUE(zk7310_is_new_generation());
    EXPECT_EQ(c->__cfg_ext_global_ram_size, 0u);
    EXPECT_EQ(c->__cfg_appl_state, 0u);
    EXPECT_EQ(zk7310_io_cfg_word(ZK7310_IOCFG_CLASS + 1), 0);
    EXPECT_EQ(zk7310_io_cfg_word(ZK7310_IOCFG_LINES_1_8 + 1), 0);
    EXPECT_EQ(zk7310_io_cfg_word(ZK7310_IOCFG_CLASS + 15), ZK7310_CLASS_DIO);
    EXPECT_EQ(zk7310_io_cfg_word(ZK7310_IOCFG_LINES_17_24 + 15), 0x80);  // line 24
    EXPECT_EQ(zk7310_io_cfg_word(ZK7310_IOCFG_LINES_17_24 + 8), 0x01);   // line 17
    EXPECT_EQ(zk7310_io_cfg_word(ZK7310_IOCFG_WINDOW + 15), 2);

    // Applied over the first fixture without a reset between, so the loop also shows that slot 15
    // lost its override and its window 2.
    boot_firmware_fixture empty;
    empty.io_layout = zk7310_io_layout::empty;
    empty.bus_clock = 66000000;
    empty.apply();
    for (unsigned s = 0; s < ZK7310_IO_SLOTS; s++) {
        for (unsigned w : {ZK7310_IOCFG_CLASS, ZK7310_IOCFG_TYPE, ZK7310_IOCFG_LINES_1_8, ZK7310_IOCFG_LINES_9_16,
                           ZK7310_IOCFG_LINES_17_24})
            EXPECT_EQ(zk7310_io_cfg_word(w + s), 0) << w << "+" << s;
        EXPECT_EQ(zk7310_io_cfg_word(ZK7310_IOCFG_WINDOW + s), 1);  // every slot sits in window 1
    }
    // The time base runs at a quarter of the bus clock: 66 MHz / 4 = 16.5 MHz.
    EXPECT_EQ(board::time_rate(), 16500000u);
}

}  // namespace
