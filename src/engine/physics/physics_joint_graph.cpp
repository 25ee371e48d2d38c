// physics_joint_graph.cpp: awake joints in the constraint graph: their lists per colour and type,
// lane placement and removal, settings refresh, drive blocks, and the prepare, warm start, solve
// and relax of a colour's joint bundles (see physics_joint_world.h).
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// ---- Bundles and drive blocks ----

static JointBundle* joint_list_bundle(const PhysicsJointList* list, u32 type, u32 bundle) {
    return (JointBundle*)((u8*)list->bundles + (u64)physics_joint_bundle_size(type) * bundle);
}

static JointDriveRows* joint_drive_block(PhysicsWorld* world, i32 index) {
    return &((JointDriveRows*)world->joint_drives)[index];
}

// A cleared drive block: the top of the free stack, else a new one.
static i32 joint_drive_block_take(PhysicsWorld* world) {
    i32 index;
    if (world->joint_drive_free_count) {
        index = (i32)world->joint_drive_free[--world->joint_drive_free_count];
    } else {
        u32 n = world->joint_drive_block_count;
        world->joint_drives = physics_array_grow(world, world->joint_drives, n, &world->joint_drive_block_capacity, n + 1,
                                                 sizeof(JointDriveRows));
        world->joint_drive_block_count = n + 1;
        index = (i32)n;
    }
    JointDriveRows* rows = joint_drive_block(world, index);
    for (u32 l = 0; l < PHYS_LANES; l++) physics_drive_lane_clear(rows, l);
    return index;
}

static void joint_drive_block_give(PhysicsWorld* world, i32 index) {
    u32 n = world->joint_drive_free_count;
    world->joint_drive_free = (u32*)physics_array_grow(world, world->joint_drive_free, n,
                                                       &world->joint_drive_free_capacity, n + 1, sizeof(u32));
    world->joint_drive_free[n] = (u32)index;
    world->joint_drive_free_count = n + 1;
}

static const JointConfig* joint_config_of(PhysicsWorld* world, u32 joint) {
    const PhysicsJoint* j = &world->joints[joint];
    return (const JointConfig*)physics_joint_config(world, physics_joint_type(j), j->settings_index);
}

static bool joint_driven(u32 type, const JointConfig* config) {
    return type != PHYSICS_JOINT_WELD && config->drive_index >= 0;
}

// The bundle's drive block, taken when it has none.
static JointDriveRows* joint_bundle_drive_rows(PhysicsWorld* world, JointBundle* bundle) {
    if (bundle->header.drive_index < 0) bundle->header.drive_index = joint_drive_block_take(world);
    return joint_drive_block(world, bundle->header.drive_index);
}

void physics_joint_bundle_flags(PhysicsWorld* world, u32 type, JointBundle* bundle) {
    JointBundleHeader* h = &bundle->header;
    u32 flags = 0;
    for (u32 l = 0; l < h->lane_count; l++) flags |= joint_config_of(world, (u32)h->joint[l])->flags;
    h->flags = flags & PHYSICS_JOINT_HEADER_FLAGS;
    if (type != PHYSICS_JOINT_WELD && h->drive_index >= 0 && !(h->flags & PHYSICS_JOINT_FLAG_DRIVE)) {
        joint_drive_block_give(world, h->drive_index);
        h->drive_index = -1;
    }
}

void physics_joint_bundle_reset(u32 type, JointBundle* bundle) {
    __builtin_memset(&bundle->header, 0, sizeof bundle->header);
    bundle->header.drive_index = -1;
    for (u32 l = 0; l < PHYS_LANES; l++) phys_joint_lane_clear(type, bundle, l);
}

