// Tests of a particle pool's device half and the emitter-side bounds: ranges retire after the
// longest particle life and are reused; emitter records and ranges outside the pool are refused;
// and the GPU step (kickoff, a small simulation, cull, finish) on lavapipe with validation, read
// back over several frames, equals the CPU twin's kickoff, cull and finish around a CPU step of
// the same simulation formula.
#include "engine/rendering/particle_pool_gpu.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "compute_test_util.h"
#include "engine/gpu/gpu_test_thread.h"
#include "particle_twin_test_util.h"
#include "support/test_log_capture.h"

namespace {

// Fields not set here stay zero, so an emitter made from this has no life variation and no linger
// unless the test sets them afterwards.
ParticleEmitterDesc emitter_desc(u64 material, u32 count, f32 life) {
    ParticleEmitterDesc d = {};
    d.material = material;
    d.max_particles = count;
    d.life = life;
    return d;
}

// Takes the default material and changes just the pool size, so the record stride is the default
// one.
u64 pool_material(ParticleSystem* sys, u32 max_particles) {
    ParticleMaterialDesc d = particle_material_default_desc();
    d.max_particles = max_particles;
    return particle_material_create(sys, &d);
}


}  // namespace

// Each case holds two emitters in a pool of 100: x at 0 to 59 and y at 60 to 79, leaving 20 free
// on top. A request for 60 can then succeed only through x's own range, which makes
// particle_material_can_fit a direct probe of whether that range is still held.
TEST(ParticlePool, ranges_retire_after_the_longest_life_and_are_reused) {
    struct Case {
        const char* name;
        f32 life, life_variation, linger;
        f32 keep_alive;  // seconds the range stays held after its emitter goes
    };
    // Life 2 with a variation of 1 or -1 must give 3 seconds, so the sign of the variation may not
    // shorten the hold. With life 1 and linger 5 the larger value decides, not the sum.
    const Case cases[] = {
        {"plain life", 1, 0, 0, 1},
        {"spread lengthens by half", 2, 1, 0, 3},
        {"negative spread lengthens too", 2, -1, 0, 3},
        {"linger wins over life", 1, 0, 5, 5},
    };
    // A quarter second is exact in binary, so adding it up gives the whole-second hold times
    // without rounding error and the bounds below can be strict.
    const f32 tick = 0.25f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParticleSystem* sys = particle_system_create(nullptr);
        u64 m = pool_material(sys, 100);
        ParticleEmitterDesc d = emitter_desc(m, 60, c.life);
        d.life_variation = c.life_variation;
        d.linger = c.linger;
        u64 x = particle_emitter_create(sys, &d);
        ParticleEmitterDesc yd = emitter_desc(m, 20, 1);
        u64 y = particle_emitter_create(sys, &yd);
        ASSERT_TRUE(x && y);
        EXPECT_EQ(particle_emitter_get(sys, y)->pool_first, 60u);
        EXPECT_FLOAT_EQ(particle_emitter_max_lifetime(&d), c.keep_alive);
        particle_emitter_destroy(sys, x);
        ParticleMaterial* mat = particle_material_get(sys, m);
        f32 held = 0;
        // Ticks until the range shows up in the free list. The 20 second limit ends the loop if it
        // never does, and the checks after it then fail instead of the test hanging.
        while (mat->ranges.count == 0 && held < 20) {
            EXPECT_FALSE(particle_material_can_fit(sys, m, 60)) << "held at " << held << " s";
            particle_system_tick_retired(sys, tick);
            held += tick;
        }
        // The two bounds together pin the release to the first tick that reaches the hold time:
        // for 3 seconds that is the twelfth tick, with neither 2.75 nor 3.25 accepted.
        EXPECT_GE(held, c.keep_alive);
        EXPECT_LT(held, c.keep_alive + tick);
        ASSERT_EQ(mat->ranges.count, 1u);
        EXPECT_EQ(mat->ranges.ranges[0].first, 0u);
        EXPECT_EQ(mat->ranges.ranges[0].count, 60u);
        u64 again = particle_emitter_create(sys, &d);
        ASSERT_NE(again, 0u);
        EXPECT_EQ(particle_emitter_get(sys, again)->pool_first, 0u) << "the retired range is reused";
        EXPECT_EQ(particle_emitter_get(sys, again)->slot, 0u) << "and so is the slot";
        EXPECT_EQ(mat->ranges.count, 0u);
        // Slot 0 has its counters at base 1, after the one word shared by the pool, and the second
        // word of a slot's four is its free count. Without a reset it could still hold what the
        // earlier emitter left.
        EXPECT_EQ(mat->counters[1 + 1], 60u) << "the reused range starts all free";
        particle_system_destroy(sys);
    }
}

