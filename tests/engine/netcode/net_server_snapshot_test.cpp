// Snapshot assembly for one connection: preconditions, new ghosts with their header, deltas
// against acknowledged ticks, each way of losing a snapshot raising priority, removals due again
// until acknowledged, an overflowing writer, resync, a budget that leaves entries out with a
// matching count, at most 1,024 entries while the set and the sent-ids ring grow, entries in
// priority order with ties by ascending id, the same bytes on 1 and 8 lanes, and the per-ghost
// encoding cache shared by connections with equal baselines and ownership; the clean mark of a
// chunk whose ghosts only change values following the acknowledgements.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/netcode/net_block.h"
#include "engine/netcode/net_server_snapshot_reader.h"
#include "engine/netcode/net_time.h"
#include "lib/compress.h"

using namespace net_server_test;

TEST(NetServerSnapshot, nothing_is_written_below_16_bytes_or_for_a_connection_not_ready) {
    SnapshotWorld w;
    w.spawn(1, 0, 0);
    EXPECT_EQ(net_server_snapshot_write(w.server, w.row, w.buffer, 64), 0u) << "no history yet";
    w.step(1);
    w.conn()->drained = 1;
    EXPECT_EQ(net_server_snapshot_write(w.server, w.row, w.buffer, 15), 0u);
    EXPECT_EQ(w.conn()->drained, 0u);
    w.conn()->ready = 0;
    EXPECT_EQ(net_server_snapshot_write(w.server, w.row, w.buffer, 64), 0u);
    w.conn()->ready = 1;
    EXPECT_GT(net_server_snapshot_write(w.server, w.row, w.buffer, 64), 0u);
}

TEST(NetServerSnapshot, new_ghosts_then_deltas_against_acknowledged_ticks) {
    SnapshotWorld w;
    EcsEntity a = w.spawn(1, 0, 0), b = w.spawn(1, 0, 0);
    w.step(1);
    const u32 ida = w.ghost_of(a)->id, idb = w.ghost_of(b)->id;
    ReadSnapshot s1 = w.write();
    EXPECT_EQ(s1.tick, 1u);
    EXPECT_EQ(s1.epoch, 3u);
    EXPECT_EQ(s1.ids, (std::vector<u32>{ida, idb}));
    EXPECT_EQ(s1.ages[0][0], 0u) << "new ghosts travel without baseline";
    EXPECT_EQ(w.conn()->drained, 1u);
    EXPECT_EQ(w.entry_of(ida)->state, NET_KNOWN_SENT);
    EXPECT_EQ(w.conn()->sent_count, 1u);
    // Tick 1 acknowledged: tick 2 goes against it.
    w.move(a, 1, 2);
    w.move(b, 1, 2);
    w.step(2);
    w.conn()->acked_tick = 1;
    ReadSnapshot s2 = w.write();
    EXPECT_EQ(w.ack_of(ida)->acked[0], 1u);
    ASSERT_EQ(s2.ids.size(), 2u);
    EXPECT_EQ(s2.ages[0][0], 1u);
    EXPECT_EQ(s2.ages[0][1], 0u);
    // Tick 2 acknowledged too; nothing changes afterwards, so once the change mark (the second
    // acknowledged tick) covers the last change, the ghosts are no longer sent.
    w.step(3);
    w.conn()->acked_tick = 2;
    w.conn()->acked_mask[0] = 1;  // tick 1 as well
    ReadSnapshot s3 = w.write();
    EXPECT_EQ(w.ack_of(ida)->acked[0], 2u);
    EXPECT_EQ(w.ack_of(ida)->acked[1], 1u);
    EXPECT_EQ(s3.ids.size(), 2u) << "the last change (2) is newer than the change mark (1)";
    EXPECT_EQ(s3.ages[0][0], 1u);
    EXPECT_EQ(s3.ages[0][1], 2u);
    w.step(4);
    w.conn()->acked_tick = 3;
    w.conn()->acked_mask[0] = 3;
    ReadSnapshot s4 = w.write();
    EXPECT_TRUE(s4.ids.empty()) << "the client holds the current values";
    EXPECT_EQ(w.entry_of(ida)->priority, 0u);
}

TEST(NetServerSnapshot, a_lost_snapshot_raises_priority_and_the_65th_unacknowledged_one_counts_as_lost) {
    SnapshotWorld w;
    EcsEntity a = w.spawn(1, 0, 0);
    w.step(1);
    const u32 id = w.ghost_of(a)->id;
    w.write();
    w.step(2);
    w.conn()->acked_tick = 2;  // tick 1 not among the acknowledged: lost
    w.conn()->acked_mask[0] = 0;
    ReadSnapshot s2 = w.write();
    EXPECT_EQ(s2.ids.size(), 1u);
    EXPECT_EQ(w.ack_of(id)->acked[0], 0u);
    // Refused at once: the newest record is resolved as lost and the entry's priority rises.
    net_server_snapshot_unsent(w.server, w.row);
    EXPECT_EQ(w.entry_of(id)->priority, 256u);
    EXPECT_EQ(w.conn()->sent[(w.conn()->sent_next + 63) % 64].resolved, 1u);
    // Without acknowledgements the ring fills; the 65th write resolves its slot's record first.
    w.conn()->acked_tick = 0;
    for (u32 t = 3; t <= 70; t++) {
        w.move(a, 1, t);
        w.step(t);
        w.write();
    }
    EXPECT_EQ(w.conn()->sent_count, 64u);
    EXPECT_EQ(w.conn()->sent[w.conn()->sent_head].tick, 7u) << "70 written, the newest 64 held";
    u32 unresolved = 0;
    for (const NetSentSnapshot& r : w.conn()->sent) unresolved += r.tick && !r.resolved;
    EXPECT_EQ(unresolved, 64u);
}

