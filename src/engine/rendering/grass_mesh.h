// grass_mesh.h: what grows in a grass field. Owns the kind record and the ways to add one (blade
// kinds, mesh kinds from raw geometry, billboards of two crossed quads), the packed 8-byte mesh
// vertex, the packed instance and blade candidate records, the name hash of blade-stage textures,
// the albedo handle published across threads, the checks of cooked grass types read from a
// terrain, and the CPU twin of the two scatter programs (their hashes, placement and records), so
// the GPU's results can be checked against it lane by lane.
// The GPU side of one kind is set up here too (grass_mesh_gpu.cpp): its instance and draw-argument
// buffers, its per-tile stream buffer, and the check and pipeline of a custom blade stage; and the
// scatter programs' dispatches and the frame's prepare step that records them.
// Mesh kinds come from cooked submeshes (decoded here), raw geometry or billboards; their albedo
// image is asked of the asset system and made into a texture by the frame once loaded. The kinds'
// materials, the blade stages' dispatch and the draws are in grass_feature.h. Geometry kinds keep
// their packed vertices and indices in arrays, uploaded with their first material.
// Callers: the application (add kinds after creating a field), grass_system.cpp (per-frame
// counts), tests and benchmarks (the scatter twin).
// Threads: adding kinds on the thread that updates the system; grass_kind_publish_albedo from any
// thread (the asset system's completion callback), read by the update with an acquire load; a
// kind's GPU set-up on the thread that records the renderer's frames; the packing, hashes and
// scatter twin are pure and run anywhere.
// Errors: broken calling rules assert (null descriptors, missing geometry, a full kind array, a
// zero instance budget for geometry kinds). Cooked grass types that break the limits are dropped
// one by one with one ERROR line each in "rendering". A blade stage without the grass stage's
// buffers disables only its kind (one ERROR line); buffer failures are the GPU backend's.
// Never: reads outside a cooked blob; lets a NaN reach a packed unorm or half.
#pragma once

#include <stddef.h>

#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/grass_system.h"
#include "engine/rendering/submesh_decode.h"

struct AssetSystem;
struct MaterialBlobAsset;
struct TextureBlobAsset;
struct GpuComputePipelineDesc;
struct TerrainBlobAsset;
struct TerrainGrassTypeBlob;
struct TerrainGrassLodBlob;

#define GRASS_MAX_BLADE_CANDIDATES 2097152u
#define GRASS_MAX_MESH_CANDIDATES 1048576u
#define GRASS_MAX_INSTANCES_PER_TILE 4096u  // per-tile limit of cooked grass levels
#define GRASS_STAGE_MAX_BLOCKS 32u          // uniform blocks of a blade stage kept on the CPU
#define GRASS_KIND_NONE 0xFFFFFFFFu         // no kind added (a cooked submesh refused)

// Zero fields take the defaults (floats not above 0, vectors all zero).
struct GrassBladeKindDesc {
    f32 blade_height_min, blade_height_max;  // 0.4, 0.75
    f32 blade_width_min, blade_width_max;    // 0.02, 0.045
    f32 blade_bend_min, blade_bend_max;      // 0.05, 0.3
    f32 wind_dir[3];                         // (0.943858, 0, 0.33035)
    f32 wind_strength;                       // 0.18
    f32 wind_scroll_speed;                   // 4.0
    f32 root_color[3];                       // (0.1, 0.22, 0.05)
    f32 tip_color[3];                        // (0.55, 0.78, 0.3)
    f32 translucency;                        // 0.35
    GpuTexture density_map;
    u32 density_channel;
    f32 density_min[3], density_max[3];
};

