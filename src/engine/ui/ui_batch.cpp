// ui_batch.cpp: the batch builder: render commands into staged quads and glyph runs, batched by
// texture and scissor, uploaded to the frame's GPU buffers and drawn.
#include "engine/ui/ui_batch.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_backdrop.h"
#include "engine/ui/ui_clip.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_element.h"
#include "engine/ui/ui_font.h"
#include "engine/ui/ui_geometry.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_paint.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Walks the frame's render commands in order and turns them into quads, glyph runs, custom draws
// and backdrop splits. Quads gather in an open batch that is flushed whenever the texture or the
// scissor changes or something else has to be drawn in between, which keeps the paint order. For
// each command ui_build_batches first stores the transform, clip path and multiplier in UISystem,
// and the quad helpers read them from there. Within a quad the order of writes matters: the extras
// are cleared first, then shape, shadow and paint words go in, and paint comes after colour
// because it replaces the alpha.
#define UI_SCISSOR_STACK 32u

// The pass over one frame's commands.
struct UIBatchPass {
    // Clip rectangles as x, y, width and height in target pixels; the memory is from the temporary
    // arena and ends with ui_build_batches.
    f32 (*stack)[4];
    u32 depth;     // entries in use, entry 0 the whole target
    u32 overflow;  // scissors opened past the stack's room and not closed yet
    // The extensions whose outer and inset shadows were staged last. An element can have several
    // commands, and these keep its shadows from being drawn once for each.
    const UIElementExt* last_outer;
    const UIElementExt* last_inset;
};

f32 ui_srgb_to_linear(f32 value) {
    // Takes 0 to 255 and returns 0 to 1. For example 128 is 0.502 in sRGB and about 0.216 linear.
    f32 c = value / 255.0f;
    if (c <= 0.04045f) return c / 12.92f;
    return powf((c + 0.055f) / 1.055f, 2.4f);
}

// The open batch of staged quads into batches and commands.
static void ui_batch_flush(UISystem* ui) {
    // The quads stay in staging; only batch_first moves past them. An empty batch emits no run but
    // still clears the shadow flag.
    u32 count = ui->quad_staging_count - ui->batch_first;
    // One outer shadow raises the vertex count from 6 to 24 for the whole run, which is why the
    // flag is cleared with each flush.
    if (count) ui_flush_quad_run(ui, ui->batch_first, count, ui->batch_texture, ui->batch_has_shadow ? 24u : 6u);
    ui->batch_first = ui->quad_staging_count;
    ui->batch_has_shadow = 0;
}

// ---- Quads ----

void ui_quad_program_template(UIGpuPipelineDesc* out, u32 variant) {
    *out = {};
    out->name = ui_quad_variant_program(variant);
    // Colour is weighted by the source's alpha, while alpha itself uses a source factor of one so
    // that coverage builds up: 0.5 over 0.5 gives 0.75.
    out->blend = {1, UI_GPU_BLEND_SRC_ALPHA, UI_GPU_BLEND_ONE_MINUS_SRC_ALPHA,
                  0, UI_GPU_BLEND_ONE,       UI_GPU_BLEND_ONE_MINUS_SRC_ALPHA,
                  0};
}

static UIQuadInstance* ui_quad_add(UISystem* ui, u64 texture) {
    // A full staging array is flushed and then reused from slot 0, so ui_flush_quad_run has to be
    // done with the quads when it returns, and indexes taken before this call no longer hold.
    if (ui->quad_staging_count == UI_QUAD_STAGING) {
        QV_LOG_WARN("ui", "ui quad staging overflow, flushing batch");
        ui_batch_flush(ui);
        ui->quad_staging_count = 0;
        ui->batch_first = 0;
    }
    // One batch binds one texture, so a different texture closes the batch, unless it is still
    // empty.
    if (texture != ui->batch_texture && ui->quad_staging_count != ui->batch_first) ui_batch_flush(ui);
    ui->batch_texture = texture;
    UIQuadInstance* q = &ui->quad_staging[ui->quad_staging_count++];
    // Slots are reused, so the quad is zeroed and callers may leave words they do not need.
    memset(q, 0, sizeof(*q));
    return q;
}

