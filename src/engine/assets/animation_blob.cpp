// animation_blob.cpp: decoding samples of a cooked animation clip, and its finalize step.
#include "engine/assets/animation_blob.h"

#include <math.h>
#include <string.h>

#include "os/os_log.h"

namespace {

// One checked array of the clip: its first element (null when empty) and its count.
struct ClipArray {
    const void* data;
    u32 count;
};

// Success is judged by the error text, not by the pointer, since an empty array is valid and also
// gives null. *reason is written only on failure, so a chain of calls that stops at the first
// false keeps that call's text.
bool clip_array(const AnimationBlobAsset* blob, u64 size, const BlobPtr* field, u32 type_size, const char* type_name,
                ClipArray* out, const char** reason) {
    const char* error = nullptr;
    out->data = blob_array_checked(blob, size, field, type_size, type_name, &out->count, &error);
    if (error) *reason = error;
    return !error;
}

// Checks the list itself, then each string it points to, so a bad text fails the clip here and not
// when the name is read. `most` is J for joints and 2L for curves, whose names come in pairs.
bool clip_names(const AnimationBlobAsset* blob, u64 size, const BlobPtr* field, u64 most, const char** reason) {
    ClipArray names;
    if (!clip_array(blob, size, field, sizeof(StringBlob), "StringBlob", &names, reason)) return false;
    // Fewer names than entries only leaves the rest unbound; more means a broken count.
    if (names.count > most) {
        *reason = "more names than joints or curve slots";
        return false;
    }
    for (u32 i = 0; i < names.count; i++) {
        const char* error = nullptr;
        u32 len = 0;
        blob_string_checked(blob, size, (const StringBlob*)names.data + i, &len, &error);
        if (error) {
            *reason = error;
            return false;
        }
    }
    return true;
}

}  // namespace

