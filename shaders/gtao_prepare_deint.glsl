#version 450
// gtao_prepare_deint: the reduced-rate depth in the 2 x 2 deinterleaved atlas. AO pixel (x, y)
// goes to quarter (x & 1, y & 1) at slice texel (x >> 1, y >> 1); quarter (a, b) of level m
// starts at (a, b) x the padded slice size >> m. Level 0 holds the harmonic mean of the 2 x 2
// full-size distances around the AO pixel's centre, levels 1 to 3 the harmonic mean of the slice
// texels they cover, per quarter (qv_gtao.glsl). Each thread makes one slice texel of all four
// quarters; padding texels repeat the last real pixel.

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#include "qv_gtao.glsl"
layout(set = 2, binding = 32) uniform GTAO_LAYERED_TEXTURE depth_tex;
layout(set = 2, binding = 96) uniform sampler nearest_clamp;
layout(set = 0, binding = 64, r32f) uniform writeonly image2D out_mip0;
layout(set = 0, binding = 65, r32f) uniform writeonly image2D out_mip1;
layout(set = 0, binding = 66, r32f) uniform writeonly image2D out_mip2;
layout(set = 0, binding = 67, r32f) uniform writeonly image2D out_mip3;

// Per quarter the sum of inverse distances of a level's texel, two levels apart in turn (a level
// reads the one below while it writes its own: one barrier a level). A level-m texel always
// sums 4^(m + 1) full-size distances, so the count needs no room.
shared float level[2][4][8][8];

void store(int mip, ivec2 p, float v) {
    if (mip == 1) imageStore(out_mip1, p, vec4(v));
    if (mip == 2) imageStore(out_mip2, p, vec4(v));
    if (mip == 3) imageStore(out_mip3, p, vec4(v));
}

void main() {
    ivec2 t = ivec2(gl_LocalInvocationID.xy);
    ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
    ivec2 ao_size = ivec2(viewport_size), full = ivec2(full_size), pad = ivec2(slice_pad);
    ivec2 last_slice = ivec2(slice_size) - 1;
    float rate = float(ao_scale);
    vec2 inv_full = 1.0 / vec2(full);
    for (int q = 0; q < 4; q++) {
        ivec2 quarter = ivec2(q & 1, q >> 1);
        ivec2 ao_pixel = min(min(texel, last_slice) * 2 + quarter, ao_size - 1);
        // The full-size pixels whose centres surround the AO pixel's centre, in one gather about
        // their shared corner (w (0, 0), z (1, 0), x (0, 1), y (1, 1); the clamp at the image's
        // edge is the sampler's).
        ivec2 lo = gtao_whole(floor((vec2(ao_pixel) + 0.5) * rate - 0.5));
        vec4 g = textureGather(GTAO_LAYERED_SAMPLER(depth_tex, nearest_clamp), GTAO_LAYER_UV(vec2(lo + 1) * inv_full));
        vec2 acc = vec2(0.0);
        acc += vec2(1.0 / gtao_linear_depth(g.w), 1.0);
        acc += vec2(1.0 / gtao_linear_depth(g.z), 1.0);
        acc += vec2(1.0 / gtao_linear_depth(g.x), 1.0);
        acc += vec2(1.0 / gtao_linear_depth(g.y), 1.0);
        if (texel.x < pad.x && texel.y < pad.y) imageStore(out_mip0, quarter * pad + texel, vec4(gtao_harmonic(acc)));
        level[0][q][t.x][t.y] = acc.x;
    }
    for (int m = 1; m <= 3; m++) {
        int step = 1 << (m - 1), from = (m - 1) & 1;
        barrier();
        if (((t.x | t.y) & (step * 2 - 1)) == 0) {
            ivec2 at = ivec2(gl_WorkGroupID.xy) * (8 >> m) + (t >> m);
            float count = float(1 << (2 * m + 2));
            for (int q = 0; q < 4; q++) {
                float sum = 0.0;
                for (int i = 0; i < 4; i++) sum += level[from][q][t.x + (i & 1) * step][t.y + (i >> 1) * step];
                level[from ^ 1][q][t.x][t.y] = sum;
                store(m, ivec2(q & 1, q >> 1) * (pad >> m) + at, gtao_harmonic(vec2(sum, count)));
            }
        }
    }
}
#endif
