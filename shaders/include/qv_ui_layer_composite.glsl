// qv_ui_layer_composite.glsl: one layer's premultiplied colour over a rectangle of the target:
// each pixel reads the layer texel at its own position less the layer's raster-box origin.
#include "qv_ui.glsl"

#ifdef QV_VERTEX
layout(set = 0, binding = 0, scalar) uniform _VSUniforms {
    vec2 target_size;  // pixels
    vec2 box_origin;   // the layer's raster box in the target
    vec4 rect;         // x, y, w, h in the target's pixels
};
layout(location = 0) flat out vec2 v_origin;

void main() {
    gl_Position = ui_pixel_to_clip(rect.xy + ui_corner(gl_VertexIndex) * rect.zw, target_size);
    v_origin = box_origin;
}
#endif

#ifdef QV_FRAGMENT
layout(set = 2, binding = 32) uniform texture2D layer;
layout(set = 2, binding = 97) uniform sampler linear_clamp;
layout(location = 0) flat in vec2 v_origin;
layout(location = 0) out vec4 out_color;

void main() {
    out_color = texelFetch(sampler2D(layer, linear_clamp), ivec2(gl_FragCoord.xy - v_origin), 0);
}
#endif
