// ui_paint.cpp: gradient and stroke-icon paint records, the frame's paint planning, and the
// geometry of outlines and of the pixels a command touches.
#include "engine/ui/ui_paint.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_backdrop.h"
#include "engine/ui/ui_element.h"
#include "engine/ui/ui_geometry.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Turns a fill into one paint record for a box of half size hw by hh. Lengths along the gradient
// are box units, while each stop's fixed offset is multiplied by scale first. The record is
// zeroed, so slots the fill's kind doesn't use stay 0.
UIPaint ui_paint_from_fill(const UIFill* fill, f32 scale, f32 hw, f32 hh) {
    UIPaint p;
    memset(&p, 0, sizeof p);
    // At least one stop is used, so a fill with stop_count 0 still reads stops[0]. Callers that
    // want such a fill skipped must test ui_fill_painted first.
    u32 n = fill->stop_count < 1 ? 1 : (fill->stop_count > 4 ? 4 : fill->stop_count);
    f32 length;
    if (fill->kind == UI_PAINT_RADIAL) {
        f32 cx = fill->center_given ? fill->center_x : 0.5f, cy = fill->center_given ? fill->center_y : 0.5f;
        // The centre goes from a 0..1 fraction of the box to an offset from the box's middle: with
        // hw 50, center_x 0.75 gives 25.
        UIVec2 offset = {(2 * cx - 1) * hw, (2 * cy - 1) * hh};
        UIVec2 radii = ui_radial_gradient_size(fill->circle, fill->size_keyword, offset, {hw, hh});
        p.f[UI_PAINT_SHAPE + 0] = offset.x;
        p.f[UI_PAINT_SHAPE + 1] = offset.y;
        p.f[UI_PAINT_SHAPE + 2] = fmaxf(radii.x, 0.0001f);
        p.f[UI_PAINT_SHAPE + 3] = fmaxf(radii.y, 0.0001f);
        // Radial stops are measured along the horizontal radius. Both radii are floored just above
        // zero so that a collapsed gradient keeps a nonzero size.
        length = p.f[UI_PAINT_SHAPE + 2];
    } else {
        f32 angle = fill->angle * 3.14159265f / 180;
        f32 s = sinf(angle), c = cosf(angle);
        // The length is the box's extent projected on the gradient's direction, so the end stops
        // fall on the corners. With hw 50 and hh 20, 90 degrees gives 100 and direction (1, 0),
        // while 0 degrees gives 40 and points up (0, -1).
        length = fabsf(2 * hh * c) + fabsf(2 * hw * s);
        p.f[UI_PAINT_SHAPE + 0] = s;
        p.f[UI_PAINT_SHAPE + 1] = -c;
        p.f[UI_PAINT_SHAPE + 2] = length / 2;
    }
    length = fmaxf(length, 0.0001f);
    for (u32 i = 0; i < 4; i++) {
        // Slots past the last stop repeat it, so all four slots hold usable values whatever the
        // count.
        u32 k = i < n ? i : n - 1;
        const UIGradientStop* stop = &fill->stops[k];
        // A stop is a fraction of the length plus a scaled fixed distance: length 100, position
        // 0.5, offset 10 and scale 2 give 50 + 20 = 70.
        f32 at = length * stop->position + scale * fill->stop_offsets[k];
        // A stop placed before its predecessor is pulled up to it, so positions never decrease: 60
        // then 40 becomes 60, 60.
        p.f[UI_PAINT_STOP_AT + i] = i ? fmaxf(at, p.f[UI_PAINT_STOP_AT + i - 1]) : at;
        f32 a = fminf(fmaxf(stop->a, 0), 255);
        f32* color = &p.f[UI_PAINT_STOP_COLORS + 4 * i];
        // Colours are stored premultiplied in 0..1, and 65025 is 255 * 255: red 255 at alpha 51
        // gives 0.2, with alpha 0.2.
        color[0] = stop->r * a / 65025;
        color[1] = stop->g * a / 65025;
        color[2] = stop->b * a / 65025;
        color[3] = a / 255;
    }
    p.f[UI_PAINT_KIND] = fill->kind == UI_PAINT_RADIAL ? UI_PAINT_RADIAL : UI_PAINT_LINEAR;
    p.f[UI_PAINT_STOP_COUNT] = (f32)n;
    p.f[UI_PAINT_LAST_AT] = p.f[UI_PAINT_STOP_AT + n - 1];
    p.f[UI_PAINT_REPEATS] = fill->repeat ? 1.0f : 0.0f;
    return p;
}

