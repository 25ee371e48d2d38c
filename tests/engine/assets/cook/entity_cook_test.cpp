// Texture source sizes through real texture texts and PNG files, point bounds and the quaternion
// helpers' defining cases.
#include "engine/assets/cook/entity_cook.h"

#include <gtest/gtest.h>
#include <math.h>

#include "cook_test_support.h"

namespace {

// The order of writes drives this test: the first query runs while only the source PNG exists, the
// second after a cooked PNG has joined it, so the second answer shows which of the two wins. The
// source is 8 by 4 with orientation 6 and reports 4 by 8.
TEST(CookHelpers, texture_source_size_prefers_cooked_images_and_orients_sources) {
    CookTempProject project;
    TestArena a;
    CookLayout layout;
    cook_layout_default(&layout);
    cook_test_write("assets/tex/wood.qvt", cook_test_texture_text("/tex/wood"));
    cook_test_write("assets/tex/wood.png", cook_test_png(8, 4, 6));
    u32 w = 0, h = 0;
    ASSERT_EQ(cook_texture_source_size(&layout.assets, "tex/wood.qvt", &w, &h, a.get()), 1u);
    EXPECT_EQ(w, 4u) << "orientation 6 swaps a source's sides";
    EXPECT_EQ(h, 8u);
    // This image carries orientation 6 as well, so an answer of 2 by 16 would mean the tag had
    // been applied to a cooked image too.
    cook_test_write("cooked/tex/wood.png", cook_test_png(16, 2, 6));
    ASSERT_EQ(cook_texture_source_size(&layout.assets, "tex/wood.qvt", &w, &h, a.get()), 1u);
    EXPECT_EQ(w, 16u) << "a cooked image is taken as it is";
    EXPECT_EQ(h, 2u);

    struct Case {
        const char* what;
        const char* name;
    } refused[] = {{"no name", ""},
                   {"no text", "tex/none.qvt"},
                   {"text that does not parse", "tex/bad.qvt"},
                   {"image missing", "tex/orphan.qvt"},
                   {"image that is no image", "tex/junk.qvt"},
                   {"text beside the asset folder", "../outside/wood.qvt"},
                   {"image beside the asset folders", "tex/climb.qvt"}};
    cook_test_write("assets/tex/bad.qvt", "type TextureBlobAsset\nno separator\n");
    cook_test_write("assets/tex/orphan.qvt", cook_test_texture_text("/tex/orphan"));
    cook_test_write("assets/tex/junk.qvt", cook_test_texture_text("/tex/junk"));
    cook_test_write("assets/tex/junk.png", "not a png");
    // Names from record text never reach a file outside the trees, even one that is there.
    cook_test_write("outside/wood.qvt", cook_test_texture_text("/tex/wood"));
    // The text and the image outside are both well formed, so the last two refusals can come only
    // from where the names lead.
    cook_test_write("outside/wood.png", cook_test_png(8, 4));
    cook_test_write("assets/tex/climb.qvt", cook_test_texture_text("/../outside/wood"));
    for (const Case& c : refused) {
        // Reset before each call: a refused lookup must leave the caller's width at 77 instead of
        // clearing it or storing a partial result.
        w = h = 77;
        EXPECT_EQ(cook_texture_source_size(&layout.assets, c.name, &w, &h, a.get()), 0u) << c.what;
        EXPECT_EQ(w, 77u) << c.what;
    }
    EXPECT_EQ(cook_texture_source_size(&layout.assets, nullptr, &w, &h, a.get()), 0u);
}

TEST(CookHelpers, points_bounds) {
    f32 min[3] = {9, 9, 9}, max[3] = {9, 9, 9};
    // With a count of zero the points may be null, and the bounds keep the 9 they held.
    points_bounds(nullptr, 0, min, max);
    EXPECT_EQ(min[0], 9.0f);
    f32 one[3] = {1, -2, 3};
    // The bounds are started afresh, not merged with what the arrays held: a leftover 9 would
    // survive as the maximum of x and break the equality below.
    points_bounds(one, 1, min, max);
    for (u32 k = 0; k < 3; k++) EXPECT_EQ(min[k], max[k]);
    // The NaN drops out for its own axis only. The second point still gives x its minimum of -4
    // and z its maximum of 8, while y runs from -2 to 5 over the other two points.
    f32 pts[9] = {1, -2, 3, -4, NAN, 8, 2, 5, -1};
    points_bounds(pts, 3, min, max);
    EXPECT_EQ(min[0], -4.0f);
    EXPECT_EQ(max[0], 2.0f);
    EXPECT_EQ(min[1], -2.0f);
    EXPECT_EQ(max[1], 5.0f);
    EXPECT_EQ(min[2], -1.0f);
    EXPECT_EQ(max[2], 8.0f);
}

// Order is x, y, z, w with the real part last. Signs count, so q and -q do not compare equal here
// although they turn a vector the same way.
void expect_quat(const f32* q, f32 x, f32 y, f32 z, f32 w, const char* what) {
    EXPECT_NEAR(q[0], x, 1e-6f) << what;
    EXPECT_NEAR(q[1], y, 1e-6f) << what;
    EXPECT_NEAR(q[2], z, 1e-6f) << what;
    EXPECT_NEAR(q[3], w, 1e-6f) << what;
}

TEST(CookHelpers, quaternion_helpers) {
    f32 q[4], r[4];
    expect_quat(quat_identity(q), 0, 0, 0, 1, "identity");
    f32 zero[4] = {0, 0, 0, 0};
    expect_quat(quat_normalize(q, zero), 0, 0, 0, 1, "normalize of zero");
    f32 h = sqrtf(0.5f);
    f32 z90[4] = {0, 0, h, h}, neg[4] = {0, 0, -h, -h};
    // The two inputs are opposite in sign, so a plain halfway blend would sum to zero. One side
    // has to be flipped first, which leaves z90 itself.
    expect_quat(quat_nlerp(q, z90, neg, 0.5f), 0, 0, h, h, "q and -q blend to q");
    expect_quat(quat_conjugate(q, z90), 0, 0, -h, h, "conjugate");
    // By hand: z is h*h + h*h = 1 and w is h*h - h*h = 0, a half turn about z.
    expect_quat(quat_mul(r, z90, z90), 0, 0, 1, 0, "two quarter turns");
    f32 v[3] = {1, 0, 0}, out[3];
    quat_rotate(out, z90, v);
    EXPECT_NEAR(out[0], 0, 1e-6f);
    EXPECT_NEAR(out[1], 1, 1e-6f);
    quat_rotate(out, zero, v);
    EXPECT_EQ(out[0], 0.0f);
    f32 id3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    expect_quat(quat_from_mat3(q, id3), 0, 0, 0, 1, "identity matrix");
    // The three half turns have a trace of -1, which makes w zero, so the vector part cannot be
    // found by dividing by w. Each one has its largest diagonal entry on a different axis, x here,
    // then y and z below.
    f32 x180[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    expect_quat(quat_from_mat3(q, x180), 1, 0, 0, 0, "half turn about x");
    // A quarter turn about z by columns: x goes to y.
    f32 m4[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
    // The 5, 6, 7 in the fourth column are a translation and must not affect the rotation read
    // from the matrix.
    expect_quat(quat_from_mat4(q, m4), 0, 0, h, h, "quarter turn about z");
    f32 y180[9] = {-1, 0, 0, 0, 1, 0, 0, 0, -1};
    expect_quat(quat_from_mat3(q, y180), 0, 1, 0, 0, "half turn about y");
    f32 z180[9] = {-1, 0, 0, 0, -1, 0, 0, 0, 1};
    expect_quat(quat_from_mat3(q, z180), 0, 0, 1, 0, "half turn about z");
}

}  // namespace