// The look and density shared by mesh kinds; zero fields take the defaults beside them.
struct GrassKindLook {
    const MaterialBlobAsset* material;
    const char* albedo_texture_path;
    f32 alpha_cutoff;            // 0.5
    f32 wind_response;           // 0
    f32 root_color[3];           // (1, 1, 1)
    f32 tip_color[3];            // (1, 1, 1)
    u32 instances_per_tile_max;  // geometry and billboard kinds: required
    u32 instances_per_tile_min;  // max / 4, never above max
    f32 scale_min, scale_max;    // 0.8, 1.2
    f32 max_view_distance;       // 1e9
    f32 min_view_distance;       // 0
    f32 density_falloff_exp;     // 1
    GpuTexture density_map;
    u32 density_channel;
    f32 density_min[3], density_max[3];
    u32 far_lod;
    f32 clump_scale, clump_facing, clump_pull, clump_scale_var;
    const GpuComputePipelineDesc* blade_stage;  // kept for the GPU half
    f32 cull_margin;                            // negative counts as 0
};

// A kind from a cooked submesh: the record inside the loaded blob it came in (every read is
// checked against that range).
struct GrassMeshKindDesc {
    SubMeshBlobSource submesh;
    GrassKindLook look;  // instances_per_tile_max 0 takes 256
};

struct GrassGeometryKindDesc {
    const f32* positions;  // vertex_count × 3
    const f32* uvs;        // vertex_count × 2
    u32 vertex_count;
    const u16* indices;
    u32 index_count;
    f32 pos_min[3];
    f32 pos_extent[3];  // each component at least 1e-6
    GrassKindLook look;
};

// Bounds of the model a billboard stands in for.
struct GrassSizeSource {
    f32 min[3], max[3];
};

struct GrassBillboardKindDesc {
    f32 width;                           // 0: from size_source, else 0.8
    f32 height;                          // 0: from size_source, else 1.5
    const GrassSizeSource* size_source;  // null: none
    f32 uv_min[2];
    f32 uv_extent[2];  // both above 0, else the whole texture
    GrassKindLook look;
};

// One visible tile of a mesh kind, read by the mesh scatter as `tiles`.
struct GrassMeshTile {
    f32 x, z;
    f32 tile_size;
    u32 zero;
    u32 instances;
    u32 unused[3];
};
static_assert(sizeof(GrassMeshTile) == 32 && offsetof(GrassMeshTile, instances) == 16, "GrassMeshTile layout");

