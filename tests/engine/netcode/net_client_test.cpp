// The netcode client against the real server: snapshots, blocks and fragments over the transports
// through the link simulator's presets until every ghost the server holds is the client's word for
// word; resynchronisation after a corrupted snapshot and after an epoch change; the receive
// queues; ring lookups; creation defaults and reliable messages.
#include "engine/netcode/net_client.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/ecs/ecs_system.h"
#include "engine/netcode/net_debug.h"
#include "engine/netcode/net_predict.h"
#include "lib/data/fuzz_mutate.h"
#include "lib/internal/thread_context_internal.h"
#include "lib/rng.h"
#include "net_client_world.h"
#include "net_command_world.h"
#include "net_server_snapshot_reader.h"
#include "os/os_log.h"
#include "support/test_log_capture.h"

int net_client_fuzz_one(const uint8_t* data, size_t size);
int net_client_lanes_fuzz_one(const uint8_t* data, size_t size);

namespace {

using net_client_test::Client;
using net_client_test::ClientBed;
using net_server_test::k_server_registry;

// Spawns `count` ghosts (every third one a marker), then moves them for `moving` frames, then lets
// the traffic settle; returns the frames it took until the client held every ghost as the server
// does (or the deadline passed).
u32 run_round_trip(ClientBed* bed, Client* client, u32 count, u32 moving, u32 deadline) {
    std::vector<EcsEntity> ghosts;
    u32 frame = 0;
    for (; frame < moving; frame++) {
        bed->frame([&] {
            if (frame == 5) {
                for (u32 i = 0; i < count; i++)
                    ghosts.push_back(bed->w->spawn(i % 3 == 2, 8.0f + (f32)(i % 16) * 12, 8.0f + (f32)(i / 16) * 12));
            }
            if (frame > 5) {
                for (u32 i = 0; i < ghosts.size(); i++) {
                    if ((i + frame) % 3) bed->w->move(ghosts[i], 0.25f, frame);
                }
            }
            if (frame == moving / 2) {  // a ghost leaves and another comes
                ecs_entity_destroy(bed->w->world, ghosts[1], "test");
                ghosts[1] = bed->w->spawn(0, 100, 100);
            }
        });
        f32 centre[3] = {128, 1, 128};
        if (frame == 3) netcode_server_set_view(bed->w->server, 0, centre, 1000);
    }
    for (; frame < deadline && bed->differences(client) != 0; frame++) bed->frame();
    return frame;
}

// Every preset of the link simulator, one client each, until the client holds what the server does.
void round_trip_under_every_preset(u32 lanes) {
    for (i32 p = 0; p < (i32)NET_SIM_PRESETS; p++) {
        const char* preset = net_sim_profile_name(p);
        SCOPED_TRACE(testing::Message() << preset << " lanes " << lanes);
        ClientBed bed;
        bed.lanes = lanes;
        Client* client = bed.add(&k_server_registry, preset);
        u32 frames = run_round_trip(&bed, client, 40, 50, 3000);
        EXPECT_EQ(bed.differences(client), 0u) << "after " << frames << " frames";
        EXPECT_GT(netcode_client_receive_stats(client->c)[NET_CLIENT_APPLIED], 0u);
    }
}

TEST(NetClient, ghosts_equal_the_servers_word_for_word_after_traffic_stops_under_every_preset_on_one_lane) {
    round_trip_under_every_preset(1);
}

TEST(NetClient, ghosts_equal_the_servers_word_for_word_after_traffic_stops_under_every_preset_on_four_lanes) {
    round_trip_under_every_preset(4);
}

// Ghosts past 8192 bits (300 raw words) travel in blocks; 300 markers created at once make a
// snapshot of several fragments. Both reach the client whole, with and without loss.
struct BigWords {
    u32 w[300];
};
struct BigTables {
    u8 fields[300] = {};
    u8 classes[300];
    BigTables() { memset(classes, 1, sizeof classes); }
};
const BigTables k_big_tables;
const NetComponentDesc k_big_words = {.name = "NetClientBig", .type_hash = 0x1361, .size = sizeof(BigWords),
                                      .align = 4, .word_count = 300, .field_count = 1,
                                      .word_field = k_big_tables.fields, .word_class = k_big_tables.classes,
                                      .layout_hash = 0x1362};
NET_GHOST(k_big_ghost, .name = "Big", .components = {&k_big_words}, .component_count = 1);
const NetGhostDesc* const k_big_types[3] = {&net_server_test::k_walker, &net_server_test::k_marker, &k_big_ghost};
const NetcodeRegistry k_big_registry = {k_big_types, 3, nullptr, 0};

TEST(NetClient, blocks_and_fragments_arrive_whole_with_and_without_loss) {
    for (const char* preset : {"lan", "loss20"}) {
        SCOPED_TRACE(preset);
        ClientBed bed(1024, &k_big_registry);
        Client* client = bed.add(&k_big_registry, preset);
        const u64 big = bed.w->server->types[2].component_ids[0];
        u32 frame = 0;
        for (; frame < 40; frame++) {
            bed.frame([&] {
                if (frame == 5) {
                    for (u32 i = 0; i < 300; i++) bed.w->spawn(1, (f32)i, 0);
                    for (u32 i = 0; i < 3; i++) {
                        EcsEntity e = ecs_entity_create(bed.w->world);
                        BigWords b;
                        for (u32 k = 0; k < 300; k++) b.w[k] = 0x10000 + k + 1000 * i;
                        NetGhost g = {2, 0, 0, 0};
                        ecs_set(bed.w->world, e, big, &b);
                        ecs_set(bed.w->world, e, bed.w->ghost, &g);
                    }
                }
            });
        }
        for (; frame < 3000 && bed.differences(client) != 0; frame++) bed.frame();
        EXPECT_EQ(bed.differences(client), 0u) << "after " << frame << " frames";
        NetLinkStats totals;
        net_link_totals(&totals, bed.link);
        EXPECT_GT(totals.counters[NET_LINK_FRAGMENTED], 0u);
        EXPECT_GE(totals.counters[NET_LINK_BLOCKS], 3u);
        EXPECT_GE(client->c->blocks_finished, 3u);
    }
}

// Ghosts of two types with other word counts, ids taken in turn, all changing every tick: one
// snapshot group holds records of both, and each reads with its own type's layout.
struct PairWords {
    u32 w[2];
};
const u8 k_pair_fields[2] = {0, 1};
const u8 k_pair_classes[2] = {0, 0};
const NetComponentDesc k_pair_words = {.name = "NetClientPair", .type_hash = 0x1363, .size = sizeof(PairWords),
                                       .align = 4, .word_count = 2, .field_count = 2,
                                       .word_field = k_pair_fields, .word_class = k_pair_classes,
                                       .layout_hash = 0x1364};
NET_GHOST(k_pair_ghost, .name = "Pair", .components = {&k_pair_words}, .component_count = 1);
const NetGhostDesc* const k_mixed_types[2] = {&net_server_test::k_marker, &k_pair_ghost};
const NetcodeRegistry k_mixed_registry = {k_mixed_types, 2, nullptr, 0};

TEST(NetClient, records_of_two_types_in_one_group_each_read_with_their_own_layout) {
    for (u32 lanes : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << "lanes " << lanes);
        ClientBed bed(1024, &k_mixed_registry);
        bed.lanes = lanes;
        Client* client = bed.add(&k_mixed_registry);
        const u64 pair = bed.w->server->types[1].component_ids[0];
        std::vector<EcsEntity> markers, pairs;
        for (u32 i = 0; i < 64; i++) {
            markers.push_back(bed.w->spawn(0, (f32)i, 0));
            EcsEntity e = ecs_entity_create(bed.w->world);
            PairWords p = {{1000 * i, 0}};
            NetGhost g = {1, 0, 0, 0};
            ecs_set(bed.w->world, e, pair, &p);
            ecs_set(bed.w->world, e, bed.w->ghost, &g);
            pairs.push_back(e);
        }
        u32 frame = 0;
        for (; frame < 40; frame++) {
            bed.frame([&] {
                for (EcsEntity e : markers) bed.w->move(e, 0.25f, bed.tick);
                for (u32 i = 0; i < pairs.size(); i++) {
                    PairWords p = *(const PairWords*)ecs_get(bed.w->world, pairs[i], pair);
                    p.w[0] += 3 + i;
                    p.w[1] = bed.tick * 7;
                    ecs_set(bed.w->world, pairs[i], pair, &p);
                }
            });
        }
        for (; frame < 400 && bed.differences(client) != 0; frame++) bed.frame();
        EXPECT_EQ(bed.differences(client), 0u) << "after " << frame << " frames";
        EXPECT_EQ(client->c->resyncs, 0u);
        EXPECT_GT(netcode_client_receive_stats(client->c)[NET_CLIENT_APPLIED], 30u);
    }
}

// The client link: a buffer of 500 bytes is 1200; messages of other channels are not its; a
// malformed RPC message closes the session with its reason and is counted.
TEST(NetClient, the_link_closes_the_session_on_a_malformed_message) {
    ClientBed bed;
    Client* client = bed.add(&k_server_registry);
    EXPECT_EQ(client->link->buffer_size, 1200u);
    for (u32 f = 0; f < 40; f++) bed.frame();
    ASSERT_TRUE(net_session_is_open(client->endpoint, client->endpoint->main_session));
    u8 rpc[16];
    BitWriter w;  // one call of a type index this registry does not have
    bit_writer_init(&w, rpc, sizeof rpc);
    bit_writer_write(&w, 3, 8);
    net_write_v1(&w, 1);
    bit_writer_write(&w, 5, 15);
    bit_writer_write(&w, 0, 16);
    const u32 n = bit_writer_flush(&w);
    NetMessage other = {client->endpoint->main_session, net_client_test::k_channel + 1, 1, 0, rpc, n, 0};
    EXPECT_EQ(netcode_client_link_receive(client->link, &other), 0u);
    NetMessage bad = other;
    bad.channel = net_client_test::k_channel;
    EXPECT_EQ(netcode_client_link_receive(client->link, &bad), 1u);
    EXPECT_EQ(client->link->counters[NET_CLIENT_LINK_MALFORMED], 1u);
    EXPECT_FALSE(net_session_is_open(client->endpoint, client->endpoint->main_session));
}

// A server with one ready connection and a client fed its snapshots directly (no transport): each
// frame steps the server, writes the connection's snapshot, lets `edit` change the bytes, hands them
// to the client, runs its update and returns its command packet to the server.
struct DirectBed {
    net_server_test::ServerWorld w;
    Client client;
    u32 row;
    u32 tick = 0;
    std::vector<EcsEntity> ghosts;
    explicit DirectBed(const NetcodeRegistry* registry = &k_server_registry,
                       const std::function<void(NetcodeClientDesc*)>& edit = {})
        : w(1024, [registry](NetcodeServerDesc* d) { d->registry = registry; }), client(registry, 1024, edit) {
        row = net_server_connection_open(w.server);
        w.server->connections[row].hello_seen = w.server->connections[row].ready = 1;
    }
    // `n` ghosts in a row along x, then 12 frames of them moving: every ring holds several states.
    void spawn_row_and_run(u32 n) {
        for (u32 i = 0; i < n; i++) ghosts.push_back(w.spawn(0, 8.0f + 4.0f * (f32)i, 8.0f));
        for (u32 f = 0; f < 12; f++) frame();
    }
    u32 lanes = 1;                      // of the client's update
    std::function<void()> before_step;  // the server game's tick, when set
    std::function<void()> after_update;  // the client's prediction step, when set
    u32 commands = 1;                    // 0: the client's command packets never reach the server
    void frame(const std::function<void(std::vector<u8>*)>& edit = {}, u32 move = 1) {
        tick++;
        for (u32 i = 0; move && i < ghosts.size(); i++) w.move(ghosts[i], 0.5f, tick);
        if (before_step) before_step();
        w.step(tick);
        std::vector<u8> m(9600);
        m.resize(net_server_snapshot_write(w.server, row, m.data(), (u32)m.size()));
        if (edit) edit(&m);
        if (!m.empty()) net_client_receive(client.c, m.data(), (u32)m.size());
        const u64 now_us = 1000000ull + 16667ull * tick;
        if (lanes > 1)
            lane_test::run_lanes(lanes, [&](u32) { netcode_client_update(client.c, 1.0f / 60, now_us); });
        else
            netcode_client_update(client.c, 1.0f / 60, now_us);
        if (after_update) after_update();
        u8 p[1200];
        u32 n = net_command_packet_write(client.c, p, sizeof p);
        if (n && commands) net_server_receive(w.server, row, p, n);
    }
    u32 differences() {
        u32 wrong = 0;
        for (EcsEntity e : ghosts) {
            const NetGhost* g = w.ghost_of(e);
            const NetClientSlot* slot = &client.c->slots[g->id];
            const u32 n = w.server->types[g->type].value_count;
            const u32* words = net_ghost_state_at(w.server, &w.server->ghosts[g->id], tick);
            wrong += !slot->in_use || !slot->fill || !words ||
                     memcmp(slot->values + (u64)slot->head * n, words, 4ull * n) != 0;
        }
        return wrong;
    }
    u32 settle(u32 frames) {
        for (u32 i = 0; i < frames && differences(); i++) frame({}, 0);
        return differences();
    }
};

