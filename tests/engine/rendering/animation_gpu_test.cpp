// The GPU animation system's CPU core: creation limits, pose group sizes, the rig and clip word
// layouts as the compute programs will read them, the refusals of registration and release, the
// culling pass's uniform block, and the attachment to renderers (without a device).
#include "engine/rendering/animation_gpu.h"

#include <gtest/gtest.h>
#include <math.h>

#include "animation_gpu_test_util.h"
#include "engine/assets/animation_blob.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/terrain.h"
#include "renderer_test_util.h"

namespace {

TEST(AnimationGpu, group_size_keeps_three_quarters_of_the_threads_busy) {
    struct Row {
        u32 joints, size, instances;
        const char* why;
    } rows[] = {
        {30, 64, 2, "60 of 64 busy"},
        {40, 128, 3, "64 leaves 40 of 64; 128 holds three"},
        {70, 256, 3, "128 leaves 70 of 128; 256 holds three (210)"},
        {100, 128, 1, "100 of 128"},
        {200, 256, 1, "200 of 256"},
        {90, 128, 1, "no size reaches 0.75: the best of 128 (90) and 256 (180) is 128 (0.703 > 0.703 ties earlier)"},
        {300, 0, 0, "above 256 joints: the flat path"},
        {64, 64, 1, "exactly one group"},
    };
    for (const Row& r : rows) {
        u32 instances = 99;
        EXPECT_EQ(gpu_anim_group_size(r.joints, &instances), r.size) << r.joints << ": " << r.why;
        EXPECT_EQ(instances, r.instances) << r.joints << ": " << r.why;
    }
}

TEST(AnimationGpu, creation_applies_defaults_and_refuses_too_many_entities) {
    TestArena arena;
    GpuAnimSystem* s = gpu_anim_create(arena.get(), nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->max_entities, 4096u);
    EXPECT_EQ(s->max_rigs, 64u);
    EXPECT_EQ(s->max_clips, 1024u);
    EXPECT_EQ(s->max_bindings, 4096u);
    EXPECT_EQ(s->word_reserve, 1048576u);
    EXPECT_EQ(s->word_limit, 67108864u);
    EXPECT_EQ(s->free_count, 4096u);
    EXPECT_EQ(s->free_slots[4095], 0u) << "slot 0 is taken first";
    EXPECT_EQ(s->generations[17], 1u);
    EXPECT_EQ(s->rate_given, 0u);
    gpu_anim_destroy(s);
    gpu_anim_destroy(nullptr);

    GpuAnimRateDesc rate = {{0.5f, 0.25f, 0.1f}, {1, 2, 4, 8}, 3};
    GpuAnimDesc d = {};
    d.max_entities = 4, d.word_reserve = 5000, d.word_limit = 4000, d.update_rate = &rate;
    s = gpu_anim_create(arena.get(), &d);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->word_reserve, 4000u) << "the reserve is lowered to the limit";
    EXPECT_EQ(s->rate_given, 1u);
    EXPECT_EQ(s->rate.intervals[3], 8u);
    EXPECT_EQ(s->rate.shadow_interval, 3u);
    gpu_anim_destroy(s);

    TestLogCapture log;
    d.max_entities = 2147483649u;
    EXPECT_EQ(gpu_anim_create(arena.get(), &d), nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].tag, "rendering");
    EXPECT_EQ(log.last(), "gpu_anim_create: max_entities 2147483649 exceeds 2147483648");
}

TEST(AnimationGpu, frame_stamp_wraps_past_zero_and_all_ones) {
    EXPECT_EQ(gpu_anim_frame_stamp(0), 1u);
    EXPECT_EQ(gpu_anim_frame_stamp(4294967279ull), 4294967280u);
    EXPECT_EQ(gpu_anim_frame_stamp(4294967280ull), 1u);
    for (u64 f : {4294967295ull, 8589934559ull, 8589934560ull, ~0ull}) {
        u32 stamp = gpu_anim_frame_stamp(f);
        EXPECT_NE(stamp, 0u) << f;
        EXPECT_NE(stamp, 0xFFFFFFFFu) << f;
    }
}

TEST(AnimationGpu, flat_scratch_grows_by_half_but_never_past_the_entity_capacity) {
    TestArena arena;
    GpuAnimDesc d = {};
    d.max_entities = 12, d.word_reserve = 64, d.word_limit = 64;
    GpuAnimSystem* s = gpu_anim_create(arena.get(), &d);
    EXPECT_EQ(gpu_anim_flat_scratch_capacity(s, 300, 300 * 6), 2700u);
    EXPECT_EQ(gpu_anim_flat_scratch_capacity(s, 300, 300 * 10), 3600u) << "12 entities of 300 joints at most";
    EXPECT_EQ(gpu_anim_flat_scratch_capacity(s, 300, 300 * 12), 3600u);
    gpu_anim_destroy(s);
    d.max_entities = 4096;
    s = gpu_anim_create(arena.get(), &d);
    EXPECT_EQ(gpu_anim_flat_scratch_capacity(s, 300, 3000), 4500u) << "300 joints, 10 entities";
    EXPECT_EQ(gpu_anim_flat_scratch_capacity(s, 0xFFFFFFFFu, 0xFFFFFFFFull * 4096), 0xFFFFFFFFull * 4096)
        << "no overflow in 64 bits";
    gpu_anim_destroy(s);
}

