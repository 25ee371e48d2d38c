#version 450
// ssr_resolve: the half-size reflections at full size: each full pixel the bilinear blend of the
// four half-size texels around it, each weighted by how close its depth (qv_ssr_pass.glsl) and
// normal lie to the full pixel's own; the nearest texel when none is close. Pixels without a
// surface get nothing (confidence 0).

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#include "qv_ssr_pass.glsl"
layout(set = 0, binding = 0, std140) uniform _SsrResolveParams {
    uvec2 full_size;
    uvec2 half_size;
    float band_min;
    uint pad0, pad1, pad2;
};
layout(set = 2, binding = 32) uniform texture2D depth_half;
layout(set = 2, binding = 33) uniform texture2D normal_half;
layout(set = 2, binding = 34) uniform texture2D ssr_half;
layout(set = 2, binding = 35) uniform texture2D depth_tex;
layout(set = 2, binding = 36) uniform texture2D normal_tex;
layout(set = 2, binding = 96) uniform sampler nearest_clamp;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D out_color;

void main() {
    ivec2 f = ivec2(gl_GlobalInvocationID.xy);
    if (f.x >= int(full_size.x) || f.y >= int(full_size.y)) return;
    float d = texelFetch(depth_tex, f, 0).r;
    vec3 n = ssr_world_normal(texelFetch(normal_tex, f, 0).rg);
    if (d <= 0.0 || n == vec3(0.0)) {
        imageStore(out_color, f, vec4(0.0));
        return;
    }
    vec2 c = (vec2(f) + 0.5) * vec2(half_size) / vec2(full_size) - 0.5;
    ivec2 b = ivec2(floor(c)), last = ivec2(half_size) - 1;
    vec2 fr = c - vec2(b);
    // The four texels' depths and folded normals by gathers about their shared corner (x (0, 1),
    // y (1, 1), z (1, 0), w (0, 0)); the sampler's clamp is the image's edge as below.
    vec2 corner = vec2(b + 1) / vec2(half_size);
    vec4 gd = textureGather(sampler2D(depth_half, nearest_clamp), corner);
    vec4 gr = textureGather(sampler2D(normal_half, nearest_clamp), corner, 0);
    vec4 gg = textureGather(sampler2D(normal_half, nearest_clamp), corner, 1);
    const int lane[4] = int[4](3, 2, 0, 1);  // tap k's component of a gather
    vec4 sum = vec4(0.0);
    float weight = 0.0;
    for (int k = 0; k < 4; k++) {
        ivec2 o = ivec2(k & 1, k >> 1), q = clamp(b + o, ivec2(0), last);
        float bw = (o.x == 1 ? fr.x : 1.0 - fr.x) * (o.y == 1 ? fr.y : 1.0 - fr.y);
        vec3 nq = ssr_world_normal(vec2(gr[lane[k]], gg[lane[k]]));
        float w = bw * ssr_depth_weight(d, gd[lane[k]]) * clamp(dot(n, nq) * 4.0 - 3.0, 0.0, 1.0);
        sum += texelFetch(ssr_half, q, 0) * w;
        weight += w;
    }
    vec4 result = weight > 1e-3 ? sum / weight : texelFetch(ssr_half, clamp(ivec2(round(c)), ivec2(0), last), 0);
    imageStore(out_color, f, result);
}
#endif
