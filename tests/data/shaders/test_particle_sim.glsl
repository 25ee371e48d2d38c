#version 450
// test_particle_sim: a small particle simulation with the pool step's bindings: life counts down,
// gravity (material words 6-8) accelerates the velocity (record words 8-10), the position moves;
// a particle whose life ran out returns to its emitter's dead list, the others are appended to
// the next alive list.
#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
#define PARTICLE_SIM_PARAMS 1
#include "qv_particles.glsl"
layout(set = 1, binding = 32, std430) readonly buffer ep_buffer { uint ep[]; };
layout(set = 1, binding = 33, std430) readonly buffer merged_alive_buffer { uint merged_alive[]; };
layout(set = 1, binding = 34, std430) readonly buffer dispatch_info_buffer { uint dispatch_info[]; };
layout(set = 1, binding = 35, std430) readonly buffer materials_buffer { float materials[]; };
layout(set = 1, binding = 36, std430) readonly buffer burst_origins_buffer { uint burst_origins[]; };
layout(set = 1, binding = 64, std430) buffer particles_buffer { float particles[]; };
layout(set = 1, binding = 65, std430) buffer alive_new_buffer { uint alive_new[]; };
layout(set = 1, binding = 66, std430) buffer dead_list_buffer { uint dead_list[]; };
layout(set = 1, binding = 67, std430) buffer counters_buffer { uint counters[]; };

const uint STRIDE = 28u;

void main() {
    uint t = gl_GlobalInvocationID.x;
    if (t >= dispatch_info[3]) return;
    if (t == 0xFFFFFFFFu) alive_new[0] = burst_origins[0];  // keeps the binding declared
    uint index = merged_alive[t];
    uint base = index * STRIDE;
    uint e = 44u * floatBitsToUint(particles[base + 6u]);
    uint c = ep[e + 2u];
    float life = particles[base + 3u] - sim_delta_time;
    particles[base + 3u] = life;
    if (!(life > 0.0)) {
        dead_list[ep[e + 1u] + atomicAdd(counters[c + 1u], 1u)] = index;
        return;
    }
    vec3 vel = vec3(particles[base + 8u], particles[base + 9u], particles[base + 10u]) +
               vec3(materials[6], materials[7], materials[8]) * sim_delta_time;
    vec3 pos = vec3(particles[base], particles[base + 1u], particles[base + 2u]) + vel * sim_delta_time;
    particles[base] = pos.x;
    particles[base + 1u] = pos.y;
    particles[base + 2u] = pos.z;
    particles[base + 8u] = vel.x;
    particles[base + 9u] = vel.y;
    particles[base + 10u] = vel.z;
    alive_new[ep[e] + atomicAdd(counters[c + 2u], 1u)] = index;
}
#endif
