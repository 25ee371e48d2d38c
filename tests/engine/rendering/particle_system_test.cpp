// Tests of the particle system's CPU core: pool ranges, the 44-word emitter parameters, the emitter
// limit, materials and their bounded setters, emission accounting and bursts.
#include "engine/rendering/particle_system.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "support/test_log_capture.h"
#include "support/test_main_thread.h"

namespace {

// Each test starts from a newly created system, so handles, pools and burst queues do not carry
// over. TearDown destroys the whole system, which is why tests may leave emitters and materials
// alive when they end.
struct ParticleSystemCore : ::testing::Test {
    ParticleSystem* sys = nullptr;
    void SetUp() override { sys = particle_system_create(nullptr); }
    void TearDown() override { particle_system_destroy(sys); }
    // Only the pool size differs from the default description. It caps the total particles of the
    // emitters sharing the material, so tests pick it to control when ranges run out.
    u64 material(u32 max_particles) {
        ParticleMaterialDesc d = particle_material_default_desc();
        d.max_particles = max_particles;
        return particle_material_create(sys, &d);
    }
    u64 make_emitter(u64 material, u32 count) {
        ParticleEmitterDesc d = emitter_desc(material, count);
        return particle_emitter_create(sys, &d);
    }
    // Everything not set here is zero, including the rate, so such an emitter emits only after an
    // emit, a burst or a rate change. The life of 1 also decides how long its range is held after
    // it is destroyed.
    static ParticleEmitterDesc emitter_desc(u64 material, u32 count) {
        ParticleEmitterDesc d = {};
        d.material = material;
        d.max_particles = count;
        d.life = 1;
        return d;
    }
};

// Reads the bits of word i as a float. A numeric cast would convert the integer value instead, and
// copying the bytes avoids reading a u32 through an f32 pointer. The index counts words, not
// bytes.
f32 word_f32(const u32* w, u32 i) {
    f32 f;
    memcpy(&f, &w[i], 4);
    return f;
}

// Takes a snapshot of the free list, so later allocations and frees do not change the returned
// vector. An empty list gives an empty vector.
std::vector<ParticleRange> ranges_of(const ParticleRangeAllocator& a) {
    return std::vector<ParticleRange>(a.ranges, a.ranges + a.count);
}

}  // namespace

// Drives the range allocator on its own, without a particle system. The free list must stay sorted
// and merged, and must not hold a range that touches the top. For frees {2, 3}, range 20..29 is
// listed first; freeing 30..39 joins it into 20..39, which reaches the top of 40, so the list
// empties and the top drops to 20.
TEST(ParticleSystem, range_free_merges_with_neighbours_and_lowers_the_top) {
    Arena* arena = ARENA_CREATE(1 << 20, 64 << 10);
    Allocator allocator;
    arena_allocator(&allocator, arena);
    struct Case {
        const char* name;
        std::vector<u32> frees;  // indices into four 10-particle ranges at 0, 10, 20, 30
        // Expected free list as (first, count) pairs in ascending order of first.
        std::vector<std::pair<u32, u32>> ranges;
        u32 top;
    };
    const Case cases[] = {
        {"isolated range stays on the list", {1}, {{10, 10}}, 40},
        {"touching the previous grows it", {0, 1}, {{0, 20}}, 40},
        {"touching the next starts it earlier", {2, 1}, {{10, 20}}, 40},
        {"between two joins all three", {0, 2, 1}, {{0, 30}}, 40},
        {"just below the top lowers the top", {3}, {}, 30},
        {"a merge reaching the top lowers it", {2, 3}, {}, 20},
        {"every range in any order empties the list", {2, 0, 3, 1}, {}, 0},
    };
    for (const Case& c : cases) {
        ParticleRangeAllocator a = {};
        a.allocator = &allocator;
        a.limit = 40;
        u32 firsts[4];
        for (u32 i = 0; i < 4; i++) {
            // With an empty free list each request comes from the top, giving 0, 10, 20 and 30 and
            // filling the limit of 40 exactly. The check is fatal because the frees below depend
            // on these values.
            ASSERT_EQ(particle_range_alloc(&a, 10, &firsts[i]), 1u);
            EXPECT_EQ(firsts[i], 10 * i);
        }
        for (u32 f : c.frees) particle_range_free(&a, firsts[f], 10);
        std::vector<ParticleRange> got = ranges_of(a);
        // Fatal, because the loop below indexes the expected ranges by the size of the actual
        // list.
        ASSERT_EQ(got.size(), c.ranges.size()) << c.name;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].first, c.ranges[i].first) << c.name;
            EXPECT_EQ(got[i].count, c.ranges[i].second) << c.name;
        }
        EXPECT_EQ(a.top, c.top) << c.name;
    }
    // First fit shrinks a free range from its front; a larger ask goes to the top, and fails past the limit.
    ParticleRangeAllocator a = {};
    a.allocator = &allocator;
    a.limit = 100;
    u32 f0, f1, f2, got;
    // Layout after these three: 0..29, 30..59 and 60..69, with the top at 70. Freeing the first
    // leaves it on the list, since the second still separates it from the top.
    particle_range_alloc(&a, 30, &f0);
    particle_range_alloc(&a, 30, &f1);
    particle_range_alloc(&a, 10, &f2);
    particle_range_free(&a, f0, 30);
    // Taking 20 from the front of (0, 30) leaves (20, 10). The 25 below therefore does not fit and
    // goes to 70, moving the top to 95, and the 6 after it turns the free range into (26, 4).
    EXPECT_EQ(particle_range_alloc(&a, 20, &got), 1u);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(ranges_of(a)[0].first, 20u);
    EXPECT_EQ(particle_range_alloc(&a, 25, &got), 1u);
    EXPECT_EQ(got, 70u) << "no free range holds 25: taken from the top";
    EXPECT_EQ(particle_range_alloc(&a, 6, &got), 1u);
    EXPECT_EQ(got, 20u) << "first fit";
    EXPECT_EQ(particle_range_alloc(&a, 6, &got), 0u) << "95 + 6 is past the limit and the free range holds 4 only";
    EXPECT_EQ(particle_range_alloc(&a, 4, &got), 1u);
    EXPECT_EQ(got, 26u);
    EXPECT_EQ(a.count, 0u) << "an emptied range leaves the list";
    arena_destroy(arena);
}

