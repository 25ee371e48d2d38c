// net_time.h: netcode ticks and the fixed-tick clock. A tick is a u32 that is never 0 (0 stands for
// "no tick" in every record and message); ticks run 1 .. 0xFFFFFFFF and then 1 again, so every
// addition, difference and comparison of ticks goes through these functions, which skip 0.
// Callers: every netcode module (server, client, snapshots, far field, clips) and the runtime step,
// which asks the clock how many fixed ticks are due in a frame.
// Threads: pure functions; a NetTickClock belongs to its owner's thread.
// Never: allocates, logs, or yields tick 0 from an arithmetic step with a non-zero tick.
#pragma once

#include "lib/base.h"

// Carried state of a fixed-tick clock, in the unit of the tick length. Both start at 0.
struct NetTickClock {
    f64 remainder;   // time carried over to the next call
    f64 correction;  // bias added to the elapsed time, within half a tick either way
};

// The tick n steps after a; the wrap skips 0.
u32 net_tick_add(u32 a, u32 n);
// n steps after a for n >= 0, n steps before it for n < 0.
u32 net_tick_offset(u32 a, i32 n);
// The tick n steps before a; the wrap skips 0.
u32 net_tick_sub(u32 a, u32 n);
// Signed steps from b to a along the cycle of 2^32 - 1 ticks (positive when a is newer).
i32 net_tick_distance(u32 a, u32 b);
// 1 when a is newer than b (net_tick_distance(a, b) > 0).
static inline u32 net_tick_newer(u32 a, u32 b) {
    return net_tick_distance(a, b) > 0;
}

// Ticks to simulate for `elapsed` time (same unit as tick_length), at most cap. A call that would
// exceed cap returns cap and forgets the carried time, so a long stall is not caught up. Calls in
// step with whole ticks drift the correction (at most 1/64 tick per call) until tick boundaries lie
// half a tick from the frame boundaries, so frame jitter stops alternating 0 and 2 ticks.
u32 net_time_ticks_due(NetTickClock* clock, f64 elapsed, u32 tick_length, u32 cap);
