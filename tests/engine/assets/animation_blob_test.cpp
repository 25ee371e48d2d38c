// The animation blob's decoding rules on a blob laid out by hand (so that each rule is pinned
// apart from the encoder), the check every clip from outside passes, and its row in the asset
// type table.
#include "engine/assets/animation_blob.h"

#include <math.h>

#include <vector>

#include "engine/assets/asset_test_support.h"
#include "support/animation_hand_clip.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

using HandBlob = AnimHandClip;

// The clip is returned by value, so a test may damage its own bytes without touching another's.
HandBlob hand_blob(Allocator* alloc) {
    return anim_hand_clip(alloc);
}

TEST(AnimationBlob, samples_decode_by_width_index_and_class) {
    TestArena arena;
    Allocator* alloc = arena.get();
    HandBlob h = hand_blob(alloc);
    AnimationBlobReader r;
    animation_blob_reader_init(&r, h.blob(), alloc);
    // k counts samples over the whole clip, not within a segment; the reader finds the segment
    // itself.
    struct Case {
        u32 track, k;
        f32 want[4];
        const char* what;
    };
    // The x of track 0 has clip minimum -1 and extent 4. Code 51 of 255 is 0.2 of that extent,
    // giving -0.2, and the top code gives -1 + 4 = 3. A dropped rotation component is the root of
    // |1 - sum of squares|: 0.6 leaves 0.64 and so 0.8, while 1.5 leaves |1 - 2.25| = 1.25, where
    // the absolute value keeps the root from being NaN.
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
        // All four components are compared, so the ones a track does not use have to come back as
        // 0.
        for (u32 i = 0; i < 4; i++) EXPECT_NEAR(v[i], c.want[i], 1e-5f) << c.what << " component " << i;
    }
    // The four samples split into segments of two: 0 and 1 in the first, 2 and 3 in the second.
    // These two calls ask on both sides of the boundary.
    EXPECT_EQ(animation_blob_segment_of(&r, 1), 0u);
    EXPECT_EQ(animation_blob_segment_of(&r, 2), 1u);
    JointPose pose;
    f32 curve = 0;
    animation_blob_sample_pose(&r, 2, &pose, &curve);
    EXPECT_EQ(pose.scale, 2.0f);
    EXPECT_EQ(curve, 0.25f);
}

TEST(AnimationBlob, dropped_component_is_rebuilt_at_its_index) {
    // Three halves leave 1 - 0.75 = 0.25, whose root is again 0.5, so the result is the same
    // whichever index was dropped. This checks the value; the tilted case after it checks the
    // placement.
    const f32 kept[3] = {0.5f, 0.5f, 0.5f};
    for (u32 i = 0; i < 4; i++) {
        f32 q[4];
        anim_quat_restore(kept, i, q);
        for (u32 c = 0; c < 4; c++) EXPECT_FLOAT_EQ(q[c], 0.5f) << i;
    }
    // The kept values fill the other places in order. With index 1 dropped, 0.0, 0.6 and 0.0 go to
    // 0, 2 and 3, and the root of 1 - 0.36, which is 0.8, goes to 1.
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
    // The file is written under cooked/ but requested by its bare name, so the load has to add the
    // folder.
    write("cooked/walk.qva", std::string((const char*)h.bytes.data(), h.bytes.size()));
    AssetHandle handle = load("walk.qva");
    settle();
    ASSERT_TRUE(asset_is_ready(sys, handle));
    // Offsets in the blob are relative and resolved at use, so the finalize has no pointers to
    // write and the loaded bytes must equal the file's.
    EXPECT_EQ(memcmp(asset_get_blob(sys, handle), h.bytes.data(), h.bytes.size()), 0) << "nothing patched";
}

}  // namespace

