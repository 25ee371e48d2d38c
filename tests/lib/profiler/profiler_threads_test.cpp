// Tests of entering the process's threads into the profiler's thread table.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "lib/profiler/profiler_zones.h"
#include "os/os_thread.h"

namespace {

void clear_table() {
    ProfilerState* s = profiler_state();
    s->thread_count = 0;
    s->table_generation++;
}

TEST(ProfilerThreads, snapshot_enters_threads_that_never_registered_once_each) {
    clear_table();
    std::atomic<u32> worker_id{0};
    std::atomic<int> release{0};
    std::thread worker([&] {
        worker_id = os_thread_id();
        while (!release) std::this_thread::yield();
        // The snapshot entered this thread: its slot is found without registering.
        EXPECT_GE(profiler_thread_slot(), 0);
    });
    while (!worker_id) std::this_thread::yield();

    profiler_register_thread(0);  // the calling thread registered itself first
    profiler_snapshot_threads();
    ProfilerState* s = profiler_state();
    u32 count = s->thread_count;
    std::set<u32> ids, indexes;
    for (u32 i = 0; i < count; i++) {
        ids.insert(s->thread_ids[i]);
        indexes.insert(s->thread_indexes[i]);
    }
    EXPECT_EQ(ids.size(), count) << "no thread is entered twice";
    EXPECT_EQ(indexes.size(), count) << "each entry gets its own thread index";
    EXPECT_TRUE(ids.count(worker_id.load()));
    EXPECT_TRUE(ids.count(os_thread_id()));

    profiler_snapshot_threads();  // a second snapshot finds everyone already in the table
    EXPECT_EQ(s->thread_count, count);

    release = 1;
    worker.join();
    clear_table();
}

TEST(ProfilerThreads, snapshots_racing_registrations_give_distinct_indexes) {
    // Snapshots give the lowest index free below their slot, registrations here take indexes no
    // snapshot reaches (200 and up): a reader that takes a slot claimed but not filled yet misses
    // its index and hands it out again.
    constexpr u32 k_snapshotters = 4, k_registrants = 4, k_rounds = 200;
    ProfilerState* s = profiler_state();
    for (u32 round = 0; round < k_rounds; round++) {
        memset(s->thread_ids, 0, sizeof s->thread_ids);
        memset(s->thread_indexes, 0, sizeof s->thread_indexes);
        clear_table();
        std::atomic<u32> ready{0};
        std::atomic<int> go{0};
        std::vector<std::thread> threads;
        for (u32 t = 0; t < k_snapshotters + k_registrants; t++) {
            threads.emplace_back([&, t] {
                ready++;
                while (!go) std::this_thread::yield();
                if (t < k_snapshotters) {
                    profiler_snapshot_threads();
                } else {
                    profiler_register_thread((u8)(200 + t));
                }
            });
        }
        while (ready < k_snapshotters + k_registrants) std::this_thread::yield();
        go = 1;
        for (std::thread& t : threads) t.join();
        u32 count = s->thread_count < QV_PROFILER_THREADS ? s->thread_count : QV_PROFILER_THREADS;
        std::set<u32> indexes;
        for (u32 i = 0; i < count; i++) indexes.insert(s->thread_indexes[i]);
        ASSERT_EQ(indexes.size(), count) << "round " << round << ": two entries share a thread index";
    }
    clear_table();
}

TEST(ProfilerThreads, concurrent_snapshots_enter_each_thread_once) {
    // Snapshots that list the same threads at once: one that checked the table before another
    // entered a thread must not enter it a second time.
    constexpr u32 k_snapshotters = 6, k_rounds = 300;
    ProfilerState* s = profiler_state();
    for (u32 round = 0; round < k_rounds; round++) {
        memset(s->thread_ids, 0, sizeof s->thread_ids);
        clear_table();
        std::atomic<u32> ready{0};
        std::atomic<int> go{0};
        std::vector<std::thread> threads;
        for (u32 t = 0; t < k_snapshotters; t++) {
            threads.emplace_back([&] {
                ready++;
                while (!go) std::this_thread::yield();
                profiler_snapshot_threads();
            });
        }
        while (ready < k_snapshotters) std::this_thread::yield();
        go = 1;
        for (std::thread& t : threads) t.join();
        u32 count = s->thread_count < QV_PROFILER_THREADS ? s->thread_count : QV_PROFILER_THREADS;
        std::set<u32> ids(s->thread_ids, s->thread_ids + count);
        ASSERT_EQ(ids.size(), count) << "round " << round << ": a thread is entered twice";
    }
    clear_table();
}

TEST(ProfilerThreads, thread_list_names_the_calling_thread) {
    u32 ids[512];
    i32 n = os_thread_list(ids, 512);
    ASSERT_GT(n, 0);
    bool found = false;
    for (i32 i = 0; i < n && i < 512; i++) found |= ids[i] == os_thread_id();
    EXPECT_TRUE(found);
    EXPECT_EQ(os_thread_list(ids, 0), n) << "the count is told even when nothing fits";
}

}  // namespace
