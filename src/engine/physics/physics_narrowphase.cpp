// physics_narrowphase.cpp: stage 3, every awake contact's manifolds kept or recomputed on the lane
// that claimed it, and stage 4, the contact state changes the lanes flagged (see physics_contact.h).
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Resolves a body handle to its solver set and row, then fills the view with pointers into that
// set's arrays. Nothing but the rotation, extent and flags is copied, so a view is good only while
// the rows stay where they are. The speed, anchor and reuse code below all read bodies through it.
static void phys_body_view(PhysicsWorld* world, u32 body, PhysicsContactBody* out) {
    const PhysicsBodyHandleEntry* e = &world->handles[body];
    PhysicsSolverSet* set = &world->solver_sets[e->set];
    out->pose = &set->body_sims[e->row];
    // Velocity exists here only for set 1. A null state is how phys_point_speed learns that the
    // body is to be treated as still.
    out->state = e->set == 1 ? &set->solver_bodies[e->row] : nullptr;
    out->reuse.rotation = out->pose->rotation;
    // For a body of set 0 the extent is given as zero and its body_masses row is left unread.
    out->reuse.extent = e->set == 0 ? v3{0, 0, 0} : set->body_masses[e->row].extent;
    // Bit 0: the body moved fast at its last finalisation; such a body never keeps its manifolds.
    out->reuse.sim_flags = out->pose->flags;
}

// Contact 70 becomes bit 6 of word 1. A lane writes only its own bit set, so no atomic operation
// is needed; physics_contact_states_apply ORs the lanes' sets together afterwards.
static inline void phys_changed_set(PhysicsNarrowphaseLane* lane, u32 contact) {
    lane->changed[contact >> 6] |= 1ull << (contact & 63);
}

// Touching counts as overlapping; a NaN counts as apart.
static u32 phys_fat_boxes_overlap(const aabb* a, const aabb* b) {
    // A NaN makes its comparison false and with it the whole chain, so physics_contact_update
    // flags the contact apart and stage 4 destroys it. Rewriting the test as a negated "greater
    // than" would turn that NaN into an overlap.
    return a->min.x <= b->max.x && b->min.x <= a->max.x && a->min.y <= b->max.y && b->min.y <= a->max.y &&
           a->min.z <= b->max.z && b->min.z <= a->max.z;
}

// B's rotation and position in A's frame.
static void phys_relative_pose(const SolverBodyPose* a, const SolverBodyPose* b, quat* rotation, v3* position) {
    // The conjugate equals the inverse only for a unit quaternion, so A's rotation is normalised
    // first. The offset is between the body positions, not the centres of mass that the anchors
    // are measured from.
    quat qa = physics_quat_conj(physics_quat_normalize(a->rotation));
    *rotation = physics_quat_mul(qa, b->rotation);
    *position = physics_quat_rotate_unit(qa, physics_vec3_sub(b->position, a->position));
}

// normal . ((v_b + w_b x anchor_b) - (v_a + w_a x anchor_a)); a body outside the awake set is still.
static f32 phys_point_speed(const PhysicsContactBody* a, const PhysicsContactBody* b, v3 normal, v3 anchor_a,
                            v3 anchor_b) {
    // A negative result means the bodies approach along the normal. With normal (0, 1, 0), A still
    // and B moving at (0, -3, 0), the speed is -3, which phys_hit_best later negates into an
    // approach speed of 3.
    v3 va = {0, 0, 0}, vb = {0, 0, 0};
    if (a->state) va = physics_vec3_add(a->state->v, physics_vec3_cross(a->state->w, anchor_a));
    if (b->state) vb = physics_vec3_add(b->state->v, physics_vec3_cross(b->state->w, anchor_b));
    return physics_vec3_dot(normal, physics_vec3_sub(vb, va));
}

// Both bodies' turns since the manifold was computed (dR), made unit once for all of the pair's
// points; a turn of no length turns every anchor to the zero vector.
struct PhysPairTurns {
    // Both pointers are borrowed from the caller, so this value must not outlive the two views it
    // was built from.
    const PhysicsContactBody* a;
    const PhysicsContactBody* b;
    quat turn_a, turn_b;
    u32 unit_a, unit_b;
};

// Each turn is the current rotation times the conjugate of the one stored when the manifold was
// last computed, not that of the previous step. Refreshing over many reused steps therefore adds
// up no error. It has to run before rotation_a and rotation_b are overwritten, or both turns would
// come out as the identity.
static PhysPairTurns phys_pair_turns(const PhysicsContact* c, const PhysicsContactBody* a,
                                     const PhysicsContactBody* b) {
    PhysPairTurns t = {a, b, {}, {}, 0, 0};
    t.unit_a = physics_quat_unit(physics_quat_mul(a->pose->rotation, physics_quat_conj(c->rotation_a)), &t.turn_a);
    t.unit_b = physics_quat_unit(physics_quat_mul(b->pose->rotation, physics_quat_conj(c->rotation_b)), &t.turn_b);
    return t;
}

