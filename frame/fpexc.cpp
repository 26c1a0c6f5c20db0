/*
 * Controls which floating-point exceptions the processor raises, keeps a handler, mode and counter
 * per kind, and writes a stack backtrace into a registered block. Enabling has two levels: the
 * mask register remembers the choice per kind, and the FPSCR enable bits follow it while the
 * global switch is on. The backtrace needs ppc_exception_init to have run first; it then follows
 * the back chains frame by frame, and a one-shot flag tells the address lookup that the step
 * before it crossed an interrupt save block.
 */
#include "frame/fpexc.h"

#include <cstring>

#include "frame/cfg.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "platform/cpu.h"
#include "platform/memory.h"
#include "start/runtime.h"
#include "start/startup.h"

extern "C" {
ppc_exc_handler ExcTable[PPC_EXC_KINDS];
uint32_t ExcCounterTable[PPC_EXC_KINDS];
uint32_t ExcModeTable[PPC_EXC_KINDS] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
uint32_t FirstExceptionFlag;
uint32_t ppc_exc_mask_register = 0xFFFFFFFFu;
uint32_t ppc_exc_global_enabled;

// The calls below reach the tables through these pointers; the reset refills the arrays themselves
// and then points back at them.
ppc_exc_handler *ptExcTable = ExcTable;
uint32_t *ptExcCounterTable = ExcCounterTable;
uint32_t *ptExcModeTable = ExcModeTable;

uint32_t ppc_in_int_save_block_flag;
ppc_exception_block *ppc_exception_vcm_info;
}

// Ties the literal 5s in ExcModeTable to the header's default mode, so changing one without the
// other fails to build.
static_assert(PPC_EXC_MODE_DEFAULT == 5);

namespace {

inline bool bad_kind(unsigned kind) { return kind >= PPC_EXC_KINDS; }

// Clears before it sets, so a bit named in both arguments ends up set.
inline void fpscr_set(uint32_t set, uint32_t clear) { board::fpscr_write((board::fpscr_read() & ~clear) | set); }

inline bool all_invalid_masked() { return (ppc_exc_mask_register & PPC_EXC_INVALID_MASK) == PPC_EXC_INVALID_MASK; }

// A word of the board stack; 0 where nothing is mapped, which ends the walk.
uint32_t stack_word(uint32_t addr)
{
    const void *p = board::ptr(addr, 4, board::READ);
    return p ? load_be32(p) : 0;
}

// The registry entry's block is in global memory: a fresh board forgets it.
const bool forget_on_clear = (board::memory_clear_hook(ppc_exception_state_reset), true);

}  // namespace

// Touches memory state only; the FPSCR keeps its value.
void ppc_exception_state_reset()
{
    for (unsigned k = 0; k < PPC_EXC_KINDS; k++) {
        ExcTable[k] = nullptr;
        ExcCounterTable[k] = 0;
        ExcModeTable[k] = PPC_EXC_MODE_DEFAULT;
    }
    FirstExceptionFlag = 0;
    ppc_exc_mask_register = 0xFFFFFFFFu;
    ppc_exc_global_enabled = 0;
    ppc_in_int_save_block_flag = 0;
    ppc_exception_vcm_info = nullptr;
    ptExcTable = ExcTable;
    ptExcCounterTable = ExcCounterTable;
    ptExcModeTable = ExcModeTable;
}

// ---- registration ----

int ppc_exception_init()
{
    (void)forget_on_clear;
    // The parent entry must already be registered, otherwise nothing is created and the result is
    // 1.
    vcm_module_entry *parent = vcm_module_find(VCM_ID_HBLIB7310, nullptr);
    if (parent == nullptr)
        return 1;
    vcm_module_entry *e = vcm_module_register(VCM_ID_EXCEPTION, parent, "PPC Exception Handling Module", 1, 3, 0,
                                              VCM_SPB_RELEASE, 0, 0, 0, VCM_KIND_MODULE);
    if (e == nullptr)
        return 1;
    auto *b = static_cast<ppc_exception_block *>(vcm_cfg_malloc(PPC_EXC_BLOCK_SIZE));
    if (b == nullptr)
        return 1;
    std::memset(static_cast<void *>(b), 0, PPC_EXC_BLOCK_SIZE);
    b->code_start = ppc_text_section_start_get();
    b->code_end = ppc_text_section_end_get();
    vcm_memory_ptr_set(e, b, PPC_EXC_BLOCK_SIZE);  // once filled
    vcm_module_status_set(e, VCM_STATUS_RUNNING);
    ppc_exception_vcm_info = b;
    return 0;
}

