// hull_hull.cpp: hull against hull: the cached feature pair, the separating-axis search over faces
// and edge pairs, face contacts clipped to the reference face, edge contacts and the reduction of a
// face contact to four points.
#include <math.h>

#include "engine/physics_collision/hull_contact.h"
#include "engine/physics_collision/physics_vec.h"
#include "lib/memory.h"
#include "lib/thread_context.h"

// ---- Transforms ----

static v3 xf_rotate(const HullTransform* t, v3 p) {
    // The matrix is stored by columns, so m[0], m[1], m[2] is the image of the x axis. Scale and
    // translation are left out, which makes this the form for directions.
    const f32* m = t->rotation;
    return v3{m[0] * p.x + m[3] * p.y + m[6] * p.z, m[1] * p.x + m[4] * p.y + m[7] * p.z,
              m[2] * p.x + m[5] * p.y + m[8] * p.z};
}

// M^T n: a direction of A's frame in B's frame.
static v3 xf_rotate_inv(const HullTransform* t, v3 n) {
    // The transpose undoes the rotation only because the matrix holds no scale; that is kept in
    // its own field.
    const f32* m = t->rotation;
    return v3{m[0] * n.x + m[1] * n.y + m[2] * n.z, m[3] * n.x + m[4] * n.y + m[5] * n.z,
              m[6] * n.x + m[7] * n.y + m[8] * n.z};
}

// Rotates, then scales, then translates. The point is taken by value, so out may be the address of
// the same point, as hull_face_contact_b uses it.
v3* hull_transform_point(v3* out, const HullTransform* transform, v3 p) {
    *out = physics_vec3_add(physics_vec3_scale(xf_rotate(transform, p), transform->scale), transform->translation);
    return out;
}

HullTransform* hull_transform_inverse(HullTransform* out, const HullTransform* transform) {
    const f32* m = transform->rotation;
    // Built in a local and stored at the end, so out may be the same object as transform.
    HullTransform inv;
    for (u32 c = 0; c < 3; c++)
        for (u32 r = 0; r < 3; r++) inv.rotation[3 * c + r] = m[3 * r + c];
    // From p = s R q + T follows q = (1/s) R^T p - (1/s) R^T T. With no rotation, scale 2 and T =
    // (4,0,0) the inverse has scale 0.5 and translation (-2,0,0). The scale must not be zero.
    inv.scale = 1.0f / transform->scale;
    inv.translation = physics_vec3_scale(physics_vec3_neg(xf_rotate_inv(transform, transform->translation)), inv.scale);
    *out = inv;
    return out;
}

void hull_columns_transform(const HullTransform* transform, const f32* columns, u32 padded_count, f32* out,
                            i32 with_translation) {
    // The input is three runs of padded_count floats, first all x, then all y, then all z, and the
    // output has the same shape. Padding entries are transformed like the others.
    const f32 *x = columns, *y = columns + padded_count, *z = columns + 2 * padded_count;
    f32 *ox = out, *oy = out + padded_count, *oz = out + 2 * padded_count;
    for (u32 i = 0; i < padded_count; i++) {
        v3 p = xf_rotate(transform, v3{x[i], y[i], z[i]});
        // The scale is applied only together with the translation, so normals passed without it
        // keep their length.
        if (with_translation) p = physics_vec3_add(physics_vec3_scale(p, transform->scale), transform->translation);
        ox[i] = -p.x;
        oy[i] = -p.y;
        oz[i] = -p.z;
    }
}

void hull_bounds_center_extent(v3* centre, v3* half_extents, const HullView* hull) {
    *centre = physics_vec3_scale(physics_vec3_add(hull->bounds.min, hull->bounds.max), 0.5f);
    *half_extents = physics_vec3_scale(physics_vec3_sub(hull->bounds.max, hull->bounds.min), 0.5f);
}

// The deepest vertex along a direction is an exact arg-max of the dot product with the lowest
// index winning ties; the box only bounds the values, so it plays no part in the choice.
f32 hull_support_bounded(const HullView* hull, v3 box_centre, v3 box_half_extents, v3 d, u32* index) {
    (void)box_centre;
    (void)box_half_extents;
    *index = hull_support(hull, d);
    return physics_vec3_dot(hull->vertices[*index], d);
}

v3* perpendicular_unit(v3* out, v3 unit) {
    // Each choice has a zero in a component where the input is large, so the two vectors cannot be
    // parallel: if neither x nor y exceeds 0.5, a unit vector has z of at least 0.7. For (0,0,1)
    // the cross product is (0.67,-0.42,0) before normalizing.
    v3 k = physics_absf(unit.x) > 0.5f   ? v3{0, 0.42f, 0.67f}
           : physics_absf(unit.y) > 0.5f ? v3{-0.42f, 0, 0.67f}
                                         : v3{-0.42f, -0.67f, 0};
    *out = physics_vec3_normalize(physics_vec3_cross(unit, k));
    return out;
}

