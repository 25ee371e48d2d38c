#version 450
// ui_text: glyphs from the glyph buffer as multi-channel distance fields. The median of the three
// channels is the distance to the glyph's edge; the font's distance range over the glyph's size
// on screen turns it into pixels. Pass 0 fills, pass 1 draws the outline band, pass 2 a narrow
// shadow softened by its blur, pass 3 the coverage of the text-shadow prepass.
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
layout(set = 1, binding = 35, scalar) readonly buffer _ClipPaths {
    ClipPath clip_paths[];
};
#include "qv_ui_clip.glsl"
layout(set = 2, binding = 33) uniform texture2D atlas;
layout(set = 2, binding = 98) uniform sampler linear;
layout(location = 0) in vec2 v_uv;
layout(location = 1) flat in vec2 v_unit_range;
layout(location = 0) out vec4 out_color;

float median3(vec3 v) {
    return max(min(v.r, v.g), min(max(v.r, v.g), v.b));
}

void main() {
    vec4 color = params[0];
    vec4 outline_color = params[1];
    float outline_width = params[2].x;
    int pass = int(params[2].y + 0.5);
    float softness = params[2].z;
    float intensity = params[12].x;
    float clip = params[2].w > 0.5 ? ui_clip_coverage(gl_FragCoord.xy, params[2].w) : 1.0;
    vec3 msd = texture(sampler2D(atlas, linear), v_uv).rgb;
    // Screen pixels per unit of distance: the range in texels over the texels a pixel spans.
    vec2 texels_per_pixel = fwidth(v_uv);
    float px_range = max(0.5 * dot(v_unit_range, 1.0 / max(texels_per_pixel, vec2(1e-8))), 1.0);
    float dist = px_range * (median3(msd) - 0.5);  // pixels, positive inside
    float fill = clamp(dist + 0.5, 0.0, 1.0);
    if (pass == 1) {
        float band = clamp(dist + outline_width + 0.5, 0.0, 1.0);
        out_color = vec4(outline_color.rgb * intensity, outline_color.a * band * clip);
    } else if (pass == 2) {
        float a = softness > 0.0 ? smoothstep(-softness, softness, dist + outline_width) : fill;
        out_color = vec4(color.rgb * intensity, color.a * a * clip);
    } else if (pass == 3) {
        out_color = vec4(fill * color.a);
    } else {
        out_color = vec4(color.rgb * intensity, color.a * fill * clip);
    }
}
#endif
