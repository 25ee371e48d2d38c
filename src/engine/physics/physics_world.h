// physics_world.h: the world record of this build, its thread slots and lanes, the world's hash
// tables, its creation and destruction (dispatch slots 0 and 1), and this build's dispatch table.
// Callers: the dispatch layer through the table; every physics file that reads the world.
// Threads: creation and destruction run on one thread while nothing else uses the world.
// Never: changes size between builds (the dispatch layer refuses a build whose record differs).
// Read through physics_level.h only.

namespace QV_LEVEL_NS {

struct PhysicsBodyHandleEntry;
struct PhysicsBodyCold;
struct PhysicsBodyMass;
struct PhysicsShapeRecord;
struct PhysicsHullCacheEntry;
struct PhysicsJoint;
struct PhysicsSolverSet;
struct PhysicsTouch;
struct PhysicsColour;
struct PhysicsVehicleSolver;
struct PhysicsSectionVersion;

constexpr u64 PHYSICS_WORLD_SIZE = 13632;
constexpr u32 PHYSICS_NONE = 0xFFFFFFFFu;
constexpr u32 PHYSICS_COLOURS = 24;
// Claim rows of the step (38 rows of claim_width stamps).
constexpr u32 PHYSICS_CLAIM_ROWS = 38;
// Contact-side arenas hold as many entries as the contact arena (1 GiB of 108-byte contacts).
constexpr u64 PHYSICS_CONTACT_RESERVE_COUNT = 9942053;

// Open addressing over u64 slots {key low 32 bits, value high 32 bits}; a slot whose value word is
// all ones is empty.
struct PhysicsHashTable {
    u64* slots;
    u32 mask;
    u32 entry_size;
    const Allocator* allocator;
};

// One per engine lane, indexed by the thread context's global lane slot.
struct PhysicsThreadSlot {
    Arena* command_arena;  // "physics_commands"
    void* commands;
    u32 command_count;
    u32 command_capacity;
    i32 used;
    u32 pad0;
    Arena* prepared_arena;  // "physics_prepared"
    void* prepared;
    u32 prepared_count;
    u32 prepared_capacity;
    void* prepared_shapes;
    u32 prepared_shape_count;
    u32 prepared_shape_capacity;
    PhysicsHandle* kinematic;
    u32 kinematic_count;
    u32 kinematic_capacity;
    // The slot's moves as its own lane prepared them before the step's opening barrier (see
    // physics_commands_prepare): from that lane's arena, valid for the step of `move_step` only.
    const void* move_runs;  // PhysicsMoveRun per command, in push order
    u64 move_step;          // the stamp base of that step
    u32 move_count;         // commands covered; 0 when nothing was prepared
    u32 move_shared;        // 1 when every command covered moves an awake body held by the awake tree
    // With move_shared: the commands' apply keys in ascending order (stable) and their indices.
    const u64* move_keys;
    const u32* move_order;
};
static_assert(sizeof(PhysicsThreadSlot) == 128, "PhysicsThreadSlot is 128 bytes");

// A lane's broadphase block: the pair keys its walks kept, valid for the step of `pair_stamp`.
struct PhysicsLanePairs {
    u64 pair_stamp;
    u64* pairs;  // from the lane's arena
    u32 pair_count;
    u32 pair_capacity;
    u32 early_items;  // sibling chunks walked inside stage 1's wait, under the refit's stamp
    u32 pad;
};

// One per thread slot: the lane's scratch arena, then the per-stage blocks the step keeps.
struct PhysicsLane {
    Arena* lane_arena;  // "physics_lane", rewound by its lane at the start of every step
    PhysicsLanePairs broadphase;
    u8 blocks[216];
};
static_assert(sizeof(PhysicsLane) == 256, "PhysicsLane is 256 bytes");

struct PhysicsAddBatch;
struct PhysicsForce;
struct PhysicsJointList;

// The settings records of one joint type (their layout is the type's: physics_joint_config_size).
struct PhysicsJointConfigArray {
    void* records;
    u32 count;
    u32 capacity;
};

// The step's shared words and what stages 1 and 2 keep between steps. `done` only grows; stamps
// and targets are compared by their signed 32-bit difference, so neither may ever wrap into a
// stale value that reads as newer.
struct PhysicsStepState {
    i32 done;
    i32 done_base;
    u64 stamp_base;  // the step's stamps lie in (stamp_base, stamp_base + 2^20)
    u64 steps_done;
    u32 has_input;         // a slot held commands or kinematic entries, or the last kinematic list was not empty
    u32 has_prepared;      // a slot held prepared bodies or was marked used
    u32 created_pending;   // bodies on_created is still owed
    u32 prepared_pending;  // committed bodies' proxies wait for the awake refit
    PhysicsCreatedBody* created;
    u32 created_count;
    u32 created_capacity;
    PhysicsHandle* kinematic;  // last step's kinematic set, sorted by index then generation
    u32 kinematic_count;
    u32 kinematic_capacity;
    PhysicsAddBatch* add_batches;  // from add_batch_arena
    u32 add_batch_count;
    u32 add_batch_capacity;
    PhysicsForce* awake_forces;  // one per awake row
    u32 force_capacity;
    // The broadphase plan of the step, then its output: the new pair keys in ascending order.
    u32 rebuild_flags;
    u32 broadphase_work;
    u32 seed_count;
    u32 awake_pair_count;
    u32 walk_height;
    u32 broadphase_done;
    u32 new_pair_count;
    u64* new_pairs;  // from step_arena, valid until the next step's stage 1
    // Counts of the last step.
    u32 command_count;
    u32 rejected_commands;
    u32 created_bodies;
    u32 destroyed_bodies;
    u32 tree_rebuilt;  // the leaves the awake tree's rebuild of stage 3 gathered, set before it opens; 0 without one
};
static_assert(sizeof(PhysicsStepState) == 160, "PhysicsStepState is 160 bytes");

// The step's constants every integration reads.
struct PhysicsStepContext {
    f32 dt;
    f32 inv_dt;
    f32 h;  // sub-step
    u32 substeps;
    v3 gravity;
    f32 max_linear_speed;
    f32 max_angular_speed;  // a quarter turn per step
    u32 gyroscopic;
};

// The solver's plan of a step, made on one lane after the contact states: its constants, the
// colours in processing order and the stage groups they form.
struct PhysicsSolverPlan {
    PhysicsStepContext step;
    SolverContext context;
    u32 inertia_capacity;  // of the world's awake_inertia
    u32 stage_group_count;
    u32 parallel_group_mask;  // bit g: group g is one colour spread over all lanes
    u8 colour_order[24];
    u8 group_start[25];  // group g covers colour_order[group_start[g]] to before group_start[g + 1]
    u8 pad[3];
    // Per colour: its work items (joint bundles, vehicle runs, lane bundles, mesh work items) and
    // the blocks a parallel group cuts them into, about four bundles' work to a block.
    u32 colour_items[PHYSICS_COLOURS];
    u32 colour_blocks[PHYSICS_COLOURS];
    // Stage 5's blocks of four preparation items. Counted here, as the colours' counts stand after
    // stage 4: a lane that reaches stage 5 after the others left it may find stage 8 changing them.
    u32 prepare_blocks;
    u32 pad_prepare;
};
static_assert(sizeof(PhysicsSolverPlan) == 352, "the solver plan is 352 bytes");

// What the last step leaves for its caller to read (the output slots); overwritten by every step.
// The moves are written by the lanes that finalise their bodies, the rest by one lane.
struct PhysicsStepOutputs {
    PhysicsWorldCounters counters;
    u32 pad0;
    PhysicsProfile profile;
    PhysicsBodyMove* moves;  // one per awake body, in awake-set order
    u32 move_count;          // of the last completed step
    u32 move_capacity;
    // Bodies that fell asleep or woke during the step, each in the order of the island or set it
    // moved with.
    PhysicsHandle* slept;
    PhysicsHandle* woken;
    u32 slept_count;
    u32 woken_count;
    // Contact events in the order the stages pushed them; hit events in contact order.
    PhysicsContactBeginEvent* begin_events;
    PhysicsContactEndEvent* end_events;
    PhysicsContactHitEvent* hit_events;
    u32 begin_count, begin_capacity;
    u32 end_count, end_capacity;
    u32 hit_count, hit_capacity;
};
static_assert(sizeof(PhysicsStepOutputs) == 384, "PhysicsStepOutputs is 384 bytes");

// Sleep's words kept between steps: the room of the slept and woken lists, the split candidate
// the narrowphase plan copied for stage 3, and whether stage 4 is running (the awake set must not
// grow then).
struct PhysicsSleepState {
    u32 slept_capacity;
    u32 woken_capacity;
    i32 split_plan;
    u32 in_contact_states;
};
static_assert(sizeof(PhysicsSleepState) == 16, "PhysicsSleepState is 16 bytes");

struct PhysicsSensor;
struct PhysicsSensorLane;

// The sensors, the sensor events of the last step, and what stage 9 re-tests them by: the boxes
// commands moved this step (the re-check list), the moved-box summary and its tree.
struct PhysicsSensorState {
    PhysicsSensor* sensors;  // 32-byte rows, one per sensor shape with sensor events
    u32 count;
    u32 capacity;
    PhysicsSensorBeginEvent* begin_events;
    PhysicsSensorEndEvent* end_events;
    u32 begin_count, begin_capacity;
    u32 end_count, end_capacity;
    aabb* recheck;
    u32 recheck_count, recheck_capacity;
    i32 sensor_epoch;          // never 0: a shape stamped with it moved this step
    u32 summary;               // 0 nothing moved, 1 moved_tree holds the moved boxes, 2 more moved boxes than sensors
    u32 run;                   // stage 9 runs in this step
    u32 sleep_left;            // stage 9's last lane runs the step's hit events and sleep
    PhysicsSensorLane* lanes;  // one per thread slot, made with the first sensor
    Allocator tree_allocator;  // over the arena of the lane that built moved_tree
    PhysTree moved_tree;       // rebuilt every step that has sensors
};

// The first word is the creating build's table (the dispatch layer reads it); the record itself
// and every allocator-backed array of the world live in `heap`. Arrays are 64-byte aligned; list
// heads are PHYSICS_NONE when empty.
struct PhysicsWorld {
    // Header and memory.
    const PhysicsDispatchTable* table;
    TlsfHeap* heap;
    Allocator allocator;  // over heap
    Arena* step_arena;    // "physics_step"

