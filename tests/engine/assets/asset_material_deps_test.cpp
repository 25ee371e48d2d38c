// Materials and particle materials while no renderer has handed down its hooks: they wait for
// their textures only, whatever shader they name, and a damaged property array fails them. Also,
// under a stand-in renderer, where the textures' handles land when its modes change mid-load.
#include "engine/assets/asset_material_deps.h"

#include "engine/assets/asset_test_support.h"
#include "engine/assets/import/asset_importer_material_records.h"
#include "lib/fmt.h"

namespace {

// A material or particle material (by `particle`) naming `source` and the texture paths ("" for
// an unset texture).
std::string amd_blob(bool particle, const char* source, const std::vector<std::string>& textures) {
    TestArena arena;
    BlobBuilder b;
    blob_builder_init(&b, arena.arena, 0);
    u32 root_size = particle ? sizeof(ParticleMaterialBlobAsset) : sizeof(MaterialBlobAsset);
    u8* root = (u8*)blob_builder_alloc(&b, root_size, 8);
    BlobPtr* props_field =
        particle ? &((ParticleMaterialBlobAsset*)root)->properties : &((MaterialBlobAsset*)root)->properties;
    StringBlob* source_field =
        particle ? &((ParticleMaterialBlobAsset*)root)->source.path : &((MaterialBlobAsset*)root)->shader_source.path;
    blob_builder_string(&b, source_field, source, (u32)strlen(source));
    if (particle) ((ParticleMaterialBlobAsset*)root)->fog = 1;
    auto* props = (MaterialPropertyBlob*)blob_builder_alloc_array(&b, props_field, sizeof(MaterialPropertyBlob), 4,
                                                                  blob_type_hash("MaterialPropertyBlob"),
                                                                  (u32)textures.size() + 1);
    props[0].type = MAT_PROP_FLOAT;
    for (size_t i = 0; i < textures.size(); i++) {
        props[i + 1].type = MAT_PROP_TEXTURE;
        blob_builder_string(&b, &props[i + 1].texture.path, textures[i].c_str(), (u32)textures[i].size());
    }
    blob_write_header((BlobAssetHeader*)root, &b, particle ? "ParticleMaterialBlobAsset" : "MaterialBlobAsset");
    std::string out(b.size, '\0');
    blob_builder_finish_into(&b, out.data());
    return out;
}

u64 amd_texture_handle(const std::string& blob, bool particle, u32 index) {
    const u8* root = (const u8*)blob.data();
    const BlobPtr* field = particle ? &((const ParticleMaterialBlobAsset*)root)->properties
                                    : &((const MaterialBlobAsset*)root)->properties;
    const auto* props = (const MaterialPropertyBlob*)blob_rel_resolve(field);
    u64 h;
    memcpy(&h, (const u8*)&props[index].texture + offsetof(BlobAssetRef, handle), sizeof h);
    return h;
}

// A stand-in renderer: one base pass from the material's shader source, no keywords or quality
// drops, every define list left as it is, variants named by the list's length.
void amd_read_modes(const void* renderer, AssetRendererModes* out) {
    *out = *(const AssetRendererModes*)renderer;
}
u32 amd_check(const char*, const void*, u64) {
    return 1;
}
u32 amd_read_passes(const void* material, AssetMaterialPass* out, u32 capacity) {
    MaterialBlobAsset* m = (MaterialBlobAsset*)material;
    if (!capacity || !m->shader_source.path.len) return 0;
    out[0] = {&m->shader_source.path, &m->keywords, 1, -1, &m->material_shader_handle, &m->variant_handle};
    return 1;
}
u32 amd_no_keywords(const void*, u32, const char**, Allocator*) {
    return 0;
}
u32 amd_no_defines(const BlobPtr*, const char**, Allocator*) {
    return 0;
}
u32 amd_no_drops(const void*) {
    return 0;
}
u32 amd_no_selection(const void*, u32) {
    return 0;
}
u32 amd_mode(const char**, u32 n, bool, bool, bool, Allocator*) {
    return n;
}
u32 amd_coverage(const char**, u32 n, bool, u32, Allocator*) {
    return n;
}
u32 amd_flag(const char**, u32 n, bool, Allocator*) {
    return n;
}
u64 amd_hash(const char* const*, u32 n) {
    return n;
}
const char* amd_variant_path(const char* name, u64 key, Allocator* a) {
    return string_fmt(a, "cooked/shaders/%_%.qva", FMT_ARGS(name, key)).value;
}

// Hands the stand-in down for one test and takes it back.
struct AmdRenderer {
    AssetRendererModes modes = {};
    AssetMaterialHooks hooks = {&modes,         amd_read_modes, amd_check,        amd_read_passes, amd_no_keywords,
                                amd_no_defines, amd_no_drops,   amd_no_selection, amd_mode,        amd_coverage,
                                amd_flag,       amd_flag,       amd_flag,         amd_hash,        amd_variant_path};
    AmdRenderer() { asset_material_hooks_set(&hooks); }
    ~AmdRenderer() { asset_material_hooks_set(nullptr); }
};

}  // namespace

