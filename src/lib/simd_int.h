// simd_int: 128-bit integer vector operations with the lane type in every name, each one SSE2,
// SSSE3 or SSE4.1 instruction (or a short fixed sequence) on the engine's minimum CPU level.
// Callers: integer kernels (image, audio and video code) that want each step's lane type stated.
// Header-only inline code: any thread; nothing allocates, fails or touches memory other than
// the pointers given. Operands come by pointer to 16-byte values; results return by value.
#pragma once

#include <immintrin.h>

#include "lib/base.h"

typedef __m128i V128;
typedef __m128 V128F;

// ---- Load and store (unaligned) ----
static inline V128 v128_load(const void* p) {
    return _mm_loadu_si128((const __m128i*)p);
}
static inline void v128_store(void* p, const V128* v) {
    _mm_storeu_si128((__m128i*)p, *v);
}
static inline void v128_store_low32(void* p, const V128* v) {
    _mm_storeu_si32(p, *v);
}
static inline void v128_store_low64(void* p, const V128* v) {
    _mm_storeu_si64(p, *v);
}
static inline V128 v128_load_u32(const void* p) {
    return _mm_loadu_si32(p);
}
static inline V128F v128_load_f32(const f32* p) {
    return _mm_load_ss(p);
}
static inline V128 v128_load_f64(const f64* p) {
    return _mm_castpd_si128(_mm_load_sd(p));
}
static inline V128 v128_load_u8x4_to_i32(const void* p) {
    return _mm_cvtepu8_epi32(_mm_loadu_si32(p));
}
static inline V128 v128_load_i16x4_to_i32(const void* p) {
    return _mm_cvtepi16_epi32(_mm_loadu_si64(p));
}
static inline V128 v128_zero(void) {
    return _mm_setzero_si128();
}
static inline V128F v128_i32_bits_as_f32(const V128* v) {
    return _mm_castsi128_ps(*v);
}

// ---- Add and subtract ----
static inline V128 v128_add_i8(const V128* a, const V128* b) {
    return _mm_add_epi8(*a, *b);
}
static inline V128 v128_add_i16(const V128* a, const V128* b) {
    return _mm_add_epi16(*a, *b);
}
static inline V128 v128_add_i32(const V128* a, const V128* b) {
    return _mm_add_epi32(*a, *b);
}
static inline V128 v128_adds_i8(const V128* a, const V128* b) {
    return _mm_adds_epi8(*a, *b);
}
static inline V128 v128_adds_u8(const V128* a, const V128* b) {
    return _mm_adds_epu8(*a, *b);
}
static inline V128 v128_adds_u16(const V128* a, const V128* b) {
    return _mm_adds_epu16(*a, *b);
}
static inline V128 v128_sub_i8(const V128* a, const V128* b) {
    return _mm_sub_epi8(*a, *b);
}
static inline V128 v128_sub_i16(const V128* a, const V128* b) {
    return _mm_sub_epi16(*a, *b);
}
static inline V128 v128_sub_i32(const V128* a, const V128* b) {
    return _mm_sub_epi32(*a, *b);
}
static inline V128 v128_subs_i8(const V128* a, const V128* b) {
    return _mm_subs_epi8(*a, *b);
}
static inline V128 v128_subs_u8(const V128* a, const V128* b) {
    return _mm_subs_epu8(*a, *b);
}
static inline V128 v128_subs_u16(const V128* a, const V128* b) {
    return _mm_subs_epu16(*a, *b);
}

// ---- Multiply ----
static inline V128 v128_mulhi_i16(const V128* a, const V128* b) {
    return _mm_mulhi_epi16(*a, *b);
}
static inline V128 v128_mulhi_u16(const V128* a, const V128* b) {
    return _mm_mulhi_epu16(*a, *b);
}
static inline V128 v128_mullo_i32(const V128* a, const V128* b) {
    return _mm_mullo_epi32(*a, *b);
}

// ---- Compare (all-ones lanes for true) ----
static inline V128 v128_cmpeq_i8(const V128* a, const V128* b) {
    return _mm_cmpeq_epi8(*a, *b);
}
static inline V128 v128_cmpgt_i32(const V128* a, const V128* b) {
    return _mm_cmpgt_epi32(*a, *b);
}
// Bit i set when byte lane i has its top bit set (a compare's true lane): a byte scanner's hits.
static inline u32 v128_movemask_u8(const V128* v) {
    return (u32)_mm_movemask_epi8(*v);
}

// ---- Unsigned 16-bit lanes ----
static inline V128 v128_min_u16(const V128* a, const V128* b) {
    return _mm_min_epu16(*a, *b);
}
static inline V128 v128_max_u16(const V128* a, const V128* b) {
    return _mm_max_epu16(*a, *b);
}

