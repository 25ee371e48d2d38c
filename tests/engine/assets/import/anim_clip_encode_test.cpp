// The clip encoder: what every sample decodes to, track classes, the loop trim, segments, the
// smallest-three rotation form, the packed layout and the refusal of a stream past 2^32 bits.
#include <math.h>
#include <string.h>

#include <string>

#include "engine/assets/import/anim_fixture.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// Three joints in a chain with moving roots and bending children, a constant bone and a curve.
AnimFixtureClip arm_clip(u32 n) {
    // Tracks are numbered joint by joint: 3j translation, 3j + 1 rotation, 3j + 2 scale, with the
    // curves after all joints, so the one curve is track 9. Tests that change a track by number
    // rely on this.
    AnimFixtureClip c(3, 1, n);
    c.parents = {-1, 0, 1};
    for (u32 k = 0; k < n; k++) {
        // The sample count must be at least 2: with one sample this divides 0 by 0 and every
        // moving track becomes NaN.
        f32 t = (f32)k / (f32)(n - 1);
        c.set(0, k, 0.3f * sinf(6.0f * t), 0.1f * t, -0.2f * cosf(3.0f * t));
        anim_fixture_axis_angle(c.at(1, k), 0.2f, 1.0f, 0.1f, 2.5f * t);
        c.set(3, k, 0.0f, 0.8f, 0.0f);
        anim_fixture_axis_angle(c.at(4, k), 1.0f, 0.0f, 0.3f, 1.2f * sinf(5.0f * t));
        // Only z moves here, yet that is enough to make the whole translation track animated. The
        // scale tracks 2, 5 and 8 are never set, so they keep the fixture's default.
        c.set(6, k, 0.0f, 0.7f, 0.05f * t);
        anim_fixture_axis_angle(c.at(7, k), 0.0f, 0.4f, 1.0f, -0.8f * t);
        c.set(9, k, 0.5f + 0.5f * sinf(9.0f * t));
    }
    return c;
}

TEST(AnimClipEncode, every_sample_decodes_within_the_tolerance_at_the_shell_distance) {
    TestArena arena;
    AnimFixtureClip clip = arm_clip(100);
    const AnimationBlobAsset* blob = anim_fixture_encode(clip, arena.get());
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->num_samples, 100u);
    // 100 samples split into segments of 17, 17, 17, 17, 16 and 16. The first and last poses
    // differ, so the loop trim removes nothing.
    EXPECT_EQ(blob->segment_count, 6u);
    f32 tolerance = 0;
    f32 worst = anim_fixture_worst_error(clip, blob, arena.arena, &tolerance);
    // A zero error would mean the samples were stored as raw floats, and the bound below would
    // then prove nothing about the chosen widths.
    EXPECT_GT(worst, 0.0f) << "quantised, not raw";
    EXPECT_LE(worst, tolerance * 1.02f);
    AnimationBlobReader r;
    animation_blob_reader_init(&r, blob, arena.get());
    for (u32 k = 0; k < 100; k++) {
        f32 v[4];
        animation_blob_track_value(&r, 9, k, v);
        // The curve sweeps the full range 0 to 1, so it is held to its own bound, about 1/3846 of
        // that range.
        EXPECT_NEAR(v[0], clip.at(9, k)[0], 0.00026f) << k;
    }
}

