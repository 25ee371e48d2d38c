// ui_system.h: the engine's immediate-mode user interface: one UISystem record that owns a Weave
// layout context, the per-frame memory, the quad and glyph staging with their GPU buffers and
// programs, the spring slots of element animations, the error-report sets and the frame facts;
// and the frame protocol an application drives it with every frame.
// Callers: an application creates one UI on its main lane (ui_create) and then, per frame, every
// frame lane calls ui_generate_glyphs, the main lane ui_begin_frame, declares its elements
// (Weave, ui_element_configure, ui_element_pointer, ui_frame_alloc) and ends with ui_end_frame.
// Threads: one lane, the main lane, except ui_generate_glyphs; the UI has no locks, and the
// current Weave context is one process-wide value.
// Never: allocates from the system heap inside a frame (frame memory is an arena reset at every
// frame start); grows a GPU buffer inside a frame (growth waits for the next frame start); fails
// creation by returning null.
#pragma once

#include "engine/input/input_state.h"
#include "engine/ui/ui_backdrop.h"
#include "engine/ui/ui_batch.h"
#include "engine/ui/ui_font.h"
#include "engine/ui/ui_layers.h"
#include "engine/ui/ui_surface.h"
#include "engine/ui/ui_text_input.h"
#include "engine/ui/weave/weave.h"
#include "lib/memory.h"

struct AssetSystem;
struct RendererState;

// Creation options; every field optional, zero meaning the default.
struct UIInitDesc {
    u64 render_target;           // draw into this target instead of the window (ratio 1)
    const char* font_path;       // cooked default font
    u32 font_slots;              // 32
    u32 max_quad_instances;      // quad buffer ceiling, 32768
    u32 max_glyphs;              // glyph buffer ceiling, 32768
    u32 initial_quad_instances;  // 8192, cut to the ceiling
    u32 initial_glyphs;          // 1024, cut to the ceiling
    i32 max_elements;            // 8192; up to 2048 become 2048
    u32 font_page_budget;        // bytes, 24 MiB
    const char* font_cache_dir;  // the per-user "fontcache"
    u32 backdrop_filters;
};

#define UI_DEFAULT_FONT_SLOTS 32u
#define UI_MAX_FONT_SLOTS 1024u
#define UI_DEFAULT_MAX_QUADS 32768u
#define UI_DEFAULT_MAX_GLYPHS 32768u
#define UI_DEFAULT_INITIAL_QUADS 8192u
#define UI_DEFAULT_INITIAL_GLYPHS 1024u
#define UI_DEFAULT_MAX_ELEMENTS 8192
#define UI_MIN_MAX_ELEMENTS 2048
#define UI_MEASURE_CACHE_WORDS 65536
#define UI_DEFAULT_PAGE_BUDGET 25165824u
#define UI_QUAD_STAGING 8192u
#define UI_CLIP_PATH_CAPACITY 256u
#define UI_PAINT_CAPACITY 256u
#define UI_SPRING_SLOTS 1024u
#define UI_REST_FOREVER 1.0e9f  // seconds: nothing drawn changes by itself

// An open-addressing set of u32 ids on the UI's heap: buckets of {hash, position in the id list}
// (all bits set = empty), the ids in insertion order. Never cleared.
struct UIReportSet {
    u64* buckets;
    u32 bucket_count;
    u32 count;
    u32 capacity;
    u32* ids;
};

// One keyed animation slot (key 0 = free).
struct UISpringSlot {
    u32 key;
    u32 stamp;  // frame stamp of the last use
    f32 value;
    f32 velocity;
};
static_assert(sizeof(UISpringSlot) == 16, "spring slot layout");

// A keyed slot table: count is a power of two; probing is linear from key mod count.
struct UIAnimTable {
    UISpringSlot* slots;
    u32 count;
    u32 stamp;
};

// A growable per-frame list in frame memory.
struct UIFrameList {
    u32 capacity;
    u32 count;
    u32 maximum;  // 0 = none
    void* data;
};

// The programs that draw into a renderer's overlay whose format is not the UI's own target's: made
// when the overlay first has that format, kept while it stays, used only by the overlay's record.
struct UIOverlayPrograms {
    u32 made;
    u32 format;  // UI_GPU_TEXTURE_FORMAT_* they draw into
    u32 in_use;  // the overlay record is drawing with them
    u64 quad_programs[UI_QUAD_PROGRAMS];
    u64 text_program, text_shadow_program, composite_program;
};

