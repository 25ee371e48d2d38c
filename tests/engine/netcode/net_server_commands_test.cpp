// Command packets on the server: which input ticks are taken, inputs stored in the owned ghosts'
// rings (first open tick, spawn and owner checks, a change of owner), refused packets, merging of
// acknowledgement windows, an epoch change that resets replication, and baselines that advance
// only on acknowledged snapshots; and a seeded fuzz loop over the packets a client could send.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "engine/netcode/net_block.h"
#include "lib/data/fuzz_mutate.h"
#include "lib/rng.h"
#include "net_command_world.h"
#include "net_server_snapshot_reader.h"

using namespace net_command_test;

namespace {

// Header fields then a body written by `body` (nothing: a ghost count of 0).
std::vector<u8> hand_packet(const NetCommandHeader& h, const std::function<void(BitWriter*)>& body = {}) {
    std::vector<u8> out(1200);
    BitWriter w;
    bit_writer_init(&w, out.data(), (u32)out.size());
    bit_writer_write(&w, NET_MESSAGE_COMMAND, 8);
    net_client_header_write(&w, &h);
    if (body)
        body(&w);
    else
        net_write_v1(&w, 0);
    out.resize(bit_writer_flush(&w));
    return out;
}

// One ghost block of ghost `id` (its spawn tick's zigzag-coded distance `spawn_code`) holding one
// input whose words are all 0: older count 0, age 0, two zero words, buttons unchanged.
void write_one_zero_input(BitWriter* bw, u32 id, u32 spawn_code) {
    net_write_v1(bw, 1);
    net_write_v1(bw, id);
    net_write_v1(bw, spawn_code);
    net_write_v1(bw, 5 + net_v1_value_bits(0) * 2 + 1);
    bit_writer_write(bw, 0, 5);
    net_write_v1(bw, 0);
    net_write_v1(bw, 0);
    bit_writer_write(bw, 0, 1);
}

NetCommandHeader header(u32 input_tick, u32 final = 1) {
    NetCommandHeader h;
    memset(&h, 0, sizeof h);
    h.input_tick = input_tick;
    h.final = (u8) final;
    return h;
}

}  // namespace

