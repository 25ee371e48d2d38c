// ui_debug.cpp: the debug snapshot of the last layout, the text and value-row queries over it, the
// pointer injection and the test commands of scripted runs.
#include "engine/ui/ui_debug.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_ids.h"
#include "engine/ui/ui_system.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_log.h"

// Process-wide: the snapshot describes the last finished layout of any UI.
struct UIDebugSnapshot {
    // Owns the records, texts and order below. Each snapshot resets it, so a pointer handed out
    // earlier must not be kept across a layout.
    Arena* arena;
    UIDebugRecord* records;
    // Record indexes by falling z-index. Null until the first snapshot, when count is 0 as well.
    u32* order;
    u32 count;
};
static UIDebugSnapshot ui_snapshot;

static void ui_copy4(f32 out[4], f32 a, f32 b, f32 c, f32 d) {
    out[0] = a, out[1] = b, out[2] = c, out[3] = d;
}

// Copies what one command draws into a cleared record. The text still points at the layout's own
// characters here; ui_debug_snapshot replaces it with a copy once wrapped lines have been joined.
static void ui_debug_fill(UIDebugRecord* r, const Weave_RenderCommand* c) {
    *r = {};
    r->id = c->id;
    r->z_index = c->zIndex;
    r->x = c->boundingBox.x;
    r->y = c->boundingBox.y;
    r->width = c->boundingBox.width;
    r->height = c->boundingBox.height;
    r->kind = c->commandType;
    const f32* m = c->transform.m;
    // The angle is that of the transformed x axis (a, b): (0, 1) gives pi / 2, about 1.5708. A
    // zero pair gives 0, in line with the rule that an all-zero linear part is the identity.
    r->rotation = (m[0] != 0 || m[1] != 0) ? atan2f(m[1], m[0]) : 0;
    const Weave_RenderData* d = &c->renderData;
    switch (c->commandType) {
        case WEAVE_RENDER_COMMAND_TYPE_TEXT:
            r->font_id = d->text.fontId;
            ui_copy4(r->fg, d->text.textColor.r, d->text.textColor.g, d->text.textColor.b, d->text.textColor.a);
            // An empty line keeps a null text and a font size of 0, so the text queries pass over
            // it.
            if (d->text.stringContents.length > 0) {
                r->font_size = d->text.fontSize;
                r->text = d->text.stringContents.chars;
                r->text_length = (u32)d->text.stringContents.length;
            }
            break;
        case WEAVE_RENDER_COMMAND_TYPE_BORDER: {
            const Weave_BorderRenderData* b = &d->border;
            ui_copy4(r->fg, b->color.r, b->color.g, b->color.b, b->color.a);
            ui_copy4(r->border, b->width.left, b->width.right, b->width.top, b->width.bottom);
            r->border_between = b->width.betweenChildren;
            ui_copy4(r->radius, b->cornerRadius.topLeft, b->cornerRadius.topRight, b->cornerRadius.bottomLeft,
                     b->cornerRadius.bottomRight);
            break;
        }
        case WEAVE_RENDER_COMMAND_TYPE_RECTANGLE:
        case WEAVE_RENDER_COMMAND_TYPE_IMAGE: {
            // Rectangles are read through the image member too, which relies on both structures
            // holding their colour and corner radii at the same offsets.
            const Weave_ImageRenderData* im = &d->image;
            ui_copy4(r->bg, im->backgroundColor.r, im->backgroundColor.g, im->backgroundColor.b, im->backgroundColor.a);
            ui_copy4(r->radius, im->cornerRadius.topLeft, im->cornerRadius.topRight, im->cornerRadius.bottomLeft,
                     im->cornerRadius.bottomRight);
            break;
        }
        // Scissor and custom commands keep just the id, z-index, box, kind and rotation set above.
        default:
            break;
    }
}

