// animation_blob.cpp: decoding samples of a cooked animation clip, and its finalize step.
#include "engine/assets/animation_blob.h"

#include <math.h>
#include <string.h>

void* animation_blob_finalize(AssetFinalizeCtx* ctx) {
    return ctx->data;
}

u32 animation_track_components(u32 track, u32 joint_count) {
    if (track >= 3 * joint_count) return 1;
    return track % 3 == 2 ? 1 : 3;
}

void anim_quat_restore(const f32 kept[3], u32 index, f32 out[4]) {
    f32 d = sqrtf(fabsf(1.0f - kept[0] * kept[0] - kept[1] * kept[1] - kept[2] * kept[2]));
    for (u32 i = 0, j = 0; i < 4; i++) out[i] = i == index ? d : kept[j++];
}

template <typename T>
static const T* reader_array(const BlobPtr* p, const char* type_name) {
    return (const T*)blob_ptr_get(p, sizeof(T), blob_type_hash(type_name), type_name);
}

void animation_blob_reader_init(AnimationBlobReader* r, const AnimationBlobAsset* blob, Allocator* allocator) {
    memset(r, 0, sizeof *r);
    r->blob = blob;
    r->track_count = 3 * blob->joint_count + blob->curve_count;
    r->track_class = reader_array<u8>(&blob->track_class, "u8");
    r->constant_values = reader_array<f32>(&blob->constant_values, "f32");
    r->clip_ranges = reader_array<f32>(&blob->clip_ranges, "f32");
    r->bit_rate = reader_array<u8>(&blob->segment_bit_rate, "u8");
    r->segment_starts = reader_array<u32>(&blob->segment_starts, "u32");
    r->segment_stride = reader_array<u32>(&blob->segment_stride, "u32");
    r->segment_bit_offset = reader_array<u32>(&blob->segment_bit_offset, "u32");
    r->track_bit_offset = reader_array<u32>(&blob->segment_track_bit_offset, "u32");
    r->segment_ranges = reader_array<u8>(&blob->segment_ranges, "u8");
    r->sample_bits = reader_array<u8>(&blob->sample_bits, "u8");
    u32 n = r->track_count ? r->track_count : 1;
    r->track_slot = (u32*)allocator->alloc(allocator->user, 2ull * n * sizeof(u32), 4, 1);
    r->animated_first_comp = r->track_slot + n;
    u32 constant = 0, animated = 0, comp = 0;
    u64 folded = (u64)blob->segment_count * (blob->animated_comp_count ? blob->animated_comp_count : 1);
    r->comp_base = (f32*)allocator->alloc(allocator->user, 8 * folded, 4, 1);
    r->comp_step = r->comp_base + folded;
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
                    r->comp_base[(u64)s * P + c] = min + extent * (f32)sr[0] / 255.0f;
                    f32 levels = w && w < ANIM_RATE_RAW ? (f32)((1u << w) - 1) : 1.0f;
                    r->comp_step[(u64)s * P + c] = w ? extent * (f32)sr[1] / 255.0f / levels : 0.0f;
                }
            }
            comp += nc;
        }
    }
    r->fixed = (f32*)allocator->alloc(allocator->user, 16ull * n, 16, 1);
    for (u32 t = 0; t < r->track_count; t++)
        if ((r->track_class[t] & ANIM_TRACK_CLASS_MASK) != ANIM_TRACK_ANIMATED)
            animation_blob_track_value(r, t, 0, r->fixed + 4ull * t);
}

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

// n (at most 32) bits at bit position b, most significant first; the stream's 8 bytes of slack
// make the 8-byte load safe anywhere inside it.
static inline u32 read_bits(const u8* bits, u64 b, u32 n) {
    if (n == 0) return 0;
    u64 word;
    memcpy(&word, bits + (b >> 3), 8);
    word = __builtin_bswap64(word);
    return (u32)((word << (b & 7)) >> (64 - n));
}

