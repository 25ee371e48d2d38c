// Packet protection against the published QUIC version 1 examples: Initial secrets and keys from
// the example destination id, the protected client and server Initials, the ChaCha20 short-header
// packet and its key update; then opening, header-protection bounds and key generations.
#include "lib/quic/quic_keys.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/crypto/crypto_util.h"
#include "lib/quic/quic_tls.h"
#include "support/test_hex.h"

namespace {

// Eight bytes as hex. The tests on Initial packets derive both directions from this one id, so
// changing it invalidates their expected values.
const char k_example_dcid[] = "8394c8f03e515708";

// The AES state a 16-byte key gives on this CPU: derived keys must match it byte for byte.
void expect_aes_keys(const QuicKeys& k, const char* key, const char* hp) {
    AesGcm gcm;
    AesKey hpk;
    std::vector<u8> kb = test_unhex(key), hb = test_unhex(hp);
    aes_gcm_init(&gcm, kb.data(), 16);
    aes_init(&hpk, hb.data(), 16);
    // The comparison spans the whole structure, expanded key state included, so any byte
    // aes_gcm_init leaves unset is compared too.
    EXPECT_EQ(memcmp(&gcm, &k.aead, sizeof gcm), 0) << key;
    EXPECT_EQ(memcmp(&hpk, &k.hp, sizeof hpk), 0) << hp;
}

// Seals a packet given as unprotected header (ending in the packet number) plus payload.
std::string keys_protect(const QuicKeys& k, u64 pn, const std::string& header_hex, u32 pn_len,
                         const std::vector<u8>& payload) {
    std::vector<u8> pkt = test_unhex(header_hex.c_str());
    // The packet number is the tail of the header: a 22-byte header with a 4-byte number puts it
    // at offset 18.
    u32 pn_offset = (u32)pkt.size() - pn_len;
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    // Sealing happens in place and appends the tag, so the buffer must already have room for it
    // after the payload.
    pkt.resize(pkt.size() + QUIC_TAG_LEN);
    quic_keys_seal_protect(&k, pn, pkt.data(), pn_offset, pn_len, (u32)payload.size());
    return test_hex(pkt.data(), pkt.size());
}

}  // namespace

TEST(QuicKeys, initial_secrets_and_keys_of_the_example_id) {
    std::vector<u8> dcid = test_unhex(k_example_dcid);
    QuicKeys c, s;
    // One call fills both directions, the client's sending keys first and the server's second;
    // swapping the two outputs would fail every comparison below.
    quic_initial_keys(dcid.data(), (u32)dcid.size(), &c, &s);
    EXPECT_EQ(test_hex(c.secret, 32), "c0002e8dc0d66b261d98970b9c675985f1c757edf601b6547f4a34acba6df9a9");
    EXPECT_EQ(test_hex(c.iv, 12), "fa044b2f42a3fd3b46fb255c");
    expect_aes_keys(c, "1f5618da7f60945e5304e2d190aad669", "9f85704d913fb1acd8452a9444998d44");
    EXPECT_EQ(test_hex(s.secret, 32), "3c1d363544c85cd2c0ab6b32a666ab4960da78f39e81119206d91afd5109689a");
    EXPECT_EQ(test_hex(s.iv, 12), "0ac1493ca1905853b0bba03e");
    expect_aes_keys(s, "cf3387e508d8f1cd226d14f0c5eb063d", "c2fbb82d5170d00faf99c70f9ef5332f");
    EXPECT_EQ(c.ready, 1u);
    EXPECT_EQ(c.suite, QUIC_TLS_AES_128_GCM_SHA256);
}

