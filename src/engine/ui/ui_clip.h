// ui_clip.h: the frame's clip-path and paint buffers: Weave's clip-path nodes turned into GPU
// records in screen pixels (176 bytes each) and the paint records (144 bytes each) appended to
// their GPU buffers once per batching pass; the first record's index is the frame's base that
// quads and glyphs add to their indices. A buffer that cannot take the frame's records makes the
// frame draw unclipped (clip paths) or in plain colours (paints), warns once a GPU frame and asks
// for the capacity it would have needed.
// Callers: the batch builder, first in each batching pass.
// Threads: the lane that runs the UI frame.
// Never: allocates outside the frame arena; appends to a buffer more than once a pass.
#pragma once

#include <stddef.h>

#include "lib/base.h"

struct UISystem;
struct Weave__ClipPathNode;

// One clip-path record as the quad and text programs read it.
struct UIClipPathRecord {
    f32 points[16];  // (x, y) pixels; a rounded rectangle keeps its radii in words 8-11
    f32 point_count;
    f32 parent_back;  // records back to the parent, 0 = none
    f32 kind;         // 0 polygon, 1 rounded rectangle, 2 shape
    f32 projective;   // 1 when a rounded rectangle is drawn through a projective mapping
    f32 bounds[4];    // x0, y0, x1, y1 of its points: what the coverage test may touch
    f32 reserved[4];
    f32 plane[16];  // projective rounded-rectangle data; a shape's parameters
};
static_assert(sizeof(UIClipPathRecord) == 176 && offsetof(UIClipPathRecord, point_count) == 64 &&
                  offsetof(UIClipPathRecord, bounds) == 80 && offsetof(UIClipPathRecord, plane) == 112,
              "UIClipPathRecord layout");

#define UI_CLIP_PATH_BYTES 176u
#define UI_CLIP_FAR 3e30f

// x, y through the linear part (a, b, c, d) and projective part (e, f, g): false when the point
// lies behind the viewer (q <= 1e-6).
u32 ui_project_point(f32 a, f32 b, f32 c, f32 d, f32 e, f32 f, f32 g, f32 x, f32 y, f32 out[2]);
// Converts and appends this frame's clip-path nodes (the current Weave context's); false when the
// buffer was full (the frame then draws unclipped).
u32 ui_clip_paths_upload(UISystem* ui);
// The same over given nodes.
u32 ui_clip_paths_upload_nodes(UISystem* ui, const Weave__ClipPathNode* nodes, u32 count);
// One node (the index-th of the frame) as a record in pixels.
void ui_clip_path_convert(UIClipPathRecord* record, const Weave__ClipPathNode* node, u32 index, f32 dpr);
// Appends this frame's paint records; false when the buffer was full (plain colours this frame).
u32 ui_paints_upload(UISystem* ui);