using AnimationGpuRig = GpuAnimFixture;

TEST_F(AnimationGpuRig, rig_words_lay_out_every_table_at_its_absolute_word) {
    AnimTestModel m = gpu_anim_test_chain(3);
    m.joints[1].radius = 0.5f;
    m.order = {0, 1, 2};
    SkinBindBlobAsset bind = {};
    for (u32 i = 0; i < 16; i++) bind.inverse_bind_matrix[i] = (f32)(100 + i);
    bind.joint = 2;
    bind.bound_radius = 0.25f;
    m.binds = {bind};
    m.meshes = {{"Body", {"Smile", "Blink"}}, {"Eyes", {}}, {"Hair", {"Wind"}}};
    m.armature_translation[0] = 5, m.armature_scale = 2.0f;
    const ModelBlobAsset* model = build(m);

    // A first rig moves the second off word 0, so that absolute word indices are checked.
    ASSERT_NE(gpu_anim_rig_register(sys, build(gpu_anim_test_chain(1))), 0u);
    GpuAnimRig rig = gpu_anim_rig_register(sys, model);
    ASSERT_NE(rig, 0u);
    const GpuAnimRigRecord* r = gpu_anim_rig_get(sys, rig);
    ASSERT_NE(r, nullptr);
    u32 n = 3, e = 1, b = r->words_offset;
    EXPECT_NE(b, 0u);
    EXPECT_EQ(r->words_count, 22 + 22 * n + 13 * e);
    EXPECT_EQ(r->palette_size, 4u);
    EXPECT_EQ(r->max_depth, 2u);
    EXPECT_EQ(r->group_size, 64u);
    EXPECT_EQ(r->group_instances, 21u);
    EXPECT_EQ(r->morph_target_count, 3u);
    EXPECT_EQ(r->mesh_count, 3u);
    EXPECT_EQ(r->mesh_morph_offsets[1], 2u);
    EXPECT_EQ(r->mesh_morph_offsets[2], 2u);
    EXPECT_EQ(r->mesh_morph_offsets[3], 3u);
    EXPECT_FLOAT_EQ(r->rest_offset_length[2], 1.0f);
    EXPECT_FLOAT_EQ(r->rest_scale[2], 1.0f);
    EXPECT_FLOAT_EQ(r->joint_radius[1], 0.5f);
    EXPECT_EQ(r->skin_joints[0], 2u);

    const u32* w = words(b);
    u32 expect_header[9] = {n,
                            n + e,
                            2,
                            b + 22,
                            b + 22 + n,
                            b + 22 + 2 * n,
                            b + 22 + 14 * n,
                            b + 22 + 14 * n + e,
                            b + 22 + 14 * n + 13 * e};
    for (u32 i = 0; i < 9; i++) EXPECT_EQ(w[i], expect_header[i]) << "word " << i;
    EXPECT_EQ(w[21], 3u) << "morph targets";
    // Armature: identity rotation scaled by 2, translation (5, 0, 0) in column 3, rows first.
    f32 armature[12] = {2, 0, 0, 5, 0, 2, 0, 0, 0, 0, 2, 0};
    for (u32 i = 0; i < 12; i++) EXPECT_FLOAT_EQ(gpu_anim_test_f32(w[9 + i]), armature[i]) << "armature " << i;
    const u32* parents = sys->words.data + w[3];
    EXPECT_EQ((i32)parents[0], -1);
    EXPECT_EQ(parents[1], 0u);
    EXPECT_EQ(parents[2], 1u);
    const u32* depth = sys->words.data + w[4];
    EXPECT_EQ(depth[2], 2u);
    // Joint 2's inverse bind has x translation -2: row 0, column 3.
    EXPECT_FLOAT_EQ(gpu_anim_test_f32(sys->words.data[w[5] + 24 + 3]), -2.0f);
    EXPECT_EQ(sys->words.data[w[6]], 2u);
    // A cooked column-major matrix becomes rows: m[0], m[4], m[8], m[12], m[1] ...
    const u32* skin = sys->words.data + w[7];
    u32 order[12] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14};
    for (u32 i = 0; i < 12; i++) EXPECT_FLOAT_EQ(gpu_anim_test_f32(skin[i]), (f32)(100 + order[i])) << i;
    // Rest poses: translation, rotation, scale.
    const u32* rest = sys->words.data + w[8] + 8 * 2;
    EXPECT_FLOAT_EQ(gpu_anim_test_f32(rest[0]), 1.0f);
    EXPECT_FLOAT_EQ(gpu_anim_test_f32(rest[6]), 1.0f);
    EXPECT_FLOAT_EQ(gpu_anim_test_f32(rest[7]), 1.0f);
    EXPECT_LE(sys->words.dirty_begin, b);
    EXPECT_GE(sys->words.dirty_end, b + r->words_count);
}

