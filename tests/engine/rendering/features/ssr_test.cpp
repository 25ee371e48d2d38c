// The "qv_ssr" front end: refused off the gbuffer mode, its mode from the quality level (the
// targets and required pipelines that follow), the history's life across resizes, invalidation
// and enabling, and the settings without the feature; the standard lit surface taking the traced
// reflection where it has confidence and the environment where the ray left the image; a whole
// gbuffer renderer tracing its own frames.
#include "engine/rendering/features/ssr.h"

#include <math.h>
#include <string.h>

#include <vector>

#include "../lit_ground_test_util.h"
#include "../renderer_test_util.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/rendering/features/front_end.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/lighting_skybox.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_queries.h"
#include "lib/checksum.h"

namespace {

// The test pipeline with the two phases the feature records at.
RendererPipelineDesc ssr_test_pipeline() {
    RendererPipelineDesc d = renderer_test_pipeline_desc();
    d.passes[1].phases[1] = RENDERER_PHASE_AFTER_DEPTH_PREPASS;
    d.passes[2].phases[3] = RENDERER_PHASE_BEFORE_RESOLVE;
    return d;
}

struct SsrFeatureTest : RendererFeatureDeviceFixture {
    SsrFeatureTest() { make_desc = ssr_test_pipeline; }
    RendererFeatureSlot* slot(u32 h) { return renderer_feature_slot(&r, h); }
};

}  // namespace

TEST_F(SsrFeatureTest, is_refused_off_the_gbuffer_mode) {
    r.render_mode = QV_RENDERER_MODE_FORWARD;
    TestLogCapture log;
    EXPECT_EQ(renderer_ssr_add(&r, &r.allocator, nullptr), 0u);
    EXPECT_EQ(log.last(),
              "renderer_ssr_add: SSR reads the structure pass's depth and normal in the gbuffer mode: init the "
              "renderer with gbuffer_enabled, depth_prepass and prepass_normals");
    EXPECT_EQ(renderer_ssr_get(&r), nullptr);
    EXPECT_EQ(renderer_ssr_state(&r), nullptr);
    SsrParams p = renderer_ssr_get_params(&r), d;
    ssr_params_default(&d);
    EXPECT_EQ(memcmp(&p, &d, sizeof p), 0) << "the defaults without the feature";
    EXPECT_EQ(d.max_steps, 64u);
    EXPECT_EQ(d.max_distance, 100.0f);
    renderer_ssr_set_enabled(&r, 0);
    renderer_ssr_set_params(&r, &d);
}

// Live GPU memory entries named as the reflections' targets are.
u32 ssr_storage_targets() {
    const GpuMemoryStats* ms = gpu_get_memory_stats();
    u32 n = 0;
    for (u32 i = 0; i < ms->entry_count; i++)
        n += ms->entries[i].label && !strcmp(ms->entries[i].label, "ssr: ssr_storage");
    return n;
}

TEST_F(SsrFeatureTest, quality_picks_the_mode_and_its_targets_and_pipelines) {
    r.render_mode = QV_RENDERER_MODE_GBUFFER;
    r.quality = RENDERER_QUALITY_MEDIUM;
    u32 h = renderer_ssr_add(&r, &r.allocator, nullptr);
    ASSERT_NE(h, 0u);
    SsrFeature* f = renderer_ssr_get(&r);
    SsrState* s = &f->state;
    EXPECT_EQ(s->mode, 0u);
    EXPECT_EQ(s->half_width * 100 + s->half_height, 3216u);
    EXPECT_EQ(s->chain, 0u);
    EXPECT_EQ(slot(h)->required_compute_count, 3u);
    EXPECT_EQ(slot(h)->outputs[0].published, s->output);
    // Each set of targets carries its name (the old set is freed with the frames in flight).
    u32 named = ssr_storage_targets();
    EXPECT_EQ(named, 5u) << "Hi-Z, half normals, half colour, trace length, output";
    // MEDIUM -> HIGH: the chain, the Hi-Z levels and three more pipelines.
    slot(h)->quality_changed(&r, RENDERER_QUALITY_HIGH, f);
    EXPECT_EQ(s->mode, 1u);
    EXPECT_NE(s->chain, 0u);
    EXPECT_EQ(s->hiz_levels, 5u);
    EXPECT_EQ(ssr_storage_targets() - named, 6u) << "and the chain";
    named = ssr_storage_targets();
    EXPECT_EQ(slot(h)->required_compute_count, 6u);
    EXPECT_EQ(slot(h)->outputs[0].published, s->output);
    // Back to LOW: the chain goes, the pipelines stay.
    slot(h)->quality_changed(&r, RENDERER_QUALITY_LOW, f);
    EXPECT_EQ(s->chain, 0u);
    EXPECT_EQ(ssr_storage_targets() - named, 5u);
    EXPECT_NE(s->pipelines[SSR_PIPE_COMPOSITE], 0u);
    EXPECT_EQ(slot(h)->enabled(f), 1);
    renderer_ssr_set_enabled(&r, 0);
    EXPECT_EQ(slot(h)->enabled(f), 0);
}

