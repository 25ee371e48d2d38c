// Snapshot assembly for one connection: preconditions, new ghosts with their header, deltas
// against acknowledged ticks, losses raising priority, the 65th unacknowledged snapshot, removals
// and their acknowledgement, resync, a budget that leaves entries out with a matching count, and
// the same bytes on 1 and 8 lanes.
#include <gtest/gtest.h>

#include <vector>

#include "engine/netcode/net_server_test_world.h"
#include "engine/netcode/net_time.h"

using namespace net_server_test;

namespace {

struct ReadSnapshot {
    u32 tick = 0, epoch = 0, resync = 0;
    std::vector<u32> removals;
    u32 count = 0;
    std::vector<u32> ids;
    std::vector<std::array<u32, 3>> ages;
    std::vector<u32> kinds;
    u32 overrun = 0;
};

// Reads what the server wrote (v1 codes, no scenes); payloads are skipped by their length.
ReadSnapshot read_snapshot(const u8* bytes, u32 length) {
    ReadSnapshot out;
    BitReader r;
    bit_reader_init(&r, bytes, length);
    EXPECT_EQ(bit_reader_read_u32(&r, 8), 1u);
    out.tick = bit_reader_read_u32(&r, 32);
    out.epoch = bit_reader_read_u32(&r, 8);
    if (bit_reader_read_u32(&r, 1)) net_value_read_v1(&r);
    out.resync = bit_reader_read_u32(&r, 1);
    if (out.resync) return out;
    EXPECT_EQ(net_value_read_v1(&r), 0u) << "no scenes";
    u32 n = net_value_read_v1(&r), previous = 0;
    for (u32 i = 0; i < n; i++) {
        previous += net_value_read_v1(&r) + 1;
        out.removals.push_back(previous);
    }
    u32 pairs = net_value_read_v1(&r);
    for (u32 i = 0; i < 2 * pairs; i++) net_value_read_v1(&r);
    out.count = bit_reader_read_u32(&r, 16);
    u32 left = 0, kind = 0, ages[3] = {};
    previous = 0;
    for (u32 i = 0; i < out.count; i++) {
        if (!left) {
            kind = bit_reader_read_u32(&r, 1);
            for (u32 k = 0; k < 3; k++) ages[k] = net_value_read_v1(&r);
            left = net_value_read_v1(&r);
            if (kind) previous = 0;
        }
        previous += net_value_read_v1(&r) + 1;
        out.ids.push_back(previous);
        out.ages.push_back({ages[0], ages[1], ages[2]});
        out.kinds.push_back(kind);
        bit_reader_skip(&r, net_value_read_v1(&r));
        left--;
    }
    out.overrun = r.overrun;
    EXPECT_EQ(left, 0u) << "every group's count is what follows it";
    EXPECT_LE((bit_reader_bits_read(&r) + 7) / 8, length);
    return out;
}

struct SnapshotWorld : ServerWorld {
    u32 row;
    u8 buffer[9600];
    explicit SnapshotWorld(u32 max_ghosts = 1024) : ServerWorld(max_ghosts) {
        row = net_server_connection_open(server);
        conn()->hello_seen = conn()->ready = 1;
        conn()->epoch = 3;
    }
    NetServerConnection* conn() { return &server->connections[row]; }
    ReadSnapshot write(u32 capacity = 1200) {
        u32 n = net_server_snapshot_write(server, row, buffer, capacity);
        EXPECT_GT(n, 0u);
        return read_snapshot(buffer, n);
    }
    const NetKnownAck* ack_of(u32 id) {
        i32 at = net_known_find(&conn()->known, id);
        return at < 0 ? nullptr : &conn()->known.acks[at];
    }
    const NetKnownEntry* entry_of(u32 id) {
        i32 at = net_known_find(&conn()->known, id);
        return at < 0 ? nullptr : &conn()->known.entries[at];
    }
};

}  // namespace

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
    EXPECT_GE(w.entry_of(id)->priority, 0u);
}

TEST(NetServerSnapshot, a_dead_ghost_is_removed_until_the_removal_is_acknowledged) {
    SnapshotWorld w;
    EcsEntity a = w.spawn(1, 0, 0);
    w.spawn(1, 0, 0);
    w.step(1);
    const u32 id = w.ghost_of(a)->id;
    w.write();
    ecs_entity_destroy(w.world, a, "test");
    w.step(2);
    ReadSnapshot s2 = w.write();
    EXPECT_EQ(s2.removals, std::vector<u32>{id});
    EXPECT_EQ(w.entry_of(id)->state, NET_KNOWN_LEAVING);
    w.step(3);
    ReadSnapshot s3 = w.write();
    EXPECT_EQ(s3.removals, std::vector<u32>{id}) << "a second removal while the first is unresolved";
    w.step(4);
    ReadSnapshot s4 = w.write();
    EXPECT_TRUE(s4.removals.empty()) << "two unresolved removals are enough";
    w.step(5);
    w.conn()->acked_tick = 2;
    w.write();
    EXPECT_EQ(w.entry_of(id), nullptr) << "acknowledged: gone from the set";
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
    // The rest follows in later servings until everything was sent once.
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
    auto run = [](u32 lanes) {
        ServerWorld w(1024, [](NetcodeServerDesc* d) { d->max_connections = 8; });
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
    std::vector<std::vector<u8>> one = run(1), eight = run(8);
    for (u32 row = 0; row < 8; row++) {
        EXPECT_FALSE(one[row].empty());
        EXPECT_EQ(one[row], eight[row]) << "connection " << row;
    }
}
