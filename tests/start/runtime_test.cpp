// The stack check: trap words, patching a code image, the trap's bound
// tests; the stack queries.
#include <vector>

#include "frame/cfg.h"
#include "host/module_ids.h"
#include "start/entry.h"
#include "start/runtime.h"
#include "start_fixture.h"

namespace {

TEST(StackTrapWord, EncodeDecodeRoundTripForEveryFrameSize)
{
    EXPECT_EQ(ppc_stack_trap_encode(0x9421FFE0), 0x47FFFFE2u);  // stwu r1,-32(r1)
    // Covers the 16-bit displacement from -8 down to -32768 in steps of 8, which is 4096 frame
    // sizes. A multiple of 8 leaves the low bits zero, so the trap can use bit value 2 as the sc
    // marker without losing any of the displacement.
    for (int32_t d = -8; d >= -32768; d -= 8) {
        const uint32_t stwu = PPC_STWU_R1 | (static_cast<uint32_t>(d) & 0xFFFFu);
        const uint32_t trap = ppc_stack_trap_encode(stwu);
        ASSERT_TRUE(ppc_is_frame_alloc(stwu));
        ASSERT_TRUE(ppc_is_stack_trap(trap)) << d;
        ASSERT_FALSE(ppc_is_frame_alloc(trap));
        ASSERT_EQ((trap >> 16) & 0x3FFu, 0x3FFu);  // the stack-check mark
        ASSERT_EQ(trap >> 26, 17u);                // primary opcode of sc
        ASSERT_EQ(trap & 2u, 2u);
        // Masking off the two low bits and sign-extending gives the frame size back, which is all
        // the handler needs to finish the allocation.
        ASSERT_EQ(static_cast<int16_t>(trap & 0xFFFCu), d);
        ASSERT_EQ(ppc_stack_trap_decode(trap), stwu) << d;
    }
}

// Places a small code image and a 64 KB stack in board memory. Tests patch the image with the
// check and then hand system_call_handler a context as if one of the traps had been executed.
class StackCheckTest : public StartTest {
protected:
    static constexpr uint32_t code_base = board::LOCAL_BASE + 0x1000;
    uint32_t bottom = board::LOCAL_BASE + 0x100000;
    uint32_t top = bottom + 0x10000;
    // Words 0, 3 and 6 allocate frames of 32, 128 and 16 bytes. Word 7 is a plain sc, which must
    // not be taken for a trap.
    std::vector<uint32_t> code = {
        0x9421FFE0, 0x7C0802A6, 0x93E1001C, 0x9421FF80, 0x4E800020,
        0x94410010,  // stwu r2: not a frame allocation
        0x9421FFF0, 0x44000002, 0x00000000, 0x38210020,
    };

