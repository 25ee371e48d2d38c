// cook_variant.cpp: see cook_variant.h.
#include "cook_variant.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/rendering/renderer_shader_asset.h"
#include "spirv_reflect.h"

// Copies `count` elements into a new array of the blob named by `field`.
static void put_array(BlobBuilder* b, BlobPtr* field, const void* data, u32 count, u32 type_size, const char* type) {
    // An empty list allocates nothing and leaves the field as it stood in the root.
    if (!count) return;
    // The 4 is the alignment and the type name is stored as a hash. The array is taken as raw
    // bytes, so the element type must hold no pointers that need to survive in the file.
    void* at = blob_builder_alloc_array(b, field, type_size, 4, blob_type_hash(type), count);
    memcpy(at, data, (size_t)count * type_size);
}

// The binding tables both kinds of variant carry.
static void put_tables(BlobBuilder* b, ShaderVariantBlobAsset* v, const GpuUniformBlockList* uniforms,
                       const GpuStructuredBufferList* srv, const GpuTextureBindingList* textures,
                       const GpuSamplerBindingList* samplers) {
    // The sizes 20 and 32 are both the stride put_array reads the source with and the stride in
    // the blob. If a descriptor struct grows, its number here must change too, or every element
    // after the first is copied from the wrong offset.
    put_array(b, &v->uniform_blocks, uniforms->items, uniforms->count, 20, "GpuUniformBlockDesc");
    put_array(b, &v->srv_buffers, srv->items, srv->count, 20, "GpuStructuredBufferDesc");
    put_array(b, &v->texture_bindings, textures->items, textures->count, 32, "GpuTextureBindingDesc");
    put_array(b, &v->sampler_bindings, samplers->items, samplers->count, 20, "GpuSamplerBindingDesc");
}

// Puts the stage in front of the reason, since the caller reports one text for two modules: a
// failure in the first graphics module reads "vertex stage: ...".
static bool reflect(const CookModule* m, const char* stage, SpirvReflection* out, char* error, u32 error_size) {
    char reason[256];
    if (spirv_reflect(m->words, m->word_count, out, reason, sizeof reason)) return true;
    snprintf(error, error_size, "%s stage: %s", stage, reason);
    return false;
}

// Works in two steps: the reflections are turned into a pipeline description, then that
// description is copied into a blob. Every return of false comes before the blob is begun, so on
// failure `*data` and `*size` are left untouched.
bool cook_variant(const char* name, const CookModule* vs, const CookModule* fs, Arena* arena, void** data, u32* size,
                  char* error, u32 error_size) {
    bool compute = fs == nullptr;
    // Reflections are large; one tool thread cooks one variant at a time.
    static SpirvReflection first, second;
    // Only one of the two descriptions is filled, by the kind of variant; the other stays zero and
    // is not read.
    GpuPipelineDesc g = {};
    GpuComputePipelineDesc c = {};
    if (compute) {
        if (!reflect(vs, "compute", &first, error, error_size)) return false;
        if (!shader_record_compute(name, &first, &c, error, error_size)) return false;
        c.cs_code = vs->words;
        // Code lengths are in bytes while modules count words: 300 words give 1200.
        c.cs_code_len = vs->word_count * 4;
    } else {
        // The `||` stops at the first failure, so a bad vertex module's reason is not overwritten
        // by the fragment stage.
        if (!reflect(vs, "vertex", &first, error, error_size) || !reflect(fs, "fragment", &second, error, error_size))
            return false;
        // The two null arguments are the multiview stages, which a cooked variant does not carry.
        if (!shader_record_graphics(name, &first, &second, nullptr, nullptr, &g, error, error_size)) return false;
        g.vs_code = vs->words;
        g.vs_code_len = vs->word_count * 4;
        g.fs_code = fs->words;
        g.fs_code_len = fs->word_count * 4;
    }

    BlobBuilder b;
    blob_builder_init(&b, arena, (u32)QV_MB(4));
    // The root is allocated first, and `v` is written through after many later allocations, so
    // those must not move it.
    ShaderVariantBlobAsset* v = (ShaderVariantBlobAsset*)blob_builder_alloc(&b, sizeof(ShaderVariantBlobAsset), 8);
    if (compute) {
        // Bytecode is stored as single bytes, so the count is the byte length; put_array still
        // aligns it to 4, which lets it be read as words.
        put_array(&b, &v->cs_bytecode, c.cs_code, c.cs_code_len, 1, "u8");
        put_tables(&b, v, &c.uniform_blocks, &c.srv_buffers, &c.texture_bindings, &c.sampler_bindings);
        put_array(&b, &v->uav_buffers, c.uav_buffers.items, c.uav_buffers.count, 20, "GpuStructuredBufferDesc");
        v->push_constants_size = c.push_constants_size;
        v->push_constants_stage = (u8)c.push_constants_stage;
        v->push_constants_binding = c.push_constants_binding;
        v->thread_group_x = c.thread_group_x;
        v->thread_group_y = c.thread_group_y;
        v->thread_group_z = c.thread_group_z;
        v->has_srv_heap = c.has_srv_heap;
        v->has_cs = 1;
    } else {
        put_array(&b, &v->vs_bytecode, g.vs_code, g.vs_code_len, 1, "u8");
        put_array(&b, &v->fs_bytecode, g.fs_code, g.fs_code_len, 1, "u8");
        put_tables(&b, v, &g.uniform_blocks, &g.srv_buffers, &g.texture_bindings, &g.sampler_bindings);
        put_array(&b, &v->vertex_attrs, g.vertex_layout.attrs, g.vertex_layout.attr_count, 12, "GpuVertexAttr");
        // The names run parallel to srv_buffers: name i belongs to buffer i, so both arrays must
        // keep the same count and order.
        if (g.srv_buffers.count) {
            StringBlob* names = (StringBlob*)blob_builder_alloc_array(
                &b, &v->srv_names, sizeof(StringBlob), 4, blob_type_hash("StringBlob"), g.srv_buffers.count);
            for (u32 i = 0; i < g.srv_buffers.count; i++) {
                // A buffer without a name gets an empty string, which keeps the indices aligned
                // and gives strlen a valid pointer.
                const char* n = g.srv_names[i] ? g.srv_names[i] : "";
                blob_builder_string(&b, &names[i], n, (u32)strlen(n));
            }
        }
        v->vertex_stride = g.vertex_layout.stride;
        v->push_constants_size = g.push_constants_size;
        v->push_constants_stage = (u8)g.push_constants_stage;
        v->push_constants_binding = g.push_constants_binding;
        v->push_constants_base_instance = g.push_constants_base_instance;
        v->has_srv_heap = g.has_srv_heap;
        v->has_vs = 1;
        v->has_fs = 1;
        v->fs_output_mask = g.fs_output_mask;
        v->uses_view_index = g.uses_view_index;
        v->tile_input = g.tile_input;
    }
    // The header goes in once all arrays are in the builder, and before blob_builder_finish
    // produces the final bytes.
    blob_write_header(&v->header, &b, SHADER_VARIANT_TYPE_NAME);
    Allocator allocator;
    arena_allocator(&allocator, arena);
    blob_builder_finish(&b, &allocator, data, size);
    return true;
}

std::vector<u32> cook_read_words(const char* path, const char* tool) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "%s: %s: cannot be opened\n", tool, path);
        exit(1);
    }
    std::vector<u32> words;
    // Words are read in the host's byte order. An empty file gives an empty vector, which is left
    // for the reflection to judge.
    u32 word;
    while (fread(&word, 4, 1, f) == 1) words.push_back(word);
    fclose(f);
    return words;
}
