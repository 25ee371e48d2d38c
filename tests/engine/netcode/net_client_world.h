// A server and netcode clients joined over the transports: the server tests' world with a link and
// the real snapshot writer on a transport server endpoint, and clients (each its own ECS world)
// on UDP-carrier endpoints (each with its client link), optionally through a link simulator
// preset. One frame moves the transports 16 ms, runs the link's receive, the server step and the
// link's send on the lanes, hands every client its messages, runs its update and its send step.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "engine/ecs/ecs_table.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_link.h"
#include "lib/net/net_pair_util.h"
#include "lib/net/net_sim.h"
#include "net_server_test_world.h"

namespace net_client_test {

constexpr u32 k_channel = 2;

struct Client {
    EcsWorld* world = ecs_world_create_default();
    Arena* arena = arena_create_raw(QV_GB(1), 0);
    Allocator alloc;
    NetcodeClient* c = nullptr;
    NetEndpoint* endpoint = nullptr;
    NetcodeClientLink* link = nullptr;
    NetSim sim = {};
    NetSimSocket wrap = {};
    u32 simulated = 0;
    // `edit` changes the description after the required fields are set.
    Client(const NetcodeRegistry* registry, u32 max_ghosts, const std::function<void(NetcodeClientDesc*)>& edit = {}) {
        arena_allocator(&alloc, arena);
        NetcodeClientDesc d = {};
        d.world = world;
        d.registry = registry;
        d.max_ghosts = max_ghosts;
        d.alloc = &alloc;
        if (edit) edit(&d);
        c = netcode_client_create(&d);
    }
    ~Client() {
        netcode_client_link_destroy(link);
        netcode_client_destroy(c);
        if (simulated) net_sim_destroy(&sim);
        ecs_world_destroy(world);
        arena_destroy(arena);
    }
};

struct ClientBed {
    std::unique_ptr<net_server_test::ServerWorld> w;
    std::unique_ptr<NetTestNet> net;
    NetLink* link = nullptr;
    std::vector<std::unique_ptr<Client>> clients;
    u32 lanes = 1;
    u32 tick = 0;
    u64 now_us = 1000000;

    // `edit` changes the server's description after the registry is set.
    explicit ClientBed(u32 max_ghosts = 1024, const NetcodeRegistry* registry = &net_server_test::k_server_registry,
                       const std::function<void(NetcodeServerDesc*)>& edit = {}) {
        w = std::make_unique<net_server_test::ServerWorld>(max_ghosts, [&](NetcodeServerDesc* d) {
            d->registry = registry;
            if (edit) edit(d);
        });
        net = std::make_unique<NetTestNet>(256);
        NetEndpoint* endpoints[1] = {&net->server};
        NetLinkDesc d = {};
        d.channel = k_channel;
        d.tick_us = 16667;
        d.alloc = &w->alloc;
        d.write_snapshot = net_link_server_snapshot;
        d.snapshot_unsent = net_link_server_unsent;
        link = net_link_create(w->server, endpoints, 1, &d);
    }
    ~ClientBed() {
        clients.clear();
        net_link_destroy(link);
    }
    // A client over the registry; its datagrams pass the preset's simulator when one is named.
    Client* add(const NetcodeRegistry* registry, const char* preset = nullptr, u64 seed = 136) {
        clients.push_back(std::make_unique<Client>(registry, w->server->max_ghosts));
        Client* c = clients.back().get();
        c->endpoint = net->add_udp_client();
        c->link = netcode_client_link_create(c->c, c->endpoint, k_channel, 500, &c->alloc);
        if (preset) {
            u32 index = 0;
            EXPECT_EQ(net_sim_profile_by_name(preset, &index), 1) << preset;
            net_sim_create(&c->sim, net_sim_profile((i32)index), seed, &c->alloc);
            net_sim_socket_wrap(&c->wrap, &c->endpoint->socket, &c->sim, &c->endpoint->now_us, &c->endpoint->socket);
            c->simulated = 1;
        }
        return c;
    }
    void events() {
        NetEvent ev;
        while (net_endpoint_poll_event(&net->server, &ev)) net_link_session_event(link, 0, &ev);
    }
    // An endpoint's messages last until its next update: they are read after every transport tick.
    static void client_receive(Client* c) {
        NetMessage m;
        while (net_endpoint_recv(c->endpoint, &m)) netcode_client_link_receive(c->link, &m);
    }
    void client_frame(Client* c) {
        lane_test::run_lanes(lanes, [&](u32) { netcode_client_update(c->c, 1.0f / 60, now_us); });
        netcode_client_link_send(c->link);
    }
    // One frame; `change` runs on the server world before its step.
    template <class F>
    void frame(F&& change) {
        // The messages of each transport tick are read before the next (the last tick's on the lanes).
        for (u32 k = 0; k < 16; k++) {
            net->tick();
            events();
            if (k < 15)
                net_link_run_receive(link);
            else
                lane_test::run_lanes(lanes, [&](u32) { net_link_run_receive(link); });
            for (auto& c : clients) client_receive(c.get());
        }
        now_us += 16667;
        change();
        tick++;
        w->step(tick, lanes);
        lane_test::run_lanes(lanes, [&](u32) { net_link_run_send(link); });
        for (auto& c : clients) client_frame(c.get());
    }
    void frame() {
        frame([] {});
    }
    // Ghost ids whose newest state on the client differs from the server's present words (or that
    // one side lacks), for the live ghosts of the server.
    u32 differences(const Client* c) const {
        u32 wrong = 0;
        const NetcodeServer* s = w->server;
        for (u32 id = 1; id <= s->max_ghosts; id++) {
            const NetGhostRecord* g = &s->ghosts[id];
            const NetClientSlot* slot = &c->c->slots[id];
            u32 live = g->entity != 0 && g->state == 1;
            if (!live) {
                wrong += slot->in_use;
                continue;
            }
            const u32* server_words = net_ghost_state_at(s, g, tick);
            if (!slot->in_use || !slot->fill || !server_words) {
                wrong++;
                continue;
            }
            const u32 n = s->types[g->type].value_count;
            wrong += slot->type != g->type || memcmp(slot->values + (u64)slot->head * n, server_words, 4ull * n) != 0;
        }
        return wrong;
    }
};

}  // namespace net_client_test
