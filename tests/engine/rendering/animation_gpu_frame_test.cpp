// The GPU animation frame pass on lavapipe with validation: palettes and morph weights of 1 to 4
// blended clips (looping, held at the end, backwards, cross-fading, through a joint map, all
// weights zero) against the CPU path (the library's sampler and accumulator, then its skinning
// matrices); the flat path of a rig above 256 joints; culling by view and cascade with the
// update-rate bands, the hold list and the reset bit (lists compared as sets); slots reused
// between frames; a frame whose pipelines are still compiling; and a gpu_animated instance of a
// renderer animating in the renderer's own frame.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/animation_gpu.h"
#include "engine/rendering/animation_gpu_test_util.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_model_instances.h"
#include "engine/rendering/renderer_models.h"
#include "instances_test_util.h"

extern const GpuShaderRecordTable rendering_shader_records;

namespace {

constexpr u32 kPaletteHalf = 512;  // matrices per half of the test palette
constexpr u32 kWeightsHalf = 256;
constexpr u32 kSentinel = 0x7FC00001u;  // a NaN no pass writes

// A binding's clip and the library's remap of it to the model: what the CPU path samples with.
struct Bound {
    const AnimationBlobAsset* clip;
    AnimationRemap* remap;
};

// The CPU path for one entity now: each entry of positive weight sampled at its clip time by the
// library (through the clip's remap), summed by the accumulator, normalised, then turned into
// skinning matrices; morph weights from the same sum. Identity matrices and zero weights when no
// entry weighs anything.
void cpu_twin(const GpuAnimSystem* sys, const std::map<GpuAnimBinding, Bound>& bound, GpuAnimEntity handle,
              const ModelBlobAsset* model, std::vector<f32>* matrices, std::vector<f32>* morphs) {
    const GpuAnimEntityRecord* e = gpu_anim_entity_get(sys, handle);
    const GpuAnimRigRecord* r = gpu_anim_rig_get(sys, e->rig);
    u32 n = r->joint_count, P = r->palette_size, M = r->morph_target_count;
    std::vector<JointPose> poses(n);
    morphs->assign(M, 0.0f);
    AnimationAccumulator acc;
    animation_accumulator_init(&acc, poses.data(), n);
    if (M) animation_accumulator_set_curves(&acc, morphs->data(), M);
    f32 now = gpu_anim_now(sys);
    for (u32 k = 0; k < e->entry_count; k++) {
        const GpuAnimBlendEntry* x = &e->entries[k];
        const Bound& b = bound.at(x->binding);
        f32 w = gpu_anim_entry_weight_at(x, now);
        if (!(w > 0.0f)) continue;
        AnimationState st = anim_test_state(b.clip, gpu_anim_entry_time_at(x, b.clip->length, now), w);
        st.remap = b.remap;
        animation_accumulate(&acc, &st);
    }
    matrices->assign(12ull * P, 0.0f);
    if (!acc.has_content) {
        for (u32 m = 0; m < P; m++) (*matrices)[12 * m] = (*matrices)[12 * m + 5] = (*matrices)[12 * m + 10] = 1;
        return;
    }
    animation_accumulator_normalize(&acc);
    AnimationPose pose = {};
    pose.joint_count = n, pose.local = poses.data();
    pose.skin_matrices = matrices->data(), pose.skin_capacity = P;
    animation_poses_to_matrices(&pose, model);
}

struct AnimationGpuFrame : GpuValidatedDeviceTest {
    TestArena arena;
    AnimCountingAllocator counting{arena.get()};
    GpuAnimSystem* sys = nullptr;
    std::vector<AnimTestModel*> models;
    GpuBuffer palette = 0, weights = 0;
    std::map<GpuAnimBinding, Bound> bound;

