// qv_standard.glsl: the standard lit family's shared stages: vertex pulling from the geometry
// pool's words through the instance's draw record, the transform pool's packed decode, skinning
// (QV_SKINNED) and blend shapes (QV_BLEND_SHAPES), and the unlit-plus-ambient colour. Each
// lighting model adds its own include on top of the surface this one hands over.
//
// Buffers (read-only, set 1): _DrawData (16 words per instance slot), _InstanceIndices (the
// instance slot of each drawn instance), _VertexData (packed vertex words), _Transforms (12 words
// per record: this frame's, then the previous frame's), _BonePalette (row-major 3x4 bones),
// _BSData / _BSWeights (blend shapes: per-vertex entry lists through the submesh's vertex table,
// qv_morph.glsl; one f32 weight per target from the half's base plus the instance's weight
// offset), _MaterialData (the material's words; "color" is the first four).
#extension GL_EXT_scalar_block_layout : require
#include "qv_transform.glsl"
#include "qv_scene.glsl"

// The unit normal folded onto the octahedron, in -1..1: (x, y) / (|x| + |y| + |z|), the lower
// half (z < 0) folded over the diagonals. The structure target and the surface records hold it
// mapped to 0..1; their readers unfold it the same way.
vec2 qv_octahedral(vec3 n) {
    n = normalize(n);
    vec2 e = n.xy / (abs(n.x) + abs(n.y) + abs(n.z));
    return n.z >= 0.0 ? e : (1.0 - abs(e.yx)) * vec2(e.x >= 0.0 ? 1.0 : -1.0, e.y >= 0.0 ? 1.0 : -1.0);
}

#ifdef QV_VERTEX
layout(set = 1, binding = 32, scalar) readonly buffer _DrawData {
    uint draw_words[];
};
#ifdef QV_SHADOW_CODES
// Casters: each drawn instance is a shadow code, its slot above the cascade's four bits.
layout(set = 1, binding = 40, scalar) readonly buffer _ShadowIndices {
    uint shadow_codes[];
};
#define QV_INSTANCE_SLOT (shadow_codes[gl_InstanceIndex] >> 4)
#define QV_INSTANCE_FADE 0u
#else
layout(set = 1, binding = 33, scalar) readonly buffer _InstanceIndices {
    uint instance_slots[];
};
// An instance code is the draw slot in bits 0-22 and, for LOD-fade draws, the fade byte above.
#define QV_INSTANCE_SLOT (instance_slots[gl_InstanceIndex] & 0x7FFFFFu)
#define QV_INSTANCE_FADE ((instance_slots[gl_InstanceIndex] >> 23) & 0xFFu)
#endif
#include "qv_vertex_fetch.glsl"
layout(set = 1, binding = 35, scalar) readonly buffer _Transforms {
    uint transform_words[];
};
#ifdef QV_SKINNED
layout(set = 1, binding = 36, scalar) readonly buffer _BonePalette {
    vec4 bone_rows[];
};
#endif
#ifdef QV_BLEND_SHAPES
layout(set = 1, binding = 37, scalar) readonly buffer _BSData {
    uint bs_words[];
};
layout(set = 1, binding = 38, scalar) readonly buffer _BSWeights {
    float bs_weights[];
};
#include "qv_morph.glsl"
#endif

vec3 qv_rotate(vec4 q, vec3 v) {
    vec3 t = 2.0 * cross(q.xyz, v);
    return v + q.w * t + cross(q.xyz, t);
}

// One packed transform (6 words): position, snorm16 quaternion x y z with w rebuilt as the
// non-negative root, half scale.
vec3 qv_transform_point(uint at, vec3 p, out vec4 q, out vec3 s) {
    vec3 pos;
    qv_transform_unpack(uvec3(transform_words[at], transform_words[at + 1u], transform_words[at + 2u]),
                        transform_words[at + 3u], transform_words[at + 4u], transform_words[at + 5u], pos, q, s);
    return qv_rotate(q, p * s) + pos;
}

#ifdef QV_SKINNED
// A position (and in place its normal) blended over four bones of the palette starting at bone
// `palette` (3 rows each).
vec3 qv_skin(vec3 p, uvec4 joints, vec4 weights, uint palette, inout vec3 n) {
    vec3 sp = vec3(0.0), sn = vec3(0.0);
    for (uint i = 0u; i < 4u; i++) {
        uint b = (palette + joints[i]) * 3u;
        mat3x4 bone = mat3x4(bone_rows[b], bone_rows[b + 1u], bone_rows[b + 2u]);
        sp += weights[i] * (vec4(p, 1.0) * bone);
        sn += weights[i] * (vec4(n, 0.0) * bone);
    }
    n = sn;
    return sp;
}
#endif

