// anim_clip_encode.cpp: loop trim, track classes, smallest-three rotations, segments and their
// ranges, the bit layout and the packed blob of one clip.
#include "engine/assets/import/anim_clip_encode.h"

#include <math.h>
#include <string.h>

#include "engine/assets/import/asset_importer_context.h"
#include "engine/assets/import/internal/anim_encode_state.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Relative bound: enc_is_looping scales it by the first value's magnitude plus one, so a component
// starting at 0 may end 0.0001 away and one starting at 9 may end 0.001 away.
#define ANIM_LOOP_TOLERANCE 0.0001f
// Absolute bound per component, whatever the size of the value.
#define ANIM_CLASS_TOLERANCE 1e-6f

// Writes the first sample of each segment to starts and returns the segment count. Were
// ANIM_SEGMENT_SAMPLES 16, n = 31 would stay one segment, n = 32 would give two of 16, and n = 40
// would give g = 3 with a tail of 8, which is shared out to leave two segments of 20, starting at
// 0 and 20. n = 0 still returns one segment.
u32 anim_segment_partition(u32 n, u32* starts) {
    if (n < 2 * ANIM_SEGMENT_SAMPLES) {
        starts[0] = 0;
        return 1;
    }
    u32 g = (n + ANIM_SEGMENT_SAMPLES - 1) / ANIM_SEGMENT_SAMPLES;
    // The tail holds between 1 and ANIM_SEGMENT_SAMPLES samples, since g is rounded up.
    u32 r = n - ANIM_SEGMENT_SAMPLES * (g - 1);
    u32 count = g;
    // Lengths first, then their running sums; starts has room for g entries.
    for (u32 s = 0; s < g; s++) starts[s] = ANIM_SEGMENT_SAMPLES;
    starts[g - 1] = r;
    // Folds the tail in when the other segments can take it with each gaining at most
    // ANIM_SEGMENT_SAMPLES - 1 samples; otherwise the tail stays a segment of its own.
    if ((g - 1) * (ANIM_SEGMENT_SAMPLES - 1) >= r) {
        // The short tail is shared out one sample at a time from the first segment on.
        count = g - 1;
        for (u32 i = 0; i < r; i++) starts[i % count]++;
    }
    // Turns lengths into starts in place, so each length has to be read before its slot is
    // overwritten.
    u32 at = 0;
    for (u32 s = 0; s < count; s++) {
        u32 len = starts[s];
        starts[s] = at;
        at += len;
    }
    return count;
}

// Drops the component of largest magnitude and returns its index; on a tie the lower index wins. q
// and -q are the same rotation, so the signs are flipped to make the dropped component
// non-negative, and a reader can rebuild it as the positive root of 1 minus the squares of the
// kept three. (0, -0.8, 0.6, 0) drops index 1 and keeps 0.6 as -0.6.
u32 anim_quat_drop_largest(const f32 q[4], f32 kept[3]) {
    u32 index = 0;
    for (u32 i = 1; i < 4; i++)
        if (fabsf(q[i]) > fabsf(q[index])) index = i;
    f32 sign = q[index] < 0.0f ? -1.0f : 1.0f;
    for (u32 i = 0, j = 0; i < 4; i++)
        if (i != index) kept[j++] = sign * q[i];
    return index;
}

// Writes the low n bits of value at bit b, most significant first. It ORs bits in and clears none,
// so the target bits must be zero beforehand. Writing 5 (binary 101) with n = 3 at b = 6 sets the
// 0x02 bit of byte 0 and the 0x80 bit of byte 1.
void anim_bits_write(u8* buffer, u64 b, u32 n, u32 value) {
    for (u32 i = 0; i < n; i++, b++)
        if ((value >> (n - 1 - i)) & 1u) buffer[b >> 3] |= (u8)(0x80u >> (b & 7));
}