// Exchanges the roles of the two hulls in an id: the index bytes change halves, and the flag bytes
// change halves and flip between 0 and 1. 0x01030104 becomes 0x00040003, and a second flip gives
// the first id back.
u32 feature_id_flip(u32 id) {
    u32 b3 = id >> 24, b2 = (id >> 16) & 0xFF, b1 = (id >> 8) & 0xFF, b0 = id & 0xFF;
    return ((1u - b1) & 0xFF) << 24 | b0 << 16 | ((1u - b3) & 0xFF) << 8 | b2;
}

// ---- Edge pairs ----

// One edge of A against one edge of B, B's values negated in A's frame (normals b1, b2 of its two
// faces, start point and direction). The Gauss-map arcs of the two edges must cross and A's edge
// must not be parallel to both of B's faces. `sign_limit` and `strict` loosen the test for the
// cached pair. 1 with the unit axis (from A toward B) and the separation along it.
struct EdgeSide {
    // The normals belong to the faces of the even half-edge and its odd partner. dir runs from
    // start to the other end and keeps its length, so thresholds built on it must scale with that
    // length.
    v3 n1, n2, start, dir;
};

static i32 hull_edge_pair_test(const EdgeSide* ea, const EdgeSide* nb, f32 sign_limit, i32 strict, v3* axis,
                               f32* separation) {
    // g1 and g2 tell on which side of the plane across A's edge B's negated normals lie; a1 and a2
    // tell the same for A's normals and B's edge. Opposite signs in both pairs, with a matching
    // orientation, mean that the two arcs cross.
    f32 g1 = physics_vec3_dot(ea->dir, nb->n1), g2 = physics_vec3_dot(ea->dir, nb->n2);
    f32 a1 = physics_vec3_dot(ea->n1, nb->dir), a2 = physics_vec3_dot(ea->n2, nb->dir);
    // The limit is relative to the edge's length: the edge counts as parallel to both faces when
    // neither normal makes a cosine above 0.005 with it.
    f32 parallel = 2.5e-5f * physics_vec3_len_sq(ea->dir), g_max = physics_maxf(g1 * g1, g2 * g2);
    if (!(a2 * g1 < sign_limit && g2 * g1 < sign_limit && a1 * a2 < sign_limit)) return 0;
    if (strict ? !(parallel < g_max) : !(parallel <= g_max)) return 0;
    // The point on B's arc that is perpendicular to A's edge. With g1 = 1 and g2 = -3, t is 0.25
    // and 1 + 0.25 * (-4) = 0. Both callers pass a sign limit of zero or less, so g1 and g2 differ
    // in sign and the divisor is not zero.
    f32 t = -g1 / (g2 - g1);
    v3 n = {fmaf(t, nb->n2.x - nb->n1.x, nb->n1.x), fmaf(t, nb->n2.y - nb->n1.y, nb->n1.y),
            fmaf(t, nb->n2.z - nb->n1.z, nb->n1.z)};
    // B's start point comes negated, so the negated sum below equals n . (start of B - start of
    // A), the gap from A to B along the axis.
    n = physics_vec3_normalize(n);
    *axis = n;
    *separation = -physics_vec3_dot(n, physics_vec3_add(ea->start, nb->start));
    return 1;
}

static EdgeSide hull_edge_side_a(const HullView* a, u32 half_edge) {
    const HullHalfEdge* e0 = &a->half_edges[half_edge];
    // The partner of an edge is found at the next index, so half_edge must be even.
    const HullHalfEdge* e1 = &a->half_edges[half_edge + 1];
    EdgeSide s;
    s.n1 = a->planes[e0->face].normal;
    s.n2 = a->planes[e1->face].normal;
    s.start = a->vertices[e0->origin];
    s.dir = physics_vec3_sub(a->vertices[e1->origin], s.start);
    return s;
}

// B's edge with every value negated, in A's frame.
static EdgeSide hull_edge_side_b(const HullView* b, const HullTransform* t, u32 half_edge) {
    const HullHalfEdge* e0 = &b->half_edges[half_edge];
    const HullHalfEdge* e1 = &b->half_edges[half_edge + 1];
    EdgeSide s;
    // Normals are only rotated, so they stay unit length, while the end points take the full
    // transform with scale and translation.
    s.n1 = physics_vec3_neg(xf_rotate(t, b->planes[e0->face].normal));
    s.n2 = physics_vec3_neg(xf_rotate(t, b->planes[e1->face].normal));
    v3 p0, p1;
    hull_transform_point(&p0, t, b->vertices[e0->origin]);
    hull_transform_point(&p1, t, b->vertices[e1->origin]);
    s.start = physics_vec3_neg(p0);
    s.dir = physics_vec3_sub(physics_vec3_neg(p1), s.start);
    return s;
}

