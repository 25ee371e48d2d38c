// gpu_uniform.h: uniform data for draws and dispatches: space in the frame slot's uniform chain,
// handed out 256-byte aligned and reused three frames later, and the table of frame uniform blocks
// that are uploaded once per frame while their bytes stay the same.
// Callers: the renderer, the UI, the video encoders, tests; binding is gpu_draw.h's.
// Threads: gpu_upload_uniforms on the main thread inside a frame; gpu_register_frame_uniform_block
// from any thread.
// Never: frees uniform space piece by piece; lets a reference outlive its frame.
#pragma once

#include "lib/base.h"

// One upload. Usable only in the frame it was taken in (`frame` = gpu_get_frame_index()).
struct GpuUniformRef {
    u32 offset;  // bytes into the block, a multiple of 256
    u32 size;    // bytes asked; 0: names nothing
    u64 frame;
    u32 block;  // index in the frame slot's chain
    u32 reserved;
};
static_assert(sizeof(GpuUniformRef) == 24, "GpuUniformRef layout");

#define GPU_UNIFORM_CHAIN_BLOCKS 16u
#define GPU_UNIFORM_FIRST_BLOCK (8u << 20)
#define GPU_UNIFORM_MAX_BLOCK (1u << 30)
#define GPU_FRAME_BLOCKS_MAX 64u
#define GPU_FRAME_BLOCKS_BYTES 65536u

// Takes `size` bytes of this frame's uniform space: `out` names it and `cpu_out` is where the
// bytes go (write them in this frame). Without a device, outside a frame or when the chain cannot
// give the space: `out` all zeros and `cpu_out` null.
void gpu_upload_uniforms(GpuUniformRef* out, u32 size, void** cpu_out);
// Registers a uniform block (by the FNV-1a 32 of its shader name) whose value is the same for
// many draws of a frame; a block registered again keeps its first size.
void gpu_register_frame_uniform_block(u32 id, u32 size);
