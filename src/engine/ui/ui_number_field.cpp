// ui_number_field.cpp: the number field widget and the typed-value helpers.
#include "engine/ui/ui_number_field.h"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "engine/ui/ui_element.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"
#include "lib/fmt.h"
#include "lib/string_builder.h"

// Shows a typed number as text in a box and lets the keyboard edit that text, writing the number
// back only on commit. The caller's value is the truth: outside editing the text is formatted from
// it every frame, and while editing the text lives apart in the field's state. Enter or a press
// outside parses the text, saturates it to the type's range and reports whether the stored bits
// changed; Escape formats the old value again. Caret and anchor are indices into the text, equal
// when nothing is selected. Text stops at 31 characters, so its buffer needs a 32nd byte for the
// terminator.
#define UI_NUMBER_TEXT_MAX 31u
#define UI_NUMBER_ID_SEED 0x9E3779B9u

static u32 ui_number_is_float(UINumberType t) {
    return t == UI_NUMBER_F32 || t == UI_NUMBER_F64;
}

// Relies on the signed types standing together in the enum, from I8 to I64; a type added between
// them counts as signed.
static u32 ui_number_is_signed(UINumberType t) {
    return t >= UI_NUMBER_I8 && t <= UI_NUMBER_I64;
}

static u64 ui_number_unsigned_max(UINumberType t) {
    return t == UI_NUMBER_U8 ? 0xFFull : t == UI_NUMBER_U16 ? 0xFFFFull : t == UI_NUMBER_U32 ? 0xFFFFFFFFull : ~0ull;
}

static void ui_number_signed_range(UINumberType t, i64* lo, i64* hi) {
    if (t == UI_NUMBER_I8)
        *lo = -128, *hi = 127;
    else if (t == UI_NUMBER_I16)
        *lo = -32768, *hi = 32767;
    else if (t == UI_NUMBER_I32)
        *lo = -2147483648ll, *hi = 2147483647ll;
    else
        *lo = INT64_MIN, *hi = INT64_MAX;
}

// Bytes the value occupies in the caller's memory. The default covers the 64-bit integers and F64,
// so a new narrower type needs its own case or reads and writes run past it.
static u32 ui_number_size(UINumberType t) {
    switch (t) {
        case UI_NUMBER_U8:
        case UI_NUMBER_I8:
            return 1;
        case UI_NUMBER_U16:
        case UI_NUMBER_I16:
            return 2;
        case UI_NUMBER_U32:
        case UI_NUMBER_I32:
        case UI_NUMBER_F32:
            return 4;
        default:
            return 8;
    }
}

// The type tag alone decides how many bytes are read, so it must match what the pointer refers to.
static u64 ui_number_read_unsigned(const void* v, UINumberType t) {
    switch (t) {
        case UI_NUMBER_U8:
            return *(const u8*)v;
        case UI_NUMBER_U16:
            return *(const u16*)v;
        case UI_NUMBER_U32:
            return *(const u32*)v;
        default:
            return *(const u64*)v;
    }
}

static i64 ui_number_read_signed(const void* v, UINumberType t) {
    switch (t) {
        case UI_NUMBER_I8:
            return *(const i8*)v;
        case UI_NUMBER_I16:
            return *(const i16*)v;
        case UI_NUMBER_I32:
            return *(const i32*)v;
        default:
            return *(const i64*)v;
    }
}

// Serves both signs by storing the low bytes of the two's complement pattern: -1 in an I8 arrives
// as 64 set bits and is stored as 0xFF. Nothing is clamped here, so callers bring the number into
// range first; 256 in a U8 would store 0.
static void ui_number_write_integer(void* v, UINumberType t, u64 bits) {
    switch (ui_number_size(t)) {
        case 1:
            *(u8*)v = (u8)bits;
            break;
        case 2:
            *(u16*)v = (u16)bits;
            break;
        case 4:
            *(u32*)v = (u32)bits;
            break;
        default:
            *(u64*)v = bits;
            break;
    }
}

// ---- Typed values ----

