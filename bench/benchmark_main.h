// The Google Benchmark run of a program that has modes of its own besides
// (an instruction count's single run): its main calls this for the rest.
#pragma once

#include <benchmark/benchmark.h>

inline int run_benchmarks(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
