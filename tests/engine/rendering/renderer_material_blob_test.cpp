// Materials made from cooked material assets on lavapipe, over a real asset system holding the
// material shader and variants cooked at build time: the base pipeline under the asset's keywords
// and render state, quality levels that share or miss their variant, extra passes in draw order
// and the shadow pass, the motion pipeline and its once-per-renderer warning, and assets whose
// shader or variant is not loaded.
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/assets.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/material.h"
#include "engine/rendering/material_blob.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "lib/thread_context.h"
#include "material_blob_test_util.h"
#include "renderer_test_util.h"

namespace {

// Turns small material descriptions into asset blobs, creates renderer materials from them and
// inspects the resulting records, pipeline entries and log lines. A test fills a TestMaterialBlob,
// put_material stores it in the asset system, and the returned asset goes to
// renderer_create_material_from_blob. One set of cooked shader bytes backs all loaded variants, so
// tests tell variants apart by hash, label or table index and never by their code. The asset
// system and the default shader and variant must exist before a material is put, which SetUp
// ensures.
struct RendererMaterialBlobTest : RendererMaterialFixture {
    AssetSystem* assets = nullptr;
    std::vector<u64> lit_bytes;
    u64 lit = 0;     // the cooked variant, by handle
    u64 shader = 0;  // "tint" colour4 at word 0, "rough" float at 4
    void SetUp() override {
        RendererMaterialFixture::SetUp();
        // The main pass and four extra passes fit exactly in 5, so the error about too many passes
        // stays silent until a test lowers this limit.
        r.desc.max_passes_per_instance = 5;
        AssetSystemCreateDesc d = {};
        d.no_builtin_types = 1;
        assets = asset_system_create(&d);
        ASSERT_NE(test_load_cooked_variant("renderer_variant_lit", &lit_bytes), nullptr);
        lit =
            put_bytes("cooked/shaders/base_vulkan.qva", lit_bytes, (u32)lit_bytes.size() * 8, "ShaderVariantBlobAsset");
        shader = put_shader("shaders/lit.mshader", {{"tint", MAT_PROP_COLOR4, 0, 0}, {"rough", MAT_PROP_FLOAT, 4, 0}});
    }
    // The compile hold is released here as well because a failed ASSERT leaves a test body early,
    // possibly with the hold still on. Releasing it comes first so that teardown does not run with
    // compiles held.
    void TearDown() override {
        gpu_hold_pipeline_compiles(false);
        asset_system_destroy(assets);
        RendererMaterialFixture::TearDown();
    }
    // The bytes are copied into memory from the asset system's own heap, so the caller's vector
    // may go away afterwards. The size is in bytes and is passed separately because a blob need
    // not fill its last u64.
    u64 put_bytes(const char* path, const std::vector<u64>& bytes, u32 size, const char* type) {
        void* data = asset_heap_alloc(assets, size);
        memcpy(data, bytes.data(), size);
        return asset_set_blob(assets, path, data, size, type);
    }
    u64 put_shader(const char* path, const std::vector<TestShaderProperty>& props) {
        u32 size = 0;
        auto bytes = test_material_shader_blob(props, 8, &size);
        return put_bytes(path, bytes, size, "MaterialShaderBlobAsset");
    }
    // The cooked variant again, under the file name the define list of `stem` gives.
    void put_variant(const char* stem, std::vector<const char*> defines) {
        // The path string is allocated from this scope, so the blob has to be stored before the
        // scope ends.
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        String path = renderer_shader_asset_path(stem, renderer_hash_keywords(defines.data(), (u32)defines.size()),
                                                 &scope.allocator);
        put_bytes(path.value, lit_bytes, (u32)lit_bytes.size() * 8, "ShaderVariantBlobAsset");
        temp_alloc_scope_end(&scope);
    }
    // A shader or variant handle of 0 is replaced by the fixture's loaded default. A test that
    // wants a missing asset must therefore pass a nonzero handle that names nothing. The blob is
    // taken by value, so filling in the defaults leaves the caller's copy unchanged.
    const MaterialBlobAsset* put_material(const char* path, TestMaterialBlob b) {
        if (!b.shader_handle) b.shader_handle = shader;
        if (!b.variant_handle) b.variant_handle = lit;
        u32 size = 0;
        auto bytes = test_material_blob(b, &size);
        return (const MaterialBlobAsset*)asset_get_blob(assets, put_bytes(path, bytes, size, "MaterialBlobAsset"));
    }
    // Both handles are set here because put_material fills in defaults for the material only, not
    // for its passes. Setting a pass's variant_handle to 0 afterwards therefore really leaves that
    // pass without a variant.
    TestPass pass(const char* source, u32 phase, i32 order = 0) {
        TestPass p = {source, phase, {}, shader, lit};
        p.order = order;
        return p;
    }
    // The record is looked up on each call instead of being kept, because interning can make a
    // handle resolve to another record.
    const RendererMaterial* rec(MaterialHandle h) { return renderer_get_material(&r, h); }
    const RendererPipelineEntry* entry(u32 index) { return renderer_pipeline_entry(&r, index); }
    // Messages come back in the order they were logged, so comparing the whole list also proves
    // that no further line of that level was written.
    static std::vector<std::string> at_level(const TestLogCapture& log, i32 level) {
        std::vector<std::string> out;
        for (const auto& l : log.lines)
            if (l.level == level) out.push_back(l.message);
        return out;
    }
};

// Callers give the define names in alphabetical order, the order in which the debug labels show
// them, and not in the order of the asset's keyword list.
u64 hash_of(std::vector<const char*> list) {
    return renderer_hash_keywords(list.data(), (u32)list.size());
}

TEST_F(RendererMaterialBlobTest, a_cooked_material_draws_its_keywords_variant_with_its_state_and_values) {
    TestMaterialBlob b;
    // A keyword with a value becomes one define joined by an underscore, QUALITY_LOW, while one
    // with an empty value is used as it stands.
    b.keywords = {{"USE_FOO", ""}, {"QUALITY", "LOW"}};
    b.depth_test = 1;
    b.cull_mode = GPU_CULL_FRONT;
    b.depth_compare = GPU_COMPARE_GREATER_EQUAL;
    b.slope_scaled_depth_bias = 2.0f;
    b.properties = {{"rough", MAT_PROP_FLOAT, {0.5f}, nullptr, 0}};
    const MaterialBlobAsset* asset = put_material("materials/rock.qma", b);
    ASSERT_NE(asset, nullptr);
    MaterialHandle h = renderer_create_material_from_blob(&r, assets, asset);
    ASSERT_NE(rec(h), nullptr);
    const RendererPipelineEntry* e = entry(rec(h)->pipeline_index);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "shaders/lit.glsl");
    EXPECT_EQ(e->variant_hash, hash_of({"QUALITY_LOW", "USE_FOO"}));
    EXPECT_STREQ(e->source->debug_label, "shaders/lit.glsl[QUALITY_LOW USE_FOO]");
    EXPECT_NE(e->pipeline, 0u);
    EXPECT_EQ(e->cull_mode, (u32)GPU_CULL_FRONT);
    EXPECT_EQ(e->depth_write, 0u);  // the asset's, not the variant default
    EXPECT_EQ(e->depth_compare, (u32)GPU_COMPARE_GREATER_EQUAL);
    EXPECT_EQ(e->source->slope_scaled_depth_bias, 2.0f);
    f32 rough = 0;
    // The colour takes words 0 to 3 of the material's slice, so the float starts at word 4. It is
    // copied out bit for bit.
    memcpy(&rough, renderer_material_words(&r, rec(h)) + 4, 4);
    EXPECT_EQ(rough, 0.5f);
    EXPECT_EQ(rec(h)->skips_depth_prepass, 0u);
    EXPECT_EQ(rec(h)->shadow_pipeline_index, MATERIAL_PIPELINE_NONE);
    EXPECT_EQ(rec(h)->extra_pass_count, 0u);

