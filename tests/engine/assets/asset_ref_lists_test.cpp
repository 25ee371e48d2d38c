// The reference-list dependency steps of font families, scenes, entity chunks, prefabs and visual
// effects: the walk order both callbacks share, handles written back into the same references,
// short handle lists, and arrays whose stored counts do not fit the blob.
#include "engine/assets/asset_ref_lists.h"

#include "engine/assets/asset_test_support.h"

namespace {

// A font family whose styles name the given fonts ("" for an empty reference).
std::string arl_family(const std::vector<std::string>& fonts, u32* styles_at) {
    // The root record is 80 bytes with its array field at 64, and a style is 28 bytes with its
    // font reference at 4. These offsets are written by hand, so a change to the cooked layout has
    // to be repeated here.
    TestOffsetBlob blob(80);
    u8* styles = blob.array(blob.root, 64, 28, "FontStyleEntry", (u32)fonts.size());
    for (size_t i = 0; i < fonts.size(); i++) blob.text(styles + i * 28 + 4, fonts[i]);
    std::string out = blob.finish("UIFontFamilyBlobAsset");
    // Reports where style 0 starts in the finished bytes, the base for the offsets in the finalize
    // test. An empty family has no style 0 and leaves the caller's value alone.
    if (styles_at && !fonts.empty()) *styles_at = blob_builder_offset_of(&blob.b, styles);
    return out;
}

struct ArlChunk {
    u32 flags;
    std::string path;
};
std::string arl_scene(const std::vector<ArlChunk>& chunks, u32* chunks_at) {
    TestOffsetBlob blob(80);
    u8* refs = blob.array(blob.root, 64, 52, "SceneChunkRef", (u32)chunks.size());
    for (size_t i = 0; i < chunks.size(); i++) {
        memcpy(refs + i * 52, &chunks[i].flags, 4);
        blob.text(refs + i * 52 + 4, chunks[i].path);
        // A nonzero cooked handle, 16 bytes into the reference, lets the finalize test tell a
        // handle reset to 0 from one that was never written.
        const u64 cooked = 0x77;
        memcpy(refs + i * 52 + 20, &cooked, sizeof cooked);
    }
    std::string out = blob.finish("SceneBlobAsset");
    if (chunks_at && !chunks.empty()) *chunks_at = blob_builder_offset_of(&blob.b, refs);
    return out;
}

// Visual effect elements: a texture and a particle material each.
std::string arl_vfx(const std::vector<std::pair<std::string, std::string>>& elems, u32* elems_at) {
    // A reference takes 24 bytes, path first and handle at 16, so the material reference at 368
    // ends exactly where the 392-byte element does.
    TestOffsetBlob blob(80);
    u8* items = blob.array(blob.root, 64, 392, "VfxElemBlob", (u32)elems.size());
    for (size_t i = 0; i < elems.size(); i++) {
        blob.text(items + i * 392 + 4, elems[i].first);
        blob.text(items + i * 392 + 368, elems[i].second);
    }
    std::string out = blob.finish("VfxBlobAsset");
    if (elems_at && !elems.empty()) *elems_at = blob_builder_offset_of(&blob.b, items);
    return out;
}

// The texts go into the dependency array of the blob header, which both record kinds start with.
// That is why one builder and one callback serve entity chunks of 112 bytes and prefabs of 120.
std::string arl_chunk(const char* type, u32 root_size, const std::vector<std::string>& deps) {
    TestOffsetBlob blob(root_size);
    u8* texts = blob.array(blob.root, offsetof(BlobAssetHeader, dependencies), sizeof(StringBlob), "StringBlob",
                           (u32)deps.size());
    for (size_t i = 0; i < deps.size(); i++) blob.text(texts + i * sizeof(StringBlob), deps[i]);
    return blob.finish(type);
}

}  // namespace

// Families and chunk headers list an empty reference as "", which keeps list position i equal to
// style or text i; effects leave it out. For scenes bit 0 of the flags decides: of the flags 0 to
// 3, 1 and 3 are skipped while 2 is listed like 0.
TEST(AssetRefLists, each_type_lists_its_references_in_walk_order) {
    struct Case {
        const char* what;
        AssetDependenciesFn* deps;
        std::string blob;
        std::vector<std::string> expect;
    } cases[] = {
        {"family without styles", font_family_deps, arl_family({}, nullptr), {}},
        {"family of one", font_family_deps, arl_family({"/fonts/a.qvt"}, nullptr), {"fonts/a.qvt"}},
        {"family lists every style, empty or not",
         font_family_deps,
         arl_family({"f/regular", "", "f/bold"}, nullptr),
         {"f/regular", "", "f/bold"}},
        {"scene without chunks", scene_deps, arl_scene({}, nullptr), {}},
        {"scene skips chunks that stream alone",
         scene_deps,
         arl_scene({{0, "c/0"}, {1, "c/1"}, {2, "c/2"}, {3, "c/3"}}, nullptr),
         {"c/0", "c/2"}},
        {"entity chunk without dependencies", entity_chunk_deps, arl_chunk("EntityChunkBlobAsset", 112, {}), {}},
        {"entity chunk lists its header's texts",
         entity_chunk_deps,
         arl_chunk("EntityChunkBlobAsset", 112, {"/m/a.qvt", "", "m/b.qvt"}),
         {"m/a.qvt", "", "m/b.qvt"}},
        {"prefab through its chunk's header",
         entity_chunk_deps,
         arl_chunk("PrefabBlobAsset", 120, {"m/c.qvt"}),
         {"m/c.qvt"}},
        {"vfx without elements", vfx_deps, arl_vfx({}, nullptr), {}},
        {"vfx: texture then material per element, empty skipped",
         vfx_deps,
         arl_vfx({{"t/0", "pm/0"}, {"", "pm/1"}, {"t/2", ""}, {"", ""}}, nullptr),
         {"t/0", "pm/0", "pm/1", "t/2"}},
    };
    for (const Case& c : cases) {
        TestDepResult r = test_run_deps(c.deps, c.blob);
        EXPECT_EQ(r.error, "") << c.what;
        EXPECT_EQ(r.paths, c.expect) << c.what;
        // The raw mark stays 0 because these references name other assets, unlike the plain files
        // that the one-file steps list with 1.
        for (u32 raw : r.raw) EXPECT_EQ(raw, 0u) << c.what;
    }
}

