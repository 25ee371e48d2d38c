// Editable text buffers: growth, insertion limits, selection deletion, masks, boundaries.
#include "engine/ui/ui_text_buffer.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/ui/ui_system.h"
#include "engine/ui/ui_test_clipboard.h"
#include "lib/memory.h"
#include "os/os_file.h"
#include "os/os_shell.h"
#include "support/test_env.h"
#include "support/test_temp_dir.h"

namespace {
struct TextBufferTest : ::testing::Test {
    Arena* arena = nullptr;
    Allocator alloc = {};
    UITextBuffer buf = {};
    void SetUp() override {
        arena = arena_create(QV_MB(4), QV_KB(64), __FILE__, __LINE__);
        arena_allocator(&alloc, arena);
    }
    // Table tests initialise the same buffer once per row without freeing the earlier contents;
    // destroying the arena releases them all together.
    void TearDown() override { arena_destroy(arena); }
    // The copy is made from pointer and length, so it needs no terminator and stays unchanged when
    // the buffer is edited later.
    std::string text() {
        String v = ui_text_buffer_view(&buf);
        return std::string(v.value, v.len);
    }
};
}  // namespace

TEST_F(TextBufferTest, init_capacity_zero_gives_64_and_no_selection) {
    ui_text_buffer_init(&buf, &alloc, 0);
    EXPECT_EQ(buf.content.capacity, 64u);
    EXPECT_EQ(buf.caret, 0);
    EXPECT_EQ(buf.anchor, -1);
    EXPECT_EQ(ui_text_buffer_has_selection(&buf), 0u);
    EXPECT_EQ(ui_text_buffer_selection_start(&buf), -1);
}

// Capacity doubles from 8 through 16, 32 and 64 to 128, the first step with room for 100 bytes.
TEST_F(TextBufferTest, set_grows_by_doubling_and_puts_caret_at_end) {
    ui_text_buffer_init(&buf, &alloc, 8);
    std::string hundred(100, 'x');
    ui_text_buffer_set(&buf, hundred.data(), 100);
    EXPECT_EQ(buf.content.capacity, 128u);
    EXPECT_EQ(buf.caret, 100);
    EXPECT_EQ(text(), hundred);
}

TEST_F(TextBufferTest, insert_codepoint_limits_and_surrogates) {
    ui_text_buffer_init(&buf, &alloc, 0);
    ui_text_buffer_set(&buf, "ab", 2);
    // The result is 1 although nothing goes in: 0 is kept for a character that lacks room, not for
    // one that is dropped.
    EXPECT_EQ(ui_text_buffer_insert_codepoint(&buf, 0xD800, 0), 1u);
    EXPECT_EQ(text(), "ab") << "a surrogate is dropped";
    EXPECT_EQ(ui_text_buffer_insert_codepoint(&buf, 0xE9, 3), 0u) << "two more bytes would pass max_len 3";
    EXPECT_EQ(text(), "ab");
    // U+00E9 takes two bytes in UTF-8, so 2 + 2 = 4 just meets the limit; max_len counts bytes,
    // not characters, and the limit itself is allowed.
    EXPECT_EQ(ui_text_buffer_insert_codepoint(&buf, 0xE9, 4), 1u);
    EXPECT_EQ(text(), "ab\xc3\xa9");
    EXPECT_EQ(buf.caret, 4) << "the caret moves past both bytes";
}

TEST_F(TextBufferTest, insert_replaces_selection_and_mends_invalid_bytes) {
    ui_text_buffer_init(&buf, &alloc, 0);
    ui_text_buffer_set(&buf, "abcd", 4);
    buf.anchor = 1;
    buf.caret = 3;
    // The selection "bc" goes first, then X and the stray byte enter at offset 1. The stray byte
    // becomes the three bytes of U+FFFD, so the caret ends at 1 + 1 + 3 = 5, further than the two
    // bytes passed in. A max_len of 0 sets no limit.
    ui_text_buffer_insert(&buf, "X\xff", 2, 0);
    EXPECT_EQ(text(),
              "aX\xef\xbf\xbd"
              "d");
    EXPECT_EQ(buf.anchor, -1);
    EXPECT_EQ(buf.caret, 5);
}