    // A cutout asking for coverage under the renderer's hardware coverage: the variant with the
    // coverage macro, and no depth pre-pass.
    r.alpha_coverage = QV_RENDERER_ALPHA_COVERAGE_HW;
    // The copy keeps the rock's keywords, so the label differs only by the coverage macro, which
    // is sorted in between the two others.
    TestMaterialBlob leaf = b;
    leaf.alpha_cutoff = leaf.alpha_to_coverage = 1;
    MaterialHandle l = renderer_create_material_from_blob(&r, assets, put_material("materials/leaf.qma", leaf));
    ASSERT_NE(rec(l), nullptr);
    EXPECT_STREQ(entry(rec(l)->pipeline_index)->source->debug_label,
                 "shaders/lit.glsl[QUALITY_LOW QV_RENDERER_ALPHA_COVERAGE_HW USE_FOO]");
    EXPECT_EQ(rec(l)->skips_depth_prepass, 1u);
}

// A failed creation must return handle 0, log exactly one error and leave the handle count
// unchanged, so no half-made material stays behind.
TEST_F(RendererMaterialBlobTest, an_asset_whose_shader_or_variant_is_not_loaded_makes_no_material) {
    struct Case {
        const char* what;
        u64 shader, variant;
        const char* message;
    };
    // 999 names no stored asset. The 0 beside it lets put_material fill in the loaded default, so
    // each case lacks just one of the two.
    const Case cases[] = {
        {"no material shader", 999, 0,
         "material 'shaders/lit.glsl': its material shader is not loaded; no material made"},
        {"no base variant", 0, 999, "material 'shaders/lit.glsl': its base variant is not loaded; no material made"},
    };
    for (const Case& c : cases) {
        TestMaterialBlob b;
        b.shader_handle = c.shader;
        b.variant_handle = c.variant;
        const MaterialBlobAsset* asset = put_material("materials/half.qma", b);
        u32 before = renderer_material_handle_count(&r);
        TestLogCapture log;
        EXPECT_EQ(renderer_create_material_from_blob(&r, assets, asset), 0u) << c.what;
        EXPECT_EQ(renderer_material_handle_count(&r), before) << c.what;
        EXPECT_EQ(at_level(log, OS_LOG_ERROR), std::vector<std::string>{c.message}) << c.what;
    }
}

