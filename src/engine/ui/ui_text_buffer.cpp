// Editable text buffers: content, caret, selection, focus fields, masked display and boundaries.
#include "engine/ui/ui_text_buffer.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_system.h"
#include "lib/thread_context.h"
#include "lib/utf8.h"
#include "os/os_shell.h"

// Doubling from 8 (or the capacity) keeps appends amortised; the maximum caps the doubling.
u32 ui_text_bytes_reserve(UITextBytes* a, u64 n, u32 zero) {
    // Returns 1 when `n` bytes fit, at once if they already do, so asking for 0 bytes succeeds
    // even without memory. On failure the array keeps its old data, capacity and length.
    if (a->capacity >= n) return 1;
    // Capacity 64 with 200 bytes asked for goes 128, then 256. The arithmetic is 64-bit so that
    // doubling cannot wrap before the range check below.
    u64 cap = a->capacity ? (u64)a->capacity * 2 : 8;
    while (cap < n) cap *= 2;
    if (a->max_capacity && cap > a->max_capacity) cap = a->max_capacity;
    // Tested after the cap: a maximum below `n` leaves `cap` too small and the request is refused,
    // not shortened.
    if (cap < n || cap > 0xFFFFFFFFull || !a->allocator) return 0;
    Allocator* al = a->allocator;
    u8* data = a->data ? (u8*)al->realloc(al->user, a->data, cap, zero) : (u8*)al->alloc(al->user, cap, 16, zero);
    if (!data) return 0;
    a->data = data;
    a->capacity = (u32)cap;
    return 1;
}

// Shared by gaining, giving up and losing focus, so that no drag, press or marked text carries
// over from one focus to the next.
static void reset_gestures(UITextBuffer* buf) {
    buf->pointer_down = 0;
    buf->scroll_x = 0;
    buf->long_press = 0;
    buf->drag_mode = 0;
    buf->click_count = 0;
    buf->loupe = 0;
    // With no key remembered, an edit key still held when focus arrives counts as new in
    // ui_text_buffer_key_repeat and fires at once.
    buf->repeat_key = -1;
    buf->composition_start = -1;
    buf->composition_end = -1;
}

// Overwrites the struct without freeing anything, so a buffer already in use goes through
// ui_text_buffer_free first. If the allocation fails the buffer is simply empty with capacity 0,
// and the next reserve tries again.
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

// An edit made outside the text input commits the composition: the range would no longer cover
// the marked text, and the next marked text would replace other bytes (or half a character).
static void end_composition(UITextBuffer* buf) {
    buf->composition_start = -1;
    buf->composition_end = -1;
}

// Replaces the whole content. When the bytes cannot be held, nothing changes and the caller is not
// told.
void ui_text_buffer_set(UITextBuffer* buf, const char* bytes, u32 length) {
    if (!buf || !ui_text_bytes_reserve(&buf->content, length, 0)) return;
    // memmove lets the source be a piece of this buffer's own view: such a piece is never longer
    // than the capacity, so the reserve above did not move it.
    if (length) memmove(buf->content.data, bytes, length);
    buf->content.length = length;
    buf->caret = (i32)length;
    buf->anchor = -1;
    end_composition(buf);
}

// A view into the buffer's own memory, with no terminating zero promised. Any later edit may
// change or move the bytes.
String ui_text_buffer_view(const UITextBuffer* buf) {
    if (!buf || !buf->content.data) return String{"", 0};
    return String{(const char*)buf->content.data, buf->content.length};
}

// The allocators stay set, so the buffer can grow again afterwards. Caret, anchor and focus fields
// are not touched.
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

// Inserts at the caret and leaves the anchor alone, so callers delete the selection first. A
// return of 0 means no room or no memory, which tells a loop to stop.
u32 ui_text_buffer_insert_codepoint(UITextBuffer* buf, u32 codepoint, u32 max_len) {
    if (!buf) return 0;
    char enc[4];
    u32 n = utf8_encode(codepoint, enc);
    if (n == 0) return 1;  // surrogates and values above U+10FFFF are dropped, not refused
    u32 len = buf->content.length;
    // The limit counts bytes, not characters, and 0 means none. With 6 bytes held and a limit of
    // 8, a 4-byte character is refused while a 2-byte one still fits.
    if (max_len && len + n > max_len) return 0;
    if (!ui_text_bytes_reserve(&buf->content, len + n, 0)) return 0;
    i32 caret = buf->caret < 0 ? 0 : (buf->caret > (i32)len ? (i32)len : buf->caret);
    // Read only after the reserve, which may have moved the content.
    u8* d = buf->content.data;
    // Opens the gap by shifting the tail: in "abcd" with the caret at 2, a 3-byte character moves
    // "cd" from offset 2 to 5. The ranges can overlap, hence memmove.
    memmove(d + caret + n, d + caret, len - (u32)caret);
    memcpy(d + caret, enc, n);
    buf->content.length = len + n;
    buf->caret = caret + (i32)n;
    end_composition(buf);
    return 1;
}

