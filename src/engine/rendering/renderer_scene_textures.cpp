// renderer_scene_textures.cpp: the scene depth, the fallback depth target and the texture words.
#include "engine/rendering/renderer_scene_textures.h"

#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/rendering/internal/renderer_final_internal.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_draw_lists.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_view_pass.h"
#include "os/os_log.h"

namespace {

// A null texture becomes RENDERER_NO_TEXTURE_INDEX. `array` asks for the array view, which the
// stereo callers need to reach the views' layers.
u32 texture_index(GpuTexture t, bool array) {
    if (!t) return RENDERER_NO_TEXTURE_INDEX;
    return array ? gpu_get_texture_array_srv_index(t) : gpu_get_texture_srv_index(t);
}

// Phases at which a feature reading the scene depth needs the opaque depth kept apart from the
// depth that transparent surfaces go on writing.
constexpr u32 kDepthReadPhases[] = {RENDERER_PHASE_HDR_TRANSPARENT, RENDERER_PHASE_AFTER_RESOLVE,
                                    RENDERER_PHASE_OVERLAY, RENDERER_PHASE_BEFORE_RESOLVE};

bool depth_read_by_feature(const RendererState* r) {
    for (u32 phase : kDepthReadPhases)
        if (renderer_phase_reads_depth(r, phase)) return true;
    return false;
}

// A live feature that samples the HDR colour and records transparent surfaces.
bool hdr_color_read_by_transparent_feature(const RendererState* r) {
    for (u32 i = 0; i < r->feature_count; i++) {
        const RendererFeatureSlot* s = &r->feature_slots[i];
        if (s->live && (s->reads & RENDERER_RESOURCE_HDR_COLOR) && s->record[RENDERER_PHASE_HDR_TRANSPARENT])
            return true;
    }
    return false;
}

// Stereo FULL output hands the compositor the views' depth when the output carries one.
bool stereo_output_depth(const RendererState* r) {
    return r->view_count >= 2 && renderer_output_mode(r) == RENDERER_OUTPUT_FULL && r->output_target &&
           gpu_get_render_target_samples(r->output_target).has_depth_texture;
}

// The depth format of the main pipeline's depth-owning target (the copy's source).
u32 main_depth_format(const RendererState* r) {
    const RendererPipeline* p = r->main_pipeline;
    for (u32 t = 0; p && t < p->desc.target_count; t++)
        if (p->desc.targets[t].depth) return p->desc.targets[t].depth_format;
    return GPU_DEPTH_FORMAT_D32_FLOAT;
}

// Keeps a render size of 0 from making an empty target. The opaque depth copy uses it for both its
// size and its size check, so a 0 does not look like a size change in each frame.
u32 at_least_1(u32 v) {
    return v ? v : 1;
}

bool default_final(RendererState* r) {
    const RendererFinalState* f = r->final_state;
    return !f || f->current == f->default_final;
}

}  // namespace

// Makes a 1x1 target to stand in when there is no depth to read. The clear needs an open frame;
// outside one it does nothing and has to be called again later.
void renderer_fallback_depth_init(RendererState* r) {
    if (!gpu_has_device()) return;
    GpuRenderTargetDesc d = {};
    d.label = "renderer: default depth (shadow off)";
    d.width = d.height = 1;
    d.depth_only = 1;
    d.needs_depth = 1;
    d.sample_count = 1;
    d.mip_levels = 1;
    r->fallback_depth = gpu_make_render_target(&d);
    r->fallback_depth_cleared = 0;
    renderer_fallback_depth_clear(r);
}

void renderer_fallback_depth_clear(RendererState* r) {
    if (!r->fallback_depth || r->fallback_depth_cleared || !gpu_in_frame()) return;
    // A new target's depth is undefined until a pass writes it, and nothing draws into this one:
    // readers must find the far depth, which is 0 with the renderer's reversed depth.
    GpuPassDesc p = {};
    p.render_target = r->fallback_depth;
    p.clear_depth = 0.0f;
    gpu_begin_pass(&p);
    gpu_end_pass();
    r->fallback_depth_cleared = 1;
}

void renderer_fallback_depth_release(RendererState* r) {
    if (r->fallback_depth) gpu_destroy_render_target(r->fallback_depth);
    r->fallback_depth = 0;
}

GpuTexture renderer_fallback_depth(const RendererState* r) {
    return r->fallback_depth ? gpu_get_render_target_depth(r->fallback_depth) : 0;
}