// A new record at the end of the frame's paint list (room for 64, then doubling).
static UIPaint* ui_paint_push(UISystem* ui) {
    // Growing moves the list to a new block, so a pointer returned by an earlier push may then
    // refer to the old copy. Finish writing a record before the next push, and keep indices rather
    // than pointers, as first_paint does.
    if (ui->paint_count == ui->paint_room) {
        u32 room = ui->paint_room ? ui->paint_room * 2 : 64;
        UIPaint* grown = (UIPaint*)arena_push(ui->frame_arena, (u64)room * sizeof(UIPaint), 16, 0);
        if (ui->paint_count) memcpy(grown, ui->paint_records, (u64)ui->paint_count * sizeof(UIPaint));
        ui->paint_records = grown;
        ui->paint_room = room;
    }
    return &((UIPaint*)ui->paint_records)[ui->paint_count++];
}

static u32 ui_fill_painted(const UIFill* fill) {
    return fill->kind != 0 && fill->stop_count != 0;
}

// A layer's repeat mode as the programs' bits: 1 across, 2 down.
static f32 ui_tile_repeat_bits(u32 mode) {
    // Mode 0 repeats both ways (1 + 2 = 3), 2 only across, 3 only down; any other mode draws a
    // single tile.
    return mode == 0 ? 3.0f : mode == 2 ? 1.0f : mode == 3 ? 2.0f : 0.0f;
}

// ---- Stroke icons ----

// The blob's array as `count` records of 16 bytes of the named type, or null when the array
// carries another type or size, is misaligned or reaches outside the blob's `size` bytes.
static const void* ui_icon_array(const u8* blob, u64 size, const BlobPtr* field, const char* type, u32* count) {
    *count = 0;
    // An empty array returns the blob itself with count 0, because null is reserved for damage and
    // callers test for it.
    if (field->size == 0) return blob;
    if (field->typehash != blob_type_hash(type) || field->type_size != 16 || field->size % 16) return nullptr;
    // The offset counts from the field's own position, not from the blob's start: a field at byte
    // 32 with offset 48 points to byte 80.
    i64 at = (i64)((const u8*)field - blob) + field->offset;
    // Records are read in place: their array must start on a 4-byte boundary of the blob.
    if (at < 0 || (at & 3) || (u64)at + field->size > size) return nullptr;
    *count = field->size / 16;
    return blob + at;
}

// The run of strokes of `codepoint` and its points, checked against the blob; 0 when the blob
// is damaged. A code point without strokes gives an empty run.
static u32 ui_icon_run(const UIIconStrokesBlob* blob, u32 codepoint, const UIIconStroke** run, u32* run_count,
                       const UIIconStrokePoint** points, u32* total) {
    const u8* base = (const u8*)blob;
    u64 size = blob->header.asset_size;
    // The size must cover the whole struct before its strokes and points fields can be read.
    if (size < sizeof(UIIconStrokesBlob)) return 0;
    u32 stroke_count, point_count;
    const UIIconStroke* strokes =
        (const UIIconStroke*)ui_icon_array(base, size, &blob->strokes, "UIIconStroke", &stroke_count);
    *points = (const UIIconStrokePoint*)ui_icon_array(base, size, &blob->points, "UIIconStrokePoint", &point_count);
    if (!strokes || !*points) return 0;
    // Finds the first stroke whose code point is not below the wanted one. This relies on strokes
    // being sorted by code point, which also keeps an icon's strokes in one contiguous run.
    u32 lo = 0, hi = stroke_count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (strokes[mid].codepoint < codepoint)
            lo = mid + 1;
        else
            hi = mid;
    }
    u32 end = lo;
    u64 sum = 0;
    for (; end < stroke_count && strokes[end].codepoint == codepoint; end++) {
        const UIIconStroke* k = &strokes[end];
        // The sum is taken in 64 bits so that a huge first_point can't wrap round and pass the
        // range check.
        if ((u64)k->first_point + k->point_count > point_count) return 0;
        sum += k->point_count;
        if (sum > UI_ICON_MAX_POINTS) return 0;
    }
    *run = strokes + lo;
    *run_count = end - lo;
    *total = (u32)sum;
    return 1;
}

