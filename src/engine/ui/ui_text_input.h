// ui_text_input.h: the text-input bridge of an editable text buffer: a table of the operations a
// platform text-input service (composition, candidate windows) would call, in UTF-16 units, with
// rectangles in window points taken from the buffer's text-input anchor.
// Callers: the text field widget (fills a bridge for its focused buffer); no platform service of
// this system consumes it yet.
// Threads: the thread that runs the UI frame.
// Never: leaves a composition range or selection outside the content.
#pragma once

#include "engine/ui/ui_text_buffer.h"

struct UITextRect {
    f32 x, y, width, height;  // window points
};

struct UITextInputBridge {
    void* value;  // the UITextBuffer
    u32 (*utf16_length)(void* value);
    // The units of [start, end) into out (at most capacity); the count written.
    u32 (*text_range)(void* value, u32 start, u32 end, u16* out, u32 capacity);
    // Replaces [start, end) with the units; the caret after them, selection and composition cleared.
    void (*replace_range)(void* value, u32 start, u32 end, const u16* units, u32 count);
    void (*selection)(void* value, u32* start, u32* end);
    void (*set_selection)(void* value, u32 anchor, u32 caret);
    // Replaces the composition range (else the selection) and marks the inserted units as the
    // composition.
    void (*set_composition)(void* value, const u16* units, u32 count);
    u32 (*composition)(void* value, u32* start, u32* end);  // 0 when none
    void (*end_composition)(void* value);
    UITextRect (*caret_rect)(void* value, u32 index);
    UITextRect (*range_rect)(void* value, u32 start, u32 end);
    u32 (*range_rects)(void* value, u32 start, u32 end, UITextRect* out, u32 max);
    u32 (*index_at_point)(void* value, f32 x, f32 y);
};

void ui_text_buffer_input_bridge(UITextInputBridge* table, UITextBuffer* value);
