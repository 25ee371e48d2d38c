// Element geometry and the quad rules: transforms, tilt, UTF-8 lengths, radius fit, gradient sizes,
// shadow reach, program variants and backdrop stripping.
#include "engine/ui/ui_geometry.h"

#include <gtest/gtest.h>
#include <math.h>

#include "engine/ui/ui_batch.h"
#include "engine/ui/ui_element.h"

namespace {

// Checks the UI's geometry and quad functions on hand-built values, with no device, UI or frame.
// Most tests walk a table of cases and print the case name or input on failure. Matrices are
// stored by columns throughout: {a, b, c, d} takes (x, y) to (a x + c y, b x + d y), and a render
// command's m adds its offset in m[4] and m[5]. Quads start zeroed and are filled by word index,
// so a word that a case leaves out counts as 0.
Weave_RenderCommand command_with(const f32 m[9], f32 x, f32 y, f32 w, f32 h) {
    Weave_RenderCommand c = {};
    c.boundingBox = {x, y, w, h};
    for (u32 i = 0; i < 9; i++) c.transform.m[i] = m[i];
    return c;
}

// The tolerance is absolute because the sine and cosine of a quarter turn in f32 do not come out
// as exactly 0.
void expect_mat(UIMat2 m, f32 a, f32 b, f32 c, f32 d, const char* name) {
    EXPECT_NEAR(m.a, a, 1e-5f) << name;
    EXPECT_NEAR(m.b, b, 1e-5f) << name;
    EXPECT_NEAR(m.c, c, 1e-5f) << name;
    EXPECT_NEAR(m.d, d, 1e-5f) << name;
}

}  // namespace

TEST(UiGeometry, element_rects_through_scale_offset_and_rotation) {
    const f32 identity[9] = {1, 0, 0, 1, 0, 0, 0, 0, 0};
    const f32 scaled[9] = {2, 0, 0, 3, 5, 7, 0, 0, 0};
    // The diagonal is 0 here, yet the box must keep its 4 x 6 size, so the scale cannot be read
    // from the diagonal alone. For the rotated box, the centre (12, 23) goes to (-23, 12), and
    // taking off half the size gives (-25, 9).
    const f32 quarter[9] = {0, 1, -1, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        const f32* m;
        UIRect plain, rotated;
    } cases[] = {
        {"identity", identity, {10, 20, 4, 6}, {10, 20, 4, 6}},
        {"scale and offset", scaled, {25, 67, 8, 18}, {25, 67, 8, 18}},
        {"quarter turn: the centre turns, the size stays", quarter, {10, 20, 4, 6}, {-25, 9, 4, 6}},
    };
    for (const Case& c : cases) {
        Weave_RenderCommand cmd = command_with(c.m, 10, 20, 4, 6);
        // The first call leaves rotation out of the position, and the second turns the box's
        // centre but still returns an upright rectangle.
        UIRect p = ui_command_box(&cmd), r = ui_custom_draw_box(&cmd);
        EXPECT_FLOAT_EQ(p.x, c.plain.x) << c.name;
        EXPECT_FLOAT_EQ(p.y, c.plain.y) << c.name;
        EXPECT_FLOAT_EQ(p.w, c.plain.w) << c.name;
        EXPECT_FLOAT_EQ(p.h, c.plain.h) << c.name;
        EXPECT_NEAR(r.x, c.rotated.x, 1e-5f) << c.name;
        EXPECT_NEAR(r.y, c.rotated.y, 1e-5f) << c.name;
        EXPECT_FLOAT_EQ(r.w, c.rotated.w) << c.name;
        EXPECT_FLOAT_EQ(r.h, c.rotated.h) << c.name;
    }
}

