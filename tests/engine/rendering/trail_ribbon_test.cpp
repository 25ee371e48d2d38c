// Trail ribbons: vertex counts, capacity, loops, strokes, facing, twist, taper and the side kept
// between frames.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "engine/rendering/trail_system.h"
#include "support/test_main_thread.h"

namespace {

TrailPoint ribbon_point(f32 x, f32 y, f32 z, f32 width = 1.0f) {
    TrailPoint p = {};
    p.position[0] = x;
    p.position[1] = y;
    p.position[2] = z;
    p.width = width;
    for (f32& c : p.color) c = 1.0f;
    return p;
}

TrailRibbonSettings ribbon_settings(u32 orientation, f32 cx = 0.0f, f32 cy = 10.0f, f32 cz = 0.0f) {
    TrailRibbonSettings s = {};
    s.camera_pos[0] = cx;
    s.camera_pos[1] = cy;
    s.camera_pos[2] = cz;
    s.orientation = orientation;
    return s;
}

f32 ribbon_dot(const f32* a, const f32* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
f32 ribbon_length(const f32* a) {
    return sqrtf(ribbon_dot(a, a));
}

struct TrailRibbonTest : ::testing::Test {
    TestMainThread main_thread;
    std::vector<TrailSample> out = std::vector<TrailSample>(1024);
    u32 build(const std::vector<TrailPoint>& p, const TrailRibbonSettings& s, u32 cap = 1024) {
        return trail_build_ribbon(p.data(), (u32)p.size(), &s, out.data(), cap).vertex_count;
    }
};

// One unit along x with the camera on the same line 9.5 units behind the oldest end: the nine
// sampled fine points lie symmetric about x = 0.5, so their mean distance is exactly 10 and the
// spacing 0.2 — five spacings of length, plus two.
TEST_F(TrailRibbonTest, adaptive_count_of_a_unit_stroke_seen_from_ten_units_is_seven_evenly_spaced) {
    std::vector<TrailPoint> p = {ribbon_point(0, 0, 0), ribbon_point(1, 0, 0)};
    ASSERT_EQ(build(p, ribbon_settings(0, -9.5f, 0, 0)), 7u);
    for (u32 e = 0; e < 7; e++) {
        EXPECT_NEAR(out[e].position[0], e / 6.0f, 1e-5f) << e;
        EXPECT_NEAR(out[e].u, e / 6.0f, 1e-5f) << e;
        EXPECT_NEAR(ribbon_length(out[e].half_width), 0.5f, 1e-5f) << e;
        EXPECT_EQ(out[e].pad, 0u);
        EXPECT_NEAR(out[e].color[3], 1.0f, 1e-6f);
    }
    // A far camera spaces the vertices out to the minimum; one near it takes the finest spacing.
    EXPECT_EQ(build(p, ribbon_settings(0, 0, 1000, 0)), 3u);
    EXPECT_EQ(build(p, ribbon_settings(0, 0, 0.1f, 0)), 33u);
}

TEST_F(TrailRibbonTest, edge_cases_of_one_build) {
    struct Case {
        const char* name;
        std::vector<TrailPoint> points;
        u32 cap;
        u32 want;
        u32 subdivisions = 0;
    } cases[] = {
        {"coincident points produce nothing", {ribbon_point(1, 2, 3), ribbon_point(1, 2, 3)}, 1024, 0},
        {"one point produces nothing", {ribbon_point(1, 2, 3)}, 1024, 0},
        {"capacity below two produces nothing", {ribbon_point(0, 0, 0), ribbon_point(1, 0, 0)}, 1, 0},
        {"capacity 5 limits a seven-vertex stroke", {ribbon_point(0, 0, 0), ribbon_point(1, 0, 0)}, 5, 5},
        // A float estimate far out of range clamps to 32 per interval instead of converting.
        {"a huge stroke clamps to 32 per interval", {ribbon_point(0, 0, 0), ribbon_point(1e15f, 0, 0)}, 1024, 33},
        {"a NaN point produces nothing",
         {ribbon_point(0, 0, 0), ribbon_point(NAN, 0, 0), ribbon_point(1, 0, 0)},
         1024,
         0},
        // Two intervals of 2^31 vertices each ask for far more than the capacity, not for one.
        {"a huge subdivision count fills the capacity",
         {ribbon_point(0, 0, 0), ribbon_point(1, 0, 0), ribbon_point(2, 0, 0)},
         64,
         64,
         0x80000000u},
    };
    for (const Case& c : cases) {
        for (TrailSample& s : out) s.u = -123.0f;
        TrailRibbonSettings st = ribbon_settings(0, -9.5f, 0, 0);
        st.subdivisions = c.subdivisions;
        EXPECT_EQ(build(c.points, st, c.cap), c.want) << c.name;
        if (c.want == 0) {
            EXPECT_EQ(out[0].u, -123.0f) << c.name << ": nothing written";
        }
    }
    // The five capped vertices still span the whole stroke.
    std::vector<TrailPoint> p = {ribbon_point(0, 0, 0), ribbon_point(1, 0, 0)};
    ASSERT_EQ(build(p, ribbon_settings(0, -9.5f, 0, 0), 5), 5u);
    for (u32 e = 0; e < 5; e++) EXPECT_NEAR(out[e].position[0], e * 0.25f, 1e-5f);
    EXPECT_EQ(trail_build_ribbon_count(p.data(), 2, nullptr, out.data(), 5), 0u);
}

// A looped stroke closes when its end comes back within 1.75 mean spacings of its start.
TEST_F(TrailRibbonTest, looped_stroke_closes_only_when_its_end_returns_near_its_start) {
    const std::vector<TrailPoint> square = {ribbon_point(0, 0, 0), ribbon_point(1, 0, 0), ribbon_point(1, 1, 0),
                                            ribbon_point(0, 1, 0), ribbon_point(0, 0.5f, 0)};
    const std::vector<TrailPoint> hook = {ribbon_point(0, 0, 0), ribbon_point(1, 0, 0), ribbon_point(1, 2, 0),
                                          ribbon_point(0, 2, 0), ribbon_point(0, 3, 0)};
    // An L of sides 1 and h: the end sits 2 sqrt(1 + h^2) / (1 + h) mean spacings from the start.
    auto ell = [](f32 h) {
        return std::vector<TrailPoint>{ribbon_point(0, 0, 0), ribbon_point(1, 0, 0), ribbon_point(1, h, 0)};
    };
    struct Case {
        const char* name;
        std::vector<TrailPoint> points;
        u32 loops;
        bool closes;
    } cases[] = {
        {"square, 0.57 spacings", square, 1, true},    {"square without the loop flag", square, 0, false},
        {"hook, 2.4 spacings", hook, 1, false},        {"L at 1.70 spacings", ell(0.1996f), 1, true},
        {"L at 1.80 spacings", ell(0.119f), 1, false},
    };
    for (Case& c : cases) {
        c.points[0].stroke_loops = c.loops;
        TrailRibbonSettings s = ribbon_settings(1);
        s.subdivisions = 4;
        const u32 k = (u32)c.points.size();
        const u32 n = build(c.points, s);
        EXPECT_EQ(n, 4 * (c.closes ? k : k - 1) + 1) << c.name;
        const f32* end = out[n - 1].position;
        EXPECT_EQ(fabsf(end[0]) + fabsf(end[1]) < 1e-5f, c.closes) << c.name;
    }
}

// A closed octagon of alternating widths seen from straight above is the same after a quarter turn,
// so the ribbon around its join (point 0) must match the ribbon around the interior point 2 turned
// back: no kink in position, facing or width where the loop closes.
TEST_F(TrailRibbonTest, loop_join_is_shaped_like_any_interior_point) {
    std::vector<TrailPoint> p;
    for (u32 k = 0; k < 8; k++) {
        const f32 a = (f32)k * 0.7853982f;
        p.push_back(ribbon_point(cosf(a), 0, sinf(a), k % 2 ? 2.0f : 1.0f));
    }
    p[0].stroke_loops = 1;
    TrailRibbonSettings s = ribbon_settings(0, 0, 10, 0);
    s.subdivisions = 4;
    ASSERT_EQ(build(p, s), 33u);  // 8 intervals, closed
    // A quarter turn takes (x, z) to (-z, x) and point 0 to point 2 (vertex 8).
    auto turned = [](const f32* v) { return std::vector<f32>{-v[2], v[1], v[0]}; };
    for (int o = -3; o <= 3; o++) {
        const TrailSample& join = out[o < 0 ? 32 + o : o];
        const TrailSample& inner = out[8 + o];
        const std::vector<f32> pos = turned(join.position), side = turned(join.half_width);
        for (u32 k = 0; k < 3; k++) {
            EXPECT_NEAR(inner.position[k], pos[k], 1e-4f) << "offset " << o << " axis " << k;
            EXPECT_NEAR(inner.half_width[k], side[k], 1e-4f) << "offset " << o << " axis " << k;
        }
    }
    for (u32 k = 0; k < 3; k++) EXPECT_NEAR(out[32].half_width[k], out[0].half_width[k], 1e-5f) << k;
}

TEST_F(TrailRibbonTest, two_strokes_join_by_a_segment_without_width) {
    std::vector<TrailPoint> p = {ribbon_point(0, 0, 0), ribbon_point(1, 0, 0), ribbon_point(0, 0, 2),
                                 ribbon_point(1, 0, 2)};
    p[2].starts_stroke = 1;
    TrailRibbonSettings s = ribbon_settings(0);
    s.subdivisions = 2;
    ASSERT_EQ(build(p, s), 6u);
    for (u32 e = 0; e < 6; e++) EXPECT_EQ(ribbon_length(out[e].half_width) == 0.0f, e == 2 || e == 3) << e;
    EXPECT_NEAR(out[3].position[2], 2.0f, 1e-6f);
}

TEST_F(TrailRibbonTest, twist_turns_the_side_once_from_the_oldest_to_the_newest_end) {
    std::vector<TrailPoint> p = {ribbon_point(0, 0, 0), ribbon_point(1, 0, 0)};
    TrailRibbonSettings s = ribbon_settings(1);
    s.subdivisions = 4;
    ASSERT_EQ(build(p, s), 5u);
    std::vector<TrailSample> flat(out.begin(), out.begin() + 5);
    s.twist = 1.0f;
    ASSERT_EQ(build(p, s), 5u);
    // Quarter turns at u = 0, 0.25, 0.5, 0.75, 1: same, perpendicular, opposite, perpendicular, same.
    const f32 want[5] = {1, 0, -1, 0, 1};
    for (u32 e = 0; e < 5; e++)
        EXPECT_NEAR(ribbon_dot(out[e].half_width, flat[e].half_width), want[e] * 0.25f, 1e-5f) << e;
    for (u32 e = 0; e < 5; e++) EXPECT_NEAR(ribbon_length(out[e].half_width), 0.5f, 1e-5f) << e;
}

TEST_F(TrailRibbonTest, texture_coordinate_modes_and_width_taper) {
    std::vector<TrailPoint> p = {ribbon_point(0, 0, 0), ribbon_point(1, 0, 0)};
    TrailRibbonSettings s = ribbon_settings(1);
    s.subdivisions = 4;
    s.tile_length = 0.5f;
    struct Case {
        u32 mode;
        f32 oldest, newest;
    } cases[] = {{0, 0.0f, 1.0f}, {1, 0.0f, 2.0f}, {2, -2.0f, 0.0f}};
    for (const Case& c : cases) {
        s.u_mode = c.mode;
        ASSERT_EQ(build(p, s), 5u);
        EXPECT_NEAR(out[0].u, c.oldest, 1e-5f) << c.mode;
        EXPECT_NEAR(out[4].u, c.newest, 1e-5f) << c.mode;
    }
    s.head_width_scale = 2.0f;
    s.tail_width_scale = 0.5f;
    ASSERT_EQ(build(p, s), 5u);
    EXPECT_NEAR(ribbon_length(out[4].half_width), 1.0f, 1e-5f);
    EXPECT_NEAR(ribbon_length(out[0].half_width), 0.25f, 1e-5f);
}

TEST_F(TrailRibbonTest, colours_and_widths_follow_the_points_within_their_range) {
    std::vector<TrailPoint> p = {ribbon_point(0, 0, 0, 1.0f), ribbon_point(1, 0, 0, 3.0f), ribbon_point(2, 0, 0, 1.0f)};
    p[0].color[3] = 0.0f;
    p[1].color[0] = 0.0f;
    TrailRibbonSettings s = ribbon_settings(1);
    s.subdivisions = 2;
    ASSERT_EQ(build(p, s), 5u);
    EXPECT_NEAR(ribbon_length(out[2].half_width), 1.5f, 1e-5f);  // the middle point's width 3
    EXPECT_NEAR(out[2].color[0], 0.0f, 1e-6f);
    EXPECT_NEAR(out[0].color[3], 0.0f, 1e-6f);
    for (u32 e = 0; e < 5; e++) {
        EXPECT_GE(out[e].color[3], 0.0f);
        EXPECT_LE(out[e].color[3], 1.0f);
        EXPECT_GE(out[e].color[0], 0.0f);
    }
}

TEST_F(TrailRibbonTest, point_normals_face_the_ribbon) {
    std::vector<TrailPoint> p = {ribbon_point(0, 0, 0), ribbon_point(1, 0, 0)};
    for (TrailPoint& q : p) q.normal[1] = 1.0f;
    TrailRibbonSettings s = ribbon_settings(2);
    s.subdivisions = 2;
    ASSERT_EQ(build(p, s), 3u);
    // Side = tangent x normal = x x y = z.
    for (u32 e = 0; e < 3; e++) EXPECT_NEAR(fabsf(out[e].half_width[2]), 0.5f, 1e-5f) << e;
}

// The side a ribbon showed last frame is kept: a build whose end would point the other way is
// turned over whole.
TEST_F(TrailRibbonTest, end_side_that_would_flip_keeps_the_previous_frames_side) {
    std::vector<TrailPoint> p = {ribbon_point(0, 0, 0), ribbon_point(1, 0, 0), ribbon_point(2, 0.5f, 0)};
    TrailRibbonSettings s = ribbon_settings(0);
    TrailRibbonResult first = trail_build_ribbon(p.data(), 3, &s, out.data(), 1024);
    ASSERT_GT(first.vertex_count, 2u);
    std::vector<TrailSample> before(out.begin(), out.begin() + first.vertex_count);
    for (u32 k = 0; k < 3; k++) s.prev_side[k] = -first.end_side[k];
    s.has_prev_side = 1;
    TrailRibbonResult second = trail_build_ribbon(p.data(), 3, &s, out.data(), 1024);
    ASSERT_EQ(second.vertex_count, first.vertex_count);
    for (u32 e = 0; e < first.vertex_count; e++)
        for (u32 k = 0; k < 3; k++) EXPECT_FLOAT_EQ(out[e].half_width[k], -before[e].half_width[k]);
    EXPECT_LT(ribbon_dot(second.end_side, first.end_side), 0.0f);
}

// A helix followed point by point, one build per frame carrying the last frame: the side never
// flips, neither between consecutive vertices nor between frames.
TEST_F(TrailRibbonTest, twist_free_frame_never_flips_along_a_helix_or_between_frames) {
    std::vector<TrailPoint> p;
    TrailRibbonSettings s = ribbon_settings(1);
    TrailRibbonResult last = {};
    u32 frames = 0;
    for (u32 i = 0; i < 60; i++) {
        const f32 a = i * 0.35f;
        p.push_back(ribbon_point(cosf(a) * 2.0f, i * 0.15f, sinf(a) * 2.0f));
        if (p.size() > 16) p.erase(p.begin());
        const TrailRibbonResult r = trail_build_ribbon(p.data(), (u32)p.size(), &s, out.data(), 1024);
        if (!r.vertex_count) continue;
        for (u32 e = 1; e < r.vertex_count; e++)
            EXPECT_GT(ribbon_dot(out[e].half_width, out[e - 1].half_width), 0.0f) << i << " " << e;
        if (last.vertex_count) {
            EXPECT_GT(ribbon_dot(r.end_side, last.end_side), 0.0f) << i;
        }
        memcpy(s.prev_normal, r.end_normal, sizeof s.prev_normal);
        memcpy(s.prev_side, r.end_side, sizeof s.prev_side);
        s.has_prev_normal = s.has_prev_side = 1;
        last = r;
        frames++;
    }
    EXPECT_GE(frames, 58u);
}

TEST_F(TrailRibbonTest, helpers) {
    // Uniform Catmull-Rom passes through b and c; the clamped form stays between them.
    EXPECT_FLOAT_EQ(trail_catmull_rom(0, 1, 2, 3, 0), 1.0f);
    EXPECT_FLOAT_EQ(trail_catmull_rom(0, 1, 2, 3, 1), 2.0f);
    EXPECT_FLOAT_EQ(trail_catmull_rom(0, 1, 2, 3, 0.5f), 1.5f);
    EXPECT_GT(trail_catmull_rom(0, 1, 1, 0, 0.5f), 1.0f);
    EXPECT_FLOAT_EQ(trail_catmull_rom_clamped(0, 1, 1, 0, 0.5f), 1.0f);
    const f32 p0[3] = {0, 0, 0}, p1[3] = {1, 0, 0}, p2[3] = {2, 0, 0}, p3[3] = {3, 0, 0};
    f32 q[3];
    trail_catmull_rom_centripetal(p0, p1, p2, p3, 0.0f, q);
    EXPECT_NEAR(q[0], 1.0f, 1e-6f);
    trail_catmull_rom_centripetal(p0, p1, p2, p3, 2.0f, q);  // t clamps to 1
    EXPECT_NEAR(q[0], 2.0f, 1e-5f);
    EXPECT_FLOAT_EQ(trail_knot_step(1.0f, p0, p3), 1.0f + sqrtf(3.0f));
    EXPECT_FLOAT_EQ(trail_knot_step(0.0f, p0, p0), 1e-4f);
    struct Perp {
        f32 v[3];
        f32 want[3];
    } perps[] = {{{1, 0, 0}, {0, 0, 1}}, {{0, 0, 2}, {0, 1, 0}}, {{0, 0, 0}, {0, 0, 0}}};
    for (const Perp& c : perps) {
        trail_perpendicular(c.v, q);
        for (u32 k = 0; k < 3; k++) EXPECT_FLOAT_EQ(q[k], c.want[k]);
    }
    // A straight step carries the normal over; a quarter turn about z keeps it on z.
    const f32 n0[3] = {0, 0, 1}, tx[3] = {1, 0, 0}, ty[3] = {0, 1, 0}, a[3] = {0, 0, 0}, b[3] = {1, 1, 0};
    trail_frame_reflect(a, b, n0, tx, ty, q);
    EXPECT_NEAR(q[2], 1.0f, 1e-6f);
    trail_frame_reflect(a, a, n0, tx, tx, q);
    EXPECT_NEAR(q[2], 1.0f, 1e-6f);
}

}  // namespace
