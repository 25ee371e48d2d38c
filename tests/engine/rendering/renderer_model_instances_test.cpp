// Model instances on a whole renderer (lavapipe, validation on): the creation record, row 0 on
// one shared transform slot, palettes owned, borrowed and refused, the re-evaluation thresholds,
// the forwarding setters, bone writes clamped to the palette, and what animation feeds an
// instance: joint matrices placing the joint-attached meshes, node transforms on slots of their
// own and back on the shared one, whole and partial bone writes with their frame stamp, and the
// refusals of borrowed and GPU-written palettes (placements read back from the GPU).
#include "engine/rendering/renderer_model_instances.h"

#include <float.h>
#include <math.h>

#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_model_asset.h"
#include "engine/rendering/renderer_models.h"
#include "geometry_test_util.h"
#include "instances_test_util.h"
#include "lib/quat.h"
#include "model_cook_test_util.h"
#include "support/test_log_capture.h"

namespace {

// Where a transform puts a local point: position + rotation x (scale * point).
std::array<f32, 3> place_point(const f32 position[3], const f32 rotation[4], const f32 scale[3], const f32 p[3]) {
    const f32 scaled[3] = {p[0] * scale[0], p[1] * scale[1], p[2] * scale[2]};
    f32 turned[3];
    quat_rotate(turned, rotation, scaled);
    return {position[0] + turned[0], position[1] + turned[1], position[2] + turned[2]};
}

// m x (p, 1) for a 4x4 stored by columns.
std::array<f32, 3> apply_columns(const f32 m[16], const f32 p[3]) {
    std::array<f32, 3> out;
    for (u32 row = 0; row < 3; row++) out[row] = m[row] * p[0] + m[4 + row] * p[1] + m[8 + row] * p[2] + m[12 + row];
    return out;
}

struct ModelHookLog {
    std::vector<std::vector<f32>> boxes;
    static void call(void* user, const f32 box[6]) { ((ModelHookLog*)user)->boxes.emplace_back(box, box + 6); }
};

struct RendererModelInstancesTest : InstancesFixture {
    MaterialHandle rock = 0;
    void SetUp() override {
        InstancesFixture::SetUp();
        rock = material("minst_rock", 0);
    }
    // A model of one mesh holding `count` boxes side by side along x.
    u64 model(u32 count) {
        std::vector<RendererModelEntry> e;
        for (u32 i = 0; i < count; i++) e.push_back({box(-1.0f + 3.0f * (f32)i, 1.0f + 3.0f * (f32)i), rock});
        return create_model(r, e.data(), count, 0);
    }
    // A one-box model with a skeleton whose palette holds `bones` bones, its mesh skinned.
    u64 skinned_model(u32 bones) {
        u64 m = model(1);
        RendererModel* mdl = renderer_get_model(r, m);
        mdl->has_skeleton = 1;
        mdl->palette_size = bones;
        mdl->meshes[0].skinned = 1;
        return m;
    }
    u64 place_model(u64 m, RendererTransform t = {{0, 0, -5}, {0, 0, 0, 1}, {1, 1, 1}}, u32 gpu_animated = 0) {
        RendererModelInstanceDesc d = {};
        d.model = m;
        d.transform = t;
        d.gpu_animated = gpu_animated;
        return model_instantiate(r, &d);
    }
    // Mesh 0: two static boxes on the shared slot; mesh 1: one small box hung on joint 1 of two, its
    // attach matrix a shift of 2 along x (the cook helper's).
    u64 rigged_model() {
        CookedModel cooked = cook_model({{{{-1, 1}, {2, 3}}, 0, {}}, {{{-0.5f, 0.5f}}, 2, {}}}, 2, 0);
        u64 m = renderer_upload_model_blob(r, cooked.data(), cooked.size, 0);
        EXPECT_NE(m, 0u);
        return m;
    }
    u32 slot_of(u64 submesh_instance) { return renderer_instance_draw_record(r, handle_slot(submesh_instance))[15]; }
    // The packed transform the GPU holds in the transform slot starting at float `slot`.
    void gpu_transform(u32 slot, f32 position[3], f32 rotation[4], f32 scale[3]) {
        std::vector<u32> words = pool_read_back<u32>(gpu_stream_buffer_handle(&r->instances->transforms), slot, 6);
        instance_transform_unpack(words.data(), position, rotation, scale);
    }
    const f32* bone(u32 index) {
        return (const f32*)gpu_stream_buffer_ptr(&r->model_instances->bones) + (u64)index * 12;
    }
};

struct RendererModelInstancesMotionTest : RendererModelInstancesTest {
    void SetUp() override {
        motion_vectors = 1;
        RendererModelInstancesTest::SetUp();
    }
};

struct RendererModelInstancesShadowTest : RendererModelInstancesTest {
    void SetUp() override {
        shadows = 1;
        RendererModelInstancesTest::SetUp();
    }
};

struct RendererModelInstancesGpuBonesTest : RendererModelInstancesTest {
    void SetUp() override {
        gpu_bones = 64;
        RendererModelInstancesTest::SetUp();
    }
};

using RendererModelInstancesDeathTest = RendererModelInstancesTest;

TEST_F(RendererModelInstancesTest, creation_fills_the_record_and_row_zero_shares_one_transform_slot) {
    u64 m = model(3);
    RendererModelInstanceDesc d = {};
    d.model = m;
    d.transform = {{4, 5, 6}, {0.3f, 0.1f, 0.2f, 0.9f}, {0, 0, 0}};  // zero scale: identity whatever else
    d.view_mask = 0;
    d.cast_shadows = d.static_shadow = 1;  // shadows are off: stored as 0
    d.cull_coverage = -2.0f;
    d.sort_order = -3;
    u64 h = model_instantiate(r, &d);
    const RendererModelInstance* inst = renderer_model_instance_get(r, h);
    ASSERT_NE(inst, nullptr);
    const RendererTransform identity = {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    EXPECT_EQ(memcmp(&inst->transform, &identity, sizeof identity), 0);
    EXPECT_EQ(inst->view_mask, 1u);
    EXPECT_EQ(inst->cast_shadows, 0u);
    EXPECT_EQ(inst->static_shadow, 0u);
    EXPECT_EQ(inst->cull_coverage, 0.0f);
    EXPECT_EQ(inst->palette_offset, RENDERER_NO_PALETTE);  // static, no extra bones
    EXPECT_EQ(inst->visible, 1u);
    const f32 bounds[6] = {-1, -1, -1, 7, 7, 7};
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(inst->bounds[i], bounds[i]) << i;
    EXPECT_EQ(renderer_model_instance_threshold(r, h), RENDERER_LOD_THRESHOLD_FORCE);
    ASSERT_EQ(inst->lod_count, 1u);
    EXPECT_EQ(inst->lods[0].switch_coverage, FLT_MAX);
    EXPECT_EQ(inst->lods[0].mask, 15u);
    ASSERT_EQ(inst->lods[0].mesh_count, 1u);
    const RendererLodMesh& mesh = inst->lods[0].meshes[0];
    ASSERT_EQ(mesh.count, 3u);
    for (u32 k = 0; k < 3; k++) {
        u32 slot = handle_slot(mesh.handles[k]);
        const u32* w = renderer_instance_draw_record(r, slot);
        EXPECT_EQ(w[15], inst->transform_offset) << k;
        EXPECT_EQ((w[14] >> 8) & 7u, 0u);
        EXPECT_EQ(renderer_submesh_instance_bones(r, mesh.handles[k])->sort_order, -3);
        EXPECT_TRUE(renderer_get_submesh_instance(r, mesh.handles[k])->flags & INSTANCE_FLAG_SHARED_TRANSFORM);
    }
    EXPECT_EQ(renderer_submesh_instance_count(r), 3u);
}

TEST_F(RendererModelInstancesTest, destroy_releases_rows_slot_and_tables_and_marks_the_slot_dead) {
    u64 m = model(2);
    u64 h = place_model(m);
    u64 h2 = place_model(m);
    EXPECT_EQ(renderer_submesh_instance_count(r), 4u);
    renderer_model_instance_destroy(r, h);
    EXPECT_EQ(renderer_model_instance_get(r, h), nullptr);
    EXPECT_EQ(renderer_model_instance_threshold(r, h), RENDERER_LOD_THRESHOLD_DEAD);
    EXPECT_EQ(renderer_submesh_instance_count(r), 2u);
    // The survivor's rows still stand, and creating and destroying many times leaks no table space.
    for (u32 i = 0; i < 2000; i++) renderer_model_instance_destroy(r, place_model(m));
    const RendererModelInstance* keep = renderer_model_instance_get(r, h2);
    ASSERT_NE(keep, nullptr);
    EXPECT_NE(renderer_get_submesh_instance(r, keep->lods[0].meshes[0].handles[1]), nullptr);
    EXPECT_EQ(renderer_model_instance_count(r), 1u);
    renderer_model_instance_destroy(r, h);  // stale: nothing
}

TEST_F(RendererModelInstancesTest, a_new_transform_moves_every_submesh_instance_and_bounds) {
    u64 h = place_model(model(1));
    ModelHookLog log;
    renderer_set_static_shadow_hook(r, ModelHookLog::call, &log);
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    r->model_instances->thresholds[handle_slot(h)] = 5.0;
    // The stored transform again: no change, no threshold reset.
    RendererTransform same = inst->transform;
    renderer_model_instance_set_transform(r, h, &same);
    EXPECT_EQ(renderer_model_instance_threshold(r, h), 5.0);
    EXPECT_EQ(inst->transform_changed, 0u);
    // A doubled quaternion is the same rotation: stored unit, bounds as drawn.
    const f32 h2 = 2.0f * sqrtf(0.5f);
    RendererTransform t = {{10, 0, -5}, {0, 0, h2, h2}, {1, 1, 1}};
    renderer_model_instance_set_transform(r, h, &t);
    EXPECT_EQ(renderer_model_instance_threshold(r, h), RENDERER_LOD_THRESHOLD_FORCE);
    EXPECT_EQ(inst->transform_changed, 1u);
    const f32 expect[6] = {9, -1, -6, 11, 1, -4};
    for (u32 i = 0; i < 6; i++) EXPECT_NEAR(inst->bounds[i], expect[i], 1e-5f) << i;
    run_frames(1);  // the submesh instances take the move at preparation
    EXPECT_EQ(inst->transform_changed, 0u);
    for (u32 k = 0; k < 1; k++) {
        const RendererSubmeshInstance* s = renderer_get_submesh_instance(r, inst->lods[0].meshes[0].handles[k]);
        EXPECT_EQ(s->transform.position[0], 10.0f);
        EXPECT_NEAR(s->transform.rotation[3], sqrtf(0.5f), 1e-6f);
    }
    EXPECT_TRUE(log.boxes.empty());  // not a static caster
    renderer_set_static_shadow_hook(r, nullptr, nullptr);
}

TEST_F(RendererModelInstancesTest, forwarding_setters_reach_every_submesh_instance) {
    u64 h = place_model(model(2));
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    MaterialHandle moss = material("minst_moss", 0);
    renderer_model_instance_set_user_value(r, h, 0x42);
    renderer_model_instance_set_pass_mask(r, h, 0x05);
    renderer_model_instance_set_sort_order(r, h, 9);
    renderer_model_instance_set_submesh_material(r, h, 0, 1, moss);
    renderer_model_instance_set_submesh_material(r, h, 3, 0, moss);  // no such mesh: nothing
    renderer_model_instance_set_visible(r, h, 0);
    renderer_model_instance_set_cull_coverage(r, h, -1.0f);
    EXPECT_EQ(inst->cull_coverage, 0.0f);
    for (u32 k = 0; k < 2; k++) {
        u64 s = inst->lods[0].meshes[0].handles[k];
        EXPECT_EQ(renderer_instance_draw_record(r, handle_slot(s))[14] >> 24, 0x42u);
        EXPECT_EQ(renderer_get_submesh_instance(r, s)->pass_mask, 0x05u);
        EXPECT_EQ(renderer_submesh_instance_bones(r, s)->sort_order, 9);
        EXPECT_EQ(renderer_submesh_instance_material(r, s), k == 1 ? moss : rock);
        EXPECT_FALSE(renderer_get_submesh_instance(r, s)->flags & INSTANCE_FLAG_VISIBLE);
    }
    renderer_model_instance_set_user_value(r, h + 1, 7);  // stale handle: nothing
}

TEST_F(RendererModelInstancesMotionTest, skinned_palette_is_identity_in_both_halves_and_borrowers_share_it) {
    u64 m = skinned_model(30);
    RendererModelInstanceDesc d = {};
    d.model = m;
    d.extra_bones = 2;
    u64 owner = model_instantiate(r, &d);
    const RendererModelInstance* inst = renderer_model_instance_get(r, owner);
    ASSERT_NE(inst->palette_offset, RENDERER_NO_PALETTE);
    EXPECT_EQ(oa_allocation_size(&r->model_instances->cpu_palettes, inst->palette_alloc) >= 32u, true);
    ASSERT_NE(r->transform_half, 0u);
    const f32 identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (u32 half = 0; half < 2; half++) {
        for (u32 b = 0; b < 32; b++) {
            EXPECT_EQ(memcmp(bone(half * r->transform_half + inst->palette_offset + b), identity, 48), 0)
                << "half " << half << " bone " << b;
        }
    }
    const RendererLodMesh& mesh = inst->lods[0].meshes[0];
    EXPECT_EQ(renderer_instance_draw_record(r, handle_slot(mesh.handles[0]))[3], inst->palette_offset);

    RendererModelInstanceDesc b = {};
    b.model = m;
    b.bone_source = owner;
    u64 borrower = model_instantiate(r, &b);
    const RendererModelInstance* bi = renderer_model_instance_get(r, borrower);
    EXPECT_EQ(bi->palette_offset, inst->palette_offset);
    EXPECT_EQ(bi->palette_borrowed, 1u);
    // Destroying the borrower leaves the owner's palette in place.
    renderer_model_instance_destroy(r, borrower);
    RendererModelInstanceDesc again = d;
    u64 second = model_instantiate(r, &again);
    EXPECT_NE(renderer_model_instance_get(r, second)->palette_offset, inst->palette_offset);
}

// Bones written in an even and an odd frame land in the two halves of the GPU buffer and stay
// there through the following frames' uploads (read back from the GPU, not the CPU copy).
TEST_F(RendererModelInstancesMotionTest, both_halves_of_the_bone_buffer_read_back_as_written) {
    u64 m = skinned_model(5);
    RendererModelInstanceDesc d = {};
    d.model = m;
    d.transform = {{0, 0, -5}, {0, 0, 0, 1}, {1, 1, 1}};
    u64 h = model_instantiate(r, &d);
    const RendererModelInstance* inst = renderer_model_instance_get(r, h);
    ASSERT_NE(inst->palette_offset, RENDERER_NO_PALETTE);
    ASSERT_NE(r->transform_half, 0u);
    run_frames(GPU_STREAM_COPIES + 1);  // the identity palettes written at creation are uploaded and done
    std::vector<f32> written[2];
    for (u32 half = 0; half < 2; half++) {
        written[half].resize(5 * 12);
        for (u32 i = 0; i < written[half].size(); i++) written[half][i] = (f32)(half * 1000 + i) + 0.25f;
    }
    for (u32 half = 0; half < 2; half++) {
        r->frame_counter = 10 + half;  // parity picks the half; the next frame keeps it
        renderer_model_instance_set_bones(r, h, written[half].data(), 5);
        run_frames(GPU_STREAM_COPIES + 1);  // every frame slot's upload has run since the write
    }
    GpuBuffer bones = gpu_stream_buffer_handle(&r->model_instances->bones);
    for (u32 half = 0; half < 2; half++) {
        std::vector<f32> back =
            pool_read_back<f32>(bones, (half * r->transform_half + inst->palette_offset) * 12, 5 * 12);
        EXPECT_EQ(back, written[half]) << "half " << half;
    }
}

// Bones of an instance no view sees wait: preparation keeps its marks and looks again each frame,
// and the palette reaches the GPU in the frame the instance moves into view.
TEST_F(RendererModelInstancesTest, bones_out_of_every_view_upload_once_the_instance_is_seen) {
    u64 m = skinned_model(3);
    RendererModelInstanceDesc d = {};
    d.model = m;
    d.transform = {{0, 0, 50}, {0, 0, 0, 1}, {1, 1, 1}};  // behind the camera
    u64 h = model_instantiate(r, &d);
    const RendererModelInstance* inst = renderer_model_instance_get(r, h);
    ASSERT_NE(inst->palette_offset, RENDERER_NO_PALETTE);
    run_frames(GPU_STREAM_COPIES + 1);  // the identity palette written at creation is uploaded and done
    std::vector<f32> mats(3 * 12);
    for (u32 i = 0; i < mats.size(); i++) mats[i] = 0.5f + (f32)i;
    renderer_model_instance_set_bones(r, h, mats.data(), 3);
    run_frames(GPU_STREAM_COPIES + 1);
    GpuBuffer bones = gpu_stream_buffer_handle(&r->model_instances->bones);
    const f32 identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    std::vector<f32> back = pool_read_back<f32>(bones, inst->palette_offset * 12, 12);
    EXPECT_EQ(memcmp(back.data(), identity, 48), 0) << "uploaded while no view saw it";
    EXPECT_EQ(inst->bounds_dirty, 1u);
    EXPECT_EQ(renderer_model_instance_threshold(r, h), RENDERER_LOD_THRESHOLD_FORCE);
    const RendererTransform seen = {{0, 0, -5}, {0, 0, 0, 1}, {1, 1, 1}};
    renderer_model_instance_set_transform(r, h, &seen);
    run_frames(GPU_STREAM_COPIES + 1);
    EXPECT_EQ(inst->bounds_dirty, 0u);
    EXPECT_EQ(pool_read_back<f32>(bones, inst->palette_offset * 12, 3 * 12), mats);
}

// Bones are fresh from set_bones until the end of the frame they were written for; a range write
// leaves the stamp as it was (it still schedules the upload); a dead handle and an instance
// without bones written are never fresh.
TEST_F(RendererModelInstancesTest, bones_are_fresh_only_in_the_frame_a_whole_write_was_set_for) {
    u64 m = skinned_model(2);
    RendererModelInstanceDesc d = {};
    d.model = m;
    u64 h = model_instantiate(r, &d);
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    EXPECT_FALSE(renderer_model_instance_bones_fresh(r, h));
    std::vector<f32> mats(2 * 12, 1.0f);
    renderer_model_instance_set_bones_range(r, h, 1, mats.data(), 1);
    EXPECT_EQ(inst->bones_frame, 0u);
    EXPECT_FALSE(renderer_model_instance_bones_fresh(r, h));
    EXPECT_EQ(inst->bounds_dirty, 1u);
    EXPECT_EQ(renderer_model_instance_threshold(r, h), RENDERER_LOD_THRESHOLD_FORCE);
    renderer_model_instance_set_bones(r, h, mats.data(), 2);
    const u64 stamp = r->frame_counter + 1;
    EXPECT_EQ(inst->bones_frame, stamp);
    EXPECT_TRUE(renderer_model_instance_bones_fresh(r, h));
    run_frames(1);
    EXPECT_FALSE(renderer_model_instance_bones_fresh(r, h));
    renderer_model_instance_set_bones_range(r, h, 0, mats.data(), 2);  // every bone, but as a range
    EXPECT_EQ(inst->bones_frame, stamp);
    EXPECT_FALSE(renderer_model_instance_bones_fresh(r, h));
    renderer_model_instance_destroy(r, h);
    EXPECT_FALSE(renderer_model_instance_bones_fresh(r, h));
    EXPECT_FALSE(renderer_model_instance_bones_fresh(r, 0));
}

TEST_F(RendererModelInstancesTest, bone_writes_past_the_palette_are_cut_with_one_error) {
    u64 m = model(1);
    renderer_get_model(r, m)->has_skeleton = 1;
    renderer_get_model(r, m)->palette_size = 3;
    RendererModelInstanceDesc d = {};
    d.model = m;
    d.extra_bones = 1;
    u64 h = model_instantiate(r, &d);
    const RendererModelInstance* inst = renderer_model_instance_get(r, h);
    std::vector<f32> mats(6 * 12, 2.0f);
    TestLogCapture log;
    renderer_model_instance_set_bones_range(r, h, 1, mats.data(), 6);
    u32 errors = 0;
    for (auto& l : log.lines) errors += l.level == OS_LOG_ERROR;
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(bone(inst->palette_offset + 0)[0], 1.0f);  // before the range: untouched
    EXPECT_EQ(bone(inst->palette_offset + 3)[0], 2.0f);  // the last bone of 3 + 1
    EXPECT_EQ(inst->bounds_dirty, 1u);
}

TEST_F(RendererModelInstancesTest, the_bone_buffer_is_what_shaders_read_and_frames_upload_it) {
    EXPECT_NE(renderer_bone_buffer(r), 0u);
    EXPECT_EQ(r->srv_buffers[MAT_SRV_BONE_DATA], renderer_bone_buffer(r));
    // Identity in element 0: the bone an instance without a palette reads.
    const f32 identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(memcmp(bone(0), identity, 48), 0);
    u64 m = model(1);
    renderer_get_model(r, m)->has_skeleton = 1;
    renderer_get_model(r, m)->palette_size = 2;
    RendererModelInstanceDesc d = {};
    d.model = m;
    u64 h = model_instantiate(r, &d);
    std::vector<f32> mats(24, 3.0f);
    renderer_model_instance_set_bones(r, h, mats.data(), 2);
    // A frame's flush uploads the marked bones with validation watching.
    gpu_begin_frame();
    renderer_prepare_flush(r);
    gpu_end_frame();
    gpu_wait_idle();
}

TEST_F(RendererModelInstancesTest, gpu_animated_without_gpu_bones_logs_and_creates_nothing) {
    u64 m = model(1);
    renderer_get_model(r, m)->has_skeleton = 1;
    renderer_get_model(r, m)->palette_size = 4;
    struct Case {
        u32 skeleton, extra;
        const char* error;
    } cases[] = {
        {1, 0, "renderer: a gpu_animated instance needs RendererInitDesc.max_gpu_bones"},
        {0, 0, "renderer: a gpu_animated instance needs a model with a skeleton and no extra bones"},
        {1, 2, "renderer: a gpu_animated instance needs a model with a skeleton and no extra bones"},
    };
    for (const Case& c : cases) {
        renderer_get_model(r, m)->has_skeleton = c.skeleton;
        RendererModelInstanceDesc d = {};
        d.model = m;
        d.gpu_animated = 1;
        d.extra_bones = c.extra;
        TestLogCapture log;
        EXPECT_EQ(model_instantiate(r, &d), 0u) << c.error;
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].message, c.error);
        EXPECT_EQ(renderer_model_instance_count(r), 0u);
        EXPECT_EQ(renderer_submesh_instance_count(r), 0u);
    }
}

