// Lane barrier round trips against references run in this binary, pthread_barrier_wait, libgomp's
// barrier (#pragma omp barrier; this benchmark alone is built with -fopenmp) and a bare futex
// barrier that sleeps at once (the floor of a sleeping barrier), as the machine is, beside a
// competing load in this process (one busy thread per processor, so that there are more runnable
// threads than processors) and beside `stress-ng --cpu N` (N = the processors, another program's
// busy threads; started by the row, ended by it, and bounded in time by its own timeout should the
// row not end it); and the radix sorts (single-thread and lane-parallel, keys alone and key-value
// pairs) against std::sort on 16 M random keys, each sort's output checked after its timed part.
// Lanes are started once per measured batch through mcr_run; only the work between two barriers
// on lane 0 is timed (manual time), so thread start-up is not counted.
//
// Figures (15 processors, release, the whole machine; qv/futex and qv/pthread, means of 5 runs
// taken in turn with the old build, load average 8-14 from the rows themselves):
//   the load count opening /proc/loadavg on each count: 4 lanes 1.18/1.27 (in-process load),
//   1.24/1.23 (stress-ng); 8 lanes 1.37/1.24, 1.23/1.23; idle 8 lanes 0.82/0.86.
//   the file kept open, one pread a count: 4 lanes 1.12/1.25, 1.19/1.16; 8 lanes 1.14/1.18,
//   1.08/1.02; idle 8 lanes 0.83/0.85. 4 idle lanes stay at 0.009 of either.
// Running the bare futex barrier on these mcr_run lanes instead of fresh threads gives it the
// same times (0.88-1.08 of itself), as does our barrier on fresh threads: the harness is even.
// Counted per wait (an instrumented build, not kept): beside either load every count of the
// runnable threads answers "oversubscribed" and no loaded wait spins (all sleep at once), so the
// spin decision is not what the loaded rows pay for; a count (one pread of /proc/loadavg) costs
// 1.1 us alone and 5.6-9.5 us beside the load, once in 2-2.5 ms. Idle 8 lanes: half the waits end
// spinning, a third spend the budget and sleep. What the loaded rows pay is the woken lane's wait
// for a processor.
//   lanes asking for a 100 us scheduler turn (lane_plan_apply), medians of 16-17 runs taken in
//   turn with the build before, load average 7-35 (other work on the machine included), qv/pthread
//   before -> after: 2 lanes 1.10 -> 1.01 (in-process load), 1.10 -> 1.04 (stress-ng); 4 lanes
//   1.06 -> 0.97, 1.07 -> 0.92; 8 lanes (10 runs) 1.05 -> 0.88, 1.20 -> 0.72 (round trip 169 ->
//   114 us, 291 -> 116 us); idle rows unchanged (2 lanes 0.011/0.012, 8 lanes 1.02 -> 0.99).
//   "qv/pthread_turn", pthread_barrier on threads with the same turn: 1.17 and 1.26 at 2 lanes,
//   1.13 and 1.01 at 4, 1.12 and 0.96 at 8: with the turn alike, pthread's sleeping barrier is
//   still ahead at 2 and 4 loaded lanes. Tried beside that, 4 runs each, and not kept (no change
//   beyond the runs' spread of 0.75-1.25): the count's answer forced to "oversubscribed" (no
//   counting at all), and every sleeper without a timer.
//   the sleeping path alone (loaded:3, no load, every lane barrier waiter sent to sleep at once;
//   medians of 6 runs, load average 12-15 from other work): qv/futex 0.98, 1.03, 0.96 and
//   qv/pthread 0.96, 0.99, 0.98 at 2, 4, 8 lanes. Asleep, our barrier costs what pthread's and the
//   bare futex barrier's do, so what the loaded rows pay is not on this path. Counted from the
//   code, a lane that sleeps touches three of the barrier's lines (arrivals: one locked add;
//   sleepers and the watchdog duty: a locked add and a locked subtract, and for the generation's
//   duty holder an exchange and a compare-exchange more; the generation: reads), the releaser the
//   same three (two locked operations, the count's add and the generation's exchange, the least a
//   separate count allows: the exchange orders the new generation before the sleepers are read).
//   Tried and not kept, 6 runs each taken in turn with the build before (qv/pthread before ->
//   after): the sleepers, release time and duty beside the generation on one line, so that the
//   release touches two lines: idle 2 lanes 0.0045 -> 0.0040, 8 lanes 0.87 -> 0.80; in-process
//   load 2 lanes 0.95 -> 0.95, 4 lanes 0.93 -> 0.93, 8 lanes 0.89 -> 0.77; stress-ng 0.92 ->
//   0.92, 0.96 -> 0.91, 0.71 -> 0.68; asleep 0.96 -> 1.01, 0.99 -> 1.00, 0.98 -> 0.96; against
//   pthread_turn at 4 loaded lanes 1.12 -> 1.20 and 1.18 -> 1.16; each within its row's spread
//   over the runs (0.6-1.2 loaded). The arrivals on that line too (one line for all): idle round
//   trips 0.19 and 0.58 us against 0.10 and 0.44 at 2 and 4 lanes (3 runs), the spinning lanes
//   losing the line the arrivers do not write.
// What the loaded path does beside pthread's, counted and timed at 4 lanes beside `stress-ng --cpu 15`
// (throwaway programs, not kept; load average 6-20 with other work):
//   system calls (perf stat on the syscall tracepoints, each barrier alone in its process, 5000 round
//   trips): ours and pthread's both make 4.00 futex calls a round trip, 3 waits and 1 wake of all
//   (in strace the same calls, but one of our 3 waits, the watchdog duty's, has a 1 s timeout); no
//   wake without sleepers, no waiter that wakes and sleeps again, words already moved on (EAGAIN)
//   under 0.05 a round trip for either; no sched_yield, no clock system call (the clock is the
//   TSC); 0.02-0.04 reads of /proc/loadavg a round trip; 3.1-3.9 context switches a round trip for
//   either.
//   long-lived lanes (one mcr_run, ours, pthread's, the bare futex barrier and ours with the count
//   forced taking turns in blocks of 500 round trips, lane 0's clock each trip, medians of 8-10
//   runs): the typical round trip is 15-18 us, ours 1.065-1.097 of the bare futex barrier's
//   (pthread's 0.99-1.00) and 1.11-1.14 from the first lane out to the last. Forcing the count
//   (no reads) gives 1.056-1.076: not the count. The same build with the watchdog duty holder's
//   1 s timed sleep made untimed: 1.010-1.035 (first to last 1.03-1.05); with the timed futex call
//   made directly, without the clock reads around it: 1.064; with a 1000 s slice: 1.071. Arming
//   and cancelling the kernel's timer on that one sleep cost 0.7-1 us of every loaded round trip;
//   the timer stays, as without it no sleeper of a generation wakes to report a hang. (In a copy
//   of the path the duty holder was the last lane out in only 3-17 % of round trips: the timer
//   slows the round trip without its holder being the last.)
//   the row itself (fresh lanes each 20 ms batch, lane 0's stamps each trip, medians of 6-12 runs):
//   the typical round trip is 26-32 us for ours, pthread's on our lanes and ours with the count
//   forced alike, the mean 80-140 us: 61-73 % of each batch's time is in round trips over 0.5 ms
//   (a woken lane waiting out the turn of the program on its processor), so each ratio is set by
//   how many of those fall in its batches. Ours has 1-4 points more of that share than pthread's
//   barrier on the same lanes in each of 6 sets (0.63-0.69 against 0.61-0.65), with or without
//   the count (forced: 0.668 against 0.676, 12 runs) and with or without the duty's timer (the
//   untimed build, alternating with this one, 8 runs each: qv over pthread's on our lanes 1.047
//   and 1.047, share 0.677 and 0.675). Builds whose sleeping path (count forced) is the bare futex
//   barrier's on our barrier's words, 10 runs each taken in turn: that path 0.95 of pthread's on
//   our lanes, ours 1.13 of it; with only the sleepers' count added back 1.04 and 1.10; only the
//   watchdog duty (its exchange, timed sleep and hand-back) 1.00 and 1.03; only the wait record,
//   the zone and the release time 0.96 and 1.12. The duty looks like the larger part, yet without
//   its timer alone nothing changed; every step is within the sets' noise (about 0.05), so what
//   makes the extra long waits is not pinned down. Each lane
//   uses 13-23 us of processor time a round trip, mostly the kernel's waits, wakes and switches,
//   ours as much as pthread's and the bare futex barrier's (within 1-10 % either way by set).
//   the harness: pthread's barrier run on these mcr_run lanes (the same turn, lane 0 at nice -1)
//   gives qv/that 0.95-1.19 over seven sets of 6-12 runs, the bare futex barrier on them 1.02-1.10;
//   pthread's barrier on plain threads with the turn, with lane 0 at nice -1 too, and on our lanes
//   with lane 0 at nice 0: 96-99 us against 101 on our lanes as they are (one set of 8): the
//   harness treats the barriers alike. Lane 0 put back to nice 0 changes ours by 0.98-1.01 (its priority makes
//   no lane wait: at nice -1 it is the last lane out in 2-22 %, 13 % on average, of round trips
//   of every barrier); our barrier on plain threads without the turn takes 1.18 of our time (one
//   set of 8); qv/pthread_turn 0.99-1.31 by set.
//   Tried and not kept: the count's interval doubling up to 16 ms while it answers
//   "oversubscribed", against ours with the count forced: 1.00 -> 1.12, 1.11 -> 1.04 and 0.98 ->
//   1.03 in three sets of 6-12 runs (single runs 0.6-1.5), qv over pthread's on our lanes 1.053 ->
//   1.055 (12 runs each, alternating). Rows of the build as it stands, 4 runs at load 10-20:
//   qv/pthread idle 0.004 / 0.007 / 0.93 at 2 / 4 / 8 lanes, beside in-process load 0.95 / 0.90 /
//   0.77, beside stress-ng 0.97 / 0.95 (0.81-1.36) / 0.85.
// 8 idle lanes, where our round trip was 66-322 us against 0.4 us at 4 lanes: the lanes of a row
// are fresh threads placed by the scheduler, and two of them spinning on one processor hold each
// other back for a whole turn. Pinning each lane to a processor of its own (a throwaway run) gave
// 4.0-4.4 us; moving each there once and widening its set again, nothing. A spinner that offers
// its processor between rounds of checks once it has spun 1 us (QV_LANE_SPIN_YIELD_NS; sched_yield
// returns at once when nothing else is queued there), 4 runs of each build taken in turn (load
// 2-15 from the rows themselves), qv/pthread before -> after: idle 0.006 -> 0.005 / 0.008 ->
// 0.008 / 0.822 -> 0.092 at 2 / 4 / 8 lanes (8 lanes' round trip 70-92 -> 8.4-10 us); beside
// in-process load 0.973 -> 0.953 / 0.883 -> 0.917 / 0.737 -> 0.862 and beside stress-ng 0.987 ->
// 0.925 / 1.061 -> 1.076 / 0.819 -> 0.795, within those rows' spread, since there every waiter
// sleeps at once. The 4-lane row beside stress-ng stays at 1.04-1.09 in both builds' runs.
// A later session, the same barrier (14 runs, the whole machine, load 3-16 from the rows): beside
// stress-ng at 4 lanes 1.000 (6 runs) and 1.024 (8 runs; single runs 0.84-1.17), beside
// in-process load 0.95 / 1.00 / 0.81 at 2 / 4 / 8 lanes, idle 0.004 / 0.008 / 0.12. That session
// the machine woke threads more slowly (pthread's 8 idle lanes 147-233 us a round trip), and 8
// idle lanes went between 0.10 and 1.0 of pthread from run to run in the build of the session
// before as in this one (both 131-313 us in runs taken in turn). A sound server and its monitor
// reader left running by an earlier test process, at nice -11, had made 4 idle lanes 2.4x
// pthread's time (300 us a round trip, from 0.5): runs on a machine where the tests ran should
// check for them.
// Waiters on a loaded machine spin up to 2 us before they sleep (QV_LANE_LOAD_SPIN_NS) in place
// of sleeping at once: at every wait in a barrier of at most a third as many lanes as processors,
// in a wider one only while none of its waiters sleeps. 8 runs of each build taken in turn (the
// whole machine, load 1-16 from the rows), qv/pthread medians before -> after: beside stress-ng
// 1.029 -> 0.079 / 0.988 -> 0.800 / 0.928 -> 0.877 at 2 / 4 / 8 lanes (2-lane round trips 26 ->
// 2 us, 4-lane 90 -> 68 us); beside in-process load 0.951 -> 0.052 / 0.929 -> 0.936 / 0.891 ->
// 0.827; idle 0.027 / 0.030 / 0.053 -> 0.027 / 0.029 / 0.038. Measured and not kept, in sets of 8
// runs against the build before: the short spin at every wait whatever the width (2 / 4 lanes
// beside stress-ng 0.03 and 0.70-0.87, but 8 lanes 1.18-1.27: 220-255 us round trips against
// 146-162), only while none sleeps at every width (2 lanes 0.11-0.15, 4 and 8 as before), while
// fewer than half the lanes sleep (as before at 4 lanes), and each lane learning from its own
// spins whether they catch the release (2 lanes 0.57-0.73, 4 lanes 0.93-0.96, 8 lanes 0.90-0.97).
// On 15 processors the third made 4 lanes spin at every wait, which the 8 processors above had
// not: beside stress-ng 0.4 % of those spins caught the release. A quarter keeps 2 lanes on 8 or
// more processors spinning at every wait and gives 4 lanes on 15 the wait of a wide barrier. 9 runs
// of each taken in turn (the 4-lane rows only, the whole machine, quiet), qv/pthread medians:
// beside in-process load 1.022 -> 0.933, beside stress-ng 1.040 -> 0.932, idle 0.011 -> 0.010.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_lanes.h"
#include "bench_util.h"
#include "lib/internal/thread_context_internal.h"
#include "lib/lane_barrier.h"
#include "lib/lane_plan.h"
#include "lib/radix_sort.h"
#include "os/os_cpu_topology.h"
#include "os/os_init.h"
#include "os/os_memory.h"
#include "os/os_process.h"
#include "os/os_thread.h"
#include "os/os_time.h"

