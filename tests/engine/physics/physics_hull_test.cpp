// Hull building, blobs, views and support (the collision unit, shared by every level): hulls
// against a brute-force plane enumeration, a table of degenerate clouds, closed-form mass
// properties, the cube blob's layout, blob checks against damaged and oversized blobs, the support
// mapping against a linear scan, and the box view's topology.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/physics/physics_hull_test_util.h"
#include "lib/thread_context.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// The points that lie on some supporting plane through three of them (general position: no four
// coplanar), in double precision: O(n^4).
std::vector<u32> hull_brute_vertices(const std::vector<v3>& p) {
    u32 n = (u32)p.size();
    std::vector<u8> on(n, 0);
    // Each unordered triple is tried once. With 4 points, every plane leaves a single other point,
    // which can't lie on both sides, so all 4 come out as vertices.
    for (u32 i = 0; i < n; i++)
        for (u32 j = i + 1; j < n; j++)
            for (u32 k = j + 1; k < n; k++) {
                // The cast widens the first operand, so the subtraction itself runs in double;
                // casting the finished float difference would keep its rounding error.
                double a[3] = {(double)p[j].x - p[i].x, (double)p[j].y - p[i].y, (double)p[j].z - p[i].z};
                double b[3] = {(double)p[k].x - p[i].x, (double)p[k].y - p[i].y, (double)p[k].z - p[i].z};
                // The normal is left unnormalised, so d below is the distance times the normal's
                // length (twice the triangle's area). The 1e-9 limit therefore applies to that
                // product and not to a plain distance.
                double nn[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
                u32 above = 0, below = 0;
                for (u32 m = 0; m < n; m++) {
                    double d = nn[0] * ((double)p[m].x - p[i].x) + nn[1] * ((double)p[m].y - p[i].y) +
                               nn[2] * ((double)p[m].z - p[i].z);
                    // The triple's own points give d near zero and fall within the limit, so they
                    // count on neither side.
                    above += d > 1e-9, below += d < -1e-9;
                }
                // The sign of the normal follows the index order of the triple, so an empty side
                // of either kind marks a supporting plane. Requiring above == 0 alone would miss
                // the faces whose normal happens to point inwards.
                if (above == 0 || below == 0) on[i] = on[j] = on[k] = 1;
            }
    std::vector<u32> out;
    for (u32 i = 0; i < n; i++)
        if (on[i]) out.push_back(i);
    return out;
}

// Maps a hull vertex back to the input by position, because the blob stores coordinates and not
// source indices. The first point within 1e-5 on every axis wins; ~0u means that none matched.
u32 hull_find_point(const std::vector<v3>& points, v3 q) {
    for (u32 i = 0; i < points.size(); i++)
        if (fabsf(points[i].x - q.x) < 1e-5f && fabsf(points[i].y - q.y) < 1e-5f && fabsf(points[i].z - q.z) < 1e-5f)
            return i;
    return ~0u;
}

}  // namespace

TEST(PhysicsHull, seeded_clouds_match_a_plane_enumeration) {
    TestArena arena;
    for (u32 seed = 1; seed <= 40; seed++) {
        // The count runs from 4, the smallest a hull accepts, to 30: seed 27 gives 4 and seed 26
        // gives 30. Odd seeds take the cube cloud, even ones the sphere. Small counts keep the
        // O(n^4) reference affordable.
        u32 n = 4 + seed % 27;
        std::vector<v3> p = seed % 2 ? hull_test_cube_cloud(seed, n, 1.0f) : hull_test_sphere_cloud(seed, n, 1.0f);
        PhysicsHullBlob* blob = nullptr;
        ASSERT_EQ(hull_test_build(p, arena.get(), &blob), 0) << "seed " << seed;
        std::vector<u32> want = hull_brute_vertices(p);
        HullView v = hull_view_from_blob(blob);
        // The equal count and the membership test in the loop work together: membership alone
        // would pass a hull that had lost a vertex, and the count alone would pass one that had
        // picked a wrong point.
        EXPECT_EQ(v.vertex_count, want.size()) << "seed " << seed;
        for (u32 i = 0; i < v.vertex_count; i++) {
            u32 at = hull_find_point(p, v.vertices[i]);
            ASSERT_NE(at, ~0u) << "seed " << seed << ": vertex " << i << " is not an input point";
            bool expected = false;
            for (u32 w : want) expected = expected || w == at;
            EXPECT_TRUE(expected) << "seed " << seed << ": point " << at << " is no vertex of the brute-force hull ("
                                  << p[at].x << ", " << p[at].y << ", " << p[at].z << ")";
        }
        hull_test_expect_sound(blob, p, 1e-5f);
    }
}

