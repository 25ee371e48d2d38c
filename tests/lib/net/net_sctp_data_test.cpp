// SCTP data transfer between two of our associations through the link simulator's presets with
// fixed seeds: ordered and unordered delivery, fragmentation and reassembly, partial reliability
// with FORWARD-TSN, stream reset, the retransmission limit, and the receive buffer limit on
// messages held behind a missing one.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "net_sctp_util.h"

namespace {

std::string sctp_pattern(u32 n, u32 seed) {
    std::string s(n, '\0');
    for (u32 i = 0; i < n; i++) s[i] = (char)(i * 31 + seed * 7 + (i >> 8));
    return s;
}

// The DATA chunks of one packet: (flags, payload length).
std::vector<std::pair<u8, u32>> sctp_data_chunks(const std::string& packet) {
    std::vector<std::pair<u8, u32>> out;
    for (u32 at = 12; at + 4 <= packet.size();) {
        u32 len = load_be16(&packet[at + 2]);
        if (len < 4) break;
        if ((u8)packet[at] == SCTP_CHUNK_DATA) out.push_back({(u8)packet[at + 1], len - 16});
        at += (len + 3) & ~3u;
    }
    return out;
}

// A SACK from the peer of `a`: cumulative ack `cum` and, when `end` is nonzero, one gap block.
void sctp_data_sack(SctpAssoc* a, u32 cum, u16 start, u16 end, u64 now) {
    std::string v = sctp_test_u32(cum) + sctp_test_u32(SCTP_RWND) + sctp_test_u16(end ? 1 : 0) + sctp_test_u16(0);
    if (end) v += sctp_test_u16(start) + sctp_test_u16(end);
    sctp_test_recv(a, sctp_test_packet(a, a->own_tag, sctp_test_chunk(SCTP_CHUNK_SACK, 0, v), 0), now);
}

}  // namespace

TEST(NetSctpData, ordered_and_unordered_delivery_under_loss_and_reorder) {
    struct Case {
        const char* preset;
        u64 seed;
    } cases[] = {{"none", 11}, {"loss5", 12}, {"drop7", 13}, {"reorder", 14}, {"duplicate", 15}, {"loss20", 16}};
    for (const Case& c : cases) {
        SctpTestPair p;
        p.start(c.preset, c.seed);
        ASSERT_TRUE(p.establish()) << c.preset;
        // Per direction: ordered messages on streams 1 to 3 (some cut into many pieces), unordered
        // ones on stream 17.
        std::map<u16, std::vector<std::string>> want[2];
        std::vector<std::string> want_unordered[2];
        u32 sent = 0;
        for (u32 dir = 0; dir < 2; dir++) {
            SctpAssoc* from = p.side[dir].assoc;
            for (u32 i = 0; i < 60; i++) {
                u32 size = (i % 7 == 3) ? 5000 + i * 300 : 1 + (i * 97) % 1400;
                std::string m = sctp_pattern(size, i + dir * 100);
                u16 stream = (u16)(1 + i % 3);
                if (i % 5 == 4) {
                    ASSERT_TRUE(sctp_send(from, 17, 53, m.data(), size, 1, -1));
                    want_unordered[1 - dir].push_back(m);
                } else {
                    ASSERT_TRUE(sctp_send(from, stream, 53, m.data(), size, 0, -1));
                    want[1 - dir][stream].push_back(m);
                }
                sent++;
            }
        }
        ASSERT_TRUE(p.run_until([&] { return p.side[0].got.size() + p.side[1].got.size() == sent; })) << c.preset;
        for (u32 side = 0; side < 2; side++) {
            std::map<u16, std::vector<std::string>> got;
            std::vector<std::string> got_unordered;
            for (const SctpTestMessage& m : p.side[side].got) {
                EXPECT_EQ(m.ppid, 53u);
                if (m.stream == 17)
                    got_unordered.push_back(m.data);
                else
                    got[m.stream].push_back(m.data);
            }
            EXPECT_TRUE(got == want[side]) << c.preset << " side " << side;
            std::sort(got_unordered.begin(), got_unordered.end());
            std::sort(want_unordered[side].begin(), want_unordered[side].end());
            EXPECT_TRUE(got_unordered == want_unordered[side]) << c.preset << " side " << side;
        }
        // Everything is acknowledged in the end, and losses were repaired by retransmission.
        ASSERT_TRUE(p.run_until([&] { return !sctp_queued_bytes(p.a()) && !sctp_queued_bytes(p.b()); })) << c.preset;
        SctpStats stats;
        sctp_stats(p.a(), &stats);
        if (strcmp(c.preset, "loss5") == 0 || strcmp(c.preset, "loss20") == 0) {
            EXPECT_GT(stats.retransmitted, 0u) << c.preset;
        }
        EXPECT_GT(stats.min_rtt, 0u) << c.preset;
        EXPECT_EQ(p.a()->buffered + p.b()->buffered, 0u) << c.preset;
    }
}

TEST(NetSctpData, a_large_message_is_cut_into_packet_sized_pieces) {
    SctpTestPair p;
    p.start("none", 21);
    ASSERT_TRUE(p.establish());
    while (p.exchange()) {
    }
    std::string m = sctp_pattern(3000, 1);
    ASSERT_TRUE(sctp_send(p.a(), 1, 53, m.data(), 3000, 0, -1));
    // Polled one packet at a time with the packet cap as the buffer: each holds one piece.
    u8 buf[1163];
    std::vector<std::pair<u8, u32>> pieces;
    for (u32 n; (n = sctp_poll(p.a(), buf, sizeof buf, p.now)) != 0;) {
        auto chunks = sctp_data_chunks(std::string((const char*)buf, n));
        ASSERT_EQ(chunks.size(), 1u);
        pieces.push_back(chunks[0]);
        sctp_recv(p.b(), buf, n, p.now);
    }
    std::vector<std::pair<u8, u32>> want = {
        {SCTP_DATA_B | SCTP_DATA_I, 1132}, {SCTP_DATA_I, 1132}, {SCTP_DATA_E | SCTP_DATA_I, 736}};
    EXPECT_EQ(pieces, want);
    ASSERT_EQ(p.side[1].got.size(), 1u);
    EXPECT_EQ(p.side[1].got[0].data, m);
    EXPECT_EQ(sctp_max_payload(p.a()), 1132u);
}

