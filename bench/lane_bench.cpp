// Lane barrier round trips against references run in this binary, pthread_barrier_wait, libgomp's
// barrier (#pragma omp barrier; this benchmark alone is built with -fopenmp) and a bare futex
// barrier that sleeps at once (the floor of a sleeping barrier), as the machine is and beside a
// competing load (one busy thread per processor, so that there are more runnable threads than
// processors); and the radix sorts (single-thread and lane-parallel, keys alone
// and key-value pairs) against std::sort on 16 M random keys.
// Lanes are started once per measured batch through mcr_run; only the work between two barriers
// on lane 0 is timed (manual time), so thread start-up is not counted.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/lane_barrier.h"
#include "lib/lane_plan.h"
#include "lib/multicore_runtime.h"
#include "lib/radix_sort.h"
#include "os/os_cpu_topology.h"
#include "os/os_init.h"
#include "os/os_memory.h"
#include "os/os_thread.h"
#include "os/os_time.h"

static const u32 k_sort_count = 16u << 20;

static std::function<void(u32)> g_lane_fn;
static void lane_trampoline(u32 slot) {
    g_lane_fn(slot);
}

static void run_lanes(u32 lanes, std::function<void(u32)> fn) {
    os_init();  // the processor topology, which the barrier's spin policy reads
    LanePlan plan = {};
    plan.lanes = plan.threads = lanes;
    g_lane_fn = std::move(fn);
    mcr_run(&plan, QV_MB(64), QV_KB(64), lane_trampoline);
}

