// Textures from cooked texture assets on lavapipe with validation: queued KTX files begun one per
// frame under a 1-byte budget and read back texel-exact, one queue entry per asset, the cache
// returning the same texture, an R16 image of the wrong size refused with its message, raw R16
// made at once by the queue call, the model import's readiness hook filled at start-up, and the
// frame an upload begins in by when it was queued, on one lane and on three.
#include "engine/rendering/renderer_texture_asset.h"

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/assets/assets.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/assets/import/model_import.h"
#include "engine/assets/tex_mipgen/tex_cpu.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_settings.h"
#include "lib/blob_asset.h"
#include "lib/image/ktx.h"
#include "lib/lane_barrier.h"
#include "lib/lane_plan.h"
#include "lib/multicore_runtime.h"
#include "lib/thread_context.h"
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
    // The first frame saw an empty queue the frame before: it begins nothing.
    update();
    u32 none = 1;
    EXPECT_EQ(renderer_texture_upload_stats(r, &none), 0u);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(renderer_texture_uploads_pending(r), 3u);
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
    AssetHandle no_asset = 1;
    EXPECT_EQ(renderer_texture_cache_entry(r, 3, &no_asset), 0u);
    EXPECT_EQ(no_asset, 0u);
}

namespace {

std::function<void(u32)>& lane_fn() {
    static std::function<void(u32)> fn;
    return fn;
}

struct QueueInDraw {
    RendererState* r;
    AssetSystem* assets;
    AssetHandle asset;
    u32 armed;
    u64 queued_in;  // frame_counter of the frame whose draw queued it
};

}  // namespace

