// Resampling one glTF animation: the time grid from key times, the sample count, STEP keys held
// from their grid point, rest poses for joints without channels, the import scale, and channels
// whose keys or values are not finite.
#include <math.h>

#include <string>
#include <vector>

#include "engine/assets/import/import_anim.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

struct ResampleChannel {
    u32 node, path, interp;
    std::vector<f32> keys, values;
};

// A chain of nodes (2 unless asked; each under the one before), one animation of the given channels.
struct ResampleDoc {
    std::vector<GltfNode> nodes;
    std::vector<ResampleChannel> src;
    std::vector<GltfChannel> channels;
    GltfAnimation anim = {};
    GltfImport import;
    AnimatedNodeSet set = {};
    ResampleDoc(std::vector<ResampleChannel> c, const char* name = "clip", u32 node_count = 2)
        : nodes(node_count), src(std::move(c)) {
        GltfImportDesc desc = {};
        desc.name = "doc.glb";
        import_context_init(&desc, &import);
        for (u32 i = 0; i < node_count; i++) {
            nodes[i].parent = (i32)i - 1;
            nodes[i].mesh = nodes[i].skin = -1;
            nodes[i].rotation[3] = 1;
            nodes[i].scale[0] = nodes[i].scale[1] = nodes[i].scale[2] = 1;
            nodes[i].translation[1] = 0.5f;
        }
        for (ResampleChannel& s : src) {
            GltfChannel ch = {};
            ch.node = (i32)s.node;
            ch.path = s.path;
            ch.interpolation = s.interp;
            ch.keys = {(u32)s.keys.size(), s.keys.data()};
            ch.values = {(u32)s.values.size(), s.values.data()};
            channels.push_back(ch);
        }
        anim.name = (char*)name;
        anim.channels = channels.data();
        anim.channel_count = (u32)channels.size();
        import.doc.nodes = nodes.data();
        import.doc.node_count = node_count;
        import.doc.animations = &anim;
        import.doc.animation_count = 1;
    }
    const AnimationBlobAsset* encode(TestArena* arena, f32 scale = 1.0f) {
        import_animated_node_set(&import, &set, "doc", arena->get());
        void* blob = nullptr;
        u32 size = 0;
        if (!glb_clip_resample(&import, 0, &set, scale, arena->get(), &blob, &size)) return nullptr;
        return (const AnimationBlobAsset*)blob;
    }
};

std::vector<f32> resample_times(u32 n, f32 step) {
    std::vector<f32> t(n);
    for (u32 i = 0; i < n; i++) t[i] = (f32)i * step;
    return t;
}

TEST(AnimClipResample, grid_rate_from_step_key_times) {
    struct Case {
        f32 step;
        f32 rate;
        const char* what;
    };
    const Case cases[] = {
        {1.0f / 30, 60.0f, "keys every 1/30 s: 60 samples a second"},
        {1.0f / 90, 180.0f, "keys every 1/90 s: the first multiple of 60 that fits"},
        {0.0123f, 0.0f, "off every grid up to 480"},
    };
    for (const Case& c : cases) {
        std::vector<f32> keys = resample_times((u32)floorf(1.0f / c.step) + 1, c.step);
        ResampleDoc doc({{1, GLTF_PATH_TRANSLATION, GLTF_INTERP_STEP, keys, std::vector<f32>(3 * keys.size())}});
        TestLogCapture log;
        EXPECT_EQ(glb_clip_grid_rate(&doc.anim, 1.0f, (u32)keys.size()), c.rate) << c.what;
        if (c.rate == 0.0f) {
            EXPECT_EQ(log.last(),
                      "glb: clip 'clip' has STEP keys off every grid up to 480 Hz; held keys may land one sample late");
        }
    }
    ResampleDoc linear({{1, GLTF_PATH_TRANSLATION, GLTF_INTERP_LINEAR, {0, 1}, std::vector<f32>(6)}});
    EXPECT_EQ(glb_clip_grid_rate(&linear.anim, 1.0f, 2), 0.0f) << "no STEP channel: no grid";
}

