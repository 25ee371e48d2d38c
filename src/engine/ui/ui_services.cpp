// ui_services.cpp: sizing copies, id-keyed springs, pointer queries, clipping tests, the shelf
// packer, the text-run key and the UI's switches.
#include "engine/ui/ui_services.h"

#include <math.h>

#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_layers.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"

void ui_sizing_axis_copy(Weave_SizingAxis* dst, const Weave_SizingAxis* src) {
    dst->min = src->min;
    dst->max = src->type == WEAVE__SIZING_TYPE_PERCENT ? 0 : src->max;
    dst->type = src->type;
}

void ui_sizing_copy(Weave_Sizing* dst, const Weave_Sizing* src) {
    ui_sizing_axis_copy(&dst->width, &src->width);
    ui_sizing_axis_copy(&dst->height, &src->height);
}

u32 ui_spring_key(u32 id) {
    return 3u - id * 0x61C8864Fu;
}

f32 ui_spring(UISystem* ui, Weave_ElementId id, f32 target) {
    return ui_spring_ex(ui, id, target, UI_SPRING_STIFFNESS, UI_SPRING_DAMPING);
}

f32 ui_spring_ex(UISystem* ui, Weave_ElementId id, f32 target, f32 stiffness, f32 damping) {
    if (!ui) return target;
    return ui_spring_keyed(ui, ui_spring_key(id.id), target, stiffness, damping, ui->frame_time);
}

void ui_spring_set(UISystem* ui, Weave_ElementId id, f32 value) {
    if (!ui) return;
    // ui_anim_set_stop ignores key 0 and an empty table, and probes from key & (size - 1).
    ui_anim_set_stop(&ui->springs, ui_spring_key(id.id), value);
}

bool ui_hit_test(UISystem* ui, Weave_Vector2 point) {
    if (!ui || !ui->weave) return false;
    Weave_Context* before = Weave_GetCurrentContext();
    Weave_SetCurrentContext(ui->weave);
    bool hit = Weave_PointerHitsLayout(point);
    Weave_SetCurrentContext(before);
    return hit;
}

bool ui_pointer_captured(const UISystem* ui) {
    return ui && ui->pointer_captured;
}

// One axis of the segment test: narrows [t0, t1] by the range [lo, hi].
static bool ui_segment_axis(f32 start, f32 d, f32 lo, f32 hi, f32* t0, f32* t1) {
    if (d == 0) return start >= lo && start <= hi;
    f32 a = (lo - start) / d, b = (hi - start) / d;
    if (a > b) {
        f32 t = a;
        a = b;
        b = t;
    }
    if (a > *t0) *t0 = a;
    if (b < *t1) *t1 = b;
    return *t1 >= *t0;
}

bool ui_segment_hits_rect(Weave_Vector2 p0, Weave_Vector2 p1, f32 x0, f32 y0, f32 x1, f32 y1) {
    f32 t0 = 0, t1 = 1;
    return ui_segment_axis(p0.x, p1.x - p0.x, x0, x1, &t0, &t1) && ui_segment_axis(p0.y, p1.y - p0.y, y0, y1, &t0, &t1);
}

bool ui_slab_clip(f32 origin, f32 direction, f32 lo, f32 hi, f32* tmin, f32* tmax) {
    if (direction == 0) return origin >= lo && origin <= hi;
    return ui_segment_axis(origin, direction, lo, hi, tmin, tmax);
}

bool ui_shelf_alloc(u32 atlas_w, u32 atlas_h, UIShelf* s, u32 w, u32 h, u32* x, u32* y) {
    // In 64 bits: a side near 2^32 plus its gutter must not wrap round to a small one that fits.
    if ((u64)w + 1 > atlas_w) return false;
    if ((u64)s->x + w + 1 > atlas_w) {
        s->row_top += s->row_height + 1;
        s->x = 0;
        s->row_height = 0;
    }
    if ((u64)s->row_top + h + 1 > atlas_h) return false;
    *x = s->x;
    *y = s->row_top;
    s->x += w + 1;
    if (h > s->row_height) s->row_height = h;
    return true;
}

// What decides a laid-out run besides `extra` and the text bytes; hashed as it stands, so no
// padding between fields.
struct UITextRunKey {
    UITextKeyStyle style;
    f32 outline_width;
    f32 width, height;
    f32 a, b;
    f32 font_line_height, font_ascender, font_descender;
    f32 phase_x, phase_y;  // fractional pixel position of the rect's origin
    f32 pixel_ratio;
};
static_assert(sizeof(UITextRunKey) == 68, "text-run key layout");

u64 ui_text_run_key(const UISystem* ui, const Weave_TextRenderData* config, u64 extra, const UIFontRef* font,
                    Weave_BoundingBox rect, f32 a, f32 b) {
    UITextRunKey key = {};
    key.style = ui_text_key_style(ui, config);
    key.outline_width = (f32)config->outlineWidth;
    key.width = rect.width;
    key.height = rect.height;
    key.a = a;
    key.b = b;
    if (font && font->font && font->font->index) {
        const MsdfMetrics* m = &font->font->index->metrics;
        key.font_line_height = m->line_height;
        key.font_ascender = m->ascender;
        key.font_descender = m->descender;
    }
    f32 px = rect.x * ui->pixel_ratio, py = rect.y * ui->pixel_ratio;
    key.phase_x = px - floorf(px);
    key.phase_y = py - floorf(py);
    key.pixel_ratio = ui->pixel_ratio;
    u64 h = ui_hash(0, &key, sizeof key);
    h = ui_hash(h, &extra, sizeof extra);
    const Weave_StringSlice* text = &config->stringContents;
    return ui_hash(h, text->chars, text->length > 0 ? (u64)text->length : 0);
}

void ui_set_window_frame(UISystem* ui, bool enabled) {
    if (ui) ui->decorations_off = enabled ? 0 : 1;
}

void ui_set_layers(UISystem* ui, bool enabled) {
    ui_set_layers_enabled(ui, enabled ? 1 : 0);
}
