// ui_services.h: small public operations of the UI system that applications and widgets call
// around the layout: Weave sizing copies, springs keyed by element id, pointer queries, the
// segment and ray clipping tests, a shelf packer for atlases, the cache key of a laid-out text run,
// and the switches for the window frame, the cached layers and the UI's console commands. (Indexed
// ids are ui_idi, ui_ids.h; fonts from blobs in memory and font-id resolution are ui_font.h.)
// Callers: application and widget code on the UI frame's lane; the backdrop planner (shelves).
// Threads: the lane that runs the UI frame; the clipping tests and the packer are pure.
// Never: allocates; animates the spring of the one id whose key is the table's empty mark.
#pragma once

#include "engine/ui/weave/weave.h"

struct UISystem;
struct UIFontRef;

#define UI_SPRING_STIFFNESS 320.0f
#define UI_SPRING_DAMPING 34.0f

// ---- Weave sizing copies ----

// Copies {min, max, type}; a percent axis (type 2) gets max 0.
void ui_sizing_axis_copy(Weave_SizingAxis* dst, const Weave_SizingAxis* src);
void ui_sizing_copy(Weave_Sizing* dst, const Weave_Sizing* src);

// ---- Springs keyed by element id ----

// The spring table's key of an element id's hash word: 3 - id * 0x61C8864F (wrapping). Every
// spring operation keys with it; the id 0xd45e720d gives 0, the table's empty mark.
u32 ui_spring_key(u32 id);
// The value moved towards `target` over this frame's time step (stiffness 320, damping 34);
// without a UI, or for the id whose key is 0, the target itself.
f32 ui_spring(UISystem* ui, Weave_ElementId id, f32 target);
f32 ui_spring_ex(UISystem* ui, Weave_ElementId id, f32 target, f32 stiffness, f32 damping);
// Snaps the spring to `value` with no velocity; ignored for a null UI, an empty table, the id whose
// key is 0, and a full table.
void ui_spring_set(UISystem* ui, Weave_ElementId id, f32 value);

// ---- Pointer queries ----

// Whether the UI's last layout has an element under the point (in its own Weave context; the
// current one is restored); false without a UI or context, or when the layout ran out of elements.
bool ui_hit_test(UISystem* ui, Weave_Vector2 point);
// Whether a widget holds the pointer in the current press; false for null.
bool ui_pointer_captured(const UISystem* ui);

// ---- Clipping tests ----

// Whether the segment p0-p1 touches [x0, x1] x [y0, y1] (edges included).
bool ui_segment_hits_rect(Weave_Vector2 p0, Weave_Vector2 p1, f32 x0, f32 y0, f32 x1, f32 y1);
// One axis of the ray test: narrows [tmin, tmax] to the slab [lo, hi]; true while it is not empty.
// A ray parallel to the slab passes when its origin lies in it (tmin, tmax unchanged).
bool ui_slab_clip(f32 origin, f32 direction, f32 lo, f32 hi, f32* tmin, f32* tmax);

// ---- Shelf packing ----

// An atlas filled in rows: the cursor across, the top of the row and its height.
struct UIShelf {
    u32 x;
    u32 row_top;
    u32 row_height;
};

// Places a w x h rectangle with a one-pixel gutter; false when it is wider than the atlas or no
// row below has room for it (the shelf is then unchanged, apart from a row it started).
bool ui_shelf_alloc(u32 atlas_w, u32 atlas_h, UIShelf* shelf, u32 w, u32 h, u32* x, u32* y);

// ---- Text runs ----

// The cache key of a laid-out text run: the glyph-page generation, the command's font id, ellipsis
// flags, size, spacing, line height and outline, the rect's size, the caller's `a` and `b`, the
// resolved font's line metrics, the rect's sub-pixel phase and the pixel ratio; then `extra` and
// the text's bytes. A new glyph page, a moved sub-pixel phase or any style change gives a new key;
// moving the rect by whole pixels does not. `font` may be null or name no font (metrics 0).
u64 ui_text_run_key(const UISystem* ui, const Weave_TextRenderData* config, u64 extra, const UIFontRef* font,
                    Weave_BoundingBox rect, f32 a, f32 b);

// ---- Switches ----

// Whether the UI draws its own window frame (title bar and buttons) when it draws to the window.
void ui_set_window_frame(UISystem* ui, bool enabled);
// The cached layers on or off; every layer is rebuilt on the next frame.
void ui_set_layers(UISystem* ui, bool enabled);
// Registers "dump_ui", "touch_move_to", "move_to_text" and "move_to_value" (ui_create does too).
void ui_register_commands(void);