// Inserts as many whole characters as fit, each invalid sequence becoming U+FFFD. `bytes` must not
// point into this buffer, since the deletion and each insertion shift or move its content.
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

// Removes the bytes from `from` up to but not including `to`. Caret and anchor are left for the
// caller to correct, and both offsets should be character boundaries or a character is cut in
// half. A reversed range is ignored, not swapped.
void ui_text_buffer_delete_range(UITextBuffer* buf, i32 from, i32 to) {
    if (!buf) return;
    i32 len = (i32)buf->content.length;
    if (from < 0) from = 0;
    if (to > len) to = len;
    if (from >= to) return;
    u8* d = buf->content.data;
    memmove(d + from, d + to, (size_t)(len - to));
    buf->content.length = (u32)(len - (to - from));
    end_composition(buf);
}

// The selection lies between anchor and caret, in either order. An anchor of -1, or one equal to
// the caret, means nothing is selected.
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
    if (!ui_text_buffer_has_selection(buf)) {
        // An anchor on the caret would become a selection once an insertion moves the caret.
        if (buf) buf->anchor = -1;
        return;
    }
    i32 lo = ui_text_buffer_selection_start(buf);
    ui_text_buffer_delete_range(buf, lo, ui_text_buffer_selection_end(buf));
    // A selection made forwards has its caret at the far end: with 2 to 6 selected, caret 6 would
    // now point past the removed text.
    buf->caret = lo;
    buf->anchor = -1;
}

void ui_text_buffer_focus(UITextBuffer* buf, u32 id) {
    if (!buf) return;
    buf->focus_id = id;
    // Without a UISystem at hand the focus slot cannot be taken here. The claim stays pending
    // until ui_text_buffer_handle_keys sees it.
    buf->focus_claim = 1;
    buf->caret = (i32)buf->content.length;
    buf->anchor = -1;
    reset_gestures(buf);
    buf->repeat_time = 0;
    buf->repeat_acc = 0;
}

void ui_text_buffer_focus_empty(UITextBuffer* buf, u32 id) {
    if (!buf) return;
    // Emptied before the focus call, which places the caret at the content's length. The memory is
    // kept for reuse.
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
    // Id 0 stands for no focus, so it must not match an unfocused buffer.
    return buf && id != 0 && buf->focus_id == id;
}

// Advances the blink by `dt`, so it belongs once in a frame. In a cycle of length 1 the caret is
// solid to 0.4, fades out to 0.5, is hidden to 0.9 and fades back in: phase 0.45 gives 0.5, and so
// does 0.95.
f32 ui_text_buffer_caret_alpha(UITextBuffer* buf, f32 dt) {
    if (!buf) return 1.0f;
    // A moved caret restarts the cycle, which keeps it visible while the user types or steps.
    if (buf->caret != buf->blink_caret) {
        buf->blink_phase = 0;
        buf->blink_caret = buf->caret;
    }
    // A frame may be longer than a cycle (after a window rested): whole cycles are dropped.
    buf->blink_phase += dt;
    // Phase 2.3 becomes 0.3.
    if (buf->blink_phase >= 1.0f) buf->blink_phase -= floorf(buf->blink_phase);
    if (buf->pointer_down || buf->long_press) return 1.0f;
    f32 p = buf->blink_phase;
    if (p < 0.4f) return 1.0f;
    if (p < 0.5f) return 1.0f - (p - 0.4f) * 10.0f;
    if (p < 0.9f) return 0.0f;
    return (p - 0.9f) * 10.0f;
}

