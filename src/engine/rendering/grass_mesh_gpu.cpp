// grass_mesh_gpu.cpp: the GPU side of one grass kind: its instance, draw-argument and per-tile
// stream buffers, and the check, uniform copies and pipeline of a custom blade stage.
#include <string.h>

#include "engine/assets/assets.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/grass_mesh.h"
#include "lib/blob_asset.h"
#include "lib/checksum.h"
#include "os/os_log.h"

// One indexed indirect draw of the kind's mesh: {index count, instances 0, first index 0, vertex
// offset 0, first instance 0}; the scatter writes the instance count.
static GpuBuffer grass_draw_args_buffer(const GrassKind* k, const char* label) {
    // The instance count starts at 0, so a kind whose scatter has not run yet draws nothing. For a
    // blade kind the first word is 15.
    const u32 args[5] = {k->index_count, 0, 0, 0, 0};
    GpuBufferDesc d = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, sizeof args, 4, args, 0, label, 0};
    return gpu_make_buffer(&d);
}

// Overwrites the kind's handles without destroying what they held, so call it on a kind with no
// buffers yet or after grass_kind_release_gpu.
void grass_kind_create_buffers(GrassSystem* s, GrassField* f, GrassKind* k, u32 tile_count) {
    (void)f;
    // For example 256 instances per tile over 100 tiles give 25,600 records, 409,600 bytes at 16
    // each. The upper limit of 1,048,576 records comes to 16 MiB, so the u32 byte size below
    // cannot wrap.
    k->instance_capacity = grass_mesh_capacity(k->instances_per_tile_max, tile_count);
    GpuBufferDesc d = {GPU_BUFFER_STORAGE,
                       GPU_BUFFER_GPU_WRITE,
                       k->instance_capacity * (u32)sizeof(GrassInstance),
                       sizeof(GrassInstance),
                       nullptr,
                       0,
                       "grass: instances",
                       0};
    k->instance_buffer = gpu_make_buffer(&d);
    k->draw_args = grass_draw_args_buffer(k, "grass: draw args");
    GpuStreamBufferDesc sd = {};
    sd.type = GPU_BUFFER_STORAGE;
    sd.stride = sizeof(GrassMeshTile);
    // A count of 0 still makes room for one record. The count made is kept in stream_tile_count,
    // which grass_prepare uses to limit its uploads.
    sd.count = tile_count ? tile_count : 1;
    sd.allocator = &s->allocator;
    sd.label = "grass: mesh tiles";
    gpu_stream_buffer_create(&k->tile_stream, &sd);
    k->stream_tile_count = sd.count;
}

// Finds a buffer by its name hash; the first match wins. The second loop bound keeps the scan
// inside the fixed array whatever the count says, and *stride is written only on a match.
static bool grass_list_has(const GpuStructuredBufferList* list, u32 hash, u32* stride) {
    for (u32 i = 0; i < list->count && i < GPU_MAX_STRUCTURED_BUFFERS; i++) {
        if (list->items[i].name_hash != hash) continue;
        if (stride) *stride = list->items[i].element_stride;
        return true;
    }
    return false;
}

// Frees the blade stage's uniform copies and destroys its pipeline and draw arguments.
static void grass_kind_release_stage(GrassSystem* s, GrassKind* k) {
    // Taken by reference so that each slot itself becomes null. Together with the zeroed handles
    // below this makes a second call harmless, and rebinding a stage relies on it.
    for (void*& block : k->stage_blocks) {
        if (block) s->allocator.free(s->allocator.user, block);
        block = nullptr;
    }
    if (k->blade_pipeline) gpu_destroy_compute_pipeline(k->blade_pipeline);
    if (k->blade_draw_args) gpu_destroy_buffer(k->blade_draw_args);
    k->blade_pipeline = 0;
    k->blade_draw_args = 0;
    k->payload_words = 0;
    // A refused stage leaves this flag set; clearing it lets the next stage bound be judged
    // afresh.
    k->will_not_draw = 0;
}

