// physics_convex_peers.h: the textbook convex peers the physics benchmarks time beside our
// queries, written for the benchmarks from the plain algorithms: rays against a sphere and a
// capsule (the quadratic), a box (slabs) and a hull (clipping the ray by the face planes); sphere
// and capsule pairs (closed form and the closest points of two segments); GJK distance with the
// Voronoi-region simplex solver and a cast by conservative advancement on it; hull pairs by the
// separating-axis test (face axes, edge pairs pruned on the Gauss map) with reference-face
// clipping; and the incremental (quickhull) hull with conflict lists.
// Callers: bench/physics_query_bench.cpp, physics_hull_bench.cpp, physics_world_bench.cpp.
// Threads: each record belongs to the thread that uses it.
// Never: part of the engine or the tests.
#pragma once

#include <math.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "physics_peers.h"

static inline f32 peer_length(v3 a) {
    return sqrtf(peer_dot(a, a));
}
// q v q* for a unit quaternion (w the scalar part).
static inline v3 peer_rotate(quat q, v3 v) {
    v3 u = {q.x, q.y, q.z};
    v3 t = peer_scale(peer_cross(u, v), 2.0f);
    return peer_add(peer_add(v, peer_scale(t, q.w)), peer_cross(u, t));
}

// ---- Rays (fraction along origin + t * d, t in [0, 1]; negative for a miss) ----

static inline f32 peer_ray_sphere(v3 o, v3 d, v3 centre, f32 radius) {
    v3 m = peer_sub(o, centre);
    f32 a = peer_dot(d, d), b = peer_dot(m, d), c = peer_dot(m, m) - radius * radius;
    if (c <= 0) return 0;
    f32 disc = b * b - a * c;
    if (b > 0 || disc < 0) return -1;
    f32 t = (-b - sqrtf(disc)) / a;
    return t <= 1 ? t : -1;
}

// The side (infinite cylinder between the end planes) and the two end spheres; the nearest wins.
static inline f32 peer_ray_capsule(v3 o, v3 d, v3 p, v3 q, f32 radius) {
    f32 best = -1;
    auto take = [&](f32 t) {
        if (t >= 0 && t <= 1 && (best < 0 || t < best)) best = t;
    };
    take(peer_ray_sphere(o, d, p, radius));
    take(peer_ray_sphere(o, d, q, radius));
    v3 axis = peer_sub(q, p), m = peer_sub(o, p);
    f32 aa = peer_dot(axis, axis), md = peer_dot(m, axis), nd = peer_dot(d, axis);
    f32 a = aa * peer_dot(d, d) - nd * nd, b = aa * peer_dot(m, d) - md * nd,
        c = aa * (peer_dot(m, m) - radius * radius) - md * md;
    if (fabsf(a) > 1e-12f) {
        f32 disc = b * b - a * c;
        if (disc >= 0) {
            f32 t = (-b - sqrtf(disc)) / a, s = md + t * nd;
            if (s >= 0 && s <= aa) take(t);
        }
    }
    return best;
}

static inline f32 peer_ray_box(v3 o, v3 d, v3 half) {
    return peer_slab(aabb{{-half.x, -half.y, -half.z}, half}, o, peer_inverse(d), 1.0f);
}

// Clips [0, 1] by every face plane (n . x <= offset inside).
static inline f32 peer_ray_planes(v3 o, v3 d, const v3* normals, const f32* offsets, u32 count) {
    f32 enter = 0, leave = 1;
    for (u32 i = 0; i < count; i++) {
        f32 dist = peer_dot(normals[i], o) - offsets[i], rate = peer_dot(normals[i], d);
        if (rate == 0) {
            if (dist > 0) return -1;
            continue;
        }
        f32 t = -dist / rate;
        if (rate < 0)
            enter = fmaxf(enter, t);
        else
            leave = fminf(leave, t);
        if (enter > leave) return -1;
    }
    return enter;
}

// ---- Round pairs ----

