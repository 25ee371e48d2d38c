#version 450
// tex_bc7_encode: one 4 x 4 block per thread of a mip level into a BC7 block, trying modes 6, 5 and
// 4 (every rotation and, for 4, both index selections) and two two-subset partitions in mode 1
// (opaque blocks) or 7, each fitted by principal axis, p-bit choice and least squares. A trial
// wins on fewer texels whose exact 0 or 255 alpha is missed, then on weighted squared error.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _Params {
    uint blocks_x;
    uint blocks_y;
    uint source_mip;
    uint level_width;
    uint level_height;
    uint word_offset;
    uint unused0;
    uint unused1;
};
layout(set = 2, binding = 32) uniform texture2D source;
layout(set = 1, binding = 64, std430) buffer _Blocks {
    uint words[];
};

// The two-subset partitions: bit k set when texel k (row-major) is in subset 1.
const uint k_partitions[64] = uint[64](
    0xCCCCu, 0x8888u, 0xEEEEu, 0xECC8u, 0xC880u, 0xFEECu, 0xFEC8u, 0xEC80u, 0xC800u, 0xFFECu, 0xFE80u, 0xE800u,
    0xFFE8u, 0xFF00u, 0xFFF0u, 0xF000u, 0xF710u, 0x008Eu, 0x7100u, 0x08CEu, 0x008Cu, 0x7310u, 0x3100u, 0x8CCEu,
    0x088Cu, 0x3110u, 0x6666u, 0x366Cu, 0x17E8u, 0x0FF0u, 0x718Eu, 0x399Cu, 0xAAAAu, 0xF0F0u, 0x5A5Au, 0x33CCu,
    0x3C3Cu, 0x55AAu, 0x9696u, 0xA55Au, 0x73CEu, 0x13C8u, 0x324Cu, 0x3BDCu, 0x6996u, 0xC33Cu, 0x9966u, 0x0660u,
    0x0272u, 0x04E4u, 0x4E40u, 0x2720u, 0xC936u, 0x936Cu, 0x39C6u, 0x639Cu, 0x9336u, 0x9CC6u, 0x817Eu, 0xE718u,
    0xCCF0u, 0x0FCCu, 0x7744u, 0xEE22u);
// The anchor texel of subset 1 per partition.
const uint k_anchors[64] = uint[64](15u, 15u, 15u, 15u, 15u, 15u, 15u, 15u, 15u, 15u, 15u, 15u, 15u, 15u, 15u, 15u,
                                    15u, 2u, 8u, 2u, 2u, 8u, 8u, 15u, 2u, 8u, 2u, 2u, 8u, 8u, 2u, 2u, 15u, 15u, 6u,
                                    8u, 2u, 8u, 15u, 15u, 2u, 8u, 2u, 2u, 2u, 15u, 15u, 6u, 6u, 2u, 6u, 8u, 15u, 15u,
                                    2u, 2u, 15u, 15u, 15u, 15u, 15u, 2u, 2u, 15u);

vec4 texels[16];  // 0 to 255
vec4 px[16];      // the texels as the current trial sees them (rotated)

// ---- Matrix helpers ----

vec4 mat_column(mat4 m, int c) {
    return m[c];
}

// Power iteration from the column of the channel with the largest diagonal entry.
vec4 dominant_axis(mat4 s, int iterations) {
    int c = 0;
    for (int i = 1; i < 4; i++)
        if (s[i][i] > s[c][c]) c = i;
    vec4 v = s[c];
    for (int i = 0; i < iterations; i++) {
        vec4 n = s * v;
        float m = max(max(abs(n.x), abs(n.y)), max(abs(n.z), abs(n.w)));
        if (m < 1e-9) break;
        v = n / m;
    }
    return v;
}

// ---- Quantisation and indices ----

uint expand(uint code, uint bits, uint pbits, uint p) {
    uint n = bits + pbits;
    if (n == 0u) return 255u;
    uint x = (code << pbits) | p;
    uint v = x << (8u - n);
    return (v | (v >> n)) & 255u;
}