// Null leaves a stage bound earlier as it is. Otherwise the old stage is released first, so that
// rebinding leaks nothing. The description is kept by pointer, not copied, and must outlive the
// kind's use of it.
void grass_kind_bind_blade_stage(GrassSystem* s, GrassKind* k, const GpuComputePipelineDesc* stage) {
    if (!stage) return;
    grass_kind_release_stage(s, k);
    k->blade_stage = stage;
    u32 payload_stride = 0;
    // The payload and draw arguments must be among the buffers the stage writes, the candidates
    // and their arguments among those it only reads. payload_stride stays 0 when no payload is
    // declared.
    bool complete = grass_list_has(&stage->uav_buffers, fnv1a32_cstr("_GrassPayload"), &payload_stride) &&
                    grass_list_has(&stage->uav_buffers, fnv1a32_cstr("_GrassDrawArgs"), nullptr) &&
                    grass_list_has(&stage->srv_buffers, fnv1a32_cstr("_GrassCandidates"), nullptr) &&
                    grass_list_has(&stage->srv_buffers, fnv1a32_cstr("_GrassCandidateArgs"), nullptr);
    // 0 % 4 is 0, so the lower bound is what refuses a stride of 0. A stride of 24 passes and
    // gives 6 words; 10 is refused because it is not whole words.
    if (!complete || payload_stride <= 3 || payload_stride % 4 != 0) {
        QV_LOG_ERROR("rendering",
                     "grass blade stage %: needs grass_blade_stage's buffers and a _GrassPayload of a record struct; "
                     "the kind will not draw",
                     stage->name ? stage->name : "?");
        // Nothing has been allocated for the stage at this point, so a refused kind holds only the
        // flag and the description pointer.
        k->will_not_draw = 1;
        return;
    }
    k->payload_words = payload_stride / 4;
    const u32 params = fnv1a32_cstr("_GrassBladeParams");
    const GpuUniformBlockList* blocks = &stage->uniform_blocks;
    // Slot i belongs to block i of the description, so a skipped block leaves a null hole instead
    // of moving the later ones down. Blocks from index 32 on get no copy.
    for (u32 i = 0; i < blocks->count && i < GRASS_STAGE_MAX_BLOCKS; i++) {
        if (blocks->items[i].name_hash == params) continue;
        k->stage_blocks[i] = s->allocator.alloc(s->allocator.user, blocks->items[i].size, 16, 1);
    }
    // The caller's description is const, so the asynchronous flag is set on a local copy.
    GpuComputePipelineDesc copy = *stage;
    copy.compile_async = 1;
    k->blade_pipeline = gpu_make_compute_pipeline(&copy);
    // Separate from draw_args because the stage reads the candidate count there, as
    // "_GrassCandidateArgs", while it writes its own instance count here.
    k->blade_draw_args = grass_draw_args_buffer(k, "grass: blade stage draw args");
}

// Each buffer has its own test, so repeated calls make nothing twice and a kind without CPU
// geometry is passed over. The CPU arrays stay with the kind.
void grass_kind_upload_geometry(GrassKind* k) {
    if (!k->vertex_buffer && k->vertices) {
        GpuBufferDesc d = {GPU_BUFFER_STORAGE, GPU_BUFFER_STATIC, k->vertex_count * 8u, 8, k->vertices, 0,
                           "grass: mesh vertices", 0};
        k->vertex_buffer = gpu_make_buffer(&d);
    }
    if (!k->index_buffer && k->indices) {
        GpuBufferDesc d = {GPU_BUFFER_INDEX, GPU_BUFFER_STATIC, k->index_count * 2u, 2, k->indices, 0,
                           "grass: mesh indices", 0};
        k->index_buffer = gpu_make_buffer(&d);
    }
}

GpuTexture grass_albedo_texture_loaded(GrassKind* k, const TextureBlobAsset* blob) {
    // Stays 0 with a null blob or no asset system; the kind then falls through to publishing 0.
    u32 size = 0;
    const void* bytes = blob && k->assets ? asset_ref_bytes(k->assets, &blob->image, &size) : nullptr;
    GpuTexture t = 0;
    if (bytes && size) {
        GpuTextureDesc d = {};
        d.data = bytes;
        d.size = size;
        d.data_type = GPU_TEXTURE_DATA_ENCODED;
        d.srgb = blob->is_srgb ? 1u : 0u;
        t = gpu_make_texture(&d);
    }
    // Marks the texture as the kind's own, so that grass_kind_release_gpu destroys it. A texture
    // published by another caller does not set this and is left to that caller.
    k->albedo_owned = t != 0;
    grass_kind_publish_albedo(k, t);
    return t;
}

