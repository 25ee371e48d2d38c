// ui_text_input.cpp: the text editing operations over a text buffer: UTF-16 views of the content,
// the one splice that replacements and marked text share, and rectangles from the field's layout.
#include "engine/ui/ui_text_input.h"

#include <string.h>

#include "engine/ui/ui_text_layout.h"
#include "lib/thread_context.h"
#include "lib/utf8.h"

// Translates between the UTF-16 indices of a text service and the byte offsets of the buffer,
// edits the content, and answers geometry queries from the laid-out lines. Each operation gets its
// target back as the untyped user pointer, converts the indices, works in bytes and converts any
// position it returns. Edits run through tb_splice_units, which applies the length limit, and then
// ui_text_splice, which moves the bytes. Neither touches caret, anchor or composition, so the
// calling operation sets them once the splice has succeeded. Geometry depends on the input anchor
// fields and the scroll, and yields zeros while input_ui is null.
static UITextBuffer* tb(void* user) {
    return ((UITextEditTarget*)user)->buf;
}

static const char* tb_text(const UITextBuffer* b) {
    return b->content.data ? (const char*)b->content.data : "";
}

// With "aé" as content, index 2 is byte offset 3, because é is one UTF-16 unit but two bytes.
static i32 tb_offset(const UITextBuffer* b, u32 index) {
    return (i32)utf8_offset_of_utf16_index(tb_text(b), b->content.length, index);
}

// A negative offset (-1 means none) counts as 0; cast directly it would become a huge unsigned
// value.
static u32 tb_index(const UITextBuffer* b, i32 offset) {
    return utf8_utf16_index_of_offset(tb_text(b), b->content.length, (u32)(offset < 0 ? 0 : offset));
}

// The end is clamped first and the position then against it, so a reversed range becomes an empty
// one: 5 to 2 inserts at 2. The bytes must not point into the content, which may be reallocated
// and shifted before they are copied.
i32 ui_text_splice(UITextBuffer* b, i32 position, i32 end, const char* bytes, u32 count) {
    UITextBytes* c = &b->content;
    i32 len = (i32)c->length;
    end = end < 0 ? 0 : (end > len ? len : end);
    position = position < 0 ? 0 : (position > end ? end : position);
    // Summed in 64 bits so that a large count cannot wrap past the maximum check. Replacing [2, 5)
    // of 10 bytes with 4 gives 11.
    u64 length = (u64)len - (u64)(end - position) + count;
    // Cutting the text to the maximum could end it inside a code point: refuse it whole.
    if (c->max_capacity && length > c->max_capacity) return -1;
    // Growing comes before any byte moves, so a refusal leaves the content intact.
    if (!ui_text_bytes_reserve(c, length, 0)) return -1;
    // The tail's old and new places can overlap, hence memmove; in the example above [5, 10) moves
    // to 6.
    memmove(c->data + position + count, c->data + end, (u64)(len - end));
    if (count) memcpy(c->data + position, bytes, count);
    c->length = (u32)length;
    return position + (i32)count;
}

// Splices UTF-16 units (unpaired surrogates become U+FFFD) over [from, to) of the content (both
// within it), keeping the whole characters that fit the target's length limit; the offset after
// them, or -1 when refused. `converted` receives the inserted byte count.
static i32 tb_splice_units(void* user, i32 from, i32 to, const u16* units, u32 count, u32* converted) {
    UITextBuffer* b = tb(user);
    // The content may grow while the scope is open, so the arena behind its allocator is passed
    // along: growth placed in the scratch arena would be lost when the scope ends.
    Arena* arena = temp_arena_get(b->content.allocator ? (Arena*)b->content.allocator->user : nullptr);
    TempScope scope = temp_scope_begin(arena);
    // One unit becomes at most 3 bytes, and a surrogate pair 4 for its two units.
    u32 capacity = 4 * count + 1;
    char* bytes = (char*)arena_push(arena, capacity, 1, 0);
    u32 n = count ? utf16_to_utf8(units, count, bytes, capacity) : 0;
    u32 max_length = ((UITextEditTarget*)user)->max_length;
    if (max_length) {
        // A content already past the limit (set by its owner) takes nothing, as typing into it does.
        u32 kept = b->content.length - (u32)(to - from);
        // With a limit of 10, 8 bytes of content and 3 of them replaced, 5 are kept and 5 may be
        // added; "ééé" (6 bytes) is cut to 4.
        n = kept < max_length ? utf8_cut(bytes, n, max_length - kept) : 0;
    }
    // The range is removed even when the limit leaves n at 0. The scratch bytes must live until
    // this copy is done.
    i32 after = ui_text_splice(b, from, to, bytes, n);
    temp_scope_end(scope);
    *converted = n;
    return after;
}

