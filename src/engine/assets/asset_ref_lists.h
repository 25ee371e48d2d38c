// asset_ref_lists.h: the asset types that hold lists of references to other blob assets: a font
// family's fonts, a scene's entity chunks, an entity chunk's or prefab's dependency texts and a
// visual effect's textures and particle materials. Each dependency step lists the references in
// its type's walk order; each finalize writes the loaded handles back in that same order.
// Callers: the asset system's table of types (asset_register_builtin_types).
// Threads: the dependency steps run on the asset lanes and only read the blob; the finalizers run
// in the commit and write handles into the blob they are given.
// Never: reads outside the blob (every array and text goes through the checked reads; the records
// belong to the libraries above that use them, so their stored offsets are read here).
#pragma once

#include "engine/assets/assets.h"

// Every style's font, empty or not.
AssetDepList* font_family_deps(AssetDepList* out, const void* blob, u32 size, u32 skip_file_checks, Allocator* scratch);
void* font_family_finalize(AssetFinalizeCtx* ctx);
// Every chunk reference's chunk unless bit 0 of its flags is set (that chunk streams on its own).
// The finalize writes 0 into the skipped ones and into those past the handles given.
AssetDepList* scene_deps(AssetDepList* out, const void* blob, u32 size, u32 skip_file_checks, Allocator* scratch);
void* scene_finalize(AssetFinalizeCtx* ctx);
// Every text of the header's dependency list, for entity chunks and prefabs alike (a prefab starts
// with its chunk); their finalize is the identity: the handles are only held, never written.
AssetDepList* entity_chunk_deps(AssetDepList* out, const void* blob, u32 size, u32 skip_file_checks,
                                Allocator* scratch);
// Every element's texture when set, then its particle material when set.
AssetDepList* vfx_deps(AssetDepList* out, const void* blob, u32 size, u32 skip_file_checks, Allocator* scratch);
void* vfx_finalize(AssetFinalizeCtx* ctx);
