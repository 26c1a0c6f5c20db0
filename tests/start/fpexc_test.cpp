// Floating-point exceptions: classification by the FPSCR, the entry's
// counting, recording and modes, and the application's interface.
#include "frame/cfg.h"
#include "frame/fpexc.h"
#include "host/vcm.h"
#include "platform/cpu.h"
#include "start/entry.h"
#include "start_fixture.h"

namespace {

// Enabled-exception summary bit of the FPSCR. Leaving it out of a row makes the classifier answer
// fatal, whatever status and enable bits are set.
constexpr uint32_t FEX = FPSCR_FEX;

// Calls the classifier directly with made-up FPSCR values, so it needs neither a boot nor the
// fixture. A result from 0 to 11 is the kind, which is also the number of its bit in the mask;
// ignored and fatal have values of their own.
TEST(FpClassify, EveryKindAndTheMaskedOnes)
{
    struct row {
        uint32_t fpscr;
        uint32_t mask;
        int kind;
    };
    // Base for the invalid-operation rows: summary, invalid and enable bits are all set, so each
    // row has only to add the bit that tells the kind.
    const uint32_t vxe = FEX | FPSCR_VX | FPSCR_VE;
    // Two groups need care when the classifier changes. A masked first invalid bit ends the search
    // as ignored; it does not move on to the next one, so VXISI with VXCVI and mask bit 5 is not
    // kind 11. And a status bit must be paired with its own enable: ZX with OE matches nothing and
    // is fatal, even with FEX set.
    const row rows[] = {
        {FEX | FPSCR_ZX | FPSCR_ZE, 0xFFFFFFFF, 0},  // the mask concerns invalid operations only
        {FEX | FPSCR_OX | FPSCR_OE, 0, 1},
        {FEX | FPSCR_UX | FPSCR_UE, 0, 2},
        {FEX | FPSCR_XX | FPSCR_XE, 0, 3},
        {vxe | FPSCR_VXSNAN, 0, 4},
        {vxe | FPSCR_VXISI, 0, 5},
        {vxe | FPSCR_VXIDI, 0, 6},
        {vxe | FPSCR_VXZDZ, 0, 7},
        {vxe | FPSCR_VXIMZ, 0, 8},
        {vxe | FPSCR_VXVC, 0, 9},
        {vxe | FPSCR_VXSQRT, 0, 10},
        {vxe | FPSCR_VXCVI, 0, 11},
        // masked invalid-operation kinds are ignored
        {vxe | FPSCR_VXSNAN, 1u << 4, ZK7310_FP_IGNORED},
        {vxe | FPSCR_VXISI, 1u << 5, ZK7310_FP_IGNORED},
        {vxe | FPSCR_VXIDI, 1u << 6, ZK7310_FP_IGNORED},
        {vxe | FPSCR_VXZDZ, 1u << 7, ZK7310_FP_IGNORED},
        {vxe | FPSCR_VXIMZ, 1u << 8, ZK7310_FP_IGNORED},
        {vxe | FPSCR_VXVC, 1u << 9, ZK7310_FP_IGNORED},
        {vxe | FPSCR_VXSQRT, 1u << 10, ZK7310_FP_IGNORED},
        {vxe | FPSCR_VXCVI, 1u << 11, ZK7310_FP_IGNORED},
        // only the first set invalid bit counts, and only its mask bit
        {vxe | FPSCR_VXISI | FPSCR_VXCVI, 1u << 11, 5},
        {vxe | FPSCR_VXISI | FPSCR_VXCVI, 1u << 5, ZK7310_FP_IGNORED},
        // order: underflow, overflow, invalid, zero divide, inexact
        {FEX | FPSCR_UX | FPSCR_UE | FPSCR_OX | FPSCR_OE, 0, 2},
        {FEX | FPSCR_OX | FPSCR_OE | FPSCR_ZX | FPSCR_ZE, 0, 1},
        {vxe | FPSCR_VXVC | FPSCR_ZX | FPSCR_ZE, 0, 9},
        {FEX | FPSCR_ZX | FPSCR_ZE | FPSCR_XX | FPSCR_XE, 0, 0},
        {FEX | FPSCR_ZX | FPSCR_XX | FPSCR_XE, 0, 3},  // ZX without ZE does not count
        // not an enabled floating-point exception: fatal
        {FPSCR_ZX | FPSCR_ZE, 0, ZK7310_FP_FATAL},
        {vxe, 0, ZK7310_FP_FATAL},
        {FEX | FPSCR_ZX | FPSCR_OE, 0, ZK7310_FP_FATAL},
    };
    // The message prints FPSCR and mask in hexadecimal, since the rows carry no names.
    for (const row &r : rows)
        EXPECT_EQ(zk7310_fp_classify(r.fpscr, r.mask), r.kind) << std::hex << r.fpscr << " mask " << r.mask;
}

// Each test starts from a booted board and builds a synthetic interrupted context. zk7310_fp_raise
// then takes an exception with the given status bits on that context, and the tests read the
// outcome from three places: the context itself, the configuration block the host sees, and the
// FPSCR.
class FpTest : public StartTest {
protected:
    void SetUp() override
    {
        StartTest::SetUp();
        boot();
    }
    // Register n holds 100 + n, so a dumped value tells which register it came from, for example
    // 107 for r7. r1 is overwritten with the given stack pointer, and f2 holds a value that is
    // easy to recognise in the dump.
    static zk7310_regs context(uint32_t pc, uint32_t sp)
    {
        zk7310_regs ctx{};
        for (unsigned i = 0; i < 32; i++)
            ctx.gpr[i] = 100 + i;
        ctx.gpr[1] = sp;
        ctx.fpr[2] = 2.5;
        ctx.srr0 = pc;
        ctx.srr1 = 0x0000B930;
        return ctx;
    }
    zk7310_cfg *cfg() { return zk7310_cfg_block(); }
};

TEST_F(FpTest, DivisionByZeroWithTheDefaultModeDumpsRecordsAndEnds)
{
    // Two steps are needed: this opens the kind in the mask, and the global enable below carries
    // it into the FPSCR. No mode is set, so the default applies and the exception ends the
    // program.
    ppc_exception_enable(PPC_EXC_DIVIDE_BY_ZERO);
    ppc_global_exception_enable();
    zk7310_regs ctx = context(0x00010000, 0x33FF0000);
    EXPECT_BOARD_EXIT(zk7310_fp_raise(FPSCR_ZX, &ctx), 1);

    EXPECT_EQ(ppc_exception_counter_get(0), 1u);
    EXPECT_EQ(cfg()->__cfg_exc_counter[0], 1u);
    EXPECT_EQ(cfg()->__cfg_exc_summary, 0u);
    EXPECT_EQ(cfg()->__cfg_exc_addr, 0x00010004u);  // after the faulting instruction
    EXPECT_EQ(cfg()->__cfg_exc_srr1, 0x0000B930u);
    EXPECT_EQ(cfg()->__cfg_except_flag, ZK7310_EXC_FP_ENABLED);
    EXPECT_EQ(cfg()->__cfg_register_dump.gpr[0], 100u);
    EXPECT_EQ(cfg()->__cfg_register_dump.gpr[7], 107u);
    EXPECT_EQ(cfg()->__cfg_register_dump.gpr[1], 0x33FF0000u);  // the interrupted stack pointer, for the exit
    // 2.5 is 0x4004000000000000 as a double; index 0 is the high word.
    EXPECT_EQ(cfg()->__cfg_register_dump.fpr[2][0], 0x40040000u);  // 2.5
    EXPECT_EQ(FirstExceptionFlag, 1u);
    // the exception's status bits are cleared; enables stay
    EXPECT_EQ(board::fpscr_read() & (FPSCR_ZX | FPSCR_FEX | FPSCR_FX), 0u);
    EXPECT_TRUE(board::fpscr_read() & FPSCR_ZE);
}

// Both passes count two exceptions, and they differ in whether the second replaces the dump.
// Without the always mode, r9 stays at 109 and the address at 0x1004 from the first; with it they
// become 9999 and 0x2004.
TEST_F(FpTest, OnlyTheFirstExceptionDumpsUnlessEveryOneCounts)
{
    for (uint32_t always : {0u, uint32_t(PPC_EXC_MODE_ALWAYS)}) {
        // Forgets the first pass; otherwise its exceptions would keep the next one from counting
        // as the first.
        ppc_exception_state_reset();
        // Dump and record without ending the program, so zk7310_fp_raise returns and a second
        // exception can follow.
        ppc_exception_mode_set(PPC_EXC_DIVIDE_BY_ZERO, PPC_EXC_MODE_DUMP | PPC_EXC_MODE_RECORD | always);
        ppc_exception_enable(PPC_EXC_DIVIDE_BY_ZERO);
        ppc_global_exception_enable();

        zk7310_regs first = context(0x1000, 0x33FF0000);
        zk7310_fp_raise(FPSCR_ZX, &first);
        EXPECT_EQ(first.srr0, 0x1004u);  // resumes after the faulting instruction
        EXPECT_EQ(cfg()->__cfg_register_dump.gpr[1], 0x33FF0000u - 32);  // the entry's own stack pointer

        // Another address, stack pointer and r9, so that it can be told which of the two
        // exceptions the dump came from.
        zk7310_regs second = context(0x2000, 0x33FE0000);
        second.gpr[9] = 9999;
        zk7310_fp_raise(FPSCR_ZX, &second);
        EXPECT_EQ(ppc_exception_counter_get(0), 2u);
        EXPECT_EQ(cfg()->__cfg_exc_counter[0], 2u);
        EXPECT_EQ(cfg()->__cfg_register_dump.gpr[9], always ? 9999u : 109u) << always;
        EXPECT_EQ(cfg()->__cfg_exc_addr, always ? 0x2004u : 0x1004u) << always;
    }
}

TEST_F(FpTest, MaskedInvalidOperationReturnsUncountedWithStatusCleared)
{
    // Opens all eight invalid-operation kinds. They share the one enable bit VE, so closing a
    // single kind afterwards leaves VE set and the processor still raises that kind. Filtering it
    // out is then up to the entry, by the mask.
    for (unsigned k = 4; k < 12; k++)
        ppc_exception_enable(k);
    ppc_exception_disable(PPC_EXC_INVALID_IDI);
    ppc_global_exception_enable();
    ASSERT_TRUE(board::fpscr_read() & FPSCR_VE);
    zk7310_regs ctx = context(0x3000, 0x33FF0000);
    zk7310_fp_raise(FPSCR_VXIDI, &ctx);
    EXPECT_EQ(ppc_total_exception_count_get(), 0u);
    // The status has to be cleared even when the exception is ignored, or the stale bits would be
    // there at the next one.
    EXPECT_EQ(board::fpscr_read() & FPSCR_STATUS_FIELDS, 0u);
    EXPECT_EQ(cfg()->__cfg_except_flag, 0u);
    // An ignored exception still steps over the faulting instruction, 0x3000 + 4.
    EXPECT_EQ(ctx.srr0, 0x3004u);
}

TEST_F(FpTest, NotAnEnabledFloatingPointExceptionIsFatal)
{
    zk7310_regs ctx = context(0x4000, 0x33FF0000);
    board::fpscr_write(FPSCR_ZX);  // FEX clear
    // Enters program_error directly, because a status without FEX does not describe an enabled
    // exception. The fatal path reports the unchanged address 0x4000, not the one after it.
    EXPECT_BOARD_EXIT(program_error(ctx), 1);
    EXPECT_EQ(cfg()->__cfg_except_flag, ZK7310_EXC_PROGRAM);
    EXPECT_EQ(cfg()->__cfg_exc_addr, 0x4000u);
}

// Filled in by the handler, which has no other way to hand its arguments to the test.
struct seen {
    int kind;
    uint32_t srr0, counter;
} last;

// The save block is writable and is the handler's way to change what the interrupted code gets
// back. The srr0 argument is already past the faulting instruction: 0x5004 on entry, and the added
// 4 makes execution resume at 0x5008.
void handler(int kind, uint32_t srr0, uint32_t counter, ppc_exc_save_block *b)
{
    last = {kind, srr0, counter};
    b->gpr[3] = 0xCAFE;  // a result the handler substitutes
    b->fpr[1] = 1.0;
    b->srr0 += 4;        // and skips one more instruction
    // The field is 64 bits wide, so the constant is widened before it is inverted; a 32-bit
    // inverse would also clear the upper half.
    b->fpscr_bits &= ~uint64_t(FPSCR_OE);
}

TEST_F(FpTest, UserHandlerSeesAndChangesTheInterruptedState)
{
    // The mode lacks the bit that ends the program, so control returns and the changed context can
    // be checked.
    ppc_exception_handler_set(PPC_EXC_OVERFLOW, handler, PPC_EXC_MODE_RECORD);
    ppc_exception_enable(PPC_EXC_OVERFLOW);
    ppc_global_exception_enable();
    zk7310_regs ctx = context(0x5000, 0x33FF0000);
    zk7310_fp_raise(FPSCR_OX, &ctx);
    EXPECT_EQ(last.kind, 1);
    EXPECT_EQ(last.srr0, 0x5004u);
    EXPECT_EQ(last.counter, 1u);
    EXPECT_EQ(ctx.gpr[3], 0xCAFEu);
    EXPECT_EQ(ctx.fpr[1], 1.0);
    EXPECT_EQ(ctx.srr0, 0x5008u);
    // The handler's edit of the saved bits reaches the real FPSCR, so it can switch an enable off
    // for good.
    EXPECT_FALSE(board::fpscr_read() & FPSCR_OE);
    EXPECT_EQ(board::msr_read() & board::MSR_EE, 0u);
}

// ---- the application's interface ----

TEST_F(FpTest, InvalidOperationEnableStaysUntilAllEightAreDisabled)
{
    for (unsigned k = 4; k < 12; k++)
        ppc_exception_enable(k);
    ppc_global_exception_enable();
    // Seven kinds still need VE here, so it must survive. Clearing it with the first disabled kind
    // would silence the others.
    ppc_exception_disable(PPC_EXC_INVALID_ISI);
    EXPECT_TRUE(board::fpscr_read() & FPSCR_VE);
    for (unsigned k = 4; k < 12; k++)
        ppc_exception_disable(k);
    EXPECT_FALSE(board::fpscr_read() & FPSCR_VE);
}

TEST_F(FpTest, EnablingWhileGloballyDisabledChangesOnlyTheMask)
{
    // A pending status bit together with rounding bits 0x3, to see which of the two each call
    // touches.
    board::fpscr_write(FPSCR_OX | 0x3);
    ppc_exception_enable(PPC_EXC_OVERFLOW);
    ppc_exception_enable(PPC_EXC_INEXACT);
    EXPECT_EQ(board::fpscr_read(), FPSCR_OX | 0x3u);
    // In the mask a 0 bit means enabled: starting from all ones, kinds 1 and 3 are cleared, which
    // gives 0xFFFFFFF5.
    EXPECT_EQ(ppc_exc_mask_register, ~((1u << 1) | (1u << 3)));
    ppc_global_exception_enable();
    EXPECT_EQ(board::fpscr_read(), FPSCR_OE | FPSCR_XE | 0x3u);  // status cleared, rounding kept
    // Takes the enables out of the FPSCR but leaves the mask alone, so a later global enable
    // brings the same kinds back.
    ppc_global_exception_disable();
    EXPECT_EQ(board::fpscr_read(), 0x3u);
    EXPECT_EQ(ppc_exc_mask_register, ~((1u << 1) | (1u << 3)));
    ppc_exception_enable(PPC_EXC_DIVIDE_BY_ZERO);
    EXPECT_EQ(board::fpscr_read(), 0x3u);
}

TEST_F(FpTest, EnablingAKindWhileGloballyEnabledClearsItsStatus)
{
    // Everything is still masked, so no enable bit is set yet, and kinds enabled from here on take
    // effect at once.
    ppc_global_exception_enable();
    board::fpscr_write(FPSCR_UX | FPSCR_VXSNAN | FPSCR_VXCVI);
    ppc_exception_enable(PPC_EXC_UNDERFLOW);
    // Only UX is cleared; the invalid-operation bits belong to other kinds. Old status has to go
    // before the enable is set, or it could raise an exception for an operation long past.
    EXPECT_EQ(board::fpscr_read(), FPSCR_UE | FPSCR_VXSNAN | FPSCR_VXCVI);
    ppc_exception_enable(PPC_EXC_INVALID_VC);
    // VE covers all eight invalid kinds, so enabling one of them clears the status of the others
    // too.
    EXPECT_EQ(board::fpscr_read(), FPSCR_UE | FPSCR_VE);
    ppc_exception_disable(PPC_EXC_UNDERFLOW);
    EXPECT_EQ(board::fpscr_read(), uint32_t(FPSCR_VE));
}

TEST_F(FpTest, HandlerSetWritesOnlyItsOwnKind)
{
    ppc_exception_mode_set(PPC_EXC_DIVIDE_BY_ZERO, 0x2);
    EXPECT_EQ(ppc_exception_handler_set(PPC_EXC_INEXACT, handler, 0x9), nullptr);
    EXPECT_EQ(ppc_exception_mode_get(PPC_EXC_DIVIDE_BY_ZERO), 0x2u);
    EXPECT_EQ(ppc_exception_mode_get(PPC_EXC_INEXACT), 0x9u);
    // The setters return the previous entry, so a caller can put it back later.
    EXPECT_EQ(ppc_exception_handler_set(PPC_EXC_INEXACT, nullptr, 5), handler);
    ppc_all_exception_handlers_set(handler, 0x3);
    for (unsigned k = 0; k < PPC_EXC_KINDS; k++) {
        EXPECT_EQ(ExcTable[k], handler);
        EXPECT_EQ(ppc_exception_mode_get(k), 0x3u);
    }
    EXPECT_EQ(ppc_exception_mode_set(4, 7), 0x3u);
}

TEST_F(FpTest, CounterResetReturnsTheOldCountAndClearsTheMirror)
{
    // Recording without ending the program lets the loop raise the same kind three times.
    ppc_exception_mode_set(PPC_EXC_INEXACT, PPC_EXC_MODE_RECORD);
    ppc_exception_enable(PPC_EXC_INEXACT);
    ppc_global_exception_enable();
    for (int i = 0; i < 3; i++) {
        zk7310_regs ctx = context(0x6000, 0x33FF0000);
        zk7310_fp_raise(FPSCR_XX, &ctx);
    }
    EXPECT_EQ(cfg()->__cfg_exc_counter[3], 3u);
    EXPECT_EQ(ppc_total_exception_count_get(), 3u);
    EXPECT_EQ(ppc_exception_counter_reset(PPC_EXC_INEXACT), 3u);
    EXPECT_EQ(ppc_exception_counter_get(PPC_EXC_INEXACT), 0u);
    // The count exists twice, in the library and in the block the host reads, and both must be
    // reset together.
    EXPECT_EQ(cfg()->__cfg_exc_counter[3], 0u);
    // The exception flag is independent of the counters and survives their reset; it has a reset
    // of its own.
    EXPECT_EQ(ppc_exception_flag_get(), ZK7310_EXC_FP_ENABLED);
    EXPECT_EQ(ppc_exception_flag_reset(), ZK7310_EXC_FP_ENABLED);
    EXPECT_EQ(ppc_exception_flag_get(), 0u);
}

// The kind must be range-checked before it serves as a shift count or table index: a 32-bit shift
// by 40 is undefined, and 12 is already past the last entry.
TEST_F(FpTest, KindsAboveElevenChangeNothing)
{
    const uint32_t mask = ppc_exc_mask_register;
    ppc_exception_enable(12);
    ppc_exception_disable(40);
    EXPECT_EQ(ppc_exc_mask_register, mask);
    EXPECT_EQ(ppc_exception_mode_set(12, 1), 0u);
    EXPECT_EQ(ppc_exception_handler_set(12, handler, 1), nullptr);
    EXPECT_EQ(ppc_exception_counter_reset(99), 0u);
    EXPECT_EQ(ppc_exception_counter_get(12), 0u);
    EXPECT_EQ(ppc_exception_mode_get(12), 0u);
}

TEST_F(FpTest, InitRegistersTheHostBlockUnderTheLibraryEntry)
{
    EXPECT_EQ(ppc_exception_init(), 1);  // no parent entry yet
    // Provides the parent entry, after which the second attempt returns 0.
    vcm_module_register(VCM_ID_HBLIB7310, nullptr, "HBLib7310", 1, 0, 0, VCM_SPB_RELEASE, 0, 0, 0, VCM_KIND_MODULE);
    ASSERT_EQ(ppc_exception_init(), 0);
    vcm_module_entry *e = vcm_module_find(VCM_ID_EXCEPTION, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "PPC Exception Handling Module");
    EXPECT_EQ(e->version_high, vcm_version_high_word(1, 3, 0, 15));
    EXPECT_EQ(e->mem_length, 520u);
    EXPECT_EQ(vcm_module_status_get(e), VCM_STATUS_RUNNING);
    EXPECT_EQ(vcm_memory_ptr_get(e), static_cast<void *>(ppc_exception_vcm_info));
    EXPECT_NE(ppc_exception_vcm_info->code_start, 0u);
    EXPECT_GT(ppc_exception_vcm_info->code_end, ppc_exception_vcm_info->code_start);
}

}  // namespace