    void make(const GpuAnimDesc& d) {
        sys = gpu_anim_create(counting.get(), &d);
        ASSERT_NE(sys, nullptr);
        ASSERT_EQ(sys->gpu_ready, 1u);
        std::vector<u32> fill(2 * kPaletteHalf * 12, kSentinel);
        GpuBufferDesc pd = {
            GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, (u32)fill.size() * 4, 4, fill.data(), 1, "test palette", 0};
        palette = gpu_make_buffer(&pd);
        GpuBufferDesc wd = {
            GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, 2 * kWeightsHalf * 4, 4, fill.data(), 1, "test weights", 0};
        weights = gpu_make_buffer(&wd);
    }
    void TearDown() override {
        for (auto& b : bound) animation_remap_destroy(arena.get(), b.second.remap);
        gpu_anim_destroy(sys);
        if (palette) gpu_destroy_buffer(palette);
        if (weights) gpu_destroy_buffer(weights);
        for (AnimTestModel* m : models) delete m;
        GpuValidatedDeviceTest::TearDown();
    }
    const ModelBlobAsset* build(const AnimTestModel& m) {
        models.push_back(new AnimTestModel(m));
        return models.back()->build(arena.get());
    }
    GpuAnimBinding bind(const ModelBlobAsset* model, GpuAnimRig rig, const AnimationBlobAsset* clip) {
        GpuAnimClip c = gpu_anim_clip_register(sys, clip);
        EXPECT_NE(c, 0u);
        GpuAnimBinding b = gpu_anim_bind(sys, model, rig, clip, c);
        EXPECT_NE(b, 0u);
        bound[b] = {clip, animation_remap_create(arena.get(), clip, model)};
        return b;
    }
    // An entity whose palette starts at `offset` and whose one LOD's morph weights start at `weights_at`.
    GpuAnimEntity entity(GpuAnimRig rig, u32 offset, u32 weights_at, u32 targets, const f32 position[3] = nullptr) {
        GpuAnimLodMesh mesh = {1, 1, targets, weights_at};
        GpuAnimInstanceView v = {1, 1, 1, offset, 2 * kPaletteHalf, 1, 1, &mesh, nullptr};
        GpuAnimEntityDesc d = {};
        d.rig = rig, d.instance = 1;
        d.transform.rotation[3] = 1.0f;
        d.transform.scale[0] = d.transform.scale[1] = d.transform.scale[2] = 1.0f;
        if (position) memcpy(d.transform.position, position, 12);
        return gpu_anim_entity_create(sys, &v, &d);
    }
    // A frame with a view that sees every box within 1000 units.
    GpuAnimFrame frame(u64 counter) {
        GpuAnimFrame f = {};
        f.frame = counter;
        f.has_camera = 1;
        const f32 planes[6][4] = {{1, 0, 0, 1000},  {-1, 0, 0, 1000}, {0, 1, 0, 1000},
                                  {0, -1, 0, 1000}, {0, 0, 1, 1000},  {0, 0, -1, 1000}};
        memcpy(f.view_planes, planes, sizeof planes);
        f.tangent_extent = 1.0f;
        f.palette = palette;
        f.weights = weights;
        f.weights_current = 0, f.weights_previous = kWeightsHalf;
        return f;
    }
    struct Result {
        u32 recorded = 0;
        std::vector<f32> palette, weights;
        std::vector<u32> list, meta;
    };
    Result run(const GpuAnimFrame& f) {
        Result r;
        gpu_begin_frame();
        r.recorded = gpu_anim_record_frame(sys, &f);
        for (GpuBuffer b : {palette, weights, sys->list_buffer, sys->meta_buffer}) gpu_queue_buffer_read(b);
        gpu_end_frame();
        gpu_wait_idle();
        r.palette.resize(2 * kPaletteHalf * 12), r.weights.resize(2 * kWeightsHalf);
        r.list.resize(2 * sys->max_entities), r.meta.resize(sys->max_rigs + 1);
        EXPECT_NE(gpu_get_buffer_read(palette, 0, r.palette.data(), (u32)r.palette.size() * 4), 0u);
        EXPECT_NE(gpu_get_buffer_read(weights, 0, r.weights.data(), (u32)r.weights.size() * 4), 0u);
        EXPECT_NE(gpu_get_buffer_read(sys->list_buffer, 0, r.list.data(), (u32)r.list.size() * 4), 0u);
        EXPECT_NE(gpu_get_buffer_read(sys->meta_buffer, 0, r.meta.data(), (u32)r.meta.size() * 4), 0u);
        return r;
    }
    void cpu_twin(GpuAnimEntity handle, const ModelBlobAsset* model, std::vector<f32>* matrices,
                  std::vector<f32>* morphs) {
        ::cpu_twin(sys, bound, handle, model, matrices, morphs);
    }
    // The entity's palette in one half of a read-back palette.
    static std::vector<f32> palette_of(const Result& r, u32 base, u32 offset, u32 count) {
        auto at = r.palette.begin() + 12ull * (base + offset);
        return std::vector<f32>(at, at + 12ull * count);
    }
};

bool near_all(const std::vector<f32>& got, const std::vector<f32>& want, f32 tolerance, std::string* where) {
    for (size_t i = 0; i < want.size(); i++)
        if (!(fabsf(got[i] - want[i]) <= tolerance * fmaxf(1.0f, fabsf(want[i])))) {
            *where =
                "value " + std::to_string(i) + ": " + std::to_string(got[i]) + " against " + std::to_string(want[i]);
            return false;
        }
    return true;
}

// Five joints in a chain under a turned, scaled armature, two skin binds, one mesh with three
// morph targets.
AnimTestModel skinned_chain(u32 n) {
    AnimTestModel m = gpu_anim_test_chain(n);
    m.armature_translation[0] = 1.0f, m.armature_translation[1] = -2.0f, m.armature_translation[2] = 0.5f;
    const f32 half = 0.2588190f;  // sin(15 degrees): a 30-degree turn about y
    m.armature_rotation[1] = half, m.armature_rotation[3] = sqrtf(1.0f - half * half);
    m.armature_scale = 1.5f;
    for (u32 i = 0; i < n; i++) m.joints[i].radius = 0.25f;
    if (n > 3) {
        SkinBindBlobAsset a = {}, b = {};
        a.joint = 1, b.joint = 3;
        for (SkinBindBlobAsset* s : {&a, &b}) {
            f32 identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
            memcpy(s->inverse_bind_matrix, identity, sizeof identity);
            s->bound_radius = 0.5f;
        }
        a.inverse_bind_matrix[13] = -0.5f, b.inverse_bind_matrix[12] = -3.0f, b.inverse_bind_matrix[14] = 0.25f;
        m.binds = {a, b};
        m.meshes = {{"Body", {"a", "b", "c"}}};
    }
    return m;
}

// A clip over the model's joints (names in `names` order) in which every track moves with a
// phase of its own, the last joint's scale held constant; curves "Body"/"a" and "Body"/"c".
const AnimationBlobAsset* moving_clip(Allocator* alloc, const std::vector<const char*>& names, f32 phase, f32 length) {
    u32 J = (u32)names.size();
    AnimFixtureClip c(J, 2, 24);
    c.length = length;
    for (u32 k = 0; k < c.N; k++) {
        f32 a = phase + 0.27f * (f32)k;
        for (u32 j = 0; j < J; j++) {
            f32 b = a + 0.6f * (f32)j, s = sinf(0.5f * b), co = cosf(0.5f * b);
            c.set(3 * j, k, 1.0f + 0.3f * sinf(b), 0.2f * cosf(b), 0.1f * (f32)j);
            const f32 axis[3] = {0.48f, 0.6f, 0.64f};
            c.set(3 * j + 1, k, axis[0] * s, axis[1] * s, axis[2] * s, co);
            c.set(3 * j + 2, k, j + 1 == J ? 1.25f : 1.0f + 0.1f * sinf(b));
        }
        c.set(3 * J, k, 0.5f + 0.5f * sinf(a));
        c.set(3 * J + 1, k, 0.25f * (f32)(k % 5));
    }
    return anim_test_encode(c, alloc, names, {"Body", "a", "Body", "c"});
}

GpuAnimDesc frame_desc() {
    GpuAnimDesc d = {};
    d.max_entities = 16, d.max_rigs = 4, d.max_clips = 16, d.max_bindings = 16;
    d.word_reserve = 4096, d.word_limit = 1u << 20;
    return d;
}

}  // namespace