// ---- enables ----

void ppc_exception_enable(unsigned kind)
{
    if (bad_kind(kind))
        return;
    // The mask is updated even while globally disabled; ppc_global_exception_enable applies it
    // later.
    ppc_exc_mask_register &= ~(1u << kind);
    if (!ppc_exc_global_enabled)
        return;
    // Stale status bits are cleared in the same write that sets the enable bit, because a sticky
    // bit left from earlier arithmetic would count as an enabled exception at once. Kinds 4-11
    // share VE, so their status bits are cleared together.
    if (kind < PPC_EXC_INVALID_SNAN)
        fpscr_set(ppc_exc_enable_bit[kind], ppc_exc_status_bit[kind]);
    else
        fpscr_set(FPSCR_VE, FPSCR_VX_ALL);
}

void ppc_exception_disable(unsigned kind)
{
    if (bad_kind(kind))
        return;
    ppc_exc_mask_register |= 1u << kind;
    if (!ppc_exc_global_enabled)
        return;
    // With kinds 4 and 5 enabled, disabling 4 leaves mask bit 5 clear, so VE stays set and the
    // mask alone tells the two apart.
    if (kind < PPC_EXC_INVALID_SNAN)
        fpscr_set(0, ppc_exc_enable_bit[kind]);
    else if (all_invalid_masked())
        fpscr_set(0, FPSCR_VE);  // the eight kinds share VE: off only when all are
}

void ppc_global_exception_enable()
{
    ppc_exc_global_enabled = 1;
    uint32_t enables = 0;
    for (unsigned k = 0; k < PPC_EXC_INVALID_SNAN; k++)
        if (!(ppc_exc_mask_register & (1u << k)))
            enables |= ppc_exc_enable_bit[k];
    if (!all_invalid_masked())
        enables |= FPSCR_VE;
    // Old status is dropped here for the same reason as in ppc_exception_enable.
    fpscr_set(enables, FPSCR_STATUS_FIELDS);
}

// Leaves the mask register alone, so the next global enable restores the same selection of kinds.
void ppc_global_exception_disable()
{
    ppc_exc_global_enabled = 0;
    fpscr_set(0, FPSCR_ENABLES);
}

// ---- tables ----

uint32_t ppc_exception_mode_set(unsigned kind, uint32_t mode)
{
    if (bad_kind(kind))
        return 0;
    const uint32_t old = ptExcModeTable[kind];
    ptExcModeTable[kind] = mode;
    return old;
}

uint32_t ppc_exception_mode_get(unsigned kind) { return bad_kind(kind) ? 0 : ptExcModeTable[kind]; }

// A null result means either that no handler was set or that the kind was refused.
ppc_exc_handler ppc_exception_handler_set(unsigned kind, ppc_exc_handler handler, uint32_t mode)
{
    if (bad_kind(kind))
        return nullptr;
    // Only this kind's entries: the division-by-zero mode stays as it was.
    const ppc_exc_handler old = ptExcTable[kind];
    ptExcTable[kind] = handler;
    ptExcModeTable[kind] = mode;
    return old;
}

void ppc_all_exception_handlers_set(ppc_exc_handler handler, uint32_t mode)
{
    for (unsigned k = 0; k < PPC_EXC_KINDS; k++) {
        ptExcTable[k] = handler;
        ptExcModeTable[k] = mode;
    }
}

uint32_t ppc_exception_counter_get(unsigned kind) { return bad_kind(kind) ? 0 : ptExcCounterTable[kind]; }

uint32_t ppc_exception_counter_reset(unsigned kind)
{
    if (bad_kind(kind))
        return 0;
    const uint32_t old = ptExcCounterTable[kind];
    ptExcCounterTable[kind] = 0;
    zk7310_cfg_block()->__cfg_exc_counter[kind] = 0;
    return old;
}

// The sum is 32 bits wide and wraps around on overflow.
uint32_t ppc_total_exception_count_get()
{
    uint32_t sum = 0;
    for (unsigned k = 0; k < PPC_EXC_KINDS; k++)
        sum += ptExcCounterTable[k];
    return sum;
}

uint32_t ppc_exception_flag_get() { return zk7310_cfg_block()->__cfg_except_flag; }

uint32_t ppc_exception_flag_reset()
{
    zk7310_cfg *c = zk7310_cfg_block();
    const uint32_t old = c->__cfg_except_flag;
    c->__cfg_except_flag = 0;
    return old;
}

