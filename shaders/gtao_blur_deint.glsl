#version 450
// gtao_blur_deint: one edge-aware blur of the deinterleaved visibility within each quarter of the
// atlas: the texel with weight 1 and its four quarter neighbours each with weight
// blur_sharpness x their shared edge weight (qv_gtao.glsl), never across a quarter's border.

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#include "qv_gtao.glsl"
layout(set = 2, binding = 32) uniform texture2D ao_in;
layout(set = 2, binding = 33) uniform texture2D edges_in;
layout(set = 2, binding = 96) uniform sampler nearest_clamp;
layout(set = 0, binding = 64, rgba8) uniform writeonly image2D ao_out;

void main() {
    ivec2 a = ivec2(gl_GlobalInvocationID.xy);
    ivec2 pad = ivec2(slice_pad);
    if (a.x >= 2 * pad.x || a.y >= 2 * pad.y) return;
    ivec2 quarter = ivec2(greaterThanEqual(a, pad)), texel = a - quarter * pad, last = ivec2(slice_size) - 1;
    // The texel and its four neighbours from two gathers about its top-left and bottom-right
    // corners (x (0, 1), y (1, 1), z (1, 0), w (0, 0) of each 2 x 2 block); neighbours outside the
    // quarter are read but never weighed.
    vec2 lo = vec2(a) * atlas_inv_size, hi = vec2(a + 1) * atlas_inv_size;
    vec4 ao_lo = textureGather(sampler2D(ao_in, nearest_clamp), lo);
    float centre = ao_lo.y;
    if (texel.x > last.x || texel.y > last.y) {
        imageStore(ao_out, a, vec4(centre));
        return;
    }
    vec4 ao_hi = textureGather(sampler2D(ao_in, nearest_clamp), hi);
    vec4 edges_lo = textureGather(sampler2D(edges_in, nearest_clamp), lo);
    vec4 edges_hi = textureGather(sampler2D(edges_in, nearest_clamp), hi);
    vec4 e = gtao_unpack_edges(edges_lo.y);
    // Left, right, up, down: their visibility and their own edge weight back towards the texel.
    const ivec2 offsets[4] = ivec2[4](ivec2(-1, 0), ivec2(1, 0), ivec2(0, -1), ivec2(0, 1));
    vec4 near_ao = vec4(ao_lo.x, ao_hi.z, ao_lo.z, ao_hi.x);
    vec4 near_edges = vec4(gtao_unpack_edges(edges_lo.x).y, gtao_unpack_edges(edges_hi.z).x,
                           gtao_unpack_edges(edges_lo.z).w, gtao_unpack_edges(edges_hi.x).z);
    float sum = centre, weight = 1.0;
    for (int i = 0; i < 4; i++) {
        ivec2 t = texel + offsets[i];
        if (t.x < 0 || t.y < 0 || t.x > last.x || t.y > last.y) continue;
        float w = min(e[i], near_edges[i]) * blur_sharpness;
        sum += near_ao[i] * w;
        weight += w;
    }
    imageStore(ao_out, a, vec4(sum / weight));
}
#endif
