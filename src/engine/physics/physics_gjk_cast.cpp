// physics_gjk_cast.cpp: GJK cast and overlap kernels, their simplex solver with vertex bits, the
// support mappings and bounds of the query shapes.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

static const f32 GJK_SHORT_SQ = 1.4210855e-14f;  // 2^-46: a shorter edge is a point
static const f32 GJK_FLT_MAX = 3.4028235e38f;

// ---- Simplex solver ----

void physics_segment_closest_to_origin(v3* out, v3 p, v3 q, i32* bits) {
    v3 e = physics_vec3_sub(q, p);
    f32 e_sq = physics_vec3_len_sq(e);
    if (e_sq < GJK_SHORT_SQ) {
        i32 take_p = physics_vec3_len_sq(p) < physics_vec3_len_sq(q);
        *out = take_p ? p : q;
        *bits = take_p ? 1 : 2;
        return;
    }
    f32 s = -physics_vec3_dot(p, e) / e_sq;
    if (s <= 0.0f) {
        *out = p;
        *bits = 1;
    } else if (1.0f - s <= 0.0f) {
        *out = q;
        *bits = 2;
    } else {
        *out = physics_vec3_add(p, physics_vec3_scale(e, s));
        *bits = 3;
    }
}

i32 physics_segment_candidate(v3 p, v3 q, v3* best, f32* best_sq) {
    v3 e = physics_vec3_sub(q, p);
    f32 e_sq = physics_vec3_len_sq(e);
    if (e_sq <= GJK_SHORT_SQ) return 0;
    f32 s = physics_clampf(-physics_vec3_dot(p, e) / e_sq, 0.0f, 1.0f);
    v3 c = physics_vec3_add(p, physics_vec3_scale(e, s));
    f32 c_sq = physics_vec3_len_sq(c);
    if (!(c_sq < *best_sq)) return 0;
    *best = c;
    *best_sq = c_sq;
    return 1;
}

void physics_triangle_degenerate_closest(v3* out, v3 a, v3 b, v3 c, i32* bits) {
    f32 a_sq = physics_vec3_len_sq(a), c_sq = physics_vec3_len_sq(c);
    v3 best = a_sq < c_sq ? a : c;
    f32 best_sq = a_sq < c_sq ? a_sq : c_sq;
    i32 best_bits = a_sq < c_sq ? 1 : 4;
    f32 b_sq = physics_vec3_len_sq(b);
    if (b_sq < best_sq) {
        best = b;
        best_sq = b_sq;
        best_bits = 2;
    }
    // A winning edge's end points, clamped to an end, still name the edge.
    if (physics_segment_candidate(a, c, &best, &best_sq)) best_bits = 5;
    if (physics_segment_candidate(b, c, &best, &best_sq)) best_bits = 6;
    if (physics_segment_candidate(a, b, &best, &best_sq)) best_bits = 3;
    *out = best;
    *bits = best_bits;
}

