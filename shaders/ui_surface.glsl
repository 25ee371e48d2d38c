#version 450
// ui_surface: a UI surface shown in the scene: the standard vertex pull, then the surface's texture
// ("albedo", premultiplied alpha) sampled inside "uv_clamp" (half a texel in from the edges) and
// tinted by "color" (the surface's opacity). Unlit: the panel shows the pixels the UI drew.
#extension GL_EXT_nonuniform_qualifier : require
#include "qv_standard.glsl"

#ifdef QV_VERTEX
layout(location = 0) out vec2 v_uv;
layout(location = 1) flat out uint v_material;
void main() {
    QvStandardVertex v = qv_standard_vertex();
    gl_Position = v.clip;
    v_uv = v.uv;
    v_material = v.material_offset;
}
#endif

#ifdef QV_FRAGMENT
layout(set = 2, binding = 32) uniform texture2D qv_textures[];
layout(set = 0, binding = 96) uniform sampler linear_clamp;
layout(location = 0) in vec2 v_uv;
layout(location = 1) flat in uint v_material;
layout(location = 0) out vec4 out_color;
// Material words: "color" 0-3, "uv_clamp" 4-7, "albedo" 8 (sampler << 30 | texture slot).
void main() {
    uint m = v_material;
    vec4 tint = vec4(material_words[m], material_words[m + 1u], material_words[m + 2u], material_words[m + 3u]);
    vec4 clamp_box = vec4(material_words[m + 4u], material_words[m + 5u], material_words[m + 6u], material_words[m + 7u]);
    uint albedo = floatBitsToUint(material_words[m + 8u]) & 0x3FFFFFFFu;
    vec2 uv = clamp(v_uv, clamp_box.xy, clamp_box.zw);
    vec4 texel = texture(sampler2D(qv_textures[nonuniformEXT(albedo)], linear_clamp), uv);
    out_color = texel * tint;
}
#endif
