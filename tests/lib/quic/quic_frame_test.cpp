// Wire pieces without a connection: packet-number expansion, packet headers, every frame type
// written and parsed back, the refusals of malformed frames, and the Retry integrity tag.
#include "lib/quic/quic_frame.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "support/test_hex.h"

namespace {

// Checks frame and packet-header coding on bare byte strings, with no connection or keys involved.
// Well-formed frames are built as QuicFrame values, written by frame_bytes and read back by
// frame_parse_all, then cut at each length to see the parser refuse them. Malformed frames,
// headers and packet numbers come from tables of literals with the expected result beside them.
// Parsed frames point at their payload instead of holding it, so the byte vectors have to stay
// alive while a result is examined.
std::vector<u8> frame_bytes(const QuicFrame& f) {
    std::vector<u8> out(256);
    QuicWriter w;
    quic_wr_init(&w, out.data(), (u32)out.size());
    quic_frame_write(&w, &f);
    EXPECT_EQ(w.error, 0u);
    out.resize(quic_wr_offset(&w, out.data()));
    return out;
}

// 99 marks bytes left over after a successful parse, so a frame that reads back too short fails
// the same zero check as a parse error.
u32 frame_parse_all(const std::vector<u8>& bytes, QuicFrame* f) {
    QuicReader r = quic_rd_init(bytes.data(), (u32)bytes.size());
    u32 err = quic_frame_parse(&r, f);
    if (!err && quic_rd_remaining(&r)) return 99;  // the frame must end where it was written
    return err;
}

}  // namespace

TEST(QuicFrame, packet_number_decode_table) {
    // The result is the number nearest to largest + 1 that ends in the truncated bits. With
    // largest 0x100 and the byte 0xff, 0x1ff lies more than half a window (0x80) above 0x101, so
    // 0xff is chosen. With largest 5, 0x80 is within 128 of 6 and stays. Near 2^62 the closer
    // candidate would be 2^62 itself, which is no valid packet number, so the lower one is kept.
    struct Row {
        u64 largest, truncated;
        u32 len;
        u64 want;
    } rows[] = {
        {0xa82f30ea, 0x9b32, 2, 0xa82f9b32},  // the published example
        {0, 1, 1, 1},
        {0xff, 0x00, 1, 0x100},                           // wraps forward
        {0x100, 0xff, 1, 0xff},                           // a little behind
        {0xffff, 0x0000, 2, 0x10000},                     // next window
        {(1ull << 62) - 2, 0x00, 1, (1ull << 62) - 256},  // no window past 2^62
        {5, 0x80, 1, 0x80},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(quic_pn_decode(r.largest, r.truncated, r.len), r.want) << std::hex << r.largest;
    }
}