bool animation_clip_validate(const AnimationBlobAsset* blob, u64 size, const char** reason) {
    *reason = nullptr;
    // Comes before any field is read, as the counts below lie inside the record.
    if (!blob || size < sizeof(AnimationBlobAsset)) {
        *reason = "shorter than the clip record";
        return false;
    }
    // Held in 64 bits so that the products below do not wrap: 3 x 1431655766 would be 2 in 32
    // bits.
    const u64 J = blob->joint_count, L = blob->curve_count, T = 3 * J + L;
    const u64 N = blob->num_samples, S = blob->segment_count, A = blob->animated_track_count;
    const u64 P = blob->animated_comp_count;
    ClipArray classes, constants, clip_ranges, rates, starts, stride, offsets, track_offsets, ranges, bits;
    // Stops at the first array that fails. From here on the pointers and their counts may be used,
    // but how the counts relate to each other is still unproven.
    if (!clip_array(blob, size, &blob->track_class, 1, "u8", &classes, reason) ||
        !clip_array(blob, size, &blob->constant_values, 4, "f32", &constants, reason) ||
        !clip_array(blob, size, &blob->clip_ranges, 4, "f32", &clip_ranges, reason) ||
        !clip_array(blob, size, &blob->segment_bit_rate, 1, "u8", &rates, reason) ||
        !clip_array(blob, size, &blob->segment_starts, 4, "u32", &starts, reason) ||
        !clip_array(blob, size, &blob->segment_stride, 4, "u32", &stride, reason) ||
        !clip_array(blob, size, &blob->segment_bit_offset, 4, "u32", &offsets, reason) ||
        !clip_array(blob, size, &blob->segment_track_bit_offset, 4, "u32", &track_offsets, reason) ||
        !clip_array(blob, size, &blob->segment_ranges, 1, "u8", &ranges, reason) ||
        !clip_array(blob, size, &blob->sample_bits, 1, "u8", &bits, reason) ||
        !clip_names(blob, size, &blob->joint_names, J, reason) ||
        !clip_names(blob, size, &blob->curve_names, 2 * L, reason))
        return false;
    // The array's count is a u32, so equality also proves that 3J + L fits 32 bits. The casts of t
    // below and the samplers' u32 track indices rely on that.
    if (classes.count != T) {
        *reason = "track class count differs from 3 x joints + curves";
        return false;
    }
    // Classes, and the counts they imply.
    const u8* cls = (const u8*)classes.data;
    u64 constant_comps = 0, animated = 0, animated_comps = 0;
    for (u64 t = 0; t < T; t++) {
        // Masks four bits where the reader masks two: a byte of 0x05 is rejected here as 5, while
        // the two-bit mask would take it for constant. Once this passes, both masks give the same
        // class.
        u32 c = cls[t] & 0x0Fu, n = animation_track_components((u32)t, (u32)J);
        if (c > ANIM_TRACK_ANIMATED) {
            *reason = "track class other than default, constant or animated";
            return false;
        }
        if (c == ANIM_TRACK_CONSTANT) constant_comps += n;
        if (c == ANIM_TRACK_ANIMATED) animated++, animated_comps += n;
    }
    // The samplers use A and P as row lengths (s x A + track, s x P + component), so both must
    // equal what the classes add up to. One joint with default translation, animated rotation and
    // constant scale needs A = 1, P = 3 and one constant value.
    if (animated != A || animated_comps != P) {
        *reason = "animated track or component count differs from the track classes";
        return false;
    }
    if (constants.count != constant_comps) {
        *reason = "constant value count differs from the constant tracks";
        return false;
    }
    // The read of seg_start[0] below and the segment search both need an entry 0.
    if (S < 1) {
        *reason = "no segment";
        return false;
    }
    // A clip without animated tracks is written with one rate byte and track offset per segment.
    u64 per_segment = A ? A : 1;
    // Ranges are pairs, minimum and extent, hence the factors of 2. The first test bounds P: 2P
    // equals a u32 count, so P is below 2^31 and 2 x S x P fits 64 bits.
    if (clip_ranges.count != 2 * P || starts.count != S || stride.count != S || offsets.count != S ||
        ranges.count != 2 * S * P || (rates.count != S * A && rates.count != S * per_segment) ||
        (track_offsets.count != S * A && track_offsets.count != S * per_segment)) {
        *reason = "segment array count differs from the segment and animated counts";
        return false;
    }
    const u32* seg_start = (const u32*)starts.data;
    const u32* seg_stride = (const u32*)stride.data;
    const u32* seg_offset = (const u32*)offsets.data;
    const u32* track_offset = (const u32*)track_offsets.data;
    const u8* rate_bytes = (const u8*)rates.data;
    // With a start at 0 every sample has a segment, and k minus its segment's start cannot go
    // below zero.
    if (seg_start[0] != 0) {
        *reason = "first segment does not start at sample 0";
        return false;
    }
    // Strict ascent gives each segment at least one sample and the binary search its order. It
    // also means a clip with no samples fails, since 0 is not below N.
    for (u64 s = 0; s < S; s++)
        if ((u64)seg_start[s] >= N || (s > 0 && seg_start[s] <= seg_start[s - 1])) {
            *reason = "segment starts do not ascend below the sample count";
            return false;
        }
    // Widths per segment: every animated track in track order.
    u64 offset = 0, total = 0;
    // Replays the encoder's layout: `sum` is the bits of one sample so far, `k` the rank of the
    // animated track, `offset` the bits of all earlier segments.
    for (u64 s = 0; s < S; s++) {
        u64 sum = 0, k = 0;
        for (u64 t = 0; t < T && A; t++) {
            if ((cls[t] & 0x0Fu) != ANIM_TRACK_ANIMATED) continue;
            // The mask lets through 0 to 31. Codes above 24 must go, because the decoder indexes a
            // 24-entry table with every code other than raw.
            u32 rate = rate_bytes[s * A + k], b = rate & ANIM_RATE_WIDTH_MASK;
            if (b > ANIM_RATE_RAW) {
                *reason = "bit rate code above 24";
                return false;
            }
            // sample_pose never reads these offsets but adds up widths as it goes, while
            // track_value jumps by them. This equality is what makes both find the same bits.
            if (track_offset[s * A + k] != sum) {
                *reason = "track bit offset differs from the widths before it";
                return false;
            }
            bool rotation = t < 3 * J && t % 3 == 1;
            u64 B = b == ANIM_RATE_RAW ? 32 : b;
            // A rotation at width 10 takes 3 x 10 + 2 = 32 bits, or 30 when its dropped index sits
            // in the rate byte; a raw one with a per-sample index takes 98.
            sum += animation_track_components((u32)t, (u32)J) * B +
                   (rotation && !(rate & ANIM_RATE_INDEX_CONSTANT) ? 2 : 0);
            k++;
        }
        if (sum != seg_stride[s]) {
            *reason = "segment stride differs from the sum of its track widths";
            return false;
        }
        if (seg_offset[s] != offset) {
            *reason = "segment bit offset differs from the samples before it";
            return false;
        }
        // The last segment runs to the end of the clip. With starts 0 and 16, 20 samples and 32
        // bits each, the offsets are 0 and 512 and the total is 640.
        u64 next = s + 1 < S ? seg_start[s + 1] : N;
        // Cannot wrap: `sum` has just matched a u32 stride, the sample count is below 2^32, and
        // the test below keeps `offset` under 2^32 from one segment to the next.
        offset += (next - seg_start[s]) * sum;
        total = offset;
        if (total >= (1ull << 32)) {
            *reason = "sample stream reaches 2^32 bits";
            return false;
        }
    }
    // Bits round up to whole bytes: 640 bits need 80 + 8 = 88 bytes. The slack lets an 8-byte load
    // begin at any bit of the stream.
    if ((u64)bits.count < (total + 7) / 8 + ANIM_SAMPLE_BITS_SLACK) {
        *reason = "sample stream shorter than its bits and 8 bytes of slack";
        return false;
    }
    return true;
}

