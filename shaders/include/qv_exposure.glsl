// qv_exposure.glsl: what the four metering passes share: their uniform block, the EV100 of a
// half-resolution pixel, the metering weights and the adaptation step.
//
// Design notes (the formulas we chose):
// - A half-resolution pixel is the mean of the 2 x 2 colour texels it covers (clamped at the
//   edges). The colour is pre-exposed, so its luminance (Rec. 709 weights) times inverse_exposure
//   is the scene luminance L, and the metered value is the reflected-light meter's
//   EV100 = log2(L x 100 / 12.5) = log2(8 L): with the exposure multiplier 1 / (1.2 x 2^EV100)
//   a uniform scene of any luminance comes out at 1 / 9.6 ~ 0.104.
// - EV100 x ev_scale + ev_bias clamped to [0, 1] is the pixel's place between the limits. NaN,
//   zero, negative or infinite luminances saturate (NaN and below the floor to 0, above the
//   ceiling to 1) before any float-to-integer conversion.
// - Metering weights, with d the distance from the image centre in half-sizes (1 at the middle of
//   an edge): average 1; spot 1 within d <= 0.3, 1/1024 outside (an image never weighs nothing);
//   center max(1 - d^2 / 2, 1/1024).
// - The target is the metered EV100 minus the compensation, clamped to the limits. Adaptation is
//   exponential in time: adapted += (target - adapted) x (1 - exp(-speed x dt)), with speed_up
//   when the target is above (the scene got brighter), else speed_down; a reset, or a state that
//   was never written (its fourth float is not 1), starts at the target.
// - State buffer: {target EV100, adapted EV100, metered EV100 before compensation and limits, 1}.

layout(set = 0, binding = 0, std140) uniform _AutoExposureParams {
    float width;
    float height;
    float inverse_exposure;
    float delta_time;
    float min_ev;
    float max_ev;
    float compensation;
    float speed_up;
    float speed_down;
    float ev_scale;
    float ev_bias;
    float low_percentile;
    float high_percentile;
    uint metering;
    uint reset;
    uint tiles_x;
    uint tile_total;
    uint tiles_per_view;
    float weight_scale;
    uint reserved;
};

const float EXPOSURE_MIN_WEIGHT = 1.0 / 1024.0;

// The metering passes define EXPOSURE_READS_COLOUR (and enable samplerless fetches); the reduce
// passes see buffers only.
#ifdef EXPOSURE_READS_COLOUR
#ifdef QV_MULTIVIEW
layout(set = 2, binding = 32) uniform texture2DArray colour_tex;
#define EXPOSURE_FETCH(p, view) texelFetch(colour_tex, ivec3(p, int(view)), 0)
#else
layout(set = 2, binding = 32) uniform texture2D colour_tex;
#define EXPOSURE_FETCH(p, view) texelFetch(colour_tex, p, 0)
#endif

// The place in [0, 1] between the limits of half-resolution pixel `half_px` of `view`.
float exposure_pixel_t(ivec2 half_px, uint view) {
    ivec2 size = ivec2(width, height);
    ivec2 base = half_px * 2;
    float sum = 0.0;
    for (int i = 0; i < 4; i++) {
        ivec2 p = min(base + ivec2(i & 1, i >> 1), size - 1);
        vec3 c = EXPOSURE_FETCH(p, view).rgb;
        sum += dot(c, vec3(0.2126729, 0.7151522, 0.0721750));
    }
    float lum = sum * 0.25 * inverse_exposure;
    // The comparisons are false for NaN: it takes the floor.
    lum = lum > 1e-20 ? min(lum, 1e30) : 1e-20;
    float t = log2(lum * 8.0) * ev_scale + ev_bias;
    return t > 0.0 ? min(t, 1.0) : 0.0;
}
#endif

float exposure_t_to_ev(float t) {
    return (t - ev_bias) / ev_scale;
}

float exposure_weight(ivec2 half_px) {
    if (metering == 0u) return 1.0;
    vec2 half_size = ceil(vec2(width, height) * 0.5);
    vec2 q = ((vec2(half_px) + 0.5) / half_size - 0.5) * 2.0;
    float d2 = dot(q, q);
    if (metering == 1u) return d2 <= 0.09 ? 1.0 : EXPOSURE_MIN_WEIGHT;
    return max(1.0 - 0.5 * d2, EXPOSURE_MIN_WEIGHT);
}

// Adapts from the previous state towards `metered` and returns the new state.
vec4 exposure_adapt(vec4 previous, float metered) {
    float target = clamp(metered - compensation, min(min_ev, max_ev), max(min_ev, max_ev));
    float adapted = previous.y;
    if (reset != 0u || previous.w != 1.0 || isnan(adapted) || isinf(adapted)) {
        adapted = target;
    } else {
        float speed = target > adapted ? speed_up : speed_down;
        adapted += (target - adapted) * (1.0 - exp(-max(speed, 0.0) * max(delta_time, 0.0)));
    }
    return vec4(target, adapted, metered, 1.0);
}
