// Lane waits, signals and barriers, and lane_sync.
#include "lib/lane_barrier.h"

#include "lib/internal/thread_context_internal.h"
#include "lib/lane_audit.h"
#include "lib/lane_watchdog.h"
#include "lib/lane_zone.h"
#include "os/os_assert.h"
#include "os/os_cpu_topology.h"
#include "os/os_thread.h"
#include "os/os_time.h"

// ---- Oversubscription ----

// How often (ns) the system's runnable threads are counted, by whichever waiter finds the last
// count stale; the count is one small file read.
#define QV_LANE_LOAD_CHECK_NS 2000000u

struct alignas(64) LaneLoad {
    u64 checked;  // os_now_ns of the last count, 0 = never
    u32 oversubscribed;
    u32 forced;  // 0: the count decides; 1: free; 2: oversubscribed (lane_load_force)
    u8 pad[48];
};
static LaneLoad g_lane_load;

// Processors the process may use; 0 before os_init has read the topology (nothing is then
// decided from it).
static u32 usable_processors(void) {
    const OsCpuInfo* info = os_cpu_info();
    u32 n = info->logical_count;
    if (info->processor_quota && info->processor_quota < n) n = info->processor_quota;
    return n;
}

// `sleeping` is how many lanes of the caller's barrier sleep: they are not in the scheduler's count
// now, but would be if they spun, and counting them keeps sleeping lanes from reading the machine
// as free and going back to spinning.
static bool oversubscribed_at(u64 now, u32 sleeping) {
    u32 forced = __atomic_load_n(&g_lane_load.forced, __ATOMIC_RELAXED);
    if (forced) return forced == 2;
    // A count from the future is stale too: os_init moves the clock's origin.
    u64 checked = __atomic_load_n(&g_lane_load.checked, __ATOMIC_RELAXED);
    if (checked == 0 || now < checked || now - checked >= QV_LANE_LOAD_CHECK_NS) {
        if (__atomic_compare_exchange_n(&g_lane_load.checked, &checked, now, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
            u32 processors = usable_processors();
            u32 runnable = os_runnable_threads();
            __atomic_store_n(&g_lane_load.oversubscribed, (u32)(processors != 0 && runnable + sleeping > processors),
                             __ATOMIC_RELAXED);
        }
    }
    return __atomic_load_n(&g_lane_load.oversubscribed, __ATOMIC_RELAXED) != 0;
}

bool lane_oversubscribed(void) {
    return oversubscribed_at(os_now_ns(), 0);
}

void lane_load_force(i32 state) {
    __atomic_store_n(&g_lane_load.forced, state < 0 ? 0u : state ? 2u : 1u, __ATOMIC_RELAXED);
}

// ---- Waits ----

void lane_wait_record(ThreadContext* ctx, volatile i32* word, u32 value) {
    if (!ctx || ctx->slot >= QV_MAX_LANES) return;
    LaneWaitInfo* row = &lane_wait_table()->rows[ctx->slot];
    if (lane_atomic_load(&row->thread_id) == 0) lane_record_thread_id(ctx->slot);
    __atomic_store_n(&row->value, value, __ATOMIC_RELEASE);
    __atomic_store_n(&row->word, word, __ATOMIC_RELEASE);
}

// One round of a spin: whether *w left `expected` within 64 looks.
static inline bool changed_within_round(volatile u32* w, u32 expected) {
    for (u32 i = 0; i < 64; i++) {
        if (lane_atomic_load(w) != expected) return true;
        cpu_pause();
    }
    return false;
}

// How long a waiter on a loaded machine (more runnable threads than processors) spins before it
// sleeps: QV_LANE_LOAD_SPIN_NS at every wait (`always`), or only while none of the word's waiters
// sleeps.
enum class LoadSpin : u8 { while_none_sleep, always };

// lane_wait_change with the spin phases allowed or not: waiters that know there are more of them
// than processors go to sleep at once.
// `duty` (null for waits on other words than a barrier's) names one sleeper per value of the word
// as the one that sleeps in timed slices and serves the watchdog: the others sleep without a
// timer, which is cheaper to arm and cancel on every wait. The word's value with a high tag bit
// marks the value that has its sleeper.
static void wait_change(volatile u32* w, u32 expected, volatile u32* sleepers, const char* label, volatile u32* watch,
                        u32 watch_value, volatile u64* release, bool may_spin, volatile u64* duty, LoadSpin load_spin) {
    ThreadContext* ctx = tctx_current();
    u64 budget = (ctx && ctx->spin_budget) ? ctx->spin_budget : QV_LANE_SPIN_DEFAULT_NS;

    // Spin first: most barriers open within a few microseconds, and a sleep costs two system calls.
    // When the system is oversubscribed, only briefly: a longer spin would hold a processor that a
    // lane still on its way here needs, and be woken late once it sleeps. A spinning lane looks
    // again at each clock reading, so load that starts while it spins stops it too.
    bool spun = false;
    const u64 start = may_spin ? os_now_ns() : 0;
    if (may_spin && sleepers && oversubscribed_at(start, lane_atomic_load(sleepers))) {
        // Lanes that all hold a processor release each other within a microsecond or two, and a
        // release caught spinning saves the two system calls and a wake-up that may wait out
        // another program's turn on the processor. With a sleeper the release waits for its
        // wake-up, so spinning for it only pays where `load_spin` says.
        while (load_spin == LoadSpin::always || lane_atomic_load(sleepers) == 0) {
            if (changed_within_round(w, expected)) return;
            if (os_ns_elapsed(os_now_ns(), start) >= QV_LANE_LOAD_SPIN_NS) break;
        }
    } else if (may_spin) {
        for (u64 now = start; !oversubscribed_at(now, sleepers ? (u32)lane_atomic_load(sleepers) : 0);) {
            spun = true;
            if (changed_within_round(w, expected)) return;
            now = os_now_ns();
            u64 spent = os_ns_elapsed(now, start);
            if (spent >= budget) break;
            // Lanes run wherever the scheduler puts them (placement off, or a set of processors
            // rather than one each), so two can share a processor: a spinner that keeps it would
            // hold back the lane it waits for until its turn ends. Past the first round it hands
            // the processor to whatever else is queued there (returning at once when nothing is).
            if (spent >= QV_LANE_SPIN_YIELD_NS) os_yield();
        }
    }

    // Registering before re-checking the word means the releaser either sees this sleeper and
    // wakes it, or this lane sees the new value before it sleeps: both sides write with a locked
    // instruction, then read the other's word, all in the one sequentially consistent order.
    __atomic_add_fetch(sleepers, 1, __ATOMIC_SEQ_CST);
    const u64 duty_mark = (u64)expected | (1ull << 32);
    // A plain look first: most sleepers find the duty taken and skip the locked exchange.
    if (duty && (__atomic_load_n(duty, __ATOMIC_RELAXED) == duty_mark ||
                 __atomic_exchange_n(duty, duty_mark, __ATOMIC_RELAXED) == duty_mark)) {
        while (__atomic_load_n(w, __ATOMIC_SEQ_CST) == expected) os_wait_on_address(w, (i32)expected);
        __atomic_sub_fetch(sleepers, 1, __ATOMIC_SEQ_CST);
        return;
    }
    u64 sleep_start = os_now_ns();
    u64 last = sleep_start;
    u64 hang_start = sleep_start;
    bool armed = watch == nullptr;
    i64 oversleep_ms = 0;
    u32 reports = 0;
    bool snapshot_taken = false;
    while (__atomic_load_n(w, __ATOMIC_SEQ_CST) == expected) {
        if (!armed && watch == w) {
            os_wait_on_address(w, (i32)expected);
            continue;
        }
        u32 limit = lane_watchdog_seconds();
        u64 slice_s = armed ? 1 : (limit ? limit : 1);
        os_wait_on_address_timeout(w, (i32)expected, slice_s * 1000000u);
        // A gap far beyond the slice means the process did not run (machine asleep, stopped in a
        // debugger): that time is not waiting.
        oversleep_ms += (i64)lane_watchdog_gap_ms(&last, 1000.0 * (f64)slice_s);
        u64 now = last;
        u32 t = lane_watchdog_seconds();
        if (t != 0 && lane_atomic_load(w) == expected) {
            if (!armed) {
                if (lane_atomic_load(watch) != watch_value) {
                    armed = true;
                    hang_start = now;
                    oversleep_ms = 0;
                }
            } else {
                i64 waited_ms = (i64)(os_ns_elapsed(now, hang_start) / 1000000u) - oversleep_ms;
                u64 waited = waited_ms > 0 ? (u64)waited_ms / 1000u : 0;
                u64 due = (u64)(reports + 1) * t;
                if (!snapshot_taken && t >= 2 && waited + 1 >= due) {
                    lane_watchdog_snapshot();
                    snapshot_taken = true;
                }
                if (waited >= due) {
                    reports++;
                    snapshot_taken = false;
                    lane_watchdog_report(label, (u32)waited, w, expected);
                }
            }
        }
    }
    __atomic_sub_fetch(sleepers, 1, __ATOMIC_SEQ_CST);
    // Hands the duty back, unless a sleeper of a later value took it already.
    u64 mark = duty_mark;
    if (duty) __atomic_compare_exchange_n(duty, &mark, 0, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);

    // A lane woken late spins longer next time so the following barrier is likely caught
    // spinning; one woken promptly drifts back to the minimum. Only a lane that spun learns: one
    // sent to sleep by the load is woken late because the processors are taken, and a
    // budget raised by that would have it spin for the longest time as soon as the load eases.
    if (spun && release && ctx) {
        u64 released = lane_atomic_load(release);
        if (released > sleep_start) {
            u64 late = os_ns_elapsed(os_now_ns(), released);
            u64 old = ctx->spin_budget ? ctx->spin_budget : QV_LANE_SPIN_DEFAULT_NS;
            u64 next = (late + 3 * old) / 4;
            if (next < QV_LANE_SPIN_DEFAULT_NS) next = QV_LANE_SPIN_DEFAULT_NS;
            if (next > QV_LANE_SPIN_MAX_NS) next = QV_LANE_SPIN_MAX_NS;
            ctx->spin_budget = (u32)next;
        }
    }
}

void lane_wait_change(volatile u32* w, u32 expected, volatile u32* sleepers, const char* label, volatile u32* watch,
                      u32 watch_value, volatile u64* release) {
    wait_change(w, expected, sleepers, label, watch, watch_value, release, true, nullptr, LoadSpin::while_none_sleep);
}

void lane_wait(volatile u32* word, u32 expected, volatile u32* sleepers, const char* label) {
    lane_wait_change(word, expected, sleepers, label, nullptr, 0, nullptr);
}

// The locked write to the word and the read of `sleepers` pair with the waiter's registration
// and re-check in wait_change.
void lane_signal_add(volatile u32* word, volatile u32* sleepers) {
    __atomic_add_fetch(word, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(sleepers, __ATOMIC_SEQ_CST) != 0) os_wake_by_address_all(word);
}

void lane_signal_set(volatile u32* word, u32 value, volatile u32* sleepers) {
    __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(sleepers, __ATOMIC_SEQ_CST) != 0) os_wake_by_address_all(word);
}
// ---- Barriers ----

