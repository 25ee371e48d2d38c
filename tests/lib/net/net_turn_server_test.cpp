// The in-process TURN server on a loopback network, driven by a raw STUN client: authentication,
// allocation lifetimes, permissions and the peer policy, channel rules, relaying both ways, and the
// in-memory stream connections.
#include "lib/net/net_turn_server.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "lib/byte_order.h"
#include "lib/memory.h"
#include "lib/net/net_ice_candidate.h"
#include "lib/net/net_stun.h"
#include "net_test_util.h"

namespace {

String turn_str(const char* s) {
    return String{s, (u32)strlen(s)};
}

struct TurnServerFixture : ::testing::Test {
    Arena* arena = nullptr;
    Allocator alloc;
    NetLoopback net;
    NetTurnServer server;
    NetLoopbackPort client_port, peer_port;
    NetSocket client, peer;
    OsNetAddress server_addr, client_addr, peer_addr;
    u8 key[16];
    std::string nonce;  // learned from the first 401
    u64 now = 1000000;
    u32 tid_counter = 0;
    void* stream = nullptr;  // when set, requests go over this in-memory stream
    NetStreamOps ops;

    void SetUp() override {
        arena = arena_create_raw(QV_MB(64), 0);
        arena_allocator(&alloc, arena);
        net_loopback_init(&net, &alloc, 4096);
        server_addr = net_test_addr("192.0.2.1", 3478);
        client_addr = net_test_addr("198.51.100.7", 5000);
        peer_addr = net_test_addr("203.0.113.9", 6000);
        NetTurnServerDesc d = {};
        d.address = server_addr;
        d.relay_address = net_test_addr("192.0.2.1", 0);
        d.realm = turn_str("qv.test");
        d.username = turn_str("u");
        d.password = turn_str("p");
        net_turn_server_init(&server, &net, &d, &alloc);
        net_loopback_bind(&client, &net, &client_port, &client_addr);
        net_loopback_bind(&peer, &net, &peer_port, &peer_addr);
        stun_long_term_key(turn_str("u"), turn_str("qv.test"), turn_str("p"), key);
        net_turn_server_stream_ops(&ops, &server);
    }
    void TearDown() override {
        net_turn_server_deinit(&server);
        net_loopback_deinit(&net);
        arena_destroy(arena);
    }

    void tid(u8 out[12]) {
        memset(out, 0, 12);
        store_be32(out, ++tid_counter);
    }

    void client_send(const u8* bytes, u32 n) {
        if (stream) {
            ASSERT_TRUE(ops.send(ops.ctx, stream, bytes, n));
        } else {
            net_test_send(&client, server_addr, bytes, n);
        }
    }

    // Everything the client has been sent since the last call, one entry per datagram or frame.
    std::vector<std::vector<u8>> client_recv() {
        std::vector<std::vector<u8>> out;
        u8 buf[4096];
        if (stream) {
            u32 n = ops.recv(ops.ctx, stream, buf, sizeof buf);
            u32 at = 0;
            while (at < n) {
                u32 f = stun_frame_length(buf + at, n - at);
                EXPECT_NE(f, 0u);
                EXPECT_NE(f, STUN_FRAME_INVALID);
                if (f == 0 || f == STUN_FRAME_INVALID) break;
                out.emplace_back(buf + at, buf + at + f);
                at += f;
            }
            return out;
        }
        OsNetAddress from = {};
        for (i32 n; (n = net_test_recv(&client, buf, sizeof buf, &from)) >= 0;) out.emplace_back(buf, buf + n);
        return out;
    }

