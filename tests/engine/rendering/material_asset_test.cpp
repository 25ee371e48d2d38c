// Materials that follow cooked material assets, over a real asset system and a Vulkan device:
// values applied by name (vector and colour of one width reconciled, other type mismatches and
// unsupported types refused), texture assets applied once ready and refused when of another type,
// more properties than a material holds refused whole, the watch list re-applying a changed asset,
// the list of materials made for assets, the order of transparent passes, and the render-mode
// variants found by their define lists.
#include <string.h>

#include "engine/assets/assets.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/material.h"
#include "engine/rendering/material_blob.h"
#include "lib/checksum.h"
#include "lib/thread_context.h"
#include "material_blob_test_util.h"
#include "renderer_test_util.h"

namespace {

// Brings up a renderer state, its materials and an asset system on a Vulkan device, so that a test
// can put a cooked material in, apply or follow it, and read the result back as raw words. put()
// stores a blob under a path and make() creates a material record; rec(), word_f() and word_u()
// then look at the record's properties and its packed data. Both systems are made anew for each
// test and torn down after it, so handles and blob pointers must not outlive the test that got
// them.
struct MaterialAssetTest : GpuValidatedDeviceTest {
    RendererState r;
    AssetSystem* assets = nullptr;
    GpuTexture texture = 0;
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        renderer_state_init(&r, QV_MB(16));
        renderer_materials_init(&r, 64, 1024, 4096);
        AssetSystemCreateDesc d = {};
        d.no_builtin_types = 1;
        assets = asset_system_create(&d);
        const f32 pixel[4] = {1, 0, 0, 1};
        texture = gpu_make_texture_rgba_float(1, 1, pixel, 0);
        // Each texture asset resolves to the one 1x1 texture, whatever its handle or bytes, so a
        // test can tell by comparing with `texture` whether a material took it. The lambda
        // captures nothing because the hook is a plain function with a user pointer. That pointer
        // is the address of a fixture member, so it stays good until TearDown.
        r.materials->texture_from_asset = [](RendererState*, u64, void* user) { return *(GpuTexture*)user; };
        r.materials->texture_from_asset_user = &texture;
    }
    void TearDown() override {
        asset_system_destroy(assets);
        renderer_materials_release(&r);
        renderer_state_release(&r);
        // The texture goes after the materials, since a material that took it still names it until
        // then.
        gpu_destroy_texture(texture);
        GpuValidatedDeviceTest::TearDown();
    }
    // Each call gives a separate record with the same layout. The tests count on that layout:
    // "color" fills words 0 to 3, "scale" is word 4, "mode" is word 6, and "albedo" is
    // properties[2].
    MaterialHandle make() {
        MaterialDesc d = test_lit_material_desc("asset_lit");
        return renderer_material_create_record(&r, &d, 0, MATERIAL_PIPELINE_NONE, 0);
    }
    // The blob put into the asset system under `path` (its heap takes the bytes).
    u64 put(const char* path, const TestMaterialBlob& blob, const MaterialBlobAsset** out = nullptr) {
        u32 size = 0;
        auto bytes = test_material_blob(blob, &size);
        // The built bytes live in a vector that ends with this call, so they are copied to the
        // asset system's own heap, which asset_set_blob then takes over.
        void* data = asset_heap_alloc(assets, size);
        memcpy(data, bytes.data(), size);
        u64 h = asset_set_blob(assets, path, data, size, "MaterialBlobAsset");
        if (out) *out = (const MaterialBlobAsset*)asset_get_blob(assets, h);
        return h;
    }
    const RendererMaterial* rec(MaterialHandle h) { return renderer_get_material(&r, h); }
    // The data is stored as u32 words, so the float's bits are copied out instead of being read
    // through a float pointer. The handle must be live: rec() gives null for a released material.
    f32 word_f(MaterialHandle h, u32 w) {
        f32 f;
        memcpy(&f, renderer_material_words(&r, rec(h)) + w, 4);
        return f;
    }
    u32 word_u(MaterialHandle h, u32 w) { return renderer_material_words(&r, rec(h))[w]; }
};

