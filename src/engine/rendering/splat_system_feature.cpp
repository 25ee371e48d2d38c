// splat_system_feature.cpp: the splat system as the renderer's feature "splats": attaching, the
// composite pipeline of the renderer's path, the frame's step after the renderer's size and mode,
// the raster callback over the scene depth and the composite callback.
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/renderer_accessors.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/splat_system.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"

// Draws a splat scene as part of a renderer's frame: attaching builds a pipeline for the
// renderer's path and registers two phase callbacks, the first filling the splat layer, the second
// blending that layer over the frame. Both take the sub-pixel jitter from the same function, so
// the layer and its reprojection agree. The link to the renderer, the feature handle and the
// composite pipeline with its mode live in the SplatSystem. The build stores the mode it was made
// for, and the per-frame step compares it with the current one to decide on a rebuild. The link
// has to be set before a build, which otherwise leaves no pipeline.
GpuPipelineDesc* gpu_shader_splat_composite(void);
GpuPipelineDesc* gpu_shader_splat_composite_gbuffer(void);
GpuPipelineDesc* gpu_shader_splat_composite_taau(void);

namespace {

void splat_destroy_composite(SplatSystem* s) {
    if (s->composite) gpu_destroy_pipeline(s->composite);
    // Zeroing the handle makes a second call harmless, which matters because detaching and a
    // renderer's shutdown can both come through here.
    s->composite = 0;
    s->composite_built = 0;
}

// The renderer going away first: the link and the composite pipeline go with it.
void splat_feature_destroyed(RendererState*, void* user) {
    auto* s = (SplatSystem*)user;
    splat_destroy_composite(s);
    s->feature = 0;
    s->attached = 0;
    // With the link null, a later splat_system_detach skips renderer_remove_feature.
    s->renderer = nullptr;
}

}  // namespace

u32 splat_system_composite_mode(const SplatSystem* s) {
    // Modes 1 and 2 bind the depth/transmittance buffer, so with that buffer's mode off the plain
    // composite is used whatever the path.
    if (!s->renderer || !s->depth_t_mode) return 0;
    const i32 path = renderer_render_path(s->renderer);
    return path == 2 ? 2u : path != 0 ? 1u : 0u;
}

void splat_system_build_composite(SplatSystem* s) {
    splat_destroy_composite(s);
    if (!s->renderer) return;
    const u32 mode = splat_system_composite_mode(s);
    const GpuPipelineDesc* from = mode == 2   ? gpu_shader_splat_composite_taau()
                                  : mode == 1 ? gpu_shader_splat_composite_gbuffer()
                                              : gpu_shader_splat_composite();
    // A copy, so the blend and depth changes below stay out of the description the shader function
    // returned.
    GpuPipelineDesc d = *from;
    renderer_pipeline_for_pass(s->renderer, &d, RENDERER_PHASE_HDR_TRANSPARENT, 0, 0);
    d.cull_mode = GPU_CULL_NONE;
    d.depth_test = d.depth_write = 0;
    // The layer's colour over the frame scaled by the splats' transmittance; alpha kept.
    const GpuBlendState over = {
        1, GPU_BLEND_ONE, GPU_BLEND_SRC_ALPHA, GPU_BLEND_OP_ADD, GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_OP_ADD};
    // Worked through: a layer colour of 0.3 with alpha 0.4 over a frame value of 0.5 gives 0.3 +
    // 0.5 x 0.4 = 0.5.
    d.blend = over;
    if (d.independent_blend) d.blend_attachments[0] = over;
    if (mode >= 1) {
        // Once independent blending is on, each target reads its own entry, so all of them get the
        // same state before the exceptions below. A description that was independent already keeps
        // its other entries.
        if (!d.independent_blend)
            for (u32 i = 0; i < GPU_MAX_COLOR_TARGETS; i++) d.blend_attachments[i] = over;
        d.independent_blend = 1;
        d.blend_attachments[1] = {};  // velocity: the splats' own where they cover
    }
    if (mode == 2) {
        d.blend_attachments[3] = {};  // device depth
        // Set here as well because the loop above is skipped for a description that came in
        // independent.
        d.blend_attachments[5] = over;
    }
    s->composite = gpu_make_pipeline(&d);
    s->composite_mode = mode;
    // A failed build leaves this 0: the composite callback then draws nothing and
    // splat_system_follow_renderer tries again on its next call.
    s->composite_built = s->composite ? 1u : 0u;
}

int splat_system_accept_sample_count(RendererState*, u32 stage, u32 sample_count, void*) {
    // Only the prepare stage can refuse: preparing 4 samples returns 0, while 0 or 1 pass.
    return stage != RENDERER_SAMPLE_COUNT_PREPARE || sample_count <= 1 ? 1 : 0;
}