void physics_triangle_closest_to_origin(v3* out, v3 a, v3 b, v3 c, i32* bits) {
    // The middle point stays t1; the shorter edge from it runs to t0.
    i32 swap = physics_vec3_dist_sq(a, b) > physics_vec3_dist_sq(c, b);
    v3 t0 = swap ? c : a, t1 = b, t2 = swap ? a : c;
    i32 bit0 = swap ? 4 : 1, bit1 = 2, bit2 = swap ? 1 : 4;
    v3 e1 = physics_vec3_sub(t1, t0), e2 = physics_vec3_sub(t2, t0);
    v3 n = physics_vec3_cross(e1, e2);
    f32 n_sq = physics_vec3_len_sq(n);
    // Flat when |n|^2 is below 1e-10 of the product of the edges' squared lengths (a sine under
    // 1e-5), and never above 1e-10: a fixed 1e-10 alone would take every triangle with edges under
    // about 3e-3 for a flat one, whose edge points make no progress on millimetre shapes.
    if (n_sq < 1e-10f * physics_minf(1.0f, physics_vec3_len_sq(e1) * physics_vec3_len_sq(e2))) {
        physics_triangle_degenerate_closest(out, a, b, c, bits);
        return;
    }
    v3 m0 = physics_vec3_neg(t0), m1 = physics_vec3_neg(t1), m2 = physics_vec3_neg(t2);
    f32 d1 = physics_vec3_dot(e1, m0), d2 = physics_vec3_dot(e2, m0);
    f32 d3 = physics_vec3_dot(e1, m1), d4 = physics_vec3_dot(e2, m1);
    f32 d5 = physics_vec3_dot(e1, m2), d6 = physics_vec3_dot(e2, m2);
    if (d1 <= 0.0f && d2 <= 0.0f) {
        *out = t0;
        *bits = bit0;
    } else if (d3 >= 0.0f && d4 <= d3) {
        *out = t1;
        *bits = bit1;
    } else if (d1 * d4 - d3 * d2 <= 0.0f && d1 >= 0.0f && d3 <= 0.0f) {
        *out = physics_vec3_add(t0, physics_vec3_scale(e1, d1 / (d1 - d3)));
        *bits = bit0 | bit1;
    } else if (d6 >= 0.0f && d5 <= d6) {
        *out = t2;
        *bits = bit2;
    } else if (d5 * d2 - d1 * d6 <= 0.0f && d2 >= 0.0f && d6 <= 0.0f) {
        *out = physics_vec3_add(t0, physics_vec3_scale(e2, d2 / (d2 - d6)));
        *bits = bit0 | bit2;
    } else if (d3 * d6 - d5 * d4 <= 0.0f && d4 - d3 >= 0.0f && d5 - d6 >= 0.0f) {
        f32 w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        *out = physics_vec3_add(t1, physics_vec3_scale(physics_vec3_sub(t2, t1), w));
        *bits = bit1 | bit2;
    } else {
        f32 k = physics_vec3_dot(n, physics_vec3_add(physics_vec3_add(t0, t1), t2)) / (3.0f * n_sq);
        *out = physics_vec3_scale(n, k);
        *bits = 7;
    }
}

// The faces in visiting order and the fourth vertex of each.
static const u8 gjk_tet_faces[4][4] = {{0, 1, 2, 3}, {0, 2, 3, 1}, {0, 1, 3, 2}, {1, 2, 3, 0}};
// The same faces wound alike for their normals, so that a sound tetrahedron gives every face the
// same orientation sign and only a flat one gives mixed signs.
static const u8 gjk_tet_windings[4][3] = {{0, 1, 2}, {0, 2, 3}, {0, 3, 1}, {1, 3, 2}};

u32 physics_tetrahedron_outside_faces(v3 p0, v3 p1, v3 p2, v3 p3) {
    const v3 p[4] = {p0, p1, p2, p3};
    f32 reach[4], slack[4];
    u32 negative = 0;
    for (u32 k = 0; k < 4; k++) {
        v3 v0 = p[gjk_tet_windings[k][0]];
        v3 n = physics_vec3_cross(physics_vec3_sub(p[gjk_tet_windings[k][1]], v0),
                                  physics_vec3_sub(p[gjk_tet_windings[k][2]], v0));
        if (physics_vec3_dot(n, physics_vec3_sub(p[gjk_tet_faces[k][3]], v0)) < 0.0f) negative |= 1u << k;
        reach[k] = physics_vec3_dot(n, v0);
        // The slack is 1.1920929e-7 of |n| for a face with |n| under 1 (a fixed 1.1920929e-7 on
        // a millimetre tetrahedron is a plane distance larger than the tetrahedron, and no origin
        // inside it would count as inside), 1.1920929e-7 otherwise. Read only near the plane.
        slack[k] = physics_absf(reach[k]) <= 1.1920929e-7f
                       ? 1.1920929e-7f * physics_minf(1.0f, physics_sqrtf(physics_vec3_len_sq(n)))
                       : 1.1920929e-7f;
    }
    u32 faces = 0;
    if (negative == 0) {
        for (u32 k = 0; k < 4; k++)
            if (reach[k] >= -slack[k]) faces |= 1u << k;
    } else if (negative == 15) {
        for (u32 k = 0; k < 4; k++)
            if (reach[k] <= slack[k]) faces |= 1u << k;
    } else {
        faces = 15;  // flat: every face may see the origin
    }
    return faces;
}