    // Settings.
    v3 gravity;
    u32 substeps;
    f32 max_linear_speed;
    u32 sleep_enabled;
    f32 hit_event_threshold;
    f32 contact_hertz;
    f32 contact_damping_ratio;
    f32 contact_push_max_speed;
    f32 restitution_threshold;
    u32 average_materials;
    i32 step_option;
    u32 disable_gyroscopic;

    // Bodies.
    PhysicsBodyHandleEntry* handles;
    u32 handle_count;
    u32 handle_capacity;
    u32 handle_free_head;
    u32 handle_free_tail;
    PhysicsBodyCold* cold;
    i32* move_index;
    PhysicsBodyMass* masses;
    u32 mass_high;
    u32 pad_bodies;
    void* pending;  // 220-byte records of the bodies created since the last step
    u32 pending_count;
    u32 pending_capacity;

    // Shapes and shared geometry.
    PhysicsShapeRecord* shapes;
    u32 shape_count;
    u32 shape_capacity;
    u32 shape_live;
    u32 shape_free_head;
    u32 shape_free_tail;
    u32 pad_shapes;
    i32* shape_sensor_index;
    u32* shape_stamps;
    PhysicsHullCacheEntry* hull_cache;
    u32 hull_cache_count;
    u32 hull_cache_capacity;
    u32 hull_cache_free;
    u32 hull_cache_live;
    PhysicsHashTable hull_table;
    u64* geometry_refs;
    u32 geometry_count;
    u32 geometry_capacity;
    PhysicsHashTable geometry_table;
    void* terrains;
    u32 terrain_count;
    u32 terrain_capacity;
    PhysicsHashTable terrain_table;

