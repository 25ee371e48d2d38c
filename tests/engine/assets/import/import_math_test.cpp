/*
 * Pins the matrix and colour helpers by undoing what they build and by comparing against values
 * worked out by hand. Matrices are sixteen floats in column order, with the translation starting
 * at m[12], and are compared element by element. Tolerances are used where rounding adds up, and
 * exact equality where one specific float has to come back.
 */
#include "engine/assets/import/import_math.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "lib/data/gltf.h"
#include "support/test_arena.h"

namespace {

void expect_mat4_near(const mat4& a, const mat4& b, f32 tolerance, const char* what) {
    for (u32 i = 0; i < 16; i++) EXPECT_NEAR(a.m[i], b.m[i], tolerance) << what << " element " << i;
}

}  // namespace

TEST(ImportMath, trs_inverse_and_decompose_round_trip) {
    struct Case {
        const char* pins;
        f32 t[3], q[4], s[3];
    } cases[] = {
        {"identity", {0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}},
        {"turn about an oblique axis with uneven scale", {1, -2, 3}, {0.2f, 0.4f, -0.4f, 0.8f}, {2, 0.5f, 3}},
        {"half turn about y (trace below zero)", {0, 5, 0}, {0, 1, 0, 0}, {1, 2, 1}},
    };
    for (const Case& c : cases) {
        mat4 m = mat4_from_trs(c.t, c.q, c.s);
        mat4 inv = mat4_inverse(&m);
        mat4 product = mat4_mul(&m, &inv);
        expect_mat4_near(product, mat4_identity(), 1e-5f, c.pins);
        f32 t[3], q[4], s[3];
        // The quaternion is not compared directly: q and -q are the same rotation, so the rebuilt
        // matrix is what has to match.
        mat4_decompose(&m, t, q, s);
        mat4 again = mat4_from_trs(t, q, s);
        expect_mat4_near(again, m, 1e-5f, c.pins);
        for (u32 k = 0; k < 3; k++) EXPECT_NEAR(s[k], c.s[k], 1e-5f) << c.pins;
    }
}

TEST(ImportMath, mirrored_scale_and_singular_matrices) {
    f32 t[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1}, s[3] = {-1, 1, 1};
    mat4 m = mat4_from_trs(t, q, s);
    f32 dt[3], dq[4], ds[3];
    // The determinant is negative, and the sign goes on all three axes: diag(-1, 1, 1) equals -1
    // times diag(1, -1, -1), and that last matrix is a half turn about x.
    mat4_decompose(&m, dt, dq, ds);
    EXPECT_EQ(ds[0], -1.0f);
    EXPECT_EQ(ds[1], -1.0f);
    EXPECT_EQ(ds[2], -1.0f);
    EXPECT_NEAR(fabsf(dq[0]), 1.0f, 1e-6f);  // 180 degrees about x
    EXPECT_NEAR(dq[3], 0.0f, 1e-6f);

    mat4 split;
    f32 column3[4], scale[3];
    mat4_split(&m, column3, &split, scale);
    EXPECT_EQ(scale[0], -1.0f);
    EXPECT_EQ(split.m[0], 1.0f);
    EXPECT_EQ(split.m[5], -1.0f);
    EXPECT_EQ(column3[3], 1.0f);

    // Clearing m[10] zeroes the z column, so the determinant is 0 and the inverse comes back as
    // sixteen zeros, not as infinities.
    mat4 singular = mat4_identity();
    singular.m[10] = 0.0f;
    mat4 inv = mat4_inverse(&singular);
    for (f32 v : inv.m) EXPECT_EQ(v, 0.0f);
}

TEST(ImportMath, world_matrix_walks_parents_and_stops_on_a_loop) {
    GltfNode nodes[2] = {};
    for (GltfNode& n : nodes) {
        n.rotation[3] = 1.0f;
        n.scale[0] = n.scale[1] = n.scale[2] = 1.0f;
    }
    nodes[0].translation[0] = 1.0f;
    nodes[0].parent = -1;
    nodes[1].translation[1] = 2.0f;
    nodes[1].parent = 0;
    GltfDocument doc = {};
    doc.node_count = 2;
    doc.nodes = nodes;
    mat4 w = import_node_world_matrix(&doc, 1);
    EXPECT_EQ(w.m[12], 1.0f);
    EXPECT_EQ(w.m[13], 2.0f);
    // From node 1 the walk visits 1, 0, 1, so y is 2 + 0 + 2 = 4 while x counts node 0 once.
    nodes[0].parent = 1;  // a cycle: node count + 1 steps, then it stops
    w = import_node_world_matrix(&doc, 1);
    EXPECT_EQ(w.m[13], 4.0f);
    EXPECT_EQ(w.m[12], 1.0f);
}

TEST(ImportMath, srgb_transfer_edges) {
    EXPECT_EQ(linear_to_srgb(0.0031308f), 12.92f * 0.0031308f);
    // 1.055f - 0.055f need not round to exactly 1, so the expectation repeats the expression; the
    // exact form must return 1 itself.
    EXPECT_EQ(linear_to_srgb(1.0f), 1.055f - 0.055f);
    EXPECT_EQ(linear_to_srgb_exact(0.0f), 0.0f);
    EXPECT_EQ(linear_to_srgb_exact(1.0f), 1.0f);
    // The exact form's decoding is never farther from the input than the plain form's.
    for (f32 x : {0.001f, 0.01f, 0.2f, 0.5f, 0.73f}) {
        f32 exact = linear_to_srgb_exact(x), plain = linear_to_srgb(x);
        EXPECT_LE(fabs((f64)srgb_to_linear(exact) - x), fabs((f64)srgb_to_linear(plain) - x)) << x;
    }
}