TEST(AnimClipResample, sample_counts_follow_the_grid_and_the_interpolation) {
    struct Case {
        ResampleChannel channel;
        u32 samples;
        const char* what;
    };
    std::vector<f32> ten = resample_times(10, 2.0f / 9), step30 = resample_times(31, 1.0f / 30);
    const Case cases[] = {
        {{1, GLTF_PATH_TRANSLATION, GLTF_INTERP_LINEAR, {0.3f}, {1, 2, 3}}, 1, "one LINEAR key: one sample"},
        {{1, GLTF_PATH_TRANSLATION, GLTF_INTERP_CUBICSPLINE, ten, std::vector<f32>(90)}, 121, "cubic 2 s: 60 Hz"},
        {{1, GLTF_PATH_TRANSLATION, GLTF_INTERP_LINEAR, ten, std::vector<f32>(30)}, 10, "LINEAR keeps its keys"},
        {{1, GLTF_PATH_TRANSLATION, GLTF_INTERP_STEP, step30, std::vector<f32>(93)}, 61, "STEP on 1/30: 60 Hz"},
    };
    for (const Case& c : cases) {
        ResampleChannel ch = c.channel;
        // Values that move, so that no loop trim or constant class hides the count.
        for (u32 i = 0; i < ch.values.size(); i++) ch.values[i] = (f32)i * 0.37f;
        ResampleDoc doc({ch});
        TestArena arena;
        const AnimationBlobAsset* blob = doc.encode(&arena);
        ASSERT_NE(blob, nullptr) << c.what;
        EXPECT_EQ(blob->num_samples + blob->loop_wrap, c.samples) << c.what;
    }
}

// A cubic clip of 15,000 s samples at 60 Hz: 900,001 samples on 6 tracks, some 86 MB of samples
// and as much again for the encoder's copy, more than the thread's scratch arena (64 MB) holds.
// It is refused with its counts, as a clip over the byte limit is, and the arena stays usable.
TEST(AnimClipResample, a_clip_longer_than_the_scratch_memory_holds_is_refused_with_its_counts) {
    ResampleDoc doc({{1, GLTF_PATH_TRANSLATION, GLTF_INTERP_CUBICSPLINE, {0, 15000}, std::vector<f32>(18, 0.5f)}});
    TestArena arena;
    {
        TestLogCapture log;
        EXPECT_EQ(doc.encode(&arena), nullptr);
        EXPECT_EQ(log.last(), "glb: clip 'clip' needs 900001 samples on 6 tracks; it is not imported");
    }
    ResampleDoc shorter({{1, GLTF_PATH_TRANSLATION, GLTF_INTERP_CUBICSPLINE, {0, 2}, std::vector<f32>(18, 0.5f)}});
    const AnimationBlobAsset* blob = shorter.encode(&arena);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->num_samples + blob->loop_wrap, 121u);
}

// A 300-joint chain with a 29 s clip keyed at 60 Hz (1,750 LINEAR keys): 900 tracks whose samples
// and the encoder's copy take some 50 MB of the thread's 64 MB scratch arena. The clip passes the
// resampler's size check, so the bit-rate search must fit in what is left.
TEST(AnimClipResample, a_long_clip_on_a_large_rig_that_passes_the_size_check_is_encoded) {
    const u32 joints = 300, keys = 1750;
    std::vector<f32> times = resample_times(keys, 1.0f / 60), values;
    for (u32 k = 0; k < keys; k++) {
        f32 half = 0.4f * sinf((f32)k * 0.01f) + 0.1f;
        values.insert(values.end(), {0, 0, sinf(half), cosf(half)});
    }
    ResampleDoc doc({{joints - 1, GLTF_PATH_ROTATION, GLTF_INTERP_LINEAR, times, values}}, "clip", joints);
    TestArena arena;
    const AnimationBlobAsset* blob = doc.encode(&arena);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->joint_count, joints);
    EXPECT_EQ(blob->num_samples, keys);
    AnimationBlobReader r;
    animation_blob_reader_init(&r, blob, arena.get());
    for (u32 k = 0; k < keys; k += 97) {
        f32 v[4];
        animation_blob_track_value(&r, 3 * (joints - 1) + 1, k, v);
        // The chain is 150 long: the tolerance allows the leaf a few thousandths of a radian.
        f64 dot = fabs((f64)v[2] * values[4 * k + 2] + (f64)v[3] * values[4 * k + 3]);
        EXPECT_LT(2.0 * acos(dot < 1.0 ? dot : 1.0), 0.01) << k;
    }
}