// base separation + normal . ((c_b + dR_b anchor_b) - (c_a + dR_a anchor_a)).
static f32 phys_refreshed_separation(const PhysPairTurns* t, v3 normal, v3 anchor_a, v3 anchor_b, f32 base) {
    // When the manifold was computed both anchors came from one world point, so the bracketed
    // difference was zero and the result was the base separation. If B has since moved 0.02 along
    // the normal without turning, a base of -0.01 gives 0.01. Sliding across the normal changes
    // nothing.
    v3 ra = t->unit_a ? physics_quat_rotate_unit(t->turn_a, anchor_a) : v3{0, 0, 0};
    v3 rb = t->unit_b ? physics_quat_rotate_unit(t->turn_b, anchor_b) : v3{0, 0, 0};
    v3 pa = physics_vec3_add(t->a->pose->center, ra);
    v3 pb = physics_vec3_add(t->b->pose->center, rb);
    return base + physics_vec3_dot(normal, physics_vec3_sub(pb, pa));
}

// All four samples are written whatever the point count, so none is left over from a larger
// manifold: two points give {s0, s1, 0, 0} and an empty manifold gives four zeros. The anchors
// must already be those of the current manifold.
void physics_contact_speed_samples(PhysicsWorld* world, const PhysicsContact* c, const PhysicsTouch* manifold,
                                   f32 samples[4]) {
    PhysicsContactBody a, b;
    phys_body_view(world, c->body_a, &a);
    phys_body_view(world, c->body_b, &b);
    for (u32 i = 0; i < 4; i++)
        samples[i] = i < manifold->count ? phys_point_speed(&a, &b, manifold->normal, manifold->points[i].anchor_a,
                                                            manifold->points[i].anchor_b)
                                         : 0.0f;
}

// ---- Convex pairs ----

static CapsuleSegment phys_capsule_segment(const u32 geometry[7]) {
    // The geometry is stored as plain 32-bit words, and copying the bytes avoids reading them
    // through a pointer of another type. The array parameter is really a pointer, so the compiler
    // does not check that CapsuleCollider fits in the seven words.
    CapsuleCollider c;
    __builtin_memcpy(&c, geometry, sizeof c);
    return CapsuleSegment{c.point_a, c.point_b, c.radius};
}

// The pair routine of the two kinds, B given in A's frame; output in A's frame.
static void phys_collide_convex(PhysicsWorld* world, PhysicsContact* c, v3 translation, quat rotation,
                                PhysicsManifold* out) {
    // The choice relies on the kinds arriving in order. With A a sphere, B is taken to be a sphere
    // without a check; with A a capsule, a B that is not a sphere is taken to be a capsule; any
    // other A is taken to be a hull. A pair stored the other way round would have its geometry
    // misread.
    const PhysicsShapeRecord* sa = &world->shapes[c->shape_a];
    const PhysicsShapeRecord* sb = &world->shapes[c->shape_b];
    const f32 margin = PHYSICS_SPECULATIVE_DISTANCE;
    SphereCollider sphere_b;
    // B's words are copied before its kind is known. For a capsule or a hull the result has no
    // meaning, and the branches for those kinds do not use it.
    __builtin_memcpy(&sphere_b, sb->geometry, sizeof sphere_b);
    if (sa->kind == ColliderType_Sphere) {
        SphereCollider sphere_a;
        __builtin_memcpy(&sphere_a, sa->geometry, sizeof sphere_a);
        physics_collide_spheres(&sphere_a, &sphere_b, translation, rotation, margin, out);
        return;
    }
    if (sa->kind == ColliderType_Capsule) {
        CapsuleSegment a = phys_capsule_segment(sa->geometry);
        if (sb->kind == ColliderType_Sphere) {
            physics_collide_capsule_sphere(&a, &sphere_b, translation, rotation, margin, out);
        } else {
            CapsuleSegment b = phys_capsule_segment(sb->geometry);
            physics_collide_capsules(&a, &b, translation, rotation, margin, out);
        }
        return;
    }
    // The contact's one cache field is read as a simplex cache when B is a sphere or capsule and
    // as a separating-axis cache for two hulls. What one kind of pair stores there cannot be read
    // by the other. Pairs without a hull leave the cache alone.
    const HullView* hull_a = &world->hull_cache[sa->hull_entry].view;
    if (sb->kind == ColliderType_Sphere) {
        physics_collide_hull_sphere(hull_a, &sphere_b, translation, rotation, margin, (PhysicsSimplexCache*)c->cache,
                                    out);
    } else if (sb->kind == ColliderType_Capsule) {
        CapsuleSegment b = phys_capsule_segment(sb->geometry);
        physics_collide_hull_capsule(hull_a, &b, translation, rotation, margin, (PhysicsSimplexCache*)c->cache, out);
    } else {
        physics_collide_hulls(hull_a, &world->hull_cache[sb->hull_entry].view, translation, rotation, margin,
                              (PhysicsSatCache*)c->cache, out);
    }
}