// Writes a header record, then the icon's points packed four to a record, all next to each other
// in the paint list. Six points take 1 + 2 = 3 records, and paint_count includes the header here.
void ui_plan_icon_strokes(UISystem* ui, const Weave_RenderCommand* c, i32 index, UIElementExt* ext) {
    const UIIconStrokesBlob* blob = (const UIIconStrokesBlob*)ext->icon.strokes;
    u32 codepoint = ext->icon.codepoint;
    // Set before any early return, so an icon that can't be drawn still counts as planned, with
    // paint_count 0 and no kinds.
    ext->first_command = index;
    ext->first_paint = (i32)ui->paint_count;
    ext->paint_count = 0;
    ext->paint_kinds = 0;
    const UIIconStroke* run = nullptr;
    const UIIconStrokePoint* points = nullptr;
    u32 run_count = 0, total = 0;
    if (!ui_icon_run(blob, codepoint, &run, &run_count, &points, &total)) {
        // Only the latest damaged pair is remembered: the same icon failing again stays quiet,
        // while another blob or code point logs anew.
        if (ui->icon_damaged_blob != blob || ui->icon_damaged_codepoint != codepoint) {
            ui->icon_damaged_blob = blob;
            ui->icon_damaged_codepoint = codepoint;
            QV_LOG_WARN(
                "ui", "ui: stroke icon for codepoint % skipped: its strokes blob is damaged (records, sizes or points)",
                codepoint);
        }
        return;
    }
    if (!total) {
        if (!ui->icon_missing_logged) {
            ui->icon_missing_logged = 1;
            QV_LOG_ERROR("ui", "ui: .stroke codepoint % has no strokes in its set (UIIconSetDesc.strokes)", codepoint);
        }
        return;
    }
    UIDecomposedTransform t;
    ui_command_transform(&t, c);
    const Weave_BoundingBox* bb = &c->boundingBox;
    f32 ratio = ui->pixel_ratio;
    u32 identity = t.scale_x == 1 && t.scale_y == 1 && t.translate_x == 0 && t.translate_y == 0 && !t.general;
    f32 w = bb->width * (identity ? 1 : t.scale_x) * ratio, h = bb->height * (identity ? 1 : t.scale_y) * ratio;
    // Maps the icon's view box to pixels on each axis; the floor prevents a division by zero. A 24
    // unit view drawn 48 pixels wide gives sx 2.
    f32 sx = w / fmaxf(blob->view_w, 1e-6f), sy = h / fmaxf(blob->view_h, 1e-6f);
    UIPaint* header = ui_paint_push(ui);
    memset(header, 0, sizeof *header);
    header->f[UI_PAINT_STROKE_PARAMS + 0] = ext->icon.stroke[0];
    header->f[UI_PAINT_STROKE_PARAMS + 1] = ext->icon.stroke[1];
    header->f[UI_PAINT_KIND] = UI_PAINT_STROKES;
    header->f[UI_PAINT_STOP_COUNT] = (f32)total;
    u32 written = 1, slot = 0;
    UIPaint* record = nullptr;
    for (u32 s = 0; s < run_count; s++) {
        // Half the stroke width times the mean of the two scales: width 2 with sx and sy 2 gives 2
        // * 0.25 * 4 = 2 pixels.
        f32 radius = run[s].width * 0.25f * (sx + sy);
        for (u32 k = 0; k < run[s].point_count; k++) {
            const UIIconStrokePoint* p = &points[run[s].first_point + k];
            // The slot carries on from one stroke to the next, so points stay densely packed. A
            // new record starts only when the previous one is full, so a push that moves the list
            // can't lose writes through the old pointer.
            if (slot == 0) {
                record = ui_paint_push(ui);
                memset(record, 0, sizeof *record);
                written++;
            }
            f32* f = &record->f[4 * slot];
            // Points are stored relative to the box's centre: with sx 2 and w 48, x 12 becomes 0.
            f[0] = sx * p->x - w / 2;
            f[1] = sy * p->y - h / 2;
            f[2] = p->value;
            f[3] = radius;
            slot = (slot + 1) % 4;
        }
    }
    ext->paint_count = written;
    ext->paint_kinds = UI_PAINT_BIT_STROKES;
}

