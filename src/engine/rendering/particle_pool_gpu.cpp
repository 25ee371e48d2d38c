// particle_pool_gpu.cpp: a particle pool's buffers and staged lists, and its per-frame GPU step.
#include "engine/rendering/particle_pool_gpu.h"

#include <string.h>

#include <initializer_list>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/particle_system_gpu.h"
#include "os/os_log.h"

// Moves a particle material's lists between CPU memory and GPU buffers and records the compute
// passes that advance its particles. Creation redirects the material's list pointers into staged
// memory, so later writes land there and are uploaded by the flushes at the start of a step;
// destruction copies the contents back and restores the pointers. A step runs emission, kickoff,
// simulation, culling and finish in that order, because each pass consumes lists, counters or
// arguments written before it. Two alive lists swap roles after each simulation, and a parameter
// buffer shared by the system's pools holds each material's block at its own offset.
#define PARTICLE_TAG "rendering"

GpuComputePipelineDesc* gpu_shader_particle_kickoff(void);
GpuComputePipelineDesc* gpu_shader_particle_cull(void);
GpuComputePipelineDesc* gpu_shader_particle_finish(void);

// The emit and sim handles stay 0 from the zero initialiser, which the step takes as no emission
// and no simulation until the caller fills them in.
ParticlePoolPrograms particle_pool_builtin_programs(void) {
    ParticlePoolPrograms p = {};
    p.kickoff = gpu_make_compute_pipeline(gpu_shader_particle_kickoff());
    p.cull = gpu_make_compute_pipeline(gpu_shader_particle_cull());
    p.finish = gpu_make_compute_pipeline(gpu_shader_particle_finish());
    return p;
}

// Returns 0 when the size does not fit, which particle_pool_gpu_create treats as failure. For
// example, 20,000,000 particles of 64 words need 5,120,000,000 bytes, above the 4,294,967,295
// limit. A size of zero becomes 16 bytes so that the description still asks for a non-empty
// buffer.
static GpuBuffer pool_buffer(u64 bytes, u32 readback, const char* label) {
    // A size is 32 bits: a larger pool would get the remainder while its programs index it whole.
    if (bytes > 0xFFFFFFFFull) return 0;
    GpuBufferDesc d = {};
    d.type = GPU_BUFFER_STORAGE;
    d.usage = GPU_BUFFER_GPU_WRITE;
    d.size = (u32)(bytes ? bytes : 16);
    d.stride = 4;
    d.allow_readback = readback;
    d.label = label;
    return gpu_make_buffer(&d);
}

// Also unwinds a creation that stopped partway, so buffer handles still zero are skipped. The
// pipelines in g->programs are left alone because they belong to the caller.
static void pool_free_buffers(ParticlePoolGpu* g) {
    GpuBuffer all[] = {g->particles,     g->alive[0],  g->alive[1],      g->visible,
                       g->merged,        g->dispatch_args, g->draw_args, g->emit_commands, g->burst_origins};
    for (GpuBuffer b : all) {
        if (b) gpu_destroy_buffer(b);
    }
    for (GpuStagedBuffer& s : g->lists) gpu_staged_buffer_destroy(&s);
}

// Returns the address of the material's pointer rather than the pointer, so that create and
// destroy can redirect it as well as copy through it. Any index other than the dead list or the
// counters selects the parameters.
static u32** list_slot(ParticleMaterial* m, u32 list) {
    return list == PARTICLE_POOL_DEAD_LIST ? &m->dead_list : list == PARTICLE_POOL_COUNTERS ? &m->counters : &m->params;
}

#define PARTICLE_MATERIAL_DATA_WORDS 131072u

// The buffer is made once per system and shared by its pools. Its staged struct lives in the
// system's arena, while its bookkeeping gets a separate arena that can be released with the
// buffer.
static GpuStagedBuffer* material_data(ParticleSystem* system) {
    if (system->material_data) return system->material_data;
    Arena* arena = ARENA_CREATE(1u << 20, 64 << 10);
    arena_set_name(arena, "particle: material_buffer bookkeeping");
    system->material_data_arena = arena;
    arena_allocator(&system->material_data_allocator, arena);
    GpuStagedBuffer* b = arena_push_type(system->arena, GpuStagedBuffer);
    memset(b, 0, sizeof *b);
    GpuStagedBufferDesc d = {};
    d.type = GPU_BUFFER_STORAGE;
    d.stride = 4;
    d.count = PARTICLE_MATERIAL_DATA_WORDS;
    // The ceiling is at least the starting size: a reserve of 200,000 words allows growth to
    // 200,000, while a reserve of 0 gives 131,072 and no growth.
    d.max_count = system->material_data_reserve_u32 > d.count ? system->material_data_reserve_u32 : d.count;
    // One range per material is enough, since a material has at most one device half and each half
    // allocates one block.
    d.max_ranges = (u32)system->materials.capacity;
    d.label = "particle materials";
    d.allocator = &system->material_data_allocator;
    d.raise_hint = "ParticleSystemInitDesc.material_data_reserve_u32";
    gpu_staged_buffer_create(b, &d);
    system->material_data = b;
    return b;
}

