// The fixed-tick clock and a client's clocks (the tick arithmetic is inline in the header).
#include "engine/netcode/net_time.h"

#include <math.h>
#include <string.h>

#include "os/os_log.h"

static f64 net_clamp(f64 v, f64 lo, f64 hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

u32 net_time_ticks_due(NetTickClock* clock, f64 elapsed, u32 tick_length, u32 cap) {
    f64 length = (f64)tick_length;
    f64 total = (clock->correction + elapsed + clock->remainder) / length;
    // Truncation toward zero; values outside u32 count as above the cap.
    u64 n = total <= 0 ? 0 : total >= 4294967296.0 ? 0x100000000ull : (u64)total;
    if (n > cap) {
        clock->remainder = 0;
        clock->correction = 0;
        return cap;
    }
    clock->remainder = elapsed + clock->remainder - (f64)n * length;
    f64 whole = elapsed / length;
    f64 r = whole < 0 ? 0 : (f64)(u64)(whole + 0.5);
    f64 off = 4 * (elapsed - r * length);
    if (r >= 1 && off > -length && off < length) {
        f64 half = length / 2;
        f64 target = net_clamp(half - clock->remainder, -half, half);
        f64 step = net_clamp(target - clock->correction, -length / 64, length / 64);
        clock->correction += step;
    }
    return (u32)n;
}

// ---- A client's clocks ----

#define NET_CLOCK_JUMP 10.0f

NetTimeConfig net_time_config_default(u32 input_delay_ticks) {
    return {2, 20, 500, input_delay_ticks, 2, 0.1f, 0.9f, 1.1f, 1.25f, 0.1f, 0.1f, 0.85f, 1.1f};
}

static f32 clampf(f32 v, f32 lo, f32 hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// Truncation toward zero of a value clamped first (NaN gives 0), so no conversion leaves the range.
static i64 trunc_clamped(f64 v, f64 limit) {
    if (!(v == v)) return 0;
    v = v < -limit ? -limit : v > limit ? limit : v;
    return (i64)v;
}

static f32 clock_rate(f32 gain, f32 error, f32 lo, f32 hi) {
    f32 rate = 1.0f + gain * error;
    return rate < lo ? lo : rate > hi ? hi : rate;
}

// Advances a clock by rate x f ticks from its fraction.
static void clock_run(u32* tick, f32* frac, f32 rate, f32 f) {
    f64 t = (f64)rate * f + *frac;
    i64 k = trunc_clamped(t, 1 << 30);
    *frac = (f32)(t - (f64)k);
    if (*frac < 0) *frac = 0;
    if (*frac >= 1) *frac = nextafterf(1.0f, 0.0f);
    *tick = net_tick_offset(*tick, (i32)k);
}

void net_time_update(NetTimeState* st, const NetTimeConfig* cfg, u32 tick_rate, u32 net_interval,
                     const NetTimeInput* in) {
    const f32 f = (f32)tick_rate * in->dt;
    // 1. Lead and input delay. Round trips beyond 2^32 tick-milliseconds count as that much.
    u64 rtt_ticks = ((u64)trunc_clamped((f64)tick_rate * in->rtt_ms, 4294967295.0) + 999) / 1000;
    i64 lead = (i64)cfg->lead_margin_ticks + (i64)rtt_ticks;
    i64 window = ((i64)tick_rate * cfg->max_lead_ms + 999) / 1000;
    i64 excess = lead > window ? lead - window : 0;
    i64 delay = excess > cfg->input_delay_ticks ? excess : cfg->input_delay_ticks;
    if (delay > 0x7FFFFFFF) delay = 0x7FFFFFFF;
    st->input_delay = (u32)delay;
    lead -= delay;
    if (lead > 0x7FFFFFFF) lead = 0x7FFFFFFF;
    // Jitter in ticks (the milliseconds times the tick rate).
    const f32 jitter_ticks = (f32)tick_rate * in->jitter_ms * 0.001f;

    if (!st->started) {
        // 2. Start from the first server tick.
        if (in->server_tick == 0) return;
        u32 input_delay = st->input_delay;
        memset(st, 0, sizeof(*st));
        st->input_delay = input_delay;
        st->started = 1;
        st->last_server_tick = st->server_tick_est = in->server_tick;
        st->predicted_tick = net_tick_offset(in->server_tick, (i32)lead);
        st->arrival_ticks = (f32)net_interval;
        st->arrival_deviation = jitter_ticks;
        st->interp_delay = (f32)net_interval * cfg->min_interp_intervals + 2.0f * jitter_ticks;
        st->arrival_ms = tick_rate ? 1000.0f * net_interval / (f32)tick_rate : 0.0f;
        st->interp_tick = net_tick_offset(in->server_tick, -(i32)trunc_clamped(st->interp_delay, 1 << 30));
        st->last_arrival_ms = in->now_ms;
    } else {
        i64 offset = st->server_tick_offset;
        // 3. A newly seen server tick moves the estimate an eighth of the way to it.
        if (in->server_tick != 0 && in->server_tick != st->last_server_tick) {
            i64 d1 = net_tick_distance(st->server_tick_est, in->server_tick);
            f32 d2 = (f32)net_tick_distance(in->server_tick, st->last_server_tick);
            u32 gap_ms = in->now_ms - st->last_arrival_ms;
            st->last_arrival_ms = in->now_ms;
            st->last_server_tick = in->server_tick;
            offset = (256 * d1 + 7 * offset) / 8;
            st->arrival_ticks += 0.25f * (d2 - st->arrival_ticks);
            st->arrival_deviation += 0.25f * (fabsf(d2 - st->arrival_ticks) - st->arrival_deviation);
            st->arrival_ms += 0.25f * ((f32)gap_ms - st->arrival_ms);
        }
        // 4. The estimate runs with real time; whole ticks move from the offset into the tick.
        offset += trunc_clamped(-256.0 * f, (f64)(1ll << 40));
        i64 q = offset / 256;
        if (q > 0x3FFFFFFF) q = 0x3FFFFFFF;
        if (q < -0x3FFFFFFF) q = -0x3FFFFFFF;
        if (q < 0) {
            st->server_tick_est = net_tick_offset(st->server_tick_est, (i32)-q);
            offset -= 256 * q;
        } else if (q > 0) {
            // The offset ends in (-256, 0]: one tick more unless it held whole ticks only.
            const i64 k = offset % 256 ? q + 1 : q;
            st->server_tick_est = net_tick_offset(st->server_tick_est, (i32)-k);
            offset -= 256 * k;
        }
        if (offset <= -256 || offset >= 256) offset %= 256;  // only after a clamped jump
        st->server_tick_offset = (i32)offset;
    }

    // 5. Adjustment ring: the slots after the previous newest tick's up to this one start at 0.
    u32 s = st->last_server_tick % 64;
    if (s != st->adjust_slot) {
        for (u32 i = (st->adjust_slot + 1) % 64;; i = (i + 1) % 64) {
            st->adjust[i] = 0;
            if (i == s) break;
        }
        st->adjust_slot = s;
    }
    // 6. Feedback error, less the corrections the server cannot have seen yet.
    f32 m = in->feedback_valid ? (f32)cfg->lead_margin_ticks + in->feedback / 256.0f : 0.0f;
    u32 unseen = rtt_ticks < 64 ? (u32)rtt_ticks : 64;
    for (u32 i = 0; i < unseen; i++) m -= st->adjust[(st->adjust_slot + 64 - i) % 64];

    f32 rate;
    if (in->feedback_valid && m > -NET_CLOCK_JUMP && m < NET_CLOCK_JUMP) {
        // 7. Steered by the feedback.
        rate = clock_rate(cfg->lead_gain, m, cfg->lead_rate_min, cfg->lead_rate_max);
        clock_run(&st->predicted_tick, &st->predicted_frac, rate, f);
    } else {
        // 8. Steered by the estimate; beyond 10 ticks it jumps.
        u32 target = net_tick_offset(st->server_tick_est, (i32)lead);
        f32 e = (f32)net_tick_distance(target, st->predicted_tick) - f;
        if (e > NET_CLOCK_JUMP || e < -NET_CLOCK_JUMP) {
            if (in->feedback_valid && e < 0) {
                QV_LOG_WARN("netcode",
                            "netcode: the predicted tick rolled back % ticks (client or server stalled, or the network "
                            "changed)",
                            e);
            }
            st->predicted_tick = target;
            st->predicted_frac = 0;
            memset(st->adjust, 0, sizeof(st->adjust));
            rate = 1.0f;
        } else {
            rate = clock_rate(cfg->lead_gain, e, cfg->lead_rate_min, cfg->lead_rate_max);
            clock_run(&st->predicted_tick, &st->predicted_frac, rate, f);
        }
    }
    // 9. What this frame ran ahead of real time.
    st->adjust[st->adjust_slot] += (rate - 1.0f) * f;

    // 10. Interpolation delay: the arrival statistics within [min intervals, 6 intervals].
    f32 want = st->arrival_deviation * cfg->jitter_scale + st->arrival_ticks;
    f32 arrival_floor = (f32)tick_rate * st->arrival_ms * 0.001f + 0.999f;
    if (!(want >= arrival_floor)) want = arrival_floor;
    if (want > 6.0f * net_interval) want = 6.0f * net_interval;
    f32 least = (f32)cfg->min_interp_intervals * net_interval;
    if (!(want >= least)) want = least;
    f32 d = want - st->interp_delay;
    if (d > NET_CLOCK_JUMP || d < -NET_CLOCK_JUMP || !(d == d)) {
        st->interp_delay = want;
    } else {
        st->interp_delay += clampf(d * in->dt, -cfg->delay_step * f, cfg->delay_step * f);
    }
    // 11. Interpolation target, never behind the predicted tick when inputs are delayed.
    u32 target = net_tick_offset(st->server_tick_est, -(i32)trunc_clamped(st->interp_delay, 1 << 30));
    if (st->input_delay > 0 && net_tick_distance(st->predicted_tick, target) < 0) target = st->predicted_tick;
    // 12. Interpolation clock: jumps forward only, slows down when ahead.
    f32 e = (f32)net_tick_distance(target, st->interp_tick) - st->interp_frac - f;
    if (e >= NET_CLOCK_JUMP) {
        st->interp_tick = target;
        st->interp_frac = 0;
    } else {
        f32 r = clock_rate(cfg->interp_gain, e, cfg->interp_rate_min, cfg->interp_rate_max);
        clock_run(&st->interp_tick, &st->interp_frac, r, f);
    }
    // 13. Never past the newest received tick.
    if (st->last_server_tick) {
        i32 ahead = net_tick_distance(st->interp_tick, st->last_server_tick);
        if (ahead > 0) {
            st->interp_tick = st->last_server_tick;
            st->interp_frac = 0;
        } else if (ahead == 0 && st->interp_frac > 0) {
            st->interp_frac = 0;
        }
    }
}

u32 net_time_predicted_tick(const NetTimeState* st, f32* fraction) {
    if (!st->started || !st->predicted_tick) {
        if (fraction) *fraction = 0;
        return 0;
    }
    if (st->predicted_frac < 0.05f) {
        if (fraction) *fraction = 1.0f;
        return st->predicted_tick;
    }
    if (fraction) *fraction = st->predicted_frac > 0.95f ? 1.0f : st->predicted_frac;
    return net_tick_add(st->predicted_tick, 1);
}

u32 net_time_input_tick(const NetTimeState* st) {
    if (!st->started || !st->predicted_tick) return 0;
    u32 t = st->predicted_frac >= 0.05f ? net_tick_add(st->predicted_tick, 1) : st->predicted_tick;
    return net_tick_add(t, st->input_delay);
}
