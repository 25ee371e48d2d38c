#version 450
// xr_mirror_quad: one of the simulator's quad layers over the mirror. The four corners arrive in
// clip space (bottom left, bottom right, top right, top left); two triangles, the quad's image
// composed as premultiplied alpha.
#extension GL_EXT_scalar_block_layout : require

#ifdef QV_VERTEX
layout(set = 0, binding = 0, scalar) uniform _VSUniforms {
    vec4 corners[4];
};
layout(location = 0) out vec2 v_uv;

const int k_corner[6] = int[6](0, 1, 2, 0, 2, 3);
const vec2 k_uv[4] = vec2[4](vec2(0.0, 1.0), vec2(1.0, 1.0), vec2(1.0, 0.0), vec2(0.0, 0.0));

void main() {
    int k = k_corner[gl_VertexIndex];
    gl_Position = corners[k];
    v_uv = k_uv[k];
}
#endif

#ifdef QV_FRAGMENT
layout(set = 2, binding = 32) uniform texture2D image;
layout(set = 2, binding = 97) uniform sampler linear;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void main() {
    out_color = texture(sampler2D(image, linear), v_uv);
}
#endif
