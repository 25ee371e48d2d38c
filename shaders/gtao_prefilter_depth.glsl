#version 450
// gtao_prefilter_depth: the full-rate depth pyramid: level 0 the view distance of every pixel of
// the scene depth, levels 1 to 4 the harmonic mean (qv_gtao.glsl) of the level-0 distances they
// cover (pixels past the image's edge are left out). A group of 8 x 8 threads covers 16 x 16 pixels:
// each thread 2 x 2 of level 0 and one texel of level 1; levels 2 to 4 come from shared memory.

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#include "qv_gtao.glsl"
layout(set = 2, binding = 32) uniform GTAO_LAYERED_TEXTURE depth_tex;
layout(set = 0, binding = 64, r32f) uniform writeonly image2D out_mip0;
layout(set = 0, binding = 65, r32f) uniform writeonly image2D out_mip1;
layout(set = 0, binding = 66, r32f) uniform writeonly image2D out_mip2;
layout(set = 0, binding = 67, r32f) uniform writeonly image2D out_mip3;
layout(set = 0, binding = 68, r32f) uniform writeonly image2D out_mip4;

shared vec2 level[8][8];  // (sum of inverse distances, count) of the thread's level-1 texel

void store(int mip, ivec2 p, float v) {
    if (mip == 1) imageStore(out_mip1, p, vec4(v));
    if (mip == 2) imageStore(out_mip2, p, vec4(v));
    if (mip == 3) imageStore(out_mip3, p, vec4(v));
    if (mip == 4) imageStore(out_mip4, p, vec4(v));
}

void main() {
    ivec2 size = imageSize(out_mip0);
    ivec2 t = ivec2(gl_LocalInvocationID.xy);
    ivec2 base = ivec2(gl_GlobalInvocationID.xy) * 2;
    vec2 acc = vec2(0.0);
    for (int i = 0; i < 4; i++) {
        ivec2 p = base + ivec2(i & 1, i >> 1);
        if (p.x >= size.x || p.y >= size.y) continue;
        float d = gtao_linear_depth(texelFetch(depth_tex, GTAO_LAYER(p), 0).r);
        imageStore(out_mip0, p, vec4(d));
        acc += vec2(1.0 / d, 1.0);
    }
    ivec2 p1 = ivec2(gl_GlobalInvocationID.xy);
    if (acc.y > 0.0) store(1, p1, gtao_harmonic(acc));
    level[t.x][t.y] = acc;
    for (int m = 2; m <= 4; m++) {
        int step = 1 << (m - 2);  // threads apart of the level m - 1 texels merged
        barrier();
        bool owner = (t.x % (step * 2)) == 0 && (t.y % (step * 2)) == 0;
        vec2 sum = vec2(0.0);
        if (owner) {
            for (int i = 0; i < 4; i++) {
                sum += level[t.x + (i & 1) * step][t.y + (i >> 1) * step];
            }
        }
        barrier();
        if (owner) {
            level[t.x][t.y] = sum;
            if (sum.y > 0.0) store(m, ivec2(gl_WorkGroupID.xy) * (8 >> (m - 1)) + t / (step * 2), gtao_harmonic(sum));
        }
    }
}
#endif
