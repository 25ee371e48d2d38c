// ui_batch.h: the UI batch builder: it turns a frame's render commands into GPU quad records
// (rectangles, borders, outlines, shadows, images), text runs and scissor changes, batched by
// texture and drawn as they are recorded; plus the GPU records the quad and text programs read.
// Callers: the UI's render step (ui_end_frame) once per frame; tests.
// Threads: the lane that runs the UI frame.
// Never: allocates per element (staging is fixed, work arrays are frame memory); draws a batch the
// quad buffer cannot take (it is dropped and the buffer grows at the next frame start).
#pragma once

#include "engine/ui/weave/weave.h"

struct UIElementExt;
struct UIGpuPipelineDesc;
struct UIShadow;
struct UISystem;

// GPU quad record, read by the quad programs from "_Quads". Field indexes:
//  0-3 box x, y, w, h (pixels); 4-6 linear rgb; 7 alpha; 8-11 radii tl, tr, bl, br; 12-15 border
//  widths l, r, t, b; 16 clip reference x 4 + shadow mode; 17 first paint; 18 paint count;
//  19 paint kind bits; 20-21 shadow offset; 22 shadow blur; 23 shadow spread; 24 effect value;
//  25 paint opacity; 26 border style; 27 backdrop job + 1; 28-31 orientation; 32 second
//  multiplier; 33 corner shape mask; 34 corner shape value; 35 0; 36-37 perspective; 38 its
//  constant; 39 0.
struct UIQuadInstance {
    f32 f[40];
};
static_assert(sizeof(UIQuadInstance) == 160, "UIQuadInstance is 160 bytes");

enum UIQuadField {
    UI_QUAD_X = 0,
    UI_QUAD_R = 4,
    UI_QUAD_A = 7,
    UI_QUAD_RADII = 8,
    UI_QUAD_BORDER = 12,
    UI_QUAD_CLIP_MODE = 16,
    UI_QUAD_PAINT_FIRST = 17,
    UI_QUAD_PAINT_COUNT = 18,
    UI_QUAD_PAINT_KINDS = 19,
    UI_QUAD_SHADOW_OFFSET = 20,
    UI_QUAD_SHADOW_BLUR = 22,
    UI_QUAD_SHADOW_SPREAD = 23,
    UI_QUAD_EFFECT = 24,
    UI_QUAD_PAINT_OPACITY = 25,
    UI_QUAD_BORDER_STYLE = 26,
    UI_QUAD_BACKDROP = 27,
    UI_QUAD_ORIENTATION = 28,
    UI_QUAD_SECOND = 32,
    UI_QUAD_SHAPE_MASK = 33,
    UI_QUAD_SHAPE_VALUE = 34,
    UI_QUAD_PERSPECTIVE = 36,
};

// GPU glyph record, read by the text programs from "_Glyphs": 0-3 quad, 4-7 atlas coordinates,
// 8 distance range, 9-10 page size, 11 0, 12-15 orientation, 16-19 perspective x, y, constant, 0.
struct UIGlyphInstance {
    f32 f[20];
};
static_assert(sizeof(UIGlyphInstance) == 80, "UIGlyphInstance is 80 bytes");

// Quad program variants (ui_quad_variant).
#define UI_QUAD_PROGRAMS 7u

// Bytes of one GPU paint record.
#define UI_PAINT_BYTES 144u

// Shadow modes of field 16.
#define UI_SHADOW_NONE 0u
#define UI_SHADOW_OUTER 1u
#define UI_SHADOW_INSET 2u

// Walks a frame's render commands: quads into the staging array and then into batches and draw
// commands (ui_draw.h), text runs, scissors and custom draws; paints are uploaded first.
void ui_build_batches(UISystem* ui, const Weave_RenderCommandArray* commands);

// Writers of staged quad `index` from the current element state (clip-path index, transform words,
// per-element value). Clearing: the kind word to the clip-path index without a shadow, paint,
// shadow, backdrop and corner words to 0, the extension value (or the extension's) and the
// per-element value.
void ui_quad_clear_extras(UISystem* ui, u32 index, f32 value);
void ui_quad_clear_extras_ext(UISystem* ui, u32 index, const UIElementExt* ext);
// Corner flags and length (plus `extra` layout pixels) of an extension with cut corners.
void ui_quad_corner_shape(UISystem* ui, u32 index, const UIElementExt* ext, const Weave_RenderCommand* command,
                          f32 extra);
// The element's paints (its backdrop header skipped without a job); nothing without paints or
// when the frame's paints are unavailable. `value` multiplies the paint.
void ui_quad_set_paint(UISystem* ui, u32 index, const UIElementExt* ext, f32 value);
// One paint record (a border or outline fill); nothing when `paint` < 0 or paints are unavailable.
void ui_quad_set_paint_index(UISystem* ui, u32 index, i32 paint, f32 value);
// One box shadow of an element: `box` is the element's box through its scale and offset (layout
// units), `radii` its corner radii.
void ui_shadow_quad(UISystem* ui, u32 index, const Weave_RenderCommand* command, const f32 box[4], const f32 radii[4],
                    const UIElementExt* ext, const UIShadow* shadow);
// The pipeline description of a quad program variant: its program, alpha blending, no culling and
// no depth test (callers set the target's format, attachments and depth).
void ui_quad_program_template(UIGpuPipelineDesc* out, u32 variant);

// sRGB transfer function of a 0..255 channel value to linear 0..1.
f32 ui_srgb_to_linear(f32 value);
