// The text editing operations a platform text-input service calls: every slot over ASCII, 2-byte,
// 3-byte and astral text (UTF-16 pairs), marked text set and cleared, the refusal of text past
// the buffer's maximum, and character geometry over a monospaced font (5 points a code point).
#include "engine/ui/ui_text_input.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ui/ui_test_font.h"
#include "engine/ui/ui_text_layout.h"
#include "lib/memory.h"
#include "support/test_fonts.h"

namespace {

// Pinned fonts: the astral case falls back to the platform's faces, and fontconfig keeps the
// configuration it first starts with for the rest of the process.
struct TextEditOps : PinnedFontsSuite {
    Arena* arena = nullptr;
    Allocator alloc = {};
    UITextBuffer buf = {};
    UITextEditTarget target = {};
    ui_text_edit_ops ops = {};
    void SetUp() override {
        arena = arena_create(QV_MB(1), QV_KB(64), __FILE__, __LINE__);
        arena_allocator(&alloc, arena);
        ui_text_buffer_init(&buf, &alloc, 0);
        target.buf = &buf;
        ui_text_edit_ops_fill(&ops, &target);
    }
    void TearDown() override { arena_destroy(arena); }
    void set(const char* t) { ui_text_buffer_set(&buf, t, (u32)strlen(t)); }
    std::string text() {
        String v = ui_text_buffer_view(&buf);
        return std::string(v.value, v.len);
    }
    std::vector<u16> get(u32 start, u32 end) {
        u16 units[32];
        u32 n = ops.get_text(ops.user, start, end, units, 32);
        return std::vector<u16>(units, units + n);
    }
};

// "x" then one code point of each UTF-8 length; its UTF-16 units and where they end.
struct Width {
    const char* name;
    const char* utf8;
    std::vector<u16> units;
};
const Width k_widths[] = {
    {"ascii", "q", {'q'}},
    {"two_byte", "\xc3\xa9", {0x00E9}},
    {"three_byte", "\xe3\x81\x8b", {0x304B}},
    {"astral", "\xf0\x9f\x98\x80", {0xD83D, 0xDE00}},
};

TEST_F(TextEditOps, every_slot_over_each_utf8_width) {
    for (const Width& w : k_widths) {
        SCOPED_TRACE(w.name);
        std::string t = std::string("x") + w.utf8 + "y";
        set(t.c_str());
        u32 n = (u32)w.units.size();
        EXPECT_EQ(ops.length(ops.user), n + 2);
        // Slot 2: the code point alone, in either order, and cut to the capacity.
        EXPECT_EQ(get(1, 1 + n), w.units);
        EXPECT_EQ(get(1 + n, 1), w.units);
        u16 one[1];
        EXPECT_EQ(ops.get_text(ops.user, 0, n + 2, one, 1), 1u);
        // Slots 5 and 4: the selection over the code point, reported smaller first.
        ops.set_selection(ops.user, 1 + n, 1);
        EXPECT_EQ(buf.caret, 1);
        EXPECT_EQ(buf.anchor, (i32)(1 + strlen(w.utf8)));
        u32 s = 9, e = 9;
        ops.get_selection(ops.user, &s, &e);
        EXPECT_EQ(s, 1u);
        EXPECT_EQ(e, 1 + n);
        // Slot 3: replacing it (ends given backwards) puts the caret after the new text.
        const u16 ab[2] = {'a', 'b'};
        ops.replace(ops.user, 1 + n, 1, ab, 2);
        EXPECT_EQ(text(), "xaby");
        EXPECT_EQ(buf.caret, 3);
        EXPECT_EQ(buf.anchor, -1);
        // And back: the code point's units replace "ab".
        ops.replace(ops.user, 1, 3, w.units.data(), n);
        EXPECT_EQ(text(), t);
        EXPECT_EQ(buf.caret, (i32)(1 + strlen(w.utf8)));
    }
}

TEST_F(TextEditOps, an_astral_code_point_is_two_units) {
    set("a\xf0\x9f\x98\x80"
        "b");
    EXPECT_EQ(ops.length(ops.user), 4u);
    EXPECT_EQ(get(1, 3), (std::vector<u16>{0xD83D, 0xDE00}));
    const u16 c[1] = {'c'};
    ops.replace(ops.user, 1, 3, c, 1);
    EXPECT_EQ(text(), "acb");
    EXPECT_EQ(buf.caret, 2);
    ops.set_selection(ops.user, 3, 1);
    u32 s = 0, e = 0;
    ops.get_selection(ops.user, &s, &e);
    EXPECT_EQ(s, 1u);
    EXPECT_EQ(e, 3u);
    ops.set_selection(ops.user, 2, 2);
    EXPECT_EQ(buf.anchor, -1) << "equal positions clear the selection";
}

// A composition "\u304B" after "\u00E9"; keys edit the text outside the text input, which commits
// the composition, so the next marked text goes to the caret and never over other bytes.
TEST_F(TextEditOps, a_keyboard_edit_during_a_composition_commits_it) {
    struct Case {
        const char* name;
        std::vector<u32> keys;  // pressed one a frame
        u32 typed;              // typed in a frame after them, 0 for none
        const char* text;       // after the next marked text "\u304D"
    };
    const Case cases[] = {
        {"delete_before_it", {INPUT_KEY_HOME, INPUT_KEY_DELETE}, 0, "\xe3\x81\x8d\xe3\x81\x8b"},
        {"typed_after_it", {}, 'a', "\xc3\xa9\xe3\x81\x8b\x61\xe3\x81\x8d"},
        {"backspace_over_it", {INPUT_KEY_BACKSPACE}, 0, "\xc3\xa9\xe3\x81\x8d"},
    };
    const u16 ka = 0x304B, ki = 0x304D;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set("\xc3\xa9");
        ops.set_marked_text(ops.user, &ka, 1, 1, 1);
        ASSERT_EQ(buf.composition_end, 5);
        for (u32 k : c.keys) {
            InputState in = input_state_init();
            in.keys[k].down = in.keys[k].pressed = 1;
            ui_text_buffer_handle_keys(&buf, nullptr, &in, nullptr, 0, 0.016f);
        }
        if (c.typed) {
            InputState in = input_state_init();
            in.chars[in.char_count++] = c.typed;
            ui_text_buffer_handle_keys(&buf, nullptr, &in, nullptr, 0, 0.016f);
        }
        u32 s = 0, e = 0;
        EXPECT_EQ(ops.get_marked_range(ops.user, &s, &e), 0u) << "the edit committed the composition";
        ops.set_marked_text(ops.user, &ki, 1, 1, 1);
        EXPECT_EQ(text(), c.text);
        ASSERT_EQ(ops.get_marked_range(ops.user, &s, &e), 1u);
        EXPECT_EQ(e - s, 1u);
        EXPECT_EQ(text().substr((size_t)buf.composition_start, 3), "\xe3\x81\x8d");
    }
}

