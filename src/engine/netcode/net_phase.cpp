// Phase lists: steps on every lane or on the main lane, with the barriers between them.
#include "engine/netcode/net_phase.h"

#include "lib/lane_barrier.h"
#include "lib/thread_context.h"
#include "os/os_time.h"

static void net_phase_stamp_on(NetPhaseTimes* times, u32 main) {
    if (!times->enabled || !main || times->count >= NET_PHASE_MAX_STAMPS) return;
    times->stamps[times->count++] = os_now_ns();
}

void net_phase_stamp(NetPhaseTimes* times) {
    net_phase_stamp_on(times, is_main_thread());
}

static u32 net_phase_allowed(const NetPhaseItem* item) {
    if (item->enabled && !*item->enabled) return 0;
    return !item->when || item->when(item->user_data);
}

void net_phase_run(const NetPhaseItem* items, u32 count, NetPhaseTimes* times) {
    ThreadContext* ctx = tctx_current();
    u32 lane = ctx ? ctx->lane : 0;
    u32 lanes = ctx ? ctx->lanes : 1;
    // A thread without a lane context runs the list as the one lane of its own scope.
    u32 main = ctx ? is_main_thread() : 1;
    if (main) {
        times->count = 0;
        net_phase_stamp_on(times, main);
    }
    // Since the last barrier: a wide step ran here; a single step was passed.
    u32 wide_ran = 0, single_passed = 0;
    for (u32 i = 0; i < count; i++) {
        const NetPhaseItem* item = &items[i];
        // Planned off: no barrier of its own; one still owed falls to the next step.
        const u32 off = item->wide && item->planned && !*item->planned;
        if (!off && (wide_ran || (item->wide && single_passed))) {
            if (ctx) LANE_SYNC();
            wide_ran = single_passed = 0;
        }
        if (i > 0) net_phase_stamp_on(times, main);
        if (off) continue;
        if (item->wide) {
            if (net_phase_allowed(item)) {
                item->run(item->user_data, lane, lanes);
                wide_ran = 1;
            }
        } else {
            if (main && net_phase_allowed(item)) item->run(item->user_data, 0, 1);
            single_passed = 1;
        }
    }
    if (ctx && count && (wide_ran || single_passed)) LANE_SYNC();
    net_phase_stamp_on(times, main);
}
