// The memory tracker: entries, totals, index reuse, lookups by resource, and snapshots of real
// mapped pages and CPU copies.
#include "engine/gpu/gpu_memory_tracker.h"

#include <gtest/gtest.h>
#include <string.h>

#include "os/os_memory.h"

namespace {

// Drives a table of GPU allocations that is shared by the tests, so each total is compared with a
// base read at the start and the entries are untracked at the end. Tracking returns an index that
// finds, resizes or removes the entry; a resource handle given along with it reaches the same
// entry. An index is valid only until its entry is untracked, as the next entry may get it.
// gpu_get_memory_stats measures at the moment of the call, so pages touched or counts changed
// after tracking still show up.
TEST(GpuMemoryTracker, TotalsFollowTrackResizeAndUntrack) {
    u64 base = gpu_memory_tracker_total();
    u32 a = gpu_memory_track(0x1000, "vertices", GPU_MEMORY_BUFFER, 4096, nullptr, 0);
    u32 b = gpu_memory_track_named(nullptr, GPU_MEMORY_OTHER, 100, nullptr, 0);
    EXPECT_EQ(gpu_memory_tracker_total(), base + 4196);
    EXPECT_STREQ(gpu_memory_label(a), "vertices");
    EXPECT_STREQ(gpu_memory_label(b), "unlabeled");
    EXPECT_STREQ(gpu_memory_resource_label(0x1000), "vertices");
    gpu_memory_set_size(a, 1000);
    EXPECT_EQ(gpu_memory_tracker_total(), base + 1100);
    // Unknown indices and resources, and resource 0, change nothing.
    gpu_memory_untrack(0xFFFFFFF0u);
    gpu_memory_untrack_resource(0x2000);
    gpu_memory_untrack_resource(0);
    gpu_memory_set_size(0xFFFFFFF0u, 5);
    EXPECT_EQ(gpu_memory_tracker_total(), base + 1100);
    gpu_memory_untrack_resource(0x1000);
    EXPECT_EQ(gpu_memory_label(a), nullptr);
    EXPECT_EQ(gpu_memory_resource_label(0x1000), nullptr);
    EXPECT_EQ(gpu_memory_tracker_total(), base + 100);
    // The freed index is the next one handed out; untracking twice counts once.
    u32 c = gpu_memory_track_named("again", GPU_MEMORY_TEXTURE, 7, nullptr, 0);
    EXPECT_EQ(c, a);
    gpu_memory_untrack(b);
    gpu_memory_untrack(b);
    gpu_memory_untrack(c);
    EXPECT_EQ(gpu_memory_tracker_total(), base);
}

TEST(GpuMemoryTracker, TableGrowsPastItsFirstThousandEntries) {
    u64 base = gpu_memory_tracker_total();
    // Static storage keeps the 12,000 bytes of indices off the stack.
    static u32 indices[3000];
    for (u32 i = 0; i < 3000; i++) indices[i] = gpu_memory_track_named("many", GPU_MEMORY_BUFFER, 1, nullptr, 0);
    EXPECT_EQ(gpu_memory_tracker_total(), base + 3000);
    // The last index is read by itself to show that an entry added after the table grew can be
    // looked up.
    EXPECT_STREQ(gpu_memory_label(indices[2999]), "many");
    for (u32 i = 0; i < 3000; i++) gpu_memory_untrack(indices[i]);
    EXPECT_EQ(gpu_memory_tracker_total(), base);
}

TEST(GpuMemoryTracker, SnapshotCountsResidentPagesAndCpuCopies) {
    u64 page = os_page_size();
    struct {
        u64 pages, touched;
        u64 resident_pages;
    } cases[] = {
        {8, 3, 3}, {4096, 4096, 4096}, {4097, 4097, 0},  // too long a range to ask about: not counted
    };
    for (auto& c : cases) {
        u8* mapped = (u8*)os_alloc(c.pages * page);
        ASSERT_NE(mapped, nullptr);
        // One written byte makes the system back the whole page with memory; pages never touched
        // stay out, which is why 3 of 8 count.
        for (u64 i = 0; i < c.touched; i++) mapped[i * page] = 1;
        u32 e = gpu_memory_track_named("mapped", GPU_MEMORY_OTHER, c.pages * page, mapped, c.pages * page);
        const GpuMemoryStats* s = gpu_get_memory_stats();
        // 4096 pages is still measured, while 4097 reports 0 although every one of its pages was
        // touched.
        EXPECT_EQ(s->entries[e].resident_bytes, c.resident_pages * page) << c.pages;
        // Only a lower bound holds for the sum, since other tracked entries may add resident
        // pages.
        EXPECT_GE(s->resident_bytes, c.resident_pages * page);
        EXPECT_GT(s->working_set, 0u);
        // The entry goes before its memory does: it holds the mapped address, and a later snapshot
        // would ask about pages that are gone.
        gpu_memory_untrack(e);
        os_free(mapped, 0);
    }

    // A CPU copy counts on every entry that carries its label pointer, not an equal text.
    static const char label[] = "staged";
    char same_text[] = "staged";
    u32 count = 10;
    u32 a = gpu_memory_track_named(label, GPU_MEMORY_BUFFER, 64, nullptr, 0);
    u32 b = gpu_memory_track_named(same_text, GPU_MEMORY_BUFFER, 64, nullptr, 0);
    // The count is handed over by address and read when a snapshot is taken: 10 now, 20 by then,
    // so 20 × 12 = 240 bytes. The variable must therefore live until the copy is untracked.
    gpu_memory_track_cpu_copy(label, &count, 12);
    count = 20;
    const GpuMemoryStats* s = gpu_get_memory_stats();
    EXPECT_EQ(s->entries[a].cpu_copy_bytes, 240u);
    EXPECT_EQ(s->entries[b].cpu_copy_bytes, 0u);
    EXPECT_EQ(s->cpu_copy_bytes, 240u);
    EXPECT_EQ(s->cpu_copy_count, 1u);
    // The address of the count is the key that finds the copy again, not the label.
    gpu_memory_untrack_cpu_copy(&count);
    s = gpu_get_memory_stats();
    EXPECT_EQ(s->cpu_copy_count, 0u);
    EXPECT_EQ(s->entries[a].cpu_copy_bytes, 0u);
    gpu_memory_untrack(a);
    gpu_memory_untrack(b);
}

}  // namespace
