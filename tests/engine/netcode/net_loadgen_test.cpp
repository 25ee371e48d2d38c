// The load generator: headless players against a server runtime over loopback UDP (connecting,
// owning and seeing ghosts, inputs reaching the server's ghosts, the link's refusal counters quiet),
// its second snapshot reader against the client's on the same snapshots with and without chunks,
// the seen-ghost store's edge cases, malformed snapshots, command packets read back by the
// server's own readers, the input view's order, and the descriptor's assertions.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <bit>
#include <vector>

#include "engine/netcode/net_block.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_ticket.h"
#include "lib/data/fuzz_mutate.h"
#include "lib/quic/quic_tls_test_util.h"
#include "lib/rng.h"
#include "lib/lane_test_util.h"
#include "lib/net/net_sim.h"
#include "net_client_world.h"
#include "net_loadgen_types.h"
#include "net_runtime_rig.h"
#include "support/test_log_capture.h"
#include "os/os_file.h"
#include "os/os_time.h"

using namespace net_loadgen_test;

int net_loadgen_fuzz_one(const uint8_t* data, size_t size);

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
        if (&c != &cases[0]) continue;
        // A player that leaves waits its ticks out, then joins again with a new token and ghost.
        const u64 connects = s.connects;
        net_loadgen_leave(b.g, 5, 3);
        NetLoadgenStats left = b.stats();
        EXPECT_EQ(left.leaves, 1u);
        EXPECT_EQ(left.waiting_rejoin, 1u);
        EXPECT_EQ(left.connected, players - 1);
        ASSERT_TRUE(b.run_until([&] {
            NetLoadgenStats n = b.stats();
            return n.waiting_rejoin == 0 && n.connected == players && n.own_ghost == players;
        }));
        EXPECT_EQ(b.stats().connects, connects + 1);
        EXPECT_EQ(b.stats().reconnects, s.reconnects) << "a leave is no disconnect";
    }
}

TEST(NetLoadgenUdp, the_socket_limit_is_raised_and_the_players_it_allows_leave_room_for_what_is_open) {
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    NetUdpSocket udp[5] = {};
    NetSocket socket;
    OsNetSocketDesc sd = {};
    os_net_address_parse("127.0.0.1", 0, &sd.local);
    ASSERT_EQ(net_udp_socket_open(&udp[0], &sd, &alloc, &socket), 1);  // what the first socket sets up
    const u32 allowed = net_loadgen_raise_socket_limit();
    const u32 limit = os_open_files_raise();
    const u32 open = os_open_files_count();
    ASSERT_GT(open, 0u);
    EXPECT_EQ(allowed, limit - open - 64) << "what is open and a reserve stay out of the players' share";
    // Every further player's socket is one descriptor.
    for (u32 i = 1; i < 5; i++) ASSERT_EQ(net_udp_socket_open(&udp[i], &sd, &alloc, &socket), 1);
    EXPECT_EQ(os_open_files_count(), open + 4);
    EXPECT_EQ(net_loadgen_raise_socket_limit(), allowed - 4);
    for (NetUdpSocket& u : udp) net_udp_socket_close(&u);
    arena_destroy(arena);
}

// ---- The second reader against the client's ----

// A server with one ready connection viewing the middle of the play space, a netcode client fed
// its snapshots directly (its command packets going back to the server), and two load generators
// reading the same bytes: one with a sight wide enough for every ghost, one with none.
struct SameSnapshots {
    net_server_test::ServerWorld w;
    net_client_test::Client client;
    Offline seeing{64};
    Offline scanning{0};
    u32 row = 0;
    u32 tick = 0;
    u32 refused = 0;  // snapshots the sight decoder did not apply
    std::vector<u8> last;  // the last snapshot written
    std::vector<EcsEntity> ghosts;
    explicit SameSnapshots(f32 chunk)
        : w(1024,
            [chunk](NetcodeServerDesc* d) {
                d->registry = &k_bot_registry;
                d->chunk_size = chunk;
            }),
          client(&k_bot_registry, 1024) {
        row = net_server_connection_open(w.server);
        w.server->connections[row].hello_seen = w.server->connections[row].ready = 1;
        const f32 eye[3] = {128, 0, 128};
        netcode_server_set_view(w.server, row, eye, 64);
    }
    EcsEntity spawn(u32 type, f32 x, f32 z, u32 owner) {
        EcsEntity e = w.spawn(type, x, z);
        NetGhost g = *w.ghost_of(e);
        g.owner = owner;
        ecs_set(w.world, e, w.ghost, &g);
        ghosts.push_back(e);
        return e;
    }
    void frame(Pcg32* rng, u32 move = 1) {
        tick++;
        for (EcsEntity e : ghosts) {
            if (move && ecs_is_alive(w.world, e) && pcg32_range_u32(rng, 0, 3) == 0)
                w.move(e, pcg32_range_f32(rng, -0.5f, 0.5f), tick);
        }
        w.step(tick);
        std::vector<u8> m(9600);
        m.resize(net_server_snapshot_write(w.server, row, m.data(), (u32)m.size()));
        last = m;
        if (!m.empty()) {
            net_client_receive(client.c, m.data(), (u32)m.size());
            refused += !seeing.decode(m.data(), (u32)m.size());
            net_loadgen_scan_snapshot(scanning.g, scanning.p(), m.data(), (u32)m.size());
        }
        netcode_client_update(client.c, 1.0f / 60, 1000000ull + 16667ull * tick);
        u8 p[1200];
        const u32 n = net_command_packet_write(client.c, p, sizeof p);
        if (n) net_server_receive(w.server, row, p, n);
    }
    // Ghosts the two readers hold differently: presence, identity or newest state words.
    u32 differences() {
        u32 wrong = 0, held = 0;
        const NetcodeClient* c = client.c;
        for (u32 id = 1; id <= c->max_ghosts; id++) {
            const NetClientSlot* slot = &c->slots[id];
            const NetLoadgenSeen* e = net_loadgen_seen_find(seeing.p(), id);
            if (!slot->in_use) {
                wrong += e != nullptr;
                continue;
            }
            held++;
            const u32 n = c->types[slot->type].value_count;
            wrong += !e || e->type != slot->type || e->spawn_tick != slot->spawn_tick || e->owned != slot->owned ||
                     !slot->fill || !e->count ||
                     memcmp(slot->values + (u64)slot->head * n, e->states + (u64)e->head * seeing.g->max_values,
                            4ull * n) != 0;
        }
        return wrong + (held != seeing.p()->seen_count);
    }
};

