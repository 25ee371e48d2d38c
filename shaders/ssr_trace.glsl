#version 450
// ssr_trace: one reflection ray per half-size pixel, marched in screen space against the Hi-Z's
// level 0 and refined by bisection, its colour fetched from the previous frame's HDR image.
//
// The formula we chose:
// - The pixel's view-space position P comes from its (closest) depth through inv_proj, its normal
//   N from the half-size normal through `view`; the ray R = reflect(normalize(P), N) runs up to
//   max_distance, cut where it would pass the near plane.
// - Its two ends are projected; the march takes num_steps equal steps over the part of that
//   screen segment inside the image, interpolating the inverse distance (perspective-correct).
//   A step whose ray distance lies behind the scene distance at its texel by less than
//   depth_tolerance is a hit (the first texel is skipped: the ray starts on its own surface);
//   bisection_steps halvings between it and the step before give the hit point, which counts
//   only when the surface there faces the ray (else the march goes on). A ray that
//   reaches the image's edge without a hit, or meets only surfaces more than depth_tolerance in
//   front of it, misses: its confidence is 0 and the lighting takes the environment instead.
// - The hit's world point is re-projected with `reprojection` into the previous frame and its
//   colour read there, times exposure_ratio. Confidence: 1, faded to 0 over the outer fade_in
//   of the image (as a fraction of its half-extent) and over the last fade_out of max_distance,
//   and by clamp(1 - roughness / roughness_cutoff, 0, 1); 0 while history_valid is 0.
// - out_color: rgb the reflected colour, a the confidence; out_length: the distance travelled to
//   the hit, -1 for a miss. With debug_hits the colour is green for hits, red for misses.

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#include "qv_ssr_pass.glsl"
layout(set = 0, binding = 0, std140) uniform _SsrTraceParams {
    mat4 proj;
    mat4 inv_proj;
    mat4 view;
    mat4 reprojection;
    uvec2 size;
    uint mips;
    uint mode;
    uint num_steps;
    float depth_tolerance;
    float fade_in;
    float fade_out;
    float exposure_ratio;
    float max_distance;
    uint history_valid;
    uint bisection_steps;
    uint debug_hits;
    float roughness_cutoff;
    uint pad0, pad1;
};
layout(set = 2, binding = 32) uniform texture2D hiz;
layout(set = 2, binding = 33) uniform texture2D normal_half;
layout(set = 2, binding = 34) uniform texture2D last_frame;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D out_color;
layout(set = 0, binding = 65, r32f) uniform writeonly image2D out_length;

// Clip space's y runs down the image when the projection flips it ([1][1] < 0), else up.
float y_sign() {
    return proj[1][1] < 0.0 ? 1.0 : -1.0;
}

// Image coordinates (0..1) of normalised device xy, and back.
vec2 image_of(vec2 ndc) {
    return vec2(ndc.x, ndc.y * y_sign()) * 0.5 + 0.5;
}

// The view-space point of half-size coordinates s (centres at +0.5) at device depth d.
vec3 view_point(vec2 s, float d) {
    vec2 ndc = s / vec2(size) * 2.0 - 1.0;
    vec4 v = inv_proj * vec4(ndc.x, ndc.y * y_sign(), d, 1.0);
    return v.xyz / v.w;
}

float distance_of(float d) {
    return proj[3][2] / max(d + proj[2][2], 1e-12);
}

