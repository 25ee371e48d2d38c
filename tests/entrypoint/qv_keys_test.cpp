// The keyboard tables: platform codes to engine keys and back, names, US labels, and the label
// table of a layout.
#include "entrypoint/qv_keys.h"

#include <gtest/gtest.h>
#include <string.h>

#include "engine/input/input_state.h"

namespace {

TEST(QvKeys, codes_map_to_engine_keys_and_back) {
    struct Case {
        u32 code;
        u32 key;
        u32 back;  // qv_key_to_code(key): the first code giving the key
        u32 scancode;
    } cases[] = {
        {1, INPUT_KEY_ESCAPE, 1, 0x01},
        {2, 27, 2, 0x02},                   // '1'
        {11, INPUT_KEY_0, 11, 0x0B},        //
        {16, 16, 16, 0x10},                 // Q
        {30, INPUT_KEY_A, 30, 0x1E},        //
        {44, INPUT_KEY_Z, 44, 0x2C},        //
        {28, INPUT_KEY_ENTER, 28, 0x1C},    //
        {96, INPUT_KEY_ENTER, 28, 0xE01C},  // keypad Enter is Enter too
        {97, INPUT_KEY_RIGHT_CONTROL, 97, 0xE01D},
        {100, INPUT_KEY_RIGHT_ALT, 100, 0xE038},
        {103, INPUT_KEY_UP, 103, 0xE048},
        {111, INPUT_KEY_DELETE, 111, 0xE053},
        {87, 46, 87, 0x57},                   // F11
        {88, INPUT_KEY_F12, 88, 0x58},        //
        {43, INPUT_KEY_BACKSLASH, 43, 0x2B},  //
        {41, 74, 41, 0x29},                   // Backquote
        {71, QV_INPUT_KEY_NONE, 0, 0x47},     // keypad 7: not a key of the engine
        {58, QV_INPUT_KEY_NONE, 0, 0x3A},     // Caps Lock
        {98, QV_INPUT_KEY_NONE, 0, 0},        // keypad slash: no scan code of the map
        {200, QV_INPUT_KEY_NONE, 0, 0},       // past the table
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(qv_key_from_code(c.code), c.key);
        if (c.key != QV_INPUT_KEY_NONE) {
            EXPECT_EQ(qv_key_to_code(c.key), c.back);
        }
        EXPECT_EQ(qv_code_to_scancode(c.code), c.scancode);
    }
    EXPECT_EQ(qv_key_to_code(INPUT_KEY_MOUSE_LEFT), 0u) << "mouse buttons have no key code";
    // No key: QV_INPUT_KEY_NONE, past the keys, and an unknown name's -1 taken as a key.
    for (u32 key : {QV_INPUT_KEY_NONE, 200u, (u32)qv_key_from_name("Return", 6), 0xFFFFFFFFu})
        EXPECT_EQ(qv_key_to_code(key), 0u) << key;
    // Every keyboard key of the engine has a code.
    for (u32 key = 0; key < QV_INPUT_KEY_COUNT; key++) {
        if (key < INPUT_KEY_MOUSE_LEFT || key > INPUT_KEY_MOUSE_MIDDLE) {
            EXPECT_NE(qv_key_to_code(key), 0u) << key;
        }
    }
}

TEST(QvKeys, labels_names_and_pad_buttons) {
    const char labels[] = "AZ09[]`-=;',./\\";
    const u32 keys[] = {0, 25, 26, 35, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82};
    for (u32 i = 0; i < QV_ARRAY_COUNT(keys); i++) {
        EXPECT_EQ(qv_key_from_label((u8)labels[i]), keys[i]) << labels[i];
        EXPECT_EQ(qv_key_has_label(keys[i]), 1u);
    }
    EXPECT_EQ(qv_key_from_label('a'), QV_INPUT_KEY_NONE) << "labels are upper case";
    EXPECT_EQ(qv_key_from_label(' '), QV_INPUT_KEY_NONE);
    EXPECT_EQ(qv_key_has_label(INPUT_KEY_F1), 0u);
    EXPECT_EQ(qv_key_has_label(INPUT_KEY_MOUSE_LEFT), 0u);

    struct Name {
        const char* text;
        i32 key;
    } names[] = {{"Page Up", INPUT_KEY_PAGE_UP},
                 {"Enter", INPUT_KEY_ENTER},
                 {"Backslash", INPUT_KEY_BACKSLASH},
                 {"Return", -1},
                 {"enter", -1},
                 {"Page", -1}};
    for (const Name& n : names) EXPECT_EQ(qv_key_from_name(n.text, (u32)strlen(n.text)), n.key) << n.text;
    EXPECT_EQ(qv_key_from_name("Enterprise", 5), INPUT_KEY_ENTER) << "the length bounds the text";
    EXPECT_EQ(qv_pad_button_from_name("DpadLeft", 8), 14);
    EXPECT_EQ(qv_pad_button_from_name("Guide", 5), 16);
    EXPECT_EQ(qv_pad_button_from_name("guide", 5), -1);
    EXPECT_STREQ(qv_pad_button_name(6), "LT");
    EXPECT_EQ(qv_pad_button_name(17), nullptr);

    struct Unit {
        f32 value;
        u32 byte;
    } units[] = {{-1, 0}, {0, 0}, {0.5f, 128}, {1, 255}, {2, 255}, {0.001f, 0}, {0.002f, 1}};
    for (const Unit& u : units) EXPECT_EQ(unit_to_byte(u.value), u.byte) << u.value;
}

// A German-style layout: Y and Z swap places, the rest is US.
u32 swapped_layout(u32 code) {
    static const char us[] = "\0\0001234567890-=\0\0QWERTYUIOP[]\0\0ASDFGHJKL;'`\0\\ZXCVBNM,./";
    if (code == 21) return 'Z';  // the key of Y
    if (code == 44) return 'Y';  // the key of Z
    return code < sizeof us - 1 ? (u32)(u8)us[code] : 0;
}

u32 us_layout(u32 code) {
    static const char us[] = "\0\0001234567890-=\0\0QWERTYUIOP[]\0\0ASDFGHJKL;'`\0\\ZXCVBNM,./";
    return code < sizeof us - 1 ? (u32)(u8)us[code] : 0;
}

TEST(QvKeys, a_layout_with_y_and_z_swapped_moves_two_labels) {
    u8 table[QV_INPUT_KEY_COUNT];
    EXPECT_EQ(qv_key_labels_fill(table, us_layout), 0u);
    for (u32 key = 0; key < QV_INPUT_KEY_COUNT; key++)
        EXPECT_EQ(table[key], qv_key_has_label(key) ? key + 1 : 0) << key;
    EXPECT_EQ(qv_key_labels_fill(table, swapped_layout), 2u);
    EXPECT_EQ(table[INPUT_KEY_Z], 24 + 1) << "the label Z shows on the physical key of Y";
    EXPECT_EQ(table[24], INPUT_KEY_Z + 1) << "and Y on the key of Z";
    EXPECT_EQ(table[INPUT_KEY_A], INPUT_KEY_A + 1);
}

}  // namespace
