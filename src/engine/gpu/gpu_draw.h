// gpu_draw.h: command recording with pipelines: applying graphics and compute pipelines, their
// buffers, textures, uniforms and push constants, scissors and viewports, direct, indirect and
// multi-draws, and dispatches.
// Callers: the splash, the UI, the renderer, mip generation and tests, inside a frame; draws
// inside a pass, dispatches outside one.
// Threads: main thread only; nothing here takes a lock.
// Calling order: apply a pipeline, then its bindings, uniforms and push constants, then draw or
// dispatch; bindings stay until the next apply of the same kind. Applying a pipeline zeroes its
// push constants.
// Never: fails the frame over a bad binding: a refused call logs and the following draws or
// dispatches are skipped; accepts push constants past what the pipeline declares.
#pragma once

#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_uniform.h"
#include "lib/base.h"

// A handle as two words with 4-byte alignment, as binding records keep them; none when the
// generation is 0.
struct GpuHandle32 {
    u32 index;
    u32 generation;
};
static inline GpuHandle32 gpu_handle32(u64 handle) {
    return {(u32)handle, (u32)(handle >> 32)};
}
static inline u64 gpu_handle64(GpuHandle32 h) {
    return ((u64)h.generation << 32) | h.index;
}

enum GpuIndexFormat {
    GPU_INDEX_FORMAT_U16 = 0,
    GPU_INDEX_FORMAT_U32 = 1,
};

// What a draw binds, in the pipeline's binding order; entries past the counts are zero.
struct GpuBindings {
    GpuHandle32 vertex_buffer;  // slot 0; none when its generation is 0
    GpuHandle32 index_buffer;   // none when the whole handle is 0
    u32 index_format;           // GpuIndexFormat
    u32 storage_buffer_count;
    GpuHandle32 storage_buffers[32];  // one per structured buffer of the pipeline
    u32 texture_count;
    GpuHandle32 textures[32];  // one per texture binding of the pipeline
    u32 reserved;
};
static_assert(sizeof(GpuBindings) == 544, "GpuBindings layout");

struct GpuViewport {
    f32 x, y, width, height;  // pixels, y down from the top
    f32 min_depth, max_depth;
};

struct GpuStorageTextureBinding {
    GpuHandle32 texture;
    u32 mip;
};

// What a dispatch binds, in the compute pipeline's binding order.
struct GpuComputeBindings {
    u32 srv_buffer_count;
    GpuHandle32 srv_buffers[32];
    u32 uav_buffer_count;
    GpuHandle32 uav_buffers[32];
    u32 storage_texture_count;
    GpuStorageTextureBinding storage_textures[32];
    u32 texture_count;
    GpuHandle32 textures[32];
    u32 reserved[32];
};
static_assert(sizeof(GpuComputeBindings) == 1296, "GpuComputeBindings layout");

// Bit 0 single indirect draws, bit 1 multi-draws with a maximum count, bit 2 multi-draws with a
// count buffer; the high half the largest maximum count.
typedef u64 GpuDrawCaps;

void gpu_apply_pipeline(GpuPipeline pipeline);
// 1 when every binding was recorded; 0 (logged) and the following draws are skipped.
u32 gpu_apply_bindings(const GpuBindings* bindings);
void gpu_apply_uniforms(u32 slot, const GpuUniformRef* ref);
// Uploads (or, for a registered frame block with the same bytes this frame, reuses) and binds.
void gpu_apply_uniform_data(u32 slot, const void* data, u32 size);
// Graphics or compute, whichever pipeline is applied; more bytes than it declares are refused.
void gpu_set_push_constants(const void* data, u32 size);
void gpu_set_scissor(i32 x, i32 y, i32 width, i32 height);
void gpu_set_viewports(const GpuViewport* viewports, u32 count);
void gpu_draw(u32 vertex_count, u32 instance_count);
void gpu_draw_indexed(u32 index_count, u32 instance_count, u32 first_index, u32 first_instance);
void gpu_draw_indirect(GpuBuffer args, u32 offset);
void gpu_draw_indexed_indirect(GpuBuffer args, u32 offset);
// Records of {u32 base instance, then the draw's arguments}, 20 (24 indexed) bytes apart; `count`
// (when its generation is not 0) holds how many of max_count run.
void gpu_draw_indirect_multi(GpuBuffer args, u32 offset, u32 max_count, GpuBuffer count, u32 count_offset);
void gpu_draw_indexed_indirect_multi(GpuBuffer args, u32 offset, u32 max_count, GpuBuffer count, u32 count_offset);
GpuDrawCaps gpu_draw_caps(void);

void gpu_apply_compute_pipeline(GpuComputePipeline pipeline);
void gpu_apply_compute_bindings(const GpuComputeBindings* bindings);
void gpu_apply_compute_uniforms(u32 slot, const void* data, u32 size);
void gpu_dispatch(u32 x, u32 y, u32 z);
void gpu_dispatch_indirect(GpuBuffer args, u32 offset);