void grass_kind_poll_albedo(GrassKind* k) {
    // Only an open request without a texture goes on. If a texture was published some other way,
    // the request stays held until grass_kind_release_gpu.
    if (!k->albedo_asset || !k->assets || grass_kind_albedo(k)) return;
    const u32 state = asset_get_state(k->assets, k->albedo_asset);
    // In any other state the asset is still on its way; the next call looks again.
    if (state != ASSET_STATE_READY && state != ASSET_STATE_FAILED) return;
    const AssetEntry* e = asset_get_entry(k->assets, k->albedo_asset);
    // The type hash and the size are both checked before the blob is cast, so the fields of
    // TextureBlobAsset are read only from an entry of that type that is large enough to hold them.
    const bool texture = state == ASSET_STATE_READY && e && e->type_hash == blob_type_hash("TextureBlobAsset") &&
                         e->size >= sizeof(TextureBlobAsset);
    if (texture) {
        if (!grass_albedo_texture_loaded(k, (const TextureBlobAsset*)asset_get_blob(k->assets, k->albedo_asset)))
            QV_LOG_ERROR("rendering", "grass kind: albedo '%' did not decode; the kind draws nothing",
                         asset_get_path(k->assets, k->albedo_asset));
    } else {
        QV_LOG_ERROR("rendering", "grass kind: albedo '%' is not a loadable texture asset; the kind draws nothing",
                     asset_get_path(k->assets, k->albedo_asset));
    }
    // Comes last because the image bytes and the logged path are read through the asset. Clearing
    // the handle ends the polling, so a failure is logged once.
    asset_release(k->assets, k->albedo_asset);
    k->albedo_asset = 0;
}

void grass_kind_release_gpu(GrassSystem* s, GrassKind* k) {
    if (k->albedo_owned && k->albedo_texture) gpu_destroy_texture(k->albedo_texture);
    k->albedo_owned = 0;
    if (k->albedo_asset && k->assets) asset_release(k->assets, k->albedo_asset);
    k->albedo_asset = 0;
    // Also frees the stage's CPU block copies, which needs the system's allocator to be still
    // alive.
    grass_kind_release_stage(s, k);
    const GpuBuffer owned[3] = {k->vertex_buffer, k->index_buffer, k->payload};
    for (GpuBuffer b : owned)
        if (b) gpu_destroy_buffer(b);
    k->vertex_buffer = k->index_buffer = k->payload = 0;
    k->payload_capacity = 0;
    if (k->instance_buffer) gpu_destroy_buffer(k->instance_buffer);
    if (k->draw_args) gpu_destroy_buffer(k->draw_args);
    // A stream that was made holds the allocator it was given, so a non-null alloc stands for
    // "made". The memset below clears it again, and a second release skips this.
    if (k->tile_stream.allocator.alloc) gpu_stream_buffer_destroy(&k->tile_stream);
    k->instance_buffer = 0;
    k->draw_args = 0;
    memset(&k->tile_stream, 0, sizeof k->tile_stream);
    k->stream_tile_count = 0;
}

// ---- Scatter programs ----

GpuComputePipelineDesc* gpu_shader_grass_blade_scatter(void);
GpuComputePipelineDesc* gpu_shader_grass_mesh_scatter(void);

// All four channels hold the same value, so the result does not depend on which density channel a
// kind selects.
static GpuTexture grass_fallback_texture(f32 value) {
    const f32 pixel[4] = {value, value, value, value};
    return gpu_make_texture_rgba_float(1, 1, pixel, 0);
}

// Makes the program once (a failure is not retried) and the fallback textures; true when the
// program is ready to record.
static bool grass_scatter_ready(GrassSystem* s, GpuComputePipeline* pipeline, u32* made,
                                const GpuComputePipelineDesc* desc) {
    if (!*made) {
        *made = 1;
        *pipeline = gpu_make_compute_pipeline(desc);
    }
    // Made before the readiness test, so both fallbacks have been requested by the time a dispatch
    // may need one for a 0 handle.
    if (!s->white_texture) s->white_texture = grass_fallback_texture(1.0f);
    if (!s->zero_texture) s->zero_texture = grass_fallback_texture(0.0f);
    // A pipeline still compiling counts as not ready, and so does a 0 handle from a failed
    // creation.
    return *pipeline && gpu_compute_pipeline_status(*pipeline) == GPU_PIPELINE_READY;
}

