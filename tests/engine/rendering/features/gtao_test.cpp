// The "qv_gtao" front end: creation against the structure pass (refused without its normals), the
// renderer's quality presets, the desc's limits, the sizes of a 1080p render at half rate, the
// setter's rules for resolution and upsample (which changes recreate the targets and move the
// published output), the "_QvAoInput" block while disabled and enabled, and the standard lit
// surface reading the visibility it names, in stereo also through its own bilinear and inline
// upsampling.
#include "engine/rendering/features/gtao.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../lit_ground_test_util.h"
#include "../renderer_test_util.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/rendering/features/front_end.h"
#include "engine/rendering/features/lights.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_texture_asset.h"
#include "lib/checksum.h"

namespace {

// The test pipeline with the phase after the pre-pass, where the feature records.
RendererPipelineDesc gtao_test_pipeline() {
    RendererPipelineDesc d = renderer_test_pipeline_desc();
    d.passes[1].phases[1] = RENDERER_PHASE_AFTER_DEPTH_PREPASS;
    return d;
}

RendererPipelineDesc gtao_test_no_normals() {
    RendererPipelineDesc d = gtao_test_pipeline();
    d.output_mask = 0x9;  // depth and HDR colour: the pre-pass publishes no normals
    return d;
}

// Live GPU memory entries under `label`.
u32 gtao_labelled(const char* label) {
    const GpuMemoryStats* ms = gpu_get_memory_stats();
    u32 n = 0;
    for (u32 i = 0; i < ms->entry_count; i++) n += ms->entries[i].label && !strcmp(ms->entries[i].label, label);
    return n;
}

struct GtaoFeature : RendererFeatureDeviceFixture {
    GtaoFeature() { make_desc = gtao_test_pipeline; }
    RendererFeatureSlot* slot(u32 h) { return renderer_feature_slot(&r, h); }
    GtaoAoInput record(u32 h, GpuTexture depth, GpuTexture normal) {
        Camera camera = {};
        camera.view[0] = camera.view[5] = camera.view[10] = camera.view[15] = 1.0f;
        camera.proj[0] = 1.0f, camera.proj[5] = -1.7f, camera.proj[10] = -0.001f, camera.proj[14] = 0.1f;
        camera.proj[11] = -1.0f;
        RendererPhaseContext c = {};
        c.camera = &camera;
        c.width = 64, c.height = 32;
        c.phase = RENDERER_PHASE_AFTER_DEPTH_PREPASS;
        c.inputs[6] = depth;
        c.structure = normal;
        gpu_begin_frame();
        r.draw_frame = 1;
        r.recording_feature = (i32)(slot(h) - r.feature_slots);
        slot(h)->record[RENDERER_PHASE_AFTER_DEPTH_PREPASS](&r, &c, slot(h)->user);
        r.recording_feature = -1;
        r.draw_frame = 0;
        gpu_end_frame();
        gpu_wait_idle();
        GtaoAoInput in;
        memcpy(&in, renderer_named_uniform_data(&r, fnv1a32_cstr("_QvAoInput"), sizeof in), sizeof in);
        return in;
    }
};

struct GtaoFeatureNoNormals : RendererFeatureDeviceFixture {
    GtaoFeatureNoNormals() { make_desc = gtao_test_no_normals; }
};

}  // namespace

