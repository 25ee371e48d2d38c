// gpu_shader.h: shader records: the descriptions of graphics (`GpuPipelineDesc`) and compute
// (`GpuComputePipelineDesc`) pipelines with their SPIR-V code and reflected bindings, the records
// generated at build time from shaders/ (one accessor each), the multiview switches and the
// bytecode check.
// Callers: whoever makes pipelines (the splash, the UI, the renderer, tests); the records are
// copied, or switched in place, then handed to gpu_make_pipeline / gpu_make_compute_pipeline.
// Threads: the records are plain writable globals: a caller that switches one in place does so on
// the main thread, before any other user reads it. Nothing here touches the GPU.
// Binding numbers: descriptor set = the register space, binding = class base + register, with the
// bases below (b 0, t 32, u 64, s 96); registers are below 32.
// Never: restores single-view code once a description was switched to its multiview code;
// accepts code that is not a SPIR-V module.
#pragma once

#include "lib/base.h"

#define GPU_MAX_UNIFORM_BLOCKS 32u
#define GPU_MAX_STRUCTURED_BUFFERS 32u
#define GPU_MAX_TEXTURE_BINDINGS 32u
#define GPU_MAX_SAMPLER_BINDINGS 16u
#define GPU_MAX_STORAGE_TEXTURES 32u
#define GPU_MAX_VERTEX_ATTRS 8u
#define GPU_MAX_COLOR_TARGETS 8u

// Class bases of the binding rule.
#define GPU_BINDING_BASE_UNIFORM 0u
#define GPU_BINDING_BASE_TEXTURE 32u
#define GPU_BINDING_BASE_STORAGE 64u
#define GPU_BINDING_BASE_SAMPLER 96u

// The first word of every SPIR-V module.
#define GPU_SPIRV_MAGIC 0x07230203u

enum GpuShaderStage {
    GPU_STAGE_NONE = 0,
    GPU_STAGE_VERTEX = 1,
    GPU_STAGE_FRAGMENT = 2,
    GPU_STAGE_VERTEX_FRAGMENT = 3,
    GPU_STAGE_COMPUTE = 4,
};
enum GpuPrimitiveTopology {
    GPU_PRIMITIVE_TRIANGLES = 0,
    GPU_PRIMITIVE_LINES = 1,
    GPU_PRIMITIVE_POINTS = 2,
};
enum GpuCullMode {
    GPU_CULL_NONE = 0,
    GPU_CULL_BACK = 1,
    GPU_CULL_FRONT = 2,
};
enum GpuFaceWinding {
    GPU_FACE_CCW = 0,
    GPU_FACE_CW = 1,
};
// 0 is GREATER: a zeroed description tests reversed depth.
enum GpuCompareFunc {
    GPU_COMPARE_GREATER = 0,
    GPU_COMPARE_NEVER = 1,
    GPU_COMPARE_EQUAL = 2,
    GPU_COMPARE_GREATER_EQUAL = 3,
    GPU_COMPARE_LESS = 4,
    GPU_COMPARE_NOT_EQUAL = 5,
    GPU_COMPARE_LESS_EQUAL = 6,
    GPU_COMPARE_ALWAYS = 7,
};
enum GpuBlendFactor {
    GPU_BLEND_ZERO = 0,
    GPU_BLEND_ONE = 1,
    GPU_BLEND_SRC_COLOR = 2,
    GPU_BLEND_ONE_MINUS_SRC_COLOR = 3,
    GPU_BLEND_SRC_ALPHA = 4,
    GPU_BLEND_ONE_MINUS_SRC_ALPHA = 5,
    GPU_BLEND_DST_COLOR = 6,
    GPU_BLEND_ONE_MINUS_DST_COLOR = 7,
    GPU_BLEND_DST_ALPHA = 8,
    GPU_BLEND_ONE_MINUS_DST_ALPHA = 9,
};
enum GpuBlendOp {
    GPU_BLEND_OP_ADD = 0,
    GPU_BLEND_OP_SUBTRACT = 1,
    GPU_BLEND_OP_REVERSE_SUBTRACT = 2,
};
enum GpuVertexFormat {
    GPU_VERTEX_FORMAT_FLOAT2 = 0,
    GPU_VERTEX_FORMAT_FLOAT3 = 1,
    GPU_VERTEX_FORMAT_FLOAT4 = 2,
    GPU_VERTEX_FORMAT_UINT = 3,
    GPU_VERTEX_FORMAT_UBYTE4 = 4,
};
enum GpuTexBindMode {
    GPU_TEX_BIND_SINGLE = 0,
    GPU_TEX_BIND_ARRAY = 1,
    GPU_TEX_BIND_BINDLESS = 2,
    GPU_TEX_BIND_3D = 3,
    GPU_TEX_BIND_CUBE = 4,
    GPU_TEX_BIND_BINDLESS_ARRAY = 5,
    GPU_TEX_BIND_BINDLESS_3D = 6,
};
enum GpuSamplerType {
    GPU_SAMPLER_LINEAR = 0,
    GPU_SAMPLER_NEAREST = 1,
    GPU_SAMPLER_DEPTH = 2,
    GPU_SAMPLER_LINEAR_CLAMP = 3,
    GPU_SAMPLER_ANISO = 4,
    GPU_SAMPLER_NEAREST_CLAMP = 5,
    GPU_SAMPLER_TYPE_COUNT = 6,
};

