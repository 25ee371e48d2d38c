// lighting_skybox.cpp: the environment prefilter's cubes and dispatches.
#include "engine/rendering/lighting_skybox.h"

#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/ibl.h"

// Resamples an environment cube and filters it into the mips of one output cube with compute
// dispatches, and can draw that cube with a full-screen triangle. Init makes the output and starts
// the pipelines compiling, so updates may fail for some frames until they are ready. An update
// feeds the filter either from the source itself or from a mip chain built out of it, and that
// chain is made only when first needed. The record remembers the last source, which lets a
// repeated update return without dispatching.
GpuComputePipelineDesc* gpu_shader_env_mip_downsample(void);
GpuComputePipelineDesc* gpu_shader_env_prefilter_uav(void);
GpuPipelineDesc* gpu_shader_cubemap_texture_test(void);

static GpuTexture lighting_skybox_make_cube(u32 size, u32 mips, const char* label) {
    GpuStorageTextureDesc d = {};
    d.label = label;
    d.kind = GPU_TEXTURE_KIND_CUBE;
    d.format = GPU_TEXTURE_FORMAT_RGBA16F;
    d.width = d.height = size;
    d.mips = mips;
    return gpu_make_storage_texture(&d);
}

// Changes a copy, so the description handed out by the shader function keeps its own flags. A null
// description gives a 0 handle, which init reports as a failure.
static GpuComputePipeline lighting_skybox_make_pipeline(const GpuComputePipelineDesc* from) {
    if (!from) return 0;
    GpuComputePipelineDesc d = *from;
    d.compile_async = 1;
    return gpu_make_compute_pipeline(&d);
}

// The preview: one full-screen triangle at the far plane, never culled, writing no depth.
static GpuPipeline lighting_skybox_make_preview(const LightingSkyboxDesc* desc) {
    const GpuPipelineDesc* from = gpu_shader_cubemap_texture_test();
    if (!from) return 0;
    GpuPipelineDesc d = *from;
    d.cull_mode = GPU_CULL_NONE;
    d.color_attachment_count = 1;
    d.color_formats[0] = desc->color_format;
    d.depth_write = 0;
    if (desc->depth) {
        d.depth_test = 1;
        // Larger depth values are nearer under this comparison, so the far-plane triangle shows
        // only where nothing nearer has been drawn.
        d.depth_compare = GPU_COMPARE_GREATER_EQUAL;
        d.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    } else {
        d.depth_test = 0;
        d.no_depth = 1;
    }
    d.compile_async = 1;
    return gpu_make_pipeline(&d);
}

// A nonzero handle is not enough, because asynchronous compilation returns it before the pipeline
// can be used.
static u32 lighting_skybox_pipelines_ready(const LightingSkybox* s) {
    return s->downsample_pipeline && s->prefilter_pipeline &&
           gpu_compute_pipeline_status(s->downsample_pipeline) == GPU_PIPELINE_READY &&
           gpu_compute_pipeline_status(s->prefilter_pipeline) == GPU_PIPELINE_READY;
}

static u32 lighting_skybox_groups(u32 face) {
    // Rounds up so that small mips still get a group: 256 gives 32, 12 gives 2 and 4 gives 1.
    return (face + 7) / 8;
}

// One dispatch of `pipeline` reading `input` (every mip) and writing mip `mip` of `output`.
static void lighting_skybox_dispatch(GpuComputePipeline pipeline, GpuTexture input, GpuTexture output, u32 mip,
                                     const void* params, u32 face) {
    gpu_apply_compute_pipeline(pipeline);
    GpuComputeBindings b = {};
    b.storage_texture_count = 1;
    b.storage_textures[0] = {gpu_handle32(output), mip};
    b.texture_count = 1;
    b.textures[0] = gpu_handle32(input);
    gpu_apply_compute_bindings(&b);
    // Both parameter structs are 16 bytes, which lets one helper serve both pipelines; a larger
    // struct would be cut short here.
    gpu_apply_compute_uniforms(0, params, 16);
    gpu_dispatch(lighting_skybox_groups(face), lighting_skybox_groups(face), 6);
}

u32 lighting_skybox_init(LightingSkybox* s, const LightingSkyboxDesc* desc) {
    // Old handles are overwritten, not released, so a record in use has to go through destroy
    // before it is initialised again.
    memset(s, 0, sizeof *s);
    LightingSkyboxDesc d = desc ? *desc : LightingSkyboxDesc{};
    s->size = d.size ? d.size : LIGHTING_SKYBOX_DEFAULT_SIZE;
    s->mip_count = d.mip_count ? d.mip_count : LIGHTING_SKYBOX_DEFAULT_MIPS;
    s->sample_count = d.sample_count ? d.sample_count : LIGHTING_SKYBOX_DEFAULT_SAMPLES;
    s->ibl_cubemap = lighting_skybox_make_cube(s->size, s->mip_count, "lighting_skybox: ibl_cubemap");
    s->downsample_pipeline = lighting_skybox_make_pipeline(gpu_shader_env_mip_downsample());
    s->prefilter_pipeline = lighting_skybox_make_pipeline(gpu_shader_env_prefilter_uav());
    if (!d.no_preview) s->preview_pipeline = lighting_skybox_make_preview(&d);
    // On a 0 return, whatever was made stays in the record for destroy to release.
    return s->ibl_cubemap && s->downsample_pipeline && s->prefilter_pipeline && (d.no_preview || s->preview_pipeline);
}