// ---- backtrace ----

uint32_t ppc_get_return_address(uint32_t frame)
{
    const uint32_t code_end = ppc_text_section_end_get();
    uint32_t w;
    // The flag is consumed here, so this must run once for a frame before the walk steps on;
    // otherwise a later ordinary frame would be read as one behind a save block.
    if (ppc_in_int_save_block_flag) {
        // The frame follows an interrupt save block: the interrupted
        // instruction's address lies in the block.
        ppc_in_int_save_block_flag = 0;
        w = stack_word(frame - PPC_SAVE_BLOCK_SRR0);
        return (w == 0 || w > code_end) ? 0 : w;
    }
    w = stack_word(frame + 4);
    // The saved link register points after the call, so 4 is subtracted to name the call itself:
    // 0x1008 gives 0x1004.
    return (w == 0 || w > code_end) ? 0 : w - 4;
}

uint32_t ppc_get_next_stackframe(uint32_t frame)
{
    const uint32_t top = zk7310_stack_pointer_init;
    // The lower bound is the stack pointer ppc_write_backtrace stored in the block; without a
    // block it is 0.
    const uint32_t floor = ppc_exception_vcm_info ? uint32_t(ppc_exception_vcm_info->stack_pointer) : 0u;
    const uint32_t chain = stack_word(frame);
    if (chain == 0 || chain >= top || chain < floor)
        return 0;
    // A save block shows no return address above the start of the code and a chain exactly 176
    // bytes up. For one at 0x1000 the chain is 0x10B0 and the walk goes on at 0x10D0; the
    // interrupted address is then read at 0x10D0 - 196 = 0x100C.
    if (stack_word(frame + 4) <= ppc_text_section_start_get() && chain == frame + PPC_SAVE_BLOCK_CHAIN) {
        ppc_in_int_save_block_flag = 1;
        return frame + PPC_SAVE_BLOCK_NEXT;
    }
    return chain;
}

int ppc_write_backtrace()
{
    vcm_module_entry *e = vcm_module_find(VCM_ID_EXCEPTION, nullptr);
    auto *b = e ? static_cast<ppc_exception_block *>(vcm_memory_ptr_get(e)) : nullptr;
    if (b == nullptr) {
        msg_info_set(0, 0, " no stacktrace module available ");
        return 0;
    }
    // Must be set before the first step, since ppc_get_next_stackframe takes its lower bound from
    // this block.
    ppc_exception_vcm_info = b;
    b->stack_top = zk7310_stack_pointer_init;
    b->stack_pointer = zk7310_stack_pointer_get();
    ppc_in_int_save_block_flag = 0;

    unsigned n = 0;
    auto put = [&](uint32_t frame, uint32_t code) {
        b->frame[n] = frame;
        b->code[n] = code;
        n++;
    };

    const zk7310_cfg *c = zk7310_cfg_block();
    const uint32_t code = c->__cfg_except_flag;
    uint32_t frame;
    if (code == 0) {
        frame = ppc_get_next_stackframe(b->stack_pointer);  // the caller's frame
    } else {
        b->register_dump = ZK7310_CFG_FIELD_ADDR(__cfg_register_dump);
        const uint32_t saved_sp = c->__cfg_register_dump.gpr[1];
        const uint32_t lr_call = uint32_t(c->__cfg_lr_register_dump) - 4u;
        if (code == ZK7310_EXC_ISI || code == ZK7310_EXC_PROGRAM) {
            // The faulting instruction has no frame of its own yet; the
            // saved link register names the caller.
            put(0, c->__cfg_exc_addr);
            put(saved_sp, lr_call);
        } else {
            put(saved_sp, c->__cfg_exc_addr);
        }
        frame = ppc_get_next_stackframe(saved_sp);
        if (frame != 0) {
            const uint32_t ra = ppc_get_return_address(frame);
            // A frame without a usable saved address falls back to the call address from the
            // dumped link register.
            put(frame, ra ? ra : lr_call);
            frame = ppc_get_next_stackframe(frame);
        }
    }
    // At most three entries exist by now. The limit also ends a walk over a damaged chain that
    // loops, as the step function does not demand rising addresses.
    while (frame != 0 && n < PPC_BACKTRACE_MAX) {
        put(frame, ppc_get_return_address(frame));
        frame = ppc_get_next_stackframe(frame);
    }
    b->count = n;
    return 1;
}
