// Tests of the particle programs' CPU twin: list invariants over many frames, burst counts, drag 0,
// life with a negative variation, even spreading and the render maths.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "engine/rendering/particle_system.h"
#include "particle_twin_test_util.h"

namespace {

// A material's GPU lists on the CPU, and one frame of emit, kickoff, simulate, cull and finish.
struct TwinRun : ParticleTwinLists {
    ParticleSystem* sys;
    u64 material;
    ParticleTwinFrame frame = {};
    Arena* scratch;
    // Refilled by each step once scratch has been reset, so a test reads its commands and origins
    // before it steps again.
    ParticleFrameEmission last = {};

    // The material must exist first: its max_particles and stride fix the vector sizes for the
    // whole run. An emitter with a material of its own therefore has to be created before its
    // TwinRun.
    TwinRun(ParticleSystem* s, u64 m)
        : ParticleTwinLists(particle_material_get(s, m)->max_particles,
                            particle_material_get(s, m)->particle_stride_u32),
          sys(s),
          material(m) {
        scratch = ARENA_CREATE(64 << 20, 64 << 10);
        // Expected values in the tests rest on this dt; a velocity of 3, for instance, moves a
        // particle 0.3 in one step.
        frame.dt = 0.1f;
        frame.camera_right[0] = 1;
        frame.camera_up[1] = 1;
    }
    ~TwinRun() { arena_destroy(scratch); }
    // The passes hand work to each other through b, so their order matters: emission is accounted
    // before it is emitted, new particles are simulated in the same frame, and culling sees moved
    // positions. Retired ranges are ticked last, after their particles have aged by the same dt.
    void step() {
        ParticleMaterial* m = particle_material_get(sys, material);
        // The material owns these two, and b holds null for them until the first step. live() and
        // free_count() can therefore be called only after a step.
        b.dead_list = m->dead_list;
        b.counters = m->counters;
        arena_reset(scratch);
        particle_system_tick_pending_bursts(sys, frame.dt);
        particle_material_account(sys, material, frame.dt, scratch, &last);
        particle_system_compact_bursts(sys);
        if (last.command_count) particle_twin_emit(m, &last, &b);
        particle_twin_kickoff(m, &b);
        particle_twin_simulate(m, &last, &frame, &b);
        particle_twin_cull(m, &frame, &b);
        particle_twin_finish(&b);
        particle_system_tick_retired(sys, frame.dt);
    }
    // Live particles of an emitter after the step: its entries in the list just filled.
    u32 live(const ParticleEmitter* e) const { return b.counters[e->counter_base + 2]; }
    // An emitter's counters start at counter_base: +1 is the height of its dead stack, +2 its live
    // particles, and +3 the emit commands refused because the stack was empty.
    u32 free_count(const ParticleEmitter* e) const { return b.counters[e->counter_base + 1]; }
    // The index is widened before the multiplication so that the word offset cannot wrap at 32
    // bits.
    const u32* record(u32 index) const {
        return &particles[(size_t)index * particle_material_get(sys, material)->particle_stride_u32];
    }
};

// An emitter that gets a material of its own.
ParticleEmitterDesc own_material_desc(u32 max_particles, f32 life) {
    ParticleEmitterDesc d = {};
    d.max_particles = max_particles;
    d.life = life;
    return d;
}

// Records are arrays of u32 words, so floats are read by copying their bits. The tests read words
// 0 to 2 as position, 3 as life left, 4 as the life drawn at birth, 5 as size and 8 to 10 as
// velocity.
f32 rec_f32(const u32* r, u32 i) {
    f32 f;
    memcpy(&f, &r[i], 4);
    return f;
}

}  // namespace