void miss(ivec2 p) {
    imageStore(out_color, p, debug_hits != 0u ? vec4(1.0, 0.0, 0.0, 0.0) : vec4(0.0));
    imageStore(out_length, p, vec4(-1.0));
}

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(size.x) || p.y >= int(size.y)) return;
    float d0 = texelFetch(hiz, p, 0).r;
    vec4 nt = texelFetch(normal_half, p, 0);
    vec3 nw = ssr_world_normal(nt.rg);
    float roughness = 1.0 - nt.a;
    if (d0 <= 0.0 || nw == vec3(0.0) || roughness >= roughness_cutoff) {
        miss(p);
        return;
    }
    vec3 P = view_point(vec2(p) + 0.5, d0);
    vec3 N = normalize(mat3(view) * nw);
    vec3 R = reflect(normalize(P), N);
    float len = max_distance;
    float near = distance_of(1.0);
    if (R.z > 0.0) len = min(len, max((-near * 1.01 - P.z) / R.z, 0.0));
    if (len <= 0.0) {
        miss(p);
        return;
    }
    vec3 E = P + R * len;
    vec4 h0 = proj * vec4(P, 1.0), h1 = proj * vec4(E, 1.0);
    float k0 = 1.0 / h0.w, k1 = 1.0 / h1.w;
    vec2 s0 = image_of(h0.xy * k0) * vec2(size), s1 = image_of(h1.xy * k1) * vec2(size);
    // The part of the segment inside the image.
    vec2 ds = s1 - s0;
    float t_end = 1.0;
    for (int a = 0; a < 2; a++) {
        if (ds[a] > 0.0) t_end = min(t_end, (float(size[a]) - 0.001 - s0[a]) / ds[a]);
        if (ds[a] < 0.0) t_end = min(t_end, (0.001 - s0[a]) / ds[a]);
    }
    uint steps = max(num_steps, 1u);
    float t_prev = 0.0, t_hit = -1.0;
    for (uint i = 1u; i <= steps && t_hit < 0.0; i++) {
        float t = t_end * float(i) / float(steps);
        vec2 s = s0 + ds * t;
        if (all(lessThan(abs(floor(s) - floor(s0)), vec2(1.5)))) {
            t_prev = t;
            continue;
        }
        float ray = -mix(P.z * k0, E.z * k1, t) / mix(k0, k1, t);
        float scene = distance_of(texelFetch(hiz, ivec2(s), 0).r);
        if (ray >= scene && ray - scene < depth_tolerance) {
            float lo = t_prev, hi = t;
            for (uint b = 0u; b < bisection_steps; b++) {
                float mid = 0.5 * (lo + hi);
                vec2 sm = s0 + ds * mid;
                float rm = -mix(P.z * k0, E.z * k1, mid) / mix(k0, k1, mid);
                float sc = distance_of(texelFetch(hiz, ivec2(sm), 0).r);
                if (rm >= sc) hi = mid; else lo = mid;
            }
            // Only a surface facing the ray reflects into it: a ray passing behind the back of
            // a surface (or a coarse texel of one it runs along) goes on.
            vec3 nh = ssr_world_normal(texelFetch(normal_half, ivec2(s0 + ds * hi), 0).rg);
            if (dot(mat3(view) * nh, R) < 0.0) t_hit = hi;
        }
        t_prev = t;
    }
    if (t_hit < 0.0) {
        miss(p);
        return;
    }
    float kh = mix(k0, k1, t_hit);
    vec3 X = mix(P * k0, E * k1, t_hit) / kh;
    vec2 uv = (s0 + ds * t_hit) / vec2(size);
    vec4 prev = reprojection * (inverse(view) * vec4(X, 1.0));
    vec2 uv_prev = image_of(prev.xy / prev.w);
    ivec2 last_size = textureSize(last_frame, 0);
    vec3 colour = texelFetch(last_frame, clamp(ivec2(uv_prev * vec2(last_size)), ivec2(0), last_size - 1), 0).rgb;
    float travelled = length(X - P);
    vec2 edge = min(uv, 1.0 - uv) * 2.0;
    float confidence = fade_in > 0.0 ? clamp(min(edge.x, edge.y) / fade_in, 0.0, 1.0) : 1.0;
    if (fade_out > 0.0) confidence *= clamp((max_distance - travelled) / fade_out, 0.0, 1.0);
    confidence *= clamp(1.0 - roughness / roughness_cutoff, 0.0, 1.0);
    if (any(lessThan(uv_prev, vec2(0.0))) || any(greaterThan(uv_prev, vec2(1.0))) || history_valid == 0u)
        confidence = 0.0;
    vec4 result = vec4(colour * exposure_ratio, confidence);
    if (debug_hits != 0u) result = vec4(0.0, 1.0, 0.0, 1.0);
    imageStore(out_color, p, result);
    imageStore(out_length, p, vec4(travelled));
}
#endif