// After the entry of tick 1 went out, a serving at tick `at` too small for any entry (16 bytes)
// shows the priority the ghost came to: the step's 256 of every serving, and 256 more when the
// record of tick 1 was settled as lost before it.
TEST(NetServerSnapshot, each_way_of_losing_a_snapshot_raises_its_entry_by_256) {
    struct Case {
        const char* how;
        u32 at;          // tick of the small serving
        u32 acked_tick;  // reported before it (0: none)
        u32 refuse;      // the send of tick 1 was refused
        u32 priority;
    } cases[] = {
        {"still in flight", 2, 0, 0, 256},
        {"acknowledged: a baseline, no rise", 2, 1, 0, 256},
        {"refused at once", 2, 0, 1, 512},
        {"an acknowledgement passes it", 2, 2, 0, 512},
        {"the 65th snapshot takes its slot", 65, 0, 0, 512},
    };
    for (const Case& c : cases) {
        SnapshotWorld w;
        EcsEntity a = w.spawn(1, 0, 0);
        w.step(1);
        const u32 id = w.ghost_of(a)->id;
        ASSERT_EQ(w.write().ids, std::vector<u32>{id}) << c.how;
        if (c.refuse) net_server_snapshot_unsent(w.server, w.row);
        for (u32 t = 2; t < c.at; t++) {  // 63 more in flight: the ring is full
            w.move(a, 1000, t);
            w.step(t);
            ASSERT_EQ(w.write().ids, std::vector<u32>{id}) << c.how;
        }
        ASSERT_EQ(w.conn()->sent_count, c.at - 1) << c.how;
        w.move(a, 1000, c.at);  // far and with a new counter: no entry fits in 16 bytes
        w.step(c.at);
        w.conn()->acked_tick = c.acked_tick;
        u32 n = net_server_snapshot_write(w.server, w.row, w.buffer, 16);
        ASSERT_GT(n, 0u) << c.how;
        ASSERT_TRUE(read_snapshot(w.buffer, n).ids.empty()) << c.how;
        EXPECT_EQ(w.entry_of(id)->priority, c.priority) << c.how;
        EXPECT_EQ(w.ack_of(id)->acked[0], c.acked_tick == 1 ? 1u : 0u) << c.how;
    }
}

// Removals of a dead ghost went at ticks 2 and 3 (none at 4: two unresolved are enough); the
// report before the serving at tick 5 settles them.
TEST(NetServerSnapshot, a_removal_goes_until_acknowledged_and_is_due_again_once_lost) {
    struct Case {
        const char* how;
        u32 acked_tick;
        u64 mask;  // bit k - 1: the tick k before acked_tick
        u32 removed_again;
        u32 gone;
    } cases[] = {
        {"nothing reported: both still in flight", 0, 0, 0, 0},   {"tick 2's acknowledged", 2, 0, 0, 1},
        {"tick 3's acknowledged, tick 2's lost", 3, 0, 0, 1},     {"both lost", 4, 0, 1, 0},
        {"tick 2's acknowledged through the window", 4, 2, 0, 1},
    };
    for (const Case& c : cases) {
        SnapshotWorld w;
        EcsEntity a = w.spawn(1, 0, 0);
        w.spawn(1, 0, 0);
        w.step(1);
        const u32 id = w.ghost_of(a)->id;
        w.write();
        ecs_entity_destroy(w.world, a, "test");
        for (u32 t = 2; t <= 4; t++) {
            w.step(t);
            EXPECT_EQ(w.write().removals, t < 4 ? std::vector<u32>{id} : std::vector<u32>{}) << c.how << " " << t;
        }
        EXPECT_EQ(w.entry_of(id)->state, NET_KNOWN_LEAVING);
        w.step(5);
        w.conn()->acked_tick = c.acked_tick;
        w.conn()->acked_mask[0] = c.mask;
        ReadSnapshot s5 = w.write();
        EXPECT_EQ(s5.removals.size(), c.removed_again) << c.how;
        if (c.gone) {
            EXPECT_EQ(w.entry_of(id), nullptr) << c.how;
        } else {
            ASSERT_NE(w.entry_of(id), nullptr) << c.how;
            EXPECT_EQ(w.ack_of(id)->sends, c.removed_again ? 1u : 2u) << c.how;
        }
    }
}

// A scene announcement (about 170 bits) does not fit a 16-byte writer: nothing is sent, nothing is
// recorded, and the serving is counted; a roomier one carries it.
TEST(NetServerSnapshot, a_writer_that_overflows_sends_nothing_and_is_counted) {
    SnapshotWorld w;
    EcsEntity wall = w.spawn(1, 0, 0);
    const u64 stable_id = 10;
    ecs_set(w.world, wall, w.server->stable_component, &stable_id);
    ASSERT_EQ(netcode_server_scene_add(w.server, 0xABC, &wall, 1), 1u);
    w.step(1);
    struct Case {
        u32 capacity, written;
        u64 overflowed;
    } cases[] = {{16, 0, 1}, {20, 0, 2}, {1200, 1, 2}};
    for (const Case& c : cases) {
        w.conn()->drained = 1;
        u32 n = net_server_snapshot_write(w.server, w.row, w.buffer, c.capacity);
        EXPECT_EQ(n > 0, c.written != 0) << c.capacity;
        EXPECT_EQ(w.conn()->snapshots_overflowed, c.overflowed) << c.capacity;
        EXPECT_EQ(w.conn()->sent_count, c.written) << c.capacity << ": a record only for a sent snapshot";
        if (!n) {
            EXPECT_EQ(w.conn()->drained, 0u) << c.capacity;
        }
    }
}

