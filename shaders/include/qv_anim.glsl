// qv_anim.glsl: what the GPU animation programs share: the entity state words, the entries'
// weights and clip times, the clip decoder over the clip's words (the same arithmetic as the CPU
// clip sampler), local joint poses blended over an entity's entries, and 3x4 matrix helpers.
// Loops are kept rolled: lavapipe compiles these programs on first use, and unrolled copies of
// the decoder make that take a minute.
// The including program declares `words` (the word buffer) and `entities` (36 words per slot)
// before including this file.

#extension GL_EXT_control_flow_attributes : require

#define ANIM_NONE 0xFFFFFFFFu
#define ANIM_STATE_WORDS 36u

// ---- 3x4 matrices: three rows of four ----

struct AnimMat {
    vec4 r0, r1, r2;
};

AnimMat anim_mat_identity() {
    return AnimMat(vec4(1.0, 0.0, 0.0, 0.0), vec4(0.0, 1.0, 0.0, 0.0), vec4(0.0, 0.0, 1.0, 0.0));
}

// a x b as affine transforms (a fourth row 0 0 0 1 implied).
AnimMat anim_mat_mul(AnimMat a, AnimMat b) {
    AnimMat o;
    o.r0 = a.r0.x * b.r0 + a.r0.y * b.r1 + a.r0.z * b.r2 + vec4(0.0, 0.0, 0.0, a.r0.w);
    o.r1 = a.r1.x * b.r0 + a.r1.y * b.r1 + a.r1.z * b.r2 + vec4(0.0, 0.0, 0.0, a.r1.w);
    o.r2 = a.r2.x * b.r0 + a.r2.y * b.r1 + a.r2.z * b.r2 + vec4(0.0, 0.0, 0.0, a.r2.w);
    return o;
}

vec4 anim_vec4_at(uint at) {
    return uintBitsToFloat(uvec4(words[at], words[at + 1u], words[at + 2u], words[at + 3u]));
}

AnimMat anim_mat_at(uint at) {
    return AnimMat(anim_vec4_at(at), anim_vec4_at(at + 4u), anim_vec4_at(at + 8u));
}

// The rotation of q with each column scaled by s, t as the fourth column.
AnimMat anim_pose_matrix(vec3 t, vec4 q, float s) {
    float x = q.x, y = q.y, z = q.z, w = q.w;
    AnimMat m;
    m.r0 = vec4((1.0 - 2.0 * (y * y + z * z)) * s, 2.0 * (x * y - z * w) * s, 2.0 * (x * z + y * w) * s, t.x);
    m.r1 = vec4(2.0 * (x * y + z * w) * s, (1.0 - 2.0 * (x * x + z * z)) * s, 2.0 * (y * z - x * w) * s, t.y);
    m.r2 = vec4(2.0 * (x * z - y * w) * s, 2.0 * (y * z + x * w) * s, (1.0 - 2.0 * (x * x + y * y)) * s, t.z);
    return m;
}

vec4 anim_quat_normalize(vec4 q) {
    float n = dot(q, q);
    return n > 0.0 ? q * inversesqrt(n) : vec4(0.0, 0.0, 0.0, 1.0);
}

// ---- Entries ----

struct AnimEntry {
    uint binding;  // the binding's first word
    float time_offset, speed;
    uint loop_flag;
    float weight_from, weight_to, fade_start, fade_duration;
};

AnimEntry anim_entry(uint entity, uint e) {
    uint at = entity * ANIM_STATE_WORDS + 4u + 8u * e;
    AnimEntry x;
    x.binding = entities[at];
    x.time_offset = uintBitsToFloat(entities[at + 1u]);
    x.speed = uintBitsToFloat(entities[at + 2u]);
    x.loop_flag = entities[at + 3u];
    x.weight_from = uintBitsToFloat(entities[at + 4u]);
    x.weight_to = uintBitsToFloat(entities[at + 5u]);
    x.fade_start = uintBitsToFloat(entities[at + 6u]);
    x.fade_duration = uintBitsToFloat(entities[at + 7u]);
    return x;
}

float anim_entry_weight(AnimEntry x, float now) {
    float u;
    if (x.fade_duration > 0.0)
        u = clamp((now - x.fade_start) / x.fade_duration, 0.0, 1.0);
    else
        u = now >= x.fade_start ? 1.0 : 0.0;
    return x.weight_from + u * (x.weight_to - x.weight_from);
}

float anim_entry_time(AnimEntry x, uint clip, float now) {
    float L = uintBitsToFloat(words[clip]);
    if (!(L > 0.0)) return 0.0;
    float t = now * x.speed + x.time_offset;
    if (x.loop_flag != 0u) t = t - floor(t / L) * L;
    return clamp(t, 0.0, L);
}

// ---- Clip decoding ----

// Byte i of a table of bytes packed four to a word, byte 0 lowest.
uint anim_byte(uint table, uint i) {
    return (words[table + (i >> 2u)] >> (8u * (i & 3u))) & 0xFFu;
}

