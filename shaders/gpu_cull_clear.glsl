#version 450
// gpu_cull_clear: one view's per-draw visible counters and its compacted command count to 0.

#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std140) uniform _CullClearParams {
    uint draw_count;
    uint counter_base;
    uint view;
    uint pad0;
};
layout(set = 1, binding = 64, std430) buffer counters_buffer {
    uint counters[];
};
layout(set = 1, binding = 65, std430) buffer counts_buffer {
    uint counts[];
};

void main() {
    uint d = gl_GlobalInvocationID.x;
    if (d == 0u) counts[view] = 0u;
    if (d < draw_count) counters[counter_base + d] = 0u;
}
#endif
