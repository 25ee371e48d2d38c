#version 450
// anim_args: per rig slot the culling pass's counts into indirect dispatch arguments (pose, then
// the hold dispatch at position max_rigs, then morph), copied into the meta counts for the passes
// that follow, and the counters reset for the next frame.
#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std140) uniform _AnimArgsParams {
    uint args_max_rigs, args_pad0, args_pad1, args_pad2;
};
layout(set = 1, binding = 32, std430) readonly buffer rig_table_buffer {
    uint rig_table[];
};
layout(set = 1, binding = 64, std430) buffer counters_buffer {
    uint counters[];
};
layout(set = 1, binding = 65, std430) writeonly buffer args_buffer {
    uint args[];
};
layout(set = 1, binding = 66, std430) writeonly buffer meta_buffer {
    uint meta[];
};

// G groups as x = min(G, 65535), y = ceil(G / 65535), z = 1 at dispatch position p.
void write_dispatch(uint p, uint G) {
    args[4u * p] = min(G, 65535u);
    args[4u * p + 1u] = (G + 65534u) / 65535u;
    args[4u * p + 2u] = 1u;
    args[4u * p + 3u] = 0u;
}

void main() {
    uint s = gl_GlobalInvocationID.x;
    if (s > args_max_rigs) return;
    uint n = counters[s];
    uint instances = s < args_max_rigs ? rig_table[4u * s + 1u] : 1u;
    uint G = instances == 0u ? (rig_table[4u * s + 2u] * n + 63u) / 64u : (n + instances - 1u) / instances;
    write_dispatch(s, G);
    if (s < args_max_rigs) write_dispatch(args_max_rigs + 1u + s, n);
    meta[s] = n;
    counters[s] = 0u;
}
#endif
