// physics_vehicle_stage.cpp: the vehicle stages of a step over every lane: the first substep's
// casts, every substep's casts and row preparation, and the step's vehicle counters (see
// physics_vehicle.h). The wheels' results are stored by finalisation's tail chunks.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// The claim row of the vehicle sub-step work (each sub-step under its own stamp).
constexpr u32 PHYSICS_ROW_VEHICLES = 34;

static PhysicsVehicleStats* phys_lane_stats(PhysicsWorld* world, PhysicsLane* block) {
    return &world->vehicle_solver->stats[block - world->lanes];
}

// The statistics stamp of the step of stamp base `base`, the same on every lane: the first of the
// step's stamps.
static u64 phys_stats_stamp(u64 base) {
    return base + 1;
}

void physics_wheel_casts_first(PhysicsWorld* world, PhysicsStepSync* sync, u32 lane, u32 lanes, PhysicsLane* block,
                               f32 dt) {
    (void)lane;
    (void)lanes;
    if (!world->vehicle_solver || world->vehicle_live == 0) return;  // every lane sees the same
    u32 chunks = (world->vehicle_count + 3) / 4;
    u64 stamp = ++sync->stamp;
    v3 up = physics_world_up(world);
    PhysicsVehicleStats* stats = phys_lane_stats(world, block);
    physics_stats_begin(stats, phys_stats_stamp(sync->base));
    LaneZone zone = {};
    u32 won = 0;
    for (u32 c; (c = physics_counter_claim(world, PHYSICS_COUNTER_WHEELS, stamp, chunks)) != PHYSICS_NONE;) {
        if (won++ == 0) lane_zone_begin(&zone, "phys_wheel_casts");
        u32 end = 4 * c + 4 < world->vehicle_count ? 4 * c + 4 : world->vehicle_count;
        for (u32 v = 4 * c; v < end; v++) physics_vehicle_update(world, v, up, 0, dt, nullptr, stats);
    }
    if (won) lane_zone_end(&zone);
    physics_step_finish(world, won, 0);
    // No wait: the next wait of the step counts these chunks too.
    sync->target += (i32)chunks;
}

// Vehicle groups [first, end) over all colours: later substeps' casts, then each row's preparation.
static void physics_wheel_casts_range(PhysicsWorld* world, u32 first, u32 end, u32 substep, const SolverContext* context,
                                      const SolverBodyState* bodies, PhysicsVehicleStats* stats) {
    const PhysicsVehicleSolver* s = world->vehicle_solver;
    v3 up = physics_world_up(world);
    u32 c = 0;
    for (u32 g = first; g < end; g++) {
        while (g >= s->group_prefix[c + 1]) c++;
        const PhysicsVehicleColour* colour = &s->colours[c];
        u32 local = g - s->group_prefix[c];
        if (substep > 0) {
            u32 to = (local + 1) * colour->lanes;
            to = to < colour->vehicle_count ? to : colour->vehicle_count;
            for (u32 i = local * colour->lanes; i < to; i++)
                physics_vehicle_update(world, colour->vehicle_ids[i], up, substep, 0.0f, bodies, stats);
        }
        for (u32 r = colour->vehicle_run_starts[local]; r < colour->vehicle_run_starts[local + 1]; r++)
            physics_wheel_bundle_substep(world, &colour->vehicles[r], substep, context, bodies);
    }
}

void physics_wheel_casts_stage(PhysicsWorld* world, u32 bundles, u32 substep, const SolverContext* context,
                               const SolverBodyState* bodies, u64 stamp, PhysicsVehicleStats* stats,
                               PhysicsStepSync* control, u32 lane, u32 lanes) {
    physics_step_wait(world, control->target, "phys_wait_relax");
    u32 m = bundles < world->claim_width ? bundles : world->claim_width;
    if (substep > 0) physics_stats_begin(stats, stamp);
    phys_chunks(world, control, PHYSICS_ROW_VEHICLES, m, lane, lanes, substep > 0 ? "phys_wheel_casts" : "phys_s6_warm_start",
                "phys_wait_wheel_casts", [&](u32 t, u32 n) {
                    physics_wheel_casts_range(world, (u32)((u64)t * bundles / n), (u32)((u64)(t + 1) * bundles / n),
                                              substep, context, bodies, stats);
                });
}

// Every substep before the velocities, when the step has wheel rows.
void physics_vehicle_substep_stage(PhysicsWorld* world, u32 substep, PhysicsStepSync* sync, u32 lane, u32 lanes,
                                   PhysicsLane* block) {
    const PhysicsVehicleSolver* s = world->vehicle_solver;
    if (!s || s->group_prefix[PHYSICS_COLOURS] == 0) return;
    physics_wheel_casts_stage(world, s->group_prefix[PHYSICS_COLOURS], substep, &world->solver_plan.context,
                              world->solver_sets[1].solver_bodies, phys_stats_stamp(sync->base), phys_lane_stats(world, block),
                              sync, lane, lanes);
}

void physics_vehicle_counters(PhysicsWorld* world, u64 base) {
    PhysicsWorldCounters* c = &world->outputs.counters;
    c->vehicles = world->vehicle_live;
    const PhysicsVehicleSolver* s = world->vehicle_solver;
    c->wheel_rows = s ? s->row_prefix[PHYSICS_COLOURS] : 0u;
    c->vehicle_work = s ? s->group_prefix[PHYSICS_COLOURS] : 0u;
    c->wheels_on_ground = s ? s->wheels_on_ground : 0u;
    c->wheel_casts = 0;
    if (!s) return;
    // A lane behind the others may be starting its record now; one of an older stamp has no casts.
    for (u32 i = 0; i < world->slot_count; i++)
        if (__atomic_load_n(&s->stats[i].stamp, __ATOMIC_ACQUIRE) == phys_stats_stamp(base))
            c->wheel_casts += s->stats[i].casts;
}

}  // namespace QV_LEVEL_NS
