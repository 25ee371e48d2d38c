// The frame function: a frame without a camera is skipped with an ERROR and draws nothing; the
// renderer's camera is the main lane's whatever the other lanes do; the clear colour the
// pipelines get is made linear and premultiplied under coverage.
#include "engine/rendering/renderer_frame.h"

#include <math.h>

#include <functional>

#include "engine/rendering/renderer_quality.h"
#include "lib/lane_plan.h"
#include "lib/multicore_runtime.h"
#include "os/os_time.h"
#include "renderer_test_util.h"

namespace {

u32 g_frame_hook_calls = 0;
void counting_frame(RendererState*, void*, RendererPipelineRun*) {
    g_frame_hook_calls++;
}

struct RendererFrameTest : RendererTest {
    void SetUp() override {
        RendererTest::SetUp();
        g_frame_hook_calls = 0;
        RendererPipelineDesc d = renderer_test_pipeline_desc();
        d.frame = counting_frame;
        r.main_pipeline = renderer_register_pipeline(&r, &d);
    }
};

TEST_F(RendererFrameTest, a_frame_without_a_camera_is_skipped_with_an_error) {
    RendererBeginFrameDesc no_camera = {};
    const RendererBeginFrameDesc* cases[2] = {nullptr, &no_camera};
    for (const RendererBeginFrameDesc* desc : cases) {
        TestLogCapture log;
        renderer_update(&r, desc);
        EXPECT_EQ(log.last(), "renderer_update: the frame has no camera; frame skipped");
        EXPECT_EQ(g_frame_hook_calls, 0u);
        EXPECT_EQ(r.frame_counter, 0u);
        EXPECT_EQ(r.draw_frame, 0u);
    }
    Camera camera = {};
    RendererBeginFrameDesc with_camera = {};
    with_camera.camera = &camera;
    renderer_update(&r, &with_camera);
    EXPECT_EQ(g_frame_hook_calls, 1u);
    EXPECT_EQ(r.frame_counter, 1u);
    EXPECT_EQ(r.draw_frame, 0u);
}

// A required pipeline that no longer exists reads as failed: the feature is disabled for good,
// said once, and sits out every later frame.
TEST_F(RendererFrameTest, a_feature_whose_required_pipeline_failed_is_disabled_once_and_for_good) {
    RendererFeatureDesc fd = {};
    fd.name = "needs_missing";
    fd.record[RENDERER_PHASE_OVERLAY] = renderer_test_record;
    u32 h = renderer_add_feature(&r, &fd);
    ASSERT_NE(h, 0u);
    GpuPipeline missing = 0x500000007ull;
    renderer_feature_require(&r, h, &missing, 1, nullptr, 0);
    Camera camera = {};
    RendererBeginFrameDesc begin = {};
    begin.camera = &camera;
    TestLogCapture log;
    for (u32 f = 0; f < 3; f++) renderer_update(&r, &begin);
    u32 said = 0;
    for (const auto& l : log.lines)
        said += l.message == "renderer: feature needs_missing disabled: a required pipeline failed";
    EXPECT_EQ(said, 1u);
    RendererFeatureSlot* s = renderer_feature_slot(&r, h);
    EXPECT_EQ(s->failed, 1u);
    EXPECT_EQ(s->active, 0);
    EXPECT_EQ(r.frame_counter, 3u);
}

std::function<void(u32)>& frame_lane_fn() {
    static std::function<void(u32)> fn;
    return fn;
}

// The other lanes come late with cameras of their own: a copy from every lane would leave the
// last one in the renderer. Only the main lane's may be there, and the prepare callback sees it.
TEST_F(RendererFrameTest, only_the_main_lane_copies_the_camera) {
    static f32 seen_x = -1.0f;
    RendererFeatureDesc fd = {};
    fd.name = "prepare_probe";
    fd.prepare = [](RendererState*, RendererPrepareInfo* c, void*) { seen_x = c->camera->pos[0]; };
    ASSERT_NE(renderer_add_feature(&r, &fd), 0u);
    Camera cameras[4] = {};
    for (u32 i = 0; i < 4; i++) cameras[i].pos[0] = (f32)i + 10.0f;
    LanePlan plan = {};
    plan.lanes = plan.threads = 4;
    frame_lane_fn() = [&](u32 slot) {
        RendererBeginFrameDesc desc = {};
        desc.camera = &cameras[slot];
        if (slot) os_sleep_us(20000);
        renderer_update(&r, &desc);
    };
    mcr_run(&plan, QV_MB(16), QV_KB(64), [](u32 slot) { frame_lane_fn()(slot); });
    frame_lane_fn() = nullptr;
    EXPECT_EQ(r.camera.pos[0], 10.0f);
    EXPECT_EQ(seen_x, 10.0f);
    EXPECT_EQ(r.frame_counter, 1u);
    EXPECT_EQ(g_frame_hook_calls, 1u) << "the main lane alone records";
}

f32 srgb_reference(f32 x) {
    return x <= 0.04045f ? x / 12.92f : powf((x + 0.055f) / 1.055f, 2.4f);
}

TEST_F(RendererFrameTest, clear_colour_is_linear_and_premultiplied_under_coverage) {
    struct Case {
        const char* what;
        f32 in[4];
        u32 coverage, clear_zero;
    };
    const Case cases[] = {
        {"opaque", {0.5f, 0.02f, 1.0f, 1.0f}, 0, 0},
        {"alpha untouched without coverage", {0.5f, 0.25f, 0.75f, 0.5f}, 0, 0},
        {"premultiplied under coverage", {0.5f, 0.25f, 0.75f, 0.5f}, 1, 0},
        {"clear_zero", {0.5f, 0.25f, 0.75f, 0.5f}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r.output_coverage = c.coverage;
        RendererBeginFrameDesc d = {};
        memcpy(d.clear_color, c.in, sizeof d.clear_color);
        d.clear_zero = c.clear_zero;
        f32 out[4];
        renderer_frame_clear_color(&r, &d, out);
        for (u32 i = 0; i < 3; i++) {
            f32 want = c.clear_zero ? 0.0f : srgb_reference(c.in[i]) * (c.coverage ? c.in[3] : 1.0f);
            EXPECT_NEAR(out[i], want, 1e-6f) << i;
        }
        EXPECT_EQ(out[3], c.clear_zero ? 0.0f : c.in[3]);
    }
}

// Outputs no feature publishes this frame are bound to their declared default: white, white, the
// flat normal, black and magenta (the renderer's 2D texel (255, 0, 255, 255)).
TEST_F(RendererFrameTest, unpublished_feature_outputs_bind_their_default_texture) {
    for (u32 i = 0; i < 4; i++) r.default_textures[i] = 0x100u + i;  // stand-ins: no device here
    RendererFeatureDesc fd = {};
    fd.name = "output_defaults";
    const char* names[5] = {"out_none", "out_white", "out_normal", "out_black", "out_magenta"};
    for (u32 i = 0; i < 5; i++) fd.outputs[i] = {names[i], 0, i};
    u32 h = renderer_add_feature(&r, &fd);
    ASSERT_NE(h, 0u);
    Camera camera = {};
    RendererBeginFrameDesc desc = {};
    desc.camera = &camera;
    renderer_update(&r, &desc);
    const GpuTexture want[5] = {0x100u, 0x100u, 0x101u, 0x102u, 0x103u};
    const RendererFeatureSlot* slot = renderer_feature_slot(&r, h);
    ASSERT_EQ(slot->output_count, 5u);
    for (u32 i = 0; i < 5; i++) EXPECT_EQ(slot->outputs[i].bound, want[i]) << names[i];
    for (u32 i = 0; i < 4; i++) r.default_textures[i] = 0;
}

// The draw stage called without the drain stage still ticks the quality governor and runs the
// features' pending quality hooks; after a drain it leaves both to the drain.
TEST_F(RendererFrameTest, the_draw_stage_ticks_the_quality_when_the_frame_was_not_checked) {
    static u32 hook_calls, hook_level;
    hook_calls = 0, hook_level = 99;
    QualityGovernor governor;
    renderer_quality_governor_reset(&governor, 16.0f);
    r.quality_governor = &governor;
    r.quality_mode = RENDERER_QUALITY_DYNAMIC;
    r.quality = RENDERER_QUALITY_MEDIUM;
    Camera camera = {};
    RendererBeginFrameDesc desc = {};
    desc.camera = &camera;
    const struct { u32 checked, ticked, hooks; } cases[] = {{1, 0, 0}, {0, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.checked ? "checked by the drain" : "not checked");
        RendererFeatureDesc fd = {};
        fd.name = c.checked ? "quality_probe_checked" : "quality_probe_unchecked";
        fd.quality_changed = [](RendererState*, u32 level, void*) { hook_calls++, hook_level = level; };
        u32 h = renderer_add_feature(&r, &fd);
        ASSERT_NE(h, 0u);
        ASSERT_EQ(renderer_feature_slot(&r, h)->quality_pending, 1);
        hook_calls = 0;
        r.quality_last_tick = 0;
        r.frame_checked = c.checked;
        renderer_draw_stage(&r, &desc);
        EXPECT_EQ(r.quality_last_tick != 0, c.ticked != 0);
        EXPECT_EQ(hook_calls, c.hooks);
        if (c.hooks) {
            EXPECT_EQ(hook_level, (u32)RENDERER_QUALITY_MEDIUM);
        }
        EXPECT_EQ(r.frame_checked, 0u);
        renderer_remove_feature(&r, h);
    }
    r.quality_governor = nullptr;
}

}  // namespace