// Whole poses go through the shared decoding steps, which cut a track of up to 18 bits a
// component from one 8-byte load and wider ones field by field: both agree with the per-track
// rule at every sample, for widths from the loose tolerance's few bits up to raw floats.
TEST(AnimClipEncode, poses_decode_as_the_per_track_rule_at_every_width) {
    // These guard the test itself: if the encoder's choices moved so that all widths fell on one
    // side of 18 bits, one of the two load paths would go untested while the comparisons still
    // passed.
    bool narrow = false, wide = false;
    for (f32 tolerance : {1e-3f, 1e-6f, 1e-9f}) {
        TestArena arena;
        AnimFixtureClip clip = arm_clip(100);
        clip.tolerance = tolerance;
        const AnimationBlobAsset* blob = anim_fixture_encode(clip, arena.get());
        ASSERT_NE(blob, nullptr);
        AnimationBlobReader r;
        animation_blob_reader_init(&r, blob, arena.get());
        // Rates are laid out segment by segment, one byte for each animated track, so this flat
        // loop visits every pair. The mask strips the dropped-index bits that rotation entries
        // carry beside the width.
        for (u32 i = 0; i < blob->segment_count * blob->animated_track_count; i++) {
            u32 w = r.bit_rate[i] & ANIM_RATE_WIDTH_MASK;
            (w <= 18 ? narrow : wide) = true;
        }
        for (u32 k = 0; k < blob->num_samples; k++) {
            JointPose pose[3];
            f32 curve = 0;
            animation_blob_sample_pose(&r, k, pose, &curve);
            for (u32 t = 0; t < 3 * clip.J + clip.M; t++) {
                // All four components are compared, so the per-track read must give zero for those
                // a track lacks: a scale has to read as {s, 0, 0, 0}. The curve value placed first
                // is overwritten for joint tracks.
                f32 want[4], got[4] = {curve, 0, 0, 0};
                animation_blob_track_value(&r, t, k, want);
                if (t < 3 * clip.J) {
                    // Track 4, for example, is joint 4 / 3 = 1 and part 4 % 3 = 1, its rotation,
                    // with four components to copy.
                    const JointPose& p = pose[t / 3];
                    const f32* src = t % 3 == 0 ? p.translation : t % 3 == 1 ? p.rotation : &p.scale;
                    for (u32 c = 0; c < (t % 3 == 1 ? 4u : t % 3 == 0 ? 3u : 1u); c++) got[c] = src[c];
                }
                // The allowance is absolute near zero and relative for large values: a value of 1
                // may differ by 4e-6. It covers rounding between the two decoding paths, not
                // quantisation, which both share.
                for (u32 c = 0; c < 4; c++)
                    EXPECT_NEAR(got[c], want[c], 2e-6f * (1.0f + fabsf(want[c])))
                        << "tolerance " << tolerance << " track " << t << " sample " << k << " component " << c;
            }
        }
    }
    EXPECT_TRUE(narrow && wide) << "the tolerances reach widths on both sides of 18 bits";
}

TEST(AnimClipEncode, constant_tracks_are_exact_and_defaults_are_not_stored) {
    TestArena arena;
    AnimFixtureClip clip = arm_clip(40);
    for (u32 k = 0; k < 40; k++) {
        clip.set(6, k, 0.123f, 1.5f, -2.0f);          // constant translation
        clip.set(7, k, 0.1f, 0.9f, 0.1f, -0.3f);      // constant rotation, y largest
        // Only x counts as the scale. y climbs from 1 to 4.9 over the clip, and the track must
        // still not become animated.
        clip.set(8, k, 1.0f, 1.0f + 0.1f * k, 3.0f);  // x stays 1: default whatever y and z do
    }
    const AnimationBlobAsset* blob = anim_fixture_encode(clip, arena.get());
    ASSERT_NE(blob, nullptr);
    AnimationBlobReader r;
    animation_blob_reader_init(&r, blob, arena.get());
    EXPECT_EQ(r.track_class[6], ANIM_TRACK_CONSTANT);
    // The class byte of a constant rotation also carries the dropped component's index, since
    // there is no rate byte for a track that is not animated.
    EXPECT_EQ(r.track_class[7], ANIM_TRACK_CONSTANT | (1u << ANIM_TRACK_DROPPED_SHIFT)) << "17: y dropped";
    EXPECT_EQ(r.track_class[8], ANIM_TRACK_DEFAULT);
    EXPECT_EQ(r.track_class[5], ANIM_TRACK_DEFAULT);
    f32 v[4];
    animation_blob_track_value(&r, 6, 33, v);
    // Constant translations are compared for exact equality because they bypass quantisation;
    // sample 33 stands for any sample.
    EXPECT_EQ(v[0], 0.123f);
    EXPECT_EQ(v[1], 1.5f);
    EXPECT_EQ(v[2], -2.0f);
    animation_blob_track_value(&r, 7, 5, v);
    // The input rotation is not of unit length (its squares sum to 0.92), so what comes back is
    // the normalised one, with y rebuilt from the other three. That is why it is compared with a
    // small margin.
    f32 len = sqrtf(0.01f + 0.81f + 0.01f + 0.09f);
    const f32 want[4] = {0.1f / len, 0.9f / len, 0.1f / len, -0.3f / len};
    for (u32 i = 0; i < 4; i++) EXPECT_NEAR(v[i], want[i], 1e-6f) << i;
    animation_blob_track_value(&r, 8, 5, v);
    EXPECT_EQ(v[0], 1.0f);
}

