// The backtrace over a synthetic PowerPC stack in board memory.
#include <vector>

#include "frame/cfg.h"
#include "frame/fpexc.h"
#include "host/vcm.h"
#include "start/runtime.h"
#include "start_fixture.h"

namespace {

class BacktraceTest : public StartTest {
protected:
    static constexpr uint32_t code_start = 0x00100000;
    static constexpr uint32_t code_size = 0x00010000;
    uint32_t bottom = board::LOCAL_BASE + 0x100000;
    uint32_t top = bottom + 0x10000;

    void SetUp() override
    {
        StartTest::SetUp();
        boot();
        zk7310_stack_bottom = bottom;
        zk7310_stack_pointer_init = top;
        ppc_text_section_set(code_start, code_size);
    }
    void registered()
    {
        vcm_module_register(VCM_ID_HBLIB7310, nullptr, "HBLib7310", 1, 0, 0, VCM_SPB_RELEASE, 0, 0, 0,
                            VCM_KIND_MODULE);
        ASSERT_EQ(ppc_exception_init(), 0);
    }
    static void put(uint32_t a, uint32_t v) { store_be32(board::ptr(a, 4, board::WRITE), v); }
    // A frame: back chain, then the saved link register of its callee.
    static void frame(uint32_t at, uint32_t chain, uint32_t lr)
    {
        put(at, chain);
        put(at + 4, lr);
    }
    // A chain of n frames, 64 bytes apart from `first`, the last one's back
    // chain at the stack top; frame i saves the return address 0x00100100 + 16 i.
    std::vector<uint32_t> chain(uint32_t first, unsigned n)
    {
        std::vector<uint32_t> f;
        for (unsigned i = 0; i < n; i++)
            f.push_back(first + 64 * i);
        for (unsigned i = 0; i < n; i++)
            frame(f[i], i + 1 < n ? f[i + 1] : top, 0x00100100 + 16 * i);
        return f;
    }
    const ppc_exception_block &block() { return *ppc_exception_vcm_info; }
};

TEST_F(BacktraceTest, WithoutTheModuleOnlyTheInfoIsWritten)
{
    EXPECT_EQ(ppc_write_backtrace(), 0);
    ASSERT_EQ(start_msgs.size(), 1u);
    EXPECT_EQ(start_msgs[0].module, 0);
    EXPECT_EQ(start_msgs[0].number, 0);
    EXPECT_EQ(start_msgs[0].text, " no stacktrace module available ");
}

TEST_F(BacktraceTest, CallersFramesFromTheBacktracesOwn)
{
    registered();
    const std::vector<uint32_t> f = chain(bottom + 0x8000, 5);
    zk7310_stack_pointer_set(f[0]);  // the backtrace's own frame
    ASSERT_EQ(ppc_write_backtrace(), 1);
    const ppc_exception_block &b = block();
    EXPECT_EQ(b.stack_pointer, f[0]);
    EXPECT_EQ(b.stack_top, top);
    EXPECT_EQ(b.register_dump, 0u);
    EXPECT_EQ(b.code_start, code_start);
    EXPECT_EQ(b.code_end, code_start + code_size - 1);
    ASSERT_EQ(b.count, 4u);
    for (unsigned i = 0; i < 4; i++) {
        EXPECT_EQ(b.frame[i], f[i + 1]) << i;
        EXPECT_EQ(b.code[i], 0x00100100u + 16 * (i + 1) - 4) << i;
    }
}

TEST_F(BacktraceTest, DeepStacksGiveExactlyThirtyTwoEntries)
{
    registered();
    const std::vector<uint32_t> f = chain(bottom + 0x1000, 40);
    zk7310_stack_pointer_set(f[0]);
    ASSERT_EQ(ppc_write_backtrace(), 1);
    EXPECT_EQ(block().count, 32u);
    EXPECT_EQ(block().frame[31], f[32]);
}

TEST_F(BacktraceTest, WalkStopsAtFramesOutsideTheStackOrCode)
{
    registered();
    const std::vector<uint32_t> f = chain(bottom + 0x8000, 4);
    put(f[1] + 4, 0x00200000);    // a saved link register beyond the code: no code address
    put(f[2], f[0] - 64);         // back chain below the recorded stack pointer: the end
    zk7310_stack_pointer_set(f[0]);
    ASSERT_EQ(ppc_write_backtrace(), 1);
    ASSERT_EQ(block().count, 2u);
    EXPECT_EQ(block().code[0], 0u);
    EXPECT_EQ(block().frame[1], f[2]);
}

TEST_F(BacktraceTest, AcrossAnInterruptTheInterruptedInstructionIsTaken)
{
    registered();
    const uint32_t sp = bottom + 0x8000;
    const uint32_t handler = sp + 64;    // the handler's caller frame
    const uint32_t save = handler + 64;  // the entry's save block
    const uint32_t interrupted = save + PPC_SAVE_BLOCK_NEXT;
    frame(sp, handler, 0x00100500);
    frame(handler, save, 0x00100600);
    frame(save, save + PPC_SAVE_BLOCK_CHAIN, 0);  // no code address: a save block
    put(interrupted - PPC_SAVE_BLOCK_SRR0, 0x00104444);
    frame(interrupted, interrupted + 64, 0x00100700);
    frame(interrupted + 64, top, 0x00100800);
    zk7310_stack_pointer_set(sp);
    ASSERT_EQ(ppc_write_backtrace(), 1);
    const ppc_exception_block &b = block();
    ASSERT_EQ(b.count, 4u);
    EXPECT_EQ(b.frame[0], handler);
    EXPECT_EQ(b.frame[1], save);
    EXPECT_EQ(b.frame[2], interrupted);
    EXPECT_EQ(b.code[2], 0x00104444u);  // the interrupted instruction itself
    EXPECT_EQ(b.frame[3], interrupted + 64);
    EXPECT_EQ(b.code[3], 0x00100800u - 4);
    EXPECT_EQ(ppc_in_int_save_block_flag, 0u);
}

TEST_F(BacktraceTest, FromAFatalExceptionTheDumpComesFirst)
{
    registered();
    const std::vector<uint32_t> f = chain(bottom + 0x8000, 4);
    zk7310_cfg *c = zk7310_cfg_block();
    c->__cfg_register_dump.gpr[1] = f[1];
    c->__cfg_exc_addr = 0x00102220;
    c->__cfg_lr_register_dump = 0x00103330;
    zk7310_stack_pointer_set(f[0]);

    struct row {
        uint32_t code;
        std::vector<uint32_t> frames, codes;
    };
    const row rows[] = {
        // data access: the faulting function's frame with the faulting address
        {ZK7310_EXC_DSI, {f[1], f[2], f[3]}, {0x00102220, 0x00100120 - 4, 0x00100130 - 4}},
        // program and instruction access: the fault has no frame yet
        {ZK7310_EXC_PROGRAM, {0, f[1], f[2], f[3]}, {0x00102220, 0x00103330 - 4, 0x00100120 - 4, 0x00100130 - 4}},
        {ZK7310_EXC_ISI, {0, f[1], f[2], f[3]}, {0x00102220, 0x00103330 - 4, 0x00100120 - 4, 0x00100130 - 4}},
    };
    for (const row &r : rows) {
        c->__cfg_except_flag = r.code;
        ASSERT_EQ(ppc_write_backtrace(), 1);
        const ppc_exception_block &b = block();
        EXPECT_EQ(b.register_dump, ZK7310_CFG_FIELD_ADDR(__cfg_register_dump));
        ASSERT_EQ(b.count, r.frames.size()) << r.code;
        for (size_t i = 0; i < r.frames.size(); i++) {
            EXPECT_EQ(b.frame[i], r.frames[i]) << r.code << " " << i;
            EXPECT_EQ(b.code[i], r.codes[i]) << r.code << " " << i;
        }
    }

    // The frame after the dump's has no code address of its own: the saved
    // link register stands in.
    put(f[2] + 4, 0);
    c->__cfg_except_flag = ZK7310_EXC_DSI;
    ASSERT_EQ(ppc_write_backtrace(), 1);
    EXPECT_EQ(block().code[1], 0x00103330u - 4);
}

}  // namespace