uint quantise(float value, uint bits, uint pbits, uint p) {
    if (bits == 0u) return 0u;
    uint top = (1u << bits) - 1u;
    float s = value * float((1u << (bits + pbits)) - 1u) / 255.0;
    if (pbits != 0u) s = (s - float(p)) / 2.0;
    int q = clamp(int(floor(s + 0.5)), 0, int(top));
    uint best = uint(q);
    float best_d = 3.0e38;
    for (int k = -1; k <= 1; k++) {
        uint c = uint(clamp(q + k, 0, int(top)));
        float d = abs(float(expand(c, bits, pbits, p)) - value);
        if (d < best_d) {
            best_d = d;
            best = c;
        }
    }
    return best;
}

uint weight_of(uint i, uint levels) {
    return (128u * i + levels - 1u) / (2u * levels - 2u);
}

// ---- One pass: a set of texels fitted with one pair of endpoints ----

// The pass's result.
uvec4 pass_code0, pass_code1;
uint pass_p0, pass_p1;
uint pass_index[16];
uint pass_misses;
float pass_err;

// mask: the texels of the set. pmode: 0 no p-bits, 1 one shared, 2 one per endpoint. alpha: the
// channel of px that holds the texels' alpha in this pass (its exact 0 and 255 are kept and
// missing one is counted), or -1 when the pass does not fit the alpha.
void fit_pass(uint mask, vec4 weight, uvec4 bits, uint pmode, uint levels, int alpha) {
    uint n = 0u;
    vec4 mean = vec4(0.0);
    vec4 lo = vec4(255.0), hi = vec4(0.0);
    for (int k = 0; k < 16; k++)
        if ((mask & (1u << k)) != 0u) {
            n++;
            mean += px[k];
            lo = min(lo, px[k]);
            hi = max(hi, px[k]);
        }
    mean /= float(max(n, 1u));
    mat4 s = mat4(0.0);
    for (int k = 0; k < 16; k++)
        if ((mask & (1u << k)) != 0u) {
            vec4 d = (px[k] - mean) * weight;
            s += outerProduct(d, d);
        }
    vec4 v = dominant_axis(s, 8);
    vec4 e0 = mean, e1 = mean;
    float vv = dot(v, v);
    if (vv >= 1e-12) {
        float tmin = 3.0e38, tmax = -3.0e38;
        for (int k = 0; k < 16; k++)
            if ((mask & (1u << k)) != 0u) {
                float t = dot((px[k] - mean) * weight, v);
                tmin = min(tmin, t);
                tmax = max(tmax, t);
            }
        e0 = clamp(mean + (tmin / vv) * v, 0.0, 255.0);
        e1 = clamp(mean + (tmax / vv) * v, 0.0, 255.0);
    }
    bool alpha_weighted = alpha >= 0;
    int a = alpha_weighted ? alpha : 3;
    bool first = true;
    uint choices = pmode == 0u ? 1u : (pmode == 1u ? 2u : 4u);
    for (int iteration = 0; iteration < 4; iteration++) {
        if (alpha_weighted) {
            bool e0_low = e0[a] <= e1[a];
            float low = e0_low ? e0[a] : e1[a], high = e0_low ? e1[a] : e0[a];
            if (lo[a] == 0.0) low = 0.0;
            if (lo[a] == 255.0) low = 255.0;
            if (hi[a] == 255.0) high = 255.0;
            if (hi[a] == 0.0) high = 0.0;
            if (e0_low) {
                e0[a] = low;
                e1[a] = high;
            } else {
                e1[a] = low;
                e0[a] = high;
            }
        }
        for (uint choice = 0u; choice < choices; choice++) {
            uint p0 = pmode == 0u ? 0u : (pmode == 1u ? choice : (choice & 1u));
            uint p1 = pmode == 0u ? 0u : (pmode == 1u ? choice : (choice >> 1));
            uint pb = pmode == 0u ? 0u : 1u;
            uvec4 c0, c1;
            vec4 q0, q1;
            for (int c = 0; c < 4; c++) {
                c0[c] = quantise(e0[c], bits[c], bits[c] == 0u ? 0u : pb, p0);
                c1[c] = quantise(e1[c], bits[c], bits[c] == 0u ? 0u : pb, p1);
                q0[c] = float(expand(c0[c], bits[c], bits[c] == 0u ? 0u : pb, p0));
                q1[c] = float(expand(c1[c], bits[c], bits[c] == 0u ? 0u : pb, p1));
            }
            vec4 dir = (q1 - q0) * weight;
            float dd = dot(dir, dir);
            uint misses = 0u;
            float err = 0.0;
            uint idx[16];
            for (int k = 0; k < 16; k++) {
                idx[k] = 0u;
                if ((mask & (1u << k)) == 0u) continue;
                float t = dd > 0.0 ? dot((px[k] - q0) * weight, dir) / dd : 0.0;
                int g = clamp(int(floor(t * float(levels - 1u) + 0.5)), 0, int(levels) - 1);
                bool chosen = false, chosen_exact = false;
                float chosen_err = 0.0;
                uint chosen_i = 0u;
                for (int cand = g - 1; cand <= g + 1; cand++) {
                    if (cand < 0 || cand >= int(levels)) continue;
                    uint w = weight_of(uint(cand), levels);
                    vec4 value = floor(((64.0 - float(w)) * q0 + float(w) * q1 + 32.0) / 64.0);
                    vec4 diff = weight * (value - px[k]);
                    float e = dot(diff, diff);
                    bool exact = !(alpha_weighted && (px[k][a] == 0.0 || px[k][a] == 255.0) && value[a] != px[k][a]);
                    bool take = !chosen || (exact && !chosen_exact) || (exact == chosen_exact && e < chosen_err);
                    if (take) {
                        chosen = true;
                        chosen_exact = exact;
                        chosen_err = e;
                        chosen_i = uint(cand);
                    }
                }
                idx[k] = chosen_i;
                if (!chosen_exact) misses++;
                err += chosen_err;
            }
            if (first || misses < pass_misses || (misses == pass_misses && err < pass_err)) {
                first = false;
                pass_code0 = c0;
                pass_code1 = c1;
                pass_p0 = p0;
                pass_p1 = p1;
                pass_misses = misses;
                pass_err = err;
                for (int k = 0; k < 16; k++) pass_index[k] = idx[k];
            }
        }
        if (iteration == 3) break;
        // Least squares from the best indices so far.
        float x = 0.0, y = 0.0, z = 0.0;
        vec4 s0 = vec4(0.0), s1 = vec4(0.0);
        for (int k = 0; k < 16; k++)
            if ((mask & (1u << k)) != 0u) {
                float w1 = float(weight_of(pass_index[k], levels)) / 64.0, w0 = 1.0 - w1;
                x += w0 * w0;
                y += w0 * w1;
                z += w1 * w1;
                s0 += w0 * px[k];
                s1 += w1 * px[k];
            }
        float det = x * z - y * y;
        if (abs(det) >= 1e-6) {
            e0 = clamp((s0 * z - s1 * y) / det, 0.0, 255.0);
            e1 = clamp((s1 * x - s0 * y) / det, 0.0, 255.0);
        }
    }
}

