// Drives the animation sampler fuzz entry (anim_clip_resample_fuzz.cpp) with a fixed-seed
// mutation loop over byte strings that decode to rigs, channels, key times and values.
#include <gtest/gtest.h>

#include <string>

#include "lib/data/fuzz_mutate.h"
#include "lib/rng.h"
#include "support/test_log_capture.h"

int anim_clip_resample_fuzz_one(const uint8_t* data, size_t size);

namespace {

TEST(AnimClipResampleFuzz, mutated_samplers_never_assert) {
    Pcg32 g;
    pcg32_seed(&g, 66, 1);
    TestLogCapture quiet;
    std::string seed;
    for (u32 i = 0; i < 400; i++) seed.push_back((char)(pcg32_next(&g) & 0xFF));
    std::string alphabet;
    for (u32 c = 0; c < 256; c++) alphabet.push_back((char)c);
    std::string text = seed;
    for (u32 i = 0; i < 2500; i++) {
        if (i % 40 == 0) {
            text = seed;
            for (char& c : text) c = (char)(pcg32_next(&g) & 0xFF);
        }
        fuzz_mutate(&text, &g, alphabet.data(), (u32)alphabet.size(), 2048);
        anim_clip_resample_fuzz_one((const uint8_t*)text.data(), text.size());
    }
}

}  // namespace
