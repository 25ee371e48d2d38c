// Where materials and textures meet: variant and texture paths, the keyword writer's refusal, the
// alpha-usage marks and the run-time alpha of materials, the emission intensity.
#include "engine/assets/import/asset_importer_material_links.h"

#include <math.h>

#include <string>
#include <vector>

#include "engine/assets/import/asset_importer_material_custom.h"
#include "import_fixture.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// A material blob sampling one texture path through "albedo".
MaterialBlobAsset* links_material(const char* texture_path, u32 authoritative, u32 cutoff, u32 transparent,
                                  u32 depth_write, Allocator* alloc) {
    BlobBuilder b;
    // The caller's arena goes in as the one to avoid, because import_fixture_finish is handed that
    // same arena for the result.
    blob_builder_begin_avoiding(&b, allocator_arena(alloc), 0);
    MaterialBlobAsset* m = (MaterialBlobAsset*)blob_builder_alloc(&b, sizeof(MaterialBlobAsset), 8);
    m->alpha_authoritative = authoritative;
    m->alpha_cutoff = cutoff;
    m->is_transparent = transparent;
    m->depth_write = depth_write;
    material_write_shader_source(&b, m, "/shaders/renderer/standard.glsl");
    // One property record is enough: the tests that use this material need a single texture
    // reference to follow back to a LinkTextures entry.
    MaterialPropertyBlob* p = (MaterialPropertyBlob*)blob_builder_alloc_array(
        &b, &m->properties, sizeof(MaterialPropertyBlob), 4, blob_type_hash("MaterialPropertyBlob"), 1);
    blob_builder_string(&b, &p->name, "albedo", 6);
    p->type = MAT_PROP_TEXTURE;
    material_write_texture_ref(&b, &p->texture, texture_path);
    return (MaterialBlobAsset*)import_fixture_finish(&b, m, alloc);
}

// Each list entry points at the blob with the same index. Both vectors get their full size in the
// initializer list and must not grow afterwards, since a reallocation of blobs would leave those
// pointers dangling. A copy would still point into the source object's blobs.
struct LinkTextures {
    std::vector<TextureBlobAsset> blobs;
    std::vector<ImportedTexture> list;
    explicit LinkTextures(std::vector<const char*> names) : blobs(names.size()), list(names.size()) {
        for (u32 i = 0; i < names.size(); i++) {
            blobs[i] = {};
            list[i] = {};
            list[i].name = names[i];
            list[i].blob = &blobs[i];
        }
    }
};

}  // namespace

TEST(ImportMaterialLinks, paths_of_variants_and_textures) {
    TestArena arena;
    // Flags 3 appends both variant suffixes, and a folder written without a leading slash gets
    // one.
    EXPECT_STREQ(import_material_path("m/box/", "Steel", 0, 3, arena.get()), "/m/box/Steel_skinned_morph_mat.qvt");
    EXPECT_STREQ(import_material_path("m/box/", nullptr, 4, 0, arena.get()), "/m/box/material_4_mat.qvt");
    LinkTextures t({"albedo", "albedo_1"});
    // The result is an index into the list, and the count, here 2, means not found. Folder, name
    // and extension must all match, so the path lacking .qvt and the one in /m/ both give 2.
    EXPECT_EQ(import_find_texture_by_path("m/box/", t.list.data(), 2, "/m/box/albedo_1.qvt"), 1u);
    EXPECT_EQ(import_find_texture_by_path("m/box/", t.list.data(), 2, "/m/box/albedo.qvt"), 0u);
    EXPECT_EQ(import_find_texture_by_path("m/box/", t.list.data(), 2, "/m/box/albedo"), 2u);
    EXPECT_EQ(import_find_texture_by_path("m/box/", t.list.data(), 2, "/m/albedo.qvt"), 2u);
}

TEST(ImportMaterialLinks, keyword_without_name_fails_naming_label_and_index) {
    TestArena arena;
    BlobBuilder b;
    blob_builder_begin_avoiding(&b, arena.arena, 0);
    BlobPtr& field = *(BlobPtr*)blob_builder_alloc(&b, sizeof(BlobPtr), 4);
    // The nameless entry comes second, so the index in the message has to be 1 rather than a fixed
    // 0.
    ImportKeyword words[] = {{"A", "1"}, {nullptr, "2"}};
    TestLogCapture log;
    EXPECT_FALSE(import_write_material_keywords(&b, &field, words, 2, "pass keyword"));
    EXPECT_EQ(log.last(), "custom material: pass keyword[1] missing name");
    // A null value is accepted; a null name is what makes the writer refuse.
    ImportKeyword fine[] = {{"A", nullptr}};
    EXPECT_TRUE(import_write_material_keywords(&b, &field, fine, 1, "pass keyword"));
    EXPECT_EQ(field.type_size, 16u);
    blob_builder_end(&b);
}

