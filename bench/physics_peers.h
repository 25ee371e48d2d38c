// physics_peers.h: the textbook peers the physics benchmarks time beside our trees and broadphase,
// written for the benchmarks from the plain algorithms: a top-down median-split bounding volume
// hierarchy over boxes (build, refit, box, sphere and closest-hit ray walks with the slab test),
// the same hierarchy over triangles with the Moller-Trumbore ray test, and sort-and-sweep on x
// for the broadphase. Scalar code, std containers, no engine code beyond the plain value records.
// Callers: bench/physics_tree_bench.cpp, physics_world_bench.cpp, physics_mesh_bench.cpp.
// Threads: each record belongs to the thread that uses it.
// Never: part of the engine or the tests.
#pragma once

#include <math.h>

#include <algorithm>
#include <vector>

#include "engine/physics_dispatch/physics_types.h"

// ---- Median-split hierarchy over boxes ----

// A leaf has count > 0 and names items [first, first + count); an inner node's children are
// nodes first and first + 1, so every child lies past its parent (refit walks the array backwards).
struct PeerBvhNode {
    aabb box;
    u32 first;
    u32 count;
};

struct PeerBvh {
    std::vector<PeerBvhNode> nodes;
    std::vector<u32> items;  // item indices in leaf order
};

static inline aabb peer_box_union(aabb a, aabb b) {
    return aabb{{fminf(a.min.x, b.min.x), fminf(a.min.y, b.min.y), fminf(a.min.z, b.min.z)},
                {fmaxf(a.max.x, b.max.x), fmaxf(a.max.y, b.max.y), fmaxf(a.max.z, b.max.z)}};
}

static inline f32 peer_axis(v3 v, u32 axis) {
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}

// Splits every range of more than `leaf_size` items at the median centre along the longest axis
// of the centres' bounds.
static inline void peer_bvh_build(PeerBvh* bvh, const aabb* boxes, u32 count, u32 leaf_size) {
    bvh->items.resize(count);
    for (u32 i = 0; i < count; i++) bvh->items[i] = i;
    bvh->nodes.clear();
    bvh->nodes.reserve(2 * (size_t)count);
    bvh->nodes.push_back(PeerBvhNode{{}, 0, count});
    std::vector<u32> todo = {0};
    auto centre = [boxes](u32 i, u32 axis) { return peer_axis(boxes[i].min, axis) + peer_axis(boxes[i].max, axis); };
    while (!todo.empty()) {
        u32 n = todo.back();
        todo.pop_back();
        u32 first = bvh->nodes[n].first, c = bvh->nodes[n].count;
        aabb box = boxes[bvh->items[first]];
        v3 lo = {centre(bvh->items[first], 0), centre(bvh->items[first], 1), centre(bvh->items[first], 2)}, hi = lo;
        for (u32 k = first; k < first + c; k++) {
            u32 i = bvh->items[k];
            box = peer_box_union(box, boxes[i]);
            v3 m = {centre(i, 0), centre(i, 1), centre(i, 2)};
            lo = v3{fminf(lo.x, m.x), fminf(lo.y, m.y), fminf(lo.z, m.z)};
            hi = v3{fmaxf(hi.x, m.x), fmaxf(hi.y, m.y), fmaxf(hi.z, m.z)};
        }
        bvh->nodes[n].box = box;
        if (c <= leaf_size) continue;
        v3 e = {hi.x - lo.x, hi.y - lo.y, hi.z - lo.z};
        u32 axis = e.x >= e.y && e.x >= e.z ? 0 : e.y >= e.z ? 1 : 2;
        u32* span = bvh->items.data() + first;
        std::nth_element(span, span + c / 2, span + c, [&](u32 a, u32 b) { return centre(a, axis) < centre(b, axis); });
        u32 left = (u32)bvh->nodes.size();
        bvh->nodes.push_back(PeerBvhNode{{}, first, c / 2});
        bvh->nodes.push_back(PeerBvhNode{{}, first + c / 2, c - c / 2});
        bvh->nodes[n].first = left;
        bvh->nodes[n].count = 0;
        todo.push_back(left);
        todo.push_back(left + 1);
    }
}

