#version 450
// tex_bc_encode: one 4 x 4 block per thread of a mip level into BC1 (colour), BC3 (interpolated
// alpha, then colour) or BC5 (red, then green) blocks in a storage buffer. Colour endpoints come
// from a set of candidates (bounding box, inset box, exact single colours, principal axis, least
// squares refinements and a greedy search), the best by squared error; single-channel endpoints
// from the range and least squares.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _Params {
    uint blocks_x;
    uint blocks_y;
    uint source_mip;
    uint mode;  // 0 BC1, 1 BC3, 2 BC5
    uint level_width;
    uint level_height;
    uint word_offset;
    uint unused;
};
layout(set = 2, binding = 32) uniform texture2D source;
layout(set = 1, binding = 64, std430) buffer _Blocks {
    uint words[];
};

vec4 texels[16];

// ---- Colour blocks ----

uint pack565(vec3 c) {
    c = clamp(c, 0.0, 1.0);
    uint r = uint(c.r * 31.0 + 0.5), g = uint(c.g * 63.0 + 0.5), b = uint(c.b * 31.0 + 0.5);
    return (r << 11) | (g << 5) | b;
}

vec3 expand565(uint v) {
    uint r = (v >> 11) & 31u, g = (v >> 5) & 63u, b = v & 31u;
    return vec3(float((r << 3) | (r >> 2)), float((g << 2) | (g >> 4)), float((b << 3) | (b >> 2)));
}

float dist2(vec3 a, vec3 b) {
    vec3 d = a - b;
    return dot(d, d);
}

// Error and words of a pair of 5:6:5 values; the larger goes first (four-colour mode).
float score_colour(uint a, uint b, out uvec2 block) {
    if (a == b) {
        vec3 c = expand565(a) / 255.0;
        float err = 0.0;
        for (int k = 0; k < 16; k++) err += dist2(texels[k].rgb, c);
        block = uvec2(a | (b << 16), 0u);
        return err;
    }
    uint c0 = max(a, b), c1 = min(a, b);
    vec3 e0 = expand565(c0), e1 = expand565(c1);
    vec3 palette[4] = vec3[4](e0 / 255.0, e1 / 255.0, (2.0 * e0 + e1) / 3.0 / 255.0, (e0 + 2.0 * e1) / 3.0 / 255.0);
    float err = 0.0;
    uint indices = 0u;
    for (int k = 0; k < 16; k++) {
        uint best = 0u;
        float best_d = dist2(texels[k].rgb, palette[0]);
        for (uint i = 1u; i < 4u; i++) {
            float d = dist2(texels[k].rgb, palette[i]);
            if (d < best_d) {
                best_d = d;
                best = i;
            }
        }
        indices |= best << (2 * k);
        err += best_d;
    }
    block = uvec2(c0 | (c1 << 16), indices);
    return err;
}

float best_err;
uvec2 best_block;
uint best_a, best_b;

void try_pair(uint a, uint b) {
    uvec2 block;
    float err = score_colour(a, b, block);
    if (err < best_err) {
        best_err = err;
        best_block = block;
        best_a = a;
        best_b = b;
    }
}

uint channel_max(int c) {
    return c == 1 ? 63u : 31u;
}
uint channel_shift(int c) {
    return c == 0 ? 11u : (c == 1 ? 5u : 0u);
}
uint get_channel(uint v, int c) {
    return (v >> channel_shift(c)) & channel_max(c);
}
uint set_channel(uint v, int c, int value) {
    uint q = uint(clamp(value, 0, int(channel_max(c))));
    return (v & ~(channel_max(c) << channel_shift(c))) | (q << channel_shift(c));
}

// Moves single channels of the pair by one step while the error falls, at most six passes.
void greedy(uint a, uint b) {
    uvec2 block;
    float current = score_colour(a, b, block);
    for (int pass = 0; pass < 6; pass++) {
        float begin = current;
        for (int c = 0; c < 3; c++)
            for (int dir = -1; dir <= 1; dir += 2) {
                for (int t = 0; t < 5; t++) {
                    int ka = t == 0 ? dir : (t == 1 ? 0 : (t - 1) * dir);
                    int kb = t == 0 ? 0 : (t == 1 ? dir : -(t - 1) * dir);
                    uint na = set_channel(a, c, int(get_channel(a, c)) + ka);
                    uint nb = set_channel(b, c, int(get_channel(b, c)) + kb);
                    float err = score_colour(na, nb, block);
                    if (err < current) {
                        current = err;
                        a = na;
                        b = nb;
                        if (err < best_err) {
                            best_err = err;
                            best_block = block;
                            best_a = a;
                            best_b = b;
                        }
                    }
                }
            }
        if (!(current < begin)) break;
    }
}

