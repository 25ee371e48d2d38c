// renderer_scene_textures.cpp: the scene depth, the fallback depth target and the texture words.
#include "engine/rendering/renderer_scene_textures.h"

#include <string.h>

#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_pipeline.h"

namespace {

u32 texture_index(GpuTexture t, bool array) {
    if (!t) return RENDERER_NO_TEXTURE_INDEX;
    return array ? gpu_get_texture_array_srv_index(t) : gpu_get_texture_srv_index(t);
}

}  // namespace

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
}

void renderer_fallback_depth_release(RendererState* r) {
    if (r->fallback_depth) gpu_destroy_render_target(r->fallback_depth);
    r->fallback_depth = 0;
}

GpuTexture renderer_fallback_depth(const RendererState* r) {
    return r->fallback_depth ? gpu_get_render_target_depth(r->fallback_depth) : 0;
}

GpuTexture renderer_scene_depth(RendererState* r) {
    GpuRenderTarget published = renderer_pipeline_output(r, 0);  // RENDERER_RESOURCE_DEPTH
    GpuTexture depth = published ? gpu_get_render_target_depth(published) : 0;
    return depth ? depth : renderer_fallback_depth(r);
}

void renderer_scene_texture_words(RendererState* r, u8* sc) {
    u32 colour = RENDERER_NO_TEXTURE_INDEX, depth;
    bool tile = renderer_output_mode(r) != RENDERER_OUTPUT_FULL;
    if (tile) {
        depth = texture_index(r->output_target ? gpu_get_render_target_depth(r->output_target) : 0, r->view_count >= 2);
        const u32 one = 1;
        memcpy(sc + 328, &one, 4);
    } else if (r->view_count >= 2) {
        // Stereo: the views' layers of the published depth, else of the output's.
        GpuRenderTarget published = renderer_pipeline_output(r, 0);
        GpuRenderTarget from = published ? published : r->output_target;
        depth = texture_index(from ? gpu_get_render_target_depth(from) : 0, true);
    } else {
        depth = texture_index(renderer_scene_depth(r), false);
    }
    memcpy(sc + 272, &colour, 4);
    memcpy(sc + 276, &depth, 4);
}