TEST(UiGeometry, rotation_skew_and_tilt) {
    expect_mat(ui_rotate_skew_matrix(0, 0, 0), 1, 0, 0, 1, "identity");
    expect_mat(ui_rotate_skew_matrix(90, 0, 0), 0, 1, -1, 0, "quarter turn");
    // A skew of 95 degrees is limited to 89.9, whose tangent is about 573. At that size an
    // absolute tolerance of 1e-5 is too tight for f32, hence the ratio below.
    f32 t = tanf(89.9f * 3.14159265f / 180);
    UIMat2 m = ui_rotate_skew_matrix(0, 95, 0);
    EXPECT_NEAR(m.c / t, 1, 1e-3f);
    // m.c is passed as its own expected value, so this checks the other three entries only.
    expect_mat(m, 1, 0, m.c, 1, "skew clamped");
    EXPECT_TRUE(ui_skew_limit_exceeded(95, 0));
    EXPECT_TRUE(ui_skew_limit_exceeded(0, -90));
    // The limit itself does not count as exceeded, with either sign.
    EXPECT_FALSE(ui_skew_limit_exceeded(89.9f, -89.9f));

    // No tilt: nothing changes, not even an all-zero linear part.
    UIMat2 zero = {0, 0, 0, 0};
    // The arguments are the distance, the tilt about x and the tilt about y, in degrees. The
    // returned pair is the projective row.
    UIVec2 row = ui_tilt_transform(500, 0, 0, &zero);
    EXPECT_EQ(row.x, 0);
    EXPECT_EQ(row.y, 0);
    expect_mat(zero, 0, 0, 0, 0, "untilted");
    // Orthographic tilt about x: the height shortens, no projective row.
    UIMat2 ortho = {0, 0, 0, 0};
    row = ui_tilt_transform(0, 60, 0, &ortho);
    // A distance of 0 means no perspective. Once there is a tilt, the all-zero matrix is taken as
    // the identity, so the result is 1 and cos 60 = 0.5 rather than zeros.
    expect_mat(ortho, 1, 0, 0, 0.5f, "orthographic");
    EXPECT_EQ(row.x, 0);
    EXPECT_EQ(row.y, 0);
    // Tilt about y at a distance of 100: x shortens and gets a projective row.
    UIMat2 persp = {1, 0, 0, 1};
    row = ui_tilt_transform(100, 0, 30, &persp);
    expect_mat(persp, cosf(0.5235988f), 0, 0, 1, "perspective");
    // The row is sin 30 over the distance: 0.5 / 100 = 0.005.
    EXPECT_NEAR(row.x, 0.5f / 100, 1e-7f);
    EXPECT_NEAR(row.y, 0, 1e-7f);
}

TEST(UiGeometry, vectors_rects_and_utf8) {
    UIVec2 p = ui_mat2_apply({0, 1, -1, 0}, 2, 3);
    EXPECT_EQ(p.x, -3);
    EXPECT_EQ(p.y, 2);
    EXPECT_FLOAT_EQ(ui_mat2_area_scale({2, 0, 0, 8}), 4);
    // The scale is the square root of the determinant's size. Here the determinant is -16, a
    // mirroring matrix, and the result is still 4.
    EXPECT_FLOAT_EQ(ui_mat2_area_scale({0, 2, 8, 0}), 4);
    EXPECT_EQ(ui_vec2_dot({1, 2}, {3, 4}), 11);
    EXPECT_EQ(ui_vec2_length({3, 4}), 5);
    EXPECT_EQ(ui_vec2_sub({3, 4}, {1, 1}).y, 3);
    UIVec3 hi = ui_vec3_max({1, 5, -2}, {2, 3, -1}), lo = ui_vec3_min({1, 5, -2}, {2, 3, -1});
    EXPECT_EQ(hi.x + hi.y + hi.z, 2 + 5 - 1);
    EXPECT_EQ(lo.x + lo.y + lo.z, 1 + 3 - 2);
    // Flipping the top bit maps signed order onto unsigned order: -1 becomes 0x7FFFFFFF, just
    // below 0 at 0x80000000.
    UIUint3 o = ui_int3_to_ordered({-1, 0, 2147483647});
    EXPECT_EQ(o.x, 0x7FFFFFFFu);
    EXPECT_EQ(o.y, 0x80000000u);
    EXPECT_EQ(o.z, 0xFFFFFFFFu);
    EXPECT_LT(ui_int3_to_ordered({-5, 0, 0}).x, ui_int3_to_ordered({3, 0, 0}).x);
    EXPECT_EQ(ui_rect_or({0, 0, 0, 0}, {1, 2, 3, 4}).h, 4);
    // One non-zero field is enough to keep the first rectangle, even with a height of 0. The
    // second is used only when the first is all zeros.
    EXPECT_EQ(ui_rect_or({0, 0, 1, 0}, {1, 2, 3, 4}).w, 1);

    // The values sit on both sides of each length boundary. Surrogates (0xD800 to 0xDFFF) and
    // values above 0x10FFFF cannot be encoded and give 0.
    struct Case {
        u32 codepoint, length;
    } cases[] = {{0x41, 1},   {0x7F, 1},   {0x80, 2},   {0x7FF, 2},   {0x800, 3},    {0xD7FF, 3},  {0xD800, 0},
                 {0xDFFF, 0}, {0xE000, 3}, {0xFFFF, 3}, {0x10000, 4}, {0x10FFFF, 4}, {0x110000, 0}};
    for (const Case& c : cases) EXPECT_EQ(ui_utf8_length(c.codepoint), c.length) << c.codepoint;
    EXPECT_FALSE(ui_utf8_is_continuation(0x7F));
    EXPECT_TRUE(ui_utf8_is_continuation(0x80));
    EXPECT_TRUE(ui_utf8_is_continuation(0xBF));
    EXPECT_FALSE(ui_utf8_is_continuation(0xC0));
}

