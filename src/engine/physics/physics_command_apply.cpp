// physics_command_apply.cpp: stage 1's command part: queued subtrees into the trees, every slot's
// commands gathered, this step's kinematic set, the sort into apply order and the apply of each
// command; the solver-set moves the commands make (see physics_step.h).
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// ---- Body commands ----

struct PhysBodyRefs {
    u32 index;
    PhysicsBodyHandleEntry* entry;
    SolverBodyPose* sim;
    PhysicsBodyMass* mass_row;
    SolverBodyState* state;  // null outside the awake set
};

static void phys_body_refs(PhysicsWorld* world, u32 index, PhysBodyRefs* out) {
    out->index = index;
    out->entry = &world->handles[index];
    PhysicsSolverSet* set = &world->solver_sets[out->entry->set];
    out->sim = &set->body_sims[out->entry->row];
    out->mass_row = &set->body_masses[out->entry->row];
    out->state = out->entry->set == 1 ? &set->solver_bodies[out->entry->row] : nullptr;
}

// Wakes the body's sleeping set; the references follow the body into the awake set.
static void phys_body_wake(PhysicsWorld* world, PhysBodyRefs* b) {
    if (b->entry->set < 2) return;
    physics_solver_set_wake(world, (u32)b->entry->set);
    phys_body_refs(world, b->index, b);
}

// The body's inverse inertia in world space with the entries of locked rotation axes zeroed.
static void phys_world_inverse_inertia(const SolverBodyPose* sim, const PhysicsBodyMass* m, f32 out[6]) {
    physics_rotate_inertia(sim->rotation, m->inverse_inertia, out);
    u32 locks = sim->flags >> (SOLVER_BODY_LOCK_SHIFT + 3);
    if (locks & 1u) out[0] = out[3] = out[4] = 0.0f;
    if (locks & 2u) out[1] = out[3] = out[5] = 0.0f;
    if (locks & 4u) out[2] = out[4] = out[5] = 0.0f;
}

static v3 phys_command_v3(const PhysicsCommand* c, u32 word) {
    return v3{physics_command_f32(c, word), physics_command_f32(c, word + 1), physics_command_f32(c, word + 2)};
}

static void phys_snapshot_stale(PhysicsWorld* world, const PhysBodyRefs* b) {
    world->solver_sets[b->entry->set].snapshot_version = 0;
}

static void phys_apply_create(PhysicsWorld* world, const PhysicsCommand* c, u32 index) {
    PhysicsPendingBody* p = &((PhysicsPendingBody*)world->pending)[c->sub];
    u32 type = world->cold[index].type;
    u32 set = 1;
    if (type == PHYSICS_BODY_STATIC) {
        set = 0;
    } else if (p->start_asleep) {
        set = physics_set_alloc(world);
        world->sleeping_body_count++;
    }
    if (type != PHYSICS_BODY_STATIC) {
        // Room for every sleeping body too, so waking never has to grow the awake set mid-step.
        physics_set_reserve_bodies(world, 1, world->sleeping_body_count + world->solver_sets[1].body_count + 1);
    }
    physics_set_add_body(world, set, index, &p->sim, &p->mass_row, &p->state);
    physics_section_version_detach(world, 0);
    world->masses[index] = p->mass_row;
    if (index >= world->mass_high) world->mass_high = index + 1;
    if (type != PHYSICS_BODY_STATIC) physics_island_create_for_body(world, set, index);
    if (!p->batched) {
        for (i32 s = world->cold[index].first_shape; s >= 0; s = world->shapes[s].next_shape) {
            physics_shape_fat_aabb(world, (u32)s, p->sim.position, p->sim.rotation);
            physics_proxy_add(world, (u32)s, set != 1, 1);
        }
    }
    physics_sensor_recheck_body(world, index);
    world->step.created_bodies++;
}

// The new fat box of shape `s` at the body pose, and the same box without the shape's margin.
static PhysicsMoveBox phys_move_box(const PhysicsWorld* world, u32 s, v3 position, quat rotation) {
    PhysicsMoveBox box;
    box.shape = s;
    box.grown = physics_shape_fat_box(world, s, position, rotation);
    f32 m = world->shapes[s].margin;
    // The fat box carries the margin; the containment test wants 0.02 only.
    box.tight = aabb{physics_vec3_add(box.grown.min, v3{m, m, m}), physics_vec3_sub(box.grown.max, v3{m, m, m})};
    return box;
}

static v3 phys_command_position(const PhysicsCommand* c) {
    return phys_command_v3(c, 0);
}

static quat phys_command_rotation(const PhysicsCommand* c) {
    return quat{physics_command_f32(c, 3), physics_command_f32(c, 4), physics_command_f32(c, 5),
                physics_command_f32(c, 6)};
}

// The leaves a batch of moves enlarges, written a few dozen at a time (their nodes fetched side by
// side first), then their climbs setting the marks above them (phys_tree_mark_paths). Nothing in
// such a batch reads a leaf or changes the tree's shape, so the leaves may wait for the flush, in
// the order they were enlarged; `shared`: lanes apply moves of their own bodies at once. On an
// ordered tree there are no climbs: the marks are left below for the refit that follows the
// commands, whose sweep sets them as it fits.
struct PhysClimbs {
    u32 proxies[4 * PHYS_TREE_CLIMBS];
    aabb boxes[4 * PHYS_TREE_CLIMBS];
    u32 count;
    u32 shared;
    u32 marks_below;
};

