// The renderer's material hooks in the asset system: with them a cooked material lists the
// variants this renderer's modes need (each as material shader, compiled variant and source, in
// a fixed order, then its textures) and its finalize puts each handle where the renderer reads it;
// particle materials list their simulation, render and fog shaders. Materials, material shaders
// and variants read from disk are checked whole and refused when corrupt.
#include <gtest/gtest.h>

#include "engine/assets/asset_material_deps.h"
#include "engine/assets/asset_test_support.h"
#include "engine/rendering/material_blob.h"
#include "engine/rendering/material_blob_test_util.h"
#include "engine/rendering/renderer.h"
#include "support/test_log_capture.h"
#include "support/test_temp_cwd.h"

namespace {

// The renderer modes a case runs under.
struct RahModes {
    u32 render_mode = QV_RENDERER_MODE_FORWARD;
    u32 render_modes = 0;  // union of the pipelines' modes (bits)
    u32 view_count = 1;
    u32 view_modes = 0;
    u32 alpha_coverage = 0;
    u32 motion_vectors = 0;
};

// The asset path is allocated in a local arena. It becomes a std::string while that arena still
// exists, so callers hold a copy they can keep.
std::string rah_path(const char* name, u64 key) {
    TestArena arena;
    return renderer_shader_asset_path(name, key, arena.get()).value;
}

// A variant's three items: material shader, compiled variant, source.
std::vector<std::string> rah_variant(const char* stem, std::vector<const char*> defines) {
    // The key is hashed over the sorted list, so a case may write its defines in whatever order it
    // likes. The vector is taken by value, which keeps the in-place sort away from the caller.
    keywords_sort(defines.data(), (u32)defines.size());
    u64 key = renderer_hash_keywords(defines.data(), (u32)defines.size());
    // Callers rely on this order: element 1 is the compiled variant, which the motion file test
    // opens as a file name.
    return {std::string("shaders/") + stem + "_material.qvt", rah_path(stem, key),
            std::string("shaders/") + stem + ".glsl"};
}

// Joins the parts in order and keeps duplicates. Two variants and one texture give 3 + 3 + 1 = 7
// strings, compared one by one with the dependency list.
std::vector<std::string> rah_cat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An empty path makes an unset texture: the property stays in the material but adds no item to the
// dependency list.
TestMaterialProperty rah_texture(const char* path) {
    return {"tex", MAT_PROP_TEXTURE, {}, path, 0};
}

// `size` counts bytes while `words` counts u64s, so `words` must hold at least `size` bytes. Any
// padding in the last word is left off.
std::vector<u8> rah_bytes(const std::vector<u64>& words, u32 size) {
    std::vector<u8> out(size);
    memcpy(out.data(), words.data(), size);
    return out;
}

// Copies the handle out with memcpy because property blobs are laid out with 4-byte alignment, so
// a u64 inside one may not sit on an 8-byte boundary.
u64 rah_handle(const void* field) {
    u64 h;
    memcpy(&h, field, sizeof h);
    return h;
}

// A particle material naming `source` ("" for none) with `fog`, then the texture paths.
std::vector<u64> rah_particle(const char* source, u32 fog, const std::vector<const char*>& textures, u32* size) {
    TestBlobThread main_thread;
    Arena* arena = arena_create(QV_MB(8), QV_KB(64), __FILE__, __LINE__);
    BlobBuilder b;
    blob_builder_init(&b, arena, (u32)QV_KB(64));
    auto* m = (ParticleMaterialBlobAsset*)blob_builder_alloc(&b, sizeof(ParticleMaterialBlobAsset), 8);
    blob_builder_string(&b, &m->source.path, source, (u32)strlen(source));
    m->fog = fog;
    auto* props = (MaterialPropertyBlob*)blob_builder_alloc_array(&b, &m->properties, sizeof(MaterialPropertyBlob), 4,
                                                                  blob_type_hash("MaterialPropertyBlob"),
                                                                  (u32)textures.size() + 1);
    // A float takes slot 0 and the textures start at slot 1. The first listed texture is therefore
    // never the first property, and a finalize that matched handles to properties by plain index
    // would be caught.
    props[0].type = MAT_PROP_FLOAT;
    for (size_t i = 0; i < textures.size(); i++) {
        props[i + 1].type = MAT_PROP_TEXTURE;
        blob_builder_string(&b, &props[i + 1].texture.path, textures[i], (u32)strlen(textures[i]));
    }
    *size = b.size;
    return test_blob_finish(&b, &m->header, "ParticleMaterialBlobAsset", arena);
}

// `r` is a zeroed struct and no renderer is started on it. The hooks keep pointing at it, so modes
// written after SetUp affect the next dependency walk without installing the hooks again.
struct RendererAssetHooksTest : ::testing::Test {
    RendererState r = {};
    TestArena arena;
    void SetUp() override {
        r.view_count = 1;
        renderer_install_material_hooks(&r);
    }
    void TearDown() override {
        renderer_remove_material_hooks(&r);
        // Hooks are state shared across the asset system. One left behind would point into a
        // fixture that is gone and would change the tests that follow.
        EXPECT_EQ(asset_material_hooks_get(), nullptr);
    }
    // Writes all six mode fields, so nothing set for one case of a table carries over to the next.
    void set_modes(const RahModes& m) {
        r.render_mode = m.render_mode;
        r.render_modes = m.render_modes;
        r.view_count = m.view_count;
        r.view_modes = m.view_modes;
        r.alpha_coverage = m.alpha_coverage;
        r.motion_vectors = m.motion_vectors;
    }
    std::vector<std::string> paths(const AssetDepList& list) {
        std::vector<std::string> out;
        for (u32 i = 0; i < list.count; i++) {
            // A raw value of 0 marks a dependency named by its path, which is what makes comparing
            // the paths alone enough.
            EXPECT_EQ(list.items[i].raw, 0u);
            out.push_back(list.items[i].path);
        }
        return out;
    }
    // With the default of 1, a motion variant is listed whether or not its file is on disk. Pass 0
    // to make the list depend on the current directory. The paths are copied into strings before
    // the blob goes out of scope.
    std::vector<std::string> material(const TestMaterialBlob& d, u32 skip_file_checks = 1) {
        u32 size = 0;
        std::vector<u64> blob = test_material_blob(d, &size);
        AssetDepList list = {};
        material_deps(&list, blob.data(), size, skip_file_checks, arena.get());
        EXPECT_EQ(list.error, nullptr) << list.error;
        return paths(list);
    }
    // Finalizes a copy of the blob with handles 1..count.
    std::vector<u64> finalized(const TestMaterialBlob& d, u32 count, u32* size) {
        std::vector<u64> blob = test_material_blob(d, size);
        std::vector<AssetHandle> handles(count);
        // A handle's value is its item's position counted from one, so expected values read as
        // places in the list, and 0 still means that nothing was written.
        for (u32 i = 0; i < count; i++) handles[i] = i + 1;
        // The same buffer is given for both blob pointers, so the finalize patches it in place.
        // The check below requires that pointer back.
        AssetFinalizeCtx ctx = {blob.data(), *size,          blob.data(), "m",     0,
                                0,           handles.data(), count,       nullptr, arena.get()};
        EXPECT_EQ(material_finalize(&ctx), blob.data());
        return blob;
    }
};

// The material the cases share: keywords FOO and BAR=2, a float, a set and an unset texture.
TestMaterialBlob rah_base() {
    // In the expected lists keyword BAR with value 2 becomes the define BAR_2, FOO with no value
    // stays FOO, and /t/a.qvt loses its leading slash.
    TestMaterialBlob d;
    d.shader = "shaders/lit.glsl";
    d.keywords = {{"FOO", ""}, {"BAR", "2"}};
    d.properties = {{"scale", MAT_PROP_FLOAT, {1}, nullptr, 0}, rah_texture("/t/a.qvt"), rah_texture("")};
    return d;
}

}  // namespace

