// splat_system.h: the splat system: one packed gaussian-splat scene on the GPU (records, chunk
// headers, SH), the per-view buffers (view records, counters, draw arguments, depth/transmittance,
// the LOD workgroup map), the sort, the "splat layer" target, settings, the staged uploads of
// record and SH slices, and each frame's work: LOD selection, clears, the preprocess (project,
// cull, colour, view records and depth keys), the sort by depth, the draw arguments, and the layer
// pass that accumulates the splats front to back.
// The renderer feature "splats" (splat_system_attach): before the transparent phase it rasterises
// the layer over a copy of the scene depth with the renderer's jitter; in the transparent phase it
// composites the layer over the frame with the composite program of the renderer's path (plain,
// gbuffer: also velocity; temporal upscaling: also velocity, depth and the opaque colour).
// The LOD selection: for every block of 4096 splats of a scene with levels, once a frame, whether
// it is visible and which level it draws, within a budget of drawn splats, with blocks that change
// level cross-fading over 8 frames; the result is the workgroup map (record ranges of at most 256
// splats with a blend weight, one workgroup each), uploaded to "splat lod wg map". Without an LOD
// table the whole scene draws with weight 1. The LOD table and chunk bounds are the caller's, kept
// by pointer.
// Callers: applications drawing a splat scene (prepare each frame before renderer_update, with a
// view whose projection carries no jitter: the layer pass adds the renderer's), the renderer
// (the feature's callbacks), and tests.
// Threads: the main thread, inside a GPU frame for everything that records GPU work.
// Errors: every limit is an assertion (init sizes, capacity, upload bounds, staging size, the main
// thread, attaching to a multi-sampled renderer); LOD caps: more than 8192 blocks, a map overflow,
// more splats selected than max_visible (the caller sizes max_visible and the budget). The
// renderer refuses switches to more than one sample while the feature is attached.
// Never: keeps a copy of the LOD table or of the scene arrays; reads GPU results back to the CPU;
// changes the stored levels while enforcing the budget; outlives its renderer link (shutdown
// removes the feature, a renderer shut down first unlinks the system); draws two-view frames (the
// registry refuses the feature on a stereo renderer: it reads the scene depth in an open pass).
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/splat_import.h"
#include "engine/rendering/splat_sort.h"

#define SPLAT_LOD_MAX_BLOCKS 8192u
#define SPLAT_LOD_FADE_FRAMES 8u
#define SPLAT_LOD_SWITCH_FRAMES 4u
#define SPLAT_WORKGROUP_SPLATS 256u

// One entry of the workgroup map: a range of at most 256 records and its blend weight.
struct SplatLodWorkgroup {
    u32 first;   // first record index
    u32 count;   // 1 to 256
    u32 weight;  // f32 bits
    u32 chunk;   // first / 256
};
static_assert(sizeof(SplatLodWorkgroup) == 16, "splat workgroup map entry layout");

#define SPLAT_STAGING_BYTES (4u << 20)
#define SPLAT_STAGING_RING 3u
#define SPLAT_VIEW_RECORD_BYTES 28u
#define SPLAT_SH_RECORD_BYTES 48u

struct SplatSystemInitDesc {
    u32 render_width, render_height;  // > 0
    u32 max_splats;                   // > 0: the scene buffers' and the sort's capacity
    u32 max_visible;                  // most splats drawn a frame; 0: max_splats
    u32 allow_readback;               // records, SH, view records, counters, depth/transmittance
};

// The drawing settings; words that are not positive take their defaults where they have one:
// 0 = 2048, 2 = 1/255, 3 = 2 sqrt 2, 4 = 1, 5 = 1, 6 = 0.3, 7 = 0.7 (1, 8, 9 and 10 have none;
// 8 is a flag).
struct SplatRenderParams {
    f32 words[11];
};

struct SplatDofParams {
    u32 enabled;
    f32 focus_distance;
    f32 focal_length;  // default 0.05
    f32 f_number;      // default 2.8
    f32 max_coc;       // pixels, default 64
};

// The preprocess pass's uniforms, in the order its program declares them.
struct SplatPreprocessUniforms {
    f32 model_view[16];
    f32 proj[16];
    f32 tangents[4];  // (P20 - 1) / P00, (P20 + 1) / P00, (P21 - 1) / P11, (P21 + 1) / P11
    f32 focal[2];     // P00 x width / 2, P11 x height / 2
    f32 size[2];
    f32 camera_pos[4];  // scene space, then 0
    f32 words[7];       // render words 2, 1, 0, 3, 6, 5, 4
    u32 has_sh;
    u32 srgb_colors;  // render word 8
    f32 focus_distance, coc_scale, max_coc;
    f32 word9, word10;
    u32 zero[2];
};
static_assert(sizeof(SplatPreprocessUniforms) == 240, "splat preprocess uniform layout");

