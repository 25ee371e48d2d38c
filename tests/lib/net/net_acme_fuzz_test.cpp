// Drives the ACME client's fuzz entry with fixed-seed mutation loops over real answers: the
// directory, an order, authorizations pending and valid with their challenges, problems, orders
// processing and valid, and a certificate chain.
#include "net_acme_fuzz.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../data/fuzz_mutate.h"
#include "lib/rng.h"

namespace {

// Lays out the bytes as net_acme_fuzz_one reads them. State 7, status 200, no location, retry "3"
// gives 7, 0, 200, 0, 1, '3' and then the body; status 400 is stored as 1, 144.
std::string net_acme_fuzz_input(u8 state, u16 status, const std::string& location, const std::string& retry,
                                const std::string& body) {
    std::string out;
    out += (char)state;
    out += (char)(status >> 8);
    out += (char)(status & 0xFF);
    // The length has a single byte, so location and retry must stay below 256 characters; 256
    // would be stored as 0 and the text read as what follows.
    out += (char)location.size();
    out += location;
    out += (char)retry.size();
    out += retry;
    return out + body;
}

TEST(NetAcmeFuzz, answers_survive_seeded_mutations) {
    // Each answer is paired with the state that it is meant for, so the unmutated seed gets past
    // the first checks and mutations start from there.
    std::vector<std::string> seeds = {
        net_acme_fuzz_input(
            1, 200, "", "",
            "{\"newNonce\":\"https://ca/n\",\"newAccount\":\"https://ca/a\",\"newOrder\":\"https://ca/o\","
            "\"meta\":{\"profiles\":{\"shortlived\":\"x\"}}}"),
        net_acme_fuzz_input(3, 201, "https://ca/acct/1", "", "{\"status\":\"valid\"}"),
        net_acme_fuzz_input(4, 201, "https://ca/order/1", "",
                            "{\"status\":\"pending\",\"finalize\":\"https://ca/f\",\"authorizations\":[\"https://ca/"
                            "z/1\",\"https://ca/z/2\",\"https://ca/z/3\",\"https://ca/z/4\",\"https://ca/z/5\"]}"),
        net_acme_fuzz_input(
            5, 200, "", "",
            "{\"status\":\"pending\",\"challenges\":[{\"type\":\"tls-alpn-01\",\"url\":\"u\",\"token\":"
            "\"t\"},{\"type\":\"http-01\",\"url\":\"https://ca/c\",\"token\":\"A-b_9cdefghijklmnopqrstuv\"}]}"),
        net_acme_fuzz_input(7, 200, "", "3", "{\"status\":\"pending\"}"),
        net_acme_fuzz_input(7, 200, "", "", "{\"status\":\"valid\"}"),
        net_acme_fuzz_input(9, 200, "", "120", "{\"status\":\"processing\"}"),
        net_acme_fuzz_input(9, 200, "", "", "{\"status\":\"valid\",\"certificate\":\"https://ca/cert/1\"}"),
        net_acme_fuzz_input(4, 400, "", "",
                            "{\"type\":\"urn:ietf:params:acme:error:badNonce\",\"detail\":\"a\\u0041\\n\\\"b\"}"),
        net_acme_fuzz_input(10, 200, "", "",
                            "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUD2Vx\n-----END CERTIFICATE-----\n"),
    };
    const char alphabet[] = "{}[]\",:\\ \n0123456789aeu-_/";
    Pcg32 g;
    // One generator serves all seeds in turn: runs repeat exactly, but adding or moving a seed
    // changes the mutations of those after it.
    pcg32_seed(&g, 0xAC3E, 5);
    for (const std::string& seed : seeds) {
        ASSERT_EQ(net_acme_fuzz_one((const uint8_t*)seed.data(), seed.size()), 0);
        std::string input = seed;
        for (u32 i = 0; i < 1500; i++) {
            fuzz_mutate(&input, &g, alphabet, sizeof alphabet - 1, 1 << 14);
            // Mutations pile up on the same input until about one round in 40 goes back to the
            // seed. Inputs under 3 bytes go back too: the entry would ignore them, and the next
            // line needs a first byte.
            if (input.size() < 3 || pcg32_range_u32(&g, 0, 40) == 0) input = seed;
            // The entry also takes its count of nonce retries from the top two bits of this byte,
            // so that stays at the seed's 0 as well.
            input[0] = seed[0];  // keep the state
            // The result needs no check, as a broken rule aborts the process. The entry keeps one
            // client for all inputs, so a failure may depend on earlier ones.
            net_acme_fuzz_one((const uint8_t*)input.data(), input.size());
        }
    }
}

}  // namespace
