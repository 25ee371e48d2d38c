// terrain_gpu.cpp: a finished chunk's GPU data: the node records, the heightmap, splatmap and layer
// textures, the material parameters, the 2D arrays made on request, and their release.
#include <string.h>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/material.h"
#include "engine/rendering/material_templates.h"
#include "engine/rendering/render_table.h"
#include "engine/rendering/terrain.h"
#include "lib/thread_context.h"

// Turns a chunk's CPU data into GPU resources, hands them to its material and frees them again.
// terrain_chunk_make_gpu uploads the node records and creates the single textures, and
// terrain_chunk_write_material has to come after it, because it passes on the handles stored in
// the chunk. The 2D arrays take a separate path: they are built from the chunk's image sources on
// the first request and then kept in the chunk. terrain_chunk_release_gpu destroys both groups and
// zeroes the handles.
void terrain_chunk_make_gpu(TerrainChunk* c, u32 L) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    Allocator* temp = &scope.allocator;
    auto* nodes = (TerrainNode*)temp->alloc(temp->user, (u64)c->node_count * sizeof(TerrainNode), 16, 1);
    // The sample count of a cell at the last level, the same for every node whatever its size. L
    // must be at least 1.
    const f32 grid_dim = (f32)c->cell_samples[L - 1];
    for (u32 i = 0; i < L; i++) {
        const f32 s = (f32)c->cell_samples[i];
        for (u32 z = 0; z < c->cells_z[i]; z++)
            for (u32 x = 0; x < c->cells_x[i]; x++) {
                // terrain_shadow_walk finds a node through the same index function, so the records
                // must be laid out by it and not by loop order.
                TerrainNode* n = nodes + terrain_node_index(c, i, x, z);
                // With origin_x 100, x = 3, s = 64 and cell_size_x 0.5, the node starts at 100 +
                // 96 = 196 and is 32 wide.
                n->origin[0] = c->origin_x + (f32)x * s * c->cell_size_x;
                n->origin[1] = c->origin_z + (f32)z * s * c->cell_size_z;
                n->size[0] = s * c->cell_size_x;
                n->size[1] = s * c->cell_size_z;
                n->grid_dim = grid_dim;
            }
    }
    GpuBufferDesc b = {GPU_BUFFER_STORAGE, GPU_BUFFER_STATIC,   c->node_count * (u32)sizeof(TerrainNode),
                       sizeof(TerrainNode), nodes,              0,
                       "terrain: nodes",    0};
    c->node_buffer = gpu_make_buffer(&b);
    // The records live in the scope's temporary memory, so it ends only after the buffer has been
    // made from them.
    temp_alloc_scope_end(&scope);

    c->heightmap = gpu_make_texture_r16(c->resolution, c->resolution, c->heights);
    for (u32 i = 0; i < c->splatmap_count; i++) {
        const TerrainImageSource* src = &c->splatmaps[i];
        // An image without bytes gets no texture; terrain_chunk_write_material then skips the
        // slot.
        if (!src->bytes) continue;
        GpuTextureDesc d = {src->bytes, src->length, GPU_TEXTURE_DATA_ENCODED, 0, 0, src->srgb, 0};
        c->splatmap_textures[i] = gpu_make_texture(&d);
    }
    for (u32 i = 0; i < c->layer_count; i++) {
        const TerrainImageSource* srcs[3] = {&c->layers[i].albedo, &c->layers[i].normal, &c->layers[i].mask};
        GpuTexture* dst[3] = {&c->layer_albedo[i], &c->layer_normal[i], &c->layer_mask[i]};
        for (u32 k = 0; k < 3; k++) {
            if (!srcs[k]->bytes) continue;
            // Only albedo, k = 0, may be sRGB. Normals and masks are data rather than color, and
            // decoding them as sRGB would bend their values.
            GpuTextureDesc d = {srcs[k]->bytes, srcs[k]->length, GPU_TEXTURE_DATA_ENCODED, 0, 0, k == 0 ? srcs[k]->srgb : 0,
                                0};
            *dst[k] = gpu_make_texture(&d);
        }
    }
}