void lane_barrier_wait(LaneBarrier* b, i32 count, const char* label, volatile u32* watch, i32 watch_value) {
    if (!b) {
        // A context made without a barrier has nobody to wait for when it is alone.
        QV_ASSERTF(count <= 1, "lane_barrier_wait: no barrier for % lanes", count);
        return;
    }
    i32 gen = lane_atomic_load(&b->generation);
    ThreadContext* ctx = tctx_current();
    if (ctx && ctx->barrier == b) lane_wait_record(ctx, &b->generation, (u32)gen);
    i32 n = __atomic_add_fetch(&b->arrivals, 1, __ATOMIC_SEQ_CST);
    if (n == count) {
        // Reset before publishing: a lane that leaves and comes straight back counts towards the
        // next generation. A plain store is enough (and keeps a locked instruction off the path to
        // the release): the generation's exchange below publishes it to every lane that sees the
        // new generation, and only such lanes arrive again.
        // The release time rides on the same publication. One wake call wakes every sleeper: each
        // is then runnable at once, where a wake per waiter would cost a system call apiece.
        __atomic_store_n(&b->arrivals, 0, __ATOMIC_RELAXED);
        if (lane_atomic_load(&b->sleepers) != 0) __atomic_store_n(&b->release_time, os_now_ns(), __ATOMIC_RELAXED);
        __atomic_exchange_n(&b->generation, (i32)((u32)gen + 1u), __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&b->sleepers, __ATOMIC_SEQ_CST) != 0) os_wake_by_address_all((volatile u32*)&b->generation);
        return;
    }
    // On a loaded machine the lanes of a barrier of at most a quarter as many lanes as processors
    // all hold one at once often enough that a spin at every wait catches most releases. A wider
    // barrier's waiters spin only while none of them sleeps: spinning at every wait there made its
    // round trips slower than sleeping at once (4 lanes on 15 processors beside a full load caught
    // under 1 % of releases spinning).
    u32 processors = usable_processors();
    LoadSpin load_spin = 4u * (u32)count <= processors ? LoadSpin::always : LoadSpin::while_none_sleep;
    LaneZone zone;
    lane_zone_begin(&zone, "lane_barrier_wait");
    wait_change((volatile u32*)&b->generation, (u32)gen, (volatile u32*)&b->sleepers, label, watch, (u32)watch_value,
                &b->release_time, processors == 0 || (u32)count <= processors, &b->watch_duty, load_spin);
    lane_zone_end(&zone);
}

void lane_barrier_all(LaneBarrier* b, i32 count) {
    lane_barrier_wait(b, count, "the all-lane barrier", nullptr, 0);
}

void lane_barrier_frame_start(LaneBarrier* b, i32 count, volatile u32* watch, i32 watch_value) {
    lane_barrier_wait(b, count, "the frame-start barrier after the host began the frame", watch, watch_value);
}

void lane_barrier(void) {
    ThreadContext* ctx = tctx_current();
    QV_ASSERT(ctx);
    lane_barrier_all(ctx->barrier, ctx->lanes);
}

i32 lane_barrier_i32(void) {
    lane_barrier();
    return 0;
}
// ---- lane_sync ----

void lane_sync(ThreadContext* ctx, const char* file, u32 line) {
    QV_ASSERTF(ctx, "lane_sync at %:% on a thread without a context", lane_file_name(file), line);
    if (lane_audit_enabled) {
        lane_sync_audited(ctx, file, line, nullptr);
        return;
    }
    lane_barrier_wait(ctx->barrier, ctx->lanes, "the all-lane barrier", nullptr, 0);
}