// ---- Separating-axis search ----

static HullSatQuery hull_sat_query_empty(u8 kind) {
    HullSatQuery q;
    q.normal = v3{0, 0, 0};
    // Minus infinity lets the first real candidate win. If none comes, the indices stay -1, which
    // hull_hull_manifold tests for the edge query.
    q.separation = -__builtin_inff();
    q.index_a = -1;
    q.index_b = -1;
    q.kind = kind;
    return q;
}

static void hull_sat_store(HullSatQuery* q, v3 normal, f32 separation, i32 index_a, i32 index_b) {
    q->normal = normal;
    q->separation = separation;
    q->index_a = index_a;
    q->index_b = index_b;
}

HullSatResult* hull_sat_query(HullSatResult* out, const HullView* a, const HullView* b, const HullTransform* transform,
                              f32 margin, i32 early_exit) {
    out->face_a = hull_sat_query_empty(PHYSICS_SAT_FACE_A);
    out->face_b = hull_sat_query_empty(PHYSICS_SAT_FACE_B);
    out->edge = hull_sat_query_empty(PHYSICS_SAT_EDGES);
    out->separated_by = 0;
    const HullTransform* t = transform;

    // Faces of A against B's deepest vertex.
    for (u32 i = 0; i < a->face_count; i++) {
        v3 n = a->planes[i].normal;
        // The direction is taken into B's frame once, so B's vertices are searched as stored and
        // none has to be transformed.
        v3 nb = xf_rotate_inv(t, n);
        u32 v = hull_support(b, physics_vec3_neg(nb));
        // This is n . (T + s R v) - offset, expanded. With n = (1,0,0), offset 1, T = (3,0,0),
        // scale 1 and a deepest vertex at x = -1, the gap is 3 - 1 - 1 = 1.
        f32 sep =
            physics_vec3_dot(n, t->translation) - a->planes[i].offset + t->scale * physics_vec3_dot(nb, b->vertices[v]);
        if (sep > out->face_a.separation) {
            hull_sat_store(&out->face_a, n, sep, (i32)i, (i32)v);
            // Testing only new maxima is enough: any earlier value was at or below the margin, so
            // the first one above it is a new maximum.
            if (early_exit && sep > margin) {
                out->separated_by = PHYSICS_SAT_FACE_A;
                return out;
            }
        }
    }
    // Faces of B against A's deepest vertex.
    for (u32 j = 0; j < b->face_count; j++) {
        v3 m = xf_rotate(t, b->planes[j].normal);
        u32 v = hull_support(a, physics_vec3_neg(m));
        // The face's offset is in B's own units and must be scaled before it is compared with
        // lengths in A's frame.
        f32 sep =
            physics_vec3_dot(m, a->vertices[v]) - physics_vec3_dot(m, t->translation) - t->scale * b->planes[j].offset;
        if (sep > out->face_b.separation) {
            // The normal is negated to point from A toward B, and the indices keep their hulls:
            // the vertex of A first, the face of B second.
            hull_sat_store(&out->face_b, physics_vec3_neg(m), sep, (i32)v, (i32)j);
            if (early_exit && sep > margin) {
                out->separated_by = PHYSICS_SAT_FACE_B;
                return out;
            }
        }
    }
    // Edge pairs: each edge of B against A's edges, taken in groups of four; once a pair separates
    // beyond the margin the rest of its group is skipped and the search ends after this edge of B.
    u32 edges_a = a->half_edge_count / 2, edges_b = b->half_edge_count / 2;
    // A hull without edges leaves the edge query empty, and this return comes before the temporary
    // scope is opened.
    if (edges_a == 0 || edges_b == 0) return out;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    // A's edges are gathered once, as they are read again for each edge of B; B's edge is
    // transformed once per outer step.
    EdgeSide* sides_a = (EdgeSide*)arena_push(scope.arena, (u64)edges_a * sizeof(EdgeSide), 16, 0);
    for (u32 j = 0; j < edges_a; j++) sides_a[j] = hull_edge_side_a(a, 2 * j);
    for (u32 k = 0; k < edges_b && !out->separated_by; k++) {
        EdgeSide side_b = hull_edge_side_b(b, t, 2 * k);
        for (u32 group = 0; group < edges_a; group += 4) {
            for (u32 j = group; j < group + 4 && j < edges_a; j++) {
                v3 axis;
                f32 sep;
                // The search asks for a clear crossing of the arcs, with a limit of -1e-4. The
                // re-use of a cached pair passes 0 and a non-strict test, so a pair already chosen
                // is not dropped for a borderline change.
                if (!hull_edge_pair_test(&sides_a[j], &side_b, -1e-4f, 1, &axis, &sep)) continue;
                if (sep > out->edge.separation) {
                    hull_sat_store(&out->edge, axis, sep, (i32)(2 * j), (i32)(2 * k));
                    if (early_exit && sep > margin) {
                        out->separated_by = PHYSICS_SAT_EDGES;
                        // This leaves only the group of four. Later groups of A's edges are still
                        // tried against the same edge of B and can replace the result with a
                        // larger separation.
                        break;
                    }
                }
            }
        }
    }
    // Reached from every path after the scope begins, since the loops only break; a return added
    // inside them would skip it.
    temp_alloc_scope_end(&scope);
    return out;
}

