// physics_joint_batch.cpp: the stateless joint batch: its input checks, colouring and arena, the
// substep integration, the step and its stages, reset and read back.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Builds and steps a self-contained set of bodies and joints whose data all lives in one arena.
// Creation checks the description, gives each body a solver or static slot, colours the joints so
// that those sharing a dynamic body run apart, packs them into lane bundles and ends with a reset.
// A step prepares the bundles once, then runs the substeps over shared body states, where movement
// gathers in dp and dq until it is folded into the poses at the end. The stages can also be called
// one by one, in the order the step uses. Read back finds bodies and joints by their input index
// through maps stored at creation.
static const char* const BATCH_NAME = "physics_joint_batch_create";

// ---- Checks ----

// A shape a batch body may carry: mesh shapes only on bodies the solver does not move, terrain only
// on static bodies and cooked correctly, hulls only with their cooked hull.
static bool batch_shape_allowed(const PhysicsBodyDesc* body, const PhysicsShapeDesc* shape) {
    // The mesh test comes first, so the collider type of a mesh shape is not looked at.
    if (shape->mesh) return body->type != PHYSICS_BODY_DYNAMIC;
    switch (shape->collider.type) {
        case ColliderType_Sphere:
        case ColliderType_Capsule:
        case ColliderType_Box:
            return true;
        case ColliderType_Terrain:
            // The body type is tested first, so terrain on a moving body is refused without its
            // data being examined.
            return body->type == PHYSICS_BODY_STATIC && physics_terrain_valid(&shape->collider.terrain);
        case ColliderType_Hull:
            return shape->collider.hull.hull != nullptr;
        default:
            return false;
    }
}

// A body without shapes passes, and its shape pointer may then be null. The type test relies on
// PHYSICS_BODY_DYNAMIC being the highest body type.
i32 physics_batch_body_shapes_valid(const PhysicsBodyDesc* body) {
    if (body->type > PHYSICS_BODY_DYNAMIC) return 0;
    if (body->shape_count > 0 && !body->shapes) return 0;
    for (u32 s = 0; s < body->shape_count; s++)
        if (!batch_shape_allowed(body, &body->shapes[s])) return 0;
    return 1;
}

static bool batch_body_valid(const PhysicsBodyDesc* body) {
    if (!physics_batch_body_shapes_valid(body)) return false;
    // Batch bodies carry no locks: the batch's inertia and integration keep every axis free.
    if (body->locks != 0) return false;
    // Compared unsigned, so a negative mode is refused with the modes above 2.
    if ((u32)body->mass_override > 2) return false;
    // With mode 0 the mass data is not read, so a caller may leave it unset.
    return body->mass_override == 0 || physics_mass_data_valid(&body->mass_data);
}

// Returns 1 when the description can be built; otherwise it stops at the first failure and returns
// 0. Bodies are checked before joints, because the joint loop reads the types of the bodies it
// refers to.
i32 physics_joint_batch_check(const PhysicsJointBatchDesc* desc) {
    // Written as a negated comparison so that a NaN dt is refused along with zero and negative
    // ones. A null joint array is accepted when the count is 0, which gives a batch of free
    // bodies.
    if (!desc || !desc->bodies || desc->body_count == 0 || (!desc->joints && desc->joint_count != 0) ||
        !(desc->dt > 0.0f)) {
        PHYSICS_LOG(OS_LOG_ERROR, "%: no bodies, a joint count without joints, or dt not above zero",
                    fmt_arg(BATCH_NAME));
        return 0;
    }
    for (u32 b = 0; b < desc->body_count; b++)
        if (!batch_body_valid(&desc->bodies[b])) {
            PHYSICS_LOG(OS_LOG_ERROR, "%: body % has a bad type, shape, mass override, or locks", fmt_arg(BATCH_NAME),
                        fmt_arg(b));
            return 0;
        }
    for (u32 j = 0; j < desc->joint_count; j++) {
        const PhysicsBatchJoint* joint = &desc->joints[j];
        u32 a = joint->body_a, b = joint->body_b;
        bool world = b == PHYSICS_JOINT_BATCH_WORLD;
        // Only body B may be the world; body A has to be a real index. This range test must stay
        // ahead of the type lookups below, which index the body array with a and b.
        if (a >= desc->body_count || (!world && b >= desc->body_count) || a == b) {
            PHYSICS_LOG(OS_LOG_ERROR, "%: joint % names a missing body or one body twice", fmt_arg(BATCH_NAME),
                        fmt_arg(j));
            return 0;
        }
        bool dynamic_a = desc->bodies[a].type == PHYSICS_BODY_DYNAMIC;
        bool dynamic_b = !world && desc->bodies[b].type == PHYSICS_BODY_DYNAMIC;
        // Such a joint would have both write-mask bits clear, so solving it could move nothing.
        if (!dynamic_a && !dynamic_b) {
            PHYSICS_LOG(OS_LOG_ERROR, "%: joint % has no dynamic body", fmt_arg(BATCH_NAME), fmt_arg(j));
            return 0;
        }
        // Creation indexes its per-type tables with the joint's type and does not test it again,
        // so a joint must pass here first.
        if (!physics_joint_check(&joint->joint, BATCH_NAME)) return 0;
    }
    return 1;
}

