// terrain.h: heightmap terrain on the CPU. A terrain system holds chunks, each a rectangle of the
// world with its own square grid of u16 height samples, read from a cooked TerrainBlobAsset or
// from raw heights. It owns the system and chunk records, reading the cooked records with checked
// reads, the level tables of a chunk's quadtree, the min/max height pyramid and the per-level
// geometric errors (built on the lanes), node bounds and the box-against-frustum test, the LOD
// bands and the selection of one chunk's nodes, and height, normal and ray queries.
// The shared patch mesh is made here too (terrain_patch.cpp).
// Not here yet: the rest of the GPU half (node buffers, textures, material parameters,
// the draw stream, the frame selection's upload and the "terrain" render feature with its shadow
// draws) comes with the renderer's buffers, texture arrays and feature registry.
// Callers: the application and the world (create, add chunks, update on every lane), gameplay and
// tools (queries), the grass system (terrain_box_visible).
// Threads: create, destroy, add, remove and the accessors take no lock and must not overlap each
// other or terrain_update; terrain_update is called by every lane of the current scope; the
// queries and terrain_chunk_select only read and may run on any thread while no chunk is removed.
// Errors: broken calling rules assert; a cooked asset that breaks the terrain's limits (a
// reference that does not resolve or names another type, a short heightmap, more than 8 layers)
// refuses the chunk with one ERROR line in "rendering" and TERRAIN_CHUNK_NONE, adding nothing.
// Never: copies height samples. Raw heights given in a TerrainChunkDesc stay the caller's and must
// stay alive until the chunk is removed; asset heights stay the asset's (likewise).
#pragma once

#include <stddef.h>

#include "engine/rendering/renderer_camera.h"
#include "lib/base.h"
#include "lib/memory.h"

struct AssetSystem;
struct TerrainBlobAsset;
struct RendererState;

#define TERRAIN_MAX_LOD_LEVELS 15u
#define TERRAIN_MAX_SPLATMAPS 8u
#define TERRAIN_MAX_LAYERS 32u
#define TERRAIN_LAYER_FAST 8u  // layers the blend shader handles
#define TERRAIN_CHUNK_NONE 0xFFFFFFFFu

// Zero fields take the defaults: grid_dim 32, lod_levels 6, max_chunks 16, max_draws 4096.
struct TerrainSystemDesc {
    u32 grid_dim;    // quads per side of the shared patch; even, at most 254 (patch indices are u16)
    u32 lod_levels;  // 1 to TERRAIN_MAX_LOD_LEVELS; level 0 is the coarsest
    u32 max_chunks;  // initial slot capacity, not a limit
    u32 max_draws;   // per-frame draw limit
};

struct TerrainAabb {
    f32 min[3];
    f32 max[3];
};

struct TerrainChunkDesc {
    const TerrainBlobAsset* asset;  // cooked source; null to use the raw heights
    AssetSystem* assets;            // resolves the asset's references; required with an asset
    const u16* heights;             // raw: resolution² samples, row-major (row = z, column = x)
    u32 resolution;                 // raw: samples per side
    f32 world_width;                // raw: extent along x
    f32 world_depth;                // raw: extent along z
    f32 height_scale;               // raw: world height of the full 16-bit range
    f32 origin[2];                  // world x and z of sample (0, 0)
    f32 height_base;                // world y of height 0
    u64 material;
};

// Min and max of the samples under one node, in stored units; {0xFFFF, 0} for no sample.
struct TerrainMinMax {
    u16 min;
    u16 max;
};
static_assert(sizeof(TerrainMinMax) == 4, "TerrainMinMax layout");

// Encoded image bytes borrowed from a texture asset; null bytes for no texture.
struct TerrainImageSource {
    const void* bytes;
    u32 length;
    u32 srgb;
};

struct TerrainLayerSource {
    TerrainImageSource albedo;
    TerrainImageSource normal;  // always linear
    TerrainImageSource mask;    // always linear
    f32 uv_scale;
};

