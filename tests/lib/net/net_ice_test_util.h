// Shared set-up of the ICE tests: a loopback network with an in-process STUN/TURN server, two
// agents each behind a NAT of its own, and a pump that moves their datagrams.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/memory.h"
#include "lib/net/net_ice_core.h"
#include "lib/net/net_turn_server.h"
#include "net_test_util.h"

inline String ice_test_str(const char* s) {
    return String{s, (u32)strlen(s)};
}

constexpr u32 ICE_TEST_NO_NAT = ~0u;

struct IceTestSide {
    NetLoopbackPort port;
    NetSocket socket;
    OsNetAddress host;
    NetIceCore* agent = nullptr;
    i32 peer = -1;
    u32 deaf = 0;                       // drops everything that arrives (consent-loss rows)
    std::vector<std::string> payloads;  // application datagrams the agent handed back for the peer
};

// The shared network: an arena, a loopback network with the STUN/TURN server at 192.0.2.1:3478
// (relays on 192.0.2.2), and two hosts each behind a NAT of its own.
struct IceTestNetwork {
    Arena* arena = nullptr;
    Allocator alloc;
    NetLoopback net;
    NetTurnServer turn;
    OsNetAddress turn_addr;

    void open(const char* password) {
        arena = arena_create_raw(QV_MB(256), 0);
        arena_allocator(&alloc, arena);
        net_loopback_init(&net, &alloc, 4096);
        turn_addr = net_test_addr("192.0.2.1", 3478);
        NetTurnServerDesc td = {};
        td.address = turn_addr;
        td.relay_address = net_test_addr("192.0.2.2", 0);
        td.realm = ice_test_str("qv.test");
        td.username = ice_test_str("u");
        td.password = ice_test_str(password);
        net_turn_server_init(&turn, &net, &td, &alloc);
    }

    // Host i (10.0.0.2 or 10.1.0.2, port 5000) behind its own NAT of the given behaviours, or on
    // the open network when mapping is ICE_TEST_NO_NAT.
    void bind_host(u32 i, u32 mapping, u32 filtering, NetSocket* socket, NetLoopbackPort* port, OsNetAddress* host) {
        const char* publics[2] = {"203.0.113.1", "198.51.100.1"};
        const char* hosts[2] = {"10.0.0.2", "10.1.0.2"};
        *host = net_test_addr(hosts[i], 5000);
        if (mapping == ICE_TEST_NO_NAT) {
            net_loopback_bind(socket, &net, port, host);
            return;
        }
        NetLoopbackNatDesc nd = {};
        nd.public_address = net_test_addr(publics[i], 0);
        nd.mapping = mapping;
        nd.filtering = filtering;
        u32 nat = net_loopback_add_nat(&net, &nd);
        net_loopback_bind_nat(socket, &net, port, host, nat);
    }

    // The STUN entry and the TURN entry (user "u") of the in-process server.
    void servers(NetIceServerDesc sd[2], i32 turn_transport, const char* password) {
        memset(sd, 0, 2 * sizeof *sd);
        sd[0].kind = NET_ICE_SERVER_STUN;
        sd[0].address = turn_addr;
        sd[1].kind = NET_ICE_SERVER_TURN;
        sd[1].transport = turn_transport;
        sd[1].address = turn_addr;
        sd[1].username = "u";
        sd[1].username_length = 1;
        sd[1].password = password;
        sd[1].password_length = (u32)strlen(password);
    }

    void close() {
        net_turn_server_deinit(&turn);
        net_loopback_deinit(&net);
        arena_destroy(arena);
        arena = nullptr;
    }
};

struct IceTestWorld : IceTestNetwork {
    IceTestSide side[2];
    u64 now = 1000000;