// How long the alpha last computed will hold, so the breakpoints must match those of
// ui_text_buffer_caret_alpha. Phase 0.1 gives 0.3 and so does 0.6; during either fade the answer
// is 0, since the next frame already differs.
f32 ui_text_buffer_caret_steady(const UITextBuffer* buf) {
    if (!buf || buf->pointer_down || buf->long_press) return UI_REST_FOREVER;
    f32 p = buf->blink_phase;
    if (p < 0.4f) return 0.4f - p;
    if (p >= 0.5f && p < 0.9f) return 0.9f - p;
    return 0;
}

// Maps a byte range of the content to what is shown. The result points into the content or the
// mask, so it lasts only until that array grows or is freed.
String ui_text_buffer_display_range(UITextBuffer* buf, i32 from, i32 to) {
    if (!buf) return String{"", 0};
    i32 len = (i32)buf->content.length;
    // `to` is clamped first because `from` is then clamped against it; a reversed range comes out
    // empty.
    if (to > len) to = len;
    if (to < 0) to = 0;
    if (from > to) from = to;
    if (from < 0) from = 0;
    const char* text = (const char*)buf->content.data;
    if (!buf->masked) return String{text ? text + from : "", (u32)(to - from)};
    if (!buf->mask.data) {
        buf->mask.allocator = buf->content.allocator;
        if (!ui_text_bytes_reserve(&buf->mask, 32, 1)) return String{"", 0};
    }
    // One star per code point, not per byte. Stars are only appended, so a text that became
    // shorter uses the front of a longer mask.
    u32 stars = utf8_count(text, (u32)len);
    if (!ui_text_bytes_reserve(&buf->mask, stars, 1)) return String{"", 0};
    while (buf->mask.length < stars) buf->mask.data[buf->mask.length++] = '*';
    // Byte offsets become star offsets. For characters of 1, 2 and 3 bytes, the range 1 to 6
    // starts at star 1 and is 2 stars long.
    u32 start = utf8_count(text, (u32)from);
    return String{(const char*)buf->mask.data + start, utf8_count(text + from, (u32)(to - from))};
}

// The filter ui_text_buffer_handle_keys falls back to. It turns away control characters, so a
// newline or tab is not typed or pasted unless the caller's own filter lets it through.
u32 ui_text_char_accepted(u32 cp) {
    if (cp >= 0x20 && cp <= 0x7E) return 1;
    return cp >= 0xA0 && !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
}

// Beyond ASCII everything counts as a word character except the ranges below, so accented letters
// and ideographs join words while U+2014, a dash, splits them. A negative value, an invalid
// sequence, also splits.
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

// Moves an offset inside a character back to its start. An empty text returns before `text` is
// read, so null is fine there.
i32 ui_text_snap_offset(const char* text, i32 length, i32 offset) {
    if (offset >= length) return length;
    if (offset <= 0) return 0;
    i32 p = offset;
    // A UTF-8 character has at most three continuation bytes, so the search needs no more steps.
    for (i32 k = 0; k < 3 && p > 0 && utf8_is_continuation((u8)text[p]); k++) p--;
    if (p == offset) return offset;
    i32 cp;
    u32 n = utf8_decode(text, (u32)length, (u32)p, &cp);
    // The character found must really reach past the offset. In "a" plus a 3-byte character,
    // offset 3 steps back to 1, and 1 + 3 > 3 gives 1. With a stray continuation byte at offset 1
    // after "a", 0 + 1 is not past 1, so the offset stays.
    return p + (i32)n > offset ? p : offset;
}

i32 ui_text_prev_offset(const char* text, i32 length, i32 offset) {
    if (offset <= 0) return 0;
    if (offset > length) offset = length;
    i32 p = (i32)utf8_prev(text, (u32)offset);
    i32 cp;
    u32 n = utf8_decode(text, (u32)length, (u32)p, &cp);
    // When the sequence found does not end exactly at the offset, the bytes before it are
    // malformed and the step is a single byte.
    return p + (i32)n == offset ? p : offset - 1;
}

i32 ui_text_next_offset(const char* text, i32 length, i32 offset) {
    if (offset < 0) offset = 0;
    if (offset >= length) return length;
    i32 cp;
    return offset + (i32)utf8_decode(text, (u32)length, (u32)offset, &cp);
}

