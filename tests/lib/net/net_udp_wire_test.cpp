// The UDP carrier's handshake datagrams and packet protection: a full hello, challenge and
// first-data exchange under both ciphers, and the adversarial rows each check must drop.
#include "lib/net/net_udp_wire.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/byte_order.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/net/net_token.h"
#include "net_test_util.h"
#include "net_udp_fuzz.h"

namespace {

// Checks the handshake by playing both ends in memory: the fixture mints a token, wraps it in a
// hello, lets the policy answer with a challenge, opens that with the token's secret and sends the
// cookie back in a sealed datagram. The server side then recovers secret, nonce and cipher from
// the cookie alone. The token, its secret and the policy are shared state that a test may change
// before building the next hello. Later tests need no fixture: they cover address classes, packet
// number tracking, retry timing and mutated input.
struct UdpWireFixture : ::testing::Test {
    u8 token_key[32], cookie_key[32];
    NetUdpHelloPolicy policy = {};
    CryptoRng rng;
    u8 token[NET_TOKEN_SIZE], secret[32];
    OsNetAddress client = net_test_addr("127.0.0.1", 40000);
    static constexpr u64 WALL_S = 1766016100;
    void SetUp() override {
        // A fixed seed makes the random bytes the same on every run, so a failure can be repeated.
        u8 seed[32] = {0x7a};
        crypto_rng_seed(&rng, seed);
        memset(token_key, 0x21, sizeof token_key);
        memset(cookie_key, 0x42, sizeof cookie_key);
        policy.token_key = token_key;
        policy.token_app_id = 0x5156;
        policy.cookie_key = cookie_key;
        policy.address_key = 0x1234567890ull;
        // Added to the time of the answer, this gives the cookie's expiry: a hello answered at
        // 1000 yields 10001000.
        policy.handshake_timeout_us = 10000000;
        // Comes last because minting reads token_key and draws from rng, which must both be set by
        // then.
        mint(WALL_S + 3600);
    }
    // Replaces the fixture's token and secret together. A hello built earlier keeps its old token,
    // whose challenge the new secret does not match.
    void mint(u64 expiry_s) {
        u8 user[64] = {};
        net_connect_token_mint(token_key, 0x5156, 77, user, sizeof user, expiry_s, &rng, token, secret);
    }
    std::vector<u8> hello(u32 cipher = 0, u32 plain = 0) {
        std::vector<u8> h(NET_UDP_HELLO_SIZE);
        EXPECT_EQ(net_udp_hello_write(h.data(), 9, cipher, plain, token, NET_TOKEN_SIZE), NET_UDP_HELLO_SIZE);
        return h;
    }
    // Returns the challenge's length, or 0 when the hello must get no reply. A null `from` means
    // the fixture's client; the cookie is bound to whichever address is used, so first data has to
    // come from the same one.
    u32 answer(const std::vector<u8>& h, u8 out[NET_UDP_CHALLENGE_SIZE], const OsNetAddress* from = nullptr,
               u64 now_us = 1000) {
        return net_udp_hello_answer(&policy, now_us, WALL_S, from ? from : &client, h.data(), (u32)h.size(), 0x01ABCDEF,
                                    &rng, out);
    }
    // A first-data datagram with `frames` bytes of frames, sealed with the client's keys.
    std::vector<u8> first_data(const u8 cookie[NET_UDP_COOKIE_SIZE], u32 id, const NetUdpKeys* send, u64 pn,
                               const std::string& frames) {
        // Leaves room for the tag after the frames, since sealing works in place.
        std::vector<u8> d(NET_UDP_FIRST_DATA_HEADER + frames.size() + NET_UDP_TAG);
        d[0] = NET_UDP_FIRST_DATA;
        store_be32(&d[1], id);
        memcpy(&d[5], cookie, NET_UDP_COOKIE_SIZE);
        // Only the low 16 bits of the packet number travel; sealing below takes the full 64-bit
        // value.
        store_be16(&d[99], (u16)pn);
        memcpy(&d[NET_UDP_FIRST_DATA_HEADER], frames.data(), frames.size());
        // Sealing comes after every header byte is written, because the tag covers the header too
        // and a later change would make opening fail.
        net_udp_seal(send, pn, d.data(), NET_UDP_FIRST_DATA_HEADER, (u32)frames.size());
        return d;
    }
};

using NetUdpWire = UdpWireFixture;

TEST_F(NetUdpWire, hello_challenge_and_first_data_agree_on_keys_under_both_ciphers) {
    for (u32 cipher : {NET_UDP_CIPHER_AES128GCM, NET_UDP_CIPHER_CHACHA20POLY1305}) {
        u8 challenge[NET_UDP_CHALLENGE_SIZE];
        ASSERT_EQ(answer(hello(cipher), challenge), NET_UDP_CHALLENGE_SIZE);
        // Starting at 9 shows that opening the challenge really wrote the 0 expected below.
        u32 id = 0, plain = 9;
        u8 cookie[NET_UDP_COOKIE_SIZE];
        ASSERT_TRUE(net_udp_challenge_open(secret, challenge, sizeof challenge, &id, &plain, cookie));
        EXPECT_EQ(id, 0x01ABCDEFu);
        EXPECT_EQ(plain, 0u);
        NetUdpKeys c_send, c_recv, s_send, s_recv;
        // The argument after the cipher picks the side: 0 for the client, 1 for the server. What
        // the client sends with must equal what the server receives with. The whole cookie is
        // passed here and only its nonce on the server side, so the nonce has to be the cookie's
        // leading bytes.
        net_udp_derive_keys(secret, cookie, id, cipher, 0, &c_send, &c_recv);
        std::vector<u8> d = first_data(cookie, id, &c_send, 0, "control stream frames");
        NetUdpCookie opened;
        ASSERT_TRUE(net_udp_first_data_cookie(&policy, 2000, &client, d.data(), (u32)d.size(), &opened));
        EXPECT_EQ(opened.cipher, cipher);
        EXPECT_EQ(memcmp(opened.secret, secret, 32), 0);
        EXPECT_EQ(opened.expiry_us, 1000u + 10000000u);
        net_udp_derive_keys(opened.secret, opened.nonce, opened.connection_id, opened.cipher, 1, &s_send, &s_recv);
        // 117 is the 101-byte header plus the 16-byte tag. Here the datagram has 138 bytes, which
        // leaves 21 bytes of frames.
        ASSERT_TRUE(net_udp_open(&s_recv, 0, d.data(), NET_UDP_FIRST_DATA_HEADER, (u32)d.size() - 117));
        EXPECT_EQ(std::string((const char*)&d[101], d.size() - 117), "control stream frames");
        // The server's data packet back: 3-byte header, packet number 1.
        u8 p[64] = {NET_UDP_DATA, 0, 1};
        memcpy(p + 3, "welcome", 7);
        net_udp_seal(&s_send, 1, p, NET_UDP_SERVER_HEADER, 7);
        // Opening works in place (a failure zeroes the frames): each try gets a fresh copy.
        struct Try {
            const char* what;
            const NetUdpKeys* keys;
            u64 pn;
            u8 kind;
            i32 opens;
        } tries[] = {
            {"packet number is in the nonce", &c_recv, 2, NET_UDP_DATA, 0},
            {"header is authenticated", &c_recv, 1, NET_UDP_PLAIN, 0},
            {"directions have their own keys", &s_recv, 1, NET_UDP_DATA, 0},
            {"as sealed", &c_recv, 1, NET_UDP_DATA, 1},
        };
        for (const Try& t : tries) {
            u8 copy[64];
            memcpy(copy, p, sizeof p);
            // Changes the kind byte after sealing. For the NET_UDP_PLAIN row this is the only
            // difference from the row that opens, so the failure comes from the header check.
            copy[0] = t.kind;
            EXPECT_EQ(net_udp_open(t.keys, t.pn, copy, NET_UDP_SERVER_HEADER, 7), t.opens) << t.what;
            if (t.opens) {
                EXPECT_EQ(memcmp(copy + 3, "welcome", 7), 0);
            }
        }
    }
}

TEST_F(NetUdpWire, hellos_that_must_get_no_answer) {
    struct Case {
        const char* what;
        u32 at;  // byte to change (or the length for cut rows)
        u8 value;
        u32 length;
    } cases[] = {
        {"168 bytes", 0, NET_UDP_HELLO, 168},  {"version 2", 2, 2, 169},
        {"cipher byte 2", 3, 2, 169},          {"wrong kind byte", 0, NET_UDP_CHALLENGE, 169},
        {"forged token body", 100, 0x00, 169}, {"token of another magic", 5, 'X', 169},
    };
    for (const Case& c : cases) {
        std::vector<u8> h = hello();
        // The byte is set before the cut. The 168-byte row writes the kind byte it already had, so
        // only its length differs from a good hello.
        h[c.at] = c.value;
        h.resize(c.length);
        u8 out[NET_UDP_CHALLENGE_SIZE];
        EXPECT_EQ(answer(h, out), 0u) << c.what;
    }
    std::vector<u8> longer = hello();
    longer.resize(300, 0xEE);
    u8 out[NET_UDP_CHALLENGE_SIZE];
    EXPECT_EQ(answer(longer, out), NET_UDP_CHALLENGE_SIZE) << "bytes past 169 are ignored";
    // One second before the wall time that answer() passes. The hello below picks up this new
    // token.
    mint(WALL_S - 1);
    EXPECT_EQ(answer(hello(), out), NET_UDP_CHALLENGE_SIZE) << "an expired token is refused later, by HELLO";
}

TEST_F(NetUdpWire, a_challenge_opens_only_with_the_tokens_secret_and_intact) {
    u8 challenge[NET_UDP_CHALLENGE_SIZE];
    ASSERT_EQ(answer(hello(), challenge), NET_UDP_CHALLENGE_SIZE);
    u32 id, plain;
    u8 cookie[NET_UDP_COOKIE_SIZE];
    u8 other[32];
    memcpy(other, secret, 32);
    // A single flipped bit is enough to make the secret wrong.
    other[31] ^= 1;
    EXPECT_FALSE(net_udp_challenge_open(other, challenge, sizeof challenge, &id, &plain, cookie))
        << "a token seen on the wire is useless without its secret";
    EXPECT_FALSE(net_udp_challenge_open(secret, challenge, 139, &id, &plain, cookie));
    // Covers the first two bytes, one inside, and the first and last of the final 16 bytes (140 -
    // 16 = 124).
    for (u32 at : {0u, 1u, 30u, 124u, 139u}) {
        u8 bad[NET_UDP_CHALLENGE_SIZE + 1];
        memcpy(bad, challenge, sizeof challenge);
        bad[at] ^= 0x10;
        EXPECT_FALSE(net_udp_challenge_open(secret, bad, sizeof challenge, &id, &plain, cookie)) << at;
        // The same XOR undoes the change, so the next attempt fails for its length and not for a
        // damaged byte.
        bad[at] ^= 0x10;
        EXPECT_FALSE(net_udp_challenge_open(secret, bad, sizeof bad, &id, &plain, cookie)) << "141 bytes";
    }
}

TEST_F(NetUdpWire, first_data_cookies_that_must_be_dropped) {
    u8 challenge[NET_UDP_CHALLENGE_SIZE];
    ASSERT_EQ(answer(hello(), challenge, nullptr, 5000), NET_UDP_CHALLENGE_SIZE);
    u32 id, plain;
    u8 cookie[NET_UDP_COOKIE_SIZE];
    ASSERT_TRUE(net_udp_challenge_open(secret, challenge, sizeof challenge, &id, &plain, cookie));
    NetUdpKeys send, recv;
    net_udp_derive_keys(secret, cookie, id, 0, 0, &send, &recv);
    // One byte of frames makes 101 + 1 + 16 = 118 bytes. Cutting 2 leaves 116, one less than
    // header and tag alone need.
    const std::vector<u8> good = first_data(cookie, id, &send, 0, "x");
    OsNetAddress other_family = client, other_scope = client, dirty_tail = client;
    other_family.family = OS_NET_FAMILY_IPV6;  // the same 16 bytes read as an IPv6 address
    other_scope.scope_id = 3;
    dirty_tail.address[9] = 0x5A;  // past the 4 bytes an IPv4 address uses
    struct Case {
        const char* what;
        OsNetAddress from;
        u64 now_us;
        u32 flip_at;  // 0: none
        u32 cut;      // bytes removed from the end
        bool passes;
    } cases[] = {
        {"as sent", client, 6000, 0, 0, true},
        {"another port", net_test_addr("127.0.0.1", 40001), 6000, 0, 0, false},
        {"another address", net_test_addr("127.0.0.2", 40000), 6000, 0, 0, false},
        {"another family", other_family, 6000, 0, 0, false},
        {"another scope", other_scope, 6000, 0, 0, false},
        {"unused address bytes differ", dirty_tail, 6000, 0, 0, true},
        {"at the cookie's expiry", client, 5000 + 10000000, 0, 0, false},
        {"just before it", client, 5000 + 10000000 - 1, 0, 0, true},
        {"header id differs", client, 6000, 4, 0, false},
        {"cookie nonce changed", client, 6000, 10, 0, false},
        {"cookie tag changed", client, 6000, 90, 0, false},
        {"116 bytes", client, 6000, 0, 2, false},
    };
    // Each row starts from a fresh copy of the good datagram. Only the cookie step runs here,
    // without packet keys, so a refusal comes before the packet's own seal is looked at. The
    // cookie was issued at 5000, so it passes at 10004999 and is dropped at 10005000: the expiry
    // itself is already too late.
    for (const Case& c : cases) {
        std::vector<u8> d = good;
        if (c.flip_at) d[c.flip_at] ^= 0x01;
        d.resize(d.size() - c.cut);
        NetUdpCookie out;
        EXPECT_EQ(net_udp_first_data_cookie(&policy, c.now_us, &c.from, d.data(), (u32)d.size(), &out),
                  c.passes ? 1 : 0)
            << c.what;
    }
}

TEST_F(NetUdpWire, plain_mode_is_granted_only_where_policy_allows) {
    struct Case {
        const char* what;
        u32 asks, allowed, is_public;
        const char* ip;
        u32 granted;
    } cases[] = {
        {"local client, server allows", 1, 1, 0, "192.168.1.5", 1},
        {"public client, local-only server", 1, 1, 0, "8.8.8.8", 0},
        {"public client, public grants", 1, 1, 1, "8.8.8.8", 1},
        {"server does not allow", 1, 0, 1, "127.0.0.1", 0},
        {"client does not ask", 0, 1, 1, "127.0.0.1", 0},
    };
    for (const Case& c : cases) {
        // Both switches are set for every row, so nothing carries over from the row before.
        policy.plain_allowed = c.allowed;
        policy.plain_public = c.is_public;
        OsNetAddress from = net_test_addr(c.ip, 5000);
        u8 challenge[NET_UDP_CHALLENGE_SIZE];
        ASSERT_EQ(answer(hello(0, c.asks), challenge, &from), NET_UDP_CHALLENGE_SIZE) << c.what;
        u32 id, plain = 9;
        u8 cookie[NET_UDP_COOKIE_SIZE];
        ASSERT_TRUE(net_udp_challenge_open(secret, challenge, sizeof challenge, &id, &plain, cookie));
        EXPECT_EQ(plain, c.granted) << c.what;
    }
}

TEST(NetUdpWireAddress, local_addresses) {
    struct Case {
        const char* ip;
        i32 local;
    } cases[] = {
        {"10.1.2.3", 1},     {"127.0.0.9", 1},  {"169.254.0.1", 1}, {"169.253.0.1", 0},     {"172.16.0.1", 1},
        {"172.31.255.1", 1}, {"172.32.0.1", 0}, {"192.168.0.1", 1}, {"192.169.0.1", 0},     {"8.8.8.8", 0},
        {"::1", 1},          {"::2", 0},        {"fc00::1", 1},     {"fdff::1", 1},         {"fe80::1", 1},
        {"febf::1", 1},      {"fec0::1", 0},    {"2001:db8::1", 0}, {"::ffff:10.0.0.1", 1}, {"::ffff:8.8.8.8", 0},
    };
    for (const Case& c : cases) {
        OsNetAddress a = net_test_addr(c.ip, 1);
        EXPECT_EQ(net_udp_addr_is_local(&a), c.local) << c.ip;
    }
}

TEST(NetUdpWireWindow, duplicates_and_old_numbers_are_dropped) {
    struct Step {
        u64 p;
        i32 is_new;
    } steps[] = {
        {70, 1}, {70, 0},  // the second 70 is a duplicate
        {5, 0},            // more than 62 behind
        {7, 0},            // 62 behind
        {8, 1},  {8, 0},   // 61 behind: the oldest number still tracked
        {69, 1}, {72, 1}, {71, 1}, {70, 0}, {69, 0}, {200, 1}, {138, 1}, {137, 0}, {199, 1}, {138, 0},
    };
    NetUdpRecvWindow w = {};
    // The steps share one window, so their order matters: each result depends on the numbers
    // recorded before it. With 200 the largest, 138 is still accepted (62 below) and 137 is
    // refused (63 below).
    for (const Step& s : steps) {
        EXPECT_EQ(net_udp_pn_is_new(&w, s.p), s.is_new) << s.p;
        // Refused numbers are not recorded, so they leave the window unchanged for the next step.
        if (s.is_new) net_udp_pn_record(&w, s.p);
    }
    EXPECT_EQ(w.largest, 200u);
    // The 16-bit field decodes around the largest.
    NetUdpRecvWindow fresh = {};
    EXPECT_EQ(net_udp_pn_decode(&fresh, 0), 0u);
    EXPECT_EQ(net_udp_pn_decode(&w, 201), 201u);
    // Set directly, since only decoding follows. The field 0x0005 could mean 0x10005 or 0x20005;
    // the second is just 0x15 above the largest, so the nearer one wins across the 16-bit wrap.
    w.largest = 0x1FFF0;
    EXPECT_EQ(net_udp_pn_decode(&w, 0x0005), 0x20005u);
    EXPECT_EQ(net_udp_pn_decode(&w, 0xFFF0), 0x1FFF0u);
}

// The table holds send times, not delays. The gaps between them are 200000, 400000, 800000 and
// then 1600000 three times, so the doubling stops at 1.6 seconds.
TEST(NetUdpWireWindow, hellos_retry_on_a_doubling_schedule) {
    const u64 want[] = {0, 200000, 600000, 1400000, 3000000, 4600000, 6200000};
    u64 at = 0;
    for (u32 n = 0; n < 7; n++) {
        EXPECT_EQ(at, want[n]) << n;
        at += net_udp_hello_delay_us(n);
    }
}

TEST(NetUdpFuzz, handshake_and_packet_parsers_survive_seeded_mutations) {
    std::vector<std::string> seeds;
    // One well-formed input per mode gives the mutations a start in each parser.
    for (u8 mode = 0; mode < 5; mode++) seeds.push_back(net_udp_fuzz_seed(mode));
    const char alphabet[] = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x10\x40\x7f\x80\xc0\xff";
    // The alphabet begins with a zero byte, so its length must come from sizeof, less the
    // terminator: 16 bytes. strlen would give 0.
    net_fuzz_rounds(net_udp_fuzz_one, seeds, alphabet, sizeof alphabet - 1, 0x0d9, 2500, 4096);
}

}  // namespace
