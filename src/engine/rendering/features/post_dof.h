// post_dof.h: the "qv_dof" feature, tile-based depth of field after the resolve: a signed circle
// of confusion (CoC) per output pixel from the scene depth, min/max tiles of 8 x 8 pixels dilated
// by the largest blur radius and sorted on the GPU into lists that steer indirect dispatches, far
// and near layers blurred at half resolution from a colour pyramid and combined with the sharp
// image; tiles that need no blur are only copied. The result replaces the post colour.
// Callers: renderer_init (dof_enabled), the application (renderer_dof_set_quality); the renderer
// calls the feature callbacks; the settings are the dof_* fields of PostProcessingParams.
// Threads: main thread; callbacks inside the renderer's frame.
// Errors: a refused attach frees pipelines, targets and the state and returns 0; a pipeline
// without its layered twin is logged ("dof: % has no layered twin") and the single-view one used;
// a frame without a camera, colour or depth is left untouched.
// Never: runs while dof_mode is DOF_MODE_OFF; converts a non-finite CoC or radius to an integer.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_feature.h"

struct PostProcessingParams;

#define DOF_FEATURE_NAME "qv_dof"
#define DOF_TILE_PIXELS 8u
#define DOF_PIPELINE_COUNT 15u

// _DofConstants: ten float4 per view (misc carries two u32 among its floats).
struct DofConstants {
    f32 size[4];      // width, height, half width, half height
    f32 size_rcp[4];  // their reciprocals
    f32 tiles[4];     // ceil(width / 8), ceil(height / 8), their reciprocals
    f32 coc[4];       // physical: scale, bias, max CoC, 1; range: 0, 0, max CoC, 2
    f32 range[4];     // range mode: start, max(end, start), max CoC; physical 0; then 0
    f32 depth[4];     // P[3][2], P[2][2], render width / width, render height / height
    f32 blade[4];     // count (0 below 3), clamp(1 - curvature), rotation radians, cos(pi / count)
    f32 misc_taps;
    u32 misc_debug_view;
    u32 misc_levels;
    f32 misc_max_coc;
    f32 band[4];  // projection factors 0 and 1 (2 and 1 when factor 0 is not above 0), 0, 0
    f32 view[4];  // view index, 0, 0, 0
};
static_assert(sizeof(DofConstants) == 160, "_DofConstants is 160 bytes");
static_assert(offsetof(DofConstants, misc_taps) == 112 && offsetof(DofConstants, view) == 144,
              "_DofConstants field places");

// The small blocks of the tile passes (each named _Params by its shader).
struct DofDilateParams {
    u32 tiles_w, tiles_h, radius, axis, final_pass, pad[3];
};
static_assert(sizeof(DofDilateParams) == 32, "dof_dilate block");
struct DofListParams {
    u32 tiles_w, tiles_h, tight_radius, wide_radius;
};
static_assert(sizeof(DofListParams) == 16, "dof list block");

// Indirect arguments in the "dof list info" buffer, in bytes.
enum DofListOffset : u32 {
    DOF_LIST_BLUR = 8,
    DOF_LIST_COPY = 20,
    DOF_LIST_DOWNSAMPLE = 32,
};

enum DofPipeline : u32 {
    DOF_PIPE_COC = 0,
    DOF_PIPE_COC_R32F,
    DOF_PIPE_DOWNSAMPLE,
    DOF_PIPE_DOWNSAMPLE_MIP,
    DOF_PIPE_TILES,
    DOF_PIPE_DILATE,
    DOF_PIPE_DILATE_GATHER,
    DOF_PIPE_BLUR,
    DOF_PIPE_POSTFILTER,
    DOF_PIPE_COMBINE,
    DOF_PIPE_TILE_DISTANCE,
    DOF_PIPE_LIST_COUNT,
    DOF_PIPE_LIST_PREFIX,
    DOF_PIPE_LIST_SCATTER,
    DOF_PIPE_COPY,
};

struct DofState {
    u32 width, height;            // output size (0 -> 1)
    u32 half_width, half_height;  // (size + 1) / 2
    u32 tile_width, tile_height;  // the quarter size halved the same way
    u32 color_levels;             // 1 to 4
    u32 quarter_width, quarter_height;
    u32 layers;  // views when 2 or more, else 0
    GpuTexture coc, coc_minmax_half, coc_minmax_quarter, color_mips;
    GpuTexture tiles, tiles_dilate_x, tiles_dilated, tiles_span_x, tiles_span, tiles_dist_x, tiles_dist;
    GpuTexture near_layer, far_layer, near_filtered, far_filtered;
    GpuTexture output;
    GpuBuffer list_rows, list_info, tile_list;
    GpuComputePipeline pipelines[DOF_PIPELINE_COUNT];  // DofPipeline order
    u32 feature;
    RendererState* renderer;
    u32 quality;  // DofQuality
    Allocator allocator;
};

// ---- Front end ----

u32 renderer_dof_add(RendererState* renderer, Allocator* allocator);
DofState* renderer_dof_get(RendererState* renderer);
u32 renderer_dof_quality(RendererState* renderer);
void renderer_dof_set_quality(RendererState* renderer, u32 quality);
// RENDERER_QUALITY_LOW -> DOF_QUALITY_LOW, MEDIUM -> MEDIUM, any higher level -> HIGH.
u32 dof_quality_for_level(u32 level);

// ---- Sizes, constants and radii ----

// Sizes of an output of width x height (0 counts as 1); no GPU objects.
void dof_set_sizes(DofState* state, u32 width, u32 height);
// 1 plus the i in 1..3 for which min(half width, half height) >> i is non-zero.
u32 dof_color_level_count(u32 half_width, u32 half_height);
// The constants of one view from the settings, the view's projection `proj` (column-major), the
// render size and the renderer's projection factors (null: none).
void dof_fill_constants(DofConstants* out, const DofState* state, const PostProcessingParams* params,
                        const f32 proj[16], u32 render_width, u32 render_height, const f32* projection_factors,
                        u32 view_index);
// The CoC of a device depth as the passes compute it (NaN -> 0, infinities to the limit).
f32 dof_coc_of_depth(const DofConstants* constants, f32 depth);
// ceil(x) as a tile count, saturated: NaN and below 0 give 0, anything beyond `limit` the limit.
u32 dof_radius_tiles(f32 x, u32 limit);
// The dilate radius ceil(max CoC x 0.25) + 1 and the wide radius of the tile distance.
u32 dof_dilate_radius(const DofState* state, f32 max_coc);
u32 dof_wide_radius(const DofState* state, f32 max_coc);

// ---- GPU objects and passes ----

// Targets and buffers at the state's sizes (0 for each that failed; dof_targets_ready says).
void dof_create_targets(DofState* state);
void dof_destroy_targets(DofState* state);
u32 dof_targets_ready(const DofState* state);
// New sizes: nothing when unchanged, else the targets and buffers again.
void dof_resize(DofState* state, u32 width, u32 height);
// The fifteen pipelines, the five that read the frame or write the output layered for 2+ views.
void dof_create_pipelines(DofState* state);
void dof_destroy_pipelines(DofState* state);
u32 dof_pipelines_ready(const DofState* state);
// The chain of one view: `depth` is the scene depth or (r32f) its R32F copy. Writes layer
// constants->view[0] of the output; returns the output.
GpuTexture dof_run_view(DofState* state, GpuTexture colour, GpuTexture depth, u32 r32f, const DofConstants* constants);