void physics_joint_list_reserve(PhysicsWorld* world, PhysicsJointList* list, u32 type, u32 lanes, u32 count) {
    if (count <= list->capacity) return;
    u32 old = list->capacity;
    u32 capacity = (u32)physics_capacity_grow(old, count);
    capacity = (capacity + lanes - 1) / lanes * lanes;
    u64 size = physics_joint_bundle_size(type);
    u32 old_bundles = old / lanes, bundles = capacity / lanes;
    list->bundles = physics_realloc(world, list->bundles, size * old_bundles, size * bundles, 64);
    list->joint_ids = (u32*)physics_realloc(world, list->joint_ids, 4ull * old, 4ull * capacity, 64);
    list->body_pairs = (u64*)physics_realloc(world, list->body_pairs, 8ull * old, 8ull * capacity, 64);
    for (u32 b = old_bundles; b < bundles; b++) physics_joint_bundle_reset(type, joint_list_bundle(list, type, b));
    list->capacity = capacity;
}

// The slot the kernels read a body through: its awake row, or its static row with the top bit set.
static i32 joint_body_slot(const PhysicsWorld* world, u32 body) {
    const PhysicsBodyHandleEntry* e = &world->handles[body];
    if (e->set == 1) return (i32)e->row;
    if (e->set == 0) return (i32)(e->row | 0x80000000u);
    return SOLVER_SLOT_NONE;
}

// Zeroes the lane's accumulated impulses of rows its settings switch off (the lane's rows and
// masks already written).
static void joint_lane_clear_off_impulses(u32 type, JointBundle* bundle, u32 lane, u32 flags, JointDriveRows* drive) {
    // Friction rows that no longer run would keep their impulse in the reaction for good.
    bool no_friction = !(flags & PHYSICS_JOINT_FLAG_FRICTION);
    switch (type) {
        case PHYSICS_JOINT_HINGE: {
            JointHingeRows* hinge = &((JointHingeBundle*)bundle)->hinge;
            physics_joint_lane_clear_twist_impulses(&hinge->twist, lane, flags);
            if (no_friction) hinge->friction.friction_impulse.lane[lane] = 0.0f;
            break;
        }
        case PHYSICS_JOINT_CONE:
        case PHYSICS_JOINT_SWING_TWIST: {
            // The cone rows sit at one place in both types.
            JointConeRows* cone = &((JointConeBundle*)bundle)->cone;
            if (flags & PHYSICS_JOINT_FLAG_LIMITS_OFF) cone->cone_impulse.lane[lane] = 0.0f;
            JointFriction3Rows* friction = &((JointConeBundle*)bundle)->friction;
            if (type == PHYSICS_JOINT_SWING_TWIST) {
                physics_joint_lane_clear_twist_impulses(&((JointSwingTwistBundle*)bundle)->twist, lane, flags);
                friction = &((JointSwingTwistBundle*)bundle)->friction;
            }
            if (no_friction) physics_lane_set_vec3(&friction->friction_impulse, lane, v3{0, 0, 0});
            break;
        }
        case PHYSICS_JOINT_DRIVE: {
            JointLinearDriveRows* d = &((JointDriveBundle*)bundle)->drive;
            for (u32 k = 0; k < 3; k++)
                if (!d->drive_axis[k].lane[lane]) d->drive_impulse[k].lane[lane] = 0.0f;
            break;
        }
        default:
            break;
    }
    if (!drive) return;
    if (!drive->row0_on.lane[lane]) drive->impulse[0].lane[lane] = 0.0f;
    if (!drive->rows12_on.lane[lane]) drive->impulse[1].lane[lane] = drive->impulse[2].lane[lane] = 0.0f;
}

