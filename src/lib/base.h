// base.h: the engine's fixed-width types and a few compile-time helpers.
// Included by every module; depends on nothing but the C++ standard headers for sizes.
// Holds no state and calls no function.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;
typedef float f32;
typedef double f64;

#define QV_ARRAY_COUNT(a) (sizeof(a) / sizeof((a)[0]))
#define QV_KB(n) ((u64)(n) << 10)
#define QV_MB(n) ((u64)(n) << 20)
#define QV_GB(n) ((u64)(n) << 30)

static inline bool is_power_of_two(u64 x) { return x != 0 && (x & (x - 1)) == 0; }

// Rounds x up to a multiple of align, which must be a power of two.
static inline u64 align_up_pow2(u64 x, u64 align) { return (x + align - 1) & ~(align - 1); }

// Asks for p's cache line in the state a store needs (PREFETCHW): a line another processor holds is
// taken from it now, not when the store reaches it. __builtin_prefetch(p, 1) reads the line in at
// this build's baseline, which lacks the instruction; processors without it run the opcode as a nop.
static inline void prefetch_for_write(const void* p) { __asm__ volatile("prefetchw %0" : : "m"(*(const char*)p)); }
