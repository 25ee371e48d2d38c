#version 450
// splat_sort_scatter: every key of one block and its payload to digit base + block offset + its
// rank among the equal digits before it in the block (qv_splat_sort.glsl has the design).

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
layout(set = 1, binding = 33, std430) readonly buffer payload_in {
    uint payload[];
};
layout(set = 1, binding = 34, std430) readonly buffer block_sums_in {
    uint block_sums[];
};
layout(set = 1, binding = 35, std430) readonly buffer row_totals_in {
    uint row_totals[];
};
layout(set = 1, binding = 36, std430) readonly buffer info_buf {
    SplatSortInfo info;
};
layout(set = 1, binding = 64, std430) writeonly buffer keys_out {
    uint sorted_keys[];
};
layout(set = 1, binding = 65, std430) writeonly buffer payload_out {
    uint sorted_payload[];
};

shared uint next[256];    // where the next key of each digit goes
shared uint digits[256];  // this round's digits (256: no key)
shared uint in_round[256];  // this round's keys of each digit

void main() {
    uint t = gl_LocalInvocationID.x, block = gl_WorkGroupID.x;
    next[t] = row_totals[t] + block_sums[block * 256u + t];
    uint first = block * SPLAT_SORT_BLOCK;
    for (uint r = 0u; r < SPLAT_SORT_BLOCK / SPLAT_SORT_THREADS; r++) {
        uint i = first + r * SPLAT_SORT_THREADS + t;
        bool live = i < info.count;
        uint key = live ? keys[i] : 0u;
        uint d = live ? splat_sort_digit(key, shift, digit_mask) : 256u;
        digits[t] = d;
        in_round[t] = 0u;
        barrier();
        if (live) {
            uint rank = 0u;
            for (uint j = 0u; j < t; j++) rank += digits[j] == d ? 1u : 0u;
            uint at = next[d] + rank;
            sorted_keys[at] = key;
            sorted_payload[at] = payload[i];
            // The last key of a digit in the round has seen all the others.
            atomicMax(in_round[d], rank + 1u);
        }
        barrier();
        next[t] += in_round[t];
        barrier();
    }
}
#endif