struct GrassKind {
    // Geometry (mesh kinds: packed vertices and 16-bit indices for the GPU half to upload).
    u64* vertices;
    u16* indices;
    u32 vertex_count;
    u32 index_count;  // 15 for blade kinds
    f32 pos_min[3], pos_extent[3];
    // Look. albedo_texture is published by grass_kind_publish_albedo; read it with grass_kind_albedo.
    // With an albedo path the kind holds the asset system and the texture asset it asked for until
    // the frame makes the texture (owned by the kind then).
    GpuTexture albedo_texture;
    AssetSystem* assets;
    u64 albedo_asset;
    u32 albedo_owned;
    const MaterialBlobAsset* asset_material;
    f32 alpha_cutoff, wind_response;
    f32 root_color[3], tip_color[3];
    // Density.
    u32 instances_per_tile_max, instances_per_tile_min;
    f32 scale_min, scale_max;
    f32 max_view_distance, min_view_distance, density_falloff_exp;
    GpuTexture density_map;
    u32 density_channel;
    f32 density_min[3], density_max[3];
    f32 clump_scale, clump_facing, clump_pull, clump_scale_var;
    u32 far_lod;
    // Blade kinds.
    u32 blade;
    f32 blade_height_min, blade_height_max, blade_width_min, blade_width_max, blade_bend_min, blade_bend_max;
    f32 wind_dir[3];
    f32 wind_strength, wind_scroll_speed, translucency;
    // Per frame.
    GrassMeshTile* tiles;  // mesh kinds: the field's total tile count
    u32 tile_capacity;
    u32 candidate_capacity;
    u32 instance_total;  // mesh kinds: instances this frame; blade kinds: the candidate estimate
    u32 visible_tile_count;
    // Culling: the radius of the box's farthest corner and a margin of at least 0 around it.
    f32 bound_radius, cull_margin;
    // GPU buffers (grass_kind_create_buffers): GrassInstance records, one indexed indirect draw
    // {index count, 0, 0, 0, 0}, and the kind's GrassMeshTile records for the tile count made for.
    u32 instance_capacity;
    GpuBuffer instance_buffer;
    GpuBuffer draw_args;
    GpuStreamBuffer tile_stream;
    u32 stream_tile_count;
    u32 frame_counter;  // restarted by grass_kind_init
    // Blade stage (grass_kind_bind_blade_stage): the description it was bound with, its pipeline,
    // the draw arguments it writes, the 32-bit words of its payload record, zeroed CPU copies of
    // its uniform blocks (all but "_GrassBladeParams", by block index) and the flag of a stage that
    // was refused.
    const GpuComputePipelineDesc* blade_stage;
    GpuComputePipeline blade_pipeline;
    GpuBuffer blade_draw_args;
    u32 payload_words;
    void* stage_blocks[GRASS_STAGE_MAX_BLOCKS];
    u32 will_not_draw;
    // Blade stage at draw time (grass_feature.cpp): the payload it writes (grown with the instance
    // total), the textures and uniform blocks set for it (bit i: block i set), the warned flag of
    // a stage missing a binding.
    GpuBuffer payload;
    u32 payload_capacity;
    GpuTexture stage_textures[GRASS_STAGE_MAX_BLOCKS];
    u32 stage_uniform_mask;
    u32 stage_warned;
    // Mesh geometry on the GPU (made with the kind's first material): packed vertices, indices.
    GpuBuffer vertex_buffer;
    GpuBuffer index_buffer;
    // Material (grass_feature.cpp): the handle drawn with, the asset it was made from, and what
    // has been bound to it; a pending material waiting for its pipelines during a swap.
    u64 material;
    const MaterialBlobAsset* material_asset;
    u32 builtin_material;
    u32 buffers_bound;
    u32 height_params_set;
    u32 payload_bound;
    u64 pending_material;
    const MaterialBlobAsset* pending_asset;
    u32 pending_payload_bound;
    // The GPU zone its draw is timed under at profiling level 2, made (and listed) once.
    char zone_name[32];
};

// ---- Kinds (the kind index is returned; indices are dense and stable) ----

// Mesh kinds with an albedo path ask `assets` for the texture asset (no request without one).
u32 grass_add_blade_kind(GrassSystem* system, u32 field, const GrassBladeKindDesc* desc);
// The cooked submesh decoded (16-bit indices, positions and first texture coordinates, its bounds
// as the quantisation box) into a geometry kind. A record that fails its checks or has no 16-bit
// geometry adds no kind: GRASS_KIND_NONE with one ERROR line.
u32 grass_add_mesh_kind(GrassSystem* system, u32 field, AssetSystem* assets, const GrassMeshKindDesc* desc);
u32 grass_add_geometry_kind(GrassSystem* system, u32 field, AssetSystem* assets, const GrassGeometryKindDesc* desc);
u32 grass_add_billboard_kind(GrassSystem* system, u32 field, AssetSystem* assets, const GrassBillboardKindDesc* desc);
GrassKind* grass_field_kind(GrassSystem* system, u32 field, u32 kind);
// Instances a mesh kind holds over `tiles` tiles of `per_tile` each: 0 gives 1024, at most
// GRASS_MAX_MESH_CANDIDATES.
u32 grass_mesh_capacity(u32 per_tile, u32 tiles);
// Frees the kinds' arrays (from grass_field_destroy).
void grass_field_kinds_free(GrassSystem* system, GrassField* field);
// Instance counts of one mesh kind over the field's visible tiles (from the update).
void grass_kind_count_instances(GrassField* field, GrassKind* kind);