// A midpoint for bisecting a range by characters, past `from` unless that is already the end. For
// a 3-byte character at 1 to 4 the middle 2 snaps back to 1, so the next boundary, 4, is returned
// and the search still advances.
i32 ui_text_mid_offset(const char* text, i32 length, i32 from, i32 to) {
    i32 mid = ui_text_snap_offset(text, length, from + (to - from) / 2);
    return mid > from ? mid : ui_text_next_offset(text, length, from);
}

u32 ui_text_buffer_word_at(const UITextBuffer* buf, i32 offset, u32 after) {
    if (!buf) return 0;
    const char* text = (const char*)buf->content.data;
    i32 len = (i32)buf->content.length;
    i32 at = after ? offset : ui_text_prev_offset(text, len, offset);
    // ui_text_prev_offset gives 0 for offset 0, so without the last test the first character would
    // pass for the one before the start.
    if (at < 0 || at >= len || (!after && offset <= 0)) return 0;
    i32 cp;
    utf8_decode(text, (u32)len, (u32)at, &cp);
    return ui_text_is_word_char(cp);
}

// Skips separators backwards, then the word before them: in "foo  bar", offset 5 goes to 3 and
// then to 0.
i32 ui_text_buffer_word_start(const UITextBuffer* buf, i32 offset) {
    if (!buf) return 0;
    const char* text = (const char*)buf->content.data;
    i32 len = (i32)buf->content.length;
    i32 p = offset < 0 ? 0 : (offset > len ? len : offset);
    while (p > 0 && !ui_text_buffer_word_at(buf, p, 0)) p = ui_text_prev_offset(text, len, p);
    while (p > 0 && ui_text_buffer_word_at(buf, p, 0)) p = ui_text_prev_offset(text, len, p);
    return p;
}

// Mirrors ui_text_buffer_word_start and stops at the end of a word, not at the start of the next:
// in "foo  bar", offset 3 goes to 5 and then to 8.
i32 ui_text_buffer_word_end(const UITextBuffer* buf, i32 offset) {
    if (!buf) return 0;
    const char* text = (const char*)buf->content.data;
    i32 len = (i32)buf->content.length;
    i32 p = offset < 0 ? 0 : (offset > len ? len : offset);
    while (p < len && !ui_text_buffer_word_at(buf, p, 1)) p = ui_text_next_offset(text, len, p);
    while (p < len && ui_text_buffer_word_at(buf, p, 1)) p = ui_text_next_offset(text, len, p);
    return p;
}

// The run of word code points the offset lies in or at the edge of; empty (both the offset) when
// it touches none.
static void word_run(const UITextBuffer* buf, i32 offset, i32* out_start, i32* out_end) {
    const char* text = (const char*)buf->content.data;
    i32 len = (i32)buf->content.length;
    // Both searches begin at the offset itself, so an edge counts as touching: in "foo bar",
    // offset 3 yields 0 to 3.
    i32 start = offset;
    while (start > 0 && ui_text_buffer_word_at(buf, start, 0)) start = ui_text_prev_offset(text, len, start);
    i32 end = offset;
    while (end < len && ui_text_buffer_word_at(buf, end, 1)) end = ui_text_next_offset(text, len, end);
    *out_start = start;
    *out_end = end;
}

// In "foo  bar", offset 4 has a space on each side, so the result is 0 to 8. With a null buffer
// the outputs are not written.
void ui_text_buffer_word_around(const UITextBuffer* buf, i32 offset, i32* out_start, i32* out_end) {
    if (!buf) return;
    i32 len = (i32)buf->content.length;
    i32 p = offset < 0 ? 0 : (offset > len ? len : offset);
    word_run(buf, p, out_start, out_end);
    // Between words (in a run of spaces or marks) the words on both sides are taken.
    if (*out_start == *out_end) {
        *out_start = ui_text_buffer_word_start(buf, p);
        *out_end = ui_text_buffer_word_end(buf, p);
    }
}

i32 ui_text_buffer_nearest_word_edge(const UITextBuffer* buf, i32 offset) {
    if (!buf) return 0;
    const char* text = (const char*)buf->content.data;
    i32 len = (i32)buf->content.length;
    if (offset <= 0) return 0;
    if (offset >= len) return len;
    i32 start, end;
    word_run(buf, offset, &start, &end);
    // Among separators there is no word to snap to, so the offset is kept.
    if (start == end) return offset;
    // Distances are counted in code points so that multi-byte characters do not skew the choice. A
    // tie goes to the start: in "abcd", offset 2 gives 0 and offset 3 gives 4.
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
    // The newline belongs to neither bound. In "ab\ncd", offset 2 gives 0 to 2 and offset 3 gives
    // 3 to 5. Scanning bytes is enough because no multi-byte UTF-8 character contains a newline
    // byte.
    i32 p = offset < 0 ? 0 : (offset > len ? len : offset);
    i32 s = p;
    while (s > 0 && text[s - 1] != '\n') s--;
    i32 e = p;
    while (e < len && text[e] != '\n') e++;
    *out_start = s;
    *out_end = e;
}

