// Tests of the particle system's device half on lavapipe: the frame update's programs (emit,
// kickoff, the default simulation, cull, finish) against their CPU twin fed the same calls,
// compared as sorted multisets of particle records with the list invariants; and the default
// quads drawn standalone and in a renderer's transparent pass.
#include "engine/rendering/particle_system_gpu.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "compute_test_util.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/features/atmosphere.h"
#include "engine/rendering/features/clouds.h"
#include "engine/rendering/features/height_fog.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_sample_count.h"
#include "instances_test_util.h"
#include "particle_twin_test_util.h"
#include "support/test_log_capture.h"

// Declared outside the unnamed namespace because its definition is in another translation unit.
// Inside, this would name a different function, local to this file, and would not link.
GpuComputePipelineDesc* gpu_shader_default_cs_words(void);

namespace {

// Words of 32 bits in one particle record. All indexing of particle buffers below multiplies by
// it.
const u32 kStride = PARTICLE_DEFAULT_STRIDE_U32;

// A run of the comparison: the material's drag, a shift of every emitter's life variation, the
// floor (a height map over the plane when `height_texture` is set) and the colour stops over life
// (2, or 5 at uneven times, so that particles of every age lie between different stops); the
// simulation program when not the default material's (its word-by-word form).
struct Case {
    const char* name;
    // The shift is added to the life variation of every emitter but the second, which is the one
    // fed by counted bursts.
    f32 drag, life_variation_shift;
    GpuTexture height_texture;
    u32 color_stops;
    GpuComputePipelineDesc* sim;
};

// The height map's texels (red), exact in half floats, and its rectangle and range.
const f32 kHeights[16] = {0, 0.25f, 0.5f, 0.75f, 1, 0.75f, 0.5f, 0.25f, 0.5f, 0.5f, 0, 1, 0.25f, 0.75f, 1, 0};
const u32 kHeightSide = 4;

GpuTexture make_height_texture() {
    u16 halves[16];
    // The device samples these half floats while the twin reads `kHeights` directly, so a value
    // that changed in the conversion would make the two differ.
    for (u32 i = 0; i < 16; i++) halves[i] = gpu_float_to_half(kHeights[i]);
    GpuTextureMipsDesc d = {};
    d.format = GPU_TEXTURE_FORMAT_R16F;
    d.width = d.height = kHeightSide;
    d.data = halves;
    d.size = sizeof halves;
    d.label = "test: floor heights";
    return gpu_make_texture_mips(&d);
}

// The same material parameters on a system's material.
void set_parameters(ParticleSystem* s, u64 m, f32 drag, u32 color_stops) {
    particle_material_set_vec3(s, m, "gravity", 0, -9.8f, 0);
    particle_material_set_float(s, m, "drag", drag);
    particle_material_set_vec2(s, m, "size_range", 0.1f, 0.3f);
    particle_material_set_vec2(s, m, "size_random", 0.05f, 0.1f);
    particle_material_set_float(s, m, "size_link", 0.5f);
    particle_material_set_float(s, m, "size_ease", 2);
    // The count must agree with the stops written below: 2 takes the first branch, and any other
    // number gets the five of the second, so 5 is the only other value to pass.
    particle_material_set_uint(s, m, "color_over_life_count", color_stops);
    if (color_stops == 2) {
        particle_material_set_vec4_at(s, m, "color_over_life", 0, 1, 0.5f, 0, 1);
        particle_material_set_vec4_at(s, m, "color_over_life", 1, 0, 0.25f, 1, 0);
        // The argument order differs between the two setters: the vector one takes the index
        // before the values, the float one takes the value before the index.
        particle_material_set_float_at(s, m, "color_over_life_times", 0.2f, 0);
        particle_material_set_float_at(s, m, "color_over_life_times", 0.9f, 1);
    } else {
        // Uneven distances between the stops show an interpolation that divides by a fixed step
        // instead of by the distance between its two neighbours.
        const f32 times[5] = {0.05f, 0.15f, 0.4f, 0.55f, 0.95f};
        const f32 colors[5][4] = {{1, 0, 0, 1}, {0, 1, 0, 0.8f}, {0, 0, 1, 0.6f}, {1, 1, 0, 0.4f}, {0, 1, 1, 0}};
        for (u32 i = 0; i < 5; i++) {
            particle_material_set_vec4_at(s, m, "color_over_life", i, colors[i][0], colors[i][1], colors[i][2],
                                          colors[i][3]);
            particle_material_set_float_at(s, m, "color_over_life_times", times[i], i);
        }
    }
    particle_material_set_vec3(s, m, "plane_right", 1, 0, 0);
    particle_material_set_vec3(s, m, "plane_up", 0, 1, 0);
    particle_material_set_float(s, m, "velocity_align", 0.5f);
    particle_material_set_float(s, m, "velocity_stretch", 0.2f);
    particle_material_set_float(s, m, "spin", 1);
    particle_material_set_float(s, m, "spin_rand", 0.5f);
    particle_material_set_float(s, m, "angle_base", 0.3f);
    particle_material_set_float(s, m, "angle_rand", 0.2f);
    // Turns on collision with the floor that `World` sets; restitution and friction have no effect
    // to compare without it.
    particle_material_set_uint(s, m, "collide", 1);
    particle_material_set_float(s, m, "restitution", 0.5f);
    particle_material_set_float(s, m, "friction", 0.2f);
}

struct EmitterSetup {
    // The order of the fields is the order of the columns in the table of `World`, which is filled
    // by position.
    u32 shape, max_particles, even_spread;
    f32 rate, life, life_variation, radius, speed, extent0;
};

// A system with one shared material (its block after another's) and five emitters (one per shape
// family, one tiny one that runs out of free particles), built the same way headless and on the
// device.
struct World {
    ParticleSystem* sys = nullptr;
    u64 material = 0;
    // Used by position in `calls`, in the order of the table. A destroyed emitter keeps its place
    // here, so later indices do not move.
    std::vector<u64> emitters;
    // Both worlds go through the same calls in the same order, so slots, ranges and random
    // sequences start out equal. Anything added here must not depend on `gpu` beyond the system's
    // creation.
    World(u32 gpu, const Case& c) {
        ParticleSystemInitDesc d = {};
        d.max_emitters_per_material = 8;
        d.gpu = gpu;
        sys = particle_system_create(&d);
        ParticleMaterialDesc md = particle_material_default_desc();
        // Set before either material is made, so the one in front uses the same simulation
        // program.
        if (c.sim) md.sim = c.sim;
        // A block of zeros ahead of the compared material's: a program that read the wrong block
        // would see no gravity, drag or colours.
        md.max_particles = 16;
        particle_material_create(sys, &md);
        md.max_particles = 512;
        material = particle_material_create(sys, &md);
        set_parameters(sys, material, c.drag, c.color_stops);
        // Describes a plane at -0.5 together with a height map's rectangle and range. Without a
        // texture only the plane counts, and the comparison asserts which of the two modes
        // resulted.
        ParticleFloorDesc floor = {};
        floor.plane_y = -0.5f;
        floor.height_texture = c.height_texture;
        floor.rect_min_x = floor.rect_min_z = -2;
        floor.rect_max_x = floor.rect_max_z = 2;
        floor.height_min = -1;
        floor.height_max = 0.5f;
        particle_system_set_floor(sys, &floor);
        // The ranges take 128 + 128 + 128 + 64 + 8 = 456 of the material's 512 particles, which
        // leaves 56 for the emitter of 48 added later. The box emits 200 a second, over 6 a frame,
        // into a range of 8, so it soon has to refuse some.
        const EmitterSetup setups[] = {
            {PARTICLE_SHAPE_SPHERE, 128, 0, 200, 1.0f, 0.4f, 0.5f, 2, 0},
            {PARTICLE_SHAPE_CIRCLE, 128, 1, 0, 0.6f, -0.5f, 1.0f, 1, 0},
            {PARTICLE_SHAPE_CONE, 128, 0, 90, 0.5f, 0, 0.3f, 3, 0.5f},
            {PARTICLE_SHAPE_FAN, 64, 1, 0, 0.7f, 0.2f, 0.2f, 2, 0.8f},
            {PARTICLE_SHAPE_BOX, 8, 0, 200, 1.0f, 0, 0, 0, 0.5f},
        };
        for (const EmitterSetup& e : setups) {
            ParticleEmitterDesc ed = {};
            ed.material = material;
            ed.shape = e.shape;
            ed.max_particles = e.max_particles;
            ed.even_spread = e.even_spread;
            ed.rate = e.rate;
            ed.life = e.life;
            // The burst emitter keeps its own, so that none of its particles dies at birth.
            ed.life_variation = e.life_variation + (emitters.size() == 1 ? 0 : c.life_variation_shift);
            ed.radius = e.radius;
            ed.thickness = 0.5f;
            ed.speed = e.speed;
            ed.speed_random = 0.5f;
            ed.extent[0] = ed.extent[1] = ed.extent[2] = e.extent0;
            ed.velocity_random[0] = 0.5f;
            ed.velocity[1] = 1;
            ed.rotation[0] = 0.3826834f;  // a quarter turn about x
            ed.rotation[3] = 0.9238795f;
            ed.color[0] = ed.color[3] = 1;
            ed.offset[0] = 0.1f;
            ed.offset[3] = 0.2f;
            ed.offset_y_max = 0.6f;
            emitters.push_back(particle_emitter_create(sys, &ed));
        }
    }
    ~World() { particle_system_destroy(sys); }
    // What both worlds are told in frame f.
    void calls(u32 f) {
        const f32 at[3] = {0.5f, 0, 0};
        // Bursts in frames 0, 4, 8 and so on, growing by one each time: 2, 3, 4 up to 10 in frame
        // 32. The comparison adds up the same series.
        if (f % 4 == 0) particle_emitter_burst(sys, emitters[1], 2 + f / 4, at, 0);
        if (f == 3) {
            ParticleBurstDesc b = {};
            b.count = 12;
            b.position[1] = 1;
            b.scale = 1.5f;
            b.shape_scale = 2;
            b.speed_scale = 0.5f;
            b.size_scale = 2;
            b.height_scale = 3;
            b.color[1] = b.color[3] = 1;
            // Longer than one frame of 1/30 s, so the burst has to wait as a pending one and be
            // ticked.
            b.delay = 0.05f;
            particle_emitter_burst_desc(sys, emitters[3], &b);
        }
        if (f == 9) particle_emitter_emit(sys, emitters[3], 20);
        // Moves an emitter that already has live particles, whose records must stay equal in both
        // worlds.
        if (f == 14) particle_emitter_set_position(sys, emitters[0], 0, 1, 0);
        // Its particles live on in a range that no longer has an emitter, which is the state the
        // later creation checks.
        if (f == 20) particle_emitter_destroy(sys, emitters[2]);
        // Fits the destroyed emitter's range, which must stay held while its particles may live.
        if (f == 30) {
            ParticleEmitterDesc ed = {};
            ed.material = material;
            ed.max_particles = 48;
            ed.rate = 300;
            ed.life = 0.5f;
            emitters.push_back(particle_emitter_create(sys, &ed));
        }
    }
};

// The device lists a test compares, copied into buffers it can read back.
struct Readback {
    GpuBuffer particles, alive, dead, counters, visible, dispatch, draw;
    // Four words for each emitter slot and one more, word 0, which holds the number of visible
    // particles.
    u32 n, counter_words;
    Readback(u32 n_, u32 slots) : n(n_), counter_words(4 * slots + 1) {
        particles = test_storage_buffer(nullptr, n * kStride * 4, "test: particles");
        alive = test_storage_buffer(nullptr, n * 4, "test: alive");
        dead = test_storage_buffer(nullptr, n * 4, "test: dead");
        counters = test_storage_buffer(nullptr, counter_words * 4, "test: counters");
        visible = test_storage_buffer(nullptr, n * 4, "test: visible");
        dispatch = test_storage_buffer(nullptr, 16, "test: dispatch");
        draw = test_storage_buffer(nullptr, 16, "test: draw");
    }
    ~Readback() {
        for (GpuBuffer b : {particles, alive, dead, counters, visible, dispatch, draw}) gpu_destroy_buffer(b);
    }
    // Must be recorded inside a frame, after the update whose result is wanted. The live list
    // alternates between two buffers, so the current one is chosen by `alive_flip` at the time of
    // the call.
    void copy(ParticlePoolGpu* g) {
        gpu_copy_buffer(particles, 0, g->particles, 0, n * kStride * 4);
        gpu_copy_buffer(alive, 0, g->alive[g->alive_flip], 0, n * 4);
        gpu_copy_buffer(dead, 0, gpu_staged_buffer_handle(&g->lists[PARTICLE_POOL_DEAD_LIST]), 0, n * 4);
        gpu_copy_buffer(counters, 0, gpu_staged_buffer_handle(&g->lists[PARTICLE_POOL_COUNTERS]), 0, counter_words * 4);
        gpu_copy_buffer(visible, 0, g->visible, 0, n * 4);
        gpu_copy_buffer(dispatch, 0, g->dispatch_args, 0, 16);
        gpu_copy_buffer(draw, 0, g->draw_args, 0, 16);
        // The reads are queued only after the copies, or they would fetch what the buffers held
        // before.
        for (GpuBuffer b : {particles, alive, dead, counters, visible, dispatch, draw}) gpu_queue_buffer_read(b);
    }
    static std::vector<u32> words(GpuBuffer b, u32 count) {
        // Valid only after the frame with the queued read has finished; the callers wait for the
        // device to be idle first.
        std::vector<u32> out(count);
        EXPECT_NE(gpu_get_buffer_read(b, 0, out.data(), count * 4), 0u);
        return out;
    }
};

// The frame update's steps on the headless world, run by the twin.
void twin_update(World* w, ParticleTwinLists* t, const ParticleTwinFrame* tf, Arena* scratch) {
    ParticleSystem* s = w->sys;
    // Four of the first five emitters are never destroyed, so in this comparison the branch is
    // taken in every frame.
    if (s->emitters.count) {
        // Ticked before the accounting, so a burst whose delay ends in this frame is counted in
        // this frame.
        particle_system_tick_pending_bursts(s, tf->dt);
        ParticleMaterial* m = particle_material_get(s, w->material);
        m->emit_count = 0;
        // The accounting takes its commands from this arena. They are used up within this call, so
        // the memory can be reused in the next frame.
        arena_reset(scratch);
        ParticleFrameEmission e = {};
        if (m->slot_count) particle_material_account(s, w->material, tf->dt, scratch, &e);
        particle_system_compact_bursts(s);
        // Asked after the accounting, so that what was emitted this frame can count as a reason to
        // run.
        if (!particle_material_is_idle(m)) {
            // The free list and the counters are the material's own arrays, shared between the
            // accounting and the twin's steps, and so are hooked up again before the steps run.
            t->b.dead_list = m->dead_list;
            t->b.counters = m->counters;
            if (e.command_count) particle_twin_emit(m, &e, &t->b);
            // Each step reads lists the one before it wrote: new particles join, the survivors are
            // simulated, the visible ones are picked out of them and the draw is sized last.
            particle_twin_kickoff(m, &t->b);
            particle_twin_simulate(m, &e, tf, &t->b);
            particle_twin_cull(m, tf, &t->b);
            particle_twin_finish(&t->b);
            // Counts down the time that particles may still live, and only once that is used up
            // the extra frames. A frame takes from one of the two, never from both.
            if (m->sim_time_left > 0) {
                m->sim_time_left -= tf->dt;
            } else if (m->keep_frames > 0) {
                m->keep_frames--;
            }
        }
    }
    // Outside the branch above, since the ranges of destroyed emitters must come back even when no
    // emitter is left.
    particle_system_tick_retired(s, tf->dt);
}

using Record = std::vector<u32>;

// The records of every particle in `indices`, sorted by slot, emit word and life left.
std::vector<Record> records(const u32* particles, const std::vector<u32>& indices) {
    std::vector<Record> out;
    for (u32 i : indices) out.emplace_back(particles + (size_t)i * kStride, particles + (size_t)(i + 1) * kStride);
    // The device may append particles in any order, so position in a list means nothing. Sorting
    // both sides by the same key lets them be compared one by one.
    std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
        if (a[6] != b[6]) return a[6] < b[6];
        if (a[7] != b[7]) return a[7] < b[7];
        // The word holds the bits of a float. Compared as integers, negative values would sort the
        // wrong way round.
        return as_f32(a[3]) < as_f32(b[3]);
    });
    return out;
}

