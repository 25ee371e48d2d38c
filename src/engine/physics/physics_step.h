// physics_step.h: one step of a world over every lane of the caller's scope (dispatch slots 2 and
// 3): the claim stamps, counter claims and completion count the lanes share instead of barriers,
// stage 1 (prepared bodies committed, commands sorted and applied) and the broadphase of stage 2.
// Stages 3 and 4 run the contact code of physics_contact.h. Read once per level build through
// physics_level.h.
// Callers: the public step through the dispatch table; the tests.
// Threads: every lane of the scope runs physics_world_step_ex on the same world at once; lanes meet
// only at the waits on `done` and share work through compare-exchanges on stamped cells. Outside
// a step, nothing here runs.
// Never: takes a lock; compares stamps or counts by their raw values (a stale cell would read as
// newer once the 32-bit stamps wrap, and the step would wait forever); runs a lane's step code
// under the caller's flush-to-zero or denormals-are-zero modes.

namespace QV_LEVEL_NS {

// A step's stamps lie in (stamp_base, stamp_base + PHYSICS_STEP_STAMPS).
constexpr u64 PHYSICS_STEP_STAMPS = 1ull << 20;
// The rounding and exception mask every lane steps under: round to nearest, no FTZ or DAZ.
constexpr u32 PHYSICS_STEP_MXCSR = 0x1F80u;

// Claim rows of claims (claim_width cells each) and the counter cells (64 bytes apart).
enum PhysicsClaimRow : u32 {
    PHYSICS_ROW_SOLVER = 0,  // rows 0 to 23: the parallel group of that colour
    PHYSICS_ROW_INTEGRATE = 24,
    PHYSICS_ROW_SINGLE_LANE = 25,
    PHYSICS_ROW_FINALIZE = 26,
    PHYSICS_ROW_TAIL = 27,
    PHYSICS_ROW_TREES = 30,
    PHYSICS_ROW_STAGE8 = 28,
    PHYSICS_ROW_CONTACT_STATES = 31,
    PHYSICS_ROW_COMMANDS = 29,
    PHYSICS_ROW_BROADPHASE = 33,
    PHYSICS_ROW_APPLY = 34,  // stage 1's shared apply, a cell a chunk
    PHYSICS_ROW_USER_TASK = 35,
    PHYSICS_ROW_COMMANDS_AFTER_CREATED = 36,
    PHYSICS_ROW_CREATED = 37,
    PHYSICS_ROW_FIRST_INTEGRATION = 32,
};
enum PhysicsCounterCell : u32 {
    PHYSICS_COUNTER_WHEELS = 0,
    PHYSICS_COUNTER_NARROWPHASE = 1,
    PHYSICS_COUNTER_PREPARE = 2,
    PHYSICS_COUNTER_BROADPHASE = 3,
    PHYSICS_COUNTER_SENSORS = 4,
};

// A lane's running completion target and its current phase stamp, and the step's stamp base as
// the lane read it on entry (the world's moves on when the step closes, while a lane that fell
// behind the others may still be inside).
struct PhysicsStepSync {
    i32 target;
    u32 pad;
    u64 stamp;
    u64 base;
};

// a is at or past b, by the signed difference of their low 32 bits.
static inline u32 physics_stamp_reached(u64 a, u64 b) {
    return (i32)((u32)a - (u32)b) >= 0;
}
static inline u64* physics_claim_row(PhysicsWorld* world, u32 row) {
    return world->claims + (u64)row * world->claim_width;
}
// 1 when this lane moved the cell to `stamp` (the cell held an older one).
u32 physics_claim_cell(u64* cell, u64 stamp);
// The next item of counter cell `cell` for phase `stamp` below `total`, or PHYSICS_NONE when the
// phase has nothing left.
u32 physics_counter_claim(PhysicsWorld* world, u32 cell, u64 stamp, u32 total);
// Adds `items` finished items to done (nothing for 0); 1 when this addition brought done to `total`.
u32 physics_step_finish(PhysicsWorld* world, u32 items, i32 total);
// Spins (two pauses a try, six tries), then yields, until done reaches `target`.
void physics_step_wait(PhysicsWorld* world, i32 target, const char* zone);

// Chunks [0, k) of claim row `row` for phase `stamp`: each lane starts at its own slice (its
// range_split begin when k exceeds the lanes, else lane % k) and visits every cell once, wrapping;
// `run` (chunk, k) gets each chunk it wins, inside zone `zone` when one is named. Returns the
// number won; adds nothing to done and never waits.
template <typename Run>
static u32 physics_claim_chunks(PhysicsWorld* world, u32 row, u64 stamp, u32 k, u32 lane, u32 lanes, const char* zone,
                                Run run) {
    if (k == 0) return 0;
    u64* cells = physics_claim_row(world, row);
    u32 start = k > lanes ? range_begin(range_split(lane, lanes, k)) : lane % k;
    u32 won = 0;
    LaneZone z = {};
    for (u32 i = 0; i < k; i++) {
        u32 c = start + i < k ? start + i : start + i - k;
        if (!physics_claim_cell(&cells[c], stamp)) continue;
        if (won++ == 0 && zone) lane_zone_begin(&z, zone);
        run(c, k);
    }
    if (won && zone) lane_zone_end(&z);
    return won;
}

// The block form of physics_claim_chunks: a lane whose index is at or past k claims nothing (there
// are then at least k lanes, and lanes 0 to k - 1, each starting on its own cell, claim them all),
// so a phase of few blocks leaves the other lanes free to go on to their wait.
template <typename Run>
static u32 physics_claim_blocks(PhysicsWorld* world, u32 row, u64 stamp, u32 k, u32 lane, u32 lanes, const char* zone,
                                Run run) {
    if (lane >= k) return 0;
    return physics_claim_chunks(world, row, stamp, k, lane, lanes, zone, run);
}

// ---- Commands ----

// One force record per awake row; bit 1 of the state flags says it holds this step's sums.
struct PhysicsForce {
    v3 force;
    f32 pad0;
    v3 torque;
    f32 pad1;
};

// A transform command's new fat boxes, one per shape of its body in shape-list order, worked out
// from the command's pose before stage 1: `grown` is what the shape's fat box becomes, `tight` the
// same box without the shape's margin (the box the containment test wants).
struct PhysicsMoveBox {
    u32 shape;
    aabb grown;
    aabb tight;
};
// One command's prepared boxes; count 0 when the command was not prepared.
struct PhysicsMoveRun {
    const PhysicsMoveBox* boxes;
    u32 count;
    u32 pad;
};

// Applies `command` (the next one in apply order, or null, beside it); the count consumed, 1 or 2.
u32 physics_command_apply(PhysicsWorld* world, const PhysicsCommand* command, const PhysicsCommand* next,
                          const Allocator* allocator);
// Run by every lane on its own thread slot before the step's opening barrier: each transform
// command of a live body gets its shapes' new fat boxes, from `arena` (the lane's, rewound at the
// step's start), so that stage 1 only compares and writes them. A body's shapes never change while
// its handle lives, and nobody writes shapes or handles between the previous step's end and stage
// 1, so the boxes are the ones stage 1 would compute; a body pending or gone here is left to it.
void physics_commands_prepare(PhysicsWorld* world, PhysicsThreadSlot* slot, Arena* arena);
// Stage 1's command part: add batches into the trees, gather, the kinematic set, sort, apply.
// A step whose commands only move awake bodies held by the awake tree applies them as a batch
// (their climbs side by side) and, with more than one lane, leaves that apply to the lanes
// waiting for phase `stamp` and returns 1 (see physics_step_commands_share); otherwise it applies
// them all and returns 0.
u32 physics_step_commands(PhysicsWorld* world, const Allocator* allocator, u32 lanes, u64 stamp);
// A waiting lane's share of an apply left open for phase `stamp`: the chunks it claims from the
// apply's claim row, its own block of them first (chunks follow body indices, and lanes commonly
// queue the moves of their own runs of bodies, prepared in their own caches). 0 when it applied
// none, 1 when it applied some, 2 when it applied the last one: that lane ends the command part.
u32 physics_step_commands_share(PhysicsWorld* world, u64 stamp, u32 lane, u32 lanes);

// ---- Broadphase ----

// A copy of one awake-tree node and one static-tree node whose subtrees stage 2 walks together.
struct PhysicsCrossSeed {
    PhysTreeNode awake;
    PhysTreeNode fixed;
};

aabb physics_shape_world_aabb(PhysicsWorld* world, const PhysicsShapeRecord* shape, v3 position, quat rotation);
// The shape's fat box for a body pose; physics_shape_fat_aabb stores it in the shape's entry.
aabb physics_shape_fat_box(const PhysicsWorld* world, u32 shape, v3 position, quat rotation);
void physics_shape_fat_aabb(PhysicsWorld* world, u32 shape, v3 position, quat rotation);
void physics_proxy_add(PhysicsWorld* world, u32 shape, u32 in_static, u32 moved);
void physics_proxy_remove(PhysicsWorld* world, u32 shape);
// Every shape of the bodies gets a fresh proxy in one tree (moved marks in the awake tree).
void physics_proxy_add_bodies(PhysicsWorld* world, const u32* bodies, u32 count, u32 in_static);
void physics_proxy_add_batches(PhysicsWorld* world);
// At most this many seeds, in `seeds`; their count.
constexpr u32 PHYSICS_CROSS_SEEDS = 64;
u32 physics_broadphase_seeds(PhysicsWorld* world, PhysicsCrossSeed* seeds, const Allocator* allocator);
// Stage 2's items: chunks of this many sibling pairs of the awake tree, then the cross seeds.
constexpr u32 PHYSICS_PAIR_CHUNK = 64;
// Inside stage 1's wait, by a lane that swept the runs `swept` of a shared refit and left its end to
// another: the sibling chunks that lie whole in those runs with no node left to the deferred pass
// (their subtrees' boxes are final), claimed and walked as stage 2 would, the keys kept under
// the world's early_pair_stamp. Stage 2 takes them as its own and counts the chunks as done.
void physics_broadphase_walks_early(PhysicsWorld* world, PhysicsLane* lane, const PhysTreeNode* awake, u32 node_count,
                                    const u32* swept, u32 count);
// Stage 1's closing plan: rebuild flags, whether stage 2 has work, seeds and walk sizes.
void physics_broadphase_plan(PhysicsWorld* world, const Allocator* allocator);
void physics_broadphase_stage(PhysicsWorld* world, PhysicsStepSync* sync);

// ---- The step ----

void physics_world_step_ex(::PhysicsWorld* world, const PhysicsStepOptions* options);
void physics_world_step(::PhysicsWorld* world, f32 dt);

}  // namespace QV_LEVEL_NS
