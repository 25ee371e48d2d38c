// physics_capsule_query.cpp: capsule sweeps and contacts against convex shapes, meshes and
// terrains, and the world's capsule cast and contact collection.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Sweeps a moving capsule against shapes and gathers its contacts with them. World queries walk
// the static tree, then the awake tree, and a visitor per shape moves the capsule into the shape's
// frame, picks a routine by collider kind and brings the result back to world terms. Sweeps
// advance in steps along GJK distances, and each hit shortens the range left for later triangles
// and shapes. Contacts use closest points or GJK, with a cheaper face test first for mesh
// triangles. Mesh and terrain triangles are one-sided: those whose plane has the capsule's centre
// behind it are dropped.
constexpr f32 CAPSULE_SLOP = 0.005f;
// Width of the band above the target distance in which a sweep counts as arrived. Without it the
// steps could creep towards the target and use up the iterations.
constexpr f32 CAPSULE_TOLERANCE = 0.00125f;
// Core distance at or below which a sweep that starts inside the radii still reports a hit at
// fraction 0.
constexpr f32 CAPSULE_START_CONTACT = 0.01f;
constexpr f32 CAPSULE_NORMAL_CHECK = 1.1920929e-5f;
// A sweep that has not settled after this many steps reports a miss.
constexpr u32 CAPSULE_ITERATIONS = 20;
// Squared lengths up to this value are taken as length 0 before any square root.
constexpr f32 CAPSULE_TINY_SQ = 1.17549435e-35f;
// Compared with the squared length of an unnormalised triangle normal, which is four times the
// squared area; smaller triangles get no face test.
constexpr f32 CAPSULE_DEGENERATE = 1.1920929e-7f;

// ---- Sweeps ----

PhysicsSweepResult physics_capsule_sweep_convex(const PhysicsDistanceProxy* a, f32 ra, const v3* b_points, u32 b_count,
                                                f32 rb, v3 translation, f32 max, u32 start_flag) {
    // At most two points are used; a single point is doubled, so a sphere becomes a segment of
    // zero length.
    v3 start[2] = {b_points[0], b_points[b_count > 1 ? 1 : 0]};
    v3 moved[2] = {start[0], start[1]};
    PhysicsDistanceProxy b = {moved, 2, 0.0f, nullptr};
    PhysicsSimplexCache cache = {};
    // The proxies carry no radius, so the radii enter here as the core distance to stop at, a slop
    // short of touching. Radii 0 and 0.5 give 0.495. The lower bound keeps the cores apart even
    // when both radii are 0.
    f32 target = physics_maxf(CAPSULE_SLOP, ra + rb - CAPSULE_SLOP);
    f32 t = 0.0f;
    for (u32 i = 0; i < CAPSULE_ITERATIONS; i++) {
        PhysicsGjkOutput gjk;
        physics_gjk_distance(&gjk, a, &b, &cache);
        f32 dist = gjk.distance;
        v3 n = gjk.normal;
        if (dist < target + CAPSULE_TOLERANCE) {
            if (i > 0) {
                // After a step, arrival counts only with a normal of unit length or with cores
                // that meet; any other normal cannot be relied on, and the sweep reports a miss.
                if (dist <= 0.0f || physics_absf(1.0f - physics_vec3_dot(n, n)) < CAPSULE_NORMAL_CHECK)
                    return PhysicsSweepResult{1, t};
                return PhysicsSweepResult{0, 0.0f};
            }
            // Close at the very start. Without start_flag, or with the cores nearly touching, this
            // is a hit at fraction 0, which the world cast ignores.
            if (!start_flag || dist <= CAPSULE_START_CONTACT) return PhysicsSweepResult{1, 0.0f};
            // Otherwise the goal is moved to a slop nearer than the present distance, so a capsule
            // that starts slightly sunk in can slide or leave, yet is stopped if it goes deeper.
            // Starting at 0.3 with a target of 0.495, the new target is 0.295.
            target = dist - CAPSULE_SLOP;
        }
        f32 v = physics_vec3_dot(n, translation);
        // The normal points from the shape to the capsule, so only a negative product closes the
        // gap. The negated form also turns a NaN into a miss.
        if (!(v < 0.0f)) return PhysicsSweepResult{0, 0.0f};
        // The largest step that cannot pass the target, since the gap shrinks no faster than along
        // the normal. With dist 2, target 0.495 and v -10, t grows by 0.1505.
        t += (target - dist) / v;
        // A hit found by stepping is strictly below max, so a later shape at an equal fraction
        // never replaces an earlier one.
        if (!(t < max)) return PhysicsSweepResult{0, 0.0f};
        // Positions are rebuilt from the start points instead of moved on from the last step, so
        // rounding does not add up.
        for (u32 k = 0; k < 2; k++) moved[k] = physics_vec3_add(start[k], physics_vec3_scale(translation, t));
    }
    return PhysicsSweepResult{0, 0.0f};
}