TEST_F(AnimationGpuRig, rig_refusals_name_the_fault_and_register_nothing) {
    AnimTestModel no_joints;
    AnimTestModel short_order = gpu_anim_test_chain(3);
    short_order.order = {0, 1, 2};
    AnimTestModel far_order = gpu_anim_test_chain(3);
    far_order.order = {0, 1, 1000};  // past the joints: would index the rig's joint tables
    // Depths and bounds read a joint's parent as already placed: a child first, or a joint twice
    // (and so another never), breaks that.
    AnimTestModel child_first = gpu_anim_test_chain(3);
    child_first.order = {0, 2, 1};
    AnimTestModel twice = gpu_anim_test_chain(3);
    twice.order = {0, 1, 1};
    AnimTestModel bad_bind = gpu_anim_test_chain(2);
    SkinBindBlobAsset bind = {};
    bind.joint = 2;
    bad_bind.binds = {bind};
    const ModelBlobAsset* short_model = build(short_order);
    // Cut the order array to two entries (the blob keeps the third in place).
    ((BlobPtr*)&short_model->joint_order)->size = 8;
    struct Row {
        const ModelBlobAsset* model;
        const char* message;
    } rows[] = {
        {nullptr, "gpu_anim_rig_register: the model has no skeleton"},
        {build(no_joints), "gpu_anim_rig_register: the model has no skeleton"},
        {short_model, "gpu_anim_rig_register: joint_order holds 2 entries for 3 joints"},
        {build(far_order), "gpu_anim_rig_register: joint_order entry 2 names joint 1000 of 3"},
        {build(child_first), "gpu_anim_rig_register: joint_order lists joint 2 before its parent 1"},
        {build(twice), "gpu_anim_rig_register: joint_order lists joint 1 twice"},
        {build(bad_bind), "gpu_anim_rig_register: skin bind 0 names joint 2 of 2"},
    };
    u64 free_before = oa_storage_report(&sys->words.ranges);
    for (const Row& r : rows) {
        TestLogCapture log;
        EXPECT_EQ(gpu_anim_rig_register(sys, r.model), 0u) << r.message;
        EXPECT_EQ(log.last(), r.message);
        EXPECT_EQ(sys->rigs.count, 0u) << r.message;
        EXPECT_EQ(oa_storage_report(&sys->words.ranges), free_before) << r.message;
    }
    const ModelBlobAsset* one = build(gpu_anim_test_chain(1));
    for (u32 i = 0; i < sys->max_rigs; i++) ASSERT_NE(gpu_anim_rig_register(sys, one), 0u);
    TestLogCapture log;
    EXPECT_EQ(gpu_anim_rig_register(sys, one), 0u);
    EXPECT_EQ(log.last(), "gpu_anim_rig_register: 4 rigs registered, raise GpuAnimDesc.max_rigs");
}

TEST_F(AnimationGpuRig, release_is_refused_while_a_binding_or_entity_uses_the_rig_or_clip) {
    const ModelBlobAsset* model = build(gpu_anim_test_chain(1));
    GpuAnimRig rig = gpu_anim_rig_register(sys, model);
    JointPose pose = {{0, 0, 0}, {0, 0, 0, 1}, 1};
    const AnimationBlobAsset* asset = anim_test_constant_clip(arena.get(), pose, {}, {}, "J0");
    GpuAnimClip clip = gpu_anim_clip_register(sys, asset);
    ASSERT_NE(clip, 0u);
    GpuAnimBinding binding = gpu_anim_bind(sys, model, rig, asset, clip);
    ASSERT_NE(binding, 0u);
    {
        TestLogCapture log;
        gpu_anim_rig_release(sys, rig);
        EXPECT_EQ(log.last(), "gpu_anim_rig_release: 0 entities and 1 bindings still use the rig");
        gpu_anim_clip_release(sys, clip);
        EXPECT_EQ(log.last(), "gpu_anim_clip_release: 1 bindings still use the clip");
    }
    EXPECT_NE(gpu_anim_rig_get(sys, rig), nullptr);
    EXPECT_NE(gpu_anim_clip_get(sys, clip), nullptr);
    gpu_anim_unbind(sys, binding);
    GpuAnimEntity ent = entity(rig);
    {
        TestLogCapture log;
        gpu_anim_rig_release(sys, rig);
        EXPECT_EQ(log.last(), "gpu_anim_rig_release: 1 entities and 0 bindings still use the rig");
    }
    gpu_anim_entity_destroy(sys, ent);
    u64 free_before = oa_storage_report(&sys->words.ranges);
    gpu_anim_rig_release(sys, rig);
    gpu_anim_clip_release(sys, clip);
    EXPECT_EQ(gpu_anim_rig_get(sys, rig), nullptr) << "the handle is stale";
    EXPECT_EQ(gpu_anim_clip_get(sys, clip), nullptr);
    EXPECT_GT((u32)oa_storage_report(&sys->words.ranges), (u32)free_before) << "the word ranges went back";
    gpu_anim_rig_release(sys, rig);  // stale handles are ignored
    gpu_anim_clip_release(sys, clip);
}

using AnimationGpuClip = GpuAnimFixture;

// Two joints: joint 0 animated in translation, joint 1 constant; one curve animated.
static const AnimationBlobAsset* gpu_anim_test_mixed_clip(Allocator* alloc) {
    AnimFixtureClip c(2, 1, 5);
    c.length = 2.0f;
    for (u32 k = 0; k < c.N; k++) {
        c.set(0, k, 0.5f * (f32)k, 1.0f - 0.25f * (f32)k, 0.0f);
        c.set(3, k, 2.0f, 0.0f, 0.0f);
        c.set(5, k, 0.5f);
        c.set(6, k, (f32)k / 4.0f);
    }
    return anim_test_encode(c, alloc, {"J0", "J1"}, {"Body", "Smile"});
}