TEST(QuicFrame, every_frame_type_round_trips) {
    static const u8 data[] = "payload-bytes";
    static const u8 ack_pairs[] = {0x01, 0x02};  // gap 1, length 2 below a first range
    std::vector<QuicFrame> frames;
    // Slots a frame type does not use are given as 0, which lets the loop below compare all four
    // for each type.
    auto add = [&](u64 type, u64 a, u64 b, u64 c, u64 d, const u8* p, u32 n) {
        QuicFrame f = {};
        f.type = type;
        f.v[0] = a, f.v[1] = b, f.v[2] = c, f.v[3] = d;
        f.data = p;
        f.len = n;
        frames.push_back(f);
    };
    add(QUIC_FRAME_PADDING, 7, 0, 0, 0, nullptr, 0);
    add(QUIC_FRAME_PING, 0, 0, 0, 0, nullptr, 0);
    // The slots hold largest 100, delay 25, one further range and first range 3, so 97 to 100 are
    // acknowledged. Gap 1 puts the next range's top at 97 - 1 - 2 = 94, and length 2 takes it down
    // to 92. The pairs stay encoded in data.
    add(QUIC_FRAME_ACK, 100, 25, 1, 3, ack_pairs, 2);
    // A first range equal to the largest reaches packet 0, the lowest it may go.
    add(QUIC_FRAME_ACK_ECN, 100, 25, 0, 100, nullptr, 0);
    add(QUIC_FRAME_RESET_STREAM, 4, 7, 1000, 0, nullptr, 0);
    add(QUIC_FRAME_STOP_SENDING, 8, 9, 0, 0, nullptr, 0);
    add(QUIC_FRAME_CRYPTO, 70000, 0, 0, 0, data, 13);
    add(QUIC_FRAME_NEW_TOKEN, 0, 0, 0, 0, data, 5);
    // In STREAM types bit 4 means an offset is present, bit 2 a length and bit 1 the end of the
    // stream. Without bit 4 the offset cannot travel, so it must be 0 to compare equal.
    for (u64 t = 0x08; t <= 0x0f; t++) add(t, 12, (t & 4) ? 99999 : 0, 0, 0, data, 13);
    add(QUIC_FRAME_MAX_DATA, 1ull << 40, 0, 0, 0, nullptr, 0);
    add(QUIC_FRAME_MAX_STREAM_DATA, 4, 5000, 0, 0, nullptr, 0);
    // 2^60 is the highest stream count allowed; the malformed table tries one more.
    add(QUIC_FRAME_MAX_STREAMS_BIDI, 1ull << 60, 0, 0, 0, nullptr, 0);
    add(QUIC_FRAME_MAX_STREAMS_UNI, 3, 0, 0, 0, nullptr, 0);
    add(QUIC_FRAME_DATA_BLOCKED, 77, 0, 0, 0, nullptr, 0);
    add(QUIC_FRAME_STREAM_DATA_BLOCKED, 4, 77, 0, 0, nullptr, 0);
    add(QUIC_FRAME_STREAMS_BLOCKED_BIDI, 6, 0, 0, 0, nullptr, 0);
    add(QUIC_FRAME_STREAMS_BLOCKED_UNI, 6, 0, 0, 0, nullptr, 0);
    add(QUIC_FRAME_NEW_CONNECTION_ID, 5, 2, 0, 0, nullptr, 0);
    add(QUIC_FRAME_RETIRE_CONNECTION_ID, 3, 0, 0, 0, nullptr, 0);
    add(QUIC_FRAME_PATH_CHALLENGE, 0, 0, 0, 0, data, 8);
    add(QUIC_FRAME_PATH_RESPONSE, 0, 0, 0, 0, data, 8);
    add(QUIC_FRAME_CONNECTION_CLOSE, 0x10a, 0x06, 0, 0, data, 4);
    add(QUIC_FRAME_CONNECTION_CLOSE_APP, 42, 0, 0, 0, data, 0);
    add(QUIC_FRAME_HANDSHAKE_DONE, 0, 0, 0, 0, nullptr, 0);
    add(QUIC_FRAME_IMMEDIATE_ACK, 0, 0, 0, 0, nullptr, 0);
    add(QUIC_FRAME_DATAGRAM, 0, 0, 0, 0, data, 13);
    add(QUIC_FRAME_DATAGRAM_LEN, 0, 0, 0, 0, data, 3);
    add(QUIC_FRAME_ACK_FREQUENCY, 1, 10, 25000, 2, nullptr, 0);
    add(QUIC_FRAME_TIMESTAMP, 123456, 0, 0, 0, nullptr, 0);
    for (QuicFrame& f : frames) {
        // The id and reset token have no parameter in add, so they are filled in here.
        if (f.type == QUIC_FRAME_NEW_CONNECTION_ID) {
            u8 id[4] = {1, 2, 3, 4};
            quic_cid_set(&f.cid, id, 4);
            memset(f.token, 0x5A, 16);
        }
        std::vector<u8> bytes = frame_bytes(f);
        // Given no starting values, so the comparisons below also require the parser to set the
        // fields this type does not carry.
        QuicFrame back;
        ASSERT_EQ(frame_parse_all(bytes, &back), 0u) << std::hex << f.type;
        EXPECT_EQ(back.type, f.type);
        for (u32 i = 0; i < 4; i++) EXPECT_EQ(back.v[i], f.v[i]) << std::hex << f.type << " v" << i;
        ASSERT_EQ(back.len, f.len) << std::hex << f.type;
        if (f.len) {
            EXPECT_EQ(memcmp(back.data, f.data, f.len), 0) << std::hex << f.type;
        }
        EXPECT_EQ(back.fin, (u32)((f.type >= 8 && f.type <= 0x0f) ? (f.type & 1) : 0));
        EXPECT_EQ(memcmp(&back.cid, &f.cid, sizeof f.cid), 0);
        EXPECT_EQ(memcmp(back.token, f.token, 16), 0);
        // Every proper prefix is refused (a frame of its own kind ends where the packet ends
        // only for PADDING, DATAGRAM 0x30 and STREAM without a length).
        bool open_ended = f.type == QUIC_FRAME_PADDING || f.type == QUIC_FRAME_DATAGRAM ||
                          (f.type >= 8 && f.type <= 0x0f && !(f.type & 2));
        // The cut starts at 0, so an empty input must be an encoding error as well.
        for (size_t cut = 0; cut < bytes.size() && !open_ended; cut++) {
            std::vector<u8> part(bytes.begin(), bytes.begin() + cut);
            QuicFrame x;
            QuicReader r = quic_rd_init(part.data(), (u32)part.size());
            EXPECT_EQ(quic_frame_parse(&r, &x), (u32)QUIC_ERR_FRAME_ENCODING) << std::hex << f.type << " cut " << cut;
        }
    }
}