TEST(NetClientResync, a_corrupted_snapshot_resynchronises_and_the_ghosts_come_back_whole) {
    struct Case {
        const char* what;
        void (*edit)(std::vector<u8>*);
    } cases[] = {
        {"cut short", [](std::vector<u8>* m) { m->resize(m->size() - 3); }},
        // The record count claims 65,535 ghosts: refused before anything is sized for them.
        {"a record count past the message",
         [](std::vector<u8>* m) { *m = {1, (*m)[1], (*m)[2], (*m)[3], (*m)[4], (*m)[5], 0x10, 0xF8, 0xFF, 0x3F}; }},
        // The first record's first payload bit flipped: its change mask, so what follows, reads
        // otherwise and the record ends off the length its head gives.
        {"a record that ends off its length",
         [](std::vector<u8>* m) {
             const u32 at = net_server_test::read_snapshot(m->data(), (u32)m->size()).body_positions.front();
             (*m)[at / 8] ^= (u8)(1u << (at % 8));
         }},
        // The same for the last record, whose reads past its end run into the message's slack.
        {"the last record ends off its length",
         [](std::vector<u8>* m) {
             const u32 at = net_server_test::read_snapshot(m->data(), (u32)m->size()).body_positions.back();
             (*m)[at / 8] ^= (u8)(1u << (at % 8));
         }},
    };
    for (u32 lanes : {1u, 4u})
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(lanes);
        DirectBed bed;
        bed.lanes = lanes;
        for (u32 i = 0; i < 20; i++) bed.ghosts.push_back(bed.w.spawn(i % 2, 10.0f + i, 10));
        for (u32 f = 0; f < 10; f++) bed.frame();
        ASSERT_EQ(bed.differences(), 0u);
        TestLogCapture log;
        bed.frame([&](std::vector<u8>* m) { c.edit(m); });
        EXPECT_EQ(bed.client.c->resyncs, 1u);
        EXPECT_EQ(bed.client.c->epoch, 1u);
        ASSERT_FALSE(log.lines.empty());
        EXPECT_NE(log.lines.back().message.find("failed to decode; resynchronizing every ghost"), std::string::npos);
        EXPECT_EQ(bed.client.c->slots[bed.w.ghost_of(bed.ghosts[0])->id].in_use, 0u) << "every ghost was dropped";
        EXPECT_EQ(bed.client.c->acked_tick, 0u);
        EXPECT_EQ(bed.settle(20), 0u) << "the server started over from full states";
        EXPECT_EQ(bed.client.c->resyncs, 1u);
    }
}

TEST(NetClientResync, a_server_resync_request_raises_the_epoch_and_old_epoch_snapshots_are_dropped) {
    DirectBed bed;
    for (u32 i = 0; i < 12; i++) bed.ghosts.push_back(bed.w.spawn(0, 10.0f + i, 10));
    for (u32 f = 0; f < 8; f++) bed.frame();
    ASSERT_EQ(bed.differences(), 0u);
    std::vector<u8> stale;
    TestLogCapture log;
    bed.frame([&](std::vector<u8>* m) {
        stale = *m;
        m->resize(16);
        m->resize(net_snapshot_write_resync(&bed.w.server->connections[bed.row], bed.tick, m->data(), 16));
    });
    EXPECT_NE(log.last().find("the server asked for a resync at snapshot"), std::string::npos) << log.last();
    EXPECT_EQ(bed.client.c->epoch, 1u);
    const u64 other = netcode_client_receive_stats(bed.client.c)[NET_CLIENT_OTHER_EPOCH];
    net_client_receive(bed.client.c, stale.data(), (u32)stale.size());
    EXPECT_EQ(netcode_client_receive_stats(bed.client.c)[NET_CLIENT_OTHER_EPOCH], other + 1) << "an old-epoch snapshot";
    EXPECT_EQ(bed.settle(20), 0u);
    EXPECT_EQ(bed.w.server->connections[bed.row].epoch, 1u) << "the server took the client's new epoch";
    // Once the display time passes the newest states, the entities show the server's values.
    for (u32 f = 0; f < 30; f++) bed.frame({}, 0);
    const u64 client_body = bed.client.c->types[0].component_ids[0];
    for (EcsEntity e : bed.ghosts) {
        const NetClientSlot* slot = &bed.client.c->slots[bed.w.ghost_of(e)->id];
        const void* shown = ecs_get(bed.client.world, slot->entity, client_body);
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(memcmp(shown, ecs_get(bed.w.world, e, bed.w.body), sizeof(net_server_test::SrvBody)), 0);
    }
}

// Slot 7 of a direct bed's client in use with a ring of the test's own (handed back before the
// client goes), for lookups and picks.
struct ClientRingSlot {
    DirectBed bed;
    NetcodeClient* c = bed.client.c;
    NetClientSlot* slot = &c->slots[7];
    std::vector<u32> ring, words;
    ClientRingSlot() : ring(32 * bed.client.c->types[0].value_count), words(bed.client.c->types[0].value_count) {
        slot->in_use = 1;
        slot->type = 0;
        slot->values = ring.data();
    }
    ~ClientRingSlot() {
        slot->values = nullptr;
        slot->in_use = 0;
    }
    // A state for `tick` whose first word is `first`.
    void push(u32 tick, u32 first) {
        words[0] = first;
        net_client_ring_push(c, slot, tick, words.data());
    }
};

// Pushes of ticks one apart, with gaps, repeats (a scene's baseline goes in twice), across the
// ticks' wrap and past a full ring: each exact lookup gives the newest state of that tick.
TEST(NetClientRings, exact_lookups_give_the_newest_state_of_the_tick_in_runs_gaps_and_repeats) {
    struct RingPushes {
        const char* name;
        std::vector<u32> ticks;
    };
    std::vector<u32> long_run, wrap, restart;
    for (u32 t = 100; t < 150; t++) long_run.push_back(t);
    for (u32 k = 0; k < 20; k++) wrap.push_back(0xFFFFFFF6u + k);
    for (u32 t = 10; t < 30; t++) restart.push_back(t < 20 ? t : t + 5);
    const RingPushes cases[] = {
        {"one apart, past a full ring", long_run},
        {"across the ticks' wrap", wrap},
        {"a gap, then a new run", restart},
        {"repeats", {5, 5, 6, 7, 7, 8, 9, 9, 9, 10}},
        {"gaps of two", {2, 4, 6, 8, 9, 10, 12}},
        {"a state older than the head", {10, 11, 12, 9, 13, 14}},
    };
    for (const RingPushes& k : cases) {
        ClientRingSlot r;
        // The first word is the push's place: the newest state of a tick has the largest.
        for (u32 i = 0; i < k.ticks.size(); i++) r.push(k.ticks[i], i);
        const u32 first = k.ticks.size() > 32 ? (u32)k.ticks.size() - 32 : 0;
        for (u32 probe = k.ticks.front() - 3; probe != k.ticks.back() + 3; probe++) {
            i64 newest = -1;
            for (u32 i = first; i < k.ticks.size(); i++)
                if (k.ticks[i] == probe) newest = i;
            const u32* got = net_client_ring_exact(r.c, r.slot, probe);
            if (newest < 0) {
                EXPECT_EQ(got, nullptr) << k.name << ", tick " << probe;
            } else {
                ASSERT_NE(got, nullptr) << k.name << ", tick " << probe;
                EXPECT_EQ(got[0], (u32)newest) << k.name << ", tick " << probe;
            }
        }
    }
}

TEST(NetClientRings, lookups_find_the_exact_tick_or_the_newest_not_newer_and_a_33rd_state_drops_the_oldest) {
    ClientRingSlot r;
    NetcodeClient* c = r.c;
    NetClientSlot* slot = r.slot;
    for (u32 t = 10; t <= 42; t++) r.push(t * 2, t);  // 33 states, ticks 20..84 step 2, the first is pushed out
    EXPECT_EQ(slot->fill, 32u);
    EXPECT_EQ(net_client_ring_exact(c, slot, 20), nullptr) << "tick 20 was the oldest and is gone";
    ASSERT_NE(net_client_ring_exact(c, slot, 22), nullptr);
    EXPECT_EQ(net_client_ring_exact(c, slot, 22)[0], 11u);
    EXPECT_EQ(net_client_ring_exact(c, slot, 23), nullptr);
    u32 at = 0;
    ASSERT_NE(net_client_ring_at_or_before(c, slot, 23, &at), nullptr);
    EXPECT_EQ(at, 22u);
    EXPECT_EQ(net_client_ring_at_or_before(c, slot, 21, &at), nullptr);
    EXPECT_EQ(net_client_ring_at_or_before(c, slot, 1000, &at)[0], 42u);
    // Display picks: past the newest extrapolates at most the limit; before the oldest shows it.
    const u32 *older, *newer;
    u32 span;
    EXPECT_FLOAT_EQ(net_client_interp_pick(c, slot, 83, 0.5f, &older, &newer, &span), 0.75f);
    EXPECT_EQ(older[0], 41u);
    EXPECT_EQ(newer[0], 42u);
    EXPECT_FLOAT_EQ(net_client_interp_pick(c, slot, 84 + 100, 0, &older, &newer, &span),
                    1.0f + (f32)c->time_config.extrapolate_max_ticks / 2);
    EXPECT_EQ(net_client_interp_pick(c, slot, 5, 0, &older, &newer, &span), 0.0f);
    EXPECT_EQ(older[0], 11u);
}

// A record reads back the words it was written from against the baselines its group names, for
// every way a group names them: one, two, three with evenly spaced or weighted extrapolation, and
// three whose ticks give no weights (out of order), where changed words are read against the
// newest baseline as with fewer.
TEST(NetClientRings, a_record_reads_back_its_words_against_each_way_its_group_names_baselines) {
    DirectBed bed;
    bed.spawn_row_and_run(16);  // enough records that most lie well before the message's end
    ASSERT_EQ(bed.differences(), 0u);
    NetcodeClient* c = bed.client.c;
    struct Case {
        u32 ages[3];
        u32 use_weights;
        i32 weight0, weight1;  // sixteenths, from the named ticks
    } cases[] = {
        {{1, 0, 0}, 0, 0, 0},  {{1, 2, 0}, 0, 0, 0},  {{1, 2, 3}, 1, 16, 16},
        {{1, 2, 4}, 1, 8, 16}, {{1, 3, 4}, 1, 32, 8}, {{3, 2, 1}, 0, 0, 0},
    };
    u32 tick = bed.tick;
    for (const Case& k : cases) {
        tick++;
        std::vector<std::vector<u8>> payloads(bed.ghosts.size(), std::vector<u8>(256));
        std::vector<std::vector<u32>> sent;
        std::vector<NetSnapshotEntry> entries;
        for (u32 i = 0; i < bed.ghosts.size(); i++) {
            const NetGhost* g = bed.w.ghost_of(bed.ghosts[i]);
            const NetClientSlot* slot = &c->slots[g->id];
            const NetGhostType* type = &c->types[slot->type];
            const u32* states[3] = {};
            for (u32 b = 0; b < 3 && k.ages[b]; b++) states[b] = net_client_ring_exact(c, slot, tick - k.ages[b]);
            ASSERT_NE(states[0], nullptr);
            NetBaselineWeights w = {states[0], states[1], states[2], k.use_weights, k.weight0, k.weight1};
            // Each ghost's position moves on by its own step, its counter by one.
            std::vector<u32> words(states[0], states[0] + type->value_count);
            words[0] += 1000 * (i + 1) + tick;
            words[3]++;
            BitWriter bw;
            bit_writer_init(&bw, payloads[i].data(), (u32)payloads[i].size());
            u32 scratch[30];
            net_ghost_encode(type, net_ghost_audience(type, slot->owned), words.data(), &w, &bw, scratch);
            const u32 bits = bit_writer_bits(&bw);
            bit_writer_flush(&bw);
            entries.push_back({g->id, {k.ages[0], k.ages[1], k.ages[2]}, payloads[i].data(), bits});
            sent.push_back(words);
        }
        std::vector<u8> m(4096);
        BitWriter bw;
        bit_writer_init(&bw, m.data(), (u32)m.size());
        const u32 at = net_snapshot_write_header(bed.w.server, bed.row, &bw, tick, ~0u, nullptr, 0, nullptr);
        net_snapshot_write_entry_groups(&bed.w.server->codes, &bw, entries.data(), (u32)entries.size());
        m.resize(bit_writer_flush(&bw));
        net_snapshot_patch_count(m.data(), at, (u32)entries.size());
        net_client_receive(c, m.data(), (u32)m.size());
        netcode_client_update(c, 1.0f / 60, 1000000ull + 16667ull * tick);
        for (u32 i = 0; i < bed.ghosts.size(); i++) {
            const NetClientSlot* slot = &c->slots[bed.w.ghost_of(bed.ghosts[i])->id];
            const u32 n = c->types[slot->type].value_count;
            EXPECT_EQ(slot->ticks[slot->head], tick) << "ages " << k.ages[0] << k.ages[1] << k.ages[2];
            EXPECT_EQ(std::vector<u32>(slot->values + (u64)slot->head * n, slot->values + (u64)(slot->head + 1) * n),
                      sent[i])
                << "ages " << k.ages[0] << k.ages[1] << k.ages[2] << ", ghost " << i;
        }
    }
}

