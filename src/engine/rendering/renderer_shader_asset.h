// renderer_shader_asset.h: cooked shader variants. A variant is a blob asset of type
// `ShaderVariantBlobAsset` holding the SPIR-V of one combination of variant macros (vertex and
// fragment, or compute) with its binding reflection. This module owns the cooked path of a
// variant, the variant's file layout, the check that a variant's bytes are whole, and the two
// translations into the GPU backend's graphics and compute descriptions.
// Callers: materials and features that draw with cooked shaders, the asset runtime (variant
// paths of a material's dependencies), the cooking tool (the layout).
// Threads: any; nothing here touches the GPU or keeps state.
// Errors: a variant whose header, size, any array or any name does not lie wholly inside its
// bytes, whose code is not SPIR-V, that declares a stage without its code, or whose tables exceed
// a description's capacity is refused with one ERROR in "rendering" naming its path (or pipeline
// name) and the reason.
// Never: forms a pointer into a variant before the bounds it rests on were checked; copies the
// code (descriptions point into the blob, which must stay loaded while a pipeline is made).
#pragma once

#include <stddef.h>

#include "engine/gpu/gpu_shader.h"
#include "lib/base.h"
#include "lib/blob_asset.h"
#include "lib/string_builder.h"

#define SHADER_VARIANT_TYPE_NAME "ShaderVariantBlobAsset"
#define SHADER_BACKEND_WORD "vulkan"

// The cooked variant file (280 bytes, alignment 8, little-endian).
struct ShaderVariantBlobAsset {
    BlobAssetHeader header;
    BlobPtr vs_bytecode;       // u8: SPIR-V of the vertex stage
    BlobPtr fs_bytecode;       // u8: SPIR-V of the fragment stage
    BlobPtr cs_bytecode;       // u8: SPIR-V of the compute stage
    BlobPtr uniform_blocks;    // GpuUniformBlockDesc
    BlobPtr srv_buffers;       // GpuStructuredBufferDesc, read-only
    BlobPtr uav_buffers;       // GpuStructuredBufferDesc, read-write (compute)
    BlobPtr texture_bindings;  // GpuTextureBindingDesc
    BlobPtr sampler_bindings;  // GpuSamplerBindingDesc
    u32 vertex_stride;         // bytes
    BlobPtr vertex_attrs;      // GpuVertexAttr
    u32 push_constants_size;
    u8 push_constants_stage;  // GpuShaderStage
    u8 _pad0[3];
    u32 push_constants_binding;
    u32 push_constants_base_instance;
    u32 thread_group_x, thread_group_y, thread_group_z;
    u32 has_srv_heap;
    u32 has_vs, has_fs, has_cs;
    u32 fs_output_mask;
    u32 uses_view_index;
    u32 tile_input;
    BlobPtr srv_names;  // StringBlob per srv_buffers entry, same order
    u32 _pad1;
};
static_assert(sizeof(ShaderVariantBlobAsset) == 280 && alignof(ShaderVariantBlobAsset) == 8,
              "ShaderVariantBlobAsset layout");
static_assert(
    offsetof(ShaderVariantBlobAsset, vs_bytecode) == 56 && offsetof(ShaderVariantBlobAsset, fs_bytecode) == 72 &&
        offsetof(ShaderVariantBlobAsset, cs_bytecode) == 88 &&
        offsetof(ShaderVariantBlobAsset, uniform_blocks) == 104 &&
        offsetof(ShaderVariantBlobAsset, srv_buffers) == 120 && offsetof(ShaderVariantBlobAsset, uav_buffers) == 136 &&
        offsetof(ShaderVariantBlobAsset, texture_bindings) == 152 &&
        offsetof(ShaderVariantBlobAsset, sampler_bindings) == 168 &&
        offsetof(ShaderVariantBlobAsset, vertex_stride) == 184 &&
        offsetof(ShaderVariantBlobAsset, vertex_attrs) == 188 &&
        offsetof(ShaderVariantBlobAsset, push_constants_size) == 204 &&
        offsetof(ShaderVariantBlobAsset, push_constants_stage) == 208 &&
        offsetof(ShaderVariantBlobAsset, push_constants_binding) == 212 &&
        offsetof(ShaderVariantBlobAsset, push_constants_base_instance) == 216 &&
        offsetof(ShaderVariantBlobAsset, thread_group_x) == 220 &&
        offsetof(ShaderVariantBlobAsset, has_srv_heap) == 232 && offsetof(ShaderVariantBlobAsset, has_vs) == 236 &&
        offsetof(ShaderVariantBlobAsset, has_cs) == 244 && offsetof(ShaderVariantBlobAsset, fs_output_mask) == 248 &&
        offsetof(ShaderVariantBlobAsset, uses_view_index) == 252 &&
        offsetof(ShaderVariantBlobAsset, tile_input) == 256 && offsetof(ShaderVariantBlobAsset, srv_names) == 260,
    "ShaderVariantBlobAsset layout");

// The fixed-function state a caller hands to the translation (not part of the file).
struct ShaderPipelineStateBlob {
    u8 cull_mode;  // GpuCullMode
    u8 _pad[3];
    u32 depth_test;
    u32 depth_write;
};
static_assert(sizeof(ShaderPipelineStateBlob) == 12 && offsetof(ShaderPipelineStateBlob, depth_test) == 4 &&
                  offsetof(ShaderPipelineStateBlob, depth_write) == 8,
              "ShaderPipelineStateBlob layout");

// "cooked/shaders/<stem>_vulkan.qva" for hash 0, else "cooked/shaders/<stem>_<hash hex>_vulkan.qva".
String renderer_shader_asset_path(const char* stem, u64 variant_hash, Allocator* allocator);
// The cooked path of a shader source file's variant without keywords: the path above for the
// stem of the file name ("shaders/water.glsl" gives "cooked/shaders/water_vulkan.qva").
String renderer_shader_asset_path_of_file(const char* path, Allocator* allocator);

// Checks `size` bytes as a variant: the header, the declared size (within `size`), every array and
// name inside the bytes, code that is SPIR-V, tables within the descriptions' capacities. The
// variant or null (with one ERROR naming `path`).
const ShaderVariantBlobAsset* shader_variant_check(const void* bytes, u64 size, const char* path);

// Translations of a variant (checked again against its own declared size first). False, with
// `out` zeroed and an ERROR naming `name`, for a variant that fails the check.
bool shader_variant_to_pipeline_desc(const ShaderVariantBlobAsset* variant, const char* name,
                                     const ShaderPipelineStateBlob* state, GpuPipelineDesc* out);
bool shader_variant_to_compute_pipeline_desc(const ShaderVariantBlobAsset* variant, const char* name,
                                             GpuComputePipelineDesc* out);