static void phys_climbs_flush(PhysicsWorld* world, PhysClimbs* climbs) {
    PhysTree* tree = &world->awake_tree;
    u32 leaves[QV_ARRAY_COUNT(climbs->proxies)];
    for (u32 k = 0; k < climbs->count; k++) {
        leaves[k] = tree->proxies[climbs->proxies[k]].node;
        prefetch_for_write(&tree->nodes[leaves[k]]);
    }
    for (u32 k = 0; k < climbs->count; k++) phys_tree_proxy_enlarge_leaf(tree, climbs->proxies[k], climbs->boxes[k]);
    if (!climbs->marks_below)
        phys_tree_mark_paths(tree, leaves, climbs->count, climbs->shared);
    else if (!__atomic_load_n(&tree->marks_below, __ATOMIC_RELAXED))
        __atomic_store_n(&tree->marks_below, 1u, __ATOMIC_RELAXED);
    climbs->count = 0;
}

// One shape's proxy after a teleport: a new one where it has none, else the leaf moved or
// enlarged when the new box escapes the fat box. With `climbs`, the command is one of a batch that
// only moves awake bodies held by the awake tree: the leaf's enlargement and climb are queued.
static void phys_move_shape(PhysicsWorld* world, const PhysBodyRefs* b, const PhysicsMoveBox* box, PhysClimbs* climbs) {
    u32 s = box->shape;
    i32 proxy = world->shape_proxies[s];
    if (proxy == -1) {
        world->fat_aabbs[s] = box->grown;
        physics_proxy_add(world, s, b->entry->set != 1, 1);
        return;
    }
    if (physics_aabb_contains(world->fat_aabbs[s], box->tight)) return;
    world->fat_aabbs[s] = box->grown;
    if (proxy & (i32)0x80000000) {
        world->static_tree.change_stamp = 0;
        phys_tree_proxy_move(&world->static_tree, (u32)proxy & 0x7FFFFFFFu, box->grown, 1);
    } else if (climbs) {
        // Lanes share the tree's record: a store only where it changes keeps its line unowned.
        if (__atomic_load_n(&world->awake_tree.change_stamp, __ATOMIC_RELAXED))
            __atomic_store_n(&world->awake_tree.change_stamp, 0, __ATOMIC_RELAXED);
        climbs->proxies[climbs->count] = (u32)proxy;
        climbs->boxes[climbs->count++] = box->grown;
        if (climbs->count == QV_ARRAY_COUNT(climbs->proxies)) phys_climbs_flush(world, climbs);
    } else {
        phys_tree_proxy_enlarge(&world->awake_tree, (u32)proxy, box->grown);
    }
}

// `run` holds the shapes' boxes when the command was prepared before the step, else null. With
// `climbs`, the batch's awake set was marked stale for snapshots before its apply.
static void phys_apply_transform(PhysicsWorld* world, const PhysicsCommand* c, PhysBodyRefs* b,
                                 const PhysicsMoveRun* run, PhysClimbs* climbs) {
    SolverBodyPose* sim = b->sim;
    sim->position = phys_command_position(c);
    sim->rotation = phys_command_rotation(c);
    sim->center = physics_vec3_add(sim->position, physics_quat_rotate_normalized(sim->rotation, sim->local_center));
    if (!climbs) phys_snapshot_stale(world, b);
    physics_sensor_recheck_body(world, b->index);  // where it was
    if (run && run->count) {
        for (u32 k = 0; k < run->count; k++) phys_move_shape(world, b, &run->boxes[k], climbs);
    } else {
        for (i32 s = world->cold[b->index].first_shape; s >= 0; s = world->shapes[s].next_shape) {
            PhysicsMoveBox box = phys_move_box(world, (u32)s, sim->position, sim->rotation);
            phys_move_shape(world, b, &box, climbs);
        }
    }
    physics_sensor_recheck_body(world, b->index);  // where it is now
}

// The order commands apply in: by body, then kind (a body's commands in push order), joint
// commands after every body's.
static inline u64 physics_command_apply_key(const PhysicsCommand* c) {
    u64 late = c->kind >= PHYSICS_COMMAND_CREATE_JOINT && c->kind <= PHYSICS_COMMAND_JOINT_SETTINGS ? 1ull << 63 : 0;
    return late | ((u64)c->handle_low << 32) | ((u64)c->kind << 24);
}

// The n commands' apply keys and indices sorted stably (the same body's commands keep their push
// order); `keys` and `order` have room for 2 n, their upper halves the sort's scratch.
static void phys_commands_sort(RadixSortResult* sorted, const PhysicsCommand* commands, u32 n, u64* keys, u32* order) {
    for (u32 i = 0; i < n; i++) {
        keys[i] = physics_command_apply_key(&commands[i]);
        order[i] = i;
    }
    RadixSortDesc desc = {24, 64, 0, 0};
    radix_sort_auto_u64(sorted, keys, order, keys + n, order + n, n, &desc);
}

