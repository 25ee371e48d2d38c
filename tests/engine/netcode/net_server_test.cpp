// Netcode server: creation limits and the relevance grid's size, ghost ids and slots, the 64-tick
// history and its lookups, kill and release with references, the tick-lag average, and the same
// seeded world giving the same ids, history and grid on 1, 2, 4 and 8 lanes.
#include "engine/netcode/net_server.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <vector>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_table.h"
#include "engine/netcode/net_server_test_world.h"
#include "engine/netcode/net_time.h"
#include "lib/checksum.h"
#include "lib/lane_test_util.h"
#include "lib/memory.h"
#include "lib/rng.h"
#include "support/test_log_capture.h"

using namespace net_server_test;

namespace {

// `space` holds the minimum x, y, z and then the maximum x, y, z. A zero in `cell_size` or
// `chunk_size` means not given; a positive `chunk_size` selects tile mode. `cells` is the expected
// count per axis: an extent of 1000 at edge 32 gives 31.25, rounded up to 32.
struct GridCase {
    const char* name;
    f32 space[6];
    f32 cell_size;
    f32 chunk_size;
    u32 max_ghosts;
    u32 cells[3];
};

}  // namespace

TEST(NetServer, creation_sizes_the_relevance_grid_and_fills_defaults) {
    // The cell limit is not one constant. With 100 ghosts the edge before the last growth, 1.25^18
    // = 55.5, would give 19 a side, 6859 cells, and is refused, while with 16384 ghosts 61 * 7 *
    // 61 = 26047 cells are accepted.
    static const GridCase cases[] = {
        {"edge 32 fits 4096 cells", {0, 0, 0, 1000, 100, 1000}, 0, 0, 16384, {32, 4, 32}},
        {"tile mode: one cell across y", {0, 0, 0, 1000, 100, 1000}, 0, 16, 16384, {63, 1, 63}},
        // Edge 1 grows to 1.25^19 = 69.4, the first with at most 4096 cells: 15 a side.
        {"edge grows by 1.25 until the cells fit", {0, 0, 0, 1000, 1000, 1000}, 1, 0, 100, {15, 15, 15}},
        // 1.4e-45 times 1.25 rounds back to 1.4e-45: the edge doubles there instead.
        {"an edge of one denormal still grows", {0, 0, 0, 1000, 100, 1000}, 1e-45f, 0, 16384, {61, 7, 61}},
        {"tile mode, a chunk of two denormals", {0, 0, 0, 1000, 100, 1000}, 0, 3e-45f, 16384, {149, 1, 149}},
        // Every position falls in the first cell of an axis whose extent overflows a float.
        {"an x extent past the float range is one cell", {-3e38f, 0, 0, 3e38f, 100, 1000}, 0, 0, 16384, {1, 4, 32}},
    };
    for (const GridCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The callback edits the description before the server is created from it, so each row
        // gets a fresh world with its own play space and edges.
        ServerWorld w(tc.max_ghosts, [&](NetcodeServerDesc* d) {
            // Zero asks for the default, which the check below expects to be 64 connections.
            d->max_connections = 0;
            memcpy(d->play_space, tc.space, sizeof(tc.space));
            d->cell_size = tc.cell_size;
            d->chunk_size = tc.chunk_size;
            // The fives are deliberately unlike the defaults: if one of them survived, the checks
            // for scale 1.0 and 0.1 below would catch it.
            d->relevance = {0, 0, 5, 5, 5};  // far_distance 0: every value is the default's
        });
        NetcodeServer* s = w.server;
        u32 cells[3] = {s->relevance_grid.nx, s->relevance_grid.ny, s->relevance_grid.nz};
        EXPECT_EQ(cells[0], tc.cells[0]);
        EXPECT_EQ(cells[1], tc.cells[1]);
        EXPECT_EQ(cells[2], tc.cells[2]);
        // Tile mode keeps its cells flat, so its refine threshold is 0; otherwise the threshold is
        // 32.
        EXPECT_EQ(s->relevance_grid.refine_threshold, tc.chunk_size > 0 ? 0u : 32u);
        EXPECT_EQ(s->relevance.near_distance, 10.0f);
        EXPECT_EQ(s->relevance.near_scale, 1.0f);
        EXPECT_EQ(s->relevance.beyond_scale, 0.1f);
        EXPECT_EQ(s->max_connections, 64u);
        EXPECT_EQ(s->out_of_view_limit, 8u);
        EXPECT_EQ(s->max_view_results, 256u);
        // 0xFF marks a tick with no history slot. No step has run yet, so a lookup for tick 5 must
        // find nothing.
        EXPECT_EQ(s->history_slot_of_tick[5], 0xFF);
        const NetPhaseItem* phases;
        // This has to be an ASSERT, because the names below are read at fixed indices up to 22,
        // the last of the 23 phases.
        ASSERT_EQ(netcode_server_phases(s, &phases), 23u);
        EXPECT_STREQ(phases[0].name, "prepass");
        EXPECT_STREQ(phases[13].name, "grid refine");
        EXPECT_STREQ(phases[22].name, "lag grid scatter");
    }
}