// ---- Fills, layers, borders ----

void ui_plan_background(UISystem* ui, const Weave_RenderCommand* c, i32 index, UIElementExt* ext) {
    // Stroke icons take over the whole background: the backdrop, fill and layers below are not
    // planned for such an element.
    if (ext->icon.strokes) {
        ui_plan_icon_strokes(ui, c, index, ext);
        return;
    }
    UIDecomposedTransform t;
    ui_command_transform(&t, c);
    f32 ratio = ui->pixel_ratio, s = ratio * (t.scale_x + t.scale_y) / 2;
    const Weave_BoundingBox* bb = &c->boundingBox;
    i32 first = (i32)ui->paint_count;
    u32 kinds = 0, layers = 0;
    // The backdrop record goes in front of the layer or gradient record. It is signalled by its
    // kind bit and isn't counted in paint_count, which holds layers only.
    if (ext->backdrop && ext->backdrop_job >= 0) {
        UIPaint* header = ui_paint_push(ui);
        memset(header, 0, sizeof *header);
        header->f[UI_PAINT_KIND] = UI_PAINT_BACKDROP;
        header->f[25] = ext->backdrop_second;
        kinds = UI_PAINT_BIT_BACKDROP;
    }
    // A painted fill wins over background layers; the layers are used only when the fill has no
    // kind or no stops.
    if (!ui_fill_painted(&ext->fill) && ext->background_layers) {
        const f32* bw = ext->border_width;
        f32 sx = ratio * t.scale_x, sy = ratio * t.scale_y;
        // The area inside the borders in pixels, with widths ordered left, right, top, bottom.
        // Borders wider than the box give 0 rather than a negative size.
        f32 iw = fmaxf((bb->width - bw[0] - bw[1]) * sx, 0), ih = fmaxf((bb->height - bw[2] - bw[3]) * sy, 0);
        for (u32 i = 0; i < ext->background_layers->count && i < 4; i++) {
            const UIBackgroundLayer* layer = &ext->background_layers->layers[i];
            if (!ui_fill_painted(&layer->fill)) continue;
            // A tile size of 0 or less means the whole area inside the borders on that axis.
            f32 tw = layer->tile_width > 0 ? layer->tile_width * sx : iw;
            f32 th = layer->tile_height > 0 ? layer->tile_height * sy : ih;
            UIPaint* p = ui_paint_push(ui);
            *p = ui_paint_from_fill(&layer->fill, s, fmaxf(tw / 2, 0.0001f), fmaxf(th / 2, 0.0001f));
            p->f[UI_PAINT_TILE_REPEAT] = ui_tile_repeat_bits(layer->repeat_mode);
            // Alignment shares out the space the tile leaves free, measured from the box's outer
            // edge: iw 100, tw 40, align 0.5 and a left border of 2 at scale 1 give 30 + 2 = 32.
            p->f[UI_PAINT_TILE + 0] = (iw - tw) * layer->align_x + (bw[0] + layer->offset_x) * sx;
            p->f[UI_PAINT_TILE + 1] = (ih - th) * layer->align_y + (bw[2] + layer->offset_y) * sy;
            p->f[UI_PAINT_TILE + 2] = tw;
            p->f[UI_PAINT_TILE + 3] = th;
            layers++;
        }
        if (layers) kinds |= UI_PAINT_BIT_LAYERS;
    } else if (ui_fill_painted(&ext->fill)) {
        *ui_paint_push(ui) = ui_paint_from_fill(&ext->fill, s, bb->width * ratio / 2, bb->height * ratio / 2);
        kinds |= UI_PAINT_BIT_GRADIENT;
    }
    ext->first_command = index;
    ext->first_paint = first;
    ext->paint_count = layers;
    ext->paint_kinds = kinds;
}

