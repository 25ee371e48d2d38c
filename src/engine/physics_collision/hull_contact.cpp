// hull_contact.cpp: segment and polygon clipping with feature ids, the hull/capsule manifold, the
// parallel capsule pair and the segment cast against a hull.
#include "engine/physics_collision/hull_contact.h"

#include <math.h>

#include "engine/physics_collision/physics_vec.h"

f32 plane_distance(const HullPlane* plane, v3 p) {
    return physics_plane_distance(plane->normal, plane->offset, p);
}

v3* segment_closest_point(v3* out, v3 a, v3 b, v3 p) {
    v3 e = physics_vec3_sub(b, a);
    f32 len_sq = physics_vec3_len_sq(e);
    f32 t = len_sq > 0.0f ? physics_clampf(physics_vec3_dot(physics_vec3_sub(p, a), e) / len_sq, 0.0f, 1.0f) : 0.0f;
    *out = physics_vec3_add(a, physics_vec3_scale(e, t));
    return out;
}

u32 clip_segment_plane(PhysicsManifoldPoint segment[2], const HullPlane* plane) {
    // Both ends are copied first because a kept end may land in slot 0 while the other end is
    // still needed for the cut.
    PhysicsManifoldPoint p0 = segment[0], p1 = segment[1];
    f32 d0 = plane_distance(plane, p0.point), d1 = plane_distance(plane, p1.point);
    u32 n = 0;
    if (d0 <= 0.0f) segment[n++] = p0;
    if (d1 <= 0.0f) segment[n++] = p1;
    // An end lying exactly on the plane makes the product zero, so it is kept once and no second
    // point is cut at the same place. Opposite signs mean one end was kept, so the cut goes to
    // slot 1.
    if (d0 * d1 < 0.0f) {
        // With d0 = 3 and d1 = -1, tau is 0.75. The kept second end is then in slot 0 and the cut
        // in slot 1, so the slots can swap ends and only the ids tell them apart.
        f32 tau = d0 / (d0 - d1);
        segment[n].point =
            physics_vec3_add(physics_vec3_scale(p0.point, 1.0f - tau), physics_vec3_scale(p1.point, tau));
        // The cut point stands for the end point the cut removed.
        segment[n].id = d0 > 0.0f ? p0.id : p1.id;
        n++;
    }
    return n;
}

HullPlane hull_face_side_plane(const HullView* hull, u32 half_edge, v3 n) {
    v3 start = hull->vertices[hull->half_edges[half_edge].origin];
    v3 end = hull->vertices[hull->half_edges[hull->half_edges[half_edge].next].origin];
    // e x n points out of a face wound counter-clockwise about n.
    v3 e = physics_vec3_normalize(physics_vec3_sub(end, start));
    HullPlane side;
    side.normal = physics_vec3_cross(e, n);
    // Any point of the edge gives the offset; the start serves, as the normal is perpendicular to
    // the edge.
    side.offset = physics_vec3_dot(side.normal, start);
    return side;
}

i32 hull_clip_segment_to_face(PhysicsManifoldPoint segment[2], const HullView* hull, u32 face) {
    v3 n = hull->planes[face].normal;
    u32 first = hull->face_edges[face], e = first;
    // A sound loop closes within the half-edge count; the bound keeps a broken view from spinning.
    for (u32 steps = 0; steps < hull->half_edge_count; steps++) {
        u32 next = hull->half_edges[e].next;
        HullPlane side = hull_face_side_plane(hull, e, n);
        // Clipping is done in place, so after a 0 the segment is partly cut and a caller that goes
        // on must start again from the original ends. A segment left with a single touching point
        // also counts as outside.
        if (clip_segment_plane(segment, &side) < 2) return 0;
        e = next;
        if (e == first) break;
    }
    return 1;
}

void segment_face_manifold(PhysicsManifold* out, const PhysicsManifoldPoint segment[2], const HullPlane* plane,
                           f32 radius) {
    v3 n = plane->normal;
    out->normal = n;
    out->count = 2;
    for (u32 k = 0; k < 2; k++) {
        // With g = 0.3 and radius 0.5 the separation is -0.2 and the point moves 0.4 down from the
        // axis, to 0.1 below the plane: midway between the plane and the capsule's surface at
        // -0.2. No margin is applied to the two points here.
        f32 g = plane_distance(plane, segment[k].point);
        // Halfway between the face plane and the capsule's surface.
        out->points[k].point = physics_vec3_sub(segment[k].point, physics_vec3_scale(n, (g + radius) * 0.5f));
        out->points[k].separation = g - radius;
        out->points[k].id = segment[k].id;
    }
}

