// Shadow fitting maths: cascade counts and splits, the light view's layout, clipping, caster masks.
#include "engine/rendering/shadow_fit.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

namespace {

// Column-major product M·v of the 3 x 3 part (row r, column c at c * 4 + r).
void shadow_fit_rotate(const f32 m[16], const f32 v[3], f32 out[3]) {
    for (u32 r = 0; r < 3; r++) out[r] = m[r] * v[0] + m[4 + r] * v[1] + m[8 + r] * v[2];
}

f32 shadow_fit_dot(const f32 a[3], const f32 b[3]) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

}  // namespace

TEST(ShadowFit, CascadeCountTakesOverrideThenCapWithinTheCount) {
    struct Case {
        u32 count, override_, cap, want;
        const char* pins;
    } cases[] = {
        {4, 0, 2, 2, "the cap lowers the request"},    {4, 3, 0, 3, "the override replaces the count"},
        {4, 6, 0, 4, "the count bounds the override"}, {4, 3, 2, 2, "the cap applies to the override"},
        {0, 3, 0, 0, "no cascades configured"},
    };
    for (const Case& c : cases) {
        ShadowSplitSettings s = {};
        s.cascade_count = c.count;
        s.cascade_override = c.override_;
        s.cascade_cap = c.cap;
        EXPECT_EQ(shadow_cascade_count(&s), c.want) << c.pins;
    }
}

TEST(ShadowFit, SplitsAreFractionsOrLogarithmicOrLeftAlone) {
    struct Case {
        u32 count;
        f32 max_distance;
        f32 fractions[3];
        i32 fixed;
        f32 want[4];
        const char* pins;
    } cases[] = {
        {3, 100.0f, {0, 0, 0}, 0, {4.6416f, 21.544f, 100.0f, -1.0f}, "log split from one unit"},
        {4, 200.0f, {0.05f, 0.15f, 0.4f}, 0, {10.0f, 30.0f, 80.0f, 200.0f}, "explicit fractions"},
        {1, 50.0f, {0.2f, 0.5f, 0.7f}, 0, {50.0f, -1.0f, -1.0f, -1.0f}, "one cascade ignores fractions"},
        {3, 100.0f, {0, 0, 0}, 1, {-1.0f, -1.0f, -1.0f, -1.0f}, "fixed splits stay"},
        {2, 100.0f, {0.3f, 0, 0}, 1, {30.0f, 100.0f, -1.0f, -1.0f}, "fractions win over fixed"},
        {0, 100.0f, {0, 0, 0}, 0, {-1.0f, -1.0f, -1.0f, -1.0f}, "no cascades writes nothing"},
        {4, 100.0f, {0.5f, 0.3f, 0.8f}, 0, {3.1623f, 10.0f, 31.623f, 100.0f}, "falling fractions give the log split"},
        {4, 100.0f, {0.2f, 0.5f, __builtin_nanf("")}, 0, {3.1623f, 10.0f, 31.623f, 100.0f}, "a NaN fraction too"},
        {3, 100.0f, {0.2f, 1.5f, 0}, 1, {-1.0f, -1.0f, -1.0f, -1.0f}, "fixed splits stay past bad fractions"},
        {2, 100.0f, {0.5f, 0.3f, 0}, 0, {50.0f, 100.0f, -1.0f, -1.0f}, "fractions past the count are not read"},
    };
    for (const Case& c : cases) {
        ShadowSplitSettings s = {};
        for (f32& v : s.splits) v = -1.0f;
        s.cascade_count = c.count;
        s.max_distance = c.max_distance;
        s.splits_fixed = c.fixed;
        memcpy(s.split_fractions, c.fractions, sizeof s.split_fractions);
        shadow_cascade_splits(&s);
        for (u32 i = 0; i < 4; i++) EXPECT_NEAR(s.splits[i], c.want[i], 1e-3f) << c.pins << " split " << i;
    }
}