TEST(AnimClipEncode, the_dropped_rotation_index_follows_the_largest_component) {
    TestArena arena;
    AnimFixtureClip clip(1, 0, 64);
    // The quaternion is (sin(a/2), 0, 0, cos(a/2)) with a running from 0 to 3 rad. x passes w at a
    // = pi/2, which is sample 33: 3 x 33 / 63 = 1.5714.
    for (u32 k = 0; k < 64; k++) anim_fixture_axis_angle(clip.at(1, k), 1, 0, 0, 3.0f * (f32)k / 63.0f);
    const AnimationBlobAsset* blob = anim_fixture_encode(clip, arena.get());
    ASSERT_NE(blob, nullptr);
    AnimationBlobReader r;
    animation_blob_reader_init(&r, blob, arena.get());
    u32 stored_per_sample = 0;
    // The rotation is the only animated track, so the segment number alone indexes the rates. The
    // 64 samples split at 22 and 43, which puts sample 33 in the middle segment.
    for (u32 s = 0; s < blob->segment_count; s++)
        if (!(r.bit_rate[s] & ANIM_RATE_INDEX_CONSTANT)) stored_per_sample++;
    EXPECT_EQ(stored_per_sample, 1u) << "only the segment where x overtakes w stores indices";
    // The first segment drops w (index 3) throughout and the last drops x (index 0), so each keeps
    // its index once in the rate byte instead of once a sample.
    EXPECT_EQ((r.bit_rate[0] >> ANIM_RATE_INDEX_SHIFT) & 3u, 3u);
    EXPECT_EQ((r.bit_rate[2] >> ANIM_RATE_INDEX_SHIFT) & 3u, 0u);
    for (u32 k = 0; k < 64; k++) {
        f32 v[4];
        animation_blob_track_value(&r, 1, k, v);
        const f32* q = clip.at(1, k);
        // A quaternion and its negative are the same rotation, and dropping the largest component
        // may flip the sign, so the absolute dot product is compared.
        f32 dot = fabsf(v[0] * q[0] + v[1] * q[1] + v[2] * q[2] + v[3] * q[3]);
        EXPECT_GT(dot, 0.9999f) << k;
    }
}

TEST(AnimClipEncode, step_flags_mark_animated_tracks_only) {
    TestArena arena;
    AnimFixtureClip clip = arm_clip(20);
    clip.step[0] = 1;  // animated translation
    clip.step[3] = 1;  // constant translation
    const AnimationBlobAsset* blob = anim_fixture_encode(clip, arena.get());
    ASSERT_NE(blob, nullptr);
    const u8* cls = (const u8*)blob_rel_resolve(&blob->track_class);
    // The step flag is added only to a track that is stored per sample. Track 3 asked for it too,
    // but a constant has nothing to interpolate and its class stays plain.
    EXPECT_EQ(cls[0], ANIM_TRACK_ANIMATED | ANIM_TRACK_STEP);
    EXPECT_EQ(cls[3], ANIM_TRACK_CONSTANT);
    EXPECT_EQ(cls[9], ANIM_TRACK_ANIMATED);
}

