// Connection chunk sets: when the region query runs again, the radius narrowed to the result
// limit, records leaving without a viewer or after 8 servings out of range, splits that keep the
// acknowledgements, removals from the change chain, from the leave rows behind a broken chain and
// from a leaving chunk, the refusal past 255 ticks, the acknowledgement bookkeeping shared with
// individual ghosts, and the records kept from the region level before a change, whose ghosts are
// removed when no new-level record holds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "engine/netcode/net_server_snapshot_reader.h"
#include "engine/netcode/net_time.h"
#include "lib/thread_context.h"

using namespace net_server_test;

namespace {

// Tile mode over the 256 x 64 x 256 play space: 16 x 16 cells of 16; one connection seeing 40
// around (8, 0, 8).
struct SetWorld : ServerWorld {
    u32 row;
    explicit SetWorld(u32 limit = 0)
        : ServerWorld(2048, [limit](NetcodeServerDesc* d) {
              d->chunk_size = 16;
              d->max_view_results = limit;
          }) {
        row = net_server_connection_open(server);
        view(8, 8, 40);
    }
    NetServerConnection* conn() { return &server->connections[row]; }
    void view(f32 x, f32 z, f32 radius) {
        const f32 eye[3] = {x, 0, z};
        netcode_server_set_view(server, row, eye, radius);
    }
    void update(u32 tick, u32 spatial = 1) {
        TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
        net_conn_update_chunks(server, row, tick, spatial, temp_arena_get(nullptr));
        temp_scope_end(scope);
    }
    std::vector<u32> regions() {
        std::vector<u32> out;
        for (u32 i = 0; i < conn()->chunk_count; i++) out.push_back(conn()->chunks[i].key >> 8);
        return out;
    }
};

}  // namespace

TEST(NetServerChunkSet, a_still_viewer_queries_every_4_ticks_and_holds_the_occupied_regions) {
    SetWorld w;
    w.spawn(0, 4, 4);      // cell (0, 0): region 0
    w.spawn(0, 4, 36);     // cell (0, 2): region 2
    w.spawn(0, 200, 200);  // far away
    for (u32 t = 1; t <= 9; t++) {
        w.step(t);
        w.update(t);
        u32 expected = t < 5 ? 1 : t < 9 ? 5 : 9;
        EXPECT_EQ(w.conn()->region_query_tick, expected) << t;
    }
    EXPECT_EQ(w.regions(), (std::vector<u32>{0, 2}));
    EXPECT_EQ(w.conn()->chunks[0].state, NET_CHUNK_ACTIVE);
    EXPECT_EQ(w.conn()->chunks[0].clean_since, 9u) << "nothing changed: the record is clean up to now";
    EXPECT_FLOAT_EQ(w.conn()->adaptive_radius, 40.0f) << "two ghosts stay within the limit";
    const f32 moved[3] = {8.8f, 0, 8};
    memcpy(w.conn()->view_position, moved, 12);
    w.step(10);
    w.update(10);
    EXPECT_EQ(w.conn()->region_query_tick, 10u) << "moving more than 0.5 queries again";
}

TEST(NetServerChunkSet, a_nearest_region_above_the_limit_narrows_the_radius_to_its_distance) {
    SetWorld w(4);
    for (u32 i = 0; i < 5; i++) w.spawn(0, 2.0f + i, 2.0f + i);  // region 0 holds the viewer
    w.spawn(0, 20, 4);                                           // region 16, 8 away
    w.step(1);
    w.update(1);
    EXPECT_FLOAT_EQ(w.conn()->adaptive_radius, 0.0f);
    EXPECT_EQ(w.regions(), (std::vector<u32>{0}));
}