TEST(QuicFrame, malformed_frames_are_frame_encoding_errors) {
    // The ACK rows show the range arithmetic: with largest 5, a first range of 6 would start below
    // 0, and a first range of 5 already ends at 0, so no gap can follow. In the row with a count
    // of 2, the bytes end after the first gap. A prefix that announces more bytes than follow, as
    // in 40 or the timestamp's last byte, is the same error as a bad value.
    struct Row {
        const char* name;
        const char* hex;
    } rows[] = {
        {"unknown type", "21"},
        {"ack first range above largest", "020500000600"},
        {"ack gap below zero", "02050001050300"},
        {"ack range count beyond the bytes", "020500020100"},
        {"crypto past 2^62", "06bfffffffffffffff0201ab"},
        {"crypto length beyond the packet", "06000a0102"},
        {"empty new token", "0700"},
        {"stream offset plus length past 2^62", "0e00bfffffffffffffff02abcd"},
        {"max streams above 2^60", "12d000000000000001"},
        {"streams blocked above 2^60", "17d000000000000001"},
        {"new id retire above sequence", "180102"},
        {"new id of length 0", "18010000"},
        {"new id of length 21", "18010015"},
        {"path challenge short", "1a01020304"},
        {"close reason beyond the packet", "1c010605ab"},
        {"datagram length beyond the packet", "3105abcd"},
        {"truncated varint type", "40"},
        {"truncated timestamp", "42f540"},
    };
    for (const Row& r : rows) {
        std::vector<u8> b = test_unhex(r.hex);
        QuicFrame f;
        QuicReader rd = quic_rd_init(b.data(), (u32)b.size());
        EXPECT_EQ(quic_frame_parse(&rd, &f), (u32)QUIC_ERR_FRAME_ENCODING) << r.name;
    }
}

