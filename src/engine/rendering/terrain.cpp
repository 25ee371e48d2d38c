// terrain.cpp: the terrain system and its chunks: creation, chunks from raw heights or from a
// cooked TerrainBlobAsset (read with checked reads), level tables, removal, bounds and the dirty
// box, and the box-against-frustum test.
#include "engine/rendering/terrain.h"

#include <math.h>
#include <string.h>

#include "engine/assets/asset_terrain.h"
#include "engine/assets/assets.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_resources.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Keeps terrain chunks in an array of slots and readies each one for building and drawing.
// terrain_chunk_add takes either raw heights or a cooked asset; the asset path goes through
// terrain_read_asset, which validates the record, then the heightmap, then the splatmaps and
// layers, and refuses the whole chunk at the first fault. Both paths then meet in the same cell
// size and level table setup. The slot index is the handle callers keep, so removal empties a slot
// without moving the others, and a later add may fill it again. Removing a built chunk also widens
// the system's dirty box, which gathers changed regions.
static const FieldDesc k_ecs_terrain_ref_fields[] = {
    field_desc("terrain", FIELD_TYPE_ASSET_REF, offsetof(EcsTerrainRef, terrain), sizeof(TerrainTextureRef),
               &terrain_blob_asset_type),
    field_desc("grid_dim", FIELD_TYPE_U32, offsetof(EcsTerrainRef, grid_dim), 4),
    field_desc("lod_levels", FIELD_TYPE_U32, offsetof(EcsTerrainRef, lod_levels), 4),
    field_desc("collider", FIELD_TYPE_B32, offsetof(EcsTerrainRef, collider), 4),
};
// The field count comes from the table above, so a new field needs only a new row there. The name
// string and the hashed name must stay equal.
const TypeDesc ecs_terrain_ref_type = {"EcsTerrainRef",
                                       sizeof(EcsTerrainRef),
                                       4,
                                       QV_ARRAY_COUNT(k_ecs_terrain_ref_fields),
                                       1,
                                       k_ecs_terrain_ref_fields,
                                       type_name_hash64("EcsTerrainRef"),
                                       nullptr};

// ---- System ----

TerrainSystem* terrain_create(const Allocator* allocator, const TerrainSystemDesc* desc) {
    QV_ASSERTF(desc, "TerrainSystemDesc is required");
    // Zero in a desc field selects the default, so a zeroed desc gives a grid of 32, 6 levels and
    // room for 16 chunks.
    u32 grid_dim = desc->grid_dim ? desc->grid_dim : 32;
    u32 lod_levels = desc->lod_levels ? desc->lod_levels : 6;
    u32 max_chunks = desc->max_chunks ? desc->max_chunks : 16;
    // The patch's vertex indices are u16: (grid_dim + 1)² must stay below 65536.
    QV_ASSERTF(grid_dim % 2 == 0 && grid_dim <= 254, "grid_dim must be > 0 and even (and at most 254), got %",
               grid_dim);
    // Zero was already replaced by the default, so only the upper bound is left to check. It keeps
    // the per-level arrays of a chunk within their fixed size.
    QV_ASSERTF(lod_levels <= TERRAIN_MAX_LOD_LEVELS, "lod_levels must be in (0, TERRAIN_MAX_LOD_LEVELS]");
    // The system relies on starting zeroed: chunk_count, the capacities, dirty_valid,
    // has_draw_stream and the patch buffers are not set one by one here.
    TerrainSystem* s = (TerrainSystem*)allocator->alloc(allocator->user, sizeof(TerrainSystem), 8, 1);
    // The allocator is copied, so the caller's Allocator struct need not outlive this call, but
    // whatever its user pointer refers to must last until terrain_destroy.
    s->allocator = *allocator;
    s->grid_dim = grid_dim;
    s->lod_levels = lod_levels;
    s->max_draws = desc->max_draws ? desc->max_draws : 4096;
    s->lod_distance = 2000.0f;
    s->lod_ratio = 2.0f;
    // The max_chunks value is a starting capacity, not a limit: terrain_chunk_add grows this array
    // when no slot is free.
    s->chunks =
        (TerrainChunk**)array_grow(nullptr, &s->chunk_capacity, max_chunks, sizeof(TerrainChunk*), 0, &s->allocator, 1);
    // Unlike the chunk arrays, this one is sized once. Its capacity matches that of the GPU draw
    // stream below, so both hold max_draws entries.
    s->draws = (QuadtreeNode*)s->allocator.alloc(s->allocator.user, (u64)s->max_draws * sizeof(QuadtreeNode), 16, 1);
    s->visible = (TerrainChunkRange*)array_grow(nullptr, &s->visible_capacity, max_chunks, sizeof(TerrainChunkRange),
                                                0, &s->allocator, 1);
    // Without a device the system still works for its CPU side. The flag records whether the
    // stream exists, so that terrain_destroy does not destroy one that was never created.
    if (gpu_has_device()) {
        GpuStreamBufferDesc d = {GPU_BUFFER_STORAGE, sizeof(TerrainDraw), s->max_draws, s->max_draws,
                                 &s->allocator,      "terrain: draws",    0};
        gpu_stream_buffer_create(&s->draw_stream, &d);
        s->has_draw_stream = 1;
    }
    return s;
}