TEST(NetServerDeathTest, broken_requirements_stop_creation) {
    // Index 4 of the play space is the y maximum, so passing 0 leaves the space without height.
    // Each death statement runs in a child process, so a stopped creation does not end the test
    // itself.
    auto create = [](u32 max_ghosts, f32 y_extent) {
        ServerWorld w(max_ghosts, [&](NetcodeServerDesc* d) {
            d->play_space[4] = y_extent;
            d->chunk_size = 16;
        });
    };
    EXPECT_DEATH(create(8388608, 10), "netcode: max_ghosts 8388608 above 8388607");
    EXPECT_DEATH(create(64, 0), "netcode: positioned ghost types need NetcodeServerDesc.play_space");
    NetcodeServerDesc none = {};
    EXPECT_DEATH(netcode_server_create(&none), "world, registry and alloc are required");
    ServerWorld w(64);
    EXPECT_DEATH(netcode_server_gather(w.server, 0), "tick 0 is not a tick");
    // Tick 0 is not a valid tick, so the tick after 0xFFFFFFFF is 1. Scheduling inputs for 1 must
    // pass without dying, and 2 is then refused because it is not the next tick after the last one
    // gathered.
    w.step(0xFFFFFFFFu);
    net_inputs_schedule(w.server, 1);  // the tick after 0xFFFFFFFF
    EXPECT_DEATH(net_inputs_schedule(w.server, 2), "netcode: inputs scheduled for tick 2 after gathering 4294967295");
}

// The largest id space is accepted (tables are reserved, and only touched pages commit).
TEST(NetServer, the_largest_ghost_id_space_is_accepted) {
    static const NetGhostDesc* const marker_only[1] = {&k_marker};
    // Both tables are static, so the lambda can use them without a capture and they outlive the
    // server that points to them.
    static const NetcodeRegistry reg = {marker_only, 1, nullptr, 0};
    ServerWorld w(NET_MAX_GHOSTS_LIMIT, [](NetcodeServerDesc* d) { d->registry = &reg; });
    EXPECT_EQ(w.server->max_ghosts, 8388607u);
    // One page covers 64 ids: 8388608 / 64 = 131072 pages, counting id 0, which no ghost gets.
    EXPECT_EQ(w.server->pools[0].pages, 131072u);
}

