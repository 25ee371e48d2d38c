// The texture mip module: its state and locks, the pipelines made on first use, and the GPU mip
// chains and box resizes with their readbacks.
#include "engine/assets/tex_mipgen/tex_mipgen.h"

#include <string.h>

#include "engine/assets/tex_mipgen/internal/tex_mipgen_state.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_shader.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_memory.h"

// Makes mip chains and resized images in two halves. A record call allocates the CPU images and
// puts compute passes and texture reads into the open frame; a collect call, polled later, copies
// the finished reads into those images and destroys the textures the readback owns.
// tex_mipgen_build_rgba8 joins both halves into one blocking call with a frame of its own. The
// pipelines and locks are shared through this state, so tex_mipgen_init has to run first and
// tex_mipgen_destroy after the last use.
TexMipgenState g_tex_mipgen;

// The flag is tested without a lock, so the first call belongs before other threads use the
// module.
void tex_mipgen_init(void) {
    TexMipgenState* s = &g_tex_mipgen;
    if (s->initialised) return;
    s->batch_lock = os_mutex_create();
    s->pipeline_lock = os_mutex_create();
    s->initialised = 1;
}

void tex_mipgen_destroy(void) {
    TexMipgenState* s = &g_tex_mipgen;
    if (!s->initialised) return;
    // The releases take no lock, so no build may still be running. A pipeline slot added to the
    // state needs its own line here; with the flag cleared at the end, tex_mipgen_init can start
    // afresh.
    tex_mipgen_pipeline_release(&s->mip_downsample);
    tex_mipgen_pipeline_release(&s->box_downsample);
    tex_mipgen_pipeline_release(&s->bc_encode);
    tex_mipgen_pipeline_release(&s->bc7_encode);
    os_mutex_destroy(s->batch_lock);
    os_mutex_destroy(s->pipeline_lock);
    s->batch_lock = {};
    s->pipeline_lock = {};
    s->initialised = 0;
}

// ---- Levels and pipelines ----

u32 tex_mip_level_count(u32 w, u32 h) {
    u32 levels = 1;
    while (w > 1 || h > 1) {
        w = w > 1 ? w / 2 : 1;
        h = h > 1 ? h / 2 : 1;
        levels++;
    }
    return levels;
}

// Shifting a u32 by 32 or more is undefined, hence the test. A side of 5 gives 5, 2, 1, 1, the
// same halving that tex_mip_level_count counts.
static u32 side_at(u32 side, u32 level) {
    u32 s = level < 32 ? side >> level : 0;
    return s ? s : 1;
}

u32 tex_mip_first_level_within(u32 w, u32 h, u32 levels, u32 limit) {
    if (limit == 0) return 0;
    u32 n = 0;
    // The last level is left out of the test and returned as the fallback. For 1024 x 512 with 11
    // levels and limit 256 the answer is level 2, 256 x 128.
    for (; n + 1 < levels; n++)
        if (side_at(w, n) <= limit && side_at(h, n) <= limit) return n;
    return levels ? levels - 1 : 0;
}

void tex_mip_chain_alloc(TexMipChain* chain, u32 w, u32 h, u32 levels, Allocator* allocator) {
    chain->count = levels;
    chain->levels = (TexMipImage*)allocator->alloc(allocator->user, (u64)levels * sizeof(TexMipImage), 16, 1);
    QV_ASSERTF(chain->levels, "tex_mip_chain_alloc: no memory for % levels", levels);
    for (u32 i = 0; i < levels; i++) {
        TexMipImage* l = &chain->levels[i];
        l->width = side_at(w, i);
        l->height = side_at(h, i);
        // Zeroed on request, so a level whose readback never arrives holds zeros rather than stray
        // memory. Each level is a separate allocation.
        l->pixels = (u8*)allocator->alloc(allocator->user, (u64)l->width * l->height * 4, 16, 1);
        QV_ASSERTF(l->pixels, "tex_mip_chain_alloc: no memory for a %x% level", l->width, l->height);
    }
}

GpuComputePipeline tex_mipgen_pipeline_get(GpuComputePipeline* slot, GpuComputePipelineDesc* (*desc)(void)) {
    TexMipgenState* s = &g_tex_mipgen;
    os_mutex_lock(s->pipeline_lock);
    // A zero upper half marks an empty slot. Testing it under the lock keeps two first callers
    // from both making the pipeline.
    if ((*slot >> 32) == 0) *slot = gpu_make_compute_pipeline(desc());
    GpuComputePipeline pipeline = *slot;
    os_mutex_unlock(s->pipeline_lock);
    return pipeline;
}

void tex_mipgen_pipeline_release(GpuComputePipeline* slot) {
    if ((*slot >> 32) != 0) gpu_destroy_compute_pipeline(*slot);
    *slot = 0;
}

