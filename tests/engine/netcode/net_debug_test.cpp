// State hashes and the convergence check against the real server and a client joined through the
// link simulator: both sides hash alike once traffic stops, a view radius leaves far ghosts out, a
// word the audience does not receive never counts, and a client changed behind the netcode's back
// is found at its first differing ghost.
#include "engine/netcode/net_debug.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "net_client_world.h"
#include "support/test_log_capture.h"

namespace {

using net_client_test::Client;
using net_client_test::ClientBed;
using net_server_test::k_server_registry;

// Spawns count ghosts (every third a marker) in a row along x, moves them for a while, then runs
// until the client holds what the server does (or the deadline) and shows it.
std::vector<EcsEntity> settled_session(ClientBed* bed, Client* client, u32 count) {
    std::vector<EcsEntity> ghosts;
    for (u32 frame = 0; frame < 40; frame++) {
        bed->frame([&] {
            if (frame == 3)
                for (u32 i = 0; i < count; i++) ghosts.push_back(bed->w->spawn(i % 3 == 2, 8.0f + 10.0f * i, 20));
            if (frame > 3)
                for (EcsEntity e : ghosts) bed->w->move(e, 0.125f, frame);
        });
    }
    for (u32 f = 0; f < 3000 && bed->differences(client) != 0; f++) bed->frame();
    for (u32 f = 0; f < 20; f++) bed->frame();  // interpolation reaches the newest states
    return ghosts;
}

u32 count_lines(const TestLogCapture& log, const char* text) {
    u32 n = 0;
    for (const auto& l : log.lines) n += l.message.find(text) != std::string::npos;
    return n;
}

TEST(NetStateHash, an_empty_client_and_a_server_without_ghosts_hash_to_the_offset_basis) {
    ClientBed bed;
    Client* client = bed.add(&k_server_registry);
    for (u32 f = 0; f < 5; f++) bed.frame();
    EXPECT_EQ(net_client_state_hash(client->c), NET_STATE_HASH_BASIS);
    EXPECT_EQ(net_server_state_hash(bed.w->server, 0), NET_STATE_HASH_BASIS);
    EXPECT_EQ(net_server_predicted_hash(bed.w->server, 0), NET_STATE_HASH_BASIS);
    EXPECT_EQ(net_client_predicted_hash(client->c, bed.tick), NET_STATE_HASH_BASIS);
    EXPECT_EQ(net_state_hash_sorted(nullptr, nullptr, nullptr, 0), NET_STATE_HASH_BASIS);
}

// Both sides agree after traffic stops, under a clean link and the worst preset; one moved ghost
// changes both hashes until the client has it again.
TEST(NetStateHash, client_and_server_hash_alike_after_traffic_stops_and_a_change_shows_until_it_arrives) {
    for (const char* preset : {(const char*)nullptr, "hell"}) {
        SCOPED_TRACE(preset ? preset : "direct");
        ClientBed bed;
        Client* client = bed.add(&k_server_registry, preset);
        std::vector<EcsEntity> ghosts = settled_session(&bed, client, 24);
        ASSERT_EQ(bed.differences(client), 0u);
        const u64 hash = net_client_state_hash(client->c);
        EXPECT_NE(hash, NET_STATE_HASH_BASIS);
        EXPECT_EQ(hash, net_server_state_hash(bed.w->server, 0));
        TestLogCapture log;
        EXPECT_EQ(net_assert_converged(bed.w->server, 0, client->c, 16), 1u);
        EXPECT_EQ(log.lines.size(), 0u);

        bed.frame([&] { bed.w->move(ghosts[5], 3.0f, 999); });
        if (bed.differences(client)) {
            EXPECT_NE(net_client_state_hash(client->c), net_server_state_hash(bed.w->server, 0));
        }
        EXPECT_NE(net_server_state_hash(bed.w->server, 0), hash);
        for (u32 f = 0; f < 3000 && bed.differences(client); f++) bed.frame();
        EXPECT_EQ(net_client_state_hash(client->c), net_server_state_hash(bed.w->server, 0));
    }
}

TEST(NetStateHash, a_word_the_audience_does_not_receive_never_changes_the_hash) {
    ClientBed bed;
    NetGhostType type = bed.w->server->types[1];
    // Field 1 (the counter, word 3) leaves the set of a receiver that neither owns nor predicts.
    type.field_masks[0][0] &= ~2u;
    u32 words[4] = {1, 2, 3, 4}, other[4] = {1, 2, 3, 77}, moved[4] = {1, 9, 3, 4};
    const u64 h = net_ghost_state_hash(NET_STATE_HASH_BASIS, &type, 7, 1, 30, 0, words);
    EXPECT_EQ(net_ghost_state_hash(NET_STATE_HASH_BASIS, &type, 7, 1, 30, 0, other), h);
    EXPECT_NE(net_ghost_state_hash(NET_STATE_HASH_BASIS, &type, 7, 1, 30, 0, moved), h);
    EXPECT_NE(net_ghost_state_hash(NET_STATE_HASH_BASIS, &type, 7, 1, 30, 1, other), h) << "the owner receives it";
    struct Identity {
        u32 id, type_index, spawn, owned;
    } changes[] = {{8, 1, 30, 0}, {7, 0, 30, 0}, {7, 1, 31, 0}};
    for (const Identity& c : changes)
        EXPECT_NE(net_ghost_state_hash(NET_STATE_HASH_BASIS, &type, c.id, c.type_index, c.spawn, c.owned, words), h);
}

TEST(NetStateHash, the_sorted_hash_is_the_same_whatever_order_the_entries_come_in) {
    const u32 a[2] = {1, 2}, b[3] = {3, 4, 5}, c[1] = {6};
    u64 keys1[3] = {5ull << 32 | 9, 1ull << 32 | 40, 1ull << 32 | 3};
    const u32* words1[3] = {a, b, c};
    u32 counts1[3] = {2, 3, 1};
    u64 keys2[3] = {1ull << 32 | 3, 5ull << 32 | 9, 1ull << 32 | 40};
    const u32* words2[3] = {c, a, b};
    u32 counts2[3] = {1, 2, 3};
    const u64 h = net_state_hash_sorted(keys1, words1, counts1, 3);
    EXPECT_EQ(net_state_hash_sorted(keys2, words2, counts2, 3), h);
    EXPECT_EQ(keys1[0], 1ull << 32 | 3);
    EXPECT_EQ(words1[0], c) << "the words moved with their key";
    EXPECT_EQ(counts1[2], 2u);
}

// A small view radius: the server's hash leaves the far ghosts out, and a client still showing
// them is told they are gone on the server.
TEST(NetStateHash, ghosts_beyond_the_view_radius_leave_the_server_hash_and_show_as_gone) {
    ClientBed bed;
    Client* client = bed.add(&k_server_registry);
    std::vector<EcsEntity> ghosts = settled_session(&bed, client, 12);
    ASSERT_EQ(bed.differences(client), 0u);
    const u64 all = net_server_state_hash(bed.w->server, 0);
    const f32 corner[3] = {0, 1, 20};
    netcode_server_set_view(bed.w->server, 0, corner, 30);
    EXPECT_NE(net_server_state_hash(bed.w->server, 0), all);
    TestLogCapture log;
    EXPECT_EQ(net_assert_converged(bed.w->server, 0, client->c, 100), 0u);
    // Walkers at x = 8 and 18 lie within 30; markers have no position and stay.
    const u32 far_walker = bed.w->ghost_of(ghosts[3])->id;
    EXPECT_EQ(count_lines(
                  log, ("ghost " + std::to_string(far_walker) + " is gone on the server, live on the client").c_str()),
              1u);
    EXPECT_EQ(count_lines(log, "is gone on the server"), 6u) << "walkers 3, 4, 6, 7, 9, 10";
}

// In tile mode a connection holds whole tiles: a walker outside the view radius whose tile the
// connection holds is live on both sides, and a client that still shows one whose tile it left is
// told it is gone on the server.
TEST(NetConvergence, in_tile_mode_presence_follows_the_connections_tiles_not_the_view_radius) {
    ClientBed bed(1024, &k_server_registry, [](NetcodeServerDesc* d) { d->chunk_size = 16; });
    Client* client = bed.add(&k_server_registry);
    std::vector<EcsEntity> ghosts = settled_session(&bed, client, 12);
    const f32 eye[3] = {24, 1, 20};
    netcode_server_set_view(bed.w->server, 0, eye, 10);
    for (u32 f = 0; f < 60; f++) bed.frame();
    const NetcodeServer* s = bed.w->server;
    // The walkers stand at x = 12.5, 22.5, 42.5 and 52.5; tiles are 16 wide.
    const u32 near_tile = bed.w->ghost_of(ghosts[0])->id;  // 11.5 from the eye, its tile (0 to 16) 8
    const u32 far = bed.w->ghost_of(ghosts[4])->id;        // its tile (48 to 64) 24 from the eye
    EXPECT_GT(fabsf(s->positions[3ull * near_tile] - eye[0]), 10.0f);
    ASSERT_NE(s->tiles.ghost_key[near_tile], 0u);
    ASSERT_NE(net_conn_find_chunk(&s->connections[0], s->tiles.ghost_key[near_tile] - 1, near_tile), nullptr);
    EXPECT_TRUE(client->c->slots[near_tile].in_use) << "its tile carries it to the client";
    EXPECT_FALSE(client->c->slots[far].in_use);
    {
        TestLogCapture log;
        EXPECT_EQ(net_assert_converged(s, 0, client->c, 16), 1u);
        for (const auto& l : log.lines) ADD_FAILURE() << l.message;
    }
    // The far walker shown on the client anyway, copied from a ghost it holds.
    NetClientSlot* slot = &client->c->slots[far];
    const NetClientSlot* like = &client->c->slots[bed.w->ghost_of(ghosts[1])->id];
    net_client_slot_create(client->c, far, like->type, s->ghosts[far].spawn_tick, 0, nullptr);
    net_client_ring_push(client->c, slot, like->ticks[like->head],
                         like->values + (u64)like->head * client->c->types[like->type].value_count);
    TestLogCapture log;
    EXPECT_EQ(net_assert_converged(s, 0, client->c, 16), 0u);
    EXPECT_EQ(count_lines(log, ("ghost " + std::to_string(far) + " is gone on the server, live on the client").c_str()),
              1u);
}

// A client changed behind the netcode's back: each kind of difference is named once, at its ghost.
TEST(NetConvergence, a_diverged_client_is_found_at_the_differing_ghost_and_a_budget_of_0_logs_nothing) {
    struct Case {
        const char* what;
        void (*edit)(NetcodeClient* c, u32 id);
        const char* message;
    } cases[] = {
        {"a state word", [](NetcodeClient* c, u32 id) { c->slots[id].values[c->slots[id].head * 4 + 3] ^= 1; },
         "state differs from the server's at tick"},
        {"the spawn tick", [](NetcodeClient* c, u32 id) { c->slots[id].spawn_tick++; }, " spawn "},
        {"a dropped slot", [](NetcodeClient* c, u32 id) { net_client_slot_release(c, id); },
         "is live on the server, gone on the client"},
        {"an empty ring", [](NetcodeClient* c, u32 id) { c->slots[id].fill = 0; }, "has no client state"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientBed bed;
        Client* client = bed.add(&k_server_registry);
        std::vector<EcsEntity> ghosts = settled_session(&bed, client, 9);
        ASSERT_EQ(bed.differences(client), 0u);
        const u32 id = bed.w->ghost_of(ghosts[4])->id;
        c.edit(client->c, id);
        {
            TestLogCapture quiet;
            EXPECT_EQ(net_assert_converged(bed.w->server, 0, client->c, 0), 0u);
            EXPECT_EQ(quiet.lines.size(), 0u);
        }
        TestLogCapture log;
        EXPECT_EQ(net_assert_converged(bed.w->server, 0, client->c, 8), 0u);
        ASSERT_EQ(log.lines.size(), 2u);
        EXPECT_NE(log.lines[0].message.find("ghost " + std::to_string(id)), std::string::npos) << log.lines[0].message;
        EXPECT_NE(log.lines[0].message.find(c.message), std::string::npos) << log.lines[0].message;
        EXPECT_NE(log.lines[1].message.find("1 differences (connection 0)"), std::string::npos);
    }
}

// The entity of an interpolated ghost shows something else than its newest state: named with the
// two newest ring ticks.
TEST(NetConvergence, an_entity_that_differs_from_its_newest_state_is_named_with_its_ring_ticks) {
    ClientBed bed;
    Client* client = bed.add(&k_server_registry);
    std::vector<EcsEntity> ghosts = settled_session(&bed, client, 6);
    ASSERT_EQ(bed.differences(client), 0u);
    const u32 id = bed.w->ghost_of(ghosts[1])->id;
    const NetClientSlot* slot = &client->c->slots[id];
    u64 body = client->c->types[0].component_ids[0];
    net_server_test::SrvBody b = *(const net_server_test::SrvBody*)ecs_get(client->world, slot->entity, body);
    b.n += 5;
    ecs_set(client->world, slot->entity, body, &b);
    TestLogCapture log;
    EXPECT_EQ(net_assert_converged(bed.w->server, 0, client->c, 8), 0u);
    ASSERT_EQ(log.lines.size(), 2u);
    const u32 older = slot->fill > 1 ? slot->ticks[(slot->head + NET_CLIENT_RING - 1) % NET_CLIENT_RING] : 0;
    std::string tail =
        "newest states at " + std::to_string(slot->ticks[slot->head]) + " and " + std::to_string(older) + ")";
    EXPECT_NE(log.lines[0].message.find("component NetSrvBody shows something other than its newest state"),
              std::string::npos)
        << log.lines[0].message;
    EXPECT_NE(log.lines[0].message.find(tail), std::string::npos) << log.lines[0].message;
}

}  // namespace
