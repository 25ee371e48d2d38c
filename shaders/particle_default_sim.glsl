#version 450
// default_cs: the default material's simulation, thread t for merged particle t. A particle's
// first step (its life left still equals its whole life) gives it velocity by its emitter's shape,
// colour, angle, sizes and spin value from the same random draws as its emission. Every step then
// counts its life down (a particle whose life ran out goes back on its emitter's dead stack),
// applies gravity and drag, collides with the floor, spins, sizes and colours it over its life,
// sets its quad's axes, and appends it to the next alive list.
// Drag is the fraction of speed kept per 1/30 s, raised as exp2(30 dt log2 drag); drag 0 keeps no
// speed (log2(0) is undefined, so it is taken apart).
// Material words (from the emitter's word 29): "gravity" 6, "drag" 9, "size_range" 10,
// "size_random" 12, "size_link" 14, "size_ease" 15, "color_over_life_count" 16,
// "color_over_life" 17 (8 x 4), "color_over_life_times" 49 (8), "plane_right" 58, "plane_up" 61,
// "velocity_align" 64, "spin" 65, "spin_rand" 66, "angle_base" 67, "angle_rand" 68, "z_offset" 69,
// "velocity_stretch" 70, "collide" 72, "restitution" 73, "friction" 74.
#ifdef QV_COMPUTE
#extension GL_EXT_samplerless_texture_functions : require
#ifndef QV_PARTICLE_SIM_WORDS
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#endif
layout(local_size_x = 64) in;
layout(set = 1, binding = 32, std430) readonly buffer ep_buffer {
    uint ep[];
};
layout(set = 1, binding = 33, std430) readonly buffer merged_alive_buffer {
    uint merged_alive[];
};
layout(set = 1, binding = 34, std430) readonly buffer dispatch_info_buffer {
    uint dispatch_info[];
};
layout(set = 1, binding = 35, std430) readonly buffer materials_buffer {
    uint materials[];
};
layout(set = 1, binding = 36, std430) readonly buffer burst_origins_buffer {
    uint burst_origins[];
};
// Records of 28 words: the element size tells the material its particle stride. The step reads
// and writes them two words at a time (one 64-bit access): a CPU driver loads and stores each
// access of each invocation on its own, whatever the width, so pairs halve what a particle
// costs it. Devices without 64-bit integers get the form built with QV_PARTICLE_SIM_WORDS,
// which takes the same pairs word by word.
struct ParticleRecord {
#ifdef QV_PARTICLE_SIM_WORDS
    uint w[28];
#else
    uint64_t p[14];
#endif
};
layout(set = 1, binding = 64, std430) buffer particles_buffer {
    ParticleRecord particles[];
};
layout(set = 1, binding = 65, std430) buffer alive_new_buffer {
    uint alive_new[];
};
layout(set = 1, binding = 66, std430) buffer dead_list_buffer {
    uint dead_list[];
};
layout(set = 1, binding = 67, std430) buffer counters_buffer {
    uint counters[];
};
layout(set = 2, binding = 32) uniform texture2D floor_height_tex;
#define PARTICLE_READS_EMISSION 1
#define PARTICLE_SIM_PARAMS 1
#include "qv_particles.glsl"
#include "qv_particle_counters.glsl"

// The material's block: what every emitter's word 29 holds, handed over as a root constant so
// that the block's words load alike for every particle.
layout(push_constant) uniform _Root {
    uint material_offset;
};
#define g_mat material_offset

float mf(uint w) {
    return uintBitsToFloat(materials[g_mat + w]);
}
vec3 mf3(uint w) {
    return vec3(mf(w), mf(w + 1u), mf(w + 2u));
}

// The block's words every step reads, loaded once at the top of main while every invocation of
// the group still runs: a CPU driver then reads each word once for the whole group instead of
// once for each invocation (under a mask it must check each lane).
vec3 m_gravity, m_plane_right, m_plane_up;
float m_drag, m_size_ease, m_velocity_align, m_spin, m_spin_rand, m_velocity_stretch, m_restitution, m_friction;
uint m_collide, m_color_count;

