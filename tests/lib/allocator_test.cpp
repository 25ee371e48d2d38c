// Tests of the Allocator interface, the locked allocator, the allocator registry and ChunkList.
#include <gtest/gtest.h>
#include <string.h>

#include <thread>
#include <vector>

#include "lib/mem_audit.h"
#include "lib/memory.h"

namespace {

// An allocator that notes what it was asked, over malloc, with only the required slots set.
struct Probe {
    u64 last_align = 0;
    // Starts at neither 0 nor 1, so a test that expects 0 fails if alloc was never reached.
    u32 last_zero = 99;
    u32 allocs = 0;
    u32 frees = 0;
};

void* probe_alloc(void* user, u64 size, u64 align, u32 zero) {
    Probe* p = (Probe*)user;
    p->last_align = align;
    p->last_zero = zero;
    ++p->allocs;
    // aligned_alloc wants a size that is a multiple of the alignment, so both are adjusted: size
    // 100 at align 8 becomes 112 bytes at 16, and size 0 becomes 16 bytes. The block can go to
    // realloc or free like any malloc block.
    void* m = aligned_alloc(align < 16 ? 16 : align, align_up_pow2(size ? size : 1, align < 16 ? 16 : align));
    if (zero) memset(m, 0, size);
    return m;
}
void* probe_realloc(void* user, void* old, u64 size, u32 zero) {
    (void)user;
    void* m = realloc(old, size);
    (void)zero;
    return m;
}
// Null is not counted, so frees is the number of blocks really given back.
void probe_free(void* user, void* p) {
    if (p) ++((Probe*)user)->frees;
    free(p);
}

// The slots not set here (reset, destroy and the size queries) stay null. The allocator only
// borrows p, so the Probe must outlive every copy of it.
Allocator probe_allocator(Probe* p) {
    Allocator a = {};
    a.alloc = probe_alloc;
    a.realloc = probe_realloc;
    a.free = probe_free;
    a.user = p;
    return a;
}

TEST(Allocator, arena_allocator_reports_the_arena_figures) {
    if (QV_MEM_AUDIT) GTEST_SKIP() << "exact layout; audit builds add headers, redzones and pads";
    Arena* arena = arena_create_raw(QV_MB(1), 0);
    Allocator a;
    arena_allocator(&a, arena);
    void* p = a.alloc(a.user, 100, 64, 1);
    EXPECT_EQ((uintptr_t)p % 64, 0u);
    EXPECT_EQ(a.used(a.user), arena->pos);
    EXPECT_EQ(a.reserved(a.user), QV_MB(1));
    EXPECT_EQ(a.used(a.user) + a.remaining(a.user), a.reserved(a.user));
    a.free(a.user, p);
    // 100 also shows that the 64-byte alignment cost no padding: the block began at offset 0.
    EXPECT_EQ(arena->pos, 100u) << "free does nothing on an arena";
    a.reset(a.user);
    EXPECT_EQ(arena->pos, 0u);
    EXPECT_EQ(allocator_arena(&a), arena);
    // Ends the arena through its slot, so there is no arena_destroy here and arena is dangling
    // afterwards.
    a.destroy(a.user);
}

TEST(Allocator, allocator_arena_is_null_for_other_allocators) {
    Probe probe;
    Allocator inner = probe_allocator(&probe);
    LockedAllocator locked = {inner, os_mutex_create()};
    Allocator outer;
    locked_allocator(&outer, &locked);
    EXPECT_EQ(allocator_arena(nullptr), nullptr);
    EXPECT_EQ(allocator_arena(&inner), nullptr);
    EXPECT_EQ(allocator_arena(&outer), nullptr);
    os_mutex_destroy(locked.mutex);
}

// The probe leaves five slots null. The wrapper must fill them all with something callable: reset
// and destroy do nothing, the size queries answer 0.
TEST(Allocator, locked_allocator_forwards_missing_slots_as_nothing) {
    Probe probe;
    LockedAllocator locked = {probe_allocator(&probe), os_mutex_create()};
    Allocator a;
    locked_allocator(&a, &locked);
    a.reset(a.user);
    a.destroy(a.user);
    EXPECT_EQ(a.remaining(a.user), 0u);
    EXPECT_EQ(a.reserved(a.user), 0u);
    EXPECT_EQ(a.used(a.user), 0u);
    // Allocation still works after the forwarded destroy, and the mutex is still the caller's to
    // destroy at the end.
    void* p = a.alloc(a.user, 10, 32, 0);
    EXPECT_EQ(probe.last_align, 32u);
    a.free(a.user, p);
    EXPECT_EQ(probe.frees, 1u);
    os_mutex_destroy(locked.mutex);
}

TEST(Allocator, locked_allocator_serialises_an_arena_across_threads) {
    if (QV_MEM_AUDIT) GTEST_SKIP() << "exact layout; audit builds add headers, redzones and pads";
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    LockedAllocator locked;
    arena_allocator(&locked.inner, arena);
    locked.mutex = os_mutex_create();
    Allocator a;
    locked_allocator(&a, &locked);

    // hardware_concurrency may return 0, so the count is at least 4 * 2 = 8. Each thread takes
    // 2000 * 24 = 48000 bytes, which leaves room in the arena for over 1300 threads.
    const u32 threads = 4 * std::max(2u, std::thread::hardware_concurrency());
    const u32 per_thread = 2000;
    // Sized before any thread starts and not resized later. Each thread appends only to its own
    // inner vector, so the results need no lock.
    std::vector<std::vector<u8*>> got(threads);
    std::vector<std::thread> pool;
    for (u32 t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        pool.emplace_back([&, t] {
            for (u32 i = 0; i < per_thread; ++i) {
                u8* p = (u8*)a.alloc(a.user, 24, 8, 0);
                memset(p, (int)(t + 1), 24);
                got[t].push_back(p);
            }
        });
    }
    // All threads must be done before got and the blocks are read.
    for (std::thread& th : pool) th.join();
    // Overlapping blocks would have been overwritten by another thread's pattern.
    for (u32 t = 0; t < threads; ++t) {
        for (u8* p : got[t]) {
            for (u32 i = 0; i < 24; ++i) ASSERT_EQ(p[i], (u8)(t + 1));
        }
    }
    // 24 is a multiple of the alignment 8, so blocks pack without padding and the total is exact:
    // 8 threads give 384000. Two threads bumping from the same position would leave it short.
    EXPECT_EQ(arena->pos, (u64)threads * per_thread * 24);
    a.destroy(a.user);
    os_mutex_destroy(locked.mutex);
}

// zstd hands its allocation callback a size but no alignment, so the callback has to choose one
// itself.
TEST(Allocator, zstd_callbacks_ask_for_16_bytes_alignment_unzeroed) {
    Probe probe;
    Allocator a = probe_allocator(&probe);
    void* p = allocator_zstd_alloc(&a, 1000);
    EXPECT_EQ(probe.last_align, 16u);
    EXPECT_EQ(probe.last_zero, 0u);
    allocator_zstd_free(&a, p);
    EXPECT_EQ(probe.frees, 1u);
}

// The three figures differ, so a mixed-up column would show. The callbacks ignore their argument,
// which is why object may be null or point to anything. name stays null unless the caller sets it.
AllocRegistryEntry entry_for(const void* object) {
    AllocRegistryEntry e = {};
    e.file = "allocator_test.cpp";
    e.line = 1;
    e.kind = "arena";
    e.reserved = [](const void*) -> u64 { return 300; };
    e.committed = [](const void*) -> u64 { return 200; };
    e.used = [](const void*) -> u64 { return 100; };
    e.object = object;
    return e;
}

TEST(AllocRegistry, freed_rows_are_reused_lowest_first) {
    u32 rows[10];
    for (u32 i = 0; i < 10; ++i) {
        AllocRegistryEntry e = entry_for(&rows[i]);
        rows[i] = alloc_registry_add(&e);
        ASSERT_NE(rows[i], QV_ALLOC_REGISTRY_NONE);
    }
    alloc_registry_remove(rows[3]);
    AllocRegistryEntry e = entry_for(nullptr);
    // rows[3] is live again from here, so the loop below removes each row exactly once.
    EXPECT_EQ(alloc_registry_add(&e), rows[3]);
    for (u32 row : rows) alloc_registry_remove(row);
}

TEST(AllocRegistry, snapshot_lists_live_rows_in_order) {
    // Other rows may already be live in this process, so the count is compared relative to this
    // one.
    u32 before = alloc_registry_snapshot()->count;
    static const char* names[] = {"test: a", "test: b", "test: c"};
    u32 rows[3];
    for (u32 i = 0; i < 3; ++i) {
        AllocRegistryEntry e = entry_for(names[i]);
        e.name = names[i];
        rows[i] = alloc_registry_add(&e);
    }
    alloc_registry_remove(rows[1]);
    const AllocRegistrySnapshot* s = alloc_registry_snapshot();
    EXPECT_EQ(s->count, before + 2);
    std::vector<const char*> seen;
    for (u32 i = 0; i < s->count; ++i) {
        // Picks out only this test's rows: the prefix has 6 characters and one letter follows. A
        // name such as "test: heap" has 10 and is passed over. The null check must come first.
        if (s->rows[i].name && strncmp(s->rows[i].name, "test: ", 6) == 0 && strlen(s->rows[i].name) == 7) {
            seen.push_back(s->rows[i].name);
            EXPECT_EQ(s->rows[i].reserved, 300u);
            EXPECT_EQ(s->rows[i].committed, 200u);
            EXPECT_EQ(s->rows[i].used, 100u);
        }
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_STREQ(seen[0], "test: a");
    EXPECT_STREQ(seen[1], "test: c");
    alloc_registry_remove(rows[0]);
    alloc_registry_remove(rows[2]);
}

TEST(AllocRegistry, full_registry_returns_none_and_ignores_it) {
    std::vector<u32> mine;
    AllocRegistryEntry e = entry_for(nullptr);
    for (;;) {
        u32 row = alloc_registry_add(&e);
        if (row == QV_ALLOC_REGISTRY_NONE) break;
        mine.push_back(row);
        // Ends the loop if the registry never reports that it is full.
        ASSERT_LE(mine.size(), QV_ALLOC_REGISTRY_ROWS);
    }
    // mine may hold fewer rows than this, since rows that were live before the test count too.
    EXPECT_EQ(alloc_registry_snapshot()->count, QV_ALLOC_REGISTRY_ROWS);
    alloc_registry_remove(QV_ALLOC_REGISTRY_NONE);
    alloc_registry_set_name(QV_ALLOC_REGISTRY_NONE, nullptr, "ignored");
    EXPECT_EQ(alloc_registry_snapshot()->count, QV_ALLOC_REGISTRY_ROWS);

    // An arena made while the registry is full is simply not listed.
    Arena* a = arena_create(QV_MB(1), 0, "full.cpp", 1);
    arena_push(a, 1, 1, 0);
    EXPECT_EQ(a->registry_row, QV_ALLOC_REGISTRY_NONE);
    for (u32 row : mine) alloc_registry_remove(row);
    arena_destroy(a);
}

TEST(ChunkList, bumps_within_a_chunk_then_opens_another) {
    Arena* arena = arena_create_raw(QV_MB(1), 0);
    Allocator a;
    arena_allocator(&a, arena);
    ChunkList list;
    chunk_list_init(&list, 256, a);
    // A new list has no chunk yet, so not even one byte fits.
    EXPECT_FALSE(chunk_list_fits(&list, 1, 1));
    u8* p = (u8*)chunk_list_push(&list, 100, 8);
    u8* q = (u8*)chunk_list_push(&list, 100, 8);
    EXPECT_EQ(q, p + 104);
    EXPECT_TRUE(chunk_list_fits(&list, 48, 8));
    // The second block ends at 204, the next multiple of 8 is 208, and 256 - 208 leaves 48 bytes.
    // The 100-byte push that follows therefore opens chunk two.
    EXPECT_FALSE(chunk_list_fits(&list, 49, 8));
    chunk_list_push(&list, 100, 8);
    EXPECT_EQ(list.count, 2u);
    u8* big = (u8*)chunk_list_push(&list, 1000, 8);
    EXPECT_EQ(list.count, 3u);
    EXPECT_EQ(list.chunks[2].capacity, 1008u) << "a request above the chunk size gets a chunk of its own size";
    memset(big, 1, 1000);
    // Chunks and chunk array both came from the arena, so destroying it releases the list without
    // chunk_list_free.
    arena_destroy(arena);
}

TEST(ChunkList, first_allocation_of_a_chunk_honours_wide_alignment) {
    const u64 aligns[] = {1, 8, 16, 32, 64};
    for (u64 align : aligns) {
        Arena* arena = arena_create_raw(QV_MB(1), 0);
        Allocator a;
        arena_allocator(&a, arena);
        ChunkList list;
        chunk_list_init(&list, 128, a);
        for (u32 i = 0; i < 8; ++i) {
            arena_push(arena, 16, 16, 0);  // leave the arena 16 past a 64-byte boundary
            // Two requests of 120 cannot share a chunk of 128, so every push opens a new one and
            // is its first allocation.
            u8* p = (u8*)chunk_list_push(&list, 120, align);
            EXPECT_EQ((uintptr_t)p % align, 0u) << "align " << align << " chunk " << i;
        }
        arena_destroy(arena);
    }
}

TEST(ChunkList, take_moves_chunks_and_free_returns_them_all) {
    Probe probe;
    Allocator a = probe_allocator(&probe);
    ChunkList one, two;
    chunk_list_init(&one, 64, a);
    chunk_list_init(&two, 64, a);
    // Each push fills a 64-byte chunk, which gives three chunks here and six in the other list.
    for (u32 i = 0; i < 3; ++i) chunk_list_push(&one, 64, 8);
    for (u32 i = 0; i < 6; ++i) chunk_list_push(&two, 64, 8);
    // Read before the take, which empties two.
    u8* first_of_two = two.chunks[0].memory;
    chunk_list_take(&one, &two);
    EXPECT_EQ(one.count, 9u);
    EXPECT_EQ(two.count, 0u);
    // Index 3 follows the three chunks one already had: taken chunks are appended in order.
    EXPECT_EQ(one.chunks[3].memory, first_of_two);
    chunk_list_free(&one);
    // The emptied list still owns its array but no chunks, so nothing is freed twice.
    chunk_list_free(&two);
    EXPECT_EQ(probe.frees, 9u + 2u) << "every chunk and both arrays";
    EXPECT_EQ(one.count, 0u);
    EXPECT_EQ(one.chunks, nullptr);
}

TEST(ChunkListDeathTest, alignment_must_be_a_power_of_two) {
    Probe probe;
    ChunkList list;
    chunk_list_init(&list, 64, probe_allocator(&probe));
    chunk_list_push(&list, 8, 8);
    // 12 is a multiple of 4 but has two bits set, so it is no power of two. EXPECT_DEATH runs the
    // push in a child process, so the list here is unchanged and can still be freed.
    EXPECT_DEATH(chunk_list_push(&list, 8, 12), "assert triggered is_power_of_two\\(align\\)");
    chunk_list_free(&list);
}

}  // namespace