// The three edge tests of a point projected onto the triangle's plane (n the unnormalised normal).
static u32 capsule_inside_triangle(v3 p0, v3 p1, v3 p2, v3 n, v3 q) {
    // Each cross product must point to the same side as n. For (0,0,0), (1,0,0), (0,1,0) and q
    // (0.2,0.2,0) the products are 0.2, 0.6 and 0.2, so q is inside; a point on an edge gives 0
    // and counts as inside.
    return physics_vec3_dot(physics_vec3_cross(physics_vec3_sub(p1, p0), physics_vec3_sub(q, p0)), n) >= 0.0f &&
           physics_vec3_dot(physics_vec3_cross(physics_vec3_sub(p2, p1), physics_vec3_sub(q, p1)), n) >= 0.0f &&
           physics_vec3_dot(physics_vec3_cross(physics_vec3_sub(p0, p2), physics_vec3_sub(q, p2)), n) >= 0.0f;
}

// Not normalised: its length is twice the area, and the winding p0, p1, p2 decides which side is
// the front. Callers divide by the length or its square where they need true distances.
static v3 capsule_triangle_normal(v3 p0, v3 p1, v3 p2) {
    return physics_vec3_cross(physics_vec3_sub(p1, p0), physics_vec3_sub(p2, p0));
}

// Returns 1 when the sweep can be left out: the capsule does not approach the plane, both ends are
// in front of it, and the nearer end lies over the face. GJK would find the same face normal and
// report a miss, only at greater cost. 0 means undecided, not a hit.
u32 physics_capsule_sweep_skip_triangle(v3 p0, v3 p1, v3 p2, v3 a, v3 b, v3 d) {
    v3 n = capsule_triangle_normal(p0, p1, p2);
    f32 nn = physics_vec3_dot(n, n);
    if (!(nn >= CAPSULE_DEGENERATE) || physics_vec3_dot(d, n) < 0.0f) return 0;
    f32 da = physics_vec3_dot(physics_vec3_sub(a, p0), n), db = physics_vec3_dot(physics_vec3_sub(b, p0), n);
    f32 u = physics_minf(da, db);
    // u is the height times the length of n, so comparing squares avoids a square root. The factor
    // is 0.01125 squared, which equals CAPSULE_START_CONTACT plus CAPSULE_TOLERANCE: closer
    // capsules must go through the sweep, which may report a hit at 0.
    if (!(u > 0.0f) || !(u * u > nn * 0.00012656249f)) return 0;
    v3 end = da <= db ? a : b;
    // Projects the nearer end onto the plane. Dividing by nn covers both the length inside u and
    // the length of n.
    v3 q = physics_vec3_sub(end, physics_vec3_scale(n, u / nn));
    return capsule_inside_triangle(p0, p1, p2, n, q);
}

// One triangle (world points of the shape's frame) swept against the capsule, relative to p0.
static PhysicsSweepResult capsule_sweep_triangle(v3 p0, v3 p1, v3 p2, const CapsuleSegment* capsule, v3 d, f32 max,
                                                 u32 skip_test) {
    // Moving the triangle and the capsule to p0 keeps the coordinates small, so GJK loses less
    // precision far from the shape's origin. The fraction is unaffected by the shift.
    v3 tri[3] = {{0, 0, 0}, physics_vec3_sub(p1, p0), physics_vec3_sub(p2, p0)};
    v3 ends[2] = {physics_vec3_sub(capsule->point_a, p0), physics_vec3_sub(capsule->point_b, p0)};
    if (skip_test && physics_capsule_sweep_skip_triangle(tri[0], tri[1], tri[2], ends[0], ends[1], d))
        return PhysicsSweepResult{0, 0.0f};
    PhysicsDistanceProxy a = {tri, 3, 0.0f, nullptr};
    return physics_capsule_sweep_convex(&a, 0.0f, ends, 2, capsule->radius, d, max, capsule->radius > 0.0f);
}

// The padding is the same on both sides, so the centre is also the midpoint of the segment. The
// one-sided tests of the sweeps rely on that.
static void capsule_box(const CapsuleSegment* capsule, v3* centre, v3* half) {
    v3 r = {capsule->radius, capsule->radius, capsule->radius};
    v3 lo = physics_vec3_sub(physics_vec3_min(capsule->point_a, capsule->point_b), r);
    v3 hi = physics_vec3_add(physics_vec3_max(capsule->point_a, capsule->point_b), r);
    *centre = physics_vec3_scale(physics_vec3_add(lo, hi), 0.5f);
    *half = physics_vec3_scale(physics_vec3_sub(hi, lo), 0.5f);
}