    // Sends one request (authenticated unless auth is 0) built by `attrs`, runs the server and
    // returns the one answer's bytes (the parsed message points into them).
    std::vector<u8> request(u16 method, const std::function<void(StunWriter*)>& attrs, i32 auth = 1,
                            const u8* same_tid = nullptr) {
        u8 buf[1024], id[12];
        if (same_tid) {
            memcpy(id, same_tid, 12);
        } else {
            tid(id);
        }
        StunWriter w;
        stun_writer_init(&w, buf, sizeof buf, method, STUN_CLASS_REQUEST, id);
        if (attrs) attrs(&w);
        if (auth) {
            stun_add_bytes(&w, STUN_ATTR_USERNAME, "u", 1);
            stun_add_bytes(&w, STUN_ATTR_REALM, "qv.test", 7);
            stun_add_bytes(&w, STUN_ATTR_NONCE, nonce.data(), (u32)nonce.size());
            stun_add_integrity(&w, key, 16);
        }
        stun_add_fingerprint(&w);
        client_send(buf, stun_writer_length(&w));
        net_turn_server_update(&server, now);
        std::vector<std::vector<u8>> got = client_recv();
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? std::vector<u8>() : got[0];
    }

    static StunMessage parse(const std::vector<u8>& b) {
        StunMessage m = {};
        EXPECT_TRUE(stun_parse(b.data(), (u32)b.size(), &m));
        return m;
    }

    // Learns the nonce from a 401 and allocates; the Allocate success.
    std::vector<u8> allocate(u32 lifetime = 0) {
        std::vector<u8> first = request(STUN_METHOD_ALLOCATE, nullptr, 0);
        StunMessage m = parse(first);
        EXPECT_EQ(m.error_code, 401);
        nonce.assign(m.nonce.value, m.nonce.len);
        return request(STUN_METHOD_ALLOCATE, [&](StunWriter* w) {
            stun_add_u32(w, STUN_ATTR_REQUESTED_TRANSPORT, 17u << 24);
            if (lifetime) stun_add_u32(w, STUN_ATTR_LIFETIME, lifetime);
        });
    }

    u16 code_of(const std::vector<u8>& b) {
        StunMessage m = parse(b);
        return m.msg_class == STUN_CLASS_ERROR ? m.error_code : 0;
    }

    u16 channel_bind(u16 number, const OsNetAddress& to) {
        return code_of(request(STUN_METHOD_CHANNEL_BIND, [&](StunWriter* w) {
            stun_add_u32(w, STUN_ATTR_CHANNEL_NUMBER, (u32)number << 16);
            stun_add_xor_address(w, STUN_ATTR_XOR_PEER_ADDRESS, &to);
        }));
    }

    // One CreatePermission naming every peer in `to`, one XOR-PEER-ADDRESS each.
    u16 permit(const std::vector<OsNetAddress>& to) {
        return code_of(request(STUN_METHOD_CREATE_PERMISSION, [&](StunWriter* w) {
            for (const OsNetAddress& p : to) stun_add_xor_address(w, STUN_ATTR_XOR_PEER_ADDRESS, &p);
        }));
    }
    u16 permit(const OsNetAddress& to) { return permit(std::vector<OsNetAddress>{to}); }

    // A Send indication from the client to `to`, then one run of the server.
    void send_indication(const OsNetAddress& to, const char* text) {
        u8 buf[256], id[12];
        tid(id);
        StunWriter w;
        stun_writer_init(&w, buf, sizeof buf, STUN_METHOD_SEND, STUN_CLASS_INDICATION, id);
        stun_add_xor_address(&w, STUN_ATTR_XOR_PEER_ADDRESS, &to);
        stun_add_bytes(&w, STUN_ATTR_DATA, text, (u32)strlen(text));
        client_send(buf, stun_writer_length(&w));
        net_turn_server_update(&server, now);
    }
};

using NetTurnServerTest = TurnServerFixture;

}  // namespace

