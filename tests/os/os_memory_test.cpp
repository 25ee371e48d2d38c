// Tests of reservations, locks, conditions, barriers, address waits and scratch.
#include "os/os_memory.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "os/os_log.h"

namespace {

// Exercises memory blocks, locks, conditions, barriers, address waits and scratch buffers through
// their os_* calls, with each test making and releasing its own objects. Failures that a call
// reports only in the log are seen through MemoryLogLines, which holds the log hook for the length
// of a scope. Threaded tests start many_threads() workers and join them before they check plain,
// unsynchronised results. hardware_concurrency may answer 0, which counts as 2 here, so there are
// at least 8 threads. Loop bounds and expected totals call many_threads() separately and rely on
// it giving the same number each time.
u32 many_threads() {
    return 4 * std::max(2u, std::thread::hardware_concurrency());
}

// Collects the messages logged while it is alive.
struct MemoryLogLines {
    std::vector<std::string> lines;
    // Static, because the hook is a plain function pointer; the object comes back through user.
    // The text is copied by its length, so the stored line outlives the record.
    static void hook(const OsLogRecord* r, void* user) {
        ((MemoryLogLines*)user)->lines.emplace_back(r->message, r->length);
    }
    // The hook keeps this pointer, so the object must stay where it is until the destructor runs.
    MemoryLogLines() { EXPECT_EQ(os_log_hook_set(hook, this), 1); }
    // Clears the hook instead of putting an earlier one back, so these objects are used one after
    // another, never nested.
    ~MemoryLogLines() { os_log_hook_set(nullptr, nullptr); }
};

TEST(OsMemory, page_size_comes_from_the_system) {
    EXPECT_TRUE(is_power_of_two(os_page_size()));
    EXPECT_GE(os_page_size(), 4096u);
}

TEST(OsMemory, alloc_gives_zeroed_page_aligned_memory) {
    u8* p = (u8*)os_alloc(3 * os_page_size() + 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % os_page_size(), 0u);
    // The loop runs through the fourth page, which exists only because of rounding: with 4096-byte
    // pages, 12289 bytes asked become 16384. A step of 512 looks at 8 bytes of each such page.
    for (u64 i = 0; i < 4 * os_page_size(); i += 512) ASSERT_EQ(p[i], 0);
    p[4 * os_page_size() - 1] = 1;  // the size rounds up to whole pages
    os_free(p, 0);
}

TEST(OsMemory, decommitted_pages_read_zero_when_committed_again) {
    u64 page = os_page_size();
    u8* base = (u8*)os_reserve(16 * page);
    ASSERT_NE(base, nullptr);
    ASSERT_EQ(os_commit(base, 8 * page), 1);
    memset(base, 0x77, 8 * page);
    // Runs while the 0x77 pattern is still in place, so a size of 0 taken as "to the end of the
    // block" would show in the next check.
    os_decommit(base + 4 * page, 0);
    EXPECT_EQ(base[4 * page], 0x77) << "a size of 0 decommits nothing";
    os_decommit(base + 4 * page, 4 * page);
    // The pages must be committed again before they are read; without this the reads below would
    // touch decommitted memory.
    ASSERT_EQ(os_commit(base + 4 * page, 4 * page), 1);
    EXPECT_EQ(base[4 * page], 0);
    EXPECT_EQ(base[8 * page - 1], 0);
    // The last byte of page 3 lies just below the decommitted range and shows that the range did
    // not grow downwards.
    EXPECT_EQ(base[4 * page - 1], 0x77);
    os_free(base, 16 * page);
}

TEST(OsMemoryDeathTest, reserved_pages_fault_until_committed) {
    u8* base = (u8*)os_reserve(4 * os_page_size());
    // The write runs in a child process that dies, so the parent still owns the reservation and
    // has to free it.
    EXPECT_DEATH(base[os_page_size()] = 1, "");
    os_free(base, 0);
}

TEST(OsMemory, resident_bytes_count_only_touched_pages) {
    u64 page = os_page_size();
    // 300 pages: more than one run of the residency query.
    u8* p = (u8*)os_alloc(300 * page);
    ASSERT_NE(p, nullptr);
    // Has to come before the first write: the block is committed, but no page of it has been
    // touched yet.
    EXPECT_EQ(os_resident_bytes(p, 300 * page), 0u);
    struct {
        u64 touch;  // pages written from the start
        u64 offset, size;
        u64 resident_pages;
    } cases[] = {
        {1, 0, 1, 1},               // one byte names its whole page
        {3, page - 1, 2, 2},        // a range across a page boundary counts both pages
        {290, 0, 300 * page, 290},  // untouched pages stay out
        {290, 10 * page, 0, 0},     // an empty range
        {300, 256 * page, 44 * page, 44},
    };
    // The rows share one block and pages stay resident from row to row, so touch must not shrink
    // down the table. With the 300-page row moved up, the row that expects 290 would count 300.
    for (auto& c : cases) {
        // One byte written per page is enough to make the whole page resident.
        for (u64 i = 0; i < c.touch; i++) p[i * page] = 1;
        EXPECT_EQ(os_resident_bytes(p + c.offset, c.size), c.resident_pages * page) << c.touch << " " << c.offset;
    }
    os_free(p, 0);
    EXPECT_EQ(os_resident_bytes(nullptr, page), 0u);
}

TEST(OsMemory, working_set_grows_with_touched_memory) {
    u64 before = os_process_working_set();
    ASSERT_GT(before, 0u);
    u64 size = 32ull << 20;
    u8* p = (u8*)os_alloc(size);
    ASSERT_NE(p, nullptr);
    // Committing alone would not raise the working set; the pages have to be written.
    memset(p, 1, size);
    // Asks for 16 of the 32 MiB, so the check still holds when some pages leave the working set
    // between the two readings.
    EXPECT_GE(os_process_working_set(), before + size / 2);
    os_free(p, 0);
}

TEST(OsMemory, free_of_an_interior_pointer_fails_and_keeps_the_block) {
    u64 page = os_page_size();
    u8* base = (u8*)os_alloc(4 * page);
    {
        MemoryLogLines log;
        os_free(nullptr, 0);
        EXPECT_TRUE(log.lines.empty()) << "a null pointer logs nothing";
        os_free(base + page, 0);
        // An ASSERT, because the next line indexes lines[0] and must not run on an empty list.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], "VirtualFree failed. Error: 22");
    }
    base[4 * page - 1] = 3;  // still mapped
    os_free(base, 0);
    {
        MemoryLogLines log;
        // Only the value of the stale pointer is passed on; nothing here reads through it.
        os_free(base, 0);
        EXPECT_EQ(log.lines.size(), 1u) << "a base freed once is no block any more";
    }
}

TEST(OsMemory, many_blocks_are_tracked_and_freed_by_base) {
    std::vector<u8*> blocks;
    // Sizes cycle through 1 to 5 pages; block 7, for example, gets 1 + 7 % 5 = 3.
    for (u32 i = 0; i < 3000; ++i) blocks.push_back((u8*)os_reserve(os_page_size() * (1 + i % 5)));
    // Freeing the even blocks first leaves gaps, so the odd ones have to be found among blocks
    // that are already gone.
    for (u32 i = 0; i < blocks.size(); i += 2) os_free(blocks[i], 0);
    MemoryLogLines log;
    for (u32 i = 1; i < blocks.size(); i += 2) os_free(blocks[i], 0);
    EXPECT_TRUE(log.lines.empty());
}

TEST(OsMemory, failures_log_and_return_null) {
    MemoryLogLines log;
    EXPECT_EQ(os_reserve(0), nullptr);
    EXPECT_EQ(os_alloc(QV_GB(1) << 22), nullptr);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], "VirtualAlloc (reserve) failed. Size: 0, Error: 22");
    // The logged size is the one the caller asked for, so the expected text is built from the same
    // expression.
    EXPECT_EQ(log.lines[1], "VirtualAlloc failed. Size: " + std::to_string(QV_GB(1) << 22) + ", Error: 12");
}