// The apply shows every ghost the states its own ring picks, also where rings of the same head
// and fill differ in the ticks the pick looks at (a state one tick late, older states spaced
// otherwise), at display times between, at and past the newest states and deep in the rings.
TEST(NetClientRings, ghosts_whose_rings_share_head_and_fill_but_not_ticks_each_show_their_own_pick) {
    DirectBed bed;
    bed.spawn_row_and_run(6);
    ASSERT_EQ(bed.differences(), 0u);
    NetcodeClient* c = bed.client.c;
    std::vector<NetClientSlot*> slots;
    for (EcsEntity e : bed.ghosts) slots.push_back(&c->slots[bed.w.ghost_of(e)->id]);
    for (const NetClientSlot* slot : slots) {
        ASSERT_EQ(slot->head, slots[0]->head);
        ASSERT_EQ(slot->fill, slots[0]->fill);
        ASSERT_GE(slot->fill, 6u);
    }
    const u32 head = slots[0]->head, newest = slots[0]->ticks[head];
    // Ghosts 0 and 1 alike; ghost 2 differs from them only in the deepest tick a pick there reads.
    struct Edit {
        u32 ghost, back;  // the state `back` states before the head
        i32 shift;        // ticks
    } edits[] = {{2, 3, 1}, {3, 0, 1}, {4, 1, -1}, {5, 2, -2}};
    for (const Edit& e : edits) slots[e.ghost]->ticks[(head + NET_CLIENT_RING - e.back) % NET_CLIENT_RING] += (u32)e.shift;
    const u64 body = c->types[0].component_ids[0];
    struct Case {
        const char* name;
        u32 tick;
        f32 fraction;
    } cases[] = {
        {"between the two newest", newest - 1, 0.5f},
        {"at the newest", newest, 0.0f},
        {"past the newest", newest + 2, 0.25f},
        {"deep in the rings", newest - 3, 0.75f},
        {"before the oldest", newest - 40, 0.0f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c->time.interp_tick = k.tick;
        c->time.interp_frac = k.fraction;
        net_client_apply_list(c);
        net_client_apply(c, 0, 1);
        for (u32 i = 0; i < slots.size(); i++) {
            const u32 *older, *newer;
            u32 span;
            const f32 t = net_client_interp_pick(c, slots[i], k.tick, k.fraction, &older, &newer, &span);
            const u32* words = t >= 1.0f ? newer : older;
            const void* shown = ecs_get(bed.client.world, slots[i]->entity, body);
            ASSERT_NE(shown, nullptr);
            EXPECT_EQ(memcmp(shown, words, sizeof(net_server_test::SrvBody)), 0) << "ghost " << i;
        }
    }
}

// Rings of the same head and the same ticks but another fill pick apart where the search reaches
// the oldest state one of them holds: each ghost shows its own pick, in either order of the rows.
TEST(NetClientRings, ghosts_whose_rings_share_head_and_ticks_but_not_fill_each_show_their_own_pick) {
    DirectBed bed;
    bed.spawn_row_and_run(4);
    ASSERT_EQ(bed.differences(), 0u);
    NetcodeClient* c = bed.client.c;
    std::vector<NetClientSlot*> slots;
    for (EcsEntity e : bed.ghosts) slots.push_back(&c->slots[bed.w.ghost_of(e)->id]);
    ASSERT_GE(slots[0]->fill, 8u);
    slots[1]->fill = 3;
    slots[3]->fill = 5;
    const u32 newest = slots[0]->ticks[slots[0]->head];
    const u64 body = c->types[0].component_ids[0];
    struct Case {
        const char* name;
        u32 tick;
        f32 fraction;
    } cases[] = {
        {"before the oldest", newest - 40, 0.0f},
        {"past the shortest ring", newest - 3, 0.5f},
        {"past the short rings", newest - 6, 0.25f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c->time.interp_tick = k.tick;
        c->time.interp_frac = k.fraction;
        net_client_apply_list(c);
        net_client_apply(c, 0, 1);
        for (u32 i = 0; i < slots.size(); i++) {
            const u32 *older, *newer;
            u32 span;
            const f32 t = net_client_interp_pick(c, slots[i], k.tick, k.fraction, &older, &newer, &span);
            const void* shown = ecs_get(bed.client.world, slots[i]->entity, body);
            ASSERT_NE(shown, nullptr);
            EXPECT_EQ(memcmp(shown, t >= 1.0f ? newer : older, sizeof(net_server_test::SrvBody)), 0) << "ghost " << i;
        }
    }
}

// The apply marks a component column changed where it wrote other bytes and only there: showing
// the same display time again leaves the columns unmarked, another time with other states marks
// them (change queries of the game's systems rely on it).
TEST(NetClientRings, the_apply_marks_a_column_changed_only_where_it_wrote_other_bytes) {
    DirectBed bed;
    bed.spawn_row_and_run(5);
    ASSERT_EQ(bed.differences(), 0u);
    NetcodeClient* c = bed.client.c;
    const NetClientSlot* slot = &c->slots[bed.w.ghost_of(bed.ghosts[0])->id];
    const u32 newest = slot->ticks[slot->head];
    EcsQuery* query = c->type_queries[0];
    struct Case {
        const char* name;
        u32 tick;
        f32 fraction;
        i32 changed;
    } cases[] = {
        {"the newest states", newest, 0.0f, 1},
        {"the newest states again", newest, 0.0f, 0},
        {"two ticks older", newest - 2, 0.0f, 1},
        {"the same pick again", newest - 2, 0.5f, 0},
        {"the newest states once more", newest, 0.0f, 1},
    };
    c->time.interp_tick = newest - 5;
    net_client_apply_list(c);
    net_client_apply(c, 0, 1);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ecs_query_sync(query);
        c->time.interp_tick = k.tick;
        c->time.interp_frac = k.fraction;
        net_client_apply_list(c);
        net_client_apply(c, 0, 1);
        EXPECT_EQ(ecs_query_changed(query), k.changed);
    }
}

// Components shown as their words are, of sizes the apply's copies and compares take in steps and
// a tail (5 words: 16 bytes and 4; 6 bytes of 2 words: 4 and 2), alone or beside the body in one
// type; every word changes every tick.
const u8 k_shown_fields[5] = {0, 0, 0, 0, 0};
const u8 k_shown_classes[5] = {1, 1, 1, 1, 1};
const NetComponentDesc k_shown_five = {.name = "NetClientShownFive",
                                       .type_hash = 0x1371,
                                       .size = 20,
                                       .align = 4,
                                       .word_count = 5,
                                       .field_count = 1,
                                       .word_field = k_shown_fields,
                                       .word_class = k_shown_classes,
                                       .layout_hash = 0x1372};
const NetComponentDesc k_shown_six = {.name = "NetClientShownSix",
                                      .type_hash = 0x1373,
                                      .size = 6,
                                      .align = 2,
                                      .word_count = 2,
                                      .field_count = 1,
                                      .word_field = k_shown_fields,
                                      .word_class = k_shown_classes,
                                      .layout_hash = 0x1374};
NET_GHOST(k_shown_three, .name = "ShownThree", .components = {&net_server_test::k_body, &k_shown_five, &k_shown_six},
          .component_count = 3);
NET_GHOST(k_shown_one, .name = "ShownOne", .components = {&k_shown_five}, .component_count = 1);
const NetGhostDesc* const k_shown_types[2] = {&k_shown_three, &k_shown_one};
const NetcodeRegistry k_shown_registry = {k_shown_types, 2, nullptr, 0};

// Once the traffic stops, every component of every entity holds the server's bytes: each column of
// a type that shows several, and each tail byte of one that shows one.
TEST(NetClientRings, the_apply_writes_every_shown_column_whole_on_one_and_four_lanes) {
    for (u32 lanes : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes");
        DirectBed bed(&k_shown_registry);
        bed.lanes = lanes;
        net_server_test::ServerWorld& w = bed.w;
        const u64* ids = w.server->types[0].component_ids;  // body, five, six
        const u64 five = ids[1], six = ids[2];
        for (u32 i = 0; i < 6; i++) bed.ghosts.push_back(w.spawn(i % 2, 8.0f + 4.0f * (f32)i, 8.0f));
        bed.before_step = [&] {
            for (u32 i = 0; i < bed.ghosts.size(); i++) {
                u32 words[5];
                for (u32 k = 0; k < 5; k++) words[k] = bed.tick * 977 + i * 31 + k;
                ecs_set(w.world, bed.ghosts[i], five, words);
                if (i % 2 == 0) ecs_set(w.world, bed.ghosts[i], six, words);
            }
        };
        for (u32 f = 0; f < 12; f++) bed.frame();
        bed.before_step = {};
        bed.settle(12);
        for (u32 f = 0; f < 8; f++) bed.frame({}, 0);  // the display reaches the newest states
        NetcodeClient* c = bed.client.c;
        for (u32 i = 0; i < bed.ghosts.size(); i++) {
            const NetClientSlot* slot = &c->slots[w.ghost_of(bed.ghosts[i])->id];
            ASSERT_TRUE(slot->in_use);
            const NetGhostType* type = &c->types[slot->type];
            for (u32 k = 0; k < type->desc.component_count; k++) {
                const NetComponentDesc* d = type->desc.components[k];
                const void* ours = ecs_get(c->world, slot->entity, type->component_ids[k]);
                const void* theirs = ecs_get(w.world, bed.ghosts[i], w.server->types[slot->type].component_ids[k]);
                ASSERT_TRUE(ours && theirs) << d->name;
                EXPECT_EQ(memcmp(ours, theirs, d->size), 0) << "ghost " << i << " " << d->name;
            }
        }
    }
}

// Whether two clients hold the same slots: use, rings (ticks, head, fill, every state's words),
// the tick that last named each and the states pushed.
u32 slots_equal(const NetcodeClient* a, const NetcodeClient* b) {
    for (u32 id = 1; id <= a->max_ghosts; id++) {
        const NetClientSlot* x = &a->slots[id];
        const NetClientSlot* y = &b->slots[id];
        if (x->in_use != y->in_use || x->named_tick != y->named_tick) return 0;
        if (!x->in_use) continue;
        const u32 n = a->types[x->type].value_count;
        if (x->type != y->type || x->head != y->head || x->fill != y->fill || x->received != y->received ||
            memcmp(x->ticks, y->ticks, sizeof x->ticks) != 0 ||
            memcmp(x->values, y->values, 4ull * n * NET_CLIENT_RING) != 0)
            return 0;
    }
    return 1;
}

// A message of many chunks of records: on more lanes the main lane walks them while the others
// decode the chunks it has handed over, each its share and then what is left (while the machine
// is oversubscribed the walk is the scan's, and every chunk is there when the decode step starts).
// Every frame the clients on 2 and 4 lanes hold exactly what the one-lane client holds (which
// decodes as it walks).
TEST(NetClientRings, records_handed_over_by_chunks_decode_as_on_one_lane) {
    for (i32 crowded : {0, 1}) {
        SCOPED_TRACE(crowded ? "oversubscribed" : "free");
        lane_load_force(crowded);
        DirectBed one, two, four;
        two.lanes = 2;
        four.lanes = 4;
        DirectBed* const beds[3] = {&one, &two, &four};
        for (DirectBed* b : beds)
            for (u32 i = 0; i < 700; i++)
                b->ghosts.push_back(b->w.spawn(0, 8.0f + 1.5f * (f32)(i % 40), 8.0f + 1.5f * (f32)(i / 40)));
        auto received = [](const NetcodeClient* c) {
            u64 sum = 0;
            for (u32 id = 1; id <= c->max_ghosts; id++) sum += c->slots[id].received;
            return sum;
        };
        u32 differing = 0;
        u64 most = 0;  // states one frame's message pushed
        for (u32 f = 0; f < 24; f++) {
            const u64 before = received(one.client.c);
            for (DirectBed* b : beds) b->frame({}, f < 16);
            most = std::max(most, received(one.client.c) - before);
            differing += !slots_equal(one.client.c, two.client.c) + !slots_equal(one.client.c, four.client.c);
        }
        EXPECT_EQ(differing, 0u);
        EXPECT_GT(most, 8u * NET_JOB_CHUNK) << "messages of more than eight chunks";
        for (DirectBed* b : beds) EXPECT_EQ(b->client.c->resyncs, 0u);
    }
    lane_load_force(-1);
}

// What each record with baselines of a message gives through the general decode (the type's flat
// plan off, the reader bounded by the message), against the rings as they stand before it: the
// words by ghost id; 0 when one names a state its ring lacks or does not end where its length says.
u32 snapshot_diff_reference(const NetcodeClient* c, const net_server_test::ReadSnapshot& s, const std::vector<u8>& m,
                            std::map<u32, std::vector<u32>>* out) {
    for (u32 i = 0; i < s.count; i++) {
        if (!s.ages[i][0]) continue;
        const NetClientSlot* slot = &c->slots[s.ids[i]];
        if (!slot->in_use || !slot->values) return 0;
        NetGhostType general = c->types[slot->type];
        general.flat_run_count = 0;
        u32 ticks[3] = {}, named = 0;
        while (named < 3 && s.ages[i][named]) ticks[named] = s.tick - s.ages[i][named], named++;
        const u32* states[3] = {};
        for (u32 k = 0; k < named; k++) {
            states[k] = s.kinds[i] ? net_client_ring_at_or_before(c, slot, ticks[k], nullptr)
                                   : net_client_ring_exact(c, slot, ticks[k]);
            if (!states[k]) return 0;
        }
        NetBaselineWeights w = {states[0], states[1], states[2], 0, 0, 0};
        const i32 l = net_tick_distance(s.tick, ticks[0]), e = net_tick_distance(ticks[0], ticks[1]),
                  d = net_tick_distance(ticks[1], ticks[2]);
        if (named == 3 && l > 0 && e > 0 && d > 0 && l < (1 << 24) && e < (1 << 24) && d < (1 << 24))
            w = {states[0], states[1], states[2], 1, (e << 4) / d, (l << 4) / e};
        std::vector<u32> words(general.value_count);
        u32 scratch[30];
        BitReader r;
        bit_reader_init_at(&r, m.data(), (u32)m.size(), s.body_positions[i]);
        const u32 ok =
            net_ghost_decode(&general, net_ghost_audience(&general, slot->owned), &w, &r, words.data(), scratch);
        if (!ok || r.overrun || bit_reader_bits_read(&r) != (u64)s.body_positions[i] + s.body_bits[i]) return 0;
        (*out)[s.ids[i]] = words;
    }
    return 1;
}

// Seeded server traffic, some of it corrupted (bits flipped in a record's payload, the last one's
// among them, the message cut short), some of it lost (gaps in the rings), and stretches where the
// server hears no acknowledgement (baselines as old as a wrapped ring's oldest state): on one and
// four lanes every record reads as the general decode reads it, and a round resynchronises exactly
// when that decode fails one of its records.
TEST(NetClientRings, the_fast_decode_gives_what_the_general_decode_gives_for_intact_and_corrupted_records) {
    for (u32 lanes : {1u, 4u}) {
        SCOPED_TRACE(lanes);
        DirectBed bed;
        bed.lanes = lanes;
        for (u32 i = 0; i < 40; i++) bed.ghosts.push_back(bed.w.spawn(i % 3 == 2, 8.0f + 3.0f * (f32)i, 8.0f));
        Pcg32 g;
        pcg32_seed(&g, 0x5eed + lanes, 136);
        u32 checked = 0, corrupted = 0, failed = 0, mismatched = 0;
        for (u32 f = 0; f < 160; f++) {
            bed.commands = !((f >= 40 && f < 71) || (f >= 100 && f < 133));
            std::map<u32, std::vector<u32>> expected;
            u32 expect_ok = 1, fed = 0;
            const u32 what = f < 8 ? 9 : pcg32_range_u32(&g, 0, 19);
            bed.frame([&](std::vector<u8>* m) {
                const net_server_test::ReadSnapshot s =
                    net_server_test::read_snapshot(m->data(), (u32)m->size(), &bed.w.server->codes);
                std::vector<u32> updates;
                for (u32 i = 0; i < s.count; i++)
                    if (s.ages[i][0] && s.body_bits[i]) updates.push_back(i);
                if (what == 0 && !updates.empty()) {  // bits flipped in some record's payload
                    const u32 i = updates[pcg32_range_u32(&g, 0, (u32)updates.size() - 1)];
                    for (u32 k = pcg32_range_u32(&g, 1, 3); k-- > 0;) {
                        const u32 at = s.body_positions[i] + pcg32_range_u32(&g, 0, s.body_bits[i] - 1);
                        (*m)[at / 8] ^= (u8)(1u << (at % 8));
                    }
                    corrupted++;
                } else if (what == 1 && !updates.empty()) {  // in the last one's, near the message's end
                    const u32 i = updates.back();
                    const u32 at = s.body_positions[i] + pcg32_range_u32(&g, 0, s.body_bits[i] - 1);
                    (*m)[at / 8] ^= (u8)(1u << (at % 8));
                    corrupted++;
                } else if (what == 2 && s.count) {  // cut short
                    m->resize(m->size() - pcg32_range_u32(&g, 1, 3));
                    expect_ok = 0;
                    corrupted++;
                } else if (what == 3) {  // lost
                    m->clear();
                    return;
                }
                // A message of an epoch before the client's last resync is dropped unread.
                fed = s.count != 0 && s.epoch == bed.client.c->epoch;
                if (fed && expect_ok) expect_ok = snapshot_diff_reference(bed.client.c, s, *m, &expected);
            });
            if (!fed) continue;
            const u32 resyncs_before = failed;
            failed = bed.client.c->resyncs;
            EXPECT_EQ(failed - resyncs_before, expect_ok ? 0u : 1u) << "frame " << f;
            if (failed != resyncs_before) continue;
            for (const auto& [id, words] : expected) {
                const NetClientSlot* slot = &bed.client.c->slots[id];
                const u32 n = (u32)words.size();
                checked++;
                mismatched += slot->ticks[slot->head] != bed.tick ||
                              std::vector<u32>(slot->values + (u64)slot->head * n,
                                               slot->values + (u64)slot->head * n + n) != words;
            }
        }
        EXPECT_EQ(mismatched, 0u);
        EXPECT_GT(checked, 1000u);
        EXPECT_GT(corrupted, 10u);
        EXPECT_GE(failed, 3u);
    }
}

TEST(NetClientReceive, the_queues_keep_the_newest_sixteen_and_drop_stale_duplicate_and_foreign_snapshots) {
    DirectBed bed;
    NetcodeClient* c = bed.client.c;
    auto snapshot = [](u32 tick, u8 epoch) {
        std::vector<u8> m = {1, (u8)tick, (u8)(tick >> 8), (u8)(tick >> 16), (u8)(tick >> 24), epoch, 0, 0, 0};
        return m;
    };
    // Seventeen out of order: the oldest of them is the one that stays out.
    const u32 order[17] = {20, 5, 30, 7, 12, 9, 40, 33, 18, 6, 25, 27, 11, 35, 3, 15, 14};
    for (u32 t : order) net_client_receive(c, snapshot(t, 0).data(), 9);
    EXPECT_EQ(c->pending_count, 16u);
    EXPECT_EQ(c->pending[0].tick, 5u);
    EXPECT_EQ(c->pending[15].tick, 40u);
    net_client_receive(c, snapshot(12, 0).data(), 9);
    net_client_receive(c, snapshot(50, 9).data(), 9);
    net_client_receive(c, snapshot(0, 0).data(), 9);
    const u64* k = netcode_client_receive_stats(c);
    EXPECT_EQ(k[NET_CLIENT_DUPLICATE], 1u);
    EXPECT_EQ(k[NET_CLIENT_OTHER_EPOCH], 2u);
    EXPECT_EQ(k[NET_CLIENT_QUEUE_FULL], 1u);
    // Four applied per frame; the rest wait for the next.
    netcode_client_update(c, 1.0f / 60, 1000000);
    EXPECT_EQ(c->pending_count, 12u);
    EXPECT_EQ(c->acked_tick, 9u);
    net_client_receive(c, snapshot(7, 0).data(), 9);
    EXPECT_EQ(k[NET_CLIENT_STALE], 1u) << "not newer than the last applied tick";
    // A fifth block while four wait is dropped and still counted as finished.
    for (u32 i = 0; i < 5; i++) {
        std::vector<u8> b = snapshot(60, 0);
        b[0] = 8;
        net_client_receive(c, b.data(), 9);
    }
    EXPECT_EQ(c->block_count, 4u);
    EXPECT_EQ(c->blocks_finished, 1u);
    // Ticks across the wrap: 1 is newer than 0xFFFFFFFF.
    c->acked_tick = 0xFFFFFFFFu;
    c->pending_count = 0;
    net_client_receive(c, snapshot(1, 0).data(), 9);
    EXPECT_EQ(c->pending_count, 1u);
}

// Relative input words accumulate in the ring and are consumed from the component; replay writes the
// newest input back (relative words as 0); a packet repeats at most 32 inputs per ghost.
TEST(NetClientInputs, relative_words_accumulate_and_replay_and_at_most_32_repeat) {
    using net_command_test::k_pilot_registry;
    Client client(&k_pilot_registry, 64);
    NetcodeClient* c = client.c;
    const NetGhostType* type = &c->types[0];
    EcsEntity e = ecs_entity_create(client.world);
    u32 zero[2] = {0, 0};
    ecs_set(client.world, e, type->input_id, zero);
    ASSERT_EQ(net_client_owned_add(c, 3, 1, 0, e), 1u);
    c->time.started = 1;
    const u32 steps[3][2] = {{3, 1}, {4, 2}, {0, 2}};
    for (u32 i = 0; i < 3; i++) {
        c->time.predicted_tick = 20 + i;
        c->time.predicted_frac = 0.5f;
        ecs_set(client.world, e, type->input_id, steps[i]);
        u8 p[1200];
        ASSERT_GT(net_command_packet_write(c, p, sizeof p), 0u);
        const u32* now = (const u32*)ecs_get(client.world, e, type->input_id);
        EXPECT_EQ(now[0], 0u) << "the motion was consumed";
        EXPECT_EQ(now[1], 0u) << "the button press counts once";
    }
    const u32* ring = c->owned[0].words;
    EXPECT_EQ(ring[2 * (21 % 64)], 3u);
    EXPECT_EQ(ring[2 * (22 % 64)], 7u);
    EXPECT_EQ(ring[2 * (23 % 64)], 7u);
    net_client_inputs_replay(c);
    const u32* replayed = (const u32*)ecs_get(client.world, e, type->input_id);
    EXPECT_EQ(replayed[0], 0u);
    EXPECT_EQ(replayed[1], 2u);
    // Prediction simulated up to tick 23: re-sampling a simulated tick with other words marks the
    // oldest such tick for rollback; the same words, or a tick not simulated yet, mark nothing.
    c->predicted_tick = 23;
    struct Resample {
        u32 tick;
        u32 words[2];  // the component: an axis step and the buttons
        u32 mark;      // rollback mark after it
    } resamples[] = {
        {22, {0, 2}, 0},   // the axis total stays 7, the buttons 2: as simulated
        {24, {5, 9}, 0},   // not simulated yet
        {22, {1, 2}, 22},  // the axis total becomes 8
        {23, {0, 1}, 22},  // newer than the mark
        {21, {0, 3}, 21},  // older: the mark moves back
    };
    for (const Resample& r : resamples) {
        ecs_set(client.world, e, type->input_id, r.words);
        net_client_inputs_sample(c, r.tick);
        EXPECT_EQ(c->rollback_mark, r.mark) << "tick " << r.tick;
    }
    c->rollback_mark = 0;

    NetcodeClientDesc d = {};
    d.world = client.world;
    d.registry = &k_pilot_registry;
    d.max_ghosts = 8;
    d.alloc = &client.alloc;
    d.history_count = 40;
    NetcodeClient* many = netcode_client_create(&d);
    EXPECT_EQ(many->history_count, 32u);
    d.history_count = 0;
    NetcodeClient* few = netcode_client_create(&d);
    EXPECT_EQ(few->history_count, 4u);
    EXPECT_EQ(few->tick_rate, 60u);
    EXPECT_EQ(few->net_interval, 1u);
    netcode_client_destroy(few);
    ASSERT_EQ(net_client_owned_add(many, 3, 1, 0, 0), 1u);
    for (u32 t = 100; t < 140; t++) {
        const u32 w[2] = {t, 0};
        net_client_input_store(many, &many->owned[0], t, w);
    }
    u8 bits[1200];
    BitWriter bw;
    bit_writer_init(&bw, bits, sizeof bits);
    ASSERT_EQ(net_input_stream_write(&bw, &many->codes, &many->types[0], many->owned[0].ticks, many->owned[0].words,
                                     139, many->history_count),
              32u);
    bit_writer_flush(&bw);
    BitReader br;
    bit_reader_init(&br, bits, sizeof bits);
    u32 ticks[32], words[64];
    EXPECT_EQ(net_input_stream_read(&br, &many->codes, &many->types[0], 139, ticks, words), 32u);
    EXPECT_EQ(ticks[31], 108u);
    netcode_client_destroy(many);
}

TEST(NetClientCreate, reliable_messages_start_with_the_hash_and_the_token) {
    Client client(&k_server_registry, 8);
    NetcodeClient* c = client.c;
    u8 big[1101] = {};
    EXPECT_EQ(netcode_client_set_token(c, big, 1101), 0u);
    EXPECT_EQ(netcode_client_set_token(c, big, 0), 1u);
    u8 m[1200];
    ASSERT_EQ(netcode_client_reliable_next(c, m, sizeof m), 9u);
    EXPECT_EQ(m[0], 4u);
    u64 hash = 0;
    for (u32 i = 0; i < 8; i++) hash |= (u64)m[1 + i] << (8 * i);
    EXPECT_EQ(hash, c->codes_hash);
    ASSERT_EQ(netcode_client_reliable_next(c, m, sizeof m), 1u);
    EXPECT_EQ(m[0], 5u);
    EXPECT_EQ(netcode_client_reliable_next(c, m, sizeof m), 0u);
    EXPECT_EQ(netcode_client_set_token(c, big, 10), 0u) << "after the hello";
    EXPECT_EQ(c->views, nullptr) << "no lag-compensated type: no view records";
    u32 tick = 9;
    EXPECT_EQ(netcode_client_ghost_info(c, 0, &tick), 0u);
    EXPECT_EQ(tick, 0u);
    EXPECT_EQ(netcode_client_ghost_info(c, 9, &tick), 0u);
}

// What a real server sends a client, as the fuzz entries' [u16 LE length][message] records:
// snapshots with creates, updates and removals, a resync request, an RPC byte and a fragment; with
// `scene`, first the snapshots of a server that announces a scene of three markers (stable ids 30,
// 10, 20 at x 0, 3, 6) under key 0xABC, as the lanes entry's clients bind it; with `crowd`, then
// the snapshots of a server moving 300 ghosts (messages of several chunks of records).
std::string client_fuzz_seed(u32 scene, u32 crowd = 0) {
    std::string seed;
    auto add = [&](const std::vector<u8>& m) {
        seed.push_back((char)(m.size() & 0xFF));
        seed.push_back((char)(m.size() >> 8));
        seed.append(m.begin(), m.end());
    };
    if (scene) {
        DirectBed bed;
        const u64 stable_ids[3] = {30, 10, 20};
        std::vector<u64> props;
        for (u32 i = 0; i < 3; i++) {
            EcsEntity e = bed.w.spawn(1, 3.0f * i, 7);
            ecs_set(bed.w.world, e, bed.w.server->stable_component, &stable_ids[i]);
            props.push_back(e);
        }
        EXPECT_EQ(netcode_server_scene_add(bed.w.server, 0xABC, props.data(), 3), 1u);
        bed.ghosts.push_back(bed.w.spawn(0, 20, 20));
        for (u32 f = 0; f < 3; f++) bed.frame([&](std::vector<u8>* m) { add(*m); });
    }
    if (crowd) {
        DirectBed bed;
        for (u32 i = 0; i < 300; i++)
            bed.ghosts.push_back(bed.w.spawn(i % 2, 8.0f + (f32)(i % 30), 8.0f + (f32)(i / 30)));
        for (u32 f = 0; f < 3; f++) bed.frame([&](std::vector<u8>* m) { add(*m); });
    }
    {
        DirectBed bed;
        for (u32 i = 0; i < 6; i++) bed.ghosts.push_back(bed.w.spawn(i % 2, 10.0f + i, 10));
        for (u32 f = 0; f < 6; f++) {
            if (f == 3) {
                ecs_entity_destroy(bed.w.world, bed.ghosts.back(), "test");
                bed.ghosts.pop_back();
            }
            bed.frame([&](std::vector<u8>* m) { add(*m); });
        }
        std::vector<u8> resync(16);
        resync.resize(net_snapshot_write_resync(&bed.w.server->connections[bed.row], bed.tick, resync.data(), 16));
        add(resync);
    }
    add({3, 0, 1});
    add({7, 1, 0, 0, 2, 1, 9, 9});
    add({8, 9, 0, 0, 0, 0, 0, 0, 0});
    return seed;
}

// Runs `entry` on the seed and on `rounds` fixed-seed mutations of it (back to the seed now and
// then).
void client_fuzz_mutations(const std::string& seed, u32 rounds, u64 stream, int (*entry)(const uint8_t*, size_t)) {
    entry((const uint8_t*)seed.data(), seed.size());
    const char alphabet[] = "\x01\x00\xFF\x80\x7F\x08\x07";
    Pcg32 g;
    pcg32_seed(&g, 0xc1136u, stream);
    std::string body = seed;
    for (u32 i = 0; i <= rounds; i++) {
        entry((const uint8_t*)body.data(), body.size());
        if (pcg32_range_u32(&g, 0, 30) == 0) body = seed;
        fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 16000);
    }
}