// Frees what the chunk owns. The heights are not freed, since they point into the loaded image
// asset or the caller's array.
static void terrain_chunk_free(TerrainSystem* s, TerrainChunk* c) {
    terrain_chunk_release_gpu(c);
    if (c->pyramid) s->allocator.free(s->allocator.user, c->pyramid);
    if (c->cell_errors) s->allocator.free(s->allocator.user, c->cell_errors);
    s->allocator.free(s->allocator.user, c);
}

void terrain_destroy(TerrainSystem* s) {
    if (!s) return;
    // Slots emptied by terrain_chunk_remove stay in the range as null and have to be skipped.
    for (u32 i = 0; i < s->chunk_count; i++)
        if (s->chunks[i]) terrain_chunk_free(s, s->chunks[i]);
    if (s->patch_vertices) gpu_destroy_buffer(s->patch_vertices);
    if (s->patch_indices) gpu_destroy_buffer(s->patch_indices);
    if (s->has_draw_stream) gpu_stream_buffer_destroy(&s->draw_stream);
    s->allocator.free(s->allocator.user, s->draws);
    s->allocator.free(s->allocator.user, s->visible);
    s->allocator.free(s->allocator.user, s->chunks);
    // The system goes last, because every free above goes through the allocator stored inside it.
    s->allocator.free(s->allocator.user, s);
}

// ---- Reading a cooked terrain ----