TEST(ImportMaterialLinks, alpha_unused_unless_a_material_can_see_alpha) {
    TestArena arena;
    LinkTextures t({"shared", "other"});
    // The numbers after the path are authoritative, cutoff, transparent and depth_write, so this
    // material has neither cutoff nor transparency. The texture called other is sampled by no
    // material and is marked unused as well.
    ImportedMaterial opaque = {"opaque", links_material("/f/shared.qvt", 1, 0, 0, 1, arena.get()), 0, 0};
    import_mark_alpha_usage(nullptr, "f/", t.list.data(), 2, &opaque, 1, arena.get());
    EXPECT_EQ(t.blobs[0].alpha_unused, 1u);
    EXPECT_EQ(t.blobs[1].alpha_unused, 1u);
    // Both blobs still hold 1 from the first call. One material with a cutoff is enough to bring
    // shared back to 0 although the opaque one samples it too, so the mark has to be worked out
    // afresh per call.
    ImportedMaterial both[] = {opaque, {"cut", links_material("/f/shared.qvt", 1, 1, 0, 1, arena.get()), 0, 0}};
    import_mark_alpha_usage(nullptr, "f/", t.list.data(), 2, both, 2, arena.get());
    EXPECT_EQ(t.blobs[0].alpha_unused, 0u);
    EXPECT_EQ(t.blobs[1].alpha_unused, 1u);
}

TEST(ImportMaterialLinks, runtime_alpha_follows_depth_writes_and_cutoff) {
    struct Case {
        const char* what;
        u32 depth_write, authoritative, tex_alpha, tex_cutoff;
        u32 transparent, cutoff;
    };
    // Rows read depth_write, authoritative, tex_alpha, tex_cutoff, then the expected transparent
    // and cutoff. In the third row depth writes block transparency, yet the texture's cutoff still
    // reaches the material, giving 0 and 1.
    const Case cases[] = {
        {"no depth writes, alpha texture: transparent", 0, 0, 1, 0, 1, 0},
        {"depth writes keep it opaque", 1, 0, 1, 0, 0, 0},
        {"depth writes still take a cutoff", 1, 0, 1, 1, 0, 1},
        {"alpha-authoritative is left alone", 0, 1, 1, 1, 0, 0},
        {"no alpha, no change", 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestArena arena;
        LinkTextures t({"tex"});
        t.list[0].has_alpha = c.tex_alpha;
        t.list[0].has_alpha_cutoff = c.tex_cutoff;
        // The material starts with cutoff and transparency at 0, so a 1 found later was put there
        // by the call.
        ImportedMaterial m = {"m", links_material("/f/tex.qvt", c.authoritative, 0, 0, c.depth_write, arena.get()), 0,
                              0};
        GltfImport import;
        GltfImportDesc desc = {};
        import_context_init(&desc, &import);
        import_apply_texture_alpha(&import, "f/", t.list.data(), 1, &m, 1, arena.get());
        EXPECT_EQ(m.blob->is_transparent, c.transparent);
        EXPECT_EQ(m.blob->alpha_cutoff, c.cutoff);
    }
}

TEST(ImportMaterialLinks, emission_intensity_and_srgb_decoding) {
    GltfMaterial m = {};
    // The other fields stay zero, so the strength alone yields the intensity, and a negative
    // strength is clamped to 0 instead of giving negative light.
    m.emissive_strength = 1;
    EXPECT_FLOAT_EQ(import_emission_intensity(&m), 39321.6f);
    m.emissive_strength = -2;
    EXPECT_EQ(import_emission_intensity(&m), 0.0f);
    // 0.04045 is the upper end of the straight part of the sRGB curve, where decoding is a
    // division by 12.92; 1.0 lies on the power part and must map to itself.
    EXPECT_FLOAT_EQ(srgb_to_linear(0.04045f), 0.04045f / 12.92f);
    EXPECT_FLOAT_EQ(srgb_to_linear(1.0f), 1.0f);
}