void physics_commands_prepare(PhysicsWorld* world, PhysicsThreadSlot* slot, Arena* arena) {
    slot->move_count = 0;
    u32 n = slot->command_count;
    const PhysicsCommand* commands = (const PhysicsCommand*)slot->commands;
    PhysicsMoveRun* runs = nullptr;
    // Whether lanes may apply these side by side: only moves of awake bodies whose every shape has
    // its leaf in the awake tree (nothing is inserted, moved between trees or woken).
    u32 shared = 1;
    for (u32 i = 0; i < n; i++) {
        const PhysicsCommand* c = &commands[i];
        if (c->kind != PHYSICS_COMMAND_TRANSFORM) {
            shared = 0;
            continue;
        }
        const PhysicsBodyHandleEntry* e = physics_body_entry(world, physics_command_handle(c));
        if (!e || e->set == PHYSICS_SET_FREE || e->set == PHYSICS_SET_PENDING) {
            shared = 0;
            continue;
        }
        shared &= e->set == 1;
        if (!runs) runs = (PhysicsMoveRun*)arena_push(arena, sizeof(PhysicsMoveRun) * n, 8, 1);
        const PhysicsBodyCold* cold = &world->cold[c->handle_low];
        PhysicsMoveBox* boxes = (PhysicsMoveBox*)arena_push(arena, sizeof(PhysicsMoveBox) * cold->shape_count, 8, 0);
        v3 position = phys_command_position(c);
        quat rotation = phys_command_rotation(c);
        u32 k = 0;
        for (i32 s = cold->first_shape; s >= 0 && k < cold->shape_count; s = world->shapes[s].next_shape) {
            boxes[k++] = phys_move_box(world, (u32)s, position, rotation);
            shared &= world->shape_proxies[s] >= 0;
        }
        runs[i] = PhysicsMoveRun{boxes, k, 0};
    }
    if (!runs) return;
    slot->move_runs = runs;
    slot->move_step = world->step.stamp_base;
    slot->move_count = n;
    slot->move_shared = shared;
    slot->move_keys = nullptr;
    slot->move_order = nullptr;
    if (!shared) return;
    // Moves only: their apply keys sorted here, beside the other lanes, for stage 1 to merge.
    u64* keys = (u64*)arena_push(arena, sizeof(u64) * 2 * n, 8, 0);
    u32* order = (u32*)arena_push(arena, sizeof(u32) * 2 * n, 4, 0);
    RadixSortResult sorted;
    phys_commands_sort(&sorted, commands, n, keys, order);
    slot->move_keys = (const u64*)sorted.keys;
    slot->move_order = sorted.values;
}

static void phys_apply_velocity(PhysicsWorld* world, const PhysicsCommand* c, PhysBodyRefs* b) {
    if (b->entry->set == 0) return;
    v3 v = phys_command_v3(c, 0), w = phys_command_v3(c, 3);
    if (b->entry->set >= 2) {
        if (v.x == 0.0f && v.y == 0.0f && v.z == 0.0f && w.x == 0.0f && w.y == 0.0f && w.z == 0.0f) return;
        phys_body_wake(world, b);
    }
    b->state->v = physics_lock_linear(b->sim->flags, v);
    b->state->w = physics_lock_angular(b->sim->flags, w);
}

static void phys_apply_point_speed(PhysicsWorld* world, const PhysicsCommand* c, PhysBodyRefs* b) {
    if (world->cold[b->index].type != PHYSICS_BODY_DYNAMIC) return;
    phys_body_wake(world, b);
    f32 iw[6];
    phys_world_inverse_inertia(b->sim, b->mass_row, iw);
    v3 r = physics_vec3_sub(phys_command_v3(c, 0), b->sim->center);
    v3 n = phys_command_v3(c, 3);
    v3 rn = physics_vec3_cross(r, n);
    f32 k = physics_vec3_dot(rn, physics_tensor_mul(iw, rn)) + b->sim->inv_mass;
    SolverBodyState* s = b->state;
    v3 point_v = physics_vec3_add(s->v, physics_vec3_cross(s->w, r));
    f32 lambda = k > 0.0f ? (physics_command_f32(c, 6) - physics_vec3_dot(n, point_v)) / k : 0.0f;
    if (lambda < 0.0f) lambda = 0.0f;
    v3 impulse = physics_vec3_scale(n, lambda);
    s->v = physics_speed_cap(physics_vec3_add(s->v, physics_vec3_scale(impulse, b->sim->inv_mass)),
                             world->max_linear_speed);
    s->w = physics_vec3_add(s->w, physics_tensor_mul(iw, physics_vec3_cross(r, impulse)));
}

static void phys_apply_impulse(PhysicsWorld* world, const PhysicsCommand* c, PhysBodyRefs* b) {
    if (b->entry->set == 0) return;
    phys_body_wake(world, b);
    f32 iw[6];
    phys_world_inverse_inertia(b->sim, b->mass_row, iw);
    SolverBodyState* s = b->state;
    v3 j = phys_command_v3(c, 0);
    f32 mode = physics_command_f32(c, 6);
    if (mode != 1.0f) {
        s->v =
            physics_speed_cap(physics_vec3_add(s->v, physics_vec3_scale(j, b->sim->inv_mass)), world->max_linear_speed);
        physics_body_state_apply_locks(s);
    }
    if (mode == 0.0f) {
        v3 r = physics_vec3_sub(phys_command_v3(c, 3), b->sim->center);
        s->w = physics_vec3_add(s->w, physics_tensor_mul(iw, physics_vec3_cross(r, j)));
    } else if (mode == 1.0f) {
        s->w = physics_vec3_add(s->w, physics_tensor_mul(iw, j));
    }
    physics_body_state_apply_locks(s);
}

static void phys_apply_force(PhysicsWorld* world, const PhysicsCommand* c, PhysBodyRefs* b) {
    if (world->cold[b->index].type != PHYSICS_BODY_DYNAMIC) return;
    phys_body_wake(world, b);
    PhysicsStepState* st = &world->step;
    u32 capacity = world->solver_sets[1].body_capacity;
    if (st->force_capacity < capacity) {
        st->awake_forces = (PhysicsForce*)physics_realloc_zero(
            world, st->awake_forces, sizeof(PhysicsForce) * st->force_capacity, sizeof(PhysicsForce) * capacity, 64);
        st->force_capacity = capacity;
    }
    PhysicsForce* f = &st->awake_forces[b->entry->row];
    if (!(b->state->flags & PHYSICS_STATE_FORCES)) {
        *f = PhysicsForce{};
        b->state->flags |= PHYSICS_STATE_FORCES;
    }
    v3 vector = phys_command_v3(c, 0);
    f32 mode = physics_command_f32(c, 6);
    if (mode == 1.0f) {
        f->torque = physics_vec3_add(f->torque, vector);
        return;
    }
    f->force = physics_vec3_add(f->force, vector);
    if (mode == 0.0f)
        f->torque = physics_vec3_add(
            f->torque, physics_vec3_cross(physics_vec3_sub(phys_command_v3(c, 3), b->sim->center), vector));
}