TEST(NetServer, new_ghosts_get_ids_in_row_order_and_a_64_tick_history) {
    ServerWorld w;
    std::vector<EcsEntity> walkers, markers;
    for (u32 i = 0; i < 10; i++) walkers.push_back(w.spawn(0, 10.0f * i, 5));
    for (u32 i = 0; i < 3; i++) markers.push_back(w.spawn(1, 0, 0));
    w.step(1);
    // Ids start at 1 and the ghosts table is indexed by id, so walker i has id i + 1 and the three
    // markers follow with 11 to 13. The literal indices in the rest of this test rely on that.
    for (u32 i = 0; i < 10; i++) {
        EXPECT_EQ(w.ghost_of(walkers[i])->id, i + 1);
        EXPECT_EQ(w.ghost_of(walkers[i])->spawn_tick, 1u);
    }
    EXPECT_EQ(w.ghost_of(markers[2])->id, 13u);
    EXPECT_EQ(w.server->ghosts[13].state, (u32)GHOST_LIVE);
    EXPECT_EQ(w.server->ghosts[13].type, 1u);
    EXPECT_EQ(w.live().size(), 13u);
    EXPECT_EQ(w.server->spatial_active, 0u) << "no view: no relevance grid";
    // Walker 0 moves every tick from tick 2 to 70; the others never change.
    for (u32 t = 2; t <= 70; t++) {
        // Each move adds 1 to x and stores the tick as the counter, so any state read back shows
        // which tick it belongs to.
        w.move(walkers[0], 1.0f, t);
        w.step(t);
    }
    EXPECT_EQ(w.server->history_count, 64u);
    EXPECT_EQ(net_history_newest(w.server)->tick, 70u);
    EXPECT_NE(net_history_find(w.server, 7), nullptr);
    EXPECT_EQ(net_history_find(w.server, 6), nullptr) << "the ring holds ticks 7 to 70";
    EXPECT_EQ(net_history_find(w.server, 71), nullptr);
    const NetGhostRecord* mover = &w.server->ghosts[1];
    const NetGhostRecord* still = &w.server->ghosts[11];  // a marker: its page never changes
    EXPECT_EQ(mover->change_tick, 70u);
    EXPECT_EQ(w.server->ghosts[2].change_tick, 1u) << "a page copy does not touch unchanged ghosts";
    // These are the oldest tick held, one in the middle, and the newest.
    for (u32 t : {7u, 40u, 70u}) {
        const u32* words = net_ghost_state_at(w.server, mover, t);
        ASSERT_NE(words, nullptr) << t;
        EXPECT_EQ(words[3], t) << "the counter as of tick " << t;
        f32 x;
        memcpy(&x, &words[0], 4);
        // Walker 0 starts at x 0 and first moves at tick 2, so at tick 7 it has moved 6 times and
        // stands at 6.
        EXPECT_EQ(x, (f32)(t - 1));
    }
    EXPECT_EQ(net_ghost_state_at(w.server, mover, 71), nullptr) << "beyond the newest tick";
    EXPECT_EQ(net_ghost_state_at(w.server, mover, 5), nullptr) << "before the window, and changed since";
    const u32* old = net_ghost_state_at(w.server, still, 5);
    ASSERT_NE(old, nullptr) << "before the window but unchanged since: the oldest page serves";
    f32 x;
    memcpy(&x, &old[0], 4);
    EXPECT_EQ(x, 0.0f);
    // Ghost 2 itself has not changed since tick 1, but it shares a page with walker 0. The oldest
    // copy still held dates from tick 7, so it cannot vouch for tick 5, and the lookup gives null
    // rather than a guess.
    EXPECT_EQ(net_ghost_state_at(w.server, &w.server->ghosts[2], 5), nullptr) << "its page changed at tick 7";
    // Only marked writes reach the history: a raw write into the column is not seen until a
    // marked write touches the table again.
    ((SrvBody*)ecs_get(w.world, walkers[5], w.body))->n = 99;
    // No marked write happens in this tick, so the history still shows the old counter 0 for ghost
    // 6, which is walker 5.
    w.step(71);
    EXPECT_EQ(net_ghost_state_at(w.server, &w.server->ghosts[6], 71)[3], 0u);
    EXPECT_EQ(w.server->ghosts[6].change_tick, 1u);
    // A move by 0 with counter 0 writes walker 4 the words it already had, yet marks the table as
    // touched. The next step therefore compares the rows again and finds the raw 99 in walker 5.
    w.move(walkers[4], 0.0f, 0);
    w.step(72);
    EXPECT_EQ(net_ghost_state_at(w.server, &w.server->ghosts[6], 72)[3], 99u);
    EXPECT_EQ(w.server->ghosts[6].change_tick, 72u);
    EXPECT_EQ(w.server->ghosts[5].change_tick, 1u) << "written, but to the same words";
    // Walkers 1..9 share page 0 with walker 0, which changed: the pages are copies. The marker's
    // page never changed after tick 1, so every entry shares one block.
    u32 marker_page = w.server->pools[1].first_page;
    EXPECT_EQ(w.server->history[w.server->history_newest].pages[marker_page]->tick, 1u);
    // One reference is held for each of the 64 history entries, and the block can only go once the
    // last of them lets go.
    EXPECT_EQ(w.server->history[w.server->history_newest].pages[marker_page]->references, 64);
}

