// lit_model.cpp: the standard lit surface's terms on the CPU: GGX, Smith visibility, Schlick,
// linearly transformed cosines, the point and rect light terms the light loop computes, and the
// environment term.
#include "engine/rendering/lit_model.h"

#include <math.h>

// Computes in double precision what a surface reflects from directional and point lights and from
// an environment. The functions named for GGX and cosines work in a local frame whose normal is
// +Z, while those taking a LitSurface use its own normal and eye position. Directional and point
// lights prepare a unit direction, share one response function, and then scale its result by
// radiance. The environment term blends supplied irradiance and prefiltered colour through a table
// lookup. Nothing is stored between calls.
#define LIT_PI 3.14159265358979323846

static f64 lit_dot(const f64 a[3], const f64 b[3]) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

static void lit_cross(const f64 a[3], const f64 b[3], f64 out[3]) {
    f64 x = a[1] * b[2] - a[2] * b[1], y = a[2] * b[0] - a[0] * b[2], z = a[0] * b[1] - a[1] * b[0];
    out[0] = x;
    out[1] = y;
    out[2] = z;
}

// A zero vector is left as it is and 0 is returned, so callers can test the length for degenerate
// input.
static f64 lit_normalize(f64 v[3]) {
    f64 len = sqrt(lit_dot(v, v));
    if (len > 0.0)
        for (u32 k = 0; k < 3; k++) v[k] /= len;
    return len;
}

// The result still contains the nv and nl factors, so callers divide by them: with both at 0.5 and
// roughness 1 it is 0.25.
f64 smith_visibility(f64 nv, f64 nl, f64 roughness) {
    f64 k = roughness * roughness;
    return nv / (nv * (1.0 - k) + k) * (nl / (nl * (1.0 - k) + k));
}

// The squared width a2 is roughness to the fourth power. At nh 1 the value peaks at 1 / (pi x a2),
// about 5.09 for roughness 0.5. Roughness must be above 0, since there the peak becomes 0 / 0.
f64 ggx_distribution(f64 nh, f64 roughness) {
    f64 a2 = roughness * roughness * roughness * roughness;
    f64 t = nh * nh * (a2 - 1.0) + 1.0;
    return a2 / (LIT_PI * t * t);
}

f64 fresnel_schlick_weight(f64 vh) {
    f64 m = 1.0 - (vh < 0.0 ? 0.0 : vh > 1.0 ? 1.0 : vh);
    return m * m * m * m * m;
}

// This is the specular term times the light's cosine, without Fresnel. The cosine cancels l[2] in
// the usual 4 x v[2] x l[2] divisor, leaving only v[2].
f64 ggx_cos_lobe(const f64 v[3], const f64 l[3], f64 roughness) {
    if (l[2] <= 0.0 || v[2] <= 0.0) return 0.0;
    f64 h[3] = {v[0] + l[0], v[1] + l[1], v[2] + l[2]};
    if (lit_normalize(h) <= 0.0) return 0.0;
    return ggx_distribution(h[2], roughness) * smith_visibility(v[2], l[2], roughness) / (4.0 * v[2]);
}

// Picks a half vector from u and w, then mirrors v about it. A u of 0 puts the half vector on the
// normal, and larger values tilt it away. The mirrored direction can fall below the surface; the
// returned density is then 0 and the caller must not divide by it.
f64 ggx_sample(const f64 v[3], f64 roughness, f64 u, f64 w, f64 l[3]) {
    f64 a2 = roughness * roughness * roughness * roughness;
    f64 cos2 = (1.0 - u) / (1.0 + (a2 - 1.0) * u);
    f64 c = sqrt(cos2), s = sqrt(fmax(1.0 - cos2, 0.0)), phi = 2.0 * LIT_PI * w;
    f64 h[3] = {s * cos(phi), s * sin(phi), c};
    f64 vh = lit_dot(v, h);
    for (u32 k = 0; k < 3; k++) l[k] = 2.0 * vh * h[k] - v[k];
    return ggx_sample_pdf(v, l, roughness);
}

f64 ggx_sample_pdf(const f64 v[3], const f64 l[3], f64 roughness) {
    if (l[2] <= 0.0) return 0.0;
    f64 h[3] = {v[0] + l[0], v[1] + l[1], v[2] + l[2]};
    if (lit_normalize(h) <= 0.0) return 0.0;
    f64 vh = lit_dot(v, h);
    if (vh <= 0.0) return 0.0;
    // The 4 x vh divisor converts a density over half vectors into one over mirrored directions.
    return ggx_distribution(h[2], roughness) * h[2] / (4.0 * vh);
}

// ---- Linearly transformed cosines ----

void ltc_apply(const LtcMatrix* t, const f64 w[3], f64 out[3]) {
    // The matrix mixes only x and z and passes y through, so its determinant is that of these four
    // entries.
    const f64* m = t->m;
    f64 x = m[0] * w[0] + m[1] * w[2], z = m[2] * w[0] + m[3] * w[2];
    out[0] = x;
    out[1] = w[1];
    out[2] = z;
}