// Closest points of segments p1 q1 and p2 q2 (the clamped parametric solution); returns the
// squared distance.
static inline f32 peer_segments_closest(v3 p1, v3 q1, v3 p2, v3 q2, v3* c1, v3* c2) {
    v3 d1 = peer_sub(q1, p1), d2 = peer_sub(q2, p2), r = peer_sub(p1, p2);
    f32 a = peer_dot(d1, d1), e = peer_dot(d2, d2), f = peer_dot(d2, r), s, t;
    if (a <= 1e-12f && e <= 1e-12f) {
        s = t = 0;
    } else if (a <= 1e-12f) {
        s = 0;
        t = std::clamp(f / e, 0.0f, 1.0f);
    } else {
        f32 c = peer_dot(d1, r);
        if (e <= 1e-12f) {
            t = 0;
            s = std::clamp(-c / a, 0.0f, 1.0f);
        } else {
            f32 b = peer_dot(d1, d2), denom = a * e - b * b;
            s = denom != 0 ? std::clamp((b * f - c * e) / denom, 0.0f, 1.0f) : 0.0f;
            t = (b * s + f) / e;
            if (t < 0) {
                t = 0;
                s = std::clamp(-c / a, 0.0f, 1.0f);
            } else if (t > 1) {
                t = 1;
                s = std::clamp((b - c) / a, 0.0f, 1.0f);
            }
        }
    }
    *c1 = peer_add(p1, peer_scale(d1, s));
    *c2 = peer_add(p2, peer_scale(d2, t));
    v3 g = peer_sub(*c1, *c2);
    return peer_dot(g, g);
}

// ---- GJK distance ----

// The simplex: Minkowski points w = a - b with the support points they came from.
struct PeerSimplex {
    v3 w[4], a[4], b[4];
    f32 weight[4];
    u32 count;
};

// Keeps the vertices named in `keep` with their weights.
static inline void peer_simplex_keep(PeerSimplex* s, const u32* keep, const f32* weights, u32 n) {
    PeerSimplex t = *s;
    for (u32 i = 0; i < n; i++) {
        s->w[i] = t.w[keep[i]];
        s->a[i] = t.a[keep[i]];
        s->b[i] = t.b[keep[i]];
        s->weight[i] = weights[i];
    }
    s->count = n;
}

// The origin's closest point on triangle (i0, i1, i2) of the simplex by its Voronoi regions;
// writes the kept vertices and weights, returns their number.
static inline u32 peer_triangle_region(const PeerSimplex* s, u32 i0, u32 i1, u32 i2, u32* keep, f32* weight) {
    v3 a = s->w[i0], b = s->w[i1], c = s->w[i2];
    v3 ab = peer_sub(b, a), ac = peer_sub(c, a);
    f32 d1 = -peer_dot(ab, a), d2 = -peer_dot(ac, a);
    if (d1 <= 0 && d2 <= 0) return keep[0] = i0, weight[0] = 1, 1;
    f32 d3 = -peer_dot(ab, b), d4 = -peer_dot(ac, b);
    if (d3 >= 0 && d4 <= d3) return keep[0] = i1, weight[0] = 1, 1;
    f32 vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) {
        f32 v = d1 / (d1 - d3);
        return keep[0] = i0, keep[1] = i1, weight[0] = 1 - v, weight[1] = v, 2;
    }
    f32 d5 = -peer_dot(ab, c), d6 = -peer_dot(ac, c);
    if (d6 >= 0 && d5 <= d6) return keep[0] = i2, weight[0] = 1, 1;
    f32 vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) {
        f32 w = d2 / (d2 - d6);
        return keep[0] = i0, keep[1] = i2, weight[0] = 1 - w, weight[1] = w, 2;
    }
    f32 va = d3 * d6 - d5 * d4;
    if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) {
        f32 w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        return keep[0] = i1, keep[1] = i2, weight[0] = 1 - w, weight[1] = w, 2;
    }
    f32 denom = 1 / (va + vb + vc), v = vb * denom, w = vc * denom;
    return keep[0] = i0, keep[1] = i1, keep[2] = i2, weight[0] = 1 - v - w, weight[1] = v, weight[2] = w, 3;
}

static inline v3 peer_simplex_point(const PeerSimplex* s, const v3* points) {
    v3 p = {0, 0, 0};
    for (u32 i = 0; i < s->count; i++) p = peer_add(p, peer_scale(points[i], s->weight[i]));
    return p;
}

