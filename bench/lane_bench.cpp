// Lane barrier round trips against pthread_barrier_wait, and the radix sorts (single-thread and
// lane-parallel, keys alone and key-value pairs) against std::sort on 16 M random keys.
// Lanes are started once per measured batch through mcr_run; only the work between two barriers
// on lane 0 is timed (manual time), so thread start-up is not counted.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "lib/lane_barrier.h"
#include "lib/lane_plan.h"
#include "lib/multicore_runtime.h"
#include "lib/radix_sort.h"
#include "os/os_time.h"

static const u32 k_round_trips = 20000;
static const u32 k_sort_count = 16u << 20;

static std::function<void(u32)> g_lane_fn;
static void lane_trampoline(u32 slot) {
    g_lane_fn(slot);
}

static void run_lanes(u32 lanes, std::function<void(u32)> fn) {
    LanePlan plan = {};
    plan.lanes = plan.threads = lanes;
    g_lane_fn = std::move(fn);
    mcr_run(&plan, QV_MB(64), QV_KB(64), lane_trampoline);
}

static void BM_lane_barrier_round_trip(benchmark::State& state) {
    u32 lanes = (u32)state.range(0);
    for (auto _ : state) {
        u64 elapsed = 0;
        run_lanes(lanes, [&](u32 lane) {
            lane_barrier();
            u64 t0 = os_now_ns();
            for (u32 i = 0; i < k_round_trips; i++) lane_barrier();
            if (lane == 0) elapsed = os_now_ns() - t0;
        });
        state.SetIterationTime((f64)elapsed / 1e9);
    }
    state.SetItemsProcessed(state.iterations() * k_round_trips);
}
BENCHMARK(BM_lane_barrier_round_trip)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

static void BM_pthread_barrier_round_trip(benchmark::State& state) {
    u32 lanes = (u32)state.range(0);
    for (auto _ : state) {
        pthread_barrier_t b;
        pthread_barrier_init(&b, nullptr, lanes);
        u64 elapsed = 0;
        std::vector<std::thread> threads;
        for (u32 lane = 0; lane < lanes; lane++)
            threads.emplace_back([&, lane] {
                pthread_barrier_wait(&b);
                u64 t0 = os_now_ns();
                for (u32 i = 0; i < k_round_trips; i++) pthread_barrier_wait(&b);
                if (lane == 0) elapsed = os_now_ns() - t0;
            });
        for (std::thread& t : threads) t.join();
        pthread_barrier_destroy(&b);
        state.SetIterationTime((f64)elapsed / 1e9);
    }
    state.SetItemsProcessed(state.iterations() * k_round_trips);
}
BENCHMARK(BM_pthread_barrier_round_trip)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

static const std::vector<u32>& random_keys() {
    static std::vector<u32> keys = [] {
        std::vector<u32> k(k_sort_count);
        std::mt19937 rng(12345);
        for (u32& x : k) x = rng();
        return k;
    }();
    return keys;
}

static void BM_std_sort_u32(benchmark::State& state) {
    std::vector<u32> keys;
    for (auto _ : state) {
        state.PauseTiming();
        keys = random_keys();
        state.ResumeTiming();
        std::sort(keys.begin(), keys.end());
        benchmark::DoNotOptimize(keys.data());
    }
    state.SetItemsProcessed(state.iterations() * k_sort_count);
}
BENCHMARK(BM_std_sort_u32)->Unit(benchmark::kMillisecond);

static void BM_std_sort_key_value(benchmark::State& state) {
    std::vector<std::pair<u32, u32>> pairs(k_sort_count);
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<u32>& k = random_keys();
        for (u32 i = 0; i < k_sort_count; i++) pairs[i] = {k[i], i};
        state.ResumeTiming();
        std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        benchmark::DoNotOptimize(pairs.data());
    }
    state.SetItemsProcessed(state.iterations() * k_sort_count);
}
BENCHMARK(BM_std_sort_key_value)->Unit(benchmark::kMillisecond);

static void BM_radix_sort_auto_u32(benchmark::State& state) {
    std::vector<u32> keys, scratch(k_sort_count);
    RadixSortDesc desc = {};
    for (auto _ : state) {
        state.PauseTiming();
        keys = random_keys();
        state.ResumeTiming();
        RadixSortResult r;
        radix_sort_auto_u32(&r, keys.data(), nullptr, scratch.data(), nullptr, k_sort_count, &desc);
        benchmark::DoNotOptimize(r.keys);
    }
    state.SetItemsProcessed(state.iterations() * k_sort_count);
}
BENCHMARK(BM_radix_sort_auto_u32)->Unit(benchmark::kMillisecond);

// Lane-parallel sort; range(0) lanes, range(1) 1 to carry values.
static void BM_radix_sort_lanes(benchmark::State& state) {
    u32 lanes = (u32)state.range(0);
    bool with_values = state.range(1) != 0;
    std::vector<u32> keys(k_sort_count), scratch(k_sort_count), values(k_sort_count), vscratch(k_sort_count);
    static RadixSortShared shared;
    RadixSortDesc desc = {0, 0, 11, 0};
    for (auto _ : state) {
        keys = random_keys();
        for (u32 i = 0; i < k_sort_count; i++) values[i] = i;
        u64 elapsed = 0;
        run_lanes(lanes, [&](u32 lane) {
            lane_barrier();
            u64 t0 = os_now_ns();
            RadixSortResult r;
            radix_sort_lanes_u32(&r, &shared, keys.data(), with_values ? values.data() : nullptr, scratch.data(),
                                 vscratch.data(), k_sort_count, &desc);
            lane_barrier();
            if (lane == 0) elapsed = os_now_ns() - t0;
            benchmark::DoNotOptimize(r.keys);
        });
        state.SetIterationTime((f64)elapsed / 1e9);
    }
    state.SetItemsProcessed(state.iterations() * k_sort_count);
}
BENCHMARK(BM_radix_sort_lanes)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->ArgNames({"lanes", "values"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
