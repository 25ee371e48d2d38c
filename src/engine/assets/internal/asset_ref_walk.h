// asset_ref_walk.h: the one walk both callbacks of a blob type follow. A type describes its walk
// once (which references, in which order); listing the dependencies and writing the loaded handles
// back are the same walk with two visitors, so the two sides cannot drift apart.
// Callers: the dependency and finalize callbacks of the built-in asset types.
// Threads: any; the dependency side only reads the blob, the finalize side writes handles into it.
// Never: reads outside [blob, blob + size) (arrays and texts go through the checked reads).
#pragma once

#include "engine/assets/assets.h"

// Called with each listed BlobAssetRef (u8 pointer: a reference may sit unaligned in its record)
// and its path.
typedef void AssetRefVisitFn(u8* ref, const char* path, void* user);
// Visits every listed reference in order; returns an error text (the walk stops) or null.
typedef const char* AssetRefWalkFn(const void* blob, u32 size, AssetRefVisitFn* visit, void* user);

// The reference's path: null with `*error` set when it is not a text inside the blob or holds a NUL,
// null without error when it is empty. The cooks write paths from the asset root
// ("/textures/a.qvt"); that one leading '/' is dropped, so the request passes the root check.
const char* asset_ref_path(const void* blob, u32 size, const void* path_field, const char** error);
// As asset_ref_path, but an empty path is returned as "" (types that list every entry).
const char* asset_ref_path_or_empty(const void* blob, u32 size, const void* path_field, const char** error);
// A checked array at `offset` of `record`: its first element and count, or null (empty, or *error).
const u8* asset_ref_array(const void* blob, u32 size, const void* record, u32 offset, u32 type_size,
                          const char* type_name, u32* count, const char** error);

// One pass counts (and checks every array), the second lists the paths as blob dependencies.
AssetDepList* asset_walk_deps(AssetDepList* out, const void* blob, u32 size, Allocator* scratch, AssetRefWalkFn* walk);
// The same list after `head_count` items the type lists first (copied in front).
AssetDepList* asset_walk_deps_after(AssetDepList* out, const void* blob, u32 size, Allocator* scratch,
                                    AssetRefWalkFn* walk, const AssetDep* head, u32 head_count);
// Writes dep_handles in walk order; references past the handles given keep their handle as cooked.
void* asset_walk_finalize(AssetFinalizeCtx* ctx, AssetRefWalkFn* walk);
// The same from dep_handles[first] on (the handles before belong to the type's own items).
void* asset_walk_finalize_from(AssetFinalizeCtx* ctx, AssetRefWalkFn* walk, u32 first);
// One raw dependency on `path` from the scratch allocator.
AssetDepList* asset_dep_list_one(AssetDepList* out, const char* path, u32 raw, Allocator* scratch);
