// Helpers shared by the host-service operations (not for other modules).
#pragma once

#include <cstdint>

#include "host/hsvc.h"

// True when `words` words from the program counter lie before the end word.
inline bool hsvc_fits(const hsvc_pc *pc, uint64_t words)
{
    return uint64_t(pc->end - pc->pc) >= words;
}

// Ends the run of the program: this run captures nothing more.
inline void hsvc_end_run(hsvc_pc *pc)
{
    pc->pc = pc->end;
}

// Descriptor words 12-13, or the two time words of a chain trigger: the
// service time, or -1, -1 when the service has no time.
inline void hsvc_store_time(be32 *upper, be32 *lower, const ts_timestamp *time)
{
    *upper = time ? time->mat : HSVC_NO_TIME;
    *lower = time ? time->mit : HSVC_NO_TIME;
}