TEST(NetServerSnapshot, a_resyncing_connection_gets_only_the_resync_snapshot) {
    SnapshotWorld w;
    w.spawn(1, 0, 0);
    w.step(1);
    w.conn()->resync = 1;
    u32 n = net_server_snapshot_write(w.server, w.row, w.buffer, 1200);
    ASSERT_EQ(n, 9u);
    EXPECT_EQ(w.buffer[6], 2u) << "the resync bit";
    EXPECT_EQ(w.conn()->sent_count, 0u);
}

TEST(NetServerSnapshot, a_small_budget_leaves_entries_out_and_the_count_matches) {
    SnapshotWorld w;
    for (u32 i = 0; i < 300; i++) w.spawn(1, 0, 0);
    w.step(1);
    ReadSnapshot s = w.write(400);
    EXPECT_GT(s.ids.size(), 5u);
    EXPECT_LT(s.ids.size(), 300u);
    EXPECT_EQ(s.count, s.ids.size());
    EXPECT_EQ(s.overrun, 0u);
    EXPECT_EQ(w.conn()->drained, 0u);
    for (u32 i = 1; i < s.ids.size(); i++) EXPECT_LT(s.ids[i - 1], s.ids[i]);
    // With every snapshot acknowledged the rest follows in later servings, and ghosts the client
    // holds unchanged stop competing.
    u32 sent = (u32)s.ids.size();
    for (u32 t = 2; t < 60 && w.conn()->drained == 0; t++) {
        w.step(t);
        w.conn()->acked_tick = t - 1;
        w.conn()->acked_mask[0] = w.conn()->acked_mask[1] = ~0ull;
        sent += (u32)w.write(400).ids.size();
    }
    EXPECT_EQ(w.conn()->drained, 1u);
    EXPECT_GE(sent, 300u);
}

TEST(NetServerSnapshot, the_same_bytes_on_1_and_8_lanes) {
    auto run = [](u32 lanes, u32 chunks) {
        ServerWorld w(1024, [chunks](NetcodeServerDesc* d) {
            d->max_connections = 8;
            if (chunks) d->chunk_size = 16;
        });
        std::vector<EcsEntity> es;
        for (u32 i = 0; i < 200; i++) es.push_back(w.spawn(i % 2, 2.0f * (i % 20), 3.0f * (i / 20)));
        for (u32 r = 0; r < 8; r++) {
            u32 row = net_server_connection_open(w.server);
            w.server->connections[row].hello_seen = w.server->connections[row].ready = 1;
            const f32 eye[3] = {8.0f * r, 0, 10};
            if (r % 2) netcode_server_set_view(w.server, row, eye, 30);
        }
        std::vector<std::vector<u8>> out(8);
        for (u32 t = 1; t <= 5; t++) {
            for (u32 i = 0; i < es.size(); i += 7) w.move(es[i], 0.5f, t);
            w.step(t, lanes);
            lane_test::run_lanes(lanes, [&](u32 lane) {
                u8 buffer[1200];
                for (u32 row = lane; row < 8; row += lanes) {
                    w.server->connections[row].acked_tick = t > 1 ? t - 1 : 0;
                    u32 n = net_server_snapshot_write(w.server, row, buffer, 1200);
                    out[row].insert(out[row].end(), buffer, buffer + n);
                }
            });
        }
        return out;
    };
    for (u32 chunks = 0; chunks < 2; chunks++) {
        std::vector<std::vector<u8>> one = run(1, chunks), eight = run(8, chunks);
        for (u32 row = 0; row < 8; row++) {
            EXPECT_FALSE(one[row].empty());
            EXPECT_EQ(one[row], eight[row]) << "connection " << row << (chunks ? " in chunk mode" : "");
        }
    }
}

TEST(NetServerSnapshot, chunk_mode_sends_regions_as_chunk_groups_and_removes_what_is_left_behind) {
    SnapshotWorld w(2048, [](NetcodeServerDesc* d) { d->chunk_size = 16; });
    const f32 eye[3] = {40, 0, 40};
    netcode_server_set_view(w.server, w.row, eye, 60);
    std::vector<EcsEntity> es;
    for (u32 i = 0; i < 12; i++) es.push_back(w.spawn(0, 34.0f + i, 36.0f + (i % 3)));  // region 2 x 16 + 2
    w.step(1);
    ReadSnapshot s1 = w.write();
    ASSERT_EQ(s1.ids.size(), 12u) << "one chunk carries the region's new ghosts";
    for (u32 k : s1.kinds) EXPECT_EQ(k, 1u);
    EXPECT_EQ(s1.ages[0][0], 0u);
    EXPECT_TRUE(w.conn()->known.count == 0) << "no ghost went individually";
    ASSERT_GE(w.conn()->chunk_count, 1u);
    // Acknowledged: the chunk's next contents go against tick 1, only the ghost that moved.
    w.move(es[3], 0.5f, 2);
    w.step(2);
    w.conn()->acked_tick = 1;
    ReadSnapshot s2 = w.write();
    const NetConnChunk* r = net_conn_find_chunk(w.conn(), 2 * 16 + 2, w.ghost_of(es[3])->id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->acked[0], 1u);
    ASSERT_EQ(s2.ids.size(), 12u) << "one baseline: the whole chunk again";
    EXPECT_EQ(s2.ages[0][0], 1u);
    EXPECT_EQ(s2.ages[0][1], 0u);
    // With three acknowledged ticks only the changed ghost goes.
    for (u32 t = 3; t <= 5; t++) {
        w.move(es[3], 0.5f, t);
        w.step(t);
        w.conn()->acked_tick = t - 1;
        w.conn()->acked_mask[0] = ~0ull;
        w.write();
    }
    w.move(es[3], 0.5f, 6);
    w.step(6);
    w.conn()->acked_tick = 5;
    ReadSnapshot s6 = w.write();
    EXPECT_EQ(s6.ids, std::vector<u32>{w.ghost_of(es[3])->id});
    EXPECT_EQ(s6.ages[0][2], 3u);
    // The viewer leaves: after the keep hysteresis the chunk leaves and its ghosts are removed.
    const f32 away[3] = {240, 0, 240};
    u32 pairs = 0;
    for (u32 t = 7; t <= 20 && !pairs; t++) {
        netcode_server_set_view(w.server, w.row, away, 60);
        w.step(t);
        w.conn()->acked_tick = t - 1;
        pairs = w.write().chunk_pairs;
    }
    EXPECT_EQ(pairs, 12u);
}