static void ui_quad_color(UIQuadInstance* q, const f32 c[4], f32 opacity) {
    q->f[UI_QUAD_R + 0] = ui_srgb_to_linear(c[0]);
    q->f[UI_QUAD_R + 1] = ui_srgb_to_linear(c[1]);
    q->f[UI_QUAD_R + 2] = ui_srgb_to_linear(c[2]);
    // Alpha is not gamma encoded, so it is only scaled: 128 at opacity 0.5 gives about 0.25.
    q->f[UI_QUAD_A] = c[3] / 255.0f * opacity;
}

// Radii scaled down together so that no two neighbours overlap on a side (sizes in scaled points).
static void ui_quad_radii(UIQuadInstance* q, const f32 r[4], f32 mean, f32 width, f32 height, f32 ratio) {
    ui_corner_radii_fit(&q->f[UI_QUAD_RADII], r, mean, width, height, ratio);
}

// The current element's transform words and per-element value on a quad.
static void ui_quad_element_state(const UISystem* ui, UIQuadInstance* q) {
    // These values belong to the command ui_build_batches is on, so a quad must be filled before
    // the walk moves on.
    for (u32 i = 0; i < 4; i++) q->f[UI_QUAD_ORIENTATION + i] = ui->orientation[i];
    q->f[UI_QUAD_SECOND] = ui->second_multiplier;
    q->f[UI_QUAD_PERSPECTIVE + 0] = ui->perspective_x;
    q->f[UI_QUAD_PERSPECTIVE + 1] = ui->perspective_y;
    q->f[UI_QUAD_PERSPECTIVE + 2] = ui->perspective_c;
}

void ui_quad_clear_extras(UISystem* ui, u32 index, f32 value) {
    f32* f = ui->quad_staging[index].f;
    // The clip path reference is stored times four, which leaves room below it for the shadow mode
    // that ui_shadow_quad adds: reference 3 becomes 12 plus the mode.
    f[UI_QUAD_CLIP_MODE] = ui->clip_reference * 4;
    // This wipes the paint and shadow words, so it has to come before any code that sets them.
    for (u32 i = UI_QUAD_PAINT_FIRST; i <= UI_QUAD_SHADOW_SPREAD; i++) f[i] = 0;
    f[UI_QUAD_EFFECT] = value;
    f[UI_QUAD_PAINT_OPACITY] = f[UI_QUAD_BORDER_STYLE] = f[UI_QUAD_BACKDROP] = 0;
    f[UI_QUAD_SECOND] = ui->second_multiplier;
    f[UI_QUAD_SHAPE_MASK] = f[UI_QUAD_SHAPE_VALUE] = f[UI_QUAD_SHAPE_VALUE + 1] = 0;
}

void ui_quad_clear_extras_ext(UISystem* ui, u32 index, const UIElementExt* ext) {
    ui_quad_clear_extras(ui, index, ext ? ext->effect : 0);
}

void ui_quad_corner_shape(UISystem* ui, u32 index, const UIElementExt* ext, const Weave_RenderCommand* command,
                          f32 extra) {
    if (!ext || !ext->corner_shape_mask) return;
    UIDecomposedTransform t;
    ui_command_transform(&t, command);
    f32* f = ui->quad_staging[index].f;
    f[UI_QUAD_SHAPE_MASK] = (f32)ext->corner_shape_mask;
    // `extra` moves the shape outward for an outline and may be negative, hence the floor at 0. A
    // value of 4 with extra 3, mean scale 2 and pixel ratio 1 gives 14.
    f[UI_QUAD_SHAPE_VALUE] = fmaxf(ext->corner_shape_value + extra, 0) * ui_transform_mean_scale(&t) * ui->pixel_ratio;
}

void ui_quad_set_paint_index(UISystem* ui, u32 index, i32 paint, f32 value) {
    // With no paint, or none that can be used this frame, the quad keeps the flat colour it
    // already has.
    if (paint < 0 || !ui->paints_usable) return;
    f32* f = ui->quad_staging[index].f;
    // Paint indexes count from the start of this frame's records; paint_base moves them to their
    // place in the buffer. A float holds them exactly up to 16,777,216.
    f[UI_QUAD_PAINT_FIRST] = (f32)((u32)paint + ui->paint_base);
    f[UI_QUAD_PAINT_COUNT] = 0;
    f[UI_QUAD_PAINT_KINDS] = 1;
    f[UI_QUAD_PAINT_OPACITY] = value;
    // Opacity now travels in its own word, so the alpha that ui_quad_color multiplied by it is
    // replaced; otherwise it would count twice. Call this after the colour is set.
    f[UI_QUAD_A] = 1;
}

