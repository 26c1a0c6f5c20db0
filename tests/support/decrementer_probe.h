// An interrupt for a test to see taken inside long work: the decrementer's
// entry counts what it takes (and calls `also` there, when set) while EE is
// on; entry, MSR and count are as they were once the probe goes.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

struct decrementer_probe {
    static inline int taken = 0;
    static inline void (*also)() = nullptr;

    decrementer_probe()
    {
        taken = 0;
        saved_ = board::cpu_entry(board::vector::decrementer);
        // A passage through zero that earlier work left pending (long board
        // time with the interrupts off) is taken here, uncounted.
        board::cpu_set_entry(board::vector::decrementer, [] {});
        board::dec_write(0x7FFFFFFF);  // no passage through zero before a request
        msr_ = board::msr_read();
        board::msr_write(msr_ | board::MSR_EE);
        board::cpu_set_entry(board::vector::decrementer, [] {
            ++taken;
            if (also)
                also();
        });
    }
    ~decrementer_probe()
    {
        board::msr_write(msr_);
        board::cpu_set_entry(board::vector::decrementer, saved_);
        board::dec_write(0x7FFFFFFF);
        also = nullptr;
    }
    decrementer_probe(const decrementer_probe &) = delete;
    decrementer_probe &operator=(const decrementer_probe &) = delete;

    // Taken at the next interrupt point: the write of -1 must pass through
    // zero, which a count left negative by earlier long waits would not.
    static void request()
    {
        board::dec_write(0x7FFFFFFF);
        board::dec_write(-1);
    }

private:
    board::entry_fn saved_ = nullptr;
    uint32_t msr_ = 0;
};
