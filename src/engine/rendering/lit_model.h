// lit_model.h: the standard lit surface's reflection model on the CPU, term for term as the light
// loop evaluates it on the GPU: a Lambert diffuse plus a GGX specular lobe (alpha = roughness^2)
// with Schlick's Fresnel and `smith_visibility`; rect lights through linearly transformed cosines
// (LTC): the lobe is approximated by a clamped cosine under a 3 x 3 matrix looked up by roughness
// and view angle, which turns the light's polygon integral into a closed form. Also the pieces the
// LTC fitting tool works with: the lobe, its importance sampling, the LTC distribution. And the
// environment term of qv_ibl.glsl: the split-sum table lookup and the spherical-harmonics
// irradiance.
// Frames: "local" vectors have the surface normal on +z and the view in the xz-plane (x >= 0).
// Callers: tests (CPU references of lit pixels), tools/ltc_fit (the offline fit), the lights
// feature (the built-in tables as textures, ltc_tables.h).
// Threads: any: pure functions.
// Errors: none; degenerate inputs (a zero polygon, a grazing view) give 0 or a clamped value.
// Never: allocates or keeps state.
#pragma once

#include "lib/base.h"

// The roughness the standard lit surface has until its materials carry one, and its specular
// reflectance at normal incidence (a dielectric of index 1.5).
#define LIT_STANDARD_ROUGHNESS 0.5f
#define LIT_STANDARD_F0 0.04f

// n.v = a, n.l = b: a / (a (1 - k) + k) x b / (b (1 - k) + k) with k = roughness^2.
f64 smith_visibility(f64 nv, f64 nl, f64 roughness);
// The GGX normal distribution at n.h for alpha = roughness^2 (integrates to 1 against n.h).
f64 ggx_distribution(f64 nh, f64 roughness);
// Schlick's Fresnel weight (1 - v.h)^5.
f64 fresnel_schlick_weight(f64 vh);

// The specular lobe times the cosine with a white Fresnel: D G / (4 n.v) for local directions
// `v` and `l` (0 below the horizon).
f64 ggx_cos_lobe(const f64 v[3], const f64 l[3], f64 roughness);
// A light direction drawn from the lobe by its normal distribution (u, w in [0, 1)); returns the
// sampling density of `l` (0 when the sample lies below the horizon).
f64 ggx_sample(const f64 v[3], f64 roughness, f64 u, f64 w, f64 l[3]);
// The density ggx_sample draws `l` with.
f64 ggx_sample_pdf(const f64 v[3], const f64 l[3], f64 roughness);

// ---- Linearly transformed cosines ----

// The tables' side: texel (x, y) holds the fit at sqrt(1 - n.v) = x / 63 and roughness y / 63.
#define LTC_TABLE_SIZE 64u

// The inverse LTC matrix as stored: m[0] m00, m[1] m02, m[2] m20, m[3] m22 with m11 = 1 and
// m01 = m10 = m12 = m21 = 0 (a matrix and its multiples describe the same distribution).
struct LtcMatrix {
    f64 m[4];
};
// Applies the inverse matrix to a local direction.
void ltc_apply(const LtcMatrix* minv, const f64 w[3], f64 out[3]);
// The LTC distribution at the local direction `w` (integrates to 1 over the sphere).
f64 ltc_distribution(const LtcMatrix* minv, const f64 w[3]);
// The clamped-cosine integral over a polygon of `count` (3 to 8) points around the shading point,
// divided by pi: the polygon is clipped to the upper hemisphere; the winding does not matter.
f64 ltc_polygon_form_factor(const f64 (*points)[3], u32 count);

// ---- Lit terms (radiance reaching the eye, linear RGB) ----

struct LitSurface {
    f64 position[3];
    f64 normal[3];  // unit
    f64 eye[3];     // the camera position
    f64 base[3];    // linear base colour
    f64 roughness;
    f64 f0;
};

// The surface's unit view direction and its local frame (t1, t2, normal: the view in the t1 z
// plane); returns n.v.
f64 lit_surface_frame(const LitSurface* s, f64 v[3], f64 t1[3], f64 t2[3]);
// (1 - (d^2 / range^2)^2)^2 clamped to [0, 1]: the window every local light ends with.
f64 lit_range_window(f64 d2, f64 range);

// A directional light toward `to_light` (any length) of scaled intensity `radiance`:
// (base + pi x the GGX specular) x N . L x radiance.
void lit_directional_light(const LitSurface* s, const f64 to_light[3], const f64 radiance[3], f64 out[3]);
// One point light of colour x intensity `radiance` (the light record's scaled intensity, i.e.
// with the 1/pi of the Lambert term folded in) and range `range`: the windowed falloff times
// N . L times (base + pi x the GGX specular).
void lit_point_light(const LitSurface* s, const f64 light[3], f64 range, const f64 radiance[3], f64 out[3]);

// ---- Lookup tables ----

// Bilinear taps between texel centres of a `size` square table at texel position (x, y) (centres
// on whole numbers), clamped to the edges: the four texels' indices x + y size and their weights.
struct LitTableTaps {
    u32 index[4];
    f64 weight[4];
};
LitTableTaps lit_table_taps(u32 size, f64 x, f64 y);

// ---- The environment (image-based lighting) ----

// The split-sum table (ibl_brdf_table's layout, `size` square) at (n.v, roughness) as the shaders
// read it: bilinear between texel centres, clamped at the edges; out = (scale, bias).
void lit_brdf_lookup(const f32* table, u32 size, f64 nv, f64 roughness, f64 out[2]);
// E(n) / pi of nine spherical-harmonics coefficients (rgb; the band order of qv_sh.glsl) at the
// unit normal `n`: bands weighted 1, 2/3 and 1/4, never negative.
void lit_sh_irradiance(const f64 (*sh)[3], const f64 n[3], f64 out[3]);
// The environment's light leaving the surface: base x `irradiance` (E / pi times its intensity)
// plus `prefiltered` (the prefiltered radiance along the reflected view times the specular
// intensity) x (f0 A + B), (A, B) the table at n.v clamped to 0..1 and the surface's roughness.
void lit_environment(const LitSurface* s, const f32* table, u32 size, const f64 irradiance[3], const f64 prefiltered[3],
                     f64 out[3]);