TEST_F(AnimationGpuClip, clip_words_copy_every_array_with_descriptors_and_a_big_endian_stream) {
    const AnimationBlobAsset* asset = gpu_anim_test_mixed_clip(arena.get());
    ASSERT_NE(asset, nullptr);
    GpuAnimClip clip = gpu_anim_clip_register(sys, asset);
    ASSERT_NE(clip, 0u);
    const GpuAnimClipRecord* r = gpu_anim_clip_get(sys, clip);
    AnimationClipView v = animation_clip_view(asset);
    u32 J = 2, K = 1, T = 3 * J + K, P = asset->segment_count, A = asset->animated_track_count;
    u32 M = asset->animated_comp_count, Q = blob_ptr_count(&asset->constant_values);
    u32 S = blob_ptr_count(&asset->sample_bits), b = r->words_offset;
    ASSERT_GT(A, 0u);
    ASSERT_GT(Q, 0u);
    auto quarter = [](u32 x) { return (x + 3) / 4; };
    EXPECT_EQ(r->words_count, 19 + T + Q + 2 * M + quarter(P * A) + 3 * P + quarter(2 * P * M) + quarter(S) + P * A);
    EXPECT_EQ(r->joint_count, 2u);
    EXPECT_FLOAT_EQ(r->length, 2.0f);
    const u32* w = words(b);
    EXPECT_FLOAT_EQ(gpu_anim_test_f32(w[0]), 2.0f);
    EXPECT_EQ(w[1], asset->num_samples);
    EXPECT_EQ(w[2], asset->loop_wrap);
    EXPECT_EQ(w[3], J);
    EXPECT_EQ(w[4], P);
    EXPECT_EQ(w[5], A);
    EXPECT_EQ(w[6], M);
    EXPECT_EQ(w[7], b + 17);
    EXPECT_EQ(w[8], b + 17 + T);
    EXPECT_EQ(w[9], b + 17 + T + Q);
    EXPECT_EQ(w[10], w[9] + 2 * M);
    EXPECT_EQ(w[11], w[10] + quarter(P * A));
    EXPECT_EQ(w[14], w[13] + P);
    EXPECT_EQ(w[15], w[14] + quarter(2 * P * M));
    EXPECT_EQ(w[16], w[15] + quarter(S) + 2);
    EXPECT_EQ(w[16] + P * A, b + r->words_count);
    const u32* all = sys->words.data;

    // Descriptors: the running constant, component and track counters.
    u32 constant = 0, comp = 0, track = 0;
    for (u32 i = 0; i < T; i++) {
        u8 byte = v.track_class[i];
        u32 d = all[w[7] + i], comps = animation_track_components(i, J);
        if ((byte & 15) == ANIM_TRACK_CONSTANT) {
            EXPECT_EQ(d, 1u << 30 | (u32)((byte >> 4) & 3) << 16 | constant) << "track " << i;
            constant += comps;
        } else if ((byte & 15) == ANIM_TRACK_ANIMATED) {
            EXPECT_EQ(d, 1u << 31 | (u32)(byte >> 7) << 30 | comp << 16 | track) << "track " << i;
            comp += comps, track++;
        } else {
            EXPECT_EQ(d, 0u) << "track " << i;
        }
    }
    EXPECT_EQ(constant, Q);
    EXPECT_EQ(comp, M);
    EXPECT_EQ(track, A);
    EXPECT_EQ(memcmp(all + w[8], v.constants, 4ull * Q), 0);
    EXPECT_EQ(memcmp(all + w[9], v.clip_ranges, 8ull * M), 0);
    EXPECT_EQ(memcmp(all + w[10], v.rates, P * A), 0) << "bytes in memory order";
    EXPECT_EQ(memcmp(all + w[11], v.starts, 4ull * P), 0);
    EXPECT_EQ(memcmp(all + w[12], v.stride, 4ull * P), 0);
    EXPECT_EQ(memcmp(all + w[13], v.bit_offset, 4ull * P), 0);
    EXPECT_EQ(memcmp(all + w[14], v.segment_ranges, 2ull * P * M), 0);
    for (u32 i = 0; i < quarter(S) + 2; i++) {
        u32 expect = 0;
        for (u32 j = 0; j < 4; j++) expect = expect << 8 | (4 * i + j < S ? v.bits[4 * i + j] : 0u);
        EXPECT_EQ(all[w[15] + i], expect) << "sample word " << i;
    }
    // Any 32 bits of the stream read from two words match the sampler's own read.
    for (u64 bit = 0; bit + 32 <= 8ull * (S - ANIM_SAMPLE_BITS_SLACK); bit += 7) {
        u64 pair = (u64)all[w[15] + bit / 32] << 32 | all[w[15] + bit / 32 + 1];
        u32 from_words = (u32)(pair << (bit % 32) >> 32);
        EXPECT_EQ(from_words, animation_blob_bits_read(v.bits, bit, 32)) << "bit " << bit;
    }
}

