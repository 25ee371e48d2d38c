// Frame pipelines: registration refusals, phase tables, tile chains, transient targets, pass
// layouts and their hash.
#include "renderer_test_util.h"

namespace {

// A row starts from the shared valid description, spoils it in one respect through edit, and gives
// the exact log line that the refusal must produce. edit is a plain function pointer, so the
// lambdas cannot capture; a row has to carry its values in its own body.
struct PipelineCase {
    const char* what;
    void (*edit)(RendererPipelineDesc*);
    const char* line;  // nullptr: accepted
};

// The numbers in the rows and messages lean on the base description, which has 5 passes and 3
// targets: the first bad target index is 3, and passes[3] and passes[4] are real passes. Changing
// the base description therefore means going through these rows again.
const PipelineCase k_pipeline_cases[] = {
    {"33 passes", [](RendererPipelineDesc* d) { d->pass_count = 33; },
     "renderer_register_pipeline: test_forward: 33 passes, 3 targets, frame 1"},
    {"33 targets", [](RendererPipelineDesc* d) { d->target_count = 33; },
     "renderer_register_pipeline: test_forward: 5 passes, 33 targets, frame 1"},
    {"no frame hook", [](RendererPipelineDesc* d) { d->frame = nullptr; },
     "renderer_register_pipeline: test_forward: 5 passes, 3 targets, frame 0"},
    {"nine reads", [](RendererPipelineDesc* d) { d->passes[3].read_count = 9; },
     "renderer_register_pipeline: test_forward: pass 3 names a target, phase or render mode that does not exist"},
    {"a read past the targets",
     [](RendererPipelineDesc* d) {
         // The read count is raised together with the entry, so slot 0 counts as a read. With
         // three targets the valid indices are 0 to 2, and 3 is the first one past the end.
         d->passes[3].read_count = 1;
         d->passes[3].reads[0] = {3, 0};
     },
     "renderer_register_pipeline: test_forward: pass 3 names a target, phase or render mode that does not exist"},
    {"render mode 3", [](RendererPipelineDesc* d) { d->passes[2].render_mode = 3; },
     "renderer_register_pipeline: test_forward: pass 2 names a target, phase or render mode that does not exist"},
    {"phase 13 before the end", [](RendererPipelineDesc* d) { d->passes[4].phases[1] = 13; },
     "renderer_register_pipeline: test_forward: pass 4 names a target, phase or render mode that does not exist"},
    {"phase 13 after the end is no matter",
     [](RendererPipelineDesc* d) {
         // RENDERER_NONE_U8 ends a pass's phase list, so the 13 in slot 2 lies behind the end and
         // is not looked at. The row before puts the same 13 in slot 1 with no end before it and
         // is refused.
         d->passes[4].phases[1] = RENDERER_NONE_U8;
         d->passes[4].phases[2] = 13;
     },
     nullptr},
    {"a colour target past the targets", [](RendererPipelineDesc* d) { d->passes[4].color_target = 7; },
     "renderer_register_pipeline: test_forward: pass 4 names a target, phase or render mode that does not exist"},
    {"in-place read outside tile memory",
     [](RendererPipelineDesc* d) {
         // tile_reads is a bit mask over targets: the value 1 is bit 0, which is why the message
         // says that pass 4 reads 0. Compare 1u << 1 for target 1 in the tile chain test.
         d->passes[3].open = 0;
         d->passes[3].color_target = 0;
         d->passes[4].color_target = 0;
         d->passes[4].tile_reads = 1;
     },
     "renderer_register_pipeline: test_forward: pass 4 reads 0 in place, which is not in tile memory"},
    {"transient target in two unjoined passes",
     [](RendererPipelineDesc* d) {
         // The added read makes pass 3 a user of target 1 and brings the count in the message to
         // 2. The tile chain test shows the accepted form, where the two passes that share a
         // transient target are joined.
         d->targets[1].transient = 1;
         d->passes[3].read_count = 1;
         d->passes[3].reads[0] = {1, 0};
     },
     "renderer_register_pipeline: test_forward: target 1 is declared transient and used by 2 passes"},
    {"a tenth resource bit", [](RendererPipelineDesc* d) { d->output_mask |= 1u << 9; },
     "renderer_register_pipeline: test_forward: resource 9 names a target or attachment that does not exist"},
    {"a resource in a target past the table",
     [](RendererPipelineDesc* d) {
         // An output is declared in two places, its entry in outputs and its bit in output_mask.
         // Bit 2 goes with outputs[2], and the message names the resource by that index, not by
         // the target it points at.
         d->outputs[2] = {3, 0};
         d->output_mask |= 1u << 2;
     },
     "renderer_register_pipeline: test_forward: resource 2 names a target or attachment that does not exist"},
    {"a resource in a colour attachment the target lacks",
     [](RendererPipelineDesc* d) {
         d->outputs[2] = {1, 1};
         d->output_mask |= 1u << 2;
     },
     "renderer_register_pipeline: test_forward: resource 2 names a target or attachment that does not exist"},
    {"a depth resource of a target without depth",
     [](RendererPipelineDesc* d) {
         d->outputs[2] = {1, RENDERER_ATTACHMENT_DEPTH};
         d->output_mask |= 1u << 2;
     },
     "renderer_register_pipeline: test_forward: resource 2 names a target or attachment that does not exist"},
    {"32 passes and 32 targets",
     [](RendererPipelineDesc* d) {
         // Together with the rows for 33 this pins the limit at exactly 32 for both counts. The
         // base fills just the first 3 targets and 5 passes, so the rest must be given valid
         // content here, or the row would be refused for another reason than its count.
         d->target_count = 32;
         for (u32 i = 3; i < 32; i++) d->targets[i].external = 1;
         d->pass_count = 32;
         for (u32 i = 5; i < 32; i++) d->passes[i] = renderer_test_pass("extra", RENDERER_NONE_U8, 0, {}, 1);
     },
     nullptr},
};

// The description is built anew for each row, so edits do not pile up, and the log capture lives
// for one row, so lines[0] belongs to that row's registration.
TEST_F(RendererTest, pipeline_registration_refuses_bad_descriptions_naming_them) {
    for (const PipelineCase& c : k_pipeline_cases) {
        RendererPipelineDesc d = renderer_test_pipeline_desc();
        c.edit(&d);
        TestLogCapture log;
        RendererPipeline* p = renderer_register_pipeline(&r, &d);
        if (c.line) {
            EXPECT_EQ(p, nullptr) << c.what;
            // The ASSERT guards the index into lines on the next line. It leaves the whole test
            // when it fails, so later rows are not run then; the EXPECTs around it let the loop go
            // on.
            ASSERT_FALSE(log.lines.empty()) << c.what;
            EXPECT_EQ(log.lines[0].message, c.line) << c.what;
        } else {
            EXPECT_NE(p, nullptr) << c.what << ": " << (log.lines.empty() ? "" : log.lines[0].message);
        }
    }
}

TEST_F(RendererTest, pipeline_phase_tables_and_queries) {
    RendererPipelineDesc d = renderer_test_pipeline_desc();
    // One pass gets a mode that differs from the others, so the mode mask below must hold two bits
    // and a phase query can tell the pass it resolved to.
    d.passes[2].render_mode = QV_RENDERER_MODE_GBUFFER;
    d.passes[4].phases[1] = RENDERER_PHASE_HDR_OPAQUE;  // a second host of a phase: the earlier wins
    RendererPipeline* p = renderer_register_pipeline(&r, &d);
    ASSERT_NE(p, nullptr);
    // The test sets the main pipeline by hand. The queries below that take just the renderer and a
    // phase have no other pipeline to go by.
    r.main_pipeline = p;
    EXPECT_EQ(p->phase_pass[RENDERER_PHASE_HDR_OPAQUE], 2);
    EXPECT_EQ(p->phase_pass[RENDERER_PHASE_SHADOW], 0);
    // A phase that no pass hosts maps to RENDERER_NONE_U8, so a caller has to test for it before
    // using the entry as a pass index.
    EXPECT_EQ(p->phase_pass[RENDERER_PHASE_MOTION], RENDERER_NONE_U8);
    EXPECT_EQ(p->render_modes, 1u << QV_RENDERER_MODE_GBUFFER | 1u << QV_RENDERER_MODE_FORWARD);
    EXPECT_EQ(r.render_modes, p->render_modes);
    EXPECT_EQ(renderer_pipeline_first_scene_pass(p), 2u);
    EXPECT_EQ(renderer_phase_render_mode(&r, RENDERER_PHASE_HDR_OPAQUE), (u32)QV_RENDERER_MODE_GBUFFER);
    // The last argument is a mask of passes to leave out. The phase is hosted by passes 2 and 4;
    // with bit 2 set the answer moves from the earlier host to pass 4.
    EXPECT_EQ(renderer_pipeline_pass_for_phase(&r, p, RENDERER_PHASE_HDR_OPAQUE, 1u << 2), 4u);
    EXPECT_EQ(renderer_find_pipeline(&r, "test_forward"), p);
    EXPECT_EQ(renderer_find_pipeline(&r, "none"), nullptr);
    EXPECT_TRUE(renderer_phase_draws_materials(RENDERER_PHASE_HDR_BACKGROUND));
    EXPECT_FALSE(renderer_phase_draws_materials(RENDERER_PHASE_OVERLAY));
}

TEST_F(RendererTest, tile_chain_joins_passes_and_their_layouts) {
    RendererPipelineDesc d = renderer_test_pipeline_desc();
    // The scene renders into an in-tile surface that the overlay reads in place and resolves.
    d.targets[1].in_tile = 1;
    d.targets[1].transient = 1;
    d.targets[1].color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    // Pass 1 is replaced by one without a colour target, which leaves target 1 to the scene pass
    // and the composite pass. A transient target used by passes that are not joined is refused at
    // registration.
    d.passes[1] = renderer_test_pass("prepass", RENDERER_NONE_U8, 0, {}, 1);
    d.passes[2].color_target = 1;
    d.passes[2].depth_target = 0;
    d.passes[3] = renderer_test_pass("composite", 2, 0, {RENDERER_PHASE_AFTER_RESOLVE});
    d.passes[3].depth_target = 0;
    // Bit 1 stands for target 1, the surface pass 2 draws. This in-place read is what ties pass 3
    // to pass 2.
    d.passes[3].tile_reads = 1u << 1;
    d.output_mask = 1;
    RendererPipeline* p = renderer_register_pipeline(&r, &d);
    ASSERT_NE(p, nullptr);
    // The mask marks the pass that is continued, not the one that continues it: bit 2 for pass 2,
    // and no bit for pass 3, which ends the chain.
    EXPECT_EQ(p->chain_mask, 1u << 2);
    RendererPassLayout first = renderer_pipeline_pass_layout(&r, p, 2, 0, nullptr);
    RendererPassLayout second = renderer_pipeline_pass_layout(&r, p, 3, 0, nullptr);
    EXPECT_EQ(first.tile_pass, 1u);
    EXPECT_EQ(first.tile_stage, 0u);
    EXPECT_EQ(second.tile_stage, 1u);
    EXPECT_EQ(first.tile_format, (u32)GPU_TEXTURE_FORMAT_RGBA16F);
    // The first stage takes the continuing pass's target, which is the (absent) output here.
    EXPECT_EQ(first.color_count, 0u);
}

TEST_F(RendererTest, pass_layouts_of_phases) {
    RendererPipeline* p = main_pipeline();
    ASSERT_NE(p, nullptr);
    // The sample count and the atlas format are set on the renderer after the pipeline exists, so
    // the layouts asked for below must read them at call time. The scene takes the 4 samples while
    // the shadow phase stays at 1.
    r.sample_count = 4;
    r.shadow_atlas_format = GPU_DEPTH_FORMAT_D16_UNORM;
    RendererPassLayout shadow = renderer_pass_layout(&r, RENDERER_PHASE_SHADOW);
    EXPECT_EQ(shadow.color_count, 0u);
    EXPECT_EQ(shadow.sample_count, 1u);
    EXPECT_EQ(shadow.depth_format, (u32)GPU_DEPTH_FORMAT_D16_UNORM);
    RendererPassLayout scene = renderer_pass_layout(&r, RENDERER_PHASE_HDR_OPAQUE);
    EXPECT_EQ(scene.color_count, 1u);
    EXPECT_EQ(scene.color_formats[0], (u32)GPU_TEXTURE_FORMAT_RGBA16F);
    EXPECT_EQ(scene.sample_count, 4u);
    EXPECT_EQ(scene.depth, 1u);
    EXPECT_EQ(scene.structure, 0u);
    RendererPassLayout prepass = renderer_pass_layout(&r, RENDERER_PHASE_DEPTH_PREPASS);
    EXPECT_EQ(prepass.structure, 1u);
    EXPECT_EQ(prepass.color_formats[0], (u32)GPU_TEXTURE_FORMAT_RG16F);
    EXPECT_EQ(prepass.depth, 1u);  // the hdr target's depth
    // No pass hosts this phase, and the result is a wholly zero layout. memcmp looks at the bytes
    // of the whole struct, so a field added later is covered without a change here.
    RendererPassLayout none = renderer_pass_layout(&r, RENDERER_PHASE_MOTION);
    RendererPassLayout zero = {};
    EXPECT_EQ(memcmp(&none, &zero, sizeof zero), 0);
    // The key: equal layouts meet, a different kind or format does not; read-only depth plays no part.
    RendererPassLayout ro = scene;
    ro.depth_read_only = 1;
    // The second argument is the kind that goes into the key: the same layout hashed with 1 and
    // with 3 must give different keys, so two kinds of pipeline with one layout do not meet.
    EXPECT_EQ(renderer_pass_layout_hash(&scene, 1), renderer_pass_layout_hash(&ro, 1));
    EXPECT_NE(renderer_pass_layout_hash(&scene, 1), renderer_pass_layout_hash(&scene, 3));
    RendererPassLayout other = scene;
    other.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    EXPECT_NE(renderer_pass_layout_hash(&scene, 1), renderer_pass_layout_hash(&other, 1));
    GpuPipelineDesc desc = {};
    // The same desc is used for both calls on purpose. The second must overwrite what the first
    // left, taking the colour count from 0 to 1 and the samples from 1 to 4.
    renderer_pipeline_apply_layout(&r, &shadow, &desc);
    EXPECT_EQ(desc.sample_count, 1u);
    EXPECT_EQ(desc.no_depth, 0u);
    EXPECT_EQ(desc.color_attachment_count, 0u);
    renderer_pipeline_apply_layout(&r, &scene, &desc);
    EXPECT_EQ(desc.color_attachment_count, 1u);
    EXPECT_EQ(desc.sample_count, 4u);
}

}  // namespace
