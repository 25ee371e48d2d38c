// physics_query_mesh.cpp: mesh rays, casts, overlaps and closest points, and the triangle lane
// kernels they share with the terrain queries.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Answers rays, shape casts, overlaps and closest-point queries against a triangle mesh held as a
// flat bounding-box tree whose leaves name blocks of eight triangles. A tree walk starts at node
// 0, keeps pending nodes on a scratch stack, drops boxes that cannot matter and hands leaf
// triangles to the kernels. Ray, cast and closest-point walks carry a best value and a slot, and
// an improvement shrinks what is still searched. The slot, leaf index times eight plus lane, stays
// 0xFFFFFFFF until a triangle is accepted and then selects the per-triangle data. Kernels
// returning a time signal a miss with MESH_NO_HIT, so results combine by minimum.
static constexpr f32 MESH_NO_HIT = 3.4028235e38f;

// ---- Kernels ----

i32 physics_aabb_overlap(v3 min_a, v3 max_a, v3 min_b, v3 max_b) {
    // The comparisons are inclusive, so boxes that only share a face, edge or corner overlap: [0,
    // 1] against [1, 2] passes on that axis.
    return max_b.x >= min_a.x && max_b.y >= min_a.y && max_b.z >= min_a.z && max_a.x >= min_b.x && max_a.y >= min_b.y &&
           max_a.z >= min_b.z;
}

// The cross-product half of a separating-axis test between a line and a box. It ignores where the
// segment ends, so the walks pair it with physics_aabb_overlap on the segment's own box, which
// covers the three face axes. The length of d scales both sides alike, so the full translation
// serves even after the best fraction has shrunk. ad must be the absolute value of d.
i32 physics_segment_aabb_axes(v3 box_min, v3 box_max, v3 point, v3 d, v3 ad) {
    v3 c = physics_vec3_scale(physics_vec3_add(box_min, box_max), 0.5f);
    v3 h = physics_vec3_sub(box_max, c);
    v3 m = physics_vec3_sub(point, c);
    return physics_absf(m.y * d.z - m.z * d.y) <= h.y * ad.z + h.z * ad.y &&
           physics_absf(m.z * d.x - m.x * d.z) <= h.x * ad.z + h.z * ad.x &&
           physics_absf(m.x * d.y - m.y * d.x) <= h.x * ad.y + h.y * ad.x;
}

// Clamps p into the box and measures to the clamped point, which gives 0 for a point inside. No
// triangle inside the box can be nearer than this, which is what lets the closest-point walk drop
// whole nodes.
f32 physics_point_aabb_distance_sq(v3 p, const PhysMeshNode* node) {
    v3 q = physics_vec3_min(physics_vec3_max(p, node->lower), node->upper);
    return physics_vec3_dist_sq(p, q);
}

// Bit l of the result is set when lane l still needs the exact test. The triangle's bounds are
// grown by e, the half extents of the moving shape, and compared with the box swept by its centre,
// so the shape can be treated as a point. The plane test reads centre and radius and is meant for
// spheres, the one shape for which a single radius holds in every direction.
u32 physics_triangle_lanes_cull(const LaneVec3* a, const LaneVec3* b, const LaneVec3* c, v3 d, v3 e, v3 box_min,
                                v3 box_max, i32 plane_test, v3 centre, f32 radius, f32 max_fraction) {
    u32 mask = 0;
    for (u32 l = 0; l < PHYS_LANES; l++) {
        v3 pa = {a->x.lane[l], a->y.lane[l], a->z.lane[l]};
        v3 pb = {b->x.lane[l], b->y.lane[l], b->z.lane[l]};
        v3 pc = {c->x.lane[l], c->y.lane[l], c->z.lane[l]};
        v3 lo = physics_vec3_min(physics_vec3_min(pa, pb), pc), hi = physics_vec3_max(physics_vec3_max(pa, pb), pc);
        u32 keep = box_min.x <= hi.x + e.x && box_min.y <= hi.y + e.y && box_min.z <= hi.z + e.z &&
                   lo.x - e.x <= box_max.x && lo.y - e.y <= box_max.y && lo.z - e.z <= box_max.z;
        if (plane_test) {
            v3 n = physics_vec3_cross(physics_vec3_sub(pb, pa), physics_vec3_sub(pc, pa));
            f32 s = physics_vec3_dot(physics_vec3_sub(centre, pa), n);
            // The normal is left unnormalised: s, w and the dot with d all carry its length, so it
            // cancels in the comparisons. A zero-area triangle gives s = w = 0, and neither
            // rejection fires.
            f32 w = physics_vec3_len(n) * radius;
            u32 behind = s < -w;
            // The sphere starts clear in front and cannot close the gap in time. With a unit
            // normal, s = 5, w = 1, d·n = -6 and max_fraction 0.5, the approach is 3 against a gap
            // of 4, so the lane is dropped.
            u32 unreachable = s > w && -physics_vec3_dot(d, n) * max_fraction <= s - w;
            keep &= !(behind | unreachable);
        }
        mask |= keep << l;
    }
    return mask;
}

// Here a set bit means the lane is separated, the opposite sense to physics_triangle_lanes_cull.
// The box is centred on the origin with half extents hx, hy, hz, which may differ per lane. p and
// q must be one end of the edge and the vertex opposite it, because both ends of the edge project
// to the same value on these axes.
u32 physics_triangle_lanes_edge_axes(const LaneVec3* edge, const LaneVec3* p, const LaneVec3* q, const LaneF32* hx,
                                     const LaneF32* hy, const LaneF32* hz) {
    u32 mask = 0;
    for (u32 l = 0; l < PHYS_LANES; l++) {
        v3 e = {edge->x.lane[l], edge->y.lane[l], edge->z.lane[l]};
        v3 vp = {p->x.lane[l], p->y.lane[l], p->z.lane[l]}, vq = {q->x.lane[l], q->y.lane[l], q->z.lane[l]};
        f32 x = hx->lane[l], y = hy->lane[l], z = hz->lane[l];
        // The edge crossed with the x, y and z axes. A zero-length edge makes zero axes and zero
        // radii, and the strict comparisons below then report no separation.
        const v3 axes[3] = {{0.0f, e.z, -e.y}, {-e.z, 0.0f, e.x}, {e.y, -e.x, 0.0f}};
        const f32 radii[3] = {y * physics_absf(e.z) + z * physics_absf(e.y),
                              x * physics_absf(e.z) + z * physics_absf(e.x),
                              x * physics_absf(e.y) + y * physics_absf(e.x)};
        u32 apart = 0;
        for (u32 i = 0; i < 3; i++) {
            f32 s = physics_vec3_dot(axes[i], vp), t = physics_vec3_dot(axes[i], vq);
            apart |= (radii[i] < physics_minf(s, t)) | (physics_maxf(s, t) < -radii[i]);
        }
        mask |= apart << l;
    }
    return mask;
}

// The block stores nine rows of eight floats, in the order a.x, a.y, a.z, b.x and so on, so one
// lane is a column. Lane 2 takes b.y from v[34]. The lane must be below 8.
void physics_leaf_triangle(const PhysMeshLeaf* leaf, u32 lane, v3* a, v3* b, v3* c) {
    *a = v3{leaf->v[lane], leaf->v[8 + lane], leaf->v[16 + lane]};
    *b = v3{leaf->v[24 + lane], leaf->v[32 + lane], leaf->v[40 + lane]};
    *c = v3{leaf->v[48 + lane], leaf->v[56 + lane], leaf->v[64 + lane]};
}

