#version 450
// splat_indirect_args: the indexed indirect draw of the visible splats, one thread: six indices of
// one quad, one instance per splat the preprocess counted.

#ifdef QV_COMPUTE
layout(local_size_x = 1) in;
layout(set = 1, binding = 32, std430) readonly buffer counters_buf {
    uint counters[];
};
layout(set = 1, binding = 64, std430) writeonly buffer args_buf {
    uint args[5];
};

void main() {
    args[0] = 6u;
    args[1] = counters[0];
    args[2] = 0u;
    args[3] = 0u;
    args[4] = 0u;
}
#endif
