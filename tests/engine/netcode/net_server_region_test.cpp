// Region geometry and send priority: keys, clamped rectangles and distances of regions over a grid
// whose last row and column are partial, the occupied regions near a viewer (inside and outside
// the play space), the distance scale at its edges, and the priority step of one ghost.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/netcode/net_server_test_world.h"

using namespace net_server_test;

namespace {

// A priority of 0.001 would scale the base step of 256 to about 0.26, which truncates to 0; the
// priority table checks that such a type still gains 1 per step.
inline NET_GHOST(k_region_slow, .name = "Slow", .components = {&k_body}, .component_count = 1, .priority = 0.001f);
inline NET_GHOST(k_region_paced, .name = "Paced", .components = {&k_body}, .component_count = 1, .send_interval = 3);
// The order matters: the index here is the type number that spawn() and the priority table use, so
// 0 is the walker, 1 the marker, 2 the slow type and 3 the paced one.
inline const NetGhostDesc* const k_region_types[4] = {&k_walker, &k_marker, &k_region_slow, &k_region_paced};
inline const NetcodeRegistry k_region_registry = {k_region_types, 4, nullptr, 0};

// Tile mode over a 240 x 64 x 240 play space with 16-unit cells: 15 x 1 x 15 cells, so regions of
// level 2 (4 x 4 cells) in the last row and column hold only 3 cells across.
struct RegionWorld : ServerWorld {
    RegionWorld()
        : ServerWorld(1024, [](NetcodeServerDesc* d) {
              // Minimum corner, then maximum corner. 240 / 16 gives 15 cells along x and z, which
              // is not a multiple of 2 or 4, so the last regions at levels 1 and 2 are cut short.
              const f32 space[6] = {0, 0, 0, 240, 64, 240};
              memcpy(d->play_space, space, sizeof(space));
              d->chunk_size = 16;
              d->registry = &k_region_registry;
          }) {
        // The tile step runs while some connection has a view.
        const f32 eye[3] = {120, 0, 120};
        netcode_server_set_view(server, net_server_connection_open(server), eye, 64);
    }
    // Sets the pending level along with the current one, so that no change of level is waiting
    // when the next step runs.
    void level(u32 l) {
        server->tiles.level = l;
        server->tiles.pending_level = l;
    }
};

}  // namespace

// The arguments are position, grid minimum, inverse cell size and cell count. 1e30 and NAN have no
// value as a u32, and converting them directly is undefined in C++, so the clamp has to come
// before the conversion.
TEST(NetServerRegion, grid_coordinates_truncate_and_clamp) {
    struct Case {
        f32 position;
        u32 expected;
        const char* pins;
    } cases[] = {
        {0.0f, 0, "the minimum corner"},
        {15.99f, 0, "truncated toward zero"},
        {16.0f, 1, "a cell edge starts a cell"},
        {-500.0f, 0, "below the grid clamps to 0"},
        {1e30f, 14, "far above clamps to count - 1"},
        {NAN, 0, "not a number is the first cell"},
    };
    for (const Case& c : cases) EXPECT_EQ(net_grid_coord(c.position, 0, 1.0f / 16, 15), c.expected) << c.pins;
    EXPECT_EQ(net_ceil_shift(15, 2), 4u);
    EXPECT_EQ(net_ceil_shift(16, 2), 4u);
    // Rounding up by adding 15 first would wrap to 14 and give 0 after the shift.
    EXPECT_EQ(net_ceil_shift(0xFFFFFFFFu, 4), 0x10000000u) << "no wrap near the top";
}

