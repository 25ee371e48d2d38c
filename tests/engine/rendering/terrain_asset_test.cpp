// Chunks from cooked terrain assets over a real asset system: heights, splatmaps and layers read
// through the texture assets, extras dropped with a warning, assets that break the terrain's
// limits refused whole with an ERROR line, and seeded mutations of the cooked bytes that end in a
// chunk or a refusal, never a bad read.
#include <string.h>

#include "support/test_log_capture.h"
#include "terrain_asset_test_util.h"

namespace {

using terrain_test::terrain_blob;
using terrain_test::TerrainAssetSpec;
using terrain_test::TerrainLayerSpec;
using terrain_test::texture_blob;

// The chunks' system goes before the assets they borrow from.
struct TerrainAssetTest : ::testing::Test, terrain_test::TerrainAssets {
    // As a member this is destroyed before the TerrainAssets base, since C++ destroys members
    // before bases. That keeps the asset memory alive until the chunks are gone.
    terrain_test::System t;
    // The sample count is given apart from the resolution so that a test can store a heightmap
    // that does not fit it. Samples rise by 37 in row order: sample 5 holds 185, and the last of
    // 17 x 17 holds 288 * 37 = 10656.
    void heightmap(u32 res, u32 samples) {
        std::vector<u16> h(samples);
        for (u32 i = 0; i < samples; i++) h[i] = (u16)(i * 37);
        texture("terrain/height.qvt", res, 0, h.data(), samples * 2);
    }
    u32 add(const TerrainAssetSpec& spec) {
        TerrainChunkDesc d = {};
        d.asset = terrain("terrain/t.qva", spec);
        d.assets = assets;
        d.origin[0] = 5;
        return terrain_chunk_add(t.s, &d);
    }
    // Searches all captured lines for a substring, so further messages around the expected error
    // do no harm, but the level must be ERROR.
    static bool has_error(const TestLogCapture& log, const std::string& text) {
        for (auto& l : log.lines)
            if (l.level == OS_LOG_ERROR && l.message.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(TerrainAssetTest, a_cooked_terrain_gives_its_heights_splatmaps_and_layers) {
    heightmap(17, 17 * 17);
    const char png[] = "\x89PNG-not-decoded-here";
    // The three textures store 22, 8 and 9 bytes, so the lengths checked below tell which texture
    // ended up in which slot.
    texture("terrain/splat0.qvt", 4, 1, png, sizeof png);
    texture("terrain/rock.qvt", 4, 1, png, 8);
    // The normal map is stored with srgb 1 like the albedo, so the 0 expected of it below has to
    // come from the chunk code and not from the asset.
    texture("terrain/rock_n.qvt", 4, 1, png, 9);
    TerrainAssetSpec spec;
    // The second path is empty yet still takes a slot: the chunk must report two splatmaps, the
    // second without bytes, so that later splatmaps keep their index.
    spec.splatmaps = {"terrain/splat0.qvt", ""};
    spec.layers = {{"terrain/rock.qvt", "terrain/rock_n.qvt", "", 4.5f}};
    u32 i = add(spec);
    ASSERT_EQ(i, 0u);
    TerrainChunk* c = terrain_chunk_get(t.s, i);
    EXPECT_EQ(c->resolution, 17u);
    EXPECT_EQ(c->world_width, 64.0f);
    EXPECT_EQ(c->world_depth, 32.0f);
    EXPECT_EQ(c->origin_x, 5.0f);
    // 17 samples a side make 16 cells, and 64 / 16 = 4.
    EXPECT_FLOAT_EQ(c->cell_size_x, 4.0f);
    EXPECT_EQ(c->heights[5], 5 * 37);
    EXPECT_EQ(c->heights_bytes, 17u * 17 * 2);
    ASSERT_EQ(c->splatmap_count, 2u);
    EXPECT_EQ(c->splatmaps[0].length, (u32)sizeof png);
    EXPECT_EQ(c->splatmaps[0].srgb, 1u);
    EXPECT_EQ(c->splatmaps[1].bytes, nullptr) << "an empty path is no texture";
    ASSERT_EQ(c->layer_count, 1u);
    EXPECT_EQ(c->layers[0].uv_scale, 4.5f);
    EXPECT_EQ(c->layers[0].albedo.length, 8u);
    EXPECT_EQ(c->layers[0].albedo.srgb, 1u);
    EXPECT_EQ(c->layers[0].normal.length, 9u);
    EXPECT_EQ(c->layers[0].normal.srgb, 0u) << "normals are linear";
    EXPECT_EQ(c->layers[0].mask.bytes, nullptr);
    // The pyramid is checked after this update, which has to build it first. Entry 0 then spans
    // the whole chunk, from sample 0 to sample 288.
    terrain_test::update_on_lanes(t.s, 2);
    EXPECT_EQ(c->pyramid[0].min, 0);
    EXPECT_EQ(c->pyramid[0].max, (u16)(288 * 37));
}

TEST_F(TerrainAssetTest, extra_splatmaps_are_dropped_with_one_warning) {
    heightmap(5, 25);
    const char png[] = "img";
    texture("terrain/s.qvt", 4, 0, png, sizeof png);
    TerrainAssetSpec spec;
    // The same path ten times: repeated entries count separately towards the limit of 8.
    spec.splatmaps.assign(10, "terrain/s.qvt");
    TestLogCapture log;
    u32 i = add(spec);
    ASSERT_NE(i, TERRAIN_CHUNK_NONE);
    EXPECT_EQ(terrain_chunk_get(t.s, i)->splatmap_count, 8u);
    u32 warnings = 0;
    // Compares the whole message and adds 1 for a match, so a second warning or a changed wording
    // fails the test.
    for (auto& l : log.lines) warnings += l.message == "terrain: 10 splatmaps in asset, max is 8; dropping extras";
    EXPECT_EQ(warnings, 1u);
}

TEST_F(TerrainAssetTest, assets_that_break_the_limits_are_refused_whole) {
    const char png[] = "img";
    texture("terrain/a.qvt", 4, 0, png, sizeof png);
    TerrainLayerSpec layer = {"terrain/a.qvt", "", "", 1};
    // One refused asset: the heightmap to store, the spec to cook and a part of the error line
    // expected. Where the spec is at fault the heightmap is a valid 5 x 5, so the refusal cannot
    // come from its size.
    struct Case {
        const char* what;
        u32 res, samples;
        TerrainAssetSpec spec;
        const char* error;
    } cases[] = {
        {"short heightmap", 9, 80, {}, "terrain/height.qvt: heightmap holds 160 bytes, resolution 9 needs 162"},
        {"resolution 1", 1, 1, {}, "heightmap resolution must be at least 2, got 1"},
        {"heightmap of another type", 5, 25, {}, "BlobAssetRef type mismatch. Expected TextureBlobAsset"},
        {"missing heightmap", 5, 25, {}, "is not a loaded texture asset"},
        {"nine layers", 5, 25, {}, "9 layers exceeds the 8-layer shader fast path"},
        {"forty layers", 5, 25, {}, "32 layers exceeds the 8-layer shader fast path"},
        {"missing layer texture", 5, 25, {}, "layer mask 'terrain/none.qvt' is not a loaded texture asset"},
        {"infinite width", 5, 25, {}, "must be finite and positive"},
    };
    // Specs are altered after the table is built, one fault a case, so the other fields keep their
    // valid defaults.
    cases[2].spec.heightmap_typehash = blob_type_hash("MeshBlobAsset");
    cases[3].spec.heightmap = "terrain/elsewhere.qvt";
    cases[4].spec.layers.assign(9, layer);
    // The message expected for 40 layers says 32: the reported count stops there, while 9 is
    // reported as it is.
    cases[5].spec.layers.assign(40, layer);
    cases[6].spec.layers = {{"terrain/a.qvt", "", "terrain/none.qvt", 1}};
    cases[7].spec.world_width = INFINITY;
    std::vector<u16> kept(9);
    t.add(kept, 3, 1, 1, 1);  // slot 0 stays the only chunk
    for (const Case& k : cases) {
        // Stored again for each case because the resolutions differ, and before the log opens so
        // that its messages are not captured.
        heightmap(k.res, k.samples);
        TestLogCapture log;
        EXPECT_EQ(add(k.spec), TERRAIN_CHUNK_NONE) << k.what;
        EXPECT_TRUE(has_error(log, k.error)) << k.what << ": " << log.last();
        EXPECT_EQ(terrain_chunk_count(t.s), 1u) << k.what;
    }
}

// 3037000500² x 2 bytes wraps 64 bits to 290948384: a heightmap of that many bytes must still be
// refused, not read as 3037000500 samples a side. The image's bytes are never touched.
TEST(TerrainAssetSize, a_resolution_whose_byte_count_wraps_is_refused) {
    // The image alone takes about 291 MB of the asset heap, hence the larger reservation.
    terrain_test::TerrainAssets a(QV_MB(512));
    terrain_test::System t;
    const u32 resolution = 3037000500u, bytes = 290948384u;
    // Allocated and registered directly, since put() would copy from a source buffer of the same
    // size and touch all the memory.
    void* image = asset_heap_alloc(a.assets, bytes);
    ASSERT_NE(image, nullptr);
    asset_set_blob(a.assets, "terrain/huge.qvt.image", image, bytes, nullptr);
    u32 size = 0;
    auto texture = texture_blob("terrain/huge.qvt.image", resolution, 0, &size);
    a.put("terrain/huge.qvt", texture.data(), size, "TextureBlobAsset");
    TerrainAssetSpec spec;
    spec.heightmap = "terrain/huge.qvt";
    TerrainChunkDesc d = {};
    d.asset = a.terrain("terrain/t.qva", spec);
    d.assets = a.assets;
    TestLogCapture log;
    EXPECT_EQ(terrain_chunk_add(t.s, &d), TERRAIN_CHUNK_NONE);
    EXPECT_EQ(terrain_chunk_count(t.s), 0u);
    EXPECT_NE(log.last().find("heightmap holds 290948384 bytes, resolution 3037000500"), std::string::npos)
        << log.last();
}

// Flips, zeroes or sets bytes of a blob in place, more often in its first 256 bytes.
void mutate_blob(std::vector<u8>* b, Pcg32* g) {
    u32 n = 1 + pcg32_range_u32(g, 0, 6);
    for (u32 i = 0; i < n; i++) {
        // A draw of 0 opens the whole blob; other draws stay in the first 256 bytes, or in all of
        // a shorter blob. The limit can equal the size, so the range's upper end has to be
        // exclusive.
        u32 limit = pcg32_range_u32(g, 0, 3) ? (u32)std::min<size_t>(256, b->size()) : (u32)b->size();
        u32 at = pcg32_range_u32(g, 56, limit);  // the header is checked by the asset system first
        switch (pcg32_range_u32(g, 0, 4)) {
            case 0:
                (*b)[at] ^= (u8)(1u << pcg32_range_u32(g, 0, 8));
                break;
            case 1:
                (*b)[at] = 0;
                break;
            case 2:
                (*b)[at] = 0xFF;
                break;
            default:
                (*b)[at] = (u8)pcg32_next(g);
                break;
        }
    }
}

TEST_F(TerrainAssetTest, mutated_cooked_terrains_end_in_a_chunk_or_a_refusal) {
    // Stores the image that both seeds rely on. Its 33 * 33 * 2 = 2178 bytes are never mutated,
    // only the texture blob that describes them.
    heightmap(33, 33 * 33);
    const char png[] = "img";
    texture("terrain/a.qvt", 4, 1, png, sizeof png);
    TerrainAssetSpec spec;
    spec.splatmaps = {"terrain/a.qvt", "terrain/a.qvt"};
    spec.layers = {{"terrain/a.qvt", "terrain/a.qvt", "", 2}, {"", "", "terrain/a.qvt", 3}};
    u32 size = 0;
    auto words = terrain_blob(spec, &size);
    std::vector<u8> seed((u8*)words.data(), (u8*)words.data() + size);
    u32 tex_size = 0;
    // The path must match the ".image" name that texture() gave the heightmap's image, or the
    // unmutated seed would already be refused.
    auto tex_words = texture_blob("terrain/height.qvt.image", 33, 0, &tex_size);
    std::vector<u8> tex_seed((u8*)tex_words.data(), (u8*)tex_words.data() + tex_size);
    Pcg32 g;
    // The fixed seed repeats the same mutations on each run. One generator serves all rounds, so
    // reproducing round i means running those before it.
    pcg32_seed(&g, 98, 1);
    u32 added = 0, refused = 0;
    for (u32 i = 0; i < 600; i++) {
        // Fresh copies keep damage from piling up over the rounds.
        std::vector<u8> bytes = seed, tex = tex_seed;
        // Every third round damages the heightmap's texture blob, 200 of the 600; the rest damage
        // the terrain blob.
        if (i % 3 == 2) {
            mutate_blob(&tex, &g);
        } else {
            mutate_blob(&bytes, &g);
        }
        // Both blobs are stored in each round, so a texture damaged in the round before is
        // replaced by an intact one.
        put("terrain/height.qvt", tex.data(), tex_size, "TextureBlobAsset");
        const void* blob = put("terrain/t.qva", bytes.data(), size, "TerrainBlobAsset");
        // Holds because mutations start past the header. Refusals below therefore come from the
        // terrain's own checks, not from this one.
        ASSERT_EQ(asset_blob_check("terrain/t.qva", blob, size), 1u);
        TerrainChunkDesc d = {};
        d.asset = (const TerrainBlobAsset*)blob;
        d.assets = assets;
        TestLogCapture log;
        u32 index = terrain_chunk_add(t.s, &d);
        if (index == TERRAIN_CHUNK_NONE) {
            refused++;
            bool error = false;
            for (auto& l : log.lines) error = error || l.level == OS_LOG_ERROR;
            EXPECT_TRUE(error) << "a refusal says why (mutation " << i << ")";
            continue;
        }
        added++;
        // What was accepted stays inside what the assets hold: build it and query it.
        TerrainChunk* c = terrain_chunk_get(t.s, index);
        // The cast widens the product to 64 bits: in 32 bits a resolution of 65536 would square to
        // 0 and the check would pass for nothing.
        EXPECT_GE(c->heights_bytes, (u64)c->resolution * c->resolution * 2);
        EXPECT_LE(c->splatmap_count, 8u);
        EXPECT_LE(c->layer_count, 8u);
        terrain_test::update_on_lanes(t.s, 1);
        f32 y;
        // The result and y go unchecked, since mutated sizes may put the point off the chunk; what
        // matters is that the query stays within the heights.
        terrain_height_at(t.s, c->origin_x + 1, c->origin_z + 1, &y);
        // Frees the slot so that accepted chunks do not pile up over 600 rounds.
        terrain_chunk_remove(t.s, index);
    }
    // Guards against a loop that proves nothing: both outcomes must occur often.
    EXPECT_GT(added, 100u);
    EXPECT_GT(refused, 50u);
}

}  // namespace
