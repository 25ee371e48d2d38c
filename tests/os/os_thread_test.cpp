// Tests of threads, their names, affinity and CPU times.
#include "os/os_thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "os/os_entity.h"
#include "os/os_time.h"

namespace {

struct Gate {
    std::atomic<u32> open{0};
    std::atomic<u32> ran{0};
    std::atomic<u32> thread_id{0};
};

void wait_at_gate(void* arg) {
    Gate* g = (Gate*)arg;
    g->thread_id = os_thread_id();
    while (!g->open.load()) os_sleep_us(100);
    g->ran++;
}

// The slot of a finished, joined thread is free again: the next allocation returns it.
bool slot_is_free(OsEntity* e) {
    OsEntity* next = os_entity_alloc(OS_ENTITY_SEMAPHORE);
    bool same = next == e;
    os_entity_release(next);
    return same;
}

// Whether the kernel still lists the thread `tid` of this process.
bool thread_listed(u32 tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%u", tid);
    return access(path, F_OK) == 0;
}

TEST(OsThread, short_join_times_out_and_keeps_everything_then_full_join_releases) {
    Gate g;
    OsThread t = os_thread_create(wait_at_gate, &g);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(os_thread_join(t, 500), 0);
    EXPECT_EQ(os_thread_join(t, 2000), 0);
    g.open = 1;
    EXPECT_EQ(os_thread_join(t, 0), 1);
    EXPECT_EQ(g.ran.load(), 1u);
    EXPECT_TRUE(slot_is_free(t));
    EXPECT_EQ(os_thread_join(nullptr, 0), 0);
}

TEST(OsThread, entity_is_released_once_whoever_finishes_last) {
    // Creator joins after the thread finished.
    Gate done;
    done.open = 1;
    OsThread a = os_thread_create(wait_at_gate, &done);
    while (done.ran.load() == 0) os_sleep_us(100);
    EXPECT_EQ(os_thread_join(a, 0), 1);
    EXPECT_TRUE(slot_is_free(a));

    // Creator detaches before the thread finishes: the thread releases its slot at its end.
    Gate late;
    OsThread b = os_thread_create(wait_at_gate, &late);
    os_thread_detach(b);
    while (late.thread_id.load() == 0) os_sleep_us(100);
    late.open = 1;
    // The thread drops its hold before it ends, so once the kernel no longer lists it the slot
    // must be free. The bound only keeps a thread that never ends from hanging the suite.
    bool ended = false;
    for (int i = 0; i < 600000 && !ended; i++) {
        ended = !thread_listed(late.thread_id);
        if (!ended) os_sleep_us(100);
    }
    ASSERT_TRUE(ended) << "the detached thread never ended";
    EXPECT_TRUE(slot_is_free(b));
}

std::string thread_comm(u32 tid) {
    char path[64], name[64] = "";
    snprintf(path, sizeof path, "/proc/self/task/%u/comm", tid);
    FILE* f = fopen(path, "r");
    if (!f) return "";
    if (!fgets(name, sizeof name, f)) name[0] = 0;
    fclose(f);
    std::string s = name;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

TEST(OsThread, names_are_cut_at_a_character_boundary) {
    Gate g;
    OsThread t = os_thread_create(wait_at_gate, &g);
    while (g.thread_id.load() == 0) os_sleep_us(100);
    struct Case {
        const char* name;
        const char* shown;
    } cases[] = {
        {"short", "short"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"fourteen-bytes\xC3\xA9", "fourteen-bytes"},    // a 2-byte character would pass 15
        {"thirteen-byte\xE2\x82\xAC", "thirteen-byte"},  // so would a 3-byte one
        {"bad\xC3(", "thirteen-byte"},                   // invalid UTF-8 leaves the name as it was
    };
    for (const Case& c : cases) {
        os_thread_set_name(t, c.name);
        EXPECT_EQ(thread_comm(g.thread_id), c.shown);
    }
    g.open = 1;
    EXPECT_EQ(os_thread_join(t, 0), 1);
}

TEST(OsThread, times_priority_affinity_and_stack) {
    u64 user = 1, kernel = 1;
    volatile u64 spin = 0;
    u64 until = os_now_ns() + 20000000ull;
    while (os_now_ns() < until) spin = spin + 1;
    EXPECT_EQ(os_thread_times(os_thread_id(), &user, &kernel), 1);
    EXPECT_GT(user + kernel, 0u);
    EXPECT_GT(os_thread_cpu_time_ns(), 0u);
    EXPECT_EQ(os_thread_times(0x7FFFFFF0u, &user, &kernel), 0);

    EXPECT_EQ(os_thread_set_priority(2), 1);  // normal, not highest
    EXPECT_EQ(os_thread_set_affinity(nullptr, 0, 0xFFFFFFFFu), 1);
    OsThreadAffinity saved;
    os_thread_affinity_save(&saved);
    os_thread_affinity_restore(&saved);
    EXPECT_EQ(os_thread_stack_guarantee(), 1);
    EXPECT_EQ(os_yield(), 1);
}

// A thread that had an alternate signal stack (a sanitizer gives each thread one) has it back when
// ours is released: its owner frees it at the thread's end only when it finds it in place, and
// each thread would otherwise leave a mapping behind.
TEST(OsThread, releasing_the_signal_stack_puts_back_the_one_it_replaced) {
    std::thread([] {
        static u8 theirs[65536];
        stack_t given = {};
        given.ss_sp = theirs;
        given.ss_size = sizeof theirs;
        ASSERT_EQ(sigaltstack(&given, nullptr), 0);
        ASSERT_EQ(os_thread_stack_guarantee(), 1);
        stack_t now = {};
        ASSERT_EQ(sigaltstack(nullptr, &now), 0);
        EXPECT_NE(now.ss_sp, (void*)theirs) << "ours is in place";
        os_thread_stack_release();
        ASSERT_EQ(sigaltstack(nullptr, &now), 0);
        EXPECT_EQ(now.ss_sp, (void*)theirs);
        EXPECT_EQ(now.ss_size, sizeof theirs);
        EXPECT_FALSE(now.ss_flags & SS_DISABLE);
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }).join();
}

// A thread asking for a short turn gets it (a turn below the system's shortest is raised to it)
// and keeps its nice value: the call rewrites the thread's whole scheduling record, which would
// reset a lane's above-normal priority if it did not carry the value over.
TEST(OsThread, a_short_turn_applies_and_keeps_the_nice_value) {
    struct Case {
        int nice;
        u64 asked_ns;
        u64 turn_ns;
    } cases[] = {{0, 100000, 100000}, {3, 250000, 250000}, {-1, 100000, 100000}, {1, 1000, 100000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nice);
        int applied = 0, nice_after = 99, nice_set = 0;
        u64 turn = 0;
        std::thread([&] {
            nice_set = setpriority(PRIO_PROCESS, (id_t)os_thread_id(), c.nice) == 0;
            applied = os_thread_set_turn(c.asked_ns);
            turn = os_thread_turn_ns();
            nice_after = getpriority(PRIO_PROCESS, (id_t)os_thread_id());
        }).join();
        if (!nice_set) continue;  // raising priority needs the right to
        if (!applied) GTEST_SKIP() << "this kernel has no per-thread turns";
        EXPECT_EQ(turn, c.turn_ns);
        EXPECT_EQ(nice_after, c.nice);
    }
}

TEST(OsThread, runnable_threads_count_the_caller_and_busy_threads) {
    EXPECT_GE(os_runnable_threads(), 1u) << "the calling thread is running";
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 3; i++)
        busy.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    // The count is a snapshot: the busy threads show once they have started.
    u32 most = 0;
    for (int i = 0; i < 1000 && most < 4; i++, os_sleep_us(1000)) most = std::max(most, os_runnable_threads());
    stop = true;
    for (std::thread& t : busy) t.join();
    EXPECT_GE(most, 4u);
}

struct Worker {
    std::atomic<u32>* start;
    u32 thread_id;
    u64 sum;
};

void count_to_a_million(void* arg) {
    Worker* w = (Worker*)arg;
    while (!w->start->load()) os_yield();
    w->thread_id = os_thread_id();
    os_thread_set_name_current("qv-test-worker");
    for (u64 i = 0; i < 1000000; i++) w->sum += i & 1;
}

TEST(OsThread, many_threads_start_together_and_each_is_joined_once) {
    constexpr u32 k_threads = 64;
    std::atomic<u32> start{0};
    static Worker workers[k_threads];
    OsThread threads[k_threads];
    u32 before = os_entity_high_water();
    for (u32 i = 0; i < k_threads; i++) {
        workers[i] = Worker{&start, 0, 0};
        threads[i] = os_thread_create(count_to_a_million, &workers[i]);
        ASSERT_NE(threads[i], nullptr);
    }
    start = 1;
    for (u32 i = 0; i < k_threads; i++) EXPECT_EQ(os_thread_join(threads[i], 0), 1);
    for (u32 i = 0; i < k_threads; i++) {
        EXPECT_EQ(workers[i].sum, 500000u);
        for (u32 j = 0; j < i; j++) EXPECT_NE(workers[i].thread_id, workers[j].thread_id);
    }
    // Every slot went back to the pool: the next allocations take exactly those slots again.
    std::vector<OsEntity*> used(threads, threads + k_threads), again;
    for (u32 i = 0; i < k_threads; i++) again.push_back(os_entity_alloc(OS_ENTITY_SEMAPHORE));
    EXPECT_LE(os_entity_high_water(), before + k_threads);
    std::sort(used.begin(), used.end());
    std::sort(again.begin(), again.end());
    EXPECT_EQ(used, again);
    for (OsEntity* e : again) os_entity_release(e);
}

TEST(OsThread, utf8_prefix_rejects_invalid_forms) {
    struct Case {
        const char* text;
        u32 max;
        i32 len;
    } cases[] = {
        {"abc", 15, 3},           {"ab\xC3\xA9", 3, 2},         {"\xC0\x80", 15, -1}, {"\xED\xA0\x80", 15, -1},
        {"\xE0\x80\x80", 15, -1}, {"\xF4\x90\x80\x80", 15, -1}, {"\x80", 15, -1},     {"\xF0\x9F\x98\x80", 4, 4},
    };
    for (const Case& c : cases) EXPECT_EQ(os_utf8_prefix_len(c.text, c.max), c.len) << c.text;
}

}  // namespace
