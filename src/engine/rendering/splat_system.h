// splat_system.h: the splat system's record and its LOD selection: for every block of 4096 splats
// of a scene with levels, once a frame, whether it is visible and which level it draws, within a
// budget of drawn splats, with blocks that change level cross-fading over 8 frames; the result is
// the workgroup map (record ranges of at most 256 splats with a blend weight, one workgroup each),
// uploaded to "splat lod wg map". Without an LOD table the whole scene draws with weight 1.
// Owns the LOD settings, the per-block state (current and previous level, change and fade
// counters) and the map buffer; the LOD table and chunk bounds are the caller's, kept by pointer.
// Callers: the splat system's frame preparation and tests.
// Threads: the main thread.
// Errors: the caps are assertions: more than 8192 blocks, a map overflow, more splats selected
// than max_visible (the caller sizes max_visible and the budget).
// Never: keeps a copy of the LOD table; changes the stored levels while enforcing the budget.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/splat_import.h"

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

struct SplatSystem {
    u32 render_width, render_height;
    u32 max_splats, max_visible;
    u32 drawn_count;  // what draws without LOD: the scene's visible count, or its splat count
    f32 model[16];    // the identity; nothing changes it
    f32 mvp[16];      // the current model-view-projection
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
};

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

// The map buffer for `max_visible` splats; the rest of the system's buffers come with the scene
// and the view passes.
void splat_system_lod_init(SplatSystem* system, u32 render_width, u32 render_height, u32 max_visible);
void splat_system_lod_shutdown(SplatSystem* system);