TEST(NetServer, killed_ghosts_keep_their_id_while_referenced_and_freed_ids_return_sorted) {
    ServerWorld w(4);
    EcsEntity e[4];
    for (u32 i = 0; i < 4; i++) e[i] = w.spawn(1, 0, 0);
    w.step(1);
    TestLogCapture log;
    EcsEntity extra = w.spawn(1, 0, 0);
    w.step(2);
    // Id 0 means the entity has no ghost yet. It stays in the world and is tried again in later
    // steps, as tick 4 shows.
    EXPECT_EQ(w.ghost_of(extra)->id, 0u);
    ASSERT_FALSE(log.lines.empty());
    // `rfind` with position 0 returns 0 only when the message starts with this text; the entity
    // printed after it is left unchecked.
    EXPECT_EQ(log.lines.back().message.rfind("netcode: 4 ghosts in use, raise max_ghosts; entity ", 0), 0u);
    // Ids 3 and 1 die in one tick, id 1 held by a snapshot.
    net_ghost_ref(w.server, 1);
    ecs_entity_destroy(w.world, e[2], "test");
    ecs_entity_destroy(w.world, e[0], "test");
    // The step is what notices the destroyed entities. Id 3 has no references and is freed at
    // once, while id 1 stays killed so that its holder does not see the id pass to another ghost.
    w.step(3);
    EXPECT_EQ(w.server->ghosts[1].state, (u32)GHOST_KILLED);
    EXPECT_EQ(w.server->ghosts[3].state, (u32)GHOST_FREE);
    w.step(4);
    EXPECT_EQ(w.ghost_of(extra)->id, 3u) << "the freed id, while id 1 is still referenced";
    EcsEntity late = w.spawn(1, 0, 0);
    // Dropping the last reference to a killed ghost frees its id right here, without waiting for a
    // step. The entity spawned above can then take id 1 in step 5.
    net_ghost_unref(w.server, 1);
    EXPECT_EQ(w.server->ghosts[1].state, (u32)GHOST_FREE);
    w.step(5);
    EXPECT_EQ(w.ghost_of(late)->id, 1u);
    EXPECT_EQ(w.ghost_of(late)->spawn_tick, 5u);
    // A ghost whose type the game changes is killed, then comes back under a new id.
    NetGhost g = *w.ghost_of(e[1]);
    g.type = 0;
    ecs_set(w.world, e[1], w.ghost, &g);
    w.step(6);
    EXPECT_EQ(w.server->ghosts[2].state, (u32)GHOST_FREE);
    w.step(7);
    // The entity gets id 2 again because 1, 3 and 4 are in use, so only the new spawn tick and
    // type tell the two lives apart.
    EXPECT_EQ(w.ghost_of(e[1])->id, 2u);
    EXPECT_EQ(w.server->ghosts[2].type, 0u);
    EXPECT_EQ(w.server->ghosts[2].spawn_tick, 7u);
}

