// The collision unit's triangle contacts: spheres, capsules and hulls against one triangle over
// its face, edges and corners, the back side, the separating-axis cache and the capacity limits.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "engine/physics/physics_hull_test_util.h"
#include "engine/physics_collision/physics_vec.h"
#include "engine/physics_collision/triangle_contact.h"
#include "support/test_arena.h"

namespace {

// A tolerance of 0 is allowed and demands equal components.
void tc_expect_v3(v3 got, v3 want, f32 tolerance, const char* what) {
    EXPECT_NEAR(got.x, want.x, tolerance) << what;
    EXPECT_NEAR(got.y, want.y, tolerance) << what;
    EXPECT_NEAR(got.z, want.z, tolerance) << what;
}

// contact.points refers to this object's own array, so a copy would still write into the original.
// Build it in place and keep it alive while the contact is read.
struct TcOutput {
    PhysicsManifoldPoint points[8];
    PhysicsTriangleContact contact;
    explicit TcOutput(u32 capacity) {
        contact = PhysicsTriangleContact{};
        // The limit the generator is told, not the array's size; it must not exceed the 8 points
        // stored here.
        contact.capacity = capacity;
        contact.points = points;
        contact.count = 99;  // every generator clears it first
    }
};

}  // namespace

// Triangle (0,0,0), (2,0,0), (0,2,0) facing +z; spheres of radius 0.5, margin 0.02.
TEST(TriangleContact, spheres_by_region_with_points_on_the_triangle) {
    const v3 a = {0, 0, 0}, b = {2, 0, 0}, c = {0, 2, 0};
    struct Case {
        const char* what;
        v3 centre;
        f32 radius;
        u32 capacity;
        u32 count;
        // As the cases show: 0 for no contact, 1 for the face, 3 to 5 for edges a-b, b-c and c-a,
        // 6 to 8 for corners a, b and c. The hull cases further down add 2, where the triangle is
        // clipped to a hull face.
        u8 feature;
        v3 on_triangle;
    };
    const Case cases[] = {
        {"face 0.015 apart", {0.5f, 0.5f, 0.515f}, 0.5f, 1, 1, 1, {0.5f, 0.5f, 0}},
        {"face 0.025 apart", {0.5f, 0.5f, 0.525f}, 0.5f, 1, 0, 0, {}},
        {"0.01 behind the plane, whatever the radius", {0.5f, 0.5f, -0.01f}, 5.0f, 1, 0, 0, {}},
        {"corner a", {-0.3f, -0.3f, 0.1f}, 0.5f, 1, 1, 6, {0, 0, 0}},
        {"corner b", {2.3f, -0.2f, 0.1f}, 0.5f, 1, 1, 7, {2, 0, 0}},
        {"corner c", {-0.1f, 2.3f, 0.1f}, 0.5f, 1, 1, 8, {0, 2, 0}},
        {"edge a-b", {1, -0.3f, 0.3f}, 0.5f, 1, 1, 3, {1, 0, 0}},
        {"edge b-c", {1.3f, 1.3f, 0.1f}, 0.5f, 1, 1, 4, {1, 1, 0}},
        {"edge c-a", {-0.3f, 1, 0.2f}, 0.5f, 1, 1, 5, {0, 1, 0}},
        {"no room", {0.5f, 0.5f, 0.3f}, 0.5f, 0, 0, 0, {}},
    };
    for (const Case& k : cases) {
        TcOutput out(k.capacity);
        triangle_sphere_contact(a, b, c, k.centre, k.radius, 0.02f, &out.contact);
        ASSERT_EQ(out.contact.count, k.count) << k.what;
        if (k.count == 0) continue;
        EXPECT_EQ(out.contact.feature, k.feature) << k.what;
        // The expected contact follows from the closest point alone. For corner a, delta is (-0.3,
        // -0.3, 0.1) with d about 0.436, so the separation is about -0.064 and the sort key, the
        // squared distance, is 0.19.
        v3 delta = physics_vec3_sub(k.centre, k.on_triangle);
        f32 d = physics_vec3_len(delta);
        tc_expect_v3(out.contact.normal, physics_vec3_scale(delta, 1.0f / d), 1e-5f, k.what);
        tc_expect_v3(out.points[0].point, k.on_triangle, 1e-5f, k.what);
        EXPECT_NEAR(out.points[0].separation, d - k.radius, 1e-5f) << k.what;
        EXPECT_NEAR(out.contact.sort_key, d * d, 1e-5f) << k.what;
        EXPECT_EQ(out.points[0].id, 0u) << k.what;
    }
}

