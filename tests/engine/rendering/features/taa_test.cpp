// Temporal anti-aliasing: the Halton jitter exactly (periods, indices, the offsets it moves), the
// pass block (reset, exposure ratio, constants); on lavapipe with validation, a static scene
// sampled with the jitter converges to the un-jittered reference within 1/255, a reset drops the
// history at once, resizes keep or drop it, two views converge each layer to its own reference
// through the multiview twin, sharpening stays mono.
#include "engine/rendering/features/taa.h"

#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "../renderer_test_util.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/features/temporal.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_queries.h"

namespace {

TEST(TaaJitter, halton_terms_are_exact_and_the_period_is_bounded) {
    const u32 periods[5][2] = {{0, 16}, {1, 1}, {16, 16}, {256, 256}, {300, 256}};
    for (auto& p : periods) EXPECT_EQ(taa_jitter_period(p[0]), p[1]) << p[0];
    struct Term {
        u32 index, base;
        f32 value;
    } terms[] = {
        {1, 2, 0.5f},
        {2, 2, 0.25f},
        {3, 2, 0.75f},
        {4, 2, 0.125f},
        {16, 2, 1.0f / 32.0f},
        {1, 3, 1.0f / 3.0f},
        {2, 3, 2.0f / 3.0f},
        {3, 3, 1.0f / 9.0f},
        {4, 3, 4.0f / 9.0f},
        {5, 3, 7.0f / 9.0f},
        {256, 2, 1.0f / 512.0f},
        {0, 2, 0.0f},
        {0xFFFFFFFFu, 2, 1.0f - ldexpf(1.0f, -32)},  // every digit 1: no signed overflow on the way
    };
    for (const Term& t : terms) EXPECT_FLOAT_EQ(taa_radical_inverse(t.index, t.base), t.value) << t.index;
}

TEST(TaaJitter, frames_walk_the_sequence_and_move_the_projection) {
    for (u32 requested : {0u, 300u}) {
        TaaState s = {};
        s.width = 64;
        s.height = 32;
        s.jitter_period = taa_jitter_period(requested);
        for (u32 frame = 0; frame < 2 * s.jitter_period + 3; frame++) {
            s.frame_count = frame;
            f32 offsets[2] = {0.25f, -0.5f}, px[2];
            taa_jitter(&s, offsets, px);
            u32 n = frame % s.jitter_period + 1;
            f32 hx = taa_radical_inverse(n, 2), hy = taa_radical_inverse(n, 3);
            ASSERT_EQ(px[0], hx - 0.5f) << frame;
            ASSERT_EQ(px[1], hy - 0.5f) << frame;
            ASSERT_FLOAT_EQ(offsets[0], 0.25f - (2 * hx - 1) / 64.0f) << frame;
            ASSERT_FLOAT_EQ(offsets[1], -0.5f - (2 * hy - 1) / 32.0f) << frame;
            ASSERT_EQ(s.history_index, frame & 1u);
            TaaBlock b;
            taa_fill_block(&s, 1.0f, &b);
            ASSERT_EQ(b.jitter_index, frame % s.jitter_period);
        }
    }
    // Frame 0 of a 16-frame sequence: (0.5 - 0.5, 1/3 - 0.5).
    TaaState s = {};
    s.width = s.height = 8;
    s.jitter_period = 16;
    f32 px[2];
    taa_jitter(&s, nullptr, px);
    EXPECT_EQ(px[0], 0.0f);
    EXPECT_FLOAT_EQ(px[1], -1.0f / 6.0f);
}

// The largest distance of a 64 x 32 result from f at the pixel centres, one pixel in from the
// border.
f32 taa_worst_error(const std::vector<f32>& g, const std::function<f32(f32 x, f32 y)>& f) {
    f32 worst = 0.0f;
    for (u32 y = 1; y < 31; y++)
        for (u32 x = 1; x < 63; x++) worst = fmaxf(worst, fabsf(g[y * 64 + x] - f(x + 0.5f, y + 0.5f)));
    return worst;
}

// TAA on a device at 64 x 32: jittered frames of an analytic image, the history read back.
struct TaaGpu : RendererDeviceFixture {
    TaaState s = {};
    GpuTexture zero_motion = 0, depth = 0;
    std::vector<GpuTexture> textures;
    void SetUp() override {
        RendererDeviceFixture::SetUp();
        TaaDesc d = {64, 32, 0, 0.0f, 1, 1, 1};
        taa_init(&s, &d);
        std::vector<f32> zeros(64 * 32 * 4, 0.0f);
        zero_motion = gpu_make_texture_rgba_float(64, 32, zeros.data(), 0);
        depth = gpu_make_texture_rgba_float(64, 32, zeros.data(), 0);
    }
    void TearDown() override {
        for (GpuTexture t : textures) gpu_destroy_texture(t);
        gpu_destroy_texture(zero_motion);
        gpu_destroy_texture(depth);
        taa_destroy(&s);
        RendererDeviceFixture::TearDown();
    }
    // The image f sampled at each pixel centre moved by (jx, jy) pixels.
    GpuTexture frame_image(std::function<f32(f32 x, f32 y)> f, f32 jx, f32 jy) {
        GpuTexture t = gpu_make_texture_rgba_float(64, 32, renderer_test_jittered_image(f, 64, 32, jx, jy).data(), 0);
        textures.push_back(t);
        return t;
    }
    // Two views: the state again with two, zero motion and depth as 2D arrays of two layers.
    void use_two_views() {
        taa_destroy(&s);
        TaaDesc d = {64, 32, 0, 0.0f, 1, 1, 2};
        taa_init(&s, &d);
        std::vector<f32> zeros(64 * 32 * 4 * 2, 0.0f);
        gpu_destroy_texture(zero_motion);
        gpu_destroy_texture(depth);
        zero_motion = renderer_test_layered_image(64, 32, 2, zeros);
        depth = renderer_test_layered_image(64, 32, 2, zeros);
    }
    // Layer v of a two-layer image from views[v], sampled under the jitter.
    GpuTexture frame_views(const std::function<f32(f32 x, f32 y)> views[2], f32 jx, f32 jy) {
        std::vector<f32> px = renderer_test_jittered_image(views[0], 64, 32, jx, jy),
                         one = renderer_test_jittered_image(views[1], 64, 32, jx, jy);
        px.insert(px.end(), one.begin(), one.end());
        GpuTexture t = renderer_test_layered_image(64, 32, 2, px);
        textures.push_back(t);
        return t;
    }
    GpuTexture run(GpuTexture colour, f32 exposure = 1.0f) {
        TaaInput in = {colour, zero_motion, depth, depth, exposure};
        gpu_begin_frame();
        GpuTexture out = taa_run(&s, &in);
        gpu_end_frame();
        gpu_wait_idle();
        return out;
    }
    // The green channel of an R11G11B10F result.
    std::vector<f32> read_green(GpuTexture t, u32 layer = 0) {
        std::vector<u32> raw(64 * 32);
        EXPECT_NE(gpu_read_texture(t, 0, layer, raw.data(), (u32)raw.size() * 4), 0u);
        std::vector<f32> g(raw.size());
        for (size_t i = 0; i < raw.size(); i++) {
            u32 bits = raw[i] >> 11 & 0x7FFu, m = bits & 63u, e = bits >> 6;
            g[i] = e ? ldexpf(1.0f + (f32)m / 64.0f, (i32)e - 15) : ldexpf((f32)m / 64.0f, -14);
        }
        return g;
    }
};

TEST_F(TaaGpu, a_static_scene_converges_to_the_unjittered_reference) {
    ASSERT_EQ(s.hardware, 0u) << "no hardware upscaler here";
    ASSERT_NE(s.taa_pipeline, 0u);
    // A gentle slope kept in [0.125, 0.25), where the history's 6-bit mantissa steps by 1/512.
    auto f = [](f32 x, f32 y) { return 0.13f + 0.0014f * x + 0.0008f * y; };
    GpuTexture out = 0;
    for (u32 frame = 0; frame < 48; frame++) {
        f32 px[2];
        taa_jitter(&s, nullptr, px);
        out = run(frame_image(f, px[0], px[1]));
    }
    EXPECT_LT(taa_worst_error(read_green(out), f), 1.0f / 255.0f);
}

// Two views of slopes in opposite directions: each layer of the history follows its own view (a
// layer blended with the other's colour or history, or left unwritten, misses its reference).
TEST_F(TaaGpu, two_views_converge_each_layer_to_its_own_reference_through_the_multiview_twin) {
    use_two_views();
    ASSERT_EQ(s.views, 2u);
    ASSERT_NE(s.taa_pipeline, 0u);
    const std::function<f32(f32, f32)> views[2] = {[](f32 x, f32 y) { return 0.13f + 0.0014f * x + 0.0008f * y; },
                                                   [](f32 x, f32 y) { return 0.245f - 0.0014f * x - 0.0004f * y; }};
    GpuTexture out = 0;
    for (u32 frame = 0; frame < 48; frame++) {
        f32 px[2];
        taa_jitter(&s, nullptr, px);
        out = run(frame_views(views, px[0], px[1]));
    }
    GpuTextureInfo info = {};
    ASSERT_TRUE(gpu_get_texture_info(out, &info));
    EXPECT_EQ(info.layers, 2u);
    for (u32 v = 0; v < 2; v++) EXPECT_LT(taa_worst_error(read_green(out, v), views[v]), 1.0f / 255.0f) << "view " << v;
}

TEST_F(TaaGpu, a_reset_drops_the_history_at_once_and_resizes_keep_or_drop_it) {
    GpuTexture bright = frame_image([](f32, f32) { return 0.2f; }, 0, 0);
    GpuTexture dark = frame_image([](f32 x, f32) { return x < 32 ? 0.05f : 0.1f; }, 0, 0);
    for (u32 i = 0; i < 8; i++) run(bright);
    EXPECT_EQ(s.history_valid, 1u);
    EXPECT_EQ(s.frame_count, 8u);
    // A camera cut: the next frame is the current colour, without a trace of the old scene.
    s.history_valid = 0;
    std::vector<f32> g = read_green(run(dark));
    for (u32 x = 0; x < 64; x++) EXPECT_NEAR(g[x], x < 32 ? 0.05f : 0.1f, 0.1f / 64.0f) << x;
    // Unchanged size: the history stays; a new size drops it.
    taa_resize(&s, 64, 32);
    EXPECT_EQ(s.history_valid, 1u);
    taa_resize(&s, 32, 16);
    EXPECT_EQ(s.history_valid, 0u);
    GpuTextureInfo info = {};
    ASSERT_TRUE(gpu_get_texture_info(gpu_get_render_target_color(s.history[0], 0), &info));
    EXPECT_EQ(info.width, 32u);
}

// Exposures a frame apart by more than the f32 range (an EV100 from 126 to -200 and held there):
// the history is rescaled by a finite ratio, so black stays black and the image stays defined.
TEST_F(TaaGpu, an_exposure_swing_past_the_f32_range_keeps_the_history_finite) {
    GpuTexture img = frame_image([](f32 x, f32) { return x < 32 ? 0.0f : 0.2f; }, 0, 0);
    const f32 ev100s[] = {126.0f, -200.0f, -200.0f, -200.0f};
    GpuTexture out = 0;
    for (f32 ev : ev100s) out = run(img, exposure_from_ev100(ev));
    EXPECT_TRUE(isfinite(s.previous_exposure));
    std::vector<f32> g = read_green(out);
    for (u32 x = 0; x < 64; x++) EXPECT_NEAR(g[x], x < 32 ? 0.0f : 0.2f, 0.2f / 64.0f) << x;
}

TEST_F(TaaGpu, the_block_carries_the_exposure_ratio_and_sharpening_stays_mono) {
    TaaBlock b;
    taa_fill_block(&s, 1.0f, &b);
    EXPECT_EQ(b.reset, 1.0f);
    const f32 want[6] = {0.03125f, 0.125f, 1.5f, 1.0f, 64.0f, 0.005f};
    EXPECT_EQ(memcmp(&b.blend_min, want, sizeof want), 0);
    GpuTexture img = frame_image([](f32, f32) { return 0.2f; }, 0, 0);
    run(img, 0.5f);
    EXPECT_EQ(s.previous_exposure, 0.5f);
    // The ratio taa_run hands the pass: new over previous once the history is valid.
    run(img, 2.0f);
    EXPECT_EQ(s.previous_exposure, 2.0f);
    run(img, -1.0f);
    EXPECT_EQ(s.previous_exposure, 1.0f) << "no exposure counts as 1";

    // Sharpening on: the CAS output appears and is what taa_run returns.
    taa_set_sharpen_enabled(&s, 1);
    ASSERT_NE(s.cas_out, 0u);
    EXPECT_EQ(run(img), s.cas_out);
    taa_destroy(&s);
    TaaDesc stereo = {64, 32, 0, 0.0f, 0, 1, 2};
    taa_init(&s, &stereo);
    EXPECT_EQ(s.sharpen_enabled, 0u);
    TestLogCapture log;
    taa_set_sharpen_enabled(&s, 1);
    EXPECT_EQ(s.sharpen_enabled, 0u);
    EXPECT_EQ(s.cas_out, 0u);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].message,
              "taa_set_sharpen_enabled: the standalone CAS pass is mono; a stereo TAA sharpens in the final pass");
}