TEST_F(AnimationGpuFrame, palettes_and_morph_weights_equal_the_cpu_path_for_one_to_four_clips) {
    make(frame_desc());
    const ModelBlobAsset* model = build(skinned_chain(5));
    GpuAnimRig rig = gpu_anim_rig_register(sys, model);
    ASSERT_NE(rig, 0u);
    const std::vector<const char*> names = {"J0", "J1", "J2", "J3", "J4"};
    GpuAnimBinding clips[4];
    for (u32 i = 0; i < 3; i++) clips[i] = bind(model, rig, moving_clip(arena.get(), names, 0.7f * (f32)i, 2.0f + i));
    // The fourth clip lists the joints in another order: the binding carries a joint map.
    clips[3] = bind(model, rig, moving_clip(arena.get(), {"J3", "J1", "J4", "J0", "J2"}, 2.0f, 1.5f));
    ASSERT_NE(sys->words.data[gpu_anim_binding_get(sys, clips[3])->words_offset + 1], GPU_ANIM_NONE);

    struct Case {
        const char* what;
        u32 count;
        f32 weight[4];
        f32 time[4];
        u32 loop;
        f32 speed;
        f32 fade_in;  // > 0: clip 1 is then played over the blend with this fade
    };
    const Case cases[] = {
        {"one clip", 1, {1}, {0.3f}, 0, 1, 0},
        {"two clips at a quarter and three quarters", 2, {0.25f, 0.75f}, {0.1f, 1.2f}, 0, 1, 0},
        {"three looping clips past their ends", 3, {0.5f, 0.3f, 0.2f}, {1.9f, 2.7f, 3.5f}, 1, 1.7f, 0},
        {"four clips, one through the joint map", 4, {0.4f, 0.1f, 0.3f, 0.2f}, {0.5f, 0.6f, 0.7f, 0.8f}, 1, 1, 0},
        {"held at the end of a clip", 1, {1}, {9.0f}, 0, 1, 0},
        {"played backwards", 2, {0.6f, 0.4f}, {1.0f, 1.4f}, 0, -1, 0},
        {"cross-fading into another clip", 2, {0.7f, 0.3f}, {0.2f, 0.4f}, 1, 1, 0.5f},
        {"every weight zero", 2, {0, 0}, {0.2f, 0.4f}, 0, 1, 0},
    };
    const u32 count = sizeof cases / sizeof cases[0];
    GpuAnimEntity entities[count];
    for (u32 i = 0; i < count; i++) {
        const Case& c = cases[i];
        entities[i] = entity(rig, 1 + 8 * i, 3 * i, 3);
        ASSERT_NE(entities[i], 0u) << c.what;
        GpuAnimBlendDesc blend[4] = {};
        for (u32 k = 0; k < c.count; k++) blend[k] = {clips[k], c.weight[k], c.speed, c.loop, c.time[k]};
        gpu_anim_set_blend(sys, entities[i], blend, c.count, 0.0f);
        if (c.fade_in > 0.0f) {
            GpuAnimPlayDesc p = {1.0f, 1, 0.9f, c.fade_in};
            gpu_anim_play(sys, entities[i], clips[1], &p);
        }
    }
    // Two frames inside the fade: the second uploads nothing, only the clock has moved.
    const f32 steps[] = {0.2f, 0.25f};
    for (u32 f = 0; f < 2; f++) {
        gpu_anim_update(sys, steps[f]);
        Result r = run(frame(f));
        ASSERT_EQ(r.recorded, 1u);
        ASSERT_EQ(r.meta[handle_slot(rig)], count);
        for (u32 i = 0; i < count; i++) {
            std::vector<f32> want, morphs;
            cpu_twin(entities[i], model, &want, &morphs);
            std::string where;
            EXPECT_TRUE(near_all(palette_of(r, 0, 1 + 8 * i, 7), want, 1e-5f, &where))
                << cases[i].what << ", frame " << f << ": " << where;
            std::vector<f32> got(r.weights.begin() + 3 * i, r.weights.begin() + 3 * i + 3);
            EXPECT_TRUE(near_all(got, morphs, 1e-5f, &where))
                << cases[i].what << " weights, frame " << f << ": " << where;
        }
    }
}