// Must cover everything that creation pushes, so a new or larger array there needs its words added
// here. Example with four lanes, two solver bodies, one static body and one BALL joint in one
// colour without drives: 285 + 3 + 72 + 168 + 6 + 18 = 552 words, or 2208 bytes. The fixed part
// makes it 69240, and the bundles, one BALL plus a spare of each type, add 976 + 8848 for a total
// of 79064.
u64 physics_joint_batch_arena_size(u32 body_count, u32 solver_count, u32 static_count, u32 drive_count, u32 joint_count,
                                   u32 colour_count, const u32 bundle_counts[PHYSICS_JOINT_TYPE_COUNT]) {
    // Words: 95 per solver body (pose, its copy, mass record, state, its copy, inertia), one per body
    // (the index map), 36 per static body (pose and copy), a drive block per driven bundle, three
    // per joint (type, bundle, lane) and the colour start lists; one spare of each.
    u64 drive_words = (u64)PHYSICS_JOINT_DRIVE_ROW_COUNT * PHYS_LANES;
    // Each count is widened before the arithmetic, so large inputs give a true total for the limit
    // check instead of one wrapped at 32 bits.
    u64 words = 95ull * ((u64)solver_count + 1) + (u64)body_count + 36ull * ((u64)static_count + 1) +
                drive_words * ((u64)drive_count + 1) + 3ull * ((u64)joint_count + 1) +
                (u64)PHYSICS_JOINT_TYPE_COUNT * ((u64)colour_count + 2);
    // The batch record itself and the padding of the 64-byte aligned pushes are not among the
    // words, so the fixed amount has to leave room for them.
    u64 bytes = 4ull * words + 67032ull;
    for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++)
        bytes += ((u64)bundle_counts[t] + 1) * physics_joint_bundle_size(t);
    return bytes;
}

// A size equal to the limit passes. The caller's name only goes into the log line, which lets
// other batches share the test.
i32 physics_batch_size_check(u64 bytes, const char* caller) {
    if (bytes <= PHYSICS_JOINT_BATCH_MAX_BYTES) return 1;
    PHYSICS_LOG(OS_LOG_ERROR, "%: the batch needs % bytes, past the limit of %", fmt_arg(caller),
                fmt_arg((unsigned long long)bytes), fmt_arg((unsigned long long)PHYSICS_JOINT_BATCH_MAX_BYTES));
    return 0;
}

i32 physics_joint_batch_size_check(u64 bytes) {
    return physics_batch_size_check(bytes, BATCH_NAME);
}

// ---- Bundles ----

static void* batch_bundle(const PhysicsJointBatch* batch, u32 type, u32 index) {
    // The stride is looked up at run time because each type has its own bundle size. Widening it
    // to 64 bits before the multiply keeps large indices from wrapping. The result is writable
    // even through a const batch.
    return (u8*)batch->bundles[type] + (u64)physics_joint_bundle_size(type) * index;
}