// The client's first Initial: a CRYPTO frame with the example ClientHello padded to 1162 bytes,
// packet number 2 in four bytes. The header protection and the tag pin the whole packet.
TEST(QuicKeys, client_initial_example_protects_to_the_published_packet) {
    std::vector<u8> dcid = test_unhex(k_example_dcid);
    QuicKeys c, s;
    quic_initial_keys(dcid.data(), (u32)dcid.size(), &c, &s);
    std::vector<u8> payload = test_unhex(
        "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c00000413011302010000c000"
        "000010000e00000b6578616d706c652e636f6dff01000100000a00080006001d0017001800100007000504616c706e0005000501000000"
        "00003300260024001d00209370b2c9caa47fbabaf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b0003020304000d001000"
        "0e"
        "0403050306030203080408050806002d00020101001c00024001003900320408ffffffffffffffff05048000ffff07048000ffff080110"
        "0104800075300901100f088394c8f03e51570806048000ffff");
    ASSERT_EQ(payload.size(), 245u);
    // The added zero bytes are PADDING frames. The header's length field 0x449e encodes 1182,
    // which is 4 packet number bytes, 1162 of payload and 16 of tag.
    payload.resize(1162);
    std::string out = keys_protect(c, 2, "c300000001088394c8f03e5157080000449e00000002", 4, payload);
    // 22 header bytes, 1162 of payload and 16 of tag make 1200 bytes, or 2400 hex digits.
    ASSERT_EQ(out.size(), 2400u);
    // Only the low bits of the first byte (c3 becomes c0) and the four packet number bytes are
    // masked; the version, ids and lengths between them stay readable.
    EXPECT_EQ(out.substr(0, 44), "c000000001088394c8f03e5157080000449e7b9aec34");
    EXPECT_EQ(out.substr(2400 - 32), "e221af44860018ab0856972e194cd934");
}

TEST(QuicKeys, server_initial_example_protects_and_opens) {
    std::vector<u8> dcid = test_unhex(k_example_dcid);
    QuicKeys c, s;
    quic_initial_keys(dcid.data(), (u32)dcid.size(), &c, &s);
    std::vector<u8> payload = test_unhex(
        "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200130100002e0033"
        "0024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304");
    std::string want =
        "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5a99f5ede4c"
        "f73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4cdd93795d77d06edbb7a"
        "af2f58891850abbdca3d20398c276456cbc42158407dd074ee";
    EXPECT_EQ(keys_protect(s, 1, "c1000000010008f067a5502a4262b50040750001", 2, payload), want);

    // The client opens it: header protection off, then the payload in place.
    std::vector<u8> pkt = test_unhex(want.c_str());
    // One flags byte, 4 of version, an empty destination id's length byte, a length byte and 8
    // bytes of source id, one token length byte and 2 of packet length: 18.
    u32 pn_offset = 18;
    // The result is the packet number's length, read from the unmasked first byte: the low bits of
    // c1 are 1, meaning 2 bytes. This has to precede opening, because the tag authenticates the
    // unprotected header.
    ASSERT_EQ(quic_hp_remove(&s, pkt.data(), (u32)pkt.size(), pn_offset), 2u);
    EXPECT_EQ(test_hex(pkt.data(), 20), "c1000000010008f067a5502a4262b50040750001");
    // The length passed counts the tag: 135 bytes less the 20-byte header leaves 99 of payload and
    // 16 of tag.
    ASSERT_EQ(quic_keys_open(&s, 1, pkt.data(), 20, pkt.data() + 20, (u32)pkt.size() - 20), 1);
    EXPECT_EQ(memcmp(pkt.data() + 20, payload.data(), payload.size()), 0);
}

