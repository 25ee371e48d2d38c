// Profiler zones: a begin/end pair while a capture runs (target under 100 ns) and at a call site
// with no capture (one load of the running flag), against two references in the same binary: an
// empty function call that cannot be inlined, and one read of the engine clock (a zone pair reads
// it twice).
#include <benchmark/benchmark.h>

#include "lib/profiler/profiler_capture.h"
#include "lib/profiler/profiler_sampler.h"
#include "lib/profiler/profiler_zones.h"
#include "os/os_time.h"

// Zones stored per capture in the running benchmark (64 bytes each): the capture is restarted
// after this many so that the zone storage stays small.
static const u64 k_zones_per_capture = 1u << 20;

__attribute__((noinline)) static void empty_call(void) {
    __asm__ volatile("");
}

static void BM_reference_empty_call(benchmark::State& state) {
    for (auto _ : state) empty_call();
}
BENCHMARK(BM_reference_empty_call);

static void BM_reference_clock_read(benchmark::State& state) {
    os_time_calibrate();
    for (auto _ : state) benchmark::DoNotOptimize(os_now_ns());
}
BENCHMARK(BM_reference_clock_read);

// The call-site pattern of instrumented code: the zone is opened only while a capture runs.
static void BM_zone_pair_idle(benchmark::State& state) {
    for (auto _ : state) {
        if (profiler_is_running()) {
            ProfilerZone z;
            profiler_zone_begin(&z, "bench zone");
            profiler_zone_end(&z);
        }
    }
}
BENCHMARK(BM_zone_pair_idle);

static void BM_zone_pair_capturing(benchmark::State& state) {
    os_time_calibrate();
    profiler_register_thread(0);
    profile_start(100);
    u64 stored = 0;
    for (auto _ : state) {
        ProfilerZone z;
        profiler_zone_begin(&z, "bench zone");
        profiler_zone_end(&z);
        if (++stored == k_zones_per_capture) {
            state.PauseTiming();
            profile_stop_to_file(nullptr);
            profiler_register_thread(0);
            profile_start(100);
            stored = 0;
            state.ResumeTiming();
        }
    }
    profile_stop_to_file(nullptr);
}
BENCHMARK(BM_zone_pair_capturing);
