// Tick arithmetic across the wrap (0 skipped) and the fixed-tick clock.
#include "engine/netcode/net_time.h"

u32 net_tick_add(u32 a, u32 n) {
    u32 sum = a + n;
    if (n != 0 && (sum < a || sum == 0)) sum++;  // passed 0xFFFFFFFF, or landed on 0
    return sum;
}

u32 net_tick_sub(u32 a, u32 n) {
    u32 diff = a - n;
    if (n != 0 && (diff > a || diff == 0)) diff--;  // went below 1
    return diff;
}

u32 net_tick_offset(u32 a, i32 n) {
    if (n >= 0) return net_tick_add(a, (u32)n);
    return net_tick_sub(a, 0u - (u32)n);
}

i32 net_tick_distance(u32 a, u32 b) {
    i32 d = (i32)(a - b);
    if (d > 0 && a < b) return d - 1;  // the way from b forward to a passes the wrap
    if (d < 0 && a > b) return d + 1;
    return d;
}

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
