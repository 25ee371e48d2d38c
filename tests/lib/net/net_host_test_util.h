// Shared by the host tests and the netcode link's: the description of a host on 127.0.0.1 whose
// endpoints are signed by a certificate manager and take connect tokens of app 0x5156 under a test
// key, and a rig of such a host with QUIC clients on UDP sockets of their own.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "lib/net/net_cert.h"
#include "lib/net/net_host.h"
#include "lib/net/net_session.h"
#include "lib/net/net_token.h"
#include "net_test_util.h"
#include "support/test_arena.h"

// The reset to {} has to come first, since it would wipe the defaults and everything set after
// them. The key bytes are copied into the description, while the certificate manager is held by
// pointer and so has to outlive the host. Port 0 lets the system pick a free port, which clients
// then read from the host's local_address.
inline void net_test_host_desc(NetHostDesc* d, NetCert* cert, const u8 key[32], u32 max_sessions, u32 slots) {
    *d = {};
    net_endpoint_desc_default(&d->endpoint);
    d->endpoint.cert = cert;
    d->endpoint.token_app_id = 0x5156;
    memcpy(d->endpoint.token_key, key, 32);
    d->endpoint.max_sessions = max_sessions;
    d->endpoint.game_version = 7;
    d->socket.local = net_test_addr("127.0.0.1", 0);
    d->socket.buffer_size = QV_MB(1);
    d->slot_count = slots;
    d->arena_reserve = QV_MB(64);
}

inline constexpr u64 HOST_WALL_S = 1766016100;

struct HostRig {
    TestArena arena;
    VadIzor host = {};
    NetCert* cert = nullptr;
    u8 key[32];
    // One clock in microseconds drives the host and the clients; nothing here reads real time.
    u64 now = 1000000;
    CryptoRng rng;
    struct Client {
        NetUdpSocket udp;
        NetSocket socket;
        NetEndpoint endpoint;
    };
    // Owned by the rig. Each client is allocated separately because net_client_init is given the
    // address of its socket, which must not move when the vector grows.
    std::vector<Client*> clients;

    explicit HostRig(u32 mode, u32 slots = 4) {
        u8 seed[32] = {0x42};
        crypto_rng_seed(&rng, seed);
        NetCertDesc cd = {};
        cd.mode = NET_CERT_SELF_SIGNED;
        cert = net_cert_create(&cd, arena.get(), now, HOST_WALL_S);
        memset(key, 0x33, sizeof key);
        NetHostDesc d;
        net_test_host_desc(&d, cert, key, 64, slots);
        d.mode = mode;
        // EXPECT rather than ASSERT: a fatal assertion returns from the function, which a
        // constructor does not allow.
        EXPECT_EQ(net_host_create(&host, &d, arena.get(), now, HOST_WALL_S), 1);
    }
    // Endpoints are shut down before the sockets they were given are closed, and the host goes
    // before the certificate manager it points to.
    ~HostRig() {
        for (Client* c : clients) {
            net_endpoint_deinit(&c->endpoint);
            net_udp_socket_close(&c->udp);
            delete c;
        }
        net_host_destroy(&host);
        net_cert_destroy(cert);
    }

    NetEndpoint* add_client() {
        Client* c = new Client();
        OsNetSocketDesc sd = {};
        sd.local = net_test_addr("127.0.0.1", 0);
        sd.buffer_size = QV_MB(1);
        EXPECT_TRUE(net_udp_socket_open(&c->udp, &sd, arena.get(), &c->socket));
        u8 token[NET_TOKEN_SIZE], secret[32], user[64] = {};
        // The client id is taken before the push below, so clients are numbered 100, 101, 102 and
        // so on.
        net_connect_token_mint(key, 0x5156, 100 + clients.size(), user, sizeof user, HOST_WALL_S + 3600, &rng, token,
                               secret);
        NetEndpointDesc d;
        net_endpoint_desc_default(&d);
        // The host's certificate is self-signed, so the client is given its fingerprints as pins.
        u32 pins = net_cert_fingerprints(cert, &d.quic.tls.pins[0][0], 4);
        d.quic.tls.pin_count = pins;
        d.game_version = 7;
        net_client_init(&c->endpoint, &d, arena.get(), &c->socket, &host.local_address, token, NET_TOKEN_SIZE, secret,
                        now, HOST_WALL_S);
        clients.push_back(c);
        return &c->endpoint;
    }

    void tick() {
        now += 1000;
        net_host_update(&host, now);
        for (Client* c : clients) net_endpoint_update(&c->endpoint, now);
        net_host_flush(&host, now);
        for (Client* c : clients) net_endpoint_flush(&c->endpoint, now);
    }

    // With no clients this is true at once, so add clients before waiting on it.
    bool all_open() {
        for (Client* c : clients) {
            if (!net_session_is_open(&c->endpoint, c->endpoint.main_session)) return false;
        }
        return true;
    }
};
