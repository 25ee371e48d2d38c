// qv_gtao.glsl: what the GTAO passes share: the 272-byte constant block (uniform slot 0 of every
// pass but the denoise), linear depth, view-space positions and normals, the slice noise, the
// horizon search of one pixel and the edge encoding.
//
// The formula we chose, term for term:
// - Depth targets hold the view distance d = depth_unpack.x / (D + depth_unpack.y) of the device
//   depth D (the projection's inverse along the view axis); the view-space position of the pixel
//   centre at uv is ((2 u - 1) tx d, (1 - 2 v) |ty| d, -d), (tx, ty) = camera_tan_half_fov, the
//   camera looking down -z and image rows running down the view's y.
// - Normals come from the structure pass as the world normal folded onto the octahedron and
//   mapped to 0..1 in rg; `view` turns them into view space.
// - Per pixel, slice_count slices at angles phi = pi (i + noise) / slice_count, noise a
//   per-pixel value from a 4 x 4 interleaved pattern offset by noise_index. A slice holds the
//   view vector v and the screen direction w = (cos phi, sin phi); its axis a = cross(w', v) with
//   w' = w - (w.v) v, the normal projected into it np = n - a (n.a), with length |np| and signed
//   angle g = sign(w'.np) acos(np.v / |np|) from v.
// - Each side s of a slice walks steps_per_slice samples at distances
//   r_px * ((j + 0.5 + jitter) / steps)^sample_distribution_power, r_px the effect_radius
//   projected to pixels at the pixel's distance. A sample's cosine against v, faded towards the
//   side's lowest value (-1) by the falloff weight clamp((|delta| - R (1 - effect_falloff_range)) /
//   (R effect_falloff_range), 0, 1) of its distance |delta| (R = effect_radius), raises the
//   side's horizon cosine; one below it lowers the horizon by a tenth of `thickness` of the gap
//   (thin occluders let light past behind them). Samples stay at least one pixel (two on a
//   deinterleaved quarter) apart.
// - Horizon angles h0 = g + max(-acos(c0) - g, -pi/2), h1 = g + min(acos(c1) - g, pi/2), and the
//   slice's cosine-weighted visible arc |np| (A(h0) + A(h1)), A(h) = (-cos(2h - g) + cos g +
//   2 h sin g) / 4. The pixel's value is the sum over slices divided by the same sum with both
//   horizons on the normal's tangent (h = g -/+ pi/2): an unoccluded surface gives exactly 1
//   whatever the slice count, and the ratio tends to the cosine-weighted visibility as slices
//   grow. Then visibility^final_value_power.
// - Depth levels hold the harmonic mean of the distances they cover (a reduced-rate pixel: of the
//   2 x 2 full-size pixels around its centre; a coarser level: of its 2 x 2 texels). A plane's
//   inverse distance is affine on screen, so every level's texel lies on the plane at its centre
//   and coarse levels never occlude a flat surface. A sample at p pixels reads level
//   clamp(log2(p / spacing) - depth_mip_sampling_offset, 0, max_mip) where it lies on its slice's
//   line, blending the inverse distances of the four texel centres around it (exact on a plane,
//   so the sample stays on both the slice and the surface).
// - Edges: per pixel four 6-bit weights (left, right, up, down) packed into an integer that an
//   R32F texel holds exactly; weight = clamp(1.25 - |d_n - d_pred| / (0.011 d), 0, 1) where d_pred
//   continues the opposite neighbour's slope (a plane at any tilt keeps its edges open).
#extension GL_EXT_samplerless_texture_functions : require
#include "qv_gtao_layers.glsl"

// The full size, the rate, the slice size and the padded slice size arrive as integers.
layout(set = 0, binding = 0, std140) uniform _GtaoConstants {
    mat4 view;
    vec2 viewport_size;
    vec2 viewport_pixel_size;
    uvec2 full_size;
    uint ao_scale;
    float max_mip;
    vec2 depth_unpack;
    vec2 camera_tan_half_fov;
    vec2 ndc_to_view_mul;
    vec2 ndc_to_view_add;
    vec2 ndc_to_view_mul_x_pixel_size;
    float effect_radius;
    float effect_falloff_range;
    float final_value_power;
    float sample_distribution_power;
    float depth_mip_sampling_offset;
    float thickness;
    float denoise_blur_beta;
    uint noise_index;
    uint slice_count;
    uint steps_per_slice;
    uint debug_view;
    uint _qv_pad0;
    uvec2 slice_size;
    vec2 inv_slice_size;
    uvec2 slice_pad;
    vec2 atlas_inv_size;
    vec2 half_size;
    vec2 inv_half_size;
    float blur_sharpness;
    float bilateral_sigma_sq;
    float bilateral_similarity_sigma;
    float deint_angle_bias;
    float band_min;
    float band_inv_range;
    float tan_scale;
    uint view_layer;
};

const float GTAO_PI = 3.14159265358979;

