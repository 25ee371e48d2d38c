// renderer_queries.cpp: exposure, mirrored scales and the pipeline bit.
#include "engine/rendering/renderer_queries.h"

#include <math.h>

#include "engine/rendering/renderer.h"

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
