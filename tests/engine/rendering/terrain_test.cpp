// Terrain system, build and LOD selection on the CPU: descriptor defaults and limits, level tables,
// slot reuse, the box test, pyramids and errors of analytic heightmaps and against a brute-force
// scan, identical builds on 1, 2, 4 and 8 lanes, the bands, and selections that tile each chunk.
#include <math.h>
#include <string.h>

#include "terrain_test_util.h"

namespace {

using terrain_test::System;

u16 flat_1234(u32, u32, u32) {
    return 1234;
}
u16 ramp_x100(u32 x, u32, u32) {
    return (u16)(100 * x);
}
u16 zero(u32, u32, u32) {
    return 0;
}
// A period of 8 samples along x: peaks of 49152 at x = 2 mod 8, troughs of 16384 at x = 6 mod 8.
u16 sine_x8(u32 x, u32, u32) {
    return (u16)lroundf(32768 + 16384 * sinf((f32)(x % 8) * 0.785398163f));
}

// Min and max of the samples under node (x, z) of `level`, by a plain scan of its window.
TerrainMinMax brute_minmax(const TerrainChunk* c, const std::vector<u16>& h, u32 level, u32 x, u32 z) {
    u32 R = c->resolution, cs = c->cell_samples[level];
    u32 x0 = x * cs, z0 = z * cs, x1 = std::min(x0 + cs, R - 1), z1 = std::min(z0 + cs, R - 1);
    TerrainMinMax m = {0xFFFF, 0};
    for (u32 j = z0; j <= z1; j++)
        for (u32 i = x0; i <= x1; i++) {
            m.min = std::min(m.min, h[(size_t)j * R + i]);
            m.max = std::max(m.max, h[(size_t)j * R + i]);
        }
    return m;
}

void expect_pyramid_matches_brute_force(const TerrainChunk* c, const std::vector<u16>& h, u32 L) {
    for (u32 d = 0; d < L; d++)
        for (u32 z = 0; z < c->cells_z[d]; z++)
            for (u32 x = 0; x < c->cells_x[d]; x++) {
                TerrainMinMax want = brute_minmax(c, h, d, x, z);
                TerrainMinMax got = c->pyramid[c->level_first[d] + z * c->cells_x[d] + x];
                ASSERT_EQ(got.min, want.min) << "level " << d << " node " << x << "," << z;
                ASSERT_EQ(got.max, want.max) << "level " << d << " node " << x << "," << z;
            }
}

TEST(TerrainSystem, zero_descriptor_takes_the_defaults) {
    System t;
    EXPECT_EQ(t.s->grid_dim, 32u);
    EXPECT_EQ(t.s->lod_levels, 6u);
    EXPECT_EQ(t.s->chunk_capacity, 16u);
    EXPECT_EQ(t.s->max_draws, 4096u);
    EXPECT_EQ(t.s->lod_distance, 2000.0f);
    EXPECT_EQ(t.s->lod_ratio, 2.0f);
    EXPECT_EQ(terrain_chunk_count(t.s), 0u);
}

TEST(TerrainSystem, grid_and_level_limits_assert) {
    EXPECT_EQ(System({254, 15, 0, 0}).s->grid_dim, 254u);
    EXPECT_DEATH(System({7, 0, 0, 0}), "grid_dim must be > 0 and even");
    // The patch's vertex indices are 16-bit: 256 quads a side would need 66049 vertices.
    EXPECT_DEATH(System({256, 0, 0, 0}), "grid_dim must be > 0 and even");
    EXPECT_DEATH(System({0, 16, 0, 0}), "lod_levels must be in");
    System t;
    EXPECT_DEATH(terrain_create(&t.alloc, nullptr), "TerrainSystemDesc is required");
}

TEST(TerrainSystem, level_tables_follow_resolution_grid_and_levels) {
    struct Case {
        u32 res;
        u32 cells[6];
        u32 nodes;
    } cases[] = {
        {2, {1, 1, 1, 1, 1, 1}, 6},          // one node in every level
        {1025, {1, 2, 4, 8, 16, 32}, 1365},  // exact fit
        {1000, {1, 2, 4, 8, 16, 32}, 1365},  // the last column and row of finest nodes are partial
        {1057, {2, 3, 5, 9, 17, 33}, 4 + 9 + 25 + 81 + 289 + 1089},
    };
    for (const Case& k : cases) {
        System t;
        std::vector<u16> h((size_t)k.res * k.res);
        TerrainChunk* c = terrain_chunk_get(t.s, t.add(h, k.res, 100, 100, 10));
        for (u32 i = 0; i < 6; i++) {
            EXPECT_EQ(c->cell_samples[i], 32u << (5 - i));
            EXPECT_EQ(c->cells_x[i], k.cells[i]) << "res " << k.res << " level " << i;
            EXPECT_EQ(c->cells_z[i], k.cells[i]);
            // Nodes of a level run row by row between its first index and the next level's.
            EXPECT_EQ(terrain_node_index(c, i, 0, 0), c->level_first[i]);
            EXPECT_EQ(terrain_node_index(c, i, k.cells[i] - 1, k.cells[i] - 1), c->level_first[i + 1] - 1);
            if (k.cells[i] > 1) {
                EXPECT_EQ(terrain_node_index(c, i, 1, 1), c->level_first[i] + k.cells[i] + 1);
            }
        }
        EXPECT_EQ(c->node_count, k.nodes) << "res " << k.res;
        EXPECT_EQ(c->level_first[6], k.nodes);
    }
}

TEST(TerrainSystem, removed_slots_are_reused_and_checked) {
    System t;
    std::vector<u16> h(4 * 4);
    for (u32 i = 0; i < 3; i++) EXPECT_EQ(t.add(h, 4, 10, 10, 1), i);
    terrain_chunk_remove(t.s, 1);
    terrain_chunk_remove(t.s, 1);  // an empty slot: nothing
    EXPECT_EQ(t.add(h, 4, 10, 10, 1), 1u);
    EXPECT_EQ(terrain_chunk_count(t.s), 3u);
    terrain_chunk_remove(t.s, 2);
    EXPECT_DEATH(terrain_chunk_get(t.s, 2), "chunk slot is empty \\(removed\\?\\)");
    EXPECT_DEATH(terrain_chunk_get(t.s, 3), "chunk index out of range");
    EXPECT_DEATH(terrain_chunk_remove(t.s, 3), "chunk index out of range");
    EXPECT_DEATH(t.add(h, 1, 10, 10, 1), "heightmap resolution must be at least 2");
    TerrainChunkDesc none = {};
    EXPECT_DEATH(terrain_chunk_add(t.s, &none), "an asset or raw heights required");
}

TEST(TerrainSystem, removing_a_built_chunk_marks_its_box_dirty) {
    System t;
    std::vector<u16> h(3 * 3);
    t.add(h, 3, 10, 20, 5, 100, 200, -1);
    terrain_test::update_on_lanes(t.s, 1);
    t.s->dirty_valid = 0;
    terrain_chunk_remove(t.s, 0);
    ASSERT_EQ(t.s->dirty_valid, 1u);
    EXPECT_EQ(t.s->dirty.min[0], 100.0f);
    EXPECT_EQ(t.s->dirty.min[1], -1.0f);
    EXPECT_EQ(t.s->dirty.max[1], 4.0f);
    EXPECT_EQ(t.s->dirty.max[2], 220.0f);
}

TEST(TerrainSystem, box_visible_by_the_farthest_corner_of_each_plane) {
    // An axis box from (0, 0, 0) to (10, 10, 10) as six inward planes.
    Frustum f = {{{1, 0, 0, 0}, {-1, 0, 0, 10}, {0, 1, 0, 0}, {0, -1, 0, 10}, {0, 0, 1, 0}, {0, 0, -1, 10}}};
    struct Case {
        f32 x, z, size, min_y, max_y;
        u32 visible;
        const char* what;
    } cases[] = {
        {2, 2, 3, 2, 3, 1, "inside all six"},
        {-5, 2, 3, 2, 3, 0, "wholly left of the left plane"},
        {-2, 2, 3, 2, 3, 1, "straddles the left plane"},
        {2, 2, 3, 11, 12, 0, "above the top plane"},
        {2, 2, 3, -3, 0, 1, "touches the bottom plane"},
        {-20, -20, 50, -5, 15, 1, "encloses the frustum"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(terrain_box_visible(c.x, c.z, c.size, c.min_y, c.max_y, &f), c.visible) << c.what;
}

TEST(TerrainBuild, flat_heights_give_flat_records_and_no_error) {
    System t;
    auto h = terrain_test::heights_of(129, flat_1234);
    TerrainChunk* c = terrain_chunk_get(t.s, t.add(h, 129, 256, 256, 65535));
    EXPECT_EQ(terrain_pending_cells(t.s), 16u);
    terrain_test::update_on_lanes(t.s, 2);
    EXPECT_EQ(c->built, 1u);
    EXPECT_EQ(terrain_pending_cells(t.s), 0u);
    for (u32 n = 0; n < c->node_count; n++) {
        EXPECT_EQ(c->pyramid[n].min, 1234);
        EXPECT_EQ(c->pyramid[n].max, 1234);
    }
    for (u32 j = 0; j < 15; j++) EXPECT_EQ(c->level_error[j], 0.0f);
    EXPECT_EQ(terrain_lod_for_error(c, 6, 0.0f), 0u);
    EXPECT_EQ(terrain_lod_for_error(c, 6, 100.0f), 0u);
    TerrainAabb box;
    terrain_bounds_cell(c, 5, 3, 2, &box);
    EXPECT_FLOAT_EQ(box.min[0], 192.0f);  // 3 × 32 samples × 2 units
    EXPECT_FLOAT_EQ(box.max[0], 256.0f);
    EXPECT_FLOAT_EQ(box.min[2], 128.0f);
    EXPECT_FLOAT_EQ(box.min[1], 1234.0f);
    EXPECT_FLOAT_EQ(box.max[1], 1234.0f);
}

TEST(TerrainBuild, ramp_errors_come_from_the_clamped_sampler_edges) {
    // R = 5, two quads a patch, two levels. The filtered heights along x are 100 × clamp(x·5/4 −
    // 0.5, 0, 4) = 0, 75, 200, 325, 400; the coarse level interpolates 0, 200, 400 at even
    // samples and misses x = 1 and x = 3 by 25 each.
    System t({2, 2, 0, 0});
    auto h = terrain_test::heights_of(5, ramp_x100);
    TerrainChunk* c = terrain_chunk_get(t.s, t.add(h, 5, 4, 4, 65535));
    terrain_test::update_on_lanes(t.s, 1);
    ASSERT_EQ(terrain_chunk_finest_cells(c, 2), 4u);
    for (u32 n = 0; n < 4; n++) {
        EXPECT_FLOAT_EQ(c->cell_errors[n * 2 + 0], 25.0f) << n;
        EXPECT_EQ(c->cell_errors[n * 2 + 1], 0.0f);
    }
    EXPECT_FLOAT_EQ(c->level_error[0], 25.0f);
    EXPECT_EQ(c->level_error[1], 0.0f);
    EXPECT_EQ(terrain_lod_for_error(c, 2, 30.0f), 0u);
    EXPECT_EQ(terrain_lod_for_error(c, 2, 10.0f), 1u);
    EXPECT_EQ(terrain_lod_for_error(c, 2, NAN), 1u) << "a NaN bound takes the finest level";
    // Finest nodes span columns 0..2 and 2..4.
    EXPECT_EQ(c->pyramid[c->level_first[1] + 0].min, 0);
    EXPECT_EQ(c->pyramid[c->level_first[1] + 0].max, 200);
    EXPECT_EQ(c->pyramid[c->level_first[1] + 1].min, 200);
    EXPECT_EQ(c->pyramid[c->level_first[1] + 1].max, 400);
    EXPECT_EQ(c->pyramid[0].min, 0);
    EXPECT_EQ(c->pyramid[0].max, 400);
}

TEST(TerrainBuild, a_sine_spans_its_full_swing_in_every_node) {
    // Grid 8: every finest window holds 9 samples, a whole period, so every node of every level
    // holds a peak and a trough. The middle level's vertices lie 2 samples apart, the coarsest
    // level's 4 (half a period): the coarser the level, the more of the sine it cuts off.
    System t({8, 3, 0, 0});
    auto h = terrain_test::heights_of(65, sine_x8);
    TerrainChunk* c = terrain_chunk_get(t.s, t.add(h, 65, 64, 64, 65535));
    terrain_test::update_on_lanes(t.s, 4);
    for (u32 n = 0; n < c->node_count; n++) {
        EXPECT_EQ(c->pyramid[n].min, 16384) << n;
        EXPECT_EQ(c->pyramid[n].max, 49152) << n;
    }
    EXPECT_EQ(c->level_error[2], 0.0f);
    EXPECT_GT(c->level_error[1], 0.0f);
    EXPECT_GE(c->level_error[0], c->level_error[1]);
}

TEST(TerrainBuild, level_for_error_takes_the_first_level_within_the_bound) {
    TerrainChunk c = {};
    const f32 errors[4] = {3.0f, 1.2f, 0.4f, 0.0f};
    memcpy(c.level_error, errors, sizeof errors);
    struct Case {
        f32 bound;
        u32 level;
    } cases[] = {{0.5f, 2}, {3.0f, 0}, {1.2f, 1}, {0.0f, 3}, {-1.0f, 3}};
    for (const Case& k : cases) EXPECT_EQ(terrain_lod_for_error(&c, 4, k.bound), k.level) << k.bound;
}

TEST(TerrainBuild, a_spike_on_a_shared_edge_raises_every_node_that_holds_it) {
    System t({4, 3, 0, 0});
    auto h = terrain_test::heights_of(33, zero);
    h[8 * 33 + 8] = 65535;  // on the corner shared by four finest nodes of 4 quads
    TerrainChunk* c = terrain_chunk_get(t.s, t.add(h, 33, 32, 32, 100));
    terrain_test::update_on_lanes(t.s, 2);
    expect_pyramid_matches_brute_force(c, h, 3);
    u32 raised = 0;
    for (u32 n = c->level_first[2]; n < c->level_first[3]; n++) raised += c->pyramid[n].max == 65535;
    EXPECT_EQ(raised, 4u);
    EXPECT_EQ(c->pyramid[0].max, 65535);
    EXPECT_GT(c->level_error[0], 0.0f);
    EXPECT_EQ(c->level_error[2], 0.0f);
}

TEST(TerrainBuild, pyramids_match_a_brute_force_scan) {
    struct Case {
        u32 grid_dim, levels, res;
    } cases[] = {{32, 6, 1025}, {8, 4, 100}, {2, 1, 7}, {16, 3, 129}, {6, 3, 50}};
    for (const Case& k : cases) {
        System t({k.grid_dim, k.levels, 0, 0});
        auto h = terrain_test::random_heights(k.res, k.res);
        TerrainChunk* c = terrain_chunk_get(t.s, t.add(h, k.res, 500, 300, 1000));
        terrain_test::update_on_lanes(t.s, 3);
        SCOPED_TRACE(k.res);
        expect_pyramid_matches_brute_force(c, h, k.levels);
        // Each level's error is the worst of its finest nodes' (any count of them), in world units.
        const u32 cells = terrain_chunk_finest_cells(c, k.levels);
        for (u32 j = 0; j < k.levels; j++) {
            f32 worst = 0.0f;
            for (u32 n = 0; n < cells; n++) worst = fmaxf(worst, c->cell_errors[n * k.levels + j]);
            EXPECT_EQ(c->level_error[j], worst * c->height_step) << "level " << j;
        }
    }
}

// The cell errors of one window by the definition: every corner height from the sampler.
std::vector<f32> reference_errors(const TerrainChunk* c, u32 L, u32 x0, u32 z0, u32 x1, u32 z1) {
    std::vector<f32> out(L, 0.0f);
    u32 last = c->resolution - 1;
    for (u32 i = 0; i + 1 < L; i++) {
        u32 s = 1u << (L - 1 - i);
        for (u32 z = z0; z <= z1; z++)
            for (u32 x = x0; x <= x1; x++) {
                u32 xa = x / s * s, xb = std::min(xa + s, last), za = z / s * s, zb = std::min(za + s, last);
                f32 fx = xb == xa ? 0 : (f32)(x - xa) / (f32)(xb - xa),
                    fz = zb == za ? 0 : (f32)(z - za) / (f32)(zb - za);
                f32 h00 = terrain_filtered_height(c, xa, za), h10 = terrain_filtered_height(c, xb, za);
                f32 h01 = terrain_filtered_height(c, xa, zb), h11 = terrain_filtered_height(c, xb, zb);
                f32 surface = fx + fz > 1 ? h11 + (h01 - h11) * (1 - fx) + (h10 - h11) * (1 - fz)
                                          : h00 + (h10 - h00) * fx + (h01 - h00) * fz;
                out[i] = std::max(out[i], fabsf(terrain_filtered_height(c, x, z) - surface));
            }
    }
    return out;
}

TEST(TerrainBuild, cell_errors_match_their_definition) {
    struct Case {
        u32 grid_dim, levels, res;
    } cases[] = {{8, 4, 100}, {4, 5, 77}, {16, 3, 129}, {6, 3, 50}};
    for (const Case& k : cases) {
        System t({k.grid_dim, k.levels, 0, 0});
        auto h = terrain_test::random_heights(k.res, k.res + 1);
        TerrainChunk* c = terrain_chunk_get(t.s, t.add(h, k.res, 500, 300, 1000));
        terrain_test::update_on_lanes(t.s, 2);
        const u32 L = k.levels, G = k.grid_dim, cx = c->cells_x[L - 1];
        for (u32 n = 0; n < terrain_chunk_finest_cells(c, L); n++) {
            u32 x0 = n % cx * G, z0 = n / cx * G;
            std::vector<f32> want =
                reference_errors(c, L, x0, z0, std::min(x0 + G, k.res - 1), std::min(z0 + G, k.res - 1));
            for (u32 i = 0; i < L; i++)
                ASSERT_EQ(c->cell_errors[n * L + i], want[i]) << "res " << k.res << " node " << n << " level " << i;
        }
    }
}

TEST(TerrainBuild, builds_are_identical_on_1_2_4_and_8_lanes) {
    auto a = terrain_test::random_heights(257, 1), b = terrain_test::random_heights(129, 2),
         d = terrain_test::random_heights(300, 3);
    auto build = [&](u32 lanes, System* t) {
        t->add(a, 257, 512, 512, 800);
        t->add(b, 129, 256, 128, 300, 512);
        t->add(d, 300, 100, 100, 50, 0, 512);
        if (lanes) {
            terrain_test::update_on_lanes(t->s, lanes);
        } else {
            // Cells scanned by the caller first, then the update: the same result.
            terrain_build_cells(t->s, 0, terrain_pending_cells(t->s));
            terrain_test::update_on_lanes(t->s, 2);
        }
    };
    System ref({16, 5, 0, 0});
    build(1, &ref);
    for (u32 lanes : {2u, 4u, 8u, 0u}) {
        System t({16, 5, 0, 0});
        build(lanes, &t);
        for (u32 i = 0; i < 3; i++) {
            const TerrainChunk *x = ref.s->chunks[i], *y = t.s->chunks[i];
            ASSERT_EQ(y->built, 1u);
            EXPECT_EQ(memcmp(x->pyramid, y->pyramid, x->node_count * sizeof(TerrainMinMax)), 0) << lanes;
            u32 cells = terrain_chunk_finest_cells(x, 5);
            EXPECT_EQ(memcmp(x->cell_errors, y->cell_errors, cells * 5 * sizeof(f32)), 0) << lanes;
            EXPECT_EQ(memcmp(x->level_error, y->level_error, sizeof x->level_error), 0) << lanes;
        }
    }
}

TEST(TerrainLod, bands_grow_by_the_ratio_to_the_distance) {
    struct Case {
        u32 levels;
        f32 distance, ratio;
        f32 range[4], morph_start[4];
    } cases[] = {
        {3, 700, 2, {700, 300, 100}, {66, 220.44f, 536.9496f}},
        {1, 100, 5, {100}, {66}},
        {4, 400, 1, {400, 300, 200, 100}, {66, 154.44f, 0, 0}},
        // S = 7, u = 10: cumulative 10, 30, 70; smoothed 6.6, 22.044, 53.695.
        {3, 70, 2, {70, 30, 10}, {6.6f, 22.044f, 53.6950f}},
    };
    for (const Case& k : cases) {
        TerrainLodBands b = {};
        terrain_lod_ranges(k.levels, k.distance, k.ratio, &b);
        for (u32 i = 0; i < k.levels; i++) {
            EXPECT_NEAR(b.range[i], k.range[i], 1e-3) << k.distance << " level " << i;
            EXPECT_EQ(b.morph_end[i], b.range[k.levels - 1 - i]);
        }
        for (u32 j = 0; j < 2 && j < k.levels && k.morph_start[j] != 0; j++)
            EXPECT_NEAR(b.morph_start[j], k.morph_start[j], 1e-3) << k.distance << " from finest " << j;
    }
    TerrainLodBands b = {};
    terrain_lod_ranges(3, 70, 2, &b);
    EXPECT_NEAR(b.morph_start[2], 53.695f, 1e-3);
    EXPECT_EQ(b.morph_end[2], 70.0f) << "the last band ends at the distance";
    terrain_lod_ranges(3, 700, 2, &b);
    EXPECT_NEAR(b.morph_start[2], 536.95f, 1e-2);
    terrain_lod_ranges(1, 100, 3, &b);
    EXPECT_NEAR(b.morph_end[0] - b.morph_start[0], 34.0f, 1e-4);
}

// Counts how often each finest quadrant of a chunk is drawn by a selection.
std::vector<u32> coverage(const TerrainChunk* c, u32 L, u32 G, const TerrainSelectedNode* n, u32 count) {
    u32 units = 2 * c->cells_x[L - 1];
    std::vector<u32> cover((size_t)units * units);
    f32 unit_x = (f32)G / 2 * c->cell_size_x, unit_z = (f32)G / 2 * c->cell_size_z;
    for (u32 i = 0; i < count; i++) {
        u32 span = 1u << (n[i].level_from_finest + 1);  // units per node side
        u32 ux = (u32)lroundf((n[i].origin[0] - c->origin_x) / unit_x);
        u32 uz = (u32)lroundf((n[i].origin[1] - c->origin_z) / unit_z);
        for (u32 q = 0; q < 4; q++) {
            if (!n[i].quadrants[q]) continue;
            u32 qx = ux + (q & 1) * span / 2, qz = uz + (q >> 1) * span / 2;
            for (u32 z = qz; z < qz + span / 2 && z < units; z++)
                for (u32 x = qx; x < qx + span / 2 && x < units; x++) cover[(size_t)z * units + x]++;
        }
    }
    return cover;
}

TEST(TerrainLod, selections_tile_the_chunk_within_reach_exactly_once) {
    const u32 G = 8, L = 4, R = 257;
    System t({G, L, 0, 0});
    auto h = terrain_test::random_heights(R, 11);
    const u32 index = t.add(h, R, 1024, 1024, 200, -100, 50);
    terrain_test::update_on_lanes(t.s, 2);
    const TerrainChunk* c = terrain_chunk_get(t.s, index);
    std::vector<TerrainSelectedNode> out(4096);
    Pcg32 g;
    pcg32_seed(&g, 5, 1);
    for (u32 trial = 0; trial < 40; trial++) {
        Vec3 p = {-400 + pcg32_next_f32(&g) * 1800, pcg32_next_f32(&g) * 400, -300 + pcg32_next_f32(&g) * 1700};
        f32 distance = 100 + pcg32_next_f32(&g) * 1200, ratio = 1.5f + pcg32_next_f32(&g);
        u32 n = terrain_chunk_select(t.s, index, p, nullptr, distance, ratio, out.data(), (u32)out.size());
        ASSERT_LT(n, out.size());
        std::vector<u32> cover = coverage(c, L, G, out.data(), n);
        TerrainLodBands bands = {};
        terrain_lod_ranges(L, distance, ratio, &bands);
        const u32 units = 2 * c->cells_x[L - 1], per_root = 1u << L;
        for (u32 z = 0; z < units; z++)
            for (u32 x = 0; x < units; x++) {
                // A root within the coarsest band is drawn whole, by itself or by finer nodes.
                TerrainAabb root;
                terrain_bounds_cell(c, 0, x / per_root, z / per_root, &root);
                f32 d2 = 0;
                const f32 o[3] = {p.x, p.y, p.z};
                for (u32 k = 0; k < 3; k++) {
                    f32 e = std::max({o[k] - root.max[k], root.min[k] - o[k], 0.0f});
                    d2 += e * e;
                }
                u32 want = d2 <= bands.range[0] * bands.range[0] ? 1 : 0;
                ASSERT_EQ(cover[(size_t)z * units + x], want) << "trial " << trial << " unit " << x << "," << z;
            }
    }
}

TEST(TerrainLod, selection_edge_cases) {
    const u32 G = 8, L = 3, R = 129;
    System t({G, L, 0, 0});
    auto h = terrain_test::heights_of(R, flat_1234);
    const u32 index = t.add(h, R, 2000, 2000, 10);
    std::vector<TerrainSelectedNode> out(256);
    Vec3 centre = {1000, 0, 1000};
    EXPECT_EQ(terrain_chunk_select(t.s, index, centre, nullptr, 300, 2, out.data(), 256), 0u) << "not built yet";
    terrain_test::update_on_lanes(t.s, 1);

    // Near the centre of a chunk much larger than the distance: finest nodes drawn whole, and the
    // ring of coarser nodes draws only what finer nodes leave open.
    u32 n = terrain_chunk_select(t.s, index, centre, nullptr, 300, 2, out.data(), 256);
    ASSERT_GT(n, 0u);
    bool whole_finest = false, partial_coarse = false;
    for (u32 i = 0; i < n; i++) {
        u32 flags = out[i].quadrants[0] + out[i].quadrants[1] + out[i].quadrants[2] + out[i].quadrants[3];
        whole_finest = whole_finest || (out[i].level_from_finest == 0 && flags == 4);
        partial_coarse = partial_coarse || (out[i].level_from_finest > 0 && flags < 4);
        EXPECT_EQ(out[i].grid_dim, 8.0f);
    }
    EXPECT_TRUE(whole_finest);
    EXPECT_TRUE(partial_coarse);

    // Far outside every band, a NaN position, and a frustum that excludes the chunk: nothing.
    EXPECT_EQ(terrain_chunk_select(t.s, index, {90000, 0, 0}, nullptr, 300, 2, out.data(), 256), 0u);
    EXPECT_EQ(terrain_chunk_select(t.s, index, {NAN, 0, 1000}, nullptr, 300, 2, out.data(), 256), 0u);
    Frustum away = {{{-1, 0, 0, -5000}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}}};
    EXPECT_EQ(terrain_chunk_select(t.s, index, centre, &away, 300, 2, out.data(), 256), 0u);
    Frustum all = {{{0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}}};
    EXPECT_EQ(terrain_chunk_select(t.s, index, centre, &all, 300, 2, out.data(), 256), n);

    // A full list keeps the first node found.
    EXPECT_EQ(terrain_chunk_select(t.s, index, centre, nullptr, 300, 2, out.data(), 1), 1u);

    // Distance and ratio of 0 take the system's defaults (2000 and 2).
    u32 by_default = terrain_chunk_select(t.s, index, centre, nullptr, 0, 0, out.data(), 256);
    EXPECT_EQ(by_default, terrain_chunk_select(t.s, index, centre, nullptr, 2000, 2, out.data(), 256));

    // The record's morph fields for the finest band of D = 700, r = 2 over 3 levels.
    u32 m = terrain_chunk_select(t.s, index, centre, nullptr, 700, 2, out.data(), 256);
    for (u32 i = 0; i < m; i++)
        if (out[i].level_from_finest == 0) {
            EXPECT_FLOAT_EQ(out[i].morph_start, 66.0f);
            EXPECT_FLOAT_EQ(out[i].morph_inv_width, 1.0f / 34.0f);
            EXPECT_FLOAT_EQ(out[i].morph_end_scaled, 100.0f / 34.0f);
            EXPECT_FLOAT_EQ(out[i].size[0], 2000.0f / 128 * 8);
            break;
        }
}

}  // namespace

// The renderer's quadtree walk over every root gives the terrain selection's nodes in the 64-byte
// record with the tag, and its answers follow the edge cases: beyond every band, past the grid, a
// full array and an empty morph band.
// A chunk four times deeper than wide has nodes four times deeper than wide: a frustum that keeps
// only its far half (z above 600) still sees the nodes there, each tested over its whole depth.
TEST(TerrainLod, culling_tests_each_node_over_its_own_depth) {
    const u32 R = 129;
    System t({8, 3, 0, 0});
    auto h = terrain_test::heights_of(R, flat_1234);
    const u32 index = t.add(h, R, 250, 1000, 10);
    terrain_test::update_on_lanes(t.s, 1);
    const Frustum far_half = {{{0, 0, 1, -600}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}}};
    std::vector<TerrainSelectedNode> out(256);
    const u32 n = terrain_chunk_select(t.s, index, {125, 0, 800}, &far_half, 5000, 2, out.data(), 256);
    ASSERT_GT(n, 0u);
    bool covers_650 = false;
    for (u32 i = 0; i < n; i++) {
        EXPECT_GT(out[i].origin[1] + out[i].size[1], 600.0f) << "node " << i;
        covers_650 = covers_650 || (out[i].origin[1] <= 650.0f && out[i].origin[1] + out[i].size[1] > 650.0f);
    }
    EXPECT_TRUE(covers_650) << "the row of nodes from z 500 to 750 reaches into the frustum";
    EXPECT_EQ(out[0].size[1], 4 * out[0].size[0]);
}

