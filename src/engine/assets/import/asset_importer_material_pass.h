// asset_importer_material_pass: the import settings' pass overrides. A model's settings may list,
// per material name, the render passes that material gets; when the import builds a material of
// that name the passes are copied into its `passes` inside the blob being built.
// Callers: the material step of the cook-time import, on the importing thread.
// Threads: one builder per thread.
// Never: replaces passes a material already declares, or installs more than MATERIAL_MAX_PASSES;
// both refusals leave the material's passes untouched.
#pragma once

#include "engine/assets/import/asset_importer_material_records.h"
#include "engine/assets/import/asset_importer_settings.h"
#include "lib/base.h"
#include "lib/blob_asset.h"

// 1 on success or when no entry applies (the first entry whose material equals the name exactly
// decides; an entry without passes changes nothing); 0 after one ERROR line (tag "assets") when the
// material already has passes or the entry holds more than MATERIAL_MAX_PASSES.
u32 material_apply_pass_override(BlobBuilder* builder, MaterialBlobAsset* material, const ModelImportSettings* settings,
                                 const char* material_name);
// The import's step: material_apply_pass_override, and on a refusal the ERROR "pass_override for
// material '%' failed" that fails the import. True when the import may go on.
bool import_apply_pass_overrides(BlobBuilder* builder, MaterialBlobAsset* material, const ModelImportSettings* settings,
                                 const char* material_name);
