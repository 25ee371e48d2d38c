#version 450
// renderer_variant_lit: a shader variant the renderer tests cook at build time: vertex positions
// and texture coordinates, a draw block, a read-only table of tints and a texture with its sampler.
#extension GL_EXT_scalar_block_layout : require

#ifdef QV_VERTEX
layout(set = 0, binding = 0, scalar) uniform _DrawParams {
    mat4 world_to_clip;
};
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 uv;
layout(location = 0) out vec2 v_uv;
void main() {
    gl_Position = world_to_clip * vec4(position, 1.0);
    v_uv = uv;
}
#endif

#ifdef QV_FRAGMENT
layout(set = 1, binding = 33, scalar) readonly buffer Tints {
    vec4 tints[];
};
layout(set = 2, binding = 32) uniform texture2D albedo;
layout(set = 2, binding = 96) uniform sampler linear;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;
void main() {
    out_color = texture(sampler2D(albedo, linear), v_uv) * tints[0];
}
#endif