// The test pipeline with motion vectors, and a post pass that may replace the HDR colour and
// writes the temporal history (bit 4): what the temporal feature reads and writes.
RendererPipelineDesc temporal_test_pipeline() {
    RendererPipelineDesc d = renderer_test_pipeline_desc();
    renderer_test_add_motion_target(&d);
    d.pass_count = 6;
    d.passes[5] = d.passes[4];
    d.passes[4] = d.passes[3];
    d.passes[4].writes = RENDERER_RESOURCE_HDR_COLOR | (1u << 4);
    d.passes[3] = d.passes[2];
    d.passes[2] = renderer_test_pass("motion", 3, RENDERER_RESOURCE_VELOCITY, {RENDERER_PHASE_MOTION});
    d.outputs[2] = {3, 0};
    d.output_mask = 0xF;
    return d;
}

// The temporal feature on a renderer with that pipeline (64 x 32).
struct TemporalFeature : RendererFeatureDeviceFixture {
    TemporalFeature() { make_desc = temporal_test_pipeline; }
};

TEST_F(TemporalFeature, drives_taa_as_the_jitter_source_and_answers_by_either_name) {
    u32 h = renderer_temporal_add(&r, &r.allocator, nullptr);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(renderer_find_feature(&r, "qv_taa"), h);
    TemporalState* s = renderer_temporal_state(&r);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->taa.width, 64u);
    EXPECT_EQ(s->taa.height, 32u);
    EXPECT_EQ(s->taa.sharpen_enabled, 0u) << "the final pass sharpens";
    EXPECT_EQ(renderer_temporal_uses_hardware(&r), 0u);
    EXPECT_EQ(r.jitter_feature, h);
    EXPECT_EQ(r.jitter_user, s);
    // The source moves the image against the jitter: a point at the centre of the 64 x 32 image
    // lands at the centre minus the jitter, where the pixel that samples it under the jitter is.
    f32 px[2], proj[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, at[2];
    const f32 origin[3] = {0.0f, 0.0f, 0.0f};
    r.jitter_fn(&r, r.jitter_user, proj, px);
    EXPECT_EQ(px[0], 0.0f);
    EXPECT_FLOAT_EQ(px[1], -1.0f / 6.0f);
    project_to_screen(proj, origin, 64.0f, 32.0f, at);
    EXPECT_FLOAT_EQ(at[0], 32.0f - px[0]);
    EXPECT_FLOAT_EQ(at[1], 16.0f - px[1]);
    EXPECT_EQ(renderer_temporal_set_enabled(&r, 0), s);
    EXPECT_EQ(s->enabled, 0u);

    RendererFeatureSlot* slot = renderer_feature_slot(&r, h);
    s->taa.history_valid = 1;
    s->taa.frame_count = 9;
    slot->event(&r, RENDERER_FEATURE_EVENT_RESIZED, s);
    EXPECT_EQ(s->taa.history_valid, 1u) << "only a camera cut drops the history";
    slot->event(&r, RENDERER_FEATURE_EVENT_CAMERA_CUT, s);
    EXPECT_EQ(s->taa.history_valid, 0u);
    EXPECT_EQ(s->taa.frame_count, 0u);
    const RendererResizeInfo info = {32, 16, 64, 32};
    slot->resize(&r, &info, s);
    EXPECT_EQ(s->taa.width, 32u);

    ASSERT_EQ(renderer_remove_feature(&r, h), 0);
    EXPECT_EQ(renderer_temporal_set_enabled(&r, 1), nullptr);
    EXPECT_EQ(renderer_temporal_uses_hardware(&r), 0u);
    EXPECT_EQ(r.jitter_fn, nullptr) << "the renderer forgets a removed jitter source";
}

