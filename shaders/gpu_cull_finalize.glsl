#version 450
// gpu_cull_finalize: one view's indirect commands from its counters. Command d (six words: the
// draw index, then index count, instance count, first index, base vertex, first instance) draws
// the draw's visible instances, at most its instance count, whose indices start in the visible
// list at first instance. With the count buffer, every non-empty command is also appended to the
// compacted list, in no fixed order, and counted.

#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std140) uniform _CullFinalizeParams {
    uint draw_count;
    uint counter_base;
    uint visible_base;
    uint view;
    uint count_buffer;
    uint pad0, pad1, pad2;
};
layout(set = 1, binding = 32, std430) readonly buffer draws_buffer {
    uint draws[];
};
layout(set = 1, binding = 33, std430) readonly buffer counters_buffer {
    uint counters[];
};
layout(set = 1, binding = 64, std430) buffer commands_buffer {
    uint commands[];
};
layout(set = 1, binding = 65, std430) buffer compacted_buffer {
    uint compacted[];
};
layout(set = 1, binding = 66, std430) buffer counts_buffer {
    uint counts[];
};

void main() {
    uint d = gl_GlobalInvocationID.x;
    if (d >= draw_count) return;
    uint n = min(counters[counter_base + d], draws[d * 8u + 4u]);
    uint cmd[6] = uint[6](d, draws[d * 8u], n, draws[d * 8u + 1u], draws[d * 8u + 2u], visible_base + draws[d * 8u + 3u]);
    uint at = (counter_base + d) * 6u;
    for (uint k = 0u; k < 6u; k++) commands[at + k] = cmd[k];
    if (count_buffer == 0u || n == 0u) return;
    uint slot = atomicAdd(counts[view], 1u);
    at = (counter_base + slot) * 6u;
    for (uint k = 0u; k < 6u; k++) compacted[at + k] = cmd[k];
}
#endif