TEST_F(MaterialAssetTest, values_apply_by_name_and_a_vector_takes_the_place_of_a_colour) {
    MaterialHandle h = make();
    TestMaterialBlob b;
    b.properties = {{"color", MAT_PROP_VEC4, {0.5f, 0.25f, 1.0f, 0.75f}, nullptr, 0},
                    {"scale", MAT_PROP_FLOAT, {2.5f}, nullptr, 0},
                    {"mode", MAT_PROP_UINT, {7}, nullptr, 0}};
    const MaterialBlobAsset* blob = nullptr;
    put("materials/a.qva", b, &blob);
    ASSERT_NE(blob, nullptr);
    EXPECT_TRUE(renderer_material_apply_asset_properties(&r, h, assets, blob));
    // The property takes over the asset's type as well as its value. Had it been treated as an
    // sRGB colour, 0.5 would have come out near 0.214 in word 0.
    EXPECT_EQ(rec(h)->mat.properties[0].type, (u32)MAT_PROP_VEC4);
    EXPECT_EQ(word_f(h, 0), 0.5f);  // a vector is written as given, not converted from sRGB
    EXPECT_EQ(word_f(h, 3), 0.75f);
    EXPECT_EQ(word_f(h, 4), 2.5f);
    // The word holds the integer 7, not the bits of 7.0f, which would be 0x40E00000.
    EXPECT_EQ(word_u(h, 6), 7u);
}

TEST_F(MaterialAssetTest, mismatched_and_unsupported_types_are_refused_with_the_value_left) {
    MaterialHandle h = make();
    TestMaterialBlob b;
    // The log names a material by its shader path, not by the asset path given to put(), so the
    // path is set here to be found in both messages.
    b.shader = "shaders/rock.glsl";
    b.properties = {{"scale", MAT_PROP_VEC2, {9, 9}, nullptr, 0},
                    {"bones", MAT_PROP_MAT4, {1, 1, 1, 1}, nullptr, 0},
                    {"mode", MAT_PROP_UINT, {3}, nullptr, 0}};
    const MaterialBlobAsset* blob = nullptr;
    put("materials/b.qva", b, &blob);
    TestLogCapture log;
    // A refused value does not make the result false. Each refusal writes one log line and the
    // loop goes on, so three properties give two lines and one applied value.
    EXPECT_TRUE(renderer_material_apply_asset_properties(&r, h, assets, blob));
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].message,
              "material 'shaders/rock.glsl': property 'scale' declared MAT_PROP_FLOAT by the shader "
              "but the material asset sets it as MAT_PROP_VEC2 — value ignored");
    EXPECT_EQ(log.lines[1].message,
              "material 'shaders/rock.glsl': property 'bones' has type MAT_PROP_MAT4 which "
              "cannot be applied from an asset — value dropped");
    // "scale" keeps the 0 it was created with; not even the first of the two floats in the vec2
    // was written.
    EXPECT_EQ(word_f(h, 4), 0.0f);
    EXPECT_EQ(word_u(h, 6), 3u);  // the next property still applies
}

TEST_F(MaterialAssetTest, a_texture_applies_once_its_asset_is_ready_and_another_type_is_refused) {
    MaterialHandle h = make();
    TestMaterialBlob b;
    b.properties = {{"albedo", MAT_PROP_TEXTURE, {}, "textures/rock.qvt", 0}};
    const MaterialBlobAsset* blob = nullptr;
    put("materials/c.qva", b, &blob);
    // Here false means that the work is not finished: the texture has no data yet. The same call
    // with the same blob succeeds below once the texture is in, so a caller can simply repeat it.
    EXPECT_FALSE(renderer_material_apply_asset_properties(&r, h, assets, blob));  // not loaded yet
    EXPECT_NE(rec(h)->mat.properties[2].value.tex.texture, texture);
    // The content can be zeros because the texture hook of this fixture does not look at it. What
    // counts is that the path has data and that its type is TextureBlobAsset.
    void* tex = asset_heap_alloc(assets, 16);
    memset(tex, 0, 16);
    asset_set_blob(assets, "textures/rock.qvt", tex, 16, "TextureBlobAsset");
    EXPECT_TRUE(renderer_material_apply_asset_properties(&r, h, assets, blob));
    EXPECT_EQ(rec(h)->mat.properties[2].value.tex.texture, texture);

    // A second record is needed because the first already holds the texture, and the last check
    // could not tell a refusal from a value left over.
    MaterialHandle other = make();
    TestMaterialBlob wrong;
    // The asset at this path is a ready texture, and only the type hash inside the material's
    // reference names a mesh. The refusal must therefore come from the reference, since the hook
    // would have given out a texture.
    wrong.properties = {{"albedo", MAT_PROP_TEXTURE, {}, "textures/rock.qvt", fnv1a32_cstr("MeshBlobAsset")}};
    const MaterialBlobAsset* wrong_blob = nullptr;
    put("materials/d.qva", wrong, &wrong_blob);
    TestLogCapture log;
    renderer_material_apply_asset_properties(&r, other, assets, wrong_blob);
    EXPECT_NE(log.last().find("not a TextureBlobAsset; refused"), std::string::npos) << log.last();
    EXPECT_NE(rec(other)->mat.properties[2].value.tex.texture, texture);
}