// Works out where every value sits in the stream. track_bit_offset counts from the start of a
// sample, stride is the size of one sample in its segment, and bit_offset counts from the start of
// the stream. The writing loop in animation_clip_encode must follow the same sizes and order. On
// failure the entries of later segments are left unset.
bool anim_layout_bits(u32 A, u32 S, u32 N, const u8* comps, const u8* rotation, const u8* rates, const u32* starts,
                      u32* stride, u32* bit_offset, u32* track_bit_offset, u64* total_bits) {
    u64 total = 0;
    for (u32 s = 0; s < S; s++) {
        u64 per_sample = 0;
        for (u32 a = 0; a < A; a++) {
            u8 r = rates[(u64)s * A + a];
            u32 w = r & ANIM_RATE_WIDTH_MASK;
            track_bit_offset[(u64)s * A + a] = (u32)per_sample;
            // A raw component takes a full 32-bit float. A rotation adds two bits for its dropped
            // index unless the rate byte already carries it, so three components at width 10 take
            // 32 bits.
            per_sample += (u64)comps[a] * (w == ANIM_RATE_RAW ? 32 : w);
            if (rotation[a] && !(r & ANIM_RATE_INDEX_CONSTANT)) per_sample += 2;
        }
        u32 end = s + 1 < S ? starts[s + 1] : N;
        bit_offset[s] = (u32)total;
        stride[s] = (u32)per_sample;
        total += per_sample * (end - starts[s]);
        // Testing after each segment keeps the next bit_offset within u32, and the final total
        // too, which is why the byte count can later be narrowed to u32.
        if (total >= (1ull << 32)) {
            *total_bits = total;
            QV_LOG_ERROR("assets",
                         "animation_clip_encode: animation segment bit stream exceeds u32 offset range (% bits by "
                         "segment % of %); the clip is not written",
                         total, s, S);
            return false;
        }
    }
    *total_bits = total;
    return true;
}