f64 ui_number_to_double(const void* value, UINumberType type) {
    if (type == UI_NUMBER_F32) return *(const f32*)value;
    if (type == UI_NUMBER_F64) return *(const f64*)value;
    if (ui_number_is_signed(type)) return (f64)ui_number_read_signed(value, type);
    // A 64-bit integer beyond 2^53 can round here, as an f64 has 53 bits of precision. Formatting
    // and parsing integers therefore use the integer readers and never pass through a double.
    return (f64)ui_number_read_unsigned(value, type);
}

void ui_number_from_double(void* value, UINumberType type, f64 number) {
    if (type == UI_NUMBER_F32) {
        *(f32*)value = (f32)number;
    } else if (type == UI_NUMBER_F64) {
        *(f64*)value = number;
    } else if (ui_number_is_signed(type)) {
        // 2^63 itself is outside: the largest double below it converts exactly.
        i64 n = !(number >= -9223372036854775808.0 && number < 9223372036854775808.0) ? INT64_MIN : (i64)number;
        i64 lo, hi;
        ui_number_signed_range(type, &lo, &hi);
        // Narrower types saturate instead of wrapping: 300 in an I8 stores 127, and -300 stores
        // -128.
        ui_number_write_integer(value, type, (u64)(n < lo ? lo : (n > hi ? hi : n)));
    } else {
        u64 max = ui_number_unsigned_max(type);
        // Written as !(number > 0) so that a NaN also becomes 0. Both ends are tested before the
        // cast because converting an out-of-range double to an integer is undefined.
        u64 n = !(number > 0) ? 0 : (number >= 18446744073709551616.0 ? ~0ull : (u64)number);
        ui_number_write_integer(value, type, n > max ? max : n);
    }
}

// The step grows with the value's size: 0.05 gives 0.01, 5 gives 0.1, 50 gives 1 and 250 gives
// 2.5. From 100 up it is one percent, which meets the band below at exactly 1. Integers step by 1
// at any size.
f64 ui_number_drag_step(UINumberType type, f64 value) {
    if (!ui_number_is_float(type)) return 1;
    f64 a = fabs(value);
    if (a < 0.01) return 0.001;
    if (a < 1) return 0.01;
    if (a < 10) return 0.1;
    if (a < 100) return 1;
    return a / 100;
}

// Replaces the field's text with the value's shown form. Caret and anchor stay where they are
// unless the new text is shorter, when they are pulled back to its end so later edits stay inside
// it.
void ui_number_format(UINumberField* s, const void* value, UINumberType type) {
    char out[64];
    u32 n;
    if (ui_number_is_float(type)) {
        f64 v = ui_number_to_double(value, type);
        i32 decimals = type == UI_NUMBER_F32 ? 3 : 6;
        // Fixed notation holds what fits the box; larger magnitudes (and non-finite values) take
        // the exponent form with enough digits to read back the same value.
        if (isfinite(v) && fabs(v) < 1e15) {
            n = fmt_f64(v, out, decimals, 1);
        } else {
            n = (u32)snprintf(out, sizeof out, type == UI_NUMBER_F32 ? "%.9g" : "%.17g", v);
        }
    } else if (ui_number_is_signed(type)) {
        n = fmt_i64(ui_number_read_signed(value, type), out);
    } else {
        n = fmt_u64(ui_number_read_unsigned(value, type), out);
    }
    // The cut keeps the terminator written below at index 31 or lower.
    if (n > UI_NUMBER_TEXT_MAX) n = UI_NUMBER_TEXT_MAX;
    memcpy(s->text, out, n);
    s->text[n] = 0;
    s->length = n;
    if (s->caret > n) s->caret = n;
    if (s->anchor > n) s->anchor = n;
}