TEST(NetServerChunkSet, records_leave_without_a_viewer_or_after_8_servings_out_of_range) {
    SetWorld w;
    w.spawn(0, 4, 4);
    w.spawn(0, 4, 200);
    w.step(1);
    w.update(1);
    ASSERT_EQ(w.regions(), (std::vector<u32>{0}));
    // The viewer goes to the other corner: region 0 lies beyond the keep distance.
    u32 tick = 2;
    for (u32 serving = 1; serving <= 8; serving++, tick++) {
        w.view(4, 200 + (f32)serving, 40);
        w.step(tick);
        w.update(tick);
        const NetConnChunk* r = &w.conn()->chunks[0];
        ASSERT_EQ(r->key >> 8, 0u);
        EXPECT_EQ(r->state, serving < 8 ? NET_CHUNK_ACTIVE : NET_CHUNK_LEAVING) << serving;
        if (serving < 8) {
            EXPECT_EQ(r->out_of_range, serving);
        }
    }
    SetWorld v;
    v.spawn(0, 4, 4);
    v.step(1);
    v.update(1);
    v.step(2);
    v.update(2, 0);
    ASSERT_EQ(v.conn()->chunk_count, 1u);
    EXPECT_EQ(v.conn()->chunks[0].state, NET_CHUNK_LEAVING) << "no viewer: every record leaves";
}

TEST(NetServerChunkSet, a_split_region_hands_its_acknowledgements_to_both_halves) {
    SetWorld w;
    std::vector<EcsEntity> es;
    for (u32 i = 0; i < 20; i++) es.push_back(w.spawn(0, 1.0f + 0.5f * i, 3));
    w.step(1);
    w.update(1);
    ASSERT_EQ(w.conn()->chunk_count, 1u);
    net_acks_insert(&w.conn()->chunks[0], 1, 0);
    w.conn()->chunks[0].send_counter = 1;
    for (u32 i = 0; i < 10; i++) w.spawn(0, 2.0f + 0.5f * i, 5);  // 30 ghosts: two partitions
    w.step(2);
    ASSERT_EQ(w.server->tiles.records[0].sublevel, 1u);
    w.update(2);
    ASSERT_EQ(w.conn()->chunk_count, 2u);
    for (u32 p = 0; p < 2; p++) {
        const NetConnChunk* r = &w.conn()->chunks[p];
        EXPECT_EQ(r->key, net_chunk_key(0, 1, p));
        EXPECT_EQ(r->acked[0], 1u);
        EXPECT_EQ(r->send_counter, 1u);
    }
}

TEST(NetServerChunkSet, a_ghost_moving_away_is_removed_unless_its_new_chunk_is_held) {
    SetWorld w;
    EcsEntity e = w.spawn(0, 4, 4);
    w.step(1);
    w.update(1);
    u32 id = w.ghost_of(e)->id;
    for (u32 t = 2; t <= 4; t++) {
        w.step(t);
        w.update(t);
    }
    ASSERT_EQ(w.regions(), (std::vector<u32>{0}));
    NetConnChunk held = w.conn()->chunks[0];
    EXPECT_EQ(held.clean_since, 4u);
    w.move(e, 160, 5);  // to x 164: region 10 x 16, beyond the view
    w.step(5);
    NetPairArray out = {nullptr, 0, 0, &w.alloc};
    ASSERT_EQ(net_chunk_removals(w.server, w.row, &held, 5, &out), 1u);
    ASSERT_EQ(out.count, 1u);
    EXPECT_EQ(out.pairs[0], id);
    EXPECT_EQ(out.pairs[1], 1u) << "its spawn tick";
    // Holding the chunk it moved to, the client gets it there instead.
    w.view(164, 4, 40);
    w.update(5);
    ASSERT_NE(net_conn_find_chunk(w.conn(), 10 * 16, id), nullptr);
    out.count = 0;
    ASSERT_EQ(net_chunk_removals(w.server, w.row, &held, 5, &out), 1u);
    EXPECT_EQ(out.count, 0u);
    // A record not cleaned for 256 ticks cannot be covered by the change log.
    held.clean_since = net_tick_sub(5, 256);
    EXPECT_EQ(net_chunk_removals(w.server, w.row, &held, 5, &out), 0u);
    net_pair_free(&out);
}