f32 hull_sat_separation(const HullView* a, const HullView* b, const HullTransform* transform) {
    HullSatResult r;
    // No early exit, so all three queries hold their true maximum. An empty edge query is minus
    // infinity and drops out of the maximum below.
    hull_sat_query(&r, a, b, transform, __builtin_inff(), 0);
    return physics_maxf(physics_maxf(r.face_a.separation, r.face_b.separation), r.edge.separation);
}

// ---- Contacts ----

// Points a face contact clips on the stack: two boxes (8 + 8 vertices) and other small pairs.
static const u32 HULL_FACE_CONTACT_STACK = 32;

// Moves the chosen candidate out by putting the last one in its slot.
static PhysicsManifoldPoint reduce_take(PhysicsManifoldPoint* points, u32* count, u32 index) {
    // Needs at least one point in the list. Taking index 1 of 5 moves point 4 into slot 1 and
    // leaves a count of 4, so the order changes and indices found earlier are no longer valid.
    PhysicsManifoldPoint p = points[index];
    points[index] = points[--*count];
    return p;
}

void hull_contact_reduce(PhysicsManifold* manifold, PhysicsManifoldPoint* points, u32 count, f32 margin,
                         f32 reduction) {
    // Up to four points are copied as they are, without a test against the margin.
    if (count <= 4) {
        for (u32 i = 0; i < count; i++) manifold->points[i] = points[i];
        manifold->count = count;
        return;
    }
    // The manifold's normal must be set by the caller before this point, as the tangent and the
    // areas below are built from it.
    v3 n = manifold->normal, tangent;
    perpendicular_unit(&tangent, n);
    f32 r_sq = reduction * reduction;
    manifold->count = 0;

    // The first point: far along a fixed tangent and deep, among the points within the margin.
    f32 best = -__builtin_inff();
    i32 pick = -1;
    for (u32 i = 0; i < count; i++) {
        if (!(points[i].separation <= margin)) continue;
        f32 score = physics_vec3_dot(tangent, points[i].point) - points[i].separation;
        // With positive scores a later point must win by more than about 5 percent: against a best
        // of 1.00, a score of 1.04 gives 0.988 and loses, while 1.06 gives 1.007 and wins. This
        // keeps the pick steady when points are nearly equal.
        if (0.95f * score > best) {
            best = score;
            pick = (i32)i;
        }
    }
    // With no point within the margin the manifold stays empty. hull_face_contact calls this only
    // when its lowest separation is below the margin.
    if (pick < 0) return;
    PhysicsManifoldPoint p1 = reduce_take(points, &count, (u32)pick);
    manifold->points[manifold->count++] = p1;

    // The second: farthest from the first in the contact plane, deep points weighing more.
    best = 0.0f;
    pick = -1;
    for (u32 i = 0; i < count; i++) {
        v3 d = physics_vec3_sub(points[i].point, p1.point);
        // Removes the part along the normal, so that only the spread in the contact plane counts.
        d = physics_vec3_sub(d, physics_vec3_scale(n, physics_vec3_dot(d, n)));
        f32 depth = physics_maxf(0.0f, -points[i].separation);
        // Depth weighs twice as much as distance: a point 0.1 deep adds 0.04, as much as being 0.2
        // away.
        f32 value = physics_vec3_len_sq(d) + 4.0f * depth * depth;
        if (0.95f * value > best) {
            best = value;
            pick = (i32)i;
        }
    }
    // Points closer together than the reduction length add nothing useful, so the manifold stays
    // at one point.
    if (pick < 0 || r_sq > best) return;
    PhysicsManifoldPoint p2 = reduce_take(points, &count, (u32)pick);
    manifold->points[manifold->count++] = p2;

    // The third: the largest triangle with the first two.
    v3 e12 = physics_vec3_sub(p2.point, p1.point);
    best = r_sq;
    pick = -1;
    f32 sign = 1.0f;
    for (u32 i = 0; i < count; i++) {
        // Twice the signed area of the triangle; the sign tells on which side of the first edge
        // the point lies.
        f32 area = physics_vec3_dot(n, physics_vec3_cross(e12, physics_vec3_sub(points[i].point, p1.point)));
        f32 value = physics_absf(area);
        if (0.95f * value >= best) {
            best = value;
            pick = (i32)i;
            // Kept so that the fourth pick can treat both windings of the triangle alike.
            sign = area < 0.0f ? -1.0f : 1.0f;
        }
    }
    // The remaining points are nearly in line with the first two, so two points are the result.
    if (pick < 0) return;
    PhysicsManifoldPoint p3 = reduce_take(points, &count, (u32)pick);
    manifold->points[manifold->count++] = p3;

    // The fourth: the point that adds the most area outside the triangle.
    best = r_sq;
    pick = -1;
    for (u32 i = 0; i < count; i++) {
        v3 q = points[i].point;
        // The three values are twice the signed areas of q with the triangle's edges, taken in one
        // direction around it, p1 to p2 to p3 and back.
        f32 s1 = physics_vec3_dot(n, physics_vec3_cross(e12, physics_vec3_sub(q, p1.point)));
        f32 s2 = physics_vec3_dot(
            n, physics_vec3_cross(physics_vec3_sub(p3.point, p2.point), physics_vec3_sub(q, p2.point)));
        f32 s3 = physics_vec3_dot(
            n, physics_vec3_cross(physics_vec3_sub(p1.point, p3.point), physics_vec3_sub(q, p3.point)));
        f32 value = physics_maxf(physics_maxf(s1 * sign, s2 * sign), s3 * sign);
        if (0.95f * value > best) {
            best = value;
            pick = (i32)i;
        }
    }
    if (pick < 0) return;
    // Read without reduce_take, as the list is not used after this.
    manifold->points[manifold->count++] = points[pick];
}