// Whether a frame begins uploads is what the frame before left in the queue, read alike by every
// lane: one queued before frame 1 begins (and lands in the cache) in frame 2, one a feature queues
// while frame 1 draws in frame 3, with one lane as with three.
TEST_F(RendererTextureAssetTest, queued_uploads_begin_in_the_frame_after_the_one_that_saw_them) {
    static QueueInDraw in_draw;
    in_draw = {r, assets, 0, 0, 0};
    RendererFeatureDesc fd = {};
    fd.name = "queue_in_draw";
    fd.record[RENDERER_PHASE_OVERLAY] = [](RendererState*, RendererPhaseContext*, void*) {
        if (!in_draw.armed) return;
        in_draw.armed = 0;
        in_draw.queued_in = in_draw.r->frame_counter;
        EXPECT_EQ(renderer_texture_queue_upload(in_draw.r, in_draw.assets, in_draw.asset), 1);
    };
    ASSERT_NE(renderer_add_feature(r, &fd), 0u);
    // The overlay phase draws when the frame has an output and its final has compiled.
    GpuRenderTarget output = renderer_test_float_output(64, 32, "upload timing output");
    ASSERT_NE(output, 0u);
    renderer_set_output_target(r, output, 64, 32);
    i32 row;
    MaterialHandle final_material;
    GpuPipeline final_pipeline;
    renderer_final_choose(r, &row, &final_material, &final_pipeline);
    ASSERT_TRUE(renderer_test_wait_ready(final_pipeline));
    struct Case {
        const char* what;
        u32 during_draw, lanes, begun_in;
    };
    const Case cases[] = {
        {"before frame 1, one lane", 0, 1, 2},
        {"before frame 1, three lanes", 0, 3, 2},
        {"while frame 1 draws, one lane", 1, 1, 3},
        {"while frame 1 draws, three lanes", 1, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> texels;
        AssetHandle h = put_texture(texture_ktx(8, 4, (u8)next, &texels), 8 /* RGBA8 */, 8, 4);
        u64 first = r->frame_counter;
        if (c.during_draw) {
            in_draw.asset = h;
            in_draw.armed = 1;
        } else {
            ASSERT_EQ(renderer_texture_queue_upload(r, assets, h), 1);
        }
        u32 begun_in = 0, cached_in = 0;
        lane_fn() = [&](u32) {
            Camera camera = {};
            RendererBeginFrameDesc begin = {};
            begin.camera = &camera;
            for (u32 f = 1; f <= 4; f++) {
                if (is_main_thread()) gpu_begin_frame();
                LANE_SYNC();
                renderer_update(r, &begin);
                if (is_main_thread()) {
                    gpu_end_frame();
                    u32 count = 0;
                    renderer_texture_upload_stats(r, &count);
                    if (count && !begun_in) begun_in = f;
                    if (renderer_texture_cached(r, h) && !cached_in) cached_in = f;
                }
                LANE_SYNC();
            }
        };
        LanePlan plan = {};
        plan.lanes = plan.threads = c.lanes;
        mcr_run(&plan, QV_MB(16), QV_KB(64), [](u32 slot) { lane_fn()(slot); });
        lane_fn() = nullptr;
        if (c.during_draw) {
            EXPECT_EQ(in_draw.queued_in, first) << "queued while frame 1 drew";
        }
        EXPECT_EQ(begun_in, c.begun_in);
        EXPECT_EQ(cached_in, c.begun_in);
        EXPECT_EQ(renderer_texture_uploads_pending(r), 0u);
    }
    gpu_wait_idle();
    renderer_set_output_target(r, 0, 0, 0);
    gpu_destroy_render_target(output);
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

// A queued upload reads its asset's bytes when it begins: a hot reload that replaced the image
// uploads the new file, an asset unloaded while queued leaves the queue without a texture (the
// bytes seen at queue time were freed either way).
TEST_F(RendererTextureAssetTest, queued_uploads_follow_a_replaced_image_and_drop_an_unloaded_asset) {
    struct Case {
        const char* what;
        bool replace;  // else both assets are released
    };
    const Case cases[] = {{"image replaced by a larger file", true}, {"texture and image released", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> old_texels, new_texels;
        AssetHandle h = put_texture(texture_ktx(8, 4, 3, &old_texels), 8 /* RGBA8 */, 8, 4);
        AssetHandle image = ((const TextureBlobAsset*)asset_get_blob(assets, h))->image.handle;
        ASSERT_EQ(renderer_texture_queue_upload(r, assets, h), 1);
        if (c.replace) {
            std::vector<u8> file = texture_ktx(16, 8, 90, &new_texels);
            void* bytes = asset_heap_alloc(assets, file.size());
            memcpy(bytes, file.data(), file.size());
            asset_replace_data(assets, image, bytes, (u32)file.size());
        } else {
            asset_release(assets, h);
            asset_release(assets, image);
        }
        TestLogCapture log;
        update();
        update();
        EXPECT_EQ(renderer_texture_uploads_pending(r), 0u);
        EXPECT_EQ(renderer_texture_cached(r, h), c.replace);
        for (const TestLogCapture::Line& line : log.lines) EXPECT_NE(line.level, OS_LOG_ERROR) << line.message;
        if (!c.replace) continue;
        gpu_wait_idle();
        std::vector<u8> got(new_texels.size());
        ASSERT_EQ(gpu_read_texture(renderer_texture_from_asset(r, assets, h), 0, 0, got.data(), (u32)got.size()), 1u);
        EXPECT_EQ(got, new_texels);
    }
}

// A queued KTX file that a material meanwhile made at once (the readiness hook, a material's
// texture) is in the cache when its upload would begin: the queue drops it, so the asset keeps
// one texture and no second copy of the file is uploaded.
TEST_F(RendererTextureAssetTest, a_queued_file_made_at_once_before_its_upload_keeps_one_texture) {
    std::vector<u8> texels;
    AssetHandle h = put_texture(texture_ktx(8, 4, 7, &texels), 8 /* RGBA8 */, 8, 4);
    ASSERT_EQ(renderer_texture_queue_upload(r, assets, h), 1);
    GpuTexture now = renderer_texture_from_asset(r, assets, h);
    ASSERT_NE(now, 0u);
    EXPECT_EQ(renderer_texture_cache_count(r), 1u);
    u32 uploads = 0;
    for (u32 frame = 0; frame < 3; ++frame) {
        update();
        u32 count = 0;
        renderer_texture_upload_stats(r, &count);
        uploads += count;
    }
    EXPECT_EQ(renderer_texture_uploads_pending(r), 0u);
    EXPECT_EQ(uploads, 0u);
    EXPECT_EQ(renderer_texture_cache_count(r), 1u);
    EXPECT_EQ(renderer_texture_from_asset(r, assets, h), now);
    gpu_wait_idle();
    std::vector<u8> got(texels.size());
    ASSERT_EQ(gpu_read_texture(now, 0, 0, got.data(), (u32)got.size()), 1u);
    EXPECT_EQ(got, texels);
}