static void phys_apply_locks(PhysicsWorld* world, const PhysicsCommand* c, PhysBodyRefs* b) {
    if (b->entry->set == 0) return;
    u32 flags = c->sub << SOLVER_BODY_LOCK_SHIFT;
    if ((b->sim->flags & SOLVER_BODY_LOCKS) == flags) return;
    phys_snapshot_stale(world, b);
    b->sim->flags = (b->sim->flags & ~SOLVER_BODY_LOCKS) | flags;
    b->sim->inv_mass = physics_lock_inverse_mass(flags, world->cold[b->index].mass);
    if (b->state) {
        b->state->flags = (b->state->flags & ~SOLVER_BODY_LOCKS) | flags;
        b->state->inv_mass = b->sim->inv_mass;
        physics_body_state_apply_locks(b->state);
    }
}

// The body's shapes as descriptions again, for the extents of new mass data.
static void phys_body_extents(PhysicsWorld* world, PhysBodyRefs* b) {
    u32 n = world->cold[b->index].shape_count;
    TempAllocScope scope;
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    PhysicsShapeDesc* shapes =
        (PhysicsShapeDesc*)scratch.alloc(scratch.user, sizeof(PhysicsShapeDesc) * (n ? n : 1), 8, 1);
    u32 k = 0;
    for (i32 s = world->cold[b->index].first_shape; s >= 0 && k < n; s = world->shapes[s].next_shape, k++) {
        const PhysicsShapeRecord* r = &world->shapes[s];
        physics_shape_geometry(world, r, &shapes[k].collider);
        if (r->kind == ColliderType_TriMesh)
            shapes[k].mesh = (const PhysicsMeshBlob*)(uintptr_t)world->geometry_refs[r->geometry[0]];
        shapes[k].position = r->local_position;
        shapes[k].rotation = r->local_rotation;
    }
    physics_body_extents(shapes, k, b->sim->local_center, &b->mass_row->extent, &b->mass_row->min_extent);
    physics_scratch_end(&scope);
}

static u32 phys_apply_mass(PhysicsWorld* world, const PhysicsCommand* c, const PhysicsCommand* next, PhysBodyRefs* b) {
    if (c->sub == 1) return 1;
    if (c->sub == 2) {
        f32 m = world->cold[b->index].mass, x = physics_command_f32(c, 3);
        if (!(m > 0.0f)) {
            PHYSICS_LOG(OS_LOG_ERROR, "physics_body_set_mass: body % has no mass to scale", fmt_arg(b->index));
            return 1;
        }
        for (u32 i = 0; i < 6; i++) {
            b->mass_row->inertia[i] *= x / m;
            b->mass_row->inverse_inertia[i] *= m / x;
        }
        phys_snapshot_stale(world, b);
        physics_section_version_detach(world, 0);
        world->masses[b->index] = *b->mass_row;
        world->cold[b->index].mass = x;
        b->sim->inv_mass = physics_lock_inverse_mass(b->sim->flags, x);
        if (b->state) b->state->inv_mass = b->sim->inv_mass;
        return 1;
    }
    const u32* t2 = next->payload;
    PhysicsMassData data = {
        physics_command_f32(c, 3),
        phys_command_v3(c, 0),
        {physics_command_f32(c, 4), physics_command_f32(c, 5), physics_command_f32(c, 6),
         __builtin_bit_cast(f32, t2[0]), __builtin_bit_cast(f32, t2[1]), __builtin_bit_cast(f32, t2[2])}};
    world->cold[b->index].mass = data.mass;
    phys_snapshot_stale(world, b);
    v3 old_center = b->sim->center;
    physics_mass_data_store(b->sim, b->mass_row, &data, b->sim->flags);
    b->sim->center = physics_vec3_add(b->sim->position, physics_quat_rotate_normalized(b->sim->rotation, data.center));
    phys_body_extents(world, b);
    physics_section_version_detach(world, 0);
    world->masses[b->index] = *b->mass_row;
    if (b->state) {
        b->state->inv_mass = b->sim->inv_mass;
        b->state->v = physics_vec3_add(b->state->v,
                                       physics_vec3_cross(b->state->w, physics_vec3_sub(b->sim->center, old_center)));
        physics_body_state_apply_locks(b->state);
    }
    return 2;
}

static void phys_apply_speed_caps(PhysicsWorld* world, const PhysicsCommand* c, PhysBodyRefs* b) {
    if (world->cold[b->index].type != PHYSICS_BODY_DYNAMIC) return;
    f32 linear = physics_command_f32(c, 0), angular = physics_command_f32(c, 1);
    if (linear == b->mass_row->max_linear_speed && angular == b->mass_row->max_angular_speed) return;
    b->mass_row->max_linear_speed = linear;
    b->mass_row->max_angular_speed = angular;
    physics_section_version_detach(world, 0);
    world->masses[b->index] = *b->mass_row;
    phys_snapshot_stale(world, b);
    if (b->state) {
        u32 capped = linear > 0.0f || angular > 0.0f;
        b->state->flags = (b->state->flags & ~PHYSICS_STATE_SPEED_CAPS) | (capped ? PHYSICS_STATE_SPEED_CAPS : 0u);
    }
}