TEST(PhysicsHull, degenerate_clouds) {
    TestArena arena;
    std::vector<v3> box = hull_test_box_corners(v3{0, 0, 0}, v3{1, 1, 1});
    std::vector<v3> duplicated = box;
    // Adds each corner a second time and a copy at half scale, which lies strictly inside: 24
    // points, of which 8 distinct ones are corners.
    for (const v3& q : box) duplicated.push_back(q), duplicated.push_back(v3{q.x * 0.5f, q.y * 0.5f, q.z * 0.5f});
    std::vector<v3> jitter = box;
    for (u32 i = 0; i < 64; i++) {
        std::vector<v3> more = hull_test_cube_cloud(100 + i, 1, 1e-7f);
        // i % 8 spreads the 64 jittered points evenly, 8 around each corner, so every corner
        // becomes a tight cluster that must collapse to one vertex.
        jitter.push_back(v3{box[i % 8].x + more[0].x, box[i % 8].y + more[0].y, box[i % 8].z + more[0].z});
    }
    std::vector<v3> plane, line, same(20, v3{1, 2, 3});
    // A 5 by 4 grid at z = 2: x is i % 5 and y is i / 5. It has area but no volume.
    for (u32 i = 0; i < 20; i++) plane.push_back(v3{(f32)(i % 5), (f32)(i / 5), 2.0f});
    for (u32 i = 0; i < 20; i++) line.push_back(v3{(f32)i, 2.0f * i, -1.0f * i});
    // The unit square at z = 0 with an apex above its middle. Unlimited, the four coplanar base
    // points must share one face, giving 5 faces. Limited to 4 vertices, one point has to stay
    // outside, hence the limited flag on that row.
    std::vector<v3> pyramid = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0.5f, 0.5f, 1}};
    std::vector<v3> far = hull_test_box_corners(v3{1e5f, 1e5f, 1e5f}, v3{1, 1, 1});
    std::vector<v3> tiny = hull_test_box_corners(v3{0, 0, 0}, v3{1e-3f, 1e-3f, 1e-3f});
    std::vector<v3> huge = hull_test_box_corners(v3{0, 0, 0}, v3{1e6f, 1e6f, 1e6f});
    std::vector<v3> ball = hull_test_sphere_cloud(9, 300, 1.0f);
    const struct {
        const char* what;
        const std::vector<v3>* points;
        i32 max_vertices;
        i32 result;
        // The ball rows expect at most 44 although their limit resolves to 128: a 128-vertex
        // sphere hull has too many faces and edges, so the builder starts again with 44.
        u32 vertices;  // exact count, or at most this when at_most
        bool at_most;
        u32 faces;  // 0: not checked
        bool limited;  // the vertex limit leaves points outside
    } rows[] = {
        {"box corners", &box, 0, 0, 8, false, 6, false},
        {"duplicates and inner points never become vertices", &duplicated, 0, 0, 8, false, 6, false},
        {"1e-7 jitter on the corners merges into the box", &jitter, 0, 0, 8, false, 6, false},
        {"a square pyramid, 5 points", &pyramid, 0, 0, 5, false, 5, false},
        {"a tetrahedron's 4 points", &pyramid, 4, 0, 4, false, 4, true},
        {"a box 1e5 from the origin", &far, 0, 0, 8, false, 6, false},
        {"a box of scale 1e-3", &tiny, 0, 0, 8, false, 6, false},
        {"a box of scale 1e6", &huge, 0, 0, 8, false, 6, false},
        {"max_vertices -1 means 4", &ball, -1, 0, 4, false, 4, true},
        {"max_vertices 0 means 128", &ball, 0, 0, 44, true, 0, true},
        {"max_vertices 4", &ball, 4, 0, 4, false, 4, true},
        {"max_vertices 200 means 128", &ball, 200, 0, 44, true, 0, true},
        {"coplanar points", &plane, 0, 3, 0, false, 0, false},
        {"collinear points", &line, 0, 3, 0, false, 0, false},
        {"identical points", &same, 0, 3, 0, false, 0, false},
    };
    for (const auto& row : rows) {
        // A new capture for each row, so that log.last() can't return a message left by an earlier
        // row.
        TestLogCapture log;
        PhysicsHullBlob* blob = nullptr;
        ASSERT_EQ(hull_test_build(*row.points, arena.get(), &blob, row.max_vertices), row.result) << row.what;
        // A refused cloud must give all three signs: the result code, a null blob and the message
        // with the point count. The soundness checks below read the blob, so the row ends here.
        if (row.result != 0) {
            EXPECT_EQ(blob, nullptr) << row.what;
            EXPECT_EQ(log.last(), "hull_build: " + std::to_string(row.points->size()) +
                                      " points are collinear or coplanar (no volume)")
                << row.what;
            continue;
        }
        if (row.at_most)
            EXPECT_LE(blob->vertex_count, row.vertices) << row.what;
        else
            EXPECT_EQ(blob->vertex_count, row.vertices) << row.what;
        if (row.faces) {
            EXPECT_EQ(blob->face_count, row.faces) << row.what;
        }
        // The containment tolerance grows with the size of the coordinates, as float rounding
        // does. The unit box gives 1 + 1 + 1 = 3, so 3e-5; the box at 1e5 gives about 2e5, so
        // about 2. Limited rows pass -1 because some of their points do lie outside.
        f32 scale = fabsf(row.points->front().x) + fabsf(row.points->front().y) + 1.0f;
        hull_test_expect_sound(blob, *row.points, row.limited ? -1.0f : 1e-5f * scale);
    }
}