TEST(NetSctpData, partial_reliability_skips_lost_messages_and_keeps_reliable_ones) {
    SctpTestPair p;
    p.start("loss20", 31);
    ASSERT_TRUE(p.establish());
    std::vector<std::string> reliable, limited_ordered;
    u32 datagrams = 0;
    for (u32 i = 0; i < 200; i++) {
        std::string m = sctp_pattern(200 + i, i);
        if (i % 3 == 0) {
            ASSERT_TRUE(sctp_send(p.a(), 1, 53, m.data(), (u32)m.size(), 0, -1));
            reliable.push_back(m);
        } else if (i % 3 == 1) {
            ASSERT_TRUE(sctp_send(p.a(), 17, 53, m.data(), (u32)m.size(), 1, 0));
            datagrams++;
        } else {
            ASSERT_TRUE(sctp_send(p.a(), 2, 53, m.data(), (u32)m.size(), 0, 1));
            limited_ordered.push_back(m);
        }
    }
    // Done when the sender has nothing left and the receiver's cumulative TSN caught up with it.
    ASSERT_TRUE(p.run_until(
        [&] { return !sctp_queued_bytes(p.a()) && p.b()->cum_recv == p.a()->next_tsn - 1 && !p.b()->held_count; }));
    std::vector<std::string> got_reliable, got_limited;
    u32 got_datagrams = 0;
    for (const SctpTestMessage& m : p.side[1].got) {
        if (m.stream == 1) got_reliable.push_back(m.data);
        if (m.stream == 2) got_limited.push_back(m.data);
        if (m.stream == 17) got_datagrams++;
    }
    EXPECT_EQ(got_reliable, reliable);
    // Limited ordered messages arrive in order, some skipped.
    u32 j = 0;
    for (const std::string& g : got_limited) {
        while (j < limited_ordered.size() && limited_ordered[j] != g) j++;
        ASSERT_LT(j, limited_ordered.size()) << "out of order or unknown";
    }
    SctpStats stats;
    sctp_stats(p.a(), &stats);
    EXPECT_GT(stats.messages_abandoned, 0u);
    EXPECT_LT(got_datagrams, datagrams);
    EXPECT_EQ(got_datagrams + got_limited.size() + stats.messages_abandoned, datagrams + limited_ordered.size());
    // The stream that skipped SSNs still takes reliable messages afterwards.
    ASSERT_TRUE(sctp_send(p.a(), 2, 53, "after", 5, 0, -1));
    ASSERT_TRUE(p.run_until([&] { return p.side[1].got.back().data == "after"; }));
}

TEST(NetSctpData, a_lost_datagram_is_abandoned_at_once_and_forward_tsn_lists_no_stream) {
    SctpTestPair p;
    p.start("none", 41);
    ASSERT_TRUE(p.establish());
    bool dropped = false;
    p.filter = [&](u32 from, const std::string& packet) {
        if (from != 0 || dropped || sctp_data_chunks(packet).empty()) return false;
        dropped = true;
        return true;
    };
    ASSERT_TRUE(sctp_send(p.a(), 17, 53, "lost", 4, 1, 0));
    p.exchange();
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(sctp_send(p.a(), 1, 53, "next", 4, 0, -1));
        p.exchange();
        p.exchange();
    }
    std::string forward;
    ASSERT_TRUE(p.run_until([&] {
        for (const std::string& s : p.sent[0])
            if (s.size() > 12 && (u8)s[12] != SCTP_CHUNK_DATA)
                for (u32 at = 12; at + 4 <= s.size(); at += (load_be16(&s[at + 2]) + 3) & ~3u) {
                    if ((u8)s[at] == SCTP_CHUNK_FORWARD_TSN) forward = s.substr(at, load_be16(&s[at + 2]));
                    if (load_be16(&s[at + 2]) < 4) break;
                }
        return !forward.empty();
    }));
    EXPECT_EQ(forward.size(), 8u);  // unordered chunks add no stream pair
    SctpStats stats;
    sctp_stats(p.a(), &stats);
    EXPECT_EQ(stats.messages_abandoned, 1u);
    EXPECT_EQ(stats.retransmitted, 0u);
    ASSERT_TRUE(p.run_until([&] { return p.side[1].got.size() == 4 && p.b()->cum_recv == p.a()->next_tsn - 1; }));
}

TEST(NetSctpData, a_silent_peer_ends_the_association_after_eleven_t3_expiries) {
    SctpTestPair p;
    p.start("none", 51);
    ASSERT_TRUE(p.establish());
    p.filter = [](u32 from, const std::string&) { return from == 1; };
    ASSERT_TRUE(sctp_send(p.a(), 1, 53, "hello", 5, 0, -1));
    ASSERT_TRUE(p.run_until([&] { return p.a()->state == SCTP_CLOSED; }, 600000000));
    EXPECT_STREQ(sctp_error(p.a()), "peer stopped acknowledging");
    SctpStats stats;
    sctp_stats(p.a(), &stats);
    EXPECT_EQ(stats.t3_expirations, 11u);
}

