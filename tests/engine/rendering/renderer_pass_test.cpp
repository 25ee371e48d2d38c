// Running a pipeline's passes: declared order with passes left out, the pass plan's loads,
// resolves and discards, phase records of active features, the sort key, and on lavapipe the
// transient pool's reuse and ageing, the output acquisition and the transparent records a caller
// runs for its own target.
#include <string.h>

#include <vector>

#include "engine/rendering/renderer_draw_lists.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_uniforms.h"
#include "instances_test_util.h"
#include "renderer_test_util.h"
#include "support/test_log_capture.h"
#include "support/test_perf_gpu_timers.h"

namespace {

struct RendererPassTest : RendererTest {
    RendererBeginFrameDesc begin = {};
    RendererPipelineRun run = {};
    void start(u32 skip) {
        run = {};
        run.pipeline = main_pipeline();
        run.begin = &begin;
        run.skip = skip;
    }
};

// Passes 0 and 3 of the test pipeline begin no GPU pass.
TEST_F(RendererPassTest, passes_begin_in_declared_order_and_may_be_left_out) {
    start(0);
    rp_pass_begin(&r, &run, 0, nullptr);
    rp_pass_end(&r, &run);
    rp_pass_begin(&r, &run, 3, nullptr);  // 1 and 2 left out
    EXPECT_EQ(run.begun, 0x9u);
    EXPECT_EQ(run.next_pass, 4u);
    rp_pass_end(&r, &run);
    EXPECT_DEATH(rp_pass_begin(&r, &run, 0, nullptr), "rp_pass_begin: shadows out of declared order");
    start(1u << 3);
    EXPECT_DEATH(rp_pass_begin(&r, &run, 3, nullptr), "rp_pass_begin: post out of declared order");
    EXPECT_DEATH(rp_draw_phase(&r, &run, 13), "rp_draw_phase: no such phase in a pass");
}

// A labelled pass times itself from its begin to its end; a tile chain's zone stays open from the
// first stage's begin to the last stage's end; an unlabelled pass times nothing.
TEST_F(RendererPassTest, a_labelled_pass_opens_its_profiler_zone_until_its_chain_ends) {
    PerfGpuTimerDoubleScope timers;
    perf_gpu_profile_set(1);
    RendererPipelineDesc d = renderer_test_pipeline_desc();
    d.passes[1].label = "g.test_prepass";
    d.passes[2].label = "g.test_scene";
    RendererPipeline* pl = renderer_register_pipeline(&r, &d);
    ASSERT_NE(pl, nullptr);
    auto restart = [&]() {
        run = {};
        run.pipeline = pl;
        run.begin = &begin;
    };
    const PerfGpuTimerDouble& t = g_perf_timer_double;
    auto counts = [&]() { return std::to_string(t.begun) + "/" + std::to_string(t.ended); };

    restart();
    rp_pass_begin(&r, &run, 2, nullptr);
    EXPECT_EQ(counts(), "1/0");
    ASSERT_EQ(t.names.size(), 1u);
    EXPECT_EQ(t.names[0], "g.test_scene");
    rp_pass_end(&r, &run);
    EXPECT_EQ(counts(), "1/1");
    rp_pass_begin(&r, &run, 4, nullptr);  // no label
    rp_pass_end(&r, &run);
    EXPECT_EQ(counts(), "1/1");

    // Pass 1 continues into pass 2 in tile memory; the second stage has no label of its own.
    pl->chain_mask = 1u << 1;
    pl->desc.passes[2].label = nullptr;
    restart();
    rp_pass_begin(&r, &run, 1, nullptr);
    rp_pass_end(&r, &run);
    EXPECT_EQ(counts(), "2/1") << "the first stage's zone stays open";
    rp_pass_begin(&r, &run, 2, nullptr);
    rp_pass_end(&r, &run);
    EXPECT_EQ(counts(), "2/2");
    EXPECT_EQ(t.names.back(), "g.test_prepass");
    pl->chain_mask = 0;
    perf_gpu_profile_set(0);
}

struct PlanCase {
    const char* what;
    u32 skip, clear_zero;
    RendererPassPlan prepass, scene, overlay;  // load colour, load depth, resolve-only, discard depth, overwritten
};

// Pass 1 renders normals with hdr's depth, pass 2 hdr (not clearing depth), pass 4 the output; four
// samples.
const PlanCase k_plan_cases[] = {
    {"first frame", 0, 0, {0, 0, 1, 0, 0}, {0, 1, 1, 1, 0}, {0, 0, 0, 0, 0}},
    {"clear_zero keeps every target", 0, 1, {1, 1, 1, 0, 0}, {1, 1, 1, 1, 0}, {1, 1, 0, 0, 0}},
    {"without the pre-pass the scene's depth starts cleared", 1u << 1, 0, {}, {0, 0, 1, 1, 0}, {0, 0, 0, 0, 0}},
};

TEST_F(RendererPassTest, plan_loads_what_earlier_passes_left_and_resolves_or_discards_what_no_later_pass_uses) {
    r.sample_count = 4;
    for (const PlanCase& c : k_plan_cases) {
        SCOPED_TRACE(c.what);
        RendererPipelineDesc d = renderer_test_pipeline_desc();
        d.passes[1].clear_color = d.passes[1].clear_depth = 1;
        d.passes[2].clear_color = 1;
        renderer_pipelines_release(&r);
        RendererPipeline* p = renderer_register_pipeline(&r, &d);
        ASSERT_NE(p, nullptr);
        renderer_pass_plan(&r, p, c.skip, c.clear_zero);
        const RendererPassPlan* want[3] = {&c.prepass, &c.scene, &c.overlay};
        const u32 passes[3] = {1, 2, 4};
        for (u32 k = 0; k < 3; k++) {
            if (c.skip >> passes[k] & 1u) continue;
            const RendererPassPlan& g = p->plan[passes[k]];
            const RendererPassPlan& w = *want[k];
            EXPECT_EQ(g.load_color, w.load_color) << "pass " << passes[k];
            EXPECT_EQ(g.load_depth, w.load_depth) << "pass " << passes[k];
            EXPECT_EQ(g.resolve_only, w.resolve_only) << "pass " << passes[k];
            EXPECT_EQ(g.discard_depth, w.discard_depth) << "pass " << passes[k];
            EXPECT_EQ(g.overwritten_next, w.overwritten_next) << "pass " << passes[k];
        }
    }
}

// A later pass that reads the hdr colour through a feature's resource keeps the scene's colour
// from counting as overwritten, and a later pass rendering into it makes it overwritten.
TEST_F(RendererPassTest, plan_looks_ahead_through_reads_and_renders) {
    RendererPipelineDesc d = renderer_test_pipeline_desc();
    d.passes[1].color_target = 0;  // the pre-pass renders into hdr, which the scene renders again
    RendererPipeline* p = renderer_register_pipeline(&r, &d);
    ASSERT_NE(p, nullptr);
    renderer_pass_plan(&r, p, 0, 0);
    EXPECT_EQ(p->plan[1].overwritten_next, 1u);
    EXPECT_EQ(p->plan[2].load_color, 1u);  // the scene does not clear: it keeps the pre-pass's colour
    p->phase_reads[RENDERER_PHASE_HDR_OPAQUE] = RENDERER_RESOURCE_HDR_COLOR;
    p->plan_valid = 0;
    renderer_pass_plan(&r, p, 0, 0);
    EXPECT_EQ(p->plan[1].overwritten_next, 0u);
}

struct RecordLog {
    std::vector<std::string> calls;
};

void pass_test_record_a(RendererState* r, RendererPhaseContext* c, void* user) {
    ((RecordLog*)user)->calls.push_back("a " + std::to_string(c->phase) + " " + std::to_string(c->width) + "x" +
                                        std::to_string(c->height) + " slot " + std::to_string(r->recording_feature));
}

void pass_test_record_b(RendererState*, RendererPhaseContext* c, void* user) {
    ((RecordLog*)user)->calls.push_back("b " + std::to_string(c->phase));
}

TEST_F(RendererPassTest, a_phase_runs_the_records_of_active_features_in_order) {
    start(0);
    RecordLog log;
    RendererFeatureDesc a = {}, b = {};
    a.name = "first";
    a.user = &log;
    a.record[RENDERER_PHASE_AFTER_RESOLVE] = pass_test_record_a;
    a.order = 1;
    b.name = "second";
    b.user = &log;
    b.record[RENDERER_PHASE_AFTER_RESOLVE] = pass_test_record_b;
    b.order = 2;
    renderer_add_feature(&r, &a);
    renderer_add_feature(&r, &b);
    EXPECT_FALSE(renderer_phase_has_records(&r, RENDERER_PHASE_AFTER_RESOLVE));  // none active yet
    rp_draw_phase(&r, &run, RENDERER_PHASE_AFTER_RESOLVE);
    EXPECT_TRUE(log.calls.empty());
    r.feature_slots[0].active = r.feature_slots[1].active = 1;
    rp_draw_phase(&r, &run, RENDERER_PHASE_AFTER_RESOLVE);
    rp_draw_phase(&r, &run, RENDERER_PHASE_OVERLAY);  // nobody records there
    EXPECT_EQ(log.calls, (std::vector<std::string>{"a 4 64x32 slot 0", "b 4"}));
    EXPECT_EQ(r.recording_feature, -1);
}

TEST_F(RendererPassTest, depth_readers_count_at_the_phases_handed_the_scene_depth) {
    start(0);
    RecordLog log;
    RendererFeatureDesc d = {};
    d.name = "depth_reader";
    d.user = &log;
    d.reads = RENDERER_RESOURCE_DEPTH;
    d.record[RENDERER_PHASE_AFTER_RESOLVE] = pass_test_record_a;
    d.record[RENDERER_PHASE_HDR_OPAQUE] = pass_test_record_a;
    RendererFeatureDesc other = {};
    other.name = "colour_only";
    other.record[RENDERER_PHASE_OVERLAY] = pass_test_record_b;
    other.user = &log;
    ASSERT_NE(renderer_add_feature(&r, &d), 0u);
    ASSERT_NE(renderer_add_feature(&r, &other), 0u);
    r.feature_slots[0].active = r.feature_slots[1].active = 1;
    EXPECT_TRUE(renderer_phase_reads_depth(&r, RENDERER_PHASE_AFTER_RESOLVE));
    EXPECT_TRUE(renderer_phase_has_records(&r, RENDERER_PHASE_HDR_OPAQUE));
    EXPECT_FALSE(renderer_phase_reads_depth(&r, RENDERER_PHASE_HDR_OPAQUE));  // not handed the depth there
    EXPECT_TRUE(renderer_phase_has_records(&r, RENDERER_PHASE_OVERLAY));
    EXPECT_FALSE(renderer_phase_reads_depth(&r, RENDERER_PHASE_OVERLAY));  // its feature reads no depth
    EXPECT_FALSE(renderer_phase_reads_depth(&r, RENDERER_PHASE_COUNT));
    r.feature_slots[0].active = 0;
    EXPECT_FALSE(renderer_phase_reads_depth(&r, RENDERER_PHASE_AFTER_RESOLVE));
}

TEST(RendererPassCascades, a_box_marks_each_cascade_it_is_inside_or_crosses) {
    // Cascade i holds x in [10 i, 10 i + 10], |y| and |z| up to 100.
    f32 cascades[4][6][4];
    for (u32 i = 0; i < 4; i++) {
        const f32 planes[6][4] = {{1, 0, 0, -10.0f * (f32)i},
                                  {-1, 0, 0, 10.0f * (f32)i + 10.0f},
                                  {0, 1, 0, 100},
                                  {0, -1, 0, 100},
                                  {0, 0, 1, 100},
                                  {0, 0, -1, 100}};
        memcpy(cascades[i], planes, sizeof planes);
    }
    struct Case {
        f32 x0, x1;
        u32 mask;
    } cases[] = {
        {12, 13, 0b0010},  // inside one
        {8, 12, 0b0011},   // across a boundary
        {-5, -1, 0},       // outside all
        {5, 35, 0b1111},   // across all four
        {41, 42, 0},       // past the last
    };
    for (const Case& c : cases) {
        const f32 box[6] = {c.x0, -1, -1, c.x1, 1, 1};
        EXPECT_EQ(renderer_shadow_cascade_mask(cascades, box), c.mask) << c.x0 << ".." << c.x1;
    }
}

TEST(RendererPassSortKey, orders_first_then_far_to_near) {
    EXPECT_LT(renderer_sort_key(-1, 1.0f), renderer_sort_key(0, 100.0f));
    EXPECT_LT(renderer_sort_key(0, 10.0f), renderer_sort_key(0, 2.0f));
    EXPECT_LT(renderer_sort_key(0, 2.0f), renderer_sort_key(0, -2.0f));
    EXPECT_EQ(renderer_sort_key(0, -0.0f), renderer_sort_key(0, 0.0f));
    EXPECT_EQ(renderer_sort_key(40000, 1.0f), renderer_sort_key(16383, 1.0f));
    EXPECT_EQ(renderer_sort_key(-40000, 1.0f) >> 48, 0u);
    EXPECT_EQ(renderer_sort_key(16383, -1e30f) >> 63, 0u);
    EXPECT_EQ(renderer_sort_key(3, 5.0f) & 0xFFFFu, 0u);
}

using RendererPassDeviceTest = RendererDeviceFixture;

TEST_F(RendererPassDeviceTest, transients_are_reused_by_shape_and_freed_after_121_frames) {
    RendererTransientDesc d = {16, 8, GPU_TEXTURE_FORMAT_RGBA16F, 1, 0, "pass test"};
    GpuRenderTarget a = renderer_transient_target(&r, &d);
    GpuRenderTarget b = renderer_transient_target(&r, &d);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);  // both in use this frame
    r.frame_counter++;
    renderer_transient_targets_trim(&r);
    d.samples = 0;  // counts as 1
    EXPECT_EQ(renderer_transient_target(&r, &d), a);
    d.format = GPU_TEXTURE_FORMAT_RGBA8;
    GpuRenderTarget c = renderer_transient_target(&r, &d);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    EXPECT_EQ(r.transient_count, 3u);
    // a and c were last used at frame 1, b at frame 0.
    r.frame_counter = 121;
    renderer_transient_targets_trim(&r);
    EXPECT_EQ(r.transient_count, 2u);  // b went at 121 frames
    r.frame_counter = 122;
    renderer_transient_targets_trim(&r);
    EXPECT_EQ(r.transient_count, 0u);
    renderer_transient_targets_release(&r);
}