void load_material() {
    m_gravity = mf3(6u);
    m_drag = mf(9u);
    m_size_ease = mf(15u);
    m_color_count = min(materials[g_mat + 16u], 8u);
    m_plane_right = mf3(58u);
    m_plane_up = mf3(61u);
    m_velocity_align = mf(64u);
    m_spin = mf(65u);
    m_spin_rand = mf(66u);
    m_velocity_stretch = mf(70u);
    m_collide = materials[g_mat + 72u];
    m_restitution = mf(73u);
    m_friction = mf(74u);
}
// Word pair k of a record (words 2k and 2k + 1).
uvec2 pair(uint rec, uint k) {
#ifdef QV_PARTICLE_SIM_WORDS
    return uvec2(particles[rec].w[2u * k], particles[rec].w[2u * k + 1u]);
#else
    return unpackUint2x32(particles[rec].p[k]);
#endif
}
void set_pair(uint rec, uint k, uvec2 v) {
#ifdef QV_PARTICLE_SIM_WORDS
    particles[rec].w[2u * k] = v.x;
    particles[rec].w[2u * k + 1u] = v.y;
#else
    particles[rec].p[k] = packUint2x32(v);
#endif
}
void set_pair(uint rec, uint k, vec2 v) {
    set_pair(rec, k, floatBitsToUint(v));
}

// What a particle's first step gives the rest of the step: its velocity, colour, angle, size
// multiplier, sizes at birth and death and spin value. It writes the words no later step
// changes (20-25) itself.
struct ParticleStart {
    vec3 vel;
    uint color;
    float angle, size_scale;
    vec2 sizes;
    float spin_random;
};

ParticleStart first_step(uint e, uint rec, uint emit_word) {
    uint seed = ep[e + 15u];
    ParticleEmitSource src = particle_emit_source(e, emit_word);
    float ext = particle_epf(e, 16u);
    vec3 dir = vec3(0.0);
    uint shape = ep[e + 26u];
    bool even = (ep[e + 27u] & 1u) != 0u && src.count != 0u;
    if (shape == 1u) {
        float cphi = -particle_s(particle_draw(emit_word, seed, 5u));
        float sphi = sqrt(max(1.0 - cphi * cphi, 0.0)), theta = particle_a(particle_draw(emit_word, seed, 4u));
        dir = vec3(sphi * cos(theta), sphi * sin(theta), cphi);
    } else if (shape == 2u) {
        float f = even ? float(emit_word & 0xFFFFu) / float(src.count) : particle_u(particle_draw(emit_word, seed, 4u));
        dir = vec3(cos(PARTICLE_TWO_PI * f), sin(PARTICLE_TWO_PI * f), 0.0);
    } else if (shape == 5u) {
        float z = cos(ext) + (1.0 - cos(ext)) * particle_u(particle_draw(emit_word, seed, 4u));
        float rr = sqrt(max(1.0 - z * z, 0.0)), az = particle_a(particle_draw(emit_word, seed, 5u));
        dir = vec3(rr * cos(az), rr * sin(az), z);
    } else if (shape == 6u) {
        float f = even ? (float(emit_word & 0xFFFFu) + 0.5) / float(src.count)
                       : particle_u(particle_draw(emit_word, seed, 4u));
        float g = (2.0 * f - 1.0) * ext;
        dir = vec3(sin(g), 0.0, cos(g));
    }
    vec3 rd = particle_rotate(src.q, dir);
    float speed = (particle_epf(e, 25u) + particle_epf(e, 32u) * particle_s(particle_draw(emit_word, seed, 6u))) *
                  src.speed_mul;
    vec3 vr = vec3(particle_epf(e, 12u), particle_epf(e, 13u), particle_epf(e, 14u));
    vec3 u012 = vec3(particle_u(particle_draw(emit_word, seed, 0u)), particle_u(particle_draw(emit_word, seed, 1u)),
                     particle_u(particle_draw(emit_word, seed, 2u)));
    vec3 v0 = vec3(particle_epf(e, 8u), particle_epf(e, 9u), particle_epf(e, 10u));
    ParticleStart s;
    s.vel = v0 + vr * (u012 - 0.5) + rd * speed;
    s.color = src.color;
    s.angle = mf(67u) + mf(68u) * particle_s(particle_draw(emit_word, seed, 10u));
    s.size_scale = src.size_mul;
    uint w7 = particle_draw(emit_word, seed, 7u), w8 = particle_draw(emit_word, seed, 8u);
    float v = (float(w8) + mf(14u) * (float(w7) - float(w8))) * (1.0 / 4294967296.0);
    s.sizes = vec2(mf(10u) + particle_u(w7) * mf(12u), mf(11u) + v * mf(13u));
    s.spin_random = particle_u(particle_draw(emit_word, seed, 11u));
    set_pair(rec, 10u, vec2(mf(69u), s.size_scale));
    set_pair(rec, 11u, s.sizes);
    set_pair(rec, 12u, uvec2(floatBitsToUint(s.spin_random), 0u));  // word 25 is 0
    return s;
}

