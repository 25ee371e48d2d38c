#version 450
// particle_kickoff: one thread gathers every emitter's alive particles into the merged list,
// moves each emitter's appended count to its alive count and writes the indirect arguments of
// the simulation and culling passes.
#ifdef QV_COMPUTE
layout(local_size_x = 1) in;
#include "qv_particles.glsl"
layout(set = 0, binding = 0, std140) uniform _KickoffParams {
    uint params_emitter_count;
};
layout(set = 1, binding = 32, std430) readonly buffer ep_buffer {
    uint ep[];
};
layout(set = 1, binding = 33, std430) readonly buffer alive_src_buffer {
    uint alive_src[];
};
layout(set = 1, binding = 64, std430) buffer counters_buffer {
    uint counters[];
};
layout(set = 1, binding = 65, std430) buffer merged_buffer {
    uint merged[];
};
layout(set = 1, binding = 66, std430) buffer dispatch_args_buffer {
    uint dispatch_args[];
};

void main() {
    uint total = 0u;
    for (uint s = 0u; s < params_emitter_count; s++) {
        uint c = 4u * s + 1u;
        uint first = ep[PARTICLE_PARAM_WORDS * s];
        uint k = counters[c + 2u];
        for (uint i = 0u; i < k; i++) merged[total + i] = alive_src[first + i];
        counters[c] = k;
        counters[c + 2u] = 0u;
        total += k;
    }
    dispatch_args[0] = (total + 63u) / 64u;
    dispatch_args[1] = 1u;
    dispatch_args[2] = 1u;
    dispatch_args[3] = total;
    counters[0] = 0u;
}
#endif
