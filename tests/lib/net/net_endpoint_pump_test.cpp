// The update pump: batches of segmented records in the send pass, resending what the socket did not
// take, and a QUIC handshake between a server and a client endpoint on the loopback network.
#include <gtest/gtest.h>

#include "lib/net/net_endpoint.h"
#include "lib/net/net_loopback.h"
#include "net_pair_util.h"
#include "net_test_util.h"
#include "support/test_arena.h"

namespace {

// A socket that takes at most `take` records per send call and remembers what it was offered.
struct PumpFakeSocket {
    u32 take = 64;
    u32 offered[8] = {};
    u32 calls = 0;
    static u32 send(void* context, NetDatagram*, u32 count) {
        PumpFakeSocket* f = (PumpFakeSocket*)context;
        if (f->calls < 8) f->offered[f->calls] = count;
        f->calls++;
        return count < f->take ? count : f->take;
    }
    static u32 recv(void*, NetDatagram*, u32) { return 0; }
    NetSocket socket() {
        NetSocket s = {};
        s.context = this;
        s.send = send;
        s.recv = recv;
        s.send_offload = 1;
        return s;
    }
};

struct NetEndpointPumpTest : ::testing::Test {
    TestArena arena;
    PumpFakeSocket fake;
    NetEndpoint e;
    u32 at = 0;
    void SetUp() override {
        NetEndpointDesc d;
        net_endpoint_desc_default(&d);
        NetSocket s = fake.socket();
        net_server_init(&e, &d, arena.get(), &s, 1000, 1700000000);
    }
    void TearDown() override { net_endpoint_deinit(&e); }
    void queue(u32 length, const OsNetAddress& to) {
        net_endpoint_queue_datagram(&e, e.send_buffer + at, length, &to);
        at += length;
    }
};

TEST_F(NetEndpointPumpTest, equal_datagrams_to_one_peer_join_into_segmented_records) {
    OsNetAddress peer = net_test_addr("127.0.0.1", 9), other = net_test_addr("127.0.0.1", 10);
    queue(1200, peer);
    queue(1200, peer);
    queue(800, peer);
    ASSERT_EQ(e.send_queued, 1u);
    EXPECT_EQ(e.send_records[0].length, 3200u);
    EXPECT_EQ(e.send_records[0].segment_size, 1200u);
    // 3200 is no multiple of 1200: the short last segment closes the record.
    queue(1200, peer);
    ASSERT_EQ(e.send_queued, 2u);
    // Another peer, or a longer datagram, starts a record of its own.
    queue(1200, other);
    queue(1300, other);
    EXPECT_EQ(e.send_queued, 4u);
}

TEST_F(NetEndpointPumpTest, seventy_small_datagrams_make_records_of_64_and_6_segments) {
    OsNetAddress peer = net_test_addr("127.0.0.1", 9);
    for (u32 i = 0; i < 70; i++) queue(100, peer);
    ASSERT_EQ(e.send_queued, 2u);
    EXPECT_EQ(e.send_records[0].length, 6400u);
    EXPECT_EQ(e.send_records[1].length, 600u);
}

TEST_F(NetEndpointPumpTest, records_the_socket_left_are_offered_first_and_alone) {
    for (u32 i = 0; i < 64; i++) queue(100, net_test_addr("127.0.0.1", (u16)(100 + i)));
    e.send_sent = 10;  // the socket took 10 of the 64
    fake.take = 20;
    net_endpoint_send_flush(&e);
    ASSERT_EQ(fake.calls, 1u);
    EXPECT_EQ(fake.offered[0], 54u);
    EXPECT_EQ(e.send_sent, 30u);
    EXPECT_EQ(net_endpoint_next_wake(&e), e.now_us + 1000);  // asks to be run again soon
    fake.take = 64;
    net_endpoint_send_flush(&e);
    EXPECT_EQ(fake.offered[1], 34u);
    EXPECT_EQ(e.send_sent, e.send_queued);
}

TEST(NetEndpointPump, quic_handshake_between_endpoints_gives_the_server_a_session) {
    NetTestNet net;
    NetEndpoint* client = net.add_client();
    NetSession* cs = net.main(client);
    ASSERT_NE(cs, nullptr);
    for (u32 i = 0; i < 50 && cs->quic->state != QUIC_CONN_OPEN; i++) net.tick();
    EXPECT_EQ(cs->quic->state, QUIC_CONN_OPEN);
    ASSERT_EQ(net.server.server.conn_count, 1u);
    NetSession* ss = (NetSession*)net.server.server.conns[0]->owner;
    ASSERT_NE(ss, nullptr);
    OsNetAddress peer;
    ASSERT_EQ(net_session_peer(&net.server, net_session_handle(ss), &peer), 1);
    EXPECT_TRUE(os_net_address_eq(&peer, &net.sockets[1].local_address));
}

TEST(NetEndpointPump, client_drops_datagrams_from_anyone_but_its_server) {
    NetTestNet net;
    NetEndpoint* client = net.add_client();
    net.tick();
    NetSession* cs = net.main(client);
    u64 received = cs->quic->packets_received, dropped = cs->quic->packets_dropped;
    // Another port on the server's own address.
    NetSocket stranger;
    NetLoopbackPort sp;
    OsNetAddress other = net_test_addr("127.0.0.1", 9);
    net_loopback_bind(&stranger, &net.lb, &sp, &other);
    u8 junk[1200] = {0xC0};
    net_test_send(&stranger, net.sockets[1].local_address, junk, sizeof junk);
    net_endpoint_receive_pass(client);
    EXPECT_EQ(cs->quic->packets_received, received);
    EXPECT_EQ(cs->quic->packets_dropped, dropped);
}

}  // namespace
