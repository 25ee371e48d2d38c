// physics_joint_world.h: joints in the world: the description check, the settings record each joint
// keeps per type and its angular drive record, the lane record that fills a bundle lane, the joint
// table with its handles, and the create, set, destroy and reaction operations with the commands
// that stage 1 applies.
// Read once per level build through physics_level.h (no include guard of its own).
// Callers: the dispatch slots 72 to 76; stage 1 (joint commands, body destruction); the joint
// stages and the joint batch (lane records and lane set).
// Threads: create, set and destroy run between steps on one thread at a time and change the tables
// at once; their commands go to the calling thread's slot; stage 1 applies them on one lane.
// Never: keeps a description that fails the check (a NaN frame would spread through the island),
// dereferences a stale joint handle, or moves a settings record except by swap-removal.

namespace QV_LEVEL_NS {

// The filter joint: no rows; with collide_connected clear it only stops its bodies colliding.
constexpr u32 PHYSICS_JOINT_FILTER = 6;

// Joint slot sets besides the solver sets 1 (awake) and 2+ (sleeping).
constexpr i32 PHYSICS_JOINT_SET_FREE = -1;
constexpr i32 PHYSICS_JOINT_SET_PENDING = -2;

// type_flags of PhysicsJoint.
constexpr u32 PHYSICS_JOINT_COLLIDE_CONNECTED = 1u << 0;
constexpr u32 PHYSICS_JOINT_TYPE_SHIFT = 24;

// ---- Settings ----

// The settings of a BALL or WELD joint, and the start of every other type's record. One array per
// type holds them; the joint names its record by settings_index.
struct JointConfig {
    quat frame_a, frame_b;  // normalised, the identity for a zero quaternion
    v3 anchor_a;
    f32 linear_hertz;  // 60 when the description gives none
    v3 anchor_b;
    f32 linear_damping_ratio;  // 2 when the description gives none
    f32 angular_hertz, angular_damping_ratio;  // the linear pair when the description gives no hertz
    u32 flags;                                 // PhysicsJointFlags
    i32 owner;                                 // joint index
    i32 drive_index;                           // in joint_drive_configs; -1 without an angular drive
};
static_assert(sizeof(JointConfig) == 84, "JointConfig is 21 words");

// HINGE, CONE and SWING_TWIST.
struct JointLimitConfig {
    JointConfig base;
    v3 friction;  // torques about the joint frame's axes, less those a motor or drive owns
    f32 half_cone_y;
    f32 cone_sin_y, cone_sin_z;  // sin of the half angles over 2 for an elliptical cone, else 1 and 1
    f32 twist_min, twist_max;    // 0 and 0 without a twist limit
    f32 motor_speed;             // speed motors only
    f32 motor_target;            // wrapped into [-pi, pi)
    f32 motor_max_torque;        // 0 without a motor
};
static_assert(sizeof(JointLimitConfig) == 128, "JointLimitConfig is 32 words");

// DRIVE: the linear drive, zero unless the strength is above 0 and some axis is driven.
struct JointLinearConfig {
    JointConfig base;
    JointLinearDriveSettings linear;
};
static_assert(sizeof(JointLinearConfig) == 132, "JointLinearConfig is 33 words");

// Bytes of one settings record of `type`; 0 for the filter joint or an unknown type.
u32 physics_joint_config_size(u32 type);

// What a lane of a bundle gets from its joint: the joint, its bodies' solver slots and whether
// each is written back, its settings (the record of the type) and its angular drive or none.
struct JointLaneRecord {
    i32 joint;
    i32 body_a, body_b;
    u32 dynamic_a, dynamic_b;
    u32 pad;
    const JointConfig* config;
    const JointDriveSettings* drive;
};

// The drive part of a lane record: none for a weld, which has no free rotation to drive.
const JointDriveSettings* physics_joint_drive_part(u32 type, const JointLaneRecord* record);

// Fills lane `lane` of a bundle of `type`: lanes fill from 0 in order ("phys_joint_lane_set: lanes
// fill from 0 in order"), and a driven lane needs its bundle's drive rows ("phys_joint_lane_set: a
// driven lane needs its bundle's drive rows"), both fatal. Writes the header words of the lane,
// scatters the settings into the lane's input rows and the drive into the drive rows.
void phys_joint_lane_set(u32 type, JointBundle* bundle, u32 lane, const JointLaneRecord* record,
                         JointDriveRows* drive_rows);
// Lane `lane` of the drive rows from a drive's settings, and its emptying (rows and impulses 0).
void physics_drive_angular_lane_set(JointDriveRows* rows, u32 lane, const JointDriveSettings* settings);
void physics_drive_lane_clear(JointDriveRows* rows, u32 lane);

// 1 when the description is valid; else logs "<name>: joint <reason>" at error level and returns 0.
u32 physics_joint_check(const PhysicsJointDesc* desc, const char* name);
// The settings record of a checked description (the record of its type) for joint `owner`.
void physics_joint_config_build(void* record, const PhysicsJointDesc* desc, i32 owner, i32 drive_index);
// The linear drive of a DRIVE joint's description, scaled by the strength; zero when undriven.
void physics_joint_linear_drive_settings(const PhysicsJointDesc* desc, JointLinearDriveSettings* out);
// The twist motor's target angle wrapped into [-pi, pi); 0 for a NaN or beyond +-1000000.
f32 physics_joint_motor_target(f32 angle);

// ---- The joint table ----

// Words 0 to 21 of a joint's accumulated impulses while it is out of a lane; a sleeping joint also
// keeps the reaction it had when it fell asleep.
constexpr u32 JOINT_IMPULSE_WORDS = 22;
struct JointSleepRecord {
    i32 joint;
    f32 impulses[JOINT_IMPULSE_WORDS];
    v3 force;
    v3 torque;
};
static_assert(sizeof(JointSleepRecord) == 116, "JointSleepRecord is 29 words");

// The joint of a current handle (index below joint_count, generation equal, slot not free), or null.
PhysicsJoint* physics_joint_lookup(PhysicsWorld* world, PhysicsHandle joint);
// 1 when the handle names a joint slot in use of its generation (what physics_joint_lookup finds).
i32 physics_joint_handle_valid(PhysicsWorld* world, PhysicsHandle joint);
static inline u32 physics_joint_type(const PhysicsJoint* joint) {
    return joint->type_flags >> PHYSICS_JOINT_TYPE_SHIFT;
}
static inline void* physics_joint_config(PhysicsWorld* world, u32 type, i32 index) {
    return (u8*)world->joint_configs[type].records + (u64)physics_joint_config_size(type) * (u32)index;
}
static inline JointDriveSettings* physics_joint_drive_config(PhysicsWorld* world, i32 index) {
    return &((JointDriveSettings*)world->joint_drive_configs)[index];
}

// The oldest freed slot, else a new one (generation 1); pending until its add command.
u32 physics_joint_alloc(PhysicsWorld* world);
// Drops the settings, raises the generation (past 0xFFFFFFFF to 1) and queues the slot at the tail.
void physics_joint_free(PhysicsWorld* world, u32 joint);
void physics_joint_settings_add(PhysicsWorld* world, u32 joint, const PhysicsJointDesc* desc);
void physics_joint_settings_update(PhysicsWorld* world, u32 joint, const PhysicsJointDesc* desc);
void physics_joint_settings_remove(PhysicsWorld* world, u32 joint);

// Stage 1: command 8 (add), 9 (destroy) and 12 (settings changed, with the wake flag in `sub`);
// commands naming a stale or free joint, or a pending one for 9 and 12, count as rejected.
void physics_joint_command_apply(PhysicsWorld* world, const PhysicsCommand* command);
// Every joint of a body that is being destroyed, removed as by command 9.
void physics_joint_destroy_all(PhysicsWorld* world, u32 body, u32 wake);

PhysicsHandle physics_joint_create(::PhysicsWorld* world, PhysicsHandle body_a, PhysicsHandle body_b,
                                   const PhysicsJointDesc* desc);
PhysicsHandle physics_filter_joint_create(::PhysicsWorld* world, PhysicsHandle body_a, PhysicsHandle body_b);
u32 physics_joint_set(::PhysicsWorld* world, PhysicsHandle joint, const PhysicsJointDesc* desc, u32 wake);
void physics_joint_destroy(::PhysicsWorld* world, PhysicsHandle joint, u32 wake);
u32 physics_joint_reaction(::PhysicsWorld* world, PhysicsHandle joint, v3* force, v3* torque);

// ---- Joints in the constraint graph ----

// The joints of one colour and type in the awake set: slot k is lane k mod lanes of bundle
// k / lanes (lanes: PHYS_LANES, 1 in the overflow colour); every bundle but the last is full.
struct PhysicsJointList {
    void* bundles;      // of physics_joint_bundle_size(type) bytes each
    u32* joint_ids;     // by slot
    u64* body_pairs;    // by slot: body b << 32 | body a
    u32 count;          // joints
    u32 capacity;       // slots, a multiple of the colour's lanes
};
static_assert(sizeof(PhysicsJointList) == 32, "PhysicsJointList is 32 bytes");

static inline PhysicsJointList* physics_joint_list(PhysicsWorld* world, u32 colour, u32 type) {
    return &world->joint_lists[colour * PHYSICS_JOINT_TYPE_COUNT + type];
}
static inline u32 physics_joint_list_bundles(const PhysicsWorld* world, const PhysicsJointList* list, u32 colour) {
    u32 lanes = world->colours[colour].lanes;
    return (list->count + lanes - 1) / lanes;
}
// Room for `count` joints of the list (capacity 16 or doubled, a multiple of `lanes`); new bundles
// start empty (physics_joint_bundle_reset: every lane cleared, no drive block).
void physics_joint_list_reserve(PhysicsWorld* world, PhysicsJointList* list, u32 type, u32 lanes, u32 count);
void physics_joint_bundle_reset(u32 type, JointBundle* bundle);
// The bundles of every type in a colour: the joint items a colour's solver chunks run first.
u32 physics_joint_colour_bundles(PhysicsWorld* world, u32 colour);

// Places an awake joint with rows in a colour: its lane filled from its settings and drive record,
// then its saved impulses (JOINT_IMPULSE_WORDS words) put back when given; colour, set_index and
// solver_set 1 set. Stage 1 only.
void physics_graph_add_joint(PhysicsWorld* world, u32 joint, const f32* impulses);
// Takes it out, saving its impulses first when asked: the colour's last joint of the type moves
// into its lane, so lanes stay packed; colour and set_index become -1.
void physics_graph_remove_joint(PhysicsWorld* world, u32 joint, f32* impulses);
// Rewrites a joint's lane from its settings after physics_joint_set; the impulses of rows the new
// settings switch off are cleared, the others kept.
void physics_joint_refresh(PhysicsWorld* world, u32 joint);
// Header flags from the filled lanes; a drive block no lane needs goes back to the free stack.
void physics_joint_bundle_flags(PhysicsWorld* world, u32 type, JointBundle* bundle);
// Every joint of a sleeping set that is waking goes into the graph (filter joints stay outside).
void physics_joint_set_wake(PhysicsWorld* world, u32 set);

// The joint kernels' view of the awake set, the static bodies and the drive blocks.
void physics_joint_solver_context(PhysicsWorld* world, JointSolverContext* out);
// The colour's joint bundle `item` (types in order, bundles in order): its body slots refreshed from
// the body pairs, then prepared.
void physics_joint_prepare_item(PhysicsWorld* world, u32 colour, u32 item, const JointSolverContext* context);
// Mode 0 warm start, 1 solve with bias, 2 relax, over the colour's joint items [first, end).
void physics_joint_run_items(PhysicsWorld* world, u32 mode, u32 colour, u32 first, u32 end,
                             JointSolverContext* context);

}  // namespace QV_LEVEL_NS
