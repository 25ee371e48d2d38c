#version 450
// ui_shadow_blur: one pass of the shadow blur over a rectangle of the source. This version copies
// the source (the blur weights are the full program's).
#include "qv_ui.glsl"

#ifdef QV_VERTEX
layout(set = 0, binding = 0, scalar) uniform _VSUniforms {
    vec2 target_size;  // pixels
    vec2 reserved0;
    vec4 rect;  // x, y, w, h in pixels
};
layout(location = 0) out vec2 v_uv;

void main() {
    vec2 corner = ui_corner(gl_VertexIndex);
    gl_Position = ui_pixel_to_clip(rect.xy + corner * rect.zw, target_size);
    v_uv = corner;
}
#endif

#ifdef QV_FRAGMENT
layout(set = 0, binding = 1, scalar) uniform _FSUniforms {
    vec4 params[2];
};
layout(set = 2, binding = 32) uniform texture2D source;
layout(set = 2, binding = 97) uniform sampler linear_clamp;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void main() {
    out_color = texture(sampler2D(source, linear_clamp), v_uv);
}
#endif
