// The feature registry: handles and generations, validation against the pipeline, run order,
// outputs and buffers, required pipelines copied from the caller.
#include "lib/checksum.h"
#include "renderer_test_util.h"

namespace {

// Drives the renderer's feature registry through its public calls and compares returned handles,
// slot contents, phase lists and exact log lines with expected values. Each test calls
// main_pipeline() first, because descriptors are validated against the pipeline's phases and
// resources, then builds descriptors with desc(), adds them to the shared state r and looks at the
// result. Handles from renderer_add_feature lead back to slots through renderer_feature_slot, and
// some tests set slot or renderer fields directly to stand for what a frame would do.
struct RendererFeatureTest : RendererTest {
    // The descriptor starts zeroed, so fields a test leaves alone mean no reads, writes, outputs
    // or lighting slots. Only the listed phases get a record function.
    RendererFeatureDesc desc(const char* name, std::initializer_list<u32> phases, i32 order = 0) {
        RendererFeatureDesc d = {};
        d.name = name;
        d.order = order;
        for (u32 ph : phases) d.record[ph] = renderer_test_record;
        return d;
    }
};

// A handle holds the slot index plus one in its low 16 bits and a generation in the high 16. The
// first two handles are therefore plain 1 and 2, and 0 can mean no feature.
TEST_F(RendererFeatureTest, handles_change_generation_across_slot_reuse) {
    main_pipeline();
    RendererFeatureDesc a = desc("a", {RENDERER_PHASE_OVERLAY}), b = desc("b", {RENDERER_PHASE_OVERLAY});
    u32 ha = renderer_add_feature(&r, &a);
    u32 hb = renderer_add_feature(&r, &b);
    EXPECT_EQ(ha, 1u);
    EXPECT_EQ(hb, 2u);
    EXPECT_EQ(renderer_remove_feature(&r, ha), 0);
    EXPECT_EQ(renderer_feature_slot(&r, ha), nullptr);
    RendererFeatureDesc c = desc("c", {RENDERER_PHASE_OVERLAY});
    u32 hc = renderer_add_feature(&r, &c);
    EXPECT_EQ(hc & 0xFFFF, 1u);  // the lowest free slot
    EXPECT_NE(hc, ha);
    // With ha = 1 (generation 0), the reused slot gives hc = 0x10001: same low half, generation 1.
    // That difference is what makes ha stale.
    EXPECT_EQ(hc >> 16, (ha >> 16) + 1);
    // Slot 0 is occupied again by now, so a lookup that checked the index alone would hand back
    // data of feature c.
    EXPECT_EQ(renderer_feature_user_data(&r, ha), nullptr);
    EXPECT_EQ(renderer_find_feature(&r, "a"), 0u);
    EXPECT_EQ(renderer_find_feature(&r, "c"), hc);
    EXPECT_EQ(renderer_feature_slot(&r, 0), nullptr);
    // 0x7 would be slot index 6, which has never held a feature in this test.
    EXPECT_EQ(renderer_feature_slot(&r, 0x7), nullptr);
    renderer_feature_publish(&r, ha, "x", 1);  // stale: ignored without a message
}

// Features in a phase run by ascending order value, and ties go by time of registration, not by
// slot index. Slot reuse is what tells the two tie rules apart.
TEST_F(RendererFeatureTest, run_order_by_order_then_registration) {
    main_pipeline();
    RendererFeatureDesc ui = desc("ui", {RENDERER_PHASE_OVERLAY}, 1000);
    RendererFeatureDesc late = desc("late0", {RENDERER_PHASE_OVERLAY}, 0);
    // Registered last but with the lowest order, so it has to move to the front. Its second phase
    // shows that each phase keeps its own list.
    RendererFeatureDesc scene = desc("scene", {RENDERER_PHASE_OVERLAY, RENDERER_PHASE_HDR_OPAQUE}, -1000000);
    u32 h_ui = renderer_add_feature(&r, &ui);
    u32 h_late = renderer_add_feature(&r, &late);
    renderer_add_feature(&r, &scene);
    // A reused lower slot with equal order still runs after the earlier registration.
    renderer_remove_feature(&r, h_ui);
    RendererFeatureDesc again = desc("again0", {RENDERER_PHASE_OVERLAY}, 0);
    u32 h_again = renderer_add_feature(&r, &again);
    EXPECT_EQ(h_again & 0xFFFF, h_ui & 0xFFFF);
    ASSERT_EQ(renderer_phase_feature_count(&r, RENDERER_PHASE_OVERLAY), 3u);
    // The list holds zero-based slot indices, while the low half of a handle is one-based, hence
    // the - 1 below. The expected sequence is slots 2, 1, 0: scene by its order, then late0 ahead
    // of again0 although again0 sits in the lower slot.
    EXPECT_EQ(renderer_phase_feature_at(&r, RENDERER_PHASE_OVERLAY, 0), 2u);  // scene
    EXPECT_EQ(renderer_phase_feature_at(&r, RENDERER_PHASE_OVERLAY, 1), (h_late & 0xFFFF) - 1);
    EXPECT_EQ(renderer_phase_feature_at(&r, RENDERER_PHASE_OVERLAY, 2), (h_again & 0xFFFF) - 1);
    EXPECT_EQ(renderer_phase_feature_count(&r, RENDERER_PHASE_HDR_OPAQUE), 1u);
}

// A refused registration returns 0 and logs one exact line naming the feature and the cause.
// Resource and lighting masks appear in those lines in hexadecimal.
TEST_F(RendererFeatureTest, registration_refusals_name_the_cause) {
    main_pipeline();
    RendererFeatureDesc ui = desc("ui", {RENDERER_PHASE_OVERLAY});
    renderer_add_feature(&r, &ui);
    RendererFeatureDesc fog = desc("qv_fog", {});
    // Occupies bit 7 (0x80). The later request for 0x82 asks for bits 1 and 7, and its message
    // names only the clashing part, 80.
    fog.lighting_slots = 1u << 7;
    u32 h_fog = renderer_add_feature(&r, &fog);
    // Each edit turns an otherwise acceptable descriptor into one with a single fault, so the
    // logged line can be tied to that fault. The lambdas capture nothing, which lets them convert
    // to plain function pointers.
    struct Case {
        const char* what;
        void (*edit)(RendererFeatureDesc*);
        const char* line;
    } cases[] = {
        {"duplicate", [](RendererFeatureDesc* d) { d->name = "ui"; },
         "renderer_add_feature: feature ui already registered"},
        {"32-byte name", [](RendererFeatureDesc* d) { d->name = "abcdefghijklmnopqrstuvwxyz012345"; },
         "renderer_add_feature: name abcdefghijklmnopqrstuvwxyz012345 exceeds 31 chars"},
        {"empty name", [](RendererFeatureDesc* d) { d->name = ""; }, "renderer_add_feature: name is required"},
        {"phase not hosted", [](RendererFeatureDesc* d) { d->record[RENDERER_PHASE_MOTION] = renderer_test_record; },
         "renderer_add_feature: f records at phase MOTION, which pipeline test_forward does not host; not added"},
        {"unmapped image", [](RendererFeatureDesc* d) { d->reads = RENDERER_RESOURCE_VELOCITY; },
         "renderer_add_feature: f samples images 4 that pipeline test_forward does not map; not added"},
        {"reads before written",
         [](RendererFeatureDesc* d) {
             d->record[RENDERER_PHASE_BEFORE_SHADOWS] = renderer_test_record;
             // Bit 5 is 0x20, the 20 in the message. The same read is accepted further down from a
             // feature that records only at AFTER_RESOLVE, so the refusal depends on the phase,
             // not on the resource.
             d->reads = 1u << 5;
         },
         "renderer_add_feature: f reads resources 20 at phase BEFORE_SHADOWS, before pipeline test_forward writes "
         "them; "
         "not added"},
        {"undeclared write", [](RendererFeatureDesc* d) { d->writes = RENDERER_RESOURCE_HDR_COLOR; },
         "renderer_add_feature: f writes resources 8 its passes in pipeline test_forward do not declare; not added"},
        {"lighting bit 0", [](RendererFeatureDesc* d) { d->lighting_slots = 1; },
         "renderer_add_feature: feature f provides invalid lighting slots 1"},
        {"lighting bit 8", [](RendererFeatureDesc* d) { d->lighting_slots = 0x100; },
         "renderer_add_feature: feature f provides invalid lighting slots 100"},
        {"lighting shared", [](RendererFeatureDesc* d) { d->lighting_slots = 0x82; },
         "renderer_add_feature: feature f provides lighting slots 80 already provided by qv_fog"},
        {"output name too long",
         [](RendererFeatureDesc* d) { d->outputs[0].name = "abcdefghijklmnopqrstuvwxyz012345"; },
         "renderer_add_feature: feature f output name must be 1..31 chars"},
        {"output twice",
         [](RendererFeatureDesc* d) {
             // Nobody else publishes ao here: the clash lies within one descriptor, so names are
             // also compared with the earlier outputs of the same feature.
             d->outputs[0].name = "ao";
             d->outputs[1].name = "ao";
         },
         "renderer_add_feature: output ao of feature f is already published"},
    };
    for (const Case& c : cases) {
        // A fresh descriptor per case keeps one edit from leaking into the next. All cases share
        // the name f, which works because a refused feature leaves its name free.
        RendererFeatureDesc d = desc("f", {RENDERER_PHASE_AFTER_RESOLVE});
        c.edit(&d);
        TestLogCapture log;
        EXPECT_EQ(renderer_add_feature(&r, &d), 0u) << c.what;
        EXPECT_EQ(log.last(), c.line) << c.what;
    }
    // 26 letters and 5 digits make 31 characters, the longest accepted name; the refused one above
    // has 32.
    RendererFeatureDesc ok = desc("abcdefghijklmnopqrstuvwxyz01234", {RENDERER_PHASE_AFTER_RESOLVE});
    ok.reads = 1u << 5 | RENDERER_RESOURCE_DEPTH;  // the shadows are written before the post pass
    ok.writes = 1u << 4;
    EXPECT_NE(renderer_add_feature(&r, &ok), 0u);
    // The refused claims on lighting slots have not displaced the first provider. Slots 0 and 8,
    // just outside the accepted bits, report no provider.
    EXPECT_EQ(renderer_lighting_slot_provider(&r, 7), h_fog);
    EXPECT_EQ(renderer_lighting_slot_provider(&r, 0), 0u);
    EXPECT_EQ(renderer_lighting_slot_provider(&r, 8), 0u);
}

// The pipeline's per-phase read masks cover only features that apply to that pipeline, while
// renderer_feature_reads is the union over all registered features. Both must shrink again when a
// feature is removed.
TEST_F(RendererFeatureTest, reads_follow_the_live_features_and_their_pipelines) {
    RendererPipeline* p = main_pipeline();
    RendererFeatureDesc a = desc("a", {RENDERER_PHASE_AFTER_RESOLVE});
    a.reads = RENDERER_RESOURCE_DEPTH;
    u32 ha = renderer_add_feature(&r, &a);
    RendererFeatureDesc v = desc("view_only", {RENDERER_PHASE_OVERLAY});
    // A nonzero mask limits the feature to the pipelines it names, and this one leaves out the
    // main pipeline, so its overlay reads stay 0 there. Feature a leaves the mask at 0 and still
    // counts for the main pipeline.
    v.pipelines = 1u << 4;
    v.reads = RENDERER_RESOURCE_NORMALS;
    EXPECT_NE(renderer_add_feature(&r, &v), 0u);
    EXPECT_EQ(p->phase_reads[RENDERER_PHASE_AFTER_RESOLVE], (u32)RENDERER_RESOURCE_DEPTH);
    EXPECT_EQ(p->phase_reads[RENDERER_PHASE_OVERLAY], 0u);
    EXPECT_EQ(renderer_feature_reads(&r), (u32)(RENDERER_RESOURCE_DEPTH | RENDERER_RESOURCE_NORMALS));
    renderer_remove_feature(&r, ha);
    EXPECT_EQ(p->phase_reads[RENDERER_PHASE_AFTER_RESOLVE], 0u);
    EXPECT_EQ(renderer_feature_reads(&r), (u32)RENDERER_RESOURCE_NORMALS);
}

// Publishing stores a value in the slot, and renderer_bind_feature_outputs later decides what
// readers see: the published texture if the feature is active, else the default chosen by the
// output's index.
TEST_F(RendererFeatureTest, outputs_and_buffers_are_published) {
    main_pipeline();
    RendererFeatureDesc d = desc("gtao", {RENDERER_PHASE_AFTER_RESOLVE});
    // The last value, 3, indexes the defaults array passed at bind time, so the unbound case
    // yields defaults[3] = 13.
    d.outputs[0] = {"ao", 0, 3};
    u32 h = renderer_add_feature(&r, &d);
    RendererFeatureSlot* s = renderer_feature_slot(&r, h);
    ASSERT_NE(s, nullptr);
    d.outputs[0].name = "changed";  // copied at registration
    EXPECT_STREQ(s->outputs[0].name, "ao");
    renderer_feature_publish(&r, h, "ao", 77);
    EXPECT_EQ(s->outputs[0].published, 77u);
    TestLogCapture log;
    renderer_feature_publish(&r, h, "nope", 1);
    EXPECT_EQ(log.last(), "renderer_feature_publish: feature gtao declares no output nope");
    GpuTexture defaults[5] = {10, 11, 12, 13, 14};
    renderer_bind_feature_outputs(&r, defaults);
    EXPECT_EQ(s->outputs[0].bound, 13u);  // inactive: the default
    // Setting the flag changes nothing by itself; bound moves from 13 to 77 only with the next
    // bind call.
    s->active = 1;
    renderer_bind_feature_outputs(&r, defaults);
    EXPECT_EQ(s->outputs[0].bound, 77u);
    // Publishes a once with 100 and b seven times with 101 to 107, so two entries remain and b
    // holds the last value, 107.
    for (u32 i = 0; i < 8; i++) renderer_feature_publish_buffer(&r, h, i ? "b" : "a", 100 + i);
    EXPECT_EQ(s->buffer_count, 2u);  // a name published again is re-pointed
    EXPECT_EQ(s->buffers[1].buffer, 107u);
    const char* names[] = {"c", "d", "e", "f", "g", "h"};
    // Six new names on top of a and b fill the table to exactly 8, so the next new name is the
    // first one refused.
    for (const char* n : names) renderer_feature_publish_buffer(&r, h, n, 1);
    EXPECT_EQ(s->buffer_count, 8u);
    renderer_feature_publish_buffer(&r, h, "ninth", 1);
    EXPECT_EQ(log.last(), "renderer_feature_publish_buffer: feature gtao publishes more than 8 buffers");
    EXPECT_EQ(s->buffer_count, 8u);
}

// Every source gets a distinct number, so a returned value tells which table it came from. Names
// are matched by their FNV-1a hash in the renderer_find calls.
TEST_F(RendererFeatureTest, lookups_by_name_take_the_first_bound_output_or_buffer_else_a_default) {
    main_pipeline();
    r.default_textures[0] = 20;
    r.default_array_textures[TEX_DEFAULT_WHITE] = 21;
    r.default_3d_textures[TEX_DEFAULT_WHITE] = 23;
    r.neutral_storage = 30;
    r.neutral_storage_names[2] = fnv1a32_cstr("_DecalRecords");
    RendererFeatureDesc a = desc("a", {RENDERER_PHASE_AFTER_RESOLVE}), b = desc("b", {RENDERER_PHASE_AFTER_RESOLVE});
    a.outputs[0] = {"ao", 0, 3};
    b.outputs[0] = {"ao2", 0, 1};
    // Placed second, behind an output that is never published, so finding it means searching past
    // the first entry.
    b.outputs[1] = {"fog", 0, 1};
    u32 ha = renderer_add_feature(&r, &a), hb = renderer_add_feature(&r, &b);
    renderer_feature_publish(&r, ha, "ao", 77);
    renderer_feature_publish(&r, hb, "fog", 78);
    renderer_feature_slot(&r, hb)->active = 1;
    GpuTexture defaults[5] = {10, 11, 12, 13, 14};
    renderer_bind_feature_outputs(&r, defaults);  // a inactive: "ao" shows its default 13
    // Buffers need no bind step: these are published after the bind call and are still found
    // below.
    renderer_feature_publish_buffer(&r, hb, "_DecalRecords", 40);
    renderer_feature_publish_buffer(&r, hb, "_Mine", 41);
    // The shape only picks which white default stands in for a missing name; a name that is found
    // returns its bound texture.
    struct Case {
        const char* name;
        u8 shape;
        GpuTexture want;
    } cases[] = {
        {"ao", 0, 13},    // its default, as bound
        {"fog", 3, 78},   // published and bound
        {"none", 0, 20},  // white 2D
        {"none", 1, 21},  // white 2D array
        {"none", 3, 23},  // white 3D
        {"none", 2, 20},  // any other shape: 2D
    };
    for (const Case& c : cases) EXPECT_EQ(renderer_feature_texture(&r, c.name, c.shape), c.want) << c.name;
    // Depth wanted: an output showing its default, or no output, gives the fallback depth (none here).
    EXPECT_EQ(renderer_find_published_texture(&r, fnv1a32_cstr("ao"), 0, 1), 0u);
    EXPECT_EQ(renderer_find_published_texture(&r, fnv1a32_cstr("fog"), 0, 1), 78u);
    EXPECT_EQ(renderer_find_published_buffer(&r, fnv1a32_cstr("_DecalRecords")), 40u);  // a feature's first
    EXPECT_EQ(renderer_find_feature_buffer(&r, fnv1a32_cstr("_Mine")), 41u);
    // The neutral buffer stands in only for names listed in neutral_storage_names, so an unknown
    // name gives 0 even though neutral_storage is set.
    EXPECT_EQ(renderer_find_published_buffer(&r, fnv1a32_cstr("_Other")), 0u);
    renderer_remove_feature(&r, hb);
    EXPECT_EQ(renderer_find_published_buffer(&r, fnv1a32_cstr("_DecalRecords")), 30u);  // the neutral block
    // The numbers are not real GPU objects, so they are cleared before the fixture's teardown
    // runs.
    r.default_textures[0] = 0;
    r.default_array_textures[TEX_DEFAULT_WHITE] = r.default_3d_textures[TEX_DEFAULT_WHITE] = 0;
    r.neutral_storage = 0;
}

// A function of its own, so that both arrays are out of scope by the time the test reads the slot.
void require_from_a_scope_that_ends(RendererState* r, u32 h) {
    GpuPipeline pipes[16];
    // The high and low 32 bits both vary with i, so a handle cut to 32 bits would show. For i = 15
    // the value is 0x100000000 * 16 + 15.
    for (u32 i = 0; i < 16; i++) pipes[i] = 0x100000000ull * (i + 1) + i;
    GpuComputePipeline compute[2] = {5, 6};
    renderer_feature_require(r, h, pipes, 16, compute, 2);
    memset(pipes, 0xAB, sizeof pipes);  // the caller's array is scratch
}

TEST_F(RendererFeatureTest, required_pipelines_outlive_the_callers_arrays) {
    main_pipeline();
    RendererFeatureDesc d = desc("needs", {RENDERER_PHASE_AFTER_RESOLVE});
    u32 h = renderer_add_feature(&r, &d);
    require_from_a_scope_that_ends(&r, h);
    RendererFeatureSlot* s = renderer_feature_slot(&r, h);
    ASSERT_EQ(s->required_count, 16u);
    EXPECT_EQ(s->required[15], 0x100000000ull * 16 + 15);
    EXPECT_EQ(s->required_compute[1], 6u);
    GpuPipeline seventeen[17] = {};
    TestLogCapture log;
    // One above the limit refuses the whole call: nothing is truncated to 16, and the earlier list
    // stays in place.
    renderer_feature_require(&r, h, seventeen, 17, nullptr, 0);
    EXPECT_EQ(log.last(), "renderer_feature_require: at most 16 pipelines of each kind (17 and 0 given); refused");
    EXPECT_EQ(s->required_count, 16u);
    // Without a device every required pipeline reads as failed: the feature is not ready.
    EXPECT_EQ(renderer_pipelines_ready(&r), 0);
}

using RendererFeatureDeathTest = RendererFeatureTest;

// EXPECT_DEATH runs its statement in a child process, so none of these calls changes r in the test
// itself.
TEST_F(RendererFeatureDeathTest, registry_changes_during_draw_frame_assert) {
    main_pipeline();
    RendererFeatureDesc d = desc("x", {RENDERER_PHASE_OVERLAY});
    u32 h = renderer_add_feature(&r, &d);
    // Set by hand after the registration, since adding the feature with the flag already up would
    // assert here.
    r.draw_frame = 1;
    // The name x is already registered, yet the expected text is that of the frame check, so that
    // check has to come before the duplicate check.
    EXPECT_DEATH(renderer_add_feature(&r, &d), "renderer_add_feature: must not be called during draw_frame");
    EXPECT_DEATH(renderer_remove_feature(&r, h), "renderer_remove_feature: must not be called during draw_frame");
    EXPECT_DEATH(renderer_feature_publish(&r, h, "o", 1), "during draw_frame only from a record fn");
    EXPECT_DEATH(renderer_phase_feature_count(&r, 13), "invalid stage");
}

}  // namespace