TEST(ShadowFit, LightViewIsColumnMajorWithRowsRightUpAndBack) {
    // An asymmetric direction: reading the matrix transposed sends d elsewhere than -Z.
    const f32 dirs[][3] = {{1.0f, -2.0f, 0.5f}, {0.0f, -1.0f, 0.0f}, {0.05f, 3.0f, -0.02f}, {-0.3f, 0.2f, 0.9f}};
    for (const auto& dir : dirs) {
        f32 m[16];
        shadow_light_view(m, dir);
        f32 len = sqrtf(shadow_fit_dot(dir, dir));
        f32 d[3] = {dir[0] / len, dir[1] / len, dir[2] / len};
        f32 v[3];
        shadow_fit_rotate(m, d, v);
        EXPECT_NEAR(v[0], 0.0f, 1e-6f);
        EXPECT_NEAR(v[1], 0.0f, 1e-6f);
        EXPECT_NEAR(v[2], -1.0f, 1e-6f);
        // Rows are orthonormal and right-handed (right x up = back).
        f32 rows[3][3];
        for (u32 r = 0; r < 3; r++)
            for (u32 c = 0; c < 3; c++) rows[r][c] = m[c * 4 + r];
        for (u32 a = 0; a < 3; a++)
            for (u32 b = 0; b < 3; b++) EXPECT_NEAR(shadow_fit_dot(rows[a], rows[b]), a == b ? 1.0f : 0.0f, 1e-5f);
        f32 cross[3] = {rows[0][1] * rows[1][2] - rows[0][2] * rows[1][1],
                        rows[0][2] * rows[1][0] - rows[0][0] * rows[1][2],
                        rows[0][0] * rows[1][1] - rows[0][1] * rows[1][0]};
        for (u32 k = 0; k < 3; k++) EXPECT_NEAR(cross[k], rows[2][k], 1e-5f);
        EXPECT_EQ(m[3], 0.0f);
        EXPECT_EQ(m[12], 0.0f);
        EXPECT_EQ(m[13], 0.0f);
        EXPECT_EQ(m[14], 0.0f);
        EXPECT_EQ(m[15], 1.0f);
    }
    // Light straight down: +X is the reference, so right = d x X = (0, 0, 1).
    f32 down[16];
    const f32 d_down[3] = {0.0f, -1.0f, 0.0f};
    shadow_light_view(down, d_down);
    EXPECT_NEAR(down[8], 1.0f, 1e-6f);  // row 0, column 2
    // The asymmetric case pinned element by element: right = normalise(d x Y) lies in row 0.
    f32 m[16];
    const f32 d1[3] = {1.0f, -2.0f, 0.5f};
    shadow_light_view(m, d1);
    f32 inv = 1.0f / sqrtf(0.25f + 1.0f);  // d x Y = (-0.5, 0, 1) before normalising (|d| drops out)
    EXPECT_NEAR(m[0], -0.5f * inv, 1e-6f);
    EXPECT_NEAR(m[4], 0.0f, 1e-6f);
    EXPECT_NEAR(m[8], 1.0f * inv, 1e-6f);
    EXPECT_NEAR(m[2], -1.0f / sqrtf(5.25f), 1e-6f);  // row 2 = -d
    // Along -Z: the identity.
    f32 id[16];
    const f32 dz[3] = {0.0f, 0.0f, -4.0f};
    shadow_light_view(id, dz);
    for (u32 i = 0; i < 16; i++) EXPECT_NEAR(id[i], (i % 5 == 0) ? 1.0f : 0.0f, 1e-6f) << i;
}

TEST(ShadowFit, ClippingKeepsTheInsideAndAddsExactIntersections) {
    const f32 square[4][3] = {{-1, -1, 5}, {1, -1, 6}, {1, 1, 7}, {-1, 1, 8}};
    f32 out[8][3];
    u32 n = shadow_clip_polygon(square, 4, out, 0, 0.0f, 1.0f);
    ASSERT_EQ(n, 4u);
    u32 on_plane = 0;
    for (u32 i = 0; i < n; i++) {
        EXPECT_GE(out[i][0], 0.0f);
        if (out[i][0] == 0.0f) on_plane++;
    }
    EXPECT_EQ(on_plane, 2u);
    // The interpolated depths of the two intersections: 5.5 on the bottom edge, 7.5 on the top one.
    EXPECT_EQ(out[0][0], 0.0f);
    EXPECT_EQ(out[0][2], 5.5f);
    EXPECT_EQ(out[3][2], 7.5f);
    // sign -1 keeps the other half; a vertex on the plane counts as inside either way.
    EXPECT_EQ(shadow_clip_polygon(square, 4, out, 1, 1.0f, -1.0f), 4u);
    EXPECT_EQ(shadow_clip_polygon(square, 4, out, 1, 2.0f, 1.0f), 0u);
}