// Reduces the simplex to the smallest one holding the origin's closest point; 1 when the origin is
// inside the tetrahedron (overlap).
static inline u32 peer_simplex_solve(PeerSimplex* s) {
    u32 keep[4];
    f32 weight[4];
    if (s->count == 1) {
        s->weight[0] = 1;
        return 0;
    }
    if (s->count == 2) {
        v3 ab = peer_sub(s->w[1], s->w[0]);
        f32 len = peer_dot(ab, ab), t = len > 0 ? -peer_dot(s->w[0], ab) / len : 0;
        if (t <= 0) {
            keep[0] = 0, weight[0] = 1;
            peer_simplex_keep(s, keep, weight, 1);
        } else if (t >= 1) {
            keep[0] = 1, weight[0] = 1;
            peer_simplex_keep(s, keep, weight, 1);
        } else {
            s->weight[0] = 1 - t;
            s->weight[1] = t;
        }
        return 0;
    }
    if (s->count == 3) {
        u32 n = peer_triangle_region(s, 0, 1, 2, keep, weight);
        peer_simplex_keep(s, keep, weight, n);
        return 0;
    }
    // The tetrahedron: the faces with the origin on their outer side compete.
    static const u32 faces[4][4] = {{0, 1, 2, 3}, {0, 3, 1, 2}, {0, 2, 3, 1}, {1, 3, 2, 0}};
    f32 best = INFINITY;
    u32 best_keep[3] = {}, best_n = 0;
    f32 best_weight[3] = {};
    bool outside_any = false;
    for (const auto& f : faces) {
        v3 a = s->w[f[0]], n = peer_cross(peer_sub(s->w[f[1]], a), peer_sub(s->w[f[2]], a));
        f32 side_origin = -peer_dot(n, a), side_other = peer_dot(n, peer_sub(s->w[f[3]], a));
        if (side_origin * side_other >= 0) continue;
        outside_any = true;
        u32 n_keep = peer_triangle_region(s, f[0], f[1], f[2], keep, weight);
        v3 p = {0, 0, 0};
        for (u32 i = 0; i < n_keep; i++) p = peer_add(p, peer_scale(s->w[keep[i]], weight[i]));
        f32 d = peer_dot(p, p);
        if (d < best) {
            best = d;
            best_n = n_keep;
            for (u32 i = 0; i < n_keep; i++) best_keep[i] = keep[i], best_weight[i] = weight[i];
        }
    }
    if (!outside_any) return 1;
    peer_simplex_keep(s, best_keep, best_weight, best_n);
    return 0;
}

// Distance between two convex sets given by their support functions (support(d) returns the
// farthest point along d); *pa and *pb get the closest points. 0 for overlapping sets.
template <class SupportA, class SupportB>
static inline f32 peer_gjk(SupportA support_a, SupportB support_b, v3* pa, v3* pb) {
    PeerSimplex s;
    s.a[0] = support_a(v3{1, 0, 0});
    s.b[0] = support_b(v3{-1, 0, 0});
    s.w[0] = peer_sub(s.a[0], s.b[0]);
    s.weight[0] = 1;
    s.count = 1;
    v3 v = s.w[0];
    for (u32 iter = 0; iter < 64; iter++) {
        f32 vv = peer_dot(v, v);
        if (vv < 1e-12f) break;
        v3 d = peer_scale(v, -1), a = support_a(d), b = support_b(v), w = peer_sub(a, b);
        if (vv - peer_dot(v, w) <= 1e-6f * vv) break;
        bool seen = false;
        for (u32 i = 0; i < s.count; i++) seen |= s.w[i].x == w.x && s.w[i].y == w.y && s.w[i].z == w.z;
        if (seen) break;
        s.a[s.count] = a;
        s.b[s.count] = b;
        s.w[s.count] = w;
        s.count++;
        if (peer_simplex_solve(&s)) {
            *pa = *pb = peer_simplex_point(&s, s.a);
            return 0;
        }
        v3 next = peer_simplex_point(&s, s.w);
        if (peer_dot(next, next) >= vv) break;  // no progress: rounding
        v = next;
    }
    *pa = peer_simplex_point(&s, s.a);
    *pb = peer_simplex_point(&s, s.b);
    return peer_length(peer_sub(*pa, *pb));
}

static inline v3 peer_support_points(const v3* points, u32 count, v3 d) {
    u32 best = 0;
    f32 top = peer_dot(points[0], d);
    for (u32 i = 1; i < count; i++) {
        f32 x = peer_dot(points[i], d);
        if (x > top) top = x, best = i;
    }
    return points[best];
}

