#version 450
// taau_lumadownsample: one step down the luminance pyramid, the mean of the 2 x 2 texels above
// (an odd edge repeats its last texel).
#ifdef QV_COMPUTE
#include "qv_taau.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _TaauDownsampleParams {
    uint source_mip;
    uint view;
};
layout(set = 0, binding = 64, r32f) uniform readonly TAAU_IMAGE source;
layout(set = 0, binding = 65, r32f) uniform writeonly TAAU_IMAGE target;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = TAAU_IMAGE_SIZE(target), from = TAAU_IMAGE_SIZE(source);
    if (p.x >= size.x || p.y >= size.y) return;
    float sum = 0.0;
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++) sum += TAAU_LOAD(source, min(p * 2 + ivec2(x, y), from - 1)).r;
    TAAU_STORE(target, p, vec4(sum * 0.25, 0.0, 0.0, 0.0));
}
#endif
