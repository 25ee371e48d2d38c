// physics_types.h: the plain values of the physics interface (vectors, rotations, boxes, handles,
// shape references, the world description) and the names of the records its operations take.
// Callers: everything that calls the physics through physics_dispatch.h; the three CPU-level builds
// of the physics source, which share these layouts.
// Threads: values only.
// Never: holds a function body. Inline code here would be compiled into the baseline and into every
// level build alike, and the linker could hand a baseline caller an AVX2 copy; the helpers live in
// each build's own namespace (engine/physics/physics_math.h).
#pragma once

#include "lib/base.h"

struct Allocator;

struct v3 {
    f32 x, y, z;
};
static_assert(sizeof(v3) == 12, "v3 is three floats");

// x, y, z, w with w the scalar part; the product a b applies b first.
struct quat {
    f32 x, y, z, w;
};
static_assert(sizeof(quat) == 16, "quat is four floats");

struct aabb {
    v3 min;
    v3 max;
};
static_assert(sizeof(aabb) == 24, "aabb is two v3");

// A body, joint or vehicle: slot index in the low 32 bits, the slot's generation in the high 32
// bits; 0 names nothing.
typedef u64 PhysicsHandle;

// One shape of a body: the body's handle split into its two words, and the shape's key.
struct PhysicsShapeRef {
    u32 body;
    u32 generation;
    u32 key;
};
static_assert(sizeof(PhysicsShapeRef) == 12, "PhysicsShapeRef is three u32");

// Everything optional: a zero, a value not above zero or a NaN takes the default.
struct PhysicsWorldDesc {
    v3 gravity;                  // m/s^2; (0, 0, 0)
    u32 substeps;                // 4
    f32 max_linear_speed;        // 400
    u32 body_capacity;           // 0: nothing reserved
    u32 contact_capacity;        // 0
    u32 commands_per_slot;       // 256
    u32 disable_sleep;           // 0: bodies may sleep
    f32 hit_event_threshold;     // 1
    f32 contact_hertz;           // 30
    f32 contact_damping_ratio;   // 10
    f32 contact_push_max_speed;  // 3
    f32 restitution_threshold;   // 1
    u32 average_materials;       // 0: geometric-mean friction, larger restitution
    u32 disable_gyroscopic;      // 0
};
static_assert(sizeof(PhysicsWorldDesc) == 64, "PhysicsWorldDesc is 64 bytes");

// One body as physics_world_body_at reports it. state: 0 in the static set, 1 awake, 2 asleep.
struct PhysicsBodyInfo {
    PhysicsHandle handle;
    u32 type;
    u32 state;
    i32 sleeping_set;  // the set when asleep, else -1
    i32 island;
    u32 shape_count;
    u32 contact_count;
    f32 sleep_time;
    f32 mass;
    v3 position;
    quat rotation;
    v3 center;  // world centre of mass
    u64 user_data;
};
static_assert(sizeof(PhysicsBodyInfo) == 88, "PhysicsBodyInfo is 88 bytes");

// Records owned by the world's operations; the dispatch layer passes them through by pointer.
struct PhysicsWorld;
struct PhysicsSnapshot;
struct PhysicsStepOptions;
struct PhysicsThreadSlot;
struct PhysicsSensorBeginEvent;
struct PhysicsSensorEndEvent;
struct PhysicsShapeInfo;
struct PhysicsBodyDesc;
struct PhysicsCreatedBody;
struct PhysicsMassData;
struct Collider;
struct CapsuleSegment;
struct PhysicsQueryHit;
struct PhysicsHit;
struct PhysicsQueryContact;
struct PhysicsWorldQuery;
struct PhysicsWorldQueryResult;
struct PhysicsJointDesc;
struct PhysicsVehicleDesc;
struct PhysicsWheelInput;
struct PhysicsWheelSettings;
struct PhysicsWheelState;