// Freeing every second of 40 ranges gives 20 holes with no neighbour to merge with, so the list
// has to grow while keeping its order. The top stays at 400, because the last range is still in
// use.
TEST(ParticleSystem, range_free_of_many_isolated_ranges_grows_the_list_past_eight) {
    Arena* arena = ARENA_CREATE(1 << 20, 64 << 10);
    Allocator allocator;
    arena_allocator(&allocator, arena);
    ParticleRangeAllocator a = {};
    a.allocator = &allocator;
    a.limit = 1000;
    u32 first;
    for (u32 i = 0; i < 40; i++) particle_range_alloc(&a, 10, &first);
    for (u32 i = 0; i < 40; i += 2) particle_range_free(&a, i * 10, 10);
    ASSERT_EQ(a.count, 20u);
    EXPECT_GE(a.capacity, 20u);
    // Strictly less, not less or equal: an equal value would mean two touching ranges were left
    // unmerged. The same test also proves the ascending order.
    for (u32 i = 1; i < a.count; i++) EXPECT_LT(a.ranges[i - 1].first + a.ranges[i - 1].count, a.ranges[i].first);
    // Each of the first 19 frees joins the holes on both sides, shrinking the list by one entry
    // until it is the single range 0..389. The last free, 390..399, touches the top, so the whole
    // pool collapses to a top of 0.
    for (u32 i = 1; i < 40; i += 2) particle_range_free(&a, i * 10, 10);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.top, 0u);
    arena_destroy(arena);
}