// A range that runs past the end of the address space is refused, never cut to what wraps round.
TEST(OsMemory, commit_past_the_end_of_the_address_space_fails) {
    u64 page = os_page_size();
    u8* base = (u8*)os_reserve(4 * page);
    ASSERT_NE(base, nullptr);
    const struct {
        u64 offset, size;
    } cases[] = {
        {0, ~0ull},               // wraps to just below the block: rounds up to its first page
        {0, ~0ull - (page - 2)},  // the same, further below
        {100, (u64)0 - 100},      // wraps exactly to the block's base
        {page + 1, (u64)0 - 1},   // an unaligned start
    };
    // In each row start plus size wraps past 2^64, and the wrapped end, rounded up to a page,
    // equals the start rounded down. For {page + 1, 2^64 - 1} both are base + page. Such a range
    // looks empty, and an unchecked commit could report success for it.
    for (const auto& c : cases) {
        MemoryLogLines log;
        EXPECT_EQ(os_commit(base + c.offset, c.size), 0) << c.offset << " + " << c.size;
        EXPECT_EQ(log.lines.size(), 1u);
    }
    // The refusals must leave the reservation usable.
    EXPECT_EQ(os_commit(base, page), 1);
    os_free(base, 0);
}

// The calls without a result are checked only by coming back from them.
TEST(OsMemory, null_handles_are_no_ops) {
    os_mutex_lock(nullptr);
    os_mutex_unlock(nullptr);
    os_mutex_destroy(nullptr);
    os_rwlock_lock(nullptr);
    os_rwlock_unlock(nullptr);
    os_rwlock_lock_shared(nullptr);
    os_rwlock_unlock_shared(nullptr);
    os_rwlock_destroy(nullptr);
    os_cond_signal(nullptr);
    os_cond_broadcast(nullptr);
    os_cond_destroy(nullptr);
    os_barrier_wait(nullptr);
    os_barrier_destroy(nullptr);
    os_wake_by_address_all(nullptr);
    OsMutex m = os_mutex_create();
    OsCond* c = os_cond_create();
    // A timeout of 0 waits without limit, so a call that went to sleep here would hang the test; a
    // null on either side has to return 0 first.
    EXPECT_EQ(os_cond_wait(nullptr, m, 0), 0);
    EXPECT_EQ(os_cond_wait(c, nullptr, 0), 0);
    os_cond_destroy(c);
    os_mutex_destroy(m);
}

