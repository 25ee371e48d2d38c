#version 450
// gtao_main: the full-rate horizon search (qv_gtao.glsl) of every pixel over the depth pyramid,
// and its edges against its four neighbours. The AO target holds the visibility in every channel.

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#define GTAO_SEARCH 1
#include "qv_gtao.glsl"
layout(set = 2, binding = 32) uniform texture2D depth_mip_tex;
layout(set = 2, binding = 33) uniform GTAO_LAYERED_TEXTURE normal_tex;
layout(set = 0, binding = 64, rgba8) uniform writeonly GTAO_LAYERED_IMAGE ao_out;
layout(set = 0, binding = 65, r32f) uniform writeonly image2D edges_out;

float gtao_fetch(vec2 q, int mip) {
    ivec2 last = textureSize(depth_mip_tex, mip) - 1;
    vec2 c = q / float(1 << mip) - 0.5;
    // Past the outer texel centres the blend extrapolates, which stays exact on a plane.
    ivec2 b = clamp(gtao_whole(floor(c)), ivec2(0), max(last - 1, ivec2(0)));
#define AT(o) texelFetch(depth_mip_tex, min(b + o, last), mip).r
    return gtao_inverse_lerp(c - vec2(b), AT(ivec2(0, 0)), AT(ivec2(1, 0)), AT(ivec2(0, 1)), AT(ivec2(1, 1)));
#undef AT
}

float depth_at(ivec2 p, ivec2 size) {
    return texelFetch(depth_mip_tex, clamp(p, ivec2(0), size - 1), 0).r;
}

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = ivec2(viewport_size);
    if (p.x >= size.x || p.y >= size.y) return;
    float d = depth_at(p, size);
    vec3 pos = gtao_position(vec2(p) + 0.5, d);
    vec3 n = gtao_view_normal(texelFetch(normal_tex, GTAO_LAYER(p), 0));
    float ao = d >= 1e6 ? 1.0 : gtao_search(pos, n, uvec2(p), 1.0, 0u);
    uint edges = gtao_pack_edges(d, depth_at(p + ivec2(-1, 0), size), depth_at(p + ivec2(1, 0), size),
                                 depth_at(p + ivec2(0, -1), size), depth_at(p + ivec2(0, 1), size));
    imageStore(ao_out, GTAO_LAYER(p), vec4(ao));
    imageStore(edges_out, p, vec4(float(edges)));
}
#endif
