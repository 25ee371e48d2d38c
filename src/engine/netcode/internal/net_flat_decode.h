// net_flat_decode.h: the flat decode of one ghost record (a type with a flat plan, v1 codes in the
// baselines' half, bytes known to lie inside the data) as inline steps: the predicted change mask,
// the words of each run, and the extrapolation the coder predicts moving words with. The ghost
// coder's net_ghost_decode_flat and the client's decode of a whole range of records both run these,
// so one record reads alike either way.
// Callers: net_ghost_code.cpp, the client's snapshot decode. Any lane (no state).
// Never: reads past the 8 bytes after the record's most bits (the callers check that first).
#pragma once

#include <emmintrin.h>

#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_ghost.h"

// A steadily moving word is predicted at the new tick; one that accelerates or turns keeps s.
// Baselines evenly spaced (both weights 16): the same sums without the scaling.
// |d1 - d0| < |d1| (d1 = s - q, d0 = q - r) holds exactly when d0 and 2 d1 - d0 are nonzero and of
// one sign: the difference of the two squares is -d0 (2 d1 - d0). Two sign tests, no magnitudes.
static inline __attribute__((always_inline)) u32 net_extrapolate_even(u32 s0, u32 q0, u32 r0) {
    i64 s = (i32)s0, q = (i32)q0, r = (i32)r0;
    i64 d1 = s - q, d0 = q - r, y = 2 * d1 - d0;
    return (d0 > 0 && y > 0) || (d0 < 0 && y < 0) ? (u32)(s + d1) : s0;
}

static inline u32 net_extrapolate(u32 s0, u32 q0, u32 r0, i32 weight0, i32 weight1) {
    if (weight0 == 16 && weight1 == 16) return net_extrapolate_even(s0, q0, r0);
    i64 s = (i32)s0, q = (i32)q0, r = (i32)r0;
    i64 d1 = s - q;
    i64 e = d1 - ((q - r) * weight0) / 16;
    if ((e < 0 ? -e : e) < (d1 < 0 ? -d1 : d1)) return (u32)(s + (d1 * weight1) / 16);
    return s0;
}

// The flat decode reads from bytes known to lie inside the data (net_value_read_v1_at); a raw word
// takes 33 bits, below a v1 value's most.
#define NET_FLAT_VALUE_BITS NET_V1_MAX_BITS

static inline __attribute__((always_inline)) u32 net_flat_read_delta(const u8* data, u64* position, u32 baseline) {
    return baseline - (u32)unzigzag32(net_value_read_v1_at(data, position));
}

static inline __attribute__((always_inline)) u32 net_flat_read_raw(const u8* data, u64* position, u32 base) {
    const u64 w = net_bits_window(data, *position);
    *position += (w & 1) ? 33 : 1;
    return (w & 1) ? (u32)(w >> 1) : base;
}

// A value read against its prediction. A zero delta (the prediction right, as it is while ghosts
// keep moving evenly or keep still) is taken from its two bits without the table read.
static inline __attribute__((always_inline)) u32 net_flat_read_predicted(const u8* data, u64* position, u32 predicted) {
    if ((net_bits_window(data, *position) & ((1u << NET_V1_ZERO_BITS) - 1)) == 0) {
        *position += NET_V1_ZERO_BITS;
        return predicted;
    }
    return net_flat_read_delta(data, position, predicted);
}

// The record's change mask against the predicted one.
static inline __attribute__((always_inline)) u32 net_flat_read_mask(const u8* data, u64* position, u32 predicted,
                                                                    u32 field_mask) {
    return net_flat_read_predicted(data, position, predicted) & field_mask;
}

// What the flat decode predicts a changed coded word from.
enum NetFlatBase {
    NET_FLAT_ZERO = 0,      // no baseline
    NET_FLAT_BASE = 1,      // the newest baseline
    NET_FLAT_EVEN = 2,      // extrapolated from three evenly spaced baselines
    NET_FLAT_WEIGHTED = 3,  // extrapolated with the weights
};

// The value a changed coded word j is read against.
template <u32 kind>
static inline __attribute__((always_inline)) u32 net_flat_predict(const NetBaselineWeights* b, u32 j) {
    if (kind == NET_FLAT_ZERO) return 0;
    if (kind == NET_FLAT_BASE) return b->state0[j];
    if (kind == NET_FLAT_EVEN) return net_extrapolate_even(b->state0[j], b->state1[j], b->state2[j]);
    return net_extrapolate(b->state0[j], b->state1[j], b->state2[j], b->weight0, b->weight1);
}

template <u32 kind>
static inline u64 net_flat_values(const NetGhostType* t, const NetBaselineWeights* b, const u8* data, u64 at, u32 mask,
                                  u32* out) {
    const u32* const s0 = b->state0;
    const NetFlatRun* const runs = t->flat_runs;
    const u32 run_count = t->flat_run_count;
    for (u32 k = 0; k < run_count; k++) {
        const u32 first = runs[k].first, end = first + runs[k].count;
        if (!((mask >> runs[k].field) & 1)) {
            for (u32 j = first; j < end; j++) out[j] = kind == NET_FLAT_ZERO ? 0 : s0[j];
        } else if (runs[k].raw) {
            for (u32 j = first; j < end; j++) out[j] = net_flat_read_raw(data, &at, kind == NET_FLAT_ZERO ? 0 : s0[j]);
        } else {
            for (u32 j = first; j < end; j++) out[j] = net_flat_read_delta(data, &at, net_flat_predict<kind>(b, j));
        }
    }
    return at;
}

