// A UDP carrier connection pair wired back to back through the link simulator: reliable streams
// and messages over bad links, acknowledgements and loss, stream reassembly, frame errors, path
// MTU probing, path validation and closing.
#include "lib/net/net_udp_conn.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "lib/byte_order.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/net/net_endpoint.h"
#include "lib/net/net_sim.h"
#include "lib/quic/quic_cursor.h"
#include "net_test_util.h"
#include "support/test_arena.h"

namespace {

struct UdpSide {
    std::map<u64, std::string> streams;
    std::vector<std::pair<u32, std::string>> messages;
    u32 close_code = 0, closes = 0, by_peer = 0;
    std::string close_reason;
};

i32 udp_side_stream(void* user, u64 stream, const u8* data, u32 length) {
    ((UdpSide*)user)->streams[stream].append((const char*)data, length);
    return 1;
}
void udp_side_message(void* user, u32 channel, const u8* data, u32 length) {
    ((UdpSide*)user)->messages.push_back({channel, std::string((const char*)data, length)});
}
void udp_side_closed(void* user, u32 code, const u8* reason, u32 length, u32 by_peer) {
    UdpSide* s = (UdpSide*)user;
    s->close_code = code;
    s->close_reason.assign((const char*)reason, length);
    s->by_peer = by_peer;
    s->closes++;
}

struct UdpPair {
    TestArena arena;
    CryptoRng rng;
    NetUdpConn client, server;
    UdpSide client_side, server_side;
    OsNetAddress client_addr = net_test_addr("10.0.0.2", 5000), server_addr = net_test_addr("10.0.0.1", 7000);
    NetSim sim;
    u64 now = 1000000;

