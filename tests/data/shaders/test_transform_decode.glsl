#version 450
// test_transform_decode: decodes packed transforms with the shaders' own decode. Record i of the
// buffer is 16 words: the 6 packed words, then the decode written back as 10 floats (position,
// quaternion x y z w, scale).
#extension GL_EXT_scalar_block_layout : require
#include "qv_transform.glsl"

#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
layout(set = 1, binding = 64, scalar) buffer _Records {
    uint words[];
};
layout(push_constant, scalar) uniform _Push {
    uint count;
};
void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= count) return;
    uint at = i * 16u;
    vec3 pos, s;
    vec4 q;
    qv_transform_unpack(uvec3(words[at], words[at + 1u], words[at + 2u]), words[at + 3u], words[at + 4u],
                        words[at + 5u], pos, q, s);
    float out_values[10] = float[10](pos.x, pos.y, pos.z, q.x, q.y, q.z, q.w, s.x, s.y, s.z);
    for (uint k = 0u; k < 10u; k++) words[at + 6u + k] = floatBitsToUint(out_values[k]);
}
#endif
