// The cooked material and model records: a material blob written through the builder and read
// back field by field (the unaligned pass handles included), its header, the typed-text round
// trip of its description, the small operations and the quality-drop check with each message.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "engine/assets/import/asset_importer_material_records.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "lib/checksum.h"
#include "lib/data/qvtext.h"
#include "lib/string_builder.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// Builds material and model blobs with the blob builder, then reads them through the record
// accessors to pin down their layout, typed text, small rules and log messages. records_material
// supplies the complete material blob, and the quality-drop cases vary only the drops it is given.
// A blob is built in a fixed order: begin, root record, strings and arrays, header, finish. The
// finished bytes come from the test's arena, so a pointer into them must not outlive it. Checks
// that need no stored strings or elements use a zeroed MaterialBlobAsset on the stack instead.
void records_keyword(BlobBuilder* b, MaterialKeywordBlob* k, const char* name, const char* value) {
    blob_builder_string(b, &k->name, name, (u32)strlen(name));
    blob_builder_string(b, &k->value, value, (u32)strlen(value));
}

// A material with one property of each kind the builds write, two keywords, one pass whose handles
// are set through the accessors, and the given drops.
MaterialBlobAsset* records_material(Allocator* a, u32* size, const char* const* drop_names, const u32* drop_below,
                                    u32 drop_count, u64 pass_handle = 0) {
    // size receives the byte count of the finished blob. drop_names and drop_below are parallel
    // arrays of drop_count entries; with a count of 0 the loop never reads them, so both may be
    // null.
    BlobBuilder b;
    blob_builder_begin(&b);
    // The root record has to be the first allocation, because the finished data is cast straight
    // to MaterialBlobAsset. m is still written to after many later allocations, so this code
    // relies on the builder not moving memory it has handed out.
    MaterialBlobAsset* m = (MaterialBlobAsset*)blob_builder_alloc(&b, sizeof *m, 8);
    // String lengths leave out the terminating zero: this path has 31 characters. Change the
    // number together with the literal.
    blob_builder_string(&b, &m->shader_source.path, "/shaders/renderer/standard.glsl", 31);
    m->shader_source.type_size = QV_SHADER_VARIANT_BLOB_SIZE;
    m->shader_source.typehash = fnv1a32_cstr("ShaderVariantBlobAsset");
    m->depth_test = 1;
    m->depth_compare = GPU_COMPARE_GREATER_EQUAL;
    m->cull_mode = GPU_CULL_BACK;
    m->blend = {1, GPU_BLEND_SRC_ALPHA, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD, GPU_BLEND_ONE,
                GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD};
    m->depth_bias = -800.0f;
    m->sampler = MATERIAL_SAMPLER_NEAREST_CLAMP;
    MaterialPropertyBlob* p = (MaterialPropertyBlob*)blob_builder_alloc_array(
        &b, &m->properties, sizeof(MaterialPropertyBlob), 4, blob_type_hash("MaterialPropertyBlob"), 2);
    blob_builder_string(&b, &p[0].name, "metallic", 8);
    p[0].type = MAT_PROP_FLOAT;
    // Nothing else is set on the float property. The read-back test depends on the remaining bytes
    // staying zero as allocated.
    p[0].f = 0.25f;
    blob_builder_string(&b, &p[1].name, "albedo", 6);
    p[1].type = MAT_PROP_TEXTURE;
    blob_builder_string(&b, &p[1].texture.path, "/m/a.qvt", 8);
    p[1].texture.type_size = QV_TEXTURE_BLOB_SIZE;
    MaterialKeywordBlob* k = (MaterialKeywordBlob*)blob_builder_alloc_array(
        &b, &m->keywords, sizeof(MaterialKeywordBlob), 4, blob_type_hash("MaterialKeywordBlob"), 2);
    records_keyword(&b, &k[0], "QV_RENDERER_FOG", "");
    records_keyword(&b, &k[1], "DETAIL", "2");
    MaterialPassBlob* pass = (MaterialPassBlob*)blob_builder_alloc_array(
        &b, &m->passes, sizeof(MaterialPassBlob), 4, blob_type_hash("MaterialPassBlob"), 1);
    blob_builder_string(&b, &pass->source, "/shaders/shadow.glsl", 20);
    pass->slope_scaled_depth_bias = -8.0f;
    // The pass array is only 4-byte aligned, so a 64-bit handle may lie off an 8-byte boundary and
    // goes through the accessors rather than a plain u64 access. Handle 1 gets the complement, so
    // mixing up the two slots shows: 0x1122334455667788 pairs with 0xEEDDCCBBAA998877.
    material_pass_set_handle(pass, 0, pass_handle);
    material_pass_set_handle(pass, 1, ~pass_handle);
    blob_builder_alloc_array(&b, &pass->keywords, sizeof(MaterialKeywordBlob), 4, blob_type_hash("MaterialKeywordBlob"),
                             0);
    MaterialQualityDropBlob* d = (MaterialQualityDropBlob*)blob_builder_alloc_array(
        &b, &m->quality_drops, sizeof(MaterialQualityDropBlob), 4, blob_type_hash("MaterialQualityDropBlob"),
        drop_count);
    for (u32 i = 0; i < drop_count; i++) {
        blob_builder_string(&b, &d[i].keyword, drop_names[i], (u32)strlen(drop_names[i]));
        d[i].below = drop_below[i];
    }
    // The header comes after all strings and arrays, since its asset_size must equal the size that
    // finish reports.
    blob_write_header(&m->header, &b, "MaterialBlobAsset");
    void* data = nullptr;
    blob_builder_finish(&b, a, &data, size);
    return (MaterialBlobAsset*)data;
}

