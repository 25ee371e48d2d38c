// Text buffer geometry and pointer selection over a monospaced font (5 points a code point at
// size 10): line breaking, caret placement, hit tests, scrolling, multi-clicks, drags, handles,
// touch taps and long presses.
#include "engine/ui/ui_text_layout.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ui/ui_gpu_recorder.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_test_font.h"
#include "lib/memory.h"

namespace {

// Each test drives one real text buffer, allocated from an arena, together with a UI set up over a
// GPU recorder and a monospaced font. Text goes in and is laid out in one step, pointer input
// arrives one frame at a time, and the tests then read the results straight from the buffer's
// fields. Lines, offsets and selections are in bytes, while x advances 5 points a code point, so
// for ASCII text an offset is x / 5 taken to the nearest boundary. The frames of a gesture must
// come in order (press, hold or move, release), because the buffer keeps the gesture's state
// between calls.
struct TextLayout : ::testing::Test {
    GpuRecorder gpu;
    UISystem* ui = nullptr;
    TestMonoFont mono;
    u64 font = 0;
    Arena* arena = nullptr;
    Allocator alloc = {};
    UITextBuffer buf = {};
    static constexpr f32 SIZE = 10, LH = 12;

    void SetUp() override {
        ui = test_recorded_ui(&gpu);
        test_mono_font(&mono);
        font = ui_load_font_memory(ui, &mono.root, nullptr, 0);
        ASSERT_NE(font, 0u);
        arena = arena_create(QV_MB(4), QV_KB(64), __FILE__, __LINE__);
        arena_allocator(&alloc, arena);
        ui_text_buffer_init(&buf, &alloc, 0);
    }
    // The buffer needs no teardown of its own, since its allocator draws on the arena destroyed
    // here.
    void TearDown() override {
        ui_shutdown(ui);
        arena_destroy(arena);
    }
    // The layout runs right after the text is stored, so the lines match the new bytes. Fields the
    // layout reads, such as align, box_width and masked, must be set before this call or be
    // followed by another layout. A wrap of 0 means no wrapping.
    void set(const char* text, f32 wrap = 0, u32 multiline = 0) {
        ui_text_buffer_set(&buf, text, (u32)strlen(text));
        ui_text_buffer_layout(&buf, ui, font, SIZE, wrap, multiline);
    }
    std::vector<std::pair<u32, u32>> lines() {
        std::vector<std::pair<u32, u32>> out;
        for (u32 i = 0; i < buf.lines.count; i++) out.push_back({buf.lines.data[i].start, buf.lines.data[i].end});
        return out;
    }
    // One frame of the pointer, mouse unless touch is given.
    void pointer(f32 x, f32 y, u32 pressed, u32 down, u32 released, f32 dt = 0.016f, u32 touch = 0,
                 u32 word_on_long_press = 0, f32 view_w = 0) {
        // Fields without a parameter here, such as extend, stay 0, so a test that needs one has to
        // build its own input.
        UITextPointerInput in = {};
        in.x = x, in.y = y, in.view_w = view_w;
        in.touch = touch, in.word_on_long_press = word_on_long_press;
        in.pressed = pressed, in.down = down, in.released = released, in.dt = dt;
        ui_text_buffer_pointer(&buf, ui, font, SIZE, LH, 0, &in);
    }
    // A press frame and a release frame. The press frame's dt counts toward the time since the
    // previous press: the default continues a run of clicks, while 0.31 starts a new one.
    void click(f32 x, f32 dt = 0.05f) {
        pointer(x, 5, 1, 1, 0, dt);
        pointer(x, 5, 0, 0, 1, 0.01f);
    }
};

using Lines = std::vector<std::pair<u32, u32>>;

}  // namespace