TEST(ParticleSystemTwin, lists_stay_consistent_and_bursts_emit_exactly_their_counts) {
    ParticleSystem* sys = particle_system_create(nullptr);
    ParticleMaterialDesc md = particle_material_default_desc();
    md.max_particles = 400;
    u64 m = particle_material_create(sys, &md);
    particle_material_set_float(sys, m, "drag", 1);
    particle_material_set_vec2(sys, m, "size_range", 0.1f, 0.2f);
    ParticleEmitterDesc d = {};
    d.material = m;
    d.max_particles = 120;
    // 300 a second asks for about 30 particles a frame. A life of 0.45 s spans 4.5 frames, and 4.5
    // x 30 = 135 is already more than the pool of 120, so this emitter keeps pressing on its
    // limit.
    d.rate = 300;
    d.life = 0.45f;
    d.life_variation = -1.5f;
    d.shape = PARTICLE_SHAPE_SPHERE;
    d.radius = 1;
    d.speed = 2;
    u64 a = particle_emitter_create(sys, &d);
    // The second emitter reuses the descriptor, keeping life, variation and speed, but with rate 0
    // it emits from bursts alone. The pools of 120 and 200 fit together in the material's 400.
    d.rate = 0;
    d.max_particles = 200;
    d.shape = PARTICLE_SHAPE_BOX;
    d.extent[0] = d.extent[1] = d.extent[2] = 2;
    u64 bursty = particle_emitter_create(sys, &d);
    TwinRun run(sys, m);
    // Everything but the far side of the plane x = 0.5 is visible.
    run.frame.frustum[0] = -1;
    run.frame.frustum[3] = 0.5f;
    f32 at[3] = {0, 0, 0};
    u32 burst_total = 0;
    for (u32 f = 0; f < 40; f++) {
        if (f % 3 == 0) {
            // Frames 0, 3, ... 39 ask for 7, 10, ... 46 particles, 371 in all, each burst with a
            // different count so that mixed-up origins would show.
            particle_emitter_burst(sys, bursty, 7 + f, at, 0);
            burst_total += 7 + f;
        }
        // The delay is longer than one 0.1 s frame, so the burst is still pending when the bursts
        // are compacted at the end of accounting.
        if (f == 20) particle_emitter_burst(sys, bursty, 500, at, 0.15f);  // more than its pool: cut to 200
        run.step();
        std::vector<u32> origin_counts(run.last.origin_count, 0);
        for (u32 i = 0; i < run.last.command_count; i++) {
            // The upper 16 bits hold the burst origin counted from 1, and 0 means the command
            // belongs to no burst. An upper half of 2 is thus counted in origin_counts[1].
            u32 o = run.last.commands[2 * i + 1] >> 16;
            if (o) origin_counts[o - 1]++;
        }
        for (u32 k = 0; k < run.last.origin_count; k++) {
            // Word 8 of an origin record is the number of particles it announces; the commands
            // that name the origin must add up to just that.
            EXPECT_EQ(origin_counts[k], run.last.origins[PARTICLE_BURST_ORIGIN_WORDS * k + 8]) << "frame " << f;
        }
        for (u64 h : {a, bursty}) {
            const ParticleEmitter* e = particle_emitter_get(sys, h);
            EXPECT_EQ(run.live(e) + run.free_count(e), e->max_particles) << "frame " << f;
            // Every index an emitter holds lies in its range, and no index is both free and alive.
            std::vector<u32> seen;
            for (u32 i = 0; i < run.free_count(e); i++) seen.push_back(run.b.dead_list[e->pool_first + i]);
            const u32* alive = run.b.alive[run.b.alive_flip];
            for (u32 i = 0; i < run.live(e); i++) seen.push_back(alive[e->pool_first + i]);
            std::sort(seen.begin(), seen.end());
            // With max_particles entries in sorted order, equality at every position proves a
            // permutation of the range: a duplicate, a gap or a neighbour's index would shift some
            // entry off its place.
            for (u32 i = 0; i < seen.size(); i++) EXPECT_EQ(seen[i], e->pool_first + i) << "frame " << f;
        }
        // Each visible particle is drawn as two triangles, six vertices.
        EXPECT_EQ(run.b.draw_args[0], 6 * run.b.counters[0]);
        for (u32 i = 0; i < run.b.counters[0]; i++) {
            // Culling allows for the size: a centre at x = 0.6 with size 0.2 reaches back to 0.4
            // and may be drawn, while one at 0.8 reaches only 0.6 and may not.
            EXPECT_LE(rec_f32(run.record(run.b.visible[i]), 0) - rec_f32(run.record(run.b.visible[i]), 5), 0.5f);
        }
    }
    EXPECT_GT(burst_total, 0u);
    particle_system_destroy(sys);
}