// Mutations of server messages never trap the client.
TEST(NetClientFuzz, seeded_mutations_of_server_messages_never_trap) {
    client_fuzz_mutations(client_fuzz_seed(0), 400, 136, net_client_fuzz_one);
}

// The same mutations, and those of a server announcing a scene the clients bound, decode on 2 and 4
// lanes (the walk handing records over by chunks, or walking them itself while the machine counts
// as oversubscribed) into what the one-lane client holds after every message.
TEST(NetClientFuzz, seeded_mutations_decode_on_more_lanes_as_on_one) {
    for (u32 flags = 0; flags < 4; flags++) {
        SCOPED_TRACE(flags);
        client_fuzz_mutations(std::string(1, (char)flags) + client_fuzz_seed(flags & 1, 1), 10, 137 + flags,
                              net_client_lanes_fuzz_one);
    }
}

// A scene bound on both sides: the client's copies take the scene's ids in stable-id order and
// keep their entities; a copy the client changed before binding fails the scene hash and
// resynchronises, and the scene's entities outlive it.
TEST(NetClientScenes, a_scene_binds_by_stable_id_and_a_changed_copy_resynchronises) {
    for (u32 changed : {0u, 1u}) {
        SCOPED_TRACE(changed ? "changed copy" : "same copy");
        DirectBed bed;
        const u64 stable_ids[3] = {30, 10, 20};
        std::vector<u64> server_props, client_props;
        NetcodeClient* c = bed.client.c;
        const u64 client_body = c->types[1].component_ids[0];
        for (u32 i = 0; i < 3; i++) {
            EcsEntity e = bed.w.spawn(1, 3.0f * i, 7);
            ecs_set(bed.w.world, e, bed.w.server->stable_component, &stable_ids[i]);
            server_props.push_back(e);
        }
        ASSERT_EQ(netcode_server_scene_add(bed.w.server, 0xABC, server_props.data(), 3), 1u);
        for (u32 i = 0; i < 3; i++) {
            EcsEntity e = ecs_entity_create(bed.client.world);
            net_server_test::SrvBody b = {{3.0f * i + (changed && i == 2 ? 1.0f : 0.0f), 1.0f, 7}, 0};
            NetGhost g = {1, 0, 0, 0};
            ecs_set(bed.client.world, e, client_body, &b);
            ecs_set(bed.client.world, e, c->ghost_component, &g);
            ecs_set(bed.client.world, e, c->stable_component, &stable_ids[i]);
            client_props.push_back(e);
        }
        netcode_client_scene_add(c, 0xABC, client_props.data(), 3);
        EXPECT_EQ(c->scenes[0].entities[0], client_props[1]) << "ascending by stable id";
        EXPECT_EQ(c->scenes[0].entities[2], client_props[0]);
        TestLogCapture log;
        for (u32 f = 0; f < 4; f++) bed.frame();
        if (!changed) {
            EXPECT_EQ(c->scenes[0].bound, 1u);
            EXPECT_EQ(c->resyncs, 0u);
            for (u32 k = 0; k < 3; k++) {
                const NetClientSlot* slot = &c->slots[1 + k];
                EXPECT_TRUE(slot->in_use && slot->scene_bound);
                EXPECT_EQ(slot->entity, c->scenes[0].entities[k]);
                EXPECT_EQ(((const NetGhost*)ecs_get(bed.client.world, slot->entity, c->ghost_component))->id, 1 + k);
            }
            bed.ghosts = server_props;  // the server moves them from now on
            for (u32 f = 0; f < 8; f++) bed.frame();
            EXPECT_EQ(bed.differences(), 0u) << "the scene's ghosts follow the server";
            EXPECT_EQ(c->resyncs, 0u);
        } else {
            EXPECT_GE(c->resyncs, 1u);
            bool said = false;
            for (const auto& line : log.lines) said |= line.message.find("differs from the server's") != std::string::npos;
            EXPECT_TRUE(said);
            for (u64 e : client_props) EXPECT_TRUE(ecs_is_alive(bed.client.world, e)) << "scene entities outlive it";
        }
    }
}