TEST_F(SsrFeatureTest, the_history_lives_until_a_resize_invalidation_or_enable_change) {
    r.render_mode = QV_RENDERER_MODE_GBUFFER;
    SsrParams p;
    ssr_params_default(&p);
    p.roughness_cutoff = 0.5f;
    u32 h = renderer_ssr_add(&r, &r.allocator, &p);
    ASSERT_NE(h, 0u);
    SsrFeature* f = renderer_ssr_get(&r);
    SsrState* s = &f->state;
    SsrReflectionInput in;
    ssr_reflection_input(s, &f->params, &in);
    EXPECT_EQ(in.valid, 0u);
    EXPECT_EQ(in.texture_index, gpu_get_texture_srv_index(s->output));
    EXPECT_EQ(in.inv_width, 1.0f / 64.0f);
    EXPECT_EQ(in.roughness_cutoff, 0.5f);
    // A copy of the frame makes the history valid.
    std::vector<f32> px(64 * 32, 0.0f);
    GpuTextureMipsDesc d = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_R32F, 64,         32, 1, 1,
                            px.data(),           px.size() * 4,           "ssr frame"};
    GpuTexture frame = gpu_make_texture_mips(&d);
    RendererViewParams view = {};
    view.origin[1] = 7;
    auto copy = [&] {
        gpu_begin_frame();
        ssr_copy_frame(s, frame, &view, 2.0f);
        gpu_end_frame();
        gpu_wait_idle();
    };
    copy();
    EXPECT_EQ(s->history_valid, 1u);
    EXPECT_EQ(s->last_origin[1], 7);
    EXPECT_EQ(s->last_exposure, 2.0f);
    ssr_reflection_input(s, &f->params, &in);
    EXPECT_EQ(in.valid, 1u);
    // The same enabled value keeps it; a change drops it; so do invalidation and a new size.
    renderer_ssr_set_enabled(&r, 1);
    EXPECT_EQ(s->history_valid, 1u);
    renderer_ssr_set_enabled(&r, 0);
    EXPECT_EQ(s->history_valid, 0u);
    renderer_ssr_set_enabled(&r, 1);
    copy();
    slot(h)->event(&r, RENDERER_FEATURE_EVENT_CAMERA_CUT, f);
    EXPECT_EQ(s->history_valid, 0u);
    copy();
    r.render_width = 48;
    const RendererResizeInfo info = {48, 32, 48, 32};
    slot(h)->resize(&r, &info, f);
    EXPECT_EQ(s->width, 48u);
    EXPECT_EQ(s->history_valid, 0u);
    // A zero size leaves no targets and an all-zero block.
    r.render_width = 0;
    slot(h)->resize(&r, &info, f);
    EXPECT_EQ(s->output, 0u);
    ssr_reflection_input(s, &f->params, &in);
    const SsrReflectionInput zero = {};
    EXPECT_EQ(memcmp(&in, &zero, sizeof in), 0);
    renderer_ssr_set_debug_hits(&r, 1);
    EXPECT_EQ(s->debug_hits, 1u);
    gpu_destroy_texture(frame);
}

// The standard lit surface under an even environment with a reflection block naming a full-size
// reflection texture: where it holds a hit (confidence 1) its colour takes the environment's
// place in the specular, by 1 - roughness / cutoff; where the ray left the image (confidence 0)
// the surface keeps the environment, against the CPU split sum either way.
struct SsrLitTest : LitGroundFixture {};