// The kind's parameters with their defaults: alpha_cutoff <= 0 takes 0.5; zero colours take
// (1, 1, 1); a zero per-tile maximum takes 256 and a zero minimum max / 4, never above the maximum;
// scales <= 0 take 0.8 and 1.2, a maximum view distance <= 0 1e9, a falloff <= 0 1.0. The wind
// response, minimum view distance, density map, channel and box and the clump values are kept as
// given. The material is stored and the frame counter restarts at 0.
void grass_kind_init(GrassKind* kind, const MaterialBlobAsset* material, f32 alpha_cutoff, f32 wind_response,
                     const f32 root_color[3], const f32 tip_color[3], u32 instances_per_tile_max,
                     u32 instances_per_tile_min, f32 scale_min, f32 scale_max, f32 max_view_distance,
                     f32 min_view_distance, GpuTexture density_map, u32 density_channel, f32 density_falloff_exp,
                     const f32 density_box[6], const f32 clump[4]);
// Stores max(margin, 0) as the cull margin and returns the bound radius it stores: the length of
// the per-axis farthest corner of the box pos_min .. pos_min + pos_extent from the origin.
f32 grass_kind_set_radius(GrassKind* kind, f32 margin);
// Instance capacity = tile_count x the kind's per-tile maximum (0 gives 1024, at most 1,048,576),
// the GPU-written instance buffer of that many GrassInstance records, the draw-argument buffer and
// the stream buffer of tile_count GrassMeshTile records (0 counts as 1). Needs a device.
void grass_kind_create_buffers(GrassSystem* system, GrassField* field, GrassKind* kind, u32 tile_count);
// Binds a custom blade stage (nothing for null): it must read "_GrassCandidates" and
// "_GrassCandidateArgs" and write "_GrassPayload" (a record of 4 bytes or more, whole words) and
// "_GrassDrawArgs"; otherwise one ERROR and the kind will not draw. Makes the stage's pipeline
// (compiled asynchronously) and its own draw-argument buffer.
void grass_kind_bind_blade_stage(GrassSystem* system, GrassKind* kind, const GpuComputePipelineDesc* stage);
// A blade kind's candidates (candidate_capacity 24-byte records) and their arguments
// {15, 0, 0, 0, 0}. Needs a device.
void grass_blade_kind_create_buffers(GrassKind* kind);
// A mesh kind's packed vertices and indices on the GPU. Needs a device.
void grass_kind_upload_geometry(GrassKind* kind);
// Destroys what grass_kind_create_buffers, grass_kind_upload_geometry and
// grass_kind_bind_blade_stage made and the stage's payload (from grass_field_kinds_free); a kind
// without GPU resources is left alone. Materials are the renderer's and are released by the field.
void grass_kind_release_gpu(GrassSystem* system, GrassKind* kind);

// A loaded albedo texture asset's image made into the kind's texture (the encoded image decoded by
// the GPU backend, sRGB as the asset says) and published; 0 when it has no image bytes or fails to
// decode (the kind then never draws). Needs a device.
GpuTexture grass_albedo_texture_loaded(GrassKind* kind, const TextureBlobAsset* blob);
// The frame's look at the kind's albedo request: once the asset is ready (a texture asset), its
// texture is made and the request released; a failed or mistyped asset is dropped with one ERROR.
void grass_kind_poll_albedo(GrassKind* kind);
// The albedo image's texture, stored with release order so the frame that sees it sees it whole;
// 0 stands for an image that failed to decode.
void grass_kind_publish_albedo(GrassKind* kind, GpuTexture texture);
GpuTexture grass_kind_albedo(const GrassKind* kind);

// ---- Packing ----

// Half float by truncation after a NaN-safe clamp: NaN packs as +0.
u16 grass_half(f32 value);
// bits 0-9 x, 10-19 y, 20-29 z in the box; then u and v as halves.
u64 grass_pack_vertex(const f32 position[3], const f32 uv[2], const f32 pos_min[3], const f32 pos_extent[3]);

struct GrassInstance {
    u32 words[4];  // xy low, xy high, (half(scale) << 16) | angle unorm16, value
};
static_assert(sizeof(GrassInstance) == 16, "GrassInstance layout");
GrassInstance grass_pack_instance(u64 xy, f32 value, f32 angle, f32 scale);

