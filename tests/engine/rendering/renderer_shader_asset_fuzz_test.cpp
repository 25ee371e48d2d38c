// Drives the cooked-variant fuzz entry (renderer_shader_asset_fuzz.cpp) with a fixed-seed mutation
// loop over the variant cooked at build time: bytes mutated, and array fields (offsets, sizes,
// element sizes) and the header's size set to edge values.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "engine/rendering/renderer_shader_asset.h"
#include "lib/data/fuzz_mutate.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"

int shader_variant_fuzz_one(const uint8_t* data, size_t size);

namespace {

void variant_fuzz_word(std::string* s, Pcg32* g) {
    if (s->size() < sizeof(ShaderVariantBlobAsset)) return;
    static const u32 values[] = {0,          1,          3,          4,          8,          12,         19,
                                 20,         32,         280,        0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000,
                                 0xFFFFFFFF, 0xFFFFFFF0, 0xFFFFFF00, 0x7FFFFFF0, 0x40000000, 0x00000118, 0x07230203};
    // A word of the header's size or of any array field (56 .. 276).
    u32 word = pcg32_range_u32(g, 0, 4) == 0 ? 2 : pcg32_range_u32(g, 14, 69);
    u32 v = values[pcg32_range_u32(g, 0, sizeof values / sizeof values[0])];
    memcpy(&(*s)[word * 4], &v, 4);
}

const char k_variant_alphabet[] = "\x00\x01\x02\x03\x04\x08\x10\x14\x20\x40\x80\xFF";

}  // namespace

TEST(RendererShaderAssetFuzz, seeded_mutations_of_a_cooked_variant_never_reach_outside_it) {
    TestMainThread main_thread;
    std::ifstream f(std::string(QV_TEST_COOKED_DIR) + "/cooked/shaders/renderer_variant_lit_vulkan.qva",
                    std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string seed = ss.str();
    ASSERT_GT(seed.size(), sizeof(ShaderVariantBlobAsset));
    TestLogCapture quiet;  // every refusal logs a line
    u32 accepted = 0;
    Pcg32 g;
    pcg32_seed(&g, 0x716176u, 82);
    std::string body = seed;
    for (u32 i = 0; i <= 6000; i++) {
        u64 lines = quiet.lines.size();
        shader_variant_fuzz_one((const uint8_t*)body.data(), body.size());
        accepted += quiet.lines.size() == lines;
        if (quiet.lines.size() > 256) quiet.lines.clear();
        if (pcg32_range_u32(&g, 0, 32) == 0) body = seed;
        if (pcg32_range_u32(&g, 0, 2))
            variant_fuzz_word(&body, &g);
        else
            fuzz_mutate(&body, &g, k_variant_alphabet, sizeof k_variant_alphabet - 1, 1 << 16);
    }
    EXPECT_GT(accepted, 50u);  // the loop also walks variants the check takes
}
