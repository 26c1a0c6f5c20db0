/*
 * Checks the interrupt controller model through its registers, the way board code would see it.
 * Tests raise or hold numbered lines, set masks, and then briefly enable external interrupts so
 * that the installed entries run. Each entry works out its line from a register, records it in the
 * shared list and acknowledges it by writing its bit to the flag register. The fixture empties
 * that list and installs the entries before each test, while each test installs the controller
 * model itself.
 */
#include "platform/intc_model.h"

#include <vector>

#include "platform/cpu.h"
#include "platform/io.h"
#include "support/board_test.h"

namespace {

enum : uint32_t {
    FLAG32 = 0x03810404u, FLAG16 = 0x03810406u, MASK32 = 0x0381040Cu, MASK16 = 0x0381040Eu,
    PEND32 = 0x0381041Cu, PEND16 = 0x0381041Eu, SMI32 = 0x03810424u, SMI16 = 0x03810426u,
};

std::vector<unsigned> lines_taken;  // lines as the entries saw them; SMI as 100 + line

void intc_ext_entry()
{
    unsigned line = io_read32(PEND32) & 0x3Fu;
    lines_taken.push_back(line);
    if (line)
        io_write32(FLAG32, 1u << (line - 1));
}

void smi_entry()
{
    uint32_t sel = io_read32(SMI32);
    unsigned line = ((sel & 0xFu) | ((sel & 0x20u) >> 1)) + 1;
    lines_taken.push_back(100 + line);
    io_write32(FLAG32, 1u << (line - 1));
}

class IntcModel : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        lines_taken.clear();
        board::cpu_set_entry(board::vector::external, intc_ext_entry);
        board::cpu_set_entry(board::vector::smi, smi_entry);
    }
    // Pending lines are taken while EE is set; clearing it again makes lines raised later wait for
    // the next call.
    void run() { board::msr_write(board::msr_read() | board::MSR_EE); board::msr_write(board::msr_read() & ~board::MSR_EE); }
};

TEST_F(IntcModel, LowestPendingUnmaskedLineWins)
{
    board::intc_model_install();
    board::intc_raise(9);
    board::intc_raise(3);
    board::intc_raise(30);
    EXPECT_EQ(io_read32(PEND32), 0u);  // all masked
    EXPECT_EQ(io_read32(FLAG32), (1u << 8) | (1u << 2) | (1u << 29));
    io_write32(MASK32, ~((1u << 8) | (1u << 29)));  // 9 and 30 unmasked, 3 masked
    EXPECT_EQ(io_read32(PEND32), 9u);
    run();
    EXPECT_EQ(lines_taken, (std::vector<unsigned>{9, 30}));
    EXPECT_EQ(io_read32(FLAG32), 1u << 2);  // the masked line stays pending
    EXPECT_EQ(board::intc_model_ack_count(9), 1u);
}

TEST_F(IntcModel, NarrowAccessesSeeTheLowHalfBigEndian)
{
    board::intc_model_install();
    board::intc_raise(1);
    board::intc_raise(12);
    board::intc_raise(20);
    EXPECT_EQ(io_read16(FLAG16), (1u << 0) | (1u << 11));
    EXPECT_EQ(io_read16(FLAG32), 1u << 3);  // high half: line 20
    EXPECT_EQ(io_read8(FLAG32 + 3), 1u);
    io_write16(FLAG16, 1u << 11);  // acknowledges line 12 only
    EXPECT_EQ(io_read32(FLAG32), (1u << 0) | (1u << 19));
    io_write16(MASK16, 0xFFFE);  // the high half keeps its bits
    EXPECT_EQ(io_read32(MASK32), 0xFFFFFFFEu);
    EXPECT_EQ(io_read16(PEND16), 1u);
    io_write32(PEND32, 0);  // read-only
    EXPECT_EQ(io_read32(PEND32), 1u);
}

TEST_F(IntcModel, HeldLineComesBackAfterAcknowledgeLoweredLineDoesNot)
{
    board::intc_model_install();
    board::intc_hold(7, true);
    io_write32(FLAG32, 1u << 6);
    EXPECT_EQ(io_read32(FLAG32), 1u << 6);
    board::intc_hold(7, false);
    io_write32(FLAG32, 1u << 6);
    EXPECT_EQ(io_read32(FLAG32), 0u);
    board::intc_raise(7);
    board::intc_lower(7);
    EXPECT_EQ(io_read32(FLAG32), 0u);
}

TEST_F(IntcModel, LinesOutsideTheControllerAreIgnored)
{
    board::intc_model_install(board::intc_generation::older);
    // 17 and 32 would fit a 32-bit register but lie beyond the older controller's 16 lines.
    for (unsigned line : {0u, 17u, 32u, 33u, 1000u, 0xFFFFFFFFu}) {
        board::intc_raise(line);
        board::intc_hold(line, true);
        EXPECT_EQ(board::intc_model_ack_count(line), 0u);
    }
    EXPECT_EQ(io_read32(FLAG32), 0u);
    EXPECT_EQ(io_read32(MASK32), 0xFFFFFFFFu);
    io_write16(MASK16, 0);
    EXPECT_EQ(io_read32(MASK32), 0xFFFF0000u);  // the older board has no upper half
    io_write32(SMI32, 0xFFFFFFFFu);
    EXPECT_EQ(io_read16(SMI16), 0x1Fu);  // no bit 5 on the older board
}

TEST_F(IntcModel, SelectedSmiLineGoesToTheSmiNotTheExternalInput)
{
    board::intc_model_install();
    io_write32(MASK32, 0);
    io_write32(SMI32, 0x10u | 0x20u | 2u);  // line 19, enabled
    board::intc_raise(19);
    board::intc_raise(4);
    EXPECT_EQ(io_read32(PEND32), 4u);
    run();
    EXPECT_EQ(lines_taken, (std::vector<unsigned>{119, 4}));
    io_write32(SMI32, 2u);  // disabled: line 19 is an ordinary line again
    board::intc_raise(19);
    lines_taken.clear();
    run();
    EXPECT_EQ(lines_taken, (std::vector<unsigned>{19}));
}

}  // namespace
