// planar_reflection.cpp: the reflection's storage, its view pass and the prepare and downsample
// passes.
#include "engine/rendering/planar_reflection.h"

#include <math.h>
#include <string.h>

#include <initializer_list>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/renderer_view_pass.h"
#include "os/os_assert.h"

// Draws a mirrored view into a render target, then turns it into two mip chains, colour and
// contact, with two compute pipelines. Begin sizes the storage and opens the view pass; end closes
// it, runs the prepare dispatch into level 0 and one downsample dispatch for each further level,
// reading the level before. The PlanarReflection record carries the state between the calls: the
// open flag pairs begin with end, and the copied view feeds the prepare block. A resize parks the
// old textures in a retired pair, which a begin in a later frame destroys.
GpuComputePipelineDesc* gpu_shader_planar_reflection_prepare(void);
GpuComputePipelineDesc* gpu_shader_planar_reflection_downsample(void);

// The description is copied before compile_async is set, so the one the getter points to stays
// unchanged. The pipeline may still be compiling on return, which is why planar_reflection_end
// asks planar_reflection_ready each time.
static GpuComputePipeline planar_reflection_pipeline(GpuComputePipelineDesc* (*getter)(void)) {
    GpuComputePipelineDesc d = *getter();
    d.compile_async = 1;
    return gpu_make_compute_pipeline(&d);
}

void planar_reflection_init(PlanarReflection* pr, RendererState* renderer) {
    // Zero handles stand for absent objects in all the destroy helpers. Calling this on a record
    // that still owns storage would lose its handles, so release it first.
    memset(pr, 0, sizeof *pr);
    pr->renderer = renderer;
    pr->prepare_pipeline = planar_reflection_pipeline(gpu_shader_planar_reflection_prepare);
    pr->downsample_pipeline = planar_reflection_pipeline(gpu_shader_planar_reflection_downsample);
}

static void planar_reflection_destroy_retired(PlanarReflection* pr) {
    for (GpuTexture* t : {&pr->retired_color, &pr->retired_contact}) {
        // Zeroing the handle afterwards makes a repeated call harmless and marks the retired slot
        // as free for planar_reflection_fit.
        if (*t) gpu_destroy_texture(*t);
        *t = 0;
    }
}

static void planar_reflection_destroy_textures(PlanarReflection* pr) {
    for (GpuTexture* t : {&pr->color, &pr->contact}) {
        if (*t) gpu_destroy_texture(*t);
        *t = 0;
    }
}

void planar_reflection_release_storage(PlanarReflection* pr) {
    planar_reflection_destroy_retired(pr);
    if (pr->width || pr->height) {
        if (pr->target) gpu_destroy_render_target(pr->target);
        pr->target = 0;
        planar_reflection_destroy_textures(pr);
    }
    // A view that begin accepts is at least 1 x 1, so size 0 can't match it and the next begin
    // builds the storage again.
    pr->width = pr->height = pr->mip_count = 0;
}

void planar_reflection_release(PlanarReflection* pr) {
    planar_reflection_release_storage(pr);
    for (GpuComputePipeline p : {pr->prepare_pipeline, pr->downsample_pipeline})
        if (p) gpu_destroy_compute_pipeline(p);
    // This must come last, since it drops the handles the steps above destroy. The renderer
    // pointer goes too, so the record needs planar_reflection_init before another begin.
    memset(pr, 0, sizeof *pr);
}

u32 planar_reflection_mip_count(u32 width, u32 height) {
    // The shorter side ends the chain: 64 x 4 goes to 32 x 2 and 16 x 1, giving 3 levels. 1920 x
    // 1080 reaches 15 x 8 at level 7 and stops at the cap of 8. Neither side of a counted level is
    // ever 0.
    u32 n = 1;
    while (width > 1 && height > 1 && n < PLANAR_REFLECTION_MAX_MIPS) width >>= 1, height >>= 1, n++;
    return n;
}

GpuTexture planar_reflection_make_storage_texture(u32 format, u32 width, u32 height, u32 mip_count) {
    GpuStorageTextureDesc d = {};
    d.kind = GPU_TEXTURE_KIND_2D;
    d.format = format;
    d.width = width;
    d.height = height;
    d.mips = mip_count;
    d.label = "planar_reflection: planar_reflection_storage";
    GpuTexture t = gpu_make_storage_texture(&d);
    // Starting out readable lets materials bind the texture even when planar_reflection_end has
    // returned before writing to it.
    if (t) gpu_texture_barrier(t, GPU_USE_SHADER_READ);
    return t;
}

