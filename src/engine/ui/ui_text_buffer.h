// ui_text_buffer.h: the editing state behind every editable text of the UI: the UTF-8 content,
// the caret and the selection, the focus fields, the masked display copy, the caret blink, and the
// code-point and word boundaries that editing and pointer selection move by.
// Callers: the text field widget (one caller-owned buffer each frame) and the launcher, which
// keeps its invite and name fields in two buffers. A buffer is a plain record owned by its caller.
// Threads: the thread that runs the UI frame; there is no locking.
// All positions are byte offsets into the content as signed 32-bit values; -1 means none.
// Every operation accepts a null buffer and then does nothing (returning 0, -1 or empty).
// Never: encodes a surrogate or a value above U+10FFFF; inserted text is always well-formed
// UTF-8 (invalid input becomes U+FFFD), while ui_text_buffer_set copies bytes unchanged.
#pragma once

#include "engine/input/input_state.h"
#include "lib/base.h"
#include "lib/memory.h"
#include "lib/string_builder.h"

// A growable array: grows to twice its capacity (8 from 0) until it holds what is asked, capped
// by a non-zero maximum, through its allocator's realloc.
struct UITextBytes {
    u32 capacity;
    u32 length;
    u32 max_capacity;  // 0 = none
    u8* data;
    Allocator* allocator;
};
static_assert(sizeof(UITextBytes) == 32 && offsetof(UITextBytes, data) == 16, "UITextBytes layout");

// Grows the array to hold n bytes; 0 when its maximum capacity or the allocator refuses.
u32 ui_text_bytes_reserve(UITextBytes* bytes, u64 n, u32 zero);

struct UITextLine {
    u32 start;
    u32 end;
    f32 width;
    f32 x;
};
static_assert(sizeof(UITextLine) == 16, "UITextLine layout");

struct UITextLines {
    u32 capacity;
    u32 count;
    u32 max_capacity;
    UITextLine* data;
    Allocator* allocator;
};

struct UISystem;

struct UITextBuffer {
    u32 focus_id;  // owner holding the focus, 0 = not focused
    u32 focus_claim;
    UITextBytes content;
    u32 masked;  // displayed as one '*' per code point
    UITextBytes mask;
    f32 letter_spacing;
    f32 align;
    f32 box_width;
    UITextLines lines;
    i32 caret;
    i32 anchor;
    u32 pointer_down;
    f32 scroll_x, scroll_y;
    i32 repeat_key;
    f32 repeat_time;
    f32 repeat_acc;
    i32 composition_start, composition_end;
    f32 blink_phase;
    i32 blink_caret;
    // Pointer-gesture state kept by the text layout.
    i32 click_count;
    f32 since_click;
    f32 click_x, click_y;
    f32 press_time;
    f32 press_x, press_y;
    u32 moved;
    u32 long_press;
    u32 drag_mode;
    i32 drag_start, drag_end;
    u32 tap_pending;
    u32 menu_at_press;
    u32 word_on_long_press;
    f32 grab_dx;
    f32 grab_y;
    u32 loupe;
    f32 loupe_x;
    i32 loupe_line;
    u32 menu;
    // Text-input anchor.
    UISystem* input_ui;
    u64 input_font;
    f32 input_x, input_y;
    f32 input_line_height, input_font_size;
};
static_assert(sizeof(UITextBuffer) == 296, "UITextBuffer layout");
static_assert(offsetof(UITextBuffer, mask) == 48 && offsetof(UITextBuffer, lines) == 96 &&
                  offsetof(UITextBuffer, caret) == 128 && offsetof(UITextBuffer, click_count) == 176 &&
                  offsetof(UITextBuffer, input_ui) == 264,
              "UITextBuffer layout");

// ---- Content and lifetime ----
// Setting, inserting into or deleting from the content ends a text-input composition.
void ui_text_buffer_init(UITextBuffer* buf, Allocator* allocator, u32 capacity);
void ui_text_buffer_set(UITextBuffer* buf, const char* bytes, u32 length);
// The content; valid until the next operation that grows it.
String ui_text_buffer_view(const UITextBuffer* buf);
void ui_text_buffer_free(UITextBuffer* buf);
// 1 inserted (or a surrogate / out-of-range value dropped), 0 refused by max_len (0 = no limit).
u32 ui_text_buffer_insert_codepoint(UITextBuffer* buf, u32 codepoint, u32 max_len);
void ui_text_buffer_insert(UITextBuffer* buf, const char* bytes, u32 length, u32 max_len);
void ui_text_buffer_delete_range(UITextBuffer* buf, i32 from, i32 to);
void ui_text_buffer_delete_selection(UITextBuffer* buf);

