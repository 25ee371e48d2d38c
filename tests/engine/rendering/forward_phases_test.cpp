// The forward3d hooks: the depth pre-pass choice and sample-count answers, the skip mask from the
// features recording this frame, running passes in order with a recorder that may stop the frame,
// the transparent blending of multi-attachment targets and the HDR formats by render mode.
#include "engine/rendering/forward_phases.h"

#include <string.h>

#include <initializer_list>
#include <vector>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/renderer_final.h"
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

// A pipeline with forward3d's standard pass table over small targets: an RGBA16F HDR target and
// the external output, so that the lit colour reaches the output unrounded.
RendererPipelineDesc forward_test_standard_desc(void) {
    RendererPipelineDesc d = {};
    d.name = "forward test standard";
    d.target_count = 7;
    const char* names[7] = {"hdr", "structure", "scene_color", "output", "tile msaa", "tile_hdr", "motion"};
    for (u32 t = 0; t < 7; t++) {
        d.targets[t].name = names[t];
        d.targets[t].color_count = 1;
        d.targets[t].color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    }
    d.targets[0].depth = d.targets[1].depth = 1;
    d.targets[2].external = d.targets[3].external = d.targets[6].external = 1;
    using P = RendererPhase;
    const u8 N = RENDERER_NONE_U8;
    struct Row {
        const char* name;
        u8 color;
        std::initializer_list<u8> phases;
        u32 open;
    };
    const Row rows[21] = {
        {"before_shadows", N, {P::RENDERER_PHASE_BEFORE_SHADOWS}, 1},
        {"shadows", N, {P::RENDERER_PHASE_SHADOW}, 1},
        {"after_shadows", N, {P::RENDERER_PHASE_AFTER_SHADOWS}, 1},
        {"motion", 6, {P::RENDERER_PHASE_MOTION}, 0},
        {"structure_own_depth", 1, {P::RENDERER_PHASE_DEPTH_PREPASS}, 0},
        {"structure_hdr_depth", 1, {P::RENDERER_PHASE_DEPTH_PREPASS}, 0},
        {"prepass_hdr", 0, {P::RENDERER_PHASE_DEPTH_PREPASS}, 0},
        {"after_prepass", N, {P::RENDERER_PHASE_AFTER_DEPTH_PREPASS}, 1},
        {"lit", 0, {P::RENDERER_PHASE_HDR_BACKGROUND, P::RENDERER_PHASE_HDR_OPAQUE}, 0},
        {"depth_copy", N, {}, 1},
        {"before_transparent", N, {P::RENDERER_PHASE_BEFORE_TRANSPARENT}, 1},
        {"scene_copy", 2, {}, 0},
        {"transparent", 0, {P::RENDERER_PHASE_HDR_TRANSPARENT}, 0},
        {"transparent_write", 0, {P::RENDERER_PHASE_HDR_TRANSPARENT}, 0},
        {"transparent_loaded", 0, {P::RENDERER_PHASE_HDR_TRANSPARENT}, 0},
        {"before_resolve", N, {P::RENDERER_PHASE_BEFORE_RESOLVE}, 1},
        {"view_mode", N, {}, 1},
        {"after_resolve", N, {P::RENDERER_PHASE_AFTER_RESOLVE}, 1},
        {"final_inputs", N, {}, 1},
        {"final", 3, {P::RENDERER_PHASE_OVERLAY}, 0},
        {"final_no_depth", 3, {P::RENDERER_PHASE_OVERLAY}, 0},
    };
    d.pass_count = 21;
    for (u32 i = 0; i < 21; i++)
        d.passes[i] = renderer_test_pass(rows[i].name, rows[i].color, 0, rows[i].phases, rows[i].open);
    d.passes[5].depth_target = 0;
    d.passes[8].writes = RENDERER_RESOURCE_HDR_COLOR;
    d.output_target = 3;
    d.outputs[0] = {0, RENDERER_ATTACHMENT_DEPTH};
    d.outputs[3] = {0, 0};
    d.output_mask = RENDERER_RESOURCE_DEPTH | RENDERER_RESOURCE_HDR_COLOR;
    d.frame = forward3d_record;
    d.phase = forward3d_phase_inputs;
    d.skip = forward3d_prepass_skip_bits;
    d.sample_count = forward3d_pass_options;
    d.prepare = forward3d_pipeline_hook;
    return d;
}

using ForwardPhasesDeviceTest = RendererMaterialFixture;

// The standard table run by the frame hook: the lit pass clears to the frame's colour, the
// final-inputs pass hands that colour to the final, which writes it one stop up (post exposure 1)
// over the output's own clear.
TEST_F(ForwardPhasesDeviceTest, the_lit_colour_reaches_the_output_through_the_final_pass) {
    GpuRenderTarget output = renderer_test_float_output(64, 32, "forward test output");
    ASSERT_NE(output, 0u);
    r.output_target = output;
    RendererPipelineDesc pd = forward_test_standard_desc();
    r.main_pipeline = renderer_register_pipeline(&r, &pd);
    ASSERT_NE(r.main_pipeline, nullptr);
    renderer_final_init(&r);
    renderer_feature_slot(&r, renderer_find_feature(&r, "qv_final"))->active = 1;
    renderer_post_processing(&r)->post_exposure = 1.0f;
    i32 row;
    MaterialHandle m;
    GpuPipeline p;
    renderer_final_choose(&r, &row, &m, &p);
    ASSERT_TRUE(renderer_test_wait_ready(p));

    RendererBeginFrameDesc begin = {};
    RendererPipelineRun run = {};
    run.pipeline = r.main_pipeline;
    run.begin = &begin;
    const f32 clear[4] = {0.25f, 0.5f, 2.0f, 1.0f};
    memcpy(run.clear_color, clear, sizeof clear);
    memcpy(run.handles, r.main_pipeline->handles, sizeof run.handles);
    gpu_begin_frame();
    forward3d_record(&r, nullptr, &run);
    gpu_end_frame();
    gpu_wait_idle();
    EXPECT_EQ(run.aborted, 0u);
    EXPECT_EQ(run.begun & (1u << 8 | 1u << 18 | 1u << 19), 1u << 8 | 1u << 18 | 1u << 19);
    EXPECT_EQ(run.begun & (1u << 12 | 1u << 20), 0u);
    std::vector<u16> half(64 * 32 * 4);
    ASSERT_NE(gpu_read_texture(gpu_get_render_target_color(output, 0), 0, 0, half.data(), (u32)half.size() * 2), 0u);
    // fp16 of 0.5, 1 and 4 are exact.
    const u16 want[3] = {0x3800, 0x3C00, 0x4400};
    u32 bad = 0;
    for (u32 i = 0; i < 64 * 32; i++)
        for (u32 c = 0; c < 3; c++) bad += half[i * 4 + c] != want[c];
    EXPECT_EQ(bad, 0u);
    renderer_final_release(&r);
    renderer_transient_targets_release(&r);
    gpu_destroy_render_target(output);
}

}  // namespace
