// qv_video.glsl: the fragment stage shared by the video programs: a picture's NV12 planes (luma
// R8, interleaved chroma RG8) sampled with the colour block's scales and offsets, converted from
// Y'CbCr to R'G'B' with its constants, taken to linear light (targets hold linear colour; an sRGB
// target encodes it back) and multiplied by the tint.
// The colour block (80 bytes, uniform slot `QV_VIDEO_COLOUR_SLOT`): uv_scale, uv_offset (luma),
// uv_scale_2, uv_offset_2 (chroma), tint, y_offset, y_scale, c_scale, cr_r, cb_g, cr_g, cb_b and
// a flag. The flag (1.0) marks a picture whose planes already hold only the display rectangle:
// nothing here depends on it.
// With QV_VIDEO_VIEWPORT_TRIANGLE the vertex stage is one triangle covering the viewport.
#extension GL_EXT_scalar_block_layout : require

#if defined(QV_VERTEX) && defined(QV_VIDEO_VIEWPORT_TRIANGLE)
layout(location = 0) out vec2 v_uv;

void main() {
    vec2 c = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(c.x * 2.0 - 1.0, 1.0 - c.y * 2.0, 0.0, 1.0);  // clip y points up
    v_uv = c;
}
#endif

#ifdef QV_FRAGMENT
layout(set = 0, binding = QV_VIDEO_COLOUR_SLOT, scalar) uniform _VideoColour {
    vec2 uv_scale;
    vec2 uv_offset;
    vec2 uv_scale_2;
    vec2 uv_offset_2;
    vec4 tint;
    float y_offset;
    float y_scale;
    float c_scale;
    float cr_r;
    float cb_g;
    float cr_g;
    float cb_b;
    float flag;
};
layout(set = 2, binding = 32) uniform texture2D luma_plane;
layout(set = 2, binding = 33) uniform texture2D chroma_plane;
layout(set = 2, binding = 96) uniform sampler linear_clamp;
layout(location = 0) in vec2 v_uv;  // (0, 0) at the picture's top left
layout(location = 0) out vec4 out_color;

vec3 qv_video_linear(vec3 c) {
    c = clamp(c, 0.0, 1.0);
    return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), greaterThan(c, vec3(0.04045)));
}

void main() {
    float y = texture(sampler2D(luma_plane, linear_clamp), v_uv * uv_scale + uv_offset).r;
    vec2 cbcr = texture(sampler2D(chroma_plane, linear_clamp), v_uv * uv_scale_2 + uv_offset_2).rg;
    float yp = (y - y_offset) * y_scale;
    float cb = (cbcr.x - 0.5) * c_scale;
    float cr = (cbcr.y - 0.5) * c_scale;
    vec3 rgb = vec3(yp + cr_r * cr, yp - cb_g * cb - cr_g * cr, yp + cb_b * cb);
    out_color = vec4(qv_video_linear(rgb), 1.0) * tint;
}
#endif
