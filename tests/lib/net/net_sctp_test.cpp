// SCTP association: the handshake and its wire shape, handshake retransmission, shutdown and abort,
// the restart refusal, packet validation, and the peer misbehaviours that close an association.
#include <gtest/gtest.h>

#include "net_sctp_util.h"

namespace {

// Runs a pair to ESTABLISHED without loss.
void sctp_established(SctpTestPair* p, u64 seed = 1) {
    // ASSERT_TRUE leaves with a bare return on failure, so this helper has to return void.
    p->start("none", seed);
    ASSERT_TRUE(p->establish());
    // Draining every packet still due means that the next sctp_poll in a test shows the answer to
    // what the test injected, not the tail of the handshake.
    while (p->exchange()) {
    }
}

}  // namespace

TEST(NetSctp, handshake_wire_shape_and_both_sides_established) {
    SctpTestPair p;
    sctp_established(&p);
    ASSERT_GE(p.sent[0].size(), 3u);
    // Both sides initiate: the first packet of each is the 52-byte INIT with tag 0.
    for (u32 i = 0; i < 2; i++) {
        // Offsets count from the packet start: a 12-byte common header, then the chunk. Its length
        // field at 14 says 40, and 12 + 40 = 52. The receive window sits at 20 and the two stream
        // counts at 24 and 26.
        const std::string& init = p.sent[i][0];
        ASSERT_EQ(init.size(), 52u);
        EXPECT_EQ(load_be32(&init[4]), 0u);
        EXPECT_EQ((u8)init[12], SCTP_CHUNK_INIT);
        EXPECT_EQ(load_be16(&init[14]), 40u);
        EXPECT_EQ(load_be32(&init[20]), SCTP_RWND);
        EXPECT_EQ(load_be16(&init[24]), 18u);
        EXPECT_EQ(load_be16(&init[26]), 18u);
        // The checksum is stored low byte first, unlike the other fields. It is compared against
        // the filled-in packet, so sctp_checksum has to count bytes 8 to 11 as zero.
        u32 stored = (u8)init[8] | (u8)init[9] << 8 | (u8)init[10] << 16 | (u32)(u8)init[11] << 24;
        EXPECT_EQ(stored, sctp_checksum((const u8*)init.data(), 52));
    }
    // The flag keeps the test from passing when the loop finds no INIT ACK at all.
    bool saw_init_ack = false;
    for (const std::string& s : p.sent[1]) {
        if ((u8)s[12] != SCTP_CHUNK_INIT_ACK) continue;
        saw_init_ack = true;
        EXPECT_EQ(s.size(), 96u);
        EXPECT_EQ(load_be32(&s[4]), p.a()->own_tag);
        // The cookie starts 24 bytes into the chunk: 4 of chunk header, 16 of fixed fields and 4
        // of parameter header. Its first 8 bytes are the magic.
        EXPECT_EQ(memcmp(&s[12 + 24], "qvsctpck", 8), 0);
    }
    EXPECT_TRUE(saw_init_ack);
    // Each side must send with the tag the other chose, so the tags have to match crosswise.
    EXPECT_EQ(p.a()->peer_tag, p.b()->own_tag);
    EXPECT_EQ(p.b()->peer_tag, p.a()->own_tag);
    // Both announced zero checksums, so established traffic goes without one.
    EXPECT_TRUE(p.a()->peer_zero_checksum && p.b()->peer_forward_tsn);
    EXPECT_EQ(sctp_status(p.a()), 1u);
}

