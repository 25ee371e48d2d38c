// ui_element.cpp: element descriptions into Weave declarations and extension records, command
// transforms, transformed bounds, timing functions and keyframes.
#include "engine/ui/ui_element.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_clip.h"
#include "engine/ui/ui_geometry.h"
#include "engine/ui/ui_system.h"

u32 ui_element_has_shadow(const UIElementDesc* d, u32 which) {
    return which < UI_DESC_SHADOWS && d->shadows[which].color[3] != 0;
}

u32 ui_element_wants_backdrop(const UIElementDesc* d) {
    return d->backdrop_blur > 0 || d->has_backdrop_second;
}

static u32 ui_fill_present(const UIFill* f) {
    return f->kind != 0 && f->stop_count != 0;
}

static u32 ui_has_layers(const UIElementDesc* d) {
    return d->background_layers && d->background_layers->count != 0;
}

u32 ui_element_needs_ext(const UIElementDesc* d) {
    u32 shape = d->corner_shape[0] | d->corner_shape[1] | d->corner_shape[2] | d->corner_shape[3];
    return d->custom.pipeline || ui_element_has_shadow(d, 0) || ui_element_has_shadow(d, 1) || d->effect != 0 ||
           ui_fill_present(&d->fill) || ui_has_layers(d) || ui_element_wants_backdrop(d) || d->border_style != 0 ||
           (d->border_fill && d->border_fill->kind != 0) || d->outline_width > 0 || shape || d->icon.strokes;
}

UIMask* ui_mask_copy(const UIMask* mask) {
    if (!mask || !mask->stop_count) return nullptr;
    UIMask* copy = (UIMask*)ui_frame_alloc(sizeof(UIMask));
    copy->angle = mask->angle;
    copy->stop_count = mask->stop_count < 4 ? mask->stop_count : 4;
    for (u32 i = 0; i < copy->stop_count; i++) {
        copy->stops[i] = mask->stops[i];
        f32 o = copy->stops[i].opacity;
        copy->stops[i].opacity = o < 0 ? 0 : (o > 1 ? 1 : o);
    }
    return copy;
}

UIElementExt* ui_element_ext_build(const UIElementDesc* d) {
    if (!ui_element_needs_ext(d)) return nullptr;
    UIElementExt* e = (UIElementExt*)ui_frame_alloc(sizeof(UIElementExt));
    e->tag = UI_EXT_TAG;
    e->custom = d->custom;
    if (d->custom.uniforms && d->custom.uniform_size) {
        void* copy = ui_frame_alloc(d->custom.uniform_size);
        memcpy(copy, d->custom.uniforms, d->custom.uniform_size);
        e->custom.uniforms = copy;
    }
    e->effect = d->effect;
    for (u32 i = 0; i < 4; i++) e->corner_shape_mask |= d->corner_shape[i] ? 1u << i : 0u;
    e->corner_shape_value = d->corner_shape_value > 0 ? d->corner_shape_value : 0;
    e->fill = d->fill;
    // The first two shadows stand alone; the later ones count only while the one before is there.
    for (u32 i = 0; i < UI_DESC_SHADOWS && e->shadow_count < UI_MAX_SHADOWS; i++) {
        if (!ui_element_has_shadow(d, i)) {
            if (i >= 1) break;
            continue;
        }
        e->shadows[e->shadow_count++] = d->shadows[i];
    }
    memcpy(e->border_width, d->border_width, sizeof(e->border_width));
    e->border_between = d->border_between;
    e->border_style = d->border_style;
    memcpy(e->radius, d->radius, sizeof(e->radius));
    e->no_own_fill = d->background[3] <= 0 && !ui_fill_present(&d->fill) && !d->custom.pipeline && !ui_has_layers(d) &&
                     !ui_element_wants_backdrop(d) && !d->icon.strokes;
    memcpy(e->background, d->background, sizeof(e->background));
    if (ui_has_layers(d)) {
        e->background_layers = (UIBackgroundLayers*)ui_frame_alloc(sizeof(UIBackgroundLayers));
        *e->background_layers = *d->background_layers;
        if (e->background_layers->count > 4) e->background_layers->count = 4;
    }
    e->backdrop_blur = d->backdrop_blur > 0 ? d->backdrop_blur : 0;
    e->backdrop_second = d->has_backdrop_second ? (d->backdrop_second >= 0 ? d->backdrop_second : 0) : 1;
    e->backdrop = ui_element_wants_backdrop(d);
    e->first_command = -1;
    e->first_paint = -1;
    e->backdrop_job = -1;
    if (d->border_fill) e->border_fill = *d->border_fill;
    if (d->outline_fill) e->outline_fill = *d->outline_fill;
    e->outline_width = d->outline_width > 0 ? d->outline_width : 0;
    e->outline_offset = d->outline_offset;
    memcpy(e->outline_color, d->outline_color, sizeof(e->outline_color));
    e->border_paint_command = -1;
    e->border_paint = -1;
    e->outline_paint = -1;
    e->icon = d->icon;
    return e;
}