// The swept centre box grown by the half extents.
static void capsule_swept_box(v3 c, v3 e, v3 d, f32 best, v3* lo, v3* hi) {
    // With centre x 0, half extent 0.5, d.x 10 and best 0.2, the box spans x from -0.5 to 2.5. A
    // smaller best gives a smaller box, which is how a hit prunes the rest of the mesh.
    v3 end = physics_vec3_add(c, physics_vec3_scale(d, best));
    *lo = physics_vec3_sub(physics_vec3_min(c, end), e);
    *hi = physics_vec3_add(physics_vec3_max(c, end), e);
}

// Opens the scratch scope but does not close it: the caller must call physics_scratch_end on every
// way out, and may not use the stack afterwards. One entry per level is enough because a descent
// pushes just one child per inner node.
static u32* capsule_mesh_stack(TempAllocScope* scope, const PhysicsMeshBlob* mesh) {
    Allocator scratch = physics_scratch_begin(scope, nullptr);
    return (u32*)scratch.alloc(scratch.user, sizeof(u32) * ((u64)mesh->depth + 1), 4, 0);
}

// Coordinates are stored in rows of eight, one row per corner and axis. Corner 1 of lane 2 is read
// from v[26], v[34] and v[42].
static v3 capsule_leaf_point(const PhysMeshLeaf* leaf, u32 corner, u32 lane) {
    return v3{leaf->v[(3 * corner) * 8 + lane], leaf->v[(3 * corner + 1) * 8 + lane],
              leaf->v[(3 * corner + 2) * 8 + lane]};
}

// The lane tests of the mesh sweep for one triangle: its box meets the swept box, the capsule's box
// centre is not behind it, and it is not a face the capsule leaves from well in front.
static u32 capsule_sweep_lane_survives(v3 p0, v3 p1, v3 p2, const CapsuleSegment* capsule, v3 c, v3 d, v3 lo, v3 hi,
                                       f32 thr) {
    v3 tmin = physics_vec3_min(physics_vec3_min(p0, p1), p2), tmax = physics_vec3_max(physics_vec3_max(p0, p1), p2);
    if (!physics_aabb_overlap(tmin, tmax, lo, hi)) return 0;
    v3 n = capsule_triangle_normal(p0, p1, p2);
    // A degenerate triangle has a zero normal and passes this test, so it is left to GJK.
    if (!(physics_vec3_dot(physics_vec3_sub(c, p0), n) >= 0.0f)) return 0;
    f32 u = physics_minf(physics_vec3_dot(physics_vec3_sub(capsule->point_a, p0), n),
                         physics_vec3_dot(physics_vec3_sub(capsule->point_b, p0), n));
    // With both ends at least thr in front and no motion towards the plane, the distance can never
    // fall to the sweep's target, so the triangle is dropped wherever the ends lie beside it.
    u32 leaving = physics_vec3_dot(d, n) >= 0.0f && u > 0.0f && u * u >= physics_vec3_dot(n, n) * thr * thr;
    return !leaving;
}

// Expects the capsule and d in the mesh's frame. Without a hit the fraction is max, so callers
// have to check hit first.
PhysicsSweepResult physics_capsule_sweep_mesh(const PhysicsMeshBlob* mesh, const CapsuleSegment* capsule, v3 d,
                                              f32 max) {
    PhysicsSweepResult result = {0, max};
    if (!mesh || mesh->node_count == 0) return result;
    const PhysMeshNode* nodes = phys_mesh_nodes(mesh);
    const PhysMeshLeaf* leaves = phys_mesh_leaves(mesh);
    v3 c, e, lo, hi;
    capsule_box(capsule, &c, &e);
    f32 best = max;
    capsule_swept_box(c, e, d, best, &lo, &hi);
    // Twice CAPSULE_TOLERANCE above the distance at which the triangle sweep stops, so rounding
    // does not drop a triangle that could be hit. A radius of 0.5 gives 0.4975.
    f32 thr = physics_maxf(CAPSULE_SLOP, capsule->radius - CAPSULE_SLOP) + 0.0025f;
    v3 ad = physics_vec3_abs(d);
    TempAllocScope scope;
    u32* stack = capsule_mesh_stack(&scope, mesh);
    u32 top = 0, at = 0;
    for (;;) {
        const PhysMeshNode* n = &nodes[at];
        // Growing the node by the capsule's half extents lets the moving box be tested as a
        // segment traced by its centre.
        v3 glo = physics_vec3_sub(n->lower, e), ghi = physics_vec3_add(n->upper, e);
        if (physics_aabb_overlap(glo, ghi, lo, hi) && physics_segment_aabb_axes(glo, ghi, c, d, ad)) {
            if ((n->data & 3u) != 3u) {
                // The low two bits hold the split axis, or 3 for a leaf; the rest is the offset to
                // the right child, while the left child follows directly. At node 10 with data 22
                // the axis is 2, the left child 11 and the right child 15.
                u32 left = at + 1, right = at + (n->data >> 2);
                i32 left_first = physics_vec3_component(d, n->data & 3u) > 0.0f;
                // The child met first along d is visited at once and the other is stacked. An
                // early hit shrinks lo and hi, and the stacked node is tested against the smaller
                // box when popped.
                stack[top++] = left_first ? right : left;
                at = left_first ? left : right;
                continue;
            }
            const PhysMeshLeaf* leaf = &leaves[n->offset];
            u32 count = n->data >> 2;
            for (u32 lane = 0; lane < count && lane < PHYS_MESH_LEAF_LANES; lane++) {
                v3 p0 = capsule_leaf_point(leaf, 0, lane), p1 = capsule_leaf_point(leaf, 1, lane),
                   p2 = capsule_leaf_point(leaf, 2, lane);
                if (!capsule_sweep_lane_survives(p0, p1, p2, capsule, c, d, lo, hi, thr)) continue;
                PhysicsSweepResult r = capsule_sweep_triangle(p0, p1, p2, capsule, d, best, 1);
                if (!r.hit) continue;
                result = r;
                // best is both the limit for the next triangle and the length of the swept box;
                // updating one without the other would lose pruning.
                best = r.fraction;
                capsule_swept_box(c, e, d, best, &lo, &hi);
            }
        }
        if (top == 0) break;
        at = stack[--top];
    }
    physics_scratch_end(&scope);
    return result;
}