// The average is fixed point with 256 units to a tick, and each tick does avg = (avg * 7 + 256 *
// lag) / 8. For a lag of 2 the target is 512, but integer division stops the climb at 505: (505 *
// 7 + 512) / 8 = 505. That is why the lower bound is 505.
TEST(NetServer, tick_lag_average_follows_the_view_tick) {
    struct Row {
        const char* name;
        u32 view_behind;  // ticks the view tick lags the server tick
        u32 ticks;
        // The starting average, in units of 1/256 tick.
        i32 start;
        i32 low, high;  // the average after `ticks` updates lies within
    } rows[] = {
        {"in step drives toward 0", 0, 80, 2000, 0, 1},
        {"two behind drives toward 512", 2, 60, 0, 505, 512},
        {"far behind is clamped, no overflow", 0x7FFFFFF0u, 60, 0, (1 << 20) * 256 - (1 << 20) * 4, (1 << 20) * 256},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ServerWorld w(16);
        NetServerConnection* c = &w.server->connections[1];
        c->in_use = 1;
        c->input_feedback = r.start;
        for (u32 t = 1; t <= r.ticks; t++) {
            // The view tick has to move along with the server tick before each step, or the lag
            // would grow instead of staying constant.
            c->view_tick = net_tick_sub(t + 1000, r.view_behind);
            w.step(t + 1000);
        }
        EXPECT_GE(c->input_feedback, r.low);
        EXPECT_LE(c->input_feedback, r.high);
    }
    // A gap of 100 ticks applies only 64 averaging steps.
    ServerWorld w(16);
    NetServerConnection* c = &w.server->connections[0];
    c->in_use = 1;
    w.step(10);
    c->view_tick = 10;
    w.step(110);
    i64 avg = 0;
    // The last 64 ticks of the gap are replayed, 47 to 110, against a view tick of 10. The lag
    // therefore runs from 37 at k = 0 to 100 at k = 63.
    for (u32 k = 0; k < 64; k++) avg = (avg * 7 + 256 * (i64)(110 - 63 + k - 10)) / 8;
    EXPECT_EQ(c->input_feedback, (i32)avg);
}

