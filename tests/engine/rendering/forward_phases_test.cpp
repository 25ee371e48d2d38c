// The forward3d hooks: the depth pre-pass choice and sample-count answers, the skip mask from the
// features recording this frame, running passes in order with a recorder that may stop the frame,
// the transparent blending of multi-attachment targets and the HDR formats by render mode.
#include "engine/rendering/forward_phases.h"

#include <vector>

#include "renderer_test_util.h"

namespace {

using ForwardPhasesTest = RendererTest;

struct PrepassCase {
    const char* what;
    u32 depth, normals, samples, tile;
    u32 runs;  // the pre-pass that runs, 0 none
    u32 primed;
};

const PrepassCase k_prepass_cases[] = {
    {"no pre-pass", 0, 0, 1, 0, 0, 0},
    {"depth alone: the HDR pre-pass", 1, 0, 4, 0, FORWARD3D_PASS_PREPASS_HDR, 1},
    {"normals at 1 sample write the HDR depth", 1, 1, 1, 0, FORWARD3D_PASS_STRUCTURE_HDR_DEPTH, 1},
    {"normals alone are a depth pre-pass", 0, 1, 1, 0, FORWARD3D_PASS_STRUCTURE_HDR_DEPTH, 1},
    {"normals at 4 samples keep their own depth, unprimed", 1, 1, 4, 0, FORWARD3D_PASS_STRUCTURE_OWN_DEPTH, 0},
    {"tile paths skip nothing here", 1, 1, 4, 1, 0, 0},
};

TEST_F(ForwardPhasesTest, forward3d_runs_one_depth_prepass_by_settings_and_samples) {
    for (const PrepassCase& c : k_prepass_cases) {
        SCOPED_TRACE(c.what);
        r.desc.depth_prepass = c.depth;
        r.normals_prepass = c.normals;
        r.sample_count = c.samples;
        r.output_mode = c.tile;
        u32 bits = forward3d_prepass_skip_bits(&r, nullptr);
        u32 all = 1u << 4 | 1u << 5 | 1u << 6;
        EXPECT_EQ(bits, c.tile ? 0u : c.runs ? all & ~(1u << c.runs) : all);
        if (c.tile) continue;
        RendererSampleCountAnswer a = {};
        forward3d_pass_options(&r, nullptr, c.samples, &a);
        EXPECT_EQ(a.depth_prepass, c.runs != 0);
        EXPECT_EQ(a.depth_primed, c.primed);
        EXPECT_EQ(a.resolved_final, 0u);
    }
    // A pending sample-count switch chooses for the new count.
    r.output_mode = 0;
    r.desc.depth_prepass = r.normals_prepass = 1;
    r.sample_count = 1;
    r.sample_count_switch_pending = 4;
    EXPECT_EQ(forward3d_prepass_skip_bits(&r, nullptr), 1u << 5 | 1u << 6);
}

TEST_F(ForwardPhasesTest, forward3d_skip_mask_follows_the_features_recording_this_frame) {
    main_pipeline();
    u32 base = forward3d_skip_mask(&r);
    // Without any feature: every optional pass is out, the lit pass and the final ones run.
    for (u32 pass : {9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 17u, 20u}) EXPECT_TRUE(base >> pass & 1u) << pass;
    for (u32 pass : {0u, 1u, 2u, 7u, 8u, 18u, 19u}) EXPECT_FALSE(base >> pass & 1u) << pass;
    RendererFeatureDesc d = {};
    d.name = "forward test";
    d.record[RENDERER_PHASE_HDR_TRANSPARENT] = renderer_test_record;
    d.record[RENDERER_PHASE_AFTER_RESOLVE] = renderer_test_record;
    u32 h = renderer_add_feature(&r, &d);
    ASSERT_NE(h, 0u);
    renderer_feature_slot(&r, h)->active = 1;
    u32 with = forward3d_skip_mask(&r);
    EXPECT_EQ(base & ~with, 1u << 12 | 1u << 17);  // transparent (not _write, not _loaded) and after_resolve
    EXPECT_EQ(with & ~base, 0u);
    // A feature that does not record this frame gives no work.
    renderer_feature_slot(&r, h)->active = 0;
    EXPECT_EQ(forward3d_skip_mask(&r), base);
}

struct PassLog {
    std::vector<u32> passes;
    u32 stop_at;
};
PassLog* g_forward_pass_log;

u32 forward_test_recorder(RendererState*, RendererPipelineRun*, u32 pass) {
    g_forward_pass_log->passes.push_back(pass);
    return pass == g_forward_pass_log->stop_at ? 0u : 1u;
}

// The test pipeline has five passes; index 3 stands where forward3d's motion pass is.
TEST_F(ForwardPhasesTest, forward3d_passes_run_in_order_until_a_recorder_stops_the_frame) {
    RendererPipelineRun run = {};
    run.pipeline = main_pipeline();
    run.skip = 1u << 1;
    PassLog log = {{}, 99};
    g_forward_pass_log = &log;
    forward3d_run_passes(&r, &run, forward_test_recorder);
    EXPECT_EQ(log.passes, (std::vector<u32>{0, 2, 4}));
    EXPECT_TRUE(run.skip >> FORWARD3D_PASS_MOTION & 1u);  // no motion target: left out
    EXPECT_EQ(run.aborted, 0u);
    run = {};
    run.pipeline = r.main_pipeline;
    log = {{}, 2};
    forward3d_run_passes(&r, &run, forward_test_recorder);
    EXPECT_EQ(log.passes, (std::vector<u32>{0, 1, 2}));
    EXPECT_EQ(run.aborted, 1u);
    g_forward_pass_log = nullptr;
}

bool forward_test_keeps(const GpuBlendState& b) {
    return b.enabled && b.src_factor == GPU_BLEND_ZERO && b.dst_factor == GPU_BLEND_ONE &&
           b.src_factor_alpha == GPU_BLEND_ZERO && b.dst_factor_alpha == GPU_BLEND_ONE;
}

TEST_F(ForwardPhasesTest, forward3d_transparent_blending_keeps_the_extra_attachments) {
    GpuPipelineDesc d = {};
    d.blend = {1,
               GPU_BLEND_ONE,
               GPU_BLEND_ONE_MINUS_SRC_ALPHA,
               GPU_BLEND_OP_ADD,
               GPU_BLEND_ONE,
               GPU_BLEND_ONE_MINUS_SRC_ALPHA,
               GPU_BLEND_OP_ADD};
    d.color_attachment_count = 6;
    d.depth_compare = GPU_COMPARE_GREATER;
    forward3d_pipeline_hook(&r, nullptr, RENDERER_PHASE_HDR_TRANSPARENT, &d, 1);
    EXPECT_EQ(d.independent_blend, 1u);
    EXPECT_EQ(d.blend_attachments[0].dst_factor, (u32)GPU_BLEND_ONE_MINUS_SRC_ALPHA);
    for (u32 i : {1u, 2u, 3u, 5u}) EXPECT_TRUE(forward_test_keeps(d.blend_attachments[i])) << i;
    EXPECT_EQ(d.blend_attachments[4].src_factor, (u32)GPU_BLEND_ONE);
    EXPECT_EQ(d.blend_attachments[4].dst_factor, (u32)GPU_BLEND_ONE);
    EXPECT_EQ(d.depth_compare, (u32)GPU_COMPARE_GREATER);  // not depth-primed
    GpuPipelineDesc g = {};
    g.color_attachment_count = 3;
    r.committed_depth_primed = 1;
    forward3d_pipeline_hook(&r, nullptr, RENDERER_PHASE_HDR_TRANSPARENT, &g, 0);
    EXPECT_FALSE(forward_test_keeps(g.blend_attachments[2]));
    EXPECT_EQ(g.blend_attachments[2].src_factor, (u32)GPU_BLEND_ZERO);
    EXPECT_EQ(g.blend_attachments[2].src_factor_alpha, (u32)GPU_BLEND_ONE);  // alpha adds
    EXPECT_EQ(g.depth_compare, (u32)GPU_COMPARE_GREATER_EQUAL);
    EXPECT_EQ(g.depth_write, 0u);
    GpuPipelineDesc opaque = {};
    opaque.color_attachment_count = 3;
    forward3d_pipeline_hook(&r, nullptr, RENDERER_PHASE_HDR_OPAQUE, &opaque, 1);
    EXPECT_EQ(opaque.independent_blend, 0u);
    EXPECT_EQ(opaque.depth_write, 1u);
}

TEST(ForwardPhases, hdr_formats_by_render_mode) {
    u32 f[6] = {};
    EXPECT_EQ(forward3d_hdr_formats(QV_RENDERER_MODE_FORWARD, f), 1u);
    EXPECT_EQ(f[0], (u32)GPU_TEXTURE_FORMAT_R11G11B10F);
    EXPECT_EQ(forward3d_hdr_formats(QV_RENDERER_MODE_GBUFFER, f), 3u);
    EXPECT_EQ(f[2], (u32)GPU_TEXTURE_FORMAT_RGBA8);
    EXPECT_EQ(forward3d_hdr_formats(QV_RENDERER_MODE_TAAU, f), 6u);
    EXPECT_EQ(f[4], (u32)GPU_TEXTURE_FORMAT_R16U);
    EXPECT_EQ(f[5], (u32)GPU_TEXTURE_FORMAT_R11G11B10F);
}

}  // namespace
