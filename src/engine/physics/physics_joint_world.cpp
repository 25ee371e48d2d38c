// physics_joint_world.cpp: the world's joint table: slots and handles, settings and drive records,
// the public create, set, destroy and reaction operations, and the joint commands of stage 1.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// ---- Slots ----

PhysicsJoint* physics_joint_lookup(PhysicsWorld* world, PhysicsHandle handle) {
    if (!world) return nullptr;
    u32 index = (u32)handle, generation = (u32)(handle >> 32);
    // Generation 0 is never given out, since a new slot starts at 1 and the free steps over 0, so
    // the zero handle names no joint. The index has to be tested against joint_count before the
    // slot is read.
    if (generation == 0 || index >= world->joint_count) return nullptr;
    PhysicsJoint* j = &world->joints[index];
    // The free bumps the generation, so handles to the slot's earlier joint fail the first test.
    // The second refuses a handle that carries the generation a free slot is already waiting with.
    return j->generation == generation && j->solver_set != PHYSICS_JOINT_SET_FREE ? j : nullptr;
}

// A pending joint counts as valid too, from the create call on, before stage 1 has linked it to
// its bodies.
i32 physics_joint_handle_valid(PhysicsWorld* world, PhysicsHandle handle) {
    return physics_joint_lookup(world, handle) != nullptr;
}

// Index in the low half, generation in the high half: slot 5 at generation 3 gives
// 0x0000000300000005, which the lookup splits again.
static PhysicsHandle joint_handle(const PhysicsWorld* world, u32 index) {
    return ((u64)world->joints[index].generation << 32) | index;
}

// Takes the slot that has been free the longest, and grows the table only when none is free. The
// caller fills the record: a new slot gets nothing but its generation here.
u32 physics_joint_alloc(PhysicsWorld* world) {
    u32 index = world->joint_free_head;
    if (index != PHYSICS_NONE) {
        // A free slot keeps the next free index in set_index. The last one holds -1, which as a
        // u32 has to equal PHYSICS_NONE for the queue to read as empty.
        world->joint_free_head = (u32)world->joints[index].set_index;
        if (world->joint_free_head == PHYSICS_NONE) world->joint_free_tail = PHYSICS_NONE;
    } else {
        index = world->joint_count;
        // The grow returns where the array now is, so a PhysicsJoint pointer taken before an alloc
        // must be fetched again after it.
        world->joints = (PhysicsJoint*)physics_array_grow(world, world->joints, index, &world->joint_capacity,
                                                          index + 1, sizeof(PhysicsJoint));
        world->joint_count++;
        world->joints[index].generation = 1;
    }
    world->joint_live++;
    return index;
}

// Returns the slot to the queue and makes its handles stale. It does not touch body lists,
// islands, colours or sleeping sets: joint_remove takes the joint out of those first, and a joint
// that joint_add refuses was never in them.
void physics_joint_free(PhysicsWorld* world, u32 index) {
    PhysicsJoint* j = &world->joints[index];
    // Has to run before the record is reset, because the removal finds the settings through the
    // joint's type and settings_index. A filter joint has -1 here and no settings to remove.
    if (j->settings_index >= 0) physics_joint_settings_remove(world, index);
    // The count wraps from 0xFFFFFFFF to 1, not to 0, which the lookup treats as no joint.
    u32 generation = j->generation == 0xFFFFFFFFu ? 1u : j->generation + 1;
    *j = PhysicsJoint{};
    j->generation = generation;
    j->settings_index = -1;
    j->next_a = j->next_b = j->prev_a = j->prev_b = -1;
    j->solver_set = PHYSICS_JOINT_SET_FREE;
    j->colour = j->island = j->island_index = -1;
    j->set_index = -1;  // the free queue's link
    // Appended at the tail while the alloc takes from the head, so a slot's generations are used
    // up slowly. With an empty queue the slot becomes head and tail at once.
    if (world->joint_free_tail == PHYSICS_NONE)
        world->joint_free_head = index;
    else
        world->joints[world->joint_free_tail].set_index = (i32)index;
    world->joint_free_tail = index;
    world->joint_live--;
}

// ---- Settings ----