float expand_bits(uint v, uint bits) {
    return bits == 5u ? float((v << 3) | (v >> 2)) : float((v << 2) | (v >> 4));
}

uvec2 encode_colour() {
    best_err = 3.0e38;
    vec3 lo = texels[0].rgb, hi = texels[0].rgb;
    bool solid = true;
    for (int k = 1; k < 16; k++) {
        lo = min(lo, texels[k].rgb);
        hi = max(hi, texels[k].rgb);
        if (texels[k].rgb != texels[0].rgb) solid = false;
    }
    uint box_a = pack565(hi), box_b = pack565(lo);
    try_pair(box_a, box_b);
    vec3 inset = (hi - lo) / 16.0;
    try_pair(pack565(hi - inset), pack565(lo + inset));
    if (solid) {
        // Per channel the pair whose two-thirds point lands nearest the colour.
        uint a = 0u, b = 0u;
        for (int c = 0; c < 3; c++) {
            uint bits = c == 1 ? 6u : 5u, top = (1u << bits) - 1u;
            float want = 255.0 * texels[0][c];
            float best_d = 3.0e38;
            uint pa = 0u, pb = 0u;
            for (uint qa = 0u; qa <= top; qa++) {
                float ea = expand_bits(qa, bits);
                float fb = clamp((3.0 * want - 2.0 * ea) / 255.0, 0.0, 1.0);
                uint qb = uint(fb * float(top) + 0.5);
                float d = abs((2.0 * ea + expand_bits(qb, bits)) / 3.0 - want);
                if (d < best_d) {
                    best_d = d;
                    pa = qa;
                    pb = qb;
                }
            }
            a |= pa << channel_shift(c);
            b |= pb << channel_shift(c);
        }
        try_pair(a, b);
    }
    // Principal axis.
    vec3 mean = vec3(0.0);
    for (int k = 0; k < 16; k++) mean += texels[k].rgb;
    mean /= 16.0;
    mat3 cov = mat3(0.0);
    for (int k = 0; k < 16; k++) {
        vec3 d = texels[k].rgb - mean;
        cov += outerProduct(d, d);
    }
    vec3 axis = hi - lo;
    for (int i = 0; i < 8; i++) {
        axis = cov * axis;
        float m = max(abs(axis.x), max(abs(axis.y), abs(axis.z)));
        if (m < 1e-9) break;
        axis /= m;
    }
    if (dot(axis, axis) < 1e-12) axis = vec3(1.0, 0.0, 0.0);
    float tmin = 3.0e38, tmax = -3.0e38;
    for (int k = 0; k < 16; k++) {
        float t = dot(texels[k].rgb - mean, axis);
        tmin = min(tmin, t);
        tmax = max(tmax, t);
    }
    vec3 e0 = clamp(mean + tmax * axis, 0.0, 1.0), e1 = clamp(mean + tmin * axis, 0.0, 1.0);
    try_pair(pack565(e0), pack565(e1));
    // Least squares from the indices of the quantised pair, three times.
    for (int r = 0; r < 3; r++) {
        vec3 q0 = expand565(pack565(e0)) / 255.0, q1 = expand565(pack565(e1)) / 255.0;
        vec3 palette[4] = vec3[4](q0, q1, (2.0 * q0 + q1) / 3.0, (q0 + 2.0 * q1) / 3.0);
        const float weight[4] = float[4](1.0, 0.0, 2.0 / 3.0, 1.0 / 3.0);
        float sww = 0.0, swv = 0.0, svv = 0.0;
        vec3 pw = vec3(0.0), pv = vec3(0.0);
        for (int k = 0; k < 16; k++) {
            int best = 0;
            float best_d = dist2(texels[k].rgb, palette[0]);
            for (int i = 1; i < 4; i++) {
                float d = dist2(texels[k].rgb, palette[i]);
                if (d < best_d) {
                    best_d = d;
                    best = i;
                }
            }
            float w = weight[best], v = 1.0 - w;
            sww += w * w;
            swv += w * v;
            svv += v * v;
            pw += w * texels[k].rgb;
            pv += v * texels[k].rgb;
        }
        float det = svv * sww - swv * swv;
        if (abs(det) >= 1e-9) {
            e0 = clamp((pw * svv - pv * swv) / det, 0.0, 1.0);
            e1 = clamp((pv * sww - pw * swv) / det, 0.0, 1.0);
        }
        try_pair(pack565(e0), pack565(e1));
    }
    greedy(best_a, best_b);
    greedy(box_a, box_b);
    return best_block;
}