i32 hull_face_contact(PhysicsManifold* out, const HullView* a, const HullView* b, const HullTransform* transform,
                      const HullSatQuery* query, f32 margin, f32 reduction, PhysicsSatCache* cache) {
    const HullPlane* reference = &a->planes[query->index_a];
    v3 n = reference->normal;
    // The incident face is chosen among B's own planes and vertices, so the normal must be turned
    // into B's frame first.
    u32 incident = hull_incident_face(b, xf_rotate_inv(transform, n), (u32)query->index_b);

    // Each clip adds at most one point; a polygon of B's face clipped by A's side planes stays
    // within the two vertex counts. Small pairs (boxes) clip on the stack, larger ones in the
    // thread's temporary arena.
    u32 capacity = a->vertex_count + b->vertex_count;
    // Two buffers take turns as input and output of the clipping, which must not overlap; the
    // third receives the final points.
    PhysicsManifoldPoint local[3][HULL_FACE_CONTACT_STACK];
    PhysicsManifoldPoint *buf[2] = {local[0], local[1]}, *points = local[2];
    TempAllocScope scope;
    // Remembered so that the scope is ended only when it was begun.
    i32 scoped = capacity > HULL_FACE_CONTACT_STACK;
    if (scoped) {
        temp_alloc_scope_begin(&scope, nullptr);
        for (u32 i = 0; i < 2; i++)
            buf[i] =
                (PhysicsManifoldPoint*)arena_push(scope.arena, (u64)capacity * sizeof(PhysicsManifoldPoint), 16, 0);
        points = (PhysicsManifoldPoint*)arena_push(scope.arena, (u64)capacity * sizeof(PhysicsManifoldPoint), 16, 0);
    }
    u32 count = 0, h0 = b->face_edges[incident], h = h0;
    for (u32 steps = 0; steps < b->half_edge_count && count < capacity; steps++) {
        u32 g = b->half_edges[h].next;
        PhysicsManifoldPoint* p = &buf[0][count++];
        // The vertex between half-edges h and g is the origin of g, the one that follows.
        hull_transform_point(&p->point, transform, b->vertices[b->half_edges[g].origin]);
        p->separation = plane_distance(reference, p->point);
        // The half-edge arriving at the vertex goes in the upper half and the one leaving it in
        // the lower. For h = 3 and g = 4 the id is 0x01030104. Each index must fit a byte, or it
        // would run into the flag above it.
        p->id = h << 16 | g | 0x1000100u;
        h = g;
        if (g == h0) break;
    }
    u32 in = 0, first = a->face_edges[query->index_a], e = first;
    // Clipping stops once fewer than three points remain, and the test after the loop then reports
    // no contact.
    for (u32 steps = 0; steps < a->half_edge_count && count >= 3; steps++) {
        u32 next = a->half_edges[e].next;
        HullPlane side = hull_face_side_plane(a, e, n);
        // A polygon already at the capacity cannot take the extra point of one more cut.
        if (count >= capacity) break;
        // The reference plane goes along so that cut points get their depth against A's face, not
        // against the side plane that cuts them.
        count = clip_polygon_plane(buf[in ^ 1], buf[in], count, &side, e, reference);
        in ^= 1;
        e = next;
        if (e == first) break;
    }
    i32 made = 0;
    if (count >= 3) {
        f32 lowest = __builtin_inff();
        for (u32 i = 0; i < count; i++) {
            points[i] = buf[in][i];
            // Halfway between B's surface and the reference plane.
            points[i].point = physics_vec3_sub(points[i].point, physics_vec3_scale(n, points[i].separation * 0.5f));
            // Taken over all clipped points before the reduction, so the cached separation does
            // not depend on which four are kept.
            lowest = physics_minf(lowest, points[i].separation);
        }
        if (lowest < margin) {
            out->normal = n;
            // The points are copied into the manifold here, before the temporary arena that may
            // hold them is released.
            hull_contact_reduce(out, points, count, margin, reduction);
            cache->separation = lowest;
            cache->kind = PHYSICS_SAT_FACE_A;
            cache->index_a = (u8)query->index_a;
            cache->index_b = (u8)query->index_b;
            cache->hit = 0;
            made = 1;
        }
    }
    // Without a contact the cache is emptied and out is left as it was; hull_hull_manifold relies
    // on that to see a count of 0.
    if (!made) *cache = PhysicsSatCache{};
    if (scoped) temp_alloc_scope_end(&scope);
    return made;
}

