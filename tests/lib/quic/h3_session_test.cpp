// The HTTP/3 session over a real QUIC connection: SETTINGS exchange, the peer's control and QPACK
// streams and their refusals, stream classification, request-stream framing, ends and resets.
// The misbehaving peer is a raw QUIC end whose stream bytes the test writes.
#include <gtest/gtest.h>

#include "h3_test_util.h"
#include "support/test_hex.h"

namespace {

struct H3RawStream {
    const char* hex;
    bool fin;
};

// A raw client opens the given unidirectional streams against a real server session.
void h3_session_run_uni(H3Link* link, const std::vector<H3RawStream>& streams) {
    link->c.real = false;
    link->up();
    for (const H3RawStream& r : streams) link->raw_stream(link->client, false, test_unhex(r.hex), r.fin);
    link->settle();
}

}  // namespace

TEST(H3Session, settings_exchange_between_two_sessions) {
    H3Link link;
    link.up();
    link.settle();
    const H3Session& cs = link.c.s;
    const H3Session& ss = link.sv.s;
    EXPECT_EQ(cs.error_code, 0u) << cs.error_text;
    EXPECT_EQ(ss.error_code, 0u) << ss.error_text;
    ASSERT_EQ(cs.settings_received, 1u);
    ASSERT_EQ(ss.settings_received, 1u);
    // The server offers extended CONNECT and WebTransport; the client only datagrams and the signal.
    EXPECT_EQ(cs.peer_connect_protocol, 1u);
    EXPECT_EQ(cs.peer_webtransport, 1u);
    EXPECT_EQ(cs.peer_h3_datagram, 1u);
    EXPECT_EQ(ss.peer_connect_protocol, 0u);
    EXPECT_EQ(ss.peer_webtransport, 1u);
    EXPECT_EQ(ss.peer_h3_datagram, 1u);
    EXPECT_EQ(ss.peer_max_field_section_size, 16384u);
    EXPECT_EQ(cs.peer_wt_initial_max_data, 0x400000u);
    EXPECT_EQ(cs.peer_wt_initial_max_streams_bidi, 16u);
    EXPECT_EQ(cs.peer_wt_initial_max_streams_uni, 64u);
    EXPECT_EQ(cs.local_control_id, 2u);
    EXPECT_EQ(ss.local_control_id, 3u);
    EXPECT_EQ(link.sv.result_of(2), (u32)H3_STREAM_CONTROL);
}