// Every accumulated impulse of every lane of a bundle, and of its drive rows, to 0.
static void batch_clear_impulses(PhysicsJointBatch* batch, u32 type, JointBundle* bundle) {
    // Only accumulators are cleared; masses, limits, targets and the other settings rows stay, so
    // a reset batch needs no refilling. A type that gains a new accumulated impulse needs a line
    // here, or a reset would carry the old value into the next run.
    const LaneVec3 zero3 = physics_lane_vec3_zero();
    const LaneF32 zero = physics_lane_splat(0.0f);
    bundle->common.point_impulse = zero3;
    // Set by the two types that have twist rows, so their four twist impulses are cleared in one
    // place after the switch.
    JointTwistRows* twist = nullptr;
    switch (type) {
        case PHYSICS_JOINT_WELD:
            ((JointWeldBundle*)bundle)->weld.angular_impulse = zero3;
            break;
        case PHYSICS_JOINT_HINGE: {
            JointHingeRows* h = &((JointHingeBundle*)bundle)->hinge;
            h->swing_impulse_y = h->swing_impulse_z = zero;
            h->friction.friction_impulse = zero;
            twist = &h->twist;
            break;
        }
        case PHYSICS_JOINT_CONE: {
            JointConeBundle* c = (JointConeBundle*)bundle;
            c->cone.cone_impulse = zero;
            c->friction.friction_impulse = zero3;
            break;
        }
        case PHYSICS_JOINT_SWING_TWIST: {
            JointSwingTwistBundle* s = (JointSwingTwistBundle*)bundle;
            s->cone.cone_impulse = zero;
            s->friction.friction_impulse = zero3;
            twist = &s->twist;
            break;
        }
        case PHYSICS_JOINT_DRIVE: {
            JointLinearDriveRows* d = &((JointDriveBundle*)bundle)->drive;
            for (u32 i = 0; i < 3; i++) d->drive_impulse[i] = zero;
            break;
        }
        default:
            break;
    }
    if (twist)
        twist->limit_lower_impulse = twist->limit_upper_impulse = twist->limit_locked_impulse = twist->motor_impulse =
            zero;
    // Angular drive impulses live in a separate record shared by the lanes of the bundle; -1 means
    // the bundle has none.
    if (bundle->header.drive_index >= 0) physics_drive_clear_impulses(&batch->drives[bundle->header.drive_index]);
}

// ---- Bodies ----

// R I^-1 R^T of a solver body from its mass record and current rotation.
static void batch_world_inertia(SolverBodyInertia* out, const SolverBodyPose* pose, const PhysicsBodyMass* mass) {
    *out = physics_body_world_inverse_inertia(pose, mass);  // batch bodies have no locks
}

// Returns the batch to its state after creation without allocating. Creation calls it too: it
// fills only the initial copies itself and leaves the live poses, states and inertias to this
// function.
void physics_joint_batch_reset(PhysicsJointBatch* batch) {
    u32 n = batch->awake_count;
    __builtin_memcpy(batch->poses, batch->initial_poses, sizeof(SolverBodyPose) * n);
    __builtin_memcpy(batch->static_poses, batch->initial_static_poses, sizeof(SolverBodyPose) * batch->static_count);
    __builtin_memcpy(batch->states, batch->initial_states, sizeof(SolverBodyState) * n);
    // World inertia depends on rotation, so this has to follow the copy of the poses.
    for (u32 i = 0; i < n; i++) batch_world_inertia(&batch->inertias[i], &batch->poses[i], &batch->local_masses[i]);
    for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++)
        for (u32 b = 0; b < batch->bundle_counts[t]; b++)
            batch_clear_impulses(batch, t, (JointBundle*)batch_bundle(batch, t, b));
}

// ---- Create ----

// A body's slot in the lanes: its index-map entry (negative for a static body), -1 for the world.
static i32 batch_slot(const u32* index_map, u32 body) {
    // The world is tested first because its value is not an index into the map. Static entries
    // have the top bit set, so the cast makes them negative: static slot 2 is 0x80000002, which
    // becomes -2147483646.
    return body == PHYSICS_JOINT_BATCH_WORLD ? SOLVER_SLOT_NONE : (i32)index_map[body];
}