f64 ltc_distribution(const LtcMatrix* t, const f64 w[3]) {
    f64 o[3];
    ltc_apply(t, w, o);
    f64 len2 = lit_dot(o, o);
    if (!(len2 > 0.0) || o[2] <= 0.0) return 0.0;
    f64 len = sqrt(len2);
    // The cosine at the original direction times the Jacobian |det Minv| / |Minv w|^3.
    f64 det = fabs(t->m[0] * t->m[3] - t->m[1] * t->m[2]);
    // With an identity matrix this reduces to the plain cosine lobe, z / pi.
    return (o[2] / len) / LIT_PI * det / (len2 * len);
}

f64 ltc_polygon_form_factor(const f64 (*p)[3], u32 count) {
    // Clip against z >= 0 (one edge crossing adds a point): at most count + 1 points.
    f64 q[9][3];
    u32 n = 0;
    // More than 8 points skip the loop and give 0. A convex polygon crosses the plane at most
    // twice, which is what holds the output to count + 1 points.
    for (u32 i = 0; i < count && count <= 8; i++) {
        const f64* a = p[i];
        const f64* b = p[(i + 1) % count];
        if (a[2] >= 0.0) {
            for (u32 k = 0; k < 3; k++) q[n][k] = a[k];
            n++;
        }
        if ((a[2] >= 0.0) != (b[2] >= 0.0)) {
            // The signs differ, so the divisor cannot be 0: heights 1 and -3 give t = 0.25. A
            // corner exactly on the plane may be added twice, and the zero-length edge is dropped
            // later by the cross product test.
            f64 t = a[2] / (a[2] - b[2]);
            for (u32 k = 0; k < 3; k++) q[n][k] = a[k] + t * (b[k] - a[k]);
            q[n][2] = 0.0;
            n++;
        }
    }
    if (n < 3) return 0.0;
    f64 sum = 0.0;
    for (u32 i = 0; i < n; i++) {
        f64 a[3] = {q[i][0], q[i][1], q[i][2]};
        f64 b[3] = {q[(i + 1) % n][0], q[(i + 1) % n][1], q[(i + 1) % n][2]};
        if (lit_normalize(a) <= 0.0 || lit_normalize(b) <= 0.0) continue;
        f64 c[3];
        lit_cross(a, b, c);
        f64 s = sqrt(lit_dot(c, c));
        if (s <= 0.0) continue;
        // The edge's angle times the z of its plane's unit normal.
        sum += atan2(s, lit_dot(a, b)) * c[2] / s;
    }
    // The absolute value makes the winding order irrelevant. A polygon covering the whole
    // hemisphere sums to 2 pi and gives 1.
    return fabs(sum) / (2.0 * LIT_PI);
}

// ---- Lit terms ----

f64 lit_range_window(f64 d2, f64 range) {
    // Falls smoothly to 0 at the range: when d2 is half of range squared, ratio is 0.5, w is 0.75
    // and the result 0.5625. The range must not be 0.
    f64 ratio = d2 / (range * range);
    f64 w = 1.0 - ratio * ratio;
    w = w < 0.0 ? 0.0 : w > 1.0 ? 1.0 : w;
    return w * w;
}

// Builds t1 as the view direction flattened onto the surface, so v lies in the plane of t1 and the
// normal. The returned N . V is not clamped and is negative when the eye is behind the surface.
f64 lit_surface_frame(const LitSurface* s, f64 v[3], f64 t1[3], f64 t2[3]) {
    for (u32 k = 0; k < 3; k++) v[k] = s->eye[k] - s->position[k];
    lit_normalize(v);
    f64 nv = lit_dot(s->normal, v);
    for (u32 k = 0; k < 3; k++) t1[k] = v[k] - s->normal[k] * nv;
    if (lit_normalize(t1) < 1e-6) {
        // Looking straight down the normal: any tangent serves, the lobe is round.
        f64 a[3] = {fabs(s->normal[0]) < 0.9 ? 1.0 : 0.0, fabs(s->normal[0]) < 0.9 ? 0.0 : 1.0, 0.0};
        lit_cross(s->normal, a, t2);
        lit_normalize(t2);
        lit_cross(t2, s->normal, t1);
    }
    lit_cross(s->normal, t1, t2);
    return nv;
}

// (base + pi x specular) x N . L toward the unit direction `l`, per channel.
static void lit_response(const LitSurface* s, const f64 l[3], f64 out[3]) {
    out[0] = out[1] = out[2] = 0.0;
    f64 nl = lit_dot(s->normal, l);
    if (nl <= 0.0) return;
    f64 v[3], t1[3], t2[3];
    f64 nv = lit_surface_frame(s, v, t1, t2);
    f64 spec = 0.0;
    // Guards the division by nv; an eye behind the surface still gets the base term.
    if (nv > 0.0) {
        f64 h[3] = {v[0] + l[0], v[1] + l[1], v[2] + l[2]};
        lit_normalize(h);
        f64 vh = lit_dot(v, h), nh = lit_dot(s->normal, h);
        f64 f = s->f0 + (1.0 - s->f0) * fresnel_schlick_weight(vh);
        spec = ggx_distribution(nh, s->roughness) * f * smith_visibility(nv, nl, s->roughness) / (4.0 * nv * nl);
    }
    // The base colour carries no 1 / pi, so the specular part is multiplied by pi to stay in
    // proportion.
    for (u32 k = 0; k < 3; k++) out[k] = (s->base[k] + LIT_PI * spec) * nl;
}

