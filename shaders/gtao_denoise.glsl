#version 450
// gtao_denoise: one edge-aware blur of the full-rate visibility: the pixel with weight 1 and its
// four neighbours each with blur_amount times the edge weight between them (an edge closed from
// either side closes it), so every pass averages only across the surface. The last pass
// (final_apply) writes the result the lighting reads.

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#extension GL_EXT_samplerless_texture_functions : require
#include "qv_gtao_layers.glsl"
layout(set = 0, binding = 0, std140) uniform _GtaoDenoiseParams {
    vec2 viewport_size;
    float blur_amount;
    uint final_apply;
    uint view_layer;
    uint pad0, pad1, pad2;
};
layout(set = 2, binding = 32) uniform GTAO_LAYERED_TEXTURE ao_in;
layout(set = 2, binding = 33) uniform texture2D edges_in;
layout(set = 0, binding = 64, rgba8) uniform writeonly GTAO_LAYERED_IMAGE ao_out;

vec4 edges_at(ivec2 p) {
    uint v = uint(texelFetch(edges_in, p, 0).r);
    return vec4(uvec4(v, v >> 6, v >> 12, v >> 18) & 63u) / 63.0;
}

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = ivec2(viewport_size);
    if (p.x >= size.x || p.y >= size.y) return;
    vec4 e = edges_at(p);
    const ivec2 offsets[4] = ivec2[4](ivec2(-1, 0), ivec2(1, 0), ivec2(0, -1), ivec2(0, 1));
    const int back[4] = int[4](1, 0, 3, 2);  // the neighbour's edge facing this pixel
    float sum = texelFetch(ao_in, GTAO_LAYER(p), 0).r, weight = 1.0;
    for (int i = 0; i < 4; i++) {
        ivec2 q = p + offsets[i];
        if (q.x < 0 || q.y < 0 || q.x >= size.x || q.y >= size.y) continue;
        float w = min(e[i], edges_at(q)[back[i]]) * blur_amount;
        sum += texelFetch(ao_in, GTAO_LAYER(q), 0).r * w;
        weight += w;
    }
    imageStore(ao_out, GTAO_LAYER(p), vec4(sum / weight));
}
#endif