void ui_quad_set_paint(UISystem* ui, u32 index, const UIElementExt* ext, f32 value) {
    u32 kinds = ext->paint_kinds;
    i32 first = ext->first_paint;
    // Without a backdrop job the backdrop's header record is skipped; the other paints stay.
    if ((kinds & 4u) && ext->backdrop_job < 0) {
        kinds &= ~4u;
        first++;
    }
    // If the backdrop was the only paint and has no job, nothing is left and the flat fill stays.
    if (!kinds || !ui->paints_usable) return;
    f32* f = ui->quad_staging[index].f;
    // Stored plus one, because the cleared value 0 must mean no backdrop: job 0 is written as 1.
    if (kinds & 4u) f[UI_QUAD_BACKDROP] = (f32)(ext->backdrop_job + 1);
    f[UI_QUAD_PAINT_FIRST] = (f32)((u32)first + ui->paint_base);
    f[UI_QUAD_PAINT_COUNT] = (f32)ext->paint_count;
    f[UI_QUAD_PAINT_KINDS] = (f32)kinds;
    f[UI_QUAD_PAINT_OPACITY] = value;
    // The flat colour's own alpha without the opacity, which is in the paint word above. For an
    // icon that is the icon's colour, otherwise the background.
    f[UI_QUAD_A] = ((kinds & 8u) ? ext->icon.color[3] : ext->background[3]) / 255.0f;
}

// The element state every quad of the command carries, and its box.
static void ui_quad_common(UISystem* ui, UIQuadInstance* q, const Weave_RenderCommand* c,
                           const UIDecomposedTransform* t, const f32 box[4], const UIElementExt* ext) {
    f32 ratio = ui->pixel_ratio;
    // `box` is in unscaled points: scale, then move, then convert to pixels. An x of 10 with scale
    // 2, translation 5 and ratio 2 lands at 50. Sizes take no translation.
    q->f[UI_QUAD_X + 0] = (box[0] * t->scale_x + t->translate_x) * ratio;
    q->f[UI_QUAD_X + 1] = (box[1] * t->scale_y + t->translate_y) * ratio;
    q->f[UI_QUAD_X + 2] = box[2] * t->scale_x * ratio;
    q->f[UI_QUAD_X + 3] = box[3] * t->scale_y * ratio;
    ui_quad_element_state(ui, q);
    u32 index = (u32)(q - ui->quad_staging);
    // Clearing zeroes the shape words too, so it must precede ui_quad_corner_shape.
    ui_quad_clear_extras_ext(ui, index, ext);
    ui_quad_corner_shape(ui, index, ext, c, 0);
}

