#version 450
// ui_text: glyphs from the glyph buffer. This version draws each glyph's box in its colour with
// the atlas's first channel as coverage (the distance-field decoding is the full program's).
#include "qv_ui.glsl"

#ifdef QV_VERTEX
layout(set = 0, binding = 0, scalar) uniform _VSUniforms {
    vec2 target_size;  // pixels
    vec2 reserved0;
    vec4 reserved1[2];
};
layout(set = 1, binding = 32, scalar) readonly buffer _Glyphs {
    Glyph glyphs[];
};
layout(location = 0) out vec4 v_color;
layout(location = 1) out vec2 v_uv;

void main() {
    Glyph g = glyphs[gl_InstanceIndex];
    vec2 corner = ui_corner(gl_VertexIndex);
    gl_Position = ui_pixel_to_clip(g.box.xy + corner * g.box.zw, target_size);
    v_color = g.color;
    v_uv = mix(g.uv.xy, g.uv.zw, corner);
}
#endif

#ifdef QV_FRAGMENT
layout(set = 0, binding = 1, scalar) uniform _FSUniforms {
    vec4 params[13];
};
layout(set = 1, binding = 35, scalar) readonly buffer _ClipPaths {
    ClipPath clip_paths[];
};
layout(set = 2, binding = 33) uniform texture2D atlas;
layout(set = 2, binding = 98) uniform sampler linear;
layout(location = 0) in vec4 v_color;
layout(location = 1) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void main() {
    float coverage = texture(sampler2D(atlas, linear), v_uv).r;
    out_color = v_color * coverage;
}
#endif