TEST(NetServerCommands, input_ticks_are_taken_when_newer_or_equal_and_complete) {
    struct Case {
        const char* what;
        u32 newest;  // the connection's newest command tick before (0: none)
        u32 tick, final;
        u32 taken;
        u32 view_tick;
    } cases[] = {
        {"the first packet", 0, 10, 0, 1, 9},
        {"a newer tick", 10, 11, 1, 1, 11},
        {"the same tick, complete", 10, 10, 1, 1, 10},
        {"the same tick, incomplete", 10, 10, 0, 0, 0},
        {"an older tick", 10, 9, 1, 0, 0},
        {"tick 1 incomplete: the tick before skips 0", 0, 1, 0, 1, 0xFFFFFFFF},
        {"input tick 0", 0, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        CommandWorld w(0);
        w.conn()->command_tick = c.newest;
        w.receive(hand_packet(header(c.tick, c.final)));
        EXPECT_EQ(w.conn()->command_tick, c.taken ? c.tick : c.newest) << c.what;
        EXPECT_EQ(w.conn()->view_tick, c.view_tick) << c.what;
    }
}

TEST(NetServerCommands, inputs_reach_the_rings_of_owned_ghosts_only) {
    CommandWorld w(2);
    TestClient t;
    w.own_all(&t);
    t.c.owned[1].spawn_tick = 7;                // the client saw an earlier ghost under that id
    net_client_owned_add(&t.c, 1000, 1, 0, 0);  // an id with no ghost
    t.clocks(20, 0.02f);
    for (u32 i = 0; i < 3; i++) t.input(i, 20, 100 + i, 1);
    w.receive(t.packet());
    ASSERT_NE(w.stored(0, 20), nullptr);
    EXPECT_EQ(w.stored(0, 20)[0], 100u);
    EXPECT_EQ(w.stored(0, 20)[1], 1u);
    EXPECT_EQ(w.stored(1, 20), nullptr) << "a spawn tick that differs is another ghost";
    EXPECT_EQ(w.record(0)->input_owner, w.row + 1);
    // A ghost owned by another connection takes nothing from this one.
    CommandWorld other(1);
    other.set_owner(0, other.row + 2);
    other.step(2);
    TestClient t2;
    other.own_all(&t2);
    t2.clocks(20, 0.02f);
    t2.input(0, 20, 5, 0);
    other.receive(t2.packet());
    EXPECT_EQ(other.stored(0, 20), nullptr);
}

// Lanes receive command packets side by side, so a ring must exist before the first packet that
// writes it: the assign step makes it with the slot, and a packet only looks it up.
TEST(NetServerCommands, rings_exist_from_assignment_and_start_empty) {
    CommandWorld w(3);
    for (u32 p = 0; p < 3; p++) {
        const u32* ring = net_ghost_input_ring(w.server, w.id_of(p));
        ASSERT_NE(ring, nullptr) << "pilot " << p;
        for (u32 slot = 0; slot < 64; slot++) EXPECT_EQ(ring[slot], 0u) << "pilot " << p << " slot " << slot;
        EXPECT_EQ(w.record(p)->input_owner, 0u);
    }
}

TEST(NetServerCommands, inputs_older_than_the_first_open_tick_land_on_it) {
    CommandWorld w(1);
    w.step(2);
    w.step(3);
    w.step(4);  // the first open tick is 5
    TestClient t;
    w.own_all(&t);
    t.clocks(5, 0.02f);
    t.input(0, 5, 50, 0);
    t.input(0, 4, 40, 0);
    t.input(0, 3, 30, 0);
    w.receive(t.packet());
    ASSERT_NE(w.stored(0, 5), nullptr);
    EXPECT_EQ(w.stored(0, 5)[0], 50u) << "the newest of them counts";
    EXPECT_EQ(w.stored(0, 4), nullptr);
    EXPECT_EQ(w.stored(0, 3), nullptr);
    u32 found = 0;
    const u32* ring = net_ghost_input_ring(w.server, w.id_of(0));
    const u32* words = net_input_ring_find(ring, ring + 64, 2, 9, &found);
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(found, 5u) << "the newest stored before tick 9";
}

TEST(NetServerCommands, a_new_owner_starts_from_an_empty_ring) {
    CommandWorld w(1);
    u32 second = net_server_connection_open(w.server);
    w.server->connections[second].hello_seen = w.server->connections[second].ready = 1;
    TestClient a;
    w.own_all(&a);
    a.clocks(10, 0.02f);
    a.input(0, 10, 1, 0);
    a.input(0, 9, 2, 0);
    w.receive(a.packet());
    ASSERT_NE(w.stored(0, 9), nullptr);
    w.set_owner(0, second + 1);
    w.step(2);
    TestClient b;
    w.own_all(&b);
    b.clocks(11, 0.02f);
    b.input(0, 11, 3, 0);
    std::vector<u8> p = b.packet();
    net_server_receive_commands(w.server, second, p.data(), (u32)p.size());
    EXPECT_EQ(w.record(0)->input_owner, second + 1);
    EXPECT_NE(w.stored(0, 11), nullptr);
    EXPECT_EQ(w.stored(0, 9), nullptr) << "the old owner's inputs were cleared";
    EXPECT_EQ(w.stored(0, 10), nullptr);
}

// A row is reused by the next connection: the inputs the closed one sent never reach the ghosts
// the row owns now, which take all-zero inputs until the new client's own packet arrives.
TEST(NetServerCommands, a_closed_connections_inputs_do_not_reach_the_next_one_in_its_row) {
    CommandWorld w(1);
    TestClient a;
    w.own_all(&a);
    a.clocks(10, 0.02f);
    a.input(0, 10, 7, 3);
    w.receive(a.packet());
    ASSERT_NE(w.stored(0, 10), nullptr);
    net_server_connection_close(w.server, w.row);
    ASSERT_EQ(net_server_connection_open(w.server), w.row);
    w.conn()->hello_seen = w.conn()->ready = 1;
    const NetGhost g = *w.ghost_of(w.pilots[0]);
    const u8* ring = nullptr;
    EXPECT_EQ(net_server_input_of(w.server, &g, w.pilots[0], &ring), 1u) << "still owned by the row";
    EXPECT_EQ(ring, nullptr) << "the ring holds the closed connection's inputs";
    TestClient b;
    w.own_all(&b);
    b.clocks(11, 0.02f);
    b.input(0, 11, 5, 0);
    w.receive(b.packet());
    EXPECT_NE(w.stored(0, 11), nullptr);
    EXPECT_EQ(w.stored(0, 10), nullptr) << "the closed connection's input was cleared";
    EXPECT_EQ(net_server_input_of(w.server, &g, w.pilots[0], &ring), 1u);
    EXPECT_NE(ring, nullptr);
}

TEST(NetServerCommands, refused_packets_change_nothing_after_the_refusal) {
    const u32 T = 20;
    auto entry = [](u32 id, u32 spawn_delta, u32 bits, const std::function<void(BitWriter*)>& history) {
        return [=](BitWriter* w) {
            net_write_v1(w, 1);
            net_write_v1(w, id);
            net_write_v1(w, zigzag32((i32)spawn_delta));
            net_write_v1(w, bits);
            history(w);
        };
    };
    // One input (older count 0, age 0, two words), 5 + 2 + 2 + 1 bits.
    auto one_input = [](BitWriter* w) {
        bit_writer_write(w, 0, 5);
        net_write_v1(w, 0);
        net_write_v1(w, zigzag32(-9));  // axis 9 against 0
        bit_writer_write(w, 0, 1);      // buttons unchanged from 0
    };
    u32 one_bits = 5 + net_v1_value_bits(0) + net_v1_value_bits(zigzag32(-9)) + 1;
    struct Case {
        const char* what;
        std::function<std::vector<u8>(u32 id, u32 spawn)> packet;
        u32 tick_taken, stored;
    } cases[] = {
        {"a well-formed packet",
         [&](u32 id, u32 spawn) { return hand_packet(header(T), entry(id, T - spawn, one_bits, one_input)); }, 1, 1},
        {"a length one bit longer than the history",
         [&](u32 id, u32 spawn) {
             return hand_packet(header(T), entry(id, T - spawn, one_bits + 1, [&](BitWriter* w) {
                                    one_input(w);
                                    bit_writer_write(w, 0, 1);
                                }));
         },
         1, 0},
        {"a history cut short by the packet's end",
         [&](u32 id, u32 spawn) {
             std::vector<u8> p = hand_packet(header(T), entry(id, T - spawn, one_bits, one_input));
             p.resize(p.size() - 1);
             return p;
         },
         1, 0},
        {"a snapshot tick reading 0",
         [&](u32 id, u32 spawn) {
             NetCommandHeader h = header(T);
             h.has_snapshot = 1;
             h.snapshot_tick = 0;  // the difference from the input tick decodes to 0
             return hand_packet(h, entry(id, T - spawn, one_bits, one_input));
         },
         0, 0},
        {"receipts whose runs pass 128 bits",
         [&](u32 id, u32 spawn) {
             std::vector<u8> out(64);
             BitWriter w;
             bit_writer_init(&w, out.data(), 64);
             bit_writer_write(&w, 2, 8);
             bit_writer_write(&w, T, 32);
             bit_writer_write(&w, 0, 8);
             bit_writer_write(&w, 1, 1);
             bit_writer_write(&w, 1, 1);
             net_write_v1(&w, zigzag32(1));
             bit_writer_write(&w, 1, 1);
             net_write_v1(&w, 120);
             net_write_v1(&w, 9);
             bit_writer_write(&w, 0, 2);
             entry(id, T - spawn, one_bits, one_input)(&w);
             out.resize(bit_writer_flush(&w));
             return out;
         },
         0, 0},
        {"another message kind",
         [&](u32 id, u32 spawn) {
             std::vector<u8> p = hand_packet(header(T), entry(id, T - spawn, one_bits, one_input));
             p[0] = 3;
             return p;
         },
         0, 0},
        {"an id past max_ghosts",
         [&](u32, u32 spawn) { return hand_packet(header(T), entry(5000, T - spawn, one_bits, one_input)); }, 1, 0},
    };
    for (const Case& c : cases) {
        CommandWorld w(1);
        std::vector<u8> p = c.packet(w.id_of(0), w.record(0)->spawn_tick);
        w.receive(p);
        EXPECT_EQ(w.conn()->command_tick, c.tick_taken ? T : 0u) << c.what;
        EXPECT_EQ(w.stored(0, T) != nullptr, c.stored != 0) << c.what;
        if (c.stored) {
            EXPECT_EQ(w.stored(0, T)[0], 9u) << c.what;
        }
    }
}

TEST(NetServerCommands, more_than_32_view_records_refuse_the_rest) {
    for (u32 n : {32u, 33u}) {
        CommandWorld w(1, &k_pilot_lag_registry);
        u32 id = w.id_of(0), spawn = w.record(0)->spawn_tick;
        std::vector<u8> p = hand_packet(header(40), [&](BitWriter* bw) {
            net_write_v1(bw, n);
            for (u32 i = 0; i < n; i++) {
                net_write_v1(bw, i ? 1 : 0);
                net_write_v1(bw, 0);
                net_write_v1(bw, 0);
                bit_writer_write(bw, 0, 16);
            }
            write_one_zero_input(bw, id, zigzag32((i32)(40 - spawn)));
        });
        w.receive(p);
        EXPECT_EQ(w.stored(0, 40) != nullptr, n == 32) << n << " records";
    }
}

// Tick distances whose zigzag code reads back as -2^31 (the largest v1 value) are ticks half the
// cycle away like any other distance: the packet is read on, nothing traps.
TEST(NetServerCommands, tick_distances_of_minus_2_to_the_31_are_read_as_ticks) {
    const u32 T = 40, most = 0xFFFFFFFFu;  // zigzag of -2^31
    struct Case {
        const char* what;
        u32 lag;
        u32 spawn_code, newest_code, interp_code;
        u32 stored;
    } cases[] = {
        {"a spawn tick half the cycle away", 0, most, 0, 0, 0},
        {"a view record's newest snapshot half the cycle away", 1, 0, most, 0, 1},
        {"a view record's interpolation tick half the cycle away", 1, 0, 0, most, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CommandWorld w(1, c.lag ? &k_pilot_lag_registry : &k_pilot_registry);
        const u32 id = w.id_of(0), spawn = w.record(0)->spawn_tick;
        std::vector<u8> p = hand_packet(header(T), [&](BitWriter* bw) {
            if (c.lag) {
                net_write_v1(bw, 1);
                net_write_v1(bw, 0);
                net_write_v1(bw, c.newest_code);
                net_write_v1(bw, c.interp_code);
                bit_writer_write(bw, 0, 16);
            }
            write_one_zero_input(bw, id, c.spawn_code ? c.spawn_code : zigzag32((i32)(T - spawn)));
        });
        w.receive(p);
        EXPECT_EQ(w.conn()->command_tick, T);
        EXPECT_EQ(w.stored(0, T) != nullptr, c.stored != 0);
    }
}

TEST(NetServerAcks, reports_merge_by_their_distance_from_the_acknowledged_tick) {
    struct Case {
        const char* what;
        u32 acked;
        u64 mask[2];
        u32 tick;
        u64 window[2];
        u32 want_acked;
        u64 want[2];
    } cases[] = {
        {"the first report is taken", 0, {0, 0}, 50, {5, 0}, 50, {5, 0}},
        {"an equal tick ORs its window", 50, {1, 0}, 50, {4, 0}, 50, {5, 0}},
        {"one newer: the old tick lands on bit 0", 50, {1, 0}, 51, {0, 0}, 51, {3, 0}},
        {"64 newer: bits cross into the high word", 50, {1, 0}, 114, {0, 0}, 114, {1ull << 63, 1}},
        {"128 newer: only the old tick stays, on bit 127", 50, {1, 0}, 178, {0, 0}, 178, {0, 1ull << 63}},
        {"129 newer replaces", 50, {1, 0}, 179, {7, 0}, 179, {7, 0}},
        {"one older sets its bit and its window one further", 50, {0, 0}, 49, {1, 0}, 50, {3, 0}},
        {"128 older: bit 127, its window beyond", 200, {0, 0}, 72, {1, 0}, 200, {0, 1ull << 63}},
        {"129 older is ignored", 200, {0, 0}, 71, {1, 0}, 200, {0, 0}},
        {"tick 0 says nothing", 200, {9, 0}, 0, {1, 1}, 200, {9, 0}},
        {"across the wrap: tick 1 is one newer than the last", 0xFFFFFFFF, {0, 0}, 1, {0, 0}, 1, {1, 0}},
    };
    for (const Case& c : cases) {
        net_server_test::SnapshotWorld w;
        w.conn()->acked_tick = c.acked;
        w.conn()->acked_mask[0] = c.mask[0];
        w.conn()->acked_mask[1] = c.mask[1];
        net_server_ack_merge(w.server, w.row, c.tick, c.window, 3, 0);
        EXPECT_EQ(w.conn()->acked_tick, c.want_acked) << c.what;
        EXPECT_EQ(w.conn()->acked_mask[0], c.want[0]) << c.what;
        EXPECT_EQ(w.conn()->acked_mask[1], c.want[1]) << c.what;
    }
}

namespace {

std::vector<u8> ack_packet(u8 epoch, u32 tick, u64 receipts0) {
    NetCommandHeader h = header(0);
    h.epoch = epoch;
    h.has_snapshot = 1;
    h.snapshot_tick = tick;
    h.receipts[0] = receipts0;
    return hand_packet(h);
}

}  // namespace

TEST(NetServerAcks, baselines_advance_only_on_acknowledged_snapshots) {
    net_server_test::SnapshotWorld w;
    EcsEntity e = w.spawn(1, 0, 0);
    for (u32 t = 1; t <= 4; t++) {
        w.move(e, 1, t);
        w.step(t);
        w.write();
    }
    const u32 id = w.ghost_of(e)->id;
    // Snapshot 4 and, of those before it, only 2 (bit 1: 4 - 1 - 1) arrived.
    std::vector<u8> p = ack_packet(3, 4, 0b10);
    net_server_receive_commands(w.server, w.row, p.data(), (u32)p.size());
    w.step(5);
    w.write();
    const NetKnownAck* ack = w.ack_of(id);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->acked[0], 4u);
    EXPECT_EQ(ack->acked[1], 2u);
    EXPECT_EQ(ack->acked[2], 0u) << "1 and 3 were lost";
    EXPECT_EQ(w.conn()->sent_count, 1u) << "only snapshot 5 is in flight";
}

TEST(NetServerAcks, a_new_epoch_resets_replication_and_is_not_merged) {
    net_server_test::SnapshotWorld w;
    EcsEntity a = w.spawn(1, 0, 0), b = w.spawn(1, 5, 0);
    w.step(1);
    w.write();
    std::vector<u8> p = ack_packet(3, 1, 0);
    net_server_receive_commands(w.server, w.row, p.data(), (u32)p.size());
    w.step(2);
    w.write();
    const u32 ida = w.ghost_of(a)->id, idb = w.ghost_of(b)->id;
    ASSERT_EQ(w.ack_of(ida)->acked[0], 1u);
    ASSERT_GT(w.server->ghosts[ida].references, 0);
    w.conn()->resync = 1;
    std::vector<u8> fresh = ack_packet(4, 2, ~0ull);
    net_server_receive_commands(w.server, w.row, fresh.data(), (u32)fresh.size());
    EXPECT_EQ(w.conn()->epoch, 4u);
    EXPECT_EQ(w.conn()->acked_tick, 0u) << "the report that changed the epoch is dropped";
    EXPECT_EQ(w.conn()->acked_mask[0], 0u);
    EXPECT_EQ(w.conn()->known.count, 0u);
    EXPECT_EQ(w.conn()->sent_count, 0u);
    EXPECT_EQ(w.conn()->resync, 0u) << "the client started over";
    EXPECT_EQ(w.conn()->scenes_unbound, 1u);
    EXPECT_EQ(w.server->ghosts[ida].references, 0) << "the known set's references are given back";
    EXPECT_EQ(w.server->ghosts[idb].references, 0);
    // The next snapshot carries the ghosts as new ones, with the new epoch.
    w.step(3);
    net_server_test::ReadSnapshot s = w.write();
    EXPECT_EQ(s.epoch, 4u);
    EXPECT_EQ(s.ids, (std::vector<u32>{ida, idb}));
    EXPECT_EQ(s.ages[0][0], 0u);
    // A packet sent before the client started over, arriving late (or twice), changes nothing: the
    // epoch stays, the next snapshot keeps the client's byte and the client's next report merges.
    net_server_receive_commands(w.server, w.row, p.data(), (u32)p.size());
    EXPECT_EQ(w.conn()->epoch, 4u) << "an older epoch byte is not the client's";
    EXPECT_EQ(w.conn()->known.count, 2u) << "replication is not reset again";
    w.step(4);
    EXPECT_EQ(w.write().epoch, 4u);
    std::vector<u8> next = ack_packet(4, 3, 0);
    net_server_receive_commands(w.server, w.row, next.data(), (u32)next.size());
    EXPECT_EQ(w.conn()->acked_tick, 3u) << "the client's report in its own epoch merges";
}

// A chunk the client stops acknowledging while its region keeps changing can no longer be brought
// up to date: from then on the connection gets only the resynchronisation snapshot, acknowledged or
// not, until the client's command packet carries a new epoch byte; the next snapshot then carries
// the region in full under that byte.
TEST(NetServerAcks, a_resynchronising_connection_gets_a_full_snapshot_once_its_client_starts_over) {
    net_server_test::SnapshotWorld w(2048, [](NetcodeServerDesc* d) { d->chunk_size = 16; });
    const f32 eye[3] = {40, 0, 40};
    netcode_server_set_view(w.server, w.row, eye, 60);
    std::vector<EcsEntity> es;
    for (u32 i = 0; i < 12; i++) es.push_back(w.spawn(0, 34.0f + i, 36.0f + (i % 3)));
    TestClient client(&net_server_test::k_server_registry);
    client.c.epoch = w.conn()->epoch;
    auto send = [&] {
        std::vector<u8> p = client.packet();
        ASSERT_FALSE(p.empty());
        net_server_receive_commands(w.server, w.row, p.data(), (u32)p.size());
    };
    w.step(1);
    ASSERT_EQ(w.write().ids.size(), 12u);
    client.c.acked_tick = 1;
    send();
    u32 t = 2;
    for (; t < 400 && !w.conn()->resync; t++) {
        w.move(es[0], t % 2 ? 0.25f : -0.25f, t);  // the client has stopped acknowledging
        w.step(t);
        w.write();
    }
    ASSERT_EQ(w.conn()->resync, 1u) << "the chunk's change log no longer reaches back";
    EXPECT_GE(t, 256u);
    for (u32 k = 0; k < 2; k++, t++) {
        client.c.acked_tick = t - 1;
        send();
        w.step(t);
        u32 n = net_server_snapshot_write(w.server, w.row, w.buffer, 1200);
        EXPECT_EQ(n, 9u) << "only the resynchronisation snapshot";
        EXPECT_EQ(net_server_test::read_snapshot(w.buffer, n).resync, 1u);
    }
    // The client starts over.
    client.c.epoch++;
    client.c.acked_tick = 0;
    send();
    EXPECT_EQ(w.conn()->resync, 0u);
    EXPECT_EQ(w.conn()->chunk_count, 0u);
    w.step(t);
    net_server_test::ReadSnapshot s = w.write();
    EXPECT_EQ(s.resync, 0u);
    EXPECT_EQ(s.epoch, (u32)client.c.epoch);
    EXPECT_EQ(s.ids.size(), 12u) << "the region in full";
    for (u32 i = 0; i < s.ids.size(); i++) EXPECT_EQ(s.ages[i][0], 0u) << "no baseline";
}

int net_commands_fuzz_one(const uint8_t* data, size_t size);

TEST(NetCommandsFuzz, seeded_mutations_of_command_packets_never_trap) {
    std::vector<std::string> seeds;
    for (u32 lag = 0; lag < 2; lag++) {
        // Packets a real writer makes for the entry's pilots: acknowledgements, blocks, far-field
        // requests, view records and four inputs each, over a few input ticks.
        CommandWorld ids(2, lag ? &k_pilot_lag_registry : &k_pilot_registry);
        TestClient t(lag ? &k_pilot_lag_registry : &k_pilot_registry);
        ids.own_all(&t);
        std::string seed(1, (char)lag);
        for (u32 tick = 30; tick < 36; tick++) {
            t.clocks(tick, tick % 2 ? 0.5f : 0.02f);
            t.c.acked_tick = tick - 3;
            t.c.acked_window[0] = 0xF0F0F0F0F0F0F0F0ull;
            t.c.acked_window[1] = tick % 3 ? ~0ull : 0;
            t.c.blocks_finished = tick;
            t.c.field_acks = {
                tick * 7, tick % 17, ~0ull >> tick, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
            if (lag) t.c.views[(tick - 1) % 64] = {tick - 1, tick - 4, tick - 6, 1000, 0};
            for (u32 i = 0; i < 2; i++) t.input(i, tick, tick * 3 + i, tick % 4 == 0);
            std::vector<u8> p = t.packet();
            seed.push_back((char)(p.size() & 0xFF));
            seed.push_back((char)(p.size() >> 8));
            seed.append(p.begin(), p.end());
        }
        seeds.push_back(seed);
    }
    for (const std::string& seed : seeds) net_commands_fuzz_one((const uint8_t*)seed.data(), seed.size());
    const char alphabet[] = "\x02\x00\xFF\x80\x7F\x01";
    Pcg32 g;
    pcg32_seed(&g, 0xc0117u, 135);
    for (const std::string& seed : seeds) {
        std::string body = seed;
        for (u32 i = 0; i <= 1500; i++) {
            net_commands_fuzz_one((const uint8_t*)body.data(), body.size());
            if (pcg32_range_u32(&g, 0, 40) == 0) body = seed;
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 12000);
        }
    }
}

TEST(NetServerCommands, view_records_older_than_the_first_open_tick_file_once_under_it) {
    struct Case {
        const char* what;
        u32 input_tick;
        std::vector<u32> ticks;  // the client's view records besides the one of the input tick
        std::vector<u32> filed;  // ring ticks after the packet
        u32 first_open_from;     // the record whose values the first open tick's slot holds (0: its own)
    } cases[] = {
        {"a record names the first open tick: older ones are dropped", 5, {4, 3}, {5}, 0},
        {"the newest of the older ones stands in for it", 7, {6, 4, 3}, {7, 6, 5}, 4},
    };
    for (const Case& c : cases) {
        CommandWorld w(0, &k_pilot_lag_registry);
        for (u32 t = 2; t <= 4; t++) w.step(t);  // the first open tick is 5
        TestClient t(&k_pilot_lag_registry);
        t.c.acked_tick = 2;
        t.c.view_mode = 1;
        for (u32 tick : c.ticks) t.c.views[tick % 64] = {tick, 2, 1, 100 * tick, 0};
        t.clocks(c.input_tick, 0.02f);
        t.c.newest_snapshot_tick = 3;
        t.c.time.interp_tick = 2;
        w.receive(t.packet());
        const NetLagViewRecord* ring = net_lag_view_ring(w.server, w.row);
        ASSERT_NE(ring, nullptr);
        std::vector<u32> filed;
        for (u32 k = 0; k < 64; k++) {
            if (ring[k].newest) filed.push_back(ring[k].tick);
        }
        std::sort(filed.begin(), filed.end(), std::greater<u32>());
        EXPECT_EQ(filed, c.filed) << c.what;
        const NetLagViewRecord* at5 = &ring[5];
        EXPECT_EQ(at5->tick, 5u) << c.what;
        EXPECT_EQ(at5->fraction, c.first_open_from ? 100 * c.first_open_from : 0u) << c.what;
        EXPECT_EQ(at5->newest, c.first_open_from ? 2u : 3u) << c.what;
        EXPECT_EQ(at5->arrival, 4u) << c.what << ": the server's tick when it arrived";
    }
}

TEST(NetServerCommands, the_input_of_a_tick_reaches_the_component_with_relative_words_as_steps) {
    CommandWorld w(1);
    TestClient t;
    w.own_all(&t);
    t.clocks(10, 0.02f);
    t.input(0, 8, 2, 0);
    t.input(0, 9, 5, 0);
    t.input(0, 10, 8, 4);
    w.receive(t.packet());
    const NetInputSource* source = &w.server->input_source;
    const NetGhostType* type = &w.server->types[0];
    const NetGhost g = *w.ghost_of(w.pilots[0]);
    struct Case {
        u32 tick;
        u32 axis, buttons, changed;
    } cases[] = {
        {10, 3, 4, 1},  // the axis stepped from 5 to 8
        {10, 3, 4, 0},  // the same bytes again: nothing changes
        {11, 0, 4, 1},  // no input of 11: the newest before it, against itself
        {8, 2, 0, 1},   // no input before 8: the word as it is
        {7, 0, 0, 1},   // nothing at or before 7: all zero
    };
    u32 value[2] = {};
    for (const Case& c : cases) {
        EXPECT_EQ(net_input_apply_row(source, type->desc.input, &g, w.pilots[0], c.tick, value), c.changed) << c.tick;
        EXPECT_EQ(value[0], c.axis) << c.tick;
        EXPECT_EQ(value[1], c.buttons) << c.tick;
    }
    NetGhost foreign = g;
    foreign.owner = 0;
    value[0] = 77;
    EXPECT_EQ(net_input_apply_row(source, type->desc.input, &foreign, w.pilots[0], 10, value), 0u)
        << "a ghost no client owns";
    EXPECT_EQ(value[0], 77u);
}
