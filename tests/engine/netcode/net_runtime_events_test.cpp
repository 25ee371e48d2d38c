// What the game sees of a running server through the runtime: each of a frame's ticks simulated
// with its own inputs and RPC entities, players joining and leaving as tagged connection entities
// (and their ghosts dropped or kept), RPCs routed by target, a codebook cooked from a recording
// server that a new server and client then use, and the statistics of known traffic.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <set>
#include <string>

#include "engine/ecs/ecs_system.h"
#include "engine/netcode/net_rpc.h"
#include "lib/data/qvtext.h"
#include "lib/string_builder.h"
#include "net_runtime_rig.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

using namespace net_runtime_test;

namespace {

// A game system of the server world that counts, step by step, the rows it was shown, and one that
// notes the input tick of each step. A system's body is its key, so each probe slot has its own.
struct GameProbe {
    // A system body is a plain function with no user pointer, so count<S> and inputs find their
    // probe through this table. attach overwrites the slot, so the latest probe attached there
    // gets the counts, and it must stay alive while frames are run.
    static GameProbe* slots[2];
    u32 slot = 0;
    // Atomic because the counting system is defined with ecs_schedule_multi, so batches of one
    // step may add to it from several threads. The input system is scheduled single, which is why
    // its vector needs no lock.
    std::atomic<u32> rows{0};
    std::vector<u32> input_ticks;  // the input ticks of the steps, in order, each once
    // Below zero means not defined yet. The first tick stores the system's index here and later
    // ticks reuse it.
    i32 system = -1;
    i32 input_system = -1;
    template <u32 S>
    static void count(EcsRun* run) {
        // One step may reach the body in several batches, so the row counts are summed; after many
        // ticks the total is rows times steps, not distinct entities.
        slots[S]->rows += (u32)run->row_count;
    }
    static void inputs(EcsRun* run) {
        const NetInputSource* source = (const NetInputSource*)run->resources[0];
        std::vector<u32>& seen = slots[0]->input_ticks;
        // Steps without ghost rows are ignored, so a test needs at least one ghost to see input
        // ticks. Comparing with the last entry folds repeated calls within one step into one,
        // while a tick that came back later would still be added and break the order checked by
        // the tests.
        if (run->row_count && source && (seen.empty() || seen.back() != source->input_tick))
            seen.push_back(source->input_tick);
    }
    // Defines (once) a counting system over the component (and tag) and queues it every tick.
    void attach(Runtime& r, u32 which, const char* component, u32 size, u32 align, const char* tag = nullptr) {
        slot = which;
        slots[which] = this;
        // The earlier hook is copied before r.on_tick is replaced, and the new one calls it first.
        // This lets two probes watch the same server, as the join and leave test does with slots 0
        // and 1.
        std::function<void(EcsWorld*)> before = r.on_tick;
        r.on_tick = [this, before, component, size, align, tag](EcsWorld* w) {
            if (before) before(w);
            // The world is only at hand inside a tick, so the definition waits for the first one.
            // The component and tag pointers are captured as they are and read then, so they must
            // outlive the attach call; the tests pass literals.
            if (system < 0) {
                // The second term is filled in even without a tag, but the term count given below
                // is then 1, so its empty name is not used. Tags are described as one byte with
                // alignment 1.
                EcsQueryTerm terms[2] = {{size, align, component, ECS_ACCESS_IN, ECS_OP_AND, ECS_TERM_COMPONENT},
                                         {1, 1, tag ? tag : "", ECS_ACCESS_IN, ECS_OP_AND, ECS_TERM_COMPONENT}};
                EcsSystemFn* body = slot ? count<1> : count<0>;
                system = ecs_system_define(w, body, terms, tag ? 2 : 1, ecs_schedule_multi, 0, "probe")->index;
                // Only slot 0 gets the input system, since inputs writes to slots[0]. For slot 1
                // input_system stays at -1 and the queue call below is skipped.
                if (slot == 0) {
                    EcsQueryTerm in[2] = {{sizeof(NetGhost), alignof(NetGhost), "NetGhost", ECS_ACCESS_IN, ECS_OP_AND,
                                           ECS_TERM_COMPONENT},
                                          {0, 0, "NetInputSource", ECS_ACCESS_IN, ECS_OP_AND, ECS_TERM_RESOURCE}};
                    input_system = ecs_system_define(w, inputs, in, 2, ecs_schedule_single, 0, "probe inputs")->index;
                }
            }
            ecs_system_queue(w, system);
            if (input_system >= 0) ecs_system_queue(w, input_system);
        };
    }
};
GameProbe* GameProbe::slots[2] = {};

// One server and one client stepped together. start must come before join, because the ticket is
// made by the running server. The ticket bytes are a member so that they live as long as the
// client whose descriptor is built from them.
struct Pair {
    Runtime server;
    Runtime client;
    std::vector<u8> ticket;
    void start(const std::function<void(NetcodeDesc*)>& edit = {}) {
        // The edit runs on the finished default descriptor, so a test changes just the fields it
        // cares about.
        NetcodeDesc d = server.desc(NETCODE_SERVER);
        if (edit) edit(&d);
        ASSERT_TRUE(server.start(d));
        ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
    }
    void join(u64 player = 7) {
        ticket = server.ticket(player);
        NetcodeDesc cd = client.client_desc(ticket);
        ASSERT_TRUE(client.start(cd));
        // Three things are awaited because the two sides do not get there in the same frame: the
        // client runs, the server has counted the join, and the connection record is ready. The
        // single client takes record 0, which the tests then index directly.
        ASSERT_TRUE(run_until({&server, &client}, [&] {
            return netcode_state(client.rt) == NETCODE_RUNNING && server.rt->joined == 1 &&
                   server.rt->server->connections[0].ready;
        }));
    }
    bool frames(u32 n, f32 dt = k_dt) {
        // The condition never holds, so run_until uses up its whole budget of n frames; its result
        // is of no interest here and is turned into true.
        return run_until(
                   {&server, &client}, [] { return false; }, dt, n) ||
               true;
    }
};

TEST(NetRuntimeTicks, every_tick_of_a_long_frame_is_simulated_with_its_own_inputs_and_rpcs) {
    Pair p;
    p.start();
    // These ghosts are what the input system matches. Without them its row count would be zero and
    // no input tick would be noted.
    for (u32 i = 0; i < 4; i++) p.server.spawn(0, 8.0f * i);
    p.join();
    GameProbe probe;
    probe.attach(p.server, 0, "NetRtNote", 4, 4);
    p.frames(4);
    // Frames of 3.5 ticks simulate 3 or 4 ticks each; each tick runs the game once, with its tick's
    // inputs, and is kept in the server's history.
    const u32 tick_before = p.server.rt->tick;
    const u32 seen_before = p.server.ticks_seen;
    // Drops the ticks noted during the warm-up, so the list starts with the first long frame and
    // its end can be compared with the server's tick.
    probe.input_ticks.clear();
    u32 notes = 0;
    for (u32 f = 0; f < 6; f++) {
        const u32 value = 100 + f;
        netcode_rpc_send(p.client.rt, NETCODE_TO_SERVER, &k_note, &value);
        notes++;
        p.client.frame(3.5f * k_dt);
        p.server.frame(3.5f * k_dt);
        // A frame of 3.5 ticks gives 3 or 4 with the remainder carried over; the bound of 2 leaves
        // room for an adjustment of the tick rate.
        EXPECT_GE(p.server.rt->frame_ticks, 2u);
        // Walks back from the newest tick: t = 0 is the tick just simulated and t = frame_ticks -
        // 1 the first one of this frame. net_tick_sub is used for the step back instead of a plain
        // minus.
        for (u32 t = 0; t < p.server.rt->frame_ticks; t++)
            EXPECT_NE(net_history_find(p.server.rt->server, net_tick_sub(p.server.rt->tick, t)), nullptr) << t;
    }
    const u32 simulated = p.server.rt->tick - tick_before;
    // Six frames of at least 2 ticks make 12; the nominal figure is 6 times 3.5, which is 21.
    EXPECT_GE(simulated, 12u);
    EXPECT_EQ(p.server.ticks_seen - seen_before, simulated);
    ASSERT_FALSE(probe.input_ticks.empty());
    // Neighbours must differ by exactly one: a step run with the inputs of the frame's last tick
    // would be folded away by the probe and show up here as a gap.
    for (u32 i = 1; i < probe.input_ticks.size(); i++)
        EXPECT_EQ(probe.input_ticks[i], probe.input_ticks[i - 1] + 1) << "a tick's inputs skipped at " << i;
    EXPECT_EQ(probe.input_ticks.back(), p.server.rt->tick);
    // Let the last notes arrive in one-tick frames: each lived for exactly one step.
    EXPECT_TRUE(run_until({&p.server, &p.client}, [&] { return probe.rows.load() >= notes; }));
    // Reaching the count is not enough. If a note entity lived for two steps it would be counted
    // twice, and these extra frames give such surplus rows time to appear before the exact
    // comparison.
    p.frames(10);
    EXPECT_EQ(probe.rows.load(), notes);
}

TEST(NetRuntimeTicks, a_short_frame_simulates_nothing_and_runs_no_server_item) {
    Pair p;
    p.start();
    const u32 tick = p.server.rt->tick;
    const u32 updates = p.server.rt->server->update_count;
    // Two quarter-tick frames add up to half a tick, so neither of them completes one and both the
    // tick and the update count must stand still.
    p.server.frame(0.25f * k_dt);
    p.server.frame(0.25f * k_dt);
    EXPECT_EQ(p.server.rt->tick, tick);
    EXPECT_EQ(p.server.rt->server->update_count, updates);
    EXPECT_EQ(p.server.rt->ticking, 0);
    p.server.frame(2.0f * k_dt);
    EXPECT_GT(p.server.rt->tick, tick);
    // The server updates once per simulated tick, not once per frame, so both counters advance by
    // the same amount however many ticks the long frame yields.
    EXPECT_EQ(p.server.rt->server->update_count, updates + (p.server.rt->tick - tick));
}

TEST(NetRuntimeEvents, a_player_joins_and_leaves_as_a_tagged_entity_and_its_ghosts_go) {
    // Runs the whole life of a connection twice: with keep 0 the ghosts owned by the leaving
    // player are destroyed, with keep 1 they stay.
    for (u32 keep : {0u, 1u}) {
        Pair p;
        p.start([&](NetcodeDesc* d) { d->server.keep_owned_ghosts = keep; });
        GameProbe joined;
        // Attached before the client joins, because the tag is there for a single tick and a later
        // probe would miss it.
        joined.attach(p.server, 0, "NetConnection", sizeof(NetConnection), alignof(NetConnection),
                      "NetConnectionJoined");
        p.join(42);
        p.frames(4);
        EXPECT_EQ(joined.rows.load(), 1u) << "the joined tag lasts one tick flush";
        const u64 entity = p.server.rt->conn_entities[0];
        ASSERT_NE(entity, 0u);
        const NetConnection* c =
            (const NetConnection*)ecs_get(p.server.simulated(), entity, p.server.rt->connection_id);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->connection, 0u);
        EXPECT_EQ(c->player_id, 42u);
        EXPECT_FALSE(ecs_has(p.server.simulated(), entity, p.server.rt->joined_id));
        // A view the game sets on the entity reaches the server's record of the connection.
        const NetView view = {{40.0f, 1.0f, 8.0f}, 96.0f};
        // Set through the simulated world like game code would do it; the frames that follow carry
        // the component into the connection record, where has_view and views_count show that it
        // was taken up.
        ecs_set(p.server.simulated(), entity, p.server.rt->view_id, &view);
        p.frames(2);
        const NetServerConnection* record = &p.server.rt->server->connections[0];
        EXPECT_EQ(record->has_view, 1u);
        EXPECT_EQ(record->view_position[0], 40.0f);
        EXPECT_EQ(record->view_radius, 96.0f);
        EXPECT_EQ(p.server.rt->server->views_count, 1u);
        // The last argument is the owner: 1 ties the ghost to the player on connection 0, and 0
        // leaves it without an owner. Only the first may be affected when that player leaves.
        const EcsEntity owned = p.server.spawn(0, 20.0f, 1);
        const EcsEntity free = p.server.spawn(0, 30.0f, 0);
        p.frames(4);
        GameProbe left;
        // Uses slot 1, since the joined probe still holds slot 0 and goes on counting through the
        // chained hook.
        left.attach(p.server, 1, "NetConnection", sizeof(NetConnection), alignof(NetConnection), "NetConnectionLeft");
        netcode_client_leave(p.client.rt, "bye");
        // Leaving is seen on both sides: the server destroys the connection entity, and the
        // client, though it left by its own wish, ends in the FAILED state.
        ASSERT_TRUE(run_until({&p.server, &p.client}, [&] {
            return !ecs_is_alive(p.server.simulated(), entity) && netcode_state(p.client.rt) == NETCODE_FAILED;
        }));
        p.frames(2);
        EXPECT_EQ(left.rows.load(), 1u) << "the left tag lasts one tick flush";
        EXPECT_EQ(p.server.rt->joined, 0u);
        EXPECT_EQ(ecs_is_alive(p.server.simulated(), owned), keep != 0) << "keep " << keep;
        EXPECT_TRUE(ecs_is_alive(p.server.simulated(), free));
        // Once the tagged tick is over the server must have cleared its notes about the departure,
        // so that a new player on record 0 starts without them.
        EXPECT_EQ(p.server.rt->conn_left[0], 0u);
        EXPECT_EQ(p.server.rt->left_pending, 0u);
    }
}