TEST_F(TextLayout, wrapping_table) {
    struct Case {
        const char* name;
        const char* text;
        f32 wrap;
        u32 multiline;
        // Byte ranges with the end exclusive. A byte in no range was used up by the break: "hello
        // world" at width 32 fits six code points (30 points), breaks at the space, and leaves
        // byte 5 out of both {0, 5} and {6, 11}.
        Lines want;
    } cases[] = {
        {"a space at a break belongs to neither line", "hello world", 32, 0, {{0, 5}, {6, 11}}},
        {"a long word splits before the code point that overflows", "abcdefgh", 22, 0, {{0, 4}, {4, 8}}},
        {"a line never ends before its first code point", "abc", 3, 0, {{0, 1}, {1, 2}, {2, 3}}},
        {"a newline is text in single-line mode", "a\nb", 0, 0, {{0, 3}}},
        {"a newline ends a line in multi-line mode", "a\nb", 0, 1, {{0, 1}, {2, 3}}},
        {"a closing newline leaves an empty last line", "a\n", 0, 1, {{0, 1}, {2, 2}}},
        {"an empty text is one empty line", "", 40, 1, {{0, 0}}},
        // A space that passes the width used to start the next line, which then broke at it empty.
        {"a space past the width ends the line", "hello world", 27, 0, {{0, 5}, {6, 11}}},
        {"a run of spaces at a break belongs to neither line", "hello  world", 32, 0, {{0, 5}, {7, 12}}},
        {"spaces past the width and their newline make one break", "hello \nworld", 27, 1, {{0, 5}, {7, 12}}},
        {"leading spaces stay with the first word", "  abcdef", 22, 0, {{0, 4}, {4, 8}}},
    };
    for (const Case& c : cases) {
        set(c.text, c.wrap, c.multiline);
        EXPECT_EQ(lines(), c.want) << c.name;
    }
    set("hello world", 32);
    // Five letters at 5 points each; the space dropped at the break adds nothing to the width.
    EXPECT_FLOAT_EQ(buf.lines.data[0].width, 25);
    EXPECT_FLOAT_EQ(buf.lines.data[1].width, 25);
}

TEST_F(TextLayout, lines_align_in_the_box_and_masked_text_measures_as_stars) {
    // Set before the text because the layout places the line: (100 - 20) * 0.5 gives x 40.
    buf.box_width = 100;
    buf.align = 0.5f;
    set("abcd");
    EXPECT_FLOAT_EQ(buf.lines.data[0].x, 40);
    buf.align = 1;
    set("a\xc3\xb1"
        "b");
    buf.masked = 1;
    // Masking changes the measured width, so the lines have to be laid out again. The text has
    // four bytes but three code points, so the width is 15 and the right-aligned x is 100 - 15 =
    // 85.
    ui_text_buffer_layout(&buf, ui, font, SIZE, 0, 0);
    EXPECT_FLOAT_EQ(buf.lines.data[0].width, 15) << "three '*' for three code points";
    EXPECT_FLOAT_EQ(buf.lines.data[0].x, 85);
    buf.align = 0;
    set("toolongforthebox");
    EXPECT_FLOAT_EQ(buf.lines.data[0].x, 0) << "never negative";
}

TEST_F(TextLayout, caret_positions_and_hit_tests) {
    set("abc def\ngh", 0, 1);
    i32 line;
    f32 x;
    ui_text_buffer_caret_position(&buf, ui, font, SIZE, 2, &line, &x);
    EXPECT_EQ(line, 0);
    EXPECT_FLOAT_EQ(x, 10);
    // Offset 9 lies between "g" (byte 8) and "h", one code point into the second line.
    ui_text_buffer_caret_position(&buf, ui, font, SIZE, 9, &line, &x);
    EXPECT_EQ(line, 1);
    EXPECT_FLOAT_EQ(x, 5);
    ui_text_buffer_caret_position(&buf, ui, font, SIZE, -4, &line, &x);
    EXPECT_EQ(line, 0);
    EXPECT_FLOAT_EQ(x, 0);
    struct Hit {
        f32 x, y;
        i32 want;
        const char* name;
    } hits[] = {
        {7, 2, 1, "nearer the left boundary"},       {7.5f, 2, 2, "a tie goes right"},
        {200, 2, 7, "past the end of a line"},       {-5, 2, 0, "left of the line: its start"},
        {6, 500, 9, "below the last line picks it"}, {6, -30, 1, "above the first line picks it"},
    };
    // The boundaries around x 7 are 5 and 10, so the middle is 7.5: 7 gives offset 1 and 7.5 gives
    // 2. At x 200 the result is 7, before the newline and not after it.
    for (const Hit& h : hits) EXPECT_EQ(ui_text_buffer_hit(&buf, ui, font, SIZE, h.x, h.y, LH), h.want) << h.name;
    EXPECT_EQ(ui_text_buffer_hit(&buf, ui, font, SIZE, 6, 500, 0), 1) << "no line height: the first line";
    EXPECT_EQ(ui_text_buffer_hit_line(&buf, ui, 12, font, SIZE), 2);
    EXPECT_EQ(ui_text_buffer_hit_line(&buf, ui, 0, font, SIZE), 0);
    // A multi-byte code point is never split.
    set("\xc3\xa9\xc3\xa9");
    // The boundaries are at x 0, 5 and 10 for bytes 0, 2 and 4; x 6 is nearest to 5, hence byte 2.
    EXPECT_EQ(ui_text_buffer_hit(&buf, ui, font, SIZE, 6, 0, LH), 2);
}

