#version 450
// test_triangle: vertices from a vertex buffer (position in clip space, colour), drawn flat.

#ifdef QV_VERTEX
layout(location = 0) in vec2 position;
layout(location = 1) in vec4 color;
layout(location = 0) flat out vec4 v_color;
void main() {
    gl_Position = vec4(position, 0.0, 1.0);
    v_color = color;
}
#endif

#ifdef QV_FRAGMENT
layout(location = 0) flat in vec4 v_color;
layout(location = 0) out vec4 out_color;
void main() {
    out_color = v_color;
}
#endif