// Triangle (0,0,0), (4,0,0), (0,4,0) facing +z; capsules of radius 0.25, margin 0.02, slop 0.005.
TEST(TriangleContact, capsules_flat_clipped_piercing_and_across_an_edge) {
    const v3 a = {0, 0, 0}, b = {4, 0, 0}, c = {0, 4, 0};
    struct Case {
        const char* what;
        v3 p, q;
        u32 count;
        u8 feature;
        // The second entry matters only when count is 2; the check loop stops at count.
        u32 ids[2];
        f32 separation[2];
        v3 normal;
        v3 point0;
    };
    // Separations are the distance of the capsule's axis less the radius. Lying flat gives 0.26 -
    // 0.25 = 0.01. In the piercing case the axis ends at z -0.1 and 0.5 give -0.35 and 0.25; the
    // second point is kept although it is far beyond the margin.
    const Case cases[] = {
        {"lying flat",
         {0.5f, 1, 0.26f},
         {1.5f, 1, 0.26f},
         2,
         1,
         {0, 0x00010001u},
         {0.01f, 0.01f},
         {0, 0, 1},
         {0.5f, 1, 0}},
        {"one end past edge c-a: the clipped piece's ends",
         {-0.5f, 1, 0.26f},
         {1, 1, 0.26f},
         2,
         1,
         {0, 0x00010001u},
         {0.01f, 0.01f},
         {0, 0, 1},
         {1, 1, 0}},
        {"beyond the margin", {0.5f, 1, 0.3f}, {1.5f, 1, 0.3f}, 0, 0, {}, {}, {}, {}},
        {"midpoint behind", {1, 1, -0.3f}, {2, 1, -0.3f}, 0, 0, {}, {}, {}, {}},
        {"piercing the middle keeps the face",
         {1, 1, -0.1f},
         {1, 1, 0.5f},
         2,
         1,
         {0, 0x00010001u},
         {-0.35f, 0.25f},
         {0, 0, 1},
         {1, 1, 0}},
        {"steep across edge a-b: the separating-axis edge",
         {1, 0.15f, -0.2f},
         {1, -0.25f, 0.6f},
         1,
         3,
         {0x00000100u},
         {-0.0447214f - 0.25f},
         {0, -0.8944272f, -0.4472136f},
         {1, 0, 0}},
        {"tilted down past edge a-b: the edge beneath beats the higher piece over the face",
         {1, 0.3f, 0.45f},
         {1, -0.5f, -0.05f},
         1,
         3,
         {0},
         {0.22259955f - 0.25f},
         {0, -0.5299989f, 0.8479983f},
         {1, 0, 0}},
        {"shallow past corner a",
         {-0.15f, -0.15f, 0.03f},
         {-0.6f, -0.6f, 0.03f},
         1,
         6,
         {0},
         {0.21424285f - 0.25f},
         {-0.7001400f, -0.7001400f, 0.1400280f},
         {0, 0, 0}},
    };
    for (const Case& k : cases) {
        TcOutput out(2);
        triangle_capsule_contact(a, b, c, k.p, k.q, 0.25f, 0.02f, 0.005f, &out.contact);
        ASSERT_EQ(out.contact.count, k.count) << k.what;
        if (k.count == 0) continue;
        EXPECT_EQ(out.contact.feature, k.feature) << k.what;
        tc_expect_v3(out.contact.normal, k.normal, 1e-4f, k.what);
        // point0 fixes the order of the points as well: with one end past edge c-a, the first
        // point belongs to the unclipped end at x = 1.
        tc_expect_v3(out.points[0].point, k.point0, 1e-4f, k.what);
        for (u32 i = 0; i < k.count; i++) {
            EXPECT_EQ(out.points[i].id, k.ids[i]) << k.what;
            EXPECT_NEAR(out.points[i].separation, k.separation[i], 1e-4f) << k.what;
        }
    }
    // The flat capsule needs two points. With room for one the generator gives none, not half of
    // the pair.
    TcOutput small(1);
    triangle_capsule_contact(a, b, c, v3{0.5f, 1, 0.26f}, v3{1.5f, 1, 0.26f}, 0.25f, 0.02f, 0.005f, &small.contact);
    EXPECT_EQ(small.contact.count, 0u);
}

