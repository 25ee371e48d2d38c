#version 450
// clouds_march: one view ray per 4 x 4 block of the render size per frame (the block's pixel
// sub_pixel), marched through the cloud layers. out_color: rgb the light the clouds send toward
// the camera, a the transmittance through them; out_depth_velocity: r the distance to the
// clouds (weighted by where their light comes from; max_ray_distance when clear), gb the motion
// of that point on the screen since the previous frame (uv units), a 1.
//
// The formula we chose:
// - The ray: the pixel's device point through inv_view_proj_rot; the layers are spherical shells
//   of radius bottom_radius + min_height .. + max_height around a planet centre under the camera.
//   From below it enters the inner shell and leaves the outer; inside it starts at 0; from above
//   it enters the outer. A ray that meets the ground first sees no cloud. The segment ends at
//   max_ray_distance and, with the scene's depth, at the scene's surface (the device depth
//   through the same inverse).
// - Steps start at min_step and grow by perspective_step_scale up to max_step, at most
//   max_iterations; the first is offset by a per-pixel hash (fixed over frames: a still view
//   settles). Samples below min_density are skipped and the air after them crossed at twice the
//   step; the march stops below min_transmittance.
// - At each sample, sun light = sun_illuminance x the multiple-scattering phase (octaves of the
//   dual lobe, qv_clouds.glsl) at the optical depth toward the sun, times the powder term
//   1 - powder_scale x e^(-powder_exponent x extinction). That optical depth comes from the beer
//   shadow map's cascade of the sample's view depth (index through qv_render_index, so a NaN or
//   huge depth picks a real cascade); without cascades, or outside them, from iterations_to_sun
//   steps toward the sun of min_secondary_step growing by secondary_step_scale.
// - Ambient: (the sky SH irradiance up x sh_scale + flat_ambient) x sky_light_scale +
//   ambient_overcast.rgb x ambient_overcast.a, plus the ground bounce ground_bounce_scale x
//   sun_illuminance x max(sun y, 0) x 0.3 / pi (a grey ground, one term in place of a march).
// - Each step adds the in-scattering integrated over its length with the transmittance so far,
//   (S - S e^(-ext dt)) / ext (energy-conserving).
// - Aerial perspective (aerial_sun non-zero): the slice of the clouds' distance in the 32-slice
//   LUT (index through qv_render_index); colour x its transmittance + its in-scatter x
//   aerial_sun x (1 - cloud transmittance).
// - Motion: the cloud point re-projected through prev_view_proj (camera-relative), its uv
//   subtracted from the pixel's.

#extension GL_EXT_samplerless_texture_functions : require
#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#include "qv_clouds.glsl"
#include "qv_render_index.glsl"
#include "qv_sh.glsl"
layout(set = 0, binding = 0, std140) uniform _CloudsMarchParams {
    QvClouds clouds;
    mat4 inv_view_proj_rot;
    mat4 prev_view_proj;
    mat4 light_view_proj[4];
    vec4 cascade_splits;
    vec3 camera_forward;
    float depth_a;
    vec3 flat_ambient;
    float depth_b;
    vec3 sh_scale;
    int cascade_count;
    vec3 aerial_sun;
    float aerial_km_per_slice;
    ivec2 full_size;
    ivec2 sub_pixel;
    int max_iterations;
    float min_step;
    float max_step;
    float max_ray_distance;
    float perspective_step_scale;
    float min_density;
    float min_extinction;
    float min_transmittance;
    int iterations_to_sun;
    int iterations_to_ground;
    float min_secondary_step;
    float secondary_step_scale;
    float powder_scale;
    float powder_exponent;
    float shadow_top;
    float max_shadow_filter;
    int has_depth;
    int frame;
    float aerial_slices;
    int march_pad0;
    vec4 ambient_overcast;
};
layout(set = 1, binding = 32) readonly buffer _SkySh {
    vec4 sky_sh[9];
};
layout(set = 2, binding = 36) uniform texture2D bsm;
layout(set = 2, binding = 37) uniform texture2D depth_tex;
layout(set = 2, binding = 38) uniform texture2D aerial;
layout(set = 2, binding = 97) uniform sampler linear_clamp;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D out_color;
layout(set = 0, binding = 65, rgba16f) uniform writeonly image2D out_depth_velocity;
#define QV_CLOUDS_TEXTURES 1
#include "qv_clouds.glsl"