TEST_F(SsrLitTest, the_surface_falls_back_to_the_environment_where_the_trace_found_nothing) {
    SkyState* sky = renderer_sky_state(r);
    ASSERT_NE(sky, nullptr);
    lighting_skybox_destroy(&sky->skybox);
    LightingSkyboxDesc sd = {16, 3, 8, 0, 0, 1};
    ASSERT_EQ(lighting_skybox_init(&sky->skybox, &sd), 1u);
    material_set_texture(r, sky->standard_material, "cubemap", sky->skybox.ibl_cubemap);
    ground();
    const u8 texel[4] = {204, 128, 64, 255};
    std::vector<u8> faces(6 * 16 * 16 * 4);
    for (size_t i = 0; i < faces.size(); i += 4) memcpy(&faces[i], texel, 4);
    GpuTexture cube = gpu_make_cubemap_rgba8(faces.data(), 16, 0);
    const f32 exposure = renderer_exposure(r);
    instances_test_set_ambient(r, 0.0f, 0.0f);
    renderer_set_environment_texture(r, cube, 1.0f / exposure, 10.0f / exposure, 0.0f);
    for (u32 i = 0; i < 100 && sky->built_source != cube; i++) run_frames(1);
    ASSERT_EQ(sky->built_source, cube);
    // Left half: a hit of colour (0.2, 0.9, 0.4); right half: rays that left the image.
    const f64 traced[3] = {0.25, 0.75, 0.5};
    std::vector<f32> px(kSide * kSide * 4, 0.0f);
    for (u32 y = 0; y < kSide; y++)
        for (u32 x = 0; x < kSide / 2; x++) {
            f32* p = &px[(y * kSide + x) * 4];
            p[0] = (f32)traced[0], p[1] = (f32)traced[1], p[2] = (f32)traced[2], p[3] = 1.0f;
        }
    GpuTexture reflections = gpu_make_texture_rgba_float(kSide, kSide, px.data(), 1);
    RendererFeatureDesc fd = {};
    fd.name = "test_reflections";
    u32 owner = renderer_add_feature(r, &fd);
    ASSERT_NE(owner, 0u);
    const f32 cutoff = 0.8f;
    SsrReflectionInput in = {1, gpu_get_texture_srv_index(reflections), {}, 1.0f / kSide, 1.0f / kSide, cutoff, 0};
    renderer_set_uniforms(r, owner, "_QvReflectionInput", &in, sizeof in);
    std::vector<f32> got = frames(2);
    SkyAmbientInput a = {};
    memcpy(&a, renderer_named_uniform_data(r, fnv1a32_cstr("_QvAmbientInput"), sizeof a), sizeof a);
    const f64 radiance[3] = {texel[0] / 255.0, texel[1] / 255.0, texel[2] / 255.0};
    const f64 w = 1.0 - LIT_STANDARD_ROUGHNESS / cutoff;
    for (u32 half = 0; half < 2; half++) {
        // Judge one half of the image at a time: the other half's pixels are left out.
        std::vector<f32> side = got;
        for (u32 y = 0; y < kSide; y++)
            for (u32 x = 0; x < kSide; x++)
                if ((x < kSide / 2) != (half == 0) || (x + 2 > kSide / 2 && x < kSide / 2 + 2))
                    for (u32 k = 0; k < 3; k++) side[(y * kSide + x) * 4 + k] = -1.0f;
        u32 judged = 0, bad = 0;
        for (u32 y = 0; y < kSide; y++)
            for (u32 x = 0; x < kSide; x++) {
                const f32* g = &side[(y * kSide + x) * 4];
                LitSurface s;
                if (g[0] < 0.0f || !surface((f32)x + 0.5f, (f32)y + 0.5f, &s)) continue;
                f64 irradiance[3], prefiltered[3], want[3];
                for (u32 k = 0; k < 3; k++) {
                    irradiance[k] = radiance[k] * a.intensity;
                    f64 env = radiance[k] * a.specular_intensity;
                    prefiltered[k] = half == 0 ? env + (traced[k] - env) * w : env;
                }
                lit_environment(&s, sky_brdf_table(), SKY_BRDF_TABLE_SIZE, irradiance, prefiltered, want);
                judged++;
                for (u32 k = 0; k < 3; k++)
                    if (fabs(g[k] - want[k]) > 0.004 + kStep[k] * want[k] && bad++ < 5)
                        ADD_FAILURE() << (half ? "missed" : "hit") << " pixel " << x << "," << y << " channel " << k
                                      << ": " << g[k] << " want " << want[k];
            }
        EXPECT_GT(judged, 500u) << half;
        EXPECT_EQ(bad, 0u) << half;
    }
    renderer_remove_feature(r, owner);
    renderer_environment_texture_released(r, cube);
    gpu_destroy_texture(cube);
    gpu_destroy_texture(reflections);
}

