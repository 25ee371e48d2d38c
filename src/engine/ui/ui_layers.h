// ui_layers.h: the UI's layer cache: most of a frame kept in up to 32 offscreen RGBA16F render
// targets ("layers"), only the rectangles whose content changed since the last frame redrawn, and
// the layers composited into the target in draw order with the items that cannot be cached drawn
// directly between them. Change detection is by content: every cacheable primitive leaves a 64-bit
// key (its damage record, ui_draw.h), and this frame's keys are diffed against the last frame's.
// Callers: the standalone render (ui_build_layers before the UI's pass opens, ui_draw_layered
// inside it, through ui_flush); the console commands "ui_layers" and "ui_layer_stats"; tests.
// Threads: the lane that runs the UI frame.
// Never: draws a frame without layers when they are ready, or with layers while a layer program
// is still compiling (that frame draws directly and tries again next frame); keeps a key list
// longer than two frames; reuses a released target while a frame in flight samples it (targets
// are destroyed through the backend's retire list, which waits for the frames that used them).
#pragma once

#include <stddef.h>

#include "engine/ui/ui_draw.h"
#include "lib/memory.h"

struct QvCommandCall;
struct UISystem;

#define UI_LAYERS_MAX 32u
#define UI_LAYER_GRID 64.0f        // raster boxes snap to it (pixels)
#define UI_LAYER_IDLE_FRAMES 120u  // a slot idle longer loses its target
#define UI_LAYER_DIRTY_RECTS 8u    // per layer; more merge
#define UI_KEY_DIFF_MAX_EDITS 128  // more edits between two frames redraw every layer

// One cacheable primitive of a frame: its key (folded with its layer's number), pixel bounds,
// layer and draw item.
struct UIRasterRecord {
    u64 key;
    f32 x0, y0, x1, y1;
    u32 layer;
    u32 item;
};
static_assert(sizeof(UIRasterRecord) == 32 && offsetof(UIRasterRecord, layer) == 24, "UIRasterRecord layout");

struct UIRasterList {
    u32 capacity;
    u32 count;
    u32 maximum;  // 0 = none
    UIRasterRecord* data;
    Allocator* allocator;
};

// One UI target's cache. Boxes are x0, y0, x1, y1; the empty box is (1e30, 1e30, -1e30, -1e30).
struct UILayerCache {
    u32 layer_count;
    f32 layer_bounds[UI_LAYERS_MAX][4];  // union of each layer's records this frame
    f32 raster_boxes[UI_LAYERS_MAX][4];  // what each target covers, snapped to the grid
    u64 targets[UI_LAYERS_MAX];          // 0 = none
    u32 idle[UI_LAYERS_MAX];
    u32 last_width, last_height;
    u32 last_layer_count;
    u32 valid;         // the last raster pass had no failure
    Arena* arenas[2];  // "ui: layer items", made on first use
    Allocator allocators[2];
    UIRasterList lists[2];  // the last frame's and this frame's, by `current`
    u32 current;
};

// The dirty rectangles of one layer this frame (x0, y0, x1, y1 pixels), or the whole raster box.
struct UILayerDirty {
    f32 rects[UI_LAYER_DIRTY_RECTS][4];
    u32 count;
    u32 whole;
};

// What the UI system keeps for its layers (UISystem.layers).
struct UILayers {
    u32 ready;           // this frame was recorded and rastered: draw it layered
    i32* segment_layer;  // per segment, -1 = none (frame memory)
    u32 segment_count;
    i32 rastering;        // the layer being rastered, -1 outside
    UILayerCache* cache;  // the cache of the target being drawn
    UILayerCache own;     // the UI's window or render target
    // Statistics: this frame's, and since the last "ui_layer_stats".
    u32 dirty_rects;
    f32 rastered_pixels;
    u32 frames;
    f64 rastered_since;
    u32 whole_structural, whole_box, whole_diff, whole_area;
    // Programs, made on the first layered frame. The composites draw into the window's swap chain
    // and into a render target of the UI's colour format (surfaces, ui_set_target); a UI made for
    // a render target has one program that serves as both.
    u32 programs_made;
    u64 quad_programs[UI_QUAD_PROGRAMS];
    u64 text_program, text_shadow_program, clear_program, composite_program, composite_offscreen_program;
};

// ---- The frame ----

// Records the frame's draw items, assigns segments and layers and rasters the changed parts;
// sets `ready` when the frame is to be drawn layered. Called before the UI's pass opens.
void ui_build_layers(UISystem* ui);
// Draws a frame ui_build_layers made ready: composites and direct items in order, inside the
// UI's open pass.
void ui_draw_layered(UISystem* ui);
// Segments and layers of this frame's draw items for a W x H target (pixels).
void ui_assign_layers(UISystem* ui, u32 width, u32 height);
// Keys, dirty regions and the raster passes of the active cache.
void ui_raster_layers(UISystem* ui, u32 width, u32 height);
// One segment's layer onto the target; nothing for a segment without one.
void ui_composite_segment(UISystem* ui, u32 segment);
// Builds the layer programs on the first call; true when the ones this frame needs are ready.
u32 ui_layer_pipelines(UISystem* ui);
// A program from its shader record drawing into `attachments` targets of `format` (0: the
// window's): blend 0 none, 1 straight alpha, 2 premultiplied; depth 0 without a depth attachment.
u64 ui_layer_program(const char* name, u32 blend, u32 format, u32 attachments, u32 depth);

// ---- Pieces, pure ----

// Snaps a box to the 64-pixel grid inside a W x H target; an empty box stays empty.
void ui_layer_snap(f32 box[4], u32 width, u32 height);
// Adds a rectangle to a layer's dirty region: grown to whole pixels plus one, clipped to the
// raster box, merged with every stored one it overlaps, and with the one that grows least when
// eight are stored.
void ui_layer_add_dirty(UILayerDirty* dirty, const f32 rect[4], const f32 box[4]);
// Marks the keys of each list that the other list matches (a shortest edit script); 0 when more
// than 128 edits separate them (nothing is marked then). `*_matched` hold one byte per key.
u32 ui_key_diff(const u64* old_keys, u32 old_count, const u64* new_keys, u32 new_count, u8* old_matched,
                u8* new_matched);

// ---- Switches and lifetime ----

// The "ui_layers" switch as a function: every cache redraws wholly on its next frame.
void ui_set_layers_enabled(UISystem* ui, u32 enabled);
// Destroys the cache's targets and arenas and zeroes it.
void ui_layer_cache_destroy(UILayerCache* cache);
// Releases the layer programs and the UI's own cache (ui_shutdown).
void ui_layers_shutdown(UISystem* ui);
void ui_command_layers(QvCommandCall* call, void* user);
void ui_command_layer_stats(QvCommandCall* call, void* user);
