// Editable text buffers: content, caret, selection, focus fields, masked display and boundaries.
#include "engine/ui/ui_text_buffer.h"

#include <string.h>

#include "lib/utf8.h"

// Grows a byte array to hold n bytes; false when its maximum capacity or the allocator refuses.
static bool bytes_reserve(UITextBytes* a, u32 n, u32 zero) {
    if (a->capacity >= n) return true;
    u64 cap = a->capacity ? (u64)a->capacity * 2 : 8;
    while (cap < n) cap *= 2;
    if (a->max_capacity && cap > a->max_capacity) cap = a->max_capacity;
    if (cap < n || cap > 0xFFFFFFFFull || !a->allocator) return false;
    Allocator* al = a->allocator;
    u8* data = a->data ? (u8*)al->realloc(al->user, a->data, cap, zero) : (u8*)al->alloc(al->user, cap, 16, zero);
    if (!data) return false;
    a->data = data;
    a->capacity = (u32)cap;
    return true;
}

static void reset_gestures(UITextBuffer* buf) {
    buf->pointer_down = 0;
    buf->scroll_x = 0;
    buf->long_press = 0;
    buf->drag_mode = 0;
    buf->click_count = 0;
    buf->loupe = 0;
    buf->repeat_key = -1;
    buf->composition_start = -1;
    buf->composition_end = -1;
}

void ui_text_buffer_init(UITextBuffer* buf, Allocator* allocator, u32 capacity) {
    if (!buf) return;
    memset(buf, 0, sizeof *buf);
    buf->content.allocator = allocator;
    u32 cap = capacity ? capacity : 64;
    if (allocator) {
        buf->content.data = (u8*)allocator->alloc(allocator->user, cap, 16, 1);
        if (buf->content.data) buf->content.capacity = cap;
    }
    buf->anchor = -1;
    buf->composition_start = -1;
    buf->composition_end = -1;
}

void ui_text_buffer_set(UITextBuffer* buf, const char* bytes, u32 length) {
    if (!buf || !bytes_reserve(&buf->content, length, 0)) return;
    if (length) memmove(buf->content.data, bytes, length);
    buf->content.length = length;
    buf->caret = (i32)length;
    buf->anchor = -1;
}

String ui_text_buffer_view(const UITextBuffer* buf) {
    if (!buf || !buf->content.data) return String{"", 0};
    return String{(const char*)buf->content.data, buf->content.length};
}

void ui_text_buffer_free(UITextBuffer* buf) {
    if (!buf) return;
    UITextBytes* arrays[2] = {&buf->content, &buf->mask};
    for (UITextBytes* a : arrays) {
        if (a->data && a->allocator && a->allocator->free) a->allocator->free(a->allocator->user, a->data);
        a->data = nullptr;
        a->capacity = 0;
        a->length = 0;
    }
    if (buf->lines.data && buf->lines.allocator && buf->lines.allocator->free) {
        buf->lines.allocator->free(buf->lines.allocator->user, buf->lines.data);
    }
    buf->lines.data = nullptr;
    buf->lines.capacity = 0;
    buf->lines.count = 0;
}

u32 ui_text_buffer_insert_codepoint(UITextBuffer* buf, u32 codepoint, u32 max_len) {
    if (!buf) return 0;
    char enc[4];
    u32 n = utf8_encode(codepoint, enc);
    if (n == 0) return 1;  // surrogates and values above U+10FFFF are dropped, not refused
    u32 len = buf->content.length;
    if (max_len && len + n > max_len) return 0;
    if (!bytes_reserve(&buf->content, len + n, 0)) return 0;
    i32 caret = buf->caret < 0 ? 0 : (buf->caret > (i32)len ? (i32)len : buf->caret);
    u8* d = buf->content.data;
    memmove(d + caret + n, d + caret, len - (u32)caret);
    memcpy(d + caret, enc, n);
    buf->content.length = len + n;
    buf->caret = caret + (i32)n;
    return 1;
}

void ui_text_buffer_insert(UITextBuffer* buf, const char* bytes, u32 length, u32 max_len) {
    if (!buf) return;
    ui_text_buffer_delete_selection(buf);
    for (u32 pos = 0; pos < length;) {
        i32 cp;
        u32 step = utf8_decode(bytes, length, pos, &cp);
        if (!ui_text_buffer_insert_codepoint(buf, cp < 0 ? 0xFFFDu : (u32)cp, max_len)) break;
        pos += step;
    }
}