// A predicted runner: x moves by speed(tick) each tick and n is the tick, on the server by its game
// step and on the client by the same tick function; x smooths its corrections.
struct Runner {
    f32 x;
    u32 n;
};
const u8 k_runner_fields[2] = {0, 1};
const u8 k_runner_classes[2] = {0, 0};
void runner_difference(const void* a, const void* b, void* out) {
    ((Runner*)out)->x = ((const Runner*)a)->x - ((const Runner*)b)->x;
    ((Runner*)out)->n = 0;
}
void runner_correct(void* value, const void* error, f32 t) {
    ((Runner*)value)->x += ((const Runner*)error)->x * t;
}
const NetComponentDesc k_runner_body = {.name = "NetRunnerBody", .type_hash = 0x136, .size = sizeof(Runner), .align = 4,
                                        .word_count = 2, .field_count = 2, .word_field = k_runner_fields,
                                        .word_class = k_runner_classes, .smoothed_fields = 1,
                                        .difference = runner_difference, .correct = runner_correct,
                                        .layout_hash = 0x137};
NET_GHOST(k_runner, .name = "Runner", .components = {&k_runner_body}, .component_count = 1,
          .prediction = NET_PREDICT_ALL);
const NetGhostDesc* const k_runner_types[1] = {&k_runner};
const NetcodeRegistry k_runner_registry = {k_runner_types, 1, nullptr, 0};
f32 runner_speed(u32 tick) {
    return tick < 120 ? 1.0f : 0.0f;
}

struct PredictBed : DirectBed {
    EcsEntity runner;
    u64 server_body, client_body;
    u32 teleport_at = 0;
    PredictBed() : DirectBed(&k_runner_registry) {
        server_body = w.server->types[0].component_ids[0];
        client_body = client.c->types[0].component_ids[0];
        runner = ecs_entity_create(w.world);
        Runner r = {10, 0};
        NetGhost g = {0, 0, 0, 0};
        ecs_set(w.world, runner, server_body, &r);
        ecs_set(w.world, runner, w.ghost, &g);
        before_step = [this] {
            Runner r = *(const Runner*)ecs_get(w.world, runner, server_body);
            r.x += runner_speed(tick) + (tick == teleport_at ? 50.0f : 0.0f);
            r.n = tick;
            ecs_set(w.world, runner, server_body, &r);
        };
        after_update = [this] {
            lane_test::run_lanes(1, [this](u32) { netcode_client_tick(client.c, step, this, 1.0f / 60, 1.0f / 60); });
        };
    }
    // A bed whose worlds are made inside `lanes` lanes, with a command buffer for each.
    static std::unique_ptr<PredictBed> in_lanes(u32 lanes) {
        std::unique_ptr<PredictBed> bed;
        lane_test::run_lanes(lanes, [&](u32 lane) {
            if (lane == 0) bed = std::make_unique<PredictBed>();
        });
        return bed;
    }
    // One more runner ghost on the server at x.
    EcsEntity runner_add(f32 x) {
        EcsEntity e = ecs_entity_create(w.world);
        Runner r = {x, 0};
        NetGhost g = {0, 0, 0, 0};
        ecs_set(w.world, e, server_body, &r);
        ecs_set(w.world, e, w.ghost, &g);
        return e;
    }
    static void step(void* user, EcsWorld* world) {
        PredictBed* b = (PredictBed*)user;
        const u32 d = b->client.c->input_source.input_tick;
        const NetPredict* p = b->client.c->predict;
        for (u32 i = 0; i < p->count; i++) {
            Runner r = *(const Runner*)ecs_get(world, p->records[i].entity, b->client_body);
            r.x += runner_speed(d);
            r.n = d;
            ecs_set(world, p->records[i].entity, b->client_body, &r);
        }
    }
    const NetPredictedRecord* record() const {
        const NetPredict* p = client.c->predict;
        return p && p->count ? &p->records[0] : nullptr;
    }
    // The predicted state of the server's newest tick against the server's own, when both exist.
    i32 predicted_equals_server() {
        const NetPredictedRecord* r = record();
        const u32 id = w.ghost_of(runner)->id;
        const u32* mine = r && r->ticks[tick % 64] == tick ? r->states + 2ull * (tick % 64) : nullptr;
        const u32* server = net_ghost_state_at(w.server, &w.server->ghosts[id], tick);
        if (!mine || !server) return -1;
        return memcmp(mine, server, 8) == 0;
    }
};

