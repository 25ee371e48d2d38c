// physics_sleep.h: solver sets and sleep: set 0 the static bodies, set 1 the awake set the step
// simulates, every set from 2 up one sleeping group with its islands, the touching contacts and
// the joints among them parked with their solver state; the sets' free queue and body arrays,
// the island that falls asleep, the set that wakes, the merge of two sleeping sets, and the sleep
// stage that picks the islands whose bodies all rested long enough.
// Read once per level build through physics_level.h.
// Callers: commands (body creation and destruction, wake and sleep), the contact state stage and
// joint addition (a constraint joining an awake and a sleeping body wakes the sleeper), the
// finalisation of awake bodies (each lane notes its bodies' rest), stage 8 (the sleep stage).
// Threads: every set change runs on the one lane that owns the world (commands, stage 4, stage 8);
// during finalisation each lane writes only its own PhysicsSleepLane.
// Never: frees set 0 or 1 or a set that holds bodies; grows the awake set while stage 4 runs (its
// room for every sleeping body is reserved when bodies are created); puts to sleep an island with
// removals pending and more than one body.

namespace QV_LEVEL_NS {

// State flag bits besides the solver's: this step's force record is live; a speed cap is set.
constexpr u32 PHYSICS_STATE_FORCES = 1u << 1;
constexpr u32 PHYSICS_STATE_SPEED_CAPS = 1u << 2;

// A body's rest time after which it no longer keeps its island awake (seconds).
constexpr f32 PHYSICS_TIME_TO_SLEEP = 0.5f;

// What a lane's finalisation found for the sleep stage of step `stamp` (the step's stamp base + 1,
// never the zero of a fresh block):
// one bit per position of the awake set's island list for islands a restless body keeps awake,
// the count of bodies that rested long enough, and the lane's split proposal.
struct PhysicsSleepLane {
    u64 stamp;
    u64* island_awake_bits;  // from the lane's arena
    u32 bit_words;
    u32 sleepy;
    f32 best_time;
    u32 best_island;  // PHYSICS_NONE: no proposal
};
// After the narrowphase block in the lane's blocks: stage 4 still reads that one.
constexpr u32 PHYSICS_SLEEP_LANE_OFFSET = 128;
static_assert(sizeof(PhysicsSleepLane) == 32, "the sleep block is 32 bytes");

static inline PhysicsSleepLane* physics_sleep_lane(PhysicsLane* lane) {
    return (PhysicsSleepLane*)(lane->blocks + PHYSICS_SLEEP_LANE_OFFSET);
}

// ---- Sets ----

// The oldest freed set, else a new slot; counts zero, arrays kept from its last use.
u32 physics_set_alloc(PhysicsWorld* world);
// Set > 1 and empty, else the program stops; the id joins the tail of the free queue.
void physics_set_free(PhysicsWorld* world, u32 set);
// Room for `count` bodies; for set 1 also the arrays kept parallel to it (moves, inverse
// inertias, force records).
void physics_set_reserve_bodies(PhysicsWorld* world, u32 set, u32 count);
// Appends the body's records to set `set` (in set 1 also its state, whose flags the set derives)
// and points its handle entry there.
void physics_set_add_body(PhysicsWorld* world, u32 set, u32 body, const SolverBodyPose* sim,
                          const PhysicsBodyMass* mass_row, const SolverBodyState* state);
// Swap-removal from the body's set; the moved body's handle row (and awake force) follows.
void physics_set_remove_body(PhysicsWorld* world, u32 body);
// The parked record of a touching contact of a sleeping set, swap-removed.
void physics_set_remove_contact_record(PhysicsWorld* world, u32 contact);
// A joint parked in set `set` with its impulses and reaction (zeros for null); the joint's
// solver_set, colour -1 and set_index follow.
void physics_set_add_joint_record(PhysicsWorld* world, u32 set, u32 joint, const f32* impulses, const v3* reaction);
void physics_set_remove_joint_record(PhysicsWorld* world, u32 joint);
void physics_set_add_island(PhysicsWorld* world, u32 set, u32 island);
void physics_set_remove_island(PhysicsWorld* world, u32 island);
// Two sleeping sets into one: the one with fewer bodies (b on a tie) moves into the other.
// Returns the surviving set.
u32 physics_set_merge(PhysicsWorld* world, u32 a, u32 b);

// ---- Sleep and wake ----

// The island's bodies, touching contacts, joints and itself into a new sleeping set; 0 when it
// may not sleep yet (removals pending and more than one body).
u32 physics_island_sleep(PhysicsWorld* world, u32 island);
// Everything set `set` (2 or more) holds back into the awake set, at rest; the set is freed.
void physics_solver_set_wake(PhysicsWorld* world, u32 set);
// Finalisation, per awake body after its sleep time is updated: the lane's island bits, sleepy
// count and split proposal.
void physics_sleep_note(PhysicsWorld* world, PhysicsLane* lane, u32 body);
// Stage 8 on one lane: the split candidate of the next step, then every awake island that no lane
// kept awake falls asleep, its bodies' proxies moved to the static tree.
void physics_sleep_stage(PhysicsWorld* world, PhysicsLane* lanes, u64 stamp, u32 sleep_enabled,
                         const Allocator* scratch);
// The sleep command: an awake body's island (split first when it has removals) falls asleep.
void physics_body_sleep(PhysicsWorld* world, u32 body);

}  // namespace QV_LEVEL_NS