// Writes the text's number into the value and returns 1 when the stored bytes differ. Integer text
// is read leniently: anything but a digit is skipped, so an empty text or a lone "-" gives 0.
u32 ui_number_parse(UINumberField* s, void* value, UINumberType type) {
    u32 len = s->length < UI_NUMBER_TEXT_MAX ? s->length : UI_NUMBER_TEXT_MAX;
    if (ui_number_is_float(type)) {
        f64 v = parse_f64(s->text, len);
        // The text never spells an infinity ("inf" holds no number), so one here is a finite
        // number past the type's range ("3.5e+38" in a 32-bit field, an exponent typed onto the
        // shown maximum): it keeps the largest value of its sign.
        if (isinf(v)) v = copysign(DBL_MAX, v);
        if (type == UI_NUMBER_F32) {
            f32 old = *(f32*)value, now = (f32)v;
            if (isinf(now)) now = (f32)copysign(FLT_MAX, v);
            *(f32*)value = now;
            // Compares bits, not numbers: going from 0.0 to -0.0 counts as a change, and a NaN
            // with the same bits does not.
            return memcmp(&old, &now, sizeof now) != 0;
        }
        f64 old = *(f64*)value;
        *(f64*)value = v;
        return memcmp(&old, &v, sizeof v) != 0;
    }
    u32 negative = len && s->text[0] == '-';
    // Collected without the sign, so that the full u64 range and the magnitude of INT64_MIN both
    // fit. 18446744073709551615 still accumulates exactly; one more saturates.
    u64 magnitude = 0;
    for (u32 i = 0; i < len; i++) {
        char c = s->text[i];
        if (c < '0' || c > '9') continue;
        u64 d = (u64)(c - '0');
        // Saturate: 20 digits would wrap the u64 and make an overlong number small.
        magnitude = magnitude > (~0ull - d) / 10 ? ~0ull : magnitude * 10 + d;
    }
    u64 bits;
    if (ui_number_is_signed(type)) {
        i64 lo, hi;
        ui_number_signed_range(type, &lo, &hi);
        // The magnitude 2^63 has no positive i64, so it is mapped to INT64_MIN rather than
        // negated. The narrower range is applied afterwards: "-200" in an I8 becomes -200 here and
        // then -128.
        i64 n;
        if (negative)
            n = magnitude >= (u64)INT64_MAX + 1 ? INT64_MIN : -(i64)magnitude;
        else
            n = magnitude > (u64)INT64_MAX ? INT64_MAX : (i64)magnitude;
        bits = (u64)(n < lo ? lo : (n > hi ? hi : n));
    } else {
        u64 max = ui_number_unsigned_max(type);
        bits = magnitude > max ? max : magnitude;
    }
    // Has to be read before the write below, which overwrites the same memory.
    u64 old =
        ui_number_is_signed(type) ? (u64)ui_number_read_signed(value, type) : ui_number_read_unsigned(value, type);
    ui_number_write_integer(value, type, bits);
    // Limits the comparison to the bytes the type stores. Eight bytes are handled apart because
    // shifting a 64-bit value by 64 is undefined.
    u64 mask = ui_number_size(type) == 8 ? ~0ull : (1ull << (8 * ui_number_size(type))) - 1;
    return (old & mask) != (bits & mask);
}

// The selection's ends in order (equal without a selection).
static void ui_number_selection(const UINumberField* s, u32* lo, u32* hi) {
    *lo = s->anchor < s->caret ? s->anchor : s->caret;
    *hi = s->anchor < s->caret ? s->caret : s->anchor;
}

// A digit or point typed at the start of a text that begins with a minus would stand before the
// sign ("3-5", which reads as 35), unless the selection it replaces starts there and takes the sign.
static u32 ui_number_before_sign(const UINumberField* s, u32 caret) {
    if (caret != 0 || s->length == 0 || s->text[0] != '-') return 0;
    u32 lo, hi;
    ui_number_selection(s, &lo, &hi);
    return !(lo == 0 && hi > 0);
}

// A minus goes where the typed character lands once the selection it replaces is gone, and only
// at the start of a text that then holds no sign ("-" over the whole selected text starts anew).
static u32 ui_number_sign_fits(const UINumberField* s, u32 caret) {
    // Without a selection the character lands at the caret, so only position 0 of an unsigned text
    // will do. An empty text passes because its first byte is the terminator.
    if (!ui_number_has_selection(s)) return caret == 0 && s->text[0] != '-';
    u32 lo, hi;
    ui_number_selection(s, &lo, &hi);
    return lo == 0 && (hi >= s->length || s->text[hi] != '-');
}

