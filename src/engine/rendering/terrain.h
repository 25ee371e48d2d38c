// terrain.h: heightmap terrain. A terrain system holds chunks, each a rectangle of the
// world with its own square grid of u16 height samples, read from a cooked TerrainBlobAsset or
// from raw heights. It owns the system and chunk records, reading the cooked records with checked
// reads, the level tables of a chunk's quadtree, the min/max height pyramid and the per-level
// geometric errors (built on the lanes), node bounds and the box-against-frustum test, the LOD
// bands and the selection of one chunk's nodes, and height, normal and ray queries.
// The GPU half: the shared patch mesh (terrain_patch.cpp), each chunk's node buffer, textures and
// material parameters, and the chunk material in the renderer's form (forward, gbuffer or
// upscaling, each with its multiview twin; terrain_gpu.cpp), the frame's selection with its upload
// into the draw stream, and the "terrain" render feature with its opaque, structure, motion and
// shadow draws, the structure and motion pipelines drawing every view of a stereo pass
// (terrain_feature.cpp). Without a GPU device a terrain builds its chunks and answers queries and
// terrain_chunk_select, but makes no patch, stream, buffer or texture, so its frame selection
// selects nothing.
// Callers: the application and the world (create, add chunks, update on every lane, set the view),
// the renderer (the feature's callbacks), gameplay and tools (queries), the grass system
// (terrain_box_visible, chunk heights and splatmaps).
// Threads: create, destroy, add, remove and the accessors take no lock and must not overlap each
// other or terrain_update; terrain_update is called by every lane of the current scope; the
// queries and terrain_chunk_select only read and may run on any thread while no chunk is removed;
// attaching, detaching and the feature's callbacks run on the renderer's thread, outside (attach,
// detach) or inside its frame.
// Errors: broken calling rules assert; a cooked asset that breaks the terrain's limits (a
// reference that does not resolve or names another type, a short heightmap, more than 8 layers)
// refuses the chunk with one ERROR line in "rendering" and TERRAIN_CHUNK_NONE, adding nothing.
// Never: copies height samples. Raw heights given in a TerrainChunkDesc stay the caller's and must
// stay alive until the chunk is removed; asset heights stay the asset's (likewise).
#pragma once

#include <stddef.h>

#include "engine/assets/asset_terrain.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/renderer_camera.h"
#include "lib/base.h"
#include "lib/memory.h"

struct AssetSystem;
struct TerrainBlobAsset;
struct RendererState;
struct RendererPhaseContext;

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

// What an entity carries to make a terrain system and its chunks from a cooked asset: the
// reference (to a TerrainBlobAsset; 4-aligned, its handle as two words), the system's grid_dim and
// lod_levels, and whether the terrain also collides (b32). Nothing in the terrain reads it;
// ecs_terrain_ref_type describes it.
struct EcsTerrainRef {
    TerrainTextureRef terrain;
    u32 grid_dim;
    u32 lod_levels;
    u32 collider;
};
static_assert(sizeof(EcsTerrainRef) == 36 && alignof(EcsTerrainRef) == 4 && offsetof(EcsTerrainRef, grid_dim) == 24,
              "EcsTerrainRef layout");
// The reflected description of EcsTerrainRef, for scenes and tools.
extern const TypeDesc ecs_terrain_ref_type;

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

// Where one chunk's draws sit in the frame's draw list.
struct TerrainChunkRange {
    u32 chunk;  // slot
    u32 first_draw;
    u32 draw_count;
};
static_assert(sizeof(TerrainChunkRange) == 12, "TerrainChunkRange layout");

struct QuadtreeNode;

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
    // GPU objects, made by the finish step with a device (0 without one, or when a texture's
    // bytes do not decode); destroyed with the chunk.
    GpuBuffer node_buffer;  // TerrainNode records in pyramid order
    GpuTexture heightmap;   // R x R, one 16-bit channel
    GpuTexture splatmap_textures[TERRAIN_MAX_SPLATMAPS];
    GpuTexture layer_albedo[TERRAIN_MAX_LAYERS];
    GpuTexture layer_normal[TERRAIN_MAX_LAYERS];
    GpuTexture layer_mask[TERRAIN_MAX_LAYERS];
    // 2D arrays made on first request (terrain_chunk_*_array); a stored 0 is tried again.
    GpuTexture albedo_array, normal_array, mask_array, splatmap_array;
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
    // The frame's selection (terrain_select_frame): the CPU draw list of max_draws entries
    // (TerrainDrawEntry), the visible-chunk list, and their TerrainDraw halves in the stream
    // buffer the shaders read as "_TerrainDraws" (made only with a GPU device).
    QuadtreeNode* draws;
    u32 draw_count;
    TerrainChunkRange* visible;
    u32 visible_capacity;
    u32 visible_count;
    GpuStreamBuffer draw_stream;
    u32 has_draw_stream;
    // The render feature (terrain_feature.cpp).
    GpuPipeline shadow_pipeline;
    GpuPipeline depth_pipeline;          // the structure pass's
    GpuPipeline depth_pending;           // its successor during a sample-count switch
    u32 depth_normals;                   // the structure pass writes normals
    GpuPipeline required[3];             // shadow, structure pass, motion
    u32 required_count;
    GpuPipeline motion_pipeline;
    u32 shadow_made, depth_made, motion_made;
    u32 feature;
    // The view terrain_set_view stored for the next prepare step.
    Camera view;
    f32 view_distance;
    f32 view_ratio;
    u32 view_pending;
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
// The same plane rule for any box (the node walks: nodes need not be square).
u32 terrain_aabb_visible(const TerrainAabb* box, const Frustum* frustum);

