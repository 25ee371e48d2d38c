// A cooked animation clip laid out by hand, so that each decoding rule is pinned apart from the
// clip encoder: one joint (translation animated, rotation animated, scale constant 2) and one
// constant curve, two segments of two samples each. Segment 0: translation at width 0 (decodes to
// its segment minimum), rotation raw (code 24) with a dropped index per sample. Segment 1:
// translation at width 2, rotation raw with its dropped index constant (3) in the rate byte.
// The rotation components carry clip and segment ranges that raw values must ignore.
#pragma once

#include <string.h>

#include <vector>

#include "engine/assets/animation_blob.h"
#include "lib/blob_asset.h"
#include "lib/memory.h"

struct AnimHandClip {
    std::vector<u8> bytes;
    const AnimationBlobAsset* blob() const { return (const AnimationBlobAsset*)bytes.data(); }
};

inline void anim_hand_put_bits(std::vector<u8>* bits, u64 b, u32 n, u32 value) {
    for (u32 i = 0; i < n; i++, b++)
        if ((value >> (n - 1 - i)) & 1u) (*bits)[b >> 3] |= (u8)(0x80u >> (b & 7));
}

template <typename T>
inline void anim_hand_array(BlobBuilder* b, u32 root_at, u32 field_offset, const char* type, const std::vector<T>& v) {
    BlobPtr* field = (BlobPtr*)((u8*)blob_builder_at(b, root_at) + field_offset);
    void* p = blob_builder_alloc_array(b, field, sizeof(T), 4, blob_type_hash(type), (u32)v.size());
    if (!v.empty()) memcpy(p, v.data(), v.size() * sizeof(T));
}

// The rotation's raw samples (three kept components) and dropped indices, per sample.
static const f32 k_anim_hand_quats[4][3] = {
    {0.0f, 0.6f, 0.0f}, {1.5f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.6f}, {0.0f, 0.8f, 0.0f}};

inline AnimHandClip anim_hand_clip(Allocator* alloc) {
    std::vector<u8> rates = {0, 24, 2, (u8)(24 | 0x80 | (3 << 5))};
    std::vector<u32> starts = {0, 2}, stride = {3 * 0 + 3 * 32 + 2, 3 * 2 + 3 * 32};
    std::vector<u32> offsets = {0, 2 * stride[0]}, track_offsets = {0, 0, 0, 6};
    // x in [-1, 3], y in [0, 2], z 10; the rotation's ranges are there to be ignored.
    std::vector<f32> ranges = {-1, 4, 0, 2, 10, 0, 5, 7, -3, 2, 9, 1};
    // Per segment and component: minimum, extent in 1/255 of the clip range.
    std::vector<u8> seg = {51, 0, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9, 0, 255, 0, 255, 0, 0, 9, 9, 9, 9, 9, 9};
    std::vector<u8> bits((2 * stride[0] + 2 * stride[1] + 7) / 8 + 8, 0);
    const u32 index[2] = {3, 0};
    for (u32 k = 0; k < 2; k++) {
        u64 at = offsets[0] + k * stride[0];
        for (u32 i = 0; i < 3; i++) {
            u32 raw;
            memcpy(&raw, &k_anim_hand_quats[k][i], 4);
            anim_hand_put_bits(&bits, at + 32 * i, 32, raw);
        }
        anim_hand_put_bits(&bits, at + 96, 2, index[k]);
    }
    for (u32 k = 0; k < 2; k++) {
        u64 at = offsets[1] + k * stride[1];
        anim_hand_put_bits(&bits, at, 2, 3 * k);  // x: 0 then 3 of 3 levels
        anim_hand_put_bits(&bits, at + 2, 2, 1);
        anim_hand_put_bits(&bits, at + 4, 2, 0);
        for (u32 i = 0; i < 3; i++) {
            u32 raw;
            memcpy(&raw, &k_anim_hand_quats[2 + k][i], 4);
            anim_hand_put_bits(&bits, at + 6 + 32 * i, 32, raw);
        }
    }
    BlobBuilder b;
    blob_builder_begin(&b);
    u32 root = 0;
    blob_builder_alloc_at(&b, sizeof(AnimationBlobAsset), 8, &root);
    AnimationBlobAsset* r = (AnimationBlobAsset*)blob_builder_at(&b, root);
    r->length = 1.0f;
    r->sample_rate = 3.0f;
    r->joint_count = 1;
    r->num_samples = 4;
    r->animated_track_count = 2;
    r->animated_comp_count = 6;
    r->segment_count = 2;
    r->curve_count = 1;
    anim_hand_array<u8>(&b, root, offsetof(AnimationBlobAsset, track_class), "u8", {2, 2 | 0x80, 1, 1});
    anim_hand_array<f32>(&b, root, offsetof(AnimationBlobAsset, constant_values), "f32", {2.0f, 0.25f});
    anim_hand_array(&b, root, offsetof(AnimationBlobAsset, clip_ranges), "f32", ranges);
    anim_hand_array(&b, root, offsetof(AnimationBlobAsset, segment_bit_rate), "u8", rates);
    anim_hand_array(&b, root, offsetof(AnimationBlobAsset, segment_starts), "u32", starts);
    anim_hand_array(&b, root, offsetof(AnimationBlobAsset, segment_stride), "u32", stride);
    anim_hand_array(&b, root, offsetof(AnimationBlobAsset, segment_bit_offset), "u32", offsets);
    anim_hand_array(&b, root, offsetof(AnimationBlobAsset, segment_track_bit_offset), "u32", track_offsets);
    anim_hand_array(&b, root, offsetof(AnimationBlobAsset, segment_ranges), "u8", seg);
    anim_hand_array(&b, root, offsetof(AnimationBlobAsset, sample_bits), "u8", bits);
    blob_write_header(&((AnimationBlobAsset*)blob_builder_at(&b, root))->header, &b, "AnimationBlobAsset");
    void* data = nullptr;
    u32 size = 0;
    blob_builder_finish(&b, alloc, &data, &size);
    AnimHandClip out;
    out.bytes.assign((u8*)data, (u8*)data + size);
    return out;
}