// State handed through the terrain walk to its cell callback. c is the centre of the capsule's box
// for the one-sided test, and fraction holds a hit only when hit is set.
struct PhysicsCapsuleTerrainSweep {
    const TerrainCollider* terrain;
    const CapsuleSegment* capsule;
    v3 d;
    v3 c;
    u32 hit;
    f32 fraction;
};

// Tests up to two triangles of a cell, chosen by the low two bits of tris. The returned fraction
// is the new limit for the walk: lowered by a hit, otherwise handed back as it came.
f32 physics_capsule_sweep_terrain_cell(void* state, i32 row, i32 col, u32 tris, f32 fraction) {
    PhysicsCapsuleTerrainSweep* s = (PhysicsCapsuleTerrainSweep*)state;
    for (u32 half = 0; half < 2; half++) {
        if (!(tris & (1u << half))) continue;
        v3 p0, p1, p2;
        physics_terrain_triangle(s->terrain, physics_terrain_triangle_index(s->terrain, row, col, half), &p0, &p1, &p2);
        if (physics_vec3_dot(physics_vec3_sub(s->c, p0), capsule_triangle_normal(p0, p1, p2)) < 0.0f) continue;
        PhysicsSweepResult r = capsule_sweep_triangle(p0, p1, p2, s->capsule, s->d, fraction, 0);
        if (!r.hit) continue;
        s->hit = 1;
        s->fraction = r.fraction;
        fraction = r.fraction;
    }
    return fraction;
}

PhysicsSweepResult physics_capsule_sweep_terrain(const TerrainCollider* terrain, const CapsuleSegment* capsule, v3 d,
                                                 f32 max) {
    PhysicsCapsuleTerrainSweep s = {terrain, capsule, d, {}, 0, max};
    v3 e;
    // Fills s.c, which the cell callback reads, so it has to run before the walk.
    capsule_box(capsule, &s.c, &e);
    f32 end = physics_terrain_sweep_walk(terrain, s.c, d, e, max, physics_capsule_sweep_terrain_cell, &s);
    return PhysicsSweepResult{s.hit, s.hit ? s.fraction : end};
}

// The capsule and d must already be in the shape's frame. On a miss the fraction differs by kind,
// 0 for convex shapes and max for a mesh, so it means nothing unless hit is set.
PhysicsSweepResult physics_capsule_sweep_shape(PhysicsWorld* world, u32 shape, const CapsuleSegment* capsule, v3 d,
                                               f32 max) {
    const PhysicsShapeRecord* s = &world->shapes[shape];
    switch (s->kind) {
        case ColliderType_Sphere:
        case ColliderType_Capsule:
        case ColliderType_Box:
        case ColliderType_Hull: {
            f32 room[6];
            ShapeSupport support;
            physics_shape_support(&support, world, shape, room);
            // The shape's radius is passed to the sweep separately, so the proxy's own stays 0 and
            // is not counted twice.
            PhysicsDistanceProxy a = {support.points, support.count, 0.0f,
                                      support.hull ? &support.hull->view : nullptr};
            v3 ends[2] = {capsule->point_a, capsule->point_b};
            return physics_capsule_sweep_convex(&a, support.radius, ends, 2, capsule->radius, d, max,
                                                capsule->radius > 0.0f);
        }
        case ColliderType_Terrain:
            return physics_capsule_sweep_terrain(
                &((const PhysicsTerrainEntry*)world->terrains)[s->geometry[0]].collider, capsule, d, max);
        case ColliderType_TriMesh:
            return physics_capsule_sweep_mesh((const PhysicsMeshBlob*)(uintptr_t)world->geometry_refs[s->geometry[0]],
                                              capsule, d, max);
        default:
            return PhysicsSweepResult{0, 0.0f};
    }
}