// Accessors; a chunk index goes through terrain_chunk_get (and its assertions).
GpuBuffer terrain_vertex_buffer(const TerrainSystem* system);
GpuBuffer terrain_index_buffer(const TerrainSystem* system);
// Whole-patch index count, the four quadrant first indices, the quadrant index count.
void terrain_patch_ranges(const TerrainSystem* system, u32 out[6]);
void terrain_chunk_origin(TerrainSystem* system, u32 index, f32 out[2]);
f32 terrain_chunk_height_base(TerrainSystem* system, u32 index);
f32 terrain_chunk_world_width(TerrainSystem* system, u32 index);
f32 terrain_chunk_world_depth(TerrainSystem* system, u32 index);
f32 terrain_chunk_height_scale(TerrainSystem* system, u32 index);
u32 terrain_chunk_resolution(TerrainSystem* system, u32 index);
GpuTexture terrain_chunk_heightmap(TerrainSystem* system, u32 index);
u32 terrain_chunk_splatmap_count(TerrainSystem* system, u32 index);
u32 terrain_chunk_layer_count(TerrainSystem* system, u32 index);
GpuTexture terrain_chunk_splatmap(TerrainSystem* system, u32 index, u32 item);
GpuTexture terrain_chunk_layer_albedo(TerrainSystem* system, u32 index, u32 item);
GpuTexture terrain_chunk_layer_normal(TerrainSystem* system, u32 index, u32 item);
GpuTexture terrain_chunk_layer_mask(TerrainSystem* system, u32 index, u32 item);
f32 terrain_chunk_layer_uv_scale(TerrainSystem* system, u32 index, u32 item);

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
// Coarser levels from the finest (terrain_chunk_finish_pyramid), level errors, then with a GPU
// device the node buffer and textures, and with a renderer the material parameters; last the
// built flag.
void terrain_chunk_finalize(TerrainChunk* chunk, u32 lod_levels, RendererState* renderer);
// The min/max pyramid's coarser levels from its finest, each node over its (up to) four children.
void terrain_chunk_finish_pyramid(TerrainChunk* chunk, u32 lod_levels);
// True when the system has its patch, at least one slot and no pending chunk.
bool terrain_ready(const TerrainSystem* system);
// Height in stored units that a bilinear sampler returns for the vertex at sample (x, z).
f32 terrain_filtered_height(const TerrainChunk* chunk, u32 x, u32 z);
// out[lod_levels]: the largest vertical distance between the filtered heights of the window
// [x0, x1] × [z0, z1] (inclusive) and the surface each level draws there.
void terrain_cell_errors(const TerrainChunk* chunk, u32 lod_levels, u32 x0, u32 z0, u32 x1, u32 z1, f32* out);
void terrain_bounds_cell(const TerrainChunk* chunk, u32 level, u32 x, u32 z, TerrainAabb* out);
// The coarsest level whose error is within bound, the finest when none is.
u32 terrain_lod_for_error(const TerrainChunk* chunk, u32 lod_levels, f32 bound);
u32 terrain_chunk_finest_cells(const TerrainChunk* chunk, u32 lod_levels);

// ---- Chunk GPU data (terrain_gpu.cpp) ----

// The GPU record of one node of the pyramid: placed like a draw, never morphing.
struct TerrainNode {
    f32 origin[2];
    f32 size[2];
    f32 morph[4];  // 0
    f32 grid_dim;
    u32 reserved[3];
};
static_assert(sizeof(TerrainNode) == 48 && offsetof(TerrainNode, grid_dim) == 32, "TerrainNode layout");