// Returns null when the checks or the size limit refuse the description. Work is first laid out in
// scratch memory, because the arena can be sized only when the colours, bundles and driven bundles
// are counted. After the scratch scope opens, each way out has to close it.
PhysicsJointBatch* physics_joint_batch_create(const PhysicsJointBatchDesc* desc) {
    if (!physics_joint_batch_check(desc)) return nullptr;
    TempAllocScope scope;
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    const u32 n_bodies = desc->body_count, n_joints = desc->joint_count;
    u32* index_map = (u32*)scratch.alloc(scratch.user, sizeof(u32) * (u64)n_bodies, 4, 0);
    u32 solver_count = 0, static_count = 0;
    // Static and other bodies are numbered separately, and the top bit tells the two ranges apart.
    // Bodies static, dynamic, dynamic, static get 0x80000000, 0, 1 and 0x80000001. A body that is
    // neither static nor dynamic also takes a solver slot.
    for (u32 b = 0; b < n_bodies; b++)
        index_map[b] = desc->bodies[b].type == PHYSICS_BODY_STATIC ? (static_count++ | 0x80000000u) : solver_count++;

    // Colours: the lowest colour free on every dynamic body of the joint; none free makes it an
    // overflow joint, solved alone in a bundle of its own after the regular colours.
    u64* used = (u64*)scratch.alloc(scratch.user, sizeof(u64) * ((u64)solver_count + 1), 8, 1);
    // The signed type leaves -1 free to mark overflow joints until the number of regular colours
    // is known.
    i32* colour = (i32*)scratch.alloc(scratch.user, sizeof(i32) * ((u64)n_joints + 1), 4, 0);
    u32 regular = 0;
    bool overflow = false;
    for (u32 j = 0; j < n_joints; j++) {
        const PhysicsBatchJoint* joint = &desc->joints[j];
        bool dyn_a = desc->bodies[joint->body_a].type == PHYSICS_BODY_DYNAMIC;
        bool dyn_b =
            joint->body_b != PHYSICS_JOINT_BATCH_WORLD && desc->bodies[joint->body_b].type == PHYSICS_BODY_DYNAMIC;
        // Bit c of a body's word is set once a joint of colour c holds that body. Bodies that are
        // not dynamic add no bits, since joints do not write them back, so many joints of one
        // colour may share them.
        u64 taken = (dyn_a ? used[index_map[joint->body_a]] : 0) | (dyn_b ? used[index_map[joint->body_b]] : 0);
        // All 64 colours are gone for this pair of bodies, as for the 65th joint on a single
        // dynamic body. This must be caught before the bit scan, whose result is undefined for a
        // zero argument.
        if (taken == ~0ull) {
            colour[j] = -1;
            overflow = true;
            continue;
        }
        // Picks the lowest clear bit: with colours 0, 1 and 3 taken (binary 1011) the joint gets
        // colour 2.
        u32 c = (u32)__builtin_ctzll(~taken);
        colour[j] = (i32)c;
        if (dyn_a) used[index_map[joint->body_a]] |= 1ull << c;
        if (dyn_b) used[index_map[joint->body_b]] |= 1ull << c;
        regular = c + 1 > regular ? c + 1 : regular;
    }
    const u32 colours = regular + (overflow ? 1u : 0u);
    // Overflow joints get the index just past the regular colours, so the colour loops reach them
    // last.
    for (u32 j = 0; j < n_joints; j++)
        if (colour[j] < 0) colour[j] = (i32)regular;

    // Bundles per type and colour: W joints per bundle in a regular colour, one in the overflow.
    u32* counts = (u32*)scratch.alloc(scratch.user, sizeof(u32) * PHYSICS_JOINT_TYPE_COUNT * ((u64)colours + 1), 4, 1);
    // The tables hold one row of colours + 1 entries per type; a joint's cell is its type times
    // that width plus its colour.
    for (u32 j = 0; j < n_joints; j++) counts[desc->joints[j].joint.type * (colours + 1) + (u32)colour[j]]++;
    u32* starts = (u32*)scratch.alloc(scratch.user, sizeof(u32) * PHYSICS_JOINT_TYPE_COUNT * ((u64)colours + 1), 4, 1);
    u32 bundle_counts[PHYSICS_JOINT_TYPE_COUNT] = {};
    for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++) {
        u32 total = 0;
        for (u32 c = 0; c < colours; c++) {
            starts[t * (colours + 1) + c] = total;
            u32 n = counts[t * (colours + 1) + c];
            // Regular colours round up to whole bundles: nine joints in four lanes need (9 + 3) /
            // 4 = 3. Overflow joints may share a body, and lanes of one bundle are solved
            // together, so nine of those need nine bundles.
            total += c < regular ? (n + PHYS_LANES - 1) / PHYS_LANES : n;
        }
        // The closing entry lets the last colour's range be read as start to next start, like the
        // others.
        starts[t * (colours + 1) + colours] = total;
        bundle_counts[t] = total;
    }
    // Each joint's bundle and lane, in input order within its type and colour; driven bundles.
    u32* place = (u32*)scratch.alloc(scratch.user, sizeof(u32) * 2 * ((u64)n_joints + 1), 4, 0);
    u32* filled = (u32*)scratch.alloc(scratch.user, sizeof(u32) * PHYSICS_JOINT_TYPE_COUNT * ((u64)colours + 1), 4, 1);
    u32 bundle_total = 0;
    for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++) bundle_total += bundle_counts[t];
    i32* drive_of = (i32*)scratch.alloc(scratch.user, sizeof(i32) * ((u64)bundle_total + 1), 4, 0);
    u32 type_base[PHYSICS_JOINT_TYPE_COUNT];
    // Gives each type its offset in drive_of, which lists the bundles of all types one after
    // another.
    for (u32 t = 0, base = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++) {
        type_base[t] = base;
        base += bundle_counts[t];
    }
    for (u32 i = 0; i < bundle_total; i++) drive_of[i] = -1;
    for (u32 j = 0; j < n_joints; j++) {
        u32 t = desc->joints[j].joint.type, c = (u32)colour[j];
        // k is the joint's rank within its type and colour. With four lanes, a start of 5 and k =
        // 5, the joint lands in bundle 6, lane 1.
        u32 k = filled[t * (colours + 1) + c]++;
        u32 start = starts[t * (colours + 1) + c];
        place[2 * j] = c < regular ? start + k / PHYS_LANES : start + k;
        place[2 * j + 1] = c < regular ? k % PHYS_LANES : 0;
        // Here 0 only marks the bundle as driven; the real index is given below. The same
        // condition is used when the lanes are filled and must stay identical, or a driven joint
        // could meet a bundle without drive rows.
        if (t != PHYSICS_JOINT_WELD && physics_joint_needs_drive_rows(&desc->joints[j].joint))
            drive_of[type_base[t] + place[2 * j]] = 0;
    }
    u32 drive_count = 0;
    // Each entry is visited once, so handing out index 0 is not mistaken for a mark: -1, 0, 0
    // becomes -1, 0, 1.
    for (u32 i = 0; i < bundle_total; i++)
        if (drive_of[i] == 0) drive_of[i] = (i32)drive_count++;

    u64 bytes = physics_joint_batch_arena_size(n_bodies, solver_count, static_count, drive_count, n_joints, colours,
                                               bundle_counts);
    // Tested before the arena is created, so a refusal has only the scratch scope to release.
    if (!physics_joint_batch_size_check(bytes)) {
        physics_scratch_end(&scope);
        return nullptr;
    }
    Arena* arena = arena_create(bytes, 65536, __FILE__, __LINE__);
    arena_set_name(arena, "physics_joint_batch");
    arena_register(arena);
    // The batch record sits in the arena it points to, so destroying that arena frees the record
    // as well.
    PhysicsJointBatch* batch = (PhysicsJointBatch*)arena_push(arena, sizeof(PhysicsJointBatch), 64, 1);
    batch->arena = arena;
    const u64 s = solver_count, st = static_count;
    // The spare element keeps each of these arrays from being empty, for instance when the batch
    // has no solver body or no joint.
    batch->poses = (SolverBodyPose*)arena_push(arena, sizeof(SolverBodyPose) * (s + 1), 64, 1);
    batch->static_poses = (SolverBodyPose*)arena_push(arena, sizeof(SolverBodyPose) * (st + 1), 64, 1);
    batch->local_masses = (PhysicsBodyMass*)arena_push(arena, sizeof(PhysicsBodyMass) * (s + 1), 64, 1);
    batch->states = (SolverBodyState*)arena_push(arena, sizeof(SolverBodyState) * (s + 1), 64, 1);
    batch->inertias = (SolverBodyInertia*)arena_push(arena, sizeof(SolverBodyInertia) * (s + 1), 64, 1);
    batch->initial_poses = (SolverBodyPose*)arena_push(arena, sizeof(SolverBodyPose) * (s + 1), 64, 1);
    batch->initial_static_poses = (SolverBodyPose*)arena_push(arena, sizeof(SolverBodyPose) * (st + 1), 64, 1);
    batch->initial_states = (SolverBodyState*)arena_push(arena, sizeof(SolverBodyState) * (s + 1), 64, 1);
    batch->index_map = (u32*)arena_push(arena, sizeof(u32) * (u64)n_bodies, 64, 0);
    __builtin_memcpy(batch->index_map, index_map, sizeof(u32) * (u64)n_bodies);
    batch->drives = (JointDriveRows*)arena_push(arena, sizeof(JointDriveRows) * ((u64)drive_count + 1), 64, 1);
    batch->joint_type = (u32*)arena_push(arena, sizeof(u32) * ((u64)n_joints + 1), 64, 1);
    batch->joint_bundle = (u32*)arena_push(arena, sizeof(u32) * ((u64)n_joints + 1), 64, 1);
    batch->joint_lane = (u32*)arena_push(arena, sizeof(u32) * ((u64)n_joints + 1), 64, 1);
    batch->awake_count = solver_count;
    batch->static_count = static_count;
    batch->body_count = n_bodies;
    batch->joint_count = n_joints;
    batch->colour_count = colours;
    batch->drive_count = drive_count;

    for (u32 b = 0; b < n_bodies; b++) {
        SolverBodyPose pose;
        PhysicsBodyMass mass;
        SolverBodyState state;
        physics_body_desc_to_sim(&desc->bodies[b], &pose, &mass, &state);
        // Removes the static mark to leave the plain slot. Static bodies keep only their pose; the
        // mass and state built for them are dropped.
        u32 slot = index_map[b] & 0x7FFFFFFFu;
        if (index_map[b] & 0x80000000u) {
            batch->initial_static_poses[slot] = pose;
        } else {
            batch->initial_poses[slot] = pose;
            batch->local_masses[slot] = mass;
            batch->initial_states[slot] = state;
        }
    }

    // The rotation needs setting because an all-zero quaternion is not a rotation.
    batch->ground_pose.rotation = physics_quat_identity();
    batch->static_state = physics_static_body_state();
    batch->gravity = desc->gravity;
    batch->dt = desc->dt;
    // Zero substeps asks for the default of 4. With dt = 1/60 that gives h = 1/240 and inv_h =
    // 240; dt was checked to be above zero, which these divisions need.
    batch->substeps = desc->substeps ? desc->substeps : 4u;
    batch->h = desc->dt / (f32)batch->substeps;
    batch->inv_h = 1.0f / batch->h;
    batch->max_linear_speed = 400.0f;
    // Scaled by dt so that a body at the cap turns 0.7853982 radians in a whole step, however long
    // the step is. At dt = 1/60 the cap is about 47.1 radians per second.
    batch->max_angular_speed = 0.7853982f / desc->dt;

    for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++) {
        batch->bundle_counts[t] = bundle_counts[t];
        batch->bundles[t] = arena_push(arena, (u64)physics_joint_bundle_size(t) * ((u64)bundle_counts[t] + 1), 64, 1);
        batch->colour_starts[t] = (u32*)arena_push(arena, sizeof(u32) * ((u64)colours + 1), 64, 0);
        __builtin_memcpy(batch->colour_starts[t], &starts[t * (colours + 1)], sizeof(u32) * ((u64)colours + 1));
        for (u32 b = 0; b < bundle_counts[t]; b++) {
            JointBundle* bundle = (JointBundle*)batch_bundle(batch, t, b);
            // Every lane is emptied before joints are placed, so lanes left over in a partly
            // filled bundle compute zero impulses.
            for (u32 l = 0; l < PHYS_LANES; l++) phys_joint_lane_clear(t, bundle, l);
            bundle->header.drive_index = drive_of[type_base[t] + b];
        }
    }

    // Runs in the same input order as the placement loop, so each bundle's lanes are taken from 0
    // upward without a gap, as the lane filling demands.
    for (u32 j = 0; j < n_joints; j++) {
        const PhysicsBatchJoint* joint = &desc->joints[j];
        u32 t = joint->joint.type, b = place[2 * j], lane = place[2 * j + 1];
        JointBundle* bundle = (JointBundle*)batch_bundle(batch, t, b);
        bool driven = t != PHYSICS_JOINT_WELD && physics_joint_needs_drive_rows(&joint->joint);
        JointLinearConfig config;  // room for every type's record
        JointDriveSettings drive;
        // Left unset for an undriven joint, whose record carries a null pointer in its place.
        if (driven) physics_joint_drive_settings(&joint->joint, &drive);
        physics_joint_config_build(&config, &joint->joint, (i32)j, driven ? bundle->header.drive_index : -1);
        bool dyn_a = desc->bodies[joint->body_a].type == PHYSICS_BODY_DYNAMIC;
        bool dyn_b =
            joint->body_b != PHYSICS_JOINT_BATCH_WORLD && desc->bodies[joint->body_b].type == PHYSICS_BODY_DYNAMIC;
        JointLaneRecord record = {(i32)j,
                                  batch_slot(index_map, joint->body_a),
                                  batch_slot(index_map, joint->body_b),
                                  dyn_a ? 1u : 0u,
                                  dyn_b ? 1u : 0u,
                                  0,
                                  &config.base,
                                  driven ? &drive : nullptr};
        i32 drive_index = bundle->header.drive_index;
        // The drive rows follow the bundle, not the joint: an undriven joint that shares a bundle
        // with a driven one still passes them, together with null drive settings.
        phys_joint_lane_set(t, bundle, lane, &record, drive_index >= 0 ? &batch->drives[drive_index] : nullptr);
        batch->joint_type[j] = t;
        batch->joint_bundle[j] = b;
        batch->joint_lane[j] = lane;
    }
    // Has to come last, since it computes inertias from the initial poses and clears the impulses
    // of the filled bundles.
    physics_joint_batch_reset(batch);
    physics_scratch_end(&scope);
    return batch;
}