// ---- Contacts ----

u32 physics_capsule_contact_segment(v3 s0, v3 s1, f32 radius, const CapsuleSegment* capsule, PhysicsContactPoint* out) {
    f32 reach = radius + capsule->radius;
    v3 s, q;
    physics_segment_closest_points(s0, s1, capsule->point_a, capsule->point_b, &s, &q);
    v3 gap = physics_vec3_sub(q, s);
    f32 gap_sq = physics_vec3_dot(gap, gap);
    // Example: radii 0.5 and 0.3 reach 0.8, so cores 0.6 apart give a depth of 0.2.
    f32 dist = gap_sq <= CAPSULE_TINY_SQ ? 0.0f : physics_sqrtf(gap_sq);
    if (!(dist <= reach)) return 0;
    v3 normal;
    // The cores practically cross, so the gap gives no reliable direction. Any perpendicular of
    // the capsule's axis serves instead, or straight up if the axis is too short, and the depth
    // becomes the full reach.
    if (dist < CAPSULE_SLOP) {
        v3 axis = physics_vec3_sub(capsule->point_b, capsule->point_a);
        f32 axis_sq = physics_vec3_dot(axis, axis);
        f32 length = axis_sq <= CAPSULE_TINY_SQ ? 0.0f : physics_sqrtf(axis_sq);
        normal = length <= CAPSULE_SLOP ? v3{0, 1, 0} : physics_perpendicular(physics_vec3_scale(axis, 1.0f / length));
        dist = 0.0f;
    } else {
        normal = physics_vec3_scale(gap, 1.0f / dist);
    }
    *out = PhysicsContactPoint{normal, reach - dist, s, -1};
    return 1;
}

// GJK between a point set (A) and the capsule's segment (B): a contact when the cores are apart by
// no more than the capsule's radius.
static u32 capsule_contact_points(const PhysicsDistanceProxy* a, const CapsuleSegment* capsule, i32 feature,
                                  PhysicsContactPoint* out) {
    v3 ends[2] = {capsule->point_a, capsule->point_b};
    PhysicsDistanceProxy b = {ends, 2, 0.0f, nullptr};
    PhysicsSimplexCache cache = {};
    PhysicsGjkOutput gjk;
    physics_gjk_distance(&gjk, a, &b, &cache);
    // Cores that meet yield no contact here, since a zero distance has no direction to separate
    // along. The contact point lies on the point set, and the normal runs from there to the
    // capsule.
    if (gjk.distance == 0.0f || !(gjk.distance <= capsule->radius)) return 0;
    *out = PhysicsContactPoint{gjk.normal, capsule->radius - gjk.distance, gjk.point_a, feature};
    return 1;
}

u32 physics_capsule_contact_hull(const HullView* hull, const CapsuleSegment* capsule, PhysicsContactPoint* out) {
    PhysicsDistanceProxy a = {hull->vertices, hull->vertex_count, 0.0f, hull};
    return capsule_contact_points(&a, capsule, -1, out);
}

static u32 capsule_contact_triangle_gjk(v3 p0, v3 p1, v3 p2, const CapsuleSegment* capsule, i32 feature,
                                        PhysicsContactPoint* out) {
    v3 tri[3] = {p0, p1, p2};
    PhysicsDistanceProxy a = {tri, 3, 0.0f, nullptr};
    return capsule_contact_points(&a, capsule, feature, out);
}

// Returns 0 when undecided, 1 for certainly no contact and 2 when out has been filled. Only a
// capsule wholly in front whose nearer end projects into the triangle is settled as a contact;
// edges, corners and tiny triangles are left to GJK.
u32 physics_capsule_contact_triangle_face(v3 p0, v3 p1, v3 p2, v3 a, v3 b, f32 r, PhysicsContactPoint* out) {
    v3 n = capsule_triangle_normal(p0, p1, p2);
    f32 nn = physics_vec3_dot(n, n);
    if (!(nn >= CAPSULE_DEGENERATE)) return 0;
    f32 da = physics_vec3_dot(physics_vec3_sub(a, p0), n), db = physics_vec3_dot(physics_vec3_sub(b, p0), n);
    f32 u = physics_minf(da, db);
    if (!(u > 0.0f)) return 0;
    f32 length = physics_sqrtf(nn);
    f32 h = u / length;
    // Beyond the radius plus the tolerance even the plane is out of reach. Heights between r and
    // that limit return 0, so GJK decides the borderline. With r 0.5, a height of 0.4 goes on to a
    // depth of 0.1.
    if (h > r + CAPSULE_TOLERANCE) return 1;
    if (h > r) return 0;
    v3 end = da <= db ? a : b;
    v3 q = physics_vec3_sub(end, physics_vec3_scale(n, u / nn));
    if (!capsule_inside_triangle(p0, p1, p2, n, q)) return 0;
    *out = PhysicsContactPoint{physics_vec3_scale(n, 1.0f / length), r - h, q, -1};
    return 2;
}