TEST(PhysicsHull, too_few_and_non_finite_points_are_refused) {
    TestArena arena;
    TestLogCapture log;
    // Starts as a non-null dummy, which is not dereferenced here, so the null seen afterwards
    // proves that a refused build clears the output pointer.
    PhysicsHullBlob* blob = (PhysicsHullBlob*)&arena;
    std::vector<v3> three = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    EXPECT_EQ(hull_test_build(three, arena.get(), &blob), 1);
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(log.last(), "hull_build: 3 points, a hull needs at least 4");
    std::vector<v3> cloud = hull_test_cube_cloud(4, 10, 1.0f);
    // Two bad points of different kinds: the message must name the lower index, 5, and not the
    // infinity at 7.
    cloud[5].y = __builtin_nanf("");
    cloud[7].z = __builtin_inff();
    EXPECT_EQ(hull_test_build(cloud, arena.get(), &blob), 2);
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(log.last(), "hull_build: point 5 is not finite");
}

TEST(PhysicsHull, a_nan_tolerance_builds_as_tolerance_zero) {
    TestArena arena;
    // A NaN tolerance once made every point compare as inside the first tetrahedron, which came
    // back as the hull of the whole cloud.
    std::vector<v3> cloud = hull_test_cube_cloud(21, 60, 1.0f);
    PhysicsHullBlob *want = nullptr, *got = nullptr;
    ASSERT_EQ(hull_test_build(cloud, arena.get(), &want, 0, 0.0f), 0);
    ASSERT_EQ(hull_test_build(cloud, arena.get(), &got, 0, __builtin_nanf("")), 0);
    u64 size = hull_blob_size(want->vertex_count, want->face_count, want->half_edge_count);
    // Checked before the comparison, which reads as many bytes of got as want occupies. The memcmp
    // then covers the gaps between the arrays too, so builds must agree in their padding bytes as
    // well.
    ASSERT_EQ(got->vertex_count, want->vertex_count);
    EXPECT_EQ(memcmp(got, want, size), 0);
    hull_test_expect_sound(got, cloud, 1e-5f);
}

TEST(PhysicsHull, dense_sphere_is_rebuilt_with_44_vertices) {
    TestArena arena;
    TestLogCapture log;
    std::vector<v3> ball = hull_test_sphere_cloud(77, 2000, 3.0f);
    PhysicsHullBlob* blob = nullptr;
    ASSERT_EQ(hull_test_build(ball, arena.get(), &blob, 128), 0);
    bool warned = false;
    // A triangulated hull of V vertices has 3V - 6 edges. 128 vertices make 756 half-edges, more
    // than the blob's one-byte edge indices can name; 44 make 126 edges and 252 half-edges, which
    // fit. The whole log is searched, so the warning need not be the last line.
    for (const auto& line : log.lines)
        warned = warned || (line.level == OS_LOG_WARN && line.tag == "physics_collision" &&
                            line.message == "hull_build: 128 vertices exceed the face or edge limit, rebuilding with 44");
    EXPECT_TRUE(warned);
    EXPECT_LE(blob->vertex_count, 44u);
    // The lower bound makes sure that the rebuild uses most of its allowance: a hull of a few
    // vertices would also pass the limit of 44.
    EXPECT_GE(blob->vertex_count, 40u);
    hull_test_expect_sound(blob, ball, -1.0f);
}

