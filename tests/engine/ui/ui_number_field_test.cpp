// The number field: typing and the characters each type allows, clicks in and out, Escape,
// the selection and caret marks, clamping and saturation of committed integers, format and parse
// round trips at each type's limits, conversions from doubles and drag steps.
#include "engine/ui/ui_number_field.h"

#include <float.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>

#include "engine/ui/ui_element.h"
#include "engine/ui/ui_test_font.h"

namespace {

// Builds a field around the text with caret and anchor at 0, so nothing is selected. The
// terminator comes from the zeroed struct; the text may have at most 31 characters, as the copy
// does not check.
UINumberField field_with(const char* text) {
    UINumberField f = {};
    f.length = (u32)strlen(text);
    memcpy(f.text, text, f.length);
    return f;
}

struct IntegerCommit {
    const char* name;
    const char* text;
    UINumberType type;
    // Signed values are sign-extended to 64 bits here; the test masks both sides to the type's
    // width before comparing, so -128 is checked as 0x80 for an i8.
    u64 bits;  // the stored value's bytes, read as the type's width
};
// The parser takes digits and skips the rest, so "1x2 3" reads as 123, and an unsigned type
// ignores the minus, so "-7" reads as 7. Range limits apply to the whole number read, after any
// skipping.
const IntegerCommit k_commits[] = {
    {"u8_capped", "300", UI_NUMBER_U8, 255},
    {"u16_sign_ignored", "-7", UI_NUMBER_U16, 7},
    {"u32_max", "4294967295", UI_NUMBER_U32, 4294967295u},
    {"u32_capped", "4294967296", UI_NUMBER_U32, 4294967295u},
    {"u64_max", "18446744073709551615", UI_NUMBER_U64, ~0ull},
    // 2^64 + 5 used to wrap to 5 before the cap applied.
    {"u64_overlong_saturates", "18446744073709551621", UI_NUMBER_U64, ~0ull},
    {"u8_overlong_saturates", "99999999999999999999999", UI_NUMBER_U8, 255},
    {"i8_clamped_low", "-200", UI_NUMBER_I8, (u64)(i64)-128},
    {"i8_clamped_high", "200", UI_NUMBER_I8, 127},
    {"i32_min", "-2147483648", UI_NUMBER_I32, (u64)(i64)INT32_MIN},
    {"i32_clamped", "-2147483649", UI_NUMBER_I32, (u64)(i64)INT32_MIN},
    {"i64_min", "-9223372036854775808", UI_NUMBER_I64, (u64)INT64_MIN},
    // Past the i64 range: clamped, not converted out of range.
    {"i64_clamped_high", "9223372036854775808", UI_NUMBER_I64, (u64)INT64_MAX},
    {"i64_clamped_low", "-9223372036854775809", UI_NUMBER_I64, (u64)INT64_MIN},
    {"i64_overlong", "-99999999999999999999999", UI_NUMBER_I64, (u64)INT64_MIN},
    {"non_digits_skipped", "1x2 3", UI_NUMBER_I16, 123},
    {"empty_is_zero", "", UI_NUMBER_I32, 0},
};

TEST(UiNumberField, integer_commits_clamp_and_saturate) {
    for (const IntegerCommit& c : k_commits) {
        SCOPED_TRACE(c.name);
        UINumberField f = field_with(c.text);
        // A known pattern in all eight bytes makes a write beyond the type's width visible.
        // Passing the address of a u64 for narrower types relies on little-endian order, where the
        // low bytes come first.
        u64 value = 0x5555555555555555ull;
        ui_number_parse(&f, &value, c.type);
        u32 bytes = c.type == UI_NUMBER_U8 || c.type == UI_NUMBER_I8     ? 1
                    : c.type == UI_NUMBER_U16 || c.type == UI_NUMBER_I16 ? 2
                    : c.type == UI_NUMBER_U32 || c.type == UI_NUMBER_I32 ? 4
                                                                         : 8;
        // Shifting a 64-bit value by 64 is undefined, so eight bytes get their mask separately.
        // For one byte this is (1 << 8) - 1 = 255.
        u64 mask = bytes == 8 ? ~0ull : (1ull << (8 * bytes)) - 1;
        EXPECT_EQ(value & mask, c.bits & mask);
        EXPECT_EQ(value & ~mask, 0x5555555555555555ull & ~mask) << "only the type's bytes are written";
    }
    UINumberField f = field_with("42");
    // The return value says whether the stored bits changed, not whether parsing worked: 42 over
    // 42 gives 0, 43 over 42 gives 1.
    i32 v = 42;
    EXPECT_EQ(ui_number_parse(&f, &v, UI_NUMBER_I32), 0u) << "the same bits are no change";
    f = field_with("43");
    EXPECT_EQ(ui_number_parse(&f, &v, UI_NUMBER_I32), 1u);
}

TEST(UiNumberField, format_and_parse_round_trip_at_the_limits) {
    struct Row {
        const char* name;
        UINumberType type;
        // The value's bytes in the low end, with the rest zero. INT32_MIN is cast to u32 for this
        // reason: sign-extended, its upper half would not match the four bytes that parsing writes
        // into a zeroed u64.
        u64 bits;
        const char* text;  // null: only the round trip is checked
    };
    f32 f32_max = 3.40282347e38f, f32_min = 1.17549435e-38f, f32_half = 1.5f;
    f64 f64_max = 1.7976931348623157e308, f64_small = 2.5e-300, f64_neg = -1234.5;
    // Copying an f32 fills four bytes of an entry and leaves the other four uninitialised. The
    // rows cast those entries to u32, which drops them.
    u64 b[6];
    memcpy(&b[0], &f32_max, 4), memcpy(&b[1], &f32_min, 4), memcpy(&b[2], &f32_half, 4);
    memcpy(&b[3], &f64_max, 8), memcpy(&b[4], &f64_small, 8), memcpy(&b[5], &f64_neg, 8);
    const Row rows[] = {
        {"i32_min", UI_NUMBER_I32, (u32)INT32_MIN, "-2147483648"},
        {"i32_max", UI_NUMBER_I32, (u32)INT32_MAX, "2147483647"},
        {"u32_max", UI_NUMBER_U32, 0xFFFFFFFFu, "4294967295"},
        {"u32_zero", UI_NUMBER_U32, 0, "0"},
        {"f32_three_decimals", UI_NUMBER_F32, (u32)b[2], "1.500"},
        {"f32_max", UI_NUMBER_F32, (u32)b[0], nullptr},
        {"f64_six_decimals", UI_NUMBER_F64, b[5], "-1234.500000"},
        {"f64_max", UI_NUMBER_F64, b[3], nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        u64 value = r.bits, back = 0;
        UINumberField f = {};
        ui_number_format(&f, &value, r.type);
        // The limit matters for the float maxima: DBL_MAX has 309 digits before the point, so it
        // cannot be shown in plain decimals within 31 characters.
        EXPECT_LE(f.length, 31u);
        EXPECT_EQ(strlen(f.text), f.length);
        if (r.text) {
            EXPECT_STREQ(f.text, r.text);
        }
        ui_number_parse(&f, &back, r.type);
        if (r.type == UI_NUMBER_F64) {
            // The decimal parser is fast rather than correctly rounded: the last bits may differ.
            f64 want, got;
            memcpy(&want, &r.bits, 8), memcpy(&got, &back, 8);
            // The tolerance is relative, about 1.8e293 for DBL_MAX, since a fixed one would be
            // meaningless across these magnitudes.
            EXPECT_NEAR(got, want, fabs(want) * 1e-15) << f.text;
        } else {
            EXPECT_EQ(back, r.bits) << f.text;
        }
    }
    // Values too small for the decimals show as 0: the box shows a fixed number of decimals.
    UINumberField f = {};
    ui_number_format(&f, &f64_small, UI_NUMBER_F64);
    EXPECT_STREQ(f.text, "0.000000");
    // The same field is formatted again with a shorter text, so this also shows that the new text
    // is terminated where it ends: otherwise "0.000000" would still be read.
    ui_number_format(&f, &f32_min, UI_NUMBER_F32);
    EXPECT_STREQ(f.text, "0.000");
}

TEST(UiNumberField, floats_past_their_range_commit_the_largest_value) {
    struct Row {
        const char* name;
        const char* text;
        UINumberType type;
        // An f64 holds every f32 exactly, so both types can be compared without a tolerance. The
        // in-range row writes its value as -3.0e38f because the field stores the nearest f32, not
        // the decimal number.
        f64 want;
    };
    const Row rows[] = {
        {"f32_above", "3.5e+38", UI_NUMBER_F32, FLT_MAX},
        {"f32_below", "-3.5e+38", UI_NUMBER_F32, -FLT_MAX},
        // The shown maximum with one more exponent digit typed at its end.
        {"f32_exponent_typed", "3.40282347e+389", UI_NUMBER_F32, FLT_MAX},
        {"f64_above", "1.7976931348623157e+3089", UI_NUMBER_F64, DBL_MAX},
        {"f64_below", "-2e+308", UI_NUMBER_F64, -DBL_MAX},
        {"f32_in_range", "-3.0e+38", UI_NUMBER_F32, (f64)-3.0e38f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        UINumberField f = field_with(r.text);
        if (r.type == UI_NUMBER_F32) {
            f32 v = 0;
            // v starts at 0, so a clamped result counts as a change like any other commit.
            EXPECT_EQ(ui_number_parse(&f, &v, r.type), 1u);
            EXPECT_EQ((f64)v, r.want);
        } else {
            f64 v = 0;
            EXPECT_EQ(ui_number_parse(&f, &v, r.type), 1u);
            EXPECT_EQ(v, r.want);
        }
    }
}

TEST(UiNumberField, conversions_from_doubles_and_drag_steps) {
    struct Row {
        const char* name;
        UINumberType type;
        f64 in;
        // The value read back after storing. Signed types do not treat large input alike: 1000 is
        // clamped to 127 in an i8, but 1e19, past 2^63 (about 9.2e18), gives the most negative
        // value, as NaN does. Unsigned types go to 0 below and to their maximum above.
        i64 out;
    };
    const Row rows[] = {
        {"unsigned_negative_is_zero", UI_NUMBER_U8, -5, 0},
        {"unsigned_capped", UI_NUMBER_U16, 1e9, 65535},
        {"u32_capped", UI_NUMBER_U32, 5e9, 4294967295ll},
        {"signed_clamped", UI_NUMBER_I8, 1000, 127},
        {"nan_is_most_negative", UI_NUMBER_I16, NAN, -32768},
        {"beyond_2_63_is_most_negative", UI_NUMBER_I32, 1e19, INT32_MIN},
        {"i64_exact", UI_NUMBER_I64, -9007199254740992.0, -9007199254740992ll},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        u64 value = 0;
        ui_number_from_double(&value, r.type, r.in);
        EXPECT_EQ(ui_number_to_double(&value, r.type), (f64)r.out);
    }
    u64 big = 0;
    ui_number_from_double(&big, UI_NUMBER_U64, 1e30);
    EXPECT_EQ(big, ~0ull);
    // The maximum has no exact double and rounds to 2^64 on both sides of the comparison. Read as
    // signed, the same bits would give -1.
    EXPECT_EQ(ui_number_to_double(&big, UI_NUMBER_U64), 18446744073709551615.0) << "read as unsigned";
    f32 f = 0;
    ui_number_from_double(&f, UI_NUMBER_F32, 2.25);
    EXPECT_EQ(f, 2.25f);
    EXPECT_EQ(ui_number_drag_step(UI_NUMBER_I32, 1e6), 1);
    // For floats the step follows the magnitude of the second argument, so dragging feels similar
    // at each scale: 0.001 at 0.005, 0.01 at 0.5, 0.1 at 2.5. The sign does not count, as -50
    // gives 1, and an integer moves by 1 even at a million.
    EXPECT_EQ(ui_number_drag_step(UI_NUMBER_F32, 0.005), 0.001);
    EXPECT_EQ(ui_number_drag_step(UI_NUMBER_F64, 0.5), 0.01);
    EXPECT_EQ(ui_number_drag_step(UI_NUMBER_F64, 2.5), 0.1);
    EXPECT_EQ(ui_number_drag_step(UI_NUMBER_F64, -50), 1);
    EXPECT_EQ(ui_number_drag_step(UI_NUMBER_F64, 500), 5);
}

TEST(UiNumberField, allowed_characters_per_type) {
    UINumberField empty = {}, negative = field_with("-1"), point = field_with("1.5");
    UINumberField negative_selected = field_with("-1");  // selected from its end back to the sign
    negative_selected.anchor = 2;
    UINumberField point_selected = field_with("1.5"), digit_selected = field_with("1.5");
    point_selected.caret = 3;  // everything selected, as a click into the box leaves it
    digit_selected.anchor = 2, digit_selected.caret = 3;
    struct Row {
        const char* name;
        u32 c;
        UINumberType type;
        const UINumberField* f;
        // Where the character would go. The selection is taken from the field's own anchor and
        // caret, not from this: "second_point" and "point_over_a_selected_point" both pass 3 on
        // the text 1.5 with anchor 0, and only the field whose own caret is 3 has its point
        // replaced.
        u32 caret;
        u32 allowed;
    };
    // The typing filter is narrower than the parser: 'e' and '+' are refused here, although a
    // formatted maximum contains them and parses back.
    const Row rows[] = {
        {"digit_anywhere", '7', UI_NUMBER_U8, &point, 2, 1},
        {"minus_unsigned", '-', UI_NUMBER_U32, &empty, 0, 0},
        {"minus_signed_at_start", '-', UI_NUMBER_I32, &empty, 0, 1},
        {"minus_float_at_start", '-', UI_NUMBER_F32, &empty, 0, 1},
        {"minus_after_a_digit", '-', UI_NUMBER_I32, &point, 1, 0},
        {"second_minus", '-', UI_NUMBER_I64, &negative, 0, 0},
        {"point_float", '.', UI_NUMBER_F64, &negative, 2, 1},
        {"second_point", '.', UI_NUMBER_F64, &point, 3, 0},
        {"point_integer", '.', UI_NUMBER_I32, &empty, 0, 0},
        {"letter", 'e', UI_NUMBER_F64, &empty, 0, 0},
        {"plus", '+', UI_NUMBER_I32, &empty, 0, 0},
        // Before a leading minus a digit or point would read as part of another number ("3-1" as 31).
        {"digit_before_the_sign", '3', UI_NUMBER_I32, &negative, 0, 0},
        {"point_before_the_sign", '.', UI_NUMBER_F32, &negative, 0, 0},
        {"digit_after_the_sign", '3', UI_NUMBER_I32, &negative, 1, 1},
        {"digit_over_a_selected_sign", '3', UI_NUMBER_I32, &negative_selected, 0, 1},
        // The selected text goes when the typed character replaces it, its point with it.
        {"point_over_a_selected_point", '.', UI_NUMBER_F32, &point_selected, 3, 1},
        {"point_beside_a_selection", '.', UI_NUMBER_F64, &digit_selected, 3, 0},
        // A minus lands where the replaced selection starts: a caret at the selection's end does
        // not refuse it, a selection that starts past 0 does.
        {"minus_over_everything_selected", '-', UI_NUMBER_F32, &point_selected, 3, 1},
        {"minus_over_a_selected_sign", '-', UI_NUMBER_I32, &negative_selected, 0, 1},
        {"minus_over_a_selection_inside", '-', UI_NUMBER_F64, &digit_selected, 3, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ui_number_char_allowed(r.c, r.type, r.f, r.caret), r.allowed);
    }
}

// The widget in real UI frames: one field filling a 400 x 300 window (box y 0..26).
struct NumberFieldFrames : ::testing::Test {
    GpuRecorder gpu;
    UISystem* ui = nullptr;
    InputState in = {};
    UINumberField field = {};
    u32 changed = 0;
    void SetUp() override {
        ui = test_recorded_ui(&gpu);
        in = input_state_init();
    }
    void TearDown() override { ui_shutdown(ui); }
    template <typename T>
    void frame(T* value, UINumberType type, bool with_input = true) {
        ui_begin_frame(ui, &in, 0.016f);
        UIElementDesc root = {};
        root.width = {0, 0, WEAVE__SIZING_TYPE_GROW};
        root.height = {0, 0, WEAVE__SIZING_TYPE_GROW};
        root.direction = WEAVE_TOP_TO_BOTTOM;
        Weave__OpenElement();
        ui_element_configure(&root, __FILE__, __LINE__);
        // The 3 must match the one that element() hashes, or its lookups find nothing.
        changed = ui_number_field(&field, 3, value, type, with_input ? &in : nullptr, 0, 0, 5);
        Weave__CloseElement();
        ui_end_frame(ui);
        // Press and release last one frame, so they are cleared here, while down stays. A test can
        // therefore hold Shift or Control over several frames by setting down once.
        for (InputButton& k : in.keys) k.pressed = k.released = 0;
        in.char_count = 0;
    }
    template <typename T>
    void click(T* value, UINumberType type, f32 x, f32 y) {
        in.x = x, in.y = y;
        frame(value, type);
        in.keys[INPUT_KEY_MOUSE_LEFT] = {1, 1, 0};
        frame(value, type);
        in.keys[INPUT_KEY_MOUSE_LEFT] = {0, 0, 1};
        frame(value, type);
    }
    template <typename T>
    void type(T* value, UINumberType t, const char* text) {
        for (const char* p = text; *p; p++) in.chars[in.char_count++] = (u8)*p;
        frame(value, t);
    }
    template <typename T>
    void key(T* value, UINumberType t, u32 k) {
        in.keys[k] = {1, 1, 0};
        frame(value, t);
        in.keys[k] = {0, 0, 1};
    }
    // Tells whether the latest layout contains the named part of the field, which is how the tests
    // see the caret and selection marks without looking at pixels.
    bool element(const char* name) {
        Weave_ElementId id = Weave__HashString(Weave_String{false, (i32)strlen(name), name}, 3, 0x9E3779B9u);
        return Weave_GetElementData(id).found;
    }
};

TEST_F(NumberFieldFrames, click_selects_all_typing_replaces_and_enter_commits) {
    // The variable is wider than the u8 the field edits. Its upper bytes start at 0 and are not
    // written, so comparing the whole u32 works.
    u32 value = 250;
    frame(&value, UI_NUMBER_U8);
    EXPECT_STREQ(field.text, "250");
    EXPECT_FALSE(element("UINumberFieldCursor"));
    click(&value, UI_NUMBER_U8, 100, 10);
    ASSERT_EQ(field.editing, 1u);
    EXPECT_EQ(field.hovered, 1u);
    EXPECT_EQ(field.anchor, 0u);
    EXPECT_EQ(field.caret, 3u);
    EXPECT_TRUE(element("UINumberFieldSelection"));
    EXPECT_TRUE(element("UINumberFieldCursor"));
    // The click selected all of "250". The minus is refused without touching the selection, then
    // the 5 replaces it, and the two zeros typed next make 500.
    type(&value, UI_NUMBER_U8, "-5");
    EXPECT_STREQ(field.text, "5") << "the minus is refused in an unsigned field";
    type(&value, UI_NUMBER_U8, "00");
    key(&value, UI_NUMBER_U8, INPUT_KEY_ENTER);
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(value, 255u) << "500 is capped at the u8 maximum";
    EXPECT_EQ(field.editing, 0u);
    EXPECT_STREQ(field.text, "255");
    frame(&value, UI_NUMBER_U8);
    // changed is reported in the committing frame alone; an application that acts on it does so
    // once per edit.
    EXPECT_EQ(changed, 0u);
}

TEST_F(NumberFieldFrames, editing_keys_escape_and_a_click_outside) {
    i32 value = 12;
    click(&value, UI_NUMBER_I32, 100, 10);
    // End moves the caret and lets the anchor follow, which drops the selection left by the click.
    // The characters typed next are added instead of replacing the 12.
    key(&value, UI_NUMBER_I32, INPUT_KEY_END);
    EXPECT_EQ(field.caret, 2u);
    EXPECT_EQ(field.anchor, 2u);
    type(&value, UI_NUMBER_I32, "-3");
    EXPECT_STREQ(field.text, "123") << "a minus after a digit is ignored";
    key(&value, UI_NUMBER_I32, INPUT_KEY_HOME);
    type(&value, UI_NUMBER_I32, "-");
    EXPECT_STREQ(field.text, "-123");
    // With Shift held the anchor stays at 1, just after the typed minus, while the caret moves to
    // 3. That selects "12" of "-123", and Backspace then removes both characters in one go,
    // leaving the caret before the 3 for Delete.
    in.keys[INPUT_KEY_LEFT_SHIFT].down = 1;
    key(&value, UI_NUMBER_I32, INPUT_KEY_RIGHT);
    key(&value, UI_NUMBER_I32, INPUT_KEY_RIGHT);
    in.keys[INPUT_KEY_LEFT_SHIFT].down = 0;
    EXPECT_EQ(field.anchor, 1u);
    EXPECT_EQ(field.caret, 3u);
    key(&value, UI_NUMBER_I32, INPUT_KEY_BACKSPACE);
    EXPECT_STREQ(field.text, "-3");
    key(&value, UI_NUMBER_I32, INPUT_KEY_DELETE);
    EXPECT_STREQ(field.text, "-");
    // Escape restores the text from the stored value. The lone "-" is not parsed; as a commit, a
    // text without digits would have stored 0.
    key(&value, UI_NUMBER_I32, INPUT_KEY_ESCAPE);
    EXPECT_EQ(changed, 0u);
    EXPECT_EQ(field.editing, 0u);
    EXPECT_STREQ(field.text, "12") << "Escape drops the edit";
    EXPECT_EQ(value, 12);
    // Select all with Control+A, type a new number, commit by clicking elsewhere.
    click(&value, UI_NUMBER_I32, 100, 10);
    in.keys[INPUT_KEY_LEFT_CONTROL].down = 1;
    key(&value, UI_NUMBER_I32, INPUT_KEY_A);
    in.keys[INPUT_KEY_LEFT_CONTROL].down = 0;
    EXPECT_EQ(field.anchor, 0u);
    EXPECT_EQ(field.caret, 2u);
    type(&value, UI_NUMBER_I32, "-200");
    EXPECT_STREQ(field.text, "-200") << "a minus typed over the whole selected text starts the new number";
    // The box ends at y 26, so 200 is outside it. The edit is committed in the frame of the press,
    // without waiting for the release.
    in.x = 100, in.y = 200;
    frame(&value, UI_NUMBER_I32);
    in.keys[INPUT_KEY_MOUSE_LEFT] = {1, 1, 0};
    frame(&value, UI_NUMBER_I32);
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(value, -200);
    EXPECT_EQ(field.editing, 0u);
}

// Committing text the user did not edit keeps the value, also where the shown text reads back to
// another number (or to none at all).
TEST_F(NumberFieldFrames, a_commit_without_an_edit_keeps_the_value) {
    struct Case {
        const char* name;
        UINumberType type;
        f64 value;
        const char* shown;
    } cases[] = {
        {"f32_infinity", UI_NUMBER_F32, INFINITY, "inf"},
        {"f32_minus_infinity", UI_NUMBER_F32, -INFINITY, "-inf"},
        {"f64_nan", UI_NUMBER_F64, NAN, "nan"},
        {"f64_minus_infinity", UI_NUMBER_F64, -INFINITY, "-inf"},
        {"f32_more_decimals_than_shown", UI_NUMBER_F32, 1.23456, "1.235"},
        {"f64_too_small_for_the_decimals", UI_NUMBER_F64, 2.5e-300, "0.000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u64 value = 0, before = 0;
        // An f32 case needs the bytes of an f32 in the low half of the variable; copying the f64
        // would give the field the wrong bits.
        f32 narrow = (f32)c.value;
        if (c.type == UI_NUMBER_F32)
            memcpy(&value, &narrow, 4);
        else
            memcpy(&value, &c.value, 8);
        // Values are compared as bits, since a NaN is unequal to itself and -0 equals 0 as floats.
        before = value;
        field = {};
        // Committed by Enter, then by a click elsewhere.
        click(&value, c.type, 100, 10);
        EXPECT_STREQ(field.text, c.shown);
        // Had the shown text been parsed, 1.23456 would have become 1.235 and 2.5e-300 would have
        // become 0. The field must therefore know that nothing was typed.
        key(&value, c.type, INPUT_KEY_ENTER);
        EXPECT_EQ(changed, 0u);
        EXPECT_EQ(value, before);
        click(&value, c.type, 100, 10);
        in.x = 100, in.y = 200;
        frame(&value, c.type);
        in.keys[INPUT_KEY_MOUSE_LEFT] = {1, 1, 0};
        frame(&value, c.type);
        // No frame follows here, so changed below still belongs to the press. The release is seen
        // by the first frame of the next case; left down, the button would carry over into it.
        in.keys[INPUT_KEY_MOUSE_LEFT] = {0, 0, 1};
        EXPECT_EQ(field.editing, 0u);
        EXPECT_EQ(changed, 0u);
        EXPECT_EQ(value, before);
        EXPECT_STREQ(field.text, c.shown);
    }
}

// Control+A goes through the application's key remap: a remap to another letter selects with that
// letter, and an entry naming no key (past the key count) selects nothing and reads no key past
// the table.
TEST_F(NumberFieldFrames, select_all_follows_the_key_remap_and_ignores_entries_past_the_keys) {
    struct Case {
        const char* name;
        u8 entry_for_a;  // 0 leaves A, else the key is entry - 1
        // The key the test presses, which is the remapped one for Z. In the last row it is A
        // itself, which must no longer select once its entry points past the table.
        u32 pressed;
        u32 selects;
    } cases[] = {
        {"a_left_as_it_is", 0, INPUT_KEY_A, 1},
        {"a_remapped_to_z", INPUT_KEY_Z + 1, INPUT_KEY_Z, 1},
        {"a_remapped_past_the_keys", 200, INPUT_KEY_A, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u8 remap[QV_INPUT_KEY_COUNT] = {};
        remap[INPUT_KEY_A] = c.entry_for_a;
        in.key_remap = remap;
        i32 value = 12;
        field = {};
        click(&value, UI_NUMBER_I32, 100, 10);
        // The click already selected everything, so the selection is dropped first. The caret is
        // at 2 whether or not select-all works; the anchor, 0 or 2, shows the difference.
        key(&value, UI_NUMBER_I32, INPUT_KEY_END);
        in.keys[INPUT_KEY_LEFT_CONTROL].down = 1;
        key(&value, UI_NUMBER_I32, c.pressed);
        in.keys[INPUT_KEY_LEFT_CONTROL].down = 0;
        EXPECT_EQ(field.anchor, c.selects ? 0u : 2u);
        EXPECT_EQ(field.caret, 2u);
        key(&value, UI_NUMBER_I32, INPUT_KEY_ESCAPE);
        // remap is local to this round of the loop, so the input state must not keep pointing at
        // it.
        in.key_remap = nullptr;
    }
}

TEST_F(NumberFieldFrames, the_text_holds_31_characters_and_floats_take_one_point) {
    f64 value = 0;
    click(&value, UI_NUMBER_F64, 100, 10);
    type(&value, UI_NUMBER_F64, "1.2.5");
    EXPECT_STREQ(field.text, "1.25");
    // "1.25" plus 30 digits would be 34 characters. The first 27 digits fit and the last three are
    // dropped, leaving the final byte for the terminator.
    for (u32 i = 0; i < 3; i++) type(&value, UI_NUMBER_F64, "1234567890");
    EXPECT_EQ(field.length, 31u);
    EXPECT_EQ(field.text[31], 0);
    key(&value, UI_NUMBER_F64, INPUT_KEY_ENTER);
    EXPECT_EQ(changed, 1u);
    // The 31 characters hold more digits than a double can, so the value is compared with a
    // tolerance, against the digits that matter.
    EXPECT_NEAR(value, 1.2512345678901234, 1e-12);
    // A click selects the whole text, point included: a typed point starts the new number.
    click(&value, UI_NUMBER_F64, 100, 10);
    // The box shows the committed value with its point by now. If the filter looked at the whole
    // text and not at what remains after the replacement, this point would be refused and the
    // result would be 5.
    type(&value, UI_NUMBER_F64, ".5");
    EXPECT_STREQ(field.text, ".5");
    key(&value, UI_NUMBER_F64, INPUT_KEY_ENTER);
    EXPECT_EQ(value, 0.5);
    frame(&value, UI_NUMBER_F64, false);
    EXPECT_EQ(field.hovered, 0u) << "without input nothing is hovered";
}

}  // namespace
