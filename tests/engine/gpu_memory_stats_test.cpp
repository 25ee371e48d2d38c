// The GPU memory report over entries of the GPU backend's memory tracker (which needs no
// device): merging by name object and category, the resident and used columns, the order.
#include "engine/gpu_memory_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_memory_tracker.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"

namespace {

TEST(GpuMemoryStats, entries_merge_by_name_object_and_category) {
    TestMainThread main_thread;
    static const char pool[] = "test pool";
    static const char other[] = "test pool";  // equal text, another object: never merged
    static char mapped[4096];
    static const u32 live = 256;  // the pool's live elements: 256 × 1 KiB used
    std::vector<u32> entries = {
        gpu_memory_track_named(pool, GPU_MEMORY_BUFFER, QV_MB(4), nullptr, 0),
        gpu_memory_track_named(pool, GPU_MEMORY_BUFFER, QV_MB(2), nullptr, 0),
        gpu_memory_track_named(pool, GPU_MEMORY_TEXTURE, QV_MB(1), nullptr, 0),
        gpu_memory_track_named(other, GPU_MEMORY_BUFFER, QV_KB(8), mapped, sizeof mapped),
        gpu_memory_track_named("test empty", GPU_MEMORY_OTHER, 0, nullptr, 0),
    };
    gpu_memory_track_cpu_copy(pool, &live, 1024);
    TestLogCapture log;
    gpu_memory_stats_print();
    gpu_memory_untrack_cpu_copy(&live);
    for (u32 e : entries) gpu_memory_untrack(e);
    ASSERT_EQ(log.lines.size(), 1u);
    std::string text = log.lines[0].message;
    EXPECT_EQ(text.rfind("=== gpu memory stats ===\nprocess footprint (xcode): ", 0), 0u) << text;
    EXPECT_NE(text.find("\ngpu allocated: "), std::string::npos);
    EXPECT_NE(text.find("\ngpu resident (tracked): "), std::string::npos);
    EXPECT_NE(text.find("\ngpu used (tracked): "), std::string::npos);
    // No native object: resident n/a and the used share against the allocated bytes. Used bytes
    // are the pool's, once, not added per entry.
    size_t buffer = text.find("\n  [buffer] test pool allocated=6 MB resident=n/a used=256 KB (4.2%)\n");
    size_t texture = text.find("\n  [texture] test pool allocated=1 MB resident=n/a used=256 KB (25.0%)\n");
    size_t mapped_line = text.find("\n  [buffer] test pool allocated=8 KB resident=");
    EXPECT_NE(buffer, std::string::npos) << text;
    EXPECT_NE(texture, std::string::npos) << text;
    EXPECT_NE(mapped_line, std::string::npos) << text;
    EXPECT_LT(buffer, texture);  // largest first
    EXPECT_LT(texture, mapped_line);
    EXPECT_EQ(text.find("test empty"), std::string::npos);  // nothing allocated: not listed
    EXPECT_EQ(text.substr(text.size() - 25), "\n========================");
}

}  // namespace
