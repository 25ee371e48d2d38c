// qv_ui_glyph.glsl: what the glyph programs share: the 80-byte glyph records of the glyph buffer,
// the vertex stage that places them (through the UI's transform, and in the text-shadow prepass
// through its mapping into the atlas), the fragment stage's resources and the signed distance of a
// fragment to the glyph's edge.
#include "qv_ui.glsl"

// 80 bytes, as the glyph staging writes them.
struct MsdfGlyphQuad {
    vec4 box;  // x, y, w, h in pixels
    vec4 uv;   // left, top, right, bottom of the atlas rectangle
    float range;
    vec2 page_size;  // texels
    float zero;
    vec4 linear;      // a, b, c, d
    vec4 projective;  // e, f, g, 0
};

#ifdef QV_VERTEX
layout(set = 0, binding = 0, scalar) uniform _VSUniforms {
    vec2 target_size;  // pixels
    vec2 offset;       // pixels, added to every glyph (shadows)
    vec4 mapping;      // prepass: scale x, y, offset x, y from pixels to atlas texels; scale 0 none
    uint first_instance;
    uint reserved[3];
};
layout(set = 1, binding = 32, scalar) readonly buffer _Glyphs {
    MsdfGlyphQuad glyphs[];
};
layout(location = 0) out vec2 v_uv;
layout(location = 1) flat out vec2 v_unit_range;

void main() {
    MsdfGlyphQuad g = glyphs[first_instance + uint(gl_InstanceIndex)];
    vec2 corner = ui_corner(gl_VertexIndex);
    vec2 p = g.box.xy + offset + corner * g.box.zw;
    vec4 m = g.linear;
    if (m == vec4(0.0)) m = vec4(1.0, 0.0, 0.0, 1.0);
    vec2 s = vec2(p.x * m.x + p.y * m.z, p.x * m.y + p.y * m.w);
    float w = p.x * g.projective.x + p.y * g.projective.y + 1.0 + g.projective.z;
    s /= w;
    if (mapping.x != 0.0) s = s * mapping.xy + mapping.zw;
    vec4 clip = ui_pixel_to_clip(s, target_size);
    gl_Position = vec4(clip.xy * w, 0.0, w);
    v_uv = mix(g.uv.xy, g.uv.zw, corner);
    v_unit_range = vec2(g.range) / max(g.page_size, vec2(1.0));
}
#endif

#ifdef QV_FRAGMENT
// Colour, outline colour, outline width, pass, softness, clip-path index, fill rectangle, paint
// block, intensity (52 words).
layout(set = 0, binding = 1, scalar) uniform _FSUniforms {
    vec4 params[13];
};
layout(set = 2, binding = 33) uniform texture2D atlas;
layout(set = 2, binding = 98) uniform sampler linear;
layout(location = 0) in vec2 v_uv;
layout(location = 1) flat in vec2 v_unit_range;
layout(location = 0) out vec4 out_color;

float ui_median3(vec3 v) {
    return max(min(v.r, v.g), min(max(v.r, v.g), v.b));
}

// Pixels from the glyph's edge at this fragment, positive inside: the median of the three
// channels, with the range in texels over the texels a pixel spans.
float ui_glyph_distance() {
    vec3 msd = texture(sampler2D(atlas, linear), v_uv).rgb;
    vec2 texels_per_pixel = fwidth(v_uv);
    float px_range = max(0.5 * dot(v_unit_range, 1.0 / max(texels_per_pixel, vec2(1e-8))), 1.0);
    return px_range * (ui_median3(msd) - 0.5);
}
#endif
