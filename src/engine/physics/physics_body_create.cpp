// physics_body_create.cpp: bodies into the world (see physics_body_create.h).
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// NaN is the only value that differs from itself. This relies on strict floating-point rules and
// would fold to false under fast-math.
static u32 phys_quat_has_nan(quat q) {
    return q.x != q.x || q.y != q.y || q.z != q.z || q.w != q.w;
}

// A rotation read from a description: the identity when any component is NaN.
static quat phys_desc_rotation(quat q) {
    return phys_quat_has_nan(q) ? physics_quat_identity() : q;
}

static i32 phys_finite_v3(v3 v) {
    return physics_values_finite(&v.x, 3);
}

// The geometry a shape kind reads, finite and of sizes 0 or more (a hull's scale above 0).
static i32 phys_shape_geometry_ok(const Collider* c) {
    // Mesh and terrain kinds fall to the default and are refused; phys_shape_desc_ok deals with
    // both before it calls here.
    switch (c->type) {
        case ColliderType_Sphere:
            return phys_finite_v3(c->sphere.center) && physics_values_finite(&c->sphere.radius, 1) &&
                   c->sphere.radius >= 0.0f;
        case ColliderType_Capsule:
            return phys_finite_v3(c->capsule.point_a) && phys_finite_v3(c->capsule.point_b) &&
                   physics_values_finite(&c->capsule.radius, 1) && c->capsule.radius >= 0.0f;
        case ColliderType_Box: {
            v3 h = c->box.half_size;
            return phys_finite_v3(c->box.center) && phys_finite_v3(h) && h.x >= 0.0f && h.y >= 0.0f && h.z >= 0.0f;
        }
        case ColliderType_Hull:
            return c->hull.hull && physics_values_finite(&c->hull.scale, 1) && c->hull.scale > 0.0f;
        default:
            return 0;
    }
}

// The rotation is tested after NaN has been replaced by the identity, so a NaN rotation passes
// while an infinite one is refused.
static i32 phys_shape_desc_ok(const PhysicsShapeDesc* s, u32 type) {
    quat q = phys_desc_rotation(s->rotation);
    f32 values[9] = {s->position.x, s->position.y, s->position.z, q.x, q.y, q.z, q.w, s->material.friction,
                     s->material.restitution};
    if (!physics_values_finite(values, 9) || !physics_values_finite(&s->density, 1) || s->density < 0.0f) return 0;
    // A mesh takes precedence over the collider, which is then not checked at all. phys_shape_fill
    // makes the same choice.
    if (s->mesh) return type != PHYSICS_BODY_DYNAMIC;
    if (s->collider.type == ColliderType_Terrain)
        return type == PHYSICS_BODY_STATIC && physics_terrain_valid(&s->collider.terrain);
    return phys_shape_geometry_ok(&s->collider);
}

// The gate in front of preparation and insertion, which do not test these things again. It stops
// at the first problem, logs it under the caller's name and returns 0.
i32 physics_body_desc_check(const PhysicsBodyDesc* d, const char* caller) {
    if (d->type > PHYSICS_BODY_DYNAMIC || (d->shape_count && !d->shapes)) {
        PHYSICS_LOG(OS_LOG_ERROR, "%: bad type or shape list", fmt_arg(caller));
        return 0;
    }
    // Locks are six bits, so 63 locks everything and 64 is out of range.
    if (d->locks >= 64 || d->mass_override > 2) {
        PHYSICS_LOG(OS_LOG_ERROR, "%: bad locks or mass override", fmt_arg(caller));
        return 0;
    }
    // Mass data is tested only when it will be used, so other bodies may leave it unset.
    if (d->type == PHYSICS_BODY_DYNAMIC && d->mass_override != 0 && !physics_mass_data_valid(&d->mass_data)) {
        PHYSICS_LOG(OS_LOG_ERROR, "%: the mass data is not finite, non-negative and of non-negative determinant",
                    fmt_arg(caller));
        return 0;
    }
    quat q = phys_desc_rotation(d->rotation);
    f32 values[16] = {d->position.x,         d->position.y,         d->position.z,         q.x,
                      q.y,                   q.z,                   q.w,                   d->linear_velocity.x,
                      d->linear_velocity.y,  d->linear_velocity.z,  d->angular_velocity.x, d->angular_velocity.y,
                      d->angular_velocity.z, d->linear_damping,     d->angular_damping,    d->gravity_scale};
    if (!physics_values_finite(values, 16)) {
        PHYSICS_LOG(OS_LOG_ERROR, "%: a position, rotation, velocity, damping or gravity scale is not finite",
                    fmt_arg(caller));
        return 0;
    }
    for (u32 i = 0; i < d->shape_count; i++) {
        if (phys_shape_desc_ok(&d->shapes[i], d->type)) continue;
        PHYSICS_LOG(OS_LOG_ERROR,
                    "%: shape % is not a sphere, capsule, box, hull, a non-dynamic body's v2 mesh or a static body's "
                    "cooked terrain",
                    fmt_arg(caller), fmt_arg(i));
        return 0;
    }
    return 1;
}