namespace {

// Triangle (-4,-4,z), (8,-4,z), (-4,8,z) facing +z: it covers a unit box's footprint.
void tc_floor(v3 t[3], f32 z) {
    t[0] = v3{-4, -4, z};
    t[1] = v3{8, -4, z};
    t[2] = v3{-4, 8, z};
}

}  // namespace

TEST(TriangleContact, boxes_resting_apart_behind_and_cached) {
    TestArena arena;
    HullView box = hull_view_box(v3{0, 0, 0}, v3{0.5f, 0.5f, 0.5f}, arena.get());
    struct Case {
        const char* what;
        f32 floor_z;
        // With 1, points still apart but within the margin are reported; with 0, a gap of 0.001
        // already gives none.
        u32 speculative;
        u32 capacity;
        u32 count;
        u8 feature;
        f32 separation;
        // The cache is written even when no contact results: a separating face or a centroid
        // behind the plane is remembered for the next call. A refusal for lack of room leaves it
        // at PHYSICS_SAT_NONE.
        u8 cache_kind;
    };
    const Case cases[] = {
        {"resting 0.01 above: the triangle clipped to the box's bottom", -0.51f, 1, 4, 4, 2, 0.01f, PHYSICS_SAT_FACE_B},
        {"sunk 0.01 without the speculative flag", -0.49f, 0, 4, 4, 2, -0.01f, PHYSICS_SAT_FACE_B},
        {"0.001 above without the speculative flag", -0.501f, 0, 4, 0, 0, 0, PHYSICS_SAT_FACE_A},
        {"apart beyond the margin", -0.6f, 1, 4, 0, 0, 0, PHYSICS_SAT_FACE_A},
        {"centroid behind the plane", 0.01f, 1, 4, 0, 0, 0, PHYSICS_SAT_BEHIND},
        {"no room for four points", -0.51f, 1, 3, 0, 0, 0, PHYSICS_SAT_NONE},
    };
    for (const Case& k : cases) {
        v3 t[3];
        tc_floor(t, k.floor_z);
        // A fresh cache per case, so that an answer remembered from the previous floor cannot
        // stand in for the full search.
        PhysicsSatCache cache = {};
        TcOutput out(k.capacity);
        triangle_hull_contact(t[0], t[1], t[2], &box, 0.02f, 0.005f, k.speculative, &cache, &out.contact);
        ASSERT_EQ(out.contact.count, k.count) << k.what;
        EXPECT_EQ(cache.kind, k.cache_kind) << k.what;
        for (u32 i = 0; i < k.count; i++) {
            EXPECT_EQ(out.contact.feature, k.feature) << k.what;
            // The tolerance is 0: for a level floor the normal must be exactly +z, pointing from
            // the triangle towards the box.
            tc_expect_v3(out.contact.normal, v3{0, 0, 1}, 0, k.what);
            EXPECT_NEAR(out.points[i].separation, k.separation, 1e-6f) << k.what;
            // On the triangle, under the box's corners, named by two of the box's half-edges.
            EXPECT_NEAR(out.points[i].point.z, k.floor_z, 1e-6f) << k.what;
            EXPECT_NEAR(physics_absf(out.points[i].point.x), 0.5f, 1e-5f) << k.what;
            // The mask drops the low byte of each 16-bit half, which may differ from point to
            // point, and checks that the upper bytes are both 1.
            EXPECT_EQ(out.points[i].id & 0xFF00FF00u, 0x01000100u) << k.what;
        }
    }

    // The next call confirms the cached face while the separation moves by less than the slop.
    v3 t[3];
    tc_floor(t, -0.51f);
    PhysicsSatCache cache = {};
    TcOutput out(4);
    // An empty cache has nothing to confirm, so this call does the full search and fills the cache
    // for the next one.
    triangle_hull_contact(t[0], t[1], t[2], &box, 0.02f, 0.005f, 1, &cache, &out.contact);
    EXPECT_EQ(cache.hit, 0);
    // The gap goes from 0.01 to 0.012, a change of 0.002 against a slop of 0.005.
    tc_floor(t, -0.512f);
    triangle_hull_contact(t[0], t[1], t[2], &box, 0.02f, 0.005f, 1, &cache, &out.contact);
    EXPECT_EQ(out.contact.count, 4u);
    EXPECT_EQ(cache.hit, 1);
    // A larger move falls back to the full search.
    tc_floor(t, -0.519f);
    // The gap is now 0.019, at least 0.007 from the earlier ones and so past the slop, yet still
    // within the margin of 0.02: the cache misses but four points remain.
    triangle_hull_contact(t[0], t[1], t[2], &box, 0.02f, 0.005f, 1, &cache, &out.contact);
    EXPECT_EQ(out.contact.count, 4u);
    EXPECT_EQ(cache.hit, 0);

    // Behind: the answer stands without a test while the centroid moves by less than the slop.
    tc_floor(t, 0.01f);
    cache = PhysicsSatCache{};
    triangle_hull_contact(t[0], t[1], t[2], &box, 0.02f, 0.005f, 1, &cache, &out.contact);
    EXPECT_EQ(cache.kind, PHYSICS_SAT_BEHIND);
    tc_floor(t, 0.012f);
    triangle_hull_contact(t[0], t[1], t[2], &box, 0.02f, 0.005f, 1, &cache, &out.contact);
    // The plane is now 0.012 above the box's centre, but the cache still says -0.01 from the call
    // before, which shows that the value was not computed again.
    EXPECT_NEAR(cache.separation, -0.01f, 1e-7f);
    EXPECT_EQ(out.contact.count, 0u);
}