// Types of at most 8 words are read word by word in a loop laid out whole for their word count (a
// constant of each form): no run loop, each word's field bit tested where it is read (and whether it
// is raw, unless the form is for a type without raw words). Words come out, and bits are taken, in
// the same order as the runs give them.
template <u32 kind, u32 N, u32 any_raw = 1>
static inline u64 net_flat_words(const NetGhostType* t, const NetBaselineWeights* b, const u8* data, u64 at, u32 mask,
                                 u32* out) {
    const u32* const s0 = b->state0;
    const u16* const field = t->value_field;
    const u8* const raw = t->value_class;
#pragma GCC unroll 8
    for (u32 j = 0; j < N; j++) {
        const u32 base = kind == NET_FLAT_ZERO ? 0 : s0[j];
        if (!((mask >> field[j]) & 1)) {
            out[j] = base;
        } else if (any_raw && raw[j]) {
            out[j] = net_flat_read_raw(data, &at, base);
        } else {
            out[j] = net_flat_read_predicted(data, &at, net_flat_predict<kind>(b, j));
        }
    }
    return at;
}

// The fields whose words differ between two states of a type of N (at most 8) words: the words
// that differ as bits (the first four by one compare), then the type's table of their fields.
template <u32 N>
static inline u32 net_flat_predicted_words(const NetGhostType* t, const u32* s0, const u32* s1) {
    u32 differs = 0, j = 0;
    if (N >= 4) {
        const __m128i a = _mm_loadu_si128((const __m128i*)s0), b = _mm_loadu_si128((const __m128i*)s1);
        differs = ~(u32)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b))) & 15u;
        j = 4;
    }
#pragma GCC unroll 8
    for (; j < N; j++) differs |= (u32)(s0[j] != s1[j]) << j;
    return t->flat_word_fields[differs];
}

// The change mask predicted from the two newest baselines over the plan's runs (fields set).
static inline u32 net_flat_predicted(const NetGhostType* t, const u32* s0, const u32* s1, u32 field_mask) {
    if (!s0 || !s1) return 0;
    u32 predicted = 0;
    switch (t->value_count) {
#define NET_FLAT_PREDICTED_CASE(N) \
    case N: predicted = net_flat_predicted_words<N>(t, s0, s1); break;
        NET_FLAT_PREDICTED_CASE(1)
        NET_FLAT_PREDICTED_CASE(2)
        NET_FLAT_PREDICTED_CASE(3)
        NET_FLAT_PREDICTED_CASE(4)
        NET_FLAT_PREDICTED_CASE(5)
        NET_FLAT_PREDICTED_CASE(6)
        NET_FLAT_PREDICTED_CASE(7)
        NET_FLAT_PREDICTED_CASE(8)
#undef NET_FLAT_PREDICTED_CASE
    default:
        for (u32 k = 0; k < t->flat_run_count; k++) {
            const NetFlatRun run = t->flat_runs[k];
            u32 differs = 0;
            for (u32 j = run.first; j < run.first + run.count; j++) differs |= s0[j] ^ s1[j];
            predicted |= (u32)(differs != 0) << run.field;
        }
    }
    return predicted & field_mask;
}

// One kind of prediction over the type's words: the whole-laid-out form for its word count, else
// the run loop.
template <u32 kind>
static inline u64 net_flat_kind(const NetGhostType* t, const NetBaselineWeights* b, const u8* data, u64 at, u32 mask,
                                u32* out) {
    switch (t->value_count) {
    case 1: return net_flat_words<kind, 1>(t, b, data, at, mask, out);
    case 2: return net_flat_words<kind, 2>(t, b, data, at, mask, out);
    case 3: return net_flat_words<kind, 3>(t, b, data, at, mask, out);
    case 4: return net_flat_words<kind, 4>(t, b, data, at, mask, out);
    case 5: return net_flat_words<kind, 5>(t, b, data, at, mask, out);
    case 6: return net_flat_words<kind, 6>(t, b, data, at, mask, out);
    case 7: return net_flat_words<kind, 7>(t, b, data, at, mask, out);
    case 8: return net_flat_words<kind, 8>(t, b, data, at, mask, out);
    default: return net_flat_values<kind>(t, b, data, at, mask, out);
    }
}

// 1 when a record of the type starting at bit `start` takes the flat decode: the type has a plan,
// the baselines' half reads as v1, and the most the record can take lies 8 bytes before the end.
static inline u32 net_flat_fits(const NetGhostType* t, u32 has_baseline, u32 size, u32 start) {
    return t->flat_run_count && (!t->value_codes || ((t->v1_halves >> (has_baseline ? 0 : 1)) & 1)) &&
           ((u64)start + (u64)NET_FLAT_VALUE_BITS * (t->value_count + 1)) / 8 + 8 <= size;
}

// One record from bit `start` against the predicted mask: the words into out, the change mask into
// *mask_out; the bit after the record.
static inline u64 net_flat_record(const NetGhostType* t, u32 field_mask, u32 predicted, const NetBaselineWeights* b,
                                  const u8* data, u64 start, u32* out, u32* mask_out) {
    u64 at = start;
    const u32 mask = net_flat_read_mask(data, &at, predicted, field_mask);
    *mask_out = mask;
    if (!b->state0) return net_flat_kind<NET_FLAT_ZERO>(t, b, data, at, mask, out);
    if (!b->use_weights || !b->state1 || !b->state2) return net_flat_kind<NET_FLAT_BASE>(t, b, data, at, mask, out);
    if (b->weight0 == 16 && b->weight1 == 16) return net_flat_kind<NET_FLAT_EVEN>(t, b, data, at, mask, out);
    return net_flat_kind<NET_FLAT_WEIGHTED>(t, b, data, at, mask, out);
}
