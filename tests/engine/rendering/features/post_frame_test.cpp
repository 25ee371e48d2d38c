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
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_settings.h"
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

}  // namespace