void lit_directional_light(const LitSurface* s, const f64 to_light[3], const f64 radiance[3], f64 out[3]) {
    f64 l[3] = {to_light[0], to_light[1], to_light[2]};
    lit_normalize(l);
    lit_response(s, l, out);
    for (u32 k = 0; k < 3; k++) out[k] *= radiance[k];
}

void lit_point_light(const LitSurface* s, const f64 light[3], f64 range, const f64 radiance[3], f64 out[3]) {
    out[0] = out[1] = out[2] = 0.0;
    f64 l[3] = {light[0] - s->position[0], light[1] - s->position[1], light[2] - s->position[2]};
    f64 d2 = lit_dot(l, l);
    // Written so that a zero, negative or NaN range lights nothing.
    if (!(range > 0.0) || d2 >= range * range) return;
    lit_normalize(l);
    lit_response(s, l, out);
    // The added 1 keeps the falloff finite at the light. With d2 4 and range 4, the window is
    // about 0.879 and the falloff about 0.176.
    f64 falloff = lit_range_window(d2, range) / (d2 + 1.0);
    for (u32 k = 0; k < 3; k++) out[k] *= radiance[k] * falloff;
}

// ---- The environment ----

LitTableTaps lit_table_taps(u32 n, f64 x, f64 y) {
    // Positions are clamped, so edge taps repeat: n 4, x 1.25, y 3 gives indices 13, 14, 13, 14
    // with weights 0.75, 0.25, 0, 0.
    const f64 last = (f64)(n ? n - 1 : 0);
    x = x < 0.0 ? 0.0 : x > last ? last : x;
    y = y < 0.0 ? 0.0 : y > last ? last : y;
    u32 x0 = (u32)x, y0 = (u32)y;
    u32 x1 = x0 + 1 < n ? x0 + 1 : x0, y1 = y0 + 1 < n ? y0 + 1 : y0;
    f64 fx = x - x0, fy = y - y0;
    return {{y0 * n + x0, y0 * n + x1, y1 * n + x0, y1 * n + x1},
            {(1.0 - fx) * (1.0 - fy), fx * (1.0 - fy), (1.0 - fx) * fy, fx * fy}};
}

void lit_brdf_lookup(const f32* table, u32 n, f64 nv, f64 roughness, f64 out[2]) {
    out[0] = out[1] = 0.0;
    if (!table || !n) return;
    // Subtracting 0.5 puts samples at texel centres. Columns follow nv, rows follow roughness, and
    // each texel holds two floats.
    LitTableTaps t = lit_table_taps(n, nv * n - 0.5, roughness * n - 0.5);
    for (u32 c = 0; c < 2; c++)
        for (u32 i = 0; i < 4; i++) out[c] += t.weight[i] * table[2 * t.index[i] + c];
}

void lit_sh_irradiance(const f64 (*sh)[3], const f64 d[3], f64 out[3]) {
    const f64 y[9] = {0.2820948,
                      0.4886025 * d[1],
                      0.4886025 * d[2],
                      0.4886025 * d[0],
                      1.0925484 * d[0] * d[1],
                      1.0925484 * d[1] * d[2],
                      0.3153916 * (3.0 * d[2] * d[2] - 1.0),
                      1.0925484 * d[0] * d[2],
                      0.5462742 * (d[0] * d[0] - d[1] * d[1])};
    for (u32 c = 0; c < 3; c++) {
        f64 e = 0.0;
        // The factors 1, 2/3 and 1/4 are the cosine lobe's band weights divided by pi, so constant
        // radiance 1 comes out as 1. The direction must be unit length.
        for (u32 k = 0; k < 9; k++) e += sh[k][c] * y[k] * (k == 0 ? 1.0 : k < 4 ? 2.0 / 3.0 : 0.25);
        // Few bands can undershoot below 0 around a bright source, so negative results are cut.
        out[c] = e > 0.0 ? e : 0.0;
    }
}

void lit_environment(const LitSurface* s, const f32* table, u32 n, const f64 irradiance[3], const f64 prefiltered[3],
                     f64 out[3]) {
    f64 v[3], t1[3], t2[3];
    f64 nv = lit_surface_frame(s, v, t1, t2);
    f64 ab[2];
    lit_brdf_lookup(table, n, nv < 0.0 ? 0.0 : nv > 1.0 ? 1.0 : nv, s->roughness, ab);
    // The table's pair scales and offsets f0: f0 0.04 with (0.9, 0.05) reflects 0.086 of the
    // prefiltered colour.
    for (u32 k = 0; k < 3; k++) out[k] = s->base[k] * irradiance[k] + prefiltered[k] * (s->f0 * ab[0] + ab[1]);
}