TEST(NetSctpData, stream_reset_restarts_the_stream_on_both_sides) {
    SctpTestPair p;
    p.start("loss5", 61);
    ASSERT_TRUE(p.establish());
    for (int i = 0; i < 5; i++) ASSERT_TRUE(sctp_send(p.a(), 3, 53, "before", 6, 0, -1));
    ASSERT_TRUE(sctp_reset_stream(p.a(), 3));
    ASSERT_TRUE(sctp_reset_stream(p.a(), 3));  // already pending
    EXPECT_FALSE(sctp_send(p.a(), 3, 53, "refused", 7, 0, -1));
    EXPECT_FALSE(sctp_reset_stream(p.a(), 18));
    ASSERT_TRUE(p.run_until([&] { return !p.side[1].resets.empty() && !p.a()->reset_in_flight.count; }));
    EXPECT_EQ(p.side[1].resets, std::vector<u16>{3});
    EXPECT_EQ(p.a()->out_ssn[3], 0u);
    ASSERT_TRUE(sctp_send(p.a(), 3, 53, "after", 5, 0, -1));
    ASSERT_TRUE(p.run_until([&] { return p.side[1].got.size() == 6; }));
    EXPECT_EQ(p.side[1].got[4].data, "before");
    EXPECT_EQ(p.side[1].got[5].data, "after");
}

// A peer that skips one SSN and keeps sending: what is held behind the gap counts against the
// 4 MiB receive buffer, and past it the association ends instead of holding everything.
TEST(NetSctpData, messages_held_behind_a_missing_ssn_are_bounded) {
    SctpTestPair p;
    p.start("none", 71);
    ASSERT_TRUE(p.establish());
    SctpAssoc* b = p.b();
    std::string payload(60000, 'z');
    u32 tsn = b->cum_recv + 1;
    u32 sent = 0;
    for (u16 ssn = 1; ssn < 200 && b->state != SCTP_CLOSED; ssn++) {
        sctp_test_recv(b, sctp_test_packet(b, b->own_tag, sctp_test_data(3, tsn++, 1, ssn, payload), 0), p.now);
        sent++;
        EXPECT_LE(b->buffered, (u64)SCTP_RWND);
    }
    EXPECT_EQ(b->state, (u32)SCTP_CLOSED);
    EXPECT_EQ(sent, SCTP_RWND / 60000 + 1);
    EXPECT_STREQ(sctp_error(b), "messages held for a missing one overran the receive buffer");
    EXPECT_TRUE(p.side[1].got.empty());
    ASSERT_TRUE(p.run_until([&] { return p.a()->state == SCTP_CLOSED; }));
    EXPECT_STREQ(sctp_error(p.a()), "peer aborted the association");
}

// Tiny pieces of messages that never end, in order: each piece costs a stored record whatever its
// size, so past the cap they are not taken (nor acknowledged), while whole messages still are.
TEST(NetSctpData, pieces_of_unfinished_messages_are_bounded_in_number) {
    struct SctpPiecesCase {
        const char* name;
        u8 first_flags;  // the first piece's
        u8 later_flags;  // every later piece's
    };
    const SctpPiecesCase cases[] = {
        {"one message in one-byte middle pieces", SCTP_DATA_B, 0},
        {"every piece starts a message of its own", SCTP_DATA_B, SCTP_DATA_B},
    };
    for (const SctpPiecesCase& c : cases) {
        SctpTestPair p;
        p.start("none", 73);
        ASSERT_TRUE(p.establish()) << c.name;
        SctpAssoc* b = p.b();
        const u32 first = b->cum_recv + 1;
        u32 tsn = first;
        while (tsn - first < SCTP_FRAGS_MAX + 100) {
            std::string chunks;
            for (u32 i = 0; i < 50; i++, tsn++)
                chunks += sctp_test_data(tsn == first ? c.first_flags : c.later_flags, tsn, 1, 0, "x");
            sctp_test_recv(b, sctp_test_packet(b, b->own_tag, chunks, 0), p.now);
        }
        EXPECT_EQ(b->state, (u32)SCTP_ESTABLISHED) << c.name;
        EXPECT_EQ(b->frag_count, SCTP_FRAGS_MAX) << c.name;
        EXPECT_EQ(b->buffered, (u64)SCTP_FRAGS_MAX) << c.name;
        EXPECT_EQ(b->cum_recv, first - 1 + SCTP_FRAGS_MAX) << c.name;
        sctp_test_recv(b, sctp_test_packet(b, b->own_tag, sctp_test_data(3, b->cum_recv + 1, 2, 0, "whole"), 0), p.now);
        ASSERT_EQ(p.side[1].got.size(), 1u) << c.name;
        EXPECT_EQ(p.side[1].got[0].data, "whole") << c.name;
    }
}

// Tiny messages behind a missing SSN: whole ones past the cap are not taken (nor acknowledged) and
// all held go up in order once the missing one comes; ones put together from pieces end it.
TEST(NetSctpData, messages_held_behind_a_missing_ssn_are_bounded_in_number) {
    struct SctpHeldCase {
        const char* name;
        bool in_pieces;
    };
    const SctpHeldCase cases[] = {{"whole messages", false}, {"messages of two one-byte pieces", true}};
    for (const SctpHeldCase& c : cases) {
        SctpTestPair p;
        p.start("none", 79);
        ASSERT_TRUE(p.establish()) << c.name;
        SctpAssoc* b = p.b();
        const u32 first = b->cum_recv + 1;
        u32 tsn = first;
        for (u32 ssn = 1; ssn <= SCTP_HELD_MAX + 100 && b->state != SCTP_CLOSED;) {
            std::string chunks;
            for (u32 i = 0; i < 40; i++, ssn++) {
                const std::string id = sctp_test_u16((u16)ssn);
                if (c.in_pieces) {
                    chunks += sctp_test_data(SCTP_DATA_B, tsn++, 1, (u16)ssn, id.substr(0, 1));
                    chunks += sctp_test_data(SCTP_DATA_E, tsn++, 1, (u16)ssn, id.substr(1));
                } else {
                    chunks += sctp_test_data(3, tsn++, 1, (u16)ssn, id);
                }
            }
            sctp_test_recv(b, sctp_test_packet(b, b->own_tag, chunks, 0), p.now);
        }
        EXPECT_LE(b->held_count, SCTP_HELD_MAX) << c.name;
        if (c.in_pieces) {
            EXPECT_EQ(b->state, (u32)SCTP_CLOSED) << c.name;
            EXPECT_STREQ(sctp_error(b), "messages held for a missing one overran the receive buffer") << c.name;
            continue;
        }
        ASSERT_EQ(b->state, (u32)SCTP_ESTABLISHED) << c.name;
        EXPECT_EQ(b->cum_recv, first - 1 + SCTP_HELD_MAX) << c.name;
        sctp_test_recv(
            b, sctp_test_packet(b, b->own_tag, sctp_test_data(3, b->cum_recv + 1, 1, 0, sctp_test_u16(0)), 0), p.now);
        ASSERT_EQ(p.side[1].got.size(), SCTP_HELD_MAX + 1u) << c.name;
        for (u32 i = 0; i < p.side[1].got.size(); i++) ASSERT_EQ(p.side[1].got[i].data, sctp_test_u16((u16)i)) << i;
        EXPECT_EQ(b->held_count, 0u) << c.name;
        EXPECT_EQ(b->buffered, 0u) << c.name;
    }
}