// Plans up to two records, one for the border and one for the outline. Each has its own index,
// which is left as it was when that part has no paint.
void ui_plan_border(UISystem* ui, const Weave_RenderCommand* c, i32 index, UIElementExt* ext) {
    UIDecomposedTransform t;
    ui_command_transform(&t, c);
    f32 ratio = ui->pixel_ratio, s = ratio * (t.scale_x + t.scale_y) / 2;
    const Weave_BoundingBox* bb = &c->boundingBox;
    ext->border_paint_command = index;
    if (ext->border_fill.kind != 0) {
        ext->border_paint = (i32)ui->paint_count;
        *ui_paint_push(ui) = ui_paint_from_fill(&ext->border_fill, s, bb->width * ratio / 2, bb->height * ratio / 2);
    }
    if (ext->outline_width > 0 && ext->outline_fill.kind != 0) {
        // Width plus offset counted for both sides: width 2 and offset 1 add 6, so at scale and
        // ratio 1 a box 100 wide gets hw 53.
        f32 reach = (ext->outline_width + ext->outline_offset) * 2;
        f32 hw = fmaxf((reach * t.scale_x + bb->width) * ratio / 2, 0.0001f);
        f32 hh = fmaxf((reach * t.scale_y + bb->height) * ratio / 2, 0.0001f);
        ext->outline_paint = (i32)ui->paint_count;
        *ui_paint_push(ui) = ui_paint_from_fill(&ext->outline_fill, s, hw, hh);
    }
}

// The walk's drawn rectangles (x0, y0, x1, y1 pixels, each cut to the clip in force) and its clip
// stack, which the backdrop split test reads.
#define UI_PLAN_CLIP_STACK 32u
struct UIPlanDrawn {
    f32 (*rects)[4];
    u32 count;
    f32 clips[UI_PLAN_CLIP_STACK][4];
    u32 depth;
};

// Needs at least one clip on the stack and room in rects. A rectangle wholly outside the clip is
// still added, with its maximum below its minimum.
static void ui_plan_drawn_add(UIPlanDrawn* d, const f32 r[4]) {
    const f32* clip = d->clips[d->depth - 1];
    f32* at = d->rects[d->count++];
    at[0] = fmaxf(r[0], clip[0]), at[1] = fmaxf(r[1], clip[1]);
    at[2] = fminf(r[2], clip[2]), at[3] = fminf(r[3], clip[3]);
}