// The winding a, b, c decides which side the normal faces. A zero-area triangle returns the zero
// vector instead of dividing by zero, so callers must cope with a normal that is not unit length.
static v3 mesh_face_unit(v3 a, v3 b, v3 c) {
    v3 n = physics_vec3_cross(physics_vec3_sub(b, a), physics_vec3_sub(c, a));
    f32 len_sq = physics_vec3_len_sq(n);
    return len_sq > 0.0f ? physics_vec3_scale(n, 1.0f / physics_sqrtf(len_sq)) : v3{0, 0, 0};
}

// Turns a slot into a full hit. Slot 19 is leaf 2, lane 3. The miss slot returns 0 before anything
// is read or written, so out keeps its old contents. The feature is looked up by slot, which gives
// the source triangle's number rather than its place in the tree.
i32 physics_mesh_triangle_hit(const PhysicsMeshBlob* mesh, u32 triangle, f32 fraction, v3 origin, v3 translation,
                              PhysicsHit* out) {
    if (triangle == 0xFFFFFFFFu) return 0;
    v3 a, b, c;
    physics_leaf_triangle(&phys_mesh_leaves(mesh)[triangle / 8], triangle % 8, &a, &b, &c);
    out->fraction = fraction;
    out->normal = mesh_face_unit(a, b, c);
    out->point = physics_vec3_add(origin, physics_vec3_scale(translation, fraction));
    out->feature = (i32)phys_mesh_source_triangles(mesh)[triangle];
    return 1;
}

// Chooses between a contact's own normal and the face normal, so that sliding over an inactive
// edge inside a flat surface does not catch on it. Bit 0 stands for edge ab, bit 1 for bc and bit
// 2 for ca. The candidate comes by value, so out may point at the vector it was copied from. face
// must be unit length, while the candidate need not be.
v3* physics_active_edge_normal(v3* out, v3 a, v3 b, v3 c, v3 face, u32 active_edges, v3 point, v3 candidate) {
    u32 bits = active_edges & 7;
    if (bits == 7) return &(*out = candidate);
    if (bits == 0) return &(*out = face);
    // Within about one degree of the face the two normals agree closely enough, so the barycentric
    // work is skipped.
    if (physics_vec3_dot(candidate, face) > physics_vec3_len(candidate) * 0.999848f) return &(*out = candidate);
    f32 u, v, w;
    physics_triangle_barycentric(physics_vec3_sub(a, point), physics_vec3_sub(b, point), physics_vec3_sub(c, point), &u,
                                 &v, &w);
    // Corners are tried before edges because near a corner two weights are tiny as well and would
    // pick a single edge. A corner carries the bits of both edges that meet there: near a that is
    // 1 + 4 = 5. A point in the interior yields 0 and so takes the face normal. With weights
    // 0.00005, 0.5 and 0.49995 the region is 2, and only an active bc keeps the candidate.
    u32 region = u > 0.9999f   ? 5u
                 : v > 0.9999f ? 3u
                 : w > 0.9999f ? 6u
                 : u < 1e-4f   ? 2u
                 : v < 1e-4f   ? 4u
                 : w < 1e-4f   ? 1u
                               : 0u;
    *out = (region & bits) ? candidate : face;
    return out;
}

// Hits are one-sided: the ray must run against the normal, so dn < 0. There is no upper limit on t
// here, so the caller has to compare the result with its own best fraction.
LaneF32 physics_ray_triangle4(const LaneVec3* a, const LaneVec3* b, const LaneVec3* c, const v3* origin,
                              const v3* translation) {
    LaneF32 out;
    v3 o = *origin, d = *translation;
    for (u32 l = 0; l < PHYS_LANES; l++) {
        v3 pa = {a->x.lane[l], a->y.lane[l], a->z.lane[l]};
        v3 pb = {b->x.lane[l], b->y.lane[l], b->z.lane[l]};
        v3 pc = {c->x.lane[l], c->y.lane[l], c->z.lane[l]};
        v3 n = physics_vec3_cross(physics_vec3_sub(pb, pa), physics_vec3_sub(pc, pa));
        f32 dn = physics_vec3_dot(d, n);
        // A ray parallel to the plane divides by zero, but the lane is thrown out by dn < 0 below,
        // which keeps the loop free of branches.
        f32 t = physics_vec3_dot(physics_vec3_sub(pa, o), n) / dn;
        // An edge's midpoint is the same whichever way the edge runs, so two neighbours with
        // consistent winding get opposite values for their shared edge. With the inclusive
        // comparisons at least one of them accepts a ray through it, so no crack opens between
        // them.
        v3 mab = physics_vec3_scale(physics_vec3_add(pa, pb), 0.5f);
        v3 mbc = physics_vec3_scale(physics_vec3_add(pb, pc), 0.5f);
        v3 mca = physics_vec3_scale(physics_vec3_add(pc, pa), 0.5f);
        f32 eab = physics_vec3_dot(d, physics_vec3_cross(physics_vec3_sub(pb, pa), physics_vec3_sub(mab, o)));
        f32 ebc = physics_vec3_dot(d, physics_vec3_cross(physics_vec3_sub(pc, pb), physics_vec3_sub(mbc, o)));
        f32 eca = physics_vec3_dot(d, physics_vec3_cross(physics_vec3_sub(pa, pc), physics_vec3_sub(mca, o)));
        u32 hit = (dn < 0.0f) & (t > 0.0f) & (eab >= 0.0f) & (ebc >= 0.0f) & (eca >= 0.0f);
        out.lane[l] = hit ? t : MESH_NO_HIT;
    }
    return out;
}

// Time at which a point leaving the origin along the translation enters the cylinder of radius r
// around pq, with p and q given relative to that start. The round ends are left out and must be
// tested as spheres. For p = (3, -1, 0), q = (3, 1, 0), r = 1 and d = (4, 0, 0), o is 64, s is -48
// and disc is 256, so t = 0.5, where x = 2.
f32 physics_ray_capsule_side(const v3* translation, const v3* p, const v3* q, f32 r) {
    v3 d = *translation;
    v3 e = physics_vec3_sub(*q, *p);
    f32 m = physics_vec3_dot(e, e), g = -physics_vec3_dot(*p, e), h = physics_vec3_dot(d, e);
    // g and g + h are the start and end of the sweep measured along the edge, where 0 is p and m
    // is q. Both beyond the same end means the side cannot be reached.
    if ((g < 0.0f && g + h < 0.0f) || (g > m && g + h > m)) return MESH_NO_HIT;
    f32 o = physics_vec3_dot(d, d) * m - h * h;
    // o is close to zero for a sweep parallel to the edge, a zero-length edge or no motion. The
    // side has no usable entry time then, and the division below would blow up.
    if (physics_absf(o) < 1e-6f) return MESH_NO_HIT;
    f32 s = -physics_vec3_dot(*p, d) * m - h * g;
    f32 disc = s * s - ((physics_vec3_dot(*p, *p) - r * r) * m - g * g) * o;
    if (disc < 0.0f) return MESH_NO_HIT;
    // This is the earlier root only. A start already inside the cylinder gives a negative t and
    // counts as a miss, so starting contact must be detected elsewhere.
    f32 t = -(physics_sqrtf(disc) + s) / o;
    if (t >= 0.0f && t <= 1.0f && t * h + g >= 0.0f && t * h + g <= m) return t;
    return MESH_NO_HIT;
}