TEST(QuicFrame, classifiers) {
    // Ack-eliciting is 0 for PADDING, ACK, both closes and TIMESTAMP. The transport close may
    // appear in handshake packets but the application close may not, so an endpoint closing early
    // has to use the former.
    struct Row {
        u64 type;
        int eliciting, in_handshake, probing;
    } rows[] = {
        {QUIC_FRAME_PADDING, 0, 1, 1},
        {QUIC_FRAME_PING, 1, 1, 0},
        {QUIC_FRAME_ACK, 0, 1, 0},
        {QUIC_FRAME_CRYPTO, 1, 1, 0},
        {QUIC_FRAME_CONNECTION_CLOSE, 0, 1, 0},
        {QUIC_FRAME_CONNECTION_CLOSE_APP, 0, 0, 0},
        {QUIC_FRAME_STREAM, 1, 0, 0},
        {QUIC_FRAME_NEW_CONNECTION_ID, 1, 0, 1},
        {QUIC_FRAME_PATH_CHALLENGE, 1, 0, 1},
        {QUIC_FRAME_HANDSHAKE_DONE, 1, 0, 0},
        {QUIC_FRAME_TIMESTAMP, 0, 0, 0},
        {QUIC_FRAME_DATAGRAM, 1, 0, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(quic_frame_ack_eliciting(r.type), r.eliciting) << r.type;
        EXPECT_EQ(quic_frame_allowed(r.type, QUIC_PKT_INITIAL), r.in_handshake) << r.type;
        // Initial and Handshake packets share one expected column, while 1-RTT must accept each
        // row's type.
        EXPECT_EQ(quic_frame_allowed(r.type, QUIC_PKT_HANDSHAKE), r.in_handshake) << r.type;
        EXPECT_EQ(quic_frame_allowed(r.type, QUIC_PKT_1RTT), 1) << r.type;
        EXPECT_EQ(quic_frame_probing(r.type), r.probing) << r.type;
    }
}

TEST(QuicFrame, retry_integrity_tag_of_the_published_example) {
    std::vector<u8> retry = test_unhex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
    std::vector<u8> odcid = test_unhex("8394c8f03e515708");
    QuicCid cid;
    quic_cid_set(&cid, odcid.data(), (u32)odcid.size());
    u8 tag[16];
    // The last 16 bytes are the tag itself and are left out of its input. The client's original
    // destination id goes in separately, because the Retry packet does not contain it.
    quic_retry_tag(&cid, retry.data(), (u32)retry.size() - 16, tag);
    EXPECT_EQ(test_hex(tag, 16), "04a265ba2eff4d829058fb3f0f2496ba");
    QuicPacketHeader h;
    ASSERT_EQ(quic_packet_parse(retry.data(), (u32)retry.size(), 8, &h), 1);
    EXPECT_EQ(h.type, (u32)QUIC_PKT_RETRY);
    EXPECT_EQ(std::string((const char*)h.token, h.token_len), "token");
    EXPECT_EQ(h.scid.len, 8u);
}

TEST(QuicFrame, header_parse_table) {
    // pn_offset is where the packet number starts, and length is where this packet ends in the
    // datagram, header included. In the first row 1 + 4 + 1 + 4 + 1 + 1 + 1 = 13, and the five
    // bytes of its Length field end it at 18. The Handshake row ends at 16 of 17 bytes, leaving
    // the last for the next packet. Short headers carry no length, so they run to the end of the
    // datagram and need local_cid_len to find the packet number.
    struct Row {
        const char* name;
        const char* hex;
        u32 local_cid_len;
        int ok;
        u32 type, pn_offset, length;
    } rows[] = {
        {"initial",
         "c3000000010401020304000005"
         "0000000000",
         8, 1, QUIC_PKT_INITIAL, 13, 18},
        {"handshake with trailing packet",
         "e30000000104010203040004"
         "aaaaaaaa"
         "ff",
         8, 1, QUIC_PKT_HANDSHAKE, 12, 16},
        {"length of 3 is too short", "e3000000010401020304000003aaaaaa", 8, 0, 0, 0, 0},
        {"length past the datagram", "e3000000010401020304000aaaaa", 8, 0, 0, 0, 0},
        {"fixed bit clear",
         "83000000010401020304000005"
         "0000000000",
         8, 0, 0, 0, 0},
        {"id of 21 bytes",
         "c30000000115"
         "000102030405060708090a0b0c0d0e0f1011121314"
         "0000",
         8, 0, 0, 0, 0},
        {"token past the end", "c300000001000005aa", 8, 0, 0, 0, 0},
        {"short header",
         "41"
         "0102030405060708"
         "aabbcc",
         8, 1, QUIC_PKT_1RTT, 9, 12},
        {"short header without its id", "410102", 8, 0, 0, 0, 0},
        {"short header fixed bit clear",
         "01"
         "0102030405060708"
         "aa",
         8, 0, 0, 0, 0},
        {"version negotiation",
         "8000000000"
         "0401020304"
         "00"
         "00000001",
         8, 1, QUIC_PKT_VERSION_NEG, 0, 15},
        {"other version",
         "c0aabbccdd"
         "00"
         "00"
         "0102",
         8, 1, QUIC_PKT_INITIAL, 0, 9},
        {"five bytes", "c000000001", 8, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        std::vector<u8> b = test_unhex(r.hex);
        QuicPacketHeader h;
        // Version negotiation and unknown versions parse successfully with pn_offset 0 and the
        // whole datagram as length. A caller has to look at the version before relying on the type
        // or offset, since an unknown version is still reported as Initial here.
        int ok = quic_packet_parse(b.data(), (u32)b.size(), r.local_cid_len, &h);
        ASSERT_EQ(ok, r.ok) << r.name;
        // After a refusal the header's fields are not compared, so these rows leave them as zeros.
        if (!ok) continue;
        EXPECT_EQ(h.type, r.type) << r.name;
        EXPECT_EQ(h.pn_offset, r.pn_offset) << r.name;
        EXPECT_EQ(h.length, r.length) << r.name;
    }
}