// `width` (0 to 32) bits at bit position `bit` of the most-significant-first stream, from two
// word reads (the stream carries two zero words of slack).
uint anim_bits(uint stream, uint bit, uint width) {
    if (width == 0u) return 0u;
    uint at = stream + (bit >> 5u), shift = bit & 31u;
    uint hi = words[at];
    uint word = shift == 0u ? hi : (hi << shift) | (words[at + 1u] >> (32u - shift));
    return width == 32u ? word : word >> (32u - width);
}

vec4 anim_quat_restore(vec3 v, uint index) {
    float d = sqrt(abs(1.0 - v.x * v.x - v.y * v.y - v.z * v.z));
    uint i = index & 3u;
    return vec4(i == 0u ? d : v.x, i == 0u ? v.x : (i == 1u ? d : v.y), i <= 1u ? v.y : (i == 2u ? d : v.z),
                i == 3u ? d : v.z);
}

// One sample of a clip: its segment and the bit where the sample begins.
struct AnimSample {
    uint segment, base;
};

struct AnimClipPos {
    AnimSample p0, p1;
    float f;
    bool held;  // held tracks show the second sample
};

AnimSample anim_sample_point(uint clip, uint s) {
    uint P = words[clip + 4u], starts = words[clip + 11u];
    uint g = 0u;
    for (uint i = 1u; i < P && words[starts + i] <= s; i++) g = i;
    uint base = (s - words[starts + g]) * words[words[clip + 12u] + g] + words[words[clip + 13u] + g];
    return AnimSample(g, base);
}

// Where clip time `time` falls between two samples.
AnimClipPos anim_clip_pos(uint clip, float time) {
    float L = uintBitsToFloat(words[clip]);
    uint N = words[clip + 1u], wrap = words[clip + 2u];
    uint s0 = 0u, s1 = 0u;
    float f = 0.0;
    if (N > 1u && L > 0.0) {
        uint K = wrap != 0u ? N : N - 1u;
        float x = clamp(time / L * float(K), 0.0, float(K));
        s0 = min(uint(x), K);
        f = x - float(s0);
        if (wrap != 0u) {
            s0 %= N;
            s1 = (s0 + 1u) % N;
        } else {
            s1 = s0 + 1u < N ? s0 + 1u : s0;
        }
    }
    AnimClipPos at;
    at.f = f;
    at.held = f >= 0.999;
    [[dont_unroll]] for (uint k = 0u; k < 2u; k++) {
        AnimSample p = anim_sample_point(clip, k == 0u ? s0 : s1);
        if (k == 0u)
            at.p0 = p;
        else
            at.p1 = p;
    }
    return at;
}

// Track t's value at one sample: `n` components (a rotation rebuilt to four).
vec4 anim_decode_animated(uint clip, uint d, AnimSample p, uint n, bool rotation) {
    uint A = words[clip + 5u], M = words[clip + 6u];
    uint a = d & 0xFFFFu, c0 = (d >> 16u) & 0x3FFFu;
    uint rate = anim_byte(words[clip + 10u], p.segment * A + a);
    uint b = rate & 31u;
    uint bit = p.base + words[words[clip + 16u] + p.segment * A + a];
    uint stream = words[clip + 15u];
    // Rate 24 stores the component's f32 bits as they stand; others are codes of b bits.
    uint B = b == 24u ? 32u : b;
    float inv = b != 0u && b != 24u ? 1.0 / float((1u << b) - 1u) : 0.0;
    uint ranges = words[clip + 9u], seg_ranges = words[clip + 14u];
    vec3 y = vec3(0.0);
    [[dont_unroll]] for (uint i = 0u; i < n; i++) {
        uint q = anim_bits(stream, bit + i * B, B);
        uint c = c0 + i, r = 2u * (p.segment * M + c);
        float e = float(anim_byte(seg_ranges, r + 1u)) / 255.0, m = float(anim_byte(seg_ranges, r)) / 255.0;
        float v = (e * (float(q) * inv) + m) * uintBitsToFloat(words[ranges + 2u * c + 1u]) +
                  uintBitsToFloat(words[ranges + 2u * c]);
        y[i] = b == 24u ? uintBitsToFloat(q) : v;
    }
    if (!rotation) return vec4(y, 0.0);
    uint index = (rate & 0x80u) != 0u ? (rate >> 5u) & 3u : anim_bits(stream, bit + 3u * B, 2u);
    return anim_quat_restore(y, index);
}

