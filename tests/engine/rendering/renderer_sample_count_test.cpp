// Sample-count switching on lavapipe: a whole renderer goes 1 -> 4 over frames and back to 1
// inside the request; refusals name their reason (a count outside the device's mask names the
// mask); features are asked in slot order and a refusal cancels for everyone; the switch waits
// for the pipelines features name and a pipeline that fails to compile keeps the old count;
// materials take the variant of their entry at the commit.
#include "engine/rendering/renderer_sample_count.h"

#include <string>
#include <vector>

#include "engine/gpu/gpu_resources.h"
#include "renderer_test_util.h"

namespace {

// Compares whole messages, not substrings, so the line "renderer: 1 -> 4 samples requested;
// compiling" can't pass for the commit line "renderer: 1 -> 4 samples".
bool sc_logged(const TestLogCapture& log, const std::string& text) {
    for (const auto& l : log.lines)
        if (l.message == text) return true;
    return false;
}

// One feature's answers and what it was asked: (stage, count) pairs.
struct ScFeature {
    // Returned for PREPARE alone: 0 refuses the count, while the other stages get 1 whatever this
    // holds.
    int answer = 1;
    GpuPipeline wait = 0;  // named from PREPARE
    std::vector<std::pair<u32, u32>> asked;
};

// Records the call before acting on it, so a PREPARE that is refused still shows up in `asked`,
// and the tests can compare the exact order of calls.
int sc_feature_fn(RendererState* r, u32 stage, u32 count, void* user) {
    ScFeature* f = (ScFeature*)user;
    f->asked.push_back({stage, count});
    if (stage == RENDERER_SAMPLE_COUNT_PREPARE && f->wait) renderer_sample_count_wait(r, f->wait);
    return stage == RENDERER_SAMPLE_COUNT_PREPARE ? f->answer : 1;
}

// The descriptor carries the address of `f`, so the caller's own object collects the calls; it has
// to stay alive for as long as the renderer may ask the feature.
u32 sc_attach(RendererState* r, const char* name, ScFeature* f) {
    RendererFeatureDesc d = {};
    d.name = name;
    d.user = f;
    d.record[RENDERER_PHASE_OVERLAY] = renderer_test_record;
    d.sample_count = sc_feature_fn;
    return renderer_attach_feature(r, &d);
}

// The smallest power of two up to 32 the device cannot draw, 0 when it draws them all.
u32 sc_unsupported_count(void) {
    u32 mask = gpu_supported_sample_count_mask();
    // A count's bit in the mask has the value of the count itself, so `mask & n` tests it
    // directly. With mask 7 (1, 2 and 4), n = 2 and n = 4 pass and 8 is returned.
    for (u32 n = 2; n <= 32; n *= 2)
        if (!(mask & n)) return n;
    return 0;
}

// GPU frames without drawing, stepping the switch like the frame function, until it settles.
void sc_frames_until_settled(RendererState* r) {
    // The pending count goes to 0 on a commit and on a cancel alike, so callers check
    // `sample_count` to learn which happened. The bound gives up after 4000 sleeps of 500 us, at
    // least 2 seconds, without failing by itself.
    for (u32 i = 0; i < 4000 && r->pending_sample_count; i++) {
        gpu_begin_frame();
        renderer_sample_count_step(r);
        gpu_end_frame();
        os_sleep_us(500);
    }
}

// A skip raised in SetUp keeps the test body from running, so the tests here can ask for 4 samples
// without checking the mask again. TearDown still runs after such a skip.
struct RendererSampleCountTest : RendererLitMaterialFixture {
    void SetUp() override {
        RendererLitMaterialFixture::SetUp();
        if (!(gpu_supported_sample_count_mask() & 4u)) GTEST_SKIP() << "the device offers no 4-sample targets";
    }
    void TearDown() override {
        // A test may end with compiles still held, so the hold is lifted here before anything is
        // torn down; the GPU is then idle before the switch's state is released.
        gpu_hold_pipeline_compiles(false);
        gpu_wait_idle();
        renderer_sample_count_release(&r);
        RendererLitMaterialFixture::TearDown();
    }
    // Reads the count from the live render target instead of `r.sample_count`, so a switch that
    // changed the number but not the target would be caught.
    u32 hdr_samples() { return gpu_get_render_target_samples(r.main_pipeline->handles[0]).sample_count; }
};

TEST_F(RendererSampleCountTest, a_switch_waits_for_its_compiles_then_commits_and_going_back_needs_none) {
    MaterialDesc d = lit_desc("stone");
    MaterialHandle stone = renderer_create_material(&r, &d);
    const RendererMaterial* m = renderer_get_material(&r, stone);
    ASSERT_TRUE(renderer_test_wait_ready(m->mat.pipeline));
    // Kept to compare handles: the material must leave this pipeline at the commit to 4 and return
    // to the very same one at 1.
    GpuPipeline at_one = m->mat.pipeline;
    ScFeature video_like;
    ASSERT_NE(sc_attach(&r, "sc_watcher", &video_like), 0u);
    ASSERT_EQ(hdr_samples(), 1u);

    TestLogCapture log;
    // Held before the request, since a request runs a step itself and could otherwise commit
    // before the pending state is checked.
    gpu_hold_pipeline_compiles(true);
    ASSERT_EQ(renderer_set_sample_count(&r, 4), 1);
    // Nothing compiles while held: the request leaves the switch pending and the old count drawing.
    EXPECT_EQ(r.pending_sample_count, 4u);
    EXPECT_EQ(r.sample_count, 1u);
    EXPECT_EQ(hdr_samples(), 1u);
    EXPECT_EQ(renderer_get_material(&r, stone)->mat.pipeline, at_one);
    EXPECT_EQ(renderer_set_sample_count(&r, 4), 1);  // already pending: not restarted
    // One step with the compiles still held: stepping alone must not commit.
    gpu_begin_frame();
    renderer_sample_count_step(&r);
    gpu_end_frame();
    EXPECT_EQ(r.sample_count, 1u) << "committed before its compiles finished";
    gpu_hold_pipeline_compiles(false);
    sc_frames_until_settled(&r);
    ASSERT_EQ(r.sample_count, 4u);
    EXPECT_EQ(r.switch_preparing, 0u);
    EXPECT_EQ(hdr_samples(), 4u);
    // Looked up again after the commit, then compared with its pipeline entry, which shows that
    // material and entry moved together.
    m = renderer_get_material(&r, stone);
    const RendererPipelineEntry* e = renderer_pipeline_entry(&r, m->pipeline_index);
    EXPECT_EQ(m->mat.pipeline, e->pipeline);
    EXPECT_NE(m->mat.pipeline, at_one);
    EXPECT_EQ(gpu_pipeline_status(m->mat.pipeline), (u32)GPU_PIPELINE_READY);
    EXPECT_TRUE(sc_logged(log, "renderer: 1 -> 4 samples requested; compiling"));
    EXPECT_TRUE(sc_logged(log, "renderer: 1 -> 4 samples"));
    // One PREPARE only, although 4 was requested twice: the repeat while pending asked nobody.
    std::vector<std::pair<u32, u32>> up = {{RENDERER_SAMPLE_COUNT_PREPARE, 4}, {RENDERER_SAMPLE_COUNT_COMMIT, 4}};
    EXPECT_EQ(video_like.asked, up);

    // Back to 1: every variant was kept, so the request's own step commits.
    video_like.asked.clear();
    // No frame is stepped between this call and the checks below, so the commit has to happen
    // inside the call.
    ASSERT_EQ(renderer_set_sample_count(&r, 1), 1);
    EXPECT_EQ(r.sample_count, 1u);
    EXPECT_EQ(r.pending_sample_count, 0u);
    EXPECT_EQ(hdr_samples(), 1u);
    EXPECT_EQ(renderer_get_material(&r, stone)->mat.pipeline, at_one);
    std::vector<std::pair<u32, u32>> down = {{RENDERER_SAMPLE_COUNT_PREPARE, 1}, {RENDERER_SAMPLE_COUNT_COMMIT, 1}};
    EXPECT_EQ(video_like.asked, down);
    EXPECT_TRUE(sc_logged(log, "renderer: 4 -> 1 samples"));
}

TEST_F(RendererSampleCountTest, refusals_name_their_reason_and_keep_the_count) {
    u32 maskless = sc_unsupported_count();
    // The refusal prints the mask in decimal, so the expected text is built from the device's own
    // value; a mask of 7 reads "supported mask 7".
    std::string mask = std::to_string(gpu_supported_sample_count_mask());
    struct Case {
        const char* what;
        u32 render_mode, draw_frame, count;
        int result;
        std::string line;  // empty: nothing logged
    };
    // A result of 1 with an empty line is a request for the count already in force: accepted,
    // silent and with nothing left pending.
    std::vector<Case> cases = {
        {"not a power of two", QV_RENDERER_MODE_FORWARD, 0, 3, 0,
         "renderer_set_sample_count: 3 samples is not selectable here (supported mask " + mask + "); refused"},
        {"0 means 1, already in force", QV_RENDERER_MODE_FORWARD, 0, 0, 1, ""},
        {"inside the frame", QV_RENDERER_MODE_FORWARD, 1, 4, 0,
         "renderer_set_sample_count: inside renderer_update; refused"},
        {"gbuffer at 1", QV_RENDERER_MODE_GBUFFER, 0, 1, 1, ""},
        {"gbuffer above 1", QV_RENDERER_MODE_GBUFFER, 0, 4, 0,
         "renderer_set_sample_count: the gbuffer/TAA mode renders 1 sample (velocity and normals must not average); "
         "refused"},
    };
    // Left out when the device draws every count up to 32, as there is then no power of two to
    // refuse.
    if (maskless)
        cases.push_back({"outside the device's mask", QV_RENDERER_MODE_FORWARD, 0, maskless, 0,
                         "renderer_set_sample_count: " + std::to_string(maskless) +
                             " samples is not selectable here (supported mask " + mask + "); refused"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r.render_mode = c.render_mode;
        r.draw_frame = c.draw_frame;
        // A fresh capture for each row, so `last()` can't return a line logged by an earlier case.
        TestLogCapture log;
        EXPECT_EQ(renderer_set_sample_count(&r, c.count), c.result);
        // Cleared right after the call, so that the faked "inside the frame" state doesn't outlast
        // its row.
        r.draw_frame = 0;
        EXPECT_EQ(r.sample_count, 1u);
        EXPECT_EQ(r.pending_sample_count, 0u);
        if (c.line.empty())
            EXPECT_TRUE(log.lines.empty()) << log.last();
        else
            EXPECT_EQ(log.last(), c.line);
    }
}

// `sc_after` is never asked to PREPARE yet still gets the CANCEL, so a feature's callback has to
// accept a CANCEL with no PREPARE before it.
TEST_F(RendererSampleCountTest, a_refusing_feature_stops_the_asking_and_every_feature_is_cancelled) {
    ScFeature first, refuses, after;
    refuses.answer = 0;
    sc_attach(&r, "sc_first", &first);
    sc_attach(&r, "sc_refuses", &refuses);
    sc_attach(&r, "sc_after", &after);
    TestLogCapture log;
    EXPECT_EQ(renderer_set_sample_count(&r, 4), 0);
    EXPECT_EQ(log.last(), "renderer_set_sample_count: feature 'sc_refuses' can't render 4 samples; refused");
    EXPECT_EQ(r.sample_count, 1u);
    EXPECT_EQ(r.pending_sample_count, 0u);
    using Asked = std::vector<std::pair<u32, u32>>;
    EXPECT_EQ(first.asked, (Asked{{RENDERER_SAMPLE_COUNT_PREPARE, 4}, {RENDERER_SAMPLE_COUNT_CANCEL, 4}}));
    EXPECT_EQ(refuses.asked, (Asked{{RENDERER_SAMPLE_COUNT_PREPARE, 4}, {RENDERER_SAMPLE_COUNT_CANCEL, 4}}));
    EXPECT_EQ(after.asked, (Asked{{RENDERER_SAMPLE_COUNT_CANCEL, 4}}));
    // Outside a PREPARE a wait is refused.
    renderer_sample_count_wait(&r, 1);
    EXPECT_EQ(log.last(), "renderer_sample_count_wait: only from a RendererSampleCountFn PREPARE; ignored");
    EXPECT_EQ(r.wait_count, 0u);
}

// Compiles stay held for the whole body, so each switch to 4 remains pending until the test ends
// it in one of three ways: a late refusal, a removal, or a request for the committed count.
TEST_F(RendererSampleCountTest, the_committed_count_while_another_is_pending_cancels_it) {
    ScFeature watcher;
    sc_attach(&r, "sc_watcher", &watcher);
    MaterialDesc d = lit_desc("stone");
    // Gives the switch a pipeline to compile, which the hold then keeps unfinished.
    renderer_create_material(&r, &d);
    gpu_hold_pipeline_compiles(true);
    ASSERT_EQ(renderer_set_sample_count(&r, 4), 1);
    ASSERT_EQ(r.pending_sample_count, 4u);
    // A feature added while it compiles is asked too; one that refuses cancels the switch.
    ScFeature late;
    late.answer = 0;
    TestLogCapture log;
    // The refusal cancels the switch, not the attachment: the feature keeps its slot, and is found
    // by name and removed further down.
    EXPECT_NE(sc_attach(&r, "sc_late", &late), 0u);
    EXPECT_EQ(log.last(),
              "renderer_set_sample_count: feature 'sc_late' (added while it compiled) can't render 4 samples; the "
              "switch is cancelled");
    EXPECT_EQ(r.pending_sample_count, 0u);
    using Asked = std::vector<std::pair<u32, u32>>;
    EXPECT_EQ(watcher.asked, (Asked{{RENDERER_SAMPLE_COUNT_PREPARE, 4}, {RENDERER_SAMPLE_COUNT_CANCEL, 4}}));
    // Removing a feature during a switch cancels it and asks the others again for the same count.
    late.answer = 1;
    ASSERT_EQ(renderer_set_sample_count(&r, 4), 1);
    // Cleared after the request, so the list compared below holds only what the removal caused.
    watcher.asked.clear();
    EXPECT_EQ(renderer_remove_feature(&r, renderer_find_feature(&r, "sc_late")), 1);
    EXPECT_EQ(r.pending_sample_count, 4u);
    EXPECT_EQ(watcher.asked, (Asked{{RENDERER_SAMPLE_COUNT_CANCEL, 4}, {RENDERER_SAMPLE_COUNT_PREPARE, 4}}));
    // The committed count while another is pending cancels that one.
    watcher.asked.clear();
    // Because 1 is already committed, the watcher sees just the CANCEL for 4 and no PREPARE for 1,
    // unlike a real switch from 4 back to 1.
    EXPECT_EQ(renderer_set_sample_count(&r, 1), 1);
    EXPECT_EQ(r.pending_sample_count, 0u);
    EXPECT_EQ(r.sample_count, 1u);
    EXPECT_EQ(watcher.asked, (Asked{{RENDERER_SAMPLE_COUNT_CANCEL, 4}}));
}

TEST_F(RendererSampleCountTest, a_feature_pipeline_that_fails_to_compile_keeps_the_old_count) {
    // A SPIR-V module starts with the magic word 0x07230203; this array doesn't, so it can't
    // compile as a shader.
    static const u32 not_spirv[8] = {0x43425844, 1, 2, 3, 4, 5, 6, 7};
    GpuPipelineDesc broken = lit_desc("broken").pipeline;
    broken.name = "sc_broken";
    broken.fs_code = not_spirv;
    broken.fs_code_len = sizeof not_spirv;
    // With an asynchronous compile the handle comes back non-zero and the failure shows only
    // later, while the switch is waiting on it.
    broken.compile_async = 1;
    // Has to run before the pipeline is made, which reads the same descriptor.
    renderer_pipeline_for_pass(&r, &broken, RENDERER_PHASE_HDR_OPAQUE, 0, 0);
    ScFeature names_it;
    names_it.wait = gpu_make_pipeline(&broken);
    ASSERT_NE(names_it.wait, 0u);
    sc_attach(&r, "sc_names_it", &names_it);
    TestLogCapture log;
    // A result of 1 means the request was accepted, not that the count will change: this switch
    // fails while frames are stepped.
    ASSERT_EQ(renderer_set_sample_count(&r, 4), 1);
    sc_frames_until_settled(&r);
    EXPECT_EQ(r.sample_count, 1u);
    EXPECT_EQ(hdr_samples(), 1u);
    EXPECT_TRUE(sc_logged(log,
                          "renderer_set_sample_count: 'a feature pipeline' failed to compile at 4 samples; "
                          "staying at 1"));
    using Asked = std::vector<std::pair<u32, u32>>;
    EXPECT_EQ(names_it.asked, (Asked{{RENDERER_SAMPLE_COUNT_PREPARE, 4}, {RENDERER_SAMPLE_COUNT_CANCEL, 4}}));
    // The test made this pipeline, so the test destroys it, once the switch has settled and no
    // longer waits for it.
    gpu_destroy_pipeline(names_it.wait);
}

}  // namespace

namespace {

// A whole renderer drawing frames while it switches 1 -> 4 -> 1.
struct RendererSampleCountFrameTest : GpuValidatedDeviceTest {};

TEST_F(RendererSampleCountFrameTest, a_whole_renderer_draws_at_4_samples_after_the_switch_and_back_at_1) {
    if (!(gpu_supported_sample_count_mask() & 4u)) GTEST_SKIP() << "the device offers no 4-sample targets";
    RendererInitDesc desc = {};
    desc.output_width = 64;
    desc.output_height = 32;
    desc.depth_prepass = 1;
    RendererState* rs = renderer_init(&desc);
    ASSERT_EQ(rs->sample_count, 1u);
    // Declared outside any inner scope, so it outlives the shutdown at the end of the test.
    ScFeature watcher;
    sc_attach(rs, "sc_frame_watcher", &watcher);
    ASSERT_EQ(renderer_set_sample_count(rs, 4), 1);
    // No explicit step here: the whole renderer's own frame has to advance the switch.
    for (u32 i = 0; i < 2000 && rs->sample_count != 4; i++) {
        renderer_test_gpu_frame(rs);
        os_sleep_us(500);
    }
    ASSERT_EQ(rs->sample_count, 4u);
    EXPECT_NE(rs->depth_prepass, 0u);  // the pre-pass made for the new configuration is in force
    GpuRenderTarget hdr = renderer_pipeline_output(rs, 3);
    EXPECT_EQ(gpu_get_render_target_samples(hdr).sample_count, 4u);
    // Draws at the new count before going back, so the 4-sample targets and pipelines are really
    // used.
    for (u32 i = 0; i < 3; i++) renderer_test_gpu_frame(rs);
    ASSERT_EQ(renderer_set_sample_count(rs, 1), 1);
    EXPECT_EQ(rs->sample_count, 1u) << "the switch back did not commit within the request";
    // The output is fetched again instead of reusing `hdr`, which was read while 4 samples were in
    // force.
    EXPECT_EQ(gpu_get_render_target_samples(renderer_pipeline_output(rs, 3)).sample_count, 1u);
    renderer_test_gpu_frame(rs);
    using Asked = std::vector<std::pair<u32, u32>>;
    // The complete list: the frames drawn while waiting and between the switches added no further
    // calls.
    EXPECT_EQ(watcher.asked, (Asked{{RENDERER_SAMPLE_COUNT_PREPARE, 4},
                                    {RENDERER_SAMPLE_COUNT_COMMIT, 4},
                                    {RENDERER_SAMPLE_COUNT_PREPARE, 1},
                                    {RENDERER_SAMPLE_COUNT_COMMIT, 1}}));
    // Lets the submitted frames finish before the shutdown frees what they use.
    gpu_wait_idle();
    renderer_shutdown(rs);
}

}  // namespace
