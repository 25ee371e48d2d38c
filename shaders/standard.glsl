#version 450
// standard: the standard lit materials: the material colour under the scene's ambient, its
// environment (the reflection probes holding it, qv_probes.glsl, then the sky's, qv_ibl.glsl, with
// the screen-space reflections) and its directional and local lights, the shadow-casting one
// through the cascaded shadow maps, seen through the physical sky's aerial perspective
// (qv_aerial.glsl); the decals binned over the pixel's tile change its surface first
// (qv_decals.glsl: colour, normal, ORM) and add their emission, and the ambient occlusion
// (qv_ao.glsl) darkens the flat ambient and the environment and, by its direct strength, the
// lights. Last comes the fog (qv_fog.glsl: the classic modes or the height fog with its froxel
// volume).
// QV_SKINNED and QV_BLEND_SHAPES pick the vertex forms; QV_DEPTH_ONLY makes the depth pre-pass
// form, which writes no colour (QV_DEPTH_NORMAL: the pre-pass form that writes the world normal,
// octahedral in two channels mapped to 0..1, as the structure target is unsigned). QV_LOD_FADE
// makes the LOD-fade form: an instance draws only the dither cells its fade byte names.
// QV_RENDERER_GBUFFER makes the gbuffer form: besides the lit colour, the screen velocity (this
// frame's NDC position minus the previous frame's, xy) and the surface record (normal octahedral in
// rg mapped to 0..1, b 0, a 1 where a surface was drawn). With QV_RENDERER_TAAU too, the temporal
// upscaler's form: lit colour, velocity, the normal alone (RG8), the surface's device depth (R32F),
// the reactive mask (1 - alpha: opaque surfaces 0, R8) and the opaque colour the upscaler keeps
// apart from the transparent draws.
#include "qv_standard.glsl"
#if defined(QV_FRAGMENT) && !defined(QV_DEPTH_ONLY) && !defined(QV_DEPTH_NORMAL)
#include "qv_shadows.glsl"
#include "qv_light_loop.glsl"
#include "qv_ibl.glsl"
#include "qv_probes.glsl"
#include "qv_aerial.glsl"
#include "qv_decals.glsl"
#include "qv_ao.glsl"
#include "qv_fog.glsl"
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
#ifdef QV_RENDERER_GBUFFER
layout(location = 5) out vec4 v_now;
layout(location = 6) out vec4 v_before;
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
#ifdef QV_RENDERER_GBUFFER
    // As the motion-vector draw measures it: unjittered, through the previous packed transform.
    vec4 q;
    vec3 s;
    vec3 now = qv_transform_point(v.transform_word, v.local, q, s);
    vec3 before = qv_transform_point(v.transform_word + 6u, v.local, q, s);
    v_now = scene[QV_VIEW].camera_view_proj * vec4(now, 1.0);
    v_before = scene[QV_VIEW].prev_view_proj * vec4(before, 1.0);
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
#ifdef QV_RENDERER_GBUFFER
layout(location = 5) in vec4 v_now;
layout(location = 6) in vec4 v_before;
#endif
#if defined(QV_DEPTH_NORMAL)
layout(location = 0) out vec2 out_normal;
#elif !defined(QV_DEPTH_ONLY)
layout(location = 0) out vec4 out_color;
#endif
#include "qv_hdr_outputs.glsl"
void main() {
#ifdef QV_LOD_FADE
    if (!qv_lod_fade_covers(v_fade, uvec2(gl_FragCoord.xy))) discard;
#endif
#if defined(QV_DEPTH_NORMAL)
    out_normal = qv_octahedral(v_normal) * 0.5 + 0.5;
#elif !defined(QV_DEPTH_ONLY)
    vec4 color = qv_standard_color(v_material);
    QvSurface surface = qv_standard_surface(color.rgb, v_world, v_normal);
    QvDecalLight decals = qv_decals_apply(surface, gl_FragCoord.xy, QV_VIEW, 255u);
    float ao_visibility = qv_ao_visibility(gl_FragCoord.xy, gl_FragCoord.z);
    vec3 lit = qv_direct_lights(surface) * mix(1.0, ao_visibility, ao.direct_strength) +
               qv_probes_environment_light(surface) * decals.occlusion * ao_visibility;
    out_color = qv_standard_ambient(vec4(surface.base * decals.occlusion * ao_visibility, color.a)) +
                vec4(lit + decals.emission, 0.0);
    out_color.rgb = qv_aerial_apply(out_color.rgb, v_world, gl_FragCoord.xy);
    out_color.rgb = qv_clouds_apply(out_color.rgb, gl_FragCoord.xy);
    out_color.rgb = qv_fog_apply(out_color.rgb, v_world, gl_FragCoord.xy);
#endif
#ifdef QV_RENDERER_GBUFFER
    qv_hdr_write_surface(out_color, v_now, v_before, v_normal, 1.0 - clamp(out_color.a, 0.0, 1.0));
#endif
}
#endif
