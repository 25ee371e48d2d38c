// ui_paint.cpp: gradient paint records from fill descriptions, and the frame's paint planning.
#include "engine/ui/ui_paint.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_element.h"
#include "engine/ui/ui_geometry.h"
#include "engine/ui/ui_system.h"

UIPaint ui_paint_from_fill(const UIFill* fill, f32 scale, f32 hw, f32 hh) {
    UIPaint p;
    memset(&p, 0, sizeof p);
    u32 n = fill->stop_count < 1 ? 1 : (fill->stop_count > 4 ? 4 : fill->stop_count);
    f32 length;
    if (fill->kind == UI_PAINT_RADIAL) {
        f32 cx = fill->center_given ? fill->center_x : 0.5f, cy = fill->center_given ? fill->center_y : 0.5f;
        UIVec2 offset = {(2 * cx - 1) * hw, (2 * cy - 1) * hh};
        UIVec2 radii = ui_radial_gradient_size(fill->circle, fill->size_keyword, offset, {hw, hh});
        p.f[UI_PAINT_SHAPE + 0] = offset.x;
        p.f[UI_PAINT_SHAPE + 1] = offset.y;
        p.f[UI_PAINT_SHAPE + 2] = fmaxf(radii.x, 0.0001f);
        p.f[UI_PAINT_SHAPE + 3] = fmaxf(radii.y, 0.0001f);
        length = p.f[UI_PAINT_SHAPE + 2];
    } else {
        f32 angle = fill->angle * 3.14159265f / 180;
        f32 s = sinf(angle), c = cosf(angle);
        length = fabsf(2 * hh * c) + fabsf(2 * hw * s);
        p.f[UI_PAINT_SHAPE + 0] = s;
        p.f[UI_PAINT_SHAPE + 1] = -c;
        p.f[UI_PAINT_SHAPE + 2] = length / 2;
    }
    length = fmaxf(length, 0.0001f);
    for (u32 i = 0; i < 4; i++) {
        u32 k = i < n ? i : n - 1;
        const UIGradientStop* stop = &fill->stops[k];
        f32 at = length * stop->position + scale * fill->stop_offsets[k];
        p.f[UI_PAINT_STOP_AT + i] = i ? fmaxf(at, p.f[UI_PAINT_STOP_AT + i - 1]) : at;
        f32 a = fminf(fmaxf(stop->a, 0), 255);
        f32* color = &p.f[UI_PAINT_STOP_COLORS + 4 * i];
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
    return mode == 0 ? 3.0f : mode == 2 ? 1.0f : mode == 3 ? 2.0f : 0.0f;
}

void ui_plan_background(UISystem* ui, const Weave_RenderCommand* c, i32 index, UIElementExt* ext) {
    UIDecomposedTransform t;
    ui_command_transform(&t, c);
    f32 ratio = ui->pixel_ratio, s = ratio * (t.scale_x + t.scale_y) / 2;
    const Weave_BoundingBox* bb = &c->boundingBox;
    i32 first = (i32)ui->paint_count;
    u32 kinds = 0, layers = 0;
    if (!ui_fill_painted(&ext->fill) && ext->background_layers) {
        const f32* bw = ext->border_width;
        f32 sx = ratio * t.scale_x, sy = ratio * t.scale_y;
        f32 iw = fmaxf((bb->width - bw[0] - bw[1]) * sx, 0), ih = fmaxf((bb->height - bw[2] - bw[3]) * sy, 0);
        for (u32 i = 0; i < ext->background_layers->count && i < 4; i++) {
            const UIBackgroundLayer* layer = &ext->background_layers->layers[i];
            if (!ui_fill_painted(&layer->fill)) continue;
            f32 tw = layer->tile_width > 0 ? layer->tile_width * sx : iw;
            f32 th = layer->tile_height > 0 ? layer->tile_height * sy : ih;
            UIPaint* p = ui_paint_push(ui);
            *p = ui_paint_from_fill(&layer->fill, s, fmaxf(tw / 2, 0.0001f), fmaxf(th / 2, 0.0001f));
            p->f[UI_PAINT_TILE_REPEAT] = ui_tile_repeat_bits(layer->repeat_mode);
            p->f[UI_PAINT_TILE + 0] = (iw - tw) * layer->align_x + (bw[0] + layer->offset_x) * sx;
            p->f[UI_PAINT_TILE + 1] = (ih - th) * layer->align_y + (bw[2] + layer->offset_y) * sy;
            p->f[UI_PAINT_TILE + 2] = tw;
            p->f[UI_PAINT_TILE + 3] = th;
            layers++;
        }
        if (layers) kinds |= 2;
    } else if (ui_fill_painted(&ext->fill)) {
        *ui_paint_push(ui) = ui_paint_from_fill(&ext->fill, s, bb->width * ratio / 2, bb->height * ratio / 2);
        kinds |= 1;
    }
    ext->first_command = index;
    ext->first_paint = first;
    ext->paint_count = layers;
    ext->paint_kinds = kinds;
}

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
        f32 reach = (ext->outline_width + ext->outline_offset) * 2;
        f32 hw = fmaxf((reach * t.scale_x + bb->width) * ratio / 2, 0.0001f);
        f32 hh = fmaxf((reach * t.scale_y + bb->height) * ratio / 2, 0.0001f);
        ext->outline_paint = (i32)ui->paint_count;
        *ui_paint_push(ui) = ui_paint_from_fill(&ext->outline_fill, s, hw, hh);
    }
}

void ui_plan_paints(UISystem* ui) {
    ui->paint_count = 0;
    ui->paint_records = nullptr;
    ui->paint_room = 0;
    for (i32 i = 0; i < ui->commands.length; i++) {
        const Weave_RenderCommand* c = &ui->commands.internalArray[i];
        u32 type = c->commandType;
        if (type != WEAVE_RENDER_COMMAND_TYPE_RECTANGLE && type != WEAVE_RENDER_COMMAND_TYPE_BORDER) continue;
        UIElementExt* ext = ui_command_ext(c);
        if (!ext) continue;
        if (type == WEAVE_RENDER_COMMAND_TYPE_RECTANGLE && ext->first_command < 0 && !ext->custom.pipeline &&
            (ext->fill.kind != 0 || ext->background_layers))
            ui_plan_background(ui, c, i, ext);
        if (type == WEAVE_RENDER_COMMAND_TYPE_BORDER && ext->border_paint_command < 0 &&
            (ext->border_fill.kind != 0 || ext->outline_fill.kind != 0))
            ui_plan_border(ui, c, i, ext);
    }
}
