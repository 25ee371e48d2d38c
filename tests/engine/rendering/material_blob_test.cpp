// Cooked materials: keywords to sorted define lists, the renderer's own defines and the variant
// hash, quality drops and their masks, the pass list, shader layouts, variant choice, and the
// checks that refuse blobs from disk whose arrays or texts leave the bytes (a seeded mutation
// loop over a real blob, run under the sanitizers).
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "engine/rendering/material_blob.h"
#include "lib/checksum.h"
#include "material_blob_test_util.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

// The asset system enters itself in the engine's registry, which lives with the application
// interface; this binary is its own application.
const QvAppConfig qv_app_config = {.name = "rendering tests"};

namespace {

// Copies the texts so that lists compare by content; comparing the pointers would compare
// addresses. Just the first `count` entries are read, as the rest of the caller's array is not
// set.
std::vector<std::string> blob_defines(const char** list, u32 count) {
    return std::vector<std::string>(list, list + count);
}

// A plain view of the bytes with no check of its own. The u64 elements give the blob 8-byte
// alignment, and the pointer is good as long as the vector is neither changed nor destroyed.
const MaterialBlobAsset* as_material(const std::vector<u64>& bytes) {
    return (const MaterialBlobAsset*)bytes.data();
}

}  // namespace

TEST(MaterialBlob, keywords_become_sorted_defines_without_unnamed_entries) {
    TestArena arena;
    TestMaterialBlob d;
    // A keyword with a value becomes name_value and one without stays as it is, so these give
    // SHADOWS and QUALITY_LOW; the entry without a name is left out even though it has a value.
    // Sorting then puts QUALITY_LOW first.
    d.keywords = {{"SHADOWS", ""}, {"QUALITY", "LOW"}, {"", "X"}};
    u32 size = 0;
    auto bytes = test_material_blob(d, &size);
    ASSERT_NE(material_blob_check(bytes.data(), size, "m.qva"), nullptr);
    const char* list[MATERIAL_MAX_DEFINES];
    // The 0 is the mask of dropped keywords, here none. The joined texts come from the arena, so
    // the list must not be used after the arena is reset.
    u32 n = material_blob_read_keywords(as_material(bytes), 0, list, arena.get());
    EXPECT_EQ(blob_defines(list, n), (std::vector<std::string>{"QUALITY_LOW", "SHADOWS"}));
}

TEST(MaterialBlob, renderer_defines_keep_the_list_sorted_and_free_of_duplicates) {
    TestArena arena;
    Allocator* a = arena.get();
    const char* list[MATERIAL_MAX_DEFINES];
    u32 n = material_defines_add_mode(list, 0, true, false, false, a);
    // Adding the same define again to a list that has it must leave the count at one. A duplicate
    // would change the joined text and with it the variant hash.
    n = material_defines_add_mode(list, n, true, false, false, a);
    EXPECT_EQ(blob_defines(list, n), (std::vector<std::string>{"QV_RENDERER_GBUFFER"}));
    // Passing a count of 0 starts the list over in the same array. The first flag is false here,
    // yet QV_RENDERER_GBUFFER is still added, because the TAAU variant is built with both defines.
    n = material_defines_add_mode(list, 0, false, true, true, a);
    EXPECT_EQ(blob_defines(list, n),
              (std::vector<std::string>{"QV_RENDERER_GBUFFER", "QV_RENDERER_TAAU", "QV_RENDERER_VIEW_MODES"}));
    // This combination needs no define, so the count stays 0; the mask combination below adds one.
    EXPECT_EQ(material_defines_add_alpha_coverage(list, 0, true, MATERIAL_COVERAGE_HW, a), 0u);
    n = material_defines_add_alpha_coverage(list, 0, false, MATERIAL_COVERAGE_MASK, a);
    EXPECT_EQ(blob_defines(list, n), (std::vector<std::string>{"QV_RENDERER_ALPHA_COVERAGE_MASK"}));
    // Motion variants carry the gbuffer define too, and the true flag adds the view macro, which
    // sorts before both.
    n = material_defines_add_motion(list, 0, true, a);
    EXPECT_EQ(blob_defines(list, n),
              (std::vector<std::string>{"QV_MULTIVIEW", "QV_RENDERER_GBUFFER", "QV_RENDERER_MOTION"}));
    EXPECT_TRUE(material_defines_contain(list, n, "QV_MULTIVIEW"));
    // The text is a prefix of an entry, and the lookup must match whole names.
    EXPECT_FALSE(material_defines_contain(list, n, "QV_MULTI"));
    // A prefix sorts first; the order does not depend on the order of adding.
    const char* words[] = {"AB", "B", "A", "AA"};
    keywords_sort(words, 4);
    EXPECT_EQ(blob_defines(words, 4), (std::vector<std::string>{"A", "AA", "AB", "B"}));
}

