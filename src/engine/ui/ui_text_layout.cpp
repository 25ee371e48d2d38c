// Text buffer geometry: line breaking, caret placement, hit tests, scrolling and pointer selection.
#include "engine/ui/ui_text_layout.h"

#include <math.h>

#include "engine/ui/ui_font.h"
#include "lib/utf8.h"

// ---- Lines ----

static bool lines_reserve(UITextLines* a, u32 n) {
    // `capacity` counts elements, not bytes. Growth doubles it from a first size of 8, so pushing
    // line by line reallocates rarely.
    if (a->capacity >= n) return true;
    // 64-bit arithmetic keeps the doubling from wrapping when the capacity is already near the top
    // of u32.
    u64 cap = a->capacity ? (u64)a->capacity * 2 : 8;
    while (cap < n) cap *= 2;
    // A `max_capacity` of 0 means no limit. Otherwise the doubled size is cut to the limit, and
    // the next check fails the call if that is too small for n.
    if (a->max_capacity && cap > a->max_capacity) cap = a->max_capacity;
    if (cap < n || !a->allocator) return false;
    Allocator* al = a->allocator;
    u64 bytes = cap * sizeof(UITextLine);
    UITextLine* data = a->data ? (UITextLine*)al->realloc(al->user, a->data, bytes, 0)
                               : (UITextLine*)al->alloc(al->user, bytes, 16, 0);
    // On failure `data` and `capacity` are untouched, so the lines already stored stay readable.
    if (!data) return false;
    a->data = data;
    a->capacity = (u32)cap;
    return true;
}

// When no room can be had the line is left out and `count` stays as it was, so readers never index
// past the array.
static void lines_push(UITextLines* lines, u32 start, u32 end, f32 width) {
    if (!lines_reserve(lines, lines->count + 1)) return;
    lines->data[lines->count++] = UITextLine{start, end, width, 0};
}

void ui_text_wrap_lines(const char* text, u32 length, f32 wrap_width, u32 multiline, UITextMeasure* measure, void* user,
                        UITextLines* lines) {
    if (!lines) return;
    lines->count = 0;
    if (!text) length = 0;
    u32 start = 0;
    // The test is <=, and a line that reaches the end sets `next` to length + 1 to stop the loop.
    // An empty text therefore still gives one line, and multi-line "a\n" gives two: 0..1 and the
    // empty 2..2.
    while (start <= length) {
        u32 end = length, next = length + 1;
        // The latest place this line could be broken: where the line would end and where the next
        // would begin. They differ when spaces are dropped between the two; -1 means no break has
        // been seen.
        i32 break_end = -1, break_next = -1;
        u32 prev = 0;
        u32 i = start;
        for (;;) {
            if (i >= length) {
                end = length;
                next = length + 1;
                break;
            }
            if (multiline && text[i] == '\n') {
                end = i;
                next = i + 1;
                break;
            }
            i32 cp;
            u32 n = utf8_decode(text, length, i, &cp);
            // A decode that consumes nothing still advances one byte, or the loop would stand
            // still on bad input.
            if (n == 0) n = 1;
            u32 code = cp < 0 ? 0xFFFDu : (u32)cp;
            // A break between two characters drops nothing, so both offsets are i. The i > start
            // test also keeps `prev` from being read before it is set.
            if (i > start && text_line_break_allowed(prev, code)) break_end = break_next = (i32)i;
            // The whole line up to and including this code point is measured again each time,
            // rather than adding up single widths. The i > start test lets the first code point
            // stay however narrow the wrap width is, so every line advances.
            if (wrap_width > 0 && i > start && measure(user, text + start, i + n - start) > wrap_width) {
                // With "ab  cd" and room for two characters, the space at 2 overflows: `end` is 2
                // and `next` skips to 4, giving "ab" and "cd".
                if (text[i] == ' ') {
                    // The break is at this run of spaces: it belongs to neither line, nor does a
                    // newline that ends it. A line of nothing but spaces keeps those that fit.
                    end = i;
                    while (end > start && text[end - 1] == ' ') end--;
                    if (end == start) end = i;
                    next = i;
                    while (next < length && text[next] == ' ') next++;
                    if (multiline && next < length && text[next] == '\n') next++;
                } else if (break_end > (i32)start) {
                    // The overflowing word moves down whole: the line is cut at the remembered
                    // break, and the scan starts again from `break_next`, measuring that word
                    // afresh on its own line.
                    end = (u32)break_end;
                    next = (u32)break_next;
                } else {
                    // No break inside the line (a break at its own leading spaces would empty it).
                    end = next = i;
                }
                break;
            }
            // In "a  b", where the spaces are the only breaks, the first sets `break_end` 1 and
            // `break_next` 2. The second finds `break_next` equal to i, so it moves only
            // `break_next`, to 3.
            if (text[i] == ' ') {
                // The line ends before the first space of a run.
                if (break_next != (i32)i) break_end = (i32)i;
                break_next = (i32)(i + 1);
            }
            prev = code;
            i += n;
        }
        lines_push(lines, start, end, end > start ? measure(user, text + start, end - start) : 0);
        start = next;
    }
}