// Rebuilds the snapshot in three steps: records with wrapped lines joined, then owned copies of
// their texts, then the order by z-index. A null or empty command list leaves a valid snapshot of
// no records.
void ui_debug_snapshot(const Weave_RenderCommandArray* commands) {
    UIDebugSnapshot* s = &ui_snapshot;
    if (!s->arena) {
        s->arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
        arena_set_name(s->arena, "ui: debug snapshot");
    }
    arena_reset(s->arena);
    i32 n = commands && commands->length > 0 ? commands->length : 0;
    // Joining lines can only lower the number of records, so n slots are enough; the extra one
    // keeps the allocation non-empty when n is 0.
    s->records = (UIDebugRecord*)arena_push(s->arena, sizeof(UIDebugRecord) * ((u64)n + 1), 16, 1);
    s->count = 0;
    const Weave_RenderCommand* last_text = nullptr;
    for (i32 i = 0; i < n; i++) {
        const Weave_RenderCommand* c = &commands->internalArray[i];
        if (c->commandType == WEAVE_RENDER_COMMAND_TYPE_TEXT) {
            const Weave_StringSlice* line = &c->renderData.text.stringContents;
            // Lines are joined only with the record directly before: a border or rectangle in
            // between has no text and so starts a new record. The later start within the same base
            // string tells a next line from the same string drawn a second time.
            UIDebugRecord* prev = s->count ? &s->records[s->count - 1] : nullptr;
            // Wrapped lines of one text element continue the previous record.
            if (prev && last_text && prev->text_length && prev->text &&
                line->baseChars == last_text->renderData.text.stringContents.baseChars &&
                line->chars > last_text->renderData.text.stringContents.chars) {
                // The right and bottom edges must be taken before x and y move, because they are
                // derived from the old origin and size.
                f32 x1 = fmaxf(prev->x + prev->width, c->boundingBox.x + c->boundingBox.width);
                f32 y1 = fmaxf(prev->y + prev->height, c->boundingBox.y + c->boundingBox.height);
                prev->x = fminf(prev->x, c->boundingBox.x);
                prev->y = fminf(prev->y, c->boundingBox.y);
                prev->width = x1 - prev->x;
                prev->height = y1 - prev->y;
                // The length runs from the first line's start to this line's end, so characters
                // dropped at the wrap come back: "hello world" broken into 0-5 and 6-11 gives 6 +
                // 5 = 11, with the space.
                prev->text_length = (u32)(line->chars + line->length - prev->text);
                last_text = c;
                continue;
            }
            last_text = c;
        }
        ui_debug_fill(&s->records[s->count++], c);
    }
    // Copying waits until the lines are joined, because joining compares and subtracts pointers
    // into the layout's base string. The added zero lets a text also be used as a C string.
    for (u32 i = 0; i < s->count; i++) {
        UIDebugRecord* r = &s->records[i];
        if (!r->text) continue;
        char* copy = (char*)arena_push(s->arena, (u64)r->text_length + 1, 1, 0);
        memcpy(copy, r->text, r->text_length);
        copy[r->text_length] = 0;
        r->text = copy;
    }
    // Runs of equal z-index, sorted by z descending with a stable insertion sort.
    u32* run_start = (u32*)arena_push(s->arena, sizeof(u32) * ((u64)s->count + 1), 4, 0);
    u32 runs = 0;
    // A run is a stretch of neighbouring records with one z-index. For z values 0, 0, 5, 0 the
    // runs start at 0, 2 and 3.
    for (u32 i = 0; i < s->count; i++) {
        if (i == 0 || s->records[i].z_index != s->records[i - 1].z_index) run_start[runs++] = i;
    }
    for (u32 i = 1; i < runs; i++) {
        u32 v = run_start[i];
        u32 j = i;
        // The strict comparison leaves runs of equal z-index in drawing order. The runs 0, 2, 3 of
        // the example become 2, 0, 3.
        while (j > 0 && s->records[run_start[j - 1]].z_index < s->records[v].z_index) {
            run_start[j] = run_start[j - 1];
            j--;
        }
        run_start[j] = v;
    }
    s->order = (u32*)arena_push(s->arena, sizeof(u32) * ((u64)s->count + 1), 4, 0);
    u32 k = 0;
    for (u32 r = 0; r < runs; r++) {
        i16 z = s->records[run_start[r]].z_index;
        // Each run is written out in drawing order, which gives 2, 0, 1, 3 for the example.
        for (u32 i = run_start[r]; i < s->count && s->records[i].z_index == z; i++) {
            s->order[k++] = i;
            if (i + 1 < s->count && s->records[i + 1].z_index != z) break;
        }
    }
}

