// The animation blob's decoding rules on a blob laid out by hand (so that each rule is pinned
// apart from the encoder), and its row in the asset type table.
#include "engine/assets/animation_blob.h"

#include <math.h>

#include <vector>

#include "engine/assets/asset_test_support.h"
#include "support/test_arena.h"

namespace {

// One joint (translation animated, rotation animated, scale constant 2) and one curve (constant),
// two segments of two samples each.
struct HandBlob {
    std::vector<u8> bytes;
    const AnimationBlobAsset* blob() const { return (const AnimationBlobAsset*)bytes.data(); }
};

void put_bits(std::vector<u8>* bits, u64 b, u32 n, u32 value) {
    for (u32 i = 0; i < n; i++, b++)
        if ((value >> (n - 1 - i)) & 1u) (*bits)[b >> 3] |= (u8)(0x80u >> (b & 7));
}

template <typename T>
void hand_array(BlobBuilder* b, u32 root_at, u32 field_offset, const char* type, const std::vector<T>& v) {
    BlobPtr* field = (BlobPtr*)((u8*)blob_builder_at(b, root_at) + field_offset);
    void* p = blob_builder_alloc_array(b, field, sizeof(T), 4, blob_type_hash(type), (u32)v.size());
    memcpy(p, v.data(), v.size() * sizeof(T));
}

HandBlob hand_blob(Allocator* alloc) {
    // Segment 0: translation width 0 (decodes to its segment minimum), rotation width 24 with a
    // stored index per sample. Segment 1: translation width 2, rotation width 24 with its index
    // constant (bit 7, index 3 in bits 5-6).
    std::vector<u8> rates = {0, 24, 2, (u8)(24 | 0x80 | (3 << 5))};
    std::vector<u32> starts = {0, 2}, stride = {3 * 0 + 3 * 32 + 2, 3 * 2 + 3 * 32};
    std::vector<u32> offsets = {0, 2 * stride[0]}, track_offsets = {0, 0, 0, 6};
    std::vector<f32> ranges = {-1, 4, 0, 2, 10, 0, 0, 0, 0, 0, 0, 0};  // x in [-1, 3], y [0, 2], z 10
    // Per segment and component: m, e in 1/255 of the clip range.
    std::vector<u8> seg = {51, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<u8> bits((2 * stride[0] + 2 * stride[1] + 7) / 8 + 8, 0);
    const f32 quats[4][3] = {{0.0f, 0.6f, 0.0f}, {1.5f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.6f}, {0.0f, 0.8f, 0.0f}};
    const u32 index[2] = {3, 0};
    for (u32 k = 0; k < 2; k++) {
        u64 at = offsets[0] + k * stride[0];
        for (u32 i = 0; i < 3; i++) {
            u32 raw;
            memcpy(&raw, &quats[k][i], 4);
            put_bits(&bits, at + 32 * i, 32, raw);
        }
        put_bits(&bits, at + 96, 2, index[k]);
    }
    for (u32 k = 0; k < 2; k++) {
        u64 at = offsets[1] + k * stride[1];
        put_bits(&bits, at, 2, 3 * k);  // x: 0 then 3 of 3 levels
        put_bits(&bits, at + 2, 2, 1);
        put_bits(&bits, at + 4, 2, 0);
        for (u32 i = 0; i < 3; i++) {
            u32 raw;
            memcpy(&raw, &quats[2 + k][i], 4);
            put_bits(&bits, at + 6 + 32 * i, 32, raw);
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
    hand_array<u8>(&b, root, offsetof(AnimationBlobAsset, track_class), "u8", {2, 2 | 0x80, 1, 1});
    hand_array<f32>(&b, root, offsetof(AnimationBlobAsset, constant_values), "f32", {2.0f, 0.25f});
    hand_array(&b, root, offsetof(AnimationBlobAsset, clip_ranges), "f32", ranges);
    hand_array(&b, root, offsetof(AnimationBlobAsset, segment_bit_rate), "u8", rates);
    hand_array(&b, root, offsetof(AnimationBlobAsset, segment_starts), "u32", starts);
    hand_array(&b, root, offsetof(AnimationBlobAsset, segment_stride), "u32", stride);
    hand_array(&b, root, offsetof(AnimationBlobAsset, segment_bit_offset), "u32", offsets);
    hand_array(&b, root, offsetof(AnimationBlobAsset, segment_track_bit_offset), "u32", track_offsets);
    hand_array(&b, root, offsetof(AnimationBlobAsset, segment_ranges), "u8", seg);
    hand_array(&b, root, offsetof(AnimationBlobAsset, sample_bits), "u8", bits);
    blob_write_header(&((AnimationBlobAsset*)blob_builder_at(&b, root))->header, &b, "AnimationBlobAsset");
    void* data = nullptr;
    u32 size = 0;
    blob_builder_finish(&b, alloc, &data, &size);
    HandBlob out;
    out.bytes.assign((u8*)data, (u8*)data + size);
    return out;
}

TEST(AnimationBlob, samples_decode_by_width_index_and_class) {
    TestArena arena;
    Allocator* alloc = arena.get();
    HandBlob h = hand_blob(alloc);
    AnimationBlobReader r;
    animation_blob_reader_init(&r, h.blob(), alloc);
    struct Case {
        u32 track, k;
        f32 want[4];
        const char* what;
    };
    const Case cases[] = {
        {0, 0, {-1 + 4 * 51 / 255.0f, 0, 10, 0}, "width 0: the segment minimum"},
        {0, 1, {-1 + 4 * 51 / 255.0f, 0, 10, 0}, "width 0 holds over the segment"},
        {0, 2, {-1, 2 * (1 / 3.0f), 10, 0}, "width 2: q / 3 of the segment extent"},
        {0, 3, {3, 2 * (1 / 3.0f), 10, 0}, "the top code reaches the clip maximum"},
        {1, 0, {0.0f, 0.6f, 0.0f, 0.8f}, "raw components, dropped index 3 read from the stream"},
        {1, 1, {sqrtf(1.25f), 1.5f, 0.0f, 0.0f}, "a raw 1.5 passes bit for bit; index 0 takes sqrt|1 - 2.25|"},
        {1, 2, {0.0f, 0.0f, 0.6f, 0.8f}, "index 3 from the segment's rate byte"},
        {2, 0, {2.0f, 0, 0, 0}, "constant scale"},
        {3, 3, {0.25f, 0, 0, 0}, "constant curve"},
    };
    for (const Case& c : cases) {
        f32 v[4];
        animation_blob_track_value(&r, c.track, c.k, v);
        for (u32 i = 0; i < 4; i++) EXPECT_NEAR(v[i], c.want[i], 1e-5f) << c.what << " component " << i;
    }
    EXPECT_EQ(animation_blob_segment_of(&r, 1), 0u);
    EXPECT_EQ(animation_blob_segment_of(&r, 2), 1u);
    JointPose pose;
    f32 curve = 0;
    animation_blob_sample_pose(&r, 2, &pose, &curve);
    EXPECT_EQ(pose.scale, 2.0f);
    EXPECT_EQ(curve, 0.25f);
}

TEST(AnimationBlob, dropped_component_is_rebuilt_at_its_index) {
    const f32 kept[3] = {0.5f, 0.5f, 0.5f};
    for (u32 i = 0; i < 4; i++) {
        f32 q[4];
        anim_quat_restore(kept, i, q);
        for (u32 c = 0; c < 4; c++) EXPECT_FLOAT_EQ(q[c], 0.5f) << i;
    }
    const f32 tilted[3] = {0.0f, 0.6f, 0.0f};
    f32 q[4];
    anim_quat_restore(tilted, 1, q);
    EXPECT_FLOAT_EQ(q[1], 0.8f);
    EXPECT_FLOAT_EQ(q[2], 0.6f);
}

TEST_F(AssetsTest, animation_clips_load_unchanged_through_their_finalize_row) {
    AssetSystemCreateDesc d = {};
    make_with(d);
    const AssetTypeDesc* row = asset_type_find(sys, blob_type_hash("AnimationBlobAsset"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->finalize, animation_blob_finalize);
    TestArena arena;
    HandBlob h = hand_blob(arena.get());
    write("cooked/walk.qva", std::string((const char*)h.bytes.data(), h.bytes.size()));
    AssetHandle handle = load("walk.qva");
    settle();
    ASSERT_TRUE(asset_is_ready(sys, handle));
    EXPECT_EQ(memcmp(asset_get_blob(sys, handle), h.bytes.data(), h.bytes.size()), 0) << "nothing patched";
}

}  // namespace