struct TerrainChunk {
    f32 origin_x, origin_z, height_base;
    f32 world_width, world_depth, height_scale;
    u32 resolution;  // samples per side, at least 2
    f32 cell_size_x, cell_size_z;
    f32 height_step;         // world height of one stored unit
    TerrainMinMax* pyramid;  // every node of every level, coarsest level first
    u32 node_count;
    f32 level_error[TERRAIN_MAX_LOD_LEVELS];  // world units
    f32* cell_errors;                         // lod_levels per finest node, stored units
    u32 level_first[TERRAIN_MAX_LOD_LEVELS + 1];
    u32 cells_x[TERRAIN_MAX_LOD_LEVELS];
    u32 cells_z[TERRAIN_MAX_LOD_LEVELS];
    u32 cell_samples[TERRAIN_MAX_LOD_LEVELS];
    const u16* heights;  // borrowed
    u64 heights_bytes;
    TerrainImageSource splatmaps[TERRAIN_MAX_SPLATMAPS];
    u32 splatmap_count;
    TerrainLayerSource layers[TERRAIN_MAX_LAYERS];
    u32 layer_count;
    u64 material;
    u32 built;
};

struct TerrainSystem {
    Allocator allocator;
    u32 grid_dim;
    u32 lod_levels;
    u32 max_draws;
    u32 chunk_capacity;
    u32 chunk_count;  // slots, empty ones included
    TerrainChunk** chunks;
    TerrainAabb dirty;
    u32 dirty_valid;
    f32 lod_distance;  // default 2000
    f32 lod_ratio;     // default 2
    // The shared patch mesh every node draws (terrain_build_patch_mesh), destroyed with the system.
    GpuBuffer patch_vertices;  // (grid_dim + 1)^2 (x, z) pairs in [0, 1], rows of z
    GpuBuffer patch_indices;   // 6 grid_dim^2 u16 in four quadrant blocks
    u32 patch_index_count;
    u32 patch_quadrant_first[4];  // first index of each quadrant: (0,0), (0,1), (1,0), (1,1) as (row, column)
    u32 patch_quadrant_count;     // indices of one quadrant
    u32 has_patch;
};

// Node (x, z) of `level` in the chunk's min/max pyramid (levels coarsest first, rows of cells_x).
static inline u32 terrain_node_index(const TerrainChunk* chunk, u32 level, u32 x, u32 z) {
    return chunk->level_first[level] + x + z * chunk->cells_x[level];
}

// ---- System and chunks ----

TerrainSystem* terrain_create(const Allocator* allocator, const TerrainSystemDesc* desc);
// Frees the chunks' records through the allocator; a null system is ignored.
void terrain_destroy(TerrainSystem* system);
// The slot of the new chunk (the first empty one, else a new one at the end), or
// TERRAIN_CHUNK_NONE when the cooked asset is refused (ERROR logged, nothing added).
u32 terrain_chunk_add(TerrainSystem* system, const TerrainChunkDesc* desc);
// An empty slot is ignored; a built chunk's box joins the dirty box.
void terrain_chunk_remove(TerrainSystem* system, u32 index);
TerrainChunk* terrain_chunk_get(TerrainSystem* system, u32 index);
u32 terrain_chunk_count(const TerrainSystem* system);
u32 terrain_grid_dim(const TerrainSystem* system);
TerrainAabb terrain_chunk_bounds(const TerrainChunk* chunk);
void terrain_mark_dirty(TerrainSystem* system, const TerrainAabb* box);
// 1 unless the box (x, min_y, z)..(x + size, max_y, z + size) lies wholly outside one plane.
u32 terrain_box_visible(f32 x, f32 z, f32 size, f32 min_y, f32 max_y, const Frustum* frustum);

// ---- The shared patch mesh (terrain_patch.cpp) ----

// Makes the patch's vertex buffer (storage, 8-byte elements) and index buffer once, on the
// renderer's thread with a device: vertex (row r, column c) = (c / G, r / G); cells of the four
// n x n quadrants (n = G / 2) in the order top-left, top-right, bottom-left, bottom-right, each
// row by row, cell (r, c) giving P, Q, S, S, Q, T with P = (r, c), Q = (r + 1, c), S = (r, c + 1),
// T = (r + 1, c + 1). A system that has its patch keeps it.
void terrain_build_patch_mesh(TerrainSystem* system);

