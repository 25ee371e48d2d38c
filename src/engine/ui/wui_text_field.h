// wui_text_field.h: the engine's editable text field. One call a frame declares the field into the
// open Weave layout and edits a caller-owned UITextBuffer with the keyboard, the mouse and touch:
// the text or a placeholder, the selection, the composition underline, the blinking caret, two
// selection handles and a Cut / Copy / Paste / Select All menu (a masked field offers no Cut or
// Copy); the text scrolls to keep the caret in view. It reports whether the content changed and
// whether Enter submitted it.
// Callers: application views between ui_begin_frame and ui_end_frame (the launcher's form).
// Threads: the thread that runs the UI frame; the paste scratch is that thread's temporary arena.
// State: none of its own. Focus, caret, selection, scroll and gestures live in the buffer; every
// box the field needs (its row, its menu) is read from the previous frame's layout by element id,
// so the first frame has no boxes and neither wraps, aligns nor scrolls.
// Focus begins with a press on the field or keep_focus and ends with a press elsewhere (not on the
// menu), Escape, Enter in a single-line field, the platform text input going off, or another
// buffer taking the UI's focus slot. A press that moves the focus from one field to another in the
// same frame leaves the platform text input on, whichever field is declared first.
// Never: inserts past the style's max_length (typed, pasted by shortcut or from the menu);
// allocates per frame besides the buffer's line array growth and the paste scratch.
#pragma once

#include "engine/input/input_state.h"
#include "engine/ui/ui_text_buffer.h"
#include "engine/ui/weave/weave.h"

struct UISystem;

// Colours are red, green, blue, alpha from 0 to 255; all four 0 takes the default.
struct WuiTextFieldStyle {
    Weave_String placeholder;  // shown while empty and not focused
    u64 font;                  // used unchanged when its upper 32 bits are set and weight, italic, stretch are 0
    u64 font_family;           // a family handle; else the UI's default family
    u16 font_weight;           // 0: 400
    u32 italic;
    u8 font_stretch;                 // 0: 5 (normal)
    f32 font_size;                   // points; 0 or less: 17
    f32 height;                      // 0 or less: 44
    f32 corner_radius;               // 0 or less: 10
    f32 padding_x;                   // 0 or less: 12
    f32 padding_y;                   // negative: 0
    f32 background[4];               // 32, 32, 40, 255
    f32 border[4];                   // 90, 90, 110, 255
    f32 text_color[4];               // 235, 235, 240, 255
    f32 placeholder_color[4];        // 140, 140, 150, 255
    f32 caret_color[4];              // 0, 122, 255, 255; also the selection handles
    f32 selection_color[4];          // 0, 122, 255, 90
    u32 input_hint_a, input_hint_b;  // platform text-input hints; nothing reads them here
    u32 masked;                      // one '*' per code point
    u32 multiline;                   // wraps at the field's width
    u32 enter_submits;               // multi-line: Enter submits, Shift+Enter breaks the line
    u32 input_hint_c;
    u32 keep_focus;  // takes the focus whenever shown unfocused
    u32 input_hint_d;
    u32 align;  // 0 left, 1 centre, 2 right
    f32 letter_spacing;
    f32 line_height;  // 0 or less: the font's line-height factor times the size (1.2 without one)
    u32 max_length;   // bytes the content may reach by editing; 0 = no limit
};

struct WuiTextFieldResult {
    u32 changed;    // the content changed this frame
    u32 submitted;  // Enter submitted the field
    f32 content_height;
};
static_assert(sizeof(WuiTextFieldResult) == 12, "WuiTextFieldResult layout");

// `input` null: the field only draws. `id` seeds every element id ("wui_tf", "wui_tf_row", ...)
// and is the buffer's focus id; 0 never counts as focused.
WuiTextFieldResult wui_text_field(UISystem* ui, const InputState* input, f32 dt, UITextBuffer* buf, u32 id,
                                  const WuiTextFieldStyle* style);
// The field's element id for a name and offset ("wui_tf", 0 is the whole field).
Weave_ElementId wui_text_field_id(const char* name, u32 offset, u32 id);
// The magnifier over the caret, for a caller that shows it (the field's frame does not); opacity
// 0 to 1.
void wui_text_field_magnifier(UISystem* ui, UITextBuffer* buf, u32 id, const WuiTextFieldStyle* style, f32 opacity);