// Conservative advancement: the hull `moving` (already rotated, at `from`) moves by `by` toward
// the fixed `target`; advances by distance over closing speed until the gap is below `tolerance`.
// Returns the fraction of first touch, or -1 when they never meet within [0, 1].
static inline f32 peer_cast(const v3* target, u32 target_count, const v3* moving, u32 moving_count, v3 from, v3 by,
                            f32 tolerance) {
    f32 lambda = 0;
    for (u32 iter = 0; iter < 64; iter++) {
        v3 at = peer_add(from, peer_scale(by, lambda)), pa, pb;
        f32 dist = peer_gjk([&](v3 d) { return peer_support_points(target, target_count, d); },
                            [&](v3 d) { return peer_add(peer_support_points(moving, moving_count, d), at); }, &pa, &pb);
        if (dist <= tolerance) return lambda;
        v3 n = peer_scale(peer_sub(pb, pa), 1 / dist);
        f32 closing = -peer_dot(by, n);
        if (closing <= 0) return -1;
        lambda += (dist - 0.5f * tolerance) / closing;
        if (lambda > 1) return -1;
    }
    return lambda;
}

// ---- Hull pairs by separating axes ----

// A hull as the separating-axis test takes it: vertices, face planes (n . x = offset on the face),
// each face's vertex loop and each edge with its two faces.
struct PeerPolytope {
    std::vector<v3> vertices, normals;
    std::vector<f32> offsets;
    std::vector<std::vector<u32>> faces;
    struct Edge {
        u32 a, b, face0, face1;
    };
    std::vector<Edge> edges;
    v3 centre;
};

// Face loops from the planes alone: the vertices on each plane, ordered by angle about their
// centre; edges join consecutive loop vertices and meet once from each side.
static inline void peer_polytope_make(PeerPolytope* p, const v3* vertices, u32 vertex_count, const v3* normals,
                                      const f32* offsets, u32 face_count) {
    p->vertices.assign(vertices, vertices + vertex_count);
    p->normals.assign(normals, normals + face_count);
    p->offsets.assign(offsets, offsets + face_count);
    p->faces.assign(face_count, {});
    p->centre = v3{0, 0, 0};
    for (u32 i = 0; i < vertex_count; i++) p->centre = peer_add(p->centre, vertices[i]);
    p->centre = peer_scale(p->centre, 1.0f / (f32)vertex_count);
    std::unordered_map<u64, u32> open;
    p->edges.clear();
    for (u32 f = 0; f < face_count; f++) {
        std::vector<u32>& loop = p->faces[f];
        v3 c = {0, 0, 0};
        for (u32 i = 0; i < vertex_count; i++)
            if (fabsf(peer_dot(normals[f], vertices[i]) - offsets[f]) < 1e-4f) {
                loop.push_back(i);
                c = peer_add(c, vertices[i]);
            }
        c = peer_scale(c, 1.0f / (f32)loop.size());
        v3 u = peer_sub(vertices[loop[0]], c), w = peer_cross(normals[f], u);
        std::sort(loop.begin(), loop.end(), [&](u32 x, u32 y) {
            v3 dx = peer_sub(vertices[x], c), dy = peer_sub(vertices[y], c);
            return atan2f(peer_dot(dx, w), peer_dot(dx, u)) < atan2f(peer_dot(dy, w), peer_dot(dy, u));
        });
        for (size_t k = 0; k < loop.size(); k++) {
            u32 a = loop[k], b = loop[(k + 1) % loop.size()];
            u64 key = (u64)std::min(a, b) << 32 | std::max(a, b);
            auto it = open.find(key);
            if (it == open.end()) {
                open[key] = (u32)p->edges.size();
                p->edges.push_back(PeerPolytope::Edge{a, b, f, f});
            } else {
                p->edges[it->second].face1 = f;
            }
        }
    }
}

// The same from a plane table whose records hold `normal` and `offset` (a hull's own table).
template <class Plane>
static inline void peer_polytope_from_planes(PeerPolytope* p, const v3* vertices, u32 vertex_count, const Plane* planes,
                                             u32 face_count) {
    std::vector<v3> normals;
    std::vector<f32> offsets;
    for (u32 f = 0; f < face_count; f++) {
        normals.push_back(planes[f].normal);
        offsets.push_back(planes[f].offset);
    }
    peer_polytope_make(p, vertices, vertex_count, normals.data(), offsets.data(), face_count);
}