TEST_F(TextEditOps, marked_text_is_set_replaced_and_cleared) {
    const u16 ka[2] = {0x304B, 'a'};
    ops.set_marked_text(ops.user, ka, 2, 2, 2);
    EXPECT_EQ(text(),
              "\xe3\x81\x8b"
              "a");
    EXPECT_EQ(buf.composition_start, 0);
    EXPECT_EQ(buf.composition_end, 4);
    EXPECT_EQ(buf.caret, 4);
    EXPECT_EQ(buf.anchor, -1);
    u32 s = 0, e = 0;
    ASSERT_EQ(ops.get_marked_range(ops.user, &s, &e), 1u);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(e, 2u);
    // A new marked text replaces the old one, with a selection inside it.
    const u16 astral[3] = {'k', 0xD83D, 0xDE00};
    ops.set_marked_text(ops.user, astral, 3, 1, 3);
    EXPECT_EQ(text(), "k\xf0\x9f\x98\x80");
    EXPECT_EQ(buf.anchor, 1);
    EXPECT_EQ(buf.caret, 5);
    // Empty marked text removes the composition's text and the composition.
    ops.set_marked_text(ops.user, nullptr, 0, 0, 0);
    EXPECT_EQ(text(), "");
    EXPECT_EQ(ops.get_marked_range(ops.user, &s, &e), 0u);
    // Without a composition the selection is replaced; unmark keeps the text.
    set("hello");
    ops.set_selection(ops.user, 1, 4);
    const u16 i[1] = {'i'};
    ops.set_marked_text(ops.user, i, 1, 1, 1);
    EXPECT_EQ(text(), "hio");
    ops.unmark(ops.user);
    EXPECT_EQ(ops.get_marked_range(ops.user, &s, &e), 0u);
    EXPECT_EQ(text(), "hio");
}

