// The pipeline table without compiling: sharing by kind, variant and render state, the block
// limit, semantics from names, view counts and the coverage output of a TILE output; and on
// lavapipe, the pipelines an entry gets for the layouts of a sample-count switch.
#include "engine/rendering/renderer_pipeline_table.h"

#include <vector>

#include "os/os_time.h"
#include "lib/checksum.h"
#include "material_blob_test_util.h"
#include "renderer_test_util.h"

namespace {

GpuPipelineDesc table_desc(u32 blocks, u32 vertex_buffers) {
    GpuPipelineDesc d = {};
    d.name = "lit";
    d.uniform_blocks.count = blocks;
    for (u32 i = 0; i < blocks; i++) d.uniform_blocks.items[i] = {GPU_STAGE_VERTEX_FRAGMENT, 64, i, 0, i + 1};
    d.srv_buffers.count = vertex_buffers;
    for (u32 i = 0; i < vertex_buffers; i++) d.srv_buffers.items[i] = {GPU_STAGE_VERTEX, i, 1, 16, 100 + i};
    return d;
}

using RendererPipelineTableTest = RendererTest;

TEST_F(RendererPipelineTableTest, equal_state_shares_an_entry_and_a_cull_change_makes_another) {
    GpuPipelineDesc d = table_desc(1, 0);
    u32 a = renderer_pipeline_get(&r, 7, 9, &d, &d, 0, nullptr, 0, nullptr);
    u32 b = renderer_pipeline_get(&r, 7, 9, &d, &d, 0, nullptr, 0, nullptr);
    EXPECT_EQ(a, b);
    d.cull_mode = GPU_CULL_BACK;
    EXPECT_NE(renderer_pipeline_get(&r, 7, 9, &d, &d, 0, nullptr, 0, nullptr), a);
    EXPECT_NE(renderer_pipeline_get(&r, 7, 9, &d, &d, 1, nullptr, 0, nullptr), a);  // extra is state too
    EXPECT_EQ(r.pipeline_count, 3u);
    EXPECT_EQ(renderer_pipeline_entry(&r, a)->mode_index[r.render_mode], (i32)a);
}

// A layout whose pipeline could not be made keeps one entry, which the next attempt fills in: a
// creation refused every frame does not grow the list every frame.
TEST_F(RendererPipelineTableTest, a_key_whose_pipeline_was_refused_keeps_one_entry_until_it_is_made) {
    RendererPipelineVariant* list = nullptr;
    u32 count = 0, capacity = 0;
    for (u32 frame = 0; frame < 20; frame++) renderer_pipeline_variant_push(&r, &list, &count, &capacity, 7, 0);
    renderer_pipeline_variant_push(&r, &list, &count, &capacity, 8, 0);
    EXPECT_EQ(count, 2u);
    const GpuPipeline made = 0x55;  // stands for a handle: the list is freed without destroying it
    renderer_pipeline_variant_push(&r, &list, &count, &capacity, 7, made);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(renderer_pipeline_variant_find(list, count, 7), made);
    EXPECT_EQ(renderer_pipeline_variant_find(list, count, 8), 0u);
    r.allocator.free(r.allocator.user, list);
}

TEST_F(RendererPipelineTableTest, twelve_blocks_pass_thirteen_assert_nine_vertex_buffers_warn) {
    GpuPipelineDesc twelve = table_desc(12, 0), thirteen = table_desc(13, 0), wide = table_desc(1, 9);
    renderer_pipeline_get(&r, 1, 0, &twelve, &twelve, 0, nullptr, 0, nullptr);
    EXPECT_DEATH(renderer_pipeline_get(&r, 2, 0, &thirteen, &thirteen, 0, nullptr, 0, nullptr),
                 "renderer: 13 uniform blocks, max 12");
    TestLogCapture log;
    renderer_pipeline_get(&r, 3, 0, &wide, &wide, 0, nullptr, 0, nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.last().rfind("shader lit binds 9 vertex-stage SSBOs", 0), 0u);
    renderer_pipeline_get(&r, 3, 0, &wide, &wide, 0, nullptr, 0, nullptr);
    EXPECT_EQ(log.lines.size(), 1u);  // found, not made again
}

TEST_F(RendererPipelineTableTest, semantics_come_from_buffer_block_and_texture_names) {
    GpuPipelineDesc d = table_desc(2, 2);
    d.srv_buffers.items[0].name_hash = fnv1a32_cstr("_DrawData");
    d.srv_buffers.items[1].name_hash = fnv1a32_cstr("_Particles");
    d.uniform_blocks.items[0].name_hash = fnv1a32_cstr("_SceneParams");
    d.uniform_blocks.items[1].name_hash = fnv1a32_cstr("_Water");
    d.texture_bindings.count = 1;
    d.texture_bindings.items[0].name_hash = fnv1a32_cstr("scene_depth");
    u32 i = renderer_pipeline_get(&r, 1, 0, &d, &d, 0, nullptr, 0, nullptr);
    const RendererPipelineEntry* e = renderer_pipeline_entry(&r, i);
    EXPECT_EQ(e->srv_semantics[0], (u32)MAT_SRV_DRAW_DATA);
    EXPECT_EQ(e->srv_semantics[1], (u32)MAT_SRV_EXTERNAL);
    EXPECT_EQ(e->ub_semantics[0], (u32)MAT_UB_SCENE);
    EXPECT_EQ(e->ub_semantics[1], (u32)MAT_UB_NAMED);
    EXPECT_EQ(e->reads_scene_depth, 1u);
    EXPECT_EQ(renderer_pipeline_uses_external_buffer(&r, i, fnv1a32_cstr("_Particles")), 1);
    EXPECT_EQ(renderer_pipeline_uses_external_buffer(&r, i, fnv1a32_cstr("_DrawData")), 0);
    EXPECT_EQ(renderer_pipeline_is_scene_drawable(&r, i), 1);
    EXPECT_EQ(renderer_pipeline_is_scene_drawable(&r, 99), 0);
}

TEST_F(RendererPipelineTableTest, view_counts_and_mono_scene_blocks) {
    GpuPipelineDesc d = table_desc(1, 0);
    d.uniform_blocks.items[0].name_hash = fnv1a32_cstr("_SceneParams");
    d.uniform_blocks.items[0].size = 880;
    renderer_pipeline_set_view_count(&d, 1);
    EXPECT_EQ(d.view_count, 0u);
    EXPECT_EQ(d.uniform_blocks.items[0].size, 880u);
    TestLogCapture log;
    renderer_pipeline_set_view_count(&d, 2);
    EXPECT_EQ(log.last(),
              "renderer: pipeline lit draws in a 2 view pass with a mono _SceneParams (load its QV_MULTIVIEW variant)");
    EXPECT_EQ(d.uniform_blocks.items[0].size, 880u);
    EXPECT_EQ(d.view_count, 0u);
    // A loaded multiview variant (its scene block holds both views) draws both.
    d.uniform_blocks.items[0].size = 1760;
    renderer_pipeline_set_view_count(&d, 2);
    EXPECT_EQ(d.view_count, 2u);
    EXPECT_EQ(d.uniform_blocks.items[0].size, 1760u);
}

TEST_F(RendererPipelineTableTest, coverage_output_follows_the_first_attachments_blend) {
    r.output_coverage = 1;
    struct Case {
        u32 dst;
        u32 fs_outputs;
        u8 coverage_mask;
        bool warns;
        const char* what;
    } cases[] = {
        {GPU_BLEND_ONE, 1, 0x10, false, "additive: no coverage and no warning"},
        {GPU_BLEND_ONE_MINUS_SRC_ALPHA, 3, 0, false, "writes coverage"},
        {GPU_BLEND_ONE_MINUS_SRC_ALPHA, 1, 0x10, true, "covers nothing"},
    };
    for (const Case& c : cases) {
        GpuPipelineDesc d = table_desc(0, 0);
        d.tile_pass = 1;
        d.blend = {1, GPU_BLEND_SRC_ALPHA, c.dst, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, c.dst, GPU_BLEND_OP_ADD};
        d.fs_output_mask = c.fs_outputs;
        TestLogCapture log;
        renderer_pipeline_coverage_output(&r, &d);
        EXPECT_EQ(d.independent_blend, 1u) << c.what;
        EXPECT_EQ(d.color_write_mask[1], c.coverage_mask) << c.what;
        EXPECT_EQ(d.blend_attachments[1].dst_factor, (u32)GPU_BLEND_ONE_MINUS_SRC_ALPHA) << c.what;
        EXPECT_EQ(!log.lines.empty(), c.warns) << c.what;
    }
}

// The main pipeline's preparations, as its hook sees them: pass kind, cutout value, sample count.
struct SwitchPrepare {
    u32 kind, value, samples;
};

void switch_prepare_hook(RendererState*, void* user, u32 kind, GpuPipelineDesc* desc, u32 value) {
    ((std::vector<SwitchPrepare>*)user)->push_back({kind, value, desc->sample_count});
}

// The test pipeline as the main one with the recording hook, and the lit variant cooked at build
// time as an entry's description.
struct RendererPipelineSwitchTest : RendererDeviceFixture {
    std::vector<u64> lit_bytes;
    GpuPipelineDesc lit = {};
    std::vector<SwitchPrepare> seen;
    void SetUp() override {
        RendererDeviceFixture::SetUp();
        r.sample_count = 1;
        RendererPipelineDesc d = renderer_test_pipeline_desc();
        d.prepare = switch_prepare_hook;
        r.main_pipeline = renderer_register_pipeline(&r, &d);
        r.main_pipeline->user = &seen;
        const ShaderVariantBlobAsset* v = test_load_cooked_variant("renderer_variant_lit", &lit_bytes);
        ASSERT_NE(v, nullptr);
        ShaderPipelineStateBlob state = {GPU_CULL_BACK, {}, 1, 1};
        ASSERT_TRUE(shader_variant_to_pipeline_desc(v, "lit", &state, &lit));
    }
    void TearDown() override {
        renderer_pipeline_table_release(&r);
        RendererDeviceFixture::TearDown();
    }
    // An entry prepared for the pass of its kind now, re-preparable from `alt` when given.
    RendererPipelineEntry* entry(u64 variant, const RendererPipelineAlt* alt) {
        GpuPipelineDesc d = lit;
        renderer_pipeline_for_pass(
            &r, &d, alt && alt->transparent ? RENDERER_PHASE_HDR_TRANSPARENT : RENDERER_PHASE_HDR_OPAQUE, 0, 0);
        u32 i = renderer_pipeline_get(&r, 1, variant, &d, &lit, 0, nullptr, 1, alt);
        return &r.pipeline_table[i];
    }
};

TEST_F(RendererPipelineSwitchTest, a_layout_gets_one_variant_made_from_the_alternate_at_the_pending_count) {
    if (!(gpu_supported_sample_count_mask() & 4u)) GTEST_SKIP() << "the device offers no 4-sample targets";
    RendererPipelineAlt opaque = {&lit, 0, 1, 0};
    RendererPipelineAlt transparent = {&lit, 1, 0, 1};
    RendererPipelineEntry* none = entry(1, nullptr);
    r.pending_sample_count = 4;
    r.switch_preparing = 1;
    seen.clear();
    EXPECT_EQ(renderer_pipeline_variant_for_switch(&r, none, 11), 0u);  // never re-prepared
    EXPECT_EQ(none->variant_count, 0u);
    EXPECT_TRUE(seen.empty());
    struct Case {
        const char* what;
        const RendererPipelineAlt* alt;
        u32 kind, cutout;
    };
    const Case cases[] = {
        {"opaque cutout", &opaque, RENDERER_PHASE_HDR_OPAQUE, 1},
        {"transparent", &transparent, RENDERER_PHASE_HDR_TRANSPARENT, 0},
    };
    u64 variant = 2;
    for (const Case& c : cases) {
        r.switch_preparing = 0;
        RendererPipelineEntry* e = entry(variant++, c.alt);
        u32 index = (u32)(e - r.pipeline_table);
        r.switch_preparing = 1;
        seen.clear();
        GpuPipeline p = renderer_pipeline_variant_for_switch(&r, e, 11);
        ASSERT_NE(p, 0u) << c.what;
        EXPECT_NE(p, e->pipeline) << c.what;
        ASSERT_EQ(seen.size(), 1u) << c.what;
        EXPECT_EQ(seen[0].kind, c.kind) << c.what;
        EXPECT_EQ(seen[0].value, c.cutout) << c.what;
        EXPECT_EQ(seen[0].samples, 4u) << c.what;
        EXPECT_TRUE(renderer_test_wait_ready(p)) << c.what;
        // Asked again for that layout: the same pipeline, nothing prepared.
        EXPECT_EQ(renderer_pipeline_variant_for_switch(&r, e, 11), p) << c.what;
        EXPECT_EQ(seen.size(), 1u) << c.what;
        EXPECT_EQ(r.pipeline_table[index].variant_count, 1u) << c.what;
    }
}

TEST_F(RendererPipelineSwitchTest, variants_past_the_first_eight_keep_every_earlier_one) {
    RendererPipelineAlt opaque = {&lit, 0, 0, 0};
    RendererPipelineEntry* e = entry(1, &opaque);
    std::vector<GpuPipeline> made;
    for (u64 key = 100; key < 110; key++) made.push_back(renderer_pipeline_variant_for_switch(&r, e, key));
    ASSERT_EQ(e->variant_count, 10u);
    for (u64 key = 100; key < 110; key++) {
        EXPECT_NE(made[key - 100], 0u);
        EXPECT_EQ(renderer_pipeline_variant_for_switch(&r, e, key), made[key - 100]) << key;
    }
    EXPECT_EQ(e->variant_count, 10u);
}

TEST_F(RendererPipelineSwitchTest, a_material_made_while_a_switch_prepares_is_fitted_to_the_committed_count) {
    MaterialDesc* d = new MaterialDesc();
    d->pipeline = lit;
    r.pending_sample_count = 4;
    r.switch_preparing = 1;
    u32 main = MATERIAL_PIPELINE_NONE, fade = MATERIAL_PIPELINE_NONE;
    renderer_material_pipeline(&r, d, &main, &fade);
    ASSERT_NE(main, MATERIAL_PIPELINE_NONE);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].samples, 1u);
    EXPECT_EQ(r.switch_preparing, 1u);  // the switch goes on
    delete d;
}

}  // namespace