TEST_F(MaterialAssetTest, more_properties_than_a_material_holds_are_refused_whole) {
    MaterialHandle h = make();
    TestMaterialBlob b;
    // A valid "scale" comes first on purpose. With the 64 entries after it the blob has 65, and if
    // properties were applied until the limit was met, word 4 would hold 4. It stays 0, which
    // shows that the count is checked before the first write.
    b.properties.push_back({"scale", MAT_PROP_FLOAT, {4}, nullptr, 0});
    for (u32 i = 0; i < MATERIAL_MAX_PROPERTIES; i++) b.properties.push_back({"x", MAT_PROP_FLOAT, {1}, nullptr, 0});
    const MaterialBlobAsset* blob = nullptr;
    put("materials/e.qva", b, &blob);
    TestLogCapture log;
    EXPECT_FALSE(renderer_material_apply_asset_properties(&r, h, assets, blob));
    EXPECT_EQ(log.last(), "material 'shaders/lit.glsl': 65 properties, at most 64; refused");
    EXPECT_EQ(word_f(h, 4), 0.0f);
}

TEST_F(MaterialAssetTest, watched_materials_take_a_changed_asset_on_the_next_poll_and_clones_do_not_watch) {
    MaterialHandle h = make();
    TestMaterialBlob b;
    b.properties = {{"scale", MAT_PROP_FLOAT, {1}, nullptr, 0}};
    u64 asset = put("materials/f.qva", b);
    // The material is told a version that the asset does not have, so the first poll must see a
    // difference. With the asset at version 1 the record holds 2, and a poll that looked for a
    // larger number would miss it; the two must be compared for being unequal.
    renderer_material_set_asset_version(&r, h, asset, asset_get_version(assets, asset) + 1);
    EXPECT_EQ(renderer_material_asset(&r, h), asset);
    EXPECT_EQ(r.materials->watch.count, 1u);
    renderer_poll_material_assets(&r, assets);
    EXPECT_EQ(word_f(h, 4), 1.0f);
    // The poll also stores the version it applied, which is what lets a later poll leave an
    // unchanged asset alone.
    EXPECT_EQ(renderer_material_slot(&r, h)->asset_version, asset_get_version(assets, asset));
    b.properties[0].value[0] = 2;
    put("materials/f.qva", b);  // replaces the data: a new version
    renderer_poll_material_assets(&r, assets);
    EXPECT_EQ(word_f(h, 4), 2.0f);
    // The direct refresh applies the asset although its version has not moved since the last poll,
    // so a value set by hand is overwritten: 5 goes back to 2.
    material_set_float(&r, h, "scale", 5);
    renderer_refresh_material_asset(&r, assets, asset);
    EXPECT_EQ(word_f(h, 4), 2.0f);

    MaterialHandle clone = renderer_clone_material(&r, h);
    // The clone may be given the same asset, but the watch list stays at one entry, the
    // original's.
    renderer_material_set_asset(&r, clone, asset);
    EXPECT_EQ(r.materials->watch.count, 1u);
    // Setting asset 0 means that the material follows nothing, and it takes the material off the
    // watch list.
    renderer_material_set_asset(&r, h, 0);
    EXPECT_EQ(r.materials->watch.count, 0u);
    renderer_release_material(&r, clone);
}