TEST(NetSctp, init_schedule_without_an_answer_then_closes) {
    SctpTestPair p;
    p.start("none", 2);
    p.filter = [](u32, const std::string&) { return true; };
    std::vector<u64> init_times;
    u64 t0 = p.now;
    u8 buf[2048];
    // Packets polled here are never handed to the other side, so no answer can arrive. The bound
    // of 40 rounds ends the loop even if the association fails to close.
    for (int i = 0; i < 40 && p.a()->state != SCTP_CLOSED; i++) {
        while (u32 n = sctp_poll(p.a(), buf, sizeof buf, p.now)) {
            if (buf[12] == SCTP_CHUNK_INIT) init_times.push_back(p.now - t0);
            (void)n;
        }
        // The clock jumps straight to the next deadline, so the recorded times are exact.
        // SCTP_NEVER is tested first, as it is no time to run a timeout at.
        p.now = sctp_next_timeout(p.a());
        if (p.now == SCTP_NEVER) break;
        sctp_on_timeout(p.a(), p.now);
    }
    // The waits are 500000, 1000000 and 2000000, then 3000000 five times: doubling up to a cap.
    // That makes one first send and eight repeats, and the expiry after the last one closes the
    // association.
    std::vector<u64> want = {0, 500000, 1500000, 3500000, 6500000, 9500000, 12500000, 15500000, 18500000};
    EXPECT_EQ(init_times, want);
    EXPECT_EQ(p.a()->state, (u32)SCTP_CLOSED);
    EXPECT_STREQ(sctp_error(p.a()), "peer never answered INIT");
    // The close sends an ABORT carrying the own tag with the T bit, as the peer is unknown.
    u32 n = sctp_poll(p.a(), buf, sizeof buf, p.now);
    ASSERT_EQ(n, 16u);
    EXPECT_EQ(buf[12], SCTP_CHUNK_ABORT);
    EXPECT_EQ(buf[13], 1);
    // With the ABORT handed out, a closed association must leave no timer running.
    EXPECT_EQ(sctp_next_timeout(p.a()), SCTP_NEVER);
}

TEST(NetSctp, shutdown_after_data_closes_both_cleanly) {
    SctpTestPair p;
    p.start("loss5", 3);
    ASSERT_TRUE(p.establish());
    std::string big(10000, 'x');
    ASSERT_TRUE(sctp_send(p.a(), 1, 53, big.data(), (u32)big.size(), 0, -1));
    ASSERT_TRUE(sctp_send(p.b(), 2, 53, "back", 4, 0, -1));
    // sctp_close returns the state from before the call. Data is still queued, so the association
    // moves to SHUTDOWN_PENDING instead of closing at once.
    EXPECT_EQ(sctp_close(p.a()), (u32)SCTP_ESTABLISHED);
    EXPECT_EQ(p.a()->state, (u32)SCTP_SHUTDOWN_PENDING);
    // Nothing new is taken once closing started.
    EXPECT_FALSE(sctp_send(p.a(), 1, 53, "late", 4, 0, -1));
    ASSERT_TRUE(p.run_until([&] { return p.a()->state == SCTP_CLOSED && p.b()->state == SCTP_CLOSED; }));
    // A null error is what tells an orderly shutdown from an abort, and both messages must have
    // arrived in spite of the loss.
    EXPECT_EQ(sctp_error(p.a()), nullptr);
    EXPECT_EQ(sctp_error(p.b()), nullptr);
    ASSERT_EQ(p.side[1].got.size(), 1u);
    EXPECT_EQ(p.side[1].got[0].data, big);
    ASSERT_EQ(p.side[0].got.size(), 1u);
    EXPECT_EQ(p.side[0].got[0].data, "back");
}

TEST(NetSctp, abort_reaches_the_peer_and_close_during_handshake_aborts) {
    SctpTestPair p;
    sctp_established(&p);
    sctp_abort(p.a());
    EXPECT_STREQ(sctp_error(p.a()), "aborted");
    // The local side reports its error at once, but the peer learns of it only when the ABORT
    // packet is delivered.
    ASSERT_TRUE(p.run_until([&] { return p.b()->state == SCTP_CLOSED; }));
    EXPECT_STREQ(sctp_error(p.b()), "peer aborted the association");
    EXPECT_EQ(sctp_status(p.b()), 2u);

    SctpTestPair q;
    q.start("none", 4);
    // Before the association is established there is nothing to flush, so close goes directly to
    // CLOSED, and without an error since the caller asked for it.
    EXPECT_EQ(sctp_close(q.a()), (u32)SCTP_COOKIE_WAIT);
    EXPECT_EQ(q.a()->state, (u32)SCTP_CLOSED);
    EXPECT_EQ(sctp_error(q.a()), nullptr);
    u8 small[63];
    EXPECT_EQ(sctp_poll(q.a(), small, sizeof small, q.now), 0u);  // below 64 bytes nothing is built
}