static i32 joint_drive_add(PhysicsWorld* world, u32 joint, const PhysicsJointDesc* desc) {
    // The drive settings and their owners are parallel arrays under one stored capacity. Each grow
    // gets a local copy of it, so that the first does not change what the second is told.
    u32 n = world->joint_drive_count, capacity = world->joint_drive_capacity;
    world->joint_drive_configs = physics_array_grow(world, world->joint_drive_configs, n, &capacity, n + 1,
                                                    sizeof(JointDriveSettings));
    // Back to the capacity from before the first grow. Passing on the raised value would claim
    // room that the owner array does not have yet.
    capacity = world->joint_drive_capacity;
    world->joint_drive_owner =
        (i32*)physics_array_grow(world, world->joint_drive_owner, n, &capacity, n + 1, sizeof(i32));
    world->joint_drive_capacity = capacity;
    physics_joint_drive_settings(desc, physics_joint_drive_config(world, (i32)n));
    world->joint_drive_owner[n] = (i32)joint;
    world->joint_drive_count = n + 1;
    return (i32)n;
}

// Swap-removes a drive record; the moved record's joint learns its new index.
static void joint_drive_remove(PhysicsWorld* world, i32 index) {
    // With 5 records and index 1 removed, last is 4: record 4 moves to place 1, and its owner's
    // config gets drive_index 1. Removing index 4 itself moves nothing.
    u32 last = --world->joint_drive_count;
    if ((u32)index == last) return;
    *physics_joint_drive_config(world, index) = *physics_joint_drive_config(world, (i32)last);
    i32 owner = world->joint_drive_owner[last];
    world->joint_drive_owner[index] = owner;
    // The owner array holds joint indices, not config indices, so it stays right when a config
    // record moves. The moved joint's config is reached through its current settings_index.
    const PhysicsJoint* moved = &world->joints[owner];
    ((JointConfig*)physics_joint_config(world, physics_joint_type(moved), moved->settings_index))->drive_index = index;
}

// A weld gets no drive record whatever its desc says.
static bool joint_desc_driven(const PhysicsJointDesc* desc) {
    return desc->type != PHYSICS_JOINT_WELD && physics_joint_needs_drive_rows(desc);
}

// Appends a record to the array of the joint's type and, for a driven joint, a drive record. The
// two point at each other's joint by index: the config holds owner and drive_index, with -1 for no
// drive.
void physics_joint_settings_add(PhysicsWorld* world, u32 joint, const PhysicsJointDesc* desc) {
    physics_section_version_detach(world, 2);
    u32 type = desc->type, size = physics_joint_config_size(type);
    PhysicsJointConfigArray* array = &world->joint_configs[type];
    array->records = physics_array_grow(world, array->records, array->count, &array->capacity, array->count + 1, size);
    i32 index = (i32)array->count++;
    world->joints[joint].settings_index = index;
    i32 drive = joint_desc_driven(desc) ? joint_drive_add(world, joint, desc) : -1;
    physics_joint_config_build(physics_joint_config(world, type, index), desc, (i32)joint, drive);
}

// Rewrites the record in place, so settings_index stays as it is. The desc must have the joint's
// own type, since the type picks the array that the index belongs to; physics_joint_set checks
// this first.
void physics_joint_settings_update(PhysicsWorld* world, u32 joint, const PhysicsJointDesc* desc) {
    physics_section_version_detach(world, 2);
    u32 type = desc->type;
    i32 index = world->joints[joint].settings_index;
    // The old drive index is read before the config is rebuilt. The drive record is then added,
    // rewritten, removed or left absent, depending on whether the joint had one and whether the
    // new desc needs one.
    i32 drive = ((JointConfig*)physics_joint_config(world, type, index))->drive_index;
    if (joint_desc_driven(desc)) {
        if (drive < 0)
            drive = joint_drive_add(world, joint, desc);
        else
            physics_joint_drive_settings(desc, physics_joint_drive_config(world, drive));
    } else if (drive >= 0) {
        // This may renumber another joint's drive. This joint's own config keeps the old index
        // until the build below writes -1.
        joint_drive_remove(world, drive);
        drive = -1;
    }
    physics_joint_config_build(physics_joint_config(world, type, index), desc, (i32)joint, drive);
}