// `from` and `to` are byte offsets into the content, not into the display text;
// ui_text_buffer_display_range does the mapping. An empty or reversed range measures 0.
f32 ui_text_buffer_range_width(UITextBuffer* buf, UISystem* ui, u64 font, i32 from, i32 to, f32 size) {
    if (!buf || !ui || from >= to) return 0;
    String s = ui_text_buffer_display_range(buf, from, to);
    if (!s.len) return 0;
    return ui_text_width(ui, font, s.value, s.len, size, buf->letter_spacing);
}

f32 ui_text_buffer_prefix_width(UITextBuffer* buf, UISystem* ui, i32 n, u64 font, f32 size) {
    if (!buf || !ui || n <= 0) return 0;
    i32 len = (i32)buf->content.length;
    return ui_text_buffer_range_width(buf, ui, font, 0, n < len ? n : len, size);
}

struct BufferMeasure {
    UITextBuffer* buf;
    UISystem* ui;
    u64 font;
    f32 size;
};

// The line breaker passes pointers into the content, so subtracting its base gives back the byte
// offset. The bytes themselves are not measured, because the displayed text may differ from them.
static f32 measure_buffer_range(void* user, const char* bytes, u32 count) {
    BufferMeasure* m = (BufferMeasure*)user;
    i32 from = (i32)(bytes - (const char*)m->buf->content.data);
    return ui_text_buffer_range_width(m->buf, m->ui, m->font, from, from + (i32)count, m->size);
}

void ui_text_buffer_layout(UITextBuffer* buf, UISystem* ui, u64 font, f32 size, f32 wrap_width, u32 multiline) {
    if (!buf) return;
    // The line array takes the content's allocator on first use. The result of the reserve can be
    // ignored, since each push reserves again.
    if (!buf->lines.data) {
        buf->lines.allocator = buf->content.allocator;
        lines_reserve(&buf->lines, 8);
    }
    BufferMeasure m = {buf, ui, font, size};
    ui_text_wrap_lines((const char*)buf->content.data, buf->content.length, wrap_width, multiline, measure_buffer_range,
                       &m, &buf->lines);
    for (u32 i = 0; i < buf->lines.count; i++) {
        UITextLine* line = &buf->lines.data[i];
        // `align` is the share of the free space put on the left: a line of 120 in a box of 200 at
        // 0.5 starts at 40. The box width comes from the buffer and is separate from `wrap_width`.
        f32 x = (buf->box_width - line->width) * buf->align;
        // A line wider than its box would get a negative x; it starts at 0 instead, so its
        // beginning stays in place.
        line->x = x > 0 ? x : 0;
    }
}

// ---- Caret and hit tests ----

