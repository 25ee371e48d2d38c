#version 450
// cluster_depth_range: the nearest and farthest view-space depth of the scene's depth this frame,
// as the light clustering fits its slices to it. Each thread reduces an 8 x 8 block of pixels, the
// group reduces its 64 threads in shared memory (no assumption about subgroup width), and one
// atomic min and max per group lands in slot `slot` of the depth range buffer. Depths are
// positive floats, so their bits order as unsigned integers. The same group also resets the
// other slot, which the next frame's pass writes.
// Reversed depth: 0 is the cleared background (skipped); d maps back to n f / ((f - n) d - n).
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _ClusterDepthRangeParams {
    int render_w;
    int render_h;
    float near_plane;
    float far_plane;
    int slot;
};
#ifdef QV_MULTIVIEW
// The layered twin: one dispatch layer per view of a stereo depth, all into the same slot.
layout(set = 2, binding = 32) uniform texture2DArray depth_tex;
#define CLUSTER_DEPTH_FETCH(p) texelFetch(depth_tex, ivec3(p, int(gl_GlobalInvocationID.z)), 0).r
#else
layout(set = 2, binding = 32) uniform texture2D depth_tex;
#define CLUSTER_DEPTH_FETCH(p) texelFetch(depth_tex, p, 0).r
#endif
layout(set = 1, binding = 64, std430) buffer depth_range {
    uint range_words[4];  // slot 0 min, max; slot 1 min, max
};

shared uint group_min[64];
shared uint group_max[64];

void main() {
    uint lane = gl_LocalInvocationIndex;
    ivec2 block = ivec2(gl_GlobalInvocationID.xy) * 8;
    float lo = 3.4e38, hi = 0.0;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            ivec2 p = block + ivec2(x, y);
            if (p.x >= render_w || p.y >= render_h) continue;
            float d = CLUSTER_DEPTH_FETCH(p);
            if (d <= 0.0) continue;
            float denom = (far_plane - near_plane) * d - near_plane;
            float z = denom > 0.0 ? near_plane * far_plane / denom : far_plane;
            z = clamp(z, near_plane, far_plane);
            lo = min(lo, z);
            hi = max(hi, z);
        }
    group_min[lane] = hi > 0.0 ? floatBitsToUint(lo) : 0xFFFFFFFFu;
    group_max[lane] = floatBitsToUint(hi);
    barrier();
    for (uint step = 32u; step > 0u; step >>= 1) {
        if (lane < step) {
            group_min[lane] = min(group_min[lane], group_min[lane + step]);
            group_max[lane] = max(group_max[lane], group_max[lane + step]);
        }
        barrier();
    }
    if (lane == 0u) {
        if (group_min[0] != 0xFFFFFFFFu) {
            atomicMin(range_words[slot * 2], group_min[0]);
            atomicMax(range_words[slot * 2 + 1], group_max[0]);
        }
        if (gl_WorkGroupID.x == 0u && gl_WorkGroupID.y == 0u) {
            range_words[(1 - slot) * 2] = 0xFFFFFFFFu;
            range_words[(1 - slot) * 2 + 1] = 0u;
        }
    }
}
#endif
