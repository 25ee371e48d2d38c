// The feature table and the front ends' shared steps: every row attaches to a pipeline hosting all
// phases with exactly its phases, callbacks, masks, outputs, slots and order, publishes each
// output and detaches (destroy once, lookups null); the rows' renderer-dependent parts; refusals
// that free the state; the two-name lookup of the temporal feature.
#include "engine/rendering/features/front_end.h"

#include <string>

#include "../renderer_test_util.h"

namespace {

// Passed as the feature's user pointer. The count shows whether the destroy callback ran, and the
// object's address is its identity: tests compare it with what the state lookups return.
struct FrontEndState {
    u32 destroyed;
};

// The empty callbacks exist only to be non-null: these tests compare which pointers reach a slot
// or descriptor and draw no frame.
void front_end_test_record(RendererState*, RendererPhaseContext*, void*) {}
void front_end_test_prepare(RendererState*, RendererPrepareInfo*, void*) {}
void front_end_test_resize(RendererState*, const RendererResizeInfo*, void*) {}
void front_end_test_event(RendererState*, u32, void*) {}
// Counts instead of freeing, because the states are locals of the tests. That also lets a test
// read the count after the feature has been removed or refused.
void front_end_test_destroy(RendererState*, void* user) {
    ((FrontEndState*)user)->destroyed++;
}
void front_end_test_quality(RendererState*, u32, void*) {}
int front_end_test_when(void*) {
    return 1;
}
int front_end_test_samples(RendererState*, u32, u32, void*) {
    return 1;
}

// Fills in every callback, so a null one in a slot comes from the row's own masks and not from a
// gap in the test's set.
RendererFeatureCallbacks front_end_test_callbacks() {
    RendererFeatureCallbacks f = {};
    f.record = front_end_test_record;
    f.prepare = front_end_test_prepare;
    f.resize = front_end_test_resize;
    f.invalidate = front_end_test_event;
    f.destroy = front_end_test_destroy;
    f.quality = front_end_test_quality;
    f.enabled = front_end_test_when;
    f.sample_count = front_end_test_samples;
    return f;
}

// A pipeline hosting every phase: what probes sample (bit 5) is written before the shadow passes,
// the post pass may replace the HDR colour and writes the temporal history (bit 4).
RendererPipelineDesc front_end_test_pipeline() {
    RendererPipelineDesc d = renderer_test_pipeline_desc();
    d.name = "every_phase";
    renderer_test_add_motion_target(&d);
    // Has to agree with the entries filled in below, indices 0 to 8.
    d.pass_count = 9;
    d.passes[0] = renderer_test_pass("probes", RENDERER_NONE_U8, 1u << 5, {}, 1);
    d.passes[1] =
        renderer_test_pass("shadows", RENDERER_NONE_U8, 0,
                           {RENDERER_PHASE_BEFORE_SHADOWS, RENDERER_PHASE_SHADOW, RENDERER_PHASE_AFTER_SHADOWS}, 1);
    d.passes[2] = renderer_test_pass("prepass", 1, RENDERER_RESOURCE_NORMALS | RENDERER_RESOURCE_DEPTH,
                                     {RENDERER_PHASE_DEPTH_PREPASS});
    d.passes[2].depth_target = 0;
    d.passes[3] = renderer_test_pass("after_prepass", RENDERER_NONE_U8, 0, {RENDERER_PHASE_AFTER_DEPTH_PREPASS}, 1);
    d.passes[4] = renderer_test_pass("motion", 3, RENDERER_RESOURCE_VELOCITY, {RENDERER_PHASE_MOTION});
    d.passes[5] = renderer_test_pass("scene", 0, RENDERER_RESOURCE_HDR_COLOR,
                                     {RENDERER_PHASE_HDR_BACKGROUND, RENDERER_PHASE_HDR_OPAQUE,
                                      RENDERER_PHASE_BEFORE_TRANSPARENT, RENDERER_PHASE_HDR_TRANSPARENT});
    d.passes[6] = renderer_test_pass("resolve", 0, RENDERER_RESOURCE_HDR_COLOR, {RENDERER_PHASE_BEFORE_RESOLVE});
    d.passes[7] = renderer_test_pass("post", RENDERER_NONE_U8, RENDERER_RESOURCE_HDR_COLOR | (1u << 4),
                                     {RENDERER_PHASE_AFTER_RESOLVE}, 1);
    d.passes[8] = renderer_test_pass("overlay", 2, 0, {RENDERER_PHASE_OVERLAY});
    // Takes output 2 from index 3, the same index the motion pass above is given, and the mask 0xF
    // then enables outputs 0 to 3.
    d.outputs[2] = {3, 0};
    d.output_mask = 0xF;
    return d;
}

struct FrontEndTest : RendererTest {
    RendererFeatureCallbacks fns = front_end_test_callbacks();
    // The base set-up comes first because the pipeline is registered on its renderer. The pipeline
    // must be the main one before a test attaches anything, and a failed assertion here keeps the
    // test body from running.
    void SetUp() override {
        RendererTest::SetUp();
        RendererPipelineDesc d = front_end_test_pipeline();
        r.main_pipeline = renderer_register_pipeline(&r, &d);
        ASSERT_NE(r.main_pipeline, nullptr);
    }
    // Builds a descriptor from the named row and attaches it, returning the handle, or 0 when
    // refused. A null name keeps the row's own name; another name attaches the same row under that
    // name. On refusal the state's destroy callback, if the row has one, has already run.
    u32 attach(const char* row, FrontEndState* state, const char* name = nullptr) {
        RendererFeatureDesc d;
        renderer_feature_desc_from_row(&r, renderer_feature_row(row), name, state, &fns, &d);
        return renderer_feature_attach_or_destroy(&r, &d);
    }
};

TEST_F(FrontEndTest, every_row_attaches_as_described_publishes_its_outputs_and_detaches) {
    u32 count = 0;
    const RendererFeatureRow* rows = renderer_feature_rows(&count);
    // Pins the size of the table, so adding or removing a row means changing this number too.
    ASSERT_EQ(count, 20u);
    // Each row is detached before the next is attached, so rows that compete for the same lighting
    // slot, such as the two fogs, do not refuse each other here.
    for (u32 i = 0; i < count; i++) {
        const RendererFeatureRow& row = rows[i];
        std::string what = row.name;
        FrontEndState state = {};
        u32 h = attach(row.name, &state);
        ASSERT_NE(h, 0u) << what;
        const RendererFeatureSlot* s = renderer_feature_slot(&r, h);
        ASSERT_NE(s, nullptr) << what;
        EXPECT_STREQ(s->name, row.name);
        u32 phases = 0;
        // Rebuilds a phase mask from the non-null record pointers: callbacks at phases 2 and 5
        // give 4 + 32 = 0x24.
        for (u32 p = 0; p < RENDERER_PHASE_COUNT; p++) phases |= s->record[p] ? 1u << p : 0u;
        // The test renderer has no pre-pass: the stylized sky draws its background with the opaque scene.
        u32 want_phases =
            row.flags & RENDERER_FEATURE_ROW_BACKGROUND_IF_DEPTH ? 1u << RENDERER_PHASE_HDR_OPAQUE : row.phases;
        EXPECT_EQ(phases, want_phases) << what;
        // The order here is the bit order of the row's callback mask, from prepare at bit 0 to
        // sample_count at bit 6. Reordering either one alone breaks the check below.
        const bool has[7] = {s->prepare != nullptr,     s->resize != nullptr,          s->event != nullptr,
                             s->destroy != nullptr,     s->quality_changed != nullptr, s->enabled != nullptr,
                             s->sample_count != nullptr};
        // The shift binds tighter than the mask, so this tests bit b. A mask of 0b1001 expects
        // prepare and destroy and no others.
        for (u32 b = 0; b < 7; b++) EXPECT_EQ(has[b], (row.callbacks >> b & 1u) != 0) << what << " callback " << b;
        // Rows with this flag read depth in output mode 0 but not in mode 1, as the two qv_clouds
        // cases of the next test show. The expectation here is the one for mode 0.
        u32 depth = row.flags & RENDERER_FEATURE_ROW_DEPTH_IN_FULL ? (u32)RENDERER_RESOURCE_DEPTH : 0u;
        EXPECT_EQ(s->reads, row.reads | depth) << what;
        EXPECT_EQ(s->writes, row.writes) << what;
        EXPECT_EQ(s->order, row.order) << what;
        EXPECT_EQ(s->lighting_slots, row.lighting_slots) << what;
        // Exposure, bloom, depth of field, ambient occlusion and the temporal feature are post effects.
        const bool post =
            what == "qv_taa" || what == "qv_bloom" || what == "qv_dof" || what == "qv_gtao" || what == "qv_exposure";
        EXPECT_EQ(s->post, post ? 1u : 0u) << what;
        EXPECT_EQ(renderer_feature_state(&r, row.name), &state) << what;
        // Outputs are packed from the front and end at the first null name or at the array's
        // capacity. The capacity is tested first, so a full row is not read past its end.
        u32 outputs = 0;
        while (outputs < RENDERER_FEATURE_ROW_OUTPUTS && row.outputs[outputs].name) outputs++;
        // Fatal on a mismatch, because the loop below indexes the slot's and the row's outputs
        // together.
        ASSERT_EQ(s->output_count, outputs) << what;
        for (u32 o = 0; o < outputs; o++) {
            EXPECT_STREQ(s->outputs[o].name, row.outputs[o].name) << what;
            EXPECT_EQ(s->outputs[o].kind, row.outputs[o].dimension) << what;
            EXPECT_EQ(s->outputs[o].default_texture, row.outputs[o].default_kind) << what;
            // A made-up handle that differs per output in both halves: 0x100000007 for the first,
            // 0x200000008 for the second. A publish that reached the wrong output or lost the
            // upper half would show. The widening to 64 bits must come before the shift by 32.
            GpuTexture t = ((u64)(o + 1) << 32) | (7 + o);
            renderer_feature_publish(&r, h, row.outputs[o].name, t);
            EXPECT_EQ(s->outputs[o].published, t) << what << " " << row.outputs[o].name;
        }
        // The slot pointer is not used past this point; what follows checks the test's own state
        // and fresh lookups by name.
        EXPECT_EQ(renderer_remove_feature(&r, h), 0) << what;
        // Rows without the destroy bit must leave the count at 0, so for them the state stays the
        // caller's to release.
        EXPECT_EQ(state.destroyed, (row.callbacks & RENDERER_FEATURE_CB_DESTROY) ? 1u : 0u) << what;
        EXPECT_EQ(renderer_find_feature(&r, row.name), 0u) << what;
        EXPECT_EQ(renderer_feature_state(&r, row.name), nullptr) << what;
    }
}

TEST_F(FrontEndTest, rows_follow_the_renderers_prepass_output_mode_and_views) {
    // Settings come first, then the expected descriptor. For instance qv_bloom's first output has
    // kind 2 with two views and kind 0 with one.
    struct Case {
        const char* row;
        u32 depth_prepass, output_mode, views;
        u32 phases, reads, first_kind;
    } cases[] = {
        {"qv_stylized_sky", 1, 0, 1, 1u << RENDERER_PHASE_HDR_BACKGROUND, 0, 0},
        {"qv_stylized_sky", 0, 0, 1, 1u << RENDERER_PHASE_HDR_OPAQUE, 0, 0},
        {"qv_clouds", 1, 0, 1, (1u << RENDERER_PHASE_AFTER_DEPTH_PREPASS) | (1u << RENDERER_PHASE_BEFORE_SHADOWS),
         RENDERER_RESOURCE_DEPTH, 0},
        {"qv_clouds", 1, 1, 1, (1u << RENDERER_PHASE_AFTER_DEPTH_PREPASS) | (1u << RENDERER_PHASE_BEFORE_SHADOWS), 0,
         0},
        {"qv_bloom", 0, 0, 2, 1u << RENDERER_PHASE_AFTER_RESOLVE, 8, 2},
        {"qv_bloom", 0, 0, 1, 1u << RENDERER_PHASE_AFTER_RESOLVE, 8, 0},
        {"qv_gtao", 1, 0, 2, 1u << RENDERER_PHASE_AFTER_DEPTH_PREPASS, 3, 2},
        {"qv_lens_flare", 0, 0, 2, 1u << RENDERER_PHASE_AFTER_RESOLVE, 1, 0},  // never layered
        {"qv_sky", 0, 0, 1, (1u << RENDERER_PHASE_HDR_OPAQUE) | (1u << RENDERER_PHASE_HDR_BACKGROUND), 0, 1},
    };
    for (const Case& c : cases) {
        std::string what = std::string(c.row) + " prepass " + std::to_string(c.depth_prepass) + " mode " +
                           std::to_string(c.output_mode) + " views " + std::to_string(c.views);
        // Set directly on the renderer, since only the descriptor is built from these values.
        // Nothing is attached, so no case needs a matching pipeline or a detach.
        r.committed_depth_prepass = c.depth_prepass;
        r.output_mode = c.output_mode;
        r.view_count = c.views;
        FrontEndState state = {};
        RendererFeatureDesc d;
        renderer_feature_desc_from_row(&r, renderer_feature_row(c.row), nullptr, &state, &fns, &d);
        u32 phases = 0;
        for (u32 p = 0; p < RENDERER_PHASE_COUNT; p++) phases |= d.record[p] ? 1u << p : 0u;
        EXPECT_EQ(phases, c.phases) << what;
        EXPECT_EQ(d.reads, c.reads) << what;
        EXPECT_EQ(d.outputs[0].kind, c.first_kind) << what;
    }
}

TEST_F(FrontEndTest, a_refused_attach_destroys_the_state_and_leaves_the_first_feature) {
    // One state per attempt, so the counts below tell exactly whose destroy ran.
    FrontEndState shadows = {}, twin = {}, height_fog = {}, fog = {};
    u32 h = attach("qv_shadows", &shadows);
    ASSERT_NE(h, 0u);
    {
        // Capturing starts after the first attach, so the log should hold just the two refusals.
        // The qv_height_fog attach between them must succeed without logging a line, or the count
        // of 2 fails.
        TestLogCapture log;
        // Same outputs under another name; then a second provider of the fog slot.
        EXPECT_EQ(attach("qv_shadows", &twin, "qv_shadows_twin"), 0u);
        ASSERT_NE(attach("qv_height_fog", &height_fog), 0u);
        EXPECT_EQ(attach("qv_fog", &fog), 0u);
        ASSERT_EQ(log.lines.size(), 2u);
        EXPECT_NE(log.lines[0].message.find("qv_shadow"), std::string::npos) << log.lines[0].message;
        EXPECT_NE(log.lines[1].message.find("qv_fog"), std::string::npos) << log.lines[1].message;
    }
    // The twin never became a feature, yet its state was destroyed once: attaching takes over the
    // state whether or not it succeeds.
    EXPECT_EQ(twin.destroyed, 1u);
    EXPECT_EQ(fog.destroyed, 0u) << "the fog provider has no destroy";
    EXPECT_EQ(shadows.destroyed, 0u);
    EXPECT_EQ(renderer_feature_state(&r, "qv_shadows"), &shadows);
    EXPECT_EQ(renderer_feature_state(&r, "qv_shadows_twin"), nullptr);
    // Slot 7 still belongs to the feature that took it first; the refused qv_fog did not displace
    // it.
    EXPECT_EQ(renderer_lighting_slot_provider(&r, 7), renderer_find_feature(&r, "qv_height_fog"));
}

TEST_F(FrontEndTest, two_form_lookup_takes_the_first_name_then_the_second) {
    FrontEndState taa = {}, taau = {};
    EXPECT_EQ(renderer_feature_state_either(&r, "qv_taa", "qv_taau"), nullptr);
    // Both names resolve to the very same row, compared by address, so the two forms differ only
    // in the name they are attached under.
    EXPECT_EQ(renderer_feature_row("qv_taau"), renderer_feature_row("qv_taa"));
    // The second name is attached first, so when the first name wins below it is by its place in
    // the lookup and not by order of attachment.
    u32 hu = attach("qv_taa", &taau, "qv_taau");
    ASSERT_NE(hu, 0u);
    EXPECT_EQ(renderer_feature_state_either(&r, "qv_taa", "qv_taau"), &taau);
    u32 ha = attach("qv_taa", &taa);
    ASSERT_NE(ha, 0u);
    EXPECT_EQ(renderer_feature_state_either(&r, "qv_taa", "qv_taau"), &taa);
    renderer_remove_feature(&r, ha);
    renderer_remove_feature(&r, hu);
    EXPECT_EQ(renderer_feature_state_either(&r, "qv_taa", "qv_taau"), nullptr);
    EXPECT_EQ(taa.destroyed + taau.destroyed, 2u);
}

}  // namespace
