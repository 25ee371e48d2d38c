// The netcode client once over real UDP sockets on 127.0.0.1: a transport host of two endpoints,
// the server's link with its snapshot writer, and two QUIC clients whose netcode clients send their
// hello and command packets, until both hold every ghost the server does, word for word.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "engine/ecs/ecs_table.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_link.h"
#include "lib/net/net_host_test_util.h"
#include "lib/net/net_session.h"
#include "net_server_test_world.h"

namespace {

// The link description, the receive filter and both client sends use this one channel. If they
// disagreed, the receive loop would drain the snapshots without handing them to a client.
constexpr u32 k_channel = 2;

// Owns the world, arena and netcode client, and borrows the endpoint from the rig. The destructor
// frees the netcode client first, because it was created over the world and allocates from the
// arena.
struct UdpClient {
    EcsWorld* world = ecs_world_create_default();
    Arena* arena = arena_create_raw(QV_GB(1), 0);
    Allocator alloc;
    NetcodeClient* c;
    NetEndpoint* endpoint;
    explicit UdpClient(NetEndpoint* e) : endpoint(e) {
        arena_allocator(&alloc, arena);
        NetcodeClientDesc d = {};
        d.world = world;
        d.registry = &net_server_test::k_server_registry;
        d.max_ghosts = 1024;
        d.alloc = &alloc;
        c = netcode_client_create(&d);
    }
    ~UdpClient() {
        netcode_client_destroy(c);
        ecs_world_destroy(world);
        arena_destroy(arena);
    }
};

// Each frame advances time by 1 ms, then updates the transports, passes session events to the
// link, receives, steps the server, lets the clients answer and flushes. The loop ends once both
// clients match the server in the same frame, or after 6000 frames.
TEST(NetClientUdp, clients_over_udp_sockets_hold_the_servers_ghosts_word_for_word) {
    net_server_test::ServerWorld w;
    HostRig rig{NET_HOST_KERNEL_STEERED, 2};
    NetEndpoint* endpoints[2] = {net_host_endpoint(&rig.host, 0), net_host_endpoint(&rig.host, 1)};
    NetLinkDesc ld = {};
    ld.channel = k_channel;
    ld.tick_us = 16667;
    ld.mtu = 1100;  // within the QUIC sessions' largest datagram
    ld.alloc = &w.alloc;
    ld.write_snapshot = net_link_server_snapshot;
    ld.snapshot_unsent = net_link_server_unsent;
    NetLink* link = net_link_create(w.server, endpoints, 2, &ld);
    std::vector<std::unique_ptr<UdpClient>> clients;
    for (u32 i = 0; i < 2; i++) clients.push_back(std::make_unique<UdpClient>(rig.add_client()));
    std::vector<EcsEntity> ghosts;
    for (u32 i = 0; i < 60; i++) ghosts.push_back(w.spawn(i % 2, 4.0f * (i % 30), 4.0f * (i / 30)));
    u32 tick = 0;
    // Counts the ghosts whose newest client state differs from the server's state at the present
    // tick. A state is four words, so a head of 3 starts at word 12. The checks for an unused
    // slot, no fill or no server words come first, so memcmp never gets a null server pointer.
    auto differences = [&](const UdpClient* c) {
        u32 wrong = 0;
        for (EcsEntity e : ghosts) {
            const NetGhost* g = w.ghost_of(e);
            const NetClientSlot* slot = &c->c->slots[g->id];
            const u32* words = net_ghost_state_at(w.server, &w.server->ghosts[g->id], tick);
            wrong += !slot->in_use || !slot->fill || !words || memcmp(slot->values + 4ull * slot->head, words, 16) != 0;
        }
        return wrong;
    };
    u32 frame = 0, settled = 0;
    for (; frame < 6000 && settled < 2; frame++) {
        rig.now += 1000;
        net_host_update(&rig.host, rig.now);
        for (HostRig::Client* c : rig.clients) net_endpoint_update(&c->endpoint, rig.now);
        for (u32 i = 0; i < 2; i++) {
            NetEvent ev;
            while (net_endpoint_poll_event(endpoints[i], &ev)) net_link_session_event(link, i, &ev);
        }
        const u32 server_tick = frame % 4 == 0;  // a server tick every fourth millisecond
        // Movement ends with the tick at frame 396. The settled test starts only after frame 400,
        // so an early match between moves does not end the run.
        if (server_tick && frame < 400) {
            for (u32 i = 0; i < ghosts.size(); i += 3) w.move(ghosts[i], 0.5f, frame);
        }
        lane_test::run_lanes(2, [&](u32) { net_link_run_receive(link); });
        if (server_tick) {
            w.step(++tick, 2);
            lane_test::run_lanes(2, [&](u32) { net_link_run_send(link); });
        }
        settled = 0;
        for (auto& c : clients) {
            NetMessage m;
            // Messages last only until the endpoint's next update, so they are drained in every
            // frame, even those without a server tick.
            while (net_endpoint_recv(c->endpoint, &m)) {
                if (m.channel == k_channel) net_client_receive(c->c, m.data, m.length);
            }
            if (!server_tick) continue;
            // Ticks are 4,000 us apart here, so multiplying by four shows the client 16,000 us per
            // tick, close to the link's tick_us.
            netcode_client_update(c->c, 1.0f / 60, rig.now * 4);
            if (net_session_is_open(c->endpoint, c->endpoint->main_session)) {
                u8 buffer[1100];
                for (u32 n; (n = netcode_client_reliable_next(c->c, buffer, sizeof buffer));)
                    net_session_send(c->endpoint, c->endpoint->main_session, k_channel, buffer, n, 1);
                u32 n = net_command_packet_write(c->c, buffer, sizeof buffer);
                if (n) net_session_send(c->endpoint, c->endpoint->main_session, k_channel, buffer, n, 0);
            }
        }
        for (auto& c : clients) settled += frame > 400 && differences(c.get()) == 0;
        // Flushing comes last so that what the link and the clients queued in this frame leaves in
        // it.
        net_host_flush(&rig.host, rig.now);
        for (HostRig::Client* c : rig.clients) net_endpoint_flush(&c->endpoint, rig.now);
    }
    for (auto& c : clients) EXPECT_EQ(differences(c.get()), 0u) << "after " << frame << " frames";
    clients.clear();
    net_link_destroy(link);
}

}  // namespace