void physics_tetrahedron_closest_to_origin(v3* out, v3 p0, v3 p1, v3 p2, v3 p3, i32* bits) {
    const v3 p[4] = {p0, p1, p2, p3};
    u32 faces = physics_tetrahedron_outside_faces(p0, p1, p2, p3);
    if (faces == 0) {
        *out = v3{0, 0, 0};
        *bits = 15;
        return;
    }
    f32 best_sq = __builtin_inff();
    for (u32 k = 0; k < 4; k++) {
        if (!(faces & (1u << k))) continue;
        const u8* f = gjk_tet_faces[k];
        v3 c;
        i32 face_bits;
        physics_triangle_closest_to_origin(&c, p[f[0]], p[f[1]], p[f[2]], &face_bits);
        f32 c_sq = physics_vec3_len_sq(c);
        if (c_sq < best_sq) {
            best_sq = c_sq;
            *out = c;
            i32 mapped = 0;
            for (u32 i = 0; i < 3; i++)
                if (face_bits & (1 << i)) mapped |= 1 << f[i];
            *bits = mapped;
        }
    }
}

// The nearest point of the simplex without the bound.
static void gjk_solve(const PhysicsGjkSimplex* s, v3* point, i32* bits) {
    const v3* v = s->vertices;
    switch (s->count) {
        case 1:
            *point = v[0];
            *bits = 1;
            break;
        case 2:
            physics_segment_closest_to_origin(point, v[0], v[1], bits);
            break;
        case 3:
            physics_triangle_closest_to_origin(point, v[0], v[1], v[2], bits);
            break;
        default:
            physics_tetrahedron_closest_to_origin(point, v[0], v[1], v[2], v[3], bits);
            break;
    }
}

i32 physics_gjk_simplex_solve(const PhysicsGjkSimplex* simplex, f32 bound, v3* point, f32* length_sq, i32* bits) {
    v3 c;
    i32 b;
    gjk_solve(simplex, &c, &b);
    f32 c_sq = physics_vec3_len_sq(c);
    if (!(c_sq < bound)) return 0;
    *point = c;
    *length_sq = c_sq;
    *bits = b;
    return 1;
}

// Keeps the points named by the bits, in their order.
static void gjk_keep(PhysicsGjkSimplex* s, i32 bits) {
    u32 n = 0;
    for (u32 i = 0; i < s->count; i++) {
        if (!(bits & (1 << i))) continue;
        s->vertices[n] = s->vertices[i];
        s->differences[n] = s->differences[i];
        s->target_points[n] = s->target_points[i];
        n++;
    }
    s->count = n;
}

// Weight of q on the line through p and q for the origin's projection (line fallback).
static void gjk_line_weights(v3 p, v3 q, f32* wp, f32* wq) {
    v3 e = physics_vec3_sub(q, p);
    f32 e_sq = physics_vec3_len_sq(e);
    if (e_sq >= GJK_SHORT_SQ) {
        *wq = -physics_vec3_dot(p, e) / e_sq;
        *wp = 1.0f - *wq;
    } else {
        i32 take_p = physics_vec3_len_sq(q) > physics_vec3_len_sq(p);
        *wp = take_p ? 1.0f : 0.0f;
        *wq = take_p ? 0.0f : 1.0f;
    }
}

// Weights of the origin's projection on the plane spanned from `o` by e1 and e2 (o + u e1 + v e2),
// 1 when the system is well conditioned.
static i32 gjk_plane_weights(v3 o, v3 e1, v3 e2, f32* u, f32* v) {
    f32 a = physics_vec3_len_sq(e1), b = physics_vec3_dot(e1, e2), c = physics_vec3_len_sq(e2);
    f32 g = a * c - b * b;
    if (!(g > 1e-6f * a * c)) return 0;
    f32 r1 = -physics_vec3_dot(o, e1), r2 = -physics_vec3_dot(o, e2);
    *u = (r1 * c - r2 * b) / g;
    *v = (a * r2 - b * r1) / g;
    return 1;
}