TEST_F(NetTurnServerTest, allocate_is_challenged_then_granted_with_consecutive_relay_ports) {
    std::vector<u8> challenge = request(STUN_METHOD_ALLOCATE, nullptr, 0);
    StunMessage m = parse(challenge);
    EXPECT_EQ(m.msg_class, STUN_CLASS_ERROR);
    EXPECT_EQ(m.error_code, 401);
    EXPECT_EQ(std::string(m.realm.value, m.realm.len), "qv.test");
    EXPECT_EQ(m.nonce.len, 16u);
    EXPECT_FALSE(m.flags & STUN_HAS_MESSAGE_INTEGRITY);
    EXPECT_TRUE(m.flags & STUN_HAS_FINGERPRINT);

    std::vector<u8> ok = allocate();
    m = parse(ok);
    ASSERT_EQ(m.msg_class, STUN_CLASS_SUCCESS);
    EXPECT_TRUE(stun_check_integrity(&m, key, 16));
    EXPECT_EQ(m.lifetime, 600u);
    EXPECT_EQ(m.xor_relayed.port, 49152);
    EXPECT_TRUE(os_net_address_eq(&m.xor_mapped, &client_addr));
    EXPECT_EQ(net_turn_server_allocation_count(&server), 1u);

    // Another allocation on the same 5-tuple is a mismatch; a retransmission is answered again.
    u8 first_tid[12];
    memcpy(first_tid, m.transaction_id, 12);
    EXPECT_EQ(code_of(request(STUN_METHOD_ALLOCATE,
                              [](StunWriter* w) { stun_add_u32(w, STUN_ATTR_REQUESTED_TRANSPORT, 17u << 24); })),
              437);
    std::vector<u8> again = request(
        STUN_METHOD_ALLOCATE, [](StunWriter* w) { stun_add_u32(w, STUN_ATTR_REQUESTED_TRANSPORT, 17u << 24); }, 1,
        first_tid);
    EXPECT_EQ(parse(again).xor_relayed.port, 49152);

    // A second client gets the next port.
    net_loopback_unbind(&client_port);
    client_addr = net_test_addr("198.51.100.8", 5000);
    net_loopback_bind(&client, &net, &client_port, &client_addr);
    EXPECT_EQ(parse(allocate()).xor_relayed.port, 49153);
}

// Relay ports run from the first one to 65535 and start again, past ports live allocations hold:
// the counter used to wrap to port 0 and on, and could hand out a port still bound.
TEST_F(NetTurnServerTest, relay_ports_wrap_to_the_first_and_skip_those_in_use) {
    net_turn_server_deinit(&server);
    NetTurnServerDesc d = {};
    d.address = server_addr;
    d.relay_address = net_test_addr("192.0.2.1", 0);
    d.relay_port = 65534;
    d.realm = turn_str("qv.test");
    d.username = turn_str("u");
    d.password = turn_str("p");
    net_turn_server_init(&server, &net, &d, &alloc);
    auto as_client = [&](const char* ip) {
        net_loopback_unbind(&client_port);
        client_addr = net_test_addr(ip, 5000);
        net_loopback_bind(&client, &net, &client_port, &client_addr);
    };
    auto release = [&] { request(STUN_METHOD_REFRESH, [](StunWriter* w) { stun_add_u32(w, STUN_ATTR_LIFETIME, 0); }); };
    struct Row {
        const char* client;
        u16 port;   // the relay port granted, 0 for 508
        bool keep;  // else released at once
    } rows[] = {
        {"198.51.100.1", 65534, true},
        {"198.51.100.2", 65535, false},
        {"198.51.100.3", 65535, true},
        {"198.51.100.4", 0, false},  // both ports held
    };
    for (const Row& r : rows) {
        as_client(r.client);
        std::vector<u8> answer = allocate();
        if (r.port == 0) {
            EXPECT_EQ(code_of(answer), 508) << r.client;
            continue;
        }
        ASSERT_EQ(code_of(answer), 0) << r.client;
        EXPECT_EQ(parse(answer).xor_relayed.port, r.port) << r.client;
        if (!r.keep) release();
    }
}

