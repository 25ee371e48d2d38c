// Drives the launcher's fuzz entry (la_fuzz.cpp) with a fixed-seed loop that splices manifest and
// device-file tokens into valid seeds, so the mutants stay close enough to pass the first checks.
#include <gtest/gtest.h>

#include <string>

#include "la_test_util.h"
#include "lib/rng.h"
#include "os/os_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

const char* const k_manifest_seed =
    "\x00{\"version\":\"3\",\"exe\":\"bin/game\",\"files\":[{\"path\":\"bin/game\",\"sha256\":"
    "\"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\",\"bytes\":12},{\"path\":\"data/a b.dat\","
    "\"sha256\":\"ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100\",\"bytes\":0,\"x\":[1,{}]}]}";
const char* const k_device_seed =
    "\x01{\"schema\":1,\"name\":\"Ada\",\"host\":\"play.example\",\"port\":4242,\"server\":"
    "\"2222222222222222222222222222222222222222222222222222222222222222\",\"key_id\":"
    "\"0123456789abcdef0123456789abcdef\",\"device_key\":"
    "\"1111111111111111111111111111111111111111111111111111111111111111\",\"device_pub\":\"04\"}\n";

// Pieces a manifest or a device file is made of, and pieces that break their rules.
const char* const k_tokens[] = {"\"path\":", "\"sha256\":", "\"bytes\":", "\"exe\":", "\"port\":", "\"host\":",
                                "\"name\":", "..",          "/",          "\\\\",     ":",         "manifest.json",
                                "./",        "//",          "-1",         "1e308",    "65536",     "true",
                                "null",      "[",           "]",          "{",        "}",         ",",
                                "\"",        "\\u0000",     "\x01",       "\"a\",",   "0",         "ffff"};

void splice(std::string* s, Pcg32* g) {
    u32 at = pcg32_range_u32(g, 1, (u32)s->size());  // byte 0 picks the reader
    u32 kind = pcg32_range_u32(g, 0, 4);
    if (kind == 0) {
        s->insert(at, k_tokens[pcg32_range_u32(g, 0, QV_ARRAY_COUNT(k_tokens))]);
    } else if (kind == 1) {
        s->erase(at, pcg32_range_u32(g, 1, 16));
    } else if (kind == 2) {
        (*s)[at] = (char)pcg32_range_u32(g, 0, 256);
    } else {
        // Copy a span elsewhere: repeats members and file objects.
        u32 from = pcg32_range_u32(g, 1, (u32)s->size());
        s->insert(at, s->substr(from, pcg32_range_u32(g, 1, 120)));
    }
    if (s->size() < 2) s->assign(k_manifest_seed, strlen(k_manifest_seed + 1) + 1);
}

TEST(LauncherFuzz, seeded_mutations_of_manifests_and_device_files) {
    i32 level = os_log_get_level();
    os_log_set_level(OS_LOG_ERROR + 1);  // device files without a key log their complaint each time
    Pcg32 g;
    pcg32_seed(&g, 0x1a0c4e5u, 11);
    for (const char* seed : {k_manifest_seed, k_device_seed}) {
        std::string base(seed, strlen(seed + 1) + 1);
        LLVMFuzzerTestOneInput((const uint8_t*)base.data(), base.size());
        std::string s = base;
        for (u32 i = 0; i < 3000; i++) {
            splice(&s, &g);
            LLVMFuzzerTestOneInput((const uint8_t*)s.data(), s.size());
            if (pcg32_range_u32(&g, 0, 32) == 0 || s.size() > 8000) s = base;
        }
    }
    os_log_set_level(level);
}

}  // namespace