TEST_F(TextBufferTest, masked_display_is_one_star_per_code_point) {
    ui_text_buffer_init(&buf, &alloc, 0);
    ui_text_buffer_set(&buf,
                       "a\xc3\xb1"
                       "b",
                       4);
    buf.masked = 1;
    String all = ui_text_buffer_display_range(&buf, 0, 4);
    EXPECT_EQ(std::string(all.value, all.len), "***");
    // The range is given in bytes of the real text, not in stars. Bytes 1 to 4 hold the two-byte
    // letter and the b, hence two stars.
    String tail = ui_text_buffer_display_range(&buf, 1, 4);
    EXPECT_EQ(tail.len, 2u);
}

// The word "bar" covers offsets 4 to 7. Offset 5 is one byte from its start and two from its end,
// so it goes to 4; offset 6 is the mirror case and goes to 7. Offset 8 lies between the two
// trailing spaces and stays put.
TEST_F(TextBufferTest, word_motion_table) {
    ui_text_buffer_init(&buf, &alloc, 0);
    const char* t = "foo bar  ";
    ui_text_buffer_set(&buf, t, (u32)strlen(t));
    EXPECT_EQ(ui_text_buffer_word_start(&buf, 9), 4) << "back over the spaces and 'bar'";
    EXPECT_EQ(ui_text_buffer_word_end(&buf, 0), 3) << "to the end of 'foo'";
    EXPECT_EQ(ui_text_buffer_nearest_word_edge(&buf, 5), 4);
    EXPECT_EQ(ui_text_buffer_nearest_word_edge(&buf, 6), 7);
    EXPECT_EQ(ui_text_buffer_nearest_word_edge(&buf, 8), 8) << "outside any word";
}

// Characters start at 0, 1, 3 and 6, and the text ends at 7. Snapping moves an offset inside a
// sequence back to its first byte. Stepping from inside one does not do so: from 4, within the
// euro sign, next gives 5, which is still inside it. An offset should therefore be snapped before
// it is stepped. At the ends, prev stays at 0 and next stays at 7.
TEST(TextOffsets, snap_prev_next_table) {
    const char* t =
        "a\xc3\xa9\xe2\x82\xac"
        "b";  // a, e-acute (2), euro (3), b
    i32 len = (i32)strlen(t);
    struct Case {
        i32 offset, snap, prev, next;
    } cases[] = {
        {0, 0, 0, 1}, {1, 1, 0, 3}, {2, 1, 1, 3}, {3, 3, 1, 6}, {4, 3, 3, 5}, {5, 3, 4, 6}, {6, 6, 3, 7}, {7, 7, 6, 7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui_text_snap_offset(t, len, c.offset), c.snap) << c.offset;
        EXPECT_EQ(ui_text_prev_offset(t, len, c.offset), c.prev) << c.offset;
        EXPECT_EQ(ui_text_next_offset(t, len, c.offset), c.next) << c.offset;
    }
}

// Letters beyond ASCII count as word characters while CJK punctuation such as U+3001 does not, and
// a negative code point simply answers no. The accepted set leaves out the delete character and
// surrogates.
TEST(TextOffsets, word_chars_and_accepted_chars) {
    EXPECT_TRUE(ui_text_is_word_char('_'));
    EXPECT_FALSE(ui_text_is_word_char('-'));
    EXPECT_TRUE(ui_text_is_word_char(0xE9));
    EXPECT_FALSE(ui_text_is_word_char(0x3001));
    EXPECT_FALSE(ui_text_is_word_char(-1));
    EXPECT_TRUE(ui_text_char_accepted(' '));
    EXPECT_FALSE(ui_text_char_accepted(0x7F));
    EXPECT_FALSE(ui_text_char_accepted(0xDC00));
}

TEST_F(TextBufferTest, caret_blink_fades_and_resets_on_move) {
    ui_text_buffer_init(&buf, &alloc, 0);
    EXPECT_FLOAT_EQ(ui_text_buffer_caret_alpha(&buf, 0.3f), 1.0f);
    EXPECT_NEAR(ui_text_buffer_caret_alpha(&buf, 0.15f), 0.5f, 1e-4);
    EXPECT_FLOAT_EQ(ui_text_buffer_caret_alpha(&buf, 0.2f), 0.0f);
    buf.caret = 1;
    EXPECT_FLOAT_EQ(ui_text_buffer_caret_alpha(&buf, 0.1f), 1.0f) << "a moved caret starts a new blink";
}

