// qv_particles.glsl: what the particle pool's programs share: the particle record's words they
// read and the per-emitter lists' meaning.
//
// Design notes:
// - A particle record is `stride` 32-bit words; word 0-2 its position, 3 its life left (seconds),
//   4 its whole life, 5 its size, 6 its emitter slot. A particle whose life left is not above 0
//   is dead: culling never draws it.
// - Emitter slot s owns parameter words 44 s .. 44 s + 43 (word 0 its first particle, word 1 the
//   first of its dead-list slice, word 2 its counter base c = 4 s + 1) and counters c .. c + 3:
//   c the particles alive after kickoff, c + 1 the free particles on its dead list, c + 2 the
//   particles appended to the current alive list this frame. Counter 0 counts visible particles.
// - The alive lists keep each emitter's particles in its own range (from word 0 of its
//   parameters), so the kickoff can gather them without sorting; order within a range is free.
// - Dispatch arguments: groups of 64 in x, then 1, 1, then the particle total the indirect passes
//   stop at.
#define PARTICLE_PARAM_WORDS 44u
#define PARTICLE_LIFE_LEFT 3u
#define PARTICLE_SIZE 5u
#define PARTICLE_SLOT 6u
// - Emission (emit and first simulation step) reads either the emitter's parameter words or, for
//   a particle whose emit word carries an origin o + 1 in its high 16 bits, burst origin o
//   (20 words: position, size multiplier, rotation, count, packed colour, speed and shape
//   multipliers, four spare words, height multiplier).
// - Random draws: draw i of a particle hashes its emit word with the emitter's per-frame seed
//   (the PCG hash with its RXS-M-XS output), so the emit and simulation programs draw the same
//   values for a particle in the frame it is emitted.
#define PARTICLE_LIFE_TOTAL 4u
#define PARTICLE_EMIT_WORD 7u
#define PARTICLE_ORIGIN_WORDS 20u
#define PARTICLE_TWO_PI 6.28318530717958647692

uint particle_draw(uint emit_word, uint seed_bits, uint i) {
    uint h = emit_word * 1099087573u + seed_bits;
    uint x = (h + i) * 747796405u + 2891336453u;
    uint y = ((x >> ((x >> 28u) + 4u)) ^ x) * 277803737u;
    return (y >> 22u) ^ y;
}
// Uniform in [0, 1), in [-1, 1) and an angle in [0, 2 pi).
float particle_u(uint w) {
    return float(w) * (1.0 / 4294967296.0);
}
float particle_s(uint w) {
    return float(w) * (1.0 / 2147483648.0) - 1.0;
}
float particle_a(uint w) {
    return float(w) * (PARTICLE_TWO_PI / 4294967296.0);
}
vec3 particle_rotate(vec4 q, vec3 p) {
    vec3 t = cross(q.xyz, p) + q.w * p;
    return p + 2.0 * cross(q.xyz, t);
}

struct ParticleEmitSource {
    vec3 base;
    vec4 q;
    uint count;
    uint color;
    float shape_mul, height_mul, speed_mul, size_mul;
};

// Needs `ep` and `burst_origins` (uint arrays) declared before the include.
#ifdef PARTICLE_READS_EMISSION
float particle_epf(uint e, uint w) {
    return uintBitsToFloat(ep[e + w]);
}
ParticleEmitSource particle_emit_source(uint e, uint emit_word) {
    ParticleEmitSource s;
    uint b = emit_word >> 16u;
    if (b == 0u) {
        s.base = vec3(particle_epf(e, 4u), particle_epf(e, 5u), particle_epf(e, 6u));
        s.q = vec4(particle_epf(e, 20u), particle_epf(e, 21u), particle_epf(e, 22u), particle_epf(e, 23u));
        s.count = ep[e + 3u];
        s.color = ep[e + 28u];
        s.shape_mul = 1.0;
        s.height_mul = 1.0;
        s.speed_mul = 1.0;
        s.size_mul = particle_epf(e, 33u);
        return s;
    }
    uint o = PARTICLE_ORIGIN_WORDS * (b - 1u);
    s.base = uintBitsToFloat(uvec3(burst_origins[o], burst_origins[o + 1u], burst_origins[o + 2u]));
    s.q = uintBitsToFloat(
        uvec4(burst_origins[o + 4u], burst_origins[o + 5u], burst_origins[o + 6u], burst_origins[o + 7u]));
    s.count = burst_origins[o + 8u];
    s.color = burst_origins[o + 9u];
    s.size_mul = uintBitsToFloat(burst_origins[o + 3u]);
    s.speed_mul = uintBitsToFloat(burst_origins[o + 10u]);
    s.shape_mul = uintBitsToFloat(burst_origins[o + 11u]);
    s.height_mul = uintBitsToFloat(burst_origins[o + 16u]);
    return s;
}
#endif

// The simulation programs' uniform block (a material's own simulation declares it the same way).
#ifdef PARTICLE_SIM_PARAMS
layout(set = 0, binding = 0, std140) uniform _SimParams {
    mat4 sim_view_proj;
    vec3 sim_camera_right;
    float sim_delta_time;
    vec3 sim_camera_up;
    int sim_use_frustum_culling;
    vec4 sim_frustum_planes[6];
    vec4 sim_floor_rect;
    float sim_floor_plane_y;
    float sim_floor_height_min;
    float sim_floor_height_range;
    uint sim_floor_mode;
};
#endif