u32 ui_debug_record_count(void) {
    return ui_snapshot.count;
}

// Null when the index is out of range. The record is good until the next snapshot resets the
// arena.
const UIDebugRecord* ui_debug_record(u32 index) {
    return index < ui_snapshot.count ? &ui_snapshot.records[index] : nullptr;
}

const u32* ui_debug_order(void) {
    return ui_snapshot.order;
}

// ---- Queries ----

static String ui_record_text(const UIDebugRecord* r) {
    return string_make(r->text ? r->text : "", r->text_length);
}

// Walks the records in z order twice, first to count the matches and then to stop at the wanted
// one. index_out may be null; match_count may not. The result is a record index for
// ui_debug_record, not a position in the order.
i32 ui_snapshot_find_text(const UITextQuery* query, u32* match_count, i32* index_out) {
    const UIDebugSnapshot* s = &ui_snapshot;
    u32 k = 0;
    for (u32 i = 0; i < s->count; i++) {
        const UIDebugRecord* r = &s->records[s->order[i]];
        if (!r->text) continue;
        String t = ui_record_text(r);
        if (query->exact ? string_eq(t, query->text) : string_contains(t, query->text)) k++;
    }
    *match_count = k;
    i32 n = query->has_index ? query->index : 0;
    // A negative index counts from the end: with 3 matches, -1 becomes 2, while -4 becomes -1 and
    // fails the range check below. Without an index the first match is taken.
    if (n < 0) n += (i32)k;
    if (index_out) *index_out = n;
    if (n < 0 || (u32)n >= k) return -1;
    i32 seen = 0;
    for (u32 i = 0; i < s->count; i++) {
        const UIDebugRecord* r = &s->records[s->order[i]];
        if (!r->text) continue;
        String t = ui_record_text(r);
        if (!(query->exact ? string_eq(t, query->text) : string_contains(t, query->text))) continue;
        if (seen++ == n) return (i32)s->order[i];
    }
    return -1;
}

// Finds a label's record, then the widest record to its right on the same row, and gives a point
// inside that one. Returns 0 and leaves x and y untouched when either is missing.
u32 ui_value_row_target(const char* label, f32* x, f32* y) {
    const UIDebugSnapshot* s = &ui_snapshot;
    String want = string_make(label, (u32)strlen(label));
    const UIDebugRecord* found = nullptr;
    // An exact match anywhere wins over a label that merely contains the words, which is why the
    // second pass runs only if the first found nothing.
    for (u32 pass = 0; pass < 2 && !found; pass++) {
        for (u32 i = 0; i < s->count && !found; i++) {
            const UIDebugRecord* r = &s->records[s->order[i]];
            if (!r->text) continue;
            String t = ui_record_text(r);
            if (pass == 0 ? string_eq(t, want) : string_contains(t, want)) found = r;
        }
    }
    if (!found) return 0;
    const UIDebugRecord* best = nullptr;
    // Two pixels of slack on each side. A label at x 10, y 100, 50 wide and 20 high accepts
    // records starting at 58 or later whose vertical centre lies from 98 to 122.
    f32 right = found->x + found->width - 2, top = found->y - 2, bottom = found->y + found->height + 2;
    for (u32 i = 0; i < s->count; i++) {
        const UIDebugRecord* r = &s->records[i];
        f32 cy = r->y + r->height / 2;
        if (r->x < right || cy < top || cy > bottom) continue;
        // Of records equally wide the one drawn first stays, since a later one must be strictly
        // wider.
        if (!best || r->width > best->width) best = r;
    }
    if (!best) return 0;
    *x = best->x + best->width / 2;
    *y = found->y + found->height / 2;
    return 1;
}

