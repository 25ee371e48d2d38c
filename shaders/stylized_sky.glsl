#version 450
// stylized_sky: the stylized sky's material. One triangle over the whole target at device depth
// 0, the far plane under reversed depth: with GREATER_EQUAL and no depth write it shows only where
// no surface wrote depth; with no depth test it fills the background. Each pixel is the formula of
// qv_stylized_sky.glsl along the camera ray through the pixel centre, with the sun disk, stars at
// night and the clouds read from the cloud field, times radiance_scale and the view's exposure.
// The volumetric clouds in front of the sky come last (qv_clouds_apply), then the fog unless it
// leaves the sky unfogged (qv_fog_apply_sky).
// No material words: everything comes from the _QvStylizedSky block.
#ifdef QV_VERTEX
#include "qv_fullscreen.glsl"
#endif

#ifdef QV_FRAGMENT
#extension GL_EXT_nonuniform_qualifier : require
#include "qv_standard.glsl"
#include "qv_stylized_sky.glsl"
#include "qv_stars.glsl"
layout(set = 0, binding = 3, scalar) uniform _QvStylizedSky {
    QvStylizedSky sky;
};
// The bindless texture table and _QvLighting, for the volumetric clouds and the fog in front of
// the sky.
#include "qv_shadows.glsl"
layout(set = 0, binding = 96) uniform sampler linear_clamp;
#include "qv_fog.glsl"
layout(location = 0) out vec4 out_color;

// The field at world point xz: the inner window where it covers xz, else the outer one, else no
// cloud. Each window is half of the texture; v stays half a texel inside its half.
vec4 stylized_sky_field(vec2 xz) {
    float h = sky.field_inner.w * 0.5;
    vec2 uv = (xz - sky.field_inner.xy) * sky.field_inner.z;
    if (all(greaterThanEqual(uv, vec2(0.0))) && all(lessThanEqual(uv, vec2(1.0))))
        return textureLod(sampler2D(qv_textures[nonuniformEXT(sky.field.x)], linear_clamp), vec2(uv.x, clamp(uv.y * 0.5, h, 0.5 - h)), 0.0);
    uv = (xz - sky.field_outer.xy) * sky.field_outer.z;
    if (all(greaterThanEqual(uv, vec2(0.0))) && all(lessThanEqual(uv, vec2(1.0))))
        return textureLod(sampler2D(qv_textures[nonuniformEXT(sky.field.x)], linear_clamp), vec2(uv.x, clamp(0.5 + uv.y * 0.5, 0.5 + h, 1.0 - h)), 0.0);
    return vec4(0.0, 0.0, 1.0, 1.0);
}

void main() {
    vec3 d = normalize(qv_view_ray(gl_FragCoord.xy));
    vec3 col = qv_ss_background(sky, d);
    float mu = dot(d, sky.sun_dir.xyz);
    float edge = min(sky.cloud_lit.w, sky.glow_lobes.w - 1e-6);
    col += sky.sun_color.rgb * sky.sun_color.w * smoothstep(edge, sky.glow_lobes.w, mu);
    float night = 1.0 - smoothstep(-0.1, 0.1, sky.sun_dir.y);
    if (night > 0.0 && d.y > 0.0) col += vec3(night * qv_stars(sky.stars_rotation, d));
    vec2 xz;
    float cu = 0.0, ci = 0.0, lit = 1.0;
    if (qv_ss_layer_hit(sky.camera.xyz, d, sky.cumulus.z, xz)) {
        vec4 f = stylized_sky_field(xz);
        cu = f.r;
        lit = f.b;
    }
    if (qv_ss_layer_hit(sky.camera.xyz, d, sky.cirrus.y, xz)) ci = stylized_sky_field(xz).g * sky.field_outer.w;
    col = qv_ss_clouds(sky, col, d, cu, ci, lit);
    col = qv_clouds_apply(col * sky.camera.w * scene[QV_VIEW].exposure, gl_FragCoord.xy);
    out_color = vec4(qv_fog_apply_sky(col, d, gl_FragCoord.xy), 1.0);
}
#endif