    // Broadphase.
    i32* shape_proxies;
    aabb* fat_aabbs;
    PhysTree awake_tree;
    PhysTree static_tree;
    void* cross_seeds;  // 4096 bytes

    // Contacts: each contact-side array lives alone in its arena, so growth never moves it.
    Arena* contact_arena;         // "physics_contacts"
    Arena* contact_sample_arena;  // "physics_contact_samples"
    Arena* contact_free_arena;    // "physics_contact_free"
    Arena* touch_arena;           // "physics_touches"
    Arena* touch_free_arena;      // "physics_touch_free"
    Arena* mesh_record_arena;     // "physics_mesh_records"
    void* contacts;
    u32 contact_high;
    u32 contact_capacity;
    u32 contact_live;
    u32 contact_free_count;
    void* contact_samples;
    u32* contact_free;
    PhysicsHashTable pair_set;
    u32* nontouch;
    u32 nontouch_count;
    u32 nontouch_capacity;
    void* mesh_records;
    u32 mesh_record_count;
    u32 mesh_record_capacity;
    u32 mesh_record_free;
    u32 narrow_items;  // the step's narrowphase plan: contacts stage 3 visits
    PhysicsTouch* touches;
    u32 touch_high;
    u32 touch_capacity;
    u32* touch_free;
    u32 touch_free_count;
    u32 dormant_count;
    u32* dormant;
    u32 dormant_capacity;
    // Awake touching contacts: the graph holds them; the count follows it, the list is its flat
    // copy in colour order, remade by the narrowphase plan and the contact state stage.
    u32 touching_count;
    u32* touching;
    u32 touching_capacity;
    // Counts of the last step's contact stages.
    u32 contacts_created;
    u32 contacts_destroyed;
    u32 touches_begun;
    u32 touches_ended;
    u32 contacts_reused;