// Emitter a holds 0 to 19 and b holds 20 to 39, so the pool's top is 40. Bad values are put
// straight into b's record, which reaches the bounds checks in the writers without going through
// creation.
TEST(ParticlePool, ranges_and_indices_outside_the_pool_are_refused_unwritten) {
    ParticleSystem* sys = particle_system_create(nullptr);
    u64 m = pool_material(sys, 100);
    ParticleEmitterDesc d = emitter_desc(m, 20, 1);
    u64 a = particle_emitter_create(sys, &d);
    u64 b = particle_emitter_create(sys, &d);
    ASSERT_TRUE(a && b);
    ParticleMaterial* mat = particle_material_get(sys, m);
    {
        TestLogCapture log;
        // The range 30 to 49 starts below the top and ends beyond it, so a check of the start
        // alone would let it through. The refusal must leave both the free list and the top as
        // they were.
        particle_range_free(&mat->ranges, 30, 20);  // past the top (40)
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
        EXPECT_NE(log.last().find("past the pool's top"), std::string::npos) << log.last();
        EXPECT_EQ(mat->ranges.count, 0u);
        EXPECT_EQ(mat->ranges.top, 40u);
    }
    struct Case {
        const char* name;
        u32 pool_first, max_particles, slot, counter_base;
    };
    const u32 slots = sys->max_emitters_per_material;
    // Each case breaks one rule. 90 + 20 is 110, past 100. The third pairs the bad slot with the
    // counter base that follows from it, 4 * slot + 1, so the slot itself is what fails. The last
    // base lies inside the counter array but belongs to the last slot, where slot 1 needs 5.
    const Case cases[] = {
        {"range past the capacity", 90, 20, 1, 5},
        {"count past the capacity", 20, 200, 1, 5},
        {"slot past the slots", 20, 20, slots, 4 * slots + 1},
        {"counters not the slot's", 20, 20, 1, 4 * slots - 3},
    };
    ParticleEmitter* e = particle_emitter_get(sys, b);
    const ParticleEmitter kept = *e;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole arrays are copied, not just b's part, so a stray write into another emitter's
        // words is noticed too. The counters take one shared word and four per slot.
        std::vector<u32> params(mat->params, mat->params + PARTICLE_PARAM_WORDS * slots);
        std::vector<u32> dead(mat->dead_list, mat->dead_list + mat->max_particles);
        std::vector<u32> counters(mat->counters, mat->counters + 4 * slots + 1);
        e->pool_first = c.pool_first;
        e->max_particles = c.max_particles;
        e->slot = c.slot;
        e->counter_base = c.counter_base;
        TestLogCapture log;
        particle_emitter_write_params(sys, e);
        particle_emitter_reset_gpu_state(sys, e);
        // One error from each of the two writers: both check the record on their own, so neither
        // relies on the other having run first.
        ASSERT_EQ(log.lines.size(), 2u);
        for (const auto& line : log.lines) {
            EXPECT_EQ(line.level, OS_LOG_ERROR);
            EXPECT_NE(line.message.find("outside the pool of 100 particles"), std::string::npos) << line.message;
        }
        EXPECT_EQ(std::vector<u32>(mat->params, mat->params + params.size()), params);
        EXPECT_EQ(std::vector<u32>(mat->dead_list, mat->dead_list + dead.size()), dead);
        EXPECT_EQ(std::vector<u32>(mat->counters, mat->counters + counters.size()), counters);
    }
    *e = kept;
    TestLogCapture log;
    particle_emitter_write_params(sys, e);
    EXPECT_TRUE(log.lines.empty()) << "the emitter's own record is written";
    particle_system_destroy(sys);
}