struct UISystem {
    // Memory and the Weave context.
    Arena* system_arena;  // "ui: system + weave"
    Weave_Context* weave;
    Weave_Arena weave_memory;
    Arena* weave_arena;  // "ui: weave"
    u32 initialised;     // every frame operation does nothing while 0
    u32 decorations_off;
    // Report sets of Weave's errors.
    UIReportSet duplicate_reports;
    UIReportSet skew_reports;
    Allocator heap;  // TLSF heap for long-lived variable-size data
    // Programs for the window: the quad variants and the text program.
    u64 quad_programs[UI_QUAD_PROGRAMS];
    u64 text_program;
    u64 text_shadow_program;
    u64 text_coverage_program;
    u64 shadow_blur_program;
    UIOverlayPrograms overlay;
    u32 has_render_target;
    AssetSystem* assets;
    u32 frame_counter;  // advanced by every ui_begin_frame
    u32 font_page_budget;
    // Glyph and quad staging.
    UIGlyphInstance* glyph_staging;
    u32 glyph_staging_capacity;
    u32 glyph_staging_count;
    UIQuadInstance* quad_staging;
    u32 quad_staging_count;
    Allocator glyph_staging_allocator;  // "ui: glyph staging"
    Allocator quad_staging_allocator;   // "ui: quad staging"
    // GPU buffers and their bookkeeping.
    u64 glyph_buffer, quad_buffer;
    u32 glyph_capacity, quad_capacity;
    u32 glyph_ceiling, quad_ceiling;
    u32 glyph_pending, quad_pending;  // 0 = no growth pending
    u64 glyph_write_frame, quad_write_frame, peak_frame;
    u32 glyph_full_warned, quad_full_warned;
    u32 glyph_refused, quad_refused;  // this GPU frame's running totals
    u32 glyphs_used, glyph_peak;
    u32 quads_used, quad_peak;
    i32 glyph_batches_dropped, quad_batches_dropped;
    u64 white_texture;
    u32 width, height;  // layout size: points, or pixels of the render target
    f32 pixel_ratio;
    u32 fixed_size;  // made with an explicit size: frames keep it instead of the window's
    // The batch builder's current element state.
    f32 orientation[4];
    f32 perspective_x, perspective_y, perspective_c;
    f32 second_multiplier;
    f32 clip_reference;
    // Clip paths (records come with the clip geometry; the buffer exists from creation).
    u64 clip_path_buffer;
    u32 clip_path_capacity, clip_path_pending;
    u64 clip_path_write_frame;
    u32 clip_path_first;
    u32 clip_path_full_warned;
    i32 clip_path_node_count;
    u32 clip_paths_uploaded;
    // Paint records (144 bytes each, planned by the paint planner) and their buffer.
    u32 paint_count;
    const void* paint_records;
    u32 paint_room;  // records the frame's list has room for
    u64 paint_buffer;
    u32 paint_capacity, paint_pending;
    u64 paint_write_frame;
    u32 paint_base;
    i32 paints_usable;
    u32 paint_full_warned;
    // Stroke icons: the missing-strokes error is logged once in the UI's life; a damaged icon blob
    // warns once for each (blob, code point) it is drawn with in a row.
    u32 icon_missing_logged;
    const void* icon_damaged_blob;
    u32 icon_damaged_codepoint;
    u32 backdrop_filters;
    Arena* frame_arena;  // "ui: frame storage", reset at every frame start
    Allocator frame_allocator;
    // Frame facts.
    i32 text_input_active, text_input_active_prev;
    ui_text_edit_ops text_edit_ops;     // the focused field's, handed to qv_text_input_begin
    UITextEditTarget text_edit_target;  // what text_edit_ops edits: the field's buffer and length limit
    void* focused_buffer;            // the text buffer holding the keyboard (one slot for all buffers)
    u32 focus_id, focus_id_prev;
    i32 pointer_captured;
    u64 render_target;
    u32 color_format;
    Weave_RenderCommandArray commands;
    u32 layout_finished;
    // Spring slots and this frame's time.
    UIAnimTable springs;
    f32 frame_time;
    u32 quad_program_mask;  // bit i allows quad program i
    u32 raster_failed;      // this frame rendered short
    // The renderer whose overlay record is drawing, else null.
    RendererState* render_renderer;
    // Render state of a batching pass (frame memory, remade by ui_frame_lists_init).
    u32 render_mode;          // 0 into a pass the UI does not own, 1 its own pass, 2 the renderer's overlay
    u32 renderer_feature;     // the renderer's feature handle while attached, 0 when not
    u32 immediate;            // commands execute when pushed; else they are recorded
    u32 deferred;             // this frame's commands were recorded for the flush to replay
    f32 clip[4];              // current scissor: x, y, w, h pixels
    i32 scissor_applied[4];   // last scissor given to the GPU, -1 = none yet
    i32 uploaded_quad_batch;  // batch whose instances are in the GPU buffer, -1 none
    i32 uploaded_glyph_batch;
    f32 target_width, target_height;
    UIFrameList draw_commands;        // UIDrawItem
    UIFrameList quad_batches;         // UIBatch
    UIFrameList glyph_batches;        // UIBatch
    UIFrameList frame_quads;          // UIQuadInstance, what quad batches upload
    UIFrameList quad_fallback_index;  // i32 per frame quad, -1 none
    UIFrameList backdrop_fallbacks;   // UIBackdropFallback
    UIFrameList frame_glyphs;         // UIGlyphInstance, what glyph batches upload
    UIFrameList damage;               // UIDamageRect
    const u8* backdrop_job_ok;        // per backdrop job: 1 when it succeeded this frame
    u32 backdrop_job_count;
    const f32* clip_path_records;  // this frame's clip-path records (44 words each)
    u32 clip_path_record_count;
    u64 batch_texture;     // texture of the open batch
    u32 batch_first;       // first staged quad of the open batch
    u32 batch_has_shadow;  // the open batch holds an outer shadow quad
    u32 glyph_draws;       // glyph draws recorded straight to the GPU (prepass)
    u32 glyph_misses;      // glyphs with pixels not drawable yet (a prepass job that met one is redone)
    // Whether the picture stands: a fingerprint of the last frame drawn by ui_end_frame (its GPU
    // calls, the layout size and ratio, the glyph pages' generation); whether that frame drew what
    // the frame before it drew, with nothing left waiting for pixels; and the seconds until a
    // change due by itself (a caret's blink) would alter it.
    u64 picture_print;
    u32 picture_repeated;
    u32 picture_misses;   // glyph_misses when the frame began
    u32 picture_waiting;  // an image of this frame was not ready to draw
    u32 picture_held;     // a key, button or touch was held: repeats and drags go on by time alone
    f32 wake_in;
    // Wide text shadows: this frame's jobs, the previous frame's, and the atlas they draw from.
    struct UITextShadowJob* text_shadow_jobs;
    u32 text_shadow_job_count;
    struct UITextShadowJob* text_shadow_prev_jobs;
    u32 text_shadow_prev_count;
    u32 text_shadow_rows;        // atlas rows this frame's jobs need
    u32 text_shadow_height;      // rows of the atlas targets, 0 before they exist
    u64 text_shadow_targets[3];  // atlas (blurred), blur (horizontal pass), coverage
    u32 text_shadow_prepass_done;
    u32 text_shadow_prepass_warned;  // never cleared
    // Fonts, families and their stacks.
    UIHandleTable fonts;     // UIFontSlot, "ui: fonts"
    UIHandleTable families;  // UIFontFamily, "ui: font families"
    u32 family_depth;
    u64 family_stack[8];
    u32 style_depth;
    u32 style_stack[8];
    u32 resident_page_bytes;
    i32 page_changes;
    Arena* retire_arena;  // "ui: font page retire"
    UIFontPageRetire* retire;
    u32 retire_count, retire_capacity;
    // Platform fallback faces by code point, family and style (0 = the platform had none).
    u64* fallback_keys;
    u64* fallback_fonts;
    u32* fallback_buckets;  // entry index, all bits set = empty
    u32 fallback_count, fallback_capacity, fallback_bucket_count;
    u64 default_font;
    u64 default_family;
    u32 default_family_made;
    char font_cache_dir[512];
    // The layer cache of the UI's target, its per-frame state, statistics and programs; cached
    // layers are used while layers_enabled is set (1 at creation; the "ui_layers" command).
    u32 layers_enabled;
    UILayers layers;
    // Backdrop-filter jobs, splits, the atlas and its programs.
    UIBackdrop backdrop;
    // The own pass clears its target to this colour at the first opening of a frame (a surface, or
    // ui_set_target with clearing); the target's size while a surface is drawn.
    u32 target_clear;
    f32 target_clear_color[4];
    u32 target_cleared;
    u32 saved_size[2];
    f32 saved_ratio;
    UISurfaces surfaces;
};