GpuRenderTarget pass_test_acquire(RendererState*, void* user) {
    return *(GpuRenderTarget*)user;
}

TEST_F(RendererPassDeviceTest, an_output_unlike_the_output_target_skips_the_frame) {
    auto make = [](u32 w) {
        GpuRenderTargetDesc d = {};
        d.label = "pass test output";
        d.width = w;
        d.height = 32;
        d.color_count = 1;
        d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        return gpu_make_render_target(&d);
    };
    GpuRenderTarget first = make(64), same = make(64), wide = make(128);
    ASSERT_TRUE(first && same && wide);
    r.output_target = first;
    RendererPipelineDesc pd = renderer_test_pipeline_desc();
    r.main_pipeline = renderer_register_pipeline(&r, &pd);
    ASSERT_NE(r.main_pipeline, nullptr);
    RendererBeginFrameDesc begin = {};
    GpuRenderTarget given = wide;
    begin.acquire_output = pass_test_acquire;
    begin.acquire_output_user = &given;
    RendererPipelineRun run = {};
    run.pipeline = r.main_pipeline;
    run.begin = &begin;
    TestLogCapture log;
    EXPECT_FALSE(renderer_acquire_output(&r, &run));
    EXPECT_EQ(run.aborted, 1u);
    EXPECT_EQ(log.last(),
              "renderer: acquire_output returned a target unlike output_target (shape, size or format); frame skipped");
    EXPECT_EQ(r.output_target, first);
    run = {};
    run.pipeline = r.main_pipeline;
    run.begin = &begin;
    given = same;
    EXPECT_TRUE(renderer_acquire_output(&r, &run));
    EXPECT_EQ(r.output_target, same);
    EXPECT_EQ(run.handles[pd.output_target], same);
    given = 0;
    EXPECT_FALSE(renderer_acquire_output(&r, &run));
    EXPECT_EQ(run.aborted, 1u);
    renderer_pipelines_release(&r);
    for (GpuRenderTarget t : {first, same, wide}) gpu_destroy_render_target(t);
}

