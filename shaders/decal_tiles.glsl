#version 450
// decal_tiles: one 8 x 8 group per 32-pixel screen tile. Each thread reads a 4 x 4 block of the
// depth, the group reduces the tile's nearest and farthest surface in shared memory, writes the
// tile's meta record and clears the tile's bitmask words and debug count for decal_scatter.
// Reversed depth: 1 is the near plane, 0 the far plane and the cleared background, which is left
// out of the range (no decal lands on the background). Meta: x nearest depth, y farthest depth, z
// pixels with a surface, w 0; without a depth texture the range is the whole view (1, 0) and every
// pixel counts. Positive floats order like their bits, so the reduction runs on uints.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _DecalTilesParams {
    uint tiles_x;
    uint tiles_y;
    uint words_alloc;
    uint render_w;
    uint render_h;
    float near_plane;
    float far_plane;
    uint has_depth;
    uint word_base;
    uint tile_base;
    uint zero0;
    uint zero1;
};
layout(set = 2, binding = 32) uniform texture2D depth_tex;
layout(set = 1, binding = 64, std430) buffer tile_meta {
    vec4 meta[];
};
layout(set = 1, binding = 65, std430) buffer bitmask {
    uint mask_words[];
};
layout(set = 1, binding = 66, std430) buffer tile_debug {
    uint debug_counts[];
};

shared uint group_near[64];
shared uint group_far[64];
shared uint group_count[64];

void main() {
    uint lane = gl_LocalInvocationIndex;
    uvec2 tile = gl_WorkGroupID.xy;
    uint t = tile_base + tile.y * tiles_x + tile.x;
    uvec2 origin = tile * 32u + gl_LocalInvocationID.xy * 4u;
    uint nearest = 0u, farthest = 0x7F800000u, count = 0u;
    for (uint y = 0u; y < 4u; y++)
        for (uint x = 0u; x < 4u; x++) {
            uvec2 p = origin + uvec2(x, y);
            if (p.x >= render_w || p.y >= render_h) continue;
            float d = has_depth != 0u ? texelFetch(depth_tex, ivec2(p), 0).r : 1.0;
            if (!(d > 0.0)) continue;
            uint bits = floatBitsToUint(d);
            nearest = max(nearest, bits);
            farthest = min(farthest, bits);
            count++;
        }
    group_near[lane] = nearest;
    group_far[lane] = farthest;
    group_count[lane] = count;
    uint W2 = words_alloc * 2u;
    for (uint w = lane; w < W2; w += 64u) mask_words[word_base + (t - tile_base) * W2 + w] = 0u;
    barrier();
    for (uint stride = 32u; stride > 0u; stride >>= 1) {
        if (lane < stride) {
            group_near[lane] = max(group_near[lane], group_near[lane + stride]);
            group_far[lane] = min(group_far[lane], group_far[lane + stride]);
            group_count[lane] += group_count[lane + stride];
        }
        barrier();
    }
    if (lane == 0u) {
        float n = uintBitsToFloat(group_near[0]);
        float f = has_depth != 0u ? uintBitsToFloat(group_far[0]) : 0.0;
        if (group_count[0] == 0u) n = f = 0.0;
        meta[t] = vec4(n, f, float(group_count[0]), 0.0);
        debug_counts[t] = 0u;
    }
}
#endif