TEST(NetSctpData, send_refusals) {
    SctpTestPair p;
    p.start("none", 81);
    EXPECT_FALSE(sctp_send(p.a(), 1, 53, "x", 1, 0, -1));  // not established yet
    ASSERT_TRUE(p.establish());
    std::string big(SCTP_RWND, 'b');
    struct Case {
        const char* name;
        u16 stream;
        u32 length;
        i32 want;
    } cases[] = {
        {"stream beyond the count", 18, 1, 0},
        {"empty", 1, 0, 0},
        {"exactly 4 MiB", 1, SCTP_RWND, 1},
        {"one byte over the queue limit", 2, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sctp_send(p.a(), c.stream, 53, big.data(), c.length, 0, -1), c.want) << c.name;
    ASSERT_TRUE(p.run_until([&] { return p.side[1].got.size() == 0 && sctp_queued_bytes(p.a()) == 0; }));
    // The 4 MiB message is over the receiver's max message size (262144): acknowledged and dropped.
    EXPECT_GT(p.b()->counters.dropped, 0u);
}

// Three SACKs that newly acknowledge later TSNs by gap blocks count one miss each on the earlier
// chunks still in flight; the third marks them lost. A repeated gap block adds no miss.
TEST(NetSctpData, three_miss_indications_mark_earlier_chunks_lost) {
    SctpTestPair p;
    p.start("none", 91);
    ASSERT_TRUE(p.establish());
    while (p.exchange()) {
    }
    SctpAssoc* a = p.a();
    u8 buf[2048];
    for (u32 i = 0; i < 7; i++) {
        ASSERT_TRUE(sctp_send(a, 1, 53, "m", 1, 0, -1));
        ASSERT_GT(sctp_poll(a, buf, sizeof buf, p.now), 0u);  // sent, never delivered
        p.now += 100;
    }
    ASSERT_EQ(a->ring_count, 7u);
    u32 cum = a->cum_ack;
    auto sack = [&](u16 end) {
        p.now += 10;
        sctp_data_sack(a, cum, 5, end, p.now);
    };
    struct Step {
        u16 gap_end;
        u8 misses;  // of the chunks at offsets 1 to 4
        u32 marked;
    } steps[] = {{5, 1, 0}, {5, 1, 0}, {6, 2, 0}, {7, 0, 4}};
    for (const Step& s : steps) {
        sack(s.gap_end);
        EXPECT_EQ(a->marked, s.marked) << s.gap_end;
        for (u32 i = 0; i < 4; i++) {
            const SctpSentChunk* e = &a->ring[(a->ring_head + i) & (a->ring_capacity - 1)];
            EXPECT_EQ(e->misses, s.misses) << s.gap_end << " entry " << i;
            EXPECT_EQ(e->state, s.marked ? (u8)SCTP_CHUNK_MARKED : (u8)SCTP_CHUNK_IN_FLIGHT);
        }
    }
    // The marked chunks go out again and arrive (the gap-acknowledged ones this test only claimed
    // are never resent: a SACK's gap blocks are taken at their word).
    ASSERT_TRUE(p.run_until([&] { return p.side[1].got.size() == 4 && a->ring_count == 3; }));
    SctpStats stats;
    sctp_stats(a, &stats);
    EXPECT_GE(stats.retransmitted, 4u);
}

// What a message does with the room left in a packet: one that would fit a packet of its own waits
// for the next; a longer one puts a first piece into the room when at least 64 bytes are left.
TEST(NetSctpData, a_piece_fills_the_room_left_only_for_long_messages) {
    struct Case {
        u32 length;
        u32 capacity;  // the packet limit; room = capacity - 12 - 19
        u32 piece;     // 0: nothing goes out
    } cases[] = {{200, 131, 0}, {5000, 131, 100}, {5000, 94, 0}, {100, 131, 100}};
    for (const Case& c : cases) {
        SctpTestPair p;
        p.start("none", 95);
        ASSERT_TRUE(p.establish());
        while (p.exchange()) {
        }
        std::string m(c.length, 'r');
        ASSERT_TRUE(sctp_send(p.a(), 1, 53, m.data(), c.length, 0, -1));
        u8 buf[2048];
        u32 n = sctp_poll(p.a(), buf, c.capacity, p.now);
        auto chunks = sctp_data_chunks(std::string((const char*)buf, n));
        if (!c.piece) {
            EXPECT_EQ(n, 0u) << c.length << " in " << c.capacity;
            continue;
        }
        ASSERT_EQ(chunks.size(), 1u) << c.length << " in " << c.capacity;
        EXPECT_EQ(chunks[0].second, c.piece);
        EXPECT_TRUE(chunks[0].first & SCTP_DATA_B);
        EXPECT_EQ((chunks[0].first & SCTP_DATA_E) != 0, c.piece == c.length);
    }
}

// Reliable and limited ordered messages on one stream: the limited queue goes first, yet no
// message overtakes an earlier one of its stream. The first packet with DATA is lost, so its limited
// messages (no retransmission) are abandoned and a FORWARD-TSN skips their SSNs; every reliable
// message still arrives, in the order it was sent.
TEST(NetSctpData, a_skipped_limited_message_never_takes_an_earlier_reliable_one_with_it) {
    struct Case {
        const char* name;
        std::vector<i32> limits;  // per message, in send order; -1 reliable
    } cases[] = {
        {"reliable then limited", {-1, 0}},
        {"limited then reliable", {0, -1}},
        {"limited between reliable", {-1, 0, -1}},
        {"two limited after reliable", {-1, 0, 0, -1}},
    };
    for (const Case& c : cases) {
        SctpTestPair p;
        p.start("none", 101);
        ASSERT_TRUE(p.establish()) << c.name;
        while (p.exchange()) {
        }
        bool dropped = false;
        p.filter = [&](u32 from, const std::string& packet) {
            if (from != 0 || dropped || sctp_data_chunks(packet).empty()) return false;
            dropped = true;
            return true;
        };
        std::vector<std::string> reliable;
        for (u32 i = 0; i < c.limits.size(); i++) {
            std::string m = "message " + std::to_string(i);
            ASSERT_TRUE(sctp_send(p.a(), 2, 53, m.data(), (u32)m.size(), 0, c.limits[i])) << c.name;
            if (c.limits[i] == -1) reliable.push_back(m);
        }
        ASSERT_TRUE(p.run_until([&] {
            return !sctp_queued_bytes(p.a()) && p.b()->cum_recv == p.a()->next_tsn - 1 && !p.b()->held_count;
        })) << c.name;
        std::vector<std::string> got;
        for (const SctpTestMessage& m : p.side[1].got) got.push_back(m.data);
        EXPECT_EQ(got, reliable) << c.name;
        SctpStats stats;
        sctp_stats(p.a(), &stats);
        EXPECT_EQ(stats.messages_abandoned, c.limits.size() - reliable.size()) << c.name;
    }
}

// A FORWARD-TSN can end inside a message whose later pieces arrived (they were acknowledged by gap
// blocks, so the sender's skip stops before them). Those pieces can never complete: they are let go,
// whichever comes first, and hold none of the receive buffer afterwards.
TEST(NetSctpData, pieces_after_a_forward_tsn_inside_their_message_are_let_go) {
    struct Step {
        u32 offset;  // TSN past the cumulative one at the start
        u8 flags;    // DATA flags; 0xFF: a FORWARD-TSN to this offset, skipping SSN 0 of stream 1
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        u32 delivered;  // of the messages "piece" pieces make up, before the closing whole one
    } cases[] = {
        {"middle and last piece before the skip", {{2, 0}, {3, SCTP_DATA_E}, {1, 0xFF}}, 0},
        {"last piece, skip, then the middle one", {{3, SCTP_DATA_E}, {1, 0xFF}, {2, 0}}, 0},
        {"skip, then last and middle pieces", {{1, 0xFF}, {3, SCTP_DATA_E}, {2, 0}}, 0},
        {"skip past the whole message", {{2, 0}, {3, SCTP_DATA_E}, {3, 0xFF}}, 0},
        {"reordered pieces of a whole message", {{2, 0}, {3, SCTP_DATA_E}, {1, SCTP_DATA_B}}, 1},
    };
    for (const Case& c : cases) {
        SctpTestPair p;
        p.start("none", 111);
        ASSERT_TRUE(p.establish()) << c.name;
        while (p.exchange()) {
        }
        SctpAssoc* b = p.b();
        const u32 cum = b->cum_recv;
        for (const Step& s : c.steps) {
            std::string chunk;
            if (s.flags == 0xFF) {
                chunk = sctp_test_chunk(SCTP_CHUNK_FORWARD_TSN, 0,
                                        sctp_test_u32(cum + s.offset) + sctp_test_u16(1) + sctp_test_u16(0));
            } else {
                chunk = sctp_test_data(s.flags, cum + s.offset, 1, 0, std::string(100, (char)('a' + s.offset)));
            }
            sctp_test_recv(b, sctp_test_packet(b, b->own_tag, chunk, 0), p.now);
        }
        EXPECT_EQ(p.side[1].got.size(), c.delivered) << c.name;
        EXPECT_EQ(b->frag_count, 0u) << c.name;
        EXPECT_EQ(b->buffered, 0u) << c.name;
        // The next message of the stream comes through.
        sctp_test_recv(b, sctp_test_packet(b, b->own_tag, sctp_test_data(3, cum + 4, 1, 1, "after"), 0), p.now);
        ASSERT_EQ(p.side[1].got.size(), c.delivered + 1) << c.name;
        EXPECT_EQ(p.side[1].got.back().data, "after") << c.name;
        EXPECT_EQ(b->cum_recv, cum + 4) << c.name;
    }
}

// A limited message abandoned after some of its pieces went out, all of which arrived: the skip must
// still reach the receiver, which then lets the pieces go and delivers the stream's next message.
TEST(NetSctpData, a_message_abandoned_before_its_last_piece_was_cut_is_skipped_by_the_receiver) {
    struct Case {
        const char* name;
        u32 unordered;
    } cases[] = {{"ordered", 0}, {"unordered", 1}};
    for (const Case& c : cases) {
        SctpTestPair p;
        p.start("none", 121);
        ASSERT_TRUE(p.establish()) << c.name;
        while (p.exchange()) {
        }
        SctpAssoc* a = p.a();
        SctpAssoc* b = p.b();
        std::string m = sctp_pattern(3000, 3);
        ASSERT_TRUE(sctp_send(a, 1, 53, m.data(), (u32)m.size(), c.unordered, 0)) << c.name;
        ASSERT_TRUE(sctp_send(a, 1, 53, "after", 5, 0, -1)) << c.name;
        // The first piece only, received; the SACK for it waits until the sender's T3 timer has
        // abandoned the message (no retransmission allowed).
        u8 buf[1163];
        u32 n = sctp_poll(a, buf, sizeof buf, p.now);
        ASSERT_EQ(sctp_data_chunks(std::string((const char*)buf, n)).size(), 1u) << c.name;
        sctp_recv(b, buf, n, p.now);
        ASSERT_EQ(b->frag_count, 1u) << c.name;
        ASSERT_NE(a->t3_deadline, 0u) << c.name;
        p.now = a->t3_deadline;
        sctp_on_timeout(a, p.now);
        SctpStats stats;
        sctp_stats(a, &stats);
        ASSERT_EQ(stats.messages_abandoned, 1u) << c.name;
        EXPECT_TRUE(
            p.run_until([&] { return !sctp_queued_bytes(a) && !a->ring_count && !p.side[1].got.empty(); }, 10000000))
            << c.name;
        EXPECT_EQ(p.side[1].got.size(), 1u) << c.name;
        if (!p.side[1].got.empty()) {
            EXPECT_EQ(p.side[1].got[0].data, "after") << c.name;
        }
        EXPECT_EQ(b->frag_count, 0u) << c.name;
        EXPECT_EQ(b->buffered, 0u) << c.name;
    }
}

// Whole ordered messages held behind a missing SSN, at or below the one a FORWARD-TSN skips, did
// arrive (whether or not the sender gave up on them afterwards): they are delivered, in SSN order,
// before the stream moves past the skip.
TEST(NetSctpData, held_messages_up_to_a_skipped_ssn_are_delivered_in_order) {
    struct Arrival {
        u32 offset;  // TSN past the cumulative one at the start
        u16 ssn;
    };
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;  // whole messages on stream 1; SSN 0 at offset 1 never comes
        u32 skip_offset;                // the FORWARD-TSN's cumulative TSN past the start
        u16 skip_ssn;                   // and the SSN it skips on stream 1
        std::vector<u16> delivered;     // SSNs, in delivery order
    } cases[] = {
        {"one held below the skip", {{2, 1}}, 3, 2, {1}},
        {"held below and above the skip", {{2, 1}, {4, 3}}, 3, 2, {1, 3}},
        {"two held, arrived in reverse", {{3, 2}, {2, 1}}, 4, 3, {1, 2}},
        {"held at the skipped SSN itself", {{2, 1}, {3, 2}}, 3, 2, {1, 2}},
        {"nothing held below the skip", {{3, 2}}, 2, 1, {2}},
    };
    for (const Case& c : cases) {
        SctpTestPair p;
        p.start("none", 131);
        ASSERT_TRUE(p.establish()) << c.name;
        while (p.exchange()) {
        }
        SctpAssoc* b = p.b();
        const u32 cum = b->cum_recv;
        for (const Arrival& m : c.arrivals) {
            std::string chunk = sctp_test_data(3, cum + m.offset, 1, m.ssn, "ssn " + std::to_string(m.ssn));
            sctp_test_recv(b, sctp_test_packet(b, b->own_tag, chunk, 0), p.now);
        }
        ASSERT_TRUE(p.side[1].got.empty()) << c.name;
        std::string forward =
            sctp_test_chunk(SCTP_CHUNK_FORWARD_TSN, 0,
                            sctp_test_u32(cum + c.skip_offset) + sctp_test_u16(1) + sctp_test_u16(c.skip_ssn));
        sctp_test_recv(b, sctp_test_packet(b, b->own_tag, forward, 0), p.now);
        std::vector<std::string> want, got;
        for (u16 ssn : c.delivered) want.push_back("ssn " + std::to_string(ssn));
        for (const SctpTestMessage& m : p.side[1].got) got.push_back(m.data);
        EXPECT_EQ(got, want) << c.name;
        EXPECT_EQ(b->held_count, 0u) << c.name;
        EXPECT_EQ(b->buffered, 0u) << c.name;
    }
}