// Words of a default record that are not f32: slot, emit word, colour.
bool integer_word(u32 w) {
    // The slot and the emit word must match exactly. The colour is listed here too, but its
    // comparison handles it before this is asked.
    return w == 6 || w == 7 || w == 11;
}

void expect_records_match(const std::vector<Record>& gpu, const std::vector<Record>& twin, const char* what) {
    // Fatal, because the loop below indexes both lists by the same `i`.
    ASSERT_EQ(gpu.size(), twin.size()) << what;
    for (size_t i = 0; i < gpu.size(); i++) {
        for (u32 w = 0; w < kStride; w++) {
            const u32 g = gpu[i][w], c = twin[i][w];
            // Equal bits are accepted first. This also lets equal infinities pass, whose
            // difference would be NaN and fail any tolerance.
            if (g == c) continue;
            if (w == 11) {
                for (u32 k = 0; k < 4; k++) {
                    // The colour is four bytes packed in a word, and rounding may differ by one
                    // step. The channels are compared apart, since a difference of 1 in the top
                    // byte is a huge difference in the whole word.
                    EXPECT_LE(abs((i32)((g >> (8 * k)) & 0xFF) - (i32)((c >> (8 * k)) & 0xFF)), 1)
                        << what << " record " << i << " colour channel " << k;
                }
                continue;
            }
            ASSERT_FALSE(integer_word(w)) << what << " record " << i << " word " << w;
            const f32 gf = as_f32(g), cf = as_f32(c);
            // The tolerance is absolute near zero and relative for larger values: 0.002 at 0, 0.02
            // at 9.
            EXPECT_NEAR(gf, cf, 2e-3f * (1 + fabsf(cf))) << what << " record " << i << " word " << w;
        }
    }
}

