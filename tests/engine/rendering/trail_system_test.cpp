// The trail table and point rings: budgets, defaults, the head, capacity, cuts, ageing, slices
// and stale handles.
#include "engine/rendering/trail_system.h"

#include <gtest/gtest.h>
#include <math.h>

#include <thread>

#include "renderer_test_util.h"

namespace {

// Fixture that owns the arena, an allocator over it and one trail system. The renderer r comes
// from the base fixture. SetUp leaves sys null; a test fills it through make(), or calls
// trail_system_create itself when it needs its own descriptor.
struct TrailSystemTest : RendererMaterialFixture {
    Arena* arena = nullptr;
    Allocator heap = {};
    TrailSystem* sys = nullptr;
    void SetUp() override {
        RendererMaterialFixture::SetUp();
        arena = arena_create(QV_MB(64), QV_KB(64), __FILE__, __LINE__);
        arena_allocator(&heap, arena);
    }
    // Runs in reverse order of creation: the system was given heap and r, so it goes before the
    // arena behind heap and before the base fixture that holds r.
    void TearDown() override {
        trail_system_destroy(sys);
        arena_destroy(arena);
        RendererMaterialFixture::TearDown();
    }
    // The defaults split 1024 samples over 4 trails, 256 each, a figure the slice test counts on.
    // Fields not set here stay zero.
    TrailSystemDesc system_desc(u32 max_trails = 4, u32 max_samples = 1024) {
        TrailSystemDesc d = {};
        d.renderer = &r;
        d.alloc = &heap;
        d.max_trails = max_trails;
        d.max_samples_total = max_samples;
        return d;
    }
    void make(u32 max_trails = 4, u32 max_samples = 1024) {
        TrailSystemDesc d = system_desc(max_trails, max_samples);
        sys = trail_system_create(&d);
        ASSERT_NE(sys, nullptr);
    }
    // z stays 0, so the distance between two added points depends on x and y alone.
    void add(TrailHandle h, f32 x, f32 y = 0.0f) {
        const f32 p[3] = {x, y, 0.0f};
        trail_add_position(sys, h, p);
    }
};

using TrailSystemDeathTest = TrailSystemTest;

TEST_F(TrailSystemDeathTest, budget_below_eight_vertices_per_trail_is_refused) {
    // The per-trail budget is a whole-number division: 100 / 16 gives 6, under the minimum of 8,
    // while 128 / 16 below gives exactly 8 and is accepted.
    TrailSystemDesc d = system_desc(16, 100);  // 6 each
    // A death test runs its statement in a child process, so sys is still null here when make()
    // follows.
    EXPECT_DEATH(trail_system_create(&d), "trail_system_create: max_samples_total too small for max_trails");
    EXPECT_DEATH(trail_system_create(nullptr), "desc && desc->alloc && desc->renderer");
    make(16, 128);
    EXPECT_EQ(sys->budget, 8u);
    // The buffer covers the samples of all trails together at 48 bytes each: 128 * 48 = 6144
    // bytes.
    EXPECT_EQ(gpu_buffer_size(sys->samples), 128u * 48u);
    // Every slot taken: the table does not grow.
    TrailDesc td = {};
    for (u32 i = 0; i < 16; i++) EXPECT_NE(trail_create(sys, &td), 0u);
    EXPECT_DEATH(trail_create(sys, &td), "handle array full");
}

TEST_F(TrailSystemTest, defaults_and_colour_conversion) {
    TrailSystemDesc d = {};
    d.renderer = &r;
    d.alloc = &heap;
    sys = trail_system_create(&d);
    // Counts left at zero select defaults, and the budget follows from them: 8192 / 32 = 256.
    EXPECT_EQ(sys->max_trails, 32u);
    EXPECT_EQ(sys->max_samples_total, 8192u);
    EXPECT_EQ(sys->budget, 256u);
    EXPECT_STREQ(sys->name, "trails");
    EXPECT_EQ(sys->pipeline_kinds, 1u);
    // Colours go in as sRGB and are stored linear, alpha untouched. All four zero counts as unset
    // and becomes white; zero alpha with a non-zero colour is kept. 0.5 takes the curved part,
    // ((0.5 + 0.055) / 1.055)^2.4 = 0.2140, while 0.04 lies under the 0.04045 knee and is only
    // divided by 12.92, giving about 0.0031.
    struct Case {
        f32 given[4];
        f32 want[4];
    } cases[] = {
        {{0, 0, 0, 0}, {1, 1, 1, 1}},
        {{0.5f, 0.5f, 0.5f, 0}, {0.2140411f, 0.2140411f, 0.2140411f, 0}},
        {{0.04f, 1, 0, 0.5f}, {0.04f * 0.07739938f, 1, 0, 0.5f}},
    };
    for (const Case& c : cases) {
        TrailDesc td = {};
        memcpy(td.color, c.given, sizeof td.color);
        Trail* t = trail_get(sys, trail_create(sys, &td));
        ASSERT_NE(t, nullptr);
        for (u32 k = 0; k < 4; k++) EXPECT_NEAR(t->desc.color[k], c.want[k], 1e-6f) << k;
        // The other fields of td were zero, so these are the defaults for a single trail.
        EXPECT_EQ(t->capacity, 64u);
        EXPECT_FLOAT_EQ(t->desc.min_distance, 0.01f);
        EXPECT_FLOAT_EQ(t->desc.width, 1.0f);
        EXPECT_EQ(t->enabled, 1u);
    }
}

// min_distance 0.5 and points a little over 0.1 apart: one stored in five, the head on every call.
TEST_F(TrailSystemTest, near_points_move_only_the_head) {
    make();
    TrailDesc td = {};
    td.min_distance = 0.5f;
    const TrailHandle h = trail_create(sys, &td);
    Trail* t = trail_get(sys, h);
    for (u32 i = 0; i <= 20; i++) {
        // Four steps reach 0.4004 and the fifth 0.5005, so the calls with i = 0, 5, 10, 15 and 20
        // store a point. A step of exactly 0.1 would put the fifth call on the limit itself, where
        // rounding decides.
        add(h, i * 0.1001f);
        EXPECT_FLOAT_EQ(t->head.position[0], i * 0.1001f);
        EXPECT_EQ(t->has_head, 1u);
    }
    ASSERT_EQ(t->point_count, 5u);
    for (u32 k = 0; k < 5; k++) EXPECT_NEAR(t->points[k].position[0], k * 0.5005f, 1e-5f) << k;
}

TEST_F(TrailSystemTest, full_ring_drops_its_oldest_point) {
    make();
    TrailDesc td = {};
    td.max_points = 4;
    const TrailHandle h = trail_create(sys, &td);
    // The fifth add finds four points stored and pushes out x = 1. Index 0 is the oldest point, so
    // the ring then reads 2, 3, 4, 5.
    for (u32 i = 1; i <= 5; i++) add(h, (f32)i);
    Trail* t = trail_get(sys, h);
    ASSERT_EQ(t->point_count, 4u);
    for (u32 k = 0; k < 4; k++) EXPECT_FLOAT_EQ(t->points[k].position[0], (f32)(k + 2));
}

TEST_F(TrailSystemTest, cut_stores_the_next_point_without_a_distance_test_and_starts_a_stroke) {
    make();
    TrailDesc td = {};
    const TrailHandle h = trail_create(sys, &td);
    add(h, 0);
    add(h, 1);
    add(h, 1);  // too near: not stored
    Trail* t = trail_get(sys, h);
    EXPECT_EQ(t->point_count, 2u);
    trail_cut(sys, h);
    // The cut drops the head at once, but the new stroke only begins with the next added point.
    EXPECT_EQ(t->has_head, 0u);
    // Same place as the last stored point, so the distance is 0; it is stored only because a cut
    // is pending.
    add(h, 1);
    ASSERT_EQ(t->point_count, 3u);
    EXPECT_EQ(t->points[2].starts_stroke, 1u);
    EXPECT_EQ(t->points[2].stroke_loops, 0u);
    trail_cut_looped(sys, h);
    add(h, 1);
    EXPECT_EQ(t->points[3].starts_stroke, 1u);
    EXPECT_EQ(t->points[3].stroke_loops, 1u);
    add(h, 2);
    // The pending cut is used up by the first point after it, so this one continues the looped
    // stroke.
    EXPECT_EQ(t->points[4].starts_stroke, 0u);
    // Normals ride along with the points that carry them.
    const f32 p[3] = {3, 0, 0}, n[3] = {0, 1, 0};
    trail_add_point_normal(sys, h, p, n);
    EXPECT_FLOAT_EQ(t->points[5].normal[1], 1.0f);
    const f32 p2[3] = {4, 0, 0}, white[4] = {1, 1, 1, 1};
    trail_add_point(sys, h, p2, 2.0f, white);
    // A point added without a normal stores a zero one; it does not inherit the normal of the
    // point before it.
    EXPECT_FLOAT_EQ(t->points[6].normal[1], 0.0f);
    EXPECT_FLOAT_EQ(t->points[6].width, 2.0f);
    // Clearing empties the trail but keeps it alive: t is still read afterwards.
    trail_clear(sys, h);
    EXPECT_EQ(t->point_count, 0u);
    EXPECT_EQ(t->has_head, 0u);
}

TEST_F(TrailSystemTest, points_leave_after_their_lifetime) {
    make();
    // A point leaves when its age passes the lifetime, not when it equals it: 0.5 + 0.5 = 1.0
    // stays, and another 0.01 removes it. A lifetime of zero means points never age out, even
    // after 300.
    struct Case {
        f32 lifetime;
        f32 ticks[3];
        u32 left;
    } cases[] = {{1.0f, {0.5f, 0.5f, 0.0f}, 1}, {1.0f, {0.5f, 0.5f, 0.01f}, 0}, {0.0f, {100, 100, 100}, 1}};
    for (const Case& c : cases) {
        TrailDesc td = {};
        td.lifetime = c.lifetime;
        const TrailHandle h = trail_create(sys, &td);
        add(h, 0);
        for (f32 dt : c.ticks) trail_system_tick(sys, dt);
        EXPECT_EQ(trail_get(sys, h)->point_count, c.left) << c.lifetime;
        trail_destroy(sys, h);
    }
    // The oldest leave first; younger points stay.
    TrailDesc td = {};
    td.lifetime = 1.0f;
    const TrailHandle h = trail_create(sys, &td);
    add(h, 0);
    // The first point reaches 0.75 + 0.5 = 1.25 and leaves; the second is only 0.5 old. Both
    // points and ages must shift down together for index 0 to describe the survivor.
    trail_system_tick(sys, 0.75f);
    add(h, 1);
    trail_system_tick(sys, 0.5f);
    Trail* t = trail_get(sys, h);
    ASSERT_EQ(t->point_count, 1u);
    EXPECT_FLOAT_EQ(t->points[0].position[0], 1.0f);
    EXPECT_FLOAT_EQ(t->ages[0], 0.5f);
    // Ticks off the main thread change nothing.
    std::thread([&] { trail_system_tick(sys, 10.0f); }).join();
    // Had the tick counted, the point would be 10.5 old and gone. The join comes first, so the
    // count is read after the thread has ended.
    EXPECT_EQ(t->point_count, 1u);
}

// A looped stroke whose first point leaves, by age or from a full ring, is still a loop: the new
// oldest point carries the flag its stroke's first point had.
TEST_F(TrailSystemTest, stroke_keeps_its_loop_flag_when_its_first_point_leaves) {
    make();
    struct Case {
        const char* name;
        f32 lifetime;
        u32 max_points;
        u32 open_points;  // an open stroke before the loop
        u32 left;
    } cases[] = {
        {"first point ages out", 1.0f, 0, 0, 3},
        {"an open stroke and the loop's first point age out", 1.0f, 0, 2, 3},
        {"full ring drops the loop's first point", 0.0f, 3, 0, 3},
    };
    for (const Case& c : cases) {
        TrailDesc td = {};
        td.lifetime = c.lifetime;
        td.max_points = c.max_points;
        const TrailHandle h = trail_create(sys, &td);
        // These points are more than the default minimum distance apart, so each is stored, and
        // their x of 10 and up sets them apart from the loop's points.
        for (u32 i = 0; i < c.open_points; i++) add(h, 10.0f + (f32)i);
        trail_cut_looped(sys, h);
        add(h, 0, 0);
        // Ticking between the first point and the rest opens the age gap: after the second tick
        // the first is 1.2 old, past the lifetime of 1, and the other three are 0.6. In the ring
        // case lifetime is zero, and the fourth add does the dropping instead.
        trail_system_tick(sys, 0.6f);
        add(h, 1, 0);
        add(h, 1, 1);
        add(h, 0, 1);
        trail_system_tick(sys, 0.6f);
        Trail* t = trail_get(sys, h);
        ASSERT_EQ(t->point_count, c.left) << c.name;
        // x = 1 is the loop's second point, which did not start the stroke and must have been
        // handed the flag.
        EXPECT_FLOAT_EQ(t->points[0].position[0], 1.0f) << c.name;
        EXPECT_EQ(t->points[0].stroke_loops, 1u) << c.name;
        trail_destroy(sys, h);
    }
    // An open stroke whose first point leaves stays open.
    TrailDesc td = {};
    td.max_points = 2;
    const TrailHandle h = trail_create(sys, &td);
    trail_cut_looped(sys, h);
    add(h, 0);
    trail_cut(sys, h);
    // The ring holds two points. Adding 2 drops the looped point at 0, but the new oldest starts
    // its own open stroke, so the loop flag must not pass over the cut. Adding 3 drops that start,
    // and its open state passes to the point at 2.
    add(h, 1);
    add(h, 2);
    add(h, 3);
    EXPECT_EQ(trail_get(sys, h)->points[0].stroke_loops, 0u);
}

TEST_F(TrailSystemTest, destroyed_slot_is_reused_and_slices_never_overlap) {
    make(4, 1024);
    TrailDesc td = {};
    TrailHandle h[3];
    for (TrailHandle& x : h) x = trail_create(sys, &td);
    // One point marks this trail, so the checks can tell that its contents survived the move.
    add(h[2], 5);
    trail_destroy(sys, h[0]);
    EXPECT_EQ(trail_count(sys), 2u);
    // The moved trail keeps its slice and its points.
    Trail* moved = trail_get(sys, h[2]);
    ASSERT_NE(moved, nullptr);
    // The slice starts at 512 because this was the third trail made; it belongs to the trail and
    // does not follow its place in the table.
    EXPECT_EQ(moved->sample_base, 2u * 256u);
    EXPECT_EQ(moved->point_count, 1u);
    const TrailHandle fresh = trail_create(sys, &td);
    // The slot is the same but the handle differs, which is what lets the old handle be told from
    // the new one.
    EXPECT_NE(fresh, h[0]);
    EXPECT_EQ(handle_slot(fresh), handle_slot(h[0]));
    EXPECT_EQ(trail_count(sys), 3u);
    const TrailHandle live[3] = {h[1], h[2], fresh};
    for (u32 i = 0; i < 3; i++)
        for (u32 j = i + 1; j < 3; j++) {
            const Trail* a = trail_get(sys, live[i]);
            const Trail* b = trail_get(sys, live[j]);
            // Slices are half-open ranges: two are apart when one ends at or before the start of
            // the other.
            EXPECT_TRUE(a->sample_base + a->budget <= b->sample_base || b->sample_base + b->budget <= a->sample_base);
        }
    for (TrailHandle x : live) EXPECT_LE(trail_get(sys, x)->sample_base + 256u, 1024u);
}

TEST_F(TrailSystemTest, stale_handles_are_ignored_by_every_operation) {
    make();
    TrailDesc td = {};
    const TrailHandle h = trail_create(sys, &td);
    const TrailHandle other = trail_create(sys, &td);
    add(other, 1);
    trail_destroy(sys, h);
    const f32 p[3] = {1, 2, 3}, n[3] = {0, 1, 0}, c[4] = {1, 1, 1, 1};
    // The destroyed handle, zero and two hand-made values. trail_destroy is in the list too, so a
    // second destroy must not take the other trail.
    for (TrailHandle bad : {h, (TrailHandle)0, (TrailHandle)1, ((TrailHandle)1 << 32) | 7}) {
        trail_add_point(sys, bad, p, 1, c);
        trail_add_position(sys, bad, p);
        trail_add_point_normal(sys, bad, p, n);
        trail_add_point_full(sys, bad, p, n, 1, c);
        trail_cut(sys, bad);
        trail_cut_looped(sys, bad);
        trail_clear(sys, bad);
        trail_destroy(sys, bad);
        EXPECT_EQ(trail_get(sys, bad), nullptr);
    }
    EXPECT_EQ(trail_count(sys), 1u);
    const Trail* t = trail_get(sys, other);
    EXPECT_EQ(t->point_count, 1u);
    // Had a cut reached the live trail, its mark would still be pending, since no valid add
    // follows.
    EXPECT_EQ(t->cut_pending, 0u);
}

// Unlike trail_system_tick, which returns quietly off the main thread, these calls stop the
// program and name themselves. Each runs in a child process, so sys and h stay valid for the next
// check.
TEST_F(TrailSystemDeathTest, trail_operations_off_the_main_thread_assert) {
    make();
    TrailDesc td = {};
    const TrailHandle h = trail_create(sys, &td);
    const f32 p[3] = {1, 2, 3};
    EXPECT_DEATH(std::thread([&] { trail_add_position(sys, h, p); }).join(), "trail_add_position: main thread only");
    EXPECT_DEATH(std::thread([&] { trail_create(sys, &td); }).join(), "trail_create: main thread only");
    EXPECT_DEATH(std::thread([&] { trail_destroy(sys, h); }).join(), "trail_destroy: main thread only");
}

}  // namespace