// A reassembled message over the max message size is dropped and counted; an ordered one still
// takes its SSN, so the stream's later messages come through instead of waiting behind it.
TEST(NetSctpData, an_oversized_ordered_message_is_dropped_without_stalling_its_stream) {
    struct Piece {
        u32 offset;  // TSN past the cumulative one at the start
        u8 flags;    // DATA flags; B and E alone carry "ssn N", else 100 bytes of the oversized message
        u16 ssn;
    };
    struct Case {
        const char* name;
        std::vector<Piece> pieces;  // on stream 1, max message size 150
        std::vector<u16> delivered;
        u64 dropped;
    } cases[] = {
        {"in order", {{1, 3, 0}, {2, SCTP_DATA_B, 1}, {3, SCTP_DATA_E, 1}, {4, 3, 2}}, {0, 2}, 1},
        {"completed behind a gap", {{2, SCTP_DATA_B, 1}, {3, SCTP_DATA_E, 1}, {4, 3, 2}, {1, 3, 0}}, {0, 2}, 1},
        {"its first piece last", {{1, 3, 0}, {3, SCTP_DATA_E, 1}, {4, 3, 2}, {2, SCTP_DATA_B, 1}}, {0, 2}, 1},
        {"two in a row",
         {{1, SCTP_DATA_B, 0}, {2, SCTP_DATA_E, 0}, {3, SCTP_DATA_B, 1}, {4, SCTP_DATA_E, 1}, {5, 3, 2}},
         {2},
         2},
        {"unordered", {{1, SCTP_DATA_B | SCTP_DATA_U, 0}, {2, SCTP_DATA_E | SCTP_DATA_U, 0}, {3, 3, 0}}, {0}, 1},
    };
    for (const Case& c : cases) {
        SctpTestPair p;
        p.start("none", 141);
        ASSERT_TRUE(p.establish()) << c.name;
        while (p.exchange()) {
        }
        SctpAssoc* b = p.b();
        b->config.max_message_size = 150;
        const u32 cum = b->cum_recv;
        for (const Piece& s : c.pieces) {
            bool whole = (s.flags & 3) == 3;
            std::string payload = whole ? "ssn " + std::to_string(s.ssn) : std::string(100, 'x');
            std::string chunk = sctp_test_data(s.flags, cum + s.offset, 1, s.ssn, payload);
            sctp_test_recv(b, sctp_test_packet(b, b->own_tag, chunk, 0), p.now);
        }
        std::vector<std::string> want, got;
        for (u16 ssn : c.delivered) want.push_back("ssn " + std::to_string(ssn));
        for (const SctpTestMessage& m : p.side[1].got) got.push_back(m.data);
        EXPECT_EQ(got, want) << c.name;
        SctpStats stats;
        sctp_stats(b, &stats);
        EXPECT_EQ(stats.dropped, c.dropped) << c.name;
        EXPECT_EQ(b->held_count, 0u) << c.name;
        EXPECT_EQ(b->buffered, 0u) << c.name;
        EXPECT_EQ(b->state, (u32)SCTP_ESTABLISHED) << c.name;
    }
}

