// lighting_cluster_cpu.h: the light-cluster grid (screen tiles by exponential depth slices, the
// bitmask sizes) and a brute-force CPU assignment of lights to clusters, the reference the GPU
// clustering is checked against: a light's bit is set only where some point of the cluster is
// certainly lit, so a GPU mask missing one of these bits has a false negative.
// Tiles: tile (0, 0) is the top-left of the image; x grows right, y grows down. Depth slices are
// view-space distances along -Z: slice k = floor(log2(z) x scale + bias), clamped to the grid.
// Callers: the lights feature's clustering (grid sizes, slice terms), tests and tools comparing
// the GPU bitmask.
// Threads: any: pure functions of their arguments; the bitmask is the caller's.
// Never: allocates; reads lights past `count`.
#pragma once

#include "engine/rendering/local_lights.h"

#define CLUSTER_GPU_MAX_LIGHTS_LIMIT 2097120u
#define CLUSTER_GPU_MAX_Z_SLICES 32u

struct ClusterGrid {
    u32 width, height;
    u32 tile_size;  // pixels
    u32 tiles_x, tiles_y, z_slices;
    u32 clusters;
    u32 max_lights;
    u32 light_words;    // W = ceil(max_lights / 32): one bit per light
    u32 summary_words;  // S = ceil(W / 32): one bit per light word
    u32 view_words;     // (W + S + 1) x clusters + 2: one view's region of the bitmask buffer
};

// One view as the assignment sees it.
struct ClusterView {
    f32 view[16];     // world (relative to the view origin) to view space, column-major
    f32 tangents[4];  // left, right, bottom, top
    f32 near_plane;
    f32 slice_far;  // min(camera far, the far limit)
};

// The grid for a render size; zeros take the defaults (tile 32, 16 slices, 64 lights).
void cluster_grid_make(ClusterGrid* out, u32 width, u32 height, u32 tile_size, u32 z_slices, u32 max_lights);
// scale = slices / log2(max(far, 2n) / n), bias = -scale x log2(n), with n = max(near, 1e-6).
void cluster_slice_terms(u32 z_slices, f32 near_plane, f32 slice_far, f32* scale, f32* bias);
u32 cluster_slice_of(f32 depth, f32 scale, f32 bias, u32 z_slices);
// The view-space depth where slice k begins (k = z_slices gives the far end).
f32 cluster_slice_start(u32 k, f32 scale, f32 bias);
// Cluster index (slice x tiles_y + tile y) x tiles_x + tile x; its light words start at
// index x light_words in the reference bitmask.
static inline u32 cluster_index(const ClusterGrid* g, u32 tx, u32 ty, u32 slice) {
    return (slice * g->tiles_y + ty) * g->tiles_x + tx;
}
// Clears `bitmask` (clusters x light_words words) and sets bit i of every cluster that light i
// certainly lights: packed records as the light buffer holds them (zero records light nothing).
// Points are spheres; spots add their cone; rects light the half of their sphere they face.
void cluster_cpu_assign(const ClusterGrid* grid, const ClusterView* view, const LocalLightGpuRecord* lights, u32 count,
                        u32* bitmask);
