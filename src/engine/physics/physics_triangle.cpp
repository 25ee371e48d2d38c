// physics_triangle.cpp: triangle manifolds' feature vocabulary, the edge and vertex sets of
// internal-edge filtering, and the reduction of a merged group of points to at most four.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Squared plane distances and areas below this count as equal in the reduction (about 0.00125).
static const f32 REDUCE_TOLERANCE = 1.5625e-6f;
// Separations closer than this count as equal, so small depth changes do not switch the chosen
// point.
static const f32 REDUCE_SEPARATION_TIE = 0.005f;
static const f32 REDUCE_FLT_MAX = 3.40282347e38f;

u32 physics_edge_set_contains(const TriangleEdgeSet* set, u32 a, u32 b) {
    u64 key = physics_edge_key(a, b);
    for (u32 i = 0; i < set->count; i++)
        if (set->keys[i] == key) return 1;
    return 0;
}

// Once 64 keys are stored, a further new edge returns 1 on every call, as it is not remembered.
// Manifolds without shared edges add three keys each, so the 22nd overruns the set.
u32 physics_edge_set_insert(TriangleEdgeSet* set, u32 a, u32 b) {
    if (physics_edge_set_contains(set, a, b)) return 0;
    if (set->count < TRIANGLE_FEATURE_SET_CAPACITY) set->keys[set->count++] = physics_edge_key(a, b);
    return 1;
}

u32 physics_vertex_set_insert(TriangleVertexSet* set, u32 id) {
    for (u32 i = 0; i < set->count; i++)
        if (set->ids[i] == id) return 0;
    if (set->count < TRIANGLE_FEATURE_SET_CAPACITY) set->ids[set->count++] = id;
    return 1;
}

void physics_manifold_record_features(TriangleEdgeSet* edges, TriangleVertexSet* vertices,
                                      const TriangleManifold* manifold) {
    // The results are dropped: this records features whether or not they were new, and an edge
    // shared with an earlier manifold takes no second slot.
    for (u32 k = 0; k < 3; k++) physics_edge_set_insert(edges, manifold->vertex[k], manifold->vertex[(k + 1) % 3]);
    for (u32 k = 0; k < 3; k++) physics_vertex_set_insert(vertices, manifold->vertex[k]);
}

void physics_triangle_manifold_sort(TriangleManifold** manifolds, u32 count) {
    for (u32 i = 1; i < count; i++) {
        TriangleManifold* moving = manifolds[i];
        u32 j = i;
        // The strict comparison leaves equal keys in their incoming order. Pointers are shifted
        // while the manifolds stay in place; a count of 0 or 1 changes nothing.
        for (; j > 0 && manifolds[j - 1]->sort_key > moving->sort_key; j--) manifolds[j] = manifolds[j - 1];
        manifolds[j] = moving;
    }
}

TriangleFeature physics_simplex_feature(const PhysicsSimplexCache* cache) {
    u32 set = 0;
    // Vertices 0, 1 and 2 set bits 1, 2 and 4, so order and repeats do not matter: indices 0, 0, 1
    // give 3, edge AB. Any other index sets bit 8, which matches no case, and an empty cache gives
    // 0; both end as NONE.
    for (u32 i = 0; i < cache->count && i < 3; i++) set |= cache->a[i] < 3 ? 1u << cache->a[i] : 8u;
    switch (set) {
        case 1:
            return TRIANGLE_FEATURE_VERTEX_A;
        case 2:
            return TRIANGLE_FEATURE_VERTEX_B;
        case 3:
            return TRIANGLE_FEATURE_EDGE_AB;
        case 4:
            return TRIANGLE_FEATURE_VERTEX_C;
        case 5:
            return TRIANGLE_FEATURE_EDGE_CA;
        case 6:
            return TRIANGLE_FEATURE_EDGE_BC;
        case 7:
            return TRIANGLE_FEATURE_FACE;
        default:
            return TRIANGLE_FEATURE_NONE;
    }
}

// Neither checks index against the room in points nor changes count; the builders do both.
void physics_manifold_point_store(TriangleManifold* manifold, u32 index, v3 position, f32 separation,
                                  ContactFeatureId id) {
    TriangleContactPoint* point = &manifold->points[index];
    point->position = position;
    point->separation = separation;
    point->id = id;
    point->triangle = 0;
}

u32 physics_contact_choice_better(f32 value, f32 separation, f32 best_value, f32 best_separation, f32 tolerance) {
    if (value - best_value > tolerance) return 1;
    if (best_value - value > tolerance) return 0;
    // Near-equal values are decided by depth: with separations -0.02 against -0.01 the new one
    // wins, as -0.02 is below -0.015. Otherwise the earlier candidate stays, so the order of the
    // input can affect the selection.
    return separation < best_separation - REDUCE_SEPARATION_TIE;
}

static f32 reduce_cross(f32 a, f32 b, f32 c, f32 d) {
    return a * d - b * c;
}

// cross(x - e0, e1 - e0): positive when x lies right of e0 -> e1 (outside a counter-clockwise edge).
static f32 reduce_edge_value(const ManifoldReduceRecord* x, const ManifoldReduceRecord* e0,
                             const ManifoldReduceRecord* e1) {
    return reduce_cross(x->u - e0->u, x->v - e0->v, e1->u - e0->u, e1->v - e0->v);
}

