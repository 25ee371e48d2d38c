// UDP sockets behind NetSocket on 127.0.0.1: batches both ways, segmented sends, groups steered by
// connection id, group limits, the address hash.
#include "lib/net/net_socket.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "net_test_util.h"
#include "support/test_arena.h"

namespace {

TEST(NetSocket, udp_batches_cross_loopback_in_order) {
    TestArena arena;
    OsNetSocketDesc desc = {};
    desc.local = net_test_addr("127.0.0.1", 0);
    NetUdpSocket ua, ub;
    NetSocket a, b;
    ASSERT_TRUE(net_udp_socket_open(&ua, &desc, arena.get(), &a));
    ASSERT_TRUE(net_udp_socket_open(&ub, &desc, arena.get(), &b));
    EXPECT_EQ(ua.desc.max_datagram, 2048u);  // 0 is opened as 2048
    EXPECT_NE(a.local_address.port, 0);
    // 100 datagrams in one call (more than one platform batch), then one run of segments.
    static u8 payload[100][32];
    NetDatagram out[100] = {};
    for (u32 i = 0; i < 100; i++) {
        memset(payload[i], (u8)i, sizeof payload[i]);
        out[i].peer = b.local_address;
        out[i].data = payload[i];
        out[i].length = out[i].capacity = 10 + i % 20;
    }
    EXPECT_EQ(a.send(a.context, out, 100), 100u);
    u8 run[300];
    for (u32 i = 0; i < sizeof run; i++) run[i] = (u8)(i / 100 + 200);
    EXPECT_EQ(net_test_send(&a, b.local_address, run, sizeof run, 100), 1u);
    // Receive one datagram per record: a receive size of 65536 would mean coalesced runs.
    u32 size = b.receive_size ? b.receive_size : 2048;
    static u8 bufs[16][65536];
    u32 seen = 0, segments = 0;
    for (u32 spins = 0; spins < 100000 && seen + segments < 103; spins++) {
        NetDatagram in[16] = {};
        for (u32 i = 0; i < 16; i++) {
            in[i].data = bufs[i];
            in[i].capacity = size;
        }
        u32 n = b.recv(b.context, in, 16);
        for (u32 i = 0; i < n; i++) {
            EXPECT_TRUE(os_net_address_eq(&in[i].peer, &a.local_address));
            if (in[i].data[0] >= 200) {
                u32 seg = in[i].segment_size && in[i].segment_size < in[i].length ? in[i].segment_size : in[i].length;
                segments += (in[i].length + seg - 1) / seg;
                continue;
            }
            EXPECT_EQ(in[i].data[0], (u8)seen);
            EXPECT_EQ(in[i].length, 10 + seen % 20);
            seen++;
        }
    }
    EXPECT_EQ(seen, 100u);
    EXPECT_EQ(segments, 3u);
    net_udp_socket_close(&ua);
    net_udp_socket_close(&ub);
    EXPECT_EQ(ua.socket, nullptr);
}

TEST(NetSocket, group_outside_its_limits_opens_nothing) {
    TestArena arena;
    OsNetSocketDesc desc = {};
    desc.local = net_test_addr("127.0.0.1", 0);
    static NetUdpSocket udps[257];
    static NetSocket socks[257];
    memset(udps, 0, sizeof udps);
    EXPECT_EQ(net_udp_socket_open_group(udps, 0, &desc, arena.get(), socks), 0);
    EXPECT_EQ(net_udp_socket_open_group(udps, 257, &desc, arena.get(), socks), 0);
    EXPECT_EQ(udps[0].socket, nullptr);
    // One socket needs no grouping.
    ASSERT_EQ(net_udp_socket_open_group(udps, 1, &desc, arena.get(), socks), 1);
    EXPECT_NE(udps[0].socket, nullptr);
    net_udp_socket_close(&udps[0]);
    // A group whose port another socket holds alone leaves nothing open.
    NetUdpSocket owner;
    NetSocket owner_socket;
    ASSERT_TRUE(net_udp_socket_open(&owner, &desc, arena.get(), &owner_socket));
    OsNetSocketDesc taken = desc;
    taken.local.port = owner_socket.local_address.port;
    EXPECT_EQ(net_udp_socket_open_group(udps, 2, &taken, arena.get(), socks), 0);
    EXPECT_EQ(udps[0].socket, nullptr);
    EXPECT_EQ(udps[1].socket, nullptr);
    net_udp_socket_close(&owner);
}

// Four sockets on one port: each datagram reaches the socket its connection id's first byte names
// (byte 6 of a long header, else byte 1, modulo 4); one too short for its byte reaches exactly one.
TEST(NetSocket, a_group_steers_datagrams_by_their_connection_id_byte) {
    TestArena arena;
    OsNetSocketDesc desc = {};
    desc.local = net_test_addr("127.0.0.1", 0);
    NetUdpSocket udps[4] = {};
    NetSocket socks[4];
    ASSERT_EQ(net_udp_socket_open_group(udps, 4, &desc, arena.get(), socks), 1);
    for (u32 i = 1; i < 4; i++) EXPECT_EQ(socks[i].local_address.port, socks[0].local_address.port);
    NetUdpSocket uc;
    NetSocket client;
    ASSERT_TRUE(net_udp_socket_open(&uc, &desc, arena.get(), &client));
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        i32 socket;  // -1: any one
    } cases[] = {
        {"short header, byte 1 = 7", {0x41, 7, 1, 2, 3}, 3},
        {"short header, byte 1 = 2", {0x41, 2, 1, 2, 3}, 2},
        {"carrier packet, byte 1 = 0", {0x05, 0, 9}, 0},
        {"long header, byte 6 = 5", {0xC0, 0, 0, 0, 1, 8, 5, 1, 2, 3}, 1},
        {"long header, byte 6 = 255", {0xC0, 0, 0, 0, 1, 8, 255, 9}, 3},
        {"long header cut before byte 6", {0xC0, 0, 0, 0, 1, 8}, -1},
        {"one byte", {0x41}, -1},
        {"empty", {}, -1},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(net_test_send(&client, socks[0].local_address, k.bytes.data(), (u32)k.bytes.size()), 1u);
        i32 got = -1;
        u8 buf[2048];
        for (u32 spins = 0; spins < 1000000 && got < 0; spins++) {
            for (i32 i = 0; i < 4 && got < 0; i++) {
                i32 n = net_test_recv(&socks[i], buf, sizeof buf, nullptr);
                if (n >= 0) {
                    EXPECT_EQ((u32)n, k.bytes.size()) << k.what;
                    got = i;
                }
            }
        }
        ASSERT_GE(got, 0) << k.what;
        if (k.socket >= 0) {
            EXPECT_EQ(got, k.socket) << k.what;
        }
        for (i32 i = 0; i < 4; i++) EXPECT_EQ(net_test_recv(&socks[i], buf, sizeof buf, nullptr), -1) << k.what;
    }
    net_udp_socket_close(&uc);
    for (NetUdpSocket& u : udps) net_udp_socket_close(&u);
}

TEST(NetSocket, address_hash_covers_every_compared_field_and_equal_addresses_agree) {
    OsNetAddress base = net_test_addr("192.0.2.1", 80);
    u64 h = net_address_hash(&base);
    EXPECT_EQ(net_address_hash(&base), h);
    OsNetAddress other = base;
    other.port = 81;
    EXPECT_NE(net_address_hash(&other), h);
    other = base;
    other.scope_id = 1;
    EXPECT_NE(net_address_hash(&other), h);
    other = net_test_addr("192.0.2.2", 80);
    EXPECT_NE(net_address_hash(&other), h);
    // Bytes past an IPv4 address are not part of it: equal addresses hash alike.
    other = base;
    memset(other.address + 4, 0xAB, sizeof other.address - 4);
    ASSERT_TRUE(os_net_address_eq(&other, &base));
    EXPECT_EQ(net_address_hash(&other), h);
    // FNV-1a 64 of 24 zero bytes.
    OsNetAddress zero = {};
    u64 expect = 0xcbf29ce484222325ull;
    for (u32 i = 0; i < 24; i++) expect *= 0x100000001b3ull;
    EXPECT_EQ(net_address_hash(&zero), expect);
}

}  // namespace
