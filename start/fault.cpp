#include "start/fault.h"

#include <signal.h>
#include <ucontext.h>

#include <initializer_list>

#include "frame/cfg.h"
#include "platform/file_mapping.h"
#include "start/entry.h"

namespace {

// The exit routine keeps serving the host on this stack for the rest of the
// process, so it gets room for that, not just for a report.
constexpr size_t FAULT_STACK_SIZE = 512 * 1024;

#if defined(__powerpc__) && !defined(__powerpc64__)
// Indices into the 32-bit PowerPC signal frame's register array.
constexpr int PPC_FRAME_NIP = 32, PPC_FRAME_DSISR = 42;
#endif
alignas(16) char fault_stack[FAULT_STACK_SIZE];

uint64_t fault_pc(const void *uc)
{
    const auto *u = static_cast<const ucontext_t *>(uc);
#if defined(__x86_64__)
    return static_cast<uint64_t>(u->uc_mcontext.gregs[REG_RIP]);
#elif defined(__powerpc__) && !defined(__powerpc64__)
    return u->uc_mcontext.uc_regs->gregs[PPC_FRAME_NIP];
#else
    (void)u;
    return 0;
#endif
}

bool fault_was_store(const void *uc)
{
    const auto *u = static_cast<const ucontext_t *>(uc);
#if defined(__x86_64__)
    return (u->uc_mcontext.gregs[REG_ERR] & 2) != 0;  // page-fault error code: write access
#elif defined(__powerpc__) && !defined(__powerpc64__)
    return (u->uc_mcontext.uc_regs->gregs[PPC_FRAME_DSISR] & ZK7310_DSISR_STORE) != 0;
#else
    (void)u;
    return false;
#endif
}

void on_fault(int sig, siginfo_t *si, void *uc)
{
    // A file the image maps, cut short by another program: no fault of the
    // image's code. Its mapping goes on in private memory, and the image
    // ends with that reason.
    if (sig == SIGBUS && board::file_mapping_lost(si->si_addr))
        return;
    // The signal stays blocked from here on: a second fault (in the exit
    // routine itself) ends the process as an unhandled one would.
    const uint64_t pc = fault_pc(uc);
    const uint64_t address = reinterpret_cast<uintptr_t>(si->si_addr);
    const zk7310_fault_class k = zk7310_fault_classify(sig, si->si_code, address, pc, fault_was_store(uc));
    zk7310_regs ctx = zk7310_current_context();
    ctx.srr0 = static_cast<uint32_t>(pc);  // the image's code lies below 4 GiB
    ctx.dar = static_cast<uint32_t>(address);
    ctx.dsisr = k.dsisr;
    if (k.code == ZK7310_EXC_PROGRAM)
        ctx.srr1 |= ZK7310_SRR1_ILLEGAL;
    xhandler(k.code, ctx);
}

}  // namespace

zk7310_fault_class zk7310_fault_classify(int sig, int si_code, uint64_t fault_address, uint64_t pc, bool store)
{
    const uint32_t rw = store ? uint32_t(ZK7310_DSISR_STORE) : 0u;
    switch (sig) {
    case SIGSEGV: {
        const uint32_t why = si_code == SEGV_ACCERR ? uint32_t(ZK7310_DSISR_PROTECTION)
                                                    : uint32_t(ZK7310_DSISR_NO_TRANSLATION);
        if (fault_address == pc)
            return {ZK7310_EXC_ISI, 0};  // the fetch itself failed
        return {ZK7310_EXC_DSI, why | rw};
    }
    case SIGBUS:
        if (si_code == BUS_ADRALN)
            return {ZK7310_EXC_ALIGNMENT, rw};
        return {ZK7310_EXC_DSI, ZK7310_DSISR_NO_TRANSLATION | rw};  // no storage behind a mapped address
    case SIGFPE:
        return {ZK7310_EXC_FP_ENABLED, 0};
    default:
        return {ZK7310_EXC_PROGRAM, 0};
    }
}

void zk7310_fault_entries_install()
{
    stack_t st{};
    st.ss_sp = fault_stack;
    st.ss_size = sizeof fault_stack;
    sigaltstack(&st, nullptr);
    struct sigaction sa{};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        sigaction(sig, &sa, nullptr);
}