// One view record as the preprocess writes it (28 bytes).
struct SplatViewRecord {
    f32 centre[2];       // pixels
    u32 axes[2];         // each a half2: the screen ellipse's axes at one sigma, pixels
    u32 colour_rg;       // half2
    u32 colour_b_alpha;  // half2
    f32 depth;           // device depth (the sort key is the view depth)
};
static_assert(sizeof(SplatViewRecord) == SPLAT_VIEW_RECORD_BYTES, "splat view record layout");

struct SplatSystem {
    u32 render_width, render_height;
    u32 max_splats, max_visible;
    u32 scene_splats;  // 0: no scene
    u32 drawn_count;   // what draws without LOD: the scene's visible count, or its splat count
    u32 chunk_count;
    u32 has_sh;
    u32 allow_readback;
    // The scene's buffers (made by splat_system_set_scene) and the per-view ones.
    GpuBuffer records;       // "splat records": scene_splats x 24
    GpuBuffer chunks;        // "splat chunks": chunk_count x 48
    GpuBuffer sh;            // "splat sh": scene_splats x 48 with SH, else one record
    GpuBuffer view_records;  // "splat view records": max_visible x 28
    GpuBuffer counters;      // "splat counters": 16 bytes
    GpuBuffer draw_args;     // "splat draw args": one indexed indirect draw
    GpuBuffer depth_t;       // "splat depth/transmittance": width x height x 8
    GpuBuffer quad_indices;  // "splat quad indices": 0, 1, 2, 1, 3, 2
    // Staging rings (0 records, 1 SH) of 4 MiB buffers, each made on first use.
    GpuBuffer staging[2][SPLAT_STAGING_RING];
    u32 staging_next[2];
    GpuRenderTarget layer;  // "splat layer"
    GpuComputePipeline clear, indirect_args, preprocess;
    GpuPipeline raster, raster_nodepth;  // with and without the depth/transmittance buffer
    SplatSort sort;
    f32 model[16];     // the identity; nothing changes it
    f32 mvp[16];       // the current model-view-projection
    f32 mvp_prev[16];  // the previous frame's
    u32 has_prev;
    SplatRenderParams params;
    SplatDofParams dof;
    u32 depth_test;
    u32 depth_t_mode;  // on from init
    // LOD input, the caller's.
    const SplatLodRange* lod_table;
    const f32 (*lod_chunk_bounds)[6];  // per chunk: min xyz, max xyz of its positions
    u32 lod_block_count, lod_level_count;
    u32 lod_budget;     // most splats to draw; 0: no budget
    u32 lod_min_level;  // 6 and above count as 0
    // Per-block state.
    u8 lod_current[SPLAT_LOD_MAX_BLOCKS];
    u8 lod_changes[SPLAT_LOD_MAX_BLOCKS];
    u8 lod_previous[SPLAT_LOD_MAX_BLOCKS];
    u8 lod_fade[SPLAT_LOD_MAX_BLOCKS];
    // Results of the last selection.
    f32 lod_scale;  // J of the budget search, 0 when none was needed
    u32 lod_selected, lod_workgroups;
    GpuBuffer lod_wg_map;  // "splat lod wg map"
    u32 lod_wg_capacity;   // ceil(max_visible / 256) + 16385
    // The renderer link (splat_system_attach).
    RendererState* renderer;
    u32 feature;  // the "splats" feature's handle
    u32 attached;
    u32 composite_mode;  // 0 plain, 1 gbuffer, 2 temporal upscaling
    u32 composite_built;
    GpuPipeline composite;
};

// The gbuffer and upscaling composite's block: reprojection of the splats' depth into velocity.
struct SplatCompositeUniforms {
    f32 inv_mvp[16];   // the current model-view-projection's inverse
    f32 prev_mvp[16];  // the previous one (the current one without a previous frame)
    u32 size[2];       // render pixels
    u32 zero0[2];
    f32 jitter[2];  // device offset of this frame's jitter (2 x pixels / size)
    u32 zero1[2];
};
static_assert(sizeof(SplatCompositeUniforms) == 160 && offsetof(SplatCompositeUniforms, jitter) == 144,
              "splat composite uniform layout");

// Switches LOD on with the caller's table (block-major, `levels` per block) and chunk bounds, or
// off with a null table; clears the per-block state and J.
void splat_system_set_lod(SplatSystem* system, const SplatLodRange* table, u32 block_count, u32 level_count,
                          const f32 (*chunk_bounds)[6]);
void splat_system_set_budget(SplatSystem* system, u32 count);
void splat_system_set_min_lod(SplatSystem* system, u32 level);

// The frame's selection for `view` (its view-projection after the model), the camera position in
// scene space and the focal length in pixels: writes and uploads the workgroup map and returns
// its entry count; the selected splat count is kept in the system.
u32 splat_lod_select(SplatSystem* system, const RendererViewParams* view, const f32 camera_pos[3], f32 focal_pixels);
// Appends `range` with `weight` cut into pieces of 256 records; returns the new entry count.
u32 splat_lod_emit_workgroups(SplatLodWorkgroup* map, u32 count, u32 capacity, const SplatLodRange* range, f32 weight);
// The last level from 1 up whose splats over the projected area (at least 1) reach 2 x factor,
// stopping at the first that does not; 0 when level 1 does not.
u32 splat_lod_density_level(const SplatLodRange* ranges, u32 level_count, f32 area, f32 factor);

