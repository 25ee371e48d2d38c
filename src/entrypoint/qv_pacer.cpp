// The steady pacing layer: present intervals on the display's refresh grid, chosen from observed
// presents and GPU times.
#include <math.h>
#include <string.h>

#include "engine/gpu/gpu.h"
#include "entrypoint/qv_pacing.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_time.h"

// A shorter interval is tried after 8 s at the current one. Failed trials double that wait to 16,
// 32 and 64 s, and then the cap holds it at 120 s.
#define PACER_RETRY_MS 8000.0
#define PACER_RETRY_MAX_MS 120000.0
// Stands for "no failed trial recorded": three quarters of it is still above any real GPU median,
// so the comparison in the evaluation passes.
#define PACER_NO_GPU_MS 1e300
#define PACER_TRIAL_MS 10000.0

// Clears everything, including the refresh, the target and the gave-up flag, so a known display
// rate has to be set again afterwards. The per-interval arrays are indexed by the interval itself,
// hence the inclusive bound.
void qv_pacer_reset(QvPacer* p, u32 steady) {
    memset(p, 0, sizeof *p);
    p->interval = 1;
    for (u32 i = 0; i <= QV_PACER_MAX_INTERVAL; i++) {
        p->retry_after_ms[i] = PACER_RETRY_MS;
        p->failed_gpu_ms[i] = PACER_NO_GPU_MS;
    }
    p->steady = steady;
}

f32 qv_pacer_percentile(QvPacer* p, const f32* values, u32 count, f64 q) {
    if (!count) return 0;
    f32* s = p->sorted;
    for (u32 i = 0; i < count; i++) {
        f32 v = values[i];
        u32 j = i;
        for (; j > 0 && s[j - 1] > v; j--) s[j] = s[j - 1];
        s[j] = v;
    }
    u32 index = (u32)floor((f64)count * q);
    return s[index < count ? index : count - 1];
}

// ---- Rings ----

static PacerTick* tick_at(QvPacer* p, u32 i) {
    // Index 0 is the oldest tick, because tick_head marks the oldest entry. gpu_head differs: it
    // marks the slot written next.
    return &p->ticks[(p->tick_head + i) % QV_PACER_TICKS];
}

static void push_tick(QvPacer* p, f64 time_ms, u32 late, u32 on_grid) {
    if (p->tick_count == QV_PACER_TICKS) {
        p->tick_head = (p->tick_head + 1) % QV_PACER_TICKS;
        p->tick_count--;
    }
    *tick_at(p, p->tick_count++) = {time_ms, late, 0, on_grid};
    // Keeps two seconds of history, which is what the evaluation's two one-second windows need.
    // The tick just pushed can never be dropped here.
    while (p->tick_count && tick_at(p, 0)->time_ms < time_ms - 2000.0) {
        p->tick_head = (p->tick_head + 1) % QV_PACER_TICKS;
        p->tick_count--;
    }
}

static void push_gpu(QvPacer* p, f64 ms) {
    p->gpu_ms[p->gpu_head] = (f32)ms;
    p->gpu_head = (p->gpu_head + 1) % QV_PACER_GPU_SAMPLES;
    if (p->gpu_count < QV_PACER_GPU_SAMPLES) p->gpu_count++;
}

// The newest n GPU samples, newest last, into out.
static u32 newest_gpu(const QvPacer* p, u32 n, f32* out) {
    if (n > p->gpu_count) n = p->gpu_count;
    for (u32 i = 0; i < n; i++) out[i] = p->gpu_ms[(p->gpu_head + QV_PACER_GPU_SAMPLES - n + i) % QV_PACER_GPU_SAMPLES];
    return n;
}

// Ticks and GPU samples taken at the old interval say nothing about the new one, so both go.
// Decisions then wait until enough samples and window time have built up again.
static void restart_window(QvPacer* p, f64 now) {
    p->window_start_ms = now;
    p->tick_head = p->tick_count = 0;
    p->gpu_head = p->gpu_count = 0;
}

