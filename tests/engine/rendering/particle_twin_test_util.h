// The particle tests' CPU stand-in for a material's GPU lists: the particle records, both alive
// lists, the merged and visible lists as vectors, wired into the twin's buffer record (the dead
// list and counters are the material's own and are set by the caller).
#pragma once

#include <vector>

#include "engine/rendering/particle_system.h"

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
