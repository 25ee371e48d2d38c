// physics_solver_stage.h: the solver side of a step: the plan made after the contact states
// (world inverse inertias, the solver context, the mesh work of the colours, the stage groups),
// the preparation of the colours' contact bundles and of their mesh contacts' manifolds, the
// sub-steps (velocity integration, warm start, solve, position integration, relax), the store of
// the mesh contacts' impulses back into their manifolds and the finalisation of the awake bodies.
// Read once per level build through physics_level.h.
// Callers: the step (physics_step.cpp) on every lane; the tests.
// Threads: the plan runs on one lane; every other stage is claimed in chunks by all lanes, a chunk
// writing only its own bodies (integration, finalisation) or the bodies of its colour's bundles,
// which no other bundle of the colour moves. Colour 23 and the small colours run on one lane.
// Never: grows an array another lane reads during the same stage (the plan sizes them first);
// lets the lane count reach a result: every body and bundle is computed the same way whichever
// lane takes it.

namespace QV_LEVEL_NS {

// Colours with at least this many constraints (joints, wheel rows, mesh and lane contacts) are
// spread over all lanes; smaller ones run together on one lane, saving a wait per colour.
constexpr u32 PHYSICS_PARALLEL_COLOUR_ITEMS = 128;

void physics_integrate_velocity(const PhysicsStepContext* step, const SolverBodyPose* sim, const PhysicsBodyMass* mass,
                                const SolverBodyInertia* inertia, const PhysicsForce* force, SolverBodyState* state);
void physics_integrate_position(const PhysicsStepContext* step, const PhysicsBodyMass* mass, SolverBodyState* state);
// The awake body's new pose from its step's position and rotation change, its sleep time, fast
// flag and fat boxes, and, while the world has sensors, the moved boxes of its shapes in the list
// of thread slot `lane`; the changes are reset.
void physics_body_finalize(PhysicsWorld* world, const PhysicsStepContext* step, u32 row, u32 lane);

// A body's world inverse inertia: its body-space tensor turned by its rotation, the rows and
// columns of locked rotation axes (sim flag bits 11 to 13) zeroed.
SolverBodyInertia physics_body_world_inverse_inertia(const SolverBodyPose* sim, const PhysicsBodyMass* mass);
// That of awake row `row`, into the world's awake_inertia.
void physics_awake_inertia(PhysicsWorld* world, u32 row);
// One lane, at the end of the commands: the step context every integration reads, room for the
// awake set's inverse inertias and the awake count the first integration splits.
void physics_step_context_plan(PhysicsWorld* world, f32 dt);
// 1 when the first sub-step's velocities are integrated beside the contact states: the step has
// time and the world no vehicles (whose rows are prepared from the velocities before it).
u32 physics_first_integration_early(const PhysicsWorld* world);
// One lane, at the end of the contact states: the solver context, the inverse inertias (and,
// early, the velocities) of the bodies that joined the awake set, the mesh work and the colours'
// stage groups, and the awake count the later stages split.
void physics_solver_plan(PhysicsWorld* world, f32 dt);
// The work items of colour c in the order the solver numbers them: its joint bundles (type 0 to
// 5), its vehicle runs, its lane bundles, then its mesh work items.
u32 physics_colour_work_items(PhysicsWorld* world, u32 c);
// Each colour's mesh work items, their bundle ranges and bundles, from the mesh-row arena (rewound
// here, once a step).
void physics_mesh_bundle_layout(PhysicsWorld* world);
// The processing order of the colours: colour 23 first, on one lane, then colours 0 to 22, small
// neighbours sharing one single-lane group, each large colour a parallel group of its own.
void physics_build_stage_groups(PhysicsWorld* world);
// Each colour's work items and the claim blocks a parallel group cuts them into: about four
// bundles to a block, a vehicle run weighing as many as its wheel rows, never more blocks than
// items or cells of a claim row.
void physics_colour_blocks_plan(PhysicsWorld* world);
// The first integration's chunks of claim row 32 for phase `stamp` over the bodies awake before
// the contact states (lanes at or past the chunk count take none): their inverse inertias and,
// early, their first velocities. Returns the chunks won and sets *chunks; never waits.
u32 physics_first_integration_stage(PhysicsWorld* world, u64 stamp, u32 lane, u32 lanes, u32* chunks);
// One lane prepared from one manifold of a touching contact: the awake bodies' slots, and the
// touch-report flag when the contact asks for hit reports and some point approaches faster than
// the world's hit threshold. `points` are `count` records `stride` bytes apart (anchor A,
// separation, anchor B); `speeds` their relative normal speeds or null.
void physics_world_prepare_contact_lane(PhysicsWorld* world, ContactBundle* bundle, ContactBundleState* state,
                                        u32 lane, const PhysicsContact* contact, const PhysicsTouch* touch, v3 normal,
                                        const void* points, u32 stride, const f32* speeds, u32 count);
// Lane bundle `bundle` of the colour from its contacts (empty slots cleared), the friction impulse
// carried onto the new tangents.
void physics_world_prepare_contacts(PhysicsWorld* world, PhysicsColour* colour, u32 bundle);
// Mesh bundle `bundle` of the colour from its contacts' manifolds, the accumulated impulses taken
// from the manifolds; a lane whose contact has no such manifold is cleared with its whole state.
void physics_world_prepare_mesh_contacts(PhysicsWorld* world, PhysicsColour* colour, u32 bundle);
// Mesh work item `item` of the colour: the lanes' impulses, running totals and touched points back
// into their contacts' manifolds.
void physics_mesh_store_impulses(PhysicsWorld* world, PhysicsColour* colour, u32 item);

// Chunks [0, k) of claim row `row` under a fresh stamp (physics_claim_chunks); every lane then
// waits for all of them.
template <typename Run>
static void phys_chunks(PhysicsWorld* world, PhysicsStepSync* sync, u32 row, u32 k, u32 lane, u32 lanes,
                        const char* work_zone, const char* wait_zone, Run run) {
    u64 stamp = ++sync->stamp;
    physics_step_finish(world, physics_claim_chunks(world, row, stamp, k, lane, lanes, work_zone, run), 0);
    sync->target += (i32)k;
    physics_step_wait(world, sync->target, wait_zone);
}

// The preparation items in the order lanes claim them, four to a block: every colour's joint
// bundles, then the vehicle groups, then every colour's lane bundles, then every colour's mesh
// work items. Each table holds the first item of its colour and, at its end, the next part's.
struct PhysicsPrepareItems {
    u32 joints[PHYSICS_COLOURS + 1];
    u32 vehicles;                            // the first vehicle group's item
    u32 contact_items[2 * PHYSICS_COLOURS + 1];  // every colour's lane bundles, then its mesh work items
    u32 total;
};
enum PhysicsPrepareKind : u32 {
    PHYSICS_PREPARE_JOINT,
    PHYSICS_PREPARE_VEHICLE,
    PHYSICS_PREPARE_CONTACTS,
    PHYSICS_PREPARE_MESH,
};
void physics_prepare_items(const PhysicsWorld* world, PhysicsPrepareItems* items);
// The kind of item `item`, its colour (0 for vehicle groups) and its index within the colour's
// part (the group index over all colours for vehicles).
u32 physics_prepare_item_locate(const PhysicsPrepareItems* items, u32 item, u32* colour, u32* index);

// The stages, run by every lane with its own sync record.
// Preparation: blocks of four items taken from counter cell 2 until none is left.
void physics_solver_prepare_stage(PhysicsWorld* world, PhysicsStepSync* sync, u32 lane, u32 lanes);
// Mode 0 velocities, 1 positions: awake rows [first, end).
void physics_integrate_range(PhysicsWorld* world, u32 mode, u32 first, u32 end);
// Blocks of about 64 awake bodies on claim row 24 (lanes at or past the block count take none).
void physics_integrate_stage(PhysicsWorld* world, u32 mode, PhysicsStepSync* sync, u32 lane, u32 lanes);
// One contact bundle with its state: mode 0 warm start, 1 solve with bias, 2 relax; `fixed` is
// the state negative body slots read.
void physics_solver_bundle(u32 mode, SolverBodyState* bodies, const SolverContext* context, ContactBundle* bundle,
                           ContactBundleState* state, const SolverBodyState* fixed);
// Work items [first, end) of one colour by mode; returns end.
u32 physics_solver_stage(PhysicsWorld* world, u32 mode, PhysicsColour* colour, u32 first, u32 end);
// Mode 0 warm start, 1 solve, 2 relax, over every stage group in order: a parallel group's blocks
// of its colour's claim row (block k covering items n k / b to n (k + 1) / b - 1; lanes at or past
// b claim none), a single-lane group on lane 0; every lane waits at each group's end.
void physics_solver_stage_run(PhysicsWorld* world, u32 mode, PhysicsStepSync* sync, u32 lane, u32 lanes);
// Finalisation's chunks: the awake bodies in chunks of about 64 (each chunk's move records
// written as its bodies are finalised, then handed to on_moves; the rest of each body into the
// running lane's sleep block `block`), then the tail chunks, every colour's mesh impulses back
// into their manifolds and the wheels' results into their wheels. Returns the chunks this lane
// won and sets *items to the count of both; adds nothing to done and never waits.
u32 physics_finalize_stage(PhysicsWorld* world, PhysicsStepSync* sync, u32 lane, u32 lanes, PhysicsLane* block,
                           const PhysicsStepOptions* options, u32* items);

}  // namespace QV_LEVEL_NS