TEST(AnimClipEncode, a_repeated_last_sample_is_trimmed_into_a_loop) {
    struct Case {
        u32 n;
        f32 last;  // translation x of the last sample; the first is 1
        u32 stored, loop_wrap;
        const char* what;
    };
    // With a first value of 1 the limit is 2 x 1e-4 = 0.0002: a difference of 0.00015 is trimmed,
    // one of 0.0003 is not.
    const Case cases[] = {
        {3, 1.00015f, 2, 1, "within (|first| + 1) x 1e-4: a loop"},
        {3, 1.0003f, 3, 0, "beyond it: kept"},
        {2, 1.0f, 2, 0, "two samples are never trimmed"},
    };
    for (const Case& c : cases) {
        TestArena arena;
        AnimFixtureClip clip(1, 0, c.n);
        clip.length = 2.0f;
        clip.set(0, 0, 1.0f);
        // The middle value of 5 keeps the track animated, so first and last match without the clip
        // being constant. For two samples the loop does not run.
        for (u32 k = 1; k + 1 < c.n; k++) clip.set(0, k, 5.0f);
        clip.set(0, c.n - 1, c.last);
        const AnimationBlobAsset* blob = anim_fixture_encode(clip, arena.get());
        ASSERT_NE(blob, nullptr);
        EXPECT_EQ(blob->num_samples, c.stored) << c.what;
        EXPECT_EQ(blob->loop_wrap, c.loop_wrap) << c.what;
        // The interval from the last stored sample back to the first counts when the clip wraps,
        // so trimming leaves the rate alone: (2 - 1 + 1) / 2 and (3 - 1 + 0) / 2 are both 1.
        EXPECT_FLOAT_EQ(blob->sample_rate, (f32)(c.stored - 1 + c.loop_wrap) / 2.0f) << c.what;
    }
}

TEST(AnimClipEncode, segments_split_about_sixteen_samples) {
    struct Case {
        u32 n;
        std::vector<u32> lengths;
    };
    // Lengths within a clip differ by at most one and the longer segments come first: 64 gives 22,
    // 21, 21. A clip of 31 samples or fewer here stays whole.
    const Case cases[] = {
        {1, {1}},
        {31, {31}},
        {32, {16, 16}},
        {40, {20, 20}},
        {48, {24, 24}},
        {64, {22, 21, 21}},
        {100, {17, 17, 17, 17, 16, 16}},
        {160, {18, 18, 18, 18, 18, 18, 18, 17, 17}},
    };
    for (const Case& c : cases) {
        u32 starts[16];
        u32 count = anim_segment_partition(c.n, starts);
        std::vector<u32> lengths;
        // The partition returns only start positions, so the last segment is measured to the end
        // of the clip.
        for (u32 s = 0; s < count; s++) lengths.push_back((s + 1 < count ? starts[s + 1] : c.n) - starts[s]);
        EXPECT_EQ(lengths, c.lengths) << c.n;
    }
}