void physics_joint_batch_destroy(PhysicsJointBatch* batch) {
    // Accepts null, so the result of a failed creation can be passed in.
    if (batch) arena_destroy(batch->arena);
}

// ---- Integration ----

void physics_joint_batch_context(JointSolverContext* out, PhysicsJointBatch* batch) {
    // The body arrays and drive rows are shared by pointer, so what the kernels write lands in the
    // batch. Gravity and the substep length are copied, which is why each stage builds a fresh
    // context.
    out->poses = batch->poses;
    out->static_poses = batch->static_poses;
    out->ground_pose = batch->ground_pose;
    out->inertias = batch->inertias;
    out->zero_inertia = batch->zero_inertia;
    out->states = batch->states;
    out->static_state = batch->static_state;
    out->drives = batch->drives;
    out->gravity = batch->gravity;
    out->h = batch->h;
    out->inv_h = batch->inv_h;
}

// v scaled back to `cap` when it is longer.
void physics_joint_batch_integrate_velocities(PhysicsJointBatch* batch) {
    const f32 h = batch->h;
    for (u32 i = 0; i < batch->awake_count; i++) {
        const SolverBodyPose* pose = &batch->poses[i];
        SolverBodyState* state = &batch->states[i];
        // Dividing by 1 + h d keeps the factor between 0 and 1 for any damping that is not
        // negative, so strong damping slows a body without reversing it. With h = 0.01 and damping
        // 5 it is 1 / 1.05, about 0.952.
        f32 ang = 1.0f / (1.0f + h * pose->angular_damping);
        f32 lin = 1.0f / (1.0f + h * pose->linear_damping);
        // A body with zero inverse mass gets neither gravity nor the gyroscopic step, but damping
        // and the speed caps still apply to it.
        bool moves = pose->inv_mass > 0.0f;
        f32 g = moves ? h * pose->gravity_scale : 0.0f;
        v3 v = physics_vec3_add(physics_vec3_scale(state->v, lin), physics_vec3_scale(batch->gravity, g));
        v3 w = physics_vec3_scale(state->w, ang);
        if (moves) {
            // Poses stay fixed during a step, so the current rotation is the one gathered in dq
            // applied on top of the pose.
            quat q = physics_quat_mul(state->dq, pose->rotation);
            w = physics_gyroscopic_step(batch->local_masses[i].inertia, q, w, h);
        }
        // The caps come last so that they also bound what gravity and the gyroscopic step added.
        state->v = physics_speed_cap(v, batch->max_linear_speed);
        state->w = physics_speed_cap(w, batch->max_angular_speed);
    }
}