TEST(NetPredict, without_loss_nothing_mispredicts_and_the_predicted_state_is_the_servers_bit_for_bit) {
    PredictBed bed;
    u32 compared = 0;
    for (u32 f = 0; f < 100; f++) {
        bed.frame({}, 0);
        const u64* k = netcode_client_predict_stats(bed.client.c);
        if (f > 20) {
            EXPECT_EQ(k[NET_PREDICT_MISPREDICTED], 0u) << "frame " << f;
            i32 same = bed.predicted_equals_server();
            if (same >= 0) {
                EXPECT_EQ(same, 1) << "frame " << f;
                compared++;
            }
        }
    }
    ASSERT_NE(bed.record(), nullptr);
    EXPECT_GT(compared, 40u);
    EXPECT_GT(bed.client.c->predicted_tick, bed.tick) << "the client runs ahead of the server";
    const NetPredictedRecord* r = bed.record();
    const Runner* shown = (const Runner*)ecs_get(bed.client.world, r->entity, bed.client_body);
    EXPECT_EQ(shown->n, bed.client.c->predicted_tick) << "the entity holds the predicted tick";
}

// The game moves the runner in an ECS system of its own, reading the simulated tick from
// NetSimTime: the netcode's backup system runs after it in the same flush, so the predicted state
// of every tick is the server's bit for bit and nothing mispredicts, also with another client in
// the same world.
void runner_move_system(EcsRun* run) {
    Runner* bodies = (Runner*)ecs_iter_column(run, 0);
    const NetSimTime* t = run->resource_count ? (const NetSimTime*)run->resources[0] : nullptr;
    if (!bodies || !t) return;
    for (i32 i = 0; i < run->row_count; i++) {
        bodies[i].x += runner_speed(t->first);
        bodies[i].n = t->first;
    }
}

TEST(NetPredict, the_backup_system_saves_after_the_games_systems_of_each_simulated_tick) {
    struct SystemBed {
        PredictBed bed;
        i32 move = -1;
        static void step(void* user, EcsWorld* world) { ecs_system_queue(world, ((SystemBed*)user)->move); }
    } s;
    const EcsQueryTerm terms[3] = {
        {sizeof(Runner), alignof(Runner), "NetRunnerBody", ECS_ACCESS_INOUT, ECS_OP_AND, ECS_TERM_COMPONENT},
        {8, 4, "NetPredicted", ECS_ACCESS_IN, ECS_OP_AND, ECS_TERM_COMPONENT},
        {12, 4, "NetSimTime", ECS_ACCESS_IN, ECS_OP_AND, ECS_TERM_RESOURCE}};
    s.move = ecs_system_define(s.bed.client.world, runner_move_system, terms, 3, ecs_schedule_multi, 0, "runner_move")
                 ->index;
    // A second client of the same world, made later, takes the world's prediction resources; the
    // first takes them back whenever it simulates.
    NetcodeClientDesc d = {};
    d.world = s.bed.client.world;
    d.registry = &k_runner_registry;
    d.max_ghosts = 8;
    d.alloc = &s.bed.client.alloc;
    NetcodeClient* other = netcode_client_create(&d);
    s.bed.after_update = [&] {
        lane_test::run_lanes(1, [&](u32) { netcode_client_tick(s.bed.client.c, SystemBed::step, &s, 1.0f / 60, 1.0f / 60); });
    };
    u32 compared = 0;
    for (u32 f = 0; f < 100; f++) {
        s.bed.frame({}, 0);
        if (f <= 20) continue;
        EXPECT_EQ(netcode_client_predict_stats(s.bed.client.c)[NET_PREDICT_MISPREDICTED], 0u) << "frame " << f;
        i32 same = s.bed.predicted_equals_server();
        if (same >= 0) {
            EXPECT_EQ(same, 1) << "frame " << f;
            compared++;
        }
    }
    EXPECT_GT(compared, 40u);
    u32 named = 0;
    for (u32 i = 0; i < ecs_system_count(s.bed.client.world); i++)
        named += strcmp(ecs_system_at(s.bed.client.world, (i32)i)->name, "netcode_predict_backup") == 0;
    EXPECT_EQ(named, 1u);
    EXPECT_GE(s.bed.client.c->predict->backup, 0);
    netcode_client_destroy(other);
}

// Eight predicted runners; the server moves seven of them half as far as the client's tick function
// does: they mispredict and roll back every frame. Split over four lanes, the checks and
// rollbacks (and the writes they queue for the main lane) give what one lane gives, frame by frame.
TEST(NetPredict, four_lanes_check_and_roll_back_as_one_lane_does) {
    const auto run = [](u32 lanes) {
        std::unique_ptr<PredictBed> bed = PredictBed::in_lanes(lanes);
        PredictBed* b = bed.get();
        std::vector<EcsEntity> others;
        for (u32 i = 1; i < 8; i++) others.push_back(b->runner_add(10.0f * i));
        const std::function<void()> runner_step = b->before_step;
        b->before_step = [b, others, runner_step] {
            runner_step();
            for (EcsEntity e : others) {  // half the client's step
                Runner r = *(const Runner*)ecs_get(b->w.world, e, b->server_body);
                r.x += 0.5f;
                r.n = b->tick;
                ecs_set(b->w.world, e, b->server_body, &r);
            }
        };
        b->after_update = [b, lanes] {
            lane_test::run_lanes(lanes, [b](u32) { netcode_client_tick(b->client.c, PredictBed::step, b, 1.0f / 60, 1.0f / 60); });
        };
        std::vector<u64> trace;
        for (u32 f = 0; f < 80; f++) {
            b->frame({}, 0);
            const u64* k = netcode_client_predict_stats(b->client.c);
            trace.insert(trace.end(), {k[NET_PREDICT_MISPREDICTED], k[NET_PREDICT_ROLLBACKS], k[NET_PREDICT_RESIMULATED],
                                       k[NET_PREDICT_NEW_TICKS], b->client.c->predicted_tick});
            const NetPredict* p = b->client.c->predict;
            for (u32 i = 0; i < p->count; i++) {
                const Runner* r = (const Runner*)ecs_get(b->client.world, p->records[i].entity, b->client_body);
                u64 bits = 0;
                if (r) memcpy(&bits, r, 8);
                trace.push_back(bits);
            }
        }
        EXPECT_EQ(b->client.c->predict->count, 8u);
        EXPECT_GT(netcode_client_predict_stats(b->client.c)[NET_PREDICT_ROLLBACKS], 40u);
        return trace;
    };
    const std::vector<u64> one = run(1), four = run(4);
    ASSERT_EQ(one.size(), four.size());
    u32 first_difference = 0;
    while (first_difference < one.size() && one[first_difference] == four[first_difference]) first_difference++;
    EXPECT_EQ(first_difference, one.size()) << "the traces part at entry " << first_difference;
}

// The first prediction step makes a record for every slot already held, in slot order, with the
// entity's components as its first backup, on four lanes as on one: 150 runners span three 64-id
// words of the lanes' shares (the fourth lane has none), and each runner's entity holds its own x.
TEST(NetPredict, the_first_step_collects_every_held_slot_in_slot_order_on_four_lanes_as_on_one) {
    const auto run = [](u32 lanes) {
        std::unique_ptr<PredictBed> bed = PredictBed::in_lanes(lanes);
        PredictBed* b = bed.get();
        for (u32 i = 0; i < 150; i++) b->runner_add(3.0f * i + 0.25f);
        b->after_update = {};  // the ghosts arrive before prediction starts
        for (u32 f = 0; f < 10; f++) b->frame({}, 0);
        EXPECT_EQ(b->client.c->predict->count, 0u);
        b->after_update = [b, lanes] {
            lane_test::run_lanes(lanes, [b](u32) { netcode_client_tick(b->client.c, PredictBed::step, b, 1.0f / 60, 1.0f / 60); });
        };
        b->frame({}, 0);
        std::vector<u64> trace;
        const NetPredict* p = b->client.c->predict;
        u32 previous = 0, held = 0;
        for (u32 id = 1; id <= b->client.c->max_ghosts; id++) held += b->client.c->slots[id].in_use;
        EXPECT_EQ(p->count, held);
        EXPECT_EQ(held, 151u);
        for (u32 i = 0; i < p->count; i++) {
            const NetPredictedRecord* r = &p->records[i];
            EXPECT_GT(r->slot, previous) << "record " << i;
            previous = r->slot;
            EXPECT_EQ(b->client.c->slots[r->slot].predict_index, i + 1);
            EXPECT_EQ(r->entity, b->client.c->slots[r->slot].entity);
            const u32* first = r->states;  // ring slot 0: the first backup unless a save landed there
            const Runner* shown = (const Runner*)ecs_get(b->client.world, r->entity, b->client_body);
            u64 bits = 0, words = 0;
            if (shown) memcpy(&bits, shown, 8);
            memcpy(&words, first, 8);
            trace.insert(trace.end(), {r->slot, words, bits});
        }
        return trace;
    };
    const std::vector<u64> one = run(1), four = run(4);
    ASSERT_EQ(one.size(), four.size());
    EXPECT_EQ(one, four);
}

// The predicted hashes of both sides agree at the server's tick while nothing mispredicts, the raw
// one over the server's state laid out as component bytes (presence word, the runner at its
// offset); a tick the client has not predicted yet hashes to 0 in both.
TEST(NetPredict, predicted_hashes_agree_with_the_servers_and_are_0_for_a_tick_not_yet_predicted) {
    PredictBed bed;
    u32 compared = 0;
    const NetGhostType* type = &bed.client.c->types[0];
    for (u32 f = 0; f < 60; f++) {
        bed.frame({}, 0);
        if (f > 20 && bed.predicted_equals_server() == 1) {
            EXPECT_EQ(net_client_predicted_hash(bed.client.c, bed.tick), net_server_predicted_hash(bed.w.server, bed.row))
                << "frame " << f;
            const NetGhostRecord* g = &bed.w.server->ghosts[bed.w.ghost_of(bed.runner)->id];
            std::vector<u32> bytes((type->state_bytes + 3) / 4, 0);
            bytes[0] = 1;
            memcpy((u8*)bytes.data() + type->state_offsets[0], net_ghost_state_at(bed.w.server, g, bed.tick), 8);
            u64 key = g->spawn_tick;
            const u32* words = bytes.data();
            u32 count = (u32)bytes.size();
            EXPECT_EQ(net_client_predicted_raw_hash(bed.client.c, bed.tick), net_state_hash_sorted(&key, &words, &count, 1))
                << "frame " << f;
            compared++;
        }
    }
    EXPECT_GT(compared, 20u);
    EXPECT_NE(net_server_predicted_hash(bed.w.server, bed.row), NET_STATE_HASH_BASIS);
    EXPECT_NE(net_client_predicted_raw_hash(bed.client.c, bed.tick), net_client_predicted_hash(bed.client.c, bed.tick));
    EXPECT_EQ(net_client_predicted_hash(bed.client.c, bed.client.c->predicted_tick + 5), 0u);
    EXPECT_EQ(net_client_predicted_raw_hash(bed.client.c, bed.client.c->predicted_tick + 5), 0u);
}

// A teleport the client did not predict: the next snapshot mispredicts, the rollback re-simulates
// from the server's state and the prediction holds again within the round trip plus a few ticks;
// the on-screen jump fades as 0.01^(t / T) and is gone after 1.5 T.
TEST(NetPredict, an_injected_correction_converges_and_its_error_fades_as_one_percent_per_smoothing_time) {
    PredictBed bed;
    bed.teleport_at = 150;  // the runner stands still from tick 120
    for (u32 f = 0; f < 149; f++) bed.frame({}, 0);
    ASSERT_EQ(netcode_client_predict_stats(bed.client.c)[NET_PREDICT_MISPREDICTED], 0u);
    bed.frame({}, 0);  // tick 150: the teleport arrives
    const u64 missed = netcode_client_predict_stats(bed.client.c)[NET_PREDICT_MISPREDICTED];
    EXPECT_GE(missed, 1u);
    const u32 rtt_ticks = 1, n = 3;  // direct delivery: the snapshot of a tick arrives within it
    for (u32 f = 0; f < rtt_ticks + n; f++) bed.frame({}, 0);
    EXPECT_EQ(bed.predicted_equals_server(), 1);
    const f32 T = bed.client.c->smoothing_time;
    ASSERT_FLOAT_EQ(T, 0.25f);
    const NetPredictedRecord* r = bed.record();
    ASSERT_NE(r, nullptr);
    const f32 truth = ((const Runner*)ecs_get(bed.w.world, bed.runner, bed.server_body))->x;
    // The error is -50 at the correction; after the frames so far it has faded by 0.01^(clock / T).
    u32 checked = 0;
    for (u32 f = 0; f < 40; f++) {
        const f32 clock = r->clock;
        const Runner* shown = (const Runner*)ecs_get(bed.client.world, r->entity, bed.client_body);
        if (r->smoothing && clock > 0) {
            // What was shown this frame used the clock before its last advance by one frame.
            const f32 expected = -50.0f * powf(0.01f, (clock - 1.0f / 60) / T);
            EXPECT_NEAR(shown->x - truth, expected, 0.05f) << "clock " << clock;
            checked++;
        }
        bed.frame({}, 0);
        r = bed.record();
    }
    EXPECT_GE(checked, 15u);
    EXPECT_EQ(r->smoothing, 0u) << "gone after 1.5 T";
    const Runner* shown = (const Runner*)ecs_get(bed.client.world, r->entity, bed.client_body);
    EXPECT_FLOAT_EQ(shown->x, truth);
    EXPECT_EQ(netcode_client_predict_stats(bed.client.c)[NET_PREDICT_MISPREDICTED], missed) << "no further misses";
}