i32 hull_face_contact_b(PhysicsManifold* out, const HullView* a, const HullView* b, const HullTransform* transform,
                        const HullSatQuery* query, f32 margin, f32 reduction, PhysicsSatCache* cache) {
    // Does the work with the roles of the hulls exchanged: B becomes the reference in its own
    // frame, and the result is then carried back to A's frame.
    HullTransform inverse;
    hull_transform_inverse(&inverse, transform);
    HullSatQuery swapped = *query;
    swapped.normal = physics_vec3_neg(query->normal);
    swapped.index_a = query->index_b;
    swapped.index_b = query->index_a;
    f32 s = transform->scale, inv_s = inverse.scale;
    // Lengths in B's frame are in B's units, so the limits are divided by the scale: at scale 2 a
    // margin of 0.02 becomes 0.01.
    if (!hull_face_contact(out, b, a, &inverse, &swapped, margin * inv_s, reduction * inv_s, cache)) {
        *cache = PhysicsSatCache{};
        return 0;
    }
    // The normal came back pointing out of B, in B's frame. It is rotated and turned round to
    // point from A toward B.
    out->normal = physics_vec3_neg(xf_rotate(transform, out->normal));
    for (u32 i = 0; i < out->count; i++) {
        hull_transform_point(&out->points[i].point, transform, out->points[i].point);
        out->points[i].separation *= s;
        // The id was made with B as the reference hull, so its halves must be exchanged to keep
        // A's and B's features in their usual places.
        out->points[i].id = feature_id_flip(out->points[i].id);
    }
    cache->separation *= s;
    // The inner call recorded a face of its first hull with exchanged indices, so kind and indices
    // are written again for the real order.
    cache->kind = PHYSICS_SAT_FACE_B;
    cache->index_a = (u8)query->index_a;
    cache->index_b = (u8)query->index_b;
    return 1;
}

