// ui_batch.h: the UI batch builder: it turns a frame's render commands into GPU quad records
// (rectangles, borders, outlines, shadows, images), text runs and scissor changes, batched by
// texture and drawn as they are recorded; plus the GPU records the quad and text programs read.
// Callers: the UI's render step (ui_end_frame) once per frame; tests.
// Threads: the lane that runs the UI frame.
// Never: allocates per element (staging is fixed, work arrays are frame memory); draws a batch the
// quad buffer cannot take (it is dropped and the buffer grows at the next frame start).
#pragma once

#include "engine/ui/weave/weave.h"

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

enum UIDrawKind {
    UI_DRAW_QUADS = 1,
    UI_DRAW_GLYPHS = 2,
    UI_DRAW_CUSTOM = 3,
    UI_DRAW_BACKDROP = 4,
    UI_DRAW_TEXT_SHADOWS = 5,
};

// One draw of the frame.
struct UIDrawItem {
    u32 kind;  // UIDrawKind
    u32 direct;
    u32 first;  // first staged quad or glyph run
    u32 count;
    u64 texture;
    i32 scissor[4];
    u32 indices_per_quad;  // 6, or 24 with outer shadows
    u32 program;           // quad program variant
};

// One text run's glyphs in staging and in the glyph buffer.
struct UIGlyphRun {
    u32 first_staged;
    u32 count;
    u32 first_in_buffer;
    u32 uploaded;
    u32 dropped;
};

// Bytes of one GPU paint record.
#define UI_PAINT_BYTES 144u

// Shadow modes of field 16.
#define UI_SHADOW_NONE 0u
#define UI_SHADOW_OUTER 1u
#define UI_SHADOW_INSET 2u

void ui_build_batches(UISystem* ui, const Weave_RenderCommandArray* commands);
// 1 when the run is in the glyph buffer, 0 when it was dropped.
u32 ui_glyph_run_upload(UISystem* ui, u32 run);
// 0 when the glyph buffer can take the bytes, 1 when the caller drops its batch.
u32 ui_glyph_reserve(UISystem* ui, u32 bytes);
// 1 when the staged quads went to the quad buffer (their first instance out), else 0.
u32 ui_quad_batch_upload(UISystem* ui, u32 first, u32 count, u32* first_instance);
void ui_flush_quad_run(UISystem* ui, u32 first, u32 count, u64 texture, u32 indices_per_quad);
void ui_frame_lists_init(UISystem* ui);
void ui_draw_item_append(UISystem* ui, const UIDrawItem* item);
void ui_draw_item(UISystem* ui, const UIDrawItem* item);
void ui_set_scissor_cached(UISystem* ui, const i32 rect[4]);

// sRGB transfer function of a 0..255 channel value to linear 0..1.
f32 ui_srgb_to_linear(f32 value);
