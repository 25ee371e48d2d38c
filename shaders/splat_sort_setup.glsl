#version 450
// splat_sort_setup: the info record of an indirect run from the count the GPU wrote: one thread
// reads the count at the byte offset, caps it at the run's maximum and writes the count, the
// block count and the per-block passes' dispatch arguments.

#ifdef QV_COMPUTE
layout(local_size_x = 1) in;
#include "qv_splat_sort.glsl"
layout(set = 0, binding = 0, std140) uniform _SplatSortSetupParams {
    uint byte_offset;
    uint max_count;
    uint pad0, pad1;
};
layout(set = 1, binding = 32, std430) readonly buffer count_buf {
    uint count_words[];
};
layout(set = 1, binding = 64, std430) writeonly buffer info_buf {
    SplatSortInfo info;
};

void main() {
    uint count = min(count_words[byte_offset / 4u], max_count);
    uint blocks = (count + SPLAT_SORT_BLOCK - 1u) / SPLAT_SORT_BLOCK;
    info = SplatSortInfo(count, blocks, 0u, 0u, blocks, 1u, 1u, 0u);
}
#endif
