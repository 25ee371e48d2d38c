// physics_wheel_cast.cpp: the wheels' ground casts: one ray per wheel along its suspension, the
// candidate cache of the step's first substep and the cached mesh leaves (see physics_vehicle.h).
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// One wheel's cast.
struct WheelCastContext {
    PhysicsWorld* world;
    // Null also tells physics_shape_world_pose to read the world's shape poses instead of building
    // them from solver state.
    const SolverBodyState* bodies;  // null at substep 0
    u32 chassis;
    // A second body to leave out, PHYSICS_NONE for none. Unlike the chassis it changes within one
    // update: the ground body is skipped in the general pass and then cast on its own.
    u32 skip_body;
    u32 category, mask;  // the vehicle's filter with its default
    // World space. The ray carries its full length, so a fraction of 1 is its far end.
    v3 origin, ray, up;
    f32 cos_max_slope;
    // Starts at 1 and only shrinks. best_shape and best_normal belong to the hit at this fraction,
    // and best_shape stays PHYSICS_NONE until there is one.
    f32 best_fraction;
    u32 best_shape;
    v3 best_normal;
    PhysicsWheel* wheel;  // the wheel whose cache the candidate walk fills
    // World bounds for the candidate queries, filled only when the cache is built.
    aabb box;
};

v3 physics_world_up(const PhysicsWorld* world) {
    f32 len = physics_vec3_len(world->gravity);
    // Without gravity there is no direction to oppose, so +Y is used. The negated test also
    // catches a NaN length.
    if (!(len > 0.0f)) return v3{0, 1, 0};
    return physics_vec3_scale(world->gravity, -1.0f / len);
}

void physics_stats_begin(PhysicsVehicleStats* stats, u64 stamp) {
    // A repeated call with the same stamp returns here, so casts counted earlier under that stamp
    // are kept.
    if (__atomic_load_n(&stats->stamp, __ATOMIC_RELAXED) == stamp) return;
    // The count is cleared before the stamp is published: lane 0 reads the count of a record
    // whose stamp is the step's, and a lane behind the others may start its record as lane 0 ends the step.
    stats->casts = 0;
    __atomic_store_n(&stats->stamp, stamp, __ATOMIC_RELEASE);
}

