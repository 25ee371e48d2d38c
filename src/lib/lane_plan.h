// lane_plan.h: how many threads the engine runs, how many of them are frame lanes, and on which
// logical processors they run (the lane plan).
// Callers: the engine skeleton and mcr_run make and apply plans.
// Threads: plans are made once before lanes start, then read-only; lane_plan_apply places the
// calling thread and sets its scheduler turn.
// Never: retries a refused placement.
#pragma once

#include "lib/base.h"

struct OsCpuInfo;

enum LanePlanSource {
    LANE_PLAN_SOURCE_AUTO = 0,
    LANE_PLAN_SOURCE_CONFIG = 1,
    LANE_PLAN_SOURCE_ENV = 2,
    LANE_PLAN_SOURCE_OPTION = 3,
};

struct LanePlan {
    u32 threads;    // frame lanes plus task-only lanes
    u32 lanes;      // frame lanes: the default lane count of every scope
    u32 source;     // LanePlanSource
    u32 requested;  // 0 = automatic
    u32 placement;  // 1 when lanes are placed on processors
    u32 cpu[128];   // processor-table index for each thread slot
};

// Decides the plan from the --lanes text (may be null), QV_LANES, QV_LANE_PLACEMENT and the
// configured count, with the platform's processors, thread limit and quota.
LanePlan* lane_plan_make(LanePlan* plan, const char* option, u32 configured);
LanePlan* lane_plan_build(LanePlan* plan, const OsCpuInfo* cpu, u32 requested, u32 source, u32 limit);
// One INFO line: "lanes: N (source) of T threads, ..."
void lane_plan_log(const LanePlan* plan, const OsCpuInfo* cpu);
// The scheduler turn every lane thread asks for (os_thread_set_turn; the shortest Linux grants).
#define QV_LANE_TURN_NS 100000u

// Places the calling thread: allowed on every processor of the plan, preferring its own; and gives
// it the lanes' short scheduler turn whether or not placement is on.
void lane_plan_apply(const LanePlan* plan, u32 slot);
// "auto" gives 0; otherwise 1 to 9 decimal digits with a non-zero value.
bool lane_count_parse(const char* text, u32* out);
u32 lane_count_clamp(u32 requested);
// First threads of each core in table order, then their SMT siblings; at most capacity entries.
u32 lane_plan_cpu_order(const OsCpuInfo* cpu, u32* out, u32 capacity);
const char* lane_plan_source_name(u32 source);
