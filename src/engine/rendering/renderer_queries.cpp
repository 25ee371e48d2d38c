// renderer_queries.cpp: lights, exposure, sizes, mirrored scales, the pipeline bit and the
// configuration in force.
#include "engine/rendering/renderer_queries.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "engine/gpu/gpu.h"
#include "engine/rendering/blendshapes.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_shadows.h"
#include "engine/rendering/renderer_transforms.h"

// Where the frame lighting writes in the scene constants.
#define SCENE_EXPOSURE_OFFSET 304u
// Light records lie 32 bytes apart from here, and the ambient values begin 128 bytes later, so
// there is room for four records.
#define SCENE_LIGHTS_OFFSET 496u
#define SCENE_AMBIENT_OFFSET 624u

// fminf returns its other argument for a NaN, so NaN as well as positive infinity becomes FLT_MAX
// and neither reaches the shader constants.
f32 exposure_finite(f32 v) {
    return fminf(v, FLT_MAX);
}

// For a very negative EV100 exp2f underflows to 0; the tiny floor keeps the division in the frame
// lighting from dividing by zero.
f32 exposure_ev100_scale(f32 ev100) {
    return fmaxf(exp2f(ev100), FLT_TRUE_MIN);
}

// EV100 0 gives about 0.833 and EV100 3 about 0.104, since each step halves the exposure. An
// underflowed power divides to infinity and is capped.
f32 exposure_from_ev100(f32 ev100) {
    return exposure_finite(0.8333333f / exp2f(ev100));
}

f32 exposure_ratio(f32 current, f32 previous) {
    // Written as a negation so that a NaN previous exposure also gives the neutral ratio, as zero
    // and negative ones do.
    if (!(previous > 0.0f)) return 1.0f;
    f32 ratio = current / previous;
    return ratio == ratio ? exposure_finite(ratio) : 1.0f;
}

f32 renderer_exposure(const RendererState* r) {
    return exposure_from_ev100(r->exposure_ev100);
}

bool scale_is_mirrored(const f32 scale[3]) {
    f32 p = scale[0] * scale[1] * scale[2];
    // One or three negative axes mirror, while two cancel out: (-1, -1, 1) has product 1. A zero
    // scale is not mirrored, but a NaN product is.
    return !(p >= 0.0f);
}

u8 renderer_pipeline_bit(const RendererState* r) {
    // An empty view mask falls back to bit 0, so a result of zero needs a mask with no bit among
    // its lowest eight.
    return (u8)(r->view_mask ? r->view_mask : 1u);
}

u8 renderer_view_layer_mask(const RendererState* r) {
    return renderer_pipeline_bit(r);
}

RendererMainLight renderer_main_light(RendererState* r) {
    RendererMainLight out = {};
    const RendererLightRecord* l = renderer_directional_light(r, 0);
    if (!l) return out;
    out.present = 1;
    memcpy(out.direction, l->direction, 12);
    memcpy(out.color, l->color, 12);
    out.intensity = l->intensity;
    return out;
}

// Reads the tint that renderer_frame_main_light left for this frame, so that call has to come
// first. With no directional light everything stays zero, including present.
RendererSunDisk renderer_sun_disk(RendererState* r) {
    RendererSunDisk out = {};
    RendererMainLight l = renderer_main_light(r);
    if (!l.present) return out;
    out.present = 1;
    memcpy(out.direction, l.direction, 12);
    // The frame colour is the linear colour as set times the main light source's factors of this
    // frame; the frame intensity x pi is the intensity x exposure.
    for (u32 c = 0; c < 3; c++) out.color[c] = r->main_light_tinted ? l.color[c] * r->main_light_tint[c] : l.color[c];
    out.intensity = l.intensity * renderer_exposure(r);
    return out;
}

void renderer_frame_main_light(RendererState* r) {
    // Cleared first, so every early return below leaves the light untinted instead of reusing the
    // last frame's factors.
    r->main_light_tinted = 0;
    if (!r->main_light_fn) return;
    const RendererFeatureSlot* s = renderer_feature_slot(r, r->main_light_feature);
    if (!s || !s->active) return;
    RendererMainLight l = renderer_main_light(r);
    if (!l.present) return;
    // Starting at 1 leaves the colour unchanged in any channel the callback does not write.
    f32 factors[3] = {1.0f, 1.0f, 1.0f};
    r->main_light_fn(r, r->main_light_user, &l, &r->camera, factors);
    memcpy(r->main_light_tint, factors, sizeof factors);
    r->main_light_tinted = 1;
}

