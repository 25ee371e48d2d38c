// json_simdjson_walk.h: the JSON benchmark's walk sums, and its simdjson On-Demand side, which is
// built in its own unit for simdjson's AVX2 kernel (simdjson picks its On-Demand kernel when it is
// compiled, so the engine's SSE4.2 baseline flags would give it its portable fallback).
#pragma once

#include <string.h>

#include <string>

#include "lib/base.h"

// The walk's checksum: every decoded string and every number, the same on each side. The timed
// walks take of each string what every side has without a pass over it, its first two bytes (ours
// hands out terminated strings, RapidJSON and simdjson a pointer and a length); the full sums, of
// every byte and every length, are compared once before the timing.
struct WalkSum {
    u64 strings;  // over each decoded string (keys included)
    u64 numbers;  // over each number's bits
    u64 count;    // values and keys
    u32 full;     // 1: hash every byte and the length of every string, else the first two bytes
};

static inline u64 mix(u64 h, u64 v) {
    return (h ^ v) * 0x100000001B3ull + (h >> 29);
}

static inline void sum_string_head(WalkSum* s, u8 first, u8 second) {
    s->strings = mix(s->strings, first | (u64)second << 8);
    s->count++;
}

// A string given by pointer and length.
static inline void sum_string(WalkSum* s, const char* p, size_t n) {
    if (!s->full) return sum_string_head(s, n > 0 ? (u8)p[0] : 0, n > 1 ? (u8)p[1] : 0);
    u64 h = mix(s->strings, n);
    for (size_t i = 0; i < n; i++) h = mix(h, (u8)p[i]);
    s->strings = h;
    s->count++;
}

// A terminated string (the text holds no 0 byte, so the two agree).
static inline void sum_cstring(WalkSum* s, const char* p) {
    if (s->full) return sum_string(s, p, strlen(p));
    sum_string_head(s, (u8)p[0], p[0] ? (u8)p[1] : 0);
}

static inline void sum_number(WalkSum* s, f64 d) {
    u64 bits;
    memcpy(&bits, &d, 8);
    s->numbers = mix(s->numbers, bits);
    s->count++;
}

static inline void sum_other(WalkSum* s, u64 tag) {
    s->numbers = mix(s->numbers, tag);
    s->count++;
}

struct SimdjsonWalk;

// Null when the processor lacks AVX2, BMI1, PCLMUL or LZCNT. The copy of text is padded as
// simdjson needs, made here once, outside the timing.
SimdjsonWalk* simdjson_walk_create(const std::string& text);
i32 simdjson_walk(SimdjsonWalk* walk, WalkSum* sum);