TEST(AssetRefLists, finalize_writes_handles_back_into_the_references_they_came_from) {
    // Font family: handle i into style i, a short list leaving the rest as cooked (0 here).
    u32 at = 0;
    std::string family = arl_family({"f/a", "f/b", "f/c"}, &at);
    TestAlignedBlob f = test_run_finalize(font_family_finalize, family, {11, 12});
    EXPECT_EQ(f.handle_at(at + 0 * 28 + 4 + 16), 11u);
    EXPECT_EQ(f.handle_at(at + 1 * 28 + 4 + 16), 12u);
    EXPECT_EQ(f.handle_at(at + 2 * 28 + 4 + 16), 0u);

    // Scene: flagged chunks and those past the handles get 0, never their cooked value.
    std::string scene = arl_scene({{0, "c/0"}, {1, "c/1"}, {0, "c/2"}, {0, "c/3"}}, &at);
    // A flagged chunk was never listed, so it must not use up a handle: chunk 0 takes 21, chunk 1
    // gets 0, chunk 2 takes 22 and chunk 3 finds none left.
    TestAlignedBlob s = test_run_finalize(scene_finalize, scene, {21, 22});
    const u64 expect_scene[] = {21, 0, 22, 0};
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(s.handle_at(at + i * 52 + 4 + 16), expect_scene[i]) << "chunk " << i;

    // Vfx: the walk order places each handle; the last reference runs out and keeps its 0.
    std::string vfx = arl_vfx({{"t/0", "pm/0"}, {"", "pm/1"}, {"t/2", "pm/2"}}, &at);
    // Four handles meet five set references. The empty texture of element 1 has to be stepped over
    // just as in the dependency step, or 33 would land there and pm/1 would get 34.
    TestAlignedBlob v = test_run_finalize(vfx_finalize, vfx, {31, 32, 33, 34});
    EXPECT_EQ(v.handle_at(at + 0 * 392 + 4 + 16), 31u);
    EXPECT_EQ(v.handle_at(at + 0 * 392 + 368 + 16), 32u);
    EXPECT_EQ(v.handle_at(at + 1 * 392 + 4 + 16), 0u);
    EXPECT_EQ(v.handle_at(at + 1 * 392 + 368 + 16), 33u);
    EXPECT_EQ(v.handle_at(at + 2 * 392 + 4 + 16), 34u);
    EXPECT_EQ(v.handle_at(at + 2 * 392 + 368 + 16), 0u);
}

TEST(AssetRefLists, arrays_whose_counts_do_not_fit_the_blob_are_refused) {
    u32 at = 0;
    std::string family = arl_family({"f/a", "f/b"}, &at);
    std::string vfx = arl_vfx({{"t/0", "pm/0"}}, &at);
    struct Case {
        const char* what;
        AssetDependenciesFn* deps;
        std::string blob;
        // The byte size is the second u32 of an array field, hence 64 + 4 for the root arrays and
        // 40 + 4 for the header's dependencies. A size of 28 * 1000 is whole elements but runs far
        // past the end; 28 * 2 - 1 = 55 stays inside the blob and fails because it is no multiple
        // of 28.
        u32 size_field;  // offset of the array's byte size
        u32 value;
    } cases[] = {
        {"style bytes past the end", font_family_deps, family, 64 + 4, 28 * 1000},
        {"style bytes not a whole element", font_family_deps, family, 64 + 4, 28 * 2 - 1},
        {"element past the end", vfx_deps, vfx, 64 + 4, 392 * 50},
        {"header dependencies past the end", entity_chunk_deps, arl_chunk("EntityChunkBlobAsset", 112, {"a"}), 40 + 4,
         8 * 4000},
    };
    for (Case& c : cases) {
        memcpy(c.blob.data() + c.size_field, &c.value, sizeof c.value);
        TestDepResult r = test_run_deps(c.deps, c.blob);
        EXPECT_NE(r.error, "") << c.what;
        // A refused array lists nothing at all, not even the elements that lie before the damage.
        EXPECT_TRUE(r.paths.empty()) << c.what;
    }
    // Shorter than the record: refused before any field is read.
    EXPECT_NE(test_run_deps(scene_deps, arl_scene({{0, "c"}}, nullptr).substr(0, 72)).error, "");
}
