// physics_solver_stage.h: the solver side of a step: the plan made after the contact states
// (world inverse inertias, the solver context, the stage groups of the colours), the preparation
// of the colours' contact bundles, the sub-steps (velocity integration, warm start, solve,
// position integration, relax) and the finalisation of the awake bodies. Read once per level
// build through physics_level.h.
// Callers: the step (physics_step.cpp) on every lane; the tests.
// Threads: the plan runs on one lane; every other stage is claimed in chunks by all lanes, a chunk
// writing only its own bodies (integration, finalisation) or the bodies of its colour's bundles,
// which no other bundle of the colour moves. Colour 23 and the small colours run on one lane.
// Never: grows an array another lane reads during the same stage (the plan sizes them first);
// lets the lane count reach a result: every body and bundle is computed the same way whichever
// lane takes it.

namespace QV_LEVEL_NS {

// Colours with at least this many bundles are spread over all lanes; smaller ones run together
// on one lane, saving a wait per colour.
constexpr u32 PHYSICS_PARALLEL_COLOUR_ITEMS = 128;

void physics_integrate_velocity(const PhysicsStepContext* step, const SolverBodyPose* sim, const PhysicsBodyMass* mass,
                                const SolverBodyInertia* inertia, const PhysicsForce* force, SolverBodyState* state);
void physics_integrate_position(const PhysicsStepContext* step, const PhysicsBodyMass* mass, SolverBodyState* state);
// The awake body's new pose from its step's position and rotation change, its sleep time, fast
// flag and fat boxes; the changes are reset.
void physics_body_finalize(PhysicsWorld* world, const PhysicsStepContext* step, u32 row);

// The world inverse inertia of awake row `row`: its body-space tensor turned by its rotation, the
// rows and columns of locked rotation axes zeroed.
void physics_awake_inertia(PhysicsWorld* world, u32 row);
// One lane, after the contact states: the step context, the solver context, the inertia of every
// awake body and the colours' stage groups.
void physics_solver_plan(PhysicsWorld* world, f32 dt);
// Lane `lane` of a contact bundle of a colour prepared from its contact (an empty slot cleared).
void physics_world_prepare_contact_lane(PhysicsWorld* world, PhysicsColour* colour, u32 bundle, u32 lane);

// The stages, run by every lane with its own sync record.
void physics_solver_prepare_stage(PhysicsWorld* world, PhysicsStepSync* sync, u32 lane, u32 lanes);
// Mode 0 velocities, 1 positions.
void physics_integrate_stage(PhysicsWorld* world, u32 mode, PhysicsStepSync* sync, u32 lane, u32 lanes);
// Mode 0 warm start, 1 solve, 2 relax, over every stage group in order.
void physics_solver_stage_run(PhysicsWorld* world, u32 mode, PhysicsStepSync* sync, u32 lane, u32 lanes);
void physics_finalize_stage(PhysicsWorld* world, PhysicsStepSync* sync, u32 lane, u32 lanes);

}  // namespace QV_LEVEL_NS
