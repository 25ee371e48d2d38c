// physics_world_query.cpp: the distance between two convex shapes (a GJK run over point-set
// proxies; for shapes whose cores overlap, the separating axes of a capsule and a hull and the
// contact routines of the other pairs), and the world queries: their
// shared steps, per-shape callbacks, entry points, batch and one-shape operations.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Measures the distance between two convex shapes and answers ray, cast, overlap, nearest and box
// queries against the shapes of a world. The distance side turns shapes into point sets with a
// radius, runs GJK on them and, where the cores meet, asks other routines for the depth. The world
// side checks its input, fills a context on the stack and walks the static and awake trees.
// Per-shape callbacks move the query into the shape's frame, test it there and leave the result in
// the context. The batch and the one-shape calls reuse the same helpers.
static i32 distance_shape_supported(const Collider* c) {
    return c->type == ColliderType_Sphere || c->type == ColliderType_Capsule || c->type == ColliderType_Box ||
           (c->type == ColliderType_Hull && c->hull.hull);
}

// Writes the shape as points placed by position and rotation, plus a radius kept apart: a sphere
// is one point, a capsule two, a box eight corners, a hull its scaled vertices. The points come
// from the caller's allocator, so the proxy is usable only as long as that memory is.
PhysicsDistanceProxy* physics_distance_proxy(PhysicsDistanceProxy* out, const Collider* shape, const v3* position,
                                             const quat* rotation, Allocator* allocator) {
    quat q = *rotation;
    f32 len_sq = physics_quat_dot(q, q);
    // An all-zero rotation gets the factor 0 here instead of a division by zero. Both callers in
    // this file replace such a rotation by the identity beforehand.
    f32 inv = len_sq > 0.0f ? 1.0f / physics_sqrtf(len_sq) : 0.0f;
    q = quat{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
    v3 local[8];
    const v3* source = local;
    u32 count = 0;
    f32 radius = 0.0f, scale = 1.0f;
    switch (shape->type) {
        case ColliderType_Sphere:
            local[0] = shape->sphere.center;
            count = 1;
            radius = shape->sphere.radius;
            break;
        case ColliderType_Capsule:
            local[0] = shape->capsule.point_a;
            local[1] = shape->capsule.point_b;
            count = 2;
            radius = shape->capsule.radius;
            break;
        case ColliderType_Box: {
            v3 c = shape->box.center, h = shape->box.half_size;
            // The three low bits of k choose the side on x, y and z. For k = 5 (binary 101) the
            // corner is c.x + h.x, c.y - h.y, c.z + h.z.
            for (u32 k = 0; k < 8; k++)
                local[k] = v3{(k & 1) ? c.x + h.x : c.x - h.x, (k & 2) ? c.y + h.y : c.y - h.y,
                              (k & 4) ? c.z + h.z : c.z - h.z};
            count = 8;
            break;
        }
        // Every type not named above lands here and is read as a hull, so callers must have passed
        // the supported-shape check first. The vertices stay in the blob; the scale is applied in
        // the copy loop below.
        default: {
            HullView view = hull_view_from_blob(shape->hull.hull);
            source = view.vertices;
            count = view.vertex_count;
            scale = shape->hull.scale;
            break;
        }
    }
    // A count of zero still asks for room for one point, so the allocator is not called with size
    // 0.
    v3* points = (v3*)allocator->alloc(allocator->user, (u64)(count ? count : 1) * sizeof(v3), 16, 0);
    for (u32 i = 0; i < count; i++)
        points[i] = physics_vec3_add(physics_quat_rotate_unit(q, physics_vec3_scale(source[i], scale)), *position);
    *out = PhysicsDistanceProxy{points, count, radius, nullptr};
    return out;
}

// Runs GJK on the two cores and subtracts both radii afterwards. It returns 1 only when the cores
// themselves meet; shapes that overlap by their rounding alone return 0 with a negative distance.
// Two spheres of radius 0.5 with centres 0.8 apart give 0.8 - 1.0 = -0.2. *have_result must be set
// before the call: when it is nonzero, out already holds a result to beat.
i32 physics_distance_proxies(const PhysicsDistanceProxy* a, const PhysicsDistanceProxy* b, i32 feature,
                             PhysicsClosestPoint* out, i32* have_result) {
    PhysicsSimplexCache cache = {};
    PhysicsGjkOutput gjk;
    physics_gjk_distance(&gjk, a, b, &cache);
    f32 r = a->radius + b->radius;
    // Meeting cores give GJK no direction, so the normal is zero and the distance is minus the
    // radii, which is not the true depth. This replaces a kept result without a comparison.
    if (gjk.distance == 0.0f) {
        *out = PhysicsClosestPoint{-r, v3{0, 0, 0}, gjk.point_a, feature};
        *have_result = 1;
        return 1;
    }
    // Only a strictly smaller distance replaces the kept one. The return value 0 does not tell
    // whether it was replaced, since it speaks of the cores alone.
    if (*have_result && !(gjk.distance - r < out->distance)) return 0;
    *out = PhysicsClosestPoint{gjk.distance - r, gjk.normal,
                               physics_vec3_add(gjk.point_a, physics_vec3_scale(gjk.normal, a->radius)), feature};
    *have_result = 1;
    return 0;
}

// Gives a box or hull as a HullView built with the caller's allocator. Returns 0 for other types,
// a hull without a blob and a scale that is not above zero; the negated comparison turns away a
// NaN scale too.
i32 physics_collider_hull_view(const Collider* shape, Allocator* allocator, HullView* out) {
    if (shape->type == ColliderType_Box) {
        physics_box_hull(out, shape->box.center, shape->box.half_size, allocator);
        return 1;
    }
    if (shape->type != ColliderType_Hull || !shape->hull.hull || !(shape->hull.scale > 0.0f)) return 0;
    physics_hull_view_scaled(out, shape->hull.hull, shape->hull.scale, allocator);
    return 1;
}

static CapsuleSegment distance_capsule(const Collider* c) {
    return CapsuleSegment{c->capsule.point_a, c->capsule.point_b, c->capsule.radius};
}

// The nine floats hold the rotated x, y and z axes one after the other, so p = (1, 0, 0) gives
// axes[0], axes[1], axes[2].
static v3 distance_rotate(const f32 axes[9], v3 p) {
    return v3{axes[0] * p.x + axes[3] * p.y + axes[6] * p.z, axes[1] * p.x + axes[4] * p.y + axes[7] * p.z,
              axes[2] * p.x + axes[5] * p.y + axes[8] * p.z};
}

// Multiplies by the transpose of the matrix distance_rotate uses. That undoes the rotation only
// while the axes are unit length and perpendicular.
static v3 distance_rotate_inv(const f32 axes[9], v3 p) {
    return v3{axes[0] * p.x + axes[1] * p.y + axes[2] * p.z, axes[3] * p.x + axes[4] * p.y + axes[5] * p.z,
              axes[6] * p.x + axes[7] * p.y + axes[8] * p.z};
}

// A capsule core (a, b) that meets a hull, both in the hull's frame: the separation along the
// axis of least overlap (the hull's faces and its edges across the capsule's axis), that axis out
// of the hull, the capsule's core point deepest along it and the point of the hull's surface
// facing it.
static f32 distance_hull_segment(const HullView* hull, v3 a, v3 b, v3* axis, v3* core, v3* on_hull) {
    HullSatQuery face, edge;
    hull_segment_axes(hull, a, b, __builtin_inff(), &face, &edge);
    // A negative index means no edge axis was found. The larger separation is the smaller overlap:
    // an edge at -0.1 beats a face at -0.3. On a tie the face is taken.
    if (edge.index_a >= 0 && edge.separation > face.separation) {
        // An edge is two neighbouring half-edges, and the origins of the pair are its ends: edge 3
        // is half-edges 6 and 7.
        const HullHalfEdge* pair = &hull->half_edges[2 * edge.index_a];
        physics_segment_closest_points(hull->vertices[pair[0].origin], hull->vertices[pair[1].origin], a, b, on_hull,
                                       core);
        *axis = edge.normal;
        return edge.separation;
    }
    // The deeper end of the segment's part over the face (of the whole segment when none is).
    const HullPlane* plane = &hull->planes[face.index_a];
    PhysicsManifoldPoint part[2] = {{a, 0.0f, 0}, {b, 0.0f, 0}};
    // When the clip reports nothing over the face, both ends are written back, so that the choice
    // below compares the whole segment.
    if (!hull_clip_segment_to_face(part, hull, (u32)face.index_a)) {
        part[0].point = a;
        part[1].point = b;
    }
    // The lower end is the deeper one. With heights -0.3 and -0.1 the first end becomes the core
    // point, and moving it 0.3 along the normal puts on_hull on the face's plane.
    f32 h0 = plane_distance(plane, part[0].point), h1 = plane_distance(plane, part[1].point);
    *core = h0 <= h1 ? part[0].point : part[1].point;
    *on_hull = physics_vec3_sub(*core, physics_vec3_scale(plane->normal, physics_minf(h0, h1)));
    *axis = plane->normal;
    return face.separation;
}

// Finds depth, normal and surface point for shapes whose cores overlap, where GJK has no direction
// to offer. Position and rotation place B in A's frame, and the result is in A's frame with the
// normal pointing from A towards B. The pairs are taken in order: a sphere on either side, a
// capsule with a box or hull, then two capsules or two hulls. Returns 0 and leaves out alone when
// the chosen routine finds nothing; feature is -1 throughout.
i32 physics_distance_overlap(const Collider* a, const Collider* b, const v3* position, const quat* rotation,
                             Allocator* allocator, PhysicsClosestPoint* out) {
    quat q = *rotation;
    if (q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == 0.0f) q.w = 1.0f;
    f32 axes[9];
    physics_query_axes(&q, axes);
    f32 d;
    v3 n;
    if (b->type == ColliderType_Sphere) {
        // B's centre is brought into A's frame and measured against A as a point, without a limit
        // on distance. A centre 0.2 inside A with radius 0.5 gives -0.2 - 0.5 = -0.7, and c - n *
        // d moves it 0.2 outward onto A's surface.
        v3 c = physics_vec3_add(distance_rotate(axes, b->sphere.center), *position);
        if (!physics_point_distance_convex(a, &c, 3.4028235e38f, &d, &n)) return 0;
        *out = PhysicsClosestPoint{d - b->sphere.radius, n, physics_vec3_sub(c, physics_vec3_scale(n, d)), -1};
        return 1;
    }
    if (a->type == ColliderType_Sphere) {
        // Here A is the sphere, so its centre goes into B's frame. The normal found there points
        // out of B; it is rotated back and negated to keep the direction from A to B, and the
        // point is then taken on the sphere's surface.
        v3 c = distance_rotate_inv(axes, physics_vec3_sub(a->sphere.center, *position));
        if (!physics_point_distance_convex(b, &c, 3.4028235e38f, &d, &n)) return 0;
        v3 normal = physics_vec3_neg(distance_rotate(axes, n));
        *out =
            PhysicsClosestPoint{d - a->sphere.radius, normal,
                                physics_vec3_add(a->sphere.center, physics_vec3_scale(normal, a->sphere.radius)), -1};
        return 1;
    }
    HullView view_a, view_b;
    i32 a_capsule = a->type == ColliderType_Capsule, b_capsule = b->type == ColliderType_Capsule;
    // The views are built for boxes and hulls only, so view_a or view_b stays unset for a capsule
    // and must not be read in that case.
    if (!a_capsule && !physics_collider_hull_view(a, allocator, &view_a)) return 0;
    if (!b_capsule && !physics_collider_hull_view(b, allocator, &view_b)) return 0;
    if (a_capsule != b_capsule) {
        // A capsule and a box or hull, in the hull's frame: the shortest move that parts them.
        const Collider* c = a_capsule ? a : b;
        // The capsule's ends must be in the hull's frame. If the capsule is A, the hull is B and
        // the ends take the inverse placement; if the capsule is B, they take the forward
        // placement into A's frame.
        v3 ends[2] = {c->capsule.point_a, c->capsule.point_b};
        for (u32 i = 0; i < 2; i++)
            ends[i] = a_capsule ? distance_rotate_inv(axes, physics_vec3_sub(ends[i], *position))
                                : physics_vec3_add(distance_rotate(axes, ends[i]), *position);
        v3 axis, core, on_hull;
        f32 r = c->capsule.radius;
        f32 depth = distance_hull_segment(a_capsule ? &view_b : &view_a, ends[0], ends[1], &axis, &core, &on_hull) - r;
        // With the hull as A, the axis already points from A to B and on_hull is in A's frame, so
        // both go out unchanged.
        if (b_capsule) {
            *out = PhysicsClosestPoint{depth, axis, on_hull, -1};
        } else {
            // With the capsule as A, its surface point lies one radius from the core against the
            // hull's outward axis. The point and the axis are in B's frame, so both are turned
            // back into A's, and the axis is negated.
            v3 surface = physics_vec3_sub(core, physics_vec3_scale(axis, r));
            *out = PhysicsClosestPoint{depth, physics_vec3_neg(distance_rotate(axes, axis)),
                                       physics_vec3_add(distance_rotate(axes, surface), *position), -1};
        }
        return 1;
    }
    // Two capsules, or boxes and hulls, through the contact routines without a margin.
    PhysicsManifold m = {};
    PhysicsSatCache sat = {};
    if (a_capsule) {
        CapsuleSegment ca = distance_capsule(a), cb = distance_capsule(b);
        physics_collide_capsules(&ca, &cb, *position, q, 0.0f, &m);
    } else {
        physics_collide_hulls(&view_a, &view_b, *position, q, 0.0f, &sat, &m);
    }
    // No contact point means there is no depth to report, and the caller keeps its own GJK result.
    if (m.count == 0) return 0;
    u32 deepest = 0;
    // The most negative separation is the deepest point; on a tie the earlier one stays.
    for (u32 i = 1; i < m.count; i++)
        if (m.points[i].separation < m.points[deepest].separation) deepest = i;
    PhysicsManifoldPoint p = m.points[deepest];
    v3 normal = m.normal;
    // The contact point is shifted by half the separation: -0.2 moves it 0.1 along the normal,
    // from A towards B.
    v3 point = physics_vec3_sub(p.point, physics_vec3_scale(normal, p.separation * 0.5f));
    if (a_capsule) {
        // On A's rounded surface.
        v3 on_axis;
        // The point is projected on the capsule's axis and pushed out to its radius. If it lies
        // exactly on the axis there is no outward direction, and the contact normal stands in for
        // it.
        segment_closest_point(&on_axis, a->capsule.point_a, a->capsule.point_b, point);
        v3 away = physics_vec3_sub(point, on_axis);
        f32 len = physics_vec3_len(away);
        v3 dir = len > 0.0f ? physics_vec3_scale(away, 1.0f / len) : normal;
        point = physics_vec3_add(on_axis, physics_vec3_scale(dir, a->capsule.radius));
    }
    *out = PhysicsClosestPoint{p.separation, normal, point, -1};
    return 1;
}

// Distance between A, at the origin without rotation, and B placed by position and rotation.
// Returns 1 and writes out when the distance is at most max_distance; a negative result is an
// overlap. Bad numbers and unsupported shapes are logged and return 0, as does a pair too far
// apart, which is not logged. In none of these cases is out written.
i32 physics_distance_convex(const Collider* a, const Collider* b, const v3* position, const quat* rotation,
                            f32 max_distance, PhysicsClosestPoint* out) {
    if (!physics_query_in_range(&position->x, 3) || !physics_query_rotation_in_range(rotation) ||
        !__builtin_isfinite(max_distance) || !physics_collider_in_range(a) || !physics_collider_in_range(b)) {
        PHYSICS_LOG(OS_LOG_ERROR,
                    "%: a non-finite or out-of-range position, rotation, translation, radius or max_fraction",
                    fmt_arg("physics_distance_convex"));
        return 0;
    }
    if (!distance_shape_supported(a) || !distance_shape_supported(b)) {
        PHYSICS_LOG(OS_LOG_ERROR, "%: a sphere, capsule, box or hull shape", fmt_arg("physics_distance_convex"));
        return 0;
    }
    quat q = *rotation;
    // An all-zero rotation counts as the identity.
    if (q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == 0.0f) q.w = 1.0f;
    TempAllocScope scope;
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    const v3 origin = {0, 0, 0};
    const quat identity = {0, 0, 0, 1};
    PhysicsDistanceProxy pa, pb;
    physics_distance_proxy(&pa, a, &origin, &identity, &scratch);
    physics_distance_proxy(&pb, b, position, &q, &scratch);
    PhysicsClosestPoint result;
    i32 have = 0;
    // The GJK result for meeting cores has a zero normal. The overlap routine improves on it where
    // it can; if it returns 0, that first result is what the caller gets.
    if (physics_distance_proxies(&pa, &pb, -1, &result, &have)) {
        PhysicsClosestPoint exact;
        if (physics_distance_overlap(a, b, position, &q, &scratch, &exact)) result = exact;
    }
    // The proxies' points live in the scratch memory and end here. The result is a plain value, so
    // it can still be read.
    physics_scratch_end(&scope);
    if (result.distance > max_distance) return 0;
    *out = result;
    return 1;
}

i32 physics_is_deterministic(void) {
    return 1;
}

// ---- World queries: shared steps ----

i32 physics_check_convex_shape(const Collider* shape, const char* caller) {
    if (shape && distance_shape_supported(shape)) return 1;
    PHYSICS_LOG(OS_LOG_ERROR, "%: a sphere, capsule, box or hull shape", fmt_arg(caller));
    return 0;
}

// A null pointer stands for an argument the calling query does not have, and its check is skipped.
// One bad argument refuses the whole query, with a log line that names the operation.
i32 physics_world_query_accepts(const char* operation, const v3* a, const v3* b, const quat* rotation,
                                const f32* scalar, const Collider* shape) {
    i32 ok = (!a || physics_query_in_range(&a->x, 3)) && (!b || physics_query_in_range(&b->x, 3)) &&
             (!rotation || physics_query_rotation_in_range(rotation)) &&
             (!scalar || physics_query_in_range(scalar, 1)) && (!shape || physics_collider_in_range(shape));
    if (ok) return 1;
    PHYSICS_LOG(OS_LOG_ERROR, "%: a non-finite or out-of-range origin, rotation, translation, radius or distance",
                fmt_arg(operation));
    return 0;
}

i32 physics_world_shape_passes(PhysicsWorld* world, u32 shape, u64 filter, PhysicsShapeFilterFn callback, void* user) {
    const PhysicsShapeRecord* s = &world->shapes[shape];
    // The bit filter comes first, so the user's callback is not called for a shape the filter
    // rejects.
    if (!physics_query_filter_pass(filter, PhysicsFilter{s->category, s->mask, s->group})) return 0;
    return !callback || callback(physics_world_shape_ref(world, shape), user) != 0;
}

// Passes the shape through both filters before working out its pose. On 0, position and rotation
// are left unwritten and must not be read.
i32 physics_world_shape_visit(PhysicsWorld* world, u32 shape, u64 filter, PhysicsShapeFilterFn callback, void* user,
                              v3* position, quat* rotation) {
    if (!physics_world_shape_passes(world, shape, filter, callback, user)) return 0;
    physics_world_shape_pose(world, shape, position, rotation);
    return 1;
}

PhysicsShapeRef physics_world_shape_ref(const PhysicsWorld* world, u32 shape) {
    const PhysicsShapeRecord* s = &world->shapes[shape];
    // The body's current generation goes into the reference, so that it names this body and not
    // just its slot.
    return PhysicsShapeRef{s->body, world->handles[s->body].generation, s->key};
}

void physics_world_shape_pose(PhysicsWorld* world, u32 shape, v3* position, quat* rotation) {
    const PhysicsShapeRecord* s = &world->shapes[shape];
    const SolverBodyPose* sim = physics_body_sim(world, &world->handles[s->body]);
    // The body's pose and the shape's local pose are combined, then normalised again. Callers undo
    // the rotation with its conjugate, which is right only for a unit quaternion.
    quat q = physics_quat_normalize(sim->rotation);
    *position = physics_vec3_add(sim->position, physics_quat_rotate_unit(q, s->local_position));
    *rotation = physics_quat_normalize(physics_quat_mul(q, s->local_rotation));
}

u32 physics_filter_tree_mask(u64 filter) {
    // Filter 0 lets every category through. Otherwise the mask is the upper half: filter
    // 0x0000000400000001 gives mask 4. The tree uses it to skip shapes early, and the full filter
    // test still runs on those that remain.
    return filter == 0 ? 0xFFFFFFFFu : (u32)(filter >> 32);
}

quat* physics_quat_or_identity(quat* out, const quat* rotation) {
    quat q = *rotation;
    if (q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == 0.0f) q.w = 1.0f;
    *out = q;
    return out;
}

PhysicsHit* physics_hit_to_world(PhysicsHit* out, v3 position, quat rotation, const PhysicsHit* hit) {
    // The hit is copied before out is written, so out and hit may be the same object; several
    // callers pass it that way. The fraction is not touched, because a rigid move keeps lengths.
    PhysicsHit h = *hit;
    h.normal = physics_quat_rotate_unit(rotation, h.normal);
    h.point = physics_vec3_add(physics_quat_rotate_unit(rotation, h.point), position);
    *out = h;
    return out;
}

u32 physics_world_resolve_shape(PhysicsWorld* world, PhysicsShapeRef ref) {
    // The null test must stay first, since the one-shape calls may pass a null world through. The
    // body has to be live before its shape is looked up; a failure gives PHYSICS_NONE.
    if (!world || !physics_body_entry_live(world, physics_shape_ref_body(ref))) return PHYSICS_NONE;
    return physics_shape_index(world, ref);
}

// A world shape's geometry as the stateless queries take it, in the shape's frame.
struct WorldShapeTarget {
    // At most one of the two pointers is set. When both are null the shape is convex and the
    // Collider is filled; otherwise the Collider holds nothing and must not be read.
    const PhysicsMeshBlob* mesh;
    const TerrainCollider* terrain;
    Collider convex;
};

static void world_shape_target(PhysicsWorld* world, u32 shape, WorldShapeTarget* out) {
    const PhysicsShapeRecord* s = &world->shapes[shape];
    out->mesh = nullptr;
    out->terrain = nullptr;
    if (s->kind == ColliderType_TriMesh) {
        out->mesh = (const PhysicsMeshBlob*)(uintptr_t)world->geometry_refs[s->geometry[0]];
    } else if (s->kind == ColliderType_Terrain) {
        // Points into the world's terrain array, not at a copy, so it is valid only while that
        // array stays where it is.
        out->terrain = &((const PhysicsTerrainEntry*)world->terrains)[s->geometry[0]].collider;
    } else {
        physics_shape_geometry(world, s, &out->convex);
    }
}

// World-space position and rotation into the frame (position, unit rotation).
static v3 world_point_in(v3 position, quat rotation, v3 p) {
    return physics_quat_rotate_unit(physics_quat_conj(rotation), physics_vec3_sub(p, position));
}

// A displacement has no place, so unlike a point it is rotated without subtracting the position.
static v3 world_vector_in(quat rotation, v3 v) {
    return physics_quat_rotate_unit(physics_quat_conj(rotation), v);
}

// The first hit, or one strictly closer than the kept one, replaces it: the kept fraction.
static f32 world_keep_hit(PhysicsWorldQueryContext* c, u32 shape, const PhysicsHit* hit) {
    // On equal fractions the earlier shape stays. The nearest query shares this code with a
    // distance in the fraction field, so the rule there is the shorter distance.
    if (!c->has_hit || hit->fraction < c->hit.hit.fraction) {
        c->hit.shape = physics_world_shape_ref(c->world, shape);
        c->hit.hit = *hit;
        c->has_hit = 1;
    }
    return c->hit.hit.fraction;
}

static PhysicsHit world_hit_from_point(const PhysicsClosestPoint* p) {
    // The distance goes into the fraction field. A reader of a nearest or distance result has to
    // take hit.fraction as a length, not as a part of a translation.
    return PhysicsHit{p->distance, p->normal, p->point, p->feature};
}

// ---- World queries: per-shape callbacks ----

f32 physics_world_ray_callback(f32 fraction, u32 proxy, u64 shape, void* context) {
    (void)proxy;
    // The return value is the new length of the walk. Giving back the incoming fraction means this
    // shape changes nothing; the kept fraction cuts off what lies beyond the hit.
    PhysicsWorldQueryContext* c = (PhysicsWorldQueryContext*)context;
    u32 index = (u32)shape;
    v3 position;
    quat rotation;
    if (!physics_world_shape_visit(c->world, index, c->filter, c->callback, c->user, &position, &rotation))
        return fraction;
    // The ray is moved into the shape's frame instead of moving the shape. The fraction is the
    // same in both frames, so it can clip the tree walk directly.
    v3 origin = world_point_in(position, rotation, c->origin);
    v3 translation = world_vector_in(rotation, c->translation);
    WorldShapeTarget t;
    world_shape_target(c->world, index, &t);
    PhysicsHit h;
    i32 got = t.mesh      ? physics_ray_mesh(t.mesh, &origin, &translation, fraction, &h)
              : t.terrain ? physics_ray_terrain(t.terrain, &origin, &translation, fraction, &h)
                          : physics_ray_convex(&t.convex, &origin, &translation, fraction, &h);
    if (!got) return fraction;
    physics_hit_to_world(&h, position, rotation, &h);
    return world_keep_hit(c, index, &h);
}

// Casts the moving shape against one world shape, in that shape's frame. The hit comes back in
// world space, and out is written only when 1 is returned. No filter is applied here; the tree
// callback applies it before the call, and physics_shape_cast has none.
i32 physics_world_cast_shape(PhysicsWorld* world, u32 shape, const Collider* moving, const v3* position,
                             const quat* rotation, const v3* translation, f32 max_fraction, PhysicsHit* out) {
    v3 at;
    quat turn;
    physics_world_shape_pose(world, shape, &at, &turn);
    v3 start = world_point_in(at, turn, *position);
    v3 move = world_vector_in(turn, *translation);
    // The inverse of the target's rotation times the moving shape's rotation is that shape's
    // rotation as seen from the target.
    quat q = physics_quat_mul(physics_quat_conj(turn), *rotation);
    WorldShapeTarget t;
    world_shape_target(world, shape, &t);
    PhysicsHit h;
    i32 got = t.mesh      ? physics_cast_mesh(t.mesh, moving, &start, &q, &move, max_fraction, &h)
              : t.terrain ? physics_cast_terrain(t.terrain, moving, &start, &q, &move, max_fraction, &h)
                          : physics_cast_convex(&t.convex, moving, &start, &q, &move, max_fraction, &h);
    if (!got) return 0;
    physics_hit_to_world(out, at, turn, &h);
    return 1;
}

f32 physics_world_cast_callback(f32 fraction, u32 proxy, u64 shape, void* context) {
    (void)proxy;
    PhysicsWorldQueryContext* c = (PhysicsWorldQueryContext*)context;
    u32 index = (u32)shape;
    if (!physics_world_shape_passes(c->world, index, c->filter, c->callback, c->user)) return fraction;
    PhysicsHit h;
    if (!physics_world_cast_shape(c->world, index, c->shape, &c->origin, &c->rotation, &c->translation, fraction, &h))
        return fraction;
    return world_keep_hit(c, index, &h);
}

// Measures from the query's point to one shape. The tree works in squared radii and the shape
// tests in plain ones: radius_sq 4 becomes a reach of 2, and a point found at 1.5 returns 2.25 as
// the new bound. Returning radius_sq unchanged leaves the search as wide as it was.
f32 physics_world_nearest_callback(f32 radius_sq, u32 proxy, u64 shape, void* context) {
    (void)proxy;
    PhysicsWorldQueryContext* c = (PhysicsWorldQueryContext*)context;
    u32 index = (u32)shape;
    v3 position;
    quat rotation;
    if (!physics_world_shape_visit(c->world, index, c->filter, c->callback, c->user, &position, &rotation))
        return radius_sq;
    v3 point = world_point_in(position, rotation, c->origin);
    f32 reach = physics_sqrtf(radius_sq);
    WorldShapeTarget t;
    world_shape_target(c->world, index, &t);
    PhysicsClosestPoint p;
    i32 got = t.mesh      ? physics_closest_point_mesh(t.mesh, &point, reach, &p)
              : t.terrain ? physics_closest_point_terrain(t.terrain, &point, reach, &p)
                          : physics_closest_point_convex(&t.convex, &point, reach, &p);
    if (!got || p.distance > reach) return radius_sq;
    // An equal distance does not replace the kept one, and leaving here also skips the conversion
    // to world space.
    if (c->has_hit && !(p.distance < c->hit.hit.fraction)) return radius_sq;
    PhysicsHit h = world_hit_from_point(&p);
    physics_hit_to_world(&h, position, rotation, &h);
    world_keep_hit(c, index, &h);
    return h.fraction * h.fraction;
}

// Tests a shape against one world shape, whose pose the caller passes in, with both seen from the
// target's frame.
i32 physics_world_shape_overlap(PhysicsWorld* world, u32 target, v3 at, quat turn, const Collider* shape, v3 position,
                                quat rotation) {
    v3 p = world_point_in(at, turn, position);
    quat q = physics_quat_mul(physics_quat_conj(turn), rotation);
    WorldShapeTarget t;
    world_shape_target(world, target, &t);
    return t.mesh      ? physics_overlap_mesh(t.mesh, shape, &p, &q)
           : t.terrain ? physics_overlap_terrain(t.terrain, shape, &p, &q)
                       : physics_overlap_convex(&t.convex, shape, &p, &q);
}

u32 physics_world_overlap_callback(u32 proxy, u64 shape, void* context) {
    (void)proxy;
    PhysicsWorldQueryContext* c = (PhysicsWorldQueryContext*)context;
    u32 index = (u32)shape;
    v3 position;
    quat rotation;
    if (!physics_world_shape_visit(c->world, index, c->filter, c->callback, c->user, &position, &rotation)) return 1;
    if (!physics_world_shape_overlap(c->world, index, position, rotation, c->shape, c->origin, c->rotation)) return 1;
    // The count goes on past the capacity while the writes stop. With room for 4 and 7 overlaps, 4
    // references are written and the count is 7, so the caller can tell that the list was cut
    // short.
    if (c->count < c->capacity) c->refs[c->count] = physics_world_shape_ref(c->world, index);
    c->count++;
    return 1;
}

// Works on the tree's box overlap alone, without an exact test. The user's callback has another
// role here than in the other queries: returning 0 does not reject a shape but ends the walk.
u32 physics_world_aabb_callback(u32 proxy, u64 shape, void* context) {
    (void)proxy;
    PhysicsWorldQueryContext* c = (PhysicsWorldQueryContext*)context;
    u32 index = (u32)shape;
    const PhysicsShapeRecord* s = &c->world->shapes[index];
    if (!physics_query_filter_pass(c->filter, PhysicsFilter{s->category, s->mask, s->group})) return 1;
    if (c->callback && !c->callback(physics_world_shape_ref(c->world, index), c->user)) {
        // Ending this walk does not stop the caller from starting the second tree, so the flag
        // carries the decision over.
        c->stop = 1;
        return 0;
    }
    return 1;
}

// ---- World queries: walks ----

static PhysicsWorldQueryContext world_query_context(PhysicsWorld* world, u64 filter, PhysicsShapeFilterFn callback,
                                                    void* user) {
    PhysicsWorldQueryContext c = {};
    c.world = world;
    c.filter = filter;
    c.callback = callback;
    c.user = user;
    // With the record zeroed, a feature of 0 would look like a real one; -1 says there is none.
    c.hit.hit.feature = -1;
    return c;
}

// A box (centre, half extents) cast through the static tree and then, unless a hit at fraction 0
// already decided it, through the awake tree clipped to the static hit.
static void world_cast_trees(PhysicsWorldQueryContext* c, v3 centre, v3 half_extents, PhysTreeCastFn callback) {
    u64 mask = physics_filter_tree_mask(c->filter);
    physics_tree_cast(&c->world->static_tree, centre, half_extents, c->translation, 1.0f, mask, 0, callback, c);
    // A hit at fraction 0 cannot be beaten by a strictly smaller one, so the second walk is
    // skipped. A static hit at 0.4 instead lets the awake walk start with length 0.4.
    if (c->has_hit && !(c->hit.hit.fraction > 0.0f)) return;
    f32 clip = c->has_hit ? c->hit.hit.fraction : 1.0f;
    physics_tree_cast(&c->world->awake_tree, centre, half_extents, c->translation, clip, mask, 0, callback, c);
}

static i32 world_ray_run(PhysicsWorldQueryContext* c, v3 origin, v3 translation) {
    c->origin = origin;
    c->translation = translation;
    // A ray is a box without extent as far as the trees are concerned. Origin and translation are
    // stored in the context first, because the walk and the callback read them from there.
    world_cast_trees(c, origin, v3{0, 0, 0}, physics_world_ray_callback);
    return c->has_hit;
}

static i32 world_cast_run(PhysicsWorldQueryContext* c, const Collider* shape, v3 position, quat rotation,
                          v3 translation) {
    aabb box;
    physics_shape_aabb(&box, shape, position, rotation, 1.0f);
    c->shape = shape;
    c->origin = position;
    c->rotation = rotation;
    c->translation = translation;
    // The tree is walked with the shape's bounding box, whose centre may differ from the shape's
    // position. The context keeps the position itself, which the exact cast needs.
    world_cast_trees(c, phys_tree_box_centre(box.min, box.max),
                     physics_vec3_scale(physics_vec3_sub(box.max, box.min), 0.5f), physics_world_cast_callback);
    return c->has_hit;
}

static u32 world_overlap_run(PhysicsWorldQueryContext* c, const Collider* shape, v3 position, quat rotation,
                             PhysicsShapeRef* refs, u32 capacity) {
    aabb box;
    physics_shape_aabb(&box, shape, position, rotation, 1.0f);
    c->shape = shape;
    c->origin = position;
    c->rotation = rotation;
    c->refs = refs;
    // Without a result array the capacity is forced to 0, so nothing is written and the call only
    // counts. The batch uses it that way.
    c->capacity = refs ? capacity : 0;
    u64 mask = physics_filter_tree_mask(c->filter);
    physics_tree_query_aabb(&c->world->static_tree, box, mask, 0, physics_world_overlap_callback, c);
    physics_tree_query_aabb(&c->world->awake_tree, box, mask, 0, physics_world_overlap_callback, c);
    return c->count;
}

// Searches the static tree and then the awake tree for the closest point within the radius. A
// negative radius finds nothing; without this test, squaring it would turn it into a valid
// positive bound.
static i32 world_nearest_run(PhysicsWorldQueryContext* c, v3 point, f32 radius) {
    if (radius < 0.0f) return 0;
    c->origin = point;
    u64 mask = physics_filter_tree_mask(c->filter);
    // The walk hands back the squared radius as the hits have shrunk it, and the awake walk starts
    // from that bound. From radius 10 with a static hit at 3, the awake tree is searched within 9
    // squared units, not 100.
    f32 r = physics_tree_query_sphere(&c->world->static_tree, point, radius * radius, mask, 0,
                                      physics_world_nearest_callback, c);
    if (c->has_hit && c->hit.hit.fraction == 0.0f) return 1;
    physics_tree_query_sphere(&c->world->awake_tree, point, r, mask, 0, physics_world_nearest_callback, c);
    return c->has_hit;
}

static u32 world_write_hit(const PhysicsWorldQueryContext* c, PhysicsQueryHit* out) {
    // The caller may pass null to learn only whether there was a hit. On a miss out keeps its old
    // content.
    if (c->has_hit && out) *out = c->hit;
    return c->has_hit ? 1u : 0u;
}

// ---- World queries: entry points ----

struct WorldBoxVisit {
    PhysicsWorld* world;
    PhysicsShapeVisitFn callback;
    void* user;
    i32 stop;
};

// Hands the shape's info to the user's callback. A zero answer ends this walk and sets stop, which
// keeps the caller from walking the other tree.
static u32 world_box_visit(u32 proxy, u64 shape, void* context) {
    (void)proxy;
    WorldBoxVisit* v = (WorldBoxVisit*)context;
    PhysicsShapeInfo info;
    physics_body_shape_info(v->world, (u32)shape, &info);
    if (v->callback(&info, v->user)) return 1;
    v->stop = 1;
    return 0;
}

// Reports shapes of both trees whose tree box meets the given box, the awake tree first. There is
// no category filter and no exact test. A null world or callback does nothing.
void physics_world_query_aabb(::PhysicsWorld* handle, aabb box, PhysicsShapeVisitFn callback, void* user) {
    PhysicsWorld* world = physics_world_of(handle);
    if (!world || !callback) return;
    WorldBoxVisit v = {world, callback, user, 0};
    physics_tree_query_aabb(&world->awake_tree, box, 0xFFFFFFFFull, 0, world_box_visit, &v);
    if (!v.stop) physics_tree_query_aabb(&world->static_tree, box, 0xFFFFFFFFull, 0, world_box_visit, &v);
}

// Reports the nodes of one tree that meet the box, inner nodes and leaves, with their depth from
// the root at 0. Which = 0 takes the awake tree and any other value the static one. The callback
// ends the walk by returning 0.
void physics_world_query_tree(::PhysicsWorld* handle, i32 which, aabb box, PhysicsTreeNodeVisitFn callback,
                              void* user) {
    PhysicsWorld* world = physics_world_of(handle);
    if (!world || !callback) return;
    const PhysTree* tree = which == 0 ? &world->awake_tree : &world->static_tree;
    if (tree->proxy_count == 0) return;
    TempAllocScope scope;
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    // The loop pushes without checking the room left, so this size has to cover the deepest stack
    // the tree can need.
    u32 size = phys_tree_stack_size(tree);
    u32* pairs = (u32*)scratch.alloc(scratch.user, sizeof(u32) * size, 4, 0);
    u32* depths = (u32*)scratch.alloc(scratch.user, sizeof(u32) * size, 4, 0);
    u32 top = 0;
    const PhysTreeNode* root = &tree->nodes[0];
    // A lone leaf is pushed as the pair starting at node 0 with depth 0, and the loop below tests
    // and reports it. The second slot of that pair is passed over when its link is the empty one.
    if (phys_tree_is_leaf(root)) {
        pairs[top] = 0;
        depths[top++] = 0;
    } else if (phys_tree_box_overlap(root, box.min, box.max)) {
        // An inner root has no sibling to share a pair with, so it is reported here at depth 0 and
        // its children start at depth 1. If the root misses the box, the stack stays empty and the
        // loop does not run.
        aabb b = phys_tree_node_box(root);
        if (!callback(&b, 0, 0, user)) {
            physics_scratch_end(&scope);
            return;
        }
        pairs[top] = phys_tree_node_child(root);
        depths[top++] = 1;
    }
    while (top) {
        top--;
        // Pair and depth are copied out before the children are pushed, because the first push
        // overwrites the entry just taken.
        u32 pair = pairs[top], depth = depths[top];
        for (u32 k = 0; k < 2; k++) {
            const PhysTreeNode* n = &tree->nodes[pair + k];
            if (n->link == PHYS_TREE_EMPTY_LINK || !phys_tree_box_overlap(n, box.min, box.max)) continue;
            aabb b = phys_tree_node_box(n);
            u32 leaf = phys_tree_is_leaf(n);
            if (!callback(&b, depth, leaf, user)) {
                // Leaving early still has to close the scratch scope, as on the other ways out.
                physics_scratch_end(&scope);
                return;
            }
            if (!leaf) {
                pairs[top] = phys_tree_node_child(n);
                depths[top++] = depth + 1;
            }
        }
    }
    physics_scratch_end(&scope);
}

// Returns 1 and fills hit with the nearest hit along the translation, whose fraction runs from 0
// to 1. A null world returns 0 without a log line; numbers out of range are logged.
u32 physics_world_raycast_ex(::PhysicsWorld* handle, v3 origin, v3 translation, u64 filter,
                             PhysicsShapeFilterFn callback, void* user, PhysicsQueryHit* hit) {
    PhysicsWorld* world = physics_world_of(handle);
    if (!world ||
        !physics_world_query_accepts("physics_world_raycast", &origin, &translation, nullptr, nullptr, nullptr))
        return 0;
    PhysicsWorldQueryContext c = world_query_context(world, filter, callback, user);
    world_ray_run(&c, origin, translation);
    return world_write_hit(&c, hit);
}

u32 physics_world_raycast(::PhysicsWorld* world, v3 origin, v3 translation, u64 filter, PhysicsQueryHit* hit) {
    // The qualified name switches off argument-dependent lookup. With ::PhysicsWorld as an
    // argument, that lookup would also consider functions of the same name in the global
    // namespace.
    return QV_LEVEL_NS::physics_world_raycast_ex(world, origin, translation, filter, nullptr, nullptr, hit);
}

// The checks every shape query makes before it walks: a world, a supported shape, usable numbers.
static i32 world_shape_query_accepts(PhysicsWorld* world, const char* operation, const Collider* shape,
                                     const v3* position, const quat* rotation, const v3* translation,
                                     const f32* scalar) {
    // A null world is refused silently and a bad shape with a log line. The shape is checked
    // before its numbers, so the range check does not meet a null shape or an unsupported type.
    if (!world || !physics_check_convex_shape(shape, operation)) return 0;
    return physics_world_query_accepts(operation, position, translation, rotation, scalar, shape);
}

u32 physics_world_cast(::PhysicsWorld* handle, const Collider* shape, v3 position, quat rotation, v3 translation,
                       u64 filter, PhysicsShapeFilterFn callback, void* user, PhysicsQueryHit* hit) {
    PhysicsWorld* world = physics_world_of(handle);
    if (!world_shape_query_accepts(world, "physics_world_cast", shape, &position, &rotation, &translation, nullptr))
        return 0;
    PhysicsWorldQueryContext c = world_query_context(world, filter, callback, user);
    quat q;
    world_cast_run(&c, shape, position, *physics_quat_or_identity(&q, &rotation), translation);
    return world_write_hit(&c, hit);
}

u32 physics_world_cast_basic(::PhysicsWorld* world, const Collider* shape, v3 position, quat rotation, v3 translation,
                             u64 filter, PhysicsQueryHit* hit) {
    return QV_LEVEL_NS::physics_world_cast(world, shape, position, rotation, translation, filter, nullptr, nullptr,
                                           hit);
}

// Returns how many shapes overlap, which may be more than capacity; the references written are at
// most capacity. Results may be null to get the count alone.
u32 physics_world_overlap(::PhysicsWorld* handle, const Collider* shape, v3 position, quat rotation, u64 filter,
                          PhysicsShapeFilterFn callback, void* user, PhysicsShapeRef* results, u32 capacity) {
    PhysicsWorld* world = physics_world_of(handle);
    if (!world_shape_query_accepts(world, "physics_world_overlap", shape, &position, &rotation, nullptr, nullptr))
        return 0;
    PhysicsWorldQueryContext c = world_query_context(world, filter, callback, user);
    quat q;
    return world_overlap_run(&c, shape, position, *physics_quat_or_identity(&q, &rotation), results, capacity);
}

u32 physics_world_overlap_basic(::PhysicsWorld* world, const Collider* shape, v3 position, quat rotation, u64 filter,
                                PhysicsShapeRef* results, u32 capacity) {
    return QV_LEVEL_NS::physics_world_overlap(world, shape, position, rotation, filter, nullptr, nullptr, results,
                                              capacity);
}

// The fraction in the result is the distance to the closest point, not a part of a path. A shape
// counts when that distance is at most the radius.
u32 physics_world_nearest_ex(::PhysicsWorld* handle, v3 point, f32 radius, u64 filter, PhysicsShapeFilterFn callback,
                             void* user, PhysicsQueryHit* result) {
    PhysicsWorld* world = physics_world_of(handle);
    if (!world || !physics_world_query_accepts("physics_world_nearest", &point, nullptr, nullptr, &radius, nullptr))
        return 0;
    PhysicsWorldQueryContext c = world_query_context(world, filter, callback, user);
    world_nearest_run(&c, point, radius);
    return world_write_hit(&c, result);
}

u32 physics_world_nearest(::PhysicsWorld* world, v3 point, f32 radius, u64 filter, PhysicsQueryHit* result) {
    return QV_LEVEL_NS::physics_world_nearest_ex(world, point, radius, filter, nullptr, nullptr, result);
}

u32 physics_world_proxy_count(::PhysicsWorld* handle) {
    PhysicsWorld* world = physics_world_of(handle);
    return world ? (u32)(world->awake_tree.proxy_count + world->static_tree.proxy_count) : 0u;
}

void physics_world_overlap_aabb(::PhysicsWorld* handle, aabb box, u64 filter, PhysicsShapeFilterFn callback,
                                void* user) {
    PhysicsWorld* world = physics_world_of(handle);
    if (!world) return;
    PhysicsWorldQueryContext c = world_query_context(world, filter, callback, user);
    u64 mask = physics_filter_tree_mask(filter);
    physics_tree_query_aabb(&world->static_tree, box, mask, 0, physics_world_aabb_callback, &c);
    // The stop flag is tested between the trees, so a callback that returned 0 is not called again
    // for the awake shapes.
    if (!c.stop) physics_tree_query_aabb(&world->awake_tree, box, mask, 0, physics_world_aabb_callback, &c);
}

// ---- World queries: the batch ----

i32 physics_world_query_one(PhysicsWorld* world, const PhysicsWorldQuery* query, PhysicsWorldQueryResult* result) {
    *result = PhysicsWorldQueryResult{};
    result->record.hit.feature = -1;
    // The fraction of a hit is scaled by this length: direction (0, 0, 1) with max_distance 50 and
    // a hit at 0.5 gives 25. A max_distance of 0 or less uses the direction itself as the
    // translation, and the fraction then stays between 0 and 1.
    f32 length = query->max_distance > 0.0f ? query->max_distance : 1.0f;
    PhysicsWorldQueryContext c = world_query_context(world, query->filter, nullptr, nullptr);
    const char* name = "physics_world_query_batch";
    switch (query->kind) {
        case PHYSICS_WORLD_QUERY_RAY:
        case PHYSICS_WORLD_QUERY_CAST: {
            i32 cast = query->kind == PHYSICS_WORLD_QUERY_CAST;
            if (cast && !physics_check_convex_shape(&query->shape, name)) return 0;
            if (!physics_world_query_accepts(name, &query->origin, &query->direction, cast ? &query->rotation : nullptr,
                                             &query->max_distance, cast ? &query->shape : nullptr))
                return 0;
            v3 translation = physics_vec3_scale(query->direction, length);
            // Direction and length may each be in range while their product is not, so the product
            // is checked again before the walk.
            if (!physics_world_query_accepts(name, &translation, nullptr, nullptr, nullptr, nullptr)) return 0;
            quat q;
            i32 hit = cast ? world_cast_run(&c, &query->shape, query->origin,
                                            *physics_quat_or_identity(&q, &query->rotation), translation)
                           : world_ray_run(&c, query->origin, translation);
            if (hit) {
                result->hit = 1;
                result->record = c.hit;
                result->record.hit.fraction = c.hit.hit.fraction * length;
            }
            return result->hit;
        }
        case PHYSICS_WORLD_QUERY_OVERLAP: {
            if (!physics_check_convex_shape(&query->shape, name) ||
                !physics_world_query_accepts(name, &query->origin, nullptr, &query->rotation, nullptr, &query->shape))
                return 0;
            quat q;
            // The batch result has no room for references, so the overlap is run for its count
            // alone.
            result->count = world_overlap_run(&c, &query->shape, query->origin,
                                              *physics_quat_or_identity(&q, &query->rotation), nullptr, 0);
            result->hit = result->count != 0;
            return result->hit;
        }
        case PHYSICS_WORLD_QUERY_NEAREST:
            if (!physics_world_query_accepts(name, &query->origin, nullptr, nullptr, &query->radius, nullptr)) return 0;
            if (world_nearest_run(&c, query->origin, query->radius)) {
                result->hit = 1;
                result->record = c.hit;
            }
            return result->hit;
        default:
            PHYSICS_LOG(OS_LOG_ERROR, "physics_world_query_batch: unknown query kind %", fmt_arg(query->kind));
            return 0;
    }
}

// Shares the queries among the lanes that call it together: each lane claims ranges and writes
// results[i] for the queries it took. The cursor memory must reach past the cursor itself, since
// the lanes' pass numbers start 64 bytes in, four bytes a lane: lane 3 uses byte 76. The lanes
// have to call with the same arguments and equally often, or their pass numbers drift apart.
void physics_world_query_batch(::PhysicsWorld* handle, u64* claim_cursor, const PhysicsWorldQuery* queries, u32 count,
                               PhysicsWorldQueryResult* results) {
    PhysicsWorld* world = physics_world_of(handle);
    ThreadContext* ctx = tctx_current();
    LaneZone zone;
    lane_zone_begin(&zone, "physics_world_query_batch");
    if (world) {
        // Each lane keeps its own pass number, so every lane of the scope derives the same pass
        // without talking to the others; 0 is the never-used cursor, so -1 steps to 1.
        i32* pass_word = (i32*)claim_cursor + 16 + (ctx ? ctx->lane : 0u);
        // A lane reads and writes its own word only, so no ordering between lanes is needed here.
        i32 pass = __atomic_load_n(pass_word, __ATOMIC_RELAXED);
        pass = pass == -1 ? 1 : pass + 1;
        __atomic_store_n(pass_word, pass, __ATOMIC_RELAXED);
        LaneClaim claim;
        lane_claim_begin(&claim, claim_cursor, (u32)pass, count, 64);
        LaneClaimRange range;
        while (lane_claim_next(&claim, &range))
            for (u32 i = range.begin; i < range.end; i++) physics_world_query_one(world, &queries[i], &results[i]);
    }
    lane_zone_end(&zone);
    // The sync stands outside the test for a null world, so a lane still meets the others in that
    // case. A thread without a context has no lanes to meet and skips it.
    if (ctx) LANE_SYNC();
}

// ---- One named shape ----

u32 physics_shape_bounds(::PhysicsWorld* handle, PhysicsShapeRef shape, aabb* out) {
    PhysicsWorld* world = physics_world_of(handle);
    u32 index = physics_world_resolve_shape(world, shape);
    if (index == PHYSICS_NONE) return 0;
    v3 position;
    quat rotation;
    physics_world_shape_pose(world, index, &position, &rotation);
    *out = physics_shape_world_aabb(world, &world->shapes[index], position, rotation);
    return 1;
}

// Casts against the one named shape over the full translation, without a tree walk or a filter.
// Hit may be null.
u32 physics_shape_cast(::PhysicsWorld* handle, PhysicsShapeRef target, const Collider* shape, v3 position,
                       quat rotation, v3 translation, PhysicsHit* hit) {
    PhysicsWorld* world = physics_world_of(handle);
    if (!world_shape_query_accepts(world, "physics_shape_cast", shape, &position, &rotation, &translation, nullptr))
        return 0;
    u32 index = physics_world_resolve_shape(world, target);
    if (index == PHYSICS_NONE) return 0;
    quat q;
    PhysicsHit h;
    if (!physics_world_cast_shape(world, index, shape, &position, physics_quat_or_identity(&q, &rotation), &translation,
                                  1.0f, &h))
        return 0;
    if (hit) *hit = h;
    return 1;
}

// The triangles of a mesh or terrain near the query's points, each measured by GJK against them.
struct WorldTriangleDistance {
    // The query's points are in the target shape's frame, as are the triangles and the best
    // result. The caller turns that result into world space at the end.
    const PhysicsDistanceProxy* query;
    const PhysicsMeshBlob* mesh;  // for the source triangle ids
    u32 visited;
    i32 have;
    i32 overlap;
    PhysicsClosestPoint best;
};

static void world_triangle_distance(WorldTriangleDistance* w, u32 triangle, const v3* a, const v3* b, const v3* c) {
    v3 corners[3] = {*a, *b, *c};
    PhysicsDistanceProxy tri = {corners, 3, 0.0f, nullptr};
    PhysicsSimplexCache cache = {};
    PhysicsGjkOutput gjk;
    // The triangle is the first proxy, so the normal points from the triangle towards the query
    // shape and point_a lies on the triangle. The triangle has no radius; only the query's is
    // subtracted.
    physics_gjk_distance(&gjk, &tri, w->query, &cache);
    i32 feature = (i32)triangle;
    if (gjk.distance == 0.0f) {
        w->best = PhysicsClosestPoint{-w->query->radius, v3{0, 0, 0}, gjk.point_a, feature};
        w->have = 1;
        // A triangle that meets the query's core ends the search, since no later one is asked to
        // improve on it. The normal is zero in this result.
        w->overlap = 1;
        return;
    }
    f32 d = gjk.distance - w->query->radius;
    if (w->have && !(d < w->best.distance)) return;
    w->best = PhysicsClosestPoint{d, gjk.normal, gjk.point_a, feature};
    w->have = 1;
}

static i32 world_mesh_distance_visit(u32 slot, const v3* a, const v3* b, const v3* c, void* user) {
    WorldTriangleDistance* w = (WorldTriangleDistance*)user;
    world_triangle_distance(w, phys_mesh_source_triangles(w->mesh)[slot], a, b, c);
    // Nonzero asks for the next triangle. The walk ends on an overlap or with the 256th triangle,
    // the same bound the terrain branch gives its arrays.
    return !w->overlap && ++w->visited < 256;
}

// Distance from one named shape to a placed convex shape. Returns 1 when it is at most
// max_distance, with the normal pointing away from the named shape. Where the cores meet, the
// distance is minus the radii and the normal is zero; the overlap routine of
// physics_distance_convex is not called here, so callers must be ready for that normal.
u32 physics_shape_distance(::PhysicsWorld* handle, PhysicsShapeRef target, const Collider* shape, v3 position,
                           quat rotation, f32 max_distance, PhysicsHit* result) {
    PhysicsWorld* world = physics_world_of(handle);
    if (!world_shape_query_accepts(world, "physics_shape_distance", shape, &position, &rotation, nullptr,
                                   &max_distance))
        return 0;
    u32 index = physics_world_resolve_shape(world, target);
    if (index == PHYSICS_NONE) return 0;
    v3 at;
    quat turn;
    physics_world_shape_pose(world, index, &at, &turn);
    quat q;
    physics_quat_or_identity(&q, &rotation);
    v3 local_position = world_point_in(at, turn, position);
    quat local_rotation = physics_quat_mul(physics_quat_conj(turn), q);
    TempAllocScope scope;
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    PhysicsDistanceProxy query;
    physics_distance_proxy(&query, shape, &local_position, &local_rotation, &scratch);
    const PhysicsShapeRecord* s = &world->shapes[index];
    WorldTriangleDistance w = {&query, nullptr, 0, 0, 0, {}};
    if (s->kind == ColliderType_TriMesh || s->kind == ColliderType_Terrain) {
        aabb box = {query.points[0], query.points[0]};
        for (u32 i = 1; i < query.count; i++) {
            box.min = physics_vec3_min(box.min, query.points[i]);
            box.max = physics_vec3_max(box.max, query.points[i]);
        }
        // The box around the query's points is widened by its reach and its radius: max_distance 2
        // and radius 0.5 give 2.5 on each side. A negative max_distance must not shrink the box,
        // so it counts as 0 here.
        f32 grow = physics_maxf(max_distance, 0.0f) + query.radius;
        box.min = physics_vec3_sub(box.min, v3{grow, grow, grow});
        box.max = physics_vec3_add(box.max, v3{grow, grow, grow});
        WorldShapeTarget t;
        world_shape_target(world, index, &t);
        if (t.mesh) {
            w.mesh = t.mesh;
            physics_mesh_query_triangles(t.mesh, &box, world_mesh_distance_visit, &w);
        } else {
            u32* ids = (u32*)scratch.alloc(scratch.user, sizeof(u32) * 256, 4, 0);
            v3* corners = (v3*)scratch.alloc(scratch.user, sizeof(v3) * 3 * 256, 4, 0);
            u32 n = physics_terrain_triangles_in_box(t.terrain, &box, ids, corners, 256);
            // The loop ends at the first overlap, as the mesh walk does.
            for (u32 i = 0; i < n && !w.overlap; i++)
                world_triangle_distance(&w, ids[i], &corners[3 * i], &corners[3 * i + 1], &corners[3 * i + 2]);
        }
    } else {
        f32 room[6];
        ShapeSupport support;
        physics_shape_support(&support, world, index, room);
        PhysicsDistanceProxy own = {support.points, support.count, support.radius,
                                    support.hull ? &support.hull->view : nullptr};
        // The named shape is the first proxy, which keeps the normal's direction the same as in
        // the triangle branch.
        physics_distance_proxies(&own, &query, -1, &w.best, &w.have);
    }
    physics_scratch_end(&scope);
    // Nothing may have been measured at all, when no triangle came near the query. The negated
    // comparison also refuses a NaN distance.
    if (!w.have || !(w.best.distance <= max_distance)) return 0;
    PhysicsHit h = world_hit_from_point(&w.best);
    physics_hit_to_world(&h, at, turn, &h);
    if (result) *result = h;
    return 1;
}

}  // namespace QV_LEVEL_NS