// Late share of the ticks in (from, to].
static f64 late_share(QvPacer* p, f64 from, f64 to, u32* count_out) {
    // The range is half open so that a tick on the border of two adjacent windows counts in one of
    // them only. An empty range gives a share of 0; count_out receives the number of late ticks,
    // not of all ticks.
    u32 k = 0, late = 0;
    for (u32 i = 0; i < p->tick_count; i++) {
        const PacerTick* t = tick_at(p, i);
        if (t->time_ms > from && t->time_ms <= to) {
            k++;
            late += t->late;
        }
    }
    if (count_out) *count_out = late;
    return (f64)late / (f64)(k ? k : 1);
}

// n is the interval that failed. Its wait doubles, and the GPU median from before the trial is
// kept: if that was 20 ms, only a median below 15 ms counts as lighter later. Clearing
// spill_interval stops the shortcut that would skip this comparison.
static void trial_failed(QvPacer* p, u32 n) {
    p->trying = 0;
    f64 retry = p->retry_after_ms[n] * 2;
    p->retry_after_ms[n] = retry > PACER_RETRY_MAX_MS ? PACER_RETRY_MAX_MS : retry;
    p->failed_gpu_ms[n] = p->try_baseline_gpu_ms;
    if (p->spill_interval == n) p->spill_interval = 0;
}

// Makes at most one step per call: one refresh longer when the GPU can't keep up, else one shorter
// when there is room or the wait is over. Needs refresh_ms above 0, since it divides by it.
void qv_pacer_evaluate(QvPacer* p, f64 now) {
    u32 n = p->interval;
    f64 R = p->refresh_ms;
    f64 w = now - p->window_start_ms;
    f32 all[QV_PACER_GPU_SAMPLES];
    u32 all_count = newest_gpu(p, QV_PACER_GPU_SAMPLES, all);

    f64 f = late_share(p, now - 1000.0, now, nullptr);
    f64 f_prev = late_share(p, now - 2000.0, now - 1000.0, nullptr);
    // Late ticks count as misses only if the median GPU time fills the interval, so hitches with
    // another cause don't lengthen it. Over 20% late in the last second is enough, over 5% during
    // a trial, or over 5% in each of the last two seconds.
    bool misses = false;
    if (all_count >= 10 && qv_pacer_percentile(p, all, all_count, 0.5) >= n * R)
        misses =
            (w >= 1000 && f > 0.2) || (w >= 1000 && f > 0.05 && p->trying) || (w >= 2000 && f > 0.05 && f_prev > 0.05);

    // Samples longer than n + 1 refreshes are left out as outliers. With n = 1 at 16.67 ms, a 20
    // ms frame counts towards a spill and a 40 ms one is ignored.
    f32 under[QV_PACER_GPU_SAMPLES];
    u32 under_count = 0;
    for (u32 i = 0; i < all_count; i++)
        if (all[i] <= (n + 1) * R) under[under_count++] = all[i];
    u32 spill = under_count >= 10 && qv_pacer_percentile(p, under, under_count, 0.9) > n * R;
    if (p->tick_count) tick_at(p, p->tick_count - 1)->spill = spill;
    if (p->trying) {
        p->try_spills += spill;
        p->try_frames += 1;
    }

    // Spilling lengthens the interval only if the longer one still gives about 40 fps. At 120 Hz
    // the steps to 60 and 40 fps pass and the step to 30 does not; at 60 Hz even the first step,
    // to 30, is left to misses.
    u32 spilled = 0;
    for (u32 i = 0; i < p->tick_count; i++) spilled += tick_at(p, i)->spill;
    bool spilling =
        1000.0 / ((n + 1) * R) >= 39.5 && w >= 2000 && p->tick_count && (f64)spilled >= 0.8 * (f64)p->tick_count;

    if (misses || spilling) {
        const char* reason;
        if (p->trying) {
            trial_failed(p, n);
            reason = "try failed";
        } else {
            // Remembers the interval being left, so that light GPU times can bring it back without
            // the comparison against a failed median.
            p->spill_interval = n;
            reason = misses ? "misses" : "spilling";
        }
        if (n >= QV_PACER_MAX_INTERVAL) return;
        p->reason = reason;
        p->interval = n + 1;
        restart_window(p, now);
        return;
    }

    // A trial that lasted 10 s is accepted when under 20% of its evaluations spilled, which also
    // clears the penalties for this interval. Control then goes on, so an even shorter interval
    // may be tried in the same call.
    if (p->trying && w >= PACER_TRIAL_MS) {
        if ((f64)p->try_spills < 0.2 * (f64)(p->try_frames ? p->try_frames : 1)) {
            p->trying = 0;
            p->retry_after_ms[n] = PACER_RETRY_MS;
            p->failed_gpu_ms[n] = PACER_NO_GPU_MS;
            p->spill_interval = 0;
        } else if (n < QV_PACER_MAX_INTERVAL) {
            trial_failed(p, n);
            p->reason = "try failed";
            p->interval = n + 1;
            restart_window(p, now);
            return;
        }
    }

    // h is the target in whole refreshes, at least 1: 30 fps on 60 Hz gives 2. The interval is
    // never shortened below it.
    u32 h = 1;
    if (p->target_ms > 0) {
        f64 r = floor(p->target_ms / R + 0.5);
        h = r > 1 ? (u32)r : 1;
    }
    if (n <= h) return;
    // A single late tick in the last second blocks any shortening.
    u32 late_last_second = 0;
    late_share(p, now - 1000.0, now, &late_last_second);
    if (late_last_second) return;
    // Lighter means that at least 14 of the newest 15 samples are below 90% of the shorter
    // interval, 15 ms for one refresh at 60 Hz. It may act during a trial; the timed retry may
    // not.
    u32 m = n - 1;
    f32 recent[15];
    u32 recent_count = newest_gpu(p, 15, recent);
    bool lighter = false;
    if (recent_count >= 15 && qv_pacer_percentile(p, recent, recent_count, 0.9) < 0.9 * m * R)
        lighter =
            p->spill_interval == m || qv_pacer_percentile(p, recent, recent_count, 0.5) < 0.75 * p->failed_gpu_ms[m];
    bool try_shorter = !p->trying && w >= p->retry_after_ms[m];
    if (!lighter && !try_shorter) return;
    // Stepping down again during a trial keeps the smaller baseline, so a failure is recorded
    // against the lightest load seen.
    f64 baseline = all_count >= 10 ? qv_pacer_percentile(p, all, all_count, 0.5) : PACER_NO_GPU_MS;
    if (p->trying && p->try_baseline_gpu_ms < baseline) baseline = p->try_baseline_gpu_ms;
    p->try_baseline_gpu_ms = baseline;
    p->interval = m;
    p->trying = 1;
    p->reason = lighter ? "lighter" : "try";
    p->try_spills = p->try_frames = 0;
    restart_window(p, now);
}