TEST(PhysicsHull, a_cloud_too_large_for_the_scratch_arena_fails_in_order) {
    TestArena arena;
    TestLogCapture log;
    u64 free_bytes = arena_remaining(temp_arena_get(nullptr));
    // Sized from the scratch memory free at this moment, so the test holds for any arena size. It
    // relies on the build needing at least 48 bytes per point: the count times 48 exceeds the free
    // bytes, with the extra 1024 points covering the rounding of the division.
    std::vector<v3> cloud((size_t)(free_bytes / 48 + 1024), v3{0, 0, 0});
    PhysicsHullBlob* blob = nullptr;
    EXPECT_EQ(hull_test_build(cloud, arena.get(), &blob), 3);
    EXPECT_EQ(blob, nullptr);
    // The message is what tells the two causes of result 3 apart. These points are all identical,
    // so a build that did fit in memory would return 3 as well, but with the text about collinear
    // or coplanar points.
    EXPECT_NE(log.last().find(" of scratch memory, "), std::string::npos) << log.last();
}

TEST(PhysicsHull, mass_properties_of_boxes_in_closed_form) {
    TestArena arena;
    PhysicsHullBlob* cube = nullptr;
    ASSERT_EQ(hull_test_build(hull_test_box_corners(v3{0.5f, 0.5f, 0.5f}, v3{0.5f, 0.5f, 0.5f}), arena.get(), &cube), 0);
    EXPECT_NEAR(cube->volume, 1.0f, 1e-6f);
    EXPECT_NEAR(cube->surface_area, 6.0f, 1e-5f);
    for (f32 c : {cube->centroid.x, cube->centroid.y, cube->centroid.z}) EXPECT_NEAR(c, 0.5f, 1e-6f);
    // The moments are per unit mass and about the centroid: (1 + 1) / 12 = 1/6 for sides of 1.
    // About the origin, a corner of this cube, they would be 2/3.
    for (f32 d : {cube->inertia_diagonal.x, cube->inertia_diagonal.y, cube->inertia_diagonal.z})
        EXPECT_NEAR(d, 1.0f / 6.0f, 1e-5f);
    EXPECT_EQ(cube->inertia_rotation.w, 1.0f);
    // The two radii below differ in their centre: the farthest corner is sqrt(3)/2 from the
    // centroid at (0.5, 0.5, 0.5), but sqrt(3) from the origin. The inner radius is the distance
    // from the centroid to the nearest face.
    EXPECT_NEAR(cube->inner_radius, 0.5f, 1e-6f);
    EXPECT_NEAR(cube->centroid_radius, sqrtf(3.0f) / 2, 1e-6f);
    EXPECT_NEAR(cube->origin_radius, sqrtf(3.0f), 1e-6f);

    PhysicsHullBlob* box = nullptr;
    ASSERT_EQ(hull_test_build(hull_test_box_corners(v3{0, 0, 0}, v3{1, 2, 3}), arena.get(), &box), 0);
    EXPECT_NEAR(box->volume, 48.0f, 1e-4f);
    // With half extents 1, 2, 3 the moment about x is (4 + 9) / 3, about y (1 + 9) / 3 and about z
    // (1 + 4) / 3. Three different values show that the axes keep their order.
    EXPECT_NEAR(box->inertia_diagonal.x, 13.0f / 3, 1e-4f);
    EXPECT_NEAR(box->inertia_diagonal.y, 10.0f / 3, 1e-4f);
    EXPECT_NEAR(box->inertia_diagonal.z, 5.0f / 3, 1e-4f);
    // q and -q are the same rotation, so the sign of w is free.
    EXPECT_NEAR(fabsf(box->inertia_rotation.w), 1.0f, 1e-6f);
}