TEST(UiGeometry, corner_radii_fit_and_radial_sizes) {
    struct Fit {
        const char* name;
        f32 radii[4], scale, w, h, factor, want[4];
    } fits[] = {
        {"top radii overlap on a 40-wide box", {30, 30, 0, 0}, 1, 40, 100, 1, {20, 20, 0, 0}},
        {"fitting radii stay", {10, 5, 5, 10}, 1, 40, 40, 2, {20, 10, 10, 20}},
        {"scale first, then the fit", {10, 10, 10, 10}, 3, 40, 30, 1, {15, 15, 15, 15}},
        {"no radii", {0, 0, 0, 0}, 1, 0, 0, 1, {0, 0, 0, 0}},
        {"a negative box takes the radii to 0", {5, 5, 5, 5}, 1, -10, 10, 1, {0, 0, 0, 0}},
    };
    for (const Fit& f : fits) {
        f32 out[4];
        // Where two radii overlap on a side, the radii shrink by the tightest side's ratio. In the
        // third case 10 x 3 = 30, two of them need 60 on a height of 30, so the ratio is 0.5 and
        // the radii are 15. The all-zero case must not divide 0 by 0, and a negative side gives a
        // ratio of 0 instead of negative radii.
        ui_corner_radii_fit(out, f.radii, f.scale, f.w, f.h, f.factor);
        for (u32 i = 0; i < 4; i++) EXPECT_FLOAT_EQ(out[i], f.want[i]) << f.name << " " << i;
    }

    const f32 r2 = 1.41421356f;
    // The centre is relative to the middle of the box. From (10, 0) in a half size of (50, 25) the
    // near sides are 40 and 25 away and the far ones 60 and 25. Keyword 0 takes the near sides and
    // 2 the far ones, while 1 and 3 reach the far and near corner. An ellipse reaches a corner by
    // scaling the side distances by the square root of 2, a circle by the corner's distance, as in
    // 30, 40, 50.
    struct Size {
        u32 circle, keyword;
        UIVec2 center, half, want;
    } sizes[] = {
        {0, 1, {0, 0}, {50, 25}, {50 * r2, 25 * r2}}, {0, 0, {10, 0}, {50, 25}, {40, 25}},
        {0, 2, {10, 0}, {50, 25}, {60, 25}},          {0, 3, {10, -5}, {50, 25}, {40 * r2, 20 * r2}},
        {1, 0, {10, 0}, {50, 25}, {25, 25}},          {1, 1, {0, 0}, {30, 40}, {50, 50}},
        {1, 2, {10, 0}, {50, 25}, {60, 60}},          {1, 3, {0, 0}, {30, 40}, {50, 50}},
    };
    for (const Size& s : sizes) {
        UIVec2 r = ui_radial_gradient_size(s.circle, s.keyword, s.center, s.half);
        EXPECT_NEAR(r.x, s.want.x, 1e-3f) << s.circle << " " << s.keyword;
        EXPECT_NEAR(r.y, s.want.y, 1e-3f) << s.circle << " " << s.keyword;
    }
}

