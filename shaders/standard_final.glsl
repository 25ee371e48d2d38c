#version 450
// standard_final: the final pass. One source for every built-in final; the defines pick the form:
//   (none)            the plain final: bloom and auto exposure, exposure, vignette, grade
//   QV_FINAL_FX       the effects final; with QV_FINAL_SOURCE (chromatic aberration and speed
//                     blur on the source), QV_FINAL_DISPLAY (edge tints, desaturation, canvas,
//                     flash, fade), QV_FINAL_NOISE (grain, dither) and QV_FINAL_SHARPEN 1 (CAS)
//                     or 2 (RCAS) on the source read
//   QV_FINAL_SPLIT    the split final: graded at source resolution into an 8-bit target for the
//                     upscale pass, which adds the noise at output resolution
//   QV_FINAL_TILE     reads the in-tile surface instead of a texture (QV_FINAL_MS: a
//                     multi-sampled one, resolved here; QV_FINAL_COV: with the coverage input,
//                     written premultiplied as the output's alpha)
#include "qv_final.glsl"

#ifdef QV_FRAGMENT
#ifdef QV_FINAL_TILE
#ifdef QV_FINAL_MS
layout(set = 6, binding = 32) uniform texture2DMSArray tile_color;
#else
layout(set = 6, binding = 32) uniform texture2DArray tile_color;
#endif
#ifdef QV_FINAL_COV
layout(set = 6, binding = 33) uniform texture2DArray tile_coverage;
#endif

#ifdef QV_MULTIVIEW
#define QV_TILE_LAYER int(gl_ViewIndex)
#else
#define QV_TILE_LAYER 0
#endif

vec4 qv_final_tile() {
    ivec3 p = ivec3(ivec2(gl_FragCoord.xy), QV_TILE_LAYER);
#ifdef QV_FINAL_MS
    vec4 sum = vec4(0.0);
    int n = max(int(fc.samples), 1);
    for (int i = 0; i < n; i++) sum += texelFetch(tile_color, p, i);
    return sum / float(n);
#else
    return texelFetch(tile_color, p, 0);
#endif
}
#else
#ifdef QV_FINAL_SHARPEN
// The source sharpened from its four neighbours: contrast-adaptive (1, a cross weighted by the local
// contrast headroom) or robust contrast-adaptive (2).
vec3 qv_final_sharpened(vec2 uv) {
    vec2 t = qv_final_source_texel();
    vec3 c = qv_final_source(uv);
    vec3 n = qv_final_source(uv + vec2(0.0, -t.y)), s = qv_final_source(uv + vec2(0.0, t.y));
    vec3 w = qv_final_source(uv + vec2(-t.x, 0.0)), e = qv_final_source(uv + vec2(t.x, 0.0));
#if QV_FINAL_SHARPEN == 1
    vec3 lo = min(c, min(min(n, s), min(w, e))), hi = max(c, max(max(n, s), max(w, e)));
    vec3 amp = sqrt(clamp(min(lo, 2.0 - hi) / max(hi, vec3(1e-5)), 0.0, 1.0));
    vec3 k = -amp / mix(8.0, 5.0, clamp(fc.sharpness, 0.0, 1.0));
    return max((c + (n + s + w + e) * k) / (1.0 + 4.0 * k), vec3(0.0));
#else
    return qv_rcas(c, n, s, w, e, fc.sharpness);
#endif
}
#endif

vec3 qv_final_read(vec2 uv) {
#ifdef QV_FINAL_SOURCE
    // Chromatic aberration: red and blue read along the radius; speed blur: a radial smear.
    vec2 d = uv - 0.5;
    vec3 c;
#if defined(QV_FINAL_SHARPEN)
    c.g = qv_final_sharpened(uv).g;
#else
    c.g = qv_final_source(uv).g;
#endif
    c.r = qv_final_source(uv - d * fc.chromatic_aberration * 0.02).r;
    c.b = qv_final_source(uv + d * fc.chromatic_aberration * 0.02).b;
    if (fc.speed_blur > 0.0) {
        vec3 sum = c;
        for (int i = 1; i < 6; i++) sum += qv_final_source(uv - d * fc.speed_blur * 0.02 * float(i));
        c = sum / 6.0;
    }
    return c;
#elif defined(QV_FINAL_SHARPEN)
    return qv_final_sharpened(uv);
#else
    return qv_final_source(uv);
#endif
}
#endif

void main() {
    vec2 uv = qv_final_uv();
#ifdef QV_FINAL_TILE
    vec4 tile = qv_final_tile();
    vec3 c = qv_final_grade(tile.rgb, uv);
#else
    vec3 c = qv_final_grade(qv_final_camera(qv_final_read(uv), uv), uv);
#endif
#ifdef QV_FINAL_DISPLAY
    c = qv_final_display(c, uv);
#endif
#if defined(QV_FINAL_NOISE) && !defined(QV_FINAL_SPLIT)
    c = qv_grain_dither(c, fc.grain, fc.dither, fc.time);
#endif
    c = qv_final_nan_check(c);
#if defined(QV_FINAL_TILE) && defined(QV_FINAL_COV)
    float coverage = texelFetch(tile_coverage, ivec3(ivec2(gl_FragCoord.xy), QV_TILE_LAYER), 0).r;
    out_color = vec4(c * coverage, coverage);
#else
    out_color = vec4(c, 1.0);
#endif
}
#endif