TEST_F(AnimationGpuFrame, a_rig_above_256_joints_takes_the_flat_path_and_equals_the_cpu_path) {
    GpuAnimDesc d = frame_desc();
    d.word_limit = 1u << 22;
    make(d);
    const u32 n = 300;
    AnimTestModel chain = gpu_anim_test_chain(n);
    // Every 60th joint starts a new branch from the root, so that chains and roots both appear.
    for (u32 i = 60; i < n; i += 60) chain.joints[i].parent = 0;
    const ModelBlobAsset* model = build(chain);
    GpuAnimRig rig = gpu_anim_rig_register(sys, model);
    ASSERT_NE(rig, 0u);
    ASSERT_EQ(gpu_anim_rig_get(sys, rig)->group_size, 0u);
    std::vector<std::string> owned;
    std::vector<const char*> names = gpu_anim_test_joint_names(n, &owned);
    AnimFixtureClip c(n, 0, 8);
    c.length = 1.0f;
    for (u32 k = 0; k < c.N; k++)
        for (u32 j = 0; j < n; j += 7) {
            f32 a = 0.02f * (f32)(k + j);
            c.set(3 * j + 1, k, 0.0f, sinf(a), 0.0f, cosf(a));
            c.set(3 * j, k, 1.0f, 0.05f * (f32)k, 0.0f);
        }
    GpuAnimBinding b = bind(model, rig, anim_test_encode(c, arena.get(), names));
    GpuAnimEntity e[2] = {entity(rig, 1, 0, 0), entity(rig, 1 + n, 0, 0)};
    for (u32 i = 0; i < 2; i++) {
        ASSERT_NE(e[i], 0u);
        GpuAnimPlayDesc p = {1.0f, 1, 0.3f * (f32)i, 0.0f};
        gpu_anim_play(sys, e[i], b, &p);
    }
    gpu_anim_update(sys, 0.4f);
    Result r = run(frame(0));
    ASSERT_EQ(r.recorded, 1u);
    EXPECT_EQ(sys->flat_capacity, 900u) << "2 x 300 matrices needed, half as much again";
    for (u32 i = 0; i < 2; i++) {
        std::vector<f32> want, morphs;
        cpu_twin(e[i], model, &want, &morphs);
        std::string where;
        // The chain of up to 60 products runs in another order than the CPU's walk down it.
        EXPECT_TRUE(near_all(palette_of(r, 0, 1 + n * i, n), want, 1e-4f, &where)) << "entity " << i << ": " << where;
    }
    run(frame(1));
    EXPECT_EQ(sys->flat_capacity, 900u) << "the scratch is reused while it holds enough";
}

