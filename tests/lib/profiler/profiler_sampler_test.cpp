// Tests of the sampling profiler: the sampler's timing, capture start, stack walks and the sample
// ring. Where the samples of a real program fall is checked on a child process (profiler_capture_test).
#include "lib/profiler/profiler_sampler.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/memory.h"
#include "lib/profiler/profiler_capture.h"
#include "lib/profiler/profiler_zones.h"
#include "os/os_profiler.h"
#include "os/os_thread.h"
#include "os/os_time.h"
#include "support/test_log_capture.h"

namespace {

// The period is a million divided by the rate, in microseconds, and the wait may differ from it by
// a fifth either way: 1000 hertz gives 1000 us and waits from 800 up to, but not including, 1200.
// For 2000000 hertz the whole-number division would give 0; the period is held at 1, and [1, 2)
// leaves 1 as the only wait.
TEST(ProfilerSampler, period_and_jittered_wait_follow_the_rate) {
    struct Case {
        u32 rate;
        u64 period;
        u64 low, high;  // the wait lies in [low, high)
    } cases[] = {
        {1000, 1000, 800, 1200},                            // spun (under 1500 us)
        {2000, 500, 400, 600},                              // spun
        {200, 5000, 4000, 6000},                            // slept
        {1, 1000000, 800000, 1200000}, {2000000, 1, 1, 2},  // above a million hertz: 1 us and no jitter
    };
    for (const Case& c : cases) {
        EXPECT_EQ(profiler_sample_period_us(c.rate), c.period) << c.rate;
        u64 seen_low = ~0ull, seen_high = 0;
        for (u64 draw = 0; draw < 5000; draw += 7) {
            // The multiplier spreads the small, evenly spaced draws over a wide range of values,
            // as random draws would be.
            u64 w = profiler_sample_wait_us(c.period, draw * 2654435761ull);
            seen_low = w < seen_low ? w : seen_low;
            seen_high = w > seen_high ? w : seen_high;
        }
        EXPECT_GE(seen_low, c.low) << c.rate;
        EXPECT_LT(seen_high, c.high) << c.rate;
    }
}

TEST(ProfilerSampler, rate_zero_is_refused_and_a_running_capture_is_kept) {
    {
        // The inner block limits the log capture to the refused start.
        TestLogCapture log;
        profile_start(0);
        EXPECT_EQ(profiler_is_running(), 0u);
        ASSERT_FALSE(log.lines.empty());
        EXPECT_EQ(log.last(), "profiler: a sampling rate of 0 hertz is refused; no capture started");
    }
    profile_start(250);
    ASSERT_EQ(profiler_is_running(), 1u);
    // The same pointer after the second start shows that no new sampling state replaced the
    // running one; the rate staying at 250 shows that its settings were not touched either.
    const ProfilerSampling* first = profiler_state()->sampling;
    profile_start(999);  // changes nothing
    EXPECT_EQ(profiler_state()->sampling, first);
    EXPECT_EQ(profiler_state()->sample_rate, 250u);
    ProfileStopResult r = profile_stop(nullptr);
    EXPECT_NE(r.data, nullptr);
    EXPECT_EQ(profiler_is_running(), 0u);
    EXPECT_EQ(profile_stop(nullptr).data, nullptr) << "a second stop finds no capture";
}

// The function must keep a frame of its own for the walk to find. noinline stops it from being
// merged into the test, and the asm after the call stops the call from becoming a jump that gives
// up the frame.
__attribute__((noinline)) u8 capture_here(u64* addresses, u8 maximum) {
    u8 n = profiler_capture_stack(addresses, maximum);
    __asm__ volatile("" ::: "memory");
    return n;
}

TEST(ProfilerSampler, capture_stack_starts_inside_itself) {
    u64 a[QV_PROFILE_MAX_DEPTH] = {};
    // A maximum of 0 must write nothing, which the zeroed array makes visible.
    EXPECT_EQ(profiler_capture_stack(a, 0), 0);
    EXPECT_EQ(a[0], 0u);
    u8 n = capture_here(a, QV_PROFILE_MAX_DEPTH);
    // The three are profiler_capture_stack itself, capture_here and this test.
    ASSERT_GE(n, 3);
    u64 self = (u64)(uintptr_t)&profiler_capture_stack, caller = (u64)(uintptr_t)&capture_here;
    // Each address lies just after a call in the function that made it.
    EXPECT_GT(a[0], self);
    // The limit of 256 bytes holds only while the call sits near the start of its function; if
    // either function grows a lot before its call, its bound has to grow too.
    EXPECT_LT(a[0], self + 256);
    EXPECT_GT(a[1], caller);
    EXPECT_LT(a[1], caller + 256);
    u8 two = capture_here(a, 2);
    EXPECT_EQ(two, 2) << "the walk stops at the maximum";
}

// Kept out of line so that its address range identifies it in a sample. A relaxed load is enough,
// because the flag hands over no other data.
__attribute__((noinline)) void spin_until(std::atomic<int>* stop) {
    while (!stop->load(std::memory_order_relaxed)) __asm__ volatile("");
}

TEST(ProfilerSampler, samples_another_thread_with_its_registers_and_callers) {
    ASSERT_EQ(os_sampling_install(), 1);
    std::atomic<int> stop{0};
    // Zero means the thread has not started yet, so the id also serves as the ready signal.
    std::atomic<u32> tid{0};
    std::thread t([&] {
        tid = os_thread_id();
        spin_until(&stop);
    });
    while (!tid) std::this_thread::yield();
    OsThreadSample s;
    u32 inside = 0, taken = 0;
    for (int i = 0; i < 20; i++) {
        u64 before = os_now_ns();
        // A request that brings no sample is passed over instead of failing at once; at least 15
        // of the 20 must succeed in the end.
        if (!os_thread_sample(tid, &s, QV_OS_SAMPLE_MAX_DEPTH, 200000)) continue;
        taken++;
        EXPECT_GE(s.time_ns, before);
        EXPECT_GE(s.depth, 2u) << "the spinning function and its caller";
        u64 f = (u64)(uintptr_t)&spin_until;
        // Counts the sample when its first address, the interrupted instruction, lies within 128
        // bytes of the start of spin_until.
        inside += s.addresses[0] >= f && s.addresses[0] < f + 128;
    }
    stop = 1;
    t.join();
    EXPECT_GE(taken, 15u);
    EXPECT_GE(inside, taken * 3 / 4) << "the interrupted instruction is in the spinning loop";
    EXPECT_EQ(os_thread_sample(os_thread_id(), &s, 8, 1000), 0) << "a thread does not sample itself";
    EXPECT_EQ(os_thread_sample(tid, &s, 8, 1000), 0) << "an ended thread gives no sample";
}

// Threads that block every signal (as some libraries' threads do) never answer, and their
// signals stay pending until they end: once they are gone and not asked again, other threads
// are still sampled.
TEST(ProfilerSampler, threads_that_blocked_the_signal_and_ended_leave_sampling_working) {
    ASSERT_EQ(os_sampling_install(), 1);
    constexpr u32 k_blockers = 300;
    std::atomic<int> release{0};
    // Sized in full before the threads start, since each thread writes its own element and a
    // growing vector would move them.
    std::vector<u32> ids(k_blockers, 0);
    std::vector<std::thread> blockers;
    for (u32 i = 0; i < k_blockers; i++) {
        blockers.emplace_back([&, i] {
            sigset_t all;
            sigfillset(&all);
            // The signals are blocked before the id is published. The release store pairs with the
            // acquire load below, so a thread whose id can be seen can no longer answer.
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            __atomic_store_n(&ids[i], os_thread_id(), __ATOMIC_RELEASE);
            while (!release) std::this_thread::yield();
        });
    }
    for (u32 i = 0; i < k_blockers; i++)
        while (!__atomic_load_n(&ids[i], __ATOMIC_ACQUIRE)) std::this_thread::yield();
    std::vector<OsThreadSample> out(QV_OS_SAMPLE_BATCH);
    u8 answered[QV_OS_SAMPLE_BATCH];
    for (u32 at = 0; at < k_blockers; at += QV_OS_SAMPLE_BATCH) {
        // The last batch may be shorter than the two result arrays, so only the remaining ids are
        // passed.
        u32 n = k_blockers - at < QV_OS_SAMPLE_BATCH ? k_blockers - at : QV_OS_SAMPLE_BATCH;
        EXPECT_EQ(os_threads_sample(&ids[at], n, out.data(), answered, 8, 2000), 0u)
            << "blocked threads answer nothing";
    }
    // The threads are let go only after all were asked, so they end with the signals still
    // pending.
    release = 1;
    for (std::thread& t : blockers) t.join();

    std::atomic<int> stop{0};
    std::atomic<u32> tid{0};
    std::thread t([&] {
        tid = os_thread_id();
        spin_until(&stop);
    });
    while (!tid) std::this_thread::yield();
    // The ended threads' pending signals are forgotten a second after they were sent.
    bool taken = false;
    // Ten seconds leave ample time for the pending signals to be forgotten; until then the loop
    // asks again about every 50 ms.
    u64 deadline = os_now_ns() + 10000000000ull;
    while (!taken && os_now_ns() < deadline) {
        taken = os_thread_sample(tid, out.data(), QV_OS_SAMPLE_MAX_DEPTH, 200000) == 1;
        if (!taken) os_sleep_us(50000);
    }
    stop = 1;
    t.join();
    EXPECT_TRUE(taken) << "a running thread is sampled again";
}

TEST(ProfilerSampler, walk_from_registers_follows_the_frame_chain) {
    // A made-up stack of two frame records: {saved frame pointer, return address}.
    alignas(16) u64 stack[8] = {};
    // The first record, at stack[2], leads to the second at stack[4], whose saved frame pointer of
    // 0 ends the chain. With the instruction pointer in front, that makes three addresses.
    stack[2] = (u64)(uintptr_t)&stack[4];
    stack[3] = 0x1111;
    stack[4] = 0;
    stack[5] = 0x2222;
    OsRegisters regs;
    memset(&regs, 0, sizeof regs);
    regs.rip = 0x3333;
    regs.rsp = (u64)(uintptr_t)&stack[0];
    regs.rbp = (u64)(uintptr_t)&stack[2];
    u64 out[8] = {};
    u8 n = profiler_walk_stack(&regs, out, 8);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(out[0], 0x3333u) << "the instruction pointer comes first";
    EXPECT_EQ(out[1], 0x1111u);
    EXPECT_EQ(out[2], 0x2222u);
    EXPECT_EQ(regs.rip, 0x3333u) << "the registers are not changed";
    // The frame chain is still intact here: an instruction pointer of 0 alone makes the walk give
    // nothing.
    regs.rip = 0;
    EXPECT_EQ(profiler_walk_stack(&regs, out, 8), 0);
}

// The capture arena holds a thread's room of samples although each full array it outgrows stays
// behind in the arena: one busy thread sampled as fast as it answers reaches its room.
TEST(ProfilerSampler, one_thread_fills_its_room_of_samples_in_the_capture_arena) {
    if (profiler_is_running()) profile_stop(nullptr);
    ProfilerState* p = profiler_state();
    // An empty table gives the worker slot 0, which is why sample_counts[0] is read below. The new
    // generation makes threads look up their slot again instead of using a cached one.
    p->thread_count = 0;
    p->table_generation++;
    std::atomic<int> stop{0};
    std::thread worker([&] {
        profiler_register_thread(3);
        spin_until(&stop);
    });
    while (__atomic_load_n(&p->thread_count, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
    // The number of whole samples that fit in one thread's share of the capture arena.
    const u32 room = (u32)(QV_PROFILER_ARENA_PER_THREAD / sizeof(ProfilerSample));
    // The worker is in the table before the start. At a million hertz the period is 1 us, so how
    // fast the thread answers sets the pace.
    profile_start(1000000);
    const ProfilerSampling* s = p->sampling;
    // Waits for the room, or until many passes in a row added nothing (the samples are dropped).
    u32 count = 0, last_count = 0, passes_at_last = 0;
    u64 deadline = os_now_ns() + 120000000000ull;
    while (os_now_ns() < deadline) {
        count = __atomic_load_n(&s->sample_counts[0], __ATOMIC_ACQUIRE);
        u32 passes = __atomic_load_n(&s->passes, __ATOMIC_RELAXED);
        if (count >= room) break;
        // Each time the count grows, the pass number is noted; more than 20000 passes since then
        // without a new sample end the wait before the deadline of two minutes.
        if (count != last_count) {
            last_count = count;
            passes_at_last = passes;
        } else if (passes - passes_at_last > 20000) {
            break;
        }
        os_sleep_us(10000);
    }
    // The stopped capture's data is allocated here, so this arena must live until the last check
    // on the blob.
    Arena* arena = ARENA_CREATE(QV_GB(1), QV_MB(1));
    Allocator allocator;
    arena_allocator(&allocator, arena);
    ProfileStopResult r = profile_stop(&allocator);
    // The worker spins until the capture has stopped, so it stays available for sampling the whole
    // time.
    stop = 1;
    worker.join();
    EXPECT_GE(count, room) << "samples were dropped before the thread's room was used";
    ASSERT_NE(r.data, nullptr);
    const ProfileCaptureBlob* root = (const ProfileCaptureBlob*)r.data;
    ASSERT_EQ(root->thread_count, 1);
    const ProfileThreadBlob* thread = (const ProfileThreadBlob*)blob_ptr_get(
        &root->threads, sizeof(ProfileThreadBlob), blob_type_hash(QV_PROFILE_THREAD_TYPE), QV_PROFILE_THREAD_TYPE);
    ASSERT_NE(thread, nullptr);
    // Sampling went on between the last reading of the count and the stop, so the stored number
    // may be above the room.
    EXPECT_GE(thread->sample_count, room);
    arena_destroy(arena);
    // Removes the ended worker's entry, so that later tests do not find it in the table.
    p->thread_count = 0;
    p->table_generation++;
}

TEST(ProfilerSampler, ring_holds_capacity_minus_one_and_counts_drops) {
    std::vector<ProfilerSample> buffer(4);
    ProfilerSampleRing ring;
    // A ring of 4 takes 3 samples: one place stays free, so a full ring can be told from an empty
    // one. The fourth push is refused and counted as dropped, and the samples already held stay as
    // they were.
    profiler_sample_ring_init(&ring, buffer.data(), 4);
    ProfilerSample s = {};
    for (u32 i = 0; i < 3; i++) {
        s.frame = i;
        EXPECT_EQ(profiler_sample_ring_push(&ring, &s), 1u);
    }
    EXPECT_EQ(profiler_sample_ring_push(&ring, &s), 0u);
    EXPECT_EQ(ring.dropped, 1u);
    EXPECT_EQ(profiler_sample_ring_count(&ring), 3u);
    ProfilerSample out;
    for (u32 i = 0; i < 3; i++) {
        ASSERT_EQ(profiler_sample_ring_pop(&ring, &out), 1u);
        EXPECT_EQ(out.frame, i);
    }
    EXPECT_EQ(profiler_sample_ring_pop(&ring, &out), 0u);
    // Three pushes and three pops have brought both indexes to the last place, so this push fills
    // it and moves the write index back to the front.
    s.frame = 9;
    EXPECT_EQ(profiler_sample_ring_push(&ring, &s), 1u) << "the indexes wrap";
    EXPECT_EQ(profiler_sample_ring_count(&ring), 1u);
}

}  // namespace