void ui_shadow_quad(UISystem* ui, u32 index, const Weave_RenderCommand* c, const f32 box[4], const f32 radii[4],
                    const UIElementExt* ext, const UIShadow* s) {
    UIQuadInstance* q = &ui->quad_staging[index];
    UIDecomposedTransform t;
    ui_command_transform(&t, c);
    f32 ratio = ui->pixel_ratio, mean = ui_transform_mean_scale(&t), sx = t.scale_x, sy = t.scale_y;
    ui_quad_element_state(ui, q);
    // Unlike in ui_quad_common, `box` arrives already scaled and moved, so only the pixel ratio is
    // applied.
    for (u32 i = 0; i < 4; i++) q->f[UI_QUAD_X + i] = box[i] * ratio;
    ui_quad_color(q, s->color, c->firstMultiplier);
    ui_quad_radii(q, radii, mean, box[2], box[3], ratio);
    // Words 0 and 1 are the left and right widths and follow the horizontal scale; 2 and 3 are top
    // and bottom and follow the vertical one.
    q->f[UI_QUAD_BORDER + 0] = ext->border_width[0] * sx * ratio;
    q->f[UI_QUAD_BORDER + 1] = ext->border_width[1] * sx * ratio;
    q->f[UI_QUAD_BORDER + 2] = ext->border_width[2] * sy * ratio;
    q->f[UI_QUAD_BORDER + 3] = ext->border_width[3] * sy * ratio;
    ui_quad_clear_extras_ext(ui, index, ext);
    // Added to the clip reference that the clearing above has just written, so it must follow that
    // call.
    q->f[UI_QUAD_CLIP_MODE] += (f32)(s->inset ? UI_SHADOW_INSET : UI_SHADOW_OUTER);
    q->f[UI_QUAD_SHADOW_OFFSET + 0] = s->offset_x * sx * ratio;
    q->f[UI_QUAD_SHADOW_OFFSET + 1] = s->offset_y * sy * ratio;
    // Half the blur radius at the average scale: a standard deviation.
    q->f[UI_QUAD_SHADOW_BLUR] = s->blur * (sx + sy) * ratio * 0.25f;
    // Spread is a length at the average of both scales: 4 at scales 1 and 3 with ratio 1 gives 8.
    q->f[UI_QUAD_SHADOW_SPREAD] = s->spread * (sx + sy) * 0.5f * ratio;
    ui_quad_corner_shape(ui, index, ext, c, 0);
}

static void ui_shadow_quad_add(UISystem* ui, const Weave_RenderCommand* c, const UIDecomposedTransform* t,
                               const UIElementExt* ext, const UIShadow* s, const f32 radii[4]) {
    // The returned pointer is not needed: the new quad is the last one staged, even if adding it
    // restarted the array.
    ui_quad_add(ui, ui->white_texture);
    const Weave_BoundingBox* bb = &c->boundingBox;
    const f32 box[4] = {bb->x * t->scale_x + t->translate_x, bb->y * t->scale_y + t->translate_y,
                        bb->width * t->scale_x, bb->height * t->scale_y};
    ui_shadow_quad(ui, ui->quad_staging_count - 1, c, box, radii, ext, s);
    // Set after the quad was added, because ui_quad_add may flush the previous batch and that
    // clears the flag.
    if (!s->inset) ui->batch_has_shadow = 1;
}

// Outer (inset 0) or inset (inset 1) shadows of an extension, last to first.
static void ui_shadows(UISystem* ui, const Weave_RenderCommand* c, const UIDecomposedTransform* t,
                       const UIElementExt* ext, u32 inset, const f32 radii[4]) {
    // Staged in reverse so that the first shadow in the list is painted last and ends on top.
    // Testing before the decrement is used makes a count of 0 run no rounds.
    for (u32 i = ext->shadow_count; i-- > 0;) {
        if ((ext->shadows[i].inset != 0) == (inset != 0)) ui_shadow_quad_add(ui, c, t, ext, &ext->shadows[i], radii);
    }
}

// The element's own quad of a rectangle or image command; returns 0 when it draws nothing
// further (an icon element whose paints cannot draw).
static u32 ui_fill_quad(UISystem* ui, i32 index, const Weave_RenderCommand* c, const UIDecomposedTransform* t,
                        UIElementExt* ext, u64 texture, const f32 color[4]) {
    f32 opacity = c->firstMultiplier;
    const f32* fill_color = color;
    // Only the element's first command takes its colour and paints from the extension; its other
    // commands use the colour passed in.
    u32 carries = ext && ext->first_command == index;
    if (carries) {
        if (ext->icon.strokes) {
            // An icon is drawn by its paints alone, so without them a plain quad would show as a
            // solid box.
            if (!(ext->paint_kinds && ui->paints_usable)) return 0;
            fill_color = ext->icon.color;
        } else {
            fill_color = ext->background;
        }
    }
    UIQuadInstance* q = ui_quad_add(ui, texture);
    const Weave_BoundingBox* bb = &c->boundingBox;
    const f32 box[4] = {bb->x, bb->y, bb->width, bb->height};
    ui_quad_common(ui, q, c, t, box, ext);
    ui_quad_color(q, fill_color, opacity);
    const Weave_CornerRadius* r = &c->renderData.rectangle.cornerRadius;
    const f32 radii[4] = {r->topLeft, r->topRight, r->bottomLeft, r->bottomRight};
    ui_quad_radii(q, radii, ui_transform_mean_scale(t), bb->width * t->scale_x, bb->height * t->scale_y,
                  ui->pixel_ratio);
    // Last, because it replaces the alpha ui_quad_color wrote.
    if (carries) ui_quad_set_paint(ui, (u32)(q - ui->quad_staging), ext, opacity);
    return 1;
}