TEST_F(AnimationGpuFrame, culling_lists_what_the_views_see_with_the_update_rate_and_holds_the_rest) {
    GpuAnimRateDesc rate = {{0.5f, 0.1f, 0.01f}, {1, 2, 3, 4}, 5};
    GpuAnimDesc d = frame_desc();
    d.update_rate = &rate;
    make(d);
    const ModelBlobAsset* model = build(skinned_chain(3));
    GpuAnimRig rig = gpu_anim_rig_register(sys, model);
    GpuAnimBinding b = bind(model, rig, moving_clip(arena.get(), {"J0", "J1", "J2"}, 0.0f, 1.0f));
    // The view is the box x, y in [-50, 50], z in [-5000, 0]; cascade 0 the box x in [100, 200].
    // Each box has a radius of about 12.5, so the distances pick the size bands.
    struct Place {
        const char* what;
        f32 position[3];
        u32 visible;
        u32 interval;  // 0: never listed
    };
    const Place places[] = {
        {"near the camera", {0, 0, -4}, 1, 1},
        {"in the second band", {0, 0, -30}, 1, 2},
        {"in the third band", {0, 0, -300}, 1, 3},
        {"in the last band", {0, 0, -2000}, 1, 4},
        {"seen only by the cascade", {150, 0, -10}, 1, 5},
        {"outside every frustum", {400, 0, -10}, 1, 0},
        {"hidden", {0, 0, -5}, 0, 0},
    };
    const u32 count = sizeof places / sizeof places[0];
    GpuAnimEntity entities[count];
    u32 slots[count];
    for (u32 i = 0; i < count; i++) {
        entities[i] = entity(rig, 1 + 8 * i, 3 * i, 3, places[i].position);
        ASSERT_NE(entities[i], 0u);
        slots[i] = (u32)entities[i];
        gpu_anim_play(sys, entities[i], b, nullptr);
        gpu_anim_entity_set_visible(sys, entities[i], places[i].visible);
    }
    for (u32 frame_index = 0; frame_index < 7; frame_index++) {
        GpuAnimFrame f = frame(frame_index);
        const f32 view[6][4] = {{1, 0, 0, 50},  {-1, 0, 0, 50}, {0, 1, 0, 50},
                                {0, -1, 0, 50}, {0, 0, -1, 0},  {0, 0, 1, 5000}};
        memcpy(f.view_planes, view, sizeof view);
        f.cascade_count = 1;
        const f32 cascade[6][4] = {{1, 0, 0, -100}, {-1, 0, 0, 200}, {0, 1, 0, 50},
                                   {0, -1, 0, 50},  {0, 0, -1, 50},  {0, 0, 1, 50}};
        memcpy(f.cascade_planes[0], cascade, sizeof cascade);
        f.palette_half = kPaletteHalf;
        Result r = run(f);
        ASSERT_EQ(r.recorded, 1u);
        u32 stamp = gpu_anim_frame_stamp(frame_index);
        std::set<u32> want_eval, want_reset, want_hold, got_eval, got_reset, got_hold;
        for (u32 i = 0; i < count; i++) {
            u32 k = places[i].interval;
            if (!k) continue;
            bool skip = (stamp + slots[i]) % k != 0, seen_last = frame_index > 0;
            if (skip && seen_last)
                want_hold.insert(slots[i]);
            else
                (seen_last ? want_eval : want_reset).insert(slots[i]);
        }
        u32 first = sys->rig_table[4 * handle_slot(rig)];
        for (u32 p = 0; p < r.meta[handle_slot(rig)]; p++) {
            u32 entry = r.list[first + p];
            (entry >> 31 ? got_reset : got_eval).insert(entry & 0x7FFFFFFFu);
        }
        for (u32 p = 0; p < r.meta[sys->max_rigs]; p++) got_hold.insert(r.list[sys->max_entities + p]);
        EXPECT_EQ(got_eval, want_eval) << "frame " << frame_index;
        EXPECT_EQ(got_reset, want_reset) << "frame " << frame_index;
        EXPECT_EQ(got_hold, want_hold) << "frame " << frame_index;
        // Both halves carry the pose of an entity evaluated with the reset bit, and a held entity's
        // current half is its previous one; culled entities are never written.
        u32 current = (u32)(frame_index & 1) * kPaletteHalf, previous = kPaletteHalf - current;
        for (u32 i = 0; i < count; i++) {
            std::vector<f32> now_half = palette_of(r, current, 1 + 8 * i, 5),
                             last = palette_of(r, previous, 1 + 8 * i, 5);
            if (want_reset.count(slots[i]) || want_hold.count(slots[i])) {
                EXPECT_EQ(memcmp(now_half.data(), last.data(), now_half.size() * 4), 0) << places[i].what;
            }
            if (!places[i].interval) {
                u32 bits;
                memcpy(&bits, &now_half[0], 4);
                EXPECT_EQ(bits, kSentinel) << places[i].what;
            }
        }
        gpu_anim_update(sys, 1.0f / 60.0f);
    }
}

