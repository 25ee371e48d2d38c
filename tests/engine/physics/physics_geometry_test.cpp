// Small geometry kernels of the build under test: shortest rotations, closest points between
// segments, perpendiculars, matrices, triangle and segment helpers.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/physics/physics_test_levels.h"

namespace {

u32 geometry_bits(f32 v) {
    return __builtin_bit_cast(u32, v);
}

}  // namespace

TEST(PhysicsGeometry, quat_from_to_at_parallel_opposite_and_general_vectors) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    auto from_to = PHYSICS_LEVEL_FN(physics_quat_from_to);
    auto rotate = PHYSICS_LEVEL_FN(physics_quat_rotate_normalized);
    const f32 nan = __builtin_nanf("");
    // Equal vectors: exactly the identity.
    quat same = from_to(v3{0, 1, 0}, v3{0, 1, 0});
    EXPECT_TRUE(same.x == 0 && same.y == 0 && same.z == 0 && same.w == 1);
    // Opposite along x: (1, 0, 0) x a vanishes, so the axis is (0, 0, 1) x a = +y, and w is the float
    // cosine of the float pi/2.
    quat half = from_to(v3{1, 0, 0}, v3{-1, 0, 0});
    EXPECT_EQ(half.x, 0.0f);
    EXPECT_EQ(half.y, 1.0f);
    EXPECT_EQ(half.z, 0.0f);
    EXPECT_EQ(geometry_bits(half.w), geometry_bits(cosf(__builtin_bit_cast(f32, 0x3FC90FDBu))));
    EXPECT_NE(half.w, 0.0f);
    // Opposite along y: the first axis guess works.
    quat half_y = from_to(v3{0, 1, 0}, v3{0, -1, 0});
    EXPECT_EQ(half_y.z, 1.0f);
    // Nearly parallel (within 1e-6 of the dot product): the identity.
    quat near = from_to(v3{1, 0, 0}, v3{0.9999999f, 0.0004f, 0});
    EXPECT_EQ(near.w, 1.0f);
    // A general pair rotates a onto b.
    v3 a = {0, 1, 0};
    v3 b = {0.6f, 0, 0.8f};
    v3 turned = rotate(from_to(a, b), a);
    EXPECT_NEAR(turned.x, b.x, 1e-6f);
    EXPECT_NEAR(turned.z, b.z, 1e-6f);
    // A zero vector has no rotation: (0 x b, 1 + 0) normalises to the identity.
    quat zero = from_to(v3{0, 0, 0}, b);
    EXPECT_EQ(zero.w, 1.0f);
    // A NaN input falls through both limits; normalising a NaN quaternion gives the identity.
    quat from_nan = from_to(v3{nan, 0, 0}, b);
    EXPECT_TRUE(from_nan.x == 0 && from_nan.y == 0 && from_nan.z == 0 && from_nan.w == 1);
}

TEST(PhysicsGeometry, segment_closest_points_table) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    auto closest = PHYSICS_LEVEL_FN(physics_segment_closest_points);
    const struct {
        const char* what;
        v3 p0, p1, q0, q1;
        v3 want_p, want_q;
    } rows[] = {
        {"crossing at their middles", {-1, 0, 0}, {1, 0, 0}, {0, -1, 1}, {0, 1, 1}, {0, 0, 0}, {0, 0, 1}},
        {"parallel and overlapping: s = 0, t follows",
         {0, 0, 0},
         {2, 0, 0},
         {-1, 1, 0},
         {3, 1, 0},
         {0, 0, 0},
         {0, 1, 0}},
        {"parallel, t below 0 moves s", {0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {3, 1, 0}, {1, 0, 0}, {1, 1, 0}},
        {"parallel past the end: t clamps to 0", {0, 0, 0}, {2, 0, 0}, {5, 1, 0}, {7, 1, 0}, {2, 0, 0}, {5, 1, 0}},
        {"first is a point", {0, 2, 0}, {0, 2, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, 0}},
        {"second is a point beyond the end", {0, 0, 0}, {1, 0, 0}, {3, 1, 0}, {3, 1, 0}, {1, 0, 0}, {3, 1, 0}},
        {"both are points", {1, 1, 1}, {1, 1, 1}, {2, 2, 2}, {2, 2, 2}, {1, 1, 1}, {2, 2, 2}},
        {"skew, t clamps to 1", {0, 0, 0}, {1, 0, 0}, {0.5f, 1, -3}, {0.5f, 1, -1}, {0.5f, 0, 0}, {0.5f, 1, -1}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        v3 on_p, on_q;
        closest(row.p0, row.p1, row.q0, row.q1, &on_p, &on_q);
        EXPECT_NEAR(on_p.x, row.want_p.x, 1e-6f);
        EXPECT_NEAR(on_p.y, row.want_p.y, 1e-6f);
        EXPECT_NEAR(on_p.z, row.want_p.z, 1e-6f);
        EXPECT_NEAR(on_q.x, row.want_q.x, 1e-6f);
        EXPECT_NEAR(on_q.y, row.want_q.y, 1e-6f);
        EXPECT_NEAR(on_q.z, row.want_q.z, 1e-6f);
    }
}

TEST(PhysicsGeometry, perpendicular_and_normalize_length) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    auto perpendicular = PHYSICS_LEVEL_FN(physics_perpendicular);
    v3 p = perpendicular(v3{2, 0, 0});
    EXPECT_EQ(p.x, 0.0f);
    EXPECT_EQ(p.y, -1.0f);
    // |x| = 0.5 takes the second form, (0, z, -y) = 0, which stays zero.
    v3 zero = perpendicular(v3{0.5f, 0, 0});
    EXPECT_TRUE(zero.x == 0 && zero.y == 0 && zero.z == 0);
    v3 q = perpendicular(v3{0, 3, 4});
    EXPECT_NEAR(q.y, 0.8f, 1e-6f);
    EXPECT_NEAR(q.z, -0.6f, 1e-6f);

    auto normalize_length = PHYSICS_LEVEL_FN(physics_normalize_length);
    f32 length = -1;
    v3 unit = normalize_length(v3{0, 3, 4}, &length);
    EXPECT_EQ(length, 5.0f);
    EXPECT_NEAR(unit.z, 0.8f, 1e-7f);
    v3 none = normalize_length(v3{1e-18f, 0, 0}, &length);
    EXPECT_EQ(length, 0.0f);
    EXPECT_EQ(none.x, 0.0f);
}