// Returns the number of roots. They are not sorted, so callers take the minimum: for a = 1, b =
// -5, c = 6, q is 3 and the roots come out as 3, then 2. With a negative discriminant the outputs
// are left unwritten, so they may be read only when the result is nonzero.
i32 physics_solve_quadratic(f32 a, f32 b, f32 c, f32* first, f32* second) {
    if (a != 0.0f) {
        f32 disc = b * b - 4.0f * a * c;
        if (disc < 0.0f) return 0;
        // Giving the root the sign of b makes the two terms add instead of cancel, which keeps
        // precision when b is large. The other root then follows from the product of the roots, c
        // / a.
        f32 q = -0.5f * (b + (b < 0.0f ? -1.0f : 1.0f) * physics_sqrtf(disc));
        *first = q / a;
        if (q != 0.0f) {
            *second = c / q;
            return 2;
        }
        *second = q / a;
        return 1;
    }
    // Without a quadratic term the equation is a line. With b zero too, it holds everywhere or
    // nowhere, which c decides.
    if (b != 0.0f) {
        *first = *second = -c / b;
        return 1;
    }
    *first = *second = 0.0f;
    return c == 0.0f ? 1 : 0;
}

// A start inside or on the sphere returns 0 whatever the direction. Past that point c is positive,
// so real roots share a sign and a negative minimum means the sphere lies behind. No upper limit
// is applied to t, and a zero translation from outside is a miss.
f32 physics_ray_sphere_time(const v3* start, const v3* translation, const v3* centre, f32 radius_sq) {
    v3 m = physics_vec3_sub(*start, *centre);
    f32 c = physics_vec3_dot(m, m) - radius_sq;
    if (c <= 0.0f) return 0.0f;
    f32 t0, t1;
    if (!physics_solve_quadratic(physics_vec3_dot(*translation, *translation), 2.0f * physics_vec3_dot(*translation, m),
                                 c, &t0, &t1))
        return MESH_NO_HIT;
    f32 t = physics_minf(t0, t1);
    return t >= 0.0f ? t : MESH_NO_HIT;
}

// m holds columns: each is scaled by one component of v and summed. The sum is complete before out
// is written, so out and v may be the same vector.
v3* physics_mat3_mul_v3(v3* out, const v3 m[3], const v3* v) {
    *out = physics_vec3_add(physics_vec3_add(physics_vec3_scale(m[0], v->x), physics_vec3_scale(m[1], v->y)),
                            physics_vec3_scale(m[2], v->z));
    return out;
}

// The closest point of a b c to the origin with the normal pointing from it to the origin (the
// face normal when the origin lies on the triangle).
static void mesh_sweep_contact(v3 a, v3 b, v3 c, v3 face, v3* point, v3* normal) {
    i32 bits;
    physics_triangle_closest_to_origin(point, a, b, c, &bits);
    f32 len = physics_vec3_len(*point);
    *normal = len > 0.0f ? physics_vec3_scale(*point, -1.0f / len) : face;
}

// Sweeps a sphere that starts at the origin, so the three vertices must be given relative to its
// centre. It tries contact at the start, then the face, then edges and corners. Motion along the
// normal, which would leave through the front, is a miss, and the outputs are written only on a
// hit.
i32 physics_sweep_sphere_triangle(const v3* pa, const v3* pb, const v3* pc, const v3* translation, f32 radius,
                                  f32 max_fraction, f32* fraction, v3* point, v3* normal) {
    v3 a = *pa, b = *pb, c = *pc, d = *translation;
    v3 n = physics_vec3_cross(physics_vec3_sub(b, a), physics_vec3_sub(c, a));
    f32 len = physics_vec3_len(n);
    // Written as a negation so that a NaN length is rejected along with a zero-area triangle.
    if (!(len > 0.0f)) return 0;
    v3 u = physics_vec3_scale(n, 1.0f / len);
    f32 dn = physics_vec3_dot(d, u);
    if (dn > 0.0f) return 0;
    // The plane's offset along the normal as seen from the sphere, so it is negative when the
    // centre is in front of the face.
    f32 dist = physics_vec3_dot(a, u);
    // The sphere touches the plane at the start, which does not yet mean it touches the triangle.
    // If the triangle is out of reach, the face time would be meaningless, and the edges and
    // corners decide.
    if (radius >= physics_absf(dist)) {
        v3 p, nn;
        mesh_sweep_contact(a, b, c, u, &p, &nn);
        if (physics_vec3_len_sq(p) <= radius * radius) {
            *fraction = 0.0f;
            *point = p;
            *normal = nn;
            return 1;
        }
    } else if (-dn > 1e-6f) {
        // Time at which the leading point of the sphere meets the plane. With dist = -5, radius =
        // 1 and dn = -8, tp is 0.5. Edges and corners lie in this plane and cannot be met earlier,
        // so a tp at or past the limit ends the whole test.
        f32 tp = (dist + radius) / dn;
        if (dist > 0.0f || tp >= max_fraction) return 0;
        if (tp >= 0.0f) {
            v3 q = physics_vec3_sub(physics_vec3_scale(d, tp), physics_vec3_scale(u, radius));
            f32 ea = physics_vec3_dot(physics_vec3_cross(physics_vec3_sub(b, a), physics_vec3_sub(q, a)), u);
            f32 eb = physics_vec3_dot(physics_vec3_cross(physics_vec3_sub(c, b), physics_vec3_sub(q, b)), u);
            f32 ec = physics_vec3_dot(physics_vec3_cross(physics_vec3_sub(a, c), physics_vec3_sub(q, c)), u);
            // The contact point counts as inside when it is on the inner side of, or exactly on,
            // all three edges. Otherwise the plane was met beside the triangle and the sphere may
            // still clip an edge or corner.
            if (ea >= 0.0f && eb >= 0.0f && ec >= 0.0f) {
                *fraction = tp;
                *point = q;
                *normal = u;
                return 1;
            }
        }
    }
    // Edges and corners.
    f32 t = physics_ray_capsule_side(&d, &a, &b, radius);
    t = physics_minf(t, physics_ray_capsule_side(&d, &b, &c, radius));
    t = physics_minf(t, physics_ray_capsule_side(&d, &c, &a, radius));
    // Spheres at the corners close the open ends of the edge cylinders.
    const v3 corners[3] = {a, b, c};
    f32 dd = physics_vec3_dot(d, d);
    for (u32 i = 0; i < 3; i++) {
        v3 v = corners[i];
        f32 k = physics_vec3_dot(v, v) - radius * radius;
        f32 tc = MESH_NO_HIT;
        if (k <= 0.0f) {
            tc = 0.0f;
        } else {
            f32 r0, r1;
            // Solves for the time at which the centre's distance to the corner equals the radius.
            // k is positive here, so both roots have one sign, and a negative minimum means the
            // corner is behind.
            if (physics_solve_quadratic(dd, 2.0f * physics_vec3_dot(d, physics_vec3_neg(v)), k, &r0, &r1)) {
                f32 r = physics_minf(r0, r1);
                if (r >= 0.0f) tc = r;
            }
        }
        t = physics_minf(t, tc);
    }
    // The limit is exclusive, and the negated form also rejects NaN. A sweep in which every part
    // missed still holds MESH_NO_HIT.
    if (!(t < max_fraction)) return 0;
    // Moving the triangle back by the travelled distance puts the sphere's centre at the origin
    // again, as the closest-point helper expects. The shift is added back to the point afterwards.
    v3 shift = physics_vec3_scale(d, t);
    v3 p, nn;
    mesh_sweep_contact(physics_vec3_sub(a, shift), physics_vec3_sub(b, shift), physics_vec3_sub(c, shift), u, &p, &nn);
    *fraction = t;
    *point = physics_vec3_add(p, shift);
    *normal = nn;
    return 1;
}

// ---- Walk helpers ----

