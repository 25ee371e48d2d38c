// qv_fog.glsl: the fog on a lit surface, from the `fog` part of _QvLighting (mode 0, all zero,
// does nothing). The classic modes blend toward the fog colour by the distance d from the camera:
// linear by (end - d) / (end - start) clamped to 0..1, exp by e^(-density d), exp2 by
// e^(-(density d)^2); the colour is used as given (linear, not exposed), as a clear colour is.
// The height fog (mode 4) reads the froxel volume where it exists, trilinearly at the fragment's
// screen position and slice coordinate (saturated, NaN giving the first slice), depths past the
// volume at its far end: rgb the exposed
// sunlight the fog scatters toward the eye, a the transmittance. Beyond the volume (all of the
// ray without one), from start_distance to max_distance, the closed-form optical depth of
// qv_fog_medium.glsl dims the surface and adds the scene's exposed ambient light tinted by the
// albedo. The total transmittance never falls below 1 - max_opacity; the light added shrinks by
// the same factor.
// Needs: the scene block (qv_scene.glsl), qv_shadows.glsl (_QvLighting) and a `linear_clamp` sampler.
#include "qv_fog_medium.glsl"
#include "qv_render_index.glsl"

layout(set = 5, binding = 32) uniform texture3D qv_volumes[];

// The fog between the camera and `world` (seen at pixel `frag`): rgb the light it adds, a the
// share of the colour behind that it lets through; (0, 0, 0, 1) without fog.
vec4 qv_fog_eval(vec3 world, vec2 frag) {
    int mode = fog.mode;
    if (mode <= 0 || mode > 4) return vec4(0.0, 0.0, 0.0, 1.0);
    vec3 eye = scene[QV_VIEW].camera_position;
    vec3 to = world - eye;
    float dist = length(to);
    if (mode <= 3) {
        float keep;
        if (mode == 1) {
            keep = clamp((fog.end - dist) / max(fog.end - fog.start, 1e-6), 0.0, 1.0);
        } else if (mode == 2) {
            keep = exp(-fog.density * dist);
        } else {
            float x = fog.density * dist;
            keep = exp(-x * x);
        }
        return vec4(fog.color * (1.0 - keep), keep);
    }
    vec3 dir = to / max(dist, 1e-6);
    float t_end = fog.max_distance > 0.0 ? min(dist, fog.max_distance) : dist;
    float t_from = fog.start;
    vec3 light = vec3(0.0);
    float transmittance = 1.0;
    if (fog.volume != 0) {
        vec4 f = scene[QV_VIEW].inv_view_proj_rotation * vec4(0.0, 0.0, 1.0, 1.0);
        vec3 forward = normalize(f.xyz / f.w);
        float along = max(dot(dir, forward), 1e-4);
        // A depth before the volume's near shift (log2 of a negative) or a broken one reads slice 0.
        float d = min(dist * along, fog.volume_far);
        float s = qv_render_coordinate(qv_fog_slice_coordinate(fog.volume_encode.xyz, d));
        vec2 uv = frag / vec2(scene[QV_VIEW].render_width, scene[QV_VIEW].render_height);
        vec4 v = textureLod(sampler3D(qv_volumes[nonuniformEXT(fog.volume_idx)], linear_clamp), vec3(uv, s), 0.0);
        light = v.rgb;
        transmittance = v.a;
        t_from = max(t_from, fog.volume_far / along);
    }
    if (t_end > t_from) {
        float tau = qv_fog_optical_depth(fog.density, fog.base_height, fog.height_falloff, eye.y + dir.y * t_from,
                                         dir.y, t_end - t_from);
        float e = exp(-tau);
        vec3 ambient = scene[QV_VIEW].ambient_color * scene[QV_VIEW].ambient_intensity * fog.color;
        light += transmittance * (1.0 - e) * ambient;
        transmittance *= e;
    }
    float capped = max(transmittance, 1.0 - fog.max_opacity);
    if (capped > transmittance) light *= (1.0 - capped) / max(1.0 - transmittance, 1e-6);
    return vec4(light, capped);
}

vec3 qv_fog_apply(vec3 color, vec3 world, vec2 frag) {
    vec4 f = qv_fog_eval(world, frag);
    return color * f.a + f.rgb;
}

// The fog on the sky along the unit view direction `dir`: as on a surface far beyond every fog
// distance (the classic modes give the fog colour itself), unless the fog leaves the sky unfogged.
const float QV_SKY_FOG_DISTANCE = 1e5;
vec3 qv_fog_apply_sky(vec3 color, vec3 dir, vec2 frag) {
    if (fog.sky_unfogged != 0) return color;
    return qv_fog_apply(color, scene[QV_VIEW].camera_position + dir * QV_SKY_FOG_DISTANCE, frag);
}
