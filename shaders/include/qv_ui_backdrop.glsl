// qv_ui_backdrop.glsl: what the backdrop programs share: the vertex stage covering one job's
// rectangle of the backdrop atlas.
#include "qv_ui.glsl"

#ifdef QV_VERTEX
layout(set = 0, binding = 0, scalar) uniform _VSUniforms {
    vec2 atlas_size;  // texels
    vec2 reserved;
    vec4 rect;  // the job's atlas rectangle: x, y, w, h in texels
};

void main() {
    gl_Position = ui_pixel_to_clip(rect.xy + ui_corner(gl_VertexIndex) * rect.zw, atlas_size);
}
#endif
