#version 450
// ui_backdrop_blur: one direction of a backdrop job's blur in the atlas: a Gaussian of the job's
// deviation over its taps, reading only the job's own texels (taps past its edge repeat the edge
// texel), written over the job's rectangle.
#include "qv_ui_backdrop.glsl"

#ifdef QV_FRAGMENT
layout(set = 0, binding = 1, scalar) uniform _FSUniforms {
    vec4 job;         // x, y, w, h texels
    vec2 direction;   // (1, 0) or (0, 1)
    float sigma;      // texels
    float taps;       // on each side
};
layout(set = 2, binding = 32) uniform texture2D source;
layout(set = 2, binding = 97) uniform sampler linear_clamp;
layout(location = 0) out vec4 out_color;

void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    ivec2 lo = ivec2(job.xy), hi = ivec2(job.xy + job.zw) - 1;
    ivec2 step = ivec2(direction);
    int r = int(taps);
    float falloff = -0.5 / (sigma * sigma);
    vec4 sum = vec4(0.0);
    float weights = 0.0;
    for (int i = -r; i <= r; i++) {
        float w = exp(float(i * i) * falloff);
        sum += w * texelFetch(sampler2D(source, linear_clamp), clamp(p + step * i, lo, hi), 0);
        weights += w;
    }
    out_color = sum / weights;
}
#endif
