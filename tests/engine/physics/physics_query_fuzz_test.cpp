// Drives the query fuzz entry (physics_query_fuzz.cpp) with a fixed-seed mutation loop from seeds
// of every entry and kind pairing: sane shapes that hit, and bytes of NaN, infinities and huge or
// tiny values.
#include <gtest/gtest.h>

#include <string>

#include "lib/data/fuzz_mutate.h"
#include "lib/rng.h"
#include "support/test_log_capture.h"

int physics_query_fuzz_input(const uint8_t* data, size_t size);

namespace {

std::string query_fuzz_seed(u8 entry, u8 kinds, const float* values, u32 count) {
    std::string s;
    s += (char)entry;
    s += (char)kinds;
    s.append((const char*)values, count * sizeof(float));
    return s;
}

}  // namespace

TEST(PhysicsQueryFuzz, seeded_mutations_are_refused_or_answered) {
    TestLogCapture quiet;  // refusals log at ERROR
    // Enough floats for two hull clouds and the placement: sane values that hit.
    float sane[64];
    for (u32 i = 0; i < 64; i++) sane[i] = (float)((i * 7) % 11) * 0.25f - 1.0f;
    sane[3] = 0.5f;
    const char alphabet[] = {0, 1, 0x3f, (char)0x80, (char)0xbf, 0x7f, (char)0xff, (char)0xc0, 0x40, 0x00};
    Pcg32 g;
    pcg32_seed(&g, 0x9e3779b9u, 7);
    for (u32 entry = 0; entry < 4; entry++)
        for (u32 kinds = 0; kinds < 16; kinds++) {
            std::string seed = query_fuzz_seed((u8)entry, (u8)(kinds | 0x10), sane, 64);
            std::string body = seed;
            for (u32 round = 0; round < 300; round++) {
                physics_query_fuzz_input((const uint8_t*)body.data(), body.size());
                if (pcg32_range_u32(&g, 0, 30) == 0) body = seed;
                char head[2] = {body.size() > 0 ? body[0] : seed[0], body.size() > 1 ? body[1] : seed[1]};
                fuzz_mutate(&body, &g, alphabet, sizeof alphabet, 512);
                if (body.size() >= 2) {
                    body[0] = head[0];
                    // Keep the kinds most of the time; sometimes the rotation flag flips.
                    if (pcg32_range_u32(&g, 0, 8) != 0) body[1] = head[1];
                }
            }
        }
}