i32 hull_edge_contact(PhysicsManifold* out, const HullView* a, const HullView* b, const HullTransform* transform,
                      const HullSatQuery* query, PhysicsSatCache* cache) {
    u32 ea = (u32)query->index_a, eb = (u32)query->index_b;
    v3 p = a->vertices[a->half_edges[ea].origin];
    v3 da = physics_vec3_sub(a->vertices[a->half_edges[a->half_edges[ea].twin].origin], p);
    v3 q, q_end;
    hull_transform_point(&q, transform, b->vertices[b->half_edges[eb].origin]);
    hull_transform_point(&q_end, transform, b->vertices[b->half_edges[b->half_edges[eb].twin].origin]);
    v3 db = physics_vec3_sub(q_end, q);
    f32 aa = physics_vec3_len_sq(da), bb = physics_vec3_len_sq(db), ab = physics_vec3_dot(da, db);
    f32 den = aa * bb - ab * ab;
    f32 x, y;
    // For parallel edges den goes to zero; B's start is then projected on A's edge and y stays 0.
    if (den * den < PHYSICS_CONTACT_TINY_SQ) {
        x = physics_vec3_dot(physics_vec3_sub(q, p), da) / aa;
        y = 0.0f;
    } else {
        // The closest points of the two lines. With da = (2,0,0), db = (0,2,0), p at the origin
        // and q = (1,-1,-0.1), den is 16 and x = y = 0.5. Along the normal (0,0,1) the separation
        // is then -0.1.
        v3 w = physics_vec3_sub(p, q);
        f32 aw = physics_vec3_dot(da, w), bw = physics_vec3_dot(db, w);
        x = (ab * bw - bb * aw) / den;
        y = (aa * bw - ab * aw) / den;
    }
    // The negated form also rejects NaN, as a zero-length edge would give. out is not touched on
    // this path.
    if (!(x >= 0.0f && x <= 1.0f && y >= 0.0f && y <= 1.0f)) {
        *cache = PhysicsSatCache{};
        return 0;
    }
    v3 on_a = physics_vec3_add(p, physics_vec3_scale(da, x)), on_b = physics_vec3_add(q, physics_vec3_scale(db, y));
    f32 sep = physics_vec3_dot(physics_vec3_sub(on_b, on_a), query->normal);
    out->normal = query->normal;
    out->count = 1;
    out->points[0].point = physics_vec3_scale(physics_vec3_add(on_a, on_b), 0.5f);
    out->points[0].separation = sep;
    // For half-edges 6 of A and 10 of B the id is 0x0006010A.
    out->points[0].id = eb | ea << 16 | 0x100u;
    cache->separation = sep;
    cache->kind = PHYSICS_SAT_EDGES;
    cache->index_a = (u8)ea;
    cache->index_b = (u8)eb;
    cache->hit = 0;
    return 1;
}

// ---- The pair ----

// Re-use of a cached pair: its contact stands when it lies within the slop of the cached one.
static i32 hull_cache_reused(const PhysicsSatCache* cache, i32 made, const PhysicsSatCache* fresh, f32 slop) {
    // A hit leaves the cached separation alone, so drift is measured from the last full search and
    // not from the last step. With slop 0.005 and a cached -0.010, a fresh -0.014 is re-used and
    // -0.016 starts a new search.
    return made && physics_absf(cache->separation - fresh->separation) < slop;
}