// Needs a joint that has settings: settings_index is used without a test, so the free asks for it
// to be >= 0 first.
void physics_joint_settings_remove(PhysicsWorld* world, u32 joint) {
    physics_section_version_detach(world, 2);
    PhysicsJoint* j = &world->joints[joint];
    u32 type = physics_joint_type(j);
    i32 index = j->settings_index;
    JointConfig* c = (JointConfig*)physics_joint_config(world, type, index);
    // The drive goes first, while c still describes this joint; the copy below may put another
    // joint's record in its place.
    if (c->drive_index >= 0) joint_drive_remove(world, c->drive_index);
    PhysicsJointConfigArray* array = &world->joint_configs[type];
    u32 last = --array->count;
    if ((u32)index != last) {
        u32 size = physics_joint_config_size(type);
        // The last record fills the gap, and its owner is told the new place. With 4 records and
        // index 1 removed, record 3 moves to 1. Its drive_index comes along unchanged.
        __builtin_memcpy(c, physics_joint_config(world, type, (i32)last), size);
        world->joints[c->owner].settings_index = index;
    }
    j->settings_index = -1;
}

// ---- Public operations ----

// The body entry of a handle that names a body not freed (a pending one counts).
static PhysicsBodyHandleEntry* joint_body(PhysicsWorld* world, PhysicsHandle body) {
    PhysicsBodyHandleEntry* e = physics_body_entry(world, body);
    return e && e->set != PHYSICS_SET_FREE ? e : nullptr;
}

// Serves both public creates; a null desc makes a filter joint, which has no settings. The slot,
// the settings and the handle exist on return, but links, contacts, islands and solver lanes wait
// for joint_add in stage 1.
static PhysicsHandle joint_create(PhysicsWorld* world, PhysicsHandle body_a, PhysicsHandle body_b,
                                  const PhysicsJointDesc* desc, const char* name) {
    if (!world) return 0;
    // Both handles have passed the body check by the time their low halves are compared, so equal
    // indices mean the same body.
    if (!joint_body(world, body_a) || !joint_body(world, body_b) || (u32)body_a == (u32)body_b) {
        PHYSICS_LOG(OS_LOG_ERROR, "%: an invalid body, or one body twice", fmt_arg(name));
        return 0;
    }
    if (world->cold[(u32)body_a].type != PHYSICS_BODY_DYNAMIC && world->cold[(u32)body_b].type != PHYSICS_BODY_DYNAMIC) {
        PHYSICS_LOG(OS_LOG_ERROR, "%: neither body is dynamic", fmt_arg(name));
        return 0;
    }
    // The last of the checks, and all of them come before the alloc, so a refused create leaves no
    // slot or settings behind.
    if (desc && !physics_joint_check(desc, name)) return 0;
    u32 index = physics_joint_alloc(world);
    PhysicsJoint* j = &world->joints[index];
    u32 type = desc ? desc->type : PHYSICS_JOINT_FILTER;
    j->settings_index = -1;
    j->body_a = (u32)body_a;
    j->body_b = (u32)body_b;
    // The generations are kept beside the indices because a body may be destroyed, and its slot
    // reused, before the command runs; joint_add compares them then.
    j->body_a_generation = (u32)(body_a >> 32);
    j->body_b_generation = (u32)(body_b >> 32);
    j->next_a = j->next_b = j->prev_a = j->prev_b = -1;
    j->solver_set = PHYSICS_JOINT_SET_PENDING;
    j->colour = j->set_index = j->island = j->island_index = -1;
    // Bit 0 holds collide_connected and the type sits above it. The settings removal and the set
    // call read the type back from here.
    j->type_flags = (type << PHYSICS_JOINT_TYPE_SHIFT) | (desc && desc->collide_connected ? 1u : 0u);
    if (desc) physics_joint_settings_add(world, index, desc);
    PhysicsHandle handle = joint_handle(world, index);
    PhysicsCommand c = physics_command_make(handle, PHYSICS_COMMAND_CREATE_JOINT, 0);
    physics_command_push(world, &c);
    return handle;
}

