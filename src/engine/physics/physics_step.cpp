// physics_step.cpp: one step over every lane of the scope: the prologue, stage 1, the broadphase,
// the tree rebuilds, the user task, stage 8's awake-tree refit and the closing of the step; the
// claims and waits they share (see physics_step.h), the narrowphase and contact-state stages, then
// the solver's plan, preparation, sub-steps and finalisation (physics_solver_stage.h), and stage 9
// over the sensors (physics_sensor.h) when stage 8 found anything moved.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// ---- Claims and waits ----

u32 physics_claim_cell(u64* cell, u64 stamp) {
    u64 seen = __atomic_load_n(cell, __ATOMIC_ACQUIRE);
    while (!physics_stamp_reached(seen, stamp))
        if (__atomic_compare_exchange_n(cell, &seen, stamp, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return 1;
    return 0;
}

u32 physics_counter_claim(PhysicsWorld* world, u32 cell, u64 stamp, u32 total) {
    u64* word = (u64*)(world->counters + 64 * cell);
    u64 seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    for (;;) {
        i32 age = (i32)((u32)(seen >> 32) - (u32)stamp);
        if (age > 0) return PHYSICS_NONE;  // a later phase owns the cell: this one is over
        u32 next = age < 0 ? 0u : (u32)seen;
        if (next >= total) return PHYSICS_NONE;
        u64 want = ((u64)(u32)stamp << 32) | (next + 1);
        if (__atomic_compare_exchange_n(word, &seen, want, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return next;
    }
}

u32 physics_step_finish(PhysicsWorld* world, u32 items, i32 total) {
    if (items == 0) return 0;
    i32 after = __atomic_add_fetch(&world->step.done, (i32)items, __ATOMIC_ACQ_REL);
    return after == total;
}

// The wait of every stage; with `help`, each try first calls it (a share of work the phase left
// to its waiters), and a try that did some work (nonzero) starts the count again.
static void phys_wait(PhysicsWorld* world, i32 target, const char* zone_name, u32 (*help)(void*), void* context) {
    if ((i32)(__atomic_load_n(&world->step.done, __ATOMIC_ACQUIRE) - target) >= 0) return;
    LaneZone zone = {};
    lane_zone_begin(&zone, zone_name);
    for (u32 tries = 0; (i32)(__atomic_load_n(&world->step.done, __ATOMIC_ACQUIRE) - target) < 0;) {
        u32 worked = help ? help(context) : 0u;
        if (worked) {
            tries = 0;
        } else if (tries++ < 6) {
            __builtin_ia32_pause();
            __builtin_ia32_pause();
        } else {
            os_yield();
            tries = 0;
        }
    }
    lane_zone_end(&zone);
}

void physics_step_wait(PhysicsWorld* world, i32 target, const char* zone_name) {
    phys_wait(world, target, zone_name, nullptr, nullptr);
}

// The narrowphase's waiters help the awake tree's open rebuild; the share that installs the tree
// counts one item done.
struct PhysRebuildHelp {
    PhysicsWorld* world;
    PhysTree* tree;
    const Allocator* allocator;
};

static u32 phys_rebuild_help(void* context) {
    PhysRebuildHelp* h = (PhysRebuildHelp*)context;
    u32 worked = phys_tree_rebuild_work(h->tree, h->allocator);
    if (worked & 4u) physics_step_finish(h->world, 1, 0);
    return worked;
}

// ---- Stage 1 ----

static void phys_slots_reset(PhysicsWorld* world) {
    for (u32 s = 0; s < world->slot_count; s++) {
        PhysicsThreadSlot* slot = &world->slots[s];
        if (!slot->prepared_count && !slot->command_count && !slot->kinematic_count && !slot->used &&
            !slot->prepared_shape_count)
            continue;
        slot->prepared = nullptr;
        slot->prepared_count = slot->prepared_capacity = 0;
        slot->prepared_shapes = nullptr;
        slot->prepared_shape_count = slot->prepared_shape_capacity = 0;
        slot->kinematic = nullptr;
        slot->kinematic_count = slot->kinematic_capacity = 0;
        slot->command_count = 0;  // the buffer stays for the next step's pushes
        slot->used = 0;
        arena_reset(slot->prepared_arena);
    }
}

// With more than one lane, the awake tree's refit is cut into runs of its pair slots that the lanes
// waiting for this one-lane task (phase `stamp`) sweep with it (phys_refit_help); 0 when this lane
// is to fit the tree alone. Two runs a lane: every cut between runs leaves the nodes above it to
// the one lane that fits the deferred nodes, while a lane that falls behind still leaves its second
// run to another.
static u32 phys_refit_open(PhysicsWorld* world, u32 lanes, const Allocator* allocator, u64 stamp) {
    if (lanes < 2) return 0;
    PhysTree* tree = &world->awake_tree;
    u32 runs = phys_tree_refit_runs(tree, 2 * lanes);
    if (runs < 2) return 0;
    u32 nodes = tree->node_count;
    world->refit_deferred = (u32*)allocator->alloc(allocator->user, sizeof(u32) * (nodes + runs), 4, 0);
    world->refit_late = (u8*)allocator->alloc(allocator->user, nodes, 64, 0);
    world->pair_run_lanes = (u8*)allocator->alloc(allocator->user, runs, 1, 0);
    // A claim flag for each of stage 2's sibling chunks, then one for each cross seed.
    u32 chunks = ((nodes - 2) / 2 + PHYSICS_PAIR_CHUNK - 1) / PHYSICS_PAIR_CHUNK;
    world->pair_chunk_claims = (u8*)allocator->alloc(allocator->user, chunks + PHYSICS_CROSS_SEEDS, 64, 1);
    world->refit_run_count = runs;
    world->refit_fitted = 0;
    world->early_pair_stamp = stamp;
    __atomic_store_n(&world->refit_open, stamp, __ATOMIC_RELEASE);
    return 1;
}

// The command part after the apply, on the lane that applied last; 1 when it left the awake
// tree's refit to the lanes of phase `stamp`.
static u32 phys_command_tail(PhysicsWorld* world, const Allocator* allocator, Arena* lane_arena, u32 lanes, u64 stamp) {
    world->step.prepared_pending = 0;
    phys_slots_reset(world);
    // Teleported leaves were enlarged in place and new subtrees hang under fresh roots: the boxes
    // above them must hold them before stage 2 walks the tree, or their pairs are missed now and,
    // once the rebuild clears the marks, for good.
    if (phys_refit_open(world, lanes, allocator, stamp)) return 1;
    Allocator lane_allocator;
    arena_allocator(&lane_allocator, lane_arena);
    phys_tree_refit_marked(&world->awake_tree, &lane_allocator);
    return 0;
}

// The command part's end: the broadphase plan and the step's context.
static void phys_command_plan(PhysicsWorld* world, const Allocator* allocator, f32 dt) {
    physics_broadphase_plan(world, allocator);
    physics_step_context_plan(world, dt);
}

// Stage 1's command part; 1 when it left the apply or the awake tree's refit to the lanes of
// phase `stamp`, whose last one then makes the plan and completes the task (phys_stage1_help).
static u32 phys_command_part(PhysicsWorld* world, const PhysicsStepOptions* o, const Allocator* allocator,
                             Arena* lane_arena, u32 lanes, u64 stamp) {
    PhysicsStepState* st = &world->step;
    if (st->has_input || st->has_prepared) {
        if (o->before_commands && !(o->before_commands_if_input && !st->has_prepared))
            o->before_commands((::PhysicsWorld*)world, o->user_data);
        st->created_count = 0;
        if (physics_step_commands(world, allocator, lanes, stamp)) return 1;
        if (phys_command_tail(world, allocator, lane_arena, lanes, stamp)) return 1;
    }
    phys_command_plan(world, allocator, o->dt);
    return 0;
}

static u32 phys_stage1(PhysicsWorld* world, const PhysicsStepOptions* o, Arena* lane_arena, u32 lanes, u64 stamp) {
    PhysicsStepState* st = &world->step;
    LaneZone zone = {};
    lane_zone_begin(&zone, "phys_s1_commands");
    st->has_input = st->kinematic_count != 0;
    st->has_prepared = 0;
    for (u32 s = 0; s < world->slot_count; s++) {
        const PhysicsThreadSlot* slot = &world->slots[s];
        st->has_input |= slot->command_count != 0 || slot->kinematic_count != 0;
        st->has_prepared |= slot->prepared_count != 0 || slot->used != 0;
    }
    st->command_count = st->rejected_commands = st->created_bodies = st->destroyed_bodies = 0;
    st->tree_rebuilt = 0;
    physics_outputs_step_begin(world);
    physics_sensor_step_begin(world);
    world->contacts_created = world->contacts_destroyed = 0;
    world->touches_begun = world->touches_ended = world->contacts_reused = 0;
    world->pair_run_lanes = nullptr;
    world->early_pair_stamp = 0;
    Allocator allocator;
    arena_allocator(&allocator, world->step_arena);
    if (st->has_input || st->has_prepared) {
        arena_reset(world->step_arena);
        physics_commit_prepared(world, &allocator);
    }
    u32 shared = 0;
    if (o->on_created && st->created_count)
        st->created_pending = st->created_count;
    else
        shared = phys_command_part(world, o, &allocator, lane_arena, lanes, stamp);
    lane_zone_end(&zone);
    return shared;
}

// ---- The step ----

// A lane's view of the step. Every lane reads its own options (all lanes pass the same ones): a
// lane may still be on its way through a step that the others have finished and left.
struct PhysStepLane {
    PhysicsWorld* world;
    const PhysicsStepOptions* options;
    PhysicsStepSync sync;
    u32 lane;
    u32 lanes;
    PhysicsLane* block;
    u64 narrow_stamp;            // the narrowphase's stamp, which stage 4 reads the lanes' results by
    PhysicsProfileClock* clock;  // lane 0's; null on the others
};

// The runs of a refit that the command part left open to this phase's lanes; the lane that sweeps
// the last one fits the nodes they deferred, makes the broadphase plan and completes the task.
// Each node is its children's union fitted after them, so the boxes are those of one lane's sweep.
static u32 phys_refit_help(void* context) {
    PhysStepLane* l = (PhysStepLane*)context;
    PhysicsWorld* world = l->world;
    u64 stamp = l->sync.stamp;
    if (__atomic_load_n(&world->refit_open, __ATOMIC_ACQUIRE) != stamp) return 0;
    PhysTree* tree = &world->awake_tree;
    u32 runs = world->refit_run_count;
    u32 worked = 0, last = 0, count = 0;
    u32 swept[8];  // the runs this lane swept (about two; any past the eighth wait for stage 2)
    // The tree as the refit has it, read while this lane holds a run: once its last run is counted
    // the step may go on past stage 2 and rebuild the tree while this lane is still here.
    const PhysTreeNode* nodes = nullptr;
    u32 node_count = 0;
    // The broadphase's counter cell, which stage 2 takes under a later stamp.
    for (u32 r; (r = physics_counter_claim(world, PHYSICS_COUNTER_BROADPHASE, stamp, runs)) != PHYSICS_NONE;) {
        nodes = tree->nodes;
        node_count = tree->node_count;
        u32* counts = world->refit_deferred + node_count;
        counts[r] = phys_tree_refit_run(tree, r, runs, world->refit_late, world->refit_deferred);
        world->pair_run_lanes[r] = (u8)l->lane;
        worked = 1;
        if (count < QV_ARRAY_COUNT(swept)) swept[count++] = r;
        if (__atomic_add_fetch(&world->refit_fitted, 1u, __ATOMIC_ACQ_REL) != runs) continue;
        last = 1;
        phys_tree_refit_deferred(tree, runs, world->refit_deferred, counts);
        Allocator allocator;
        arena_allocator(&allocator, world->step_arena);
        phys_command_plan(world, &allocator, l->options->dt);
        physics_step_finish(world, 1, 0);
    }
    // A lane that left the refit's end to another walks what its runs settled while that one
    // fits the nodes above them and makes the plan.
    if (count && !last) physics_broadphase_walks_early(world, l->block, nodes, node_count, swept, count);
    return worked;
}

// What the command part left to the lanes waiting for it: the apply's chunks, then the refit's
// subtrees. The lane that applies the last chunk runs the rest of the command part.
static u32 phys_stage1_help(void* context) {
    PhysStepLane* l = (PhysStepLane*)context;
    PhysicsWorld* world = l->world;
    u32 applied = physics_step_commands_share(world, l->sync.stamp, l->lane, l->lanes);
    if (applied == 2) {
        Allocator allocator;
        arena_allocator(&allocator, world->step_arena);
        if (!phys_command_tail(world, &allocator, l->block->lane_arena, l->lanes, l->sync.stamp)) {
            phys_command_plan(world, &allocator, l->options->dt);
            physics_step_finish(world, 1, 0);
        }
    }
    return phys_refit_help(l) | (applied != 0);
}

// `run` returns 1 when it left the task's completion to the lanes' shared apply or refit.
static void phys_one_lane_task(PhysStepLane* l, u32 row, const char* wait_zone, u32 (*run)(PhysStepLane*)) {
    ++l->sync.stamp;
    if (physics_claim_cell(physics_claim_row(l->world, row), l->sync.stamp)) {
        if (run(l))
            phys_stage1_help(l);
        else
            physics_step_finish(l->world, 1, 0);
    }
    l->sync.target += 1;
    phys_wait(l->world, l->sync.target, wait_zone, phys_stage1_help, l);
}

static u32 phys_run_stage1(PhysStepLane* l) {
    return phys_stage1(l->world, l->options, l->block->lane_arena, l->lanes, l->sync.stamp);
}

static u32 phys_run_commands_after_created(PhysStepLane* l) {
    LaneZone zone = {};
    lane_zone_begin(&zone, "phys_s1_commands");
    Allocator allocator;
    arena_allocator(&allocator, l->world->step_arena);
    u32 shared = phys_command_part(l->world, l->options, &allocator, l->block->lane_arena, l->lanes, l->sync.stamp);
    lane_zone_end(&zone);
    return shared;
}

// on_created over chunks of the n bodies of the created list, then the command part on one lane.
static void phys_created_chunks(PhysStepLane* l, u32 n) {
    PhysicsWorld* world = l->world;
    const PhysicsStepOptions* o = l->options;
    u32 w = (n + world->claim_width - 1) / world->claim_width;
    if (w < 32) w = 32;
    u32 k = (n + w - 1) / w;
    u64 stamp = ++l->sync.stamp;
    u32 won = physics_claim_chunks(world, PHYSICS_ROW_CREATED, stamp, k, l->lane, l->lanes, nullptr, [&](u32 c, u32) {
        u32 first = c * w;
        u32 count = n - first < w ? n - first : w;
        o->on_created((::PhysicsWorld*)world, world->step.created + first, count, o->user_data);
    });
    physics_step_finish(world, won, 0);
    l->sync.target += (i32)k;
    physics_step_wait(world, l->sync.target, "phys_wait_created");
    phys_one_lane_task(l, PHYSICS_ROW_COMMANDS_AFTER_CREATED, "phys_wait_commands", phys_run_commands_after_created);
}

// Stage 3's one-lane tasks: the tree rebuilds the plan asked for and the split of the plan's split
// candidate. The awake tree's rebuild is opened by the lane that claims it and finished by every
// lane while it waits; it counts as done when the lane whose share installs the new tree says so.
// The static tree's rebuild and the split are run by their claimers; the narrowphase reads no
// island and allocates nothing from the world's heap, which the split uses.
static void phys_tree_tasks(PhysStepLane* l) {
    PhysicsWorld* world = l->world;
    u32 flags = world->step.broadphase_work ? world->step.rebuild_flags : 0u;
    i32 split = world->sleep.split_plan;
    u32 kinds[3], tasks = 0;
    if (flags & 1u) kinds[tasks++] = 0;
    if (flags & 2u) kinds[tasks++] = 1;
    if (split >= 0) kinds[tasks++] = 2;
    u64 stamp = ++l->sync.stamp;
    Allocator allocator;
    arena_allocator(&allocator, l->block->lane_arena);
    u32 finished = 0;
    physics_claim_chunks(world, PHYSICS_ROW_TREES, stamp, tasks, l->lane, l->lanes, nullptr, [&](u32 c, u32) {
        if (kinds[c] == 0) {
            phys_tree_rebuild_begin(&world->awake_tree, &allocator, &world->step.tree_rebuilt);
            if (world->awake_tree.item_count == 0) finished++;  // nothing moved: nothing to build
        } else if (kinds[c] == 1) {
            phys_tree_rebuild_run(&world->static_tree, &allocator);
            finished++;
        } else {
            LaneZone zone = {};
            lane_zone_begin(&zone, "phys_s3_island_split");
            physics_island_split(world, (u32)split, &allocator);
            lane_zone_end(&zone);
            finished++;
        }
    });
    // Then the contacts in chunks of ceil(K / 32 lanes), 1 to 32 of them. K is the plan's: a lane
    // may arrive here after a faster one has passed the wait and applied the contact states.
    // Before each chunk the lane helps an open awake-tree rebuild once, so its task sizes and
    // copies run beside the contacts as soon as the plan is out, not only after the last chunk.
    PhysTree* assist = (flags & 1u) ? &world->awake_tree : nullptr;
    u32 items = world->narrow_items;
    u32 per_lane = 32 * l->lanes;
    u32 size = (items + per_lane - 1) / per_lane;
    size = size < 1 ? 1 : size > 32 ? 32 : size;
    u32 chunks = (items + size - 1) / size;
    u64 narrow = ++l->sync.stamp;
    l->narrow_stamp = narrow;
    LaneZone zone = {};
    u32 won = 0;
    for (u32 chunk; (chunk = physics_counter_claim(world, PHYSICS_COUNTER_NARROWPHASE, narrow, chunks)) != PHYSICS_NONE;) {
        if (won++ == 0) lane_zone_begin(&zone, "phys_s3_narrowphase");
        if (assist && (phys_tree_rebuild_work(assist, &allocator) & 4u)) finished++;
        u32 first = chunk * size;
        physics_narrow_chunk(world, first, first + size < items ? first + size : items, (u32)(l->block - world->lanes),
                             narrow);
    }
    if (won) lane_zone_end(&zone);
    physics_step_finish(world, finished + won, 0);
    l->sync.target += (i32)(tasks + chunks);
    PhysRebuildHelp help = {world, assist, &allocator};
    phys_wait(world, l->sync.target, "phys_wait_narrowphase", assist ? phys_rebuild_help : nullptr, &help);
}

// Stage 4 on the lane that claims it: the contact states, the vehicle pass and the solver's plan.
// Other lanes integrate meanwhile, reading the awake set's arrays: anything here that would grow
// them stops with the assertion instead.
static void phys_run_contact_states(PhysStepLane* l) {
    PhysicsWorld* world = l->world;
    LaneZone zone = {};
    lane_zone_begin(&zone, "phys_s4_contact_states");
    world->split_candidate = -1;
    const PhysicsSolverSet* sets = world->solver_sets;
    world->sleep.in_contact_states = 1;
    physics_contact_states_apply(world, l->narrow_stamp);
    // Refreshing the wheels' grounds may wake sets into the awake set.
    physics_vehicle_pass(world);
    world->sleep.in_contact_states = 0;
    PHYSICS_ASSERT(world->solver_sets == sets, "physics: stage 4 grew the awake set");
    physics_solver_plan(world, l->options->dt);
    physics_outputs_plan(world);
    lane_zone_end(&zone);
}

// Stages 4 and 6 side by side: one lane applies the contact states while the others take the
// first integration's chunks; the stage-4 lane joins them when it is done. All wait for both.
static void phys_contact_states_and_first_integration(PhysStepLane* l) {
    PhysicsWorld* world = l->world;
    u64 stamp = ++l->sync.stamp;
    u32 won = physics_claim_cell(physics_claim_row(world, PHYSICS_ROW_CONTACT_STATES), stamp);
    if (won) phys_run_contact_states(l);
    u32 chunks = 0;
    won += physics_first_integration_stage(world, ++l->sync.stamp, l->lane, l->lanes, &chunks);
    physics_step_finish(world, won, 0);
    l->sync.target += (i32)(1 + chunks);
    physics_step_wait(world, l->sync.target, "phys_wait_contact_states");
}

// Stage 5 and the sub-steps: each integrates velocities, warm starts, solves with bias,
// integrates positions and relaxes; then the mesh contacts' impulses go back into their
// manifolds. A step of no time prepares and moves nothing.
static void phys_solver_substeps(PhysStepLane* l) {
    PhysicsWorld* world = l->world;
    if (!(l->options->dt > 0.0f)) return;
    physics_solver_prepare_stage(world, &l->sync, l->lane, l->lanes);
    physics_profile_mark(l->clock, PHYSICS_PHASE_PREPARE);
    u32 early = physics_first_integration_early(world);
    for (u32 m = 0; m < world->solver_plan.step.substeps; m++) {
        physics_vehicle_substep_stage(world, m, &l->sync, l->lane, l->lanes, l->block);
        if (m > 0 || !early) physics_integrate_stage(world, 0, &l->sync, l->lane, l->lanes);
        physics_profile_mark(l->clock, PHYSICS_PHASE_INTEGRATE);
        physics_solver_stage_run(world, 0, &l->sync, l->lane, l->lanes);
        physics_profile_mark(l->clock, PHYSICS_PHASE_WARM_START);
        physics_solver_stage_run(world, 1, &l->sync, l->lane, l->lanes);
        physics_profile_mark(l->clock, PHYSICS_PHASE_SOLVE);
        physics_integrate_stage(world, 1, &l->sync, l->lane, l->lanes);
        physics_profile_mark(l->clock, PHYSICS_PHASE_INTEGRATE);
        physics_solver_stage_run(world, 2, &l->sync, l->lane, l->lanes);
        physics_profile_mark(l->clock, PHYSICS_PHASE_RELAX);
    }
}

// Stage 7: the body and tail chunks, then, after a wait, the user task's chunks; nobody waits at
// its end. Returns 1 on the lane whose addition to done completed the stage; *items is the
// stage's item count, the same on every lane.
static u32 phys_stage7(PhysStepLane* l, u32* items) {
    PhysicsWorld* world = l->world;
    const PhysicsStepOptions* o = l->options;
    u32 k = 0;
    u32 won = physics_finalize_stage(world, &l->sync, l->lane, l->lanes, l->block, o, &k);
    l->sync.target += (i32)k;
    u32 last = physics_step_finish(world, won, l->sync.target);
    *items = k;
    if (!o->task || o->task_count == 0) return last;
    physics_step_wait(world, l->sync.target, "phys_wait_finalize");
    u32 t = o->task_count < world->claim_width ? o->task_count : world->claim_width;
    u64 stamp = ++l->sync.stamp;
    won = physics_claim_chunks(world, PHYSICS_ROW_USER_TASK, stamp, t, l->lane, l->lanes, nullptr,
                               [&](u32 c, u32) { o->task((::PhysicsWorld*)world, c, t, o->user_data); });
    l->sync.target += (i32)t;
    *items = k + t;
    return physics_step_finish(world, won, l->sync.target);
}

// Closing: the stamps move on by 2^20 and every counter cell reads as exhausted to a late lane.
static void phys_close_step(PhysStepLane* l) {
    PhysicsWorld* world = l->world;
    PhysicsStepState* st = &world->step;
    u64 used = l->sync.stamp - st->stamp_base;
    PHYSICS_ASSERTF(used < PHYSICS_STEP_STAMPS, "physics: % claim syncs in one step", fmt_arg(used));
    st->done_base = l->sync.target + 1;  // this task's own completion included
    st->stamp_base += PHYSICS_STEP_STAMPS;
    for (u32 c = 0; c < 5; c++)
        __atomic_store_n((u64*)(world->counters + 64 * c), ((u64)(u32)l->sync.stamp << 32) | 0xFFFFFFFFull,
                         __ATOMIC_RELEASE);
    phys_tree_rebuild_end(&world->awake_tree);
    __atomic_store_n(&st->created_pending, 0u, __ATOMIC_RELAXED);
    const PhysicsStepOptions* o = l->options;
    if (o->on_step_end) o->on_step_end((::PhysicsWorld*)world, o->user_data);
}

// The step's hit events, then the islands that rested long enough fall asleep, their proxies
// leaving the awake tree (and their contacts the graph the hit events read).
static void phys_sleep_islands(PhysStepLane* l) {
    physics_hit_events(l->world, l->block->lane_arena);
    Allocator allocator;
    arena_allocator(&allocator, l->block->lane_arena);
    physics_sleep_stage(l->world, l->world->lanes, l->world->step.stamp_base + 1, l->world->sleep_enabled, &allocator);
}

// 1 when stage 9 runs: the world has sensors and something moved that they must be tested against.
static u32 phys_sensor_prepare(PhysStepLane* l) {
    PhysicsWorld* world = l->world;
    return world->sensor.count && physics_sensor_moved_summary(world, world->step.stamp_base + 1, l->block->lane_arena);
}

// Stage 8 on one lane: this step's moves become the readers'. Finalisation grew the fat boxes that
// moved shapes escaped and marked the paths above their leaves without growing the boxes there,
// and stage 4 may have marked woken leaves; the next stage 2 prunes on those boxes, so they must
// hold their leaves before it walks. Nothing else marks the awake tree after stage 3's rebuild
// cleared it, so a marked root means one of the two. Then the hit events and sleep, and the
// sensors' preparation, which decides whether stage 9 runs. Claimed after a wait, stage 8 runs the
// two in that order. Run at once by the lane that completed stage 7 (`immediate`), it prepares the
// sensors first and, when stage 9 runs, leaves hit events and sleep to stage 9's last lane, so
// that the lanes' sensor chunks start without waiting for them. Whoever runs last closes the step.
static void phys_stage8(PhysStepLane* l, u32 immediate) {
    PhysicsWorld* world = l->world;
    LaneZone zone = {};
    lane_zone_begin(&zone, "phys_s8_sleep");
    Allocator allocator;
    arena_allocator(&allocator, l->block->lane_arena);
    phys_tree_refit_marked(&world->awake_tree, &allocator);
    physics_outputs_moves_close(world);
    u32 sensors;
    if (immediate) {
        sensors = phys_sensor_prepare(l);
        if (!sensors) phys_sleep_islands(l);
    } else {
        phys_sleep_islands(l);
        sensors = phys_sensor_prepare(l);
    }
    world->sensor.sleep_left = immediate && sensors;
    lane_zone_end(&zone);
    if (!sensors) phys_close_step(l);
}

// Stage 9's tail, on the lane that finished its last chunk.
static void phys_sensor_tail(void* context) {
    PhysStepLane* l = (PhysStepLane*)context;
    if (l->world->sensor.sleep_left) phys_sleep_islands(l);
    physics_sensor_events_merge(l->world, l->sync.stamp);
    phys_close_step(l);
}

// Stage 8 runs on one lane. With sensor rows and work in stage 7, the lane whose addition
// completed stage 7 runs it at once, with no claim; otherwise every lane waits for stage 7 and
// the lane that claims the row runs it. Every lane takes the stage's stamp either way, so the
// stamps stay in step on all lanes.
static void phys_stage8_run(PhysStepLane* l, u32 completed, u32 stage7_items) {
    PhysicsWorld* world = l->world;
    u64 stamp = ++l->sync.stamp;
    u32 immediate = world->sensor.count != 0 && stage7_items != 0;
    u32 runs = completed;
    if (!immediate) {
        u32 user = l->options->task && l->options->task_count;
        physics_step_wait(world, l->sync.target, user ? "phys_wait_stage7_tail" : "phys_wait_finalize");
        runs = physics_claim_cell(physics_claim_row(world, PHYSICS_ROW_STAGE8), stamp);
    }
    if (runs) {
        phys_stage8(l, immediate);
        physics_step_finish(world, 1, 0);
    }
    l->sync.target += 1;
    physics_step_wait(world, l->sync.target, "phys_wait_sleep");
}

void physics_world_step_ex(::PhysicsWorld* handle, const PhysicsStepOptions* options) {
    PhysicsWorld* world = physics_world_of(handle);
    ThreadContext* ctx = tctx_current();
    PHYSICS_ASSERT(ctx, "physics: a step on a thread without a thread context");
    PHYSICS_ASSERT(ctx->lanes <= world->slot_count, "physics: more lanes than the world's thread slots");
    // Other engine code may have set flush-to-zero or denormals-are-zero; the step never runs under them.
    u32 saved_mxcsr = __builtin_ia32_stmxcsr();
    __builtin_ia32_ldmxcsr(PHYSICS_STEP_MXCSR);

    PhysStepLane l = {};
    l.world = world;
    l.options = options;
    l.lane = ctx->lane;
    l.lanes = ctx->lanes ? ctx->lanes : 1;
    l.block = &world->lanes[ctx->slot];
    l.sync.target = world->step.done_base;
    l.sync.stamp = l.sync.base = world->step.stamp_base;
    arena_reset(l.block->lane_arena);
    PhysicsProfileClock clock;
    if (l.lane == 0) {
        l.clock = &clock;
        physics_profile_begin(l.clock);
        __atomic_add_fetch(&world->entered, (i32)l.lanes, __ATOMIC_ACQ_REL);
    }
    // Before the barrier: the lane's own slot is the lane's to read and write until stage 1.
    physics_commands_prepare(world, &world->slots[ctx->slot], l.block->lane_arena);
    if (l.lanes > 1) {
        // Every slot prepared before stage 1 reads them: counted and waited for as the stages are
        // (spinning, then yielding), so the last lane to arrive finds the others awake.
        physics_step_finish(world, 1, 0);
        l.sync.target += (i32)l.lanes;
        physics_step_wait(world, l.sync.target, "phys_wait_prepared");
    }

    phys_one_lane_task(&l, PHYSICS_ROW_COMMANDS, "phys_wait_commands", phys_run_stage1);
    // A lane behind the others may read the count after the step has closed and cleared it: it
    // then skips chunks that were all taken.
    u32 created = __atomic_load_n(&world->step.created_pending, __ATOMIC_RELAXED);
    if (created) phys_created_chunks(&l, created);
    physics_profile_mark(l.clock, PHYSICS_PHASE_COMMANDS);
    physics_wheel_casts_first(world, &l.sync, l.lane, l.lanes, l.block, options->dt);
    if (world->step.broadphase_work) physics_broadphase_stage(world, &l.sync);
    physics_profile_mark(l.clock, PHYSICS_PHASE_BROADPHASE);
    phys_tree_tasks(&l);
    physics_profile_mark(l.clock, PHYSICS_PHASE_NARROWPHASE);
    phys_contact_states_and_first_integration(&l);
    physics_profile_mark(l.clock, PHYSICS_PHASE_CONTACT_STATES);
    phys_solver_substeps(&l);
    u32 stage7_items = 0;
    u32 completed = phys_stage7(&l, &stage7_items);
    physics_profile_mark(l.clock, PHYSICS_PHASE_FINALIZE);
    phys_stage8_run(&l, completed, stage7_items);
    physics_profile_mark(l.clock, PHYSICS_PHASE_SLEEP);
    if (world->sensor.run) {
        physics_sensor_stage(world, &l.sync, l.lane, l.lanes, (u32)(l.block - world->lanes), phys_sensor_tail, &l);
        physics_profile_mark(l.clock, PHYSICS_PHASE_SENSORS);
    }

    // Lane 0's epilogue: no lane starts the next step's stage 1 before lane 0 enters that step.
    if (l.lane == 0) {
        world->step.steps_done++;
        world->joint_settings_refresh = 0;  // every bundle was rewritten by this step's preparation
        physics_outputs_step_end(world, l.clock, l.sync.base);
    }
    __atomic_add_fetch(&world->left, 1, __ATOMIC_ACQ_REL);
    __builtin_ia32_ldmxcsr(saved_mxcsr);
}

void physics_world_step(::PhysicsWorld* world, f32 dt) {
    PhysicsStepOptions options = {};
    options.dt = dt;
    QV_LEVEL_NS::physics_world_step_ex(world, &options);
}

}  // namespace QV_LEVEL_NS
