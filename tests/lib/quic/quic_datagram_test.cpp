// DATAGRAM payloads: the record queue's ring against a plain reference queue, its limits, the
// connection's size rules, and payloads over a faulty in-memory link.
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <vector>

#include "quic_link_util.h"

// Tests unreliable payloads from the storage up: first the record ring alone, then the size limits
// of a connected pair, then 2000 numbered payloads over a simulated link. The ring is checked
// against a deque that receives the same pushes and pops, and by exact offsets around its end. The
// link test puts a sequence number in each payload and counts what comes out. Queue memory comes
// from the test's arena, so each queue is freed with the arena it was pushed with.
TEST(QuicDatagram, record_queue_matches_a_reference_queue_through_wraps_and_growth) {
    TestArena arena;
    QuicRecordQueue q;
    quic_rq_init(&q, 256);
    std::deque<std::vector<u8>> ref;
    // A fixed seed makes each run use the same sequence of pushes, pops and sizes.
    u64 x = 12345;
    u32 wraps = 0;
    for (int round = 0; round < 20000; round++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        u32 r = (u32)(x >> 33);
        // Two of three draws push, so the queue tends to fill and the refusal branch is reached.
        // An empty reference forces a push, because peek must have a record to return.
        if (r % 3 != 0 || ref.empty()) {
            // Sizes run from 0 to 1499. The one-byte prefix keeps even an empty payload a record
            // of one byte.
            std::vector<u8> v((r >> 4) % 1500);
            for (size_t i = 0; i < v.size(); i++) v[i] = (u8)(round + i);
            u8 prefix = (u8)round;
            u32 tail_before = q.tail;
            int ok = quic_rq_push(&q, arena.get(), &prefix, 1, v.data(), (u32)v.size());
            if (ok) {
                v.insert(v.begin(), prefix);
                ref.push_back(v);
                // A push that leaves the tail lower than before went round the end of the ring;
                // the final check on the count shows that this path really ran.
                wraps += q.tail < tail_before;
            } else {
                EXPECT_TRUE(ref.size() == 256 || q.cap == 65536) << "refused only when full";
            }
        } else {
            u32 len;
            const u8* p = quic_rq_peek(&q, &len);
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(std::vector<u8>(p, p + len), ref.front());
            quic_rq_pop(&q);
            ref.pop_front();
        }
        ASSERT_EQ(q.count, ref.size());
    }
    EXPECT_GT(wraps, 10u);
    quic_rq_free(&q, arena.get());
}

TEST(QuicDatagram, record_queue_limits_and_the_wrap_marker) {
    TestArena arena;
    QuicRecordQueue q;
    quic_rq_init(&q, 256);
    u8 b = 1;
    for (int i = 0; i < 256; i++) ASSERT_EQ(quic_rq_push_one(&q, arena.get(), &b, 1), 1);
    EXPECT_EQ(quic_rq_push_one(&q, arena.get(), &b, 1), 0) << "the 257th";
    quic_rq_free(&q, arena.get());
    // One limit for the largest record: its length and a wrap marker fill the 64 KiB ring.
    std::vector<u8> big(65533, 7);
    u8 prefix = 9;
    EXPECT_EQ(quic_rq_push(&q, arena.get(), &prefix, 1, big.data(), 65532), 0);
    EXPECT_EQ(quic_rq_push_one(&q, arena.get(), big.data(), 65533), 0);
    // The prefix counts towards the limit: 1 + 65531 = 65532, and two length bytes plus a two-byte
    // marker make 65536. The two refused pushes were one byte longer.
    ASSERT_EQ(quic_rq_push(&q, arena.get(), &prefix, 1, big.data(), 65531), 1);
    u32 len;
    const u8* p = quic_rq_peek(&q, &len);
    EXPECT_EQ(len, 65532u);
    EXPECT_EQ(p[0], 9);
    EXPECT_EQ(q.cap, 65536u);
    quic_rq_pop(&q);
    // Popping the last record puts both offsets back to 0, so the next one starts with the whole
    // ring unbroken.
    EXPECT_EQ(q.head, 0u);
    EXPECT_EQ(q.tail, 0u);
    quic_rq_free(&q, arena.get());
    // A 4096-byte ring with records near its end: the next wraps to 0 behind a marker.
    std::vector<u8> chunk(1000, 3);
    // Each record takes 2 + 1000 bytes, so four end at 4008 and leave 88 of 4096.
    for (int i = 0; i < 4; i++) ASSERT_EQ(quic_rq_push_one(&q, arena.get(), chunk.data(), 1000), 1);
    ASSERT_EQ(q.cap, 4096u);
    EXPECT_EQ(q.tail, 4008u);
    quic_rq_pop(&q);
    // The record needs 202 bytes and 88 are left at the end, so it goes into the space the pop
    // freed at the front. The tail becomes 202, and 0xFFFF at 4008 tells the reader to go on from
    // 0.
    ASSERT_EQ(quic_rq_push_one(&q, arena.get(), chunk.data(), 200), 1);
    EXPECT_EQ(q.tail, 202u);
    EXPECT_EQ(q.data[4008], 0xFF);
    EXPECT_EQ(q.data[4009], 0xFF);
    for (int i = 0; i < 3; i++) {
        quic_rq_peek(&q, &len);
        EXPECT_EQ(len, 1000u);
        quic_rq_pop(&q);
    }
    quic_rq_peek(&q, &len);
    EXPECT_EQ(len, 200u);
    quic_rq_free(&q, arena.get());
}