// ---- Creation ----

// Never returns null; when the Weave memory cannot be had the record comes back uninitialised
// (no GPU resources, no font) and every frame call does nothing.
UISystem* ui_create(const UIInitDesc* desc, AssetSystem* assets);
// Sets the layout size and pixel ratio and rebuilds the storage and GPU resources with all
// defaults and no render target.
UISystem* ui_create_sized(u32 width, u32 height, f32 pixel_ratio, AssetSystem* assets);
u32 ui_color_format(const UISystem* ui);
u64 ui_render_target(const UISystem* ui);
// Weave element capacity max(elements, words / 32) and the measured-word cache of `words`.
void ui_set_limits(i32 elements, i32 words);
// Releases the GPU resources and every arena of the UI; null does nothing. Refused with an ERROR,
// releasing nothing, while the UI is attached to a renderer (detach first).
void ui_shutdown(UISystem* ui);
// The quad, text and text-shadow programs that draw into a target of `format` (`attachments` 0: the
// window's swap chain, which carries `depth`).
void ui_make_target_programs(u32 format, u32 attachments, u32 depth, u64* quad_programs, u64* text_program,
                             u64* text_shadow_program);
// The overlay's programs for `format`, made on the first call with it (the set for another format
// is released first).
void ui_overlay_programs_make(UISystem* ui, u32 format);
void ui_overlay_programs_release(UISystem* ui);

