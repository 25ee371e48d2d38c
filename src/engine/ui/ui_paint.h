// ui_paint.h: the UI's paint records, the 144-byte GPU records that painted quads read from the
// frame's paint buffer: linear and radial gradients (also the layers of a tiled background and
// the fills of borders and outlines), and the planning that writes them once a frame, when the
// layout is finished, and tells each element's extension where its paints are. A gradient's stop
// colours stay in sRGB, premultiplied; the quad programs interpolate in sRGB, as CSS does, and
// take the result to linear light.
// Callers: ui_finish_layout (ui_plan_paints); the batch builder reads what it stored; tests.
// Threads: the lane that runs the UI frame; ui_paint_from_fill is pure and runs anywhere.
// Never: allocates outside the frame arena; plans an element twice in a frame.
#pragma once

#include <stddef.h>

#include "engine/ui/weave/weave.h"
#include "lib/base.h"

struct UIElementExt;
struct UIFill;
struct UISystem;

// Words of a paint record: 0-15 four stop colours (premultiplied sRGB, 0..1), 16-19 their
// positions in pixels along the gradient, 20-23 direction (sin, -cos of the angle) and half the
// length (linear) or the centre's offset from the area's centre and the two radii (radial),
// 24 the kind, 26 the stop count, 27 the last stop's position, 30 1 when the gradient repeats,
// 31 a background layer's repeat bits (1 across, 2 down), 32-35 the layer's tile x, y, w, h in
// pixels from the element's corner.
struct UIPaint {
    f32 f[36];
};
static_assert(sizeof(UIPaint) == 144 && offsetof(UIPaint, f[24]) == 96, "UIPaint layout");

enum UIPaintKind {
    UI_PAINT_LINEAR = 1,
    UI_PAINT_RADIAL = 2,
    UI_PAINT_BACKDROP = 3,
    UI_PAINT_STROKES = 4,
};

enum UIPaintWord {
    UI_PAINT_STOP_COLORS = 0,
    UI_PAINT_STOP_AT = 16,
    UI_PAINT_SHAPE = 20,
    UI_PAINT_KIND = 24,
    UI_PAINT_STOP_COUNT = 26,
    UI_PAINT_LAST_AT = 27,
    UI_PAINT_REPEATS = 30,
    UI_PAINT_TILE_REPEAT = 31,
    UI_PAINT_TILE = 32,
};

// The gradient record of a fill over an area of half size (hw, hh) pixels; stop offsets (layout
// pixels) are multiplied by `scale`. Words 32-35 are 0.
UIPaint ui_paint_from_fill(const UIFill* fill, f32 scale, f32 hw, f32 hh);

// Walks the frame's render commands and writes the paints of every element that needs them:
// gradient fills and background layers of rectangles, border and outline fills of borders.
void ui_plan_paints(UISystem* ui);
// The fill paints of a rectangle command: its gradient fill (kind bit 1), or without one its
// background layers (bit 2).
void ui_plan_background(UISystem* ui, const Weave_RenderCommand* command, i32 index, UIElementExt* ext);
// The border fill and outline fill paints of a border command.
void ui_plan_border(UISystem* ui, const Weave_RenderCommand* command, i32 index, UIElementExt* ext);
