// renderer_accessors.cpp: the renderer's small accessors (camera, jitter, final pass, targets,
// the frame's depth textures and view record).
#include "engine/rendering/renderer_accessors.h"

#include <string.h>

#include "engine/rendering/internal/renderer_final_internal.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_models.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_scene_textures.h"
#include "engine/rendering/renderer_shadows.h"

u32 renderer_camera_override_active(const RendererState* r) {
    return r->camera_override;
}

void renderer_clear_camera_override(RendererState* r) {
    r->camera_override = 0;
}

// Only own_camera and the flag change. begin_camera is left alone, so clearing the flag is enough
// to fall back to it.
void renderer_set_camera_override(RendererState* r, const Camera* camera) {
    r->own_camera = *camera;
    r->camera_override = 1;
}

// Chooses by the flag at the moment of the call and copies the whole camera into the caller's
// storage. It returns that same pointer, so the call can sit inside an expression.
Camera* renderer_get_camera(Camera* out, const RendererState* r) {
    *out = r->camera_override ? r->own_camera : r->begin_camera;
    return out;
}

void renderer_get_jitter(const RendererState* r, f32* x, f32* y) {
    *x = r->jitter[0];
    *y = r->jitter[1];
}

MaterialHandle renderer_final_material(RendererState* r) {
    return renderer_final_state(r)->default_final;
}

GpuPipeline renderer_final_material_pipeline(RendererState* r) {
    MaterialHandle current = renderer_final_state(r)->current;
    // The handle must pass the live test before it is turned into a row, since the row is found
    // from the handle.
    if (!renderer_final_material_live(r, current)) return 0;
    return renderer_final_pipeline(r, renderer_final_material_row(r, current));
}

bool renderer_final_custom(RendererState* r) {
    static const u32 after_resolve[3] = {RENDERER_PHASE_AFTER_RESOLVE, RENDERER_PHASE_OVERLAY,
                                         RENDERER_PHASE_BEFORE_RESOLVE};
    for (u32 i = 0; i < r->feature_count; i++) {
        const RendererFeatureSlot* s = &r->feature_slots[i];
        // A slot counts only when it is live, active and declares the depth bit in its reads mask;
        // slots failing one of these are passed over.
        if (!s->live || !s->active || !(s->reads & RENDERER_RESOURCE_DEPTH)) continue;
        for (u32 phase : after_resolve)
            if (s->record[phase]) return true;
    }
    const RendererFinalState* f = renderer_final_state(r);
    // Reached only when no feature matched. This compares handles and does not ask whether the
    // current one is live.
    return f->current != f->default_final;
}

GpuRenderTarget renderer_hdr_color_target(RendererState* r) {
    // The resource constant is a bit mask while the lookup wants a bit number, so the trailing
    // zeros are counted: a mask of 8 (binary 1000) gives 3. The mask must not be zero, for which
    // the builtin's result is undefined.
    return renderer_pipeline_output(r, (u32)__builtin_ctz(RENDERER_RESOURCE_HDR_COLOR));  // by bit index
}

u32 renderer_max_view_count(const RendererState*) {
    return gpu_max_view_count();
}

GpuTexture renderer_shadow_atlas_depth(RendererState* r) {
    const RendererShadowState* s = r->shadow;
    // An atlas handle whose upper 32 bits are zero is treated as no atlas: 0x0000000000000005
    // returns 0 here, while 0x0000000100000005 goes on to the depth lookup.
    if (!r->desc.shadows_enabled || !s || !(s->provider.atlas >> 32)) return 0;
    return gpu_get_render_target_depth(s->provider.atlas);
}

u32 renderer_scene_depth_index(const RendererState* r) {
    u32 index = RENDERER_NO_TEXTURE_INDEX;
    // The offset 276 has to match where preparation writes the index in the scene constants, so a
    // change to that layout must change this line too. Without frame lists the index keeps its
    // initial no-texture value.
    if (r->frame_lists) memcpy(&index, r->frame_lists->scene_constants + 276, 4);  // written at preparation
    return index;
}

GpuTexture renderer_frame_depth_texture(RendererState* r) {
    if (r->output_mode == RENDERER_OUTPUT_TILE && r->output_target)
        return gpu_get_render_target_depth(r->output_target);
    return renderer_scene_depth(r);
}

RendererViewParams* renderer_view_block_for_write(RendererState* r) {
    if (!r->frame_lists) return nullptr;
    // The flag is raised when the pointer is handed out, before the caller has written anything,
    // so asking for the block marks the constants dirty even if nothing is then changed.
    r->frame_lists->scene_constants_dirty = 1;
    return &r->frame_lists->view_block;
}

u32 renderer_bucket_count(const RendererState* r) {
    return r ? r->buckets.count : 0u;
}

u64 renderer_create_model(RendererState* r, const RendererModelEntry* entries, u32 count) {
    return create_model(r, entries, count, 0);
}

u64 renderer_create_model_flagged(RendererState* r, const RendererModelEntry* entries, u32 count) {
    return create_model(r, entries, count, 1);
}
