// Editable text buffers: growth, insertion limits, selection deletion, masks, boundaries.
#include "engine/ui/ui_text_buffer.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "lib/memory.h"

namespace {
struct TextBufferTest : ::testing::Test {
    Arena* arena = nullptr;
    Allocator alloc = {};
    UITextBuffer buf = {};
    void SetUp() override {
        arena = arena_create(QV_MB(4), QV_KB(64), __FILE__, __LINE__);
        arena_allocator(&alloc, arena);
    }
    void TearDown() override { arena_destroy(arena); }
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
    EXPECT_EQ(ui_text_buffer_insert_codepoint(&buf, 0xD800, 0), 1u);
    EXPECT_EQ(text(), "ab") << "a surrogate is dropped";
    EXPECT_EQ(ui_text_buffer_insert_codepoint(&buf, 0xE9, 3), 0u) << "two more bytes would pass max_len 3";
    EXPECT_EQ(text(), "ab");
    EXPECT_EQ(ui_text_buffer_insert_codepoint(&buf, 0xE9, 4), 1u);
    EXPECT_EQ(text(), "ab\xc3\xa9");
    EXPECT_EQ(buf.caret, 4) << "the caret moves past both bytes";
}

TEST_F(TextBufferTest, insert_replaces_selection_and_mends_invalid_bytes) {
    ui_text_buffer_init(&buf, &alloc, 0);
    ui_text_buffer_set(&buf, "abcd", 4);
    buf.anchor = 1;
    buf.caret = 3;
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
    String tail = ui_text_buffer_display_range(&buf, 1, 4);
    EXPECT_EQ(tail.len, 2u);
}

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