TEST(PhysicsHull, mass_properties_keep_their_precision_at_tiny_and_huge_scales) {
    TestArena arena;
    // A right tetrahedron of legs s and a 2 x 4 x 6 box of unit s turned 0.3 about z: the sums of
    // the fifth powers leave the float range near 1e-7 (into the denormals) and 1e7 (past the top).
    const f32 scales[] = {1e-8f, 1e-7f, 1e7f};
    for (f32 s : scales) {
        // Per unit mass and about its centroid, this shape has diagonal terms 6/80 and
        // off-diagonal terms 1/80 in units of s^2. The eigenvalues are 5/80 = 1/16 twice and 8/80
        // = 1/10, the values in the table.
        std::vector<v3> tet = {{0, 0, 0}, {s, 0, 0}, {0, s, 0}, {0, 0, s}};
        std::vector<v3> box = hull_test_box_corners(v3{0, 0, 0}, v3{s, 2 * s, 3 * s});
        // The turn mixes x and y, so the inertia tensor gets off-diagonal terms and the eigen
        // solver has work to do. The principal moments stay those of the unturned box.
        for (v3& p : box) p = v3{cosf(0.3f) * p.x - sinf(0.3f) * p.y, sinf(0.3f) * p.x + cosf(0.3f) * p.y, p.z};
        const struct {
            const char* what;
            const std::vector<v3>* points;
            double volume;
            double moments[3];  // sorted, per unit mass, in units of s^2
        } shapes[] = {
            {"tetrahedron", &tet, 1.0 / 6, {1.0 / 16, 1.0 / 16, 1.0 / 10}},
            {"turned box", &box, 48.0, {5.0 / 3, 10.0 / 3, 13.0 / 3}},
        };
        for (const auto& shape : shapes) {
            PhysicsHullBlob* blob = nullptr;
            ASSERT_EQ(hull_test_build(*shape.points, arena.get(), &blob), 0) << shape.what << " at " << s;
            double unit = s;
            // Compared as a ratio in double: at s = 1e-8 the tetrahedron's volume is about
            // 1.7e-25, and an absolute tolerance would accept even zero.
            EXPECT_NEAR(blob->volume / (shape.volume * unit * unit * unit), 1.0, 1e-5) << shape.what << " at " << s;
            double m[3] = {blob->inertia_diagonal.x, blob->inertia_diagonal.y, blob->inertia_diagonal.z};
            // The solver may give the principal axes in any order, so both sides are compared in
            // ascending order.
            std::sort(m, m + 3);
            for (u32 k = 0; k < 3; k++)
                EXPECT_NEAR(m[k] / (shape.moments[k] * unit * unit), 1.0, 1e-4)
                    << shape.what << " at " << s << ", moment " << k;
        }
    }
}

TEST(PhysicsHull, working_range_edges) {
    TestArena arena;
    // The engine is metre-scale: shapes of about 0.05 to 1000 units, up to 1000 from the origin.
    const struct {
        v3 centre;
        f32 half;
    } rows[] = {{{0, 0, 0}, 0.025f}, {{1000, -1000, 1000}, 0.025f}, {{0, 0, 0}, 1000.0f}, {{1000, 1000, -1000}, 1000.0f}};
    for (const auto& row : rows) {
        std::vector<v3> cloud = hull_test_box_corners(row.centre, v3{row.half, row.half, row.half});
        // The inner points stop 0.1% short of the faces. For the small box that is 2.5e-5, less
        // than the float step of about 6.1e-5 near 1000, so after the shift some may land on a
        // face and must still add no vertex.
        std::vector<v3> inside = hull_test_cube_cloud(5, 50, row.half * 0.999f);
        for (v3 p : inside) cloud.push_back(v3{p.x + row.centre.x, p.y + row.centre.y, p.z + row.centre.z});
        PhysicsHullBlob* blob = nullptr;
        ASSERT_EQ(hull_test_build(cloud, arena.get(), &blob), 0) << "half extent " << row.half;
        EXPECT_EQ(blob->vertex_count, 8u) << "half extent " << row.half;
        EXPECT_EQ(blob->face_count, 6u) << "half extent " << row.half;
        // The corners as stored: far from the origin a small box's sides round to the float grid.
        double e[3] = {((double)cloud[7].x - cloud[0].x) / 2, ((double)cloud[7].y - cloud[0].y) / 2,
                       ((double)cloud[7].z - cloud[0].z) / 2};
        EXPECT_NEAR(blob->volume / (8 * e[0] * e[1] * e[2]), 1.0, 1e-4) << "half extent " << row.half;
        EXPECT_NEAR(blob->inertia_diagonal.x / ((e[1] * e[1] + e[2] * e[2]) / 3), 1.0, 1e-3) << "half extent " << row.half;
        // The tolerance is 1e-4 at the origin and about 0.1 for a centre at 1000.
        EXPECT_NEAR(blob->centroid.x, row.centre.x, 1e-4f * (1 + fabsf(row.centre.x)));
    }
}

