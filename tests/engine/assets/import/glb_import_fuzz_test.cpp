// Drives the GLB import fuzz entry (glb_import_fuzz.cpp) with a fixed-seed mutation loop over
// sample models: a textured GLB, a skinned and animated glTF text and a test-written VRM GLB.
#include <gtest/gtest.h>

#include <string>

#include "import_fixture.h"
#include "lib/data/fuzz_mutate.h"
#include "lib/rng.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

// Feeds three sample models to the fuzz entry in one process, first unchanged and then as 1500
// mutated versions for each seed. The samples are copied into strings before the loop, and one
// generator runs on across the seeds, so the bytes of a round depend on the rounds before it. The
// return value is not looked at: a run passes when no input stops the process.
int glb_import_fuzz_one(const uint8_t* data, size_t size);

namespace {

TEST(GlbImportFuzz, mutated_model_files_never_assert) {
    TestArena arena;
    std::string seeds[3];
    for (u32 i = 0; i < 2; i++) {
        const char* path = i == 0 ? QV_GLTF_SAMPLES "/BoxTextured-glTF-Binary/BoxTextured.glb"
                                  : QV_GLTF_SAMPLES "/simple_skin/simple_skin.gltf";
        OsFileData f = os_read_file(path, arena.get());
        ASSERT_TRUE(f.ok) << path;
        seeds[i].assign((const char*)f.data, f.size);
    }
    seeds[2] = import_fixture_glb(
        "{\"asset\":{\"version\":\"2.0\"},\"materials\":[{\"name\":\"Face\",\"alphaMode\":\"MASK\",\"extensions\":{"
        "\"VRMC_materials_mtoon\":{\"shadingToonyFactor\":0.5,\"matcapTexture\":{\"index\":0},"
        "\"outlineWidthMode\":\"screenCoordinates\"}}}]}");
    char alphabet[256];
    for (u32 i = 0; i < 256; i++) alphabet[i] = (char)i;
    Pcg32 g;
    pcg32_seed(&g, 67, 1);
    TestLogCapture quiet;
    for (const std::string& seed : seeds) {
        std::string bytes = seed;
        glb_import_fuzz_one((const uint8_t*)bytes.data(), bytes.size());
        for (u32 i = 0; i < 1500; i++) {
            // Mutations pile up for 20 rounds, then rounds 0, 20, 40 and so on start from the seed
            // again, which keeps many inputs close to a readable file.
            if (i % 20 == 0) bytes = seed;
            fuzz_mutate(&bytes, &g, alphabet, 256, seed.size() + 4096);
            glb_import_fuzz_one((const uint8_t*)bytes.data(), bytes.size());
        }
    }
}

}  // namespace
