// qv_ibl.glsl: the scene's environment on a lit surface (image-based lighting), from the sky
// feature's part of _QvLighting (`ambient`). Nothing while the sky has no environment (cube slot
// -1) and no sky harmonics, so a scene without one keeps its flat ambient alone.
//
// The formula, term for term (the CPU twin is lit_environment in lit_model.h):
// - Specular, split-sum: the prefiltered cube along the reflected view R = 2 (n.v) n - v, at the
//   mip that holds the surface's roughness r. The prefilter puts roughness r(i) into mip i of m
//   where x = i / (m - 1) solves x = 1.7 r - 0.7 r^2, so the mip read is (m - 1)(1.7 r - 0.7 r^2),
//   blended between the two mips around it. It is weighted by f0 A + B, (A, B) the split-sum
//   table at (n.v clamped to 0..1, r), bilinear between its texel centres, and by the specular
//   intensity.
// - Diffuse: base x E(n) / pi. With the sky's harmonics on, E / pi is the cosine-convolved SH
//   irradiance of `_QvSkySh` (bands weighted 1, 2/3, 1/4) times their scale; otherwise the
//   cube's last mip (roughness 1, the widest lobe the prefilter keeps) along the normal stands in
//   for E / pi, times the diffuse intensity: exact for an even environment and smooth for others.
// - The two add to the flat ambient and the lights; the diffuse is not weighted by the specular's
//   Fresnel, as the lights' Lambert term is not.
// - Screen-space reflections replace the prefiltered radiance where they found a hit
//   (qv_ssr.glsl), before the split-sum weight; single-view forms only.
// Needs: qv_light_loop.glsl (QvSurface, qv_table_fetch) and qv_shadows.glsl (_QvLighting).
#include "qv_sh.glsl"
#include "qv_ssr.glsl"

layout(set = 1, binding = 43, scalar) readonly buffer _QvSkySh {
    vec4 sky_sh[9];  // rgb per coefficient
};
layout(set = 3, binding = 32) uniform textureCube qv_cubes[];
layout(set = 0, binding = 96) uniform sampler linear_clamp;

// The split-sum table is 32 x 32 (SKY_BRDF_TABLE_SIZE): column j for n.v (j + 0.5) / 32, row i for
// roughness (i + 0.5) / 32.
const float QV_BRDF_TABLE_SIZE = 32.0;

// E(n) / pi from the sky's harmonics (unscaled), never negative.
vec3 qv_sky_sh_irradiance(vec3 n) {
    vec3 c[9];
    for (int k = 0; k < 9; k++) c[k] = sky_sh[k].rgb;
    return qv_sh_irradiance(c, n);
}

// The mip of a prefiltered chain whose last mip is `last` that holds roughness r.
float qv_roughness_lod(float r, float last) {
    return (1.7 * r - 0.7 * r * r) * last;
}

// The split-sum weight of the prefiltered radiance, f0 A + B (0 while the sky has no table).
vec3 qv_split_sum(QvSurface s) {
    if (ambient.brdf_table_idx <= 0) return vec3(0.0);
    vec2 at = vec2(clamp(s.nv, 0.0, 1.0), s.roughness) * QV_BRDF_TABLE_SIZE - 0.5;
    vec2 ab = qv_table_fetch(ambient.brdf_table_idx, at, int(QV_BRDF_TABLE_SIZE) - 1).xy;
    return s.f0 * ab.x + ab.y;
}

vec3 qv_environment_sample(int cube, vec3 dir, float lod) {
    return textureLod(samplerCube(qv_cubes[nonuniformEXT(cube)], linear_clamp), dir, lod).rgb;
}

// The environment's light leaving the surface toward the eye.
vec3 qv_environment_light(QvSurface s) {
    vec3 diffuse = vec3(0.0), specular = vec3(0.0);
    if (ambient.irradiance_sh != 0) diffuse = qv_sky_sh_irradiance(s.n) * ambient.irradiance_scale;
    int cube = ambient.cubemap_idx;
    if (cube >= 0) {
        float last = float(textureQueryLevels(samplerCube(qv_cubes[nonuniformEXT(cube)], linear_clamp)) - 1);
        if (ambient.irradiance_sh == 0) diffuse = qv_environment_sample(cube, s.n, last) * ambient.intensity;
        vec3 reflected = 2.0 * s.nv * s.n - s.v;
        vec3 prefiltered = qv_environment_sample(cube, reflected, qv_roughness_lod(s.roughness, last));
        vec3 radiance = prefiltered * ambient.specular_intensity;
#if defined(QV_FRAGMENT) && !defined(QV_MULTIVIEW)
        radiance = qv_ssr_radiance(radiance, s.roughness, gl_FragCoord.xy);
#endif
        specular = radiance * qv_split_sum(s);
    }
    return s.base * diffuse + specular;
}