namespace {

// Tracks run three per joint, with the rotation second and the scale third, followed by one track
// per curve. With J = 2, tracks 1 and 4 are rotations and curves begin at track 6.
bool enc_is_rotation(u32 t, u32 J) {
    return t < 3 * J && t % 3 == 1;
}

// Value of each component when a track is at rest: 1 for scales, 0 for the rest.
f32 enc_default(u32 t, u32 J) {
    return t < 3 * J && t % 3 == 2 ? 1.0f : 0.0f;
}

// Components compared by the loop trim: rotations all four, scales all three.
u32 enc_loop_components(u32 t, u32 J) {
    if (t >= 3 * J) return 1;
    return t % 3 == 1 ? 4 : 3;
}

// True when every track ends where it began. The comparison is negated so that a NaN, which fails
// any comparison, makes the clip non-looping.
bool enc_is_looping(const f32* samples, u32 T, u32 J, u32 N) {
    for (u32 t = 0; t < T; t++) {
        const f32* first = samples + (u64)t * N * 4;
        const f32* last = first + (u64)(N - 1) * 4;
        for (u32 c = 0; c < enc_loop_components(t, J); c++)
            if (!(fabsf(last[c] - first[c]) <= (fabsf(first[c]) + 1.0f) * ANIM_LOOP_TOLERANCE)) return false;
    }
    return true;
}

// Each value is compared with the first sample rather than its neighbour, so a slow drift adds up
// and makes the track animated. The negated tests let a NaN clear both flags, which also gives
// animated. Default is tested before constant, as a default track needs no stored value.
u8 enc_classify(const f32* track, u32 N, u32 nc, f32 def) {
    bool is_default = true, is_constant = true;
    for (u32 k = 0; k < N; k++)
        for (u32 c = 0; c < nc; c++) {
            f32 v = track[4 * k + c];
            if (!(fabsf(v - def) <= ANIM_CLASS_TOLERANCE)) is_default = false;
            if (!(fabsf(v - track[c]) <= ANIM_CLASS_TOLERANCE)) is_constant = false;
        }
    return is_default ? ANIM_TRACK_DEFAULT : is_constant ? ANIM_TRACK_CONSTANT : ANIM_TRACK_ANIMATED;
}

// Normalised (identity for a zero quaternion), then the smallest-three form with the index in
// the fourth float.
u32 enc_smallest3(const f32 q[4], f32 out[4]) {
    f32 len2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    f32 u[4] = {0, 0, 0, 1};
    // A NaN length fails this test as well, so such a sample becomes the identity.
    if (len2 > 0.0f) {
        f32 inv = 1.0f / sqrtf(len2);
        for (u32 i = 0; i < 4; i++) u[i] = q[i] * inv;
    }
    u32 index = anim_quat_drop_largest(u, out);
    out[3] = (f32)index;
    return index;
}

// Maps value into 0..1 over the range that starts at min. A range of almost no width gives 0
// instead of a division by zero, and the clamp absorbs rounding at both ends.
f32 enc_unit(f32 value, f32 min, f32 extent) {
    if (extent <= 1e-12f) return 0.0f;
    f32 v = (value - min) / extent;
    return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
}

// Stores, for each segment and component, a byte pair (start, extent) inside the clip range. The
// start is rounded down and the extent up, so the pair covers every sample. Values from 0.25 to
// 0.5 give start 63 (from 63.75) and extent 65 (from 64.5), which reaches 128/255, about 0.502.
// Needs clip_ranges, the work copy and the closing entry of segment_starts to be filled first.
void enc_segment_ranges(AnimEncodeState* st) {
    for (u32 s = 0; s < st->S; s++)
        for (u32 a = 0; a < st->A; a++) {
            u32 t = st->animated_track[a];
            u32 nc = animation_track_components(t, st->J);
            for (u32 i = 0; i < nc; i++) {
                u32 c = (u32)st->track_comp[t] + i;
                // Starting at opposite ends of the unit range lets the first sample set both.
                f32 lo = 1.0f, hi = 0.0f;
                for (u32 k = st->segment_starts[s]; k < st->segment_starts[s + 1]; k++) {
                    f32 v = enc_unit(st->work[((u64)t * st->N + k) * 4 + i], st->clip_ranges[2 * c],
                                     st->clip_ranges[2 * c + 1]);
                    lo = fminf(lo, v);
                    hi = fmaxf(hi, v);
                }
                f32 mf = floorf(lo * 255.0f);
                u32 m = mf > 255.0f ? 255u : (u32)mf;
                // The float product can round up across an integer; stepping back keeps the start
                // at or below lo. The extent gets the matching correction upward.
                if (m > 0 && (f32)m / 255.0f > lo) m--;
                f32 x = hi - (f32)m / 255.0f;
                f32 ef = ceilf(x * 255.0f);
                u32 e = ef > 255.0f ? 255u : ef < 0.0f ? 0u : (u32)ef;
                if (e < 255 && x > (f32)e / 255.0f) e++;
                u8* out = st->segment_ranges + 2 * ((u64)s * st->P + c);
                out[0] = (u8)m;
                out[1] = (u8)e;
            }
        }
}

// Allocates an array in the blob and fills it from src, which must hold count elements. When no
// storage comes back, nothing is copied.
void enc_array_copy(BlobBuilder* b, BlobPtr* field, u32 type_size, const char* type_name, u32 count, const void* src) {
    void* dst = import_blob_array(b, field, type_size, type_name, count);
    if (dst) memcpy(dst, src, (u64)count * type_size);
}

void enc_names(BlobBuilder* b, BlobPtr* field, const char* const* names, u32 count) {
    StringBlob* items = (StringBlob*)import_blob_array(b, field, sizeof(StringBlob), "StringBlob", count);
    for (u32 i = 0; i < count; i++) {
        // The record may move when the builder opens a block: find it again by offset.
        u32 at = blob_builder_offset_of(b, &items[i]);
        // A missing or empty name gets no string, but its record stays, so name indices still
        // match joint and curve indices.
        const char* name = names ? names[i] : nullptr;
        if (name && name[0]) blob_builder_string(b, (StringBlob*)blob_builder_at(b, at), name, (u32)strlen(name));
    }
}

}  // namespace