// `out` is `in` rotated by q and moved by t (the arrays keep their capacity between calls).
static inline void peer_polytope_place(PeerPolytope* out, const PeerPolytope* in, v3 t, quat q) {
    out->vertices.resize(in->vertices.size());
    out->normals.resize(in->normals.size());
    out->offsets.resize(in->offsets.size());
    for (size_t i = 0; i < in->vertices.size(); i++) out->vertices[i] = peer_add(peer_rotate(q, in->vertices[i]), t);
    for (size_t i = 0; i < in->normals.size(); i++) {
        out->normals[i] = peer_rotate(q, in->normals[i]);
        out->offsets[i] = in->offsets[i] + peer_dot(out->normals[i], t);
    }
    out->centre = peer_add(peer_rotate(q, in->centre), t);
}

struct PeerContacts {
    u32 count;
    f32 separation;  // the deepest point's (or the edge pair's)
    std::vector<v3> points, scratch;
};

// Contacts of a and b (both placed; b shares a's topology tables through `topology_b`) within
// `margin`: the best face axis of each and the edge pairs whose arcs cross on the Gauss map; a
// face axis wins ties with an edge pair within 0.001, and its reference face clips the incident
// face of the other hull (the edge pair's point when nothing is left).
static inline void peer_sat_contacts(const PeerPolytope* a, const PeerPolytope* b, const PeerPolytope* topology_b,
                                     f32 margin, PeerContacts* out) {
    out->count = 0;
    auto face_axis = [](const PeerPolytope* p, const PeerPolytope* q, u32* face) {
        f32 best = -INFINITY;
        for (size_t f = 0; f < p->normals.size(); f++) {
            v3 s = peer_support_points(q->vertices.data(), (u32)q->vertices.size(), peer_scale(p->normals[f], -1));
            f32 sep = peer_dot(p->normals[f], s) - p->offsets[f];
            if (sep > best) best = sep, *face = (u32)f;
        }
        return best;
    };
    u32 face_a = 0, face_b = 0;
    f32 sep_a = face_axis(a, b, &face_a);
    if (sep_a > margin) return;
    f32 sep_b = face_axis(b, a, &face_b);
    if (sep_b > margin) return;
    f32 sep_e = -INFINITY;
    for (const PeerPolytope::Edge& ea : a->edges) {
        v3 na0 = a->normals[ea.face0], na1 = a->normals[ea.face1], da = peer_cross(na0, na1);
        for (const PeerPolytope::Edge& eb : topology_b->edges) {
            v3 nb0 = peer_scale(b->normals[eb.face0], -1), nb1 = peer_scale(b->normals[eb.face1], -1);
            v3 db = peer_cross(nb0, nb1);
            f32 cba = peer_dot(nb0, da), dba = peer_dot(nb1, da), adc = peer_dot(na0, db), bdc = peer_dot(na1, db);
            if (!(cba * dba < 0 && adc * bdc < 0 && cba * bdc > 0)) continue;
            v3 pa = a->vertices[ea.a], pb = b->vertices[eb.a];
            v3 axis = peer_cross(peer_sub(a->vertices[ea.b], pa), peer_sub(b->vertices[eb.b], pb));
            f32 len = peer_length(axis);
            if (len < 1e-5f) continue;
            axis = peer_scale(axis, 1 / len);
            if (peer_dot(axis, peer_sub(pa, a->centre)) < 0) axis = peer_scale(axis, -1);
            f32 sep = peer_dot(axis, peer_sub(pb, pa));
            if (sep > sep_e) sep_e = sep;
        }
    }
    if (sep_e > margin) return;
    if (sep_e > fmaxf(sep_a, sep_b) + 0.001f) {
        out->count = 1;
        out->separation = sep_e;
        return;
    }
    // The reference face, the most anti-parallel incident face, and Sutherland-Hodgman clipping by
    // the reference face's side planes.
    const bool ref_a = sep_a >= sep_b;
    const PeerPolytope* ref = ref_a ? a : b;
    const PeerPolytope* inc = ref_a ? b : a;
    const PeerPolytope* inc_topology = ref_a ? topology_b : a;
    const std::vector<u32>& ref_loop = (ref_a ? a : topology_b)->faces[ref_a ? face_a : face_b];
    v3 n = ref->normals[ref_a ? face_a : face_b];
    f32 d = ref->offsets[ref_a ? face_a : face_b];
    u32 inc_face = 0;
    f32 lowest = INFINITY;
    for (size_t f = 0; f < inc->normals.size(); f++) {
        f32 x = peer_dot(inc->normals[f], n);
        if (x < lowest) lowest = x, inc_face = (u32)f;
    }
    std::vector<v3>& poly = out->points;
    std::vector<v3>& next = out->scratch;
    poly.clear();
    for (u32 v : inc_topology->faces[inc_face]) poly.push_back(inc->vertices[v]);
    for (size_t k = 0; k < ref_loop.size() && !poly.empty(); k++) {
        v3 p0 = ref->vertices[ref_loop[k]], p1 = ref->vertices[ref_loop[(k + 1) % ref_loop.size()]];
        v3 side = peer_cross(peer_sub(p1, p0), n);
        f32 offset = peer_dot(side, p0);
        next.clear();
        for (size_t i = 0; i < poly.size(); i++) {
            v3 s = poly[i], e = poly[(i + 1) % poly.size()];
            f32 ds = peer_dot(side, s) - offset, de = peer_dot(side, e) - offset;
            if (ds <= 0) next.push_back(s);
            if ((ds < 0) != (de < 0) && ds != de)
                next.push_back(peer_add(s, peer_scale(peer_sub(e, s), ds / (ds - de))));
        }
        std::swap(poly, next);
    }
    out->separation = INFINITY;
    for (v3 p : poly) {
        f32 depth = peer_dot(n, p) - d;
        if (depth <= margin) {
            out->count++;
            out->separation = fminf(out->separation, depth);
        }
    }
    // Faces whose prisms miss each other meet at edges: the best edge pair's point stands in.
    if (out->count == 0 && sep_e > -INFINITY) {
        out->count = 1;
        out->separation = sep_e;
    }
}

