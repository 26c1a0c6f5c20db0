#include "start/entry.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "frame/cfg.h"
#include "frame/intc.h"
#include "frame/mcp.h"
#include "frame/timebase.h"
#include "platform/cpu.h"
#include "platform/exit.h"
#include "platform/io.h"
#include "platform/memory.h"
#include "start/runtime.h"
#include "start/startup.h"

extern "C" {
uint32_t zk7310_last_int_vector = 0;
uint32_t zk7310_spr_hid0 = 0;
uint32_t zk7310_spr_iabr = 0;
uint32_t zk7310_dcache_flush_count = 0;
}

// Routines of board initialisation and the system controller; weak, so the
// entries link (and fall back) while those layers are not part of a program.
void zk7310_isr_host_reset() __attribute__((weak));
int zk7310_clr_sys_service() __attribute__((weak));
uint8_t zk7310_read_mcp_status() __attribute__((weak));
uint32_t zk7310_cache_load(uint32_t start, uint32_t length) __attribute__((weak));

zk7310_entry_links zk7310_links = {
    zk7310_isr_host_reset, zk7310_clr_sys_service, zk7310_read_mcp_status, zk7310_mcp_int_handle,
    zk7310_cache_load,
};

void zk7310_links_reset()
{
    zk7310_links = {zk7310_isr_host_reset, zk7310_clr_sys_service, zk7310_read_mcp_status, zk7310_mcp_int_handle,
                    zk7310_cache_load};
}

namespace {

zk7310_halt_hook halt_hook;

inline zk7310_cfg *cfg() { return zk7310_cfg_block(); }

// Common first step of the external, decrementer and SMI entries: precise
// floating-point exceptions and translation on. The simulated processor
// restores the interrupted MSR when the entry returns, as rfi does.
inline void entry_msr() { board::msr_write(board::msr_read() | ZK7310_ENTRY_MSR); }

inline void ee_off() { board::msr_write(board::msr_read() & ~board::MSR_EE); }

// The full save keeps the floating-point state the handler may change; the
// short path is for handlers that use none. Either way interrupts are off
// again before the entry returns, whatever the handler did.
void call_handler(zk7310_int_handler h, uint32_t save)
{
    if (h == nullptr)
        h = default_int_handler;  // an empty entry would branch to address 0 on the board
    if (save) {
        const uint32_t fpscr = board::fpscr_read();
        board::msr_write(board::msr_read() | board::MSR_FP);
        h();
        ee_off();
        board::fpscr_write(fpscr);
    } else {
        h();
        ee_off();
    }
}

bool newer() { return zk7310_is_new_generation(); }

void ack_line(unsigned line)
{
    if (line == 0 || line > ZK7310_INTC_LINES)
        return;
    if (newer())
        io_write32(ZK7310_INTC_FLAG32, 1u << (line - 1));
    else
        io_write16(ZK7310_INTC_FLAG16, static_cast<uint16_t>(1u << (line - 1)));
}

void put_double(be32 (&w)[2], double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    w[0] = static_cast<uint32_t>(bits >> 32);
    w[1] = static_cast<uint32_t>(bits);
}

void dump_registers(const zk7310_regs &ctx, uint32_t r1)
{
    zk7310_cfg_register_dump &d = cfg()->__cfg_register_dump;
    for (unsigned i = 0; i < 32; i++) {
        d.gpr[i] = ctx.gpr[i];
        put_double(d.fpr[i], ctx.fpr[i]);
    }
    d.gpr[1] = r1;
}

[[noreturn]] void exit_from_fatal()
{
    board::board_exit(1);
}

}  // namespace

// ---- installation ----

void zk7310_entries_install()
{
    board::cpu_set_entry(board::vector::external, ext_int);
    board::cpu_set_entry(board::vector::decrementer, dec_int);
    board::cpu_set_entry(board::vector::smi, sys_man_int);
    board::cpu_set_entry(board::vector::machine_check, machine_check_int);
}

// ---- external interrupt ----

void ext_int()
{
    entry_msr();
    const unsigned line = newer() ? (io_read32(ZK7310_INTC_PENDING32) & 0x3Fu) : (io_read16(ZK7310_INTC_PENDING16) & 0x1Fu);
    if (line == 0)
        return;  // spurious: nothing pending any more
    ack_line(line);
    if (line >= ZK7310_VEC_LINES)
        return;  // no table entry for it: acknowledged as spurious
    zk7310_last_int_vector = line;
    if (line == ZK7310_LINE_HOST && cfg()->__cfg_host_subint == 1u && zk7310_links.host_reset) {
        call_handler(zk7310_links.host_reset, 1);
        return;
    }
    call_handler(ptVecTable[line], ptSaveRegTable[line]);
}

// ---- decrementer ----

void dec_int()
{
    entry_msr();
    // Reload first: the decrementer has run past zero by the entry latency,
    // so adding the period keeps the next interrupt one period after this one.
    const int32_t now = static_cast<int32_t>(static_cast<uint32_t>(board::dec_read()) + zk7310_dec_period_reg + 1u);
    board::dec_write(now);
    if (now < 0) {
        // More than a whole period missed: passing through zero requests the
        // next interrupt at once, and the phase stays.
        board::dec_write(0);
        board::dec_write(static_cast<int32_t>(0xFFFF0000u));
        board::dec_write(now);
    }
    if (!ZK7310_Dec_Int_Enable_Flag)
        return;
    zk7310_last_int_vector = 0;
    call_handler(ptVecTable[0], ptSaveRegTable[0]);
}

// ---- system-management interrupt ----

