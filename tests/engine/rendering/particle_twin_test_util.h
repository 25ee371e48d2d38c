// The particle tests' CPU stand-in for a material's GPU lists: the particle records, both alive
// lists, the merged and visible lists as vectors, wired into the twin's buffer record (the dead
// list and counters are the material's own and are set by the caller), and the bit casts the
// particle tests read GPU words with; the standalone frame the drawing tests render.
#pragma once

#include <string.h>

#include <vector>

#include "engine/rendering/particle_system.h"
#include "engine/rendering/particle_system_gpu.h"
#include "engine/rendering/renderer_camera.h"

struct ParticleTwinLists {
    std::vector<u32> particles, alive0, alive1, merged, visible;
    ParticleTwinBuffers b = {};
    ParticleTwinLists(u32 max_particles, u32 stride) {
        particles.assign((size_t)max_particles * stride, 0);
        alive0.assign(max_particles, 0);
        alive1.assign(max_particles, 0);
        merged.assign(max_particles, 0);
        visible.assign(max_particles, 0);
        b.particles = particles.data();
        b.alive[0] = alive0.data();
        b.alive[1] = alive1.data();
        b.merged = merged.data();
        b.visible = visible.data();
    }
};

inline f32 as_f32(u32 w) {
    f32 f;
    memcpy(&f, &w, 4);
    return f;
}
inline u32 as_u32(f32 f) {
    u32 w;
    memcpy(&w, &f, 4);
    return w;
}

// A standalone frame of 0.1 s seen from (0, 0, 4) down -z over a `side` square, cleared to grey.
inline ParticleFrameDesc particle_test_standalone_frame(u32 side) {
    ParticleFrameDesc frame = {};
    frame.dt = 0.1f;
    CameraDesc cd = {};
    cd.position[2] = 4;
    camera_init(&frame.camera, &cd);
    camera_update(&frame.camera, side, side);
    frame.clear_r = frame.clear_g = frame.clear_b = 0.5f;
    frame.clear_a = 1;
    return frame;
}
