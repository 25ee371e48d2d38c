#version 450
// taau_lumapyramid: mip 0 of the luminance pyramid, log2 of each render pixel's luminance.
#ifdef QV_COMPUTE
#include "qv_taau.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _TaauPyramidParams {
    uint view;
};
layout(set = 2, binding = 32) uniform TAAU_TEXTURE colour_tex;
layout(set = 0, binding = 64, r32f) uniform writeonly TAAU_IMAGE luma_mip0;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = TAAU_TEXTURE_SIZE(colour_tex, 0);
    if (p.x >= size.x || p.y >= size.y) return;
    float l = taau_luma(max(TAAU_FETCH(colour_tex, p, 0).rgb, vec3(0.0)));
    // NaN and negative colours count as black rather than poisoning the mean.
    if (isnan(l)) l = 0.0;
    TAAU_STORE(luma_mip0, p, vec4(log2(max(l, 1e-6)), 0.0, 0.0, 0.0));
}
#endif
