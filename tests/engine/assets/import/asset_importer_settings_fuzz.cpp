// Fuzz entry for import settings and asset pack texts as they arrive beside a model: cooked as
// either record, then every array the import reads walked through its checked reads, the overrides
// selected and merged into a material. Whatever the bytes, nothing asserts or reads out of bounds.
// asset_importer_settings_fuzz_test.cpp drives it with a fixed-seed mutation loop; linked alone
// with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer.
#include <stdint.h>

#include "engine/assets/import/asset_importer_material.h"
#include "engine/assets/import/asset_importer_settings.h"
#include "lib/data/qvtext.h"
#include "lib/memory.h"

int asset_importer_settings_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    static Arena* arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
    arena_reset(arena);
    Allocator a;
    arena_allocator(&a, arena);
    String text = {(const char*)data, (u32)size};
    u32 blob_size = 0;
    AssetPackBlobAsset* pack =
        (AssetPackBlobAsset*)qvtext_cook_blob(text, &asset_pack_blob_asset_type, &blob_size, &a);
    if (pack) import_pack_material_shader(pack, "BodyMain");
    ModelImportSettings* s = (ModelImportSettings*)qvtext_cook_blob(text, &model_import_settings_type, &blob_size, &a);
    if (!s) return 0;
    import_settings_scale(s, pack);
    import_settings_no_rig(s, pack);
    ImportOverrideList list;
    import_select_material_overrides(&list, s, "Body", &a);
    BlobBuilder b;
    blob_builder_begin_avoiding(&b, arena, 0);
    MaterialBlobAsset* m = (MaterialBlobAsset*)blob_builder_alloc(&b, sizeof *m, 8);
    const char* base[] = {"QV_RENDERER_FOG"};
    if (import_merge_keywords(&b, m, base, nullptr, 1, &list, "Body")) import_merge_quality_drops(&b, m, &list, "Body");
    blob_builder_end(&b);
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return asset_importer_settings_fuzz_one(data, size);
}
#endif