// What a command adds to the drawn list and the clip stack.
static void ui_plan_drawn_command(UISystem* ui, UIPlanDrawn* d, const Weave_RenderCommand* c) {
    u32 type = c->commandType;
    if (type == WEAVE_RENDER_COMMAND_TYPE_SCISSOR_END) {
        // The bottom entry is the whole frame and is not popped, so a current clip exists even
        // after an unmatched scissor end.
        if (d->depth > 1) d->depth--;
        return;
    }
    f32 bounds[4];
    if (type == WEAVE_RENDER_COMMAND_TYPE_SCISSOR_START) {
        UIRect box = ui_command_box(c);
        const f32 rect[4] = {box.x, box.y, box.w, box.h};
        f32 r[4];
        ui_command_rect_bounds(r, ui, c, rect, 0);
        const f32* clip = d->clips[d->depth - 1];
        if (d->depth < UI_PLAN_CLIP_STACK) {
            f32* top = d->clips[d->depth++];
            top[0] = fmaxf(r[0], clip[0]), top[1] = fmaxf(r[1], clip[1]);
            top[2] = fminf(r[2], clip[2]), top[3] = fminf(r[3], clip[3]);
        }
        // A scissor start draws only its outer shadows, which lie outside the clip it opens.
        const UIElementExt* ext = ui_command_ext(c);
        if (ext && ext->shadow_count) {
            ui_command_visual_bounds(bounds, ui, c);
            // The new clip is already on the stack, so the one that was in force around this
            // command lies one entry below the top.
            const f32* outer = d->clips[d->depth > 1 ? d->depth - 2 : 0];
            f32* at = d->rects[d->count++];
            at[0] = fmaxf(bounds[0], outer[0]), at[1] = fmaxf(bounds[1], outer[1]);
            at[2] = fminf(bounds[2], outer[2]), at[3] = fminf(bounds[3], outer[3]);
        }
        return;
    }
    if (type == WEAVE_RENDER_COMMAND_TYPE_NONE) return;
    ui_command_visual_bounds(bounds, ui, c);
    ui_plan_drawn_add(d, bounds);
}

// Walks the frame's commands once in draw order, planning paints and collecting drawn rectangles.
// Earlier paint records are dropped first, so indices from a previous plan no longer apply.
void ui_plan_paints(UISystem* ui) {
    ui->paint_count = 0;
    ui->paint_records = nullptr;
    ui->paint_room = 0;
    ui_backdrop_plan_begin(ui);
    if (ui->commands.length <= 0) return;
    TempScope scope = temp_scope_begin(thread_temp_arena());
    UIPlanDrawn drawn = {};
    // One rectangle per command is enough room, since a command adds at most one. The list is
    // scratch memory, released at the end of the walk, whereas paint records live in the frame
    // arena.
    drawn.rects = (f32(*)[4])arena_push(scope.arena, sizeof(f32) * 4 * (u64)ui->commands.length, 16, 0);
    drawn.clips[0][2] = (f32)ui->width * ui->pixel_ratio;
    drawn.clips[0][3] = (f32)ui->height * ui->pixel_ratio;
    drawn.depth = 1;
    for (i32 i = 0; i < ui->commands.length; i++) {
        const Weave_RenderCommand* c = &ui->commands.internalArray[i];
        u32 type = c->commandType;
        UIElementExt* ext = ui_command_ext(c);
        if (ext && (type == WEAVE_RENDER_COMMAND_TYPE_RECTANGLE || type == WEAVE_RENDER_COMMAND_TYPE_BORDER ||
                    type == WEAVE_RENDER_COMMAND_TYPE_IMAGE || type == WEAVE_RENDER_COMMAND_TYPE_SCISSOR_START)) {
            // An element can own several commands, and the flag lets only the first of them plan
            // its backdrop. This must precede ui_plan_background, which reads backdrop_job.
            if (ext->backdrop && !ext->planned) {
                ext->planned = 1;
                ui_backdrop_plan(ui, c, (u32)i, ext, drawn.rects, drawn.count);
            }
            // A negative first_command means not planned yet, so later rectangles of the same
            // element don't push records again. Elements with a custom pipeline get no background
            // paint.
            if (type == WEAVE_RENDER_COMMAND_TYPE_RECTANGLE && ext->first_command < 0 && !ext->custom.pipeline &&
                (ext->backdrop || ext->background_layers || ext->fill.kind != 0 || ext->icon.strokes))
                ui_plan_background(ui, c, i, ext);
            if (type == WEAVE_RENDER_COMMAND_TYPE_BORDER && ext->border_paint_command < 0 &&
                (ext->border_fill.kind != 0 || ext->outline_fill.kind != 0))
                ui_plan_border(ui, c, i, ext);
        }
        // Added after planning, so the backdrop test sees only what was drawn before this command,
        // not the command itself.
        ui_plan_drawn_command(ui, &drawn, c);
    }
    temp_scope_end(scope);
    ui_backdrop_plan_end(ui);
}