TEST(PhysicsHull, cube_blob_layout) {
    TestArena arena;
    PhysicsHullBlob* blob = nullptr;
    ASSERT_EQ(hull_test_build(hull_test_box_corners(v3{0, 0, 0}, v3{1, 1, 1}), arena.get(), &blob), 0);
    // A 208-byte header, then 8 vertices of 12 bytes, 6 planes of 16, 24 half-edges of 4, and one
    // byte per vertex edge and face edge. That ends at 510 and is padded to 512. The two column
    // arrays take 96 bytes each, the 6 normals being rounded up to 8 lanes: 512 + 192 = 704.
    EXPECT_EQ(hull_blob_size(8, 6, 24), 704u);
    const BlobPtr* arrays[] = {&blob->vertices,   &blob->planes,     &blob->half_edges, &blob->vertex_edges,
                               &blob->face_edges, &blob->vertex_soa, &blob->normal_soa};
    const u32 offsets[] = {208, 304, 400, 496, 504, 512, 608};
    for (u32 i = 0; i < 7; i++)
        EXPECT_EQ((const u8*)blob_rel_resolve(arrays[i]) - (const u8*)blob, offsets[i]) << "array " << i;
    EXPECT_EQ(blob->half_edge_count, 24u);
    HullView v = hull_view_from_blob(blob);
    for (u32 f = 0; f < 6; f++) {
        u32 e = v.face_edges[f], n = 0;
        // Follows next until it is back at the face's first edge. The bound of 10 ends the walk if
        // a broken loop never returns there.
        do e = v.half_edges[e].next, n++;
        while (e != v.face_edges[f] && n < 10);
        EXPECT_EQ(n, 4u) << "face " << f;
    }
    EXPECT_EQ(hull_blob_check(blob, 704, nullptr), 1);
}

