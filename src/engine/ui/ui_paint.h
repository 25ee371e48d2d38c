// ui_paint.h: the UI's paint records, the 144-byte GPU records that painted quads read from the
// frame's paint buffer: linear and radial gradients (also the layers of a tiled background and
// the fills of borders and outlines), the points of a stroke icon, and the planning that writes
// them once a frame, when the layout is finished, and tells each element's extension where its
// paints are. A gradient's stop colours stay in sRGB, premultiplied; the quad programs
// interpolate in sRGB, as CSS does, and take the result to linear light. Also the geometry of an
// outline and the pixels a command can touch.
// Callers: ui_finish_layout (ui_plan_paints); the batch builder reads what it stored and draws
// outlines with ui_outline_rect and ui_outline_radius; tests.
// Threads: the lane that runs the UI frame; ui_paint_from_fill and the outline geometry are pure
// and run anywhere.
// Errors: icon blobs come from files or the network. A blob whose arrays are not the stroke
// records, lie outside the blob, or whose strokes run past the point array is skipped with a
// WARN naming the code point (once while the same icon keeps being drawn); a code point without
// strokes logs one ERROR in the UI's life. Neither stops the frame.
// Never: allocates outside the frame arena; plans an element twice in a frame; reads an icon blob
// outside its asset_size bytes.
#pragma once

#include <stddef.h>

#include "engine/ui/ui_geometry.h"
#include "engine/ui/weave/weave.h"
#include "lib/base.h"
#include "lib/blob_asset.h"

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

// A stroke icon's header record (kind UI_PAINT_STROKES) holds the element's two stroke parameters
// in words 20-21 and the point count in word 26; records of four points follow, each point
// (x, y pixels from the element's centre, the blob's third value, the stroke radius in pixels).
#define UI_PAINT_STROKE_PARAMS 20

// Paint kind bits of an element (UIElementExt.paint_kinds, quad word 19).
#define UI_PAINT_BIT_GRADIENT 1u
#define UI_PAINT_BIT_LAYERS 2u
#define UI_PAINT_BIT_BACKDROP 4u
#define UI_PAINT_BIT_STROKES 8u

// The strokes of an icon set: a blob asset. Strokes are sorted by code point; a code point's
// strokes are a run of records, each naming `point_count` points from `first_point`.
struct UIIconStroke {
    u32 codepoint;
    u32 first_point;
    u32 point_count;
    f32 width;  // view units
};
static_assert(sizeof(UIIconStroke) == 16 && offsetof(UIIconStroke, width) == 12, "UIIconStroke layout");

struct UIIconStrokePoint {
    f32 x, y;   // view units from the top left
    f32 value;  // handed to the quad program: above 0.5 joins the point to the one before it
    u32 unused;
};
static_assert(sizeof(UIIconStrokePoint) == 16, "UIIconStrokePoint layout");

struct UIIconStrokesBlob {
    BlobAssetHeader header;
    f32 view_w, view_h;
    BlobPtr strokes;  // UIIconStroke
    BlobPtr points;   // UIIconStrokePoint
};
static_assert(sizeof(UIIconStrokesBlob) == 96 && offsetof(UIIconStrokesBlob, view_w) == 56 &&
                  offsetof(UIIconStrokesBlob, strokes) == 64 && offsetof(UIIconStrokesBlob, points) == 80,
              "UIIconStrokesBlob layout");

// Points one icon may draw; a run naming more is treated as damaged.
#define UI_ICON_MAX_POINTS 4096u

// The gradient record of a fill over an area of half size (hw, hh) pixels; stop offsets (layout
// pixels) are multiplied by `scale`. Words 32-35 are 0.
UIPaint ui_paint_from_fill(const UIFill* fill, f32 scale, f32 hw, f32 hh);

// Walks the frame's render commands and writes the paints of every element that needs them:
// stroke icons, gradient fills and background layers of rectangles, border and outline fills of
// borders.
void ui_plan_paints(UISystem* ui);
// The fill paints of a rectangle command: its stroke icon alone when it has one; else a backdrop
// header when it has a backdrop job, then its gradient fill (kind bit 1), or without one its
// background layers (bit 2).
void ui_plan_background(UISystem* ui, const Weave_RenderCommand* command, i32 index, UIElementExt* ext);
// The border fill and outline fill paints of a border command.
void ui_plan_border(UISystem* ui, const Weave_RenderCommand* command, i32 index, UIElementExt* ext);
// The stroke-icon header and point records of the element's code point (kind bit 8); nothing
// (and no kinds) for a code point without strokes or a damaged blob.
void ui_plan_icon_strokes(UISystem* ui, const Weave_RenderCommand* command, i32 index, UIElementExt* ext);

// The pixel rectangle (x0, y0, x1, y1) a command can touch: its box, its shadows' and outline's
// reach and its text's glyph overhang, through its transform.
void ui_command_visual_bounds(f32 out[4], const UISystem* ui, const Weave_RenderCommand* command);
// An outline's box in the element's scaled frame (layout points): the command's box through its
// scale and offset, grown by (width + offset) times the scale on each side.
UIRect ui_outline_rect(const Weave_RenderCommand* command, f32 width, f32 offset);
// An outline's corner radius around a corner of radius r: 0 for r <= 0; a chamfered (cut) corner
// moves its cut out by (width + offset)(2 - sqrt 2); else max(r + offset, 0) + width.
f32 ui_outline_radius(f32 r, f32 width, f32 offset, u32 chamfer);
