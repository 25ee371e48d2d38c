#version 450
// test_fill: writes value + index + add into the first `count` words of the output buffer.
#extension GL_EXT_scalar_block_layout : require
layout(local_size_x = 64) in;

layout(set = 0, binding = 0, scalar) uniform _Params {
    uint value;
    uint count;
};
layout(set = 1, binding = 64, scalar) buffer _Out {
    uint data[];
};
layout(push_constant, scalar) uniform _Push {
    uint add;
};

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i < count) data[i] = value + i + add;
}
