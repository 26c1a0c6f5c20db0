// The floating-point enabled exception: classification by the FPSCR,
// counting, recording in the configuration block, the kind's handler and
// mode.
#include <cstring>

#include "frame/cfg.h"
#include "frame/fpexc.h"
#include "platform/cpu.h"
#include "platform/exit.h"
#include "start/entry.h"

namespace {

// Invalid-operation bits in the order the entry tests them, kinds 4-11.
constexpr uint32_t invalid_bits[8] = {
    FPSCR_VXSNAN, FPSCR_VXISI, FPSCR_VXIDI, FPSCR_VXZDZ, FPSCR_VXIMZ, FPSCR_VXVC, FPSCR_VXSQRT, FPSCR_VXCVI,
};

// True only when every bit asked for is set, so a status bit without its enable bit does not
// count.
inline bool both(uint32_t v, uint32_t bits) { return (v & bits) == bits; }

// Splits by shifting the 64-bit pattern, so the high word comes first whatever the host's byte
// order: 1.0 gives 0x3FF00000, then 0.
void put_double(be32 (&w)[2], double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    w[0] = static_cast<uint32_t>(bits >> 32);
    w[1] = static_cast<uint32_t>(bits);
}

// The frame the entry pushed lies 32 bytes below the interrupted stack
// pointer; r3-r7 are the interrupted values it saved there.
enum : uint32_t { ENTRY_FRAME = 32 };

void dump(const zk7310_regs &ctx)
{
    zk7310_cfg_register_dump &d = zk7310_cfg_block()->__cfg_register_dump;
    for (unsigned i = 0; i < 32; i++) {
        d.gpr[i] = ctx.gpr[i];
        put_double(d.fpr[i], ctx.fpr[i]);
    }
    d.gpr[1] = ctx.gpr[1] - ENTRY_FRAME;
}

// Lends the handler a copy of the interrupted state and takes the copy back afterwards. The srr0
// it gets is the resume address, which program_error has already moved on by 4.
void call_user_handler(ppc_exc_handler h, int kind, uint32_t counter, zk7310_regs &ctx)
{
    ppc_exc_save_block b{};
    std::memcpy(b.gpr, ctx.gpr, sizeof b.gpr);
    std::memcpy(b.fpr, ctx.fpr, sizeof b.fpr);
    b.srr0 = ctx.srr0;
    b.srr1 = ctx.srr1;
    b.lr = ctx.lr;
    // program_error has cleared the status fields by now, so the handler learns the cause from
    // `kind`, not from these bits.
    b.fpscr_bits = board::fpscr_read();
    h(kind, ctx.srr0, counter, &b);
    // The handler may return with external interrupts enabled; they go off before the context is
    // put back.
    board::msr_write(board::msr_read() & ~board::MSR_EE);
    // The handler may change what the interrupted code resumes with.
    std::memcpy(ctx.gpr, b.gpr, sizeof b.gpr);
    std::memcpy(ctx.fpr, b.fpr, sizeof b.fpr);
    ctx.srr0 = b.srr0;
    ctx.srr1 = b.srr1;
    ctx.lr = b.lr;
    board::fpscr_write(static_cast<uint32_t>(b.fpscr_bits));
}

}  // namespace

// The first match wins: with overflow and inexact both flagged and enabled, the result is
// overflow. `mask` affects the invalid-operation kinds only.
int zk7310_fp_classify(uint32_t v, uint32_t mask)
{
    if (!(v & FPSCR_FEX))
        return ZK7310_FP_FATAL;
    if (both(v, FPSCR_UX | FPSCR_UE))
        return PPC_EXC_UNDERFLOW;
    if (both(v, FPSCR_OX | FPSCR_OE))
        return PPC_EXC_OVERFLOW;
    if (both(v, FPSCR_VX | FPSCR_VE)) {
        for (unsigned i = 0; i < 8; i++) {
            if (v & invalid_bits[i]) {
                // The first cause bit found decides, even when masked; later ones are not looked
                // at. FPSCR_VXIDI has i = 2, so it is kind 6 and mask bit 0x40.
                const unsigned kind = PPC_EXC_INVALID_SNAN + i;
                return (mask & (1u << kind)) ? ZK7310_FP_IGNORED : static_cast<int>(kind);
            }
        }
        return ZK7310_FP_FATAL;
    }
    if (both(v, FPSCR_ZX | FPSCR_ZE))
        return PPC_EXC_DIVIDE_BY_ZERO;
    if (both(v, FPSCR_XX | FPSCR_XE))
        return PPC_EXC_INEXACT;
    return ZK7310_FP_FATAL;
}

