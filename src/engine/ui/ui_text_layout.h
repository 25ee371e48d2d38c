// ui_text_layout.h: the geometry and the pointer behaviour of an editable text buffer: breaking
// its display text into lines within a width, the caret's line and x, the byte offset under a
// point, horizontal scrolling that keeps the caret in view, and one frame of mouse and touch
// selection (multi-clicks, drags with edge auto-scroll, selection handles, long presses, taps)
// with the magnifier and selection-menu flags that the text field draws.
// Callers: the text field widget every frame; the line breaker alone by anything that wraps text.
// Threads: the thread that runs the UI frame; no locking.
// Geometry is in points relative to the text's origin; every width is the UI's text width of the
// buffer's display text (a masked buffer measures as its '*' characters) with its letter spacing.
// Never: allocates except to grow the buffer's line array (doubling, on the content's allocator);
// keeps a pointer into the content past the call.
#pragma once

#include "engine/ui/ui_text_buffer.h"

struct UISystem;

// What the caller saw of the pointer this frame, in text coordinates (window position minus the
// text origin plus the scroll).
struct UITextPointerInput {
    f32 x, y;
    f32 view_w, view_h;  // the visible text area; a width of 0 turns edge auto-scroll off
    u32 touch;
    u32 word_on_long_press;  // a long press of this press selects a word
    u32 extend;              // shift held: a single press extends the selection
    u32 pressed;             // went down on the text this frame
    u32 down;                // held after this frame
    u32 released;            // went up this frame (a press and its release may share a frame)
    f32 dt;                  // seconds
};
static_assert(sizeof(UITextPointerInput) == 44, "UITextPointerInput layout");

// Width of `count` bytes at `bytes`.
typedef f32 UITextMeasure(void* user, const char* bytes, u32 count);

// Breaks UTF-8 text into lines appended to `lines` (emptied first), each with x 0: at '\n' when
// multi-line, at spaces (dropped) and allowed CJK breaks, and before a code point that would pass
// a positive wrap width. An empty text gives one empty line.
void ui_text_wrap_lines(const char* text, u32 length, f32 wrap_width, u32 multiline, UITextMeasure* measure, void* user,
                        UITextLines* lines);
// Lays the display text out into the buffer's lines and aligns each by `align` within `box_width`.
void ui_text_buffer_layout(UITextBuffer* buf, UISystem* ui, u64 font, f32 size, f32 wrap_width, u32 multiline);
f32 ui_text_buffer_range_width(UITextBuffer* buf, UISystem* ui, u64 font, i32 from, i32 to, f32 size);
f32 ui_text_buffer_prefix_width(UITextBuffer* buf, UISystem* ui, i32 n, u64 font, f32 size);
// The caret's line index and x for a byte offset over the laid-out lines (0, 0 without lines).
void ui_text_buffer_caret_position(UITextBuffer* buf, UISystem* ui, u64 font, f32 size, i32 offset, i32* out_line,
                                   f32* out_x);
// The code-point boundary in [from, to] whose width from `from` is nearest x (a tie goes right).
i32 ui_text_buffer_nearest_offset(UITextBuffer* buf, UISystem* ui, u64 font, f32 size, i32 from, i32 to, f32 x);
// The offset under a point of the laid-out text (0 without lines).
i32 ui_text_buffer_hit(UITextBuffer* buf, UISystem* ui, u64 font, f32 size, f32 x, f32 y, f32 line_height);
// The offset under x of a single line without a line table.
i32 ui_text_buffer_hit_line(UITextBuffer* buf, UISystem* ui, f32 x, u64 font, f32 size);
void ui_text_buffer_scroll_to_caret(UITextBuffer* buf, UISystem* ui, u64 font, f32 size, f32 view_width);
// One frame of pointer and touch selection; the caller passes its input every frame while the
// text is shown.
void ui_text_buffer_pointer(UITextBuffer* buf, UISystem* ui, u64 font, f32 size, f32 line_height, u32 multiline,
                            const UITextPointerInput* input);