static void ui_declaration_transform(Weave_TransformDeclaration* t, const UIElementDesc* d) {
    t->hasTransform = true;
    t->skewWasClamped = ui_skew_limit_exceeded(d->skew_x, d->skew_y);
    UIMat2 m = ui_rotate_skew_matrix(d->rotation, d->skew_x, d->skew_y);
    UIVec2 p = ui_tilt_transform(d->perspective, d->rotate_x, d->rotate_y, &m);
    f32 a = m.a, b = m.b, cc = m.c, dd = m.d, px = p.x, py = p.y;
    t->a = a;
    t->b = b;
    t->c = cc;
    t->d = dd;
    t->perspectiveX = px;
    t->perspectiveY = py;
    t->scaleX = d->scale_x != 0 ? d->scale_x : 1;
    t->scaleY = d->scale_y != 0 ? d->scale_y : 1;
    t->translateX = d->translate_x;
    t->translateY = d->translate_y;
    t->pivotX = d->pivot_x;
    t->pivotY = d->pivot_y;
}

// A margin in whole points as the layout keeps it (0 to 65535): a negative or larger one would
// wrap round in the conversion, into a margin of tens of thousands of points.
static u16 ui_margin(f32 v) {
    return v >= 65535 ? (u16)65535 : (v > 0 ? (u16)v : (u16)0);
}