TEST_F(AnimationGpuClip, trailing_sample_bytes_sit_in_the_high_byte_first) {
    // The repacking on five bytes: two words of stream, the fifth byte on top of the second.
    const AnimationBlobAsset* asset = gpu_anim_test_mixed_clip(arena.get());
    u32 S = blob_ptr_count(&asset->sample_bits);
    GpuAnimClip clip = gpu_anim_clip_register(sys, asset);
    const u32* w = words(gpu_anim_clip_get(sys, clip)->words_offset);
    AnimationClipView v = animation_clip_view(asset);
    u32 last = (S - 1) / 4;
    EXPECT_EQ(sys->words.data[w[15] + last] >> (8 * (3 - (S - 1) % 4)) & 0xFF, v.bits[S - 1]);
    EXPECT_EQ(sys->words.data[w[15] + (S + 3) / 4], 0u);
    EXPECT_EQ(sys->words.data[w[15] + (S + 3) / 4 + 1], 0u);
}

// The decoding the compute programs do, from the clip's words alone: descriptors, bytes packed
// four to a word, and 32-bit stream reads made of two word reads.
struct ClipWordsReader {
    const u32* all;  // the word store
    const u32* w;    // the clip's first word
    u32 byte(u32 table, u32 i) const { return all[w[table] + i / 4] >> (8 * (i % 4)) & 0xFF; }
    u32 bits(u64 bit, u32 width) const {
        if (!width) return 0;
        const u32* stream = all + w[15];
        u64 pair = (u64)stream[bit / 32] << 32 | stream[bit / 32 + 1];
        u32 word = (u32)(pair << (bit % 32) >> 32);
        return width == 32 ? word : word >> (32 - width);
    }
    void track(u32 t, u32 k, f32 out[4]) const {
        u32 J = w[3], P = w[4], A = w[5], M = w[6], d = all[w[7] + t];
        u32 nc = animation_track_components(t, J);
        bool rotation = t < 3 * J && t % 3 == 1;
        f32 v[3] = {};
        u32 index = 0;
        if (d >> 31) {
            u32 a = d & 0xFFFF, c0 = d >> 16 & 0x3FFF, s = 0;
            for (u32 g = 1; g < P; g++)
                if (all[w[11] + g] <= k) s = g;
            u32 rate = byte(10, s * A + a), width = rate & ANIM_RATE_WIDTH_MASK;
            u64 b = (u64)all[w[13] + s] + (u64)(k - all[w[11] + s]) * all[w[12] + s] + all[w[16] + s * A + a];
            for (u32 i = 0; i < nc; i++) {
                u32 c = c0 + i;
                if (width == ANIM_RATE_RAW) {
                    v[i] = gpu_anim_test_f32(bits(b, 32));
                    b += 32;
                    continue;
                }
                u32 q = bits(b, width);
                b += width;
                f32 u = width ? (f32)q / (f32)((1u << width) - 1) : 0.0f;
                f32 lo = gpu_anim_test_f32(all[w[9] + 2 * c]), extent = gpu_anim_test_f32(all[w[9] + 2 * c + 1]);
                v[i] = lo + extent * ((f32)byte(14, 2 * (s * M + c)) + u * (f32)byte(14, 2 * (s * M + c) + 1)) / 255.0f;
            }
            if (rotation) index = rate & ANIM_RATE_INDEX_CONSTANT ? rate >> ANIM_RATE_INDEX_SHIFT & 3 : bits(b, 2);
        } else if (d >> 30 & 1) {
            for (u32 i = 0; i < nc; i++) v[i] = gpu_anim_test_f32(all[w[8] + (d & 0xFFFF) + i]);
            index = d >> 16 & 3;
        } else {
            out[0] = out[1] = out[2] = out[3] = 0.0f;
            if (rotation) out[3] = 1.0f;
            if (t < 3 * J && t % 3 == 2) out[0] = 1.0f;
            return;
        }
        if (rotation) {
            anim_quat_restore(v, index, out);
            return;
        }
        out[0] = v[0], out[1] = nc > 1 ? v[1] : 0.0f, out[2] = nc > 2 ? v[2] : 0.0f, out[3] = 0.0f;
    }
};

TEST_F(AnimationGpuClip, every_track_decodes_from_the_words_as_the_blob_reader_decodes_it) {
    // Several segments; rotations with a per-sample dropped index, a held channel, a curve.
    AnimFixtureClip c(3, 2, 40);
    c.length = 3.0f;
    for (u32 k = 0; k < c.N; k++) {
        f32 a = 0.15f * (f32)k, s = sinf(a * 0.5f), co = cosf(a * 0.5f);
        c.set(0, k, sinf(a), 0.5f * (f32)k, -2.0f);
        c.set(1, k, s * 0.6f, s * 0.8f, 0.0f, co);
        c.set(2, k, 1.0f + 0.01f * (f32)k);
        c.set(4, k, 0.0f, co, s, 0.0f);
        c.set(6, k, 3.0f, 2.0f, 1.0f);
        c.set(9, k, (f32)(k % 7) / 7.0f);
        c.set(10, k, (f32)(k / 10));
    }
    c.step[10] = 1;
    const AnimationBlobAsset* asset = anim_test_encode(c, arena.get(), {"J0", "J1", "J2"}, {"M", "a", "M", "b"});
    ASSERT_NE(asset, nullptr);
    ASSERT_GT(asset->segment_count, 1u);
    GpuAnimClip clip = gpu_anim_clip_register(sys, asset);
    ASSERT_NE(clip, 0u);
    ClipWordsReader words_reader = {sys->words.data, words(gpu_anim_clip_get(sys, clip)->words_offset)};
    AnimationBlobReader reader;
    animation_blob_reader_init(&reader, asset, arena.get());
    u32 T = 3 * asset->joint_count + asset->curve_count;
    for (u32 k = 0; k < asset->num_samples; k++)
        for (u32 t = 0; t < T; t++) {
            f32 from_words[4], from_blob[4];
            words_reader.track(t, k, from_words);
            animation_blob_track_value(&reader, t, k, from_blob);
            for (u32 i = 0; i < 4; i++)
                ASSERT_EQ(from_words[i], from_blob[i]) << "track " << t << " sample " << k << " component " << i;
        }
}

