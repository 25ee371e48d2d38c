// asset_model_material.h: the dependency and finalize steps of models and materials. A model
// waits for the material of every submesh that names one, a material for every texture its
// properties name; once those are ready, the finalize writes each loaded handle into the
// reference it came from, so holders of the model reach its materials and their textures by
// handle. Both steps walk the blob in the same order: that order is the whole agreement between
// them.
// Callers: the asset system's table of types (asset_register_builtin_types).
// Threads: the dependency steps run on the asset lanes and only read the blob; the finalize steps
// run in the commit and write handles into the blob they are given.
// Never: reads outside the blob (every array and text goes through the checked reads; the layouts
// are read at their stored offsets, since the records themselves belong to the importer); names
// a material's shader variants (the renderer's, not listed here).
#pragma once

#include "engine/assets/assets.h"

AssetDepList* model_deps(AssetDepList* out, const void* blob, u32 size, u32 skip_file_checks, Allocator* scratch);
void* model_finalize(AssetFinalizeCtx* ctx);
AssetDepList* material_deps(AssetDepList* out, const void* blob, u32 size, u32 skip_file_checks, Allocator* scratch);
void* material_finalize(AssetFinalizeCtx* ctx);