// ---- Single-channel blocks ----

float values[16];

float score_channel(uint a, uint b, out uvec2 block) {
    if (a == b) {
        float err = 0.0;
        for (int k = 0; k < 16; k++) err += (values[k] - float(a)) * (values[k] - float(a));
        block = uvec2(a | (b << 8), 0u);
        return err;
    }
    uint a0 = max(a, b), a1 = min(a, b);
    float palette[8];
    palette[0] = float(a0);
    palette[1] = float(a1);
    for (int i = 2; i < 8; i++) palette[i] = (float(8 - i) * float(a0) + float(i - 1) * float(a1)) / 7.0;
    float err = 0.0;
    uint lo = 0u, hi = 0u;  // the 48-bit index field
    for (int k = 0; k < 16; k++) {
        uint best = 0u;
        float best_d = abs(values[k] - palette[0]);
        for (uint i = 1u; i < 8u; i++) {
            float d = abs(values[k] - palette[i]);
            if (d < best_d) {
                best_d = d;
                best = i;
            }
        }
        err += best_d * best_d;
        uint bit = uint(3 * k);
        if (bit < 32u) lo |= best << bit;
        if (bit + 3u > 32u) hi |= bit >= 32u ? best << (bit - 32u) : best >> (32u - bit);
    }
    block = uvec2(a0 | (a1 << 8) | ((lo & 0xFFFFu) << 16), (lo >> 16) | (hi << 16));
    return err;
}

uint round_byte(float v) {
    return uint(clamp(v, 0.0, 255.0) + 0.5);
}

uvec2 encode_channel() {
    float lo = values[0], hi = values[0];
    for (int k = 1; k < 16; k++) {
        lo = min(lo, values[k]);
        hi = max(hi, values[k]);
    }
    uvec2 best, block;
    float err = score_channel(round_byte(hi), round_byte(lo), best);
    float e0 = hi, e1 = lo;
    for (int r = 0; r < 3; r++) {
        float q0 = float(round_byte(e0)), q1 = float(round_byte(e1));
        float palette[8];
        float weight[8];
        palette[0] = q0;
        palette[1] = q1;
        weight[0] = 1.0;
        weight[1] = 0.0;
        for (int i = 2; i < 8; i++) {
            palette[i] = (float(8 - i) * q0 + float(i - 1) * q1) / 7.0;
            weight[i] = float(8 - i) / 7.0;
        }
        float sww = 0.0, swv = 0.0, svv = 0.0, pw = 0.0, pv = 0.0;
        for (int k = 0; k < 16; k++) {
            int b = 0;
            float best_d = abs(values[k] - palette[0]);
            for (int i = 1; i < 8; i++) {
                float d = abs(values[k] - palette[i]);
                if (d < best_d) {
                    best_d = d;
                    b = i;
                }
            }
            float w = weight[b], v = 1.0 - w;
            sww += w * w;
            swv += w * v;
            svv += v * v;
            pw += w * values[k];
            pv += v * values[k];
        }
        float det = svv * sww - swv * swv;
        if (abs(det) >= 1e-9) {
            e0 = clamp((pw * svv - pv * swv) / det, 0.0, 255.0);
            e1 = clamp((pv * sww - pw * swv) / det, 0.0, 255.0);
        }
        float e = score_channel(round_byte(e0), round_byte(e1), block);
        if (e < err) {
            err = e;
            best = block;
        }
    }
    return best;
}

void load_channel(int c) {
    for (int k = 0; k < 16; k++) values[k] = texels[k][c] * 255.0;
}

void main() {
    uint bx = gl_GlobalInvocationID.x, by = gl_GlobalInvocationID.y;
    if (bx >= blocks_x || by >= blocks_y) return;
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++) {
            ivec2 p = ivec2(min(4 * bx + uint(i), level_width - 1u), min(4 * by + uint(j), level_height - 1u));
            texels[4 * j + i] = texelFetch(source, p, int(source_mip));
        }
    uint block_index = by * blocks_x + bx;
    if (mode == 0u) {
        uvec2 c = encode_colour();
        uint at = word_offset + block_index * 2u;
        words[at] = c.x;
        words[at + 1u] = c.y;
        return;
    }
    uint at = word_offset + block_index * 4u;
    uvec2 first, second;
    if (mode == 1u) {
        load_channel(3);
        first = encode_channel();
        second = encode_colour();
    } else {
        load_channel(0);
        first = encode_channel();
        load_channel(1);
        second = encode_channel();
    }
    words[at] = first.x;
    words[at + 1u] = first.y;
    words[at + 2u] = second.x;
    words[at + 3u] = second.y;
}
#endif