std::vector<u32> slice(const u32* v, u32 first, u32 count) {
    return std::vector<u32>(v + first, v + first + count);
}
std::vector<u32> slice(const std::vector<u32>& v, u32 first, u32 count) {
    return slice(v.data(), first, count);
}

}  // namespace

namespace {

// Both worlds told the same calls frame after frame: the device's lists and records against the
// twin's, with the invariants.
void compare_with_twin(const Case& c) {
    World gpu_world(1, c), twin_world(0, c);
    ParticleSystem* sys = gpu_world.sys;
    ParticleMaterial* mat = particle_material_get(sys, gpu_world.material);
    // Without its programs the device side would do nothing, and the loop would compare empty
    // lists; these checks stop that early.
    ASSERT_NE(mat->gpu, nullptr);
    ASSERT_TRUE(mat->gpu->programs.emit && mat->gpu->programs.sim);
    ASSERT_NE(mat->gpu->variants[0].pipeline, 0u);
    const u32 n = mat->max_particles, slots = sys->max_emitters_per_material;
    Readback rb(n, slots);
    ParticleTwinLists twin(n, kStride);
    Arena* scratch = ARENA_CREATE(16 << 20, 64 << 10);

    ParticleFrameDesc frame = {};
    // 36 frames of 1/30 s make 1.2 s, so particles of every emitter are born, and many die, within
    // the run.
    frame.dt = 1.0f / 30.0f;
    CameraDesc cd = {};
    cd.position[2] = 3;
    camera_init(&frame.camera, &cd);
    camera_update(&frame.camera, 64, 64);
    ParticleTwinFrame tf = {};
    tf.dt = frame.dt;
    // The device derives the camera's axes and planes from `frame` on its own; the twin takes them
    // ready-made and has to be given the same ones.
    particle_camera_axes(frame.camera.rot, tf.camera_right, tf.camera_up);
    Frustum fr;
    camera_frustum(&frame.camera, &fr);
    memcpy(tf.frustum, fr.planes, sizeof tf.frustum);
    const ParticleFloorDesc& fl = twin_world.sys->floor;
    tf.floor_mode = twin_world.sys->floor_mode;
    ASSERT_EQ(tf.floor_mode, c.height_texture ? 2u : 1u);
    tf.floor_plane_y = fl.plane_y;
    tf.floor_rect[0] = fl.rect_min_x, tf.floor_rect[1] = fl.rect_min_z;
    tf.floor_rect[2] = fl.rect_max_x, tf.floor_rect[3] = fl.rect_max_z;
    tf.floor_height_min = fl.height_min;
    // The map spans from -1 to 0.5, so its range is 1.5.
    tf.floor_height_range = fl.height_max - fl.height_min;
    tf.floor_heights = kHeights;
    tf.floor_width = tf.floor_height = kHeightSide;

    // Slot, range and size of every emitter, kept past destruction.
    struct Slice {
        // Copied out at creation, because the emitter's record can no longer be asked once it is
        // destroyed while its particles still fill the range.
        u32 counter_base, first, count;
    };
    std::vector<Slice> slices;
    for (u64 e : gpu_world.emitters) {
        const ParticleEmitter* pe = particle_emitter_get(sys, e);
        slices.push_back({pe->counter_base, pe->pool_first, pe->max_particles});
    }
    // These three totals show at the end that the run really met a full range, partial culling and
    // bursts. Without them the comparison could pass without having tested any of it.
    u32 refused = 0, visible_frames = 0, burst_particles = 0;
    for (u32 f = 0; f < 36; f++) {
        SCOPED_TRACE(::testing::Message() << "frame " << f);
        gpu_world.calls(f);
        twin_world.calls(f);
        // True in frame 30 only, when `calls` has added an emitter.
        if (slices.size() < gpu_world.emitters.size()) {
            const ParticleEmitter* pe = particle_emitter_get(sys, gpu_world.emitters.back());
            // Index 2 is the emitter destroyed in frame 20. The test accepts only a range behind
            // its end, so particles that may still live there are not overwritten.
            ASSERT_GE(pe->pool_first, slices[2].first + slices[2].count) << "a held range was handed out";
            slices.push_back({pe->counter_base, pe->pool_first, pe->max_particles});
        }
        gpu_begin_frame();
        particle_system_update(sys, &frame);
        gpu_end_frame();
        twin_update(&twin_world, &twin, &tf, scratch);
        // A frame of its own for the copies: the update is submitted by then, and `alive_flip`
        // names the list it left behind.
        gpu_begin_frame();
        rb.copy(mat->gpu);
        gpu_end_frame();
        gpu_wait_idle();

        const u32* tc = twin.b.counters;
        std::vector<u32> counters = Readback::words(rb.counters, rb.counter_words);
        // Compared exactly, refusals included, as everything below trusts these counts to slice
        // the lists.
        ASSERT_EQ(counters, std::vector<u32>(tc, tc + rb.counter_words));
        ASSERT_EQ(mat->gpu->alive_flip, twin.b.alive_flip);
        std::vector<u32> dispatch = Readback::words(rb.dispatch, 4), draw = Readback::words(rb.draw, 4);
        EXPECT_EQ(dispatch, std::vector<u32>(twin.b.dispatch_args, twin.b.dispatch_args + 4));
        EXPECT_EQ(draw, std::vector<u32>(twin.b.draw_args, twin.b.draw_args + 4));
        // `draw[0]` is the vertex count that the draw takes from its buffer, two triangles for
        // each quad.
        EXPECT_EQ(draw[0], 6 * counters[0]) << "six vertices per visible particle";

        std::vector<u32> particles = Readback::words(rb.particles, n * kStride);
        std::vector<u32> alive = Readback::words(rb.alive, n), dead = Readback::words(rb.dead, n);
        std::vector<u32> visible = Readback::words(rb.visible, n);
        for (const Slice& s : slices) {
            // Within an emitter's four counters, the second is its free particles, the third its
            // live ones and the fourth those it could not emit.
            const u32 free = counters[s.counter_base + 1], live = counters[s.counter_base + 2];
            EXPECT_EQ(free + live, s.count) << "every particle of a range is free or alive";
            // Within an emitter's range, only the first `free` entries of the dead list and the
            // first `live` of the live list mean anything; what follows is left from earlier
            // frames.
            std::vector<u32> held = slice(dead, s.first, free), live_idx = slice(alive, s.first, live);
            held.insert(held.end(), live_idx.begin(), live_idx.end());
            std::sort(held.begin(), held.end());
            // Free and live indices together, sorted, must be the range itself without a gap or a
            // repeat: a range of 8 starting at 448 has to give 448 to 455. This catches an index
            // that was lost as well as one handed out twice.
            for (u32 i = 0; i < held.size(); i++) ASSERT_EQ(held[i], s.first + i) << "each index held once";
            expect_records_match(records(particles.data(), live_idx),
                                 records(twin.particles.data(), slice(twin.b.alive[twin.b.alive_flip], s.first, live)),
                                 "live");
            refused += counters[s.counter_base + 3];
        }
        expect_records_match(records(particles.data(), slice(visible, 0, counters[0])),
                             records(twin.particles.data(), slice(twin.visible, 0, counters[0])), "visible");
        // Counts the frames in which some live particles were visible and some were not. The
        // fourth dispatch word serves as the number of particles that were simulated.
        visible_frames += counters[0] > 0 && counters[0] < dispatch[3] ? 1 : 0;
        // Particles born this frame from bursts: exactly what the bursts asked for.
        for (u32 i = 0; i < counters[slices[1].counter_base + 2]; i++) {
            const u32* r = &particles[(size_t)alive[slices[1].first + i] * kStride];
            // Word 4 is the whole life and word 3 what is left of it. They differ by exactly one
            // step only in the frame of birth, so each particle is counted once over the run.
            if ((r[7] >> 16) && fabsf(as_f32(r[4]) - as_f32(r[3]) - frame.dt) < 1e-4f) burst_particles++;
        }
    }
    EXPECT_GT(refused, 0u) << "the tiny emitter ran out of free particles";
    EXPECT_GT(visible_frames, 10u) << "some particles were culled, some drawn";
    u32 asked = 0;
    // Repeats the series from `calls`: 2 + 3 + ... + 10 = 54.
    for (u32 f = 0; f < 36; f += 4) asked += 2 + f / 4;
    EXPECT_EQ(burst_particles, asked) << "each burst emitted exactly its count";
    arena_destroy(scratch);
}

}  // namespace