void physics_triangle_barycentric(v3 a, v3 b, v3 c, f32* wa, f32* wb, f32* wc) {
    v3 ab = physics_vec3_sub(b, a), ac = physics_vec3_sub(c, a), bc = physics_vec3_sub(c, b);
    f32 u, v;
    if (physics_vec3_len_sq(bc) >= physics_vec3_len_sq(ab)) {
        if (gjk_plane_weights(a, ab, ac, &u, &v)) {
            *wb = u;
            *wc = v;
            *wa = 1.0f - u - v;
        } else if (physics_vec3_len_sq(ab) > physics_vec3_len_sq(ac)) {
            gjk_line_weights(a, b, wa, wb);
            *wc = 0.0f;
        } else {
            gjk_line_weights(a, c, wa, wc);
            *wb = 0.0f;
        }
        return;
    }
    // From c: c + u (b - c) + v (a - c), the edges c - b and c - a negated.
    if (gjk_plane_weights(c, physics_vec3_neg(bc), physics_vec3_neg(ac), &u, &v)) {
        *wb = u;
        *wa = v;
        *wc = 1.0f - u - v;
    } else if (physics_vec3_len_sq(bc) >= physics_vec3_len_sq(ac)) {
        gjk_line_weights(b, c, wb, wc);
        *wa = 0.0f;
    } else {
        gjk_line_weights(a, c, wa, wc);
        *wb = 0.0f;
    }
}

// Weights of the origin inside the tetrahedron p[0..3] (each clamped to 0 and the four scaled to
// sum 1, so the weighted point stays inside); all on p[0] when the volume is too small for them.
static void gjk_tetrahedron_weights(const v3 p[4], f32 w[4]) {
    v3 e1 = physics_vec3_sub(p[1], p[0]), e2 = physics_vec3_sub(p[2], p[0]), e3 = physics_vec3_sub(p[3], p[0]);
    v3 m = physics_vec3_neg(p[0]);
    f32 volume = physics_vec3_dot(e1, physics_vec3_cross(e2, e3));
    f32 inv = volume != 0.0f ? 1.0f / volume : 0.0f;
    // Cramer's rule for m = w1 e1 + w2 e2 + w3 e3.
    f32 t[4];
    t[1] = physics_vec3_dot(m, physics_vec3_cross(e2, e3)) * inv;
    t[2] = physics_vec3_dot(e1, physics_vec3_cross(m, e3)) * inv;
    t[3] = physics_vec3_dot(e1, physics_vec3_cross(e2, m)) * inv;
    t[0] = 1.0f - t[1] - t[2] - t[3];
    f32 sum = 0.0f;
    for (u32 i = 0; i < 4; i++) {
        t[i] = physics_maxf(t[i], 0.0f);
        sum += t[i];
    }
    i32 sound = sum > 0.0f && sum <= GJK_FLT_MAX;
    for (u32 i = 0; i < 4; i++) w[i] = sound ? t[i] / sum : (i == 0 ? 1.0f : 0.0f);
}

// ---- Shapes ----

void physics_gjk_support(v3* out, const PhysicsGjkShape* shape, const v3* direction) {
    v3 d = *direction;
    switch (shape->kind) {
        case PhysicsGjkKind_Capsule:
            *out = physics_vec3_dot(physics_vec3_sub(shape->b, shape->a), d) > 0.0f ? shape->b : shape->a;
            break;
        case PhysicsGjkKind_Box: {
            v3 p = shape->a;
            const f32 h[3] = {shape->half_extents.x, shape->half_extents.y, shape->half_extents.z};
            for (u32 k = 0; k < 3; k++) {
                f32 s = physics_vec3_dot(d, shape->axes[k]) >= 0.0f ? h[k] : -h[k];
                p = physics_vec3_add(p, physics_vec3_scale(shape->axes[k], s));
            }
            *out = p;
            break;
        }
        case PhysicsGjkKind_Hull: {
            v3 local = {physics_vec3_dot(d, shape->axes[0]), physics_vec3_dot(d, shape->axes[1]),
                        physics_vec3_dot(d, shape->axes[2])};
            u32 stride = (shape->vertex_count + 3) & ~3u;
            const f32* x = shape->vertex_soa;
            u32 i = hull_support_columns(x, x + stride, x + 2 * stride, shape->vertex_count, local);
            v3 v = physics_vec3_scale(shape->vertices[i], shape->scale);
            v3 p = physics_vec3_add(
                physics_vec3_add(physics_vec3_scale(shape->axes[0], v.x), physics_vec3_scale(shape->axes[1], v.y)),
                physics_vec3_scale(shape->axes[2], v.z));
            *out = physics_vec3_add(shape->a, p);
            break;
        }
        default: {
            f32 da = physics_vec3_dot(shape->a, d), db = physics_vec3_dot(shape->b, d),
                dc = physics_vec3_dot(shape->c, d);
            *out = (da >= db && da >= dc) ? shape->a : db >= dc ? shape->b : shape->c;
            break;
        }
    }
}

