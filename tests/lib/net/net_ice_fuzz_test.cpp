// Drives the ICE fuzz entry with fixed-seed mutation loops over real inputs: a check request that
// passes integrity, application bytes, a Data indication and ChannelData from the TURN server,
// frames on a TURN stream and a block of signalling lines.
#include "net_ice_fuzz.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "../data/fuzz_mutate.h"
#include "lib/net/net_stun.h"
#include "lib/rng.h"

namespace {

// Puts the mode byte in front of the raw bytes. The explicit length n keeps zero bytes inside STUN
// messages, where a C string would stop at the first one.
std::string ice_fuzz_seed(u8 mode, const u8* bytes, u32 n) {
    return std::string(1, (char)mode) + std::string((const char*)bytes, n);
}

}  // namespace

TEST(NetIceFuzz, agent_and_signalling_survive_seeded_mutations) {
    u8 check[256], data_ind[128];
    const u8 tid[12] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
    StunWriter w;
    stun_writer_init(&w, check, sizeof check, STUN_METHOD_BINDING, STUN_CLASS_REQUEST, tid);
    stun_add_bytes(&w, STUN_ATTR_USERNAME, "fuzzfuzz:abcd", 13);
    stun_add_u32(&w, STUN_ATTR_PRIORITY, 0x6E0000FF);
    stun_add_u64(&w, STUN_ATTR_ICE_CONTROLLING, 42);
    stun_add_empty(&w, STUN_ATTR_USE_CANDIDATE);
    // Integrity covers the attributes written before it and the fingerprint comes last, so
    // anything new in the message has to be added above these two calls.
    stun_add_integrity(&w, "fuzzpasswordfuzzpassword", 24);
    stun_add_fingerprint(&w);
    u32 check_n = stun_writer_length(&w);
    OsNetAddress peer = {};
    peer.family = OS_NET_FAMILY_IPV4;
    peer.port = 6000;
    peer.address[0] = 10, peer.address[3] = 9;
    stun_writer_init(&w, data_ind, sizeof data_ind, STUN_METHOD_DATA, STUN_CLASS_INDICATION, tid);
    stun_add_xor_address(&w, STUN_ATTR_XOR_PEER_ADDRESS, &peer);
    stun_add_bytes(&w, STUN_ATTR_DATA, check, 20);
    u32 data_n = stun_writer_length(&w);
    // Channel 0x4000 with length 5: the payload is 0x17 1 2 3 4, and three zero bytes pad the 9
    // bytes to 12, the 4-byte boundary that ChannelData keeps on a stream.
    const u8 channel[] = {0x40, 0x00, 0x00, 0x05, 0x17, 1, 2, 3, 4, 0, 0, 0};
    std::string lines =
        "ice-credentials efgh 0123456789abcdefghijkl\ncandidate:1 1 udp 2 10.0.0.7 7 typ host\n"
        "candidate:2 1 udp 2 x.local 9 typ host\nend-of-candidates\r\n";
    std::vector<std::string> seeds = {
        ice_fuzz_seed(0, check, check_n),
        std::string("\x00\x17payload", 9),
        ice_fuzz_seed(1, data_ind, data_n),
        ice_fuzz_seed(1, channel, sizeof channel),
        ice_fuzz_seed(2, data_ind, data_n) + std::string((const char*)channel, sizeof channel),
        std::string("\x03") + lines,
    };
    const char alphabet[] = "\x00\x01\x02\x03\x04\x08\x11\x20\x21\x25\x40\x80\xff:. \n0123456789abcdef";
    Pcg32 g;
    // One generator serves all seeds in turn, so a seed inserted in the middle changes the
    // mutations of those after it.
    pcg32_seed(&g, 0x1CE, 11);
    for (const std::string& seed : seeds) {
        ASSERT_EQ(net_ice_fuzz_one((const uint8_t*)seed.data(), seed.size()), 0);
        std::string body = seed;
        // Mutations pile up on the same body until it is empty or the draw is 0; then it starts
        // over from the seed.
        for (u32 i = 0; i < 300; i++) {
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 1 << 11);
            if (body.empty() || pcg32_range_u32(&g, 0, 30) == 0) body = seed;
            // Puts the mode byte back, so each seed keeps exercising its own entry path. The empty
            // check above has to come first, because this writes to byte 0.
            body[0] = seed[0];
            net_ice_fuzz_one((const uint8_t*)body.data(), body.size());
        }
    }
}