static void ui_outline(UISystem* ui, const Weave_RenderCommand* c, const UIDecomposedTransform* t,
                       const UIElementExt* ext) {
    f32 w = ext->outline_width;
    if (w <= 0) return;
    // A transparent colour still draws when a paint supplies the outline.
    if (!(ext->outline_color[3] > 0 || ext->outline_paint >= 0)) return;
    // How far the outline's outer edge lies from the element's box: width 2 with offset 3 gives 5.
    // The corner shape grows by the same amount.
    f32 e = w + ext->outline_offset;
    UIRect box = ui_outline_rect(c, w, ext->outline_offset);
    // A strongly negative offset can shrink the rectangle to nothing.
    if (box.w <= 0 || box.h <= 0) return;
    f32 sx = t->scale_x, sy = t->scale_y, ratio = ui->pixel_ratio;
    UIQuadInstance* q = ui_quad_add(ui, ui->white_texture);
    const Weave_BoundingBox* bb = &c->boundingBox;
    const f32 local[4] = {bb->x, bb->y, bb->width, bb->height};
    // Called for the transform and effect words; the position it writes is then replaced by the
    // outline's own rectangle, which needs only the pixel ratio.
    ui_quad_common(ui, q, c, t, local, ext);
    q->f[UI_QUAD_X + 0] = box.x * ratio;
    q->f[UI_QUAD_X + 1] = box.y * ratio;
    q->f[UI_QUAD_X + 2] = box.w * ratio;
    q->f[UI_QUAD_X + 3] = box.h * ratio;
    ui_quad_color(q, ext->outline_color, c->firstMultiplier);
    const Weave_CornerRadius* cr = &c->renderData.border.cornerRadius;
    const f32 r0[4] = {cr->topLeft, cr->topRight, cr->bottomLeft, cr->bottomRight};
    f32 r[4];
    // Bit i of the shape mask tells whether corner i is shaped, and ui_outline_radius is told so
    // for each corner.
    for (u32 i = 0; i < 4; i++)
        r[i] = ui_outline_radius(r0[i], w, ext->outline_offset, ext->corner_shape_mask & (1u << i));
    ui_quad_radii(q, r, ui_transform_mean_scale(t), box.w, box.h, ratio);
    q->f[UI_QUAD_BORDER + 0] = q->f[UI_QUAD_BORDER + 1] = w * sx * ratio;
    q->f[UI_QUAD_BORDER + 2] = q->f[UI_QUAD_BORDER + 3] = w * sy * ratio;
    u32 index = (u32)(q - ui->quad_staging);
    ui_quad_corner_shape(ui, index, ext, c, e);
    ui_quad_set_paint_index(ui, index, ext->outline_paint, c->firstMultiplier);
}

static void ui_border(UISystem* ui, i32 index, const Weave_RenderCommand* c, const UIDecomposedTransform* t,
                      const UIElementExt* ext) {
    const Weave_BorderRenderData* b = &c->renderData.border;
    // A border with no side leaves out its quad only; the outline hangs on the same command and is
    // still drawn below.
    if (b->width.left > 0 || b->width.right > 0 || b->width.top > 0 || b->width.bottom > 0) {
        UIQuadInstance* q = ui_quad_add(ui, ui->white_texture);
        const Weave_BoundingBox* bb = &c->boundingBox;
        const f32 box[4] = {bb->x, bb->y, bb->width, bb->height};
        ui_quad_common(ui, q, c, t, box, ext);
        const f32 color[4] = {b->color.r, b->color.g, b->color.b, b->color.a};
        ui_quad_color(q, color, c->firstMultiplier);
        const f32 radii[4] = {b->cornerRadius.topLeft, b->cornerRadius.topRight, b->cornerRadius.bottomLeft,
                              b->cornerRadius.bottomRight};
        f32 ratio = ui->pixel_ratio;
        ui_quad_radii(q, radii, ui_transform_mean_scale(t), bb->width * t->scale_x, bb->height * t->scale_y, ratio);
        q->f[UI_QUAD_BORDER + 0] = b->width.left * t->scale_x * ratio;
        q->f[UI_QUAD_BORDER + 1] = b->width.right * t->scale_x * ratio;
        q->f[UI_QUAD_BORDER + 2] = b->width.top * t->scale_y * ratio;
        q->f[UI_QUAD_BORDER + 3] = b->width.bottom * t->scale_y * ratio;
        if (ext) {
            q->f[UI_QUAD_BORDER_STYLE] = (f32)ext->border_style;
            // The paint goes on the one border command it was planned for; other border commands
            // of the element keep their flat colour.
            if (ext->border_paint_command == index)
                ui_quad_set_paint_index(ui, (u32)(q - ui->quad_staging), ext->border_paint, c->firstMultiplier);
        }
    }
    // Staged after the border so that it lies on top.
    if (ext) ui_outline(ui, c, t, ext);
}