TEST(NetLoadgenDecode, reads_the_same_ghosts_own_ghost_and_positions_as_the_client_with_and_without_chunks) {
    for (f32 chunk : {0.0f, 16.0f}) {
        SCOPED_TRACE(testing::Message() << "chunk size " << chunk);
        SameSnapshots bed(chunk);
        Pcg32 rng;
        pcg32_seed(&rng, 141, 7);
        for (u32 i = 0; i < 30; i++)
            bed.spawn(i % 3 == 2, pcg32_range_f32(&rng, 80, 176), pcg32_range_f32(&rng, 80, 176), 0);
        const EcsEntity own = bed.spawn(0, 128, 128, bed.row + 1);
        u32 frames_differing = 0;
        for (u32 f = 0; f < 60; f++) {
            if (f == 20) {  // removals: two ghosts go, two new ones come
                ecs_entity_destroy(bed.w.world, bed.ghosts[3], "test");
                ecs_entity_destroy(bed.w.world, bed.ghosts[4], "test");
                bed.spawn(0, 100, 100, 0);
                bed.spawn(1, 150, 150, 0);
            }
            bed.frame(&rng);
            frames_differing += bed.client.c->acked_tick == bed.tick && bed.differences() != 0;
        }
        for (u32 f = 0; f < 10; f++) bed.frame(&rng, 0);  // the last moves reach both
        EXPECT_EQ(bed.refused, 0u);
        EXPECT_EQ(frames_differing, 0u);
        EXPECT_EQ(bed.differences(), 0u);
        EXPECT_EQ(bed.seeing.p()->seen_count, 31u);
        if (chunk > 0) {
            EXPECT_GT(bed.w.server->connections[bed.row].chunk_count, 0u) << "chunk groups were sent";
        }
        // The own ghost: the one the server gave this connection, in both readers as in the client.
        const u32 own_id = bed.w.ghost_of(own)->id;
        ASSERT_EQ(bed.client.c->owned_count, 1u);
        EXPECT_EQ(bed.client.c->owned[0].id, own_id);
        EXPECT_EQ(bed.seeing.p()->own_ghost, own_id);
        EXPECT_EQ(bed.scanning.p()->own_ghost, own_id);
        EXPECT_EQ(bed.seeing.p()->own_spawn_tick, bed.w.ghost_of(own)->spawn_tick);
        // Positions the input view shows are the server's.
        u32 positioned = 0;
        for (EcsEntity e : bed.ghosts) {
            if (!ecs_is_alive(bed.w.world, e)) continue;
            const NetGhost* g = bed.w.ghost_of(e);
            const NetLoadgenSeen* seen = net_loadgen_seen_find(bed.seeing.p(), g->id);
            ASSERT_NE(seen, nullptr);
            NetLoadgenView v;
            net_loadgen_view_entry(&v, bed.seeing.g, bed.seeing.lane(), seen);
            EXPECT_EQ(v.has_position, g->type == 0u);
            if (!v.has_position) continue;
            const net_server_test::SrvBody* body = (const net_server_test::SrvBody*)ecs_get(bed.w.world, e, bed.w.body);
            positioned += v.x == body->p[0] && v.y == body->p[1] && v.z == body->p[2];
        }
        EXPECT_EQ(positioned, 20u);
    }
}

// ---- Crafted snapshots: the store's edge cases and malformed messages ----