void ui_text_buffer_caret_position(UITextBuffer* buf, UISystem* ui, u64 font, f32 size, i32 offset, i32* out_line,
                                   f32* out_x) {
    *out_line = 0;
    *out_x = 0;
    if (!buf || !buf->lines.count) return;
    if (offset < 0) offset = 0;
    // An offset past every line's end falls back to the last line.
    u32 k = buf->lines.count - 1;
    for (u32 i = 0; i < buf->lines.count; i++) {
        // The first line whose end reaches the offset wins, so at a break that drops no bytes the
        // caret sits at the end of the upper line, not the start of the lower.
        if ((i32)buf->lines.data[i].end >= offset) {
            k = i;
            break;
        }
    }
    const UITextLine* line = &buf->lines.data[k];
    i32 at = offset < (i32)line->start ? (i32)line->start : (offset > (i32)line->end ? (i32)line->end : offset);
    *out_line = (i32)k;
    *out_x = line->x + ui_text_buffer_range_width(buf, ui, font, (i32)line->start, at, size);
}

i32 ui_text_buffer_nearest_offset(UITextBuffer* buf, UISystem* ui, u64 font, f32 size, i32 from, i32 to, f32 x) {
    if (!buf) return 0;
    // Handles x at or beyond the end, so the search below can start with x less than the width up
    // to `hi`.
    if (ui_text_buffer_range_width(buf, ui, font, from, to, size) <= x) return to;
    const char* text = (const char*)buf->content.data;
    i32 len = (i32)buf->content.length;
    i32 lo = from, hi = to;
    f32 lo_w = 0, hi_w = ui_text_buffer_range_width(buf, ui, font, from, to, size);
    // Binary search over code-point boundaries, keeping width(lo) <= x < width(hi) for x from 0
    // up. It stops when `hi` is the boundary right after `lo`, and relies on widths not shrinking
    // as the range grows.
    while (ui_text_next_offset(text, len, lo) < hi) {
        i32 mid = ui_text_mid_offset(text, len, lo, hi);
        f32 w = ui_text_buffer_range_width(buf, ui, font, from, mid, size);
        if (x >= w) {
            lo = mid;
            lo_w = w;
        } else {
            hi = mid;
            hi_w = w;
        }
    }
    // With `lo_w` 10 and `hi_w` 18, x 13 gives `lo` (3 against 5) and x 14 gives `hi` (4 against
    // 4).
    return x - lo_w < hi_w - x ? lo : hi;
}

i32 ui_text_buffer_hit(UITextBuffer* buf, UISystem* ui, u64 font, f32 size, f32 x, f32 y, f32 line_height) {
    if (!buf || !buf->lines.count) return 0;
    // floorf sends a y just above the text to -1, where a plain cast would give 0. Both ends are
    // then clamped, so points above or below the text hit the first or last line.
    i32 k = line_height > 0 ? (i32)floorf(y / line_height) : 0;
    if (k < 0) k = 0;
    if (k > (i32)buf->lines.count - 1) k = (i32)buf->lines.count - 1;
    const UITextLine* line = &buf->lines.data[k];
    f32 d = x - line->x;
    if (d > 0 && line->end > line->start)
        return ui_text_buffer_nearest_offset(buf, ui, font, size, (i32)line->start, (i32)line->end, d);
    return (i32)line->start;
}

// Measures from the content's start and ignores any line x, so the caller's x must already be
// relative to where the text begins.
i32 ui_text_buffer_hit_line(UITextBuffer* buf, UISystem* ui, f32 x, u64 font, f32 size) {
    if (!buf || !buf->content.length || x <= 0) return 0;
    return ui_text_buffer_nearest_offset(buf, ui, font, size, 0, (i32)buf->content.length, x);
}

void ui_text_buffer_scroll_to_caret(UITextBuffer* buf, UISystem* ui, u64 font, f32 size, f32 view_width) {
    if (!buf || view_width <= 0) return;
    f32 c = ui_text_buffer_prefix_width(buf, ui, buf->caret, font, size);
    // The scroll moves just far enough: a caret left of the view lands on its left edge, one to
    // the right on its right edge. With a view of 200 and a scroll of 100, a caret at 350 gives
    // 150.
    if (c - buf->scroll_x < 0) buf->scroll_x = c;
    if (c - buf->scroll_x > view_width) buf->scroll_x = c - view_width;
    f32 full = ui_text_buffer_range_width(buf, ui, font, 0, (i32)buf->content.length, size);
    // The furthest useful scroll. After a deletion shortens the text this pulls it back, so no
    // blank space stays on the right: a width of 320 in a view of 200 allows 120.
    f32 most = full - view_width > 0 ? full - view_width : 0;
    if (buf->scroll_x > most) buf->scroll_x = most;
    if (buf->scroll_x < 0) buf->scroll_x = 0;
}