namespace {

// What the checks of one cooked terrain need to name in their messages.
struct TerrainAssetRead {
    AssetSystem* assets;
    const TerrainBlobAsset* asset;
    // Held to 32 bits by terrain_read_asset before any other read, so the (u32) casts at the blob
    // helpers lose nothing.
    u64 size;
    const char* path;  // the heightmap's path stands for the asset in messages until known
};

// Gives the messages a name before the heightmap path has been read, and also when that path is
// empty or unreadable.
const char* terrain_asset_name(const TerrainBlobAsset* asset) {
    return asset->header.asset_type_hash == blob_type_hash("TerrainBlobAsset") ? "TerrainBlobAsset" : "terrain asset";
}

// A referenced asset once it is ready, else 0; a stale handle in the record counts as not ready.
AssetHandle terrain_ready_handle(AssetSystem* assets, u64 handle, const char* path) {
    // The path is looked up only when the handle is 0. A non-zero handle that is not ready is not
    // retried by path.
    AssetHandle h = handle ? handle : asset_find_handle_by_path(assets, path);
    return h && asset_is_ready(assets, h) ? h : 0;
}

// One texture reference of the asset, read in place (a layer's references are only 4-aligned, so
// the type and handle words are copied out). 0: absent (empty path); 1: read into *out (bytes,
// length, sRGB flag; *width when asked); -1: refused after an ERROR line.
i32 terrain_read_texture(const TerrainAssetRead* r, const void* ref_bytes, const char* what, TerrainImageSource* out,
                         u32* width) {
    u32 typehash;
    u64 handle;
    memcpy(&typehash, (const u8*)ref_bytes + offsetof(BlobAssetRef, typehash), sizeof typehash);
    memcpy(&handle, (const u8*)ref_bytes + offsetof(BlobAssetRef, handle), sizeof handle);
    const char* error = nullptr;
    u32 len = 0;
    // The cast treats the start of the reference as its path string, so the path must remain the
    // first member of the reference.
    const char* path = asset_blob_string(r->asset, (u32)r->size, (const StringBlob*)ref_bytes, &len, &error);
    if (!path) {
        QV_LOG_ERROR("rendering", "terrain %: % reference: %; chunk refused", r->path, what, error);
        return -1;
    }
    // Tested before the type hash, so an absent reference is accepted whatever its type word
    // holds. *out is left untouched, and the caller decides whether absence is allowed.
    if (len == 0) return 0;
    if (typehash != blob_type_hash("TextureBlobAsset")) {
        QV_LOG_ERROR("rendering", "terrain %: % '%': BlobAssetRef type mismatch. Expected %, Got type hash %", r->path,
                     what, path, "TextureBlobAsset", typehash);
        return -1;
    }
    AssetHandle h = terrain_ready_handle(r->assets, handle, path);
    const AssetEntry* entry = h ? asset_get_entry(r->assets, h) : nullptr;
    // The type and size are checked before the blob is cast to TextureBlobAsset below; a smaller
    // entry would let the field reads run past its end.
    if (!entry || entry->type_hash != blob_type_hash("TextureBlobAsset") || entry->size < sizeof(TextureBlobAsset)) {
        QV_LOG_ERROR("rendering", "terrain %: % '%' is not a loaded texture asset (% bytes); chunk refused", r->path,
                     what, path, entry ? entry->size : 0u);
        return -1;
    }
    const TextureBlobAsset* texture = (const TextureBlobAsset*)asset_get_blob(r->assets, h);
    u32 image_len = 0;
    const char* image_path = asset_blob_string(texture, entry->size, &texture->image.path, &image_len, &error);
    // A texture asset only describes the image; the pixels are in a second asset that it refers
    // to. That one must be ready too, or the handle becomes 0 and the reference is refused below.
    AssetHandle image =
        image_path && image_len ? terrain_ready_handle(r->assets, texture->image.handle, image_path) : 0;
    u32 bytes_len = 0;
    const void* bytes = image ? asset_ref_bytes(r->assets, &texture->image, &bytes_len) : nullptr;
    if (!bytes) {
        QV_LOG_ERROR("rendering", "terrain %: % '%' has no loaded image (%); chunk refused", r->path, what, path,
                     image_path ? image_path : error);
        return -1;
    }
    *out = {bytes, bytes_len, texture->is_srgb ? 1u : 0u};
    // Only the heightmap read asks for the width, which becomes the chunk's resolution; the other
    // callers pass null.
    if (width) *width = texture->width;
    return 1;
}

// The splatmaps and layers of a cooked terrain; false after an ERROR line.
bool terrain_read_sources(const TerrainAssetRead* r, TerrainChunk* c) {
    const char* error = nullptr;
    u32 count = 0;
    // Cooked arrays are only checked to 4-byte alignment: the 8-aligned splatmap records are
    // addressed as bytes and their references read through copies.
    const u8* splats = (const u8*)asset_blob_array(r->asset, (u32)r->size, &r->asset->splatmaps,
                                                   sizeof(TerrainSplatmapBlob), "TerrainSplatmapBlob", &count, &error);
    // Failure is told by the error text and not by the returned pointer or the count.
    if (error) {
        QV_LOG_ERROR("rendering", "terrain %: splatmaps: %; chunk refused", r->path, error);
        return false;
    }
    // Clamped before the loop, because the chunk's splatmap array has a fixed size. Extra
    // splatmaps cost a warning, not the chunk.
    if (count > TERRAIN_MAX_SPLATMAPS) {
        QV_LOG_WARN("rendering", "terrain: % splatmaps in asset, max is %; dropping extras", count,
                    TERRAIN_MAX_SPLATMAPS);
        count = TERRAIN_MAX_SPLATMAPS;
    }
    c->splatmap_count = count;
    // Only a negative result refuses the chunk. An absent splatmap returns 0 and keeps its slot
    // empty, so the later ones keep their index.
    for (u32 i = 0; i < count; i++)
        if (terrain_read_texture(r, splats + i * sizeof(TerrainSplatmapBlob), "splatmap", &c->splatmaps[i], nullptr) <
            0)
            return false;

    const TerrainLayerBlob* layers = (const TerrainLayerBlob*)asset_blob_array(
        r->asset, (u32)r->size, &r->asset->layers, sizeof(TerrainLayerBlob), "TerrainLayerBlob", &count, &error);
    if (error) {
        QV_LOG_ERROR("rendering", "terrain %: layers: %; chunk refused", r->path, error);
        return false;
    }
    if (count > TERRAIN_MAX_LAYERS) {
        QV_LOG_WARN("rendering", "terrain: % layers in asset, max is %; dropping extras", count, TERRAIN_MAX_LAYERS);
        count = TERRAIN_MAX_LAYERS;
    }
    // Two limits apply to layers: the clamp above bounds writes into the chunk's array, while this
    // one refuses any chunk with more layers than the shader path takes.
    if (count > TERRAIN_LAYER_FAST) {
        QV_LOG_ERROR("rendering",
                     "terrain %: % layers exceeds the 8-layer shader fast path (TERRAIN_LAYER_FAST in terrain_blend); "
                     "chunk refused",
                     r->path, count);
        return false;
    }
    c->layer_count = count;
    for (u32 i = 0; i < count; i++) {
        TerrainLayerSource* l = &c->layers[i];
        l->uv_scale = layers[i].uv_scale;
        // The three arrays run in parallel: reference, destination and message name at the same
        // position belong together.
        const TerrainTextureRef* refs[3] = {&layers[i].albedo, &layers[i].normal, &layers[i].mask};
        TerrainImageSource* dst[3] = {&l->albedo, &l->normal, &l->mask};
        static const char* names[3] = {"layer albedo", "layer normal", "layer mask"};
        for (u32 k = 0; k < 3; k++) {
            if (terrain_read_texture(r, refs[k], names[k], dst[k], nullptr) < 0) return false;
            // Only albedo holds colour. Normals and masks are plain data, and an sRGB decode on
            // sampling would bend their values, so the flag is cleared whatever the texture asset
            // says.
            if (k > 0) dst[k]->srgb = 0;
        }
    }
    return true;
}

}  // namespace