void terrain_chunk_write_material(TerrainChunk* c, RendererState* r) {
    const MaterialHandle m = c->material;
    // Nothing is written if the chunk's material does not exist.
    if (!renderer_get_material(r, m)) return;
    if (c->heightmap) material_set_texture(r, m, "heightmap", c->heightmap);
    material_set_vec2(r, m, "chunk_world_size", c->world_width, c->world_depth);
    material_set_vec2(r, m, "chunk_world_origin", c->origin_x, c->origin_z);
    material_set_float(r, m, "height_base", c->height_base);
    material_set_float(r, m, "height_scale", c->height_scale);
    // One texel as a fraction of the heightmap's width: resolution 512 gives 1 / 512. The
    // resolution must not be 0.
    material_set_float(r, m, "texel_size", 1.0f / (f32)c->resolution);
    material_set_uint(r, m, "splatmap_count", c->splatmap_count);
    material_set_uint(r, m, "layer_count", c->layer_count);
    // Packs four scales per vector: 6 layers fill vector 0 with layers 0 to 3 and vector 1 with
    // layers 4 and 5, its last two components staying 0.
    for (u32 k = 0; 4 * k < c->layer_count; k++) {
        f32 scales[4] = {};
        for (u32 j = 0; j < 4 && 4 * k + j < c->layer_count; j++) scales[j] = c->layers[4 * k + j].uv_scale;
        material_set_vec4_at(r, m, "layer_uv_scales", k, scales);
    }
    // A slot without a texture is passed over but still counted in splatmap_count, so the indices
    // of the others do not shift.
    for (u32 i = 0; i < c->splatmap_count; i++)
        if (c->splatmap_textures[i]) material_set_texture_at(r, m, "splatmaps", i, c->splatmap_textures[i]);
    for (u32 i = 0; i < c->layer_count; i++) {
        if (c->layer_albedo[i]) material_set_texture_at(r, m, "layers", i, c->layer_albedo[i]);
        if (c->layer_normal[i]) material_set_texture_at(r, m, "layer_normals", i, c->layer_normal[i]);
        if (c->layer_mask[i]) material_set_texture_at(r, m, "layer_masks", i, c->layer_mask[i]);
    }
}

u64 terrain_material_create(RendererState* r) {
    // Copied, so that the changes below do not reach the shared template.
    MaterialDesc d = *terrain_material_template();
    const MaterialVariantSet forms = material_template_forms(MATERIAL_TEMPLATE_TERRAIN);
    material_desc_set_shader(r, &d, &forms, MATERIAL_TEMPLATE_TERRAIN);
    // The patch comes from "_TerrainVertices" by vertex index, never from vertex attributes.
    d.pipeline.vertex_layout = {};
    return renderer_create_material(r, &d);
}

// ---- Arrays made on request ----

namespace {

// The order must match the stored table in terrain_array, which is indexed by these values.
enum TerrainArrayKind { TERRAIN_ARRAY_ALBEDO, TERRAIN_ARRAY_NORMAL, TERRAIN_ARRAY_MASK, TERRAIN_ARRAY_SPLATMAP };

// Returns the chunk's array of this kind, making it on the first request. The chunk keeps the
// handle and frees it in terrain_chunk_release_gpu.
GpuTexture terrain_array(TerrainChunk* c, u32 kind) {
    GpuTexture* stored[4] = {&c->albedo_array, &c->normal_array, &c->mask_array, &c->splatmap_array};
    // Only a nonzero handle counts as made, so after a result of 0 the next request tries again.
    if (*stored[kind]) return *stored[kind];
    // Serves splatmaps as well as layers, so both counts must fit in TERRAIN_MAX_LAYERS.
    GpuTextureLayer layers[TERRAIN_MAX_LAYERS] = {};
    u32 count = 0;
    if (kind == TERRAIN_ARRAY_SPLATMAP) {
        for (u32 i = 0; i < c->splatmap_count; i++)
            layers[count++] = {c->splatmaps[i].bytes, c->splatmaps[i].length, c->splatmaps[i].srgb};
    } else {
        for (u32 i = 0; i < c->layer_count; i++) {
            const TerrainLayerSource* l = &c->layers[i];
            const TerrainImageSource* src = kind == TERRAIN_ARRAY_ALBEDO ? &l->albedo
                                            : kind == TERRAIN_ARRAY_NORMAL ? &l->normal
                                                                           : &l->mask;
            // Layers without an image are added too, which keeps an array index equal to the layer
            // index.
            layers[count++] = {src->bytes, src->length, kind == TERRAIN_ARRAY_ALBEDO ? src->srgb : 0u};
        }
    }
    // Normals and masks are optional per layer: an array of none of them is not made.
    *stored[kind] = kind == TERRAIN_ARRAY_NORMAL || kind == TERRAIN_ARRAY_MASK
                        ? texture_array_make_if_any(layers, count)
                        : texture_array_make_nonempty(layers, count);
    return *stored[kind];
}

}  // namespace