void ui_element_declaration(Weave_ElementDeclaration* out, const UIElementDesc* d) {
    Weave_ElementDeclaration w = {};
    w.id = d->id;
    w.layout.sizing.width = {d->width.min, d->width.type == 2 ? 0 : d->width.max, d->width.type};
    w.layout.sizing.height = {d->height.min, d->height.type == 2 ? 0 : d->height.max, d->height.type};
    w.layout.padding = {d->padding[0], d->padding[1], d->padding[2], d->padding[3]};
    w.layout.childGap = d->child_gap;
    w.layout.childAlignmentX = d->align_x;
    w.layout.childAlignmentY = d->align_y;
    w.layout.layoutDirection = d->direction;
    w.layout.margin = {ui_margin(d->margin[0]), ui_margin(d->margin[1]), ui_margin(d->margin[2]),
                       ui_margin(d->margin[3])};
    w.backgroundColor = {d->background[0], d->background[1], d->background[2], d->background[3]};
    u32 carried = d->custom.pipeline || ui_fill_present(&d->fill) || ui_element_has_shadow(d, 0) ||
                  ui_element_has_shadow(d, 1) || ui_has_layers(d) || d->backdrop_blur > 0 || d->has_backdrop_second ||
                  d->icon.strokes;
    // Weave emits a rectangle only for a visible background; the extension rides on it, and its
    // no-own-fill flag keeps the alpha of 1 from being drawn.
    if (carried && d->background[3] <= 0) w.backgroundColor.a = 1;
    w.cornerRadius = {d->radius[0], d->radius[1], d->radius[2], d->radius[3]};
    for (u32 i = 0; i < 4; i++) w.cornerShapeMask |= d->corner_shape[i] ? 1u << i : 0u;
    w.cornerShapeAmount = d->corner_shape_value > 0 ? d->corner_shape_value : 0;
    w.aspectRatio = d->aspect_ratio;
    w.imageData = d->image;
    w.floating = d->floating;
    w.clip.horizontal = d->clip_horizontal ? 1 : 0;
    w.clip.vertical = d->clip_vertical ? 1 : 0;
    w.clip.userScrollOffX = d->clip_no_scroll_x ? 1 : 0;
    w.clip.userScrollOffY = d->clip_no_scroll_y ? 1 : 0;
    w.clip.childOffset = {d->clip_child_offset[0], d->clip_child_offset[1]};
    w.border.color = {d->border_color[0], d->border_color[1], d->border_color[2], d->border_color[3]};
    w.border.width = {d->border_width[0], d->border_width[1], d->border_width[2], d->border_width[3],
                      d->border_between};
    w.border.notAnInset = d->border_no_inset ? 1 : 0;
    w.customData = nullptr;
    w.userData = ui_element_ext_build(d);
    w.hitTestMode = d->hit_test_mode;
    w.hasFirstMultiplier = d->has_opacity != 0;
    w.firstMultiplier = d->opacity;
    w.outline = d->outline_width > 0;
    w.hasSecondMultiplier = d->has_second_multiplier != 0;
    w.secondMultiplier = d->has_second_multiplier ? (d->second_multiplier >= 0 ? d->second_multiplier : 0) : 1;
    if (d->transform) ui_declaration_transform(&w.transform, d);
    if (ui_clip_shape_usable(&d->clip_shape)) w.clipPath = ui_clip_shape_copy(&d->clip_shape);
    w.mask = (const Weave_MaskShape*)ui_mask_copy(d->mask);
    *out = w;
}

void ui_element_configure(const UIElementDesc* desc, const char* file, i32 line) {
    Weave__SetElementSource(file, line);
    Weave_ElementDeclaration d;
    ui_element_declaration(&d, desc);
    Weave__ConfigureOpenElementPtr(&d);
}

// ---- Commands ----

UIElementExt* ui_command_ext(const Weave_RenderCommand* command) {
    u32 type = command->commandType;
    if (type != WEAVE_RENDER_COMMAND_TYPE_RECTANGLE && type != WEAVE_RENDER_COMMAND_TYPE_BORDER &&
        type != WEAVE_RENDER_COMMAND_TYPE_IMAGE && type != WEAVE_RENDER_COMMAND_TYPE_SCISSOR_START)
        return nullptr;
    UIElementExt* e = (UIElementExt*)command->userData;
    return e && e->tag == UI_EXT_TAG ? e : nullptr;
}

void ui_command_transform(UIDecomposedTransform* out, const Weave_RenderCommand* command) {
    *out = {};
    const f32* m = command->transform.m;
    f32 a = m[0], b = m[1], c = m[2], d = m[3], tx = m[4], ty = m[5], px = m[6], py = m[7], pw = m[8];
    out->orientation[0] = out->orientation[3] = 1;
    if (b == 0 && c == 0 && a > 0 && d > 0) {
        out->scale_x = a;
        out->scale_y = d;
        out->translate_x = tx;
        out->translate_y = ty;
        if (px != 0 || py != 0 || pw != 0) {
            out->perspective_x = px / a;
            out->perspective_y = py / d;
            out->perspective_c = pw - tx * px / a - ty * py / d;
            out->general = 1;
        }
        out->valid = 1;
        return;
    }
    f32 det = a * d - c * b, r = a * a + b * b, t = c * c + d * d;
    if (fabsf(det) <= 1e-6f * sqrtf(r * t)) return;  // degenerate: scales 0, flags 0
    f32 sr = sqrtf(r), st = sqrtf(t), srt = sqrtf(r * t);
    out->scale_x = sr;
    out->scale_y = st;
    out->translate_x = (d / st * tx - c / st * ty) * srt / det;
    out->translate_y = (a / sr * ty - b / sr * tx) * srt / det;
    out->orientation[0] = a / sr;
    out->orientation[1] = b / sr;
    out->orientation[2] = c / st;
    out->orientation[3] = d / st;
    out->general = 1;
    if (px == 0 && py == 0 && pw == 0) {
        out->valid = 1;
        return;
    }
    if (sr != 0 && st != 0) {
        out->valid = 1;
        out->perspective_x = px / sr;
        out->perspective_y = py / st;
        out->perspective_c = pw - out->perspective_x * out->translate_x - out->perspective_y * out->translate_y;
    }
}

