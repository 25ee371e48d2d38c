// physics_outputs.h: what a step leaves for its caller (dispatch slots 5 to 10, 19 to 21 and 30 to
// 32): the counters, lane 0's phase times, one move record per awake body, the slept and woken
// lists, the contact events, the contact table and the touching manifolds with their impulses;
// the step option the solver context carries.
// Read once per level build through physics_level.h.
// Callers: the public functions through the dispatch table; the step, which sizes the moves in its
// plan, writes each lane's records at finalisation, pushes contact events in stages 1 and 4 and
// closes the counters on lane 0.
// Threads: the readers run between steps (during a step they read a mixture of two steps); in a
// step each finalising lane writes its own rows of moves, everything else one lane.
// Never: changes what the step computes; lets a caller's record outlive the next step.

namespace QV_LEVEL_NS {

// The phases of PhysicsProfile, in its field order.
enum PhysicsProfilePhase : u32 {
    PHYSICS_PHASE_TOTAL = 0,
    PHYSICS_PHASE_COMMANDS,
    PHYSICS_PHASE_BROADPHASE,
    PHYSICS_PHASE_NARROWPHASE,
    PHYSICS_PHASE_CONTACT_STATES,
    PHYSICS_PHASE_PREPARE,
    PHYSICS_PHASE_INTEGRATE,
    PHYSICS_PHASE_WARM_START,
    PHYSICS_PHASE_SOLVE,
    PHYSICS_PHASE_RELAX,
    PHYSICS_PHASE_FINALIZE,
    PHYSICS_PHASE_SLEEP,
    PHYSICS_PHASE_SENSORS,
    PHYSICS_PHASE_COUNT,
};

// Lane 0's clock through a step: each mark charges the time since the previous one to a phase.
// Other lanes carry a null clock, and a mark on it does nothing.
struct PhysicsProfileClock {
    u64 start;
    u64 last;
    u64 ns[PHYSICS_PHASE_COUNT];
};
void physics_profile_begin(PhysicsProfileClock* clock);
void physics_profile_mark(PhysicsProfileClock* clock, u32 phase);
// Milliseconds from *mark (the platform clock's nanoseconds) to now; moves the mark to now.
f64 physics_stage_time(u64* mark);

const PhysicsWorldCounters* physics_world_counters(::PhysicsWorld* world);
const PhysicsProfile* physics_world_profile(::PhysicsWorld* world);
const PhysicsBodyMove* physics_world_body_moves(::PhysicsWorld* world, u32* count);
const PhysicsHandle* physics_world_slept_bodies(::PhysicsWorld* world, u32* count);
const PhysicsHandle* physics_world_woken_bodies(::PhysicsWorld* world, u32* count);
// The body's record of the last step; null unless the body is live and was awake then.
const PhysicsBodyMove* physics_world_body_move(::PhysicsWorld* world, PhysicsHandle body);
void physics_world_set_step_option(::PhysicsWorld* world, i32 value);

// Contact events of the last step (slot 19) and the contact table (slots 30 and 31).
PhysicsContactEvents physics_world_contact_events(::PhysicsWorld* world);
u32 physics_world_contact_capacity(::PhysicsWorld* world);
u32 physics_world_contact_at(::PhysicsWorld* world, u32 index, PhysicsContactInfo* info);
// The body's touching manifolds (one per convex contact, one per mesh manifold), the first
// `capacity` of them written; 0 for a stale, free or pending handle.
u32 physics_body_contact_data(::PhysicsWorld* world, PhysicsHandle body, PhysicsContactData* data, u32 capacity);
// Manifold `manifold` of a live touching contact; 0 past its manifolds.
u32 physics_world_contact_point(::PhysicsWorld* world, u32 contact, u32 manifold, PhysicsContactPointData* out);
// A begin event for a contact with events whose touch record stage 4 just made; an end event for
// one that stops touching or is destroyed touching (nothing for a contact without events).
void physics_contact_begin_event(PhysicsWorld* world, u32 contact);
void physics_contact_end_event(PhysicsWorld* world, u32 contact);

// After the solver stages, on one lane: a hit event for each graph contact with hit events whose
// fastest approaching point that pushed in the relax came in faster than the world's threshold
// (strictly), in ascending contact order; scratch from the arena.
void physics_hit_events(PhysicsWorld* world, Arena* scratch);
// Step start, lane 0 alone: the counts of the step's lists go back to zero.
void physics_outputs_step_begin(PhysicsWorld* world);
// The solver plan (one lane): room for a record per awake body.
void physics_outputs_plan(PhysicsWorld* world);
// Finalisation: the record of awake row `row`, its body's move_index pointing at it.
void physics_body_move_write(PhysicsWorld* world, u32 row);
// Stage 8 (one lane): the moves of this step become the ones the readers see.
void physics_outputs_moves_close(PhysicsWorld* world);
// Lane 0's epilogue: the counters filled at the step end (`base`: the step's stamp base) and the
// profile from its clock.
void physics_outputs_step_end(PhysicsWorld* world, const PhysicsProfileClock* clock, u64 base);

}  // namespace QV_LEVEL_NS