static u32 op_length(void* user) {
    UITextBuffer* b = tb(user);
    return tb_index(b, (i32)b->content.length);
}

static u32 op_get_text(void* user, u32 start, u32 end, u16* out, u32 capacity) {
    UITextBuffer* b = tb(user);
    i32 from = tb_offset(b, start), to = tb_offset(b, end);
    if (to < from) {
        i32 t = from;
        from = to, to = t;
    }
    if (to == from) return 0;
    u32 needed = utf8_to_utf16(tb_text(b) + from, (u32)(to - from), out, capacity);
    // The conversion can report more units than the output holds.
    return needed < capacity ? needed : capacity;
}

static void op_replace(void* user, u32 start, u32 end, const u16* units, u32 count) {
    UITextBuffer* b = tb(user);
    i32 from = tb_offset(b, start), to = tb_offset(b, end);
    if (to < from) {
        i32 t = from;
        from = to, to = t;
    }
    u32 n;
    i32 after = tb_splice_units(user, from, to, units, count, &n);
    if (after < 0) return;
    b->caret = after;
    b->anchor = -1;
    b->composition_start = b->composition_end = -1;
}

// Which end the caret is on is not reported.
static void op_get_selection(void* user, u32* start, u32* end) {
    UITextBuffer* b = tb(user);
    i32 lo = b->caret, hi = b->caret;
    if (ui_text_buffer_has_selection(b)) {
        lo = ui_text_buffer_selection_start(b);
        hi = ui_text_buffer_selection_end(b);
    }
    *start = tb_index(b, lo);
    *end = tb_index(b, hi);
}

static void op_set_selection(void* user, u32 anchor, u32 caret) {
    UITextBuffer* b = tb(user);
    b->caret = tb_offset(b, caret);
    i32 a = tb_offset(b, anchor);
    // Compared as byte offsets, after conversion, so different indices that land on one offset
    // also leave no selection.
    b->anchor = a == b->caret ? -1 : a;
}

// An empty or reversed range counts as no composition, just as -1 does.
static u32 tb_composition_valid(const UITextBuffer* b) {
    return b->composition_start >= 0 && b->composition_start < b->composition_end;
}

// Successive calls rewrite the same range: marking "k" at caret 3 gives [3, 4), and "ka" after it
// replaces that and gives [3, 5).
static void op_set_marked_text(void* user, const u16* units, u32 count, u32 sel_start, u32 sel_end) {
    UITextBuffer* b = tb(user);
    i32 from = b->caret, to = b->caret;
    if (tb_composition_valid(b)) {
        from = b->composition_start;
        to = b->composition_end;
    } else if (ui_text_buffer_has_selection(b)) {
        from = ui_text_buffer_selection_start(b);
        to = ui_text_buffer_selection_end(b);
    }
    i32 len = (i32)b->content.length;
    // tb_splice_units subtracts these offsets unclamped, and from is reused below, so both must be
    // ordered and inside the content here.
    to = to < 0 ? 0 : (to > len ? len : to);
    from = from < 0 ? 0 : (from > to ? to : from);
    u32 n;
    if (tb_splice_units(user, from, to, units, count, &n) < 0) return;
    // Built from the bytes really inserted, which the length limit may have shortened.
    b->composition_start = n ? from : -1;
    b->composition_end = n ? from + (i32)n : -1;
    // The selection within the new text, as byte offsets of that text.
    const char* inserted = tb_text(b) + from;
    // Indices count from the start of the new text: with from at 5 and "éa" inserted, a sel_end of
    // 1 puts the caret at 7.
    i32 caret = (i32)utf8_offset_of_utf16_index(inserted, n, sel_end);
    i32 anchor = (i32)utf8_offset_of_utf16_index(inserted, n, sel_start);
    b->caret = from + caret;
    b->anchor = sel_start == sel_end ? -1 : from + anchor;
}

