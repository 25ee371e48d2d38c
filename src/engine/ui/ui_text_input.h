// ui_text_input.h: the text editing operations a platform text-input service (an input method,
// an on-screen keyboard, dictation) calls on a focused text field instead of sending keys: the
// text, the selection and the marked (composition) range in UTF-16 code units, replacements,
// marked text, and where characters are on screen for its candidate window. The field stores
// UTF-8, so every operation converts.
// Callers: the text field widget fills the table for its focused buffer and hands it to
// qv_text_input_begin, and keeps the edited field's length limit current while it has the focus;
// on this platform no service calls it yet, so tests call it directly.
// Threads: the thread that runs the UI frame (the operations edit the buffer like key input).
// Errors: a replacement or marked text is cut between characters where it would take the content
// past the field's length limit, as a paste is; one that would grow the content past the buffer's
// maximum capacity is refused whole and leaves the text, caret and marks unchanged.
// Never: leaves a caret, selection or composition inside a code point or outside the content;
// cuts inserted text inside a code point.
#pragma once

#include "engine/ui/ui_text_buffer.h"

struct UITextRect {
    f32 x, y, width, height;  // UI pixels
};

// What the operations edit: the focused field's buffer and the bytes its content may reach by
// editing (0 = no limit), which the buffer itself does not carry.
struct UITextEditTarget {
    UITextBuffer* buf;
    u32 max_length;
};

// In slot order. Positions are UTF-16 code-unit indices; a pair of them may come in either order.
struct ui_text_edit_ops {
    void* user;  // the UITextEditTarget
    u32 (*length)(void* user);
    // The units between start and end into out, cut to capacity; the count written.
    u32 (*get_text)(void* user, u32 start, u32 end, u16* out, u32 capacity);
    // The caret goes after the inserted text; selection and composition are cleared.
    void (*replace)(void* user, u32 start, u32 end, const u16* units, u32 count);
    // The selection, or the caret twice, the smaller index first.
    void (*get_selection)(void* user, u32* start, u32* end);
    // Equal positions clear the selection.
    void (*set_selection)(void* user, u32 anchor, u32 caret);
    // Replaces the composition (else the selection) with the text, which becomes the composition
    // (none when empty); the selection is given within the new text.
    void (*set_marked_text)(void* user, const u16* units, u32 count, u32 selection_start, u32 selection_end);
    // 1 with the composition range, 0 when there is none.
    u32 (*get_marked_range)(void* user, u32* start, u32* end);
    void (*unmark)(void* user);
    // {x of the index on its line, line top, 2, line height}; zeros before the field was laid out.
    UITextRect (*caret_rect)(void* user, u32 index);
    // The first rectangle of range_rects, or zeros.
    UITextRect (*first_rect)(void* user, u32 start, u32 end);
    // One rectangle per line the range covers, at most capacity; the count.
    u32 (*range_rects)(void* user, u32 start, u32 end, UITextRect* out, u32 capacity);
    // The index nearest to a point; 0 before the field was laid out.
    u32 (*index_at_point)(void* user, f32 x, f32 y);
};

// The table over a target, which must outlive the table's use.
void ui_text_edit_ops_fill(ui_text_edit_ops* ops, UITextEditTarget* target);

// Replaces the bytes [position, end) (clamped to the content) with `count` bytes; returns the
// offset just after them, or -1 when the content would pass the maximum capacity or the buffer
// cannot grow (nothing changes then).
i32 ui_text_splice(UITextBuffer* buf, i32 position, i32 end, const char* bytes, u32 count);
