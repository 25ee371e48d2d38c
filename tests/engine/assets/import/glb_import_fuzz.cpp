// Fuzz entry for model files as they arrive at the GLB import: the bytes are written as a source
// file and imported whole in memory (assembly, textures, materials with a fixed cooked shader,
// model, clips). Whatever the bytes, the import is refused or succeeds without an assertion or an
// out-of-bounds access, and its work stays bounded by the file's size.
// glb_import_fuzz_test.cpp drives it with a fixed-seed mutation loop; linked alone with
// -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/assets/import/glb_import.h"
#include "lib/data/qvtext.h"
#include "lib/memory.h"
#include "os/os_file.h"
#include "support/test_temp_dir.h"

namespace {

MaterialShaderBlobAsset* glb_fuzz_shader(void* user, const char*, Allocator*) {
    return (MaterialShaderBlobAsset*)user;
}

bool glb_fuzz_reader(const GlbReaderDesc* desc, GltfImport* import, Allocator* allocator) {
    GlbReaderDesc with_shader = *desc;
    with_shader.find_shader = glb_fuzz_shader;
    with_shader.find_shader_user = desc->user0;
    return gltf_import_open(&with_shader, import, allocator);
}

}  // namespace

int glb_import_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    static Arena* arena = arena_create_raw(QV_GB(2), 0);
    // One folder for the process's inputs, removed when the process exits.
    static TestTempDir folder;
    static std::string path;
    static MaterialShaderBlobAsset* shader;
    arena_reset(arena);
    Allocator a;
    arena_allocator(&a, arena);
    if (path.empty()) {
        if (!folder.make("qv_glb_fuzz")) return 0;
        path = folder / "model.glb";
    }
    // The shader lives in the arena like everything else: made again after each reset.
    const char* text =
        "type MaterialShaderBlobAsset\nversion 23\n---\nmaterial_data_size 64\nproperties 2\n  name albedo\n"
        "  type 5\n  offset 0\n  default_texture 0\n  array_count 0\n  texture_kind 0\n  alpha_is_data 0\n"
        "  name toon\n  type 3\n  offset 4\n  default_texture 0\n  array_count 0\n  texture_kind 0\n  alpha_is_data "
        "0\n";
    u32 shader_size = 0;
    shader = (MaterialShaderBlobAsset*)qvtext_cook_blob(String{text, (u32)strlen(text)},
                                                        &material_shader_blob_asset_type, &shader_size, &a);
    if (!os_write_file(path.c_str(), data, size)) return 0;
    glb_import_model(path.c_str(), "m/", "m/", shader, nullptr, glb_fuzz_reader, &a);
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return glb_import_fuzz_one(data, size);
}
#endif