static u32 op_get_marked_range(void* user, u32* start, u32* end) {
    UITextBuffer* b = tb(user);
    if (!tb_composition_valid(b)) return 0;
    *start = tb_index(b, b->composition_start);
    *end = tb_index(b, b->composition_end);
    return 1;
}

// The composed text, caret and selection stay as they are; just the marking goes.
static void op_unmark(void* user) {
    tb(user)->composition_start = tb(user)->composition_end = -1;
}

// Line and x (field pixels, before the origin and scroll) of a byte offset.
static void tb_position(UITextBuffer* b, i32 offset, i32* line, f32* x) {
    ui_text_buffer_caret_position(b, b->input_ui, b->input_font, b->input_font_size, offset, line, x);
}

static UITextRect tb_rect(const UITextBuffer* b, i32 line, f32 x0, f32 x1) {
    return {x0 + b->input_x - b->scroll_x, (f32)line * b->input_line_height + b->input_y - b->scroll_y, x1 - x0,
            b->input_line_height};
}

static UITextRect op_caret_rect(void* user, u32 index) {
    UITextBuffer* b = tb(user);
    if (!b->input_ui) return {};
    i32 line;
    f32 x;
    tb_position(b, tb_offset(b, index), &line, &x);
    return tb_rect(b, line, x, x + 2);
}

static u32 op_range_rects(void* user, u32 start, u32 end, UITextRect* out, u32 capacity) {
    UITextBuffer* b = tb(user);
    if (!b->input_ui) return 0;
    i32 from = tb_offset(b, start), to = tb_offset(b, end);
    if (to < from) {
        i32 t = from;
        from = to, to = t;
    }
    i32 first_line, last_line;
    f32 first_x, last_x;
    tb_position(b, from, &first_line, &first_x);
    tb_position(b, to, &last_line, &last_x);
    u32 n = 0;
    for (i32 k = first_line; k <= last_line && k < (i32)b->lines.count && n < capacity; k++) {
        const UITextLine* line = &b->lines.data[k];
        f32 left = k == first_line ? first_x : line->x;
        f32 right = k == last_line ? last_x : line->x + line->width;
        // Empty lines and collapsed ranges add nothing, so the count can be below the number of
        // lines spanned.
        if (right > left) out[n++] = tb_rect(b, k, left, right);
    }
    return n;
}

static UITextRect op_first_rect(void* user, u32 start, u32 end) {
    UITextRect r = {};
    return op_range_rects(user, start, end, &r, 1) ? r : UITextRect{};
}

static u32 op_index_at_point(void* user, f32 x, f32 y) {
    UITextBuffer* b = tb(user);
    if (!b->input_ui) return 0;
    // Undoes the shift of tb_rect: the origin is subtracted and the scroll added.
    i32 at = ui_text_buffer_hit(b, b->input_ui, b->input_font, b->input_font_size, x - b->input_x + b->scroll_x,
                                y - b->input_y + b->scroll_y, b->input_line_height);
    return tb_index(b, at);
}

// Operations read the buffer and limit through the target on each call, so changing those needs no
// refill.
void ui_text_edit_ops_fill(ui_text_edit_ops* ops, UITextEditTarget* target) {
    ops->user = target;
    ops->length = op_length;
    ops->get_text = op_get_text;
    ops->replace = op_replace;
    ops->get_selection = op_get_selection;
    ops->set_selection = op_set_selection;
    ops->set_marked_text = op_set_marked_text;
    ops->get_marked_range = op_get_marked_range;
    ops->unmark = op_unmark;
    ops->caret_rect = op_caret_rect;
    ops->first_rect = op_first_rect;
    ops->range_rects = op_range_rects;
    ops->index_at_point = op_index_at_point;
}