TEST(PhysicsHull, damaged_or_oversized_blobs_are_refused) {
    TestArena arena;
    PhysicsHullBlob* built = nullptr;
    ASSERT_EQ(hull_test_build(hull_test_cube_cloud(12, 30, 2.0f), arena.get(), &built), 0);
    // With a multiple of 4 there would be no padding lanes, and the padding row would overwrite a
    // real vertex instead.
    ASSERT_NE(built->vertex_count % 4, 0u) << "the padding row needs a padded vertex column";
    u64 size = hull_blob_size(built->vertex_count, built->face_count, built->half_edge_count);
    const f32 nan = __builtin_nanf("");
    const struct {
        const char* what;
        // The lambdas capture nothing, so that they convert to plain function pointers; the NaN
        // therefore comes in as an argument.
        void (*damage)(PhysicsHullBlob* b, f32 nan);
        u64 cut;  // bytes taken off the end
    } rows[] = {
        {"the last byte cut off", [](PhysicsHullBlob*, f32) {}, 1},
        {"a vertex array pointing out of the blob", [](PhysicsHullBlob* b, f32) { b->vertices.offset += 1 << 20; }, 0},
        {"an array one element short", [](PhysicsHullBlob* b, f32) { b->planes.size -= 16; }, 0},
        {"a wrong element type name", [](PhysicsHullBlob* b, f32) { b->half_edges.typehash ^= 1; }, 0},
        {"a vertex count above 128", [](PhysicsHullBlob* b, f32) { b->vertex_count = 200; }, 0},
        {"a NaN vertex", [](PhysicsHullBlob* b, f32 n) { ((v3*)blob_rel_resolve(&b->vertices))[1].y = n; }, 0},
        {"a NaN volume", [](PhysicsHullBlob* b, f32 n) { b->volume = n; }, 0},
        {"a half-edge origin past the vertices",
         [](PhysicsHullBlob* b, f32) { ((HullHalfEdge*)blob_rel_resolve(&b->half_edges))[3].origin = 250; }, 0},
        {"a twin changed", [](PhysicsHullBlob* b, f32) { ((HullHalfEdge*)blob_rel_resolve(&b->half_edges))[0].twin = 2; },
         0},
        {"a vertex edge starting elsewhere", [](PhysicsHullBlob* b, f32) { ((u8*)blob_rel_resolve(&b->vertex_edges))[0] ^= 1; },
         0},
        {"a padding lane that would win the support search",
         [](PhysicsHullBlob* b, f32) {
             // Rounds up to whole groups of 4 lanes: 18 vertices give 20, so lanes 18 and 19 are
             // padding. Index vp - 1 is the last lane of the x column, where 1e9 would beat every
             // vertex along +x.
             u32 vp = (b->vertex_count + 3) & ~3u;
             ((f32*)blob_rel_resolve(&b->vertex_soa))[vp - 1] = 1e9f;
         },
         0},
        {"a centroid outside a face", [](PhysicsHullBlob* b, f32) { b->centroid.x = 100.0f; }, 0},
    };
    for (const auto& row : rows) {
        // Each row damages its own copy, so the damage doesn't add up and built stays intact for
        // the checks after the loop.
        std::vector<u8> bytes((const u8*)built, (const u8*)built + size);
        // 16-byte aligned copy: the check refuses unaligned blobs on its own.
        std::vector<u32> aligned((size + 3) / 4);
        memcpy(aligned.data(), bytes.data(), size);
        row.damage((PhysicsHullBlob*)aligned.data(), nan);
        // Reset for each row, so a non-null text proves that this call set it.
        const char* error = nullptr;
        EXPECT_EQ(hull_blob_check(aligned.data(), size - row.cut, &error), 0) << row.what;
        EXPECT_NE(error, nullptr) << row.what;
    }
    const char* error = nullptr;
    // One byte over 2 GiB, far more than the buffer holds: the check has to refuse on the size
    // alone, before reading that far.
    EXPECT_EQ(hull_blob_check(built, 0x80000001ull, &error), 0);
    EXPECT_STREQ(error, "larger than 2 GiB");
    // The undamaged blob passes, so the refusals above come from the damage and not from the hull
    // itself.
    EXPECT_EQ(hull_blob_check(built, size, &error), 1);
}

TEST(PhysicsHull, support_is_the_lowest_index_of_the_largest_dot) {
    TestArena arena;
    // Five vertices: the columns hold 8 lanes, 5 to 7 repeating vertex 0.
    std::vector<v3> pyramid = {{0, 0, 2}, {1, 0, 0}, {0, 1, 0}, {-1, -1, 0}, {0, 0, -1}};
    PhysicsHullBlob* small = nullptr;
    ASSERT_EQ(hull_test_build(pyramid, arena.get(), &small), 0);
    ASSERT_EQ(small->vertex_count, 5u);
    HullView sv = hull_view_from_blob(small);
    // The builder may store vertices in another order than the input, so the apex is looked up by
    // its height.
    u32 top = 0;
    for (u32 i = 0; i < 5; i++)
        if (sv.vertices[i].z == 2.0f) top = i;
    EXPECT_EQ(hull_support(&sv, v3{0, 0, 1}), top);
    // A zero direction makes every dot product 0, a tie of all vertices, which goes to index 0.
    EXPECT_EQ(hull_support(&sv, v3{0, 0, 0}), 0u);
    PhysicsHullBlob* blob = nullptr;
    ASSERT_EQ(hull_test_build(hull_test_sphere_cloud(31, 400, 1.0f), arena.get(), &blob), 0);
    HullView v = hull_view_from_blob(blob);
    std::vector<v3> dirs = hull_test_cube_cloud(8, 200, 1.0f);
    dirs.push_back(v3{1, 0, 0});
    dirs.push_back(v3{0, 0, 0});
    for (const v3& d : dirs) {
        u32 want = 0;
        f32 best = -__builtin_inff();
        for (u32 i = 0; i < v.vertex_count; i++) {
            const v3& p = v.vertices[i];
            // The terms are added in a fixed order, y and x first and then z. Another order could
            // round differently and pick another vertex when two are nearly level, and the
            // comparison below is exact.
            f32 dot = (p.y * d.y + p.x * d.x) + p.z * d.z;
            if (dot > best) best = dot, want = i;
        }
        EXPECT_EQ(hull_support(&v, d), want);
    }
    // Ties go to the lower index whichever lane holds it.
    const f32 cols[12] = {0, 5, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0};
    // The x column is 0, 5, 1, 5: lanes 1 and 3 tie at 5, and the lower index, 1, must win.
    EXPECT_EQ(hull_support_columns(cols, cols + 4, cols + 8, 4, v3{1, 0, 0}), 1u);
    const f32 nan_cols[12] = {__builtin_nanf(""), __builtin_nanf(""), __builtin_nanf(""), __builtin_nanf(""), 0, 0,
                              0, 0, 0, 0, 0, 0};
    // No comparison with NaN is true, so no lane replaces the starting answer and the result is
    // still a valid index.
    EXPECT_EQ(hull_support_columns(nan_cols, nan_cols + 4, nan_cols + 8, 4, v3{1, 0, 0}), 0u);
}

