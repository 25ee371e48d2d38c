// Tool panels: tables and their limits, pointer sequences that drag, resize, split and focus,
// docking and tab-group layout, window resizes, and the draw order with content ids.
#include "engine/ui/ui_panels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "engine/input/input_state.h"
#include "support/test_log_capture.h"

namespace {

// Runs a panel set without a window or a renderer. Tests change W and H to resize the window,
// which takes effect at the next step, and a step with no button lays the panels out before
// positions are read or edges pressed.
struct UiPanelsFixture : ::testing::Test {
    UIPanels* set = nullptr;
    InputState input = {};
    CursorRequest cursor = {};
    f32 W = 800, H = 600;

    void SetUp() override {
        UIPanelsDesc d = {};
        d.width = W;
        d.height = H;
        d.left_width = 200;
        d.right_width = 250;
        d.gap = 4;
        set = ui_panels_create(&d);
    }
    void TearDown() override { ui_panels_destroy(set); }
    // A fresh set without columns, for each row of a table.
    void fresh_set() {
        // Ids start again at 1 in the new set, and panel pointers or group ids from the old one
        // are no longer valid. Columns and gap are zero in the description, so rows that depend on
        // them set them on the set itself.
        ui_panels_destroy(set);
        UIPanelsDesc d = {};
        d.width = W, d.height = H;
        set = ui_panels_create(&d);
    }