TEST(OsMutex, is_recursive_for_its_owner_and_excludes_others) {
    OsMutex m = os_mutex_create();
    ASSERT_NE(m, nullptr);
    os_mutex_lock(m);
    os_mutex_lock(m);
    // Two locks need two unlocks: after this one the mutex is still held once.
    os_mutex_unlock(m);
    std::atomic<int> other{0};
    std::thread t([&] {
        os_mutex_lock(m);
        other = 1;
        os_mutex_unlock(m);
    });
    // Gives the other thread time to reach the lock. If it is late, other is still 0, so a slow
    // machine cannot fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(other.load(), 0) << "still held once";
    os_mutex_unlock(m);
    t.join();
    EXPECT_EQ(other.load(), 1);

    // A plain integer on purpose of the check: only the mutex keeps increments from being lost.
    // Eight threads must reach exactly 16000.
    u64 counter = 0;
    std::vector<std::thread> pool;
    for (u32 i = 0; i < many_threads(); ++i) {
        pool.emplace_back([&] {
            for (int k = 0; k < 2000; ++k) {
                os_mutex_lock(m);
                ++counter;
                os_mutex_unlock(m);
            }
        });
    }
    for (std::thread& th : pool) th.join();
    EXPECT_EQ(counter, (u64)many_threads() * 2000);
    os_mutex_destroy(m);
}