TEST(MaterialBlob, keyword_hash_is_fnv1a64_of_the_joined_list_and_zero_when_empty) {
    // The empty list is a special case with the hash 0. FNV-1a run over no bytes would give its
    // non-zero starting value instead.
    EXPECT_EQ(renderer_hash_keywords(nullptr, 0), 0u);
    const char* one[] = {"QV_RENDERER_GBUFFER"};
    EXPECT_EQ(renderer_hash_keywords(one, 1), fnv1a64_cstr("QV_RENDERER_GBUFFER"));
    // The entries are joined with a bar in the order given, and the hash does not sort them. The
    // same defines in another order would be other bytes and so name another variant, which is why
    // the lists are kept sorted.
    const char* two[] = {"A_1", "SHADOWS"};
    EXPECT_EQ(renderer_hash_keywords(two, 2), fnv1a64_cstr("A_1|SHADOWS"));
    const char* split[] = {"A_1|SHADOWS"};
    EXPECT_EQ(renderer_hash_keywords(split, 1), renderer_hash_keywords(two, 2));  // same bytes, same file
}

TEST(MaterialBlob, quality_drops_give_level_masks_and_the_levels_needing_their_own_variant) {
    TestArena arena;
    TestMaterialBlob d;
    d.keywords = {{"A", ""}, {"B", "2"}, {"C", ""}};
    // A drop removes its keyword at the quality levels below the one it names: A is gone at LOW
    // and MEDIUM, B at LOW, MEDIUM and HIGH. In the masks below bit 0 is A and bit 1 is B.
    d.drops = {{"A", RENDERER_QUALITY_HIGH}, {"B", RENDERER_QUALITY_ULTRA}};
    u32 size = 0;
    auto bytes = test_material_blob(d, &size);
    ASSERT_NE(material_blob_check(bytes.data(), size, "m.qva"), nullptr);
    const MaterialBlobAsset* m = as_material(bytes);
    EXPECT_EQ(material_blob_read_quality_drops(m, RENDERER_QUALITY_LOW), 0b11u);
    EXPECT_EQ(material_blob_read_quality_drops(m, RENDERER_QUALITY_MEDIUM), 0b11u);
    EXPECT_EQ(material_blob_read_quality_drops(m, RENDERER_QUALITY_HIGH), 0b10u);
    EXPECT_EQ(material_blob_read_quality_drops(m, RENDERER_QUALITY_ULTRA), 0u);
    // Here the bits are levels, not keywords. LOW drops both and sets bit 0; MEDIUM drops the same
    // two, so it can share LOW's variant; HIGH drops just B and sets bit 2; ULTRA drops nothing
    // and uses the full variant. That gives 0b101.
    EXPECT_EQ(material_blob_quality_drop_mask(m), 0b101u);
    const char* list[MATERIAL_MAX_DEFINES];
    // The mask for HIGH is 0b10, so B goes, although with its value it would have been the define
    // B_2: a drop names the keyword, not the finished define.
    u32 n = material_blob_read_keywords(m, material_blob_read_quality_drops(m, RENDERER_QUALITY_HIGH), list,
                                        arena.get());
    EXPECT_EQ(blob_defines(list, n), (std::vector<std::string>{"A", "C"}));
    n = material_blob_read_keywords(m, 0b11u, list, arena.get());
    EXPECT_EQ(blob_defines(list, n), (std::vector<std::string>{"C"}));
    EXPECT_TRUE(material_validate_quality_drops(m, "m"));
}