TEST(QuicKeys, chacha_short_header_example_and_key_update) {
    std::vector<u8> secret = test_unhex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
    QuicKeys k;
    quic_keys_derive(&k, QUIC_TLS_CHACHA20_POLY1305_SHA256, secret.data());
    EXPECT_EQ(test_hex(k.chacha_key, 32), "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
    EXPECT_EQ(test_hex(k.iv, 12), "e0459b3474bdd0e44a41c144");
    EXPECT_EQ(test_hex(k.chacha_hp, 32), "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
    QuicKeys next;
    quic_keys_update(&next, &k);
    EXPECT_EQ(test_hex(next.secret, 32), "122a60760a773ea00aef5ce79659787ac3e22bdd78d4ae38b4bd8b7bb9dd6b6d");
    // A key update replaces the secret but carries the header protection key over, so the receiver
    // can unmask the first byte before it knows which key generation applies.
    EXPECT_EQ(memcmp(next.chacha_hp, k.chacha_hp, 32), 0);
    // 654360564 is 0x2700bff4. The header carries only its low three bytes, 00bff4, while the
    // nonce needs the full number, so both are passed.
    EXPECT_EQ(keys_protect(k, 654360564, "4200bff4", 3, {0x01}), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
    u8 sample[16], mask[5];
    // The sample starts 4 bytes after the packet number's offset, whatever its real length: offset
    // 1 plus 4 is byte 5, and 16 bytes from there reach exactly the end of this 21-byte packet.
    memcpy(sample, test_unhex("5e5cd55c41f69080575d7999c25a5bfb").data(), 16);
    quic_hp_mask(&k, sample, mask);
    // Five bits of the first mask byte apply to a short header: 0xae & 0x1f is 0x0e, and 0x42 ^
    // 0x0e gives the 4c that starts the packet above.
    EXPECT_EQ(test_hex(mask, 5), "aefefe7d03");
}

TEST(QuicKeys, opening_refuses_short_and_altered_packets) {
    std::vector<u8> dcid = test_unhex(k_example_dcid);
    QuicKeys c, s;
    quic_initial_keys(dcid.data(), (u32)dcid.size(), &c, &s);
    u8 buf[15];
    memset(buf, 0xA5, sizeof buf);
    // Fifteen bytes cannot hold even the 16-byte tag, so opening must fail and leave the buffer as
    // it was.
    EXPECT_EQ(quic_keys_open(&c, 0, nullptr, 0, buf, sizeof buf), 0);
    for (u8 b : buf) EXPECT_EQ(b, 0xA5);

    for (u16 suite : {QUIC_TLS_AES_128_GCM_SHA256, QUIC_TLS_CHACHA20_POLY1305_SHA256}) {
        QuicKeys k;
        quic_keys_derive(&k, suite, c.secret);
        // A short header with its one-byte packet number at offset 4. That byte stays 0 although 7
        // is sealed: the number argument feeds the nonce and is not written into the header.
        u8 pkt[64] = {0x40, 1, 2, 3, 0x00};
        for (u32 i = 5; i < 48; i++) pkt[i] = (u8)i;
        u8 copy[64];
        memcpy(copy, pkt, sizeof pkt);
        // 5 header bytes, 43 of payload and 16 of tag fill the 64-byte array exactly.
        quic_keys_seal_protect(&k, 7, pkt, 4, 1, 43);
        u8 altered[64];
        // Copied while still protected, since unmasking and opening both modify pkt in place.
        memcpy(altered, pkt, sizeof pkt);
        ASSERT_EQ(quic_hp_remove(&k, pkt, 64, 4), 1u);
        EXPECT_EQ(quic_keys_open(&k, 7, pkt, 5, pkt + 5, 59), 1) << suite;
        EXPECT_EQ(memcmp(pkt, copy, 48), 0) << suite;
        // Byte 30 is ciphertext outside the header protection sample, which covers bytes 8 to 23.
        // The header therefore still unmasks correctly, and the refusal comes from the tag check
        // alone.
        altered[30] ^= 1;
        ASSERT_EQ(quic_hp_remove(&k, altered, 64, 4), 1u);
        EXPECT_EQ(quic_keys_open(&k, 7, altered, 5, altered + 5, 59), 0) << suite;
    }
}

TEST(QuicKeys, header_protection_needs_twenty_bytes_after_the_packet_number_offset) {
    QuicKeys k;
    u8 secret[32] = {1};
    quic_keys_derive(&k, 0x1302, secret);  // any suite but 0x1303 is AES-128-GCM
    // The suite is stored as given, even when the AES-128-GCM branch is taken by default.
    EXPECT_EQ(k.suite, 0x1302);
    AesGcm zero = {};
    // A nonzero state shows that the default branch really set up the AEAD.
    EXPECT_NE(memcmp(&k.aead, &zero, sizeof zero), 0);
    u8 pkt[25] = {0x43};
    // The longest packet number (4 bytes) plus the 16-byte sample needs 20 bytes after offset 5,
    // so 25 is the minimum. At 24 the call returns 0 and the first byte stays masked.
    EXPECT_EQ(quic_hp_remove(&k, pkt, 24, 5), 0u);
    EXPECT_EQ(pkt[0], 0x43);
    // The packet is not really protected, so the unmasked length bits are arbitrary and any length
    // from 1 to 4 may result; only 0 means refusal.
    EXPECT_GE(quic_hp_remove(&k, pkt, 25, 5), 1u);
}