// ---- The incremental hull ----

// Quickhull: a tetrahedron of extreme points, each other point in the conflict list of one face it
// lies above; the farthest point of a face's list is added by removing the faces it sees and
// joining their horizon to it, and the removed faces' points move to the new faces.
struct PeerHull {
    // Planes in double: the faces of dense clouds are tiny, and float normals of them would let
    // points that the hull covers fall outside it.
    struct Face {
        u32 v[3];
        double normal[3];
        double offset;
        u32 alive;
        std::vector<u32> conflict;
    };
    std::vector<Face> faces;
    u32 vertex_count;
};

// The height of p above the face's plane.
static inline double peer_hull_height(const PeerHull::Face* f, v3 p, double offset) {
    return f->normal[0] * p.x + f->normal[1] * p.y + f->normal[2] * p.z - offset;
}

static inline void peer_hull_face(PeerHull* h, const v3* p, u32 a, u32 b, u32 c, std::unordered_map<u64, u32>* edges) {
    PeerHull::Face f;
    f.v[0] = a, f.v[1] = b, f.v[2] = c;
    double e1[3] = {(double)p[b].x - p[a].x, (double)p[b].y - p[a].y, (double)p[b].z - p[a].z};
    double e2[3] = {(double)p[c].x - p[a].x, (double)p[c].y - p[a].y, (double)p[c].z - p[a].z};
    double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    double len = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (u32 k = 0; k < 3; k++) f.normal[k] = n[k] / len;
    f.offset = peer_hull_height(&f, p[a], 0);
    f.alive = 1;
    u32 id = (u32)h->faces.size();
    for (u32 k = 0; k < 3; k++) (*edges)[(u64)f.v[k] << 32 | f.v[(k + 1) % 3]] = id;
    h->faces.push_back(std::move(f));
}