// Busy threads, one per processor the process may run on (a run pinned with taskset loads only
// its own processors), spinning until the load ends: with the barrier's own lanes there are more
// runnable threads than processors.
struct CompetingLoad {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    explicit CompetingLoad(bool on) {
        if (!on) return;
        os_init();
        u32 n = os_cpu_info()->logical_count;
        for (u32 i = 0; i < n; i++)
            threads.emplace_back([this] {
                u64 x = 1;
                while (!stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1;
                benchmark::DoNotOptimize(x);
            });
    }
    ~CompetingLoad() {
        stop = true;
        for (std::thread& t : threads) t.join();
    }
};

// Round trips for about k_trip_batch_ns. Every lane calls trip_done after each barrier with the
// barrier's index. Once the time is up, lane 0 (after barrier i) names barrier i + 2 the last: no
// lane can leave barrier i + 1 before lane 0 has arrived there, after its write, so every lane
// sees the same last barrier. The clock starts after barrier 0; each lane adds the processor time
// it used between barrier 0 and the last one.
static const u64 k_trip_batch_ns = 20000000;

struct TripClock {
    std::atomic<u32> last{~0u};
    std::atomic<u64> cpu_ns{0};
    u64 start = 0;
    u64 elapsed = 0;
    u32 trips = 0;
};

static bool trip_done(TripClock* c, u32 lane, u32 i, u64* cpu_start) {
    if (i == 0) *cpu_start = os_thread_cpu_time_ns();
    u32 last = c->last.load(std::memory_order_relaxed);
    bool done = i == last;
    if (lane == 0) {
        if (i == 0) c->start = os_now_ns();
        if (done) {
            c->elapsed = os_now_ns() - c->start;
            c->trips = i;
        } else if (last == ~0u && os_now_ns() - c->start >= k_trip_batch_ns) {
            c->last.store(i + 2, std::memory_order_relaxed);
        }
    }
    if (done) c->cpu_ns += os_thread_cpu_time_ns() - *cpu_start;
    return done;
}

static void lane_barrier_batch(u32 lanes, TripClock* c) {
    run_lanes(lanes, [c](u32 lane) {
        u64 cpu = 0;
        for (u32 i = 0;; i++) {
            lane_barrier();
            if (trip_done(c, lane, i, &cpu)) break;
        }
    });
}

static void pthread_barrier_batch(u32 lanes, TripClock* c) {
    pthread_barrier_t b;
    pthread_barrier_init(&b, nullptr, lanes);
    std::vector<std::thread> threads;
    for (u32 lane = 0; lane < lanes; lane++)
        threads.emplace_back([&b, c, lane] {
            u64 cpu = 0;
            for (u32 i = 0;; i++) {
                pthread_barrier_wait(&b);
                if (trip_done(c, lane, i, &cpu)) break;
            }
        });
    for (std::thread& t : threads) t.join();
    pthread_barrier_destroy(&b);
}

// libgomp with its default wait policy (spin for a while, then sleep on a futex).
static void omp_barrier_batch(u32 lanes, TripClock* c) {
#pragma omp parallel num_threads(lanes)
    {
        u32 lane = (u32)omp_get_thread_num();
        u64 cpu = 0;
        for (u32 i = 0;; i++) {
#pragma omp barrier
            if (trip_done(c, lane, i, &cpu)) break;
        }
    }
}

// The floor of a sleeping barrier: an arrival count and a generation word, every waiter asleep on
// the word at once (no spin), the last arriver waking all of them with one call.
static void futex_barrier_batch(u32 lanes, TripClock* c) {
    struct alignas(64) {
        std::atomic<u32> arrivals{0};
        alignas(64) std::atomic<u32> generation{0};
    } b;
    std::vector<std::thread> threads;
    for (u32 lane = 0; lane < lanes; lane++)
        threads.emplace_back([&b, c, lanes, lane] {
            u64 cpu = 0;
            for (u32 i = 0;; i++) {
                u32 gen = b.generation.load();
                if (b.arrivals.fetch_add(1) + 1 == lanes) {
                    b.arrivals.store(0, std::memory_order_relaxed);
                    b.generation.fetch_add(1);
                    os_wake_by_address_all((volatile u32*)&b.generation);
                } else {
                    while (b.generation.load() == gen) os_wait_on_address((volatile u32*)&b.generation, (i32)gen);
                }
                if (trip_done(c, lane, i, &cpu)) break;
            }
        });
    for (std::thread& t : threads) t.join();
}

static f64 median(std::vector<f64> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The barriers (ours, then the references pthread, libgomp and the bare futex barrier) take turns,
// one batch each per iteration in an order drawn afresh for each iteration (a fixed rotation would
// always put the same barrier after libgomp, whose idle pool threads spin for a while after a
// parallel region), each batch after a short settling sleep, so that a machine whose load changes
// during the run changes it for all of them alike. range(0) lanes, range(1) 1 to run beside the
// competing load. The time is the lane barrier's; the counters are medians over the iterations:
// the round trip (us), the processor time the lanes used per round trip (us, spinning shows here),
// and the lane barrier's round trip over each reference's in the same iteration (below 1 is
// faster). "load1" is the system's one-minute load average at the start of the row.
// "oversubscribed" is the share of lane barrier batches after which the system had more runnable
// threads than processors: the lane barrier then sleeps at once, so a loaded=0 row with a share
// near 1 (a machine busy with other work) measures its sleeping path, not the uncontended round
// trip.
static const u32 k_barriers = 4;

static void BM_barrier_round_trip(benchmark::State& state) {
    u32 lanes = (u32)state.range(0);
    f64 load1 = 0.0;
    if (getloadavg(&load1, 1) != 1) load1 = -1.0;
    CompetingLoad load(state.range(1) != 0);
    void (*batches[k_barriers])(u32, TripClock*) = {lane_barrier_batch, pthread_barrier_batch, omp_barrier_batch,
                                                    futex_barrier_batch};
    const char* names[k_barriers] = {"qv", "pthread", "omp", "futex"};
    std::vector<f64> us[k_barriers], cpu_us[k_barriers], ratio[k_barriers];
    u32 oversubscribed = 0;
    u32 order[k_barriers] = {0, 1, 2, 3};
    std::mt19937 rng(lanes * 2 + (u32)state.range(1));
    for (auto _ : state) {
        f64 trip_us[k_barriers] = {};
        std::shuffle(order, order + k_barriers, rng);
        for (u32 k : order) {
            os_sleep_us(2000);
            TripClock c;
            batches[k](lanes, &c);
            f64 trips = c.trips ? (f64)c.trips : 1.0;
            trip_us[k] = (f64)c.elapsed / 1000.0 / trips;
            us[k].push_back(trip_us[k]);
            cpu_us[k].push_back((f64)c.cpu_ns.load() / 1000.0 / trips);
            if (k != 0) continue;
            state.SetIterationTime(trip_us[0] / 1e6);
            oversubscribed += lane_oversubscribed();
        }
        for (u32 k = 1; k < k_barriers; k++) ratio[k].push_back(trip_us[k] > 0 ? trip_us[0] / trip_us[k] : 0.0);
    }
    for (u32 k = 0; k < k_barriers; k++) {
        state.counters[std::string(names[k]) + "_us"] = median(us[k]);
        state.counters[std::string(names[k]) + "_cpu_us"] = median(cpu_us[k]);
        if (k) state.counters[std::string("qv/") + names[k]] = median(ratio[k]);
    }
    state.counters["load1"] = load1;
    state.counters["oversubscribed"] = (f64)oversubscribed / (f64)state.iterations();
}
BENCHMARK(BM_barrier_round_trip)
    ->ArgsProduct({{2, 4, 8}, {0, 1}})
    ->ArgNames({"lanes", "loaded"})
    ->UseManualTime()
    ->Iterations(31)
    ->Unit(benchmark::kMicrosecond);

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