// The contact of one one-sided triangle: none when the capsule's midpoint is behind it.
static u32 capsule_contact_triangle(v3 p0, v3 p1, v3 p2, const CapsuleSegment* capsule, v3 mid, i32 feature,
                                    u32 face_first, PhysicsContactPoint* out) {
    if (physics_vec3_dot(physics_vec3_sub(mid, p0), capsule_triangle_normal(p0, p1, p2)) < 0.0f) return 0;
    if (face_first) {
        u32 face =
            physics_capsule_contact_triangle_face(p0, p1, p2, capsule->point_a, capsule->point_b, capsule->radius, out);
        if (face == 1) return 0;
        if (face == 2) {
            // The face test knows no triangle number and writes -1, so the real one is set here.
            out->feature = feature;
            return 1;
        }
    }
    return capsule_contact_triangle_gjk(p0, p1, p2, capsule, feature, out);
}

static v3 capsule_mid(const CapsuleSegment* capsule) {
    return physics_vec3_scale(physics_vec3_add(capsule->point_a, capsule->point_b), 0.5f);
}

// Writes at most max contacts in the mesh's frame, with the source triangle as feature. They come
// in tree order, not by depth, so a full buffer need not hold the deepest ones.
u32 physics_capsule_contacts_mesh(const PhysicsMeshBlob* mesh, const CapsuleSegment* capsule, PhysicsContactPoint* out,
                                  u32 max) {
    if (max == 0 || !mesh || mesh->node_count == 0) return 0;
    const PhysMeshNode* nodes = phys_mesh_nodes(mesh);
    const PhysMeshLeaf* leaves = phys_mesh_leaves(mesh);
    const u32* sources = phys_mesh_source_triangles(mesh);
    v3 c, e;
    capsule_box(capsule, &c, &e);
    v3 lo = physics_vec3_sub(c, e), hi = physics_vec3_add(c, e), mid = capsule_mid(capsule);
    TempAllocScope scope;
    u32* stack = capsule_mesh_stack(&scope, mesh);
    u32 top = 0, at = 0, count = 0;
    for (;;) {
        const PhysMeshNode* n = &nodes[at];
        if (physics_aabb_overlap(n->lower, n->upper, lo, hi)) {
            if ((n->data & 3u) != 3u) {
                // All overlapping nodes have to be seen, so the children need no near-to-far order
                // as in the sweep.
                stack[top++] = at + (n->data >> 2);
                at = at + 1;
                continue;
            }
            const PhysMeshLeaf* leaf = &leaves[n->offset];
            u32 lanes = n->data >> 2;
            for (u32 first = 0; first < lanes; first += PHYS_LANES) {
                // Tests PHYS_LANES triangles at once and returns a bit for each. The inner loop
                // also stops at lanes, so unused slots of a partly filled leaf are not read.
                u32 mask = physics_mesh_leaf_box_test(leaf, first, c, e);
                for (u32 l = 0; l < PHYS_LANES && first + l < lanes; l++) {
                    if (!(mask & (1u << l))) continue;
                    u32 lane = first + l;
                    i32 source = (i32)sources[n->offset * PHYS_MESH_LEAF_LANES + lane];
                    if (!capsule_contact_triangle(capsule_leaf_point(leaf, 0, lane), capsule_leaf_point(leaf, 1, lane),
                                                  capsule_leaf_point(leaf, 2, lane), capsule, mid, source, 1,
                                                  &out[count]))
                        continue;
                    // Leaving as soon as the buffer is full keeps out[count] in range; this exit
                    // has to close the scratch scope itself.
                    if (++count == max) {
                        physics_scratch_end(&scope);
                        return count;
                    }
                }
            }
        }
        if (top == 0) break;
        at = stack[--top];
    }
    physics_scratch_end(&scope);
    return count;
}