// A key holds the level from bit 20 up and the region index below it, counted as row x regions per
// row + column. The regions per row are the 15 cells rounded up at that level: 8 at level 1, 4 at
// level 2.
TEST(NetServerRegion, keys_rectangles_and_distances_clamp_to_the_grid) {
    RegionWorld w;
    const SpatialGrid* g = &w.server->relevance_grid;
    ASSERT_EQ(g->nx, 15u);
    ASSERT_EQ(g->nz, 15u);
    EXPECT_EQ(net_region_key(g, 14 * 15 + 14, 2), 2u << 20 | 15) << "the last cell is in the last of 4 x 4 regions";
    EXPECT_EQ(net_region_key(g, 5 * 15 + 9, 0), 5u * 15 + 9) << "level 0: the cell itself";
    // Row 5 and column 9 halve to 2 and 4, and level 1 has 8 regions per row, so the index is 20.
    EXPECT_EQ(net_region_key(g, 5 * 15 + 9, 1), 1u << 20 | (2 * 8 + 4));
    // Index 15 is row 3, column 3 of 4 x 4 regions. It would span cells 12 to 15, but the grid
    // ends at 14.
    NetRegionRect last = net_region_rect(g, 2u << 20 | 15);
    EXPECT_EQ(last.row_first, 12u);
    EXPECT_EQ(last.row_last, 14u) << "clamped to the grid";
    EXPECT_EQ(last.column_first, 12u);
    EXPECT_EQ(last.column_last, 14u);
    // Region 0 spans 0 to 64 with its centre at 32, so x = 100 is 36 from the edge and 68 from the
    // centre. Region 15 spans 192 to 240, centre 216; unclamped it would reach 256 and its centre
    // would move to 224.
    struct Case {
        u32 key;
        f32 point[3];
        f32 distance, center;
        const char* pins;
    } cases[] = {
        {2u << 20 | 0, {10, 0, 10}, 0.0f, sqrtf(22 * 22 * 2), "inside the region: distance 0"},
        {2u << 20 | 0, {100, 0, 10}, 36.0f, sqrtf(68 * 68 + 22 * 22), "beside it along x"},
        {2u << 20 | 0, {100, 30, 100}, sqrtf(2 * 36 * 36), 68.0f * sqrtf(2), "height does not count"},
        {2u << 20 | 15, {216, 0, 216}, 0.0f, 0.0f, "a clamped region's centre lies within the grid"},
        {2u << 20 | 15, {300, 0, 216}, 60.0f, 84.0f, "a point beyond the play space"},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(net_region_distance(g, c.key, c.point), c.distance) << c.pins;
        EXPECT_FLOAT_EQ(net_region_center_distance(g, c.key, c.point), c.center) << c.pins;
    }
}

// Rows follow x and columns follow z, so the ghost at x 8, z 232 is in row 0, column 7. Level 1
// regions are 32 units wide.
TEST(NetServerRegion, occupied_regions_near_a_viewer_come_in_index_order) {
    RegionWorld w;
    // Ghosts in cells (0, 0), (0, 14), (3, 3) and (14, 14): level 1 regions 0, 7, 1 x 8 + 1 and 63.
    w.spawn(0, 8, 8);
    w.spawn(0, 8, 232);
    w.spawn(0, 56, 56);
    w.spawn(0, 232, 232);
    // Set before the step, so that the step files the ghosts under level 1 regions.
    w.level(1);
    w.step(1);
    ASSERT_EQ(w.server->tiles.level, 1u);
    const f32 centre[3] = {40, 0, 40};
    u32 keys[64];
    f32 distances[64];
    // The query writes into arrays of 64, so the count of candidate regions is checked against
    // that size before each query that could return many.
    ASSERT_LE(net_region_cell_count(w.server, centre, 40), 64u);
    u32 n = net_regions_in_radius(w.server, centre, 40, keys, distances);
    ASSERT_EQ(n, 2u) << "the far corners lie outside the radius";
    EXPECT_EQ(keys[0], 1u << 20 | 0);
    EXPECT_EQ(keys[1], 1u << 20 | 9);
    // Distances run to the region's rectangle and not to the ghost in it: region 0 ends at 32, so
    // the viewer at 40 is 8 away on both axes.
    EXPECT_FLOAT_EQ(distances[0], sqrtf(8 * 8 * 2));
    EXPECT_FLOAT_EQ(distances[1], 0.0f);
    // A viewer far outside the play space still reaches the border regions.
    const f32 outside[3] = {-1000, 0, 1000};
    // x near -1000 clamps to row 0 and z near 1000 to column 7, leaving one region instead of an
    // empty range.
    NetRegionRect range = net_region_cell_range(w.server, outside, 10);
    EXPECT_EQ(range.row_first, 0u);
    EXPECT_EQ(range.row_last, 0u);
    EXPECT_EQ(range.column_first, 7u);
    EXPECT_EQ(range.column_last, 7u);
    EXPECT_EQ(net_region_cell_count(w.server, outside, 10), 1u);
    // Region 7 is 1000 away in x and 760 in z, about 1256 in all. Region 0 is about 1392 away,
    // region 9 about 1393 and region 63 about 1441, all past 1300. The distances may be left out.
    EXPECT_EQ(net_regions_in_radius(w.server, outside, 1300, keys, nullptr), 1u) << "only the nearest corner";
    EXPECT_EQ(keys[0], 1u << 20 | 7);
    const f32 everywhere[3] = {120, 0, 120};
    ASSERT_LE(net_region_cell_count(w.server, everywhere, 400), 64u);
    n = net_regions_in_radius(w.server, everywhere, 400, keys, nullptr);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(keys[0] & 0xFFFFF, 0u);
    EXPECT_EQ(keys[1] & 0xFFFFF, 7u);
    EXPECT_EQ(keys[2] & 0xFFFFF, 9u);
    EXPECT_EQ(keys[3] & 0xFFFFF, 63u);
}