// Placement and heights of a cooked terrain; false after an ERROR line (nothing kept).
static bool terrain_read_asset(const TerrainChunkDesc* desc, TerrainChunk* c) {
    const TerrainBlobAsset* a = desc->asset;
    TerrainAssetRead r = {desc->assets, a, a->header.asset_size, terrain_asset_name(a)};
    // The lower bound must hold before any field past the header is read. The upper bound protects
    // the later casts to u32: a size of 0x100000010 would otherwise shrink to 16.
    if (r.size < sizeof(TerrainBlobAsset) || r.size > 0xFFFFFFFFull) {
        QV_LOG_ERROR("rendering", "terrain: asset of % bytes cannot hold a TerrainBlobAsset; chunk refused", r.size);
        return false;
    }
    const char* error = nullptr;
    u32 len = 0;
    const char* heightmap = asset_blob_string(a, (u32)r.size, &a->heightmap.path, &len, &error);
    // A path that cannot be read is not reported here; terrain_read_texture reads the same string
    // again below and logs the fault.
    if (heightmap && len) r.path = heightmap;
    // Written as a negated conjunction so that NaN is refused as well: NaN > 0 is false, which
    // makes the whole test fail.
    if (!(a->world_width > 0 && a->world_depth > 0 && isfinite(a->world_width) && isfinite(a->world_depth) &&
          isfinite(a->height_scale))) {
        QV_LOG_ERROR("rendering",
                     "terrain %: world size % x % and height scale % must be finite and positive; "
                     "chunk refused",
                     r.path, a->world_width, a->world_depth, a->height_scale);
        return false;
    }
    TerrainImageSource heights = {};
    u32 resolution = 0;
    i32 got = terrain_read_texture(&r, &a->heightmap, "heightmap", &heights, &resolution);
    // A missing heightmap returns 0 without a log line, so it is reported here; -1 has already
    // logged its own reason.
    if (got == 0) QV_LOG_ERROR("rendering", "terrain %: no heightmap; chunk refused", r.path);
    if (got <= 0) return false;
    // One sample spans no cell, and terrain_chunk_add divides the world size by resolution - 1.
    if (resolution < 2) {
        QV_LOG_ERROR("rendering", "terrain %: heightmap resolution must be at least 2, got %", r.path, resolution);
        return false;
    }
    // Samples are counted before bytes: resolution² fits 64 bits, twice it need not (it saturates).
    u64 samples = (u64)resolution * resolution;
    // The heightmap is square with two bytes per sample: resolution 513 gives 263169 samples and
    // needs 526338 bytes. A longer image is accepted.
    u64 need = samples > ~0ull / 2 ? ~0ull : samples * 2;
    if (heights.length < need) {
        QV_LOG_ERROR("rendering", "terrain %: heightmap holds % bytes, resolution % needs %; chunk refused", r.path,
                     heights.length, resolution, need);
        return false;
    }
    // The bytes are used in place through a u16 pointer below, so an odd address cannot be
    // allowed.
    if (((uintptr_t)heights.bytes & 1) != 0) {
        QV_LOG_ERROR("rendering", "terrain %: heightmap samples are not 2-byte aligned; chunk refused", r.path);
        return false;
    }
    c->world_width = a->world_width;
    c->world_depth = a->world_depth;
    c->height_scale = a->height_scale;
    // Borrowed, not copied: the image asset must stay loaded for as long as the chunk's heights
    // are read.
    c->heights = (const u16*)heights.bytes;
    c->heights_bytes = heights.length;
    c->resolution = resolution;
    return terrain_read_sources(&r, c);
}

