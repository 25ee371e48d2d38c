// The loopback network: direct delivery, NAT mapping and filtering, isolation, queue limits, the
// byte ring's wrap and growth, port slots.
#include "lib/net/net_loopback.h"

#include <gtest/gtest.h>

#include "net_test_util.h"
#include "support/test_arena.h"

namespace {

// Gives each test a network of its own with a queue limit of 4096 datagrams per port. nat()
// returns handles counted from 1, which leaves 0 free to mean the open network in bind().
struct NetLoopbackTest : ::testing::Test {
    TestArena arena;
    NetLoopback lb;
    void SetUp() override { net_loopback_init(&lb, arena.get(), 4096); }
    void TearDown() override { net_loopback_deinit(&lb); }

    // The public address is given with port 0 because the NAT picks the external ports itself, one
    // per mapping, starting at 40000 as the tests below show.
    u32 nat(const char* ip, u32 mapping, u32 filtering, u32 isolated = 0) {
        NetLoopbackNatDesc d = {};
        d.public_address = net_test_addr(ip, 0);
        d.mapping = mapping;
        d.filtering = filtering;
        d.isolated = isolated;
        return net_loopback_add_nat(&lb, &d);
    }

    // Ports live in the fixture so their handles outlast the test body's sockets.
    NetSocket sockets[NET_LOOPBACK_PORTS];
    NetLoopbackPort handles[NET_LOOPBACK_PORTS];
    // Counts up and is not lowered by an unbind, so a test can call bind() at most
    // NET_LOOPBACK_PORTS times before it runs past the arrays.
    u32 bound = 0;
    NetSocket* bind(const char* ip, u16 port, u32 behind = 0) {
        OsNetAddress a = net_test_addr(ip, port);
        u32 i = bound++;
        if (behind) {
            net_loopback_bind_nat(&sockets[i], &lb, &handles[i], &a, behind);
        } else {
            net_loopback_bind(&sockets[i], &lb, &handles[i], &a);
        }
        return &sockets[i];
    }
    // A socket's context is the handle it was bound with, and the handle's port is the index of
    // its slot in the network.
    u32 queued(const NetSocket* s) const { return lb.ports[((NetLoopbackPort*)s->context)->port].count; }
    // Returns the slot itself, not a copy, so each call shows the present state of the queue and
    // its byte ring.
    const NetLoopbackPortSlot& slot(const NetSocket* s) const { return lb.ports[((NetLoopbackPort*)s->context)->port]; }
};

using NetLoopbackDeathTest = NetLoopbackTest;

// The first payload byte is the send index, which is how the receiving loop proves the order.
TEST_F(NetLoopbackTest, direct_datagrams_arrive_in_order_from_the_sender_address) {
    NetSocket* a = bind("127.0.0.1", 1);
    NetSocket* b = bind("127.0.0.1", 2);
    EXPECT_EQ(b->receive_size, 0u);
    EXPECT_EQ(b->send_offload, 1u);
    for (u8 i = 0; i < 5; i++) {
        u8 payload[3] = {i, (u8)(i + 1), (u8)(i + 2)};
        EXPECT_EQ(net_test_send(a, b->local_address, payload, 3), 1u);
    }
    u8 buf[16];
    OsNetAddress from = {};
    for (u8 i = 0; i < 5; i++) {
        ASSERT_EQ(net_test_recv(b, buf, sizeof buf, &from), 3);
        EXPECT_EQ(buf[0], i);
        EXPECT_TRUE(os_net_address_eq(&from, &a->local_address));
    }
    // An empty queue gives -1, so that a length of 0 remains distinct from it.
    EXPECT_EQ(net_test_recv(b, buf, sizeof buf, nullptr), -1);
    // Nobody at port 9: counted, not refused.
    EXPECT_EQ(net_test_send(a, net_test_addr("127.0.0.1", 9), buf, 1), 1u);
    // The sender was told 1 datagram went out; the loss shows up in this counter alone.
    EXPECT_EQ(lb.dropped, 1u);
}

TEST_F(NetLoopbackTest, segmented_sends_arrive_as_separate_datagrams) {
    NetSocket* a = bind("10.0.0.1", 1);
    NetSocket* b = bind("10.0.0.2", 1);
    u8 run[250];
    for (u32 i = 0; i < sizeof run; i++) run[i] = (u8)i;
    // The last argument is the segment size: 250 bytes go out as 100, 100 and a shorter final 50.
    net_test_send(a, b->local_address, run, sizeof run, 100);
    u8 buf[200];
    const i32 lengths[] = {100, 100, 50};
    for (u32 k = 0; k < 3; k++) {
        ASSERT_EQ(net_test_recv(b, buf, sizeof buf, nullptr), lengths[k]);
        // Each byte of the run holds its own offset, so the segments have to start with 0, 100 and
        // 200.
        EXPECT_EQ(buf[0], (u8)(k * 100));
    }
}

// The strictest NAT: each destination gets an external port of its own, and that port accepts
// datagrams from that destination alone.
TEST_F(NetLoopbackTest, port_and_address_dependent_nat_maps_each_destination_and_filters_strangers) {
    u32 n = nat("203.0.113.1", NET_LOOPBACK_NAT_ADDRESS_AND_PORT, NET_LOOPBACK_NAT_ADDRESS_AND_PORT);
    NetSocket* priv = bind("192.168.1.2", 5000, n);
    NetSocket* p1 = bind("198.51.100.1", 7);
    NetSocket* p2 = bind("198.51.100.2", 7);
    NetSocket* p3 = bind("198.51.100.3", 7);
    u8 buf[32], x = 1;
    OsNetAddress from, external = net_test_addr("203.0.113.1", 40000);
    net_test_send(priv, p1->local_address, &x, 1);
    ASSERT_EQ(net_test_recv(p1, buf, sizeof buf, &from), 1);
    EXPECT_TRUE(os_net_address_eq(&from, &external));
    net_test_send(priv, p2->local_address, &x, 1);
    ASSERT_EQ(net_test_recv(p2, buf, sizeof buf, &from), 1);
    // The second destination gets the next port, so what p1 learned about the mapping is of no use
    // to p2.
    EXPECT_EQ(from.port, 40001);
    // The first destination answers through its mapping; a third party is filtered.
    net_test_send(p1, external, &x, 1);
    ASSERT_EQ(net_test_recv(priv, buf, sizeof buf, &from), 1);
    EXPECT_TRUE(os_net_address_eq(&from, &p1->local_address));
    // The host has not sent to p3, so its datagram to the existing mapping is turned away.
    net_test_send(p3, external, &x, 1);
    EXPECT_EQ(net_test_recv(priv, buf, sizeof buf, nullptr), -1);
    // NAT handle 1 is index 0 here. A filtered datagram is counted twice, once by its NAT and once
    // in the network's total.
    EXPECT_EQ(lb.nats[0].filtered, 1u);
    EXPECT_EQ(lb.dropped, 1u);
}

// The opposite case: both destinations see the same external port, and p3, to which nothing was
// sent, can use it too.
TEST_F(NetLoopbackTest, endpoint_independent_nat_keeps_one_port_and_lets_anyone_in) {
    u32 n = nat("203.0.113.1", NET_LOOPBACK_NAT_ENDPOINT, NET_LOOPBACK_NAT_ENDPOINT);
    NetSocket* priv = bind("192.168.1.2", 5000, n);
    NetSocket* p1 = bind("198.51.100.1", 7);
    NetSocket* p2 = bind("198.51.100.2", 7);
    NetSocket* p3 = bind("198.51.100.9", 7);
    u8 buf[8], x = 1;
    OsNetAddress f1, f2;
    net_test_send(priv, p1->local_address, &x, 1);
    net_test_send(priv, p2->local_address, &x, 1);
    ASSERT_EQ(net_test_recv(p1, buf, sizeof buf, &f1), 1);
    ASSERT_EQ(net_test_recv(p2, buf, sizeof buf, &f2), 1);
    EXPECT_EQ(f1.port, f2.port);
    // The mapping has to exist first, and it was the sends to p1 and p2 that created it.
    net_test_send(p3, f1, &x, 1);
    EXPECT_EQ(net_test_recv(priv, buf, sizeof buf, nullptr), 1);
}

// Two ports behind one NAT reach each other by private address, but not by way of the NAT's public
// address.
TEST_F(NetLoopbackTest, no_hairpinning_and_private_addresses_stay_private) {
    u32 n1 = nat("203.0.113.1", NET_LOOPBACK_NAT_ENDPOINT, NET_LOOPBACK_NAT_ENDPOINT);
    u32 n2 = nat("203.0.113.2", NET_LOOPBACK_NAT_ENDPOINT, NET_LOOPBACK_NAT_ENDPOINT);
    NetSocket* a = bind("192.168.1.2", 1, n1);
    NetSocket* b = bind("192.168.1.3", 1, n1);
    NetSocket* c = bind("192.168.9.9", 1, n2);
    NetSocket* pub = bind("198.51.100.1", 7);
    u8 buf[8], x = 1;
    OsNetAddress from;
    // Same NAT: by private address, untranslated.
    net_test_send(a, b->local_address, &x, 1);
    ASSERT_EQ(net_test_recv(b, buf, sizeof buf, &from), 1);
    EXPECT_TRUE(os_net_address_eq(&from, &a->local_address));
    // Another NAT's port cannot use those private addresses.
    net_test_send(c, b->local_address, &x, 1);
    EXPECT_EQ(net_test_recv(b, buf, sizeof buf, nullptr), -1);
    // A's mapping exists (made by a send out); B sending to NAT 1's own public address is dropped.
    net_test_send(a, pub->local_address, &x, 1);
    ASSERT_EQ(net_test_recv(pub, buf, sizeof buf, &from), 1);
    // Taken as a base because the blocked send from c may already have been counted; what matters
    // is the one drop that follows.
    u64 dropped = lb.dropped;
    // from is a's external address as pub saw it. This NAT admits outside senders, as the test
    // above shows, so the drop comes from the sender being behind the same NAT.
    net_test_send(b, from, &x, 1);
    EXPECT_EQ(net_test_recv(a, buf, sizeof buf, nullptr), -1);
    EXPECT_EQ(lb.dropped, dropped + 1);
}

// Isolation cuts the path outwards only: the neighbour behind the same NAT is still reached, while
// a send to a public port, which an ordinary NAT would translate, is dropped and counted.
TEST_F(NetLoopbackTest, isolated_nat_reaches_only_its_own_ports) {
    u32 n = nat("203.0.113.1", NET_LOOPBACK_NAT_ENDPOINT, NET_LOOPBACK_NAT_ENDPOINT, 1);
    NetSocket* a = bind("192.168.1.2", 1, n);
    NetSocket* b = bind("192.168.1.3", 1, n);
    NetSocket* pub = bind("198.51.100.1", 7);
    u8 buf[8], x = 1;
    net_test_send(a, b->local_address, &x, 1);
    EXPECT_EQ(net_test_recv(b, buf, sizeof buf, nullptr), 1);
    net_test_send(a, pub->local_address, &x, 1);
    EXPECT_EQ(net_test_recv(pub, buf, sizeof buf, nullptr), -1);
    EXPECT_EQ(lb.dropped, 1u);
}

TEST_F(NetLoopbackTest, queue_limit_drops_the_excess_until_a_receive_makes_room) {
    NetSocket* a = bind("127.0.0.1", 1);
    NetSocket* b = bind("127.0.0.1", 2);
    u8 x[4] = {}, buf[8];
    // One more than the limit given in SetUp, so exactly one datagram is dropped, and it is the
    // newest.
    for (u32 i = 0; i < 4097; i++) net_test_send(a, b->local_address, x, 4);
    EXPECT_EQ(queued(b), 4096u);
    EXPECT_EQ(lb.dropped, 1u);
    EXPECT_EQ(net_test_recv(b, buf, sizeof buf, nullptr), 4);
    // The receive freed one place, so this send fills the queue again to 4096 and the drop count
    // stays at 1.
    net_test_send(a, b->local_address, x, 4);
    EXPECT_EQ(queued(b), 4096u);
    EXPECT_EQ(lb.dropped, 1u);
}

// The first part keeps at most 40 datagrams queued, so the ring can reuse its space; the second
// queues 100 at once, which it cannot hold.
TEST_F(NetLoopbackTest, byte_ring_wraps_without_growing_and_keeps_payloads_intact) {
    NetSocket* a = bind("127.0.0.1", 1);
    NetSocket* b = bind("127.0.0.1", 2);
    u8 one = 7, p[1000], buf[1400];
    net_test_send(a, b->local_address, &one, 1);
    EXPECT_EQ(slot(b).entries[0].capacity, 16u);  // a 1-byte datagram takes 16 bytes
    ASSERT_EQ(net_test_recv(b, buf, sizeof buf, nullptr), 1);
    // 1,000-byte datagrams in waves of 40 (40,000 bytes): the second wave wraps the 64 KiB ring.
    u32 sent = 0, got = 0;
    for (u32 wave = 0; wave < 6; wave++) {
        for (u32 i = 0; i < 40; i++, sent++) {
            // sent runs on across the waves to 6 * 40 = 240 datagrams, below 256, so no two
            // payloads share a byte value and a mixed-up one would be noticed.
            memset(p, (u8)sent, sizeof p);
            net_test_send(a, b->local_address, p, sizeof p);
        }
        for (u32 i = 0; i < 40; i++, got++) {
            ASSERT_EQ(net_test_recv(b, buf, sizeof buf, nullptr), 1000);
            EXPECT_EQ(buf[0], (u8)got);
            // Checking the last byte as well as the first catches a payload that was torn or
            // overwritten where the ring wraps.
            EXPECT_EQ(buf[999], (u8)got);
        }
    }
    EXPECT_EQ(slot(b).data_capacity, 65536u);
    // Holding more than the ring grows it, keeping the queued payloads in order.
    for (u32 i = 0; i < 100; i++) {
        memset(p, (u8)i, sizeof p);
        net_test_send(a, b->local_address, p, sizeof p);
    }
    // 100 payloads of 1,000 bytes need at least 100,000 bytes, more than 65,536, so the capacity
    // doubles once.
    EXPECT_EQ(slot(b).data_capacity, 131072u);
    for (u32 i = 0; i < 100; i++) {
        ASSERT_EQ(net_test_recv(b, buf, sizeof buf, nullptr), 1000);
        EXPECT_EQ(buf[500], (u8)i);
    }
}

// A datagram that does not fit the receive buffer is discarded whole, not cut short, and the same
// receive goes on to the next one.
TEST_F(NetLoopbackTest, datagram_larger_than_the_record_is_lost_and_the_record_takes_the_next) {
    NetSocket* a = bind("127.0.0.1", 1);
    NetSocket* b = bind("127.0.0.1", 2);
    u8 big[100] = {}, small[10] = {9}, buf[50];
    net_test_send(a, b->local_address, big, sizeof big);
    net_test_send(a, b->local_address, small, sizeof small);
    // One call skips the 100-byte datagram, which exceeds the 50-byte buffer, and returns the
    // 10-byte one. Its first byte is 9, while the big one is all zeros.
    ASSERT_EQ(net_test_recv(b, buf, sizeof buf, nullptr), 10);
    EXPECT_EQ(buf[0], 9);
}

// GoogleTest runs suites whose names end in DeathTest before the others, which is why these two
// tests use the alias.
TEST_F(NetLoopbackDeathTest, unbind_frees_the_slot_and_a_65th_port_asserts) {
    for (u32 i = 0; i < NET_LOOPBACK_PORTS; i++) bind("127.0.0.1", (u16)(100 + i));
    net_loopback_unbind(&handles[5]);
    NetSocket again;
    NetLoopbackPort ha;
    OsNetAddress a = net_test_addr("127.0.0.1", 999);
    net_loopback_bind(&again, &lb, &ha, &a);
    // The other 63 slots are still taken, so the new port has to land in the one just freed.
    EXPECT_EQ(ha.port, 5u);
    // All 64 slots are in use again. The statement runs in a child process, so the network in this
    // process is unchanged and TearDown can still close it.
    EXPECT_DEATH(net_loopback_bind(&again, &lb, &ha, &a), "net loopback: more than 64 ports bound");
}

TEST_F(NetLoopbackDeathTest, nat_limits_assert) {
    // Handles run from 1 to 8. Repeating the public address is accepted, so it is the count alone
    // that stops the ninth.
    for (u32 i = 0; i < NET_LOOPBACK_NATS; i++) EXPECT_EQ(nat("203.0.113.1", 0, 0), i + 1);
    EXPECT_DEATH(nat("203.0.113.1", 0, 0), "net loopback: more than 8 NATs");
    NetSocket s;
    NetLoopbackPort h;
    OsNetAddress a = net_test_addr("10.0.0.1", 1);
    // Handle 9 is the first one past the limit, so it cannot name a NAT even with all eight in
    // use.
    EXPECT_DEATH(net_loopback_bind_nat(&s, &lb, &h, &a, 9), "net loopback: no NAT 9");
}

}  // namespace
