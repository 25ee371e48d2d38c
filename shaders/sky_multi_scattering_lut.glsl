#version 450
// sky_multi_scattering_lut: the isotropic multiple-scattering term, 32 x 32 (u: sun zenith cosine
// x 0.5 + 0.5, v: altitude over the atmosphere's thickness; qv_atmosphere.glsl). One group of 64
// threads per texel: thread k takes directions k, k + 64, k + 128 and k + 192 of 256 spread evenly
// over the sphere (a 16 x 16 grid of equal solid angles; fewer miss the long rays near the
// horizon that gather most light) and marches each over 20 segments spaced quadratically from the
// texel's point to the ground or the top, gathering the second-order light L2 (single scattering of the sun with an isotropic
// phase, plus the ground's Lambertian bounce of ground_albedo where the ray ends on it) and the
// transfer f_ms (the share of light scattered once more, for unit isotropic light). The group
// averages both and stores L2 / (1 - f_ms): the sum of every order of the series L2 f_ms^n.
#extension GL_EXT_samplerless_texture_functions : require
#include "qv_atmosphere.glsl"

#ifdef QV_COMPUTE
layout(local_size_x = 1, local_size_y = 1, local_size_z = 64) in;
layout(set = 0, binding = 0, std140) uniform _SkyParams {
    QvAtmosphere atmo;
};
layout(set = 2, binding = 32) uniform texture2D transmittance_lut;
layout(set = 2, binding = 97) uniform sampler linear_clamp;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D out_lut;

shared vec3 partial_l2[64];
shared vec3 partial_fms[64];

const int STEPS = 20;
const uint DIRECTIONS = 256u;

vec3 transmittance_toward(float r, float mu) {
    return textureLod(sampler2D(transmittance_lut, linear_clamp), qv_atmo_transmittance_uv(atmo, r, mu), 0.0).rgb;
}

// The second-order light and the transfer gathered along direction i from point o.
void gather(vec3 o, vec3 sun, uint i, out vec3 l2, out vec3 fms) {
    // The i-th of DIRECTIONS equal solid angles: cos theta uniform in 16 bands, phi in 16 sectors.
    float cos_t = 1.0 - 2.0 * ((float(i / 16u) + 0.5) / 16.0);
    float phi = 2.0 * QV_ATMO_PI * ((float(i % 16u) + 0.5) / 16.0);
    float sin_t = sqrt(max(1.0 - cos_t * cos_t, 0.0));
    vec3 d = vec3(sin_t * cos(phi), cos_t, sin_t * sin(phi));

    float top = qv_atmo_ray_sphere(o, d, atmo.top_radius);
    float ground = qv_atmo_ray_sphere(o, d, atmo.bottom_radius);
    bool on_ground = ground > 0.0;
    float t_max = on_ground ? ground : max(top, 0.0);
    const float iso = 1.0 / (4.0 * QV_ATMO_PI);
    l2 = vec3(0.0);
    fms = vec3(0.0);
    vec3 t = vec3(1.0);
    float t0 = 0.0;
    for (int n = 1; n <= STEPS; n++) {
        // Quadratic spacing, denser near the texel's point where the air is thickest.
        float f = float(n) / float(STEPS);
        float t1 = t_max * f * f;
        float dt = t1 - t0;
        vec3 p = o + d * (0.5 * (t0 + t1));
        t0 = t1;
        float pr = length(p);
        float pmu = dot(p / pr, sun);
        QvAtmoMedium m = qv_atmo_medium(atmo, pr - atmo.bottom_radius);
        vec3 scattering = m.scattering_rayleigh + m.scattering_mie;
        vec3 t_sun = qv_atmo_hits_ground(atmo, pr, pmu) ? vec3(0.0) : transmittance_toward(pr, pmu);
        vec3 seg = exp(-m.extinction * dt);
        vec3 inv_ext = 1.0 / max(m.extinction, vec3(1e-7));
        vec3 s = scattering * iso * t_sun;
        l2 += t * (s - s * seg) * inv_ext;
        fms += t * (scattering - scattering * seg) * inv_ext;
        t *= seg;
    }
    if (on_ground) {
        vec3 p = o + d * t_max;
        float pr = length(p);
        float pmu = dot(p / pr, sun);
        vec3 t_sun = pmu > 0.0 ? transmittance_toward(pr, pmu) : vec3(0.0);
        l2 += t * t_sun * clamp(pmu, 0.0, 1.0) * atmo.ground_albedo / QV_ATMO_PI;
    }
}

void main() {
    ivec2 texel = ivec2(gl_WorkGroupID.xy);
    uint k = gl_LocalInvocationID.z;
    vec2 uv = (vec2(texel) + 0.5) / 32.0;
    float mu_s = uv.x * 2.0 - 1.0;
    float r = atmo.bottom_radius + uv.y * (atmo.top_radius - atmo.bottom_radius);
    r = clamp(r, atmo.bottom_radius + 1e-3, atmo.top_radius - 1e-3);
    vec3 o = vec3(0.0, r, 0.0);
    vec3 sun = vec3(sqrt(max(1.0 - mu_s * mu_s, 0.0)), mu_s, 0.0);
    vec3 l2 = vec3(0.0), fms = vec3(0.0);
    for (uint j = 0u; j < DIRECTIONS / 64u; j++) {
        vec3 dl2, dfms;
        gather(o, sun, k + 64u * j, dl2, dfms);
        l2 += dl2;
        fms += dfms;
    }
    partial_l2[k] = l2;
    partial_fms[k] = fms;
    barrier();
    for (uint stride = 32u; stride > 0u; stride >>= 1) {
        if (k < stride) {
            partial_l2[k] += partial_l2[k + stride];
            partial_fms[k] += partial_fms[k + stride];
        }
        barrier();
    }
    if (k == 0u) {
        // Both are integrals over the sphere against the isotropic phase 1 / 4 pi, each direction
        // standing for 4 pi / DIRECTIONS steradians: the means over the directions.
        vec3 mean_l2 = partial_l2[0] * (1.0 / float(DIRECTIONS));
        vec3 mean_fms = partial_fms[0] * (1.0 / float(DIRECTIONS));
        vec3 psi = mean_l2 / max(vec3(1.0) - mean_fms, vec3(1e-4));
        imageStore(out_lut, texel, vec4(psi, 1.0));
    }
}
#endif
