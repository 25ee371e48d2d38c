// Drives the SCTP packet and SDP fuzz entries with fixed-seed mutation loops over real inputs:
// packets our own associations send (INIT, SACK with gap blocks, DATA pieces, FORWARD-TSN,
// RE-CONFIG) and SDP offers as the writer and other peers produce them.
#include "net_sctp_fuzz.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../data/fuzz_mutate.h"
#include "lib/net/net_sdp.h"
#include "lib/rng.h"
#include "net_sctp_util.h"

namespace {

// One record of the packet fuzz input: flags, length, packet.
std::string sctp_fuzz_record(u8 flags, const std::string& packet) {
    // The header is three bytes, flags and then a big-endian length. A 52-byte packet gives a
    // 55-byte record that begins with flags, 0x00, 0x34. The length is cut to 16 bits, so a packet
    // must stay below 65536 bytes.
    std::string r(3, '\0');
    r[0] = (char)flags;
    store_be16(&r[1], (u16)packet.size());
    return r + packet;
}

}  // namespace

TEST(NetSctpFuzz, packet_reader_survives_seeded_mutations) {
    // Real packets from a transfer with loss: every chunk kind the data path writes.
    SctpTestPair p;
    p.start("loss5", 91);
    ASSERT_TRUE(p.establish());
    // Sizes run from 1 to 5701 bytes over streams 0 to 3, and every third message passes 0 instead
    // of -1 as its last argument.
    for (u32 i = 0; i < 20; i++) {
        std::string m(i * 300 + 1, (char)i);
        sctp_send(p.a(), (u16)(i % 4), 53, m.data(), (u32)m.size(), i % 2, i % 3 == 0 ? 0 : -1);
    }
    sctp_reset_stream(p.a(), 3);
    // Waiting for the stream reset as well as the queue puts the reset exchange and any
    // retransmissions into p.sent before seeds are taken from it.
    ASSERT_TRUE(p.run_until([&] { return !sctp_queued_bytes(p.a()) && !p.a()->reset_in_flight.count; }));
    std::vector<std::string> seeds;
    // Each seed joins two neighbouring packets, and the modulo wraps the last one round to packet
    // 0. The second record's flags, 0x83, rewrite the header, move the clock on by (0x83 >> 1) *
    // 1000 = 65000 and fire the timeout handler.
    for (u32 i = 0; i < p.sent[0].size() && seeds.size() < 24; i += 3) {
        seeds.push_back(sctp_fuzz_record(1, p.sent[0][i]) +
                        sctp_fuzz_record(0x83, p.sent[0][(i + 1) % p.sent[0].size()]));
    }
    // Tag 0 does no harm here, because flag bit 0 makes the fuzz entry overwrite ports, tag and
    // checksum.
    seeds.push_back(sctp_fuzz_record(1, sctp_test_packet(p.b(), 0, sctp_test_data(3, 5, 1, 0, "abc"))));
    // The first byte is NUL, so the length has to come from sizeof less the terminator; strlen
    // would give 0.
    const char alphabet[] = "\x00\x01\x02\x03\x04\x06\x07\x0a\x0b\x0e\x10\x14\x20\x40\x80\x82\xc0\xff";
    Pcg32 g;
    // The fixed seed makes a failing run repeat exactly.
    pcg32_seed(&g, 0x5C7, 7);
    for (const std::string& seed : seeds) {
        ASSERT_EQ(net_sctp_fuzz_one((const uint8_t*)seed.data(), seed.size()), 0);
        std::string body = seed;
        // Mutations pile up on body from round to round until it empties or a random draw puts the
        // seed back. A broken check inside the entry aborts the process rather than returning a
        // value.
        for (u32 i = 0; i < 400; i++) {
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 1 << 13);
            if (body.empty() || pcg32_range_u32(&g, 0, 30) == 0) body = seed;
            net_sctp_fuzz_one((const uint8_t*)body.data(), body.size());
        }
    }
}

TEST(NetSdpFuzz, parser_survives_seeded_mutations) {
    u8 fp[32] = {1, 2, 3, 0xFE};
    // The length is written by hand and must match the literal, here 52 characters.
    String cand = {"candidate:1 1 udp 2122260223 192.0.2.1 5000 typ host", 52};
    SdpDesc d = {};
    d.session_id = 7;
    d.ice_ufrag = {"abcd", 4};
    d.ice_pwd = {"0123456789abcdefghijkl", 22};
    d.fingerprint = fp;
    d.setup = 2;
    d.candidates = &cand;
    d.candidate_count = 1;
    d.end_of_candidates = 1;
    char buf[2048];
    u32 n = sdp_write(&d, buf, sizeof buf);
    ASSERT_GT(n, 0u);
    // The second text sets setup and ice-ufrag at session level and has an audio section with
    // another setup before the data section.
    std::vector<std::string> seeds = {
        std::string(buf, n),
        "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\na=setup:actpass\na=ice-ufrag:UFRAG\nm=audio 9 UDP/TLS/RTP/SAVPF 111\n"
        "a=setup:active\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=ice-pwd:PWDPWDPWDPWDPWDPWDPWDPWD\n"
        "a=fingerprint:sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:"
        "77:88:99\na=mid:data\na=sctp-port:5000\na=max-message-size:0\na=ice-options:trickle renomination\n",
    };
    const char alphabet[] = "\r\n =:/+0123456789abcdefABCDEFvmao-actpassivecandidate";
    Pcg32 g;
    pcg32_seed(&g, 0x5D9, 7);
    for (const std::string& seed : seeds) {
        // The entry returns 0 for a text the parser refuses too.
        ASSERT_EQ(net_sdp_fuzz_one((const uint8_t*)seed.data(), seed.size()), 0);
        std::string body = seed;
        for (u32 i = 0; i < 4000; i++) {
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 1 << 13);
            if (body.empty() || pcg32_range_u32(&g, 0, 40) == 0) body = seed;
            net_sdp_fuzz_one((const uint8_t*)body.data(), body.size());
        }
    }
}
