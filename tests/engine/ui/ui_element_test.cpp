// Element descriptions: Weave declarations, extension records, command transforms, bounds and
// timing functions.
#include "engine/ui/ui_element.h"

#include <gtest/gtest.h>
#include <math.h>

#include "engine/ui/ui_system.h"

namespace {

// The declaration starts uninitialised, so ui_element_declaration has to write each field read
// here, the null userData included. secondMultiplier comes out as 1 although the zeroed
// description sets nothing for it.
TEST(UiElement, a_background_alone_needs_no_extension) {
    UIElementDesc d = {};
    d.background[3] = 255;
    d.width = {10, 20, 2};
    Weave_ElementDeclaration w;
    ui_element_declaration(&w, &d);
    EXPECT_EQ(w.userData, nullptr);
    EXPECT_EQ(w.backgroundColor.a, 255);
    EXPECT_EQ(w.layout.sizing.width.max, 0);  // percent sizing passes no max
    EXPECT_EQ(w.secondMultiplier, 1);
}

TEST(UiElement, a_shadow_on_a_clear_background_carries_the_extension) {
    UIElementDesc d = {};
    // The background alpha is 0, yet the declaration must carry alpha 1; no_own_fill records that
    // this fill is not the element's own. The indices begin at -1, so an extension record left
    // merely zeroed would fail.
    d.shadows[0] = {{0, 0, 0, 128}, 1, 2, 3, 4, 0};
    d.margin[0] = 3.7f;
    Weave_ElementDeclaration w;
    ui_element_declaration(&w, &d);
    EXPECT_EQ(w.backgroundColor.a, 1);
    EXPECT_EQ(w.layout.margin.left, 3);
    UIElementExt* e = (UIElementExt*)w.userData;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->tag, UI_EXT_TAG);
    EXPECT_EQ(e->no_own_fill, 1u);
    EXPECT_EQ(e->shadow_count, 1u);
    EXPECT_EQ(e->first_command, -1);
    EXPECT_EQ(e->backdrop_job, -1);
    EXPECT_EQ(e->border_paint, -1);
}

TEST(UiElement, margins_are_held_to_what_the_layout_keeps) {
    struct Case {
        f32 margin;
        u16 kept;
    };
    // The fraction is dropped, negatives become 0 and large values stop at 65535. The limit has to
    // be applied before the conversion, because converting an out-of-range float such as 1e30 to
    // u16 is undefined in C++.
    const Case cases[] = {{3.7f, 3}, {-5, 0}, {65535, 65535}, {70000, 65535}, {1e30f, 65535}};
    for (const Case& c : cases) {
        UIElementDesc d = {};
        d.margin[2] = c.margin;
        Weave_ElementDeclaration w;
        ui_element_declaration(&w, &d);
        EXPECT_EQ(w.layout.margin.top, c.kept) << c.margin;
    }
}

TEST(UiElement, shadows_after_the_second_need_the_one_before) {
    struct Case {
        u32 present;  // bit i: shadow i has alpha
        u32 count;
    } cases[] = {{0x1F, 4}, {0x1D, 1}, {0x1E, 4}, {0x1B, 2}, {0x02, 1}};
    // The first two shadows count independently; later ones need an unbroken chain. 0x1D has
    // shadows 0, 2, 3 and 4: shadow 2 lacks 1, which also stops 3 and 4, so the count is 1. 0x1E
    // lacks shadow 0 but keeps 1 to 4. 0x1F has five and stops at 4.
    for (const Case& c : cases) {
        UIElementDesc d = {};
        for (u32 i = 0; i < 5; i++) d.shadows[i].color[3] = (c.present >> i) & 1 ? 10.0f : 0.0f;
        UIElementExt* e = ui_element_ext_build(&d);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->shadow_count, c.count) << c.present;
    }
}

