#version 450
// ui_layer_clear: zero colour and zero alpha over one rectangle of a layer target (drawn without
// blending), so a dirty rectangle is redrawn from nothing.
#include "qv_ui.glsl"

#ifdef QV_VERTEX
layout(set = 0, binding = 0, scalar) uniform _VSUniforms {
    vec2 target_size;  // pixels of the layer
    vec2 reserved;
    vec4 rect;  // x, y, w, h in the layer's pixels
};

void main() {
    gl_Position = ui_pixel_to_clip(rect.xy + ui_corner(gl_VertexIndex) * rect.zw, target_size);
}
#endif

#ifdef QV_FRAGMENT
layout(location = 0) out vec4 out_color;

void main() {
    out_color = vec4(0.0);
}
#endif