// A seeded world of 400 ghosts, half walking a quarter unit a tick (their counter word, a raw
// word, stays), every snapshot acknowledged: the snapshots' bytes from the fifth tick on against
// the same ticks' full states compressed with zstd level 1. Bytes are deterministic, so the bound
// is checked here; the benchmark reports the figures.
TEST(NetServerSnapshot, deltas_stay_within_half_of_the_full_state_compressed) {
    SnapshotWorld w(2048);
    std::vector<EcsEntity> es;
    u64 seed = 0x9E3779B97F4A7C15ull;
    for (u32 i = 0; i < 400; i++) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        es.push_back(w.spawn(i % 2, (f32)(seed >> 40 & 255), (f32)(seed >> 20 & 255)));
    }
    u64 snapshot_bytes = 0, full_bytes = 0;
    std::vector<u32> full;
    for (u32 t = 1; t <= 40; t++) {
        for (u32 i = 0; i < es.size(); i += 2) w.move(es[i], 0.25f, 0);  // half of them walk
        w.step(t);
        w.conn()->acked_tick = t > 1 ? t - 1 : 0;
        w.conn()->acked_mask[0] = w.conn()->acked_mask[1] = ~0ull;
        u32 n = net_server_snapshot_write(w.server, w.row, w.buffer, 9560);
        ASSERT_GT(n, 0u);
        if (t <= 4) continue;  // the first sendings carry everything once
        ASSERT_EQ(w.conn()->drained, 1u) << "tick " << t << ": the bytes compared are all there was to send";
        snapshot_bytes += n;
        full.clear();
        for (EcsEntity e : es) {
            const NetGhostRecord* g = &w.server->ghosts[w.ghost_of(e)->id];
            const u32* words = net_ghost_state_at(w.server, g, t);
            full.insert(full.end(), words, words + w.server->types[g->type].value_count);
        }
        u32 size = 0;
        void* z = zstd_compress_alloc(full.data(), (u32)(full.size() * 4), 1, &w.alloc, &size);
        ASSERT_NE(z, nullptr);
        full_bytes += size;
    }
    EXPECT_LE(snapshot_bytes * 2, full_bytes)
        << snapshot_bytes << " snapshot bytes against " << full_bytes << " bytes of full state with zstd level 1";
    printf("snapshot bytes %llu, full state + zstd 1 %llu (ratio %.3f)\n", (unsigned long long)snapshot_bytes,
           (unsigned long long)full_bytes, (double)snapshot_bytes / (double)full_bytes);
}

// 1,100 new ghosts and room for all of them: the set grows from 128 by doubling a tick, a serving
// carries at most 1,024 entries, and the sent-ids ring, full of unacknowledged snapshots, grows
// from 4,096 words with its records laid out again. Acknowledging everything then makes each
// ghost's newest sending its baseline: the grown ring still names the right ghosts.
TEST(NetServerSnapshot, at_most_1024_entries_a_snapshot_while_the_set_and_the_ring_grow) {
    SnapshotWorld w(2048);
    std::vector<EcsEntity> es;
    for (u32 i = 0; i < 1100; i++) es.push_back(w.spawn(1, 0, 0));
    std::vector<u8> buffer(65535);
    std::vector<u32> last_sent(2048, 0), counts;
    std::vector<std::vector<u32>> carried(11);
    u32 ring_before = w.conn()->sent_ids_capacity;
    for (u32 t = 1; t <= 10; t++) {
        for (u32 i = 0; i < es.size(); i++) w.move(es[i], 0.25f, t);
        w.step(t);
        u32 n = net_server_snapshot_write(w.server, w.row, buffer.data(), (u32)buffer.size());
        ASSERT_GT(n, 0u);
        ReadSnapshot s = read_snapshot(buffer.data(), n);
        EXPECT_EQ(s.count, s.ids.size());
        for (u32 id : s.ids) last_sent[id] = t;
        carried[t] = s.ids;
        counts.push_back((u32)s.ids.size());
    }
    EXPECT_EQ(counts[0], 128u) << "the set's first capacity";
    EXPECT_EQ(counts[3], 1024u) << "the set held 1,024 from tick 4";
    EXPECT_EQ(counts[4], 1024u) << "1,100 candidates, 1,024 entries";
    EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), 1024u);
    EXPECT_GE(w.conn()->known.capacity, 1100u);
    EXPECT_GT(w.conn()->sent_ids_capacity, ring_before) << "the ring ran out of room and grew";
    EXPECT_EQ(w.conn()->sent_count, 10u);
    const NetServerConnection* c = w.conn();
    for (u32 k = 0; k < c->sent_count; k++) {
        const NetSentSnapshot* r = &c->sent[(c->sent_head + k) % NET_SENT_SNAPSHOTS];
        std::vector<u32> words;
        for (u32 q = 0; q < r->entry_words; q++)
            words.push_back(c->sent_ids[(r->start + q) % c->sent_ids_capacity] & 0x7FFFFF);
        EXPECT_EQ(words, carried[r->tick]) << "the record of tick " << r->tick << " names what it carried";
    }
    // Every snapshot acknowledged: each ghost's newest acknowledged tick is its newest sending.
    w.step(11);
    w.conn()->acked_tick = 10;
    w.conn()->acked_mask[0] = ~0ull;
    net_server_acks_apply(w.server, w.row);
    EXPECT_EQ(w.conn()->sent_count, 0u);
    u32 checked = 0;
    for (EcsEntity e : es) {
        u32 id = w.ghost_of(e)->id;
        ASSERT_NE(last_sent[id], 0u);
        EXPECT_EQ(w.ack_of(id)->acked[0], last_sent[id]) << id;
        checked++;
    }
    EXPECT_EQ(checked, 1100u);
}

