// test_full_target.glsl: a vertex stage covering the whole target with six vertices; v_uv is (0, 0)
// at the top left. Included by the test programs that draw across the target.
#ifdef QV_VERTEX
layout(location = 0) out vec2 v_uv;
void main() {
    const vec2 corners[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));
    vec2 c = corners[gl_VertexIndex % 6];
    gl_Position = vec4(c * 2.0 - 1.0, 0.0, 1.0);
    v_uv = vec2(c.x, 1.0 - c.y);
}
#endif
