// Drives the stroke-icon fuzz entry (ui_icon_fuzz.cpp) with a fixed-seed mutation loop from cooked
// icon blobs: a letter of two strokes, a set where every stroke names every point, and an empty
// set, each asked for a code point it has and one it lacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ui/ui_icon_blob.h"
#include "lib/data/fuzz_mutate.h"
#include "support/test_log_capture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string icon_seed(u32 codepoint, const std::vector<u8>& blob) {
    std::string s((const char*)&codepoint, 4);
    s.append((const char*)blob.data(), blob.size());
    return s;
}

}  // namespace

TEST(UiIconFuzz, seeded_mutations_of_stroke_blobs) {
    TestLogCapture quiet;  // the damaged-blob warnings are expected here
    std::vector<UIIconStrokePoint> points;
    for (u32 i = 0; i < 16; i++) points.push_back({(f32)i, (f32)(15 - i), (f32)(i & 1), 0});
    std::vector<UIIconStroke> every;
    for (u32 i = 0; i < 8; i++) every.push_back({'E', 0, 16, 1.5f});
    const std::vector<u8> blobs[] = {
        test_icon_blob(16, 16, {{'A', 0, 5, 2}, {'A', 5, 11, 1}, {'C', 2, 3, 1}}, points),
        test_icon_blob(4, 0, every, points),
        test_icon_blob(1, 1, {}, {}),
    };
    const char alphabet[] = {0, 1, 4, 16, 0x10, 0x41, 0x45, 0x7f, (char)0x80, (char)0xff};
    Pcg32 g;
    pcg32_seed(&g, 0x1c0f5eedu, 7);
    for (const std::vector<u8>& blob : blobs) {
        for (u32 cp : {(u32)'A', (u32)'E', (u32)'Q'}) {
            const std::string seed = icon_seed(cp, blob);
            std::string body = seed;
            for (u32 i = 0; i <= 1500; i++) {
                LLVMFuzzerTestOneInput((const uint8_t*)body.data(), body.size());
                if (pcg32_range_u32(&g, 0, 48) == 0) body = seed;
                fuzz_mutate(&body, &g, alphabet, sizeof alphabet, 4096);
            }
        }
    }
}