// 300 sent ghosts, all changed, every snapshot acknowledged; their priorities come from a table
// with ties, spread over buckets and past the saturation at 65535. With the entry limit at k, the
// snapshot carries the k first in priority order, highest first and ascending id among equals: k
// cuts inside runs of ties and across the 128-candidate sorting batches.
TEST(NetServerSnapshot, entries_go_in_priority_order_highest_first_and_ascending_id_among_equals) {
    SnapshotWorld w(1024);
    std::vector<EcsEntity> es;
    for (u32 i = 0; i < 300; i++) es.push_back(w.spawn(1, 0, 0));
    std::vector<u8> buffer(32768);
    u32 t = 1;
    auto next_tick = [&] {
        for (EcsEntity e : es) w.move(e, 0.25f, t);
        w.step(t);
        w.conn()->acked_tick = t - 1;
        w.conn()->acked_mask[0] = w.conn()->acked_mask[1] = ~0ull;
        t++;
    };
    for (u32 sent = 0; sent < 300 && t < 12;) {
        next_tick();
        u32 n = net_server_snapshot_write(w.server, w.row, buffer.data(), (u32)buffer.size());
        ASSERT_GT(n, 0u);
        sent = 0;
        for (EcsEntity e : es) {
            const NetKnownEntry* entry = w.entry_of(w.ghost_of(e)->id);
            sent += entry && entry->state == NET_KNOWN_SENT;
        }
    }
    // Before the walk's step; the step adds the type's increment and saturates at 65535.
    static const u32 table[] = {65535, 65400, 65300, 40000, 40000, 39990, 39991, 20000, 1000, 300, 0, 40000, 20000};
    const u32 step = (u32)std::max(1.0f, w.server->types[1].priority * 256.0f);
    std::vector<std::pair<u32, u32>> expected;  // (priority after the step, id)
    std::vector<u32> ids;
    for (u32 i = 0; i < es.size(); i++) {
        u32 id = w.ghost_of(es[i])->id;
        ids.push_back(id);
        expected.push_back({std::min(65535u, table[(i * 7) % 13] + step), id});
    }
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    for (u32 k : {1u, 2u, 3u, 24u, 25u, 127u, 128u, 129u, 140u, 200u, 299u, 300u}) {
        next_tick();
        for (u32 i = 0; i < es.size(); i++) {
            i32 at = net_known_find(&w.conn()->known, ids[i]);
            ASSERT_GE(at, 0);
            w.conn()->known.entries[at].priority = (u16)table[(i * 7) % 13];
        }
        w.server->max_snapshot_entries = k;
        u32 n = net_server_snapshot_write(w.server, w.row, buffer.data(), (u32)buffer.size());
        ASSERT_GT(n, 0u);
        std::vector<u32> want;
        for (u32 q = 0; q < k; q++) want.push_back(expected[q].second);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(read_snapshot(buffer.data(), n).ids, want) << "the first " << k;
    }
}

namespace {

// A ghost type of 300 raw words: a state that differs from zeros everywhere takes 300 x 33 bits.
struct BigBody {
    u32 w[300];
};
struct BigTables {
    u8 fields[300] = {};
    u8 classes[300];
    BigTables() { memset(classes, 1, sizeof classes); }
};
inline const BigTables k_big_tables;
inline const NetComponentDesc k_big = {.name = "NetSnapBig",
                                       .type_hash = 0x71,
                                       .size = sizeof(BigBody),
                                       .align = 4,
                                       .word_count = 300,
                                       .field_count = 1,
                                       .word_field = k_big_tables.fields,
                                       .word_class = k_big_tables.classes,
                                       .layout_hash = 0x72};
inline NET_GHOST(k_big_type, .name = "Big", .components = {&k_big}, .component_count = 1);
inline const NetGhostDesc* const k_big_types[3] = {&k_walker, &k_marker, &k_big_type};
inline const NetcodeRegistry k_big_registry = {k_big_types, 3, nullptr, 0};

}  // namespace

