// The CPU memory report over allocators entered in the registry with known figures: labels,
// byte sizes, the used share and the order by committed bytes.
#include "engine/memory_stats.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/memory.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"

namespace {

// A fake allocator whose three figures the registry reads through its getters.
struct FakeAllocator {
    u64 reserved, committed, used;
};
u64 fake_reserved(const void* o) {
    return ((const FakeAllocator*)o)->reserved;
}
u64 fake_committed(const void* o) {
    return ((const FakeAllocator*)o)->committed;
}
u64 fake_used(const void* o) {
    return ((const FakeAllocator*)o)->used;
}

TEST(MemoryStats, rows_are_labelled_sized_and_ordered_by_committed_bytes) {
    TestMainThread main_thread;
    // Committed sizes far above any real arena's, so these rows lead the report in this order.
    static FakeAllocator quarter = {QV_MB(4) * 1024, QV_MB(1) * 1024, QV_KB(256) * 1024};
    static FakeAllocator unix_path = {QV_GB(900), QV_GB(800), 0};
    static FakeAllocator windows_path = {QV_GB(900), QV_GB(800), QV_GB(800)};
    static FakeAllocator unknown = {QV_GB(700), 0, 0};
    struct Row {
        const char* file;
        const char* name;
        u32 line;
        FakeAllocator* figures;
        const char* text;
    } rows[] = {
        {"/src/a.cpp", "named", 1, &quarter, "  named reserved=4 GB committed=1 GB used=256 MB (25.0%)\n"},
        {"/home/dev/src/lib/arena_user.cpp", nullptr, 7, &unix_path,
         "  arena_user.cpp:7 reserved=900 GB committed=800 GB used=0 B (0.0%)\n"},
        {"C:\\src\\win_user.cpp", nullptr, 12, &windows_path,
         "  win_user.cpp:12 reserved=900 GB committed=800 GB used=800 GB (100.0%)\n"},
        {nullptr, nullptr, 0, &unknown, "  (unknown) reserved=700 GB committed=0 B used=0 B (0.0%)\n"},
    };
    u32 ids[4];
    for (u32 i = 0; i < 4; i++) {
        AllocRegistryEntry e = {rows[i].file,  rows[i].name,   rows[i].line, "fake",
                                fake_reserved, fake_committed, fake_used,    rows[i].figures};
        ids[i] = alloc_registry_add(&e);
        ASSERT_NE(ids[i], QV_ALLOC_REGISTRY_NONE);
    }
    TestLogCapture log;
    memory_stats_print();
    for (u32 id : ids) alloc_registry_remove(id);
    ASSERT_EQ(log.lines.size(), 1u);
    std::string text = log.lines[0].message;
    EXPECT_EQ(log.lines[0].tag, "engine");
    EXPECT_EQ(text.rfind("=== memory stats ===\narenas: ", 0), 0u) << text;
    size_t at[4];
    for (u32 i = 0; i < 4; i++) {
        at[i] = text.find(rows[i].text);
        EXPECT_NE(at[i], std::string::npos) << rows[i].text << "\n" << text;
    }
    // 800 GB twice (registry order kept), then 1 GB; the 0-committed row comes after them.
    EXPECT_LT(at[1], at[2]);
    EXPECT_LT(at[2], at[0]);
    EXPECT_LT(at[0], at[3]);
    EXPECT_NE(text.find("\narena totals: reserved="), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 23), "%)\n====================");
}

TEST(MemoryStats, off_the_main_thread_nothing_is_written) {
    TestLogCapture log;
    memory_stats_print();
    EXPECT_TRUE(log.lines.empty());
}

}  // namespace
