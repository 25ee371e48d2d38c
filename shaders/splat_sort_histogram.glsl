#version 450
// splat_sort_histogram: the digit counts of one block of 2048 keys (qv_splat_sort.glsl has the
// design), written as the block's 256 counters.

#ifdef QV_COMPUTE
layout(local_size_x = 256) in;
#include "qv_splat_sort.glsl"
layout(set = 0, binding = 0, std140) uniform _SplatSortParams {
    uint shift;
    uint digit_mask;
    uint pad1, pad2;
};
layout(set = 1, binding = 32, std430) readonly buffer keys_in {
    uint keys[];
};
layout(set = 1, binding = 33, std430) readonly buffer info_buf {
    SplatSortInfo info;
};
layout(set = 1, binding = 64, std430) writeonly buffer block_sums_out {
    uint block_sums[];
};

shared uint counts[256];

void main() {
    uint t = gl_LocalInvocationID.x, block = gl_WorkGroupID.x;
    counts[t] = 0u;
    barrier();
    uint first = block * SPLAT_SORT_BLOCK;
    for (uint r = 0u; r < SPLAT_SORT_BLOCK / SPLAT_SORT_THREADS; r++) {
        uint i = first + r * SPLAT_SORT_THREADS + t;
        if (i < info.count) atomicAdd(counts[splat_sort_digit(keys[i], shift, digit_mask)], 1u);
    }
    barrier();
    block_sums[block * 256u + t] = counts[t];
}
#endif