TEST(NetServerSnapshot, a_ghost_past_8192_bits_goes_as_a_block_and_waits_while_4_are_queued) {
    SnapshotWorld w(1024, [](NetcodeServerDesc* d) { d->registry = &k_big_registry; });
    ASSERT_NE(w.server->blocks, nullptr);
    ASSERT_TRUE(net_block_type_uses(w.server, 2));
    u64 big_id = w.server->types[2].component_ids[0];
    std::vector<EcsEntity> bigs;
    for (u32 i = 0; i < 5; i++) {
        EcsEntity e = ecs_entity_create(w.world);
        BigBody b;
        for (u32 k = 0; k < 300; k++) b.w[k] = 0x10000 + k + 1000 * i;
        NetGhost g = {2, 0, 0, 0};
        ecs_set(w.world, e, big_id, &b);
        ecs_set(w.world, e, w.ghost, &g);
        bigs.push_back(e);
    }
    EcsEntity small = w.spawn(1, 0, 0);
    w.step(1);
    ReadSnapshot s = w.write();
    EXPECT_EQ(s.ids, std::vector<u32>{w.ghost_of(small)->id}) << "the big ghosts are not entries";
    const NetBlockRow* row = &w.server->blocks->rows[w.row];
    EXPECT_EQ(row->count, 4u) << "four blocks queued; the fifth waits";
    const NetBlockEntry* first = net_block_next_unsent(w.server, w.row);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(net_block_bytes(w.server, w.row, first)[0], NET_MESSAGE_BLOCK);
    EXPECT_EQ(w.conn()->drained, 0u) << "the fifth was passed over";
}

TEST(NetServerSnapshot, a_ghost_out_of_view_is_removed_when_its_count_reaches_the_limit) {
    SnapshotWorld w;
    const f32 eye[3] = {10, 0, 10};
    netcode_server_set_view(w.server, w.row, eye, 20);
    EcsEntity e = w.spawn(0, 12, 10);
    w.step(1);
    const u32 id = w.ghost_of(e)->id;
    EXPECT_EQ(w.write().ids, std::vector<u32>{id});
    w.move(e, 100, 0);  // far outside the view from tick 2 on
    u32 removed_at = 0;
    for (u32 t = 2; t <= 20 && !removed_at; t++) {
        w.step(t);
        ReadSnapshot s = w.write();
        if (!s.removals.empty()) removed_at = t;
    }
    // The grid query of tick 1 serves until tick 5; from then on each serving counts one, and the
    // eighth (out_of_view_limit) removes it.
    EXPECT_EQ(removed_at, 12u);
}

TEST(NetServerSnapshot, at_most_256_removals_go_in_one_snapshot_unsent_ones_first) {
    SnapshotWorld w;
    std::vector<EcsEntity> es;
    for (u32 i = 0; i < 300; i++) es.push_back(w.spawn(1, 0, 0));
    w.step(1);
    for (u32 t = 1; w.conn()->drained == 0 || t == 1; t++) {
        if (t > 1) w.step(t);
        w.write(9560);
    }
    for (EcsEntity e : es) ecs_entity_destroy(w.world, e, "test");
    u32 t = w.server->current_tick + 1;
    w.step(t);
    ReadSnapshot first = w.write(9560);
    EXPECT_EQ(first.removals.size(), 256u);
    w.step(t + 1);
    ReadSnapshot second = w.write(9560);
    ASSERT_EQ(second.removals.size(), 256u) << "44 never sent, then 212 sent once and not resolved";
    u32 overlap = 0;
    for (u32 id : second.removals)
        overlap += std::find(first.removals.begin(), first.removals.end(), id) != first.removals.end();
    EXPECT_EQ(overlap, 256u - 44u) << "the 44 left out before come first";
}

namespace {

struct Encoded {
    std::vector<u8> bytes;
    u32 bits;
};

// One entry of ghost id for connection row at the newest tick against the given baseline ticks.
Encoded encode_entry(NetcodeServer* s, u32 row, u32 id, std::vector<u32> ticks) {
    u32 T = s->current_tick;
    NetGhostBaselines b = {};
    for (u32 k = 0; k < ticks.size(); k++) {
        b.states[k] = net_ghost_state_at(s, &s->ghosts[id], ticks[k]);
        b.ticks[k] = ticks[k];
        b.ages[k] = (u32)net_tick_distance(T, ticks[k]);
        b.count++;
    }
    u8 buffer[256] = {};
    u32 masks[30];
    BitWriter w;
    bit_writer_init(&w, buffer, sizeof(buffer));
    bit_writer_write(&w, 5, 3);  // entries start at any bit position of the scratch
    u32 bits = net_ghost_encode_for_conn(s, row, id, &b, T, &w, masks);
    u32 n = bit_writer_flush(&w);
    EXPECT_GT(n, 0u);
    return {std::vector<u8>(buffer, buffer + n), bits};
}

}  // namespace