TEST_F(NetTurnServerTest, authentication_failures_get_their_codes) {
    allocate();
    struct Row {
        const char* name;
        std::function<void()> spoil;
        u16 code;
    };
    std::string good_nonce = nonce;
    const Row rows[] = {
        {"stale nonce", [&] { nonce = std::string(16, 'z'); }, 438},
        {"wrong key", [&] { key[0] ^= 1; }, 401},
        {"after rotation", [&] { net_turn_server_rotate_nonce(&server); }, 438},
    };
    for (const Row& r : rows) {
        u8 saved_key[16];
        memcpy(saved_key, key, 16);
        r.spoil();
        EXPECT_EQ(code_of(request(STUN_METHOD_REFRESH, nullptr)), r.code) << r.name;
        memcpy(key, saved_key, 16);
        nonce = good_nonce;
    }
    // No USERNAME with MESSAGE-INTEGRITY is a bad request; an unknown method too.
    EXPECT_EQ(code_of(request(
                  STUN_METHOD_REFRESH, [&](StunWriter* w) { stun_add_integrity(w, key, 16); }, 0)),
              400);
    // The nonce rotated above: take the new one from a 438 and use it.
    std::vector<u8> stale = request(STUN_METHOD_REFRESH, nullptr);
    StunMessage m = parse(stale);
    ASSERT_EQ(m.error_code, 438);
    nonce.assign(m.nonce.value, m.nonce.len);
    EXPECT_EQ(code_of(request(STUN_METHOD_REFRESH, nullptr)), 0);
    EXPECT_EQ(code_of(request(0x00A, nullptr)), 400);
    EXPECT_GE(server.errors_sent, 5u);
}

// A comprehension-required attribute the server does not know (EVEN-PORT here, 0x0042) refuses the
// request with 420 and names it in UNKNOWN-ATTRIBUTES; it used to be ignored and the request granted.
TEST_F(NetTurnServerTest, unknown_required_attributes_are_refused_and_named) {
    std::vector<u8> first = request(STUN_METHOD_ALLOCATE, nullptr, 0);
    StunMessage m = parse(first);
    nonce.assign(m.nonce.value, m.nonce.len);
    auto named = [](const std::vector<u8>& answer, u16 type) {
        const u8 want[6] = {0x00, 0x0A, 0x00, 0x02, (u8)(type >> 8), (u8)type};
        return std::search(answer.begin(), answer.end(), want, want + 6) != answer.end();
    };
    std::vector<u8> even = request(STUN_METHOD_ALLOCATE, [&](StunWriter* w) {
        stun_add_u32(w, STUN_ATTR_REQUESTED_TRANSPORT, 17u << 24);
        stun_add_u32(w, 0x0018, 0);  // EVEN-PORT, padded to 4 bytes
    });
    EXPECT_EQ(code_of(even), 420);
    EXPECT_TRUE(named(even, 0x0018));
    EXPECT_EQ(net_turn_server_allocation_count(&server), 0u);
    EXPECT_EQ(code_of(allocate()), 0);
    std::vector<u8> refresh = request(STUN_METHOD_REFRESH, [&](StunWriter* w) { stun_add_u32(w, 0x0042, 7); });
    EXPECT_EQ(code_of(refresh), 420);
    EXPECT_TRUE(named(refresh, 0x0042));
}

TEST_F(NetTurnServerTest, lifetimes_are_clamped_and_refresh_zero_releases) {
    struct Row {
        u32 asked;
        u32 granted;
    };
    const Row rows[] = {{10000, 3600}, {30, 600}, {0, 600}, {1200, 1200}};
    for (const Row& r : rows) {
        StunMessage m = parse(allocate(r.asked));
        EXPECT_EQ(m.lifetime, r.granted) << r.asked;
        m = parse(request(STUN_METHOD_REFRESH, [](StunWriter* w) { stun_add_u32(w, STUN_ATTR_LIFETIME, 0); }));
        EXPECT_EQ(m.msg_class, STUN_CLASS_SUCCESS);
        EXPECT_EQ(m.lifetime, 0u);
        EXPECT_EQ(net_turn_server_allocation_count(&server), 0u);
    }
    // Without a Refresh an allocation expires.
    allocate();
    now += 601 * 1000000ull;
    net_turn_server_update(&server, now);
    EXPECT_EQ(net_turn_server_allocation_count(&server), 0u);
    EXPECT_EQ(code_of(request(STUN_METHOD_REFRESH, nullptr)), 437);
}

