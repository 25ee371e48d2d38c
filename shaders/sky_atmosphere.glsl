#version 450
// sky_atmosphere: the physical sky's material. One triangle over the whole target at device depth
// 0, the far plane under reversed depth: with GREATER_EQUAL and no depth write it shows only where
// no surface wrote depth; with no depth test it fills the background. Each pixel is the sky view
// LUT ("qv_sky_view_lut", word 0) along the camera ray through the pixel centre times
// sun_illuminance, plus the sun disk where the ray falls inside its angular radius and misses the
// ground: the transmittance LUT ("qv_sky_transmittance_lut", word 1) toward the sun times
// sun_illuminance x sun_disk_inv_solid_angle (the disk's luminance), plus the stars of
// qv_stars.glsl at stars.x (luminance) times the same transmittance, all times the view's
// exposure. From above the top of the atmosphere the transmittance is taken from where the ray
// enters the air, and a ray that misses the air keeps the sun and the stars whole. The volumetric
// clouds in front of the sky come last (qv_clouds_apply), then the fog unless it leaves the sky
// unfogged (qv_fog_apply_sky). The block is _QvAtmosphere (qv_atmosphere.glsl).
// QV_RENDERER_GBUFFER makes the gbuffer form, which also writes the sky's screen velocity (where
// its direction, at infinity, stood last frame: the camera's turn alone moves it) and a surface
// record of zeros (no surface); with QV_RENDERER_TAAU too, the temporal upscaler's form: velocity,
// a zero normal, device depth 0 (the far plane), reactive 0 and the colour as the opaque colour.
#ifdef QV_VERTEX
#include "qv_fullscreen.glsl"
#endif

#ifdef QV_FRAGMENT
#extension GL_EXT_nonuniform_qualifier : require
#include "qv_standard.glsl"
#include "qv_atmosphere.glsl"
#include "qv_stars.glsl"
layout(set = 0, binding = 1, scalar) uniform _DrawParams {
    uint material_offset;
    uint draw_pad[3];
};
layout(set = 0, binding = 3, std140) uniform _QvAtmosphere {
    QvAtmosphere atmo;
};
// The bindless texture table and _QvLighting, for the volumetric clouds and the fog in front of
// the sky.
#include "qv_shadows.glsl"
layout(set = 0, binding = 96) uniform sampler linear_clamp;
#include "qv_fog.glsl"
layout(location = 0) out vec4 out_color;
#include "qv_hdr_outputs.glsl"

void main() {
    uint m = material_offset;
    uint view_lut = floatBitsToUint(material_words[m]);
    uint transmittance_lut = floatBitsToUint(material_words[m + 1u]);
    vec3 d = normalize(qv_view_ray(gl_FragCoord.xy));
    vec3 sky = textureLod(sampler2D(qv_textures[nonuniformEXT(view_lut)], linear_clamp), qv_atmo_sky_view_uv(d), 0.0).rgb;
    vec3 col = sky * atmo.sun_illuminance;
    float r0 = length(atmo.camera_position);
    float mu0 = dot(atmo.camera_position / r0, d);
    if (!qv_atmo_hits_ground(atmo, r0, mu0)) {
        // What of the light from beyond the air comes through: all of it where the ray misses
        // the air (from space), else the transmittance from where its path through the air starts.
        float r, mu;
        vec3 through = vec3(1.0);
        if (qv_atmo_view_start(atmo, atmo.camera_position, d, r, mu)) {
            vec2 uv = qv_atmo_transmittance_uv(atmo, r, mu);
            through = textureLod(sampler2D(qv_textures[nonuniformEXT(transmittance_lut)], linear_clamp), uv, 0.0).rgb;
        }
        if (dot(d, atmo.sun_direction) >= cos(atmo.sun_angular_radius))
            col += through * atmo.sun_illuminance * atmo.sun_disk_inv_solid_angle;
        if (atmo.stars.x > 0.0) col += through * (atmo.stars.x * qv_stars(atmo.stars_rotation, d));
    }
    col = qv_clouds_apply(col * scene[QV_VIEW].exposure, gl_FragCoord.xy);
    out_color = vec4(qv_fog_apply_sky(col, d, gl_FragCoord.xy), 1.0);
#ifdef QV_RENDERER_GBUFFER
    // A direction has no position: w 0 leaves the translation out of both matrices.
    vec4 now = scene[QV_VIEW].camera_view_proj * vec4(d, 0.0);
    vec4 before = scene[QV_VIEW].prev_view_proj * vec4(d, 0.0);
    out_velocity = now.xy / now.w - before.xy / before.w;
#ifdef QV_RENDERER_TAAU
    out_surface = vec2(0.0);
    out_depth = 0.0;
    out_reactive = 0.0;
    out_opaque = out_color;
#else
    out_surface = vec4(0.0);
#endif
#endif
}
#endif