TEST(QuicDatagram, sizes_follow_the_path_and_the_peer_and_long_reads_are_cut) {
    ConnPair p;
    p.handshake();
    QuicConn* c = p.client;
    ASSERT_EQ(quic_conn_dcid(c)->len, 8u);
    EXPECT_EQ(quic_conn_datagram_max(c), 1168u);
    // The peer's limit counts the whole frame, and three bytes go to its type and length: 1171
    // gives 1168, 1000 gives 997 and 3 gives 0. The smaller of this and the path's limit wins.
    c->peer_params.max_datagram_frame_size = 1171;
    EXPECT_EQ(quic_conn_datagram_max(c), 1168u);
    c->peer_params.max_datagram_frame_size = 1000;
    EXPECT_EQ(quic_conn_datagram_max(c), 997u);
    c->peer_params.max_datagram_frame_size = 3;
    EXPECT_EQ(quic_conn_datagram_max(c), 0u);
    c->peer_params.max_datagram_frame_size = 65535;
    std::vector<u8> payload(1169, 1);
    EXPECT_EQ(quic_conn_send_datagram_one(c, payload.data(), 1169), 0);
    u8 prefix = 0x2a;
    // Prefix and payload are measured together, so 1 + 1167 just fits in 1168.
    EXPECT_EQ(quic_conn_send_datagram(c, &prefix, 1, payload.data(), 1167), 1);
    EXPECT_GT(quic_conn_send_allowance(c, p.now, 0), 0u);
    // A 100-byte payload read into 10 bytes gives 10 and loses the rest.
    std::vector<u8> hundred(100);
    for (int i = 0; i < 100; i++) hundred[i] = (u8)i;
    QuicRecordQueue* r = &p.server->dgram_recv;
    // Pushed straight into the server's receive queue, so only the read is under test.
    ASSERT_EQ(quic_rq_push_one(r, p.arena.get(), hundred.data(), 100), 1);
    u8 buf[10];
    EXPECT_EQ(quic_conn_recv_datagram(p.server, buf, 10), 10u);
    EXPECT_EQ(buf[9], 9);
    EXPECT_EQ(r->count, 0u);
}

TEST(QuicDatagram, payloads_arrive_at_most_once_over_a_faulty_link) {
    struct Case {
        const char* what;
        LinkFault fault;
        u32 min_pct;  // of the payloads that must arrive
    };
    const Case cases[] = {
        {"clean", {0, 0, 0}, 100},
        {"20% loss", {20, 0, 0}, 60},
        {"duplication and reordering", {0, 30, 30}, 100},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ConnLink link;
        link.fault = k.fault;
        link.connect();
        ASSERT_TRUE(link.run(60000000, [&] { return link.open(); }));
        const u32 total = 2000;
        u32 sent = 0;
        // A multiset keeps repeats, so comparing its size with that of a plain set exposes a
        // payload delivered twice.
        std::multiset<u32> got;
        std::vector<u8> payload(1100);
        u8 buf[2048];
        // The callback does the sending and reading as well as deciding when to stop. The lossy
        // case gets ten times as long.
        link.run(k.fault.loss_pct ? 200000000 : 20000000, [&] {
            while (sent < total && quic_conn_send_allowance(link.client, link.now, 0) >= payload.size()) {
                memcpy(payload.data(), &sent, 4);
                if (!quic_conn_send_datagram_one(link.client, payload.data(), (u32)payload.size())) break;
                sent++;
            }
            u32 n;
            while ((n = quic_conn_recv_datagram(link.server, buf, sizeof buf)) != 0) {
                EXPECT_EQ(n, payload.size());
                u32 seq;
                memcpy(&seq, buf, 4);
                got.insert(seq);
            }
            // Waiting for the wire to empty keeps payloads still in flight from being counted as
            // lost.
            return sent == total && link.client->dgram_send.count == 0 && link.wire.empty();
        });
        EXPECT_EQ(sent, total);
        std::set<u32> unique(got.begin(), got.end());
        EXPECT_EQ(unique.size(), got.size()) << "a payload arrived twice";
        // QUIC does not retransmit DATAGRAM frames, so 20% loss leaves about 80% on average; the
        // floor of 60% (1200 of 2000) gives room for chance.
        EXPECT_GE(got.size(), total * k.min_pct / 100);
        EXPECT_EQ(link.client->datagrams_sent, total);
    }
}