// Tries the opaque copy, then the published depth, then the 1x1 fallback. The copy comes first
// because transparent surfaces may go on writing the published one. The result is 0 only when the
// fallback is missing too.
GpuTexture renderer_scene_depth(RendererState* r) {
    if (r->opaque_depth_copy_active && r->opaque_depth_copy) return gpu_get_render_target_depth(r->opaque_depth_copy);
    GpuRenderTarget published = renderer_pipeline_output(r, 0);  // RENDERER_RESOURCE_DEPTH
    GpuTexture depth = published ? gpu_get_render_target_depth(published) : 0;
    return depth ? depth : renderer_fallback_depth(r);
}

GpuTexture renderer_scene_depth_for(RendererState* r, u32 phase) {
    // The resolve comes before the lookup, so the depth handed out is ready for this phase. Phases
    // where no depth read is reported skip that cost.
    if (renderer_phase_reads_depth(r, phase)) renderer_resolve_depth(r);
    return renderer_scene_depth(r);
}

void renderer_scene_copy_init(RendererState* r) {
    // Set before the early returns, so it can be 1 with no copy pipeline behind it;
    // renderer_scene_color_copy tests both.
    r->scene_color_copy = r->desc.scene_color_copy_enabled ? 1 : 0;
    if (!gpu_has_device() || !r->main_pipeline || renderer_output_mode(r) != RENDERER_OUTPUT_FULL) return;
    GpuPipelineDesc d;
    if (!renderer_builtin_pipeline_desc("blit_simple", &d)) return;
    // The format has to match the one renderer_scene_color_copy gives its target, or the pipeline
    // could not draw into it.
    renderer_fullscreen_desc(&d, GPU_TEXTURE_FORMAT_R11G11B10F);
    // Stereo: one draw copies both views, layer to layer.
    if (r->view_count >= 2 && !gpu_pipeline_desc_set_view_count(&d, r->view_count)) {
        QV_LOG_ERROR("rendering",
                     "renderer_init: blit_simple has no multiview twin; the stereo scene-colour copy is unavailable");
        return;
    }
    r->scene_copy_pipeline = gpu_make_pipeline(&d);
}

void renderer_scene_copy_release(RendererState* r) {
    if (r->scene_copy_pipeline) gpu_destroy_pipeline(r->scene_copy_pipeline);
    if (r->opaque_depth_copy) gpu_destroy_render_target(r->opaque_depth_copy);
    r->scene_copy_pipeline = 0;
    r->opaque_depth_copy = 0;
    r->opaque_depth_copy_active = 0;
    // Only forgotten, not destroyed: it came from renderer_transient_target, unlike the two
    // handles above, which are destroyed here.
    r->scene_color_target = 0;
}

GpuRenderTarget renderer_scene_color_copy(RendererState* r) {
    // Cleared on entry so that a frame without a copy leaves 0 behind and renderer_scene_copy_draw
    // does nothing.
    r->scene_color_target = 0;
    if (!r->scene_color_copy || !r->scene_copy_pipeline) return 0;
    // The copy is skipped when there are no transparent draws and no feature that samples the
    // colour while recording them.
    if (!renderer_transparent_count(r) && !hdr_color_read_by_transparent_feature(r)) return 0;
    // A scale of 0 or less means 0.5, and one above 1 is cut to 1. Sizes truncate: at 0.5, 1921 x
    // 1 gives 960 x 0, and the height is then raised to 1.
    f32 scale = r->desc.scene_color_copy_scale > 0.0f ? r->desc.scene_color_copy_scale : 0.5f;
    if (scale > 1.0f) scale = 1.0f;
    RendererTransientDesc t = {};
    t.width = (u32)((f32)r->render_width * scale);
    t.height = (u32)((f32)r->render_height * scale);
    if (!t.width) t.width = 1;
    if (!t.height) t.height = 1;
    t.format = GPU_TEXTURE_FORMAT_R11G11B10F;
    t.views = r->view_count >= 2 && renderer_output_mode(r) != RENDERER_OUTPUT_TILE ? r->view_count : 0;
    t.label = "renderer: scene color copy";
    r->scene_color_target = renderer_transient_target(r, &t);
    return r->scene_color_target;
}