// A copy of a clip blob that a test may damage.
struct ClipCopy {
    std::vector<u64> storage;
    AnimationBlobAsset* clip;
    explicit ClipCopy(const AnimationBlobAsset* from) {
        storage.resize((from->header.asset_size + 7) / 8);
        memcpy(storage.data(), from, from->header.asset_size);
        clip = (AnimationBlobAsset*)storage.data();
    }
};

TEST_F(AnimationGpuClip, a_clip_failing_validation_is_refused_before_any_word_is_copied) {
    const AnimationBlobAsset* good = gpu_anim_test_mixed_clip(arena.get());
    ClipCopy stride(good), offset(good), version(good), outside(good);
    // Counts that match but contents the GPU would follow out of the clip: a stride that no
    // longer sums the track widths, a bit offset past the stream, an array pointing outside.
    ((u32*)animation_clip_view(stride.clip).stride)[0] += 1;
    ((u32*)animation_clip_view(offset.clip).bit_offset)[0] = 0x7FFFFFF0u;
    outside.clip->segment_starts.offset += 1 << 20;
    version.clip->segment_track_bit_offset.size = 0;
    ClipCopy no_joints(good);
    no_joints.clip->joint_count = 0;
    ClipCopy counts(good);
    counts.clip->segment_stride.size += 4;
    // 16384 animated components no longer fit the descriptor's 14 bits (the arrays sized to match).
    ClipCopy wide(good);
    wide.clip->animated_comp_count = 16384;
    wide.clip->clip_ranges.size = 2 * 16384 * 4;
    wide.clip->segment_ranges.size = 2 * 16384 * good->segment_count;
    std::string wide_message = "gpu_anim_clip_register: " + std::to_string(blob_ptr_count(&good->constant_values)) +
                               " constant comps, " + std::to_string(good->animated_track_count) +
                               " animated tracks, 16384 animated comps exceed the track descriptor (65535, 65535, "
                               "16383)";
    struct Row {
        const AnimationBlobAsset* clip;
        const char* message;  // the start of the line
    } rows[] = {
        {wide.clip, wide_message.c_str()},
        {nullptr, "gpu_anim_clip_register: no clip"},
        {no_joints.clip, "gpu_anim_clip_register: no clip"},
        {counts.clip, "gpu_anim_clip_register: inconsistent clip arrays"},
        {version.clip,
         "gpu_anim_clip_register: the clip has no segment_track_bit_offset table (cooked before version 37)"},
        {stride.clip, "gpu_anim_clip_register: inconsistent clip arrays ("},
        {offset.clip, "gpu_anim_clip_register: inconsistent clip arrays ("},
        {outside.clip, "gpu_anim_clip_register: inconsistent clip arrays ("},
    };
    u64 free_before = oa_storage_report(&sys->words.ranges);
    for (const Row& r : rows) {
        TestLogCapture log;
        EXPECT_EQ(gpu_anim_clip_register(sys, r.clip), 0u) << r.message;
        ASSERT_EQ(log.lines.size(), 1u) << r.message;
        EXPECT_EQ(log.last().rfind(r.message, 0), 0u) << log.last();
        EXPECT_EQ(sys->clips.count, 0u);
        EXPECT_EQ(oa_storage_report(&sys->words.ranges), free_before);
    }
    EXPECT_NE(gpu_anim_clip_register(sys, good), 0u);
    for (u32 i = 1; i < sys->max_clips; i++) ASSERT_NE(gpu_anim_clip_register(sys, good), 0u);
    TestLogCapture log;
    EXPECT_EQ(gpu_anim_clip_register(sys, good), 0u);
    EXPECT_EQ(log.last(), "gpu_anim_clip_register: 8 clips registered, raise GpuAnimDesc.max_clips");
}

TEST_F(AnimationGpuClip, a_word_store_too_small_refuses_without_half_registering) {
    GpuAnimDesc d = small_desc();
    d.word_reserve = 16, d.word_limit = 64;
    GpuAnimSystem* tiny = gpu_anim_create(counting.get(), &d);
    // A small rig fits, the store growing past its reserve to hold it; the clip after it does not.
    EXPECT_NE(gpu_anim_rig_register(tiny, build(gpu_anim_test_chain(1))), 0u);
    EXPECT_EQ(tiny->words.committed, 64u);
    const AnimationBlobAsset* asset = gpu_anim_test_mixed_clip(arena.get());
    TestLogCapture log;
    EXPECT_EQ(gpu_anim_clip_register(tiny, asset), 0u);
    EXPECT_NE(log.last().find("raise GpuAnimDesc.word_limit (64)"), std::string::npos) << log.last();
    EXPECT_EQ(tiny->clips.count, 0u);
    gpu_anim_destroy(tiny);
}

}  // namespace

// ---- Culling uniforms ----