TEST_F(TemporalFeature, a_disabled_feature_leaves_the_projection_unjittered) {
    ASSERT_NE(renderer_temporal_add(&r, &r.allocator, nullptr), 0u);
    TemporalState* s = renderer_temporal_state(&r);
    const f32 identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Every term of the walk, as the frames would reach them while nothing resolves the jitter.
    for (u32 frame = 0; frame < s->taa.jitter_period; frame++) {
        s->taa.frame_count = frame;
        renderer_temporal_set_enabled(&r, 0);
        f32 proj[16], px[2] = {1.0f, 1.0f};
        memcpy(proj, identity, sizeof proj);
        r.jitter_fn(&r, r.jitter_user, proj, px);
        EXPECT_EQ(px[0], 0.0f) << "frame " << frame;
        EXPECT_EQ(px[1], 0.0f) << "frame " << frame;
        EXPECT_EQ(memcmp(proj, identity, sizeof proj), 0) << "frame " << frame;
        renderer_temporal_set_enabled(&r, 1);
        r.jitter_fn(&r, r.jitter_user, proj, px);
        EXPECT_TRUE(px[0] != 0.0f || px[1] != 0.0f) << "enabled again, frame " << frame;
    }
}

TEST_F(TemporalFeature, switching_on_again_drops_the_history_of_before_the_switch) {
    ASSERT_NE(renderer_temporal_add(&r, &r.allocator, nullptr), 0u);
    TemporalState* s = renderer_temporal_state(&r);
    struct Case {
        const char* what;
        u32 first, second;
        u32 history_after;
    } cases[] = {
        {"off then on", 0, 1, 0},
        {"on while on", 1, 1, 1},
        {"off while off", 0, 0, 1},
    };
    for (const Case& c : cases) {
        renderer_temporal_set_enabled(&r, 1);
        renderer_temporal_set_enabled(&r, c.first);
        s->taa.history_valid = 1;
        s->taau.history_valid = 1;
        renderer_temporal_set_enabled(&r, c.second);
        EXPECT_EQ(s->taa.history_valid, c.history_after) << c.what;
        EXPECT_EQ(s->taau.history_valid, c.history_after) << c.what;
    }
}

}  // namespace