// More limited ordered messages lost at once, each on its own stream, than one FORWARD-TSN can list:
// the skip goes in steps that each list every stream they pass, so every stream takes its next
// message afterwards.
TEST(NetSctpData, a_skip_over_more_streams_than_one_forward_tsn_lists_reaches_every_stream) {
    const u16 lost_streams = 300;  // 300 pairs need 1208 bytes; the packet holds 1163
    SctpTestPair p;
    p.streams = lost_streams + 1;
    p.start("none", 151);
    ASSERT_TRUE(p.establish());
    while (p.exchange()) {
    }
    SctpAssoc* a = p.a();
    bool dropping = true;
    p.filter = [&](u32 from, const std::string& packet) {
        return from == 0 && dropping && !sctp_data_chunks(packet).empty();
    };
    for (u16 s = 1; s <= lost_streams; s++) ASSERT_TRUE(sctp_send(a, s, 53, "lost", 4, 0, 0));
    while (p.exchange()) {
    }
    ASSERT_EQ(a->ring_count, (u32)lost_streams);
    dropping = false;
    // Later messages that arrive report the lost ones missing, which abandons them all together.
    for (u32 i = 0; i < 4; i++) {
        ASSERT_TRUE(sctp_send(a, 0, 53, "later", 5, 0, -1));
        p.exchange();
        p.exchange();
    }
    SctpStats stats;
    sctp_stats(a, &stats);
    ASSERT_EQ(stats.messages_abandoned, (u64)lost_streams);
    for (u16 s = 1; s <= lost_streams; s++) ASSERT_TRUE(sctp_send(a, s, 53, "after", 5, 0, -1));
    EXPECT_TRUE(p.run_until([&] { return p.side[1].got.size() == 4u + lost_streams; }, 10000000));
    std::vector<u16> reached;
    for (const SctpTestMessage& m : p.side[1].got)
        if (m.data == "after") reached.push_back(m.stream);
    std::sort(reached.begin(), reached.end());
    std::vector<u16> want;
    for (u16 s = 1; s <= lost_streams; s++) want.push_back(s);
    EXPECT_EQ(reached, want);
    EXPECT_EQ(p.b()->held_count, 0u);
    EXPECT_EQ(p.b()->cum_recv, a->next_tsn - 1);
}

