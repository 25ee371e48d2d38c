#version 450
// taau_exposure: the frame's average log2 luminance from the pyramid's last mip and the adapted
// exposure, two floats per view {exposure, average}. Adaptation: the average moves towards the
// frame's with 1 - e^(-dt / 1000 x 1.5) (dt in milliseconds); the first frame takes it at once.
// Exposure = 0.18 / 2^average (middle grey).
#ifdef QV_COMPUTE
#include "qv_taau.glsl"
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, std140) uniform _TaauExposureParams {
    float frame_ms;
    float first;
    float last_mip;
    uint view;
};
layout(set = 2, binding = 32) uniform TAAU_TEXTURE luma_tex;
layout(set = 1, binding = 64, std430) buffer taau_exposure_values {
    float values[];
};

void main() {
    float average = TAAU_FETCH(luma_tex, ivec2(0), int(last_mip)).r;
    if (isnan(average) || isinf(average)) average = 0.0;
    float was = values[view * 2u + 1u];
    float k = first > 0.0 ? 1.0 : 1.0 - exp(-max(frame_ms, 0.0) * 0.0015);
    float adapted = mix(was, average, k);
    values[view * 2u] = 0.18 / exp2(adapted);
    values[view * 2u + 1u] = adapted;
}
#endif