TEST(H3Session, peer_control_and_qpack_streams_are_policed) {
    const char* settings = "000400";  // control stream type, empty SETTINGS
    struct Row {
        std::vector<H3RawStream> streams;
        u64 code;
        const char* text;
    } rows[] = {
        {{{"00070108", false}}, 0x10a, "control stream must start with SETTINGS"},
        {{{"0004000400", false}}, 0x105, "frame not allowed on the control stream"},
        {{{"000400020100", false}}, 0x105, "HTTP/2 frame type"},
        {{{"000400000100", false}}, 0x105, "frame not allowed on the control stream"},
        {{{"00040406000600", false}}, 0x109, "repeated setting"},
        {{{"0004020000", false}}, 0x109, "HTTP/2 setting"},
        {{{"0004020802", false}}, 0x109, "ENABLE_CONNECT_PROTOCOL above 1"},
        {{{"0004023302", false}}, 0x109, "H3_DATAGRAM above 1"},
        {{{"0004020640", false}}, 0x106, "truncated SETTINGS"},
        {{{"0004010d", false}}, 0x106, "truncated SETTINGS"},
        {{{"000400070108070104", false}}, 0, ""},
        {{{"000400070104070108", false}}, 0x108, "GOAWAY id increased"},
        {{{"00040007020800", false}}, 0x106, "malformed GOAWAY"},
        {{{"0004000d01080d0104", false}}, 0x108, "MAX_PUSH_ID decreased"},
        {{{"000400030102", false}}, 0x108, "CANCEL_PUSH beyond MAX_PUSH_ID"},
        {{{"0004000d0104030102", false}}, 0, ""},
        {{{"000400", true}}, 0x104, "critical stream closed"},
        {{{settings, false}, {"00", false}}, 0x103, "second control stream"},
        {{{settings, false}, {"01", false}}, 0x103, "push stream"},
        {{{settings, false}, {"0220", false}}, 0, ""},
        {{{settings, false}, {"023fe11f", false}}, 0x201, "dynamic table capacity above our maximum"},
        {{{settings, false}, {"02c0", false}}, 0x201, "insert into a table of capacity 0"},
        {{{settings, false}, {"023fffffffffffffffffffff", false}}, 0x201, "malformed capacity"},
        {{{settings, false}, {"0344", false}}, 0, ""},
        {{{settings, false}, {"0381", false}}, 0x202, "acknowledgement for a table never used"},
        {{{settings, false}, {"037fffffffffffffffffffff", false}}, 0x202, "malformed stream cancellation"},
        {{{settings, false}, {"0220", false}, {"0220", false}}, 0x103, "second QPACK stream"},
        {{{settings, false}, {"0220", true}}, 0x104, "critical stream closed"},
        // A SETTINGS frame longer than the 16384 bytes we buffer.
        {{{"000480004001", false}}, 0x107, "frame too large to buffer"},
    };
    for (const Row& r : rows) {
        H3Link link;
        h3_session_run_uni(&link, r.streams);
        EXPECT_EQ(link.sv.s.error_code, r.code) << r.streams[0].hex << " " << link.sv.s.error_text;
        EXPECT_STREQ(link.sv.s.error_text, r.text) << r.streams[0].hex;
        if (r.code) {
            // The caller's close carries the code and the text to the peer.
            EXPECT_EQ(link.client->peer_error, r.code);
            EXPECT_EQ(std::string((const char*)link.client->peer_reason, link.client->peer_reason_len), r.text);
        }
    }
}

TEST(H3Session, reserved_frames_and_stream_types_are_skipped) {
    H3Link link;
    // A reserved frame type (0x21) of 3000 bytes after SETTINGS, and a reserved stream type.
    std::vector<u8> control = h3_test_cat({test_unhex("000400"), h3_test_frame(0x21, std::vector<u8>(3000, 0xAB))});
    link.c.real = false;
    link.up();
    link.raw_stream(link.client, false, control, false);
    u64 odd = link.raw_stream(link.client, false, test_unhex("21aabbcc"), false);
    link.settle();
    EXPECT_EQ(link.sv.s.error_code, 0u) << link.sv.s.error_text;
    EXPECT_EQ(link.sv.s.settings_received, 1u);
    EXPECT_EQ(link.sv.result_of(odd), 4u);
    EXPECT_TRUE(link.c.reset_with(odd, 0x103));
    EXPECT_TRUE(h3_is_reserved_id(0x21));
    EXPECT_TRUE(h3_is_reserved_id(0x21 + 0x1f * 1000));
    EXPECT_FALSE(h3_is_reserved_id(0x20));
    EXPECT_FALSE(h3_is_reserved_id(0x22));
}

TEST(H3Session, dropped_stream_bytes_arriving_later_are_not_a_new_stream) {
    // A reserved stream type, then more of that stream in a later packet: those bytes belong to
    // the dropped stream and must not be read as the type of another one.
    struct Row {
        const char* first;
        const char* later;
        bool fin;
    } rows[] = {
        {"21", "00", false},   // would be a second control stream
        {"21", "01", false},   // would be a push stream
        {"2102", "", true},    // would be an encoder stream closed at once
        {"402103", "", true},  // two-byte type, then what would be a decoder stream
    };
    for (const Row& r : rows) {
        H3Link link;
        link.c.real = false;
        link.up();
        link.raw_stream(link.client, false, test_unhex("000400"), false);
        link.settle();
        // The server reads the type before its STOP_SENDING can reach the client.
        u64 id = link.raw_stream(link.client, false, test_unhex(r.first), false);
        for (int i = 0; i < 64 && link.sv.result_of(id) == 99 && link.step(); i++) link.dispatch(link.server, &link.sv);
        std::vector<u8> later = test_unhex(r.later);
        ASSERT_EQ(quic_stream_write(link.client, id, later.data(), (u32)later.size(), r.fin), later.size());
        link.settle();
        EXPECT_EQ(link.sv.s.error_code, 0u) << r.first << " " << link.sv.s.error_text;
        EXPECT_EQ(quic_map_get(&link.sv.s.streams, id), nullptr) << r.first;
    }
}

