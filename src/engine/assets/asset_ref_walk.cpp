// asset_ref_walk.cpp: the shared reference walk of the built-in asset types: checked reads of
// reference paths and arrays, the dependency list and the handle write-back over one walk.
#include "engine/assets/internal/asset_ref_walk.h"

#include <string.h>

// The result is a pointer into the text that asset_blob_string returned, not a new string, so it
// must not be freed. A set but empty text gives "", which callers can tell from null.
const char* asset_ref_path_or_empty(const void* blob, u32 size, const void* path_field, const char** error) {
    u32 len = 0;
    const char* path = asset_blob_string(blob, size, (const StringBlob*)path_field, &len, error);
    if (!path) return nullptr;
    // A NUL inside the stated length would make the request name another file than the blob does.
    if (strlen(path) != len) {
        *error = "a reference path holds a NUL byte";
        return nullptr;
    }
    // Drops one leading slash: "/ui/a.qva" becomes "ui/a.qva", and "/" alone becomes "".
    return path[0] == '/' ? path + 1 : path;
}

// Null can mean an empty reference or a failed read, so a caller must look at *error to tell them
// apart.
const char* asset_ref_path(const void* blob, u32 size, const void* path_field, const char** error) {
    const char* path = asset_ref_path_or_empty(blob, size, path_field, error);
    return path && path[0] ? path : nullptr;
}

const u8* asset_ref_array(const void* blob, u32 size, const void* record, u32 offset, u32 type_size,
                          const char* type_name, u32* count, const char** error) {
    return (const u8*)asset_blob_array(blob, size, (const BlobPtr*)((const u8*)record + offset), type_size, type_name,
                                       count, error);
}

// State of both listing passes: the first only raises count, the second uses count as the next
// free index in items.
struct DepFill {
    AssetDep* items;
    u32 count;
};

static void count_ref(u8*, const char*, void* user) {
    ((DepFill*)user)->count++;
}

// Keeps the path pointer as it is, so the blob must outlive the list. The 0 marks the dependency
// as a blob asset, not a raw file.
static void list_ref(u8*, const char* path, void* user) {
    DepFill* fill = (DepFill*)user;
    fill->items[fill->count++] = {path, 0};
}

AssetDepList* asset_walk_deps(AssetDepList* out, const void* blob, u32 size, Allocator* scratch, AssetRefWalkFn* walk) {
    return asset_walk_deps_after(out, blob, size, scratch, walk, nullptr, 0);
}

// Walks twice, once to learn the size and once to fill, so the array is allocated a single time.
// The head entries come first, then the references in walk order.
AssetDepList* asset_walk_deps_after(AssetDepList* out, const void* blob, u32 size, Allocator* scratch,
                                    AssetRefWalkFn* walk, const AssetDep* head, u32 head_count) {
    *out = {};
    DepFill fill = {};
    out->error = walk(blob, size, count_ref, &fill);
    // On an error the list stays empty even if some references were counted before it. With
    // nothing to list, no memory is asked for.
    if (out->error || fill.count + head_count == 0) return out;
    u32 total = fill.count + head_count;
    // Filling starts at head_count: with 2 head entries and 3 references, total is 5, the head
    // takes 0 to 1 and the references 2 to 4.
    fill = {(AssetDep*)scratch->alloc(scratch->user, (u64)total * sizeof(AssetDep), 16, 1), head_count};
    if (!fill.items) {
        out->error = "out of memory for the dependency list";
        return out;
    }
    if (head_count) memcpy(fill.items, head, head_count * sizeof(AssetDep));
    // list_ref checks no bound, so a walk must visit exactly the same references on both passes.
    walk(blob, size, list_ref, &fill);
    out->items = fill.items;
    out->count = fill.count;
    return out;
}

struct HandleFill {
    const AssetHandle* handles;
    u32 count;
    u32 next;
};

static void write_ref(u8* ref, const char*, void* user) {
    HandleFill* fill = (HandleFill*)user;
    // References beyond the handles given keep the bytes they had; scene_finalize clears its own
    // beforehand for this reason.
    if (fill->next >= fill->count) return;
    memcpy(ref + offsetof(BlobAssetRef, handle), &fill->handles[fill->next++], sizeof(AssetHandle));
}

void* asset_walk_finalize(AssetFinalizeCtx* ctx, AssetRefWalkFn* walk) {
    return asset_walk_finalize_from(ctx, walk, 0);
}

// first is the number of leading handles to pass over, such as those of the head entries given to
// asset_walk_deps_after.
void* asset_walk_finalize_from(AssetFinalizeCtx* ctx, AssetRefWalkFn* walk, u32 first) {
    // Without a handle array the count is taken as 0, so the walk runs but writes nothing.
    HandleFill fill = {ctx->dep_handles, ctx->dep_handles ? ctx->dep_count : 0, first};
    walk(ctx->data, ctx->size, write_ref, &fill);
    return ctx->data;
}

// Sets items and count but does not clear out->error, so the caller hands in a list it has already
// reset.
AssetDepList* asset_dep_list_one(AssetDepList* out, const char* path, u32 raw, Allocator* scratch) {
    out->items = (AssetDep*)scratch->alloc(scratch->user, sizeof(AssetDep), 8, 1);
    if (!out->items) {
        out->error = "out of memory for the dependency list";
        return out;
    }
    out->items[0] = {path, raw};
    out->count = 1;
    return out;
}