TEST_F(RendererMaterialBlobTest, quality_levels_dropping_the_same_keywords_share_one_variant) {
    // A is dropped below HIGH, B below ULTRA: LOW and MEDIUM draw neither, HIGH draws A, ULTRA both.
    put_variant("lit", {});
    // The variant with both keywords needs no file of its own here: it is the base variant, which
    // the material reaches by handle.
    put_variant("lit", {"A"});
    TestMaterialBlob b;
    b.keywords = {{"A", ""}, {"B", ""}};
    // Each entry names a keyword and the lowest level that keeps it.
    b.drops = {{"A", RENDERER_QUALITY_HIGH}, {"B", RENDERER_QUALITY_ULTRA}};
    TestLogCapture log;
    MaterialHandle h = renderer_create_material_from_blob(&r, assets, put_material("materials/rock.qma", b));
    ASSERT_NE(rec(h), nullptr);
    EXPECT_TRUE(at_level(log, OS_LOG_ERROR).empty());
    // One pipeline table index per quality level. Equal indices mean that two levels share one
    // entry, not merely equal variants.
    const u32* q = rec(h)->quality_pipeline;
    EXPECT_EQ(q[RENDERER_QUALITY_LOW], q[RENDERER_QUALITY_MEDIUM]);
    EXPECT_EQ(entry(q[RENDERER_QUALITY_LOW])->variant_hash, 0u);
    EXPECT_EQ(entry(q[RENDERER_QUALITY_HIGH])->variant_hash, hash_of({"A"}));
    EXPECT_EQ(entry(q[RENDERER_QUALITY_ULTRA])->variant_hash, hash_of({"A", "B"}));
    for (u32 level = 0; level < 4; level++) EXPECT_NE(entry(q[level])->pipeline, 0u) << level;
    // No level chosen yet: the record draws HIGH's pipelines.
    EXPECT_EQ(rec(h)->pipeline_index, q[RENDERER_QUALITY_HIGH]);
    EXPECT_EQ(rec(h)->mat.pipeline, entry(q[RENDERER_QUALITY_HIGH])->pipeline);

    // Without LOW's variant loaded, LOW keeps the full shader and MEDIUM, dropping the same, tries
    // again and is reported too.
    TestMaterialBlob moss = b;
    moss.shader = "shaders/moss.glsl";
    // Only the variant with A is stored under this stem, so the lookup for the empty define list,
    // needed by LOW and MEDIUM, finds nothing.
    put_variant("moss", {"A"});
    // Clearing the captured lines limits the comparison below to what the second material logs.
    log.lines.clear();
    MaterialHandle m = renderer_create_material_from_blob(&r, assets, put_material("materials/moss.qma", moss));
    ASSERT_NE(rec(m), nullptr);
    const std::vector<std::string> want = {
        "material 'shaders/moss.glsl': its quality level 0 variant is not loaded (cooked/shaders/moss_vulkan.qva); "
        "that level draws the full shader",
        "material 'shaders/moss.glsl': its quality level 1 variant is not loaded (cooked/shaders/moss_vulkan.qva); "
        "that level draws the full shader"};
    EXPECT_EQ(at_level(log, OS_LOG_ERROR), want);
    // Both failed levels fall back to the pipeline ULTRA uses, the one with A and B, while HIGH
    // still gets its own reduced variant.
    const u32* mq = rec(m)->quality_pipeline;
    EXPECT_EQ(mq[RENDERER_QUALITY_LOW], mq[RENDERER_QUALITY_ULTRA]);
    EXPECT_EQ(mq[RENDERER_QUALITY_MEDIUM], mq[RENDERER_QUALITY_ULTRA]);
    EXPECT_EQ(entry(mq[RENDERER_QUALITY_HIGH])->variant_hash, hash_of({"A"}));
}