    void SetUp() override
    {
        StartTest::SetUp();
        boot();
        zk7310_stack_bottom = bottom;
        zk7310_stack_pointer_init = top;
        zk7310_cfg_block()->__cfg_stacksize = 0x10000;
        // Stored big-endian, the byte order in which the check reads its instructions.
        for (size_t i = 0; i < code.size(); i++)
            store_be32(board::ptr(code_base + 4 * uint32_t(i), 4, board::WRITE), code[i]);
        ppc_text_section_set(code_base, 4 * uint32_t(code.size()));
    }
    static uint32_t word(uint32_t a) { return load_be32(board::ptr(a, 4)); }
    std::vector<uint32_t> image() const
    {
        std::vector<uint32_t> v;
        for (size_t i = 0; i < code.size(); i++)
            v.push_back(word(code_base + 4 * uint32_t(i)));
        return v;
    }
    // A trap of the frame allocation at word index i, taken with stack pointer sp.
    static zk7310_regs trap_at(unsigned i, uint32_t sp)
    {
        zk7310_regs ctx{};
        ctx.gpr[1] = sp;
        // sc saves the address of the following instruction, so the handler finds the trap word at
        // srr0 - 4.
        ctx.srr0 = code_base + 4 * i + 4;
        return ctx;
    }
};

TEST_F(StackCheckTest, EnableAndDisableRestoreTheCodeWordForWord)
{
    ppc_stack_control_enable();
    std::vector<uint32_t> patched = code;
    for (unsigned i : {0u, 3u, 6u})
        patched[i] = ppc_stack_trap_encode(code[i]);
    EXPECT_EQ(image(), patched);
    // One cache clear for each word changed; without it the processor could go on executing the
    // old instruction.
    EXPECT_EQ(ppc_cache_clear_count, 3u);
    ppc_stack_control_disable();
    EXPECT_EQ(image(), code);
    EXPECT_EQ(ppc_cache_clear_count, 6u);
    EXPECT_EQ(ppc_text_section_start_get(), code_base);
    // The end address is inclusive: 10 words are 40 bytes, so it lies at code_base + 39.
    EXPECT_EQ(ppc_text_section_end_get(), code_base + 4 * uint32_t(code.size()) - 1);
}

TEST_F(StackCheckTest, TheImagesOwnCodeIsNeverPatched)
{
    // An empty section selects the program's own code range instead.
    ppc_text_section_set(0, 0);
    ASSERT_NE(ppc_text_section_start_get(), 0u);
    ASSERT_GT(ppc_text_section_end_get(), ppc_text_section_start_get());
    ppc_stack_control_enable();  // read-only host code: nothing to do, no fault
    ppc_stack_control_disable();
    EXPECT_EQ(ppc_cache_clear_count, 0u);
}

TEST_F(StackCheckTest, TrapCompletesTheFrameAllocationInsideTheStack)
{
    ppc_stack_control_enable();
    // Bottom + 48 is the tight case: 32 bytes less leaves 16 above the bottom, which still passes.
    // A pointer exactly at the top is valid too.
    for (uint32_t sp : {bottom + 0x1000, bottom + 48, top}) {
        zk7310_regs ctx = trap_at(0, sp);
        system_call_handler(ctx);
        EXPECT_EQ(ctx.gpr[1], sp - 32) << sp - bottom;
        EXPECT_EQ(word(sp - 32), sp);  // back chain
        EXPECT_EQ(ctx.srr0, code_base + 4);
    }
    EXPECT_EQ(zk7310_stack_ctrl_overflow, 0u);
}

TEST_F(StackCheckTest, OverflowIsReportedAndSwitchesTheCheckOff)
{
    ppc_stack_control_enable();
    // 40 - 32 leaves 8 bytes above the bottom, which is too few.
    zk7310_regs ctx = trap_at(0, bottom + 40);  // 32-byte frame 40 bytes above the bottom
    EXPECT_BOARD_EXIT(system_call_handler(ctx), 1);
    EXPECT_EQ(zk7310_stack_ctrl_overflow, 1u);
    // The pointer goes back to the top, because reporting the error needs stack that the
    // overflowing code no longer has.
    EXPECT_EQ(ctx.gpr[1], top);
    ASSERT_EQ(start_msgs.size(), 1u);
    EXPECT_EQ(start_msgs[0].module, MSG_SM_HBLIB);
    EXPECT_EQ(start_msgs[0].number, 21);
    char text[64];
    std::snprintf(text, sizeof text, "Stack overflow at address 0x%08X!", unsigned(code_base));
    EXPECT_EQ(start_msgs[0].text, text);
    // The traps are taken out again, so the code that prints and exits cannot trap a second time.
    EXPECT_EQ(image(), code);
}

TEST_F(StackCheckTest, UnderflowIsReported)
{
    ppc_stack_control_enable();
    // Top + 0x100 - 128 is still 0x80 above the top, so the new frame would lie outside. The trap
    // is word 3, hence the reported address code_base + 12.
    zk7310_regs ctx = trap_at(3, top + 0x100);  // 128-byte frame above the top
    EXPECT_BOARD_EXIT(system_call_handler(ctx), 1);
    EXPECT_EQ(zk7310_stack_ctrl_overflow, 0u);
    ASSERT_EQ(start_msgs.size(), 1u);
    EXPECT_EQ(start_msgs[0].number, 22);
    char text[64];
    std::snprintf(text, sizeof text, "Stack underflow detected at address 0x%08X!", unsigned(code_base + 12));
    EXPECT_EQ(start_msgs[0].text, text);
    EXPECT_EQ(image(), code);
}

TEST_F(StackCheckTest, OtherSystemCallsAreFatal)
{
    // With srr0 = 4 the handler looks at address 0, where no trap word can be read; this must end
    // in the fatal path like the plain sc.
    for (uint32_t srr0 : {code_base + 8 * 4, 4u}) {  // a plain sc; a trap word nowhere in memory
        zk7310_regs ctx = trap_at(0, bottom + 0x1000);
        ctx.srr0 = srr0;
        EXPECT_BOARD_EXIT(system_call_handler(ctx), 1);
        EXPECT_EQ(zk7310_cfg_block()->__cfg_except_flag, ZK7310_EXC_SYSCALL);
    }
}

TEST_F(StackCheckTest, StackQueries)
{
    EXPECT_EQ(ppc_stack_size_get(), 0x10000u);
    zk7310_stack_pointer_set(bottom + 0x4000);
    EXPECT_EQ(ppc_available_stack_size_get(), 0x4000u);
    // 0x4000 of 0x10000 bytes are left, a quarter.
    EXPECT_DOUBLE_EQ(ppc_available_relative_stack_size_get(), 0.25);
    zk7310_stack_pointer_set(0);
    EXPECT_EQ(zk7310_stack_pointer_get(), top);  // outside the runtime start-up: the top
}

}  // namespace
