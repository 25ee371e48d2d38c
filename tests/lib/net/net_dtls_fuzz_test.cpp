// Drives the DTLS fuzz entries with fixed-seed mutation loops over real traffic: protected records
// of both versions and the datagrams of whole handshakes of both versions.
#include "net_dtls_fuzz.h"

#include <gtest/gtest.h>

#include "../data/fuzz_mutate.h"
#include "net_dtls_util.h"

namespace {

// Every datagram of one clean handshake, split by direction.
void dtls_fuzz_capture(u32 versions, std::vector<std::string>* to_server, std::vector<std::string>* to_client) {
    DtlsTestPair p;
    DtlsDesc cd = p.desc(0, 50 + versions), sd = p.desc(1, 50 + versions);
    cd.versions = sd.versions = versions;
    cd.mtu = sd.mtu = 400;
    p.start(cd, sd, 50);
    u8 buf[2048];
    // No timeout is fired in these rounds, so they carry only what each side sends of its own
    // accord. A round with nothing to send does nothing.
    for (u32 round = 0; round < 20; round++) {
        for (u32 n; (n = dtls_poll(p.client, buf, sizeof buf)) != 0;) {
            to_server->emplace_back((const char*)buf, n);
            dtls_recv(p.server, buf, n, p.now);
        }
        for (u32 n; (n = dtls_poll(p.server, buf, sizeof buf)) != 0;) {
            to_client->emplace_back((const char*)buf, n);
            dtls_recv(p.client, buf, n, p.now);
        }
    }
}

TEST(NetDtlsFuzz, readers_survive_seeded_mutations) {
    // The first byte of a seed is the mode dtls_fuzz_one reads. In the last entry substr(1) takes
    // it off the second record, so both records lie back to back in one datagram.
    std::vector<std::string> seeds = {
        dtls_fuzz_seed_record(0, DTLS_CT_APPLICATION_DATA, "data"),
        dtls_fuzz_seed_record(0, DTLS_CT_HANDSHAKE,
                              std::string("\x18\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x01", 13)),
        dtls_fuzz_seed_record(0, DTLS_CT_ACK, std::string("\x00\x10", 2) + std::string(16, '\0')),
        dtls_fuzz_seed_record(1, DTLS_CT_APPLICATION_DATA, "data") +
            dtls_fuzz_seed_record(1, DTLS_CT_ALERT, std::string("\x01\x00", 2)).substr(1),
    };
    for (u32 versions : {1u, 2u, 3u}) {
        std::vector<std::string> to_server, to_client;
        dtls_fuzz_capture(versions, &to_server, &to_client);
        ASSERT_FALSE(to_server.empty());
        ASSERT_FALSE(to_client.empty());
        // Mode 2 hands its bytes to dtls_on_handshake_record, which expects no record header, so
        // those 13 bytes are cut. Mode 3 reads through dtls_recv and gets whole datagrams.
        seeds.push_back(std::string(1, '\x02') + to_server[0].substr(13));  // the ClientHello record's payload
        for (u32 i = 0; i < to_client.size() && i < 3; i++) seeds.push_back(std::string(1, '\x03') + to_client[i]);
    }
    const char alphabet[] = "\x00\x01\x02\x03\x0b\x0c\x0e\x10\x14\x16\x17\x1a\x20\x2c\x2f\x40\x80\xfe\xfd\xff";
    Pcg32 g;
    pcg32_seed(&g, 0xD715, 5);
    for (const std::string& seed : seeds) {
        // The return value is 0 on every path; a broken invariant aborts the process instead.
        ASSERT_EQ(dtls_fuzz_one((const uint8_t*)seed.data(), seed.size()), 0);
        std::string body = seed;
        // Mutations pile up on one body until it is empty or the draw is 0, then it restarts from
        // the seed. The empty check must precede the write to body[0].
        for (u32 i = 0; i < 1500; i++) {
            // The - 1 leaves out the literal's closing NUL. 1 << 14 is 16384, below the 20000
            // bytes above which dtls_fuzz_one returns without reading.
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 1 << 14);
            if (body.empty() || pcg32_range_u32(&g, 0, 40) == 0) body = seed;
            body[0] = seed[0];  // keep the mode
            dtls_fuzz_one((const uint8_t*)body.data(), body.size());
        }
    }
}

}  // namespace