// Makes every buffer, target and pipeline but the scene's; the record is zeroed first.
void splat_system_init(SplatSystem* system, const SplatSystemInitDesc* desc);
// Destroys what init, the scene and the uploads made.
void splat_system_shutdown(SplatSystem* system);
// Replaces the scene buffers with new ones filled from the arrays (records and SH may be null, to
// fill by uploads); `drawn_count` 0 draws every splat.
void splat_system_set_scene(SplatSystem* system, const SplatPackedRecord* records, u32 splat_count,
                            const SplatChunkHeader* chunks, u32 chunk_count, const u8* sh_records, u32 has_sh,
                            u32 drawn_count);
// Copy a slice into the record or SH array at a byte offset through the staging ring; null data
// or size 0 (and SH without SH) are ignored. Inside a GPU frame.
void splat_system_upload_records(SplatSystem* system, u32 byte_offset, const void* bytes, u32 size);
void splat_system_upload_sh(SplatSystem* system, u32 byte_offset, const void* bytes, u32 size);
// The staging copy of one slice into `dst`: ring 0 records, 1 SH.
void splat_system_upload_slice(SplatSystem* system, u32 ring, GpuBuffer dst, u32 byte_offset, const void* bytes,
                               u32 size);
void splat_params_defaults(SplatRenderParams* params);
void splat_system_set_params(SplatSystem* system, const SplatRenderParams* params);
void splat_system_set_dof(SplatSystem* system, const SplatDofParams* dof);
void splat_system_set_depth_test(SplatSystem* system, u32 enabled);
// Remakes the layer and the depth/transmittance buffer; unchanged sizes or a zero side keep them.
void splat_system_resize(SplatSystem* system, u32 width, u32 height);
GpuTexture splat_system_layer_texture(const SplatSystem* system);
f32 splat_srgb_to_linear(f32 c);
// The frame's work for `view`: LOD selection and the map, the clears, the preprocess, the sort by
// depth and the draw arguments. Nothing without a scene; inside a GPU frame, main thread only.
void splat_system_prepare(SplatSystem* system, const RendererViewParams* view);
// Rasterises the visible splats, nearest first, into the cleared splat layer with the sub-pixel
// `jitter` (pixels, x right, y up the image), from the last prepare's records and draw arguments;
// in the depth/transmittance mode each pixel's depth word also takes the nearest splat at least
// (1 - word 7) opaque and its transmittance word the product of (1 - alpha) of its splats. With a
// `scene_depth` texture of the layer's size its depth is copied into the layer first (splats behind
// it are not drawn), else the layer's depth is cleared to the far plane. Leaves the layer's colour
// and depth readable by shaders. Nothing without a scene.
void splat_system_draw_layer(SplatSystem* system, const f32 jitter[2], GpuTexture scene_depth = 0);
// The same with the jitter as a device offset (2 x pixels / size); the raster callback's pass.
void splat_system_layer_pass(SplatSystem* system, const f32 device_jitter[2], GpuTexture scene_depth);
// The frame's step while attached: the renderer's pending resize applied, the layer and the
// depth/transmittance buffer remade at a new render size, the composite rebuilt for a new mode.
void splat_system_follow_renderer(SplatSystem* system);
// Adds the feature "splats" to `renderer` (raster before the transparent phase, composite in it,
// the sample-count callback) after building the composite pipeline; returns its handle (0 when
// the registry refuses it). Asserts unless the renderer draws one sample. Main thread.
u32 splat_system_attach(SplatSystem* system, RendererState* renderer);
// Removes the feature and destroys the composite pipeline (shutdown does it while attached).
void splat_system_detach(SplatSystem* system);
// The composite mode the attached renderer asks for: its render path (0 forward, 1 gbuffer,
// 2 temporal upscaling) with the depth/transmittance mode on, else 0.
u32 splat_system_composite_mode(const SplatSystem* system);
// (Re)builds the composite pipeline for the current mode from splat_composite, _gbuffer or _taau.
void splat_system_build_composite(SplatSystem* system);
// The feature's callbacks: the layer pass (before the transparent phase) and the composite (in it).
void splat_system_raster(RendererState* renderer, RendererPhaseContext* context, void* user);
void splat_system_composite(RendererState* renderer, RendererPhaseContext* context, void* user);
// Accepts a switch to one sample only (commits and cancels always).
int splat_system_accept_sample_count(RendererState* renderer, u32 stage, u32 sample_count, void* user);
// The layer pass's device jitter (2 x pixels / size) of the renderer's jitter this frame.
void splat_system_renderer_jitter(const SplatSystem* system, RendererState* renderer, f32 out[2]);

// The preprocess block for `view` and the model-view `model_view` from the settings.
void splat_preprocess_uniforms(const SplatSystem* system, const RendererViewParams* view, const f32 model_view[16],
                               const f32 camera_pos[3], SplatPreprocessUniforms* out);