// 0 when the points span no volume.
static inline u32 peer_hull_build(PeerHull* h, const v3* p, u32 count) {
    h->faces.clear();
    h->vertex_count = 0;
    if (count < 4) return 0;
    u32 i0 = 0, i1 = 0;
    for (u32 i = 1; i < count; i++) {
        if (p[i].x < p[i0].x) i0 = i;
        if (p[i].x > p[i1].x) i1 = i;
    }
    v3 line = peer_sub(p[i1], p[i0]);
    u32 i2 = 0, i3 = 0;
    f32 far = 0;
    for (u32 i = 0; i < count; i++) {
        f32 d = peer_dot(peer_cross(line, peer_sub(p[i], p[i0])), peer_cross(line, peer_sub(p[i], p[i0])));
        if (d > far) far = d, i2 = i;
    }
    v3 plane = peer_cross(line, peer_sub(p[i2], p[i0]));
    far = 0;
    for (u32 i = 0; i < count; i++) {
        f32 d = fabsf(peer_dot(plane, peer_sub(p[i], p[i0])));
        if (d > far) far = d, i3 = i;
    }
    if (far == 0 || i0 == i1) return 0;
    if (peer_dot(plane, peer_sub(p[i3], p[i0])) > 0) std::swap(i1, i2);  // i3 below face i0 i1 i2
    f32 extent = 0;
    for (u32 i = 0; i < count; i++) extent = fmaxf(extent, fabsf(p[i].x) + fabsf(p[i].y) + fabsf(p[i].z));
    const double eps = 1e-7 * extent;
    std::unordered_map<u64, u32> edges;
    edges.reserve(8 * (size_t)count);
    peer_hull_face(h, p, i0, i1, i2, &edges);
    peer_hull_face(h, p, i0, i3, i1, &edges);
    peer_hull_face(h, p, i1, i3, i2, &edges);
    peer_hull_face(h, p, i2, i3, i0, &edges);
    auto assign = [&](u32 point, u32 first_face) {
        for (u32 f = first_face; f < h->faces.size(); f++) {
            PeerHull::Face& face = h->faces[f];
            if (face.alive && peer_hull_height(&face, p[point], face.offset) > eps) {
                face.conflict.push_back(point);
                return;
            }
        }
    };
    for (u32 i = 0; i < count; i++)
        if (i != i0 && i != i1 && i != i2 && i != i3) assign(i, 0);
    std::vector<u32> visible, todo, horizon, moved;
    std::vector<u8> seen;
    for (u32 f = 0; f < h->faces.size(); f++) {
        if (!h->faces[f].alive || h->faces[f].conflict.empty()) continue;
        u32 apex = h->faces[f].conflict[0];
        double top = -INFINITY;
        for (u32 c : h->faces[f].conflict) {
            double d = peer_hull_height(&h->faces[f], p[c], h->faces[f].offset);
            if (d > top) top = d, apex = c;
        }
        // The faces the apex sees, found across shared edges from this one.
        visible.clear();
        horizon.clear();
        seen.resize(h->faces.size(), 0);
        todo.assign(1, f);
        seen[f] = 1;
        while (!todo.empty()) {
            u32 g = todo.back();
            todo.pop_back();
            visible.push_back(g);
            for (u32 k = 0; k < 3; k++) {
                u32 a = h->faces[g].v[k], b = h->faces[g].v[(k + 1) % 3];
                u32 n = edges[(u64)b << 32 | a];
                if (seen[n] == 1) continue;
                const PeerHull::Face& nf = h->faces[n];
                if (peer_hull_height(&nf, p[apex], nf.offset) > eps) {
                    seen[n] = 1;
                    todo.push_back(n);
                } else {
                    horizon.push_back(a);
                    horizon.push_back(b);
                }
            }
        }
        moved.clear();
        for (u32 g : visible) {
            PeerHull::Face& face = h->faces[g];
            for (u32 c : face.conflict)
                if (c != apex) moved.push_back(c);
            std::vector<u32>().swap(face.conflict);
            face.alive = 0;
            seen[g] = 2;  // dead: only live faces border the live ones
            for (u32 k = 0; k < 3; k++) edges.erase((u64)face.v[k] << 32 | face.v[(k + 1) % 3]);
        }
        u32 first_new = (u32)h->faces.size();
        for (size_t e = 0; e < horizon.size(); e += 2) peer_hull_face(h, p, horizon[e], horizon[e + 1], apex, &edges);
        for (u32 c : moved) assign(c, first_new);
    }
    std::vector<u8> used(count, 0);
    for (const PeerHull::Face& face : h->faces)
        if (face.alive)
            for (u32 k = 0; k < 3; k++)
                if (!used[face.v[k]]) {
                    used[face.v[k]] = 1;
                    h->vertex_count++;
                }
    return 1;
}
