// qv_ui_quad.glsl: the quad programs. Every variant binds the same resources; this version draws
// each quad as its box in its colour times its texture (the paint, clip and shadow words are the
// full programs' business).
#include "qv_ui.glsl"

#ifdef QV_VERTEX
layout(set = 0, binding = 0, scalar) uniform _VSUniforms {
    vec2 target_size;  // pixels
    vec2 reserved0;
    vec4 reserved1;
};

layout(set = 1, binding = 32, scalar) readonly buffer _Quads {
    Quad quads[];
};
layout(location = 0) out vec4 v_color;
layout(location = 1) out vec2 v_uv;

void main() {
    Quad q = quads[gl_InstanceIndex];
    vec2 corner = ui_corner(gl_VertexIndex);
    gl_Position = ui_pixel_to_clip(q.box.xy + corner * q.box.zw, target_size);
    v_color = q.color;
    v_uv = corner;
}
#endif

#ifdef QV_FRAGMENT
layout(set = 1, binding = 35, scalar) readonly buffer _ClipPaths {
    ClipPath clip_paths[];
};
layout(set = 1, binding = 36, scalar) readonly buffer _Paints {
    Paint paints[];
};
layout(set = 2, binding = 33) uniform texture2D tex;
layout(set = 2, binding = 37) uniform texture2D backdropTex;
layout(set = 2, binding = 98) uniform sampler linear;
layout(set = 2, binding = 102) uniform sampler linear_clamp;
layout(location = 0) in vec4 v_color;
layout(location = 1) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void main() {
    out_color = v_color * texture(sampler2D(tex, linear), v_uv);
}
#endif
