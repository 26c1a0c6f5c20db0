// The flight recorder's data as the PC tool reads them back from a copy of
// the board's flash (the whole window from 0x2000000, big-endian): the
// recorder header 'HlRc' in the HEAD block, its variable table and the
// record stream of its DATA chain, turned into time-stamped values.
//
// Times: records carry 24 bits of time in units of 128 ticks of 80 ns; the
// time-base and block-start records give the high part (hi word and the
// half-period base), so a value's time is
//   (hi * 2^32 + base + field * 128) * 80 ns
// since the start-up record of its run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostlink {

struct flrec_sample {
    unsigned run;      // 1 for the first start-up record seen, +1 per start-up
    double time;       // seconds since that run's start
    unsigned index;    // variable index 1..250; 0 for an overflow record
    std::string name;  // the variable's name, "(lost)" for an overflow record
    uint32_t raw;      // value bits, or the number of lost records
    // The time as the records carry it: hi * 2^32 + low ticks of 80 ns
    // (`time` is its nearest double, which loses ticks past 2^53).
    uint32_t ticks_hi = 0;
    uint64_t ticks_low = 0;
};

struct flrec_data {
    uint32_t mode = 0;  // 0 linear, 1 ring
    std::vector<std::string> names;  // names[i] for index i (names[0] unused)
    std::vector<flrec_sample> samples;
    std::vector<std::string> notes;  // what was read in spite of damage
    bool no_recorder = false;  // refused: a flash, but none recorded into it
};

constexpr size_t FLREC_FLASH_SIZE = 0x02F80000u - 0x02000000u;  // the whole window

// Decodes `flash` (the whole window, FLREC_FLASH_SIZE bytes). False and a reason
// when it is not a whole window (a truncated file) or holds no recorder of
// this format.
bool flrec_decode(const uint8_t *flash, size_t size, flrec_data &out, std::string &error);

// One CSV line per sample: run,time_s,index,name,int32,float32 (a header
// line first); the time exact to the tick, the float to its last bit.
std::string flrec_csv(const flrec_data &d);

}  // namespace hostlink