u32 physics_capsule_contacts_terrain(const TerrainCollider* terrain, const CapsuleSegment* capsule,
                                     PhysicsContactPoint* out, u32 max) {
    if (max == 0) return 0;
    v3 c, e;
    capsule_box(capsule, &c, &e);
    aabb box = {physics_vec3_sub(c, e), physics_vec3_add(c, e)};
    v3 mid = capsule_mid(capsule);
    // The box is aligned with the terrain's own axes, hence unit rows.
    const v3 rows[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    TempAllocScope scope;
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    TerrainCellIter iter;
    TerrainTriangleBatch* batch = (TerrainTriangleBatch*)scratch.alloc(scratch.user, sizeof *batch, 16, 0);
    u32 count = 0;
    if (physics_terrain_iter_init(&iter, terrain, &box, &scratch)) {
        while (count < max && physics_terrain_iter_next(&iter, batch)) {
            u32 mask = physics_tri_batch_overlap_box(batch, c, rows, e);
            for (u32 t = 0; t < batch->count && count < max; t++) {
                if (!(mask & (1u << t))) continue;
                v3 p[3];
                physics_terrain_batch_get(batch, t, p);
                // Adds 0 or 1, and an entry that is not counted is overwritten by the next
                // contact. The loop conditions keep count below max at this point. Face tests are
                // off, so each triangle goes to GJK.
                count += capsule_contact_triangle(p[0], p[1], p[2], capsule, mid, (i32)batch->tri[t], 0, &out[count]);
            }
        }
    }
    physics_scratch_end(&scope);
    return count;
}

// The capsule, given relative to `position`, in the frame (shape_position, unit shape_rotation).
static CapsuleSegment capsule_in_frame(const CapsuleSegment* capsule, v3 position, v3 shape_position,
                                       quat shape_rotation) {
    // The conjugate undoes the rotation only for a unit quaternion. The two positions are
    // subtracted first, so large world coordinates cancel before the small capsule points are
    // added.
    quat inv = physics_quat_conj(shape_rotation);
    v3 offset = physics_vec3_sub(position, shape_position);
    return CapsuleSegment{physics_quat_rotate_unit(inv, physics_vec3_add(offset, capsule->point_a)),
                          physics_quat_rotate_unit(inv, physics_vec3_add(offset, capsule->point_b)), capsule->radius};
}

// Contacts are written in the shape's frame; the caller turns them back to world space. Convex
// shapes give at most one, meshes and terrains up to room.
u32 physics_capsule_contacts_shape(PhysicsWorld* world, u32 shape, v3 shape_position, quat shape_rotation,
                                   v3 query_position, const CapsuleSegment* capsule, PhysicsContactPoint* out,
                                   u32 room) {
    if (room == 0) return 0;
    CapsuleSegment local = capsule_in_frame(capsule, query_position, shape_position, shape_rotation);
    const PhysicsShapeRecord* s = &world->shapes[shape];
    switch (s->kind) {
        case ColliderType_Sphere:
        case ColliderType_Capsule: {
            f32 room_points[6];
            ShapeSupport support;
            physics_shape_support(&support, world, shape, room_points);
            // With a single support point both ends are the same, and the test becomes one against
            // a sphere.
            return physics_capsule_contact_segment(support.points[0], support.points[support.count - 1], support.radius,
                                                   &local, out);
        }
        case ColliderType_Box:
        case ColliderType_Hull:
            return physics_capsule_contact_hull(&world->hull_cache[s->hull_entry].view, &local, out);
        case ColliderType_Terrain:
            return physics_capsule_contacts_terrain(
                &((const PhysicsTerrainEntry*)world->terrains)[s->geometry[0]].collider, &local, out, room);
        case ColliderType_TriMesh:
            return physics_capsule_contacts_mesh(
                (const PhysicsMeshBlob*)(uintptr_t)world->geometry_refs[s->geometry[0]], &local, out, room);
        default:
            return 0;
    }
}

// ---- World callbacks and queries ----

f32 physics_world_cast_capsule_visit(f32 fraction, u32 proxy, u64 shape, void* context) {
    (void)proxy;
    PhysicsCapsuleCastContext* c = (PhysicsCapsuleCastContext*)context;
    u32 index = (u32)shape;
    v3 position;
    quat rotation;
    if (!physics_world_shape_visit(c->world, index, c->filter, c->callback, c->user, &position, &rotation))
        return c->fraction;
    CapsuleSegment local = capsule_in_frame(c->capsule, c->position, position, rotation);
    // A direction is only rotated, not shifted. Rotation keeps lengths, so the fraction found in
    // the shape's frame holds in the world too.
    v3 d = physics_quat_rotate_unit(physics_quat_conj(rotation), c->translation);
    PhysicsSweepResult r = physics_capsule_sweep_shape(c->world, index, &local, d, fraction);
    // A capsule that starts touching a shape is not stopped by it.
    if (r.hit && r.fraction != 0.0f) c->fraction = r.fraction;
    return c->fraction;
}

// Returns 0 to stop the tree query once the output is full. A shape turned down by the filter
// returns 1, so the search goes on.
u32 physics_world_collect_capsule_visit(u32 proxy, u64 shape, void* context) {
    (void)proxy;
    PhysicsCapsuleCollectContext* c = (PhysicsCapsuleCollectContext*)context;
    u32 index = (u32)shape;
    v3 position;
    quat rotation;
    if (!physics_world_shape_visit(c->world, index, c->filter, c->callback, c->user, &position, &rotation)) return 1;
    // Passing the room left bounds n, so the loop below cannot write past max. The scratch buffer
    // is reused for each shape.
    u32 n = physics_capsule_contacts_shape(c->world, index, position, rotation, c->position, c->capsule, c->scratch,
                                           c->max - c->count);
    PhysicsShapeRef ref = physics_world_shape_ref(c->world, index);
    for (u32 i = 0; i < n; i++) {
        const PhysicsContactPoint* p = &c->scratch[i];
        // Normals are only rotated, while points are also moved by the shape's position. Depth and
        // feature do not depend on the frame.
        c->output[c->count++] =
            PhysicsQueryContact{ref, physics_quat_rotate_unit(rotation, p->normal), p->depth,
                                physics_vec3_add(physics_quat_rotate_unit(rotation, p->point), position), p->feature};
    }
    return c->count < c->max;
}

static i32 capsule_query_accepts(const char* operation, const v3* position, const CapsuleSegment* capsule,
                                 const v3* translation) {
    // Has to come first, because the checks below take addresses inside the capsule.
    if (!capsule) {
        PHYSICS_LOG(OS_LOG_ERROR, "%: a capsule", fmt_arg(operation));
        return 0;
    }
    return physics_world_query_accepts(operation, &capsule->point_a, &capsule->point_b, nullptr, &capsule->radius,
                                       nullptr) &&
           physics_world_query_accepts(operation, position, translation, nullptr, nullptr, nullptr);
}

// The capsule's world box at the position.
static aabb capsule_world_box(v3 position, const CapsuleSegment* capsule) {
    v3 c, e;
    capsule_box(capsule, &c, &e);
    c = physics_vec3_add(c, position);
    return aabb{physics_vec3_sub(c, e), physics_vec3_add(c, e)};
}

// Returns the number of contacts written, 0 also for refused input. Static shapes are collected
// first, so if they fill the buffer the awake ones are not looked at.
u32 physics_world_collect_capsule(::PhysicsWorld* handle, v3 position, const CapsuleSegment* capsule, u64 filter,
                                  PhysicsShapeFilterFn callback, void* user, PhysicsQueryContact* results,
                                  u32 capacity) {
    PhysicsWorld* world = physics_world_of(handle);
    if (!world || capacity == 0 || !results) return 0;
    if (!capsule_query_accepts("physics_world_collect_capsule", &position, capsule, nullptr)) return 0;
    TempAllocScope scope;
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    PhysicsCapsuleCollectContext c = {world, filter, callback, user, position, capsule, results, nullptr, capacity, 0};
    // A single shape can fill the whole output, so the scratch buffer gets the same capacity.
    c.scratch = (PhysicsContactPoint*)scratch.alloc(scratch.user, sizeof(PhysicsContactPoint) * (u64)capacity, 16, 0);
    aabb box = capsule_world_box(position, capsule);
    u64 mask = physics_filter_tree_mask(filter);
    physics_tree_query_aabb(&world->static_tree, box, mask, 0, physics_world_collect_capsule_visit, &c);
    if (c.count < c.max)
        physics_tree_query_aabb(&world->awake_tree, box, mask, 0, physics_world_collect_capsule_visit, &c);
    physics_scratch_end(&scope);
    return c.count;
}

// Returns the fraction of translation the capsule can travel: 1 if nothing stops it, 0 if the
// world or the input is refused.
f32 physics_world_cast_capsule(::PhysicsWorld* handle, v3 position, const CapsuleSegment* capsule, v3 translation,
                               u64 filter, PhysicsShapeFilterFn callback, void* user) {
    PhysicsWorld* world = physics_world_of(handle);
    if (!world || !capsule_query_accepts("physics_world_cast_capsule", &position, capsule, &translation)) return 0.0f;
    PhysicsCapsuleCastContext c = {world, filter, callback, user, position, translation, capsule, 1.0f};
    aabb box = capsule_world_box(position, capsule);
    v3 centre = phys_tree_box_centre(box.min, box.max);
    v3 half = physics_vec3_scale(physics_vec3_sub(box.max, box.min), 0.5f);
    u64 mask = physics_filter_tree_mask(filter);
    physics_tree_cast(&world->static_tree, centre, half, translation, 1.0f, mask, 0, physics_world_cast_capsule_visit,
                      &c);
    // The second cast starts from the fraction left by the first, so awake shapes can only shorten
    // the path.
    if (c.fraction > 0.0f)
        physics_tree_cast(&world->awake_tree, centre, half, translation, c.fraction, mask, 0,
                          physics_world_cast_capsule_visit, &c);
    return c.fraction;
}

}  // namespace QV_LEVEL_NS