    // A zeroed dock and anchor mean a floating panel measured from the window's top left, so x and
    // y are its place. Returns the panel's id, or 0 when the table is full.
    u32 floating(f32 x, f32 y, f32 w, f32 h) {
        UIPanelDesc d = {};
        d.title = "float";
        d.offset_x = x;
        d.offset_y = y;
        d.width = w;
        d.height = h;
        return ui_panels_add(set, &d);
    }
    // The height matters for the bottom strip; side panels get theirs from the weights.
    u32 docked(u32 dock, f32 weight, f32 h = 0) {
        UIPanelDesc d = {};
        d.dock = dock;
        d.weight = weight;
        d.height = h;
        return ui_panels_add(set, &d);
    }
    // One frame with the pointer at (x, y) and the primary button as given.
    void step(f32 x, f32 y, u32 pressed, u32 down, u32 released) {
        input.x = x;
        input.y = y;
        // The key's fields are ordered down, pressed, released, unlike this function's arguments.
        // Giving them separately lets a test leave out a release, as when it happens outside the
        // window.
        input.keys[INPUT_KEY_MOUSE_LEFT] = {down, pressed, released};
        // Cleared each frame, so a shape seen after the step was asked for in that step.
        cursor = {};
        UIPanelsInput in = {&input, &cursor, W, H};
        ui_panels_update(set, &in);
    }
    // Press at `from`, move to `to`, release there.
    void drag(f32 fx, f32 fy, f32 tx, f32 ty) {
        // Three frames: the press takes hold, the move changes the layout and the release ends it
        // at the same point.
        step(fx, fy, 1, 1, 0);
        step(tx, ty, 0, 1, 0);
        step(tx, ty, 0, 0, 1);
    }
    UIPanel* panel(u32 id) { return ui_panels_find(set, id); }
};

using UiPanels = UiPanelsFixture;

TEST_F(UiPanels, tables_fill_up_and_pinned_panels_stack_across_sets) {
    // Ids and z values both count up from 1, which leaves id 0 free to mean no panel.
    for (u32 i = 0; i < 16; i++) EXPECT_EQ(floating(0, 0, 10, 10), i + 1);
    EXPECT_EQ(floating(0, 0, 10, 10), 0u);
    EXPECT_EQ(set->panels.count, 16u);
    EXPECT_EQ(panel(1)->z, 1);
    EXPECT_EQ(panel(16)->z, 16);
    EXPECT_EQ(ui_panels_find(set, 17), nullptr);
    EXPECT_EQ(ui_panels_find(set, 0), nullptr);
    UIPanelsDesc d = {};
    UIPanels* a = ui_panels_create(&d);
    UIPanels* b = ui_panels_create(&d);
    UIPanelDesc pinned = {};
    pinned.dock = UI_PANEL_PINNED;
    u32 pa = ui_panels_add(a, &pinned), pb = ui_panels_add(b, &pinned);
    // The counter for pinned panels is shared between sets, so the one added later lies on top
    // even though it belongs to another set. It starts high enough to stay clear of ordinary
    // panels.
    EXPECT_EQ(ui_panels_find(b, pb)->z, ui_panels_find(a, pa)->z + 1);
    EXPECT_GE(ui_panels_find(a, pa)->z, 60000);
    // Grouping a panel with itself still uses up a group, which fills the table of 8 with a single
    // panel.
    for (u32 i = 0; i < 8; i++) EXPECT_NE(ui_panels_group(a, pa, pa), 0u);
    EXPECT_EQ(ui_panels_group(a, pa, pa), 0u) << "a ninth group";
    ui_panels_destroy(a);
    ui_panels_destroy(b);
}

// Edges are numbered 1 left, 2 right, 3 top, 4 bottom, then the corners 5 top left, 6 top right, 7
// bottom left and 8 bottom right. Opposite corners share a cursor: 6 for 5 and 8, 5 for 6 and 7.
TEST_F(UiPanels, edges_corners_and_their_cursors) {
    u32 id = floating(100, 100, 200, 150);
    step(0, 0, 0, 0, 0);
    const UIPanel* p = panel(id);
    struct Case {
        f32 x, y;
        u32 edge;
        i32 cursor;
    } cases[] = {
        {93, 200, 0, 0},  {95, 200, 1, 4},  {106, 200, 1, 4}, {107, 200, 0, 0}, {300, 200, 2, 4}, {200, 100, 3, 3},
        {200, 250, 4, 3}, {108, 108, 5, 6}, {292, 95, 6, 5},  {100, 256, 7, 5}, {306, 256, 8, 6}, {200, 257, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui_panels_edge_at(p, c.x, c.y), c.edge) << c.x << "," << c.y;
        EXPECT_EQ(ui_panels_edge_cursor(c.edge), c.cursor);
    }
}

TEST_F(UiPanels, a_press_on_the_border_resizes_and_on_the_title_strip_drags) {
    u32 id = floating(100, 100, 200, 150);
    panel(id)->min_w = 120;
    step(0, 0, 0, 0, 0);
    // The left border inside the title strip resizes; below the minimum the right side stays.
    step(102, 110, 1, 1, 0);
    // The press lies on the border and in the title strip at once, and the border wins.
    EXPECT_EQ(set->resize_id, id);
    EXPECT_EQ(set->drag_id, 0u);
    EXPECT_EQ(cursor.shape, 4);
    // The pointer holds the border 2 pixels inside it, so this asks for a left side at 248 and a
    // width of 52. The minimum of 120 is kept by placing x at 300 - 120 = 180.
    step(250, 110, 0, 1, 0);
    EXPECT_FLOAT_EQ(panel(id)->w, 120);
    EXPECT_FLOAT_EQ(panel(id)->x, 180);
    // Past the window's left border it shrinks rather than leaving.
    step(-50, 110, 0, 1, 0);
    EXPECT_FLOAT_EQ(panel(id)->x, 0);
    EXPECT_FLOAT_EQ(panel(id)->w, 300);
    step(-50, 110, 0, 0, 1);
    EXPECT_EQ(set->resize_id, 0u);
    // A corner resizes both axes.
    drag(300, 250, 320, 270);
    EXPECT_FLOAT_EQ(panel(id)->w, 320);
    EXPECT_FLOAT_EQ(panel(id)->h, 170);
    // The title strip drags; the centre in the lower right quarter anchors it there.
    step(50, 115, 1, 1, 0);
    EXPECT_EQ(set->drag_id, id);
    step(500, 415, 0, 1, 0);
    EXPECT_EQ(cursor.shape, 7);
    step(500, 415, 0, 0, 1);
    EXPECT_EQ(panel(id)->anchor, (u32)UI_ANCHOR_BOTTOM_RIGHT);
    EXPECT_FLOAT_EQ(panel(id)->x, 450);
    EXPECT_FLOAT_EQ(panel(id)->y, 400);
    // Offsets from a right or bottom anchor count inwards from that side, so both are 30 here.
    EXPECT_FLOAT_EQ(panel(id)->offset_x, 800 - 450 - 320);
    EXPECT_FLOAT_EQ(panel(id)->offset_y, 600 - 400 - 170);
    // A window twice as wide keeps its distance to that corner, scaled.
    W = 1600;
    step(0, 0, 0, 0, 0);
    EXPECT_FLOAT_EQ(panel(id)->w, 640);
    EXPECT_FLOAT_EQ(panel(id)->offset_x, 60);
    EXPECT_FLOAT_EQ(panel(id)->x, 1600 - 640 - 60);
    EXPECT_FLOAT_EQ(set->left_width, 400);
    EXPECT_FLOAT_EQ(set->right_width, 500);
}

// Size and offset are halved with the window, but the minimum holds the size at 200, so a scaled
// offset alone could push the panel outside.
TEST_F(UiPanels, a_smaller_window_keeps_panels_held_at_their_minimum_inside_it) {
    struct Case {
        const char* name;
        u32 anchor;
        f32 offset_x, offset_y;
        f32 x, y;  // after the window halves to 400 x 300
    } cases[] = {
        {"top left", UI_ANCHOR_TOP_LEFT, 500, 350, 200, 100},
        {"bottom right", UI_ANCHOR_BOTTOM_RIGHT, 500, 350, 0, 0},
        {"centre", UI_ANCHOR_CENTER, 300, 200, 200, 100},
        {"fits as scaled", UI_ANCHOR_TOP_LEFT, 200, 100, 100, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        W = 800, H = 600;
        fresh_set();
        UIPanelDesc p = {};
        p.anchor = c.anchor;
        p.offset_x = c.offset_x, p.offset_y = c.offset_y;
        p.width = p.height = 200;
        p.min_w = p.min_h = 200;
        u32 id = ui_panels_add(set, &p);
        // The first step lays the panel out at 800 x 600, so the second has an old size to scale
        // from.
        step(0, 0, 0, 0, 0);
        W = 400, H = 300;
        step(0, 0, 0, 0, 0);
        EXPECT_FLOAT_EQ(panel(id)->w, 200);
        EXPECT_FLOAT_EQ(panel(id)->x, c.x);
        EXPECT_FLOAT_EQ(panel(id)->y, c.y);
        EXPECT_LE(panel(id)->x + panel(id)->w, W);
        EXPECT_LE(panel(id)->y + panel(id)->h, H);
    }
}

// Layouts scale by the ratio of new to old window size. A side of 0 would shrink the panels to
// nothing, and no later ratio could bring them back, so the sizes before and after must meet as if
// the empty frame had not happened.
TEST_F(UiPanels, a_window_with_no_area_for_a_while_gives_the_layout_back) {
    struct Case {
        const char* name;
        f32 w, h;  // the window's size in between
    } cases[] = {
        {"minimised", 0, 0},
        {"no width", 0, 600},
        {"no height", 800, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        W = 800, H = 600;
        fresh_set();
        // The fresh set has no column width; this gives the docked panel one that can be seen to
        // survive.
        set->left_width = 200;
        u32 id = floating(100, 120, 200, 150);
        u32 left = docked(UI_PANEL_DOCK_LEFT, 1);
        step(0, 0, 0, 0, 0);
        W = c.w, H = c.h;
        step(0, 0, 0, 0, 0);
        W = 800, H = 600;
        step(0, 0, 0, 0, 0);
        EXPECT_FLOAT_EQ(panel(id)->x, 100);
        EXPECT_FLOAT_EQ(panel(id)->y, 120);
        EXPECT_FLOAT_EQ(panel(id)->w, 200);
        EXPECT_FLOAT_EQ(panel(id)->h, 150);
        EXPECT_FLOAT_EQ(panel(left)->w, 200);
    }
}

TEST_F(UiPanels, an_edge_dragged_past_the_opposite_one_stops_at_zero_size) {
    // The panel spans x 100..300 and y 100..250 and has no minimum.
    struct Case {
        const char* name;
        f32 from_x, from_y, to_x, to_y;
        f32 x, y, w, h;
    } cases[] = {
        {"left past right", 102, 200, 400, 200, 300, 100, 0, 150},
        {"right past left", 298, 200, 50, 200, 100, 100, 0, 150},
        {"top past bottom", 200, 102, 200, 400, 100, 250, 200, 0},
        {"bottom past top", 200, 248, 200, 40, 100, 100, 200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_set();
        u32 id = floating(100, 100, 200, 150);
        step(0, 0, 0, 0, 0);
        drag(c.from_x, c.from_y, c.to_x, c.to_y);
        EXPECT_FLOAT_EQ(panel(id)->x, c.x);
        EXPECT_FLOAT_EQ(panel(id)->y, c.y);
        EXPECT_FLOAT_EQ(panel(id)->w, c.w);
        EXPECT_FLOAT_EQ(panel(id)->h, c.h);
        // Still within reach: its edge takes a press that gives it its size back.
        step(0, 0, 0, 0, 0);
        // At zero width or height the corner at (x, y) is still a grip, so the panel can be opened
        // up again.
        EXPECT_NE(ui_panels_edge_at(panel(id), c.x, c.y), (u32)UI_PANEL_EDGE_NONE);
    }
}

TEST_F(UiPanels, a_panel_larger_than_the_window_keeps_its_title_strip_inside) {
    const u32 anchors[] = {UI_ANCHOR_TOP_LEFT, UI_ANCHOR_CENTER, UI_ANCHOR_BOTTOM_RIGHT};
    for (u32 anchor : anchors) {
        SCOPED_TRACE(anchor);
        W = 800, H = 600;
        fresh_set();
        UIPanelDesc p = {};
        p.anchor = anchor;
        p.offset_x = p.offset_y = 100;
        p.width = p.height = 300;
        p.min_w = p.min_h = 300;
        u32 id = ui_panels_add(set, &p);
        step(0, 0, 0, 0, 0);
        W = 200, H = 200;
        step(0, 0, 0, 0, 0);
        // Keeping the right side inside would need x = 200 - 300 = -100. The limit at 0 has the
        // last word, because the title strip is what the user needs to move the panel.
        EXPECT_FLOAT_EQ(panel(id)->x, 0);
        EXPECT_FLOAT_EQ(panel(id)->y, 0);
        // The title strip is within reach and drags the panel.
        drag(150, 15, 160, 25);
        EXPECT_FLOAT_EQ(panel(id)->x, 10);
        EXPECT_FLOAT_EQ(panel(id)->y, 10);
    }
}

TEST_F(UiPanels, a_capture_ends_with_the_button_or_the_panel) {
    // The panel spans x 100..300 and y 100..250; each grab moves the pointer 10 to the right,
    // then the capture is lost and a press far away is dragged.
    struct Case {
        const char* name;
        f32 from_x, from_y;
        u32 closed;  // the panel closes after the first move, else the release goes unseen
        f32 x, w;
    } cases[] = {
        {"title strip, release unseen", 150, 110, 0, 110, 200},
        {"title strip, panel closed", 150, 110, 1, 110, 200},
        {"right edge, release unseen", 298, 200, 0, 100, 210},
        {"right edge, panel closed", 298, 200, 1, 100, 210},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_set();
        u32 id = floating(100, 100, 200, 150);
        step(0, 0, 0, 0, 0);
        step(c.from_x, c.from_y, 1, 1, 0);
        step(c.from_x + 10, c.from_y, 0, 1, 0);
        // Two ways to lose a capture: the panel closes while the button is down, or a frame shows
        // the button up without a release having been reported. Watching for the release alone
        // would miss both.
        if (c.closed)
            panel(id)->open = 0;
        else
            step(c.from_x + 10, c.from_y, 0, 0, 0);
        // This press lands outside the panel. Had the capture lived on, the move after it would
        // carry the panel or its edge along.
        step(500, 500, 1, 1, 0);
        step(520, 520, 0, 1, 0);
        EXPECT_EQ(set->drag_id, 0u);
        EXPECT_EQ(set->resize_id, 0u);
        EXPECT_EQ(cursor.shape, 0);
        step(520, 520, 0, 0, 1);
        // Opened again and stepped, so the values read below come from a fresh layout. They still
        // hold the first move of 10: x 110 for the title strip, width 210 for the edge.
        panel(id)->open = 1;
        step(0, 0, 0, 0, 0);
        EXPECT_FLOAT_EQ(panel(id)->x, c.x);
        EXPECT_FLOAT_EQ(panel(id)->y, 100);
        EXPECT_FLOAT_EQ(panel(id)->w, c.w);
        EXPECT_FLOAT_EQ(panel(id)->h, 150);
    }
}

TEST_F(UiPanels, a_tab_shown_later_stays_where_the_group_is) {
    struct Case {
        const char* name;
        u32 add;   // the second tab joins by ui_panels_group_add, else by ui_panels_group
        f32 move;  // the group is dragged by its title this far before the switch
    } cases[] = {
        {"grouped", 0, 0},
        {"added to the group", 1, 0},
        {"grouped and then dragged", 0, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_set();
        // The second tab starts with a place and size of its own, (400, 300) and 50 x 50, so any
        // of it left over after the switch would show.
        u32 a = floating(100, 100, 200, 150), b = floating(400, 300, 50, 50), g;
        if (c.add) {
            // The group is made with a filler panel first, so `b` joins as the third tab and is
            // selected by index 2 below.
            g = ui_panels_group(set, a, floating(0, 0, 10, 10));
            ui_panels_group_add(set, g, b);
        } else {
            g = ui_panels_group(set, a, b);
        }
        step(0, 0, 0, 0, 0);
        // `b` is hidden during this drag, so it must pick up the moved place of the group and not
        // the one it had when it joined.
        if (c.move > 0) drag(150, 110, 150 + c.move, 110);
        ui_panels_group_select(set, g, c.add ? 2 : 1);
        step(0, 0, 0, 0, 0);
        EXPECT_FLOAT_EQ(panel(b)->x, 100 + c.move);
        EXPECT_FLOAT_EQ(panel(b)->y, 100);
        EXPECT_FLOAT_EQ(panel(a)->x, 100 + c.move);
        EXPECT_FLOAT_EQ(panel(b)->w, 200);
    }
}

TEST_F(UiPanels, the_shown_tab_of_a_group_is_the_one_dragged_and_resized) {
    for (u32 shown = 0; shown < 2; shown++) {
        // Runs with the first and then the second tab shown; the handling must go through the
        // shown member and not simply the first.
        SCOPED_TRACE(shown);
        fresh_set();
        u32 ids[2] = {floating(100, 100, 200, 150), floating(400, 300, 50, 50)};
        u32 g = ui_panels_group(set, ids[0], ids[1]);
        ui_panels_group_select(set, g, shown);
        step(0, 0, 0, 0, 0);
        // Moves the group by (20, 20), so its right edge goes from 300 to 320, which is where the
        // next drag takes hold.
        drag(150, 110, 170, 130);  // the title strip
        EXPECT_FLOAT_EQ(panel(ids[shown])->x, 120);
        EXPECT_FLOAT_EQ(panel(ids[shown])->y, 120);
        drag(320, 200, 340, 200);  // the right edge
        EXPECT_FLOAT_EQ(panel(ids[shown])->w, 220);
        EXPECT_FLOAT_EQ(panel(ids[1 - shown])->w, 220) << "the hidden tab follows";
    }
}

TEST_F(UiPanels, a_panel_under_another_takes_no_press_through_it) {
    // a at (0, 100) 300 x 300 under b at (100, 50) 300 x 300: b covers a's title strip right of
    // x 100 and a's right edge between y 50 and 350.
    struct Case {
        const char* name;
        f32 from_x, from_y, to_x, to_y;
    } cases[] = {
        {"a's title strip under b", 200, 120, 240, 160},
        {"a's right edge under b", 300, 200, 340, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_set();
        u32 a = floating(0, 100, 300, 300), b = floating(100, 50, 300, 300);
        // Later panels lie higher, so `b` is on top without a raise.
        step(0, 0, 0, 0, 0);
        step(c.from_x, c.from_y, 1, 1, 0);
        EXPECT_EQ(set->drag_id, 0u);
        EXPECT_EQ(set->resize_id, 0u);
        // Even the cursor must not hint at the covered edge.
        EXPECT_EQ(cursor.shape, 0);
        step(c.to_x, c.to_y, 0, 1, 0);
        step(c.to_x, c.to_y, 0, 0, 1);
        EXPECT_EQ(set->focused, b);
        EXPECT_GT(panel(b)->z, panel(a)->z);
        EXPECT_FLOAT_EQ(panel(a)->x, 0);
        EXPECT_FLOAT_EQ(panel(a)->y, 100);
        EXPECT_FLOAT_EQ(panel(a)->w, 300);
        EXPECT_FLOAT_EQ(panel(b)->x, 100);
    }
    // Where b does not cover it, a's edge still resizes a.
    drag(50, 400, 50, 420);
    EXPECT_FLOAT_EQ(panel(1)->h, 320);
    // Nor does the left column's splitter (at x 154) take a press where b covers it.
    docked(UI_PANEL_DOCK_LEFT, 1);
    step(0, 0, 0, 0, 0);
    // Had the splitter taken it, the column would have grown by 106 to 256. The press lands in the
    // body of `b` below its title strip, so `b` does not move either.
    drag(154, 300, 260, 300);
    EXPECT_FLOAT_EQ(set->left_width, 150);
    EXPECT_EQ(set->split_hot, 0u);
    EXPECT_FLOAT_EQ(panel(2)->x, 100);
}

TEST_F(UiPanels, presses_focus_and_raise_the_panel_on_top) {
    u32 a = floating(0, 0, 300, 300), b = floating(100, 100, 300, 300);
    step(0, 0, 0, 0, 0);
    EXPECT_EQ(ui_panels_hit(set, 150, 150), b);
    // (50, 200) is covered by `a` alone, so this press raises the lower of the two panels, and the
    // shared point (150, 150) changes hands.
    step(50, 200, 1, 1, 0);
    EXPECT_EQ(set->focused, a);
    EXPECT_GT(panel(a)->z, panel(b)->z);
    EXPECT_EQ(ui_panels_hit(set, 150, 150), a);
    step(50, 200, 0, 0, 1);
    panel(a)->open = 0;
    // A closed panel is passed over, and the hit falls to what lies beneath it, or to 0 where
    // there is nothing.
    EXPECT_EQ(ui_panels_hit(set, 150, 150), b);
    EXPECT_EQ(ui_panels_hit(set, 50, 50), 0u);
}

TEST_F(UiPanels, raising_past_the_z_range_keeps_the_order_and_the_pinned_on_top) {
    u32 a = floating(0, 0, 300, 300), b = floating(100, 100, 300, 300), c = floating(500, 0, 100, 100);
    UIPanelDesc pinned = {};
    pinned.dock = UI_PANEL_PINNED;
    pinned.width = pinned.height = 100;
    u32 top = ui_panels_add(set, &pinned);
    // Enough raises to pass the pinned panels' z range and wrap the 16-bit counter.
    u32 misordered = 0;
    // `b` and `a` are raised in turn, and `c` never is, so it has to stay lowest even when the z
    // values are renumbered.
    for (u32 i = 0; i < 70000; i++) {
        u32 raised = i % 2 ? a : b, other = i % 2 ? b : a;
        ui_panels_focus(set, raised);
        // Failures are counted rather than reported one by one, which could print thousands of
        // lines. The first round is left out because only `b` has been raised by then and `a`
        // still lies below `c`.
        misordered += i > 0 && !(panel(raised)->z > panel(other)->z && panel(other)->z > panel(c)->z &&
                                 panel(top)->z > panel(raised)->z);
    }
    EXPECT_EQ(misordered, 0u);
    // The last round, 69999, is odd and raises `a`.
    EXPECT_GT(panel(a)->z, panel(b)->z);
    EXPECT_GT(panel(b)->z, panel(c)->z) << "the panel raised least stays lowest";
    EXPECT_GT(panel(top)->z, panel(a)->z);
    ui_panels_focus(set, b);
    EXPECT_GT(panel(b)->z, panel(a)->z);
    EXPECT_GT(panel(top)->z, panel(b)->z);
    step(0, 0, 0, 0, 0);
    EXPECT_EQ(ui_panels_hit(set, 350, 350), b);
    EXPECT_EQ(ui_panels_hit(set, 50, 50), top);
    EXPECT_EQ(ui_panels_hit(set, 150, 150), b);
}

TEST_F(UiPanels, docks_share_their_columns_by_weight_and_the_bottom_strip) {
    // A weight of 0 counts as 1: the third panel gets the same share as the first, and the total
    // is 4. 584 / 4 = 146, and the second gets 292.
    u32 l1 = docked(UI_PANEL_DOCK_LEFT, 1), l2 = docked(UI_PANEL_DOCK_LEFT, 2), l3 = docked(UI_PANEL_DOCK_LEFT, 0);
    u32 r1 = docked(UI_PANEL_DOCK_RIGHT, 1);
    step(0, 0, 0, 0, 0);
    // 600 - 2 x 4 - 2 x 4 between them = 584, shared 1 : 2 : 1.
    EXPECT_FLOAT_EQ(panel(l1)->y, 4);
    EXPECT_FLOAT_EQ(panel(l1)->h, 146);
    EXPECT_FLOAT_EQ(panel(l2)->y, 4 + 146 + 4);
    EXPECT_FLOAT_EQ(panel(l2)->h, 292);
    EXPECT_FLOAT_EQ(panel(l3)->y, 4 + 438 + 8);
    EXPECT_FLOAT_EQ(panel(l1)->w, 200);
    EXPECT_FLOAT_EQ(panel(r1)->x, 800 - 250 - 4);
    EXPECT_FLOAT_EQ(panel(r1)->h, 592) << "a single panel gets no extra gap";
    u32 bottom = docked(UI_PANEL_DOCK_BOTTOM, 0, 0);
    step(0, 0, 0, 0, 0);
    // With no height given the strip takes its default of 200. The columns lose that plus one gap,
    // 204 in all.
    EXPECT_FLOAT_EQ(panel(bottom)->h, 200);
    EXPECT_FLOAT_EQ(panel(bottom)->y, 600 - 4 - 200);
    EXPECT_FLOAT_EQ(panel(bottom)->w, 792);
    EXPECT_FLOAT_EQ(panel(r1)->h, 592 - 204);
    UIPanelRect c = ui_panels_center_rect(set);
    EXPECT_FLOAT_EQ(c.x, 4 + 204);
    // The centre runs from 208 to one gap before the right column: 546 - 4 - 208 = 334.
    EXPECT_FLOAT_EQ(c.w, 546 - 204 - 8);
    EXPECT_FLOAT_EQ(c.y, 4);
    EXPECT_FLOAT_EQ(c.h, 592 - 204) << "the centre ends above the bottom strip, as the columns do";
    EXPECT_FLOAT_EQ(c.y + c.h, panel(r1)->y + panel(r1)->h);
    // Splitter: dragged from its place, never below the minimum width.
    drag(208, 300, 100, 300);
    EXPECT_FLOAT_EQ(set->left_width, 150);
    drag(154, 300, 300, 300);
    EXPECT_FLOAT_EQ(set->left_width, 296);
    // Narrow windows: both columns become 0.4 W once their sum passes 0.8 W.
    W = 600;
    step(0, 0, 0, 0, 0);
    // Set after the step, because the step scales the columns with the window. Calling the layout
    // directly then tests the limit alone: 250 + 250 = 500 is over 0.8 x 600 = 480, so both become
    // 240.
    set->left_width = set->right_width = 250;
    ui_panels_layout(set);
    EXPECT_FLOAT_EQ(set->left_width, 240);
    EXPECT_FLOAT_EQ(set->right_width, 240);
}

TEST_F(UiPanels, a_window_too_short_for_the_columns_leaves_them_empty) {
    struct Case {
        const char* name;
        f32 h;       // the window's height
        u32 strip;   // a bottom strip of the default 200
        f32 column;  // each of the two left panels' height
    } cases[] = {
        {"room for both", 600, 0, 294},
        {"under the bottom strip", 150, 1, 0},
        {"under the gaps", 10, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The height is set before the set is made, so the first step has no change of window size
        // to scale by.
        W = 800, H = c.h;
        fresh_set();
        set->gap = 4;
        u32 l1 = docked(UI_PANEL_DOCK_LEFT, 1), l2 = docked(UI_PANEL_DOCK_LEFT, 1);
        if (c.strip) docked(UI_PANEL_DOCK_BOTTOM, 0, 0);
        step(0, 0, 0, 0, 0);
        EXPECT_FLOAT_EQ(panel(l1)->h, c.column);
        EXPECT_FLOAT_EQ(panel(l2)->h, c.column);
        EXPECT_GE(panel(l2)->y, panel(l1)->y);
    }
}

TEST_F(UiPanels, a_splitter_is_let_go_with_the_button_even_unseen) {
    struct Case {
        const char* name;
        u32 dock;
        f32 from_x, to_x;  // the splitter's place and where it is dragged
        f32 left, right;   // the column widths after
    } cases[] = {
        {"left", UI_PANEL_DOCK_LEFT, 204, 254, 250, 250},
        {"right", UI_PANEL_DOCK_RIGHT, 546, 496, 200, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_set();
        set->left_width = 200, set->right_width = 250, set->gap = 4;
        docked(c.dock, 1);
        step(0, 0, 0, 0, 0);
        step(c.from_x, 300, 1, 1, 0);
        step(c.to_x, 300, 0, 1, 0);
        step(c.to_x, 300, 0, 0, 0);  // the button is up, its release never seen
        EXPECT_EQ(set->left_split_drag + set->right_split_drag, 0u);
        // A new press away from the splitter, moved by 20: a drag still held would change the
        // width again.
        step(400, 300, 1, 1, 0);
        step(420, 300, 0, 1, 0);
        step(420, 300, 0, 0, 1);
        EXPECT_FLOAT_EQ(set->left_width, c.left);
        EXPECT_FLOAT_EQ(set->right_width, c.right);
    }
}

TEST_F(UiPanels, ungrouping_a_tab_keeps_the_shown_one_and_the_order) {
    struct Case {
        const char* name;
        u32 active;    // index shown before
        u32 leaves;    // index ungrouped
        u32 shown;     // index (of the four) shown after
        u32 order[3];  // indices (of the four) left, in order
    } cases[] = {
        {"an earlier tab leaves the last shown", 3, 0, 3, {1, 2, 3}},
        {"an earlier tab leaves a middle one shown", 2, 1, 2, {0, 2, 3}},
        {"a later tab leaves", 1, 3, 1, {0, 1, 2}},
        {"the shown tab leaves for the next", 1, 1, 2, {0, 2, 3}},
        {"the shown last tab leaves for the one before", 3, 3, 2, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_set();  // the table holds 16 panels
        u32 ids[4];
        for (u32& id : ids) id = floating(10, 10, 100, 100);
        u32 g = ui_panels_group(set, ids[0], ids[1]);
        ASSERT_NE(g, 0u);
        ui_panels_group_add(set, g, ids[2]);
        ui_panels_group_add(set, g, ids[3]);
        ui_panels_group_select(set, g, c.active);
        ui_panels_ungroup(set, ids[c.leaves]);
        const UIPanelGroup* group = ui_panels_group_get(set, g);
        ASSERT_EQ(group->members.count, 3u);
        for (u32 i = 0; i < 3; i++) EXPECT_EQ(group->members.items[i], ids[c.order[i]]) << i;
        // The group is asked through a member that is still in it: the index after the leaving
        // one, wrapping round from 3 to 0, is never the one that left.
        EXPECT_EQ(ui_panels_group_active(set, panel(ids[(c.leaves + 1) % 4])), panel(ids[c.shown]));
    }
}

TEST_F(UiPanels, a_shown_tab_moved_to_another_group_leaves_its_old_one) {
    struct Case {
        const char* name;
        u32 add;  // joins the other group by ui_panels_group_add, else by ui_panels_group
    } cases[] = {
        {"grouped anew", 0},
        {"added to another group", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_set();
        u32 a = floating(10, 10, 100, 100), b = floating(10, 10, 100, 100);
        u32 c1 = floating(400, 300, 100, 100), c2 = floating(400, 300, 100, 100);
        u32 g = ui_panels_group(set, a, b);
        // `b` is shown at index 1 when it leaves, so that index no longer exists in the old group,
        // and `a` would stay hidden if it were kept.
        ui_panels_group_select(set, g, 1);
        u32 other = c.add ? ui_panels_group(set, c1, c2) : 0;
        if (c.add)
            ui_panels_group_add(set, other, b);
        else
            other = ui_panels_group(set, c1, b);
        step(0, 0, 0, 0, 0);
        const UIPanelGroup* old = ui_panels_group_get(set, g);
        // The old group lives on with one member instead of being dissolved.
        ASSERT_EQ(old->members.count, 1u);
        EXPECT_EQ(old->members.items[0], a);
        EXPECT_EQ(panel(b)->group, other);
        EXPECT_EQ(ui_panels_hit(set, 50, 50), a) << "the tab left behind shows";
        EXPECT_FLOAT_EQ(panel(b)->x, 400);
    }
}

std::vector<std::string> drawn;
// Records the panel id given as the content's user value, which makes the order of drawing
// visible. The list is shared by calls, so it is cleared before a draw that is checked.
void content(UIPanelValue, UIPanelValue user) {
    drawn.push_back(std::to_string(user.a));
}

TEST_F(UiPanels, tab_groups_show_one_member_and_the_draw_follows_z) {
    u32 a = floating(400, 20, 100, 100), b = floating(300, 300, 50, 50), c = docked(UI_PANEL_DOCK_LEFT, 1);
    u32 d = docked(UI_PANEL_DOCK_LEFT, 1);
    for (u32 id : {a, b, c, d}) ui_panels_set_content(set, id, content, {id, 0});
    u32 g = ui_panels_group(set, a, b);
    ASSERT_EQ(g, 1u);
    // Size and z are taken over at once when the panels are grouped; the place follows with the
    // next layout, which is why x is read after the step.
    EXPECT_FLOAT_EQ(panel(b)->w, 100);
    EXPECT_EQ(panel(b)->z, panel(a)->z);
    step(0, 0, 0, 0, 0);
    EXPECT_FLOAT_EQ(panel(b)->x, 400);
    EXPECT_EQ(ui_panels_hit(set, 450, 50), a);
    EXPECT_EQ(ui_panels_group_active(set, panel(b)), panel(a));
    ui_panels_group_select(set, g, 1);
    ui_panels_group_select(set, g, 2);  // out of range: ignored
    EXPECT_EQ(ui_panels_hit(set, 450, 50), b);
    // Grouped side panels: only the active one takes a share of the column.
    u32 g2 = ui_panels_group(set, c, d);
    step(0, 0, 0, 0, 0);
    // One panel fills the column: 600 - 2 x 4 = 592. The hidden tab is given the same height, so
    // switching to it does not change the layout.
    EXPECT_FLOAT_EQ(panel(c)->h, 592);
    EXPECT_FLOAT_EQ(panel(d)->h, 592);
    drawn.clear();
    ui_panels_draw(set, {});
    // Lowest z comes first, so that later panels paint over earlier ones: `b` shares the z of `a`,
    // the first panel added, and `c` came after it. The hidden tabs `a` and `d` are not drawn.
    EXPECT_EQ(drawn, (std::vector<std::string>{std::to_string(b), std::to_string(c)}));
    ui_panels_ungroup(set, d);
    EXPECT_EQ(ui_panels_group_get(set, g2)->members.count, 1u);
    // The same panel is added again and again without being filtered out, so the count is the one
    // member left plus 12.
    for (u32 i = 0; i < 12; i++) ui_panels_group_add(set, g2, d);  // the member list grows
    EXPECT_EQ(ui_panels_group_get(set, g2)->members.count, 13u);
    // A panel without content is reported each frame it is drawn.
    UIPanelDesc bare = {};
    // It has neither a title nor content, so the message falls back to a placeholder name, and the
    // draw goes on without calling anything for it.
    ui_panels_add(set, &bare);
    TestLogCapture log;
    ui_panels_draw(set, {});
    EXPECT_EQ(log.last(), "ui_panels_draw: panel '(untitled)' has no content_fn");
}

}  // namespace