// Whole-numbered floats of magnitude below 2^22 as integers, without a float-to-integer
// conversion (which the software device makes one lane at a time, saturating): adding 1.5 x 2^23
// leaves the number in the low fraction bits, exactly.
int gtao_whole(float x) {
    return floatBitsToInt(x + 12582912.0) - 0x4B400000;
}
ivec2 gtao_whole(vec2 x) {
    return floatBitsToInt(x + 12582912.0) - 0x4B400000;
}
ivec4 gtao_whole(vec4 x) {
    return floatBitsToInt(x + 12582912.0) - 0x4B400000;
}

// View distance of a device depth (far plane or beyond: a large distance, never negative).
float gtao_linear_depth(float device) {
    float d = depth_unpack.x / (device + depth_unpack.y);
    return d > 0.0 && !isinf(d) ? min(d, 1e6) : 1e6;
}

// The view-space position of AO-resolution pixel coordinates p (centres at +0.5) at distance d.
// Image rows run down the view's y whichever way the clip space's y points (its sign is the
// projection's [1][1]).
vec3 gtao_position(vec2 p, float d) {
    vec2 uv = p * viewport_pixel_size;
    return vec3((uv.x * 2.0 - 1.0) * camera_tan_half_fov.x * d, (1.0 - uv.y * 2.0) * abs(camera_tan_half_fov.y) * d,
                -d);
}

vec3 gtao_unfold(vec2 e) {
    vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
    if (n.z < 0.0) n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
    return normalize(n);
}

// The view-space normal of the structure pass's texel (a texel without a surface faces the eye).
vec3 gtao_view_normal(vec4 texel) {
    if (texel.r == 0.0 && texel.g == 0.0) return vec3(0.0, 0.0, 1.0);
    return normalize(mat3(view) * gtao_unfold(texel.rg * 2.0 - 1.0));
}

// A value in [0, 1) per pixel, alike for neighbours only every 4 pixels, moved by the frame: the
// 4 x 4 ordered-dither rank of (x, y) (the bits of x ^ y and y interleaved, lowest first), the
// same ranks as the table 0 8 2 10 / 12 4 14 6 / 3 11 1 9 / 15 7 13 5, worked out per lane
// instead of read from a table.
float gtao_noise(uvec2 p, uint salt) {
    uint a = (p.x ^ p.y) & 3u, b = p.y & 3u;
    uint rank = ((a & 1u) << 3) | ((b & 1u) << 2) | (a & 2u) | (b >> 1);
    return fract((float(rank) + 0.5) / 16.0 + float((noise_index + salt) & 63u) * 0.618034);
}

#ifdef GTAO_SEARCH
// The distance at AO pixel coordinates q (centres at +0.5) from depth level `mip`: the inverse
// distances of the level's four texel centres around q blended bilinearly (gtao_inverse_lerp),
// exact on a plane. Each pass that searches defines it.
float gtao_fetch(vec2 q, int mip);

// The distance at fraction f between four texel centres holding distances
// d00, d10, d01, d11, blended through their inverses.
float gtao_inverse_lerp(vec2 f, float d00, float d10, float d01, float d11) {
    float inv = mix(mix(1.0 / d00, 1.0 / d10, f.x), mix(1.0 / d01, 1.0 / d11, f.x), f.y);
    return 1.0 / max(inv, 1e-6);  // an extrapolation past the horizon gives the far distance
}

