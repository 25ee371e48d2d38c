#version 450
// splat_sort_scan: the 256 digit totals into exclusive digit bases, in place, in one workgroup.

#ifdef QV_COMPUTE
layout(local_size_x = 256) in;
layout(set = 0, binding = 0, std140) uniform _SplatSortScanParams {
    uint count;  // 256
    uint pad0, pad1, pad2;
};
layout(set = 1, binding = 64, std430) buffer row_totals_io {
    uint row_totals[];
};

shared uint sums[256];

void main() {
    uint t = gl_LocalInvocationID.x;
    uint own = t < count ? row_totals[t] : 0u;
    sums[t] = own;
    barrier();
    for (uint d = 1u; d < 256u; d <<= 1) {
        uint v = t >= d ? sums[t - d] : 0u;
        barrier();
        sums[t] += v;
        barrier();
    }
    if (t < count) row_totals[t] = sums[t] - own;
}
#endif