// A frame after a rested window can be seconds long: the blink keeps its one-second cycle, and the
// time the caret's look stands is what lets the window rest until the next change.
TEST_F(TextBufferTest, caret_blink_keeps_its_cycle_over_long_frames_and_says_how_long_it_stands) {
    ui_text_buffer_init(&buf, &alloc, 0);
    struct Case {
        f32 dt;
        f32 alpha;
        f32 steady;  // seconds until the alpha changes
    };
    // The rows share one buffer, so each dt adds to the phase left by the row before and their
    // order matters. The caret is shown until 0.4, fades until 0.5, is hidden until 0.9 and comes
    // back by 1.0. At phase 0.1 that leaves 0.3 s of rest, at 0.55 it leaves 0.35 s, and during a
    // fade it leaves none.
    const Case cases[] = {
        {0.1f, 1.0f, 0.3f},   // shown
        {3.35f, 0.5f, 0.0f},  // phase 0.45 after three whole cycles: fading
        {2.1f, 0.0f, 0.35f},  // phase 0.55: hidden
        {5.4f, 0.5f, 0.0f},   // phase 0.95: coming back
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(ui_text_buffer_caret_alpha(&buf, c.dt), c.alpha, 1e-3) << "dt " << c.dt;
        EXPECT_NEAR(ui_text_buffer_caret_steady(&buf), c.steady, 1e-3) << "dt " << c.dt;
    }
    buf.pointer_down = 1;
    EXPECT_FLOAT_EQ(ui_text_buffer_caret_alpha(&buf, 0.2f), 1.0f);
    EXPECT_EQ(ui_text_buffer_caret_steady(&buf), UI_REST_FOREVER) << "a held press keeps the caret until it ends";
}

// ---- Keyboard editing ----

namespace {
// One frame of input: keys held (down) and pressed this frame, and typed characters.
struct Keys {
    std::vector<u32> held;
    std::vector<u32> pressed;
    std::vector<u32> chars;
};

// Builds the input of a single frame from an otherwise idle state, so a key that is not listed
// counts as up.
InputState frame_input(const Keys& k) {
    InputState in = input_state_init();
    for (u32 key : k.held) in.keys[key].down = 1;
    // A key that goes down this frame is both down and pressed, while a held one is only down.
    // That difference separates a first stroke from a repeat.
    for (u32 key : k.pressed) in.keys[key].down = in.keys[key].pressed = 1;
    for (u32 c : k.chars) in.chars[in.char_count++] = c;
    return in;
}

// Each call starts from fresh input, so whatever lasts from frame to frame, such as a repeating
// key, has to live in the buffer. The 0 is the length limit, meaning none, and without a UI there
// is no focus slot to compete for.
u32 keys(UITextBuffer* b, const Keys& k, f32 dt = 0.016f, UISystem* ui = nullptr) {
    InputState in = frame_input(k);
    return ui_text_buffer_handle_keys(b, ui, &in, nullptr, 0, dt);
}
}  // namespace