// An allocation whose lifetime ran out is gone for requests that arrive in the same run of the
// server, before its sweep: it used to be refreshed back to life, relay, and block a new Allocate.
TEST_F(NetTurnServerTest, an_expired_allocation_is_gone_for_requests_in_the_same_run) {
    struct Row {
        const char* name;
        std::function<bool()> act;  // true when the server treated the allocation as gone
    };
    u8 buf[64];
    const Row rows[] = {
        {"refresh", [&] { return code_of(request(STUN_METHOD_REFRESH, nullptr)) == 437; }},
        {"channel bind", [&] { return channel_bind(0x4001, peer_addr) == 437; }},
        {"send",
         [&] {
             send_indication(peer_addr, "late");
             return net_test_recv(&peer, buf, sizeof buf, nullptr) == -1;
         }},
        {"allocate",
         [&] {
             return code_of(request(STUN_METHOD_ALLOCATE, [](StunWriter* w) {
                        stun_add_u32(w, STUN_ATTR_REQUESTED_TRANSPORT, 17u << 24);
                    })) == 0;
         }},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(code_of(allocate()), 0) << r.name;
        now += 500 * 1000000ull;
        ASSERT_EQ(permit(peer_addr), 0) << r.name;  // outlives the allocation
        now += 101 * 1000000ull;
        EXPECT_TRUE(r.act()) << r.name;
        if (net_turn_server_allocation_count(&server)) {
            request(STUN_METHOD_REFRESH, [](StunWriter* w) { stun_add_u32(w, STUN_ATTR_LIFETIME, 0); });
        }
        EXPECT_EQ(net_turn_server_allocation_count(&server), 0u) << r.name;
    }
}

TEST_F(NetTurnServerTest, peer_policy_and_channel_rules) {
    server.desc.peer_policy = NET_TURN_PEERS_PUBLIC;
    allocate();
    struct Row {
        const char* peer;
        u16 code;
    };
    const Row rows[] = {{"192.168.1.5", 403}, {"100.127.0.1", 403}, {"100.128.0.1", 0},
                        {"10.1.1.1", 403},    {"172.31.0.1", 403},  {"172.32.0.1", 0},
                        {"fd00::1", 403},     {"::1", 403},         {"2001:db8::1", 0}};
    for (const Row& r : rows) EXPECT_EQ(permit(net_test_addr(r.peer, 1)), r.code) << r.peer;
    EXPECT_EQ(code_of(request(STUN_METHOD_CREATE_PERMISSION, nullptr)), 400);

    // Several peers in one CreatePermission: one refused peer refuses them all, else each gets a
    // permission (only the last one used to).
    NetLoopbackPort second_port;
    NetSocket second;
    OsNetAddress second_addr = net_test_addr("203.0.113.10", 6000);
    net_loopback_bind(&second, &net, &second_port, &second_addr);
    u8 buf[64];
    EXPECT_EQ(permit({peer_addr, net_test_addr("10.1.1.1", 1), second_addr}), 403);
    send_indication(peer_addr, "none");
    EXPECT_EQ(net_test_recv(&peer, buf, sizeof buf, nullptr), -1);
    EXPECT_EQ(permit({peer_addr, second_addr}), 0);
    send_indication(peer_addr, "first");
    send_indication(second_addr, "second");
    EXPECT_EQ(net_test_recv(&peer, buf, sizeof buf, nullptr), 5);
    EXPECT_EQ(net_test_recv(&second, buf, sizeof buf, nullptr), 6);
    net_loopback_unbind(&second_port);

    OsNetAddress a = net_test_addr("203.0.113.1", 1), b = net_test_addr("203.0.113.2", 1);
    EXPECT_EQ(channel_bind(0x3FFF, a), 400);
    EXPECT_EQ(channel_bind(0x5000, a), 400);
    EXPECT_EQ(channel_bind(0x4001, a), 0);
    EXPECT_EQ(channel_bind(0x4001, a), 0);  // a refresh
    EXPECT_EQ(channel_bind(0x4001, b), 400);
    EXPECT_EQ(channel_bind(0x4002, a), 400);
    for (u16 i = 0; i < 15; i++)
        EXPECT_EQ(channel_bind((u16)(0x4100 + i), net_test_addr("203.0.113.50", (u16)(100 + i))), 0);
    EXPECT_EQ(channel_bind(0x4200, net_test_addr("203.0.113.50", 999)), 508);
}

