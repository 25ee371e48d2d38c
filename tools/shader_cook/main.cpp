// main.cpp: the shader_cook build tool. Turns glslc's SPIR-V of one shader variant into the
// cooked variant file the renderer loads (a ShaderVariantBlobAsset), with the binding reflection
// the shader_records tool reads from the same modules.
//
//   shader_cook OUTPUT.qva NAME VERTEX.spv FRAGMENT.spv
//   shader_cook OUTPUT.qva NAME -c COMPUTE.spv
//
// Exits 1 with "shader_cook: FILE: reason" when a module cannot be read or breaks the binding
// rule; then nothing is written.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/rendering/renderer_shader_asset.h"
#include "spirv_reflect.h"

struct Module {
    std::vector<u32> words;
    SpirvReflection reflection;
};

static void fail(const char* path, const char* reason) {
    fprintf(stderr, "shader_cook: %s: %s\n", path, reason);
    exit(1);
}

// At most two modules per run; they live until the tool exits.
static Module g_modules[2];
static u32 g_module_count;

static Module* load_module(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) fail(path, "cannot be opened");
    Module* m = &g_modules[g_module_count++];
    u32 word;
    while (fread(&word, 4, 1, f) == 1) m->words.push_back(word);
    fclose(f);
    char error[256];
    if (!spirv_reflect(m->words.data(), (u32)m->words.size(), &m->reflection, error, sizeof error)) fail(path, error);
    return m;
}

// Copies `count` elements into a new array of the blob named by `field`.
static void put_array(BlobBuilder* b, BlobPtr* field, const void* data, u32 count, u32 type_size, const char* type) {
    if (!count) return;
    void* at = blob_builder_alloc_array(b, field, type_size, 4, blob_type_hash(type), count);
    memcpy(at, data, (size_t)count * type_size);
}

// The binding tables both kinds of variant carry.
static void put_tables(BlobBuilder* b, ShaderVariantBlobAsset* v, const GpuUniformBlockList* uniforms,
                       const GpuStructuredBufferList* srv, const GpuTextureBindingList* textures,
                       const GpuSamplerBindingList* samplers) {
    put_array(b, &v->uniform_blocks, uniforms->items, uniforms->count, 20, "GpuUniformBlockDesc");
    put_array(b, &v->srv_buffers, srv->items, srv->count, 20, "GpuStructuredBufferDesc");
    put_array(b, &v->texture_bindings, textures->items, textures->count, 32, "GpuTextureBindingDesc");
    put_array(b, &v->sampler_bindings, samplers->items, samplers->count, 20, "GpuSamplerBindingDesc");
}

int main(int argc, char** argv) {
    bool compute = argc == 5 && strcmp(argv[3], "-c") == 0;
    if (argc != 5) {
        fprintf(stderr,
                "usage: shader_cook OUTPUT.qva NAME VERTEX.spv FRAGMENT.spv | OUTPUT.qva NAME -c COMPUTE.spv\n");
        return 2;
    }
    const char* output = argv[1];
    const char* name = argv[2];
    GpuPipelineDesc g = {};
    GpuComputePipelineDesc c = {};
    char error[256];
    if (compute) {
        Module* cs = load_module(argv[4]);
        if (!shader_record_compute(name, &cs->reflection, &c, error, sizeof error)) fail(argv[4], error);
        c.cs_code = cs->words.data();
        c.cs_code_len = (u32)cs->words.size() * 4;
    } else {
        Module* vs = load_module(argv[3]);
        Module* fs = load_module(argv[4]);
        if (!shader_record_graphics(name, &vs->reflection, &fs->reflection, nullptr, nullptr, &g, error, sizeof error))
            fail(argv[3], error);
        g.vs_code = vs->words.data();
        g.vs_code_len = (u32)vs->words.size() * 4;
        g.fs_code = fs->words.data();
        g.fs_code_len = (u32)fs->words.size() * 4;
    }

    Arena* arena = arena_create(QV_MB(64), QV_MB(1), __FILE__, __LINE__);
    BlobBuilder b;
    blob_builder_init(&b, arena, (u32)QV_MB(4));
    ShaderVariantBlobAsset* v = (ShaderVariantBlobAsset*)blob_builder_alloc(&b, sizeof(ShaderVariantBlobAsset), 8);
    if (compute) {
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
        if (g.srv_buffers.count) {
            StringBlob* names = (StringBlob*)blob_builder_alloc_array(
                &b, &v->srv_names, sizeof(StringBlob), 4, blob_type_hash("StringBlob"), g.srv_buffers.count);
            for (u32 i = 0; i < g.srv_buffers.count; i++) {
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
    blob_write_header(&v->header, &b, SHADER_VARIANT_TYPE_NAME);
    Allocator allocator;
    arena_allocator(&allocator, arena);
    void* data = nullptr;
    u32 size = 0;
    blob_builder_finish(&b, &allocator, &data, &size);
    FILE* f = fopen(output, "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) fail(output, "cannot be written");
    arena_destroy(arena);
    return 0;
}