GpuBuffer particle_material_data_handle(ParticleSystem* system) {
    return system->material_data ? gpu_staged_buffer_handle(system->material_data) : 0;
}

void particle_material_data_destroy(ParticleSystem* system) {
    if (!system->material_data) return;
    // The staged buffer goes before the arena that backs its allocator. Clearing the pointer
    // afterwards makes a later pool destruction skip freeing its range in a buffer that is gone.
    gpu_staged_buffer_destroy(system->material_data);
    system->material_data = nullptr;
    arena_destroy(system->material_data_arena);
    system->material_data_arena = nullptr;
}

void particle_pool_mark_material(ParticleSystem* system, ParticleMaterial* m, u32 first, u32 count) {
    if (!m->gpu || m->data_alloc == GPU_STAGED_NONE || !count || !system->material_data) return;
    u32* words = (u32*)gpu_staged_buffer_ptr(system->material_data);
    if (!words) return;
    // `first` counts from the start of the material's block, so the block's offset is added on the
    // destination side only. With data_offset 256, first 4 and count 3, data[4..6] lands in words
    // 260 to 262, and that range is marked.
    memcpy(&words[m->data_offset + first], &m->data[first], (u64)count * 4);
    gpu_staged_buffer_mark_dirty(system->material_data, m->data_offset + first, count);
}

bool particle_pool_gpu_create(ParticleSystem* system, u64 material, const ParticlePoolPrograms* programs,
                              u32 allow_readback) {
    ParticleMaterial* m = particle_material_get(system, material);
    if (!m || m->gpu) return false;
    GpuStagedBuffer* data = material_data(system);
    u32 token = GPU_STAGED_NONE;
    // The allocation is tried only when the shared buffer has CPU memory. The token identifies the
    // range when it is freed, while the offset is what the shaders use to find it.
    u32 data_offset = gpu_staged_buffer_ptr(data) ? gpu_staged_buffer_alloc(data, m->data_size, &token) : GPU_STAGED_NONE;
    if (data_offset == GPU_STAGED_NONE) {
        QV_LOG_ERROR(PARTICLE_TAG, "particle_pool_gpu_create: no room for % parameter words in the material buffer",
                     m->data_size);
        return false;
    }
    ParticlePoolGpu* g = arena_push_type(m->arena, ParticlePoolGpu);
    memset(g, 0, sizeof *g);
    g->programs = *programs;
    // Held in 64 bits so that the size products below do not wrap before pool_buffer compares them
    // with the 32-bit limit.
    u64 n = m->max_particles;
    // A pool of 500 particles gets room for 500 origins, one of 100,000 gets 65,535. The upload
    // clamps to this same number.
    g->burst_capacity = m->max_particles < 65535 ? m->max_particles : 65535;
    g->particles = pool_buffer(n * m->particle_stride_u32 * 4, allow_readback, "particle: particles");
    g->alive[0] = pool_buffer(n * 4, allow_readback, "particle: alive a");
    g->alive[1] = pool_buffer(n * 4, allow_readback, "particle: alive b");
    g->visible = pool_buffer(n * 4, allow_readback, "particle: visible indices");
    g->merged = pool_buffer(n * 4, allow_readback, "particle: merged alive");
    g->dispatch_args = pool_buffer(16, allow_readback, "particle: dispatch args");
    g->draw_args = pool_buffer(16, allow_readback, "particle: draw indirect");
    g->emit_commands = pool_buffer(n * 8, allow_readback, "particle: emit commands");
    g->burst_origins = pool_buffer((u64)g->burst_capacity * PARTICLE_BURST_ORIGIN_WORDS * 4, allow_readback,
                                   "particle: burst origins");
    u32 slots = system->max_emitters_per_material;
    // The order follows ParticlePoolList, because the index also selects the list in list_slot and
    // in pool_lists. With 8 emitter slots the counters take 4 x 8 + 1 = 33 words.
    const u32 counts[3] = {m->max_particles, 4 * slots + 1, PARTICLE_PARAM_WORDS * slots};
    const char* labels[3] = {"particle: dead list", "particle: counters", "particle: emitter params"};
    bool ok = g->particles && g->alive[0] && g->alive[1] && g->visible && g->merged && g->dispatch_args &&
              g->draw_args && g->emit_commands && g->burst_origins;
    for (u32 i = 0; i < 3 && ok; i++) {
        GpuStagedBufferDesc d = {};
        d.type = GPU_BUFFER_STORAGE;
        d.stride = 4;
        // Equal count and maximum fix the list at its full size.
        d.count = d.max_count = counts[i];
        d.gpu_write = 1;
        d.label = labels[i];
        gpu_staged_buffer_create(&g->lists[i], &d);
        ok = gpu_staged_buffer_ptr(&g->lists[i]) != nullptr;
    }
    // The material has not been modified up to here, so undoing the buffers and the parameter
    // range leaves it working on its own lists.
    if (!ok) {
        QV_LOG_ERROR(PARTICLE_TAG, "particle_pool_gpu_create: the buffers of a pool of % particles cannot be made",
                     m->max_particles);
        pool_free_buffers(g);
        gpu_staged_buffer_free(data, token);
        return false;
    }
    m->data_offset = data_offset;
    m->data_alloc = token;
    // Written while m->params still points at the material's own copy, so the copy loop below
    // carries the offset into the staged parameters.
    for (u32 s = 0; s < m->slot_count; s++) m->params[PARTICLE_PARAM_WORDS * s + 29] = data_offset;
    for (u32 i = 0; i < 3; i++) {
        u32** slot = list_slot(m, i);
        // The old contents are copied first, then the old pointer is kept for destruction, and
        // only then is the material redirected. Marking the whole list makes the first flush
        // upload it in full.
        u32* staged = (u32*)gpu_staged_buffer_ptr(&g->lists[i]);
        memcpy(staged, *slot, (u64)counts[i] * 4);
        g->headless_lists[i] = *slot;
        *slot = staged;
        gpu_staged_buffer_mark_dirty(&g->lists[i], 0, counts[i]);
    }
    // Must precede the mark below, which does nothing while m->gpu is null.
    m->gpu = g;
    particle_pool_mark_material(system, m, 0, m->data_size);
    return true;
}

