#version 450
// exposure_histogram: the metering weights of 16 x 8 half-resolution pixels per group added to a
// 128-bin histogram of their place between the EV limits (qv_exposure.glsl has the formulas).
// Weights are fixed point with weight_scale units per pixel of weight 1, gathered in shared
// memory first so that each group adds to each bin of the global histogram at most once.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 16, local_size_y = 8) in;
#define EXPOSURE_READS_COLOUR 1
#include "qv_exposure.glsl"
layout(set = 1, binding = 64, std430) buffer exposure_histogram_bins {
    uint bins[128];
};

shared uint group_bins[128];

void main() {
    uint lane = gl_LocalInvocationIndex;
    group_bins[lane] = 0u;
    barrier();
    ivec2 half_px = ivec2(gl_GlobalInvocationID.xy);
    ivec2 half_size = ivec2(ceil(vec2(width, height) * 0.5));
    if (half_px.x < half_size.x && half_px.y < half_size.y) {
        float t = exposure_pixel_t(half_px, gl_GlobalInvocationID.z);
        uint bin = min(uint(t * 128.0), 127u);
        uint w = uint(exposure_weight(half_px) * weight_scale + 0.5);
        atomicAdd(group_bins[bin], w);
    }
    barrier();
    if (group_bins[lane] != 0u) atomicAdd(bins[lane], group_bins[lane]);
}
#endif