static void log_interval(const QvPacer* p, const char* reason) {
    QV_LOG_INFO("entrypoint", "frame pacing: every % refresh(es) of % ms, % fps (%)", p->interval, p->refresh_ms,
                1000.0 / (p->interval * p->refresh_ms), reason);
}

// Returns 1 only when the interval changed and must be handed to the GPU layer. With vsync off it
// returns before the setup step, so support is judged on the first tick with vsync on; giving up
// lasts until a reset.
u32 qv_pacer_tick_at(QvPacer* p, f64 now_ms, f64 display_rate, f64 gpu_ms, u32 refreshes, u32 vsync,
                     u32 interval_supported) {
    if (p->gave_up || !vsync) return 0;
    if (!p->setup_done) {
        p->setup_done = 1;
        if (!interval_supported) {
            QV_LOG_WARN("entrypoint",
                        "frame pacing: STEADY needs vsync and a backend with a present interval "
                        "(d3d12); running uncapped");
            p->gave_up = 1;
            return 0;
        }
    }
    if (!p->rate_queried || now_ms - p->last_rate_query_ms >= 1000.0) {
        p->rate_queried = 1;
        p->last_rate_query_ms = now_ms;
        if (display_rate > 1) {
            p->refresh_ms = 1000.0 / display_rate;
            p->refresh_given = 1;
        }
    }
    if (gpu_ms > 0) push_gpu(p, gpu_ms);
    if (!p->ticked) {
        p->ticked = 1;
        p->first_tick_ms = now_ms;
    }
    // The first second is not judged. Moving the window start along keeps that time out of the
    // window's age.
    if (now_ms - p->first_tick_ms < 1000.0 || p->refresh_ms <= 0 || refreshes < 1) {
        p->window_start_ms = now_ms;
        return 0;
    }
    u32 before = p->interval;
    // One present becomes a tick per refresh it took, the last at now_ms, and those past the
    // interval are late. With interval 2 and 3 refreshes, the ticks lie at now - 2R, now - R and
    // now, and only the last is late.
    u32 n = refreshes < 16 ? refreshes : 16;
    for (u32 i = 0; i < n; i++) push_tick(p, now_ms - (f64)(n - 1 - i) * p->refresh_ms, i >= p->interval, 1);
    qv_pacer_evaluate(p, now_ms);
    if (p->interval == before) return 0;
    log_interval(p, p->reason ? p->reason : "");
    return 1;
}