// ---- Pointer selection ----

#define UI_TEXT_MULTI_CLICK_S 0.3f
#define UI_TEXT_LONG_PRESS_S 0.5f
#define UI_TEXT_SLOP 10.0f
#define UI_TEXT_HANDLE_REACH 22.0f
#define UI_TEXT_EDGE 24.0f
// Points per second for each point the pointer is inside the edge band: at the very edge that is
// 24 * 29.17, about 700 points per second, and it keeps rising beyond the edge.
#define UI_TEXT_EDGE_SPEED 29.166668f

struct PointerCall {
    UITextBuffer* buf;
    UISystem* ui;
    u64 font;
    f32 size;
    f32 lh;
    u32 multiline;
};

static i32 hit(const PointerCall* c, f32 x, f32 y) {
    return ui_text_buffer_hit(c->buf, c->ui, c->font, c->size, x, y, c->lh);
}

// `anchor` is the fixed end and `caret` the moving one, so the caret may come first. Callers pass
// an anchor of -1 for a caret without a selection.
static void set_range(UITextBuffer* buf, i32 anchor, i32 caret) {
    buf->anchor = anchor;
    buf->caret = caret;
}

// A selection handle's grab on a press; true when one was grabbed.
static bool grab_handle(const PointerCall* c, const UITextPointerInput* in) {
    UITextBuffer* buf = c->buf;
    if (!ui_text_buffer_has_selection(buf)) return false;
    i32 ends[2] = {ui_text_buffer_selection_start(buf), ui_text_buffer_selection_end(buf)};
    f32 hx[2], hy[2], d2[2];
    bool hits[2];
    for (u32 i = 0; i < 2; i++) {
        i32 line;
        ui_text_buffer_caret_position(buf, c->ui, c->font, c->size, ends[i], &line, &hx[i]);
        hy[i] = ((f32)line + 0.5f) * c->lh;
        f32 dx = in->x - hx[i], dy = in->y - hy[i];
        hits[i] = fabsf(dx) < UI_TEXT_HANDLE_REACH && fabsf(dy) < c->lh;
        d2[i] = dx * dx + dy * dy;
    }
    i32 which = -1;
    // When both handles are in reach the nearer one wins, and the start handle wins a tie.
    if (hits[0] && !(hits[1] && d2[1] < d2[0])) {
        which = 0;
    } else if (hits[1]) {
        which = 1;
    }
    if (which < 0) return false;
    buf->press_x = in->x;
    buf->press_y = in->y;
    buf->pointer_down = 1;
    buf->press_time = 0;
    buf->moved = buf->long_press = buf->loupe = buf->menu = buf->tap_pending = 0;
    // A grab is not a click: with the count at 0, the next press starts a new run instead of
    // becoming a double click.
    buf->click_count = 0;
    buf->drag_mode = which == 0 ? 4 : 5;
    // The other end becomes the anchor: grabbing the start of 3..8 gives anchor 8 and caret 3.
    set_range(buf, ends[1 - which], ends[which]);
    // Where the pointer sat relative to the handle; the drag subtracts it so that the caret does
    // not jump on the first move.
    buf->grab_dx = in->x - hx[which];
    buf->grab_y = hy[which];
    return true;
}

