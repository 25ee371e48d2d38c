// shadow_maps.h: the cascaded shadow maps of the main directional light: the record the shadows
// feature owns (descriptor defaults, atlas depth format and tile layout, split distances, stable
// anchors), the snapped orthographic cascade matrices with their byte-comparable keys, the atlas
// pass helpers, and the queries that place a caster's box in the cascades.
// Positions are relative to the view's integer world origin; snapping adds the origin back in f64
// so that it happens in absolute light space. Matrices are column-major (row r, column c at
// c·4 + r) transforming column vectors; light-space z is -(p . d), increasing toward the light.
// Callers: the shadows feature (main thread: init, setters, layout); the frame's prepare lanes
// (shadow_cascade_matrices, shadow_stable_moved: read-only on the record, write only their outputs);
// the renderer and tools (caster queries on a frame or the applied cascades, atlas passes).
// Errors: an unfilterable depth format is replaced (INFO) or kept with an ERROR; bad scene split
// fractions give one WARN and the logarithmic split. All lines in module "rendering".
// Never: allocates per frame; divides by a zero length (zero directions and planes stay zero).
#pragma once

#include <stddef.h>

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/shadow_fit.h"
#include "lib/memory.h"

enum ShadowDepthFormat {
    SHADOW_DEPTH_DEFAULT = 0,
    SHADOW_DEPTH_D16 = 1,
    SHADOW_DEPTH_D32 = 2,
};

enum ShadowFilterQuality {
    SHADOW_FILTER_DEFAULT = 0,
    SHADOW_FILTER_HARD = 1,
    SHADOW_FILTER_LOW = 2,
    SHADOW_FILTER_HIGH = 3,
};

// The shadow section of the renderer's init description; zero fields take the defaults.
struct RendererShadowDesc {
    u32 tile_size;                                // 0: 1024
    u32 cascade_resolution[SHADOW_MAX_CASCADES];  // 0: tile_size; clamped to tile_size
    u32 depth_format;                             // ShadowDepthFormat
    u32 cascade_count;                            // 0: 4; at most 4
    f32 cascade_splits[SHADOW_MAX_CASCADES];      // absolute; used when any in use is above 0
    f32 max_distance;                             // not above 0: 200
    f32 filter_radius_texels;                     // not above 0: 2
    u32 filter;                                   // ShadowFilterQuality
};

// The identity of one fitted cascade. Compared bytewise, so it is zeroed before it is filled.
struct ShadowCascadeKey {
    f64 cell[3];  // snapped grid cell of the cascade's corner (depth cell when snapped)
    f32 radius;
    f32 texel_size;
    f32 reach_toward;  // depth reach toward the light
    f32 reach_away;    // depth reach away from the light
    f32 light_dir[3];  // unit
    u32 zero;
};
static_assert(sizeof(ShadowCascadeKey) == 56, "ShadowCascadeKey is compared as 56 bytes");
static_assert(offsetof(ShadowCascadeKey, radius) == 24 && offsetof(ShadowCascadeKey, light_dir) == 40 &&
                  offsetof(ShadowCascadeKey, zero) == 52,
              "ShadowCascadeKey layout");

// What a cached cascade keeps: everything it contributes to a fitted frame, the integer origin
// it was rendered at and its bias vector.
struct ShadowCachedCascade {
    u32 resolution;
    f32 lookup_projection[16];
    f32 cull_projection[16];
    f32 cull_planes[6][4];
    f32 lookup_depth_range;
    f32 reference_depth;
    f32 atlas_mul_add[4];
    f32 centre[4];
    f32 radius;
    f32 texel_size;
    ShadowCascadeKey key;
    i32 origin[3];
    f32 bias[4];
};

// The static cache's bookkeeping: which cascades hold cached static casters and which are stale.
struct ShadowStaticCache {
    u32 enabled_mask;
    u32 budget;  // rebuilds per frame, 0 = unlimited
    u32 valid_mask;
    u32 dirty_mask;
    u32 count;  // cascade count the contents were made for
    ShadowCachedCascade cascade[4];
};