TEST(TriangleContact, hull_edge_across_a_triangle_edge) {
    TestArena arena;
    std::vector<v3> corners = hull_test_box_corners(v3{0, 0, 0}, v3{0.5f, 0.5f, 0.5f});
    const f32 h = 0.70710678f;
    // Turns the box by 45 degrees about x. Corners with y = z = -0.5 go to y = 0, z = -0.7071, so
    // the lowest feature is an edge along x rather than a face.
    for (v3& p : corners) p = v3{p.x, h * p.y - h * p.z, h * p.y + h * p.z};
    PhysicsHullBlob* blob = nullptr;
    ASSERT_EQ(hull_test_build(corners, arena.get(), &blob), 0);
    HullView hull = hull_view_from_blob(blob);
    // The triangle's edge a-b runs along y 0.01 under the box's lowest edge (along x); the
    // triangle falls away toward -x.
    const f32 z = -h - 0.01f;
    PhysicsSatCache cache = {};
    TcOutput out(4);
    // The hull edge runs along x and the triangle edge along y, so their cross product is the z
    // axis and they cross at x = y = 0. That axis gives the gap of 0.01, where neither shape
    // offers a face pointing straight along z.
    triangle_hull_contact(v3{0, -2, z}, v3{0, 2, z}, v3{-1, 0, z - 1}, &hull, 0.02f, 0.005f, 1, &cache, &out.contact);
    ASSERT_EQ(out.contact.count, 1u);
    EXPECT_EQ(out.contact.feature, 3);
    EXPECT_EQ(out.contact.needs_fallback, 0);
    tc_expect_v3(out.contact.normal, v3{0, 0, 1}, 1e-5f, "edge normal");
    tc_expect_v3(out.points[0].point, v3{0, 0, z}, 1e-5f, "on the triangle's edge");
    EXPECT_NEAR(out.points[0].separation, 0.01f, 1e-5f);
    // The low byte is masked off, so the test does not depend on which number the built hull gave
    // its edge.
    EXPECT_EQ(out.points[0].id & 0xFFFFFF00u, 0x00000100u);
    EXPECT_EQ(cache.kind, PHYSICS_SAT_EDGES);
    // The cached pair makes the contact again.
    triangle_hull_contact(v3{0, -2, z - 0.001f}, v3{0, 2, z - 0.001f}, v3{-1, 0, z - 1.001f}, &hull, 0.02f, 0.005f, 1,
                          &cache, &out.contact);
    EXPECT_EQ(out.contact.count, 1u);
    EXPECT_EQ(cache.hit, 1);
}