TEST_F(MaterialAssetTest, a_material_made_for_an_asset_is_listed_once_and_released_with_it) {
    MaterialHandle h = make();
    // The asset number is just a key to the list here; nothing with the number 42 has to exist in
    // the asset system.
    renderer_track_asset_material(&r, 42, h);
    renderer_track_asset_material(&r, 42, make());                            // already listed: the first stays
    for (u64 a = 100; a < 140; a++) renderer_track_asset_material(&r, a, h);  // grows past its first room
    // One entry for 42 and forty for 100 to 139; the second call for 42 added none.
    EXPECT_EQ(r.materials->asset_material_count, 41u);
    // Untracking removes the entry and releases the material too, so the handle stops resolving.
    // The repeat finds no entry and returns false.
    EXPECT_TRUE(renderer_untrack_asset_material(&r, 42));
    EXPECT_EQ(rec(h), nullptr);
    EXPECT_FALSE(renderer_untrack_asset_material(&r, 42));
}

TEST_F(MaterialAssetTest, unloading_the_asset_releases_its_material_until_the_renderer_stops_following) {
    TestMaterialBlob b;
    u64 first = put("materials/g.qva", b);
    u64 second = put("materials/h.qva", b);
    MaterialHandle a = make(), c = make();
    renderer_track_asset_material(&r, first, a);
    renderer_track_asset_material(&r, second, c);
    renderer_register_asset_unloaders(&r, assets);
    renderer_register_asset_unloaders(&r, assets);  // the same system again: nothing more
    // The statement runs in a child process, so its abort leaves this test's renderer as it was.
    // The cast merely yields an address that differs from `assets`.
    EXPECT_DEATH(renderer_register_asset_unloaders(&r, (AssetSystem*)&r),
                 "this renderer already follows another asset system");
    asset_release(assets, first);  // the last reference: the asset system unloads it
    EXPECT_EQ(rec(a), nullptr);
    EXPECT_NE(rec(c), nullptr);
    EXPECT_EQ(r.materials->asset_material_count, 1u);
    // Unregistering also clears the renderer's pointer to the asset system. After that the tracked
    // material lives on when its asset is unloaded.
    renderer_unregister_asset_unloaders(&r);
    EXPECT_EQ(r.assets, nullptr);
    asset_release(assets, second);
    EXPECT_NE(rec(c), nullptr);  // no longer called
}

TEST_F(MaterialAssetTest, transparent_passes_sort_stably_by_order_around_the_main_pass) {
    struct Case {
        std::vector<i32> orders;
        std::vector<u8> seq;
    };
    // In the sequence 0 is the main pass, with order 0, and k + 1 is extra pass k. Orders {1, -1,
    // 0, -1} give {2, 4, 0, 3, 1}: the two passes at -1 in their given order, then the main pass,
    // then the extra pass that ties with it at 0, then the one at 1. On a tie the main pass goes
    // first because it has the lowest number.
    const Case cases[] = {{{}, {0}}, {{1, -1, 0, -1}, {2, 4, 0, 3, 1}}, {{0, 0}, {0, 1, 2}}, {{-2, -1}, {1, 2, 0}}};
    for (const Case& c : cases) {
        RendererMaterial m = {};
        m.extra_pass_count = (u32)c.orders.size();
        for (size_t k = 0; k < c.orders.size(); k++) m.extra_order[k] = c.orders[k];
        // The depth-write flag has nothing to do with the number two; the comparison just makes it
        // true for the last two cases and false for the first two, so both values are seen.
        renderer_sort_transparent_passes(&m, c.orders.size() == 2);
        EXPECT_EQ(std::vector<u8>(m.transparent_pass_seq, m.transparent_pass_seq + c.seq.size()), c.seq);
        EXPECT_EQ(m.transparent_writes_depth, c.orders.size() == 2 ? 1u : 0u);
    }
}

}  // namespace