// Encodes one clip into a blob, returning false with null output when the bit stream is too long
// or no blob results. Samples are read as track, then sample, then four floats, even for curves.
// The loop trim rewrites clip->samples and clip->num_samples in place and this is not undone on
// failure, so a second call would start from the trimmed clip. The steps depend on their order:
// classes number the components, clip ranges feed segment ranges, and final rates fix the layout.
bool animation_clip_encode(AnimationClipSamples* clip, Allocator* allocator, void** out_data, u32* out_size) {
    *out_data = nullptr;
    *out_size = 0;
    const u32 J = clip->joint_count, M = clip->curve_count, T = 3 * J + M;
    // A clip with no samples is treated as having one, so sample 0 of each track must still be
    // readable.
    u32 N = clip->num_samples ? clip->num_samples : 1;
    f32* samples = clip->samples;

    // 1. A looping clip's repeated last sample is dropped and the tracks compacted to the new stride.
    u32 loop_wrap = 0;
    // At least three samples are required so that two remain after the trim.
    if (N >= 3 && (T == 0 || enc_is_looping(samples, T, J, N))) {
        // Track 0 is already in place. Going upward moves each track into space that has been
        // vacated; source and destination can overlap, hence memmove. With N = 5, track 1 moves 16
        // floats from offset 20 to offset 16.
        for (u32 t = 1; t < T; t++)
            memmove(samples + (u64)t * (N - 1) * 4, samples + (u64)t * N * 4, (u64)(N - 1) * 4 * sizeof(f32));
        N--;
        loop_wrap = 1;
        clip->num_samples = N;
    }

    Arena* scratch = temp_arena_get(allocator_arena(allocator));
    TempScope scope = temp_scope_begin(scratch);
    // Zeroed because A and P are used as running counters below.
    AnimEncodeState st = {};
    st.J = J;
    st.N = N;
    st.M = M;
    st.T = T;
    st.samples = samples;
    // A parent index past the joints is a root, as the search's depth order reads it; the copy
    // lets every walk up a chain index its tables by parent without checking the range again.
    i32* parents = arena_push_array(scratch, i32, J ? J : 1);
    for (u32 j = 0; j < J; j++) parents[j] = clip->parents[j] < (i32)J ? clip->parents[j] : -1;
    st.parents = parents;
    st.error_tolerance = clip->error_tolerance;
    st.arena = scratch;
    u32 Tn = T ? T : 1;
    st.track_class = arena_push_array(scratch, u8, Tn);
    st.track_animated = arena_push_array(scratch, i32, Tn);
    st.track_comp = arena_push_array(scratch, i32, Tn);
    st.animated_track = arena_push_array(scratch, u32, Tn);
    // Three entries per track is the most the numbering below can use.
    st.comp_track = arena_push_array(scratch, u32, 3ull * Tn);

    // 2. Classes, animated numbering and component ranges.
    u32 constant_count = 0;
    // A numbers animated tracks and P their components, both without gaps; other tracks keep -1.
    // With one joint and one curve, where translation and curve are animated, rotation is constant
    // and scale is default, track_comp becomes 0, -1, -1, 3, with A = 2, P = 4 and constant_count
    // = 3.
    for (u32 t = 0; t < T; t++) {
        u32 nc = animation_track_components(t, J);
        u8 cls = enc_classify(samples + (u64)t * N * 4, N, nc, enc_default(t, J));
        st.track_class[t] = cls;
        st.track_animated[t] = st.track_comp[t] = -1;
        if (cls == ANIM_TRACK_CONSTANT) constant_count += nc;
        if (cls != ANIM_TRACK_ANIMATED) continue;
        st.track_animated[t] = (i32)st.A;
        st.track_comp[t] = (i32)st.P;
        st.animated_track[st.A++] = t;
        for (u32 i = 0; i < nc; i++) st.comp_track[st.P + i] = t;
        st.P += nc;
    }

    // 3. The work copy, animated rotations in smallest-three form.
    st.work = arena_push_array(scratch, f32, (u64)Tn * N * 4);
    // The original samples keep their full quaternions, since constant rotations are read from
    // them near the end.
    memcpy(st.work, samples, (u64)T * N * 4 * sizeof(f32));
    for (u32 a = 0; a < st.A; a++) {
        u32 t = st.animated_track[a];
        if (!enc_is_rotation(t, J)) continue;
        for (u32 k = 0; k < N; k++) {
            f32* w = st.work + ((u64)t * N + k) * 4;
            // enc_smallest3 writes over w, leaving the three kept components and the dropped index
            // as a float in the fourth slot.
            f32 q[4] = {w[0], w[1], w[2], w[3]};
            enc_smallest3(q, w);
        }
    }

    // 4. Clip ranges. A track with a value that is not finite, or whose range is wider than a float
    // holds (values near the float limit of both signs), cannot be quantised: it is stored raw in
    // every segment, and its ranges are left at zero.
    st.clip_ranges = arena_push_array(scratch, f32, 2ull * (st.P ? st.P : 1));
    u8* raw_track = arena_push_array(scratch, u8, st.A ? st.A : 1);
    for (u32 a = 0; a < st.A; a++) {
        u32 t = st.animated_track[a];
        u32 nc = animation_track_components(t, J), c0 = (u32)st.track_comp[t];
        raw_track[a] = 0;
        for (u32 i = 0; i < nc; i++) {
            f32 lo = 1e30f, hi = -1e30f;
            for (u32 k = 0; k < N; k++) {
                f32 v = st.work[((u64)t * N + k) * 4 + i];
                // fminf and fmaxf skip a NaN, so the range alone would not reveal it.
                if (!isfinite(v)) raw_track[a] = 1;
                lo = fminf(lo, v);
                hi = fmaxf(hi, v);
            }
            // Finite values can still overflow here: -3e38 and 3e38 are 6e38 apart, beyond a
            // float.
            if (!isfinite(hi - lo)) raw_track[a] = 1;
            st.clip_ranges[2 * (c0 + i)] = lo;
            st.clip_ranges[2 * (c0 + i) + 1] = hi - lo;
        }
        // One bad component makes the whole track raw. With a zero extent enc_unit returns 0, so
        // enc_segment_ranges writes 0, 0 instead of converting a NaN to an integer.
        if (raw_track[a])
            for (u32 i = 0; i < nc; i++) st.clip_ranges[2 * (c0 + i)] = st.clip_ranges[2 * (c0 + i) + 1] = 0.0f;
    }

    // 5, 6. Segments and their ranges.
    st.segment_starts = arena_push_array(scratch, u32, N / ANIM_SEGMENT_SAMPLES + 2);
    st.S = anim_segment_partition(N, st.segment_starts);
    // Closing entry, which lets loops read segment_starts[s + 1] for the last segment too. The
    // array has room for it, and the blob stores just the first S entries.
    st.segment_starts[st.S] = N;
    st.segment_ranges = arena_push_array(scratch, u8, 2ull * st.S * (st.P ? st.P : 1));
    enc_segment_ranges(&st);

    // 7. Widths.
    u32 An = st.A ? st.A : 1;
    st.rates = arena_push_array(scratch, u8, (u64)st.S * An);
    // Every track starts at a width of one bit.
    memset(st.rates, 1, (u64)st.S * An);
    // The search only widens a track, so a raw one stays raw.
    for (u32 s = 0; s < st.S; s++)
        for (u32 a = 0; a < st.A; a++)
            if (raw_track[a]) st.rates[(u64)s * st.A + a] = (u8)ANIM_RATE_RAW;
    if (st.A) anim_search_bit_rates(&st);

    // 8. A rotation whose dropped component stays the same over a segment stores it once.
    for (u32 s = 0; s < st.S; s++)
        for (u32 a = 0; a < st.A; a++) {
            u32 t = st.animated_track[a];
            if (!enc_is_rotation(t, J)) continue;
            const f32* w = st.work + (u64)t * N * 4;
            // The float holds a whole number from 0 to 3, so exact comparison is sound.
            f32 index = w[4 * st.segment_starts[s] + 3];
            bool same = true;
            for (u32 k = st.segment_starts[s]; k < st.segment_starts[s + 1] && same; k++) same = w[4 * k + 3] == index;
            // The flag and index share the byte with the width, so later code must mask the rate
            // before using it as a width. This has to come before the layout, which then leaves
            // out two bits per sample. Raw rotations can get the flag as well.
            if (same) st.rates[s * st.A + a] |= (u8)(ANIM_RATE_INDEX_CONSTANT + ((u32)index << ANIM_RATE_INDEX_SHIFT));
        }

    // 9. Layout.
    u8* comps = arena_push_array(scratch, u8, An);
    u8* rotation = arena_push_array(scratch, u8, An);
    for (u32 a = 0; a < st.A; a++) {
        comps[a] = (u8)animation_track_components(st.animated_track[a], J);
        rotation[a] = enc_is_rotation(st.animated_track[a], J) ? 1 : 0;
    }
    u32* stride = arena_push_array(scratch, u32, st.S);
    u32* bit_offset = arena_push_array(scratch, u32, st.S);
    u32* track_bit_offset = arena_push_array(scratch, u32, (u64)st.S * An);
    u64 total_bits = 0;
    if (!anim_layout_bits(st.A, st.S, N, comps, rotation, st.rates, st.segment_starts, stride, bit_offset,
                          track_bit_offset, &total_bits)) {
        temp_scope_end(scope);
        return false;
    }
    u64 stream_bytes = (total_bits + 7) / 8 + ANIM_SAMPLE_BITS_SLACK;

    // 10. The blob.
    u64 estimate = sizeof(AnimationBlobAsset) + 512 + stream_bytes + (u64)T + 12ull * T + 8ull * st.P +
                   2ull * st.S * st.P + 16ull * st.S + 2ull * st.S * An * 4 + 8ull * (J + 2 * M);
    // Names are counted into the estimate with a few bytes of overhead each.
    for (u32 j = 0; clip->joint_names && j < J; j++)
        if (clip->joint_names[j]) estimate += strlen(clip->joint_names[j]) + 4;
    for (u32 i = 0; clip->curve_names && i < 2 * M; i++)
        if (clip->curve_names[i]) estimate += strlen(clip->curve_names[i]) + 4;
    BlobBuilder b;
    // The estimate is capped at 2^30, which also keeps the cast to u32 exact.
    blob_builder_begin_avoiding(&b, allocator_arena(allocator), estimate < (1u << 30) ? (u32)estimate : (1u << 30));
    u32 root_at = 0;
    blob_builder_alloc_at(&b, sizeof(AnimationBlobAsset), 8, &root_at);
// Looks the root up by offset at each use, because a pointer kept across allocations could go
// stale when the builder opens a block.
#define ROOT ((AnimationBlobAsset*)blob_builder_at(&b, root_at))
    ROOT->length = clip->length;
    // Intervals divided by length; loop_wrap adds back the interval from the last kept sample to
    // the first. 31 samples over one second trimmed to 30 give (29 + 1) / 1 = 30.
    ROOT->sample_rate = clip->length > 0.0f ? (f32)(N - 1 + loop_wrap) / clip->length : 0.0f;
    ROOT->joint_count = J;
    ROOT->num_samples = N;
    ROOT->animated_track_count = st.A;
    ROOT->animated_comp_count = st.P;
    ROOT->segment_count = st.S;
    ROOT->loop_wrap = loop_wrap;
    ROOT->curve_count = M;
    u8* track_class = (u8*)import_blob_array(&b, &ROOT->track_class, 1, "u8", T);
    // Offsets are kept for the arrays filled later, as the allocations and strings in between may
    // move them. An empty array has no element to locate, so 0 stands in and is not used.
    u32 track_class_at = T ? blob_builder_offset_of(&b, track_class) : 0;
    f32* constants = (f32*)import_blob_array(&b, &ROOT->constant_values, 4, "f32", constant_count);
    u32 constants_at = constant_count ? blob_builder_offset_of(&b, constants) : 0;
    enc_array_copy(&b, &ROOT->clip_ranges, 4, "f32", 2 * st.P, st.clip_ranges);
    enc_array_copy(&b, &ROOT->segment_bit_rate, 1, "u8", st.S * An, st.rates);
    enc_array_copy(&b, &ROOT->segment_starts, 4, "u32", st.S, st.segment_starts);
    enc_array_copy(&b, &ROOT->segment_stride, 4, "u32", st.S, stride);
    enc_array_copy(&b, &ROOT->segment_bit_offset, 4, "u32", st.S, bit_offset);
    enc_array_copy(&b, &ROOT->segment_track_bit_offset, 4, "u32", st.S * An, track_bit_offset);
    enc_array_copy(&b, &ROOT->segment_ranges, 1, "u8", 2 * st.S * st.P, st.segment_ranges);
    u8* bits = (u8*)import_blob_array(&b, &ROOT->sample_bits, 1, "u8", (u32)stream_bytes);
    u32 bits_at = blob_builder_offset_of(&b, bits);
    enc_names(&b, &ROOT->joint_names, clip->joint_names, J);
    // Each curve has two name slots.
    enc_names(&b, &ROOT->curve_names, clip->curve_names, 2 * M);

    // Constant values at sample 0; rotations as three kept components with the index in the class.
    track_class = T ? (u8*)blob_builder_at(&b, track_class_at) : nullptr;
    constants = constant_count ? (f32*)blob_builder_at(&b, constants_at) : nullptr;
    u32 at = 0;
    for (u32 t = 0; t < T; t++) {
        u8 cls = st.track_class[t];
        // The step flag is kept to animated tracks, and step_tracks may be null.
        if (cls == ANIM_TRACK_ANIMATED && clip->step_tracks && clip->step_tracks[t]) cls |= ANIM_TRACK_STEP;
        if (st.track_class[t] == ANIM_TRACK_CONSTANT) {
            const f32* v = samples + (u64)t * N * 4;
            if (enc_is_rotation(t, J)) {
                f32 form[4];
                u32 index = enc_smallest3(v, form);
                memcpy(constants + at, form, 3 * sizeof(f32));
                // The dropped index goes into the class byte, leaving three floats in the constant
                // array.
                cls |= (u8)(index << ANIM_TRACK_DROPPED_SHIFT);
            } else {
                memcpy(constants + at, v, animation_track_components(t, J) * sizeof(f32));
            }
            // Constants are packed in track order without gaps, so this must advance by the same
            // component counts that were summed into constant_count.
            at += animation_track_components(t, J);
        }
        track_class[t] = cls;
    }

    // The samples, segment by segment.
    bits = (u8*)blob_builder_at(&b, bits_at);
    // All animated tracks of one sample lie together, then the next sample follows, as the layout
    // laid them out.
    for (u32 s = 0; s < st.S; s++)
        for (u32 k = st.segment_starts[s]; k < st.segment_starts[s + 1]; k++)
            for (u32 a = 0; a < st.A; a++) {
                u32 t = st.animated_track[a];
                u8 rate = st.rates[s * st.A + a];
                u32 w = rate & ANIM_RATE_WIDTH_MASK;
                // With a segment at bit 100, a stride of 32 and a track offset of 12, the third
                // sample of the segment is written at 100 + 64 + 12 = 176.
                u64 pos =
                    (u64)bit_offset[s] + (u64)(k - st.segment_starts[s]) * stride[s] + track_bit_offset[s * st.A + a];
                const f32* v = st.work + ((u64)t * N + k) * 4;
                for (u32 i = 0; i < animation_track_components(t, J); i++) {
                    u32 c = (u32)st.track_comp[t] + i;
                    if (w == ANIM_RATE_RAW) {
                        u32 raw;
                        // Copies the float's bit pattern unchanged, so NaN and infinite values
                        // survive.
                        memcpy(&raw, &v[i], 4);
                        anim_bits_write(bits, pos, 32, raw);
                        pos += 32;
                        continue;
                    }
                    const u8* sr = st.segment_ranges + 2 * ((u64)s * st.P + c);
                    f32 u = enc_unit(v[i], st.clip_ranges[2 * c], st.clip_ranges[2 * c + 1]);
                    f32 e = (f32)sr[1] / 255.0f;
                    // Rescales from the clip range to the segment range as stored in bytes,
                    // because a reader has just those bytes to undo it with. With the pair 63, 65,
                    // a clip position of 0.4 becomes (102 - 63) / 65 = 0.6.
                    u = e <= 1e-12f ? 0.0f : enc_unit(u - (f32)sr[0] / 255.0f, 0.0f, e);
                    // Rounds to the nearest code: 0.6 at width 4 gives floor(9 + 0.5) = 9, and 1.0
                    // gives the top code, 15.
                    u32 q = (u32)floorf(u * (f32)((1u << w) - 1) + 0.5f);
                    anim_bits_write(bits, pos, w, q);
                    pos += w;
                }
                // The index follows the three components, in the two bits that anim_layout_bits
                // reserved under the same condition.
                if (enc_is_rotation(t, J) && !(rate & ANIM_RATE_INDEX_CONSTANT))
                    anim_bits_write(bits, pos, 2, (u32)v[3]);
            }

    blob_write_header(&ROOT->header, &b, "AnimationBlobAsset");
    ROOT->header.dependencies.type_size = sizeof(StringBlob);
    ROOT->header.dependencies.typehash = blob_type_hash("StringBlob");
#undef ROOT
    blob_builder_finish(&b, allocator, out_data, out_size);
    temp_scope_end(scope);
    return *out_data != nullptr;
}
