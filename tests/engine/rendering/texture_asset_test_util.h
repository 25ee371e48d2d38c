// Texture assets for the renderer's tests: a whole renderer with an asset system of no built-in
// types on lavapipe, an RGBA8 KTX file of counting texels, and a cooked texture asset over an
// image asset, both put into the asset system.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/assets.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "lib/blob_asset.h"
#include "lib/image/ktx.h"
#include "renderer_test_util.h"
#include "support/test_arena.h"

struct RendererAssetsFixture : GpuValidatedDeviceTest {
    RendererState* r = nullptr;
    AssetSystem* assets = nullptr;
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        AssetSystemCreateDesc ad = {};
        ad.no_builtin_types = 1;
        assets = asset_system_create(&ad);
        RendererInitDesc d = {};
        d.output_width = 64;
        d.output_height = 32;
        r = renderer_init(&d);
    }
    void TearDown() override {
        renderer_shutdown(r);
        asset_system_destroy(assets);
        GpuValidatedDeviceTest::TearDown();
    }
};

// A texture asset `base`.qvt over `image`, copied into the asset heap as `base`.img.
inline AssetHandle texture_asset_put(AssetSystem* assets, const std::string& base, const std::vector<u8>& image,
                                     u32 format, u32 width, u32 height) {
    void* bytes = asset_heap_alloc(assets, image.size());
    memcpy(bytes, image.data(), image.size());
    AssetHandle image_asset = asset_set_blob(assets, (base + ".img").c_str(), bytes, (u32)image.size(), "u8");
    TestArena arena;
    BlobBuilder b;
    blob_builder_init(&b, arena.arena, 0);
    auto* t = (TextureBlobAsset*)blob_builder_alloc(&b, sizeof(TextureBlobAsset), 8);
    t->image.handle = image_asset;
    t->format = format;
    t->width = width;
    t->height = height;
    blob_write_header(&t->header, &b, "TextureBlobAsset");
    void* record = asset_heap_alloc(assets, b.size);
    u32 size = b.size;
    blob_builder_finish_into(&b, record);
    return asset_set_blob(assets, (base + ".qvt").c_str(), record, size, "TextureBlobAsset");
}

// An RGBA8 KTX file of one w x h level whose texels count up from `seed`.
inline std::vector<u8> texture_ktx(u32 w, u32 h, u8 seed, std::vector<u8>* texels) {
    std::vector<u8> file(ktx_rgba8_file_size(w, h, 1));
    u64 offsets[1];
    ktx_rgba8_write_header(file.data(), w, h, 1, 0, offsets);
    texels->resize((size_t)w * h * 4);
    for (size_t i = 0; i < texels->size(); ++i) (*texels)[i] = (u8)(seed + i * 7);
    memcpy(file.data() + offsets[0], texels->data(), texels->size());
    return file;
}
