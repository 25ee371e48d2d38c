// A server endpoint and up to six client endpoints on one loopback network: the server holds the
// QUIC test identity and a token key, clients get tokens minted with it. One tick updates and
// flushes every endpoint once, 1 ms apart.
#pragma once

#include <gtest/gtest.h>

#include "lib/byte_order.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/net/net_loopback.h"
#include "lib/net/net_rtc.h"
#include "lib/net/net_session.h"
#include "lib/net/net_token.h"
#include "lib/quic/quic_tls_test_util.h"
#include "net_test_util.h"
#include "support/test_arena.h"

struct NetTestNet {
    static constexpr u64 APP_ID = 0x5156;
    static constexpr u64 WALL_S = 1766016100;
    TestArena arena;
    NetLoopback lb;
    NetLoopbackPort ports[7];
    NetSocket sockets[7];
    NetEndpoint server;
    NetEndpoint clients[6];
    u32 client_count = 0;
    QuicCertEntry chain[1];
    CryptoRng rng;
    u64 now = 1000000;
    const char* client_ip = "127.0.0.1";  // where the next client is bound
    u32 client_udp_plain = 0;             // the next UDP client asks for plain mode
    u32 client_nat = 0;                   // the next client sits behind this NAT of `lb` (0 none)

    // `adjust` may change the server's description before it starts.
    explicit NetTestNet(u32 max_sessions = 256, NetTokenCache* cache = nullptr,
                        void (*adjust)(NetEndpointDesc*) = nullptr) {
        u8 seed[32] = {0x51};
        crypto_rng_seed(&rng, seed);
        net_loopback_init(&lb, arena.get(), 4096);
        OsNetAddress sa = net_test_addr("127.0.0.1", 1);
        net_loopback_bind(&sockets[0], &lb, &ports[0], &sa);
        TlsIdentity* id = tls_test_ec_identity();
        NetEndpointDesc d;
        net_endpoint_desc_default(&d);
        chain[0] = {id->cert.data(), (u32)id->cert.size()};
        d.quic.tls.certs = chain;
        d.quic.tls.cert_count = 1;
        d.quic.tls.ec_key = id->ec_key;
        d.token_app_id = APP_ID;
        memset(d.token_key, 0x33, sizeof d.token_key);
        d.token_cache = cache;
        d.max_sessions = max_sessions;
        d.game_version = 7;
        if (adjust) adjust(&d);
        net_server_init(&server, &d, arena.get(), &sockets[0], now, WALL_S);
    }
    ~NetTestNet() {
        for (u32 i = 0; i < client_count; i++) net_endpoint_deinit(&clients[i]);
        net_endpoint_deinit(&server);
        net_loopback_deinit(&lb);
    }
    NetTestNet(const NetTestNet&) = delete;
    NetTestNet& operator=(const NetTestNet&) = delete;