// Moves the frame's pointer to a pixel position as if the user had done it. Without an input frame
// nothing happens.
void ui_inject_pointer_move(QvCommandCall* call, f32 x, f32 y) {
    InputFrame* f = call->frame;
    if (!f) return;
    // The deltas are added before the position is overwritten, so movement already gathered this
    // frame is kept and the sum still leads to the new position.
    f->dx += x - f->x;
    f->dy += y - f->y;
    f->x = x;
    f->y = y;
    // With a full event list the position and deltas still change; only the touch event is left
    // out.
    if (f->event_count < QV_INPUT_MAX_EVENTS) {
        InputEvent* e = &f->events[f->event_count++];
        *e = {};
        e->kind = INPUT_EVENT_TOUCH_MOVE;
        e->touch.id = 1;
        e->touch.x = x;
        e->touch.y = y;
    }
}

static void ui_set_status(QvCommandCall* call, u32 found) {
    // The script reads 1 for found and 2 for not found. A caller that wants no status passes a
    // null pointer.
    if (call->status) *call->status = found ? 1u : 2u;
}

// ---- dump_ui ----

static const char* ui_kind_name(const UIDebugRecord* r) {
    switch (r->kind) {
        case 1:
            return "rect";
        case 2:
            return "border";
        case 4:
            return "image";
        case 5:
            return "scissor_start";
        case 6:
            return "scissor_end";
        case 7:
            return "custom";
        case 3:
            break;
        default:
            return "none";
    }
    // A text of private-use and specials characters (UTF-8 lead bytes 0xEE and 0xEF) and blanks
    // is an icon.
    const u8* t = (const u8*)r->text;
    u32 n = t ? r->text_length : 0, icons = 0;
    for (u32 i = 0; i < n;) {
        // These lead bytes start three-byte sequences, so two more bytes must follow. A sequence
        // cut off at the end falls through to the last branch and makes the whole record a text.
        if ((t[i] == 0xEE || t[i] == 0xEF) && i + 2 < n) {
            icons++;
            i += 3;
        } else if (t[i] <= 0x20) {
            i++;
        } else {
            return "text";
        }
    }
    // An empty or all-blank text has no icon and counts as text.
    return icons ? "icon" : "text";
}

static i64 ui_channel(f32 v) {
    // Rounds a channel of 0 or more to the nearest whole number: 127.5 gives 128.
    return (i64)(v + 0.5f);
}

// Builds the whole dump in the thread's temporary arena and writes it in one call. Records appear
// in drawing order, not in the z order of the queries.
u32 ui_dump_ui(const char* path) {
    const UIDebugSnapshot* s = &ui_snapshot;
    Arena* arena = thread_temp_arena();
    TempScope scope = temp_scope_begin(arena);
    Allocator a;
    arena_allocator(&a, arena);
    StringBuilder sb = sb_create(QV_KB(512), &a);
    sb_fmt(&sb, "count %\n", FMT_ARGS(s->count));
    for (u32 i = 0; i < s->count; i++) {
        const UIDebugRecord* r = &s->records[i];
        sb_fmt(&sb, "k=% x=% y=% w=% h=% fs=% f=% ",
               FMT_ARGS(ui_kind_name(r), fmt_arg_f64_exact(r->x, 2), fmt_arg_f64_exact(r->y, 2),
                        fmt_arg_f64_exact(r->width, 2), fmt_arg_f64_exact(r->height, 2),
                        fmt_arg_f64_exact(r->font_size, 2), r->font_id));
        sb_fmt(&sb, "%=%,%,%,% ",
               FMT_ARGS("fg", ui_channel(r->fg[0]), ui_channel(r->fg[1]), ui_channel(r->fg[2]), ui_channel(r->fg[3])));
        sb_fmt(&sb, "%=%,%,%,% ",
               FMT_ARGS("bg", ui_channel(r->bg[0]), ui_channel(r->bg[1]), ui_channel(r->bg[2]), ui_channel(r->bg[3])));
        sb_fmt(&sb, "bw=%,%,%,% rot=% ",
               FMT_ARGS((u32)r->border[0], (u32)r->border[1], (u32)r->border[2], (u32)r->border[3],
                        fmt_arg_f64_exact(r->rotation, 4)));
        sb_fmt(&sb, "rad=%,%,%,% text=",
               FMT_ARGS(fmt_arg_f64_exact(r->radius[0], 1), fmt_arg_f64_exact(r->radius[1], 1),
                        fmt_arg_f64_exact(r->radius[2], 1), fmt_arg_f64_exact(r->radius[3], 1)));
        if (r->text) {
            // Line breaks become blanks so that each record stays on one line; a record without
            // text shows "-".
            for (u32 j = 0; j < r->text_length; j++) sb_append_char(&sb, r->text[j] == '\n' ? ' ' : r->text[j]);
        } else {
            sb_append_char(&sb, '-');
        }
        sb_append_char(&sb, '\n');
    }
    u32 written = os_write_file(path, sb_cstr(&sb), sb_len(&sb));
    if (written)
        QV_LOG_INFO("ui", "ui dump: % elements -> %", s->count, path);
    else
        QV_LOG_ERROR("ui", "ui dump: % elements not written to '%'", s->count, path);
    temp_scope_end(scope);
    return written;
}