// _QvShadowInput: what lit shaders read of the cascades (384 bytes, set once a frame).
struct ShadowInputBlock {
    f32 shadow_view_proj[SHADOW_MAX_CASCADES][16];
    f32 cascade_splits[SHADOW_MAX_CASCADES];
    f32 cascade_atlas_mul_add[SHADOW_MAX_CASCADES][4];  // zero past the count
    f32 shadow_atlas_resolution_rcp[2];
    i32 cascade_count;   // 0: no shadow frame
    i32 shadow_map_idx;  // shader-visible index of the atlas depth
    f32 shadow_color[3];
    f32 shadow_strength;
    f32 shadow_filter_radius_texels;
    i32 shadow_filter;  // shader filter mode 0, 1 or 2
    f32 cascade_dither;
    u32 zero;
};
static_assert(sizeof(ShadowInputBlock) == 384, "_QvShadowInput is 384 bytes");
static_assert(offsetof(ShadowInputBlock, cascade_splits) == 256 &&
                  offsetof(ShadowInputBlock, cascade_atlas_mul_add) == 272 &&
                  offsetof(ShadowInputBlock, shadow_atlas_resolution_rcp) == 336 &&
                  offsetof(ShadowInputBlock, cascade_count) == 344 &&
                  offsetof(ShadowInputBlock, shadow_map_idx) == 348 &&
                  offsetof(ShadowInputBlock, shadow_color) == 352 &&
                  offsetof(ShadowInputBlock, shadow_strength) == 364 &&
                  offsetof(ShadowInputBlock, shadow_filter_radius_texels) == 368 &&
                  offsetof(ShadowInputBlock, shadow_filter) == 372 && offsetof(ShadowInputBlock, cascade_dither) == 376,
              "_QvShadowInput layout");

// _QvShadowPcss: per cascade (2 radius, lookup depth range, reference depth, radius or, with a fit
// box, the lookup depth range), the light size (0: PCSS off) and the frame's kernel rotation.
struct ShadowPcssBlock {
    f32 cascade[SHADOW_MAX_CASCADES][4];
    f32 light_size;
    f32 rotation;
    u32 zero[2];
};
static_assert(sizeof(ShadowPcssBlock) == 80 && offsetof(ShadowPcssBlock, light_size) == 64 &&
                  offsetof(ShadowPcssBlock, rotation) == 68,
              "_QvShadowPcss layout");

// What the shadows feature keeps (zero-filled before shadow_maps_init).
struct ShadowMaps {
    u32 tile_size;
    u32 cascade_resolution[SHADOW_MAX_CASCADES];
    GpuRenderTarget atlas;  // "shadow atlas", 0 without a device
    u32 atlas_columns, atlas_rows;
    u32 depth_format;  // GpuDepthFormat
    u32 filter_mode;   // shader filter mode 0, 1 or 2
    f32 split_distance[SHADOW_MAX_CASCADES];
    f32 max_distance;
    f32 strength;
    f32 depth_bias;   // texels
    f32 normal_bias;  // texels
    f32 filter_radius_texels;
    u32 custom_splits;
    u32 configured_cascades;
    u32 scene_cascades;  // 0: none
    u32 quality_cap;     // 0: none
    f32 split_fraction[SHADOW_MAX_CASCADES - 1];
    u32 snap_mask;
    u32 stable_mask;
    f32 stable_fraction;
    f32 stable_reach;
    Vec3 anchor[SHADOW_MAX_CASCADES];  // relative to anchor_origin
    i32 anchor_origin[3];
    ShadowStaticCache cache;
    // ---- Fields past this point are never copied into a frame's working copy ----
    ShadowInputBlock input;
    f32 cull_projection[SHADOW_MAX_CASCADES][16];  // applied
    f32 cull_planes[SHADOW_MAX_CASCADES][6][4];
    u32 applied;
    f32 centre[SHADOW_MAX_CASCADES][4];
    f32 radius[SHADOW_MAX_CASCADES];
    f32 light_view[16];
    ShadowRect inner_rect[SHADOW_MAX_CASCADES];
    u32 inner_rect_mask;
    // The shadows feature's state (main thread).
    u32 feature;
    Allocator allocator;
    f32 shadow_colour[3];  // linear
    u32 filter;            // ShadowFilterQuality
    u32 enabled;
    GpuRenderTarget static_cache;  // "shadow static cache", 0 = none
    u32 cached_cascades;
    u32 stable_override;
    f32 light_size;  // tan of half the light's angular diameter
    u32 pcss_off;
    f32 pcss_cascade[SHADOW_MAX_CASCADES][4];
    u32 fit_bounds_enabled;
    f32 fit_bounds[6];  // min xyz, max xyz
};

// The leading part of the record a frame's fit may work on.
#define SHADOW_MAPS_FIT_STATE_SIZE offsetof(ShadowMaps, input)

// What shadow_cascade_matrices makes of one cascade.
struct ShadowCascadeMatrices {
    f32 lookup_projection[16];  // depth over [zc - 4r, zc + 4r], 1 toward the light
    f32 cull_projection[16];    // depth over [zc - away, zc + toward]
    f32 lookup_depth_range;     // 8r
    ShadowCascadeKey key;       // light_dir left zero: the caller knows the unit direction
    f32 atlas_mul_add[4];       // scale x, y, offset x, y inside the atlas (UV)
    ShadowRect rect;            // light-space rectangle (x0, y0, x1, y1)
    f32 centre_depth;           // snapped light-space depth of the centre
};

