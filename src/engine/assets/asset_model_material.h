// asset_model_material.h: the dependency and finalize steps of models. A model waits for the
// material of every submesh that names one; once those are ready, the finalize writes each loaded
// handle into the reference it came from, so holders of the model reach its materials by handle.
// Both steps walk the blob in the same order: that order is the whole agreement between them.
// Materials themselves (their shader variants and textures) are listed by asset_material_deps.h.
// Callers: the asset system's table of types (asset_register_builtin_types).
// Threads: the dependency step runs on the asset lanes and only reads the blob; the finalize step
// runs in the commit and writes handles into the blob it is given.
// Never: reads outside the blob (every array and text goes through the checked reads; the layouts
// are read at their stored offsets, since the records themselves belong to the importer).
#pragma once

#include "engine/assets/assets.h"

AssetDepList* model_deps(AssetDepList* out, const void* blob, u32 size, u32 skip_file_checks, Allocator* scratch);
void* model_finalize(AssetFinalizeCtx* ctx);
