// The camera chain inside whole frames: a renderer made with auto exposure and bloom switched on
// (lavapipe, validation on) clears its HDR target to a known colour; exposure meters that frame
// and the read-back moves the renderer's EV100 by the metered amount, bloom thresholds and blurs
// the same colour into its published texture. Renderers of each render mode get the temporal
// feature's form of that mode and run it every frame.
#include <math.h>

#include <vector>

#include "../renderer_test_util.h"
#include "engine/rendering/features/bloom.h"
#include "engine/rendering/features/exposure.h"
#include "engine/rendering/features/temporal.h"
#include "engine/rendering/renderer_accessors.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_view_pass.h"
#include "support/test_log_capture.h"

namespace {

struct PostFrame : GpuValidatedDeviceTest {
    RendererState* renderer = nullptr;
    Camera camera = {};
    RendererBeginFrameDesc begin = {};
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        RendererInitDesc desc = {};
        desc.output_width = 64;
        desc.output_height = 32;
        desc.auto_exposure_enabled = 1;
        desc.bloom_enabled = 1;
        renderer = renderer_init(&desc);
        ASSERT_NE(renderer, nullptr);
        begin.camera = &camera;
        // A mid grey in sRGB: linear 0.2140.
        const f32 grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
        memcpy(begin.clear_color, grey, sizeof grey);
    }
    void TearDown() override {
        if (renderer) renderer_shutdown(renderer);
        GpuValidatedDeviceTest::TearDown();
    }
    void frame() {
        gpu_begin_frame();
        renderer_update(renderer, &begin);
        gpu_end_frame();
        gpu_wait_idle();
    }
};

TEST_F(PostFrame, exposure_meters_the_frame_and_moves_the_ev100_by_the_metered_amount) {
    AutoExposureState* s = renderer_exposure_state(renderer);
    ASSERT_NE(s, nullptr);
    AutoExposureParams p;
    renderer_exposure_params(&p, renderer);
    p.limit_max_ev = 40.0f;  // room above the start: the clear colour does not follow the exposure
    p.metering = AUTO_EXPOSURE_METER_AVERAGE;
    renderer_exposure_set_params(renderer, &p);
    for (u32 i = 0; i < 20000 && !auto_exposure_pipelines_ready(s); i++) frame();
    ASSERT_EQ(auto_exposure_pipelines_ready(s), 1u);
    f32 start = renderer_exposure_ev100(renderer);
    // The HDR colour is the clear colour as it is; the meter divides by the frame's exposure.
    f32 linear = renderer_test_srgb_linear(0.5f);
    f32 want = log2f(8.0f * linear / renderer_exposure(renderer));
    u32 frames = 0;
    while (renderer_exposure_ev100(renderer) == start && frames++ < 8) frame();
    EXPECT_NEAR(renderer_exposure_ev100(renderer), want, 41.0f / 128.0f) << "within one bin";
    EXPECT_GT(renderer_exposure_ev100(renderer), start);
}

TEST_F(PostFrame, bloom_runs_on_the_frames_hdr_colour_and_publishes_the_result) {
    BloomState* s = renderer_bloom_state(renderer);
    ASSERT_NE(s, nullptr);
    PostProcessingParams pp = *renderer_post_processing(renderer);
    pp.bloom_intensity = 1.0f;
    pp.bloom_threshold = 0.0f;  // everything passes: a uniform frame stays uniform
    renderer_set_post_processing(renderer, &pp);
    frame();
    frame();
    GpuTexture out = bloom_output(s);
    GpuTextureInfo info = {};
    ASSERT_TRUE(gpu_get_texture_info(out, &info));
    std::vector<u32> raw((size_t)info.width * info.height);
    ASSERT_NE(gpu_read_texture(out, 0, 0, raw.data(), (u32)raw.size() * 4), 0u);
    f32 linear = renderer_test_srgb_linear(0.5f);
    u32 bad = 0;
    for (u32 bits : raw) {
        u32 g = bits >> 11 & 0x7FFu;
        f32 v = ldexpf(1.0f + (f32)(g & 63u) / 64.0f, (i32)(g >> 6) - 15);
        // At most one truncation step per pass on the longest path of this four-level chain (ten).
        bad += v > linear * 1.01f || v < linear * (1.0f - 10.0f / 64.0f);
    }
    EXPECT_EQ(bad, 0u);
}

}  // namespace

