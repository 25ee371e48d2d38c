// ui_number_field.h: the number field, an immediate-mode widget that shows a typed number in a
// one-line box and edits it with the keyboard (click in to edit with the text selected, type
// digits, a sign or a point as the type allows, move and select, Enter or a click elsewhere
// commits, Escape cancels); and the helpers on typed values that it and callers dragging or
// stepping numbers share.
// Callers: application views between the UI's begin and end of frame; the value lives in the
// caller's memory and the editing state in a caller-owned UINumberField kept across frames.
// Threads: the thread that runs the UI frame.
// Errors: none; text that does not hold a number parses to 0, integers beyond their type are
// clamped (digits saturate at the u64 maximum first, so an overlong number never wraps), and a
// float beyond its type's range keeps the largest value of its sign, never an infinity.
// Never: advances the caret blink time (the caller does; without it the caret stays shown);
// writes the value except on a commit; lets the text pass 31 characters.
#pragma once

#include "engine/input/input_state.h"
#include "lib/base.h"

enum UINumberType {
    UI_NUMBER_U8 = 0,
    UI_NUMBER_U16 = 1,
    UI_NUMBER_U32 = 2,
    UI_NUMBER_U64 = 3,
    UI_NUMBER_I8 = 4,
    UI_NUMBER_I16 = 5,
    UI_NUMBER_I32 = 6,
    UI_NUMBER_I64 = 7,
    UI_NUMBER_F32 = 8,
    UI_NUMBER_F64 = 9,
};

// Zeroed by the caller before first use.
struct UINumberField {
    u32 editing;      // 1 while the box has the keyboard
    u32 highlighted;  // set by the caller: only chooses colours
    u32 hovered;      // written every frame: the pointer is over the box and input was given
    u32 unused0[3];
    char text[32];  // NUL-terminated, at most 31 characters
    u32 length;
    u32 caret;   // 0..length
    u32 anchor;  // the selection is between anchor and caret
    u32 unused1[3];
    f32 blink;  // seconds; reset by every edit and caret move; the caret shows below 0.5
};
static_assert(sizeof(UINumberField) == 84 && offsetof(UINumberField, text) == 24 &&
                  offsetof(UINumberField, length) == 56 && offsetof(UINumberField, blink) == 80,
              "UINumberField layout");

// Layout points per character of the monospace caret and selection geometry.
#define UI_NUMBER_CHAR_WIDTH 8.4f

// Declares the field (element ids "UINumberFieldInput", "UINumberFieldSelection" and
// "UINumberFieldCursor" hashed with `id_index`) and handles one frame of input; `input` null only
// displays. `text_option` is the text's family handle (0: the UI's default), `font` its font id.
// 1 when a commit changed the value this frame.
u32 ui_number_field(UINumberField* state, u32 id_index, void* value, UINumberType type, const InputState* input,
                    u64 text_option, u16 font, i16 z_index);

// The text into the value; 1 when the stored value changed.
u32 ui_number_parse(UINumberField* state, void* value, UINumberType type);
// The value's decimal form into the text: 32-bit floats with 3 decimals, 64-bit with 6.
void ui_number_format(UINumberField* state, const void* value, UINumberType type);
u32 ui_number_char_allowed(u32 codepoint, UINumberType type, const UINumberField* state, u32 caret);
void ui_number_delete_selection(UINumberField* state);
u32 ui_number_has_selection(const UINumberField* state);
f64 ui_number_to_double(const void* value, UINumberType type);
// Negative to 0 and capped for unsigned types, clamped for signed (NaN and values beyond +-2^63
// count as the most negative 64-bit integer), stored as is for floats.
void ui_number_from_double(void* value, UINumberType type, f64 number);
// 1 for integers; for floats by magnitude: 0.001, 0.01, 0.1, 1, then |v| / 100.
f64 ui_number_drag_step(UINumberType type, f64 value);