TEST(AnimationGpu, cull_block_places_views_cascades_bands_and_limits_at_their_words) {
    TestArena arena;
    GpuAnimRateDesc rate = {{0.5f, 0.1f, 0.01f}, {1, 0, 3, 200}, 7};
    GpuAnimDesc d = {};
    d.max_entities = 8, d.max_rigs = 3, d.update_rate = &rate;
    GpuAnimSystem* sys = gpu_anim_create(arena.get(), &d);
    sys->high_water = 5;
    struct Row {
        const char* what;
        u64 frame;
        u32 camera, cascades, hold;
        f32 tangent;
        u32 stamp, views, cascade_words;
        f32 extent;
    };
    const Row rows[] = {
        {"a camera and two cascades", 41, 1, 2, 1, 0.75f, 42, 1, 2, 0.75f},
        {"no camera: no view planes", 0, 0, 0, 0, 2.0f, 1, 0, 0, 2.0f},
        {"six cascades are cut to four; a flat tangent span is kept above zero", 4294967279ull, 1, 6, 0, 0.0f,
         4294967280u, 1, 4, 0.0001f},
        {"the stamp wraps past zero", 4294967280ull, 1, 1, 0, 1.0f, 1, 1, 1, 1.0f},
    };
    for (const Row& row : rows) {
        GpuAnimFrame f = {};
        f.frame = row.frame, f.has_camera = row.camera, f.cascade_count = row.cascades, f.tangent_extent = row.tangent;
        for (u32 i = 0; i < 24; i++) (&f.view_planes[0][0])[i] = 1.0f + (f32)i;
        for (u32 i = 0; i < 96; i++) (&f.cascade_planes[0][0][0])[i] = 100.0f + (f32)i;
        f.camera_position[0] = 4, f.camera_position[1] = 5, f.camera_position[2] = 6;
        u32 w[168];
        memset(w, 0xAB, sizeof w);
        gpu_anim_cull_uniforms(sys, &f, row.hold, w);
        for (u32 i = 0; i < 48; i++)
            EXPECT_EQ(gpu_anim_test_f32(w[i]), i < 24 && row.camera ? 1.0f + (f32)i : 0.0f) << row.what << " " << i;
        for (u32 i = 0; i < 96; i++)
            EXPECT_EQ(gpu_anim_test_f32(w[48 + i]), i < 24 * row.cascade_words ? 100.0f + (f32)i : 0.0f)
                << row.what << " cascade word " << i;
        EXPECT_EQ(gpu_anim_test_f32(w[144]), 4.0f) << row.what;
        EXPECT_EQ(gpu_anim_test_f32(w[146]), 6.0f) << row.what;
        EXPECT_EQ(gpu_anim_test_f32(w[147]), row.extent) << row.what;
        EXPECT_EQ(gpu_anim_test_f32(w[148]), 0.5f) << row.what;
        EXPECT_EQ(gpu_anim_test_f32(w[150]), 0.01f) << row.what;
        EXPECT_EQ(w[151], 0u) << row.what;
        const u32 rest[] = {1, 0, 3, 200, 5, row.stamp, row.hold, row.views, row.cascade_words, 1, 7, 3, 8};
        for (u32 i = 0; i < 13; i++) EXPECT_EQ(w[152 + i], rest[i]) << row.what << " word " << 152 + i;
        EXPECT_EQ(gpu_anim_test_f32(w[165]), 0.0001f) << row.what;
        EXPECT_EQ(gpu_anim_test_f32(w[166]), 0.001f) << row.what;
        EXPECT_EQ(w[167], 0u) << row.what;
    }
    gpu_anim_destroy(sys);
}

// ---- Renderer attachment ----

namespace {

struct AnimationGpuAttach : RendererTest {
    TestArena arena;
    RendererState other;
    GpuAnimSystem* sys = nullptr;
    // The test pipeline with its shadow pass also writing the bone palettes (resource bit 7), as
    // the built-in pipeline's before-shadows pass does.
    static void with_pipeline(RendererState* renderer) {
        RendererPipelineDesc d = renderer_test_pipeline_desc();
        d.passes[0].writes |= 1u << 7;
        renderer->main_pipeline = renderer_register_pipeline(renderer, &d);
    }
    void SetUp() override {
        RendererTest::SetUp();
        with_pipeline(&r);
        renderer_test_state_init(&other);
        with_pipeline(&other);
        GpuAnimDesc desc = {};
        desc.max_entities = 4, desc.max_rigs = 2;
        sys = gpu_anim_create(arena.get(), &desc);
    }
    void TearDown() override {
        gpu_anim_destroy(sys);
        renderer_features_release(&other);
        renderer_test_state_release(&other);
        RendererTest::TearDown();
    }
};

}  // namespace