// Judges a character against the text as it stands before the selection is deleted, which is why
// the helpers look at the selection too. Exponent letters cannot be typed; they enter the text
// only through formatting.
u32 ui_number_char_allowed(u32 c, UINumberType type, const UINumberField* s, u32 caret) {
    if (c >= '0' && c <= '9') return !ui_number_before_sign(s, caret);
    if (c == '-') return (ui_number_is_signed(type) || ui_number_is_float(type)) && ui_number_sign_fits(s, caret);
    if (c == '.') {
        if (!ui_number_is_float(type)) return 0;
        // A point inside the selection goes with it when the typed one replaces the selection.
        const char* point = (const char*)memchr(s->text, '.', s->length);
        u32 lo, hi;
        ui_number_selection(s, &lo, &hi);
        // With "1.5" and only the point selected, lo is 1 and hi is 2, so a new point is accepted;
        // with nothing selected it is refused.
        if (point && !((u32)(point - s->text) >= lo && (u32)(point - s->text) < hi)) return 0;
        return !ui_number_before_sign(s, caret);
    }
    return 0;
}

u32 ui_number_has_selection(const UINumberField* s) {
    return s->anchor != s->caret;
}

void ui_number_delete_selection(UINumberField* s) {
    u32 lo, hi;
    ui_number_selection(s, &lo, &hi);
    // An end past the text is cut to it, so the length of the move below cannot underflow.
    if (hi > s->length) hi = s->length;
    if (lo >= hi) return;
    memmove(s->text + lo, s->text + hi, s->length - hi);
    s->length -= hi - lo;
    s->text[s->length] = 0;
    s->caret = s->anchor = lo;
}

// ---- The widget ----

static void ui_number_remove(UINumberField* s, u32 at) {
    // Makes Delete at the end of the text do nothing.
    if (at >= s->length) return;
    memmove(s->text + at, s->text + at + 1, s->length - at - 1);
    s->text[--s->length] = 0;
}

// A remapped key may name no key at all (an application's entry past the key count).
static u32 ui_number_key(const InputState* in, u32 key) {
    return key < QV_INPUT_KEY_COUNT && in->keys[key].pressed;
}

// Text left as the value shows leaves the value alone: the shown form may not read back to it
// ("inf" and "nan" hold no number to parse; fixed decimals round).
static u32 ui_number_commit(UINumberField* s, void* value, UINumberType type) {
    s->editing = 0;
    // Formats into a scratch field so the user's text survives for the comparison. An F32 holding
    // 0.12345 and shown with three decimals keeps its hidden digits when Enter is pressed on the
    // untouched text.
    UINumberField shown = {};
    ui_number_format(&shown, value, type);
    if (shown.length == s->length && memcmp(shown.text, s->text, s->length) == 0) return 0;
    return ui_number_parse(s, value, type);
}