// A rotation times 1 / its length; all zero for a zero rotation.
static quat phys_rotation_unit(quat q) {
    f32 len_sq = physics_quat_dot(q, q);
    if (!(len_sq > 0.0f)) return quat{0, 0, 0, 0};
    f32 inv = 1.0f / physics_sqrtf(len_sq);
    return quat{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
}

// Centre of mass and rotation of a body at this substep: its step-start pose advanced by the
// state's changes when a state is given.
static void physics_body_substep_pose(const SolverBodyPose* sim, const SolverBodyState* state, v3* centre, quat* rotation) {
    *centre = sim->center;
    *rotation = sim->rotation;
    // dq multiplies from the left, so the change is applied on top of the step-start rotation. The
    // product is not normalised here; callers pass it through phys_rotation_unit.
    if (!state) return;
    *centre = physics_vec3_add(sim->center, state->dp);
    *rotation = physics_quat_mul(state->dq, sim->rotation);
}

// Both sides must accept each other. A shape with category and mask both 0 counts as category 1
// accepting everything: against category 2 with mask 1 it passes, with mask 2 it fails because 1 &
// 2 is 0.
static u32 phys_filter_passes(const PhysicsShapeRecord* s, u32 category, u32 mask) {
    u32 sc = s->category, sm = s->mask;
    if (sc == 0 && sm == 0) {
        sc = 1;
        sm = 0xFFFFFFFFu;
    }
    return (sm & category) != 0 && (sc & mask) != 0;
}

static void physics_shape_world_pose(const WheelCastContext* c, u32 shape, v3* position, quat* rotation) {
    PhysicsWorld* world = c->world;
    const PhysicsShapeRecord* s = &world->shapes[shape];
    const PhysicsBodyHandleEntry* e = &world->handles[s->body];
    // Only bodies in set 1 have a row in the solver state; for the others the world's pose is used
    // at every substep.
    if (!c->bodies || e->set != 1) {
        physics_world_shape_pose(world, shape, position, rotation);
        return;
    }
    const SolverBodyPose* sim = &world->solver_sets[1].body_sims[e->row];
    v3 centre;
    quat q;
    physics_body_substep_pose(sim, &c->bodies[e->row], &centre, &q);
    q = phys_rotation_unit(q);
    // The solver state moves the centre of mass, while shapes are placed relative to the body
    // origin, so the rotated local centre is taken off first.
    v3 origin = physics_vec3_sub(centre, physics_quat_rotate_unit(q, sim->local_center));
    *position = physics_vec3_add(origin, physics_quat_rotate_unit(q, s->local_position));
    *rotation = physics_quat_normalize(physics_quat_mul(q, s->local_rotation));
}

// Casts against one shape and records the hit in the context if it beats the best so far. Returns
// the new fraction, or max_fraction unchanged, so a tree cast can shorten its ray with the result.
static f32 physics_wheel_cast_shape(WheelCastContext* c, u32 shape, f32 max_fraction, const PhysicsWheel* wheel) {
    PhysicsWorld* world = c->world;
    const PhysicsShapeRecord* s = &world->shapes[shape];
    // The filter is tested again for cached candidates because skip_body can differ from one
    // substep to the next.
    if (s->body == c->chassis || s->body == c->skip_body || (s->shape_flags & PHYSICS_SHAPE_SENSOR) ||
        !phys_filter_passes(s, c->category, c->mask))
        return max_fraction;
    v3 position;
    quat rotation;
    physics_shape_world_pose(c, shape, &position, &rotation);
    // The ray moves into the shape's frame rather than the shape into the world. Rotation and
    // translation keep lengths, so the fraction holds in both frames and only the normal is
    // rotated back.
    quat inv = physics_quat_conj(rotation);
    v3 origin = physics_quat_rotate_unit(inv, physics_vec3_sub(c->origin, position));
    v3 ray = physics_quat_rotate_unit(inv, c->ray);
    v3 up = physics_quat_rotate_unit(inv, c->up);
    PhysicsHit hit;
    i32 got;
    if (s->kind == ColliderType_TriMesh) {
        const PhysicsMeshBlob* mesh = (const PhysicsMeshBlob*)(uintptr_t)world->geometry_refs[s->geometry[0]];
        // The leaf list holds node indices of one particular mesh, so it is used only when the
        // wheel's cached shape is this one.
        if (wheel && wheel->mesh_shape == shape)
            got = physics_ray_mesh_nodes(mesh, wheel->mesh_leaves, wheel->mesh_leaf_count, &origin, &ray, max_fraction,
                                         &up, c->cos_max_slope, &hit);
        else
            got = physics_ray_mesh_sloped(mesh, &origin, &ray, max_fraction, &up, c->cos_max_slope, &hit);
    } else if (s->kind == ColliderType_Terrain) {
        const TerrainCollider* terrain = &((const PhysicsTerrainEntry*)world->terrains)[s->geometry[0]].collider;
        got = physics_ray_terrain_sloped(terrain, &origin, &ray, max_fraction, &up, c->cos_max_slope, &hit);
    } else {
        Collider collider;
        physics_shape_geometry(world, s, &collider);
        got = physics_ray_convex(&collider, &origin, &ray, max_fraction, &hit);
        // The convex cast takes no slope limit, so a steep hit is dropped afterwards. With a limit
        // of 0.5, a normal 60 degrees or more from up is no ground.
        if (got && !(physics_vec3_dot(hit.normal, up) > c->cos_max_slope)) got = 0;
    }
    // Strict comparison: of two equal fractions the first one found stays, and a hit at exactly 1
    // is not taken.
    if (!got || !(hit.fraction < c->best_fraction)) return max_fraction;
    c->best_fraction = hit.fraction;
    c->best_shape = shape;
    c->best_normal = physics_quat_rotate_unit(rotation, hit.normal);
    return hit.fraction;
}

// Tree casts pass no wheel, so meshes found this way are searched whole and not through the cached
// leaves.
static f32 physics_wheel_cast_tree_callback(f32 fraction, u32, u64 shape, void* context) {
    return physics_wheel_cast_shape((WheelCastContext*)context, (u32)shape, fraction, nullptr);
}

// Leaf nodes of the mesh whose boxes meet `box` (mesh frame), at most 8; 0 past that.
static u32 phys_mesh_leaves_in(const PhysicsMeshBlob* mesh, aabb box, u32 out[8], u32* count) {
    const PhysMeshNode* nodes = phys_mesh_nodes(mesh);
    TempAllocScope scope;
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    // Going down leaves at most one waiting sibling per level, so the mesh depth bounds the stack.
    u32* stack = (u32*)scratch.alloc(scratch.user, sizeof(u32) * (mesh->depth + 1), 4, 0);
    u32 top = 0, found = 0, fits = 1;
    // A mesh without nodes gives a count of 0 and still succeeds.
    if (mesh->node_count) stack[top++] = 0;
    while (top && fits) {
        u32 i = stack[--top];
        for (;;) {
            const PhysMeshNode* node = &nodes[i];
            if (node->lower.x > box.max.x || node->lower.y > box.max.y || node->lower.z > box.max.z ||
                node->upper.x < box.min.x || node->upper.y < box.min.y || node->upper.z < box.min.z)
                break;
            // Low bits of 3 mark a leaf. Otherwise the first child is the next node and the upper
            // bits are the offset to the second: node 4 with data 21 pushes node 9 (21 >> 2 is 5)
            // and goes on to node 5.
            if ((node->data & 3u) == 3u) {
                if (found == 8) {
                    fits = 0;
                    break;
                }
                out[found++] = i;
                break;
            }
            stack[top++] = i + (node->data >> 2);
            i = i + 1;
        }
    }
    physics_scratch_end(&scope);
    *count = found;
    return fits;
}

// Gathers the shapes near one wheel for reuse in later substeps. Returns 1 to go on and 0 to stop.
static u32 physics_wheel_candidate_callback(u32, u64 user, void* context) {
    WheelCastContext* c = (WheelCastContext*)context;
    PhysicsWorld* world = c->world;
    u32 shape = (u32)user;
    const PhysicsShapeRecord* s = &world->shapes[shape];
    if (s->body == c->chassis || (s->shape_flags & PHYSICS_SHAPE_SENSOR) || !phys_filter_passes(s, c->category, c->mask))
        return 1;
    PhysicsWheel* wheel = c->wheel;
    // A seventh shape does not fit. The count of -1 marks the whole list unusable, and the wheel
    // falls back to tree casts.
    if (wheel->candidate_count == 6) {
        wheel->candidate_count = -1;
        return 0;
    }
    wheel->candidates[wheel->candidate_count++] = shape;
    // Leaves are kept for one mesh per wheel, and only for a body in set 0: they were chosen in
    // the mesh's frame and hold only while its pose stays put.
    if (s->kind == ColliderType_TriMesh && wheel->mesh_shape == PHYSICS_NONE && world->handles[s->body].set == 0) {
        v3 position;
        quat rotation;
        physics_world_shape_pose(world, shape, &position, &rotation);
        quat inv = physics_quat_conj(rotation);
        // The world box is turned into a mesh-frame box that encloses it: the centre is rotated
        // and the half sizes go through the absolute matrix. Half sizes of 1 turned 45 degrees
        // about Y become about 1.41, 1 and 1.41.
        v3 centre = physics_vec3_scale(physics_vec3_add(c->box.min, c->box.max), 0.5f);
        v3 half = physics_vec3_scale(physics_vec3_sub(c->box.max, c->box.min), 0.5f);
        v3 local = physics_quat_rotate_unit(inv, physics_vec3_sub(centre, position));
        f32 m[9];
        physics_quat_matrix_scaled(inv, 2.0f, m);
        v3 extent = {physics_absf(m[0]) * half.x + physics_absf(m[3]) * half.y + physics_absf(m[6]) * half.z,
                     physics_absf(m[1]) * half.x + physics_absf(m[4]) * half.y + physics_absf(m[7]) * half.z,
                     physics_absf(m[2]) * half.x + physics_absf(m[5]) * half.y + physics_absf(m[8]) * half.z};
        aabb box = {physics_vec3_sub(local, extent), physics_vec3_add(local, extent)};
        const PhysicsMeshBlob* mesh = (const PhysicsMeshBlob*)(uintptr_t)world->geometry_refs[s->geometry[0]];
        u32 count = 0;
        // If the leaves do not fit, the mesh remains a candidate and is cast whole, and a later
        // mesh may still take the slot.
        if (phys_mesh_leaves_in(mesh, box, wheel->mesh_leaves, &count)) {
            wheel->mesh_shape = shape;
            wheel->mesh_leaf_count = count;
        }
    }
    return 1;
}

// The outer box is stored as minimum x, y, z and then maximum x, y, z. Touching edges count as
// inside.
static u32 phys_box_inside(aabb inner, const f32 outer[6]) {
    return inner.min.x >= outer[0] && inner.min.y >= outer[1] && inner.min.z >= outer[2] && inner.max.x <= outer[3] &&
           inner.max.y <= outer[4] && inner.max.z <= outer[5];
}

// Casts the due wheels of one vehicle and stores the results in them. Substep 0 fills the
// candidate cache that later substeps of the same step read; a wheel without a valid cache uses
// the trees.
void physics_vehicle_update(PhysicsWorld* world, u32 index, v3 up, u32 substep, f32 step_time,
                            const SolverBodyState* bodies, PhysicsVehicleStats* stats) {
    PhysicsVehicle* v = physics_vehicle_at(world, index);
    if (v->state != 1) return;
    const PhysicsBodyHandleEntry* ce = &world->handles[v->chassis];
    if (ce->set != 1) return;
    const PhysicsSolverSet* awake = &world->solver_sets[1];
    const SolverBodyPose* sim = &awake->body_sims[ce->row];
    v3 centre;
    quat q;
    physics_body_substep_pose(sim, bodies ? &bodies[ce->row] : nullptr, &centre, &q);
    q = phys_rotation_unit(q);
    v3 body_origin = physics_vec3_sub(centre, physics_quat_rotate_unit(q, sim->local_center));
    // Category and mask both 0 mean the default filter, as for shapes.
    u32 whole = v->filter_category == 0 && v->filter_mask == 0;
    u32 category = whole ? 1u : v->filter_category, mask = whole ? 0xFFFFFFFFu : v->filter_mask;
    u32 substeps = world->substeps ? world->substeps : 1;
    u32 step_index = (u32)world->step.steps_done;
    // With a single substep nothing would reuse the list, so it is not built.
    u32 build_cache = substep == 0 && substeps >= 2;
    f32 linear = 0.0f, angular = 0.0f;
    if (build_cache) {
        const SolverBodyState* state = &awake->solver_bodies[ce->row];
        // Bound on the chassis's travel, plus a margin. With gravity 10, speed 30 and a step_time
        // of 1/60 this is about 0.003 + 0.5 + 0.05 = 0.553.
        linear = physics_vec3_len(world->gravity) * step_time * step_time + physics_vec3_len(state->v) * step_time + 0.05f;
        angular = physics_vec3_len(state->w) * step_time;
    }
    u32 phase = substep + substeps * step_index;
    PhysicsWheel* wheels = (PhysicsWheel*)v->wheels;
    for (u32 k = 0; k < v->wheel_count; k++) {
        // Spreads the casts over substeps. With interval 2, phase 13 casts wheels 1 and 3 and
        // skips 0 and 2, which keep their previous results. Intervals 0 and 1 cast every time.
        if (v->cast_interval >= 2 && (phase + k) % v->cast_interval != 0) continue;
        PhysicsWheel* w = &wheels[k];
        const PhysicsWheelSettings* st = &w->settings;
        WheelCastContext c = {};
        c.world = world;
        c.bodies = bodies;
        c.chassis = v->chassis;
        c.skip_body = PHYSICS_NONE;
        c.category = category;
        c.mask = mask;
        c.origin = physics_vec3_add(body_origin, physics_quat_rotate_unit(q, st->position));
        v3 d = physics_quat_rotate_unit(q, st->suspension_direction);
        f32 length = st->radius + st->suspension_max;
        c.ray = physics_vec3_scale(d, length);
        c.up = up;
        c.cos_max_slope = v->cos_max_slope;
        c.best_fraction = 1.0f;
        c.best_shape = PHYSICS_NONE;
        c.wheel = w;
        v3 end = physics_vec3_add(c.origin, c.ray);
        aabb segment = {physics_vec3_min(c.origin, end), physics_vec3_max(c.origin, end)};
        u32 ground = w->ground_body;
        // From substep 1 on, a ground body in set 1 moves with the solver, so its shapes are cast
        // directly below instead of relying on the cached candidates.
        u32 dynamic_ground = substep != 0 && ground != PHYSICS_NONE && world->handles[ground].set == 1;
        if (dynamic_ground) c.skip_body = ground;
        if (build_cache) {
            // The distance from the centre of mass to the ray's origin plus its length bounds the
            // lever arm. Times the turned angle it bounds the sideways sweep: an arm of 2.8 and
            // 0.05 radians add 0.14.
            f32 grow = (physics_vec3_len(physics_vec3_sub(c.origin, centre)) + length) * angular + linear;
            c.box = aabb{physics_vec3_sub(segment.min, v3{grow, grow, grow}), physics_vec3_add(segment.max, v3{grow, grow, grow})};
            w->cache_bounds[0] = c.box.min.x;
            w->cache_bounds[1] = c.box.min.y;
            w->cache_bounds[2] = c.box.min.z;
            w->cache_bounds[3] = c.box.max.x;
            w->cache_bounds[4] = c.box.max.y;
            w->cache_bounds[5] = c.box.max.z;
            // Stored as index + 1, so a zeroed wheel does not match step 0.
            w->cache_step = step_index + 1;
            w->candidate_count = 0;
            w->mesh_shape = PHYSICS_NONE;
            w->mesh_leaf_count = 0;
            physics_tree_query_aabb(&world->static_tree, c.box, mask, 0, physics_wheel_candidate_callback, &c);
            if (w->candidate_count != -1)
                physics_tree_query_aabb(&world->awake_tree, c.box, mask, 0, physics_wheel_candidate_callback, &c);
        }
        // The list counts only if it was built this step, did not overflow and its box still
        // encloses the ray. A chassis that moved further than predicted fails the last test and
        // takes the tree path.
        if (w->cache_step == step_index + 1 && w->candidate_count != -1 && phys_box_inside(segment, w->cache_bounds)) {
            for (i32 i = 0; i < w->candidate_count && c.best_fraction > 0.0f; i++) {
                u32 shape = w->candidates[i];
                physics_wheel_cast_shape(&c, shape, c.best_fraction, shape == w->mesh_shape ? w : nullptr);
            }
        } else {
            physics_tree_cast(&world->static_tree, c.origin, v3{0, 0, 0}, c.ray, 1.0f, mask, 0,
                              physics_wheel_cast_tree_callback, &c);
            // The static hit's fraction limits the second cast, so only nearer awake shapes can
            // replace it.
            if (c.best_fraction > 0.0f)
                physics_tree_cast(&world->awake_tree, c.origin, v3{0, 0, 0}, c.ray, c.best_fraction, mask, 0,
                                  physics_wheel_cast_tree_callback, &c);
        }
        if (dynamic_ground) {
            // Must be cleared first, or the shape cast would reject every shape of the ground
            // body.
            c.skip_body = PHYSICS_NONE;
            for (i32 s = world->cold[ground].first_shape; s >= 0 && c.best_fraction > 0.0f; s = world->shapes[s].next_shape)
                physics_wheel_cast_shape(&c, (u32)s, c.best_fraction, nullptr);
        }
        stats->casts++;
        w->cast_step = step_index + 1;
        w->cast_substep = substep;
        u32 hit_body = c.best_shape == PHYSICS_NONE ? PHYSICS_NONE : world->shapes[c.best_shape].body;
        if (hit_body != PHYSICS_NONE && substep != 0) {
            // After substep 0 a wheel may stay on its moving ground body or, without one, rest on
            // a static body. Any other nearest hit becomes a miss; the next nearest is not tried.
            u32 keep = dynamic_ground ? hit_body == ground : world->cold[hit_body].type == PHYSICS_BODY_STATIC;
            if (!keep) hit_body = PHYSICS_NONE;
        }
        // The contact fields keep their old values on a miss, so hit_body has to be checked before
        // they are read.
        if (hit_body == PHYSICS_NONE) {
            w->hit_body = PHYSICS_NONE;
            continue;
        }
        w->hit_body = hit_body;
        // Stored with the index so that a later reader can tell whether the handle has been reused
        // for another body.
        w->hit_body_generation = world->handles[hit_body].generation;
        w->contact_point = physics_vec3_add(c.origin, physics_vec3_scale(c.ray, c.best_fraction));
        w->contact_normal = c.best_normal;
        w->cast_direction = d;
        w->hit_distance = c.best_fraction * length;
        // Suspension length at contact. With radius 0.3 and maximum 0.5 the ray is 0.8 long; a
        // fraction of 0.75 gives distance 0.6 and length 0.3. A hit nearer than the radius gives
        // 0.
        w->contact_length = physics_maxf(0.0f, w->hit_distance - st->radius);
        w->ground_friction = world->shapes[c.best_shape].friction;
    }
}

}  // namespace QV_LEVEL_NS
