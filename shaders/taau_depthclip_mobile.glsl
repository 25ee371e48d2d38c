#version 450
// taau_depthclip_mobile: the mobile variant's depth clip as a raster pass at the render size
// (qv_taau.glsl has the formulas; the compute form is taau_depthclip). Colour 0 {HDR colour,
// disoccluded} (RGBA16F), colour 1 {reactive, disoccluded, frames / 32} (RGBA8): the frame count
// lives in the previous target's second colour in place of an R32F texture. The reactive mask is
// the renderer's second frame texture (its translucent draws' mask), at most 0.9.
#include "qv_fullscreen.glsl"

#ifdef QV_FRAGMENT
#include "qv_taau.glsl"
layout(set = 0, binding = 0, std140) uniform _TaauDepthClipMobileParams {
    vec4 view_params[2];  // near, far, sqrt(1 + tx^2 + ty^2), 0
    uvec4 sizes;          // render width, height, output width, height
    vec4 flags;           // reset, 0, 0, 0
};
layout(set = 1, binding = 32, std430) readonly buffer taau_recon_prev_depth {
    uint recon[];
};
layout(set = 2, binding = 32) uniform TAAU_TEXTURE colour_tex;
layout(set = 2, binding = 33) uniform TAAU_TEXTURE dilated_tex;
layout(set = 2, binding = 34) uniform TAAU_TEXTURE motion_tex;
layout(set = 2, binding = 35) uniform TAAU_TEXTURE frame_tex;
layout(set = 2, binding = 36) uniform TAAU_TEXTURE previous_dilated_tex;
layout(set = 2, binding = 37) uniform TAAU_TEXTURE previous_masks_tex;
layout(location = 0) out vec4 out_prepared;
layout(location = 1) out vec4 out_masks;

void main() {
    ivec2 size = ivec2(sizes.xy);
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec4 dil = TAAU_FETCH(dilated_tex, p, 0);
    vec2 uv = (vec2(p) + 0.5) / vec2(size);
    ivec2 q = ivec2(floor(taau_previous_uv(uv, dil.xy) * vec2(size)));
    bool inside = all(greaterThanEqual(q, ivec2(0))) && all(lessThan(q, size));
    float disoccluded = 1.0;
    float frames = 1.0;
    if (flags.x == 0.0 && inside) {
        float before = TAAU_FETCH(previous_dilated_tex, q, 0).z;
        float now = uintBitsToFloat(recon[uint(TAAU_LAYER) * uint(size.x * size.y) + uint(q.y * size.x + q.x)]);
        disoccluded = taau_disoccluded(before, now, dil.z);
        float was = floor(TAAU_FETCH(previous_masks_tex, q, 0).b * 32.0 + 0.5);
        if (disoccluded == 0.0) frames = min(was + 1.0, 32.0);
    }
    ivec2 fp = clamp(p, ivec2(0), TAAU_TEXTURE_SIZE(frame_tex, 0) - 1);
    float reactive = min(max(TAAU_FETCH(frame_tex, fp, 0).r, 0.0), 0.9);
    out_prepared = vec4(TAAU_FETCH(colour_tex, p, 0).rgb, disoccluded);
    out_masks = vec4(reactive, disoccluded, frames / 32.0, 0.0);
}
#endif
