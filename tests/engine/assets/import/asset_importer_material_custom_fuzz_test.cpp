// Drives the custom material fuzz entry (asset_importer_material_custom_fuzz.cpp) with a
// fixed-seed mutation loop over extras texts that use every member of a description, and over
// arrays at and past their capacity.
#include <gtest/gtest.h>

#include <string>

#include "lib/data/fuzz_mutate.h"
#include "lib/rng.h"
#include "support/test_log_capture.h"

// Feeds thousands of slightly damaged descriptions to the fuzz entry declared here, which is
// defined in its own source file. The entry returns 0 on each path, so its result is ignored and
// the test passes when no call asserts or crashes. Each seed text runs once as written and then in
// mutated form, with the random state carried on from one seed to the next.
int asset_importer_material_custom_fuzz_one(const uint8_t* data, size_t size);

namespace {

TEST(AssetImporterMaterialCustomFuzz, mutated_descriptions_never_assert) {
    std::string full_keywords;
    for (int i = 0; i < 33; i++) full_keywords += std::string(i ? "," : "") + "{\"name\":\"K\"}";
    // The first seed has a closing brace inside a string ahead of the member, to exercise the
    // search for it. The last seed lists nine passes, one more than the limit of eight.
    const std::string seeds[] = {
        R"({"other": [1, {"x": "}"}], "qv_material": {"material_shader": "/s.glsl", "depth_test": true,
            "depth_write": false, "depth_compare": "GPU_COMPARE_GREATER", "cull_mode": "GPU_CULL_BACK",
            "is_transparent": true, "alpha_cutoff": false,
            "blend": {"enabled": true, "src_factor": "GPU_BLEND_ONE", "op": "GPU_BLEND_OP_ADD"},
            "properties": [{"name": "tint", "type": "MAT_PROP_VEC4", "v4": [1, 2, 3, 4]},
                           {"name": "albedo", "type": "MAT_PROP_VEC3", "v3": [1, 2, 3]},
                           {"name": "t", "texture_index": 0}, {"name": "p", "texture_path": "/x.qvt",
                            "type": "MAT_PROP_TEXTURE"}, {"name": "c", "c3": [1, 1, 1, 1]}, {"name": "u", "u": 3},
                           {"name": "m", "type": "MAT_PROP_MAT4"}],
            "keywords": [{"name": "A", "value": "1"}], "shadow_shader": "/sh.glsl",
            "shadow_keywords": [{"name": "S"}],
            "passes": [{"source": "/p.glsl", "phase": "RENDERER_PHASE_OVERLAY", "order": 2, "state_mask": 31,
                        "depth_bias": 1, "slope_scaled_depth_bias": 2, "keywords": [{"name": "P", "value": ""}]}]}})",
        R"({"qv_material": {"material_shader": "s", "keywords": [)" + full_keywords + "]}}",
        R"({"qv_material": {"material_shader": "s", "passes": [{"source": "a"},{"source": "a"},{"source": "a"},
            {"source": "a"},{"source": "a"},{"source": "a"},{"source": "a"},{"source": "a"},{"source": "a"}]}})",
    };
    static const char alphabet[] = " \"{}[],:0123456789-.eE_abcdefgnrstuvxyzMATPROVECLUGBSHD";
    Pcg32 g;
    // A fixed seed gives the same inputs on each run, so a failure can be repeated.
    pcg32_seed(&g, 64, 2);
    TestLogCapture quiet;
    for (const std::string& seed : seeds) {
        std::string text = seed;
        asset_importer_material_custom_fuzz_one((const uint8_t*)text.data(), text.size());
        for (u32 i = 0; i < 3000; i++) {
            // Mutations pile up for 50 rounds before the text starts afresh. That makes 60
            // restarts per seed and keeps the input from drifting too far from a description.
            if (i % 50 == 0) text = seed;
            // One is subtracted to leave out the zero that ends the alphabet.
            fuzz_mutate(&text, &g, alphabet, sizeof alphabet - 1, 8192);
            asset_importer_material_custom_fuzz_one((const uint8_t*)text.data(), text.size());
        }
    }
}

}  // namespace