static void press(const PointerCall* c, const UITextPointerInput* in) {
    UITextBuffer* buf = c->buf;
    if (grab_handle(c, in)) return;
    i32 t = hit(c, in->x, in->y);
    f32 dx = in->x - buf->click_x, dy = in->y - buf->click_y;
    // A press continues a run when it comes within 0.3 s and 10 points (100 squared) of the last
    // one. `since_click` is advanced by ui_text_buffer_pointer.
    bool run = buf->click_count >= 1 && buf->since_click <= UI_TEXT_MULTI_CLICK_S && dx * dx + dy * dy <= 100;
    buf->click_count = run ? buf->click_count + 1 : 1;
    buf->click_x = buf->press_x = in->x;
    buf->click_y = buf->press_y = in->y;
    buf->since_click = buf->press_time = 0;
    buf->pointer_down = 1;
    buf->moved = buf->long_press = buf->loupe = buf->tap_pending = 0;
    buf->word_on_long_press = in->word_on_long_press;
    if (buf->click_count == 1) {
        buf->drag_mode = 1;
        // A first touch changes neither caret nor selection, since it may still become a tap, a
        // long press or a plain movement. The drag and release code decide, and the menu's state
        // is kept for the tap.
        if (in->touch) {
            buf->menu_at_press = buf->menu;
            buf->tap_pending = 1;
            return;
        }
        buf->menu = 0;
        if (in->extend) {
            if (!ui_text_buffer_has_selection(buf)) buf->anchor = buf->caret;
            buf->caret = t;
        } else {
            set_range(buf, t, t);
        }
        return;
    }
    i32 from, to;
    if (buf->click_count == 2) {
        ui_text_buffer_word_around(buf, t, &from, &to);
        buf->drag_mode = 2;
    } else {
        ui_text_buffer_line_bounds(buf, t, c->multiline, &from, &to);
        buf->drag_mode = 3;
    }
    set_range(buf, from, to);
    // The range of the word or line first selected; drag() extends from it and never selects less.
    buf->drag_start = from;
    buf->drag_end = to;
    buf->menu = 0;
}

// Scrolls a view whose pointer coordinate is near an edge; returns the coordinate after the scroll.
static f32 edge_scroll(f32* scroll, f32 p, f32 view, f32 dt) {
    // p includes the scroll, so subtracting it gives the place within the view. Adding the new
    // scroll back returns the text point now under the same pointer.
    f32 v = p - *scroll;
    if (v < UI_TEXT_EDGE) {
        *scroll -= (UI_TEXT_EDGE - v) * dt * UI_TEXT_EDGE_SPEED;
    } else if (v > view - UI_TEXT_EDGE) {
        *scroll += (v - (view - UI_TEXT_EDGE)) * dt * UI_TEXT_EDGE_SPEED;
    }
    if (*scroll < 0) *scroll = 0;
    return v + *scroll;
}

static void drag(const PointerCall* c, const UITextPointerInput* in) {
    UITextBuffer* buf = c->buf;
    f32 x = in->x, y = in->y;
    buf->press_time += in->dt;
    f32 dx = x - buf->press_x, dy = y - buf->press_y;
    // Once set, `moved` stays set until the next press, even if the pointer comes back.
    if (dx * dx + dy * dy > UI_TEXT_SLOP * UI_TEXT_SLOP) buf->moved = 1;
    u32 mode = buf->drag_mode;
    bool scrolls = (mode >= 2 && mode <= 5) || buf->long_press || (mode == 1 && !in->touch);
    if (scrolls && in->view_w > 0) {
        x = edge_scroll(&buf->scroll_x, x, in->view_w, in->dt);
        if (c->multiline && in->view_h > 0) y = edge_scroll(&buf->scroll_y, y, in->view_h, in->dt);
        if (buf->scroll_y < 0) buf->scroll_y = 0;
    }
    i32 t = hit(c, x, y);
    if (mode == 1 && !in->touch) {
        buf->caret = t;
    } else if (mode == 1) {
        // A touch in mode 1: passing the slop before the long press cancels the tap; holding still
        // for 0.5 s starts the long press, which happens once; after that the caret follows the
        // finger.
        if (buf->moved || buf->press_time < UI_TEXT_LONG_PRESS_S) {
            if (buf->long_press) {
                set_range(buf, -1, t);
            } else if (buf->moved) {
                buf->tap_pending = 0;
            }
        } else if (!buf->long_press) {
            buf->long_press = 1;
            buf->tap_pending = 0;
            buf->menu = 0;
            if (buf->word_on_long_press) {
                i32 from, to;
                ui_text_buffer_word_around(buf, t, &from, &to);
                set_range(buf, from, to);
                buf->drag_start = from;
                buf->drag_end = to;
                // Mode 2 makes the rest of this touch extend the selection by whole words, as
                // after a double click.
                buf->drag_mode = 2;
            } else {
                set_range(buf, -1, t);
            }
        } else {
            set_range(buf, -1, t);
        }
    } else if (mode == 2 || mode == 3) {
        i32 from, to;
        if (mode == 2) {
            from = ui_text_buffer_word_start(buf, t);
            to = ui_text_buffer_word_end(buf, t);
        } else {
            ui_text_buffer_line_bounds(buf, t, c->multiline, &from, &to);
        }
        // A pointer still at the start of the range it began in keeps that range: the start of a
        // word would otherwise extend the selection over the word before it.
        if (t >= buf->drag_end) {
            set_range(buf, buf->drag_start, to);
        } else if (t >= buf->drag_start) {
            set_range(buf, buf->drag_start, buf->drag_end);
        } else {
            // Dragging before the first range moves the anchor to its far end, so the range stays
            // selected: with 4..7 and a pointer in the word 0..3, the anchor is 7 and the caret 0.
            set_range(buf, buf->drag_end, from);
        }
    } else if (mode == 4 || mode == 5) {
        // Vertical movement counts in whole lines from the press, the same up and down. With a
        // line height of 20, a press at y 50 and a pointer at 85 give 1 row; at 60 they give 0.
        f32 rows = c->lh > 0 ? floorf(fabsf(y - buf->press_y) / c->lh) : 0;
        f32 ty = buf->grab_y + (y < buf->press_y ? -rows : rows) * c->lh;
        i32 r = hit(c, x - buf->grab_dx, ty);
        // The caret may cross the anchor but not land on it, so a handle drag cannot empty the
        // selection.
        if (r != buf->anchor) buf->caret = r;
    }
    if (buf->long_press || buf->drag_mode == 4 || buf->drag_mode == 5) {
        buf->loupe = 1;
        ui_text_buffer_caret_position(buf, c->ui, c->font, c->size, buf->caret, &buf->loupe_line, &buf->loupe_x);
    } else {
        buf->loupe = 0;
    }
}

