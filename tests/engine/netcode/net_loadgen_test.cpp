// The load generator: headless players against a server runtime over loopback UDP (connecting,
// owning and seeing ghosts, inputs reaching the server's ghosts, the link's refusal counters quiet),
// its second snapshot reader against the client's on the same snapshots with and without chunks,
// the seen-ghost store's edge cases, malformed snapshots, command packets read back by the
// server's own readers, the input view's order, and the descriptor's assertions.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "engine/netcode/net_block.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_ticket.h"
#include "lib/lane_test_util.h"
#include "lib/net/net_sim.h"
#include "net_client_world.h"
#include "net_loadgen_types.h"
#include "net_runtime_rig.h"
#include "os/os_time.h"

using namespace net_loadgen_test;

namespace {

// What the bots' input callback saw: calls, calls that knew the own ghost, views out of order.
struct InputLog {
    std::atomic<u32> calls{0}, with_own{0}, unordered{0};
};

// The input pattern: the axis names the tick and the player, the buttons cycle with both.
BotInput pattern(u32 tick, u32 player) {
    return {tick * 3 + player, (tick + player) & 15};
}

f32 distance2(const NetLoadgenView* a, const NetLoadgenView* b) {
    const f32 dx = a->x - b->x, dy = a->y - b->y, dz = a->z - b->z;
    return dx * dx + dy * dy + dz * dz;
}

void bot_input(void* user, const NetLoadgenInputContext* c, void* out) {
    InputLog* log = (InputLog*)user;
    log->calls++;
    if (c->own) log->with_own++;
    for (u32 k = 1; c->own && k < c->view_count; k++) {
        const NetLoadgenView* v = c->views;
        if (v[k].has_position && v[k - 1].has_position && distance2(c->own, &v[k]) < distance2(c->own, &v[k - 1]))
            log->unordered++;
    }
    *(BotInput*)out = pattern(c->tick, c->player);
}

// A server runtime on 127.0.0.1 that gives every joined player one Bot ghost, and a load
// generator of `players` against it stepped on two lanes once per server tick.
struct Bots {
    net_runtime_test::Runtime server;
    Arena* arena = arena_create_raw(QV_GB(1), 0);
    Allocator alloc;
    NetEndpointDesc net = {};
    NetLoadgen* g = nullptr;
    InputLog inputs;
    std::vector<u64> spawned_for;
    u32 stepped = 0;
    u64 last_ns = 0;
    static constexpr u64 k_first = 1000;

    Bots() { arena_allocator(&alloc, arena); }
    ~Bots() {
        net_loadgen_destroy(g);
        netcode_shutdown(server.rt);
        server.rt = nullptr;
        arena_destroy(arena);
    }
    bool start(const char* preset, u32 players, u32 sight, u32 interval, u32 udp_carrier) {
        NetcodeDesc d = server.desc(NETCODE_SERVER);
        d.registry = &k_bot_registry;
        d.server.desc.max_connections = players + 4;
        d.server.token_key = k_key;
        u32 index = 0;
        if (net_sim_profile_by_name(preset, &index) != 1) return false;
        d.sim = *net_sim_profile((i32)index);
        if (!server.start(d)) return false;
        if (!net_runtime_test::run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }))
            return false;
        spawned_for.assign(server.rt->max_connections, 0);
        // The server's port and certificate pin, as a ticket carries them.
        std::vector<u8> ticket = server.ticket(1);
        NetcodeTicket t;
        if (ticket.empty() || !netcode_ticket_parse(ticket.data(), (u32)ticket.size(), &t)) return false;
        net_endpoint_desc_default(&net);
        net.quic.tls.pin_count = t.fingerprint_count;
        memcpy(net.quic.tls.pins, t.fingerprints, 32ull * t.fingerprint_count);
        net.token_app_id = t.protocol_id;
        net.send_rate = 98304;
        net.send_interval_us = server.rt->tick_us;
        NetLoadgenDesc ld = {};
        ld.players = players;
        ld.first_client_id = k_first;
        os_net_address_parse("127.0.0.1", (u16)t.udp_port, &ld.server_address);
        ld.net = &net;
        ld.key = k_key;
        ld.protocol = t.protocol_id;
        ld.unix_time = netcode_unix_seconds();
        ld.token_expiry = ld.unix_time + 3600;
        ld.schema_hash = netcode_schema_hash(&k_bot_registry);
        ld.channel = (u8)server.rt->channel;
        ld.input_interval = interval;
        ld.lanes = net_runtime_test::k_lanes;
        ld.registry = &k_bot_registry;
        ld.input_callback = bot_input;
        ld.input_user_data = &inputs;
        ld.sight = sight;
        ld.use_udp_carrier = udp_carrier;
        g = net_loadgen_create(&ld, &alloc);
        lane_test::run_lanes(net_runtime_test::k_lanes, [&](u32) { net_loadgen_open(g, net_now_us()); });
        return true;
    }
    // The server's clock follows the wall clock, as a deployed server's does, so that the players'
    // round trips and the ticks they lead by agree.
    void frame() {
        u64 now = os_now_ns();
        if (last_ns && now - last_ns < 4000000) {
            os_sleep_us((4000000 - (now - last_ns)) / 1000);
            now = os_now_ns();
        }
        const f32 dt = last_ns ? (f32)((now - last_ns) / 1e9) : net_runtime_test::k_dt;
        last_ns = now;
        server.frame(dt < 0.1f ? dt : 0.1f);
        NetcodeRuntime* rt = server.rt;
        for (u32 row = 0; row < rt->max_connections; row++) {
            const u64 e = rt->conn_entities[row];
            if (!e || spawned_for[row] == e) continue;
            server.spawn(0, 4.0f * row, row + 1);
            spawned_for[row] = e;
        }
        if (!stepped) stepped = net_tick_sub(rt->tick, 1);
        while (rt->tick && stepped != rt->tick) {
            const u32 tick = stepped = net_tick_add(stepped, 1);
            lane_test::run_lanes(net_runtime_test::k_lanes, [&](u32) { net_loadgen_step(g, net_now_us(), tick); });
        }
    }
    NetLoadgenStats stats() {
        NetLoadgenStats s;
        return *net_loadgen_stats(&s, g);
    }
    bool run_until(const std::function<bool()>& done) {
        const u64 deadline = os_now_ns() + 60000000000ull;
        while (os_now_ns() < deadline) {
            frame();
            if (done()) return true;
        }
        return false;
    }
};