u32 hull_best_face(const HullView* hull, v3 d) {
    u32 best = 0;
    f32 best_dot = hull->face_count ? physics_vec3_dot(hull->planes[0].normal, d) : 0.0f;
    for (u32 f = 1; f < hull->face_count; f++) {
        f32 dot = physics_vec3_dot(hull->planes[f].normal, d);
        if (dot > best_dot) {
            best_dot = dot;
            best = f;
        }
    }
    return best;
}

// Walks the edges leaving the vertex and picks one by its angle to u, then one of its two faces. u
// must be in this hull's own frame. For a box with u straight up and a bottom vertex, a horizontal
// edge wins with value 0, and between its bottom face (dot -1) and side face (dot 0) the bottom
// one is returned.
u32 hull_incident_face(const HullView* hull, v3 u, u32 vertex) {
    const HullHalfEdge* he = hull->half_edges;
    v3 v = hull->vertices[vertex];
    u32 first = hull->vertex_edges[vertex], e = first, best_edge = first;
    f32 best = __builtin_inff();
    for (u32 steps = 0; steps < hull->half_edge_count; steps++) {
        u32 twin = he[e].twin;
        v3 dir = physics_vec3_normalize(physics_vec3_sub(hull->vertices[he[twin].origin], v));
        f32 value = physics_absf(physics_vec3_dot(u, dir));
        if (value < best) {
            best = value;
            best_edge = e;
        }
        // The twin arrives at the vertex, so the half-edge after it leaves the vertex again; this
        // is the step around the fan.
        e = he[twin].next;
        if (e == first) break;
    }
    u32 face = he[best_edge].face, twin_face = he[he[best_edge].twin].face;
    return physics_vec3_dot(hull->planes[face].normal, u) < physics_vec3_dot(hull->planes[twin_face].normal, u)
               ? face
               : twin_face;
}

u32 clip_polygon_plane(PhysicsManifoldPoint* out, const PhysicsManifoldPoint* in, u32 count, const HullPlane* plane,
                       u32 clip_half_edge, const HullPlane* reference) {
    if (count == 0) return 0;
    u32 n = 0;
    // Starting from the last point makes the closing edge of the polygon the first one handled.
    const PhysicsManifoldPoint* prev = &in[count - 1];
    f32 dp = plane_distance(plane, prev->point);
    for (u32 i = 0; i < count; i++) {
        const PhysicsManifoldPoint* cur = &in[i];
        f32 dc = plane_distance(plane, cur->point);
        // An edge with both ends outside writes nothing. On a convex polygon that crosses the
        // plane, at least one vertex is dropped and two cuts are added, which gives the bound of
        // count + 1.
        if (dp <= 0.0f || dc <= 0.0f) {
            if (dp <= 0.0f && dc <= 0.0f) {
                out[n++] = *cur;
            } else {
                PhysicsManifoldPoint cut;
                // Going from dp = -1 to dc = 3 the fraction is -1 / -4 = 0.25. The two distances
                // lie on different sides here or one of them is zero, never both, so the divisor
                // is not zero.
                cut.point = physics_vec3_add(
                    prev->point, physics_vec3_scale(physics_vec3_sub(cur->point, prev->point), dp / (dp - dc)));
                // Kept vertices carry their separation through unchanged, so the input must
                // already be measured against this same reference plane.
                cut.separation = plane_distance(reference, cut.point);
                if (dc > 0.0f) {
                    // Leaving the inside: the far point's high half, the clip edge below.
                    cut.id = (cur->id & 0xFFFF0000u) | (clip_half_edge & 0xFFFFu);
                    out[n++] = cut;
                } else {
                    // Entering: the clip edge above, the previous point's low half.
                    cut.id = (clip_half_edge << 16) | (prev->id & 0xFFFFu);
                    out[n++] = cut;
                    out[n++] = *cur;
                }
            }
        }
        prev = cur;
        dp = dc;
    }
    return n;
}

