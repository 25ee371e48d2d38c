#version 450
// taa: one jittered frame blended into the reprojected history at the render size.
//
// Design notes (the formulas we chose):
// - Reprojection: the motion vectors hold this frame's NDC position minus the previous frame's;
//   the history is read bilinearly at uv + (-0.5, 0.5) x motion (the same convention the hardware
//   path states as its motion-vector scale). Off-screen history is dropped.
// - History rectification: variance clipping in the 3 x 3 neighbourhood of the current frame,
//   the box mean +- clip_gamma (1.5) x standard deviation, intersected with the neighbourhood's
//   min/max. The history is first rescaled by the exposure ratio (it was pre-exposed with the
//   previous frame's exposure).
// - Blend factor: blend_min (1/32) for static pixels, growing to blend_max (1/8) with the motion
//   length in uv past motion_floor (0.005) times motion_scale (64): moving pixels follow faster.
// - Anti-flicker: both samples weighted by 1 / (1 + luma_weight x luminance) before the blend, so
//   a lone bright sample cannot dominate the history.
// - Reset (first frame after a clear): the current colour as it is.
#extension GL_EXT_samplerless_texture_functions : require
#ifdef QV_MULTIVIEW
#extension GL_EXT_multiview : require
#endif

#include "qv_fullscreen.glsl"

#ifdef QV_FRAGMENT
layout(set = 0, binding = 0, std140) uniform _TaaParams {
    float reset;
    float blend_min;
    float blend_max;
    float clip_gamma;
    float luma_weight;
    float motion_scale;
    float motion_floor;
    float exposure_ratio;
    uint jitter_index;
};
layout(set = 0, binding = 96) uniform sampler linear_clamp;
#ifdef QV_MULTIVIEW
layout(set = 2, binding = 32) uniform texture2DArray colour_tex;
layout(set = 2, binding = 33) uniform texture2DArray history_tex;
layout(set = 2, binding = 34) uniform texture2DArray motion_tex;
layout(set = 2, binding = 35) uniform texture2DArray depth_tex;
layout(set = 2, binding = 36) uniform texture2DArray frame_tex;
#define FETCH(t, p) texelFetch(t, ivec3(p, int(gl_ViewIndex)), 0)
#define HISTORY(uv) textureLod(sampler2DArray(history_tex, linear_clamp), vec3(uv, float(gl_ViewIndex)), 0.0)
#define SIZE(t) textureSize(t, 0).xy
#else
layout(set = 2, binding = 32) uniform texture2D colour_tex;
layout(set = 2, binding = 33) uniform texture2D history_tex;
layout(set = 2, binding = 34) uniform texture2D motion_tex;
layout(set = 2, binding = 35) uniform texture2D depth_tex;
layout(set = 2, binding = 36) uniform texture2D frame_tex;
#define FETCH(t, p) texelFetch(t, p, 0)
#define HISTORY(uv) textureLod(sampler2D(history_tex, linear_clamp), uv, 0.0)
#define SIZE(t) textureSize(t, 0)
#endif
layout(location = 0) out vec4 out_color;

float luma(vec3 c) {
    return dot(c, vec3(0.2126729, 0.7151522, 0.0721750));
}

void main() {
    ivec2 size = SIZE(colour_tex);
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec3 c = FETCH(colour_tex, p).rgb;
    if (reset > 0.5) {
        out_color = vec4(c, 1.0);
        return;
    }
    vec3 m1 = vec3(0.0), m2 = vec3(0.0), lo = c, hi = c;
    for (int y = -1; y <= 1; y++)
        for (int x = -1; x <= 1; x++) {
            vec3 n = FETCH(colour_tex, clamp(p + ivec2(x, y), ivec2(0), size - 1)).rgb;
            m1 += n;
            m2 += n * n;
            lo = min(lo, n);
            hi = max(hi, n);
        }
    vec3 mean = m1 / 9.0;
    vec3 sigma = sqrt(max(m2 / 9.0 - mean * mean, vec3(0.0)));
    vec3 box_lo = max(mean - clip_gamma * sigma, lo), box_hi = min(mean + clip_gamma * sigma, hi);

    vec2 motion = FETCH(motion_tex, p).xy;
    vec2 uv = (vec2(p) + 0.5) / vec2(size) + vec2(-0.5, 0.5) * motion;
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) {
        out_color = vec4(c, 1.0);
        return;
    }
    vec3 h = clamp(HISTORY(uv).rgb * exposure_ratio, box_lo, box_hi);
    float moved = length(0.5 * motion);
    float alpha = mix(blend_min, blend_max, clamp((moved - motion_floor) * motion_scale, 0.0, 1.0));
    float wc = alpha / (1.0 + luma_weight * luma(c));
    float wh = (1.0 - alpha) / (1.0 + luma_weight * luma(h));
    out_color = vec4((c * wc + h * wh) / (wc + wh), 1.0);
}
#endif