    // Solver sets and islands.
    PhysicsSolverSet* solver_sets;  // 0 static, 1 awake, 2 and up sleeping
    u32 solver_set_count;
    u32 solver_set_capacity;
    u32 solver_set_free_head;
    u32 solver_set_free_tail;
    u32 sleeping_body_count;
    u32 solver_set_live;
    void* islands;  // 80-byte island records
    u32 island_count;
    u32 island_capacity;
    u32 island_live;
    u32 island_free_count;
    u32* island_free;
    i32 split_candidate;

    // Joints and vehicles.
    u32 joint_count;
    PhysicsJoint* joints;
    u32 joint_capacity;
    u32 joint_live;
    u32 joint_free_head;
    u32 joint_free_tail;
    void* vehicles;
    u32 vehicle_count;
    u32 vehicle_capacity;
    u32 vehicle_live;
    u32 vehicle_free_head;
    u32 vehicle_free_tail;

    // Solver colours and the records kernels read for a body without an awake state.
    u32 colour_width[PHYSICS_COLOURS];
    Arena* mesh_rows_arena;  // "physics_mesh_rows"
    Arena* add_batch_arena;  // "physics_add_batch"
    SolverBodyState static_state[2];

    // Thread slots, lanes and the step's shared words.
    PhysicsThreadSlot* slots;
    PhysicsLane* lanes;
    u32 slot_count;
    u32 claim_width;  // 4 per thread slot
    u64* claims;      // PHYSICS_CLAIM_ROWS rows of claim_width stamps
    u8* counters;     // five 64-byte cells
    i32 entered;      // lanes that entered a step
    i32 left;         // lanes that left it
    u32 snapshot_pass;
    u32 awake_planned;  // awake bodies after the contact states: what integration and finalisation split
    u64 version_counter;

    // The records of the step, outputs, events, joints' settings and snapshots; zero at creation.
    PhysicsStepState step;

    // Joints' settings per type; the angular drive records, each with its joint; the drive row
    // blocks of bundles with a driven lane and the stack of free blocks.
    PhysicsJointConfigArray joint_configs[6];
    void* joint_drive_configs;
    i32* joint_drive_owner;
    u32 joint_drive_count;
    u32 joint_drive_capacity;
    void* joint_drives;
    u32 joint_drive_block_count;
    u32 joint_drive_block_capacity;
    u32* joint_drive_free;
    u32 joint_drive_free_count;
    u32 joint_drive_free_capacity;
    f32 reaction_inv_h;  // 1 / substep of the last step: joint impulses to forces
    u32 awake_before_contacts;  // awake bodies after stage 1: what the first integration splits

    // The constraint graph: 24 colours, and the touching contacts with hit events among them.
    PhysicsColour* colours;
    u32 hit_event_contacts;
    u32 pad_graph;
    // The solver: the step's plan and the awake bodies' world inverse inertias, by awake row.
    PhysicsSolverPlan solver_plan;
    SolverBodyInertia* awake_inertia;
    PhysicsJointList* joint_lists;  // the graph's joints: colour * 6 + type