TEST_F(TextLayout, scrolling_keeps_the_caret_in_view_and_never_passes_the_end) {
    set("abcdefghijklmnopqrst");  // 100 points
    // The caret at the end is at x 100, so a view of 40 has to start at 60 to show it. Offset 4
    // below is at x 20, left of that view, and pulls the scroll back to 20.
    buf.caret = 20;
    ui_text_buffer_scroll_to_caret(&buf, ui, font, SIZE, 40);
    EXPECT_FLOAT_EQ(buf.scroll_x, 60);
    buf.caret = 4;
    ui_text_buffer_scroll_to_caret(&buf, ui, font, SIZE, 40);
    EXPECT_FLOAT_EQ(buf.scroll_x, 20);
    buf.scroll_x = 90;
    // The caret at x 95 is already visible from scroll 90, so it is the limit of 100 - 40 that
    // moves the scroll here.
    buf.caret = 19;
    ui_text_buffer_scroll_to_caret(&buf, ui, font, SIZE, 40);
    EXPECT_FLOAT_EQ(buf.scroll_x, 60) << "limited to the full width less the view";
}

TEST_F(TextLayout, double_click_selects_a_word_and_a_drag_extends_by_words) {
    set("foo bar");
    click(27);  // inside "bar"
    pointer(27, 5, 1, 1, 0, 0.1f);
    EXPECT_EQ(buf.click_count, 2);
    EXPECT_EQ(buf.anchor, 4);
    EXPECT_EQ(buf.caret, 7);
    pointer(21, 5, 0, 1, 0);  // at the start of "bar": the word stays
    EXPECT_EQ(ui_text_buffer_selection_start(&buf), 4);
    // Going backwards, the anchor moves to the far end of the first word, 7, and the caret to the
    // start of "foo", so "bar" stays selected.
    pointer(6, 5, 0, 1, 0);  // inside "foo"
    EXPECT_EQ(buf.anchor, 7);
    EXPECT_EQ(buf.caret, 0);
    pointer(6, 5, 0, 0, 1);
    EXPECT_EQ(buf.menu, 1u) << "a multi-click selection shows the menu";
}