TEST(UiGeometry, shadow_and_outline_reach) {
    UIElementExt e = {};
    // With neither shadow nor outline the reach is exactly 0, without the margin of 2 that the
    // sums below include.
    EXPECT_EQ(ui_shadow_reach(&e, 2), 0);
    e.shadow_count = 3;
    e.shadows[0] = {{0, 0, 0, 255}, 4, -6, 4, 2, 0};   // (6 + 2 + 6) x 2 + 2 = 30
    e.shadows[1] = {{0, 0, 0, 255}, 0, 0, 40, 40, 1};  // inset: reaches nothing
    e.shadows[2] = {{0, 0, 0, 255}, 1, 1, 0, -5, 0};   // (1 + 0 + 0) x 2 + 2 = 4
    // The result is the largest single reach, not a sum: 30 from the first shadow against 4 from
    // the third.
    EXPECT_FLOAT_EQ(ui_shadow_reach(&e, 2), 30);
    e.outline_width = 10;
    e.outline_offset = 8;  // 18 x 2 + 2 = 38
    EXPECT_FLOAT_EQ(ui_shadow_reach(&e, 2), 38);
    // The shadow entries stay filled in, so the count alone takes them out and leaves the outline
    // to be measured.
    e.shadow_count = 0;
    e.outline_offset = -20;  // max(-10, 0) x 2 + 2
    EXPECT_FLOAT_EQ(ui_shadow_reach(&e, 2), 2);
}

TEST(UiGeometry, quad_variants_and_backdrop_stripping) {
    struct Case {
        const char* name;
        u32 word;
        f32 value;
        f32 kind;
        f32 paint_flags;
        u32 want;
    } cases[] = {
        {"plain rounded rectangle", 0, 0, 0, 0, 1},
        {"clip path", 0, 0, 8, 0, 2},
        {"paint", 0, 0, 0, 1, 3},
        {"clip path and paint", 0, 0, 4, 1, 4},
        {"outer shadow", 0, 0, 1, 0, 5},
        {"inset shadow, clipped", 0, 0, 6, 1, 6},
        {"extension value", UI_QUAD_EFFECT, 0.1f, 4, 0, 0},
        {"word 104", UI_QUAD_BORDER_STYLE, 1, 0, 0, 0},
        {"word 104 at 0.5", UI_QUAD_BORDER_STYLE, 0.5f, 0, 0, 1},
        {"corner flags", UI_QUAD_SHAPE_MASK, 2, 1, 0, 0},
    };
    for (const Case& c : cases) {
        UIQuadInstance q = {};
        q.f[UI_QUAD_CLIP_MODE] = c.kind;
        q.f[UI_QUAD_PAINT_KINDS] = c.paint_flags;
        // Adding instead of assigning lets the rows with word 0 and value 0 leave the quad as it
        // is, whatever word 0 holds.
        q.f[c.word] += c.value;
        // Variant 0 is the answer for quads using features that the six narrower variants do not
        // cover. The clipped inset shadow has a paint flag as well and still gives 6, so the
        // shadow decides before the paint.
        EXPECT_EQ(ui_quad_variant(&q), c.want) << c.name;
    }
    EXPECT_STREQ(ui_quad_variant_program(2), "ui_quad_surface_clip");
    // A number beyond the variants in the table falls back to the general program's name.
    EXPECT_STREQ(ui_quad_variant_program(9), "ui_quad");

    UIQuadInstance q = {};
    q.f[UI_QUAD_PAINT_FIRST] = 7;
    q.f[UI_QUAD_PAINT_COUNT] = 3;
    // Kinds 5 is 4 + 1, the backdrop bit and one other. Stripping clears the 4 and moves the first
    // paint from 7 to 8, past the backdrop's entry. The return value 1 says that paint remains.
    q.f[UI_QUAD_PAINT_KINDS] = 5;
    q.f[UI_QUAD_A] = 1;
    q.f[UI_QUAD_PAINT_OPACITY] = 0.5f;
    EXPECT_EQ(ui_quad_strip_backdrop(&q), 1u);
    EXPECT_EQ(q.f[UI_QUAD_PAINT_FIRST], 8);
    EXPECT_EQ(q.f[UI_QUAD_PAINT_KINDS], 1);
    EXPECT_EQ(q.f[UI_QUAD_A], 1);
    // Now the backdrop is the only paint, so the paint words are all cleared. The paint opacity is
    // first multiplied into the alpha, 1 x 0.5, since it would otherwise be lost with its word.
    q.f[UI_QUAD_PAINT_KINDS] = 4;
    EXPECT_EQ(ui_quad_strip_backdrop(&q), 0u);
    EXPECT_EQ(q.f[UI_QUAD_PAINT_FIRST], 0);
    EXPECT_EQ(q.f[UI_QUAD_PAINT_COUNT], 0);
    EXPECT_EQ(q.f[UI_QUAD_PAINT_KINDS], 0);
    EXPECT_EQ(q.f[UI_QUAD_PAINT_OPACITY], 0);
    EXPECT_EQ(q.f[UI_QUAD_A], 0.5f);
}