void ui_text_buffer_delete_range(UITextBuffer* buf, i32 from, i32 to) {
    if (!buf) return;
    i32 len = (i32)buf->content.length;
    if (from < 0) from = 0;
    if (to > len) to = len;
    if (from >= to) return;
    u8* d = buf->content.data;
    memmove(d + from, d + to, (size_t)(len - to));
    buf->content.length = (u32)(len - (to - from));
}

u32 ui_text_buffer_has_selection(const UITextBuffer* buf) {
    return buf && buf->anchor >= 0 && buf->anchor != buf->caret;
}

i32 ui_text_buffer_selection_start(const UITextBuffer* buf) {
    if (!ui_text_buffer_has_selection(buf)) return -1;
    return buf->anchor < buf->caret ? buf->anchor : buf->caret;
}

i32 ui_text_buffer_selection_end(const UITextBuffer* buf) {
    if (!ui_text_buffer_has_selection(buf)) return -1;
    return buf->anchor > buf->caret ? buf->anchor : buf->caret;
}

void ui_text_buffer_clear_selection(UITextBuffer* buf) {
    if (buf) buf->anchor = -1;
}

void ui_text_buffer_delete_selection(UITextBuffer* buf) {
    if (!ui_text_buffer_has_selection(buf)) return;
    i32 lo = ui_text_buffer_selection_start(buf);
    ui_text_buffer_delete_range(buf, lo, ui_text_buffer_selection_end(buf));
    buf->caret = lo;
    buf->anchor = -1;
}

void ui_text_buffer_focus(UITextBuffer* buf, u32 id) {
    if (!buf) return;
    buf->focus_id = id;
    buf->focus_claim = 1;
    buf->caret = (i32)buf->content.length;
    buf->anchor = -1;
    reset_gestures(buf);
    buf->repeat_time = 0;
    buf->repeat_acc = 0;
}

void ui_text_buffer_focus_empty(UITextBuffer* buf, u32 id) {
    if (!buf) return;
    buf->content.length = 0;
    ui_text_buffer_focus(buf, id);
}

void ui_text_buffer_blur(UITextBuffer* buf) {
    if (!buf) return;
    buf->focus_id = 0;
    buf->focus_claim = 0;
    reset_gestures(buf);
}

u32 ui_text_buffer_is_focused(const UITextBuffer* buf, u32 id) {
    return buf && id != 0 && buf->focus_id == id;
}

f32 ui_text_buffer_caret_alpha(UITextBuffer* buf, f32 dt) {
    if (!buf) return 1.0f;
    if (buf->caret != buf->blink_caret) {
        buf->blink_phase = 0;
        buf->blink_caret = buf->caret;
    }
    buf->blink_phase += dt;
    if (buf->blink_phase >= 1.0f) buf->blink_phase -= 1.0f;
    if (buf->pointer_down || buf->long_press) return 1.0f;
    f32 p = buf->blink_phase;
    if (p < 0.4f) return 1.0f;
    if (p < 0.5f) return 1.0f - (p - 0.4f) * 10.0f;
    if (p < 0.9f) return 0.0f;
    return (p - 0.9f) * 10.0f;
}

String ui_text_buffer_display_range(UITextBuffer* buf, i32 from, i32 to) {
    if (!buf) return String{"", 0};
    i32 len = (i32)buf->content.length;
    if (to > len) to = len;
    if (to < 0) to = 0;
    if (from > to) from = to;
    if (from < 0) from = 0;
    const char* text = (const char*)buf->content.data;
    if (!buf->masked) return String{text ? text + from : "", (u32)(to - from)};
    if (!buf->mask.data) {
        buf->mask.allocator = buf->content.allocator;
        if (!bytes_reserve(&buf->mask, 32, 1)) return String{"", 0};
    }
    u32 stars = utf8_count(text, (u32)len);
    if (!bytes_reserve(&buf->mask, stars, 1)) return String{"", 0};
    while (buf->mask.length < stars) buf->mask.data[buf->mask.length++] = '*';
    u32 start = utf8_count(text, (u32)from);
    return String{(const char*)buf->mask.data + start, utf8_count(text + from, (u32)(to - from))};
}

u32 ui_text_char_accepted(u32 cp) {
    if (cp >= 0x20 && cp <= 0x7E) return 1;
    return cp >= 0xA0 && !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
}

u32 ui_text_is_word_char(i32 cp) {
    if (cp < 0) return 0;
    if (cp < 0x80) return char_is_digit((char)cp) || char_is_alpha((char)cp) || cp == '_';
    static const i32 ranges[][2] = {{0xA0, 0xA0},     {0xFEFF, 0xFEFF}, {0xFF01, 0xFF0F}, {0xFF1A, 0xFF20},
                                    {0x2000, 0x206F}, {0x3000, 0x303F}, {0xFE30, 0xFE4F}};
    for (const auto& r : ranges) {
        if (cp >= r[0] && cp <= r[1]) return 0;
    }
    return 1;
}

