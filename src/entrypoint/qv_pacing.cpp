// Frame pacing: the deadline layer that paces the main loop and the frame-rate settings.
#include "entrypoint/qv_pacing.h"

#include "app/engine_state.h"
#include "engine/xr/xr.h"
#include "entrypoint/qv_engine.h"
#include "entrypoint/qv_rest.h"
#include "lib/lane_barrier.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_main_wait.h"
#include "os/os_time.h"

struct PaceState {
    u64 cap_ns;
    u64 rate_period_ns;
    f32 rate;
    u32 rate_changes;
    f32 forced_rate, top_rate;
    u64 deadline;
    u64 waiting_frames;
};

static PaceState g_pace = {};
static QvPacer g_pacer = {};

QvPacer* qv_pacer(void) {
    return &g_pacer;
}

u64 pace_next_deadline(u64 last, u64 now, u64 period) {
    // Measured as distances: a period of centuries would carry last + 2 * period past 64 bits.
    u64 behind = now > last ? now - last : 0;
    if (behind > period && behind - period > period) return now;
    u64 base = last < now ? last : now;
    return period < ~0ull - base ? base + period : ~0ull;
}

u64 qv_pace_next(u64 period) {
    QV_ASSERTF(is_main_thread(), "qv_pace_next: main thread only");
    u64 now = os_now_ns();
    g_pace.deadline = pace_next_deadline(g_pace.deadline, now, period);
    if (g_pace.deadline > now) g_pace.waiting_frames++;
    return g_pace.deadline;
}

u64 qv_pace_waiting_frames(void) {
    return g_pace.waiting_frames;
}

void qv_pace_set_cap(u64 cap_ns) {
    g_pace.cap_ns = cap_ns;
}

u64 qv_pace_cap(void) {
    return g_pace.cap_ns;
}

u32 qv_xr_paces_frames(void) {
    XrContext* xr = qv_xr_context();
    return xr_session_running(xr) && !xr_is_simulator(xr);
}

u64 qv_pace_period(u64 configured, u32 windowed) {
    if (qv_fixed_dt() > 0 || qv_xr_paces_frames()) return 0;
    if (g_pace.cap_ns) return g_pace.cap_ns;
    u64 period = g_pace.rate_period_ns;
    if (!windowed) {
        // A busy application would finish its work many times later at the idle period.
        if (qv_busy() && configured > QV_DEFAULT_FRAME_PERIOD_NS) configured = QV_DEFAULT_FRAME_PERIOD_NS;
        if (configured > period) period = configured;
    }
    return period;
}

void qv_pace_sleep_until(u64 deadline, u32 windowed) {
    u64 wake = windowed && deadline > 1000000 ? deadline - 1000000 : deadline;
    // The wait ends early when the main loop is woken (a quit); the next pass sees why.
    if (os_now_ns() < wake && os_main_wait_until(wake)) return;
    if (windowed)
        while (os_now_ns() < deadline) cpu_pause();
}

void qv_pace_wait(u64 configured, u32 windowed) {
    u64 period = qv_pace_period(configured, windowed);
    if (!period && qv_rest_resting() && qv_fixed_dt() <= 0 && !qv_xr_paces_frames()) {
        // A skipped frame presented nothing for the swap chain to hold the loop on: it sleeps a
        // display refresh instead, without the spin that times presents to the refresh.
        f32 rate, top;
        qv_display_rates(&rate, &top);
        qv_pace_sleep_until(qv_pace_next(rate > 1 ? (u64)(1e9 / (f64)rate) : QV_DEFAULT_FRAME_PERIOD_NS), 0);
        return;
    }
    if (!period) return;
    u64 deadline = qv_pace_next(period);
    qv_pace_sleep_until(deadline, windowed);
}

f64 qv_set_frame_rate(f32 fps) {
    // Written so that a NaN is refused with the negative rates instead of passing as uncapped.
    if (!(fps >= 0)) {
        QV_LOG_ERROR(
            "entrypoint",
            "qv_set_frame_rate: % fps refused; 0 is the display's maximum, a positive rate the most per second", fps);
        return 0;
    }
    g_pace.rate_changes++;
    g_pace.rate = fps;
    if (fps > 0) {
        // A rate so low that its period passes 64 bits of nanoseconds waits for as long as they hold.
        f64 period = 1000000000.0 / (f64)fps;
        g_pace.rate_period_ns = period < 18446744073709551615.0 ? (u64)period : ~0ull;
        g_pacer.target_ms = 1000.0 / (f64)fps;
    } else {
        g_pace.rate_period_ns = 0;
        g_pacer.target_ms = 0;
    }
    return g_pacer.target_ms;
}

f32 qv_frame_rate(void) {
    return g_pace.rate;
}

u32 qv_frame_rate_changes(void) {
    return g_pace.rate_changes;
}

u64 qv_frame_rate_period(void) {
    return g_pace.rate_period_ns;
}

void qv_set_display_rates(f32 rate, f32 top) {
    QV_ASSERTF(is_main_thread(), "qv_set_display_rates: main thread only");
    g_pace.forced_rate = rate;
    g_pace.top_rate = top > rate ? top : rate;
    if (rate > 1) {
        g_pacer.refresh_ms = 1000.0 / (f64)rate;
        g_pacer.refresh_given = 1;
    }
}

void qv_display_rates(f32* rate, f32* top) {
    // Without a window there is no monitor to ask: the forced rate, else the measured one.
    f32 r = 0;
    if (g_pace.forced_rate > 0)
        r = g_pace.forced_rate;
    else if (g_pacer.refresh_ms > 0)
        r = (f32)(1000.0 / g_pacer.refresh_ms);
    *rate = r;
    *top = g_pace.top_rate > r ? g_pace.top_rate : r;
}