// The frame's quality step moves a material to the new level's variant once it has compiled:
// while it compiles the material keeps drawing HIGH and the level is not yet in force; then it
// takes LOW's pipeline and stays findable in the dedup map under its new content.
TEST_F(RendererMaterialBlobTest, a_quality_level_change_moves_a_material_once_its_pipelines_compiled) {
    put_variant("lit", {});
    put_variant("lit", {"A"});
    TestMaterialBlob b;
    b.keywords = {{"A", ""}};
    b.drops = {{"A", RENDERER_QUALITY_HIGH}};
    // The hold must be on before the material is created; otherwise LOW's pipeline could be ready
    // by the first quality step and the waiting state would never be seen.
    gpu_hold_pipeline_compiles(true);
    MaterialHandle h = renderer_create_material_from_blob(&r, assets, put_material("materials/rock.qma", b));
    ASSERT_NE(rec(h), nullptr);
    // Interning enters the material in the dedup map, so the later move has to update the map and
    // not just the record.
    renderer_material_intern(&r, h);
    ASSERT_EQ(rec(h)->in_map, 1u);
    const u32* q = rec(h)->quality_pipeline;
    const u32 low = q[RENDERER_QUALITY_LOW], high = q[RENDERER_QUALITY_HIGH];
    ASSERT_NE(low, high);
    // quality is the level asked for and applied_quality the one in force. They differ until a
    // call to renderer_apply_quality_pipelines finds the new pipelines ready.
    r.applied_quality = RENDERER_QUALITY_HIGH;
    r.quality = RENDERER_QUALITY_LOW;
    renderer_apply_quality_pipelines(&r);
    EXPECT_EQ(rec(h)->pipeline_index, high) << "LOW's variant is still compiling";
    EXPECT_EQ(r.applied_quality, (u32)RENDERER_QUALITY_HIGH);
    gpu_hold_pipeline_compiles(false);
    ASSERT_TRUE(renderer_test_wait_ready(entry(low)->pipeline));
    renderer_apply_quality_pipelines(&r);
    EXPECT_EQ(r.applied_quality, (u32)RENDERER_QUALITY_LOW);
    EXPECT_EQ(rec(h)->pipeline_index, low);
    EXPECT_EQ(rec(h)->mat.pipeline, entry(low)->pipeline);
    EXPECT_EQ(rec(h)->in_map, 1u);
    // The pipeline is part of the content, so the stored hash must be recomputed on the move. With
    // the old hash, an equal material would no longer find this record.
    EXPECT_EQ(rec(h)->content_hash, renderer_material_content_hash(&r, renderer_get_material(&r, h)));
    // An equal material made at LOW now folds onto it.
    MaterialHandle again = renderer_create_material_from_blob(&r, assets, put_material("materials/rock2.qma", b));
    ASSERT_NE(rec(again), nullptr);
    EXPECT_EQ(rec(again)->pipeline_index, low);
    // After interning, the second handle resolves to the first material's record, which is why the
    // two lookups below return the same pointer.
    renderer_material_intern(&r, again);
    EXPECT_EQ(rec(again), rec(h)) << "the moved record is found under its new content";
}

