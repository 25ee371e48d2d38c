#version 450
// exposure_average: one group per tile of 8 x 8 half-resolution pixels writes the tile's sum of
// weight x EV100 (each pixel's EV100 clamped to the limits) and its sum of weights: the reduce
// pass turns the sums into the weighted mean of log luminance, the geometric mean luminance.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#define EXPOSURE_READS_COLOUR 1
#include "qv_exposure.glsl"
layout(set = 1, binding = 64, std430) buffer exposure_tiles {
    vec2 tiles[];
};

shared vec2 partial[64];

void main() {
    uint lane = gl_LocalInvocationIndex;
    ivec2 half_px = ivec2(gl_GlobalInvocationID.xy);
    ivec2 half_size = ivec2(ceil(vec2(width, height) * 0.5));
    vec2 mine = vec2(0.0);
    if (half_px.x < half_size.x && half_px.y < half_size.y) {
        float w = exposure_weight(half_px);
        mine = vec2(w * exposure_t_to_ev(exposure_pixel_t(half_px, gl_GlobalInvocationID.z)), w);
    }
    partial[lane] = mine;
    barrier();
    for (uint step = 32u; step > 0u; step >>= 1) {
        if (lane < step) partial[lane] += partial[lane + step];
        barrier();
    }
    if (lane == 0u) {
        uint tile = gl_WorkGroupID.z * tiles_per_view + gl_WorkGroupID.y * tiles_x + gl_WorkGroupID.x;
        tiles[tile] = partial[0];
    }
}
#endif
