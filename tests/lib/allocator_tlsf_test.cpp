// Tests of the TLSF heap allocator.
#include "lib/allocator_tlsf.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <vector>

namespace {

struct Live {
    u8* p;
    u64 size;
    u64 align;
    u8 fill;
};

// Every live allocation still holds its fill pattern (every byte when `full`, else its ends), and
// overlaps no other.
void expect_model(const TlsfHeap* heap, const std::vector<Live>& live, bool full) {
    ASSERT_EQ(tlsf_check(heap), 0u);
    std::vector<std::pair<u8*, u8*>> spans;
    for (const Live& l : live) {
        ASSERT_EQ((uintptr_t)l.p % l.align, 0u);
        ASSERT_GE(tlsf_block_size(l.p), l.size);
        ASSERT_EQ(l.p[0], l.fill);
        ASSERT_EQ(l.p[l.size - 1], l.fill);
        if (full) {
            for (u64 i = 0; i < l.size; i++) ASSERT_EQ(l.p[i], l.fill) << "allocation overwritten";
        }
        spans.push_back({l.p, l.p + l.size});
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); i++) ASSERT_LE(spans[i - 1].second, spans[i].first) << "overlap";
}

TEST(Tlsf, block_sizes_follow_the_size_classes) {
    TlsfHeap* heap = tlsf_create_raw(QV_MB(16), QV_KB(64));
    struct Case {
        u64 request;
        u64 block;
    } cases[] = {{100, 104}, {1, 24}, {24, 24}, {25, 32}, {300, 304}};
    for (const Case& c : cases) {
        u64 before = heap->used;
        void* p = tlsf_alloc(heap, c.request, 8, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(tlsf_block_size(p), c.block) << c.request;
        EXPECT_EQ(heap->used - before, c.block) << "used grows by the block size";
    }
    EXPECT_EQ(tlsf_class_size(300), 304u);
    EXPECT_EQ(tlsf_class_size(100), 100u);
    EXPECT_EQ(tlsf_alloc(heap, 0, 8, 0), nullptr);
    EXPECT_EQ(tlsf_check(heap), 0u);
    tlsf_destroy(heap);
}

TEST(Tlsf, neighbours_merge_and_fit_their_combined_size) {
    TlsfHeap* heap = tlsf_create_raw(QV_MB(1), QV_KB(64));
    void* a = tlsf_alloc(heap, 1000, 8, 0);
    void* b = tlsf_alloc(heap, 1000, 8, 0);
    void* guard = tlsf_alloc(heap, 1000, 8, 0);
    tlsf_free(heap, a);
    tlsf_free(heap, b);
    EXPECT_EQ(tlsf_check(heap), 0u);
    u64 committed = heap->committed;
    // The merged block holds 1000 + 1000 + the 8-byte header it reclaimed, so it sits in the class
    // starting at 1984: a request of 1984 finds it before the larger pool remainder.
    void* c = tlsf_alloc(heap, 1984, 8, 0);
    EXPECT_EQ(c, a);
    EXPECT_EQ(tlsf_block_size(c), 2008u) << "less than a splittable remainder is handed out whole";
    EXPECT_EQ(heap->committed, committed);
    tlsf_free(heap, c);
    tlsf_free(heap, guard);
    EXPECT_EQ(heap->used, 0u);
    EXPECT_EQ(tlsf_check(heap), 0u);
    tlsf_destroy(heap);
}

TEST(Tlsf, aligned_allocations_leave_usable_gaps) {
    TlsfHeap* heap = tlsf_create_raw(QV_MB(1), QV_KB(64));
    for (u64 align : {16u, 32u, 64u, 256u, 4096u}) {
        void* p = tlsf_alloc(heap, 40, align, 1);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % align, 0u) << align;
        ASSERT_EQ(tlsf_check(heap), 0u) << align;
    }
    tlsf_destroy(heap);
}

