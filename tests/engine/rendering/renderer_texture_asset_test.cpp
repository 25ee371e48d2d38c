// Textures from cooked texture assets on lavapipe with validation: queued KTX files begun one per
// frame under a 1-byte budget and read back texel-exact, one queue entry per asset, the cache
// returning the same texture, an R16 image of the wrong size refused with its message, raw R16
// made at once by the queue call, and the model import's readiness hook filled at start-up.
#include "engine/rendering/renderer_texture_asset.h"

#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/assets.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/assets/import/model_import.h"
#include "engine/assets/tex_mipgen/tex_cpu.h"
#include "lib/blob_asset.h"
#include "lib/image/ktx.h"
#include "renderer_test_util.h"
#include "support/test_arena.h"
#include "texture_asset_test_util.h"

namespace {

struct RendererTextureAssetTest : RendererAssetsFixture {
    u32 next = 0;
    void update() { renderer_test_gpu_frame(r); }
    AssetHandle put_texture(const std::vector<u8>& image, u32 format, u32 width, u32 height) {
        return texture_asset_put(assets, "/tex/" + std::to_string(next++), image, format, width, height);
    }
};

}  // namespace

TEST_F(RendererTextureAssetTest, queued_ktx_files_upload_one_a_frame_under_a_small_budget_and_read_back_exact) {
    std::vector<u8> texels[3];
    AssetHandle handles[3];
    for (u32 i = 0; i < 3; ++i) {
        handles[i] = put_texture(texture_ktx(8, 4, (u8)(i * 50), &texels[i]), 8 /* RGBA8 */, 8, 4);
        ASSERT_EQ(renderer_texture_queue_upload(r, assets, handles[i]), 1);
    }
    EXPECT_EQ(renderer_texture_queue_upload(r, assets, handles[1]), 1);  // already queued: one entry
    EXPECT_EQ(renderer_texture_uploads_pending(r), 3u);
    r->texture_cache->budget = 1;
    for (u32 frame = 0; frame < 3; ++frame) {
        update();
        u32 count = 0;
        EXPECT_EQ(renderer_texture_upload_stats(r, &count), ktx_rgba8_file_size(8, 4, 1));
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(renderer_texture_uploads_pending(r), 2u - frame);
        EXPECT_TRUE(renderer_texture_cached(r, handles[frame]));
    }
    gpu_wait_idle();
    for (u32 i = 0; i < 3; ++i) {
        AssetHandle asset = 0;
        GpuTexture t = renderer_texture_cache_entry(r, i, &asset);
        EXPECT_EQ(asset, handles[i]);
        std::vector<u8> got(texels[i].size());
        ASSERT_EQ(gpu_read_texture(t, 0, 0, got.data(), (u32)got.size()), 1u);
        EXPECT_EQ(got, texels[i]);
    }
    AssetHandle none = 1;
    EXPECT_EQ(renderer_texture_cache_entry(r, 3, &none), 0u);
    EXPECT_EQ(none, 0u);
}

TEST_F(RendererTextureAssetTest, made_at_once_textures_are_cached_and_bad_r16_sizes_are_refused) {
    EXPECT_EQ(model_import_texture_ready(), &renderer_texture_asset_ready);
    std::vector<u8> r16(64 * 32 * 2, 0x11);
    AssetHandle good = put_texture(r16, TEX_FORMAT_RAW_R16, 64, 32);
    // Not KTX: the queue call makes it at once.
    EXPECT_EQ(renderer_texture_queue_upload(r, assets, good), 1);
    EXPECT_TRUE(renderer_texture_cached(r, good));
    EXPECT_EQ(renderer_texture_uploads_pending(r), 0u);
    GpuTexture first = renderer_texture_from_asset(r, assets, good);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(renderer_texture_from_asset(r, assets, good), first);
    EXPECT_TRUE(renderer_texture_asset_ready(r, assets, good));
    EXPECT_EQ(renderer_texture_cache_count(r), 1u);

    r16.resize(4095);
    AssetHandle bad = put_texture(r16, TEX_FORMAT_RAW_R16, 64, 32);
    TestLogCapture log;
    EXPECT_EQ(renderer_texture_from_asset(r, assets, bad), 0u);
    EXPECT_EQ(log.last(), "renderer: R16 texture is 4095 bytes, expected 64x32");
    EXPECT_FALSE(renderer_texture_asset_ready(r, assets, bad));
    EXPECT_FALSE(renderer_texture_asset_ready(nullptr, assets, good));
    EXPECT_EQ(renderer_texture_cache_count(r), 1u);
}
