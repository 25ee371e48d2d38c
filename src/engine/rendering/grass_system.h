// grass_system.h: grass fields on the CPU. A grass system holds fields; a field is up to 8 rings of
// square tiles centred on the camera, each ring with its own tile size, radii and blade budget per
// tile. Each frame the update snaps the rings to the camera, selects the tiles that touch their
// ring and the view, gives each a blade count (density falloff across the ring, at least one blade
// per lattice cell) and sorts the tiles into 12 power-of-two buckets, writes one 32-byte GrassTile
// per selected tile into the field's own region of the system's blade tile buffer, fills the
// bucket table, and counts the instances of each mesh kind over the visible tiles.
// The prepare step (tile uploads and the two scatter programs) is in grass_mesh_gpu.cpp.
// The blade index and tile buffers are made there on first use (the CPU half runs without a
// device). The "grass" render feature, its callbacks and the kinds' materials are in
// grass_feature.h; with a renderer the update prepares each kind's material. The tile records live
// in plain arrays that the prepare step uploads as they stand.
// Callers: the application (create fields, add kinds from grass_mesh.h, update once per frame
// before the renderer prepares its frame).
// Threads: the thread that owns the renderer's frame; no locks. Only the published albedo handle
// of a kind (grass_mesh.h) may be written from another thread.
// Errors: broken calling rules assert (a null descriptor, more than 8 rings, outer <= inner, a
// ring budget above 4096 or below its minimum, a ring set that could select more tiles than
// max_visible_tiles_per_frame, a bad field index, a quality level above 3). Fields whose tiles do
// not all fit the blade tile buffer in one frame draw no blades that frame (one WARN line).
// Never: stores a blade; keeps a pointer into the caller's descriptors.
#pragma once

#include <stddef.h>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/renderer.h"
#include "lib/base.h"
#include "lib/memory.h"

struct GrassKind;

#define GRASS_MAX_RINGS 8u
#define GRASS_BUCKET_COUNT 12u
#define GRASS_MAX_BLADES_PER_TILE 4096u  // the largest bucket's per-tile size

// Zero fields take the defaults: 4 fields, 4096 tiles, lattice 1.0.
struct GrassSystemDesc {
    u32 max_fields;                   // initial length of the field table, not a limit
    u32 max_visible_tiles_per_frame;  // length of the blade tile buffer
    f32 lattice_size;                 // blade lattice cell, world units
};

// One ring; zero fields take the defaults named beside them.
struct GrassRingDesc {
    f32 tile_size;            // 7.0
    f32 inner;                // radius where the ring starts
    f32 outer;                // 100.0; must exceed inner
    u32 max_blades_per_tile;  // 256; blades of a tile at the inner edge, at most 4096
    u32 min_blades_per_tile;  // max / 4; blades at the outer edge, at most the maximum
    f32 falloff_exp;          // 2.0
};

struct GrassFieldDesc {
    GrassRingDesc rings[GRASS_MAX_RINGS];  // innermost first
    u32 ring_count;                        // 0 means 1
    GpuTexture heightmap;                  // 0: flat ground at bounds_min[1]
    f32 bounds_min[3];                     // [1] is the height base
    f32 bounds_max[3];                     // max x not above min x: (-10000, 0, -10000)..(10000, 0, 10000)
    f32 height_scale;                      // world height of a heightmap value of 1
    f32 tile_y_min, tile_y_max;            // height range of grass in a tile, for culling; max defaults to min + 4
    u32 mesh_kind_capacity;                // fixed number of kinds; 0 means 8
};

// One selected blade tile, read by the blade scatter as `tiles`.
struct GrassTile {
    f32 x, z;                  // world position of the tile's minimum corner
    u32 blades;                // after rounding to whole lattice cells
    u32 next_blades_per_cell;  // of the next ring outward; 0 for the last ring
    f32 tile_size;
    f32 inner, outer;  // the ring's radii
    u32 pad;
};
static_assert(sizeof(GrassTile) == 32 && offsetof(GrassTile, blades) == 8 && offsetof(GrassTile, tile_size) == 16 &&
                  offsetof(GrassTile, outer) == 24,
              "GrassTile layout");

// A selected tile as mesh kinds see it.
struct GrassVisibleTile {
    f32 x, z;  // minimum corner
    f32 tile_size;
    f32 distance_sq;  // from the camera to the tile centre, in x and z
};

struct GrassRingState {
    GrassRingDesc desc;  // after defaults
    u32 tiles_across;    // L on both axes, even
    u32 tile_count;      // L²
    f32* offsets;        // L² (x, z) pairs relative to the snapped centre; tile (k, j) at k + j·L
    f32* positions;      // L² (x, z) minimum corners in the world
    i32 cell[2];
    u32 valid;  // positions computed
};

// Bucket b holds tiles of 2^(b+1) blades; start and count are in blades.
struct GrassBucket {
    u32 start;
    u32 count;
    u32 per_tile;
};

// Where a field's tiles sit in the system's blade tile buffer this frame (the GPU half binds the
// buffer at `first`), so fields with blade kinds never read each other's tiles.
struct GrassTileRegion {
    u32 first;
    u32 count;
};