void floor_collide(float prev_y, inout vec3 pos, inout vec3 vel) {
    if (m_collide == 0u || sim_floor_mode == 0u) return;
    float floor_y = sim_floor_plane_y;
    if (sim_floor_mode == 2u) {
        vec4 r = sim_floor_rect;
        float u = (pos.x - r.x) / (r.z - r.x), v = (pos.z - r.y) / (r.w - r.y);
        if (u >= 0.0 && u < 1.0 && v >= 0.0 && v < 1.0) {
            ivec2 size = textureSize(floor_height_tex, 0);
            uint x = min(uint(u * float(size.x)), uint(size.x) - 1u), y = min(uint(v * float(size.y)), uint(size.y) - 1u);
            float h = texelFetch(floor_height_tex, ivec2(x, y), 0).r * sim_floor_height_range + sim_floor_height_min;
            if (h > sim_floor_plane_y && h <= prev_y + 0.05) floor_y = h;
        }
    }
    if (pos.y < floor_y) {
        pos.y = floor_y + 0.002;
        if (vel.y < 0.0) vel.y = -vel.y * m_restitution;
        float keep = 1.0 - clamp(m_friction, 0.0, 1.0);
        vel.x *= keep;
        vel.z *= keep;
    }
}

// The quad's axes for the step: right, then up.
void particle_axes(vec3 vel, out vec3 r, out vec3 u) {
    r = m_plane_right;
    u = m_plane_up;
    float a = m_velocity_align, vv = dot(vel, vel);
    if (a > 0.0 && vv > 1e-8) {
        float inv = 1.0 / sqrt(vv), ca = clamp(a, 0.0, 1.0);
        u += (vel * inv - u) * ca;
        vec3 n = dot(r, r) > 1e-8 ? r : vec3(0.0, 0.0, 1.0);
        r = cross(u, n);
        if (dot(r, r) < 1e-8) r = vec3(0.0, u.z, -u.y);
    }
    if (dot(r, r) > 1e-8 && dot(u, u) > 1e-8) {
        r *= 1.0 / sqrt(dot(r, r));
        u *= 1.0 / sqrt(dot(u, u));
    } else {
        r = vec3(0.0);
        u = vec3(0.0);
    }
    float stretch = m_velocity_stretch;
    if (stretch > 0.0) {
        float ar = dot(vel, sim_camera_right), bu = dot(vel, sim_camera_up), len = sqrt(ar * ar + bu * bu);
        float c = 1.0, s = 0.0;
        if (len > 1e-4) {
            c = ar / len;
            s = bu / len;
        }
        r = (c * sim_camera_right + s * sim_camera_up) * (1.0 + len * stretch);
        u = -s * sim_camera_right + c * sim_camera_up;
    }
}

vec4 mf4(uint w) {
    return vec4(mf(w), mf(w + 1u), mf(w + 2u), mf(w + 3u));
}

// The colour over life at `age`, or `color` without stops. Stop j + 1 is read once, at the step
// that compares stop j, at the same word for every invocation.
uint color_over_life(uint color, float age) {
    uint k = m_color_count;
    if (k == 0u) return color;
    float t0 = mf(49u), t1 = t0, tj = t0;
    vec4 a = mf4(17u), b = a, cj = a;
    for (uint j = 0u; j + 1u < k; j++) {
        float tn = mf(50u + j);
        vec4 cn = mf4(21u + 4u * j);
        if (age >= tj) {
            t0 = tj;
            t1 = tn;
            a = cj;
            b = cn;
        }
        tj = tn;
        cj = cn;
    }
    float t = t1 > t0 ? clamp((age - t0) / (t1 - t0), 0.0, 1.0) : 0.0;
    uint packed = 0u;
    for (uint i = 0u; i < 4u; i++) packed |= uint(clamp(a[i] + t * (b[i] - a[i]), 0.0, 1.0) * 255.0) << (8u * i);
    return packed;
}