namespace {

// Word index of the velocity in a particle record; its three components follow one another, as the
// position's do from word 0.
const u32 kRecVel = 8;

// The CPU side of one frame: the twin's kickoff, the test simulation's formula, the twin's cull
// and finish.
void cpu_step(const ParticleMaterial* m, ParticleTwinBuffers* b, const ParticleTwinFrame* f) {
    // Kickoff has to come first: the loop below takes its particle indices from the merged list
    // and their number from dispatch_args[3].
    particle_twin_kickoff(m, b);
    u32* next = b->alive[1 - b->alive_flip];
    const u32 stride = m->particle_stride_u32;
    // The gravity vector starts at word 6 of the material's data. This must agree with where the
    // name "gravity" is stored, since the test sets it by name.
    const f32* gravity = (const f32*)&m->data[6];
    for (u32 t = 0; t < b->dispatch_args[3]; t++) {
        u32 index = b->merged[t];
        u32* rec = &b->particles[index * stride];
        // Word 6 of a record is its emitter's slot, which selects the parameter record. There,
        // word 0 is the emitter's start in the alive list, word 1 its start in the dead list and
        // word 2 its counter base.
        const u32* ep = &m->params[PARTICLE_PARAM_WORDS * rec[6]];
        u32* c = &b->counters[ep[2]];
        f32 life = as_f32(rec[3]) - f->dt;
        rec[3] = as_u32(life);
        // A life of exactly zero counts as dead, and so does NaN, because the comparison is
        // negated. The index goes on top of its emitter's dead stack and is not put on the next
        // alive list, so it is never in both.
        if (!(life > 0)) {
            b->dead_list[ep[1] + c[1]++] = index;
            continue;
        }
        for (u32 i = 0; i < 3; i++) {
            // Velocity is updated before position, and position uses the new value. With a speed
            // of 1, gravity -10 and a step of 0.1 the new speed is 0 and the particle stays put;
            // the other order would move it by 0.1.
            f32 v = as_f32(rec[kRecVel + i]) + gravity[i] * f->dt;
            rec[kRecVel + i] = as_u32(v);
            rec[i] = as_u32(as_f32(rec[i]) + v * f->dt);
        }
        next[ep[0] + c[2]++] = index;
    }
    // After the flip, alive[alive_flip] is the list just filled. The test compares that list and
    // also checks that both sides have flipped equally often.
    b->alive_flip = 1 - b->alive_flip;
    particle_twin_cull(m, f, b);
    particle_twin_finish(b);
}

// Device invocations run in parallel and may append in any order, so lists are compared sorted. A
// missing or doubled index still shows up, since duplicates are kept.
std::vector<u32> sorted(const u32* v, u32 first, u32 count) {
    std::vector<u32> s(v + first, v + first + count);
    std::sort(s.begin(), s.end());
    return s;
}


}  // namespace

using ParticlePoolGpuStep = GpuValidatedDeviceTest;