// Each row is one frame applied to a given text, caret and anchor. Without shift, a move collapses
// the selection to the end it points at; with shift, the anchor stays and the caret moves. A
// selection that shrinks to nothing is stored as anchor -1, not as two equal offsets. In the
// select-all row the typed z is ignored because control is held.
TEST_F(TextBufferTest, editing_keys) {
    struct Case {
        const char* name;
        const char* start;
        i32 caret, anchor;
        Keys k;
        const char* text;
        i32 want_caret, want_anchor;
        // Reports changed content only: caret moves, selections and a delete at the end of the
        // text all give 0.
        u32 changed;
    } cases[] = {
        {"typed two-byte character",
         "ab",
         1,
         -1,
         {{}, {}, {0xE9}},
         "a\xc3\xa9"
         "b",
         3,
         -1,
         1},
        {"backspace removes a whole code point", "a\xc3\xa9", 3, -1, {{}, {INPUT_KEY_BACKSPACE}, {}}, "a", 1, -1, 1},
        {"control backspace removes blanks and a word",
         "foo bar  ",
         9,
         -1,
         {{INPUT_KEY_LEFT_CONTROL}, {INPUT_KEY_BACKSPACE}, {}},
         "foo ",
         4,
         -1,
         1},
        {"control right ends the word",
         "foo bar",
         0,
         -1,
         {{INPUT_KEY_LEFT_CONTROL}, {INPUT_KEY_RIGHT}, {}},
         "foo bar",
         3,
         -1,
         0},
        {"left collapses a selection", "abcd", 3, 1, {{}, {INPUT_KEY_LEFT}, {}}, "abcd", 1, -1, 0},
        {"shift left extends it", "abcd", 3, 1, {{INPUT_KEY_LEFT_SHIFT}, {INPUT_KEY_LEFT}, {}}, "abcd", 2, 1, 0},
        {"right collapses to the upper end", "abcd", 1, 3, {{}, {INPUT_KEY_RIGHT}, {}}, "abcd", 3, -1, 0},
        {"home goes to the start of the whole text", "ab\ncd", 4, -1, {{}, {INPUT_KEY_HOME}, {}}, "ab\ncd", 0, -1, 0},
        {"shift end selects to the end",
         "ab\ncd",
         1,
         -1,
         {{INPUT_KEY_RIGHT_SHIFT}, {INPUT_KEY_END}, {}},
         "ab\ncd",
         5,
         1,
         0},
        {"delete at the end changes nothing", "ab", 2, -1, {{}, {INPUT_KEY_DELETE}, {}}, "ab", 2, -1, 0},
        {"typing replaces the selection", "abcd", 1, 3, {{}, {}, {'x'}}, "axd", 2, -1, 1},
        {"typed control characters are filtered", "ab", 2, -1, {{}, {}, {0x7F, 'c'}}, "abc", 3, -1, 1},
        {"control a selects all", "abc", 1, -1, {{INPUT_KEY_LEFT_CONTROL}, {INPUT_KEY_A}, {'z'}}, "abc", 3, 0, 0},
        {"a caret inside a sequence snaps back", "\xc3\xa9", 1, -1, {}, "\xc3\xa9", 0, -1, 0},
        {"a shift move back onto the anchor ends the selection",
         "abc",
         2,
         1,
         {{INPUT_KEY_LEFT_SHIFT}, {INPUT_KEY_LEFT}, {}},
         "abc",
         1,
         -1,
         0},
        {"typing at an anchor on the caret selects nothing", "abc", 1, 1, {{}, {}, {'x', 'y'}}, "axybc", 3, -1, 1},
    };
    for (const Case& c : cases) {
        ui_text_buffer_init(&buf, &alloc, 0);
        ui_text_buffer_set(&buf, c.start, (u32)strlen(c.start));
        // Caret and anchor are placed after the text, since setting the text moves the caret to
        // its end.
        buf.caret = c.caret;
        buf.anchor = c.anchor;
        EXPECT_EQ(keys(&buf, c.k), c.changed) << c.name;
        EXPECT_EQ(text(), c.text) << c.name;
        EXPECT_EQ(buf.caret, c.want_caret) << c.name;
        EXPECT_EQ(buf.anchor, c.want_anchor) << c.name;
    }
}

// A typed character replaces the selection even when it then does not fit: the deleted selection
// is a change the caller must hear of.
TEST_F(TextBufferTest, a_typed_character_reports_the_selection_it_replaced_when_it_does_not_fit) {
    struct Case {
        const char* name;
        i32 caret, anchor;
        u32 typed;
        const char* text;
        u32 changed;
    } cases[] = {
        {"an ASCII letter over one fits", 2, 1, 'x', "axc", 1},
        {"a two-byte letter over one passes the limit", 2, 1, 0xE9, "ac", 1},
        {"nothing selected and no room", 3, -1, 'x', "abc", 0},
    };
    for (const Case& c : cases) {
        ui_text_buffer_init(&buf, &alloc, 0);
        ui_text_buffer_set(&buf, "abc", 3);
        buf.caret = c.caret;
        buf.anchor = c.anchor;
        InputState in = frame_input({{}, {}, {c.typed}});
        // The limit is 3 bytes. Removing the selected b leaves 2, so x fits at 3 while the
        // two-byte letter would need 4 and is refused, leaving "ac" with a reported change.
        EXPECT_EQ(ui_text_buffer_handle_keys(&buf, nullptr, &in, nullptr, 3, 0.016f), c.changed) << c.name;
        EXPECT_EQ(text(), c.text) << c.name;
    }
}