TEST(NetRuntimeEvents, join_line_players_count_only_below_the_lines_printed) {
    struct Case {
        u32 lines;
        u64 player;
        u32 counted;
    };
    const Case cases[] = {
        {3, NETCODE_LINE_PLAYER + 3, 0}, {4, NETCODE_LINE_PLAYER + 3, 1}, {4, NETCODE_HOST_PLAYER, 0},
        {4, (0xD1ull << 56) + 1, 0},     {1, NETCODE_LINE_PLAYER, 1},
    };
    Runtime r;
    ASSERT_TRUE(r.start(r.desc(NETCODE_SERVER)));
    for (const Case& c : cases) {
        // The state is set by hand and the join is reported directly, with no network. Resetting
        // line_players makes every row independent of the one before.
        r.rt->join_lines = c.lines;
        r.rt->line_players = 0;
        netcode_connection_joined(r.rt, 0, c.player);
        EXPECT_EQ(r.rt->line_players, c.counted) << std::hex << c.player;
        netcode_connection_left(r.rt, 0);
    }
    NetLinkStats stats;
    NetPlayerIdentity identity;
    // Index 99 lies outside the connections. The call still returns the caller's struct, with its
    // counters at zero, so its result can be read without a check.
    EXPECT_EQ(netcode_connection_stats(&stats, r.rt, 99)->counters[NET_LINK_SNAPSHOTS], 0u);
    EXPECT_EQ(netcode_connection_identity(r.rt, 0, &identity), 0u);
}