TEST_F(RendererModelInstancesShadowTest, static_caster_moves_call_the_hook_before_and_after) {
    RendererModelInstanceDesc d = {};
    d.model = model(1);
    d.transform = {{0, 0, -5}, {0, 0, 0, 1}, {1, 1, 1}};
    d.cast_shadows = d.static_shadow = 1;
    u64 h = model_instantiate(r, &d);
    EXPECT_EQ(renderer_model_instance_get(r, h)->static_shadow, 1u);
    ModelHookLog log;
    renderer_set_static_shadow_hook(r, ModelHookLog::call, &log);
    RendererTransform t = {{2, 0, -5}, {0, 0, 0, 1}, {1, 1, 1}};
    renderer_model_instance_set_transform(r, h, &t);
    // The model's boxes before and after; its submesh instance follows at preparation, reported
    // by these.
    ASSERT_EQ(log.boxes.size(), 2u);
    EXPECT_EQ(log.boxes.front()[0], -1.0f);
    EXPECT_EQ(log.boxes.back()[0], 1.0f);
    renderer_set_static_shadow_hook(r, nullptr, nullptr);
}

// A skinned instance moves with its bones every frame, so it never joins the cached static
// shadows: asked for at creation or later, it stays a dynamic caster; a rigid one becomes static.
TEST_F(RendererModelInstancesShadowTest, a_skinned_instance_is_never_a_static_caster) {
    struct Case {
        const char* what;
        u32 bones;
        u32 at_creation;
        u32 want;
    };
    const Case cases[] = {
        {"skinned, at creation", 4, 1, 0},
        {"skinned, set later", 4, 0, 0},
        {"rigid, at creation", 0, 1, 1},
        {"rigid, set later", 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RendererModelInstanceDesc d = {};
        d.model = c.bones ? skinned_model(c.bones) : model(1);
        d.transform = {{0, 0, -5}, {0, 0, 0, 1}, {1, 1, 1}};
        d.cast_shadows = 1;
        d.static_shadow = c.at_creation;
        u64 h = model_instantiate(r, &d);
        if (!c.at_creation) renderer_model_instance_set_static_shadow(r, h, 1);
        const RendererModelInstance* inst = renderer_model_instance_get(r, h);
        ASSERT_NE(inst, nullptr);
        EXPECT_EQ(inst->static_shadow, c.want);
        const RendererSubmeshInstance* s = renderer_get_submesh_instance(r, inst->lods[0].meshes[0].handles[0]);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ((s->flags & INSTANCE_FLAG_STATIC_CASTER) != 0, c.want != 0);
        renderer_model_instance_destroy(r, h);
    }
}

TEST_F(RendererModelInstancesDeathTest, palette_rules_are_assertions) {
    u64 m = model(1);
    u64 plain = place_model(m);
    RendererModelInstanceDesc d = {};
    d.model = m;
    d.bone_source = plain;
    EXPECT_DEATH(model_instantiate(r, &d), "instantiate: bone_source owns no palette");
    renderer_get_model(r, m)->has_skeleton = 1;
    renderer_get_model(r, m)->palette_size = 2;
    RendererModelInstanceDesc o = {};
    o.model = m;
    d.bone_source = model_instantiate(r, &o);
    d.extra_bones = 2;
    EXPECT_DEATH(model_instantiate(r, &d), "instantiate: a borrowed palette cannot carry extra bones");
    RendererModelInstanceDesc bad = {};
    bad.model = m + 5;
    EXPECT_DEATH(model_instantiate(r, &bad), "model_instantiate: invalid model handle");
}

const f32 kTurn = 0.25881904f, kTurnW = 0.96592583f;  // 30 degrees about y
const RendererTransform kPlaced = {{1, 2, -6}, {0, kTurn, 0, kTurnW}, {2, 2, 2}};

// The attached box's corners land where instance x joint x attach matrix puts them, read from
// the placement the GPU holds; a mirroring joint gives three negated scales; a joint past the
// count given leaves the mesh where it was. The static mesh keeps the instance's slot.
TEST_F(RendererModelInstancesTest, attached_meshes_follow_their_joint_on_the_gpu) {
    struct Case {
        const char* what;
        f32 joint[16];  // joint 1, by columns
        u32 count;
        bool moved, mirrored;
    } cases[] = {
        {"a quarter turn about z and a lift", {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 3, 0, 1}, 2, true, false},
        // Kept off half turns: the packed rotation rebuilds w from x, y, z, coarse near w = 0.
        {"a point mirror scaled 1.5", {-1.5f, 0, 0, 0, 0, -1.5f, 0, 0, 0, 0, -1.5f, 0, 1, 0, 0, 1}, 2, true, true},
        {"joint 1 past the count", {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 3, 0, 1}, 1, false, false},
    };
    u64 m = rigged_model();
    const f32 attach[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2, 0, 0, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u64 h = place_model(m, kPlaced);
        const RendererModelInstance* inst = renderer_model_instance_get(r, h);
        const u64 hung = inst->lods[0].meshes[1].handles[0];
        EXPECT_NE(slot_of(hung), inst->transform_offset);  // an attached mesh has its own slot
        f32 joints[32] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        memcpy(joints + 16, c.joint, sizeof c.joint);
        renderer_model_instance_update_attachments(r, h, joints, c.count);
        run_frames(GPU_STREAM_COPIES + 1);
        f32 pos[3], rot[4], scale[3];
        gpu_transform(slot_of(hung), pos, rot, scale);
        for (u32 a = 0; a < 3; a++) EXPECT_EQ(scale[a] < 0.0f, c.mirrored) << "scale " << a;
        for (u32 i = 0; i < 8; i++) {
            const f32 corner[3] = {i & 1 ? 0.5f : -0.5f, i & 2 ? 0.5f : -0.5f, i & 4 ? 0.5f : -0.5f};
            std::array<f32, 3> held = apply_columns(attach, corner);
            if (c.moved) held = apply_columns(c.joint, held.data());
            std::array<f32, 3> want = place_point(kPlaced.position, kPlaced.rotation, kPlaced.scale, held.data());
            if (!c.moved) want = place_point(kPlaced.position, kPlaced.rotation, kPlaced.scale, corner);
            std::array<f32, 3> got = place_point(pos, rot, scale, corner);
            for (u32 a = 0; a < 3; a++) EXPECT_NEAR(got[a], want[a], 5e-3f) << "corner " << i << " axis " << a;
        }
        // The static mesh still draws from the instance's slot with the instance's placement.
        gpu_transform(inst->transform_offset, pos, rot, scale);
        for (u32 a = 0; a < 3; a++) EXPECT_EQ(pos[a], kPlaced.position[a]);
        EXPECT_EQ(slot_of(inst->lods[0].meshes[0].handles[0]), inst->transform_offset);
        renderer_model_instance_destroy(r, h);
    }
    renderer_model_instance_update_attachments(r, 0, cases[0].joint, 2);  // dead handle: nothing
}

// A node transform moves that one submesh onto a slot of its own (the GPU holds the new
// placement there) and clearing it returns the slot to the pool; clearing again changes nothing;
// a node of the joint-attached mesh and a node past the row are left alone.
TEST_F(RendererModelInstancesTest, a_node_transform_moves_its_submesh_on_a_slot_of_its_own_until_cleared) {
    u64 h = place_model(rigged_model(), kPlaced);
    const RendererModelInstance* inst = renderer_model_instance_get(r, h);
    const RendererLodMesh& mesh = inst->lods[0].meshes[0];
    const u64 node1 = mesh.handles[1], hung = inst->lods[0].meshes[1].handles[0];
    run_frames(1);
    const u32 free_before = (u32)oa_storage_report(&r->instances->transform_pool);
    const u32 hung_slot = slot_of(hung);
    const RendererTransform hung_transform = renderer_get_submesh_instance(r, hung)->transform;

    const RendererTransform moved = {{-3, 1, -8}, {0, 0, 0, 2}, {1, 0.5f, 1}};  // rotation stored unit
    renderer_model_instance_set_node_transform(r, h, 1, &moved);
    const u32 own = slot_of(node1);
    EXPECT_NE(own, inst->transform_offset);
    EXPECT_FALSE(renderer_get_submesh_instance(r, node1)->flags & INSTANCE_FLAG_SHARED_TRANSFORM);
    EXPECT_EQ((u32)oa_storage_report(&r->instances->transform_pool), free_before - RENDERER_TRANSFORM_SLOT_FLOATS);
    EXPECT_EQ(slot_of(mesh.handles[0]), inst->transform_offset);
    run_frames(GPU_STREAM_COPIES + 1);
    f32 pos[3], rot[4], scale[3];
    gpu_transform(own, pos, rot, scale);
    for (u32 a = 0; a < 3; a++) EXPECT_EQ(pos[a], moved.position[a]) << a;
    EXPECT_NEAR(rot[3], 1.0f, 1e-4f);
    EXPECT_EQ(scale[1], 0.5f);
    gpu_transform(inst->transform_offset, pos, rot, scale);  // the other submeshes stay put
    for (u32 a = 0; a < 3; a++) EXPECT_EQ(pos[a], kPlaced.position[a]) << a;

    for (u32 pass = 0; pass < 2; pass++) {  // cleared, then cleared again
        renderer_model_instance_set_node_transform(r, h, 1, nullptr);
        EXPECT_EQ(slot_of(node1), inst->transform_offset) << pass;
        EXPECT_TRUE(renderer_get_submesh_instance(r, node1)->flags & INSTANCE_FLAG_SHARED_TRANSFORM);
        EXPECT_EQ(memcmp(&renderer_get_submesh_instance(r, node1)->transform, &inst->transform, 40), 0);
        EXPECT_EQ((u32)oa_storage_report(&r->instances->transform_pool), free_before) << pass;
    }
    // Node 2 is the attached mesh's box: its joint places it. Node 3 is past the row.
    renderer_model_instance_set_node_transform(r, h, 2, &moved);
    renderer_model_instance_set_node_transform(r, h, 3, &moved);
    EXPECT_EQ(slot_of(hung), hung_slot);
    EXPECT_EQ(memcmp(&renderer_get_submesh_instance(r, hung)->transform, &hung_transform, 40), 0);
    EXPECT_EQ((u32)oa_storage_report(&r->instances->transform_pool), free_before);
}

// A skinned node's bounds are the model's: the local bounds under the node's transform, and the
// instance's bounds once cleared.
TEST_F(RendererModelInstancesTest, a_skinned_node_takes_the_model_bounds_under_its_transform) {
    u64 h = place_model(skinned_model(1), kPlaced);
    const RendererModelInstance* inst = renderer_model_instance_get(r, h);
    const u64 node = inst->lods[0].meshes[0].handles[0];
    const RendererTransform moved = {{10, 0, -5}, {0, 0, 0, 1}, {3, 3, 3}};
    renderer_model_instance_set_node_transform(r, h, 0, &moved);
    f32 want[6];
    renderer_transform_bounds(&moved, inst->local_bounds, want);
    const f32* got = renderer_get_submesh_instance(r, node)->world_bounds;
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(got[i], want[i]) << i;
    EXPECT_NEAR(got[0], 7.0f, 1e-3f);
    renderer_model_instance_set_node_transform(r, h, 0, nullptr);
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(got[i], inst->bounds[i]) << i;
}

// A skinned submesh instance is culled by the bounds its instance's bones can reach: new local
// bounds and moves reach it with the next preparation.
TEST_F(RendererModelInstancesTest, skinned_submeshes_follow_the_instance_bounds) {
    u64 h = place_model(skinned_model(1));
    const RendererModelInstance* inst = renderer_model_instance_get(r, h);
    const f32* got = renderer_get_submesh_instance(r, inst->lods[0].meshes[0].handles[0])->world_bounds;
    const f32 reach[6] = {-4, -4, -4, 4, 4, 4};
    renderer_model_instance_set_local_bounds(r, h, reach);
    run_frames(1);
    f32 want[6];
    renderer_transform_bounds(&inst->transform, reach, want);
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(got[i], want[i]) << i;
    const RendererTransform moved = {{2, 0, -9}, {0, 0, 0, 1}, {2, 2, 2}};
    renderer_model_instance_set_transform(r, h, &moved);
    run_frames(1);
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(got[i], inst->bounds[i]) << i;
    EXPECT_EQ(got[0], -6.0f);
}

// Moving the instance moves the submeshes on its slot and leaves a node transform of its own in
// place.
TEST_F(RendererModelInstancesTest, a_node_transform_survives_moving_the_instance) {
    u64 h = place_model(rigged_model(), kPlaced);
    const RendererModelInstance* inst = renderer_model_instance_get(r, h);
    const u64 node0 = inst->lods[0].meshes[0].handles[0], node1 = inst->lods[0].meshes[0].handles[1];
    const RendererTransform own = {{-3, 1, -8}, {0, 0, 0, 1}, {1, 0.5f, 1}};
    renderer_model_instance_set_node_transform(r, h, 1, &own);
    const RendererTransform moved = {{4, 0, -7}, {0, 0, 0, 1}, {1, 1, 1}};
    renderer_model_instance_set_transform(r, h, &moved);
    run_frames(1);
    EXPECT_EQ(memcmp(&renderer_get_submesh_instance(r, node0)->transform, &moved, 40), 0);
    EXPECT_EQ(memcmp(&renderer_get_submesh_instance(r, node1)->transform, &own, 40), 0);
}

// A GPU-written palette refuses CPU bone writes with one ERROR naming the operation, and nothing
// changes: the bones, their stamp, the bounds mark and the threshold.
TEST_F(RendererModelInstancesGpuBonesTest, gpu_written_palettes_refuse_bone_writes_with_one_error) {
    struct Case {
        bool range;
        const char* error;
    } cases[] = {
        {false, "set_bones: the instance's palette is GPU-written (gpu_animated)"},
        {true, "set_bones_range: the instance's palette is GPU-written (gpu_animated)"},
    };
    u64 h = place_model(skinned_model(1), kPlaced, 1);
    ASSERT_NE(h, 0u);
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    run_frames(1);
    const std::vector<f32> before(bone(inst->palette_offset), bone(inst->palette_offset) + 12);
    const f32 mats[12] = {2, 0, 0, 5, 0, 2, 0, 5, 0, 0, 2, 5};
    for (const Case& c : cases) {
        r->model_instances->thresholds[handle_slot(h)] = 5.0;
        TestLogCapture log;
        if (c.range)
            renderer_model_instance_set_bones_range(r, h, 0, mats, 1);
        else
            renderer_model_instance_set_bones(r, h, mats, 1);
        ASSERT_EQ(log.lines.size(), 1u) << c.error;
        EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
        EXPECT_EQ(log.lines[0].tag, "rendering");
        EXPECT_EQ(log.lines[0].message, c.error);
        EXPECT_EQ(std::vector<f32>(bone(inst->palette_offset), bone(inst->palette_offset) + 12), before);
        EXPECT_EQ(inst->bones_frame, 0u);
        EXPECT_EQ(inst->bounds_dirty, 0u);
        EXPECT_EQ(renderer_model_instance_threshold(r, h), 5.0);
    }
    // No palette at all: nothing, the threshold untouched, nothing logged.
    u64 plain = place_model(model(1), kPlaced);
    r->model_instances->thresholds[handle_slot(plain)] = 5.0;
    TestLogCapture log;
    renderer_model_instance_set_bones(r, plain, mats, 1);
    renderer_model_instance_set_bones_range(r, plain, 0, mats, 1);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(renderer_model_instance_threshold(r, plain), 5.0);
}

TEST_F(RendererModelInstancesDeathTest, writing_a_borrowed_palette_is_an_assertion_naming_the_operation) {
    u64 m = skinned_model(1);
    u64 owner = place_model(m, kPlaced);
    RendererModelInstanceDesc d = {};
    d.model = m;
    d.bone_source = owner;
    u64 borrower = model_instantiate(r, &d);
    const f32 mats[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    EXPECT_DEATH(renderer_model_instance_set_bones(r, borrower, mats, 1),
                 "set_bones: palette is borrowed; write it on its owner");
    EXPECT_DEATH(renderer_model_instance_set_bones_range(r, borrower, 0, mats, 1),
                 "set_bones_range: palette is borrowed; write it on its owner");
}

}  // namespace
