#version 450
// test_morph_apply: the morph walk of the standard shaders over a copy of the blend-shape data
// and weights; vertex i of the submesh whose table starts at `table` writes its summed delta to
// out_values[3i .. 3i + 2].
#extension GL_EXT_scalar_block_layout : require

#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
layout(set = 1, binding = 64, scalar) buffer _BSData {
    uint bs_words[];
};
layout(set = 1, binding = 65, scalar) buffer _BSWeights {
    float bs_weights[];
};
layout(set = 1, binding = 66, scalar) buffer _Out {
    float out_values[];
};
layout(push_constant, scalar) uniform _Push {
    uint table;
    uint weight_base;
    uint vertex_count;
};
#include "qv_morph.glsl"
void main() {
    uint v = gl_GlobalInvocationID.x;
    if (v >= vertex_count) return;
    vec3 d = qv_morph_delta(table, v, weight_base);
    out_values[v * 3u] = d.x;
    out_values[v * 3u + 1u] = d.y;
    out_values[v * 3u + 2u] = d.z;
}
#endif
