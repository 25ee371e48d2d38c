// Drives the answer fuzz entry (account_answer_fuzz.cpp) with a fixed-seed mutation loop from
// well-formed answers of every kind the store client reads, and a callback query.
#include <gtest/gtest.h>

#include <string>

#include "lib/data/fuzz_mutate.h"
#include "lib/rng.h"

// Feeds the entry 2501 inputs per seed, each made by damaging the one before, so changes pile up
// until a random draw puts the seed back. There are no expectations here: a broken rule aborts the
// whole process, so finishing the loops is the pass.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(AccountAnswerFuzz, seeded_mutations_of_service_answers) {
    const std::string seeds[] = {
        "{\"access_token\":\"at-1\",\"token_type\":\"DPoP\",\"expires_in\":3600}",
        "{\"error\":\"use_dpop_nonce\",\"error_description\":\"x\"}",
        "{\"request_uri\":\"urn:x:1\",\"verify_code\":\"VX-1\",\"expires_in\":600}",
        "{\"device_code\":\"dc\",\"user_code\":\"AB-CD\",\"verification_uri\":\"https://w.example/device\","
        "\"verification_uri_complete\":\"https://w.example/device?u=1\",\"expires_in\":600,\"interval\":5}",
        "{\"access_token\":\"t\",\"token_type\":\"DPoP\",\"device_id\":\"dev-1\",\"account\":{\"account_id\":\"a\","
        "\"email\":\"e@x\",\"plan\":\"p\",\"extra\":[1,{\"k\":\"v\"}]}}",
        "state=abc%2Dd&code=c+1&iss=https%3A%2F%2Fi.example&error=x",
        "type QvOstrelAccount\nversion 1\n---\norg team-1\n",
    };
    // Mixes JSON and query punctuation with a zero byte, control bytes, a lone UTF-8 lead byte
    // (0xc3) and 0xff, which UTF-8 never contains.
    const char alphabet[] = {'{', '}', '[', ']', '"', ':',  ',', '\\', 'u',  '0',        '9',
                             '%', '&', '=', '+', ' ', '\n', 0,   1,    0x7f, (char)0xc3, (char)0xff};
    // One generator runs through all seeds, so adding or reordering a seed changes the mutations
    // of those after it.
    Pcg32 g;
    pcg32_seed(&g, 0xacc0facedull, 3);
    for (const std::string& seed : seeds) {
        std::string body = seed;
        for (u32 i = 0; i <= 2500; i++) {
            // Runs before the mutation, so pass 0 tests the seed unchanged.
            LLVMFuzzerTestOneInput((const uint8_t*)body.data(), body.size());
            if (pcg32_range_u32(&g, 0, 40) == 0) body = seed;
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet, 8192);
        }
    }
}