// ---- Byte arithmetic (unsigned bytes) ----
static inline V128 v128_max_u8(const V128* a, const V128* b) {
    return _mm_max_epu8(*a, *b);
}
static inline V128 v128_avg_u8(const V128* a, const V128* b) {
    return _mm_avg_epu8(*a, *b);
}  // (a + b + 1) >> 1
static inline V128 v128_absdiff_u8(const V128* a, const V128* b) {
    return _mm_or_si128(_mm_subs_epu8(*a, *b), _mm_subs_epu8(*b, *a));
}
// Sum of the 8 absolute byte differences of each half, in the low 16 bits of each 64-bit lane.
static inline V128 v128_sad_u8(const V128* a, const V128* b) {
    return _mm_sad_epu8(*a, *b);
}

// ---- Bit logic ----
static inline V128 v128_and(const V128* a, const V128* b) {
    return _mm_and_si128(*a, *b);
}
static inline V128 v128_andnot(const V128* a, const V128* b) {
    return _mm_andnot_si128(*a, *b);
}  // b & ~a
static inline V128 v128_or(const V128* a, const V128* b) {
    return _mm_or_si128(*a, *b);
}
static inline V128 v128_xor(const V128* a, const V128* b) {
    return _mm_xor_si128(*a, *b);
}

// ---- Pack (lanes of a first, then b) ----
static inline V128 v128_pack_i16_to_i8(const V128* a, const V128* b) {
    return _mm_packs_epi16(*a, *b);
}
static inline V128 v128_pack_i32_to_i16(const V128* a, const V128* b) {
    return _mm_packs_epi32(*a, *b);
}
static inline V128 v128_pack_i16_to_u8(const V128* a, const V128* b) {
    return _mm_packus_epi16(*a, *b);
}

// ---- Interleave (a's lane first) ----
static inline V128 v128_unpacklo_i8(const V128* a, const V128* b) {
    return _mm_unpacklo_epi8(*a, *b);
}
static inline V128 v128_unpackhi_i8(const V128* a, const V128* b) {
    return _mm_unpackhi_epi8(*a, *b);
}
static inline V128 v128_unpacklo_i16(const V128* a, const V128* b) {
    return _mm_unpacklo_epi16(*a, *b);
}
static inline V128 v128_unpackhi_i16(const V128* a, const V128* b) {
    return _mm_unpackhi_epi16(*a, *b);
}
static inline V128 v128_unpacklo_i32(const V128* a, const V128* b) {
    return _mm_unpacklo_epi32(*a, *b);
}
static inline V128 v128_unpackhi_i32(const V128* a, const V128* b) {
    return _mm_unpackhi_epi32(*a, *b);
}
static inline V128 v128_unpacklo_i64(const V128* a, const V128* b) {
    return _mm_unpacklo_epi64(*a, *b);
}
static inline V128 v128_unpackhi_i64(const V128* a, const V128* b) {
    return _mm_unpackhi_epi64(*a, *b);
}

// ---- Broadcast and build ----
static inline V128 v128_splat_u8(u8 v) {
    return _mm_set1_epi8((char)v);
}
static inline V128 v128_splat_u16(u16 v) {
    return _mm_set1_epi16((short)v);
}
static inline V128 v128_splat_u32(u32 v) {
    return _mm_set1_epi32((int)v);
}
static inline V128 v128_splat_lane3_i32(const V128* v) {
    return _mm_shuffle_epi32(*v, 0xFF);
}
static inline V128 v128_make_u8(u8 b0, u8 b1, u8 b2, u8 b3, u8 b4, u8 b5, u8 b6, u8 b7, u8 b8, u8 b9, u8 b10, u8 b11,
                                u8 b12, u8 b13, u8 b14, u8 b15) {
    return _mm_setr_epi8((char)b0, (char)b1, (char)b2, (char)b3, (char)b4, (char)b5, (char)b6, (char)b7, (char)b8,
                         (char)b9, (char)b10, (char)b11, (char)b12, (char)b13, (char)b14, (char)b15);
}
static inline V128 v128_make_i32(i32 l0, i32 l1, i32 l2, i32 l3) {
    return _mm_setr_epi32(l0, l1, l2, l3);
}

// ---- Shuffle and transpose ----
// Byte i of the result is a[index[i] & 15], or 0 when bit 7 of index[i] is set.
static inline V128 v128_shuffle_u8(const V128* a, const V128* index) {
    return _mm_shuffle_epi8(*a, *index);
}
static inline void v128_transpose4_f32(V128F* r0, V128F* r1, V128F* r2, V128F* r3) {
    _MM_TRANSPOSE4_PS(*r0, *r1, *r2, *r3);
}