TEST(AnimClipEncode, the_largest_component_is_dropped_with_its_sign) {
    struct Case {
        f32 q[4];
        u32 index;
        f32 kept[3];
    };
    // On a tie the lowest index is dropped, as with four equal halves. A negative largest
    // component negates the kept ones, so that it can be rebuilt as a positive root: -0.9 turns
    // 0.1, 0.3, 0.2 into -0.1, -0.3, -0.2.
    const Case cases[] = {
        {{0.5f, 0.5f, 0.5f, 0.5f}, 0, {0.5f, 0.5f, 0.5f}},
        {{0, 0, -1, 0}, 2, {0, 0, 0}},
        {{0.1f, -0.9f, 0.3f, 0.2f}, 1, {-0.1f, -0.3f, -0.2f}},
        {{0, 0, 0, 1}, 3, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        f32 kept[3];
        EXPECT_EQ(anim_quat_drop_largest(c.q, kept), c.index);
        for (u32 i = 0; i < 3; i++) EXPECT_EQ(kept[i], c.kept[i]) << c.index << " " << i;
    }
}

TEST(AnimClipEncode, a_clip_without_animated_tracks_has_an_empty_stream) {
    TestArena arena;
    AnimFixtureClip clip(2, 1, 50);
    // A constant translation away from the default; every other track stays at its default, so
    // nothing is left to write per sample.
    for (u32 k = 0; k < 50; k++) clip.set(3, k, 0.0f, 1.0f, 0.0f);
    u32 size = 0;
    const AnimationBlobAsset* blob = anim_fixture_encode(clip, arena.get(), &size);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->animated_track_count, 0u);
    EXPECT_EQ(blob->animated_comp_count, 0u);
    EXPECT_EQ(blob->segment_count, 3u);
    const u8* rates = (const u8*)blob_rel_resolve(&blob->segment_bit_rate);
    ASSERT_EQ(blob->segment_bit_rate.size, 3u);
    // Without animated tracks the rate table still holds one byte a segment, and the sample stream
    // still has 8 zero bytes, so neither block is empty.
    for (u32 s = 0; s < 3; s++) EXPECT_EQ(rates[s], 1u);
    ASSERT_EQ(blob->sample_bits.size, 8u);
    const u8* bits = (const u8*)blob_rel_resolve(&blob->sample_bits);
    for (u32 i = 0; i < 8; i++) EXPECT_EQ(bits[i], 0u);
    EXPECT_EQ(blob->header.magic, QV_BLOB_ASSET_MAGIC);
    EXPECT_EQ(blob->header.asset_size, size);
    EXPECT_EQ(blob->header.version, 23u);
    EXPECT_EQ(blob->header.asset_type_hash, blob_type_hash("AnimationBlobAsset"));
    EXPECT_EQ(blob->header.dependencies.size, 0u);
    EXPECT_EQ(blob->header.dependencies.type_size, 8u);
    EXPECT_EQ(blob->header.dependencies.typehash, blob_type_hash("StringBlob"));
    EXPECT_EQ(blob->joint_names.size, 2u * 8);
    // The clip's one curve comes with two name entries of 8 bytes each.
    EXPECT_EQ(blob->curve_names.size, 2u * 8);
}

TEST(AnimClipEncode, names_are_stored_and_absent_ones_stay_empty) {
    TestArena arena;
    AnimFixtureClip clip = arm_clip(10);
    const char* joints[] = {"hips", nullptr, "hand"};
    const char* curves[] = {"Face", "blink"};
    AnimationClipSamples rec = clip.record();
    rec.joint_names = joints;
    rec.curve_names = curves;
    void* data = nullptr;
    u32 size = 0;
    ASSERT_TRUE(animation_clip_encode(&rec, arena.get(), &data, &size));
    const AnimationBlobAsset* blob = (const AnimationBlobAsset*)data;
    const StringBlob* j = (const StringBlob*)blob_rel_resolve(&blob->joint_names);
    const StringBlob* c = (const StringBlob*)blob_rel_resolve(&blob->curve_names);
    EXPECT_STREQ(blob_string_text(&j[0]), "hips");
    // A null name still takes its slot, with zero offset and length, so the entries after it keep
    // their joint's index.
    EXPECT_EQ(j[1].offset, 0);
    EXPECT_EQ(j[1].len, 0u);
    EXPECT_STREQ(blob_string_text(&j[2]), "hand");
    EXPECT_STREQ(blob_string_text(&c[0]), "Face");
    EXPECT_STREQ(blob_string_text(&c[1]), "blink");
    EXPECT_EQ(size % 4, 0u);
}