static void track_default(u32 track, u32 joint_count, f32 out[4]) {
    out[0] = out[1] = out[2] = out[3] = 0.0f;
    if (track < 3 * joint_count && track % 3 == 1) out[3] = 1.0f;
    if (track < 3 * joint_count && track % 3 == 2) out[0] = 1.0f;
}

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
        index = (r->track_class[t] >> ANIM_TRACK_DROPPED_SHIFT) & 3;
    } else {
        u32 A = blob->animated_track_count, P = blob->animated_comp_count, a = r->track_slot[t];
        u32 c0 = r->animated_first_comp[t];
        u32 s = animation_blob_segment_of(r, k);
        u32 rate = r->bit_rate[s * A + a], w = rate & ANIM_RATE_WIDTH_MASK;
        u64 b = (u64)r->segment_bit_offset[s] + (u64)(k - r->segment_starts[s]) * r->segment_stride[s] +
                r->track_bit_offset[s * A + a];
        for (u32 i = 0; i < nc; i++) {
            u32 c = c0 + i;
            if (w == ANIM_RATE_RAW) {
                u32 bits = read_bits(r->sample_bits, b, 32);
                memcpy(&v[i], &bits, 4);
                b += 32;
                continue;
            }
            u32 q = read_bits(r->sample_bits, b, w);
            b += w;
            f32 u = w ? (f32)q / (f32)((1u << w) - 1) : 0.0f;
            const u8* sr = r->segment_ranges + 2 * ((u64)s * P + c);
            v[i] = r->clip_ranges[2 * c] + r->clip_ranges[2 * c + 1] * ((f32)sr[0] + u * (f32)sr[1]) / 255.0f;
        }
        if (rotation)
            index = (rate & ANIM_RATE_INDEX_CONSTANT) ? (rate >> ANIM_RATE_INDEX_SHIFT) & 3
                                                      : read_bits(r->sample_bits, b, 2);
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

// One track at sample k of segment s, whose first bit is sample_bit, through the folded ranges.
static void sample_track(const AnimationBlobReader* r, u32 t, u32 s, u64 sample_bit, f32 out[4]) {
    const AnimationBlobAsset* blob = r->blob;
    u8 cls = r->track_class[t] & ANIM_TRACK_CLASS_MASK;
    if (cls != ANIM_TRACK_ANIMATED) {
        memcpy(out, r->fixed + 4ull * t, 16);
        return;
    }
    u32 J = blob->joint_count, nc = animation_track_components(t, J), A = blob->animated_track_count;
    u32 a = r->track_slot[t], rate = r->bit_rate[s * A + a], w = rate & ANIM_RATE_WIDTH_MASK;
    u64 b = sample_bit + r->track_bit_offset[s * A + a];
    u64 at = (u64)s * blob->animated_comp_count + r->animated_first_comp[t];
    f32 v[3] = {};
    for (u32 i = 0; i < nc; i++) {
        if (w == ANIM_RATE_RAW) {
            u32 raw = read_bits(r->sample_bits, b, 32);
            memcpy(&v[i], &raw, 4);
            b += 32;
        } else {
            v[i] = r->comp_base[at + i] + (f32)read_bits(r->sample_bits, b, w) * r->comp_step[at + i];
            b += w;
        }
    }
    if (t < 3 * J && t % 3 == 1) {
        u32 index =
            (rate & ANIM_RATE_INDEX_CONSTANT) ? (rate >> ANIM_RATE_INDEX_SHIFT) & 3 : read_bits(r->sample_bits, b, 2);
        anim_quat_restore(v, index, out);
        return;
    }
    out[0] = v[0], out[1] = v[1], out[2] = v[2], out[3] = 0.0f;
}

void animation_blob_sample_pose(const AnimationBlobReader* r, u32 k, JointPose* poses, f32* curves) {
    u32 J = r->blob->joint_count;
    u32 s = animation_blob_segment_of(r, k);
    u64 sample_bit = (u64)r->segment_bit_offset[s] + (u64)(k - r->segment_starts[s]) * r->segment_stride[s];
    f32 v[4];
    for (u32 j = 0; j < J; j++) {
        sample_track(r, 3 * j, s, sample_bit, v);
        memcpy(poses[j].translation, v, 3 * sizeof(f32));
        sample_track(r, 3 * j + 1, s, sample_bit, poses[j].rotation);
        sample_track(r, 3 * j + 2, s, sample_bit, v);
        poses[j].scale = v[0];
    }
    for (u32 i = 0; curves && i < r->blob->curve_count; i++) {
        sample_track(r, 3 * J + i, s, sample_bit, v);
        curves[i] = v[0];
    }
}