i32 ui_text_snap_offset(const char* text, i32 length, i32 offset) {
    if (offset >= length) return length;
    if (offset <= 0) return 0;
    i32 p = offset;
    for (i32 k = 0; k < 3 && p > 0 && utf8_is_continuation((u8)text[p]); k++) p--;
    if (p == offset) return offset;
    i32 cp;
    u32 n = utf8_decode(text, (u32)length, (u32)p, &cp);
    return p + (i32)n > offset ? p : offset;
}

i32 ui_text_prev_offset(const char* text, i32 length, i32 offset) {
    if (offset <= 0) return 0;
    if (offset > length) offset = length;
    i32 p = (i32)utf8_prev(text, (u32)offset);
    i32 cp;
    u32 n = utf8_decode(text, (u32)length, (u32)p, &cp);
    return p + (i32)n == offset ? p : offset - 1;
}

i32 ui_text_next_offset(const char* text, i32 length, i32 offset) {
    if (offset < 0) offset = 0;
    if (offset >= length) return length;
    i32 cp;
    return offset + (i32)utf8_decode(text, (u32)length, (u32)offset, &cp);
}

i32 ui_text_mid_offset(const char* text, i32 length, i32 from, i32 to) {
    i32 mid = ui_text_snap_offset(text, length, from + (to - from) / 2);
    return mid > from ? mid : ui_text_next_offset(text, length, from);
}

u32 ui_text_buffer_word_at(const UITextBuffer* buf, i32 offset, u32 after) {
    if (!buf) return 0;
    const char* text = (const char*)buf->content.data;
    i32 len = (i32)buf->content.length;
    i32 at = after ? offset : ui_text_prev_offset(text, len, offset);
    if (at < 0 || at >= len || (!after && offset <= 0)) return 0;
    i32 cp;
    utf8_decode(text, (u32)len, (u32)at, &cp);
    return ui_text_is_word_char(cp);
}

i32 ui_text_buffer_word_start(const UITextBuffer* buf, i32 offset) {
    if (!buf) return 0;
    const char* text = (const char*)buf->content.data;
    i32 len = (i32)buf->content.length;
    i32 p = offset < 0 ? 0 : (offset > len ? len : offset);
    while (p > 0 && !ui_text_buffer_word_at(buf, p, 0)) p = ui_text_prev_offset(text, len, p);
    while (p > 0 && ui_text_buffer_word_at(buf, p, 0)) p = ui_text_prev_offset(text, len, p);
    return p;
}

i32 ui_text_buffer_word_end(const UITextBuffer* buf, i32 offset) {
    if (!buf) return 0;
    const char* text = (const char*)buf->content.data;
    i32 len = (i32)buf->content.length;
    i32 p = offset < 0 ? 0 : (offset > len ? len : offset);
    while (p < len && !ui_text_buffer_word_at(buf, p, 1)) p = ui_text_next_offset(text, len, p);
    while (p < len && ui_text_buffer_word_at(buf, p, 1)) p = ui_text_next_offset(text, len, p);
    return p;
}

i32 ui_text_buffer_nearest_word_edge(const UITextBuffer* buf, i32 offset) {
    if (!buf) return 0;
    const char* text = (const char*)buf->content.data;
    i32 len = (i32)buf->content.length;
    if (offset <= 0) return 0;
    if (offset >= len) return len;
    i32 start = offset;
    while (start > 0 && ui_text_buffer_word_at(buf, start, 0)) start = ui_text_prev_offset(text, len, start);
    i32 end = offset;
    while (end < len && ui_text_buffer_word_at(buf, end, 1)) end = ui_text_next_offset(text, len, end);
    if (start == end) return offset;
    u32 to_end = utf8_count(text + offset, (u32)(end - offset));
    u32 to_start = utf8_count(text + start, (u32)(offset - start));
    return to_end < to_start ? end : start;
}

void ui_text_buffer_line_bounds(const UITextBuffer* buf, i32 offset, u32 multiline, i32* out_start, i32* out_end) {
    if (!buf) return;
    i32 len = (i32)buf->content.length;
    const char* text = (const char*)buf->content.data;
    if (!multiline) {
        *out_start = 0;
        *out_end = len;
        return;
    }
    i32 p = offset < 0 ? 0 : (offset > len ? len : offset);
    i32 s = p;
    while (s > 0 && text[s - 1] != '\n') s--;
    i32 e = p;
    while (e < len && text[e] != '\n') e++;
    *out_start = s;
    *out_end = e;
}
