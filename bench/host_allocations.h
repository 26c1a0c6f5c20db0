// The allocations of a benchmark program so far: the host's heap (the
// program that links host_allocations.cpp takes over its entry points) and
// the board's heap and pools. A road that must not allocate is run between
// two reads; counted, not timed, so no load changes it.
#pragma once

#include <cstdint>

uint64_t bench_allocations();