void sys_man_int()
{
    entry_msr();
    unsigned line;
    if (newer()) {
        const uint32_t sel = io_read32(ZK7310_INTC_SMI32);
        line = (sel & 0xFu) + 16u * ((sel >> 5) & 1u) + 1u;
    } else {
        line = (io_read16(ZK7310_INTC_SMI16) & 0xFu) + 1u;
    }
    ack_line(line);
    call_handler(ptSmiTable[0], ptSmiSaveRegTable[0]);
}

// ---- fatal path ----

zk7310_regs zk7310_current_context()
{
    zk7310_regs ctx{};
    ctx.gpr[1] = zk7310_stack_pointer_get();
    // Interrupts are only taken with EE set, so the interrupted program ran with it.
    ctx.srr1 = board::msr_read() | (board::cpu_nesting() ? uint32_t(board::MSR_EE) : 0u);
    return ctx;
}

void default_int_handler()
{
    zk7310_regs ctx = zk7310_current_context();
    xhandler(ZK7310_EXC_EXT_NO_HANDLER, ctx);
}

uint32_t zk7310_exit_stack(uint32_t sp)
{
    if (sp > zk7310_stack_bottom + ZK7310_STACK_GUARD && sp < zk7310_stack_pointer_init) {
        if (void *w = board::ptr(sp + 4, 4, board::WRITE)) {
            store_be32(w, 4);
            return sp - 8;
        }
    }
    return zk7310_stack_pointer_init;
}

void xhandler(uint32_t code, zk7310_regs &ctx)
{
    board::msr_write(board::msr_read() | board::MSR_FP | MSR_IR | MSR_DR);
    (void)io_read16(ZK7310_FATAL_PROBE_REG);

    zk7310_cfg *c = cfg();
    dump_registers(ctx, ctx.gpr[1]);
    c->__cfg_cr_register_dump = ctx.cr;
    c->__cfg_ctr_register_dump = ctx.ctr;
    c->__cfg_xer_register_dump = ctx.xer;
    c->__cfg_lr_register_dump = ctx.lr;
    c->__cfg_exc_addr = ctx.srr0;
    c->__cfg_exc_srr1 = ctx.srr1;
    c->__cfg_exc_dsisr = ctx.dsisr;
    c->__cfg_exc_dar = ctx.dar;
    c->__cfg_except_flag = code;

    if (code == ZK7310_EXC_IABR) {
        // The application stands still, interrupts off, until the host sets
        // the next breakpoint.
        c->__cfg_iabr = 0;
        uint32_t next;
        while ((next = c->__cfg_iabr) == 0)
            board::cpu_poll();
        zk7310_spr_iabr = next | ZK7310_IABR_ARM_BITS;
        return;
    }

    ctx.gpr[1] = zk7310_exit_stack(ctx.gpr[1]);
    exit_from_fatal();
}

// ---- machine check ----

void zk7310_mcp_status_react(uint32_t status)
{
    struct alarm {
        uint32_t bit;
        uint32_t overtemp;
        uint32_t code;
    };
    // Priority order: two alarms at once report the more urgent one, and
    // every alarm ends through the exit routine.
    static const alarm alarms[] = {
        {0x04, 1, ZK7310_COMM_MC_CPU_TEMP_HIGH}, {0x01, 2, ZK7310_COMM_MC_CASE_TEMP_HIGH},
        {0x40, 0, ZK7310_COMM_MC_WATCHDOG},      {0x10, 0, ZK7310_COMM_MC_VOLT_HIGH},
        {0x08, 0, ZK7310_COMM_MC_CPU_TEMP_LOW},  {0x02, 0, ZK7310_COMM_MC_CASE_TEMP_LOW},
        {0x20, 0, ZK7310_COMM_MC_VOLT_LOW},
    };
    zk7310_cfg *c = cfg();
    for (const alarm &a : alarms) {
        if (status & a.bit) {
            if (a.overtemp)
                c->__cfg_overtemp_flag = a.overtemp;
            c->__cfg_comm_flag = a.code;
            board::board_exit(0);
        }
    }
    c->__cfg_comm_flag = ZK7310_COMM_MC_UNKNOWN;
    board::board_exit(0);
}

void machine_check_int()
{
    board::msr_write(board::msr_read() | board::MSR_FP | MSR_IR | MSR_DR);
    if (zk7310_links.mcp_int_handle && zk7310_links.mcp_int_handle() != 0) {
        cfg()->__cfg_comm_flag = ZK7310_COMM_MC_MONITOR;
        board::board_exit(0);
    }
    if (zk7310_links.clr_sys_service)
        zk7310_links.clr_sys_service();
    const uint32_t status = zk7310_links.read_mcp_status ? zk7310_links.read_mcp_status() : 0u;
    zk7310_mcp_status_react(status);
}

// ---- processor stop ----

void zk7310_power_down()
{
    board::msr_write((board::msr_read() & ~(board::MSR_EE | board::MSR_ME)) | board::MSR_POW);
    zk7310_halt("power down");
}

void zk7310_data_cache_block_flush(uint32_t) { zk7310_dcache_flush_count++; }

void zk7310_halt_hook_set(zk7310_halt_hook hook) { halt_hook = hook; }

void zk7310_halt(const char *why)
{
    if (halt_hook)
        halt_hook(why);
    std::fprintf(stderr, "board halted: %s (code %u)\n", why, static_cast<unsigned>(cfg()->__cfg_comm_flag));
    std::fflush(nullptr);
    // A person can still stop a halted image.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    for (;;)
        pause();
}