// Writes lane `lane` of the bundle from the joint's settings: a lane already filled is rewritten in
// place (its impulses kept but those switched off), the next free lane is taken.
static void joint_lane_write(PhysicsWorld* world, u32 type, JointBundle* bundle, u32 lane, u32 joint) {
    const PhysicsJoint* j = &world->joints[joint];
    const JointConfig* config = joint_config_of(world, joint);
    bool driven = joint_driven(type, config);
    JointDriveRows* drive = nullptr;
    if (driven)
        drive = joint_bundle_drive_rows(world, bundle);
    else if (bundle->header.drive_index >= 0)
        physics_drive_lane_clear(joint_drive_block(world, bundle->header.drive_index), lane);
    JointLaneRecord record = {(i32)joint,
                              joint_body_slot(world, j->body_a),
                              joint_body_slot(world, j->body_b),
                              world->cold[j->body_a].type == PHYSICS_BODY_DYNAMIC ? 1u : 0u,
                              world->cold[j->body_b].type == PHYSICS_BODY_DYNAMIC ? 1u : 0u,
                              0,
                              config,
                              driven ? physics_joint_drive_config(world, config->drive_index) : nullptr};
    // The lane writer fills the next lane; a lane being rewritten is filled again as the last.
    u32 filled = bundle->header.lane_count;
    if (lane < filled) bundle->header.lane_count = lane;
    phys_joint_lane_set(type, bundle, lane, &record, drive);
    if (lane < filled) bundle->header.lane_count = filled;
    joint_lane_clear_off_impulses(type, bundle, lane, config->flags, drive);
}

// ---- Saved impulses ----

// The lane rows (counted from the common block) that hold what survives between steps, and the
// words of a joint's saved impulse record they go to.
struct JointImpulseWord {
    u8 word;
    u8 row;
};
#define JOINT_ROW_OF(bundle, member) \
    ((__builtin_offsetof(bundle, member) - __builtin_offsetof(JointBundle, common)) / PHYS_LANE_ROW_BYTES)
static_assert(JOINT_ROW_OF(JointBundle, common.point_impulse) == 35, "anchor impulse rows");
static_assert(JOINT_ROW_OF(JointWeldBundle, weld.angular_impulse) == 62, "weld impulse rows");
static_assert(JOINT_ROW_OF(JointHingeBundle, hinge.swing_impulse_y) == 62, "hinge swing rows");
static_assert(JOINT_ROW_OF(JointHingeBundle, hinge.twist.limit_lower_impulse) == 75, "hinge twist rows");
static_assert(JOINT_ROW_OF(JointHingeBundle, hinge.friction.friction_impulse) == 93, "hinge friction row");
static_assert(JOINT_ROW_OF(JointConeBundle, cone.cone_impulse) == 66, "cone row");
static_assert(JOINT_ROW_OF(JointConeBundle, friction.friction_impulse) == 91, "cone friction rows");
static_assert(JOINT_ROW_OF(JointSwingTwistBundle, twist.limit_lower_impulse) == 84, "swing-twist twist rows");
static_assert(JOINT_ROW_OF(JointSwingTwistBundle, friction.friction_impulse) == 115, "swing-twist friction rows");
static_assert(JOINT_ROW_OF(JointDriveBundle, drive.drive_impulse) == 71, "linear drive rows");
static_assert(__builtin_offsetof(JointDriveRows, impulse) == 21 * PHYS_LANE_ROW_BYTES, "angular drive rows");
#undef JOINT_ROW_OF

static const JointImpulseWord JOINT_IMPULSE_WORDS_BY_TYPE[PHYSICS_JOINT_TYPE_COUNT][11] = {
    {{0, 35}, {1, 36}, {2, 37}},
    {{0, 35}, {1, 36}, {2, 37}, {3, 62}, {4, 63}, {5, 64}},
    {{0, 35}, {1, 36}, {2, 37}, {6, 62}, {7, 63}, {8, 75}, {9, 76}, {10, 77}, {11, 78}, {13, 93}},
    {{0, 35}, {1, 36}, {2, 37}, {12, 66}, {13, 91}, {14, 92}, {15, 93}},
    {{0, 35}, {1, 36}, {2, 37}, {8, 84}, {9, 85}, {10, 86}, {11, 87}, {12, 66}, {13, 115}, {14, 116}, {15, 117}},
    {{0, 35}, {1, 36}, {2, 37}, {19, 71}, {20, 72}, {21, 73}},
};
static const u8 JOINT_IMPULSE_WORD_COUNT[PHYSICS_JOINT_TYPE_COUNT] = {3, 6, 10, 7, 11, 6};