// Storage for a `width` x `height` view: kept when the size is the same; otherwise the old
// textures retire (or go at once when a pair is already retired) and new ones are made.
static void planar_reflection_fit(PlanarReflection* pr, u32 width, u32 height) {
    if (pr->width == width && pr->height == height) return;
    if (pr->width || pr->height) {
        if (pr->target) gpu_destroy_render_target(pr->target);
        pr->target = 0;
        // There is one retired slot. Going from 100 to 200 to 300 wide within one frame retires
        // the 100 pair and destroys the 200 pair at once.
        if (!pr->retired_color && !pr->retired_contact) {
            pr->retired_color = pr->color, pr->retired_contact = pr->contact;
            pr->color = pr->contact = 0;
            pr->retired_frame = gpu_get_frame_index();
        } else {
            planar_reflection_destroy_textures(pr);
        }
    }
    pr->width = width, pr->height = height;
    pr->mip_count = planar_reflection_mip_count(width, height);
    GpuRenderTargetDesc t = {};
    t.label = "planar reflection";
    t.width = width, t.height = height;
    t.color_count = 1;
    t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    t.needs_depth = 1;
    t.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    pr->target = gpu_make_render_target(&t);
    pr->color = planar_reflection_make_storage_texture(GPU_TEXTURE_FORMAT_RGBA16F, width, height, pr->mip_count);
    pr->contact = planar_reflection_make_storage_texture(GPU_TEXTURE_FORMAT_RGBA16F, width, height, pr->mip_count);
}

void planar_reflection_begin(PlanarReflection* pr, const RendererViewParams* view) {
    QV_ASSERTF(!pr->open, "planar_reflection_begin: already open");
    if (view->width <= 0 || view->height <= 0) return;
    // This runs before the fit so that a pair retired in an earlier frame frees the slot for a
    // resize in this one.
    if (pr->retired_frame != gpu_get_frame_index()) planar_reflection_destroy_retired(pr);
    planar_reflection_fit(pr, (u32)view->width, (u32)view->height);
    // The copy lets planar_reflection_prepare read the camera and plane at the end call without
    // relying on the caller's record.
    pr->view = *view;
    pr->open = 1;
    GpuPassDesc pass = {};
    pass.render_target = pr->target;
    // This layout repeats what planar_reflection_fit gives the target: one RGBA16F colour and a
    // depth buffer. Change the two together.
    RendererPassLayout layout = {};
    layout.color_count = 1;
    layout.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    layout.sample_count = 1;
    layout.depth = 1;
    renderer_begin_view_pass(pr->renderer, &pass, &layout);
}

bool planar_reflection_ready(const PlanarReflection* pr) {
    // The handles are tested first, so the status is only asked of pipelines that exist.
    return pr->prepare_pipeline && pr->downsample_pipeline &&
           gpu_compute_pipeline_status(pr->prepare_pipeline) == GPU_PIPELINE_READY &&
           gpu_compute_pipeline_status(pr->downsample_pipeline) == GPU_PIPELINE_READY;
}

void planar_reflection_bindings_set_level(GpuComputeBindings* b, u32 level) {
    b->storage_textures[0].mip = level;
    b->storage_textures[1].mip = level;
}

void compute_bindings_set_level(GpuComputeBindings* b, u32 level) {
    b->storage_textures[0].mip = level;
}

