// The text-input bridge: UTF-16 ranges, replacement, selection, composition and rectangles.
#include "engine/ui/ui_text_input.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "lib/memory.h"

namespace {

struct BridgeTest : ::testing::Test {
    Arena* arena = nullptr;
    Allocator alloc = {};
    UITextBuffer buf = {};
    UITextInputBridge bridge = {};
    void SetUp() override {
        arena = arena_create(QV_MB(1), QV_KB(64), __FILE__, __LINE__);
        arena_allocator(&alloc, arena);
        ui_text_buffer_init(&buf, &alloc, 0);
        ui_text_buffer_input_bridge(&bridge, &buf);
    }
    void TearDown() override { arena_destroy(arena); }
    std::string text() {
        String v = ui_text_buffer_view(&buf);
        return std::string(v.value, v.len);
    }
};

TEST_F(BridgeTest, utf16_ranges_map_to_bytes) {
    // "a", U+00E9 (one unit, two bytes), U+1F600 (two units, four bytes), "b".
    const char* start =
        "a\xc3\xa9\xf0\x9f\x98\x80"
        "b";
    ui_text_buffer_set(&buf, start, (u32)strlen(start));
    EXPECT_EQ(bridge.utf16_length(bridge.value), 5u);
    u16 units[8];
    ASSERT_EQ(bridge.text_range(bridge.value, 2, 4, units, 8), 2u);
    EXPECT_EQ(units[0], 0xD83D);
    EXPECT_EQ(units[1], 0xDE00);
    const u16 x[2] = {'x', 'y'};
    bridge.replace_range(bridge.value, 1, 4, x, 2);
    EXPECT_EQ(text(), "axyb");
    EXPECT_EQ(buf.caret, 3);
    bridge.set_selection(bridge.value, 3, 1);
    u32 s = 0, e = 0;
    bridge.selection(bridge.value, &s, &e);
    EXPECT_EQ(s, 1u);
    EXPECT_EQ(e, 3u);
}

TEST_F(BridgeTest, composition_replaces_itself_until_it_ends) {
    ui_text_buffer_set(&buf, "ab", 2);
    buf.caret = 1;
    const u16 k[1] = {'k'}, ka[2] = {0x304B, 'a'};
    bridge.set_composition(bridge.value, k, 1);
    bridge.set_composition(bridge.value, ka, 2);
    EXPECT_EQ(text(),
              "a\xe3\x81\x8b"
              "ab");
    u32 s = 0, e = 0;
    ASSERT_EQ(bridge.composition(bridge.value, &s, &e), 1u);
    EXPECT_EQ(s, 1u);
    EXPECT_EQ(e, 3u);
    bridge.end_composition(bridge.value);
    EXPECT_EQ(bridge.composition(bridge.value, &s, &e), 0u);
}

TEST_F(BridgeTest, rectangles_come_from_the_anchor) {
    ui_text_buffer_set(&buf, "ab\ncd", 5);
    ui_text_buffer_set_input_anchor(&buf, nullptr, 0, 100, 50, 20, 14);
    buf.scroll_x = 4;
    UITextRect r = bridge.caret_rect(bridge.value, 4);
    EXPECT_EQ(r.x, 96);
    EXPECT_EQ(r.y, 70);
    EXPECT_EQ(r.width, 2);
    EXPECT_EQ(r.height, 20);
    UITextRect lines[4];
    EXPECT_EQ(bridge.range_rects(bridge.value, 0, 5, lines, 4), 2u);
    EXPECT_EQ(lines[1].y, 70);
    EXPECT_EQ(bridge.range_rect(bridge.value, 0, 5).height, 40);
    EXPECT_EQ(bridge.index_at_point(bridge.value, 100, 75), 3u);  // the start of the second line
    EXPECT_EQ(bridge.index_at_point(bridge.value, 100, 500), 3u);
}

}  // namespace