// An emitter of 50 is made first so that the one under test gets slot 1 and pool start 50. In slot
// 0 most offsets would be 0, and a wrong stride would go unnoticed.
TEST_F(ParticleSystemCore, emitter_params_follow_the_44_word_layout) {
    u64 m = material(1000);
    ParticleEmitterDesc d = emitter_desc(m, 100);
    d.life = 2;
    d.life_variation = 0.5f;
    d.velocity[1] = 3;
    d.extent[0] = 7;
    d.radius = 1.5f;
    d.shape = PARTICLE_SHAPE_CIRCLE;
    d.even_spread = 5;
    // The alpha of 2 lies above the valid range to exercise the clamp, and 0.5 exercises the
    // rounding: 0.5 x 255 = 127.5 is cut to 127.
    d.color[0] = 1, d.color[1] = 0.5f, d.color[2] = 0, d.color[3] = 2;
    // The maximum height 1 lies below offset[3] = 2, so the difference is -1 and has to be raised
    // to 0 in word 35.
    d.offset[3] = 2, d.offset_y_max = 1;
    d.spare = 9;
    u64 e0 = make_emitter(m, 50);
    u64 e = particle_emitter_create(sys, &d);
    ASSERT_NE(e0, 0u);
    ASSERT_NE(e, 0u);
    ParticleMaterial* mat = particle_material_get(sys, m);
    // Points into the material's own parameter array at slot 1. The later rewrite goes to the same
    // words, so this pointer shows the new values and the old ones must be copied out first.
    const u32* w = &mat->params[PARTICLE_PARAM_WORDS * 1];
    EXPECT_EQ(w[0], 50u);
    EXPECT_EQ(w[1], 50u);
    EXPECT_EQ(w[2], 5u) << "counter base of slot 1";
    EXPECT_EQ(w[3], 0u);
    EXPECT_EQ(word_f32(w, 7), 2.0f);
    EXPECT_EQ(word_f32(w, 9), 3.0f);
    EXPECT_EQ(word_f32(w, 11), 0.5f);
    // Word 15 is the random seed, so only its range from 0 up to but excluding 1000 can be
    // checked.
    EXPECT_GE(word_f32(w, 15), 0.0f);
    EXPECT_LT(word_f32(w, 15), 1000.0f);
    EXPECT_EQ(word_f32(w, 16), 7.0f);
    EXPECT_EQ(word_f32(w, 19), 1.5f);
    EXPECT_EQ(word_f32(w, 23), 1.0f) << "an all-zero rotation is written as the identity";
    EXPECT_EQ(w[26], (u32)PARTICLE_SHAPE_CIRCLE);
    EXPECT_EQ(w[27], 1u);
    EXPECT_EQ(w[28], 255u | 127u << 8 | 0u << 16 | 255u << 24);
    EXPECT_EQ(w[30], 28u);
    EXPECT_EQ(w[31], 100u);
    EXPECT_EQ(word_f32(w, 33), 1.0f);
    EXPECT_EQ(word_f32(w, 34), 9.0f);
    EXPECT_EQ(word_f32(w, 35), 0.0f) << "a height range below offset.w is raised to 0";
    EXPECT_EQ(word_f32(w, 43), 2.0f);
    // The dead list slice holds its own indices and the counters start 0, count, 0, 0.
    for (u32 i = 0; i < 100; i++) EXPECT_EQ(mat->dead_list[50 + i], 50 + i);
    // Index 5 is the counter base that word 2 holds for slot 1. All 100 particles start out dead,
    // hence the count in the second counter.
    EXPECT_EQ(mat->counters[5], 0u);
    EXPECT_EQ(mat->counters[6], 100u);
    EXPECT_EQ(mat->counters[7], 0u);
    // A second write of the unchanged emitter differs only in the seed word.
    u32 before[PARTICLE_PARAM_WORDS];
    memcpy(before, w, sizeof before);
    particle_emitter_write_params(sys, particle_emitter_get(sys, e));
    for (u32 i = 0; i < PARTICLE_PARAM_WORDS; i++) {
        if (i != 15) {
            EXPECT_EQ(w[i], before[i]) << "word " << i;
        }
    }
    // Every write draws a new seed, so comparing whole parameter blocks to detect a change would
    // not work.
    EXPECT_NE(w[15], before[15]);
}

