// Drives the recording control's fuzz entry (qv_video_fuzz.cpp) with a fixed-seed mutation loop
// over well-formed and edge values of each reader: sizes, rates, lengths with exponents and
// signs, and save arguments with colons in their paths.
#include <gtest/gtest.h>

#include <string>

#include "lib/data/fuzz_mutate.h"

int qv_video_fuzz_one(const uint8_t* data, size_t size);

TEST(QvVideoFuzz, seeded_mutations_of_options_and_save_arguments_keep_every_reader_in_bounds) {
    const char* seeds[] = {
        "1280x720", "1280X720", "4294967295x4294967295", "240",     "60", "10",          "0.5", "3600", "1e38",
        "nan",      "inf",      "C:/clips/a.mp4:10",     "a:b:c:5", ":3", "x.mp4:-1e-45"};
    const char alphabet[] = "0123456789xX:.-+eEnaif \t";
    Pcg32 g;
    pcg32_seed(&g, 0x766964u, 3);
    for (const char* seed : seeds) {
        std::string body = seed;
        for (u32 i = 0; i <= 2000; i++) {
            qv_video_fuzz_one((const uint8_t*)body.data(), body.size());
            if (pcg32_range_u32(&g, 0, 32) == 0) body = seed;
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 256);
        }
    }
}
