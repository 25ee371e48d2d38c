#version 450
// ssr_trace: one reflection ray per half-size pixel, marched in screen space against the Hi-Z
// (mode 1: all its levels; mode 0: level 0) and refined by bisection, its colour fetched from
// the previous frame's HDR image.
//
// The formula we chose:
// - The pixel's view-space position P comes from its (closest) depth through inv_proj, its normal
//   N from the half-size normal through `view`; the ray R = reflect(normalize(P), N) runs up to
//   max_distance, cut where it would pass the near plane.
// - Its two ends are projected; the march runs over the part of that screen segment inside the
//   image, interpolating the inverse distance (perspective-correct), and skips the texels next
//   to the first one (the ray starts on its own surface).
// - Mode 0 takes num_steps equal steps. A step whose ray distance lies behind the scene
//   distance at its texel by less than depth_tolerance is a hit.
// - Mode 1 walks the Hi-Z's cells, num_steps at most. Level m's texel holds the closest depth
//   of the 2^m x 2^m texels it covers; the ray's distance is monotonic along its segment, so
//   where the larger of its distances at the cell's entry and exit lies in front of that
//   closest depth the ray passes the whole cell: the walk moves to the cell's exit and up a
//   level. Else it looks at the same point one level finer, and at level 0 the texel is a hit
//   when the ray's nearer end distance lies behind the texel by less than depth_tolerance; the
//   walk goes on from the texel's exit at level 0 otherwise.
// - bisection_steps halvings between the fraction before the hit and the hit's give the hit
//   point, which counts only when the surface there faces the ray (else the march goes on). A
//   ray that reaches the image's edge without a hit, or meets only surfaces more than
//   depth_tolerance in front of it, misses: its confidence is 0 and the lighting takes the
//   environment instead.
// - The hit's world point is re-projected with `reprojection` into the previous frame and its
//   colour read there, times exposure_ratio. Confidence: 1, faded to 0 over the outer fade_in
//   of the image (as a fraction of its half-extent) and over the last fade_out of max_distance,
//   and by clamp(1 - roughness / roughness_cutoff, 0, 1); 0 while history_valid is 0.
// - out_color: rgb the reflected colour, a the confidence; out_length: the distance travelled to
//   the hit, -1 for a miss. With debug_hits the colour is green for hits, red for misses, with
//   the coarsest Hi-Z level the march read in blue (0 in mode 0).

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
layout(set = 2, binding = 96) uniform sampler nearest_clamp;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D out_color;
layout(set = 0, binding = 65, r32f) uniform writeonly image2D out_length;

// Texel q of level `lod` of t, `level_size` texels wide and high, by a nearest sample at its
// centre: the texel texelFetch reads, faster on software devices, whose fetches of scattered
// texels take a slower path than their samples.
vec4 texel(texture2D t, ivec2 q, int lod, ivec2 level_size) {
    return textureLod(sampler2D(t, nearest_clamp), (vec2(q) + 0.5) / vec2(level_size), float(lod));
}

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

// The view distance of the ray at fraction t of its screen segment (perspective-correct).
float ray_distance(vec3 P, vec3 E, float k0, float k1, float t) {
    return -mix(P.z * k0, E.z * k1, t) / mix(k0, k1, t);
}

// Bisection between a fraction in front of the scene (lo) and one behind it (hi) against level
// 0; the hit's fraction when the surface there faces the ray, else -1 (a ray passing behind the
// back of a surface, or along a coarse texel of one, goes on).
float refine_hit(vec2 s0, vec2 ds, vec3 P, vec3 E, float k0, float k1, vec3 R, float lo, float hi) {
    for (uint b = 0u; b < bisection_steps; b++) {
        float mid = 0.5 * (lo + hi);
        float sc = distance_of(texel(hiz, ivec2(s0 + ds * mid), 0, ivec2(size)).r);
        if (ray_distance(P, E, k0, k1, mid) >= sc) hi = mid; else lo = mid;
    }
    vec3 nh = ssr_world_normal(texel(normal_half, ivec2(s0 + ds * hi), 0, ivec2(size)).rg);
    return dot(mat3(view) * nh, R) < 0.0 ? hi : -1.0;
}