TEST(NetRuntimeCalls, rpcs_go_by_target_and_queue_only_for_records_in_use) {
    Pair p;
    p.start();
    p.join();
    NetcodeServer* s = p.server.rt->server;
    // A server-only runtime has no server to send to; a client-only one no connections.
    const u32 value = 5;
    netcode_rpc_send(p.server.rt, NETCODE_TO_SERVER, &k_note, &value);
    netcode_rpc_send(p.client.rt, 0, &k_note, &value);
    EXPECT_EQ(p.client.rt->client->rpc_queue.used, 0u);
    EXPECT_EQ(netcode_server_of(p.client.rt), nullptr);
    EXPECT_EQ(netcode_server_of(p.server.rt), s);
    // Records 1 and 2 opened, 1 closed again: a broadcast queues for 0 and 2 only.
    const u32 r1 = net_server_connection_open(s), r2 = net_server_connection_open(s);
    net_server_connection_close(s, r1);
    netcode_rpc_send(p.server.rt, NETCODE_TO_ALL, &k_note, &value);
    // Only the broadcast can have filled this queue: the earlier sends from the server had no
    // target that applies to it.
    EXPECT_GT(s->rpc->queues[0].used, 0u);
    EXPECT_EQ(s->rpc->queues[r1].used, 0u);
    EXPECT_EQ(s->rpc->queues[r2].used, s->rpc->queues[0].used);
    netcode_rpc_send(p.server.rt, 4, &k_note, &value);  // past max_connections: nothing
    // Records 1 and 2 have no client behind them. Both are closed again before any frame runs, so
    // the delivery below concerns record 0 alone.
    net_server_connection_close(s, r2);
    // The client's world gets an entity per call.
    u64 note = ecs_component_register(p.client.world, 4, 4, "NetRtNote");
    for (u32 i = 0; i < 3; i++) netcode_rpc_send(p.server.rt, 0, &k_note, &i);
    std::set<u64> seen;
    ASSERT_TRUE(run_until({&p.server, &p.client}, [&] {
        // The delivered list is sampled after each round and the entities gathered in a set, so
        // one seen in two rounds counts once. Four are expected: one from the broadcast and three
        // from the direct sends.
        NetRpcRegistry* reg = &p.client.rt->client->rpc;
        for (u32 i = 0; i < reg->delivered_count; i++) {
            if (ecs_has(p.client.world, reg->delivered[i], note)) seen.insert(reg->delivered[i]);
        }
        return seen.size() >= 4;
    }));
    EXPECT_EQ(seen.size(), 4u);
}

