// qv_fullscreen.glsl: the vertex stage of a pass drawn as one triangle over the whole target
// (three vertices, no vertex data). Included by the full-screen shaders before their fragment stage.
#ifdef QV_VERTEX
void main() {
    vec2 c = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(c * 2.0 - 1.0, 0.0, 1.0);
}
#endif