void miss(ivec2 p, float coarsest) {
    imageStore(out_color, p, debug_hits != 0u ? vec4(1.0, 0.0, coarsest, 0.0) : vec4(0.0));
    imageStore(out_length, p, vec4(-1.0));
}

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(size.x) || p.y >= int(size.y)) return;
    float d0 = texel(hiz, p, 0, ivec2(size)).r;
    vec4 nt = texel(normal_half, p, 0, ivec2(size));
    vec3 nw = ssr_world_normal(nt.rg);
    float roughness = 1.0 - nt.a;
    if (d0 <= 0.0 || nw == vec3(0.0) || roughness >= roughness_cutoff) {
        miss(p, 0.0);
        return;
    }
    vec3 P = view_point(vec2(p) + 0.5, d0);
    vec3 N = normalize(mat3(view) * nw);
    vec3 R = reflect(normalize(P), N);
    float len = max_distance;
    float near = distance_of(1.0);
    if (R.z > 0.0) len = min(len, max((-near * 1.01 - P.z) / R.z, 0.0));
    if (len <= 0.0) {
        miss(p, 0.0);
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
    // The ray starts on its own surface: nothing within a texel of its first texel counts.
    float t_start = t_end;
    vec2 skip_lo = floor(s0) - 1.0, skip_hi = floor(s0) + 2.0;
    for (int a = 0; a < 2; a++) {
        if (ds[a] > 0.0) t_start = min(t_start, (skip_hi[a] - s0[a]) / ds[a]);
        if (ds[a] < 0.0) t_start = min(t_start, (skip_lo[a] - s0[a]) / ds[a]);
    }
    float t_hit = -1.0;
    int coarsest = 0;
    if (mode == 1u && mips > 1u) {
        // Over the Hi-Z: a cell the ray crosses wholly in front of its closest depth is passed in
        // one step and the next step looks at a cell twice as wide; a cell the ray reaches behind
        // is looked at again one level finer. At level 0 the texel is a hit as in mode 0.
        vec2 level0 = vec2(size);
        float nudge = 0.01 / max(max(abs(ds.x), abs(ds.y)), 1e-6);  // a hundredth of a texel
        float t = t_start;
        int level = 0;
        // A level-0 texel the ray may hit ends the walk's inner loop and is refined after it, so
        // that the lanes of a batch refine together rather than each at its own step; a texel
        // the refinement rejects resumes the walk past it.
        uint i = 0u;
        while (i < steps && t < t_end && t_hit < 0.0) {
            float t_lo = -1.0, t_hi = -1.0;
            for (; i < steps && t < t_end; i++) {
                float cell_size = float(1 << level);
                // The level's size as its mip chain has it (a query with a per-pixel level is not
                // answered reliably by every device).
                ivec2 last = max(ivec2(size) >> level, ivec2(1)) - 1;
                // floor(s / 2^level) as the level-0 texel shifted (both round toward -infinity).
                ivec2 cell = clamp(ivec2(floor(s0 + ds * t)) >> level, ivec2(0), last);
                // The last cell of a level takes in the odd texel its reduction joined to it.
                vec2 lo = vec2(cell) * cell_size;
                vec2 hi = mix(vec2(cell + 1) * cell_size, level0, vec2(equal(cell, last)));
                // The ray leaves the cell through the side it moves toward on each axis it moves
                // along (one division an axis; the lanes of a batch would take both sides).
                vec2 t_side = (mix(lo, hi, greaterThan(ds, vec2(0.0))) - s0) / ds;
                float t_exit = t_end;
                for (int a = 0; a < 2; a++)
                    if (ds[a] != 0.0) t_exit = min(t_exit, t_side[a]);
                t_exit = max(t_exit, t);
                float scene = distance_of(texel(hiz, cell, level, last + 1).r);
                coarsest = max(coarsest, level);
                float r_in = ray_distance(P, E, k0, k1, t), r_out = ray_distance(P, E, k0, k1, t_exit);
                if (max(r_in, r_out) < scene) {
                    t = t_exit + nudge;
                    level = min(level + 1, int(mips) - 1);
                    continue;
                }
                if (level > 0) {
                    level--;
                    continue;
                }
                if (min(r_in, r_out) - scene < depth_tolerance) {
                    t_lo = t, t_hi = t_exit;
                    t = t_exit + nudge;
                    i++;
                    break;
                }
                t = t_exit + nudge;
            }
            if (t_hi < 0.0) break;
            t_hit = refine_hit(s0, ds, P, E, k0, k1, R, t_lo, t_hi);
        }
    } else {
        // As above: a step that may hit ends the inner loop, refined after it.
        float t_prev = t_start;
        uint i = 1u;
        while (i <= steps && t_hit < 0.0) {
            float t_lo = -1.0, t_hi = -1.0;
            for (; i <= steps; i++) {
                float t = t_end * float(i) / float(steps);
                if (t <= t_start) continue;
                float ray = ray_distance(P, E, k0, k1, t);
                float scene = distance_of(texel(hiz, ivec2(s0 + ds * t), 0, ivec2(size)).r);
                if (ray >= scene && ray - scene < depth_tolerance) {
                    t_lo = t_prev, t_hi = t, t_prev = t;
                    i++;
                    break;
                }
                t_prev = t;
            }
            if (t_hi < 0.0) break;
            t_hit = refine_hit(s0, ds, P, E, k0, k1, R, t_lo, t_hi);
        }
    }
    if (t_hit < 0.0) {
        miss(p, float(coarsest));
        return;
    }
    float kh = mix(k0, k1, t_hit);
    vec3 X = mix(P * k0, E * k1, t_hit) / kh;
    vec2 uv = (s0 + ds * t_hit) / vec2(size);
    vec4 prev = reprojection * (inverse(view) * vec4(X, 1.0));
    vec2 uv_prev = image_of(prev.xy / prev.w);
    ivec2 last_size = textureSize(last_frame, 0);
    ivec2 q = clamp(ivec2(uv_prev * vec2(last_size)), ivec2(0), last_size - 1);
    vec3 colour = texel(last_frame, q, 0, last_size).rgb;
    float travelled = length(X - P);
    vec2 edge = min(uv, 1.0 - uv) * 2.0;
    float confidence = fade_in > 0.0 ? clamp(min(edge.x, edge.y) / fade_in, 0.0, 1.0) : 1.0;
    if (fade_out > 0.0) confidence *= clamp((max_distance - travelled) / fade_out, 0.0, 1.0);
    confidence *= clamp(1.0 - roughness / roughness_cutoff, 0.0, 1.0);
    if (any(lessThan(uv_prev, vec2(0.0))) || any(greaterThan(uv_prev, vec2(1.0))) || history_valid == 0u)
        confidence = 0.0;
    vec4 result = vec4(colour * exposure_ratio, confidence);
    if (debug_hits != 0u) result = vec4(0.0, 1.0, float(coarsest), 1.0);
    imageStore(out_color, p, result);
    imageStore(out_length, p, vec4(travelled));
}
#endif