// One scatter dispatch: tiles in, records and their count out.
static void grass_scatter_dispatch(GrassSystem* s, GpuComputePipeline pipeline, const void* block, u32 block_size,
                                   GpuBuffer tiles, GpuBuffer out, GpuBuffer out_args, GpuTexture density,
                                   GpuTexture height, u32 groups_x, u32 groups_y) {
    gpu_buffer_barrier(tiles, GPU_USE_SHADER_READ);
    gpu_apply_compute_pipeline(pipeline);
    // The slots must match the programs: tiles in read slot 0, records and arguments in write
    // slots 0 and 1, density and height in texture slots 0 and 1.
    GpuComputeBindings b = {};
    b.srv_buffer_count = 1;
    b.srv_buffers[0] = gpu_handle32(tiles);
    b.uav_buffer_count = 2;
    b.uav_buffers[0] = gpu_handle32(out);
    b.uav_buffers[1] = gpu_handle32(out_args);
    b.texture_count = 2;
    b.textures[0] = gpu_handle32(density ? density : s->white_texture);
    b.textures[1] = gpu_handle32(height ? height : s->zero_texture);
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(0, block, block_size);
    gpu_dispatch(groups_x, groups_y, 1);
    // Hands the results on: the records to later shaders, the arguments to the indirect draw.
    // grass_reset_args puts the arguments back into the write state before the next scatter.
    gpu_buffer_barrier(out, GPU_USE_SHADER_READ);
    gpu_buffer_barrier(out_args, GPU_USE_INDIRECT_ARGUMENTS);
}

u32 grass_blade_scatter_record(GrassSystem* s, const GrassBladeScatterParams* p, GpuBuffer tiles, u32 rows,
                               GpuBuffer candidates, GpuBuffer candidate_args, GpuTexture density, GpuTexture height) {
    if (!grass_scatter_ready(s, &s->blade_scatter_pipeline, &s->blade_scatter_made, gpu_shader_grass_blade_scatter()))
        return 0;
    // A dispatch with no tiles or rows is left out but still returns 1, since 0 means that the
    // program is not ready.
    if (p->tile_count && rows)
        grass_scatter_dispatch(s, s->blade_scatter_pipeline, p, sizeof *p, tiles, candidates, candidate_args, density,
                               height, p->tile_count, rows);
    return 1;
}

// Copied field by field because the block has its own order: out_capacity, last in the parameters,
// sits at byte 32, and cull comes before the height fields. Starting from zero also gives the
// padding words a fixed value.
GrassMeshScatterBlock grass_mesh_scatter_block(const GrassMeshScatterParams* p, u32 tile_count) {
    GrassMeshScatterBlock b = {};
    b.tile_count = tile_count;
    b.scale_min = p->scale_min, b.scale_max = p->scale_max;
    b.density_channel = p->density_channel;
    memcpy(b.density_world_origin, p->density_world_origin, sizeof b.density_world_origin);
    memcpy(b.density_world_size, p->density_world_size, sizeof b.density_world_size);
    b.out_capacity = p->out_capacity;
    b.clump_scale = p->clump_scale, b.clump_facing = p->clump_facing;
    b.clump_pull = p->clump_pull, b.clump_scale_var = p->clump_scale_var;
    b.cull = p->cull;
    memcpy(b.height_world_origin, p->height_world_origin, sizeof b.height_world_origin);
    memcpy(b.height_world_size, p->height_world_size, sizeof b.height_world_size);
    b.height_scale = p->height_scale, b.height_base = p->height_base;
    b.bound_radius = p->bound_radius, b.cull_margin = p->cull_margin;
    b.planes = p->planes;
    return b;
}

u32 grass_mesh_scatter_record(GrassSystem* s, const GrassMeshScatterBlock* b, GpuBuffer tiles, GpuBuffer instances,
                              GpuBuffer instance_args, GpuTexture density, GpuTexture height) {
    if (!grass_scatter_ready(s, &s->mesh_scatter_pipeline, &s->mesh_scatter_made, gpu_shader_grass_mesh_scatter()))
        return 0;
    // One group per tile along x and a single row, where the blade scatter uses y for its rows of
    // lanes.
    if (b->tile_count)
        grass_scatter_dispatch(s, s->mesh_scatter_pipeline, b, sizeof *b, tiles, instances, instance_args, density,
                               height, b->tile_count, 1);
    return 1;
}

// candidate_capacity must be set before this. It is also stored as instance_capacity, so both
// sorts of kind record their buffer's size in the same field.
void grass_blade_kind_create_buffers(GrassKind* k) {
    k->instance_capacity = k->candidate_capacity;
    GpuBufferDesc d = {GPU_BUFFER_STORAGE,
                       GPU_BUFFER_GPU_WRITE,
                       k->candidate_capacity * (u32)sizeof(GrassBladeCandidate),
                       sizeof(GrassBladeCandidate),
                       nullptr,
                       0,
                       "grass: blade candidates",
                       0};
    k->instance_buffer = gpu_make_buffer(&d);
    k->draw_args = grass_draw_args_buffer(k, "grass: blade candidate args");
}