TEST_F(TextBufferTest, a_held_backspace_repeats_after_a_pause) {
    ui_text_buffer_init(&buf, &alloc, 0);
    std::string start(100, 'x');
    ui_text_buffer_set(&buf, start.data(), 100);
    // The first stroke deletes at once, without waiting for the pause.
    keys(&buf, {{}, {INPUT_KEY_BACKSPACE}, {}});
    EXPECT_EQ(buf.content.length, 99u);
    // Held for 0.39 s more: nothing; then every 0.033 s of frame time, at most once a frame.
    for (u32 i = 0; i < 39; i++) keys(&buf, {{INPUT_KEY_BACKSPACE}, {}, {}}, 0.01f);
    EXPECT_EQ(buf.content.length, 99u);
    keys(&buf, {{INPUT_KEY_BACKSPACE}, {}, {}}, 0.02f);
    EXPECT_EQ(buf.content.length, 99u);
    keys(&buf, {{INPUT_KEY_BACKSPACE}, {}, {}}, 0.02f);
    EXPECT_EQ(buf.content.length, 98u);
    // A long frame still deletes a single character, but its unused time is kept: the next call,
    // with no time of its own, deletes another, which takes 98 down to 96.
    keys(&buf, {{INPUT_KEY_BACKSPACE}, {}, {}}, 0.5f);
    keys(&buf, {{INPUT_KEY_BACKSPACE}, {}, {}}, 0.0f);
    EXPECT_EQ(buf.content.length, 96u);
    // A frame without the key ends the repeat, and -1 marks that no key is repeating.
    keys(&buf, {});
    EXPECT_EQ(buf.repeat_key, -1);
}

TEST_F(TextBufferTest, the_last_focus_keeps_the_keyboard) {
    UISystem ui = {};
    UITextBuffer other = {};
    ui_text_buffer_init(&buf, &alloc, 0);
    ui_text_buffer_init(&other, &alloc, 0);
    // Focusing without a UI only marks the buffer; its id reaches the UI's slot when the buffer
    // next handles keys.
    ui_text_buffer_focus(&buf, 1);
    keys(&buf, {{}, {}, {'a'}}, 0.016f, &ui);
    EXPECT_EQ(ui.focus_id, 1u);
    ui_text_buffer_focus_in(&other, &ui, 2);
    // The b is not typed, because the slot now belongs to id 2. The buffer learns of its loss here
    // and clears its own focus_id.
    EXPECT_EQ(keys(&buf, {{}, {}, {'b'}}, 0.016f, &ui), 0u);
    EXPECT_EQ(buf.focus_id, 0u) << "the other buffer claimed the slot last";
    EXPECT_EQ(keys(&other, {{}, {}, {'c'}}, 0.016f, &ui), 1u);
    EXPECT_EQ(ui.focus_id, 2u);
    EXPECT_EQ(text(), "a");
    EXPECT_EQ(ui_text_focus_active(&ui), 0u);
    // Focus counts as active once the previous frame's id is set too, so the test fills that in by
    // hand where no real frame runs.
    ui.focus_id_prev = ui.focus_id;
    EXPECT_EQ(ui_text_focus_active(&ui), 1u);
    EXPECT_EQ(ui_text_focus_active(nullptr), 0u);
}

TEST_F(TextBufferTest, a_cut_deletes_the_selection_and_null_inputs_do_nothing) {
    ui_text_buffer_init(&buf, &alloc, 0);
    ui_text_buffer_set(&buf, "abcd", 4);
    buf.anchor = 1;
    buf.caret = 3;
    InputState in = frame_input({{INPUT_KEY_LEFT_CONTROL}, {'X' - 'A'}, {}});
    EXPECT_EQ(ui_text_buffer_handle_keys(&buf, nullptr, &in, nullptr, 0, 0.016f), 1u);
    EXPECT_EQ(text(), "ad");
    EXPECT_EQ(ui_text_buffer_handle_keys(&buf, nullptr, nullptr, nullptr, 0, 0.016f), 0u);
    EXPECT_EQ(ui_text_buffer_handle_keys(nullptr, nullptr, &in, nullptr, 0, 0.016f), 0u);
    // The mask keeps the low 32 bits, so a result of -1, meaning no key, compares equal to the
    // unsigned constant.
    EXPECT_EQ(ui_text_buffer_key_repeat(nullptr, &in, 0.016f) & 0xFFFFFFFFu, 0xFFFFFFFFu);
}

