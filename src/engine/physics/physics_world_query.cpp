// physics_world_query.cpp: the distance between two convex shapes: a GJK run over point-set
// proxies, and the contact routines for shapes whose cores overlap.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

static i32 distance_shape_supported(const Collider* c) {
    return c->type == ColliderType_Sphere || c->type == ColliderType_Capsule || c->type == ColliderType_Box ||
           (c->type == ColliderType_Hull && c->hull.hull);
}

PhysicsDistanceProxy* physics_distance_proxy(PhysicsDistanceProxy* out, const Collider* shape, const v3* position,
                                             const quat* rotation, Allocator* allocator) {
    quat q = *rotation;
    f32 len_sq = physics_quat_dot(q, q);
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
            for (u32 k = 0; k < 8; k++)
                local[k] = v3{(k & 1) ? c.x + h.x : c.x - h.x, (k & 2) ? c.y + h.y : c.y - h.y,
                              (k & 4) ? c.z + h.z : c.z - h.z};
            count = 8;
            break;
        }
        default: {
            HullView view = hull_view_from_blob(shape->hull.hull);
            source = view.vertices;
            count = view.vertex_count;
            scale = shape->hull.scale;
            break;
        }
    }
    v3* points = (v3*)allocator->alloc(allocator->user, (u64)(count ? count : 1) * sizeof(v3), 16, 0);
    for (u32 i = 0; i < count; i++)
        points[i] = physics_vec3_add(physics_quat_rotate_unit(q, physics_vec3_scale(source[i], scale)), *position);
    *out = PhysicsDistanceProxy{points, count, radius, nullptr};
    return out;
}

i32 physics_distance_proxies(const PhysicsDistanceProxy* a, const PhysicsDistanceProxy* b, i32 feature,
                             PhysicsClosestPoint* out, i32* have_result) {
    PhysicsSimplexCache cache = {};
    PhysicsGjkOutput gjk;
    physics_gjk_distance(&gjk, a, b, &cache);
    f32 r = a->radius + b->radius;
    if (gjk.distance == 0.0f) {
        *out = PhysicsClosestPoint{-r, v3{0, 0, 0}, gjk.point_a, feature};
        *have_result = 1;
        return 1;
    }
    if (*have_result && !(gjk.distance - r < out->distance)) return 0;
    *out = PhysicsClosestPoint{gjk.distance - r, gjk.normal,
                               physics_vec3_add(gjk.point_a, physics_vec3_scale(gjk.normal, a->radius)), feature};
    *have_result = 1;
    return 0;
}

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

static v3 distance_rotate(const f32 axes[9], v3 p) {
    return v3{axes[0] * p.x + axes[3] * p.y + axes[6] * p.z, axes[1] * p.x + axes[4] * p.y + axes[7] * p.z,
              axes[2] * p.x + axes[5] * p.y + axes[8] * p.z};
}

static v3 distance_rotate_inv(const f32 axes[9], v3 p) {
    return v3{axes[0] * p.x + axes[1] * p.y + axes[2] * p.z, axes[3] * p.x + axes[4] * p.y + axes[5] * p.z,
              axes[6] * p.x + axes[7] * p.y + axes[8] * p.z};
}

