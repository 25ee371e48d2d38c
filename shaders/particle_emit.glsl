#version 450
// particle_emit: thread t takes emit command t: pops a free particle off its emitter's dead stack
// (an empty stack refuses the emission and counts it in the emitter's counter + 3), places it by
// the emitter's shape (or its burst origin's, with the origin's shape and height multipliers),
// gives it its life and appends it to the current alive list in the emitter's range.
#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std140) uniform _EmitParams {
    uint params_total_emit_count;
    uint params_pad0;
    uint params_pad1;
    uint params_pad2;
};
layout(set = 1, binding = 32, std430) readonly buffer emit_cmds_buffer {
    uint emit_cmds[];
};
layout(set = 1, binding = 33, std430) readonly buffer ep_buffer {
    uint ep[];
};
layout(set = 1, binding = 34, std430) readonly buffer burst_origins_buffer {
    uint burst_origins[];
};
layout(set = 1, binding = 64, std430) buffer particles_buffer {
    uint particles[];
};
layout(set = 1, binding = 65, std430) buffer alive_current_buffer {
    uint alive_current[];
};
layout(set = 1, binding = 66, std430) buffer dead_list_buffer {
    uint dead_list[];
};
layout(set = 1, binding = 67, std430) buffer counters_buffer {
    uint counters[];
};
#define PARTICLE_READS_EMISSION 1
#include "qv_particles.glsl"
#include "qv_particle_counters.glsl"

void main() {
    uint t = gl_GlobalInvocationID.x;
    if (t >= params_total_emit_count) return;
    uint slot = emit_cmds[2u * t], emit_word = emit_cmds[2u * t + 1u];
    uint e = PARTICLE_PARAM_WORDS * slot;
    uint c = ep[e + 2u];
    uint old = atomicAdd(counters[c + 1u], 0xFFFFFFFFu);
    if (old - 1u >= ep[e + 31u]) {
        atomicAdd(counters[c + 1u], 1u);
        atomicAdd(counters[c + 3u], 1u);
        return;
    }
    uint index = dead_list[ep[e + 1u] + old - 1u];
    ParticleEmitSource src = particle_emit_source(e, emit_word);
    uint seed = ep[e + 15u];
    float r = particle_epf(e, 19u), th = particle_epf(e, 24u), h = particle_epf(e, 35u);
    vec3 ext = vec3(particle_epf(e, 16u), particle_epf(e, 17u), particle_epf(e, 18u));
    vec4 o = vec4(particle_epf(e, 40u), particle_epf(e, 41u), particle_epf(e, 42u), particle_epf(e, 43u));
    uint shape = ep[e + 26u];
    if ((emit_word >> 16u) != 0u) {
        r *= src.shape_mul;
        o.xyz *= src.shape_mul;
        if (shape != 5u && shape != 6u) ext *= src.shape_mul;
        o.w *= src.height_mul;
        h *= src.height_mul;
    }
    vec3 p = vec3(0.0);
    if (shape == 1u) {
        float cphi = -particle_s(particle_draw(emit_word, seed, 5u));
        float sphi = sqrt(max(1.0 - cphi * cphi, 0.0)), theta = particle_a(particle_draw(emit_word, seed, 4u));
        float rr = r * (1.0 - th + th * particle_u(particle_draw(emit_word, seed, 0u)));
        p = rr * vec3(sphi * cos(theta), sphi * sin(theta), cphi);
    } else if (shape == 2u) {
        float f = ((ep[e + 27u] & 1u) != 0u && src.count != 0u) ? float(emit_word & 0xFFFFu) / float(src.count)
                                                               : particle_u(particle_draw(emit_word, seed, 4u));
        float rr = r * (1.0 - th + th * particle_u(particle_draw(emit_word, seed, 5u)));
        p = rr * vec3(cos(PARTICLE_TWO_PI * f), sin(PARTICLE_TWO_PI * f), 0.0);
    } else if (shape == 3u) {
        p = ext * (vec3(particle_u(particle_draw(emit_word, seed, 0u)), particle_u(particle_draw(emit_word, seed, 1u)),
                        particle_u(particle_draw(emit_word, seed, 2u))) -
                   0.5);
    } else if (shape == 4u) {
        p = vec3(ext.x * (particle_u(particle_draw(emit_word, seed, 0u)) - 0.5),
                 ext.y * (particle_u(particle_draw(emit_word, seed, 1u)) - 0.5), 0.0);
    } else if (shape == 5u || shape == 6u) {
        float rr = r * sqrt(particle_u(particle_draw(emit_word, seed, 0u)));
        float az = particle_a(particle_draw(emit_word, seed, 5u));
        p = shape == 5u ? vec3(rr * cos(az), rr * sin(az), 0.0) : vec3(rr * cos(az), 0.0, rr * sin(az));
    }
    vec3 world = particle_rotate(src.q, p + o.xyz);
    vec3 pos = src.base + world;
    pos.y = pos.y + o.w + particle_u(particle_draw(emit_word, seed, 9u)) * h;
    float life =
        particle_epf(e, 7u) * (1.0 + particle_epf(e, 11u) * (particle_u(particle_draw(emit_word, seed, 3u)) - 0.5));
    uint stride = ep[e + 30u], base = index * stride;
    for (uint i = 0u; i < stride; i++) particles[base + i] = 0u;
    particles[base] = floatBitsToUint(pos.x);
    particles[base + 1u] = floatBitsToUint(pos.y);
    particles[base + 2u] = floatBitsToUint(pos.z);
    particles[base + PARTICLE_LIFE_LEFT] = floatBitsToUint(life);
    particles[base + PARTICLE_LIFE_TOTAL] = floatBitsToUint(life);
    particles[base + PARTICLE_SLOT] = slot;
    particles[base + PARTICLE_EMIT_WORD] = emit_word;
    uint k = particle_counter_add(c + 2u);
    alive_current[ep[e] + k] = index;
}
#endif