    void mint(u64 client_id, u8 token[NET_TOKEN_SIZE], u8 secret[32], u64 expiry_s = WALL_S + 3600) {
        u8 user[64];
        memset(user, (u8)client_id, sizeof user);
        net_connect_token_mint(server.desc.token_key, APP_ID, client_id, user, sizeof user, expiry_s, &rng, token,
                               secret);
    }
    // A client with its own token (client id = its number + 100), or with the given token and secret.
    // The next client's socket (port 2 + its number) and, without a token of the caller's, its own.
    u32 bind_client(const u8** token, const u8** secret, u8 own_token[NET_TOKEN_SIZE], u8 own_secret[32]) {
        u32 i = client_count++;
        OsNetAddress ca = net_test_addr(client_ip, (u16)(2 + i));
        if (client_nat) {
            net_loopback_bind_nat(&sockets[1 + i], &lb, &ports[1 + i], &ca, client_nat);
        } else {
            net_loopback_bind(&sockets[1 + i], &lb, &ports[1 + i], &ca);
        }
        if (!*token) {
            mint(100 + i, own_token, own_secret);
            *token = own_token;
            *secret = own_secret;
        }
        return i;
    }
    // A QUIC client's description: the server's test identity pinned, the game version it runs.
    static void quic_client_desc(NetEndpointDesc* d) {
        net_endpoint_desc_default(d);
        memcpy(d->quic.tls.pins[0], tls_test_ec_identity()->pin, 32);
        d->quic.tls.pin_count = 1;
        d->game_version = 7;
    }
    NetEndpoint* add_client(const u8* token = nullptr, const u8* secret = nullptr, u32 webtransport = 0) {
        u8 own_token[NET_TOKEN_SIZE], own_secret[32];
        const u32 i = bind_client(&token, &secret, own_token, own_secret);
        NetEndpointDesc d;
        quic_client_desc(&d);
        d.use_webtransport = webtransport;
        net_client_init(&clients[i], &d, arena.get(), &sockets[1 + i], &sockets[0].local_address, token, NET_TOKEN_SIZE,
                        secret, now, WALL_S);
        return &clients[i];
    }
    // A client on the UDP carrier (client id = its number + 100 unless a token is given).
    NetEndpoint* add_udp_client(const u8* token = nullptr, const u8* secret = nullptr,
                                u32 token_length = NET_TOKEN_SIZE) {
        u8 own_token[NET_TOKEN_SIZE], own_secret[32];
        const u32 i = bind_client(&token, &secret, own_token, own_secret);
        NetEndpointDesc d;
        net_endpoint_desc_default(&d);
        d.game_version = 7;
        d.udp_plain = client_udp_plain;
        net_client_init_udp(&clients[i], &d, arena.get(), &sockets[1 + i], &sockets[0].local_address, token,
                            token_length, secret, now, WALL_S);
        return &clients[i];
    }
    // A WebRTC client (client id = its number + 100) and the signalling both ways; the server's
    // handle of its session, not open yet, in `session`. With a simulator, the client's datagrams
    // pass it both ways.
    NetEndpoint* add_rtc_client(u32* session, NetSim* sim = nullptr, NetSimSocket* wrap = nullptr) {
        u8 own_token[NET_TOKEN_SIZE], own_secret[32];
        const u8* token = nullptr;
        const u8* secret = nullptr;
        const u32 i = bind_client(&token, &secret, own_token, own_secret);
        NetEndpointDesc d;
        net_endpoint_desc_default(&d);
        d.game_version = 7;
        NetEndpoint* client = &clients[i];
        net_client_init_rtc(client, &d, arena.get(), &sockets[1 + i], token, NET_TOKEN_SIZE, secret, now, WALL_S);
        if (sim) net_sim_socket_wrap(wrap, &client->socket, sim, &client->now_us, &client->socket);
        char line[200];
        u32 n = net_rtc_signal_line(1, 5000, 262144, net_endpoint_dtls_fingerprint(client), line, sizeof line);
        NetRtcParams offer;
        EXPECT_TRUE(n && net_rtc_signal_parse(String{line, n}, &offer));
        offer.address = sockets[1 + i].local_address;
        *session = net_server_accept_rtc(&server, &offer);
        EXPECT_EQ(net_server_accept_rtc(&server, &offer), *session);  // a repeated line: the same session
        n = net_rtc_signal_line(net_rtc_setup_role(offer.setup), 5000, 262144, net_endpoint_dtls_fingerprint(&server),
                                line, sizeof line);
        NetRtcParams answer;
        EXPECT_TRUE(net_rtc_signal_parse(String{line, n}, &answer));
        EXPECT_EQ(answer.setup, 2u);
        answer.address = sockets[0].local_address;
        EXPECT_TRUE(net_client_rtc_answer(client, &answer));
        EXPECT_FALSE(net_client_rtc_answer(client, &answer));  // once only
        return client;
    }
    void tick() {
        now += 1000;
        net_endpoint_update(&server, now);
        net_endpoint_flush(&server, now);
        for (u32 i = 0; i < client_count; i++) {
            net_endpoint_update(&clients[i], now);
            net_endpoint_flush(&clients[i], now);
        }
    }
    // Ticks until the client's session is open (at most max_ticks); the server's handle of it (the
    // last event's session), NET_SESSION_NONE when it did not open.
    u32 open_session(NetEndpoint* client, u32 max_ticks) {
        for (u32 t = 0; t < max_ticks && !net_session_is_open(client, client->main_session); t++) tick();
        if (!net_session_is_open(client, client->main_session)) return NET_SESSION_NONE;
        NetEvent ev;
        u32 session = NET_SESSION_NONE;
        while (net_endpoint_poll_event(&server, &ev)) session = ev.session;
        return session;
    }
    // Sends `count` 700-byte reliable messages each way on channels 0 and 1 (numbered in their
    // first four bytes), ticking until all arrived; each side checks the order per channel.
    void exchange(NetEndpoint* client, u32 session, u32 count, u32 max_ticks, u32* got_client, u32* got_server) {
        for (u32 i = 0; i < count; i++) {
            u8 msg[700];
            memset(msg, (u8)i, sizeof msg);
            store_le32(msg, i);
            ASSERT_EQ(net_session_send(&server, session, i % 2, msg, sizeof msg, 1), 1);
            ASSERT_EQ(net_session_send(client, client->main_session, i % 2, msg, sizeof msg, 1), 1);
        }
        u32 next_c[2] = {0, 1}, next_s[2] = {0, 1};
        *got_client = *got_server = 0;
        for (u32 t = 0; t < max_ticks && (*got_client < count || *got_server < count); t++) {
            tick();
            NetMessage m;
            for (NetEndpoint* e : {client, &server}) {
                u32* next = e == client ? next_c : next_s;
                u32* got = e == client ? got_client : got_server;
                while (net_endpoint_recv(e, &m)) {
                    if (!m.reliable) continue;
                    ASSERT_EQ(m.length, 700u);
                    u32 i = load_le32(m.data);
                    ASSERT_EQ(i, next[m.channel]) << "channel " << m.channel;
                    EXPECT_EQ(m.data[699], (u8)i);
                    next[m.channel] += 2;
                    (*got)++;
                }
            }
        }
    }
    NetSession* main(NetEndpoint* client) { return net_session_get(client, client->main_session); }
};