TEST(OsRwLock, readers_never_see_a_half_written_pair) {
    OsRwLock* l = os_rwlock_create();
    ASSERT_NE(l, nullptr);
    // volatile makes the compiler perform each load and store; the ordering between threads comes
    // from the lock alone.
    volatile u64 a = 0, b = 0;
    std::atomic<bool> torn{false};
    std::vector<std::thread> pool;
    for (u32 i = 0; i < many_threads(); ++i) {
        pool.emplace_back([&, i] {
            for (int k = 0; k < 3000; ++k) {
                // Every fourth thread writes, starting with thread 0.
                if (i % 4 == 0) {
                    os_rwlock_lock(l);
                    a = a + 1;
                    // Yielding between the two stores widens the moment in which a reader let in
                    // by mistake would find a different from b.
                    std::this_thread::yield();
                    b = b + 1;
                    os_rwlock_unlock(l);
                } else {
                    os_rwlock_lock_shared(l);
                    if (a != b) torn = true;
                    os_rwlock_unlock_shared(l);
                }
            }
        });
    }
    for (std::thread& th : pool) th.join();
    EXPECT_FALSE(torn.load());
    // Rounds the writer count up: 8 threads have (8 + 3) / 4 = 2 writers, so a ends at 6000.
    EXPECT_EQ(a, (u64)((many_threads() + 3) / 4) * 3000);
    os_rwlock_destroy(l);
}