TEST(GtaoPresets, quality_levels_and_slices_follow_their_tables) {
    const struct {
        u32 level, quality, resolution, slices, steps;
    } rows[] = {
        {RENDERER_QUALITY_LOW, GTAO_QUALITY_LOW, GTAO_RESOLUTION_QUARTER, 1, 2},
        {RENDERER_QUALITY_MEDIUM, GTAO_QUALITY_MEDIUM, GTAO_RESOLUTION_HALF, 2, 2},
        {RENDERER_QUALITY_HIGH, GTAO_QUALITY_HIGH, GTAO_RESOLUTION_HALF, 3, 3},
        {RENDERER_QUALITY_ULTRA, GTAO_QUALITY_ULTRA, GTAO_RESOLUTION_FULL, 9, 3},
        {RENDERER_QUALITY_COUNT, GTAO_QUALITY_ULTRA, GTAO_RESOLUTION_FULL, 9, 3},
    };
    for (const auto& row : rows) {
        u32 q, res, slices, steps;
        gtao_quality_preset(row.level, &q, &res);
        gtao_quality_slices(q, &slices, &steps);
        EXPECT_EQ(q, row.quality) << row.level;
        EXPECT_EQ(res, row.resolution) << row.level;
        EXPECT_EQ(slices, row.slices) << row.level;
        EXPECT_EQ(steps, row.steps) << row.level;
    }
    u32 slices, steps;
    gtao_quality_slices(7, &slices, &steps);
    EXPECT_EQ(slices * 10 + steps, 22u) << "any other quality: 2 x 2";
}

TEST(GtaoSizes, a_1080p_render_at_half_rate_has_its_atlas) {
    GtaoState s = {};
    s.full_width = 1920, s.full_height = 1080, s.rate = 2;
    gtao_set_sizes(&s);
    EXPECT_EQ(s.ao_width, 960u);
    EXPECT_EQ(s.ao_height, 540u);
    EXPECT_EQ(s.slice_width, 480u);
    EXPECT_EQ(s.slice_height, 270u);
    EXPECT_EQ(s.slice_width_pad, 480u);
    EXPECT_EQ(s.slice_height_pad, 272u);
    s.rate = 1;
    gtao_set_sizes(&s);
    EXPECT_EQ(s.slice_width + s.slice_height + s.slice_width_pad, 0u) << "full rate: no slices";
}

TEST_F(GtaoFeatureNoNormals, is_refused_without_the_structure_pass_normals) {
    TestLogCapture log;
    EXPECT_EQ(renderer_gtao_add(&r, &r.allocator, nullptr), 0u);
    EXPECT_EQ(log.last(),
              "renderer_gtao_add: GTAO reads the structure pass's depth and normal: init the renderer with "
              "prepass_normals (gtao_enabled implies it), plus depth_prepass at 1 sample");
    EXPECT_EQ(renderer_gtao_get(&r), nullptr);
    RendererGtaoParams p = renderer_gtao_get_params(&r);
    const RendererGtaoParams zero = {};
    EXPECT_EQ(memcmp(&p, &zero, sizeof p), 0);
    EXPECT_EQ(renderer_gtao_texture(&r), 0u);
}

TEST_F(GtaoFeature, creation_takes_the_quality_preset_and_clamps_the_pass_counts) {
    const struct {
        u32 level, denoise, blur;
        u32 rate, slices, steps, denoise_after, blur_after;
    } rows[] = {
        {RENDERER_QUALITY_LOW, 0, 0, 4, 1, 2, 1, 2},
        {RENDERER_QUALITY_COUNT, 5, 20, 2, 2, 2, 3, 8},
        {RENDERER_QUALITY_ULTRA, 2, 3, 1, 9, 3, 2, 3},
    };
    for (const auto& row : rows) {
        r.quality = row.level;
        RendererGtaoDesc d = {};
        d.denoise_passes = row.denoise, d.blur_passes = row.blur;
        u32 h = renderer_gtao_add(&r, &r.allocator, &d);
        ASSERT_NE(h, 0u);
        GtaoState* s = renderer_gtao_get(&r);
        EXPECT_EQ(s->rate, row.rate) << row.level;
        EXPECT_EQ(s->slice_count, row.slices) << row.level;
        EXPECT_EQ(s->steps_per_slice, row.steps) << row.level;
        EXPECT_EQ(s->denoise_passes, row.denoise_after) << row.level;
        EXPECT_EQ(s->blur_passes, row.blur_after) << row.level;
        EXPECT_EQ(slot(h)->outputs[0].published, gtao_output(s)) << row.level;
        EXPECT_EQ(slot(h)->required_compute_count, (u32)GTAO_PIPELINE_COUNT) << row.level;
        u32 w, hh;
        EXPECT_EQ(renderer_gtao_output_size(&r, &w, nullptr), s);
        renderer_gtao_output_size(&r, nullptr, &hh);
        EXPECT_EQ(w * 100 + hh, 6432u);
        ASSERT_EQ(renderer_remove_feature(&r, h), 0);
    }
}

