// physics_collide.cpp: sphere and capsule pair manifolds, and hulls against spheres and capsules
// through a warm-started GJK run.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

static v3 collide_place(quat rotation, v3 translation, v3 p) {
    return physics_vec3_add(physics_quat_rotate_unit(rotation, p), translation);
}

// One point between a core point of A (radius ra) and one of B (radius rb) along the unit normal n
// at core distance `length`: the midpoint of the two surface points.
static void collide_one_point(PhysicsManifold* out, v3 on_a, f32 ra, v3 on_b, f32 rb, v3 n, f32 length) {
    out->normal = n;
    out->count = 1;
    v3 surface_a = physics_vec3_add(on_a, physics_vec3_scale(n, ra));
    v3 surface_b = physics_vec3_sub(on_b, physics_vec3_scale(n, rb));
    out->points[0].point = physics_vec3_scale(physics_vec3_add(surface_a, surface_b), 0.5f);
    out->points[0].separation = length - (ra + rb);
    out->points[0].id = 0;
}

// Two round cores at centres ca and cb: contact up to the margin, normal +y when they coincide.
static void collide_round(PhysicsManifold* out, v3 ca, f32 ra, v3 cb, f32 rb, f32 margin) {
    out->count = 0;
    v3 d = physics_vec3_sub(cb, ca);
    f32 limit = ra + rb + margin;
    f32 len_sq = physics_vec3_len_sq(d);
    if (len_sq > limit * limit) return;
    f32 length = physics_sqrtf(len_sq);
    v3 n = len_sq > PHYSICS_CONTACT_TINY_SQ ? physics_vec3_scale(d, 1.0f / length) : v3{0, 1, 0};
    collide_one_point(out, ca, ra, cb, rb, n, length);
}

void physics_collide_spheres(const SphereCollider* a, const SphereCollider* b, v3 translation, quat rotation,
                             f32 margin, PhysicsManifold* out) {
    collide_round(out, a->center, a->radius, collide_place(rotation, translation, b->center), b->radius, margin);
}

void physics_collide_capsule_sphere(const CapsuleSegment* a, const SphereCollider* b, v3 translation, quat rotation,
                                    f32 margin, PhysicsManifold* out) {
    v3 c = collide_place(rotation, translation, b->center);
    v3 e = physics_vec3_sub(a->point_b, a->point_a);
    f32 tau = physics_vec3_dot(e, physics_vec3_sub(c, a->point_a)), e_sq = physics_vec3_len_sq(e);
    v3 s = tau <= 0.0f  ? a->point_a
           : tau > e_sq ? a->point_b
                        : physics_vec3_add(a->point_a, physics_vec3_scale(e, tau / e_sq));
    collide_round(out, s, a->radius, c, b->radius, margin);
}

// The normal of two capsules whose closest points give no direction: the axes' cross product,
// else a perpendicular of A's axis (B's when A is a point), else +y.
static v3 collide_capsule_fallback_normal(v3 d1, v3 d2) {
    v3 n = physics_normalize(physics_vec3_cross(d1, d2));
    if (physics_vec3_len_sq(n) > 0.0f) return n;
    v3 axis = physics_normalize(d1);
    if (!(physics_vec3_len_sq(axis) > 0.0f)) axis = physics_normalize(d2);
    if (!(physics_vec3_len_sq(axis) > 0.0f)) return v3{0, 1, 0};
    return physics_perpendicular(axis);
}