// A snapshot (or block) written field by field; payloads are spawn records and values coded
// against no baseline by the real ghost coder.
struct Crafted {
    u8 buffer[2048];
    BitWriter w;
    u32 tick;
    Crafted(u32 at, u8 epoch = 0, u32 resync = 0, u8 first = 1) : tick(at) {
        bit_writer_init(&w, buffer, sizeof buffer);
        bit_writer_write(&w, first, 8);
        bit_writer_write(&w, at, 32);
        bit_writer_write(&w, epoch, 8);
        bit_writer_write(&w, 0, 1);
        bit_writer_write(&w, resync, 1);
        net_write_v1(&w, 0);  // scenes
    }
    Crafted& removals(std::vector<u32> ids) {
        net_write_v1(&w, (u32)ids.size());
        u32 previous = 0;
        for (u32 id : ids) net_write_v1(&w, id - previous - 1), previous = id;
        return *this;
    }
    Crafted& chunk_removals(std::vector<std::pair<u32, u32>> pairs) {  // (id, spawn tick)
        net_write_v1(&w, (u32)pairs.size());
        u32 previous = 0;
        for (auto [id, spawn] : pairs) {
            net_write_v1(&w, id - previous);
            net_write_v1(&w, (u32)net_tick_distance(tick, spawn));
            previous = id;
        }
        return *this;
    }
    Crafted& count(u32 n) {
        bit_writer_write(&w, n, 16);
        return *this;
    }
    Crafted& group(u32 n, u32 kind = 0) {
        bit_writer_write(&w, kind, 1);
        for (u32 k = 0; k < 3; k++) net_write_v1(&w, 0);
        net_write_v1(&w, n);
        return *this;
    }
    // One entry without baselines: gap, length, spawn record, the type's words against zeros.
    Crafted& spawn(const NetLoadgen* g, u32 gap, u32 type, u32 spawn_tick, u32 owner, u32 value) {
        const u32 words[4] = {value, value + 1, value + 2, value + 3};
        return spawn_words(g, gap, type, spawn_tick, owner, words);
    }
    Crafted& spawn_words(const NetLoadgen* g, u32 gap, u32 type, u32 spawn_tick, u32 owner, const u32 values[4]) {
        u8 bytes[256];
        BitWriter p;
        bit_writer_init(&p, bytes, sizeof bytes);
        net_write_v1(&p, type);
        net_write_v1(&p, (u32)net_tick_distance(tick, spawn_tick));
        bit_writer_write(&p, owner, 1);
        const NetGhostType* t = &g->ghost_types[type];
        u32 words[8] = {values[0], values[1], values[2], values[3], 0, 0, 0, 0};
        u32 scratch[30];
        const NetBaselineWeights none = {};
        net_ghost_encode(t, net_ghost_audience(t, owner), words, &none, &p, scratch);
        const u32 bits = bit_writer_bits(&p);
        bit_writer_flush(&p);
        net_write_v1(&w, gap);
        net_write_v1(&w, bits);
        net_bits_copy(&w, bytes, bits);
        return *this;
    }
    std::vector<u8> done() {
        const u32 n = bit_writer_flush(&w);
        return std::vector<u8>(buffer, buffer + n);
    }
};

u32 feed(Offline& o, const std::vector<u8>& m) {
    return o.decode(m.data(), (u32)m.size());
}

TEST(NetLoadgenDecode, the_store_keeps_its_own_ghost_first_replaces_newer_spawns_and_rings_32_states) {
    Offline o(2);
    const NetLoadgen* g = o.g;
    // Two other ghosts fill the sight; the own ghost still finds the last place, a fourth is skipped.
    EXPECT_EQ(feed(o, Crafted(10).removals({}).chunk_removals({}).count(2).group(2).spawn(g, 1, 1, 9, 0, 5)
                           .spawn(g, 0, 1, 9, 0, 6).done()), 1u);
    EXPECT_EQ(feed(o, Crafted(11).removals({}).chunk_removals({}).count(2).group(2).spawn(g, 0, 1, 9, 0, 7)
                           .spawn(g, 2, 0, 11, 1, 8).done()), 1u);
    EXPECT_EQ(o.p()->seen_count, 3u);
    EXPECT_EQ(net_loadgen_seen_find(o.p(), 1), nullptr) << "a fourth ghost does not fit";
    EXPECT_EQ(o.p()->own_ghost, 4u);
    EXPECT_EQ(o.p()->own_spawn_tick, 11u);
    // A chunk removal of another incarnation leaves the entry; the right one removes it.
    EXPECT_EQ(feed(o, Crafted(12).removals({}).chunk_removals({{2, 8}}).count(0).done()), 1u);
    EXPECT_NE(net_loadgen_seen_find(o.p(), 2), nullptr);
    EXPECT_EQ(feed(o, Crafted(13).removals({}).chunk_removals({{2, 9}}).count(0).done()), 1u);
    EXPECT_EQ(net_loadgen_seen_find(o.p(), 2), nullptr);
    EXPECT_EQ(o.p()->seen_count, 2u);
    // A spawn record with a newer spawn tick replaces the ghost of its index; an older one fails.
    EXPECT_EQ(feed(o, Crafted(14).removals({}).chunk_removals({}).count(1).group(1).spawn(g, 2, 1, 14, 0, 9).done()),
              1u);
    EXPECT_EQ(net_loadgen_seen_find(o.p(), 3)->spawn_tick, 14u);
    EXPECT_EQ(feed(o, Crafted(15).removals({}).chunk_removals({}).count(1).group(1).spawn(g, 2, 1, 12, 0, 9).done()),
              0u);
    // The removal of the own ghost clears own_ghost and its entry.
    EXPECT_EQ(feed(o, Crafted(16).removals({4}).chunk_removals({}).count(0).done()), 1u);
    EXPECT_EQ(o.p()->own_ghost, 0u);
    EXPECT_EQ(net_loadgen_seen_find(o.p(), 4), nullptr);
    // 33 states of one ghost: the ring holds the newest 32.
    for (u32 t = 20; t < 53; t++)
        ASSERT_EQ(feed(o, Crafted(t).removals({}).chunk_removals({}).count(1).group(1).spawn(g, 2, 1, 14, 0, t)
                               .done()),
                  1u);
    const NetLoadgenSeen* e = net_loadgen_seen_find(o.p(), 3);
    EXPECT_EQ(e->count, 32u);
    EXPECT_EQ(net_loadgen_state_at(g, e, 20, 0), nullptr);
    ASSERT_NE(net_loadgen_state_at(g, e, 21, 0), nullptr);
    EXPECT_EQ(net_loadgen_state_at(g, e, 21, 0)[0], 21u);
    EXPECT_EQ(net_loadgen_state_at(g, e, 1000, 1)[0], 52u) << "the newest not newer than the tick";
    // A block carrying a ghost's state of a tick it already has fails; so does the same tick twice.
    EXPECT_EQ(feed(o, Crafted(52, 0, 0, 8).removals({}).chunk_removals({}).count(1).group(1).spawn(g, 2, 1, 14, 0, 1)
                           .done()),
              0u);
    // A resync forgets everything and raises the epoch byte, 255 wrapping to 0.
    o.p()->epoch = 255;
    net_loadgen_resync_player(o.p());
    EXPECT_EQ(o.p()->epoch, 0u);
    EXPECT_EQ(o.p()->seen_count, 0u);
    EXPECT_EQ(o.p()->resync_requested, 1u);
    EXPECT_EQ(o.p()->resyncs, 1u);
    EXPECT_EQ(net_loadgen_message_epoch(Crafted(3, 77).done().data(), 6), 77u);
    EXPECT_EQ(net_loadgen_message_epoch(Crafted(3, 77).done().data(), 5), 0xFFFFFFFFu);
}