void renderer_frame_lighting(RendererState* r) {
    // Must run before the light loop, which reads the tint it stores. It also runs when there are
    // no frame lists, so the sun disk still gets its tint.
    renderer_frame_main_light(r);
    RendererFrameLists* f = r->frame_lists;
    if (!f) return;
    u8* sc = f->scene_constants;
    const f32 k = exposure_ev100_scale(r->exposure_ev100);
    const f32 exposure = exposure_from_ev100(r->exposure_ev100);
    memcpy(sc + SCENE_EXPOSURE_OFFSET, &exposure, 4);
    for (u32 i = 0; i < f->lights_as_set_count && i < RENDERER_MAX_DIRECTIONAL_LIGHTS; i++) {
        RendererLightRecord rec;
        // Works on a copy of the light as set. Tinting the stored record would multiply the
        // factors in again on each call.
        memcpy(&rec, f->lights_as_set[i], sizeof rec);
        if (i == 0 && r->main_light_tinted)
            for (u32 c = 0; c < 3; c++) rec.color[c] *= r->main_light_tint[c];
        // intensity / (1.2 pi 2^EV100): exposed, so a light of intensity pi / exposure gives 1.
        rec.intensity = exposure_finite(rec.intensity * 0.26525822f / k);
        memcpy(sc + SCENE_LIGHTS_OFFSET + 32 * i, &rec, sizeof rec);
    }
    memcpy(sc + SCENE_AMBIENT_OFFSET, r->ambient_color, 12);
    const f32 ambient = exposure_finite(r->ambient_intensity * exposure);
    memcpy(sc + SCENE_AMBIENT_OFFSET + 12, &ambient, 4);
    // Marks the block as changed after the last write into it.
    f->scene_constants_dirty = 1;
}

i32 renderer_render_path(const RendererState* r) {
    return (i32)r->render_mode;
}

void renderer_resolve_size(RendererState* r, u32* width, u32* height) {
    // A pending resize is applied before the sizes are read, which is why this query needs a
    // mutable renderer. In TAAU mode the result is display size times pixel ratio, cut to whole
    // pixels: 1281 x 1.5 gives 1921.
    renderer_apply_resize(r);
    bool taau = r->render_mode == QV_RENDERER_MODE_TAAU;
    u32 w = taau ? (u32)((f32)r->display_width * r->pixel_ratio) : r->render_width;
    u32 h = taau ? (u32)((f32)r->display_height * r->pixel_ratio) : r->render_height;
    if (width) *width = w;
    if (height) *height = h;
}

void renderer_frame_pipeline_query(RendererState*, u32 key, u32 out[RENDERER_PIPELINE_QUERY_WORDS]) {
    memset(out, 0, RENDERER_PIPELINE_QUERY_WORDS * 4);
    out[0] = key;
}

bool renderer_uses_taau(const RendererState* r) {
    return r->render_mode == QV_RENDERER_MODE_TAAU;
}

bool renderer_temporal_upscale_enabled(const RendererState* r) {
    return r->desc.upscale != 0;
}

u32 renderer_upscale_mode(const RendererState* r) {
    return r->upscale_mode;
}

u32 renderer_supported_sample_counts(const RendererState* r) {
    // Outside forward mode only bit 0 is reported; in forward mode that bit is added to whatever
    // the GPU supports, so the mask is never empty.
    if (r->render_mode != QV_RENDERER_MODE_FORWARD) return 1;
    return gpu_supported_sample_count_mask() | 1u;
}

bool renderer_has_jitter_source(const RendererState* r) {
    return r->jitter_fn != nullptr;
}

// While a switch is being prepared the pending value is returned, so work done for it matches the
// coming configuration, not the committed one.
u32 renderer_effective_depth_prepass(const RendererState* r) {
    return r->switch_preparing ? r->pending_config.depth_prepass : r->committed_depth_prepass;
}

u32 renderer_effective_prepass_variant(const RendererState* r) {
    return r->switch_preparing ? r->pending_config.depth_primed : r->committed_depth_primed;
}

u32 renderer_bone_half_current(const RendererState* r) {
    return renderer_transform_base(r);
}

u32 renderer_bone_half_previous(const RendererState* r) {
    return renderer_prev_transform_base(r);
}

u64 renderer_blendshape_weights_buffer(RendererState* r) {
    // Without blend shapes the neutral buffer stands in, and the two base queries below return 0
    // to match, so a caller can bind it without a special case.
    return r->blendshapes ? blendshapes_weights_buffer(r->blendshapes) : r->neutral_storage;
}

u32 renderer_blendshape_half_current(const RendererState* r) {
    return r->blendshapes ? blendshapes_weights_base(r->blendshapes) : 0;
}

u32 renderer_blendshape_half_previous(const RendererState* r) {
    return r->blendshapes ? blendshapes_prev_weights_base(r->blendshapes) : 0;
}

u32 renderer_texture_dimension_of_kind(u32 kind) {
    switch (kind) {
    case 1: return 3;  // cube
    case 2: return 1;  // 2D array
    case 3: return 2;  // 3D
    default: return 0;
    }
}

u32 renderer_kind_passthrough(u32 value) {
    return value >= 1 && value <= 4 ? value : 0;
}

u64 renderer_layout_hash_kind4(const RendererPassLayout* layout) {
    return renderer_pass_layout_hash(layout, 4);
}

u32 renderer_null_query(void) {
    return 0;
}