// Recomputes every node's box from the items' current boxes.
static inline void peer_bvh_refit(PeerBvh* bvh, const aabb* boxes) {
    for (size_t n = bvh->nodes.size(); n-- > 0;) {
        PeerBvhNode& node = bvh->nodes[n];
        if (node.count) {
            aabb b = boxes[bvh->items[node.first]];
            for (u32 k = node.first + 1; k < node.first + node.count; k++) b = peer_box_union(b, boxes[bvh->items[k]]);
            node.box = b;
        } else {
            node.box = peer_box_union(bvh->nodes[node.first].box, bvh->nodes[node.first + 1].box);
        }
    }
}

static inline bool peer_box_overlap(const aabb& a, const aabb& b) {
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y && a.min.z <= b.max.z &&
           b.min.z <= a.max.z;
}

static inline f32 peer_point_box_dist_sq(v3 p, const aabb& b) {
    f32 dx = fmaxf(fmaxf(b.min.x - p.x, p.x - b.max.x), 0.0f);
    f32 dy = fmaxf(fmaxf(b.min.y - p.y, p.y - b.max.y), 0.0f);
    f32 dz = fmaxf(fmaxf(b.min.z - p.z, p.z - b.max.z), 0.0f);
    return dx * dx + dy * dy + dz * dz;
}

// Calls leaf(item) for every item whose node path the test `enter(box)` accepts.
template <class Enter, class Leaf>
static inline void peer_bvh_walk(const PeerBvh* bvh, Enter enter, Leaf leaf) {
    u32 stack[128];
    u32 top = 0;
    stack[top++] = 0;
    while (top) {
        const PeerBvhNode& n = bvh->nodes[stack[--top]];
        if (!enter(n.box)) continue;
        if (n.count) {
            for (u32 k = n.first; k < n.first + n.count; k++) leaf(bvh->items[k]);
        } else {
            stack[top++] = n.first + 1;
            stack[top++] = n.first;
        }
    }
}

// Slab test: the entry fraction of the segment origin + t * direction (t in [0, t_max]) into the
// box, or a negative value when it misses. `inverse` holds 1 / direction per axis (infinite for a
// zero component, whose slab then only constrains the origin).
static inline f32 peer_slab(const aabb& b, v3 origin, v3 inverse, f32 t_max) {
    f32 t0 = 0.0f, t1 = t_max;
    const f32 o[3] = {origin.x, origin.y, origin.z}, inv[3] = {inverse.x, inverse.y, inverse.z};
    const f32 lo[3] = {b.min.x, b.min.y, b.min.z}, hi[3] = {b.max.x, b.max.y, b.max.z};
    for (u32 a = 0; a < 3; a++) {
        if (isinf(inv[a])) {
            if (o[a] < lo[a] || o[a] > hi[a]) return -1.0f;
            continue;
        }
        f32 n = (lo[a] - o[a]) * inv[a], f = (hi[a] - o[a]) * inv[a];
        if (n > f) std::swap(n, f);
        t0 = fmaxf(t0, n);
        t1 = fminf(t1, f);
        if (t0 > t1) return -1.0f;
    }
    return t0;
}

static inline v3 peer_inverse(v3 d) {
    return v3{1.0f / d.x, 1.0f / d.y, 1.0f / d.z};
}