void* animation_blob_finalize(AssetFinalizeCtx* ctx) {
    const char* reason = nullptr;
    if (!animation_clip_validate((const AnimationBlobAsset*)ctx->data, ctx->size, &reason)) {
        // Every false return of the check has set `reason`, so only the path needs a fallback.
        QV_LOG_ERROR("animation", "invalid animation clip %: %", ctx->path ? ctx->path : "?", reason);
        return nullptr;
    }
    return ctx->data;
}

// Tracks go joint by joint as translation, rotation, scale, with the curves after them: for 2
// joints, tracks 0 to 5 belong to joints and 6 onward are curves.
u32 animation_track_components(u32 track, u32 joint_count) {
    if (track >= 3 * joint_count) return 1;
    return track % 3 == 2 ? 1 : 3;
}

void anim_quat_restore(const f32 kept[3], u32 index, f32 out[4]) {
    animation_blob_quat_restore(kept[0], kept[1], kept[2], index, out);
}

template <typename T>
static const T* reader_array(const BlobPtr* p, const char* type_name) {
    // Takes neither the blob's size nor a count, so the samplers index the result by the clip's
    // own counts. Those have to be proven by animation_clip_validate first.
    return (const T*)blob_ptr_get(p, sizeof(T), blob_type_hash(type_name), type_name);
}

// Leaves out segment_track_bit_offset, which only the reader's random access needs. The pointers
// lead into the clip, so the view must not outlive it.
AnimationClipView animation_clip_view(const AnimationBlobAsset* clip) {
    AnimationClipView v;
    v.clip = clip;
    v.track_class = reader_array<u8>(&clip->track_class, "u8");
    v.constants = reader_array<f32>(&clip->constant_values, "f32");
    v.clip_ranges = reader_array<f32>(&clip->clip_ranges, "f32");
    v.rates = reader_array<u8>(&clip->segment_bit_rate, "u8");
    v.starts = reader_array<u32>(&clip->segment_starts, "u32");
    v.stride = reader_array<u32>(&clip->segment_stride, "u32");
    v.bit_offset = reader_array<u32>(&clip->segment_bit_offset, "u32");
    v.segment_ranges = reader_array<u8>(&clip->segment_ranges, "u8");
    v.bits = reader_array<u8>(&clip->sample_bits, "u8");
    v.A = clip->animated_track_count;
    v.P = clip->animated_comp_count;
    return v;
}