void hull_segment_axes(const HullView* hull, v3 a, v3 b, f32 face_limit, HullSatQuery* face, HullSatQuery* edge) {
    *face = HullSatQuery{v3{0, 0, 0}, -__builtin_inff(), 0, -1, PHYSICS_SAT_FACE_A};
    for (u32 f = 0; f < hull->face_count; f++) {
        const HullPlane* plane = &hull->planes[f];
        // The lower of the two ends decides, as the whole segment is clear of the plane only when
        // both ends are.
        f32 h = physics_minf(plane_distance(plane, a), plane_distance(plane, b));
        if (h > face->separation) {
            face->separation = h;
            face->index_a = (i32)f;
        }
    }
    if (hull->face_count) face->normal = hull->planes[face->index_a].normal;
    *edge = HullSatQuery{v3{0, 0, 0}, -__builtin_inff(), -1, -1, PHYSICS_SAT_EDGES};
    if (face->separation > face_limit) return;

    v3 d = physics_vec3_sub(b, a);
    f32 d_sq = physics_vec3_len_sq(d);
    // The two half-edges of an edge sit side by side at 2k and 2k + 1, so each edge is visited
    // once and its two faces are read directly.
    for (u32 k = 0; 2 * k + 1 < hull->half_edge_count; k++) {
        const HullHalfEdge* e0 = &hull->half_edges[2 * k];
        const HullHalfEdge* e1 = &hull->half_edges[2 * k + 1];
        v3 n1 = hull->planes[e0->face].normal, n2 = hull->planes[e1->face].normal;
        // These are the components of the two face normals along the segment. Besides the sign
        // test, an edge is skipped when both normals are within a cosine of 0.005 of being
        // perpendicular to the segment, where t would rest on tiny differences.
        f32 p = physics_vec3_dot(n1, d), o = physics_vec3_dot(n2, d);
        // Both face normals on one side of the plane across the segment: the edge's arc of normals
        // holds no direction perpendicular to the segment.
        if (p * o >= 0.0f || 2.5e-5f * d_sq > physics_maxf(p * p, o * o)) continue;
        // The point on the arc where the component along the segment vanishes. With p = 2 and o =
        // -6, t is 0.25 and 2 + 0.25 * (-8) = 0. The signs differ here, so the divisor is not
        // zero.
        f32 t = p / (p - o);
        v3 axis = {fmaf(t, n2.x - n1.x, n1.x), fmaf(t, n2.y - n1.y, n1.y), fmaf(t, n2.z - n1.z, n1.z)};
        axis = physics_vec3_normalize(axis);
        // The axis is perpendicular to both the segment and the hull edge, so any point of each
        // gives the same value; b and one end of the edge are enough.
        f32 sep = physics_vec3_dot(axis, physics_vec3_sub(b, hull->vertices[e1->origin]));
        if (sep > edge->separation) {
            edge->separation = sep;
            edge->index_a = (i32)k;
            edge->normal = axis;
        }
    }
}