// A graph contact's warm start follows its points by feature id: each new point takes the normal
// impulse of the first old point with its id, 0 when none has it (the lane's own rows only).
static void phys_contact_carry_impulses(PhysicsWorld* world, const PhysicsContact* c, const PhysicsTouch* touch,
                                        const u32* old_ids, u32 old_count) {
    u32 lane;
    ContactBundleState* state = physics_colour_contact_state(&world->colours[c->colour], c->slot, &lane);
    // The old impulses are copied out before any is written because points can change places. With
    // old ids {7, 9} holding {2, 5} and new ids {9, 7}, the result is {5, 2}; working in place,
    // writing 5 into the first row would lose the 2 that the second point needs.
    f32 old[4];
    for (u32 j = 0; j < 4; j++) old[j] = state->impulse[j].lane[lane];
    for (u32 i = 0; i < touch->count; i++) {
        f32 carried = 0.0f;
        for (u32 j = 0; j < old_count; j++) {
            if (old_ids[j] != touch->points[i].id) continue;
            carried = old[j];
            break;
        }
        state->impulse[i].lane[lane] = carried;
    }
}

// A convex pair's new manifold into `touch`; returns the previous point count.
static u32 physics_contact_manifold(PhysicsWorld* world, PhysicsContact* c, PhysicsTouch* touch,
                                    const PhysicsContactBody* a, const PhysicsContactBody* b) {
    // The pair routine works in A's frame, so B is brought into that frame first and the resulting
    // normal and points are turned back to world space. The points then become offsets from each
    // body's centre, the form that the refresh and speed code expect.
    v3 pa, pb;
    quat qa, qb;
    physics_shape_body_pose(world, c->shape_a, &pa, &qa);
    physics_shape_body_pose(world, c->shape_b, &pb, &qb);
    // Both rotations are made unit before the inverse is taken and before any vector is turned,
    // since the conjugate and physics_quat_rotate_unit hold only for unit quaternions.
    qa = physics_quat_normalize(qa);
    qb = physics_quat_normalize(qb);
    quat inv = physics_quat_conj(qa);
    PhysicsManifold m = {};
    phys_collide_convex(world, c, physics_quat_rotate_unit(inv, physics_vec3_sub(pb, pa)),
                        physics_quat_normalize(physics_quat_mul(inv, qb)), &m);
    // The old count and ids have to be saved here, because the loop below overwrites the points
    // and the impulse carry matches new ids against them.
    u32 old = touch->count;
    u32 old_ids[4];
    for (u32 i = 0; i < old && i < 4; i++) old_ids[i] = touch->points[i].id;
    touch->count = m.count;
    // With no points only the count changes. The old normal, points and impulse rows stay as they
    // were, and physics_contact_update then flags the end of the touch if there was one.
    if (m.count == 0) return old;
    touch->normal = physics_quat_rotate_unit(qa, m.normal);
    for (u32 i = 0; i < m.count; i++) {
        v3 p = physics_vec3_add(pa, physics_quat_rotate_unit(qa, m.points[i].point));
        PhysicsTouchPoint* t = &touch->points[i];
        t->anchor_a = physics_vec3_sub(p, a->pose->center);
        t->anchor_b = physics_vec3_sub(p, b->pose->center);
        // Both fields start equal. Later reuse rewrites separation alone and measures from
        // base_separation, so the base must change only when the manifold is recomputed.
        t->separation = t->base_separation = m.points[i].separation;
        t->id = m.points[i].id;
    }
    for (u32 i = m.count; i < 4; i++) touch->points[i] = PhysicsTouchPoint{};
    // Only a contact with a colour has a bundle row holding impulses; without this test
    // PHYSICS_NONE would be used as an index into the colours.
    if (c->colour != PHYSICS_NONE) phys_contact_carry_impulses(world, c, touch, old_ids, old < 4 ? old : 4);
    return old;
}

