#version 450
// probe_background: a reflection probe face's background, one triangle over the face target:
// each pixel is the cube named by cubemap_idx (the shader-visible cube table) along the pixel's
// ray, times scale (the cube's intensity and the capture's exposure). The ray is the pixel's
// device position through the inverse of the face projection times its rotation-only view, at
// depth 0.5 (in front of the eye under the reversed projection).
// The cube's index rides in the block's first spare word.
#ifdef QV_VERTEX
layout(location = 0) out vec2 v_ndc;
void main() {
    vec2 c = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    v_ndc = c * 2.0 - 1.0;
    gl_Position = vec4(v_ndc, 0.0, 1.0);
}
#endif

#ifdef QV_FRAGMENT
#extension GL_EXT_nonuniform_qualifier : require
layout(set = 0, binding = 0, std140) uniform _ProbeBackgroundParams {
    mat4 inv_view_proj_rot;
    float scale;
    int cubemap_idx;
    float pad1;
    float pad2;
};
layout(set = 3, binding = 32) uniform textureCube qv_cubes[];
layout(set = 0, binding = 96) uniform sampler linear_clamp;
layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_color;
void main() {
    vec4 p = inv_view_proj_rot * vec4(v_ndc, 0.5, 1.0);
    vec3 dir = normalize(p.xyz / p.w);
    vec3 env = texture(samplerCube(qv_cubes[nonuniformEXT(cubemap_idx)], linear_clamp), dir).rgb;
    out_color = vec4(env * scale, 1.0);
}
#endif