TEST(AnimClipEncode, bits_are_written_most_significant_first) {
    u8 buffer[8] = {};
    u32 raw;
    f32 v = 1.5f;
    memcpy(&raw, &v, 4);
    EXPECT_EQ(raw, 0x3FC00000u) << "sign 0, exponent 127, fraction 0.5";
    // Starting at bit 4 shifts the word by half a byte: 3F C0 00 00 becomes 03 FC 00 00 00 across
    // five bytes.
    anim_bits_write(buffer, 4, 32, raw);
    const u8 want[8] = {0x03, 0xFC, 0x00, 0x00, 0x00, 0, 0, 0};
    EXPECT_EQ(memcmp(buffer, want, 8), 0);
    // Bit 36 is the fifth bit from the top of byte 4, so 101 lands as 0000 1010.
    anim_bits_write(buffer, 36, 3, 5);
    EXPECT_EQ(buffer[4], 0x0Au);
}

TEST(AnimClipEncode, a_stream_of_two_to_the_32_bits_is_refused_with_an_error) {
    // 1000 translation tracks kept raw: 96000 bits a sample, 50000 samples pass 2^32 bits.
    const u32 A = 1000, N = 50000;
    std::vector<u32> starts(N / 16 + 2);
    u32 S = anim_segment_partition(N, starts.data());
    // Only the layout is computed, from widths and counts, so the test needs no sample data. The
    // total is 96000 x 50000 = 4.8e9 bits against a limit of about 4.29e9.
    std::vector<u8> comps(A, 3), rotation(A, 0), rates((size_t)S * A, ANIM_RATE_RAW);
    std::vector<u32> stride(S), offset(S), track_offset((size_t)S * A);
    u64 total = 0;
    TestLogCapture log;
    EXPECT_FALSE(anim_layout_bits(A, S, N, comps.data(), rotation.data(), rates.data(), starts.data(), stride.data(),
                                  offset.data(), track_offset.data(), &total));
    // The total is reported in 64 bits even when the call fails; a 32-bit sum would have wrapped
    // and looked small enough.
    EXPECT_GE(total, 1ull << 32);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
    EXPECT_NE(log.lines[0].message.find("animation segment bit stream exceeds u32 offset range"), std::string::npos);
    // The refusal must be an ordinary logged error with a false result, not an assertion.
    EXPECT_EQ(log.lines[0].message.find("assert triggered"), std::string::npos);
}

// Values a range of 1/255 steps cannot hold (spanning both float limits, infinite or NaN) are
// stored as raw floats in every segment and decode bit for bit, whatever the track.
TEST(AnimClipEncode, values_no_range_can_hold_are_stored_raw_and_decode_exactly) {
    struct Case {
        const char* what;
        u32 track;
        f32 low, high;
    };
    const Case cases[] = {
        {"curve spanning both float limits", 3, -3.0e38f, 3.0e38f},
        {"translation spanning both float limits", 0, 3.4e38f, -3.4e38f},
        {"translation reaching infinity", 0, 1.0f, INFINITY},
        {"scale with NaN samples", 2, 1.5f, NAN},
    };
    for (const Case& c : cases) {
        TestArena arena;
        AnimFixtureClip clip(1, 1, 40);
        for (u32 k = 0; k < 40; k++) {
            // Samples alternate between the two ends and grow from 0.5 to almost 1 times them, so
            // the track is animated and its ends never match as a loop. For the curve, the span of
            // about 5.9e38 is itself past the largest float.
            f32 v = (k % 2 ? c.high : c.low) * (0.5f + (f32)k / 80.0f);
            if (c.track == 0) clip.set(0, k, v, 0.25f, -1.0f);
            if (c.track == 2) clip.set(2, k, v, v, v);
            if (c.track == 3) clip.set(3, k, v);
        }
        const AnimationBlobAsset* blob = anim_fixture_encode(clip, arena.get());
        ASSERT_NE(blob, nullptr) << c.what;
        AnimationBlobReader r;
        animation_blob_reader_init(&r, blob, arena.get());
        ASSERT_EQ(r.track_class[c.track] & ANIM_TRACK_CLASS_MASK, ANIM_TRACK_ANIMATED) << c.what;
        for (u32 s = 0; s < blob->segment_count; s++)
            EXPECT_EQ(r.bit_rate[s * blob->animated_track_count] & ANIM_RATE_WIDTH_MASK, ANIM_RATE_RAW) << c.what;
        u32 nc = animation_track_components(c.track, 1);
        for (u32 k = 0; k < 40; k++) {
            f32 got[4];
            animation_blob_track_value(&r, c.track, k, got);
            JointPose pose;
            f32 curve = 0;
            animation_blob_sample_pose(&r, k, &pose, &curve);
            const f32* posed = c.track == 0 ? pose.translation : c.track == 2 ? &pose.scale : &curve;
            // Bytes are compared because NaN never equals itself, and the exact bit pattern is
            // what must survive.
            EXPECT_EQ(memcmp(got, clip.at(c.track, k), nc * sizeof(f32)), 0) << c.what << " sample " << k;
            EXPECT_EQ(memcmp(posed, clip.at(c.track, k), nc * sizeof(f32)), 0) << c.what << " sample " << k;
        }
    }
}