// The lane's next new-manifold record, zeroed (taken for good only when the caller counts it).
static PhysicsTouch* phys_lane_manifold_reserve(PhysicsNarrowphaseLane* lane, Arena* arena) {
    // Capacity goes 64, 128, 256 and so on, and the counted records are copied to the new block
    // while the old one stays behind in the arena. Records can therefore move, so a contact refers
    // to its record by index and not by pointer.
    if (lane->new_count == lane->new_capacity) {
        u32 cap = lane->new_capacity ? 2 * lane->new_capacity : 64;
        PhysicsTouch* grown = (PhysicsTouch*)arena_push(arena, sizeof(PhysicsTouch) * cap, 64, 0);
        if (lane->new_count) __builtin_memcpy(grown, lane->new_manifolds, sizeof(PhysicsTouch) * lane->new_count);
        lane->new_manifolds = grown;
        lane->new_capacity = cap;
    }
    // Reserving does not raise new_count. If the pair turns out not to touch, the next reservation
    // hands out this same record again.
    PhysicsTouch* t = &lane->new_manifolds[lane->new_count];
    *t = PhysicsTouch{};
    return t;
}

// ---- Mesh pairs ----

void physics_mesh_relative_speeds(const PhysicsContactBody* a, const PhysicsContactBody* b,
                                  const PhysicsMeshContactManifold* m, u32 count, f32* speeds) {
    // Speeds lie five to a manifold, so the first point of manifold 2 is at index 10. For a
    // manifold of up to four points the fifth value is 0.0f. physics_hit_events reads that word's
    // bits as a point mask, and 0.0f leaves the mask empty.
    for (u32 i = 0; i < count; i++)
        for (u32 j = 0; j < 5; j++)
            speeds[5 * i + j] =
                j < m[i].count ? phys_point_speed(a, b, m[i].normal, m[i].points[j].anchor_a, m[i].points[j].anchor_b)
                               : 0.0f;
}

static void phys_mesh_scratch(PhysicsNarrowphaseLane* lane, Arena* arena) {
    // mesh_out also tells whether the buffers exist. The lane reset clears it, so they are pushed
    // once per lane and stamp, on the first mesh pair that needs recomputing, and shared by the
    // lane's later mesh pairs.
    if (lane->mesh_out) return;
    const u32 n = PHYSICS_MESH_MANIFOLD_CAP;
    lane->mesh_out = (PhysicsMeshManifold*)arena_push(arena, sizeof(PhysicsMeshManifold) * n, 64, 0);
    lane->mesh_manifolds =
        (PhysicsMeshContactManifold*)arena_push(arena, sizeof(PhysicsMeshContactManifold) * n, 64, 0);
    lane->mesh_speeds = (f32*)arena_push(arena, sizeof(f32) * 5 * n, 64, 0);
    lane->mesh_matched = (u8*)arena_push(arena, n, 64, 0);
}

