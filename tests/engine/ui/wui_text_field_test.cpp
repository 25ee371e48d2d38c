// The text field widget over whole UI frames with a monospaced font (5 points a code point at
// size 10): placeholder and focus, typing and the platform text input with a length limit, Enter
// and Escape, the focus moving between two fields by one press, the selection menu, scrolling and
// the style's colours.
#include "engine/ui/wui_text_field.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "engine/ui/ui_debug.h"
#include "engine/ui/ui_element.h"
#include "engine/ui/ui_gpu_recorder.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_test_clipboard.h"
#include "engine/ui/ui_test_font.h"
#include "lib/memory.h"

namespace {

struct TextField : ::testing::Test {
    GpuRecorder gpu;
    UISystem* ui = nullptr;
    TestMonoFont mono;
    Arena* arena = nullptr;
    Allocator alloc = {};
    UITextBuffer a = {}, b = {};
    WuiTextFieldStyle style = {};
    InputState in = {};
    WuiTextFieldResult ra = {}, rb = {};
    bool b_first = false;  // declare field 2 before field 1

    void SetUp() override {
        ui = test_recorded_ui(&gpu);
        test_mono_font(&mono);
        style.font = ui_load_font_memory(ui, &mono.root, nullptr, 0);
        ASSERT_NE(style.font, 0u);
        style.font_size = 10;
        style.height = 40;
        style.padding_x = 10;
        style.placeholder = Weave_String{true, 4, "name"};
        arena = arena_create(QV_MB(4), QV_KB(64), __FILE__, __LINE__);
        arena_allocator(&alloc, arena);
        ui_text_buffer_init(&a, &alloc, 0);
        ui_text_buffer_init(&b, &alloc, 0);
        in = input_state_init();
    }
    void TearDown() override {
        ui_shutdown(ui);
        arena_destroy(arena);
    }
    // One UI frame: a 400-point column holding field 1 (y 0..40) and field 2 (y 50..90), each
    // 400 wide with a 380-point row starting at x 10. Edge flags are cleared afterwards.
    void frame(f32 dt = 0.016f) {
        gpu.next_frame();  // as on a device, every frame's buffers start empty
        ui_begin_frame(ui, &in, dt);
        UIElementDesc root = {};
        root.width = {0, 0, WEAVE__SIZING_TYPE_GROW};
        root.height = {0, 0, WEAVE__SIZING_TYPE_GROW};
        root.direction = WEAVE_TOP_TO_BOTTOM;
        root.child_gap = 10;
        Weave__OpenElement();
        ui_element_configure(&root, __FILE__, __LINE__);
        if (b_first) rb = wui_text_field(ui, &in, dt, &b, 2, &style);
        ra = wui_text_field(ui, &in, dt, &a, 1, &style);
        if (!b_first) rb = wui_text_field(ui, &in, dt, &b, 2, &style);
        Weave__CloseElement();
        ui_end_frame(ui);
        for (InputButton& k : in.keys) k.pressed = k.released = 0;
        in.char_count = 0;
    }
    void press_at(f32 x, f32 y) {
        in.x = x, in.y = y;
        frame();  // the pointer moves first, as a real pointer does
        in.keys[INPUT_KEY_MOUSE_LEFT] = {1, 1, 0};
        frame();
        in.keys[INPUT_KEY_MOUSE_LEFT] = {0, 0, 1};
        frame();
    }
    void type(const char* text) {
        for (const char* p = text; *p; p++) {
            in.chars[in.char_count++] = (u8)*p;
            if (in.char_count == QV_INPUT_MAX_CHARS) frame();
        }
        frame();
    }
    // A double click x points across, at the height the pointer stands at.
    void double_click_at(f32 x) {
        in.x = x;
        for (u32 i = 0; i < 2; i++) {
            in.keys[INPUT_KEY_MOUSE_LEFT] = {1, 1, 0};
            frame();
            in.keys[INPUT_KEY_MOUSE_LEFT] = {0, 0, 1};
            frame();
        }
    }
    void key(u32 k) {
        in.keys[k] = {1, 1, 0};
        frame();
        in.keys[k] = {0, 0, 1};
        frame();
    }
    std::string text(const UITextBuffer* buf) {
        String v = ui_text_buffer_view(buf);
        return std::string(v.value, v.len);
    }
    u32 drawn_text(const char* want) {
        u32 n = 0;
        for (u32 i = 0; i < ui_debug_record_count(); i++) {
            const UIDebugRecord* r = ui_debug_record(i);
            n += r->kind == WEAVE_RENDER_COMMAND_TYPE_TEXT && std::string(r->text, r->text_length) == want;
        }
        return n;
    }
    Weave_ElementData box(const char* name, u32 offset, u32 id) {
        return Weave_GetElementData(wui_text_field_id(name, offset, id));
    }
};

}  // namespace