// The finalize reads the renderer's modes again: other pipeline modes switched off between the
// two steps leave more variants listed than it expects, switched on fewer. The textures take the
// last handles, or (a list shorter than the plan) keep theirs as cooked; never a variant's.
TEST(AssetMaterialDeps, textures_never_take_a_variant_handle_when_the_modes_change_mid_load) {
    struct Case {
        u32 listed_extra, finalized_extra;
        bool written;
    } cases[] = {{0, 0, true}, {3, 3, true}, {3, 0, true}, {3, 1, true}, {1, 0, true}, {0, 1, false}, {1, 3, false}};
    AmdRenderer renderer;
    for (const Case& c : cases) {
        std::string blob = amd_blob(false, "shaders/lit.glsl", {"/t/a.qvt", "/t/b.qvt"});
        TestArena arena;
        renderer.modes.extra_modes = c.listed_extra;
        AssetDepList list = {};
        material_deps(&list, blob.data(), (u32)blob.size(), 1, arena.get());
        ASSERT_EQ(list.error, nullptr);
        ASSERT_GE(list.count, 5u);
        EXPECT_STREQ(list.items[list.count - 1].path, "t/b.qvt");
        std::vector<AssetHandle> handles;
        for (u32 i = 0; i < list.count; i++) handles.push_back(100 + i);
        renderer.modes.extra_modes = c.finalized_extra;
        AssetFinalizeCtx ctx = {blob.data(), (u32)blob.size(), blob.data(), "m",     0,
                                0,           handles.data(),   list.count,  nullptr, arena.get()};
        material_finalize(&ctx);
        std::string what = std::to_string(c.listed_extra) + " -> " + std::to_string(c.finalized_extra);
        EXPECT_EQ(amd_texture_handle(blob, false, 1), c.written ? handles[list.count - 2] : 0) << what;
        EXPECT_EQ(amd_texture_handle(blob, false, 2), c.written ? handles[list.count - 1] : 0) << what;
        EXPECT_EQ(((const MaterialBlobAsset*)blob.data())->variant_handle, handles[1]) << what;
    }
}

TEST(AssetMaterialDeps, without_a_renderer_both_kinds_wait_for_their_textures_only) {
    ASSERT_EQ(asset_material_hooks_get(), nullptr);
    struct Case {
        const char* what;
        bool particle;
        const char* source;
        std::vector<std::string> textures;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"material without textures", false, "shaders/lit.glsl", {}, {}},
        {"material: shader ignored, empty skipped",
         false,
         "shaders/lit.glsl",
         {"/t/a.qvt", "", "/t/b.qvt"},
         {"t/a.qvt", "t/b.qvt"}},
        {"particle material with fog: textures only", true, "shaders/smoke.glsl", {"/t/p.qvt"}, {"t/p.qvt"}},
        {"particle material without source", true, "", {"/t/p.qvt", "/t/q.qvt"}, {"t/p.qvt", "t/q.qvt"}},
    };
    for (const Case& c : cases) {
        std::string blob = amd_blob(c.particle, c.source, c.textures);
        TestArena arena;
        AssetDepList list = {};
        (c.particle ? particle_material_deps : material_deps)(&list, blob.data(), (u32)blob.size(), 0, arena.get());
        EXPECT_EQ(list.error, nullptr) << c.what;
        std::vector<std::string> got;
        for (u32 i = 0; i < list.count; i++) got.push_back(list.items[i].path);
        EXPECT_EQ(got, c.want) << c.what;

        // Handles land in walk order; a shorter list leaves the last texture as cooked.
        if (c.want.size() < 2) continue;
        AssetHandle handles[] = {11, 12};
        AssetFinalizeCtx ctx = {blob.data(), (u32)blob.size(), blob.data(), "m",     0,
                                0,           handles,          1,           nullptr, arena.get()};
        (c.particle ? particle_material_finalize : material_finalize)(&ctx);
        u32 last = (u32)c.textures.size();
        EXPECT_EQ(amd_texture_handle(blob, c.particle, 1), 11u) << c.what;
        EXPECT_EQ(amd_texture_handle(blob, c.particle, last), 0u) << c.what;
    }
}

TEST(AssetMaterialDeps, a_property_array_past_the_blob_fails_the_material) {
    for (bool particle : {false, true}) {
        std::string blob = amd_blob(particle, "", {"/t/a.qvt"});
        BlobPtr* field = particle ? &((ParticleMaterialBlobAsset*)blob.data())->properties
                                  : &((MaterialBlobAsset*)blob.data())->properties;
        field->size = 36u * 1000000u;  // a count whose bytes pass the end
        TestArena arena;
        AssetDepList list = {};
        (particle ? particle_material_deps : material_deps)(&list, blob.data(), (u32)blob.size(), 0, arena.get());
        EXPECT_NE(list.error, nullptr) << particle;
        EXPECT_EQ(list.count, 0u);
        // Too short for its record.
        list = {};
        (particle ? particle_material_deps : material_deps)(&list, blob.data(), 100, 0, arena.get());
        EXPECT_NE(list.error, nullptr) << particle;
    }
}