TEST_F(AnimationGpuFrame, reused_slots_leave_no_stale_palette_and_compiling_pipelines_skip_the_frame) {
    make(frame_desc());
    const ModelBlobAsset* model = build(skinned_chain(5));
    GpuAnimRig rig = gpu_anim_rig_register(sys, model);
    GpuAnimBinding b = bind(model, rig, moving_clip(arena.get(), {"J0", "J1", "J2", "J3", "J4"}, 0.0f, 2.0f));

    // A frame whose culling pipeline still compiles records nothing and keeps the queue.
    GpuAnimEntity first = entity(rig, 1, 0, 3);
    gpu_anim_play(sys, first, b, nullptr);
    GpuComputePipelineDesc slow = *gpu_shader_find_compute(&rendering_shader_records, "anim_cull");
    slow.compile_async = 1;
    gpu_hold_pipeline_compiles(true);
    GpuComputePipeline compiling = gpu_make_compute_pipeline(&slow);
    ASSERT_EQ(gpu_compute_pipeline_status(compiling), (u32)GPU_PIPELINE_COMPILING);
    GpuComputePipeline kept = sys->pipelines[GPU_ANIM_PIPELINE_CULL];
    sys->pipelines[GPU_ANIM_PIPELINE_CULL] = compiling;
    i32 queued = sys->queue_length;
    Result skipped = run(frame(0));
    EXPECT_EQ(skipped.recorded, 0u);
    EXPECT_EQ(sys->queue_length, queued) << "the queued entities wait for the next frame";
    sys->pipelines[GPU_ANIM_PIPELINE_CULL] = kept;
    gpu_hold_pipeline_compiles(false);
    gpu_destroy_compute_pipeline(compiling);

    gpu_anim_update(sys, 0.5f);
    Result a = run(frame(1));
    ASSERT_EQ(a.recorded, 1u);
    EXPECT_EQ(a.meta[handle_slot(rig)], 1u);

    // The slot comes back under a new generation with its palette elsewhere: the old palette is
    // left alone and the new one takes the new entity's pose.
    gpu_anim_entity_destroy(sys, first);
    GpuAnimEntity second = entity(rig, 100, 40, 3);
    ASSERT_EQ((u32)second, (u32)first);
    GpuAnimPlayDesc p = {1.0f, 0, 1.5f, 0.0f};
    gpu_anim_play(sys, second, b, &p);
    std::vector<u32> fill(2 * kPaletteHalf * 12, kSentinel);
    gpu_update_buffer(palette, fill.data(), (u32)fill.size() * 4);
    Result c = run(frame(2));
    ASSERT_EQ(c.recorded, 1u);
    ASSERT_EQ(c.meta[handle_slot(rig)], 1u);
    EXPECT_EQ(c.list[0] & 0x7FFFFFFFu, (u32)second);
    std::vector<f32> old_palette = palette_of(c, 0, 1, 7);
    u32 bits;
    memcpy(&bits, &old_palette[0], 4);
    EXPECT_EQ(bits, kSentinel) << "the destroyed entity's palette is not written";
    std::vector<f32> want, morphs;
    cpu_twin(second, model, &want, &morphs);
    std::string where;
    EXPECT_TRUE(near_all(palette_of(c, 0, 100, 7), want, 1e-5f, &where)) << where;

    // Destroying the last entity still sends its empty slot; nothing is listed after it.
    gpu_anim_entity_destroy(sys, second);
    Result d = run(frame(3));
    EXPECT_EQ(d.recorded, 1u);
    EXPECT_EQ(d.meta[handle_slot(rig)], 0u);
    Result e = run(frame(4));
    EXPECT_EQ(e.recorded, 0u) << "no live entity and nothing queued";
}