// ---- Selection ----
u32 ui_text_buffer_has_selection(const UITextBuffer* buf);
i32 ui_text_buffer_selection_start(const UITextBuffer* buf);
i32 ui_text_buffer_selection_end(const UITextBuffer* buf);
void ui_text_buffer_clear_selection(UITextBuffer* buf);

// ---- Focus ----
void ui_text_buffer_focus(UITextBuffer* buf, u32 id);
void ui_text_buffer_focus_empty(UITextBuffer* buf, u32 id);
void ui_text_buffer_blur(UITextBuffer* buf);
u32 ui_text_buffer_is_focused(const UITextBuffer* buf, u32 id);

// Takes the UI's focus slot at once when `ui` is given (no claim left pending).
void ui_text_buffer_focus_in(UITextBuffer* buf, UISystem* ui, u32 id);
// 1 when some buffer held the keyboard during the last UI frame.
u32 ui_text_focus_active(const UISystem* ui);

// ---- Keyboard editing ----
// Non-zero accepts a typed or pasted code point.
typedef u32 UITextFilter(u32 codepoint);
// One frame of keyboard editing of the focused buffer: focus slot, shortcuts (select all, copy,
// cut, paste through the clipboard), typed characters, and Backspace, Delete, Left, Right, Home
// and End with key repeat (0.4 s, then every 0.033 s, at most once a frame). A null filter is
// ui_text_char_accepted; max_len limits every insertion (0 = none). 1 when the content changed.
u32 ui_text_buffer_handle_keys(UITextBuffer* buf, UISystem* ui, const InputState* input, UITextFilter* filter,
                               u32 max_len, f32 dt);
// The selected bytes to the clipboard (nothing without a selection or from a masked buffer, whose
// text never leaves it; Control+X does nothing there either).
void ui_text_buffer_copy_selection(const UITextBuffer* buf);
// Up to 8191 bytes of the clipboard, cut at a code-point boundary, replace the selection code point
// by code point (invalid sequences become U+FFFD), skipping what the filter refuses (null accepts
// everything) and stopping at the first insertion max_len refuses. 1 when the content changed (a
// replaced selection counts, even when nothing of the clipboard was inserted).
u32 ui_text_buffer_paste(UITextBuffer* buf, UITextFilter* filter, u32 max_len);
// The held key (low 32 bits, -1 none) and whether it fires this frame (high 32 bits).
u64 ui_text_buffer_key_repeat(UITextBuffer* buf, const InputState* input, f32 dt);
void ui_text_buffer_set_input_anchor(UITextBuffer* buf, UISystem* ui, u64 font, f32 x, f32 y, f32 line_height,
                                     f32 font_size);

// ---- Display ----
// The caret's opacity after dt more seconds of its one-second blink (shown, fading out, hidden,
// fading in; held at 1 while a press lasts); a moved caret starts the blink again.
f32 ui_text_buffer_caret_alpha(UITextBuffer* buf, f32 dt);
// Seconds for which the opacity stays as the last caret_alpha left it: 0 while it fades,
// UI_REST_FOREVER while a press holds it.
f32 ui_text_buffer_caret_steady(const UITextBuffer* buf);
// What is drawn for [from, to): the content bytes, or the matching '*' run of a masked buffer.
String ui_text_buffer_display_range(UITextBuffer* buf, i32 from, i32 to);

// ---- Character classes and boundaries ----
u32 ui_text_char_accepted(u32 codepoint);
u32 ui_text_is_word_char(i32 codepoint);
i32 ui_text_snap_offset(const char* text, i32 length, i32 offset);
i32 ui_text_prev_offset(const char* text, i32 length, i32 offset);
i32 ui_text_next_offset(const char* text, i32 length, i32 offset);
i32 ui_text_mid_offset(const char* text, i32 length, i32 from, i32 to);
u32 ui_text_buffer_word_at(const UITextBuffer* buf, i32 offset, u32 after);
i32 ui_text_buffer_word_start(const UITextBuffer* buf, i32 offset);
i32 ui_text_buffer_word_end(const UITextBuffer* buf, i32 offset);
i32 ui_text_buffer_nearest_word_edge(const UITextBuffer* buf, i32 offset);
// The word a double click or long press at the offset selects: the word the offset lies in or at
// either edge of; between words, from the start of the previous word to the end of the next.
void ui_text_buffer_word_around(const UITextBuffer* buf, i32 offset, i32* out_start, i32* out_end);
void ui_text_buffer_line_bounds(const UITextBuffer* buf, i32 offset, u32 multiline, i32* out_start, i32* out_end);
