#version 450
// gtao_upscale5: the deinterleaved visibility upscaled to the full size: each full pixel the
// bilinear blend of the four AO pixels around it, each weighted by how close its distance lies to
// the full pixel's own (qv_gtao.glsl), with the nearest AO pixel as the fifth tap when none of
// the four is close. The four quarters' noise rotations are averaged over the 3 x 3 AO
// neighbourhood first, as gtao_interleave does (a pixel closed off on every side keeps its own),
// once per AO pixel a group reaches, in shared memory, from the texels the group reads once
// into shared memory too. Each thread writes 2 x 2 full pixels.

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
const int TILE = 10;
shared vec2 tile[TILE][TILE];  // (visibility, distance)

// What the smoothing reads, fetched once a group: the visibility, the distance and whether the
// edges close the pixel off on every side, of the AO pixels the tile reaches and their ring of
// neighbours (entry k holds AO coordinate tile origin - 1 + k, clamped into the image).
const int RAW = TILE + 2;
shared vec2 raw[RAW][RAW];  // (visibility, distance, negated when closed off)

// The AO pixel's visibility averaged with its neighbours on the same surface; `base` is the
// AO coordinate of the raw tile's entry 0.
float smoothed(ivec2 p, ivec2 size, ivec2 base) {
    ivec2 own = p - base;
    vec2 mine = raw[own.y][own.x];
    if (mine.y < 0.0) return mine.x;
    float d = mine.y, sum = 0.0, weight = 0.0;
    for (int y = -1; y <= 1; y++)
        for (int x = -1; x <= 1; x++) {
            ivec2 q = clamp(p + ivec2(x, y), ivec2(0), size - 1) - base;
            vec2 r = raw[q.y][q.x];
            float w = gtao_depth_weight(d, abs(r.y));
            sum += r.x * w;
            weight += w;
        }
    return weight > 0.0 ? sum / weight : 1.0;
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
        raw[k.y][k.x] = vec2(texelFetch(ao_in, t, 0).r, closed ? -d : d);
    }
    barrier();
    for (int i = int(gl_LocalInvocationIndex); i < span * span; i += 64) {
        ivec2 k = tile_entry(i, span);
        ivec2 q = clamp(origin + k, ivec2(0), size - 1);
        tile[k.y][k.x] = vec2(smoothed(q, size, base), abs(raw[q.y - base.y][q.x - base.x].y));
    }
    barrier();
    // The thread's 2 x 2 full pixels' depths in one gather (w (0, 0), z (1, 0), x (0, 1), y (1, 1)).
    ivec2 corner = ivec2(gl_GlobalInvocationID.xy) * 2 + 1;
    vec4 g = textureGather(GTAO_LAYERED_SAMPLER(depth_full_tex, nearest_clamp),
                           GTAO_LAYER_UV(vec2(corner) / vec2(full)));
    float depths[4] = float[4](g.w, g.z, g.x, g.y);
    for (int i = 0; i < 4; i++) {
        ivec2 f = ivec2(gl_GlobalInvocationID.xy) * 2 + ivec2(i & 1, i >> 1);
        if (f.x >= full.x || f.y >= full.y) continue;
        float d = gtao_linear_depth(depths[i]);
        vec2 c = (vec2(f) + 0.5) / rate - 0.5;
        ivec2 b = gtao_whole(floor(c));
        vec2 fr = c - vec2(b);
        float sum = 0.0, weight = 0.0;
        for (int k = 0; k < 4; k++) {
            ivec2 o = ivec2(k & 1, k >> 1);
            ivec2 t = b + o - origin;
            float bw = (o.x == 1 ? fr.x : 1.0 - fr.x) * (o.y == 1 ? fr.y : 1.0 - fr.y);
            vec2 tap = tile[t.y][t.x];
            float w = bw * gtao_depth_weight(d, tap.y) + 1e-4 * bw;
            sum += tap.x * w;
            weight += w;
        }
        ivec2 nearest = gtao_whole(round(c)) - origin;
        float ao = weight > 2e-4 ? sum / weight : tile[nearest.y][nearest.x].x;
        imageStore(ao_out, GTAO_LAYER(f), vec4(ao));
    }
}
#endif
