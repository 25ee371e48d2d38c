// qv_ui_text_shadow.glsl: the wide text shadow program (see ui_text_shadow.glsl).
#include "qv_ui.glsl"

#ifdef QV_VERTEX
layout(set = 0, binding = 0, scalar) uniform _VSUniforms {
    vec2 target_size;  // pixels
    vec2 origin;      // pixels of the target at its top-left: a layer's raster box, else 0
    vec4 rect;        // x, y, w, h in pixels
    vec4 uv_rect;     // u0, v0, u1, v1 of the job in the atlas
    vec4 linear;      // a, b, c, d
    vec4 projective;  // e, f, g, 0
};
layout(location = 0) out vec2 v_uv;

void main() {
    vec2 corner = ui_corner(gl_VertexIndex);
    vec2 p = rect.xy + corner * rect.zw;
    vec4 m = linear;
    if (m == vec4(0.0)) m = vec4(1.0, 0.0, 0.0, 1.0);
    vec2 s = vec2(p.x * m.x + p.y * m.z, p.x * m.y + p.y * m.w);
    float w = p.x * projective.x + p.y * projective.y + 1.0 + projective.z;
    vec4 clip = ui_pixel_to_clip(s / w - origin, target_size);
    gl_Position = vec4(clip.xy * w, 0.0, w);
    v_uv = mix(uv_rect.xy, uv_rect.zw, corner);
}
#endif

#ifdef QV_FRAGMENT
// Linear colour (intensity applied), clip-path index, three zeros.
layout(set = 0, binding = 1, scalar) uniform _FSUniforms {
    vec4 color;
    vec4 clip_word;
};
layout(set = 1, binding = 34, scalar) readonly buffer _ClipPaths {
    ClipPath clip_paths[];
};
#include "qv_ui_clip.glsl"
layout(set = 2, binding = 32) uniform texture2D atlas;
layout(set = 2, binding = 97) uniform sampler linear_clamp;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void main() {
    float clip = clip_word.x > 0.5 ? ui_clip_coverage(gl_FragCoord.xy, clip_word.x) : 1.0;
    float coverage = texture(sampler2D(atlas, linear_clamp), v_uv).r;
    out_color = vec4(color.rgb, color.a * coverage * clip);
}
#endif