// Moves only dp and dq, using the velocities the biased solve has just left; the poses change at
// the end of the step.
void physics_joint_batch_integrate_positions(PhysicsJointBatch* batch) {
    const f32 h = batch->h;
    for (u32 i = 0; i < batch->awake_count; i++) {
        SolverBodyState* state = &batch->states[i];
        state->dp = physics_vec3_add(state->dp, physics_vec3_scale(state->v, h));
        state->dq = physics_quat_integrate(state->dq, physics_vec3_scale(state->w, h));
    }
}

// ---- Steps and stages ----

void physics_joint_batch_prepare(PhysicsJointBatch* batch) {
    JointSolverContext context;
    physics_joint_batch_context(&context, batch);
    // Takes all bundles of a type as one range, without regard to colour.
    for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++)
        physics_joint_prepare(t, batch->bundles[t], 0, batch->bundle_counts[t], &context);
}

void physics_joint_batch_warm_start(PhysicsJointBatch* batch) {
    JointSolverContext context;
    physics_joint_batch_context(&context, batch);
    // Colours are the outer loop because bundles of different types in one regular colour touch no
    // common dynamic body, while a later colour must see the velocities an earlier one wrote. A
    // type with no bundle in a colour has equal start and end, an empty range.
    for (u32 c = 0; c < batch->colour_count; c++)
        for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++)
            physics_joint_warm_start_range(t, batch->bundles[t], batch->colour_starts[t][c],
                                           batch->colour_starts[t][c + 1], &context);
}