TEST(NetServerChunkSet, acknowledged_ticks_stay_newest_first_and_expire_after_32_sendings) {
    struct Case {
        u32 before[3];
        u32 tick;
        u32 after[3];
        const char* pins;
    } cases[] = {
        {{0, 0, 0}, 5, {5, 0, 0}, "the first"},
        {{9, 5, 0}, 7, {9, 7, 5}, "in between"},
        {{9, 7, 5}, 11, {11, 9, 7}, "newest pushes the oldest out"},
        {{9, 7, 5}, 3, {9, 7, 5}, "older than all three: dropped"},
        {{9, 7, 5}, 7, {9, 7, 5}, "an equal tick changes nothing"},
        {{2, 0, 0}, 0xFFFFFFF0u, {2, 0xFFFFFFF0u, 0}, "a tick before the wrap is older"},
    };
    for (const Case& c : cases) {
        NetConnChunk r = {};
        memcpy(r.acked, c.before, 12);
        net_acks_insert(&r, c.tick, 1);
        for (u32 k = 0; k < 3; k++) EXPECT_EQ(r.acked[k], c.after[k]) << c.pins;
    }
    EXPECT_TRUE(net_ack_usable(32, 0)) << "31 sendings after";
    EXPECT_FALSE(net_ack_usable(33, 0)) << "32 sendings after";
    EXPECT_TRUE(net_ack_usable(5, 230)) << "across the counter's wrap";

    SetWorld w;
    EcsEntity e = w.spawn(1, 0, 0);
    for (u32 t = 1; t <= 6; t++) w.step(t);
    const NetGhostRecord* g = &w.server->ghosts[w.ghost_of(e)->id];
    NetKnownAck acks = {};
    const u32 ticks[3] = {5, 3, 2};
    const u8 seqs[3] = {40, 9, 9};
    memcpy(acks.acked, ticks, 12);
    memcpy(acks.seq, seqs, 3);
    acks.send_seq = 42;
    NetGhostBaselines b;
    net_ghost_baselines(w.server, g, &acks, 6, &b);
    EXPECT_EQ(b.count, 1u) << "the second is 32 sendings old and ends the list";
    EXPECT_EQ(b.ticks[0], 5u);
    EXPECT_EQ(b.ages[0], 1u);
    EXPECT_EQ(b.ticks[1], 0u);
    EXPECT_EQ(b.states[0], net_ghost_state_at(w.server, g, 5));
}

TEST(NetServerChunkSet, baselines_end_at_the_first_tick_the_history_no_longer_holds) {
    // A ghost that moves every tick, 70 ticks on: the history holds ticks 7 to 70 and nothing of
    // this ghost older than that.
    SetWorld w;
    EcsEntity e = w.spawn(1, 0, 0);
    for (u32 t = 1; t <= 70; t++) {
        w.move(e, 0.5f, t);
        w.step(t);
    }
    const NetGhostRecord* g = &w.server->ghosts[w.ghost_of(e)->id];
    struct Case {
        u32 acked[3];
        u32 count;  // baselines kept
        const char* pins;
    } cases[] = {
        {{69, 68, 67}, 3, "all three held"},
        {{69, 68, 3}, 2, "the oldest gone"},
        {{69, 3, 2}, 1, "the second gone ends the list there"},
        {{5, 4, 3}, 0, "none held"},
    };
    for (const Case& c : cases) {
        NetKnownAck acks = {};
        memcpy(acks.acked, c.acked, 12);
        memset(acks.seq, 9, 3);
        acks.send_seq = 10;
        NetGhostBaselines ticks, b;
        net_ghost_baseline_ticks(g, &acks, 70, &ticks);
        EXPECT_EQ(ticks.count, 3u) << c.pins << ": before the history is asked, every usable tick";
        net_ghost_baselines(w.server, g, &acks, 70, &b);
        ASSERT_EQ(b.count, c.count) << c.pins;
        for (u32 k = 0; k < 3; k++) {
            const u32 kept = k < c.count;
            EXPECT_EQ(b.ticks[k], kept ? c.acked[k] : 0u) << c.pins << " " << k;
            EXPECT_EQ(b.ages[k], kept ? 70 - c.acked[k] : 0u) << c.pins << " " << k;
            EXPECT_EQ(b.states[k], kept ? net_ghost_state_at(w.server, g, c.acked[k]) : nullptr) << c.pins << " " << k;
            if (kept) {
                EXPECT_NE(b.states[k], nullptr) << c.pins << " " << k;
            }
        }
    }
}