// Position, rotation, gravity scale and damping; no mass yet.
static void phys_desc_sim(const PhysicsBodyDesc* d, SolverBodyPose* sim) {
    *sim = SolverBodyPose{};
    sim->position = d->position;
    sim->rotation = phys_desc_rotation(d->rotation);
    // A zero scale reads as "not set" and becomes 1, so a cleared description falls normally. A
    // body without gravity has to ask through no_gravity.
    sim->gravity_scale = d->no_gravity ? 0.0f : (d->gravity_scale == 0.0f ? 1.0f : d->gravity_scale);
    sim->linear_damping = d->linear_damping;
    sim->angular_damping = d->angular_damping;
}

// Needs local_center, so it runs after the mass data is stored. Without mass data local_center is
// zero and the centre equals the position.
static void phys_desc_center(SolverBodyPose* sim) {
    sim->center = physics_vec3_add(sim->position, physics_quat_rotate_normalized(sim->rotation, sim->local_center));
}

static void phys_desc_state(const PhysicsBodyDesc* d, const SolverBodyPose* sim, u32 lock_flags, SolverBodyState* state) {
    *state = SolverBodyState{};
    // A static body keeps zero velocity whatever its description says. Locked axes are filtered
    // here, so they start with no speed.
    if (d->type != PHYSICS_BODY_STATIC) {
        state->v = physics_lock_linear(lock_flags, d->linear_velocity);
        state->w = physics_lock_angular(lock_flags, d->angular_velocity);
    }
    // The inverse mass is copied from the sim, which must have its mass data by now.
    state->inv_mass = sim->inv_mass;
    state->dq = physics_quat_identity();
}

// Turns a checked description into a record that does not touch the world, which is why it can run
// on any thread. The order matters: locks, then mass, then extents, centre and state, each reading
// what the step before stored.
void physics_body_desc_prepare(const PhysicsBodyDesc* d, PhysicsPreparedBody* out) {
    *out = PhysicsPreparedBody{};
    out->type = d->type;
    out->user_data = d->user_data;
    // The comparison is also false for NaN, so zero, negative and NaN thresholds all become 0.05.
    out->sleep_threshold = d->sleep_threshold > 0.0f ? d->sleep_threshold : 0.05f;
    out->never_sleep = d->never_sleep ? 1 : 0;
    // Starting asleep is dropped for static bodies and for those that may never sleep.
    out->start_asleep = d->start_asleep && d->type != PHYSICS_BODY_STATIC && !d->never_sleep;
    out->shape_count = d->shape_count;
    phys_desc_sim(d, &out->sim);
    // Set before the mass data is stored, because physics_mass_data_store takes these flags.
    out->sim.flags = d->type == PHYSICS_BODY_STATIC ? 0 : d->locks << SOLVER_BODY_LOCK_SHIFT;
    // The body index is not known yet; physics_body_insert fills it in.
    out->mass_row.body = PHYSICS_NONE;
    if (d->type == PHYSICS_BODY_DYNAMIC) {
        PhysicsMassData data;
        physics_body_mass_resolve(d, &data);
        physics_mass_data_store(&out->sim, &out->mass_row, &data, out->sim.flags);
        out->mass = data.mass;
        // 0 stands for no limit given; negative and NaN values are reduced to it.
        out->mass_row.max_linear_speed = d->max_linear_speed > 0.0f ? d->max_linear_speed : 0.0f;
        out->mass_row.max_angular_speed = d->max_angular_speed > 0.0f ? d->max_angular_speed : 0.0f;
    }
    // Extents are measured about local_center, so the mass has to be resolved first.
    physics_body_extents(d->shapes, d->shape_count, out->sim.local_center, &out->mass_row.extent,
                         &out->mass_row.min_extent);
    phys_desc_center(&out->sim);
    phys_desc_state(d, &out->sim, out->sim.flags, &out->state);
}

