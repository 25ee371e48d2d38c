#version 450
// gtao_upscale5: the deinterleaved visibility upscaled to the full size: each full pixel the
// bilinear blend of the four AO pixels around it, each weighted by how close its distance lies to
// the full pixel's own (qv_gtao.glsl), with the nearest AO pixel as the fifth tap when none of
// the four is close. The four quarters' noise rotations are averaged over the 3 x 3 AO
// neighbourhood first, as gtao_interleave does (a pixel closed off on every side keeps its own),
// once per AO pixel a group reaches, in shared memory, from the texels the group reads once
// into shared memory too. Each thread writes 2 x 2 full pixels. A software device reaches shared
// memory a word and a lane at a time, so entries are one word each and each is read as few
// times as the work allows.

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#include "qv_gtao.glsl"
layout(set = 2, binding = 32) uniform texture2D ao_in;
layout(set = 2, binding = 33) uniform texture2D depth_deint_tex;
layout(set = 2, binding = 34) uniform texture2D edges_in;
layout(set = 2, binding = 35) uniform GTAO_LAYERED_TEXTURE depth_full_tex;
layout(set = 2, binding = 96) uniform sampler nearest_clamp;
layout(set = 0, binding = 64, rgba8) uniform writeonly GTAO_LAYERED_IMAGE ao_out;

// The smoothed visibility and the distance of the AO pixels one group's bilinear taps reach:
// 16 full pixels a side at rate 2 or more reach 16 / rate + 2 AO pixels (entry k holds AO
// coordinate tile origin + k, clamped into the image).
// One word an entry: the distance's float bits with the visibility to 1/1023 in place of the
// lowest 10 of its 23 fraction bits (the distance kept to 2^-13 of itself).
const int TILE = 10;
shared uint tile[TILE][TILE];

uint tile_pack(vec2 entry) {
    return (floatBitsToUint(entry.y) & ~1023u) | uint(gtao_whole(round(entry.x * 1023.0)));
}
vec2 tile_unpack(uint e) {
    return vec2(float(e & 1023u) * (1.0 / 1023.0), uintBitsToFloat(e & ~1023u));
}

// What the smoothing reads, fetched once a group: the visibility, the distance and whether the
// edges close the pixel off on every side, of the AO pixels the tile reaches and their ring of
// neighbours (entry k holds AO coordinate tile origin - 1 + k, clamped into the image), in one
// word an entry: the distance's float bits, negated when closed off, with the visibility's 8 bits
// (as the RGBA8 target holds it) in place of the lowest 8 of its 23 fraction bits (a change
// under 2^-15 of the distance).
const int RAW = TILE + 2;
shared uint raw[RAW][RAW];

uint raw_pack(float visibility, float d) {
    return (floatBitsToUint(d) & ~255u) | uint(gtao_whole(round(visibility * 255.0)));
}
float raw_visibility(uint e) {
    return float(e & 255u) * (1.0 / 255.0);
}
float raw_distance(uint e) {
    return uintBitsToFloat(e);
}

// The visibility of the entry at (1, 1) + o of a 4 x 4 window of raw entries averaged with its
// 3 x 3 neighbours on the same surface (an entry closed off keeps its own), and its distance.
vec2 smoothed(uint window[16], ivec2 o) {
    uint mine = window[(o.y + 1) * 4 + o.x + 1];
    float d = raw_distance(mine), sum = 0.0, weight = 0.0;
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++) {
            uint r = window[(o.y + y) * 4 + o.x + x];
            float w = gtao_depth_weight(d, abs(raw_distance(r)));
            sum += raw_visibility(r) * w;
            weight += w;
        }
    float v = d < 0.0 ? raw_visibility(mine) : weight > 0.0 ? sum / weight : 1.0;
    return vec2(v, abs(d));
}

// Entry i of a tile `span` entries wide, without an integer division a lane: (i + 0.5) / span
// lies at least 0.5 / span from a whole number, so its float quotient floors exactly.
ivec2 tile_entry(int i, int span) {
    int y = gtao_whole(floor((float(i) + 0.5) / float(span)));
    return ivec2(i - y * span, y);
}

