// import_materials: every glTF material of an imported document becomes one MaterialBlobAsset per
// variant its primitives need (plain, skinned, morphed, both), each with its material shader
// chosen by the model's import settings, the asset pack's rule or the engine default, then the
// pack's cutout shadow bias, the settings' pass overrides and quality-drop overrides.
// Callers: the GLB import entry, the pack import and the run-time model import, before the model
// build (whose variant paths name the same stems), on the importing thread.
// Threads: the importing thread; each blob is built on the thread's scratch and copied once into
// the caller's allocator.
// Never: builds a material with a shader that is not cooked (the import fails naming it), or
// leaves a failure without the context's error text.
#pragma once

#include "engine/assets/import/asset_importer_context.h"
#include "engine/assets/import/asset_importer_material_links.h"
#include "lib/base.h"

struct Allocator;

// The whole step; false through import_fail ("material shader % is not cooked", "% for material
// '%' names an uncooked shader %", "material '%' build failed", "pass_override for material '%'
// failed", "material_override quality_drops for material '%' failed").
bool import_build_materials(GltfImport* import, const char* asset_folder, Allocator* allocator,
                            ImportedMaterialList* list);
// Material material_index built alone (custom description or standard mapping, unskinned) as the
// typed text of a MaterialBlobAsset, NUL-terminated from the allocator; null when it cannot be
// built.
char* import_custom_material_to_text(GltfImport* import, u32 material_index, const char* asset_folder,
                                     Allocator* allocator, u32* length);