// ---- Trials and the best block ----

struct Trial {
    uint mode;
    uint part;  // modes 1 and 7
    uint rotation;   // modes 4 and 5
    uint index_sel;  // mode 4
    uvec4 code[4];   // endpoints: subset 0 e0, e1, subset 1 e0, e1 (or colour pair, then alpha in w)
    uint p[4];
    uint index[16];   // colour (or only) indices
    uint index2[16];  // alpha indices of modes 4 and 5
    uint misses;
    float err;
};

Trial best;
bool have_best;

void consider(Trial t) {
    if (!have_best || t.misses < best.misses || (t.misses == best.misses && t.err < best.err)) {
        best = t;
        have_best = true;
    }
}

void rotate_texels(uint rotation) {
    for (int k = 0; k < 16; k++) {
        px[k] = texels[k];
        if (rotation != 0u) {
            int c = int(rotation) - 1;
            float a = px[k].w;
            px[k].w = px[k][c];
            px[k][c] = a;
        }
    }
}

void trial_mode6() {
    rotate_texels(0u);
    fit_pass(0xFFFFu, vec4(1.0), uvec4(7u), 2u, 16u, 3);
    Trial t;
    t.mode = 6u;
    t.part = 0u;
    t.rotation = 0u;
    t.index_sel = 0u;
    t.code[0] = pass_code0;
    t.code[1] = pass_code1;
    t.code[2] = uvec4(0u);
    t.code[3] = uvec4(0u);
    t.p[0] = pass_p0;
    t.p[1] = pass_p1;
    t.p[2] = 0u;
    t.p[3] = 0u;
    for (int k = 0; k < 16; k++) {
        t.index[k] = pass_index[k];
        t.index2[k] = 0u;
    }
    t.misses = pass_misses;
    t.err = pass_err;
    consider(t);
}