TEST(MaterialBlob, a_drop_naming_no_keyword_below_low_logs_both_faults) {
    TestMaterialBlob d;
    d.keywords = {{"A", ""}};
    // One entry with two faults: Z is no keyword of the material, and LOW is level 0, so there is
    // no level below it at which to drop anything. The validation must not stop at the first
    // fault, since both lines are expected.
    d.drops = {{"Z", RENDERER_QUALITY_LOW}};
    u32 size = 0;
    auto bytes = test_material_blob(d, &size);
    TestLogCapture log;
    EXPECT_FALSE(material_validate_quality_drops(as_material(bytes), "rock"));
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].message, "material rock: quality_drops names 'Z', which is not one of its keywords");
    EXPECT_EQ(log.lines[1].message, "material rock: quality_drops 'Z' below 0 drops it nowhere; use MEDIUM, HIGH or ULTRA");
}

TEST(MaterialBlob, passes_skip_empty_sources_but_keep_their_place_and_handles_read_unaligned) {
    TestMaterialBlob d;
    d.shader_handle = 0x1111222233334444ull;
    // The first pass has no source and is skipped when the passes are read. It stays in the array
    // so that the second pass keeps index 1.
    d.passes = {{"", RENDERER_PHASE_SHADOW, {}, 0, 0},
                {"shaders/outline.glsl", RENDERER_PHASE_HDR_TRANSPARENT, {{"THICK", ""}}, 0xAABBCCDD00112233ull,
                 0x0102030405060708ull}};
    u32 size = 0;
    auto bytes = test_material_blob(d, &size);
    ASSERT_NE(material_blob_check(bytes.data(), size, "m.qva"), nullptr);
    // One more than the pass limit, because the material's own shader takes the first place ahead
    // of the extra passes.
    MaterialPassRef refs[MATERIAL_MAX_PASSES + 1];
    ASSERT_EQ(material_blob_read_passes(as_material(bytes), refs, MATERIAL_MAX_PASSES + 1), 2u);
    // The base shader is marked with -1, since it is not an entry of the pass array; its phase and
    // handle come from the material itself.
    EXPECT_EQ(refs[0].pass_index, -1);
    EXPECT_EQ(refs[0].phase, (u32)RENDERER_PHASE_HDR_OPAQUE);
    EXPECT_STREQ(blob_string_text(refs[0].source), "shaders/lit.glsl");
    u64 h = 0;
    // The handle fields point into the blob, where a u64 may lie at an address that is not a
    // multiple of 8. Copying the bytes works at any address, while reading through a u64 pointer
    // may not.
    memcpy(&h, refs[0].material_shader_handle, 8);
    EXPECT_EQ(h, 0x1111222233334444ull);
    // The index is the place in the material's pass array, not the place in refs; with the empty
    // pass skipped, counting refs would give 0.
    EXPECT_EQ(refs[1].pass_index, 1);
    EXPECT_EQ(refs[1].phase, (u32)RENDERER_PHASE_HDR_TRANSPARENT);
    EXPECT_STREQ(blob_string_text(refs[1].source), "shaders/outline.glsl");
    memcpy(&h, refs[1].material_shader_handle, 8);
    EXPECT_EQ(h, 0xAABBCCDD00112233ull);
    memcpy(&h, refs[1].variant_handle, 8);
    EXPECT_EQ(h, 0x0102030405060708ull);
    EXPECT_EQ(blob_ptr_count(refs[1].keywords), 1u);
    // The result is the number of refs written, not the number there are: with room for one the
    // base shader comes back and the second pass is left out.
    EXPECT_EQ(material_blob_read_passes(as_material(bytes), refs, 1), 1u);  // capacity holds
}