// The colour order is the same as in the warm start, with single-lane overflow bundles last. A
// nonzero use_bias selects the solve pass, and 0 the relax pass.
void physics_joint_batch_solve(PhysicsJointBatch* batch, i32 use_bias) {
    JointSolverContext context;
    physics_joint_batch_context(&context, batch);
    for (u32 c = 0; c < batch->colour_count; c++)
        for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++)
            physics_joint_solve_range(t, batch->bundles[t], batch->colour_starts[t][c], batch->colour_starts[t][c + 1],
                                      &context, use_bias);
}

// Prepare runs once, against the poses at the start of the step, and the substeps then work from
// dp and dq. In each substep the positions advance between the two solves: the first includes the
// bias that corrects position error, and the second solves the velocities again without it, so
// that less of the correction remains as speed.
void physics_joint_batch_step(PhysicsJointBatch* batch) {
    physics_joint_batch_prepare(batch);
    for (u32 k = 0; k < batch->substeps; k++) {
        physics_joint_batch_integrate_velocities(batch);
        physics_joint_batch_warm_start(batch);
        physics_joint_batch_solve(batch, 1);
        physics_joint_batch_integrate_positions(batch);
        physics_joint_batch_solve(batch, 0);
    }
    for (u32 i = 0; i < batch->awake_count; i++) {
        SolverBodyPose* pose = &batch->poses[i];
        SolverBodyState* state = &batch->states[i];
        pose->center = physics_vec3_add(pose->center, state->dp);
        // Normalized because repeated products drift away from unit length, and the rotation by a
        // unit quaternion below relies on it.
        pose->rotation = physics_quat_normalize(physics_quat_mul(state->dq, pose->rotation));
        // The movement is now part of the pose; leaving it in the state would count it again in
        // the next step.
        state->dp = v3{0, 0, 0};
        state->dq = physics_quat_identity();
        // Bodies rotate about their centre of mass, so the position is derived from the new centre
        // and new rotation and must follow both.
        pose->position = physics_vec3_sub(pose->center, physics_quat_rotate_unit(pose->rotation, pose->local_center));
        batch_world_inertia(&batch->inertias[i], pose, &batch->local_masses[i]);
    }
}