// ---- Focus slot and keyboard editing ----

void ui_text_buffer_focus_in(UITextBuffer* buf, UISystem* ui, u32 id) {
    if (!buf) return;
    ui_text_buffer_focus(buf, id);
    if (!ui) return;
    ui->focused_buffer = buf;
    // The slot is already taken, so the claim is dropped; left pending, it would take the slot
    // back from a field focused after this one.
    buf->focus_claim = 0;
}

u32 ui_text_focus_active(const UISystem* ui) {
    return ui && ui->focus_id_prev != 0;
}

// The first held key of Backspace, Delete, Left, Right, Home, End; -1 for none.
static i32 held_edit_key(const InputState* input) {
    // The order is the priority: with Backspace and Left both held, only Backspace acts.
    static const i32 keys[] = {INPUT_KEY_BACKSPACE, INPUT_KEY_DELETE, INPUT_KEY_LEFT,
                               INPUT_KEY_RIGHT,     INPUT_KEY_HOME,   INPUT_KEY_END};
    for (i32 k : keys)
        if (input->keys[k].down) return k;
    return -1;
}

// Packs the held key in the low 32 bits and whether it fires now in the high 32. No key gives
// 0xFFFFFFFF with nothing firing.
u64 ui_text_buffer_key_repeat(UITextBuffer* buf, const InputState* input, f32 dt) {
    if (!buf || !input) return 0xFFFFFFFFull;
    i32 key = held_edit_key(input);
    u32 fires = 0;
    if (key < 0) {
        buf->repeat_key = -1;
        buf->repeat_time = 0;
        buf->repeat_acc = 0;
    } else if (input->keys[key].pressed || key != buf->repeat_key) {
        // A change to another held key counts as a fresh press too, and starts the delay over.
        buf->repeat_key = key;
        buf->repeat_time = 0;
        buf->repeat_acc = 0;
        fires = 1;
    } else {
        buf->repeat_time += dt;
        // The first 0.4 after a press only waits.
        if (buf->repeat_time >= 0.4f) {
            buf->repeat_acc += dt;
            if (buf->repeat_acc >= 0.033f) {
                // The remainder is carried to keep the rate even: at a `dt` of 1/60, two calls add
                // up to 0.0333, one repeat fires and 0.0003 stays. A call fires at most once,
                // however long `dt` is.
                buf->repeat_acc -= 0.033f;
                fires = 1;
            }
        }
    }
    // The cast to u32 comes first because -1 widened directly would fill the high half and read as
    // a firing key.
    return (u64)(u32)key | (u64)fires << 32;
}

// Content can be replaced between calls, leaving the caret past the end or inside a character.
static void clamp_caret(UITextBuffer* buf) {
    i32 len = (i32)buf->content.length;
    if (buf->caret < 0) buf->caret = 0;
    if (buf->caret > len) buf->caret = len;
    buf->caret = ui_text_snap_offset((const char*)buf->content.data, len, buf->caret);
}

static u32 key_pressed(const InputState* input, u32 key) {
    u32 k = input_key_remap(input, key);
    return k < QV_INPUT_KEY_COUNT && input->keys[k].pressed;
}

void ui_text_buffer_copy_selection(const UITextBuffer* buf) {
    if (buf && buf->masked) return;  // a masked text never leaves the field
    // Without a selection, or with a null buffer, both are -1 and the clipboard keeps what it had.
    i32 lo = ui_text_buffer_selection_start(buf), hi = ui_text_buffer_selection_end(buf);
    if (lo >= 0) os_clipboard_set((const char*)buf->content.data + lo, (u32)(hi - lo));
}

static u32 accept_all(u32 codepoint) {
    (void)codepoint;
    return 1;
}

