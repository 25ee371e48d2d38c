// Drives the STUN and candidate-line fuzz entry with fixed-seed mutation loops over real inputs:
// the published STUN vectors, a TURN request built by the writer, candidate lines and addresses.
#include "net_stun_fuzz.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../data/fuzz_mutate.h"
#include "lib/net/net_stun.h"
#include "lib/rng.h"
#include "support/test_hex.h"

namespace {

// Puts the mode byte in front of binary message bytes. Both parts use length-based constructors,
// so a zero mode byte and zeros inside the message stay in the string.
std::string stun_fuzz_seed(u8 mode, const std::vector<u8>& bytes) {
    return std::string(1, (char)mode) + std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(NetStunFuzz, readers_survive_seeded_mutations) {
    u8 buf[256];
    const u8 tid[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    StunWriter w;
    // The built message takes 136 of the 256 bytes. MESSAGE-INTEGRITY and FINGERPRINT are added
    // last because the parser refuses a message in which FINGERPRINT is followed by another
    // attribute.
    stun_writer_init(&w, buf, sizeof buf, STUN_METHOD_ALLOCATE, STUN_CLASS_ERROR, tid);
    stun_add_error_code(&w, 401, "Unauthenticated");
    stun_add_bytes(&w, STUN_ATTR_REALM, "qv.test", 7);
    stun_add_bytes(&w, STUN_ATTR_NONCE, "abcdefgh", 8);
    OsNetAddress a = {};
    a.family = OS_NET_FAMILY_IPV6;
    a.port = 9;
    a.address[15] = 1;
    stun_add_xor_address(&w, STUN_ATTR_XOR_PEER_ADDRESS, &a);
    stun_add_bytes(&w, STUN_ATTR_DATA, "payload", 7);
    stun_add_integrity(&w, "key", 3);
    stun_add_fingerprint(&w);
    // The mode byte of a text seed is its own string: written as one literal, "\x01candidate"
    // would read the c and a as further hex digits of the escape.
    std::vector<std::string> seeds = {
        stun_fuzz_seed(0, test_unhex("000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
                                     "002400046e0001ff80290008932ff9b151263b36000600096576746a3a68367659202020"
                                     "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf")),
        stun_fuzz_seed(0, std::vector<u8>(buf, buf + stun_writer_length(&w))),
        stun_fuzz_seed(0, test_unhex("40010005616263646500000040020000")),
        std::string("\x01") +
            "candidate:842163049 1 udp 1677729535 203.0.113.9 40000 typ srflx raddr 10.0.0.1 rport 5000",
        std::string("\x01") +
            "a=candidate:1 1 UDP 2 [2001:db8::1] 5 typ relay raddr ::ffff:1.2.3.4 rport 7 generation 0",
        std::string("\x01") + "candidate:1 1 udp 2 host-abc.local 5000 typ host",
        std::string("\x02") + "2001:db8:0:0:1:0:0:1%eth0",
        std::string("\x02") + "::ffff:192.0.2.255",
        std::string("\x02") + "[1:2:3:4:5:6:7:8]",
    };
    // The first character is a zero byte, so the length must come from sizeof less the terminator;
    // strlen would give 0.
    const char alphabet[] = "\x00\x01\x02\x03\x04\x08\x14\x20\x21\x40\x80\xff:.%[]0123456789abcdef local\r\n";
    Pcg32 g;
    pcg32_seed(&g, 0x5354, 7);
    for (const std::string& seed : seeds) {
        // The entry returns 0 on every path and a broken rule aborts the process, so a failure
        // shows up as a crash of the test.
        ASSERT_EQ(net_stun_fuzz_one((const uint8_t*)seed.data(), seed.size()), 0);
        std::string body = seed;
        for (u32 i = 0; i < 4000; i++) {
            // Mutations pile up on the same body, so later rounds drift far from the seed until
            // the next line resets it. An empty body must be replaced before body[0] is written.
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 1 << 12);
            if (body.empty() || pcg32_range_u32(&g, 0, 40) == 0) body = seed;
            // Restores the mode byte a mutation may have changed, which keeps all rounds of a seed
            // on the same reader.
            body[0] = seed[0];
            net_stun_fuzz_one((const uint8_t*)body.data(), body.size());
        }
    }
}