TEST_F(TextField, an_empty_field_shows_its_placeholder_until_focused) {
    style.align = 1;
    frame();
    frame();
    EXPECT_EQ(drawn_text("name"), 2u);
    Weave_ElementData content = box("wui_tf_content", 0, 1);
    ASSERT_TRUE(content.found);
    EXPECT_FLOAT_EQ(content.boundingBox.x, 10 + (380 - 20) / 2.0f) << "centred in the row";
    EXPECT_FALSE(box("wui_tf_caret", 0, 1).found);
    press_at(100, 20);
    EXPECT_EQ(a.focus_id, 1u);
    EXPECT_EQ(drawn_text("name"), 1u) << "only the other field's";
    EXPECT_TRUE(box("wui_tf_caret", 0, 1).found);
}

TEST_F(TextField, typing_stops_at_the_length_limit_and_enter_submits_and_blurs) {
    style.max_length = 5;
    press_at(100, 20);
    type("abcdefg");
    EXPECT_EQ(text(&a), "abcde");
    EXPECT_EQ(ra.changed, 1u);
    in.keys[INPUT_KEY_ENTER] = {1, 1, 0};
    frame();
    EXPECT_EQ(ra.submitted, 1u);
    EXPECT_EQ(a.focus_id, 0u);
    in.keys[INPUT_KEY_ENTER] = {0, 0, 1};
    frame();
    type("z");
    EXPECT_EQ(text(&a), "abcde") << "an unfocused field takes no keys";

    press_at(100, 20);
    in.keys[INPUT_KEY_ESCAPE] = {1, 1, 0};
    frame();
    EXPECT_EQ(ra.submitted, 0u);
    EXPECT_EQ(a.focus_id, 0u) << "Escape unfocuses without submitting";
}

// The platform text input edits the focused field through the UI's table, within the field's
// limit as it stands in the latest frame.
TEST_F(TextField, the_platform_text_input_keeps_to_the_length_limit) {
    style.max_length = 5;
    press_at(100, 20);
    ASSERT_EQ(a.focus_id, 1u);
    const ui_text_edit_ops& ops = ui->text_edit_ops;
    const u16 units[7] = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
    ops.replace(ops.user, 0, 0, units, 7);
    EXPECT_EQ(text(&a), "abcde");
    style.max_length = 3;
    frame();
    ops.set_marked_text(ops.user, units, 2, 2, 2);  // no selection: at the caret
    EXPECT_EQ(text(&a), "abcde") << "the content is past the new limit";
    ops.set_selection(ops.user, 0, 5);
    ops.set_marked_text(ops.user, units + 3, 4, 4, 4);
    EXPECT_EQ(text(&a), "def");
    u32 s = 0, e = 0;
    ASSERT_EQ(ops.get_marked_range(ops.user, &s, &e), 1u);
    EXPECT_EQ(e - s, 3u);
}

TEST_F(TextField, a_click_within_one_frame_focuses_and_every_typed_character_lands) {
    in.x = 100, in.y = 20;
    frame();
    in.keys[INPUT_KEY_MOUSE_LEFT] = {1, 1, 1};  // pressed and released in one update, as the input reads it
    frame();
    EXPECT_EQ(a.focus_id, 1u);
    type("abc");
    EXPECT_EQ(text(&a), "abc") << "the first character must not become a selection the second replaces";
}

TEST_F(TextField, one_press_moves_the_focus_between_fields_in_either_order) {
    for (bool b_declared_first : {false, true}) {
        b_first = b_declared_first;
        f32 ya = b_first ? 70 : 20, yb = b_first ? 20 : 70;  // the field declared first is on top
        ui_text_buffer_set(&a, "", 0);
        ui_text_buffer_set(&b, "", 0);
        press_at(100, ya);
        ASSERT_EQ(a.focus_id, 1u);
        press_at(100, yb);
        frame();
        EXPECT_EQ(a.focus_id, 0u) << b_first;
        EXPECT_EQ(b.focus_id, 2u) << b_first << ": the field pressed keeps the focus";
        type("hi");
        EXPECT_EQ(text(&b), "hi") << b_first;
        press_at(100, ya);
        frame();
        EXPECT_EQ(a.focus_id, 1u) << b_first;
        type("yo");
        EXPECT_EQ(text(&a), "yo") << b_first;
        EXPECT_EQ(text(&b), "hi") << b_first;
        press_at(100, 200);  // nowhere
        EXPECT_EQ(a.focus_id, 0u) << b_first;
    }
}