// One frame's fit of every cascade: written by the fit on a prepare lane into a buffer of that
// lane, read back by apply on the main thread. state_copy is the working copy of the record that
// stable cascades re-anchor in, so that the fit never writes the shared record.
struct ShadowFitFrame {
    u32 count;
    f32 split[SHADOW_MAX_CASCADES];
    f32 lookup_projection[SHADOW_MAX_CASCADES][16];
    f32 cull_projection[SHADOW_MAX_CASCADES][16];
    f32 cull_planes[SHADOW_MAX_CASCADES][6][4];
    f32 lookup_depth_range[SHADOW_MAX_CASCADES];
    f32 reference_depth[SHADOW_MAX_CASCADES];
    f32 atlas_mul_add[SHADOW_MAX_CASCADES][4];
    f32 centre[SHADOW_MAX_CASCADES][4];  // w = 0
    f32 radius[SHADOW_MAX_CASCADES];
    f32 texel_size[SHADOW_MAX_CASCADES];
    ShadowCascadeKey key[SHADOW_MAX_CASCADES];
    u32 resolution[SHADOW_MAX_CASCADES];
    f32 light_view[16];
    ShadowRect inner_rect[SHADOW_MAX_CASCADES];  // entry 0 is never set
    u32 inner_rect_mask;
    u32 rebuild_mask;
    f32 bias[SHADOW_MAX_CASCADES][4];
    ShadowMaps state_copy;
};

// Defaults, cascade count, splits, depth format and atlas layout from `desc` (null: all zero), then
// the atlas (none without a device).
void shadow_maps_init(ShadowMaps* maps, const RendererShadowDesc* desc);
// `wanted` when the device filters it, else D16, D24S8, D32 in that order (INFO); with none the
// wanted one stays (ERROR). Without a device nothing is made, so `wanted` is kept silently.
u32 shadow_choose_depth_format(ShadowMaps* maps, u32 wanted);
GpuRenderTarget shadow_atlas_make_target(ShadowMaps* maps, const char* label);
// Columns 2 when count > 1, rows 2 when count > 2; 1 when the atlas was made again.
u32 shadow_atlas_ensure_layout(ShadowMaps* maps, u32 count);
// Destroys the atlas (if any) and leaves a null handle.
void shadow_atlas_destroy(ShadowMaps* maps);
// Cascade `index`'s rectangle in the atlas: x, y of its tile, `resolution` texels square, depth
// 0 to 1 (x, y, width, height, min depth, max depth).
void shadow_cascade_viewport(const ShadowMaps* maps, u32 index, u32 resolution, f32 out[6]);
// Scales every cascade resolution (never below 1) and remakes the atlas; 0 for 0 or the same size.
u32 shadow_atlas_resize(ShadowMaps* maps, u32 tile_size);

void shadow_set_scene_splits(ShadowMaps* maps, u32 count, f32 f0, f32 f1, f32 f2);
void shadow_set_max_distance(ShadowMaps* maps, f32 distance);
void shadow_set_custom_splits(ShadowMaps* maps, const f32* values, u32 count);
void shadow_set_quality_cap(ShadowMaps* maps, u32 cap);
void shadow_set_stable(ShadowMaps* maps, u32 mask, f32 fraction, f32 reach);
void shadow_recompute_splits(ShadowMaps* maps);
u32 shadow_effective_cascades(const ShadowMaps* maps);

// Snapped projections of cascade `index` around `centre` (light-view rotation `light_view`, view
// origin `origin` in f64); `snap_depth` quantises the depth and fixes the width at 2r.
void shadow_cascade_matrices(const ShadowMaps* maps, const f32 light_view[16], const f64 origin[3], Vec3 centre,
                             f32 radius, u32 snap_depth, u32 index, f32 reach_toward, f32 reach_away, u32 resolution,
                             ShadowCascadeMatrices* out);
// The six culling planes (left, right, bottom, top, near, far) of a projection, unit normals;
// a plane whose normal is shorter than 2^-126 is all zero.
void shadow_projection_planes(const f32 projection[16], f32 out[6][4]);
// Fits `count` cascades (at most 4) of the view to the light, from `maps` (the record, or the
// frame's own state_copy): snapped projections, planes, keys, and the inner rectangles that let
// casters held by a finer cascade skip the next coarser one. Writes only `frame` after its count
// field and before state_copy; scratch is on the stack, so every lane may fit at once.
void shadow_fit_cascades(const ShadowMaps* maps, const f32 light_dir[3], const RendererViewParams* view, u32 count,
                         ShadowFitFrame* frame);