// The joint's lane in its colour: bundle and lane.
static JointBundle* joint_lane_of(PhysicsWorld* world, const PhysicsJoint* j, u32* lane) {
    u32 type = physics_joint_type(j), lanes = world->colours[j->colour].lanes;
    const PhysicsJointList* list = physics_joint_list(world, (u32)j->colour, type);
    *lane = (u32)j->set_index % lanes;
    return joint_list_bundle(list, type, (u32)j->set_index / lanes);
}

// Between a lane's surviving impulses and the 22-word record (words 16 to 18: the angular drive
// block's impulses when the bundle has one).
static void joint_lane_impulses(PhysicsWorld* world, u32 joint, f32* record, u32 restore) {
    const PhysicsJoint* j = &world->joints[joint];
    u32 type = physics_joint_type(j), lane;
    JointBundle* bundle = joint_lane_of(world, j, &lane);
    LaneF32* rows = (LaneF32*)&bundle->common;
    for (u32 k = 0; k < JOINT_IMPULSE_WORD_COUNT[type]; k++) {
        const JointImpulseWord* w = &JOINT_IMPULSE_WORDS_BY_TYPE[type][k];
        f32* cell = &rows[w->row].lane[lane];
        if (restore)
            *cell = record[w->word];
        else
            record[w->word] = *cell;
    }
    if (bundle->header.drive_index < 0) return;
    JointDriveRows* drive = joint_drive_block(world, bundle->header.drive_index);
    for (u32 k = 0; k < 3; k++) {
        if (restore)
            drive->impulse[k].lane[lane] = record[16 + k];
        else
            record[16 + k] = drive->impulse[k].lane[lane];
    }
}

// ---- Membership ----

void physics_graph_add_joint(PhysicsWorld* world, u32 joint, const f32* impulses) {
    PhysicsJoint* j = &world->joints[joint];
    u32 type = physics_joint_type(j);
    u32 colour = physics_colour_choose(world, j->body_a, j->body_b, &j->type_flags, 2u, 4u);
    u32 lanes = world->colours[colour].lanes;
    PhysicsJointList* list = physics_joint_list(world, colour, type);
    physics_joint_list_reserve(world, list, type, lanes, list->count + 1);
    u32 slot = list->count++;
    list->joint_ids[slot] = joint;
    list->body_pairs[slot] = ((u64)j->body_b << 32) | j->body_a;
    JointBundle* bundle = joint_list_bundle(list, type, slot / lanes);
    joint_lane_write(world, type, bundle, slot % lanes, joint);
    j->colour = (i32)colour;
    j->set_index = (i32)slot;
    j->solver_set = 1;
    if (!impulses) return;
    joint_lane_impulses(world, joint, (f32*)impulses, 1);
    // The settings may have changed while the joint slept: rows they switch off start from zero,
    // as a rewrite of an awake lane leaves them.
    i32 drive = bundle->header.drive_index;
    joint_lane_clear_off_impulses(type, bundle, slot % lanes, joint_config_of(world, joint)->flags,
                                  drive >= 0 ? joint_drive_block(world, drive) : nullptr);
}

// Lane `from` of bundle `src` into the empty lane `to` of bundle `dst`, drive rows included; the
// source lane is left empty.
static void joint_lane_move(PhysicsWorld* world, u32 type, JointBundle* dst, u32 to, JointBundle* src, u32 from) {
    LaneF32* dst_rows = (LaneF32*)&dst->common;
    LaneF32* src_rows = (LaneF32*)&src->common;
    physics_lane_move(dst_rows, to, src_rows, from, PHYSICS_JOINT_LANE_ROWS[type]);
    JointBundleHeader *dh = &dst->header, *sh = &src->header;
    dh->joint[to] = sh->joint[from];
    dh->body_a[to] = sh->body_a[from];
    dh->body_b[to] = sh->body_b[from];
    dh->a_write_mask = physics_bit_copy(dh->a_write_mask, to, sh->a_write_mask, from);
    dh->b_write_mask = physics_bit_copy(dh->b_write_mask, to, sh->b_write_mask, from);
    // The settings may already be driven by physics_joint_set while the lane has no drive rows yet
    // (its settings command comes later in the step): only rows the source holds move.
    if (sh->drive_index >= 0 && joint_driven(type, joint_config_of(world, (u32)sh->joint[from]))) {
        JointDriveRows* to_rows = joint_bundle_drive_rows(world, dst);
        const JointDriveRows* from_rows = joint_drive_block(world, sh->drive_index);
        physics_lane_move((LaneF32*)to_rows, to, (const LaneF32*)from_rows, from, PHYSICS_JOINT_DRIVE_ROW_COUNT);
    }
    if (sh->drive_index >= 0) physics_drive_lane_clear(joint_drive_block(world, sh->drive_index), from);
    phys_joint_lane_clear(type, src, from);
}