// The shape every shader of this module shares: a uniform block in slot 0, one storage resource
// and one sampled texture, a thread per texel (or block) in groups of 8 x 8.
void tex_mipgen_dispatch_grid(u32 x, u32 y) {
    // Rounds up so that a partial group still covers the edge: 65 texels need 9 groups, not 8.
    gpu_dispatch((x + 7) / 8, (y + 7) / 8, 1);
}

static void bind_storage_texture(GpuTexture storage, u32 mip, GpuTexture sampled) {
    GpuComputeBindings b = {};
    b.storage_texture_count = 1;
    // The mip chosen here is the level written; the level read travels in the uniforms. That lets
    // the chain pass one texture as both storage and sampled.
    b.storage_textures[0] = {gpu_handle32(storage), mip};
    b.texture_count = 1;
    b.textures[0] = gpu_handle32(sampled);
    gpu_apply_compute_bindings(&b);
}

// ---- Chains ----

void tex_mipgen_record_downsample_chain(GpuTexture source, GpuTexture mips, u32 w, u32 h, u32 levels, u32 srgb) {
    gpu_texture_barrier(source, GPU_USE_SHADER_READ);
    gpu_apply_compute_pipeline(tex_mipgen_pipeline_get(&g_tex_mipgen.mip_downsample, gpu_shader_tex_mip_downsample));
    // Width and height of the level written, the level sampled, then the sRGB flag. This first
    // pass runs at full size, so level 0 is filled from the source without shrinking.
    u32 params[4] = {w, h, 0, srgb != 0};
    gpu_apply_compute_uniforms(0, params, sizeof params);
    bind_storage_texture(mips, 0, source);
    tex_mipgen_dispatch_grid(w, h);
    // The next pass samples the level just written, so its writes have to be finished and visible
    // first. The loop does the same after each level.
    gpu_texture_barrier_subresource(mips, 0, 1, GPU_USE_SHADER_READ);
    for (u32 i = 1; i < levels; i++) {
        u32 wi = side_at(w, i), hi = side_at(h, i);
        u32 level_params[4] = {wi, hi, i - 1, srgb != 0};
        gpu_apply_compute_uniforms(0, level_params, sizeof level_params);
        bind_storage_texture(mips, i, mips);
        tex_mipgen_dispatch_grid(wi, hi);
        gpu_texture_barrier_subresource(mips, i, 1, GPU_USE_SHADER_READ);
    }
}

GpuTexture tex_mipgen_make_storage(u32 w, u32 h, u32 levels) {
    GpuStorageTextureDesc desc = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA8, w, h, 0, 0, levels};
    return gpu_make_storage_texture(&desc);
}

GpuTexture tex_mipgen_make_source(const u8* rgba, u32 w, u32 h) {
    GpuTextureDesc desc = {};
    desc.data = rgba;
    desc.size = w * h * 4;
    // Declared linear whatever the pixels hold; averaging in linear light is chosen by the srgb
    // argument of tex_mipgen_record_downsample_chain, which tex_mipgen_record passes as 0.
    desc.data_type = GPU_TEXTURE_DATA_RGBA8_LINEAR;
    desc.width = w;
    desc.height = h;
    return gpu_make_texture(&desc);
}

TexMipgenReadback* tex_mipgen_record(TexMipgenReadback* out, const u8* rgba, u32 w, u32 h, TexMipChain* chain,
                                     Allocator* allocator) {
    QV_ASSERTF(rgba && chain && allocator, "tex_mipgen_record: required args missing");
    QV_ASSERTF(w && h, "tex_mipgen_record: zero size");
    QV_ASSERTF(g_tex_mipgen.initialised, "tex_mipgen_record: tex_mipgen_init must be called first");
    u32 levels = tex_mip_level_count(w, h);
    tex_mip_chain_alloc(chain, w, h, levels, allocator);
    memcpy(chain->levels[0].pixels, rgba, (u64)w * h * 4);
    *out = {};
    out->chain = chain;
    out->levels = levels;
    out->skip_level0 = 1;
    // Without an open frame (no device, or a device lost at the frame's start) nothing is
    // recorded: the readback never completes and the builds fail through their one path.
    if (levels == 1 || !gpu_in_frame()) return out;
    GpuTexture source = tex_mipgen_make_source(rgba, w, h);
    GpuTexture mips = tex_mipgen_make_storage(w, h, levels);
    tex_mipgen_record_downsample_chain(source, mips, w, h, levels, 0);
    for (u32 i = 1; i < levels; i++) gpu_queue_texture_read(mips, i, nullptr);
    out->source = source;
    out->mips = mips;
    out->own_source = 1;
    out->own_mips = 1;
    return out;
}