// Both sides start from the same seeded state and advance separately, with no copying between
// them, so a difference in one frame carries into later ones. Counts and arguments must match
// exactly, lists up to their order, and particle words within a small tolerance.
TEST_F(ParticlePoolGpuStep, the_read_back_step_equals_the_cpu_step_frame_after_frame) {
    ParticleSystemInitDesc sd = {};
    sd.max_emitters_per_material = 4;
    ParticleSystem* sys = particle_system_create(&sd);
    const u32 n = 64, slots = 4;
    u64 m = pool_material(sys, n);
    ASSERT_TRUE(particle_material_set_vec3(sys, m, "gravity", 0, -10, 0));
    ParticlePoolPrograms prog = particle_pool_builtin_programs();
    prog.sim = gpu_make_compute_pipeline(gpu_shader_find_compute(&test_rendering_shader_records, "test_particle_sim"));
    ASSERT_TRUE(prog.kickoff && prog.cull && prog.finish && prog.sim);
    ASSERT_TRUE(particle_pool_gpu_create(sys, m, &prog, 1));
    ParticleMaterial* mat = particle_material_get(sys, m);
    ParticlePoolGpu* g = mat->gpu;
    const u32 stride = mat->particle_stride_u32;

    // Two emitters whose creation writes (and marks) their dead lists, counters and parameters.
    ParticleEmitterDesc ad = emitter_desc(m, 8, 1), bd = emitter_desc(m, 4, 1);
    const ParticleEmitter* ea = particle_emitter_get(sys, particle_emitter_create(sys, &ad));
    const ParticleEmitter* eb = particle_emitter_get(sys, particle_emitter_create(sys, &bd));
    ASSERT_TRUE(ea && eb);

    // Particles as an emission would leave them: popped from the dead stacks, on the alive list.
    std::vector<u32> particles((size_t)n * stride, 0), alive0(n, 0), alive1(n, 0), merged(n, 0), visible(n, 0);
    struct Seed {
        const ParticleEmitter* e;
        f32 life, x, vy;
    };
    // The lives are spread so that deaths fall in different frames. Two particles last less than
    // one step of 0.1, x = 50 lies outside the frustum and x = 9.8 lies just inside its side plane
    // at 10.
    const Seed seeds[] = {{ea, 0.25f, 0, 1},   {ea, 0.05f, 1, 0},  {ea, 0.6f, 50, 0}, {ea, 0.15f, -2, 3},
                          {ea, 0.9f, 9.8f, 2}, {eb, 0.35f, 3, -1}, {eb, 0.05f, 0, 0}, {eb, 0.45f, -9, 5}};
    for (const Seed& s : seeds) {
        u32* c = &mat->counters[s.e->counter_base];
        // Pops the top of the emitter's dead stack: the count drops first and then points at the
        // entry taken. The entry itself stays, so the dead list needs no new mark.
        u32 index = mat->dead_list[s.e->pool_first + --c[1]];
        u32* rec = &particles[(size_t)index * stride];
        rec[0] = as_u32(s.x);
        rec[3] = rec[4] = as_u32(s.life);
        rec[5] = as_u32(0.5f);
        rec[6] = s.e->slot;
        rec[kRecVel + 1] = as_u32(s.vy);
        alive0[s.e->pool_first + c[2]++] = index;
        // These counters are changed directly and not through the emitter writers, so they have to
        // be marked here, or the device would keep counting the seeded particles as free.
        particle_pool_mark(mat, PARTICLE_POOL_COUNTERS, s.e->counter_base, 4);
    }
    gpu_update_buffer(g->particles, particles.data(), (u32)particles.size() * 4);
    gpu_update_buffer(g->alive[0], alive0.data(), n * 4);

    // Taken after seeding, so the twin starts from the popped stacks. Being copies, they let the
    // CPU step change its state without touching the material's lists. The twin keeps raw pointers
    // into these vectors, which therefore must not be resized.
    std::vector<u32> dead(mat->dead_list, mat->dead_list + n), counters(mat->counters, mat->counters + 4 * slots + 1);
    ParticleTwinBuffers b = {};
    b.particles = particles.data();
    b.alive[0] = alive0.data();
    b.alive[1] = alive1.data();
    b.merged = merged.data();
    b.visible = visible.data();
    b.dead_list = dead.data();
    b.counters = counters.data();
    ParticleTwinFrame tf = {};
    tf.dt = 0.1f;
    // Six inward planes at distance 10 enclose a box from -10 to 10 on each axis. For x = 50 the
    // second plane gives -50 + 10 = -40, which is outside.
    Frustum frustum = {{{1, 0, 0, 10}, {-1, 0, 0, 10}, {0, 1, 0, 10}, {0, -1, 0, 10}, {0, 0, 1, 10}, {0, 0, -1, 10}}};
    memcpy(tf.frustum, frustum.planes, 96);
    ParticlePoolFrame frame = {};
    frame.dt = tf.dt;
    frame.camera.rot[3] = 1;

    // The staged lists are copied into these two buffers to be read back. 68 bytes are the 17
    // counter words: one shared and four for each of the 4 slots.
    GpuBuffer dead_rb = test_storage_buffer(nullptr, n * 4, "test: dead list"),
              counters_rb = test_storage_buffer(nullptr, 68, "test: counters");
    u32 live_total = 0;
    // The longest life is 0.9, or about nine steps of 0.1. Eleven frames leave room for rounding
    // in the repeated subtraction, so the pool is empty at the end.
    for (u32 f = 0; f < 11; f++) {
        SCOPED_TRACE(::testing::Message() << "frame " << f);
        // In one frame there are particles to emit and no emit program: one ERROR, the rest runs.
        mat->emit_count = f == 2 ? 3 : 0;
        TestLogCapture log;
        gpu_begin_frame();
        particle_pool_gpu_step(sys, m, &frame, &frustum);
        gpu_end_frame();
        gpu_wait_idle();
        EXPECT_EQ(log.lines.size(), f == 2 ? 1u : 0u);
        if (f == 2 && !log.lines.empty()) {
            EXPECT_NE(log.last().find("no emit program"), std::string::npos);
        }
        // Cleared before the CPU step, which reads the same material. Nothing was emitted on the
        // device in that frame, so the twin must not be told of particles to emit.
        mat->emit_count = 0;
        cpu_step(mat, &b, &tf);

        // A second frame does the copies and queues the reads. The words may be looked at only
        // after it has ended and the device is idle.
        gpu_begin_frame();
        gpu_copy_buffer(dead_rb, 0, gpu_staged_buffer_handle(&g->lists[PARTICLE_POOL_DEAD_LIST]), 0, n * 4);
        gpu_copy_buffer(counters_rb, 0, gpu_staged_buffer_handle(&g->lists[PARTICLE_POOL_COUNTERS]), 0, 68);
        for (GpuBuffer r : {dead_rb, counters_rb, g->particles, g->alive[g->alive_flip], g->merged, g->visible,
                            g->dispatch_args, g->draw_args}) {
            gpu_queue_buffer_read(r);
        }
        gpu_end_frame();
        gpu_wait_idle();
        ASSERT_EQ(g->alive_flip, b.alive_flip);
        std::vector<u32> gc = test_read_words(counters_rb, 4 * slots + 1);
        EXPECT_EQ(gc, counters);
        EXPECT_EQ(test_read_words(g->dispatch_args, 4), std::vector<u32>(b.dispatch_args, b.dispatch_args + 4));
        EXPECT_EQ(test_read_words(g->draw_args, 4), std::vector<u32>(b.draw_args, b.draw_args + 4));
        std::vector<u32> gd = test_read_words(dead_rb, n), ga = test_read_words(g->alive[g->alive_flip], n);
        std::vector<u32> gm = test_read_words(g->merged, n), gv = test_read_words(g->visible, n);
        EXPECT_EQ(sorted(gm.data(), 0, b.dispatch_args[3]), sorted(merged.data(), 0, b.dispatch_args[3]));
        EXPECT_EQ(sorted(gv.data(), 0, counters[0]), sorted(visible.data(), 0, counters[0]));
        for (const ParticleEmitter* e : {ea, eb}) {
            const u32* c = &counters[e->counter_base];
            EXPECT_EQ(c[1] + c[2], e->max_particles) << "every particle is free or alive";
            EXPECT_EQ(sorted(gd.data(), e->pool_first, c[1]), sorted(dead.data(), e->pool_first, c[1]));
            EXPECT_EQ(sorted(ga.data(), e->pool_first, c[2]), sorted(b.alive[b.alive_flip], e->pool_first, c[2]));
        }
        std::vector<u32> gp = test_read_words(g->particles, n * stride);
        for (u32 i = 0; i < n * stride; i++) {
            // Float arithmetic may round differently on the two sides, so words that are not bit
            // for bit equal are compared as floats with a tolerance.
            if (gp[i] == particles[i]) continue;
            EXPECT_NEAR(as_f32(gp[i]), as_f32(particles[i]), 1e-5f)
                << "particle " << i / stride << " word " << i % stride;
        }
        if (f == 0) {
            // All 8 seeds are merged, the two with life 0.05 die and the one at x = 50 is culled,
            // which leaves 5 visible. The first draw argument is six per visible particle, so 30.
            EXPECT_EQ(b.dispatch_args[3], 8u);
            EXPECT_EQ(counters[0], 5u) << "two died, one is outside the frustum";
            EXPECT_EQ(b.draw_args[0], 30u);
        }
        live_total = counters[ea->counter_base + 2] + counters[eb->counter_base + 2];
    }
    EXPECT_EQ(live_total, 0u) << "every seeded particle has died";
    EXPECT_EQ(counters[ea->counter_base + 1], 8u);
    EXPECT_EQ(counters[eb->counter_base + 1], 4u);

    gpu_destroy_buffer(dead_rb);
    gpu_destroy_buffer(counters_rb);
    particle_system_destroy(sys);
    // The pipelines belong to the caller and outlive the pool, so they are released here after the
    // system that used them is gone.
    for (GpuComputePipeline p : {prog.kickoff, prog.sim, prog.cull, prog.finish}) gpu_destroy_compute_pipeline(p);
}

