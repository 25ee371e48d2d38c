// qv_fog_medium.glsl: the height fog's medium, as height_fog.cpp computes it on the CPU: the
// Cornette-Shanks phase function, the optical depth of a straight segment through a density that
// is constant below the base height and falls off as e^(-k (y - base)) above it (closed form,
// with the series of (1 - e^-x) / x below 0.001), and the depth of a slice coordinate.

float qv_fog_phase(float g, float mu) {
    if (g == 0.0) return 0.07957747;
    float g2 = g * g;
    float denom = max(1.0 + g2 - 2.0 * g * mu, 1e-6);
    return 0.119366206 * (1.0 - g2) * (1.0 + mu * mu) / ((2.0 + g2) * denom * sqrt(denom));
}

float qv_fog_one_minus_exp_over_x(float x) {
    return x >= 0.001 ? (1.0 - exp(-x)) / x : 1.0 - (0.5 - x / 6.0) * x;
}

// From height y0 along a direction of y component dy, over length t.
float qv_fog_optical_depth(float density, float base_height, float k, float y0, float dy, float t) {
    float a = min(y0, y0 + dy * t);
    float b = abs(dy);
    float flat_len = 0.0;
    if (base_height > a) flat_len = b >= 1e-6 ? clamp((base_height - a) / b, 0.0, t) : t;
    float rest = t - flat_len;
    float g = qv_fog_one_minus_exp_over_x(k * b * rest);
    return density * (flat_len + exp(-k * max(a - base_height, 0.0)) * rest * g);
}

// The view depth of slice coordinate s under decode (1 / c, L, near - 1 / c).
float qv_fog_slice_depth(vec3 decode, float s) {
    return exp2(s * decode.y) * decode.x + decode.z;
}

// The slice coordinate of view depth d under encode (log2(c) / L, 1 / L, near - 1 / c).
float qv_fog_slice_coordinate(vec3 encode, float d) {
    return log2(d - encode.z) * encode.y + encode.x;
}