static void phys_apply_destroy(PhysicsWorld* world, PhysBodyRefs* b) {
    // Its vehicles go and the wheels standing on it lose their ground, waking their chassis.
    if (world->cold[b->index].vehicle_head >= 0) {
        physics_body_vehicles_release(world, b->index);
        phys_body_refs(world, b->index, b);
    }
    physics_sensor_recheck_body(world, b->index);
    // The joints go first and wake their other bodies, which may move this body's set.
    if (world->cold[b->index].joint_head >= 0) {
        physics_joint_destroy_all(world, b->index, 1);
        phys_body_refs(world, b->index, b);
    }
    // Its touching contacts wake the sleeping sets they reach, which may move this body's set.
    physics_body_contacts_destroy(world, b->index, 1);
    physics_island_remove_body(world, b->index);
    u32 was_sleeping = b->entry->set >= 2 ? (u32)b->entry->set : 0u;
    physics_set_remove_body(world, b->index);
    if (was_sleeping) {
        world->sleeping_body_count--;
        PhysicsSolverSet* left = &world->solver_sets[was_sleeping];
        if (left->body_count == 0) {
            PHYSICS_ASSERT(left->island_count == 0 && left->contact_count == 0 && left->joint_count == 0,
                           "physics: an empty sleeping set still holds islands or constraints");
            physics_set_free(world, was_sleeping);
        }
    }
    PhysicsBodyCold* cold = &world->cold[b->index];
    for (i32 s = cold->first_shape; s >= 0;) {
        i32 next = world->shapes[s].next_shape;
        PhysicsShapeRecord* r = &world->shapes[s];
        if (r->hull_entry >= 0) physics_hull_cache_release(world, (u32)r->hull_entry);
        if (physics_shape_is_sensor(r)) physics_sensor_destroy(world, (u32)s);
        physics_proxy_remove(world, (u32)s);
        r->hull_entry = -1;
        physics_shape_free(world, (u32)s);
        s = next;
    }
    cold->first_shape = -1;
    cold->shape_count = 0;
    physics_body_index_free(world, b->index);
    world->step.destroyed_bodies++;
}

static u32 phys_apply_constraint_command(PhysicsWorld* world, const PhysicsCommand* c) {
    if (c->kind == PHYSICS_COMMAND_CREATE_VEHICLE || c->kind == PHYSICS_COMMAND_DESTROY_VEHICLE)
        physics_vehicle_command_apply(world, c);
    else
        physics_joint_command_apply(world, c);
    return 1;
}

static u32 phys_command_apply_run(PhysicsWorld* world, const PhysicsCommand* c, const PhysicsCommand* next,
                                  const PhysicsMoveRun* run, PhysClimbs* climbs) {
    PhysicsHandle handle = physics_command_handle(c);
    u32 consumed = 1;
    if (c->kind == PHYSICS_COMMAND_MASS && c->sub == 0) {
        PHYSICS_ASSERT(
            next && next->kind == PHYSICS_COMMAND_MASS && next->sub == 1 && physics_command_handle(next) == handle,
            "physics: a mass data command lost its second half");
        consumed = 2;
    }
    if (c->kind >= PHYSICS_COMMAND_CREATE_JOINT && c->kind <= PHYSICS_COMMAND_JOINT_SETTINGS)
        return phys_apply_constraint_command(world, c);
    u32 index = (u32)handle;
    PhysicsBodyHandleEntry* e = physics_body_entry(world, handle);
    u32 pending = e && e->set == PHYSICS_SET_PENDING;
    if (!e || e->set == PHYSICS_SET_FREE || pending != (c->kind == PHYSICS_COMMAND_CREATE_BODY)) {
        world->step.rejected_commands++;
        return consumed;
    }
    if (c->kind == PHYSICS_COMMAND_CREATE_BODY) {
        phys_apply_create(world, c, index);
        return 1;
    }
    PhysBodyRefs b;
    phys_body_refs(world, index, &b);
    switch (c->kind) {
        case PHYSICS_COMMAND_TRANSFORM:
            phys_apply_transform(world, c, &b, run, climbs);
            break;
        case PHYSICS_COMMAND_VELOCITY:
            phys_apply_velocity(world, c, &b);
            break;
        case PHYSICS_COMMAND_POINT_SPEED:
            phys_apply_point_speed(world, c, &b);
            break;
        case PHYSICS_COMMAND_WAKE:
            phys_body_wake(world, &b);
            break;
        case PHYSICS_COMMAND_SLEEP:
            physics_body_sleep(world, index);
            break;
        case PHYSICS_COMMAND_DESTROY_BODY:
            phys_apply_destroy(world, &b);
            break;
        case PHYSICS_COMMAND_IMPULSE:
            phys_apply_impulse(world, c, &b);
            break;
        case PHYSICS_COMMAND_FORCE:
            phys_apply_force(world, c, &b);
            break;
        case PHYSICS_COMMAND_LOCKS:
            phys_apply_locks(world, c, &b);
            break;
        case PHYSICS_COMMAND_MASS:
            return phys_apply_mass(world, c, next, &b);
        case PHYSICS_COMMAND_SPEED_CAPS:
            phys_apply_speed_caps(world, c, &b);
            break;
        default:
            world->step.rejected_commands++;
            break;
    }
    return consumed;
}

u32 physics_command_apply(PhysicsWorld* world, const PhysicsCommand* c, const PhysicsCommand* next, const Allocator*) {
    return phys_command_apply_run(world, c, next, nullptr, nullptr);
}

// ---- Stage 1's command part ----

