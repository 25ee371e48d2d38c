// Drives the manifest fuzz entry (cook_manifest_fuzz.cpp) with a fixed-seed mutation loop over a
// real manifest: bytes and words changed at random places, the file cut or grown, and most of the
// time the header's size mended so the damage reaches the records.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "engine/assets/cook/cook_manifest.h"
#include "lib/rng.h"
#include "support/test_arena.h"

int cook_manifest_fuzz_one(const uint8_t* data, size_t size);

namespace {

TEST(CookManifestFuzz, mutated_manifests_never_assert) {
    TestArena a;
    CookStampFile inputs[] = {{"assets/a.png", 11, 22}, {"assets/b.qvt", 33, 44}};
    const char* outputs[] = {"cooked/a.qva", "cooked/a_bc1.ktx"};
    u32 types[] = {3, 9};
    CookStamp s = {"cooked/cook_deps/a.png.d", 5, 2, 47, 1000, inputs, 2, 2, outputs, types, 2, 77};
    CookStamp t = {"k", 6, 0, 47, 2000, nullptr, 0, 0, nullptr, nullptr, 0, 0};
    const CookStamp* list[] = {&s, &t, &s};
    u32 size = 0;
    const char* seed = (const char*)cook_manifest_write(list, 3, a.get(), &size);
    std::string good(seed, size);
    Pcg32 g;
    pcg32_seed(&g, 65, 1);
    for (u32 i = 0; i < 20000; i++) {
        std::string bytes = good;
        u32 edits = pcg32_range_u32(&g, 1, 4);
        for (u32 e = 0; e < edits; e++) {
            u32 at = pcg32_range_u32(&g, 0, (u32)bytes.size());
            switch (pcg32_range_u32(&g, 0, 4)) {
                case 0:
                    bytes[at] = (char)pcg32_next(&g);
                    break;
                case 1:
                    if (at + 4 <= bytes.size()) {
                        u32 v = pcg32_next(&g) % 512;
                        memcpy(&bytes[at & ~3u], &v, 4);
                    }
                    break;
                case 2:
                    bytes.resize(at > 72 ? at : 72);
                    break;
                default:
                    bytes.append(pcg32_range_u32(&g, 1, 64), '\0');
                    break;
            }
        }
        if (i % 4 != 0) {
            u64 n = bytes.size();
            memcpy(&bytes[8], &n, 8);
        }
        cook_manifest_fuzz_one((const uint8_t*)bytes.data(), bytes.size());
    }
}

}  // namespace