// Track t of the clip at a position: kind 0 translation, 1 rotation, 2 scale, 3 curve (value in x).
vec4 anim_track(uint clip, uint t, uint kind, AnimClipPos at) {
    uint d = words[words[clip + 7u] + t];
    uint n = kind <= 1u ? 3u : 1u;
    bool rotation = kind == 1u;
    if ((d >> 31u) != 0u) {
        // A held track shows one sample; the others interpolate between two.
        bool held = ((d >> 30u) & 1u) != 0u;
        vec4 y0 = vec4(0.0), y1 = vec4(0.0);
        [[dont_unroll]] for (uint k = 0u; k < (held ? 1u : 2u); k++) {
            bool second = held ? at.held : k == 1u;
            vec4 y = anim_decode_animated(clip, d, second ? at.p1 : at.p0, n, rotation);
            if (k == 0u)
                y0 = y;
            else
                y1 = y;
        }
        if (held) return y0;
        float f = at.f;
        if (rotation) {
            float sigma = dot(y0, y1) < 0.0 ? -1.0 : 1.0;
            return anim_quat_normalize(y1 * f * sigma + y0 * (1.0 - f));
        }
        return y0 + (y1 - y0) * f;
    }
    if (((d >> 30u) & 1u) != 0u) {
        uint at_value = words[clip + 8u] + (d & 0xFFFFu);
        vec3 v = vec3(uintBitsToFloat(words[at_value]), n > 1u ? uintBitsToFloat(words[at_value + 1u]) : 0.0,
                      n > 1u ? uintBitsToFloat(words[at_value + 2u]) : 0.0);
        if (rotation) return anim_quat_restore(v, (d >> 16u) & 3u);
        return vec4(v, 0.0);
    }
    if (kind == 1u) return vec4(0.0, 0.0, 0.0, 1.0);
    if (kind == 2u) return vec4(1.0, 0.0, 0.0, 0.0);
    return vec4(0.0);
}

// ---- Blended local poses ----

struct AnimLocal {
    AnimMat m;
    float W;  // the sum of the entries' weights; 0: nothing plays
};

// Joint j of the rig at `rig`, blended over the entity's entries with positive weight.
AnimLocal anim_local_pose(uint entity, uint rig, uint j, float now) {
    uint count = min(entities[entity * ANIM_STATE_WORDS], 4u);
    vec3 T = vec3(0.0);
    vec4 Q = vec4(0.0);
    float S = 0.0, W = 0.0;
    bool first = true;
    [[dont_unroll]] for (uint e = 0u; e < count; e++) {
        AnimEntry x = anim_entry(entity, e);
        float w = anim_entry_weight(x, now);
        if (!(w > 0.0)) continue;
        uint clip = words[x.binding], map = words[x.binding + 1u];
        int cj = map == ANIM_NONE ? int(j) : int(words[map + j]);
        vec3 t = vec3(0.0);
        vec4 q = vec4(0.0, 0.0, 0.0, 1.0);
        float s = 1.0;
        if (cj < 0 || uint(cj) >= words[clip + 3u]) {
            uint rest = words[rig + 8u] + 8u * j;
            t = uintBitsToFloat(uvec3(words[rest], words[rest + 1u], words[rest + 2u]));
            q = anim_vec4_at(rest + 3u);
            s = uintBitsToFloat(words[rest + 7u]);
        } else {
            AnimClipPos at = anim_clip_pos(clip, anim_entry_time(x, clip, now));
            [[dont_unroll]] for (uint kind = 0u; kind < 3u; kind++) {
                vec4 v = anim_track(clip, 3u * uint(cj) + kind, kind, at);
                if (kind == 0u)
                    t = v.xyz;
                else if (kind == 1u)
                    q = v;
                else
                    s = v.x;
            }
        }
        if (first) {
            T = w * t, Q = w * q, S = w * s;
            first = false;
        } else {
            T += w * t;
            S += w * s;
            Q += w * (dot(Q, q) < 0.0 ? -q : q);
        }
        W += w;
    }
    AnimLocal o;
    o.W = W;
    if (!(W > 0.0)) {
        o.m = anim_mat_identity();
        return o;
    }
    o.m = anim_pose_matrix(T / W, anim_quat_normalize(Q), S / W);
    return o;
}

// Whether any entry of the entity weighs above 0 now.
bool anim_any_weight(uint entity, float now) {
    uint count = min(entities[entity * ANIM_STATE_WORDS], 4u);
    for (uint e = 0u; e < count; e++)
        if (anim_entry_weight(anim_entry(entity, e), now) > 0.0) return true;
    return false;
}

#ifdef ANIM_OUT
// Matrix `element` of the output (ANIM_OUT names its words), three rows of four.
void anim_store_mat(uint element, AnimMat m) {
    uint at = element * 12u;
    uvec4 a = floatBitsToUint(m.r0), b = floatBitsToUint(m.r1), c = floatBitsToUint(m.r2);
    ANIM_OUT[at] = a.x, ANIM_OUT[at + 1u] = a.y, ANIM_OUT[at + 2u] = a.z, ANIM_OUT[at + 3u] = a.w;
    ANIM_OUT[at + 4u] = b.x, ANIM_OUT[at + 5u] = b.y, ANIM_OUT[at + 6u] = b.z, ANIM_OUT[at + 7u] = b.w;
    ANIM_OUT[at + 8u] = c.x, ANIM_OUT[at + 9u] = c.y, ANIM_OUT[at + 10u] = c.z, ANIM_OUT[at + 11u] = c.w;
}
#endif

// The linear group index of a dispatch issued as x = min(G, 65535), y = ceil(G / 65535).
uint anim_group_index() {
    return gl_WorkGroupID.y * 65535u + gl_WorkGroupID.x;
}