// The same seeded world (spawns, moves, deaths, a view) on 1, 2, 4 and 8 lanes: the same ids,
// records, live lists, history words and grid contents.
TEST(NetServer, same_seeded_world_gives_the_same_bytes_on_1_2_4_8_lanes) {
    for (u32 tiles : {0u, 1u}) {
        SCOPED_TRACE(tiles ? "tile mode" : "relevance grid with trees");
        std::vector<u64> first;
        for (u32 lanes : {1u, 2u, 4u, 8u}) {
            // A chunk size of 16 turns on tile mode; 0 leaves the ordinary grid with its trees.
            ServerWorld w(4096, [&](NetcodeServerDesc* d) { d->chunk_size = tiles ? 16.0f : 0.0f; });
            const f32 eye[3] = {128, 0, 128};
            w.server->connections[0].in_use = 1;
            // Without a view the server builds no relevance grid, and the grid part of the digest
            // would compare nothing.
            netcode_server_set_view(w.server, 0, eye, 50);
            Pcg32 g;
            // Seeding again for each lane count replays the same draws. They all happen outside
            // `step`, so the lanes cannot change their order.
            pcg32_seed(&g, 99, 3);
            std::vector<EcsEntity> alive;
            std::vector<u64> digest;
            for (u32 t = 1; t <= 80; t++) {
                u32 spawns = pcg32_range_u32(&g, 0, 60);
                for (u32 i = 0; i < spawns; i++) {
                    alive.push_back(
                        w.spawn(pcg32_range_u32(&g, 0, 2), pcg32_range_f32(&g, -10, 266), pcg32_range_f32(&g, 0, 256)));
                }
                u32 deaths = alive.empty() ? 0 : pcg32_range_u32(&g, 0, 20);
                for (u32 i = 0; i < deaths && !alive.empty(); i++) {
                    // The upper bound is exclusive, so k is a valid index. Erasing keeps the order
                    // of the rest, on which later draws and moves depend.
                    u32 k = pcg32_range_u32(&g, 0, (u32)alive.size());
                    ecs_entity_destroy(w.world, alive[k], "test");
                    alive.erase(alive.begin() + k);
                }
                for (u32 i = 0; i < alive.size(); i += 3) w.move(alive[i], pcg32_range_f32(&g, -2, 2), t);
                w.step(t, lanes);
                std::vector<u32> live = w.live();
                digest.push_back(fnv1a64(live.data(), (u32)(4 * live.size())));
                // The table has one more record than `max_ghosts` because it is indexed by id from
                // 0. Free records are hashed too, so leftovers in them must also match.
                digest.push_back(fnv1a64(w.server->ghosts, (u32)(sizeof(NetGhostRecord) * (w.server->max_ghosts + 1))));
                const NetHistoryEntry* e = net_history_newest(w.server);
                for (u32 p = 0; p < w.server->page_count; p++) {
                    if (!e->pages[p]) continue;
                    u32 words = w.server->pools[w.server->page_type[p]].page_words;
                    // Mixing in the page index makes equal words on a different page give a
                    // different digest.
                    digest.push_back(fnv1a64(net_page_words(e->pages[p]), 4 * words) ^ p);
                }
                const SpatialGrid* grid = &w.server->relevance_grid;
                digest.push_back(fnv1a64(grid->points, (u32)(sizeof(SpatialPoint) * grid->point_count)));
                digest.push_back(grid->point_count);
                if (tiles) {
                    const NetTileGrid* tg = &w.server->tiles;
                    u32 n = net_tile_count(w.server, tg->level);
                    digest.push_back(fnv1a64(tg->records, (u32)(sizeof(NetTileRecord) * n)));
                    for (u32 j = 0; j < n; j++) {
                        digest.push_back(fnv1a64(tg->entries[j], (u32)(sizeof(NetTileEntry) * tg->records[j].count)));
                    }
                    // Leave rows form a ring of 256, picked by the low 8 bits of the tick.
                    const NetTileLeaveRow* row = &tg->rows[t & 255];
                    digest.push_back(fnv1a64(row->leaves, (u32)(sizeof(NetTileLeave) * row->count)));
                }
            }
            // Guards against an empty run: equal digests would prove little if hardly any points
            // reached the grid.
            EXPECT_GT(w.server->relevance_grid.point_count, 100u);
            // One lane comes first in the list, so its digest is the reference for the other three
            // runs.
            if (lanes == 1) {
                first = digest;
            } else {
                EXPECT_TRUE(digest == first) << lanes << " lanes";
            }
        }
    }
}

// The merge walks an ascending list beside a run of buckets of one shared array, skipping empty
// buckets, taking the list on a tie, and ends with all ones.
TEST(NetServer, relevant_merge_interleaves_the_list_with_the_buckets) {
    // Buckets are given as a start and a length in this array. In the interleaved case they are
    // {4, 6, 11} and {7}. The smaller head goes out each time, and 7 comes after 11 because a
    // bucket is opened only when the one before it is used up. The result is thus not sorted
    // overall.
    const u32 shared[8] = {2, 9, 4, 6, 11, 1, 7, 30};
    struct Case {
        const char* name;
        std::vector<u32> list, starts, lengths, expect;
    } cases[] = {
        {"both empty", {}, {}, {}, {}},
        {"list only", {1, 5}, {}, {}, {1, 5}},
        {"buckets only, an empty one between", {}, {0, 5, 2}, {2, 0, 3}, {2, 9, 4, 6, 11}},
        {"interleaved", {3, 5, 10}, {2, 6}, {3, 1}, {3, 4, 5, 6, 10, 11, 7}},
        {"a tie takes the list first", {4}, {2}, {1}, {4, 4}},
        {"trailing empty buckets", {8}, {0, 3}, {1, 0}, {2, 8}},
    };
    for (const Case& c : cases) {
        NetRelevantMerge m = {c.list.data(),    (u32)c.list.size(),   0, shared, c.starts.data(),
                              c.lengths.data(), (u32)c.starts.size(), 0, 0};
        std::vector<u32> got;
        // The limit of 32 ids ends the loop even if a broken merge never returned all ones.
        for (u32 id; (id = net_relevant_merge_next(&m)) != 0xFFFFFFFFu && got.size() < 32;) got.push_back(id);
        EXPECT_EQ(got, c.expect) << c.name;
        EXPECT_EQ(net_relevant_merge_next(&m), 0xFFFFFFFFu) << c.name << ": stays exhausted";
    }
}

