#version 450
// splash: the start-up splash. One triangle covers the target; the fragment stage composes the
// mark (one 8-bit channel of coverage) as premultiplied white into the rectangle of the uniform
// block, faded by its alpha.
#extension GL_EXT_scalar_block_layout : require

#ifdef QV_VERTEX
layout(set = 0, binding = 0, scalar) uniform _VSUniforms {
    vec4 rect;  // left, top, width, height as fractions of the target
    float alpha;
    float reserved[3];
};
layout(location = 0) out vec2 v_uv;  // target fractions, (0, 0) at the top left
layout(location = 1) flat out vec4 v_rect;
layout(location = 2) flat out float v_alpha;

void main() {
    vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);  // (0,0) (2,0) (0,2)
    gl_Position = vec4(p.x * 2.0 - 1.0, 1.0 - p.y * 2.0, 0.0, 1.0);
    v_uv = p;
    v_rect = rect;
    v_alpha = alpha;
}
#endif

#ifdef QV_FRAGMENT
layout(set = 2, binding = 32) uniform texture2D image;
layout(set = 2, binding = 97) uniform sampler linear;
layout(location = 0) in vec2 v_uv;
layout(location = 1) flat in vec4 v_rect;
layout(location = 2) flat in float v_alpha;
layout(location = 0) out vec4 out_color;

void main() {
    vec2 t = (v_uv - v_rect.xy) / max(v_rect.zw, vec2(1e-6));
    float inside = all(greaterThanEqual(t, vec2(0.0))) && all(lessThanEqual(t, vec2(1.0))) ? 1.0 : 0.0;
    float coverage = texture(sampler2D(image, linear), t).r * inside * v_alpha;
    out_color = vec4(coverage);
}
#endif
