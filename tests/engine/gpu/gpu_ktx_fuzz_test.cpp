// Drives the KTX fuzz entry (gpu_ktx_fuzz.cpp) with a fixed-seed mutation loop over files the
// engine's own writer makes: plain RGBA8 and BC1 chains and a cubemap, mutated byte by byte and in
// their header words (sizes, counts and formats set to edge values).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/internal/gpu_res.h"
#include "lib/data/fuzz_mutate.h"
#include "lib/image/ktx.h"
#include "lib/memory.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"

int gpu_ktx_fuzz_one(const uint8_t* data, size_t size);

namespace {

std::string ktx_fuzz_seed_chain(u32 gl, u32 w, u32 h, u32 levels, u32 block) {
    std::vector<std::vector<u8>> data;
    std::vector<KtxMip> mips;
    for (u32 m = 0; m < levels; m++) {
        u32 lw = w >> m ? w >> m : 1, lh = h >> m ? h >> m : 1;
        u32 n = block ? (lw + 3) / 4 * ((lh + 3) / 4) * block : lw * lh * 4;
        data.emplace_back(n, (u8)(m * 17 + 3));
    }
    for (u32 m = 0; m < levels; m++)
        mips.push_back({data[m].data(), (u32)data[m].size(), w >> m ? w >> m : 1, h >> m ? h >> m : 1});
    std::string out(8192, '\0');
    out.resize(ktx_write_to_buffer(gl, mips.data(), levels, (u8*)out.data(), out.size()));
    return out;
}

std::string ktx_fuzz_seed_cube(u32 edge) {
    std::vector<u8> face((size_t)edge * edge * 4, 0x5A);
    KtxCubeLevel l = {};
    for (u32 f = 0; f < 6; f++) l.faces[f] = face.data();
    l.byte_count = (u32)face.size();
    l.width = l.height = edge;
    std::string out(4096, '\0');
    out.resize(ktx_write_cubemap_to_buffer(0x8058, 0x1908, 0x1401, &l, 1, (u8*)out.data(), out.size()));
    return out;
}

// A header or level-size word set to a value near an edge.
void ktx_fuzz_word(std::string* s, Pcg32* g) {
    if (s->size() < 68) return;
    static const u32 values[] = {0,          1,      2,      3,      4,      5,         6,       7,
                                 8,          31,     32,     33,     64,     0xFFFF,    0x10000, 0x7FFFFFFF,
                                 0xFFFFFFFF, 0x8058, 0x83F1, 0x8E8C, 0x8D64, 0x80000000};
    u32 word = pcg32_range_u32(g, 4, 17);  // glType (16) .. the first level's size (64)
    u32 v = values[pcg32_range_u32(g, 0, sizeof values / sizeof values[0])];
    memcpy(&(*s)[word * 4], &v, 4);
}

const char k_ktx_alphabet[] = "\x00\x01\x02\x04\x06\x08\x10\x20\x40\x80\xFF";

}  // namespace

TEST(GpuKtxFuzz, seeded_mutations_of_chains_and_cubemaps_never_pass_a_level_the_file_does_not_hold) {
    TestMainThread main_thread;
    TestLogCapture quiet;  // every refusal logs a line
    const std::string seeds[] = {ktx_fuzz_seed_chain(0x8058, 8, 4, 3, 0), ktx_fuzz_seed_chain(0x83F1, 16, 8, 4, 8),
                                 ktx_fuzz_seed_chain(0x8E8C, 12, 12, 2, 16), ktx_fuzz_seed_cube(4)};
    Pcg32 g;
    pcg32_seed(&g, 0x6b7478u, 5);
    for (const std::string& seed : seeds) {
        ASSERT_GT(seed.size(), 64u);
        std::string body = seed;
        for (u32 i = 0; i <= 3000; i++) {
            gpu_ktx_fuzz_one((const uint8_t*)body.data(), body.size());
            if (pcg32_range_u32(&g, 0, 48) == 0) body = seed;
            if (pcg32_range_u32(&g, 0, 2))
                ktx_fuzz_word(&body, &g);
            else
                fuzz_mutate(&body, &g, k_ktx_alphabet, sizeof k_ktx_alphabet - 1, 1 << 16);
        }
    }
}

// A level's byte count is worked out in 64 bits without wrapping: sides near 2^32 that round up
// past 32 bits, or whose rows times row bytes pass 64, never come out as an empty level that a
// file of no pixel data matches.
TEST(GpuKtxFuzz, sides_near_the_32_bit_limit_never_make_an_empty_level) {
    TestMainThread main_thread;
    TestLogCapture quiet;
    struct Case {
        const char* name;
        u32 gl, width, height;
    };
    const Case cases[] = {
        {"block columns round past 32 bits", 0x83F1, 0xFFFFFFFEu, 4},
        {"block rows round past 32 bits", 0x83F1, 4, 0xFFFFFFFDu},
        {"blocks of both sides fill 64 bits", 0x8E8C, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"8-byte pixels pass 64 bits", 0x881A, 0x80000000u, 0x80000000u},
        {"4-byte pixels fill 64 bits", 0x8058, 0x80000000u, 0x80000000u},
    };
    Arena* arena = ARENA_CREATE(QV_MB(1), QV_KB(64));
    for (const Case& k : cases) {
        std::string file = ktx_fuzz_seed_chain(k.gl, 4, 4, 1, k.gl == 0x8058 ? 0 : 16);
        ASSERT_GE(file.size(), 68u) << k.name;
        file.resize(68);  // the header and a level size word: no pixel data
        const u32 words[][2] = {{36, k.width}, {40, k.height}, {64, 0}};
        for (const auto& w : words) memcpy(&file[w[0]], &w[1], 4);
        arena_reset(arena);
        Allocator a;
        arena_allocator(&a, arena);
        KtxFile f = {};
        ASSERT_EQ(ktx_read(file.data(), file.size(), &f, &a), 1u) << k.name;
        for (u32 use : {GPU_KTX_TEXTURE, GPU_KTX_ARRAY_LAYER}) {
            VkFormat format = VK_FORMAT_UNDEFINED;
            EXPECT_EQ(gpu_vk_ktx_check(&f, use, &format), 0u) << k.name << ", use " << use;
        }
    }
    arena_destroy(arena);
}