void animation_blob_reader_init(AnimationBlobReader* r, const AnimationBlobAsset* blob, Allocator* allocator) {
    memset(r, 0, sizeof *r);
    r->blob = blob;
    r->view = animation_clip_view(blob);
    r->track_count = 3 * blob->joint_count + blob->curve_count;
    r->track_class = r->view.track_class;
    r->constant_values = r->view.constants;
    r->clip_ranges = r->view.clip_ranges;
    r->bit_rate = r->view.rates;
    r->segment_starts = r->view.starts;
    r->segment_stride = r->view.stride;
    r->segment_bit_offset = r->view.bit_offset;
    r->track_bit_offset = reader_array<u32>(&blob->segment_track_bit_offset, "u32");
    r->segment_ranges = r->view.segment_ranges;
    r->sample_bits = r->view.bits;
    // At least one entry, so that a clip without tracks does not ask the allocator for zero bytes.
    u32 n = r->track_count ? r->track_count : 1;
    // One block holds both tables, n slots and then n first components; animated_first_comp is not
    // an allocation of its own.
    r->track_slot = (u32*)allocator->alloc(allocator->user, 2ull * n * sizeof(u32), 4, 1);
    r->animated_first_comp = r->track_slot + n;
    u32 constant = 0, animated = 0, comp = 0;
    // One float per segment and component for the base and one for the step, hence 8 bytes each.
    // With S = 2 and P = 3 that is 6 bases followed by 6 steps, 48 bytes.
    u64 folded = (u64)blob->segment_count * (blob->animated_comp_count ? blob->animated_comp_count : 1);
    r->comp_base = (f32*)allocator->alloc(allocator->user, 8 * folded, 4, 1);
    r->comp_step = r->comp_base + folded;
    // Default tracks get no slot; track_value returns before it would look at one. Tracks must be
    // visited in order, since the running counters are the positions in the packed arrays.
    for (u32 t = 0; t < r->track_count; t++) {
        u32 cls = r->track_class[t] & ANIM_TRACK_CLASS_MASK, nc = animation_track_components(t, blob->joint_count);
        if (cls == ANIM_TRACK_CONSTANT) {
            r->track_slot[t] = constant;
            constant += nc;
        } else if (cls == ANIM_TRACK_ANIMATED) {
            r->track_slot[t] = animated++;
            r->animated_first_comp[t] = comp;
            u32 A = blob->animated_track_count, P = blob->animated_comp_count;
            for (u32 s = 0; s < blob->segment_count; s++) {
                u32 w = r->bit_rate[s * A + r->track_slot[t]] & ANIM_RATE_WIDTH_MASK;
                for (u32 i = 0; i < nc; i++) {
                    u32 c = comp + i;
                    const u8* sr = r->segment_ranges + 2 * ((u64)s * P + c);
                    f32 min = r->clip_ranges[2 * c], extent = r->clip_ranges[2 * c + 1];
                    // Example: clip minimum -1 and extent 2 with range bytes 51 and 102 give base
                    // -1 + 2 x 51 / 255 = -0.6 and a span of 0.8. At width 3 the step is 0.8 / 7,
                    // so code 7 decodes to 0.2.
                    r->comp_base[(u64)s * P + c] = min + extent * (f32)sr[0] / 255.0f;
                    // Width 0 gets step 0 and always reads as the base. For raw components the
                    // entries are filled but not used, as the decoder takes the stored float
                    // directly.
                    f32 levels = w && w < ANIM_RATE_RAW ? (f32)((1u << w) - 1) : 1.0f;
                    r->comp_step[(u64)s * P + c] = w ? extent * (f32)sr[1] / 255.0f / levels : 0.0f;
                }
            }
            // Moves on only after all segments are filled, because each of them uses the same
            // `comp`.
            comp += nc;
        }
    }
}