TEST(NetServerRegion, distance_scale_meets_its_edges) {
    // Near and far distance, then the near, far and beyond scales. Between 10 and 50 the scale
    // falls in a line, so 30 gives 1.0 - 0.8 x 20 / 40 = 0.6; at 50 it drops from 0.2 to 0.1.
    const NetcodeServerRelevance defaults = {10, 50, 1.0f, 0.2f, 0.1f};
    struct Case {
        f32 distance, scale;
        const char* pins;
    } cases[] = {
        {0, 1.0f, "near"},
        {10, 1.0f, "exactly near: the near scale"},
        {30, 0.6f, "half the ramp"},
        {49.999f, 0.2f, "the ramp ends at the far scale"},
        {50, 0.1f, "exactly far: the beyond scale"},
        {1e9f, 0.1f, "far beyond"},
    };
    for (const Case& c : cases) EXPECT_NEAR(net_distance_scale(&defaults, c.distance), c.scale, 1e-4f) << c.pins;
}

TEST(NetServerRegion, priority_step_table) {
    RegionWorld w;
    NetcodeServer* s = w.server;
    u32 row = net_server_connection_open(s);
    NetServerConnection* c = &s->connections[row];
    const f32 eye[3] = {100, 0, 100};
    netcode_server_set_view(s, row, eye, 64);
    i32 increments[8];
    // Two increments per type, at 2 x type for a ghost already sent and 2 x type + 1 for one never
    // sent.
    net_priority_increments(s, increments);
    EXPECT_EQ(increments[0], 256);
    EXPECT_EQ(increments[1], 512);
    EXPECT_EQ(increments[4], 1) << "priority 0.001 still gains 1";
    const u32 id = 7;
    // No ghost is spawned: the step gets its inputs from the arguments and this position, so id 7
    // needs no record of its own.
    s->positions[3 * id] = 130;  // 30 from the viewer
    s->positions[3 * id + 1] = 0;
    s->positions[3 * id + 2] = 100;
    // The changed tick fills the low 32 bits and the type starts at bit 32.
    auto info = [](u32 type, u32 changed) { return (u64)1 << 63 | (u64)type << 32 | changed; };
    // A ghost is due once its priority reaches 256 and its send interval has passed. Scaled steps
    // truncate: 256 x 0.6 = 153.6 gives 153. In the last row, tick 2 lies 18 after mark 0xFFFFFFF0
    // by wrapping difference, where a plain comparison would call it older.
    struct Case {
        u32 type, state, mark, changed, last_sent, spatial, tick;
        u16 priority_before, priority_after;
        u32 due;
        const char* pins;
    } cases[] = {
        {1, NET_KNOWN_SENT, 40, 40, 30, 0, 50, 10, 10, 0, "not changed since the change mark: nothing"},
        {1, NET_KNOWN_SENT, 40, 41, 30, 0, 50, 0, 256, 1, "changed: +256, due at once"},
        {1, NET_KNOWN_NEW, 40, 40, 0, 0, 50, 0, 512, 1, "never sent ignores the mark: +512"},
        {2, NET_KNOWN_SENT, 0, 41, 30, 0, 50, 254, 255, 0, "priority 0.001: +1, not yet due"},
        {2, NET_KNOWN_SENT, 0, 41, 30, 0, 50, 255, 256, 1, "the 256th step makes it due"},
        {3, NET_KNOWN_SENT, 0, 41, 48, 0, 50, 0, 256, 0, "send interval 3, sent 2 ticks ago: gains, not due"},
        {3, NET_KNOWN_SENT, 0, 41, 47, 0, 50, 0, 256, 1, "sent 3 ticks ago: due"},
        {0, NET_KNOWN_SENT, 0, 41, 30, 1, 50, 0, 153, 0, "30 away with a view: scale 0.6 x 256"},
        {0, NET_KNOWN_NEW, 0, 41, 0, 1, 50, 0, 307, 1, "30 away, never sent: twice that"},
        {1, NET_KNOWN_SENT, 0, 41, 30, 1, 50, 0, 256, 1, "an unpositioned type ignores the view"},
        {1, NET_KNOWN_SENT, 0, 41, 30, 0, 50, 65500, 65535, 1, "priority saturates"},
        {1, NET_KNOWN_SENT, 0xFFFFFFF0u, 2, 0xFFFFFFFEu, 0, 3, 0, 256, 1, "a change after the wrap is newer"},
    };
    for (const Case& k : cases) {
        // The step writes the new priority back into the entry, so every row starts from a fresh
        // one.
        NetKnownEntry e = {k.priority_before, (u8)k.state, 0, k.mark};
        u32 due =
            net_ghost_priority_step(s, c, &e, k.last_sent, id, info(k.type, k.changed), k.spatial, increments, k.tick);
        EXPECT_EQ(e.priority, k.priority_after) << k.pins;
        EXPECT_EQ(due, k.due) << k.pins;
    }
}