// Closest hit along origin + t * direction, t in [0, t_max]: nearer child first, nodes entered
// past the best hit skipped. leaf(item, best) returns the item's hit fraction (or anything not
// below best for a miss). Returns the best fraction and sets *hit_item (~0u for none).
template <class Leaf>
static inline f32 peer_bvh_ray(const PeerBvh* bvh, v3 origin, v3 direction, f32 t_max, Leaf leaf, u32* hit_item) {
    v3 inv = peer_inverse(direction);
    struct Entry {
        u32 node;
        f32 t;
    } stack[128];
    u32 top = 0;
    f32 best = t_max;
    *hit_item = ~0u;
    f32 t_root = peer_slab(bvh->nodes[0].box, origin, inv, best);
    if (t_root >= 0) stack[top++] = Entry{0, t_root};
    while (top) {
        Entry e = stack[--top];
        if (e.t > best) continue;
        const PeerBvhNode& n = bvh->nodes[e.node];
        if (n.count) {
            for (u32 k = n.first; k < n.first + n.count; k++) {
                f32 t = leaf(bvh->items[k], best);
                if (t < best) {
                    best = t;
                    *hit_item = bvh->items[k];
                }
            }
            continue;
        }
        f32 ta = peer_slab(bvh->nodes[n.first].box, origin, inv, best);
        f32 tb = peer_slab(bvh->nodes[n.first + 1].box, origin, inv, best);
        if (ta >= 0 && tb >= 0) {
            bool a_first = ta <= tb;
            stack[top++] = a_first ? Entry{n.first + 1, tb} : Entry{n.first, ta};
            stack[top++] = a_first ? Entry{n.first, ta} : Entry{n.first + 1, tb};
        } else if (ta >= 0) {
            stack[top++] = Entry{n.first, ta};
        } else if (tb >= 0) {
            stack[top++] = Entry{n.first + 1, tb};
        }
    }
    return best;
}

// ---- Triangles ----

struct PeerTriangles {
    std::vector<v3> corners;  // three per triangle
    std::vector<aabb> boxes;
    PeerBvh bvh;
};

