#version 450
// standard: the standard lit materials: the material colour under the scene's ambient and its
// directional lights, the shadow-casting one through the cascaded shadow maps.
// QV_SKINNED and QV_BLEND_SHAPES pick the vertex forms; QV_DEPTH_ONLY makes the depth pre-pass
// form, which writes no colour (QV_DEPTH_NORMAL: the pre-pass form that writes the view's normals,
// octahedral in two channels). QV_LOD_FADE makes the LOD-fade form: an instance draws only the
// dither cells its fade byte names.
#include "qv_standard.glsl"
#if defined(QV_FRAGMENT) && !defined(QV_DEPTH_ONLY) && !defined(QV_DEPTH_NORMAL)
#include "qv_shadows.glsl"
#include "qv_light_loop.glsl"
#endif
#ifdef QV_LOD_FADE
#include "qv_lod_fade.glsl"
#endif

#ifdef QV_VERTEX
layout(location = 0) out vec3 v_normal;
layout(location = 1) out vec2 v_uv;
layout(location = 2) flat out uint v_material;
layout(location = 3) out vec3 v_world;
#ifdef QV_LOD_FADE
layout(location = 4) flat out uint v_fade;
#endif
void main() {
    QvStandardVertex v = qv_standard_vertex();
    gl_Position = v.clip;
    v_normal = v.world_normal;
    v_uv = v.uv;
    v_material = v.material_offset;
    v_world = v.world_position;
#ifdef QV_LOD_FADE
    v_fade = v.lod_fade;
#endif
}
#endif

#ifdef QV_FRAGMENT
layout(location = 0) in vec3 v_normal;
layout(location = 1) in vec2 v_uv;
layout(location = 2) flat in uint v_material;
layout(location = 3) in vec3 v_world;
#ifdef QV_LOD_FADE
layout(location = 4) flat in uint v_fade;
#endif
#if defined(QV_DEPTH_NORMAL)
layout(location = 0) out vec2 out_normal;
#elif !defined(QV_DEPTH_ONLY)
layout(location = 0) out vec4 out_color;
#endif
void main() {
#ifdef QV_LOD_FADE
    if (!qv_lod_fade_covers(v_fade, uvec2(gl_FragCoord.xy))) discard;
#endif
#if defined(QV_DEPTH_NORMAL)
    vec3 n = normalize(v_normal);
    vec2 e = n.xy / (abs(n.x) + abs(n.y) + abs(n.z));
    out_normal = n.z >= 0.0 ? e : (1.0 - abs(e.yx)) * vec2(e.x >= 0.0 ? 1.0 : -1.0, e.y >= 0.0 ? 1.0 : -1.0);
#elif !defined(QV_DEPTH_ONLY)
    vec4 base = qv_standard_color(v_material);
    out_color = qv_standard_unlit(v_material) + vec4(qv_direct_lights(base.rgb, v_world, v_normal), 0.0);
#endif
}
#endif