// The tick function reads NetSimTime: the tick it simulates, and whether that tick is new. A tick
// counted as simulated again was simulated in an earlier frame; one counted new lies after the
// tick confirmed before the frame. The teleport's rollback simulates ticks again, and the
// confirmed tick follows the predicted one, behind it while the target is shown only in part.
TEST(NetPredict, the_sim_time_resource_tells_each_simulated_tick_and_whether_it_is_new) {
    struct Seen {
        PredictBed* bed;
        std::map<u32, u32> simulated;  // tick: frames that simulated it
        u32 frame = 0, confirmed_before = 0, wrong_tick = 0, again_unseen = 0, new_confirmed = 0, again = 0;
        static void step(void* user, EcsWorld* world) {
            Seen* s = (Seen*)user;
            PredictBed::step(s->bed, world);
            const u32 id = ecs_resource_find(world, "NetSimTime");
            const NetSimTime* t = id ? (const NetSimTime*)ecs_resource_get(world, id) : nullptr;
            const u32 d = s->bed->client.c->input_source.input_tick;
            if (!t || t->first != d) {
                s->wrong_tick++;
                return;
            }
            if (net_tick_distance(d, t->first_new) < 0) {
                s->again++;
                auto it = s->simulated.find(d);
                s->again_unseen += it == s->simulated.end() || it->second == s->frame;
            } else if (s->confirmed_before && net_tick_distance(d, s->confirmed_before) <= 0) {
                s->new_confirmed++;
            }
            if (!s->simulated.count(d)) s->simulated[d] = s->frame;
        }
    };
    PredictBed bed;
    Seen seen;
    seen.bed = &bed;
    bed.teleport_at = 150;
    bed.after_update = [&] {
        lane_test::run_lanes(1, [&](u32) { netcode_client_tick(bed.client.c, Seen::step, &seen, 1.0f / 60, 1.0f / 60); });
    };
    u32 behind = 0;
    for (u32 f = 0; f < 200; f++) {
        seen.frame = f;
        seen.confirmed_before = bed.client.c->predict ? bed.client.c->predict->confirmed : 0;
        bed.frame({}, 0);
        const NetPredict* p = bed.client.c->predict;
        if (!p || !p->previous) continue;
        const i32 lag = net_tick_distance(p->previous, p->confirmed);
        EXPECT_TRUE(lag == 0 || lag == 1) << "frame " << f << ": confirmed " << p->confirmed;
        behind += lag == 1;
    }
    EXPECT_GT(seen.simulated.size(), 100u);
    EXPECT_EQ(seen.wrong_tick, 0u);
    EXPECT_GT(seen.again, 0u) << "the rollback simulates ticks again";
    EXPECT_EQ(seen.again_unseen, 0u);
    EXPECT_EQ(seen.new_confirmed, 0u);
    EXPECT_GT(behind, 0u) << "a target shown in part is not confirmed";
}

// The game's own state outside the entities (a score counting simulated ticks) goes back with the
// rollback: after every frame, the score has counted each predicted tick once, however often the
// ticks after a rollback were simulated again; a hook without its resource is switched off.
struct Score {
    u32 count;
    u32 last;
};

struct ScoreBed : PredictBed {
    std::map<u32, Score> saved;
    u32 restores = 0;
    Score* score() { return (Score*)ecs_resource_get(client.world, ecs_resource_find(client.world, "NetTestScore")); }
    static void save(void* user, EcsWorld*, u32 tick) {
        ScoreBed* b = (ScoreBed*)user;
        b->saved[tick] = *b->score();
    }
    static u32 restore(void* user, EcsWorld*, u32 tick) {
        ScoreBed* b = (ScoreBed*)user;
        auto it = b->saved.find(tick);
        if (it == b->saved.end()) return 0;
        *b->score() = it->second;
        b->restores++;
        return 1;
    }
    // The game's own system counts the tick; the save, a system too, must come after it.
    static void score_system(EcsRun* run) {
        Score* s = (Score*)run->resources[0];
        const NetSimTime* t = (const NetSimTime*)run->resources[1];
        s->count++;
        s->last = t->first;
    }
    i32 scorer = -1;
    static void step_scored(void* user, EcsWorld* world) {
        ScoreBed* b = (ScoreBed*)user;
        PredictBed::step(b, world);
        ecs_system_queue(world, b->scorer);
    }
    explicit ScoreBed(const char* resource) {
        ecs_resource_register(client.world, sizeof(Score), 4, "NetTestScore");
        const EcsQueryTerm terms[2] = {{sizeof(Score), 4, "NetTestScore", ECS_ACCESS_INOUT, ECS_OP_AND, ECS_TERM_RESOURCE},
                                       {sizeof(NetSimTime), 4, "NetSimTime", ECS_ACCESS_IN, ECS_OP_AND, ECS_TERM_RESOURCE}};
        scorer = ecs_system_define(client.world, score_system, terms, 2, ecs_schedule_single, 0, "net_test_score")->index;
        client.c->world_state = NetWorldState{save, restore, this, resource, 0, 0};
        after_update = [this] {
            lane_test::run_lanes(
                1, [this](u32) { netcode_client_tick(client.c, step_scored, this, 1.0f / 60, 1.0f / 60); });
        };
    }
};

TEST(NetPredict, the_world_state_hook_puts_the_games_own_state_back_for_a_re_simulation) {
    ScoreBed bed("NetTestScore");
    bed.teleport_at = 150;
    i32 offset = 0;
    u32 checked = 0;
    for (u32 f = 0; f < 200; f++) {
        bed.frame({}, 0);
        const Score* s = bed.score();
        if (!s->count) continue;
        if (!checked) offset = (i32)s->count - (i32)s->last;
        EXPECT_EQ((i32)s->count - (i32)s->last, offset) << "frame " << f;
        checked++;
    }
    EXPECT_GT(checked, 100u);
    const u64* k = netcode_client_predict_stats(bed.client.c);
    EXPECT_GE(k[NET_PREDICT_MISPREDICTED], 1u);
    EXPECT_GE(k[NET_PREDICT_WORLD_RESTORED], 1u);
    EXPECT_EQ(k[NET_PREDICT_WORLD_RESTORED], bed.restores);
    EXPECT_EQ(k[NET_PREDICT_WORLD_FAILED], 0u);
    // The save is the world's system "netcode_predict_world_save", one lane's unless asked for in
    // lockstep; each saved state already holds its tick's count.
    auto world_save = [](EcsWorld* world) -> const EcsSystem* {
        for (u32 i = 0; i < ecs_system_count(world); i++)
            if (const EcsSystem* s = ecs_system_at(world, (i32)i); s && s->name && !strcmp(s->name, "netcode_predict_world_save"))
                return s;
        return nullptr;
    };
    const EcsSystem* saver = world_save(bed.client.world);
    ASSERT_NE(saver, nullptr);
    EXPECT_EQ(saver->kind, (u32)ecs_schedule_single);
    for (const auto& [tick, score] : bed.saved)
        if (score.count) {
            EXPECT_EQ(score.last, tick) << "saved before the game's system ran";
        }

    TestLogCapture log;
    ScoreBed off("NetTestNoSuchResource");
    for (u32 f = 0; f < 20; f++) off.frame({}, 0);
    EXPECT_TRUE(off.saved.empty());
    EXPECT_EQ(world_save(off.client.world), nullptr) << "no system for a hook that is off";
    bool said = false;
    for (const auto& l : log.lines)
        said |= l.message ==
                "netcode: world_state needs save, restore and a resource the world already has "
                "(NetTestNoSuchResource): hook off";
    EXPECT_TRUE(said);
}

// A ghost that stops being predicted does not jump back to the interpolated time: the offset from
// what prediction showed fades out over the smoothing time, then the saved values are dropped.
TEST(NetPredict, a_ghost_switched_to_interpolation_fades_from_its_predicted_place) {
    PredictBed bed;
    for (u32 f = 0; f < 80; f++) bed.frame({}, 0);
    NetcodeClient* c = bed.client.c;
    const u32 id = bed.w.ghost_of(bed.runner)->id;
    ASSERT_NE(c->slots[id].predict_index, 0u);
    const u64 entity = c->slots[id].entity;
    const f32 predicted = ((const Runner*)ecs_get(bed.client.world, entity, bed.client_body))->x;
    netcode_client_ghost_predict(c, id, 0);
    EXPECT_EQ(c->slots[id].predict_index, 0u);
    ASSERT_NE(c->slots[id].saved, nullptr);
    EXPECT_EQ(c->fade_count, 1u);
    bed.frame({}, 0);
    const NetClientSlot* slot = &c->slots[id];
    ASSERT_NE(slot->saved, nullptr);
    const f32 offset = ((const Runner*)(slot->saved + c->types[0].state_bytes + c->types[0].state_offsets[0]))->x;
    const f32 shown = ((const Runner*)ecs_get(bed.client.world, entity, bed.client_body))->x;
    EXPECT_GE(offset, 2.0f) << "the interpolated time lies ticks behind the predicted one";
    EXPECT_NEAR(shown, predicted, 1.5f) << "no jump at the switch";
    for (u32 f = 0; f < 24; f++) bed.frame({}, 0);  // 0.4 s: past 1.5 x 0.25 s
    EXPECT_EQ(slot->saved, nullptr);
    EXPECT_EQ(c->fade_count, 0u);
    EXPECT_EQ(ecs_get(bed.client.world, entity, bed.client_body) != nullptr, true);
}

TEST(NetClientRings, ghost_reads_take_the_newest_state_or_the_newest_at_or_before_a_tick) {
    DirectBed bed;
    bed.ghosts.push_back(bed.w.spawn(0, 10, 10));
    for (u32 f = 0; f < 6; f++) bed.frame();
    NetcodeClient* c = bed.client.c;
    const u32 id = bed.w.ghost_of(bed.ghosts[0])->id;
    net_server_test::SrvBody b = {};
    u32 tick = 0;
    ASSERT_EQ(netcode_client_ghost_read(c, id, &net_server_test::k_body, &b, &tick), 1u);
    EXPECT_EQ(tick, bed.tick);
    EXPECT_EQ(b.n, bed.tick);
    ASSERT_EQ(netcode_client_ghost_read_at(c, id, &net_server_test::k_body, bed.tick - 2, &b, &tick), 1u);
    EXPECT_EQ(tick, bed.tick - 2);
    EXPECT_EQ(b.n, bed.tick - 2);
    EXPECT_EQ(netcode_client_ghost_read_at(c, id, &net_server_test::k_body, 0xFFFFFFF0u, &b, &tick), 0u)
        << "older than every stored state (across the wrap)";
    EXPECT_EQ(netcode_client_ghost_read(c, id, &k_runner_body, &b, &tick), 0u) << "not a component of the type";
    EXPECT_EQ(netcode_client_ghost_read(c, id + 1, &net_server_test::k_body, &b, &tick), 0u);
    EXPECT_EQ(netcode_client_ghost_info(c, id, &tick), 1u);
    EXPECT_EQ(tick, bed.tick);
    EXPECT_EQ(netcode_client_ghost_updates(c, id), 6u);
    EXPECT_EQ(netcode_client_ghost_entity(c, id), c->slots[id].entity);
}

// The game's spawn callback makes each new ghost's entity from its NetGhost value and presence
// mask: the slot keeps that entity, whose components are then synced from the state; a ghost the
// server releases takes the entity with it.
struct Spawned {
    EcsWorld* world = nullptr;
    u64 tag = 0;
    std::vector<NetGhost> ghosts;
    std::vector<u32> presences;
    std::vector<u64> entities;
};