// Each case compares the whole list, so a missing, extra or reordered item fails just as a wrong
// path does.
TEST_F(RendererAssetHooksTest, material_variants_follow_the_renderers_modes_in_order) {
    TestMaterialBlob shadowed = rah_base();
    shadowed.passes = {{"shaders/shadow.glsl", 0, {{"S", ""}}, 0, 0}};
    TestMaterialBlob textures_only = rah_base();
    textures_only.shader = "";
    TestMaterialBlob coverage = rah_base();
    coverage.alpha_cutoff = coverage.alpha_to_coverage = 1;
    TestMaterialBlob faded = rah_base();
    faded.keywords = {{"A", ""}, {"B", ""}};
    faded.lod_fade = 1;
    // The number tells how many of the lowest levels drop the keyword; it is not a bit mask. A
    // with 1 is gone at level 0 only, B with 2 at levels 0 and 1. That leaves no keywords at level
    // 0 and A alone at level 1.
    faded.drops = {{"A", 1}, {"B", 2}};  // level 0 drops A and B, level 1 drops B
    TestMaterialBlob transparent = faded;
    // Copied after the fade and drops are set, so it differs from `faded` in this flag alone. Its
    // three variants against the six of `faded` show that transparency removes the fade ones.
    transparent.is_transparent = 1;
    TestMaterialBlob extra_pass = rah_base();
    // The first pass names no shader and must add nothing, while the one after it must still be
    // reached.
    extra_pass.passes = {{"", 1, {}, 0, 0}, {"shaders/outline.glsl", 6, {{"O", "1"}}, 0, 0}};
    const std::vector<std::string> tex = {"t/a.qvt"};

    RahModes gbuffer_multiview;
    gbuffer_multiview.render_mode = QV_RENDERER_MODE_GBUFFER;
    gbuffer_multiview.view_count = 2;
    RahModes view_modes_mask;
    view_modes_mask.view_modes = 1;
    view_modes_mask.alpha_coverage = QV_RENDERER_ALPHA_COVERAGE_MASK;
    RahModes gbuffer_mask = view_modes_mask;
    gbuffer_mask.render_mode = QV_RENDERER_MODE_GBUFFER;
    RahModes motion;
    motion.motion_vectors = 1;
    RahModes extra;  // forward now; gbuffer and upscaled pipelines registered too
    // Three bits are set but only two add variants: the forward one is the mode already in use and
    // is not listed twice.
    extra.render_modes = 0b111;
    extra.view_count = 2;

    struct Case {
        const char* what;
        TestMaterialBlob material;
        RahModes modes;
        std::vector<std::string> want;
    };
    // Each variant stands for three strings and each texture for one. The lod fade case has six
    // variants and one texture, 6 * 3 + 1 = 19 items.
    const Case cases[] = {
        {"textures only: no shader source, no passes", textures_only, {}, tex},
        {"base pass in forward: keywords only", rah_base(), {}, rah_cat({rah_variant("lit", {"BAR_2", "FOO"}), tex})},
        {"gbuffer with multiview; the shadow pass carries no mode define", shadowed, gbuffer_multiview,
         rah_cat({rah_variant("lit", {"BAR_2", "FOO", "QV_MULTIVIEW", "QV_RENDERER_GBUFFER"}),
                  rah_variant("shadow", {"S"}), tex})},
        {"empty extra pass skipped, a named one listed with its own keywords",
         extra_pass,
         {},
         rah_cat({rah_variant("lit", {"BAR_2", "FOO"}), rah_variant("outline", {"O_1"}), tex})},
        {"view modes and the coverage mask", coverage, view_modes_mask,
         rah_cat(
             {rah_variant("lit", {"BAR_2", "FOO", "QV_RENDERER_ALPHA_COVERAGE_MASK", "QV_RENDERER_VIEW_MODES"}), tex})},
        {"gbuffer resolves coverage itself", coverage, gbuffer_mask,
         rah_cat({rah_variant("lit", {"BAR_2", "FOO", "QV_RENDERER_GBUFFER", "QV_RENDERER_VIEW_MODES"}), tex})},
        {"no coverage define without the material asking", rah_base(), view_modes_mask,
         rah_cat({rah_variant("lit", {"BAR_2", "FOO", "QV_RENDERER_VIEW_MODES"}), tex})},
        {"lod fade, then two per quality level (level 0 drops both keywords)",
         faded,
         {},
         rah_cat({rah_variant("lit", {"A", "B"}), rah_variant("lit", {"A", "B", "QV_RENDERER_LOD_FADE"}),
                  rah_variant("lit", {}), rah_variant("lit", {"QV_RENDERER_LOD_FADE"}), rah_variant("lit", {"A"}),
                  rah_variant("lit", {"A", "QV_RENDERER_LOD_FADE"}), tex})},
        {"transparent: no lod fade and no motion", transparent, motion,
         rah_cat({rah_variant("lit", {"A", "B"}), rah_variant("lit", {}), rah_variant("lit", {"A"}), tex})},
        {"motion variant after the base", rah_base(), motion,
         rah_cat({rah_variant("lit", {"BAR_2", "FOO"}),
                  rah_variant("lit", {"BAR_2", "FOO", "QV_RENDERER_GBUFFER", "QV_RENDERER_MOTION"}), tex})},
        {"other pipeline modes: drawing passes only, multiview kept", shadowed, extra,
         rah_cat({rah_variant("lit", {"BAR_2", "FOO", "QV_MULTIVIEW"}), rah_variant("shadow", {"S"}),
                  rah_variant("lit", {"BAR_2", "FOO", "QV_MULTIVIEW", "QV_RENDERER_GBUFFER"}),
                  rah_variant("lit", {"BAR_2", "FOO", "QV_MULTIVIEW", "QV_RENDERER_GBUFFER", "QV_RENDERER_TAAU"}),
                  tex})},
    };
    // The checks do not stop the test, so one run reports each failing case by its description.
    for (const Case& c : cases) {
        set_modes(c.modes);
        EXPECT_EQ(material(c.material), c.want) << c.what;
    }
}