TEST(NetLoadgenDecode, malformed_snapshots_fail_the_sight_decoder_and_are_counted_by_the_scan) {
    Offline probe(0);
    const NetLoadgen* g = probe.g;
    struct Case {
        const char* what;
        std::vector<u8> message;
        u32 scan_counts;  // the scan counts it as malformed (a resync request it merely obeys)
    } cases[] = {
        {"the server asks for a resync", Crafted(5, 0, 1).removals({}).chunk_removals({}).count(0).done(), 0},
        {"a ghost count past the bits left", Crafted(5).removals({}).chunk_removals({}).count(60000).done(), 1},
        {"a group of no ghosts", Crafted(5).removals({}).chunk_removals({}).count(1).group(0).done(), 1},
        {"a removal count past the bits left", Crafted(5).removals({1, 2, 3}).done(), 1},
        {"a removal id past the ghost ids", Crafted(5).removals({NET_MAX_GHOSTS_LIMIT + 1}).done(), 1},
        {"cut inside the ghosts", [&] {
             std::vector<u8> m = Crafted(5).removals({}).chunk_removals({}).count(1).group(1)
                                     .spawn(g, 0, 0, 5, 1, 3).done();
             m.resize(m.size() - 2);
             return m;
         }(), 1},
        {"a type past the registry", Crafted(5).removals({}).chunk_removals({}).count(1).group(1)
                                         .spawn(g, 0, 1, 5, 0, 3).done(), 0},
    };
    // The last case's type byte is patched to 5 (two types are registered): find it by re-writing.
    {
        Crafted c(5);
        c.removals({}).chunk_removals({}).count(1).group(1);
        net_write_v1(&c.w, 0);
        net_write_v1(&c.w, 16);
        net_write_v1(&c.w, 5);  // type 5
        bit_writer_write(&c.w, 0, 12);
        cases[6].message = c.done();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Offline seeing(8), scanning(0);
        EXPECT_EQ(seeing.decode(c.message.data(), (u32)c.message.size()), 0u);
        net_loadgen_scan_snapshot(scanning.g, scanning.p(), c.message.data(), (u32)c.message.size());
        EXPECT_EQ(scanning.p()->malformed, c.scan_counts);
        EXPECT_EQ(scanning.p()->own_ghost, 0u);
        EXPECT_EQ(seeing.p()->seen_count, 0u);
    }
    // A well-formed empty snapshot applies and changes nothing.
    Offline seeing(8);
    EXPECT_EQ(feed(seeing, Crafted(5).removals({7}).chunk_removals({{7, 3}}).count(0).done()), 1u);
}

// ---- Command packets and the input view ----

InputLog g_offline_inputs;

void with_inputs(NetLoadgenDesc* d) {
    d->input_callback = bot_input;
    d->input_user_data = &g_offline_inputs;
    d->input_redundancy = 4;
}

// A command packet as the server reads it: the header, then the one entry's input history.
struct ReadBack {
    NetCommandHeader h = {};
    u32 entries = 0, ghost = 0, spawn_tick = 0, count = 0;
    u32 ticks[32] = {}, words[64] = {};
    u32 bits_left = 0;
};

ReadBack read_back(const NetLoadgen* g, const u8* bytes, u32 n) {
    ReadBack out;
    BitReader r;
    bit_reader_init(&r, bytes + 1, n - 1);
    EXPECT_EQ(bytes[0], NET_MESSAGE_COMMAND);
    EXPECT_EQ(net_client_header_read(&r, &out.h), 1u);
    if (out.h.input_tick) {
        out.entries = net_value_read_v1(&r);
        if (out.entries == 1) {
            out.ghost = net_value_read_v1(&r);
            out.spawn_tick = net_tick_offset(out.h.input_tick, -unzigzag32(net_value_read_v1(&r)));
            const u32 bits = net_value_read_v1(&r);
            const u32 end = bit_reader_bits_read(&r) + bits;
            out.count = net_input_stream_read(&r, &g->codes, &g->ghost_types[0], out.h.input_tick, out.ticks, out.words);
            EXPECT_EQ(bit_reader_bits_read(&r), end);
        }
    }
    out.bits_left = bit_reader_bits_left(&r);
    return out;
}

