#version 450
// test_vertex_fetch: the standard shaders' vertex fetch over `count` packed vertices, each written
// out as 22 floats: position, normal, tangent, uv, uv1, joints, weights.
#extension GL_EXT_scalar_block_layout : require
#include "qv_vertex_fetch.glsl"
layout(local_size_x = 64) in;

layout(set = 1, binding = 64, scalar) writeonly buffer _Out {
    float out_floats[];
};
layout(push_constant, scalar) uniform _Push {
    uint first_word;
    uint stride;
    uint count;
    uint layout_bits;
    uint skinned;
    vec3 box_min;
    vec3 box_extent;
    vec2 uv_min;
    vec2 uv_extent;
};

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= count) return;
    QvPackedVertex v =
        qv_vertex_fetch(first_word + i * stride, layout_bits, skinned != 0u, box_min, box_extent, uv_min, uv_extent);
    float f[22] = float[22](v.position.x, v.position.y, v.position.z, v.normal.x, v.normal.y, v.normal.z, v.tangent.x,
                            v.tangent.y, v.tangent.z, v.tangent.w, v.uv.x, v.uv.y, v.uv1.x, v.uv1.y, float(v.joints.x),
                            float(v.joints.y), float(v.joints.z), float(v.joints.w), v.weights.x, v.weights.y,
                            v.weights.z, v.weights.w);
    for (uint k = 0u; k < 22u; k++) out_floats[i * 22u + k] = f[k];
}