TEST(Tlsf, pool_grows_by_steps_until_the_reservation_ends) {
    u64 step = QV_KB(64);
    TlsfHeap* heap = tlsf_create_raw(3 * step, step);
    void* a = tlsf_alloc(heap, 50000, 8, 0);
    ASSERT_NE(a, nullptr);
    void* b = tlsf_alloc(heap, 50000, 8, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(heap->committed, 2 * step);
    // Less than a step is left: the growth takes exactly the rest.
    void* c = tlsf_alloc(heap, 60000, 8, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(heap->committed, 3 * step);
    EXPECT_EQ(tlsf_alloc(heap, 60000, 8, 0), nullptr);
    EXPECT_EQ(tlsf_realloc(heap, a, 200000, 0), nullptr);
    EXPECT_EQ(tlsf_check(heap), 0u);
    heap->oom_fatal = 1;
    EXPECT_DEATH(tlsf_alloc(heap, 60000, 8, 0), "assert triggered: tlsf: out of memory: request 60000, reserved");
    tlsf_destroy(heap);
}

// Growth counts the free block at the end of the pool, which merges with the new commit: a
// request that fits in the two together is served, not refused while reservation is left. A heap
// filled to refusal then serves a request of nearly all of it once every block is freed.
TEST(Tlsf, growth_counts_the_free_block_at_the_pool_end) {
    struct Case {
        u64 kept;  // bytes allocated first and kept, 0 for none
        u64 request;
    } cases[] = {{30000, 80000}, {0, 100000}, {50000, 70000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        TlsfHeap* heap = tlsf_create_raw(QV_KB(128), QV_KB(64));
        void* kept = c.kept ? tlsf_alloc(heap, c.kept, 8, 0) : nullptr;
        void* p = tlsf_alloc(heap, c.request, 8, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(heap->committed, QV_KB(128));
        std::vector<void*> blocks = {p};
        if (kept) blocks.push_back(kept);
        while (void* q = tlsf_alloc(heap, 700, 64, 0)) blocks.push_back(q);
        u64 used = heap->used;
        EXPECT_EQ(tlsf_alloc(heap, 700, 8, 0), nullptr);
        EXPECT_EQ(heap->used, used);
        ASSERT_EQ(tlsf_check(heap), 0u);
        for (size_t i = 1; i < blocks.size(); i += 2) tlsf_free(heap, blocks[i]);
        for (size_t i = 0; i < blocks.size(); i += 2) tlsf_free(heap, blocks[i]);
        EXPECT_EQ(heap->used, 0u);
        ASSERT_EQ(tlsf_check(heap), 0u);
        EXPECT_NE(tlsf_alloc(heap, 120000, 8, 0), nullptr) << "the freed blocks merged into one";
        tlsf_destroy(heap);
    }
}

TEST(Tlsf, failed_commits) {
    // The kernel overcommits, so commit failures are injected through the heap's commit hook.
    TlsfCommitFn* real = tlsf_commit_hook;
    tlsf_commit_hook = [](void*, u64) -> i32 { return 0; };
    EXPECT_DEATH(tlsf_create_raw(QV_MB(1), QV_KB(64)), "assert triggered: tlsf: failed to commit initial memory");
    tlsf_commit_hook = real;

    TlsfHeap* heap = tlsf_create_raw(QV_MB(1), QV_KB(64));
    tlsf_commit_hook = [](void*, u64) -> i32 { return 0; };
    EXPECT_EQ(tlsf_alloc(heap, 100000, 8, 0), nullptr);
    EXPECT_FALSE(tlsf_grow(heap, 1000));
    tlsf_commit_hook = real;
    EXPECT_NE(tlsf_alloc(heap, 100000, 8, 0), nullptr);
    EXPECT_EQ(tlsf_check(heap), 0u);
    tlsf_destroy(heap);
}

TEST(Tlsf, realloc_grows_in_place_and_zeroes) {
    TlsfHeap* heap = tlsf_create_raw(QV_MB(1), QV_KB(64));
    u8* p = (u8*)tlsf_alloc(heap, 100, 8, 0);
    memset(p, 0xEE, 100);
    u8* q = (u8*)tlsf_realloc(heap, p, 1000, 1);
    EXPECT_EQ(q, p) << "the free block after it is absorbed";
    for (int i = 0; i < 100; i++) ASSERT_EQ(q[i], 0xEE);
    for (int i = 104; i < 1000; i++) ASSERT_EQ(q[i], 0) << i;
    EXPECT_EQ(heap->used, tlsf_block_size(q));
    EXPECT_EQ(tlsf_realloc(heap, q, 0, 0), nullptr);
    EXPECT_EQ(heap->used, 0u);
    void* r = tlsf_realloc(heap, nullptr, 64, 0);
    EXPECT_NE(r, nullptr);
    EXPECT_EQ(tlsf_check(heap), 0u);
    tlsf_destroy(heap);
}

// Zeroed reallocs read zero past the old size, also in the few bytes a block holds beyond its
// request (stale bytes of an earlier allocation), after a zeroed shrink, and when the block moves.
TEST(Tlsf, zeroed_realloc_reads_zero_past_the_old_size) {
    struct Case {
        u64 first;
        u64 shrink_to;  // 0: no shrink
        u64 grow_to;
        bool guard;  // a block right after, so that growing moves
    } cases[] = {{100, 0, 200, false}, {100, 90, 200, false}, {100, 0, 5000, true}, {300, 290, 1000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + c.shrink_to + c.grow_to);
        TlsfHeap* heap = tlsf_create_raw(QV_MB(1), QV_KB(64));
        void* stale = tlsf_alloc(heap, QV_KB(16), 8, 0);
        memset(stale, 0xFF, QV_KB(16));
        tlsf_free(heap, stale);
        u8* p = (u8*)tlsf_alloc(heap, c.first, 8, 1);
        for (u64 i = 0; i < c.first; i++) ASSERT_EQ(p[i], 0);
        memset(p, 0x11, c.first);
        void* guard = c.guard ? tlsf_alloc(heap, 64, 8, 0) : nullptr;
        u64 kept = c.first;
        if (c.shrink_to) {
            p = (u8*)tlsf_realloc(heap, p, c.shrink_to, 1);
            kept = c.shrink_to;
        }
        u8* q = (u8*)tlsf_realloc(heap, p, c.grow_to, 1);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q != p, c.guard);
        for (u64 i = 0; i < kept; i++) ASSERT_EQ(q[i], 0x11) << i;
        for (u64 i = kept; i < c.grow_to; i++) ASSERT_EQ(q[i], 0) << i;
        tlsf_free(heap, guard);
        EXPECT_EQ(tlsf_check(heap), 0u);
        tlsf_destroy(heap);
    }
}

TEST(Tlsf, first_commit_stays_inside_the_reservation) {
    TlsfHeap* heap = tlsf_create_raw(QV_KB(64), QV_KB(256));
    EXPECT_EQ(heap->committed, QV_KB(64));
    void* p = tlsf_alloc(heap, QV_KB(40), 8, 1);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(tlsf_alloc(heap, QV_KB(40), 8, 0), nullptr);
    EXPECT_EQ(tlsf_check(heap), 0u);
    tlsf_destroy(heap);
    EXPECT_DEATH(tlsf_create_raw(QV_KB(64), 4096),
                 "assert triggered: tlsf_create: initial commit 4096 does not exceed");
}

TEST(Tlsf, max_alloc_of_a_fresh_heap_follows_the_uncommitted_reserve) {
    TlsfHeap* heap = tlsf_create_raw(QV_GB(1), QV_KB(64));
    u64 rest = QV_GB(1) - QV_KB(64);
    EXPECT_EQ(tlsf_max_alloc(heap), rest - (rest / 16 + 4096));
    tlsf_destroy(heap);
}

// The promise holds past 4 GiB of reservation too, where the size classes end before the reserve.
TEST(Tlsf, max_alloc_succeeds_whatever_the_reservation) {
    for (u64 reserve : {QV_MB(1), QV_GB(1), QV_GB(6), QV_GB(16)}) {
        TlsfHeap* heap = tlsf_create_raw(reserve, QV_KB(64));
        u64 n = tlsf_max_alloc(heap);
        EXPECT_GT(n, reserve / 2 < QV_GB(2) ? reserve / 2 : QV_GB(2)) << reserve;
        EXPECT_NE(tlsf_alloc(heap, n, 16, 0), nullptr) << reserve << ": " << n;
        EXPECT_EQ(tlsf_check(heap), 0u) << reserve;
        tlsf_destroy(heap);
    }
}

// Free blocks of 4 GiB and more, from neighbours merging or from a first commit that large, are
// filed on the top list and serve the requests that search it.
TEST(Tlsf, free_blocks_past_four_gib_stay_on_the_lists) {
    struct Case {
        u64 reserve;
        u64 first_commit;
        u32 gib_blocks;  // 1 GiB allocations freed again before the checks
    } cases[] = {{QV_GB(16), QV_KB(64), 6}, {QV_GB(8), QV_GB(5), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_commit);
        TlsfHeap* heap = tlsf_create_raw(c.reserve, c.first_commit);
        void* p[8];
        for (u32 i = 0; i < c.gib_blocks; i++) ASSERT_NE(p[i] = tlsf_alloc(heap, QV_GB(1), 8, 0), nullptr);
        for (u32 i = 0; i < c.gib_blocks; i++) tlsf_free(heap, p[i]);
        ASSERT_EQ(tlsf_check(heap), 0u);
        u64 committed = heap->committed;
        void* big = tlsf_alloc(heap, QV_GB(3), 8, 0);
        ASSERT_NE(big, nullptr);
        void* small = tlsf_alloc(heap, 100, 8, 0);
        ASSERT_NE(small, nullptr);
        EXPECT_EQ(heap->committed, committed) << "served from the large free block";
        ASSERT_EQ(tlsf_check(heap), 0u);
        tlsf_free(heap, big);
        tlsf_free(heap, small);
        EXPECT_EQ(heap->used, 0u);
        EXPECT_EQ(tlsf_check(heap), 0u);
        tlsf_destroy(heap);
    }
}

TEST(Tlsf, allocator_slots_and_registry_row) {
    TlsfHeap* heap = TLSF_CREATE(QV_MB(1), QV_KB(64));
    heap->name = "test: heap";
    Allocator a;
    tlsf_allocator(&a, heap);
    EXPECT_EQ(allocator_arena(&a), nullptr);
    void* p = a.alloc(a.user, 10, 8, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(a.used(a.user), heap->committed);
    EXPECT_EQ(a.used(a.user) + a.remaining(a.user), a.reserved(a.user));
    const AllocRegistrySnapshot* snap = alloc_registry_snapshot();
    bool found = false;
    for (u32 i = 0; i < snap->count; i++) {
        const AllocRegistryRow& r = snap->rows[i];
        if (strcmp(r.kind, "tlsf") == 0 && r.name && strcmp(r.name, "test: heap") == 0) {
            found = true;
            EXPECT_EQ(r.used, heap->used);
        }
    }
    EXPECT_TRUE(found);
    a.free(a.user, p);
    a.destroy(a.user);
}

// Random allocate/realloc/free sequences against a model of the live set, with the heap's own
// walk after every step. Small commit steps make growth frequent.
TEST(Tlsf, random_sequences_keep_every_invariant) {
    for (u32 seed = 1; seed <= 3; seed++) {
        std::mt19937 rng(seed);
        TlsfHeap* heap = tlsf_create_raw(QV_MB(1), QV_KB(64));
        std::vector<Live> live;
        u32 refused = 0;
        for (int step = 0; step < 2500; step++) {
            u32 action = rng() % 10;
            if (action < 5 || live.empty()) {
                u64 size = rng() % 4 == 0 ? 1 + rng() % 20000 : 1 + rng() % 300;
                u64 align = 1ull << (rng() % 8);
                u8* p = (u8*)tlsf_alloc(heap, size, align, 0);
                if (!p) {
                    // Out of space is only allowed once the reservation is used up.
                    ASSERT_EQ(heap->committed, heap->reserved);
                    refused++;
                    continue;
                }
                u8 fill = (u8)rng();
                memset(p, fill, size);
                live.push_back({p, size, align, fill});
            } else if (action < 8) {
                size_t i = rng() % live.size();
                tlsf_free(heap, live[i].p);
                live[i] = live.back();
                live.pop_back();
            } else {
                size_t i = rng() % live.size();
                if (live[i].align > 8) continue;  // realloc keeps only the base alignment
                u64 size = 1 + rng() % 3000;
                u8* q = (u8*)tlsf_realloc(heap, live[i].p, size, 0);
                if (!q) continue;
                u64 kept = size < live[i].size ? size : live[i].size;
                for (u64 k = 0; k < kept; k++) ASSERT_EQ(q[k], live[i].fill);
                memset(q, live[i].fill, size);
                live[i].p = q;
                live[i].size = size;
            }
            ASSERT_NO_FATAL_FAILURE(expect_model(heap, live, step % 64 == 0)) << "seed " << seed << " step " << step;
        }
        EXPECT_GT(refused, 0u) << "the sequence reaches the end of the reservation";
        for (const Live& l : live) tlsf_free(heap, l.p);
        EXPECT_EQ(heap->used, 0u);
        EXPECT_EQ(tlsf_check(heap), 0u);
        tlsf_destroy(heap);
    }
}

}  // namespace
