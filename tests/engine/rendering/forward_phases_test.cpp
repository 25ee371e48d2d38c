// The forward3d hooks: the depth pre-pass choice and sample-count answers, the skip mask from the
// features recording this frame, running passes in order with a recorder that may stop the frame,
// the transparent blending of multi-attachment targets, which transparent work reads the depth
// and the HDR formats by render mode.
#include "engine/rendering/forward_phases.h"

#include <string.h>

#include <initializer_list>
#include <vector>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_forward3d.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_view_modes.h"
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
    r.pending_sample_count = 4;
    r.switch_preparing = 1;
    EXPECT_EQ(forward3d_prepass_skip_bits(&r, nullptr), 1u << 5 | 1u << 6);
}

TEST_F(ForwardPhasesTest, forward3d_skip_mask_follows_the_features_recording_this_frame) {
    main_pipeline();
    u32 base = forward3d_skip_mask(&r);
    // Without any feature: every optional pass is out, the lit pass and the final ones run.
    for (u32 pass : {9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 17u, 20u}) EXPECT_TRUE(base >> pass & 1u) << pass;
    for (u32 pass : {0u, 1u, 2u, 7u, 8u, 18u, 19u}) EXPECT_FALSE(base >> pass & 1u) << pass;
    r.view_modes = 1;
    EXPECT_EQ(forward3d_skip_mask(&r), base) << "view modes granted, mode lit: the view_mode pass has nothing to draw";
    RendererViewModeState modes = {};
    modes.mode = RENDERER_VIEW_MODE_OVERDRAW;
    r.view_mode_state = &modes;
    EXPECT_EQ(forward3d_skip_mask(&r), base & ~(1u << FORWARD3D_PASS_VIEW_MODE)) << "an override mode: view_mode runs";
    r.view_mode_state = nullptr;
    r.view_modes = 0;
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
    // The console's switch keeps the transparent pass out whatever the frame holds.
    r.transparent_disabled = 1;
    EXPECT_EQ(base & ~forward3d_skip_mask(&r), 1u << 17);
    r.transparent_disabled = 0;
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
// The transparent passes resolve the depth first when a transparent draw's pipeline samples it
// or an active feature reading it records transparent surfaces.
TEST_F(ForwardPhasesTest, forward3d_transparent_depth_readers_are_draws_or_active_features) {
    main_pipeline();
    static RendererFrameLists lists;
    memset(&lists, 0, sizeof lists);
    RendererPipelineEntry table[2] = {};
    table[1].reads_scene_depth = 1;
    TransparentEntry draws[2] = {};
    RendererPipelineEntry* saved_table = r.pipeline_table;
    const u32 saved_count = r.pipeline_count;
    r.pipeline_table = table;
    r.pipeline_count = 2;
    r.frame_lists = &lists;
    lists.transparent = draws;
    EXPECT_FALSE(forward3d_transparent_reads_depth(&r)) << "no transparent work";
    lists.transparent_count = 1;
    EXPECT_FALSE(forward3d_transparent_reads_depth(&r)) << "its pipeline reads no depth";
    draws[1].pipeline = 1;
    lists.transparent_count = 2;
    EXPECT_TRUE(forward3d_transparent_reads_depth(&r)) << "the second draw's pipeline samples the depth";
    lists.transparent_count = 0;
    RendererFeatureDesc d = {};
    d.name = "glass reader";
    d.reads = RENDERER_RESOURCE_DEPTH;
    d.record[RENDERER_PHASE_HDR_TRANSPARENT] = renderer_test_record;
    ASSERT_NE(renderer_add_feature(&r, &d), 0u);
    EXPECT_FALSE(forward3d_transparent_reads_depth(&r)) << "not active this frame";
    r.feature_slots[0].active = 1;
    EXPECT_TRUE(forward3d_transparent_reads_depth(&r));
    r.frame_lists = nullptr;
    r.pipeline_table = saved_table;
    r.pipeline_count = saved_count;
}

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
    EXPECT_TRUE(forward_test_keeps(g.blend_attachments[1])) << "the gbuffer velocity is the opaque surface's";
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
    EXPECT_EQ(f[4], (u32)GPU_TEXTURE_FORMAT_R8);
    EXPECT_EQ(f[5], (u32)GPU_TEXTURE_FORMAT_R11G11B10F);
}

// The registered forward3d description (forward render mode, FULL output) as the main pipeline.
struct ForwardPhasesDeviceTest : RendererMaterialFixture {
    // With the normals pre-pass on, the structure target is made too.
    void create_forward3d(u32 normals) {
        r.normals_prepass = normals;
        renderer_forward3d_create(&r);
    }
};

// The standard table run by the frame hook: the lit pass clears to the frame's colour, the
// final-inputs pass hands that colour to the final, which writes it one stop up (post exposure 1)
// over the output's own clear.
TEST_F(ForwardPhasesDeviceTest, the_lit_colour_reaches_the_output_through_the_final_pass) {
    GpuRenderTarget output = renderer_test_float_output(64, 32, "forward test output");
    ASSERT_NE(output, 0u);
    r.output_target = output;
    create_forward3d(0);
    ASSERT_STREQ(r.main_pipeline->desc.name, "forward3d");
    // The renderer's neutral blocks: the final reads the camera chain's inputs from them.
    renderer_register_default_blocks(&r);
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
    // R11G11B10F holds 0.25, 0.5 and 2 exactly; fp16 holds 0.5, 1 and 4.
    const u16 want[3] = {0x3800, 0x3C00, 0x4400};
    u32 bad = 0;
    for (u32 i = 0; i < 64 * 32; i++)
        for (u32 c = 0; c < 3; c++) bad += half[i * 4 + c] != want[c];
    EXPECT_EQ(bad, 0u);
    renderer_final_release(&r);
    renderer_transient_targets_release(&r);
    gpu_destroy_buffer(r.neutral_storage);
    gpu_destroy_render_target(output);
}

// The pre-pass rule the skip hook follows decides the after-pre-pass inputs too: the normals
// pre-pass alone at 1 sample is the depth pre-pass, so its phase gets the HDR depth.
TEST_F(ForwardPhasesDeviceTest, after_the_pre_pass_features_get_the_depth_the_chosen_pre_pass_wrote) {
    create_forward3d(1);
    RendererPipelineRun run = {};
    run.pipeline = r.main_pipeline;
    memcpy(run.handles, r.main_pipeline->handles, sizeof run.handles);
    GpuRenderTarget hdr = run.handles[FORWARD3D_TARGET_HDR], structure = run.handles[FORWARD3D_TARGET_STRUCTURE];
    ASSERT_NE(hdr, 0u);
    ASSERT_NE(structure, 0u);
    struct Case {
        const char* what;
        u32 depth, normals;
        GpuTexture depth_input, structure_input;
    } cases[] = {
        {"no pre-pass", 0, 0, 0, 0},
        {"depth pre-pass", 1, 0, gpu_get_render_target_depth(hdr), 0},
        {"normals alone", 0, 1, gpu_get_render_target_depth(hdr), gpu_get_render_target_color(structure, 0)},
        {"both", 1, 1, gpu_get_render_target_depth(hdr), gpu_get_render_target_color(structure, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r.desc.depth_prepass = c.depth;
        r.normals_prepass = c.normals;
        RendererPhaseContext ctx = {};
        forward3d_phase_inputs(&r, nullptr, &run, RENDERER_PHASE_AFTER_DEPTH_PREPASS, &ctx);
        EXPECT_EQ(ctx.inputs[6], c.depth_input);
        EXPECT_EQ(ctx.structure, c.structure_input);
    }
}

}  // namespace
