// PCG32, xorshift32, the switchable Rng, Mulberry32 and SplitMix64.
#include "lib/rng.h"

#include <string.h>

// Implements several small generators whose whole state belongs to the caller, so equal seeds and
// equal call sequences give equal results. Each has a core step that returns 32 or 64 raw bits,
// and the float and range functions are built on those steps. The Rng functions choose between
// xorshift32 and PCG32 by the record's kind. Integer ranges share one rejection loop and may use
// more than one draw.
static constexpr u64 PCG32_MULTIPLIER = 0x5851f42d4c957f2dull;

void pcg32_seed(Pcg32* g, u64 initial_state, u64 sequence) {
    // Doubling and adding 1 keeps the increment odd, which the generator needs for its full
    // period.
    g->increment = sequence * 2 + 1;
    g->state = (g->increment + initial_state) * PCG32_MULTIPLIER + g->increment;
}

u32 pcg32_next(Pcg32* g) {
    u64 old = g->state;
    g->state = old * PCG32_MULTIPLIER + g->increment;
    u32 xorshifted = (u32)(((old >> 18) ^ old) >> 27);
    u32 rot = (u32)(old >> 59);
    // The mask keeps the left shift within 0..31: for rot 0 an unmasked 32 - rot would shift by
    // 32, which is undefined.
    return (xorshifted >> rot) | (xorshifted << ((0u - rot) & 31));
}

f32 pcg32_next_f32(Pcg32* g) {
    // The 24 bits kept fit an f32 exactly, so the largest result is 16777215 / 16777216, below 1.
    return (f32)(pcg32_next(g) >> 8) * (1.0f / 16777216.0f);
}

f32 pcg32_range_f32(Pcg32* g, f32 low, f32 high) {
    return low + (f32)(pcg32_next(g) >> 8) * (high - low) * (1.0f / 16777216.0f);
}

// Rejection keeps every value of [low, high) equally likely: draws below the threshold would
// favour the small remainders of 2^32 mod span.
static u32 range_by_rejection(u32 low, u32 high, u32 (*next)(void*), void* state) {
    // An empty range returns without drawing, so the state does not advance.
    if (low >= high) return low;
    u32 span = high - low;
    // Equals 2^32 mod span. For span 10 it is 6: draws 0 to 5 are rejected, and the 4294967290
    // left divide evenly by 10.
    u32 threshold = (0u - span) % span;
    for (;;) {
        u32 v = next(state);
        if (v >= threshold) return low + v % span;
    }
}

// These adapters give both generators the signature the loop calls; calling through a cast
// function pointer would be undefined.
static u32 pcg32_next_any(void* g) {
    return pcg32_next((Pcg32*)g);
}
static u32 xorshift32_next_any(void* s) {
    return xorshift32_next((u32*)s);
}

u32 pcg32_range_u32(Pcg32* g, u32 low, u32 high) {
    return range_by_rejection(low, high, pcg32_next_any, g);
}

u32 xorshift32_seed(u32* state, u32 seed) {
    *state = seed ? seed : 1;
    return *state;
}

// Zero maps to itself, so the state must not be 0; a nonzero state never becomes 0.
u32 xorshift32_next(u32* state) {
    u32 x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

f32 xorshift32_next_f32(u32* state) {
    // Puts 23 random bits under the exponent of 1.0, giving [1, 2) before the subtraction. A draw
    // of 0x80000000 gives 0x3FC00000, which is 1.5, so the result is 0.5.
    u32 bits = 0x3F800000u | (xorshift32_next(state) >> 9);
    f32 f;
    memcpy(&f, &bits, 4);
    return f - 1.0f;
}

f32 xorshift32_range_f32(u32* state, f32 low, f32 high) {
    return low + (high - low) * xorshift32_next_f32(state);
}

u32 xorshift32_range_u32(u32* state, u32 low, u32 high) {
    return range_by_rejection(low, high, xorshift32_next_any, state);
}

void rng_init(Rng* r, u32 kind, u64 seed) {
    memset(r, 0, sizeof(*r));
    r->kind = kind;
    if (kind == RNG_KIND_XORSHIFT32) {
        r->xorshift = seed ? (u32)seed : 1;
        // The cast drops the high half, so a nonzero seed such as 0x100000000 can still become 0.
        if (!r->xorshift) r->xorshift = 1;
    } else if (kind == RNG_KIND_PCG32) {
        // The reference seeding with sequence 1.
        r->pcg.increment = 3;
        // The constant is 3 * PCG32_MULTIPLIER + 3 modulo 2^64, so the state equals that of
        // pcg32_seed(seed, 1).
        r->pcg.state = seed * PCG32_MULTIPLIER + 0x8f5dc87e5c07d8aull;
    }
}

void rng_init_xorshift(Rng* r, u32 seed) {
    memset(r, 0, sizeof(*r));
    r->kind = RNG_KIND_XORSHIFT32;
    r->xorshift = seed ? seed : 1;
}

u32 rng_next_u32(Rng* r) {
    if (r->kind == RNG_KIND_XORSHIFT32) return xorshift32_next(&r->xorshift);
    if (r->kind == RNG_KIND_PCG32) return pcg32_next(&r->pcg);
    return 0;
}

u64 rng_next_u64(Rng* r) {
    // A separate statement fixes the order of the two draws, which a single expression would leave
    // open.
    u64 hi = rng_next_u32(r);
    return hi << 32 | rng_next_u32(r);
}

f32 rng_next_f32(Rng* r) {
    if (r->kind == RNG_KIND_XORSHIFT32) return xorshift32_next_f32(&r->xorshift);
    if (r->kind == RNG_KIND_PCG32) return pcg32_next_f32(&r->pcg);
    return 0.0f;
}

f32 rng_range_f32(Rng* r, f32 low, f32 high) {
    if (r->kind == RNG_KIND_XORSHIFT32) return xorshift32_range_f32(&r->xorshift, low, high);
    if (r->kind == RNG_KIND_PCG32) return pcg32_range_f32(&r->pcg, low, high);
    return low;
}

u32 rng_range_u32(Rng* r, u32 low, u32 high) {
    if (r->kind == RNG_KIND_XORSHIFT32) return xorshift32_range_u32(&r->xorshift, low, high);
    if (r->kind == RNG_KIND_PCG32) return pcg32_range_u32(&r->pcg, low, high);
    return low;
}

u32 mulberry32_next(u32* state) {
    *state += 0x6D2B79F5u;
    u32 s = *state;
    u32 t = (s ^ (s >> 15)) * (s | 1);
    t ^= t + (t ^ (t >> 7)) * (t | 61);
    return t ^ (t >> 14);
}

f64 mulberry32_next_f64(u32* state) {
    return (f64)mulberry32_next(state) * (1.0 / 4294967296.0);
}

f32 mulberry32_next_f32(u32* state) {
    return (f32)mulberry32_next_f64(state);
}

// Keeps no state: the caller advances x itself. Each step is reversible, so different inputs give
// different outputs.
u64 splitmix64(u64 x) {
    u64 z = x + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}