GpuTexture terrain_chunk_albedo_array_of(TerrainChunk* c) {
    return terrain_array(c, TERRAIN_ARRAY_ALBEDO);
}
GpuTexture terrain_chunk_normal_array_of(TerrainChunk* c) {
    return terrain_array(c, TERRAIN_ARRAY_NORMAL);
}
GpuTexture terrain_chunk_mask_array_of(TerrainChunk* c) {
    return terrain_array(c, TERRAIN_ARRAY_MASK);
}
GpuTexture terrain_chunk_splatmap_array_of(TerrainChunk* c) {
    return terrain_array(c, TERRAIN_ARRAY_SPLATMAP);
}
// The index must name an existing chunk, since terrain_array reads through the pointer at once.
GpuTexture terrain_chunk_albedo_array(TerrainSystem* s, u32 index) {
    return terrain_array(terrain_chunk_get(s, index), TERRAIN_ARRAY_ALBEDO);
}
GpuTexture terrain_chunk_normal_array(TerrainSystem* s, u32 index) {
    return terrain_array(terrain_chunk_get(s, index), TERRAIN_ARRAY_NORMAL);
}
GpuTexture terrain_chunk_mask_array(TerrainSystem* s, u32 index) {
    return terrain_array(terrain_chunk_get(s, index), TERRAIN_ARRAY_MASK);
}
GpuTexture terrain_chunk_splatmap_array(TerrainSystem* s, u32 index) {
    return terrain_array(terrain_chunk_get(s, index), TERRAIN_ARRAY_SPLATMAP);
}

// Each handle is tested before it is destroyed and zeroed afterwards, so a repeated call does
// nothing and a later request makes the arrays anew.
void terrain_chunk_release_gpu(TerrainChunk* c) {
    if (c->node_buffer) gpu_destroy_buffer(c->node_buffer);
    GpuTexture* singles[] = {&c->heightmap, &c->albedo_array, &c->normal_array, &c->mask_array, &c->splatmap_array};
    for (GpuTexture* t : singles)
        if (*t) gpu_destroy_texture(*t);
    // Runs over all slots rather than splatmap_count, so the release does not depend on the count
    // still being right.
    for (u32 i = 0; i < TERRAIN_MAX_SPLATMAPS; i++)
        if (c->splatmap_textures[i]) gpu_destroy_texture(c->splatmap_textures[i]);
    for (u32 i = 0; i < TERRAIN_MAX_LAYERS; i++) {
        if (c->layer_albedo[i]) gpu_destroy_texture(c->layer_albedo[i]);
        if (c->layer_normal[i]) gpu_destroy_texture(c->layer_normal[i]);
        if (c->layer_mask[i]) gpu_destroy_texture(c->layer_mask[i]);
    }
    c->node_buffer = 0;
    memset(c->splatmap_textures, 0, sizeof c->splatmap_textures);
    memset(c->layer_albedo, 0, sizeof c->layer_albedo);
    memset(c->layer_normal, 0, sizeof c->layer_normal);
    memset(c->layer_mask, 0, sizeof c->layer_mask);
    for (GpuTexture* t : singles) *t = 0;
}