// Lanes [first, first + PHYS_LANES) of a leaf as bundles.
static void mesh_leaf_lanes(const PhysMeshLeaf* leaf, u32 first, LaneVec3* a, LaneVec3* b, LaneVec3* c) {
    for (u32 l = 0; l < PHYS_LANES; l++) {
        u32 j = first + l;
        a->x.lane[l] = leaf->v[j];
        a->y.lane[l] = leaf->v[8 + j];
        a->z.lane[l] = leaf->v[16 + j];
        b->x.lane[l] = leaf->v[24 + j];
        b->y.lane[l] = leaf->v[32 + j];
        b->z.lane[l] = leaf->v[40 + j];
        c->x.lane[l] = leaf->v[48 + j];
        c->y.lane[l] = leaf->v[56 + j];
        c->z.lane[l] = leaf->v[64 + j];
    }
}

// Valid for leaves only. In an interior node the same upper bits hold the distance to the right
// child.
static u32 mesh_leaf_count(const PhysMeshNode* n) {
    return n->data >> 2;
}

// The low two bits are 3 for a leaf; 0 to 2 name the split axis of an interior node.
static u32 mesh_is_leaf(const PhysMeshNode* n) {
    return (n->data & 3) == 3;
}

// A traversal stack of depth + 1 node references on the calling thread's temporary arena.
static u32* mesh_stack_begin(TempAllocScope* scope, const PhysicsMeshBlob* mesh, u32 entry_size) {
    physics_scratch_begin(scope, nullptr);
    return (u32*)arena_push(scope->arena, (u64)entry_size * (mesh->depth + 2), 8, 0);
}

// ---- Rays ----

i32 physics_ray_mesh_leaf(const PhysMeshNode* node, const PhysMeshLeaf* leaves, const v3* origin, const v3* translation,
                          i32 filter, const v3* up, f32 min_cos, f32* best, u32* slot) {
    if (!mesh_is_leaf(node) || mesh_leaf_count(node) == 0) return 0;
    const PhysMeshLeaf* leaf = &leaves[node->offset];
    i32 improved = 0;
    for (u32 first = 0; first < PHYS_MESH_LEAF_LANES; first += PHYS_LANES) {
        LaneVec3 a, b, c;
        mesh_leaf_lanes(leaf, first, &a, &b, &c);
        LaneF32 t = physics_ray_triangle4(&a, &b, &c, origin, translation);
        u32 low = 0;
        for (u32 l = 0; l < PHYS_LANES; l++) {
            if (filter) {
                v3 n =
                    mesh_face_unit(v3{a.x.lane[l], a.y.lane[l], a.z.lane[l]}, v3{b.x.lane[l], b.y.lane[l], b.z.lane[l]},
                                   v3{c.x.lane[l], c.y.lane[l], c.z.lane[l]});
                // The slope filter runs before the lowest lane is picked, so a face that is too
                // steep does not hide an acceptable one further along the ray.
                if (!(physics_vec3_dot(*up, n) > min_cos)) t.lane[l] = MESH_NO_HIT;
            }
            if (t.lane[l] < t.lane[low]) low = l;
        }
        // Strictly less: an equal time keeps the triangle found first, and a hit exactly at the
        // initial limit is not reported.
        if (t.lane[low] < *best) {
            *best = t.lane[low];
            *slot = node->offset * PHYS_MESH_LEAF_LANES + first + low;
            improved = 1;
        }
    }
    return improved;
}

static i32 mesh_ray_finish(const PhysicsMeshBlob* mesh, u32 slot, f32 best, const v3* origin, const v3* translation,
                           PhysicsHit* out) {
    return physics_mesh_triangle_hit(mesh, slot, best, *origin, *translation, out);
}

// Bounds of the path from its start to fraction t. The walks rebuild it whenever their best
// fraction drops, so later nodes face a smaller box.
static void mesh_segment_box(v3 origin, v3 translation, f32 t, v3* lo, v3* hi) {
    v3 end = physics_vec3_add(origin, physics_vec3_scale(translation, t));
    *lo = physics_vec3_min(origin, end);
    *hi = physics_vec3_max(origin, end);
}

// Finds the nearest front-facing triangle, optionally limited by slope. up is dereferenced only
// when filter is set and may be null otherwise. A null or empty mesh returns 0 before any scratch
// memory is taken.
i32 physics_ray_mesh_filtered(const PhysicsMeshBlob* mesh, const v3* origin, const v3* translation, f32 max_fraction,
                              i32 filter, const v3* up, f32 min_cos, PhysicsHit* out) {
    if (!mesh || mesh->node_count == 0) return 0;
    const PhysMeshNode* nodes = phys_mesh_nodes(mesh);
    const PhysMeshLeaf* leaves = phys_mesh_leaves(mesh);
    f32 best = max_fraction;
    u32 slot = 0xFFFFFFFFu;
    v3 lo, hi, ad = physics_vec3_abs(*translation);
    mesh_segment_box(*origin, *translation, best, &lo, &hi);
    TempAllocScope scope;
    u32* stack = mesh_stack_begin(&scope, mesh, 4);
    u32 top = 0, at = 0;
    for (;;) {
        const PhysMeshNode* n = &nodes[at];
        if (physics_aabb_overlap(n->lower, n->upper, lo, hi) &&
            physics_segment_aabb_axes(n->lower, n->upper, *origin, *translation, ad)) {
            if (!mesh_is_leaf(n)) {
                // The left child directly follows its parent, so only the right child's distance
                // is stored. Node 4 with data 26 splits on axis 2 and has its children at 5 and
                // 10.
                u32 left = at + 1, right = at + (n->data >> 2);
                // Follows the sign of the ray along the split axis to try the likely nearer child
                // first. The other child is still visited later, so the order affects how soon
                // best shrinks, not the nearest fraction found.
                i32 left_first = physics_vec3_component(*translation, n->data & 3) > 0.0f;
                stack[top++] = left_first ? right : left;
                at = left_first ? left : right;
                continue;
            }
            if (physics_ray_mesh_leaf(n, leaves, origin, translation, filter, up, min_cos, &best, &slot))
                mesh_segment_box(*origin, *translation, best, &lo, &hi);
        }
        if (top == 0) break;
        // A node's box is tested when it is taken off the stack, not when it is pushed, so waiting
        // nodes are judged against the current, shorter path.
        at = stack[--top];
    }
    physics_scratch_end(&scope);
    return mesh_ray_finish(mesh, slot, best, origin, translation, out);
}

i32 physics_ray_mesh(const PhysicsMeshBlob* mesh, const v3* origin, const v3* translation, f32 max_fraction,
                     PhysicsHit* out) {
    return physics_ray_mesh_filtered(mesh, origin, translation, max_fraction, 0, nullptr, 0.0f, out);
}

// up should be unit length for min_cos to act as a cosine. With min_cos = 0.5, faces tilted less
// than 60 degrees from up are accepted.
i32 physics_ray_mesh_sloped(const PhysicsMeshBlob* mesh, const v3* origin, const v3* translation, f32 max_fraction,
                            const v3* up, f32 min_cos, PhysicsHit* out) {
    return physics_ray_mesh_filtered(mesh, origin, translation, max_fraction, 1, up, min_cos, out);
}

