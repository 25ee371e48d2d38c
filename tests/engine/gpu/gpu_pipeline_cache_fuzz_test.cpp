// Drives the pipeline cache file's fuzz entry (gpu_pipeline_cache_fuzz.cpp) with a fixed-seed
// mutation loop over files the cache's own build writes: byte flips, cuts, repeats, and words of
// the header and entry table set to edge values.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "gpu_pipeline_cache_test.h"
#include "lib/data/fuzz_mutate.h"
#include "support/test_arena.h"
#include "support/test_main_thread.h"

int gpu_pipeline_cache_fuzz_one(const uint8_t* data, size_t size);
extern u32 g_gpu_cache_fuzz_accepted;

namespace {

const char k_bytes[] = {0, 1, 2, 8, 16, 0x10, 0x20, 0x30, 0x70, (char)0x7f, (char)0x80, (char)0xff};
const u32 k_words[] = {0, 1, 8, 16, 56, 112, 0x7fffffffu, 0x80000000u, 0xfffffff0u, 0xffffffffu};

}  // namespace

TEST(GpuPipelineCacheFuzz, seeded_mutations_of_saved_files) {
    TestMainThread main_thread;
    TestArena arena;
    GpuPipelineCacheIdentity id = gpu_cache_test_identity();
    std::vector<GpuPipelineCacheItem> items = gpu_cache_test_items();
    Pcg32 g;
    pcg32_seed(&g, 0x9ca7e5u, 3);
    g_gpu_cache_fuzz_accepted = 0;
    for (u32 n = 0; n <= items.size(); n++) {
        void* bytes = nullptr;
        u64 size = 0;
        std::string seed;
        if (gpu_pipeline_cache_file_build(&id, nullptr, items.data(), n, arena.get(), &bytes, &size))
            seed.assign((const char*)bytes, size);
        else
            seed.assign(112, '\0');
        std::string body = seed, input;
        for (u32 i = 0; i <= 10000; i++) {
            // Mostly with the sizes fixed up, so that cuts and repeats reach the entry table.
            char fix = pcg32_range_u32(&g, 0, 4) ? 3 : (char)pcg32_range_u32(&g, 0, 3);
            input = std::string(1, fix) + body;
            gpu_pipeline_cache_fuzz_one((const uint8_t*)input.data(), input.size());
            if (pcg32_range_u32(&g, 0, 12) == 0) body = seed;
            if (pcg32_range_u32(&g, 0, 3) == 0 && body.size() >= 4) {
                u32 at = pcg32_range_u32(&g, 0, (u32)body.size() / 4) * 4;
                u32 w = k_words[pcg32_range_u32(&g, 0, sizeof k_words / sizeof k_words[0])];
                memcpy(&body[at], &w, 4);
            } else {
                fuzz_mutate(&body, &g, k_bytes, sizeof k_bytes, 4096);
            }
        }
    }
    // A good share of the mutated files passes the header and reaches the entry table.
    EXPECT_GT(g_gpu_cache_fuzz_accepted, 1000u);
}