// The scatter counts upward from whatever word 1 holds, so without this reset the instances of the
// previous update would be added to the new ones. The barrier then readies the buffer for the
// scatter's writes.
static void grass_reset_args(GrassKind* k) {
    const u32 args[5] = {k->index_count, 0, 0, 0, 0};
    gpu_update_buffer(k->draw_args, args, sizeof args);
    gpu_buffer_barrier(k->draw_args, GPU_USE_STORAGE_WRITE);
}

static GrassMeshScatterParams grass_mesh_kind_params(GrassSystem* s, u32 field, const GrassKind* k) {
    GrassHeightInfo h = grass_field_height_info(s, field);
    GrassMeshScatterParams p = {};
    p.scale_min = k->scale_min, p.scale_max = k->scale_max;
    // Without a map the channel, origin and size stay 0 and the dispatch binds the white texture.
    // With one, the box is reduced to x and z: min (-50, 0, -20) and max (50, 10, 80) give origin
    // (-50, -20) and size (100, 100).
    if (k->density_map) {
        p.density_channel = k->density_channel;
        p.density_world_origin[0] = k->density_min[0], p.density_world_origin[1] = k->density_min[2];
        p.density_world_size[0] = k->density_max[0] - k->density_min[0];
        p.density_world_size[1] = k->density_max[2] - k->density_min[2];
    }
    p.clump_scale = k->clump_scale, p.clump_facing = k->clump_facing;
    p.clump_pull = k->clump_pull, p.clump_scale_var = k->clump_scale_var;
    p.height_world_origin[0] = h.origin_x, p.height_world_origin[1] = h.origin_z;
    p.height_world_size[0] = h.size_x, p.height_world_size[1] = h.size_z;
    p.height_scale = h.height_scale, p.height_base = h.height_base;
    p.bound_radius = k->bound_radius;
    // The margin widens with the wind response, so a kind that moves more is culled later at the
    // frustum's edge. A response of 0.4 and a margin of 0.1 give 0.4 x 0.15 + 0.1 = 0.16.
    p.cull_margin = k->wind_response * 0.15f + k->cull_margin;
    p.cull = 1;
    p.planes = s->frustum;
    // Must be the record count the instance buffer was made with; it is the scatter's limit for
    // appending.
    p.out_capacity = k->instance_capacity;
    return p;
}