TEST_F(TextField, the_menu_keeps_the_focus_and_offers_what_applies) {
    press_at(100, 20);
    type("foo bar");
    // A double click on "bar" selects it and shows the menu.
    in.keys[INPUT_KEY_MOUSE_LEFT] = {1, 1, 0};
    in.x = 37;
    frame();
    in.keys[INPUT_KEY_MOUSE_LEFT] = {0, 0, 1};
    frame();
    in.keys[INPUT_KEY_MOUSE_LEFT] = {1, 1, 0};
    frame();
    in.keys[INPUT_KEY_MOUSE_LEFT] = {0, 0, 1};
    frame();
    ASSERT_EQ(a.menu, 1u);
    EXPECT_EQ(ui_text_buffer_selection_start(&a), 4);
    frame();
    EXPECT_TRUE(drawn_text("Cut"));
    EXPECT_TRUE(drawn_text("Select All"));
    Weave_ElementData all = box("wui_tf_mbtn", 3, 1);
    ASSERT_TRUE(all.found);
    press_at(all.boundingBox.x + 5, all.boundingBox.y + 5);
    EXPECT_EQ(a.focus_id, 1u) << "a press on the menu keeps the focus";
    EXPECT_EQ(a.anchor, 0);
    EXPECT_EQ(a.caret, 7);
    EXPECT_EQ(a.menu, 1u) << "the menu stays after Select All";
    frame();
    EXPECT_FALSE(drawn_text("Select All")) << "everything is selected already";
    EXPECT_TRUE(drawn_text("Copy"));
}

TEST_F(TextField, the_menus_paste_keeps_what_typing_keeps) {
    UiTestClipboard clip;
    clip.set("x\ny\tz\x01!");
    press_at(100, 20);
    type("foo bar");
    double_click_at(37);  // selects "bar" and shows the menu: Cut, Copy, Paste, Select All
    ASSERT_EQ(a.menu, 1u);
    frame();
    Weave_ElementData paste = box("wui_tf_mbtn", 2, 1);
    ASSERT_TRUE(paste.found);
    press_at(paste.boundingBox.x + 5, paste.boundingBox.y + 5);
    EXPECT_EQ(text(&a), "foo xyz!") << "no line break, tab or control character in a one-line field";
}

TEST_F(TextField, a_masked_field_offers_no_cut_or_copy) {
    style.masked = 1;
    press_at(100, 20);
    type("foo bar");
    double_click_at(37);  // selects the second word and shows the menu
    ASSERT_EQ(a.menu, 1u);
    ASSERT_TRUE(ui_text_buffer_has_selection(&a));
    frame();
    EXPECT_TRUE(drawn_text("Paste"));
    EXPECT_FALSE(drawn_text("Cut"));
    EXPECT_FALSE(drawn_text("Copy"));
}

TEST_F(TextField, the_caret_past_the_right_edge_scrolls_the_text) {
    press_at(100, 20);
    type("abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghij");  // 440 points
    frame();
    f32 row = box("wui_tf_row", 0, 1).boundingBox.width;
    EXPECT_FLOAT_EQ(row, 400 - 2 * 10 - 2) << "padding and a 1-point border on each side";
    EXPECT_FLOAT_EQ(a.scroll_x, 440 - row) << "the caret at the right edge";
    key(INPUT_KEY_HOME);
    EXPECT_FLOAT_EQ(a.scroll_x, 0);
    a.scroll_x = 300;
    key(INPUT_KEY_END);
    EXPECT_FLOAT_EQ(a.scroll_x, 440 - row) << "never past the end";
}

TEST_F(TextField, multi_line_enter_breaks_lines_unless_it_submits) {
    style.multiline = 1;
    style.height = 100;
    press_at(100, 20);
    type("ab");
    key(INPUT_KEY_ENTER);
    EXPECT_EQ(text(&a), "ab\n");
    EXPECT_EQ(ra.submitted, 0u);
    style.enter_submits = 1;
    in.keys[INPUT_KEY_ENTER] = {1, 1, 0};
    frame();
    EXPECT_EQ(ra.submitted, 1u);
    EXPECT_EQ(a.focus_id, 1u) << "a multi-line field stays focused";
    in.keys[INPUT_KEY_ENTER] = {0, 0, 1};
    frame();
    in.keys[INPUT_KEY_LEFT_SHIFT] = {1, 1, 0};
    key(INPUT_KEY_ENTER);
    EXPECT_EQ(text(&a), "ab\n\n") << "Shift+Enter breaks the line";
}