TEST(NetServerSnapshot, the_ghost_encoding_cache_is_shared_only_by_equal_baselines_and_ownership) {
    ServerWorld w(64, [](NetcodeServerDesc* d) { d->max_connections = 4; });
    EcsEntity a = w.spawn(0, 0, 0);
    for (u32 r = 0; r < 4; r++) net_server_connection_open(w.server);
    for (u32 t = 1; t <= 3; t++) {
        w.move(a, 1.5f, t);
        w.step(t);
    }
    const u32 id = w.ghost_of(a)->id;
    w.server->ghosts[id].owner = 3 + 1;  // connection 3 owns the ghost
    EXPECT_EQ(w.server->max_ghost_bound % 16, 0u);
    struct Case {
        u32 row;
        std::vector<u32> ticks;
        u32 hit;  // served from the cache
        const char* why;
    } cases[] = {
        {0, {}, 0, "first request of the tick"},
        {1, {}, 1, "same baselines, neither owns it"},
        {3, {}, 0, "the owner gets its own encoding"},
        {2, {}, 1, "the first encoding again"},
        {0, {1}, 0, "another baseline tick"},
        {1, {1}, 1, "shared"},
        {1, {2}, 0, "fourth slot"},
        {2, {2, 1}, 0, "all four slots taken: encoded uncached"},
        {0, {2, 1}, 0, "still uncached"},
        {3, {}, 1, "the owner's encoding stays cached"},
    };
    std::vector<Encoded> first(4 * 4);
    for (const Case& c : cases) {
        u64 hits = w.server->connections[c.row].ghost_cache_hits;
        Encoded e = encode_entry(w.server, c.row, id, c.ticks);
        EXPECT_EQ(w.server->connections[c.row].ghost_cache_hits - hits, c.hit) << c.why;
        EXPECT_GT(e.bits, 0u);
        // Equal keys give equal bytes, cached or not.
        u32 key = (c.row == 3) * 8 + (u32)c.ticks.size() * 2 + (c.ticks.empty() ? 0 : c.ticks[0] - 1);
        if (first[key].bytes.empty()) {
            first[key] = e;
        } else {
            EXPECT_EQ(e.bytes, first[key].bytes) << c.why;
        }
    }
    EXPECT_NE(first[0].bytes, first[8].bytes) << "ownership changes the encoding";
    // A stale stamp (the next epoch) is encoded again, to the same bytes.
    w.server->encode_epoch++;
    u64 hits = w.server->connections[1].ghost_cache_hits;
    Encoded again = encode_entry(w.server, 1, id, {1});
    EXPECT_EQ(w.server->connections[1].ghost_cache_hits, hits);
    EXPECT_EQ(again.bytes, first[2].bytes);
    EXPECT_EQ(encode_entry(w.server, 0, id, {1}).bytes, first[2].bytes);
    EXPECT_EQ(w.server->connections[0].ghost_cache_hits, 1u) << "the slot encoded again in this epoch is shared";
    // The next tick's commit frees every slot as well.
    w.move(a, 1.5f, 4);
    w.step(4);
    hits = w.server->connections[1].ghost_cache_hits;
    encode_entry(w.server, 1, id, {3});
    EXPECT_EQ(w.server->connections[1].ghost_cache_hits, hits);
}

TEST(NetServerSnapshot, connections_with_equal_acknowledgements_share_encodings_on_1_and_8_lanes) {
    auto run = [](u32 lanes, u64* hits) {
        ServerWorld w(1024, [](NetcodeServerDesc* d) { d->max_connections = 8; });
        std::vector<EcsEntity> es;
        for (u32 i = 0; i < 120; i++) es.push_back(w.spawn(i % 2, 2.0f * (i % 12), 3.0f * (i / 12)));
        for (u32 r = 0; r < 8; r++) {
            u32 row = net_server_connection_open(w.server);
            w.server->connections[row].hello_seen = w.server->connections[row].ready = 1;
        }
        std::vector<std::vector<u8>> out(8);
        for (u32 t = 1; t <= 4; t++) {
            for (u32 i = 0; i < es.size(); i += 3) w.move(es[i], 0.5f, t);
            w.step(t, lanes);
            lane_test::run_lanes(lanes, [&](u32 lane) {
                u8 buffer[4000];
                for (u32 row = lane; row < 8; row += lanes) {
                    w.server->connections[row].acked_tick = t > 1 ? t - 1 : 0;
                    u32 n = net_server_snapshot_write(w.server, row, buffer, sizeof(buffer));
                    out[row].insert(out[row].end(), buffer, buffer + n);
                }
            });
        }
        *hits = 0;
        for (u32 row = 0; row < 8; row++) *hits += w.server->connections[row].ghost_cache_hits;
        return out;
    };
    u64 hits_one = 0, hits_eight = 0;
    std::vector<std::vector<u8>> one = run(1, &hits_one), eight = run(8, &hits_eight);
    for (u32 row = 0; row < 8; row++) {
        EXPECT_FALSE(one[row].empty());
        EXPECT_EQ(one[row], one[0]) << "every connection got the same snapshots";
        EXPECT_EQ(one[row], eight[row]) << "connection " << row;
    }
    // On one lane the first connection encodes and the seven others hit, for every entry.
    EXPECT_GT(hits_one, 0u);
    EXPECT_EQ(hits_one % 7, 0u);
    EXPECT_GT(hits_eight, 0u);
    EXPECT_LE(hits_eight, hits_one) << "racing lanes may encode an entry twice, never share more";
}

