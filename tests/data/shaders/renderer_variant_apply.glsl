#version 450
// renderer_variant_apply: a shader variant the renderer tests cook at build time to draw with an
// applied material: a full-screen triangle whose colour is the material's first four data words
// (found through the draw block's slice offset) times a named block's tint plus an external
// buffer's offset.
#extension GL_EXT_scalar_block_layout : require

#ifdef QV_VERTEX
void main() {
    vec2 c = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(c * 2.0 - 1.0, 0.5, 1.0);
}
#endif

#ifdef QV_FRAGMENT
layout(set = 0, binding = 0, scalar) uniform _DrawParams {
    uvec4 draw;  // x: first word of the material's data slice
};
layout(set = 0, binding = 1, scalar) uniform TestTint {
    vec4 tint;
};
layout(set = 1, binding = 32, scalar) readonly buffer _MaterialData {
    float words[];
};
layout(set = 1, binding = 33, scalar) readonly buffer TestOffset {
    vec4 offset;
};
layout(location = 0) out vec4 out_color;
void main() {
    uint o = draw.x;
    out_color = vec4(words[o], words[o + 1u], words[o + 2u], words[o + 3u]) * tint + offset;
}
#endif