void particle_pool_gpu_destroy(ParticleSystem* system, u64 material) {
    ParticleMaterial* m = particle_material_get(system, material);
    if (!m || !m->gpu) return;
    ParticlePoolGpu* g = m->gpu;
    for (u32 i = 0; i < 3; i++) {
        u32** slot = list_slot(m, i);
        // The staged contents must be copied back before pool_free_buffers releases them;
        // otherwise the material would lose what was written since creation.
        memcpy(g->headless_lists[i], *slot, (u64)g->lists[i].ceiling * 4);
        *slot = g->headless_lists[i];
    }
    pool_free_buffers(g);
    if (m->data_alloc != GPU_STAGED_NONE && system->material_data) gpu_staged_buffer_free(system->material_data, m->data_alloc);
    m->data_alloc = GPU_STAGED_NONE;
    m->data_offset = 0;
    m->gpu = nullptr;
}

void particle_pool_mark(ParticleMaterial* m, u32 list, u32 first, u32 count) {
    if (m->gpu && count) gpu_staged_buffer_mark_dirty(&m->gpu->lists[list], first, count);
}

// Both counts are clamped to what the buffers were sized for: 1,200 commands for a pool of 1,000
// particles upload 1,000, or 8,000 bytes. The 32-bit byte counts cannot wrap, because creation
// refused any buffer beyond that range.
void particle_pool_gpu_upload_emission(ParticleSystem* system, u64 material, const ParticleFrameEmission* emission) {
    ParticleMaterial* m = particle_material_get(system, material);
    if (!m || !m->gpu || !emission) return;
    ParticlePoolGpu* g = m->gpu;
    u32 commands = emission->command_count < m->max_particles ? emission->command_count : m->max_particles;
    u32 origins = emission->origin_count < g->burst_capacity ? emission->origin_count : g->burst_capacity;
    if (commands) gpu_update_buffer(g->emit_commands, emission->commands, commands * 8);
    if (origins) gpu_update_buffer(g->burst_origins, emission->origins, origins * PARTICLE_BURST_ORIGIN_WORDS * 4);
}

