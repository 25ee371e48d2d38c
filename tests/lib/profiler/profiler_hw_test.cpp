// Tests of the hardware-counter session: switching counters on (or the one warning that says why
// not), counter slots, and marks stored as marker events with the thread's own counts. Tests that
// need counters skip on a machine without them and name the cause.
#include "lib/profiler/profiler_hw.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "lib/profiler/profiler_zones.h"
#include "os/os_hw_counters.h"
#include "os/os_thread.h"
#include "support/test_log_capture.h"

namespace {

// Why this machine counts nothing for this process, or "" when it does.
std::string counters_missing_cause() {
    i32 error = os_hw_counter_probe(OS_HW_COUNTER_CYCLES);
    if (error == 0) error = os_hw_counter_probe(OS_HW_COUNTER_INSTRUCTIONS);
    return error ? std::string("no hardware counters for this process (perf_event_open: ") +
                       os_hw_counter_error_text(error) + ")"
                 : std::string();
}

// Counters switched on afresh for one test, off again after it.
struct HwSession {
    u32 on;
    TestLogCapture log;
    HwSession() {
        profiler_hw_shutdown();
        on = profiler_hw_enable();
    }
    ~HwSession() { profiler_hw_shutdown(); }
};

__attribute__((noinline)) u64 loop(u64 rounds) {
    u64 x = 1;
    for (u64 i = 0; i < rounds; i++) {
        x = x * 3 + i;
        __asm__ volatile("" : "+r"(x));
    }
    return x;
}

TEST(ProfilerHw, enable_tries_once_and_says_why_counters_are_off) {
    std::string cause = counters_missing_cause();
    HwSession hw;
    if (cause.empty()) {
        EXPECT_EQ(hw.on, 1u);
        EXPECT_GE(profiler_hw_state()->sources_found, 2u) << "cycles and instructions at least";
        return;
    }
    EXPECT_EQ(hw.on, 0u);
    EXPECT_EQ(profiler_hw_enabled(), 0u);
    ASSERT_EQ(hw.log.lines.size(), 1u) << "one warning";
    EXPECT_EQ(hw.log.lines[0].level, OS_LOG_WARN);
    EXPECT_NE(hw.log.lines[0].message.find(os_hw_counter_error_text(os_hw_counter_probe(OS_HW_COUNTER_CYCLES))),
              std::string::npos)
        << "the warning names the cause: " << hw.log.lines[0].message;
    EXPECT_EQ(profiler_hw_enable(), 0u) << "not tried again";
    EXPECT_EQ(hw.log.lines.size(), 1u);
    EXPECT_EQ(profiler_hw_thread_slot(), -1) << "no slots while counters are off";
    EXPECT_EQ(profiler_hw_marker() != 0, true) << "a marker still reads the clock";
    ProfilerHWMark mark;
    profiler_mark_take(&mark);
    EXPECT_EQ(mark.ticks, 0u) << "zones and frames take no marks";
}

TEST(ProfilerHw, marks_store_the_threads_own_counts_in_time_order) {
    std::string cause = counters_missing_cause();
    if (!cause.empty()) GTEST_SKIP() << cause;
    HwSession hw;
    ASSERT_EQ(hw.on, 1u);
    ProfilerHWState* s = profiler_hw_state();
    __atomic_fetch_add(&s->counter_generation, 1u, __ATOMIC_ACQ_REL);
    i32 slot = profiler_hw_thread_slot();
    ASSERT_GE(slot, 0);
    EXPECT_EQ(profiler_hw_thread_slot(), slot) << "a thread keeps its slot";
    EXPECT_EQ(profiler_hw_thread_slot_of(os_thread_id()), slot);
    u64 a = profiler_hw_mark_slot(slot);
    loop(10000000);
    u64 b = profiler_hw_mark_slot(slot);
    ASSERT_NE(a, 0u);
    ASSERT_GT(b, a);
    const ProfilerEtwThreadEvents* st = &s->stores[slot];
    ASSERT_EQ(st->count, 2u);
    const ProfilerEtwEvent* e = (const ProfilerEtwEvent*)st->base;
    EXPECT_GT(e[0].timestamp, a) << "a mark's event follows its ticks";
    EXPECT_GT(e[1].timestamp, b);
    EXPECT_EQ(e[1].kind, PROFILER_ETW_EVENT_MARKER);
    i32 instructions = s->positions[1];
    ASSERT_GE(instructions, 0);
    EXPECT_GE(e[1].values[instructions] - e[0].values[instructions], 10000000u) << "at least one per round";
    EXPECT_EQ(st->last_marker_time, e[1].timestamp);
    EXPECT_EQ(profiler_hw_flush_wait(slot), 1u) << "marks are stored as they are taken";

    // Another thread gets a slot of its own; its counts are not this thread's.
    i32 other = -1;
    std::thread t([&] { other = profiler_hw_thread_slot(); });
    t.join();
    EXPECT_GE(other, 0);
    EXPECT_NE(other, slot);

    // A new capture's generation empties the store at the next mark.
    __atomic_fetch_add(&s->counter_generation, 1u, __ATOMIC_ACQ_REL);
    profiler_hw_mark_slot(slot);
    EXPECT_EQ(st->count, 1u);
}

}  // namespace