TEST_F(RendererMaterialBlobTest, extra_passes_draw_in_order_and_a_mismatched_pass_shader_is_refused) {
    // The base shader has this property at word 4. All passes read one shared slice, so a pass
    // expecting it at word 5 would read the wrong value and is refused.
    u64 moved = put_shader("shaders/moved.mshader", {{"rough", MAT_PROP_FLOAT, 5, 0}});
    TestMaterialBlob b;
    b.is_transparent = 1;
    b.depth_test = 1;
    b.cull_mode = GPU_CULL_BACK;
    TestPass outline = pass("shaders/outline.glsl", RENDERER_PHASE_HDR_TRANSPARENT, 2);
    // The mask says which state the pass sets itself; whatever is not in it comes from the
    // material. The glow pass sets no mask and so keeps back-face culling.
    outline.state_mask = MAT_PASS_STATE_CULL;
    outline.cull_mode = GPU_CULL_NONE;
    // A pass without a variant is left out with no error line, so the log below holds only the
    // layout mismatch.
    TestPass unloaded = pass("shaders/unloaded.glsl", RENDERER_PHASE_HDR_TRANSPARENT);
    unloaded.variant_handle = 0;
    TestPass misplaced = pass("shaders/moved.glsl", RENDERER_PHASE_HDR_TRANSPARENT);
    misplaced.shader_handle = moved;
    b.passes = {outline, unloaded, misplaced, pass("shaders/glow.glsl", RENDERER_PHASE_HDR_OPAQUE, -1)};
    TestLogCapture log;
    MaterialHandle h = renderer_create_material_from_blob(&r, assets, put_material("materials/glass.qma", b));
    ASSERT_NE(rec(h), nullptr);
    const std::vector<std::string> want = {
        "material 'shaders/lit.glsl': pass shader 'shaders/moved.glsl' @material property 'rough' is at u32 offset 5 "
        "(1 u32s) but the base shader has it at 4 (1 u32s) — layouts must match, all passes share one slice"};
    EXPECT_EQ(at_level(log, OS_LOG_ERROR), want);
    // Of the four passes the outline and the glow remain. They keep the order in which they were
    // declared, so extra_order reads 2, -1 and is not sorted.
    ASSERT_EQ(rec(h)->extra_pass_count, 2u);
    EXPECT_EQ(rec(h)->extra_order[0], 2);
    EXPECT_EQ(rec(h)->extra_order[1], -1);
    // Entry 0 stands for the main pass at order 0, and entry n for extra pass n - 1. Sorting
    // orders -1, 0 and 2 gives the glow (2), the main pass (0) and the outline (1).
    const u8 seq[3] = {2, 0, 1};  // the order -1 pass, the main pass, the order 2 pass
    EXPECT_EQ(memcmp(rec(h)->transparent_pass_seq, seq, 3), 0);
    const RendererPipelineEntry* first = entry(rec(h)->extra_pipeline[0]);
    const RendererPipelineEntry* second = entry(rec(h)->extra_pipeline[1]);
    ASSERT_TRUE(first && second);
    EXPECT_STREQ(first->name, "shaders/outline.glsl");
    EXPECT_STREQ(first->source->debug_label, "shaders/outline.glsl[]@pass");
    EXPECT_EQ(first->cull_mode, (u32)GPU_CULL_NONE);   // the pass's own
    EXPECT_EQ(second->cull_mode, (u32)GPU_CULL_BACK);  // the material's
    EXPECT_EQ(first->extra, 1u);                       // drawn with the transparent pass
    EXPECT_NE(first->pipeline, 0u);
    EXPECT_NE(second->pipeline, 0u);

    // More extra passes than the renderer draws per instance are reported; a fifth is dropped.
    r.desc.max_passes_per_instance = 2;
    TestMaterialBlob many;
    many.depth_test = 1;
    for (i32 i = 0; i < 5; i++) many.passes.push_back(pass("shaders/outline.glsl", RENDERER_PHASE_HDR_OPAQUE, i));
    log.lines.clear();
    MaterialHandle c = renderer_create_material_from_blob(&r, assets, put_material("materials/many.qma", many));
    ASSERT_NE(rec(c), nullptr);
    EXPECT_EQ(rec(c)->extra_pass_count, 4u);
    const std::vector<std::string> errors = at_level(log, OS_LOG_ERROR);
    // The main pass counts towards the limit: one extra pass makes 2 and fits, two make 3 and are
    // reported. The fifth pass is dropped without an error line of its own.
    ASSERT_EQ(errors.size(), 3u);  // at 2, 3 and 4 extra passes
    EXPECT_EQ(errors[0],
              "renderer: material 'shaders/lit.glsl' declares 2 extra pass(es) but the renderer was created with "
              "max_passes_per_instance=2 — raise it or the extra draws are dropped once the instance index buffer "
              "fills");
}