TEST_F(AnimationGpuAttach, attaching_twice_or_to_a_second_renderer_is_refused_until_the_first_is_gone) {
    TestLogCapture log;
    gpu_anim_attach_to_renderer(sys, &r);
    ASSERT_NE(sys->feature, 0u);
    EXPECT_EQ(renderer_find_feature(&r, "qv_gpu_anim"), sys->feature);
    const RendererFeatureSlot* slot = renderer_feature_slot(&r, sys->feature);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->order, -1000000);
    EXPECT_EQ(slot->writes, 128u);
    EXPECT_EQ(slot->reads, 0u);
    for (u32 phase = 0; phase < RENDERER_PHASE_COUNT; phase++)
        EXPECT_EQ(slot->record[phase] != nullptr, phase == RENDERER_PHASE_BEFORE_SHADOWS) << phase;
    EXPECT_EQ(slot->required_compute_count, GPU_ANIM_PIPELINES);

    struct Step {
        RendererState* renderer;
        bool detach_first;
        const char* refusal;  // null: attached afterwards
    };
    const Step steps[] = {
        {&r, false, "gpu_anim_attach_to_renderer: already attached"},
        {&r, true, nullptr},
        {&other, true, "gpu_anim_attach_to_renderer: the system's entities belong to another renderer"},
    };
    for (const Step& s : steps) {
        size_t before = log.lines.size();
        if (s.detach_first) {
            gpu_anim_detach_from_renderer(sys, &r);
            EXPECT_EQ(sys->feature, 0u);
            EXPECT_EQ(renderer_find_feature(&r, "qv_gpu_anim"), 0u);
            EXPECT_EQ(sys->renderer, &r) << "the system keeps naming its renderer";
        }
        gpu_anim_attach_to_renderer(sys, s.renderer);
        if (s.refusal) {
            ASSERT_EQ(log.lines.size(), before + 1);
            EXPECT_EQ(log.last(), s.refusal);
        } else {
            EXPECT_EQ(log.lines.size(), before);
            EXPECT_NE(sys->feature, 0u);
        }
    }
    // Once the first renderer is destroyed, its destroy callback frees the system for another.
    gpu_anim_attach_to_renderer(sys, &r);
    ASSERT_NE(sys->feature, 0u);
    renderer_features_release(&r);  // what destroying the renderer does to its features
    renderer_test_state_release(&r);
    EXPECT_EQ(sys->renderer, nullptr);
    EXPECT_EQ(sys->feature, 0u);
    renderer_test_state_init(&r);
    with_pipeline(&r);
    gpu_anim_attach_to_renderer(sys, &other);
    EXPECT_NE(sys->feature, 0u);
    EXPECT_EQ(sys->renderer, &other);
}

// An entity of a renderer's instance makes the system serve that renderer: an instance of another
// is refused; a view made by hand names no renderer and is taken.
TEST_F(AnimationGpuAttach, entities_of_a_second_renderer_are_refused_once_the_system_serves_one) {
    AnimTestModel m = gpu_anim_test_chain(2);
    GpuAnimRig rig = gpu_anim_rig_register(sys, m.build(arena.get()));
    ASSERT_NE(rig, 0u);
    GpuAnimEntityDesc d = {};
    d.rig = rig, d.instance = 1;
    d.transform.rotation[3] = 1.0f;
    d.transform.scale[0] = d.transform.scale[1] = d.transform.scale[2] = 1.0f;
    GpuAnimInstanceView mine = GpuAnimFixture::instance(64), theirs = mine, by_hand = mine;
    mine.renderer = &r, theirs.renderer = &other;
    ASSERT_NE(gpu_anim_entity_create(sys, &mine, &d), 0u);
    EXPECT_EQ(sys->renderer, &r) << "the system serves the first entity's renderer";
    TestLogCapture log;
    EXPECT_EQ(gpu_anim_entity_create(sys, &theirs, &d), 0u);
    EXPECT_EQ(log.last(), "gpu_anim_entity_create: the system already serves another renderer");
    EXPECT_NE(gpu_anim_entity_create(sys, &by_hand, &d), 0u);
    EXPECT_EQ(gpu_anim_entity_count(sys), 2u);
    EXPECT_EQ(sys->renderer, &r);
}

// The component of the module's vocabulary, as scenes and tools read it.
TEST(AnimationGpuTypes, the_component_and_the_terrain_reference_are_described_field_by_field) {
    const TypeDesc& a = ecs_gpu_animation_type;
    EXPECT_STREQ(a.name, "EcsGpuAnimation");
    EXPECT_EQ(a.size, 24u);
    ASSERT_EQ(a.field_count, 1u);
    EXPECT_STREQ(a.fields[0].name, "animation");
    EXPECT_EQ(a.fields[0].type, (u32)FIELD_TYPE_ASSET_REF);
    ASSERT_NE(a.fields[0].element_type, nullptr);
    EXPECT_STREQ(a.fields[0].element_type->name, "AnimationBlobAsset");
    const TypeDesc& t = ecs_terrain_ref_type;
    EXPECT_STREQ(t.name, "EcsTerrainRef");
    EXPECT_EQ(t.size, 36u);
    ASSERT_EQ(t.field_count, 4u);
    const struct {
        const char* name;
        u32 type, offset;
    } fields[] = {{"terrain", FIELD_TYPE_ASSET_REF, 0},
                  {"grid_dim", FIELD_TYPE_U32, 24},
                  {"lod_levels", FIELD_TYPE_U32, 28},
                  {"collider", FIELD_TYPE_B32, 32}};
    for (u32 i = 0; i < 4; i++) {
        EXPECT_STREQ(t.fields[i].name, fields[i].name);
        EXPECT_EQ(t.fields[i].type, fields[i].type) << fields[i].name;
        EXPECT_EQ(t.fields[i].offset, fields[i].offset) << fields[i].name;
    }
    EXPECT_STREQ(t.fields[0].element_type->name, "TerrainBlobAsset");
}