TEST_F(AnimationGpuFrame, creation_refuses_an_entity_count_whose_buffers_the_device_cannot_make) {
    // 2^31 entities pass the count's own limit, but their update stream (184 bytes each) is far
    // past any buffer the device makes: a buffer cut short would let the passes write past it.
    TestLogCapture log;
    GpuAnimDesc d = frame_desc();
    d.max_entities = 2147483648u;
    EXPECT_EQ(gpu_anim_create(counting.get(), &d), nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.last().rfind("gpu_anim_create: max_entities 2147483648 needs a buffer of 395136991232 bytes", 0), 0u)
        << log.last();
    EXPECT_EQ(counting.live, 0);
}

namespace {

// A renderer with room for GPU-written palettes, and a GPU animation system attached to it.
struct AnimationGpuRenderer : InstancesFixture {
    TestArena arena;
    GpuAnimSystem* sys = nullptr;
    std::map<GpuAnimBinding, Bound> bound;
    AnimTestModel chain = skinned_chain(5);
    void SetUp() override {
        gpu_bones = 64;
        InstancesFixture::SetUp();
    }
    void TearDown() override {
        for (auto& b : bound) animation_remap_destroy(arena.get(), b.second.remap);
        gpu_anim_destroy(sys);
        InstancesFixture::TearDown();
    }
};

}  // namespace