// A whole gbuffer renderer with the pre-pass normals and the reflections: the trace runs after the
// pre-pass of every frame on the structure pass's depth and normals and the frame copy before the
// resolve. From the second frame the lighting block names the output with a valid history, and
// the grey ground in front of a red square standing on it reflects it where the ground's
// mirrored ray meets the square, while rays that clear it run out of the image with no confidence.
struct SsrFrameTest : LitGroundFixture {
    void SetUp() override {
        depth_prepass = 1;
        gbuffer = 1;
        ssr = 1;
        LitGroundFixture::SetUp();
        CameraDesc c = {{0.0f, 1.2f, 4.0f}, {0.0f, 0.4f, 0.0f}, {}, 0, 60.0f};
        camera_init(&cam, &c);
        camera_update(&cam, kSide, kSide);
        instances_test_set_ambient(r, 1.0f, 1.0f);  // the flat colours under an ambient of 1
    }
    // A unit square standing on the ground at z = 0.5 (x -0.5..0.5, y 0..1) facing +z: the box's
    // front face, with the normal a reflection needs (the fixture's boxes face up everywhere).
    u64 front_face() {
        const f32 pos[12] = {-0.5f, 0.0f, 0.5f, 0.5f, 0.0f, 0.5f, -0.5f, 1.0f, 0.5f, 0.5f, 1.0f, 0.5f};
        const f32 nrm[12] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
        const u16 idx[6] = {0, 1, 2, 2, 1, 3};
        SubMeshDesc d = {};
        d.vertex_count = 4;
        d.index_count = 6;
        d.indices = idx;
        d.positions = pos;
        d.normals = nrm;
        return renderer_upload_submesh(r, &d);
    }
};

TEST_F(SsrFrameTest, the_ground_reflects_the_frame_where_its_mirrored_ray_meets_a_standing_square) {
    SsrFeature* f = renderer_ssr_get(r);
    ASSERT_NE(f, nullptr);
    SsrState* s = &f->state;
    ground();
    place(front_face(), flat("ssr_red_face", {1.0f, 0.0f, 0.0f, 1.0f}, 0), 0.0f, 0.0f, 0.0f);
    for (u32 i = 0; i < 200 && !ssr_pipelines_ready(s); i++) run_frames(1);
    ASSERT_EQ(ssr_pipelines_ready(s), 1u);
    run_frames(1);
    EXPECT_EQ(s->history_valid, 1u) << "the frame was copied before the resolve";
    run_frames(2);
    SsrReflectionInput in = {};
    memcpy(&in, renderer_named_uniform_data(r, fnv1a32_cstr("_QvReflectionInput"), sizeof in), sizeof in);
    EXPECT_EQ(in.valid, 1u);
    EXPECT_EQ(in.texture_index, gpu_get_texture_srv_index(s->output));
    std::vector<u16> half(kSide * kSide * 4);
    ASSERT_EQ(gpu_read_texture(s->output, 0, 0, half.data(), (u32)half.size() * 2), 1u);
    u32 reflected = 0, red = 0, clear = 0, dark = 0;
    for (u32 y = 3; y + 3 < kSide; y++)
        for (u32 x = 3; x + 3 < kSide; x++) {
            // Ground pixels in front of the square, away from the image's edges.
            Vec3 o, dir;
            camera_screen_ray(&cam, (f32)x + 0.5f, (f32)y + 0.5f, (f32)kSide, (f32)kSide, &o, &dir);
            if (dir.y >= 0.0f) continue;
            f32 t = -o.y / dir.y, gx = o.x + t * dir.x, gz = o.z + t * dir.z;
            if (fabsf(gx) > 2.0f || gz < 0.8f || gz > 2.5f) continue;
            // The mirrored ray from there: where it crosses the square's plane z = 0.5.
            f32 k = (0.5f - gz) / dir.z, hx = gx + k * dir.x, hy = -k * dir.y;
            f32 px[4];
            for (u32 i = 0; i < 4; i++) px[i] = mesh_half_to_float(half[(y * kSide + x) * 4 + i]);
            if (fabsf(hx) < 0.3f && hy > 0.2f && hy < 0.8f) {
                reflected++;
                red += px[3] > 0.5f && px[0] > 0.5f && px[1] < 0.1f;
            } else if (fabsf(hx) > 0.8f || hy > 1.3f) {
                clear++;
                dark += px[3] == 0.0f;
            }
        }
    EXPECT_GT(reflected, 20u);
    EXPECT_GE(red * 10, reflected * 9) << red << " of " << reflected;
    EXPECT_GT(clear, 50u);
    EXPECT_EQ(dark, clear) << "rays that clear the square keep no confidence";
}