struct GrassField {
    u32 ring_count;
    GrassRingState rings[GRASS_MAX_RINGS];
    GrassFieldDesc desc;  // after defaults
    GrassVisibleTile* visible;
    u32 visible_count;
    u32 visible_capacity;  // total tile count of all rings
    GrassKind* kinds;
    u32 kind_count;
    u32 kind_capacity;
    Arena* kind_arena;  // holds the kinds array when it is large, else null
    GrassBucket buckets[GRASS_BUCKET_COUNT];
    u32 blade_tile_count;  // selected tiles this frame
    GrassTileRegion region;
    // Selection scratch, one entry per tile of all rings: made with the field so the per-frame
    // update allocates nothing.
    GrassTile* scratch;
    u8* scratch_bucket;
    u32 overflow_warned;  // the skip WARN has been written and the field has not fitted since
};

struct GrassSystem {
    Allocator allocator;
    GrassField** fields;  // null: empty slot
    u32 field_capacity;
    u32 field_count;    // slots, empty ones included
    u32 field_limit;    // 0: none
    GrassTile* tiles;   // the blade tile buffer's contents, max_visible_tiles_per_frame records
    u32 tiles_written;  // records 0 .. tiles_written - 1 changed by the last update
    u32 max_visible_tiles_per_frame;
    f32 lattice_size;
    u32 far_lod_enabled;
    f32 quality[2];
    RendererState* renderer;
    f32 lod_origin[3];
    Frustum frustum;
    u32 dirty;                                                         // an update waits for the prepare step
    GpuComputePipeline blade_scatter_pipeline, mesh_scatter_pipeline;  // made on first use
    u32 blade_scatter_made, mesh_scatter_made;
    GpuTexture white_texture, zero_texture;  // 1x1 fallbacks for a missing density map or heightmap
    GpuBuffer blade_index_buffer;            // one blade's strip, made on first use
    GpuStreamBuffer tile_stream;             // the blade tile buffer on the GPU, made by the first prepare
    u32 tile_stream_made;
    u32 feature;  // the renderer feature "grass" (grass_feature.h), 0 while detached
};

// ---- System ----

// A null descriptor takes every default.
GrassSystem* grass_system_create(const Allocator* allocator, const GrassSystemDesc* desc);
// Destroys every field and frees the system; null is ignored.
void grass_system_destroy(GrassSystem* system);

// ---- Fields ----

// The slot of the new field: the first empty one, else a new one at the end.
u32 grass_field_create(GrassSystem* system, const GrassFieldDesc* desc);
// An index past the table asserts; an empty slot is ignored. The slot becomes reusable.
void grass_field_destroy(GrassSystem* system, u32 field);
// The field of a live slot (asserts on a bad index or an empty slot).
GrassField* grass_field_get(GrassSystem* system, u32 field);
// The most tiles the field's rings can select in one frame (their tile counts together).
u32 grass_field_max_selected_tiles(const GrassField* field);

// ---- Per frame ----

// Snaps, selects and counts every field with at least one kind; keeps the camera's lod_origin and
// frustum and sets the dirty flag. The renderer is for the GPU half and may be null.
void grass_system_update(GrassSystem* system, RendererState* renderer, const Camera* camera);
// Ring snapping: tiles follow the camera in whole tiles.
void grass_ring_snap(GrassRingState* ring, f32 x, f32 z);
// Lattice cells along a tile's side: truncate(tile_size / lattice_size), at least 1 and at most
// 65,535, so that a tile's cells (the square) fit 32 bits.
u32 grass_lattice_cells_across(f32 tile_size, f32 lattice_size);
// Blades of a tile at distance d from the camera (falloff, then whole lattice cells).
u32 grass_ring_tile_blades(const GrassRingDesc* ring, f32 lattice_size, f32 d);
// 0 for 1 or 2 blades, else min(11, floor(log2(blades - 1))).
u32 grass_bucket_for_blades(u32 blades);
// The renderer's quality level (0 low .. 3 ultra); above 3 asserts.
void grass_on_quality(GrassSystem* system, u32 level);
void grass_set_far_lod_enabled(GrassSystem* system, u32 enabled);

// ---- Queries ----

u32 grass_field_ring_count(GrassSystem* system, u32 field);
u32 grass_field_kind_count(GrassSystem* system, u32 field);
// Ring 0's blades per lattice cell at its inner edge, at least 1.
f32 grass_field_lod0_blades_per_cell(GrassSystem* system, u32 field);
f32 grass_lattice_size(const GrassSystem* system);
// The two quality factors (first, second).
void grass_quality_scales(const GrassSystem* system, f32 out[2]);

struct GrassHeightInfo {
    GpuTexture heightmap;  // 0 when the field has none (the GPU half binds its zero texture)
    f32 origin_x, origin_z;
    f32 size_x, size_z;
    f32 height_scale;  // 0 without a heightmap
    f32 height_base;
};
GrassHeightInfo grass_field_height_info(GrassSystem* system, u32 field);