TEST(H3Session, dropped_stream_is_read_to_its_end_and_its_reset_is_the_sessions) {
    struct Row {
        const char* hex;
        bool fin;
    } rows[] = {{"21aabbcc", true}, {"21", true}, {"21aabbcc", false}, {"4021", false}};
    for (const Row& r : rows) {
        H3Link link;
        link.c.real = false;
        link.up();
        link.raw_stream(link.client, false, test_unhex("000400"), false);
        link.settle();
        u64 id = link.raw_stream(link.client, false, test_unhex(r.hex), r.fin);
        for (int i = 0; i < 64 && link.sv.result_of(id) == 99 && link.step(); i++) link.dispatch(link.server, &link.sv);
        ASSERT_EQ(link.sv.result_of(id), 4u) << r.hex;
        if (r.fin) {
            // Read to its end, the stream closes and its credit goes back to the peer.
            EXPECT_EQ(quic_map_get(&link.server->streams, id), nullptr) << r.hex;
        } else {
            // The peer's answer to our STOP_SENDING is not left to the caller.
            EXPECT_EQ(h3_stream_reset(&link.sv.s, id), 1) << r.hex;
        }
        EXPECT_EQ(quic_map_get(&link.sv.s.streams, id), nullptr) << r.hex;
        EXPECT_EQ(link.sv.s.error_code, 0u) << r.hex;
    }
}

TEST(H3Session, client_refuses_what_only_a_server_may_not_send) {
    struct Row {
        bool bidi;
        const char* hex;
        u64 code;
        const char* text;
    } rows[] = {
        {true, "0100", 0x103, "server-initiated bidirectional stream"},
        {false, "01", 0x108, "push stream"},
        {false, "00040908013301ab60374201070105", 0x108, "GOAWAY not on a request stream"},
        {false, "00040908013301ab60374201070104", 0, ""},
        {false, "0004000d0104", 0x105, "frame not allowed on the control stream"},
        {false, "000400030100", 0x108, "CANCEL_PUSH for a push never allowed"},
    };
    for (const Row& r : rows) {
        H3Link link;
        link.sv.real = false;
        link.up();
        link.raw_stream(link.server, r.bidi, test_unhex(r.hex), false);
        link.settle();
        EXPECT_EQ(link.c.s.error_code, r.code) << r.hex << " " << link.c.s.error_text;
        EXPECT_STREQ(link.c.s.error_text, r.text) << r.hex;
    }
}