// Keeps starts[lo] <= k and, while hi is a real segment, starts[hi] > k. For starts 0, 16, 32 and
// k = 20 it narrows to [1, 3), then [1, 2), and returns 1. A k past the end is not clamped but
// lands in the last segment, so callers keep k below num_samples.
u32 animation_blob_segment_of(const AnimationBlobReader* r, u32 k) {
    u32 lo = 0, hi = r->blob->segment_count;
    while (hi - lo > 1) {
        u32 mid = (lo + hi) / 2;
        if (r->segment_starts[mid] <= k)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

static void track_default(u32 track, u32 joint_count, f32 out[4]) {
    out[0] = out[1] = out[2] = out[3] = 0.0f;
    if (track < 3 * joint_count && track % 3 == 1) out[3] = 1.0f;
    if (track < 3 * joint_count && track % 3 == 2) out[0] = 1.0f;
}

// Random access to one track through the slot tables. It applies the clip and segment ranges
// itself instead of the folded base and step, which is why it can differ from sample_pose in
// rounding.
void animation_blob_track_value(const AnimationBlobReader* r, u32 t, u32 k, f32 out[4]) {
    const AnimationBlobAsset* blob = r->blob;
    u32 cls = r->track_class[t] & ANIM_TRACK_CLASS_MASK, nc = animation_track_components(t, blob->joint_count);
    bool rotation = t < 3 * blob->joint_count && t % 3 == 1;
    if (cls == ANIM_TRACK_DEFAULT) {
        track_default(t, blob->joint_count, out);
        return;
    }
    f32 v[3] = {};
    u32 index = 0;
    if (cls == ANIM_TRACK_CONSTANT) {
        memcpy(v, r->constant_values + r->track_slot[t], nc * sizeof(f32));
        // Means something for rotations only; for other tracks the index is never looked at.
        index = (r->track_class[t] >> ANIM_TRACK_DROPPED_SHIFT) & 3;
    } else {
        u32 A = blob->animated_track_count, P = blob->animated_comp_count, a = r->track_slot[t];
        u32 c0 = r->animated_first_comp[t];
        u32 s = animation_blob_segment_of(r, k);
        u32 rate = r->bit_rate[s * A + a], w = rate & ANIM_RATE_WIDTH_MASK;
        // Segment start, plus whole samples, plus the track's place in the sample. Segment 1 at
        // bit 512, starting at sample 16 with stride 32, puts sample 18 at 512 + 2 x 32 = 576.
        u64 b = (u64)r->segment_bit_offset[s] + (u64)(k - r->segment_starts[s]) * r->segment_stride[s] +
                r->track_bit_offset[s * A + a];
        for (u32 i = 0; i < nc; i++) {
            u32 c = c0 + i;
            if (w == ANIM_RATE_RAW) {
                // A raw component is the float's own bit pattern, so no range applies and the copy
                // reinterprets it without conversion.
                u32 bits = animation_blob_bits_read(r->sample_bits, b, 32);
                memcpy(&v[i], &bits, 4);
                b += 32;
                continue;
            }
            u32 q = animation_blob_bits_read(r->sample_bits, b, w);
            b += w;
            // Width 0 stores no bits. Its own case avoids 0 / 0 and yields the segment's minimum.
            f32 u = w ? (f32)q / (f32)((1u << w) - 1) : 0.0f;
            const u8* sr = r->segment_ranges + 2 * ((u64)s * P + c);
            v[i] = r->clip_ranges[2 * c] + r->clip_ranges[2 * c + 1] * ((f32)sr[0] + u * (f32)sr[1]) / 255.0f;
        }
        // `b` has moved past the three components by now, and a per-sample index lies right behind
        // them.
        if (rotation)
            index = (rate & ANIM_RATE_INDEX_CONSTANT) ? (rate >> ANIM_RATE_INDEX_SHIFT) & 3
                                                      : animation_blob_bits_read(r->sample_bits, b, 2);
    }
    if (rotation) {
        anim_quat_restore(v, index, out);
        return;
    }
    out[0] = v[0];
    out[1] = nc > 1 ? v[1] : 0.0f;
    out[2] = nc > 2 ? v[2] : 0.0f;
    out[3] = 0.0f;
}

namespace {

// The walk over one sample's tracks in order: the constant value, animated component and animated
// track next in line, and the stream bit where the next animated track begins.
struct PoseWalk {
    // `constant`, `comp` and `track` count across the clip's tracks and are the same in every
    // segment; only `bit` depends on the segment and sample.
    u32 constant, comp, track;
    u64 bit;
};

// Decodes one track (kind 0 translation, 1 rotation, 2 scale, 3 curve) in segment g and steps the walk.
template <u32 kind>
inline __attribute__((always_inline)) void pose_track(const AnimationBlobReader* r, u32 g, PoseWalk* w, u32 t,
                                                      f32 out[4]) {
    const AnimationClipView* v = &r->view;
    constexpr u32 n = kind <= 1 ? 3 : 1;
    u8 byte = v->track_class[t];
    // A default track takes nothing from any array and leaves the walk where it is; a constant one
    // moves only the constant position.
    if ((byte & 0x0Fu) != ANIM_TRACK_ANIMATED) {
        animation_blob_fixed_track<kind>(v, byte, w->constant, out);
        if ((byte & 0x0Fu) == ANIM_TRACK_CONSTANT) w->constant += n;
        return;
    }
    u32 rate = v->rates[(u64)g * v->A + w->track];
    // Start of this track's entries in the folded tables, at row g of P components.
    u64 at = (u64)g * v->P + w->comp;
    animation_blob_decode_track<n, kind == 1>(v, g, rate, w->bit, w->comp, out, r->comp_base + at, r->comp_step + at);
    // The step must be the width the decoder has just consumed, index bits included, or every
    // later track in the sample would be read from the wrong bit.
    w->bit += animation_track_width(rate, n, kind == 1);
    w->comp += n;
    w->track++;
}

}  // namespace

// Finds the segment once and then visits all tracks in stored order. None may be skipped or
// reordered, because each one's position follows from those before it.
void animation_blob_sample_pose(const AnimationBlobReader* r, u32 k, JointPose* poses, f32* curves) {
    u32 J = r->blob->joint_count;
    u32 s = animation_blob_segment_of(r, k);
    PoseWalk w = {0, 0, 0, (u64)r->segment_bit_offset[s] + (u64)(k - r->segment_starts[s]) * r->segment_stride[s]};
    // Four floats each, since a decoding step writes all of out[0..3]; writing translation
    // straight into the pose would spill into its rotation.
    f32 t[4], q[4], sc[4];
    for (u32 j = 0; j < J; j++) {
        pose_track<0>(r, s, &w, 3 * j, t);
        pose_track<1>(r, s, &w, 3 * j + 1, q);
        pose_track<2>(r, s, &w, 3 * j + 2, sc);
        memcpy(poses[j].translation, t, 3 * sizeof(f32));
        memcpy(poses[j].rotation, q, 4 * sizeof(f32));
        poses[j].scale = sc[0];
    }
    // The curves are the last tracks, so leaving them out when `curves` is null upsets nothing
    // later in the walk.
    for (u32 i = 0; curves && i < r->blob->curve_count; i++) {
        pose_track<3>(r, s, &w, 3 * J + i, t);
        curves[i] = t[0];
    }
}
