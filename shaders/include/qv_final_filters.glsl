// qv_final_filters.glsl: the filters the final pass and its helper passes share: robust
// contrast-adaptive sharpening of a centre texel from its four neighbours, and grain and dither
// animated by the frame time. Fragment stage only.

// RCAS: the negative lobe is limited so the result stays inside the neighbours' range; sharpness
// 1 is the strongest, each step below halves it.
vec3 qv_rcas(vec3 c, vec3 n, vec3 s, vec3 w, vec3 e, float sharpness) {
    vec3 lo = min(min(n, s), min(w, e)), hi = max(max(n, s), max(w, e));
    vec3 hit_lo = lo / max(4.0 * hi, vec3(1e-5));
    vec3 hit_hi = (1.0 - hi) / min(4.0 * lo - 4.0, vec3(-1e-5));
    vec3 l3 = max(-hit_lo, hit_hi);
    float lobe = max(-0.1875, min(max(l3.r, max(l3.g, l3.b)), 0.0)) * exp2(-clamp(1.0 - sharpness, 0.0, 2.0));
    return max((lobe * (n + s + w + e) + c) / (4.0 * lobe + 1.0), vec3(0.0));
}

float qv_hash(vec2 p) {
    return fract(sin(dot(p, vec2(12.9898, 78.233))) * 43758.5453);
}

// Film grain proportional to the colour and a dither of `dither` 8-bit steps.
vec3 qv_grain_dither(vec3 c, float grain, float dither, float time) {
    float n = qv_hash(gl_FragCoord.xy + fract(time) * 113.0) - 0.5;
    c += c * n * grain;
    c += (qv_hash(gl_FragCoord.yx + fract(time * 7.0) * 71.0) - 0.5) * dither / 255.0;
    return c;
}
