#version 450
// dof_postfilter: fills the holes of both layers in the tiles to blur: a half pixel whose layer
// counted no tap takes the mean colour of its 3 x 3 neighbours in the tile that did (its alpha
// stays 0), so the combine's bilinear reads never pull black into a blurred edge.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 4, local_size_y = 4) in;
#define DOF_TILE_LIST 1
#include "qv_dof.glsl"
layout(set = 2, binding = 32) uniform texture2D near_in;
layout(set = 2, binding = 33) uniform texture2D far_in;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D near_filtered;
layout(set = 0, binding = 65, rgba16f) uniform writeonly image2D far_filtered;

#define DOF_FILL(layer, h, lo, hi, result)                                       \
    {                                                                            \
        result = texelFetch(layer, h, 0);                                        \
        if (!(result.a > 0.0)) {                                                 \
            vec3 sum_ = vec3(0.0);                                               \
            float n_ = 0.0;                                                      \
            for (int i_ = 0; i_ < 9; i_++) {                                     \
                ivec2 q_ = h + ivec2(i_ % 3 - 1, i_ / 3 - 1);                    \
                if (any(lessThan(q_, lo)) || any(greaterThan(q_, hi))) continue; \
                vec4 v_ = texelFetch(layer, q_, 0);                              \
                if (v_.a > 0.0) {                                                \
                    sum_ += v_.rgb;                                              \
                    n_ += 1.0;                                                   \
                }                                                                \
            }                                                                    \
            if (n_ > 0.0) result = vec4(sum_ / n_, 0.0);                         \
        }                                                                        \
    }

void main() {
    uvec2 tile = dof_tile_of(entries[gl_WorkGroupID.x]);
    ivec2 lo = ivec2(tile * 4u);
    ivec2 hi = min(lo + 3, ivec2(size.zw) - 1);
    ivec2 h = lo + ivec2(gl_LocalInvocationID.xy);
    if (h.x > hi.x || h.y > hi.y) return;
    vec4 n, f;
    DOF_FILL(near_in, h, lo, hi, n);
    DOF_FILL(far_in, h, lo, hi, f);
    imageStore(near_filtered, h, n);
    imageStore(far_filtered, h, f);
}
#endif