// Tests the listed leaves directly, without a walk or any box test, and with the slope filter on,
// so up must not be null. A repeated index costs time but cannot change the result, because an
// equal fraction never replaces the best.
i32 physics_ray_mesh_nodes(const PhysicsMeshBlob* mesh, const u32* list, u32 count, const v3* origin,
                           const v3* translation, f32 max_fraction, const v3* up, f32 min_cos, PhysicsHit* out) {
    if (!mesh || mesh->node_count == 0) return 0;
    const PhysMeshNode* nodes = phys_mesh_nodes(mesh);
    const PhysMeshLeaf* leaves = phys_mesh_leaves(mesh);
    f32 best = max_fraction;
    u32 slot = 0xFFFFFFFFu;
    // Indices past the nodes or naming interior nodes are skipped: a list may come from outside.
    for (u32 i = 0; i < count; i++)
        if (list[i] < mesh->node_count)
            physics_ray_mesh_leaf(&nodes[list[i]], leaves, origin, translation, 1, up, min_cos, &best, &slot);
    return mesh_ray_finish(mesh, slot, best, origin, translation, out);
}

// ---- Casts ----

static void mesh_log(const char* text) {
    const FmtArgs none = {nullptr, 0};
    os_log(OS_LOG_ERROR, "physics", text, &none, __FILE__, __LINE__);
}

// The query shape in the mesh's frame; 0 for kinds a mesh query does not take.
static i32 mesh_query_shape(const Collider* collider, const v3* position, const quat* rotation,
                            PhysicsGjkShape* shape) {
    f32 axes[9];
    physics_query_axes(rotation, axes);
    return physics_gjk_shape_from_collider(collider, position, axes, shape);
}

static PhysicsGjkShape mesh_triangle_shape(v3 a, v3 b, v3 c) {
    PhysicsGjkShape t = {};
    t.kind = PhysicsGjkKind_Triangle;
    t.radius = 0.0f;
    t.a = a;
    t.b = b;
    t.c = c;
    return t;
}

// ---- Lane and scalar helpers ----

static inline LaneF32 lane_min3(const LaneF32& a, const LaneF32& b, const LaneF32& c) {
    LaneF32 r;
    for (u32 l = 0; l < PHYS_LANES; l++) r.lane[l] = physics_minf(physics_minf(a.lane[l], b.lane[l]), c.lane[l]);
    return r;
}

static inline LaneF32 lane_max3(const LaneF32& a, const LaneF32& b, const LaneF32& c) {
    LaneF32 r;
    for (u32 l = 0; l < PHYS_LANES; l++) r.lane[l] = physics_maxf(physics_maxf(a.lane[l], b.lane[l]), c.lane[l]);
    return r;
}

// Lanes where [lo, hi] lies wholly outside [-r, r].
static inline void lane_apart(u32 apart[PHYS_LANES], const LaneF32& lo, const LaneF32& hi, const LaneF32& r) {
    // Results are merged into apart, so one separating axis is enough and later axes cannot undo
    // it. Strict comparisons make a touching triangle count as not separated.
    for (u32 l = 0; l < PHYS_LANES; l++) apart[l] |= (u32)(lo.lane[l] > r.lane[l]) | (u32)(hi.lane[l] < -r.lane[l]);
}

// Separating-axis test of triangles against a box centred on the origin with half extents h: the
// three box axes, the triangle's normal and nine edge cross products. The vertices must already be
// in the box's frame, which physics_lane_to_frame can arrange.
LaneMask physics_triangles_box_test(const LaneVec3* a, const LaneVec3* b, const LaneVec3* c, v3 h) {
    // Every axis for every lane, the masks merged; no branch per lane.
    u32 apart[PHYS_LANES] = {};
    lane_apart(apart, lane_min3(a->x, b->x, c->x), lane_max3(a->x, b->x, c->x), physics_lane_splat(h.x));
    lane_apart(apart, lane_min3(a->y, b->y, c->y), lane_max3(a->y, b->y, c->y), physics_lane_splat(h.y));
    lane_apart(apart, lane_min3(a->z, b->z, c->z), lane_max3(a->z, b->z, c->z), physics_lane_splat(h.z));
    LaneVec3 e0 = physics_lane_vec3_sub(*b, *a), e1 = physics_lane_vec3_sub(*c, *b), e2 = physics_lane_vec3_sub(*a, *c);
    LaneVec3 n = physics_lane_vec3_cross(e0, e1), an = physics_lane_vec3_abs(n);
    LaneF32 rn = physics_lane_vec3_dot(an, physics_lane_vec3_splat(h)), pn = physics_lane_vec3_dot(n, *a);
    // The triangle's plane misses the box when its offset exceeds the box's reach along the
    // normal. Both sides carry the normal's length, so no square root is needed, and a zero normal
    // separates nothing.
    for (u32 l = 0; l < PHYS_LANES; l++) apart[l] |= (u32)(rn.lane[l] < physics_absf(pn.lane[l]));
    // Edge e crossed with the box axes; the two projections are those of the edge's start and the
    // third vertex (the edge's end projects like its start).
    const LaneVec3* edges[3] = {&e0, &e1, &e2};
    const LaneVec3* first[3] = {a, b, c};
    const LaneVec3* third[3] = {c, a, b};
    for (u32 i = 0; i < 3; i++) {
        const LaneVec3& e = *edges[i];
        LaneVec3 ae = physics_lane_vec3_abs(e);
        const LaneVec3 axes[3] = {{physics_lane_splat(0.0f), physics_lane_sub(physics_lane_splat(0.0f), e.z), e.y},
                                  {e.z, physics_lane_splat(0.0f), physics_lane_sub(physics_lane_splat(0.0f), e.x)},
                                  {physics_lane_sub(physics_lane_splat(0.0f), e.y), e.x, physics_lane_splat(0.0f)}};
        // The box's reach along each axis. The component of the axis that is zero drops out, which
        // leaves two products instead of three.
        const LaneF32 radii[3] = {physics_lane_add(physics_lane_mul(physics_lane_splat(h.y), ae.z),
                                                   physics_lane_mul(physics_lane_splat(h.z), ae.y)),
                                  physics_lane_add(physics_lane_mul(physics_lane_splat(h.x), ae.z),
                                                   physics_lane_mul(physics_lane_splat(h.z), ae.x)),
                                  physics_lane_add(physics_lane_mul(physics_lane_splat(h.x), ae.y),
                                                   physics_lane_mul(physics_lane_splat(h.y), ae.x))};
        for (u32 j = 0; j < 3; j++) {
            LaneF32 p = physics_lane_vec3_dot(axes[j], *first[i]), q = physics_lane_vec3_dot(axes[j], *third[i]);
            LaneF32 lo, hi;
            for (u32 l = 0; l < PHYS_LANES; l++) {
                lo.lane[l] = physics_minf(p.lane[l], q.lane[l]);
                hi.lane[l] = physics_maxf(p.lane[l], q.lane[l]);
            }
            lane_apart(apart, lo, hi, radii[j]);
        }
    }
    LaneMask out;
    // 0u - 1 wraps to 0xFFFFFFFF, so a full mask marks a separated lane and zero marks one that
    // overlaps.
    for (u32 l = 0; l < PHYS_LANES; l++) out.lane[l] = 0u - apart[l];
    return out;
}

// Loads one corner from PHYS_LANES consecutive columns of a block. For vertex 1, first 4 and l =
// 1, y comes from index 4 * 8 + 5 = 37. first + PHYS_LANES must not pass 8.
void physics_leaf_vertex_lanes(LaneVec3* out, const f32* block, u32 vertex, u32 first) {
    for (u32 l = 0; l < PHYS_LANES; l++) {
        out->x.lane[l] = block[(3 * vertex) * 8 + first + l];
        out->y.lane[l] = block[(3 * vertex + 1) * 8 + first + l];
        out->z.lane[l] = block[(3 * vertex + 2) * 8 + first + l];
    }
}