TEST_F(GtaoFeature, the_setter_changes_rate_and_upsample_as_its_rules_say) {
    u32 h = renderer_gtao_add(&r, &r.allocator, nullptr);
    ASSERT_NE(h, 0u);
    GtaoState* s = renderer_gtao_get(&r);
    ASSERT_EQ(s->rate, 2u);
    ASSERT_NE(s->ao_full, 0u);
    // Each rate's targets carry their names (targets a recreation drops are freed with the frames
    // in flight, so only names not yet made are known to be absent).
    auto expect_targets = [](std::vector<const char*> live, std::vector<const char*> never) {
        for (const char* l : live) EXPECT_GE(gtao_labelled(l), 1u) << l;
        for (const char* l : never) EXPECT_EQ(gtao_labelled(l), 0u) << l;
    };
    const std::vector<const char*> deint = {"post_gtao: depth_deint", "post_gtao: ao_deint_ping",
                                            "post_gtao: ao_deint_pong", "post_gtao: edges_deint"};
    const std::vector<const char*> full_rate = {"post_gtao: depth_mip", "post_gtao: edges", "post_gtao: ao_ping",
                                                "post_gtao: ao_pong"};
    std::vector<const char*> live = deint;
    live.push_back("post_gtao: ao_full");
    expect_targets(live, full_rate);
    RendererGtaoParams p = renderer_gtao_get_params(&r);
    EXPECT_EQ(p.resolution, 2u);
    EXPECT_EQ(p.upsample, (u32)GTAO_UPSAMPLE_PASS);
    // Resolution 3 is taken as HALF: nothing recreated.
    GpuTexture full = s->ao_full;
    p.resolution = 3;
    renderer_gtao_set_params(&r, &p);
    EXPECT_EQ(s->rate, 2u);
    EXPECT_EQ(s->ao_full, full);
    // PASS -> INLINE recreates: the output moves to ao_half and is published again.
    p.resolution = 0, p.upsample = GTAO_UPSAMPLE_INLINE;
    renderer_gtao_set_params(&r, &p);
    EXPECT_EQ(s->ao_full, 0u);
    ASSERT_NE(s->ao_half, 0u);
    EXPECT_EQ(slot(h)->outputs[0].published, s->ao_half);
    live = deint;
    live.push_back("post_gtao: ao_half");
    expect_targets(live, full_rate);
    // INLINE -> BILINEAR keeps the targets.
    GpuTexture half = s->ao_half;
    p.upsample = GTAO_UPSAMPLE_BILINEAR;
    renderer_gtao_set_params(&r, &p);
    EXPECT_EQ(s->ao_half, half);
    EXPECT_EQ(s->upsample, (u32)GTAO_UPSAMPLE_BILINEAR);
    // Full rate: ao_ping/ao_pong; non-positive values leave radius, thickness and power alone.
    p.upsample = 0, p.resolution = GTAO_RESOLUTION_FULL, p.radius = -1.0f, p.thickness = 0.5f, p.intensity = -2.0f;
    p.debug_view = 3;
    EXPECT_EQ(renderer_gtao_set_params(&r, &p), 3u);
    EXPECT_EQ(s->rate, 1u);
    EXPECT_EQ(s->ao_half, 0u);
    EXPECT_NE(s->ao_ping, 0u);
    expect_targets(full_rate, {});
    EXPECT_EQ(s->radius, 0.5f);
    EXPECT_EQ(s->thickness, 0.5f);
    EXPECT_EQ(s->intensity, 0.0f);
    EXPECT_EQ(renderer_gtao_set_params(&r, nullptr), 3u);
}