struct TransparentSeen {
    u32 calls;
    RendererPhaseContext context;
};

void pass_test_record_transparent(RendererState*, RendererPhaseContext* c, void* user) {
    TransparentSeen* seen = (TransparentSeen*)user;
    seen->calls++;
    seen->context = *c;
}

using RendererPassFrameTest = InstancesFixture;

// A caller drawing transparent work into its own target runs the HDR_TRANSPARENT records with the
// frame's two blocks, the render size and its target, and nothing of the frame pipeline's passes.
TEST_F(RendererPassFrameTest, transparent_records_for_a_callers_target_get_the_frame_blocks_and_size_only) {
    TransparentSeen seen = {};
    RendererFeatureDesc d = {};
    d.name = "own transparent";
    d.user = &seen;
    d.record[RENDERER_PHASE_HDR_TRANSPARENT] = pass_test_record_transparent;
    run_frames(1);
    const GpuRenderTarget target = 0x5A5A;  // handed through, never drawn into by the record
    gpu_begin_frame();
    renderer_record_transparent_features(r, target);
    EXPECT_EQ(seen.calls, 0u) << "no feature records there";
    u32 h = renderer_add_feature(r, &d);
    ASSERT_NE(h, 0u);
    r->feature_slots[(h & 0xFFFFu) - 1].active = 1;
    renderer_record_transparent_features(r, target);
    const GpuUniformRef scene = renderer_scene_params_buffer(r), lighting = renderer_lighting_block(r);
    gpu_end_frame();
    gpu_wait_idle();
    ASSERT_EQ(seen.calls, 1u);
    const RendererPhaseContext& c = seen.context;
    EXPECT_EQ(c.phase, (u32)RENDERER_PHASE_HDR_TRANSPARENT);
    EXPECT_EQ(c.width, 64u);
    EXPECT_EQ(c.height, 32u);
    EXPECT_EQ(c.target, target);
    EXPECT_EQ(c.frame_index, (u32)r->frame_counter);
    EXPECT_EQ(scene.size, (u32)RENDERER_SCENE_CONSTANTS_SIZE);
    EXPECT_GT(lighting.size, 0u);
    EXPECT_EQ(memcmp(&c.scene_params, &scene, sizeof scene), 0);
    EXPECT_EQ(memcmp(&c.lighting, &lighting, sizeof lighting), 0);
    // Everything else stays zero: no camera, matrices, inputs or shadow data.
    EXPECT_EQ(c.camera, nullptr);
    EXPECT_EQ(c.view_count, 0u);
    for (f32 v : c.view_proj) EXPECT_EQ(v, 0.0f);
    for (GpuTexture t : c.inputs) EXPECT_EQ(t, 0u);
    EXPECT_EQ(c.time, 0.0f);
    EXPECT_EQ(c.cascade_count, 0u);
    EXPECT_EQ(r->recording_feature, -1);
    renderer_remove_feature(r, h);
}

}  // namespace