    explicit UdpPair(const NetSimProfile* profile, u64 seed = 1, u32 cipher = 0, u64 send_rate = 20000000) {
        u8 s[32] = {0x3c};
        crypto_rng_seed(&rng, s);
        u8 secret[32];
        crypto_rng_fill(&rng, secret, 32);
        NetUdpConnDesc d = {};
        d.connection_id = 0x01020304;
        d.cipher = cipher;
        crypto_rng_fill(&rng, d.cookie, sizeof d.cookie);
        d.max_ack_delay_ms = 25;
        d.max_udp_payload = 1452;
        d.stream_send_limit = 1 << 20;
        d.send_rate = send_rate;
        d.idle_timeout_us = 10000000;
        d.peer = server_addr;
        NetUdpHooks hc = {&client_side, udp_side_stream, udp_side_message, udp_side_closed};
        NetUdpHooks hs = {&server_side, udp_side_stream, udp_side_message, udp_side_closed};
        net_udp_conn_init(&client, &d, secret, &hc, arena.get(), &rng, now);
        d.is_server = 1;
        d.peer = client_addr;
        net_udp_conn_init(&server, &d, secret, &hs, arena.get(), &rng, now);
        net_sim_create(&sim, profile, seed, arena.get());
        u64 id;
        EXPECT_TRUE(net_udp_stream_open(&client, 1, &id));
    }
    ~UdpPair() {
        net_udp_conn_release(&client);
        net_udp_conn_release(&server);
        net_sim_destroy(&sim);
    }
    // One millisecond (or `step`): ticks, everything each side may send, then what is due.
    void step(u64 step_us = 1000, const OsNetAddress* client_source = nullptr) {
        now += step_us;
        net_udp_tick(&client, now);
        net_udp_tick(&server, now);
        u8 buf[NET_DATAGRAM_MAX];
        OsNetAddress to;
        for (u32 n; (n = net_udp_build_packet(&client, now, buf, &to)) != 0;)
            net_sim_push(&sim, NET_SIM_OUT, now, client_source ? client_source : &client_addr, buf, n);
        for (u32 n; (n = net_udp_build_packet(&server, now, buf, &to)) != 0;) {
            // Only what is addressed to the client's current address reaches it.
            if (os_net_address_eq(&to, client_source ? client_source : &client_addr))
                net_sim_push(&sim, NET_SIM_IN, now, &server_addr, buf, n);
        }
        OsNetAddress from;
        for (u32 n; (n = net_sim_pop(&sim, NET_SIM_OUT, now, &from, buf, sizeof buf)) != 0;)
            net_udp_conn_recv(&server, now, &from, buf, n);
        for (u32 n; (n = net_sim_pop(&sim, NET_SIM_IN, now, &from, buf, sizeof buf)) != 0;)
            net_udp_conn_recv(&client, now, &from, buf, n);
    }
    // Frames sealed as the peer of `to` would send them, at packet number pn, handed to `to`.
    void inject(NetUdpConn* to, u64 pn, const std::string& frames, const OsNetAddress* from = nullptr) {
        NetUdpConn* peer = to == &server ? &client : &server;
        u8 buf[NET_DATAGRAM_MAX];
        u32 h;
        if (peer->desc.is_server) {
            buf[0] = NET_UDP_DATA;
            store_be16(buf + 1, (u16)pn);
            h = NET_UDP_SERVER_HEADER;
        } else {
            buf[0] = NET_UDP_DATA;
            store_be32(buf + 1, peer->desc.connection_id);
            store_be16(buf + 5, (u16)pn);
            h = NET_UDP_CLIENT_HEADER;
        }
        memcpy(buf + h, frames.data(), frames.size());
        net_udp_seal(&peer->send_keys, pn, buf, h, (u32)frames.size());
        net_udp_conn_recv(to, now, from ? from : (to == &server ? &client_addr : &server_addr), buf,
                          h + (u32)frames.size() + NET_UDP_TAG);
    }
};

std::string udp_varint(u64 v) {
    u8 b[8];
    QuicWriter w;
    quic_wr_init(&w, b, sizeof b);
    quic_wr_varint(&w, v);
    return std::string((const char*)b, quic_wr_offset(&w, b));
}

std::string udp_stream_frame(u64 id, u64 offset, const std::string& data) {
    return std::string(1, (char)NET_UDP_FRAME_STREAM) + udp_varint(id) + udp_varint(offset) + udp_varint(data.size()) +
           data;
}

std::string udp_pattern(u32 seed, u32 length) {
    std::string s(length, '\0');
    for (u32 i = 0; i < length; i++) s[i] = (char)((i * 131u + seed * 7u) >> 3);
    return s;
}

// Writes as much of `data` as the stream takes, from `*at`.
void udp_write_some(NetUdpConn* c, u64 id, const std::string& data, size_t* at) {
    if (*at < data.size()) *at += net_udp_stream_write(c, id, (const u8*)data.data() + *at, (u32)(data.size() - *at));
}

TEST(NetUdpConn, bad_links_deliver_every_stream_byte_once_and_in_order_both_ways) {
    for (const char* preset : {"hell", "loss20", "reorder", "duplicate", "bitflip", "mtu1280"}) {
        u32 index;
        ASSERT_TRUE(net_sim_profile_by_name(preset, &index));
        for (u32 cipher : {0u, 1u}) {
            UdpPair p(net_sim_profile((i32)index), 0x5eed + index, cipher);
            u64 c_chan, s_chan;
            ASSERT_TRUE(net_udp_stream_open(&p.client, 0, &c_chan));
            ASSERT_TRUE(net_udp_stream_open(&p.server, 0, &s_chan));
            EXPECT_EQ(c_chan, 2u);
            EXPECT_EQ(s_chan, 3u);
            const std::string control = udp_pattern(1, 20000), up = udp_pattern(2, 60000), down = udp_pattern(3, 60000);
            size_t at_control = 0, at_up = 0, at_down = 0;
            // The server's stream 0 opens when the client's first control bytes arrive.
            const std::string down_control = udp_pattern(4, 5000);
            size_t at_down_control = 0;
            for (u32 t = 0; t < 120000; t++) {
                udp_write_some(&p.client, 0, control, &at_control);
                udp_write_some(&p.client, c_chan, up, &at_up);
                udp_write_some(&p.server, s_chan, down, &at_down);
                udp_write_some(&p.server, 0, down_control, &at_down_control);
                p.step();
                if (p.server_side.streams[0] == control && p.server_side.streams[c_chan] == up &&
                    p.client_side.streams[s_chan] == down && p.client_side.streams[0] == down_control)
                    break;
            }
            EXPECT_EQ(p.server_side.streams[0].size(), control.size()) << preset << " cipher " << cipher;
            EXPECT_TRUE(p.server_side.streams[0] == control) << preset;
            EXPECT_TRUE(p.server_side.streams[c_chan] == up) << preset;
            EXPECT_TRUE(p.client_side.streams[s_chan] == down) << preset;
            EXPECT_TRUE(p.client_side.streams[0] == down_control) << preset;
            EXPECT_EQ(p.server_side.closes + p.client_side.closes, 0u) << preset;
            // Every byte is acknowledged in the end: nothing stays in flight or marked lost.
            for (u32 t = 0; t < 20000 && net_udp_unacked_bytes(&p.client) + net_udp_unacked_bytes(&p.server); t++)
                p.step();
            EXPECT_TRUE(net_udp_stream_idle(&p.client, c_chan)) << preset;
            EXPECT_EQ(net_udp_unacked_bytes(&p.client) + net_udp_unacked_bytes(&p.server), 0u) << preset;
        }
    }
}

TEST(NetUdpConn, a_fast_one_way_flow_on_a_clean_link_loses_nothing) {
    // 5,000 packets a second one way: a 25 ms acknowledgement delay alone would leave packets more
    // than 62 behind each ACK unacknowledged, and they would be counted lost.
    NetSimProfile clean = {};
    clean.send.lag_ms = clean.recv.lag_ms = 10;
    UdpPair p(&clean, 3, 0, 100000000);
    for (u32 t = 0; t < 200; t++) p.step();  // the MTU search settles first
    const std::string m(1000, 'm');
    u32 sent = 0;
    for (u32 t = 0; t < 10000; t++) {
        if (net_udp_send_message(&p.client, 1, (const u8*)m.data(), (u32)m.size())) sent++;
        p.step(200);
    }
    for (u32 t = 0; t < 500; t++) p.step();
    EXPECT_GT(sent, 9000u);
    EXPECT_EQ(p.server_side.messages.size(), sent);
    EXPECT_GT(p.client.packets_sent, 9000u);
    EXPECT_EQ(p.client.packets_lost, 0u);
}

TEST(NetUdpConn, acknowledgements_and_losses) {
    NetSimProfile none = {};
    UdpPair p(&none);
    const std::string m(50, 'a');
    // Ten packets sent, nothing delivered (built and dropped on the floor).
    u8 buf[NET_DATAGRAM_MAX];
    OsNetAddress to;
    p.client.probe_size = 0;
    for (u32 i = 0; i < 10; i++) {
        ASSERT_TRUE(net_udp_send_message(&p.client, 0, (const u8*)m.data(), (u32)m.size()));
        ASSERT_GT(net_udp_build_packet(&p.client, p.now, buf, &to), 0u);
    }
    ASSERT_EQ(p.client.next_pn, 10u);
    // Only packet 9 acknowledged: 0 to 6 are lost at once (packet threshold), 7 and 8 when their
    // time threshold passes.
    const std::string ack9 = std::string(1, (char)NET_UDP_FRAME_ACK) + std::string("\x00\x09", 2) +
                             udp_varint((1ull << 62) - 1) + udp_varint(0) + std::string("\x00\x00\x10", 3);
    p.inject(&p.client, 0, ack9);
    EXPECT_EQ(p.client.packets_lost, 7u);
    EXPECT_EQ(p.client.packets_acked, 1u);
    EXPECT_NE(p.client.loss_timer, 0u);
    p.now = p.client.loss_timer;
    net_udp_tick(&p.client, p.now);
    EXPECT_EQ(p.client.packets_lost, 9u);
    // A time stamp that goes backwards (bit 23 of the difference) leaves the peer's time alone.
    const u64 stamp = p.client.peer_timestamp;
    const std::string back = std::string(1, (char)NET_UDP_FRAME_ACK) + std::string("\x00\x09", 2) + udp_varint(0) +
                             udp_varint(0) + std::string("\x00\x00\x0f", 3);
    p.inject(&p.client, 1, back);
    EXPECT_EQ(p.client.peer_timestamp, stamp);
    // All bits set: every packet acknowledged.
    UdpPair q(&none);
    q.client.probe_size = 0;
    for (u32 i = 0; i < 10; i++) {
        ASSERT_TRUE(net_udp_send_message(&q.client, 0, (const u8*)m.data(), (u32)m.size()));
        ASSERT_GT(net_udp_build_packet(&q.client, q.now, buf, &to), 0u);
    }
    q.inject(&q.client, 0,
             std::string(1, (char)NET_UDP_FRAME_ACK) + std::string("\x00\x09", 2) + udp_varint(0) + udp_varint(0) +
                 std::string("\x00\x00\x01", 3));
    EXPECT_EQ(q.client.packets_acked, 10u);
    EXPECT_EQ(q.client.packets_lost, 0u);
}

TEST(NetUdpConn, ack_numbers_wrap_at_sixteen_bits_and_early_acks_are_skipped) {
    NetSimProfile none = {};
    UdpPair p(&none);
    // Nothing sent yet: the ACK is skipped and the message after it is still read.
    const std::string early = std::string(1, (char)NET_UDP_FRAME_ACK) + std::string("\x00\x00", 2) + udp_varint(0) +
                              udp_varint(0) + std::string("\x00\x00\x01", 3) +
                              std::string(1, (char)NET_UDP_FRAME_MESSAGE) + udp_varint(3) + "\x02hi";
    p.inject(&p.server, 0, early);
    ASSERT_EQ(p.server_side.messages.size(), 1u);
    EXPECT_EQ(p.server_side.messages[0].second, "hi");
    EXPECT_EQ(p.server_side.closes, 0u);
    // The next number is 0x10005 and packet 0xFFFF is in flight: an ACK of low bits 0xFFFF names it.
    p.server.oldest = 0xFFF0;
    p.server.next_pn = 0x10005;
    NetUdpSentPacket* r = &p.server.ring[0xFFFF & (p.server.ring_capacity - 1)];
    *r = {};
    r->cc.pn = 0xFFFF;
    r->in_flight = r->ack_eliciting = 1;
    p.inject(&p.server, 1,
             std::string(1, (char)NET_UDP_FRAME_ACK) + "\xff\xff" + udp_varint((1ull << 62) - 1) + udp_varint(0) +
                 std::string("\x00\x00\x02", 3));
    EXPECT_EQ(p.server.largest_acked, 0xFFFFu);
    EXPECT_EQ(r->in_flight, 0u);
}

TEST(NetUdpConn, stream_reassembly_and_frame_errors) {
    NetSimProfile none = {};
    {
        UdpPair p(&none);
        const std::string a(100, 'a'), b(50, 'b');
        p.inject(&p.server, 0, udp_stream_frame(0, 100, b));
        EXPECT_EQ(p.server_side.streams[0], "");
        EXPECT_EQ(p.server.segment_bytes, 50u);
        p.inject(&p.server, 1, udp_stream_frame(0, 100, b));  // a second copy is ignored
        EXPECT_EQ(p.server.segment_bytes, 50u);
        p.inject(&p.server, 2, udp_stream_frame(0, 0, a));
        EXPECT_EQ(p.server_side.streams[0], a + b);
        EXPECT_EQ(p.server.segment_bytes, 0u);
        EXPECT_TRUE(p.server.send[0].active) << "the server's stream 0 opens with the client's";
    }
    struct Case {
        const char* what;
        std::string frames;
        const char* reason;
    } cases[] = {
        {"offset past 2^62", udp_stream_frame(0, (1ull << 62) - 10, std::string(20, 'x')),
         "malformed UDP carrier frame"},
        {"stream id 1", udp_stream_frame(1, 0, "x"), "bad stream"},
        {"stream id 66", udp_stream_frame(66, 0, "x"), "bad stream"},
        {"frame type 10", std::string("\x0a", 1), "malformed UDP carrier frame"},
        {"cut stream frame", udp_stream_frame(2, 0, "hello").substr(0, 6), "malformed UDP carrier frame"},
        {"cut path challenge", std::string("\x08\x01\x02", 3), "malformed UDP carrier frame"},
        {"message longer than the packet", std::string(1, (char)NET_UDP_FRAME_MESSAGE) + udp_varint(40) + "\x01",
         "malformed UDP carrier frame"},
    };
    for (const Case& c : cases) {
        UdpPair p(&none);
        p.inject(&p.server, 0, c.frames);
        EXPECT_EQ(p.server_side.closes, 1u) << c.what;
        EXPECT_EQ(p.server_side.close_code, (u32)NET_CLOSE_PROTOCOL) << c.what;
        EXPECT_EQ(p.server_side.close_reason, c.reason) << c.what;
        EXPECT_EQ(p.server.state, (u32)NET_UDP_STATE_CLOSING) << c.what;
        // The CLOSE reaches the client with the same code and reason.
        for (u32 t = 0; t < 5 && !p.client_side.closes; t++) p.step();
        EXPECT_EQ(p.client_side.close_reason, c.reason) << c.what;
        EXPECT_EQ(p.client_side.by_peer, 1u) << c.what;
    }
}

// Empty stream frames ahead of the stream carry nothing to keep: a peer sending thousands of them
// must not make the receiver store one segment each.
TEST(NetUdpConn, empty_stream_frames_past_the_gap_are_not_stored) {
    NetSimProfile none = {};
    struct Case {
        const char* what;
        std::string (*frame)(u64 offset);
        u32 per_packet;  // a stream-to-end frame runs to the packet's end
    } cases[] = {
        {"stream frame of length 0", [](u64 offset) { return udp_stream_frame(0, offset, ""); }, 100},
        {"stream-to-end frame without data",
         [](u64 offset) { return std::string(1, (char)NET_UDP_FRAME_STREAM_END) + udp_varint(0) + udp_varint(offset); },
         1},
    };
    for (const Case& c : cases) {
        UdpPair p(&none);
        u64 offset = 10;
        for (u64 pn = 0; pn < 40; pn++) {
            std::string frames;
            for (u32 k = 0; k < c.per_packet; k++) frames += c.frame(offset++);
            p.inject(&p.server, pn, frames);
        }
        EXPECT_EQ(p.server_side.closes, 0u) << c.what;
        EXPECT_EQ(p.server.recv_streams[0].count, 0u) << c.what;
        EXPECT_EQ(p.server.segment_bytes, 0u) << c.what;
        // The stream itself still flows.
        p.inject(&p.server, 40, udp_stream_frame(0, 0, "0123456789abc"));
        EXPECT_EQ(p.server_side.streams[0], "0123456789abc") << c.what;
    }
}

TEST(NetUdpConn, limits_of_streams_messages_and_close_reasons) {
    NetSimProfile none = {};
    UdpPair p(&none);
    u64 id = 0;
    for (u32 k = 0; k < 16; k++) ASSERT_TRUE(net_udp_stream_open(&p.server, 0, &id)) << k;
    EXPECT_EQ(id, 4u * 15 + 3);
    EXPECT_FALSE(net_udp_stream_open(&p.server, 0, &id)) << "a 17th channel stream";
    EXPECT_FALSE(net_udp_stream_open(&p.server, 1, &id)) << "stream 0 is the client's";
    // The per-stream limit of unacknowledged bytes.
    p.server.desc.stream_send_limit = 1000;
    const std::string big(999, 'x');
    EXPECT_EQ(net_udp_stream_write(&p.server, 3, (const u8*)big.data(), 999), 999u);
    EXPECT_EQ(net_udp_stream_write(&p.server, 3, (const u8*)"0123456789", 10), 1u);
    EXPECT_EQ(net_udp_stream_write(&p.server, 3, (const u8*)"0123456789", 10), 0u);
    EXPECT_EQ(net_udp_stream_write(&p.server, 1, (const u8*)"x", 1), 0u) << "invalid id";
    // A message of exactly the largest size fills a whole datagram; one byte more is refused.
    const u32 max = net_udp_message_max(&p.client);
    EXPECT_EQ(max, 1200u - 4 - 16 - 7);
    const std::string m(max + 1, 'm');
    EXPECT_FALSE(net_udp_send_message(&p.client, 0, (const u8*)m.data(), max + 1));
    ASSERT_TRUE(net_udp_send_message(&p.client, 0, (const u8*)m.data(), max));
    p.client.probe_size = 0;
    u8 buf[NET_DATAGRAM_MAX];
    OsNetAddress to;
    // The client has heard nothing, so its packets still carry the 101-byte first-data header: the
    // message waits until the header is the short one.
    p.client.heard = 1;
    EXPECT_EQ(net_udp_build_packet(&p.client, p.now, buf, &to), 1200u);
    // A CLOSE with a 100-byte reason records its first 64 bytes.
    const std::string reason(100, 'r');
    p.inject(&p.client, 0,
             std::string(1, (char)NET_UDP_FRAME_CLOSE) + udp_varint(300) + udp_varint(reason.size()) + reason);
    EXPECT_EQ(p.client_side.close_code, 300u);
    EXPECT_EQ(p.client_side.close_reason, reason.substr(0, 64));
    EXPECT_TRUE(p.client.done);
    EXPECT_EQ(net_udp_build_packet(&p.client, p.now, buf, &to), 0u) << "nothing after the peer's CLOSE";
}

TEST(NetUdpConn, path_mtu_search_climbs_to_the_payload_limit) {
    NetSimProfile clean = {};
    clean.send.lag_ms = clean.recv.lag_ms = 5;
    UdpPair p(&clean);
    std::vector<u32> sizes;
    for (u32 t = 0; t < 2000 && p.server.probe_size; t++) {
        u32 before = p.server.datagram_size;
        p.step();
        if (p.server.datagram_size != before) sizes.push_back(p.server.datagram_size);
    }
    EXPECT_EQ(sizes, (std::vector<u32>{1326, 1389, 1421, 1437, 1445, 1449, 1451, 1452}));
    // Under "mtu1280" the server's probes above 1280 never arrive: the search narrows down to 1280.
    u32 index;
    ASSERT_TRUE(net_sim_profile_by_name("mtu1280", &index));
    UdpPair q(net_sim_profile((i32)index));
    for (u32 t = 0; t < 60000 && q.server.probe_size; t++) q.step();
    EXPECT_EQ(q.server.probe_size, 0u);
    EXPECT_EQ(q.server.datagram_size, 1280u);
    EXPECT_GE(q.client.datagram_size, 1326u) << "the other direction has no limit";
}

TEST(NetUdpConn, path_validation_after_a_nat_rebind) {
    NetSimProfile clean = {};
    clean.send.lag_ms = clean.recv.lag_ms = 5;
    UdpPair p(&clean);
    for (u32 t = 0; t < 50; t++) p.step();
    // The client's NAT mapping changes: its packets now come from another port.
    const OsNetAddress rebound = net_test_addr("10.0.0.2", 5999);
    // A response from the right address with other data changes nothing.
    const std::string msg = "after rebind";
    ASSERT_TRUE(net_udp_send_message(&p.client, 4, (const u8*)msg.data(), (u32)msg.size()));
    for (u32 t = 0; t < 20 && !p.server.challenge_pending; t++) p.step(1000, &rebound);
    ASSERT_TRUE(p.server.challenge_pending);
    EXPECT_TRUE(os_net_address_eq(&p.server.challenge_address, &rebound));
    p.inject(&p.server, p.client.next_pn++, std::string("\x09") + "wrongdat", &rebound);
    EXPECT_TRUE(os_net_address_eq(&p.server.desc.peer, &p.client_addr));
    EXPECT_TRUE(p.server.challenge_pending);
    // The client answers the challenge that reached it; the server moves to the new address.
    for (u32 t = 0; t < 100 && p.server.challenge_pending; t++) p.step(1000, &rebound);
    EXPECT_FALSE(p.server.challenge_pending);
    EXPECT_TRUE(os_net_address_eq(&p.server.desc.peer, &rebound));
    ASSERT_FALSE(p.server_side.messages.empty());
    EXPECT_EQ(p.server_side.messages.back().second, msg);
}

TEST(NetUdpConn, an_unanswered_path_challenge_is_sent_a_bounded_number_of_times_then_the_path_fails) {
    NetSimProfile clean = {};
    clean.send.lag_ms = clean.recv.lag_ms = 5;
    UdpPair p(&clean);
    for (u32 t = 0; t < 50; t++) p.step();
    const OsNetAddress elsewhere = net_test_addr("10.9.9.9", 1), third = net_test_addr("10.9.9.10", 1);
    u64 pn = 4000;
    p.inject(&p.server, pn++, std::string("\x06"), &elsewhere);
    ASSERT_TRUE(p.server.challenge_pending);
    u8 buf[NET_DATAGRAM_MAX];
    OsNetAddress to;
    // What the server sends toward an address over the next 20 s, with packets still arriving from
    // that address now and then.
    auto udp_run_server = [&](std::vector<u64>* sent_at, const OsNetAddress* toward) {
        for (u32 t = 0; t < 20000; t++) {
            p.now += 1000;
            if (t % 500 == 0) p.inject(&p.server, pn++, std::string("\x06"), toward);
            net_udp_tick(&p.server, p.now);
            for (u32 n; (n = net_udp_build_packet(&p.server, p.now, buf, &to)) != 0;)
                if (os_net_address_eq(&to, toward)) sent_at->push_back(p.now);
        }
    };
    std::vector<u64> sent_at;
    udp_run_server(&sent_at, &elsewhere);
    EXPECT_FALSE(p.server.challenge_pending);
    EXPECT_TRUE(p.server.challenge_failed);
    ASSERT_EQ(sent_at.size(), NET_UDP_CHALLENGE_SENDS) << "packets from a failed path start no new challenge";
    for (size_t i = 2; i < sent_at.size(); i++) {
        EXPECT_GE(sent_at[i] - sent_at[i - 1], sent_at[i - 1] - sent_at[i - 2]) << "backs off";
    }
    EXPECT_TRUE(os_net_address_eq(&p.server.desc.peer, &p.client_addr));
    // Another address is a new path: it is challenged afresh.
    std::vector<u64> third_sent_at;
    udp_run_server(&third_sent_at, &third);
    EXPECT_EQ(third_sent_at.size(), NET_UDP_CHALLENGE_SENDS);
    EXPECT_TRUE(os_net_address_eq(&p.server.challenge_address, &third));
}

}  // namespace