// Both distances along unit d from o to the sphere of radius r (t0 <= t1); false when missed.
// The product form keeps the small root exact at planet scale.
bool sphere_hits(vec3 o, vec3 d, float r, out float t0, out float t1) {
    float b = dot(o, d);
    float rc = length(o);
    float c = (rc - r) * (rc + r);
    float disc = b * b - c;
    if (disc < 0.0) return false;
    float q = -b - (b >= 0.0 ? 1.0 : -1.0) * sqrt(disc);
    float a = q, e = abs(q) > 0.0 ? c / q : 0.0;
    t0 = min(a, e);
    t1 = max(a, e);
    return true;
}

// qv_clouds_multi_scatter_phase with the octaves' lobes weighed beforehand: the attenuations
// e^(-0.5^k tau) are the last octave's squared upward (one exp a sample).
float multi_scatter(float lobes[16], int octaves, float tau) {
    if (octaves <= 0) return 0.0;
    float e = exp(-tau * exp2(-float(octaves - 1)));
    float sum = 0.0;
    for (int k = octaves - 1; k >= 0; k--) {
        sum += lobes[k] * e;
        e *= e;
    }
    return sum;
}

float pixel_hash(ivec2 p) {
    uint h = uint(p.x) * 1973u + uint(p.y) * 9277u + 26699u;
    h = (h ^ (h >> 13)) * 0x5bd1e995u;
    h ^= h >> 15;
    return float(h & 0xFFFFu) / 65535.0;
}

// Optical depth toward the sun from cloud-space point p at camera-relative rel (view depth vd).
float sun_optical_depth(vec3 p, vec3 rel, float vd) {
    vec3 sun = clouds.sun_direction;
    float s = max(sun.y, 0.05);
    if (cascade_count > 0 && vd <= cascade_splits[cascade_count - 1]) {
        float kf = 0.0;
        for (int i = 0; i < cascade_count - 1; i++) kf += vd > cascade_splits[i] ? 1.0 : 0.0;
        int k = qv_render_index(kf, cascade_count);
        vec4 clip = light_view_proj[k] * vec4(rel, 1.0);
        vec2 uv = clip.xy / clip.w * 0.5 + 0.5;
        if (all(greaterThanEqual(uv, vec2(0.0))) && all(lessThan(uv, vec2(1.0)))) {
            int size = textureSize(bsm, 0).y;
            ivec2 texel = ivec2(k * size + int(uv.x * float(size)), int(uv.y * float(size)));
            vec4 b = texelFetch(bsm, texel, 0);
            float below_top = (shadow_top - clouds.bottom_radius - p.y) / s;
            return min(b.b, b.g * max(below_top - b.r, 0.0));
        }
    }
    float depth = 0.0, t = 0.0, dt = min_secondary_step;
    float ext = qv_clouds_extinction_scale(clouds);
    for (int i = 0; i < iterations_to_sun; i++) {
        depth += ext * qv_clouds_density(clouds, p + sun * (t + 0.5 * dt), 1.0, 0, false) * dt;
        t += dt;
        dt *= secondary_step_scale;
    }
    return depth;
}

