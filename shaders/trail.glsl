#version 450
// trail: the trails' material. No vertex data: vertex i of the draw belongs to segment i / 6 of the
// trail's ribbon, two triangles between records sample_base + i / 6 and the one after it in
// _TrailSamples, each record giving its two edge points as centre ± half-width vector. The colour
// is the record's (linear, alpha) times "tint", times the first texture layer, which the second
// layer multiplies in by "layer2_weight" (0 none, 1 whole). The colour is a display colour: it is
// not scaled by the view's exposure. "multiply" turns it into a factor the target is multiplied by
// (faded towards white by alpha); otherwise the blend state weighs it by alpha (added for
// "additive", over the target else). "depth_falloff" (world units, 0 off) fades the ribbon where it
// comes within that distance in front of the opaque surfaces behind it, read from the scene depth
// (reversed: device depth 1 at the near plane, 0 at the far one or at infinity), so ribbons
// touching the ground have no hard seam.
// Material words: "tint" 0-3, "sample_base" 4, "tex_mul_add" 5-8, "tex_mul_add2" 9-12,
// "layer2_weight" 13, "depth_falloff" 14, "multiply" 15, "additive" 16, "albedo" 17, "albedo2" 18.
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_nonuniform_qualifier : require
// The standard family's scene block and view macros only: none of its vertex pulling or lighting.
#ifdef QV_VERTEX
#define TRAIL_VERTEX 1
#undef QV_VERTEX
#endif
#ifdef QV_FRAGMENT
#define TRAIL_FRAGMENT 1
#undef QV_FRAGMENT
#endif
#include "qv_standard.glsl"

layout(set = 0, binding = 1, scalar) uniform _DrawParams {
    uint material_offset;
    uint draw_pad[3];
};
layout(set = 1, binding = 39, scalar) readonly buffer _MaterialDataFS {
    float material_words[];
};

#ifdef TRAIL_VERTEX
struct TrailSample {
    vec3 position;
    float u;
    vec3 half_width;
    uint pad;
    vec4 color;
};
layout(set = 1, binding = 32, scalar) readonly buffer _TrailSamples {
    TrailSample samples[];
};
layout(location = 0) out vec2 v_uv;
layout(location = 1) out vec4 v_color;
layout(location = 2) out float v_view_depth;

void main() {
    uint m = material_offset;
    uint segment = uint(gl_VertexIndex) / 6u;
    uint corner = uint(gl_VertexIndex) % 6u;
    // (record, edge) per corner: triangles (a-, a+, b-) and (b-, a+, b+).
    const uint along[6] = uint[6](0u, 0u, 1u, 1u, 0u, 1u);
    const float side[6] = float[6](-1.0, 1.0, -1.0, -1.0, 1.0, 1.0);
    TrailSample s = samples[floatBitsToUint(material_words[m + 4u]) + segment + along[corner]];
    vec3 world = s.position + s.half_width * side[corner];
    gl_Position = scene[QV_VIEW].view_proj * vec4(world, 1.0);
    v_uv = vec2(s.u, side[corner] * 0.5 + 0.5);
    v_color = s.color;
    v_view_depth = gl_Position.w;
}
#endif

#ifdef TRAIL_FRAGMENT
layout(set = 2, binding = 32) uniform texture2D qv_textures[];
layout(set = 0, binding = 96) uniform sampler linear;
layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_color;
layout(location = 2) in float v_view_depth;
layout(location = 0) out vec4 out_color;

vec4 trail_words4(uint at) {
    return vec4(material_words[at], material_words[at + 1u], material_words[at + 2u], material_words[at + 3u]);
}

// The view distance of reversed device depth d: near at 1, far (or infinity when the far plane
// is not finite) at 0.
float trail_view_distance(float d) {
    float n = scene[QV_VIEW].near_plane, f = scene[QV_VIEW].far_plane;
    if (d <= 0.0) return 3.0e38;
    if (!(f > n) || isinf(f)) return n / d;
    return n * f / (d * (f - n) + n);
}

void main() {
    uint m = material_offset;
    vec4 tint = trail_words4(m);
    vec4 mul_add = trail_words4(m + 5u);
    vec4 mul_add2 = trail_words4(m + 9u);
    float layer2_weight = material_words[m + 13u];
    float depth_falloff = material_words[m + 14u];
    float multiply = material_words[m + 15u];
    uint albedo = floatBitsToUint(material_words[m + 17u]);
    uint albedo2 = floatBitsToUint(material_words[m + 18u]);
    vec4 tex = texture(sampler2D(qv_textures[nonuniformEXT(albedo)], linear), v_uv * mul_add.xy + mul_add.zw);
    if (layer2_weight > 0.0) {
        vec4 tex2 = texture(sampler2D(qv_textures[nonuniformEXT(albedo2)], linear), v_uv * mul_add2.xy + mul_add2.zw);
        tex = mix(tex, tex * tex2, clamp(layer2_weight, 0.0, 1.0));
    }
    vec4 c = v_color * tint * tex;
    uint depth_index = scene[QV_VIEW].scene_depth_index;
    if (depth_falloff > 0.0 && depth_index != 0xFFFFFFFFu) {
        float d = texelFetch(sampler2D(qv_textures[nonuniformEXT(depth_index)], linear), ivec2(gl_FragCoord.xy), 0).r;
        c.a *= clamp((trail_view_distance(d) - v_view_depth) / depth_falloff, 0.0, 1.0);
    }
    c.a = clamp(c.a, 0.0, 1.0);
    out_color = multiply > 0.5 ? vec4(mix(vec3(1.0), c.rgb, c.a), 1.0) : c;
}
#endif