// Either refreshes the pair's stored manifolds or recomputes them in lane scratch memory. New
// results go straight into the pair's arrays if they fit; otherwise they wait in the lane for
// phys_mesh_manifolds_commit. A start or end of touching is only flagged here and takes effect in
// stage 4.
void physics_mesh_contact_update(PhysicsWorld* world, u32 contact, const PhysicsContactBody* a,
                                 const PhysicsContactBody* b, PhysicsNarrowphaseLane* lane, Arena* arena) {
    PhysicsContact* c = physics_contact_at(world, contact);
    PhysicsMeshPair* p = physics_contact_mesh_pair(world, c);
    quat rel_rot;
    v3 rel_pos;
    phys_relative_pose(a->pose, b->pose, &rel_rot, &rel_pos);
    // On reuse the stored rotations and relative position are left alone, so later tests and
    // refreshes still measure from the pose the manifolds were computed at, and slow drift cannot
    // pass unnoticed one small step at a time.
    if (physics_contact_can_reuse(c->flags, c->rotation_a, c->rotation_b, c->relative_position, &a->reuse, &b->reuse,
                                  rel_rot, rel_pos)) {
        PhysPairTurns turns = phys_pair_turns(c, a, b);
        for (u32 i = 0; i < p->manifold_count; i++) {
            PhysicsMeshContactManifold* m = &p->manifolds[i];
            for (u32 j = 0; j < m->count; j++) {
                PhysicsMeshContactPoint* q = &m->points[j];
                q->separation =
                    phys_refreshed_separation(&turns, m->normal, q->anchor_a, q->anchor_b, q->base_separation);
            }
        }
        lane->reused++;
        // The points are kept, but the bodies' velocities may have changed, so the speeds are
        // measured again even on reuse.
        if (c->flags & PHYSICS_CONTACT_SPEEDS)
            physics_mesh_relative_speeds(a, b, p->manifolds, p->manifold_count, p->speeds);
        return;
    }
    c->rotation_a = a->pose->rotation;
    c->rotation_b = b->pose->rotation;
    c->relative_position = rel_pos;
    c->flags |= PHYSICS_CONTACT_POSE_KEPT;

    const PhysicsShapeRecord* mesh_shape = &world->shapes[c->shape_a];
    PhysicsMeshSource source = {};
    // Shape A is the mesh side of the pair. Its first geometry word indexes geometry_refs for a
    // triangle mesh, and for any other kind it indexes the terrain table.
    if (mesh_shape->kind == ColliderType_TriMesh)
        source.mesh = (const PhysicsMeshBlob*)(uintptr_t)world->geometry_refs[mesh_shape->geometry[0]];
    else
        source.terrain = &((const PhysicsTerrainEntry*)world->terrains)[mesh_shape->geometry[0]].collider;
    v3 mesh_p, shape_p;
    quat mesh_q, shape_q;
    physics_shape_body_pose(world, c->shape_a, &mesh_p, &mesh_q);
    physics_shape_body_pose(world, c->shape_b, &shape_p, &shape_q);
    Collider shape;
    physics_shape_geometry(world, &world->shapes[c->shape_b], &shape);
    phys_mesh_scratch(lane, arena);
    u32 reset = (a->reuse.sim_flags | b->reuse.sim_flags) & 1u;
    u32 n = physics_mesh_collide_shape(&source, mesh_p, physics_quat_normalize(mesh_q), &shape, shape_p,
                                       physics_quat_normalize(shape_q), reset, 1, &p->cache, lane->mesh_out,
                                       PHYSICS_MESH_MANIFOLD_CAP);
    PHYSICS_ASSERTF(n <= PHYSICS_MESH_MANIFOLD_CAP, "physics: % mesh manifolds past the triangle cap", fmt_arg(n));

    PhysicsMeshContactManifold* fresh = lane->mesh_manifolds;
    for (u32 i = 0; i < n; i++) {
        const PhysicsMeshManifold* o = &lane->mesh_out[i];
        PhysicsMeshContactManifold* m = &fresh[i];
        *m = PhysicsMeshContactManifold{};
        m->normal = o->normal;
        m->count = o->count;
        for (u32 j = 0; j < o->count; j++) {
            PhysicsMeshContactPoint* q = &m->points[j];
            // The collision points are world positions here, unlike those of the convex routines,
            // so the centres are subtracted without turning anything first.
            q->anchor_a = physics_vec3_sub(o->points[j].position, a->pose->center);
            q->anchor_b = physics_vec3_sub(o->points[j].position, b->pose->center);
            q->separation = q->base_separation = o->points[j].separation;
            q->id = o->points[j].id;
            q->triangle = o->points[j].triangle;
        }
    }
    // The pair's arrays still hold the previous manifolds at this point. The copy further down
    // overwrites them, so the carry has to come first.
    physics_mesh_manifolds_carry(fresh, n, p->manifolds, p->manifold_count, lane->mesh_matched);

    // Larger arrays come from the world's heap, which this stage does not allocate from; a lane
    // pushes only to its own arena. With a capacity of 16, 16 manifolds are stored directly, while
    // 20 go to the deferred list and the pair keeps its old arrays and count until stage 4.
    u32 fits = n <= p->manifold_capacity;
    f32* speeds = fits ? p->speeds : lane->mesh_speeds;
    // Without the speeds flag the values are zeroed, not left alone, so that mask bits from
    // earlier manifolds cannot mark this contact as a hit.
    if (c->flags & PHYSICS_CONTACT_SPEEDS)
        physics_mesh_relative_speeds(a, b, fresh, n, speeds);
    else
        __builtin_memset(speeds, 0, sizeof(f32) * 5 * n);
    if (fits) {
        if (n) __builtin_memcpy(p->manifolds, fresh, sizeof(PhysicsMeshContactManifold) * n);
        p->manifold_count = n;
    } else {
        if (lane->deferred_count == lane->deferred_capacity) {
            u32 cap = lane->deferred_capacity ? 2 * lane->deferred_capacity : 16;
            PhysicsMeshDeferred* grown =
                (PhysicsMeshDeferred*)arena_push(arena, sizeof(PhysicsMeshDeferred) * cap, 8, 0);
            if (lane->deferred_count)
                __builtin_memcpy(grown, lane->deferred, sizeof(PhysicsMeshDeferred) * lane->deferred_count);
            lane->deferred = grown;
            lane->deferred_capacity = cap;
        }
        PhysicsMeshDeferred* d = &lane->deferred[lane->deferred_count++];
        d->contact = contact;
        d->count = n;
        // The deferred result needs its own copy because the scratch buffers are overwritten by
        // the next mesh pair this lane recomputes.
        d->manifolds = (PhysicsMeshContactManifold*)arena_push(arena, sizeof(PhysicsMeshContactManifold) * n, 64, 0);
        d->speeds = (f32*)arena_push(arena, sizeof(f32) * 5 * n, 16, 0);
        __builtin_memcpy(d->manifolds, fresh, sizeof(PhysicsMeshContactManifold) * n);
        __builtin_memcpy(d->speeds, speeds, sizeof(f32) * 5 * n);
    }
    // The test uses the fresh count n, since a deferred pair's manifold_count is still the old
    // one. The touching flag itself changes only in stage 4.
    u32 touching = (c->flags & PHYSICS_CONTACT_TOUCHING) != 0;
    if (n > 0 && !touching) {
        c->flags |= PHYSICS_CONTACT_BEGAN;
        phys_changed_set(lane, contact);
    } else if (n == 0 && touching) {
        c->flags |= PHYSICS_CONTACT_ENDED;
        phys_changed_set(lane, contact);
    }
}

