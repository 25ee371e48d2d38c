#version 450
// gtao_blur_deint: one edge-aware blur of the deinterleaved visibility within each quarter of the
// atlas: the texel with weight 1 and its four quarter neighbours each with weight
// blur_sharpness x their shared edge weight (qv_gtao.glsl), never across a quarter's border.

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#include "qv_gtao.glsl"
layout(set = 2, binding = 32) uniform texture2D ao_in;
layout(set = 2, binding = 33) uniform texture2D edges_in;
layout(set = 0, binding = 64, rgba8) uniform writeonly image2D ao_out;

void main() {
    ivec2 a = ivec2(gl_GlobalInvocationID.xy);
    ivec2 pad = ivec2(slice_pad);
    if (a.x >= 2 * pad.x || a.y >= 2 * pad.y) return;
    ivec2 quarter = a / pad, texel = a - quarter * pad, last = ivec2(slice_size) - 1;
    float centre = texelFetch(ao_in, a, 0).r;
    if (texel.x > last.x || texel.y > last.y) {
        imageStore(ao_out, a, vec4(centre));
        return;
    }
    vec4 e = gtao_unpack_edges(texelFetch(edges_in, a, 0).r);
    const ivec2 offsets[4] = ivec2[4](ivec2(-1, 0), ivec2(1, 0), ivec2(0, -1), ivec2(0, 1));
    const int back[4] = int[4](1, 0, 3, 2);
    float sum = centre, weight = 1.0;
    for (int i = 0; i < 4; i++) {
        ivec2 t = texel + offsets[i];
        if (t.x < 0 || t.y < 0 || t.x > last.x || t.y > last.y) continue;
        ivec2 b = quarter * pad + t;
        float w = min(e[i], gtao_unpack_edges(texelFetch(edges_in, b, 0).r)[back[i]]) * blur_sharpness;
        sum += texelFetch(ao_in, b, 0).r * w;
        weight += w;
    }
    imageStore(ao_out, a, vec4(sum / weight));
}
#endif
