// tex_mipgen_state.h: the texture mip module's one state record and the helpers its mip and BC
// sources share. Private to the module.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_pipeline.h"
#include "os/os_memory.h"

struct TexMipgenState {
    u32 initialised;
    OsMutex batch_lock;     // held across each self-submitting build
    OsMutex pipeline_lock;  // held while a pipeline is looked up or made
    GpuComputePipeline mip_downsample;
    GpuComputePipeline box_downsample;
    GpuComputePipeline bc_encode;
    GpuComputePipeline bc7_encode;
};

extern TexMipgenState g_tex_mipgen;

// ((x + 7) / 8, (y + 7) / 8, 1) groups: one thread per texel or block.
void tex_mipgen_dispatch_grid(u32 x, u32 y);
// A 2D RGBA8 storage texture with `levels` mips; 0 without a device.
GpuTexture tex_mipgen_make_storage(u32 w, u32 h, u32 levels);
// An RGBA8 texture of the pixels as they stand (no sRGB decoding on reads); 0 without a device.
GpuTexture tex_mipgen_make_source(const u8* rgba, u32 w, u32 h);