struct GrassBladeCandidate {
    f32 x, y, z;
    u32 q0_height;   // q0 unorm16 | half(height) << 16
    u32 width_bend;  // half(width) | half(bend) << 16
    u32 normal_oct;  // snorm16 x | snorm16 y << 16
};
static_assert(sizeof(GrassBladeCandidate) == 24, "GrassBladeCandidate layout");
GrassBladeCandidate grass_pack_blade(const f32 position[3], f32 q0, f32 height, f32 width, f32 bend,
                                     const f32 normal[3]);

// FNV-1a 32 of the name without one trailing "_tex", or failing that "_cube".
u32 grass_texture_binding_hash(const char* name);

// ---- Scatter twin ----

// The scatter programs' mixes, in 32-bit unsigned arithmetic (products wrap).
u32 grass_hash_t(u32 x);
u32 grass_hash_m(u32 x);

// Ground and density as the scatter programs sample them, at (u, v) in [0, 1]; a null function
// stands for the fallback texture (density 1, height 0).
struct GrassGroundSampler {
    f32 (*density)(void* user, f32 u, f32 v, u32 channel);
    f32 (*height)(void* user, f32 u, f32 v);  // the red channel
    void* user;
};

// The blade scatter's uniform block, as the GPU half uploads it.
struct GrassBladeScatterParams {
    f32 camera_xz[2];
    f32 height_world_origin[2];
    f32 height_world_size[2];
    f32 density_world_origin[2];
    f32 density_world_size[2];
    f32 height_scale;
    f32 height_base;
    u32 density_channel;
    f32 lattice_size;
    f32 lod0_blades_per_cell;
    f32 blade_height_min, blade_height_max;
    f32 blade_width_min, blade_width_max;
    f32 blade_bend_min, blade_bend_max;
    u32 tile_count;
    u32 out_capacity;
    u32 tile_first;  // the field's region in the system's blade tile buffer
};
static_assert(sizeof(GrassBladeScatterParams) == 96 && offsetof(GrassBladeScatterParams, height_scale) == 40 &&
                  offsetof(GrassBladeScatterParams, lod0_blades_per_cell) == 56 &&
                  offsetof(GrassBladeScatterParams, tile_count) == 84 &&
                  offsetof(GrassBladeScatterParams, tile_first) == 92,
              "GrassBladeScatterParams layout");

// The block for one blade kind of one field from the last update.
GrassBladeScatterParams grass_blade_scatter_params(GrassSystem* system, u32 field, const GrassKind* kind);
// One lane of the blade scatter: blade `blade` of `tile`; 1 with *out filled when the blade is placed.
u32 grass_blade_scatter_lane(const GrassBladeScatterParams* p, const GrassTile* tile, u32 blade,
                             const GrassGroundSampler* ground, GrassBladeCandidate* out);
// Every lane of a dispatch over p->tile_count tiles with `rows` rows of 256 lanes, in lane order;
// the count placed, at most p->out_capacity (the rest are dropped as the program drops them).
u32 grass_blade_scatter(const GrassBladeScatterParams* p, const GrassTile* tiles, u32 rows,
                        const GrassGroundSampler* ground, GrassBladeCandidate* out);

// The mesh scatter's inputs other than the frustum.
struct GrassMeshScatterParams {
    f32 scale_min, scale_max;
    u32 density_channel;
    f32 density_world_origin[2], density_world_size[2];
    f32 clump_scale, clump_facing, clump_pull, clump_scale_var;
    f32 height_world_origin[2], height_world_size[2];
    f32 height_scale, height_base;
    f32 bound_radius, cull_margin;
    u32 cull;
    Frustum planes;
    u32 out_capacity;
};
// Lane t (0..63) of the mesh scatter over one tile: appends to out at *count, never past the
// capacity.
void grass_mesh_scatter_lane(const GrassMeshScatterParams* p, const GrassMeshTile* tile, u32 lane,
                             const GrassGroundSampler* ground, GrassInstance* out, u32* count);