TEST(MaterialBlob, shader_layouts_compare_by_name_offset_and_words) {
    u32 size = 0;
    // Offsets and sizes are in u32 words: "tint" takes words 0 to 3, "rough" word 4, and "bones"
    // two vec4 elements, words 8 to 15. An array count of 0 means a single value, not an empty
    // array.
    auto base = test_material_shader_blob(
        {{"tint", MAT_PROP_COLOR4, 0, 0}, {"rough", MAT_PROP_FLOAT, 4, 0}, {"bones", MAT_PROP_VEC4, 8, 2}}, 16, &size);
    struct Case {
        const char* what;
        std::vector<TestShaderProperty> pass;
        bool same;
        MaterialLayoutMismatch expect;
    };
    // A pass may declare fewer properties than the base, even none, but each one it has must sit
    // at the same offset with the same size. "resized" expects 8 against 12 words, from two and
    // three elements of 4 words; "retyped" expects 4 against 3. For "missing" the base side stays
    // 0, as there is nothing to report for it.
    const Case cases[] = {
        {"empty pass", {}, true, {}},
        {"subset in place", {{"rough", MAT_PROP_FLOAT, 4, 0}, {"bones", MAT_PROP_VEC4, 8, 2}}, true, {}},
        {"missing", {{"rough", MAT_PROP_FLOAT, 4, 0}, {"glow", MAT_PROP_FLOAT, 5, 0}}, false, {"glow", 0, 5, 0, 1, 1}},
        {"moved", {{"rough", MAT_PROP_FLOAT, 5, 0}}, false, {"rough", 4, 5, 1, 1, 0}},
        {"resized", {{"bones", MAT_PROP_VEC4, 8, 3}}, false, {"bones", 8, 8, 8, 12, 0}},
        {"retyped", {{"tint", MAT_PROP_COLOR3, 0, 0}}, false, {"tint", 0, 0, 4, 3, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u32 pass_size = 0;
        auto pass = test_material_shader_blob(c.pass, 16, &pass_size);
        MaterialLayoutMismatch m = {};
        EXPECT_EQ(material_shader_layout_compare((const MaterialShaderBlobAsset*)base.data(),
                                                 (const MaterialShaderBlobAsset*)pass.data(), &m),
                  c.same);
        // The details are compared on a mismatch alone; for matching layouts the expected entry is
        // empty.
        if (!c.same) {
            EXPECT_STREQ(m.name, c.expect.name);
            EXPECT_EQ(m.base_offset, c.expect.base_offset);
            EXPECT_EQ(m.pass_offset, c.expect.pass_offset);
            EXPECT_EQ(m.base_words, c.expect.base_words);
            EXPECT_EQ(m.pass_words, c.expect.pass_words);
            EXPECT_EQ(m.missing, c.expect.missing);
        }
    }
}

TEST(MaterialBlob, a_pass_whose_layout_differs_is_refused_with_an_error) {
    u32 size = 0;
    auto base = test_material_shader_blob({{"rough", MAT_PROP_FLOAT, 4, 0}}, 8, &size);
    // With "rough" at offset 3 as a vec2, this pass would read words 3 and 4 of the shared slice
    // while the base shader keeps its one float in word 4. The message gives both offsets and both
    // sizes.
    auto moved = test_material_shader_blob({{"rough", MAT_PROP_VEC2, 3, 0}}, 8, &size);
    auto extra = test_material_shader_blob({{"glow", MAT_PROP_FLOAT, 0, 0}}, 8, &size);
    auto* b = (const MaterialShaderBlobAsset*)base.data();
    // A layout compared with itself must pass, and this comes before the capture so that the
    // messages checked below belong to the two refusals.
    EXPECT_TRUE(material_pass_layout_ok("rock", "outline.glsl", b, b));
    TestLogCapture log;
    EXPECT_FALSE(material_pass_layout_ok("rock", "outline.glsl", b, (const MaterialShaderBlobAsset*)moved.data()));
    EXPECT_EQ(log.last(), "material 'rock': pass shader 'outline.glsl' @material property 'rough' is at u32 offset 3 "
                          "(2 u32s) but the base shader has it at 4 (1 u32s) — layouts must match, all passes share "
                          "one slice");
    EXPECT_FALSE(material_pass_layout_ok("rock", "outline.glsl", b, (const MaterialShaderBlobAsset*)extra.data()));
    EXPECT_EQ(log.last(), "material 'rock': pass shader 'outline.glsl' declares @material property 'glow' the base "
                          "shader does not have — all passes share one data slice");
    EXPECT_EQ(log.lines.back().level, OS_LOG_ERROR);
}

TEST(MaterialBlob, shader_properties_fill_a_description) {
    u32 size = 0;
    // Four words of colour and three textures of one word each, from offset 4, make up the 7 words
    // of data.
    auto bytes = test_material_shader_blob({{"tint", MAT_PROP_COLOR4, 0, 0}, {"maps", MAT_PROP_TEXTURE, 4, 3}}, 7,
                                           &size);
    ASSERT_NE(material_shader_blob_check(bytes.data(), size, "s.qva"), nullptr);
    static MaterialDesc desc;
    desc = {};
    // A value left from earlier use of the description. The reader must reset each property it
    // fills, also in fields that the shader blob does not set, or the 9 would survive into the new
    // material.
    desc.properties[0].semantic = 9;
    material_desc_read_properties(&desc, (const MaterialShaderBlobAsset*)bytes.data());
    EXPECT_EQ(desc.material_data_size, 7u);
    ASSERT_EQ(desc.property_count, 2u);
    EXPECT_STREQ(desc.properties[0].name, "tint");
    EXPECT_EQ(desc.properties[0].semantic, 0u);
    EXPECT_EQ(desc.properties[1].type, (u32)MAT_PROP_TEXTURE);
    EXPECT_EQ(desc.properties[1].offset, 4u);
    EXPECT_EQ(desc.properties[1].array_count, 3u);
}

TEST(MaterialBlob, blob_predicates_need_a_cutout_for_coverage_and_opacity_for_lod_fade) {
    struct Case {
        u32 cutoff, coverage, fade, transparent;
        bool wants_coverage, wants_fade;
    };
    // Coverage needs the cutoff as well as its own flag, so the second row, with the flag alone,
    // wants none. The fade flag is overruled by transparency, as the last row shows.
    const Case cases[] = {{1, 1, 0, 0, true, false}, {0, 1, 0, 0, false, false},
                          {0, 0, 1, 0, false, true}, {0, 0, 1, 1, false, false}};
    for (const Case& c : cases) {
        TestMaterialBlob d;
        d.alpha_cutoff = c.cutoff, d.alpha_to_coverage = c.coverage, d.lod_fade = c.fade;
        d.is_transparent = c.transparent;
        u32 size = 0;
        auto bytes = test_material_blob(d, &size);
        EXPECT_EQ(material_blob_wants_alpha_coverage(as_material(bytes)), c.wants_coverage);
        EXPECT_EQ(material_blob_wants_lod_fade(as_material(bytes)), c.wants_fade);
    }
}

TEST(MaterialBlob, variant_follows_mode_and_view_count_with_view_modes_falling_back) {
    // The blobs are empty and serve as distinct addresses; the choice is made from the pointers,
    // without reading what they point to.
    static ShaderVariantBlobAsset v[11];
    // The entries are set by position, and the null must fall on the gbuffer view-mode variant,
    // because a case below tests the fallback for it. A change to the order of the fields has to
    // be followed here.
    MaterialVariantSet set = {&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], nullptr, &v[8], &v[9], &v[10]};
    struct Case {
        u32 mode, views, view_modes;
        const ShaderVariantBlobAsset* expect;
    };
    const Case cases[] = {
        {QV_RENDERER_MODE_FORWARD, 1, 0, set.forward},
        {QV_RENDERER_MODE_GBUFFER, 1, 0, set.gbuffer},
        {QV_RENDERER_MODE_TAAU, 1, 0, set.taau},
        {QV_RENDERER_MODE_FORWARD, 1, 1, set.forward_view_modes},
        {QV_RENDERER_MODE_GBUFFER, 1, 1, set.gbuffer},  // null view-mode entry falls back
        {QV_RENDERER_MODE_TAAU, 1, 1, set.taau_view_modes},
        {QV_RENDERER_MODE_FORWARD, 2, 1, set.forward_multiview},
        {QV_RENDERER_MODE_GBUFFER, 2, 0, set.gbuffer_multiview},
        {QV_RENDERER_MODE_TAAU, 3, 0, set.taau_multiview},
    };
    for (const Case& c : cases) {
        RendererState r = {};
        r.render_mode = c.mode, r.view_count = c.views, r.view_modes = c.view_modes;
        EXPECT_EQ(material_variant_for_mode(&r, &set), c.expect) << c.mode << " " << c.views << " " << c.view_modes;
    }
}

TEST(MaterialBlob, description_takes_the_variant_and_keeps_its_state) {
    std::ifstream f(std::string(QV_TEST_COOKED_DIR) + "/cooked/shaders/renderer_variant_lit_vulkan.qva",
                    std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string raw = ss.str();
    // The file is copied into u64 elements to get the alignment a blob needs, with the count
    // rounded up: 13 bytes give (13 + 7) / 8 = 2 elements. The check below still gets the exact
    // file size, so the padding does not count as part of the blob.
    std::vector<u64> bytes((raw.size() + 7) / 8);
    memcpy(bytes.data(), raw.data(), raw.size());
    const ShaderVariantBlobAsset* lit = shader_variant_check(bytes.data(), raw.size(), "lit");
    ASSERT_NE(lit, nullptr);
    static ShaderVariantBlobAsset motion, motion_multiview;
    MaterialVariantSet set = {};
    set.gbuffer = lit;
    // Both motion variants are offered, and the view count of 1 must select the plain one. They
    // are compared by address, so they can stay empty.
    set.motion = &motion;
    set.motion_multiview = &motion_multiview;
    RendererState r = {};
    r.render_mode = QV_RENDERER_MODE_GBUFFER;
    r.view_count = 1;
    r.motion_vectors = 1;
    static MaterialDesc desc;
    desc = {};
    // State set before the shader, which must still be there afterwards: setting the shader fills
    // in the code and the mode flags but leaves culling and the depth comparison to the caller.
    desc.pipeline.cull_mode = GPU_CULL_FRONT;
    desc.pipeline.depth_test = 1;
    desc.pipeline.depth_compare = GPU_COMPARE_LESS;
    material_desc_set_shader(&r, &desc, &set, "rock");
    EXPECT_EQ(desc.motion_variant, &motion);
    EXPECT_TRUE(desc.pipeline.vs_code != nullptr);
    EXPECT_EQ(desc.pipeline.cull_mode, (u32)GPU_CULL_FRONT);
    EXPECT_EQ(desc.pipeline.depth_compare, (u32)GPU_COMPARE_LESS);
    EXPECT_EQ(desc.is_gbuffer, 1u);
    EXPECT_EQ(desc.is_taau, 0u);
    // The chosen variant is also entered under the renderer's current mode.
    EXPECT_EQ(desc.mode_variants[QV_RENDERER_MODE_GBUFFER], lit);
    // Forward mode finds no forward variant: the description stays as it was.
    r.render_mode = QV_RENDERER_MODE_FORWARD;
    // The value 7 is a marker that differs from the 0 and 1 checked above, so any write to the
    // flag by the next call would show.
    desc.is_gbuffer = 7;
    material_desc_set_shader_variants(&r, &desc, lit, nullptr, nullptr, nullptr, "rock");
    EXPECT_EQ(desc.is_gbuffer, 7u);
}

TEST(MaterialBlob, checks_refuse_arrays_and_texts_outside_the_bytes_and_counts_past_the_limits) {
    TestMaterialBlob good;
    good.keywords = {{"A", "1"}};
    good.properties = {{"albedo", MAT_PROP_TEXTURE, {}, "textures/rock.qvt", 0}};
    u32 size = 0;
    auto bytes = test_material_blob(good, &size);
    EXPECT_NE(material_blob_check(bytes.data(), size, "m.qva"), nullptr);

    // Each case damages one field of a good blob, so a refusal can come from that field alone.
    // Where the message is null the exact text is left open, but one error line is still required.
    struct Case {
        const char* what;
        void (*spoil)(MaterialBlobAsset* m, u32 size);
        const char* message;
    };
    const Case cases[] = {
        {"keyword array past the end",
         [](MaterialBlobAsset* m, u32 size) { m->keywords.offset += (i32)size; },
         "material m.qva: keywords: array outside the blob; refused"},
        {"keyword array of another type", [](MaterialBlobAsset* m, u32) { m->keywords.typehash ^= 1; },
         "material m.qva: keywords: array element type mismatch; refused"},
        {"shader path past the end",
         [](MaterialBlobAsset* m, u32 size) { m->shader_source.path.offset = (i32)size; },
         nullptr},
        {"texture of another type",
         [](MaterialBlobAsset* m, u32) {
             // The pointer inside the blob is relative, so it must be resolved to reach the first
             // property. This works because the copy still has its good offsets when the case
             // begins.
             MaterialPropertyBlob* p = (MaterialPropertyBlob*)blob_rel_resolve(&m->properties);
             p->texture.typehash = blob_type_hash("MeshBlobAsset");
         },
         nullptr},
        {"unknown property type",
         [](MaterialBlobAsset* m, u32) { ((MaterialPropertyBlob*)blob_rel_resolve(&m->properties))->type = 10; },
         "material m.qva: properties: property 'albedo' has unknown type 10; refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new copy for each case, so that the damage from one does not reach the next.
        std::vector<u64> copy = bytes;
        c.spoil((MaterialBlobAsset*)copy.data(), size);
        TestLogCapture log;
        EXPECT_EQ(material_blob_check(copy.data(), size, "m.qva"), nullptr);
        // Exactly one line: the check gives up at the first fault and reports it once.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
        if (c.message) {
            EXPECT_EQ(log.lines[0].message, c.message);
        }
    }

    // More properties than a material holds, and more shader properties than a description holds.
    TestMaterialBlob many;
    // This makes 65 entries where 64 are allowed. They are otherwise well formed, so the count is
    // what refuses the blob.
    for (u32 i = 0; i < MATERIAL_MAX_PROPERTIES + 1; i++) many.properties.push_back({"p", MAT_PROP_FLOAT, {}, nullptr, 0});
    auto big = test_material_blob(many, &size);
    {
        TestLogCapture log;
        EXPECT_EQ(material_blob_check(big.data(), size, "big.qva"), nullptr);
        EXPECT_EQ(log.last(), "material big.qva: properties: 65 entries, at most 64; refused");
    }
    std::vector<TestShaderProperty> props(MATERIAL_MAX_PROPERTIES + 1, {"p", MAT_PROP_FLOAT, 0, 0});
    auto shader = test_material_shader_blob(props, 1, &size);
    TestLogCapture log;
    EXPECT_EQ(material_shader_blob_check(shader.data(), size, "s.qva"), nullptr);
    EXPECT_EQ(log.last(), "material shader s.qva: properties: 65 entries, at most 64; refused");
}

// Seeded mutations of a real blob: whatever the bytes, a blob the check takes is read by every
// reader without leaving it (the sanitizers stop the run otherwise).
TEST(MaterialBlob, mutated_blobs_are_refused_or_read_within_their_bytes) {
    TestArena arena;
    TestMaterialBlob d;
    d.keywords = {{"A", "1"}, {"B", ""}};
    d.drops = {{"A", RENDERER_QUALITY_HIGH}};
    d.passes = {{"shaders/outline.glsl", RENDERER_PHASE_HDR_TRANSPARENT, {{"THICK", ""}}, 0, 0}};
    d.properties = {{"albedo", MAT_PROP_TEXTURE, {}, "t.qvt", 0}, {"rough", MAT_PROP_FLOAT, {0.5f}, nullptr, 0}};
    u32 size = 0;
    const auto seed = test_material_blob(d, &size);
    u32 shader_size = 0;
    const auto shader_seed = test_material_shader_blob({{"tint", MAT_PROP_COLOR4, 0, 0}}, 4, &shader_size);
    // The generator is used directly, without a standard distribution, whose results may differ
    // between libraries. The seed therefore gives the same edits everywhere, and a failing round
    // can be run again.
    std::mt19937 rng(83);
    // Captures the error lines of the many refused blobs so that they do not flood the output.
    TestLogCapture quiet;
    u32 taken = 0;
    for (u32 round = 0; round < 20000; round++) {
        // One round in four mutates the shader blob, 5000 of the 20000; the others mutate the
        // material. The size taken below must be that of the chosen seed, since it is the bound
        // the checks work with.
        const bool is_shader = round % 4 == 3;
        std::vector<u64> bytes = is_shader ? shader_seed : seed;
        u32 n = is_shader ? shader_size : size;
        u8* p = (u8*)bytes.data();
        u32 edits = 1 + rng() % 4;
        for (u32 e = 0; e < edits; e++) {
            // The position runs from the first byte after the header to the last byte, n - 1. The
            // header stays whole, so that the edits land in the offsets, counts and texts that the
            // readers follow.
            u32 at = sizeof(BlobAssetHeader) + rng() % (n - sizeof(BlobAssetHeader));
            // About a third of the edits flip one bit, which makes small changes to a valid value;
            // the rest put in a random byte. An edit may hit the same place twice or write the
            // value already there, so some rounds change nothing.
            p[at] = (rng() % 3 == 0) ? (u8)(p[at] ^ (1u << (rng() % 8))) : (u8)rng();
        }
        if (is_shader) {
            const MaterialShaderBlobAsset* s = material_shader_blob_check(p, n, "fuzz");
            if (!s) continue;
            static MaterialDesc desc;
            material_desc_read_properties(&desc, s);
            // The last argument may be null when the caller wants just the answer. A blob compared
            // with itself still makes the function walk the properties and their names.
            material_shader_layout_compare(s, s, nullptr);
            taken++;
            continue;
        }
        const MaterialBlobAsset* m = material_blob_check(p, n, "fuzz");
        if (!m) continue;
        taken++;
        MaterialPassRef refs[MATERIAL_MAX_PASSES + 1];
        u32 pass_count = material_blob_read_passes(m, refs, MATERIAL_MAX_PASSES + 1);
        const char* list[MATERIAL_MAX_DEFINES];
        // The keywords of a pass are a separate array from the material's own, so they are read
        // here on their own. An extra pass and the base shader go through the same path.
        for (u32 i = 0; i < pass_count; i++) {
            u32 kn = 0;
            const MaterialKeywordBlob* kw = material_keyword_items(refs[i].keywords, &kn);
            material_keywords_to_defines(kw, kn, list, arena.get());
        }
        // The four levels are LOW to ULTRA. Each drop mask goes straight into the keyword reader,
        // as in real use, so a damaged drop entry is followed through to the define list and its
        // hash.
        for (u32 level = 0; level < 4; level++) {
            u32 k = material_blob_read_keywords(m, material_blob_read_quality_drops(m, level), list, arena.get());
            renderer_hash_keywords(list, k);
        }
        material_blob_quality_drop_mask(m);
        material_validate_quality_drops(m, "fuzz");
        // The define texts of the round are given back here, or they would pile up over thousands
        // of rounds. `list` and its pointers end with the round too, so nothing refers to the
        // arena after the reset.
        arena_reset(arena.arena);
    }
    // Without this the test would also pass if the checks refused everything, and the readers
    // would then have run on nothing.
    EXPECT_GT(taken, 100u);  // the loop reaches the readers, not only the refusals
}