TEST(NetSctp, simultaneous_init_and_a_restarted_peer_ends_the_association) {
    SctpTestPair p;
    sctp_established(&p);
    // A new incarnation of side 0 (same ports, fresh tags) starts over against side 1.
    SctpConfig c = p.config(0, 99);
    SctpAssoc* again = sctp_create(&c, p.now);
    u8 buf[2048];
    u32 n = sctp_poll(again, buf, sizeof buf, p.now);
    ASSERT_EQ(buf[12], SCTP_CHUNK_INIT);
    // One buffer carries every packet in both directions, so each must be received before the next
    // poll overwrites it.
    sctp_recv(p.b(), buf, n, p.now);
    n = sctp_poll(p.b(), buf, sizeof buf, p.now);
    ASSERT_EQ(buf[12], SCTP_CHUNK_INIT_ACK);
    EXPECT_NE(load_be32(buf + 12 + 4), p.b()->own_tag);  // a fresh tag within an established association
    // The offset is byte 28 of the cookie, which itself starts at 12 + 24.
    EXPECT_NE(load_be32(buf + 12 + 24 + 28), 0u);        // and the tie value
    sctp_recv(again, buf, n, p.now);
    n = sctp_poll(again, buf, sizeof buf, p.now);
    ASSERT_EQ(buf[12], SCTP_CHUNK_COOKIE_ECHO);
    // Echoing the cookie proves that the new incarnation received the INIT ACK, and this is the
    // step after which side 1 must be closed.
    sctp_recv(p.b(), buf, n, p.now);
    EXPECT_EQ(p.b()->state, (u32)SCTP_CLOSED);
    EXPECT_STREQ(sctp_error(p.b()), "peer restarted the association");
    n = sctp_poll(p.b(), buf, sizeof buf, p.now);
    EXPECT_EQ(buf[12], SCTP_CHUNK_ABORT);
    // This association was created outside the pair, so the test frees it itself.
    sctp_free(again);
}

// Packets that must be dropped (and counted) without changing the association.
TEST(NetSctp, malformed_packets_are_dropped_and_counted) {
    SctpTestPair p;
    sctp_established(&p);
    SctpAssoc* b = p.b();
    u32 tag = b->own_tag;
    // This SACK repeats the current cumulative TSN with no gaps or duplicates. It changes nothing
    // when accepted, so a case differs only in how the packet around it is treated.
    std::string sack = sctp_test_chunk(
        SCTP_CHUNK_SACK, 0, sctp_test_u32(b->cum_ack) + sctp_test_u32(1 << 20) + sctp_test_u16(0) + sctp_test_u16(0));
    std::string bad_sum = sctp_test_packet(b, tag, sack);
    bad_sum[8] ^= 1;
    std::string wrong_port = sctp_test_packet(b, tag, sack);
    wrong_port[1] ^= 1;
    // The INIT value is well formed (tag 77, one stream each way, first TSN 5), so the cases using
    // it are dropped for their header tag or extra chunk.
    std::string init_value =
        sctp_test_u32(77) + sctp_test_u32(SCTP_RWND) + sctp_test_u16(1) + sctp_test_u16(1) + sctp_test_u32(5);
    // The smallest packet is 12 + 4 = 16 bytes, hence 15 for the short case. An ABORT with the T
    // bit must carry the tag its receiver sends with, so b's own tag is wrong there. The two chunk
    // length cases claim 2 bytes, less than a chunk header, and 64 bytes where only 4 exist.
    struct Case {
        const char* name;
        std::string packet;
        u32 dropped;  // added to the drop counter
    } cases[] = {
        {"short", std::string(15, '\0'), 1},
        {"bad checksum", bad_sum, 1},
        {"wrong port", wrong_port, 1},
        {"wrong tag", sctp_test_packet(b, tag + 2, sack), 1},
        {"INIT with a tag", sctp_test_packet(b, tag, sctp_test_chunk(SCTP_CHUNK_INIT, 0, init_value)), 1},
        {"INIT with a second chunk",
         sctp_test_packet(b, 0, sctp_test_chunk(SCTP_CHUNK_INIT, 0, init_value) + sctp_test_chunk(11, 0, "")), 1},
        {"ABORT with T bit and wrong tag", sctp_test_packet(b, tag, sctp_test_chunk(SCTP_CHUNK_ABORT, 1, "")), 1},
        {"chunk length below 4", sctp_test_packet(b, tag, std::string("\x03\x00\x00\x02", 4)), 1},
        {"chunk past the end", sctp_test_packet(b, tag, std::string("\x03\x00\x00\x40", 4)), 1},
        {"zero checksum accepted", sctp_test_packet(b, tag, sack, 0), 0},
        {"unknown 0x85 skipped", sctp_test_packet(b, tag, sctp_test_chunk(0x85, 0, "abcd") + sack), 0},
    };
    for (const Case& c : cases) {
        // The cases share one association and its counter keeps growing, so only the difference
        // counts.
        u64 before = b->counters.dropped;
        sctp_test_recv(b, c.packet, p.now);
        EXPECT_EQ(b->counters.dropped - before, c.dropped) << c.name;
        EXPECT_EQ(b->state, (u32)SCTP_ESTABLISHED) << c.name;
    }
    // 0x40 stops the walk: the ABORT behind it is never seen; behind 0x85 it is.
    sctp_test_recv(b, sctp_test_packet(b, tag, sctp_test_chunk(0x40, 0, "") + sctp_test_chunk(SCTP_CHUNK_ABORT, 0, "")),
                   p.now);
    EXPECT_EQ(b->state, (u32)SCTP_ESTABLISHED);
    // The top bit of an unknown chunk type decides: set, as in 0x85, the walk goes on; clear, as
    // in 0x40, it stops. This ABORT takes effect, so it has to come last.
    sctp_test_recv(b, sctp_test_packet(b, tag, sctp_test_chunk(0x85, 0, "") + sctp_test_chunk(SCTP_CHUNK_ABORT, 0, "")),
                   p.now);
    EXPECT_STREQ(sctp_error(b), "peer aborted the association");
}

