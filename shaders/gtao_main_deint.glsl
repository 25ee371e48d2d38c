#version 450
// gtao_main_deint: the reduced-rate horizon search (qv_gtao.glsl), one atlas texel per thread:
// each quarter of the atlas searches its own pixels with its own noise, sampling only texels of
// the same quarter (two AO pixels apart, blended within the quarter), and writes its edges against the quarter's neighbours.
// Padding texels and pixels past the AO size are left unoccluded.

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#define GTAO_SEARCH 1
#include "qv_gtao.glsl"
layout(set = 2, binding = 32) uniform texture2D depth_deint_tex;
layout(set = 2, binding = 33) uniform GTAO_LAYERED_TEXTURE normal_tex;
layout(set = 2, binding = 96) uniform sampler nearest_clamp;
layout(set = 0, binding = 64, rgba8) uniform writeonly image2D ao_out;
layout(set = 0, binding = 65, r32f) uniform writeonly image2D edges_out;

ivec2 g_quarter;

// Slice texel i of the quarter has its centre at AO coordinates 2 i + quarter + 0.5; level m's
// texel k covers slice texels k 2^m .. (k + 1) 2^m - 1.
float gtao_fetch(vec2 q, int mip) {
    int m = min(mip, 3);
    vec2 t = (q - 0.5 - vec2(g_quarter)) * 0.5;
    vec2 c = (t + 0.5) * intBitsToFloat((127 - m) << 23) - 0.5;  // 2^-m, exactly
    ivec2 last = ((ivec2(slice_size) + (1 << m) - 1) >> m) - 1;
    // Past the outer texel centres the blend extrapolates, which stays exact on a plane.
    ivec2 b = clamp(gtao_whole(floor(c)), ivec2(0), max(last - 1, ivec2(0)));
    ivec2 origin = g_quarter * (ivec2(slice_pad) >> m);
    // Level 0 with two texels a side: the four in one gather (x (0, 1), y (1, 1), z (1, 0),
    // w (0, 0)) about the corner they share.
    if (m == 0 && last.x > 0 && last.y > 0) {
        vec4 g = textureGather(sampler2D(depth_deint_tex, nearest_clamp), vec2(origin + b + 1) * atlas_inv_size);
        return gtao_inverse_lerp(c - vec2(b), g.w, g.z, g.x, g.y);
    }
#define AT(o) texelFetch(depth_deint_tex, origin + min(b + o, last), m).r
    return gtao_inverse_lerp(c - vec2(b), AT(ivec2(0, 0)), AT(ivec2(1, 0)), AT(ivec2(0, 1)), AT(ivec2(1, 1)));
#undef AT
}

float slice_depth(ivec2 texel) {
    texel = clamp(texel, ivec2(0), ivec2(slice_size) - 1);
    return texelFetch(depth_deint_tex, g_quarter * ivec2(slice_pad) + texel, 0).r;
}

void main() {
    ivec2 a = ivec2(gl_GlobalInvocationID.xy);
    ivec2 pad = ivec2(slice_pad);
    if (a.x >= 2 * pad.x || a.y >= 2 * pad.y) return;
    g_quarter = ivec2(greaterThanEqual(a, pad));  // a < 2 pad: a compare, not a division a lane
    ivec2 texel = a - g_quarter * pad;
    ivec2 ao_pixel = texel * 2 + g_quarter;
    if (texel.x >= int(slice_size.x) || texel.y >= int(slice_size.y) || ao_pixel.x >= int(viewport_size.x) ||
        ao_pixel.y >= int(viewport_size.y)) {
        imageStore(ao_out, a, vec4(1.0));
        imageStore(edges_out, a, vec4(0.0));
        return;
    }
    float d = slice_depth(texel);
    vec3 pos = gtao_position(vec2(ao_pixel) + 0.5, d);
    ivec2 full = ivec2(full_size);
    ivec2 np = min(gtao_whole(floor((vec2(ao_pixel) + 0.5) * float(ao_scale))), full - 1);
    vec3 n = gtao_view_normal(texelFetch(normal_tex, GTAO_LAYER(np), 0));
    uint salt = uint(g_quarter.x + g_quarter.y * 2) * 17u;
    float ao = d >= 1e6 ? 1.0 : gtao_search(pos, n, uvec2(ao_pixel), 2.0, salt);
    uint edges = gtao_pack_edges(d, slice_depth(texel + ivec2(-1, 0)), slice_depth(texel + ivec2(1, 0)),
                                 slice_depth(texel + ivec2(0, -1)), slice_depth(texel + ivec2(0, 1)));
    imageStore(ao_out, a, vec4(ao));
    imageStore(edges_out, a, vec4(float(edges)));
}
#endif
