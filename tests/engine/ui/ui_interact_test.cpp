// Interaction primitives over a real layout: drags, resizing, sliders, menus, popovers, dwell.
#include "engine/ui/ui_interact.h"

#include <gtest/gtest.h>
#include <math.h>

#include <functional>
#include <vector>

#include "engine/ui/ui_gpu_recorder.h"
#include "engine/ui/ui_system.h"

namespace {

// Runs the interaction helpers inside real UI frames and checks the state they leave in their
// structs. Each call to frame() sets the pointer and buttons, begins a frame, opens a fixed box at
// the origin, runs the test's body inside it and ends the frame. A test is a sequence of such
// frames, with the helper's struct living outside them and carrying the gesture along. Idle frames
// come first, so the box or scroll container has been laid out before the pointer acts on it or
// its scroll data is read.
struct InteractFixture : ::testing::Test {
    GpuRecorder gpu;
    UISystem* ui = nullptr;
    InputState input = input_state_init();
    void SetUp() override { ui = ui_create_sized(400, 300, 1, nullptr); }
    void TearDown() override { ui_shutdown(ui); }
    // One frame with the pointer at (x, y), "Mouse Left" in the given state, and one 100 x 100
    // element at the origin inside which `body` runs.
    void frame(f32 x, f32 y, InputButton left, const std::function<void()>& body, InputButton right = {}) {
        // The input has to be complete before ui_begin_frame, which receives it for the whole
        // frame.
        input.x = x;
        input.y = y;
        input.keys[INPUT_KEY_MOUSE_LEFT] = left;
        input.keys[INPUT_KEY_MOUSE_RIGHT] = right;
        ui_begin_frame(ui, &input, 0.016f);
        Weave__OpenElement();
        Weave_ElementDeclaration d = {};
        d.id = Weave_GetElementId(Weave_String{true, 3, "box"});
        d.layout.sizing.width = {100, 100, WEAVE__SIZING_TYPE_FIXED};
        d.layout.sizing.height = {100, 100, WEAVE__SIZING_TYPE_FIXED};
        Weave__ConfigureOpenElement(d);
        // Runs after the box is configured and before it closes, so helpers that take no id act
        // with the box as the open element.
        body();
        Weave__CloseElement();
        ui_end_frame(ui);
        // A key press lasts one frame: a test sets it before calling frame() and it is gone
        // afterwards. The mouse buttons are rewritten on every call.
        input.keys[INPUT_KEY_UP] = input.keys[INPUT_KEY_DOWN] = input.keys[INPUT_KEY_ESCAPE] = {};
    }
};

// The first field is set in press, hold and release alike, so the button still counts as down in
// its release frame. The second marks the press frame and the third the release frame.
const InputButton up = {0, 0, 0}, press = {1, 1, 0}, hold = {1, 0, 0}, release = {1, 0, 1};

TEST_F(InteractFixture, a_drag_starts_moves_and_ends) {
    UIDrag d = {};
    // Starting away from zero shows that the drag keeps the offset between pointer and position
    // instead of jumping to the pointer.
    d.position[0] = 10;
    frame(50, 50, up, [] {});
    frame(50, 50, press, [&] { ui_drag(&d, &input); });
    EXPECT_EQ(d.started, 1u);
    // Pointer 50 minus position 10.
    EXPECT_EQ(d.grab[0], 40);
    frame(60, 45, hold, [&] { ui_drag(&d, &input); });
    EXPECT_EQ(d.moved, 1u);
    // Pointer 60 minus the grab of 40. The step is the change since the last frame, the total the
    // change since the press.
    EXPECT_EQ(d.position[0], 20);
    EXPECT_EQ(d.step[0], 10);
    EXPECT_EQ(d.step[1], -5);
    EXPECT_EQ(d.total[0], 10);
    frame(60, 45, release, [&] { ui_drag(&d, &input); });
    EXPECT_EQ(d.ended, 1u);
    EXPECT_EQ(d.dragging, 0u);
}

// The dragged element left out of the frames in which the button went up never saw the release:
// the drag still ends once it is back, and a press elsewhere does not move it.
TEST_F(InteractFixture, a_drag_whose_release_was_missed_ends_and_ignores_a_press_elsewhere) {
    // Each case replays the same lost release and differs only in what the pointer does once
    // ui_drag runs again.
    struct Case {
        const char* what;
        std::vector<InputButton> back;  // the frames after the element is declared again
    } cases[] = {
        {"back with the button up, then a press elsewhere", {up, press, hold}},
        {"back on a press elsewhere", {press, hold}},
    };
    for (const Case& k : cases) {
        UIDrag d = {};
        frame(50, 50, up, [] {});
        frame(50, 50, press, [&] { ui_drag(&d, &input); });
        frame(60, 50, hold, [&] { ui_drag(&d, &input); });
        // The body is empty in these two frames, so ui_drag is not called and d never sees the
        // button go up.
        frame(60, 50, release, [] {});
        frame(60, 50, up, [] {});
        u32 ended = 0;
        for (size_t i = 0; i < k.back.size(); i++) {
            // The pointer is outside the box and moves 10 down per frame, so a drag that was still
            // alive would show up as movement.
            frame(300, 200 + 10 * (f32)i, k.back[i], [&] { ui_drag(&d, &input); });
            ended += d.ended;
            EXPECT_EQ(d.moved, 0u) << k.what << ", frame " << i;
        }
        // Summed over the frames, because the end must be reported exactly once, whichever frame
        // it falls in.
        EXPECT_EQ(ended, 1u) << k.what;
        EXPECT_EQ(d.dragging, 0u) << k.what;
        // What the real drag left behind: it was grabbed at 50 and moved to 60, from position 0.
        EXPECT_EQ(d.position[0], 10) << k.what;
        EXPECT_EQ(d.position[1], 0) << k.what;
    }
}

TEST_F(InteractFixture, resizing_by_the_left_edge_keeps_the_right_edge_at_the_minimum) {
    UIResizable r = {};
    r.width = 100;
    r.height = 50;
    r.x = 200;
    frame(10, 10, up, [] {});
    frame(10, 10, press, [&] { ui_resize_by_handle(&r, &input, 6, 80, 20); });
    // The pointer moves 40 to the right, which would leave a width of 60. The minimum of 80 stops
    // it, so the left edge moves only 20, from 200 to 220.
    frame(50, 10, hold, [&] { ui_resize_by_handle(&r, &input, 6, 80, 20); });
    EXPECT_EQ(r.width, 80);
    EXPECT_EQ(r.x, 220);  // the right edge stays at 300
}

TEST_F(InteractFixture, a_slider_follows_the_drag_within_its_range) {
    UISlider s = {};
    s.value = 5;
    frame(10, 10, up, [] {});
    // The range is 0 to 10, and a thumb of 20 on a track of 120 has 100 to travel. Pressing does
    // not move the value.
    frame(10, 10, press, [&] { ui_slider(&s, &input, 0, 10, 120, 20); });
    frame(30, 10, hold, [&] { ui_slider(&s, &input, 0, 10, 120, 20); });
    // 20 of 100 travel is a fifth of the range, so 5 becomes 7, and the thumb sits at 0.7 x 100.
    EXPECT_FLOAT_EQ(s.value, 7);
    EXPECT_EQ(s.changed, 1u);
    EXPECT_FLOAT_EQ(s.fraction, 0.7f);
    EXPECT_FLOAT_EQ(s.thumb_offset, 70);
    // 80 from the press would give 13, which is clamped to the end of the range.
    frame(90, 10, hold, [&] { ui_slider(&s, &input, 0, 10, 120, 20); });
    EXPECT_EQ(s.value, 10);
}

// A 100 x 100 scroll container "s" over 300 x 300 content.
void interact_scroll_container() {
    // Called as a frame body, so the container becomes a child of the box.
    Weave_ElementDeclaration d = {};
    d.id = Weave_GetElementId(Weave_String{true, 1, "s"});
    d.layout.sizing.width = {100, 100, WEAVE__SIZING_TYPE_FIXED};
    d.layout.sizing.height = {100, 100, WEAVE__SIZING_TYPE_FIXED};
    d.clip.horizontal = d.clip.vertical = 1;
    Weave__OpenElement();
    // GetScrollOffset takes no id, so it is called with this element already open, and the result
    // must be in the declaration before it is configured.
    d.clip.childOffset = Weave_GetScrollOffset();
    Weave__ConfigureOpenElement(d);
    Weave__OpenElement();
    // 300 of content in a view of 100 leaves 200 to scroll each way, so positions run from 0 down
    // to -200.
    Weave_ElementDeclaration content = {};
    content.layout.sizing.width = {300, 300, WEAVE__SIZING_TYPE_FIXED};
    content.layout.sizing.height = {300, 300, WEAVE__SIZING_TYPE_FIXED};
    Weave__ConfigureOpenElement(content);
    Weave__CloseElement();
    Weave__CloseElement();
}

// Positions are negative as content moves up. The step of 10 is worth 10 / 66.7 x 200 = 30, so -20
// becomes -50 and -100 dragged up becomes -70. From -190 it would reach -220 and is held at -200.
TEST_F(InteractFixture, a_vertical_scrollbar_drag_moves_only_the_vertical_position) {
    // A 100 x 100 container over 300 x 300 content: on a 100 track the thumb is a third, and a
    // step of 10 moves the content by 10 / (100 - 33.3) of its 200 overflow.
    auto body = interact_scroll_container;
    struct Case {
        const char* name;
        f32 x, y, step, want_y;
    } cases[] = {
        {"a drag down scrolls down", -50, -20, 10, -50},
        {"a drag up scrolls up", -120, -100, -10, -70},
        {"held at the end", -200, -190, 10, -200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer is kept outside the box, so nothing but the test itself scrolls the
        // container.
        frame(300, 300, up, body);
        frame(300, 300, up, body);
        Weave_ElementId id = Weave_GetElementId(Weave_String{true, 1, "s"});
        *Weave_GetScrollContainerData(id).scrollPosition = {c.x, c.y};
        // The drag is filled in by hand instead of through ui_drag; the scrollbar needs just the
        // moved flag and this frame's step.
        UIDrag drag = {};
        drag.moved = 1;
        drag.step[1] = c.step;
        UIScrollbarGeometry g;
        ui_vertical_scrollbar_drag(&g, id, 100, &drag);
        // Checked first, because the remaining fields mean nothing if the container was not found.
        ASSERT_EQ(g.found, 1u);
        EXPECT_NEAR(g.scroll_y, c.want_y, 1e-3);
        // Read back from the container, since the geometry could be right without the position
        // having been stored.
        Weave_Vector2 at = *Weave_GetScrollContainerData(id).scrollPosition;
        EXPECT_NEAR(at.y, c.want_y, 1e-3);
        EXPECT_EQ(at.x, c.x) << "the horizontal position stays";
    }
}

// A position past either end of the overflow (an overscroll, or content that shrank while the
// position relaxes back) keeps the thumb inside its track, at the end it passed.
TEST_F(InteractFixture, the_scrollbar_thumb_stays_inside_its_track_past_either_end) {
    // Unclamped, -250 over an overflow of 200 would be a fraction of 1.25, and 20 would be -0.1.
    // The mixed case shows that each axis is held on its own.
    struct Case {
        const char* name;
        f32 x, y, fraction_x, fraction_y;
    } cases[] = {
        {"past the end", -260, -250, 1, 1},
        {"before the start", 15, 20, 0, 0},
        {"past the end across, before the start down", -300, 5, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frame(300, 300, up, interact_scroll_container);
        frame(300, 300, up, interact_scroll_container);
        Weave_ElementId id = Weave_GetElementId(Weave_String{true, 1, "s"});
        *Weave_GetScrollContainerData(id).scrollPosition = {c.x, c.y};
        UIScrollbarGeometry g;
        ui_scrollbar_geometry(&g, id, 100, 100);
        ASSERT_EQ(g.found, 1u);
        // Exact comparison works because a clamped fraction is exactly 0 or 1.
        EXPECT_EQ(g.fraction_x, c.fraction_x);
        EXPECT_EQ(g.fraction_y, c.fraction_y);
        // The thumb travels the track less its own length, so at fraction 1 its far edge meets the
        // end of the track.
        EXPECT_NEAR(g.thumb_offset_x, (100 - g.thumb_width) * c.fraction_x, 1e-3);
        EXPECT_NEAR(g.thumb_offset_y, (100 - g.thumb_height) * c.fraction_y, 1e-3);
    }
}

// A fraction that is not a number (a ratio over an empty range) scrolls to the start rather than
// leaving a NaN position the container keeps for good.
TEST_F(InteractFixture, scrolling_to_a_fraction_that_is_not_a_number_goes_to_the_start) {
    const f32 nan = NAN;
    // A NaN on one axis must not disturb the other: 0.5 still scrolls to -100 and 1 to -200.
    struct Case {
        const char* name;
        f32 fx, fy, want_x, want_y;
    } cases[] = {
        {"NaN across", nan, 0.5f, 0, -100},
        {"NaN down", 1, nan, -200, 0},
        {"NaN both", nan, nan, 0, 0},
    };
    for (const Case& c : cases) {
        frame(300, 300, up, interact_scroll_container);
        frame(300, 300, up, interact_scroll_container);
        Weave_ElementId id = Weave_GetElementId(Weave_String{true, 1, "s"});
        ui_scroll_to_fraction(id, c.fx, c.fy);
        Weave_Vector2 at = *Weave_GetScrollContainerData(id).scrollPosition;
        // NaN compares unequal to everything, so this also fails if one was stored.
        EXPECT_EQ(at.x, c.want_x) << c.name;
        EXPECT_EQ(at.y, c.want_y) << c.name;
    }
}

TEST_F(InteractFixture, a_context_menu_opens_walks_and_closes) {
    UIContextMenu m = {};
    frame(20, 20, up, [] {});
    // The release goes in as the right button while the left stays up; that is what opens the
    // menu, at the pointer.
    frame(
        20, 20, up, [&] { ui_context_menu(&m, &input, nullptr); }, release);
    EXPECT_EQ(m.open, 1u);
    EXPECT_EQ(m.opened, 1u);
    EXPECT_EQ(m.x, 20);
    u32 chosen = 0;
    for (u32 i = 0; i < 3; i++) {
        // Set again on each pass, since frame() clears it afterwards.
        input.keys[INPUT_KEY_DOWN] = press;
        frame(200, 200, up, [&] {
            ui_context_menu(&m, &input, nullptr);
            // Both items are declared in every frame, and chosen adds up what they return: moving
            // the highlight must not choose anything.
            for (i32 item = 0; item < 2; item++) chosen += ui_menu_item(&m, &input, item);
        });
    }
    EXPECT_EQ(m.highlighted, 0);  // 0, 1, then back to 0
    input.keys[INPUT_KEY_ESCAPE] = press;
    // The left button is up throughout, so Escape is what closes the menu here.
    frame(200, 200, up, [&] { ui_context_menu(&m, &input, nullptr); });
    EXPECT_EQ(m.open, 0u);
    EXPECT_EQ(m.closed, 1u);
    EXPECT_EQ(chosen, 0u);
}

TEST_F(InteractFixture, a_popover_toggles_on_clicks_and_closes_on_a_click_elsewhere) {
    UIPopover p = {};
    frame(20, 20, up, [] {});
    // The release frame over the box is the click that opens it.
    frame(20, 20, release, [&] { ui_toggle_popover(&p, &input); });
    EXPECT_EQ(p.open, 1u);
    // The pointer leaves the box in a frame of its own before the second click lands outside.
    frame(300, 20, up, [] {});
    frame(300, 20, release, [&] { ui_toggle_popover(&p, &input); });
    EXPECT_EQ(p.open, 0u);
    EXPECT_EQ(p.closed, 1u);
}

// Three steps of 0.016 make 0.048, short of 0.05, so it takes at least a fourth. The rest of the
// ten frames show that it does not fire again while the pointer stays.
TEST_F(InteractFixture, hover_dwell_fires_once_past_the_threshold) {
    UIHoverDwell h = {};
    frame(20, 20, up, [] {});
    u32 fired = 0;
    for (u32 i = 0; i < 10; i++)
        frame(20, 20, up, [&] {
            ui_hover_dwell(&h, 0.05f, 0.016f);
            fired += h.fired;
        });
    EXPECT_EQ(fired, 1u);
    // Leaving the box ends the dwell and resets the time, so the next hover starts from nothing.
    frame(300, 20, up, [&] { ui_hover_dwell(&h, 0.05f, 0.016f); });
    EXPECT_EQ(h.ended, 1u);
    EXPECT_EQ(h.time, 0);
}

}  // namespace