// The apply order is body order, and the records a command reads lie wherever their last writers
// (other lanes, in the last step's stages) left them: the fetches of the commands a few places
// ahead are started while this one applies, each stage reading only what the one before fetched.
// Only hints: a command applied in between may change what they point at.
static void phys_command_prefetch(const PhysicsWorld* world, const PhysicsCommand* c, const PhysicsMoveRun* run,
                                  u32 stage) {
    u32 index = c->handle_low;
    if (c->kind >= PHYSICS_COMMAND_CREATE_JOINT && c->kind <= PHYSICS_COMMAND_JOINT_SETTINGS) return;
    if (index >= world->handle_count) return;
    const PhysicsBodyHandleEntry* e = &world->handles[index];
    if (stage == 0) {
        __builtin_prefetch(e);
        if (run->count) __builtin_prefetch(run->boxes);
        return;
    }
    if (stage == 1) {
        if (e->set >= 0 && (u32)e->set < world->solver_set_count) {
            const char* sim = (const char*)&world->solver_sets[e->set].body_sims[e->row];
            prefetch_for_write(sim);
            prefetch_for_write(sim + sizeof(SolverBodyPose) - 1);
        }
        if (run->count) {
            __builtin_prefetch(&world->shape_proxies[run->boxes[0].shape]);
            prefetch_for_write(&world->fat_aabbs[run->boxes[0].shape]);
        }
        return;
    }
    if (!run->count) return;
    i32 proxy = world->shape_proxies[run->boxes[0].shape];
    if (proxy < 0) return;  // none, or in the static tree
    const PhysTree* tree = &world->awake_tree;
    if (stage == 2) {
        __builtin_prefetch(&tree->proxies[proxy].node);
        return;
    }
    u32 node = tree->proxies[proxy].node;
    if (node >= tree->node_count) return;
    prefetch_for_write(&tree->nodes[node]);
    __builtin_prefetch(&tree->parents[node]);
}

// The handles of this step's kinematic moves, sorted by index then generation, without repeats.
static u32 phys_kinematic_set(PhysicsWorld* world, const PhysicsCommand* commands, u32 count, u64* out, u64* scratch) {
    u32 n = 0;
    for (u32 i = 0; i < count; i++)
        if (commands[i].kind == PHYSICS_COMMAND_VELOCITY && commands[i].sub == 1) {
            PhysicsHandle h = physics_command_handle(&commands[i]);
            out[n++] = ((u64)(u32)h << 32) | (h >> 32);
        }
    for (u32 s = 0; s < world->slot_count; s++) {
        const PhysicsThreadSlot* slot = &world->slots[s];
        for (u32 i = 0; i < slot->kinematic_count; i++) {
            PhysicsHandle h = slot->kinematic[i];
            out[n++] = ((u64)(u32)h << 32) | (h >> 32);
        }
    }
    RadixSortDesc desc = {};
    RadixSortResult sorted;
    radix_sort_auto_u64(&sorted, out, nullptr, scratch, nullptr, n, &desc);
    const u64* keys = (const u64*)sorted.keys;
    u32 unique = 0;
    for (u32 i = 0; i < n; i++)
        if (unique == 0 || keys[i] != out[unique - 1]) out[unique++] = keys[i];
    // Back to handles: index low, generation high.
    for (u32 i = 0; i < unique; i++) out[i] = (out[i] >> 32) | ((u64)(u32)out[i] << 32);
    return unique;
}