static void release(const PointerCall* c, const UITextPointerInput* in) {
    UITextBuffer* buf = c->buf;
    // Read before the next line clears them; the menu decisions below need both.
    u32 mode = buf->drag_mode, long_press = buf->long_press;
    buf->pointer_down = buf->long_press = buf->drag_mode = buf->loupe = 0;
    if (buf->tap_pending) {
        buf->tap_pending = 0;
        i32 t = hit(c, in->x, in->y);
        if (ui_text_buffer_has_selection(buf) && t >= ui_text_buffer_selection_start(buf) &&
            t <= ui_text_buffer_selection_end(buf)) {
            // A tap on the selection, ends included, toggles the menu against its state at the
            // press. A tap elsewhere drops the selection and puts the caret at a word edge.
            buf->menu = !buf->menu_at_press;
        } else {
            set_range(buf, -1, ui_text_buffer_nearest_word_edge(buf, t));
            buf->menu = 0;
        }
        return;
    }
    if (!ui_text_buffer_has_selection(buf)) {
        buf->anchor = -1;
        buf->menu = long_press ? 1 : 0;
        return;
    }
    // A plain mouse drag gets no menu; multi-clicks, long presses and handle drags do.
    if (buf->click_count >= 2 || long_press || mode == 4 || mode == 5) buf->menu = 1;
}

void ui_text_buffer_pointer(UITextBuffer* buf, UISystem* ui, u64 font, f32 size, f32 line_height, u32 multiline,
                            const UITextPointerInput* input) {
    if (!buf || !ui || !input) return;
    // Runs on every call, pressed or not, so skipped frames would make two distant clicks look
    // like a double click.
    buf->since_click += input->dt;
    PointerCall c = {buf, ui, font, size, line_height, multiline};
    if (input->pressed) {
        press(&c, input);
        // A click shorter than a frame brings its release with the press: it ends the press too, or
        // the press's empty anchor would stay and the next typed character would become a selection.
        if (input->released && !input->down) release(&c, input);
    } else if (input->released) {
        release(&c, input);
    } else if (input->down && buf->pointer_down) {
        // `pointer_down` is set by press(), so a pointer that went down elsewhere and is held over
        // the text does not select.
        drag(&c, input);
    }
}