TEST_F(TextEditOps, text_past_the_maximum_capacity_is_refused_whole) {
    buf.content.max_capacity = 8;
    set("abcdef");
    buf.caret = 2;
    // Two astral code points (8 bytes) would make 14 bytes: nothing of them goes in, not even the
    // first, and the caret and marks stay.
    const u16 two[4] = {0xD83D, 0xDE00, 0xD83D, 0xDE01};
    ops.replace(ops.user, 0, 0, two, 4);
    EXPECT_EQ(text(), "abcdef");
    EXPECT_EQ(buf.caret, 2);
    ops.set_marked_text(ops.user, two, 4, 4, 4);
    EXPECT_EQ(text(), "abcdef");
    u32 s, e;
    EXPECT_EQ(ops.get_marked_range(ops.user, &s, &e), 0u);
    // What fits within the maximum goes in.
    ops.replace(ops.user, 0, 2, two, 2);
    EXPECT_EQ(text(),
              "\xf0\x9f\x98\x80"
              "cdef");
    EXPECT_EQ(ui_text_splice(&buf, 0, 0, "xyz", 3), -1);
    EXPECT_EQ(ui_text_splice(&buf, 0, 4, "xyz", 3), 3);
    EXPECT_EQ(text(), "xyzcdef");
}

// The field's length limit (6 bytes here) cuts a replacement or marked text between characters,
// counting what the new text replaces; a content its owner set past the limit takes nothing more.
TEST_F(TextEditOps, the_length_limit_cuts_replacements_and_marked_text_between_characters) {
    struct Case {
        const char* name;
        const char* before;
        u32 start, end;  // the range replaced (marked text: the selection it replaces)
        std::vector<u16> units;
        const char* after;
    };
    const Case cases[] = {
        {"into_empty", "", 0, 0, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, "abcdef"},
        {"the_range_replaced_is_room", "abcdef", 1, 5, {'1', '2', '3', '4', '5', '6'}, "a1234f"},
        {"before_a_three_byte_character", "abcd", 4, 4, {0x304B}, "abcd"},
        {"after_a_two_byte_character", "abc", 3, 3, {0x00E9, 0x00E9}, "abc\xc3\xa9"},
        {"inside_an_astral_pair", "ab", 2, 2, {'x', 0xD83D, 0xDE00}, "abx"},
        {"a_content_already_past_it", "abcdefgh", 8, 8, {'x'}, "abcdefgh"},
        {"a_content_past_it_still_loses_the_range", "abcdefgh", 0, 1, {'x', 'y'}, "bcdefgh"},
        {"down_to_it_by_the_range", "abcdefgh", 0, 3, {'x', 'y'}, "xdefgh"},
    };
    target.max_length = 6;
    for (bool marked : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (marked ? " marked" : " replaced"));
            set(c.before);
            u32 n = (u32)c.units.size();
            if (marked) {
                ops.set_selection(ops.user, c.start, c.end);
                ops.set_marked_text(ops.user, c.units.data(), n, n, n);
            } else {
                ops.replace(ops.user, c.start, c.end, c.units.data(), n);
            }
            EXPECT_EQ(text(), c.after);
            i32 inserted = (i32)strlen(c.after) - ((i32)strlen(c.before) - (i32)(c.end - c.start));
            EXPECT_EQ(buf.caret, (i32)c.start + inserted) << "after what went in";
            if (!marked) continue;
            u32 s = 0, e = 0;
            ASSERT_EQ(ops.get_marked_range(ops.user, &s, &e), inserted ? 1u : 0u);
            if (inserted) {
                EXPECT_EQ(buf.composition_start, (i32)c.start);
                EXPECT_EQ(buf.composition_end, (i32)c.start + inserted) << "the composition is what went in";
            }
        }
    }
    // A composition replaced by a longer one counts its own bytes as room.
    set("ab");
    const u16 xyz[3] = {'x', 'y', 'z'}, long_text[6] = {'1', '2', '3', '4', '5', '6'};
    ops.set_marked_text(ops.user, xyz, 3, 3, 3);
    ops.set_marked_text(ops.user, long_text, 6, 6, 6);
    EXPECT_EQ(text(), "ab1234");
}

