#version 450
// decal_tiles: one 8 x 8 group per 32-pixel screen tile. Each thread reads a 4 x 4 block of the
// depth in four gathers, the group gathers the tile's nearest and farthest surface by shared atomics, writes the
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
layout(set = 2, binding = 97) uniform sampler linear_clamp;
layout(set = 1, binding = 64, std430) buffer tile_meta {
    vec4 meta[];
};
layout(set = 1, binding = 65, std430) buffer bitmask {
    uint mask_words[];
};
layout(set = 1, binding = 66, std430) buffer tile_debug {
    uint debug_counts[];
};

shared uint group_near;
shared uint group_far;
shared uint group_count;

void main() {
    uint lane = gl_LocalInvocationIndex;
    uvec2 tile = gl_WorkGroupID.xy;
    uint lt = tile.y * tiles_x + tile.x;
    if (lane == 0u) {
        group_near = 0u;
        group_far = 0x7F800000u;
        group_count = 0u;
    }
    uint W2 = words_alloc * 2u;
    for (uint w = lane; w < W2; w += 64u) mask_words[word_base + lt * W2 + w] = 0u;
    // Four gathers of 2 x 2 texels each: a gather at the corner shared by texels (x, y) and
    // (x + 1, y + 1) returns them as w (x, y), z (x + 1, y), x (x, y + 1), y (x + 1, y + 1).
    // Texels past the render size are masked out (the clamp repeats edge texels there).
    uvec2 origin = tile * 32u + gl_LocalInvocationID.xy * 4u;
    uint nearest = 0u, farthest = 0x7F800000u, count = 0u;
    vec2 inv_size = 1.0 / vec2(textureSize(depth_tex, 0));
    for (uint q = 0u; q < 4u; q++) {
        uvec2 p = origin + 2u * uvec2(q & 1u, q >> 1);
        vec4 g = has_depth != 0u ? textureGather(sampler2D(depth_tex, linear_clamp), (vec2(p) + 1.0) * inv_size, 0)
                                 : vec4(1.0);
        const uvec2 offs[4] = uvec2[4](uvec2(0, 1), uvec2(1, 1), uvec2(1, 0), uvec2(0, 0));
        for (uint i = 0u; i < 4u; i++) {
            uvec2 t = p + offs[i];
            float d = g[i];
            if (t.x >= render_w || t.y >= render_h || !(d > 0.0)) continue;
            uint bits = floatBitsToUint(d);
            nearest = max(nearest, bits);
            farthest = min(farthest, bits);
            count++;
        }
    }
    barrier();
    // One shared atomic per thread: fewer group barriers than a tree, which a CPU device pays for.
    if (count > 0u) {
        atomicMax(group_near, nearest);
        atomicMin(group_far, farthest);
        atomicAdd(group_count, count);
    }
    barrier();
    if (lane == 0u) {
        uint t = tile_base + lt;
        float n = uintBitsToFloat(group_near);
        float f = has_depth != 0u ? uintBitsToFloat(group_far) : 0.0;
        if (group_count == 0u) n = f = 0.0;
        meta[t] = vec4(n, f, float(group_count), 0.0);
        debug_counts[t] = 0u;
    }
}
#endif