void grass_prepare(GrassSystem* s) {
    if (!s->dirty) return;
    // Cleared before any work, so a second call before the next update records nothing, even if a
    // program was not ready this time.
    s->dirty = 0;
    if (!s->tile_stream_made) {
        s->tile_stream_made = 1;
        GpuStreamBufferDesc sd = {};
        sd.type = GPU_BUFFER_STORAGE;
        sd.stride = sizeof(GrassTile);
        // Sized once for the most tiles a frame may hold, over all fields, because the fields
        // share this one buffer.
        sd.count = s->max_visible_tiles_per_frame;
        sd.allocator = &s->allocator;
        sd.label = "grass: blade tiles";
        gpu_stream_buffer_create(&s->tile_stream, &sd);
    }
    // Write, flush, then take the handle: the dispatches below must read this update's records.
    // The mesh branch keeps the same order for its own stream.
    if (s->tiles_written) gpu_stream_buffer_write(&s->tile_stream, 0, s->tiles, s->tiles_written);
    gpu_stream_buffer_flush(&s->tile_stream);
    GpuBuffer blade_tiles = gpu_stream_buffer_handle(&s->tile_stream);
    for (u32 i = 0; i < s->field_count; i++) {
        GrassField* f = s->fields[i];
        // Empty slots are skipped rather than closed up, because i is also the field index passed
        // to the parameter functions.
        if (!f) continue;
        // Rows of 256 lanes for the field's largest tile: a tile keeps at least one blade per
        // lattice cell, so it can hold more than its ring's budget.
        u32 most = 0;
        // A field's tiles lie together in the shared array from region.first on, so the index is
        // offset by it here. The scatter gets the region's start in tile_first.
        for (u32 t = 0; t < f->blade_tile_count; t++) {
            u32 blades = s->tiles[f->region.first + t].blades;
            most = blades > most ? blades : most;
        }
        // Rounds up: 600 blades need (600 + 255) / 256 = 3 rows, 256 or fewer need 1. The dispatch
        // is a rectangle of tiles by rows, so the fullest tile sets the row count for the whole
        // field.
        u32 rows = most > 256 ? (most + 255) / 256 : 1;
        for (u32 j = 0; j < f->kind_count; j++) {
            GrassKind* k = &f->kinds[j];
            if (k->blade) {
                if (k->instance_total == 0 || f->blade_tile_count == 0) continue;
                // Must come before the reset, which writes to the draw_args buffer made here.
                if (!k->instance_buffer) grass_blade_kind_create_buffers(k);
                grass_reset_args(k);
                GrassBladeScatterParams p = grass_blade_scatter_params(s, i, k);
                grass_blade_scatter_record(s, &p, blade_tiles, rows, k->instance_buffer, k->draw_args, k->density_map,
                                           f->desc.heightmap);
            } else {
                // Unlike blade kinds, mesh kinds do not get their buffers here; until
                // grass_kind_create_buffers has run they are skipped.
                if (k->visible_tile_count == 0 || !k->instance_buffer) continue;
                // The stream keeps the size it was made with, so with room for 256 tiles and 300
                // visible only the first 256 are uploaded. The same n goes into the block, so the
                // program is told of no more tiles than were written.
                u32 n = k->visible_tile_count < k->stream_tile_count ? k->visible_tile_count : k->stream_tile_count;
                gpu_stream_buffer_write(&k->tile_stream, 0, k->tiles, n);
                gpu_stream_buffer_flush(&k->tile_stream);
                grass_reset_args(k);
                GrassMeshScatterParams p = grass_mesh_kind_params(s, i, k);
                GrassMeshScatterBlock b = grass_mesh_scatter_block(&p, n);
                grass_mesh_scatter_record(s, &b, gpu_stream_buffer_handle(&k->tile_stream), k->instance_buffer,
                                          k->draw_args, k->density_map, f->desc.heightmap);
            }
        }
    }
}

// Vertices 0 to 5 form pairs up the blade and 6 is the single end vertex. Every second triangle
// swaps its last two indices (1, 3, 2 instead of 1, 2, 3) so that all five wind the same way.
static const u16 kGrassBladeIndices[15] = {0, 1, 2, 1, 3, 2, 2, 3, 4, 3, 5, 4, 4, 5, 6};

GpuBuffer grass_blade_index_buffer(GrassSystem* s) {
    if (!s->blade_index_buffer) {
        GpuBufferDesc d = {GPU_BUFFER_INDEX,          GPU_BUFFER_STATIC,
                           sizeof kGrassBladeIndices, 2,
                           kGrassBladeIndices,        0,
                           "grass: blade indices",    0};
        s->blade_index_buffer = gpu_make_buffer(&d);
    }
    return s->blade_index_buffer;
}

// Has to agree with the length of kGrassBladeIndices and with the index_count of blade kinds,
// which goes into their draw arguments.
u32 grass_blade_index_count(const GrassSystem*) {
    return 15;
}

GpuBuffer grass_tile_buffer(GrassSystem* s) {
    return s->tile_stream_made ? gpu_stream_buffer_handle(&s->tile_stream) : 0;
}

void grass_system_release_gpu(GrassSystem* s) {
    if (s->blade_index_buffer) gpu_destroy_buffer(s->blade_index_buffer);
    s->blade_index_buffer = 0;
    const GpuComputePipeline pipelines[] = {s->blade_scatter_pipeline, s->mesh_scatter_pipeline};
    for (GpuComputePipeline p : pipelines)
        if (p) gpu_destroy_compute_pipeline(p);
    const GpuTexture textures[] = {s->white_texture, s->zero_texture};
    for (GpuTexture t : textures)
        if (t) gpu_destroy_texture(t);
    s->blade_scatter_pipeline = s->mesh_scatter_pipeline = 0;
    // Cleared together with the handles: with a flag left set, grass_scatter_ready would never
    // make that program again.
    s->blade_scatter_made = s->mesh_scatter_made = 0;
    s->white_texture = s->zero_texture = 0;
    // The flag, not the stream's contents, tells whether there is anything to destroy. Once it is
    // 0, grass_tile_buffer returns 0 and the next grass_prepare with work makes a new stream.
    if (s->tile_stream_made) gpu_stream_buffer_destroy(&s->tile_stream);
    memset(&s->tile_stream, 0, sizeof s->tile_stream);
    s->tile_stream_made = 0;
}