static void ui_custom_draw(UISystem* ui, const Weave_RenderCommand* c, const UIElementExt* ext) {
    // Quads staged so far must go out first, or they would be drawn over the custom content
    // instead of under it.
    ui_batch_flush(ui);
    UIRect r = ui_custom_draw_box(c);
    const f32 rect[4] = {r.x, r.y, r.w, r.h};
    ui_custom_draw_append(ui, ext, rect);
}

// Rectangle and image commands: outer shadows, the own quad, inset shadows.
static void ui_element_quads(UISystem* ui, UIBatchPass* pass, i32 index, const Weave_RenderCommand* c,
                             const UIDecomposedTransform* t, UIElementExt* ext, u64 texture, const f32 color[4]) {
    const Weave_CornerRadius* cr = &c->renderData.rectangle.cornerRadius;
    const f32 radii[4] = {cr->topLeft, cr->topRight, cr->bottomLeft, cr->bottomRight};
    // Outer shadows go below the element's own quad, and only at its first command.
    if (ext && ext != pass->last_outer) {
        pass->last_outer = ext;
        ui_shadows(ui, c, t, ext, 0, radii);
    }
    if (ext && ext != pass->last_inset) {
        pass->last_inset = ext;
        // The inset shadows lie on top of the fill. An element without a fill of its own still
        // gets them, but an icon that cannot draw ends here without them.
        if (!ext->no_own_fill && !ui_fill_quad(ui, index, c, t, ext, texture, color)) return;
        ui_shadows(ui, c, t, ext, 1, radii);
        return;
    }
    // Reached without an extension, or for a further command of the element whose shadows are
    // already staged: just the quad.
    ui_fill_quad(ui, index, c, t, ext, texture, color);
}

static void ui_scissor_start(UISystem* ui, UIBatchPass* pass, const Weave_RenderCommand* c,
                             const UIDecomposedTransform* t, UIElementExt* ext) {
    // Outer shadows reach beyond the box, so they must be staged before the box's own scissor
    // would cut them off. Recording the extension keeps the element's next quad from repeating
    // them; last_inset is left alone, so its inset shadows still follow.
    if (ext && ext != pass->last_outer) {
        pass->last_outer = ext;
        ui_shadows(ui, c, t, ext, 0, ext->radius);
    }
    // What is staged so far belongs to the old clip and must be flushed before ui->clip changes.
    ui_batch_flush(ui);
    const Weave_BoundingBox* bb = &c->boundingBox;
    f32 x0, y0, x1, y1;
    // A scissor is an upright rectangle, so for a general transform the bounds of the transformed
    // box are used.
    if (t->general) {
        // Scaled and moved first, as every other use of the bounds takes the box.
        UIRect box = ui_command_box(c);
        const f32 rect[4] = {box.x, box.y, box.w, box.h};
        f32 r[4];
        ui_command_rect_bounds(r, ui, c, rect, 0);
        x0 = r[0], y0 = r[1], x1 = r[2], y1 = r[3];
    } else {
        f32 ratio = ui->pixel_ratio;
        x0 = (bb->x * t->scale_x + t->translate_x) * ratio;
        y0 = (bb->y * t->scale_y + t->translate_y) * ratio;
        x1 = x0 + bb->width * t->scale_x * ratio;
        y1 = y0 + bb->height * t->scale_y * ratio;
    }
    // Whole pixels, intersected with the scissor in force, so a scissor the stack has no room for
    // still clips to its parents.
    const f32* top = ui->clip;
    // Rounded outward so that partly covered pixels survive: 10.4 to 20.2 becomes 10 to 21.
    f32 ix0 = fmaxf(floorf(x0), top[0]), iy0 = fmaxf(floorf(y0), top[1]);
    f32 ix1 = fminf(ceilf(x1), top[0] + top[2]), iy1 = fminf(ceilf(y1), top[1] + top[3]);
    // When the box and the parent clip do not meet, the size is 0 rather than negative, so nothing
    // inside is drawn.
    f32 rect[4] = {ix0, iy0, ix1 > ix0 ? ix1 - ix0 : 0, iy1 > iy0 ? iy1 - iy0 : 0};
    // Entry 0 is the whole target, so 31 nested scissors fit. Deeper ones are only counted, yet
    // their rectangle still takes effect below.
    if (pass->depth < UI_SCISSOR_STACK) {
        memcpy(pass->stack[pass->depth++], rect, sizeof(rect));
    } else {
        pass->overflow++;
    }
    memcpy(ui->clip, rect, sizeof(rect));
}