// A buffer's position in its list becomes its binding index, so the order at each call has to
// match what the shader declares. A zero texture adds no texture binding.
static void bind(std::initializer_list<GpuBuffer> srv, std::initializer_list<GpuBuffer> uav, GpuTexture texture = 0) {
    GpuComputeBindings b = {};
    for (GpuBuffer s : srv) b.srv_buffers[b.srv_buffer_count++] = gpu_handle32(s);
    for (GpuBuffer u : uav) b.uav_buffers[b.uav_buffer_count++] = gpu_handle32(u);
    if (texture) b.textures[b.texture_count++] = gpu_handle32(texture);
    gpu_apply_compute_bindings(&b);
}

// Puts buffers into the state for shader writes. Passes call this and reads() before their
// dispatch so that earlier GPU work on the same buffers is ordered ahead of it.
static void writes(std::initializer_list<GpuBuffer> bufs) {
    for (GpuBuffer b : bufs) gpu_buffer_barrier(b, GPU_USE_STORAGE_WRITE);
}

static void reads(std::initializer_list<GpuBuffer> bufs) {
    for (GpuBuffer b : bufs) gpu_buffer_barrier(b, GPU_USE_SHADER_READ);
}

// The lists every pass names.
struct PoolLists {
    GpuBuffer ep, dead, counters, current, next;
};
// Current and next are resolved from alive_flip at the time of the call, so a result taken before
// simulation has them the wrong way round afterwards. The step uses only the counters from its
// copy after that point.
static PoolLists pool_lists(ParticlePoolGpu* g) {
    return {gpu_staged_buffer_handle(&g->lists[PARTICLE_POOL_PARAMS]),
            gpu_staged_buffer_handle(&g->lists[PARTICLE_POOL_DEAD_LIST]),
            gpu_staged_buffer_handle(&g->lists[PARTICLE_POOL_COUNTERS]), g->alive[g->alive_flip],
            g->alive[1 - g->alive_flip]};
}

// Needs a device half, which it does not check. One group is enough to gather the list and write
// the indirect arguments that both simulation and culling dispatch with, so it has to run before
// them.
void particle_pool_gpu_kickoff(ParticleMaterial* m) {
    ParticlePoolGpu* g = m->gpu;
    PoolLists l = pool_lists(g);
    reads({l.ep, l.current});
    writes({l.counters, g->merged, g->dispatch_args});
    gpu_apply_compute_pipeline(g->programs.kickoff);
    bind({l.ep, l.current}, {l.counters, g->merged, g->dispatch_args});
    u32 block[4] = {m->slot_count, 0, 0, 0};
    gpu_apply_compute_uniforms(0, block, sizeof block);
    gpu_dispatch(1, 1, 1);
    gpu_buffer_barrier(g->dispatch_args, GPU_USE_INDIRECT_ARGUMENTS);
    reads({g->merged});
}

void particle_pool_gpu_simulate(ParticleSystem* system, ParticleMaterial* m, const ParticlePoolFrame* frame,
                                const Frustum* frustum) {
    ParticlePoolGpu* g = m->gpu;
    // Returning before the flip keeps the current alive list current; swapping without a
    // simulation would select a list that this frame did not write.
    if (!g->programs.sim) return;
    PoolLists l = pool_lists(g);
    ParticleSimParams sp = {};
    memcpy(sp.sim_view_proj, frame->camera.view_proj, 64);
    particle_camera_axes(frame->camera.rot, sp.sim_camera_right, sp.sim_camera_up);
    sp.sim_delta_time = frame->dt;
    // 96 bytes are six planes of four floats.
    memcpy(sp.sim_frustum_planes, frustum->planes, 96);
    const ParticleFloorDesc* fl = &system->floor;
    sp.sim_floor_rect[0] = fl->rect_min_x;
    sp.sim_floor_rect[1] = fl->rect_min_z;
    sp.sim_floor_rect[2] = fl->rect_max_x;
    sp.sim_floor_rect[3] = fl->rect_max_z;
    sp.sim_floor_plane_y = fl->plane_y;
    sp.sim_floor_height_min = fl->height_min;
    // The shader gets the span instead of the maximum: heights from -2 to 6 give a minimum of -2
    // and a range of 8.
    sp.sim_floor_height_range = fl->height_max - fl->height_min;
    sp.sim_floor_mode = system->floor_mode;
    // Outside height-map mode a zero texture fills the binding. If the system has no GPU state the
    // handle is 0 and bind() leaves the texture out.
    GpuTexture height = system->floor_mode == PARTICLE_FLOOR_HEIGHT_MAP ? fl->height_texture
                        : system->gpu                                   ? system->gpu->zero_height
                                                                        : 0;
    GpuBuffer materials = particle_material_data_handle(system);
    reads({l.ep, materials, g->burst_origins});
    writes({g->particles, l.next, l.dead, l.counters});
    gpu_apply_compute_pipeline(g->programs.sim);
    bind({l.ep, g->merged, g->dispatch_args, materials, g->burst_origins},
         {g->particles, l.next, l.dead, l.counters}, height);
    gpu_apply_compute_uniforms(0, &sp, sizeof sp);
    // A program that declares a root constant gets the block's offset there too (what the
    // emitters' word 29 holds); nothing is pushed to one that declares none.
    gpu_set_push_constants(&m->data_offset, sizeof m->data_offset);
    gpu_dispatch_indirect(g->dispatch_args, 0);
    // The list just written becomes the input of the next frame's emission and kickoff. The flip
    // goes 0, 1, 0 on successive simulations.
    g->alive_flip = 1 - g->alive_flip;
}