// ---- Stage 3 ----

void physics_contact_update(PhysicsWorld* world, u32 contact, u32 slot) {
    PhysicsLane* block = &world->lanes[slot];
    PhysicsNarrowphaseLane* lane = physics_narrow_lane(block);
    PhysicsContact* c = physics_contact_at(world, contact);
    // This comes before any other work, so a pair whose boxes have parted skips the reuse test and
    // the collision. It is only flagged, because the contact lists are still being read by index
    // during this stage.
    if (!phys_fat_boxes_overlap(&world->fat_aabbs[c->shape_a], &world->fat_aabbs[c->shape_b])) {
        c->flags |= PHYSICS_CONTACT_APART;
        phys_changed_set(lane, contact);
        return;
    }
    PhysicsContactBody a, b;
    phys_body_view(world, c->body_a, &a);
    phys_body_view(world, c->body_b, &b);
    if (c->flags & PHYSICS_CONTACT_MESH) {
        physics_mesh_contact_update(world, contact, &a, &b, lane, block->lane_arena);
        return;
    }
    u32 touching = (c->flags & PHYSICS_CONTACT_TOUCHING) != 0;
    // c->touch names a world touch record only while the contact is touching, so it must not be
    // followed otherwise.
    PhysicsTouch* touch = touching ? &world->touches[c->touch] : nullptr;
    // Each contact owns four floats, so contact 10 starts at index 40. The 64-bit multiplier keeps
    // the offset from wrapping at large indices.
    f32* samples = (f32*)world->contact_samples + 4ull * contact;
    quat rel_rot;
    v3 rel_pos;
    phys_relative_pose(a.pose, b.pose, &rel_rot, &rel_pos);
    if (physics_contact_can_reuse(c->flags, c->rotation_a, c->rotation_b, c->relative_position, &a.reuse, &b.reuse,
                                  rel_rot, rel_pos)) {
        // A reusable pair that was not touching has no points to refresh. It stays apart without
        // running the collision and still counts as reused.
        if (touch) {
            PhysPairTurns turns = phys_pair_turns(c, &a, &b);
            for (u32 i = 0; i < touch->count; i++) {
                PhysicsTouchPoint* q = &touch->points[i];
                q->separation =
                    phys_refreshed_separation(&turns, touch->normal, q->anchor_a, q->anchor_b, q->base_separation);
            }
        }
        lane->reused++;
        if (touch && (c->flags & PHYSICS_CONTACT_SPEEDS)) physics_contact_speed_samples(world, c, touch, samples);
        return;
    }
    c->rotation_a = a.pose->rotation;
    c->rotation_b = b.pose->rotation;
    c->relative_position = rel_pos;
    c->flags |= PHYSICS_CONTACT_POSE_KEPT;
    if (!touch) touch = phys_lane_manifold_reserve(lane, block->lane_arena);
    physics_contact_manifold(world, c, touch, &a, &b);
    if (c->flags & PHYSICS_CONTACT_SPEEDS) physics_contact_speed_samples(world, c, touch, samples);
    if (touch->count && !touching) {
        // Slot 3 and record 5 pack as 0x03000005 under the reference flag. Stage 4 unpacks seven
        // bits of slot and 24 of index, so slots must stay below 128 and a lane's records within
        // 16777216. Raising new_count here is what keeps the reserved record.
        c->touch = PHYSICS_TOUCH_LANE_REF | slot << 24 | lane->new_count++;
        c->flags |= PHYSICS_CONTACT_BEGAN;
        phys_changed_set(lane, contact);
    } else if (!touch->count && touching) {
        c->flags |= PHYSICS_CONTACT_ENDED;
        phys_changed_set(lane, contact);
    }
}

