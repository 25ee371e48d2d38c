// Terrain height, normal and ray queries: flat and sloped views known by hand, edge clamping, NaN
// positions, whole-terrain answers across chunks, and raycasts against a brute-force loop over
// every triangle on seeded random rays and on rays along grid lines.
#include <math.h>

#include "terrain_test_util.h"

namespace {

using terrain_test::System;

TerrainHeightView view_of(const std::vector<u16>& h, u32 res, f32 w, f32 d, f32 base, f32 scale, f32 ox = 0,
                          f32 oz = 0) {
    return {h.data(), res, ox, oz, w, d, base, scale};
}

TEST(TerrainQuery, flat_view_answers_its_height_everywhere) {
    std::vector<u16> h(9 * 9, 13107);  // a fifth of the range
    TerrainHeightView v = view_of(h, 9, 80, 40, 10, 500, -5, 7);
    const f32 want = 13107.0f * 500 / 65535 + 10;  // 110
    const f32 points[][2] = {{0, 20}, {-5, 7}, {75, 47}, {33.3f, 12.1f}, {-100, -100}, {500, 30}};
    for (const auto& p : points) {
        Vec3 n;
        EXPECT_NEAR(terrain_view_height_normal(&v, p[0], p[1], &n), want, 1e-4) << p[0] << "," << p[1];
        EXPECT_NEAR(n.y, 1.0f, 1e-6);
        Vec3 c = terrain_view_normal(&v, p[0], p[1]);
        EXPECT_NEAR(c.y, 1.0f, 1e-6);
    }
    // A vertical ray from above hits at (origin y − height) ÷ |dir.y|.
    EXPECT_NEAR(terrain_view_raycast(&v, {20, 200, 20}, {0, -2, 0}, 1000), (200 - want) / 2, 1e-3);
    EXPECT_EQ(terrain_view_raycast(&v, {20, 200, 20}, {0, -2, 0}, 10), -1.0f) << "beyond max_t";
    EXPECT_EQ(terrain_view_raycast(&v, {20, 50, 20}, {0, 1, 0}, 1000), 0.0f) << "starting below the surface";
    EXPECT_EQ(terrain_view_raycast(&v, {-50, 200, 20}, {1, 0, 0}, 1000), -1.0f) << "horizontal above the top";
    EXPECT_EQ(terrain_view_raycast(&v, {-50, 50, 100}, {1, 0, 0}, 1000), -1.0f) << "parallel to x outside";
}

TEST(TerrainQuery, cells_are_clamped_inside_the_grid_and_the_far_edge_stays_in_the_last_cell) {
    std::vector<u16> h(9 * 9, 0);
    // Grid positions: (x + 5) / 10 across, (z - 7) / 5 down.
    TerrainHeightView v = view_of(h, 9, 80, 40, 0, 1, -5, 7);
    const struct {
        const char* what;
        f32 x, z;
        i32 cx, cz;
        f32 fx, fz;
    } cases[] = {
        {"origin", -5, 7, 0, 0, 0, 0},
        {"inside", 20, 17, 2, 2, 0.5f, 0},
        {"fractions", 0.3f, 7.6f, 0, 0, 0.53f, 0.12f},
        {"far edge: cell N - 2", 75, 47, 7, 7, 0.9999f, 0.9999f},
        {"past the far edge", 500, 1000, 7, 7, 0.9999f, 0.9999f},
        {"before the origin", -100, -100, 0, 0, 0, 0},
        {"NaN reads as the first cell", NAN, NAN, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        TerrainCell cell = terrain_cell_at(&v, c.x, c.z);
        EXPECT_EQ(cell.x, c.cx) << c.what;
        EXPECT_EQ(cell.z, c.cz) << c.what;
        EXPECT_NEAR(cell.fraction_x, c.fx, 1e-5) << c.what;
        EXPECT_NEAR(cell.fraction_z, c.fz, 1e-5) << c.what;
        EXPECT_LT(cell.fraction_x, 1.0f) << c.what;
        EXPECT_LT(cell.fraction_z, 1.0f) << c.what;
    }
}

// From 2050 samples a side, m - 0.0001 rounds back to m in f32: the far edge must still fall in the
// last cell, or the queries read the sample column past the row's end and the row past the grid.
TEST(TerrainQuery, large_grids_keep_the_far_edge_in_the_last_cell) {
    for (u32 R : {2049u, 2050u, 4097u}) {
        // Height rises 10 per sample along x only (scale 65535: values are heights), so the normal
        // is the same everywhere: 10 per cell over cells one unit wide.
        std::vector<u16> h((size_t)R * R);
        for (u32 z = 0; z < R; z++)
            for (u32 x = 0; x < R; x++) h[(size_t)z * R + x] = (u16)(10 * x);
        System t;
        const f32 m = (f32)(R - 1);
        t.add(h, R, m, m, 65535);
        TerrainHeightView v = terrain_chunk_height_view(terrain_chunk_get(t.s, 0));
        TerrainCell cell = terrain_cell_at(&v, m, m);
        EXPECT_EQ(cell.x, (i32)R - 2) << R;
        EXPECT_EQ(cell.z, (i32)R - 2) << R;
        EXPECT_LT(cell.fraction_x, 1.0f) << R;
        f32 y = 0;
        ASSERT_TRUE(terrain_height_at(t.s, m, m, &y));
        EXPECT_NEAR(y, 10.0f * m, 0.05f) << R << ": the last sample";
        const f32 len = sqrtf(100 + 1);
        for (f32 z : {0.0f, m * 0.5f + 0.25f, m}) {
            Vec3 n;
            terrain_view_height_normal(&v, m, z, &n);
            EXPECT_NEAR(n.x, -10 / len, 1e-4) << R << ": east edge at z " << z;
            EXPECT_NEAR(n.z, 0, 1e-4) << R << ": east edge at z " << z;
        }
    }
}

TEST(TerrainQuery, contains_tests_the_rectangle_shrunk_by_the_margin_edges_included) {
    std::vector<u16> h(9 * 9, 0);
    TerrainHeightView v = view_of(h, 9, 80, 40, 0, 1, -5, 7);  // x -5 .. 75, z 7 .. 47
    const struct {
        f32 x, z, margin;
        u32 inside;
    } cases[] = {
        {-5, 7, 0, 1},  {75, 47, 0, 1},   {75.01f, 20, 0, 0}, {20, 6.99f, 0, 0}, {-5, 7, 1, 0},    {-4, 8, 1, 1},
        {74, 46, 1, 1}, {74.5f, 20, 1, 0}, {20, 46.5f, 1, 0}, {-6, 20, -1, 1},  {-6.5f, 20, -1, 0}, {NAN, 20, 0, 0},
        {35, 27, 20, 1}, {35, 27, 21, 0},  // the shrunk rectangle is the line z = 27 at a margin of 20
    };
    for (const auto& c : cases)
        EXPECT_EQ(terrain_contains(&v, c.x, c.z, c.margin), c.inside) << c.x << "," << c.z << " margin " << c.margin;
}

TEST(TerrainQuery, heights_follow_the_two_triangles_of_each_cell) {
    // 3 × 3 samples over 2 × 2 world units: one unit per cell, scale 65535 so values are heights.
    const std::vector<u16> h = {0,  10, 20,  //
                                30, 40, 50,  //
                                60, 70, 80};
    TerrainHeightView v = view_of(h, 3, 2, 2, 5, 65535);
    struct Case {
        f32 x, z, height;
        const char* what;
    } cases[] = {
        {0.5f, 0.5f, 5 + (10 + 30) / 2.0f, "cell centre: the near triangle, mean of the diagonal"},
        {0.25f, 0.25f, 5 + 0 + 10 * 0.25f + 30 * 0.25f, "near triangle"},
        {0.75f, 0.75f, 5 + 40 - 10 * 0.25f - 30 * 0.25f, "far triangle"},
        {1, 1, 45, "a sample"},
        {-3, -3, 5, "clamped to the first sample"},
        {9, 1, 5 + 50 - 0.0001f * 10, "clamped to the last column"},
    };
    for (const Case& c : cases) EXPECT_NEAR(terrain_view_height(&v, c.x, c.z), c.height, 2e-3) << c.what;
    EXPECT_EQ(terrain_vertex_height(&v, 2, 2), 85.0f);
    EXPECT_EQ(terrain_view_sample(&v, 1, 2), 75.0f);
    EXPECT_DEATH(terrain_vertex_height(&v, 3, 0), "terrain_vertex_height: vertex out of range");
    // The slope: height grows 10 per unit along x and 30 along z; the normal leans against it.
    Vec3 n;
    terrain_view_height_normal(&v, 0.25f, 0.25f, &n);
    f32 len = sqrtf(100 + 1 + 900);
    EXPECT_NEAR(n.x, -10 / len, 1e-6);
    EXPECT_NEAR(n.y, 1 / len, 1e-6);
    EXPECT_NEAR(n.z, -30 / len, 1e-6);
}

TEST(TerrainQuery, nan_positions_are_no_hit) {
    System t;
    std::vector<u16> h(5 * 5, 1000);
    t.add(h, 5, 10, 10, 100);
    f32 y = 7, hit = 7;
    EXPECT_FALSE(terrain_height_at(t.s, NAN, 3, &y));
    EXPECT_FALSE(terrain_height_at(t.s, 3, NAN, &y));
    EXPECT_EQ(y, 7.0f);
    EXPECT_FALSE(terrain_raycast(t.s, {NAN, 50, 5}, {0, -1, 0}, 100, &hit));
    EXPECT_FALSE(terrain_raycast(t.s, {5, 50, 5}, {0, NAN, 0}, 100, &hit));
    EXPECT_FALSE(terrain_raycast(t.s, {5, 50, 5}, {INFINITY, -1, 0}, 100, &hit));
    EXPECT_TRUE(terrain_raycast(t.s, {5, 50, 5}, {0, -1, 0}, 100, &hit));
    TerrainHeightView v = terrain_chunk_height_view(terrain_chunk_get(t.s, 0));
    EXPECT_TRUE(isfinite(terrain_view_height(&v, NAN, NAN)));
}

TEST(TerrainQuery, whole_terrain_answers_from_the_lower_slot_and_the_nearest_hit) {
    System t;
    std::vector<u16> low(3 * 3, 0), high(3 * 3, 65535);
    t.add(high, 3, 10, 10, 100, 0, 0);  // slot 0: x 0..10 at height 100
    t.add(low, 3, 10, 10, 100, 10, 0);  // slot 1: x 10..20 at height 0
    f32 y = -1;
    ASSERT_TRUE(terrain_height_at(t.s, 10, 5, &y));
    EXPECT_EQ(y, 100.0f) << "the shared edge belongs to the lower slot";
    ASSERT_TRUE(terrain_height_at(t.s, 15, 5, &y));
    EXPECT_EQ(y, 0.0f);
    EXPECT_FALSE(terrain_height_at(t.s, 25, 5, &y));
    terrain_chunk_remove(t.s, 0);
    ASSERT_TRUE(terrain_height_at(t.s, 10, 5, &y));
    EXPECT_EQ(y, 0.0f) << "a removed chunk no longer answers";
    // Slot 0 again, now low, under a high chunk in slot 2 over the same ground: the nearer hit
    // wins although the lower slot is tried first.
    EXPECT_EQ(t.add(low, 3, 10, 10, 100, 0, 0), 0u);
    EXPECT_EQ(t.add(high, 3, 10, 10, 100, 0, 0), 2u);
    f32 hit = -1;
    ASSERT_TRUE(terrain_raycast(t.s, {5, 300, 5}, {0, -1, 0}, 1000, &hit));
    EXPECT_NEAR(hit, 200.0f, 1e-3);
    EXPECT_FALSE(terrain_raycast(t.s, {5, 300, 5}, {0, -1, 0}, 150, &hit));
}

// The nearest non-negative hit over every triangle of the view, in the cell order the view uses.
f32 brute_raycast(const TerrainHeightView* v, Vec3 o, Vec3 d, f32 max_t) {
    u32 m = v->resolution - 1;
    f32 csx = v->world_width / (f32)m, csz = v->world_depth / (f32)m, best = -1;
    for (u32 r = 0; r < m; r++)
        for (u32 c = 0; c < m; c++) {
            f32 x0 = v->origin_x + (f32)c * csx, x1 = x0 + csx, z0 = v->origin_z + (f32)r * csz, z1 = z0 + csz;
            Vec3 p00 = {x0, terrain_view_sample(v, c, r), z0}, p10 = {x1, terrain_view_sample(v, c + 1, r), z0};
            Vec3 p01 = {x0, terrain_view_sample(v, c, r + 1), z1};
            Vec3 p11 = {x1, terrain_view_sample(v, c + 1, r + 1), z1};
            for (f32 t : {terrain_ray_triangle(o, d, p00, p10, p01), terrain_ray_triangle(o, d, p10, p11, p01)})
                if (t >= 0 && (best < 0 || t < best)) best = t;
        }
    return best >= 0 && best <= max_t ? best : -1;
}

TEST(TerrainQuery, raycasts_agree_with_a_brute_force_loop_over_every_triangle) {
    const u32 R = 33;
    auto h = terrain_test::random_heights(R, 77);
    TerrainHeightView v = view_of(h, R, 64, 48, -20, 40, 3, -7);
    Pcg32 g;
    pcg32_seed(&g, 99, 3);
    u32 hits = 0, misses = 0;
    for (u32 i = 0; i < 2000; i++) {
        // Origins above the highest sample (so the "starts below" answer never applies), around
        // and over the footprint, aimed anywhere downward or sideways.
        Vec3 o = {-30 + pcg32_next_f32(&g) * 130, 21 + pcg32_next_f32(&g) * 40, -40 + pcg32_next_f32(&g) * 120};
        Vec3 d = {pcg32_next_f32(&g) * 2 - 1, -pcg32_next_f32(&g) * 1.2f, pcg32_next_f32(&g) * 2 - 1};
        if (i % 2 == 0) {  // aimed at a point under the footprint
            Vec3 at = {3 + pcg32_next_f32(&g) * 64, -20, -7 + pcg32_next_f32(&g) * 48};
            d = {at.x - o.x, at.y - o.y, at.z - o.z};
        }
        if (i % 7 == 0) d = {0, -1, 0};
        if (i % 11 == 0) d.x = 0;
        f32 max_t = i % 5 == 0 ? 30 : 1000;
        f32 want = brute_raycast(&v, o, d, max_t), got = terrain_view_raycast(&v, o, d, max_t);
        if (want < 0) {
            EXPECT_EQ(got, -1.0f) << "ray " << i;
            misses++;
        } else {
            EXPECT_NEAR(got, want, 1e-3f * (1 + want)) << "ray " << i;
            hits++;
        }
    }
    EXPECT_GT(hits, 800u);
    EXPECT_GT(misses, 100u);
}

// Rays that do not move (or all but do not move) along one axis, run on a grid line of the other
// and descend onto the surface: the line's position rounds to either side, and both cells beside
// it may hold the hit.
TEST(TerrainQuery, rays_along_grid_lines_agree_with_the_brute_force_loop) {
    const u32 R = 33;
    auto h = terrain_test::random_heights(R, 77);
    struct TerrainLineView {
        f32 width, depth, ox, oz;
    };
    const TerrainLineView views[] = {{64, 48.7f, 3.1f, -7.3f}, {64.3f, 48.7f, 3.1f, -7.3f}};
    // Sideways drift per unit of travel; a drifting ray on an outer line would leave the footprint.
    const f32 drifts[] = {0, 1e-8f, -1e-7f};
    for (const TerrainLineView& w : views)
        for (f32 drift : drifts) {
            TerrainHeightView v = view_of(h, R, w.width, w.depth, -20, 40, w.ox, w.oz);
            u32 hits = 0;
            for (u32 k = drift != 0; k + (drift != 0) < R; k++)
                for (u32 s = 0; s < 40; s += 8) {
                    const f32 x = w.ox + w.width * (f32)k / (f32)(R - 1), z = w.oz + w.depth * (f32)k / (f32)(R - 1);
                    const f32 slope = -0.05f - 0.05f * (f32)s;
                    const Vec3 o[2] = {{w.ox - 5, 30, z}, {x, 30, w.oz + w.depth + 5}};
                    const Vec3 d[2] = {{1, slope, drift}, {drift, slope, -1}};
                    for (u32 a = 0; a < 2; a++) {
                        f32 want = brute_raycast(&v, o[a], d[a], 1000);
                        f32 got = terrain_view_raycast(&v, o[a], d[a], 1000);
                        if (want < 0) {
                            EXPECT_EQ(got, -1.0f) << w.width << " x " << w.depth << ", line " << k << ", axis " << a;
                            continue;
                        }
                        EXPECT_NEAR(got, want, 1e-3f * (1 + want))
                            << w.width << " x " << w.depth << ", drift " << drift << ", line " << k << ", slope "
                            << slope << ", axis " << a;
                        hits++;
                    }
                }
            EXPECT_GT(hits, 150u);
        }
}

TEST(TerrainQuery, height_at_sample_points_equals_the_sample) {
    System t;
    const u32 R = 65;
    auto h = terrain_test::random_heights(R, 5);
    const u32 i = t.add(h, R, 300, 150, 90, -40, 60, -3);
    TerrainHeightView v = terrain_chunk_height_view(terrain_chunk_get(t.s, i));
    for (u32 row = 0; row < R; row += 3)
        for (u32 col = 0; col < R; col += 5) {
            f32 x = -40 + (f32)col * 300 / 64, z = 60 + (f32)row * 150 / 64, y = 0;
            ASSERT_TRUE(terrain_height_at(t.s, x, z, &y));
            EXPECT_NEAR(y, terrain_view_sample(&v, col, row), 2e-3) << col << "," << row;
        }
}

}  // namespace