TEST(NetLoadgenUdp, players_connect_own_their_ghosts_and_their_inputs_reach_the_server) {
    struct Case {
        const char* preset;
        u32 sight, interval, udp_carrier;
    } cases[] = {
        {"none", 4, 1, 0},   // QUIC, the sight decoder, an input every tick
        {"loss5", 4, 1, 1},  // the UDP carrier through 5 % loss: the redundant inputs fill the gaps
        {"none", 0, 3, 1},   // the own-ghost scan, an input every third tick
    };
    const u32 players = 32;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.preset << " sight " << c.sight << " interval " << c.interval);
        Bots b;
        ASSERT_TRUE(b.start(c.preset, players, c.sight, c.interval, c.udp_carrier));
        ASSERT_TRUE(b.run_until([&] {
            NetLoadgenStats s = b.stats();
            return s.connected == players && s.own_ghost == players && s.receiving == players;
        })) << "connected " << b.stats().connected << " own " << b.stats().own_ghost;
        const u32 start = b.stepped;
        const u64 packets = b.stats().input_packets;
        while (net_tick_distance(b.stepped, start) < 90) b.frame();
        NetLoadgenStats s = b.stats();
        const u64 sent = s.input_packets - packets;
        const u32 ticks = (u32)net_tick_distance(b.stepped, start);
        EXPECT_GE(sent, (u64)players * (ticks / c.interval - 3)) << "every player sends on its ticks";
        EXPECT_LE(sent, (u64)players * (ticks / c.interval + 2));
        EXPECT_EQ(s.connected, players);
        EXPECT_EQ(s.own_ghost, players);
        EXPECT_EQ(s.receiving, players);
        EXPECT_EQ(s.open_failures, 0u);
        EXPECT_EQ(s.silent, 0u);
        EXPECT_EQ(s.malformed, 0u);
        if (!strcmp(c.preset, "none"))
            EXPECT_EQ(s.resyncs, 0u);
        else
            EXPECT_LE(s.resyncs, players);
        EXPECT_EQ(s.session_states[NET_SESSION_OPEN], players);
        EXPECT_GE(s.connects, (u64)players);
        if (c.sight) {
            EXPECT_GE(s.seen, players * 2) << "every player keeps its own ghost and others";
            EXPECT_LE(s.seen, players * (c.sight + 1));
            EXPECT_GT(b.inputs.with_own.load(), 0u);
            EXPECT_EQ(b.inputs.unordered.load(), 0u) << "views come nearest first";
        }
        NetcodeStats st;
        netcode_stats(&st, b.server.rt);
        for (u32 k = NET_LINK_CLOSED_MALFORMED; k <= NET_LINK_SERVER_FULL; k++) EXPECT_EQ(st.link.counters[k], 0u) << k;
        // Inputs: every tick the server holds for a player's ghost carries that player's pattern of
        // that tick, or of an earlier one that arrived late (the server files those at its first open
        // tick).
        const NetcodeServer* server = b.server.rt->server;
        u32 short_rings = 0, wrong = 0, exact = 0, stored_least = 64, stored_most = 0;
        for (u32 i = 0; i < players; i++) {
            const u32 id = b.g->players[i].own_ghost;
            const u32* ring = id ? net_ghost_input_ring(server, id) : nullptr;
            if (!ring) {
                short_rings++;
                continue;
            }
            u32 newest = 0, stored = 0;
            for (u32 slot = 0; slot < 64; slot++) {
                if (ring[slot] && (!newest || net_tick_distance(ring[slot], newest) > 0)) newest = ring[slot];
            }
            for (u32 slot = 0; slot < 64; slot++) {
                const u32 tick = ring[slot];
                if (!tick) continue;
                stored += net_tick_distance(newest, tick) < 64;  // slots of older ticks are stale
                const u32* words = ring + 64 + 2 * slot;
                const u32 from = (words[0] - i) / 3;
                const BotInput want = pattern(from, i);
                const i32 late = net_tick_distance(tick, from);
                wrong += words[0] != want.axis || words[1] != want.buttons || late < 0 || late > 16;
                exact += late == 0;
            }
            stored_least = stored < stored_least ? stored : stored_least;
            stored_most = stored > stored_most ? stored : stored_most;
        }
        EXPECT_EQ(short_rings, 0u);
        EXPECT_EQ(wrong, 0u);
        EXPECT_GT(exact, players * 4) << "inputs mostly arrive for their own ticks";
        if (c.interval == 3) {
            EXPECT_LE(stored_most, 48u) << "a packet goes every third tick";
        } else if (!strcmp(c.preset, "none")) {
            EXPECT_GE(stored_least, 48u) << "an input for every tick";
        }
        EXPECT_GE(stored_least, 8u);
    }
}

}  // namespace