TEST(NetServerChunkSet, a_merged_region_starts_without_acknowledgements) {
    SetWorld w;
    std::vector<EcsEntity> es;
    for (u32 i = 0; i < 30; i++) es.push_back(w.spawn(0, 1.0f + 0.4f * i, 3));
    w.step(1);
    ASSERT_EQ(w.server->tiles.records[0].sublevel, 1u);
    w.update(1);
    ASSERT_EQ(w.conn()->chunk_count, 2u);
    w.conn()->chunks[0].last_sent = 1;
    w.conn()->chunks[1].priority = 300;
    for (u32 p = 0; p < 2; p++) net_acks_insert(&w.conn()->chunks[p], 1, 0);
    for (u32 i = 0; i < 20; i++) ecs_entity_destroy(w.world, es[i], "test");
    w.step(2);
    w.step(3);
    ASSERT_EQ(w.server->tiles.records[0].sublevel, 0u);
    w.update(3);
    ASSERT_EQ(w.conn()->chunk_count, 1u);
    const NetConnChunk* r = &w.conn()->chunks[0];
    EXPECT_EQ(r->key, net_chunk_key(0, 0, 0));
    EXPECT_EQ(r->acked[0], 0u);
    EXPECT_EQ(r->state, NET_CHUNK_ACTIVE);
    EXPECT_EQ(r->last_sent, 1u);
    EXPECT_EQ(r->priority, 300u);
}

