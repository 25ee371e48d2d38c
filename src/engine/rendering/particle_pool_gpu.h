// particle_pool_gpu.h: the device half of one particle material's pool: its buffers, the three
// lists the CPU writes (emitter parameters, dead list, counters) as staged buffers whose CPU
// copies the material's writers fill in place, and the per-frame GPU step (emission, kickoff,
// simulation, culling and the draw arguments).
// Callers: the particle system's frame update and tests, inside a frame, outside a pass.
// Threads: main thread only; nothing is locked.
// Calling order: particle_pool_gpu_create once a material exists and a device is up; the
// emitter-side writers then mark what they write and particle_pool_gpu_step uploads just that;
// particle_material_destroy destroys the half with its material.
// Errors: a stale material handle makes every call a no-op. A pool with emit commands pending and
// no emit program skips emission with one ERROR line; the other passes still run. A pool with a
// buffer past 4 GiB (records x stride) is not made (one ERROR; create answers false).
// Never: uploads a list element no writer marked; dispatches for a pool that has never handed out
// an emitter slot; reads or writes a pool's lists past its capacity (the writers refuse ranges
// outside it).
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/rendering/particle_system.h"
#include "engine/rendering/renderer.h"

// The lists the CPU writes, in the order the step uploads them.
enum ParticlePoolList {
    PARTICLE_POOL_DEAD_LIST = 0,
    PARTICLE_POOL_COUNTERS = 1,
    PARTICLE_POOL_PARAMS = 2,
};

// The compute programs a pool runs; emit and sim may be 0 (no emission, no simulation).
struct ParticlePoolPrograms {
    GpuComputePipeline emit, kickoff, sim, cull, finish;
};

// One way of drawing a material: plain (0), with fog (1), with fog and clouds (2); the slots of
// the renderer's scene and lighting blocks, 0xFFFFFFFF when the program has none.
struct ParticleRenderVariant {
    GpuPipeline pipeline;
    u32 scene_slot, lighting_slot;
};

struct ParticlePoolGpu {
    GpuBuffer particles;
    GpuBuffer alive[2];  // alive_flip selects the current one
    GpuBuffer visible, merged, dispatch_args, draw_args, emit_commands, burst_origins;
    GpuStagedBuffer lists[3];  // ParticlePoolList order
    u32* headless_lists[3];    // the material's own copies while the staged copies stand in
    ParticlePoolPrograms programs;
    u32 alive_flip;
    u32 burst_capacity;  // min(max_particles, 65535) origins
    u32 emit_error_logged;
    ParticleRenderVariant variants[3];
};

// The frame the step simulates: delta time in seconds and the camera the particles face.
struct ParticlePoolFrame {
    f32 dt;
    Camera camera;
};

// The simulation program's uniform block.
struct ParticleSimParams {
    f32 sim_view_proj[16];
    f32 sim_camera_right[3];
    f32 sim_delta_time;
    f32 sim_camera_up[3];
    i32 sim_use_frustum_culling;
    f32 sim_frustum_planes[24];
    f32 sim_floor_rect[4];
    f32 sim_floor_plane_y;
    f32 sim_floor_height_min, sim_floor_height_range;
    u32 sim_floor_mode;
};
static_assert(sizeof(ParticleSimParams) == 224 && offsetof(ParticleSimParams, sim_camera_right) == 64 &&
                  offsetof(ParticleSimParams, sim_delta_time) == 76 &&
                  offsetof(ParticleSimParams, sim_camera_up) == 80 &&
                  offsetof(ParticleSimParams, sim_use_frustum_culling) == 92 &&
                  offsetof(ParticleSimParams, sim_frustum_planes) == 96 &&
                  offsetof(ParticleSimParams, sim_floor_rect) == 192 &&
                  offsetof(ParticleSimParams, sim_floor_plane_y) == 208 &&
                  offsetof(ParticleSimParams, sim_floor_mode) == 220,
              "ParticleSimParams layout");

// The culling program's uniform block.
struct ParticleCullParams {
    f32 cull_frustum_planes[24];
    u32 cull_use_frustum_culling;
    u32 cull_particle_stride_u32;
    u32 cull_pad0, cull_pad1;
};
static_assert(sizeof(ParticleCullParams) == 112 && offsetof(ParticleCullParams, cull_use_frustum_culling) == 96,
              "ParticleCullParams layout");

// The built-in kickoff, cull and finish programs; emission and simulation come with the material.
ParticlePoolPrograms particle_pool_builtin_programs(void);

// Makes the pool's buffers (readable back when `allow_readback`), copies the material's lists into
// the staged copies, points the material at them and marks them whole; places the parameter block
// in the system's material-data buffer (made on first use: 131,072 words, growing up to
// material_data_reserve_u32) and points the emitters' parameter word 29 at it. False, nothing
// changed, when the handle names nothing, the pool already has a device half or a buffer or the
// block's range cannot be made.
bool particle_pool_gpu_create(ParticleSystem* system, u64 material, const ParticlePoolPrograms* programs,
                              u32 allow_readback);
// Hands the material its own list copies back (with the staged copies' contents) and frees the
// buffers; the pipelines stay the caller's.
void particle_pool_gpu_destroy(ParticleSystem* system, u64 material);
// What the emitter-side writers call after writing elements [first, first + count) of a list;
// nothing for a pool without a device half.
void particle_pool_mark(ParticleMaterial* m, u32 list, u32 first, u32 count);
// What the parameter writers call after writing words [first, first + count) of the material's
// block: copies them into the material-data buffer and marks them; nothing without a device half.
void particle_pool_mark_material(ParticleSystem* system, ParticleMaterial* m, u32 first, u32 count);
// The system's material-data buffer (null before the first pool on a device) and its release at
// the system's destruction.
GpuBuffer particle_material_data_handle(ParticleSystem* system);
void particle_material_data_destroy(ParticleSystem* system);
// Copies the frame's emit commands and burst origins (from particle_material_account) into the
// pool's buffers, inside the frame, before the step; origins past the pool's capacity are dropped.
void particle_pool_gpu_upload_emission(ParticleSystem* system, u64 material, const ParticleFrameEmission* emission);
// One frame of the pool on the GPU; `frustum` is the camera's (camera_frustum). Emission runs when
// the material's emit_count is above 0. The simulation sees the system's floor, with its height
// texture in height-map mode and the system's zero height texture otherwise.
void particle_pool_gpu_step(ParticleSystem* system, u64 material, const ParticlePoolFrame* frame,
                            const Frustum* frustum);
// The step's kickoff pass alone (the lists gathered into the merged list, the indirect
// arguments written) and its simulation pass alone (then the alive lists swap); the step runs
// both between emission and culling. For measuring a pass and for tests.
void particle_pool_gpu_kickoff(ParticleMaterial* m);
void particle_pool_gpu_simulate(ParticleSystem* system, ParticleMaterial* m, const ParticlePoolFrame* frame,
                                const Frustum* frustum);