struct TextEditGeometry : TextEditOps {
    GpuRecorder gpu;
    UISystem* ui = nullptr;
    TestMonoFont mono;
    u64 font = 0;
    void SetUp() override {
        TextEditOps::SetUp();
        ui = test_recorded_ui(&gpu);
        test_mono_font(&mono);
        font = ui_load_font_memory(ui, &mono.root, nullptr, 0);
        ASSERT_NE(font, 0u);
    }
    void TearDown() override {
        ui_shutdown(ui);
        TextEditOps::TearDown();
    }
    void lay_out(const char* t) {
        set(t);
        ui_text_buffer_layout(&buf, ui, font, 10, 0, 1);
        ui_text_buffer_set_input_anchor(&buf, ui, font, 100, 50, 12, 10);
        buf.scroll_x = 4;
    }
};

TEST_F(TextEditGeometry, rectangles_and_hits_follow_the_lines) {
    lay_out("abcd\nef");
    UITextRect r = ops.caret_rect(ops.user, 6);  // after "e" on the second line
    EXPECT_FLOAT_EQ(r.x, 100 - 4 + 5);
    EXPECT_FLOAT_EQ(r.y, 50 + 12);
    EXPECT_FLOAT_EQ(r.width, 2);
    EXPECT_FLOAT_EQ(r.height, 12);
    // Inside one line: one rectangle from the start x to the end x.
    UITextRect rs[4];
    ASSERT_EQ(ops.range_rects(ops.user, 1, 3, rs, 4), 1u);
    EXPECT_FLOAT_EQ(rs[0].x, 96 + 5);
    EXPECT_FLOAT_EQ(rs[0].width, 10);
    // Across lines (given backwards): the first to its end, the second from its start.
    ASSERT_EQ(ops.range_rects(ops.user, 6, 2, rs, 4), 2u);
    EXPECT_FLOAT_EQ(rs[0].x, 96 + 10);
    EXPECT_FLOAT_EQ(rs[0].width, 10);
    EXPECT_FLOAT_EQ(rs[1].x, 96);
    EXPECT_FLOAT_EQ(rs[1].y, 62);
    EXPECT_FLOAT_EQ(rs[1].width, 5);
    EXPECT_EQ(ops.range_rects(ops.user, 6, 2, rs, 1), 1u) << "at most the capacity";
    UITextRect first = ops.first_rect(ops.user, 6, 2);
    EXPECT_FLOAT_EQ(first.x, rs[0].x);
    EXPECT_FLOAT_EQ(ops.first_rect(ops.user, 2, 2).width, 0) << "an empty range has no rectangle";
    // A point maps to the nearest index on its line; left of a line gives its first byte.
    EXPECT_EQ(ops.index_at_point(ops.user, 96 + 11, 55), 2u);
    EXPECT_EQ(ops.index_at_point(ops.user, 50, 64), 5u);
    EXPECT_EQ(ops.index_at_point(ops.user, 96 + 7, 500), 6u) << "below the last line: the last line";
}

TEST_F(TextEditGeometry, astral_text_counts_units_but_measures_code_points) {
    lay_out(
        "\xf0\x9f\x98\x80"
        "a");
    // Index 2 is after the emoji's pair and index 3 one 'a' (5 points) further.
    f32 x0 = ops.caret_rect(ops.user, 0).x, x2 = ops.caret_rect(ops.user, 2).x, x3 = ops.caret_rect(ops.user, 3).x;
    EXPECT_FLOAT_EQ(x0, 96);
    EXPECT_GT(x2, x0);
    EXPECT_FLOAT_EQ(x3 - x2, 5);
    EXPECT_EQ(ops.caret_rect(ops.user, 1).x, x0) << "inside the pair: the code point's start";
    EXPECT_EQ(ops.index_at_point(ops.user, x2 + 1, 52), 2u);
    EXPECT_EQ(ops.index_at_point(ops.user, x3 + 9, 52), 3u);
}

TEST_F(TextEditOps, geometry_before_layout_is_empty) {
    set("abc");
    UITextRect r = ops.caret_rect(ops.user, 1);
    EXPECT_EQ(r.x + r.y + r.width + r.height, 0);
    UITextRect rs[2];
    EXPECT_EQ(ops.range_rects(ops.user, 0, 3, rs, 2), 0u);
    EXPECT_EQ(ops.first_rect(ops.user, 0, 3).width, 0);
    EXPECT_EQ(ops.index_at_point(ops.user, 50, 50), 0u);
}

}  // namespace
