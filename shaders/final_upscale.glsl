#version 450
// final_upscale: the upscale pass after a split final, at output resolution: the graded 8-bit
// image read bilinearly (QV_UPSCALE_GSR1: with an edge-directed four-tap refinement), then grain
// and dither added at output resolution.
#extension GL_EXT_scalar_block_layout : require

#include "qv_fullscreen.glsl"

#ifdef QV_FRAGMENT
layout(set = 0, binding = 0, scalar) uniform _UpscaleParams {
    vec2 inv_source_size;
    vec2 source_size;
    vec2 output_size;
    float grain;
    float dither;
    float time;
    float pad[3];
};
layout(set = 2, binding = 32) uniform texture2D source;
layout(set = 0, binding = 96) uniform sampler linear_clamp;
layout(location = 0) out vec4 out_color;

#include "qv_final_filters.glsl"

void main() {
    vec2 uv = gl_FragCoord.xy / output_size;
    vec3 c = textureLod(sampler2D(source, linear_clamp), uv, 0.0).rgb;
#ifdef QV_UPSCALE_GSR1
    // Sharpen along the strongest gradient: the bilinear result pulled towards the nearer of the
    // two texels across the edge, limited to their range.
    vec2 t = inv_source_size;
    vec3 l = textureLod(sampler2D(source, linear_clamp), uv - vec2(t.x, 0.0), 0.0).rgb;
    vec3 r = textureLod(sampler2D(source, linear_clamp), uv + vec2(t.x, 0.0), 0.0).rgb;
    vec3 u = textureLod(sampler2D(source, linear_clamp), uv - vec2(0.0, t.y), 0.0).rgb;
    vec3 d = textureLod(sampler2D(source, linear_clamp), uv + vec2(0.0, t.y), 0.0).rgb;
    vec3 lo = min(min(l, r), min(u, d)), hi = max(max(l, r), max(u, d));
    c = clamp(c + (c - 0.25 * (l + r + u + d)) * 0.5, lo, hi);
#endif
    out_color = vec4(qv_grain_dither(c, grain, dither, time), 1.0);
}
#endif
