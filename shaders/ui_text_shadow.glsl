#version 450
// ui_text_shadow: a wide text shadow drawn from a coverage texture over one rectangle. This version
// draws the rectangle in the shadow colour times the coverage.
#include "qv_ui.glsl"

#ifdef QV_VERTEX
layout(set = 0, binding = 0, scalar) uniform _VSUniforms {
    vec2 target_size;  // pixels
    vec2 reserved0;
    vec4 rect;  // x, y, w, h in pixels
    vec4 uv_rect;  // u0, v0, u1, v1
    vec4 color;
    vec4 reserved1;
};
layout(location = 0) out vec4 v_color;
layout(location = 1) out vec2 v_uv;

void main() {
    vec2 corner = ui_corner(gl_VertexIndex);
    gl_Position = ui_pixel_to_clip(rect.xy + corner * rect.zw, target_size);
    v_color = color;
    v_uv = mix(uv_rect.xy, uv_rect.zw, corner);
}
#endif

#ifdef QV_FRAGMENT
layout(set = 0, binding = 1, scalar) uniform _FSUniforms {
    vec4 params[2];
};
layout(set = 1, binding = 34, scalar) readonly buffer _ClipPaths {
    ClipPath clip_paths[];
};
layout(set = 2, binding = 32) uniform texture2D coverage;
layout(set = 2, binding = 97) uniform sampler linear_clamp;
layout(location = 0) in vec4 v_color;
layout(location = 1) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void main() {
    out_color = v_color * texture(sampler2D(coverage, linear_clamp), v_uv).r;
}
#endif
