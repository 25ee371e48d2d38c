// bench_util.h: helpers of the benchmarks that compare with peers over interleaved runs: the
// median of the runs, and what the machine was doing meanwhile (the one-minute load average, the
// runnable threads of other programs just before each timed run, the processors this process may
// use, and whether those threads and the benchmark's own oversubscribed the processors); and the
// folder of the process for the files a benchmark writes.
// Header-only; benchmarks only.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "os/os_cpu_topology.h"
#include "os/os_init.h"
#include "os/os_thread.h"
#include "support/test_temp_dir.h"

// Made under $TMPDIR (else /tmp) at the first call and removed with what it holds when the process
// ends, so that runs side by side keep apart and leave nothing behind.
static inline const TestTempDir& bench_temp_dir(void) {
    static TestTempDir dir("qv_bench");
    return dir;
}

static inline double bench_median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct BenchLoad {
    double load1 = -1.0;       // at the start of the row
    std::vector<double> busy;  // runnable threads besides the caller, before each timed run
};

static inline unsigned bench_usable_processors(void) {
    os_init();
    const OsCpuInfo* info = os_cpu_info();
    unsigned n = info->logical_count;
    if (info->processor_quota && info->processor_quota < n) n = info->processor_quota;
    return n;
}

static inline void bench_load_begin(BenchLoad* load) {
    os_init();
    if (getloadavg(&load->load1, 1) != 1) load->load1 = -1.0;
}

// Call right before a timed run, from the thread that starts it (which the count leaves out).
static inline void bench_load_sample(BenchLoad* load) {
    unsigned runnable = os_runnable_threads();
    load->busy.push_back(runnable > 0 ? (double)(runnable - 1) : 0.0);
}

// Counters "load1", "busy" (the median of the samples), "cpus" and "oversubscribed" (the share
// of timed runs before which the busy threads and the run's own `threads` outnumbered the
// processors: those runs measure the machine's sharing as much as the code).
static inline void bench_load_report(benchmark::State& state, const BenchLoad* load, unsigned threads) {
    unsigned cpus = bench_usable_processors();
    std::vector<double> busy = load->busy;
    std::sort(busy.begin(), busy.end());
    unsigned over = 0;
    for (double b : busy) over += b + threads > cpus;
    state.counters["load1"] = load->load1;
    state.counters["busy"] = busy.empty() ? 0.0 : busy[busy.size() / 2];
    state.counters["cpus"] = cpus;
    state.counters["oversubscribed"] = busy.empty() ? 0.0 : (double)over / (double)busy.size();
}

// The same counters for a row that samples the machine once, at its end: `threads` is how many
// threads the row itself keeps busy.
static inline void bench_report_load(benchmark::State& state, unsigned threads) {
    BenchLoad load;
    bench_load_begin(&load);
    bench_load_sample(&load);
    bench_load_report(state, &load, threads);
}
