// The pipeline cache on lavapipe with validation on, its file in a temporary per-user folder:
// blobs saved at exit and found by the next run (the count in its log line), a foreign file
// ignored and rewritten, a failed replace that warns and leaves nothing behind, the background save
// after sixteen new blobs, and a blob no driver wrote that is dropped before the driver sees it
// and still gives a pipeline.
#include "gpu_pipeline_cache_test.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/internal/gpu_vulkan_compile.h"
#include "engine/gpu/internal/gpu_vulkan_pipeline_cache.h"
#include "gpu_test_thread.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_temp_dir.h"

namespace {

std::string read_all(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "<absent>";
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    fclose(f);
    return out;
}

void write_all(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

std::vector<std::string> folder_names(const std::string& folder) {
    std::vector<std::string> out;
    DIR* d = opendir(folder.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') out.push_back(e->d_name);
    if (d) closedir(d);
    return out;
}

struct GpuPipelineCache : GpuValidatedDeviceTest {
    // A per-user data folder of its own for the whole test (the device reads its cache from it);
    // declared before the variable that names it, so the variable is put back first.
    TestTempDir home{"qv_pipeline_cache"};
    TestEnv local{"LOCALAPPDATA", home.path.c_str()};
    TestArena arena;

    std::string path() const { return gpu_vk_pipeline_cache_path(); }
    std::string folder() const { return path().substr(0, path().rfind('/')); }
    // What the cache's build makes of these items with this run's identity.
    std::string file_of(const std::vector<GpuPipelineCacheItem>& items) {
        void* bytes = nullptr;
        u64 size = 0;
        if (!gpu_pipeline_cache_file_build(gpu_vk_pipeline_cache_identity(), nullptr, items.data(), (u32)items.size(),
                                           arena.get(), &bytes, &size))
            return "<none>";
        return std::string((const char*)bytes, size);
    }
    // The device shut down and made again; the log lines of the new start.
    std::vector<std::string> restart() {
        gpu_test_shutdown();
        TestLogCapture log;
        SetUp();
        std::vector<std::string> lines;
        for (auto& l : log.lines) lines.push_back(l.message);
        return lines;
    }
    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        for (auto& l : lines)
            if (l == line) return true;
        return false;
    }
    static std::string blob_of(u64 key) {
        const void* blob = nullptr;
        u32 size = 0;
        if (!gpu_vk_pipeline_cache_lookup(key, &blob, &size)) return "<none>";
        return std::string((const char*)blob, size);
    }
};

TEST_F(GpuPipelineCache, saved_blobs_are_found_by_the_next_run) {
    ASSERT_EQ(path(), home.path + "/test_gpu/pipeline_cache/vulkan.qva");
    std::vector<GpuPipelineCacheItem> items = gpu_cache_test_items();
    for (auto it = items.rbegin(); it != items.rend(); ++it) gpu_vk_pipeline_cache_store(it->key, it->blob, it->size);
    gpu_vk_pipeline_cache_store(0x20, "ignored", 7);  // a key already kept keeps its first blob
    EXPECT_EQ(blob_of(0x20), "a second pipeline");
    gpu_pipeline_cache_save();
    std::string saved = read_all(path());
    EXPECT_EQ(saved, file_of(items));
    EXPECT_EQ(folder_names(folder()), std::vector<std::string>{"vulkan.qva"});  // no temporary left

    std::vector<std::string> lines = restart();
    EXPECT_TRUE(has(lines, "vulkan: pipeline cache loaded from disk (3 entries)"));
    EXPECT_EQ(gpu_vk_pipeline_cache_stored(), 0u);
    for (const GpuPipelineCacheItem& it : items) EXPECT_EQ(blob_of(it.key), std::string((const char*)it.blob, it.size));
    EXPECT_EQ(blob_of(0x11), "<none>");
    // Every exit writes the file again, the loaded entries included.
    unlink(path().c_str());
    gpu_pipeline_cache_save();
    EXPECT_EQ(read_all(path()), saved);
}

TEST_F(GpuPipelineCache, a_foreign_or_damaged_file_is_ignored_and_rewritten) {
    GpuPipelineCacheIdentity other = *gpu_vk_pipeline_cache_identity();
    other.driver_version++;
    std::vector<GpuPipelineCacheItem> items = gpu_cache_test_items();
    void* bytes = nullptr;
    u64 size = 0;
    ASSERT_TRUE(gpu_pipeline_cache_file_build(&other, nullptr, items.data(), 3, arena.get(), &bytes, &size));
    std::string damaged = file_of(items);
    damaged[112 + 16] = 1;  // the first blob now starts inside the entry table
    for (const std::string& bad : {std::string((const char*)bytes, size), damaged, std::string(112, '\0')}) {
        write_all(path(), bad);
        std::vector<std::string> lines = restart();
        EXPECT_TRUE(has(lines, "vulkan: pipeline cache empty (0 entries)"));
        EXPECT_EQ(blob_of(0x10), "<none>");
    }
    gpu_vk_pipeline_cache_store(0x77, "mine", 4);
    gpu_pipeline_cache_save();
    EXPECT_EQ(read_all(path()), file_of({{0x77, "mine", 4}}));
}

TEST_F(GpuPipelineCache, a_failed_replace_warns_and_leaves_no_temporary) {
    ASSERT_EQ(mkdir(path().c_str(), 0700), 0);  // a folder in the file's place cannot be replaced
    gpu_vk_pipeline_cache_store(0x10, "blob", 4);
    TestLogCapture log;
    gpu_pipeline_cache_save();
    EXPECT_EQ(log.last(), "pipeline cache: could not replace " + path() + "; the next launch compiles what it misses");
    EXPECT_EQ(folder_names(folder()), std::vector<std::string>{"vulkan.qva"});
    rmdir(path().c_str());
}

TEST_F(GpuPipelineCache, sixteen_new_blobs_start_one_background_save) {
    char blob[8] = "blob #";
    for (u32 i = 0; i < GPU_PIPELINE_CACHE_SAVE_EVERY - 1; i++) {
        blob[6] = (char)('a' + i);
        gpu_vk_pipeline_cache_store(0x100 + i, blob, 7);
    }
    gpu_begin_frame();
    gpu_end_frame();
    EXPECT_EQ(gpu_vk_pipeline_cache_saving(), 0u);
    EXPECT_EQ(read_all(path()), "<absent>");
    // Not while compiles are held: the save would wait behind them.
    gpu_vk_pipeline_cache_store(0x1ff, "sixteenth", 9);
    gpu_hold_pipeline_compiles(true);
    gpu_begin_frame();
    gpu_end_frame();
    EXPECT_EQ(gpu_vk_pipeline_cache_saving(), 0u);
    gpu_hold_pipeline_compiles(false);
    gpu_begin_frame();
    EXPECT_EQ(gpu_vk_pipeline_cache_saving(), 1u);
    gpu_end_frame();
    // Its job writes on a compile thread; the next frames collect it.
    while (gpu_vk_pipeline_cache_saving()) {
        usleep(1000);
        gpu_begin_frame();
        gpu_end_frame();
    }
    EXPECT_EQ(gpu_vk_compile_queue()->slots_in_use, 0u);
    GpuPipelineCachePayload p;
    std::string saved = read_all(path());
    ASSERT_EQ(gpu_pipeline_cache_file_check(saved.data(), saved.size(), gpu_vk_pipeline_cache_identity(), &p),
              (u32)GPU_CACHE_FILE_OK);
    EXPECT_EQ(p.count, GPU_PIPELINE_CACHE_SAVE_EVERY);
    // Nothing new since: no second save.
    gpu_begin_frame();
    EXPECT_EQ(gpu_vk_pipeline_cache_saving(), 0u);
    gpu_end_frame();
}

GpuPipelineDesc splash_desc(u32 async) {
    GpuPipelineDesc d = *gpu_shader_splash();
    d.depth_test = 0;
    d.cull_mode = GPU_CULL_NONE;
    d.compile_async = async;
    return d;
}

TEST_F(GpuPipelineCache, a_blob_the_driver_cannot_use_still_gives_a_pipeline) {
    GpuPipelineDesc d = splash_desc(0);
    GpuPipeline first = gpu_make_pipeline(&d);
    ASSERT_NE(first, 0u);
    u64 key = gpu_vk_pipeline_get(first)->key;
    gpu_destroy_pipeline(first);
    // Bytes no driver wrote, under the pipeline's own key: their header names no device, so they
    // are dropped before the driver sees them (said once) and the pipeline is compiled without.
    std::string junk(256, '\x5a');
    gpu_vk_pipeline_cache_store(key, junk.data(), (u32)junk.size());
    u32 stored = gpu_vk_pipeline_cache_stored();
    TestLogCapture log;
    for (u32 async : {0u, 1u}) {
        GpuPipelineDesc again = splash_desc(async);
        GpuPipeline p = gpu_make_pipeline(&again);
        ASSERT_NE(p, 0u);
        while (gpu_pipeline_status(p) == GPU_PIPELINE_COMPILING) usleep(1000);
        EXPECT_EQ(gpu_pipeline_status(p), (u32)GPU_PIPELINE_READY) << async;
        EXPECT_EQ(gpu_vk_pipeline_get(p)->key, key);
        gpu_destroy_pipeline(p);
    }
    u32 dropped = 0;
    for (auto& l : log.lines) dropped += l.message.find("was not made by this device") != std::string::npos;
    EXPECT_EQ(dropped, 1u);
    // The key keeps its first blob: nothing is stored again.
    EXPECT_EQ(gpu_vk_pipeline_cache_stored(), stored);
    EXPECT_EQ(blob_of(key), junk);
    // What the driver writes does fit: the header of an empty cache names this device.
    GpuDevice* device = gpu_vk_device();
    VkPipelineCacheCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    VkPipelineCache cache = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreatePipelineCache(device->device, &ci, nullptr, &cache), VK_SUCCESS);
    size_t size = 0;
    vkGetPipelineCacheData(device->device, cache, &size, nullptr);
    std::vector<u8> header(size);
    vkGetPipelineCacheData(device->device, cache, &size, header.data());
    vkDestroyPipelineCache(device->device, cache, nullptr);
    EXPECT_TRUE(gpu_pipeline_cache_blob_fits(header.data(), (u32)size, gpu_vk_pipeline_cache_identity()));
}

}  // namespace