TEST(ParticleSystemTwin, an_empty_dead_stack_counts_refusals) {
    ParticleSystem* sys = particle_system_create(nullptr);
    ParticleEmitterDesc d = own_material_desc(10, 5);
    u64 e = particle_emitter_create(sys, &d);
    const ParticleEmitter* rec = particle_emitter_get(sys, e);
    TwinRun run(sys, rec->material);
    particle_emitter_emit(sys, e, 10);
    run.step();
    EXPECT_EQ(run.live(rec), 10u);
    // Three more commands with the stack empty: fed to the emit pass directly.
    ParticleMaterial* m = particle_material_get(sys, rec->material);
    // Two words per command, the emitter's slot first. The second words stay below 65536, so they
    // name no burst origin and the null origins array is never needed.
    u32 cmds[6] = {rec->slot, 0, rec->slot, 1, rec->slot, 2};
    ParticleFrameEmission extra = {cmds, 3, nullptr, 0};
    run.b.counters[rec->counter_base + 2] = 0;
    particle_twin_emit(m, &extra, &run.b);
    EXPECT_EQ(run.b.counters[rec->counter_base + 3], 3u);
    // The count is unsigned, so a refused command has to leave it at 0; one decrement too many
    // would wrap it to a huge stack height.
    EXPECT_EQ(run.b.counters[rec->counter_base + 1], 0u);
    particle_system_destroy(sys);
}

TEST(ParticleSystemTwin, drag_zero_stops_a_particle_after_its_first_step) {
    struct Case {
        f32 drag;
        bool moves_after_first;
    };
    // Drag is the share of velocity that is kept: 1 keeps it all, 0 removes it at once.
    const Case cases[] = {{0, false}, {1, true}, {0.5f, true}};
    for (const Case& c : cases) {
        ParticleSystem* sys = particle_system_create(nullptr);
        ParticleEmitterDesc d = own_material_desc(1, 10);
        d.velocity[0] = 3;
        d.drag = c.drag;
        u64 e = particle_emitter_create(sys, &d);
        const ParticleEmitter* rec = particle_emitter_get(sys, e);
        TwinRun run(sys, rec->material);
        particle_emitter_emit(sys, e, 1);
        run.step();
        const u32* p = run.record(run.b.alive[run.b.alive_flip][0]);
        // The move comes before the damping, so all three drags give 3 x 0.1 = 0.3 here.
        EXPECT_FLOAT_EQ(rec_f32(p, 0), 0.3f) << c.drag;
        // A NaN would slip through the next check for drag 1 and 0.5, since NaN == 0 is false just
        // as it is for a moving particle.
        for (u32 i = 8; i < 11; i++) EXPECT_FALSE(isnan(rec_f32(p, i))) << c.drag;
        EXPECT_EQ(rec_f32(p, 8) == 0, !c.moves_after_first) << c.drag;
        run.step();
        EXPECT_EQ(rec_f32(p, 0) > 0.3f, c.moves_after_first) << c.drag;
        particle_system_destroy(sys);
    }
}

TEST(ParticleSystemTwin, negative_life_variation_particles_die_before_the_range_is_reused) {
    ParticleSystem* sys = particle_system_create(nullptr);
    ParticleMaterialDesc md = particle_material_default_desc();
    md.max_particles = 64;
    u64 m = particle_material_create(sys, &md);
    ParticleEmitterDesc d = {};
    d.material = m;
    d.max_particles = 64;
    d.life = 1;
    d.life_variation = -1;
    u64 e = particle_emitter_create(sys, &d);
    TwinRun run(sys, m);
    particle_emitter_emit(sys, e, 64);
    run.step();
    f32 longest = 0;
    // All 64 particles were emitted, so the records can be read by plain index without going
    // through the alive list.
    for (u32 i = 0; i < 64; i++) longest = fmaxf(longest, rec_f32(run.record(i), 4));
    EXPECT_GT(longest, 1.0f) << "a negative variation lengthens the early draws";
    particle_emitter_destroy(sys, e);
    u32 frames = 0;
    // Destroying the emitter only retires its range; the slot returns once enough steps have
    // passed. The assertion inside ends the loop should that never happen.
    while (particle_material_get(sys, m)->free_slot_count == 0) {
        run.step();
        frames++;
        ASSERT_LT(frames, 100u);
    }
    // Written as numbers because the emitter is gone: counter 0 is the visible count, so the first
    // emitter's base is 1 and its live count sits at +2.
    EXPECT_EQ(run.b.counters[1 + 2], 0u) << "no particle of the retired range is still alive when it is freed";
    // The step before the destroy already used 0.1 s of each life. A longest life of 1.95 s, for
    // example, needs at least 19 more frames; the small term absorbs rounding.
    EXPECT_GE(frames * 0.1f + 1e-4f, longest - 0.1f);
    particle_system_destroy(sys);
}

