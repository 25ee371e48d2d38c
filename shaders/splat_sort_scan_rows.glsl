#version 450
// splat_sort_scan_rows: one workgroup per digit turns that digit's counts over the blocks into
// exclusive offsets in place and writes the digit's total (qv_splat_sort.glsl has the design).

#ifdef QV_COMPUTE
layout(local_size_x = 256) in;
#include "qv_splat_sort.glsl"
layout(set = 1, binding = 32, std430) readonly buffer info_buf {
    SplatSortInfo info;
};
layout(set = 1, binding = 64, std430) buffer block_sums_io {
    uint block_sums[];
};
layout(set = 1, binding = 65, std430) writeonly buffer row_totals_out {
    uint row_totals[];
};

shared uint sums[256];

void main() {
    uint t = gl_LocalInvocationID.x, digit = gl_WorkGroupID.x;
    uint blocks = info.blocks;
    uint run = (blocks + SPLAT_SORT_THREADS - 1u) / SPLAT_SORT_THREADS;
    uint begin = min(t * run, blocks), end = min(begin + run, blocks);
    uint own = 0u;
    for (uint b = begin; b < end; b++) own += block_sums[b * 256u + digit];
    sums[t] = own;
    barrier();
    // Inclusive scan of the threads' sums (Hillis-Steele).
    for (uint d = 1u; d < SPLAT_SORT_THREADS; d <<= 1) {
        uint v = t >= d ? sums[t - d] : 0u;
        barrier();
        sums[t] += v;
        barrier();
    }
    uint running = sums[t] - own;
    for (uint b = begin; b < end; b++) {
        uint c = block_sums[b * 256u + digit];
        block_sums[b * 256u + digit] = running;
        running += c;
    }
    if (t == SPLAT_SORT_THREADS - 1u) row_totals[digit] = sums[t];
}
#endif