// Level tables, node count and the zeroed pyramid and cell errors.
static void terrain_chunk_tables(TerrainSystem* s, TerrainChunk* c) {
    // Level 0 is the coarsest. Each further level halves the samples per cell, until the last
    // level's cell covers exactly grid_dim samples. With a grid of 32 and 6 levels, the cells span
    // 1024, 512, 256, 128, 64 and 32 samples.
    u32 L = s->lod_levels, R = c->resolution;
    c->level_first[0] = 0;
    for (u32 i = 0; i < L; i++) {
        u32 cs = s->grid_dim << (L - 1 - i);
        c->cell_samples[i] = cs;
        // Rounds (R - 1) / cs up, since R samples enclose R - 1 intervals. At cs = 1024, R = 1025
        // gives 2047 / 1024 = 1 cell, and R = 1026 gives 2048 / 1024 = 2. The sum is taken in 64
        // bits so that it cannot wrap.
        c->cells_x[i] = c->cells_z[i] = (u32)(((u64)R + cs - 2) / cs);
        // Running sum of the cells, so that level i occupies level_first[i] up to level_first[i +
        // 1] in the pyramid. For R = 1025, grid 32 and 6 levels the starts are 0, 1, 5, 21, 85 and
        // 341, and the total is 1365 nodes.
        c->level_first[i + 1] = c->level_first[i] + c->cells_x[i] * c->cells_z[i];
    }
    c->node_count = c->level_first[L];
    c->pyramid =
        (TerrainMinMax*)s->allocator.alloc(s->allocator.user, (u64)c->node_count * sizeof(TerrainMinMax), 4, 1);
    // Errors are kept for every finest cell at every level: 32 x 32 finest cells with 6 levels
    // take 6144 floats.
    u64 finest = (u64)c->cells_x[L - 1] * c->cells_z[L - 1];
    c->cell_errors = (f32*)s->allocator.alloc(s->allocator.user, finest * L * sizeof(f32), 4, 1);
}

u32 terrain_chunk_add(TerrainSystem* s, const TerrainChunkDesc* desc) {
    QV_ASSERTF(desc->asset || desc->heights, "TerrainChunkDesc: an asset or raw heights required");
    QV_ASSERTF(!desc->asset || desc->assets, "TerrainChunkDesc: assets required with an asset");
    TerrainChunk* c = (TerrainChunk*)s->allocator.alloc(s->allocator.user, sizeof(TerrainChunk), 8, 1);
    c->origin_x = desc->origin[0];
    // The desc's origin has two parts, x and z; the vertical offset comes separately as
    // height_base.
    c->origin_z = desc->origin[1];
    c->height_base = desc->height_base;
    c->material = desc->material;
    if (desc->asset) {
        if (!terrain_read_asset(desc, c)) {
            // A plain free is enough here: the pyramid, the cell errors and any GPU objects come
            // later, so a refused chunk owns nothing but itself.
            s->allocator.free(s->allocator.user, c);
            return TERRAIN_CHUNK_NONE;
        }
    } else {
        c->world_width = desc->world_width;
        c->world_depth = desc->world_depth;
        c->height_scale = desc->height_scale;
        // The caller's array is kept by pointer and must outlive the chunk's use of it. Its length
        // is taken to be resolution squared samples.
        c->heights = desc->heights;
        c->resolution = desc->resolution;
        c->heights_bytes = (u64)desc->resolution * desc->resolution * 2;
        QV_ASSERTF(c->resolution >= 2, "heightmap resolution must be at least 2");
    }
    // The outer samples lie on the chunk's edges, so there is one interval fewer than samples: a
    // width of 2048 with 1025 samples gives cells of 2 units.
    c->cell_size_x = c->world_width / (f32)(c->resolution - 1);
    c->cell_size_z = c->world_depth / (f32)(c->resolution - 1);
    // World height of one u16 step, so sample 0 lies at height_base and 65535 reaches the full
    // height_scale above it.
    c->height_step = c->height_scale * (1.0f / 65535.0f);
    terrain_chunk_tables(s, c);
    // The lowest empty slot is reused first: after chunks 0, 1 and 2 are added and 1 is removed,
    // the next add returns 1. An index kept past its chunk's removal can therefore come to name a
    // different chunk.
    for (u32 i = 0; i < s->chunk_count; i++)
        if (!s->chunks[i]) {
            s->chunks[i] = c;
            return i;
        }
    // Growing may move the array of pointers but not the chunks themselves, so a TerrainChunk
    // pointer remains good across an add.
    s->chunks = (TerrainChunk**)array_grow(s->chunks, &s->chunk_capacity, s->chunk_count + 1, sizeof(TerrainChunk*), 0,
                                           &s->allocator, 1);
    s->chunks[s->chunk_count] = c;
    return s->chunk_count++;
}