// The horizon search of the pixel at p (integer AO coordinates) with view-space position pos and
// normal n; samples step at least `spacing` pixels apart (2 keeps them on the pixel's own quarter
// of a deinterleaved layout); `salt` varies the noise between such quarters.
// The fall-off's reciprocal and the level scale are worked out once a pixel; a sample's depth
// level is the binary exponent of its distance over the level-0 reach (the floor of the log2);
// and with g = +/-acos(x) the open arc's sum A(g - pi/2) + A(g + pi/2) is cos g + g sin g =
// x + g sqrt(1 - x^2) sign(g).
float gtao_search(vec3 pos, vec3 n, uvec2 p, float spacing, uint salt) {
    vec3 v = normalize(-pos);
    float noise = gtao_noise(p, salt);
    float jitter = fract(noise * 7.0 + 0.31) - 0.5;
    float r_px = effect_radius / max(-pos.z, 1e-4) * 0.5 * viewport_size.y / abs(camera_tan_half_fov.y);
    float fall_width = effect_radius * effect_falloff_range;
    float fall_from = effect_radius - fall_width;
    float fall_scale = 1.0 / max(fall_width, 1e-6);
    float sink = clamp(thickness, 0.0, 1.0) * 0.1;
    // A distance's level: floor(log2(offset / spacing) - depth_mip_sampling_offset) clamped to
    // 0..max_mip, read off the exponent of offset / (spacing 2^offset).
    float level_unit = 1.0 / (spacing * exp2(depth_mip_sampling_offset));
    int top_level = int(max_mip);
    bool square = sample_distribution_power == 2.0;
    float inv_steps = 1.0 / float(steps_per_slice);
    vec2 axis_sign = vec2(sign(camera_tan_half_fov.x), -1.0);  // a row down is a step down in view y
    vec2 centre = vec2(p) + 0.5;
    float seen = 0.0, open = 0.0;
    for (uint s = 0u; s < slice_count; s++) {
        float phi = GTAO_PI * (float(s) + noise) / float(slice_count);
        vec2 w2 = vec2(cos(phi), sin(phi));
        vec3 w = vec3(w2 * axis_sign, 0.0);
        vec3 wo = w - dot(w, v) * v;
        if (dot(wo, wo) < 1e-10) continue;
        wo = normalize(wo);
        vec3 a = normalize(cross(wo, v));
        vec3 np = n - a * dot(n, a);
        float len = length(np);
        if (len < 1e-5) continue;
        float cos_g = clamp(dot(np, v) / len, -1.0, 1.0);
        float side_sign = sign(dot(wo, np));
        float g = side_sign * acos(cos_g);
        float sin_g = side_sign * sqrt(max(1.0 - cos_g * cos_g, 0.0));
        // hc[0]: the horizon towards +w (positive angles), hc[1] towards -w.
        float hc[2] = float[2](-1.0, -1.0);
        for (int side = 0; side < 2; side++) {
            vec2 dir = side == 0 ? w2 : -w2;
            for (uint j = 0u; j < steps_per_slice; j++) {
                float t = (float(j) + 0.5 + jitter * 0.5) * inv_steps;
                float shaped = square ? t * t : pow(t, sample_distribution_power);
                float offset = max(r_px * shaped, spacing * (float(j) + 1.0));
                vec2 q = centre + dir * offset;
                if (q.x < 0.0 || q.y < 0.0 || q.x >= viewport_size.x || q.y >= viewport_size.y) break;
                int exponent = ((floatBitsToInt(offset * level_unit) >> 23) & 255) - 127;
                float ds = gtao_fetch(q, clamp(exponent, 0, top_level));
                vec3 delta = gtao_position(q, ds) - pos;
                float dist = length(delta);
                if (dist < 1e-6) continue;
                float c = dot(delta, v) / dist;
                float fade = clamp((dist - fall_from) * fall_scale, 0.0, 1.0);
                c = mix(c, -1.0, fade);
                // Below the horizon the horizon sinks towards the sample by `thickness`: an
                // occluder only as thick as that lets light past behind it.
                hc[side] = c > hc[side] ? c : mix(hc[side], c, sink);
            }
        }
        float h0 = g + max(-acos(clamp(hc[1], -1.0, 1.0)) - g, -GTAO_PI * 0.5);
        float h1 = g + min(acos(clamp(hc[0], -1.0, 1.0)) - g, GTAO_PI * 0.5);
        // A(h0) + A(h1) with A(h) = (-cos(2h - g) + cos g + 2 h sin g) / 4.
        seen += len * (0.25 * (-cos(2.0 * h0 - g) - cos(2.0 * h1 - g)) + 0.5 * (cos_g + (h0 + h1) * sin_g));
        open += len * (cos_g + g * sin_g);
    }
    float visibility = open > 0.0 ? clamp(seen / open, 0.0, 1.0) : 1.0;
    return pow(visibility, final_value_power);
}
#endif

// Edge weights of a pixel at distance d from its four neighbours' distances (left, right, up,
// down), each against the slope the opposite side continues.
uint gtao_pack_edges(float d, float l, float r, float u, float b) {
    vec4 n = vec4(l, r, u, b);
    vec4 pred = vec4(2.0 * d - r, 2.0 * d - l, 2.0 * d - b, 2.0 * d - u);
    vec4 e = clamp(1.25 - min(abs(n - d), abs(n - pred)) / (0.011 * d), 0.0, 1.0);
    uvec4 q = uvec4(gtao_whole(round(e * 63.0)));
    return q.x | (q.y << 6) | (q.z << 12) | (q.w << 18);
}

// The inverse-distance accumulation of a level texel: (sum of 1 / d, count) -> d.
float gtao_harmonic(vec2 acc) {
    return acc.y > 0.0 ? acc.y / max(acc.x, 1e-30) : 1e6;
}

// The packed weights back from the stored float (a whole number below 2^24): its fraction bits
// with the leading one, shifted down by what the exponent leaves over (no conversion a lane).
vec4 gtao_unpack_edges(float stored) {
    uint bits = floatBitsToUint(stored);
    int shift = 150 - int(bits >> 23);  // 23 - the unbiased exponent
    uint v = stored >= 1.0 ? ((bits & 0x7FFFFFu) | 0x800000u) >> uint(shift) : 0u;
    return vec4(uvec4(v, v >> 6, v >> 12, v >> 18) & 63u) / 63.0;
}

// The atlas texel of AO pixel p (0..AO size - 1) at level 0.
ivec2 gtao_atlas_texel(ivec2 p) {
    ivec2 quarter = p & 1;
    ivec2 texel = min(p >> 1, ivec2(slice_size) - 1);
    return quarter * ivec2(slice_pad) + texel;
}

// How much a neighbour at distance dn counts for a pixel at distance d: 1 within 2 % of d,
// falling to 0 at 5 %.
float gtao_depth_weight(float d, float dn) {
    return clamp((0.05 * d - abs(dn - d)) / (0.03 * d), 0.0, 1.0);
}