TEST_F(GtaoFeature, the_lighting_block_names_the_output_only_while_enabled) {
    r.quality = RENDERER_QUALITY_COUNT;
    RendererGtaoDesc d = {};
    d.upsample = GTAO_UPSAMPLE_BILINEAR;
    u32 h = renderer_gtao_add(&r, &r.allocator, &d);
    ASSERT_NE(h, 0u);
    GtaoState* s = renderer_gtao_get(&r);
    std::vector<f32> depth(64 * 32, 0.02f);
    std::vector<u8> normals(64 * 32 * 4, 128);
    GpuTextureMipsDesc dd = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_R32F, 64,          32, 1, 1,
                             depth.data(),        depth.size() * 4,        "gtao depth"};
    GpuTexture dt = gpu_make_texture_mips(&dd), nt = gpu_make_texture_rgba8(64, 32, normals.data(), 0);
    for (u32 i = 0; i < 20000 && !gtao_pipelines_ready(s); i++) {
        usleep(1000);
        gpu_begin_frame();
        gpu_end_frame();
    }
    ASSERT_EQ(gtao_pipelines_ready(s), 1u);
    RendererGtaoParams p = renderer_gtao_get_params(&r);
    p.enabled = 0, p.intensity = 0.75f, p.direct_strength = 0.25f;
    renderer_gtao_set_params(&r, &p);
    GtaoAoInput off = record(h, dt, nt);
    EXPECT_EQ(off.texture_index, 0xFFFFFFFFu);
    EXPECT_EQ(off.intensity, 0.75f);
    EXPECT_EQ(off.direct_strength, 0.25f);
    EXPECT_EQ(off.upsample_mode, 0u);
    EXPECT_EQ(off.ao_width, 0.0f);
    p.enabled = 1;
    renderer_gtao_set_params(&r, &p);
    GtaoAoInput on = record(h, dt, nt);
    EXPECT_EQ(on.texture_index, renderer_texture_srv_index(0, s->ao_half));
    EXPECT_EQ(on.upsample_mode, 2u);
    EXPECT_EQ(on.proj_32, 0.1f);
    EXPECT_EQ(on.proj_22, -0.001f);
    EXPECT_EQ(on.ao_width, 32.0f);
    EXPECT_EQ(on.ao_height, 16.0f);
    EXPECT_EQ(on.rate, 2.0f);
    // The half-size output holds the visibility (a flat depth facing the eye: open) and distance.
    std::vector<u16> half(32 * 16 * 4);
    ASSERT_EQ(gpu_read_texture(s->ao_half, 0, 0, half.data(), (u32)half.size() * 2), 1u);
    EXPECT_GE(half[0], 0x3BF8u) << "visibility 1 within 1/255, in half precision";
    EXPECT_LE(half[0], 0x3C00u);
    gpu_destroy_texture(dt);
    gpu_destroy_texture(nt);
}

// The standard lit surface under a point light and a flat ambient with an ambient-occlusion block
// naming a full-size visibility of 0.5: by direct_strength the light reaches the ground at half
// strength, against the CPU's GGX; with direct_strength 0 the light is untouched. The ambient is
// occluded either way.
struct GtaoLitTest : LitGroundFixture {
    void SetUp() override {
        max_lights = 64;
        LitGroundFixture::SetUp();
    }
};

