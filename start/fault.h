// Faults of the image's own code on this machine, taken as the processor
// would take them.
//
// On the board a bad access, a bad instruction or an enabled floating-point
// trap enters its exception vector and ends in the fatal path (register dump
// into the configuration block, exit routine, host served until power-off).
// Here the same faults arrive as SIGSEGV, SIGBUS, SIGILL and SIGFPE; the
// handlers run on a stack of their own (the faulting stack may be the
// problem) and enter xhandler with the code of the matching vector. A
// SIGBUS in a file the image maps that another program cut short is no
// fault of the image's code (platform/file_mapping.h).
#pragma once

#include <cstdint>

// What a fault signal becomes: the exception code of __cfg_except_flag and
// the DSISR bits a storage exception reports.
struct zk7310_fault_class {
    uint32_t code;
    uint32_t dsisr;
};

enum : uint32_t {
    ZK7310_DSISR_NO_TRANSLATION = 0x40000000u,  // no page behind the address
    ZK7310_DSISR_PROTECTION = 0x08000000u,      // the page forbids the access
    ZK7310_DSISR_STORE = 0x02000000u,           // the access was a store
    ZK7310_SRR1_ILLEGAL = 0x00080000u,          // program exception: illegal instruction
};

// The vector a fault signal stands for: SIGSEGV a data access (2), or an
// instruction access (3) when the faulting address is the instruction's own;
// SIGBUS an alignment (5) when misaligned, else a data access; SIGILL a
// program exception (6); SIGFPE the floating-point enabled exception (7).
zk7310_fault_class zk7310_fault_classify(int sig, int si_code, uint64_t fault_address, uint64_t pc, bool store);

// Installs the handlers and their stack. Once per process; the image does
// it before the board starts (tests keep the default: a crash stays a crash).
void zk7310_fault_entries_install();