// What a snapshot holds and what its last save or restore moved, in bytes per array (57 arrays,
// index 0 the scalar block), with their totals and the copy jobs of that operation.
constexpr u32 PHYSICS_SNAPSHOT_ARRAY_COUNT = 57;
struct PhysicsSnapshotSizes {
    u64 held[PHYSICS_SNAPSHOT_ARRAY_COUNT];
    u64 copied[PHYSICS_SNAPSHOT_ARRAY_COUNT];
    u64 held_total;
    u64 copied_total;
    u32 job_count;
    u32 pad;
};
static_assert(sizeof(PhysicsSnapshotSizes) == 936, "PhysicsSnapshotSizes is 936 bytes");

// What the last step did, by count (physics_world_counters). Fields of parts the world does not
// have yet (vehicles) stay 0.
struct PhysicsWorldCounters {
    u64 step;  // steps completed
    u32 static_bodies;
    u32 awake_bodies;
    u32 sleeping_bodies;
    u32 live_sets;
    u32 live_shapes;
    u32 commands;  // applied, the zero-velocity commands of bodies that left the kinematic list included
    u32 commands_rejected;
    u32 bodies_created;
    u32 bodies_destroyed;
    u32 sets_woken;
    u32 bodies_slept;
    u32 valid;  // 1 once a step has completed
    u32 contacts;
    u32 graph_contacts;  // lane and mesh contacts in colours
    u32 contacts_created;
    u32 contacts_destroyed;
    u32 touches_begun;
    u32 touches_ended;  // touching contacts destroyed included
    u32 new_manifolds;
    u32 colours_used;
    u32 parallel_groups;    // colours solved by every lane
    u32 single_lane_items;  // constraints of the colours solved by one lane
    u32 overflow_contacts;
    u32 contact_bundles;
    u32 broadphase_done;
    u32 tree_rebuilt;
    u32 joints;
    u32 graph_joints;
    u32 joint_bundles;
    u32 overflow_joints;
    u32 islands;
    u32 awake_islands;
    u32 island_splits;
    u32 islands_slept;
    u32 contact_begin_events;
    u32 contact_end_events;
    u32 hit_events;
    u32 sensor_begin_events;
    u32 sensor_end_events;
    u32 vehicles;
    u32 wheel_rows;
    u32 vehicle_work;
    u32 wheel_casts;
    u32 wheels_on_ground;
};
static_assert(sizeof(PhysicsWorldCounters) == 184, "PhysicsWorldCounters is 184 bytes");

// Milliseconds lane 0 spent in each phase of the last step, its waits counted to the phase they
// wait for (physics_world_profile).
struct PhysicsProfile {
    f64 total;
    f64 commands;        // stage 1 and on_created
    f64 broadphase;      // stage 2
    f64 narrowphase;     // stage 3
    f64 contact_states;  // stage 4 and the solver's plan
    f64 prepare;         // constraint preparation
    f64 integrate;       // velocities and positions, over the sub-steps
    f64 warm_start;
    f64 solve;
    f64 relax;
    f64 finalize;  // the mesh impulses stored back, the bodies finalised
    f64 sleep;     // the user task and stage 8
    f64 sensors;
};
static_assert(sizeof(PhysicsProfile) == 13 * 8, "PhysicsProfile is 13 doubles");

// An awake body after the last step, in awake-set order (physics_world_body_moves).
struct PhysicsBodyMove {
    u32 body;  // with generation, the body's PhysicsHandle
    u32 generation;
    v3 position;
    quat rotation;
    v3 linear_velocity;
    v3 angular_velocity;
    u32 flags;  // bit 0: fell asleep at the end of the step
};
static_assert(sizeof(PhysicsBodyMove) == 64, "PhysicsBodyMove is 64 bytes");

// A contact that began touching in the last step: its two shapes (side A first), the normal from
// A toward B and the manifold's world points (zero past the count; a mesh contact carries none).
struct PhysicsContactBeginEvent {
    PhysicsShapeRef shape_a;
    PhysicsShapeRef shape_b;
    v3 normal;
    u32 point_count;
    v3 points[4];
};
static_assert(sizeof(PhysicsContactBeginEvent) == 88, "PhysicsContactBeginEvent is 88 bytes");

