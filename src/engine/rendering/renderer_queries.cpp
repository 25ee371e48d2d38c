// renderer_queries.cpp: lights, exposure, sizes, mirrored scales and the pipeline bit.
#include "engine/rendering/renderer_queries.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_shadows.h"

f32 exposure_from_ev100(f32 ev100) {
    return 0.8333333f / exp2f(ev100);
}

f32 renderer_exposure(const RendererState* r) {
    return exposure_from_ev100(r->exposure_ev100);
}

bool scale_is_mirrored(const f32 scale[3]) {
    f32 p = scale[0] * scale[1] * scale[2];
    return !(p >= 0.0f);
}

u8 renderer_pipeline_bit(const RendererState* r) {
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

RendererSunDisk renderer_sun_disk(RendererState* r) {
    RendererSunDisk out = {};
    RendererMainLight l = renderer_main_light(r);
    if (!l.present) return out;
    out.present = 1;
    memcpy(out.direction, l.direction, 12);
    // The frame colour is the linear colour as set (no light-source feature tints it); the frame
    // intensity x pi is the intensity x exposure.
    memcpy(out.color, l.color, 12);
    out.intensity = l.intensity * renderer_exposure(r);
    return out;
}

i32 renderer_render_path(const RendererState* r) {
    return (i32)r->render_mode;
}

void renderer_resolve_size(RendererState* r, u32* width, u32* height) {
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