namespace {

// Renderer creation adds the temporal feature on the G-buffer paths: TAA, or TAAU when the
// renderer upscales; each frame then runs it as the jitter source and post colour.
using TemporalFrames = GpuValidatedDeviceTest;

TEST_F(TemporalFrames, renderer_creation_adds_the_temporal_form_of_its_render_mode) {
    struct Case {
        u32 gbuffer, upscale;
        const char* feature;  // null: none
    } cases[] = {{0, 0, nullptr}, {1, 0, "qv_taa"}, {1, 1, "qv_taau"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.feature ? c.feature : "forward");
        TestLogCapture log;
        RendererInitDesc desc = {};
        desc.output_width = 64;
        desc.output_height = 32;
        desc.gbuffer_enabled = c.gbuffer;
        desc.upscale = c.upscale;
        desc.upscale_mode = 2;
        RendererState* r = renderer_init(&desc);
        ASSERT_NE(r, nullptr);
        TemporalState* s = renderer_temporal_state(r);
        EXPECT_EQ(s != nullptr, c.feature != nullptr);
        if (s) {
            EXPECT_NE(renderer_find_feature(r, c.feature), 0u);
            EXPECT_EQ(s->upscaling, c.upscale);
            EXPECT_EQ(renderer_temporal_uses_hardware(r), 0u);
        }
        if (s && c.upscale) {
            // 64 x 32 at 1/1.7 renders 38 x 19; no hardware upscaler was asked for.
            EXPECT_EQ(s->taau.render_width, 38u);
            EXPECT_EQ(s->taau.render_height, 19u);
            EXPECT_EQ(s->taau.output_width, 64u);
            EXPECT_EQ(s->taau.output_height, 32u);
            bool logged = false;
            for (const auto& l : log.lines)
                logged |= l.message == "taau: software desktop upscaler 38x19 -> 64x32 (hardware not requested)";
            EXPECT_TRUE(logged);
            EXPECT_TRUE(renderer_test_wait_ready(s->taau.pipelines.resolve));
            // The jitter walk is as long as the render-to-output ratio of those sizes asks.
            EXPECT_FLOAT_EQ(s->taau.render_scale, 38.0f / 64.0f);
            EXPECT_EQ(s->taau.jitter_period, taau_jitter_period(38.0f / 64.0f));
        }
        Camera camera = {};
        RendererBeginFrameDesc begin = {};
        begin.camera = &camera;
        for (u32 i = 0; i < 3; i++) {
            gpu_begin_frame();
            renderer_update(r, &begin);
            gpu_end_frame();
            gpu_wait_idle();
        }
        if (s) {
            EXPECT_EQ(c.upscale ? s->taau.frame_count : s->taa.frame_count, 3u);
        }
        if (s && c.upscale) {
            EXPECT_EQ(s->taau.jitter_period, taau_jitter_period(38.0f / 64.0f)) << "after the frames";
        }
        renderer_shutdown(r);
    }
}

// The texture mip bias of a TAA renderer at full size follows the feature's sharpening from the
// next frame: half a mip sharper while it sharpens, the application's own offset over that.
TEST_F(TemporalFrames, the_taa_mip_bias_follows_its_sharpening_switch_each_frame) {
    RendererInitDesc desc = {};
    desc.output_width = 64;
    desc.output_height = 32;
    desc.gbuffer_enabled = 1;
    RendererState* r = renderer_init(&desc);
    ASSERT_NE(r, nullptr);
    TemporalState* s = renderer_temporal_state(r);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->upscaling, 0u);
    Camera camera = {};
    RendererBeginFrameDesc begin = {};
    begin.camera = &camera;
    auto frame = [&] {
        gpu_begin_frame();
        renderer_update(r, &begin);
        gpu_end_frame();
        gpu_wait_idle();
    };
    frame();
    EXPECT_EQ(renderer_texture_mip_bias(r), 0.0f);
    taa_set_sharpen_enabled(&s->taa, 1);
    frame();
    EXPECT_EQ(renderer_texture_mip_bias(r), -0.5f);
    renderer_set_temporal_mip_bias(r, -0.25f);
    EXPECT_EQ(renderer_texture_mip_bias(r), -0.25f);
    renderer_shutdown(r);
}