// A contact that stopped touching in the last step, or a touching one destroyed.
struct PhysicsContactEndEvent {
    PhysicsShapeRef shape_a;
    PhysicsShapeRef shape_b;
};
static_assert(sizeof(PhysicsContactEndEvent) == 24, "PhysicsContactEndEvent is 24 bytes");

// A contact whose fastest approaching point came in faster than the world's hit threshold.
struct PhysicsContactHitEvent {
    PhysicsShapeRef shape_a;
    PhysicsShapeRef shape_b;
    v3 point;
    v3 normal;
    f32 approach_speed;  // positive
    u32 zero;
};
static_assert(sizeof(PhysicsContactHitEvent) == 56, "PhysicsContactHitEvent is 56 bytes");

// One contact slot as physics_world_contact_at reports it.
struct PhysicsContactInfo {
    PhysicsShapeRef shape_a;
    PhysicsShapeRef shape_b;
    u32 touching;
    u32 mesh;
    u32 colour;          // graph colour, 0xFFFFFFFF outside the graph
    u32 island;          // of the touch, 0xFFFFFFFF when not touching or in none
    u32 awake;           // 1 in the awake set, else 2
    u32 manifold_count;  // 0 when not touching; a mesh contact's manifolds; else 1
};
static_assert(sizeof(PhysicsContactInfo) == 48, "PhysicsContactInfo is 48 bytes");

// One touching manifold of a body as physics_body_contact_data reports it (144 bytes: the two
// sides, the normal, the count, two zero words and four points of six words; points past the
// count are zero).
struct PhysicsContactDataPoint {
    v3 position;  // body A's centre of mass plus the point's anchor on A
    f32 separation;
    f32 normal_impulse;
    f32 second_impulse;  // the normal impulse summed over the last step's relax passes
};
struct PhysicsContactData {
    PhysicsShapeRef shape_a;
    PhysicsShapeRef shape_b;
    v3 normal;  // from A toward B
    u32 point_count;
    u32 zero[2];
    PhysicsContactDataPoint points[4];
};
static_assert(sizeof(PhysicsContactData) == 144, "PhysicsContactData is 144 bytes");

// One manifold of a contact as physics_world_contact_point reports it; zero past the count.
struct PhysicsContactPointData {
    v3 normal;
    u32 point_count;
    v3 positions[4];
    f32 separations[4];
    f32 normal_impulses[4];
};
static_assert(sizeof(PhysicsContactPointData) == 96, "PhysicsContactPointData is 96 bytes");

// The contact events of the last step: arrays owned by the world, valid until the next step.
struct PhysicsContactEvents {
    const PhysicsContactBeginEvent* begin;
    const PhysicsContactEndEvent* end;
    const PhysicsContactHitEvent* hit;
    u32 begin_count;
    u32 end_count;
    u32 hit_count;
};

// A shape that came into a sensor in the last step, and one that left it (or was inside when it
// or the sensor went away).
struct PhysicsSensorBeginEvent {
    PhysicsShapeRef sensor;
    PhysicsShapeRef visitor;
};
static_assert(sizeof(PhysicsSensorBeginEvent) == 24, "PhysicsSensorBeginEvent is 24 bytes");
struct PhysicsSensorEndEvent {
    PhysicsShapeRef sensor;
    PhysicsShapeRef visitor;
};
static_assert(sizeof(PhysicsSensorEndEvent) == 24, "PhysicsSensorEndEvent is 24 bytes");

// The sensor events of the last step, likewise.
struct PhysicsSensorEvents {
    const PhysicsSensorBeginEvent* begin;
    const PhysicsSensorEndEvent* end;
    u32 begin_count;
    u32 end_count;
};

// Query callbacks. A shape filter returns 0 to skip the shape (to end the walk for the box
// overlap); a null filter is not called. The box query hands over the shape's information record;
// the tree walk each overlapping node's box, depth and leaf flag.
typedef u32 (*PhysicsShapeFilterFn)(PhysicsShapeRef shape, void* user);
typedef u32 (*PhysicsShapeVisitFn)(const PhysicsShapeInfo* shape, void* user);
typedef u32 (*PhysicsTreeNodeVisitFn)(const aabb* box, u32 depth, u32 leaf, void* user);