// A FORWARD-TSN goes out as soon as the skip moves. SACKs that crossed it on its way repeat it only
// once a smoothed round trip has passed since it left, not one FORWARD-TSN per SACK.
TEST(NetSctpData, a_forward_tsn_is_repeated_once_per_round_trip_not_for_every_sack) {
    SctpTestPair p;
    p.start("none", 161);
    ASSERT_TRUE(p.establish());
    while (p.exchange()) {
    }
    SctpAssoc* a = p.a();
    u8 buf[2048];
    ASSERT_TRUE(sctp_send(a, 17, 53, "lost", 4, 1, 0));
    ASSERT_GT(sctp_poll(a, buf, sizeof buf, p.now), 0u);  // sent, never delivered
    for (u32 i = 0; i < 3; i++) {
        p.now += 100;
        ASSERT_TRUE(sctp_send(a, 1, 53, "m", 1, 0, -1));
        ASSERT_GT(sctp_poll(a, buf, sizeof buf, p.now), 0u);
    }
    const u32 cum = a->cum_ack;
    // A SACK from the peer acknowledging the three later chunks by a gap block up to `end`.
    auto sack = [&](u16 end) { sctp_data_sack(a, cum, 2, end, p.now); };
    // The FORWARD-TSN chunks of what the association sends now.
    auto forward_tsns = [&] {
        std::vector<u32> skips;
        for (u32 n; (n = sctp_poll(a, buf, sizeof buf, p.now)) != 0;)
            for (u32 at = 12, len; at + 4 <= n && (len = load_be16(buf + at + 2)) >= 4; at += (len + 3) & ~3u)
                if (buf[at] == SCTP_CHUNK_FORWARD_TSN) skips.push_back(load_be32(buf + at + 4));
        return skips;
    };
    for (u16 end = 2; end <= 4; end++) {
        p.now += 10;
        sack(end);
    }
    SctpStats stats;
    sctp_stats(a, &stats);
    ASSERT_EQ(stats.messages_abandoned, 1u);
    EXPECT_EQ(forward_tsns(), std::vector<u32>{cum + 1});
    for (u32 i = 0; i < 5; i++) {
        sack(4);
        EXPECT_TRUE(forward_tsns().empty()) << "crossing SACK " << i;
    }
    p.now += a->cc.rtt.smoothed_rtt + 1;
    sack(4);
    EXPECT_EQ(forward_tsns(), std::vector<u32>{cum + 1});
    // The peer takes the skip: nothing more to tell it.
    p.now += a->cc.rtt.smoothed_rtt + 1;
    sctp_data_sack(a, cum + 4, 0, 0, p.now);
    EXPECT_TRUE(forward_tsns().empty());
    EXPECT_EQ(a->ring_count, 0u);
}