// Fills solver rows directly from a description, without a world. Unlike physics_body_desc_prepare
// it passes no lock flags and computes no extents or speed limits.
void physics_body_desc_to_sim(const PhysicsBodyDesc* d, SolverBodyPose* sim, PhysicsBodyMass* mass_row,
                              SolverBodyState* state) {
    phys_desc_sim(d, sim);
    *mass_row = PhysicsBodyMass{};
    if (d->type == PHYSICS_BODY_DYNAMIC) {
        PhysicsMassData data;
        physics_body_mass_resolve(d, &data);
        physics_mass_data_store(sim, mass_row, &data, 0);
    }
    phys_desc_center(sim);
    phys_desc_state(d, sim, 0, state);
    // Comes last because phys_desc_state clears the whole state.
    state->flags = d->type == PHYSICS_BODY_DYNAMIC ? (u32)SOLVER_BODY_DYNAMIC : 0u;
}

// The radius a shape's contact margin grows from.
static f32 phys_shape_margin_radius(const Collider* c, u32 mesh) {
    // With the factor of 0.125 in phys_shape_fill, 0.4 gives exactly the 0.05 cap.
    if (mesh) return 0.4f;
    switch (c->type) {
        case ColliderType_Sphere:
            return c->sphere.radius;
        case ColliderType_Capsule:
            // Half the segment plus the radius: end points 1 apart with radius 0.25 give 0.75.
            return 0.5f * physics_vec3_dist(c->capsule.point_a, c->capsule.point_b) + c->capsule.radius;
        case ColliderType_Box:
            return physics_vec3_len(c->box.half_size);
        case ColliderType_Hull:
            return c->hull.hull->centroid_radius * c->hull.scale;
        default:
            return 0.4f;
    }
}

// Fills a freshly allocated shape record and pushes it at the head of its body's list. The key is
// the shape's position in the description.
static void phys_shape_fill(PhysicsWorld* world, u32 shape, u32 body, u32 key, u32 type, const PhysicsShapeDesc* d) {
    PhysicsShapeRecord* s = &world->shapes[shape];
    const Collider* c = &d->collider;
    if (d->mesh) {
        s->kind = ColliderType_TriMesh;
        // Meshes, hulls and terrain are kept as table indices rather than inline; only the simple
        // kinds copy their numbers into geometry.
        s->geometry[0] = physics_geometry_intern(world, d->mesh);
    } else {
        s->kind = c->type;
        if (c->type <= ColliderType_Box) __builtin_memcpy(s->geometry, &c->sphere, sizeof s->geometry);
        if (c->type == ColliderType_Terrain) s->geometry[0] = physics_terrain_table_add(world, &c->terrain);
    }
    s->local_position = d->position;
    s->local_rotation = phys_desc_rotation(d->rotation);
    s->friction = d->material.friction;
    s->restitution = d->material.restitution;
    // The default of category 1 colliding with everything applies only when both are 0. A category
    // of 4 with mask 0 is kept as given.
    u32 unset = d->filter.category == 0 && d->filter.mask == 0;
    s->category = unset ? 1u : d->filter.category;
    s->mask = unset ? 0xFFFFFFFFu : d->filter.mask;
    s->group = d->filter.group;
    s->body = body;
    s->next_shape = world->cold[body].first_shape;
    s->key = key;
    s->shape_flags = (d->contact_events ? 1u : 0u) | (d->hit_events ? 2u : 0u) | (d->sensor ? PHYSICS_SHAPE_SENSOR : 0u) |
                     (d->sensor_events ? PHYSICS_SHAPE_SENSOR_EVENTS : 0u);
    // The test reads the record's flags, so it has to follow their assignment.
    if (physics_shape_is_sensor(s)) physics_sensor_create(world, shape);
    // An eighth of the radius, at most 0.05: a sphere of radius 0.2 gets 0.025, one of radius 2
    // gets 0.05. Static bodies get 0.02 whatever their size.
    f32 margin = physics_minf(phys_shape_margin_radius(c, d->mesh != nullptr) * 0.125f, 0.05f);
    s->margin = type == PHYSICS_BODY_STATIC ? 0.02f : margin;
    if (!d->mesh && c->type == ColliderType_Box) {
        // A box has no interned geometry, so it passes -1 and is described by its centre and half
        // size. A hull passes its index and carries its uniform scale in x.
        s->hull_entry = (i32)physics_hull_cache_acquire(world, -1, c->box.center, c->box.half_size);
    } else if (!d->mesh && c->type == ColliderType_Hull) {
        i32 hull = (i32)physics_geometry_intern(world, c->hull.hull);
        s->hull_entry = (i32)physics_hull_cache_acquire(world, hull, v3{0, 0, 0}, v3{c->hull.scale, 0, 0});
    }
    world->cold[body].first_shape = (i32)shape;
}