namespace {

std::vector<std::pair<u32, u32>> sorted_pairs(const NetPairArray& a) {
    std::vector<std::pair<u32, u32>> out;
    for (u32 i = 0; i < a.count; i++) out.push_back({a.pairs[2 * i], a.pairs[2 * i + 1]});
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Ghosts leave region 0 at ticks 5 (a), 6 (b and c) and 7 (d), and one leaves region 1 at 6: the
// region's change chain runs 7 -> 6 -> 5. Whatever link of it is broken, the removals come from
// the scan of the leave rows instead, the same ones, none twice.
TEST(NetServerChunkSet, a_broken_change_chain_falls_back_to_the_scan_of_the_leave_rows) {
    SetWorld w;
    EcsEntity a = w.spawn(0, 4, 4), b = w.spawn(0, 5, 4), c = w.spawn(0, 6, 4), d = w.spawn(0, 7, 4);
    EcsEntity other = w.spawn(0, 20, 4);  // cell row 1: region 16
    for (u32 t = 1; t <= 4; t++) {
        w.step(t);
        w.update(t);
    }
    ASSERT_EQ(w.regions(), (std::vector<u32>{0, 16}));
    const NetConnChunk held = w.conn()->chunks[0];
    ASSERT_EQ(held.clean_since, 4u);
    w.move(a, 160, 5);
    w.step(5);
    w.move(b, 160, 6);
    w.move(c, 160, 6);
    w.move(other, 160, 6);
    w.step(6);
    w.move(d, 160, 7);
    w.step(7);
    NetTileGrid* tiles = &w.server->tiles;
    NetTileRecord* rec = &tiles->records[0];
    NetTileLeave* row7 = &tiles->rows[7].leaves[0];
    ASSERT_EQ(rec->leave_tick, 7u);
    ASSERT_EQ(tiles->rows[6].count, 3u) << "b and c of region 0, then the one of region 16";
    std::vector<std::pair<u32, u32>> expected;
    for (EcsEntity e : {a, b, c, d}) expected.push_back({w.ghost_of(e)->id, 1});
    std::sort(expected.begin(), expected.end());
    struct Case {
        const char* broken;
        std::function<void()> corrupt;
    } cases[] = {
        {"nothing", [] {}},
        {"the head's index lies past its row", [rec] { rec->leave_index = 99; }},
        {"the head's row holds another tick", [rec] { rec->leave_tick = 7 + 256; }},
        {"a link past its row, after one run was taken", [row7] { row7->link_index = 99; }},
        {"a link into the middle of a run", [row7] { row7->link_index = 1; }},
        {"a link to another region's run", [row7] { row7->link_index = 2; }},
    };
    const NetTileRecord rec_saved = *rec;
    const NetTileLeave row7_saved = *row7;
    for (const Case& k : cases) {
        k.corrupt();
        NetPairArray out = {nullptr, 0, 0, &w.alloc};
        EXPECT_EQ(net_chunk_removals(w.server, w.row, &held, 7, &out), 1u) << k.broken;
        EXPECT_EQ(sorted_pairs(out), expected) << k.broken;
        net_pair_free(&out);
        *rec = rec_saved;
        *row7 = row7_saved;
    }
}

// A leaving chunk removes its ghosts, except those the connection holds one by one; a member gone
// from its set (handed over to the chunk) is the chunk's to remove.
TEST(NetServerChunkSet, a_leaving_chunk_removes_its_ghosts_but_not_the_connections_own_members) {
    struct Case {
        const char* member;
        u32 state;  // 0xFF: not in the set
        u32 removed;
    } cases[] = {
        {"not in the set", 0xFF, 1},
        {"sent one by one", NET_KNOWN_SENT, 0},
        {"gone from the set", NET_KNOWN_REMOVED, 1},
    };
    for (const Case& k : cases) {
        SetWorld w;
        EcsEntity e = w.spawn(0, 4, 4);
        w.step(1);
        w.update(1);
        ASSERT_EQ(w.regions(), (std::vector<u32>{0}));
        NetConnChunk* leaving = &w.conn()->chunks[0];
        leaving->state = NET_CHUNK_LEAVING;
        const u32 id = w.ghost_of(e)->id;
        if (k.state != 0xFF) {
            const NetKnownEntry entry = {0, (u8)k.state, 0, 0};
            net_known_merge(&w.conn()->known, &id, &entry, nullptr, 1);
        }
        NetPairArray out = {nullptr, 0, 0, &w.alloc};
        ASSERT_EQ(net_chunk_removals(w.server, w.row, leaving, 1, &out), 1u) << k.member;
        EXPECT_EQ(out.count, k.removed) << k.member;
        net_pair_free(&out);
    }
}

namespace {

// The chunk word pairs (key, flags) of the connection's newest sent snapshot.
std::vector<std::pair<u32, u32>> newest_chunk_marks(const NetServerConnection* c) {
    const NetSentSnapshot* r = &c->sent[(c->sent_next + NET_SENT_SNAPSHOTS - 1) % NET_SENT_SNAPSHOTS];
    std::vector<std::pair<u32, u32>> out;
    for (u32 p = 0; p < r->chunk_pairs; p++) {
        u32 at = r->start + r->entry_words + 2 * p;
        out.push_back({c->sent_ids[at % c->sent_ids_capacity], c->sent_ids[(at + 1) % c->sent_ids_capacity]});
    }
    return out;
}

}  // namespace

// Six walkers in cell (2, 2), region 34 of level 0; its record has tick 2 acknowledged when the
// server turns to level 1 at tick 3. The record is kept (state 4) with its acknowledgements, found
// only by the lookup that takes kept records, and its snapshot marks that its removals went up to
// tick 3; the covering region 9 of level 1 gets an active record and the contents. Once a snapshot
// from tick 3 on is acknowledged the kept record goes; while none is, it stays and the mark goes
// again.
TEST(NetServerChunkSet, a_record_of_the_old_level_is_kept_until_a_snapshot_after_the_change_is_acknowledged) {
    for (u32 refused = 0; refused < 2; refused++) {
        SnapshotWorld w(2048, [](NetcodeServerDesc* d) { d->chunk_size = 16; });
        const f32 eye[3] = {40, 1, 40};
        netcode_server_set_view(w.server, w.row, eye, 60);
        std::vector<EcsEntity> es;
        for (u32 i = 0; i < 6; i++) es.push_back(w.spawn(0, 34.0f + (f32)i, 36));
        w.step(1);
        w.write();
        w.step(2);
        w.conn()->acked_tick = 1;
        w.write();
        const u32 id = w.ghost_of(es[0])->id;
        const u32 old_key = net_chunk_key(34, 0, 0), new_key = net_chunk_key(1u << 20 | 9, 0, 0);
        ASSERT_EQ(w.conn()->chunk_count, 1u);
        ASSERT_EQ(w.conn()->chunks[0].key, old_key);
        w.server->tiles.pending_level = 1;
        w.step(3);
        ASSERT_EQ(w.server->tiles.level, 1u);
        w.conn()->acked_tick = 2;
        w.conn()->acked_mask[0] = 1;
        ReadSnapshot s3 = w.write();
        EXPECT_EQ(s3.ids.size(), 6u) << "the level-1 chunk carries the walkers";
        ASSERT_EQ(w.conn()->chunk_count, 2u);
        NetConnChunk kept = w.conn()->chunks[0], fresh = w.conn()->chunks[1];
        EXPECT_EQ(kept.key, old_key);
        EXPECT_EQ(kept.state, NET_CHUNK_KEPT);
        EXPECT_EQ(kept.acked[0], 2u);
        EXPECT_EQ(kept.acked[1], 1u);
        EXPECT_EQ(fresh.key, new_key);
        EXPECT_EQ(fresh.state, NET_CHUNK_ACTIVE);
        EXPECT_EQ(net_conn_find_chunk(w.conn(), 34, id), nullptr);
        EXPECT_EQ(net_conn_find_chunk_kept(w.conn(), 34, id), &w.conn()->chunks[0]);
        std::vector<std::pair<u32, u32>> marks = newest_chunk_marks(w.conn());
        ASSERT_EQ(marks.size(), 2u);
        EXPECT_EQ(marks[0], std::make_pair(old_key, (kept.serial & 0xFFFFF) | 1u << 28));
        EXPECT_EQ(marks[1].first, new_key);
        EXPECT_EQ(marks[1].second >> 29 & 1, 1u) << "the contents went";
        if (refused) net_server_snapshot_unsent(w.server, w.row);
        w.step(4);
        w.conn()->acked_tick = 3;
        w.conn()->acked_mask[0] = 3;
        w.write();
        if (!refused) {
            ASSERT_EQ(w.conn()->chunk_count, 1u) << "tick 3 acknowledged: its removals are clean past the change";
            EXPECT_EQ(w.conn()->chunks[0].key, new_key);
            EXPECT_EQ(w.conn()->chunks[0].acked[0], 3u);
            EXPECT_EQ(net_conn_find_chunk_kept(w.conn(), 34, id), nullptr);
            continue;
        }
        ASSERT_EQ(w.conn()->chunk_count, 2u) << "the snapshot of tick 3 was lost";
        EXPECT_EQ(w.conn()->chunks[0].state, NET_CHUNK_KEPT);
        EXPECT_EQ(w.conn()->chunks[0].clean_since, kept.clean_since);
        marks = newest_chunk_marks(w.conn());
        ASSERT_FALSE(marks.empty());
        EXPECT_EQ(marks[0], std::make_pair(old_key, (kept.serial & 0xFFFFF) | 1u << 28)) << "the mark goes again";
        w.step(5);
        w.conn()->acked_tick = 4;
        w.write();
        EXPECT_EQ(w.conn()->chunk_count, 1u) << "tick 4 acknowledged";
    }
}

// 64 held regions fill the connection's first record list; the level changes as the viewer leaves,
// so the kept records leave no room for the new level's records over their cells, and those are
// never made. The client must still drop every walker: each one goes as a removal.
TEST(NetServerChunkSet, a_level_change_without_room_for_the_new_records_still_removes_every_ghost) {
    SnapshotWorld w(2048, [](NetcodeServerDesc* d) { d->chunk_size = 16; });
    const f32 eye[3] = {64, 1, 64}, away[3] = {240, 1, 240};
    netcode_server_set_view(w.server, w.row, eye, 100);
    for (u32 i = 0; i < 8; i++) {
        for (u32 j = 0; j < 8; j++) w.spawn(0, 8.0f + 16.0f * (f32)i, 8.0f + 16.0f * (f32)j);
    }
    u32 pairs = 0;
    for (u32 t = 1; t <= 40; t++) {
        if (t == 6) {
            ASSERT_EQ(w.conn()->chunk_count, 64u);
            w.server->tiles.pending_level = 1;
            netcode_server_set_view(w.server, w.row, away, 30);
        }
        w.step(t);
        w.conn()->acked_tick = t - 1;
        w.conn()->acked_mask[0] = w.conn()->acked_mask[1] = ~0ull;
        u32 n = net_server_snapshot_write(w.server, w.row, w.buffer, 9600);
        if (t >= 6) pairs += read_snapshot(w.buffer, n, &w.server->codes).chunk_pairs;
    }
    EXPECT_EQ(w.server->tiles.level, 1u);
    EXPECT_EQ(pairs, 64u);
}