TEST(PhysicsGeometry, quat_to_matrix_is_column_by_column_and_zero_is_identity) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    auto to_matrix = PHYSICS_LEVEL_FN(physics_quat_to_matrix);
    const f32 identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (quat q : {quat{0, 0, 0, 0}, quat{-0.0f, 0, 0, 0}, quat{0, 0, 0, 1}}) {
        f32 m[9];
        to_matrix(q, m);
        for (u32 i = 0; i < 9; i++) EXPECT_EQ(m[i], identity[i]) << i;
    }
    // A quarter turn about z: the first column is the image of x, (0, 1, 0).
    f32 m[9];
    to_matrix(quat{0, 0, 0.70710677f, 0.70710677f}, m);
    EXPECT_NEAR(m[0], 0.0f, 1e-7f);
    EXPECT_NEAR(m[1], 1.0f, 1e-6f);
    EXPECT_NEAR(m[3], -1.0f, 1e-6f);
}

TEST(PhysicsGeometry, triangle_and_box_helpers) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    const v3 triangle[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};  // normal +z
    auto inside = PHYSICS_LEVEL_FN(physics_triangle_line_inside);
    EXPECT_EQ(inside(triangle, v3{0, 0, 1}, v3{0.25f, 0.25f, 5}), 1u);
    EXPECT_EQ(inside(triangle, v3{0, 0, 1}, v3{1, 1, 0}), 0u);
    EXPECT_EQ(inside(triangle, v3{0, 0, -1}, v3{0.25f, 0.25f, 0}), 0u);
    EXPECT_EQ(inside(triangle, v3{0, 0, 1}, v3{0.5f, 0, 0}), 1u);  // on an edge

    auto radius_sq = PHYSICS_LEVEL_FN(physics_triangle_radius_sq);
    const v3 wide[3] = {{-3, 0, 0}, {3, 0, 0}, {0, 0, 0}};
    EXPECT_FLOAT_EQ(radius_sq(wide), 9.0f);

    auto projected = PHYSICS_LEVEL_FN(physics_box_projected_radius);
    EXPECT_EQ(projected(v3{-1, 0.5f, 0}, v3{2, 4, 8}), 4.0f);
    auto orient = PHYSICS_LEVEL_FN(physics_orient3d);
    EXPECT_EQ(orient(triangle[0], triangle[1], triangle[2], v3{0, 0, 2}), 2.0f);
    EXPECT_EQ(orient(triangle[0], triangle[2], triangle[1], v3{0, 0, 2}), -2.0f);
}

TEST(PhysicsGeometry, segment_origin_weights) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    auto weights = PHYSICS_LEVEL_FN(physics_segment_origin_weights);
    f32 wa, wb;
    weights(v3{-1, 1, 0}, v3{3, 1, 0}, &wa, &wb);
    EXPECT_EQ(wa, 0.75f);
    EXPECT_EQ(wb, 0.25f);
    // Unclamped beyond the ends.
    weights(v3{1, 1, 0}, v3{2, 1, 0}, &wa, &wb);
    EXPECT_EQ(wb, -1.0f);
    // Too short: the endpoint nearer the origin.
    weights(v3{0.5f, 0, 0}, v3{0.50000006f, 0, 0}, &wa, &wb);
    EXPECT_EQ(wa, 1.0f);
    EXPECT_EQ(wb, 0.0f);
    weights(v3{0.50000006f, 0, 0}, v3{0.5f, 0, 0}, &wa, &wb);
    EXPECT_EQ(wa, 0.0f);
    EXPECT_EQ(wb, 1.0f);
}

TEST(PhysicsGeometry, four_lane_abs_and_and) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_lane4_cases());
}