// The screen position of one point under a jittered matrix less its position under the plain one.
void jitter_shift(const u8* jittered, const u8* plain, const Vec3& point, const RendererState* r, f32 out[2]) {
    f32 m[2][16], a[2], b[2];
    memcpy(m[0], jittered, 64);
    memcpy(m[1], plain, 64);
    const f32 p[3] = {point.x, point.y, point.z};
    project_to_screen(m[0], p, (f32)r->render_width, (f32)r->render_height, a);
    project_to_screen(m[1], p, (f32)r->render_width, (f32)r->render_height, b);
    out[0] = a[0] - b[0];
    out[1] = a[1] - b[1];
}

// A camera four units back from the origin, or one of two eyes either side of it.
Camera jitter_test_camera(f32 x) {
    CameraDesc cd = {};
    cd.position[0] = x;
    cd.position[2] = 4.0f;
    Camera c;
    camera_init(&c, &cd);
    camera_update(&c, 64, 32);
    return c;
}

// A point five units out along the ray through pixel (20.5, 10.5) of the frame's camera.
Vec3 jitter_test_point(const RendererState* r) {
    Vec3 o, d;
    camera_screen_ray(&r->camera, 20.5f, 10.5f, (f32)r->render_width, (f32)r->render_height, &o, &d);
    return {o.x + 5.0f * d.x, o.y + 5.0f * d.y, o.z + 5.0f * d.z};
}

void jitter_test_frame(RendererState* r, const RendererBeginFrameDesc* begin) {
    gpu_begin_frame();
    renderer_update(r, begin);
    gpu_end_frame();
    gpu_wait_idle();
}

// Each frame of a TAA renderer draws with the Halton jitter the feature returned for it: the
// scene's view-projection (byte 0), the projection block's (656) and the view block's move the
// image against the jitter, so that each pixel samples where the resolve looks for it, while the
// unjittered copies (128, 720) stay the camera's. A forward renderer has no jitter source.
TEST_F(TemporalFrames, each_frame_draws_with_the_jitter_its_source_returned) {
    for (u32 gbuffer : {1u, 0u}) {
        SCOPED_TRACE(gbuffer ? "taa" : "forward");
        RendererInitDesc desc = {};
        desc.output_width = 64;
        desc.output_height = 32;
        desc.gbuffer_enabled = gbuffer;
        RendererState* r = renderer_init(&desc);
        ASSERT_NE(r, nullptr);
        TemporalState* s = renderer_temporal_state(r);
        ASSERT_EQ(s != nullptr, gbuffer != 0);
        Camera camera = jitter_test_camera(0.0f);
        RendererBeginFrameDesc begin = {};
        begin.camera = &camera;
        for (u32 frame = 0; frame < 3; frame++) {
            SCOPED_TRACE(frame);
            u32 n = s ? s->taa.frame_count % s->taa.jitter_period + 1 : 0;
            jitter_test_frame(r, &begin);
            f32 jx = -1.0f, jy = -1.0f;
            renderer_get_jitter(r, &jx, &jy);
            const u8* sc = r->frame_lists->scene_constants;
            const RendererViewParams* view = renderer_frame_view_block(r);
            const u8 *view_jittered = (const u8*)view->view_proj, *view_plain = (const u8*)view->view_proj_unjittered;
            EXPECT_EQ(memcmp(sc + 128, r->camera.view_proj, 64), 0);
            if (!s) {
                EXPECT_EQ(jx, 0.0f);
                EXPECT_EQ(jy, 0.0f);
                EXPECT_EQ(memcmp(sc, sc + 128, 64), 0);
                EXPECT_EQ(memcmp(sc + 656, sc + 720, 64), 0);
                EXPECT_EQ(memcmp(view_jittered, view_plain, 64), 0);
                continue;
            }
            EXPECT_EQ(jx, taa_radical_inverse(n, 2) - 0.5f);
            EXPECT_EQ(jy, taa_radical_inverse(n, 3) - 0.5f);
            const std::pair<const u8*, const u8*> pairs[] = {
                {sc, sc + 128}, {sc + 656, sc + 720}, {view_jittered, view_plain}};
            for (u32 i = 0; i < 3; i++) {
                f32 shift[2];
                jitter_shift(pairs[i].first, pairs[i].second, jitter_test_point(r), r, shift);
                EXPECT_NEAR(shift[0], -jx, 1e-3f) << "pair " << i;
                EXPECT_NEAR(shift[1], -jy, 1e-3f) << "pair " << i;
            }
        }
        renderer_shutdown(r);
    }
}

