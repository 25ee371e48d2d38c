// test_triangle_stages.glsl: vertices from a vertex buffer (position in clip space, colour), drawn
// flat; with QV_BASE_INSTANCE the vertex stage also reads the instance-base push constant; with
// QV_OWN_VERTEX the includer brings its own vertex stage with the flat colour output.
#extension GL_EXT_scalar_block_layout : require

#if defined(QV_VERTEX) && !defined(QV_OWN_VERTEX)
#ifdef QV_BASE_INSTANCE
layout(push_constant, scalar) uniform _Push {
    uint _BaseInstance;
};
#endif
layout(location = 0) in vec2 position;
layout(location = 1) in vec4 color;
layout(location = 0) flat out vec4 v_color;
void main() {
    gl_Position = vec4(position, 0.0, 1.0);
    v_color = color;
#ifdef QV_BASE_INSTANCE
    v_color.a += float(_BaseInstance) * 0.0;
#endif
}
#endif

#ifdef QV_FRAGMENT
layout(location = 0) flat in vec4 v_color;
layout(location = 0) out vec4 out_color;
void main() {
    out_color = v_color;
}
#endif