static u32 phys_kinematic_has(const u64* set, u32 count, PhysicsHandle h) {
    u64 key = ((u64)(u32)h << 32) | (h >> 32);
    u32 lo = 0, hi = count;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        u64 k = ((u64)(u32)set[mid] << 32) | (set[mid] >> 32);
        if (k < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < count && set[lo] == h;
}

// Applies the commands [begin, end) of n in apply order (`commands` and `runs` a pointer each);
// `moves`: they only move awake bodies held by the awake tree (1, or 2 when other lanes apply
// others of them at once).
static void phys_commands_apply_range(PhysicsWorld* world, const PhysicsCommand* const* commands,
                                      const PhysicsMoveRun* const* runs, u32 begin, u32 end, u32 n, u32 moves) {
    static const u32 ahead[4] = {8, 4, 2, 1};
    PhysClimbs climbs;
    climbs.count = 0;
    climbs.shared = moves == 2;
    climbs.marks_below = world->awake_tree.ordered;
    for (u32 i = begin; i < end;) {
        const PhysicsCommand* next = i + 1 < n ? commands[i + 1] : nullptr;
        for (u32 stage = 0; stage < 4; stage++) {
            u32 j = i + ahead[stage];
            if (j < end) phys_command_prefetch(world, commands[j], runs[j], stage);
        }
        i += phys_command_apply_run(world, commands[i], next, runs[i], moves ? &climbs : nullptr);
    }
    if (climbs.count) phys_climbs_flush(world, &climbs);
}

// Commands a chunk of a shared apply; a chunk begins where a body's commands begin, at or after
// its even share, so that each body's commands are applied in order by one lane.
constexpr u32 PHYS_APPLY_CHUNK = 64;

static u32 phys_apply_bound(const u64* keys, u32 n, u32 at) {
    while (at > 0 && at < n && (keys[at] >> 32) == (keys[at - 1] >> 32)) at++;
    return at;
}

// Moves applied straight from the slots that prepared and sorted them: chunk c of k takes, from
// every slot, the commands of the bodies of indices [first + c span / k, first + (c + 1) span / k),
// merged a batch at a time (ties to the lower slot, as one stable sort of the slots in order).
// Bodies of different indices touch different records, so the chunks may apply in any order; on
// one lane the whole range is one chunk. `moves` as for phys_commands_apply_range.
struct PhysApplySlots {
    u32 first;
    u32 span;
    u32 count;
    u32 held[64];
};

static u32 phys_keys_lower_bound(const u64* keys, u32 n, u64 key) {
    u32 lo = 0;
    while (n) {
        u32 half = n / 2;
        if (keys[lo + half] < key) {
            lo += half + 1;
            n -= half + 1;
        } else {
            n = half;
        }
    }
    return lo;
}

static void phys_apply_slots_chunk(PhysicsWorld* world, const PhysApplySlots* m, u32 c, u32 k, u32 moves) {
    u64 lo = (u64)(m->first + (u32)((u64)c * m->span / k)) << 32;
    u64 hi = c + 1 == k ? ~0ull : (u64)(m->first + (u32)((u64)(c + 1) * m->span / k)) << 32;
    const PhysicsThreadSlot* slots[64];
    u32 at[64], end[64], count = m->count;
    for (u32 h = 0; h < count; h++) {
        const PhysicsThreadSlot* slot = &world->slots[m->held[h]];
        slots[h] = slot;
        at[h] = phys_keys_lower_bound(slot->move_keys, slot->command_count, lo);
        end[h] = phys_keys_lower_bound(slot->move_keys, slot->command_count, hi);
    }
    constexpr u32 BATCH = 128;
    const PhysicsCommand* commands[BATCH];
    const PhysicsMoveRun* runs[BATCH];
    for (;;) {
        u32 filled = 0;
        for (; filled < BATCH; filled++) {
            u32 best = count;
            u64 least = ~0ull;
            for (u32 h = 0; h < count; h++)
                if (at[h] < end[h] && slots[h]->move_keys[at[h]] < least) best = h, least = slots[h]->move_keys[at[h]];
            if (best == count) break;
            u32 i = slots[best]->move_order[at[best]++];
            commands[filled] = (const PhysicsCommand*)slots[best]->commands + i;
            runs[filled] = (const PhysicsMoveRun*)slots[best]->move_runs + i;
        }
        if (!filled) return;
        phys_commands_apply_range(world, commands, runs, 0, filled, filled, moves);
    }
}

u32 physics_step_commands_share(PhysicsWorld* world, u64 stamp, u32 lane, u32 lanes) {
    if (__atomic_load_n(&world->apply_open, __ATOMIC_ACQUIRE) != stamp) return 0;
    u32 n = world->apply_count, k = world->apply_chunk_count;
    if (__atomic_load_n(&world->apply_applied, __ATOMIC_ACQUIRE) == k) return 0;
    const PhysicsCommand* const* all = (const PhysicsCommand* const*)world->apply_commands;
    const PhysicsMoveRun* const* runs = (const PhysicsMoveRun* const*)world->apply_runs;
    const PhysApplySlots* from_slots = (const PhysApplySlots*)world->apply_slots;
    u32 last = 0;
    u32 won = physics_claim_chunks(world, PHYSICS_ROW_APPLY, stamp, k, lane, lanes, nullptr, [&](u32 c, u32) {
        if (from_slots) {
            phys_apply_slots_chunk(world, from_slots, c, k, 2);
        } else {
            u32 begin = phys_apply_bound(world->apply_keys, n, (u32)((u64)c * n / k));
            u32 end = phys_apply_bound(world->apply_keys, n, (u32)((u64)(c + 1) * n / k));
            phys_commands_apply_range(world, all, runs, begin, end, n, 2);
        }
        if (__atomic_add_fetch(&world->apply_applied, 1u, __ATOMIC_ACQ_REL) == k) {
            world->pending_count = 0;
            last = 1;
        }
    });
    return last ? 2 : won != 0;
}

// Applies the n commands in apply order (`keys` their sorted keys), or, for a batch of moves on
// more than one lane, opens their apply to the lanes of phase `stamp` and returns 1.
static u32 phys_apply_chunks(const PhysicsWorld* world, u32 n, u32 moves, u32 lanes) {
    u32 chunks = (n + PHYS_APPLY_CHUNK - 1) / PHYS_APPLY_CHUNK;
    if (chunks > world->claim_width) chunks = world->claim_width;
    return moves && lanes > 1 && chunks >= 2 ? chunks : 0;
}

static void phys_apply_share_open(PhysicsWorld* world, const PhysicsCommand* const* commands,
                                  const PhysicsMoveRun* const* runs, const u64* keys, const PhysApplySlots* from_slots,
                                  u32 n, u32 chunks, u64 stamp) {
    world->apply_commands = commands;
    world->apply_runs = runs;
    world->apply_keys = keys;
    world->apply_slots = from_slots;
    world->apply_count = n;
    world->apply_chunk_count = chunks;
    world->apply_applied = 0;
    __atomic_store_n(&world->apply_open, stamp, __ATOMIC_RELEASE);
}

static u32 phys_commands_open(PhysicsWorld* world, const PhysicsCommand* const* commands,
                              const PhysicsMoveRun* const* runs, const u64* keys, u32 n, u32 moves, u32 lanes,
                              u64 stamp) {
    if (moves) world->solver_sets[1].snapshot_version = 0;  // what each move would mark
    if (u32 chunks = phys_apply_chunks(world, n, moves, lanes)) {
        phys_apply_share_open(world, commands, runs, keys, nullptr, n, chunks, stamp);
        return 1;
    }
    phys_commands_apply_range(world, commands, runs, 0, n, n, moves);
    world->pending_count = 0;
    return 0;
}

// A step whose commands are all moves that their lanes prepared and sorted before the barrier
// (no kinematic bodies, no sensors): applied from the slots where they were pushed, shared by the
// lanes a chunk at a time, or on one lane as one chunk.
static u32 phys_commands_merge_prepared(PhysicsWorld* world, const Allocator* allocator, u32 n, u32 lanes, u64 stamp) {
    PhysicsStepState* st = &world->step;
    st->command_count = n;
    st->kinematic_count = 0;
    world->solver_sets[1].snapshot_version = 0;  // what each move would mark
    PhysApplySlots* from = (PhysApplySlots*)allocator->alloc(allocator->user, sizeof(PhysApplySlots), 8, 0);
    u32 first = ~0u, last = 0;
    from->count = 0;
    for (u32 s = 0; s < world->slot_count; s++) {
        PhysicsThreadSlot* slot = &world->slots[s];
        slot->move_count = 0;
        if (!slot->command_count) continue;
        from->held[from->count++] = s;
        u32 low = (u32)(slot->move_keys[0] >> 32), high = (u32)(slot->move_keys[slot->command_count - 1] >> 32);
        if (low < first) first = low;
        if (high > last) last = high;
    }
    from->first = first;
    from->span = last - first + 1;
    if (u32 chunks = phys_apply_chunks(world, n, 1, lanes)) {
        phys_apply_share_open(world, nullptr, nullptr, nullptr, from, n, chunks, stamp);
        return 1;
    }
    phys_apply_slots_chunk(world, from, 0, 1, 1);
    world->pending_count = 0;
    return 0;
}

u32 physics_step_commands(PhysicsWorld* world, const Allocator* allocator, u32 lanes, u64 stamp) {
    PhysicsStepState* st = &world->step;
    physics_proxy_add_batches(world);
    u32 gathered = 0, kinematic_entries = 0;
    for (u32 s = 0; s < world->slot_count; s++) {
        gathered += world->slots[s].command_count;
        kinematic_entries += world->slots[s].kinematic_count;
    }
    st->command_count = 0;
    if (gathered == 0 && kinematic_entries == 0 && st->kinematic_count == 0) {
        world->pending_count = 0;
        return 0;
    }
    u32 prepared = st->kinematic_count == 0 && kinematic_entries == 0 && world->sensor.count == 0;
    u32 held = 0;
    for (u32 s = 0; s < world->slot_count && prepared; s++) {
        const PhysicsThreadSlot* slot = &world->slots[s];
        if (!slot->command_count) continue;
        held++;
        prepared = slot->move_count == slot->command_count && slot->move_step == st->stamp_base && slot->move_shared &&
                   slot->move_keys;
    }
    if (prepared && held <= 64) return phys_commands_merge_prepared(world, allocator, gathered, lanes, stamp);
    u32 room = st->kinematic_count + gathered + 1;
    PhysicsCommand* commands = (PhysicsCommand*)allocator->alloc(allocator->user, sizeof(PhysicsCommand) * room, 16, 0);
    u32 stops_room = st->kinematic_count;
    PhysicsCommand* copied = commands + stops_room;
    // The prepared moves beside the commands: a slot's runs count when its lane made them for this
    // step and its buffer holds what they were made for.
    PhysicsMoveRun* runs = (PhysicsMoveRun*)allocator->alloc(allocator->user, sizeof(PhysicsMoveRun) * room, 8, 1);
    PhysicsMoveRun* copied_runs = runs + stops_room;
    u32 k = 0, moves = world->sensor.count == 0;
    for (u32 s = 0; s < world->slot_count; s++) {
        PhysicsThreadSlot* slot = &world->slots[s];
        if (slot->command_count) {
            __builtin_memcpy(copied + k, slot->commands, sizeof(PhysicsCommand) * slot->command_count);
            u32 prepared = slot->move_count == slot->command_count && slot->move_step == st->stamp_base;
            if (prepared)
                __builtin_memcpy(copied_runs + k, slot->move_runs, sizeof(PhysicsMoveRun) * slot->command_count);
            moves &= prepared && slot->move_shared;
        }
        slot->move_count = 0;
        k += slot->command_count;
    }
    u32 set_room = gathered + kinematic_entries + 1;
    u64* set = (u64*)allocator->alloc(allocator->user, sizeof(u64) * set_room * 2, 8, 0);
    u32 set_count = phys_kinematic_set(world, copied, gathered, set, set + set_room);
    // Bodies driven kinematically last step and not this one stop: their zero velocity goes first.
    u32 stops = 0;
    for (u32 i = 0; i < st->kinematic_count; i++)
        if (!phys_kinematic_has(set, set_count, st->kinematic[i])) stops++;
    PhysicsCommand* all = copied - stops;
    const PhysicsMoveRun* all_runs = copied_runs - stops;
    u32 w = 0;
    for (u32 i = 0; i < st->kinematic_count; i++)
        if (!phys_kinematic_has(set, set_count, st->kinematic[i]))
            all[w++] = physics_command_make(st->kinematic[i], PHYSICS_COMMAND_VELOCITY, 0);
    if (set_count > st->kinematic_capacity)
        st->kinematic = (PhysicsHandle*)physics_array_grow(world, st->kinematic, 0, &st->kinematic_capacity, set_count,
                                                           sizeof(PhysicsHandle));
    if (set_count) __builtin_memcpy(st->kinematic, set, sizeof(u64) * set_count);
    st->kinematic_count = set_count;

    u32 n = stops + gathered;
    st->command_count = n;
    u64* keys = (u64*)allocator->alloc(allocator->user, sizeof(u64) * 2 * (n ? n : 1), 8, 0);
    u32* order = (u32*)allocator->alloc(allocator->user, sizeof(u32) * 2 * (n ? n : 1), 4, 0);
    RadixSortResult sorted;
    phys_commands_sort(&sorted, all, n, keys, order);
    // Moves of awake bodies only (no stops either, and no sensors to tell) are applied as a batch
    // (their leaves written together); with more lanes, by the lanes waiting for this stage, each
    // body's moves on one lane, the last of them ending the command part.
    moves &= stops == 0 && n > 0;
    const PhysicsCommand** in_order =
        (const PhysicsCommand**)allocator->alloc(allocator->user, sizeof(void*) * (n ? n : 1), 8, 0);
    const PhysicsMoveRun** runs_in_order =
        (const PhysicsMoveRun**)allocator->alloc(allocator->user, sizeof(void*) * (n ? n : 1), 8, 0);
    for (u32 i = 0; i < n; i++) {
        in_order[i] = &all[sorted.values[i]];
        runs_in_order[i] = &all_runs[sorted.values[i]];
    }
    return phys_commands_open(world, in_order, runs_in_order, (const u64*)sorted.keys, n, moves, lanes, stamp);
}

}  // namespace QV_LEVEL_NS