// Modes 4 and 5: a colour pass, then an alpha pass, over the rotated texels.
void trial_separate(uint mode, uint rotation, uint index_sel) {
    rotate_texels(rotation);
    uint colour_bits = mode == 5u ? 7u : 5u, alpha_bits = mode == 5u ? 8u : 6u;
    uint colour_levels = mode == 5u ? 4u : (index_sel == 0u ? 4u : 8u);
    uint alpha_levels = mode == 5u ? 4u : (index_sel == 0u ? 8u : 4u);
    Trial t;
    t.mode = mode;
    t.part = 0u;
    t.rotation = rotation;
    t.index_sel = index_sel;
    // A rotation swaps the alpha into colour channel rotation - 1: that pass keeps its exact 0 and
    // 255, and the channel the alpha pass then fits is colour.
    int rotated = rotation == 0u ? -1 : int(rotation) - 1;
    fit_pass(0xFFFFu, vec4(1.0, 1.0, 1.0, 0.0), uvec4(colour_bits, colour_bits, colour_bits, 0u), 0u, colour_levels,
             rotated);
    t.code[0] = pass_code0;
    t.code[1] = pass_code1;
    for (int k = 0; k < 16; k++) t.index[k] = pass_index[k];
    t.misses = pass_misses;
    t.err = pass_err;
    fit_pass(0xFFFFu, vec4(0.0, 0.0, 0.0, 1.0), uvec4(0u, 0u, 0u, alpha_bits), 0u, alpha_levels, rotated < 0 ? 3 : -1);
    t.code[0].w = pass_code0.w;
    t.code[1].w = pass_code1.w;
    t.code[2] = uvec4(0u);
    t.code[3] = uvec4(0u);
    for (int k = 0; k < 16; k++) t.index2[k] = pass_index[k];
    t.p[0] = t.p[1] = t.p[2] = t.p[3] = 0u;
    t.misses += pass_misses;
    t.err += pass_err;
    consider(t);
}

void trial_two_subsets(uint part, bool opaque) {
    rotate_texels(0u);
    uint mask1 = k_partitions[part], mask0 = ~mask1 & 0xFFFFu;
    Trial t;
    t.mode = opaque ? 1u : 7u;
    t.part = part;
    t.rotation = 0u;
    t.index_sel = 0u;
    vec4 weight = vec4(1.0, 1.0, 1.0, opaque ? 0.0 : 1.0);
    uvec4 bits = opaque ? uvec4(6u, 6u, 6u, 0u) : uvec4(5u);
    uint pmode = opaque ? 1u : 2u, levels = opaque ? 8u : 4u;
    t.misses = 0u;
    t.err = 0.0;
    for (int k = 0; k < 16; k++) {
        t.index[k] = 0u;
        t.index2[k] = 0u;
    }
    for (uint subset = 0u; subset < 2u; subset++) {
        uint mask = subset == 0u ? mask0 : mask1;
        fit_pass(mask, weight, bits, pmode, levels, opaque ? -1 : 3);
        t.code[2u * subset] = pass_code0;
        t.code[2u * subset + 1u] = pass_code1;
        t.p[2u * subset] = pass_p0;
        t.p[2u * subset + 1u] = pass_p1;
        for (int k = 0; k < 16; k++)
            if ((mask & (1u << k)) != 0u) t.index[k] = pass_index[k];
        t.misses += pass_misses;
        t.err += pass_err;
    }
    consider(t);
}

