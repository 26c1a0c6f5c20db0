// Slot look-ups in the I/O configuration and dual-port memory access.
#include "frame/slot.h"

#include <map>
#include <vector>

#include "frame/boot_fixture.h"
#include "frame/idt.h"
#include "platform/io.h"
#include "support/board_test.h"

namespace {

constexpr uint32_t slot_line(unsigned n) { return 1u << (n - 1); }
// Slot windows lie 0x200000 apart: slot 2 gives 0x08000000 + 0x400000 + 0x06000006 = 0x0E400006.
constexpr uint32_t module_in(unsigned slot) { return 0x08000000u + slot * 0x200000u + 0x06000006u; }

class SlotTest : public BoardTest {
protected:
    // Takes the fixture by value, so switching off install_devices here does not change the
    // caller's copy.
    void build(boot_firmware_fixture fw)
    {
        fw.install_devices = false;
        fw.apply();
        zk7310_io_cfg_sections_set();
    }
    void slot(unsigned s, zk7310_slot_cfg cfg)
    {
        boot_firmware_fixture fw;
        fw.io_layout = zk7310_io_layout::empty;
        fw.slot_override[s] = cfg;
        build(fw);
    }
};

TEST_F(SlotTest, LinesOfASlotFromLineFourUp)
{
    slot(2, {0x30, 1, slot_line(4) | slot_line(6), 1, 0});  // mask bits 3 and 5
    uint16_t out = 99;
    EXPECT_EQ(zk7310_get_hw_interrupt(module_in(2), 0, 0, &out), 0);
    EXPECT_EQ(out, 4);
    EXPECT_EQ(zk7310_get_hw_interrupt_count(module_in(2), &out), 0);
    EXPECT_EQ(out, 2);
    struct {
        uint16_t n;
        int rc;
        uint16_t line;
    } by_index[] = {{1, 0, 4}, {2, 0, 6}, {3, 5, 77}, {0, 5, 77}};
    for (const auto &c : by_index) {
        out = 77;
        EXPECT_EQ(zk7310_get_hw_interrupt_by_index(module_in(2), c.n, &out), c.rc) << c.n;
        EXPECT_EQ(out, c.line) << c.n;
    }
}

TEST_F(SlotTest, LowMaskBitsAndEmptySlotsGiveNoLine)
{
    slot(1, {0x30, 1, slot_line(1) | slot_line(2) | slot_line(3), 1, 0});
    uint16_t out = 99;
    EXPECT_EQ(zk7310_get_hw_interrupt(module_in(1), 0, 0, &out), 5);
    // On failure this look-up overwrites the 99 with 0, unlike the look-up by index, which leaves
    // its output alone.
    EXPECT_EQ(out, 0);
    EXPECT_EQ(zk7310_get_hw_interrupt_count(module_in(1), &out), 5);
    EXPECT_EQ(out, 0);
}

TEST_F(SlotTest, LinesAboveSixteenOnlyOnTheNewerBoard)
{
    slot(5, {0x70, 1, slot_line(20), 1, 0});
    uint16_t out = 0;
    EXPECT_EQ(zk7310_get_hw_interrupt(module_in(5), 0, 0, &out), 0);
    EXPECT_EQ(out, 20);
    // the older generation does not look above line 16, even when the firmware wrote it
    zk7310_cfg_section->__cfg_revision = 19;
    EXPECT_EQ(zk7310_get_hw_interrupt(module_in(5), 0, 0, &out), 5);
}

TEST_F(SlotTest, ModuleOrdinalCountsTheSameKindBelow)
{
    boot_firmware_fixture fw;
    fw.io_layout = zk7310_io_layout::empty;
    fw.slot_override[1] = zk7310_slot_cfg{0x40, 1, slot_line(5), 1, 0};
    fw.slot_override[2] = zk7310_slot_cfg{0x40, 2, slot_line(6), 1, 0};
    fw.slot_override[3] = zk7310_slot_cfg{0x30, 1, slot_line(7), 1, 0};
    fw.slot_override[4] = zk7310_slot_cfg{0x40, 1, slot_line(8), 1, 0};
    build(fw);
    // The ordinal is one plus the matching slots below the given one. The last query, (0x40, 2,
    // 4), shows that slot 4 itself need not match: slot 2 does, so the answer is 2.
    EXPECT_EQ(zk7310_get_current_module_number(0x40, 1, 1), 1);
    EXPECT_EQ(zk7310_get_current_module_number(0x40, 1, 4), 2);
    EXPECT_EQ(zk7310_get_current_module_number(0x140, 1, 4), 2) << "compared on the low byte";
    EXPECT_EQ(zk7310_get_current_module_number(0x40, 2, 4), 2);
}

// A dual-port memory behind a slot window: 16-bit words by byte offset.
std::map<uint32_t, uint16_t> dpm;
// Byte offsets of reads and writes in the order they happen, so a test can check the access
// pattern as well as the contents.
std::vector<uint32_t> dpm_offsets;
uint32_t dpm_read(void *, uint32_t off, unsigned width)
{
    EXPECT_EQ(width, 2u);
    dpm_offsets.push_back(off);
    return dpm[off];
}
void dpm_write(void *, uint32_t off, uint32_t v, unsigned width)
{
    EXPECT_EQ(width, 2u);
    dpm_offsets.push_back(off);
    dpm[off] = static_cast<uint16_t>(v);
}

TEST_F(SlotTest, DualPortWordsLieAtFourIPlusEightJ)
{
    const uint32_t base = module_in(3);
    dpm.clear();
    board::io_map(base, 0x10000, board::io_device{"dpm", dpm_read, dpm_write, nullptr});
    zk7310_dpm_write_fcn(base, 3, 2, 0xBEEF);
    EXPECT_EQ(dpm[4 * 3 + 8 * 2], 0xBEEF);
    EXPECT_EQ(zk7310_dpm_read_fcn(base, 3, 2), 0xBEEF);

    const uint16_t src[6] = {1, 2, 3, 4, 5, 6};
    dpm_offsets.clear();
    zk7310_dpm_block_write_fcn(base, 5, 6, src);
    // Word k of the block lies at 4 * 5 + 8 * k, one access per word in rising order. The exact
    // comparison also fails on an extra or repeated access.
    EXPECT_EQ(dpm_offsets, (std::vector<uint32_t>{20, 28, 36, 44, 52, 60}));
    uint16_t dst[6] = {};
    zk7310_dpm_block_read_fcn(base, 5, 6, dst);
    EXPECT_EQ(std::vector<uint16_t>(dst, dst + 6), std::vector<uint16_t>(src, src + 6));
}

}  // namespace
