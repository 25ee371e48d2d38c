// Drives the speech blob fuzz entry (nn_asr_fuzz.cpp) with a fixed-seed mutation loop over the
// scripted model's vocabulary and a filter bank: words of the header, the array records and the
// offsets overwritten with edge values, byte flips, inserts and cuts; now and then a pipeline runs
// on what the checks took.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/data/fuzz_mutate.h"
#include "lib/nn/nn_asr.h"
#include "os/os_log.h"
#include "support/nn_asr_script.h"

int nn_asr_fuzz_one(const uint8_t* data, size_t size);
extern u64 nn_asr_fuzz_taken;
extern u64 nn_asr_fuzz_ran;

namespace {

std::string asr_fuzz_input(u8 mode, const std::vector<u64>& blob) {
    std::string s(1, (char)mode);
    s.append((const char*)blob.data(), ((const BlobAssetHeader*)blob.data())->asset_size);
    return s;
}

// One word, mostly in the header and array records (the first 88 bytes), else anywhere.
void asr_fuzz_poke(std::string* s, Pcg32* g) {
    static const u32 edges[] = {0, 1, 2, 3, 4, 5, 16, 72, 88, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFC, 51866};
    if (s->size() < 9) return;
    u32 words = (u32)((s->size() - 1) / 4);
    u32 at = 1 + 4 * (pcg32_range_u32(g, 0, 3) ? pcg32_range_u32(g, 14, 22) : pcg32_range_u32(g, 0, words));
    if (at + 4 > s->size()) return;
    u32 v = edges[pcg32_range_u32(g, 0, sizeof edges / sizeof edges[0])];
    memcpy(&(*s)[at], &v, 4);
}

TEST(NnAsrFuzz, seeded_mutations_of_vocabularies_and_filter_banks) {
    i32 level = os_log_get_level();
    os_log_set_level(OS_LOG_ERROR + 1);  // every refusal logs a line
    const char alphabet[] = "\x00\x01\x20\x28\x29\x2a\x5b\x5d\xc3\xff";
    const std::string seeds[] = {
        asr_fuzz_input(0, asr_script::vocab_blob(asr_script::texts(1))),  // mostly text: flips there keep it valid
        asr_fuzz_input(1, asr_script::filter_blob(asr_script::simple_filters())),
    };
    Pcg32 g;
    pcg32_seed(&g, 0x61737266u, 11);
    u32 runs = 0;
    for (const std::string& seed : seeds) {
        std::string body = seed;
        for (u32 i = 0; i < 1500; i++) {
            body[0] = (char)((seed[0] & 1) | (i % 50 == 0 ? 2 : 0));
            runs += (body[0] & 2) != 0;
            nn_asr_fuzz_one((const uint8_t*)body.data(), body.size());
            if (pcg32_range_u32(&g, 0, 6) == 0) body = seed;
            if (pcg32_range_u32(&g, 0, 2))
                asr_fuzz_poke(&body, &g);
            else
                fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 1 << 20);
        }
    }
    os_log_set_level(level);
    printf("%llu blobs taken, %llu of %u pipelines run to done\n", (unsigned long long)nn_asr_fuzz_taken,
           (unsigned long long)nn_asr_fuzz_ran, runs);
    EXPECT_GT(nn_asr_fuzz_taken, 80u) << "the loop must reach past the checks";
    EXPECT_GT(nn_asr_fuzz_ran, 8u);
}

TEST(NnAsrFuzz, seeds_run_to_the_end) {
    u64 ran = nn_asr_fuzz_ran;
    std::string vocab = asr_fuzz_input(2, asr_script::vocab_blob(asr_script::texts(0)));
    std::string filters = asr_fuzz_input(3, asr_script::filter_blob(asr_script::simple_filters()));
    nn_asr_fuzz_one((const uint8_t*)vocab.data(), vocab.size());
    nn_asr_fuzz_one((const uint8_t*)filters.data(), filters.size());
    EXPECT_EQ(nn_asr_fuzz_ran, ran + 2);
}

}  // namespace