TEST(UiElement, transforms_decompose_and_skews_clamp) {
    UIElementDesc d = {};
    d.transform = 1;
    d.skew_x = 95;
    Weave_ElementDeclaration w;
    ui_element_declaration(&w, &d);
    EXPECT_TRUE(w.transform.skewWasClamped);
    // The tangent is about 573 and very steep at 89.9 degrees, so float rounding of the angle
    // alone moves it by hundredths; hence the wide tolerance.
    EXPECT_NEAR(w.transform.c, tanf(89.9f * 3.14159265f / 180), 0.05f);
    EXPECT_EQ(w.transform.scaleX, 1);

    Weave_RenderCommand c = {};
    struct Case {
        f32 m[9];
        u32 general, valid;
        f32 sx, sy, tx, ty;
    } cases[] = {
        {{2, 0, 0, 2, 5, 6, 0, 0, 0}, 0, 1, 2, 2, 5, 6},
        {{0, 1, -1, 0, 0, 0, 0, 0, 0}, 1, 1, 1, 1, 0, 0},  // a quarter turn
        {{0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0},   // degenerate
        {{1, 0, 0, 1, 0, 0, 0.1f, 0, 0}, 1, 1, 1, 1, 0, 0},
    };
    for (const Case& k : cases) {
        memcpy(c.transform.m, k.m, sizeof k.m);
        UIDecomposedTransform t;
        ui_command_transform(&t, &c);
        EXPECT_EQ(t.general, k.general) << k.m[0];
        EXPECT_EQ(t.valid, k.valid) << k.m[0];
        EXPECT_FLOAT_EQ(t.scale_x, k.sx);
        EXPECT_FLOAT_EQ(t.scale_y, k.sy);
        EXPECT_FLOAT_EQ(t.translate_x, k.tx);
        EXPECT_FLOAT_EQ(t.translate_y, k.ty);
    }
}

TEST(UiElement, transformed_bounds_cover_the_mapped_corners) {
    UISystem ui = {};
    ui.pixel_ratio = 2;
    Weave_RenderCommand c = {};
    // The rectangle is x, y, width, height and the result is two corners. Padding is added after
    // the pixel ratio: 10 * 2 - 1 = 19 and (10 + 10) * 2 + 1 = 41. The quarter turn maps (x, y) to
    // (-y, x), so x spans -20 to -10 and y spans 10 to 30 before doubling.
    const f32 rect[4] = {10, 10, 20, 10};
    f32 out[4];
    c.transform = {{1, 0, 0, 1, 0, 0, 0, 0, 0}};
    ui_command_rect_bounds(out, &ui, &c, rect, 1);
    EXPECT_EQ(out[0], 19);
    EXPECT_EQ(out[3], 41);
    c.transform = {{0, 1, -1, 0, 0, 0, 0, 0, 0}};
    ui_command_rect_bounds(out, &ui, &c, rect, 0);
    EXPECT_FLOAT_EQ(out[0], -40);
    EXPECT_FLOAT_EQ(out[1], 20);
    EXPECT_FLOAT_EQ(out[2], -20);
    EXPECT_FLOAT_EQ(out[3], 60);
    c.transform = {{1, 0, 0, 1, 0, 0, 0, 0, -2}};  // behind the viewer
    ui_command_rect_bounds(out, &ui, &c, rect, 0);
    EXPECT_EQ(out[0], -1e30f);
    EXPECT_EQ(out[2], 2e30f);
}

TEST(UiElement, keyframes_ease_each_segment_with_its_start_timing) {
    // The first key's zeroed timing is linear, giving 5 halfway. The second rises at the start of
    // each of four steps: 10 + 10 / 4 = 12.5. Time 1 already belongs to the later segment, so it
    // gives 12.5, not 10.
    UIKeyframe keys[3] = {{0, 0, {}}, {1, 10, {2, 0, 0, 0, 0, 4, 1}}, {2, 20, {}}};
    struct Case {
        f32 time, want;
    } cases[] = {{-1, 0}, {0.5f, 5}, {1, 12.5f}, {1.1f, 12.5f}, {2, 20}, {3, 20}};
    for (const Case& c : cases) EXPECT_FLOAT_EQ(ui_keyframes_eval(c.time, keys, 3), c.want) << c.time;
    EXPECT_EQ(ui_keyframes_eval(1, keys, 0), 0);
}

TEST(UiElement, mask_copies_clamp_their_stops) {
    // The mask claims six stops but holds four, so the copy must cut the count before it reads
    // them. Opacities -1 and 3 become 0 and 1.
    UIMask m = {45, 6, {{0, 0, -1}, {1, 2, 3}, {0.5f, 0, 0.5f}, {0, 0, 1}}};
    UIMask* copy = ui_mask_copy(&m);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->stop_count, 4u);
    EXPECT_EQ(copy->stops[0].opacity, 0);
    EXPECT_EQ(copy->stops[1].opacity, 1);
    m.stop_count = 0;
    EXPECT_EQ(ui_mask_copy(&m), nullptr);
}

}  // namespace
