#version 450
// test_viewports: instance i covers the whole of viewport i in colour i (red, green, blue, white),
// so one draw of four instances fills four viewports.
#extension GL_ARB_shader_viewport_layer_array : require

#ifdef QV_VERTEX
layout(location = 0) flat out vec4 v_color;
void main() {
    const vec2 corners[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));
    const vec4 colors[4] = vec4[4](vec4(1, 0, 0, 1), vec4(0, 1, 0, 1), vec4(0, 0, 1, 1), vec4(1, 1, 1, 1));
    gl_Position = vec4(corners[gl_VertexIndex % 6] * 2.0 - 1.0, 0.0, 1.0);
    gl_ViewportIndex = gl_InstanceIndex;
    v_color = colors[gl_InstanceIndex % 4];
}
#endif

#define QV_OWN_VERTEX 1
#include "test_triangle_stages.glsl"