// ---- Geometry ----

UIRect ui_outline_rect(const Weave_RenderCommand* c, f32 width, f32 offset) {
    UIDecomposedTransform t;
    ui_command_transform(&t, c);
    UIRect r = ui_command_box(c);
    // The outline's outer edge lies width plus offset beyond the box on each side: 2 and 3 at
    // scale 1 turn a 100 by 40 box at (10, 10) into 110 by 50 at (5, 5).
    f32 ex = (width + offset) * t.scale_x, ey = (width + offset) * t.scale_y;
    return {r.x - ex, r.y - ey, r.w + 2 * ex, r.h + 2 * ey};
}

// Gives the corner size of the outline's outer edge; a square corner stays square.
f32 ui_outline_radius(f32 r, f32 width, f32 offset, u32 chamfer) {
    if (r <= 0) return 0;
    // Moving a 45 degree cut and its two sides outward by d lengthens the cut's legs by d * (2 -
    // sqrt 2): r 10 with width 2 and offset 3 gives about 12.93.
    if (chamfer) return fmaxf(r + (width + offset) * 0.58578646f, 0);
    // The inner edge's radius is floored at 0 before the width is added, so a strongly negative
    // offset still leaves a rounded outer edge: r 8, offset -10 and width 2 give 2.
    return fmaxf(r + offset, 0) + width;
}

void ui_command_visual_bounds(f32 out[4], const UISystem* ui, const Weave_RenderCommand* c) {
    UIDecomposedTransform t;
    ui_command_transform(&t, c);
    // A null ui or an unset pixel ratio counts as ratio 1.
    f32 s = ui_transform_mean_scale(&t) * (ui && ui->pixel_ratio > 0 ? ui->pixel_ratio : 1);
    f32 margin = 1;
    u32 type = c->commandType;
    const UIElementExt* ext = ui_command_ext(c);
    if (ext && (type == WEAVE_RENDER_COMMAND_TYPE_RECTANGLE || type == WEAVE_RENDER_COMMAND_TYPE_BORDER ||
                type == WEAVE_RENDER_COMMAND_TYPE_IMAGE || type == WEAVE_RENDER_COMMAND_TYPE_SCISSOR_START)) {
        // Outer shadows and the outline (drawn with the border) reach past the box.
        margin = 1 + ui_shadow_reach(ext, s);
    } else if (type == WEAVE_RENDER_COMMAND_TYPE_TEXT) {
        // Glyph quads overhang the line box by up to half the size; shadows move and blur them.
        f32 o = c->renderData.text.fontSize / 2 + (f32)c->renderData.text.padding;
        // Font size 16, padding 4 and s 2 give o 12 and a margin of 26 pixels.
        margin = o * s + 2;
        const UITextExt* text = ui_command_text_ext(c);
        for (u32 i = 0; text && i < text->shadow_count && i < UI_TEXT_SHADOWS; i++) {
            const UITextShadow* k = &text->shadows[i];
            // The larger of the two offsets is used for all sides, as there is a single margin:
            // with o 12 and s 2, offset 3 and blur 4 give (3 + 6 + 12) * 2 + 2 = 44. The widest
            // shadow decides.
            f32 reach = (fmaxf(fabsf(k->offset_x), fabsf(k->offset_y)) + 1.5f * k->blur + o) * s + 2;
            margin = fmaxf(margin, reach);
        }
    }
    UIRect box = ui_command_box(c);
    const f32 rect[4] = {box.x, box.y, box.w, box.h};
    ui_command_rect_bounds(out, ui, c, rect, margin);
}
