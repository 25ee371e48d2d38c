// ui_draw.h: the UI's draw commands between the layout and the GPU: the per-frame render state,
// the 88-byte command record, quad batches cut from the batch builder's staged quads, glyph
// batches, special draws (wide text shadows, custom element draws, backdrop splits), the upload
// of a batch into its GPU buffer with the overflow rule, damage records with their content
// hashes, and the execution of one command.
// A pass is immediate (each command executes when pushed) or recording (commands are kept and
// replayed by the flush; every cacheable draw then also leaves a damage record).
// Callers: the batch builder (ui_batch.h), text drawing (ui_text.h), the flush (ui_frame.cpp).
// Threads: the lane that runs the UI frame.
// Never: allocates outside the frame arena; uploads a batch twice in a frame; treats a full GPU
// buffer as an error (the batch is dropped, the frame renders short and the buffer grows later).
#pragma once

#include <stddef.h>

#include "engine/ui/ui_batch.h"
#include "engine/ui/ui_gpu.h"

struct UISystem;
struct UIElementExt;

enum UIDrawItemKind {
    UI_DRAW_QUADS = 0,
    UI_DRAW_GLYPHS = 1,
    UI_DRAW_TEXT_SHADOWS = 2,  // a wide text shadow from the text-shadow atlas
    UI_DRAW_CUSTOM = 3,        // an element drawn by the application's own pipeline
    UI_DRAW_BACKDROP = 4,      // a backdrop-filter split point
};

struct UIDrawItem {
    u32 kind;       // UIDrawItemKind
    u32 live;       // executed at replay time rather than drawn through a cached layer
    u32 layer;      // segment, written by ui_assign_layers
    f32 clip[4];    // x, y, w, h pixels: the scissor in force when pushed
    f32 bounds[4];  // x0, y0, x1, y1 pixels the command may touch
    u32 batch;
    u32 first;  // first instance: in the frame's quad array or the frame's glyph array
    u32 count;
    u32 index_count;  // 6, or 24 for a batch holding outer shadows
    u32 variant;      // quad program variant
    u64 texture;
    const void* payload;  // frame memory: uniform blocks or the custom draw record
    u32 value;            // backdrop job of UI_DRAW_BACKDROP
    u32 pad;
};
static_assert(sizeof(UIDrawItem) == 88, "UIDrawItem layout");
static_assert(offsetof(UIDrawItem, clip) == 12 && offsetof(UIDrawItem, bounds) == 28 &&
                  offsetof(UIDrawItem, batch) == 44 && offsetof(UIDrawItem, texture) == 64 &&
                  offsetof(UIDrawItem, payload) == 72 && offsetof(UIDrawItem, value) == 80,
              "UIDrawItem layout");

struct UIBatch {
    u32 first;  // in the frame's quad array or glyph array
    u32 count;
    u32 gpu_offset;  // instances, in this frame's GPU buffer
    u32 prepared;
    u32 dropped;
};
static_assert(sizeof(UIBatch) == 20, "UIBatch layout");

// A quad with a backdrop and what it draws when its backdrop job fails.
struct UIBackdropFallback {
    UIQuadInstance quad;
    i32 job;
};
static_assert(sizeof(UIBackdropFallback) == 164, "UIBackdropFallback layout");

struct UIDamageRect {
    u64 hash;
    f32 x0, y0, x1, y1;
    u32 zero;
    u32 command;  // the command count when the record was made
};
static_assert(sizeof(UIDamageRect) == 32 && offsetof(UIDamageRect, x0) == 8 && offsetof(UIDamageRect, command) == 28,
              "UIDamageRect layout");

// The payload of a glyph command: the fragment block and the offset added to every glyph.
#define UI_GLYPH_UNIFORM_BYTES 208u
struct UIGlyphPayload {
    f32 uniforms[52];
    f32 offset[2];
};
static_assert(sizeof(UIGlyphPayload) == 216, "UIGlyphPayload layout");

// The payload of a text-shadow command: the 80-byte quad block and the 32-byte colour block.
struct UITextShadowPayload {
    f32 quad[20];
    f32 color[8];
};
static_assert(sizeof(UITextShadowPayload) == 112, "UITextShadowPayload layout");