void hull_hull_manifold(const HullView* a, const HullView* b, const HullTransform* transform, f32 margin, f32 slop,
                        PhysicsSatCache* cache, PhysicsManifold* out) {
    out->normal = v3{0, 0, 0};
    out->count = 0;
    cache->hit = 0;
    const HullTransform* t = transform;
    // With the slop of 0.005 this is 0.02, the spacing below which the reduction drops a second
    // point.
    f32 reduction = 4.0f * slop;

    u8 kind = cache->kind;
    // The indices index the hulls' arrays below, so a cache that does not fit these hulls is
    // treated as empty. Edge indices must be even, because the half-edge after each is read too.
    if ((kind == PHYSICS_SAT_FACE_A && cache->index_a >= a->face_count) ||
        (kind == PHYSICS_SAT_FACE_B && cache->index_b >= b->face_count) ||
        (kind == PHYSICS_SAT_EDGES && ((cache->index_a & 1) || cache->index_a >= a->half_edge_count ||
                                       (cache->index_b & 1) || cache->index_b >= b->half_edge_count)) ||
        kind > PHYSICS_SAT_EDGES)
        kind = PHYSICS_SAT_NONE;
    cache->kind = kind;

    // The cached pair first. Both this path and the full search call a pair separated only when it
    // lies strictly beyond the margin, so the two never disagree about a pair at the margin.
    PhysicsSatCache fresh = {};
    // The contact routines write into fresh, not into the cache, so the cached separation is still
    // there to compare with.
    if (kind == PHYSICS_SAT_FACE_A) {
        const HullPlane* plane = &a->planes[cache->index_a];
        v3 nb = xf_rotate_inv(t, plane->normal);
        u32 v = hull_support(b, physics_vec3_neg(nb));
        v3 p;
        hull_transform_point(&p, t, b->vertices[v]);
        // One axis with a gap beyond the margin proves there is no contact, so the pair is done
        // without a search and the cache stays for the next call.
        if (plane_distance(plane, p) > margin) {
            cache->hit = 1;
            return;
        }
        // The vertex is looked up anew, since another vertex of B may have become the deepest. The
        // query's separation is not read by the contact routine, so 0 will do.
        HullSatQuery q = {plane->normal, 0.0f, cache->index_a, (i32)v, PHYSICS_SAT_FACE_A};
        // fresh is passed by address: the contact routine runs while the arguments are evaluated,
        // so its result is in place when the comparison reads it.
        if (hull_cache_reused(cache, hull_face_contact(out, a, b, t, &q, margin, reduction, &fresh), &fresh, slop)) {
            cache->hit = 1;
            return;
        }
    } else if (kind == PHYSICS_SAT_FACE_B) {
        const HullPlane* plane = &b->planes[cache->index_b];
        v3 m = xf_rotate(t, plane->normal);
        u32 v = hull_support(a, physics_vec3_neg(m));
        // The same gap as in the search over B's faces, with the offset scaled to A's units.
        if (physics_vec3_dot(m, physics_vec3_sub(a->vertices[v], t->translation)) - t->scale * plane->offset > margin) {
            cache->hit = 1;
            return;
        }
        HullSatQuery q = {physics_vec3_neg(m), 0.0f, (i32)v, cache->index_b, PHYSICS_SAT_FACE_B};
        if (hull_cache_reused(cache, hull_face_contact_b(out, a, b, t, &q, margin, reduction, &fresh), &fresh, slop)) {
            cache->hit = 1;
            return;
        }
    } else if (kind == PHYSICS_SAT_EDGES) {
        EdgeSide side_a = hull_edge_side_a(a, cache->index_a), side_b = hull_edge_side_b(b, t, cache->index_b);
        v3 axis;
        f32 sep;
        // When the arcs of the cached edges no longer cross, the axis is not valid and control
        // falls through to the full search.
        if (hull_edge_pair_test(&side_a, &side_b, 0.0f, 0, &axis, &sep)) {
            if (sep > margin) {
                cache->hit = 1;
                return;
            }
            HullSatQuery q = {axis, 0.0f, cache->index_a, cache->index_b, PHYSICS_SAT_EDGES};
            if (hull_cache_reused(cache, hull_edge_contact(out, a, b, t, &q, &fresh), &fresh, slop)) {
                cache->hit = 1;
                return;
            }
        }
    }

    // The full search.
    out->normal = v3{0, 0, 0};
    // A cached contact that was rejected may already have filled out, so it is cleared before the
    // search.
    out->count = 0;
    *cache = PhysicsSatCache{};
    HullSatResult r;
    hull_sat_query(&r, a, b, t, margin, 1);
    if (r.separated_by) {
        const HullSatQuery* q = r.separated_by == PHYSICS_SAT_FACE_A   ? &r.face_a
                                : r.separated_by == PHYSICS_SAT_FACE_B ? &r.face_b
                                                                       : &r.edge;
        // Storing the separating axis lets the next call test it first and, if it still separates,
        // skip the search.
        cache->separation = q->separation;
        cache->kind = r.separated_by;
        cache->index_a = (u8)q->index_a;
        cache->index_b = (u8)q->index_b;
        return;
    }
    // Equal face separations put the reference face on B.
    if (r.face_a.separation > r.face_b.separation)
        hull_face_contact(out, a, b, t, &r.face_a, margin, reduction, cache);
    else
        hull_face_contact_b(out, a, b, t, &r.face_b, margin, reduction, cache);
    // No edge pair had crossing arcs, so the face result stands, even if it is empty.
    if (r.edge.index_a < 0) return;
    // After a face contact, cache->separation holds its deepest point. With slop 0.005 and a face
    // at -0.030, an edge axis at -0.026 is ignored and one at -0.020 is tried. Without a face
    // contact the edge is tried in any case.
    if (out->count > 0 && !(r.edge.separation > cache->separation + slop)) return;
    // Built apart from out and cache, so an edge contact that fails leaves the face contact and
    // its cache entry as they are.
    PhysicsManifold edge_manifold = {};
    PhysicsSatCache edge_cache = {};
    if (hull_edge_contact(&edge_manifold, a, b, t, &r.edge, &edge_cache)) {
        *out = edge_manifold;
        *cache = edge_cache;
    }
}

void physics_collide_hulls(const HullView* a, const HullView* b, v3 translation, quat rotation, f32 margin,
                           PhysicsSatCache* cache, PhysicsManifold* out) {
    // The matrix is filled by columns and is a pure rotation only for a unit quaternion. For a
    // quarter turn about z, with z = w = 0.7071, the first column is (0,1,0).
    f32 x = rotation.x, y = rotation.y, z = rotation.z, w = rotation.w;
    HullTransform t = {{1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y),  //
                        2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x),  //
                        2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)},
                       translation,
                       1.0f};
    hull_hull_manifold(a, b, &t, margin, PHYSICS_CONTACT_SLOP, cache, out);
}