TEST(PhysicsHull, box_view_topology_and_planes) {
    TestArena arena;
    HullView v = hull_view_box(v3{1, 2, 3}, v3{1, 1, 1}, arena.get());
    EXPECT_EQ(v.vertices[7].x, 2.0f);
    EXPECT_EQ(v.vertices[7].y, 3.0f);
    EXPECT_EQ(v.vertices[7].z, 4.0f);
    EXPECT_EQ(v.planes[1].normal.x, -1.0f);
    EXPECT_EQ(v.planes[1].offset, 0.0f);
    EXPECT_EQ(v.bounds.min.x, 0.0f);
    EXPECT_EQ(v.bounds.max.z, 4.0f);
    // Bits 0, 1 and 2 of a corner's index choose the high side in x, y and z, so face 0 (+x) has
    // the odd corners and face 1 (-x) the even ones. Each loop runs anticlockwise seen from
    // outside: 1, 3, 7 steps along +y, then +z, whose cross product is +x.
    const u32 loops[6][4] = {{1, 3, 7, 5}, {4, 6, 2, 0}, {6, 7, 3, 2}, {0, 1, 5, 4}, {4, 5, 7, 6}, {2, 3, 1, 0}};
    std::vector<v3> corners(v.vertices, v.vertices + 8);
    for (u32 f = 0; f < 6; f++) {
        u32 e = v.face_edges[f];
        for (u32 k = 0; k < 4; k++, e = v.half_edges[e].next) EXPECT_EQ(v.half_edges[e].origin, loops[f][k]);
        EXPECT_EQ(e, v.face_edges[f]) << "face " << f << " closes after four steps";
    }
    for (u32 i = 0; i < 8; i++) EXPECT_EQ(v.half_edges[v.vertex_edges[i]].origin, i);
}

TEST(PhysicsHull, eigen_solver_edges) {
    const f32 diagonal[9] = {3, 0, 0, 0, 2, 0, 0, 0, 1};
    v3 values;
    f32 vectors[9];
    m3_symmetric_eigen(diagonal, &values, vectors);
    EXPECT_EQ(values.x, 3.0f);
    EXPECT_EQ(values.z, 1.0f);
    // Entries 0, 4 and 8 are the diagonal of the 3 x 3 matrix: an already diagonal input must come
    // back unsorted, with the identity as its vectors.
    for (u32 i = 0; i < 9; i++) EXPECT_EQ(vectors[i], i % 4 == 0 ? 1.0f : 0.0f);
    const f32 sym[9] = {2, 1, 0, 1, 2, 0, 0, 0, 5};
    m3_symmetric_eigen(sym, &values, vectors);
    // The vectors must form a rotation. A determinant of -1 would be a mirror image, which no
    // quaternion can represent.
    f32 det = vectors[0] * (vectors[4] * vectors[8] - vectors[5] * vectors[7]) -
              vectors[1] * (vectors[3] * vectors[8] - vectors[5] * vectors[6]) +
              vectors[2] * (vectors[3] * vectors[7] - vectors[4] * vectors[6]);
    EXPECT_NEAR(det, 1.0f, 1e-5f);
    // The sum equals the trace, 2 + 2 + 5 = 9, whatever order the values come in. The upper 2 x 2
    // block gives 3 and 1, and the last axis gives 5.
    f32 sum = values.x + values.y + values.z;
    EXPECT_NEAR(sum, 9.0f, 1e-5f);
}
