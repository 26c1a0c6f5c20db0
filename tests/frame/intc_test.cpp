/*
 * Checks the interrupt controller functions against a model of the controller: masking,
 * acknowledging, handler tables, the SMI line and the descriptor lookup. Most cases boot a newer
 * or an older board first, because the register width and the last usable line depend on the
 * generation. Expectations compare the software state, such as the mask shadow and the handler
 * tables, with what the model's registers hold. The last test joins the parts: a raised line has
 * to pass the mask and the interrupt lock before its handler runs.
 */
#include "frame/intc.h"

#include "frame/boot_fixture.h"
#include "frame/intlock.h"
#include "platform/intc_model.h"
#include "platform/io.h"
#include "support/board_test.h"

namespace {

int h1_calls, h2_calls;
void h1() { h1_calls++; }
void h2() { h2_calls++; }

class Intc : public BoardTest {
protected:
    // Revision 19 selects the older generation; otherwise the fixture's defaults stand. Controller
    // state, handler tables and call counts are reset here, so a test may boot several times and
    // start each case afresh.
    void boot(bool newer)
    {
        boot_firmware_fixture fw;
        if (!newer)
            fw.revision = 19;
        fw.apply();
        zk7310_intc_reset_state();
        zk7310_vector_tables_init(nullptr);
        h1_calls = h2_calls = 0;
    }
    // The older generation has a 16-bit mask register, so callers compare it with the shadow cut
    // to 16 bits.
    uint32_t mask_reg() { return zk7310_is_new_generation() ? io_read32(ZK7310_INTC_MASK32) : io_read16(ZK7310_INTC_MASK16); }
};

TEST_F(Intc, MaskRegisterFollowsTheShadowOnBothGenerations)
{
    for (bool newer : {true, false}) {
        boot(newer);
        const uint32_t width = newer ? 0xFFFFFFFFu : 0xFFFFu;
        EXPECT_EQ(zk7310_enable_hardware_int(5), 0);
        EXPECT_EQ(zk7310_enable_hardware_int(16), 0);
        EXPECT_EQ(zk7310_interrupt_mask, ~((1u << 4) | (1u << 15)));
        EXPECT_EQ(mask_reg(), zk7310_interrupt_mask & width);
        zk7310_disable_hardware_int(5);
        EXPECT_EQ(zk7310_interrupt_mask, ~(1u << 15));
        EXPECT_EQ(mask_reg(), zk7310_interrupt_mask & width);
        // a line beyond the controller leaves the shadow as it is
        zk7310_enable_hardware_int(33);
        zk7310_disable_hardware_int(40);
        EXPECT_EQ(zk7310_interrupt_mask, ~(1u << 15));
    }
    boot(true);
    // Bit 23 lies above the older register's 16 bits, so this line is tried on the newer board.
    zk7310_enable_hardware_int(24);
    EXPECT_EQ(io_read32(ZK7310_INTC_MASK32), ~(1u << 23));
}

TEST_F(Intc, LineZeroIsTheDecrementerFlagOnly)
{
    boot(true);
    uint32_t before = board::intc_model_mask();
    EXPECT_EQ(zk7310_enable_hardware_int(0), 0);
    EXPECT_EQ(ZK7310_Dec_Int_Enable_Flag, 1u);
    EXPECT_EQ(zk7310_interrupt_mask, 0xFFFFFFFFu);
    EXPECT_EQ(board::intc_model_mask(), before);
    zk7310_disable_hardware_int(0);
    EXPECT_EQ(ZK7310_Dec_Int_Enable_Flag, 0u);
    board::intc_raise(1);
    zk7310_reset_interrupt_flag(0);
    EXPECT_EQ(zk7310_get_interrupt_flag(0), 0);
    EXPECT_EQ(board::intc_model_flags(), 1u);  // line 0 acknowledged nothing
}

TEST_F(Intc, AcknowledgeAndTestFlags)
{
    for (bool newer : {true, false}) {
        boot(newer);
        board::intc_raise(5);
        board::intc_raise(9);
        EXPECT_EQ(zk7310_get_interrupt_flag(5), 1);
        EXPECT_EQ(zk7310_get_interrupt_flag(6), 0);
        zk7310_reset_interrupt_flag(5);
        EXPECT_EQ(zk7310_get_interrupt_flag(5), 0);
        EXPECT_EQ(zk7310_get_interrupt_flag(9), 1);
        EXPECT_EQ(board::intc_model_ack_count(5), 1u);
        EXPECT_EQ(board::intc_model_ack_count(9), 0u);
        EXPECT_EQ(zk7310_get_interrupt_flag(33), 0);
        zk7310_reset_interrupt_flag(33);  // acknowledges nothing
        EXPECT_EQ(zk7310_get_interrupt_flag(9), 1);
    }
}

TEST_F(Intc, VectorsOnlyUpToTheGenerationsLastLine)
{
    struct { bool newer; unsigned line; bool taken; } cases[] = {
        {true, 0, true}, {true, 31, true}, {true, 32, false}, {true, 1000, false},
        {false, 16, true}, {false, 17, false}, {false, 31, false},
    };
    for (auto c : cases) {
        boot(c.newer);
        zk7310_int_handler prev = zk7310_set_interrupt_vector(c.line, h1, 0);
        // Null comes back both for a first installation and for a refused line, so the checks
        // below have to tell the two apart.
        EXPECT_EQ(prev, nullptr);
        if (c.taken) {
            EXPECT_EQ(zk7310_get_interrupt_vector(c.line), h1);
            EXPECT_EQ(SaveRegTable[c.line], 0u);
            EXPECT_EQ(zk7310_set_interrupt_vector(c.line, h2, 1), h1);
            EXPECT_EQ(SaveRegTable[c.line], 1u);
        } else {
            EXPECT_EQ(zk7310_get_interrupt_vector(c.line), nullptr);
            // A refused line must not write anywhere: the handlers stay null and the save flags
            // stay 1, as the table set-up left them.
            for (unsigned i = 0; i < ZK7310_VEC_LINES; i++) {
                EXPECT_EQ(VecTable[i], nullptr);
                EXPECT_EQ(SaveRegTable[i], 1u);
            }
        }
    }
}

TEST_F(Intc, SmiLineSelection)
{
    boot(true);
    zk7310_vector_tables_init(h2);
    EXPECT_EQ(zk7310_set_smi_vector(0, h1, 0), nullptr);  // line 0: nothing changes
    EXPECT_EQ(zk7310_get_smi_vector(), h2);
    EXPECT_EQ(board::intc_model_smi_select(), 0u);

    EXPECT_EQ(zk7310_set_smi_vector(17, h1, 0), h2);
    EXPECT_EQ(board::intc_model_smi_select(), 0x20u);  // bit 5, bits 0-3 zero
    EXPECT_EQ(zk7310_get_smi_number(), 17u);
    EXPECT_EQ(SmiSaveRegTable[0], 0u);
    EXPECT_EQ(zk7310_set_smi_vector(32, h2, 1), nullptr);
    EXPECT_EQ(zk7310_get_smi_number(), 17u);

    zk7310_set_smi_vector(20, h1, 0);
    zk7310_enable_smi();
    EXPECT_EQ(board::intc_model_smi_select(), 0x10u | 0x20u | 3u);
    zk7310_set_smi_vector(21, h1, 0);  // keeps the enable bit
    EXPECT_EQ(board::intc_model_smi_select(), 0x10u | 0x20u | 4u);
    zk7310_set_smi_vector(20, h1, 0);
    zk7310_disable_smi();
    EXPECT_EQ(zk7310_get_smi_number(), 20u);
    EXPECT_EQ(board::intc_model_smi_select() & 0x10u, 0u);

    boot(false);
    EXPECT_EQ(zk7310_set_smi_vector(17, h1, 0), nullptr);
    EXPECT_NE(zk7310_set_smi_vector(16, h1, 0), h1);
    EXPECT_EQ(board::intc_model_smi_select(), 15u);
    zk7310_enable_smi();
    EXPECT_EQ(io_read16(ZK7310_INTC_SMI16), 0x1Fu);
    EXPECT_EQ(zk7310_get_smi_number(), 16u);
    zk7310_disable_smi();
    EXPECT_EQ(io_read16(ZK7310_INTC_SMI16), 0x0Fu);
}

TEST_F(Intc, DescriptorPointerNeverPastTheTable)
{
    EXPECT_EQ(zk7310_get_int_descriptor_ptr(0), &zk7310_int_descriptor_table[0]);
    EXPECT_EQ(zk7310_get_int_descriptor_ptr(31), &zk7310_int_descriptor_table[31]);
    // The number is cut to 16 bits before the range check, so 0x10005 becomes 5, while 0xFFFF
    // stays out of range.
    EXPECT_EQ(zk7310_get_int_descriptor_ptr(0x10005), &zk7310_int_descriptor_table[5]);  // modulo 65536
    EXPECT_EQ(zk7310_get_int_descriptor_ptr(32), nullptr);
    EXPECT_EQ(zk7310_get_int_descriptor_ptr(0xFFFF), nullptr);
}

// The external entry as the start-up installs it, reduced to the dispatch:
// pending line, acknowledge, handler.
void ext_entry()
{
    unsigned line = io_read32(ZK7310_INTC_PENDING32) & 0x3Fu;
    // Checked before the tables are indexed; 0 means that no line is pending.
    if (line == 0 || line >= ZK7310_VEC_LINES)
        return;
    // Acknowledged before the handler runs, so a line raised again during the handler stays
    // pending instead of being wiped afterwards.
    zk7310_reset_interrupt_flag(line);
    if (VecTable[line])
        VecTable[line]();
}

TEST_F(Intc, LineRaisedUnderTheLockIsTakenWhenItEnds)
{
    boot(true);
    board::cpu_set_entry(board::vector::external, ext_entry);
    zk7310_set_interrupt_vector(6, h1, 1);
    board::msr_write(board::msr_read() | board::MSR_EE);

    board::intc_raise(6);  // masked: stays pending, not taken
    board::cpu_interrupt_point();
    EXPECT_EQ(h1_calls, 0);

    uint32_t s = zk_int_lock();
    zk7310_enable_hardware_int(6);  // its own section ends with the bit still off
    board::cpu_interrupt_point();
    EXPECT_EQ(h1_calls, 0);
    // Restores the enable bit saved in s; the pending line is taken at this point, without a
    // further interrupt point.
    zk_int_unlock(s);
    EXPECT_EQ(h1_calls, 1);
    EXPECT_EQ(zk7310_get_interrupt_flag(6), 0);
    board::cpu_interrupt_point();
    EXPECT_EQ(h1_calls, 1);
}

}  // namespace
