// cook_material: the material cook. A material's typed text becomes its MaterialBlobAsset; the
// cooked textures its texture properties name decide whether it is drawn transparent or as a
// cut-out (unless the material is alpha-authoritative), and the text is written back so it shows
// the result. A second operation lists the texture paths a material text names.
// Callers: cook tools; any lane.
// Threads: no state; everything comes from the caller's allocator.
// Never: rewrites a generated text that a person edited, rewrites an unchanged text (its time
// stays), trusts a cooked texture or material shader file that is too short for its record (such
// a file counts as not cooked yet), or follows a texture path that climbs out of the asset tree.
#pragma once

#include "engine/assets/cook/asset_cook_utils.h"
#include "lib/base.h"
#include "lib/memory.h"
#include "lib/type_desc.h"

// 32 bytes: a texture path of a material (pointing into the parsed blob), then zeros.
struct CookTextureRef {
    const char* path;
    u8 _zero[24];
};
static_assert(sizeof(CookTextureRef) == 32, "CookTextureRef layout");

// The material blob (its size in *blob_size), or null when the text does not parse or its rewrite
// could not be written (one ERROR line). text_path is where the text lives and is rewritten;
// material_type is the reflected MaterialBlobAsset.
void* cook_material(const char* text_path, const char* text, u32 text_length, u32* blob_size, Allocator* allocator,
                    const TypeDesc* material_type, CookPathList* inputs);
// One entry per texture property with a path, in property order; null and 0 when the text does not
// parse or names no texture.
CookTextureRef* cook_material_texture_refs(const char* text, u32 text_length, Allocator* allocator, u32* out_count);
