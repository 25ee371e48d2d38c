// Grass fields on the CPU: descriptor defaults and refusals, blade counts and buckets, snapping,
// selection against a plain scan, bucket order and tables, per-field regions of the blade tile
// buffer, the frame skip when fields together overflow it, mesh-kind counts and quality factors.
#include <math.h>

#include <thread>

#include "grass_test_util.h"
#include "support/test_log_capture.h"

namespace {

using grass_test::camera_at;
using grass_test::System;

// An all-zero descriptor is legal and yields one ring, so zero means "use the default" for the
// ring's size, outer radius, blade limits and falloff as well as for the bounds and capacities.
TEST(GrassSystem, zero_descriptors_take_the_defaults) {
    System t;
    EXPECT_EQ(t.s->max_visible_tiles_per_frame, 4096u);
    EXPECT_EQ(grass_lattice_size(t.s), 1.0f);
    EXPECT_GE(t.s->field_capacity, 4u);
    EXPECT_EQ(t.s->far_lod_enabled, 1u);
    GrassFieldDesc d = {};
    u32 f = grass_field_create(t.s, &d);
    const GrassField* field = grass_field_get(t.s, f);
    ASSERT_EQ(grass_field_ring_count(t.s, f), 1u);
    const GrassRingState* r = &field->rings[0];
    EXPECT_EQ(r->desc.tile_size, 7.0f);
    EXPECT_EQ(r->desc.outer, 100.0f);
    EXPECT_EQ(r->desc.max_blades_per_tile, 256u);
    EXPECT_EQ(r->desc.min_blades_per_tile, 64u);
    EXPECT_EQ(r->desc.falloff_exp, 2.0f);
    EXPECT_EQ(r->tiles_across, 30u);  // ceil(200 / 7) = 29, rounded up to even
    EXPECT_EQ(r->tile_count, 900u);
    // The room for visible tiles matches the ring's full grid, 30 · 30 = 900, not the smaller
    // number of tiles that lie inside the circle of radius 100.
    EXPECT_EQ(field->visible_capacity, 900u);
    EXPECT_EQ(field->desc.tile_y_max, 4.0f);
    EXPECT_EQ(field->desc.bounds_min[0], -10000.0f);
    EXPECT_EQ(field->desc.bounds_max[2], 10000.0f);
    EXPECT_EQ(field->desc.mesh_kind_capacity, 8u);
    // Tile (k, j) sits at ((k - 15) · 7, (j - 15) · 7) from the snapped centre.
    EXPECT_EQ(r->offsets[0], -105.0f);
    // Offsets are x, z pairs stored row by row, so tile (k, j) starts at (k + j · 30) · 2 and the
    // + 1 picks its z. For the last tile that is (29 - 15) · 7 = 98.
    EXPECT_EQ(r->offsets[(29 + 29 * 30) * 2 + 1], 98.0f);
    EXPECT_EQ(grass_field_lod0_blades_per_cell(t.s, f), 5.0f);  // 256 / 49
    GrassHeightInfo h = grass_field_height_info(t.s, f);
    EXPECT_EQ(h.heightmap, 0u);
    EXPECT_EQ(h.height_scale, 0.0f);
    // The size is the width of the default bounds, 10000 - (-10000), and is filled in although the
    // field has no heightmap.
    EXPECT_EQ(h.size_x, 20000.0f);
}

// EXPECT_DEATH runs its statement in a child process, so a refused create leaves this process's
// system as it was. The second argument is a pattern looked for in the child's stderr.
TEST(GrassSystemDeathTest, broken_field_descriptors_are_refused) {
    System t;
    EXPECT_DEATH(grass_field_create(t.s, nullptr), "GrassFieldDesc required");
    GrassFieldDesc nine = {};
    nine.ring_count = 9;
    EXPECT_DEATH(grass_field_create(t.s, &nine), "too many rings");
    struct Case {
        GrassRingDesc ring;
        const char* message;
    };
    // Ring fields run tile size, inner, outer, most blades, fewest blades, falloff exponent. A NaN
    // inner radius makes outer > inner false, so the check has to be one that passes on true, not
    // one that fails on outer <= inner. The 4097 case is one more than the largest bucket holds, 2
    // << 11 = 4096.
    const Case cases[] = {
        {{7, 50, 50, 0, 0, 0}, "ring outer > inner required"},
        {{7, NAN, 50, 0, 0, 0}, "ring outer > inner required"},
        {{7, 0, 50, 4097, 0, 0}, "exceeds bucket capacity"},
        {{7, 0, 50, 100, 101, 0}, "max >= min"},
        // 1-unit tiles over radius 40: 80² = 6400 tiles could be selected, the buffer holds 4096.
        {{1, 0, 40, 16, 0, 0}, "rings can select 6400 tiles, more than max_visible_tiles_per_frame 4096"},
        // A grid too large to count in 32 bits must not wrap into a pass.
        {{1e-6f, 0, 1e6f, 16, 0, 0}, "more than max_visible_tiles_per_frame"},
    };
    for (const Case& c : cases) {
        GrassFieldDesc d = {};
        // The ring count stays 0, which still means one ring, so rings[0] is checked without
        // setting it.
        d.rings[0] = c.ring;
        EXPECT_DEATH(grass_field_create(t.s, &d), c.message) << c.message;
    }
}

TEST(GrassSystem, ring_sets_are_checked_against_the_buffer_as_a_whole) {
    // Two default rings of 900 tiles: 1800 fit a buffer of 1800, not one of 1799.
    GrassFieldDesc d = {};
    d.ring_count = 2;
    // Only the inner radius is set; the rest default as for the first ring. The hole inside radius
    // 50 is not subtracted, so this ring also counts for its full 900 tiles.
    d.rings[1].inner = 50;
    System fits({0, 1800, 0});
    EXPECT_EQ(grass_field_create(fits.s, &d), 0u);
    EXPECT_EQ(grass_field_max_selected_tiles(grass_field_get(fits.s, 0)), 1800u);
    System small({0, 1799, 0});
    EXPECT_DEATH(grass_field_create(small.s, &d), "rings can select 1800 tiles");
    // A ring at the bucket limit is accepted.
    GrassFieldDesc top = {};
    top.rings[0].max_blades_per_tile = 4096;
    // The buffer limit is checked for one field at a time: this field's 900 tiles come on top of
    // the 1800 of field 0 in a buffer of 1800, and the create still succeeds. Overflow between
    // fields is dealt with during the update.
    EXPECT_EQ(grass_field_create(fits.s, &top), 1u);
}

// The count falls from max to min as ceil(max - (max - min) · t^exp), with t the distance clamped
// into 0..1 between the radii. It is then cut to a whole number of blades per lattice cell, but at
// least one: 256 over 49 cells gives 5 each, so 245. That floor of one can lift a tile above its
// max, as when 7 becomes 16.
TEST(GrassSystem, blade_counts_follow_the_falloff_in_whole_lattice_cells) {
    struct Case {
        GrassRingDesc ring;
        f32 distance;
        u32 blades;
        const char* pins;
    };
    const Case cases[] = {
        {{7, 10, 60, 256, 64, 2}, 10, 245, "inner edge: max rounded down to whole cells (49 · 5)"},
        {{7, 10, 60, 256, 64, 2}, 0, 245, "inside the inner edge counts as the inner edge"},
        {{7, 10, 60, 256, 64, 2}, 60, 49, "outer edge: min 64 rounded down to 49"},
        {{4, 0, 100, 23, 23, 1}, 0, 16, "a count of 23 over 16 cells becomes 16"},
        {{4, 0, 100, 7, 7, 1}, 0, 16, "a count of 7 still gets one blade per cell"},
        {{4, 0, 100, 256, 0, 1}, 50, 128, "halfway with exponent 1: ceil(256 - 256 · 0.5)"},
        {{4, 0, 100, 256, 0, 2}, 50, 192, "halfway with exponent 2: ceil(256 - 256 · 0.25)"},
        {{4, 0, 100, 256, 32, 1}, NAN, 256, "a NaN distance counts as the inner edge"},
        {{0.5f, 0, 100, 3, 3, 1}, 0, 3, "tiles below one cell count as one cell"},
        {{65536, 0, 100, 256, 64, 1}, 0, 65535u * 65535u, "65,536 cells across count 65,535: the square fits"},
        {{1e12f, 0, 100, 256, 64, 1}, 0, 65535u * 65535u, "so do tiles past the 32-bit range"},
    };
    // The lattice size is 1, so a tile of size 7 covers 7 · 7 = 49 cells. The largest result,
    // 65535 · 65535 = 4294836225, still fits in a u32, while 65536 squared would wrap to 0.
    for (const Case& c : cases) EXPECT_EQ(grass_ring_tile_blades(&c.ring, 1.0f, c.distance), c.blades) << c.pins;
}

// Bucket b stands for 2 << b blades per tile, and a count takes the smallest bucket that holds it:
// 17 needs 32, which is bucket 4. Both ends clamp, so 0 lands in bucket 0 and 4097 in bucket 11.
TEST(GrassSystem, buckets_round_blade_counts_up_to_powers_of_two) {
    struct Case {
        u32 blades, bucket;
    };
    const Case cases[] = {{1, 0},  {2, 0},  {3, 1},     {4, 1},     {5, 2},     {8, 2},     {9, 3},
                          {16, 3}, {17, 4}, {2048, 10}, {2049, 11}, {4096, 11}, {4097, 11}, {0, 0}};
    for (const Case& c : cases) EXPECT_EQ(grass_bucket_for_blades(c.blades), c.bucket) << c.blades;
}

TEST(GrassSystem, rings_move_in_whole_tiles_at_the_half_tile_mark) {
    System t;
    u32 f = t.blade_field({{4, 0, 20, 16, 0, 1}});
    GrassRingState* r = &grass_field_get(t.s, f)->rings[0];
    Camera cam = camera_at(0, 0);
    grass_system_update(t.s, nullptr, &cam);
    ASSERT_EQ(r->valid, 1u);
    // The first position is kept so that the next check can ask for exact equality: a camera move
    // that stays short of the half-tile mark must not shift the tiles at all.
    f32 x0 = r->positions[0], z0 = r->positions[1];
    EXPECT_EQ(x0, -20.0f);  // L = 10: offsets from -5 tiles
    cam = camera_at(1.99f, -1.99f);
    grass_system_update(t.s, nullptr, &cam);
    EXPECT_EQ(r->positions[0], x0);
    EXPECT_EQ(r->positions[1], z0);
    // In tiles of 4, x = 2.0 is exactly 0.5 and goes up to cell 1, while z = -2.01 is just past
    // -0.5 and goes down to cell -1. The earlier 1.99 is 0.4975 tiles and stays in cell 0.
    cam = camera_at(2.0f, -2.01f);
    grass_system_update(t.s, nullptr, &cam);
    EXPECT_EQ(r->positions[0], x0 + 4);
    EXPECT_EQ(r->positions[1], z0 - 4);
}

TEST(GrassSystem, rings_snap_to_a_clamped_cell_for_unfinite_or_huge_camera_positions) {
    // The ring is built by hand around these two arrays, so the snap can be tested without a
    // system or a field. It has one tile, whose corner lies 2 units below the cell's position on
    // both axes.
    f32 offsets[2] = {-2, -2}, positions[2];
    GrassRingState ring = {};
    ring.desc.tile_size = 4;
    ring.tile_count = 1;
    ring.offsets = offsets;
    ring.positions = positions;
    struct Case {
        f32 at;
        i32 cell;
    };
    // The widest cells a float reaches inside 32 bits; NaN stays at the origin.
    const Case cases[] = {
        {NAN, 0},   {INFINITY, 2147483520}, {-INFINITY, INT32_MIN}, {1e30f, 2147483520}, {-1e30f, INT32_MIN}, {6.1f, 2},
        {-6.1f, -2}};
    for (const Case& c : cases) {
        // Clearing valid keeps the cases independent: the cell left by the previous one must not
        // decide whether this one is snapped.
        ring.valid = 0;
        grass_ring_snap(&ring, c.at, c.at);
        EXPECT_EQ(ring.cell[0], c.cell) << c.at;
        EXPECT_EQ(ring.cell[1], c.cell) << c.at;
        // A tile's position is cell · tile size + offset. For a camera at 6.1 the cell is
        // round(1.525) = 2, which puts the corner at 2 · 4 - 2 = 6.
        EXPECT_EQ(ring.positions[0], (f32)ring.cell[0] * 4 - 2) << c.at;
    }
}

// The selection of one ring by a plain scan of its tiles: blade counts in storage order.
std::vector<u32> scan_ring(const GrassRingState* r, f32 lattice, f32 cx, f32 cz) {
    std::vector<u32> out;
    f32 s = r->desc.tile_size;
    for (u32 i = 0; i < r->tile_count; i++) {
        // Positions are the tiles' lower corners, so half a tile is added to measure from the
        // centre. The blade count below uses this same centre distance.
        f32 x = r->positions[i * 2] + s / 2 - cx, z = r->positions[i * 2 + 1] + s / 2 - cz;
        f32 d = sqrtf(x * x + z * z);
        // A tile is treated as a circle through its corners, with radius s · 0.7071, and is taken
        // if that circle reaches into the ring. With s = 4 and outer 24, a centre at 26 is in (26
        // - 2.83 = 23.17) and one at 27 is out (24.17).
        if (r->desc.inner <= d + s * 0.7071f && d - s * 0.7071f < r->desc.outer)
            out.push_back(grass_ring_tile_blades(&r->desc, lattice, d));
    }
    return out;
}

TEST(GrassSystem, selected_tiles_are_written_in_bucket_order_with_their_table) {
    System t;
    // The rings overlap between 20 and 24, and their tile sizes differ, so a tile in the shared
    // buffer can be traced back to its ring by its size.
    u32 f = t.blade_field({{4, 0, 24, 1024, 16, 1.5f}, {8, 20, 60, 256, 64, 2}});
    const f32 cx = 3.3f, cz = -17.9f;
    Camera cam = camera_at(cx, cz);
    grass_system_update(t.s, nullptr, &cam);
    const GrassField* field = grass_field_get(t.s, f);
    // The scan must come after the update, because it reads the tile positions that the update
    // snapped to the camera.
    std::vector<u32> want = scan_ring(&field->rings[0], 1, cx, cz), outer = scan_ring(&field->rings[1], 1, cx, cz);
    u32 inner_count = (u32)want.size();
    want.insert(want.end(), outer.begin(), outer.end());
    u32 n = field->blade_tile_count;
    ASSERT_EQ(n, (u32)want.size());
    EXPECT_EQ(field->region.first, 0u);
    EXPECT_EQ(field->region.count, n);
    EXPECT_EQ(field->visible_count, n);
    EXPECT_EQ(t.s->tiles_written, n);

    // Buckets never decrease along the buffer, and each table entry covers its run.
    u32 tiles_before = 0, estimate = 0;
    // The expected tiles are compared as a count per bucket, since the buffer is sorted by bucket
    // and no longer follows the storage order of the scan.
    u32 per_bucket[GRASS_BUCKET_COUNT] = {};
    for (u32 b : want) per_bucket[grass_bucket_for_blades(b)]++;
    for (u32 b = 0; b < GRASS_BUCKET_COUNT; b++) {
        for (u32 i = tiles_before; i < tiles_before + per_bucket[b]; i++)
            ASSERT_EQ(grass_bucket_for_blades(t.s->tiles[i].blades), b) << "tile " << i;
        if (per_bucket[b]) {
            EXPECT_EQ(field->buckets[b].per_tile, 2u << b);
            // The start is counted in blade instances, not tiles. With 3 tiles in lower buckets
            // and 32 blades per tile it is 96, and 96 / 32 leads back to tile 3.
            EXPECT_EQ(field->buckets[b].start, tiles_before * (2u << b));
            EXPECT_EQ(field->buckets[b].count, per_bucket[b] * (2u << b));
        }
        tiles_before += per_bucket[b];
        estimate += per_bucket[b] * (2u << b);
    }
    // The total uses the rounded-up bucket sizes, so it is at least the sum of the tiles' own
    // blade counts: a tile of 245 blades adds 256.
    EXPECT_EQ(field->kinds[0].instance_total, estimate);
    // The inner ring's tiles carry the next ring's blades per cell (256 / 64 cells), the outer's 0.
    u32 inner_seen = 0;
    for (u32 i = 0; i < n; i++) {
        const GrassTile& tile = t.s->tiles[i];
        bool inner = tile.tile_size == 4.0f;
        inner_seen += inner;
        EXPECT_EQ(tile.next_blades_per_cell, inner ? 4u : 0u);
        EXPECT_EQ(tile.outer, inner ? 24.0f : 60.0f);
        EXPECT_EQ(tile.pad, 0u);
    }
    EXPECT_EQ(inner_seen, inner_count);
}

// The bucket table describes this frame's tiles alone: a bucket that held tiles last frame and
// holds none now reads as empty, as does every bucket of a frame that selects nothing.
TEST(GrassSystem, the_bucket_table_is_this_frames_after_the_view_changes) {
    // One system and one field serve all the frames, so an entry left over from an earlier frame
    // would show up in a later one.
    System t;
    u32 f = t.blade_field({{4, 0, 24, 1024, 16, 1.5f}, {8, 20, 60, 256, 64, 2}});
    struct Frame {
        const char* what;
        f32 plane_x, plane_w;  // the first frustum plane: keeps plane_x * x >= -plane_w
    };
    // The second frame keeps x >= 40. With the camera at x = 3.3 the inner ring ends well short of
    // that, so its dense buckets empty out while the outer ring still has tiles.
    const Frame frames[] = {
        {"everything in view", 0, 0},
        {"only far tiles on +x", 1, -40},
        {"nothing in view", 1, -1e6f},
        {"everything again", 0, 0},
    };
    for (const Frame& fr : frames) {
        SCOPED_TRACE(fr.what);
        // The camera stands still, so the rings do not move and the frustum plane alone changes
        // what is selected.
        Camera cam = camera_at(3.3f, -17.9f);
        cam.frustum.planes[0][0] = fr.plane_x;
        cam.frustum.planes[0][3] = fr.plane_w;
        grass_system_update(t.s, nullptr, &cam);
        const GrassField* field = grass_field_get(t.s, f);
        u32 per_bucket[GRASS_BUCKET_COUNT] = {};
        for (u32 i = 0; i < field->blade_tile_count; i++)
            per_bucket[grass_bucket_for_blades(t.s->tiles[field->region.first + i].blades)]++;
        u32 tiles_before = 0;
        for (u32 b = 0; b < GRASS_BUCKET_COUNT; b++) {
            // The count is checked for empty buckets too, where it must be 0. The start is
            // compared only for buckets that hold tiles.
            EXPECT_EQ(field->buckets[b].count, per_bucket[b] * (2u << b)) << "bucket " << b;
            if (per_bucket[b]) {
                EXPECT_EQ(field->buckets[b].start, tiles_before * (2u << b)) << "bucket " << b;
            }
            tiles_before += per_bucket[b];
        }
    }
}

TEST(GrassSystem, tiles_wholly_outside_a_frustum_plane_are_not_selected) {
    System t;
    u32 f = t.blade_field({{4, 0, 30, 64, 0, 1}});
    Camera cam = camera_at(0, 0);
    cam.frustum.planes[0][0] = 1;  // keeps x >= 0
    grass_system_update(t.s, nullptr, &cam);
    const GrassField* field = grass_field_get(t.s, f);
    ASSERT_GT(field->blade_tile_count, 0u);
    // The tile's far edge, x + 4, is tested rather than its corner, because a tile that straddles
    // the plane is kept whole.
    for (u32 i = 0; i < field->blade_tile_count; i++) EXPECT_GE(t.s->tiles[i].x + 4, 0.0f);
    // The scan knows nothing of the frustum, so it gives the full count. The plane through the
    // camera keeps about half of it plus the straddling column, which stays below three quarters.
    u32 all = (u32)scan_ring(&field->rings[0], 1, 0, 0).size();
    EXPECT_LT(field->blade_tile_count, all * 3 / 4);
}

TEST(GrassSystem, fields_without_kinds_are_not_updated) {
    System t;
    GrassFieldDesc d = {};
    u32 f = grass_field_create(t.s, &d);
    Camera cam = camera_at(0, 0);
    grass_system_update(t.s, nullptr, &cam);
    // An invalid ring shows that the update passed over the field before snapping it, so its tile
    // positions must not be read yet.
    EXPECT_EQ(grass_field_get(t.s, f)->rings[0].valid, 0u);
    EXPECT_EQ(t.s->tiles_written, 0u);
    EXPECT_EQ(t.s->dirty, 1u);
}

// Each field's blade tiles keep to a region of their own: a field's tiles are found at its region
// and nowhere else, whatever field was written last.
TEST(GrassSystem, two_blade_fields_each_own_a_region_of_the_tile_buffer) {
    System t;
    u32 a = t.blade_field({{4, 0, 20, 64, 0, 1}});
    u32 b = t.blade_field({{5, 0, 25, 100, 0, 1}});
    Camera cam = camera_at(11, 7);
    grass_system_update(t.s, nullptr, &cam);
    const GrassField* fa = grass_field_get(t.s, a);
    const GrassField* fb = grass_field_get(t.s, b);
    ASSERT_GT(fa->region.count, 0u);
    ASSERT_GT(fb->region.count, 0u);
    EXPECT_EQ(fa->region.first, 0u);
    // Regions are packed in field order without gaps: the second starts where the first ends. The
    // differing tile sizes, 4 and 5, then reveal any tile that landed in the wrong region.
    EXPECT_EQ(fb->region.first, fa->region.count);
    EXPECT_EQ(t.s->tiles_written, fa->region.count + fb->region.count);
    for (u32 i = 0; i < fa->region.count; i++) ASSERT_EQ(t.s->tiles[fa->region.first + i].tile_size, 4.0f);
    for (u32 i = 0; i < fb->region.count; i++) ASSERT_EQ(t.s->tiles[fb->region.first + i].tile_size, 5.0f);
    // The blade scatter of each kind reads its own field's tiles and count.
    GrassBladeScatterParams pa = grass_blade_scatter_params(t.s, a, &fa->kinds[0]);
    GrassBladeScatterParams pb = grass_blade_scatter_params(t.s, b, &fb->kinds[0]);
    EXPECT_EQ(pa.tile_count, fa->region.count);
    EXPECT_EQ(pb.tile_count, fb->region.count);
}

TEST(GrassSystem, fields_that_overflow_the_buffer_together_skip_their_blades_with_one_warning) {
    // Each field alone can select at most 100 tiles (L = 10), the buffer holds 150.
    System t({0, 150, 0});
    u32 a = t.blade_field({{4, 0, 20, 64, 0, 1}});
    u32 b = t.blade_field({{4, 0, 20, 64, 0, 1}});
    TestLogCapture log;
    Camera cam = camera_at(1, 1);
    // The overflow happens again on all three frames, yet the log must end up with a single line.
    for (int frame = 0; frame < 3; frame++) grass_system_update(t.s, nullptr, &cam);
    const GrassField* fa = grass_field_get(t.s, a);
    const GrassField* fb = grass_field_get(t.s, b);
    // Both fields are identical and see the same camera, so more than 75 tiles in one means more
    // than 150 in the two together. Without this the test might not overflow at all.
    ASSERT_GT(fa->region.count, 75u);
    // The field that does not fit is dropped whole for the frame, not cut to the remaining space,
    // and its counts read 0 rather than last frame's values. The earlier field keeps its tiles.
    EXPECT_EQ(fb->region.count, 0u);
    EXPECT_EQ(fb->blade_tile_count, 0u);
    EXPECT_EQ(fb->kinds[0].instance_total, 0u);
    EXPECT_EQ(t.s->tiles_written, fa->region.count);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, OS_LOG_WARN);
    EXPECT_NE(log.lines[0].message.find("grass field 1:"), std::string::npos) << log.last();
    // Once the first field is gone the second fits again.
    grass_field_destroy(t.s, a);
    grass_system_update(t.s, nullptr, &cam);
    EXPECT_EQ(fb->region.first, 0u);
    EXPECT_GT(fb->region.count, 75u);
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST(GrassSystem, destroyed_field_slots_are_reused) {
    System t;
    GrassFieldDesc d = {};
    EXPECT_EQ(grass_field_create(t.s, &d), 0u);
    EXPECT_EQ(grass_field_create(t.s, &d), 1u);
    grass_field_destroy(t.s, 0);
    grass_field_destroy(t.s, 0);  // an empty slot is ignored
    EXPECT_EQ(grass_field_create(t.s, &d), 0u);
    // Slot 1 is still in use and slot 0 has just been refilled, so new indices go on from 2 and
    // stay consecutive while the table grows.
    for (u32 i = 2; i < 9; i++) EXPECT_EQ(grass_field_create(t.s, &d), i);  // the table grows past 4
}

TEST(GrassSystemDeathTest, bad_field_indices_and_quality_levels_are_refused) {
    System t;
    GrassFieldDesc d = {};
    grass_field_create(t.s, &d);
    grass_field_create(t.s, &d);
    // This leaves index 1 inside the table but empty and index 2 past its end, two errors with
    // messages of their own. Destroying an empty slot is allowed; asking it for its ring count is
    // not.
    grass_field_destroy(t.s, 1);
    EXPECT_DEATH(grass_field_destroy(t.s, 2), "field index out of range");
    EXPECT_DEATH(grass_field_ring_count(t.s, 1), "field slot is empty");
    EXPECT_DEATH(grass_on_quality(t.s, 4), "grass quality: level out of range");
}

TEST(GrassSystem, quality_levels_set_both_factors) {
    System t;
    const f32 want[4][2] = {{0.35f, 0.5f}, {0.6f, 0.75f}, {1.0f, 1.0f}, {1.25f, 1.25f}};
    // The levels are set one after another on the same system, so a level must replace the factors
    // before it. If they multiplied, level 1 would read 0.35 · 0.6 = 0.21 instead of 0.6.
    for (u32 level = 0; level < 4; level++) {
        grass_on_quality(t.s, level);
        f32 q[2];
        grass_quality_scales(t.s, q);
        EXPECT_EQ(q[0], want[level][0]) << level;
        EXPECT_EQ(q[1], want[level][1]) << level;
    }
}

// A billboard kind on a one-ring field; its albedo has not loaded.
u32 billboard_kind(System* t, u32 field, f32 min_view, f32 max_view, u32 far_lod = 0) {
    GrassBillboardKindDesc d = {};
    d.look.albedo_texture_path = "grass/tuft.qvt";
    // The count runs from 40 at the minimum view distance down to 8 at the maximum, so the far
    // tiles are the sparse ones.
    d.look.instances_per_tile_max = 40;
    d.look.instances_per_tile_min = 8;
    d.look.min_view_distance = min_view;
    d.look.max_view_distance = max_view;
    d.look.far_lod = far_lod;
    return grass_add_billboard_kind(t->s, field, nullptr, &d);
}

TEST(GrassSystem, mesh_kinds_count_instances_within_their_view_distances_once_their_albedo_is_published) {
    System t;
    GrassFieldDesc d = {};
    d.rings[0] = {4, 0, 60, 16, 0, 1};
    u32 f = grass_field_create(t.s, &d);
    u32 k = billboard_kind(&t, f, 10, 50);
    GrassKind* kind = grass_field_kind(t.s, f, k);
    Camera cam = camera_at(0.5f, -0.5f);
    grass_system_update(t.s, nullptr, &cam);
    EXPECT_EQ(kind->visible_tile_count, 0u);  // still loading: nothing to draw with

    // The asset system's thread publishes the texture; the next update sees it.
    std::thread loader([kind] { grass_kind_publish_albedo(kind, 77); });
    // Joining before the next update guarantees that the handle is already published when the
    // update looks for it.
    loader.join();
    EXPECT_EQ(grass_kind_albedo(kind), 77u);
    grass_system_update(t.s, nullptr, &cam);
    const GrassField* field = grass_field_get(t.s, f);
    ASSERT_GT(kind->visible_tile_count, 0u);
    u32 want_tiles = 0, want_total = 0;
    for (u32 i = 0; i < field->visible_count; i++) {
        f32 dist = sqrtf(field->visible[i].distance_sq);
        // The minimum distance is included and the maximum is not, so a tile at exactly 50 gets no
        // instances.
        if (dist < 10 || dist >= 50) continue;
        f32 u = (dist - 10) / 40;
        want_tiles++;
        // The count is a straight line between the two limits, rounded to nearest by the + 0.5
        // before truncation. At distance 30, u is 0.5 and the tile gets 0.5 · (8 - 40) + 40 = 24.
        want_total += (u32)(u * (8.0f - 40.0f) + 40.0f + 0.5f);
    }
    EXPECT_EQ(kind->visible_tile_count, want_tiles);
    EXPECT_EQ(kind->instance_total, want_total);
    for (u32 i = 0; i < kind->visible_tile_count; i++) {
        const GrassMeshTile& tile = kind->tiles[i];
        // Half a tile, 2, leads from the corner to the centre, and then the camera at (0.5, -0.5)
        // is subtracted, hence the opposite signs of the last terms.
        f32 x = tile.x + 2 - 0.5f, z = tile.z + 2 + 0.5f;
        f32 dist = sqrtf(x * x + z * z);
        EXPECT_GE(dist, 10.0f);
        EXPECT_LT(dist, 50.0f);
        EXPECT_GE(tile.instances, 8u);
        EXPECT_LE(tile.instances, 40u);
    }
}

TEST(GrassSystem, a_negative_minimum_view_distance_keeps_the_near_tiles) {
    System t;
    GrassFieldDesc d = {};
    d.rings[0] = {4, 0, 60, 16, 0, 1};
    u32 f = grass_field_create(t.s, &d);
    // A minimum of -30 must act like 0. Tiles carry squared distances, and squaring the limit
    // without regard to its sign would give 900 and drop all tiles nearer than 30.
    GrassKind* kind = grass_field_kind(t.s, f, billboard_kind(&t, f, -30, 50));
    grass_kind_publish_albedo(kind, 77);
    Camera cam = camera_at(0.5f, -0.5f);
    grass_system_update(t.s, nullptr, &cam);
    const GrassField* field = grass_field_get(t.s, f);
    u32 within = 0;
    for (u32 i = 0; i < field->visible_count; i++) within += field->visible[i].distance_sq < 50.0f * 50.0f;
    EXPECT_EQ(kind->visible_tile_count, within);
    EXPECT_GT(within, 0u);
}

TEST(GrassSystem, far_lod_kinds_are_skipped_while_the_switch_is_off) {
    System t;
    GrassFieldDesc d = {};
    d.rings[0] = {4, 0, 30, 16, 0, 1};
    u32 f = grass_field_create(t.s, &d);
    // Both view distances are 0 here, and the kind still gets tiles below, so a zero maximum does
    // not hide it.
    GrassKind* kind = grass_field_kind(t.s, f, billboard_kind(&t, f, 0, 0, 1));
    grass_kind_publish_albedo(kind, 5);
    Camera cam = camera_at(0, 0);
    grass_system_update(t.s, nullptr, &cam);
    u32 on = kind->visible_tile_count;
    EXPECT_GT(on, 0u);
    grass_set_far_lod_enabled(t.s, 0);
    // The count is cleared by hand, so the 0 read after the next update means only that the
    // skipped kind was not filled again, not that the update resets it.
    kind->visible_tile_count = 0;
    grass_system_update(t.s, nullptr, &cam);
    EXPECT_EQ(kind->visible_tile_count, 0u);
    grass_set_far_lod_enabled(t.s, 1);
    grass_system_update(t.s, nullptr, &cam);
    // With the same camera, switching back on must restore the same count without publishing the
    // albedo again.
    EXPECT_EQ(kind->visible_tile_count, on);
}

}  // namespace