TEST_F(RendererAssetHooksTest, without_a_renderer_every_description_lists_one_plain_variant) {
    // Starts from the installed hooks so that the functions stay the same and just the renderer
    // pointer is cleared.
    AssetMaterialHooks no_renderer = *asset_material_hooks_get();
    no_renderer.renderer = nullptr;
    asset_material_hooks_set(&no_renderer);
    // Were these three settings read, gbuffer, upscaling or motion defines would show up in the
    // list. The lod fade variant still appears because the material asks for it, not the renderer.
    r.render_mode = QV_RENDERER_MODE_TAAU;  // not read
    r.motion_vectors = 1;
    r.render_modes = 0b111;
    TestMaterialBlob d = rah_base();
    d.lod_fade = 1;
    d.passes = {{"shaders/shadow.glsl", 0, {}, 0, 0}};
    std::vector<std::string> got = material(d);
    // `no_renderer` is a local, so it is taken out of the asset system before it goes out of
    // scope, once the list has been built.
    asset_material_hooks_set(nullptr);
    EXPECT_EQ(got, rah_cat({rah_variant("lit", {"BAR_2", "FOO"}),
                            rah_variant("shadow", {}),
                            rah_variant("lit", {"BAR_2", "FOO", "QV_RENDERER_LOD_FADE"}),
                            {"t/a.qvt"}}));
    // TearDown removes this renderer's hooks, so they are put back to leave the fixture as SetUp
    // made it.
    renderer_install_material_hooks(&r);
}