// For orthonormal axes this undoes the rotation and translation that physics_place_point applies.
// p is read in full before out is written, so both may be the same bundle.
void physics_lane_to_frame(LaneVec3* out, const LaneVec3* p, v3 t, const f32 axes[9]) {
    LaneVec3 r = physics_lane_vec3_sub(*p, physics_lane_vec3_splat(t));
    LaneVec3 moved;
    moved.x = physics_lane_vec3_dot(r, physics_lane_vec3_splat(v3{axes[0], axes[1], axes[2]}));
    moved.y = physics_lane_vec3_dot(r, physics_lane_vec3_splat(v3{axes[3], axes[4], axes[5]}));
    moved.z = physics_lane_vec3_dot(r, physics_lane_vec3_splat(v3{axes[6], axes[7], axes[8]}));
    *out = moved;
}

// Measures to each triangle's bounding box, not the triangle, so the result is a lower bound fit
// for rejecting lanes but not a final distance.
LaneF32 physics_lane_aabb_distance_sq(const LaneVec3* a, const LaneVec3* b, const LaneVec3* c, v3 p) {
    const LaneF32 lo[3] = {lane_min3(a->x, b->x, c->x), lane_min3(a->y, b->y, c->y), lane_min3(a->z, b->z, c->z)};
    const LaneF32 hi[3] = {lane_max3(a->x, b->x, c->x), lane_max3(a->y, b->y, c->y), lane_max3(a->z, b->z, c->z)};
    const f32 q[3] = {p.x, p.y, p.z};
    LaneF32 out = physics_lane_splat(0.0f);
    for (u32 k = 0; k < 3; k++)
        for (u32 l = 0; l < PHYS_LANES; l++) {
            // At most one of the two differences is positive, and both are negative inside the
            // range. For the range 2 to 5, a point at 1 gives max(1, -4, 0) = 1.
            f32 d = physics_maxf(physics_maxf(lo[k].lane[l] - q[k], q[k] - hi[k].lane[l]), 0.0f);
            out.lane[l] += d * d;
        }
    return out;
}

LaneMask physics_lane_slope_mask(const LaneVec3* a, const LaneVec3* b, const LaneVec3* c, v3 up, f32 min_cos) {
    LaneVec3 n = physics_lane_vec3_cross(physics_lane_vec3_sub(*b, *a), physics_lane_vec3_sub(*c, *a));
    LaneF32 m = physics_lane_vec3_dot(n, physics_lane_vec3_splat(up)), len_sq = physics_lane_vec3_dot(n, n);
    LaneMask out;
    f32 cos_sq = min_cos * min_cos;
    for (u32 l = 0; l < PHYS_LANES; l++)
        out.lane[l] = 0u - (u32)(m.lane[l] > 0.0f && cos_sq * len_sq.lane[l] < m.lane[l] * m.lane[l]);
    return out;
}

// Keeps the triangles whose bit is set, in their old order. The write index never passes the read
// index, so compacting in place loses nothing. With four entries and keep = 0b1010, entries 1 and
// 3 move to 0 and 1, and qcount becomes 2.
void physics_triangle_quad_compact(PhysicsTriangleQuad* quad, u32 keep) {
    u32 n = 0;
    for (u32 j = 0; j < quad->qcount && j < 4; j++) {
        if (!(keep & (1u << j))) continue;
        quad->qa[n] = quad->qa[j];
        quad->qb[n] = quad->qb[j];
        quad->qc[n] = quad->qc[j];
        n++;
    }
    quad->qcount = n;
}

// Narrows the interval t_min to t_max by one pair of box faces, so it is called once per axis with
// the same pair. It returns 0 only for a ray parallel to the faces and outside them. A result of 1
// is no hit yet: the caller still has to compare t_min with t_max. For origin -3, direction 2 and
// half 1, the interval is 1 to 2.
i32 physics_ray_slab_axis(f32 origin, f32 direction, f32 half, i32 axis, f32* t_min, f32* t_max, i32* entry_axis) {
    if (physics_absf(direction) <= 1e-20f) return -half <= origin && origin <= half;
    f32 t1 = (-half - origin) / direction, t2 = (half - origin) / direction;
    f32 near = physics_minf(t1, t2), far = physics_maxf(t1, t2);
    // entry_axis changes only when this axis raises t_min, so after the last axis it names the
    // face entered last, the one that gives the hit normal.
    if (near > *t_min) {
        *t_min = near;
        *entry_axis = axis;
    }
    *t_max = physics_minf(*t_max, far);
    return 1;
}

// Expresses a direction in the frame of the given axes; no translation is involved, so points must
// have the frame's origin subtracted first.
v3* physics_axes_dot(v3* out, const f32 axes[9], v3 v) {
    *out = v3{physics_vec3_dot(v3{axes[0], axes[1], axes[2]}, v), physics_vec3_dot(v3{axes[3], axes[4], axes[5]}, v),
              physics_vec3_dot(v3{axes[6], axes[7], axes[8]}, v)};
    return out;
}

// Places the collider's reference point, which is the first end of a capsule and the centre of a
// box or sphere. The axes are the rotated x, y and z directions and are summed as columns.
v3* physics_place_point(v3* out, const Collider* collider, v3 translation, const f32 axes[9]) {
    v3 p = collider->type == ColliderType_Capsule ? collider->capsule.point_a
           : collider->type == ColliderType_Box   ? collider->box.center
                                                  : collider->sphere.center;
    v3 x = {axes[0], axes[1], axes[2]}, y = {axes[3], axes[4], axes[5]}, z = {axes[6], axes[7], axes[8]};
    *out = physics_vec3_add(translation,
                            physics_vec3_add(physics_vec3_add(physics_vec3_scale(x, p.x), physics_vec3_scale(y, p.y)),
                                             physics_vec3_scale(z, p.z)));
    return out;
}

// fraction is the limit on entry and the hit time on a hit; a miss leaves the three outputs
// untouched. Triangles facing along the translation are skipped, while motion parallel to the face
// is still tested.
i32 physics_cast_triangle(const PhysicsGjkShape* shape, i32 sphere, v3 ta, v3 tb, v3 tc, const v3* translation,
                          f32* fraction, v3* point, v3* normal) {
    v3 d = *translation;
    v3 fn = physics_vec3_cross(physics_vec3_sub(tb, ta), physics_vec3_sub(tc, ta));
    if (physics_vec3_dot(d, fn) > 0.0f) return 0;
    f32 t = *fraction;
    v3 p, n;
    if (sphere) {
        // The sphere sweep works from the origin, so the triangle is moved by the centre and the
        // contact point is moved back afterwards.
        v3 ra = physics_vec3_sub(ta, shape->a), rb = physics_vec3_sub(tb, shape->a);
        v3 rc = physics_vec3_sub(tc, shape->a);
        if (!physics_sweep_sphere_triangle(&ra, &rb, &rc, &d, shape->radius, *fraction, &t, &p, &n)) return 0;
        p = physics_vec3_add(p, shape->a);
    } else {
        PhysicsGjkShape tri = mesh_triangle_shape(ta, tb, tc);
        v3 v;
        if (!physics_gjk_cast(shape, &tri, &d, &t, &p, &v)) return 0;
        // The normal below is v reversed, so this keeps only contacts whose normal does not point
        // along the motion.
        if (physics_vec3_dot(v, d) < 0.0f) return 0;
        f32 len = physics_vec3_len(v);
        n = t > 0.0f && len > 0.0f ? physics_vec3_scale(v, -1.0f / len) : v3{0, 0, 0};
    }
    // Only a strict improvement counts, so of two triangles met at the same time the first one
    // tested stays. Contact at time 0 is reported with a zero normal on both paths, since the
    // shapes already touch.
    if (!(t < *fraction)) return 0;
    *fraction = t;
    *point = p;
    *normal = t > 0.0f ? n : v3{0, 0, 0};
    return 1;
}