// The payload of a custom draw.
struct UICustomPayload {
    u64 pipeline;
    f32 block[8];  // target width, height, 0, 0, rect x, y, w, h in pixels
    const void* uniforms;
    u32 uniform_size;
    u32 pad;
    UIGpuBindings bindings;
};

// Results of ui_draw_item.
enum UICommandResult {
    UI_COMMAND_DRAWN = 0,
    UI_COMMAND_DROPPED = 1,  // its batch did not fit its GPU buffer
    UI_COMMAND_SKIPPED = 2,  // nothing to draw with (no program, no texture)
};

// The seed of quad damage hashes.
#define UI_QUAD_HASH_SEED 0x9e3779b97f4a7c15ull

// ---- Render state ----

// Allocates the pass's arrays from frame memory; the clip is the whole target of width x height
// pixels; no batch is uploaded.
void ui_frame_lists_init(UISystem* ui, f32 width, f32 height);
// Appends a copy; immediate: executes it and returns the result, else returns the new count.
u32 ui_draw_item_append(UISystem* ui, const UIDrawItem* command);

// ---- Quads ----

// The `count` staged quads from `first` into batches (a new one at each change of program variant
// or live flag) and their commands; `texture` is shared by them.
void ui_flush_quad_run(UISystem* ui, u32 first, u32 count, u64 texture, u32 index_count);
// Makes sure the batch is in the GPU quad buffer; false when it is dropped.
u32 ui_upload_quad_batch(UISystem* ui, u32 batch);
// A copy of staged quad `index` with its bounds (x0, y0, x1, y1) narrowed by its clip chain; a
// clip chain that the bounds lie wholly inside is dropped from the copy.
UIQuadInstance ui_quad_read_clipped(UISystem* ui, u32 index, f32 bounds[4]);
u64 ui_quad_hash(UISystem* ui, const UIQuadInstance* quad, u64 texture, u32 index_count, const f32 clip[4]);

// ---- Glyphs and special draws ----

// Appends n glyph instances and one glyph batch of them; returns the first index.
u32 ui_push_glyphs(UISystem* ui, const UIGlyphInstance* glyphs, u32 n);
// A glyph command for glyphs [first, first + count) of the last glyph batch.
void ui_push_glyph_command(UISystem* ui, u64 texture, u32 first, u32 count, f32 uniforms[52], const f32 offset[2]);
// A wide text shadow; `hash_words` are two values of the run that decide its pixels.
void ui_push_text_shadow_command(UISystem* ui, const u32 hash_words[2], f32 quad[20], f32 color[8], u64 texture);
// Copies the element's custom-draw record and uniform bytes into frame memory and appends its
// item; `box` is x, y, w, h in layout points (ui_custom_draw_box).
void ui_custom_draw_append(UISystem* ui, const UIElementExt* ext, const f32 box[4]);
void ui_push_backdrop_split(UISystem* ui, u32 job);
// Nothing for an empty or inverted rectangle.
void ui_push_damage(UISystem* ui, u64 hash, const f32 bounds[4]);

// ---- Execution ----

// The glyph buffer check: true (with the warning once a GPU frame and a growth request) when
// `bytes` more would overflow it.
u32 ui_glyph_reserve(UISystem* ui, u32 bytes);
u32 ui_glyph_run_upload(UISystem* ui, u32 batch);
// Draws one item: scissor, upload, bindings, draw. In layer mode it lands in the layer being
// rastered (moved by its raster box's origin, with the layer programs); `rect` (x, y, w, h target
// pixels, or null) narrows the scissor, and an item it leaves nothing of is skipped.
u32 ui_draw_item(UISystem* ui, const UIDrawItem* item, u32 layer_mode, const f32* rect);
// Gives the GPU the scissor unless it is the one given last; code that changes passes resets it.
void ui_set_scissor_cached(UISystem* ui, i32 x, i32 y, i32 w, i32 h);
void ui_reset_scissor_cache(UISystem* ui);
// The scissor of a clip rectangle (x, y, w, h pixels), grown to whole pixels.
void ui_apply_scissor(UISystem* ui, const f32 clip[4]);

// ---- Hashing ----

// The UI's 64-bit content hash; chain by passing a result as the next seed.
u64 ui_hash(u64 seed, const void* bytes, u64 length);
// The hash over the clip-path records of a chain (at most 16), from this frame's records.
u64 ui_hash_clip_chain(UISystem* ui, u64 seed, u32 clip_index);
