// qv_paint.glsl: what the painterly filter's passes share: the frame block's members (the prepare
// pass's whole block, which the filter pass carries after its taps), the keep mask's smooth step
// and the colour compression of the filter.
//
// The formula we chose:
// - The keep mask is a smooth step a^2 (3 - 2a) of a saturated ramp: in the height band, a ramps
//   from the band's half width to its whole width around the band height, so pixels within half
//   the width are painted fully; in the distance mode, a ramps over [start, end] of the view
//   distance 1 / w and the mask's amount scales it.
// - Unclamped colours are compressed by c / (c + 1) before the sector statistics, so a bright
//   highlight cannot swamp a sector's variance, and expanded back by r / (1 - r) after the vote.

#define PAINT_FRAME_MEMBERS \
    vec4 row_y;             \
    vec4 row_w;             \
    vec4 size;              \
    vec4 depth;             \
    vec4 vote;              \
    vec4 mask;              \
    vec4 tone;

#define PAINT_TAP_COUNT 29

float paint_smooth(float a) {
    a = clamp(a, 0.0, 1.0);
    return a * a * (3.0 - 2.0 * a);
}