void qv_pacer_tick(void) {
    QvPacer* p = qv_pacer();
    // The window's monitor is not known without a window layer: the display rate is the forced
    // one, else unknown.
    f32 rate = 0, top = 0;
    qv_display_rates(&rate, &top);
    // With vsync off the layer waits for it: the present interval is asked for only once it is on.
    u32 vsync = gpu_has_device() && !gpu_device_lost() && gpu_vsync_enabled();
    // The interval of 1 is set just once, on the first tick with vsync, and its result tells
    // whether the backend supports intervals.
    u32 supported = p->setup_done || !vsync ? 1u : gpu_set_present_interval(1);
    if (qv_pacer_tick_at(p, os_ns_to_ms(os_now_ns()), p->refresh_given ? 0.0 : rate, gpu_frame_gpu_ms(),
                         gpu_refreshes_per_present(), vsync, supported))
        gpu_set_present_interval(p->interval);
}

// Rounds to the nearest whole refresh, so the result can be faster than the target: 60 fps on 144
// Hz gives 2.4, hence 2 refreshes or 72 fps.
static u32 refreshes_for_target(const QvPacer* p) {
    if (p->target_ms <= 0 || p->refresh_ms <= 0) return 1;
    f64 r = floor(p->target_ms / p->refresh_ms + 0.5);
    return r > 1 ? (u32)r : 1;
}

// The longer of the target and the steady interval wins. Off the grid the steady one is ignored,
// but the target still holds.
u32 qv_pacer_frame_interval_of(const QvPacer* p) {
    u32 d = refreshes_for_target(p);
    if (p->steady && !p->off_grid && p->interval > d) d = p->interval;
    return d;
}

u32 qv_pacer_frame_interval(void) {
    return qv_pacer_frame_interval_of(qv_pacer());
}