TEST(UiGeometry, quad_bounds_through_shadow_reach_and_transform) {
    struct Case {
        const char* name;
        f32 kind, blur, spread, ox, oy;
        // The projective row gives the divisor persp[0] x + persp[1] y + persp[2] + 1. With {0, 0,
        // 1} it is 2 and halves the box. With -0.025 it reaches 0 at x = 40, where no finite
        // corner exists, so the bounds open to 1e30 on every side.
        f32 m[4], persp[3];
        // Left, top, right and bottom, not a size: the box at (10, 20) of 30 x 40 ends at (40,
        // 60). The outer shadow's reach is 12 + 0 + 5 + 2 = 19, its negative spread counting as 0,
        // which moves the left edge from 10 to -9.
        f32 want[4];
    } cases[] = {
        {"plain box", 0, 4, 0, 3, -5, {1, 0, 0, 1}, {0, 0, 0}, {10, 20, 40, 60}},
        {"outer shadow: ceil(12 + 0 + 5) + 2", 1, 4, -2, 3, -5, {1, 0, 0, 1}, {0, 0, 0}, {-9, 1, 59, 79}},
        {"inset shadow, clipped: no reach", 6, 4, 2, 3, -5, {1, 0, 0, 1}, {0, 0, 0}, {10, 20, 40, 60}},
        {"quarter turn", 0, 0, 0, 0, 0, {0, 1, -1, 0}, {0, 0, 0}, {-60, 10, -20, 40}},
        {"projective halving", 0, 0, 0, 0, 0, {1, 0, 0, 1}, {0, 0, 1}, {5, 10, 20, 30}},
        {"denominator 0 at a corner", 0, 0, 0, 0, 0, {1, 0, 0, 1}, {-0.025f, 0, 0}, {-1e30f, -1e30f, 1e30f, 1e30f}},
    };
    for (const Case& c : cases) {
        UIQuadInstance q = {};
        q.f[UI_QUAD_X + 0] = 10;
        q.f[UI_QUAD_X + 1] = 20;
        q.f[UI_QUAD_X + 2] = 30;
        q.f[UI_QUAD_X + 3] = 40;
        // The kind decides whether the shadow words count at all. The plain box and the inset
        // shadow carry a blur and offsets too, and their bounds must not grow.
        q.f[UI_QUAD_CLIP_MODE] = c.kind;
        q.f[UI_QUAD_SHADOW_BLUR] = c.blur;
        q.f[UI_QUAD_SHADOW_SPREAD] = c.spread;
        q.f[UI_QUAD_SHADOW_OFFSET + 0] = c.ox;
        q.f[UI_QUAD_SHADOW_OFFSET + 1] = c.oy;
        for (u32 i = 0; i < 4; i++) q.f[UI_QUAD_ORIENTATION + i] = c.m[i];
        for (u32 i = 0; i < 3; i++) q.f[UI_QUAD_PERSPECTIVE + i] = c.persp[i];
        f32 b[4];
        ui_quad_bounds(&q, b);
        for (u32 i = 0; i < 4; i++) EXPECT_FLOAT_EQ(b[i], c.want[i]) << c.name << " " << i;
    }
}