// Bones too long to square in floats (past about 1.8e19) still give a finite tolerance and shell,
// and a clip whose error can still be measured in floats decodes within it.
TEST(AnimClipEncode, bones_past_the_square_root_of_the_float_range_keep_a_finite_tolerance) {
    for (f32 reach : {2e19f, 1e30f, 3e38f}) {
        TestArena arena;
        AnimFixtureClip clip = arm_clip(40);
        // At a reach of 2e19 the last sample is 1.975e19 long, whose square is already past the
        // largest float.
        for (u32 k = 0; k < 40; k++) clip.set(3, k, reach * (0.5f + (f32)k / 80.0f), 0.8f, 0.0f);
        std::vector<f32> distance;
        std::vector<u32> order;
        AnimShell shell = anim_fixture_shell(clip, arena.arena, &distance, &order);
        EXPECT_TRUE(isfinite(shell.tolerance)) << reach;
        EXPECT_GT(shell.tolerance, 0.0f) << reach;
        for (u32 j = 0; j < clip.J; j++) EXPECT_TRUE(isfinite(distance[j])) << reach << " joint " << j;
        const AnimationBlobAsset* blob = anim_fixture_encode(clip, arena.get());
        ASSERT_NE(blob, nullptr) << reach;
        f32 tolerance = 0;
        f32 worst = anim_fixture_worst_error(clip, blob, arena.arena, &tolerance);
        // For the longer reaches the test asks only for a finite tolerance and shell and a
        // successful encode; the measured error is not compared.
        if (reach < 1e20f) {
            EXPECT_LE(worst, tolerance * 1.02f) << reach;
        }
    }
}

// A parent index past the joint count makes the joint a root: the clip encodes as with -1.
TEST(AnimClipEncode, parents_past_the_joint_count_are_roots) {
    TestArena arena;
    AnimFixtureClip rooted = arm_clip(40);
    rooted.parents = {-1, 0, -1};
    u32 rooted_size = 0;
    const AnimationBlobAsset* want = anim_fixture_encode(rooted, arena.get(), &rooted_size);
    ASSERT_NE(want, nullptr);
    // 3 is the first index past the three joints and 0x7fffffff the largest an i32 can hold.
    for (i32 parent : {3, 1000, 0x7fffffff}) {
        AnimFixtureClip clip = arm_clip(40);
        clip.parents = {-1, 0, parent};
        u32 size = 0;
        const AnimationBlobAsset* blob = anim_fixture_encode(clip, arena.get(), &size);
        ASSERT_NE(blob, nullptr) << parent;
        // The sizes must match before the bytes are compared, or the comparison could read past
        // the shorter blob.
        ASSERT_EQ(size, rooted_size) << parent;
        EXPECT_EQ(memcmp(blob, want, size), 0) << parent;
    }
}

}  // namespace
