// Fuzz entry for custom material descriptions as they arrive in a glTF material's extras: the
// "qv_material" member found, read by the reflected JSON reader into its fixed arrays, built into
// a material against a document with one texture, and the finished material written as typed
// text. Whatever the bytes, nothing asserts, reads or writes out of bounds.
// asset_importer_material_custom_fuzz_test.cpp drives it with a fixed-seed mutation loop; linked
// alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer.
#include <stdint.h>
#include <string.h>

#include "engine/assets/import/asset_importer_material_custom.h"
#include "lib/data/json_parser.h"
#include "lib/data/qvtext.h"
#include "lib/memory.h"
#include "lib/string_builder.h"

static MaterialShaderBlobAsset* custom_fuzz_loader(void* user, const char* path, Allocator* alloc) {
    (void)path;
    (void)alloc;
    return (MaterialShaderBlobAsset*)user;
}

int asset_importer_material_custom_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    static Arena* arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
    arena_reset(arena);
    Allocator a;
    arena_allocator(&a, arena);
    char* extras = (char*)a.alloc(a.user, size + 1, 1, 0);
    memcpy(extras, data, size);
    extras[size] = 0;
    static const char shader_text[] =
        "type MaterialShaderBlobAsset\nversion 23\n---\nproperties 2\n  name tint\n  type 7\n  offset 0\n"
        "  default_texture 0\n  array_count 0\n  texture_kind 0\n  alpha_is_data 0\n  name albedo\n  type 5\n";
    u32 shader_size = 0;
    MaterialShaderBlobAsset* shader = (MaterialShaderBlobAsset*)qvtext_cook_blob(
        String{shader_text, sizeof shader_text - 1}, &material_shader_blob_asset_type, &shader_size, &a);
    static GltfImport import = {};
    static GltfTexture texture = {0, -1};
    static GltfImage image = {};
    image.name = (char*)"img";
    import.doc.textures = &texture;
    import.doc.texture_count = 1;
    import.doc.images = &image;
    import.doc.image_count = 1;

    char* text = import_custom_material_text(extras, &a);
    if (!text) return 0;
    GltfCustomMaterial* custom = (GltfCustomMaterial*)_json_parse(text, &gltf_custom_material_type, &a);
    if (!custom) return 0;
    BlobBuilder b;
    blob_builder_begin_avoiding(&b, arena, 0);
    MaterialBlobAsset* root =
        material_from_custom(custom, &import, "fuzz/", {custom_fuzz_loader, shader}, nullptr, &a, &b);
    if (!root) {
        blob_builder_end(&b);
        return 0;
    }
    blob_write_header(&root->header, &b, "MaterialBlobAsset");
    void* blob = nullptr;
    u32 blob_size = 0;
    blob_builder_finish(&b, &a, &blob, &blob_size);
    StringBuilder sb = sb_create(8192, &a);
    qvtext_write(&sb, &material_blob_asset_type, blob, QV_BLOB_ASSET_VERSION);
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return asset_importer_material_custom_fuzz_one(data, size);
}
#endif