TEST(AssetImporterRecords, material_blob_reads_back_field_by_field) {
    TestArena arena;
    u32 size = 0;
    const char* names[] = {"DETAIL"};
    u32 below[] = {RENDERER_QUALITY_HIGH};
    MaterialBlobAsset* m = records_material(arena.get(), &size, names, below, 1, 0x1122334455667788ull);
    EXPECT_EQ(m->header.magic, QV_BLOB_ASSET_MAGIC);
    // The integer compare above does not show the order of the bytes in memory; this one does. It
    // has to be memcmp, as a string compare would stop at the leading zero byte.
    EXPECT_EQ(memcmp(&m->header.magic, "\0QASSET\0", 8), 0);
    EXPECT_EQ(m->header.asset_size, size);
    EXPECT_EQ(m->header.asset_type_hash, fnv1a32_cstr("MaterialBlobAsset"));
    EXPECT_EQ(m->header.version, 23u);
    EXPECT_STREQ(blob_string_text(&m->shader_source.path), "/shaders/renderer/standard.glsl");
    // A literal rather than QV_SHADER_VARIANT_BLOB_SIZE, so a change to that constant fails here
    // instead of passing unnoticed.
    EXPECT_EQ(m->shader_source.type_size, 280u);
    EXPECT_EQ(m->sampler, (u32)MATERIAL_SAMPLER_NEAREST_CLAMP);
    EXPECT_EQ(m->blend.dst_factor, (u32)GPU_BLEND_ONE_MINUS_SRC_ALPHA);
    u32 n = 0;
    const MaterialPropertyBlob* p = material_property_items(&m->properties, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(p[0].f, 0.25f);
    // 20 bytes from offset 16 reach offset 35. The bytes of 0.25f are not all zero, so f itself
    // must lie outside this range.
    u8 zero[20] = {};
    EXPECT_EQ(memcmp((const u8*)&p[0] + 16, zero, 20), 0) << "a float property leaves bytes 16 to 35 zero";
    EXPECT_STREQ(blob_string_text(&p[1].texture.path), "/m/a.qvt");
    const MaterialKeywordBlob* k = material_keyword_items(&m->keywords, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(blob_string_text(&k[1].value), "2");
    const MaterialPassBlob* pass = material_pass_items(&m->passes, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(material_pass_handle(pass, 0), 0x1122334455667788ull);
    EXPECT_EQ(material_pass_handle(pass, 1), ~0x1122334455667788ull);
    EXPECT_EQ(pass->slope_scaled_depth_bias, -8.0f);
    const MaterialQualityDropBlob* d = material_quality_drop_items(&m->quality_drops, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(d[0].below, (u32)RENDERER_QUALITY_HIGH);
    // The check returns 1 for a valid material: DETAIL is one of the keywords that
    // records_material adds, and HIGH is an accepted level.
    EXPECT_EQ(material_validate_quality_drops(m, "m"), 1u);
}

TEST(AssetImporterRecords, empty_arrays_read_as_empty_with_or_without_element_sizes) {
    MaterialBlobAsset m = {};
    // Starts at a value that is not 0, so the 0 expected below must have been written by the
    // accessor.
    u32 n = 7;
    EXPECT_EQ(material_keyword_items(&m.keywords, &n), nullptr);
    EXPECT_EQ(n, 0u);
    // An empty array may still carry an element size and a type hash, as one built with a count of
    // 0 does. The accessor has to treat it like the fully zeroed reference above.
    m.passes = {0, 0, 100, blob_type_hash("MaterialPassBlob")};
    EXPECT_EQ(material_pass_items(&m.passes, &n), nullptr);
    EXPECT_EQ(material_validate_quality_drops(&m, "none"), 1u) << "a material without drops is valid";
}

TEST(AssetImporterRecords, material_text_round_trips_through_the_typed_text) {
    TestArena arena;
    u32 size = 0;
    MaterialBlobAsset* m = records_material(arena.get(), &size, nullptr, nullptr, 0);
    StringBuilder sb = sb_create(8192, arena.get());
    ASSERT_EQ(qvtext_write(&sb, &material_blob_asset_type, m, 23), 1);
    u32 cooked_size = 0;
    // Cooking produces a second blob, and the checks below read that one and not m, so they see
    // only what survived the trip through text.
    MaterialBlobAsset* back = (MaterialBlobAsset*)qvtext_cook_blob(String{sb.data, (u32)sb.length},
                                                                   &material_blob_asset_type, &cooked_size, arena.get());
    ASSERT_NE(back, nullptr) << sb.data;
    EXPECT_EQ(back->depth_compare, (u32)GPU_COMPARE_GREATER_EQUAL);
    EXPECT_EQ(back->blend.src_factor_alpha, (u32)GPU_BLEND_ONE);
    EXPECT_EQ(back->depth_bias, -800.0f);
    EXPECT_EQ(back->sampler, (u32)MATERIAL_SAMPLER_NEAREST_CLAMP);
    u32 n = 0;
    const MaterialPropertyBlob* p = material_property_items(&back->properties, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(p[0].f, 0.25f);
    EXPECT_EQ(p[1].type, (u32)MAT_PROP_TEXTURE);
    EXPECT_STREQ(blob_string_text(&p[1].texture.path), "/m/a.qvt");
    const MaterialPassBlob* pass = material_pass_items(&back->passes, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(blob_string_text(&pass->source), "/shaders/shadow.glsl");
    EXPECT_EQ(material_pass_handle(pass, 0), 0u);
}

TEST(AssetImporterRecords, quality_drop_check_names_each_fault) {
    // A null message marks the valid case, where the check returns 1; the others return 0 and log
    // exactly one line. The messages print LOW as 0 and COUNT as 4, so the accepted levels are 1
    // to 3.
    struct Case {
        const char* what;
        const char* keyword;
        u32 below;
        const char* message;
    } cases[] = {
        {"valid", "DETAIL", RENDERER_QUALITY_ULTRA, nullptr},
        {"unknown keyword", "NOPE", RENDERER_QUALITY_HIGH,
         "material m: quality_drops names 'NOPE', which is not one of its keywords"},
        {"below LOW", "DETAIL", RENDERER_QUALITY_LOW,
         "material m: quality_drops 'DETAIL' below 0 drops it nowhere; use MEDIUM, HIGH or ULTRA"},
        {"below COUNT", "DETAIL", RENDERER_QUALITY_COUNT,
         "material m: quality_drops 'DETAIL' below 4 drops it nowhere; use MEDIUM, HIGH or ULTRA"},
    };
    for (const Case& c : cases) {
        TestArena arena;
        u32 size = 0;
        // The addresses of the two case fields serve as arrays of one element, which matches the
        // drop count of 1.
        MaterialBlobAsset* m = records_material(arena.get(), &size, &c.keyword, &c.below, 1);
        // Capturing starts after the material is built, so the line count covers the check alone.
        TestLogCapture log;
        EXPECT_EQ(material_validate_quality_drops(m, "m"), c.message ? 0u : 1u) << c.what;
        if (c.message) {
            ASSERT_EQ(log.lines.size(), 1u) << c.what;
            EXPECT_EQ(log.lines[0].message, c.message);
            EXPECT_EQ(log.lines[0].tag, "rendering");
        }
    }
    TestArena arena;
    const char* names[33];
    u32 below[33];
    // Each entry would pass on its own, as the keyword exists and MEDIUM is accepted, so only the
    // count of 33 can be the reason for the refusal.
    for (u32 i = 0; i < 33; i++) names[i] = "DETAIL", below[i] = RENDERER_QUALITY_MEDIUM;
    u32 size = 0;
    MaterialBlobAsset* m = records_material(arena.get(), &size, names, below, 33);
    TestLogCapture log;
    EXPECT_EQ(material_validate_quality_drops(m, "m"), 0u);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines[0].message, "material m: 33 quality_drops, at most 32");
}

TEST(AssetImporterRecords, texture_alpha_changes_only_materials_that_allow_it) {
    // Row by row: an authoritative material ignores the texture; alpha without cutout makes it
    // transparent; depth_write prevents that; cutout wins when both are given; and cutout alone
    // also sets the cutoff.
    struct Case {
        u32 authoritative, depth_write, alpha, cutout;
        u32 transparent, cutoff;
    } cases[] = {
        {1, 0, 1, 1, 0, 0}, {0, 0, 1, 0, 1, 0}, {0, 1, 1, 0, 0, 0}, {0, 0, 1, 1, 0, 1}, {0, 0, 0, 1, 0, 1},
    };
    for (const Case& c : cases) {
        MaterialBlobAsset m = {};
        m.alpha_authoritative = c.authoritative;
        m.depth_write = c.depth_write;
        material_apply_texture_alpha(&m, c.alpha, c.cutout);
        EXPECT_EQ(m.is_transparent, c.transparent);
        EXPECT_EQ(m.alpha_cutoff, c.cutoff);
    }
    MaterialBlobAsset m = {};
    // Alpha to coverage needs both its own flag and alpha_cutoff: the flag alone gives 0, and
    // setting the cutoff as well gives 1.
    m.alpha_to_coverage = 1;
    EXPECT_EQ(material_alpha_coverage_active(&m), 0u);
    m.alpha_cutoff = 1;
    EXPECT_EQ(material_alpha_coverage_active(&m), 1u);
    // The flags pile up on the same record. LOD fade is active while coverage and cutoff are still
    // set, and is_transparent alone then turns it off.
    m.lod_fade = 1;
    EXPECT_EQ(material_lod_fade_active(&m), 1u);
    m.is_transparent = 1;
    EXPECT_EQ(material_lod_fade_active(&m), 0u);
    // A non-zero value is folded to 1 rather than kept, so the result can be compared with 1.
    EXPECT_EQ(bool32_from(7), 1u);
}

TEST(AssetImporterRecords, model_blob_without_skins_keeps_element_sizes_of_empty_arrays) {
    TestArena arena;
    BlobBuilder b;
    blob_builder_begin(&b);
    ModelBlobAsset* model = (ModelBlobAsset*)blob_builder_alloc(&b, sizeof *model, 8);
    // Steps of 5 touch elements 0, 5, 10 and 15, the diagonal of a 4x4 matrix, which gives the
    // identity.
    for (u32 i = 0; i < 16; i += 5) model->armature_transform[i] = 1.0f;
    model->armature_rotation[3] = 1.0f;
    model->armature_scale = 1.0f;
    // These arrays are allocated with a count of 0 on purpose: skipping the calls would leave no
    // element size or type hash to check below.
    blob_builder_alloc_array(&b, &model->joints, sizeof(JointBlobAsset), 4, blob_type_hash("JointBlobAsset"), 0);
    blob_builder_alloc_array(&b, &model->joint_names, 8, 4, blob_type_hash("StringBlob"), 0);
    blob_builder_alloc_array(&b, &model->joint_order, 4, 4, blob_type_hash("u32"), 0);
    blob_builder_alloc_array(&b, &model->skin_binds, sizeof(SkinBindBlobAsset), 4, blob_type_hash("SkinBindBlobAsset"),
                             0);
    ModelNodeBlobAsset* node = (ModelNodeBlobAsset*)blob_builder_alloc_array(
        &b, &model->nodes, sizeof(ModelNodeBlobAsset), 4, blob_type_hash("ModelNodeBlobAsset"), 1);
    blob_builder_string(&b, &node->name, "root", 4);
    // The only node has no other node to refer to, so its parent is -1 and not an index.
    node->parent = -1;
    node->mesh = MODEL_NODE_NO_MESH;
    node->attach_scale[2] = 3.0f;
    blob_write_header(&model->header, &b, "ModelBlobAsset");
    void* data = nullptr;
    u32 size = 0;
    blob_builder_finish(&b, arena.get(), &data, &size);
    const ModelBlobAsset* back = (const ModelBlobAsset*)data;
    EXPECT_EQ(back->header.asset_type_hash, fnv1a32_cstr("ModelBlobAsset"));
    EXPECT_EQ(back->header.asset_size, size);
    // The sizes are literals, so adding or removing a field in JointBlobAsset or SkinBindBlobAsset
    // fails here even though builder and reader would still agree through sizeof.
    EXPECT_EQ(back->joints.type_size, 88u);
    EXPECT_EQ(back->joint_names.type_size, 8u);
    EXPECT_EQ(back->joint_order.type_size, 4u);
    EXPECT_EQ(back->skin_binds.type_size, 72u);
    EXPECT_EQ(back->skin_binds.typehash, fnv1a32_cstr("SkinBindBlobAsset"));
    // The element size and type hash passed here must be the pair the array was built with.
    const ModelNodeBlobAsset* n = (const ModelNodeBlobAsset*)blob_ptr_get(
        &back->nodes, sizeof(ModelNodeBlobAsset), blob_type_hash("ModelNodeBlobAsset"), "ModelNodeBlobAsset");
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(blob_string_text(&n->name), "root");
    EXPECT_EQ(n->mesh, MODEL_NODE_NO_MESH);
    EXPECT_EQ(n->attach_scale[2], 3.0f);
}

}  // namespace
