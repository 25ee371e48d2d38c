// lighting_cluster.h: the local lights' per-cluster lists on the GPU. Owns the light table (CPU
// items in generational slots), the light buffer of 48-byte records the forward shaders read, and
// three compute passes: the scene's depth range (once per frame after the depth pre-pass), a
// view-space bounding sphere per light, and the assignment that sets one bit per light in every
// cluster (screen tile x exponential depth slice) the light reaches. Grid and slice terms are
// lighting_cluster_cpu.h's; the bitmask layout is told in shaders/cluster_assign.glsl.
// Callers: the lights feature (init with the feature, depth range and per-view dispatch in its
// record functions, resize, destroy); tests and tools reading the lists back.
// Threads: main thread; passes record into the current frame.
// Errors: max_lights and z_slices above their limits are caller errors (assertions); a missing
// depth texture, camera or light skips the passes it needs; a stereo system without a layered
// depth-range program logs one ERROR at init and clusters its views unfitted.
// Never: touches per-cluster data on the CPU; reads back unless asked.
#pragma once

#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/lighting_cluster_cpu.h"
#include "engine/rendering/renderer.h"
#include "lib/handle.h"

struct ClusterLightsGpuDesc {
    Allocator* allocator;  // serves the light table
    u32 width, height;     // internal render size
    f32 dpr;
    u32 max_lights;  // 0: 64
    u32 tile_size;   // 0: 32
    u32 z_slices;    // 0: 16
    f32 far;         // not > 0: 1000
    u32 view_count;  // 0: 1
};

// _QvClusters, the clusters member of _QvLighting.
struct ClusterParams {
    i32 tiles_x, tiles_y, z_slices;
    f32 near_plane;
    f32 far_plane;  // the slice far
    i32 screen_width, screen_height;
    i32 bitmask_words;
    f32 dpr;
    i32 view_words;
    i32 ltc_mat_idx, ltc_amp_idx;
};
static_assert(sizeof(ClusterParams) == 48, "_QvClusters is 48 bytes");

struct ClusterTileStats {
    u32 max_tile_lights;
    u32 tiles_over_1024;
    u32 tile_count;
};

struct ClusterLightsGpu {
    Allocator allocator;
    GpuStreamBuffer light_buffer;  // records at the slot, rect extensions at max_lights + slot
    GpuBuffer light_bounds;
    GpuBuffer bitmask;
    GpuBuffer tile_stats;
    GpuBuffer depth_range;
    GpuComputePipeline bounds_pipeline, assign_pipeline, depth_pipeline, depth_pipeline_layered;
    i32 depth_slot;      // -1: none measured for the next dispatch
    u32 parity;          // the slot the next depth pass writes
    HandleArray lights;  // LocalLightRecord items
    f32 intensity_scale;
    u32 view_layer_mask;
    ClusterGrid grid;  // tile size, tiles, slices, clusters, light words, view words, width, height
    u32 view_count;
    f32 dpr;
    f32 far_limit;
    f32 near_plane, far_plane, slice_far;  // of the last dispatched view
};

void cluster_lights_gpu_init(ClusterLightsGpu* state, const ClusterLightsGpuDesc* desc);
void cluster_lights_gpu_destroy(ClusterLightsGpu* state);
// The depth pass over `depth` (every layer of a layered texture).
void cluster_lights_gpu_depth_range(ClusterLightsGpu* state, const Camera* camera, GpuTexture depth);
// Bounds and assignment of view `view` (below the view count) into its region of the bitmask.
void cluster_lights_gpu_dispatch_view(ClusterLightsGpu* state, const Camera* camera, u32 view);
ClusterParams cluster_lights_gpu_params(const ClusterLightsGpu* state);
GpuBuffer cluster_lights_gpu_light_buffer(ClusterLightsGpu* state);
GpuBuffer cluster_lights_gpu_bitmask_buffer(const ClusterLightsGpu* state);
// Light slots in use: one past the highest slot ever handed out.
u32 cluster_lights_gpu_light_count(const ClusterLightsGpu* state);
void cluster_lights_gpu_resize(ClusterLightsGpu* state, u32 width, u32 height, f32 dpr);
void cluster_lights_gpu_set_far(ClusterLightsGpu* state, f32 far);
void cluster_lights_gpu_request_tile_stats(ClusterLightsGpu* state);
// 1 with `out` filled from the last completed readback; 0 (out zero) when none has completed.
u32 cluster_lights_gpu_tile_stats(ClusterLightsGpu* state, ClusterTileStats* out);

// ---- Light table ----

// A light from its description (its records written to the buffer); 0 when the table is full.
u64 cluster_lights_gpu_add(ClusterLightsGpu* state, const RendererLocalLightDesc* desc);
// Rebuilds a live light from a new description, keeping its enabled flag; a stale handle is ignored.
void cluster_lights_gpu_set(ClusterLightsGpu* state, u64 light, const RendererLocalLightDesc* desc);
// Zeroes the light's record, then frees its slot (the generation moves on).
void cluster_lights_gpu_remove(ClusterLightsGpu* state, u64 light);
// Stores the light's enabled flag; a change rewrites its record (zero while disabled).
void cluster_lights_gpu_set_enabled(ClusterLightsGpu* state, u64 light, u32 enabled);
// Stores the scale every record's intensity is multiplied by; a change rewrites every live light.
void cluster_lights_gpu_set_intensity_scale(ClusterLightsGpu* state, f32 scale);
// Stores the view layer mask lights with a view mask are matched against; a change rewrites every
// live light whose view mask is not 0.
void cluster_lights_gpu_set_view_layer_mask(ClusterLightsGpu* state, u32 mask);
// Packs slot `slot`'s light (or zero) into the light buffer.
void cluster_lights_gpu_write_record(ClusterLightsGpu* state, u32 slot);

// ---- CPU forms of the passes' formulas ----

// The smallest sphere around a spot cone as the bounds pass makes it: out = centre xyz, radius.
void cluster_spot_bounding_sphere(const f32 apex[3], const f32 axis[3], f32 range, f32 cos_half, f32 out[4]);
// Whether the cone certainly misses the sphere (centre, radius).
bool cluster_cone_excludes_sphere(const f32 apex[3], const f32 axis[3], f32 range, f32 cos_half, const f32 centre[3],
                                  f32 radius);