TEST(OsRwLock, waiting_writer_goes_before_later_readers) {
    OsRwLock* l = os_rwlock_create();
    std::atomic<int> order{0}, writer_at{0}, reader_at{0};
    // This shared hold keeps the writer waiting until the main thread gives it up below.
    os_rwlock_lock_shared(l);
    std::atomic<bool> writer_started{false};
    std::thread writer([&] {
        // Set before the lock call, so it tells only that the thread runs, not that it is queued;
        // the sleep after the loop covers the rest.
        writer_started = true;
        os_rwlock_lock(l);
        // The number is taken while the lock is held, so order records who got in first.
        writer_at = ++order;
        os_rwlock_unlock(l);
    });
    while (!writer_started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the writer queue up
    std::thread reader([&] {
        os_rwlock_lock_shared(l);
        reader_at = ++order;
        os_rwlock_unlock_shared(l);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(reader_at.load(), 0) << "a new reader waits behind the queued writer";
    os_rwlock_unlock_shared(l);
    writer.join();
    reader.join();
    EXPECT_EQ(writer_at.load(), 1);
    EXPECT_EQ(reader_at.load(), 2);
    os_rwlock_destroy(l);
}

TEST(OsCond, short_timeout_returns_at_once_and_zero_waits_for_a_signal) {
    OsMutex m = os_mutex_create();
    OsCond* c = os_cond_create();
    os_mutex_lock(m);
    auto t0 = std::chrono::steady_clock::now();
    // Nobody signals c yet, so this wait and the next can end only by timeout, with the result 0.
    // Both return holding m, which is why one unlock follows.
    EXPECT_EQ(os_cond_wait(c, m, 999), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(os_cond_wait(c, m, 2000), 0);
    os_mutex_unlock(m);

    // Every waiter sleeps on its own predicate; one broadcast releases them all.
    bool go = false;
    std::atomic<u32> woken{0};
    std::vector<std::thread> pool;
    for (u32 i = 0; i < many_threads(); ++i) {
        pool.emplace_back([&] {
            // go is read and written under m. A thread that arrives after the broadcast finds it
            // true and does not sleep, so no wake is lost.
            os_mutex_lock(m);
            while (!go) os_cond_wait(c, m, 0);
            os_mutex_unlock(m);
            ++woken;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    os_mutex_lock(m);
    go = true;
    os_cond_broadcast(c);
    os_mutex_unlock(m);
    for (std::thread& th : pool) th.join();
    EXPECT_EQ(woken.load(), many_threads());
    os_cond_destroy(c);
    os_mutex_destroy(m);
}

TEST(OsBarrier, no_thread_passes_before_all_arrive) {
    EXPECT_EQ(os_barrier_create(0), nullptr);
    EXPECT_EQ(os_barrier_create(-3), nullptr);
    const u32 n = many_threads();
    OsBarrier* b = os_barrier_create((i32)n);
    ASSERT_NE(b, nullptr);
    std::atomic<u32> arrived{0};
    std::atomic<bool> early{false};
    std::vector<std::thread> pool;
    for (u32 i = 0; i < n; ++i) {
        pool.emplace_back([&] {
            // The second wait holds everyone until all have compared, so arrived is exactly round
            // * n at the check: 24 for 8 threads in round 3. The same barrier is passed 40 times
            // and has to be ready again at once.
            for (u32 round = 1; round <= 20; ++round) {
                ++arrived;
                os_barrier_wait(b);
                if (arrived.load() < round * n) early = true;
                os_barrier_wait(b);
            }
        });
    }
    for (std::thread& th : pool) th.join();
    EXPECT_FALSE(early.load());
    os_barrier_destroy(b);
}

TEST(OsAddressWait, timeout_answers_without_sleeping_at_the_edges) {
    volatile u32 word = 5;
    EXPECT_EQ(os_wait_on_address_timeout(&word, 4, 1000000), 1) << "already differs";
    // Here a timeout of 0 means do not wait at all, unlike os_cond_wait, where it means no limit.
    EXPECT_EQ(os_wait_on_address_timeout(&word, 5, 0), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(os_wait_on_address_timeout(&word, 5, 3000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(3000));
    // Nothing would wake this thread, so a sleep here would hang the test.
    EXPECT_EQ(os_wait_on_address(&word, 4), 1) << "a word that differs returns at once";
}

TEST(OsAddressWait, wake_all_releases_every_waiter) {
    volatile u32 word = 0;
    std::atomic<u32> done{0};
    std::vector<std::thread> pool;
    for (u32 i = 0; i < many_threads(); ++i) {
        pool.emplace_back([&, i] {
            if (i % 2) {
                while (__atomic_load_n(&word, __ATOMIC_ACQUIRE) == 0) os_wait_on_address(&word, 0);
            } else {
                // Also holds for a thread that starts late: the word already differs by then, and
                // the answer is 1 without a sleep.
                EXPECT_EQ(os_wait_on_address_timeout(&word, 0, 10000000), 1);
            }
            ++done;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The store must come before the wake. The other way round, a thread could see 0 after the
    // wake and sleep with nobody left to wake it.
    __atomic_store_n(&word, 1, __ATOMIC_RELEASE);
    os_wake_by_address_all(&word);
    for (std::thread& th : pool) th.join();
    EXPECT_EQ(done.load(), many_threads());
}

TEST(OsAddressWait, ping_pong_hands_a_word_back_and_forth) {
    volatile u32 turn = 0;
    const u32 rounds = 2000;
    auto player = [&](u32 me) {
        for (u32 r = 0; r < rounds; ++r) {
            for (;;) {
                u32 seen = __atomic_load_n(&turn, __ATOMIC_ACQUIRE);
                if (seen % 2 == me) break;
                // Passes the value it has just judged. If turn moved on in between, the word no
                // longer matches and the wait returns at once instead of missing the wake.
                os_wait_on_address(&turn, (i32)seen);
            }
            __atomic_fetch_add(&turn, 1, __ATOMIC_ACQ_REL);
            os_wake_by_address_all(&turn);
        }
    };
    std::thread a(player, 0), b(player, 1);
    a.join();
    b.join();
    // Each of the two players adds 1 per round: 4000 in all.
    EXPECT_EQ(turn, 2 * rounds);
}

TEST(OsScratch, pushes_round_to_eight_and_refuse_past_capacity) {
    OsScratch s;
    os_scratch_init(&s, 64);
    ASSERT_NE(s.block, nullptr);
    u8* p = (u8*)os_scratch_push(&s, 1);
    EXPECT_EQ(s.used, 8u);
    // 50 rounds up to 56, and 8 + 56 = 64 fills the block exactly, which is still accepted.
    u8* q = (u8*)os_scratch_push(&s, 50);
    EXPECT_EQ(q, p + 8);
    EXPECT_EQ(s.used, 64u);
    EXPECT_EQ(os_scratch_push(&s, 1), nullptr);
    // A refused push leaves used as it was.
    EXPECT_EQ(s.used, 64u);
    os_scratch_free(&s);
    // A freed scratch refuses pushes with null and can still be passed in.
    EXPECT_EQ(os_scratch_push(&s, 1), nullptr);
}

}  // namespace