TEST_F(ParticlePoolGpuStep, writers_mark_only_what_they_wrote_and_a_pool_without_slots_runs_nothing) {
    ParticleSystemInitDesc sd = {};
    sd.max_emitters_per_material = 4;
    ParticleSystem* sys = particle_system_create(&sd);
    u64 m = pool_material(sys, 64);
    ParticlePoolPrograms prog = particle_pool_builtin_programs();
    ASSERT_TRUE(particle_pool_gpu_create(sys, m, &prog, 0));
    ParticleMaterial* mat = particle_material_get(sys, m);
    ParticlePoolGpu* g = mat->gpu;
    Frustum frustum = {};
    ParticlePoolFrame frame = {};
    frame.dt = 0.1f;
    gpu_begin_frame();
    particle_pool_gpu_step(sys, m, &frame, &frustum);
    gpu_end_frame();
    // The mark that was there before the step is still pending, so the step returned without
    // uploading. The data is not lost: it goes up with the first step that has a slot.
    for (const GpuStagedBuffer& s : g->lists) EXPECT_EQ(s.dirty_count, 1u) << "no slot yet: nothing uploaded";

    ParticleEmitterDesc d = emitter_desc(m, 10, 1);
    const ParticleEmitter* a = particle_emitter_get(sys, particle_emitter_create(sys, &d));
    const ParticleEmitter* b = particle_emitter_get(sys, particle_emitter_create(sys, &d));
    ASSERT_TRUE(a && b);
    gpu_begin_frame();
    particle_pool_gpu_step(sys, m, &frame, &frustum);
    gpu_end_frame();
    gpu_wait_idle();
    for (const GpuStagedBuffer& s : g->lists) EXPECT_EQ(s.dirty_count, 0u) << "the step uploads what was marked";

    // Only b is rewritten, after everything was uploaded, so whatever is marked now comes from
    // these two calls. Marks are half-open word ranges: b has slot 1 and starts at 10, giving dead
    // list words 10 to 20 and counter words 5 to 9, with a's part left out.
    particle_emitter_write_params(sys, b);
    particle_emitter_reset_gpu_state(sys, b);
    const GpuStagedBuffer& params = g->lists[PARTICLE_POOL_PARAMS];
    const GpuStagedBuffer& dead = g->lists[PARTICLE_POOL_DEAD_LIST];
    const GpuStagedBuffer& counters = g->lists[PARTICLE_POOL_COUNTERS];
    ASSERT_EQ(params.dirty_count, 1u);
    EXPECT_EQ(params.dirty[0].begin, PARTICLE_PARAM_WORDS * b->slot);
    EXPECT_EQ(params.dirty[0].end, PARTICLE_PARAM_WORDS * (b->slot + 1));
    ASSERT_EQ(dead.dirty_count, 1u);
    EXPECT_EQ(dead.dirty[0].begin, b->pool_first);
    EXPECT_EQ(dead.dirty[0].end, b->pool_first + 10);
    ASSERT_EQ(counters.dirty_count, 1u);
    EXPECT_EQ(counters.dirty[0].begin, b->counter_base);
    EXPECT_EQ(counters.dirty[0].end, b->counter_base + 4);
    EXPECT_EQ(mat->params, (u32*)gpu_staged_buffer_ptr(&g->lists[PARTICLE_POOL_PARAMS]))
        << "the writers fill the staged copy in place";

    particle_pool_gpu_destroy(sys, m);
    EXPECT_EQ(mat->gpu, nullptr);
    // The lists lived in the staged buffers until now, so their contents must be carried over when
    // those go. The pointer is read again through the material, and b's ten particles are still
    // counted as free.
    EXPECT_EQ(mat->counters[b->counter_base + 1], 10u) << "the material keeps the lists' contents";
    particle_system_destroy(sys);
    for (GpuComputePipeline p : {prog.kickoff, prog.cull, prog.finish}) gpu_destroy_compute_pipeline(p);
}