// Begins no pass itself, so the caller has to have one open on scene_color_target. The uniform
// block carries the size of one texel of the copy, 1/960 and 1/540 for a 960 x 540 target, which
// is why a zero size returns early.
void renderer_scene_copy_draw(RendererState* r, GpuTexture source) {
    GpuTexture copy = r->scene_color_target ? gpu_get_render_target_color(r->scene_color_target, 0) : 0;
    GpuTextureInfo info = {};
    if (!copy || !source || !gpu_get_texture_info(copy, &info) || !info.width || !info.height) return;
    const f32 block[4] = {1.0f / (f32)info.width, 1.0f / (f32)info.height, 0.0f, 0.0f};
    gpu_apply_pipeline(r->scene_copy_pipeline);
    gpu_apply_uniform_data(0, block, sizeof block);
    GpuBindings b = {};
    b.texture_count = 1;
    b.textures[0] = gpu_handle32(source);
    if (gpu_apply_bindings(&b)) gpu_draw(3, 1);
}

void renderer_opaque_depth_copy_update(RendererState* r) {
    // Starts at off, so each early return sends readers to the published depth, while a target
    // already made can stay for a later frame.
    r->opaque_depth_copy_active = 0;
    const RendererFrameLists* f = r->frame_lists;
    if (!f || !f->needs_opaque_depth || renderer_output_mode(r) == RENDERER_OUTPUT_TILE) return;
    // Skipped unless a feature reads depth, a non-default final is set, stereo output carries
    // depth or transparent surfaces are drawn.
    if (!depth_read_by_feature(r) && default_final(r) && !stereo_output_depth(r) && !f->transparent_count) return;
    // A copy made before a render-size change would take a region of the wrong size from the
    // depth buffer: it is made again at the new size.
    GpuTextureInfo info = {};
    if (r->opaque_depth_copy &&
        (!gpu_get_texture_info(gpu_get_render_target_depth(r->opaque_depth_copy), &info) ||
         info.width != at_least_1(r->render_width) || info.height != at_least_1(r->render_height))) {
        gpu_destroy_render_target(r->opaque_depth_copy);
        r->opaque_depth_copy = 0;
    }
    if (!r->opaque_depth_copy) {
        if (!gpu_has_device()) return;
        GpuRenderTargetDesc d = {};
        d.label = "renderer: opaque depth copy";
        d.width = at_least_1(r->render_width);
        d.height = at_least_1(r->render_height);
        d.depth_only = 1;
        d.needs_depth = 1;
        d.depth_format = main_depth_format(r);
        d.sample_count = 1;
        d.mip_levels = 1;
        d.view_count = r->view_count >= 2 ? r->view_count : 0;
        r->opaque_depth_copy = gpu_make_render_target(&d);
    }
    r->opaque_depth_copy_active = r->opaque_depth_copy ? 1u : 0u;
}

// Writes texture indices at fixed byte offsets of the scene constants: colour at 272, depth at
// 276. It also requests the colour copy, so it has to run before renderer_scene_copy_draw, and
// after renderer_opaque_depth_copy_update has settled which depth is read.
void renderer_scene_texture_words(RendererState* r, u8* sc) {
    u32 colour = RENDERER_NO_TEXTURE_INDEX, depth;
    bool tile = renderer_output_mode(r) != RENDERER_OUTPUT_FULL;
    if (GpuRenderTarget copy = renderer_scene_color_copy(r))
        if (GpuTexture t = gpu_get_render_target_color(copy, 0)) colour = renderer_view_texture_index(r, t);
    if (tile) {
        depth = texture_index(r->output_target ? gpu_get_render_target_depth(r->output_target) : 0, r->view_count >= 2);
        const u32 one = 1;
        // Written only on this branch; the FULL branches leave those four bytes as they were.
        memcpy(sc + 328, &one, 4);
    } else if (r->view_count >= 2) {
        // Stereo: the views' layers of the opaque depth copy when the frame keeps one, else of the
        // published depth, else of the output's.
        GpuRenderTarget published = renderer_pipeline_output(r, 0);
        GpuRenderTarget from = published ? published : r->output_target;
        if (r->opaque_depth_copy_active && r->opaque_depth_copy) from = r->opaque_depth_copy;
        // Unlike the mono path, this one has no fallback depth: with no target to read, the word
        // becomes RENDERER_NO_TEXTURE_INDEX.
        depth = texture_index(from ? gpu_get_render_target_depth(from) : 0, true);
    } else {
        depth = texture_index(renderer_scene_depth(r), false);
    }
    // memcpy is used because sc is a plain byte pointer with no promised alignment for a u32.
    memcpy(sc + 272, &colour, 4);
    memcpy(sc + 276, &depth, 4);
}