// The two partitions with the least residual beside each subset's principal axis.
void choose_partitions(bool opaque, out uint first, out uint second) {
    float aw = opaque ? 0.0 : 1.0;
    float e_first = 3.0e38, e_second = 3.0e38;
    first = 0u;
    second = 1u;
    for (uint p = 0u; p < 64u; p++) {
        float estimate = 0.0;
        for (uint subset = 0u; subset < 2u; subset++) {
            uint mask = subset == 0u ? (~k_partitions[p] & 0xFFFFu) : k_partitions[p];
            float n = 0.0;
            vec4 mean = vec4(0.0);
            for (int k = 0; k < 16; k++)
                if ((mask & (1u << k)) != 0u) {
                    vec4 t = texels[k];
                    t.w *= aw;
                    mean += t;
                    n += 1.0;
                }
            if (n == 0.0) continue;
            mean /= n;
            mat4 m = mat4(0.0);
            for (int k = 0; k < 16; k++)
                if ((mask & (1u << k)) != 0u) {
                    vec4 t = texels[k];
                    t.w *= aw;
                    vec4 d = t - mean;
                    m += outerProduct(d, d);
                }
            m /= n;
            vec4 v = dominant_axis(m, 4);
            float vv = dot(v, v);
            float lambda = vv > 1e-12 ? dot(v, m * v) / vv : 0.0;
            float trace = m[0][0] + m[1][1] + m[2][2] + m[3][3];
            estimate += max(trace - lambda, 0.0) * n;
        }
        if (estimate < e_first) {
            e_second = e_first;
            second = first;
            e_first = estimate;
            first = p;
        } else if (estimate < e_second) {
            e_second = estimate;
            second = p;
        }
    }
}

// ---- Packing ----

uvec4 out_bits;
uint out_at;

void put(uint value, uint count) {
    for (uint i = 0u; i < count; i++) {
        uint bit = (value >> i) & 1u;
        out_bits[out_at >> 5] |= bit << (out_at & 31u);
        out_at++;
    }
}

void flip_set(inout uint index[16], uint mask, uint levels) {
    for (int k = 0; k < 16; k++)
        if ((mask & (1u << k)) != 0u) index[k] = levels - 1u - index[k];
}

void put_indices(uint index[16], uint bits, uint anchor0, uint anchor1) {
    for (uint k = 0u; k < 16u; k++) put(index[k], k == anchor0 || k == anchor1 ? bits - 1u : bits);
}

