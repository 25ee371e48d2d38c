// ui_text_input.cpp: the text-input bridge over a text buffer: UTF-16 views of the content,
// selection and composition, and rectangles from the buffer's text-input anchor.
#include "engine/ui/ui_text_input.h"

#include <math.h>

#include "engine/ui/ui_font.h"
#include "engine/ui/ui_system.h"
#include "lib/thread_context.h"
#include "lib/utf8.h"

static UITextBuffer* tb(void* value) {
    return (UITextBuffer*)value;
}

static const char* tb_text(const UITextBuffer* b) {
    return b->content.data ? (const char*)b->content.data : "";
}

static i32 tb_offset(const UITextBuffer* b, u32 index) {
    return (i32)utf8_offset_of_utf16_index(tb_text(b), b->content.length, index);
}

static u32 tb_index(const UITextBuffer* b, i32 offset) {
    return utf8_utf16_index_of_offset(tb_text(b), b->content.length, (u32)(offset < 0 ? 0 : offset));
}

// Width in points of the displayed bytes [from, to) with the anchor's font.
static f32 tb_width(UITextBuffer* b, i32 from, i32 to) {
    if (!b->input_ui || to <= from) return 0;
    String shown = ui_text_buffer_display_range(b, from, to);
    Weave_TextElementConfig config = {};
    config.fontId = (u16)b->input_font;
    config.fontSize = b->input_font_size;
    config.letterSpacing = b->letter_spacing;
    Weave_StringSlice slice = {(i32)shown.len, shown.value, shown.value};
    return ui_measure_text_callback(slice, &config, b->input_ui).width;
}

static u32 bridge_length(void* value) {
    UITextBuffer* b = tb(value);
    return tb_index(b, (i32)b->content.length);
}

static u32 bridge_text(void* value, u32 start, u32 end, u16* out, u32 capacity) {
    UITextBuffer* b = tb(value);
    i32 from = tb_offset(b, start), to = tb_offset(b, end);
    if (to <= from) return 0;
    return utf8_to_utf16(tb_text(b) + from, (u32)(to - from), out, capacity);
}

// Inserts UTF-16 units at the caret (converted; unpaired surrogates become U+FFFD).
static void insert_units(UITextBuffer* b, const u16* units, u32 count) {
    if (!count) return;
    Arena* arena = thread_temp_arena();
    TempScope scope = temp_scope_begin(arena);
    u32 capacity = count * 3 + 4;
    char* bytes = (char*)arena_push(arena, capacity, 1, 0);
    u32 n = utf16_to_utf8(units, count, bytes, capacity);
    ui_text_buffer_insert(b, bytes, n, 0);
    temp_scope_end(scope);
}

static void bridge_replace(void* value, u32 start, u32 end, const u16* units, u32 count) {
    UITextBuffer* b = tb(value);
    i32 from = tb_offset(b, start), to = tb_offset(b, end);
    if (to < from) to = from;
    ui_text_buffer_delete_range(b, from, to);
    b->caret = from;
    b->anchor = -1;
    insert_units(b, units, count);
    b->anchor = -1;
    b->composition_start = b->composition_end = -1;
}

static void bridge_selection(void* value, u32* start, u32* end) {
    UITextBuffer* b = tb(value);
    i32 lo = b->caret, hi = b->caret;
    if (ui_text_buffer_has_selection(b)) {
        lo = ui_text_buffer_selection_start(b);
        hi = ui_text_buffer_selection_end(b);
    }
    *start = tb_index(b, lo);
    *end = tb_index(b, hi);
}

static void bridge_set_selection(void* value, u32 anchor, u32 caret) {
    UITextBuffer* b = tb(value);
    b->anchor = tb_offset(b, anchor);
    b->caret = tb_offset(b, caret);
}

static void bridge_set_composition(void* value, const u16* units, u32 count) {
    UITextBuffer* b = tb(value);
    i32 from = b->caret, to = b->caret;
    if (b->composition_start >= 0) {
        from = b->composition_start;
        to = b->composition_end;
    } else if (ui_text_buffer_has_selection(b)) {
        from = ui_text_buffer_selection_start(b);
        to = ui_text_buffer_selection_end(b);
    }
    i32 len = (i32)b->content.length;
    from = from < 0 ? 0 : (from > len ? len : from);
    to = to < from ? from : (to > len ? len : to);
    ui_text_buffer_delete_range(b, from, to);
    b->caret = from;
    b->anchor = -1;
    insert_units(b, units, count);
    b->composition_start = count ? from : -1;
    b->composition_end = count ? b->caret : -1;
}