void program_error(zk7310_regs &ctx)
{
    const uint32_t interrupted_srr0 = ctx.srr0;
    ctx.srr0 += 4;  // resume after the faulting instruction
    board::msr_write(board::msr_read() | board::MSR_FP | MSR_IR | MSR_DR);

    const uint32_t fpscr = board::fpscr_read();
    // Classification below needs the value read before this clearing.
    board::fpscr_write(fpscr & ~FPSCR_STATUS_FIELDS);  // result flags, enables and rounding stay

    const int kind = zk7310_fp_classify(fpscr, ppc_exc_mask_register);
    if (kind == ZK7310_FP_IGNORED)
        return;
    if (kind == ZK7310_FP_FATAL) {
        // The fatal path reports the faulting instruction itself, so the advance by 4 is undone.
        ctx.srr0 = interrupted_srr0;
        xhandler(ZK7310_EXC_PROGRAM, ctx);
        return;
    }

    zk7310_cfg *c = zk7310_cfg_block();
    const uint32_t counter = ++ptExcCounterTable[kind];
    uint32_t mode = ptExcModeTable[kind];
    c->__cfg_except_flag = ZK7310_EXC_FP_ENABLED;

    // The flag is shared by all kinds: after the first exception, a kind without the ALWAYS mode
    // updates only its counter and leaves the recorded address and summary alone.
    if ((mode & PPC_EXC_MODE_ALWAYS) || FirstExceptionFlag == 0) {
        FirstExceptionFlag = 1;
        mode |= PPC_EXC_MODE_FIRST;
        if (mode & PPC_EXC_MODE_DUMP)
            dump(ctx);
    }
    if (mode & (PPC_EXC_MODE_RECORD | PPC_EXC_MODE_DUMP)) {
        if (mode & PPC_EXC_MODE_FIRST) {
            c->__cfg_exc_addr = ctx.srr0;
            c->__cfg_exc_srr1 = ctx.srr1;
            c->__cfg_exc_summary = static_cast<uint32_t>(kind);
        }
        c->__cfg_exc_counter[kind] = counter;
    }
    if (ppc_exc_handler h = ptExcTable[kind])
        call_user_handler(h, kind, counter, ctx);
    if (mode & PPC_EXC_MODE_EXIT) {
        c->__cfg_register_dump.gpr[1] = ctx.gpr[1];
        board::board_exit(1);
    }
}

void zk7310_fp_raise(uint32_t status_bits, zk7310_regs *ctx)
{
    // Callers can raise status bits only; enables and summary bits are dropped.
    status_bits &= FPSCR_OX | FPSCR_UX | FPSCR_ZX | FPSCR_XX | FPSCR_VX_ALL;
    uint32_t v = board::fpscr_read();
    if (status_bits & ~v)
        v |= FPSCR_FX;  // FX marks a status bit going from 0 to 1
    v |= status_bits;
    if (v & FPSCR_VX_ALL)
        v |= FPSCR_VX;
    const bool enabled = ((v & FPSCR_OX) && (v & FPSCR_OE)) || ((v & FPSCR_UX) && (v & FPSCR_UE)) ||
                         ((v & FPSCR_ZX) && (v & FPSCR_ZE)) || ((v & FPSCR_XX) && (v & FPSCR_XE)) ||
                         ((v & FPSCR_VX) && (v & FPSCR_VE));
    // Without FEX, zk7310_fp_classify would call the exception fatal.
    if (enabled)
        v |= FPSCR_FEX;
    board::fpscr_write(v);
    if (!enabled)
        return;
    if (ctx) {
        program_error(*ctx);
    } else {
        // With no caller context, register changes made by a handler end with this local copy.
        zk7310_regs here = zk7310_current_context();
        program_error(here);
    }
}