void terrain_chunk_remove(TerrainSystem* s, u32 index) {
    QV_ASSERTF(index < s->chunk_count, "chunk index out of range");
    TerrainChunk* c = s->chunks[index];
    // Removing an already empty slot does nothing, but an index past the slot range is still an
    // assertion.
    if (!c) return;
    // Only a built chunk marks its area dirty. The box has to be taken now, while the chunk's
    // placement still exists.
    if (c->built) {
        TerrainAabb box = terrain_chunk_bounds(c);
        terrain_mark_dirty(s, &box);
    }
    // The slot is cleared and chunk_count stays as it was, which keeps the other chunks' indices
    // valid.
    s->chunks[index] = nullptr;
    terrain_chunk_free(s, c);
}

// Asserts on a bad index and on an emptied slot instead of returning null, so the getters below
// use the result directly and share these preconditions.
TerrainChunk* terrain_chunk_get(TerrainSystem* s, u32 index) {
    QV_ASSERTF(index < s->chunk_count, "chunk index out of range");
    QV_ASSERTF(s->chunks[index], "chunk slot is empty (removed?)");
    return s->chunks[index];
}

u32 terrain_chunk_count(const TerrainSystem* s) {
    // Counts slots, including those emptied by removal. A loop up to this number can meet a
    // removed chunk, on which terrain_chunk_get asserts.
    return s->chunk_count;
}

u32 terrain_grid_dim(const TerrainSystem* s) {
    return s->grid_dim;
}

GpuBuffer terrain_vertex_buffer(const TerrainSystem* s) {
    return s->patch_vertices;
}

GpuBuffer terrain_index_buffer(const TerrainSystem* s) {
    return s->patch_indices;
}

void terrain_patch_ranges(const TerrainSystem* s, u32 out[6]) {
    // Layout of the result: [0] is the index count of the whole patch, [1] to [4] the first index
    // of each quadrant, and [5] the one index count that all four quadrants share.
    out[0] = s->patch_index_count;
    for (u32 q = 0; q < 4; q++) out[1 + q] = s->patch_quadrant_first[q];
    out[5] = s->patch_quadrant_count;
}

void terrain_chunk_origin(TerrainSystem* s, u32 index, f32 out[2]) {
    const TerrainChunk* c = terrain_chunk_get(s, index);
    out[0] = c->origin_x;
    out[1] = c->origin_z;
}

f32 terrain_chunk_height_base(TerrainSystem* s, u32 index) {
    return terrain_chunk_get(s, index)->height_base;
}

f32 terrain_chunk_world_width(TerrainSystem* s, u32 index) {
    return terrain_chunk_get(s, index)->world_width;
}

f32 terrain_chunk_world_depth(TerrainSystem* s, u32 index) {
    return terrain_chunk_get(s, index)->world_depth;
}

f32 terrain_chunk_height_scale(TerrainSystem* s, u32 index) {
    return terrain_chunk_get(s, index)->height_scale;
}