i32 physics_distance_overlap(const Collider* a, const Collider* b, const v3* position, const quat* rotation,
                             Allocator* allocator, PhysicsClosestPoint* out) {
    quat q = *rotation;
    if (q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == 0.0f) q.w = 1.0f;
    f32 axes[9];
    physics_query_axes(&q, axes);
    f32 d;
    v3 n;
    if (b->type == ColliderType_Sphere) {
        v3 c = physics_vec3_add(distance_rotate(axes, b->sphere.center), *position);
        if (!physics_point_distance_convex(a, &c, 3.4028235e38f, &d, &n)) return 0;
        *out = PhysicsClosestPoint{d - b->sphere.radius, n, physics_vec3_sub(c, physics_vec3_scale(n, d)), -1};
        return 1;
    }
    if (a->type == ColliderType_Sphere) {
        v3 c = distance_rotate_inv(axes, physics_vec3_sub(a->sphere.center, *position));
        if (!physics_point_distance_convex(b, &c, 3.4028235e38f, &d, &n)) return 0;
        v3 normal = physics_vec3_neg(distance_rotate(axes, n));
        *out =
            PhysicsClosestPoint{d - a->sphere.radius, normal,
                                physics_vec3_add(a->sphere.center, physics_vec3_scale(normal, a->sphere.radius)), -1};
        return 1;
    }
    // Capsules, boxes and hulls through the contact routines without a margin.
    HullView view_a, view_b;
    i32 a_capsule = a->type == ColliderType_Capsule, b_capsule = b->type == ColliderType_Capsule;
    if (!a_capsule && !physics_collider_hull_view(a, allocator, &view_a)) return 0;
    if (!b_capsule && !physics_collider_hull_view(b, allocator, &view_b)) return 0;
    PhysicsManifold m = {};
    PhysicsSimplexCache simplex = {};
    PhysicsSatCache sat = {};
    i32 swapped = 0;
    if (a_capsule && b_capsule) {
        CapsuleSegment ca = distance_capsule(a), cb = distance_capsule(b);
        physics_collide_capsules(&ca, &cb, *position, q, 0.0f, &m);
    } else if (a_capsule) {
        CapsuleSegment ca = distance_capsule(a);
        quat inv = physics_quat_conj(q);
        v3 back = physics_vec3_neg(distance_rotate_inv(axes, *position));
        physics_collide_hull_capsule(&view_b, &ca, back, inv, 0.0f, &simplex, &m);
        swapped = 1;
    } else if (b_capsule) {
        CapsuleSegment cb = distance_capsule(b);
        physics_collide_hull_capsule(&view_a, &cb, *position, q, 0.0f, &simplex, &m);
    } else {
        physics_collide_hulls(&view_a, &view_b, *position, q, 0.0f, &sat, &m);
    }
    if (m.count == 0) return 0;
    u32 deepest = 0;
    for (u32 i = 1; i < m.count; i++)
        if (m.points[i].separation < m.points[deepest].separation) deepest = i;
    PhysicsManifoldPoint p = m.points[deepest];
    v3 normal = m.normal;
    if (swapped) {
        p.point = physics_vec3_add(distance_rotate(axes, p.point), *position);
        normal = physics_vec3_neg(distance_rotate(axes, normal));
    }
    v3 point = physics_vec3_sub(p.point, physics_vec3_scale(normal, p.separation * 0.5f));
    if (a_capsule) {
        // On A's rounded surface.
        v3 on_axis;
        segment_closest_point(&on_axis, a->capsule.point_a, a->capsule.point_b, point);
        v3 away = physics_vec3_sub(point, on_axis);
        f32 len = physics_vec3_len(away);
        v3 dir = len > 0.0f ? physics_vec3_scale(away, 1.0f / len) : normal;
        point = physics_vec3_add(on_axis, physics_vec3_scale(dir, a->capsule.radius));
    }
    *out = PhysicsClosestPoint{p.separation, normal, point, -1};
    return 1;
}

i32 physics_distance_convex(const Collider* a, const Collider* b, const v3* position, const quat* rotation,
                            f32 max_distance, PhysicsClosestPoint* out) {
    if (!physics_query_in_range(&position->x, 3) || !physics_query_rotation_in_range(rotation) ||
        !__builtin_isfinite(max_distance) || !physics_collider_in_range(a) || !physics_collider_in_range(b)) {
        PHYSICS_LOG(OS_LOG_ERROR, "%: a non-finite or out-of-range position, rotation, translation, radius or max_fraction",
                    fmt_arg("physics_distance_convex"));
        return 0;
    }
    if (!distance_shape_supported(a) || !distance_shape_supported(b)) {
        PHYSICS_LOG(OS_LOG_ERROR, "%: a sphere, capsule, box or hull shape", fmt_arg("physics_distance_convex"));
        return 0;
    }
    quat q = *rotation;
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
    if (physics_distance_proxies(&pa, &pb, -1, &result, &have)) {
        PhysicsClosestPoint exact;
        if (physics_distance_overlap(a, b, position, &q, &scratch, &exact)) result = exact;
    }
    physics_scratch_end(&scope);
    if (result.distance > max_distance) return 0;
    *out = result;
    return 1;
}

i32 physics_is_deterministic(void) {
    return 1;
}

}  // namespace QV_LEVEL_NS