u32 ui_text_buffer_paste(UITextBuffer* buf, UITextFilter* filter, u32 max_len) {
    if (!buf) return 0;
    // This default applies only to direct callers; ui_text_buffer_handle_keys always passes a
    // filter.
    if (!filter) filter = accept_all;
    Arena* arena = thread_temp_arena();
    TempScope scope = temp_scope_begin(arena);
    char* text = (char*)arena_push(arena, 8192, 1, 0);
    // Cut to the scratch at a character boundary; invalid bytes of the clipboard's own become
    // U+FFFD below.
    u32 n = os_clipboard_get(text, 8192);
    u32 changed = 0;
    if (n) {
        // The selection goes even when nothing of the clipboard passes the filter or fits.
        changed = ui_text_buffer_has_selection(buf);
        ui_text_buffer_delete_selection(buf);
        for (u32 pos = 0; pos < n;) {
            i32 cp;
            pos += utf8_decode(text, n, pos, &cp);
            u32 c = cp < 0 ? 0xFFFDu : (u32)cp;
            if (!filter(c)) continue;
            // Stops at the first character that does not fit, so a shorter one later in the
            // clipboard cannot slip in out of order.
            if (!ui_text_buffer_insert_codepoint(buf, c, max_len)) break;
            changed = 1;
        }
    }
    temp_scope_end(scope);
    return changed;
}

// A plain move with a selection ignores `target` and collapses to one edge: with 2 to 6 selected,
// Left gives 2 and Right gives 6. With shift the old caret becomes the anchor unless a selection
// is already being extended.
static void move_caret(UITextBuffer* buf, i32 target, u32 shift, u32 collapse_to_end) {
    if (shift) {
        if (!ui_text_buffer_has_selection(buf)) buf->anchor = buf->caret;
        buf->caret = target;
    } else if (ui_text_buffer_has_selection(buf)) {
        buf->caret = collapse_to_end ? ui_text_buffer_selection_end(buf) : ui_text_buffer_selection_start(buf);
        buf->anchor = -1;
    } else {
        buf->caret = target;
    }
}