static void ui_scissor_end(UISystem* ui, UIBatchPass* pass) {
    ui_batch_flush(ui);
    // The end of a scissor that was never pushed restores the top; it must not pop its parent.
    if (pass->overflow) {
        pass->overflow--;
    } else if (pass->depth > 1) {
        pass->depth--;
    }
    // After an overflowed scissor this is the deepest stored rectangle, not necessarily the direct
    // parent's.
    memcpy(ui->clip, pass->stack[pass->depth - 1], sizeof(ui->clip));
}

static void ui_text_command(UISystem* ui, i32 index, const Weave_RenderCommand* c) {
    // Staged quads go out first so that the text is drawn over them.
    ui_batch_flush(ui);
    UIFontRef font = ui_font_resolve(ui, c->renderData.text.fontId, nullptr);
    // A font that does not resolve leaves the text out; the rest of the frame goes on.
    if (font.font) {
        const f32 target[2] = {ui->target_width, ui->target_height};
        UITextRun run = ui_text_draw_params(ui, c, (u32)index, &font, target);
        ui_text_command_draw(ui, c, &font, &run);
    }
    // Quads staged while the text was drawn are not part of the open batch, which starts after
    // them.
    ui->batch_first = ui->quad_staging_count;
}

void ui_build_batches(UISystem* ui, const Weave_RenderCommandArray* commands) {
    if (!commands || commands->length <= 0) return;
    ui->glyph_staging_count = 0;
    ui->quad_staging_count = 0;
    ui->batch_first = 0;
    ui->batch_has_shadow = 0;
    ui->batch_texture = ui->white_texture;
    ui->second_multiplier = 1;
    ui_frame_lists_init(ui, (f32)ui->width * ui->pixel_ratio, (f32)ui->height * ui->pixel_ratio);
    // Both uploads come before the walk, because the quads store indexes offset by clip_path_first
    // and paint_base and depend on whether the uploads can be used.
    ui_upload_clip_paths(ui);
    ui_paints_upload(ui);

    TempScope scope = temp_scope_begin(thread_temp_arena());
    UIBatchPass pass = {};
    pass.stack = (f32(*)[4])arena_push(scope.arena, sizeof(f32) * 4 * UI_SCISSOR_STACK, 16, 0);
    // Entry 0 is the frame's starting clip, to which the last scissor end returns.
    memcpy(pass.stack[0], ui->clip, sizeof(ui->clip));
    pass.depth = 1;

    for (i32 i = 0; i < commands->length; i++) {
        const Weave_RenderCommand* c = &commands->internalArray[i];
        u32 type = c->commandType;
        UIDecomposedTransform t;
        // A scissor end draws nothing and needs no transform, so it gets an identity marked valid,
        // which keeps the test below from skipping it.
        if (type == WEAVE_RENDER_COMMAND_TYPE_SCISSOR_END) {
            t = {};
            t.scale_x = t.scale_y = 1;
            t.orientation[0] = t.orientation[3] = 1;
            t.valid = 1;
        } else {
            ui_command_transform(&t, c);
        }
        memcpy(ui->orientation, t.orientation, sizeof(ui->orientation));
        // Quad positions are in pixels, so the factors per point are divided by the ratio: 0.01 at
        // ratio 2 becomes 0.005, and 100 points, which are 200 pixels, still give 1.
        ui->perspective_x = t.perspective_x / ui->pixel_ratio;
        ui->perspective_y = t.perspective_y / ui->pixel_ratio;
        ui->perspective_c = t.perspective_c;
        ui->second_multiplier = type == WEAVE_RENDER_COMMAND_TYPE_SCISSOR_END ? 1 : c->secondMultiplier;
        // An index of 0 means no clip path. Others are offset to their place in this frame's
        // upload, and without an upload the command draws unclipped.
        ui->clip_reference =
            c->clipPathIndex > 0 && ui->clip_paths_uploaded ? (f32)((u32)c->clipPathIndex + ui->clip_path_first) : 0;
        // A scissor start must be handled even with an invalid transform, because its end will pop
        // the stack and would otherwise remove the parent's entry.
        if (!t.valid && type != WEAVE_RENDER_COMMAND_TYPE_SCISSOR_START) continue;
        UIElementExt* ext = ui_command_ext(c);
        // Asked before the command stages anything, so the split's copy holds only what lies
        // behind the element.
        i32 split = ui_backdrop_next_split(ui, (u32)i);
        if (split >= 0) {
            // What was staged before the split is drawn before the pass is split.
            ui_batch_flush(ui);
            ui_push_backdrop_split(ui, (u32)split);
        }
        switch (type) {
            case WEAVE_RENDER_COMMAND_TYPE_RECTANGLE: {
                // A custom pipeline replaces the element's quad and shadows.
                if (ext && ext->custom.pipeline) {
                    ui_custom_draw(ui, c, ext);
                    ui->batch_first = ui->quad_staging_count;
                    break;
                }
                const Weave_Color* bg = &c->renderData.rectangle.backgroundColor;
                const f32 color[4] = {bg->r, bg->g, bg->b, bg->a};
                ui_element_quads(ui, &pass, i, c, &t, ext, ui->white_texture, color);
                break;
            }
            case WEAVE_RENDER_COMMAND_TYPE_BORDER:
                ui_border(ui, i, c, &t, ext);
                break;
            case WEAVE_RENDER_COMMAND_TYPE_TEXT:
                ui_text_command(ui, i, c);
                break;
            case WEAVE_RENDER_COMMAND_TYPE_IMAGE: {
                if (ext && ext->custom.pipeline) {
                    ui_custom_draw(ui, c, ext);
                    ui->batch_first = ui->quad_staging_count;
                    break;
                }
                u64 image = (u64)(uintptr_t)c->renderData.image.data;
                if (!image || !ui_gpu_texture_ready(image)) {
                    // Remembers that a picture exists but is not ready yet; a null image is not
                    // counted as waiting.
                    ui->picture_waiting |= image != 0;
                    break;
                }
                const Weave_Color* tint = &c->renderData.image.backgroundColor;
                f32 color[4] = {tint->r, tint->g, tint->b, tint->a};
                // A tint of all zeros counts as no tint and becomes white at full alpha, so the
                // image shows unchanged.
                if (color[0] == 0 && color[1] == 0 && color[2] == 0 && color[3] == 0)
                    color[0] = color[1] = color[2] = color[3] = 255;
                ui_element_quads(ui, &pass, i, c, &t, ext, image, color);
                break;
            }
            case WEAVE_RENDER_COMMAND_TYPE_SCISSOR_START:
                ui_scissor_start(ui, &pass, c, &t, ext);
                break;
            case WEAVE_RENDER_COMMAND_TYPE_SCISSOR_END:
                ui_scissor_end(ui, &pass);
                break;
            default:
                break;
        }
    }
    // The last batch has no later command to close it, so without this its quads would never be
    // drawn.
    ui_batch_flush(ui);
    temp_scope_end(scope);
}