uvec4 pack_best() {
    Trial t = best;
    out_bits = uvec4(0u);
    out_at = 0u;
    if (t.mode == 6u) {
        if (t.index[0] >= 8u) {
            flip_set(t.index, 0xFFFFu, 16u);
            uvec4 c = t.code[0];
            t.code[0] = t.code[1];
            t.code[1] = c;
            uint p = t.p[0];
            t.p[0] = t.p[1];
            t.p[1] = p;
        }
        put(1u << 6, 7u);
        for (int c = 0; c < 4; c++) {
            put(t.code[0][c], 7u);
            put(t.code[1][c], 7u);
        }
        put(t.p[0], 1u);
        put(t.p[1], 1u);
        put_indices(t.index, 4u, 0u, 0u);
    } else if (t.mode == 4u || t.mode == 5u) {
        uint colour_levels = t.mode == 5u ? 4u : (t.index_sel == 0u ? 4u : 8u);
        uint alpha_levels = t.mode == 5u ? 4u : (t.index_sel == 0u ? 8u : 4u);
        if (t.index[0] >= colour_levels / 2u) {
            flip_set(t.index, 0xFFFFu, colour_levels);
            uvec3 c = t.code[0].xyz;
            t.code[0].xyz = t.code[1].xyz;
            t.code[1].xyz = c;
        }
        if (t.index2[0] >= alpha_levels / 2u) {
            flip_set(t.index2, 0xFFFFu, alpha_levels);
            uint a = t.code[0].w;
            t.code[0].w = t.code[1].w;
            t.code[1].w = a;
        }
        uint colour_bits = t.mode == 5u ? 7u : 5u, alpha_bits = t.mode == 5u ? 8u : 6u;
        put(1u << t.mode, t.mode + 1u);
        put(t.rotation, 2u);
        if (t.mode == 4u) put(t.index_sel, 1u);
        for (int c = 0; c < 3; c++) {
            put(t.code[0][c], colour_bits);
            put(t.code[1][c], colour_bits);
        }
        put(t.code[0].w, alpha_bits);
        put(t.code[1].w, alpha_bits);
        if (t.mode == 5u) {
            put_indices(t.index, 2u, 0u, 0u);
            put_indices(t.index2, 2u, 0u, 0u);
        } else if (t.index_sel == 0u) {
            put_indices(t.index, 2u, 0u, 0u);
            put_indices(t.index2, 3u, 0u, 0u);
        } else {
            put_indices(t.index2, 2u, 0u, 0u);
            put_indices(t.index, 3u, 0u, 0u);
        }
    } else {
        uint levels = t.mode == 1u ? 8u : 4u;
        uint mask1 = k_partitions[t.part], mask0 = ~mask1 & 0xFFFFu;
        uint anchor1 = k_anchors[t.part];
        for (uint subset = 0u; subset < 2u; subset++) {
            uint anchor = subset == 0u ? 0u : anchor1;
            if (t.index[anchor] >= levels / 2u) {
                flip_set(t.index, subset == 0u ? mask0 : mask1, levels);
                uvec4 c = t.code[2u * subset];
                t.code[2u * subset] = t.code[2u * subset + 1u];
                t.code[2u * subset + 1u] = c;
                uint p = t.p[2u * subset];
                t.p[2u * subset] = t.p[2u * subset + 1u];
                t.p[2u * subset + 1u] = p;
            }
        }
        put(1u << t.mode, t.mode + 1u);
        put(t.part, 6u);
        uint bits = t.mode == 1u ? 6u : 5u, channels = t.mode == 1u ? 3u : 4u;
        for (uint c = 0u; c < channels; c++)
            for (uint e = 0u; e < 4u; e++) put(t.code[e][c], bits);
        if (t.mode == 1u) {
            put(t.p[0], 1u);
            put(t.p[2], 1u);
        } else {
            for (uint e = 0u; e < 4u; e++) put(t.p[e], 1u);
        }
        put_indices(t.index, t.mode == 1u ? 3u : 2u, 0u, anchor1);
    }
    return out_bits;
}

void main() {
    uint bx = gl_GlobalInvocationID.x, by = gl_GlobalInvocationID.y;
    if (bx >= blocks_x || by >= blocks_y) return;
    bool opaque = true;
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++) {
            ivec2 p = ivec2(min(4 * bx + uint(i), level_width - 1u), min(4 * by + uint(j), level_height - 1u));
            vec4 c = clamp(texelFetch(source, p, int(source_mip)), 0.0, 1.0);
            texels[4 * j + i] = floor(c * 255.0 + 0.5);
            if (texels[4 * j + i].w != 255.0) opaque = false;
        }
    have_best = false;
    trial_mode6();
    for (uint r = 0u; r < 4u; r++) {
        trial_separate(5u, r, 0u);
        trial_separate(4u, r, 0u);
        trial_separate(4u, r, 1u);
    }
    uint first, second;
    choose_partitions(opaque, first, second);
    trial_two_subsets(first, opaque);
    trial_two_subsets(second, opaque);
    uvec4 block = pack_best();
    uint at = word_offset + (by * blocks_x + bx) * 4u;
    words[at] = block.x;
    words[at + 1u] = block.y;
    words[at + 2u] = block.z;
    words[at + 3u] = block.w;
}
#endif