TEST(NetLoadgenInputs, packets_carry_the_acknowledgements_and_the_inputs_of_the_last_ticks_stored) {
    Offline o(0, with_inputs);
    NetLoadgenPlayer* p = o.p();
    auto write = [&](u32 tick) {
        const u32 n = net_loadgen_write_commands(o.g, o.lane(), p, 0, tick);
        EXPECT_GT(n, 0u);
        return read_back(o.g, o.lane()->send_buf, n);
    };
    // No own ghost: the header alone, input tick 0 and not final, with what was received.
    p->last_tick = 7;
    p->received[0] = 0x5;
    p->blocks = 3;
    p->field_seq = 9;
    p->field_mask = 0x11;
    p->snapshot_epoch = 42;
    ReadBack b = write(8);
    EXPECT_EQ(b.h.input_tick, 0u);
    EXPECT_EQ(b.h.final, 0u);
    EXPECT_EQ(b.h.epoch, 42u) << "without a sight the snapshots' epoch byte goes back";
    EXPECT_EQ(b.h.snapshot_tick, 7u);
    EXPECT_EQ(b.h.receipts[0], 0x5u);
    EXPECT_EQ(b.h.blocks, 3u);
    EXPECT_EQ(b.h.field.sequence, 9u);
    EXPECT_EQ(b.h.field.mask, 0x11u);
    EXPECT_LT(b.bits_left, 8u) << "nothing follows the header";
    EXPECT_EQ(p->history, nullptr);
    // Owning a ghost: inputs of ticks 10, 11, 12 and 14; the packet of 14 repeats 12, 11, 10.
    p->own_ghost = 4;
    p->own_type = 0;
    p->own_spawn_tick = 5;
    for (u32 t : {10u, 11u, 12u}) write(t);
    b = write(14);
    EXPECT_EQ(b.h.input_tick, 14u);
    EXPECT_EQ(b.h.final, 1u);
    EXPECT_EQ(b.entries, 1u);
    EXPECT_EQ(b.ghost, 4u);
    EXPECT_EQ(b.spawn_tick, 5u);
    ASSERT_EQ(b.count, 4u);
    const u32 want[4] = {14, 12, 11, 10};
    for (u32 k = 0; k < 4; k++) {
        EXPECT_EQ(b.ticks[k], want[k]);
        EXPECT_EQ(b.words[2 * k], pattern(want[k], 0).axis);
        EXPECT_EQ(b.words[2 * k + 1], pattern(want[k], 0).buttons);
    }
    EXPECT_EQ(p->input_packets, 4u);
    // The command tick: the newest snapshot moved on by the elapsed ticks in plain 32-bit sums; only
    // the lead's addition skips the tick 0.
    struct Tick {
        u32 step;
        i32 offset;
        u32 lead, want;
    } ticks[] = {
        {100, -2, 3, 101},
        {5, -10, 10, 6},                  // 0xFFFFFFFB + 10 passes 0: one more
        {0xFFFFFFF0u, 0x20, 0, 0x10},     // the plain sum wraps without a skip
        {0xFFFFFFF0u, 0x0F, 1, 1},        // 0xFFFFFFFF + 1
    };
    for (const Tick& t : ticks) {
        p->tick_offset = t.offset;
        p->input_lead = t.lead;
        EXPECT_EQ(write(t.step).h.input_tick, t.want) << t.step << " " << t.offset << " " << t.lead;
    }
    // Lag-compensated: the view records of the ticks that hold one come before the entry, each
    // claiming the newest snapshot as both shown ticks.
    Offline lag(0, [](NetLoadgenDesc* d) {
        with_inputs(d);
        d->registry = &k_bot_lag_registry;
    });
    NetLoadgenPlayer* q = lag.p();
    q->last_tick = 9;
    q->own_ghost = 2;
    q->own_type = 0;
    q->own_spawn_tick = 3;
    for (u32 t : {10u, 11u, 12u}) net_loadgen_write_commands(lag.g, lag.lane(), q, 0, t);
    const u32 n = net_loadgen_write_commands(lag.g, lag.lane(), q, 0, 14);
    BitReader r;
    bit_reader_init(&r, lag.lane()->send_buf + 1, n - 1);
    NetCommandHeader h;
    ASSERT_EQ(net_client_header_read(&r, &h), 1u);
    ASSERT_EQ(net_value_read_v1(&r), 3u) << "ticks 14, 12 and 11 of the four";
    u32 previous = 14;
    for (u32 want : {14u, 12u, 11u}) {
        const u32 at = net_tick_sub(previous, net_value_read_v1(&r));
        EXPECT_EQ(at, want);
        EXPECT_EQ(unzigzag32(net_value_read_v1(&r)), 0) << "the newest snapshot";
        EXPECT_EQ(unzigzag32(net_value_read_v1(&r)), 0) << "shown as the interpolation tick";
        EXPECT_EQ(bit_reader_read_u32(&r, 16), 0u);
        previous = at;
    }
    EXPECT_EQ(net_value_read_v1(&r), 1u) << "then the ghost entry";
    EXPECT_EQ(net_value_read_v1(&r), 2u);
    EXPECT_EQ(r.overrun, 0u);
    // A new own ghost forgets the old one's inputs: the connect and own-ghost paths zero the slots.
    memset(p->history, 0, 4 * NET_LOADGEN_HISTORY);
    p->tick_offset = 0;
    p->input_lead = 0;
    b = write(300);
    EXPECT_EQ(b.count, 1u);
}

