// Tests of lane kernels and lane schedules.
#include "lib/lane_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "lane_test_util.h"
#include "lib/internal/lane_schedule_graph.h"
#include "lib/lane_audit.h"
#include "lib/lane_barrier.h"
#include "lib/lane_range.h"
#include "lib/lane_scope.h"
#include "lib/thread_context.h"
#include "os/os_thread.h"
#include "support/test_counting_allocator.h"

using lane_test::run_lanes;

namespace {

// Two buffers: `src` read and `dst` written, element for element.
struct CopyArgs {
    u32* src;
    u32 src_len;
    u32* dst;
    u32 dst_len;
    u32 add;
};

void copy_body(const LaneKernelRange* r, void* p) {
    CopyArgs* a = (CopyArgs*)p;
    for (u32 i = r->min; i < r->max; i++) a->dst[i] = a->src[i] + a->add;
}

const LaneTerm k_copy_terms[] = {
    {"src", 4, offsetof(CopyArgs, src), offsetof(CopyArgs, src_len), LANE_READ, 0, 1},
    {"dst", 4, offsetof(CopyArgs, dst), offsetof(CopyArgs, dst_len), LANE_WRITE, 0, 1},
};
const LaneKernel k_copy = {"copy", copy_body, k_copy_terms, sizeof(CopyArgs), 2};

// Sums `src` into one whole-extent word.
const LaneTerm k_sum_terms[] = {
    {"src", 4, offsetof(CopyArgs, src), offsetof(CopyArgs, src_len), LANE_READ, 0, 1},
    {"dst", 4, offsetof(CopyArgs, dst), 0, LANE_READ_WRITE, 1, 0},
};
void sum_body(const LaneKernelRange* r, void* p) {
    CopyArgs* a = (CopyArgs*)p;
    u32 s = 0;
    for (u32 i = r->min; i < r->max; i++) s += a->src[i];
    __atomic_add_fetch(a->dst, s, __ATOMIC_RELAXED);
}
const LaneKernel k_sum = {"sum", sum_body, k_sum_terms, sizeof(CopyArgs), 2};

// Shared pure writes.
const LaneTerm k_fill_terms[] = {
    {"dst", 4, offsetof(CopyArgs, dst), offsetof(CopyArgs, dst_len), LANE_WRITE, 0, 1},
};
void fill_body(const LaneKernelRange* r, void* p) {
    CopyArgs* a = (CopyArgs*)p;
    for (u32 i = r->min; i < r->max; i++) a->dst[i] = a->add;
}
const LaneKernel k_fill = {"fill", fill_body, k_fill_terms, sizeof(CopyArgs), 1};

// Every item writes the same flag word: a whole-extent pure write.
const LaneTerm k_flag_terms[] = {
    {"flag", 4, offsetof(CopyArgs, dst), 0, LANE_WRITE, 1, 0},
};
void flag_body(const LaneKernelRange*, void* p) {
    __atomic_store_n(((CopyArgs*)p)->dst, 1u, __ATOMIC_RELAXED);
}
const LaneKernel k_flag = {"flag", flag_body, k_flag_terms, sizeof(CopyArgs), 1};

LaneScheduleEntry entry(const LaneKernel* k, CopyArgs* args, u32 count, u32 mode) {
    LaneScheduleEntry e = {};
    e.kernel = k;
    e.args = args;
    e.count = count;
    e.mode = (u8)mode;
    return e;
}

// Counts how often each item is handed to an invocation.
std::vector<std::atomic<u32>> hits(5000);
struct CountArgs {
    u32 unused;
};
const LaneKernel counter = {"count",
                            [](const LaneKernelRange* r, void*) {
                                for (u32 i = r->min; i < r->max; i++) hits[i].fetch_add(1);
                            },
                            nullptr, sizeof(CountArgs), 0};

TEST(LaneKernel, modes_give_every_item_to_one_invocation) {
    static std::atomic<u32> bad, one_calls;
    bad = one_calls = 0;
    for (std::atomic<u32>& h : hits) h = 0;  // another test may have left its counts
    static const LaneKernel one = {"one",
                                   [](const LaneKernelRange* r, void*) {
                                       one_calls++;
                                       if (r->lane != 0 || r->lanes != 1 || r->min != 0 || r->max != 77) bad++;
                                       if (tctx_current()->lane != 0) bad++;
                                   },
                                   nullptr, sizeof(CountArgs), 0};
    run_lanes(6, [](u32 lane) {
        CountArgs args = {};
        for (u32 round = 0; round < 60; round++) {
            for (u32 mode : {LANE_SPLIT, LANE_CLAIM, LANE_CLAIM_SHARED, LANE_SPLIT_SHARED}) {
                lane_run(&counter, &args, 5000, mode, 0, __FILE__, __LINE__);
                if (lane == 0)
                    for (u32 i = 0; i < 5000; i++) {
                        if (hits[i] != 1) bad++;
                        hits[i] = 0;
                    }
                lane_barrier();
            }
            LANE_RUN(&one, &args, 77, LANE_ONE);
            u64 r = lane_foreach_range("lane_foreach", 10, LANE_ONE, __FILE__, __LINE__);
            if (range_end(r) != (lane == 0 ? 10u : 0u)) bad++;
        }
    });
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(one_calls.load(), 60u);
}

TEST(LaneKernel, claimed_runs_hand_out_every_item_across_a_generation_wrap) {
    static std::atomic<u32> bad;
    static LaneBarrier wrap_barrier;
    bad = 0;
    for (std::atomic<u32>& h : hits) h = 0;
    wrap_barrier = {};
    wrap_barrier.generation = -3;  // a few barriers before the wrap to 0
    run_lanes(3, [](u32 lane) {
        ThreadContext* ctx = tctx_current();
        LaneBarrier* saved = ctx->barrier;
        ctx->barrier = &wrap_barrier;
        CountArgs args = {};
        // Back to back, so the calls read consecutive generations through the wrap.
        for (u32 round = 0; round < 6; round++) lane_run(&counter, &args, 3000, LANE_CLAIM, 0, __FILE__, __LINE__);
        if (lane == 0)
            for (u32 i = 0; i < 3000; i++)
                if (hits[i] != 6) bad++;
        lane_barrier();
        ctx->barrier = saved;
    });
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT((u32)wrap_barrier.generation, 0u);
    EXPECT_LT((u32)wrap_barrier.generation, 100u);
}

// Two runs between the same syncs writing one flag: allowed when both are shared-write runs,
// whether split or claimed; a claimed run without the property is still a finding.
TEST(LaneKernel, audit_keeps_the_shared_write_property_of_claimed_runs) {
    if (!lane_audit_enabled) GTEST_SKIP() << "needs the lane audit";
    const struct {
        u32 second_mode;
        bool finding;
    } cases[] = {{LANE_SPLIT_SHARED, false}, {LANE_CLAIM_SHARED, false}, {LANE_CLAIM, true}};
    for (const auto& c : cases) {
        static u32 second_mode;
        second_mode = c.second_mode;
        lane_test::LogCapture log;
        run_lanes(2, [](u32) {
            static u32 flag;
            CopyArgs args = {nullptr, 0, &flag, 1, 0};
            lane_run(&k_flag, &args, 256, LANE_SPLIT_SHARED, 1, __FILE__, __LINE__);
            lane_run(&k_flag, &args, 256, second_mode, 0, __FILE__, __LINE__);
        });
        EXPECT_EQ(log.count_containing("lane audit: lane") != 0, c.finding) << "mode " << c.second_mode << log.all();
    }
}

TEST(LaneKernel, terms_read_their_pointer_length_and_extent) {
    u32 a[10], b[4];
    CopyArgs args = {a, 10, b, 4, 0};
    EXPECT_EQ(lane_term_ptr(&k_copy_terms[0], &args), a);
    EXPECT_EQ(lane_term_len(&k_copy_terms[1], &args), 4u);
    EXPECT_EQ(lane_term_len(&k_sum_terms[1], &args), 1u) << "no length field: a length of 1";
    const u8 *begin, *end;
    lane_term_range(&k_copy_terms[0], &args, 2, 5, &begin, &end);
    EXPECT_EQ(begin, (const u8*)(a + 2));
    EXPECT_EQ(end, (const u8*)(a + 5));
    lane_term_range(&k_sum_terms[1], &args, 2, 5, &begin, &end);
    EXPECT_EQ(begin, (const u8*)b);
    EXPECT_EQ(end, (const u8*)(b + 1));
}

TEST(LaneSchedule, dependencies_follow_the_declared_memory) {
    static u32 a[100], b[100], c[100], total;
    CopyArgs write_b = {a, 100, b, 100, 0};
    CopyArgs read_b = {b, 100, c, 100, 0};
    CopyArgs sum_b = {b, 100, &total, 1, 0};
    CopyArgs fill_b = {nullptr, 0, b, 100, 1};
    CopyArgs fill_b2 = {nullptr, 0, b, 100, 2};
    CopyArgs read_a = {a, 100, c, 100, 0};
    struct Case {
        LaneScheduleEntry first, second;
        u32 dependency;
    } cases[] = {
        {entry(&k_copy, &write_b, 100, LANE_SPLIT), entry(&k_copy, &read_b, 100, LANE_SPLIT), 1},
        {entry(&k_copy, &write_b, 100, LANE_SPLIT), entry(&k_copy, &read_b, 99, LANE_SPLIT), 2},
        {entry(&k_copy, &write_b, 100, LANE_SPLIT), entry(&k_copy, &read_b, 100, LANE_CLAIM), 2},
        {entry(&k_copy, &write_b, 100, LANE_SPLIT), entry(&k_sum, &sum_b, 100, LANE_SPLIT), 1},
        {entry(&k_sum, &sum_b, 100, LANE_SPLIT), entry(&k_copy, &read_a, 100, LANE_SPLIT), 0},
        {entry(&k_copy, &read_b, 100, LANE_SPLIT), entry(&k_sum, &sum_b, 100, LANE_SPLIT), 0},
        {entry(&k_fill, &fill_b, 100, LANE_SPLIT_SHARED), entry(&k_fill, &fill_b2, 100, LANE_CLAIM_SHARED), 0},
        {entry(&k_fill, &fill_b, 100, LANE_SPLIT), entry(&k_fill, &fill_b2, 100, LANE_SPLIT_SHARED), 1},
        {entry(&k_copy, &write_b, 0, LANE_SPLIT), entry(&k_copy, &read_b, 100, LANE_SPLIT), 0},
    };
    u32 i = 0;
    for (const Case& c : cases)
        EXPECT_EQ(lane_schedule_dependency(&c.first, &c.second), c.dependency) << "case " << i++;
    // The whole-extent write: the sum's total is read and written by every item.
    CopyArgs read_total = {&total, 1, c, 1, 0};
    LaneScheduleEntry s = entry(&k_sum, &sum_b, 100, LANE_SPLIT), r = entry(&k_copy, &read_total, 1, LANE_SPLIT);
    EXPECT_EQ(lane_schedule_dependency(&s, &r), 2u);
}

// The chain the graph tests schedule: a + 1 into b, b + 2 into c, then the claimed sum of c.
void schedule_copy_chain(LaneSchedule* s, u32* a, u32* b, u32* c, u32 n, u32* total) {
    CopyArgs ab = {a, n, b, n, 1};
    CopyArgs bc = {b, n, c, n, 2};
    CopyArgs sum = {c, n, total, 1, 0};
    LANE_SCHEDULE(s, &k_copy, &ab, n, LANE_SPLIT);
    LANE_SCHEDULE(s, &k_copy, &bc, n, LANE_SPLIT);
    LANE_SCHEDULE(s, &k_sum, &sum, n, LANE_CLAIM);
}

// A chain of three kernels computed through the task graph gives the same result as running
// them one after another; task k of a per-task successor depends only on task k.
TEST(LaneSchedule, runs_a_graph_and_reuses_it_from_the_cache) {
    static LaneSchedule sched;
    static Arena* arena = ARENA_CREATE(QV_MB(16), 0);
    static Allocator alloc;
    arena_allocator(&alloc, arena);
    lane_schedule_init(&sched, &alloc, 16);
    const u32 n = 10000, lanes = 5;
    static std::vector<u32> a(n), b(n), c(n);
    static u32 total;
    for (u32 i = 0; i < n; i++) a[i] = i;
    static std::atomic<u32> bad;
    bad = 0;
    run_lanes(lanes, [&](u32 lane) {
        for (u32 round = 0; round < 3; round++) {
            if (lane == 0) total = 0;
            lane_barrier();
            schedule_copy_chain(&sched, a.data(), b.data(), c.data(), n, &total);
            if (lane == 0 && round == 0) {
                // Inspect the graph before it runs.
                if (sched.entry_count != 3) bad++;
            }
            lane_schedule_run(&sched);
            if (lane == 0) {
                // The cached graph: task k of the second copy waits for task k of the first only;
                // the claimed sum waits for every task of the second copy.
                const LaneScheduleCacheSlot* g = &sched.cache[0];
                for (u32 k = 0; k < lanes; k++)
                    if (g->dep_counts[lanes + k] != 1 || g->deps[g->dep_offsets[lanes + k]] != k) bad++;
                if (g->dep_counts[2 * lanes] != lanes || g->edge_count != lanes + lanes * lanes) bad++;
                u64 expect = 0;
                for (u32 i = 0; i < n; i++) {
                    if (c[i] != i + 3) bad++;
                    expect += i + 3;
                }
                if (total != (u32)expect) bad++;
                if (sched.entry_count != 0) bad++;
            }
            lane_barrier();
        }
    });
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(sched.graph_builds, 1u);
    EXPECT_EQ(sched.cache_hits, 2u);
    lane_schedule_destroy(&sched);
    arena_destroy(arena);
}

// A graph larger than the queue was reserved for grows the queue's arrays while the other lanes
// already wait inside it: they must run the grown queue, not the arrays it replaced.
TEST(LaneSchedule, lanes_already_in_the_queue_run_the_graph_it_grew_for) {
    static CountingAllocator heap;  // freed arrays are gone, as the sanitizer sees them
    static LaneSchedule sched;
    lane_schedule_init(&sched, heap.get(), 3);  // queue room for 3 tasks; 3 kernels on 4 lanes need 12
    const u32 n = 1000, lanes = 4;
    static std::vector<u32> a(n), b(n), c(n);
    static u32 total;
    for (u32 i = 0; i < n; i++) a[i] = i;
    total = 0;
    run_lanes(lanes, [&](u32 lane) {
        if (lane == 0) {
            // The others are in lane_schedule_run already: at the queue's entry barrier, or with
            // the audit on at the sync before it.
            LaneBarrier* held = lane_audit_enabled ? tctx_current()->barrier : &sched.queue.barrier->barrier;
            while (__atomic_load_n(&held->arrivals, __ATOMIC_ACQUIRE) != (i32)lanes - 1) os_yield();
        }
        schedule_copy_chain(&sched, a.data(), b.data(), c.data(), n, &total);
        lane_schedule_run(&sched);
    });
    EXPECT_EQ(sched.queue.capacity, 3 * lanes) << "the queue grew for the graph";
    u64 expect = 0;
    for (u32 i = 0; i < n; i++) {
        ASSERT_EQ(c[i], i + 3) << i;
        expect += i + 3;
    }
    EXPECT_EQ(total, (u32)expect);
    lane_schedule_destroy(&sched);
}

// The largest schedule accepted (511 kernels) on the most lanes (128) builds its graph and keeps
// only direct dependencies. Kernel e copies buffer e into buffer e + 1, per task, except where
// noted below.
TEST(LaneSchedule, the_largest_schedule_on_the_most_lanes_builds_its_graph) {
    static LaneSchedule sched;
    static Arena* arena = ARENA_CREATE(QV_MB(1), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    const u32 entries = QV_LANE_SCHEDULE_MAX_ENTRIES, lanes = QV_MAX_LANES, n = 256;
    lane_schedule_init(&sched, &alloc, entries);
    static std::vector<u32> buffers((entries + 2) * n);
    for (u32 e = 0; e < entries; e++) {
        u32 src = e, dst = e + 1, mode = LANE_SPLIT;
        if (e == 300) mode = LANE_CLAIM;  // waits for all of 299; 301 waits for all of it
        if (e == 301) dst = 300;          // writes what 299 wrote: implied through 300
        if (e == 400) dst = 399;          // writes what 398 wrote: implied through 399, per task
        CopyArgs args = {&buffers[src * n], n, &buffers[dst * n], n, 1};
        LANE_SCHEDULE(&sched, &k_copy, &args, n, mode);
    }
    lane_schedule_build_graph(&sched, lanes);
    ASSERT_EQ(sched.task_count, entries * lanes);
    auto deps = [](u32 entry, u32 task) {
        const LaneScheduleTask* t = &sched.tasks[entry * lanes + task];
        std::vector<u32> out(t->deps, t->deps + t->dep_count);
        std::sort(out.begin(), out.end());
        return out;
    };
    auto whole = [](u32 entry) {
        std::vector<u32> out;
        for (u32 k = 0; k < lanes; k++) out.push_back(entry * lanes + k);
        return out;
    };
    struct Case {
        u32 entry, task;
        std::vector<u32> deps;
    } cases[] = {
        {0, 5, {}},
        {1, 5, {5}},
        {299, 127, {298 * lanes + 127}},
        {300, 3, whole(299)},
        {301, 7, whole(300)},
        {302, 7, {}},  // buffer 302 was never written
        {303, 7, {302 * lanes + 7}},
        {400, 9, {399 * lanes + 9}},
        {401, 9, {}},
        {entries - 1, 0, {(entries - 2) * lanes}},
    };
    for (const Case& c : cases) EXPECT_EQ(deps(c.entry, c.task), c.deps) << "entry " << c.entry << " task " << c.task;
    lane_schedule_destroy(&sched);
    arena_destroy(arena);
}

TEST(LaneSchedule, a_ninth_graph_evicts_the_least_recently_used) {
    static LaneSchedule sched;
    Arena* arena = ARENA_CREATE(QV_MB(16), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    lane_schedule_init(&sched, &alloc, 4);
    static u32 a[64], b[64];
    run_lanes(1, [](u32) {
        for (u32 g = 0; g <= 8; g++) {
            CopyArgs args = {a, 64, b, 64, 0};
            if (g == 8) {  // use graph 0 again so graph 1 is the oldest when the ninth comes
                LANE_SCHEDULE(&sched, &k_copy, &args, 10, LANE_SPLIT);
                lane_schedule_run(&sched);
            }
            LANE_SCHEDULE(&sched, &k_copy, &args, 10 + g, LANE_SPLIT);  // counts make graphs distinct
            lane_schedule_run(&sched);
        }
        EXPECT_EQ(sched.graph_builds, 9u);
        EXPECT_EQ(sched.cache_hits, 1u);
        CopyArgs args = {a, 64, b, 64, 0};
        LANE_SCHEDULE(&sched, &k_copy, &args, 10, LANE_SPLIT);
        lane_schedule_run(&sched);
        EXPECT_EQ(sched.cache_hits, 2u) << "graph 0 stayed";
        LANE_SCHEDULE(&sched, &k_copy, &args, 11, LANE_SPLIT);
        lane_schedule_run(&sched);
        EXPECT_EQ(sched.graph_builds, 10u) << "graph 1 was evicted";
    });
    lane_schedule_destroy(&sched);
    arena_destroy(arena);
}

TEST(LaneKernelDeathTest, misuse_asserts) {
    Arena* arena = ARENA_CREATE(QV_MB(16), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    LaneSchedule s;
    EXPECT_DEATH(lane_schedule_init(&s, &alloc, 512),
                 "assert triggered: lane_schedule_init: 512 kernels x 128 lanes exceeds the u16 MCR task handles");
    lane_schedule_init(&s, &alloc, 511);
    lane_schedule_destroy(&s);
    EXPECT_DEATH(run_lanes(2,
                           [](u32) {
                               lane_scope_run(
                                   [](void*) {
                                       CopyArgs args = {};
                                       LANE_RUN(&k_copy, &args, 0, LANE_SPLIT);
                                   },
                                   nullptr);
                           }),
                 "assert triggered: lane_run\\('copy'\\) at .*lane_kernel_test.cpp:[0-9]+ inside lane_scope_run: run "
                 "lane kernels from the default scope");
    LaneOwnedAllocator state;
    Allocator out;
    EXPECT_DEATH(lane_owned_allocator(&out, &state, nullptr, 4, &alloc),
                 "assert triggered: lane_owned_allocator: state, owner and owner_size are required");
    arena_destroy(arena);
}

TEST(LaneKernel, owned_allocator_forwards_to_the_inner_allocator) {
    Arena* arena = ARENA_CREATE(QV_MB(1), 0);
    Allocator inner, owned;
    arena_allocator(&inner, arena);
    static u8 region[64];
    LaneOwnedAllocator state;
    lane_owned_allocator(&owned, &state, region, sizeof region, &inner);
    void* p = owned.alloc(owned.user, 100, 16, 1);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(owned.used(owned.user), inner.used(inner.user));
    EXPECT_GE(arena->pos, 100u);
    arena_destroy(arena);
}

}  // namespace