GpuTexture lighting_skybox_src_chain(LightingSkybox* s, GpuTexture source) {
    if (!source || !s->downsample_pipeline) return 0;
    if (!s->src_chain) {
        // Counts the mips down to a 1 x 1 face: size 256 gives 9.
        u32 mips = 1;
        for (u32 v = s->size; v > 1; v >>= 1) mips++;
        s->src_chain = lighting_skybox_make_cube(s->size, mips, "lighting_skybox: src_chain");
        if (!s->src_chain) return 0;
        s->src_chain_mips = mips;
    }
    // The chain is already stored by now, so a call that stops here does not create it again next
    // time.
    if (!gpu_texture_ready(s->src_chain) || !gpu_texture_ready(source) || !lighting_skybox_pipelines_ready(s)) return 0;
    for (u32 i = 0; i < s->src_chain_mips; i++) {
        u32 face = s->size >> i ? s->size >> i : 1;
        // Mip 0 reads mip 0 of the source; at size 256, mip 3 writes a 32-texel face from chain
        // mip 2.
        LightingSkyboxDownsampleParams p = {(i32)face, i ? (i32)i - 1 : 0, 0, 0};
        // Each mip reads the one above it, which goes to shader read alone while the rest of the
        // chain stays writable.
        if (i) gpu_texture_barrier_subresource(s->src_chain, i - 1, 1, GPU_USE_SHADER_READ);
        lighting_skybox_dispatch(s->downsample_pipeline, i ? s->src_chain : source, s->src_chain, i, &p, face);
    }
    // Also moves the last mip, which the loop wrote but never switched to reading.
    gpu_texture_barrier(s->src_chain, GPU_USE_SHADER_READ);
    return s->src_chain;
}

u32 lighting_skybox_update(LightingSkybox* s, GpuTexture source, u32 direct) {
    // Handles are compared, not contents: a source changed in place under the same handle counts
    // as already built, and so does a call that differs only in `direct`.
    if (s->valid && source == s->last_source) return 1;
    if (!source || !s->ibl_cubemap || !lighting_skybox_pipelines_ready(s)) return 0;
    GpuTexture input = 0;
    GpuTextureInfo info = {};
    // A source that fits but is not ready yields 0 and waits for a later call; it does not fall
    // back to the chain.
    if (direct && gpu_get_texture_info(source, &info) && info.width == s->size && info.mips > 1)
        input = gpu_texture_ready(source) ? source : 0;
    else
        input = lighting_skybox_src_chain(s, source);
    if (!input) return 0;
    LightingSkyboxDownsampleParams down = {(i32)s->size, 0, 0, 0};
    // Mip 0 is only resampled, so the filter loop starts at mip 1.
    lighting_skybox_dispatch(s->downsample_pipeline, input, s->ibl_cubemap, 0, &down, s->size);
    for (u32 i = 1; i < s->mip_count; i++) {
        u32 face = s->size >> i ? s->size >> i : 1;
        // The input's face size equals s->size on both paths, which is why it can be passed as
        // src_face_size.
        LightingSkyboxPrefilterParams p = {ibl_mip_roughness(i, s->mip_count), (i32)face, (i32)s->sample_count,
                                           (i32)s->size};
        lighting_skybox_dispatch(s->prefilter_pipeline, input, s->ibl_cubemap, i, &p, face);
    }
    gpu_texture_barrier(s->ibl_cubemap, GPU_USE_SHADER_READ);
    // Recorded only after the last mip's dispatch, so an update that returned early is tried
    // again.
    s->last_source = source;
    s->valid = 1;
    return 1;
}

void lighting_skybox_draw(LightingSkybox* s, const f32 inv_view_proj[16]) {
    if (!s->preview_pipeline || !s->ibl_cubemap) return;
    gpu_apply_pipeline(s->preview_pipeline);
    gpu_apply_uniform_data(0, inv_view_proj, 64);
    i32 index = (i32)gpu_get_descriptor_index(s->ibl_cubemap);
    gpu_set_push_constants(&index, sizeof index);
    gpu_draw(3, 1);
}

// Each handle is tested because init may have made only some of them; zeroing the record makes a
// second call do nothing.
void lighting_skybox_destroy(LightingSkybox* s) {
    if (s->preview_pipeline) gpu_destroy_pipeline(s->preview_pipeline);
    if (s->downsample_pipeline) gpu_destroy_compute_pipeline(s->downsample_pipeline);
    if (s->prefilter_pipeline) gpu_destroy_compute_pipeline(s->prefilter_pipeline);
    if (s->ibl_cubemap) gpu_destroy_texture(s->ibl_cubemap);
    if (s->src_chain) gpu_destroy_texture(s->src_chain);
    memset(s, 0, sizeof *s);
}