u32 tex_mipgen_collect_mips(TexMipgenReadback* r) {
    u32 missing = 0;
    for (u32 i = r->skip_level0 ? 1 : 0; i < r->levels; i++) {
        // One bit a level fits in 32 bits, because u32 sides give at most 32 levels. A 4 x 4 image
        // is complete at fetched = 6, levels 1 and 2.
        if (r->fetched & (1u << i)) continue;
        TexMipImage* l = &r->chain->levels[i];
        if (gpu_get_texture_read(r->mips, i, l->pixels, l->width * l->height * 4))
            r->fetched |= 1u << i;
        else
            missing++;
    }
    if (missing) return 0;
    if (r->own_source && r->source) gpu_destroy_texture(r->source);
    if (r->own_mips && r->mips) gpu_destroy_texture(r->mips);
    // The handles keep their values, so clearing the flags is what stops a further poll from
    // destroying the textures twice.
    r->own_source = r->own_mips = 0;
    return 1;
}

bool tex_mipgen_build_rgba8(const u8* rgba, u32 w, u32 h, TexMipChain* chain, Allocator* allocator) {
    os_mutex_lock(g_tex_mipgen.batch_lock);
    gpu_begin_frame();
    TexMipgenReadback readback;
    tex_mipgen_record(&readback, rgba, w, h, chain, allocator);
    gpu_end_frame();
    // Nothing polls again later, so the GPU has to finish before the single collect. The batch
    // lock is held until the textures are dealt with.
    gpu_wait_idle();
    u32 status = tex_mipgen_collect_mips(&readback);
    if (status != 1) {
        QV_LOG_ERROR("assets", "tex_mipgen_build_rgba8: collect did not complete after gpu_wait_idle (status %)",
                     status);
        // The textures are released here: nothing will poll this readback again.
        if (readback.source) gpu_destroy_texture(readback.source);
        if (readback.mips) gpu_destroy_texture(readback.mips);
    }
    os_mutex_unlock(g_tex_mipgen.batch_lock);
    return status == 1;
}

// ---- Resizes ----

TexMipgenBoxReadback* tex_mipgen_record_box_downsample(TexMipgenBoxReadback* out, GpuTexture source, u32 src_w,
                                                       u32 src_h, u32 dst_w, u32 dst_h, TexMipImage* image,
                                                       Allocator* allocator) {
    QV_ASSERTF(image && allocator, "tex_mipgen_record_box_downsample: required args missing");
    QV_ASSERTF(src_w && src_h && dst_w && dst_h, "tex_mipgen_record_box_downsample: zero size");
    QV_ASSERTF(g_tex_mipgen.initialised, "tex_mipgen_record_box_downsample: tex_mipgen_init must be called first");
    image->pixels = (u8*)allocator->alloc(allocator->user, (u64)dst_w * dst_h * 4, 16, 1);
    QV_ASSERTF(image->pixels, "tex_mipgen_record_box_downsample: no memory for a %x% image", dst_w, dst_h);
    image->width = dst_w;
    image->height = dst_h;
    *out = {};
    out->source = source;
    out->image = image;
    if (!gpu_in_frame()) return out;
    // Equal sizes need no pass. own_dest stays 0, so the caller's texture is not destroyed, and
    // read_source sends tex_mipgen_collect to it.
    if (dst_w == src_w && dst_h == src_h) {
        gpu_queue_texture_read(source, 0, nullptr);
        out->read_source = 1;
        return out;
    }
    GpuTexture dest = tex_mipgen_make_storage(dst_w, dst_h, 1);
    gpu_texture_barrier(source, GPU_USE_SHADER_READ);
    gpu_apply_compute_pipeline(tex_mipgen_pipeline_get(&g_tex_mipgen.box_downsample, gpu_shader_tex_box_downsample));
    u32 params[4] = {src_w, src_h, dst_w, dst_h};
    gpu_apply_compute_uniforms(0, params, sizeof params);
    bind_storage_texture(dest, 0, source);
    tex_mipgen_dispatch_grid(dst_w, dst_h);
    gpu_texture_barrier(dest, GPU_USE_SHADER_READ);
    gpu_queue_texture_read(dest, 0, nullptr);
    out->dest = dest;
    out->own_dest = 1;
    return out;
}

u32 tex_mipgen_collect(TexMipgenBoxReadback* r) {
    GpuTexture from = r->read_source ? r->source : r->dest;
    TexMipImage* image = r->image;
    // A read that isn't ready changes nothing, so the call can be repeated. After a 1 polling
    // should stop: r->dest keeps its handle although an owned texture is gone.
    if (!gpu_get_texture_read(from, 0, image->pixels, image->width * image->height * 4)) return 0;
    if (r->own_dest) {
        gpu_destroy_texture(r->dest);
        r->own_dest = 0;
    }
    return 1;
}