// A constant buffer. `name_hash` is the FNV-1a 32 of the block's shader name ("_VSUniforms").
struct GpuUniformBlockDesc {
    u32 stage;  // GpuShaderStage
    u32 size;   // bytes
    u32 binding;
    u32 per_pass;
    u32 name_hash;
};
struct GpuStructuredBufferDesc {
    u32 stage;
    u32 binding;   // register t (readonly) or u
    u32 readonly;  // 1: read through a shader-resource view; 0: read-write
    u32 element_stride;
    u32 name_hash;
};
struct GpuTextureBindingDesc {
    u32 stage;
    u32 texture_binding;  // register t
    u32 register_space;
    u32 array_size;  // 0: one (or unbounded)
    u32 bind_mode;   // GpuTexBindMode
    u32 is_depth;
    u32 wgsl_sample_type;  // not read by this backend
    u32 name_hash;
};
struct GpuSamplerBindingDesc {
    u32 stage;
    u32 sampler_type;  // GpuSamplerType
    u32 binding;       // register s
    u32 register_space;
    u32 is_material;  // one of the four material samplers
};
struct GpuStorageTextureBindingDesc {
    u32 binding;  // register u
    u32 format;   // GpuTextureFormat
    u32 writable;
    u32 is_array;
    u32 is_3d;
};
struct GpuVertexAttr {
    u32 format;  // GpuVertexFormat
    u32 offset;  // bytes
    u32 shader_location;
};
struct GpuBlendState {
    u32 enabled;
    u32 src_factor, dst_factor, op;
    u32 src_factor_alpha, dst_factor_alpha, op_alpha;
};
static_assert(sizeof(GpuUniformBlockDesc) == 20, "GpuUniformBlockDesc layout");
static_assert(sizeof(GpuStructuredBufferDesc) == 20, "GpuStructuredBufferDesc layout");
static_assert(sizeof(GpuTextureBindingDesc) == 32, "GpuTextureBindingDesc layout");
static_assert(sizeof(GpuSamplerBindingDesc) == 20, "GpuSamplerBindingDesc layout");
static_assert(sizeof(GpuStorageTextureBindingDesc) == 20, "GpuStorageTextureBindingDesc layout");
static_assert(sizeof(GpuVertexAttr) == 12, "GpuVertexAttr layout");
static_assert(sizeof(GpuBlendState) == 28, "GpuBlendState layout");

// Counted lists: `count` leading entries are valid, never more than the capacity.
struct GpuUniformBlockList {
    u32 count;
    GpuUniformBlockDesc items[GPU_MAX_UNIFORM_BLOCKS];
};
struct GpuStructuredBufferList {
    u32 count;
    GpuStructuredBufferDesc items[GPU_MAX_STRUCTURED_BUFFERS];
};
struct GpuTextureBindingList {
    u32 count;
    GpuTextureBindingDesc items[GPU_MAX_TEXTURE_BINDINGS];
};
struct GpuSamplerBindingList {
    u32 count;
    GpuSamplerBindingDesc items[GPU_MAX_SAMPLER_BINDINGS];
};
struct GpuStorageTextureBindingList {
    u32 count;
    GpuStorageTextureBindingDesc items[GPU_MAX_STORAGE_TEXTURES];
};
struct GpuVertexLayout {
    u32 stride;  // bytes
    u32 attr_count;
    GpuVertexAttr attrs[GPU_MAX_VERTEX_ATTRS];
};