TEST(ParticleSystemTwin, particles_that_live_for_ever_keep_their_start_size) {
    for (f32 ease : {0.0f, 2.0f}) {
        SCOPED_TRACE(ease);
        ParticleSystem* sys = particle_system_create(nullptr);
        ParticleEmitterDesc d = own_material_desc(4, INFINITY);
        d.size[0] = 0.1f;
        d.size[1] = 0.3f;
        u64 e = particle_emitter_create(sys, &d);
        u64 m = particle_emitter_get(sys, e)->material;
        particle_material_set_float(sys, m, "size_ease", ease);
        TwinRun run(sys, m);
        f32 at[3] = {0, 0, 0};
        particle_emitter_burst(sys, e, 4, at, 0);
        for (u32 f = 0; f < 3; f++) {
            run.step();
            ASSERT_EQ(run.live(particle_emitter_get(sys, e)), 4u);
            for (u32 i = 0; i < 4; i++) {
                const u32* p = run.record(i);
                // The comparison is exact on purpose, and it also catches a NaN size, such as an
                // age fraction of infinity over infinity would give, because NaN equals nothing.
                EXPECT_EQ(rec_f32(p, 5), rec_f32(p, 22) * rec_f32(p, 21)) << "frame " << f << " particle " << i;
            }
        }
        particle_system_destroy(sys);
    }
}

TEST(ParticleSystemTwin, particles_whose_life_dt_cannot_shorten_keep_gaining_speed_from_gravity) {
    // For ever, or so long that life - dt rounds back to life: neither may look unsimulated again.
    for (f32 life : {INFINITY, 1e30f}) {
        SCOPED_TRACE(life);
        ParticleSystem* sys = particle_system_create(nullptr);
        ParticleEmitterDesc d = own_material_desc(4, life);
        // Without damping, gravity adds up exactly: -1, -2, -3 after the three steps.
        d.drag = 1;
        u64 e = particle_emitter_create(sys, &d);
        u64 m = particle_emitter_get(sys, e)->material;
        particle_material_set_vec3(sys, m, "gravity", 0, -10, 0);
        TwinRun run(sys, m);
        f32 at[3] = {0, 0, 0};
        particle_emitter_burst(sys, e, 4, at, 0);
        for (u32 f = 1; f <= 3; f++) {
            run.step();
            ASSERT_EQ(run.live(particle_emitter_get(sys, e)), 4u);
            for (u32 i = 0; i < 4; i++) {
                const u32* p = run.record(i);
                EXPECT_FLOAT_EQ(rec_f32(p, 9), -10 * run.frame.dt * (f32)f) << "frame " << f << " particle " << i;
                // The life left must drop below its birth value even where subtracting dt cannot
                // lower it; for an infinite life this means it has become finite.
                EXPECT_LT(rec_f32(p, 3), life) << "frame " << f << " particle " << i;
            }
        }
        particle_system_destroy(sys);
    }
}

