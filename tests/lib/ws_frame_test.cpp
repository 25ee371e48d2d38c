// Tests of the WebSocket frame codec and accept value.
#include "lib/ws_frame.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/data/fuzz_mutate.h"
#include "support/test_hex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(WsFrame, accept_key_of_the_rfc6455_sample) {
    char out[29];
    const char* key = "dGhlIHNhbXBsZSBub25jZQ==";
    EXPECT_EQ(ws_accept_key(key, (i32)strlen(key), out), 28u);
    EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The frames of RFC 6455 section 5.7, written and parsed.
TEST(WsFrame, rfc6455_examples_write_and_parse) {
    const u8 mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    struct Case {
        u32 fin;
        i32 opcode;
        bool masked;
        const char* payload;
        const char* wire;
    };
    const Case cases[] = {
        {1, WS_OPCODE_TEXT, false, "Hello", "810548656c6c6f"},
        {1, WS_OPCODE_TEXT, true, "Hello", "818537fa213d7f9f4d5158"},
        {0, WS_OPCODE_TEXT, false, "Hel", "010348656c"},
        {1, WS_OPCODE_CONTINUATION, false, "lo", "80026c6f"},
        {1, WS_OPCODE_PING, false, "Hello", "890548656c6c6f"},
        {1, WS_OPCODE_PONG, true, "Hello", "8a8537fa213d7f9f4d5158"},
    };
    for (const Case& c : cases) {
        u8 buf[64];
        u64 n = ws_frame_write(buf, c.fin, c.opcode, c.masked ? mask : nullptr, c.payload, strlen(c.payload));
        EXPECT_EQ(test_hex(buf, n), c.wire);
        WsFrame f;
        ASSERT_EQ(ws_frame_parse(buf, n, &f), n);
        EXPECT_EQ(f.fin, c.fin);
        EXPECT_EQ(f.opcode, (u32)c.opcode);
        EXPECT_EQ(f.masked, c.masked ? 1u : 0u);
        EXPECT_EQ(std::string((const char*)f.payload, f.length), c.payload);
        // Every strict prefix asks for more bytes.
        for (u64 k = 0; k < n; k++) {
            std::vector<u8> copy = test_unhex(c.wire);
            EXPECT_EQ(ws_frame_parse(copy.data(), k, &f), 0u) << c.wire << " cut at " << k;
        }
    }
}

TEST(WsFrame, extended_lengths_use_the_shortest_form) {
    struct Case {
        u64 length;
        const char* header;
    };
    const Case cases[] = {
        {125, "827d"}, {126, "827e007e"}, {256, "827e0100"}, {65535, "827effff"}, {65536, "827f0000000000010000"}};
    for (const Case& c : cases) {
        std::vector<u8> payload(c.length, 0x5A), buf(c.length + WS_FRAME_MAX_HEADER);
        u64 n = ws_frame_write(buf.data(), 1, WS_OPCODE_BINARY, nullptr, payload.data(), c.length);
        u64 header = strlen(c.header) / 2;
        EXPECT_EQ(n, header + c.length);
        EXPECT_EQ(test_hex(buf.data(), header), c.header);
        WsFrame f;
        EXPECT_EQ(ws_frame_parse(buf.data(), n, &f), n);
        EXPECT_EQ(f.length, c.length);
    }
}

TEST(WsFrame, protocol_errors) {
    const char* bad[] = {
        "c100",                  // RSV1 set
        "817e0010",              // 16-bit length below 126
        "897e007e",              // ping with an extended length
        "0900",                  // ping without FIN
        "827f000000000000ffff",  // 64-bit length below 65536
        "827f8000000000010000",  // 64-bit length with the top bit set
    };
    for (const char* hex : bad) {
        std::vector<u8> b = test_unhex(hex);
        WsFrame f;
        EXPECT_EQ(ws_frame_parse(b.data(), b.size(), &f), WS_FRAME_ERROR) << hex;
    }
    std::vector<u8> short_payload = test_unhex("8105414243");
    WsFrame f;
    EXPECT_EQ(ws_frame_parse(short_payload.data(), short_payload.size(), &f), 0u);
}