// A graphics pipeline. Code lengths are bytes and always explicit; a length of 0 is an absent stage.
struct GpuPipelineDesc {
    const char* name;  // in every message and as the debug name
    const char* debug_label;
    const u32* vs_code;
    u32 vs_code_len;
    const u32* fs_code;
    u32 fs_code_len;
    const u32* multiview_vs_code;
    u32 multiview_vs_code_len;
    const u32* multiview_fs_code;
    u32 multiview_fs_code_len;
    u32 multiview_fs_output_mask;  // 0: unchanged
    GpuUniformBlockList uniform_blocks;
    GpuStructuredBufferList srv_buffers;
    const char* srv_names[GPU_MAX_STRUCTURED_BUFFERS];  // parallel to srv_buffers; not read by the backend
    GpuTextureBindingList texture_bindings;
    GpuSamplerBindingList sampler_bindings;
    GpuVertexLayout vertex_layout;
    u32 primitive;        // GpuPrimitiveTopology
    u32 cull_mode;        // GpuCullMode
    u32 face_winding;     // GpuFaceWinding: which winding is front-facing
    u32 depth_compare;    // GpuCompareFunc
    GpuBlendState blend;  // shared by every target unless independent_blend
    u32 independent_blend;
    GpuBlendState blend_attachments[GPU_MAX_COLOR_TARGETS];
    u8 color_write_mask[GPU_MAX_COLOR_TARGETS];  // 0 all channels, 0x10 none, else bits R 1 G 2 B 4 A 8
    u32 color_attachment_count;  // 0: one target of the swap chain's format (none when color_write_disabled)
    u32 color_formats[GPU_MAX_COLOR_TARGETS];  // GpuTextureFormat
    u32 sample_count;                          // 0 counts as 1
    u32 alpha_to_coverage;
    u32 depth_test, depth_write;
    u32 depth_clip_disable;
    u32 depth_format;  // GpuDepthFormat
    u32 no_depth;
    f32 depth_bias, slope_scaled_depth_bias;
    u32 wireframe;
    u32 color_write_disabled;
    u32 push_constants_size;  // bytes, 0 = none
    u32 push_constants_stage;
    u32 push_constants_binding;
    u32 push_constants_base_instance;  // word 0 is the shader's instance base (_BaseInstance)
    u32 has_srv_heap;
    u32 vs_uses_bindless;
    u32 fs_output_mask;  // bit i: the fragment shader writes colour target i
    u32 compile_async;
    u32 view_count;  // 0 or 1: one view
    u32 uses_view_index;
    u32 tile_input;  // bit set; 4: also the coverage input
    u32 tile_pass;
    u32 tile_stage;
    u32 tile_format;
    u32 tile_coverage;
    u32 tile_resolve, density_map;
};

struct GpuComputePipelineDesc {
    const char* name;
    const char* debug_label;
    const u32* cs_code;
    u32 cs_code_len;
    const u32* multiview_cs_code;
    u32 multiview_cs_code_len;
    GpuUniformBlockList uniform_blocks;
    GpuStructuredBufferList srv_buffers;  // always read-only
    GpuStructuredBufferList uav_buffers;  // read-write unless `readonly`
    GpuStorageTextureBindingList storage_textures;
    GpuTextureBindingList texture_bindings;
    GpuSamplerBindingList sampler_bindings;
    u32 push_constants_size;
    u32 push_constants_stage;
    u32 push_constants_binding;
    u32 writes_storage;  // set by the generator; not read by the backend
    u32 thread_group_x, thread_group_y, thread_group_z;
    u32 has_srv_heap;
    u32 compile_async;
};

// Switches a description to `count` views: counts of 1 or less set view_count 0; the first switch
// to two or more replaces the code with its multiview twins (false, nothing changed, when it has
// none); later calls change only view_count.
bool gpu_pipeline_desc_set_view_count(GpuPipelineDesc* desc, u32 count);
// Switches a compute description to its multiview code; false when it has none.
bool gpu_compute_pipeline_desc_set_multiview(GpuComputePipelineDesc* desc, bool enable);

// The bytecode check every pipeline creation makes: a length of 0 is an absent stage and passes;
// otherwise the code must be non-null, a whole number of words, at least the 20-byte header long
// and start with the SPIR-V magic word.
bool gpu_shader_code_valid(const u32* code, u32 length);

// The records generated from shaders/, one accessor each.
GpuPipelineDesc* gpu_shader_splash(void);
GpuPipelineDesc* gpu_shader_msaa_depth_resolve(void);
GpuPipelineDesc* gpu_shader_ui_quad(void);
GpuPipelineDesc* gpu_shader_ui_quad_surface(void);
GpuPipelineDesc* gpu_shader_ui_quad_surface_clip(void);
GpuPipelineDesc* gpu_shader_ui_quad_surface_paint(void);
GpuPipelineDesc* gpu_shader_ui_quad_surface_clip_paint(void);
GpuPipelineDesc* gpu_shader_ui_quad_shadow(void);
GpuPipelineDesc* gpu_shader_ui_quad_shadow_clip(void);
GpuPipelineDesc* gpu_shader_ui_text(void);
GpuPipelineDesc* gpu_shader_ui_text_shadow(void);
GpuPipelineDesc* gpu_shader_ui_shadow_blur(void);
GpuComputePipelineDesc* gpu_shader_tex_mip_downsample(void);
GpuComputePipelineDesc* gpu_shader_tex_box_downsample(void);
GpuComputePipelineDesc* gpu_shader_tex_bc_encode(void);
GpuComputePipelineDesc* gpu_shader_tex_bc7_encode(void);
GpuComputePipelineDesc* gpu_shader_video_capture_nv12(void);

// Every generated record by name, for lookups and checks: one table per program (the engine's, a
// test program's own).
struct GpuShaderRecordEntry {
    const char* name;
    GpuPipelineDesc* graphics;  // exactly one of the two is set
    GpuComputePipelineDesc* compute;
};
struct GpuShaderRecordTable {
    const GpuShaderRecordEntry* entries;
    u32 count;
};
extern const GpuShaderRecordTable gpu_shader_records;
// The graphics or compute record of that name in a table, null when there is none.
GpuPipelineDesc* gpu_shader_find_pipeline(const GpuShaderRecordTable* table, const char* name);
GpuComputePipelineDesc* gpu_shader_find_compute(const GpuShaderRecordTable* table, const char* name);
