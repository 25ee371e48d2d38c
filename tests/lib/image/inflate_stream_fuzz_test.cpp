// Drives the streaming inflater's fuzz entry (inflate_stream_fuzz.cpp) with a fixed-seed mutation
// loop over zlib's raw deflate data of text, runs and noise at the fastest, default and best
// levels and stored, each under a few span, drain and limit bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_test_support.h"
#include "lib/data/fuzz_mutate.h"

int inflate_stream_fuzz_one(const uint8_t* data, size_t size);

TEST(InflateStreamFuzz, seeded_mutations_of_deflate_streams) {
    Bytes raw;
    const char* text = "the window keeps 32 KiB of history for back-references; ";
    for (u32 i = 0; i < 40; i++) raw.insert(raw.end(), text, text + strlen(text) - (i % 7));
    u32 x = 3;
    for (u32 i = 0; i < 600; i++) {
        x = x * 1103515245u + 12345u;
        raw.push_back(i % 200 < 100 ? (u8)(x >> 24) : (u8)(i / 9));
    }
    const u8 heads[][3] = {{0x00, 0x00, 0x00}, {0x13, 0x02, 0x45}, {0x05, 0x40, 0x00}, {0x1f, 0xff, 0x20}};
    const char alphabet[] = {0, 1, 2, 3, 4, 5, 0x7f, (char)0x80, (char)0xfe, (char)0xff};
    Pcg32 g;
    pcg32_seed(&g, 0x1f1a7e5u, 9);
    for (int level : {0, 1, 6, 9}) {
        Bytes z = zlib_compress(raw, level);
        const std::string stream((const char*)z.data() + 2, z.size() - 6);  // raw deflate: no header or trailer
        for (const u8* head : heads) {
            const std::string seed = std::string((const char*)head, 3) + stream;
            std::string body = seed;
            for (u32 i = 0; i < 500; i++) {
                inflate_stream_fuzz_one((const uint8_t*)body.data(), body.size());
                if (pcg32_range_u32(&g, 0, 32) == 0) body = seed;
                fuzz_mutate(&body, &g, alphabet, sizeof alphabet, 8192);
            }
        }
    }
}
