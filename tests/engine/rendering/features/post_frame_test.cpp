// The camera chain inside whole frames: a renderer made with auto exposure and bloom switched on
// (lavapipe, validation on) clears its HDR target to a known colour; exposure meters that frame
// and the read-back moves the renderer's EV100 by the metered amount, bloom thresholds and blurs
// the same colour into its published texture.
#include <math.h>

#include <vector>

#include "../renderer_test_util.h"
#include "engine/rendering/features/bloom.h"
#include "engine/rendering/features/exposure.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_settings.h"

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
