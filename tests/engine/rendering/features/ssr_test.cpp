// The "qv_ssr" front end: refused off the gbuffer mode, its mode from the quality level (the
// targets and required pipelines that follow), the history's life across resizes, invalidation
// and enabling, and the settings without the feature.
#include "engine/rendering/features/ssr.h"

#include "../renderer_test_util.h"
#include "engine/rendering/features/front_end.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_quality.h"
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
    // MEDIUM -> HIGH: the chain, the Hi-Z levels and three more pipelines.
    slot(h)->quality_changed(&r, RENDERER_QUALITY_HIGH, f);
    EXPECT_EQ(s->mode, 1u);
    EXPECT_NE(s->chain, 0u);
    EXPECT_EQ(s->hiz_levels, 5u);
    EXPECT_EQ(slot(h)->required_compute_count, 6u);
    EXPECT_EQ(slot(h)->outputs[0].published, s->output);
    // Back to LOW: the chain goes, the pipelines stay.
    slot(h)->quality_changed(&r, RENDERER_QUALITY_LOW, f);
    EXPECT_EQ(s->chain, 0u);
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
    GpuTextureMipsDesc d = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_R32F, 64, 32, 1, 1, px.data(), px.size() * 4,
                            "ssr frame"};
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