// Settles who holds the focus, repairs the offsets, then applies shortcuts or typed characters and
// last the repeating edit keys. Returns nonzero for changes to the text; moving the caret or
// selecting does not count.
u32 ui_text_buffer_handle_keys(UITextBuffer* buf, UISystem* ui, const InputState* input, UITextFilter* filter,
                               u32 max_len, f32 dt) {
    if (!buf || !input) return 0;
    // A buffer with focus id 0 skips only this block and its keys are still handled, so the caller
    // decides which buffers to pass in.
    if (ui && buf->focus_id) {
        // A pending claim wins the slot. Without one, finding another buffer there means focus has
        // moved on: this buffer lets go and ignores the keys of this call.
        if (buf->focus_claim) {
            ui->focused_buffer = buf;
        } else if (ui->focused_buffer && ui->focused_buffer != buf) {
            buf->focus_id = 0;
            buf->focus_claim = 0;
            reset_gestures(buf);
            return 0;
        }
        buf->focus_claim = 0;
        ui->focus_id = buf->focus_id;
    }
    if (!filter) filter = ui_text_char_accepted;
    const InputButton* k = input->keys;
    u32 control = k[INPUT_KEY_LEFT_CONTROL].down || k[INPUT_KEY_RIGHT_CONTROL].down;
    u32 shift = k[INPUT_KEY_LEFT_SHIFT].down || k[INPUT_KEY_RIGHT_SHIFT].down;
    u32 alt = k[INPUT_KEY_LEFT_ALT].down || k[INPUT_KEY_RIGHT_ALT].down;
    clamp_caret(buf);
    i32 len = (i32)buf->content.length;
    if (buf->anchor >= 0)
        buf->anchor = ui_text_snap_offset((const char*)buf->content.data, len, buf->anchor > len ? len : buf->anchor);
    u32 changed = 0;
    if (control) {
        if (key_pressed(input, INPUT_KEY_A) && buf->content.length) {
            buf->anchor = 0;
            buf->caret = (i32)buf->content.length;
        }
        // Relies on the letter keys being numbered consecutively from INPUT_KEY_A.
        if (key_pressed(input, INPUT_KEY_A + ('C' - 'A'))) ui_text_buffer_copy_selection(buf);
        // Cutting a masked text would delete what cannot be copied.
        if (key_pressed(input, INPUT_KEY_A + ('X' - 'A')) && ui_text_buffer_has_selection(buf) && !buf->masked) {
            // Copied before the deletion, which drops the selection the copy reads.
            ui_text_buffer_copy_selection(buf);
            ui_text_buffer_delete_selection(buf);
            changed = 1;
        }
        if (key_pressed(input, INPUT_KEY_A + ('V' - 'A'))) changed |= ui_text_buffer_paste(buf, filter, max_len);
    } else {
        // Reached only without Control, so a shortcut does not also type its letter.
        for (u32 i = 0; i < input->char_count && i < QV_INPUT_MAX_CHARS; i++) {
            u32 cp = input->chars[i];
            if (!filter(cp)) continue;
            // The selection goes even when the character then does not fit.
            changed |= ui_text_buffer_has_selection(buf);
            ui_text_buffer_delete_selection(buf);
            // The insertion also returns 1 for a code point it drops, so the encoded length
            // decides whether the text really changed.
            changed |= ui_text_buffer_insert_codepoint(buf, cp, max_len) && utf8_encoded_len(cp) != 0;
        }
    }
    u64 repeat = ui_text_buffer_key_repeat(buf, input, dt);
    i32 key = (i32)(u32)repeat;
    u32 word = control || alt;
    // Fetched only now, as the insertions above may have moved the content and changed its length.
    const char* text = (const char*)buf->content.data;
    len = (i32)buf->content.length;
    if (repeat >> 32) {
        if (key == INPUT_KEY_BACKSPACE) {
            if (ui_text_buffer_has_selection(buf)) {
                ui_text_buffer_delete_selection(buf);
                changed = 1;
            } else if (buf->caret > 0) {
                i32 to = word ? ui_text_buffer_word_start(buf, buf->caret) : ui_text_prev_offset(text, len, buf->caret);
                if (to < buf->caret) changed = 1;
                ui_text_buffer_delete_range(buf, to, buf->caret);
                // Deleting a range does not move the caret, so Backspace sets it. Delete below
                // removes what follows the caret and leaves it in place.
                buf->caret = to;
            }
        } else if (key == INPUT_KEY_DELETE) {
            if (ui_text_buffer_has_selection(buf)) {
                ui_text_buffer_delete_selection(buf);
                changed = 1;
            } else if (buf->caret < len) {
                i32 to = word ? ui_text_buffer_word_end(buf, buf->caret) : ui_text_next_offset(text, len, buf->caret);
                if (buf->caret < to) changed = 1;
                ui_text_buffer_delete_range(buf, buf->caret, to);
            }
        } else if (key == INPUT_KEY_LEFT) {
            i32 to = word ? ui_text_buffer_word_start(buf, buf->caret) : ui_text_prev_offset(text, len, buf->caret);
            move_caret(buf, to, shift, 0);
        } else if (key == INPUT_KEY_RIGHT) {
            i32 to = word ? ui_text_buffer_word_end(buf, buf->caret) : ui_text_next_offset(text, len, buf->caret);
            move_caret(buf, to > len ? len : to, shift, 1);
        } else if (key == INPUT_KEY_HOME || key == INPUT_KEY_END) {
            if (shift) {
                if (!ui_text_buffer_has_selection(buf)) buf->anchor = buf->caret;
            } else {
                buf->anchor = -1;
            }
            // Goes to the ends of the whole text, not of a line, and skips move_caret, which
            // without shift would stop at the edge of a selection.
            buf->caret = key == INPUT_KEY_HOME ? 0 : len;
        }
    }
    clamp_caret(buf);
    // A shift move back onto the anchor leaves it on the caret: kept, the next plain move or typed
    // character would turn it into a selection. A press keeps its anchor for the drag.
    if (buf->anchor == buf->caret && !buf->pointer_down) buf->anchor = -1;
    return changed;
}

// Stores the values as given, replacing the previous ones. `ui` is kept as a pointer, so it must
// stay valid for as long as the buffer refers to it.
void ui_text_buffer_set_input_anchor(UITextBuffer* buf, UISystem* ui, u64 font, f32 x, f32 y, f32 line_height,
                                     f32 font_size) {
    if (!buf) return;
    buf->input_ui = ui;
    buf->input_font = font;
    buf->input_x = x;
    buf->input_y = y;
    buf->input_line_height = line_height;
    buf->input_font_size = font_size;
}