TEST(NetSctp, cookie_echo_of_the_wrong_size_or_magic_is_ignored) {
    // Each variant starts from a new pair, so no state carries over from the one before.
    for (u32 variant = 0; variant < 3; variant++) {
        SctpTestPair p;
        p.start("none", 5);
        u8 buf[2048];
        u32 n = sctp_poll(p.a(), buf, sizeof buf, p.now);  // A's INIT
        sctp_recv(p.b(), buf, n, p.now);
        // B initiates too, so its own INIT comes out ahead of the INIT ACK.
        sctp_poll(p.b(), buf, sizeof buf, p.now);  // B's INIT, dropped
        n = sctp_poll(p.b(), buf, sizeof buf, p.now);
        ASSERT_EQ(buf[12], SCTP_CHUNK_INIT_ACK);
        // The cookie is 40 bytes. The variants damage one byte of the 8-byte magic, shorten it to
        // 39 bytes and lengthen it to 41.
        std::string cookie((const char*)buf + 12 + 24, 40);
        if (variant == 0) cookie[3] ^= 1;
        if (variant == 1) cookie.pop_back();
        if (variant == 2) cookie.push_back('\0');
        sctp_test_recv(
            p.b(), sctp_test_packet(p.b(), p.b()->own_tag, sctp_test_chunk(SCTP_CHUNK_COOKIE_ECHO, 0, cookie)), p.now);
        // B's own INIT was never answered, so B must still be in COOKIE_WAIT, with no COOKIE ACK
        // waiting to be sent.
        EXPECT_EQ(p.b()->state, (u32)SCTP_COOKIE_WAIT) << variant;
        EXPECT_FALSE(p.b()->want_cookie_ack) << variant;
    }
}

TEST(NetSctp, heartbeat_is_echoed_up_to_1024_bytes) {
    SctpTestPair p;
    sctp_established(&p);
    for (u32 size : {1024u, 1025u}) {
        std::string value(size, 'h');
        sctp_test_recv(p.b(), sctp_test_packet(p.b(), p.b()->own_tag, sctp_test_chunk(SCTP_CHUNK_HEARTBEAT, 0, value)),
                       p.now);
        u8 buf[2048];
        u32 n = sctp_poll(p.b(), buf, sizeof buf, p.now);
        if (size == 1024) {
            ASSERT_EQ(n, 12u + 4 + 1024);
            EXPECT_EQ(buf[12], SCTP_CHUNK_HEARTBEAT_ACK);
            EXPECT_EQ(std::string((const char*)buf + 16, 1024), value);
        } else {
            // The pair was drained beforehand, so an empty poll means that the larger heartbeat
            // got no reply.
            EXPECT_EQ(n, 0u);
        }
    }
}

