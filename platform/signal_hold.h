#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace zk {

// Blocks `signals` by the system call itself: callable from a preinit
// function, before any constructor (the sanitizers' too) has run. A held
// signal waits, even one whose inherited disposition is to be ignored.
template <std::size_t N>
inline void hold_signals_raw(const int (&signals)[N])
{
    // The kernel's set: words of the machine's long, signal 1 at bit 0.
    constexpr unsigned BITS = 8 * sizeof(unsigned long);
    unsigned long held[64 / BITS] = {};
    for (int sig : signals)
        held[unsigned(sig - 1) / BITS] |= 1ul << (unsigned(sig - 1) % BITS);
    syscall(SYS_rt_sigprocmask, 0 /* SIG_BLOCK */, held, nullptr, sizeof held);
}

}  // namespace zk
