// Transport parameters encoded and parsed back, the receipt checks (duplicates, server-only ids,
// out-of-range values, missing ids), and address-validation tokens (seal, open, age, address).
#include "lib/quic/quic_params.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "support/test_hex.h"

namespace {

// Sets values that differ from the defaults, so a parameter lost in encoding shows up in the
// comparison. They must also pass the parser's own checks: the 1000 us min ack delay lies below
// the 40 ms max, and the source id isn't empty, as the preferred address requires.
QuicTransportParams params_full() {
    QuicTransportParams p;
    quic_params_default(&p);
    const u8 a[4] = {1, 2, 3, 4}, b[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    quic_cid_set(&p.original_dcid, b, 8);
    p.has_original_dcid = 1;
    quic_cid_set(&p.initial_scid, a, 4);
    p.has_initial_scid = 1;
    quic_cid_set(&p.retry_scid, a, 3);
    p.has_retry_scid = 1;
    memset(p.reset_token, 0x77, 16);
    p.has_reset_token = 1;
    p.max_idle_timeout = 30000;
    p.max_udp_payload_size = 1452;
    p.initial_max_data = 1 << 24;
    p.initial_max_stream_data_bidi_local = 1 << 20;
    p.initial_max_stream_data_bidi_remote = 1 << 19;
    p.initial_max_stream_data_uni = 1 << 18;
    p.initial_max_streams_bidi = 128;
    p.initial_max_streams_uni = 100;
    p.ack_delay_exponent = 5;
    p.max_ack_delay = 40;
    p.active_connection_id_limit = 8;
    p.max_datagram_frame_size = 65535;
    p.min_ack_delay = 1000;
    p.has_min_ack_delay = 1;
    p.enable_timestamp = 3;
    p.disable_active_migration = 1;
    p.has_preferred_address = 1;
    memcpy(p.pref_v4_addr, a, 4);
    p.pref_v4_port = 4433;
    p.pref_v6_port = 4434;
    p.pref_v6_addr[15] = 1;
    quic_cid_set(&p.pref_cid, b, 8);
    memset(p.pref_reset_token, 0x66, 16);
    return p;
}

// One parameter (id, value bytes) after a valid initial_source_connection_id.
std::vector<u8> params_with(u64 id, const std::vector<u8>& value, int twice = 0) {
    // Id 0x0f, length 1, value 0xAA. With this in front, a refusal in the table can't come from a
    // missing source id.
    std::vector<u8> out = {0x0f, 0x01, 0xAA};
    for (int i = 0; i <= twice; i++) {
        // Holds just the id and the length, two varints of at most 8 bytes each; the value is
        // appended directly.
        u8 buf[16];
        QuicWriter w;
        quic_wr_init(&w, buf, sizeof buf);
        quic_wr_varint(&w, id);
        quic_wr_varint(&w, value.size());
        out.insert(out.end(), buf, buf + quic_wr_offset(&w, buf));
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

// Builds 10.0.0.last, so a test can vary host and port separately.
OsNetAddress params_addr(u8 last, u16 port) {
    OsNetAddress a = {};
    a.family = OS_NET_FAMILY_IPV4;
    a.port = port;
    a.address[0] = 10;
    a.address[3] = last;
    return a;
}

}  // namespace

TEST(QuicParams, every_parameter_round_trips) {
    QuicTransportParams p = params_full();
    u8 buf[QUIC_PARAMS_MAX];
    // The 1 asks for a server's block, and the 1 given to the parser below says that a client
    // reads it. The two flags name opposite ends of the same direction.
    u32 n = quic_params_encode(&p, 1, buf, sizeof buf);
    ASSERT_GT(n, 0u);
    QuicTransportParams back;
    ASSERT_EQ(quic_params_parse(buf, n, 1, &back), 1);
    // Compares the whole struct, so a field added to the parameters but not to the encoder or
    // parser fails here once params_full sets it.
    EXPECT_EQ(memcmp(&back, &p, sizeof p), 0);
    EXPECT_EQ(quic_params_encode(&p, 1, buf, n - 1), 0u);  // does not fit: 0

    // A client's block leaves out the server-only ids, and defaults are not written.
    QuicTransportParams c;
    quic_params_default(&c);
    // The source id is the one parameter the server's parser insists on here; everything else in c
    // stays at its default.
    c.initial_scid = p.initial_scid;
    c.has_initial_scid = 1;
    n = quic_params_encode(&c, 0, buf, sizeof buf);
    ASSERT_EQ(quic_params_parse(buf, n, 0, &back), 1);  // valid for a server without the original id
    EXPECT_EQ(back.max_udp_payload_size, 65527u);
    EXPECT_EQ(back.ack_delay_exponent, 3u);
    EXPECT_EQ(back.max_ack_delay, 25u);
    EXPECT_EQ(back.active_connection_id_limit, 2u);
    EXPECT_EQ(quic_params_parse(buf, n, 1, &back), 0);  // a server's block must name the original id
}

TEST(QuicParams, refusals_table) {
    // A server's block (original id 0xBB) with its own source id of `scid_len` bytes and a
    // preferred address.
    auto with_preferred = [](u8 scid_len) {
        // The source id length is the only thing that varies, so the accepted block with 4 bytes
        // and the refused one with 0 differ in nothing else.
        std::vector<u8> out = {0x0f, scid_len};
        out.insert(out.end(), scid_len, 0xAA);
        // Original id 0xBB, then parameter 0x0d with length 49: 24 bytes of addresses and ports, 1
        // length byte, 8 id bytes and a 16-byte reset token. Changing any of these parts means
        // changing 49.
        out.insert(out.end(), {0x00, 0x01, 0xBB, 0x0d, 49});
        std::vector<u8> addr(24, 0);
        // The 24 bytes are IPv4 address (0 to 3), port (4 and 5), IPv6 address (6 to 21) and port
        // (22 and 23), with ports in big-endian order: 0x11 0x51 is 4433.
        addr[0] = 10, addr[4] = 0x11, addr[5] = 0x51, addr[21] = 1, addr[23] = 0x52;
        out.insert(out.end(), addr.begin(), addr.end());
        out.push_back(8);
        out.insert(out.end(), 8, 0xCC);
        out.insert(out.end(), 16, 0x66);
        return out;
    };
    QuicTransportParams fine;
    std::vector<u8> with_id = with_preferred(4);
    // The control case: if this block were refused, the zero-length row below would prove nothing.
    ASSERT_EQ(quic_params_parse(with_id.data(), (u32)with_id.size(), 1, &fine), 1);
    ASSERT_EQ(fine.has_preferred_address, 1u);
    // Values are QUIC varints, whose top two bits give the size. {0x44, 0xaf} is two bytes holding
    // 0x04af = 1199; {0x80, 0x00, 0x40, 0x00} is four bytes holding 16384; 0xd0 followed by zeros
    // and a 1 is eight bytes holding 2^60 + 1. A lone 0x40 announces two bytes but brings one.
    struct Row {
        const char* name;
        std::vector<u8> bytes;
        int parser_is_client;
    } rows[] = {
        {"same id twice", params_with(0x04, {0x01}, 1), 0},
        {"same extension id twice", params_with(0x7158, {0x01}, 1), 0},
        {"server receives original id", params_with(0x00, {0x01}), 0},
        {"server receives reset token", params_with(0x02, std::vector<u8>(16, 1)), 0},
        {"server receives retry id", params_with(0x10, {0x01}), 0},
        {"max udp payload 1199", params_with(0x03, {0x44, 0xaf}), 0},
        {"ack delay exponent 21", params_with(0x0a, {0x15}), 0},
        {"max ack delay 16384", params_with(0x0b, {0x80, 0x00, 0x40, 0x00}), 0},
        {"streams above 2^60", params_with(0x08, {0xd0, 0, 0, 0, 0, 0, 0, 1}), 0},
        {"id limit 1", params_with(0x0e, {0x01}), 0},
        {"timestamp 4", params_with(0x7158, {0x04}), 0},
        {"disable migration with a value", params_with(0x0c, {0x00}), 0},
        {"integer with trailing byte", params_with(0x04, {0x01, 0x02}), 0},
        {"integer truncated", params_with(0x04, {0x40}), 0},
        {"id of 21 bytes", params_with(0x0f, std::vector<u8>(21, 1)), 0},
        {"reset token of 15", params_with(0x02, std::vector<u8>(15, 1)), 1},
        {"length past the end", {0x0f, 0x01, 0xAA, 0x04, 0x05, 0x01}, 0},
        {"no initial source id", {0x04, 0x01, 0x01}, 0},
        {"min ack delay 30 ms over max ack delay 25 ms", params_with(0xff04de1b, {0x80, 0x00, 0x75, 0x30}), 0},
        {"preferred address from a server of zero-length id", with_preferred(0), 1},
    };
    for (const Row& r : rows) {
        QuicTransportParams p;
        EXPECT_EQ(quic_params_parse(r.bytes.data(), (u32)r.bytes.size(), r.parser_is_client, &p), 0) << r.name;
    }
    // The same block with an unknown id and a 25 ms min ack delay is fine.
    std::vector<u8> ok = params_with(0xff04de1b, {0x80, 0x00, 0x61, 0xa8});
    // Id 0x99 as a two-byte varint, length 2 and two value bytes. The parser must skip what it
    // doesn't know rather than refuse the block.
    ok.insert(ok.end(), {0x40, 0x99, 0x02, 0xAB, 0xCD});
    QuicTransportParams p;
    EXPECT_EQ(quic_params_parse(ok.data(), (u32)ok.size(), 0, &p), 1);
    EXPECT_EQ(p.min_ack_delay, 25000u);
}

TEST(QuicParams, tokens_open_for_ten_seconds_at_the_same_address) {
    CryptoRng rng;
    u8 seed[32] = {4};
    // A fixed seed makes each run draw the same random bytes.
    crypto_rng_seed(&rng, seed);
    AesGcm key;
    u8 kb[16] = {1, 2, 3};
    aes_gcm_init(&key, kb, 16);
    OsNetAddress from = params_addr(7, 5000);
    QuicCid odcid;
    const u8 id[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    // An empty id, a usual one and the longest allowed, 20 bytes.
    for (u32 len : {0u, 8u, 20u}) {
        quic_cid_set(&odcid, id, len);
        u8 token[QUIC_TOKEN_MAX];
        u64 issued = 5000000;
        u32 n = quic_token_seal(&key, &rng, &from, &odcid, issued, token);
        // The size grows by one byte for each id byte: 57, 65 and 77 for the three lengths.
        ASSERT_EQ(n, len + 57);
        QuicCid out = {};
        // The end of the lifetime is inclusive: exactly QUIC_TOKEN_LIFETIME after issue still
        // opens, and one tick more doesn't.
        EXPECT_EQ(quic_token_open(&key, token, n, &from, issued + QUIC_TOKEN_LIFETIME, &out), 1) << len;
        EXPECT_EQ(memcmp(&out, &odcid, sizeof out), 0);
        EXPECT_EQ(quic_token_open(&key, token, n, &from, issued + QUIC_TOKEN_LIFETIME + 1, &out), 0) << len;
        EXPECT_EQ(quic_token_open(&key, token, n, &from, issued - 1, &out), 0) << len;  // from the future
        // Each differs from the sealing address in one part, so both host and port are shown to
        // bind the token.
        OsNetAddress other_port = params_addr(7, 5001), other_host = params_addr(8, 5000);
        EXPECT_EQ(quic_token_open(&key, token, n, &other_port, issued, &out), 0);
        EXPECT_EQ(quic_token_open(&key, token, n, &other_host, issued, &out), 0);
        EXPECT_EQ(quic_token_open(&key, token, n - 1, &from, issued, &out), 0);
        // Done last, because the flipped bit spoils the token for any further check; the next pass
        // seals a new one. Index 20 lies inside even the shortest token of 57 bytes.
        token[20] ^= 1;
        EXPECT_EQ(quic_token_open(&key, token, n, &from, issued, &out), 0);
    }
}