void splat_system_renderer_jitter(const SplatSystem* s, RendererState* r, f32 out[2]) {
    f32 jx = 0.0f, jy = 0.0f;
    renderer_get_jitter(r, &jx, &jy);
    // The offset the jitter source gives the projection, as it moves a point at the origin.
    f32 m[16] = {};
    for (u32 i = 0; i < 16; i += 5) m[i] = 1.0f;
    // A jitter of 0.25 pixels at a width of 1000 gives -0.0005 here; going through
    // projection_offset leaves the final sign to the function that defines it.
    const f32 offsets[2] = {-2.0f * jx / (f32)s->render_width, -2.0f * jy / (f32)s->render_height};
    projection_offset(m, offsets);
    out[0] = m[12], out[1] = m[13];
}

u32 splat_system_attach(SplatSystem* s, RendererState* r) {
    const u32 samples = renderer_effective_sample_count(r);
    QV_ASSERTF(samples <= 1,
               "splat_system: MSAA renderer (sample_count %) is unsupported; splats require sample_count 1 (gbuffer "
               "TAA/TAAU)",
               samples);
    // Set before the build, which returns without a pipeline when there is no renderer; a refused
    // registration takes both back.
    s->renderer = r;
    splat_system_build_composite(s);
    RendererFeatureDesc d = {};
    d.name = "splats";
    d.user = s;
    d.record[RENDERER_PHASE_BEFORE_TRANSPARENT] = splat_system_raster;
    d.record[RENDERER_PHASE_HDR_TRANSPARENT] = splat_system_composite;
    d.sample_count = splat_system_accept_sample_count;
    d.destroy = splat_feature_destroyed;
    d.pipelines = 1;
    d.reads = RENDERER_RESOURCE_DEPTH;  // the raster tests the splats against the scene's depth
    s->feature = renderer_attach_feature(r, &d);
    if (!s->feature) {
        splat_destroy_composite(s);
        s->renderer = nullptr;
        return 0;
    }
    if (s->composite) renderer_feature_require(r, s->feature, &s->composite, 1, nullptr, 0);
    s->attached = 1;
    return s->feature;
}

void splat_system_detach(SplatSystem* s) {
    if (s->attached && s->renderer) renderer_remove_feature(s->renderer, s->feature);
    // The pipeline goes after the feature that was told to require it.
    splat_destroy_composite(s);
    s->feature = 0;
    s->attached = 0;
    s->renderer = nullptr;
}

void splat_system_follow_renderer(SplatSystem* s) {
    u32 w = 0, h = 0;
    renderer_render_size(s->renderer, &w, &h);
    // A zero side is ignored, so the old layer stays until the renderer reports a real size.
    if (w && h && (w != s->render_width || h != s->render_height)) splat_system_resize(s, w, h);
    if (splat_system_composite_mode(s) != s->composite_mode || !s->composite_built) {
        splat_system_build_composite(s);
        // The rebuilt pipeline has a new handle, so the requirement is stated again.
        if (s->composite) renderer_feature_require(s->renderer, s->feature, &s->composite, 1, nullptr, 0);
    }
}

void splat_system_raster(RendererState* r, RendererPhaseContext* c, void* user) {
    auto* s = (SplatSystem*)user;
    QV_ASSERTF(is_main_thread(), "splat_system_raster: main thread only");
    if (!s->scene_splats) return;
    f32 jitter[2];
    splat_system_renderer_jitter(s, r, jitter);
    // The input becomes the pass's scene depth; with a null texture the layer's depth would be
    // cleared to the far plane and the scene would hide no splats.
    splat_system_layer_pass(s, jitter, c->inputs[6]);
}

void splat_system_composite(RendererState* r, RendererPhaseContext*, void* user) {
    auto* s = (SplatSystem*)user;
    QV_ASSERTF(is_main_thread(), "splat_system_composite: main thread only");
    if (!s->scene_splats || !s->composite_built) return;
    gpu_apply_pipeline(s->composite);
    GpuBindings b = {};
    b.texture_count = 1;
    b.textures[0] = gpu_handle32(gpu_get_render_target_color(s->layer, 0));
    if (s->composite_mode >= 1) {
        SplatCompositeUniforms u = {};
        // A matrix that cannot be inverted is sent as zeros, not as whatever the failed call left.
        if (!mat4_inverse(u.inv_mvp, s->mvp)) memset(u.inv_mvp, 0, sizeof u.inv_mvp);
        // Without a previous frame the current matrix stands in, so the reprojection sees no
        // camera motion.
        memcpy(u.prev_mvp, s->has_prev ? s->mvp_prev : s->mvp, sizeof u.prev_mvp);
        u.size[0] = s->render_width, u.size[1] = s->render_height;
        splat_system_renderer_jitter(s, r, u.jitter);
        gpu_apply_uniform_data(0, &u, sizeof u);
        b.texture_count = 2;
        b.textures[1] = gpu_handle32(gpu_get_render_target_depth(s->layer));
        b.storage_buffer_count = 1;
        b.storage_buffers[0] = gpu_handle32(s->depth_t);
    }
    // Three vertices without a vertex buffer, and no draw when the bindings are refused.
    if (gpu_apply_bindings(&b)) gpu_draw(3, 1);
}