void physics_graph_remove_joint(PhysicsWorld* world, u32 joint, f32* impulses) {
    PhysicsJoint* j = &world->joints[joint];
    u32 type = physics_joint_type(j);
    u32 colour = (u32)j->colour;
    PHYSICS_ASSERTF(colour < PHYSICS_COLOURS, "physics: joint % is not in the constraint graph", fmt_arg(joint));
    if (impulses) joint_lane_impulses(world, joint, impulses, 0);
    if (j->type_flags & 2u) physics_colour_unmark_body(world, colour, j->body_a);
    if (j->type_flags & 4u) physics_colour_unmark_body(world, colour, j->body_b);
    j->type_flags &= ~6u;
    u32 lanes = world->colours[colour].lanes;
    PhysicsJointList* list = physics_joint_list(world, colour, type);
    u32 slot = (u32)j->set_index, last = --list->count;
    JointBundle* bundle = joint_list_bundle(list, type, slot / lanes);
    JointBundle* last_bundle = joint_list_bundle(list, type, last / lanes);
    if (bundle->header.drive_index >= 0)
        physics_drive_lane_clear(joint_drive_block(world, bundle->header.drive_index), slot % lanes);
    phys_joint_lane_clear(type, bundle, slot % lanes);
    if (slot != last) {
        joint_lane_move(world, type, bundle, slot % lanes, last_bundle, last % lanes);
        u32 moved = list->joint_ids[last];
        list->joint_ids[slot] = moved;
        list->body_pairs[slot] = list->body_pairs[last];
        world->joints[moved].set_index = (i32)slot;
    }
    last_bundle->header.lane_count = last % lanes;
    physics_joint_bundle_flags(world, type, bundle);
    if (last_bundle != bundle) physics_joint_bundle_flags(world, type, last_bundle);
    j->colour = -1;
    j->set_index = -1;
}

void physics_joint_refresh(PhysicsWorld* world, u32 joint) {
    PhysicsJoint* j = &world->joints[joint];
    if (j->solver_set != 1 || j->colour < 0) return;
    u32 type = physics_joint_type(j);
    u32 lanes = world->colours[j->colour].lanes;
    PhysicsJointList* list = physics_joint_list(world, (u32)j->colour, type);
    JointBundle* bundle = joint_list_bundle(list, type, (u32)j->set_index / lanes);
    joint_lane_write(world, type, bundle, (u32)j->set_index % lanes, joint);
    physics_joint_bundle_flags(world, type, bundle);
}

void physics_joint_bundle_rescatter(PhysicsWorld* world, u32 type, JointBundle* bundle) {
    for (u32 l = 0; l < bundle->header.lane_count; l++) {
        u32 joint = (u32)bundle->header.joint[l];
        f32 impulses[JOINT_IMPULSE_WORDS] = {};
        joint_lane_impulses(world, joint, impulses, 0);
        joint_lane_write(world, type, bundle, l, joint);
        joint_lane_impulses(world, joint, impulses, 1);
    }
    // The lanes past the filled ones hold what an empty lane holds.
    for (u32 l = bundle->header.lane_count; l < PHYS_LANES; l++) phys_joint_lane_clear(type, bundle, l);
}