TEST_F(NetTurnServerTest, data_is_relayed_as_indications_then_channel_data) {
    StunMessage m = parse(allocate());
    OsNetAddress relayed = m.xor_relayed;
    // Without a permission a Send indication goes nowhere.
    u8 buf[256];
    send_indication(peer_addr, "lost");
    EXPECT_EQ(server.relayed, 0u);
    EXPECT_EQ(net_test_recv(&peer, buf, sizeof buf, nullptr), -1);

    ASSERT_EQ(permit(peer_addr), 0);
    send_indication(peer_addr, "hello");
    OsNetAddress from = {};
    ASSERT_EQ(net_test_recv(&peer, buf, sizeof buf, &from), 5);
    EXPECT_TRUE(os_net_address_eq(&from, &relayed));
    EXPECT_EQ(memcmp(buf, "hello", 5), 0);

    // Peer to client: a Data indication while no channel is bound.
    net_test_send(&peer, relayed, "abcde", 5);
    net_turn_server_update(&server, now);
    std::vector<std::vector<u8>> got = client_recv();
    ASSERT_EQ(got.size(), 1u);
    m = parse(got[0]);
    EXPECT_EQ(m.method, STUN_METHOD_DATA);
    EXPECT_EQ(m.msg_class, STUN_CLASS_INDICATION);
    EXPECT_TRUE(os_net_address_eq(&m.xor_peer, &peer_addr));
    EXPECT_EQ(std::string((const char*)m.data, m.data_length), "abcde");

    // After a ChannelBind: ChannelData both ways, 4 bytes longer than the payload over UDP.
    ASSERT_EQ(channel_bind(0x4001, peer_addr), 0);
    net_test_send(&peer, relayed, "abcde", 5);
    net_turn_server_update(&server, now);
    got = client_recv();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 9u);
    EXPECT_EQ(load_be16(got[0].data()), 0x4001);
    const u8 frame[] = {0x40, 0x01, 0x00, 0x03, 'x', 'y', 'z'};
    client_send(frame, sizeof frame);
    net_turn_server_update(&server, now);
    ASSERT_EQ(net_test_recv(&peer, buf, sizeof buf, nullptr), 3);
    EXPECT_EQ(server.channel_data_sent, 1u);
    // A frame for a channel that is not bound is ignored.
    const u8 stray[] = {0x40, 0x09, 0x00, 0x01, 'q', 0, 0, 0};
    client_send(stray, sizeof stray);
    net_turn_server_update(&server, now);
    EXPECT_EQ(net_test_recv(&peer, buf, sizeof buf, nullptr), -1);
}

TEST_F(NetTurnServerTest, streams_carry_turn_and_bad_framing_closes_the_stream) {
    OsNetAddress other = net_test_addr("192.0.2.1", 3479);
    EXPECT_EQ(ops.open(ops.ctx, &other, nullptr, 0), nullptr);
    stream = ops.open(ops.ctx, &server_addr, "turn.qv.test", 1);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ops.state(ops.ctx, stream), (u32)NET_STREAM_CONNECTING);
    EXPECT_FALSE(ops.send(ops.ctx, stream, "x", 1));  // not open yet
    net_turn_server_update(&server, now);
    EXPECT_EQ(ops.state(ops.ctx, stream), (u32)NET_STREAM_OPEN);

    StunMessage m = parse(allocate());
    ASSERT_EQ(m.msg_class, STUN_CLASS_SUCCESS);
    EXPECT_EQ(m.xor_mapped.port, 30000);
    ASSERT_EQ(channel_bind(0x4001, peer_addr), 0);
    net_test_send(&peer, m.xor_relayed, "abcde", 5);
    net_turn_server_update(&server, now);
    std::vector<std::vector<u8>> got = client_recv();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 12u);  // padded over a stream

    const u8 junk[] = {0x50, 0x00, 0x00, 0x00};
    ASSERT_TRUE(ops.send(ops.ctx, stream, junk, sizeof junk));
    net_turn_server_update(&server, now);
    EXPECT_EQ(ops.state(ops.ctx, stream), (u32)NET_STREAM_CLOSED);
    net_turn_server_update(&server, now);
    EXPECT_EQ(net_turn_server_allocation_count(&server), 0u);
    ops.close(ops.ctx, stream);
    stream = nullptr;
    EXPECT_EQ(server.streams[0].in_use, 0u);
}