TEST(NetLoadgenInputs, the_view_sorts_by_distance_to_the_own_ghost_and_the_accessor_refuses_replaced_ghosts) {
    Offline o(4);
    const NetLoadgen* g = o.g;
    auto at = [](f32 x, f32 z) {
        static u32 w[4];
        w[0] = std::bit_cast<u32>(x);
        w[1] = std::bit_cast<u32>(1.0f);
        w[2] = std::bit_cast<u32>(z);
        w[3] = 0;
        return (const u32*)w;
    };
    // Store order: marker 1, bot 2 (far), own bot 3, marker 4, bot 5 (near). The own ghost comes
    // third and the sight still keeps four others.
    Crafted c(10);
    c.removals({}).chunk_removals({}).count(5).group(5);
    c.spawn(g, 0, 1, 10, 0, 1).spawn_words(g, 0, 0, 10, 0, at(50, 0)).spawn_words(g, 0, 0, 10, 1, at(0, 0));
    c.spawn(g, 0, 1, 10, 0, 2).spawn_words(g, 0, 0, 10, 0, at(3, 4));
    ASSERT_EQ(feed(o, c.done()), 1u);
    NetLoadgenInputContext ctx = {};
    net_loadgen_build_view(o.g, o.lane(), o.p(), &ctx);
    ASSERT_NE(ctx.own, nullptr);
    EXPECT_EQ(ctx.own->index, 3u);
    ASSERT_EQ(ctx.view_count, 4u) << "the own ghost is never among the others";
    const u32 order[4] = {5, 2, 1, 4};  // nearest first; unpositioned ones last in store order
    for (u32 k = 0; k < 4; k++) EXPECT_EQ(ctx.views[k].index, order[k]) << k;
    EXPECT_EQ(ctx.views[0].x, 3.0f);
    EXPECT_EQ(ctx.views[0].z, 4.0f);
    EXPECT_EQ(ctx.views[2].has_position, 0u);
    net_server_test::SrvBody body = {};
    EXPECT_EQ(net_loadgen_view_component(&ctx, &ctx.views[1], &net_server_test::k_body, &body), 1u);
    EXPECT_EQ(body.p[0], 50.0f);
    EXPECT_EQ(net_loadgen_view_component(&ctx, &ctx.views[1], &k_bot_input, &body), 0u) << "not a component";
    // Ghost 2 is replaced by a newer one of the same index: the old view entry reads nothing.
    const NetLoadgenView old = ctx.views[1];
    Crafted r(11);
    r.removals({}).chunk_removals({}).count(1).group(1).spawn_words(g, 1, 0, 11, 0, at(60, 0));
    ASSERT_EQ(feed(o, r.done()), 1u);
    EXPECT_EQ(net_loadgen_view_component(&ctx, &old, &net_server_test::k_body, &body), 0u);
    NetLoadgenInputContext none = {};
    EXPECT_EQ(net_loadgen_view_component(&none, &old, &net_server_test::k_body, &body), 0u);
}

TEST(NetLoadgenDeathTest, descriptor_and_lane_mistakes_assert_with_their_messages) {
    struct Case {
        const char* message;
        void (*edit)(NetLoadgenDesc*);
    } cases[] = {
        {"netcode loadgen: players, lanes, net and key are required", [](NetLoadgenDesc* d) { d->players = 0; }},
        {"netcode loadgen: an input callback needs the registry",
         [](NetLoadgenDesc* d) {
             d->registry = nullptr;
             d->input_callback = bot_input;
         }},
        {"netcode loadgen: sight needs the registry",
         [](NetLoadgenDesc* d) {
             d->registry = nullptr;
             d->sight = 1;
         }},
        {"netcode loadgen: sight 65535 past 65534", [](NetLoadgenDesc* d) { d->sight = 65535; }},
    };
    for (const Case& c : cases) EXPECT_DEATH(Offline o(0, c.edit), c.message);
    Offline widest(0, [](NetLoadgenDesc* d) { d->sight = NET_LOADGEN_SIGHT_MAX; });
    EXPECT_EQ(widest.g->d.sight, NET_LOADGEN_SIGHT_MAX);
    EXPECT_EQ(widest.g->d.tick_us, 16666u) << "the runtime's tick at 60 per second";
    EXPECT_DEATH(net_loadgen_open_lane(widest.g, 1, 0), "netcode loadgen: lane 1 of 1");
    EXPECT_DEATH(net_loadgen_step_lane(widest.g, 3, 0, 1), "netcode loadgen: lane 3 of 1");
}

// ---- Fuzzing the readers ----

TEST(NetLoadgenFuzz, seeded_mutations_of_server_snapshots_never_trap_or_break_the_store) {
    // Seeds: real snapshot runs of a server with and without chunks, one with a resync request.
    std::vector<std::string> seeds;
    for (f32 chunk : {0.0f, 16.0f}) {
        SameSnapshots bed(chunk);
        Pcg32 rng;
        pcg32_seed(&rng, 5, 1);
        for (u32 i = 0; i < 12; i++) bed.spawn(i % 2, 110.0f + 3 * i, 120, i == 0 ? bed.row + 1 : 0);
        std::string seed;
        for (u32 f = 0; f < 12; f++) {
            if (f == 6) ecs_entity_destroy(bed.w.world, bed.ghosts[1], "test");  // a kept ghost goes
            bed.frame(&rng);
            const std::vector<u8>& m = bed.last;
            seed.push_back((char)(m.size() & 0xFF));
            seed.push_back((char)(m.size() >> 8));
            seed.append(m.begin(), m.end());
        }
        EXPECT_EQ(bed.refused, 0u);
        EXPECT_EQ(bed.client.c->resyncs, 0u);
        seeds.push_back(seed);
    }
    const std::vector<u8> resync = Crafted(9, 0, 1).removals({}).chunk_removals({}).count(0).done();
    seeds[0].push_back((char)resync.size());
    seeds[0].push_back(0);
    seeds[0].append(resync.begin(), resync.end());
    for (const std::string& seed : seeds) net_loadgen_fuzz_one((const uint8_t*)seed.data(), seed.size());
    const char alphabet[] = "\x01\x08\x00\xFF\x7F\x80\x03";
    Pcg32 g;
    pcg32_seed(&g, 0x141u, 128);
    for (const std::string& seed : seeds) {
        std::string body = seed;
        for (u32 i = 0; i <= 600; i++) {
            net_loadgen_fuzz_one((const uint8_t*)body.data(), body.size());
            if (pcg32_range_u32(&g, 0, 40) == 0) body = seed;
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 40000);
        }
    }
}