// With point_sphere set, the shape is taken as a ball of the given radius around shape->a, and a
// closest-point distance replaces the iterative test. Contact at exactly the radius counts as
// overlap.
i32 physics_overlap_triangle(const PhysicsGjkShape* shape, i32 point_sphere, v3 a, v3 b, v3 c) {
    if (point_sphere) {
        v3 p;
        i32 bits;
        physics_triangle_closest_to_origin(&p, physics_vec3_sub(a, shape->a), physics_vec3_sub(b, shape->a),
                                           physics_vec3_sub(c, shape->a), &bits);
        return physics_vec3_len_sq(p) <= shape->radius * shape->radius;
    }
    PhysicsGjkShape tri = mesh_triangle_shape(a, b, c);
    v3 dir = physics_vec3_sub(a, shape->a);
    return physics_gjk_overlap(shape, &tri, &dir);
}

// Running result of a cast walk. point and normal mean nothing until slot has left 0xFFFFFFFF, and
// box_lo and box_hi must be rebuilt whenever best drops.
struct MeshCastState {
    f32 best;
    u32 slot;
    v3 point, normal;
    v3 box_lo, box_hi;  // the swept centre box up to best
};

// Casts a moving shape by growing node boxes by its half extents and following its centre as a
// segment. Arguments are checked before the mesh, so a bad shape or number is logged even when
// there is no mesh, while a null or empty mesh is a silent miss.
i32 physics_cast_mesh(const PhysicsMeshBlob* mesh, const Collider* collider, const v3* position, const quat* rotation,
                      const v3* translation, f32 max_fraction, PhysicsHit* out) {
    if (!physics_query_cast_in_range(position, rotation, translation, max_fraction) ||
        (collider && !physics_collider_in_range(collider))) {
        mesh_log(
            "physics_cast_mesh: a non-finite or out-of-range position, rotation, translation, radius or "
            "max_fraction");
        return 0;
    }
    PhysicsGjkShape shape;
    if (!collider || !mesh_query_shape(collider, position, rotation, &shape)) {
        mesh_log("physics_cast_mesh: a sphere, capsule, box or hull shape");
        return 0;
    }
    if (!mesh || mesh->node_count == 0) return 0;
    i32 sphere = collider->type == ColliderType_Sphere;
    v3 centre, half, d = *translation, ad = physics_vec3_abs(d);
    physics_gjk_shape_bounds(&shape, &centre, &half);
    const PhysMeshNode* nodes = phys_mesh_nodes(mesh);
    const PhysMeshLeaf* leaves = phys_mesh_leaves(mesh);
    MeshCastState st = {max_fraction, 0xFFFFFFFFu, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    mesh_segment_box(centre, d, st.best, &st.box_lo, &st.box_hi);
    TempAllocScope scope;
    u32* stack = mesh_stack_begin(&scope, mesh, 4);
    u32 top = 0, at = 0;
    for (;;) {
        const PhysMeshNode* n = &nodes[at];
        // Growing the node by the half extents is what allows the shape to be treated as a moving
        // point at its centre.
        v3 lower = physics_vec3_sub(n->lower, half), upper = physics_vec3_add(n->upper, half);
        if (physics_aabb_overlap(lower, upper, st.box_lo, st.box_hi) &&
            physics_segment_aabb_axes(lower, upper, centre, d, ad)) {
            if (!mesh_is_leaf(n)) {
                u32 left = at + 1, right = at + (n->data >> 2);
                i32 left_first = physics_vec3_component(d, n->data & 3) > 0.0f;
                stack[top++] = left_first ? right : left;
                at = left_first ? left : right;
                continue;
            }
            const PhysMeshLeaf* leaf = &leaves[n->offset];
            u32 count = mesh_leaf_count(n);
            for (u32 first = 0; first < PHYS_MESH_LEAF_LANES && first < count; first += PHYS_LANES) {
                LaneVec3 a, b, c;
                mesh_leaf_lanes(leaf, first, &a, &b, &c);
                // The mask uses the best fraction as it stood before this bundle. A hit in an
                // earlier lane may shorten it, so the exact test below is bounded by the current
                // value.
                u32 mask = physics_triangle_lanes_cull(&a, &b, &c, d, half, st.box_lo, st.box_hi, sphere, shape.a,
                                                       shape.radius, st.best);
                for (u32 l = 0; l < PHYS_LANES; l++) {
                    if (!(mask & (1u << l)) || first + l >= count) continue;
                    v3 ta = {a.x.lane[l], a.y.lane[l], a.z.lane[l]}, tb = {b.x.lane[l], b.y.lane[l], b.z.lane[l]};
                    v3 tc = {c.x.lane[l], c.y.lane[l], c.z.lane[l]};
                    // A copy is passed because physics_cast_triangle takes its limit and returns
                    // its time through one variable.
                    f32 t = st.best;
                    v3 point, normal;
                    if (!physics_cast_triangle(&shape, sphere, ta, tb, tc, &d, &t, &point, &normal)) continue;
                    st.best = t;
                    st.point = point;
                    st.normal = normal;
                    // Leaf 3 and lane 5 give slot 29, which the division and remainder by 8 after
                    // the walk turn back into leaf 3, lane 5.
                    st.slot = n->offset * PHYS_MESH_LEAF_LANES + first + l;
                    mesh_segment_box(centre, d, t, &st.box_lo, &st.box_hi);
                }
            }
        }
        if (top == 0) break;
        at = stack[--top];
    }
    physics_scratch_end(&scope);
    if (st.slot == 0xFFFFFFFFu) return 0;
    v3 ta, tb, tc;
    physics_leaf_triangle(&leaves[st.slot / 8], st.slot % 8, &ta, &tb, &tc);
    // Only the winning triangle is corrected, after the walk, which needs one lookup instead of
    // one per candidate. Starting contact keeps its zero normal. Passing st.normal as both output
    // and candidate works because the candidate is copied.
    if (st.best > 0.0f)
        physics_active_edge_normal(&st.normal, ta, tb, tc, mesh_face_unit(ta, tb, tc),
                                   phys_mesh_active_edges(mesh)[st.slot], st.point, st.normal);
    out->fraction = st.best;
    out->normal = st.normal;
    out->point = st.point;
    out->feature = (i32)phys_mesh_source_triangles(mesh)[st.slot];
    return 1;
}

// ---- Overlap and closest point ----

u32 physics_block_box_mask(const f32* block, u32 count, v3 centre, const v3 rows[3], v3 half_extents) {
    // The corners in the box's frame, then the axis-aligned lane test.
    PhysMeshLeaf local;
    for (u32 lane = 0; lane < PHYS_MESH_LEAF_LANES; lane++)
        for (u32 corner = 0; corner < 3; corner++) {
            v3 p = {block[(3 * corner) * 8 + lane], block[(3 * corner + 1) * 8 + lane],
                    block[(3 * corner + 2) * 8 + lane]};
            v3 r = physics_vec3_sub(p, centre);
            local.v[(3 * corner) * 8 + lane] = physics_vec3_dot(r, rows[0]);
            local.v[(3 * corner + 1) * 8 + lane] = physics_vec3_dot(r, rows[1]);
            local.v[(3 * corner + 2) * 8 + lane] = physics_vec3_dot(r, rows[2]);
        }
    u32 mask = 0;
    for (u32 first = 0; first < PHYS_MESH_LEAF_LANES; first += PHYS_LANES)
        mask |= physics_mesh_leaf_box_test(&local, first, v3{0, 0, 0}, half_extents) << first;
    // Lanes past count are tested too and dropped here: count 5 gives the mask 31, lanes 0 to 4.
    // The branch avoids a shift by 32, which is undefined for a 32-bit value.
    return count >= 32 ? mask : mask & ((1u << count) - 1);
}

// Stops at the first triangle that touches the shape and does not tell which one it was.
i32 physics_overlap_mesh(const PhysicsMeshBlob* mesh, const Collider* collider, const v3* position,
                         const quat* rotation) {
    PhysicsGjkShape shape;
    if (!collider || !mesh_query_shape(collider, position, rotation, &shape)) {
        mesh_log("physics_overlap_mesh: a sphere, capsule, box or hull shape");
        return 0;
    }
    if (!mesh || mesh->node_count == 0) return 0;
    v3 centre, half;
    physics_gjk_shape_bounds(&shape, &centre, &half);
    v3 lo = physics_vec3_sub(centre, half), hi = physics_vec3_add(centre, half);
    // A sphere is recognised as a capsule whose ends coincide, so a capsule collider of zero
    // length takes the cheaper path as well.
    i32 point_sphere = shape.kind == PhysicsGjkKind_Capsule && physics_vec3_eq(shape.a, shape.b);
    const PhysMeshNode* nodes = phys_mesh_nodes(mesh);
    const PhysMeshLeaf* leaves = phys_mesh_leaves(mesh);
    TempAllocScope scope;
    u32* stack = mesh_stack_begin(&scope, mesh, 4);
    u32 top = 0, at = 0;
    i32 found = 0;
    while (!found) {
        const PhysMeshNode* n = &nodes[at];
        if (physics_aabb_overlap(n->lower, n->upper, lo, hi)) {
            if (!mesh_is_leaf(n)) {
                // Children are visited in storage order, as any hit ends the walk and no side is
                // nearer in a useful sense.
                stack[top++] = at + (n->data >> 2);
                at++;
                continue;
            }
            const PhysMeshLeaf* leaf = &leaves[n->offset];
            u32 count = mesh_leaf_count(n);
            // A box tests its whole leaf at once in lanes. Other shapes go triangle by triangle,
            // with a bounds check in front of the costlier exact test.
            if (shape.kind == PhysicsGjkKind_Box) {
                found = physics_block_box_mask(leaf->v, count, shape.a, shape.axes, shape.half_extents) != 0;
            } else {
                for (u32 lane = 0; lane < count && !found; lane++) {
                    v3 a, b, c;
                    physics_leaf_triangle(leaf, lane, &a, &b, &c);
                    v3 tlo = physics_vec3_min(physics_vec3_min(a, b), c);
                    v3 thi = physics_vec3_max(physics_vec3_max(a, b), c);
                    if (!physics_aabb_overlap(tlo, thi, lo, hi)) continue;
                    found = physics_overlap_triangle(&shape, point_sphere, a, b, c);
                }
            }
            if (found) break;
        }
        if (top == 0) break;
        at = stack[--top];
    }
    physics_scratch_end(&scope);
    return found;
}

// A node waiting to be visited, with the distance to its box stored at push time so that it can be
// rejected later without reading the node again.
struct MeshNearEntry {
    u32 node;
    f32 distance_sq;
};

// Finds the nearest triangle within max_distance, always comparing squared distances. The limit is
// inclusive, and the negated check turns away NaN as well as negative limits.
i32 physics_closest_point_mesh(const PhysicsMeshBlob* mesh, const v3* point, f32 max_distance,
                               PhysicsClosestPoint* out) {
    if (!mesh || mesh->node_count == 0 || !(max_distance >= 0.0f)) return 0;
    const PhysMeshNode* nodes = phys_mesh_nodes(mesh);
    const PhysMeshLeaf* leaves = phys_mesh_leaves(mesh);
    v3 p = *point;
    f32 best_sq = max_distance * max_distance;
    u32 slot = 0xFFFFFFFFu;
    v3 best_point = {0, 0, 0};
    TempAllocScope scope;
    MeshNearEntry* stack = (MeshNearEntry*)mesh_stack_begin(&scope, mesh, sizeof(MeshNearEntry));
    u32 top = 0;
    stack[top++] = MeshNearEntry{0, physics_point_aabb_distance_sq(p, &nodes[0])};
    while (top) {
        MeshNearEntry e = stack[--top];
        // The best distance may have dropped since this entry was pushed, so it is checked again
        // before its node is opened.
        if (e.distance_sq > best_sq) continue;
        const PhysMeshNode* n = &nodes[e.node];
        if (!mesh_is_leaf(n)) {
            u32 left = e.node + 1, right = e.node + (n->data >> 2);
            f32 dl = physics_point_aabb_distance_sq(p, &nodes[left]);
            f32 dr = physics_point_aabb_distance_sq(p, &nodes[right]);
            // The nearer child is pushed last so that it is taken first, which tends to shrink the
            // best distance before the farther one is looked at.
            if (dl <= dr) {
                stack[top++] = MeshNearEntry{right, dr};
                stack[top++] = MeshNearEntry{left, dl};
            } else {
                stack[top++] = MeshNearEntry{left, dl};
                stack[top++] = MeshNearEntry{right, dr};
            }
            continue;
        }
        const PhysMeshLeaf* leaf = &leaves[n->offset];
        for (u32 lane = 0; lane < mesh_leaf_count(n); lane++) {
            v3 a, b, c;
            physics_leaf_triangle(leaf, lane, &a, &b, &c);
            v3 tlo = physics_vec3_min(physics_vec3_min(a, b), c);
            v3 thi = physics_vec3_max(physics_vec3_max(a, b), c);
            v3 q = physics_vec3_min(physics_vec3_max(p, tlo), thi);
            // The distance to the triangle's bounds can only be too small, so a lane beyond the
            // best is skipped without the exact computation.
            if (!(physics_vec3_dist_sq(p, q) <= best_sq)) continue;
            v3 r;
            i32 bits;
            physics_triangle_closest_to_origin(&r, physics_vec3_sub(a, p), physics_vec3_sub(b, p),
                                               physics_vec3_sub(c, p), &bits);
            f32 d2 = physics_vec3_len_sq(r);
            // The first triangle may lie exactly at the limit, while later ones must be strictly
            // nearer. With max_distance = 2, a triangle at squared distance 4 is accepted, and a
            // second one at 4 does not replace it.
            if (d2 < best_sq || (slot == 0xFFFFFFFFu && d2 <= best_sq)) {
                best_sq = d2;
                slot = n->offset * PHYS_MESH_LEAF_LANES + lane;
                // The closest point was computed with p as the origin, so p is added back.
                best_point = physics_vec3_add(r, p);
            }
        }
    }
    physics_scratch_end(&scope);
    if (slot == 0xFFFFFFFFu) return 0;
    f32 distance = physics_sqrtf(best_sq);
    out->distance = distance;
    out->point = best_point;
    // The normal points from the surface to the query point, whichever way the triangle faces. A
    // point lying on the surface has no such direction and gets the zero vector.
    out->normal = distance > 0.0f ? physics_vec3_scale(physics_vec3_sub(p, best_point), 1.0f / distance) : v3{0, 0, 0};
    out->feature = (i32)phys_mesh_source_triangles(mesh)[slot];
    return 1;
}

}  // namespace QV_LEVEL_NS