void main() {
    ivec2 q = ivec2(gl_GlobalInvocationID.xy);
    ivec2 low = imageSize(out_color);
    if (q.x >= low.x || q.y >= low.y) return;
    ivec2 pix = min(q * 4 + sub_pixel, full_size - 1);
    vec2 uv = (vec2(pix) + 0.5) / vec2(full_size);
    vec2 ndc = vec2(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0);
    vec4 far_p = inv_view_proj_rot * vec4(ndc, 1.0, 1.0);
    vec3 d = normalize(far_p.xyz / far_p.w);

    float scene = max_ray_distance;
    if (has_depth != 0) {
        float z = texelFetch(depth_tex, pix, 0).r;
        if (z > 0.0) {
            vec4 sp = inv_view_proj_rot * vec4(ndc, z, 1.0);
            scene = min(scene, length(sp.xyz / sp.w));
        }
    }

    float radius = clouds.bottom_radius;
    vec3 o = vec3(0.0, clouds.camera.y, 0.0);
    float rc = clouds.camera.y;
    float r_lo = radius + clouds.min_height, r_hi = radius + clouds.max_height;
    float start = 0.0, end = -1.0;
    float i0, i1, o0, o1, g0, g1;
    bool inner = sphere_hits(o, d, r_lo, i0, i1);
    bool outer = sphere_hits(o, d, r_hi, o0, o1);
    bool ground = sphere_hits(o, d, radius, g0, g1) && g0 > 0.0;
    if (clouds.max_height > clouds.min_height && outer) {
        if (rc < r_lo) {
            if (!ground) start = i1, end = o1;
        } else if (rc <= r_hi) {
            start = 0.0;
            end = inner && i0 > 0.0 ? i0 : o1;
        } else if (o0 > 0.0) {
            start = o0;
            end = inner && i0 > 0.0 ? i0 : o1;
        }
    }
    end = min(end, scene);

    vec3 sun = clouds.sun_direction;
    float cos_theta = dot(d, sun);
    // The octaves' dual-lobe phases are the ray's own (one angle to the sun): weighed once here,
    // each sample then only attenuates them (multi_scatter below).
    int octaves = clamp(clouds.multi_scattering_octaves, 0, 16);
    float lobes[16];
    for (int k = 0; k < octaves; k++) {
        float fk = exp2(-float(k));
        lobes[k] = fk * qv_clouds_dual_lobe(clouds.scatter_anisotropy.xyz, fk, cos_theta);
    }
    vec3 sh[9];
    for (int k = 0; k < 9; k++) sh[k] = sky_sh[k].rgb;
    vec3 ambient = (qv_sh_irradiance(sh, vec3(0.0, 1.0, 0.0)) * sh_scale + flat_ambient) * clouds.sky_light_scale +
                   ambient_overcast.rgb * ambient_overcast.a +
                   clouds.ground_bounce_scale * clouds.sun_illuminance * max(sun.y, 0.0) * (0.3 / 3.14159265);
    float ext_scale = qv_clouds_extinction_scale(clouds);
    float fwd = dot(d, camera_forward);

    vec3 light = vec3(0.0);
    float trans = 1.0, weight = 0.0, weighted_t = 0.0;
    if (end > start) {
        float dt = min_step;
        float t = start + pixel_hash(pix) * dt;
        for (int i = 0; i < max_iterations && t < end; i++) {
            vec3 rel = d * t;
            vec3 w = o + rel;
            float h = length(w) - radius;
            vec3 p = vec3(clouds.camera.x + rel.x, h, clouds.camera.z + rel.z);
            float lod = clamp(log2(max(t * clouds.pixel_angle * clouds.weather_texels * clouds.weather_repeat.x, 1.0)),
                              0.0, 9.0);
            float density = qv_clouds_density(clouds, p, lod, 2, false);
            float seg = min(dt, end - t);
            if (density > min_density) {
                float ext = ext_scale * density;
                if (ext > min_extinction) {
                    float tau = sun_optical_depth(p, rel, t * fwd);
                    float powder = 1.0 - powder_scale * exp(-powder_exponent * ext);
                    vec3 s = clouds.scattering_coefficient * density *
                             (clouds.sun_illuminance *
                                  multi_scatter(lobes, octaves, tau) *
                                  powder +
                              ambient);
                    float step_t = exp(-ext * seg);
                    light += trans * (s - s * step_t) / ext;
                    float absorbed = trans * (1.0 - step_t);
                    weighted_t += absorbed * t;
                    weight += absorbed;
                    trans *= step_t;
                    if (trans < min_transmittance) break;
                }
            }
            // Empty air is crossed at twice the step.
            t += density > min_density ? dt : 2.0 * dt;
            dt = clamp(dt * perspective_step_scale, min_step, max_step);
        }
    }
    float dist = weight > 0.0 ? weighted_t / weight : max_ray_distance;

    if (any(greaterThan(aerial_sun, vec3(0.0))) && weight > 0.0) {
        int slices = int(aerial_slices);
        int s = qv_render_index(dist * 0.001 / aerial_km_per_slice - 1.0, slices);
        ivec2 texel = ivec2(s * 32 + min(int(uv.x * 32.0), 31), min(int(uv.y * 32.0), 31));
        vec4 a = texelFetch(aerial, texel, 0);
        light = light * a.a + a.rgb * aerial_sun * (1.0 - trans);
    }

    vec4 prev = prev_view_proj * vec4(d * dist, 1.0);
    vec2 motion = vec2(0.0);
    if (prev.w > 1e-6) {
        vec2 pn = prev.xy / prev.w;
        vec2 prev_uv = vec2(pn.x * 0.5 + 0.5, 0.5 - pn.y * 0.5);
        motion = uv - prev_uv;
    }
    imageStore(out_color, q, vec4(light, trans));
    imageStore(out_depth_velocity, q, vec4(dist, motion, 1.0));
}
#endif