// Works in place: the kept records end up in front, and the slots behind them hold leftovers in no
// useful order.
u32 physics_manifold_reduce_2d(ManifoldReduceRecord* records, u32 count) {
    if (count < 2) return count;
    // Farthest pair, the sum of separations deciding near-ties.
    f32 best = 0.0f, best_sep = REDUCE_FLT_MAX;
    u32 pi = 0, qi = 1;
    for (u32 i = 0; i < count; i++)
        for (u32 j = i + 1; j < count; j++) {
            f32 du = records[j].u - records[i].u, dv = records[j].v - records[i].v;
            f32 value = du * du + dv * dv, sep = records[i].separation + records[j].separation;
            if (physics_contact_choice_better(value, sep, best, best_sep, REDUCE_TOLERANCE)) {
                best = value;
                best_sep = sep;
                pi = i;
                qi = j;
            }
        }
    if (best < REDUCE_TOLERANCE) {
        // Every point within about 0.00125 of the others: the deepest one stands for all.
        u32 deepest = 0;
        for (u32 i = 1; i < count; i++)
            if (records[i].separation < records[deepest].separation) deepest = i;
        records[0] = records[deepest];
        return 1;
    }
    ManifoldReduceRecord kept[4];
    kept[0] = records[pi];
    kept[1] = records[qi];
    // The remaining candidates close up into the first count - 2 slots.
    records[qi] = records[count - 1];
    // This must follow the move into qi. With count 5, pi 1 and qi 3, slot 3 first takes record 4
    // and slot 1 then copies it from slot 3, leaving 0, 4, 2; the other way round slot 1 would
    // receive Q again and record 4 would be lost.
    records[pi] = records[count - 2];
    u32 candidates = count - 2, kept_count = 2;
    const ManifoldReduceRecord* p = &kept[0];
    const ManifoldReduceRecord* q = &kept[1];

    // Third point: the largest triangle with P and Q.
    best = 0.0f;
    best_sep = REDUCE_FLT_MAX;
    u32 ri = candidates;
    for (u32 i = 0; i < candidates; i++) {
        // The value is twice the triangle's area. The starting separation of FLT_MAX lets even a
        // point on the line PQ be accepted at value 0, so collinear groups also keep a third
        // point.
        f32 value = physics_absf(reduce_edge_value(&records[i], p, q));
        if (physics_contact_choice_better(value, records[i].separation, best, best_sep, REDUCE_TOLERANCE)) {
            best = value;
            best_sep = records[i].separation;
            ri = i;
        }
    }
    if (ri < candidates) {
        kept[kept_count++] = records[ri];
        records[ri] = records[candidates - 1];
        candidates--;

        // Fourth point: the farthest outside the triangle, wound counter-clockwise.
        const ManifoldReduceRecord* r = &kept[2];
        const ManifoldReduceRecord* loop[3] = {p, q, r};
        // A negative cross product means P, Q, R run clockwise; swapping Q and R makes positive
        // edge values mean outside.
        if (reduce_cross(q->u - p->u, q->v - p->v, r->u - p->u, r->v - p->v) < 0.0f) {
            loop[1] = r;
            loop[2] = q;
        }
        best = 0.0f;
        best_sep = REDUCE_FLT_MAX;
        u32 si = candidates;
        for (u32 i = 0; i < candidates; i++) {
            // The largest of the three values belongs to the edge the point lies beyond, weighted
            // by that edge's length. For the triangle (4,0), (0,4), (0,0), the point (3,3) gives 8
            // and qualifies, while the inner point (1,1) gives -4 and is skipped.
            f32 value = reduce_edge_value(&records[i], loop[0], loop[1]);
            value = physics_maxf(value, reduce_edge_value(&records[i], loop[1], loop[2]));
            value = physics_maxf(value, reduce_edge_value(&records[i], loop[2], loop[0]));
            if (value < -REDUCE_TOLERANCE) continue;
            if (physics_contact_choice_better(value, records[i].separation, best, best_sep, REDUCE_TOLERANCE)) {
                best = value;
                best_sep = records[i].separation;
                si = i;
            }
        }
        if (si < candidates) kept[kept_count++] = records[si];
    }
    // Copied back last, since the kept records were taken out by value and their old slots have
    // been reused.
    for (u32 i = 0; i < kept_count; i++) records[i] = kept[i];
    return kept_count;
}

// Projects the points onto the plane across the normal, lets the 2D selection choose, and copies
// the chosen points back whole with their ids and triangles. Height along the normal is dropped,
// so points stacked along it count as coincident.
u32 physics_manifold_reduce(TriangleContactPoint* points, u32 count, v3 normal, Allocator* allocator) {
    if (count < 2) return count;
    ManifoldReduceRecord* records =
        (ManifoldReduceRecord*)allocator->alloc(allocator->user, (u64)count * sizeof(ManifoldReduceRecord), 16, 0);
    TriangleContactPoint* kept = (TriangleContactPoint*)allocator->alloc(allocator->user, 4 * sizeof(*kept), 16, 0);
    v3 t1 = physics_perpendicular(normal);
    v3 t2 = physics_vec3_cross(normal, t1);
    v3 origin = points[0].position;
    for (u32 i = 0; i < count; i++) {
        // Coordinates relative to the first point stay small, which preserves float precision far
        // from the frame's origin.
        v3 d = physics_vec3_sub(points[i].position, origin);
        records[i] = ManifoldReduceRecord{physics_vec3_dot(t1, d), physics_vec3_dot(t2, d), points[i].separation, i};
    }
    u32 kept_count = physics_manifold_reduce_2d(records, count);
    // The chosen points pass through a separate block because writing in place could overwrite one
    // still needed: with indices 3, 0 the first write would replace point 0 before the second
    // reads it.
    for (u32 i = 0; i < kept_count; i++) kept[i] = points[records[i].index];
    for (u32 i = 0; i < kept_count; i++) points[i] = kept[i];
    allocator->free(allocator->user, kept);
    allocator->free(allocator->user, records);
    return kept_count;
}

}  // namespace QV_LEVEL_NS