PhysicsHandle physics_joint_create(::PhysicsWorld* handle, PhysicsHandle body_a, PhysicsHandle body_b,
                                   const PhysicsJointDesc* desc) {
    PhysicsWorld* world = physics_world_of(handle);
    if (!world) return 0;
    // A negative type read as signed fails the check as an unknown type.
    if (!desc || (i32)desc->type >= (i32)PHYSICS_JOINT_FILTER) {
        PHYSICS_LOG(OS_LOG_ERROR, "physics_joint_create: no desc or a bad type");
        return 0;
    }
    return joint_create(world, body_a, body_b, desc, "physics_joint_create");
}

PhysicsHandle physics_filter_joint_create(::PhysicsWorld* handle, PhysicsHandle body_a, PhysicsHandle body_b) {
    return joint_create(physics_world_of(handle), body_a, body_b, nullptr, "physics_filter_joint_create");
}

// Returns 1 when the settings were taken. They are stored at once, so the command carries just the
// wake flag, and stage 1 brings the solver's side up to date.
u32 physics_joint_set(::PhysicsWorld* handle, PhysicsHandle joint, const PhysicsJointDesc* desc, u32 wake) {
    PhysicsWorld* world = physics_world_of(handle);
    // A null world gives a null joint, so the test below covers it as well.
    PhysicsJoint* j = physics_joint_lookup(world, joint);
    if (!j || !desc || physics_joint_type(j) == PHYSICS_JOINT_FILTER) {
        if (world) PHYSICS_LOG(OS_LOG_ERROR, "physics_joint_set: a stale joint, a filter joint or no desc");
        return 0;
    }
    // The settings lie in an array per type, and collide_connected is acted on when the joint is
    // added, so neither can change in place.
    if (desc->type != physics_joint_type(j) || (desc->collide_connected != 0) != ((j->type_flags & 1u) != 0)) {
        PHYSICS_LOG(OS_LOG_ERROR,
                    "physics_joint_set: the type and collide_connected are the joint's own (destroy and create to "
                    "change them)");
        return 0;
    }
    if (!physics_joint_check(desc, "physics_joint_set")) return 0;
    physics_joint_settings_update(world, (u32)joint, desc);
    PhysicsCommand c = physics_command_make(joint, PHYSICS_COMMAND_JOINT_SETTINGS, wake ? 1u : 0u);
    physics_command_push(world, &c);
    return 1;
}

// The handle is not looked up here. A stale one is found when the command is applied, and is
// counted in rejected_commands.
void physics_joint_destroy(::PhysicsWorld* handle, PhysicsHandle joint, u32 wake) {
    PhysicsWorld* world = physics_world_of(handle);
    PhysicsCommand c = physics_command_make(joint, PHYSICS_COMMAND_DESTROY_JOINT, wake ? 1u : 0u);
    physics_command_push(world, &c);
}

// Returns 0 only for a stale handle. A live joint without a lane or sleep record, such as a
// pending one or an awake filter joint, returns 1 with zeros.
u32 physics_joint_reaction(::PhysicsWorld* handle, PhysicsHandle joint, v3* force, v3* torque) {
    PhysicsWorld* world = physics_world_of(handle);
    PhysicsJoint* j = physics_joint_lookup(world, joint);
    if (!j) return 0;
    v3 f = {0, 0, 0}, t = {0, 0, 0};
    if (j->solver_set == 1 && j->colour >= 0) {
        // set_index counts lanes through the colour's bundles of this type: with 8 lanes, 13 is
        // bundle 1, lane 5.
        u32 type = physics_joint_type(j), lanes = world->colours[j->colour].lanes;
        const PhysicsJointList* list = physics_joint_list(world, (u32)j->colour, type);
        const JointBundle* bundle =
            (const JointBundle*)((const u8*)list->bundles +
                                 (u64)physics_joint_bundle_size(type) * ((u32)j->set_index / lanes));
        physics_joint_lane_reaction(type, bundle, (u32)j->set_index % lanes, (const JointDriveRows*)world->joint_drives,
                                    world->reaction_inv_h, &f, &t);
    } else if (j->solver_set >= 2 && j->set_index >= 0) {
        // A sleeping joint has no lane, so the force and torque kept in its sleep record are
        // returned.
        const JointSleepRecord* r = &((const JointSleepRecord*)world->solver_sets[j->solver_set].joint_records)[j->set_index];
        f = r->force;
        t = r->torque;
    }
    if (force) *force = f;
    if (torque) *torque = t;
    return 1;
}