// A unit box sunk into a triangle tilted along x, whose corner cuts both of the box's deep bottom
// corners: the clipped bottom face has six points, two above the plane and the two deepest last in
// the loop. Four slots must still carry the deepest point.
TEST(TriangleContact, clipped_polygon_past_capacity_keeps_the_deepest) {
    TestArena arena;
    HullView box = hull_view_box(v3{0, 0, 0}, v3{0.5f, 0.5f, 0.5f}, arena.get());
    auto plane_z = [](f32 x) { return -0.45f - 0.2f * x; };
    // The half width in y is x + 0.8: 0.3 at x = -0.5 and 0.5 at x = -0.3. The box's bottom is
    // therefore cut to (-0.5, +-0.3), (-0.3, +-0.5) and (0.5, +-0.5), six points.
    const v3 a = {-0.8f, 0, plane_z(-0.8f)}, b = {4, -4.8f, plane_z(4)}, c = {4, 4.8f, plane_z(4)};
    // Corner (-0.5, +-0.3, -0.5) of the clipped face, 0.15 below the plane along z.
    const f32 deepest = -0.15f / sqrtf(1.04f);
    struct Case {
        const char* what;
        u32 speculative;
        u32 count;
    };
    const Case cases[] = {
        {"speculative: six points, four kept", 1, 4},
        {"touching only: the four points below the plane", 0, 4},
    };
    for (const Case& k : cases) {
        PhysicsSatCache cache = {};
        TcOutput out(4);
        triangle_hull_contact(a, b, c, &box, 0.02f, 0.005f, k.speculative, &cache, &out.contact);
        ASSERT_EQ(out.contact.count, k.count) << k.what;
        EXPECT_EQ(out.contact.feature, 1) << k.what;
        f32 smallest = 1.0f;
        // Takes the minimum over the kept points, so the test does not care which slot holds the
        // deepest one.
        for (u32 i = 0; i < out.contact.count; i++) smallest = fminf(smallest, out.points[i].separation);
        EXPECT_NEAR(smallest, deepest, 1e-5f) << k.what;
        // The cache must agree with the points: a value taken from a dropped or shallower point
        // would spoil the slop comparison of the next call.
        EXPECT_NEAR(cache.separation, deepest, 1e-5f) << k.what;
    }
}

// Triangles of no area have no plane: no points (whose normal would be zero and which would not
// lie on the triangle), and the fallback flag only where no hull face shows them apart.
TEST(TriangleContact, zero_area_triangles_against_a_hull) {
    TestArena arena;
    HullView box = hull_view_box(v3{0, 0, 0}, v3{0.5f, 0.5f, 0.5f}, arena.get());
    struct Case {
        const char* what;
        v3 a, b, c;
        // 1 where the degenerate triangle lies within the box and no hull face separates them. The
        // line at z = -1.5 is 1 below the bottom face, so that face already settles it and no
        // fallback is needed.
        u8 needs_fallback;
    };
    const Case cases[] = {
        {"three points on a line through the box", {-2, 0, 0.4f}, {2, 0, 0.4f}, {0, 0, 0.4f}, 1},
        {"one point inside the box", {0, 0, 0.4f}, {0, 0, 0.4f}, {0, 0, 0.4f}, 1},
        {"a line 1 under the box", {-2, 0, -1.5f}, {2, 0, -1.5f}, {0, 0, -1.5f}, 0},
    };
    for (const Case& k : cases)
        for (u32 speculative = 0; speculative < 2; speculative++) {
            PhysicsSatCache cache = {};
            TcOutput out(4);
            triangle_hull_contact(k.a, k.b, k.c, &box, 0.02f, 0.005f, speculative, &cache, &out.contact);
            EXPECT_EQ(out.contact.count, 0u) << k.what;
            EXPECT_EQ(out.contact.needs_fallback, k.needs_fallback) << k.what;
            // No axis is remembered for a triangle without a plane, so a later call has nothing
            // cached to confirm.
            EXPECT_EQ(cache.kind, PHYSICS_SAT_NONE) << k.what;
        }
}