void physics_collide_capsules(const CapsuleSegment* a, const CapsuleSegment* b, v3 translation, quat rotation,
                              f32 margin, PhysicsManifold* out) {
    out->count = 0;
    v3 p1 = a->point_a, q1 = a->point_b;
    v3 p2 = collide_place(rotation, translation, b->point_a), q2 = collide_place(rotation, translation, b->point_b);
    v3 d1 = physics_vec3_sub(q1, p1), d2 = physics_vec3_sub(q2, p2);
    v3 c1, c2;
    physics_segment_closest_points(p1, q1, p2, q2, &c1, &c2);
    v3 delta = physics_vec3_sub(c2, c1);
    f32 limit = a->radius + b->radius + margin;
    f32 len_sq = physics_vec3_len_sq(delta);
    if (len_sq > limit * limit) return;
    // Nearly parallel axes lying side by side: two points (none when a clipped end touches A's axis).
    capsule_parallel_manifold(p1, q1, a->radius, p2, q2, b->radius, 0.005f, out);
    if (out->count == 2) return;
    f32 length = physics_sqrtf(len_sq);
    v3 n = len_sq > PHYSICS_CONTACT_TINY_SQ ? physics_vec3_scale(delta, 1.0f / length)
                                            : collide_capsule_fallback_normal(d1, d2);
    collide_one_point(out, c1, a->radius, c2, b->radius, n, length);
}

void physics_collide_hull_sphere(const HullView* a, const SphereCollider* b, v3 translation, quat rotation, f32 margin,
                                 PhysicsSimplexCache* cache, PhysicsManifold* out) {
    out->count = 0;
    v3 c = collide_place(rotation, translation, b->center);
    PhysicsDistanceProxy pa = {a->vertices, a->vertex_count, 0.0f, a};
    PhysicsDistanceProxy pb = {&c, 1, 0.0f, nullptr};
    PhysicsGjkOutput gjk;
    physics_gjk_distance(&gjk, &pa, &pb, cache);
    f32 rb = b->radius;
    if (gjk.distance > rb + margin) {
        *cache = PhysicsSimplexCache{};
        return;
    }
    v3 n;
    f32 separation;
    if (gjk.distance > PHYSICS_CONTACT_OVERLAP) {
        n = physics_normalize(physics_vec3_sub(c, gjk.point_a));
        separation = gjk.distance - rb;
    } else {
        // The centre is inside: the least deep face decides.
        f32 best = -3.4028235e38f;
        u32 face = 0;
        for (u32 f = 0; f < a->face_count; f++) {
            f32 h = plane_distance(&a->planes[f], c);
            if (h > best) {
                best = h;
                face = f;
            }
        }
        n = a->face_count ? a->planes[face].normal : v3{0, 0, 0};
        separation = best - rb;
    }
    v3 on_b = physics_vec3_sub(c, physics_vec3_scale(n, rb));
    v3 on_a = physics_vec3_sub(c, physics_vec3_scale(n, physics_vec3_dot(n, physics_vec3_sub(c, gjk.point_a))));
    out->normal = n;
    out->count = 1;
    out->points[0].point = physics_vec3_scale(physics_vec3_add(on_b, on_a), 0.5f);
    out->points[0].separation = separation;
    out->points[0].id = 0;
}

void physics_collide_hull_capsule(const HullView* a, const CapsuleSegment* b, v3 translation, quat rotation, f32 margin,
                                  PhysicsSimplexCache* cache, PhysicsManifold* out) {
    v3 p[2] = {collide_place(rotation, translation, b->point_a), collide_place(rotation, translation, b->point_b)};
    PhysicsDistanceProxy pa = {a->vertices, a->vertex_count, 0.0f, a};
    PhysicsDistanceProxy pb = {p, 2, 0.0f, nullptr};
    PhysicsGjkOutput gjk;
    physics_gjk_distance(&gjk, &pa, &pb, cache);
    if (gjk.distance > b->radius + margin) {
        *cache = PhysicsSimplexCache{};
        out->normal = v3{0, 0, 0};
        out->count = 0;
        return;
    }
    hull_capsule_manifold(a, p[0], p[1], b->radius, gjk.distance, gjk.point_a, gjk.point_b, gjk.normal, margin,
                          PHYSICS_CONTACT_SLOP, out);
}

}  // namespace QV_LEVEL_NS
