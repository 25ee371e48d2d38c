// Drives the admission fuzz entry (net_admit_fuzz.cpp) with a fixed-seed mutation loop over
// message runs a client could send: the registry hash, then a token signed by the openssl command
// with the run's test key (installed in the entry): one that admits, one for another title, a cut
// one, and one followed by a stray second hash.
#include <gtest/gtest.h>

#include <string>

#include "lib/data/fuzz_mutate.h"
#include "lib/rng.h"
#include "net_admit_test_keys.h"
#include "support/test_log_capture.h"

int net_admit_fuzz_one(const uint8_t* data, size_t size);
void net_admit_fuzz_use_keys(const char* jwks, u32 length);

namespace {

void admit_fuzz_append(std::string* out, const std::string& message) {
    out->push_back((char)(message.size() & 0xFF));
    out->push_back((char)(message.size() >> 8));
    *out += message;
}

// The entry's configuration: issuer "joe", audience "orvel", host "a" x 64, now 1300819000.
std::string admit_fuzz_token(const char* audience) {
    return net_admit_test::admit_keys().token(std::string("{\"iss\":\"joe\",\"aud\":\"") + audience +
                                              "\",\"sub\":\"p-1\",\"name\":\"P\",\"nonce\":\"" + std::string(64, 'a') +
                                              "\",\"iat\":1300818990,\"exp\":1300819600}");
}

std::string admit_fuzz_seed(u32 variant) {
    std::string out(1, '\x01');  // the hash message carries the server's own hash
    admit_fuzz_append(&out, std::string("\x04", 1) + std::string(8, '\0'));
    std::string token = "\x05" + admit_fuzz_token(variant == 3 ? "orvel-beta" : "orvel");
    if (variant == 1) token.resize(token.size() / 2);
    admit_fuzz_append(&out, token);
    if (variant == 2) admit_fuzz_append(&out, std::string("\x04", 1) + std::string(8, '\0'));
    return out;
}

const char k_admit_fuzz_alphabet[] = ".-_{}\"eyJ\x04\x05\x00\xFF";

}  // namespace

TEST(NetAdmitFuzz, seeded_mutations_of_admission_messages_never_trap_or_misreport) {
    const net_admit_test::AdmitKeys& keys = net_admit_test::admit_keys();
    ASSERT_TRUE(keys.ok);
    net_admit_fuzz_use_keys(keys.jwks.data(), (u32)keys.jwks.size());
    {
        // The seeds reach the end of the checks: one admits, one is for another title.
        TestLogCapture log;
        const std::string admitted = admit_fuzz_seed(0), other_title = admit_fuzz_seed(3);
        net_admit_fuzz_one((const uint8_t*)admitted.data(), admitted.size());
        EXPECT_TRUE(log.lines.empty()) << log.last();
        net_admit_fuzz_one((const uint8_t*)other_title.data(), other_title.size());
        EXPECT_EQ(log.last(), "netcode: connection 0 refused: its ID token is for another title");
    }
    // Every refusal is a WARN line; the loop's thousands stay out of the test's output.
    i32 level = os_log_get_level();
    os_log_set_level(OS_LOG_ERROR);
    Pcg32 g;
    pcg32_seed(&g, 0xad417u, 133);
    for (u32 variant = 0; variant < 4; variant++) {
        const std::string seed = admit_fuzz_seed(variant);
        std::string body = seed;
        for (u32 i = 0; i <= 1500; i++) {
            net_admit_fuzz_one((const uint8_t*)body.data(), body.size());
            if (pcg32_range_u32(&g, 0, 40) == 0) body = seed;
            fuzz_mutate(&body, &g, k_admit_fuzz_alphabet, sizeof k_admit_fuzz_alphabet - 1, 12000);
        }
    }
    os_log_set_level(level);
}