void main() {
    ivec2 size = ivec2(viewport_size), full = ivec2(full_size);
    float rate = float(ao_scale);
    ivec2 group_full = ivec2(gl_WorkGroupID.xy) * 16;
    ivec2 origin = ivec2(floor((vec2(group_full) + 0.5) / rate - 0.5));
    int span = min(16 / int(ao_scale) + 2, TILE);
    int raw_span = span + 2;
    ivec2 base = origin - 1;
    for (int i = int(gl_LocalInvocationIndex); i < raw_span * raw_span; i += 64) {
        ivec2 k = tile_entry(i, raw_span);
        ivec2 t = gtao_atlas_texel(clamp(base + k, ivec2(0), size - 1));
        float d = texelFetch(depth_deint_tex, t, 0).r;
        bool closed = gtao_unpack_edges(texelFetch(edges_in, t, 0).r) == vec4(0.0);
        raw[k.y][k.x] = raw_pack(texelFetch(ao_in, t, 0).r, closed ? -d : d);
    }
    barrier();
    // The smoothing in 2 x 2 blocks of entries, one a thread, from the 4 x 4 raw entries around
    // the block read once. A block's two entries along an axis are neighbouring AO pixels or,
    // where the image's edge clamps them, the same one (then both take the first's value).
    int blocks = (span + 1) >> 1;
    if (int(gl_LocalInvocationIndex) < blocks * blocks) {
        ivec2 k0 = tile_entry(int(gl_LocalInvocationIndex), blocks) * 2;
        ivec2 q0 = clamp(origin + k0, ivec2(0), size - 1);
        ivec2 apart = clamp(origin + k0 + 1, ivec2(0), size - 1) - q0;
        uint window[16];
        for (int k = 0; k < 16; k++) {
            ivec2 r = clamp(q0 - 1 + ivec2(k & 3, k >> 2), ivec2(0), size - 1) - base;
            window[k] = raw[r.y][r.x];
        }
        vec2 s00 = smoothed(window, ivec2(0, 0)), s10 = smoothed(window, ivec2(1, 0));
        vec2 s01 = smoothed(window, ivec2(0, 1)), s11 = smoothed(window, ivec2(1, 1));
        bool ax = apart.x == 1, ay = apart.y == 1;
        tile[k0.y][k0.x] = tile_pack(s00);  // k0 + 1 stays inside: blocks * 2 <= TILE
        tile[k0.y][k0.x + 1] = tile_pack(ax ? s10 : s00);
        tile[k0.y + 1][k0.x] = tile_pack(ay ? s01 : s00);
        tile[k0.y + 1][k0.x + 1] = tile_pack(ax ? (ay ? s11 : s10) : (ay ? s01 : s00));
    }
    barrier();
    // The thread's 2 x 2 full pixels' depths in one gather (w (0, 0), z (1, 0), x (0, 1), y (1, 1)).
    ivec2 corner = ivec2(gl_GlobalInvocationID.xy) * 2 + 1;
    vec4 g = textureGather(GTAO_LAYERED_SAMPLER(depth_full_tex, nearest_clamp),
                           GTAO_LAYER_UV(vec2(corner) / vec2(full)));
    float depths[4] = float[4](g.w, g.z, g.x, g.y);
    // Every tap of the thread's four pixels lies in the 3 x 3 tile entries from its first pixel's
    // first tap (its pixels lie half an AO pixel apart at most): read once into registers,
    // each pixel picks its 2 x 2 of them by two selects a tap (shared memory is reached a lane at
    // a time on a software device).
    ivec2 first = ivec2(gl_GlobalInvocationID.xy) * 2;
    ivec2 b0 = gtao_whole(floor((vec2(first) + 0.5) / rate - 0.5));
    vec2 near[9];
    for (int k = 0; k < 9; k++) {
        ivec2 t = min(b0 - origin + ivec2(k % 3, k / 3), ivec2(TILE - 1));
        near[k] = tile_unpack(tile[t.y][t.x]);
    }
    for (int i = 0; i < 4; i++) {
        ivec2 f = first + ivec2(i & 1, i >> 1);
        if (f.x >= full.x || f.y >= full.y) continue;
        float d = gtao_linear_depth(depths[i]);
        vec2 c = (vec2(f) + 0.5) / rate - 0.5;
        ivec2 b = gtao_whole(floor(c));
        vec2 fr = c - vec2(b);
        bvec2 shifted = greaterThan(b, b0);  // this pixel's taps start one entry on
        float sum = 0.0, weight = 0.0;
        vec2 taps[4];
        for (int k = 0; k < 4; k++) {
            ivec2 o = ivec2(k & 1, k >> 1);
            vec2 lo = shifted.x ? near[o.y * 3 + o.x + 1] : near[o.y * 3 + o.x];
            vec2 hi = shifted.x ? near[o.y * 3 + o.x + 4] : near[o.y * 3 + o.x + 3];
            vec2 tap = shifted.y ? hi : lo;
            taps[k] = tap;
            float bw = (o.x == 1 ? fr.x : 1.0 - fr.x) * (o.y == 1 ? fr.y : 1.0 - fr.y);
            float w = bw * gtao_depth_weight(d, tap.y) + 1e-4 * bw;
            sum += tap.x * w;
            weight += w;
        }
        // The nearest of the four (no fraction is ever one half at a whole rate of 2 or more).
        vec2 nearest = fr.y > 0.5 ? (fr.x > 0.5 ? taps[3] : taps[2]) : (fr.x > 0.5 ? taps[1] : taps[0]);
        float ao = weight > 2e-4 ? sum / weight : nearest.x;
        imageStore(ao_out, GTAO_LAYER(f), vec4(ao));
    }
}
#endif