TEST(TerrainLod, the_quadtree_walk_emits_the_selections_nodes_and_answers_per_root) {
    const u32 G = 8, L = 4, R = 257;
    System t({G, L, 0, 0});
    auto h = terrain_test::random_heights(R, 11);
    const u32 index = t.add(h, R, 1024, 1024, 200, -100, 50);
    terrain_test::update_on_lanes(t.s, 1);
    const TerrainChunk* c = terrain_chunk_get(t.s, index);
    const QuadtreeTerrain terrain = {c, L, 77};
    const f32 viewer[3] = {300, 80, 450};
    std::vector<TerrainSelectedNode> want(4096);
    u32 n = terrain_chunk_select(t.s, index, {viewer[0], viewer[1], viewer[2]}, nullptr, 900, 2, want.data(), 4096);
    ASSERT_GT(n, 4u);
    std::vector<QuadtreeNode> got(4096);
    TerrainLodBands params = {};
    terrain_lod_ranges(L, 900, 2, &params);
    params.output = got.data();
    params.capacity = 4096;
    for (u32 b = 0; b < c->cells_z[0]; b++)
        for (u32 a = 0; a < c->cells_x[0]; a++) {
            u32 step = quadtree_select_nodes(&terrain, &params, viewer, nullptr, 0, a, b);
            EXPECT_TRUE(step == QUADTREE_DRAWN || step == QUADTREE_BEYOND) << a << "," << b;
        }
    ASSERT_EQ(params.count, n);
    for (u32 i = 0; i < n; i++) {
        const QuadtreeNode& q = got[i];
        const TerrainSelectedNode& s = want[i];
        EXPECT_EQ(q.x, s.origin[0]) << i;
        EXPECT_EQ(q.z, s.origin[1]) << i;
        EXPECT_EQ(q.size_x, s.size[0]) << i;
        EXPECT_EQ(q.morph_start, s.morph_start) << i;
        EXPECT_EQ(q.morph_scale, s.morph_inv_width) << i;
        EXPECT_EQ(q.morph_scale2, q.morph_scale) << i;
        EXPECT_EQ(q.morph_end_scaled, s.morph_end_scaled) << i;
        EXPECT_EQ(q.tag, 77.0f);
        EXPECT_EQ(q.reserved[0] | q.reserved[1] | q.reserved[2], 0u);
        for (u32 k = 0; k < 4; k++) EXPECT_EQ((u32)q.quadrants[k], s.quadrants[k]) << i;
    }

    // Far beyond every band the roots answer "too far" and emit nothing; past the grid "nothing".
    params.count = 0;
    const f32 far[3] = {90000, 0, 0};
    EXPECT_EQ(quadtree_select_nodes(&terrain, &params, far, nullptr, 0, 0, 0), (u32)QUADTREE_BEYOND);
    EXPECT_EQ(quadtree_select_nodes(&terrain, &params, viewer, nullptr, 0, c->cells_x[0], 0), (u32)QUADTREE_NOTHING);
    EXPECT_EQ(quadtree_select_nodes(&terrain, &params, viewer, nullptr, 1, 0, c->cells_z[1]), (u32)QUADTREE_NOTHING);
    EXPECT_EQ(params.count, 0u);
    // A full array still answers "drawn" and drops the nodes.
    params.capacity = 0;
    u32 drawn = 0;
    for (u32 a = 0; a < c->cells_x[0]; a++)
        drawn += quadtree_select_nodes(&terrain, &params, viewer, nullptr, 0, a, 0) == QUADTREE_DRAWN;
    EXPECT_GT(drawn, 0u);
    EXPECT_EQ(params.count, 0u);
    // An empty morph band gives a morph scale of 1000.
    params.capacity = 4096;
    for (u32 j = 0; j < L; j++) params.morph_end[j] = params.morph_start[j];
    quadtree_select_nodes(&terrain, &params, viewer, nullptr, 0, 0, 0);
    ASSERT_GT(params.count, 0u);
    EXPECT_FLOAT_EQ(got[0].morph_scale, 1000.0f);
}
