// Tests of the counter replay: tables of stored events (switches, changes of processor, wrapping
// counters, lost markers) and the counts asked between marks; and, where the machine counts, a
// span bracketed by profiler_hw_begin / profiler_hw_end.
#include "lib/profiler/profiler_hw_replay.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/memory.h"
#include "os/os_hw_counters.h"
#include "support/test_log_capture.h"

namespace {

constexpr i32 kIn = PROFILER_ETW_EVENT_SWITCH_IN, kOut = PROFILER_ETW_EVENT_SWITCH_OUT,
              kMark = PROFILER_ETW_EVENT_MARKER;
// The counters are 48 bits wide in the replay, so kWrap - 10 is a count ten steps before the
// counter starts again at zero.
constexpr u64 kWrap = 1ull << 48;

// One stored event in short form. cycles and instructions are running readings of that cpu's
// counters, so the values between two events are differences and never the readings themselves.
struct Ev {
    u64 time;
    i32 kind;
    i32 cpu;
    u64 cycles;
    u64 instructions;
};

// One question to profiler_hw_between and its expected answer; ok is the return value. The times a
// and b are not event times: each stands for the first marker after it, so 5..35 in the first case
// means the markers at 10 and 40.
struct Ask {
    u64 a, b;
    u32 ok;
    u64 cycles, instructions;
};

// The events are replayed once, and all asks of the case are answered from that one replay.
struct ReplayCase {
    const char* behaviour;
    std::vector<Ev> events;
    std::vector<Ask> asks;
};

// Events carry the same values in every source position but the second (instructions).
std::vector<ProfilerEtwEvent> to_events(const std::vector<Ev>& in) {
    std::vector<ProfilerEtwEvent> out;
    for (const Ev& e : in) {
        ProfilerEtwEvent x = {};
        x.timestamp = e.time;
        x.kind = e.kind;
        x.processor = e.cpu;
        // Instructions alone get their own value, so a mix-up with another source shows. It also
        // lets the test compare branches and L1D misses with the expected cycles.
        x.values[0] = x.values[2] = x.values[3] = x.values[4] = e.cycles;
        x.values[1] = e.instructions;
        out.push_back(x);
    }
    return out;
}

// Entry i tells at which place in an event's values counter i is stored; here each counter sits at
// its own number, and -1 would mean it has no source.
const i32 kAllSources[QV_PROFILER_HW_COUNTERS] = {0, 1, 2, 3, 4};

TEST(ProfilerHwReplay, counts_between_marks_follow_the_thread_itself) {
    // Only stretches in which the thread ran on one cpu count. In the first case that is 100 to
    // 150 and 9000 to 9030, so 50 + 30 = 80 cycles; the jump from 150 to 9000 belongs to others.
    // In the wrapping case, 10 steps up to 2^48 and 5 after it give 15. Where 12..18 is asked,
    // both times lead to the marker at 20, so nothing lies between them; 25 has no marker after it
    // and gives zeros too.
    const ReplayCase cases[] = {
        {"switched out and back in: the other thread's counts on that cpu are left out",
         {{10, kMark, 0, 100, 1000}, {20, kOut, 0, 150, 1100}, {30, kIn, 0, 9000, 50000}, {40, kMark, 0, 9030, 50040}},
         {{5, 35, 1, 80, 140}}},
        {"two stints on one cpu between marks add up",
         {{10, kIn, 0, 0, 0},
          {15, kMark, 0, 10, 20},
          {20, kOut, 0, 30, 60},
          {30, kIn, 0, 500, 500},
          {35, kOut, 0, 520, 540},
          {40, kIn, 0, 800, 800},
          {45, kMark, 0, 805, 810}},
         {{12, 42, 1, 45, 90}}},
        {"a change of cpu without a switch-in restarts the baseline at the second mark",
         {{10, kMark, 0, 100, 100}, {20, kMark, 0, 160, 190}, {30, kMark, 1, 5000, 7000}, {40, kMark, 1, 5040, 7050}},
         {{5, 15, 1, 60, 90}, {15, 25, 1, 0, 0}, {25, 35, 1, 40, 50}, {5, 35, 1, 100, 140}}},
        {"a switch-out on another cpu keeps what the last marker saw",
         {{10, kIn, 0, 100, 100},
          {15, kMark, 0, 110, 130},
          {20, kOut, 1, 500, 500},
          {30, kMark, 1, 600, 600},
          {40, kMark, 1, 604, 608}},
         {{5, 25, 1, 0, 0}, {5, 35, 1, 4, 8}}},
        {"a counter that wrapped gives the forward distance modulo 2^48",
         {{10, kMark, 0, kWrap - 10, kWrap - 1}, {20, kMark, 0, 5, 2}},
         {{5, 15, 1, 15, 3}}},
        {"a switch-in whose switch-out was lost keeps the counts seen before",
         {{10, kMark, 0, 100, 100}, {20, kMark, 0, 130, 140}, {30, kIn, 0, 1000, 1000}, {40, kMark, 0, 1005, 1010}},
         {{5, 15, 1, 30, 40}, {15, 35, 1, 5, 10}}},
        {"events stored out of time order are replayed in time order",
         {{40, kMark, 0, 9030, 50040}, {10, kMark, 0, 100, 1000}, {30, kIn, 0, 9000, 50000}, {20, kOut, 0, 150, 1100}},
         {{5, 35, 1, 80, 140}}},
        {"an end mark without a later marker, or marks with none between, give zeros",
         {{10, kMark, 0, 100, 100}, {20, kMark, 0, 200, 200}},
         {{5, 25, 0, 0, 0}, {12, 18, 0, 0, 0}, {15, 5, 0, 0, 0}, {5, 5, 0, 0, 0}}},
        {"no events: nothing matches", {}, {{5, 15, 0, 0, 0}}},
    };
    Arena* arena = ARENA_CREATE(QV_MB(64), QV_MB(1));
    for (const ReplayCase& c : cases) {
        SCOPED_TRACE(c.behaviour);
        std::vector<ProfilerEtwEvent> events = to_events(c.events);
        // A 'from' of 0 keeps all events, and 5 is the number of sources stored in each.
        ProfilerHWReplay r = profiler_hw_replay_events(events.data(), (u32)events.size(), 0, 5, kAllSources, arena);
        for (const Ask& q : c.asks) {
            ProfileHWCounters out;
            // The result is filled with a pattern first, so the zeros expected after a return of 0
            // must have been written by the call.
            memset(&out, 0xAB, sizeof out);
            EXPECT_EQ(profiler_hw_between(&r, q.a, q.b, &out), q.ok) << q.a << ".." << q.b;
            EXPECT_EQ(out.cycles, q.cycles) << q.a << ".." << q.b;
            EXPECT_EQ(out.instructions, q.instructions) << q.a << ".." << q.b;
            EXPECT_EQ(out.branches, q.cycles) << q.a << ".." << q.b;
            EXPECT_EQ(out.l1d_cache_misses, q.cycles) << q.a << ".." << q.b;
        }
    }
    arena_destroy(arena);
}

TEST(ProfilerHwReplay, from_drops_older_events_and_missing_sources_stay_zero) {
    // Four sources: no branch-miss source, so the L1D misses sit at position 3.
    const i32 positions[QV_PROFILER_HW_COUNTERS] = {0, 1, 2, -1, 3};
    ProfilerEtwEvent events[3] = {};
    // Each row holds cycles, instructions, branches and L1D misses. The last two rows differ by
    // 50, 60, 10 and 2, which are the counts expected below.
    u64 rows[3][4] = {{1, 1, 1, 1}, {100, 200, 30, 7}, {150, 260, 40, 9}};
    for (u32 i = 0; i < 3; i++) {
        events[i].timestamp = 10 * (i + 1);
        events[i].kind = kMark;
        memcpy(events[i].values, rows[i], sizeof rows[i]);
    }
    Arena* arena = ARENA_CREATE(QV_MB(8), QV_MB(1));
    // An event at exactly 'from' is kept: of the times 10, 20 and 30 only the first is dropped.
    // The ask 15..25 then runs from the marker at 20 to the one at 30.
    ProfilerHWReplay r = profiler_hw_replay_events(events, 3, 20, 4, positions, arena);
    ASSERT_EQ(r.count, 2u) << "the event before 'from' is not replayed";
    ProfileHWCounters out;
    ASSERT_EQ(profiler_hw_between(&r, 15, 25, &out), 1u);
    EXPECT_EQ(out.cycles, 50u);
    EXPECT_EQ(out.instructions, 60u);
    EXPECT_EQ(out.branches, 10u);
    // Position -1 must give zero; reading position 3 here would give the L1D misses instead.
    EXPECT_EQ(out.branch_misses, 0u);
    EXPECT_EQ(out.l1d_cache_misses, 2u);
    arena_destroy(arena);
}

TEST(ProfilerHwReplay, replay_without_room_warns_and_counts_nothing) {
    TestLogCapture log;
    u8 buffer[4096];
    // The arena has only the local buffer to give out, which is too little for the replay of 100
    // events.
    Arena* small = arena_from_buffer(buffer, sizeof buffer, __FILE__, __LINE__);
    std::vector<ProfilerEtwEvent> events(100);
    // The times run from 1 to 100, so a 'from' of 0 drops none and the warning names all 100.
    for (u32 i = 0; i < 100; i++) events[i].timestamp = i + 1;
    ProfilerHWReplay r = profiler_hw_replay_events(events.data(), 100, 0, 5, kAllSources, small);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(log.last(), "profiler hw: no memory to replay 100 events; counters are zero");
}

TEST(ProfilerHwReplay, begin_end_span_counts_the_thread_or_gives_zeros) {
    // Enabling is tried once and its outcome kept, so a shutdown comes first to get a fresh try
    // whatever ran before in this process.
    profiler_hw_shutdown();
    u32 on = profiler_hw_enable();
    ProfilerHWMark mark;
    profiler_hw_begin(&mark);
    // volatile makes each round load and store x, so the compiler cannot drop the loop or work out
    // its result beforehand.
    volatile u64 x = 1;
    for (u32 i = 0; i < 200000; i++) x = x * 3 + i;
    ProfileHWCounters out;
    profiler_hw_end(&out, &mark);
    profiler_hw_shutdown();
    if (!on) {
        // Without counters the mark is empty and the span counts nothing.
        EXPECT_EQ(mark.ticks, 0u);
        EXPECT_EQ(out.cycles + out.instructions, 0u);
        // The skip comes after the checks, so a machine without counters still proves that an
        // empty mark gives zeros.
        GTEST_SKIP() << "no hardware counters for this process (perf_event_open: "
                     << os_hw_counter_error_text(os_hw_counter_probe(OS_HW_COUNTER_CYCLES)) << ")";
    }
    // A round needs several instructions, at least a load, the arithmetic and a store, so the
    // count must pass the number of rounds.
    EXPECT_GT(out.instructions, 200000u);
    EXPECT_GT(out.cycles, 0u);
}

}  // namespace