// One frame of keyboard editing; the commit's change flag, or 0.
static u32 ui_number_edit(UINumberField* s, void* value, UINumberType type, const InputState* in, u32 pressed_inside) {
    u32 changed = 0;
    if (in->keys[INPUT_KEY_MOUSE_LEFT].pressed && !pressed_inside) changed = ui_number_commit(s, value, type);
    u32 typed = in->char_count < 16 ? in->char_count : 16;
    for (u32 i = 0; i < typed; i++) {
        u32 c = in->chars[i];
        // Checked before the selection is deleted, so a refused character leaves the selected text
        // in place.
        if (!ui_number_char_allowed(c, type, s, s->caret)) continue;
        ui_number_delete_selection(s);
        // Room is checked after the deletion, so typing over a selection works even in a full
        // field. At 30 characters one more fits, and its terminator goes to index 31.
        if (s->length > UI_NUMBER_TEXT_MAX - 1) continue;
        memmove(s->text + s->caret + 1, s->text + s->caret, s->length - s->caret);
        s->text[s->caret] = (char)c;
        s->text[++s->length] = 0;
        s->anchor = ++s->caret;
        s->blink = 0;
    }
    u32 shift = in->keys[INPUT_KEY_LEFT_SHIFT].down || in->keys[INPUT_KEY_RIGHT_SHIFT].down;
    u32 control = in->keys[INPUT_KEY_LEFT_CONTROL].down || in->keys[INPUT_KEY_RIGHT_CONTROL].down;
    if (ui_number_key(in, INPUT_KEY_BACKSPACE)) {
        if (ui_number_has_selection(s)) {
            ui_number_delete_selection(s);
        } else if (s->caret > 0) {
            // The caret steps back first, so it names the character to remove and already stands
            // where it belongs afterwards.
            ui_number_remove(s, --s->caret);
            s->anchor = s->caret;
        }
        s->blink = 0;
    }
    if (ui_number_key(in, INPUT_KEY_DELETE)) {
        if (ui_number_has_selection(s))
            ui_number_delete_selection(s);
        else
            ui_number_remove(s, s->caret);
        s->blink = 0;
    }
    if (ui_number_key(in, INPUT_KEY_LEFT) || ui_number_key(in, INPUT_KEY_RIGHT) || ui_number_key(in, INPUT_KEY_HOME) ||
        ui_number_key(in, INPUT_KEY_END)) {
        if (ui_number_key(in, INPUT_KEY_LEFT) && s->caret > 0) s->caret--;
        if (ui_number_key(in, INPUT_KEY_RIGHT) && s->caret < s->length) s->caret++;
        if (ui_number_key(in, INPUT_KEY_HOME)) s->caret = 0;
        if (ui_number_key(in, INPUT_KEY_END)) s->caret = s->length;
        // Shift leaves the anchor behind, which makes or extends a selection: with both at 2,
        // Shift and Right give anchor 2 and caret 3. Without Shift the selection collapses onto
        // the moved caret.
        if (!shift) s->anchor = s->caret;
        s->blink = 0;
    }
    if (control && ui_number_key(in, input_key_remap(in, INPUT_KEY_A))) {
        s->anchor = 0;
        s->caret = s->length;
    }
    // Follows the typed characters, so a digit and Enter arriving in one frame commit a text that
    // includes the digit.
    if (ui_number_key(in, INPUT_KEY_ENTER)) changed = ui_number_commit(s, value, type);
    if (ui_number_key(in, INPUT_KEY_ESCAPE)) {
        // Restores the text from the value, which typing alone has not touched.
        ui_number_format(s, value, type);
        s->editing = 0;
    }
    return changed;
}

// Equal names and indices hash to the same id, so fields laid out in one frame need different
// indices.
static Weave_ElementId ui_number_id(const char* name, u32 index) {
    return Weave__HashString(Weave_String{false, (i32)strlen(name), name}, index, UI_NUMBER_ID_SEED);
}

// A floating mark over the box (selection or caret), clipped to it.
static void ui_number_mark(Weave_ElementId id, f32 x, f32 w, const f32 color[4], i16 z) {
    UIElementDesc d = {};
    d.id = id;
    d.width = {w, w, WEAVE__SIZING_TYPE_FIXED};
    d.height = {16, 16, WEAVE__SIZING_TYPE_FIXED};
    d.floating.offset = {x, 5};
    d.floating.zIndex = z;
    d.floating.attachTo = WEAVE_ATTACH_TO_PARENT;
    d.floating.attachElement = WEAVE_ATTACH_POINT_LEFT_TOP;
    d.floating.attachParent = WEAVE_ATTACH_POINT_LEFT_TOP;
    d.floating.pointerCaptureMode = 1;
    d.floating.clipToParent = 1;
    memcpy(d.background, color, sizeof d.background);
    Weave__OpenElement();
    ui_element_configure(&d, __FILE__, __LINE__);
    Weave__CloseElement();
}