f32 ui_transform_mean_scale(const UIDecomposedTransform* t) {
    return t->scale_x != t->scale_y ? (t->scale_x + t->scale_y) * 0.5f : t->scale_x;
}

void ui_command_rect_bounds(f32 out[4], const UISystem* ui, const Weave_RenderCommand* command, const f32 rect[4],
                            f32 margin) {
    UIDecomposedTransform t;
    ui_command_transform(&t, command);
    f32 ratio = ui && ui->pixel_ratio > 0 ? ui->pixel_ratio : 1;
    f32 x0 = rect[0] * ratio - margin, y0 = rect[1] * ratio - margin;
    f32 x1 = (rect[0] + rect[2]) * ratio + margin, y1 = (rect[1] + rect[3]) * ratio + margin;
    if (!t.general) {
        out[0] = x0, out[1] = y0, out[2] = x1, out[3] = y1;
        return;
    }
    const f32 cx[4] = {x0, x1, x0, x1}, cy[4] = {y0, y0, y1, y1};
    f32 lo_x = 1e30f, lo_y = 1e30f, hi_x = -1e30f, hi_y = -1e30f;
    for (u32 i = 0; i < 4; i++) {
        f32 w = t.perspective_x / ratio * cx[i] + t.perspective_y / ratio * cy[i] + t.perspective_c + 1;
        if (w <= 1e-6f) {
            out[0] = -1e30f, out[1] = -1e30f, out[2] = 2e30f, out[3] = 2e30f;
            return;
        }
        f32 x = (t.orientation[0] * cx[i] + t.orientation[2] * cy[i]) / w;
        f32 y = (t.orientation[1] * cx[i] + t.orientation[3] * cy[i]) / w;
        lo_x = fminf(lo_x, x), lo_y = fminf(lo_y, y), hi_x = fmaxf(hi_x, x), hi_y = fmaxf(hi_y, y);
    }
    out[0] = lo_x, out[1] = lo_y, out[2] = hi_x, out[3] = hi_y;
}

// ---- Timing ----

f32 ui_timing_eval(const UITiming* timing, f32 t) {
    if (timing->kind == 1) return ui_ease_cubic_bezier(timing->x1, timing->y1, timing->x2, timing->y2, t);
    if (timing->kind == 2) return ui_ease_steps(timing->steps, timing->step_position, t);
    return t;
}

f32 ui_keyframes_eval(f32 time, const UIKeyframe* keys, u32 count) {
    if (!count) return 0;
    if (time <= keys[0].time) return keys[0].value;
    if (time > keys[count - 1].time) return keys[count - 1].value;
    for (u32 i = 1; i < count; i++) {
        if (keys[i].time <= time) continue;
        const UIKeyframe* s = &keys[i - 1];
        f32 span = keys[i].time - s->time;
        f32 p = span > 0 ? (time - s->time) / span : 1;
        return s->value + ui_timing_eval(&s->timing, p) * (keys[i].value - s->value);
    }
    return keys[count - 1].value;
}
