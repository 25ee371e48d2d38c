// quic_cc_math.h: saturating integer steps of the congestion controller. Rates times durations
// can pass 2^64 when a caller configures an absurd rate; products go through 128 bits and every
// double is clamped before it becomes an integer (NaN and negatives to 0, overflow to the maximum).
// Callers: quic_cc.cpp and quic_cc_rate.cpp only.
#pragma once

#include "lib/base.h"

static inline u64 quic_min_u64(u64 a, u64 b) {
    return a < b ? a : b;
}
static inline u64 quic_max_u64(u64 a, u64 b) {
    return a > b ? a : b;
}

// a x b / c, saturated; 0 when c is 0.
static inline u64 quic_muldiv(u64 a, u64 b, u64 c) {
    if (!c) return 0;
    unsigned __int128 p = (unsigned __int128)a * b / c;
    return p > ~0ull ? ~0ull : (u64)p;
}

static inline u64 quic_sat_mul(u64 a, u64 b) {
    unsigned __int128 p = (unsigned __int128)a * b;
    return p > ~0ull ? ~0ull : (u64)p;
}

static inline u64 quic_sat_add(u64 a, u64 b) {
    return a + b < a ? ~0ull : a + b;
}

static inline i64 quic_sat_add_i64(i64 a, u64 b) {
    const i64 max = (i64)(~0ull >> 1);
    if (b > (u64)max) return max;
    return a > max - (i64)b ? max : a + (i64)b;
}

static inline u64 quic_double_to_u64(double v) {
    if (!(v > 0.0)) return 0;  // NaN too
    if (v >= 18446744073709551615.0) return ~0ull;
    return (u64)v;
}

// Microseconds until a budget of `tokens` (at most 0) comes back to 0 at `rate` bytes per second:
// ceil(-tokens x 10^6 / rate).
static inline u64 quic_ceil_wait(i64 tokens, u64 rate) {
    if (tokens >= 0 || !rate) return 0;
    unsigned __int128 need = (unsigned __int128)(0 - (u64)tokens) * 1000000u;
    unsigned __int128 w = (need + rate - 1) / rate;
    return w > ~0ull ? ~0ull : (u64)w;
}
