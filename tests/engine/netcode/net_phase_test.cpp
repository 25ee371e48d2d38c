// Phase lists: which lanes run each step, where the barriers fall, and the timing stamps, on 1, 2
// and 4 lanes.
#include "engine/netcode/net_phase.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>

#include "lib/lane_barrier.h"
#include "lib/lane_test_util.h"
#include "lib/thread_context.h"

namespace {

// Barriers opened since the lane entered the list (the scope barrier's generation).
thread_local i32 t_phase_start;

u32 phase_barriers_passed() {
    return (u32)(__atomic_load_n(&tctx_current()->barrier->generation, __ATOMIC_ACQUIRE) - t_phase_start);
}

// Each step records, per lane, the barriers passed before it ran.
struct PhaseLog {
    std::atomic<u32> runs[8][4];  // step, lane
    std::atomic<u32> syncs_before[8];
    std::atomic<u32> single_args_bad;
    std::atomic<u32> end_syncs;
};

struct PhaseStep {
    PhaseLog* log;
    u32 index;
};

void phase_step_run(void* user, u32 lane, u32 lanes) {
    PhaseStep* s = (PhaseStep*)user;
    s->log->runs[s->index][lane]++;
    s->log->syncs_before[s->index] = phase_barriers_passed();
    (void)lanes;
}

void phase_single_run(void* user, u32 lane, u32 lanes) {
    PhaseStep* s = (PhaseStep*)user;
    if (lane != 0 || lanes != 1) s->log->single_args_bad++;
    phase_step_run(user, 0, 1);
}

i32 phase_closed(void*) {
    return 0;
}

// Runs the list (letters: W wide, S single, w wide switched off, s single switched off, p wide
// planned off) on `lanes` lanes; returns the steps' barrier counts before each and the total at the
// end, as text.
std::string phase_barriers(const char* shape, u32 lanes, PhaseLog* log) {
    static const i32 off = 0;
    u32 n = (u32)strlen(shape);
    PhaseStep steps[8];
    NetPhaseItem items[8] = {};
    for (u32 i = 0; i < n; i++) {
        steps[i] = {log, i};
        char c = shape[i];
        items[i] = {c == 'W' || c == 'w' || c == 'p' ? phase_step_run : phase_single_run,
                    nullptr,
                    &steps[i],
                    c == 'w' || c == 's' ? &off : nullptr,
                    (u32)(c == 'W' || c == 'w' || c == 'p'),
                    "step"};
        if (c == 'p') items[i].planned = &off;
    }
    lane_test::run_lanes(lanes, [&](u32) {
        t_phase_start = __atomic_load_n(&tctx_current()->barrier->generation, __ATOMIC_ACQUIRE);
        NetPhaseTimes times = {};
        net_phase_run(items, n, &times);
        if (is_main_thread()) log->end_syncs = phase_barriers_passed();
    });
    std::string out;
    for (u32 i = 0; i < n; i++) out += std::to_string(log->syncs_before[i].load()) + " ";
    return out + "| " + std::to_string(log->end_syncs.load());
}

}  // namespace

TEST(NetPhase, barriers_fall_between_changes_of_kind_on_every_lane_count) {
    struct Case {
        const char* shape;
        u32 end_syncs;
    } cases[] = {
        {"", 0}, {"SSS", 1}, {"WW", 2}, {"SW", 2}, {"WSS", 2}, {"wW", 1}, {"sW", 2}, {"WwS", 2},
    };
    for (u32 lanes : {1u, 2u, 4u}) {
        for (const Case& c : cases) {
            PhaseLog log = {};
            std::string got = phase_barriers(c.shape, lanes, &log);
            EXPECT_EQ(log.end_syncs.load(), c.end_syncs) << c.shape << " on " << lanes << " lanes: " << got;
            EXPECT_EQ(log.single_args_bad.load(), 0u);
            for (u32 i = 0; c.shape[i]; i++) {
                u32 want = c.shape[i] == 'W' ? lanes : c.shape[i] == 'S' ? 1 : 0;
                u32 ran = 0;
                for (u32 l = 0; l < 4; l++) ran += log.runs[i][l];
                EXPECT_EQ(ran, want) << c.shape << " step " << i << " on " << lanes << " lanes";
                if (c.shape[i] == 'S') {
                    EXPECT_EQ(log.runs[i][0].load(), 1u) << "single steps run on the main lane";
                }
            }
        }
    }
}

// A wide step planned off costs no barrier of its own (a switched-off one still has its barrier
// before it), and a barrier owed by the wide step before it falls to the step after.
TEST(NetPhase, a_step_planned_off_skips_its_barrier_and_passes_on_the_one_owed) {
    struct Case {
        const char* shape;
        u32 end_syncs;
        const char* before;  // barriers passed before each step that ran (0 for the others)
    } cases[] = {
        {"SpS", 1, "0 0 0 "}, {"SwS", 2, "0 0 1 "}, {"SpW", 2, "0 0 1 "},
        {"WpS", 2, "0 0 1 "}, {"pW", 1, "0 0 "},    {"SppW", 2, "0 0 0 1 "},
    };
    for (u32 lanes : {1u, 2u, 4u}) {
        for (const Case& c : cases) {
            PhaseLog log = {};
            std::string got = phase_barriers(c.shape, lanes, &log);
            EXPECT_EQ(got, std::string(c.before) + "| " + std::to_string(c.end_syncs))
                << c.shape << " on " << lanes << " lanes";
            for (u32 i = 0; c.shape[i]; i++) {
                u32 ran = 0;
                for (u32 l = 0; l < 4; l++) ran += log.runs[i][l];
                if (c.shape[i] == 'p' || c.shape[i] == 'w') {
                    EXPECT_EQ(ran, 0u) << c.shape << " step " << i;
                }
            }
        }
    }
}

TEST(NetPhase, a_gate_asks_each_run_and_stamps_cap_at_40) {
    static std::atomic<u32> calls;
    calls = 0;
    NetPhaseItem items[45] = {};
    for (NetPhaseItem& it : items) it = {[](void*, u32, u32) { calls++; }, nullptr, nullptr, nullptr, 0, "single"};
    items[3].when = phase_closed;
    NetPhaseTimes times = {};
    times.enabled = 1;
    lane_test::run_lanes(2, [&](u32) { net_phase_run(items, 45, &times); });
    EXPECT_EQ(calls.load(), 44u) << "the closed gate skips one step";
    EXPECT_EQ(times.count, 40u);
    for (u32 i = 1; i < 40; i++) EXPECT_GE(times.stamps[i], times.stamps[i - 1]);
    NetPhaseTimes empty = {};
    empty.enabled = 1;
    lane_test::run_lanes(2, [&](u32) { net_phase_run(items, 0, &empty); });
    EXPECT_EQ(empty.count, 2u) << "an empty list: the start and end stamps";
}