TEST(NetRuntimeCalls, a_codebook_cooked_from_a_recording_server_serves_a_new_server_and_client) {
    TestArena arena;
    std::string text;
    {
        // The recording pair lives in this block only, so it is gone before the second pair
        // starts. The text is kept outside and is all that passes from one to the other.
        Pair p;
        p.start([](NetcodeDesc* d) { d->codebook_record = 1; });
        std::vector<EcsEntity> ghosts;
        for (u32 i = 0; i < 24; i++) ghosts.push_back(p.server.spawn(i % 2, 5.0f * i));
        p.join();
        u32 n = 0;
        p.server.on_tick = [&](EcsWorld* w) {
            n++;
            // Types alternate with the index, so the even ghosts are those of type 0, whose first
            // component is the body read and written here.
            for (u32 i = 0; i < ghosts.size(); i += 2) {
                auto* b =
                    (net_server_test::SrvBody*)ecs_get(w, ghosts[i], p.server.rt->server->types[0].component_ids[0]);
                net_server_test::SrvBody moved = *b;
                // Each tick shifts the position by a quarter and stores a new counter, so the
                // recording sees changing values rather than ghosts at rest. The value is changed
                // in a copy and handed back whole through ecs_set.
                moved.p[0] += 0.25f;
                moved.n = n;
                ecs_set(w, ghosts[i], p.server.rt->server->types[0].component_ids[0], &moved);
            }
        };
        p.frames(200);
        StringBuilder sb = sb_create(1 << 16, arena.get());
        ASSERT_EQ(netcode_server_codebook_cook(netcode_server_of(p.server.rt), &sb, arena.arena), 1u);
        text.assign(sb_cstr(&sb), sb_len(&sb));
    }
    u32 size = 0;
    // Takes the cooked text through the asset's own type into the binary form the descriptor
    // expects. The blob sits in the test's arena, declared first, so it outlives both runtimes
    // that point to it.
    const NetCodebookAsset* book = (const NetCodebookAsset*)qvtext_cook_blob(
        String{text.data(), (u32)text.size()}, &net_codebook_asset_type, &size, arena.get());
    ASSERT_NE(book, nullptr);
    Pair p;
    p.start([&](NetcodeDesc* d) {
        d->codebook = book;
        d->codebook_size = size;
    });
    EXPECT_NE(p.server.rt->server->codes.codebook_hash, 0u);
    std::vector<EcsEntity> ghosts;
    for (u32 i = 0; i < 8; i++) ghosts.push_back(p.server.spawn(0, 6.0f * i));
    // The join is written out instead of calling join(), because the client's descriptor needs the
    // codebook before the client starts.
    p.ticket = p.server.ticket(3);
    NetcodeDesc cd = p.client.desc(NETCODE_CLIENT);
    cd.client.ticket = p.ticket.data();
    cd.client.ticket_len = (u32)p.ticket.size();
    cd.codebook = book;
    cd.codebook_size = size;
    ASSERT_TRUE(p.client.start(cd));
    ASSERT_TRUE(run_until({&p.server, &p.client}, [&] {
        NetcodeClient* c = netcode_client(p.client.rt);
        for (EcsEntity e : ghosts) {
            // A ghost has id 0 until the server has numbered it, so a zero id means keep waiting;
            // after that the client must report that it holds the ghost.
            const NetGhost* g = (const NetGhost*)ecs_get(p.server.simulated(), e, p.server.rt->server->ghost_component);
            if (!g->id || netcode_client_ghost_info(c, g->id, nullptr) != 1) return false;
        }
        return true;
    }));
    // Equal hashes show that both sides ended up with the same codes, which decoding the server's
    // snapshots depends on.
    EXPECT_EQ(net_codes_hash(&p.client.rt->client->codes), net_codes_hash(&p.server.rt->server->codes));
}