// Start of every frame: the peak report, then the growth of buffers that overflowed.
void ui_buffers_peak_report(UISystem* ui);
void ui_buffers_grow(UISystem* ui);
// The growth rule for glyphs and quads: pending = max(pending, max(2c, c + refused)) cut to the
// ceiling, only while the capacity is below it.
void ui_buffer_request_growth(u32* pending, u32 capacity, u32 refused, u32 ceiling);

// ---- Frame protocol ----

void ui_generate_glyphs(UISystem* ui);
void ui_begin_frame(UISystem* ui, const InputState* input, f32 dt);
void ui_finish_layout(UISystem* ui);
// Finishes the layout and draws it (ui_draw_standalone); 1 when a UI pass was drawn. Refused, with
// an ERROR line, while the UI is attached to a renderer.
u32 ui_end_frame(UISystem* ui);
// Finishes the layout and, when it produced render commands, draws them in a pass of the UI's own
// on its target; false when nothing was drawn.
u32 ui_draw_standalone(UISystem* ui);
// Opens the UI's own pass on its target, keeping what the target holds.
void ui_begin_own_pass(UISystem* ui);
// Seconds for which the picture the last ui_end_frame drew stands without input or a change of
// the caller's state: 0 when that frame drew anything the frame before it did not, met a glyph or
// image whose pixels were not ready, had a key, button or touch held down (a repeat or a drag goes
// on without input), or was not drawn by ui_end_frame; else the time until a
// change due by itself (a caret's blink), or UI_REST_FOREVER when none is.
f32 ui_rest_seconds(const UISystem* ui);
// A widget's drawing changes by itself after `seconds` (a caret's blink); the frame keeps the
// soonest.
void ui_wake_in(UISystem* ui, f32 seconds);
// Draws a finished frame into the pass the caller has open; null does nothing.
void ui_render(UISystem* ui);
// What every way of drawing shares: replays the recorded commands or builds and draws the batches,
// then clears the frame's per-frame state for the next layout.
void ui_flush(UISystem* ui);

// Zeroed, 16-aligned memory valid until the next ui_begin_frame (thread temporary memory when
// there is no current UI).
void* ui_frame_alloc(u64 bytes);
const char* ui_frame_copy(const char* text, u32 length);
// The UI whose Weave context is current, or null.
UISystem* ui_current(void);

// ---- Element pointer state and animation ----

struct UIElementPointer {
    u32 pressed;  // the primary button went down this frame over the element
    u32 down;
    u32 hovered;
};

struct UIElementPointerAnimated {
    u32 pressed;
    u32 down;
    f32 hover;
    f32 press;
    u32 zero;
};

void ui_element_pointer(UIElementPointer* out, const InputState* input);
void ui_element_pointer_animated(UIElementPointerAnimated* out, UISystem* ui, Weave_ElementId id,
                                 const InputState* input);
void ui_capture_pointer(UISystem* ui);

// The spring of a raw slot key (0 = none: the target comes back); element code keys springs by
// element id (ui_spring, ui_services.h).
f32 ui_spring_keyed(UISystem* ui, u32 key, f32 target, f32 stiffness, f32 damping, f32 dt);
// The spring step on a caller-owned (position, velocity) pair; returns the position.
f32 ui_spring_step(f32* position, f32* velocity, f32 target, f32 stiffness, f32 damping, f32 dt);
f32 ui_approach(f32 value, f32 target, f32 rate, f32 dt);

void ui_anim_init(UIAnimTable* table, Allocator* allocator, u32 count);
UISpringSlot* ui_anim_find(UIAnimTable* table, u32 key);
f32 ui_anim_value(const UIAnimTable* table, u32 key);
void ui_anim_set(UIAnimTable* table, u32 key, f32 value);
void ui_anim_set_stop(UIAnimTable* table, u32 key, f32 value);
f32 ui_anim_spring(UIAnimTable* table, u32 key, f32 target, f32 stiffness, f32 damping, f32 dt);
f32 ui_anim_approach(UIAnimTable* table, u32 key, f32 target, f32 rate, f32 dt);
void ui_anim_age(UIAnimTable* table);

f32 ui_ease_cubic_bezier(f32 x1, f32 y1, f32 x2, f32 y2, f32 t);
f32 ui_ease_steps(u32 steps, u32 jump_mode, f32 t);