namespace {

TEST_F(MaterialAssetTest, mode_variants_are_found_under_each_modes_defines) {
    std::vector<u64> bytes;
    // The same cooked bytes serve for each define list. The tests below tell the variants apart by
    // address, so their content need not differ.
    ASSERT_NE(test_load_cooked_variant("renderer_variant_lit", &bytes), nullptr);
    // One variant blob per define list, under the path the asset runtime loads it from.
    auto put_variant = [&](std::initializer_list<const char*> defines) {
        std::vector<const char*> list(defines);
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        // The path depends on a hash of the joined list, and nothing here sorts it. The lists
        // passed in must already be in sorted order, or the blob would lie under a path that the
        // lookup does not ask for.
        String path =
            renderer_shader_asset_path("rock", renderer_hash_keywords(list.data(), (u32)list.size()), &scope.allocator);
        void* data = asset_heap_alloc(assets, (u32)bytes.size() * 8);
        memcpy(data, bytes.data(), bytes.size() * 8);
        u64 h = asset_set_blob(assets, path.value, data, (u32)bytes.size() * 8, "ShaderVariantBlobAsset");
        // The path text belongs to the temporary scope, so the scope ends after asset_set_blob has
        // used it.
        temp_alloc_scope_end(&scope);
        return (const ShaderVariantBlobAsset*)asset_get_blob(assets, h);
    };
    auto* gbuffer = put_variant({"QV_RENDERER_GBUFFER", "USE_FOO"});
    auto* gbuffer_fade = put_variant({"QV_RENDERER_GBUFFER", "QV_RENDERER_LOD_FADE", "USE_FOO"});
    auto* taau = put_variant({"QV_RENDERER_GBUFFER", "QV_RENDERER_TAAU", "USE_FOO"});
    auto* stereo_gbuffer = put_variant({"QV_MULTIVIEW", "QV_RENDERER_GBUFFER", "USE_FOO"});
    auto* stereo_fade = put_variant({"QV_MULTIVIEW", "QV_RENDERER_GBUFFER", "QV_RENDERER_LOD_FADE", "USE_FOO"});
    ASSERT_TRUE(gbuffer && gbuffer_fade && taau && stereo_gbuffer && stereo_fade);
    const char* defines[] = {"USE_FOO"};
    r.render_mode = QV_RENDERER_MODE_FORWARD;
    r.render_modes = 1u << QV_RENDERER_MODE_FORWARD | 1u << QV_RENDERER_MODE_GBUFFER | 1u << QV_RENDERER_MODE_TAAU;
    struct Case {
        const char* what;
        u32 views;
        bool fade;
        const ShaderVariantBlobAsset* want[3];
        const ShaderVariantBlobAsset* want_fade[3];
    };
    // The wanted arrays are indexed by mode: forward, gbuffer, TAAU. Forward is null throughout
    // because it is the renderer's own mode, and this lookup is for the others. A null elsewhere
    // marks a define list that was not put in above, such as TAAU in stereo, and shows that no
    // near match is taken for it.
    const Case cases[] = {
        {"mono without fade", 1, false, {nullptr, gbuffer, taau}, {}},
        {"mono with fade (no TAAU fade cooked)", 1, true, {nullptr, gbuffer, taau}, {nullptr, gbuffer_fade, nullptr}},
        {"stereo adds the view macro", 2, true, {nullptr, stereo_gbuffer, nullptr}, {nullptr, stereo_fade, nullptr}},
    };
    for (const Case& c : cases) {
        r.view_count = c.views;
        // A fresh description for each case, so that a pointer found in the previous one cannot
        // pass for a result.
        MaterialDesc d = {};
        renderer_material_load_mode_variants(&r, assets, "rock", defines, 1, c.fade, &d);
        for (u32 m = 0; m < QV_RENDERER_MODE_COUNT; m++) {
            EXPECT_EQ(d.mode_variants[m], c.want[m]) << c.what << ", mode " << m;
            EXPECT_EQ(d.mode_fade_variants[m], c.want_fade[m]) << c.what << ", mode " << m;
        }
    }
    // The renderer's defines are added to a copy; the caller's array has room for one entry and
    // must come back unchanged.
    EXPECT_STREQ(defines[0], "USE_FOO");
    // Only the renderer's own mode in use: nothing is looked up.
    r.render_modes = 1u << QV_RENDERER_MODE_FORWARD;
    MaterialDesc d = {};
    renderer_material_load_mode_variants(&r, assets, "rock", defines, 1, true, &d);
    EXPECT_EQ(d.mode_variants[QV_RENDERER_MODE_GBUFFER], nullptr);
}

}  // namespace
