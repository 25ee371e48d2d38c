// rng: small non-cryptographic generators: PCG32, xorshift32, the switchable Rng record,
// Mulberry32 and the SplitMix64 step.
// Callers: the network simulator and network layer (PCG32), renderers (Rng, xorshift32), tests.
// Pure code on caller-owned state; a state is used by one thread at a time. Never use these for
// keys, nonces or tokens: secure randomness lives in the cryptography unit.
#pragma once

#include "lib/base.h"

struct Pcg32 {
    u64 state;
    u64 increment;  // always odd
};

enum {
    RNG_KIND_XORSHIFT32 = 0,
    RNG_KIND_PCG32 = 1,
};

// A generator of either kind; any other kind yields 0 (or the low bound of a range).
struct Rng {
    u32 kind;
    u32 xorshift;  // kind 0; never 0
    Pcg32 pcg;     // kind 1
};

void pcg32_seed(Pcg32* g, u64 initial_state, u64 sequence);
u32 pcg32_next(Pcg32* g);
f32 pcg32_next_f32(Pcg32* g);  // [0, 1)
f32 pcg32_range_f32(Pcg32* g, f32 low, f32 high);
u32 pcg32_range_u32(Pcg32* g, u32 low, u32 high);  // [low, high) without bias; low when low >= high

u32 xorshift32_seed(u32* state, u32 seed);  // stores seed, or 1 for 0; returns what it stored
u32 xorshift32_next(u32* state);
f32 xorshift32_next_f32(u32* state);  // [0, 1)
f32 xorshift32_range_f32(u32* state, f32 low, f32 high);
u32 xorshift32_range_u32(u32* state, u32 low, u32 high);

void rng_init(Rng* r, u32 kind, u64 seed);
void rng_init_xorshift(Rng* r, u32 seed);
u32 rng_next_u32(Rng* r);
u64 rng_next_u64(Rng* r);  // two draws, the first in the high half
f32 rng_next_f32(Rng* r);
f32 rng_range_f32(Rng* r, f32 low, f32 high);
u32 rng_range_u32(Rng* r, u32 low, u32 high);

// Every u32 is a valid Mulberry32 state, 0 included.
u32 mulberry32_next(u32* state);
f64 mulberry32_next_f64(u32* state);  // [0, 1)
f32 mulberry32_next_f32(u32* state);  // [0, 1]: rounding to f32 can reach exactly 1.0

u64 splitmix64(u64 x);