// ---- The step against a bare server endpoint ----

// A transport server endpoint on 127.0.0.1 UDP (the test identity, the tests' token key) that the
// test drives by hand: it records its sessions and what each player sent, and sends them crafted
// server messages; the load generator's players step one tick at a time on one lane.
struct BareServer {
    static constexpr u64 k_app = 0x5158;
    Arena* arena = arena_create_raw(QV_GB(2), 0);
    Allocator alloc;
    NetUdpSocket udp = {};
    NetSocket socket = {};
    NetEndpoint e = {};
    QuicCertEntry chain[1];
    NetEndpointDesc net = {};
    NetLoadgen* g = nullptr;
    std::vector<u32> sessions;                 // by player
    std::vector<std::vector<u8>> hellos;       // by player
    std::vector<u32> commands;                 // command packets by player
    std::vector<std::vector<u8>> last_command;  // by player
    u32 tick = 1;
    BareServer(u32 players, u32 interval) {
        arena_allocator(&alloc, arena);
        OsNetSocketDesc sd = {};
        os_net_address_parse("127.0.0.1", 0, &sd.local);
        EXPECT_EQ(net_udp_socket_open(&udp, &sd, &alloc, &socket), 1);
        TlsIdentity* id = tls_test_ec_identity();
        NetEndpointDesc d;
        net_endpoint_desc_default(&d);
        chain[0] = {id->cert.data(), (u32)id->cert.size()};
        d.quic.tls.certs = chain;
        d.quic.tls.cert_count = 1;
        d.quic.tls.ec_key = id->ec_key;
        d.token_app_id = k_app;
        memcpy(d.token_key, k_key, 32);
        net_server_init(&e, &d, &alloc, &socket, net_now_us(), netcode_unix_seconds());
        net_endpoint_desc_default(&net);
        net.token_app_id = k_app;
        NetLoadgenDesc ld = {};
        ld.players = players;
        ld.first_client_id = 70;
        os_net_address_parse("127.0.0.1", socket.local_address.port, &ld.server_address);
        ld.net = &net;
        ld.key = k_key;
        ld.protocol = k_app;
        ld.unix_time = netcode_unix_seconds();
        ld.token_expiry = ld.unix_time + 3600;
        ld.schema_hash = 0x1122334455667788ull;
        ld.channel = 3;
        ld.input_interval = interval;
        ld.lanes = 1;
        ld.registry = &k_bot_registry;
        ld.use_udp_carrier = 1;
        g = net_loadgen_create(&ld, &alloc);
        sessions.assign(players, NET_SESSION_NONE);
        hellos.resize(players);
        commands.assign(players, 0);
        last_command.resize(players);
        net_loadgen_open_lane(g, 0, net_now_us());
    }
    ~BareServer() {
        net_loadgen_destroy(g);
        net_endpoint_deinit(&e);
        net_udp_socket_close(&udp);
        arena_destroy(arena);
    }
    u32 player_of(u32 session) const {
        for (u32 i = 0; i < sessions.size(); i++) {
            if (sessions[i] == session) return i;
        }
        return ~0u;
    }
    void pump() {
        const u64 now = net_now_us();
        net_endpoint_update(&e, now);
        NetEvent ev;
        while (net_endpoint_poll_event(&e, &ev)) {
            const u32 i = (u32)(ev.client_id - 70);
            if (ev.kind == NET_EVENT_CONNECTED && i < sessions.size()) sessions[i] = ev.session;
        }
        NetMessage m;
        while (net_endpoint_recv(&e, &m)) {
            const u32 i = player_of(m.session);
            if (i == ~0u || m.channel != 3 || !m.length) continue;
            if (m.reliable && m.data[0] == 4) hellos[i].assign(m.data, m.data + m.length);
            if (!m.reliable && m.data[0] == NET_MESSAGE_COMMAND) {
                commands[i]++;
                last_command[i].assign(m.data, m.data + m.length);
            }
        }
        net_endpoint_flush(&e, now);
    }
    // One tick: the players step, then the server takes what they sent.
    void step() {
        net_loadgen_step_lane(g, 0, net_now_us(), tick++);
        pump();
    }
    bool step_until(const std::function<bool()>& done) {
        const u64 deadline = os_now_ns() + 30000000000ull;
        while (os_now_ns() < deadline) {
            step();
            if (done()) return true;
            os_sleep_us(1000);
        }
        return false;
    }
    void send(u32 player, const std::vector<u8>& m, u32 reliable = 0) {
        net_session_send(&e, sessions[player], 3, m.data(), (u32)m.size(), reliable);
        net_endpoint_flush(&e, net_now_us());
    }
    NetLoadgenPlayer* p(u32 i) { return &g->players[i]; }
};