void hull_capsule_manifold(const HullView* hull, v3 a, v3 b, f32 radius, f32 distance, v3 on_hull, v3 on_segment,
                           v3 normal, f32 margin, f32 slop, PhysicsManifold* out) {
    out->normal = v3{0, 0, 0};
    out->count = 0;
    if (distance > radius + margin) return;
    const PhysicsManifoldPoint segment[2] = {{a, 0.0f, 0}, {b, 0.0f, 65537}};
    PhysicsManifoldPoint clipped[2];

    if (distance > PHYSICS_CONTACT_OVERLAP) {
        // Apart: a capsule lying flat on a face gets two points, otherwise the GJK pair gives one.
        u32 f = hull_best_face(hull, normal);
        const HullPlane* plane = &hull->planes[f];
        // The limit is about 3.6 degrees between the GJK normal and the face normal. If the
        // clipping or the distance test then fails, the one-point contact below is still used.
        if (physics_absf(physics_vec3_dot(plane->normal, normal)) > 0.998f) {
            clipped[0] = segment[0];
            clipped[1] = segment[1];
            if (hull_clip_segment_to_face(clipped, hull, f) &&
                (plane_distance(plane, clipped[0].point) <= radius + margin ||
                 plane_distance(plane, clipped[1].point) <= radius + margin)) {
                segment_face_manifold(out, clipped, plane, radius);
                return;
            }
        }
        out->normal = normal;
        out->count = 1;
        out->points[0].point = physics_vec3_scale(
            physics_vec3_add(on_hull, physics_vec3_sub(on_segment, physics_vec3_scale(normal, radius))), 0.5f);
        // A distance of 0.55 with radius 0.5 gives a separation of 0.05, positive while the
        // surfaces are apart.
        out->points[0].separation = distance - radius;
        out->points[0].id = 0;
        return;
    }

    // The segment touches or enters the hull: separating axes over the faces, then the edges.
    HullSatQuery face, edge;
    // The radius is passed as face_limit because a face separation above it already means no
    // contact, so searching the edges would be wasted.
    hull_segment_axes(hull, a, b, radius, &face, &edge);
    f32 face_sep = face.separation;
    u32 best_face = (u32)face.index_a;
    if (face_sep > radius) return;
    f32 edge_sep = edge.separation;
    i32 best_edge = edge.index_a;
    v3 edge_axis = edge.normal;
    if (edge_sep > radius) return;
    v3 d = physics_vec3_sub(b, a);
    f32 d_sq = physics_vec3_len_sq(d);

    f32 face_contact = face_sep - radius;
    const HullPlane* plane = &hull->planes[best_face];
    clipped[0] = segment[0];
    clipped[1] = segment[1];
    if (hull_clip_segment_to_face(clipped, hull, best_face) &&
        (plane_distance(plane, clipped[0].point) <= margin || plane_distance(plane, clipped[1].point) <= margin)) {
        segment_face_manifold(out, clipped, plane, radius);
        // Clipping can remove the deepest end of the segment, so the depth compared with the edge
        // is that of the points really written.
        face_contact = physics_minf(out->points[0].separation, out->points[1].separation);
    }
    if (best_edge < 0) return;
    // The face contact is preferred unless the edge beats it by more than the slop, which keeps
    // the choice from flipping between near equals. With slop 0.005 and a face contact at -0.200,
    // an edge at -0.196 loses and one at -0.190 wins.
    if (out->count > 0 && edge_sep - radius <= face_contact + slop) return;

    // The edge is deeper: one point between the hull edge and the segment.
    u32 k2 = 2 * (u32)best_edge;
    v3 v0 = hull->vertices[hull->half_edges[k2].origin];
    v3 e = physics_vec3_sub(hull->vertices[hull->half_edges[k2 + 1].origin], v0);
    v3 w = physics_vec3_sub(a, v0);
    f32 de = physics_vec3_dot(d, e), we = physics_vec3_dot(w, e), wd = physics_vec3_dot(w, d);
    f32 e_sq = physics_vec3_len_sq(e);
    f32 den = d_sq * e_sq - de * de;
    f32 s, t;
    // For parallel lines den goes to zero, and a is then projected on the edge. Otherwise s and t
    // are the closest points of the two lines: e = (2,0,0), d = (0,2,0), w = (1,-1,0.3) give den =
    // 16 and s = t = 0.5.
    if (den * den < PHYSICS_CONTACT_TINY_SQ) {
        s = we / e_sq;
        t = 0.0f;
    } else {
        s = (we * d_sq - wd * de) / den;
        t = (de * we - wd * e_sq) / den;
    }
    // Written as a negated test so that a NaN also leaves. Nothing of the edge contact is written
    // yet, so a face contact made above stays in place.
    if (!(s >= 0.0f && s <= 1.0f && t >= 0.0f && t <= 1.0f)) return;
    v3 on_edge = physics_vec3_add(v0, physics_vec3_scale(e, s));
    v3 on_axis = physics_vec3_add(a, physics_vec3_scale(d, t));
    out->normal = edge_axis;
    out->count = 1;
    out->points[0].point = physics_vec3_scale(
        physics_vec3_add(on_edge, physics_vec3_sub(on_axis, physics_vec3_scale(edge_axis, radius))), 0.5f);
    out->points[0].separation = physics_vec3_dot(physics_vec3_sub(on_axis, on_edge), edge_axis) - radius;
    out->points[0].id = k2 | 0x100u;
}