TEST_F(GtaoLitTest, the_standard_surface_reads_the_published_visibility) {
    ground();
    const f32 scale = renderer_exposure(r) * 0.31830987f;
    RendererLocalLightDesc d = {};
    d.position[0] = 1.3f, d.position[1] = 0.3f, d.position[2] = -1.2f;
    d.radius = 1.2f;
    d.color[0] = d.color[1] = d.color[2] = 1.0f;
    d.intensity = 3.0f / scale;
    ASSERT_NE(renderer_create_local_light(r, &d), 0u);
    std::vector<u8> half(kSide * kSide * 4, 128);  // 128 / 255 visibility
    GpuTexture visibility = gpu_make_texture_rgba8(kSide, kSide, half.data(), 0);
    RendererFeatureDesc fd = {};
    fd.name = "test_ao";
    u32 owner = renderer_add_feature(r, &fd);
    ASSERT_NE(owner, 0u);
    const f64 light[3] = {d.position[0], d.position[1], d.position[2]}, radiance[3] = {3.0, 3.0, 3.0};
    instances_test_set_ambient(r, 0.25f, 1.0f);  // the flat ambient: base x 0.25
    for (f32 strength : {1.0f, 0.0f}) {
        GtaoAoInput in = {};
        in.texture_index = renderer_texture_srv_index(0, visibility);
        in.intensity = 1.0f;
        in.direct_strength = strength;
        renderer_set_uniforms(r, owner, "_QvAoInput", &in, sizeof in);
        std::vector<f32> px = frames(3);
        f64 k = strength > 0.0f ? 128.0 / 255.0 : 1.0;
        u32 lit = 0;
        f64 spec_share = 0.0;
        expect_pixels(
            px,
            [&](const LitSurface* s, f64 out[3]) {
                lit_point_light(s, light, d.radius, radiance, out);
                for (u32 c = 0; c < 3; c++) out[c] = out[c] * k + s->base[c] * 0.25 * (128.0 / 255.0);
            },
            &lit, &spec_share);
        EXPECT_GT(lit, 40u) << "strength " << strength;
    }
    renderer_remove_feature(r, owner);
    gpu_destroy_texture(visibility);
}

// A whole renderer with the pre-pass and ambient occlusion: the feature runs in the frame after
// the pre-pass on the structure pass's depth and normals, the open ground is unoccluded and the
// ground at the foot of a box on it is darker.
struct GtaoFrameTest : LitGroundFixture {
    void SetUp() override {
        depth_prepass = 1;
        gtao = 1;
        LitGroundFixture::SetUp();
    }
    // The ground pixels `seen_by` sees in front of the unit box at the origin: far from it (open,
    // 1.5 or more away) and at its foot (within 0.15 of its near face); `pick` gets each pixel's
    // index with true at the foot.
    template <typename Pick>
    void ground_pixels(const Camera* seen_by, Pick&& pick) {
        for (u32 y = 2; y + 2 < kSide; y++)
            for (u32 x = 2; x + 2 < kSide; x++) {
                Vec3 o, dir;
                camera_screen_ray(seen_by, (f32)x + 0.5f, (f32)y + 0.5f, (f32)kSide, (f32)kSide, &o, &dir);
                if (dir.y >= 0.0f) continue;
                f32 t = -o.y / dir.y, gx = o.x + t * dir.x, gz = o.z + t * dir.z;
                f32 gap = fmaxf(fabsf(gx), fabsf(gz)) - 0.5f;
                if (fabsf(gx) > 2.5f || fabsf(gz) > 2.5f || gap < 0.0f) continue;
                // The box hides ground behind it: only ground in front of its near face counts.
                if (gz < 0.5f) continue;
                if (gap > 1.5f) pick(y * kSide + x, false);
                if (gap < 0.15f && fabsf(gx) < 0.4f) pick(y * kSide + x, true);
            }
    }
    // The output's visibility of `layer` (0..1 a pixel) once its pipelines have compiled.
    std::vector<f32> visibility(u32 layer) {
        std::vector<u8> px(kSide * kSide * 4);
        std::vector<f32> v(kSide * kSide, -1.0f);
        GpuTexture out = renderer_gtao_texture(r);
        EXPECT_NE(out, 0u);
        if (out && gpu_read_texture(out, 0, layer, px.data(), (u32)px.size()) == 1u)
            for (u32 i = 0; i < kSide * kSide; i++) v[i] = px[i * 4] / 255.0f;
        return v;
    }
    void wait_ready() {
        GtaoState* s = renderer_gtao_get(r);
        for (u32 i = 0; i < 200 && !gtao_pipelines_ready(s); i++) run_frames(1);
        ASSERT_EQ(gtao_pipelines_ready(s), 1u);
    }
    // Open ground unoccluded, the box's foot darker, as `seen_by` sees them in `ao`.
    void expect_foot_occluded(const Camera* seen_by, const std::vector<f32>& ao, const char* what) {
        u32 open = 0, open_ok = 0, foot = 0;
        f64 foot_sum = 0.0;
        ground_pixels(seen_by, [&](u32 i, bool at_foot) {
            if (at_foot) {
                foot++, foot_sum += ao[i];
            } else {
                open++, open_ok += ao[i] >= 1.0f - 1.0f / 255.0f;
            }
        });
        ASSERT_GT(open, 50u) << what;
        EXPECT_EQ(open_ok, open) << what << ": open ground is unoccluded";
        ASSERT_GT(foot, 5u) << what;
        EXPECT_LT(foot_sum / foot, 0.97) << what << ": the ground at the box's foot is occluded";
    }
};