namespace {

// The offset counts from its own address, so the field passed in must lie inside the blob; a
// BlobPtr copied out of it would resolve somewhere else. For the same reason the helper works on
// any copy of the bytes. T has to match the element type, as nothing here checks it.
template <typename T>
T* hand_field(AnimationBlobAsset* r, BlobPtr* field) {
    (void)r;
    return (T*)blob_rel_resolve(&field->offset);
}

TEST(AnimationBlob, corrupt_clips_are_refused_each_for_its_reason) {
    TestArena arena;
    HandBlob good = hand_blob(arena.get());
    const char* reason = "unset";
    // The unchanged clip has to pass first. Otherwise a refusal below could come from the layout
    // and not from the change made to it.
    ASSERT_TRUE(animation_clip_validate(good.blob(), good.bytes.size(), &reason)) << reason;
    struct Case {
        const char* what;
        void (*corrupt)(AnimationBlobAsset* r);
        const char* reason;
    };
    // Each row changes one thing, and the expected text shows which check stops it. The clip has 4
    // samples, 1 joint and 1 curve, so 3 x 1 + 1 = 4 track classes; a joint count of 2 would call
    // for 7. A segment start of 4 lies past the last sample, 3, and a second start of 0 does not
    // rise above the first.
    const Case cases[] = {
        {"no segment", [](AnimationBlobAsset* r) { r->segment_count = 0; }, "no segment"},
        {"first start not 0", [](AnimationBlobAsset* r) { hand_field<u32>(r, &r->segment_starts)[0] = 1; },
         "first segment does not start at sample 0"},
        {"start at the sample count", [](AnimationBlobAsset* r) { hand_field<u32>(r, &r->segment_starts)[1] = 4; },
         "segment starts do not ascend below the sample count"},
        {"starts not ascending", [](AnimationBlobAsset* r) { hand_field<u32>(r, &r->segment_starts)[1] = 0; },
         "segment starts do not ascend below the sample count"},
        {"stride one bit long", [](AnimationBlobAsset* r) { hand_field<u32>(r, &r->segment_stride)[0] += 1; },
         "segment stride differs from the sum of its track widths"},
        {"segment offset one bit late",
         [](AnimationBlobAsset* r) { hand_field<u32>(r, &r->segment_bit_offset)[1] += 1; },
         "segment bit offset differs from the samples before it"},
        {"track offset moved", [](AnimationBlobAsset* r) { hand_field<u32>(r, &r->segment_track_bit_offset)[3] = 5; },
         "track bit offset differs from the widths before it"},
        {"rate code 25", [](AnimationBlobAsset* r) { hand_field<u8>(r, &r->segment_bit_rate)[0] = 25; },
         "bit rate code above 24"},
        {"stream without its slack", [](AnimationBlobAsset* r) { r->sample_bits.size -= 1; },
         "sample stream shorter than its bits and 8 bytes of slack"},
        {"2^31 samples reach 2^32 bits", [](AnimationBlobAsset* r) { r->num_samples = 0x80000000u; },
         "sample stream reaches 2^32 bits"},
        {"joint count beyond the classes", [](AnimationBlobAsset* r) { r->joint_count = 2; },
         "track class count differs from 3 x joints + curves"},
        {"animated count beyond the classes", [](AnimationBlobAsset* r) { r->animated_track_count = 3; },
         "animated track or component count differs from the track classes"},
        {"class 3", [](AnimationBlobAsset* r) { hand_field<u8>(r, &r->track_class)[3] = 3; },
         "track class other than default, constant or animated"},
        {"class in bits 2-3", [](AnimationBlobAsset* r) { hand_field<u8>(r, &r->track_class)[2] = 1 | 4; },
         "track class other than default, constant or animated"},
        {"constants beyond the constant tracks",
         [](AnimationBlobAsset* r) { hand_field<u8>(r, &r->track_class)[3] = 0; },
         "constant value count differs from the constant tracks"},
        {"segment ranges short", [](AnimationBlobAsset* r) { r->segment_ranges.size -= 2; },
         "segment array count differs from the segment and animated counts"},
        {"starts typed f32", [](AnimationBlobAsset* r) { r->segment_starts.typehash = blob_type_hash("f32"); },
         "array element type mismatch"},
        {"stream outside the blob", [](AnimationBlobAsset* r) { r->sample_bits.offset += 1 << 20; },
         "array outside the blob"},
        {"constants typed u32", [](AnimationBlobAsset* r) { r->constant_values.typehash = blob_type_hash("u32"); },
         "array element type mismatch"},
    };
    for (const Case& c : cases) {
        // A new copy for each row keeps the corruptions from adding up.
        std::vector<u8> bytes = good.bytes;
        c.corrupt((AnimationBlobAsset*)bytes.data());
        // Cleared so that the text compared below can only come from this call, not from the row
        // before.
        reason = nullptr;
        EXPECT_FALSE(animation_clip_validate((const AnimationBlobAsset*)bytes.data(), bytes.size(), &reason)) << c.what;
        EXPECT_STREQ(reason ? reason : "", c.reason) << c.what;
    }
    // The size given is one byte short of the record, so the refusal has to come before the fields
    // are relied on.
    EXPECT_FALSE(animation_clip_validate(good.blob(), sizeof(AnimationBlobAsset) - 1, &reason));
    EXPECT_STREQ(reason, "shorter than the clip record");
}

TEST_F(AssetsTest, corrupt_clip_fails_its_entry_with_a_logged_reason) {
    AssetSystemCreateDesc d = {};
    make_with(d);
    TestArena arena;
    HandBlob h = hand_blob(arena.get());
    AnimationBlobAsset* r = (AnimationBlobAsset*)h.bytes.data();
    // The second segment's stride is changed before the file is written, so the finalize meets the
    // damage on an ordinary load.
    hand_field<u32>(r, &r->segment_stride)[1] = 7;
    write("cooked/broken.qva", std::string((const char*)h.bytes.data(), h.bytes.size()));
    TestLogCapture log;
    AssetHandle handle = load("broken.qva");
    settle();
    EXPECT_EQ(asset_get_state(sys, handle), (u32)ASSET_STATE_FAILED);
    // The lines are searched rather than just the last one, since the failure may be followed by
    // others. Path and reason must stand in the same line, or a reader of the log could not tell
    // which clip is meant.
    bool named = false;
    for (const TestLogCapture::Line& line : log.lines)
        if (line.tag == "animation" && line.message.find("broken.qva") != std::string::npos &&
            line.message.find("segment stride differs") != std::string::npos)
            named = true;
    EXPECT_TRUE(named) << log.last();
}

}  // namespace