static u32 bridge_composition(void* value, u32* start, u32* end) {
    UITextBuffer* b = tb(value);
    if (b->composition_start < 0) return 0;
    *start = tb_index(b, b->composition_start);
    *end = tb_index(b, b->composition_end);
    return 1;
}

static void bridge_end_composition(void* value) {
    tb(value)->composition_start = tb(value)->composition_end = -1;
}

// Line number and line start of a byte offset ('\n' separates lines).
static i32 line_of(const UITextBuffer* b, i32 offset, i32* line_start) {
    const char* t = tb_text(b);
    i32 line = 0, start = 0;
    for (i32 i = 0; i < offset && i < (i32)b->content.length; i++) {
        if (t[i] == '\n') {
            line++;
            start = i + 1;
        }
    }
    *line_start = start;
    return line;
}

static UITextRect caret_at(UITextBuffer* b, i32 offset) {
    i32 start;
    i32 line = line_of(b, offset, &start);
    f32 x = b->input_x - b->scroll_x + tb_width(b, start, offset);
    f32 y = b->input_y - b->scroll_y + (f32)line * b->input_line_height;
    return {x, y, 2, b->input_line_height};
}

static UITextRect bridge_caret_rect(void* value, u32 index) {
    UITextBuffer* b = tb(value);
    return caret_at(b, tb_offset(b, index));
}

static u32 bridge_range_rects(void* value, u32 start, u32 end, UITextRect* out, u32 max) {
    UITextBuffer* b = tb(value);
    i32 from = tb_offset(b, start), to = tb_offset(b, end);
    const char* t = tb_text(b);
    u32 n = 0;
    while (n < max) {
        i32 line_end = from;
        while (line_end < to && t[line_end] != '\n') line_end++;
        UITextRect a = caret_at(b, from), z = caret_at(b, line_end);
        out[n++] = {a.x, a.y, z.x - a.x, a.height};
        if (line_end >= to) break;
        from = line_end + 1;
    }
    return n;
}

static UITextRect bridge_range_rect(void* value, u32 start, u32 end) {
    UITextRect rects[64];
    u32 n = bridge_range_rects(value, start, end, rects, 64);
    UITextRect r = rects[0];
    for (u32 i = 1; i < n; i++) {
        f32 x0 = fminf(r.x, rects[i].x), y0 = fminf(r.y, rects[i].y);
        f32 x1 = fmaxf(r.x + r.width, rects[i].x + rects[i].width);
        f32 y1 = fmaxf(r.y + r.height, rects[i].y + rects[i].height);
        r = {x0, y0, x1 - x0, y1 - y0};
    }
    return r;
}

static u32 bridge_index_at_point(void* value, f32 x, f32 y) {
    UITextBuffer* b = tb(value);
    const char* t = tb_text(b);
    i32 len = (i32)b->content.length;
    i32 lines = 1;
    for (i32 i = 0; i < len; i++) lines += t[i] == '\n';
    i32 line = b->input_line_height > 0 ? (i32)floorf((y - b->input_y + b->scroll_y) / b->input_line_height) : 0;
    line = line < 0 ? 0 : (line >= lines ? lines - 1 : line);
    i32 start = 0;
    for (i32 i = 0, l = 0; i < len && l < line; i++) {
        if (t[i] == '\n') {
            l++;
            start = i + 1;
        }
    }
    i32 end = start;
    while (end < len && t[end] != '\n') end++;
    f32 want = x - b->input_x + b->scroll_x;
    i32 best = start;
    f32 best_distance = fabsf(want);
    for (i32 at = start; at < end;) {
        at = ui_text_next_offset(t, len, at);
        if (at > end) at = end;
        f32 d = fabsf(want - tb_width(b, start, at));
        if (d < best_distance) {
            best_distance = d;
            best = at;
        }
    }
    return tb_index(b, best);
}

void ui_text_buffer_input_bridge(UITextInputBridge* table, UITextBuffer* value) {
    table->value = value;
    table->utf16_length = bridge_length;
    table->text_range = bridge_text;
    table->replace_range = bridge_replace;
    table->selection = bridge_selection;
    table->set_selection = bridge_set_selection;
    table->set_composition = bridge_set_composition;
    table->composition = bridge_composition;
    table->end_composition = bridge_end_composition;
    table->caret_rect = bridge_caret_rect;
    table->range_rect = bridge_range_rect;
    table->range_rects = bridge_range_rects;
    table->index_at_point = bridge_index_at_point;
}