TEST_F(GtaoFrameTest, the_frame_occludes_the_ground_at_the_foot_of_a_box) {
    ASSERT_NE(renderer_gtao_get(r), nullptr);
    MaterialHandle grey = ground();
    place(box(-0.5f, 0.5f), grey, 0.0f, 0.5f, 0.0f);  // a unit box standing on the ground
    wait_ready();
    run_frames(2);
    ASSERT_EQ(renderer_gtao_texture(r), renderer_gtao_get(r)->ao_full);
    expect_foot_occluded(&cam, visibility(0), "mono");
}

// The debug view: while it is asked for, each frame hands the output to the renderer as the
// frame's debug view; asked for no more, the frame has none.
TEST_F(GtaoFrameTest, the_debug_view_hands_the_output_to_the_frame_while_asked_for) {
    ground();
    wait_ready();
    RendererGtaoParams p = renderer_gtao_get_params(r);
    p.debug_view = 1;
    EXPECT_EQ(renderer_gtao_set_params(r, &p), 1u);
    run_frames(1);
    const RendererDebugView* v = renderer_debug_view(r);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->texture, renderer_gtao_texture(r));
    p.debug_view = 0;
    renderer_gtao_set_params(r, &p);
    run_frames(1);
    EXPECT_EQ(renderer_debug_view(r), nullptr);
}

// The same scene in stereo, at half and full rate: every pass runs its layered twin once per
// view (no "no layered twin" line at creation), each eye's layer of the output is occluded at the
// box's foot as that eye sees it, and the multiview standard surface reads its own layer: under a
// flat ambient each ground pixel is the open ground's colour times its visibility.
struct GtaoStereoTest : GtaoFrameTest {
    Camera pair[2] = {};
    std::vector<TestLogCapture::Line> init_lines;
    void SetUp() override {
        views = 2;
        TestLogCapture log;
        GtaoFrameTest::SetUp();
        init_lines = log.lines;
        for (u32 v = 0; v < 2; v++) {
            f32 x = v ? 0.4f : -0.4f;
            CameraDesc c = {{x, 4.0f, 4.0f}, {x, 0.0f, 0.0f}, {}, 0, 60.0f};
            camera_init(&pair[v], &c);
            camera_update(&pair[v], kSide, kSide);
        }
        eyes = pair;
    }
};