TEST(ParticleSystemTwin, even_spread_places_a_circle_burst_at_quarter_turns) {
    ParticleSystem* sys = particle_system_create(nullptr);
    ParticleEmitterDesc d = own_material_desc(4, 10);
    d.shape = PARTICLE_SHAPE_CIRCLE;
    d.radius = 2;
    d.even_spread = 1;
    u64 e = particle_emitter_create(sys, &d);
    const ParticleEmitter* rec = particle_emitter_get(sys, e);
    TwinRun run(sys, rec->material);
    f32 at[3] = {0, 0, 0};
    particle_emitter_burst(sys, e, 4, at, 0);
    run.step();
    std::vector<f32> angles;
    for (u32 i = 0; i < 4; i++) {
        const u32* p = run.record(i);
        // Drag 0 and gravity 0: the first step moves by velocity * dt only, and the speed is 0.
        angles.push_back(atan2f(rec_f32(p, 1), rec_f32(p, 0)) * 180 / 3.14159265f);
        EXPECT_NEAR(hypotf(rec_f32(p, 0), rec_f32(p, 1)), 2.0f, 1e-4f);
    }
    // atan2f returns -180 to 180, so -90 becomes 270 and -180 becomes 180. The limit of -1 keeps a
    // tiny negative angle near 0 instead of sending it to 360.
    for (f32& a : angles) a = a < -1 ? a + 360 : a;
    std::sort(angles.begin(), angles.end());
    const f32 want[] = {0, 90, 180, 270};
    for (u32 i = 0; i < 4; i++) EXPECT_NEAR(angles[i], want[i], 1e-3f);
    particle_system_destroy(sys);
}

TEST(ParticleSystemTwin, quads_face_the_camera_and_the_default_texel_is_a_soft_disc) {
    u32 rec[28] = {};
    f32 size = 2, angle = 0;
    memcpy(&rec[5], &size, 4);
    memcpy(&rec[19], &angle, 4);
    // The camera's right is +z, so the quad must lie in the plane x = 0. Size 2 is the distance
    // from centre to edge, and the two triangles share the diagonal from (0, 2, 2) to (0, -2, -2).
    const f32 right[3] = {0, 0, 1}, up[3] = {0, 1, 0};
    const f32 want[6][3] = {{0, 2, -2}, {0, 2, 2}, {0, -2, -2}, {0, -2, -2}, {0, 2, 2}, {0, -2, 2}};
    for (u32 v = 0; v < 6; v++) {
        f32 world[3], uv[2];
        particle_twin_corner(rec, v, right, up, world, uv);
        for (u32 i = 0; i < 3; i++) EXPECT_FLOAT_EQ(world[i], want[v][i]) << "vertex " << v;
    }
    struct Case {
        f32 uv[2];
        f32 alpha;
    };
    // Alpha depends on the distance from the centre (0.5, 0.5): full at 0.3, half at 0.4, zero at
    // 0.5. The corner lies outside the disc and gives -1, which tells it apart from the rim's 0.
    const Case cases[] = {{{0.5f, 0.5f}, 1}, {{0.8f, 0.5f}, 1}, {{1.0f, 0.5f}, 0}, {{0.9f, 0.5f}, 0.5f}, {{1, 1}, -1}};
    for (const Case& c : cases) EXPECT_NEAR(particle_twin_disc_alpha(c.uv), c.alpha, 1e-5f) << c.uv[0];
}

TEST(ParticleSystemTwin, draws_are_uniform_and_differ_per_particle_and_seed) {
    u32 below_half = 0;
    for (u32 word = 0; word < 4096; word++) {
        f32 u = (f32)particle_twin_draw(word, 123.5f, 3) * 0x1p-32f;
        EXPECT_GE(u, 0.0f);
        EXPECT_LT(u, 1.0f);
        below_half += u < 0.5f;
    }
    // For 4096 fair draws the standard deviation is sqrt(4096) / 2 = 32, so 150 allows more than
    // four deviations.
    EXPECT_NEAR(below_half, 2048u, 150u);
    // Each of these three checks changes a single argument, so one that had no effect on the draw
    // would be found.
    EXPECT_NE(particle_twin_draw(1, 1.0f, 0), particle_twin_draw(2, 1.0f, 0));
    EXPECT_NE(particle_twin_draw(1, 1.0f, 0), particle_twin_draw(1, 2.0f, 0));
    EXPECT_NE(particle_twin_draw(1, 1.0f, 0), particle_twin_draw(1, 1.0f, 1));
}
