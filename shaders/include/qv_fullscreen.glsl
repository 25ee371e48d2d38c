// qv_fullscreen.glsl: the vertex stage of a pass drawn as one triangle over the whole target
// (three vertices, no vertex data). Included by the full-screen shaders before their fragment stage.
// With QV_FULLSCREEN_NDC defined it also hands the fragment stage its device position as `v_ndc`
// (location 0).
#ifdef QV_VERTEX
#ifdef QV_FULLSCREEN_NDC
layout(location = 0) out vec2 v_ndc;
#endif
void main() {
    vec2 c = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(c * 2.0 - 1.0, 0.0, 1.0);
#ifdef QV_FULLSCREEN_NDC
    v_ndc = c * 2.0 - 1.0;
#endif
}
#endif