void main() {
    load_material();
    uint t = gl_GlobalInvocationID.x;
    if (t >= dispatch_info[3]) return;
    uint index = merged_alive[t];
    uint rec = index;  // the particle's record
    // Only the words the step uses, read once, two at a time; every word the step changes is
    // written back with its pair's other word.
    uvec2 w01 = pair(rec, 0u), w23 = pair(rec, 1u), w45 = pair(rec, 2u), w67 = pair(rec, 3u);
    float life = uintBitsToFloat(w45.x), life_was = uintBitsToFloat(w23.y);
    uint e = PARTICLE_PARAM_WORDS * w67.x;
    uint c = ep[e + 2u];
    float dt = sim_delta_time;
    ParticleStart s;
    if (life_was >= life) {
        s = first_step(e, rec, w67.y);
    } else {
        uvec2 w89 = pair(rec, 4u), w1011 = pair(rec, 5u);
        uvec2 w2021 = pair(rec, 10u);
        s.vel = uintBitsToFloat(uvec3(w89, w1011.x));
        s.color = w1011.y;
        s.angle = uintBitsToFloat(pair(rec, 9u).y);
        s.size_scale = uintBitsToFloat(w2021.y);
        s.sizes = uintBitsToFloat(pair(rec, 11u));
        s.spin_random = uintBitsToFloat(pair(rec, 12u).x);
    }
    float life_left = life_was - dt;
    if (!(life_left > 0.0)) {
        set_pair(rec, 1u, uvec2(w23.x, floatBitsToUint(life_left)));
        if (life_was >= life) {  // what the first step gave it stays, as for a particle that lives on
            set_pair(rec, 4u, s.vel.xy);
            set_pair(rec, 5u, uvec2(floatBitsToUint(s.vel.z), s.color));
            set_pair(rec, 9u, vec2(0.0, s.angle));
        }
        dead_list[ep[e + 1u] + particle_counter_add(c + 1u)] = index;
        return;
    }
    // A life that dt cannot shorten (for ever, or so long that life - dt rounds back to it) would
    // read as not yet simulated and take its first step again: it steps one float down instead.
    if (life_left >= life) life_left = uintBitsToFloat(floatBitsToUint(life) - 1u);
    vec3 pos = uintBitsToFloat(uvec3(w01, w23.x));
    vec3 vel = s.vel + m_gravity * dt;
    float prev_y = pos.y;
    pos += vel * dt;
    float drag = m_drag;
    float keep = drag == 0.0 ? 0.0 : exp2(30.0 * dt * log2(drag));
    vel *= keep;
    floor_collide(prev_y, pos, vel);
    float angle = s.angle;
    float spin = m_spin, spin_rand = m_spin_rand;
    if (spin != 0.0 || spin_rand != 0.0) angle += (spin + spin_rand * (2.0 * s.spin_random - 1.0)) * dt;
    // A particle that lives for ever never ages past its start.
    float f = isinf(life) ? 1.0 : life_left / life, age = 1.0 - f, ease = m_size_ease;
    float ez = ease > 0.0 ? 1.0 - pow(f, ease) : age;
    float size = (s.sizes.x + ez * (s.sizes.y - s.sizes.x)) * s.size_scale;
    vec3 r, u;
    particle_axes(vel, r, u);
    set_pair(rec, 0u, pos.xy);
    set_pair(rec, 1u, vec2(pos.z, life_left));
    set_pair(rec, 2u, vec2(life, size));
    set_pair(rec, 4u, vel.xy);
    set_pair(rec, 5u, uvec2(floatBitsToUint(vel.z), color_over_life(s.color, age)));
    set_pair(rec, 6u, r.xy);
    set_pair(rec, 7u, vec2(r.z, 0.0));  // word 15 is 0
    set_pair(rec, 8u, u.xy);
    set_pair(rec, 9u, vec2(u.z, angle));
    // One atomic a survivor: a CPU driver runs a subgroup's ballot, election and broadcast lane
    // by lane, dearer than the atomics themselves, and GPU compilers merge a subgroup's atomics
    // on one word on their own.
    uint k = atomicAdd(counters[c + 2u], 1u);
    alive_new[ep[e] + k] = index;
}
#endif