static const u32 k_sort_count = 16u << 20;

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

// stress-ng's CPU workers, one per processor the process may use, for as long as the object
// lives: ended (with their parent) when it goes, and by their own timeout should this process
// die first. `up` is false when stress-ng could not be started.
struct StressNg {
    OsProcess process = {};
    bool up = false;
    explicit StressNg(bool on) {
        if (!on) return;
        std::string command =
            "stress-ng --quiet --cpu " + std::to_string(bench_usable_processors()) + " --timeout 120s";
        process = os_process_start(command.c_str(), nullptr);
        up = process.pid != 0;
        // Running once the workers show in the scheduler's count of runnable threads.
        for (u32 i = 0; up && i < 200 && os_runnable_threads() < bench_usable_processors(); i++) os_sleep_us(10000);
        i32 code = 0;
        if (up && !os_process_poll(&process, &code)) {
            os_process_close(&process);
            up = false;
        }
    }
    ~StressNg() {
        if (!up) return;
        os_process_kill_tree(&process);
        os_process_close(&process);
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
    bench_run_lanes(lanes, [c](u32 lane) {
        u64 cpu = 0;
        for (u32 i = 0;; i++) {
            lane_barrier();
            if (trip_done(c, lane, i, &cpu)) break;
        }
    });
}

// `turn`: the threads first ask for the lanes' scheduler turn (lane_plan_apply gives it to every
// lane), which shows how much of a loaded row's difference is the turn rather than the barrier.
static void pthread_barrier_run(u32 lanes, TripClock* c, bool turn) {
    pthread_barrier_t b;
    pthread_barrier_init(&b, nullptr, lanes);
    std::vector<std::thread> threads;
    for (u32 lane = 0; lane < lanes; lane++)
        threads.emplace_back([&b, c, lane, turn] {
            if (turn) os_thread_set_turn(QV_LANE_TURN_NS);
            u64 cpu = 0;
            for (u32 i = 0;; i++) {
                pthread_barrier_wait(&b);
                if (trip_done(c, lane, i, &cpu)) break;
            }
        });
    for (std::thread& t : threads) t.join();
    pthread_barrier_destroy(&b);
}

static void pthread_barrier_batch(u32 lanes, TripClock* c) {
    pthread_barrier_run(lanes, c, false);
}

static void pthread_turn_barrier_batch(u32 lanes, TripClock* c) {
    pthread_barrier_run(lanes, c, true);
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

// The barriers (ours, then the references pthread, libgomp, the bare futex barrier and pthread on
// threads with the lanes' scheduler turn) take turns, one batch each per iteration in an order
// drawn afresh for each iteration (a fixed rotation would always put the same barrier after
// libgomp, whose idle pool threads spin for a while after a parallel region), each batch after a
// short settling sleep, so that a machine whose load changes during the run changes it for all of
// them alike. range(0) lanes, range(1) the load beside them: 0 none, 1 the competing threads in
// this process, 2 stress-ng, 3 none with the lane barrier's waiters sent to sleep at once. The time
// is the lane barrier's; the counters are medians over the iterations: the round trip (us), the
// processor time the lanes used per round trip (us, spinning shows here), and the lane barrier's
// round trip over each reference's in the same iteration (below 1 is faster). The machine's load
// (bench_util.h) is sampled before each batch: "busy" counts the competing load too, so a loaded
// row is oversubscribed by design, and an unloaded row with "oversubscribed" near 1 (a machine busy
// with other work) measures the sleeping path, not the uncontended round trip. "qv_slept" is the
// share of lane barrier batches after which the lane barrier read the machine as oversubscribed
// (its waiters then sleep at once).
static const u32 k_barriers = 5;

static void BM_barrier_round_trip(benchmark::State& state) {
    u32 lanes = (u32)state.range(0);
    BenchLoad load;
    bench_load_begin(&load);
    CompetingLoad competing(state.range(1) == 1);
    StressNg stress(state.range(1) == 2);
    // Row 3: no load, but the lane barrier told the machine is oversubscribed, so that every
    // waiter sleeps at once: its sleeping path beside pthread's and the bare futex barrier's,
    // without the scheduler noise of a load.
    if (state.range(1) == 3) lane_load_force(1);
    if (state.range(1) == 2 && !stress.up) {
        state.SkipWithError("stress-ng could not be started (apt-get install stress-ng)");
        for (auto _ : state) {
        }
        return;
    }
    void (*batches[k_barriers])(u32, TripClock*) = {lane_barrier_batch, pthread_barrier_batch, omp_barrier_batch,
                                                    futex_barrier_batch, pthread_turn_barrier_batch};
    const char* names[k_barriers] = {"qv", "pthread", "omp", "futex", "pthread_turn"};
    std::vector<f64> us[k_barriers], cpu_us[k_barriers], ratio[k_barriers];
    u32 slept = 0;
    u32 order[k_barriers] = {0, 1, 2, 3, 4};
    std::mt19937 rng(lanes * 3 + (u32)state.range(1));
    for (auto _ : state) {
        f64 trip_us[k_barriers] = {};
        std::shuffle(order, order + k_barriers, rng);
        for (u32 k : order) {
            os_sleep_us(2000);
            TripClock c;
            if (k == 0) bench_load_sample(&load);
            batches[k](lanes, &c);
            f64 trips = c.trips ? (f64)c.trips : 1.0;
            trip_us[k] = (f64)c.elapsed / 1000.0 / trips;
            us[k].push_back(trip_us[k]);
            cpu_us[k].push_back((f64)c.cpu_ns.load() / 1000.0 / trips);
            if (k != 0) continue;
            state.SetIterationTime(trip_us[0] / 1e6);
            slept += lane_oversubscribed();
        }
        for (u32 k = 1; k < k_barriers; k++) ratio[k].push_back(trip_us[k] > 0 ? trip_us[0] / trip_us[k] : 0.0);
    }
    for (u32 k = 0; k < k_barriers; k++) {
        state.counters[std::string(names[k]) + "_us"] = bench_median(us[k]);
        state.counters[std::string(names[k]) + "_cpu_us"] = bench_median(cpu_us[k]);
        if (k) state.counters[std::string("qv/") + names[k]] = bench_median(ratio[k]);
    }
    bench_load_report(state, &load, lanes);
    state.counters["qv_slept"] = (f64)slept / (f64)state.iterations();
    if (state.range(1) == 3) lane_load_force(-1);
}
BENCHMARK(BM_barrier_round_trip)
    ->ArgsProduct({{2, 4, 8}, {0, 1, 2, 3}})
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

static const std::vector<u32>& sorted_keys() {
    static std::vector<u32> keys = [] {
        std::vector<u32> k = random_keys();
        std::sort(k.begin(), k.end());
        return k;
    }();
    return keys;
}

// True when keys are the random keys in order, and (when given) each value is the position of its
// key among the random keys, equal keys keeping their first order when `stable`.
static bool sort_output_ok(const u32* keys, const u32* values, bool stable) {
    const std::vector<u32>& want = sorted_keys();
    const std::vector<u32>& original = random_keys();
    if (memcmp(keys, want.data(), k_sort_count * sizeof(u32)) != 0) return false;
    if (!values) return true;
    std::vector<u8> seen(k_sort_count, 0);
    for (u32 i = 0; i < k_sort_count; i++) {
        u32 v = values[i];
        if (v >= k_sort_count || seen[v]++ || original[v] != keys[i]) return false;
        if (stable && i && keys[i] == keys[i - 1] && v < values[i - 1]) return false;
    }
    return true;
}

static void BM_std_sort_u32(benchmark::State& state) {
    std::vector<u32> keys;
    for (auto _ : state) {
        state.PauseTiming();
        keys = random_keys();
        state.ResumeTiming();
        std::sort(keys.begin(), keys.end());
        benchmark::DoNotOptimize(keys.data());
        state.PauseTiming();
        if (!sort_output_ok(keys.data(), nullptr, false)) state.SkipWithError("std::sort's output is not sorted");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * k_sort_count);
}
BENCHMARK(BM_std_sort_u32)->Unit(benchmark::kMillisecond);

static void BM_std_sort_key_value(benchmark::State& state) {
    std::vector<std::pair<u32, u32>> pairs(k_sort_count);
    std::vector<u32> keys(k_sort_count), values(k_sort_count);
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<u32>& k = random_keys();
        for (u32 i = 0; i < k_sort_count; i++) pairs[i] = {k[i], i};
        state.ResumeTiming();
        std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        benchmark::DoNotOptimize(pairs.data());
        state.PauseTiming();
        for (u32 i = 0; i < k_sort_count; i++) keys[i] = pairs[i].first, values[i] = pairs[i].second;
        if (!sort_output_ok(keys.data(), values.data(), false)) state.SkipWithError("std::sort's output is not sorted");
        state.ResumeTiming();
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
        state.PauseTiming();
        if (!sort_output_ok((const u32*)r.keys, nullptr, true))
            state.SkipWithError("the radix sort's output is not sorted");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * k_sort_count);
}
BENCHMARK(BM_radix_sort_auto_u32)->Unit(benchmark::kMillisecond);

// Lane-parallel sort; range(0) lanes, range(1) 1 to carry values (the positions of the keys, so
// the check can tell that each value travelled with its key and that the sort is stable).
static void BM_radix_sort_lanes(benchmark::State& state) {
    u32 lanes = (u32)state.range(0);
    bool with_values = state.range(1) != 0;
    std::vector<u32> keys(k_sort_count), scratch(k_sort_count), values(k_sort_count), vscratch(k_sort_count);
    static RadixSortShared shared;
    RadixSortDesc desc = {0, 0, 11, 0};
    BenchLoad load;
    bench_load_begin(&load);
    for (auto _ : state) {
        keys = random_keys();
        for (u32 i = 0; i < k_sort_count; i++) values[i] = i;
        u64 elapsed = 0;
        RadixSortResult out = {};
        bench_load_sample(&load);
        bench_run_lanes(lanes, [&](u32 lane) {
            lane_barrier();
            u64 t0 = os_now_ns();
            RadixSortResult r;
            radix_sort_lanes_u32(&r, &shared, keys.data(), with_values ? values.data() : nullptr, scratch.data(),
                                 vscratch.data(), k_sort_count, &desc);
            lane_barrier();
            if (lane == 0) elapsed = os_now_ns() - t0, out = r;
            benchmark::DoNotOptimize(r.keys);
        });
        state.SetIterationTime((f64)elapsed / 1e9);
        if (!sort_output_ok((const u32*)out.keys, with_values ? out.values : nullptr, true))
            state.SkipWithError("the lane radix sort's output is not sorted");
    }
    bench_load_report(state, &load, lanes);
    state.SetItemsProcessed(state.iterations() * k_sort_count);
}
BENCHMARK(BM_radix_sort_lanes)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->ArgNames({"lanes", "values"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