static void phys_narrow_lane_reset(PhysicsWorld* world, PhysicsLane* block, u64 stamp) {
    PhysicsNarrowphaseLane* lane = physics_narrow_lane(block);
    *lane = PhysicsNarrowphaseLane{};
    lane->stamp = stamp;
    // The division rounds up: a capacity of 64 gives one word and 65 gives two. The words must
    // start at zero, because lanes only OR bits into them.
    u32 words = (world->contact_capacity + 63) / 64;
    lane->changed_words = words ? words : 1;
    lane->changed = (u64*)arena_push(block->lane_arena, sizeof(u64) * lane->changed_words, 64, 1);
}

void physics_narrow_chunk(PhysicsWorld* world, u32 first, u32 end, u32 slot, u64 stamp) {
    PhysicsLane* block = &world->lanes[slot];
    // The first chunk a lane claims under a new stamp clears its block, and later chunks add to
    // it. Two stages sharing a stamp would mix their results.
    if (physics_narrow_lane(block)->stamp != stamp) phys_narrow_lane_reset(world, block, stamp);
    // Chunk indices run through the touching list and then the other one. With 100 touching
    // contacts, index 99 is the last of them and index 100 is nontouch[0]. Neither list may change
    // until all chunks are done.
    u32 touching = world->touching_count;
    for (u32 k = first; k < end; k++)
        physics_contact_update(world, k < touching ? world->touching[k] : world->nontouch[k - touching], slot);
}

// ---- Stage 4 ----

// The lane blocks of this step's stage 3 (a lane that claimed nothing holds an older stamp).
static PhysicsNarrowphaseLane* phys_stage_lane(PhysicsWorld* world, u32 slot, u64 stamp) {
    PhysicsNarrowphaseLane* lane = physics_narrow_lane(&world->lanes[slot]);
    return lane->stamp == stamp ? lane : nullptr;
}

// Deferred mesh results into their pairs' arrays, grown (16 when empty, then doubling) to fit.
static void phys_mesh_manifolds_commit(PhysicsWorld* world, u64 stamp) {
    for (u32 s = 0; s < world->slot_count; s++) {
        PhysicsNarrowphaseLane* lane = phys_stage_lane(world, s, stamp);
        if (!lane) continue;
        for (u32 i = 0; i < lane->deferred_count; i++) {
            const PhysicsMeshDeferred* d = &lane->deferred[i];
            PhysicsMeshPair* p = physics_contact_mesh_pair(world, physics_contact_at(world, d->contact));
            u32 cap = (u32)physics_capacity_grow(p->manifold_capacity, d->count);
            // The old arrays are freed without being copied, since the deferred manifolds are
            // complete and already hold what was carried over from them.
            allocator_free_if(&world->allocator, p->manifolds);
            allocator_free_if(&world->allocator, p->speeds);
            p->manifolds =
                (PhysicsMeshContactManifold*)tlsf_alloc(world->heap, sizeof(PhysicsMeshContactManifold) * cap, 64, 1);
            // Twenty bytes are five floats, the speeds of one manifold.
            p->speeds = (f32*)tlsf_alloc(world->heap, 20ull * cap, 64, 1);
            PHYSICS_ASSERTF(p->manifolds && p->speeds, "physics: out of memory growing to %",
                            fmt_arg_size(sizeof(PhysicsMeshContactManifold) * cap));
            __builtin_memcpy(p->manifolds, d->manifolds, sizeof(PhysicsMeshContactManifold) * d->count);
            __builtin_memcpy(p->speeds, d->speeds, 20ull * d->count);
            p->manifold_capacity = cap;
            p->manifold_count = d->count;
        }
    }
}

