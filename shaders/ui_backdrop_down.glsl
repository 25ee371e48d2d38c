#version 450
// ui_backdrop_down: one backdrop job's region of the target copy, box-averaged by the job's factor
// into its rectangle of the backdrop atlas: each atlas pixel is the mean of its k x k block of the
// copy (blocks cut at the region's edge average what they hold).
#include "qv_ui_backdrop.glsl"

#ifdef QV_FRAGMENT
layout(set = 0, binding = 1, scalar) uniform _FSUniforms {
    vec4 source;  // the region in the copy: x, y, w, h pixels
    vec2 origin;  // the job's atlas corner
    float factor;
    float reserved;
};
layout(set = 2, binding = 32) uniform texture2D copy;
layout(set = 2, binding = 97) uniform sampler linear_clamp;
layout(location = 0) out vec4 out_color;

void main() {
    int k = int(factor + 0.5);
    ivec2 lo = ivec2(source.xy), hi = ivec2(source.xy + source.zw) - 1;
    ivec2 first = lo + (ivec2(gl_FragCoord.xy) - ivec2(origin)) * k;
    vec4 sum = vec4(0.0);
    float n = 0.0;
    for (int y = 0; y < k; y++) {
        for (int x = 0; x < k; x++) {
            ivec2 q = first + ivec2(x, y);
            if (q.x > hi.x || q.y > hi.y) continue;
            sum += texelFetch(sampler2D(copy, linear_clamp), q, 0);
            n += 1.0;
        }
    }
    out_color = n > 0.0 ? sum / n : vec4(0.0);
}
#endif
