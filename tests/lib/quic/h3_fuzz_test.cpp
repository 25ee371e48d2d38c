// Drives the HTTP/3 fuzz entries with fixed-seed mutation loops over real sections and frames.
#include "h3_fuzz.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h3_test_util.h"
#include "lib/data/fuzz_mutate.h"
#include "support/test_hex.h"

namespace {

// The first byte is zero, so the length has to come from sizeof less the terminator; strlen would
// return 0.
const char k_h3_alphabet[] = "\x00\x01\x04\x07\x0d\x1f\x20\x3f\x40\x50\x51\x7f\x80\x81\xc0\xd9\xff";

// Each seed runs once unchanged before its first mutation. One generator serves all seeds in turn,
// so adding or reordering seeds changes the inputs of the later ones, while an unchanged list
// repeats exactly.
void h3_fuzz_loop(int (*one)(const uint8_t*, size_t), const std::vector<std::string>& seeds, u32 rounds, u64 seed) {
    Pcg32 g;
    pcg32_seed(&g, seed, 11);
    for (const std::string& s : seeds) {
        std::string body = s;
        for (u32 i = 0; i < rounds; i++) {
            one((const uint8_t*)body.data(), body.size());
            // Mutations pile up on body; about one draw in forty returns to the seed so that
            // inputs do not drift too far from valid data. The 16384-byte cap stays under the
            // 65536 bytes above which the entries return at once.
            if (pcg32_range_u32(&g, 0, 40) == 0) body = s;
            fuzz_mutate(&body, &g, k_h3_alphabet, sizeof k_h3_alphabet - 1, 1 << 14);
        }
    }
}

std::string h3_fuzz_unhex(const char* hex) {
    std::vector<u8> v = test_unhex(hex);
    return std::string(v.begin(), v.end());
}

}  // namespace

TEST(H3Fuzz, qpack_decoder_survives_seeded_mutations) {
    std::vector<std::string> seeds = {
        h3_fuzz_unhex("0000510b2f696e6465782e68746d6c"),
        h3_fuzz_unhex("0000d95f4d84aec3771a4b"),
        h3_fuzz_unhex("0000cf5f4d8a9d29ad171863c78f0b97c8e9ae82ae43d3"),
        h3_fuzz_unhex("000023616263838eff1f7f9f"),
        h3_fuzz_unhex("03811011"),
    };
    h3_fuzz_loop(qpack_decode_fuzz_one, seeds, 20000, 0x9204);
}

TEST(H3Fuzz, frame_reader_survives_seeded_mutations) {
    std::vector<u8> get = h3_test_headers({h3_test_field(":method", "GET"), h3_test_field(":scheme", "https"),
                                           h3_test_field(":authority", "localhost"), h3_test_field(":path", "/")});
    std::string request(get.begin(), get.end());
    std::vector<std::string> seeds = {
        h3_fuzz_unhex("0307") + "\x04\x09\x08\x01\x33\x01" + h3_fuzz_unhex("ab60374201") + h3_fuzz_unhex("070108"),
        h3_fuzz_unhex("0205") + h3_fuzz_unhex("0d01040301020702040021020000"),
        h3_fuzz_unhex("0140") + request + h3_fuzz_unhex("000568656c6c6f") + request,
        h3_fuzz_unhex("0010") + h3_fuzz_unhex("01055f4d8300d9") + h3_fuzz_unhex("0007990b4d3d0243e8") +
            h3_fuzz_unhex("000768430400000007"),
    };
    // The first two bytes of a seed pick side, stream and split, and the four seeds cover all four
    // pairings. 0307 is a server's control stream split at 7 % 15 = 7, five bytes into the
    // nine-byte SETTINGS payload.
    h3_fuzz_loop(h3_frames_fuzz_one, seeds, 5000, 0x9114);
}