TEST(ParticleSystem, colors_pack_clamped_and_rotations_keep_a_single_nonzero_component) {
    struct Case {
        f32 c[4];
        u32 packed;
    };
    // Red is the lowest byte and alpha the highest. In the second case -1 and NaN both become 0,
    // 0.999 x 255 = 254.7 is cut to 254 (FE) and 1 gives FF. NaN has to be caught before the
    // conversion, since turning it into an integer is undefined.
    const Case cases[] = {
        {{1, 0.5f, 0, 2}, 0xFF007FFFu},
        {{-1, NAN, 0.999f, 1}, 0xFFFE0000u},
        {{0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(particle_pack_rgba8(c.c), c.packed);
    ParticleSystem* sys = particle_system_create(nullptr);
    // No material is named here, so the one the emitter ended up with is read back from its
    // record. As the only emitter of a new system it has slot 0, and its parameters start at word
    // 0.
    ParticleEmitterDesc d = {};
    d.max_particles = 4;
    d.rotation[0] = 0.25f;
    u64 e = particle_emitter_create(sys, &d);
    ParticleEmitter* rec = particle_emitter_get(sys, e);
    const u32* w = particle_material_get(sys, rec->material)->params;
    EXPECT_EQ(word_f32(w, 20), 0.25f);
    EXPECT_EQ(word_f32(w, 23), 0.0f) << "a rotation with one non-zero component is written unchanged";
    particle_system_destroy(sys);
}

// The pool of 200000 could hold all three sizes together (196608), so a refusal can only come from
// the limit per emitter, not from a full pool.
TEST_F(ParticleSystemCore, emitters_above_65536_particles_are_refused_with_one_error) {
    u64 m = material(200000);
    struct Case {
        u32 count;
        bool made;
    };
    const Case cases[] = {{65536, true}, {65537, false}, {131072, false}};
    for (const Case& c : cases) {
        // Declared inside the loop so that each case counts only its own log lines.
        TestLogCapture log;
        u64 e = make_emitter(m, c.count);
        EXPECT_EQ(e != 0, c.made) << c.count;
        if (c.made) {
            EXPECT_TRUE(log.lines.empty());
        } else {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
            EXPECT_NE(log.last().find("limit of 65536"), std::string::npos) << log.last();
        }
    }
    EXPECT_EQ(particle_material_get(sys, m)->ranges.top, 65536u) << "a refused emitter takes no range";
    EXPECT_EQ(particle_material_get(sys, m)->slot_count, 1u) << "nor a slot";
}

// A drawn life is life x (1 + variation x (u - 0.5)) with u from 0 up to 1, so the longest is life
// x (1 + |variation| / 2). For life 2 and variation -3 that is 2 x 2.5 = 5, reached at u = 0. A
// bound that ignored the sign would free a range while its particles still live.
TEST(ParticleSystem, longest_life_covers_either_sign_of_life_variation) {
    struct Case {
        f32 life, variation, linger, longest;
    };
    const Case cases[] = {
        {2, 1, 0, 3},       // lengthened by half the spread
        {2, -1, 0, 3},      // a negative spread makes the short end the long one
        {2, -3, 0, 5},
        {2, 0, 0, 2},
        {2, 1, 5, 5},       // linger replaces it
    };
    for (const Case& c : cases) {
        ParticleEmitterDesc d = {};
        d.life = c.life;
        d.life_variation = c.variation;
        d.linger = c.linger;
        EXPECT_FLOAT_EQ(particle_emitter_max_lifetime(&d), c.longest) << c.variation;
        // Every life the emit program can draw stays within it.
        for (f32 u : {0.0f, 0.25f, 0.999999f}) {
            // The small allowance covers float rounding. In the linger case the bound is loose:
            // drawn lives stay below 3 while the limit is 5.
            EXPECT_LE(c.life * (1 + c.variation * (u - 0.5f)), particle_emitter_max_lifetime(&d) + 1e-5f);
        }
    }
}

TEST_F(ParticleSystemCore, default_material_has_its_block_and_vec2_writes_two_words) {
    u64 m = particle_system_default_material(sys);
    EXPECT_EQ(particle_system_default_material(sys), m) << "made once";
    ParticleMaterial* mat = particle_material_get(sys, m);
    ASSERT_NE(mat, nullptr);
    EXPECT_EQ(mat->data_size, 75u);
    EXPECT_EQ(mat->property_count, 26u);
    EXPECT_EQ(mat->particle_stride_u32, 28u);
    // The size counts 32-bit words, so this covers the whole block: every word is zero except word
    // 5, which has all bits set.
    for (u32 i = 0; i < 75; i++) EXPECT_EQ(mat->data[i], i == 5 ? 0xFFFFFFFFu : 0u) << i;
    EXPECT_TRUE(particle_material_set_vec2(sys, m, "tint", 0.5f, 0.25f));
    EXPECT_EQ(word_f32(mat->data, 0), 0.5f);
    EXPECT_EQ(word_f32(mat->data, 1), 0.25f);
    // The word after the pair must stay untouched, which shows that the setter writes two words
    // and not a full vec4.
    EXPECT_EQ(mat->data[2], 0u);
    EXPECT_FALSE(particle_material_set_float(sys, m, "no_such_name", 1));
    // The addition changes only the upper half of the handle. The lower half still matches the
    // live material, so the setter has to compare the upper half as well or it would write into
    // that material.
    EXPECT_FALSE(particle_material_set_float(sys, m + (1ull << 33), "tint", 1)) << "a stale handle";
}

// All three properties end exactly on word 7, the last of the 8-word block: "last" is word 7,
// "arr" has 3 elements at 5..7 and "quad" fills 4..7. Anything one element further is outside, and
// a refused call must write nothing and log once.
TEST_F(ParticleSystemCore, setters_write_at_the_block_end_and_refuse_past_it) {
    ParticleMaterialDesc d = {};
    d.material_data_size = 8;
    d.property_count = 3;
    d.properties[0] = {"last", MAT_PROP_FLOAT, 0, 0, 7, 0, 0, 0, 0};
    d.properties[1] = {"arr", MAT_PROP_FLOAT, 0, 0, 5, 0, 0, 3, 0};
    d.properties[2] = {"quad", MAT_PROP_VEC4, 0, 0, 4, 0, 0, 0, 0};
    u64 m = particle_material_create(sys, &d);
    ASSERT_NE(m, 0u);
    ParticleMaterial* mat = particle_material_get(sys, m);
    // The lambdas capture nothing, so they convert to plain function pointers and each case can
    // call a different setter. The word field matters only when a write is expected.
    struct Case {
        const char* name;
        bool (*set)(ParticleSystem*, u64);
        bool written;
        u32 word;
    };
    // Index 2 of "arr" is word 5 + 2 = 7, and index 3 is outside. The huge index is the subtle
    // one: 5 + 0xFFFFFFFF wraps to 4 in 32 bits, which lies inside the block, so the index must be
    // checked before it is added.
    const Case cases[] = {
        {"float on the last word", [](ParticleSystem* s, u64 h) { return particle_material_set_float(s, h, "last", 2); },
         true, 7},
        {"vec2 from the last word", [](ParticleSystem* s, u64 h) { return particle_material_set_vec2(s, h, "last", 2, 2); },
         false, 0},
        {"vec4 from the last word",
         [](ParticleSystem* s, u64 h) { return particle_material_set_vec4(s, h, "last", 2, 2, 2, 2); }, false, 0},
        {"array's last element", [](ParticleSystem* s, u64 h) { return particle_material_set_float_at(s, h, "arr", 2, 2); },
         true, 7},
        {"array index past its count",
         [](ParticleSystem* s, u64 h) { return particle_material_set_uint_at(s, h, "arr", 2, 3); }, false, 0},
        {"huge array index", [](ParticleSystem* s, u64 h) { return particle_material_set_float_at(s, h, "arr", 2, ~0u); },
         false, 0},
        {"vec4 element 0 at the end",
         [](ParticleSystem* s, u64 h) { return particle_material_set_vec4_at(s, h, "quad", 0, 2, 2, 2, 2); }, true, 7},
        {"vec4 element 1", [](ParticleSystem* s, u64 h) { return particle_material_set_vec4_at(s, h, "quad", 1, 2, 2, 2, 2); },
         false, 0},
        {"raw words to the end",
         [](ParticleSystem* s, u64 h) {
             // The last argument is a size in bytes: 8 bytes from word 6 cover words 6 and 7. The
             // same write from word 7 would reach word 8 and is refused.
             f32 v[2] = {2, 2};
             return particle_material_write_words(s, h, 6, v, 8);
         },
         true, 7},
        {"raw words past the end",
         [](ParticleSystem* s, u64 h) {
             f32 v[2] = {2, 2};
             return particle_material_write_words(s, h, 7, v, 8);
         },
         false, 0},
    };
    for (const Case& c : cases) {
        // Cleared before every case, so a refused setter that wrote part of its value shows up as
        // a non-zero word.
        memset(mat->data, 0, 8 * 4);
        TestLogCapture log;
        EXPECT_EQ(c.set(sys, m), c.written) << c.name;
        if (c.written) {
            EXPECT_EQ(word_f32(mat->data, c.word), 2.0f) << c.name;
            EXPECT_TRUE(log.lines.empty()) << c.name;
        } else {
            for (u32 i = 0; i < 8; i++) EXPECT_EQ(mat->data[i], 0u) << c.name;
            EXPECT_EQ(log.lines.size(), 1u) << c.name;
        }
    }
    // A description whose property lies past its block makes no material.
    TestLogCapture log;
    // A vec4 at offset 5 needs words 5..8, one more than the block has.
    d.properties[2].offset = 5;
    EXPECT_EQ(particle_material_create(sys, &d), 0u);
    EXPECT_EQ(log.lines.size(), 1u);
}

// Two separate parts: fractions carried between frames, then a burst competing with the rate for
// the emitter's particle budget.
TEST_F(ParticleSystemCore, rate_carries_fractions_and_the_budget_cuts_bursts) {
    u64 m = material(2000);
    ParticleEmitterDesc d = emitter_desc(m, 1000);
    d.rate = 2.5f;
    u64 e = particle_emitter_create(sys, &d);
    Arena* scratch = ARENA_CREATE(16 << 20, 64 << 10);
    // 2.5 particles per second over 0.1 s owe 0.25 a frame, so the carry reaches a whole particle
    // on every fourth frame, here frames 3 and 7.
    const u32 expect[] = {0, 0, 0, 1, 0, 0, 0, 1};
    for (u32 f = 0; f < 8; f++) {
        ParticleFrameEmission out;
        particle_material_account(sys, m, 0.1f, scratch, &out);
        EXPECT_EQ(out.command_count, expect[f]) << "frame " << f;
        arena_reset(scratch);
    }
    // Accounting covers the whole material, so this emitter has to go before the next part counts
    // the commands of the small one.
    particle_emitter_destroy(sys, e);

    ParticleEmitterDesc small = emitter_desc(m, 10);
    small.rate = 80;
    u64 s = particle_emitter_create(sys, &small);
    f32 at[3] = {1, 2, 3};
    particle_emitter_burst(sys, s, 5, at, 0);
    ParticleFrameEmission out;
    particle_material_account(sys, m, 0.1f, scratch, &out);
    ASSERT_EQ(out.command_count, 10u);
    u32 from_burst = 0;
    // Each command is two words. A non-zero upper half of the second word marks a command that
    // came from a burst.
    for (u32 i = 0; i < out.command_count; i++) from_burst += (out.commands[2 * i + 1] >> 16) != 0;
    EXPECT_EQ(from_burst, 2u) << "8 from the rate leave a budget of 2 for the burst of 5";
    EXPECT_EQ(out.origins[8], 2u);
    EXPECT_EQ(particle_material_get(sys, m)->params[PARTICLE_PARAM_WORDS * particle_emitter_get(sys, s)->slot + 3], 8u);
    particle_system_compact_bursts(sys);
    EXPECT_EQ(sys->frame_burst_count, 0u) << "the rest of the burst is lost";
    arena_destroy(scratch);
}

TEST_F(ParticleSystemCore, rate_emission_survives_bad_frame_times_and_matches_the_owed_total) {
    // Big enough for the 65536-particle emitter made later, even while the range of the destroyed
    // 100-particle one is still held.
    u64 m = material(70000);
    u64 e = make_emitter(m, 100);
    Arena* scratch = ARENA_CREATE(16 << 20, 64 << 10);
    // Runs one frame and returns how many particles it emitted. The emitter handle is captured by
    // reference, so after e is reassigned below the lambda drives the new emitter. The count is
    // stored in the local struct, so it may be read after the scratch arena is reset.
    auto frame = [&](f32 rate, f32 dt) {
        particle_emitter_set_rate(sys, e, rate);
        ParticleFrameEmission out;
        particle_material_account(sys, m, dt, scratch, &out);
        arena_reset(scratch);
        return out.command_count;
    };
    const f32 inf = INFINITY;
    struct Step {
        const char* name;
        f32 rate, dt;
        u32 emitted;
    };
    // In order, from a carry of 0; every step after a bad one checks the rate still runs.
    const Step steps[] = {
        {"dt 0 owes nothing", 10, 0, 0},
        {"a NaN dt owes nothing", 10, NAN, 0},
        {"after a NaN dt", 10, 0.55f, 5},
        {"a negative dt owes nothing and keeps the carry", 10, -1, 0},
        {"after a negative dt", 10, 0.05f, 1},
        {"an infinite dt fills the budget", 10, inf, 100},
        {"after an infinite dt", 10, 0.5f, 5},
        {"2^32 owed fills the budget", 1, 4294967296.0f, 100},
        {"after 2^32 owed", 10, 0.5f, 5},
        {"an infinite rate fills the budget", inf, 0.1f, 100},
        {"an infinite rate over dt 0 owes nothing", inf, 0, 0},
        {"after an infinite rate", 10, 0.5f, 5},
    };
    // The steps share one carry, so their order matters. 10 x 0.55 = 5.5 emits 5 and keeps 0.5;
    // the negative dt leaves that alone; 10 x 0.05 adds 0.5 and emits 1. The oversized amounts
    // emit the emitter's full 100, and the 5 that follows each shows they left no huge or NaN
    // carry. Infinity x 0 is NaN, which must count as nothing owed.
    for (const Step& s : steps) EXPECT_EQ(frame(s.rate, s.dt), s.emitted) << s.name;
    particle_emitter_destroy(sys, e);

    // 10,000 frames of seeded dt (0, tiny, ordinary, long) with the rate changing every 500: the
    // particles emitted stay within one of rate x time (and the f32 carry's rounding, a few
    // thousandths here), so no fraction is lost or doubled.
    e = make_emitter(m, 65536);
    // The most a frame can owe is 1000 x 0.3 = 300, far below the emitter's 65536, so the budget
    // does not cut anything and the totals compare directly.
    const f32 dts[] = {0, 1e-6f, 1.0f / 144, 1.0f / 60, 0.05f, 0.3f};
    const f32 rates[] = {0.5f, 7.3f, 60, 0, 1000, 33.3f};
    Rng rng;
    // The fixed seed gives the same sequence of frame times on each run, so a failing frame number
    // can be reproduced.
    rng_init(&rng, RNG_KIND_PCG32, 7);
    double owed = 0;
    u64 emitted = 0;
    for (u32 f = 0; f < 10000; f++) {
        f32 rate = rates[(f / 500) % 6];
        f32 dt = dts[rng_next_u32(&rng) % 6];
        // Summed in double so that the reference does not build up the f32 rounding it is meant to
        // judge.
        owed += (double)rate * dt;
        emitted += frame(rate, dt);
        ASSERT_LE((double)emitted, owed + 0.01) << "frame " << f;
        // The emitter may lag by the fraction still in its carry, which is less than one particle;
        // the extra 0.01 is for rounding. Both checks are fatal, so the first drifting frame is
        // reported instead of thousands.
        ASSERT_GT((double)emitted, owed - 1.01) << "frame " << f;
    }
    arena_destroy(scratch);
}

TEST_F(ParticleSystemCore, a_negative_emit_takes_back_requests_and_never_asks_for_a_budget) {
    u64 m = material(1000);
    u64 e = make_emitter(m, 100);
    Arena* scratch = ARENA_CREATE(16 << 20, 64 << 10);
    struct Case {
        const char* name;
        std::vector<i32> counts;
        u32 emitted;
    };
    // The total is held at zero after each call, not once at the end: -10 then 4 gives 4, where a
    // plain sum would give none. INT32_MIN has no positive counterpart in 32 bits, so code that
    // negates it would overflow.
    const Case cases[] = {
        {"plain requests add up", {3, 4}, 7},
        {"a negative count takes back", {10, -3}, 7},
        {"taking back more than asked leaves none", {5, -10}, 0},
        {"a negative count alone asks for nothing", {-1}, 0},
        {"requests after a negative one count from zero", {-10, 4}, 4},
        {"the most negative count", {INT32_MIN, 2}, 2},
    };
    // All cases use the same emitter. Its rate is 0 and accounting consumes the requests, so each
    // case starts from nothing and the count comes from its emit calls alone.
    for (const Case& c : cases) {
        for (i32 n : c.counts) particle_emitter_emit(sys, e, n);
        ParticleFrameEmission out;
        particle_material_account(sys, m, 0.1f, scratch, &out);
        EXPECT_EQ(out.command_count, c.emitted) << c.name;
        arena_reset(scratch);
    }
    arena_destroy(scratch);
}

TEST_F(ParticleSystemCore, delayed_bursts_wait_and_bursts_of_destroyed_emitters_drop) {
    u64 m = material(1000);
    u64 e = make_emitter(m, 100);
    u64 gone = make_emitter(m, 100);
    f32 at[3] = {0, 0, 0};
    // A burst with a delay goes to the pending list, while one with delay 0 joins the current
    // frame's list at once. That gives one entry in each list after these calls.
    particle_emitter_burst(sys, e, 3, at, 0.25f);
    particle_emitter_burst(sys, gone, 3, at, 0);
    particle_emitter_burst(sys, e, 0, at, 0);
    EXPECT_EQ(sys->pending_count, 1u);
    EXPECT_EQ(sys->frame_burst_count, 1u) << "a burst of 0 is ignored";
    particle_emitter_destroy(sys, gone);
    particle_system_compact_bursts(sys);
    EXPECT_EQ(sys->frame_burst_count, 0u);
    // Two ticks of 0.1 s leave 0.05 s of the 0.25 s delay. The third uses it up and moves the
    // burst to the frame list.
    for (u32 update = 1; update <= 3; update++) {
        particle_system_tick_pending_bursts(sys, 0.1f);
        EXPECT_EQ(sys->frame_burst_count, update == 3 ? 1u : 0u) << update;
    }
    EXPECT_EQ(particle_emitter_get(sys, e)->first_burst, 1u);
}

// With the material destroyed, its accounting can no longer consume these bursts, so compaction
// has to drop them or the list would grow with every frame.
TEST_F(ParticleSystemCore, bursts_of_an_emitter_whose_material_is_gone_do_not_pile_up) {
    u64 m = material(100);
    u64 e = make_emitter(m, 10);
    u64 kept = make_emitter(material(100), 10);
    particle_material_destroy(sys, m);
    const f32 at[3] = {0, 0, 0};
    for (u32 frame = 0; frame < 50; frame++) {
        particle_emitter_burst(sys, e, 3, at, 0);
        // The 0.05 s delay runs out within the 0.1 s tick below, so this burst also reaches the
        // frame list before compaction, and both routes into the list are covered.
        particle_emitter_burst(sys, e, 3, at, 0.05f);
        particle_system_tick_pending_bursts(sys, 0.1f);
        particle_system_compact_bursts(sys);
        EXPECT_EQ(sys->frame_burst_count, 0u) << "frame " << frame;
    }
    // The counterpart: this emitter's material is alive but has not been accounted yet, so
    // compaction must not throw the burst away.
    particle_emitter_burst(sys, kept, 3, at, 0);
    particle_system_compact_bursts(sys);
    EXPECT_EQ(sys->frame_burst_count, 1u) << "a burst waiting for its material's accounting stays";
}

// Emitter A takes 0..99 and B takes 100..149, so the top is 150. A destroyed emitter's range must
// not be reused while its particles may still be alive, or two emitters would share them.
TEST_F(ParticleSystemCore, ranges_and_slots_return_only_after_retirement) {
    u64 m = material(300);
    ParticleEmitterDesc a = emitter_desc(m, 100);
    a.life = 2;
    a.life_variation = -1;  // particles live up to 3 s
    u64 ea = particle_emitter_create(sys, &a);
    u64 eb = make_emitter(m, 50);
    ParticleMaterial* mat = particle_material_get(sys, m);
    particle_emitter_destroy(sys, ea);
    EXPECT_FALSE(particle_material_can_fit(sys, m, 200)) << "the range is still held";
    particle_system_tick_retired(sys, 2.5f);
    EXPECT_EQ(mat->ranges.count, 0u) << "at 2.5 s a particle of the old emitter may still live";
    // Ticks add up: 2.5 + 0.5 = 3 s is A's longest life, 2 x (1 + 1 / 2), so its range and slot
    // are returned exactly now.
    particle_system_tick_retired(sys, 0.5f);
    ASSERT_EQ(mat->ranges.count, 1u);
    EXPECT_EQ(mat->free_slot_count, 1u);
    // Slot and range are handed out independently: this emitter reuses slot 0 but takes its 120
    // particles from the top, 150..269. The 100 requested after it fit A's old range exactly.
    u64 big = make_emitter(m, 120);
    EXPECT_EQ(particle_emitter_get(sys, big)->pool_first, 150u) << "120 does not fit A's old range";
    EXPECT_EQ(particle_emitter_get(sys, big)->slot, 0u) << "the freed slot is reused";
    u64 same = make_emitter(m, 100);
    EXPECT_EQ(particle_emitter_get(sys, same)->pool_first, 0u);
    // Destroying the emitter at the top and letting it retire lowers the top again.
    particle_emitter_destroy(sys, big);
    // The returned range 150..269 ends at the top of 270, so the top falls to 150. It stops there
    // because B still holds 100..149.
    particle_system_tick_retired(sys, 10);
    EXPECT_EQ(mat->ranges.top, 150u);
    (void)eb;
}

TEST_F(ParticleSystemCore, the_floor_mode_follows_the_height_texture_and_its_rectangle) {
    TestMainThread main_thread;
    const u64 texture = (1ull << 32) | 3;  // a handle of generation 1
    struct Case {
        const char* name;
        bool given;
        u64 texture;
        f32 min_x, max_x;
        u32 mode;
        size_t errors;
    };
    // The last two cases have the same empty rectangle, with min x equal to max x. Only the one
    // with a valid texture reports an error, so the rectangle is not judged when there is no
    // height map to use.
    const Case cases[] = {
        {"no floor", false, 0, 0, 0, PARTICLE_FLOOR_NONE, 0},
        {"a plane", true, 0, -1, 1, PARTICLE_FLOOR_PLANE, 0},
        {"a height map", true, texture, -1, 1, PARTICLE_FLOOR_HEIGHT_MAP, 0},
        {"an empty rectangle falls back to the plane", true, texture, 1, 1, PARTICLE_FLOOR_PLANE, 1},
        {"a generation-0 texture is no texture", true, 3, 1, 1, PARTICLE_FLOOR_PLANE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParticleFloorDesc f = {};
        f.plane_y = 2;
        f.height_texture = c.texture;
        f.rect_min_x = c.min_x;
        f.rect_max_x = c.max_x;
        f.rect_min_z = -1;
        f.rect_max_z = 1;
        TestLogCapture log;
        // All cases run on the same system, so each call has to replace the floor set by the one
        // before. A null description means no floor, and the stored plane height then reads 0.
        EXPECT_EQ(particle_system_set_floor(sys, c.given ? &f : nullptr), c.mode);
        EXPECT_EQ(sys->floor_mode, c.mode);
        EXPECT_EQ(sys->floor.plane_y, c.given ? 2.0f : 0.0f);
        ASSERT_EQ(log.lines.size(), c.errors);
        if (c.errors) {
            EXPECT_NE(log.last().find("empty height rect (1 -1)..(1 1); using the plane alone"), std::string::npos);
        }
    }
}