TEST(NetLoadgenStep, the_step_counts_what_arrives_acknowledges_it_and_answers_a_close_with_a_new_token) {
    BareServer b(3, 3);
    ASSERT_TRUE(b.step_until([&] {
        for (const auto& h : b.hellos) {
            if (h.empty()) return false;
        }
        return true;
    }));
    for (const auto& h : b.hellos) {
        const std::vector<u8> want = {4, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
        EXPECT_EQ(h, want) << "HELLO carries the schema hash without a codebook";
    }
    for (u32 k = 0; k < 6; k++) b.step();
    EXPECT_EQ(b.commands, std::vector<u32>(3, 0)) << "no command packet before the first snapshot";
    // Snapshots: tick 0 is not counted; a stale one is counted but not recorded.
    auto snapshot = [](u32 tick) { return Crafted(tick).removals({}).chunk_removals({}).count(0).done(); };
    auto deliver = [&](u32 player, const std::vector<u8>& m, u32 reliable = 0) {
        const u64 received = b.p(player)->datagrams_received;
        b.send(player, m, reliable);
        EXPECT_TRUE(b.step_until([&] { return b.p(player)->datagrams_received > received; }));
        for (u32 k = 0; k < 3; k++) b.step();  // and whatever the carrier sent with it
    };
    deliver(0, snapshot(0));
    EXPECT_EQ(b.p(0)->snapshots, 0u);
    deliver(0, snapshot(100));
    EXPECT_EQ(b.p(0)->snapshots, 1u);
    EXPECT_EQ(b.p(0)->last_tick, 100u);
    deliver(0, snapshot(98));
    EXPECT_EQ(b.p(0)->snapshots, 2u);
    EXPECT_EQ(b.p(0)->snapshot_bytes, 2 * snapshot(98).size());
    EXPECT_EQ(b.p(0)->last_tick, 100u);
    EXPECT_EQ(b.p(0)->received[0], 0u) << "a stale snapshot is not recorded";
    // A snapshot in two fragments is joined and recorded, the tick before it acknowledged.
    {
        std::vector<u8> whole = snapshot(101), a = {7, 9, 0, 0, 2}, c = {7, 9, 0, 1, 2};
        a.insert(a.end(), whole.begin(), whole.begin() + 4);
        c.insert(c.end(), whole.begin() + 4, whole.end());
        deliver(0, c);
        deliver(0, a);
    }
    EXPECT_EQ(b.p(0)->last_tick, 101u);
    EXPECT_EQ(b.p(0)->received[0], 1u) << "tick 100, one before the newest";
    // Field messages: 4 bytes pass by, 5 are counted and their sequence noted; blocks are counted.
    deliver(1, {6, 7, 0, 0});
    EXPECT_EQ(b.p(1)->field_bytes, 0u);
    deliver(1, {6, 7, 0, 0, 0});
    EXPECT_EQ(b.p(1)->field_bytes, 5u);
    EXPECT_EQ(b.p(1)->field_seq, 7u);
    deliver(1, Crafted(50, 0, 0, 8).removals({}).chunk_removals({}).count(0).done(), 1);
    EXPECT_EQ(b.p(1)->blocks, 1u);
    // Now players 0 and 1 have something to acknowledge and send every third tick.
    deliver(1, snapshot(200));
    const std::vector<u32> before = b.commands;
    for (u32 k = 0; k < 30; k++) b.step();
    EXPECT_GE(b.commands[0] - before[0], 9u);
    EXPECT_LE(b.commands[0] - before[0], 11u);
    EXPECT_GE(b.commands[1] - before[1], 9u);
    EXPECT_LE(b.commands[1] - before[1], 11u);
    EXPECT_EQ(b.commands[2], 0u);
    {
        const std::vector<u8>& m = b.last_command[1];
        BitReader r;
        bit_reader_init(&r, m.data() + 1, (u32)m.size() - 1);
        NetCommandHeader h;
        ASSERT_EQ(net_client_header_read(&r, &h), 1u);
        EXPECT_EQ(h.input_tick, 0u);
        EXPECT_EQ(h.snapshot_tick, 200u);
        EXPECT_EQ(h.blocks, 1u);
        EXPECT_EQ(h.field.sequence, 7u);
    }
    // The server closes player 2: its step ends, it connects again at once with a new token.
    TestLogCapture log;
    NetLoadgenStats open;
    net_loadgen_stats(&open, b.g);
    net_session_close(&b.e, b.sessions[2], "go away");
    net_endpoint_flush(&b.e, net_now_us());
    ASSERT_TRUE(b.step_until([&] { return b.g->lanes[0].reconnects == 1; }));
    NetLoadgenStats now;
    net_loadgen_stats(&now, b.g);
    EXPECT_EQ(now.connects, open.connects + 1);
    EXPECT_EQ(now.closed_after_open[2], 1u);
    bool logged = false;
    for (const auto& line : log.lines)
        logged |= line.message.find("netcode loadgen: player 72 (local family 4 port") != std::string::npos &&
                  line.message.find("by peer 1, reason 'go away'") != std::string::npos;
    EXPECT_TRUE(logged) << log.last();
    b.sessions[2] = NET_SESSION_NONE;
    ASSERT_TRUE(b.step_until([&] { return b.sessions[2] != NET_SESSION_NONE && net_loadgen_stats(&now, b.g)->connected == 3; }));
    // A leave of 0 ticks connects again on the lane's next step.
    net_loadgen_leave(b.g, 1, 0);
    EXPECT_EQ(b.p(1)->connected, 0u);
    EXPECT_EQ(b.p(1)->rejoin_in, 1u);
    b.step();
    EXPECT_EQ(b.p(1)->connected, 1u);
    EXPECT_EQ(b.p(1)->field_seq, 0u) << "a new connection starts its acknowledgements over";
    EXPECT_EQ(net_loadgen_stats(&now, b.g)->leaves, 1u);
}

}  // namespace