// ---- Read back ----

i32 physics_joint_batch_body(const PhysicsJointBatch* batch, u32 body, v3* position, quat* rotation, v3* linear,
                             v3* angular) {
    // On failure the outputs are left untouched. Each output pointer may be null when the caller
    // does not want that value.
    if (!batch || body >= batch->body_count) return 0;
    u32 entry = batch->index_map[body];
    if (entry & 0x80000000u) {
        const SolverBodyPose* pose = &batch->static_poses[entry & 0x7FFFFFFFu];
        if (position) *position = pose->position;
        if (rotation) *rotation = pose->rotation;
        if (linear) *linear = v3{0, 0, 0};
        if (angular) *angular = v3{0, 0, 0};
        return 1;
    }
    const SolverBodyPose* pose = &batch->poses[entry];
    const SolverBodyState* state = &batch->states[entry];
    // Adds the movement not yet folded into the pose, so the answer is also current when the
    // caller runs the stages one by one. After a full step dq is the identity and dp is zero.
    quat q = physics_quat_normalize(physics_quat_mul(state->dq, pose->rotation));
    if (position)
        *position = physics_vec3_sub(physics_vec3_add(pose->center, state->dp),
                                     physics_quat_rotate_unit(q, pose->local_center));
    if (rotation) *rotation = q;
    if (linear) *linear = state->v;
    if (angular) *angular = state->w;
    return 1;
}

// The joint index is the one from the description; the stored type, bundle and lane lead to its
// rows. Passing inv_h lets the impulses of one substep be reported as force and torque.
i32 physics_joint_batch_reaction(const PhysicsJointBatch* batch, u32 joint, v3* force, v3* torque) {
    if (!batch || joint >= batch->joint_count) return 0;
    u32 t = batch->joint_type[joint];
    physics_joint_lane_reaction(t, (const JointBundle*)batch_bundle(batch, t, batch->joint_bundle[joint]),
                                batch->joint_lane[joint], batch->drives, batch->inv_h, force, torque);
    return 1;
}

void physics_joint_batch_info(PhysicsJointBatchInfo* out, const PhysicsJointBatch* batch) {
    out->colour_count = batch->colour_count;
    for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++) {
        out->bundle_counts[t] = batch->bundle_counts[t];
        // Sizes depend on the lane width of the build, so they are asked for instead of stored.
        out->bundle_sizes[t] = physics_joint_bundle_size(t);
    }
}

}  // namespace QV_LEVEL_NS