// A viewer at (100, 1, 100) whose grid query returns at most 16 ghosts: a crowd 3 to 5 away on one
// side, members sent at tick 1 (radius 100, no crowd yet) on the other. At tick 2 the crowd is
// there and the radius changes (a new query); at tick 3 the members move while the query of tick 2
// serves again. A member outside the query's result that stays relevant by distance keeps its
// out-of-view count at 0; one that does not counts one more.
TEST(NetServerSnapshot, a_cut_grid_query_keeps_members_within_a_quarter_past_its_farthest_result) {
    struct Case {
        const char* how;
        u32 crowd;
        f32 radius;
        std::vector<f32> at2;  // member distances at tick 2
        std::vector<u32> skip2;
        std::vector<f32> at3;  // and at tick 3 (empty: no serving)
        std::vector<u32> skip3;
    } cases[] = {
        {"cut at 5: 6.2 is within 1.25 x 5, 6.3 is not", 16, 50, {5.5f, 6.2f, 6.3f}, {0, 0, 1}, {}, {}},
        {"at most 16 / 8 members stay by distance, lowest ids first", 16, 50, {5.5f, 5.6f, 5.7f}, {0, 0, 1}, {}, {}},
        {"the view radius caps the keep radius", 16, 5.8f, {5.5f, 6.0f}, {0, 1}, {}, {}},
        {"a member coming within the keep radius of a cut query is back in view", 16, 5.8f, {6.0f}, {1}, {5.5f}, {0}},
        {"a query that was not cut keeps nothing by distance", 10, 5.8f, {6.0f}, {1}, {5.5f}, {2}},
    };
    for (const Case& c : cases) {
        SnapshotWorld w(1024, [](NetcodeServerDesc* d) { d->max_view_results = 16; });
        const f32 eye[3] = {100, 1, 100};
        netcode_server_set_view(w.server, w.row, eye, 100);
        std::vector<EcsEntity> members;
        for (f32 d : c.at2) members.push_back(w.spawn(0, 100 + d, 100));
        w.step(1);
        ASSERT_EQ(w.write().ids.size(), members.size()) << c.how;
        for (u32 i = 0; i < c.crowd; i++) w.spawn(0, 100 - (3.0f + 2.0f * (f32)i / (f32)(c.crowd - 1)), 100);
        netcode_server_set_view(w.server, w.row, eye, c.radius);
        w.step(2);
        w.write();
        ASSERT_EQ(w.conn()->memo_count, std::min(c.crowd, 16u)) << c.how << ": the query holds the crowd";
        for (u32 i = 0; i < members.size(); i++) {
            const NetKnownEntry* e = w.entry_of(w.ghost_of(members[i])->id);
            ASSERT_NE(e, nullptr) << c.how;
            EXPECT_EQ(e->state, NET_KNOWN_SENT) << c.how;
            EXPECT_EQ(e->skip, c.skip2[i]) << c.how << ": member at " << c.at2[i];
        }
        if (c.at3.empty()) continue;
        for (u32 i = 0; i < members.size(); i++) w.move(members[i], c.at3[i] - c.at2[i], 3);
        w.step(3);
        w.write();
        ASSERT_EQ(w.conn()->memo_tick, 2u) << c.how << ": the query of tick 2 serves again";
        for (u32 i = 0; i < members.size(); i++) {
            EXPECT_EQ(w.entry_of(w.ghost_of(members[i])->id)->skip, c.skip3[i]) << c.how << ": member at " << c.at3[i];
        }
    }
}

// A sent ghost leaves the view (O) and comes back (I), one serving a tick, the viewer stepping 0.75
// to and fro so that every serving queries the grid again: its out-of-view count is the length of
// its current run outside, and it is removed when a run reaches out_of_view_limit (8).
TEST(NetServerSnapshot, the_out_of_view_count_starts_again_when_the_ghost_comes_back) {
    struct Case {
        const char* pattern;
        u32 removed_at;  // serving, 1-based; 0: never
    } cases[] = {
        {"OOOOOOOO", 8},
        {"OOOOOOOIOOOOOOOO", 16},
        {"OOOOOOOIOOOOOOOIOOOOOOO", 0},
        {"OIOIOIOIOIOI", 0},
    };
    for (const Case& c : cases) {
        SnapshotWorld w;
        f32 eye[3] = {10, 1, 10};
        netcode_server_set_view(w.server, w.row, eye, 20);
        EcsEntity e = w.spawn(0, 12, 10);
        w.step(1);
        const u32 id = w.ghost_of(e)->id;
        ASSERT_EQ(w.write().ids, std::vector<u32>{id}) << c.pattern;
        u32 out = 0, run = 0, removed_at = 0;
        for (u32 k = 0; c.pattern[k] && !removed_at; k++) {
            u32 leaves = c.pattern[k] == 'O';
            if (leaves != out) w.move(e, leaves ? 100.0f : -100.0f, k + 2);
            out = leaves;
            run = out ? run + 1 : 0;
            eye[0] = k % 2 ? 10.0f : 10.75f;
            netcode_server_set_view(w.server, w.row, eye, 20);
            w.step(k + 2);
            ReadSnapshot s = w.write();
            ASSERT_EQ(w.conn()->memo_tick, k + 2) << c.pattern;
            if (!s.removals.empty()) {
                EXPECT_EQ(s.removals, std::vector<u32>{id}) << c.pattern;
                removed_at = k + 1;
            } else {
                EXPECT_EQ(w.entry_of(id)->skip, run) << c.pattern << " serving " << k + 1;
            }
        }
        EXPECT_EQ(removed_at, c.removed_at) << c.pattern;
    }
}

// A chunk whose ghosts keep changing values but none leaves, every snapshot acknowledged: its
// clean mark follows the acknowledgements, so it never ages to 256 ticks and the connection is
// never sent the resynchronisation snapshot; with one leave early on as without.
TEST(NetServerSnapshot, a_chunk_whose_ghosts_only_change_values_keeps_its_connection_in_step) {
    struct Case {
        const char* what;
        u32 leave_at;
    } cases[] = {{"no ghost left the region", 0}, {"a ghost left the region at tick 10", 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SnapshotWorld w(2048, [](NetcodeServerDesc* d) { d->chunk_size = 16; });
        const f32 eye[3] = {40, 0, 40};
        netcode_server_set_view(w.server, w.row, eye, 60);
        std::vector<EcsEntity> es;
        for (u32 i = 0; i < 12; i++) es.push_back(w.spawn(0, 34.0f + i, 36.0f + (i % 3)));
        u32 resync_at = 0;
        for (u32 t = 1; t <= 400 && !resync_at; t++) {
            if (t == c.leave_at) ecs_entity_destroy(w.world, es[0], "test");
            if (t > 20) w.move(es[5], t % 2 ? 0.25f : -0.25f, t);  // back and forth inside its cell
            w.step(t);
            w.conn()->acked_tick = t - 1;
            w.conn()->acked_mask[0] = w.conn()->acked_mask[1] = ~0ull;
            if (w.write().resync) resync_at = t;
        }
        EXPECT_EQ(resync_at, 0u);
        ASSERT_EQ(w.conn()->chunk_count, 1u);
        EXPECT_GE(w.conn()->chunks[0].clean_since, 390u) << "the mark follows the acknowledged snapshots";
    }
}
