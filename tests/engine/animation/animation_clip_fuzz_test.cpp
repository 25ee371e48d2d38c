// Drives the cooked clip fuzz entry (animation_clip_fuzz.cpp) with a fixed-seed mutation loop:
// every mutant of an encoded clip is refused by the clip check or samples without an
// out-of-bounds read (the sanitizer build catches one).
#include <gtest/gtest.h>

#include <string>

#include "lib/data/fuzz_mutate.h"
#include "lib/rng.h"
#include "support/test_log_capture.h"

int animation_clip_fuzz_one(const uint8_t* data, size_t size);

namespace {

TEST(AnimationClipFuzz, mutated_clips_are_refused_or_sample_in_bounds) {
    Pcg32 g;
    pcg32_seed(&g, 77, 5);
    TestLogCapture quiet;
    std::string alphabet;
    for (u32 c = 0; c < 256; c++) alphabet.push_back((char)c);
    std::string text;
    u32 sampled = 0;
    for (u32 i = 0; i < 3000; i++) {
        if (i % 50 == 0) {
            text.assign(3 + pcg32_next(&g) % 24, '\0');
            for (char& c : text) c = (char)(pcg32_next(&g) & 0xFF);
            text[1] = (char)(16 + pcg32_next(&g) % 200);  // mostly whole clips
        }
        fuzz_mutate(&text, &g, alphabet.data(), (u32)alphabet.size(), 96);
        sampled += (u32)animation_clip_fuzz_one((const uint8_t*)text.data(), text.size());
    }
    // Enough mutants get past the check to exercise the sampler on damaged values.
    EXPECT_GT(sampled, 300u);
}

}  // namespace