static void planar_reflection_prepare(PlanarReflection* pr) {
    const RendererViewParams* v = &pr->view;
    PlanarPrepareParams p = {};
    // A failed inverse leaves the block with a zero matrix, not with whatever the attempt wrote.
    if (!mat4_inverse(p.inv_view_proj, v->view_proj)) memset(p.inv_view_proj, 0, sizeof p.inv_view_proj);
    memcpy(p.plane, v->mirror_plane, sizeof p.plane);
    p.size[0] = pr->width, p.size[1] = pr->height;
    // With plane (0, 1, 0, -2) and the camera at y = 5 this is |5 - 2| = 3. It is a true distance
    // only when the plane's normal has unit length.
    p.camera_height =
        fabsf(p.plane[0] * v->position[0] + p.plane[1] * v->position[1] + p.plane[2] * v->position[2] + p.plane[3]);
    for (GpuTexture t : {pr->color, pr->contact}) gpu_texture_barrier_subresource(t, 0, 1, GPU_USE_STORAGE_WRITE);
    gpu_apply_compute_pipeline(pr->prepare_pipeline);
    gpu_apply_compute_uniforms(0, &p, sizeof p);
    GpuComputeBindings b = {};
    b.textures[b.texture_count++] = gpu_handle32(gpu_get_render_target_color(pr->target, 0));
    b.textures[b.texture_count++] = gpu_handle32(gpu_get_render_target_depth(pr->target));
    b.storage_textures[b.storage_texture_count++] = {gpu_handle32(pr->color), 0};
    b.storage_textures[b.storage_texture_count++] = {gpu_handle32(pr->contact), 0};
    gpu_apply_compute_bindings(&b);
    // Group counts round up: 100 texels need 13 groups of 8, as 12 would stop at 96.
    gpu_dispatch((pr->width + 7) / 8, (pr->height + 7) / 8, 1);
}

void planar_reflection_end(PlanarReflection* pr) {
    if (!pr->open) return;
    renderer_end_view_pass(pr->renderer);
    // Cleared before the early return below, so a skipped prepare doesn't make the next begin
    // assert.
    pr->open = 0;
    if (!planar_reflection_ready(pr) || !pr->color || !pr->contact) return;
    planar_reflection_prepare(pr);
    GpuComputeBindings b = {};
    b.texture_count = 2;
    b.textures[0] = gpu_handle32(pr->color);
    b.textures[1] = gpu_handle32(pr->contact);
    b.storage_texture_count = 2;
    b.storage_textures[0] = {gpu_handle32(pr->color), 0};
    b.storage_textures[1] = {gpu_handle32(pr->contact), 0};
    // The exit sits between the two barriers so that the last written level becomes readable as
    // well. With 3 levels, i = 1 writes level 1, i = 2 writes level 2, and i = 3 only makes level
    // 2 readable. With 1 level nothing is dispatched.
    for (u32 i = 1;; i++) {
        for (GpuTexture t : {pr->color, pr->contact}) gpu_texture_barrier_subresource(t, i - 1, 1, GPU_USE_SHADER_READ);
        if (i == pr->mip_count) break;
        for (GpuTexture t : {pr->color, pr->contact}) gpu_texture_barrier_subresource(t, i, 1, GPU_USE_STORAGE_WRITE);
        // The source level travels in the block because the sampled binding covers the whole
        // chain; the destination level is set in the storage bindings.
        PlanarDownsampleParams p = {(i32)i - 1, {0, 0, 0}};
        gpu_apply_compute_pipeline(pr->downsample_pipeline);
        gpu_apply_compute_uniforms(0, &p, sizeof p);
        planar_reflection_bindings_set_level(&b, i);
        gpu_apply_compute_bindings(&b);
        u32 gx = ((pr->width >> i) + 7) / 8, gy = ((pr->height >> i) + 7) / 8;
        gpu_dispatch(gx ? gx : 1, gy ? gy : 1, 1);
    }
    // The bindings of a level's pass keep the other levels in storage use (the dispatch samples
    // them in the general layout), so only the last level left the loop readable: the frame
    // samples every level, and the next prepare must wait for those reads.
    for (GpuTexture t : {pr->color, pr->contact}) gpu_texture_barrier(t, GPU_USE_SHADER_READ);
}

GpuTexture planar_reflection_color(const PlanarReflection* pr) {
    return pr->color;
}

GpuTexture planar_reflection_contact(const PlanarReflection* pr) {
    return pr->contact;
}

PlanarReflectionQuality planar_reflection_quality_settings(RendererQuality quality) {
    switch (quality) {
        case RENDERER_QUALITY_LOW:
            return {0, 0.5f};
        case RENDERER_QUALITY_MEDIUM:
        case RENDERER_QUALITY_HIGH:
            return {1, 0.5f};
        // Any quality without its own case lands here, so a newly added value gets the flag and
        // the 0.75 scale.
        default:
            return {1, 0.75f};
    }
}