TEST_F(TextField, zero_colours_take_the_defaults_and_a_lone_alpha_is_kept) {
    style.border[3] = 77;
    frame();
    frame();
    bool seen = false;
    Weave_ElementId field = wui_text_field_id("wui_tf", 0, 1);
    for (u32 i = 0; i < ui_debug_record_count(); i++) {
        const UIDebugRecord* r = ui_debug_record(i);
        if (r->id != field.id) continue;
        if (r->kind == WEAVE_RENDER_COMMAND_TYPE_RECTANGLE) {
            EXPECT_EQ(r->bg[0], 32);
            EXPECT_EQ(r->bg[2], 40);
            seen = true;
        }
        if (r->kind == WEAVE_RENDER_COMMAND_TYPE_BORDER) {
            EXPECT_EQ(r->border[0], 0);
            EXPECT_EQ(r->border[3], 77);
        }
    }
    EXPECT_TRUE(seen);
}

// A window may rest while its picture stands: the UI says so only after a frame that drew exactly
// what the one before it drew, and for no longer than the caret's look lasts.
TEST_F(TextField, a_frame_like_the_last_rests_until_the_caret_blinks_and_a_change_ends_it) {
    frame();
    EXPECT_EQ(ui_rest_seconds(ui), 0.0f) << "the first frame has none to compare with";
    frame();
    EXPECT_EQ(ui_rest_seconds(ui), UI_REST_FOREVER) << "two equal frames of unfocused fields";
    in.x = 50, in.y = 20;
    frame();
    in.keys[INPUT_KEY_MOUSE_LEFT] = {1, 1, 0};
    frame();
    EXPECT_EQ(ui_rest_seconds(ui), 0.0f) << "the press focused the field: its frame shows the caret";
    in.keys[INPUT_KEY_MOUSE_LEFT] = {0, 0, 1};
    frame();
    f32 shown = ui_rest_seconds(ui);
    EXPECT_GT(shown, 0.3f) << "the caret stands shown until its blink fades it";
    EXPECT_LT(shown, 0.4f);
    frame(shown + 0.05f);
    EXPECT_EQ(ui_rest_seconds(ui), 0.0f) << "the fade changes the picture";
    frame(0.1f);
    frame(0.016f);
    f32 hidden = ui_rest_seconds(ui);
    EXPECT_GT(hidden, 0.2f) << "hidden, the caret stands until it comes back";
    EXPECT_LT(hidden, 0.4f);
    type("k");
    EXPECT_EQ(ui_rest_seconds(ui), 0.0f) << "a typed letter changes the picture";
    frame();
    EXPECT_GT(ui_rest_seconds(ui), 0.0f) << "and the frame after it stands again";
    in.x = 50, in.y = 70;
    frame();
    frame();
    EXPECT_GT(ui_rest_seconds(ui), 0.0f) << "a pointer over a field changes nothing drawn";
    in.keys[INPUT_KEY_LEFT_SHIFT] = {1, 1, 0};
    frame();
    in.keys[INPUT_KEY_LEFT_SHIFT].pressed = 0;
    frame();
    frame();
    EXPECT_EQ(ui_rest_seconds(ui), 0.0f) << "a held key may repeat by time alone";
    in.keys[INPUT_KEY_LEFT_SHIFT] = {0, 0, 1};
    frame();
    in.keys[INPUT_KEY_LEFT_SHIFT].released = 0;
    frame();
    EXPECT_GT(ui_rest_seconds(ui), 0.0f) << "released, the picture stands again";
}

// Enter replaces the selection with a line break; when the break does not fit (the caller set a
// text past the limit), the selection is still gone and the field says the content changed.
TEST_F(TextField, multi_line_enter_over_a_selection_reports_the_change_when_the_break_does_not_fit) {
    style.multiline = 1;
    style.height = 100;
    style.max_length = 3;
    press_at(100, 20);
    ui_text_buffer_set(&a, "abcd", 4);
    a.anchor = 1;
    a.caret = 2;
    in.keys[INPUT_KEY_ENTER] = {1, 1, 0};
    frame();
    EXPECT_EQ(text(&a), "acd");
    EXPECT_EQ(ra.changed, 1u);
}
