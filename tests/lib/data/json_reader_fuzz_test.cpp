// Drives the JSON reader's fuzz entry with a fixed-seed mutation loop over hand-picked seeds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz_mutate.h"
#include "lib/rng.h"
#include "os/os_log.h"

// Runs the JSON reader's fuzz target on eight seeds, on long chains of mutated copies and on a few
// oversized texts. The target reports a broken rule by calling abort, so nothing here compares
// results: reaching the end is the pass, and a failure ends the whole test process. The random
// draws come from one generator with a fixed seed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The last seed fills name, pairs and texture, the blob members whose references the target
// checks.
const char* const k_seeds[] = {
    R"({"Image": {"Width": 800, "Title": "View", "Thumbnail": {"Url": "http://x/1", "Height": 125},
        "Animated": false, "IDs": [116, 943, 234, 38793]}})",
    R"([{"precision": "zip", "Latitude": 37.7668, "Longitude": -122.3959, "Address": ""}])",
    R"({"s": "a\"b\\c\/d\n\u0041\ud83d\ude00", "n": [-0, 1e400, -12.5e+2, .5, 5., 1E-3], "z": null})",
    R"([[[[[[[[[[[[[[[[[[[[{"a": [true, false, null]}]]]]]]]]]]]]]]]]]]]])",
    "\"\xF0\x9F\x98\x80\"",
    "{}",
    R"({"u8v": 300, "u64v": 1e19, "name": "n", "title": "t", "counts": [1, 2, 3], "pairs": [{"id": 1}],
        "pair": [1, 2], "pair_ptr": {"id": 2}, "samples": [1, 2], "shape": "FX_SHAPE_BOX", "box": [1, 2, 3],
        "flag": true, "v3": [1, 2, 3], "duo": {"id": 3}})",
    R"({"name": "ab", "pairs": [{"id": 1, "weight": 0.5}, {"id": 2}], "texture": "t.qva", "count": 7,
        "pos": [1, 2, 3], "sphere": 2, "fixed": [9, 8, 7]})",
};

// Bytes that steer mutations toward JSON structure.
const char k_alphabet[] = "{}[],:\"\\ntfue.-+0123456789 \t\r\n\x01\x7f\xff";

// Mutations pile up on s until it is empty or a draw resets it, so inputs drift far from their
// seed. The generator runs on from seed to seed: adding or reordering one changes what the later
// ones turn into.
TEST(JsonReaderFuzz, seeded_mutations_keep_every_operation_inside_the_text) {
    i32 level = os_log_get_level();
    os_log_set_level(OS_LOG_ERROR + 1);  // malformed input logs its complaints by the thousand
    Pcg32 g;
    pcg32_seed(&g, 0x5eed15u, 7);
    for (const char* seed : k_seeds) {
        std::string s = seed;
        LLVMFuzzerTestOneInput((const uint8_t*)s.data(), s.size());
        for (u32 i = 0; i < 5000; ++i) {
            fuzz_mutate(&s, &g, k_alphabet, sizeof k_alphabet - 1);
            LLVMFuzzerTestOneInput((const uint8_t*)s.data(), s.size());
            if (s.empty() || pcg32_range_u32(&g, 0, 64) == 0) s = seed;  // start over now and then
        }
    }
    // Extreme shapes the mutations rarely reach.
    for (std::string s : {std::string(200000, '['), std::string(100000, '{') + "\"a\":", std::string(50000, '"'),
                          std::string(100000, '\\'), "[" + std::string(100000, ',') + "]"})
        LLVMFuzzerTestOneInput((const uint8_t*)s.data(), s.size());
    os_log_set_level(level);
}

}  // namespace
