// The renderer's accessors over a renderer record: the camera override against the frame's
// camera, the jitter without a source, whether the final pass counts as custom, the HDR target,
// the bucket count and the two model makers; and on a whole renderer with shadows the depth
// textures a frame reads (shadow atlas, scene depth and its index, a TILE output's) and the view
// record a feature writes.
#include "engine/rendering/renderer_accessors.h"

#include <string.h>

#include "engine/rendering/features/shadows.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_models.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_scene_textures.h"
#include "engine/rendering/renderer_shadows.h"
#include "engine/rendering/renderer_view_pass.h"
#include "instances_test_util.h"
#include "renderer_test_util.h"

namespace {

void accessors_frame(RendererState*, void*, RendererPipelineRun*) {}

struct RendererAccessorsTest : RendererTest {
    void SetUp() override {
        RendererTest::SetUp();
        RendererPipelineDesc d = renderer_test_pipeline_desc();
        d.frame = accessors_frame;
        r.main_pipeline = renderer_register_pipeline(&r, &d);
    }
    void frame_with(const Camera* camera) {
        RendererBeginFrameDesc begin = {};
        begin.camera = camera;
        renderer_update(&r, &begin);
    }
};

Camera camera_at(f32 x) {
    Camera c = {};
    c.pos[0] = x;
    c.fov = 50.0f;
    return c;
}

TEST_F(RendererAccessorsTest, the_override_camera_replaces_the_frames_until_cleared) {
    Camera begin = camera_at(1.0f), own = camera_at(7.0f), got = {};
    frame_with(&begin);
    EXPECT_EQ(renderer_get_camera(&got, &r)->pos[0], 1.0f);
    EXPECT_EQ(renderer_camera_override_active(&r), 0u);

    renderer_set_camera_override(&r, &own);
    own.pos[0] = 9.0f;  // the renderer keeps a copy
    EXPECT_EQ(renderer_camera_override_active(&r), 1u);
    EXPECT_EQ(renderer_get_camera(&got, &r)->pos[0], 7.0f) << "right after the set, before any frame";
    frame_with(&begin);
    EXPECT_EQ(r.camera.pos[0], 7.0f) << "the frame draws with the override";

    Camera next = camera_at(2.0f);
    frame_with(&next);
    renderer_clear_camera_override(&r);
    EXPECT_EQ(renderer_get_camera(&got, &r)->pos[0], 2.0f) << "the last frame's begin camera";
    frame_with(&next);
    EXPECT_EQ(r.camera.pos[0], 2.0f);
}

TEST_F(RendererAccessorsTest, jitter_is_zero_without_a_source) {
    Camera c = camera_at(0.0f);
    frame_with(&c);
    f32 x = 1.0f, y = 1.0f;
    renderer_get_jitter(&r, &x, &y);
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 0.0f);
}