// A jitter source that answers each call with a jitter of its own (call k: (k + 1) / 8 right,
// (k + 1) / 16 up) and moves the projection against it.
struct CountingJitter {
    u32 calls;
};
void counting_jitter(RendererState* r, void* user, f32 proj[16], f32 out_pixels[2]) {
    u32 k = ((CountingJitter*)user)->calls++;
    out_pixels[0] = (f32)(k + 1) / 8.0f;
    out_pixels[1] = -(f32)(k + 1) / 16.0f;
    renderer_test_jitter_projection(r, out_pixels, proj);
}

// A stereo frame asks the source once for the frame and once more for each view: each view record
// (0 and its projection block at 340) moves by the jitter of its own call against its plain copies
// (128 and 404), and the frame keeps the first call's.
TEST_F(TemporalFrames, a_stereo_frame_passes_each_views_projection_through_the_jitter_source) {
    GpuRenderTarget output = renderer_test_float_output(64, 32, "stereo output", 2);
    RendererInitDesc desc = {};
    desc.output_target = output;
    desc.view_count = 2;
    RendererState* r = renderer_init(&desc);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->view_count, 2u);
    RendererFeatureDesc fd = {};
    fd.name = "counting_jitter";
    fd.record[RENDERER_PHASE_OVERLAY] = renderer_test_record;
    u32 h = renderer_add_feature(r, &fd);
    ASSERT_NE(h, 0u);
    CountingJitter source = {};
    renderer_set_jitter_source(r, h, counting_jitter, &source);
    Camera camera = jitter_test_camera(0.0f), eyes[2] = {jitter_test_camera(-0.05f), jitter_test_camera(0.05f)};
    RendererBeginFrameDesc begin = {};
    begin.camera = &camera;
    begin.views[0] = &eyes[0];
    begin.views[1] = &eyes[1];
    jitter_test_frame(r, &begin);
    ASSERT_EQ(source.calls, 3u);
    f32 jx, jy;
    renderer_get_jitter(r, &jx, &jy);
    EXPECT_EQ(jx, 1.0f / 8.0f);
    EXPECT_EQ(jy, -1.0f / 16.0f);
    for (u32 v = 0; v < 2; v++) {
        SCOPED_TRACE(v);
        const u8* rec = r->frame_lists->view_records[v];
        EXPECT_EQ(memcmp(rec + 128, eyes[v].view_proj, 64), 0);
        const f32 want[2] = {-(f32)(v + 2) / 8.0f, (f32)(v + 2) / 16.0f};
        for (u32 at : {0u, 340u}) {
            f32 shift[2];
            jitter_shift(rec + at, rec + at + (at ? 64 : 128), jitter_test_point(r), r, shift);
            EXPECT_NEAR(shift[0], want[0], 1e-3f) << at;
            EXPECT_NEAR(shift[1], want[1], 1e-3f) << at;
        }
    }
    renderer_shutdown(r);
    gpu_destroy_render_target(output);
}

}  // namespace