// ---- Build (terrain_build.cpp) ----

// Finest-level nodes of all pending chunks.
u32 terrain_pending_cells(const TerrainSystem* system);
// The build step, called by every lane of the current scope: the lanes scan the pending chunks'
// finest nodes (min/max and cell errors), then the main lane finishes them (coarser levels, level
// errors, built flag, dirty box). The renderer is for the GPU half and may be null.
void terrain_update(TerrainSystem* system, RendererState* renderer);
// Scans pending cells [first, end) of the pending-cell numbering on the calling thread.
void terrain_build_cells(TerrainSystem* system, u32 first, u32 end);
// Finest nodes [first, end) of one chunk: min/max records, then cell errors.
void terrain_chunk_scan_cells(TerrainChunk* chunk, u32 lod_levels, u32 grid_dim, u32 first, u32 end);
// The min/max records alone (the part of the scan that reads every sample once).
void terrain_chunk_scan_minmax(TerrainChunk* chunk, u32 lod_levels, u32 grid_dim, u32 first, u32 end);
// Coarser levels from the finest, level errors, built flag.
void terrain_chunk_finalize(TerrainChunk* chunk, u32 lod_levels);
// Height in stored units that a bilinear sampler returns for the vertex at sample (x, z).
f32 terrain_filtered_height(const TerrainChunk* chunk, u32 x, u32 z);
// out[lod_levels]: the largest vertical distance between the filtered heights of the window
// [x0, x1] × [z0, z1] (inclusive) and the surface each level draws there.
void terrain_cell_errors(const TerrainChunk* chunk, u32 lod_levels, u32 x0, u32 z0, u32 x1, u32 z1, f32* out);
void terrain_bounds_cell(const TerrainChunk* chunk, u32 level, u32 x, u32 z, TerrainAabb* out);
// The coarsest level whose error is within bound, the finest when none is.
u32 terrain_lod_for_error(const TerrainChunk* chunk, u32 lod_levels, f32 bound);
u32 terrain_chunk_finest_cells(const TerrainChunk* chunk, u32 lod_levels);

// ---- LOD selection (terrain_lod.cpp) ----

struct TerrainSelectedNode {
    f32 origin[2];
    f32 size[2];
    f32 morph_start;
    f32 morph_inv_width;   // 1 / max(end - start, 0.001)
    f32 morph_end_scaled;  // end / width
    f32 morph_inv_width2;
    u32 level_from_finest;
    f32 grid_dim;
    u32 quadrants[4];  // children (2x, 2z), (2x + 1, 2z), (2x, 2z + 1), (2x + 1, 2z + 1)
};
static_assert(sizeof(TerrainSelectedNode) == 56 && offsetof(TerrainSelectedNode, level_from_finest) == 32 &&
                  offsetof(TerrainSelectedNode, quadrants) == 40,
              "TerrainSelectedNode layout");

// The bands of a selection, and for quadtree_select_nodes its output: QuadtreeNode records, the
// count so far and the capacity.
struct TerrainLodBands {
    void* output;
    u32 count;
    u32 capacity;
    f32 range[TERRAIN_MAX_LOD_LEVELS];        // by level, 0 = coarsest
    f32 morph_start[TERRAIN_MAX_LOD_LEVELS];  // by level from the finest
    f32 morph_end[TERRAIN_MAX_LOD_LEVELS];    // by level from the finest
};

// The renderer's quadtree node: the node's corner and size in world units, its level's morph
// values and the terrain's tag, and one flag per quadrant (children (2a, 2b), (2a + 1, 2b),
// (2a, 2b + 1), (2a + 1, 2b + 1)) the node must draw.
struct QuadtreeNode {
    f32 x, z, size_x, size_z;
    f32 morph_start, morph_scale, morph_end_scaled, morph_scale2;
    f32 tag;
    u32 reserved[3];
    i32 quadrants[4];
};
static_assert(sizeof(QuadtreeNode) == 64 && offsetof(QuadtreeNode, tag) == 32 &&
                  offsetof(QuadtreeNode, quadrants) == 48,
              "QuadtreeNode layout");

