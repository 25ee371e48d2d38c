#version 450
// ssr_composite: the output from the chain: each pixel reads the chain at the level its
// roughness asks for, r = 1 - smoothness (0 without a smoothness texture): level
// max_mip x clamp(r / roughness_cutoff, 0, 1) x clamp(trace length / 4, 0, 1) of its half-size
// texel (a reflection from close by stays sharp), blended between the two levels around it.

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#include "qv_ssr_pass.glsl"
layout(set = 0, binding = 0, std140) uniform _SsrCompositeParams {
    uvec2 size;
    uint has_smoothness;
    float max_mip;
    float roughness_cutoff;
    float band_min;
    uint pad0, pad1;
};
layout(set = 2, binding = 32) uniform texture2D trace_length;
layout(set = 2, binding = 33) uniform texture2D depth_tex;
layout(set = 2, binding = 34) uniform texture2D smoothness_tex;
layout(set = 2, binding = 35) uniform texture2D normal_tex;
layout(set = 2, binding = 36) uniform texture2D chain;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D out_color;

vec4 level(ivec2 p, int m) {
    return texelFetch(chain, min(p >> m, textureSize(chain, m) - 1), m);
}

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(size.x) || p.y >= int(size.y)) return;
    if (texelFetch(depth_tex, p, 0).r <= 0.0 || texelFetch(normal_tex, p, 0).rg == vec2(0.0)) {
        imageStore(out_color, p, vec4(0.0));
        return;
    }
    float r = has_smoothness != 0u ? 1.0 - texelFetch(smoothness_tex, p, 0).r : 0.0;
    // A mirror reads level 0 alone (the blend below would give it exactly), without its trace.
    if (r <= 0.0) {
        imageStore(out_color, p, level(p, 0));
        return;
    }
    ivec2 half_size = textureSize(trace_length, 0);
    float travelled = texelFetch(trace_length, min(p * half_size / ivec2(size), half_size - 1), 0).r;
    float m = max_mip * clamp(r / max(roughness_cutoff, 1e-4), 0.0, 1.0) * clamp(travelled / 4.0, 0.0, 1.0);
    int lo = int(floor(m));
    imageStore(out_color, p, mix(level(p, lo), level(p, min(lo + 1, int(max_mip))), m - float(lo)));
}
#endif