    // What the step tells its caller.
    PhysicsStepOutputs outputs;
    PhysicsSleepState sleep;
    // The vehicles' colours, bundle tables and lane records; null until the first vehicle.
    PhysicsVehicleSolver* vehicle_solver;
    PhysicsSensorState sensor;
    // Snapshots: the save and restore driver's claim word, the current version of each section
    // group (masses, shapes, joint settings; null when none exists), and the flag a restore sets
    // so that the next joint preparation writes every bundle's settings rows again.
    u64 snapshot_claim;
    PhysicsSectionVersion* group_blocks[3];
    u32 joint_settings_refresh;
    u32 pad_snapshot;
    // Stage 1's refit of the awake tree when the lanes waiting for stage 1 share it: the deferred
    // nodes (a slot a node) followed by each run's count of them, the nodes' deferred flags (both
    // from step_arena), the runs' count, the runs swept so far, and the stamp of the phase whose
    // waiters may sweep them.
    u32* refit_deferred;
    u8* refit_late;
    u32 refit_run_count;
    u32 refit_fitted;
    u64 refit_open;
    // Stage 1's apply when the lanes waiting for it share it (a step whose commands only move
    // awake bodies in the awake tree): the commands and their prepared boxes in apply order (a
    // pointer each) and their keys (all from step_arena), or, for moves their lanes prepared and
    // sorted, the slots that hold them (apply_slots, from step_arena, the others null); their
    // count, the chunks, the chunks applied so far and the stamp of the phase whose waiters may
    // apply them.
    const void* apply_commands;
    const void* apply_runs;
    const u64* apply_keys;
    const void* apply_slots;
    u32 apply_count;
    u32 apply_chunk_count;
    u32 apply_applied;
    u32 pad_apply;
    u64 apply_open;
    // Stage 2's walks after a refit the lanes shared: the lane that swept each run of the refit,
    // which walks the sibling chunks starting in that run first (their nodes are in its caches),
    // and a claim flag a chunk (both from step_arena); null after a one-lane refit.
    u8* pair_run_lanes;
    u8* pair_chunk_claims;
    // The stamp the lanes' walks inside stage 1's wait keep their keys under, which stage 2 takes
    // as its own (0 when no such walks may run this step).
    u64 early_pair_stamp;

    u8 later[PHYSICS_WORLD_SIZE - 1456 - sizeof(PhysicsStepState) - 176 - sizeof(PhysicsSolverPlan) - 16 -
             sizeof(PhysicsStepOutputs) - sizeof(PhysicsSleepState) - 8 - sizeof(PhysicsSensorState) - 40 - 32 -
             56 - 24];
};
static_assert(sizeof(PhysicsWorld) == PHYSICS_WORLD_SIZE, "PhysicsWorld is 13632 bytes at every level");
static_assert(__builtin_offsetof(PhysicsWorld, table) == 0, "the table is the world's first word");

// The settings the world was created with, as its solver reads them.
struct PhysicsWorldSettings {
    v3 gravity;
    u32 substeps;
    u32 sleep_enabled;
    f32 touch_tolerance;       // 0.05: how far a touching contact may drift and be kept
    f32 speculative_distance;  // 0.02: how far apart contacts are made ahead of touching
    f32 max_linear_speed;
    f32 hit_event_threshold;
    f32 contact_hertz;
    f32 contact_damping_ratio;
    f32 contact_push_max_speed;
    f32 restitution_threshold;
};
static_assert(sizeof(PhysicsWorldSettings) == 52, "PhysicsWorldSettings is 13 words");

// The public handle and this build's record are one object.
static inline PhysicsWorld* physics_world_of(::PhysicsWorld* world) {
    return (PhysicsWorld*)world;
}

::PhysicsWorld* physics_world_create_level(const PhysicsWorldDesc* desc);
void physics_world_destroy(::PhysicsWorld* world);
void physics_world_settings(const PhysicsWorld* world, PhysicsWorldSettings* out);

// A table of `slots` slots (a power of two), all empty, from the allocator.
void physics_hash_init(PhysicsHashTable* table, u32 slots, u32 entry_size, const Allocator* allocator);
// The value stored under the key, or PHYSICS_NONE.
u32 physics_hash_find(const PhysicsHashTable* table, u32 key);
void physics_hash_insert(PhysicsHashTable* table, u32 key, u32 value);
// Removes the slot holding (key, value) and shifts the following run back; 0 when absent.
u32 physics_hash_remove(PhysicsHashTable* table, u32 key, u32 value);
void physics_hash_grow(PhysicsHashTable* table);

extern const PhysicsDispatchTable physics_level_table;

}  // namespace QV_LEVEL_NS