// What the walk reads of a terrain: its chunk (levels coarsest first), its level count and the
// tag every node it emits carries.
struct QuadtreeTerrain {
    const TerrainChunk* chunk;
    u32 levels;
    u32 tag;
};

enum QuadtreeStep { QUADTREE_NOTHING = 1, QUADTREE_BEYOND = 2, QUADTREE_DRAWN = 3 };

// Walks node (level, a, b) from `viewer` (frustum null: no culling) and appends the nodes to draw
// to params->output (QuadtreeNode records; a full array drops them silently). Returns
// QUADTREE_NOTHING outside the grid or culled, QUADTREE_BEYOND when too far for the level, and
// QUADTREE_DRAWN when the node or its descendants draw.
u32 quadtree_select_nodes(const QuadtreeTerrain* terrain, TerrainLodBands* params, const f32 viewer[3],
                          const Frustum* frustum, u32 level, u32 a, u32 b);

// Bands growing by `lod_ratio` from the finest level, together reaching `lod_distance`.
void terrain_lod_ranges(u32 lod_levels, f32 lod_distance, f32 lod_ratio, TerrainLodBands* bands);
// The nodes of one built chunk to draw from `position` (frustum null: no culling); distance and
// ratio of 0 or less take the system defaults. Returns the records written (at most capacity).
u32 terrain_chunk_select(TerrainSystem* system, u32 chunk_index, Vec3 position, const Frustum* frustum,
                         f32 lod_distance, f32 lod_ratio, TerrainSelectedNode* output, u32 capacity);

// ---- Height queries (terrain_query.cpp) ----

struct TerrainHeightView {
    const u16* heights;  // resolution² samples, row-major (row = z)
    u32 resolution;      // at least 2
    f32 origin_x, origin_z;
    f32 world_width, world_depth;
    f32 height_base;   // world y of sample 0
    f32 height_scale;  // world height of sample 65535
};

TerrainHeightView terrain_chunk_height_view(const TerrainChunk* chunk);

// The grid cell under (x, z) and the position inside it, each in [0, 1): the grid position
// (N - 1) / width x (x - origin) is clamped to [0, N - 1 - 0.0001] first (NaN reads as 0), so the
// far edge is cell N - 2 with a fraction just below 1.
struct TerrainCell {
    i32 x, z;
    f32 fraction_x, fraction_z;
};
TerrainCell terrain_cell_at(const TerrainHeightView* view, f32 x, f32 z);
// 1 when (x, z) lies in the view's rectangle shrunk by `margin` on every side (edges included).
u32 terrain_contains(const TerrainHeightView* view, f32 x, f32 z, f32 margin);
// Points outside the view take the nearest edge's height; a NaN coordinate reads as the view's
// first row or column.
f32 terrain_view_height(const TerrainHeightView* view, f32 x, f32 z);
f32 terrain_view_height_normal(const TerrainHeightView* view, f32 x, f32 z, Vec3* normal);
Vec3 terrain_view_normal(const TerrainHeightView* view, f32 x, f32 z);
// t >= 0 of the first hit along origin + t·dir within max_t, else -1 (also for a NaN ray).
f32 terrain_view_raycast(const TerrainHeightView* view, Vec3 origin, Vec3 dir, f32 max_t);
f32 terrain_view_sample(const TerrainHeightView* view, u32 column, u32 row);
f32 terrain_vertex_height(const TerrainHeightView* view, u32 column, u32 row);
f32 terrain_ray_triangle(Vec3 origin, Vec3 dir, Vec3 p0, Vec3 p1, Vec3 p2);
void terrain_ray_slab(f32 start, f32 delta, f32 extent, f32* tmin, f32* tmax);
// The first chunk in slot order whose rectangle holds (x, z), edges included.
bool terrain_height_at(TerrainSystem* system, f32 x, f32 z, f32* height);
bool terrain_raycast(TerrainSystem* system, Vec3 origin, Vec3 dir, f32 max_t, f32* t);