// A short clip on 10,000 animated nodes (30 LINEAR keys): its samples and their copy take under
// 30 MB, but the bit-rate search holds a segment's transforms and probes for every joint, some
// 40 MB more than the thread's 64 MB scratch arena has left. The size check counts the search, so
// the clip is refused with its counts and the arena stays usable.
TEST(AnimClipResample, a_short_clip_on_many_nodes_whose_search_would_not_fit_is_refused) {
    const u32 joints = 10000, keys = 30;
    std::vector<f32> times = resample_times(keys, 1.0f / 60), values;
    for (u32 k = 0; k < keys; k++) values.insert(values.end(), {0, 0, sinf(0.01f * k), cosf(0.01f * k)});
    ResampleDoc doc({{joints - 1, GLTF_PATH_ROTATION, GLTF_INTERP_LINEAR, times, values}}, "crowd", joints);
    TestArena arena;
    {
        TestLogCapture log;
        EXPECT_EQ(doc.encode(&arena), nullptr);
        EXPECT_EQ(log.last(), "glb: clip 'crowd' needs 30 samples on 30000 tracks; it is not imported");
    }
    ResampleDoc shorter({{1, GLTF_PATH_TRANSLATION, GLTF_INTERP_CUBICSPLINE, {0, 2}, std::vector<f32>(18, 0.5f)}});
    const AnimationBlobAsset* blob = shorter.encode(&arena);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->num_samples + blob->loop_wrap, 121u);
}

TEST(AnimClipResample, step_keys_hold_from_their_grid_point) {
    std::vector<f32> keys = resample_times(31, 1.0f / 30), values;
    for (u32 k = 0; k < 31; k++) values.insert(values.end(), {(f32)(k % 7), 0, 0});
    // A STEP channel that is left out (a key time that is not finite) has no say in the grid.
    const std::vector<ResampleChannel> refused[] = {
        {},
        {{0, GLTF_PATH_SCALE, GLTF_INTERP_STEP, {0, NAN}, {1, 1, 1, 2, 2, 2}}},
    };
    for (const std::vector<ResampleChannel>& extra : refused) {
        std::vector<ResampleChannel> channels = {{1, GLTF_PATH_TRANSLATION, GLTF_INTERP_STEP, keys, values}};
        channels.insert(channels.end(), extra.begin(), extra.end());
        ResampleDoc doc(channels);
        TestLogCapture log;
        TestArena arena;
        const AnimationBlobAsset* blob = doc.encode(&arena);
        ASSERT_NE(blob, nullptr);
        ASSERT_EQ(blob->num_samples, 61u);
        AnimationBlobReader r;
        animation_blob_reader_init(&r, blob, arena.get());
        EXPECT_TRUE(r.track_class[3] & ANIM_TRACK_STEP);
        for (u32 k = 0; k < 61; k++) {
            f32 v[4];
            animation_blob_track_value(&r, 3, k, v);
            f32 t = (f32)k / 60.0f + 1.0f / 240.0f;
            u32 key = (u32)floorf(t * 30.0f);
            EXPECT_NEAR(v[0], (f32)((key > 30 ? 30 : key) % 7), 0.002f) << k << " with " << extra.size() << " left out";
        }
    }
}

// Off every grid (a key at 0.0123 s), STEP keys are read at the sample instants themselves: the
// last instant must be the clip's end, or the last key is never reached. These lengths are ones
// where (N - 1) x length / (N - 1) in single precision falls one step short of the length.
TEST(AnimClipResample, the_last_sample_of_an_off_grid_step_clip_holds_the_last_key) {
    const f32 lengths[] = {0.048f, 0.187f, 0.372f};
    for (f32 length : lengths) {
        ResampleDoc doc(
            {{1, GLTF_PATH_TRANSLATION, GLTF_INTERP_STEP, {0, 0.0123f, length}, {0, 0, 0, 1, 0, 0, 2, 0, 0}}});
        TestArena arena;
        const AnimationBlobAsset* blob = doc.encode(&arena);
        ASSERT_NE(blob, nullptr) << length;
        ASSERT_EQ(blob->loop_wrap, 0u) << length;
        ASSERT_EQ(blob->num_samples, (u32)ceilf(length * 60.0f) + 1) << length;
        AnimationBlobReader r;
        animation_blob_reader_init(&r, blob, arena.get());
        f32 v[4];
        animation_blob_track_value(&r, 3, blob->num_samples - 1, v);
        EXPECT_NEAR(v[0], 2.0f, 0.002f) << "clip of " << length << " s";
    }
}