namespace {

using RendererPipelineTableDeviceTest = RendererMaterialFixture;

// The pre-pass pipeline is made from the built-in depth forms: with the pre-pass writing normals
// into the pass's colour target, and with a colourless pre-pass (colour writes off); both compile
// on the device and draw nothing the validation layer objects to.
TEST_F(RendererPipelineTableDeviceTest, depth_prepass_comes_from_the_built_in_depth_forms) {
    for (u32 normals : {1u, 0u}) {
        SCOPED_TRACE(normals);
        r.normals_prepass = normals;
        GpuPipeline p = renderer_make_depth_prepass(&r);
        ASSERT_NE(p, 0u);
        EXPECT_TRUE(renderer_test_wait_ready(p));
        gpu_destroy_pipeline(p);
    }
    // A main pipeline whose pre-pass has no colour target.
    renderer_pipeline_table_release(&r);
    RendererPipelineDesc d = renderer_test_pipeline_desc();
    d.passes[1].color_target = RENDERER_NONE_U8;
    d.passes[1].writes = RENDERER_RESOURCE_DEPTH;
    d.outputs[1] = {};
    d.output_mask = 0x9;
    r.main_pipeline = renderer_register_pipeline(&r, &d);
    ASSERT_NE(r.main_pipeline, nullptr);
    r.normals_prepass = 0;
    GpuPipeline p = renderer_make_depth_prepass(&r);
    ASSERT_NE(p, 0u);
    gpu_destroy_pipeline(p);
}

}  // namespace