void ui_command_dump_ui(QvCommandCall* call, void*) {
    if (!ui_dump_ui(call->args)) qv_command_fail(call, "dump_ui: the dump was not written (see log)");
}

// ---- Pointer commands ----

void ui_command_touch_move_to(QvCommandCall* call, void*) {
    const char* args = call->args;
    Weave_ElementId id = {};
    u32 have = 0;
    char name[256];
    // The argument is a path of ids, each hashed within the one before: "panel/row#3" takes the id
    // of "panel", then "row" with index 3 scoped to it. Empty segments are skipped, so doubled or
    // trailing slashes do no harm.
    for (const char* p = args; *p;) {
        const char* end = p;
        while (*end && *end != '/') end++;
        u32 len = (u32)(end - p);
        if (len) {
            // name#digits to the end of the segment takes an index.
            u32 name_len = len, has_index = 0, index = 0;
            const char* hash = nullptr;
            // The last '#' counts, so a name may hold others. If anything but digits follows it,
            // the whole segment, '#' included, stays the name.
            for (const char* q = p; q < end; q++)
                if (*q == '#') hash = q;
            if (hash && hash + 1 < end) {
                u32 digits = 1;
                u64 value = 0;
                for (const char* q = hash + 1; q < end; q++) {
                    if (*q < '0' || *q > '9')
                        digits = 0;
                    else
                        value = value * 10 + (u64)(*q - '0');
                    // Past 32 bits the digits name no index (they would wrap round to another one).
                    if (value > 0xFFFFFFFFu) digits = 0;
                }
                if (digits) {
                    has_index = 1;
                    index = (u32)value;
                    name_len = (u32)(hash - p);
                }
            }
            // Longer segments are cut to 255 characters to leave room for the terminating zero.
            if (name_len >= sizeof(name)) name_len = sizeof(name) - 1;
            memcpy(name, p, name_len);
            name[name_len] = 0;
            if (!have) {
                id = has_index ? ui_idi(name, index) : ui_id(name);
            } else {
                id = has_index ? ui_idi_scoped(id, name, index) : ui_id_scoped(id, name);
            }
            have = 1;
        }
        p = *end ? end + 1 : end;
    }
    Weave_ElementData data = {};
    // Needs a current Weave context; without one, or with an empty path, found stays 0 and the
    // command reports a missing target.
    if (have && Weave_GetCurrentContext()) data = Weave_GetElementData(id);
    if (!data.found) {
        QV_LOG_ERROR("ui", "target not found: touch_move_to '%' (no element with that id in the last frame)", args);
        ui_set_status(call, 0);
        return;
    }
    const Weave_BoundingBox* b = &data.boundingBox;
    ui_inject_pointer_move(call, b->x + b->width / 2, b->y + b->height / 2);
    ui_set_status(call, 1);
}