TEST(NetServer, pair_arrays_grow_from_64_by_doubling_and_keep_their_pairs) {
    Arena* arena = arena_create_raw(QV_MB(16), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    NetPairArray p = {nullptr, 0, 0, &alloc};
    std::vector<u32> caps;
    for (u32 i = 0; i < 200; i++) {
        net_pair_push(&p, i, 1000 + i);
        // Records the capacity only when it changes: 64 at the first push, 128 at the 65th and 256
        // at the 129th.
        if (caps.empty() || caps.back() != p.capacity) caps.push_back(p.capacity);
    }
    EXPECT_EQ(caps, (std::vector<u32>{64, 128, 256}));
    ASSERT_EQ(p.count, 200u);
    u32 bad = 0;
    // Pair i lies flat in the array, its first value at 2 * i and its second at 2 * i + 1. Both
    // must survive the two moves to a larger block.
    for (u32 i = 0; i < 200; i++) bad += p.pairs[2 * i] != i || p.pairs[2 * i + 1] != 1000 + i;
    EXPECT_EQ(bad, 0u);
    // The pairs live in the arena, so they are freed before it is destroyed.
    net_pair_free(&p);
    EXPECT_EQ(p.count + p.capacity, 0u);
    arena_destroy(arena);
}

// Lanes claim chunks and pages in blocks under pass numbers that grow by 3 an update; before they
// wrap, the claim words start again, so no block looks taken by an old pass and every ghost is
// packed and kept.
TEST(NetServer, block_claims_survive_the_wrap_of_their_pass_numbers) {
    ServerWorld w(2048);
    std::vector<EcsEntity> walkers;
    for (u32 i = 0; i < 1500; i++) walkers.push_back(w.spawn(0, (f32)(i % 250), (f32)(i / 6)));
    w.step(1, 4);
    // Puts the last pass number so close to the top that the 3 added by an update would wrap. Step
    // 2 has to restart the numbers, and step 3 then runs on the restarted ones.
    w.server->claim_passes[2] = 0xFFFFFFFEu;
    for (u32 t = 2; t <= 3; t++) {
        for (EcsEntity e : walkers) w.move(e, 0.25f, t);
        w.step(t, 4);
        u32 stale = 0;
        for (u32 id = 1; id <= 1500; id++) {
            const u32* words = net_ghost_state_at(w.server, &w.server->ghosts[id], t);
            // Every walker was moved with counter t, so a missing state or another counter means
            // its block was skipped in this tick.
            stale += !words || words[3] != t;
        }
        EXPECT_EQ(stale, 0u) << "ghosts not packed at tick " << t;
        EXPECT_EQ(w.live().size(), 1500u);
    }
    EXPECT_EQ(w.server->claim_passes[0], 4u) << "restarted from 1, then one update on";
}

TEST(NetServer, the_recorder_half_follows_bit_6_of_the_tick) {
    ServerWorld w;
    w.spawn(0, 1, 1);
    // The half is (tick >> 6) & 1, so it flips every 64 ticks: 127 gives 1 and 128 gives 0. The
    // last row checks the bit near the top of the tick range, where 0xFFFFFFC0 has bit 6 set.
    const u32 rows[][2] = {{1, 0}, {63, 0}, {64, 1}, {127, 1}, {128, 0}, {0xFFFFFFC0u, 1}};
    for (const auto& r : rows) {
        w.step(r[0]);
        EXPECT_EQ(w.server->codes.half, r[1]) << "tick " << r[0];
    }
}