TEST(AnimClipResample, joints_without_channels_keep_their_rest_pose_and_the_first_channel_wins) {
    const f32 s = 0.70710678f;
    ResampleDoc doc({
        {1, GLTF_PATH_TRANSLATION, GLTF_INTERP_LINEAR, {0, 1}, {0, 1, 0, 0, 2, 0}},
        {1, GLTF_PATH_TRANSLATION, GLTF_INTERP_LINEAR, {0, 1}, {9, 9, 9, 9, 9, 9}},
    });
    doc.nodes[0].rotation[1] = -s;
    doc.nodes[0].rotation[3] = -s;  // w < 0: stored negated
    TestArena arena;
    const AnimationBlobAsset* blob = doc.encode(&arena, 0.01f);
    ASSERT_NE(blob, nullptr);
    AnimationBlobReader r;
    animation_blob_reader_init(&r, blob, arena.get());
    f32 v[4];
    animation_blob_track_value(&r, 1, 0, v);
    EXPECT_NEAR(v[1], s, 1e-6f);
    EXPECT_NEAR(v[3], s, 1e-6f);
    animation_blob_track_value(&r, 0, 0, v);
    EXPECT_FLOAT_EQ(v[1], 0.5f) << "rest translation, not scaled here";
    animation_blob_track_value(&r, 3, 1, v);
    EXPECT_NEAR(v[1], 0.02f, 1e-6f) << "the first channel, times the import scale";
    EXPECT_EQ(v[0], 0.0f);
}

TEST(AnimClipResample, channels_with_keys_or_values_that_are_not_finite_are_refused_by_name) {
    const f32 nan = NAN, inf = INFINITY;
    struct Case {
        std::vector<f32> keys, values;
        f32 length;
        u32 refused;
    };
    const Case cases[] = {
        {{0, nan}, {0, 0, 0, 1, 1, 1}, 1.0f, 2},
        {{0, inf}, {0, 0, 0, 1, 1, 1}, 1.0f, 2},
        {{-inf, 2}, {0, 0, 0, 1, 1, 1}, 1.0f, 2},
        // Finite but far too long for the 60-per-second rule: the key density stands.
        {{0, 1e38f}, {0, 0, 0, inf, 1, 1}, 1e38f, 1},
    };
    for (const Case& c : cases) {
        ResampleDoc doc({{1, GLTF_PATH_TRANSLATION, GLTF_INTERP_CUBICSPLINE, c.keys, std::vector<f32>(18, 1.0f)},
                         {1, GLTF_PATH_SCALE, GLTF_INTERP_STEP, c.keys, c.values},
                         {0, GLTF_PATH_TRANSLATION, GLTF_INTERP_LINEAR, {0, 1}, {0, 0, 0, 1, 0, 0}}},
                        "wave");
        doc.src[0].keys = c.keys;
        doc.channels[0].keys.data = doc.src[0].keys.data();
        TestLogCapture log;
        TestArena arena;
        const AnimationBlobAsset* blob = doc.encode(&arena);
        ASSERT_NE(blob, nullptr);
        EXPECT_EQ(blob->length, c.length) << "the length comes from the channels that are left";
        EXPECT_EQ(blob->num_samples, 2u);
        u32 refused = 0;
        for (const auto& l : log.lines)
            refused += l.level == OS_LOG_ERROR && l.message.find("glb: clip 'wave' channel") == 0 &&
                       l.message.find("not finite") != std::string::npos;
        EXPECT_EQ(refused, c.refused);
    }
}

}  // namespace