static inline v3 peer_sub(v3 a, v3 b) {
    return v3{a.x - b.x, a.y - b.y, a.z - b.z};
}
static inline v3 peer_cross(v3 a, v3 b) {
    return v3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
static inline f32 peer_dot(v3 a, v3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
static inline v3 peer_add(v3 a, v3 b) {
    return v3{a.x + b.x, a.y + b.y, a.z + b.z};
}
static inline v3 peer_scale(v3 a, f32 s) {
    return v3{a.x * s, a.y * s, a.z * s};
}

// The boxes and the hierarchy of triangles already in `corners` (four per leaf, as a typical
// triangle tree keeps them).
static inline void peer_triangles_build(PeerTriangles* t) {
    u32 n = (u32)(t->corners.size() / 3);
    t->boxes.resize(n);
    for (u32 i = 0; i < n; i++) {
        v3 a = t->corners[3 * i], b = t->corners[3 * i + 1], c = t->corners[3 * i + 2];
        t->boxes[i] = aabb{{fminf(a.x, fminf(b.x, c.x)), fminf(a.y, fminf(b.y, c.y)), fminf(a.z, fminf(b.z, c.z))},
                           {fmaxf(a.x, fmaxf(b.x, c.x)), fmaxf(a.y, fmaxf(b.y, c.y)), fmaxf(a.z, fmaxf(b.z, c.z))}};
    }
    peer_bvh_build(&t->bvh, t->boxes.data(), n, 4);
}

// Moller-Trumbore, both faces: the fraction along origin + t * direction, or 2 (no hit below 1).
static inline f32 peer_ray_triangle(v3 origin, v3 direction, v3 a, v3 b, v3 c) {
    v3 e1 = peer_sub(b, a), e2 = peer_sub(c, a);
    v3 p = peer_cross(direction, e2);
    f32 det = peer_dot(e1, p);
    if (fabsf(det) < 1e-12f) return 2.0f;
    f32 inv = 1.0f / det;
    v3 s = peer_sub(origin, a);
    f32 u = peer_dot(s, p) * inv;
    if (u < 0.0f || u > 1.0f) return 2.0f;
    v3 q = peer_cross(s, e1);
    f32 v = peer_dot(direction, q) * inv;
    if (v < 0.0f || u + v > 1.0f) return 2.0f;
    f32 t = peer_dot(e2, q) * inv;
    return t >= 0.0f ? t : 2.0f;
}

// The nearest triangle along the segment (fraction in [0, 1]); ~0u when none.
static inline u32 peer_triangles_ray(const PeerTriangles* t, v3 origin, v3 translation, f32* fraction) {
    u32 hit;
    *fraction = peer_bvh_ray(
        &t->bvh, origin, translation, 1.0f,
        [&](u32 i, f32) {
            return peer_ray_triangle(origin, translation, t->corners[3 * i], t->corners[3 * i + 1],
                                     t->corners[3 * i + 2]);
        },
        &hit);
    return hit;
}

// ---- Sort and sweep on x ----

// The boxes stay sorted on min.x between steps (insertion sort: few move far in a step); each
// sweep lists every overlapping (closed) pair as (low id << 32 | high id), unsorted.
struct PeerSweep {
    std::vector<u32> order;
    std::vector<u64> pairs;
};

static inline void peer_sweep_init(PeerSweep* s, u32 count) {
    s->order.resize(count);
    for (u32 i = 0; i < count; i++) s->order[i] = i;
    s->pairs.clear();
}

// `boxes` are every body's current boxes; `pairable(a, b)` filters pairs (static against static).
template <class Pairable>
static inline void peer_sweep_step(PeerSweep* s, const aabb* boxes, Pairable pairable) {
    std::vector<u32>& o = s->order;
    for (size_t i = 1; i < o.size(); i++) {
        u32 v = o[i];
        f32 key = boxes[v].min.x;
        size_t j = i;
        while (j > 0 && boxes[o[j - 1]].min.x > key) {
            o[j] = o[j - 1];
            j--;
        }
        o[j] = v;
    }
    s->pairs.clear();
    for (size_t i = 0; i < o.size(); i++) {
        const aabb& a = boxes[o[i]];
        for (size_t j = i + 1; j < o.size(); j++) {
            const aabb& b = boxes[o[j]];
            if (b.min.x > a.max.x) break;
            if (a.min.y <= b.max.y && b.min.y <= a.max.y && a.min.z <= b.max.z && b.min.z <= a.max.z &&
                pairable(o[i], o[j])) {
                u32 lo = std::min(o[i], o[j]), hi = std::max(o[i], o[j]);
                s->pairs.push_back((u64)lo << 32 | hi);
            }
        }
    }
}

// ---- Box against triangle ----

// The separating-axis test of a box (centre, half extents) and a triangle: the box's three axes,
// the triangle's normal and the nine edge-axis cross products; touching counts as overlapping.
static inline bool peer_box_triangle(v3 centre, v3 half, v3 a, v3 b, v3 c) {
    v3 v[3] = {peer_sub(a, centre), peer_sub(b, centre), peer_sub(c, centre)};
    v3 e[3] = {peer_sub(v[1], v[0]), peer_sub(v[2], v[1]), peer_sub(v[0], v[2])};
    auto separated = [&](v3 axis) {
        f32 p0 = peer_dot(axis, v[0]), p1 = peer_dot(axis, v[1]), p2 = peer_dot(axis, v[2]);
        f32 r = half.x * fabsf(axis.x) + half.y * fabsf(axis.y) + half.z * fabsf(axis.z);
        return fminf(p0, fminf(p1, p2)) > r || fmaxf(p0, fmaxf(p1, p2)) < -r;
    };
    const v3 units[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (const v3& u : units)
        if (separated(u)) return false;
    if (separated(peer_cross(e[0], e[1]))) return false;
    for (const v3& u : units)
        for (const v3& edge : e)
            if (separated(peer_cross(u, edge))) return false;
    return true;
}
