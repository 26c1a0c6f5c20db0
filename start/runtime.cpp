#include "start/runtime.h"

#include <cstdio>
#include <cstdlib>

#include "frame/cfg.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "platform/cpu.h"
#include "platform/exit.h"
#include "platform/memory.h"
#include "start/entry.h"

extern "C" {
int argc = 0;
char *argv[1] = {nullptr};
uint32_t zk7310_stack_ctrl_overflow = 0;
uint32_t ppc_cache_clear_count = 0;

// Bounds of the image's own code (GNU linker symbols).
extern char __executable_start[] __attribute__((weak));
extern char etext[] __attribute__((weak));
}

namespace {

int loader_copied_data() { return 0; }

char *no_environment[1] = {nullptr};

// Host stack address of the runtime start-up's frame: the board's stack
// top, for the stack-pointer model. 0 until _ZK_START ran.
uintptr_t host_stack_top;
uint32_t sp_override;

uint32_t text_start, text_size;
bool text_set;

uint32_t addr32(const void *p)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a <= 0xFFFFFFFFu ? static_cast<uint32_t>(a) : 0;
}

void text_default()
{
    if (text_set)
        return;
    text_start = addr32(__executable_start);
    const uint32_t end = addr32(etext);
    text_size = end > text_start ? end - text_start : 0;
}

// The code section's words when they are board memory the stack check may
// rewrite; null for the image's own (read-only, not PowerPC) code.
uint8_t *text_words(uint32_t &n)
{
    text_default();
    n = text_size / 4;
    return n ? static_cast<uint8_t *>(board::ptr(text_start, n * 4, board::WRITE)) : nullptr;
}

// Rewrites every word that `match` picks by `change`, with the cache
// maintenance each patched word needs.
void patch(bool (*match)(uint32_t), uint32_t (*change)(uint32_t))
{
    uint32_t n;
    uint8_t *w = text_words(n);
    if (w == nullptr)
        return;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t v = load_be32(w + 4 * i);
        if (match(v)) {
            store_be32(w + 4 * i, change(v));
            ppc_data_and_instruct_caches_clear(text_start + 4 * i);
        }
    }
}

[[noreturn]] void data_init_failed(int reason)
{
    std::fputs("Data initialization failed - ", stderr);
    std::fputs(reason == 1 ? "No starting point\n" : reason == 2 ? "Unknown operation\n" : "No end mark\n", stderr);
    std::fflush(stderr);
    board::board_exit(1);
}

}  // namespace

int (*zk_runtime_data_copy)() = loader_copied_data;

void _ZK_START(zk_main_fn app_main)
{
    const int copied = zk_runtime_data_copy ? zk_runtime_data_copy() : 0;
    // Runtime library state: the seed; the host's runtime owns the streams
    // and its own free list.
    std::srand(1);
    if (copied != 0)
        data_init_failed(copied);

    argv[0] = nullptr;
    zk7310_cfg_block()->__cfg_config_version_appl = ZK7310_CFG_CONFIG_VERSION_APPL;
    // The static constructors ran before the process's own main.
    host_stack_top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));

    const int result = app_main(argc, argv, no_environment);
    zk7310_cfg_block()->__cfg_appl_state = ZK7310_APPL_MAIN_RETURNED;
    board::board_exit(result);
}

// ---- stack pointer model ----

uint32_t zk7310_stack_pointer_get()
{
    if (sp_override)
        return sp_override;
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (host_stack_top == 0 || here > host_stack_top)
        return zk7310_stack_pointer_init;
    return zk7310_stack_pointer_init - static_cast<uint32_t>(host_stack_top - here);
}

void zk7310_stack_pointer_set(uint32_t sp) { sp_override = sp; }

// ---- stack check ----

void ppc_stack_control_enable()
{
    patch([](uint32_t w) { return ppc_is_frame_alloc(w); }, [](uint32_t w) { return ppc_stack_trap_encode(w); });
}

void ppc_stack_control_disable()
{
    patch([](uint32_t w) { return ppc_is_stack_trap(w); }, [](uint32_t w) { return ppc_stack_trap_decode(w); });
}

void ppc_stack_overflow_fcn(uint32_t address)
{
    msg_error_printf(MSG_SM_HBLIB, 21, "Stack overflow at address 0x%08lX!", static_cast<unsigned long>(address));
    ppc_stack_control_disable();
    board::board_exit(1);
}

void ppc_stack_underflow_fcn(uint32_t address)
{
    msg_error_printf(MSG_SM_HBLIB, 22, "Stack underflow detected at address 0x%08lX!",
                     static_cast<unsigned long>(address));
    ppc_stack_control_disable();
    board::board_exit(1);
}

void system_call_handler(zk7310_regs &ctx)
{
    board::msr_write(board::msr_read() | MSR_IR | MSR_DR);
    const uint32_t trap_addr = ctx.srr0 - 4;
    const void *tw = board::ptr(trap_addr, 4, board::READ);
    const uint32_t word = tw ? load_be32(tw) : 0;
    if (tw == nullptr || ((word >> 16) & 0x3FFu) != 0x3FFu) {
        xhandler(ZK7310_EXC_SYSCALL, ctx);
        return;
    }
    const int32_t d = static_cast<int16_t>(word & 0xFFFCu);
    const uint32_t sp = ctx.gpr[1];
    // The new stack pointer less the 16 bytes the trap itself keeps.
    const int64_t test = int64_t(sp) - PPC_STACK_TRAP_RESERVE + d;
    if (test < int64_t(zk7310_stack_bottom)) {
        zk7310_stack_ctrl_overflow = 1;
        ctx.gpr[1] = zk7310_stack_pointer_init;
        ppc_stack_overflow_fcn(trap_addr);
    }
    if (int64_t(zk7310_stack_pointer_init) < test) {
        ctx.gpr[1] = zk7310_stack_pointer_init;
        ppc_stack_underflow_fcn(trap_addr);
    }
    // Complete the allocation the trap replaced: lower r1, store the back chain.
    const uint32_t new_sp = sp + static_cast<uint32_t>(d);
    if (void *bc = board::ptr(new_sp, 4, board::WRITE))
        store_be32(bc, sp);
    ctx.gpr[1] = new_sp;
}

// ---- stack queries ----

uint32_t ppc_stack_size_get() { return zk7310_cfg_block()->__cfg_stacksize; }

uint32_t ppc_available_stack_size_get() { return zk7310_stack_pointer_get() - zk7310_stack_bottom; }

double ppc_available_relative_stack_size_get()
{
    return static_cast<double>(ppc_available_stack_size_get()) / static_cast<double>(ppc_stack_size_get());
}

// ---- code section and caches ----

void ppc_text_section_set(uint32_t start, uint32_t size)
{
    text_start = start;
    text_size = size;
    text_set = start != 0 || size != 0;  // (0, 0): back to the image's own code
}

uint32_t ppc_text_section_start_get()
{
    text_default();
    return text_start;
}

uint32_t ppc_text_section_end_get()
{
    text_default();
    return text_start + text_size - 1;
}

void ppc_data_and_instruct_caches_clear(uint32_t) { ppc_cache_clear_count++; }