// One cascade (count 1) around a fixed box (min xyz, max xyz, world): `origin` is the view's
// integer origin, `border_texels` the free rim kept inside the tile, `margin` the world distance the
// box grows by sideways. Writes only `frame`, like shadow_fit_cascades.
void shadow_fit_bounds_cascade(const ShadowMaps* maps, const f32 light_dir[3], const f32 box[6], const i32 origin[3],
                               u32 border_texels, f32 margin, ShadowFitFrame* frame);
// Main thread: a fitted frame into the input block and the record's applied cascades.
void shadow_apply_frame(ShadowMaps* maps, const ShadowFitFrame* frame);
// The shader filter mode of a ShadowFilterQuality: HARD 0, HIGH 2, anything else 1.
void shadow_set_filter_mode(ShadowMaps* maps, u32 filter);
// This frame's uniform data: fills the record's input block (atlas index, colour, strength,
// filter mode and dither; `jitter_x` in pixels counts only with `has_jitter`) and `pcss`.
void shadow_uniform_blocks(ShadowMaps* maps, i32 atlas_index, u32 has_jitter, f32 jitter_x, u64 frame_number,
                           ShadowPcssBlock* pcss);

// ---- Atlas passes and accessors (main thread) ----

// The atlas depth texture, 0 without an atlas.
GpuTexture shadow_atlas_depth(const ShadowMaps* maps);
// The _QvShadowInput data lit shaders read (384 bytes).
const ShadowInputBlock* shadow_input_block(const ShadowMaps* maps);
// Each begins a depth pass on the atlas (closed with gpu_end_pass) and returns 1; 0 and no pass
// without an atlas. begin_all clears it and sets one viewport per applied cascade (none applied:
// no viewport is set); begin_cascade keeps the atlas and sets cascade `index`'s viewport, and
// refuses an index outside the tile layout; clear empties the atlas and ends the pass at once.
u32 shadow_atlas_begin_all(ShadowMaps* maps);
u32 shadow_atlas_begin_cascade(ShadowMaps* maps, u32 index);
u32 shadow_atlas_clear(ShadowMaps* maps);

// ---- Caster-to-cascade queries (boxes are min xyz, max xyz, relative to the fit's origin) ----

// Bit i for each of the frame's cascades whose six culling planes do not all have the box outside.
u32 shadow_frame_cascade_mask(const ShadowFitFrame* frame, const f32 box[6]);
// 1 when cascade `index` is applied and its culling planes do not all have the box outside.
u32 shadow_cascade_contains_bounds(const ShadowMaps* maps, u32 index, const f32 box[6]);
// `mask` without the cascades 1 to 3 whose applied inner rectangle holds the box's light-view
// extent: the next finer cascade already draws that caster.
u32 shadow_refine_cascade_mask(const ShadowMaps* maps, u32 mask, const f32 box[6]);
// The applied cascades the box touches, refined as above.
u32 shadow_cascade_mask_for_bounds(const ShadowMaps* maps, const f32 box[6]);

// ---- Static cache (main thread, except the plan, which only reads) ----

// A change of the enabled mask invalidates every cascade.
void shadow_cache_configure(ShadowMaps* maps, u32 enabled_mask, u32 budget);
// The cached cascades to render again this frame, in increasing order within the budget: invalid
// ones always (they take budget while there is some), changed ones (dirty, another key or bias)
// while budget is left; a changed one past the budget is reused: copied into `frame` and shifted
// to `origin`. Never writes the cache.
u32 shadow_cache_plan(const ShadowMaps* maps, ShadowFitFrame* frame, const i32 origin[3],
                      const f32 bias[SHADOW_MAX_CASCADES][4]);
// Stores the rebuilt cascades; a new cascade count invalidates the rest.
void shadow_cache_store(ShadowMaps* maps, const ShadowFitFrame* frame, const i32 origin[3],
                        const f32 bias[SHADOW_MAX_CASCADES][4], u32 rebuild_mask);
// Marks dirty every valid cascade whose stored planes do not wholly exclude the box (relative to
// `origin`).
void shadow_cache_invalidate_bounds(ShadowMaps* maps, const f32 box_min[3], const f32 box_max[3], const i32 origin[3]);
void shadow_cache_invalidate(ShadowMaps* maps, u32 mask);
void shadow_cache_reset(ShadowMaps* maps);

// Stable cascades whose anchor the camera has left by more than split x stable_fraction.
u32 shadow_stable_moved(const ShadowMaps* maps, const RendererViewParams* view);
// Moved cascades take the camera position as anchor; the others are rebased to the view's origin.
void shadow_stable_move_anchors(ShadowMaps* maps, u32 mask, const RendererViewParams* view);