TEST(H3Session, request_stream_framing_is_checked) {
    std::vector<u8> get = h3_test_headers({h3_test_field(":method", "GET"), h3_test_field(":scheme", "https"),
                                           h3_test_field(":authority", "localhost"), h3_test_field(":path", "/")});
    std::vector<u8> trailers = h3_test_headers({h3_test_field("x-checksum", "1")});
    struct Row {
        std::vector<u8> bytes;
        bool fin;
        u64 code;
        const char* text;
        u64 stream_code;  // expected abort of the request stream (0: none)
    } rows[] = {
        {std::vector<u8>(get.begin(), get.begin() + 3), true, 0x106, "stream ended inside a frame", 0},
        {h3_test_frame(0x00, {1, 2}), false, 0x105, "DATA before HEADERS", 0},
        {h3_test_cat({get, trailers, h3_test_frame(0x00, {1})}), false, 0x105, "DATA after trailers", 0},
        {h3_test_cat({get, trailers, trailers}), false, 0x105, "HEADERS after trailers", 0},
        {h3_test_cat({get, h3_test_frame(0x04, {})}), false, 0x105, "frame not allowed on a request stream", 0},
        {h3_test_cat({get, h3_test_frame(0x41, {})}), false, 0x106, "WT_STREAM after the start of a stream", 0},
        {h3_test_cat({get, h3_test_frame(0x05, {0})}), false, 0x105, "frame not allowed on a request stream", 0},
        {h3_test_frame(0x01, {0x01, 0x00}), false, 0x200, "QPACK decompression failed", 0},
        {h3_test_frame(0x01, std::vector<u8>(16385, 0)), false, 0, "", 0x107},
        {h3_test_frame(0x21, {1, 2, 3}), true, 0, "", 0x10d},
    };
    for (const Row& r : rows) {
        H3Link link;
        link.c.real = false;
        link.up();
        link.raw_stream(link.client, false, test_unhex("000400"), false);
        u64 id = link.raw_stream(link.client, true, r.bytes, r.fin);
        link.settle();
        EXPECT_EQ(link.sv.s.error_code, r.code) << r.text << " / " << link.sv.s.error_text;
        EXPECT_STREQ(link.sv.s.error_text, r.text);
        if (r.stream_code) {
            EXPECT_TRUE(link.c.reset_with(id, r.stream_code)) << r.stream_code;
            EXPECT_EQ(link.client->state, (i32)QUIC_CONN_OPEN);
        }
    }
}

TEST(H3Session, failed_request_stream_is_read_to_its_end) {
    // The whole stream is in before the server refuses it, so no reset will end it for us.
    std::vector<u8> bad = h3_test_headers({h3_test_field(":method", "GET"), h3_test_field(":scheme", "https"),
                                           h3_test_field(":authority", "localhost"), h3_test_field(":path", "/"),
                                           h3_test_field("Accept", "x")});
    struct Row {
        std::vector<u8> bytes;
        u64 stream_code;
    } rows[] = {
        {h3_test_cat({bad, h3_test_frame(0x21, std::vector<u8>(5000, 0))}), 0x10e},
        {h3_test_frame(0x01, std::vector<u8>(16385, 0)), 0x107},
    };
    for (const Row& r : rows) {
        H3Link link;
        link.c.real = false;
        link.up();
        link.raw_stream(link.client, false, test_unhex("000400"), false);
        u64 id = link.raw_stream(link.client, true, r.bytes, true);
        link.settle();
        EXPECT_EQ(link.sv.s.error_code, 0u) << link.sv.s.error_text;
        EXPECT_TRUE(link.c.reset_with(id, r.stream_code)) << r.stream_code;
        // Read to its end, the stream closes and its credit goes back to the peer.
        EXPECT_EQ(quic_map_get(&link.server->streams, id), nullptr) << r.stream_code;
        EXPECT_EQ(quic_map_get(&link.sv.s.streams, id), nullptr) << r.stream_code;
    }
}

TEST(H3Session, critical_stream_reset_is_a_connection_error) {
    H3Link link;
    link.c.real = false;
    link.up();
    link.raw_stream(link.client, false, test_unhex("000400"), false);
    u64 decoder = link.raw_stream(link.client, false, test_unhex("03"), false);
    link.settle();
    ASSERT_EQ(link.sv.s.error_code, 0u);
    quic_stream_reset(link.client, decoder, 0x100);
    link.settle();
    EXPECT_EQ(link.sv.s.error_code, 0x104u);
    EXPECT_STREQ(link.sv.s.error_text, "critical stream reset");
}

TEST(H3Session, frame_headers_measure_and_send_whole) {
    struct Row {
        u64 length;
        u32 bytes;
    } rows[] = {{0, 2}, {63, 2}, {64, 3}, {16383, 3}, {16384, 5}, {(1ull << 62) - 1, 9}, {1ull << 62, 1}};
    for (const Row& r : rows) {
        u8 buf[16];
        EXPECT_EQ(h3_data_frame_header(r.length, nullptr), r.bytes);
        EXPECT_EQ(h3_data_frame_header(r.length, buf), r.bytes);
        EXPECT_EQ(buf[0], 0);
    }
}