TEST(WsFrame, masked_frame_is_unmasked_in_place) {
    std::vector<u8> b = test_unhex("818537fa213d7f9f4d5158");
    WsFrame f;
    ASSERT_EQ(ws_frame_parse(b.data(), b.size(), &f), b.size());
    EXPECT_EQ(std::string((const char*)b.data() + 6, 5), "Hello");
    ASSERT_EQ(ws_frame_parse(b.data(), b.size(), &f), b.size());
    EXPECT_NE(std::string((const char*)f.payload, 5), "Hello") << "a second parse masks again";
}

// The header reads alone while its payload is still to come, so a reader can judge the declared
// length before waiting for it; a cut header still asks for more and a bad one is still refused.
TEST(WsFrame, header_reads_before_its_payload_arrives) {
    struct Case {
        const char* wire;
        u64 header;
        u64 length;
        u32 opcode;
        u32 masked;
    };
    const Case cases[] = {
        {"827f4000000000000000", 10, 1ull << 62, WS_OPCODE_BINARY, 0},  // 2^62 bytes declared, none sent
        {"827f7fffffffffffffff", 10, 0x7fffffffffffffffull, WS_OPCODE_BINARY, 0},
        {"01fe0100aabbccdd", 8, 256, WS_OPCODE_TEXT, 1},
        {"8105", 2, 5, WS_OPCODE_TEXT, 0},
        {"8900", 2, 0, WS_OPCODE_PING, 0},
    };
    for (const Case& c : cases) {
        std::vector<u8> b = test_unhex(c.wire);
        WsFrame f = {};
        ASSERT_EQ(ws_frame_parse_header(b.data(), b.size(), &f), c.header) << c.wire;
        EXPECT_EQ(f.length, c.length) << c.wire;
        EXPECT_EQ(f.opcode, c.opcode) << c.wire;
        EXPECT_EQ(f.masked, c.masked) << c.wire;
        EXPECT_EQ(f.payload, nullptr) << c.wire;
        for (u64 k = 0; k < c.header; k++) {
            EXPECT_EQ(ws_frame_parse_header(b.data(), k, &f), 0u) << c.wire << " cut at " << k;
        }
        if (c.length) {
            EXPECT_EQ(ws_frame_parse(b.data(), b.size(), &f), 0u) << c.wire << ": the payload is still to come";
        }
    }
    std::vector<u8> bad = test_unhex("827f8000000000010000");
    WsFrame f;
    EXPECT_EQ(ws_frame_parse_header(bad.data(), bad.size(), &f), WS_FRAME_ERROR);
}

// Drives the frame reader's fuzz entry (ws_frame_fuzz.cpp) from frames of every length form,
// among them the header declaring 2^62 bytes that once kept the client waiting for its payload.
TEST(WsFrame, seeded_mutations_of_frames) {
    const char* seeds[] = {
        "827f4000000000000000", "818537fa213d7f9f4d5158", "010348656c", "827e007e", "8900", "88020000"};
    const char alphabet[] = "\x00\x01\x02\x08\x09\x0a\x7e\x7f\x80\x81\x82\x88\xfe\xff";
    Pcg32 g;
    pcg32_seed(&g, 0x5f3a9e1u, 11);
    for (const char* hex : seeds) {
        std::vector<u8> bytes = test_unhex(hex);
        std::string seed(bytes.begin(), bytes.end()), s = seed;
        for (u32 i = 0; i <= 3000; i++) {
            LLVMFuzzerTestOneInput((const uint8_t*)s.data(), s.size());
            if (pcg32_range_u32(&g, 0, 64) == 0) s = seed;
            fuzz_mutate(&s, &g, alphabet, sizeof alphabet - 1, 4096);
        }
    }
}
