// bench_load.h: how busy the machine was while a benchmark row ran, for the rows' counters. Shared
// by the benchmarks that run lanes or single-threaded work beside other people's builds.
// Never: changes what is measured; reads only the load average, through the C library.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "os/os_init.h"

// Sets "load1" (one-minute load average at the row's end), "cpus" and "oversubscribed": 1 when
// the load, with the row's own threads added, came to more than the processors there are, so the
// row shared its processors and its times read high.
static inline void bench_report_load(benchmark::State& state, u32 threads) {
    f64 load1 = 0.0;
    if (getloadavg(&load1, 1) != 1) load1 = -1.0;
    u32 cpus = os_cpu_count();
    state.counters["load1"] = load1;
    state.counters["cpus"] = (f64)cpus;
    state.counters["oversubscribed"] = load1 >= 0 && load1 + (f64)threads > (f64)cpus + 0.5 ? 1.0 : 0.0;
}
