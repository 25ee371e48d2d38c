#version 450
// ssr_resolve: the half-size reflections at full size: each full pixel the bilinear blend of the
// four half-size texels around it, each weighted by how close its depth (qv_ssr_pass.glsl) and
// normal lie to the full pixel's own; the nearest texel when none is close. Pixels without a
// surface get nothing (confidence 0).
//
// Each invocation resolves a 4 x 4 block of full pixels, its depths and folded normals read by
// gathers of 2 x 2 texels. When the full size is twice the half size the block's footprints lie
// in the 4 x 4 half-size texels from (block / 2) - 1 on, read once for the sixteen pixels (depths
// and normals by gathers, each normal unfolded once); other sizes resolve each pixel on its own.

#ifdef QV_COMPUTE
#extension GL_EXT_control_flow_attributes : require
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

// The pixel's half-size coordinates: its footprint's first texel and the bilinear fractions.
vec2 footprint(ivec2 f, out ivec2 b) {
    vec2 c = (vec2(f) + 0.5) * vec2(half_size) / vec2(full_size) - 0.5;
    b = ivec2(floor(c));
    return c - vec2(b);
}

// The blend of a pixel at depth d with normal n over its four taps (k: x = k & 1, y = k >> 1),
// `nearest` when none is close.
vec4 blend(float d, vec3 n, vec2 fr, vec4 td, vec3 tn[4], vec4 tc[4], vec4 nearest) {
    vec4 sum = vec4(0.0);
    float weight = 0.0;
    [[unroll]] for (int k = 0; k < 4; k++) {
        ivec2 o = ivec2(k & 1, k >> 1);
        float bw = (o.x == 1 ? fr.x : 1.0 - fr.x) * (o.y == 1 ? fr.y : 1.0 - fr.y);
        float w = bw * ssr_depth_weight(d, td[k]) * clamp(dot(n, tn[k]) * 4.0 - 3.0, 0.0, 1.0);
        sum += tc[k] * w;
        weight += w;
    }
    return weight > 1e-3 ? sum / weight : nearest;
}

// One pixel on its own.
vec4 resolve_alone(ivec2 f, float d, vec3 n) {
    ivec2 b, last = ivec2(half_size) - 1;
    vec2 fr = footprint(f, b);
    vec2 corner = vec2(b + 1) / vec2(half_size);
    vec4 gd = textureGather(sampler2D(depth_half, nearest_clamp), corner);
    vec4 gr = textureGather(sampler2D(normal_half, nearest_clamp), corner, 0);
    vec4 gg = textureGather(sampler2D(normal_half, nearest_clamp), corner, 1);
    vec4 td;
    vec3 tn[4];
    vec4 tc[4];
    [[unroll]] for (int k = 0; k < 4; k++) {
        td[k] = gd[ssr_gather_lane[k]];
        tn[k] = ssr_world_normal(vec2(gr[ssr_gather_lane[k]], gg[ssr_gather_lane[k]]));
        tc[k] = texelFetch(ssr_half, clamp(b + ivec2(k & 1, k >> 1), ivec2(0), last), 0);
    }
    vec2 c = vec2(b) + fr;
    return blend(d, n, fr, td, tn, tc, texelFetch(ssr_half, clamp(ivec2(round(c)), ivec2(0), last), 0));
}

// The depths and world normals (zero where no surface was drawn) of the 4 x 4 texels from
// `origin` on, row by row, clamped to the image's edge, by gathers of their 2 x 2 quarters.
void gather_block(texture2D depth, texture2D normal, ivec2 origin, ivec2 size, out float d[16], out vec3 n[16]) {
    [[unroll]] for (int q = 0; q < 4; q++) {
        ivec2 at = ivec2(q & 1, q >> 1) * 2;
        vec2 corner = vec2(origin + at + 1) / vec2(size);
        vec4 gd = textureGather(sampler2D(depth, nearest_clamp), corner);
        vec4 gr = textureGather(sampler2D(normal, nearest_clamp), corner, 0);
        vec4 gg = textureGather(sampler2D(normal, nearest_clamp), corner, 1);
        [[unroll]] for (int k = 0; k < 4; k++) {
            int i = at.x + (k & 1) + 4 * (at.y + (k >> 1));
            d[i] = gd[ssr_gather_lane[k]];
            n[i] = ssr_world_normal(vec2(gr[ssr_gather_lane[k]], gg[ssr_gather_lane[k]]));
        }
    }
}

void main() {
    ivec2 f0 = ivec2(gl_GlobalInvocationID.xy) * 4, size = ivec2(full_size);
    if (f0.x >= size.x || f0.y >= size.y) return;
    float d[16];
    vec3 n[16];
    gather_block(depth_tex, normal_tex, f0, size, d, n);
    bool any_surface = false;
    [[unroll]] for (int i = 0; i < 16; i++) any_surface = any_surface || (d[i] > 0.0 && n[i] != vec3(0.0));
    vec4 result[16];
    [[unroll]] for (int i = 0; i < 16; i++) result[i] = vec4(0.0);
    if (any_surface && full_size == half_size * 2u) {
        // Pixel x of the block (0..3) has its footprint's first texel at (x + 1) / 2 of the 4 x 4
        // and its nearest texel at 1 + x / 2 (likewise in y).
        ivec2 b0 = ivec2(gl_GlobalInvocationID.xy) * 2 - 1, last = ivec2(half_size) - 1;
        float hd[16];
        vec3 hn[16];
        vec4 hc[16];
        gather_block(depth_half, normal_half, b0, ivec2(half_size), hd, hn);
        [[unroll]] for (int j = 0; j < 16; j++)
            hc[j] = texelFetch(ssr_half, clamp(b0 + ivec2(j & 3, j >> 2), ivec2(0), last), 0);
        [[unroll]] for (int i = 0; i < 16; i++) {
            ivec2 x = ivec2(i & 3, i >> 2), b;
            vec2 fr = footprint(f0 + x, b);
            int at = (x.x + 1) / 2 + 4 * ((x.y + 1) / 2), near = 1 + x.x / 2 + 4 * (1 + x.y / 2);
            vec4 td = vec4(hd[at], hd[at + 1], hd[at + 4], hd[at + 5]);
            vec3 tn[4] = vec3[4](hn[at], hn[at + 1], hn[at + 4], hn[at + 5]);
            vec4 tc[4] = vec4[4](hc[at], hc[at + 1], hc[at + 4], hc[at + 5]);
            if (d[i] > 0.0 && n[i] != vec3(0.0)) result[i] = blend(d[i], n[i], fr, td, tn, tc, hc[near]);
        }
    } else if (any_surface) {
        [[unroll]] for (int i = 0; i < 16; i++)
            if (d[i] > 0.0 && n[i] != vec3(0.0)) result[i] = resolve_alone(f0 + ivec2(i & 3, i >> 2), d[i], n[i]);
    }
    [[unroll]] for (int i = 0; i < 16; i++) {
        ivec2 f = f0 + ivec2(i & 3, i >> 2);
        if (f.x < size.x && f.y < size.y) imageStore(out_color, f, result[i]);
    }
}
#endif