TEST_F(GtaoStereoTest, each_eye_is_occluded_at_the_foot_of_a_box_and_lit_through_its_own_layer) {
    for (const auto& line : init_lines)
        EXPECT_EQ(line.message.find("no layered twin"), std::string::npos) << line.message;
    GtaoState* s = renderer_gtao_get(r);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->layers, 2u);
    MaterialHandle grey = ground();
    place(box(-0.5f, 0.5f), grey, 0.0f, 0.5f, 0.0f);
    instances_test_set_ambient(r, 1.0f, 1.0f);
    wait_ready();
    // Half rate (the deinterleaved chain and the 5-tap upscale), then full rate (the depth
    // pyramid, the search and the denoise).
    for (u32 resolution : {(u32)GTAO_RESOLUTION_HALF, (u32)GTAO_RESOLUTION_FULL}) {
        RendererGtaoParams p = renderer_gtao_get_params(r);
        p.debug_view = 1;
        p.resolution = resolution;
        renderer_gtao_set_params(r, &p);
        ASSERT_EQ(s->rate, resolution == GTAO_RESOLUTION_FULL ? 1u : 2u);
        run_frames(2);
        EXPECT_EQ(renderer_debug_view(r), nullptr) << "the debug view shows one view only";
        for (u32 layer = 0; layer < 2; layer++) {
            std::string what = "rate " + std::to_string(s->rate) + " eye " + std::to_string(layer);
            std::vector<f32> ao = visibility(layer);
            expect_foot_occluded(&pair[layer], ao, what.c_str());
            std::vector<f32> px = read_half_texels(gpu_get_render_target_color(output, 0), 4, layer);
            f64 open_sum = 0.0;
            u32 open = 0;
            ground_pixels(&pair[layer], [&](u32 i, bool at_foot) {
                if (!at_foot) open_sum += px[i * 4], open++;
            });
            ASSERT_GT(open, 0u);
            const f64 lit = open_sum / open;
            ASSERT_GT(lit, 0.05) << what;
            u32 foot = 0, bad = 0;
            ground_pixels(&pair[layer], [&](u32 i, bool at_foot) {
                if (!at_foot) return;
                foot++;
                f64 want = lit * ao[i];
                // Within a step of the R11G11B10F target's six-bit mantissa.
                if (fabs(px[i * 4] - want) > 0.002 + want / 64.0 && bad++ < 5)
                    ADD_FAILURE() << what << " pixel " << i % kSide << ", " << i / kSide << ": " << px[i * 4]
                                  << " want " << want << " (visibility " << ao[i] << ")";
            });
            EXPECT_GT(foot, 5u) << what;
            EXPECT_EQ(bad, 0u) << what;
        }
    }
}

