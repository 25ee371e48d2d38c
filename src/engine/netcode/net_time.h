// net_time.h: netcode ticks, the fixed-tick clock and a client's three clocks. A tick is a u32 that
// is never 0 (0 stands for "no tick" in every record and message); ticks run 1 .. 0xFFFFFFFF and
// then 1 again, so every addition, difference and comparison of ticks goes through these
// functions, which skip 0. A client estimates the server's current tick, runs its predicted tick
// ahead of it by the round trip and a margin (steered by the input-timing feedback the server
// sends back), and shows other ghosts at an interpolation tick behind the newest snapshot; each
// clock runs slightly fast or slow instead of jumping, and jumps only when more than 10 ticks off.
// Callers: every netcode module (server, client, snapshots, far field, clips) and the runtime step,
// which asks the clock how many fixed ticks are due in a frame; the client's time step calls
// net_time_update once per frame.
// Threads: pure functions; a NetTickClock or NetTimeState belongs to its owner's thread.
// Errors: none; a predicted clock that rolls back with feedback present logs one WARN line.
// Never: allocates, or yields tick 0 from an arithmetic step with a non-zero tick.
#pragma once

#include "lib/base.h"

// Carried state of a fixed-tick clock, in the unit of the tick length. Both start at 0.
struct NetTickClock {
    f64 remainder;   // time carried over to the next call
    f64 correction;  // bias added to the elapsed time, within half a tick either way
};

// The arithmetic is inline: snapshot readers and writers take it once per ghost record.
// The tick n steps after a; the wrap skips 0.
static inline u32 net_tick_add(u32 a, u32 n) {
    u32 sum = a + n;
    if (n != 0 && (sum < a || sum == 0)) sum++;  // passed 0xFFFFFFFF, or landed on 0
    return sum;
}
// The tick n steps before a; the wrap skips 0.
static inline u32 net_tick_sub(u32 a, u32 n) {
    u32 diff = a - n;
    if (n != 0 && (diff > a || diff == 0)) diff--;  // went below 1
    return diff;
}
// n steps after a for n >= 0, n steps before it for n < 0.
static inline u32 net_tick_offset(u32 a, i32 n) {
    return n >= 0 ? net_tick_add(a, (u32)n) : net_tick_sub(a, 0u - (u32)n);
}
// Signed steps from b to a along the cycle of 2^32 - 1 ticks (positive when a is newer).
static inline i32 net_tick_distance(u32 a, u32 b) {
    i32 d = (i32)(a - b);
    if (d > 0 && a < b) return d - 1;  // the way from b forward to a passes the wrap
    if (d < 0 && a > b) return d + 1;
    return d;
}
// 1 when a is newer than b (net_tick_distance(a, b) > 0).
static inline u32 net_tick_newer(u32 a, u32 b) {
    return net_tick_distance(a, b) > 0;
}

// Ticks to simulate for `elapsed` time (same unit as tick_length), at most cap. A call that would
// exceed cap returns cap and forgets the carried time, so a long stall is not caught up. Calls in
// step with whole ticks drift the correction (at most 1/64 tick per call) until tick boundaries lie
// half a tick from the frame boundaries, so frame jitter stops alternating 0 and 2 ticks.
u32 net_time_ticks_due(NetTickClock* clock, f64 elapsed, u32 tick_length, u32 cap);

// ---- A client's clocks ----

// Settings, fixed when the client is made.
struct NetTimeConfig {
    u32 min_interp_intervals;   // least interpolation delay in snapshot intervals (2)
    u32 extrapolate_max_ticks;  // longest extrapolation past the newest state (20)
    u32 max_lead_ms;            // longest prediction lead; a longer round trip becomes input delay (500)
    u32 input_delay_ticks;      // least input delay (0)
    u32 lead_margin_ticks;      // lead beyond the round trip, also the input-timing target (2)
    f32 lead_gain;              // predicted clock rate change per tick of error (0.1)
    f32 lead_rate_min;          // 0.9
    f32 lead_rate_max;          // 1.1
    f32 jitter_scale;           // weight of the arrival deviation in the wanted delay (1.25)
    f32 delay_step;             // largest delay change per tick of elapsed time (0.1)
    f32 interp_gain;            // interpolation clock rate change per tick of error (0.1)
    f32 interp_rate_min;        // 0.85
    f32 interp_rate_max;        // 1.1
};

// State: zero until the first update that sees a server tick.
struct NetTimeState {
    u32 started;
    u32 interp_tick;
    f32 interp_frac;  // [0, 1)
    u32 predicted_tick;
    f32 predicted_frac;  // [0, 1)
    u32 input_delay;     // ticks inputs are sent ahead of the predicted tick
    f32 interp_delay;    // ticks
    u32 last_server_tick;
    u32 server_tick_est;     // the estimate is server_tick_est - server_tick_offset / 256
    i32 server_tick_offset;  // 1/256 tick, within (-256, 256)
    f32 arrival_ticks;       // moving mean of the gaps between newly seen server ticks
    f32 arrival_deviation;   // moving mean of their absolute deviation
    u32 last_arrival_ms;     // local time the newest server tick was first seen
    f32 arrival_ms;          // moving mean of the milliseconds between them
    f32 adjust[64];          // per server tick (slot tick mod 64): ticks the predicted clock ran ahead
    u32 adjust_slot;
};

// What a frame hands to the update.
struct NetTimeInput {
    f32 dt;              // seconds of this frame
    u32 now_ms;          // the client's time in ms
    u32 server_tick;     // newest snapshot tick received, 0 for none
    f32 rtt_ms;          // round-trip time
    f32 jitter_ms;       // round-trip variation
    u32 feedback_valid;  // 1 once a snapshot carried input-timing feedback
    f32 feedback;        // that feedback, in 1/256 tick
};

// The settings a client starts with, its least input delay given.
NetTimeConfig net_time_config_default(u32 input_delay_ticks);
// Moves the three clocks by one frame at tick_rate ticks per second and net_interval ticks per
// snapshot. A rollback of the predicted clock while feedback is present logs at WARN
// "netcode: the predicted tick rolled back % ticks (client or server stalled, or the network
// changed)".
void net_time_update(NetTimeState* state, const NetTimeConfig* config, u32 tick_rate, u32 net_interval,
                     const NetTimeInput* input);
// The tick being simulated and how far into it (0 and 0 before the clocks start).
u32 net_time_predicted_tick(const NetTimeState* state, f32* fraction);
// The tick inputs gathered now are for (0 before the clocks start).
u32 net_time_input_tick(const NetTimeState* state);
