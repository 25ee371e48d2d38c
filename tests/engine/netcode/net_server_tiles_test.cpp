// Server tile grid: tiles follow the relevance grid's cells, a ghost crossing into another tile
// leaves exactly one leave record, the big and sublevel marks keep their hysteresis, and the level
// changes only after two measurements agree.
#include <gtest/gtest.h>

#include "engine/netcode/net_server_test_world.h"

using namespace net_server_test;

namespace {

// Tile mode over the 256 x 64 x 256 play space: 16 x 1 x 16 cells of 16, one view.
struct TileWorld : ServerWorld {
    // The edit runs before the server is created, so chunk_size is already in the description when
    // the grids are built. A connection is opened at once and given a view from the middle of the
    // play space.
    TileWorld() : ServerWorld(2048, [](NetcodeServerDesc* d) { d->chunk_size = 16; }) {
        u32 c = net_server_connection_open(server);
        const f32 eye[3] = {128, 0, 128};
        netcode_server_set_view(server, c, eye, 64);
    }
    // The index puts x first: a step in z moves one record and a step in x moves 16, so tile (6,
    // 6) is record 102. This holds only for 16 cells in z and a single layer in y.
    const NetTileRecord& tile(u32 x, u32 z) { return server->tiles.records[x * 16 + z]; }
};

}  // namespace

TEST(NetServerTiles, a_ghost_crossing_into_another_tile_leaves_one_record) {
    TileWorld w;
    ASSERT_EQ(w.server->relevance_grid.nx * w.server->relevance_grid.ny * w.server->relevance_grid.nz, 256u);
    EcsEntity e = w.spawn(0, 8, 8);
    EcsEntity other = w.spawn(0, 40, 8);
    w.step(1);
    NetTileGrid* t = &w.server->tiles;
    // ghost_key holds the tile index plus one, so that 0 can mean no tile; the key in a leave
    // record is the plain index. Tile (1, 0) is therefore 17 in ghost_key, and leaving tile (0, 0)
    // is recorded as key 0.
    EXPECT_EQ(t->ghost_key[1], 1u) << "tile 0 at level 0";
    EXPECT_EQ(w.tile(0, 0).count, 1u);
    EXPECT_EQ(w.tile(2, 0).count, 1u);
    EXPECT_EQ(t->entries[0][0].id, 1u);
    w.move(e, 16, 2);  // x 24: cell 1
    w.step(2);
    EXPECT_EQ(t->rows[2].count, 1u);
    EXPECT_EQ(t->rows[2].leaves[0].key, 0u);
    EXPECT_EQ(t->rows[2].leaves[0].id, 1u);
    EXPECT_EQ(w.tile(0, 0).leave_tick, 2u);
    EXPECT_EQ(t->ghost_key[1], 16u + 1);
    EXPECT_EQ(t->prev_key[1], 1u);
    EXPECT_EQ(t->prev_entered[1], 1u);
    EXPECT_EQ(t->ghost_entered[1], 2u);
    EXPECT_EQ(w.tile(0, 0).count, 0u);
    EXPECT_EQ(w.tile(1, 0).count, 1u);
    w.move(e, 1, 3);  // stays in cell 1
    w.step(3);
    EXPECT_EQ(t->rows[3].count, 0u) << "staying adds no leave record";
    ecs_entity_destroy(w.world, other, "test");
    w.step(4);
    ASSERT_EQ(t->rows[4].count, 1u) << "a killed ghost leaves its tile";
    EXPECT_EQ(t->rows[4].leaves[0].key, 32u);
    EXPECT_EQ(t->ghost_key[2], 0u);
}

TEST(NetServerTiles, big_and_sublevel_marks_keep_their_hysteresis) {
    TileWorld w;
    std::vector<EcsEntity> crowd;
    for (u32 i = 0; i < 400; i++) crowd.push_back(w.spawn(0, 100, 100));
    w.step(1);
    const NetTileRecord& r = w.tile(6, 6);
    EXPECT_EQ(r.count, 400u);
    EXPECT_EQ(r.big, 1u);
    EXPECT_EQ(r.sublevel, 4u);
    struct Row {
        u32 count, big, sublevel;
    } rows[] = {{300, 1, 4}, {250, 0, 4}, {90, 0, 3}, {20, 0, 1}, {6, 0, 0}};
    u32 tick = 2;
    for (const Row& row : rows) {
        // Ghosts are only removed here, so the rows must be listed with falling counts.
        while (crowd.size() > row.count) {
            ecs_entity_destroy(w.world, crowd.back(), "test");
            crowd.pop_back();
        }
        w.step(tick++);
        EXPECT_EQ(w.tile(6, 6).count, row.count);
        EXPECT_EQ(w.tile(6, 6).big, row.big) << row.count;
        EXPECT_EQ(w.tile(6, 6).sublevel, row.sublevel) << row.count;
    }
    // Record 102 is bit 38 of mask word 1, still set because six ghosts remain in the tile.
    EXPECT_TRUE((w.server->tiles.group_masks[102 / 64] >> (102 % 64)) & 1);
}

TEST(NetServerTiles, the_level_changes_after_two_agreeing_measurements) {
    // One grid serves all rows: level is set anew for each, but pending_level carries over, so the
    // order of the rows matters. The first vote for level 2 leaves it at 0 and the second makes it
    // 2; the lone vote for level 3 at the end leaves it at 2.
    NetTileGrid t = {};
    struct Row {
        const char* name;
        f64 ratio[4];
        u32 level_before;
        u32 candidate;
        u32 pending_after;
    } rows[] = {
        {"crowded cells keep level 0", {5, 9, 12, 20}, 0, 0, 0},
        {"first measurement for level 2", {2, 3, 4.5, 9}, 0, 2, 0},
        {"second agreeing measurement", {2, 3, 4.5, 9}, 0, 2, 2},
        {"below the level but under 6 stays", {5, 7, 9, 12}, 2, 2, 2},
        {"above the level while the level's ratio holds stays", {1, 2, 3, 3}, 2, 2, 2},
        {"nothing reaches 4: level 3", {1, 1.5, 2, 2.5}, 2, 3, 2},
    };
    for (const Row& r : rows) {
        t.level = r.level_before;
        EXPECT_EQ(net_tile_level_choose(&t, r.ratio), r.candidate) << r.name;
        EXPECT_EQ(t.pending_level, r.pending_after) << r.name;
    }
}