// A touch record for a contact that began touching: a convex contact's from its lane, a mesh
// contact's zeroed; materials mixed.
static void phys_touch_create(PhysicsWorld* world, u32 contact) {
    PhysicsContact* c = physics_contact_at(world, contact);
    u32 t = physics_touch_take(world);
    PhysicsTouch* touch = &world->touches[t];
    if (c->flags & PHYSICS_CONTACT_MESH) {
        *touch = PhysicsTouch{};
    } else {
        // This undoes the packing in physics_contact_update: 0x03000005 gives slot 3, record 5. It
        // has to be read before c->touch is replaced by the world index at the end.
        u32 slot = (c->touch >> 24) & 0x7F, index = c->touch & 0xFFFFFF;
        *touch = physics_narrow_lane(&world->lanes[slot])->new_manifolds[index];
    }
    touch->island = touch->island_slot = PHYSICS_NONE;
    const PhysicsShapeRecord* sa = &world->shapes[c->shape_a];
    const PhysicsShapeRecord* sb = &world->shapes[c->shape_b];
    // A negative friction holds nothing (it counts as 0), and two large frictions must not mix
    // into an infinity: either would turn the solver's friction bound into a NaN.
    f32 fa = physics_maxf(sa->friction, 0.0f), fb = physics_maxf(sb->friction, 0.0f);
    if (world->average_materials) {
        // Halving before adding keeps the sum of two very large frictions finite. Values of 0.4
        // and 0.8 give 0.6.
        touch->friction = 0.5f * fa + 0.5f * fb;
        touch->restitution = 0.5f * sa->restitution + 0.5f * sb->restitution;
    } else {
        // Frictions of 0.5 and 0.32 have the product 0.16 and mix to 0.4. Two of 1e20 overflow the
        // product to infinity, fail the comparison, and get the same mean from their separate
        // roots: 1e10 times 1e10.
        f32 product = fa * fb;
        touch->friction = product <= 3.4028235e38f ? physics_sqrtf(product) : physics_sqrtf(fa) * physics_sqrtf(fb);
        touch->restitution = physics_maxf(sa->restitution, sb->restitution);
    }
    c->touch = t;
}

void physics_contact_states_apply(PhysicsWorld* world, u64 stamp) {
    u32 begun = 0, ended = 0, reused = 0, made = 0;
    // Deferred meshes are stored first, so that everything called below finds each pair's current
    // manifolds.
    phys_mesh_manifolds_commit(world, stamp);
    u32 words = 0;
    for (u32 s = 0; s < world->slot_count; s++) {
        const PhysicsNarrowphaseLane* lane = phys_stage_lane(world, s, stamp);
        if (!lane) continue;
        words = lane->changed_words > words ? lane->changed_words : words;
        reused += lane->reused;
        made += lane->new_count;
    }
    // A mesh contact does not raise new_count, so this counts only convex contacts that began
    // touching.
    world->outputs.counters.new_manifolds = made;
    for (u32 w = 0; w < words; w++) {
        u64 bits = 0;
        for (u32 s = 0; s < world->slot_count; s++) {
            const PhysicsNarrowphaseLane* lane = phys_stage_lane(world, s, stamp);
            if (lane && w < lane->changed_words) bits |= lane->changed[w];
        }
        // Each round takes the lowest set bit and clears it: in word 1, bits 1010 give contacts 65
        // and 67. Because the lanes' bits are merged and walked by rising index, the order of
        // events and list changes does not depend on which lane handled which contact.
        for (; bits; bits &= bits - 1) {
            u32 contact = 64 * w + (u32)__builtin_ctzll(bits);
            PhysicsContact* c = physics_contact_at(world, contact);
            // The branches test this saved copy because the stage bits are cleared at once,
            // leaving none for the next step. Stage 3 sets at most one of the three changes on a
            // contact.
            u32 flags = c->flags;
            c->flags &= ~PHYSICS_CONTACT_STAGE_BITS;
            if (flags & PHYSICS_CONTACT_APART) {
                physics_contact_destroy(world, contact, 0);  // counts the touch it ends
            } else if (flags & PHYSICS_CONTACT_BEGAN) {
                // The touch record must exist before the begin event, which reads its normal and
                // points, and before the island link, since the island fields live in it.
                phys_touch_create(world, contact);
                physics_contact_begin_event(world, contact);
                c->flags |= PHYSICS_CONTACT_TOUCHING;
                physics_island_link_contact(world, contact);
                physics_contact_list_remove(world, PHYSICS_LIST_NONTOUCH, contact);
                physics_contact_list_push(world, PHYSICS_LIST_TOUCHING, contact);
                begun++;
            } else if (flags & PHYSICS_CONTACT_ENDED) {
                physics_contact_end_event(world, contact);
                physics_island_remove_contact(world, contact);
                physics_contact_list_remove(world, PHYSICS_LIST_TOUCHING, contact);
                c->flags &= ~PHYSICS_CONTACT_TOUCHING;
                // The record is released only after the island removal, because the contact's
                // island and island_slot are kept in it.
                physics_touch_release(world, c);
                c->set = 1;
                physics_contact_list_push(world, PHYSICS_LIST_NONTOUCH, contact);
                ended++;
            }
        }
    }
    physics_graph_flatten(world);
    // These totals build up across calls. Touches ended by the destroy branch are not in the local
    // count, so adding them here would count them twice.
    world->touches_begun += begun;
    world->touches_ended += ended;
    world->contacts_reused += reused;
}

}  // namespace QV_LEVEL_NS
