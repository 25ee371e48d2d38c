// Drives the settings fuzz entry (asset_importer_settings_fuzz.cpp) with a fixed-seed mutation
// loop over settings and pack texts of every shape the import reads.
#include <gtest/gtest.h>

#include <string>

#include "lib/data/fuzz_mutate.h"
#include "lib/rng.h"
#include "support/test_log_capture.h"

// Feeds two seed texts and long chains of mutated copies to the fuzz entry, which is declared by
// hand here and must match its definition. The test body has no expectations: it passes when no
// call asserts or crashes.
int asset_importer_settings_fuzz_one(const uint8_t* data, size_t size);

namespace {

TEST(AssetImporterSettingsFuzz, mutated_settings_and_pack_texts_never_assert) {
    const char* seeds[] = {
        "type ModelImportSettings\nversion 23\n---\nrig_mode none\nimport_scale 2\nshader_override 1\n  material B\n"
        "  shader s\nmaterial_override 2\n  material *\n  keywords 1\n    name A\n    value 1\n  quality_drops 0\n"
        "  material Body\n  keywords 1\n    name \"\"\n  quality_drops 2\n    keyword QV_RENDERER_FOG\n"
        "    below RENDERER_QUALITY_HIGH\n\n    keyword X\n    below 9\npass_override 1\n  material Body\n"
        "  passes 1\n    source s\n    phase RENDERER_PHASE_SHADOW\n    keywords 0\n",
        "type AssetPackBlobAsset\nversion 23\n---\nid kit\nsources 1\n  kind PACK_SOURCE_HTTP_FILES\n"
        "  locator http://x\n  hash 5\n  sha512 ab\nimport_scale 0.01\nrig_mode none\nmaterial_shaders 2\n"
        "  match Body*\n  shader \"\"\n\n  match *\n  shader /s.glsl\ncutout_shadow_bias -2\n",
    };
    static const char alphabet[] = " \n\"`*0123456789-.abcdefghijklmnopqrstuvwxyz_ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    Pcg32 g;
    // The fixed seed repeats the same mutations on each run, so a failure can be reproduced.
    pcg32_seed(&g, 64, 1);
    TestLogCapture quiet;
    for (const char* seed : seeds) {
        std::string text = seed;
        asset_importer_settings_fuzz_one((const uint8_t*)text.data(), text.size());
        for (u32 i = 0; i < 3000; i++) {
            // Mutations build up on one string, so it returns to the seed every 50 rounds: 3000
            // rounds make 60 chains per seed.
            if (i % 50 == 0) text = seed;
            // The size less one keeps the terminating zero out of the alphabet.
            fuzz_mutate(&text, &g, alphabet, sizeof alphabet - 1, 4096);
            asset_importer_settings_fuzz_one((const uint8_t*)text.data(), text.size());
        }
    }
}

}  // namespace
