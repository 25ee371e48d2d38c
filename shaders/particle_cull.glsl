#version 450
// particle_cull: each live particle whose sphere of its size touches the frustum is appended to
// the visible list; counter 0 counts them.
#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
#include "qv_particles.glsl"
layout(set = 0, binding = 0, std140) uniform _CullParams {
    vec4 cull_frustum_planes[6];
    uint cull_use_frustum_culling;
    uint cull_particle_stride_u32;
    uint cull_pad0;
    uint cull_pad1;
};
layout(set = 1, binding = 32, std430) readonly buffer merged_alive_buffer {
    uint merged_alive[];
};
layout(set = 1, binding = 33, std430) readonly buffer dispatch_info_buffer {
    uint dispatch_info[];
};
layout(set = 1, binding = 34, std430) readonly buffer particles_buffer {
    uint particles[];
};
layout(set = 1, binding = 64, std430) buffer counters_buffer {
    uint counters[];
};
layout(set = 1, binding = 65, std430) buffer visible_indices_buffer {
    uint visible_indices[];
};
#include "qv_particle_counters.glsl"

void main() {
    uint t = gl_GlobalInvocationID.x;
    if (t >= dispatch_info[3]) return;
    uint index = merged_alive[t];
    uint base = index * cull_particle_stride_u32;
    if (!(uintBitsToFloat(particles[base + PARTICLE_LIFE_LEFT]) > 0.0)) return;
    vec3 pos = vec3(uintBitsToFloat(particles[base]), uintBitsToFloat(particles[base + 1u]),
                    uintBitsToFloat(particles[base + 2u]));
    float size = uintBitsToFloat(particles[base + PARTICLE_SIZE]);
    if (cull_use_frustum_culling != 0u) {
        for (uint p = 0u; p < 6u; p++) {
            vec4 pl = cull_frustum_planes[p];
            if (dot(pl.xyz, pos) + pl.w + size < 0.0) return;
        }
    }
    visible_indices[particle_counter_add(0u)] = index;
}
#endif