u32 qv_frame_pacer_tick_at(QvPacer* p, f64 now, u32 wants_present) {
    u32 late = 0, on_grid = 0;
    if (!p->ticked) {
        p->ticked = 1;
        p->first_tick_ms = now;
    } else if (now < p->last_tick_ms) {
        // The present clock restarted: ticks, windows and confirmations of the old clock would lie
        // in the future of the new one and hold every decision until it caught up. They start afresh.
        p->first_tick_ms = now;
        p->refresh_confirmed_ms = now;
        restart_window(p, now);
    } else {
        f64 delta = now - p->last_tick_ms;
        // Gaps of 250 ms or more are taken as pauses: they neither feed the refresh estimate nor
        // count as late.
        if (delta > 0 && delta < 250) {
            if (!p->refresh_given) {
                p->intervals[p->interval_head] = (f32)delta;
                p->interval_head = (p->interval_head + 1) % QV_PACER_INTERVALS;
                if (p->interval_count < QV_PACER_INTERVALS) p->interval_count++;
                if (p->refresh_ms > 0 && delta <= 1.2 * p->refresh_ms) p->refresh_confirmed_ms = now;
                if (p->interval_count >= 60) {
                    // The refresh is the median of the intervals below 1.5 times the 10th
                    // percentile, if they make up 90% of all. Of 60 intervals, 57 near 16.7 ms and
                    // 3 near 33.3 ms qualify. A shorter candidate is taken at once, a longer one
                    // only after 30 s without a tick near the current refresh.
                    f64 thr = 1.5 * qv_pacer_percentile(p, p->intervals, p->interval_count, 0.1);
                    u32 below = 0;
                    while (below < p->interval_count && p->sorted[below] < thr) below++;
                    if ((f64)below >= 0.9 * (f64)p->interval_count) {
                        f64 candidate = p->sorted[below / 2];
                        if (candidate > 0 && (p->refresh_ms <= 0 || candidate < p->refresh_ms ||
                                              now - p->refresh_confirmed_ms >= 30000.0)) {
                            p->refresh_ms = candidate;
                            p->refresh_confirmed_ms = now;
                        }
                    }
                }
            }
            if (p->refresh_ms > 0) {
                // On grid means within 0.15 of a whole number of refreshes: a ratio of 1.9 is on
                // grid and also late, while 1.4 is neither.
                f64 ratio = delta / p->refresh_ms;
                f64 k = floor(ratio + 0.5);
                late = delta > 1.5 * p->refresh_ms;
                on_grid = k >= 1 && fabs(ratio - k) < 0.15;
            }
        }
    }
    p->last_tick_ms = now;
    if (now - p->first_tick_ms < 1000.0 || p->refresh_ms <= 0) {
        p->window_start_ms = now;
    } else {
        u32 interval_before = p->interval, off_grid_before = p->off_grid;
        push_tick(p, now, late, on_grid);
        if (p->steady) {
            if (on_grid) qv_pacer_evaluate(p, now);
            f64 span = tick_at(p, p->tick_count - 1)->time_ms - tick_at(p, 0)->time_ms;
            if (span >= 1000.0) {
                u32 grid = 0;
                for (u32 i = 0; i < p->tick_count; i++) grid += tick_at(p, i)->on_grid;
                f64 share = (f64)grid / (f64)p->tick_count;
                // The limits differ so that the state doesn't flicker: below 80% over one second
                // leaves the grid, and returning takes 90% over nearly the whole two-second
                // history.
                if (!p->off_grid && share < 0.8) {
                    p->off_grid = 1;
                } else if (p->off_grid && span >= 1950.0 && share >= 0.9) {
                    p->off_grid = 0;
                    p->reason = "display back on grid";
                    restart_window(p, now);
                }
            }
            if (p->interval != interval_before || p->off_grid != off_grid_before) {
                if (p->off_grid)
                    QV_LOG_INFO("entrypoint", "frame pacing: display refreshes off grid, running uncapped");
                else
                    log_interval(p, p->reason ? p->reason : "display back on grid");
            }
        }
    }
    // With neither steady pacing nor a target, the caller's wish passes through and no present
    // time is recorded.
    if (!p->steady && p->target_ms <= 0) return wants_present;
    if (!wants_present) return 0;
    // A clock behind the last present (it went backwards) starts the presents afresh rather than
    // holding them until it has caught up.
    f64 since = now - p->last_present_ms;
    // With a known refresh, a present is due half a refresh early to absorb jitter: interval 2 at
    // 16.67 ms is due from 25 ms, so the tick near 33 ms passes and the one near 17 ms doesn't.
    // Without one, 75% of the target must have passed.
    bool due;
    if (!p->presented || since < 0)
        due = true;
    else if (p->refresh_ms <= 0)
        due = !(p->target_ms > 0 && since < 0.75 * p->target_ms);
    else
        due = since >= ((f64)qv_pacer_frame_interval_of(p) - 0.5) * p->refresh_ms;
    if (!due) return 0;
    p->presented = 1;
    p->last_present_ms = now;
    return 1;
}

// Runs on the caller's clock and only answers whether to present now; unlike qv_pacer_tick, it
// doesn't set the GPU's present interval.
u32 qv_frame_pacer_tick(f64 now_ms, u32 wants_present) {
    QV_ASSERTF(is_main_thread(), "qv_frame_pacer_tick: main thread only");
    return qv_frame_pacer_tick_at(qv_pacer(), now_ms, wants_present);
}