// Node buffer and textures of a finished chunk (with a GPU device).
void terrain_chunk_make_gpu(TerrainChunk* chunk, u32 lod_levels);
// The chunk's material parameters (heightmap, placement, counts, layer scales and textures).
void terrain_chunk_write_material(TerrainChunk* chunk, RendererState* renderer);
// A "terrain" material in the form the renderer draws: its gbuffer or temporal-upscaling form
// when the HDR target has those attachments, the multiview twin when it draws two views. One a
// chunk (the build writes each chunk's parameters into its own); 0 when the renderer refuses it.
u64 terrain_material_create(RendererState* renderer);
// 2D arrays of the layer albedos, normals, masks or splatmaps, made on first request and kept
// until the chunk goes; 0 when there is nothing to hold.
GpuTexture terrain_chunk_albedo_array(TerrainSystem* system, u32 index);
GpuTexture terrain_chunk_normal_array(TerrainSystem* system, u32 index);
GpuTexture terrain_chunk_mask_array(TerrainSystem* system, u32 index);
GpuTexture terrain_chunk_splatmap_array(TerrainSystem* system, u32 index);
GpuTexture terrain_chunk_albedo_array_of(TerrainChunk* chunk);
GpuTexture terrain_chunk_normal_array_of(TerrainChunk* chunk);
GpuTexture terrain_chunk_mask_array_of(TerrainChunk* chunk);
GpuTexture terrain_chunk_splatmap_array_of(TerrainChunk* chunk);
// Destroys every GPU object of a chunk that exists.
void terrain_chunk_release_gpu(TerrainChunk* chunk);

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

// One node draw as the shaders read it from "_TerrainDraws".
struct TerrainDraw {
    f32 origin[2];
    f32 size[2];
    f32 morph_start;
    f32 morph_inv_width;   // 1 / max(end - start, 0.001)
    f32 morph_end_scaled;  // end / width
    f32 morph_inv_width2;
    f32 grid_dim;
    u32 reserved[3];
};
static_assert(sizeof(TerrainDraw) == 48 && offsetof(TerrainDraw, grid_dim) == 32, "TerrainDraw layout");
// The CPU draw list's entry: a TerrainDraw, then the four quadrant flags. It is the quadtree
// walk's node record with the terrain's grid_dim as the tag, so the frame selects through
// quadtree_select_nodes.
typedef QuadtreeNode TerrainDrawEntry;

// Bands growing by `lod_ratio` from the finest level, together reaching `lod_distance`.
void terrain_lod_ranges(u32 lod_levels, f32 lod_distance, f32 lod_ratio, TerrainLodBands* bands);
// The nodes of one built chunk to draw from `position` (frustum null: no culling); distance and
// ratio of 0 or less take the system defaults. Returns the records written (at most capacity).
u32 terrain_chunk_select(TerrainSystem* system, u32 chunk_index, Vec3 position, const Frustum* frustum,
                         f32 lod_distance, f32 lod_ratio, TerrainSelectedNode* output, u32 capacity);

// Stores the view the next prepare step selects with (terrain_prepare).
void terrain_set_view(TerrainSystem* system, const Camera* camera, f32 lod_distance, f32 lod_ratio);
// The frame's selection over every built chunk into the draw list, the visible-chunk list and the
// draw stream. A distance of 0 or less takes the camera's far plane when it is positive and below
// the default, else the default; a ratio of 0 or less the default. Past max_draws nodes are not
// drawn this frame (the walk goes on).
void terrain_select_frame(TerrainSystem* system, const Camera* camera, f32 lod_distance, f32 lod_ratio);

// ---- The render feature (terrain_feature.cpp) ----

// Builds the pipelines and adds the feature "terrain"; outside the renderer's frame. The first
// prepare step then reports the built chunks' union to the shadow invalidation hook.
u32 terrain_attach_to_renderer(TerrainSystem* system, RendererState* renderer);
// Removes the feature, reports every built chunk's box and destroys the pipelines.
void terrain_detach_from_renderer(TerrainSystem* system, RendererState* renderer);
// The feature's prepare step: reports the dirty box, then selects with a pending view.
void terrain_prepare(RendererState* renderer, TerrainSystem* system);
// Draws the frame's selection with `pipeline` (mode 0 depth, 1 depth and normals, 2 motion): the
// scene block, then per visible chunk with a live material its draw block and buffers, and each
// node whole or by its flagged quadrants. Returns the visible-chunk entries walked.
u32 terrain_draw_with_pipeline(TerrainSystem* system, RendererState* renderer, GpuPipeline pipeline, u32 mode);
// The opaque draw with each chunk's own material.
void terrain_draw_opaque(TerrainSystem* system, RendererState* renderer);
GpuPipeline terrain_make_depth_pipeline(TerrainSystem* system, RendererState* renderer, u32 compile_async);
// Default LOD distance and ratio by RendererQuality (0 to 3; 4 or more asserts).
void terrain_on_quality(RendererState* renderer, u32 level, void* system);
// The shadow pass's record: per built chunk with a live material, per cascade of the pass, the
// chunk's nodes down to the level whose error is within the cascade's texel, each culled by the
// cascade's frustum and drawn whole.
void terrain_record_shadow(RendererState* renderer, RendererPhaseContext* context, void* system);
// The error bound a cascade draws the terrain to: its texel (2 x half extent / resolution, 0 for
// no resolution), or its own bound when smaller.
f32 terrain_shadow_bound(f32 half_extent, u32 resolution, f32 cascade_bound);
// The shadow draw key: the cascade in bits 0-3, the node's pyramid index above.
static inline u32 terrain_shadow_key(u32 cascade, u32 node_index) {
    return cascade | (node_index << 4);
}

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