TEST(NetRuntimeStats, the_counters_add_up_to_the_traffic_that_was_sent) {
    Pair p;
    p.start();
    for (u32 i = 0; i < 6; i++) p.server.spawn(0, 6.0f * i);
    p.join();
    for (u32 i = 0; i < 5; i++) netcode_rpc_send(p.server.rt, 0, &k_note, &i);
    p.frames(60);
    // Stop the server's ticks and let the client take in what is on its way.
    NetcodeStats server, client;
    // The time step of 0 at the end of this call keeps the server from ticking, so its snapshot
    // count stands still while the client catches up. With time running the two numbers would
    // chase each other.
    EXPECT_TRUE(run_until(
        {&p.server, &p.client},
        [&] {
            netcode_stats(&server, p.server.rt);
            netcode_stats(&client, p.client.rt);
            return client.client[NET_CLIENT_SNAPSHOTS] == server.link.counters[NET_LINK_SNAPSHOTS];
        },
        0));
    netcode_stats(&server, p.server.rt);
    netcode_stats(&client, p.client.rt);
    EXPECT_EQ(server.state, (u32)NETCODE_RUNNING);
    EXPECT_EQ(server.joined, 1u);
    EXPECT_EQ(server.tick, p.server.rt->tick);
    NetLinkStats one;
    netcode_connection_stats(&one, p.server.rt, 0);
    // With a single connection the server's totals must equal that connection's own counters.
    // NET_LINK_SERVER_FULL is left out of the comparison.
    for (u32 k = 0; k < NET_LINK_COUNTERS; k++) {
        if (k != NET_LINK_SERVER_FULL) {
            EXPECT_EQ(server.link.counters[k], one.counters[k]) << k;
        }
    }
    const u64 sent = server.link.counters[NET_LINK_SNAPSHOTS];
    EXPECT_GT(sent, 30u);
    EXPECT_EQ(client.client[NET_CLIENT_SNAPSHOTS], sent) << "loopback UDP loses nothing";
    EXPECT_EQ(client.client_link[NET_CLIENT_LINK_MESSAGES], sent);
    EXPECT_EQ(client.client_link[NET_CLIENT_LINK_MESSAGE_BYTES], server.link.counters[NET_LINK_SNAPSHOT_BYTES]);
    EXPECT_GE(server.link.counters[NET_LINK_RPCS], 1u);
    EXPECT_EQ(client.state, (u32)NETCODE_RUNNING);
    EXPECT_GT(client.predict[NET_PREDICT_FRAMES], 0u);
    EXPECT_EQ(server.predict[NET_PREDICT_FRAMES], 0u);
    EXPECT_GT(client.session.srtt_us, 0u);
    EXPECT_EQ(server.endpoint_traffic[0], 1u);
    NetcodeLinkSummary summary;
    netcode_link_summary(&summary, p.server.rt);
    EXPECT_EQ(summary.count, 1u);
    EXPECT_GT(summary.cwnd_median, 0u);
    // One link makes one sample, so the tenth percentile and the median are the same value.
    EXPECT_EQ(summary.cwnd_p10, summary.cwnd_median);
    // Looks the row up by the endpoint and session it was stored with and must get index 0 back;
    // the unknown session below yields -1.
    EXPECT_EQ(
        netcode_link_row(p.server.rt->link, p.server.rt->link->rows[0].endpoint, p.server.rt->link->rows[0].session),
        0);
    EXPECT_EQ(netcode_link_row(p.server.rt->link, 0, 0xFFFF), -1);
    EXPECT_EQ(netcode_server_conn_ready(p.server.rt->server, 0), 1u);
    EXPECT_EQ(netcode_server_conn_ready(p.server.rt->server, 1), 0u);
    // The components each side replicates: the body once, and NetGhost.
    NetcodeComponentEntry entries[4];
    EXPECT_EQ(netcode_world_components(p.server.rt, 1, entries, 4), 2u);
    EXPECT_STREQ(entries[0].name, "NetSrvBody");
    EXPECT_STREQ(entries[1].name, "NetGhost");
    EXPECT_EQ(entries[1].side, 1u);
    EXPECT_EQ(netcode_world_components(p.server.rt, 0, entries, 4), 0u);
    // The buffer has room for one entry but the result is still 2: the call returns how many
    // components there are, not how many it wrote.
    EXPECT_EQ(netcode_world_components(p.client.rt, 0, entries, 1), 2u);
    EXPECT_EQ(entries[0].side, 1u);
    // Identities and per-connection figures, and none of them on a client runtime.
    NetPlayerIdentity identity;
    netcode_server_set_identity(p.server.rt->server, 0, "player-7", "Seven");
    ASSERT_EQ(netcode_connection_identity(p.server.rt, 0, &identity), 1u);
    EXPECT_EQ(std::string((const char*)identity.id, identity.id_length), "player-7");
    EXPECT_EQ(std::string((const char*)identity.name, identity.name_length), "Seven");
    EXPECT_EQ(netcode_connection_identity(p.client.rt, 0, &identity), 0u);
    NetLinkStats none;
    netcode_connection_stats(&none, p.client.rt, 0);
    for (u64 v : none.counters) EXPECT_EQ(v, 0u);
    EXPECT_EQ(netcode_host_player(p.server.rt), -1);
    // The reason given here travels to the client, which fails and reports it word for word as its
    // error. Both sides need further frames for that.
    netcode_disconnect(p.server.rt, 0, "kicked for a test");
    ASSERT_TRUE(run_until({&p.server, &p.client}, [&] { return netcode_state(p.client.rt) == NETCODE_FAILED; }));
    EXPECT_STREQ(netcode_error(p.client.rt), "kicked for a test");
}

}  // namespace