// Each stray 0xFF gets a replacement of its own, and so does a lead byte whose sequence is cut off
// by the end of the text. Valid two-byte and four-byte sequences pass through unchanged.
TEST_F(TextBufferTest, a_paste_turns_every_invalid_byte_into_a_replacement_character) {
    UiTestClipboard clip;
    struct Case {
        const char* clipboard;
        const char* text;
    } cases[] = {
        {"ab", "ab"},
        {"a\xff", "a\xef\xbf\xbd"},
        {"\xff\xff", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"a\xc3", "a\xef\xbf\xbd"},
        {"\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) {
        clip.set(c.clipboard);
        ui_text_buffer_init(&buf, &alloc, 0);
        EXPECT_EQ(ui_text_buffer_paste(&buf, nullptr, 0), 1u) << c.clipboard;
        EXPECT_EQ(text(), c.text) << c.clipboard;
    }
}

// The clipboard starts out as "before", which makes an untouched clipboard distinguishable from
// one holding the copied text. A masked cut must leave both sides alone: deleting without copying
// would lose the text.
TEST_F(TextBufferTest, a_masked_text_is_never_copied_or_cut) {
    UiTestClipboard clip;
    struct Case {
        const char* name;
        u32 masked;
        u32 key;
        const char* clipboard;
        const char* text;
    } cases[] = {
        {"copy", 0, 'C', "secret", "secret"},
        {"cut", 0, 'X', "secret", ""},
        {"masked copy", 1, 'C', "before", "secret"},
        {"masked cut", 1, 'X', "before", "secret"},
    };
    for (const Case& c : cases) {
        clip.set("before");
        ui_text_buffer_init(&buf, &alloc, 0);
        ui_text_buffer_set(&buf, "secret", 6);
        buf.masked = c.masked;
        // Setting the text left the caret at 6, so an anchor at 0 selects the whole word.
        buf.anchor = 0;
        InputState in = frame_input({{INPUT_KEY_LEFT_CONTROL}, {INPUT_KEY_A + (c.key - 'A')}, {}});
        ui_text_buffer_handle_keys(&buf, nullptr, &in, nullptr, 0, 0.016f);
        EXPECT_EQ(clip.get(), c.clipboard) << c.name;
        EXPECT_EQ(text(), c.text) << c.name;
    }
}

// A paste replaces the selection even when the filter or the length limit lets nothing of the
// clipboard in: the selection is gone, and the paste says the content changed.
TEST_F(TextBufferTest, a_paste_that_inserts_nothing_still_reports_the_selection_it_replaced) {
    UiTestClipboard clip;
    struct Case {
        const char* name;
        const char* clipboard;
        // An anchor of 1 selects just the b, and -1 selects nothing.
        i32 anchor;  // the caret is at 2
        u32 max_len;
        const char* text;
        u32 changed;
    } cases[] = {
        {"filtered out", "\t\n", 1, 0, "ac", 1},
        {"too long for the limit", "\xc3\xa9", 1, 3, "ac", 1},
        {"filtered out with nothing selected", "\t\n", -1, 0, "abc", 0},
        {"a fitting text", "xy", 1, 0, "axyc", 1},
    };
    for (const Case& c : cases) {
        clip.set(c.clipboard);
        ui_text_buffer_init(&buf, &alloc, 0);
        ui_text_buffer_set(&buf, "abc", 3);
        buf.caret = 2;
        buf.anchor = c.anchor;
        // The filter rejects tab and newline, so nothing is left to insert. The two-byte letter
        // passes the filter but not the limit, as 2 remaining bytes plus 2 exceed 3. In both cases
        // the b is already gone, so the result is 1; with no selection the same filtered paste
        // gives 0.
        EXPECT_EQ(ui_text_buffer_paste(&buf, ui_text_char_accepted, c.max_len), c.changed) << c.name;
        EXPECT_EQ(text(), c.text) << c.name;
    }
}