    // Two agents behind NATs of the given behaviours (mapping, filtering); servers: STUN and TURN
    // over UDP at the in-process server when `servers` is set.
    void init(u32 mapping, u32 filtering, u32 servers_on = 1) {
        open("p");
        for (u32 i = 0; i < 2; i++) {
            IceTestSide* s = &side[i];
            bind_host(i, mapping, filtering, &s->socket, &s->port, &s->host);
            NetIceServerDesc sd[2];
            servers(sd, NET_ICE_TRANSPORT_UDP, "p");
            u8 seed[32] = {(u8)(i + 1)};
            NetIceCoreDesc d = {};
            d.addresses = &s->host;
            d.address_count = 1;
            d.port = 5000;
            d.servers = sd;
            d.server_count = servers_on ? 2 : 0;
            d.seed = seed;
            s->agent = net_ice_core_create(&d, &alloc, now);
        }
    }

    void fini() {
        if (!arena) return;
        for (IceTestSide& s : side) net_ice_core_destroy(s.agent);
        close();
    }

    void pump_side(IceTestSide* s) {
        NetIceDatagram d;
        while (net_ice_core_next_datagram(s->agent, &d)) {
            EXPECT_EQ(d.over_stream, 0u);
            net_test_send(&s->socket, d.destination, d.data, d.length);
        }
        u8 buf[2048];
        OsNetAddress from;
        for (i32 n; (n = net_test_recv(&s->socket, buf, sizeof buf, &from)) >= 0;) {
            if (s->deaf) continue;
            NetIceInbound in = {};
            in.source = from;
            in.data = buf;
            in.length = (u32)n;
            NetIcePayload p;
            if (net_ice_core_receive(s->agent, &in, now, &p) == NET_ICE_APPLICATION) {
                EXPECT_EQ(p.peer, s->peer);
                s->payloads.emplace_back((const char*)p.data, p.length);
            }
            while (net_ice_core_next_datagram(s->agent, &d)) net_test_send(&s->socket, d.destination, d.data, d.length);
        }
    }

    void step(u64 us) {
        now += us;
        for (IceTestSide& s : side) net_ice_core_update(s.agent, now);
        for (u32 round = 0; round < 4; round++) {
            for (IceTestSide& s : side) pump_side(&s);
            net_turn_server_update(&turn, now);
        }
    }

    void run(u64 total_us, u64 step_us = 5000) {
        for (u64 t = 0; t < total_us; t += step_us) step(step_us);
    }

    // Opens a peer on each side (side 0 controls) and exchanges credentials, candidates and
    // end-of-candidates, as the signalling lines would.
    void connect_peers(u32 relay_only = 0) {
        for (u32 i = 0; i < 2; i++) side[i].peer = net_ice_core_open_peer(side[i].agent, i == 0, relay_only);
        for (u32 i = 0; i < 2; i++) {
            IceTestSide* from = &side[i];
            IceTestSide* to = &side[1 - i];
            String u, p;
            net_ice_core_local_credentials(from->agent, (u32)from->peer, &u, &p);
            net_ice_core_set_remote_credentials(to->agent, (u32)to->peer, u, p);
            NetIceCandidate c[16];
            u32 n = net_ice_core_local_candidates(from->agent, (u32)from->peer, c, 16);
            for (u32 k = 0; k < n; k++) net_ice_core_add_remote_candidate(to->agent, (u32)to->peer, &c[k]);
            net_ice_core_end_of_candidates(to->agent, (u32)to->peer);
        }
    }

    // Sends one application datagram from side i along its peer's route, as the transport would.
    void send_app(u32 i, const std::string& text) {
        IceTestSide* s = &side[i];
        NetIceRoute route;
        ASSERT_TRUE(net_ice_core_peer_route(s->agent, (u32)s->peer, &route));
        u8 framed[2048];
        u32 n = (u32)text.size();
        if (route.kind == NET_ICE_ROUTE_DIRECT) {
            memcpy(framed, text.data(), n);
        } else {
            n = turn_wrap(s->agent, &route, (const u8*)text.data(), n, framed, sizeof framed);
            ASSERT_GT(n, 0u);
        }
        net_test_send(&s->socket, route.destination, framed, n);
    }

    u32 path_kind(u32 i) {
        NetIcePath p;
        net_ice_peer_path(side[i].agent, (u32)side[i].peer, &p);
        return p.kind;
    }
};