void capsule_parallel_manifold(v3 a1, v3 b1, f32 radius1, v3 a2, v3 b2, f32 radius2, f32 tolerance,
                               PhysicsManifold* out) {
    out->normal = v3{0, 0, 0};
    out->count = 0;
    v3 d1 = physics_vec3_sub(b1, a1), d2 = physics_vec3_sub(b2, a2);
    f32 l1 = physics_vec3_len(d1), l2 = physics_vec3_len(d2);
    if (!(l1 >= tolerance && l2 >= tolerance)) return;
    v3 u1 = physics_vec3_scale(d1, 1.0f / l1), u2 = physics_vec3_scale(d2, 1.0f / l2);
    // The squared sine of the angle: 0.0025 is about 2.9 degrees. Capsules running in opposite
    // directions pass too, as the cross product has the same length.
    if (!(physics_vec3_len_sq(physics_vec3_cross(u1, u2)) < 0.0025f)) return;
    // B's segment cut to the slab of A's segment.
    PhysicsManifoldPoint seg[2] = {{a2, 0.0f, 0}, {b2, 0.0f, 65537}};
    HullPlane lower = {physics_vec3_neg(u1), -physics_vec3_dot(u1, a1)};
    HullPlane upper = {u1, physics_vec3_dot(u1, b1)};
    // Both planes must leave two points, so capsules that overlap only at one end of the slab get
    // no manifold here.
    if (clip_segment_plane(seg, &lower) < 2 || clip_segment_plane(seg, &upper) < 2) return;
    f32 limit = radius1 + radius2;
    v3 q[2], dir[2];
    f32 dist[2];
    for (u32 k = 0; k < 2; k++) {
        segment_closest_point(&q[k], a1, b1, seg[k].point);
        v3 diff = physics_vec3_sub(seg[k].point, q[k]);
        dist[k] = physics_vec3_len(diff);
        // Touching axes give no direction: the caller falls back to one point.
        if (!(dist[k] <= limit && dist[k] >= 0.01f * tolerance)) return;
        dir[k] = physics_vec3_scale(diff, 1.0f / dist[k]);
    }
    v3 m = physics_vec3_add(dir[0], dir[1]);
    f32 m_sq = physics_vec3_len_sq(m);
    v3 n = m_sq > 0.0f ? physics_vec3_scale(m, 1.0f / physics_sqrtf(m_sq)) : v3{0, 0, 0};
    out->normal = n;
    out->count = 2;
    for (u32 k = 0; k < 2; k++) {
        // Each point uses its own direction on A's side but the shared normal on B's side, and its
        // separation is its own axis distance less both radii.
        v3 on_a = physics_vec3_add(q[k], physics_vec3_scale(dir[k], radius1));
        v3 on_b = physics_vec3_sub(seg[k].point, physics_vec3_scale(n, radius2));
        out->points[k].point = physics_vec3_scale(physics_vec3_add(on_a, on_b), 0.5f);
        out->points[k].separation = dist[k] - limit;
        out->points[k].id = seg[k].id;
    }
}

i32 hull_segment_cast(const HullView* hull, v3 origin, v3 delta, f32* fraction, v3* normal) {
    f32 t_in = 0.0f, t_out = 1.0f;
    i32 entry = -1, exit = -1;
    for (u32 f = 0; f < hull->face_count; f++) {
        const HullPlane* plane = &hull->planes[f];
        f32 den = physics_vec3_dot(plane->normal, delta);
        // Positive when the origin is inside this plane. With the plane x = 1, origin x = 3 and
        // delta x = -4, num is -2, den is -4 and tau is 0.5: an entry.
        f32 num = plane->offset - physics_vec3_dot(plane->normal, origin);
        if (den != 0.0f) {
            f32 tau = num / den;
            if (den < 0.0f) {
                if (tau > t_in) {
                    t_in = tau;
                    entry = (i32)f;
                }
            } else if (tau < t_out) {
                t_out = tau;
                exit = (i32)f;
            }
            // The segment has left one plane before entering another, so it misses the hull.
            if (t_in > t_out) return 0;
        } else if (num < 0.0f) {
            return 0;
        }
    }
    // No entry means the origin was not outside any plane; an origin exactly on a plane has tau 0
    // and does not count as an entry. A segment that also ends before any exit reports no hit.
    i32 face = entry >= 0 ? entry : exit;
    if (face < 0) return 0;
    *fraction = entry >= 0 ? t_in : t_out;
    *normal = hull->planes[face].normal;
    return 1;
}