// Lays out the field and handles its input for one frame, returning 1 in the frame a commit
// changed the value. The state must persist between frames. With a null input the field is drawn
// but neither hovers nor reacts, and an edit in progress stays open.
u32 ui_number_field(UINumberField* s, u32 id_index, void* value, UINumberType type, const InputState* input,
                    u64 text_option, u16 font, i16 z_index) {
    UIElementDesc d = {};
    d.id = ui_number_id("UINumberFieldInput", id_index);
    d.width = {0, 0, WEAVE__SIZING_TYPE_GROW};
    d.height = {26, 26, WEAVE__SIZING_TYPE_FIXED};
    d.padding[0] = d.padding[1] = 6;
    d.padding[2] = d.padding[3] = 4;
    d.align_y = WEAVE_ALIGN_Y_CENTER;
    for (f32& r : d.radius) r = 3;
    for (f32& w : d.border_width) w = 1;
    const f32 border_edit[4] = {80, 130, 200, 255}, border_high[4] = {100, 150, 220, 255},
              border_idle[4] = {60, 60, 60, 255};
    // The colours are chosen before this frame's input is handled, so a click that starts or ends
    // editing shows in them one frame later.
    memcpy(d.border_color,
           s->editing       ? border_edit
           : s->highlighted ? border_high
                            : border_idle,
           sizeof d.border_color);
    // Hover comes from the last layout, as Weave_Hovered reads it, before the colours are chosen.
    u32 over = Weave_PointerOver(d.id);
    const f32 bg_edit[4] = {50, 50, 50, 255}, bg_high[4] = {45, 45, 45, 255}, bg_over[4] = {45, 45, 48, 255},
              bg_idle[4] = {35, 35, 35, 255};
    memcpy(d.background,
           s->editing       ? bg_edit
           : s->highlighted ? bg_high
           : over           ? bg_over
                            : bg_idle,
           sizeof d.background);
    Weave__OpenElement();
    ui_element_configure(&d, __FILE__, __LINE__);

    u32 changed = 0;
    s->hovered = over && input;
    if (input) {
        u32 pressed_inside = s->hovered && input->keys[INPUT_KEY_MOUSE_LEFT].down;
        // The press that starts editing only opens the field; keys and characters are handled from
        // the next frame. Everything starts selected, so the first digit typed replaces the old
        // number.
        if (!s->editing) {
            if (pressed_inside && input->keys[INPUT_KEY_MOUSE_LEFT].pressed) {
                s->editing = 1;
                ui_number_format(s, value, type);
                s->anchor = 0;
                s->caret = s->length;
                s->blink = 0;
            }
        } else {
            changed = ui_number_edit(s, value, type, input, pressed_inside);
        }
    }
    // Runs after the input so that a commit shows its result at once: "300" entered in a U8 reads
    // 255 in the same frame. While editing it is skipped, or it would overwrite the typed text.
    if (!s->editing) ui_number_format(s, value, type);

    UITextDesc t = {};
    t.font_id = font;
    t.family = text_option;
    t.size = 14;
    const f32 text_color[4] = {220, 220, 220, 255};
    memcpy(t.color, text_color, sizeof t.color);
    ui_text_element(Weave_String{false, (i32)s->length, ui_frame_copy(s->text, s->length)}, &t);
    if (s->editing && ui_number_has_selection(s)) {
        u32 lo, hi;
        ui_number_selection(s, &lo, &hi);
        const f32 color[4] = {80, 120, 200, 150};
        // Character positions are computed, not measured: the left padding of 6 plus one fixed
        // width per character. This lines up only with a font whose digits, point and minus share
        // that width. Selecting characters 1 and 2 starts one width in and spans two.
        ui_number_mark(ui_number_id("UINumberFieldSelection", id_index), 6 + UI_NUMBER_CHAR_WIDTH * (f32)lo,
                       UI_NUMBER_CHAR_WIDTH * (f32)(hi - lo), color, z_index);
    }
    // Edits and caret keys set blink to 0, so the caret shows right after a keystroke.
    if (s->editing && s->blink < 0.5f) {
        const f32 color[4] = {255, 255, 255, 255};
        ui_number_mark(ui_number_id("UINumberFieldCursor", id_index), 6 + UI_NUMBER_CHAR_WIDTH * (f32)s->caret, 2,
                       color, z_index);
    }
    Weave__CloseElement();
    return changed;
}