// ---- Stage 1 ----

// The edge list of a body: head and count in its record, links in the joints.
static i32* joint_next(PhysicsWorld* world, i32 edge) {
    // An edge is the joint index times 2, plus 1 for body B's side: edge 11 is joint 5 in the list
    // of its body B. One joint can so stand in two lists with separate links.
    PhysicsJoint* j = &world->joints[edge >> 1];
    return (edge & 1) ? &j->next_b : &j->next_a;
}
static i32* joint_prev(PhysicsWorld* world, i32 edge) {
    PhysicsJoint* j = &world->joints[edge >> 1];
    return (edge & 1) ? &j->prev_b : &j->prev_a;
}

static void joint_link(PhysicsWorld* world, u32 body, i32 edge) {
    PhysicsBodyCold* cold = &world->cold[body];
    *joint_prev(world, edge) = -1;
    *joint_next(world, edge) = cold->joint_head;
    // The old head gets its back link before joint_head is overwritten, or it could no longer be
    // found. An empty list has head -1.
    if (cold->joint_head >= 0) *joint_prev(world, cold->joint_head) = edge;
    cold->joint_head = edge;
    cold->joint_count++;
}

static void joint_unlink(PhysicsWorld* world, u32 body, i32 edge) {
    PhysicsBodyCold* cold = &world->cold[body];
    // Both neighbours are read before the edge's links are cleared, so no walk of the list is
    // needed. A prev of -1 means the edge is the head.
    i32 prev = *joint_prev(world, edge), next = *joint_next(world, edge);
    if (prev >= 0)
        *joint_next(world, prev) = next;
    else
        cold->joint_head = next;
    if (next >= 0) *joint_prev(world, next) = prev;
    *joint_prev(world, edge) = *joint_next(world, edge) = -1;
    cold->joint_count--;
}

// The body's sleeping set woken (nothing for an awake, static, free or pending body).
static void joint_wake_body(PhysicsWorld* world, u32 body) {
    // Set 1 is the awake one and sets from 2 up are sleeping groups, so lower values have nothing
    // to wake.
    i32 set = world->handles[body].set;
    if (set >= 2) physics_solver_set_wake(world, (u32)set);
}

// A body of the joint that is still the one it was made with, present in a set.
static bool joint_body_current(PhysicsWorld* world, u32 body, u32 generation) {
    if (body >= world->handle_count) return false;
    const PhysicsBodyHandleEntry* e = &world->handles[body];
    // The generation tells a reused slot from the original body, and a negative set means the body
    // is in no set.
    return e->generation == generation && e->set >= 0;
}

