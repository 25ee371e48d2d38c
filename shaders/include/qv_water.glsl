// qv_water.glsl: the water feature's block (_QvWaterInput, 192 bytes) and the wave field every
// water shader shares: the surface draw (water.glsl) and the point probe (water_probe.glsl)
// evaluate the same sum, so what a probe reports is where the drawn surface stands.
//
// The wave sum (its CPU twin is water_wave_eval in features/water.h, which the tests hold the
// probe to):
// - Wave i of the used count has the unit heading D = (sin, cos) of its direction across world
//   (x, z), wavelength L and amplitude A (the block's float4: sin, cos, L, A).
// - Wave number k = 2 pi / L; angular speed from deep-water dispersion, w = sqrt(g k) with
//   g = 9.81 m/s^2, so long waves run faster than short ones; phase p = k (D . xz) - w t.
// - The field is a height field: it moves points up and down only, never sideways, so the
//   height at a horizontal point is one evaluation and a probe needs no inversion.
// - Steepness sharpens the crests with the exponent e = 1 + 2 max(steepness, 0): with
//   u = (1 + sin p) / 2, the wave is A (2 u^e - 1); e = 1 is the plain sine, larger e gives
//   narrow crests and wide troughs. Its phase derivative is A e u^(e-1) cos p (u kept above
//   1e-6, where u^(e-1) is taken as a power).
// - Height h = the sum of the waves; its gradient the sum of (A e u^(e-1) cos p) k D, and the unit
//   normal normalize(-dh/dx, 1, -dh/dz).

struct QvWaterInput {
    vec4 waves[8];  // sin(direction), cos(direction), wavelength, amplitude
    uint wave_count;
    float time;
    float steepness;
    uint high_quality;
    vec2 detail_scroll;
    float detail_tile;
    float detail_strength;
    float foam_threshold;
    float foam_softness;
    uint detail_index;  // the detail texture in the 2D table
    uint sample_count;
    float amplitude_sum;
    uint jittered;  // the frame's projection is jittered
    float reflection_distance;
    uint pad;
};

const float QV_WATER_GRAVITY = 9.81;
const float QV_WATER_TWO_PI = 6.28318531;

// The field's height (x) and gradient (yz: dh/dx, dh/dz) at the horizontal point xz.
vec3 qv_water_field(QvWaterInput w, vec2 xz) {
    float e = 1.0 + 2.0 * max(w.steepness, 0.0);
    vec3 sum = vec3(0.0);
    uint n = min(w.wave_count, 8u);
    for (uint i = 0u; i < n; i++) {
        vec4 wave = w.waves[i];
        float k = QV_WATER_TWO_PI / wave.z;
        float phase = k * dot(wave.xy, xz) - sqrt(QV_WATER_GRAVITY * k) * w.time;
        float s = sin(phase), c = cos(phase);
        float u = max(0.5 + 0.5 * s, 1e-6);
        float crest = pow(u, e - 1.0);
        sum.x += wave.w * (2.0 * crest * u - 1.0);
        sum.yz += (wave.w * e * crest * c * k) * wave.xy;
    }
    return sum;
}

// The unit normal of a field sample (qv_water_field).
vec3 qv_water_normal(vec3 field) {
    return normalize(vec3(-field.y, 1.0, -field.z));
}