TEST_F(RendererMaterialBlobTest, the_shadow_pass_draws_depth_only_with_the_materials_bias) {
    struct Case {
        f32 slope;
        f32 want;
    };
    // A slope bias of 0 counts as not set and gives the shadow default of -3.4, while any value
    // used here other than 0 is kept. The constant depth bias is passed through in both cases.
    const Case cases[] = {{0.0f, -3.4f}, {1.5f, 1.5f}};
    for (const Case& c : cases) {
        TestMaterialBlob b;
        b.depth_test = 1;
        b.depth_bias = 0.25f;
        b.slope_scaled_depth_bias = c.slope;
        b.passes = {pass("shaders/lit_shadow.glsl", RENDERER_PHASE_SHADOW)};
        MaterialHandle h = renderer_create_material_from_blob(&r, assets, put_material("materials/caster.qma", b));
        ASSERT_NE(rec(h), nullptr);
        // The shadow pass gets its own pipeline slot and takes none of the extra pass places.
        EXPECT_EQ(rec(h)->extra_pass_count, 0u);
        const RendererPipelineEntry* e = entry(rec(h)->shadow_pipeline_index);
        ASSERT_NE(e, nullptr) << c.slope;
        EXPECT_STREQ(e->source->debug_label, "shaders/lit_shadow.glsl[]@shadow");
        EXPECT_EQ(e->source->slope_scaled_depth_bias, c.want);
        EXPECT_EQ(e->source->depth_bias, 0.25f);
        EXPECT_EQ(e->source->color_attachment_count, 0u);
        EXPECT_EQ(e->source->color_write_disabled, 1u);
        // With depth clipping off, casters outside the near and far planes are clamped in depth
        // instead of being cut away, so they can still cast.
        EXPECT_EQ(e->source->depth_clip_disable, 1u);
        EXPECT_EQ(e->source->sample_count, 1u);
        EXPECT_EQ(e->cull_mode, (u32)GPU_CULL_NONE);
        // The blob leaves depth_write unset, which turns depth writes off for a base pipeline. The
        // shadow pipeline writes depth regardless, since depth is its only output.
        EXPECT_EQ(e->depth_write, 1u);
        EXPECT_NE(e->pipeline, 0u);
    }
}

