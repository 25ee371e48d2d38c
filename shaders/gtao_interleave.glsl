#version 450
// gtao_interleave: the deinterleaved visibility back in AO-size pixel order for the lighting
// shaders to upsample themselves: each pixel the depth-weighted mean of its 3 x 3 neighbourhood
// (the four quarters' noise rotations averaged away across a surface; a pixel closed off by its
// edges on every side keeps its own value), its distance beside it.
// ao_half_out: r visibility, g view distance, b 0, a 1.

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#include "qv_gtao.glsl"
layout(set = 2, binding = 32) uniform texture2D ao_in;
layout(set = 2, binding = 33) uniform texture2D depth_deint_tex;
layout(set = 2, binding = 34) uniform texture2D edges_in;
layout(set = 0, binding = 64, rgba16f) uniform writeonly GTAO_LAYERED_IMAGE ao_half_out;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy), size = ivec2(viewport_size);
    if (p.x >= size.x || p.y >= size.y) return;
    float d = texelFetch(depth_deint_tex, gtao_atlas_texel(p), 0).r;
    float sum = 0.0, weight = 0.0;
    for (int y = -1; y <= 1; y++)
        for (int x = -1; x <= 1; x++) {
            ivec2 q = clamp(p + ivec2(x, y), ivec2(0), size - 1);
            ivec2 a = gtao_atlas_texel(q);
            float w = gtao_depth_weight(d, texelFetch(depth_deint_tex, a, 0).r);
            sum += texelFetch(ao_in, a, 0).r * w;
            weight += w;
        }
    // A pixel whose edges are closed on every side (a sliver of its own) keeps its own value.
    ivec2 own = gtao_atlas_texel(p);
    if (gtao_unpack_edges(texelFetch(edges_in, own, 0).r) == vec4(0.0)) sum = texelFetch(ao_in, own, 0).r, weight = 1.0;
    imageStore(ao_half_out, GTAO_LAYER(p), vec4(weight > 0.0 ? sum / weight : 1.0, d, 0.0, 1.0));
}
#endif
