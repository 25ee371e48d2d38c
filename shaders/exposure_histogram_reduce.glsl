#version 450
// exposure_histogram_reduce: one group of 128 threads reads the histogram (and clears it for the
// next frame), meters the weighted mean EV100 of the bins between the low and the high
// percentile of the total weight (each bin at its centre, bins cut by a percentile counted in
// part), and adapts the state towards it. With the two percentiles equal the bin holding that
// percentile is the result. An empty histogram leaves the state as it was.
#ifdef QV_COMPUTE
layout(local_size_x = 128) in;
#include "qv_exposure.glsl"
layout(set = 1, binding = 64, std430) buffer exposure_histogram_bins {
    uint bins[128];
};
layout(set = 1, binding = 65, std430) buffer exposure_state {
    vec4 state;
};

shared uint counts[128];

void main() {
    uint lane = gl_LocalInvocationIndex;
    counts[lane] = bins[lane];
    bins[lane] = 0u;
    barrier();
    if (lane != 0u) return;
    float total = 0.0;
    for (uint i = 0u; i < 128u; i++) total += float(counts[i]);
    if (total <= 0.0) return;
    float lo = clamp(min(low_percentile, high_percentile), 0.0, 1.0) * total;
    float hi = clamp(max(low_percentile, high_percentile), 0.0, 1.0) * total;
    float below = 0.0, weight = 0.0, sum = 0.0, at_lo = -1.0;
    for (uint i = 0u; i < 128u; i++) {
        float c = float(counts[i]);
        float centre = exposure_t_to_ev((float(i) + 0.5) / 128.0);
        float part = max(min(below + c, hi) - max(below, lo), 0.0);
        if (at_lo < 0.0 && c > 0.0 && below + c >= lo) at_lo = centre;
        weight += part;
        sum += part * centre;
        below += c;
    }
    float metered = weight > 0.0 ? sum / weight : at_lo;
    state = exposure_adapt(state, metered);
}
#endif
