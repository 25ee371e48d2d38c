// Cooked terrains for tests: TerrainBlobAsset and TextureBlobAsset bytes built field by field, and
// a real asset system holding them with the image assets their textures name.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "material_blob_test_util.h"
#include "terrain_test_util.h"

namespace terrain_test {

// Paths of one layer's textures. Use "" for no texture, never null, because put_ref takes strlen
// of each. The strings are borrowed and must live until the blob is built.
struct TerrainLayerSpec {
    const char* albedo;
    const char* normal;
    const char* mask;
    f32 uv_scale;
};

// The defaults describe a valid terrain without splatmaps or layers, provided a heightmap is
// stored under the default path. Tests change just the fields they are about.
struct TerrainAssetSpec {
    const char* heightmap = "terrain/height.qvt";
    u32 heightmap_typehash = 0;  // 0: TextureBlobAsset
    f32 world_width = 64, world_depth = 32, height_scale = 100;
    std::vector<const char*> splatmaps;
    std::vector<TerrainLayerSpec> layers;
};

// Writes a reference in place: the path at its start, then two words copied from type_size on, so
// the type hash must directly follow that field in BlobAssetRef. A typehash of 0 stands for
// TextureBlobAsset.
inline void put_ref(BlobBuilder* b, void* ref, const char* path, u32 typehash) {
    blob_builder_string(b, (StringBlob*)ref, path, (u32)strlen(path));
    u32 words[2] = {160, typehash ? typehash : blob_type_hash("TextureBlobAsset")};
    memcpy((u8*)ref + offsetof(BlobAssetRef, type_size), words, sizeof words);
}

// The finished blob and its size (from its header).
inline std::vector<u64> finish_blob(BlobBuilder* b, Arena* arena, void* header, const char* type, u32* size) {
    std::vector<u64> out = test_blob_finish(b, (BlobAssetHeader*)header, type, arena);
    *size = (u32)((const BlobAssetHeader*)out.data())->asset_size;
    return out;
}

// Fields are written through t, s and l after further allocations, so this relies on the builder
// not moving what it has already handed out. Values are not validated, which lets tests cook
// broken terrains.
inline std::vector<u64> terrain_blob(const TerrainAssetSpec& d, u32* size) {
    TestBlobThread main_thread;
    Arena* arena = arena_create(QV_MB(8), QV_KB(64), __FILE__, __LINE__);
    BlobBuilder b;
    blob_builder_init(&b, arena, (u32)QV_KB(64));
    auto* t = (TerrainBlobAsset*)blob_builder_alloc(&b, sizeof(TerrainBlobAsset), 8);
    put_ref(&b, &t->heightmap, d.heightmap, d.heightmap_typehash);
    t->world_width = d.world_width;
    t->world_depth = d.world_depth;
    t->height_scale = d.height_scale;
    auto* s =
        (TerrainSplatmapBlob*)blob_builder_alloc_array(&b, &t->splatmaps, sizeof(TerrainSplatmapBlob), 8,
                                                       blob_type_hash("TerrainSplatmapBlob"), (u32)d.splatmaps.size());
    // Splatmap and layer references always get the texture type; the heightmap alone can be given
    // another one.
    for (size_t i = 0; i < d.splatmaps.size(); i++) put_ref(&b, &s[i].texture, d.splatmaps[i], 0);
    auto* l = (TerrainLayerBlob*)blob_builder_alloc_array(&b, &t->layers, sizeof(TerrainLayerBlob), 4,
                                                          blob_type_hash("TerrainLayerBlob"), (u32)d.layers.size());
    for (size_t i = 0; i < d.layers.size(); i++) {
        put_ref(&b, &l[i].albedo, d.layers[i].albedo, 0);
        put_ref(&b, &l[i].normal, d.layers[i].normal, 0);
        put_ref(&b, &l[i].mask, d.layers[i].mask, 0);
        l[i].uv_scale = d.layers[i].uv_scale;
    }
    return finish_blob(&b, arena, &t->header, "TerrainBlobAsset", size);
}

// Describes a square texture, width being used for both sides. The image is recorded by path and
// neither looked up nor measured, so a blob may claim a size its image does not have.
inline std::vector<u64> texture_blob(const char* image, u32 width, u32 srgb, u32* size) {
    TestBlobThread main_thread;
    Arena* arena = arena_create(QV_MB(1), QV_KB(64), __FILE__, __LINE__);
    BlobBuilder b;
    blob_builder_init(&b, arena, (u32)QV_KB(4));
    auto* t = (TextureBlobAsset*)blob_builder_alloc(&b, sizeof(TextureBlobAsset), 8);
    blob_builder_string(&b, &t->image.path, image, (u32)strlen(image));
    t->width = t->height = width;
    t->is_srgb = srgb;
    return finish_blob(&b, arena, &t->header, "TextureBlobAsset", size);
}

// An asset system of no built-in types holding what the tests put into it.
struct TerrainAssets {
    AssetSystem* assets = nullptr;
    // `reserve`: the system heap's reservation (0: the default).
    explicit TerrainAssets(u64 reserve = 0) {
        AssetSystemCreateDesc d = {};
        d.no_builtin_types = 1;
        d.reserve_size = reserve;
        assets = asset_system_create(&d);
    }
    // Pointers returned by put() and terrain() must not be used after this, so chunks built on
    // them have to go first.
    ~TerrainAssets() { asset_system_destroy(assets); }
    // Copies the bytes into the system's heap, so the caller's buffer may go afterwards, and
    // returns the address the system holds for the new asset. A null type marks raw data such as
    // an image.
    const void* put(const char* path, const void* bytes, u32 size, const char* type) {
        void* data = asset_heap_alloc(assets, size);
        memcpy(data, bytes, size);
        return asset_get_blob(assets, asset_set_blob(assets, path, data, size, type));
    }
    // A texture asset over an image asset of `bytes` (heights or encoded image bytes).
    void texture(const char* path, u32 width, u32 srgb, const void* bytes, u32 len) {
        // The image gets a path of its own derived from the texture's: "terrain/a.qvt" reads from
        // "terrain/a.qvt.image".
        std::string image = std::string(path) + ".image";
        put(image.c_str(), bytes, len, nullptr);
        u32 size = 0;
        auto blob = texture_blob(image.c_str(), width, srgb, &size);
        put(path, blob.data(), size, "TextureBlobAsset");
    }
    // The result points at the stored copy, not at the local blob, so it outlives this call and
    // can go straight into a TerrainChunkDesc.
    const TerrainBlobAsset* terrain(const char* path, const TerrainAssetSpec& spec) {
        u32 size = 0;
        auto blob = terrain_blob(spec, &size);
        return (const TerrainBlobAsset*)put(path, blob.data(), size, "TerrainBlobAsset");
    }
};

}  // namespace terrain_test