// Gives a prepared body its index, shapes and handle, and parks it in the pending array with a
// create command. It does not enter a solver set here. The description must have passed
// physics_body_desc_check. Set batched when the caller will build subtrees for it.
PhysicsHandle physics_body_insert(PhysicsWorld* world, const PhysicsPreparedBody* b, const PhysicsShapeDesc* shapes,
                                  u32 batched) {
    u32 index = physics_body_index_alloc(world);
    // Generation 0 means no body, so a slot used for the first time starts at 1. That keeps 0 free
    // as the failure value.
    if (world->handles[index].generation == 0) world->handles[index].generation = 1;
    PhysicsBodyCold* cold = &world->cold[index];
    *cold = PhysicsBodyCold{};
    cold->type = b->type;
    cold->first_shape = -1;
    cold->mass = b->mass;
    cold->user_data = b->user_data;
    cold->contact_head = -1;
    cold->island = -1;
    cold->island_row = -1;
    cold->sleep_threshold = b->sleep_threshold;
    // Bit 0 means the body may sleep; physics_body_info reports it.
    cold->flags = b->never_sleep ? 0u : 1u;
    cold->joint_head = -1;
    cold->vehicle_head = -1;
    world->move_index[index] = -1;
    // Last to first, each pushed at the head: the list ends up in description order.
    for (u32 i = b->shape_count; i-- > 0;)
        phys_shape_fill(world, physics_shape_alloc(world), index, i, b->type, &shapes[i]);
    cold->shape_count = b->shape_count;

    u32 row = world->pending_count;
    // Growing may move the array, so the row pointer is taken only afterwards.
    world->pending = physics_array_grow(world, world->pending, row, &world->pending_capacity, row + 1,
                                        sizeof(PhysicsPendingBody));
    PhysicsPendingBody* p = &((PhysicsPendingBody*)world->pending)[row];
    p->sim = b->sim;
    p->mass_row = b->mass_row;
    // Overwrites the PHYSICS_NONE left by preparation, now that the index exists.
    p->mass_row.body = index;
    p->state = b->state;
    p->start_asleep = b->start_asleep;
    p->batched = batched;
    world->pending_count = row + 1;
    // From here the handle resolves, and its row means a pending row until the set changes.
    world->handles[index].set = PHYSICS_SET_PENDING;
    world->handles[index].row = row;

    PhysicsHandle handle = physics_body_handle(world, index);
    // The command carries the pending row, so that row must stay where it is until the command is
    // carried out.
    PhysicsCommand create = physics_command_make(handle, PHYSICS_COMMAND_CREATE_BODY, row);
    physics_command_push(world, &create);
    return handle;
}

// Creates a single body at once and returns 0 if the description is refused. It is inserted
// unbatched, so no subtree is prebuilt for its shapes.
PhysicsHandle physics_body_create(::PhysicsWorld* handle, const PhysicsBodyDesc* desc) {
    if (!handle || !desc || !physics_body_desc_check(desc, "physics_body_create")) return 0;
    PhysicsWorld* world = physics_world_of(handle);
    PhysicsPreparedBody body;
    physics_body_desc_prepare(desc, &body);
    return physics_body_insert(world, &body, desc->shapes, 0);
}

}  // namespace QV_LEVEL_NS
