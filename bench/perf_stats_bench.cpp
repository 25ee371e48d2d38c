// The always-on frame statistics' per-use costs, each against its floor measured in the same
// binary: a CPU perf scope (name lookup among 32 names, two clock reads) against the two clock
// reads alone, and the ring summary's quickselect p99 of 96 frames against a full sort of them.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "app/app.h"
#include "engine/perf_stats.h"
#include "lib/thread_context.h"
#include "os/os_time.h"

// The statistics read the running application's time step: this program is its own application.
const QvAppConfig qv_app_config = {.name = "perf stats bench"};

namespace {

// The scopes count only on the main thread: the benchmark thread takes its context.
struct MainThread {
    ThreadContext ctx;
    MainThread() {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_MB(1), 0);
        tctx_set(&ctx);
    }
};

void BM_perf_scope_pair_last_of_32_names(benchmark::State& state) {
    static MainThread main_thread;
    static char names[PERF_CPU_NAMES][16];
    for (u32 i = 0; i < PERF_CPU_NAMES; i++) {
        names[i][0] = 'n';
        names[i][1] = (char)('a' + i % 26);
        names[i][2] = (char)('0' + i / 26);
        perf_stats_push(names[i]);
        perf_scope_end();
    }
    for (auto _ : state) {
        perf_stats_push(names[PERF_CPU_NAMES - 1]);
        perf_scope_end();
    }
    benchmark::DoNotOptimize(perf_cpu_scopes()->acc_ms[PERF_CPU_NAMES - 1]);
    perf_stats_reset();
}
BENCHMARK(BM_perf_scope_pair_last_of_32_names);

// Reference: the two clock reads a timed scope cannot do without.
void BM_reference_clock_pair(benchmark::State& state) {
    for (auto _ : state) {
        u64 start = os_now_ns();
        benchmark::DoNotOptimize(os_ns_to_ms(os_ns_elapsed(os_now_ns(), start)));
    }
}
BENCHMARK(BM_reference_clock_pair);

void BM_perf_stats_summary_96(benchmark::State& state) {
    static MainThread main_thread;
    for (u32 i = 0; i < 200; i++) perf_stats_record_frame((f32)((i * 7919) % 97), 1, 0);
    for (auto _ : state) benchmark::DoNotOptimize(perf_stats_summary(0));
    perf_stats_reset();
}
BENCHMARK(BM_perf_stats_summary_96);

// Reference: copying the 96 frame times and sorting them fully for the p99.
void BM_reference_sort_96(benchmark::State& state) {
    f32 frames[96];
    for (u32 i = 0; i < 96; i++) frames[i] = (f32)((i * 7919) % 97);
    for (auto _ : state) {
        f32 work[96];
        std::copy(frames, frames + 96, work);
        std::sort(work, work + 96);
        benchmark::DoNotOptimize(work[94]);
    }
}
BENCHMARK(BM_reference_sort_96);

}  // namespace
