// Drives the installer's fuzz entries (engine_store_catalog_fuzz.cpp, engine_store_extract_fuzz.cpp)
// with fixed-seed mutation loops: signed catalogs, receipts and manifests as text, and packs built
// with Python's zipfile (well-formed, with links, climbs and executables) as archives.
#include <gtest/gtest.h>

#include <string>

#include "engine_store_test_util.h"
#include "lib/data/fuzz_mutate.h"
#include "lib/rng.h"

// Feeds both fuzz entries from hand-written seeds, one test for text records and one for packs.
// Each seed is first run unchanged, then changed a little more each round and now and then put
// back to its start. There are no expectations on the results: the entries abort the process when
// a rule is broken. The fixed generator seeds make the byte sequences repeat from run to run.
int engine_store_catalog_fuzz_one(const uint8_t* data, size_t size);
int engine_store_extract_fuzz_one(const uint8_t* data, size_t size);

namespace {

TEST(EngineStoreFuzz, seeded_mutations_of_catalogs_and_records) {
    store_register_types();
    std::string sig = "5Jv9kU1Jm3vG6Yy2p7sXc0m6xHq9q3mB2X1yN7wQ0bG4e1l3C2u6T8o9f5r4s2a1z0y9x8w7v6u5t4s3r2q1p0o==\r\n";
    // The entry takes the first byte of its input as the length of the signature text, so each
    // seed starts with one: the length of sig, 0 for no signature, or 3 for "abc". The rest is the
    // document.
    const std::string seeds[] = {
        std::string(1, (char)sig.size()) + sig +
            store_catalog_text("1.2", {{"core", "packs/core.zip", std::string(128, 'a'), 10, true},
                                       {"docs", "https://x/d.zip", std::string(128, 'B'), 20, false}}),
        std::string(1, 0) + store_receipt_text("core", {"bin/qvbuild", "a b"}, {"share/x"}, 77),
        std::string(1, 0) + store_manifest_text("1.2", "source"),
        std::string(1, 3) + "abc" + "type QvHubConfig\nversion 1\n---\ndefault_version 1.2\n",
    };
    // A plain array without a terminator, so sizeof counts exactly the listed bytes, the 0 among
    // them.
    const char alphabet[] = {'\n', ' ', '"', '`', '-', '0', '9', '/', '\\', '.', ':', 0, 1, 0x7f, (char)0xff};
    Pcg32 g;
    pcg32_seed(&g, 0x5707eull, 5);
    for (const std::string& seed : seeds) {
        std::string body = seed;
        for (u32 i = 0; i <= 2000; i++) {
            engine_store_catalog_fuzz_one((const uint8_t*)body.data(), body.size());
            // Changes pile up in body until this draw restores the seed, about once in forty
            // rounds, so both slightly and heavily damaged inputs are tried.
            if (pcg32_range_u32(&g, 0, 40) == 0) body = seed;
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet, 16384);
        }
    }
}

TEST(EngineStoreFuzz, seeded_mutations_of_packs) {
    store_register_types();
    StoreRoot work;
    struct Seed {
        std::vector<StoreEntry> entries;
    } seeds[] = {
        {{{"qv-sdk/qvsdk.qvt", store_manifest_text("1.0")},
          {"qv-sdk/bin/", "", 040755},
          {"qv-sdk/bin/tool", "#!/bin/sh\n", 0100755},
          {"qv-sdk/components/core.qvt", store_receipt_text("core", {"bin/tool"})}}},
        {{{"qv-sdk/qvsdk.qvt", store_manifest_text("1.0")}, {"qv-sdk/lnk", "../../x", 0120777}, {"qv-sdk/../up", "x"}}},
    };
    // The last two bytes are 'P' and 'K', which begin the record signatures of a ZIP archive.
    const char alphabet[] = {0, 1, '/', '.', '\\', ':', (char)0xff, (char)0x50, (char)0x4b};
    Pcg32 g;
    pcg32_seed(&g, 0xa7c41feull, 9);
    // The generator is not seeded again per pack, so changing the first seed also changes the
    // mutations of the second.
    for (size_t s = 0; s < QV_ARRAY_COUNT(seeds); s++) {
        std::string path = work.at("seed" + std::to_string(s) + ".zip");
        ASSERT_TRUE(store_make_pack(path, seeds[s].entries));
        std::string seed = store_read(path), body = seed;
        for (u32 i = 0; i <= 300; i++) {
            engine_store_extract_fuzz_one((const uint8_t*)body.data(), body.size());
            if (pcg32_range_u32(&g, 0, 20) == 0) body = seed;
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet, 1 << 16);
        }
    }
}

}  // namespace