using ParticleSystemDevice = GpuValidatedDeviceTest;

TEST_F(ParticleSystemDevice, the_programs_equal_their_twin_as_multisets_frame_after_frame) {
    // Shared by the cases that need it and destroyed after the last one, when the worlds that
    // refer to it are gone.
    GpuTexture heights = make_height_texture();
    ASSERT_NE(heights, 0u);
    const Case cases[] = {
        {"drag 0.9 over a plane", 0.9f, 0, 0, 2, nullptr},
        {"drag 0, negative life variations, a height map, five colour stops", 0, -1.5f, heights, 5, nullptr},
        {"the word-by-word simulation, drag 0.9, a height map", 0.9f, 0, heights, 5, gpu_shader_default_cs_words()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        compare_with_twin(c);
        // A fatal failure ends only the helper, so the loop has to ask for it, or the next case
        // would run on top of a broken one.
        if (HasFatalFailure()) break;
    }
    gpu_destroy_texture(heights);
}

namespace {

// An emitter with a material of its own: red particles of half-width `size`, at rest, living long.
ParticleEmitterDesc still_red_desc(f32 size) {
    // Without a material named here, the emitter gets its own. Speed is left at zero and a drag of
    // 1 keeps the velocity as it is, so the particle stays where it was put.
    ParticleEmitterDesc d = {};
    d.max_particles = 16;
    d.life = 30;
    d.size[0] = d.size[1] = size;
    d.drag = 1;
    d.color[0] = d.color[3] = 1;
    return d;
}

// Whether the pixel at (x, y) of an RGBA image is red within `tolerance`, or the clear colour.
bool is_red(const std::vector<f32>& px, u32 x, u32 y, f32 tolerance) {
    const f32* p = &px[(y * kSide + x) * 4];
    return fabsf(p[0] - 1) < tolerance && fabsf(p[1]) < tolerance && fabsf(p[2]) < tolerance;
}
bool is_clear(const std::vector<f32>& px, u32 x, u32 y, const f32 linear[3]) {
    // The pixels hold linear values, so the clear colour must be converted from sRGB before it is
    // passed in.
    const f32* p = &px[(y * kSide + x) * 4];
    return fabsf(p[0] - linear[0]) < 2e-3f && fabsf(p[1] - linear[1]) < 2e-3f && fabsf(p[2] - linear[2]) < 2e-3f;
}

// Pixels of a soft disc of half-width 0.5 at the origin seen from (0, 0, 4) with a 60 degree view:
// 13.9 pixels a unit, so opaque within 4 pixels of the centre and nothing past 7.
void expect_disc_at_centre(const std::vector<f32>& px, const f32 clear_linear[3]) {
    u32 red = 0, clear = 0;
    for (u32 y = 0; y < kSide; y++) {
        for (u32 x = 0; x < kSide; x++) {
            // Measured from the pixel's centre, hence the half added to each coordinate.
            const f32 dx = (f32)x + 0.5f - kSide / 2.0f, dy = (f32)y + 0.5f - kSide / 2.0f,
                      d = sqrtf(dx * dx + dy * dy);
            // The limits of 3 and 8 leave a margin of a pixel on each side of the soft rim, whose
            // partly covered pixels are not checked.
            if (d < 3) {
                EXPECT_TRUE(is_red(px, x, y, 0.02f)) << x << "," << y;
                red++;
            } else if (d > 8) {
                EXPECT_TRUE(is_clear(px, x, y, clear_linear)) << x << "," << y;
                clear++;
            }
        }
    }
    // The counts make sure that both branches were really taken. About 28 pixels lie within a
    // distance of 3.
    EXPECT_GT(red, 20u);
    EXPECT_GT(clear, 3000u);
}

}  // namespace

TEST_F(ParticleSystemDevice, standalone_frames_draw_the_particle_as_a_disc_or_its_albedo_and_read_its_counters) {
    // The bytes are stored lowest first, so this is red 0, green 255, blue 0 and alpha 255.
    const u32 green = 0xFF00FF00u;
    GpuTexture albedo = gpu_make_texture_rgba8(1, 1, &green, 0);
    GpuRenderTarget target = renderer_test_float_output(kSide, kSide, "test: particles", 0, 1);
    const f32 grey = material_srgb_to_linear(0.5f), clear_linear[3] = {grey, grey, grey};
    // The first round has no texture and expects the built-in disc, the second has one and expects
    // a full quad. Both draw to the same target, which each round clears again.
    for (GpuTexture texture : {(GpuTexture)0, albedo}) {
        SCOPED_TRACE(texture ? "albedo" : "soft disc");
        ParticleSystemInitDesc sd = {};
        sd.gpu = 1;
        sd.target = target;
        ParticleSystem* sys = particle_system_create(&sd);
        ParticleEmitterDesc ed = still_red_desc(0.5f);
        ed.albedo = texture;
        if (texture) ed.color[1] = 1;  // the texel times the particle colour: green
        u64 e = particle_emitter_create(sys, &ed);
        const f32 origin[3] = {0, 0, 0};
        particle_emitter_burst(sys, e, 1, origin, 0);
        ParticleFrameDesc frame = particle_test_standalone_frame(kSide);
        for (u32 f = 0; f < 2; f++) {
            gpu_begin_frame();
            particle_system_render(sys, &frame);
            // Asked for inside the second frame, after its update was recorded; the result can be
            // fetched only once the device is idle.
            if (f == 1) particle_emitter_read_counters(sys, e);
            gpu_end_frame();
        }
        gpu_wait_idle();
        u32 counters[4] = {};
        ASSERT_TRUE(particle_debug_counters_get(sys, counters));
        EXPECT_EQ(counters[0], 1u) << "merged this frame";
        // The range has 16 particles and one of them is alive.
        EXPECT_EQ(counters[1], 15u) << "free";
        EXPECT_EQ(counters[2], 1u) << "alive";
        EXPECT_EQ(counters[3], 0u) << "refused";
        std::vector<f32> px = read_half_texels(gpu_get_render_target_color(target, 0), 4);
        if (!texture) {
            expect_disc_at_centre(px, clear_linear);
        } else {
            // The quad's corners, outside the disc, show the texture; beyond the quad the clear colour.
            for (u32 y : {26u, 32u, 38u}) {
                // The quad reaches about 6.9 pixels from the centre at 32, so 26 and 38 are still
                // inside it. At its corners, though, the distance is about 7.8, where a disc would
                // already show the clear colour.
                for (u32 x : {26u, 32u, 38u}) {
                    const f32* p = &px[(y * kSide + x) * 4];
                    EXPECT_NEAR(p[0], 0, 0.02f) << x << "," << y;
                    EXPECT_NEAR(p[1], 1, 0.02f) << x << "," << y;
                }
            }
            EXPECT_TRUE(is_clear(px, 20, 20, clear_linear));
        }

        // Loading the contents keeps what was drawn; a system without emitters draws nothing.
        frame.keep_contents = 1;
        // The particle's only emitter goes before the frame, so nothing may be added to the kept
        // image.
        particle_emitter_destroy(sys, e);
        gpu_begin_frame();
        particle_system_render(sys, &frame);
        gpu_end_frame();
        gpu_wait_idle();
        // Exact equality of all texels: the frame must neither clear, draw, nor change the values
        // by loading and storing them.
        EXPECT_EQ(read_half_texels(gpu_get_render_target_color(target, 0), 4), px);
        particle_system_destroy(sys);
    }
    gpu_destroy_render_target(target);
    gpu_destroy_texture(albedo);
}

namespace {

struct ParticleSystemDrawn : DrawnSceneFixture {
    ParticleSystem* sys = nullptr;
    void SetUp() override {
        DrawnSceneFixture::SetUp();
        ParticleSystemInitDesc d = {};
        d.renderer = r;
        sys = particle_system_create(&d);
        // Attaching is what makes the renderer draw the particles in its transparent pass; the
        // simulation still has to be run by the caller, as `frames` does.
        ASSERT_NE(particle_system_attach_to_renderer(sys, r), 0u);
    }
    void TearDown() override {
        // Null when the set-up stopped before the system was made. Otherwise it is detached first,
        // so the renderer holds no reference to it, and destroyed before the renderer goes.
        if (sys) {
            particle_system_detach_from_renderer(sys, r);
            particle_system_destroy(sys);
        }
        DrawnSceneFixture::TearDown();
    }
    // Waits for every pipeline the material simulates and draws with (they compile in the
    // background with a renderer).
    void wait_ready(const ParticleMaterial* m) {
        // Forms the material does not have are 0 and are passed over. The assertions end only this
        // helper, so its callers check for a fatal failure themselves.
        for (const ParticleRenderVariant& v : m->gpu->variants) {
            if (v.pipeline) {
                ASSERT_TRUE(renderer_test_wait_ready(v.pipeline));
            }
        }
        for (GpuComputePipeline p : {m->gpu->programs.sim, sys->gpu->shared.emit, sys->gpu->shared.kickoff,
                                     sys->gpu->shared.cull, sys->gpu->shared.finish}) {
            ASSERT_TRUE(renderer_test_wait_compute_ready(p));
        }
        // Asks the system itself as well: it decides by this whether to draw, and waiting for the
        // single pipelines would not show a condition that was missed here.
        ASSERT_TRUE(particle_material_pipelines_ready(sys, m));
    }
    // A red particle at rest at the origin, ready to draw, over a blue clear colour.
    const ParticleMaterial* red_particle() {
        const f32 blue[4] = {0, 0, 0.5f, 1};
        memcpy(clear_srgb, blue, sizeof blue);
        ParticleEmitterDesc ed = still_red_desc(0.5f);
        u64 e = particle_emitter_create(sys, &ed);
        const ParticleMaterial* m = particle_material_get(sys, particle_emitter_get(sys, e)->material);
        // Waited for before the burst, so that the frames that follow can simulate and draw the
        // particle from the start.
        wait_ready(m);
        const f32 origin[3] = {0, 0, 0};
        particle_emitter_burst(sys, e, 1, origin, 0);
        return m;
    }
    // Frames of the particles' update and the renderer's drawing, waited for.
    void frames(u32 n, f32 dt) {
        RendererBeginFrameDesc begin = {};
        begin.camera = &cam;
        memcpy(begin.clear_color, clear_srgb, sizeof clear_srgb);
        // Only the stereo fixture sets `eyes`. With one view the array stays null and the camera
        // alone is used.
        if (eyes) begin.views[0] = &eyes[0], begin.views[1] = &eyes[1];
        ParticleFrameDesc frame = {};
        frame.dt = dt;
        frame.camera = cam;
        for (u32 i = 0; i < n; i++) {
            gpu_begin_frame();
            // The particles are updated before the renderer records its passes, because the draw
            // takes its list and vertex count from this frame's update.
            particle_system_update(sys, &frame);
            renderer_update(r, &begin);
            gpu_end_frame();
        }
        gpu_wait_idle();
    }
};

}  // namespace

TEST_F(ParticleSystemDrawn, particles_draw_in_the_transparent_pass_of_an_offscreen_frame) {
    red_particle();
    ASSERT_FALSE(HasFatalFailure());
    frames(3, 0.05f);
    const f32 clear_linear[3] = {0, 0, material_srgb_to_linear(0.5f)};
    expect_disc_at_centre(read_half_texels(gpu_get_render_target_color(output, 0), 4), clear_linear);
}

TEST_F(ParticleSystemDrawn, a_sample_count_switch_rebuilds_the_quads_for_the_new_count) {
    const ParticleMaterial* m = red_particle();
    ASSERT_FALSE(HasFatalFailure());
    // Kept to show below that the system made a new pipeline for the new count and did not go on
    // with the old one.
    const GpuPipeline before = m->gpu->variants[0].pipeline;
    frames(2, 0.05f);
    ASSERT_EQ(renderer_set_sample_count(r, 4), 1);
    // The new pipelines compile in the background, and the system moves to the new count once they
    // can be used. The loop gives it up to 400 frames, with a time step so small that the particle
    // hardly ages.
    for (u32 i = 0; i < 400 && sys->gpu->sample_count != 4; i++) frames(1, 0.001f);
    ASSERT_EQ(sys->gpu->sample_count, 4u);
    EXPECT_NE(m->gpu->variants[0].pipeline, before) << "the live pipeline was replaced";
    // Zero once the replacement has taken the place of the old pipeline and nothing more is waited
    // for.
    EXPECT_EQ(sys->gpu->render_cache[0].pending, 0u);
    frames(2, 0.001f);
    const f32 clear_linear[3] = {0, 0, material_srgb_to_linear(0.5f)};
    expect_disc_at_centre(read_half_texels(gpu_get_render_target_color(output, 0), 4), clear_linear);
}

TEST_F(ParticleSystemDrawn, quality_levels_set_the_spawn_scale) {
    const struct {
        i32 level;
        f32 scale;
    } cases[] = {{0, 0.3f}, {1, 0.6f}, {2, 1.0f}, {3, 1.0f}};
    for (const auto& c : cases) {
        renderer_quality_apply(r, c.level, 0);
        // The scale is taken over in a frame's update, so one has to run between setting the level
        // and asking.
        frames(1, 0.05f);
        EXPECT_FLOAT_EQ(particle_system_quality_scale(sys), c.scale) << "level " << c.level;
    }
}

namespace {

struct ParticleSystemStereoDrawn : ParticleSystemDrawn {
    Camera pair[2] = {};
    void SetUp() override {
        // Set before the base set-up, which builds the renderer and the output for this number of
        // views. The particle system then picks its programs for two views as well.
        views = 2;
        ParticleSystemDrawn::SetUp();
        stereo_test_eyes(pair, kSide);
        // Points into this fixture, which outlives the frames that read it.
        eyes = pair;
    }
};

}  // namespace

TEST_F(ParticleSystemStereoDrawn, a_render_program_without_a_multiview_form_is_refused_once_and_never_drawn) {
    ParticleMaterialDesc d = particle_material_default_desc();
    d.render = gpu_shader_find_pipeline(&test_rendering_shader_records, "qv_lighting_layout");
    ASSERT_NE(d.render, nullptr);
    TestLogCapture log;
    u64 flat = particle_material_create(sys, &d);
    u64 again = particle_material_create(sys, &d);
    // The second material asks for the same program and is refused again with its own line; the
    // failure is not kept as a pipeline that later materials would share.
    ASSERT_EQ(log.lines.size(), 2u) << "one line for each pipeline it tried to make";
    EXPECT_NE(log.last().find("particle_material_create: qv_lighting_layout has no multiview twin (declare @stereo); "
                              "not drawn in stereo"),
              std::string::npos);
    for (u64 m : {flat, again}) {
        ASSERT_NE(particle_material_get(sys, m), nullptr);
        // The material itself exists and can be asked for, but has no pipeline, and so never
        // counts as ready to draw.
        EXPECT_EQ(particle_material_get(sys, m)->gpu->variants[0].pipeline, 0u);
        EXPECT_FALSE(particle_material_pipelines_ready(sys, particle_material_get(sys, m)));
    }
    const ParticleMaterial* def = particle_material_get(sys, particle_system_default_material(sys));
    ASSERT_NE(def->gpu->variants[0].pipeline, 0u) << "the default quads have their multiview form";
    EXPECT_TRUE(renderer_test_wait_ready(def->gpu->variants[0].pipeline));
}

// A material is simulated while its particles may live, then two frames more, then rests; with no
// emitter left anywhere nothing is simulated, and retired emitters still count down.
TEST_F(ParticleSystemDevice, a_material_simulates_while_its_particles_may_live_then_two_frames_then_rests) {
    ParticleSystemInitDesc sd = {};
    sd.gpu = 1;
    ParticleSystem* sys = particle_system_create(&sd);
    ParticleMaterialDesc md = particle_material_default_desc();
    md.max_particles = 64;
    u64 m = particle_material_create(sys, &md);
    ParticleEmitterDesc ed = still_red_desc(0.1f);
    ed.life = 0.5f;
    ed.material = m;
    u64 a = particle_emitter_create(sys, &ed);
    // Gives the system a second emitter with a material of its own, so destroying the first one
    // does not leave the system empty.
    ParticleEmitterDesc other = still_red_desc(0.1f);
    u64 b = particle_emitter_create(sys, &other);  // another material's, emitting nothing
    const f32 origin[3] = {0, 0, 0};
    particle_emitter_burst(sys, a, 4, origin, 0);
    ParticleMaterial* mat = particle_material_get(sys, m);
    ParticleFrameDesc frame = {};
    frame.dt = 0.25f;
    camera_init(&frame.camera, nullptr);
    auto step = [&]() {
        // The two live lists change places whenever the material is simulated, so a changed flip
        // tells whether this frame did the work.
        u32 flip = mat->gpu->alive_flip;
        gpu_begin_frame();
        particle_system_update(sys, &frame);
        gpu_end_frame();
        return mat->gpu->alive_flip != flip;
    };
    EXPECT_TRUE(step()) << "emitting";
    particle_emitter_destroy(sys, a);
    EXPECT_EQ(mat->retired_count, 1u);
    // The first frame used 0.25 s of the 0.5 s of life. Of the three frames that follow, the first
    // uses up the rest and the other two are the extra frames; then nothing runs.
    const bool simulated[] = {true, true, true, false, false};  // life left, then the two frames
    for (bool s : simulated) {
        EXPECT_EQ(step(), s);
        // The material counts as idle from the end of its last extra frame, one frame before the
        // first step that does nothing.
        EXPECT_EQ(particle_material_is_idle(mat), !s || mat->keep_frames == 0);
    }
    EXPECT_EQ(mat->retired_count, 0u) << "the range came back after the longest life";

    u64 c = particle_emitter_create(sys, &ed);
    particle_emitter_burst(sys, c, 2, origin, 0);
    // Destroyed before any frame has run, so its burst never becomes particles, but its range is
    // still held for a full life of 0.5 s.
    particle_emitter_destroy(sys, c);
    particle_emitter_destroy(sys, b);
    ASSERT_EQ(sys->emitters.count, 0u);
    EXPECT_FALSE(step()) << "no emitter anywhere: nothing is simulated";
    // One tick of 0.25 s has passed out of 0.5 s, so the range is still held; the next tick gives
    // it back.
    EXPECT_EQ(mat->retired_count, 1u);
    EXPECT_FALSE(step());
    EXPECT_EQ(mat->retired_count, 0u) << "retired emitters tick without emitters";
    gpu_wait_idle();
    particle_system_destroy(sys);
}

TEST_F(ParticleSystemDevice, particles_that_live_for_ever_keep_their_start_size_and_fall_as_in_the_twin) {
    ParticleSystemInitDesc sd = {};
    sd.gpu = 1;
    ParticleSystem* sys = particle_system_create(&sd);
    ParticleEmitterDesc ed = still_red_desc(0.1f);
    ed.life = INFINITY;
    // An end size that differs from the start size, so that any growth over life would show.
    ed.size[1] = 0.3f;
    u64 a = particle_emitter_create(sys, &ed);
    const u64 m = particle_emitter_get(sys, a)->material;
    particle_material_set_float(sys, m, "size_ease", 2);
    particle_material_set_vec3(sys, m, "gravity", 0, -10, 0);
    ParticleMaterial* mat = particle_material_get(sys, m);
    const f32 origin[3] = {0, 0, 0};
    particle_emitter_burst(sys, a, 4, origin, 0);
    ParticleFrameDesc frame = {};
    frame.dt = 0.25f;
    camera_init(&frame.camera, nullptr);
    Readback rb(mat->max_particles, 1);
    // Three steps of 0.25 s under a gravity of -10 give a speed of exactly -7.5, as each partial
    // sum has an exact float value.
    for (u32 f = 0; f < 3; f++) {
        gpu_begin_frame();
        particle_system_update(sys, &frame);
        // Copied in the same frame as the last update and after it, so the lists are those of the
        // third step.
        if (f == 2) rb.copy(mat->gpu);
        gpu_end_frame();
    }
    gpu_wait_idle();
    const std::vector<u32> alive = Readback::words(rb.alive, 4),
                           particles = Readback::words(rb.particles, rb.n * kStride);
    for (u32 i : alive) {
        const u32* r = &particles[(size_t)i * kStride];
        ASSERT_TRUE(isinf(as_f32(r[4]))) << "particle " << i << " is one of the burst";
        // Word 5 is the current size, which must still be the start size. With an infinite life
        // the share of life used up cannot come from dividing what is left by the whole, as
        // infinity over infinity is NaN.
        EXPECT_EQ(as_f32(r[5]), as_f32(r[22]) * as_f32(r[21])) << "particle " << i;
        // Three steps of gravity: a step that took the first one again would have reset the speed.
        EXPECT_EQ(as_f32(r[9]), -7.5f) << "particle " << i;
    }
    particle_system_destroy(sys);
}

TEST_F(ParticleSystemDevice, particles_outlive_the_last_emitter_of_the_system_and_then_rest) {
    ParticleSystemInitDesc sd = {};
    sd.gpu = 1;
    ParticleSystem* sys = particle_system_create(&sd);
    ParticleMaterialDesc md = particle_material_default_desc();
    md.max_particles = 64;
    u64 m = particle_material_create(sys, &md);
    ParticleEmitterDesc ed = still_red_desc(0.1f);
    // Four steps of 0.25 s; the first of them is taken before the emitter is destroyed.
    ed.life = 1;
    ed.material = m;
    u64 a = particle_emitter_create(sys, &ed);
    const f32 origin[3] = {0, 0, 0};
    particle_emitter_burst(sys, a, 4, origin, 0);
    ParticleMaterial* mat = particle_material_get(sys, m);
    ParticleFrameDesc frame = {};
    frame.dt = 0.25f;
    camera_init(&frame.camera, nullptr);
    GpuBuffer draw = test_storage_buffer(nullptr, 16, "test: draw");
    // Whether the frame simulated the material, and the vertices its draw then asks for.
    auto step = [&](u32* vertices) {
        u32 flip = mat->gpu->alive_flip;
        gpu_begin_frame();
        particle_system_update(sys, &frame);
        // The draw's arguments are copied after the update in the same frame. A frame that does
        // not simulate leaves them as they were.
        gpu_copy_buffer(draw, 0, mat->gpu->draw_args, 0, 16);
        gpu_queue_buffer_read(draw);
        gpu_end_frame();
        gpu_wait_idle();
        *vertices = Readback::words(draw, 4)[0];
        return mat->gpu->alive_flip != flip;
    };
    u32 vertices = 0;
    EXPECT_TRUE(step(&vertices)) << "emitting";
    // Four particles with six vertices each.
    EXPECT_EQ(vertices, 24u);
    particle_emitter_destroy(sys, a);
    ASSERT_EQ(sys->emitters.count, 0u);
    struct Frame {
        bool simulated;
        u32 vertices;
    };
    // 0.75 s of life left: two frames drawn, the frame they die in, the two frames, then rest.
    const Frame frames[] = {{true, 24}, {true, 24}, {true, 0}, {true, 0}, {true, 0}, {false, 0}};
    for (const Frame& f : frames) {
        EXPECT_EQ(step(&vertices), f.simulated);
        // The extra frames matter here: they leave a vertex count of 0 in the buffer, which then
        // stays while the material rests, so no dead particle is drawn from old arguments.
        EXPECT_EQ(vertices, f.vertices);
    }
    EXPECT_TRUE(particle_material_is_idle(mat));
    EXPECT_EQ(mat->retired_count, 0u);
    gpu_destroy_buffer(draw);
    particle_system_destroy(sys);
}

TEST(ParticleRenderParams, one_view_fills_both_records_and_no_depth_gives_the_default_planes) {
    f32 vp[32];
    // Each element holds its own index, so the first element of a copied matrix tells where it was
    // copied from: 0 for the first view, 16 for the second.
    for (u32 i = 0; i < 32; i++) vp[i] = (f32)i;
    const f32 right[3] = {1, 0, 0}, up[3] = {0, 1, 0};
    ParticleDepthInfo depth = {};
    depth.scene_depth_idx = 7;
    depth.near_plane[0] = 0.5f, depth.near_plane[1] = 0.25f;
    depth.far_plane[0] = 50, depth.far_plane[1] = 60;
    // The height of zero checks that the inverse becomes 0 and not infinity.
    depth.width = 200, depth.height = 0;
    struct Case {
        const char* name;
        u32 views;
        const ParticleDepthInfo* depth;
        u32 second_matrix;  // first element of record 1's matrix
        f32 near1, far1, inv_w, inv_h;
        u32 depth_idx;
    };
    // The last row shows that one view repeats only the matrix in the second record; its planes
    // still come from the second entry of the depth description.
    const Case cases[] = {
        {"one view, no depth", 1, nullptr, 0, 0.1f, 1000, 0, 0, 0xFFFFFFFFu},
        {"two views with depth", 2, &depth, 16, 0.25f, 60, 1.0f / 200, 0, 7},
        {"one view with depth", 1, &depth, 0, 0.25f, 60, 1.0f / 200, 0, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParticleRenderParams p[2];
        particle_render_params_fill(p, vp, c.views, right, up, c.depth);
        EXPECT_EQ(p[0].view_proj[0], 0);
        EXPECT_EQ(p[1].view_proj[0], (f32)c.second_matrix);
        EXPECT_EQ(p[1].near_plane, c.near1);
        EXPECT_EQ(p[1].far_plane, c.far1);
        EXPECT_EQ(p[0].scene_depth_idx, c.depth_idx);
        EXPECT_FLOAT_EQ(p[1].inv_viewport[0], c.inv_w);
        EXPECT_EQ(p[1].inv_viewport[1], c.inv_h) << "a zero size scales by 0";
        EXPECT_EQ(p[1].camera_up[1], 1);
    }
}

TEST(ParticleRenderParams, camera_axes_are_the_rotation_applied_to_x_and_y) {
    // Half of the square root of 2, the sine and cosine of 45 degrees, which as a quaternion make
    // a turn of 90 degrees.
    const f32 s = 0.70710678f;
    struct Case {
        const char* name;
        f32 rot[4], right[3], up[3];
    };
    // The second row has twice the unit length and must give the same axes as a unit one, so the
    // function has to normalise. The last has no length to divide by and falls back to the
    // unrotated axes.
    const Case cases[] = {
        {"identity", {0, 0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
        {"a quarter turn about y, unnormalised", {0, 2 * s, 0, 2 * s}, {0, 0, -1}, {0, 1, 0}},
        {"a quarter turn about z", {0, 0, s, s}, {0, 1, 0}, {-1, 0, 0}},
        {"zero rotation", {0, 0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f32 r[3], u[3];
        particle_camera_axes(c.rot, r, u);
        for (u32 i = 0; i < 3; i++) {
            EXPECT_NEAR(r[i], c.right[i], 1e-6f);
            EXPECT_NEAR(u[i], c.up[i], 1e-6f);
        }
    }
}

// A red particle 0.2 in front of a green wall: drawn whole without the soft fade, faded to a fifth
// with a fade distance of 1. The far plane at 10 makes the depth's conversion to view distance
// matter: a wrong one is far off at 40% of the far plane.
TEST_F(ParticleSystemDrawn, the_soft_fade_thins_a_particle_by_its_distance_to_the_scene_behind) {
    // Set before any frame, followed by an update, since the projection is computed from it.
    cam.far_plane = 10;
    camera_update(&cam, kSide, kSide);
    MaterialHandle green = flat("particle_wall", {0, 1, 0, 1}, 0);
    place(box(-2, 2, true), green, 0, 0, 1.8f);  // its face at z = -0.2
    const struct {
        f32 soft_fade, red, green;
    } cases[] = {{0, 1, 0}, {1, 0.2f, 0.8f}};
    // The wall is 0.2 behind the particle. With a fade distance of 1 that leaves 0.2 of the red,
    // and 0.8 of the green shows through; a distance of 0 turns the fade off and does not divide
    // by it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.soft_fade);
        ParticleEmitterDesc ed = still_red_desc(0.5f);
        ed.soft_fade = c.soft_fade;
        u64 e = particle_emitter_create(sys, &ed);
        // Every emitter here brings a new material with its own pipelines to wait for.
        wait_ready(particle_material_get(sys, particle_emitter_get(sys, e)->material));
        const f32 origin[3] = {0, 0, 0};
        particle_emitter_burst(sys, e, 1, origin, 0);
        frames(3, 0.01f);
        std::vector<f32> px = read_half_texels(gpu_get_render_target_color(output, 0), 4);
        const f32* p = &px[(32 * kSide + 32) * 4];
        EXPECT_NEAR(p[0], c.red, 0.03f);
        EXPECT_NEAR(p[1], c.green, 0.03f);
        EXPECT_NEAR(p[2], 0, 0.01f);
        particle_emitter_destroy(sys, e);
    }
}

TEST_F(ParticleSystemStereoDrawn, each_view_draws_the_particle_through_its_own_eye) {
    red_particle();
    ASSERT_FALSE(HasFatalFailure());
    frames(3, 0.05f);
    for (u32 v = 0; v < 2; v++) {
        SCOPED_TRACE(v);
        // The last argument picks the layer of the output that belongs to this eye.
        const std::vector<f32> px = read_half_texels(gpu_get_render_target_color(output, 0), 4, v);
        f32 at[2];
        const f32 origin[3] = {0, 0, 0};
        // The eyes see the origin at different pixels, so a view drawn through the other eye's
        // matrix would miss the pixel that is checked.
        project_to_screen(pair[v].view_proj, origin, (f32)kSide, (f32)kSide, at);
        EXPECT_TRUE(is_red(px, (u32)at[0], (u32)at[1], 0.02f)) << at[0] << "," << at[1];
        const f32 clear_linear[3] = {0, 0, material_srgb_to_linear(0.5f)};
        EXPECT_TRUE(is_clear(px, 1, 1, clear_linear));
    }
}

// A red particle of half-width 0.5 at the origin seen from (0, 0, 4): every corner of its quad lies
// sqrt(16.5) from the camera, so the fog the corners carry is the fog at that distance all over the
// quad. The centre pixel is opaque: the particle's red keeps the fog's share and the rest is the
// fog colour, as on a surface at that distance.
TEST_F(ParticleSystemDrawn, a_fogged_particle_keeps_the_fogs_share_of_its_light_and_gains_the_fog_colour) {
    // Half the quad's width and height and the distance of 4: 0.25 + 0.25 + 16 = 16.5 under the
    // root, about 4.062.
    const f32 dist = sqrtf(16.5f);
    const f32 fog_srgb[3] = {0.2f, 0.5f, 0.9f};
    // `keep` is the share of the particle's own light that is left at that distance: about 0.49
    // for the linear row, 0.544 for the exponential and 0.789 for the squared one. The last row
    // has a density although the fog is off, and must ignore it.
    const struct {
        u32 mode;
        f32 density, start, end, keep;
    } cases[] = {
        {RENDERER_FOG_LINEAR, 0.0f, 1.0f, 7.0f, (7.0f - dist) / 6.0f},
        {RENDERER_FOG_EXP, 0.15f, 0.0f, 0.0f, expf(-0.15f * dist)},
        {RENDERER_FOG_EXP2, 0.12f, 0.0f, 0.0f, expf(-(0.12f * dist) * (0.12f * dist))},
        {RENDERER_FOG_OFF, 0.5f, 0.0f, 1.0f, 1.0f},
    };
    // One particle serves all the cases. Each takes two frames of 0.01 s out of a life of 30 s.
    const ParticleMaterial* m = red_particle();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(m->gpu->variants[1].pipeline, 0u) << "the default material has its fog form";
    ASSERT_NE(m->gpu->variants[1].scene_slot, 0xFFFFFFFFu);
    ASSERT_NE(m->gpu->variants[1].lighting_slot, 0xFFFFFFFFu);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        RendererFogDesc f = {c.mode, {fog_srgb[0], fog_srgb[1], fog_srgb[2], 1.0f}, c.density, c.start, c.end, 1};
        renderer_set_fog(r, &f);
        frames(2, 0.01f);
        // The form is chosen from the lighting of the frame just drawn: any fog mode needs the
        // first fog form, and no fog goes back to the plain one.
        EXPECT_EQ(particle_fog_variant(r->lighting), c.mode ? 1u : 0u);
        const std::vector<f32> px = read_half_texels(gpu_get_render_target_color(output, 0), 4);
        const f32* mid = &px[(kSide / 2 * kSide + kSide / 2) * 4];
        const f32 red[3] = {1, 0, 0};
        for (u32 ch = 0; ch < 3; ch++) {
            // The mixing is done on linear values, so the fog colour is converted first. For red
            // in the linear case: 0.49 + 0.033 x 0.51, about 0.507.
            f32 want = red[ch] * c.keep + renderer_test_srgb_linear(fog_srgb[ch]) * (1.0f - c.keep);
            EXPECT_NEAR(mid[ch], want, 2.5f / 255.0f) << "channel " << ch;
        }
    }
}

// The form a view's lighting asks for, from the parts that decide it.
TEST(ParticleRenderParams, the_lighting_picks_the_plain_fog_or_fog_and_clouds_form) {
    // The clouds form needs both a mode of 2 and the flag for lit surfaces. When either is missing
    // the clouds are ignored, and the other three parts decide between plain and fog.
    const struct {
        const char* name;
        i32 fog_mode, aerial, clouds_mode, lit_apply;
        u32 variant;
    } cases[] = {
        {"nothing", 0, 0, 0, 0, 0},
        {"classic fog", 2, 0, 0, 0, 1},
        {"height fog", HEIGHT_FOG_MODE, 0, 0, 0, 1},
        {"aerial perspective alone", 0, 1, 0, 0, 1},
        {"clouds marching over the depth and lighting surfaces", 0, 0, 2, 1, 2},
        {"clouds marching, not applied to surfaces", 1, 0, 2, 0, 1},
        {"clouds not marching over the depth", 0, 0, 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All zeros means that every feature is off, so a row switches on only what it names. The
        // parts are copied in at the byte offsets where the function looks for them, with the fog
        // at the start.
        std::vector<u8> lighting(RENDERER_LIGHTING_SIZE, 0);
        FogInput fog = {};
        fog.mode = c.fog_mode;
        AtmosphereAerialInput aerial = {};
        aerial.enabled = c.aerial;
        CloudsUniforms clouds = {};
        clouds.mode = c.clouds_mode;
        clouds.lit_apply = c.lit_apply;
        memcpy(&lighting[0], &fog, sizeof fog);
        memcpy(&lighting[PARTICLE_LIGHTING_AERIAL], &aerial, sizeof aerial);
        memcpy(&lighting[PARTICLE_LIGHTING_CLOUDS], &clouds, sizeof clouds);
        EXPECT_EQ(particle_fog_variant(lighting.data()), c.variant);
    }
}

// A green square 2 behind the particle covers the particle's centre for the right eye only: the
// eyes' rays through the centre meet its plane at x = -0.3 (right) and +0.3 (left), and it spans
// x -1 .. -0.05. With a fade distance of 10 the right eye sees a fifth of the particle over it, the
// left eye all of it over the clear colour. Read from the other eye's layer at its own pixel, the
// right eye would find no square there (that ray meets the plane at x = -1.5).
TEST_F(ParticleSystemStereoDrawn, the_soft_fade_reads_each_eyes_own_scene_depth) {
    const f32 blue[4] = {0, 0, 0.5f, 1};
    memcpy(clear_srgb, blue, sizeof blue);
    MaterialHandle green = flat("particle_stereo_wall", {0, 1, 0, 1}, 0);
    place(box(-0.475f, 0.475f, true), green, -0.525f, 0, -1.525f);  // at z = -2, x from -1 to -0.05
    ParticleEmitterDesc ed = still_red_desc(0.5f);
    // The square lies 2 behind the particle, so 2 / 10 = 0.2 of the red is left where it is seen
    // behind it.
    ed.soft_fade = 10;
    u64 e = particle_emitter_create(sys, &ed);
    wait_ready(particle_material_get(sys, particle_emitter_get(sys, e)->material));
    ASSERT_FALSE(HasFatalFailure());
    const f32 origin[3] = {0, 0, 0};
    particle_emitter_burst(sys, e, 1, origin, 0);
    frames(3, 0.01f);
    const f32 clear_blue = material_srgb_to_linear(0.5f);
    const struct {
        f32 red, green, blue;
    } want[2] = {{1, 0, 0}, {0.2f, 0.8f, 0}};
    // View 0 is the left eye, which has nothing behind the particle near enough to fade it, and
    // view 1 the right one.
    for (u32 v = 0; v < 2; v++) {
        SCOPED_TRACE(v);
        const std::vector<f32> px = read_half_texels(gpu_get_render_target_color(output, 0), 4, v);
        f32 at[2];
        project_to_screen(pair[v].view_proj, origin, (f32)kSide, (f32)kSide, at);
        // The position is cut down to the whole pixel that contains it, and rows are `kSide`
        // texels long.
        const f32* p = &px[((u32)at[1] * kSide + (u32)at[0]) * 4];
        EXPECT_NEAR(p[0], want[v].red, 0.03f);
        EXPECT_NEAR(p[1], want[v].green, 0.03f);
        EXPECT_NEAR(p[2], want[v].blue, 0.01f);
        const f32* corner = &px[(2 * kSide + 2) * 4];
        EXPECT_NEAR(corner[2], clear_blue, 2e-3f) << "the clear colour away from both";
    }
}