namespace {

// The hex ticket of join line n in what the server printed, or "".
std::string line_ticket(const std::string& printed, u32 n) {
    const std::string head = "netcode: join " + std::to_string(n) + ": ";
    const size_t at = printed.find(head);
    // A missing line is a normal answer, since the test below also checks that certain lines were
    // not printed.
    if (at == std::string::npos) return "";
    const size_t join = printed.find(" --join ", at);
    const size_t end = printed.find('\n', join);
    // The marker " --join " is 8 characters long, so the ticket starts 8 after it and runs to the
    // end of the line.
    return printed.substr(join + 8, end - join - 8);
}

TEST(NetRuntimeJoinLines, a_server_keeps_four_lines_ahead_of_the_players_who_joined_by_one) {
    Runtime server;
    NetcodeDesc d = server.desc(NETCODE_SERVER);
    const char* argv[1] = {"game"};
    d.argc = 1;
    d.argv = argv;
    d.server.desc.max_connections = 16;
    ASSERT_TRUE(server.start(d));
    // Capturing starts before the frames that bring the server up, because the lines are printed
    // during them.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(run_until({&server}, [&] { return server.rt->join_lines == 4; }));
    server.frame();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(server.rt->join_lines, 4u);
    EXPECT_TRUE(line_ticket(printed, 4).empty());
    // A player joins by line 2: line 4 follows.
    const std::string hex = line_ticket(printed, 2);
    u8 ticket[NET_TICKET_MAX_BYTES];
    NetcodeTicket parsed;
    const u32 length = netcode_ticket_from_hex(hex.c_str(), ticket, sizeof ticket, &parsed);
    ASSERT_GT(length, 0u) << printed;
    Runtime client;
    NetcodeDesc cd = client.desc(NETCODE_CLIENT);
    cd.client.ticket = ticket;
    cd.client.ticket_len = length;
    ASSERT_TRUE(client.start(cd));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(run_until({&server, &client}, [&] { return server.rt->join_lines == 5; }));
    printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(server.rt->conn_players[0], NETCODE_LINE_PLAYER + 2);
    EXPECT_EQ(server.rt->line_players, 1u);
    EXPECT_FALSE(line_ticket(printed, 4).empty());
    EXPECT_TRUE(line_ticket(printed, 3).empty()) << "a line is printed once";
}

}  // namespace
