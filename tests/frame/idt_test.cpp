// The descriptor and module address tables built from the boot firmware's
// I/O configuration.
#include "frame/idt.h"

#include <vector>

#include "frame/boot_fixture.h"
#include "support/board_test.h"

namespace {

// Lines count from 1 while mask bits count from 0, so line(5) is 0x10. n has to lie in 1 to 32,
// because line(0) would shift by far more than the width of the word.
constexpr uint32_t line(unsigned n) { return 1u << (n - 1); }
// Window and slot each add a fixed stride: module_addr(1, 3) is 0x08000000 + 0x600000 + 0x06000006
// = 0x0E600006.
constexpr uint32_t module_addr(uint32_t w, uint32_t slot) { return w * 0x08000000u + slot * 0x200000u + 0x06000006u; }
// Takes no window and gives the same value as module_addr(2, slot), so desc_addr(3) is 0x16600006.
// The mixed layout expects this form for slots 0 to 3 as well, although their module table entries
// use window 1.
constexpr uint32_t desc_addr(uint32_t slot) { return slot * 0x200000u + 0x16000006u; }

class IdtTest : public BoardTest {
protected:
    // The fixture is taken by value, so clearing install_devices leaves the caller's copy alone.
    // The configuration has to be in place before its sections are located, and the sections
    // before the two tables are built from them.
    void build(boot_firmware_fixture fw)
    {
        fw.install_devices = false;
        fw.apply();
        zk7310_io_cfg_sections_set();
        zk7310_init_module_address();
        zk7310_init_int_descriptor();
    }
    static boot_firmware_fixture mixed()
    {
        boot_firmware_fixture fw;
        fw.io_layout = zk7310_io_layout::mixed;
        return fw;
    }
};

struct desc_row {
    unsigned line;
    uint16_t cls, type, index;
    uint32_t slot;
};

TEST_F(IdtTest, MixedModulesGiveTheirLinesAndAddresses)
{
    build(mixed());
    // the windows: slots carry 1 and 2, so w1 = 1 and w2 = 2
    EXPECT_EQ(zk7310_io_window1, 1u);
    EXPECT_EQ(zk7310_io_window2, 2u);
    EXPECT_EQ(ip_tp1_address_table[0], module_addr(1, 0));
    EXPECT_EQ(dio_tp1_address_table[0], module_addr(1, 1));
    EXPECT_EQ(can_tp1_address_table[0], module_addr(1, 2));
    EXPECT_EQ(adc_tp4_address_table[0], module_addr(1, 3));
    EXPECT_EQ(ecu_tp1_address_table[0], module_addr(2, 5));
    EXPECT_EQ(dac_tp3_address_table[0], module_addr(2, 6));
    EXPECT_EQ(fpga_tp1_address_table[0], module_addr(2, 8));
    EXPECT_EQ(aio_tp1_address_table[0], module_addr(2, 9));
    // a kind with fewer modules than entries reads 0 there, not a slot number
    for (unsigned k = 1; k < ZK7310_MODULE_TABLE_SIZE; ++k)
        EXPECT_EQ(dio_tp1_address_table[k], 0u) << k;
    for (uint32_t a : adc_tp1_address_table)
        EXPECT_EQ(a, 0u);

    const desc_row rows[] = {
        {5, 0x60, 1, 0, 0},  {6, 0x30, 1, 0, 1},  {7, 0x30, 1, 1, 1},  {8, 0x40, 1, 0, 2},
        {9, 0x10, 4, 0, 3},  {10, 0x50, 1, 0, 5}, {11, 0x70, 1, 0, 8}, {12, 0x80, 1, 0, 9},
        {17, 0x70, 1, 1, 8},
        // free lines up to 16 are numbered because a DIO type-1 module is present
        {13, 0xFF, 1, 0, 0}, {14, 0xFF, 1, 1, 0}, {15, 0xFF, 1, 2, 0}, {16, 0xFF, 1, 3, 0},
        // other lines stay empty
        {18, 0, 0, 0, 0},    {24, 0, 0, 0, 0},    {4, 0, 0, 0, 0},     {1, 0, 0, 0, 0},
    };
    for (const desc_row &r : rows) {
        SCOPED_TRACE(r.line);
        const zk7310_int_descriptor &d = zk7310_int_descriptor_table[r.line];
        EXPECT_EQ(d.cls, r.cls);
        EXPECT_EQ(d.type, r.type);
        EXPECT_EQ(d.index, r.index);
        EXPECT_EQ(d.slot, r.slot);
        // Rows with class 0 or 0xFF belong to no module, so their address is not compared.
        if (r.cls != 0 && r.cls != 0xFF) {
            EXPECT_EQ(d.address, desc_addr(r.slot));
        }
        EXPECT_EQ(d.receiver, nullptr);
    }
    for (uint16_t l : zk7310_module_descriptor_table)
        EXPECT_EQ(l, 0u);
}

TEST_F(IdtTest, SameKindInAnotherSlotCountsFromZeroAgain)
{
    boot_firmware_fixture fw;
    fw.io_layout = zk7310_io_layout::empty;
    fw.slot_override[2] = zk7310_slot_cfg{0x30, 1, line(5) | line(6), 1, 0};
    fw.slot_override[4] = zk7310_slot_cfg{0x30, 1, line(7), 1, 0};
    build(fw);
    EXPECT_EQ(zk7310_int_descriptor_table[5].index, 0u);
    EXPECT_EQ(zk7310_int_descriptor_table[6].index, 1u);
    EXPECT_EQ(zk7310_int_descriptor_table[7].index, 0u);
    EXPECT_EQ(dio_tp1_address_table[0], module_addr(1, 2));
    EXPECT_EQ(dio_tp1_address_table[1], module_addr(1, 4));
}

TEST_F(IdtTest, FreeLinesStayEmptyWithoutDigitalIoOnTheNewerBoard)
{
    boot_firmware_fixture fw;
    fw.io_layout = zk7310_io_layout::empty;
    fw.slot_override[0] = zk7310_slot_cfg{0x20, 1, line(5), 1, 0};
    build(fw);
    for (unsigned l = 6; l < ZK7310_INT_DESCRIPTORS; ++l) {
        EXPECT_EQ(zk7310_int_descriptor_table[l].cls, 0u) << l;
        EXPECT_EQ(zk7310_int_descriptor_table[l].type, 0u) << l;
        EXPECT_EQ(zk7310_int_descriptor_table[l].index, 0u) << l;
    }
}

TEST_F(IdtTest, OlderBoardNumbersFreeLinesAndSeesOnlyLinesUpToSixteen)
{
    // Same layout as in the mixed test, so the differences come from the version and revision
    // alone.
    boot_firmware_fixture fw = mixed();
    fw.version = 1;
    fw.revision = 19;
    build(fw);
    // the FPGA's line 17 is not on this generation
    EXPECT_EQ(zk7310_int_descriptor_table[17].cls, 0u);
    EXPECT_EQ(zk7310_int_descriptor_table[11].cls, 0x70u);
    EXPECT_EQ(zk7310_int_descriptor_table[13].cls, 0xFFu);
    EXPECT_EQ(zk7310_int_descriptor_table[13].index, 0u);
    EXPECT_EQ(zk7310_int_descriptor_table[16].index, 3u);
}

TEST_F(IdtTest, InitialisationKeepsTheWordBasedReceiver)
{
    int token;
    // Both pointers are set before the build, so one run shows which of them is cleared and which
    // is kept. The token is used for its address, so it needs no value.
    zk7310_int_descriptor_table[10].word_receiver = &token;
    zk7310_int_descriptor_table[10].receiver = &token;
    build(mixed());
    EXPECT_EQ(zk7310_int_descriptor_table[10].word_receiver, &token);
    EXPECT_EQ(zk7310_int_descriptor_table[10].receiver, nullptr);
}

TEST_F(IdtTest, OnBoardRecordSearch)
{
    boot_firmware_fixture fw;
    fw.bb_records = {{{0x30, 5}, {0x10, 5}, {0x30, 5}, {0, 0}}};
    build(fw);
    void *out = nullptr;
    auto *recs = zk7310_cfg_section->__cfg_bb_io_cfg;
    // The third argument picks the match, counting from 1. The second match is recs[2], because
    // {0x10, 5} in between differs in its first value; asking for a third returns 7, like a search
    // that matches nothing.
    EXPECT_EQ(zk7310_bb_hw_config_section_get(0x30, 5, 1, &out), 0);
    EXPECT_EQ(out, &recs[0]);
    EXPECT_EQ(zk7310_bb_hw_config_section_get(0x30, 5, 2, &out), 0);
    EXPECT_EQ(out, &recs[2]);
    EXPECT_EQ(zk7310_bb_hw_config_section_get(0x30, 5, 3, &out), 7);
    EXPECT_EQ(zk7310_bb_hw_config_section_get(0x20, 5, 1, &out), 7);
    // Changed after the build: the search that returned 0 above now returns 6, so the revision is
    // looked at when the search is called.
    zk7310_cfg_section->__cfg_revision = 19;
    EXPECT_EQ(zk7310_bb_hw_config_section_get(0x30, 5, 1, &out), 6);
}

TEST_F(IdtTest, VirtualClassClaimsOnlyAMatchingLine)
{
    boot_firmware_fixture fw;
    fw.io_layout = zk7310_io_layout::empty;
    fw.slot_override[3] = zk7310_slot_cfg{0x70, 1, line(9), 1, 0};
    build(fw);
    const uint32_t module = module_addr(1, 3);
    EXPECT_EQ(zk7310_virtual_class_set(module, 0x170, 2), 7) << "wrong type";
    EXPECT_EQ(zk7310_int_descriptor_table[9].cls, 0x70u);
    EXPECT_EQ(zk7310_virtual_class_set(module, 0x170, 1), 0);
    EXPECT_EQ(zk7310_int_descriptor_table[9].cls, 0x170u);
    EXPECT_EQ(zk7310_virtual_class_set(module_addr(1, 7), 0x170, 1), 5) << "slot without a line";
}

TEST_F(IdtTest, NoConfigurationGivesEmptyTables)
{
    // The steps of build() are repeated here because the address has to change after apply() and
    // before the sections are located. Both table builders must then cope with a null section
    // pointer.
    boot_firmware_fixture fw;
    fw.install_devices = false;
    fw.apply();
    zk7310_cfg_section->__cfg_io_config_addr = 0x00000010u;  // unmapped
    zk7310_io_cfg_sections_set();
    EXPECT_EQ(zk7310_IO_cfg_section, nullptr);
    zk7310_init_module_address();
    zk7310_init_int_descriptor();
    EXPECT_EQ(can_tp1_address_table[0], 0u);
    EXPECT_EQ(zk7310_int_descriptor_table[5].cls, 0u);
}

}  // namespace
