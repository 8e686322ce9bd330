// The main of a benchmark program whose benchmarks share one costly rig (a private root,
// a started provider): made once before the benchmarks, taken down after them, so that
// nothing it started or wrote outlives the program.
#pragma once

#include <benchmark/benchmark.h>

template <class Rig>
int run_benchmarks_with(Rig*& rig, int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    rig = new Rig;
    benchmark::RunSpecifiedBenchmarks();
    delete rig;
    rig = nullptr;
    benchmark::Shutdown();
    return 0;
}