// This draw's vertex of the instance record starting at word `d`, unpacked against the record's
// bounds.
QvPackedVertex qv_record_vertex(uint d, bool skinned) {
    uint v = draw_words[d] + uint(gl_VertexIndex) * draw_words[d + 1u];
    vec3 box_min = uintBitsToFloat(uvec3(draw_words[d + 4u], draw_words[d + 5u], draw_words[d + 6u]));
    vec3 box_extent = uintBitsToFloat(uvec3(draw_words[d + 7u], draw_words[d + 8u], draw_words[d + 9u]));
    vec2 uv_min = unpackHalf2x16(draw_words[d + 10u]), uv_extent = unpackHalf2x16(draw_words[d + 11u]);
    return qv_vertex_fetch(v, draw_words[d + 14u] & 0x3Fu, skinned, box_min, box_extent, uv_min, uv_extent);
}

struct QvStandardVertex {
    vec4 clip;
    vec3 world_position;  // relative to the view's origin cell
    vec3 world_normal;
    vec2 uv;
    uint material_offset;
    vec3 local;           // the position before the instance transform
    uint transform_word;  // the instance's packed transform in _Transforms (the previous one 6 on)
    uint lod_fade;        // the instance's LOD-fade byte, 0 when it draws whole
};

QvStandardVertex qv_standard_vertex() {
    uint slot = QV_INSTANCE_SLOT;
    uint d = slot * 16u;
#ifdef QV_SKINNED
    QvPackedVertex pv = qv_record_vertex(d, true);
#else
    QvPackedVertex pv = qv_record_vertex(d, false);
#endif
    vec3 p = pv.position, n = pv.normal;
    vec2 uv = pv.uv;

#ifdef QV_BLEND_SHAPES
    uint morph = draw_words[d + 12u];  // the submesh's vertex table, all ones without one
    if (morph != 0xFFFFFFFFu)
        p += qv_morph_delta(morph, uint(gl_VertexIndex), scene[QV_VIEW].bs_weight_base + draw_words[d + 13u]);
#endif
#ifdef QV_SKINNED
    p = qv_skin(p, pv.joints, pv.weights, scene[QV_VIEW].palette_base + draw_words[d + 3u], n);
#endif
    vec4 q;
    vec3 s;
    vec3 world = qv_transform_point(draw_words[d + 15u], p, q, s);
    QvStandardVertex o;
    o.clip = scene[QV_VIEW].view_proj * vec4(world, 1.0);
    o.world_position = world;
    o.world_normal = normalize(qv_rotate(q, n / max(abs(s), vec3(1e-8))));
    o.uv = uv;
    o.material_offset = draw_words[d + 2u];
    o.local = p;
    o.transform_word = draw_words[d + 15u];
    o.lod_fade = QV_INSTANCE_FADE;
    return o;
}
#endif

#ifdef QV_FRAGMENT
layout(set = 1, binding = 39, scalar) readonly buffer _MaterialDataFS {
    float material_words[];
};

// The camera ray through the pixel at `frag` (gl_FragCoord.xy), not normalised: a point on the near
// plane (device depth 1, since the far plane may lie at infinity) taken back through the
// camera-relative inverse, whose origin is the camera itself. Device y is up: the backend flips
// the viewport, so the top row (frag.y 0) is device y +1.
vec3 qv_view_ray(vec2 frag) {
    vec2 size = vec2(scene[QV_VIEW].render_width, scene[QV_VIEW].render_height);
    vec2 ndc = vec2(frag.x / size.x * 2.0 - 1.0, 1.0 - frag.y / size.y * 2.0);
    vec4 p = scene[QV_VIEW].inv_view_proj_rotation * vec4(ndc, 1.0, 1.0);
    return p.xyz / p.w;
}

// The material's "color" (its first four words).
vec4 qv_standard_color(uint material_offset) {
    return vec4(material_words[material_offset], material_words[material_offset + 1u],
                material_words[material_offset + 2u], material_words[material_offset + 3u]);
}

// A colour lit by the scene's ambient term (the lighting includes add the lights).
vec4 qv_standard_ambient(vec4 color) {
    vec3 ambient = scene[QV_VIEW].ambient_color * scene[QV_VIEW].ambient_intensity;
    return vec4(color.rgb * ambient, color.a);
}

// Unlit: the material colour lit by the scene's ambient term.
vec4 qv_standard_unlit(uint material_offset) {
    return qv_standard_ambient(qv_standard_color(material_offset));
}
#endif