// One body made from prepared bodies at the start of a step, in key order.
struct PhysicsCreatedBody {
    PhysicsHandle handle;
    u32 tag;
    u32 zero;
    u64 key;
    u64 user_data;
};
static_assert(sizeof(PhysicsCreatedBody) == 32, "PhysicsCreatedBody is 32 bytes");

// What physics_world_step_ex does besides advancing by dt; a callback or count left zero turns its
// feature off. Callbacks run on whichever lane claimed the work and must not push commands or step.
typedef void (*PhysicsWorldFn)(PhysicsWorld* world, u64 user_data);
typedef void (*PhysicsCreatedFn)(PhysicsWorld* world, const PhysicsCreatedBody* first, u32 count, u64 user_data);
typedef void (*PhysicsMovesFn)(PhysicsWorld* world, const PhysicsBodyMove* first, u32 count, u64 user_data);
typedef void (*PhysicsTaskFn)(PhysicsWorld* world, u32 chunk, u32 chunk_count, u64 user_data);
struct PhysicsStepOptions {
    f32 dt;  // not above 0: no sub-steps
    PhysicsWorldFn before_commands;
    u32 before_commands_if_input;  // call before_commands only when a slot held prepared bodies or was used
    PhysicsCreatedFn on_created;
    PhysicsMovesFn on_moves;
    PhysicsTaskFn task;
    u32 task_count;  // chunks of task; at most the world's claim width are used
    PhysicsWorldFn on_step_end;
    u64 user_data;
};
static_assert(sizeof(PhysicsStepOptions) == 72, "PhysicsStepOptions is 72 bytes");

// A drive's spring: form 0 reads hertz and damping_ratio, form 1 stiffness and damping.
struct PhysicsSpring {
    u8 form;
    u8 pad[3];
    f32 hertz;
    f32 damping_ratio;
    f32 stiffness;
    f32 damping;
};
static_assert(sizeof(PhysicsSpring) == 20, "PhysicsSpring is 20 bytes");

// The description of a joint, angles in radians. Callers lay it out field by field in this order.
struct PhysicsJointDesc {
    u32 type;  // PHYSICS_JOINT_BALL (0) to PHYSICS_JOINT_DRIVE (5)
    v3 anchor_a, anchor_b;  // in the frames of body a and body b
    quat frame_a, frame_b;  // joint frames relative to each body; normalised on use
    f32 linear_hertz, linear_damping_ratio;    // anchor rows; 0 hertz means 60 and 2
    f32 angular_hertz, angular_damping_ratio;  // angular rows; 0 hertz means the linear pair
    f32 half_cone_y, half_cone_z;  // swing limit; half_cone_z above 0 and not half_cone_y: elliptical
    u32 swing_reversed;            // elliptical swing-twist only
    u32 twist_limit;
    f32 twist_min, twist_max;
    u32 motor_mode;  // 0 off, 1 speed, 2 position
    f32 motor_speed, motor_target, motor_max_torque;
    v3 friction_torque;  // about the joint frame's x, y and z
    quat drive_target;   // need not be normalised
    v3 drive_target_angular_velocity;
    v3 drive_torque_cap;  // PHYSICS_DRIVE_UNCAPPED for none
    PhysicsSpring drive_spring;
    u8 drive_mode;  // 0 none, 1 PHYSICS_DRIVE_FULL, 2 PHYSICS_DRIVE_TILT
    u8 pad[3];
    v3 linear_drive_target;
    v3 linear_drive_force_cap;  // PHYSICS_DRIVE_UNCAPPED for none
    PhysicsSpring linear_drive_spring;
    f32 linear_drive_coefficient;
    u8 linear_drive_axes;  // bit 0 x, bit 1 y, bit 2 z
    u8 pad_axes[3];
    f32 drive_strength;  // 0 turns both drives off; scales them
    u32 collide_connected;
    u32 limits_off;  // swing and twist limits off
};
static_assert(sizeof(PhysicsJointDesc) == 256, "PhysicsJointDesc layout");
