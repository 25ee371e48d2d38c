#version 450
// ssr_downsample: the half-size inputs of the trace: level 0 of the Hi-Z (the closest of the 2 x 2
// full-size depths, qv_ssr_pass.glsl) and the normal of that closest pixel with its smoothness.

#ifdef QV_COMPUTE
#extension GL_EXT_control_flow_attributes : require
layout(local_size_x = 8, local_size_y = 8) in;
#include "qv_ssr_pass.glsl"
layout(set = 0, binding = 0, std140) uniform _SsrDownsampleParams {
    uvec2 size;
    uvec2 full_size;
    uint normals_signed;
    uint has_smoothness;
    float band_min;
    uint pad;
};
layout(set = 2, binding = 32) uniform texture2D depth_tex;
layout(set = 2, binding = 33) uniform texture2D normal_tex;
layout(set = 2, binding = 34) uniform texture2D smoothness_tex;
layout(set = 2, binding = 96) uniform sampler nearest_clamp;
layout(set = 0, binding = 64, r32f) uniform writeonly image2D out_depth;
layout(set = 0, binding = 65, rgba8) uniform writeonly image2D out_normal;

// Each invocation makes a 2 x 2 block of half-size texels, each one's four depths by one gather.
void main() {
    ivec2 p0 = ivec2(gl_GlobalInvocationID.xy) * 2;
    if (p0.x >= int(size.x) || p0.y >= int(size.y)) return;
    ivec2 last = ivec2(full_size) - 1;
    [[unroll]] for (int j = 0; j < 4; j++) {
        ivec2 p = p0 + ivec2(j & 1, j >> 1);
        vec4 g = textureGather(sampler2D(depth_tex, nearest_clamp), vec2(p * 2 + 1) / vec2(full_size));
        float best = -1.0;
        ivec2 at = min(p * 2, last);
        [[unroll]] for (int i = 0; i < 4; i++) {
            float d = g[ssr_gather_lane[i]];
            if (d > best) best = d, at = min(p * 2 + ivec2(i & 1, i >> 1), last);
        }
        vec2 rg = texelFetch(normal_tex, at, 0).rg;
        if (normals_signed != 0u) rg = rg == vec2(0.0) ? rg : rg * 0.5 + 0.5;
        float smoothness = has_smoothness != 0u ? texelFetch(smoothness_tex, at, 0).r : 1.0;
        if (p.x < int(size.x) && p.y < int(size.y)) {
            imageStore(out_depth, p, vec4(max(best, 0.0)));
            imageStore(out_normal, p, vec4(rg, 0.0, smoothness));
        }
    }
}
#endif
