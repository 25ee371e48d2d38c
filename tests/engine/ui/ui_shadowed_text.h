// The UI pixel tests' wide text shadow: a layout of red "HI" at 32 points at (24, 24) with one
// black shadow of blur 16 (a softness of 8 pixels, far wider than the glyphs' distance range, so
// it is drawn from the text-shadow atlas at a quarter size), and the checks of its pixels on a
// white background.
#pragma once

#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "engine/ui/ui_element.h"
#include "engine/ui/ui_font.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"

inline void ui_test_shadowed_text(void) {
    UIElementDesc root = {};
    root.id = Weave_GetElementId(Weave_String{true, 4, "root"});
    root.padding[0] = root.padding[1] = root.padding[2] = root.padding[3] = 24;
    Weave__OpenElement();
    ui_element_configure(&root, __FILE__, __LINE__);
    UITextDesc t = {};
    t.size = 32;
    t.color[0] = t.color[3] = 255;
    t.wrap = WEAVE_TEXT_WRAP_NONE;
    t.shadows[0] = {{0, 0, 0, 255}, 0, 0, 16};
    ui_text_element(Weave_String{true, 2, "HI"}, &t);
    Weave__CloseElement();
}

// On a scan line through the stems: the I's right edge is the last red pixel (0 when no red was
// drawn, with a failure); past the reach of the distance field the shadow still darkens the white
// background, grey, fading outward, and far out the background is untouched. `*y` is the line.
inline u32 ui_test_expect_wide_shadow(const std::vector<u8>& px, u32 width, UISystem* ui, u64 font, u32* y_out) {
    auto at = [&](u32 x, u32 y) { return &px[((size_t)y * width + x) * 4]; };
    const UIFontBlobAsset* index = ui_font_index_blob(ui, font);
    f32 top, bottom;
    ui_font_line_metrics(index, 32, &top, &bottom);
    u32 y = (u32)(24 + top - 0.3f * 32);
    *y_out = y;
    u32 edge = 0;
    for (u32 x = 24; x < width; x++)
        if (at(x, y)[0] > 200 && at(x, y)[1] < 60) edge = x;
    EXPECT_GT(edge, 24u) << "the text was not drawn";
    if (edge <= 24) return 0;
    f32 range = index->atlas.range_px * 0.5f * 32 / fmaxf(index->atlas.size_px, 1);
    u32 beyond = edge + (u32)ceilf(fmaxf(range, 2)) + 2;
    const u8* near = at(beyond, y);
    EXPECT_LT(near[0], 240) << "range " << range;
    EXPECT_EQ(near[0], near[1]);
    EXPECT_EQ(near[1], near[2]);
    EXPECT_LT(near[0], at(beyond + 6, y)[0]);
    EXPECT_LT(at(beyond + 6, y)[0], at(beyond + 12, y)[0]);
    EXPECT_EQ(at(edge + 45, y)[0], 255);
    return edge;
}
