// ui_clip.h: the frame's clip-path and paint buffers: Weave's clip-path nodes turned into GPU
// records in screen pixels (176 bytes each) and the paint records (144 bytes each) appended to
// their GPU buffers once per batching pass; the first record's index is the frame's base that
// quads and glyphs add to their indices. A buffer that cannot take the frame's records makes the
// frame draw unclipped (clip paths) or in plain colours (paints), warns once a GPU frame and asks
// for the capacity it would have needed. Also the geometry of a record that the CPU needs: point
// and box containment, rounded distances, the mask ramp and the inner bands that let the
// programs accept most pixels without evaluating the shape.
// Callers: the batch builder, first in each batching pass; tests.
// Threads: the lane that runs the UI frame; the geometry functions are pure and run anywhere.
// Never: allocates outside the frame arena; appends to a buffer more than once a pass.
#pragma once

#include <stddef.h>

#include "lib/base.h"

struct UIClipShape;
struct UISystem;
struct Weave_ClipPathShape;
struct Weave__ClipPathNode;

// One clip-path record as the quad and text programs read it. Kinds: 0 polygon, 1 rounded
// rectangle (points 0, 1 and 3 three of its corners, radii tl, tr, bl, br in words 8-11), 2 a
// masked box (a polygon whose coverage is multiplied by an opacity ramp).
struct UIClipPathRecord {
    f32 points[16];  // (x, y) pixels
    f32 point_count;
    f32 parent_back;  // records back to the parent, 0 = none
    f32 kind;
    f32 projective;  // 1 when a rounded rectangle is drawn through a projective mapping
    f32 bands[8];    // inner horizontal then vertical band (x0, y0, x1, y1): wholly inside
    // Masked: 0-2 the row of u x w, 4-6 the row of w (u = mask coordinate of a pixel), 8-11 ramp
    // positions, 12-15 ramp opacities. Projective rounded: 0-2 and 8-10 the rows of the local x
    // and y in pixels, 4-6 their denominator, 12-15 the rectangle x, y, w, h in local pixels.
    f32 plane[16];
};
static_assert(sizeof(UIClipPathRecord) == 176 && offsetof(UIClipPathRecord, point_count) == 64 &&
                  offsetof(UIClipPathRecord, bands) == 80 && offsetof(UIClipPathRecord, plane) == 112,
              "UIClipPathRecord layout");

#define UI_CLIP_PATH_BYTES 176u
#define UI_CLIP_FAR 3e30f

// x, y through the linear part (a, b, c, d) and projective part (e, f, g): false when the point
// lies behind the viewer (q <= 1e-6).
u32 ui_project_point(f32 a, f32 b, f32 c, f32 d, f32 e, f32 f, f32 g, f32 x, f32 y, f32 out[2]);
// The rows of the inverse of a node transform (a, b, c, d, tx, ty, e, f, g: X = a x + c y + tx,
// Y = b x + d y + ty, W = e x + f y + 1 + g; an all-zero linear part is the identity); false when
// its determinant is at most 1e-12 in size.
u32 ui_transform_invert(const f32 m[9], f32 rows[3][3]);

// A node point through the node transform (a, b, c, d, tx, ty, px, py, pw, with the identity
// rule of ui_transform_invert), times `scale`: (X / W, Y / W) x scale, or (UI_CLIP_FAR,
// UI_CLIP_FAR) when W <= 1e-6 (behind the viewer).
void ui_transform_point(const f32 m[9], f32 x, f32 y, f32 scale, f32 out[2]);
// Bounds (x0, y0, x1, y1) of the rectangle's corners through a linear part (a, b, c, d) and a
// perspective row (px, py, pw), without translation; (-1e30, -1e30, 1e30, 1e30) when a corner
// has W <= 1e-6.
void ui_transformed_bounds(const f32 rect[4], const f32 linear[4], const f32 perspective[3], f32 out[4]);

// An element's clip shape is usable with at least 3 points or any radius above 0.
u32 ui_clip_shape_usable(const UIClipShape* shape);
// The shape in frame memory as the layout keeps it (at most 8 points, then the second pairs,
// then the radii).
Weave_ClipPathShape* ui_clip_shape_copy(const UIClipShape* shape);
// 0 when the box (pixels) lies inside every record of the chain from clip reference
// `clip_index` (at most 16 links walked), else `clip_index` unchanged: the clip stays.
f32 ui_clip_chain_contains(const UISystem* ui, f32 clip_index, f32 x0, f32 y0, f32 x1, f32 y1);

// Converts and appends this frame's clip-path nodes (the current Weave context's); false when the
// buffer was full (the frame then draws unclipped).
u32 ui_upload_clip_paths(UISystem* ui);
// The same over given nodes.
u32 ui_upload_clip_path_nodes(UISystem* ui, const Weave__ClipPathNode* nodes, u32 count);
// One node (the index-th of the frame) as a record in pixels.
void ui_clip_path_convert(UIClipPathRecord* record, const Weave__ClipPathNode* node, u32 index, f32 dpr);
// Appends this frame's paint records; false when the buffer was full (plain colours this frame).
u32 ui_paints_upload(UISystem* ui);

// Mask rows and ramp of a masked record from its node (the mask is the node's UIMask).
void ui_clip_setup_mask(UIClipPathRecord* record, const Weave__ClipPathNode* node, f32 ratio);
// Opacity of the mask ramp at mask coordinate u.
f32 ui_clip_ramp(const UIClipPathRecord* record, f32 u);
// Signed distance in pixels (negative inside) of an axis-aligned rounded rectangle.
f32 ui_rounded_rect_distance(f32 x, f32 y, f32 w, f32 h, const f32 radii[4], f32 px, f32 py);
// Signed distance in screen pixels to a rounded record, through its projective mapping if any.
f32 ui_clip_rounded_distance(const UIClipPathRecord* record, f32 x, f32 y);
u32 ui_clip_point_inside(const UIClipPathRecord* record, f32 x, f32 y);
// True when the box grown by a pixel lies wholly inside the record's shape (and, masked, where
// the ramp is fully opaque).
u32 ui_clip_contains_box(const UIClipPathRecord* record, f32 x0, f32 y0, f32 x1, f32 y1);
// The widest band across the shape's bounds (horizontal) or down them that the shape contains;
// (1, 1, 0, 0) when there is none.
void ui_clip_inner_band(const UIClipPathRecord* record, u32 horizontal, f32 out[4]);