// A material may hold MATERIAL_MAX_PASSES passes besides its own shader: the last of a full list
// is made as the others are (here the shadow pass behind seven extra ones).
TEST_F(RendererMaterialBlobTest, the_last_pass_of_a_full_pass_list_is_made) {
    TestMaterialBlob b;
    b.depth_test = 1;
    // These fill all places but the last, which is more than the extra pass limit. The surplus is
    // dropped, and the walk over the list must still go on to reach the shadow pass at the end.
    for (i32 i = 0; i < (i32)MATERIAL_MAX_PASSES - 1; i++)
        b.passes.push_back(pass("shaders/outline.glsl", RENDERER_PHASE_HDR_OPAQUE, i));
    b.passes.push_back(pass("shaders/lit_shadow.glsl", RENDERER_PHASE_SHADOW));
    ASSERT_EQ(b.passes.size(), (size_t)MATERIAL_MAX_PASSES);
    // Captures the log output of this creation; its lines are not checked.
    TestLogCapture quiet;
    MaterialHandle h = renderer_create_material_from_blob(&r, assets, put_material("materials/full.qma", b));
    ASSERT_NE(rec(h), nullptr);
    EXPECT_EQ(rec(h)->extra_pass_count, MATERIAL_MAX_EXTRA_PASSES);
    const RendererPipelineEntry* e = entry(rec(h)->shadow_pipeline_index);
    ASSERT_NE(e, nullptr) << "the eighth pass was left out";
    EXPECT_STREQ(e->source->debug_label, "shaders/lit_shadow.glsl[]@shadow");
}

TEST_F(RendererMaterialBlobTest, motion_pipelines_come_from_the_motion_variant_and_a_missing_one_warns_once) {
    TestMaterialBlob plain;
    plain.depth_test = plain.depth_write = 1;
    plain.keywords = {{"USE_FOO", ""}};
    // Motion vectors off: nothing made, nothing said.
    {
        // With motion vectors off, the missing motion variant neither logs nor uses up the single
        // warning expected further down.
        TestLogCapture log;
        MaterialHandle h = renderer_create_material_from_blob(&r, assets, put_material("materials/a.qma", plain));
        ASSERT_NE(rec(h), nullptr);
        EXPECT_EQ(rec(h)->motion_pipeline_index, MATERIAL_PIPELINE_NONE);
        EXPECT_TRUE(log.lines.empty());
    }
    r.motion_vectors = 1;
    TestMaterialBlob runner = plain;
    // The same cooked bytes serve as the motion variant, so only the hash and the label show that
    // this pipeline is the motion one.
    runner.motion_handle = lit;
    MaterialHandle h = renderer_create_material_from_blob(&r, assets, put_material("materials/runner.qma", runner));
    ASSERT_NE(rec(h), nullptr);
    const RendererPipelineEntry* m = entry(rec(h)->motion_pipeline_index);
    ASSERT_NE(m, nullptr);
    // The two renderer macros enter the hash, while the label lists just the material's own
    // keyword and marks the pipeline with @motion.
    EXPECT_EQ(m->variant_hash, hash_of({"QV_RENDERER_GBUFFER", "QV_RENDERER_MOTION", "USE_FOO"}));
    EXPECT_STREQ(m->source->debug_label, "shaders/lit.glsl[USE_FOO]@motion");
    EXPECT_NE(m->pipeline, 0u);

    TestLogCapture log;
    TestMaterialBlob glass = plain;
    glass.is_transparent = 1;
    renderer_create_material_from_blob(&r, assets, put_material("materials/glass.qma", glass));
    EXPECT_TRUE(log.lines.empty());  // transparent materials are drawn without motion
    // Both opaque materials lack a motion variant, yet the list below holds one warning: the
    // second is silenced by the first.
    renderer_create_material_from_blob(&r, assets, put_material("materials/b.qma", plain));
    renderer_create_material_from_blob(&r, assets, put_material("materials/c.qma", plain));
    const std::vector<std::string> want = {
        "renderer: 'shaders/lit.glsl' has no usable motion variant (cooked 0, fs_output_mask 0); frame synthesis "
        "draws it with the generic motion pipeline (cook with xr_frame_synthesis; a shader writing its own outputs "
        "needs a MOTION block)"};
    EXPECT_EQ(at_level(log, OS_LOG_WARN), want);
}

}  // namespace
