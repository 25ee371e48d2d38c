#version 450
// test_textured: a rectangle (clip space, y up) showing a texture with nearest sampling, times a tint.
#extension GL_EXT_scalar_block_layout : require

#ifdef QV_VERTEX
layout(set = 0, binding = 0, scalar) uniform _Rect {
    vec4 rect;  // left, bottom, right, top in clip space
};
layout(location = 0) out vec2 v_uv;
void main() {
    const vec2 corners[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));
    vec2 c = corners[gl_VertexIndex % 6];
    gl_Position = vec4(mix(rect.xy, rect.zw, c), 0.0, 1.0);
    v_uv = vec2(c.x, 1.0 - c.y);  // texture row 0 at the top
}
#endif

#ifdef QV_FRAGMENT
layout(set = 0, binding = 1, scalar) uniform _Tint {
    vec4 tint;
};
layout(set = 2, binding = 32) uniform texture2D image;
layout(set = 2, binding = 96) uniform sampler nearest_clamp;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;
void main() {
    out_color = texture(sampler2D(image, nearest_clamp), v_uv) * tint;
}
#endif