TEST_F(RendererAssetHooksTest, a_motion_variant_is_listed_only_when_its_file_exists) {
    RahModes motion;
    motion.motion_vectors = 1;
    set_modes(motion);
    TestTempCwd cwd;
    ASSERT_NO_FATAL_FAILURE(cwd.enter("qv_rah"));
    // The directory is empty, yet the base variant is still listed: a missing base file is left
    // for the load to report, while a missing motion file just drops that variant.
    EXPECT_EQ(material(rah_base(), 0), rah_cat({rah_variant("lit", {"BAR_2", "FOO"}), {"t/a.qvt"}}));
    std::vector<std::string> motion_variant =
        rah_variant("lit", {"BAR_2", "FOO", "QV_RENDERER_GBUFFER", "QV_RENDERER_MOTION"});
    ASSERT_EQ(system("mkdir -p cooked/shaders"), 0);
    // An empty file is enough, as the walk looks at whether it exists and not at what it holds.
    FILE* f = fopen(motion_variant[1].c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(material(rah_base(), 0), rah_cat({rah_variant("lit", {"BAR_2", "FOO"}), motion_variant, {"t/a.qvt"}}));
}

TEST_F(RendererAssetHooksTest, material_finalize_puts_each_handle_where_the_renderer_reads_it) {
    // Base, extra pass, lod fade, quality levels 0 and 1 (4 variants: 12 items skipped), motion,
    // then two textures: 3 * (2 + 1 + 4 + 1) + 2 = 26 items.
    TestMaterialBlob d = rah_base();
    d.keywords = {{"A", ""}, {"B", ""}};
    d.lod_fade = 1;
    d.drops = {{"A", 1}, {"B", 2}};
    d.passes = {{"shaders/outline.glsl", 6, {}, 0, 0}};
    // This texture sits behind the unset one, at property 3, to show that the unset slot uses up
    // no handle.
    d.properties.push_back(rah_texture("/t/b.qvt"));
    RahModes motion;
    motion.motion_vectors = 1;
    set_modes(motion);
    // The finalize below is given 26 handles and walks the same order as the list. If the lengths
    // differed, the positions checked after this would mean nothing, so the test stops here.
    ASSERT_EQ(material(d).size(), 26u);
    u32 size = 0;
    std::vector<u64> blob = finalized(d, 26, &size);
    const auto* m = (const MaterialBlobAsset*)blob.data();
    const auto* pass = (const MaterialPassBlob*)blob_rel_resolve(&m->passes);
    const auto* props = (const MaterialPropertyBlob*)blob_rel_resolve(&m->properties);
    EXPECT_EQ(m->material_shader_handle, 1u);
    EXPECT_EQ(m->variant_handle, 2u);
    EXPECT_EQ(rah_handle(pass[0].material_shader_handle), 4u);
    EXPECT_EQ(rah_handle(pass[0].variant_handle), 5u);
    // The base takes items 1 to 3 and the extra pass 4 to 6, so the fade group is 7 to 9, with its
    // compiled variant second.
    EXPECT_EQ(m->lod_fade_variant_handle, 8u);
    // Six items for base and pass, three for the fade and twelve for the quality levels come
    // first. The compiled variant is the second item of the motion group: 21 + 2 = 23.
    EXPECT_EQ(m->motion_variant_handle, 6u + 3u + 12u + 2u);
    EXPECT_EQ(rah_handle((const u8*)&props[1].texture + offsetof(BlobAssetRef, handle)), 25u);
    EXPECT_EQ(rah_handle((const u8*)&props[2].texture + offsetof(BlobAssetRef, handle)), 0u)
        << "an unset texture is not listed";
    EXPECT_EQ(rah_handle((const u8*)&props[3].texture + offsetof(BlobAssetRef, handle)), 26u);

    // Without the motion file the list is 3 shorter: no motion handle, textures still last.
    blob = finalized(d, 23, &size);
    // `blob` now holds a new buffer, so the pointers into the old one are stale and must be
    // resolved again.
    m = (const MaterialBlobAsset*)blob.data();
    props = (const MaterialPropertyBlob*)blob_rel_resolve(&m->properties);
    EXPECT_EQ(m->motion_variant_handle, 0u);
    // 21 items come before the motion group. With that group absent, the two textures take 22 and
    // 23, so the finalize has to tell from the handle count that it was left out.
    EXPECT_EQ(rah_handle((const u8*)&props[1].texture + offsetof(BlobAssetRef, handle)), 22u);
    EXPECT_EQ(rah_handle((const u8*)&props[3].texture + offsetof(BlobAssetRef, handle)), 23u);

    // A handle list shorter than the walk: the passes it reaches, the rest as cooked.
    d.lod_fade_handle = 77;
    // Four handles cover the base group (1 to 3) and one item of the pass group. The pass variant
    // would be the fifth, so it stays 0, as do the fade variant and the texture.
    blob = finalized(d, 4, &size);
    m = (const MaterialBlobAsset*)blob.data();
    pass = (const MaterialPassBlob*)blob_rel_resolve(&m->passes);
    props = (const MaterialPropertyBlob*)blob_rel_resolve(&m->properties);
    EXPECT_EQ(m->variant_handle, 2u);
    EXPECT_EQ(rah_handle(pass[0].variant_handle), 0u);
    EXPECT_EQ(m->lod_fade_variant_handle, 0u);
    EXPECT_EQ(rah_handle((const u8*)&props[1].texture + offsetof(BlobAssetRef, handle)), 0u);
}

TEST_F(RendererAssetHooksTest, particle_materials_list_their_shaders_then_textures) {
    RahModes multiview;
    multiview.view_count = 2;
    const char* mv[] = {"QV_MULTIVIEW"};
    u64 key = renderer_hash_keywords(mv, 1);
    char hex[32];
    snprintf(hex, sizeof hex, "%llx", (unsigned long long)key);
    // Fog shaders carry the mode key inside their name, as lower-case hex without padding, and
    // their path is then built with key 0. The render shader is given the same key in the usual
    // way.
    const std::string fogged = std::string("smoke_") + hex;
    struct Case {
        const char* what;
        const char* source;
        u32 fog;
        RahModes modes;
        std::vector<std::string> want;
    };
    // The simulation shader is expected with key 0 even under multiview, which changes the render
    // and fog shaders only. The lists are 1, 5 and 7 items long.
    const Case cases[] = {
        {"no source: textures only", "", 1, {}, {"t/p.qvt"}},
        {"without fog: four shader items",
         "/shaders/smoke.glsl",
         0,
         {},
         {"shaders/smoke_material.qvt", rah_path("smoke_cs", 0), rah_path("smoke", 0), "shaders/smoke.glsl",
          "t/p.qvt"}},
        {"fog with multiview: fog shaders named from the key",
         "/shaders/smoke.glsl",
         1,
         multiview,
         {"shaders/smoke_material.qvt", rah_path("smoke_cs", 0), rah_path("smoke", key), "shaders/smoke.glsl",
          rah_path((fogged + "_fog").c_str(), 0), rah_path((fogged + "_fog_clouds").c_str(), 0), "t/p.qvt"}},
    };
    for (const Case& c : cases) {
        set_modes(c.modes);
        u32 size = 0;
        std::vector<u64> blob = rah_particle(c.source, c.fog, {"/t/p.qvt"}, &size);
        AssetDepList list = {};
        particle_material_deps(&list, blob.data(), size, 0, arena.get());
        EXPECT_EQ(list.error, nullptr) << c.what;
        EXPECT_EQ(paths(list), c.want) << c.what;

        std::vector<AssetHandle> handles(list.count);
        // Handle minus 100 is the item's index: 103 is the source, which has no check below, and
        // 104 and 105 are the fog pair. The texture comes last, so it gets 100, 104 or 106 by
        // case.
        for (u32 i = 0; i < list.count; i++) handles[i] = 100 + i;
        AssetFinalizeCtx ctx = {blob.data(), size,           blob.data(), "p",     0,
                                0,           handles.data(), list.count,  nullptr, arena.get()};
        particle_material_finalize(&ctx);
        const auto* m = (const ParticleMaterialBlobAsset*)blob.data();
        const auto* props = (const MaterialPropertyBlob*)blob_rel_resolve(&m->properties);
        // The first case asks for fog but names no source. No shader is listed then, so the fog
        // handles must stay 0 despite the flag.
        bool shaders = c.source[0] != 0;
        EXPECT_EQ(m->material_shader_handle, shaders ? 100u : 0u) << c.what;
        EXPECT_EQ(m->sim_variant_handle, shaders ? 101u : 0u) << c.what;
        EXPECT_EQ(m->render_variant_handle, shaders ? 102u : 0u) << c.what;
        EXPECT_EQ(m->fog_variant_handle, shaders && c.fog ? 104u : 0u) << c.what;
        EXPECT_EQ(m->fog_clouds_variant_handle, shaders && c.fog ? 105u : 0u) << c.what;
        EXPECT_EQ(rah_handle((const u8*)&props[1].texture + offsetof(BlobAssetRef, handle)), 100u + list.count - 1)
            << c.what;
    }
}

// Cooked blobs read from disk through a real asset system with the hooks in place.
struct RendererAssetHooksLoadTest : AssetsTest {
    RendererState r = {};
    void SetUp() override {
        AssetsTest::SetUp();
        r.view_count = 1;
        renderer_install_material_hooks(&r);
        AssetSystemCreateDesc d = {};
        sys = asset_system_create(&d);
    }
    void TearDown() override {
        // Taken off before the base class tears down. One test has already removed them by this
        // point, so removing twice must do no harm.
        renderer_remove_material_hooks(&r);
        AssetsTest::TearDown();
    }
    void put(const char* path, const std::vector<u8>& bytes) {
        // The length is passed explicitly because a blob contains zero bytes, and a plain C string
        // would end at the first one.
        write(path, std::string((const char*)bytes.data(), bytes.size()));
    }
    // A material of one float property drawn with `shader` ("" for none).
    static std::vector<u8> material_bytes(const char* shader) {
        // With no textures and an empty shader name the material has no dependencies, so whether
        // it loads depends on its own bytes alone.
        TestMaterialBlob d;
        d.shader = shader;
        d.properties = {{"scale", MAT_PROP_FLOAT, {1}, nullptr, 0}};
        u32 size = 0;
        std::vector<u64> words = test_material_blob(d, &size);
        return rah_bytes(words, size);
    }
};

TEST_F(RendererAssetHooksLoadTest, corrupt_materials_shaders_and_variants_fail_with_an_error) {
    // The unchanged blob is loaded as well: it must become ready, which shows that the altered
    // field is what makes its copy fail.
    std::vector<u8> good = material_bytes("");
    std::vector<u8> bad_material = good;
    // A property of a type no material knows: its value would be read as the wrong kind.
    auto* m = (MaterialBlobAsset*)bad_material.data();
    ((MaterialPropertyBlob*)((u8*)&m->properties + m->properties.offset))[0].type = 77;
    u32 shader_size = 0;
    std::vector<u64> shader = test_material_shader_blob({{"scale", MAT_PROP_FLOAT, 0, 0}}, 1, &shader_size);
    std::vector<u8> bad_shader = rah_bytes(shader, shader_size);
    auto* s = (MaterialShaderBlobAsset*)bad_shader.data();
    s->properties.size = 0x7FFF0000;  // an array running far past the blob
    // The file is exactly one struct long, so the vertex code offset of 0x100000 set below, 1 MiB,
    // is far past its end.
    std::vector<u8> bad_variant(sizeof(ShaderVariantBlobAsset));
    {
        // A variant whose vertex code lies far outside the file.
        TestBlobThread main_thread;
        Arena* arena = arena_create(QV_MB(1), QV_KB(64), __FILE__, __LINE__);
        BlobBuilder b;
        blob_builder_init(&b, arena, (u32)QV_KB(64));
        auto* v = (ShaderVariantBlobAsset*)blob_builder_alloc(&b, sizeof(ShaderVariantBlobAsset), 8);
        std::vector<u64> bytes = test_blob_finish(&b, &v->header, SHADER_VARIANT_TYPE_NAME, arena);
        memcpy(bad_variant.data(), bytes.data(), bad_variant.size());
        auto* bad = (ShaderVariantBlobAsset*)bad_variant.data();
        // Marks vertex code as present, so that the range below is one the variant claims to use.
        bad->has_vs = 1;
        bad->vs_bytecode = {0x100000, 64, 1, 0};
    }
    put("cooked/m/good.qva", good);
    put("cooked/m/bad.qva", bad_material);
    put("cooked/shaders/s_material.qva", bad_shader);
    put("cooked/shaders/v_vulkan.qva", bad_variant);
    TestLogCapture log;
    AssetHandle ok = load("m/good.qva");
    AssetHandle material = load("m/bad.qva");
    // Requested by its .qvt path but stored under cooked/ as .qva. The variant on the next line is
    // requested by its cooked path directly.
    AssetHandle material_shader = load("shaders/s_material.qvt");
    AssetHandle variant = load("cooked/shaders/v_vulkan.qva");
    settle();
    EXPECT_EQ(asset_get_state(sys, ok), (u32)ASSET_STATE_READY);
    for (AssetHandle h : {material, material_shader, variant})
        EXPECT_EQ(asset_get_state(sys, h), (u32)ASSET_STATE_FAILED);
    // The names leave out the extension, so a message matches whether it gives the requested path
    // or the cooked one.
    for (const char* name : {"m/bad", "s_material", "v_vulkan"}) {
        bool named = false;
        for (const auto& line : log.lines)
            named |= line.level == OS_LOG_ERROR && line.message.find(name) != std::string::npos;
        EXPECT_TRUE(named) << name;
    }

    // Without the renderer's hooks the asset system does not read them: they load as stored.
    renderer_remove_material_hooks(&r);
    // The same bytes go under a new path, so this is a fresh load and not the asset that has
    // already failed.
    put("cooked/shaders/s2_material.qva", bad_shader);
    AssetHandle plain = load("shaders/s2_material.qvt");
    settle();
    EXPECT_EQ(asset_get_state(sys, plain), (u32)ASSET_STATE_READY);
}

TEST_F(RendererAssetHooksLoadTest, a_material_waits_for_its_shader_variant_and_source) {
    put("cooked/m/lit.qva", material_bytes("shaders/lit.glsl"));
    AssetHandle h = load("m/lit.qva");
    settle();
    // Nothing of the shader is cooked here: the material fails on its first missing dependency.
    EXPECT_EQ(asset_get_state(sys, h), (u32)ASSET_STATE_FAILED);
    // Index 0 asks for the first failed dependency. The material shader heads its group of three,
    // so its name is the one expected.
    const char* failed = asset_failed_dependency_path(sys, h, 0);
    ASSERT_NE(failed, nullptr);
    EXPECT_NE(std::string(failed).find("lit_material"), std::string::npos) << failed;
}

TEST_F(RendererAssetHooksLoadTest, a_cooked_material_becomes_ready_with_its_shader_handles_written) {
    // The variant without keywords doubles as the source's cooked form.
    std::vector<u64> variant;
    ASSERT_NE(test_load_cooked_variant("renderer_variant_lit", &variant), nullptr);
    const auto* v = (const ShaderVariantBlobAsset*)variant.data();
    // The length comes from the blob's header because the vector counts in whole words. This one
    // file serves two of the material's three dependencies, the compiled variant and the source.
    put("cooked/shaders/renderer_variant_lit_vulkan.qva",
        std::vector<u8>((const u8*)variant.data(), (const u8*)variant.data() + v->header.asset_size));
    u32 shader_size = 0;
    std::vector<u64> shader = test_material_shader_blob({{"scale", MAT_PROP_FLOAT, 0, 0}}, 1, &shader_size);
    put("cooked/shaders/renderer_variant_lit_material.qva", rah_bytes(shader, shader_size));
    put("cooked/m/lit.qva", material_bytes("/shaders/renderer_variant_lit.glsl"));
    AssetHandle h = load("m/lit.qva");
    settle();
    ASSERT_EQ(asset_get_state(sys, h), (u32)ASSET_STATE_READY);
    const auto* m = (const MaterialBlobAsset*)asset_get_blob(sys, h);
    EXPECT_EQ(m->material_shader_handle, asset_find_handle_by_path(sys, "shaders/renderer_variant_lit_material.qvt"));
    EXPECT_EQ(m->variant_handle, asset_find_handle_by_path(sys, "cooked/shaders/renderer_variant_lit_vulkan.qva"));
    // The comparison above would also hold if both sides were 0, so this check proves that a
    // handle was really written.
    EXPECT_NE(m->variant_handle, 0u);
    // The fixture leaves motion vectors off, so no motion variant is listed and its handle stays
    // 0.
    EXPECT_EQ(m->motion_variant_handle, 0u);
}
