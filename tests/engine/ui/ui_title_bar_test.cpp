// The window's own title bar: its elements and their places for each window state, and the hit
// regions handed to the window (later ones win, so buttons follow the caption).
#include "engine/ui/ui_title_bar.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ui/ui_system.h"

namespace {

struct UiTitleBar : ::testing::Test {
    UISystem* ui = nullptr;
    void SetUp() override { ui = ui_create_sized(800, 600, 1, nullptr); }
    void TearDown() override { ui_shutdown(ui); }

    // One frame declaring only the title bar of `state`.
    void frame(const QvTitleBarState& state) {
        if (ui->layout_finished) ui_flush(ui);  // the last frame's layout is done with
        ui_begin_frame(ui, nullptr, 1.0f / 60);
        ui_window_title_bar(ui, &state);
        ui_finish_layout(ui);
    }
    // The render command of the element with that id, or null.
    const Weave_RenderCommand* element(const char* name) {
        u32 id = Weave__HashString(Weave_String{true, (i32)strlen(name), name}, 0, 0).id;
        for (i32 i = 0; i < ui->commands.length; i++) {
            if (ui->commands.internalArray[i].id == id) return &ui->commands.internalArray[i];
        }
        return nullptr;
    }
    // Whether an outline (a border command) covers x, y, w, h: the outlined glyphs draw only that.
    bool outline(f32 x, f32 y, f32 w, f32 h) {
        for (i32 i = 0; i < ui->commands.length; i++) {
            const Weave_RenderCommand& c = ui->commands.internalArray[i];
            const Weave_BoundingBox& b = c.boundingBox;
            if (c.commandType == WEAVE_RENDER_COMMAND_TYPE_BORDER && b.x == x && b.y == y && b.width == w &&
                b.height == h)
                return true;
        }
        return false;
    }
    std::vector<QvHitRegion> regions() {
        QvHitRegion r[QV_HIT_REGION_MAX];
        u32 n = os_window_hit_regions(r, QV_HIT_REGION_MAX);
        return std::vector<QvHitRegion>(r, r + n);
    }
};

QvTitleBarState bar_state() {
    QvTitleBarState s = {};
    s.mode = 1;
    s.active = 1;
    s.height = 32;
    s.minimize_shown = s.maximize_shown = 1;
    s.focused = 1;
    s.title = "ORVEL";
    return s;
}

TEST_F(UiTitleBar, buttons_sit_at_the_right_edge_and_their_regions_follow_the_caption) {
    ASSERT_TRUE(ui->initialised);
    frame(bar_state());
    const Weave_RenderCommand* bar = element("QvWindowTitleBar");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->boundingBox.x, 0);
    EXPECT_EQ(bar->boundingBox.width, 800);
    EXPECT_EQ(bar->boundingBox.height, 32);
    EXPECT_EQ(bar->renderData.rectangle.backgroundColor.r, 32);
    struct Button {
        const char* name;
        f32 x;
        u32 hit;
    } buttons[] = {{"QvWindowMinimize", 662, QV_HIT_MINIMIZE},
                   {"QvWindowMaximize", 708, QV_HIT_MAXIMIZE},
                   {"QvWindowClose", 754, QV_HIT_CLOSE}};
    std::vector<QvHitRegion> r = regions();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].hit, (u32)QV_HIT_CAPTION);
    EXPECT_EQ(r[0].width, 800);
    EXPECT_EQ(r[0].height, 32);
    for (u32 i = 0; i < 3; i++) {
        EXPECT_EQ(r[i + 1].x, buttons[i].x) << buttons[i].name;
        EXPECT_EQ(r[i + 1].width, 46) << buttons[i].name;
        EXPECT_EQ(r[i + 1].hit, buttons[i].hit) << buttons[i].name;
        const Weave_RenderCommand* b = element(buttons[i].name);
        // A button that is not hovered draws no background: its own command may be absent.
        if (b) EXPECT_EQ(b->boundingBox.x, buttons[i].x) << buttons[i].name;
    }
    EXPECT_TRUE(outline(726, 11, 10, 10)) << "the maximise square, centred in its button";
    EXPECT_EQ(element("QvWindowRestoreFront"), nullptr);
    const Weave_RenderCommand* a = element("QvWindowCloseA");
    ASSERT_NE(a, nullptr);
    EXPECT_NEAR(a->boundingBox.x + a->boundingBox.width / 2, 754 + 23, 0.01);
    // A point in the close button is the close button, not the caption.
    EXPECT_EQ(os_window_region_hit(770, 10, 800, 600, 0, r.data(), (u32)r.size()), (u32)QV_HIT_CLOSE);
    EXPECT_EQ(os_window_region_hit(300, 10, 800, 600, 0, r.data(), (u32)r.size()), (u32)QV_HIT_CAPTION);
}

TEST_F(UiTitleBar, window_states_change_the_glyphs_colours_and_regions) {
    QvTitleBarState s = bar_state();
    s.maximized = 1;
    s.focused = 0;
    frame(s);
    EXPECT_FALSE(outline(726, 11, 10, 10));
    EXPECT_TRUE(outline(729, 10, 8, 8)) << "the restore's back square";
    const Weave_RenderCommand* front = element("QvWindowRestoreFront");
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(front->renderData.rectangle.backgroundColor.r, 44) << "the inactive bar's grey hides the back square";
    EXPECT_EQ(element("QvWindowTitleBar")->renderData.rectangle.backgroundColor.g, 44);

    s = bar_state();
    s.hide_buttons = 1;
    s.title = nullptr;
    frame(s);
    std::vector<QvHitRegion> r = regions();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].hit, (u32)QV_HIT_CAPTION);
    EXPECT_EQ(r[0].width, 800);
    EXPECT_EQ(element("QvWindowCloseA"), nullptr);
    EXPECT_EQ(element("QvWindowTitleBar")->boundingBox.width, 800);
}

}  // namespace
