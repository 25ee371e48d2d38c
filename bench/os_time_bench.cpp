// Clock cost, monotonicity and sleep precision. Run from a release build:
//   build/release/bench_os_time
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "os/os_init.h"
#include "os/os_time.h"

namespace {

struct Start {
    Start() { os_init(); }
} g_start;

void BM_os_now_ns(benchmark::State& state) {
    u64 sum = 0;
    for (auto _ : state) sum += os_now_ns();
    benchmark::DoNotOptimize(sum);
    state.counters["uses_tsc"] = os_now_uses_tsc();
}
BENCHMARK(BM_os_now_ns);

void BM_os_perf_counter(benchmark::State& state) {
    u64 sum = 0;
    for (auto _ : state) sum += os_perf_counter();
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_os_perf_counter);

// Every thread reads the clock in a tight loop. A value below the thread's own previous one is a
// backward step (expect 0); a value below one another thread published before this read began
// counts as a cross-thread step, with the largest gap in nanoseconds (the processors' counter
// skew plus the read's own reordering).
void BM_os_now_ns_monotonic(benchmark::State& state) {
    static std::atomic<u64> published{0};
    static std::atomic<u64> backward{0}, cross{0}, cross_gap{0};
    if (state.thread_index() == 0) published = backward = cross = cross_gap = 0;
    u64 last = 0;
    for (auto _ : state) {
        u64 seen = published.load(std::memory_order_seq_cst);
        u64 now = os_now_ns();
        if (now < last) backward.fetch_add(1);
        if (now < seen) {
            cross.fetch_add(1);
            u64 gap = seen - now, old = cross_gap.load();
            while (gap > old && !cross_gap.compare_exchange_weak(old, gap)) {
            }
        }
        last = now;
        if ((now & 63) == 0) published.store(now, std::memory_order_seq_cst);
    }
    if (state.thread_index() == 0) {
        state.counters["backward_steps"] = (double)backward.load();
        state.counters["cross_steps"] = (double)cross.load();
        state.counters["cross_gap_ns_max"] = (double)cross_gap.load();
    }
}
BENCHMARK(BM_os_now_ns_monotonic)->Threads(1)->Threads(4)->Threads(8);

// How late os_sleep_us wakes, in microseconds, for a range of requested sleeps.
void BM_os_sleep_us(benchmark::State& state) {
    u64 us = (u64)state.range(0);
    double late_sum = 0, late_max = 0;
    u64 n = 0;
    for (auto _ : state) {
        u64 t0 = os_now_ns();
        os_sleep_us(us);
        double late = os_ns_to_us(os_ns_elapsed(os_now_ns(), t0)) - (double)us;
        late_sum += late;
        if (late > late_max) late_max = late;
        n++;
    }
    state.counters["late_us_mean"] = late_sum / (double)(n ? n : 1);
    state.counters["late_us_max"] = late_max;
}
BENCHMARK(BM_os_sleep_us)->Arg(10)->Arg(100)->Arg(500)->Arg(1000)->Arg(5000)->Iterations(200);

}  // namespace