void physics_joint_set_wake(PhysicsWorld* world, u32 set_id) {
    PhysicsSolverSet* set = &world->solver_sets[set_id];
    const JointSleepRecord* records = (const JointSleepRecord*)set->joint_records;
    // Records hold the impulses a joint had when its island fell asleep; a joint made between
    // sleeping bodies has zeros.
    for (u32 r = 0; r < set->joint_count; r++) {
        u32 joint = (u32)records[r].joint;
        PhysicsJoint* j = &world->joints[joint];
        if (physics_joint_type(j) == PHYSICS_JOINT_FILTER) {
            j->solver_set = 1;
            j->colour = j->set_index = -1;
        } else {
            physics_graph_add_joint(world, joint, records[r].impulses);
        }
    }
    world->allocator.free(world->allocator.user, set->joint_records);
    set->joint_records = nullptr;
    set->joint_count = set->joint_capacity = 0;
}

// ---- Stages ----

u32 physics_joint_colour_bundles(PhysicsWorld* world, u32 colour) {
    u32 n = 0;
    for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++)
        n += physics_joint_list_bundles(world, physics_joint_list(world, colour, t), colour);
    return n;
}

void physics_joint_solver_context(PhysicsWorld* world, JointSolverContext* out) {
    *out = JointSolverContext{};
    PhysicsSolverSet* awake = &world->solver_sets[1];
    out->poses = awake->body_sims;
    out->static_poses = world->solver_sets[0].body_sims;
    out->ground_pose.rotation = physics_quat_identity();
    out->inertias = world->awake_inertia;
    out->states = awake->solver_bodies;
    out->static_state = world->static_state[0];
    out->drives = (JointDriveRows*)world->joint_drives;
    out->gravity = world->solver_plan.step.gravity;
    out->h = world->solver_plan.context.h;
    out->inv_h = world->solver_plan.context.inv_h;
}

// The type and bundle of a colour's joint item.
static PhysicsJointList* joint_item(PhysicsWorld* world, u32 colour, u32* item, u32* type) {
    for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++) {
        PhysicsJointList* list = physics_joint_list(world, colour, t);
        u32 n = physics_joint_list_bundles(world, list, colour);
        if (*item < n) {
            *type = t;
            return list;
        }
        *item -= n;
    }
    return nullptr;
}

void physics_joint_prepare_item(PhysicsWorld* world, u32 colour, u32 item, const JointSolverContext* context) {
    u32 type = 0;
    PhysicsJointList* list = joint_item(world, colour, &item, &type);
    if (!list) return;
    u32 lanes = world->colours[colour].lanes;
    JointBundle* bundle = joint_list_bundle(list, type, item);
    // Awake rows change whenever bodies move between sets: the slots are read afresh every step.
    for (u32 l = 0; l < bundle->header.lane_count; l++) {
        u64 pair = list->body_pairs[item * lanes + l];
        bundle->header.body_a[l] = joint_body_slot(world, (u32)pair);
        bundle->header.body_b[l] = joint_body_slot(world, (u32)(pair >> 32));
    }
    // After a restore the bundles hold their impulses but not their settings rows.
    if (world->joint_settings_refresh) physics_joint_bundle_rescatter(world, type, bundle);
    physics_joint_prepare(type, list->bundles, item, item + 1, context);
}

void physics_joint_run_items(PhysicsWorld* world, u32 mode, u32 colour, u32 first, u32 end,
                             JointSolverContext* context) {
    u32 base = 0;
    for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT && first < end; t++) {
        PhysicsJointList* list = physics_joint_list(world, colour, t);
        u32 n = physics_joint_list_bundles(world, list, colour);
        u32 lo = first > base ? first - base : 0, hi = end - base < n ? end - base : n;
        if (end > base && lo < hi) {
            if (mode == 0)
                physics_joint_warm_start_range(t, list->bundles, lo, hi, context);
            else
                physics_joint_solve_range(t, list->bundles, lo, hi, context, mode == 1 ? 1 : 0);
        }
        base += n;
    }
}

}  // namespace QV_LEVEL_NS
