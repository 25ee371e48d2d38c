#version 450
// ui_shadow_blur: one direction of the text-shadow blur over one job of the atlas: a Gaussian of
// the job's deviation over its tap radius, reading only the job's own texels (taps past its edge
// repeat the edge texel), written over the job's rectangle.
#include "qv_ui.glsl"

#ifdef QV_VERTEX
layout(set = 0, binding = 0, scalar) uniform _VSUniforms {
    vec2 atlas_size;  // texels
    vec4 rect;        // the job: x, y, w, h in texels
    vec2 reserved;
};

void main() {
    vec2 corner = ui_corner(gl_VertexIndex);
    gl_Position = ui_pixel_to_clip(rect.xy + corner * rect.zw, atlas_size);
}
#endif

#ifdef QV_FRAGMENT
layout(set = 0, binding = 1, scalar) uniform _FSUniforms {
    vec4 texel_clamp;  // first and last texel of the job: x0, y0, x1, y1
    vec2 direction;    // (1, 0) or (0, 1)
    float sigma;       // texels
    float radius;      // taps on each side
};
layout(set = 2, binding = 32) uniform texture2D source;
layout(set = 2, binding = 97) uniform sampler linear_clamp;
layout(location = 0) out vec4 out_color;

void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    ivec2 lo = ivec2(texel_clamp.xy), hi = ivec2(texel_clamp.zw);
    ivec2 step = ivec2(direction);
    int r = int(radius);
    float falloff = -0.5 / (sigma * sigma);
    float sum = 0.0, weights = 0.0;
    for (int i = -r; i <= r; i++) {
        float w = exp(float(i * i) * falloff);
        ivec2 q = clamp(p + step * i, lo, hi);
        sum += w * texelFetch(sampler2D(source, linear_clamp), q, 0).r;
        weights += w;
    }
    out_color = vec4(sum / weights);
}
#endif