// Records the blade scatter ("grass_blade_scatter", made on first use and kept by the system) of
// p->tile_count GrassTile records of `tiles` from record p->tile_first on, with `rows` rows of 256 lanes per tile:
// appends the placed blades to `candidates` and counts them in word 1 of `candidate_args` (neither is cleared here).
// Density and height 0 take the system's white and zero 1x1 textures. Needs a device, in a frame; 0 (nothing recorded)
// while the program is not ready.
u32 grass_blade_scatter_record(GrassSystem* system, const GrassBladeScatterParams* p, GpuBuffer tiles, u32 rows,
                               GpuBuffer candidates, GpuBuffer candidate_args, GpuTexture density, GpuTexture height);
// The mesh scatter's uniform block (192 bytes): the inputs in the program's order, then the frustum.
struct GrassMeshScatterBlock {
    u32 tile_count;
    f32 scale_min, scale_max;
    u32 density_channel;
    f32 density_world_origin[2], density_world_size[2];
    u32 out_capacity;
    f32 clump_scale, clump_facing, clump_pull, clump_scale_var;
    u32 cull;
    f32 height_world_origin[2], height_world_size[2];
    f32 height_scale, height_base;
    f32 bound_radius, cull_margin;
    u32 pad0, pad1;
    Frustum planes;
};
static_assert(sizeof(GrassMeshScatterBlock) == 192 && offsetof(GrassMeshScatterBlock, out_capacity) == 32 &&
                  offsetof(GrassMeshScatterBlock, height_world_origin) == 56 &&
                  offsetof(GrassMeshScatterBlock, cull_margin) == 84 && offsetof(GrassMeshScatterBlock, planes) == 96,
              "GrassMeshScatterBlock layout");
GrassMeshScatterBlock grass_mesh_scatter_block(const GrassMeshScatterParams* p, u32 tile_count);
// Records the mesh scatter ("grass_mesh_scatter", made on first use and kept by the system) of
// b->tile_count GrassMeshTile records of `tiles`, one group of 64 sub-cells per tile, as the blade
// scatter does for its records and arguments.
u32 grass_mesh_scatter_record(GrassSystem* system, const GrassMeshScatterBlock* b, GpuBuffer tiles, GpuBuffer instances,
                              GpuBuffer instance_args, GpuTexture density, GpuTexture height);
// The frame's scatter work, once per update (nothing while the dirty flag is clear; clears it):
// uploads the blade tile records the update wrote, then for each field and kind in order resets
// the kind's candidate arguments and records its scatter: blade kinds with a candidate estimate
// over their field's tiles (their candidate buffers made on first use), mesh kinds with visible
// tiles and buffers (grass_kind_create_buffers) over their own uploaded tiles. Needs a device,
// in a frame, after grass_system_update.
void grass_prepare(GrassSystem* system);
// The index buffer every blade kind draws with: one blade is a strip of 7 vertices and 5
// triangles, 15 u16 indices (made on first call; needs a device).
GpuBuffer grass_blade_index_buffer(GrassSystem* system);
u32 grass_blade_index_count(const GrassSystem* system);
// The blade tile buffer the last prepare step uploaded; 0 before the first.
GpuBuffer grass_tile_buffer(GrassSystem* system);
// Destroys the system's scatter programs, blade index and tile buffers and fallback textures where made (from
// grass_system_destroy).
void grass_system_release_gpu(GrassSystem* system);

// ---- Cooked grass types ----

// One grass type of a terrain that passed the checks: its index in the terrain's array, the type
// and its levels (in place in the blob).
struct GrassTypeSource {
    u32 index;
    const TerrainGrassTypeBlob* type;
    const TerrainGrassLodBlob* lods;
    u32 lod_count;
};
// The terrain's grass types that pass the checks, at most `capacity`; each one refused is dropped
// with one ERROR line naming it. `size` is the blob's byte size.
u32 grass_types_read(const TerrainBlobAsset* terrain, u32 size, GrassTypeSource* out, u32 capacity);