// A double click or a long press takes the word under the pointer, also from the half of a word's
// first or last character that hits the word's edge, never the word on the other side of a space.
TEST_F(TextLayout, a_double_click_or_long_press_at_a_word_edge_selects_that_word) {
    struct Case {
        const char* name;
        const char* text;
        f32 x;  // 5 points a code point
        i32 from, to;
    };
    // x 14 rounds to offset 3, where "foo" ends and the space begins, and the word wins. x 22
    // rounds to offset 4, which has a space on both sides and touches no word, so all 8 bytes are
    // selected.
    const Case cases[] = {
        {"first_half_of_the_first_letter", "foo bar", 21, 4, 7},
        {"last_half_of_the_last_letter", "foo bar", 14, 0, 3},
        {"start_of_the_text", "foo bar", 2, 0, 3},
        {"end_of_the_text", "foo bar", 34, 4, 7},
        {"inside_a_word", "foo bar", 27, 4, 7},
        {"after_punctuation", "foo,bar", 21, 4, 7},
        {"between_two_spaces", "foo  bar", 22, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set(c.text);
        click(c.x);
        pointer(c.x, 5, 1, 1, 0, 0.1f);
        EXPECT_EQ(buf.click_count, 2);
        EXPECT_EQ(ui_text_buffer_selection_start(&buf), c.from);
        EXPECT_EQ(ui_text_buffer_selection_end(&buf), c.to);
        pointer(c.x, 5, 0, 0, 1);

        set(c.text);
        buf.since_click = 10;  // far from the double click
        pointer(c.x, 5, 1, 1, 0, 1, 1, 1);
        // One held frame of 0.5 s is enough to turn the press into a long press.
        pointer(c.x, 5, 0, 1, 0, 0.5f, 1, 1);
        EXPECT_EQ(ui_text_buffer_selection_start(&buf), c.from) << "long press";
        EXPECT_EQ(ui_text_buffer_selection_end(&buf), c.to) << "long press";
        pointer(c.x, 5, 0, 0, 1, 0.01f, 1, 1);
    }
}

TEST_F(TextLayout, triple_clicks_select_the_line_and_a_late_press_starts_a_new_run) {
    set("foo abcdefghijkl xyz");  // the presses stay away from the selection handles
    click(50);
    click(50);
    EXPECT_EQ(buf.anchor, 4);
    EXPECT_EQ(buf.caret, 16);
    // The third press in the run widens the selection from the word 4 to 16 to the whole line.
    click(50);
    EXPECT_EQ(buf.click_count, 3);
    EXPECT_EQ(buf.anchor, 0);
    EXPECT_EQ(buf.caret, 20);
    click(50, 0.31f);
    EXPECT_EQ(buf.click_count, 1);
    EXPECT_EQ(ui_text_buffer_has_selection(&buf), 0u);
    EXPECT_EQ(buf.caret, 10);
    EXPECT_EQ(buf.anchor, -1) << "an empty selection is cleared on release";
    // Soon enough to continue the run, but 11 points from the press at 50, so distance alone
    // restarts the count.
    click(39, 0.1f);
    EXPECT_EQ(buf.click_count, 1) << "too far from the last press";
}

TEST_F(TextLayout, a_mouse_drag_selects_from_the_press_and_shift_extends) {
    set("abcdefghijklmnop");
    pointer(10, 5, 1, 1, 0);
    pointer(31, 5, 0, 1, 0);
    EXPECT_EQ(buf.anchor, 2);
    EXPECT_EQ(buf.caret, 6);
    pointer(31, 5, 0, 0, 1);
    EXPECT_EQ(buf.menu, 0u) << "a plain drag shows no menu";
    // Built by hand because the helper has no parameter for extend. The anchor from the earlier
    // drag stays at 2 and only the caret moves, to 60 / 5 = 12.
    UITextPointerInput in = {};
    in.x = 60, in.y = 5, in.pressed = 1, in.down = 1, in.extend = 1, in.dt = 1;
    ui_text_buffer_pointer(&buf, ui, font, SIZE, LH, 0, &in);
    EXPECT_EQ(buf.anchor, 2);
    EXPECT_EQ(buf.caret, 12);
}

TEST_F(TextLayout, a_click_within_one_frame_ends_its_press_unless_a_new_press_is_held) {
    struct Case {
        u32 down;  // the button is held after the frame: a release and a new press came together
        i32 anchor;
        u32 pointer_down;
    } cases[] = {{0, -1, 0}, {1, 2, 1}};
    // With the button up afterwards, the press at offset 2 ends and its empty selection is cleared
    // to -1. With the button held, the anchor stays at 2 so that a drag can start from it.
    for (const Case& c : cases) {
        set("abcdef");
        buf.since_click = 1;
        pointer(10, 5, 1, c.down, 1);
        EXPECT_EQ(buf.caret, 2) << c.down;
        EXPECT_EQ(buf.anchor, c.anchor) << c.down << ": an empty selection left by the press is cleared";
        EXPECT_EQ(buf.pointer_down, c.pointer_down) << c.down;
        pointer(10, 5, 0, 0, 1);
        EXPECT_EQ(buf.pointer_down, 0u);
    }
}

TEST_F(TextLayout, touch_taps_go_to_the_nearer_word_edge) {
    set("foo abcdef");
    // The word covers offsets 4 to 10. Offset 5 is 1 from the start and 5 from the end, so the tap
    // goes to 4; offset 9 further down is nearer the end and goes to 10.
    pointer(26, 5, 1, 1, 0, 0.1f, 1);  // offset 5, one code point into "abcdef"
    EXPECT_EQ(buf.tap_pending, 1u);
    pointer(26, 5, 0, 0, 1, 0.01f, 1);
    EXPECT_EQ(buf.caret, 4);
    pointer(36, 5, 1, 1, 0, 1, 1);  // offset 7: the exact middle of "abcdef"
    pointer(36, 5, 0, 0, 1, 0.01f, 1);
    EXPECT_EQ(buf.caret, 4) << "the middle goes to the word's start";
    pointer(46, 5, 1, 1, 0, 1, 1);
    pointer(46, 5, 0, 0, 1, 0.01f, 1);
    EXPECT_EQ(buf.caret, 10);
}

TEST_F(TextLayout, a_long_press_selects_a_word_or_moves_the_caret_with_the_magnifier) {
    set("foo bar");
    pointer(27, 5, 1, 1, 0, 1, 1, 1);
    pointer(27, 5, 0, 1, 0, 0.5f, 1, 1);
    EXPECT_EQ(buf.long_press, 1u);
    EXPECT_EQ(buf.anchor, 4);
    EXPECT_EQ(buf.caret, 7);
    EXPECT_EQ(buf.loupe, 1u);
    pointer(27, 5, 0, 0, 1, 0.01f, 1, 1);
    EXPECT_EQ(buf.menu, 1u);
    EXPECT_EQ(buf.loupe, 0u);

    set("foo bar");
    pointer(27, 5, 1, 1, 0, 1, 1, 0);
    // Without word_on_long_press the hold selects nothing and places the caret at the hit, offset
    // 5.
    pointer(27, 5, 0, 1, 0, 0.5f, 1, 0);
    EXPECT_EQ(buf.anchor, -1);
    EXPECT_EQ(buf.caret, 5);
    pointer(12, 5, 0, 1, 0, 0.016f, 1, 0);
    EXPECT_EQ(buf.caret, 2) << "the caret follows the finger";
    EXPECT_EQ(buf.loupe, 1u);
    // The magnifier sits at the caret's x, 2 * 5 = 10, not at the finger's 12.
    EXPECT_FLOAT_EQ(buf.loupe_x, 10);
    pointer(12, 5, 0, 0, 1, 0.01f, 1, 0);
    EXPECT_EQ(buf.menu, 1u) << "a long press without a selection shows the menu";
}

TEST_F(TextLayout, handles_are_grabbed_and_never_collapse_the_selection) {
    set("abcdefgh");
    buf.anchor = 2;
    buf.caret = 6;
    pointer(31, 8, 1, 1, 0);  // on the end handle at x 30
    EXPECT_EQ(buf.drag_mode, 5u);
    EXPECT_EQ(buf.anchor, 2);
    EXPECT_EQ(buf.caret, 6);
    // x 11 rounds to offset 2, which equals the anchor. Taking it would leave an empty selection,
    // so the move is ignored.
    pointer(11, 8, 0, 1, 0);  // onto the anchor
    EXPECT_EQ(buf.caret, 6) << "unchanged";
    pointer(21, 8, 0, 1, 0);
    EXPECT_EQ(buf.caret, 4);
    EXPECT_EQ(buf.loupe, 1u);
    pointer(21, 8, 0, 0, 1);
    EXPECT_EQ(buf.menu, 1u);
    pointer(9, 6, 1, 1, 0);  // the start handle at x 10
    EXPECT_EQ(buf.drag_mode, 4u);
    // Grabbing the start handle swaps the ends: the caret is the end that moves, so it becomes 2
    // and the anchor takes the fixed end, 4.
    EXPECT_EQ(buf.caret, 2);
    EXPECT_EQ(buf.anchor, 4);
}

TEST_F(TextLayout, a_drag_near_the_left_edge_scrolls_left) {
    set("abcdefgh");
    buf.scroll_x = 400;
    // The pointer's x is measured along the text, not the view: with scroll_x at 400, x 410 is 10
    // points inside the view and x 404 only 4.
    pointer(410, 5, 1, 1, 0, 0.016f, 0, 0, 100);
    pointer(404, 5, 0, 1, 0, 0.5f, 0, 0, 100);
    // The scroll depends on the frame's time: 20 * 0.5 * 29.166668 is about 291.67, which leaves
    // scroll_x near 108.33.
    EXPECT_NEAR(buf.scroll_x, 400 - 20 * 0.5f * 29.166668f, 1e-3);
    pointer(404, 5, 0, 1, 0, 0.5f, 0, 0, 100);
    pointer(0, 5, 0, 1, 0, 0.5f, 0, 0, 100);
    EXPECT_FLOAT_EQ(buf.scroll_x, 0) << "clamped at 0";
}