TEST(ShadowFit, BoxDepthRangeCoversOnlyTheFacesInsideTheRectangle) {
    // A unit box from z 0 to 10 whose x and y run -1..1; corners 0-3 at z 0, 4-7 at z 10.
    f32 corners[8][3] = {{1, 1, 0},  {-1, 1, 0},  {-1, -1, 0},  {1, -1, 0},
                         {1, 1, 10}, {-1, 1, 10}, {-1, -1, 10}, {1, -1, 10}};
    f32 a[8][3], b[8][3];
    f32 lo = 0, hi = 0;
    ShadowRect inside = {-0.5f, -0.5f, 0.5f, 0.5f};
    EXPECT_TRUE(shadow_box_depth_range(corners, &inside, a, b, &lo, &hi));
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 10.0f);
    // Tilt the far end so the depth varies across x: z = 10 + 5x on the far face.
    for (u32 i = 4; i < 8; i++) corners[i][2] = 10.0f + 5.0f * corners[i][0];
    ShadowRect right_half = {0.0f, -2.0f, 2.0f, 2.0f};
    EXPECT_TRUE(shadow_box_depth_range(corners, &right_half, a, b, &lo, &hi));
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 15.0f);
    ShadowRect outside = {3.0f, 3.0f, 4.0f, 4.0f};
    EXPECT_FALSE(shadow_box_depth_range(corners, &outside, a, b, &lo, &hi));
    EXPECT_EQ(lo, SHADOW_FLT_MAX);
    EXPECT_EQ(hi, -SHADOW_FLT_MAX);
}

TEST(ShadowFit, CascadeMaskDropsCoarserCascadesThatHoldTheCaster) {
    // Light space = world rotated a quarter turn about Z and moved by (10, 0): x' = -y + 10, y' = x.
    f32 t[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 10, 0, 0, 1};
    const f32 mn[3] = {-1, -1, -1}, mx[3] = {1, 3, 1};  // light-space x 7..11, y -1..1
    ShadowRect rects[4] = {{7, -1, 11, 1}, {6, -2, 12, 2}, {0, 0, 1, 1}, {100, 100, 101, 101}};
    struct Case {
        u32 allowed, mask, want;
        const char* pins;
    } cases[] = {
        {15, 15, 13, "inside rectangle 1 only: bit 1 goes"},
        {1, 15, 15, "only cascade 0 allowed: unchanged"},
        {15, 0, 0, "nothing live"},
        {13, 15, 15, "bit 1 not allowed stays"},
        {15, 1, 1, "bit 0 is never cleared"},
    };
    for (const Case& c : cases) EXPECT_EQ(shadow_cascade_mask(t, rects, c.allowed, c.mask, mn, mx), c.want) << c.pins;
    // Row 1 (the y extent) must come from the matrix's second row, not its second column.
    ShadowRect tight[4] = {{}, {7, -1, 11, 1}, {}, {}};
    EXPECT_EQ(shadow_cascade_mask(t, tight, 15, 15, mn, mx), 13u);
    ShadowRect narrow[4] = {{}, {7, -0.5f, 11, 1}, {}, {}};
    EXPECT_EQ(shadow_cascade_mask(t, narrow, 15, 15, mn, mx), 15u);
}

TEST(ShadowFit, FilterScaleByFilterValue) {
    const struct {
        i32 filter;
        f32 want;
    } cases[] = {{0, 1.0f}, {1, 3.0f}, {2, 4.0f}, {3, 3.0f}, {-1, 3.0f}};
    for (const auto& c : cases) EXPECT_EQ(shadow_filter_scale(c.filter), c.want) << c.filter;
}