// The lit surface's own upsampling of the half-rate result, in stereo: each eye's ground pixel is
// the open ground's colour times the visibility a CPU twin of the surface's lookup reads from that
// eye's layer of the reduced texture: bilinear, or inline (each texel weighted by how close the
// view distance it carries lies to the fragment's).
TEST_F(GtaoStereoTest, each_eye_upsamples_its_own_layer_inline_and_bilinearly) {
    MaterialHandle grey = ground();
    place(box(-0.5f, 0.5f), grey, 0.0f, 0.5f, 0.0f);
    instances_test_set_ambient(r, 1.0f, 1.0f);
    wait_ready();
    GtaoState* s = renderer_gtao_get(r);
    for (u32 mode : {(u32)GTAO_UPSAMPLE_INLINE, (u32)GTAO_UPSAMPLE_BILINEAR}) {
        RendererGtaoParams p = renderer_gtao_get_params(r);
        p.resolution = GTAO_RESOLUTION_HALF;
        p.upsample = mode;
        renderer_gtao_set_params(r, &p);
        wait_ready();
        run_frames(2);
        GtaoAoInput in;
        memcpy(&in, renderer_named_uniform_data(r, fnv1a32_cstr("_QvAoInput"), sizeof in), sizeof in);
        ASSERT_EQ(in.upsample_mode, mode == GTAO_UPSAMPLE_INLINE ? 1u : 2u);
        ASSERT_EQ(renderer_gtao_texture(r), s->ao_half);
        const u32 w = (u32)in.ao_width, h = (u32)in.ao_height;
        ASSERT_EQ(w, kSide / 2);
        for (u32 layer = 0; layer < 2; layer++) {
            std::string what = (mode == GTAO_UPSAMPLE_INLINE ? "inline eye " : "bilinear eye ") + std::to_string(layer);
            const std::vector<f32> half = renderer_test_read_halves(s->ao_half, w * h * 4, layer);
            const std::vector<f32> px = read_half_texels(gpu_get_render_target_color(output, 0), 4, layer);
            f64 open_sum = 0.0;
            u32 open = 0;
            ground_pixels(&pair[layer], [&](u32 i, bool at_foot) {
                if (!at_foot) open_sum += px[i * 4], open++;
            });
            ASSERT_GT(open, 0u) << what;
            const f64 lit = open_sum / open;
            u32 foot = 0, bad = 0;
            f64 darkest = 1.0;
            ground_pixels(&pair[layer], [&](u32 i, bool at_foot) {
                if (!at_foot) return;
                foot++;
                const f32 fx = (f32)(i % kSide) + 0.5f, fy = (f32)(i / kSide) + 0.5f;
                // The fragment's device depth: where its ray meets the ground.
                Vec3 o, dir;
                camera_screen_ray(&pair[layer], fx, fy, (f32)kSide, (f32)kSide, &o, &dir);
                const f32 t = -o.y / dir.y, at[4] = {o.x + t * dir.x, 0.0f, o.z + t * dir.z, 1.0f};
                const f32* m = pair[layer].view_proj;
                const f32 depth = (m[2] * at[0] + m[6] * at[1] + m[10] * at[2] + m[14]) /
                                  (m[3] * at[0] + m[7] * at[1] + m[11] * at[2] + m[15]);
                const f32 cx = fx / in.rate - 0.5f, cy = fy / in.rate - 0.5f;
                const i32 bx = (i32)floorf(cx), by = (i32)floorf(cy);
                const f32 ax = cx - (f32)bx, ay = cy - (f32)by, d = in.proj_32 / (depth + in.proj_22);
                f64 sum = 0.0, weight = 0.0, plain = 0.0;
                for (u32 k = 0; k < 4; k++) {
                    const i32 tx = std::min(std::max(bx + (i32)(k & 1), 0), (i32)w - 1);
                    const i32 ty = std::min(std::max(by + (i32)(k >> 1), 0), (i32)h - 1);
                    const f32 vis = half[(ty * w + tx) * 4], dist = half[(ty * w + tx) * 4 + 1];
                    const f32 bw = (k & 1 ? ax : 1.0f - ax) * (k >> 1 ? ay : 1.0f - ay);
                    const f32 close = std::min(std::max((0.05f * d - fabsf(dist - d)) / (0.03f * d), 0.0f), 1.0f);
                    plain += vis * bw, sum += vis * bw * close, weight += bw * close;
                }
                const f64 v = mode == GTAO_UPSAMPLE_INLINE && weight > 1e-3 ? sum / weight : plain;
                const f64 want = lit * (1.0 + (v - 1.0) * in.intensity);
                darkest = std::min(darkest, v);
                // Within a step of the R11G11B10F target's six-bit mantissa.
                if (fabs(px[i * 4] - want) > 0.002 + want / 64.0 && bad++ < 5)
                    ADD_FAILURE() << what << " pixel " << i % kSide << ", " << i / kSide << ": " << px[i * 4]
                                  << " want " << want << " (visibility " << v << ")";
            });
            EXPECT_GT(foot, 5u) << what;
            EXPECT_EQ(bad, 0u) << what;
            EXPECT_LT(darkest, 0.97) << what << ": the box's foot is occluded";
        }
    }
}
