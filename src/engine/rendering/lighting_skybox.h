// lighting_skybox.h: the environment prefilter: one storage cube whose mip 0 is an environment
// resampled to the prefilter size and whose mip i holds it prefiltered for the GGX roughness of
// ibl_mip_roughness(i, mips); a full-resolution mip chain of sources that do not already have the
// prefilter's size and mips; the two compute pipelines that fill them (env_mip_downsample and
// env_prefilter_uav). It rebuilds only when the source changes. On request it also makes a
// preview pipeline (cubemap_texture_test) that draws the prefiltered cube's mip 0 as seen by a
// camera, for tools and tests; the engine itself never asks for it.
// Callers: the sky and environment lighting feature (one record, owned by value, no preview), tests.
// Threads: main thread; update and src_chain record inside a frame.
// Errors: a cube or pipeline that could not be made leaves the record unable to update (update
// returns 0 and the previous cube stays); sources that are not ready yet make update return 0, to
// be called again on a later frame.
// Never: draws but in lighting_skybox_draw, or dispatches while its pipelines are still compiling.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_pipeline.h"
#include "lib/base.h"

#define LIGHTING_SKYBOX_DEFAULT_SIZE 256u
#define LIGHTING_SKYBOX_DEFAULT_MIPS 5u
#define LIGHTING_SKYBOX_DEFAULT_SAMPLES 64u

// Options of lighting_skybox_init; 0 selects the default.
struct LightingSkyboxDesc {
    u32 size;          // face size, 0 = 256
    u32 mip_count;     // mips of the prefiltered cube, 0 = 5
    u32 sample_count;  // prefilter samples per texel, 0 = 64
    u32 color_format;  // GpuTextureFormat of the preview pipeline's one colour target
    u32 depth;         // 0 makes the preview pipeline without depth; else it has a D32 depth target
                       // and draws at the far plane (GREATER_EQUAL, no depth write)
    u32 no_preview;    // 1 = no preview pipeline
};

struct LightingSkybox {
    GpuTexture ibl_cubemap;  // storage cube, RGBA16F, size x size, mip_count mips
    GpuTexture src_chain;    // storage cube, RGBA16F, full chain of size; made on first need
    u32 src_chain_mips;
    GpuComputePipeline downsample_pipeline;  // env_mip_downsample
    GpuComputePipeline prefilter_pipeline;   // env_prefilter_uav
    GpuPipeline preview_pipeline;            // cubemap_texture_test; 0 unless the desc asked for it
    u32 size;
    u32 mip_count;
    u32 sample_count;
    GpuTexture last_source;  // the source ibl_cubemap was built from
    u32 valid;               // 1 when ibl_cubemap holds last_source's prefilter
};

// The 16-byte `_Params` of the two pipelines.
struct LightingSkyboxDownsampleParams {
    i32 dst_face_size, src_mip, pad0, pad1;
};
struct LightingSkyboxPrefilterParams {
    f32 roughness;
    i32 face_size, sample_count, src_face_size;
};
static_assert(sizeof(LightingSkyboxDownsampleParams) == 16 && sizeof(LightingSkyboxPrefilterParams) == 16 &&
                  offsetof(LightingSkyboxPrefilterParams, src_face_size) == 12,
              "lighting skybox _Params layout");

// Zeroes the record, applies the defaults, makes ibl_cubemap, both pipelines and, unless
// no_preview, the preview pipeline (asynchronous compilation). 1 when everything was made.
u32 lighting_skybox_init(LightingSkybox* s, const LightingSkyboxDesc* desc);
// Builds ibl_cubemap from `source` (a cube) unless it already holds it. `direct` 1 lets a source
// with the prefilter's size and more than one mip feed the prefilter itself; any other source goes
// through src_chain. 1 when ibl_cubemap is valid for the source, 0 when something is not ready.
u32 lighting_skybox_update(LightingSkybox* s, GpuTexture source, u32 direct);
// Resamples `source` into src_chain mip 0 and downsamples the rest of the chain; makes src_chain
// on first call. The chain, or 0 while it (or a pipeline) is not ready.
GpuTexture lighting_skybox_src_chain(LightingSkybox* s, GpuTexture source);
// Inside an open pass whose target matches the preview pipeline: applies it, uploads
// `inv_view_proj` (column-major, the inverse view-projection of a camera at the origin) as its
// 64-byte _Params, sets the root constant to ibl_cubemap's descriptor index and draws 3 vertices.
// Without a preview pipeline it does nothing.
void lighting_skybox_draw(LightingSkybox* s, const f32 inv_view_proj[16]);
// Destroys the pipelines and cubes and zeroes the record.
void lighting_skybox_destroy(LightingSkybox* s);