void ui_command_move_to_text(QvCommandCall* call, void*) {
    const char* args = call->args;
    u32 len = (u32)strlen(args);
    // The argument is a query, then optionally "|dx,dy" in pixels from the match's centre:
    // "=OK@-1|4,0" takes the last text equal to "OK" and aims 4 pixels right of its middle.
    const char* bar = strchr(args, '|');
    u32 qlen = bar ? (u32)(bar - args) : len;
    f32 dx = 0, dy = 0;
    if (bar) {
        cstr_parse_f32(bar + 1, &dx);
        const char* comma = strchr(bar + 1, ',');
        if (comma) cstr_parse_f32(comma + 1, &dy);
    }
    String shown = string_make(args, qlen);
    UITextQuery q = {};
    const char* text = args;
    u32 tlen = qlen;
    if (tlen && text[0] == '=') {
        q.exact = 1;
        text++;
        tlen--;
    }
    // A last "@" with an optional "-" and digits up to the end of the query is the index.
    for (i32 at = (i32)tlen - 1; at >= 0; at--) {
        if (text[at] != '@') continue;
        u32 j = (u32)at + 1;
        i32 sign = 1;
        if (j < tlen && text[j] == '-') sign = -1, j++;
        u32 digits = 0;
        i32 value = 0;
        // An index past 32 bits stays at the largest, out of range all the same, rather than wrapping
        // round to some other match.
        for (; j < tlen && text[j] >= '0' && text[j] <= '9'; j++, digits++) {
            i32 digit = text[j] - '0';
            // The test comes before the multiplication, so the sum cannot overflow. The largest
            // value also stays representable once the sign is applied.
            value = value > (0x7FFFFFFF - digit) / 10 ? 0x7FFFFFFF : value * 10 + digit;
        }
        if (digits && j == tlen) {
            q.has_index = 1;
            q.index = sign * value;
            tlen = (u32)at;
        }
        break;
    }
    q.text = string_make(text, tlen);
    u32 k = 0;
    i32 n = 0;
    i32 found = ui_snapshot_find_text(&q, &k, &n);
    // No match at all and an index beyond the matches are logged apart, so a script's author can
    // see which part of the query to change.
    if (k == 0) {
        QV_LOG_ERROR("ui", "target not found: move_to_text '%' (no % text matches)", fmt_arg_string(shown),
                     q.exact ? "exact" : "substring");
        ui_set_status(call, 0);
        return;
    }
    if (found < 0) {
        QV_LOG_ERROR("ui", "target not found: move_to_text '%' (% matches, @% is out of range)", fmt_arg_string(shown),
                     k, q.has_index ? q.index : 0);
        ui_set_status(call, 0);
        return;
    }
    const UIDebugRecord* r = ui_debug_record((u32)found);
    // An ambiguous query still succeeds; the log tells which match was taken.
    if (k > 1) {
        QV_LOG_INFO("ui", "move_to_text: '%' matched % elements, picked @% '%' at %,% (topmost layer first)",
                    fmt_arg_string(shown), k, n, fmt_arg_string(ui_record_text(r)), (f64)r->x, (f64)r->y);
    }
    ui_inject_pointer_move(call, r->x + r->width / 2 + dx, r->y + r->height / 2 + dy);
    ui_set_status(call, 1);
}

void ui_command_move_to_value(QvCommandCall* call, void*) {
    f32 x = 0, y = 0;
    if (!ui_value_row_target(call->args, &x, &y)) {
        QV_LOG_ERROR("ui", "target not found: move_to_value '%' (no value row for that label)", call->args);
        ui_set_status(call, 0);
        return;
    }
    ui_inject_pointer_move(call, x, y);
    ui_set_status(call, 1);
}

void ui_command_quad_programs(QvCommandCall* call, void* user) {
    UISystem* ui = (UISystem*)user;
    // An empty argument sets all bits and so allows each quad program again. ui_draw.cpp tests bit
    // n before it draws with program n and falls back to program 0.
    u32 mask = 0xFFFFFFFFu;
    if (call->args[0] && !qv_command_arg_u32(call->args, &mask)) {
        QV_LOG_WARN("ui", "ui_quad_programs: '%' is not a mask", call->args);
        return;
    }
    if (ui) ui->quad_program_mask = mask;
    QV_LOG_INFO("ui", "command: ui_quad_programs %", mask);
}