TEST_F(RendererAccessorsTest, final_is_custom_when_a_feature_reads_depth_after_the_resolve) {
    EXPECT_FALSE(renderer_final_custom(&r)) << "default final, no feature";
    struct Case {
        u32 phase, reads;
        bool custom;
    } cases[] = {
        {RENDERER_PHASE_OVERLAY, RENDERER_RESOURCE_DEPTH, true},
        {RENDERER_PHASE_AFTER_RESOLVE, RENDERER_RESOURCE_DEPTH, true},
        {RENDERER_PHASE_HDR_OPAQUE, RENDERER_RESOURCE_DEPTH, false},
        {RENDERER_PHASE_OVERLAY, RENDERER_RESOURCE_NORMALS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        RendererFeatureDesc fd = {};
        fd.name = "depth_reader";
        fd.reads = c.reads;
        fd.record[c.phase] = [](RendererState*, RendererPhaseContext*, void*) {};
        u32 h = renderer_add_feature(&r, &fd);
        ASSERT_NE(h, 0u);
        renderer_check_feature_pipelines(&r);
        EXPECT_EQ(renderer_final_custom(&r), c.custom);
        renderer_remove_feature(&r, h);
    }
}

TEST_F(RendererAccessorsTest, hdr_target_follows_the_pipelines_resource_map) {
    // The test pipeline maps HDR colour to target 0, whose target is not made without a device.
    EXPECT_EQ(renderer_hdr_color_target(&r), renderer_pipeline_target(r.main_pipeline, 0));
    r.main_pipeline->desc.output_mask &= ~(1u << 3);
    EXPECT_EQ(renderer_hdr_color_target(&r), 0u);
}

TEST_F(RendererAccessorsTest, without_shadows_or_frame_lists_the_frame_reads_answer_none) {
    EXPECT_EQ(renderer_shadow_atlas_depth(&r), 0u);
    EXPECT_EQ(renderer_scene_depth_index(&r), RENDERER_NO_TEXTURE_INDEX);
    EXPECT_EQ(renderer_view_block_for_write(&r), nullptr);
}

// The depth textures a frame reads, on a whole renderer with shadows (lavapipe, validation on).
using RendererAccessorsShadowTest = InstancesShadowFixture;

TEST_F(RendererAccessorsShadowTest, frame_depth_reads_name_the_atlas_the_scene_and_the_tile_output) {
    ASSERT_NE(r->shadow, nullptr);
    GpuRenderTarget atlas = r->shadow->provider.atlas;
    ASSERT_NE(atlas, 0u);
    EXPECT_EQ(renderer_shadow_atlas_depth(r), gpu_get_render_target_depth(atlas));
    EXPECT_NE(renderer_shadow_atlas_depth(r), 0u);
    r->shadow->provider.atlas = atlas & 0xFFFFFFFFull;  // no atlas: the upper half is 0
    EXPECT_EQ(renderer_shadow_atlas_depth(r), 0u);
    r->shadow->provider.atlas = atlas;

    prepare(1);
    GpuTexture scene = renderer_scene_depth(r);
    ASSERT_NE(scene, 0u);
    EXPECT_EQ(renderer_scene_depth_index(r), gpu_get_texture_srv_index(scene));
    EXPECT_EQ(renderer_frame_depth_texture(r), scene) << "FULL output reads the scene depth";
    // A TILE output draws into the output's own depth (the atlas stands in for one here).
    u32 mode = r->output_mode;
    GpuRenderTarget output = r->output_target;
    r->output_mode = RENDERER_OUTPUT_TILE;
    r->output_target = atlas;
    EXPECT_EQ(renderer_frame_depth_texture(r), gpu_get_render_target_depth(atlas));
    r->output_mode = mode;
    r->output_target = output;

    // A feature's change to the view record reaches the frame: the constants are marked for refresh.
    r->frame_lists->scene_constants_dirty = 0;
    RendererViewParams* view = renderer_view_block_for_write(r);
    ASSERT_EQ(view, renderer_frame_view_block(r));
    EXPECT_EQ(r->frame_lists->scene_constants_dirty, 1u);
}

struct RendererAccessorsDeviceTest : GpuValidatedDeviceTest {};

TEST_F(RendererAccessorsDeviceTest, a_made_renderer_answers_with_its_final_and_hdr_target) {
    RendererInitDesc desc = {};
    desc.output_width = 64;
    desc.output_height = 32;
    RendererState* rs = renderer_init(&desc);
    EXPECT_NE(renderer_final_material(rs), 0u);
    EXPECT_NE(renderer_final_material_pipeline(rs), 0u);
    EXPECT_FALSE(renderer_final_custom(rs));
    EXPECT_NE(renderer_hdr_color_target(rs), 0u);
    EXPECT_EQ(renderer_max_view_count(rs), gpu_max_view_count());
    EXPECT_EQ(renderer_bucket_count(rs), 0u);
    EXPECT_EQ(renderer_bucket_count(nullptr), 0u);
    gpu_wait_idle();
    renderer_shutdown(rs);
}

TEST_F(RendererAccessorsDeviceTest, the_flagged_model_maker_leaves_its_shared_submeshes_alone) {
    RendererInitDesc desc = {};
    desc.output_width = 64;
    desc.output_height = 32;
    RendererState* rs = renderer_init(&desc);
    const f32 pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const f32 nrm[9] = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    const u16 idx[3] = {0, 1, 2};
    SubMeshDesc sd = {};
    sd.vertex_count = 3;
    sd.index_count = 3;
    sd.indices = idx;
    sd.positions = pos;
    sd.normals = nrm;
    u64 submesh = renderer_upload_submesh(rs, &sd);
    ASSERT_NE(submesh, 0u);
    RendererModelEntry entry = {submesh, 0};
    u64 own = renderer_create_model(rs, &entry, 1), shared = renderer_create_model_flagged(rs, &entry, 1);
    ASSERT_NE(own, 0u);
    ASSERT_NE(shared, 0u);
    EXPECT_EQ(renderer_get_model(rs, own)->shared_submeshes, 0u);
    EXPECT_EQ(renderer_get_model(rs, shared)->shared_submeshes, 1u);
    gpu_wait_idle();
    renderer_shutdown(rs);
}

}  // namespace
