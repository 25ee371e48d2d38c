// The terrain's dependency walk: heightmap, splatmaps, layer maps grouped by kind, grass textures
// and the models of grass levels that are not generated billboards; handles back into place.
#include "engine/assets/asset_terrain.h"

#include <array>

#include "engine/assets/asset_test_support.h"

namespace {

struct AtGrass {
    std::string albedo, density;
    std::vector<std::pair<std::string, u32>> lods;  // model path, generate_billboard
};

struct AtTerrain {
    std::string heightmap;
    std::vector<std::string> splatmaps;
    std::vector<std::array<std::string, 3>> layers;  // albedo, normal, mask
    std::vector<AtGrass> grass;
};

// The blob, and where each reference of the walk lies, in walk order (empty ones included, with
// their flag), so the finalize's writes can be read back.
struct AtBuilt {
    std::string bytes;
    std::vector<u32> refs;  // blob offset of each reference, walk order
    std::vector<bool> listed;
};

AtBuilt at_build(const AtTerrain& t) {
    TestOffsetBlob blob(sizeof(TerrainBlobAsset));
    std::vector<std::pair<u8*, bool>> refs;
    auto ref = [&](u8* at, const std::string& path, bool listed) {
        blob.text(at, path);
        const u64 cooked = 0x99;
        memcpy(at + offsetof(BlobAssetRef, handle), &cooked, sizeof cooked);
        refs.push_back({at, listed && !path.empty()});
    };
    ref(blob.root + offsetof(TerrainBlobAsset, heightmap), t.heightmap, true);
    u8* splats = blob.array(blob.root, offsetof(TerrainBlobAsset, splatmaps), sizeof(TerrainSplatmapBlob),
                            "TerrainSplatmapBlob", (u32)t.splatmaps.size());
    for (size_t i = 0; i < t.splatmaps.size(); i++) ref(splats + i * sizeof(TerrainSplatmapBlob), t.splatmaps[i], true);
    u8* layers = blob.array(blob.root, offsetof(TerrainBlobAsset, layers), sizeof(TerrainLayerBlob), "TerrainLayerBlob",
                            (u32)t.layers.size());
    for (u32 k = 0; k < 3; k++)
        for (size_t i = 0; i < t.layers.size(); i++)
            ref(layers + i * sizeof(TerrainLayerBlob) + k * 24, t.layers[i][k], true);
    u8* grass = blob.array(blob.root, offsetof(TerrainBlobAsset, grass_types), sizeof(TerrainGrassTypeBlob),
                           "TerrainGrassTypeBlob", (u32)t.grass.size());
    for (size_t g = 0; g < t.grass.size(); g++) {
        u8* type = grass + g * sizeof(TerrainGrassTypeBlob);
        ref(type + offsetof(TerrainGrassTypeBlob, albedo), t.grass[g].albedo, true);
        ref(type + offsetof(TerrainGrassTypeBlob, density_map), t.grass[g].density, true);
        u8* lods = blob.array(type, offsetof(TerrainGrassTypeBlob, lods), sizeof(TerrainGrassLodBlob),
                              "TerrainGrassLodBlob", (u32)t.grass[g].lods.size());
        for (size_t l = 0; l < t.grass[g].lods.size(); l++) {
            u8* lod = lods + l * sizeof(TerrainGrassLodBlob);
            memcpy(lod + offsetof(TerrainGrassLodBlob, generate_billboard), &t.grass[g].lods[l].second, 4);
            ref(lod, t.grass[g].lods[l].first, t.grass[g].lods[l].second == 0);
        }
    }
    AtBuilt out;
    out.bytes = blob.finish("TerrainBlobAsset");
    for (auto& r : refs) {
        out.refs.push_back(blob_builder_offset_of(&blob.b, r.first));
        out.listed.push_back(r.second);
    }
    return out;
}

}  // namespace

TEST(AssetTerrain, dependencies_follow_the_walk_and_handles_return_to_their_fields) {
    struct Case {
        const char* what;
        AtTerrain terrain;
        std::vector<std::string> expect;
    } cases[] = {
        {"empty terrain: ready at once", {}, {}},
        {"empty heightmap: the first splatmap leads", {"", {"s/0", "s/1"}, {}, {}}, {"s/0", "s/1"}},
        {"layer maps grouped by kind",
         {"/h", {}, {{"a0", "n0", "m0"}, {"a1", "n1", "m1"}}, {}},
         {"h", "a0", "a1", "n0", "n1", "m0", "m1"}},
        {"empty layer maps skipped", {"h", {}, {{"a0", "", "m0"}, {"", "n1", ""}}, {}}, {"h", "a0", "n1", "m0"}},
        {"billboard level lists no model",
         {"", {}, {}, {{"g/alb", "g/den", {{"g/lod0", 0}, {"g/lod1", 1}, {"g/lod2", 0}}}, {"", "g2/den", {}}}},
         {"g/alb", "g/den", "g/lod0", "g/lod2", "g2/den"}},
    };
    for (const Case& c : cases) {
        AtBuilt built = at_build(c.terrain);
        TestDepResult r = test_run_deps(terrain_deps, built.bytes);
        EXPECT_EQ(r.error, "") << c.what;
        EXPECT_EQ(r.paths, c.expect) << c.what;
        // Every listed reference takes its handle in order; the others, and the last listed one
        // (one handle short), keep the cooked value.
        std::vector<AssetHandle> handles;
        for (size_t i = 0; i + 1 < c.expect.size(); i++) handles.push_back(1000 + i);
        TestAlignedBlob done = test_run_finalize(terrain_finalize, built.bytes, handles);
        u64 next = 0;
        for (size_t i = 0; i < built.refs.size(); i++) {
            u64 want = built.listed[i] && next < handles.size() ? handles[next++] : 0x99;
            EXPECT_EQ(done.handle_at(built.refs[i] + offsetof(BlobAssetRef, handle)), want) << c.what << " ref " << i;
        }
    }
}

TEST(AssetTerrain, a_grass_level_array_past_the_blob_end_is_refused) {
    AtBuilt built = at_build({"h", {}, {}, {{"g/a", "", {{"g/m", 0}}}}});
    // The level array's byte size sits in the grass type's BlobPtr; find it by its element size.
    TestAlignedBlob blob(built.bytes);
    const TerrainBlobAsset* t = (const TerrainBlobAsset*)blob.data();
    u32 grass_at = (u32)((const u8*)&t->grass_types - blob.data()) + (u32)t->grass_types.offset;
    u32 size_field = grass_at + offsetof(TerrainGrassTypeBlob, lods) + offsetof(BlobPtr, size);
    const u32 huge = sizeof(TerrainGrassLodBlob) * 100000;
    memcpy(built.bytes.data() + size_field, &huge, sizeof huge);
    TestDepResult r = test_run_deps(terrain_deps, built.bytes);
    EXPECT_NE(r.error, "");
    EXPECT_TRUE(r.paths.empty());
}