void particle_pool_gpu_step(ParticleSystem* system, u64 material, const ParticlePoolFrame* frame,
                            const Frustum* frustum) {
    ParticleMaterial* m = particle_material_get(system, material);
    if (!m || !m->gpu || m->slot_count == 0) return;
    ParticlePoolGpu* g = m->gpu;
    const ParticlePoolPrograms* p = &g->programs;
    // Uploads come before any dispatch, because the passes below read the parameters, counters and
    // dead list that the CPU has changed since the last step.
    for (GpuStagedBuffer& s : g->lists) gpu_staged_buffer_flush(&s);
    gpu_staged_buffer_flush(system->material_data);
    PoolLists l = pool_lists(g);

    if (m->emit_count && !p->emit) {
        // The flag lives in the device half, so the message appears once per pool rather than
        // every frame, and again only after the half is recreated.
        if (!g->emit_error_logged) {
            QV_LOG_ERROR(PARTICLE_TAG,
                         "particle_pool_gpu_step: % particles to emit and no emit program; emission skipped",
                         m->emit_count);
        }
        g->emit_error_logged = 1;
    } else if (m->emit_count) {
        reads({g->emit_commands, l.ep, g->burst_origins});
        // Emission writes into the current alive list, which kickoff then gathers, so new
        // particles are simulated in the frame that emits them.
        writes({g->particles, l.current, l.dead, l.counters});
        gpu_apply_compute_pipeline(p->emit);
        bind({g->emit_commands, l.ep, g->burst_origins}, {g->particles, l.current, l.dead, l.counters});
        // The exact count goes along because whole groups can cover more commands than there are.
        u32 block[4] = {m->emit_count, 0, 0, 0};
        gpu_apply_compute_uniforms(0, block, sizeof block);
        // Rounds up to groups of 64: 64 commands take one group, 65 take two.
        gpu_dispatch((m->emit_count + 63) / 64, 1, 1);
    }
    particle_pool_gpu_kickoff(m);
    particle_pool_gpu_simulate(system, m, frame, frustum);
    // Simulation leaves the particle records in the write state, and culling reads them.
    reads({g->particles});

    ParticleCullParams cp = {};
    memcpy(cp.cull_frustum_planes, frustum->planes, 96);
    cp.cull_use_frustum_culling = 1;
    cp.cull_particle_stride_u32 = m->particle_stride_u32;
    writes({l.counters, g->visible});
    gpu_apply_compute_pipeline(p->cull);
    // Culling walks the merged list from kickoff, not the alive list simulation has just written,
    // which is why the same indirect arguments fit both passes.
    bind({g->merged, g->dispatch_args, g->particles}, {l.counters, g->visible});
    gpu_apply_compute_uniforms(0, &cp, sizeof cp);
    gpu_dispatch_indirect(g->dispatch_args, 0);
    // Finish derives the draw arguments from the counters culling has just updated, so those
    // writes must be complete before it reads them.
    reads({l.counters});
    writes({g->draw_args});

    gpu_apply_compute_pipeline(p->finish);
    bind({l.counters}, {g->draw_args});
    gpu_dispatch(1, 1, 1);
    // Leaves the arguments ready for an indirect draw, and the visible list and particle records
    // ready for the shaders that draw them.
    gpu_buffer_barrier(g->draw_args, GPU_USE_INDIRECT_ARGUMENTS);
    reads({g->visible, g->particles});
}