void physics_gjk_shape_bounds(const PhysicsGjkShape* shape, v3* centre, v3* half_extents) {
    v3 lo, hi;
    if (shape->kind == PhysicsGjkKind_Capsule) {
        lo = physics_vec3_min(shape->a, shape->b);
        hi = physics_vec3_max(shape->a, shape->b);
    } else if (shape->kind == PhysicsGjkKind_Box) {
        v3 e = shape->half_extents;
        v3 r = physics_vec3_add(physics_vec3_add(physics_vec3_scale(physics_vec3_abs(shape->axes[0]), e.x),
                                                 physics_vec3_scale(physics_vec3_abs(shape->axes[1]), e.y)),
                                physics_vec3_scale(physics_vec3_abs(shape->axes[2]), e.z));
        lo = physics_vec3_sub(shape->a, r);
        hi = physics_vec3_add(shape->a, r);
    } else {
        const v3 dirs[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
        v3 s[6];
        for (u32 i = 0; i < 6; i++) physics_gjk_support(&s[i], shape, &dirs[i]);
        lo = v3{s[1].x, s[3].y, s[5].z};
        hi = v3{s[0].x, s[2].y, s[4].z};
    }
    *centre = physics_vec3_scale(physics_vec3_add(lo, hi), 0.5f);
    *half_extents =
        physics_vec3_add(physics_vec3_scale(physics_vec3_sub(hi, lo), 0.5f), physics_vec3_splat(shape->radius));
}

// R p + t with R given by its columns.
static v3 gjk_place(const v3 col[3], v3 t, v3 p) {
    v3 r = physics_vec3_add(physics_vec3_add(physics_vec3_scale(col[0], p.x), physics_vec3_scale(col[1], p.y)),
                            physics_vec3_scale(col[2], p.z));
    return physics_vec3_add(r, t);
}

i32 physics_gjk_shape_from_collider(const Collider* collider, const v3* position, const f32* axes,
                                    PhysicsGjkShape* out) {
    v3 col[3] = {{axes[0], axes[1], axes[2]}, {axes[3], axes[4], axes[5]}, {axes[6], axes[7], axes[8]}};
    v3 t = *position;
    out->radius = 0.0f;
    switch (collider->type) {
        case ColliderType_Sphere:
            out->kind = PhysicsGjkKind_Capsule;
            out->a = out->b = gjk_place(col, t, collider->sphere.center);
            out->radius = collider->sphere.radius;
            return 1;
        case ColliderType_Capsule:
            out->kind = PhysicsGjkKind_Capsule;
            out->a = gjk_place(col, t, collider->capsule.point_a);
            out->b = gjk_place(col, t, collider->capsule.point_b);
            out->radius = collider->capsule.radius;
            return 1;
        case ColliderType_Box:
            out->kind = PhysicsGjkKind_Box;
            out->a = gjk_place(col, t, collider->box.center);
            out->half_extents = collider->box.half_size;
            break;
        case ColliderType_Hull: {
            const PhysicsHullBlob* blob = collider->hull.hull;
            out->kind = PhysicsGjkKind_Hull;
            out->a = t;
            out->vertex_soa = (const f32*)blob_rel_resolve(&blob->vertex_soa);
            out->vertices = (const v3*)blob_rel_resolve(&blob->vertices);
            out->vertex_count = blob->vertex_count;
            out->scale = collider->hull.scale;
            break;
        }
        default:
            return 0;
    }
    for (u32 k = 0; k < 3; k++) out->axes[k] = col[k];
    return 1;
}

i32 physics_gjk_shape_local(const Collider* collider, PhysicsGjkShape* out) {
    static const f32 identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const v3 origin = {0, 0, 0};
    return physics_gjk_shape_from_collider(collider, &origin, identity, out);
}

// ---- Kernels ----

i32 physics_gjk_cast(const PhysicsGjkShape* moving, const PhysicsGjkShape* target, const v3* translation, f32* fraction,
                     v3* point, v3* direction) {
    const v3 zero = {0, 0, 0};
    v3 r = *translation;
    f32 radius = moving->radius + target->radius;
    f32 t = 0.0f, allowed = *fraction;
    v3 x = {0, 0, 0}, sa, sb;
    physics_gjk_support(&sa, moving, &zero);
    physics_gjk_support(&sb, target, &zero);
    v3 v = physics_vec3_sub(sa, sb);
    f32 previous = GJK_FLT_MAX, tolerance = 1e-4f * 1e-4f;
    v3 last_long = {0, 0, 0}, plane = {0, 0, 0};
    i32 advanced = 0, refining = 0;
    PhysicsGjkSimplex s = {};
    for (u32 iteration = 0; iteration < 64; iteration++) {
        v3 neg_v = physics_vec3_neg(v);
        physics_gjk_support(&sa, moving, &neg_v);
        physics_gjk_support(&sb, target, &v);
        v3 w = physics_vec3_sub(sb, sa);
        v3 p = physics_vec3_sub(x, w);
        f32 e = physics_vec3_dot(v, p) - physics_vec3_len(v) * radius;
        i32 moved = 0;
        if (refining && e <= 0.0f && physics_vec3_dot(v, physics_vec3_sub(v, p)) <= 1e-6f * physics_vec3_len_sq(v))
            break;  // the support point adds nothing: v is the nearest point of the difference
        if (e > 0.0f) {
            // The plane through w ahead of x: advance along the translation to it.
            f32 vr = physics_vec3_dot(v, r);
            if (vr >= -1e-18f) return 0;
            f32 next = t - e / vr;
            if (next >= allowed) return 0;
            // An advance too short to move t (below its precision) is no contact: the search goes
            // on at this t.
            if (next != t) {
                t = next;
                x = physics_vec3_scale(r, t);
                previous = GJK_FLT_MAX;
                tolerance = (radius + 1e-4f) * (radius + 1e-4f);
                advanced = 1;
                moved = 1;
                refining = 0;
                // The plane that stopped the advance separates the shapes up to t: its normal is
                // the contact normal when there is no radius to carry it.
                plane = v;
            }
        }
        u32 n = s.count;
        s.differences[n] = w;
        s.target_points[n] = sb;
        s.vertices[n] = physics_vec3_sub(x, w);
        s.count = n + 1;
        if (moved)
            for (u32 i = 0; i < s.count; i++) s.vertices[i] = physics_vec3_sub(x, s.differences[i]);
        v3 c;
        i32 bits;
        gjk_solve(&s, &c, &bits);
        f32 c_sq = physics_vec3_len_sq(c);
        if (c_sq < previous) {
            v = c;
            if (bits == 15) break;
            gjk_keep(&s, bits);
            if (c_sq <= tolerance) {
                // Within the tolerance of the margin. Without a margin the shapes touch and the
                // advancing plane gives the normal. With one the normal and the point follow v, and
                // a simplex point this close may still lie beside the nearest point (on a face,
                // tilting the normal by up to sqrt(2e-4 / R) radians): go on until v converges.
                if (!(radius > 0.0f && t > 0.0f)) break;
                refining = 1;
            }
            last_long = c;
            previous = c_sq;
            continue;
        }
        if (advanced && !refining) {
            // No progress since the last advance: start again from the newest point alone.
            s.vertices[0] = s.vertices[s.count - 1];
            s.differences[0] = s.differences[s.count - 1];
            s.target_points[0] = s.target_points[s.count - 1];
            s.count = 1;
            v = physics_vec3_sub(x, sb);
            previous = GJK_FLT_MAX;
            advanced = 0;
            continue;
        }
        s.count--;
        break;
    }
    for (u32 i = 0; i < s.count; i++) s.vertices[i] = physics_vec3_sub(x, s.differences[i]);
    v3 q;
    if (s.count == 1) {
        q = s.target_points[0];
    } else if (s.count == 2) {
        f32 w0, w1;
        v3 p0 = s.vertices[0], p1 = s.vertices[1];
        v3 e = physics_vec3_sub(p1, p0);
        f32 e_sq = physics_vec3_len_sq(e);
        if (e_sq < GJK_SHORT_SQ) {
            i32 take0 = physics_vec3_len_sq(p0) < physics_vec3_len_sq(p1);
            w0 = take0 ? 1.0f : 0.0f;
            w1 = take0 ? 0.0f : 1.0f;
        } else {
            w1 = -physics_vec3_dot(p0, e) / e_sq;
            w0 = 1.0f - w1;
        }
        q = physics_vec3_add(physics_vec3_scale(s.target_points[0], w0), physics_vec3_scale(s.target_points[1], w1));
    } else if (s.count == 3) {
        f32 w0, w1, w2;
        physics_triangle_barycentric(s.vertices[0], s.vertices[1], s.vertices[2], &w0, &w1, &w2);
        q = physics_vec3_add(
            physics_vec3_add(physics_vec3_scale(s.target_points[0], w0), physics_vec3_scale(s.target_points[1], w1)),
            physics_vec3_scale(s.target_points[2], w2));
    } else {
        // The shapes' cores overlap: the target's point under the origin's weights in the simplex.
        f32 w[4];
        gjk_tetrahedron_weights(s.vertices, w);
        q = v3{0, 0, 0};
        for (u32 i = 0; i < 4; i++) q = physics_vec3_add(q, physics_vec3_scale(s.target_points[i], w[i]));
    }
    f32 v_sq = physics_vec3_len_sq(v);
    if (v_sq > 0.0f) q = physics_vec3_add(q, physics_vec3_scale(v, target->radius / physics_sqrtf(v_sq)));
    *point = q;
    *direction = radius > 0.0f ? physics_vec3_neg(v) : physics_vec3_neg(t > 0.0f ? plane : last_long);
    *fraction = t;
    return 1;
}

i32 physics_gjk_overlap(const PhysicsGjkShape* shape, const PhysicsGjkShape* target, v3* direction) {
    f32 radius = shape->radius + target->radius, r_sq = radius * radius;
    v3 v = *direction;
    if (v.x == 0.0f && v.y == 0.0f && v.z == 0.0f) {
        v = v3{1, 0, 0};
        *direction = v;
    }
    f32 previous = GJK_FLT_MAX;
    PhysicsGjkSimplex s = {};
    f32 c_sq = GJK_FLT_MAX;
    for (u32 iteration = 0; iteration < 64; iteration++) {
        v3 sa, sb, neg_v = physics_vec3_neg(v);
        physics_gjk_support(&sa, shape, &v);
        physics_gjk_support(&sb, target, &neg_v);
        v3 w = physics_vec3_sub(sa, sb);
        f32 vw = physics_vec3_dot(v, w);
        // A separating plane farther away than the margins.
        if (vw < 0.0f && vw * vw > physics_vec3_len_sq(v) * r_sq) return 0;
        s.vertices[s.count++] = w;
        f32 longest = 0.0f;
        for (u32 i = 0; i < s.count; i++) longest = physics_maxf(longest, physics_vec3_len_sq(s.vertices[i]));
        v3 c;
        i32 bits;
        gjk_solve(&s, &c, &bits);
        c_sq = physics_vec3_len_sq(c);
        if (!(c_sq < previous)) return previous <= r_sq;
        if (bits == 15 || c_sq <= r_sq || c_sq <= 1.1920929e-7f * longest) return 1;
        v = physics_vec3_neg(c);
        *direction = v;
        if (previous * 1.1920929e-7f >= previous - c_sq) return 0;
        gjk_keep(&s, bits);
        previous = c_sq;
    }
    return c_sq <= r_sq;
}

}  // namespace QV_LEVEL_NS
