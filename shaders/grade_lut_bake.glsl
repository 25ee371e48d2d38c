#version 450
// grade_lut_bake: bakes the colour grade into the 1024 x 32 LUT the final pass reads: 32 slices of
// 32 x 32 side by side (x = blue slice * 32 + red, y = green). Each cell's colour is the log2 grid
// point of qv_final.glsl (2^-12 to 2^8 per channel); the cell stores the grade's gain on it
// (graded / colour per channel). Order: white balance, exposure, contrast, colour filter,
// saturation, hue shift, split toning, channel mixer, tonemap, display stage.
#extension GL_EXT_scalar_block_layout : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, scalar) uniform _GradeParams {
    vec3 white_balance;
    float contrast;  // + 1
    vec3 color_filter;
    float saturation;  // + 1
    float hue_shift;
    float exposure;
    uint tonemap_mode;
    uint aces;
    vec3 split_shadows;  // + 0.5
    float split_balance;
    vec3 split_highlights;  // + 0.5
    uint split_active;
    vec3 mixer_red;
    uint mixer_active;
    vec3 mixer_green;
    float display_saturation;  // + 1
    vec3 mixer_blue;
    float display_s_curve;
    vec3 display_shadow_tint;  // + 1
    float display_shadow_range;
    vec3 display_highlight_tint;  // + 1
    float display_highlight_start;
    uint display_active;
    float pad0[3];
    vec3 display_gain;  // + 1
    float pad1;
    vec3 display_lift;
    float pad2;
    vec3 display_midtone_tint;  // + 1
    float pad3;
};
layout(set = 0, binding = 64, rgba32f) uniform writeonly image2D lut;

const float LOG_MIN = -12.0, LOG_RANGE = 20.0, SIZE = 32.0;

float luma(vec3 c) {
    return dot(c, vec3(0.2126, 0.7152, 0.0722));
}

// CAT02 cone space, where the white balance scales.
vec3 white_balanced(vec3 c) {
    const mat3 to_lms = mat3(0.7328, -0.7036, 0.0030, 0.4296, 1.6975, 0.0136, -0.1624, 0.0061, 0.9834);
    return inverse(to_lms) * ((to_lms * c) * white_balance);
}

vec3 hue_rotated(vec3 c, float turns) {
    float a = turns * 6.2831853;
    vec3 k = vec3(0.57735027);
    float ca = cos(a);
    return c * ca + cross(k, c) * sin(a) + k * dot(k, c) * (1.0 - ca);
}

vec3 tonemap(vec3 c) {
    c = max(c, vec3(0.0));
    switch (tonemap_mode) {
        case 1u: return min(c, vec3(1.0));                                                   // linear
        case 2u: return c / (1.0 + c);                                                       // Reinhard
        case 3u: {                                                                            // Cineon
            vec3 x = max(vec3(0.0), c - 0.004);
            return pow((x * (6.2 * x + 0.5)) / (x * (6.2 * x + 1.7) + 0.06), vec3(2.2));
        }
        case 4u: return clamp((c * (2.51 * c + 0.03)) / (c * (2.43 * c + 0.59) + 0.14), 0.0, 1.0);  // ACES
        case 5u: {                                                                            // AgX-style
            vec3 x = clamp((log2(max(c, vec3(1e-10))) + 12.47393) / 16.5, 0.0, 1.0);
            return x * x * (3.0 - 2.0 * x);
        }
        case 6u: {                                                                            // neutral
            float peak = max(c.r, max(c.g, c.b));
            return peak <= 0.8 ? c : c * ((1.0 - 0.04 / (peak - 0.8 + 0.2)) / peak);
        }
        case 7u: return 1.0 - exp(-c);                                                        // GT-style
        case 8u: {                                                                            // ACES fitted
            vec3 a = c * (c + 0.0245786) - 0.000090537;
            vec3 b = c * (0.983729 * c + 0.4329510) + 0.238081;
            return clamp(a / b, 0.0, 1.0);
        }
        default: return c;                                                                    // none
    }
}

vec3 display_stage(vec3 c) {
    float l = luma(c);
    c = mix(vec3(l), c, display_saturation);
    float shadow = 1.0 - smoothstep(0.0, max(display_shadow_range, 1e-4), l);
    // Kept below 1 as the shadow range is kept above 0: edges that met or crossed would leave the
    // weight undefined, and turned over it would tint the shadows.
    float highlight = smoothstep(min(display_highlight_start, 1.0 - 1e-4), 1.0, l);
    c *= mix(vec3(1.0), display_shadow_tint, shadow);
    c *= mix(vec3(1.0), display_highlight_tint, highlight);
    c *= mix(vec3(1.0), display_midtone_tint, (1.0 - shadow) * (1.0 - highlight));
    vec3 s = clamp(c, 0.0, 1.0);
    c = mix(c, s * s * (3.0 - 2.0 * s), display_s_curve);
    return c * display_gain + display_lift * (1.0 - c);
}

vec3 grade(vec3 c) {
    if (white_balance != vec3(1.0)) c = white_balanced(c);
    if (exposure != 0.0) c *= exp2(exposure);
    if (contrast != 1.0) c = 0.18 * pow(max(c, vec3(0.0)) / 0.18, vec3(contrast));
    c *= color_filter;
    if (saturation != 1.0) c = max(mix(vec3(luma(c)), c, saturation), vec3(0.0));
    if (hue_shift != 0.0) c = max(hue_rotated(c, hue_shift), vec3(0.0));
    if (split_active != 0u) {
        float t = clamp(luma(c) + split_balance, 0.0, 1.0);
        c *= 2.0 * mix(split_shadows, split_highlights, t);
    }
    if (mixer_active != 0u) c = max(vec3(dot(c, mixer_red), dot(c, mixer_green), dot(c, mixer_blue)), vec3(0.0));
    c = tonemap(c);
    if (display_active != 0u) c = max(display_stage(c), vec3(0.0));
    return c;
}

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= 1024 || p.y >= 32) return;
    vec3 cell = vec3(float(p.x % 32), float(p.y), float(p.x / 32)) / (SIZE - 1.0);
    vec3 c = exp2(LOG_MIN + cell * LOG_RANGE);
    imageStore(lut, p, vec4(grade(c) / c, 1.0));
}
#endif