TEST_F(ParticlePoolGpuStep, a_pool_whose_record_buffer_passes_four_gigabytes_is_refused) {
    // 1025 records of 4 MiB each: 4 GiB and 4 MiB, which a 32-bit size would hold as 4 MiB while
    // the programs index every record.
    ParticleSystem* sys = particle_system_create(nullptr);
    ParticleMaterialDesc d = particle_material_default_desc();
    d.max_particles = 1025;
    d.particle_stride_u32 = 1u << 20;
    u64 m = particle_material_create(sys, &d);
    // The material alone must be accepted at this size, so that the refusal below comes from
    // making the device half.
    ASSERT_NE(m, 0u);
    ParticlePoolPrograms prog = particle_pool_builtin_programs();
    {
        TestLogCapture log;
        EXPECT_FALSE(particle_pool_gpu_create(sys, m, &prog, 0));
        ASSERT_FALSE(log.lines.empty());
        EXPECT_NE(log.last().find("cannot be made"), std::string::npos) << log.last();
    }
    // A refused creation leaves no half-made device part attached, so the system can be destroyed
    // in the usual way. The programs were not taken over either and are still the caller's to
    // release.
    EXPECT_EQ(particle_material_get(sys, m)->gpu, nullptr);
    particle_system_destroy(sys);
    for (GpuComputePipeline p : {prog.kickoff, prog.cull, prog.finish}) gpu_destroy_compute_pipeline(p);
}