// Completes a pending joint: it ends contacts, links both bodies, brings them into one set, gives
// the joint its place in that set and joins the islands.
static void joint_add(PhysicsWorld* world, u32 index) {
    PhysicsJoint* j = &world->joints[index];
    if (!joint_body_current(world, j->body_a, j->body_a_generation) ||
        !joint_body_current(world, j->body_b, j->body_b_generation)) {
        // A body has gone since the create call. Nothing is linked yet, so freeing the slot with
        // its settings is enough, and the joint's handle turns stale.
        physics_joint_free(world, index);
        world->step.rejected_commands++;
        return;
    }
    // Bodies held together no longer collide unless the joint says so.
    if (!(j->type_flags & PHYSICS_JOINT_COLLIDE_CONNECTED)) physics_contacts_destroy_between(world, j->body_a, j->body_b);
    joint_link(world, j->body_a, (i32)(index * 2));
    joint_link(world, j->body_b, (i32)(index * 2 + 1));
    i32 sa = world->handles[j->body_a].set, sb = world->handles[j->body_b].set;
    // The higher set decides where the joint goes: a static body in set 0 and a sleeper in set 4
    // give 4, so the joint joins the sleeping group without waking it.
    i32 high = sa > sb ? sa : sb;
    PHYSICS_ASSERTF(high >= 1, "physics: joint % has no dynamic body", fmt_arg(index));
    // Bodies held together sleep and wake as one: two sleeping groups become one, an awake body
    // wakes the other's group.
    if (sa >= 2 && sb >= 2 && sa != sb) {
        // The merge returns the set that now holds both groups, which need not be sb.
        high = (i32)physics_set_merge(world, (u32)sa, (u32)sb);
    } else if (sa == 1 || sb == 1) {
        // Both calls are made without asking which body sleeps, since waking does nothing for an
        // awake or static one.
        joint_wake_body(world, j->body_a);
        joint_wake_body(world, j->body_b);
        high = 1;
    }
    j = &world->joints[index];
    if (high >= 2) {
        physics_set_add_joint_record(world, (u32)high, index, nullptr, nullptr);
    } else if (physics_joint_type(j) == PHYSICS_JOINT_FILTER) {
        // An awake filter joint takes no solver lane. Its colour of -1 is what the reaction and
        // the removal test to skip the lane work.
        j->solver_set = 1;
        j->colour = -1;
        j->set_index = -1;
    } else {
        physics_graph_add_joint(world, index, nullptr);
    }
    physics_island_link_joint(world, index);
}

// Undoes joint_add, then frees the slot. Needs a joint that has been added, since the unlinking
// trusts its list links.
static void joint_remove(PhysicsWorld* world, u32 index, u32 wake) {
    PhysicsJoint* j = &world->joints[index];
    // Copied out because the free resets the record, and the bodies are still needed for the wake.
    u32 body_a = j->body_a, body_b = j->body_b;
    joint_unlink(world, body_a, (i32)(index * 2));
    joint_unlink(world, body_b, (i32)(index * 2 + 1));
    physics_island_remove_joint(world, index);
    // An awake filter joint matches neither branch, as it has no lane and no sleep record.
    if (j->solver_set == 1 && j->colour >= 0)
        physics_graph_remove_joint(world, index, nullptr);
    else if (j->solver_set >= 2)
        physics_set_remove_joint_record(world, index);
    physics_joint_free(world, index);
    // Waking comes last, so that the group no longer contains this joint when it is woken.
    if (wake) {
        joint_wake_body(world, body_a);
        joint_wake_body(world, body_b);
    }
}

void physics_joint_command_apply(PhysicsWorld* world, const PhysicsCommand* c) {
    PhysicsHandle handle = physics_command_handle(c);
    u32 index = (u32)handle;
    PhysicsJoint* j = physics_joint_lookup(world, handle);
    bool pending = j && j->solver_set == PHYSICS_JOINT_SET_PENDING;
    // A create fits only a pending joint, and the other kinds only one that has been added. A
    // second destroy of the same joint fails the lookup, because the first moved the generation
    // on.
    if (!j || pending != (c->kind == PHYSICS_COMMAND_CREATE_JOINT)) {
        world->step.rejected_commands++;
        return;
    }
    switch (c->kind) {
        case PHYSICS_COMMAND_CREATE_JOINT:
            joint_add(world, index);
            break;
        case PHYSICS_COMMAND_JOINT_SETTINGS:
            // A sleeping joint takes its settings when it wakes; a joint in a lane is rewritten.
            physics_joint_refresh(world, index);
            // For joint commands sub is the caller's wake flag.
            if (c->sub) {
                joint_wake_body(world, j->body_a);
                joint_wake_body(world, j->body_b);
            }
            break;
        default:
            joint_remove(world, index, c->sub);
            break;
    }
}

// Each removal unlinks the head edge, so the loop ends with an empty list. Pending joints are not
// in it yet; joint_add drops them later if the body is gone.
void physics_joint_destroy_all(PhysicsWorld* world, u32 body, u32 wake) {
    while (world->cold[body].joint_head >= 0) joint_remove(world, (u32)world->cold[body].joint_head >> 1, wake);
}

}  // namespace QV_LEVEL_NS