u64 spawn_tagged(void* user, EcsWorld* world, const NetGhost* ghost, u32 presence) {
    Spawned* s = (Spawned*)user;
    EXPECT_EQ(world, s->world);
    s->ghosts.push_back(*ghost);
    s->presences.push_back(presence);
    u64 e = ecs_entity_create(world);
    const u32 serial = (u32)s->entities.size() + 1;
    ecs_set(world, e, s->tag, &serial);
    ecs_set(world, e, ecs_component_register(world, sizeof(NetGhost), alignof(NetGhost), "NetGhost"), ghost);
    s->entities.push_back(e);
    return e;
}

TEST(NetClientGhosts, the_spawn_callback_makes_new_ghosts_entities_which_then_get_their_components) {
    Spawned spawned;
    DirectBed bed(&k_server_registry, [&](NetcodeClientDesc* d) {
        d->spawn = spawn_tagged;
        d->spawn_user = &spawned;
        spawned.world = d->world;
        spawned.tag = ecs_component_register(d->world, 4, 4, "NetTestTag");
    });
    bed.ghosts.push_back(bed.w.spawn(0, 10, 10));
    bed.ghosts.push_back(bed.w.spawn(1, 20, 10));
    for (u32 f = 0; f < 4; f++) bed.frame();
    NetcodeClient* c = bed.client.c;
    ASSERT_EQ(spawned.entities.size(), 2u) << "once per ghost";
    for (u32 i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const NetGhost* server = bed.w.ghost_of(bed.ghosts[i]);
        const NetGhost& given = spawned.ghosts[i];
        EXPECT_EQ(given.type, server->type);
        EXPECT_EQ(given.id, server->id);
        EXPECT_EQ(given.spawn_tick, bed.w.server->ghosts[server->id].spawn_tick);
        EXPECT_EQ(given.owner, 0u);
        EXPECT_EQ(spawned.presences[i], 1u) << "the body is present";
        const u64 e = c->slots[server->id].entity;
        EXPECT_EQ(e, spawned.entities[i]);
        ASSERT_NE(ecs_get(bed.client.world, e, spawned.tag), nullptr);
        EXPECT_EQ(*(const u32*)ecs_get(bed.client.world, e, spawned.tag), i + 1);
        const auto* body = (const net_server_test::SrvBody*)ecs_get(bed.client.world, e, c->types[0].component_ids[0]);
        ASSERT_NE(body, nullptr) << "the state's components are added to the callback's entity";
        EXPECT_GE(body->n, given.spawn_tick) << "a received state, not zeros";
    }
    EXPECT_EQ(bed.differences(), 0u);
    ecs_entity_destroy(bed.w.world, bed.ghosts[0], "test");
    bed.ghosts.erase(bed.ghosts.begin());
    for (u32 f = 0; f < 4; f++) bed.frame();
    EXPECT_FALSE(ecs_is_alive(bed.client.world, spawned.entities[0]));
    EXPECT_TRUE(ecs_is_alive(bed.client.world, spawned.entities[1]));
    EXPECT_EQ(spawned.entities.size(), 2u);
}

TEST(NetPredict, more_than_63_ticks_to_resimulate_warn_and_the_oldest_skip_ahead) {
    PredictBed bed;
    for (u32 f = 0; f < 40; f++) bed.frame({}, 0);
    NetcodeClient* c = bed.client.c;
    ASSERT_NE(c->predict, nullptr);
    NetPredictedRecord* r = &c->predict->records[0];
    c->rollback_mark = 0;
    r->saved_tick = net_tick_sub(c->predict->previous, 70);  // as if it had not been saved for 70 ticks
    TestLogCapture log;
    lane_test::run_lanes(1, [&](u32) { netcode_client_tick(c, PredictBed::step, &bed, 1.0f / 60, 1.0f / 60); });
    u32 warned = 0;
    for (const auto& line : log.lines) warned += line.message.find("ticks to re-simulate, past the 63 tick limit") != std::string::npos;
    EXPECT_EQ(warned, 1u);
    EXPECT_EQ(c->predict->resimulate, 63u);
}

// The game predicts a runner into being; the server's owned ghost takes that entity over when its
// spawn tick lies within 4 ticks of the prediction's, else the prediction is dropped once the
// display time passes it.
TEST(NetPredict, an_owned_create_adopts_a_predicted_spawn_within_four_ticks) {
    for (u32 apart : {3u, 5u}) {
        SCOPED_TRACE(apart);
        PredictBed bed;
        for (u32 f = 0; f < 30; f++) bed.frame({}, 0);
        NetcodeClient* c = bed.client.c;
        const u32 spawn = bed.tick + 1;  // the tick the server's next step gives the ghost
        EcsEntity predicted = ecs_entity_create(bed.client.world);
        Runner body = {500, 0};
        NetGhost none = {0, 0, 0, 0};
        const u32 at = spawn + apart;
        ecs_set(bed.client.world, predicted, bed.client_body, &body);
        ecs_set(bed.client.world, predicted, c->ghost_component, &none);
        ecs_set(bed.client.world, predicted, c->predict->spawn_component, &at);
        bed.after_update();  // the prediction step finds the spawn
        ASSERT_EQ(c->predict->count, 2u);
        EcsEntity server_side = ecs_entity_create(bed.w.world);
        NetGhost owned = {0, 0, 0, bed.row + 1};
        ecs_set(bed.w.world, server_side, bed.server_body, &body);
        ecs_set(bed.w.world, server_side, bed.w.ghost, &owned);
        bed.frame({}, 0);
        const u32 id = bed.w.ghost_of(server_side)->id;
        ASSERT_EQ(bed.w.ghost_of(server_side)->spawn_tick, spawn);
        ASSERT_TRUE(c->slots[id].in_use);
        if (apart <= 4) {
            EXPECT_EQ(c->slots[id].entity, predicted);
            EXPECT_EQ(c->predict->adopted, 1u);
            EXPECT_FALSE(ecs_has(bed.client.world, predicted, c->predict->spawn_component));
            EXPECT_EQ(((const NetGhost*)ecs_get(bed.client.world, predicted, c->ghost_component))->id, id);
        } else {
            EXPECT_NE(c->slots[id].entity, predicted);
            EXPECT_EQ(c->predict->adopted, 0u);
            for (u32 f = 0; f < 40 && ecs_is_alive(bed.client.world, predicted); f++) bed.frame({}, 0);
            EXPECT_FALSE(ecs_is_alive(bed.client.world, predicted)) << "dropped once the display passed it";
            EXPECT_EQ(netcode_client_predict_stats(c)[NET_PREDICT_DROPPED], 1u);
        }
    }
}

TEST(NetPredict, entities_destroyed_outside_netcode_are_rebound_or_dropped) {
    PredictBed bed;
    for (u32 f = 0; f < 30; f++) bed.frame({}, 0);
    NetcodeClient* c = bed.client.c;
    const u32 id = bed.w.ghost_of(bed.runner)->id;
    const u64 old = c->slots[id].entity;
    EcsEntity predicted = ecs_entity_create(bed.client.world);
    Runner body = {1, 0};
    NetGhost none = {0, 0, 0, 0};
    const u32 at = bed.tick + 100;
    ecs_set(bed.client.world, predicted, bed.client_body, &body);
    ecs_set(bed.client.world, predicted, c->ghost_component, &none);
    ecs_set(bed.client.world, predicted, c->predict->spawn_component, &at);
    bed.after_update();
    ASSERT_EQ(c->predict->count, 2u);
    ecs_entity_destroy(bed.client.world, old, "game code");
    ecs_entity_destroy(bed.client.world, predicted, "game code");
    TestLogCapture log;
    bed.frame({}, 0);
    u32 rebound = 0, dropped = 0;
    for (const auto& line : log.lines) {
        rebound += line.message.find("had its entity destroyed outside netcode (by game code); it is rebound") !=
                   std::string::npos;
        dropped += line.message.find("a predicted spawn (type Runner) had its entity destroyed") != std::string::npos;
    }
    EXPECT_EQ(rebound, 1u);
    EXPECT_EQ(dropped, 1u);
    const u64 fresh = c->slots[id].entity;
    EXPECT_NE(fresh, old);
    EXPECT_TRUE(ecs_is_alive(bed.client.world, fresh));
    EXPECT_NE(ecs_get(bed.client.world, fresh, bed.client_body), nullptr);
    EXPECT_EQ(c->predict->count, 1u);
    EXPECT_EQ(c->predict->records[0].entity, fresh);
    for (u32 f = 0; f < 10; f++) bed.frame({}, 0);
    EXPECT_EQ(bed.predicted_equals_server(), 1);
}

// A runner whose only component is optional: the server takes it away and gives it back. Its
// return mispredicts, and the correction then has nothing to fade for it (the prediction showed
// none), so it is shown as the server has it, with nothing left of the error of a correction long
// before (a teleport) or of the one its leaving caused.
NET_GHOST(k_blinker, .name = "Blinker", .components = {&k_runner_body}, .component_count = 1, .optional_components = 1,
          .prediction = NET_PREDICT_ALL);
const NetGhostDesc* const k_blinker_types[1] = {&k_blinker};
const NetcodeRegistry k_blinker_registry = {k_blinker_types, 1, nullptr, 0};

TEST(NetPredict, a_component_given_back_shows_no_error_of_an_earlier_correction) {
    DirectBed bed(&k_blinker_registry);
    const u64 server_body = bed.w.server->types[0].component_ids[0];
    const u64 client_body = bed.client.c->types[0].component_ids[0];
    EcsEntity blinker = ecs_entity_create(bed.w.world);
    const Runner start = {10, 0};
    const NetGhost none = {0, 0, 0, 0};
    ecs_set(bed.w.world, blinker, server_body, &start);
    ecs_set(bed.w.world, blinker, bed.w.ghost, &none);
    const u32 teleport = 40, gone = 100, back = 110;
    bed.before_step = [&] {
        if (bed.tick == gone) ecs_remove(bed.w.world, blinker, server_body);
        const Runner returned = {777, 0};
        if (bed.tick == back) ecs_set(bed.w.world, blinker, server_body, &returned);
        const Runner* now = (const Runner*)ecs_get(bed.w.world, blinker, server_body);
        if (!now) return;
        Runner r = {now->x + (bed.tick == teleport ? 50.0f : 0.0f), bed.tick};
        ecs_set(bed.w.world, blinker, server_body, &r);
    };
    struct Step {  // the server's step without the teleport: the runner stands, n is the tick
        static void run(void* user, EcsWorld* world) {
            const NetcodeClient* c = ((DirectBed*)user)->client.c;
            for (u32 i = 0; i < c->predict->count; i++) {
                const Runner* now =
                    (const Runner*)ecs_get(world, c->predict->records[i].entity, c->types[0].component_ids[0]);
                if (!now) continue;
                Runner r = {now->x, c->input_source.input_tick};
                ecs_set(world, c->predict->records[i].entity, c->types[0].component_ids[0], &r);
            }
        }
    };
    bed.after_update = [&] {
        lane_test::run_lanes(1, [&](u32) { netcode_client_tick(bed.client.c, Step::run, &bed, 1.0f / 60, 1.0f / 60); });
    };
    u32 shown_back = 0;
    for (u32 f = 0; f < 130; f++) {
        bed.frame({}, 0);
        const NetPredict* p = bed.client.c->predict;
        if (bed.tick < back || !p->count) continue;
        const Runner* shown = (const Runner*)ecs_get(bed.client.world, p->records[0].entity, client_body);
        ASSERT_NE(shown, nullptr) << "tick " << bed.tick;
        EXPECT_FLOAT_EQ(shown->x, 777.0f) << "tick " << bed.tick;
        shown_back++;
    }
    EXPECT_EQ(shown_back, 21u);
    EXPECT_EQ(netcode_client_predict_stats(bed.client.c)[NET_PREDICT_MISPREDICTED], 3u) << "teleport, gone, back";
}

// A ghost predicted again after a stretch with nothing predicted starts as a ghost new to
// prediction: the snapshots that arrived meanwhile are no misprediction, and the game's world state
// is saved where the re-simulation starts rather than restored from a tick it never saved.
TEST(NetPredict, prediction_that_starts_again_after_a_pause_counts_no_misprediction) {
    ScoreBed bed("NetTestScore");
    for (u32 f = 0; f < 60; f++) bed.frame({}, 0);
    NetcodeClient* c = bed.client.c;
    const u32 id = bed.w.ghost_of(bed.runner)->id;
    netcode_client_ghost_predict(c, id, 0);
    for (u32 f = 0; f < 20; f++) bed.frame({}, 0);
    ASSERT_EQ(c->predict->count, 0u);
    netcode_client_ghost_predict(c, id, 1);
    for (u32 f = 0; f < 20; f++) bed.frame({}, 0);
    const u64* k = netcode_client_predict_stats(c);
    EXPECT_EQ(k[NET_PREDICT_MISPREDICTED], 0u);
    EXPECT_EQ(k[NET_PREDICT_ROLLBACKS], 0u);
    EXPECT_EQ(k[NET_PREDICT_WORLD_FAILED], 0u);
    EXPECT_EQ(bed.predicted_equals_server(), 1);
}

}  // namespace