// Peer behaviour that closes the association with a reason and an ABORT.
TEST(NetSctp, peer_protocol_errors_close_with_a_reason) {
    // The chunk is built by a function because its TSNs depend on the live association, which
    // exists only once the loop has made a pair.
    struct Case {
        const char* want;
        std::function<std::string(SctpAssoc*)> chunk;
    } cases[] = {
        {"DATA chunk without user data", [](SctpAssoc* b) { return sctp_test_data(3, b->cum_recv + 1, 1, 0, ""); }},
        {"SACK for TSNs never sent",
         [](SctpAssoc* b) {
             // next_tsn is the first number not yet used, so acknowledging it already claims one
             // TSN too many.
             return sctp_test_chunk(SCTP_CHUNK_SACK, 0,
                                    sctp_test_u32(b->next_tsn) + sctp_test_u32(SCTP_RWND) + sctp_test_u32(0));
         }},
        {"FORWARD-TSN beyond what was sent",
         [](SctpAssoc* b) { return sctp_test_chunk(SCTP_CHUNK_FORWARD_TSN, 0, sctp_test_u32(b->cum_recv + 16385)); }},
        {"malformed INIT",
         [](SctpAssoc*) {
             // The initiate tag is 0, which SCTP forbids. 0x00010001 packs both 16-bit stream
             // counts, one each.
             return sctp_test_chunk(SCTP_CHUNK_INIT, 0,
                                    sctp_test_u32(0) + sctp_test_u32(1) + sctp_test_u32(0x00010001) + sctp_test_u32(1));
         }},
    };
    for (const Case& c : cases) {
        SctpTestPair p;
        sctp_established(&p);
        SctpAssoc* b = p.b();
        std::string chunk = c.chunk(b);
        // An INIT has to travel under tag 0. With b's own tag it would be dropped and counted, and
        // never reach the check under test.
        u32 tag = (u8)chunk[0] == SCTP_CHUNK_INIT ? 0 : b->own_tag;
        sctp_test_recv(b, sctp_test_packet(b, tag, chunk), p.now);
        EXPECT_EQ(b->state, (u32)SCTP_CLOSED) << c.want;
        EXPECT_STREQ(sctp_error(b), c.want);
        ASSERT_TRUE(p.run_until([&] { return p.a()->state == SCTP_CLOSED; })) << c.want;
        EXPECT_STREQ(sctp_error(p.a()), "peer aborted the association") << c.want;
    }
}

// A FORWARD-TSN moving the cumulative TSN by exactly 16384 is taken; DATA at cumulative + 16384 is
// taken and one further is dropped without an acknowledgement.
TEST(NetSctp, receive_window_edges) {
    SctpTestPair p;
    sctp_established(&p);
    SctpAssoc* b = p.b();
    u32 cum = b->cum_recv;
    // The TSN one past the edge goes first, while high_recv still equals cum and would show any
    // change.
    sctp_test_recv(b, sctp_test_packet(b, b->own_tag, sctp_test_data(3, cum + 16385, 1, 5, "x")), p.now);
    EXPECT_EQ(b->high_recv, cum);
    sctp_test_recv(b, sctp_test_packet(b, b->own_tag, sctp_test_data(3, cum + 16384, 1, 5, "x")), p.now);
    EXPECT_EQ(b->high_recv, cum + 16384);
    // This moves the cumulative TSN over the whole gap, cum + 1 to cum + 16383, none of which ever
    // arrived.
    sctp_test_recv(
        b, sctp_test_packet(b, b->own_tag, sctp_test_chunk(SCTP_CHUNK_FORWARD_TSN, 0, sctp_test_u32(cum + 16384))),
        p.now);
    EXPECT_EQ(b->state, (u32)SCTP_ESTABLISHED);
    EXPECT_EQ(b->cum_recv, cum + 16384);
    // Seventeen duplicates in one SACK interval: sixteen are listed.
    for (int i = 0; i < 17; i++)
        sctp_test_recv(b, sctp_test_packet(b, b->own_tag, sctp_test_data(3, cum + 1, 1, 0, "d")), p.now);
    u8 buf[2048];
    u32 n = sctp_poll(b, buf, sizeof buf, p.now);
    ASSERT_GT(n, 12u);
    ASSERT_EQ(buf[12], SCTP_CHUNK_SACK);
    // The duplicate count is at byte 14 of the chunk, after the 4-byte header, the cumulative TSN,
    // the window and the gap count: 4 + 4 + 4 + 2.
    EXPECT_EQ(load_be16(buf + 12 + 14), 16u);
}
