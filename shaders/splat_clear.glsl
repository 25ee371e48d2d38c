#version 450
// splat_clear: fills the first `count` word pairs of a buffer with (a, b), one thread a pair: the
// depth/transmittance buffer with (0, 1.0) and the counters with zeros before a frame's preprocess.

#ifdef QV_COMPUTE
layout(local_size_x = 256) in;
layout(set = 0, binding = 0, std140) uniform _SplatClearParams {
    uint count;
    uint a;
    uint b;
    uint pad0;
};
layout(set = 1, binding = 64, std430) writeonly buffer target_buf {
    uint words[];
};

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= count) return;
    words[2u * i] = a;
    words[2u * i + 1u] = b;
}
#endif