TEST_F(AnimationGpuRenderer, a_gpu_animated_instance_takes_the_cpu_paths_palette_in_the_renderers_frame) {
    const ModelBlobAsset* blob = chain.build(arena.get());
    // The renderer's model: one skinned box under a skeleton whose palette holds the rig's 7 matrices.
    std::vector<RendererModelEntry> entries = {{box(-1.0f, 1.0f), material("anim_gpu_rock", 0)}};
    u64 model = create_model(r, entries.data(), 1, 0);
    RendererModel* m = renderer_get_model(r, model);
    m->has_skeleton = 1, m->palette_size = 7, m->meshes[0].skinned = 1;
    RendererModelInstanceDesc d = {};
    d.model = model;
    d.transform = {{0, 0, -5}, {0, 0, 0, 1}, {1, 1, 1}};
    d.gpu_animated = 1;
    u64 instance = model_instantiate(r, &d);
    ASSERT_NE(instance, 0u);

    sys = gpu_anim_create(arena.get(), nullptr);
    gpu_anim_attach_to_renderer(sys, r);
    ASSERT_NE(sys->feature, 0u);
    GpuAnimRig rig = gpu_anim_rig_register(sys, blob);
    const AnimationBlobAsset* clip = moving_clip(arena.get(), {"J0", "J1", "J2", "J3", "J4"}, 0.4f, 2.0f);
    GpuAnimBinding binding = gpu_anim_bind(sys, blob, rig, clip, gpu_anim_clip_register(sys, clip));
    ASSERT_NE(binding, 0u);
    bound[binding] = {clip, animation_remap_create(arena.get(), clip, blob)};

    GpuAnimLodMesh meshes[8];
    GpuAnimInstanceView view;
    gpu_anim_instance_view(r, instance, &view, meshes, 8);
    const RendererModelInstance* inst = renderer_model_instance_get(r, instance);
    EXPECT_EQ(view.live, 1u);
    EXPECT_EQ(view.gpu_animated, 1u);
    EXPECT_EQ(view.palette_offset, inst->palette_offset);
    EXPECT_EQ(view.palette_size, 7u);
    GpuAnimEntityDesc ed = {rig, instance, {{0, 0, -6}, {0, 0, 0, 1}, {1, 1, 1}}};
    GpuAnimEntity entity = gpu_anim_entity_create(sys, &view, &ed);
    ASSERT_NE(entity, 0u);
    // The instance takes the entity's transform and its animated bounds as its local bounds.
    EXPECT_EQ(inst->transform.position[2], -6.0f);
    f32 box_of_entity[6];
    gpu_anim_entity_bounds(sys, entity, box_of_entity);
    EXPECT_EQ(memcmp(inst->local_bounds, box_of_entity, sizeof box_of_entity), 0);
    GpuAnimPlayDesc p = {1.0f, 1, 0.25f, 0.0f};
    gpu_anim_play(sys, entity, binding, &p);
    gpu_anim_update(sys, 0.6f);

    run_frames(1);
    GpuBufferDesc rd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, 7 * 48, 4, nullptr, 1, "test bones", 0};
    GpuBuffer copy = gpu_make_buffer(&rd);
    gpu_begin_frame();
    gpu_copy_buffer(copy, 0, renderer_bone_buffer(r), inst->palette_offset * 48, 7 * 48);
    gpu_queue_buffer_read(copy);
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<f32> got(7 * 12), want, morphs;
    ASSERT_NE(gpu_get_buffer_read(copy, 0, got.data(), 7 * 48), 0u);
    gpu_destroy_buffer(copy);
    cpu_twin(sys, bound, entity, blob, &want, &morphs);
    std::string where;
    EXPECT_TRUE(near_all(got, want, 1e-5f, &where)) << where;
}