u32 terrain_chunk_resolution(TerrainSystem* s, u32 index) {
    return terrain_chunk_get(s, index)->resolution;
}

GpuTexture terrain_chunk_heightmap(TerrainSystem* s, u32 index) {
    return terrain_chunk_get(s, index)->heightmap;
}

u32 terrain_chunk_splatmap_count(TerrainSystem* s, u32 index) {
    return terrain_chunk_get(s, index)->splatmap_count;
}

u32 terrain_chunk_layer_count(TerrainSystem* s, u32 index) {
    return terrain_chunk_get(s, index)->layer_count;
}

GpuTexture terrain_chunk_splatmap(TerrainSystem* s, u32 index, u32 item) {
    const TerrainChunk* c = terrain_chunk_get(s, index);
    QV_ASSERTF(item < c->splatmap_count, "splatmap index out of range");
    return c->splatmap_textures[item];
}

// Shared range check for the per-layer getters, so that an index past layer_count asserts before
// any of the layer arrays is read.
static const TerrainChunk* terrain_layer_chunk(TerrainSystem* s, u32 index, u32 item) {
    const TerrainChunk* c = terrain_chunk_get(s, index);
    QV_ASSERTF(item < c->layer_count, "layer index out of range");
    return c;
}

GpuTexture terrain_chunk_layer_albedo(TerrainSystem* s, u32 index, u32 item) {
    return terrain_layer_chunk(s, index, item)->layer_albedo[item];
}

GpuTexture terrain_chunk_layer_normal(TerrainSystem* s, u32 index, u32 item) {
    return terrain_layer_chunk(s, index, item)->layer_normal[item];
}

GpuTexture terrain_chunk_layer_mask(TerrainSystem* s, u32 index, u32 item) {
    return terrain_layer_chunk(s, index, item)->layer_mask[item];
}

f32 terrain_chunk_layer_uv_scale(TerrainSystem* s, u32 index, u32 item) {
    return terrain_layer_chunk(s, index, item)->layers[item].uv_scale;
}

// The vertical extent is the full range the samples could reach, not the heights actually present:
// base -10 with scale 100 gives -10 to 90. It needs no pyramid, but can be taller than the terrain
// itself.
TerrainAabb terrain_chunk_bounds(const TerrainChunk* c) {
    return {{c->origin_x, c->height_base, c->origin_z},
            {c->origin_x + c->world_width, c->height_base + c->height_scale, c->origin_z + c->world_depth}};
}

void terrain_mark_dirty(TerrainSystem* s, const TerrainAabb* box) {
    // The first box is copied, not merged, because the stored box holds no meaningful bounds until
    // dirty_valid is set.
    if (!s->dirty_valid) {
        s->dirty = *box;
    } else {
        // One box covers all the changes, including the gap between them: x ranges 0 to 64 and 192
        // to 256 merge into 0 to 256.
        for (u32 k = 0; k < 3; k++) {
            s->dirty.min[k] = fminf(s->dirty.min[k], box->min[k]);
            s->dirty.max[k] = fmaxf(s->dirty.max[k], box->max[k]);
        }
    }
    s->dirty_valid = 1;
}

u32 terrain_aabb_visible(const TerrainAabb* box, const Frustum* frustum) {
    for (u32 p = 0; p < 6; p++) {
        // A plane is a normal in [0] to [2] and an offset in [3], with the inside where the sum is
        // zero or more.
        const f32* pl = frustum->planes[p];
        f32 d = pl[3];
        // Picks the box corner farthest along the normal; if even that one is outside, the whole
        // box is. For the plane (1, 0, 0, -10), a box with x from 0 to 5 gives -5 and is rejected,
        // while 0 to 12 gives 2 and passes.
        for (u32 k = 0; k < 3; k++) d += pl[k] * (pl[k] > 0 ? box->max[k] : box->min[k]);
        if (d < 0) return 0;
    }
    // The test errs towards visible: a box touching a plane passes, and so can one near a frustum
    // corner that lies outside without being fully behind a single plane.
    return 1;
}

u32 terrain_box_visible(f32 x, f32 z, f32 size, f32 min_y, f32 max_y, const Frustum* frustum) {
    // The footprint is square, with x and z as its minimum corner; only the height range is given
    // by both ends.
    const TerrainAabb box = {{x, min_y, z}, {x + size, max_y, z + size}};
    return terrain_aabb_visible(&box, frustum);
}