// Whole ordered messages held behind missing SSNs on several streams, in any arrival order, go up
// in SSN order per stream once the missing ones come, leaving nothing held. A second message the
// peer sent under an SSN already held goes with the first, not held for good.
TEST(NetSctpData, held_messages_go_up_in_order_on_each_stream_whatever_their_arrival) {
    struct SctpHeldArrival {
        u16 stream;
        u16 ssn;
    };
    struct SctpHeldOrderCase {
        const char* name;
        std::vector<SctpHeldArrival> arrivals;  // in arrival order, one TSN each
        std::map<u16, std::vector<u16>> delivered;
    } cases[] = {
        {"reversed on one stream", {{1, 4}, {1, 3}, {1, 2}, {1, 1}, {1, 0}}, {{1, {0, 1, 2, 3, 4}}}},
        {"two streams interleaved and reversed",
         {{1, 3}, {2, 3}, {1, 2}, {2, 2}, {2, 1}, {1, 1}, {2, 0}, {1, 0}},
         {{1, {0, 1, 2, 3}}, {2, {0, 1, 2, 3}}}},
        {"scattered", {{1, 2}, {1, 5}, {1, 1}, {1, 4}, {1, 3}, {1, 0}}, {{1, {0, 1, 2, 3, 4, 5}}}},
        {"a second message under a held SSN", {{1, 1}, {1, 1}, {1, 2}, {1, 0}}, {{1, {0, 1, 2}}}},
    };
    for (const SctpHeldOrderCase& c : cases) {
        SctpTestPair p;
        p.start("none", 171);
        ASSERT_TRUE(p.establish()) << c.name;
        while (p.exchange()) {
        }
        SctpAssoc* b = p.b();
        u32 tsn = b->cum_recv + 1;
        for (const SctpHeldArrival& m : c.arrivals) {
            std::string chunk = sctp_test_data(3, tsn++, m.stream, m.ssn, "ssn " + std::to_string(m.ssn));
            sctp_test_recv(b, sctp_test_packet(b, b->own_tag, chunk, 0), p.now);
        }
        std::map<u16, std::vector<u16>> got;
        for (const SctpTestMessage& m : p.side[1].got) got[m.stream].push_back((u16)std::stoi(m.data.substr(4)));
        EXPECT_EQ(got, c.delivered) << c.name;
        EXPECT_EQ(b->held_count, 0u) << c.name;
        EXPECT_EQ(b->buffered, 0u) << c.name;
    }
}

// A peer leaves messages behind a missing SSN, or the first piece of one, on a stream and then
// resets it: none of that goes up after the reset, in place of the new sequence's messages or
// joined to a piece that follows.
TEST(NetSctpData, what_a_reset_stream_held_is_let_go_with_the_old_sequence) {
    struct Case {
        const char* what;
        std::vector<std::pair<u8, u16>> before;  // flags and SSN of each DATA chunk before the reset
        bool last_piece_after;                   // a lone last piece opens the new sequence
    };
    const Case cases[] = {
        {"whole messages behind a missing SSN", {{3, 0}, {3, 2}, {3, 3}}, false},
        {"the first piece of a message", {{3, 0}, {SCTP_DATA_B, 1}}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SctpTestPair p;
        p.start("none", 73);
        ASSERT_TRUE(p.establish());
        SctpAssoc* b = p.b();
        u32 tsn = b->cum_recv + 1;
        for (const auto& [flags, ssn] : k.before) {
            std::string chunk = sctp_test_data(flags, tsn++, 1, ssn, "old" + std::to_string(ssn));
            sctp_test_recv(b, sctp_test_packet(b, b->own_tag, chunk, 0), p.now);
        }
        ASSERT_EQ(p.side[1].got.size(), 1u);
        std::string request = sctp_test_u16(13) + sctp_test_u16(18) + sctp_test_u32(b->peer_reconfig_seq) +
                              sctp_test_u32(0) + sctp_test_u32(tsn - 1) + sctp_test_u16(1);
        sctp_test_recv(b, sctp_test_packet(b, b->own_tag, sctp_test_chunk(SCTP_CHUNK_RECONFIG, 0, request), 0), p.now);
        ASSERT_EQ(p.side[1].resets, std::vector<u16>{1});
        std::string chunks = k.last_piece_after ? sctp_test_data(SCTP_DATA_E, tsn++, 1, 0, "tail") : "";
        for (u16 ssn = 0; ssn <= 3; ssn++) chunks += sctp_test_data(3, tsn++, 1, ssn, "new" + std::to_string(ssn));
        sctp_test_recv(b, sctp_test_packet(b, b->own_tag, chunks, 0), p.now);
        std::vector<std::string> got;
        for (const SctpTestMessage& m : p.side[1].got) got.push_back(m.data);
        EXPECT_EQ(got, (std::vector<std::string>{"old0", "new0", "new1", "new2", "new3"}));
        EXPECT_EQ(b->buffered, 0u);
        EXPECT_EQ(b->held_count, 0u);
    }
}
