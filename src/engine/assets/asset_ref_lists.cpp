// asset_ref_lists.cpp: the walks of font families, scenes, entity chunks and visual effects.
#include "engine/assets/asset_ref_lists.h"

#include <string.h>

#include "engine/assets/internal/asset_ref_walk.h"

// Stored layouts (offsets inside each record, element sizes of the arrays).
static constexpr u32 k_family_size = 80;
// Byte position inside the 80-byte family record of the array pointer; each style is 28 bytes and
// holds its font reference from byte 4.
static constexpr u32 k_family_styles = 64;  // BlobPtr of FontStyleEntry
static constexpr u32 k_style_size = 28;
static constexpr u32 k_style_font = 4;
static constexpr u32 k_scene_size = 80;
static constexpr u32 k_scene_chunks = 64;  // BlobPtr of SceneChunkRef
static constexpr u32 k_chunk_ref_size = 52;
static constexpr u32 k_chunk_ref_flags = 0;
static constexpr u32 k_chunk_ref_chunk = 4;
static constexpr u32 k_chunk_streams_alone = 1;  // flags bit 0
static constexpr u32 k_vfx_size = 80;
static constexpr u32 k_vfx_elements = 64;  // BlobPtr of VfxElemBlob
static constexpr u32 k_vfx_elem_size = 392;
static constexpr u32 k_vfx_elem_texture = 4;
static constexpr u32 k_vfx_elem_material = 368;

// Stops at the first bad reference: the loop tests error before each style, so styles already
// visited stay visited and the message goes back to the caller.
static const char* font_family_walk(const void* blob, u32 size, AssetRefVisitFn* visit, void* user) {
    if (size < k_family_size) return "the blob is shorter than a UIFontFamilyBlobAsset";
    const char* error = nullptr;
    u32 count = 0;
    const u8* styles =
        asset_ref_array(blob, size, blob, k_family_styles, k_style_size, "FontStyleEntry", &count, &error);
    for (u32 i = 0; styles && !error && i < count; i++) {
        u8* ref = (u8*)styles + i * k_style_size + k_style_font;
        // An empty font text is still visited. It takes a place in the dependency list and uses up
        // one handle, which keeps later styles in step with theirs.
        const char* path = asset_ref_path_or_empty(blob, size, ref, &error);
        if (path) visit(ref, path, user);
    }
    return error;
}

static const char* scene_walk(const void* blob, u32 size, AssetRefVisitFn* visit, void* user) {
    if (size < k_scene_size) return "the blob is shorter than a SceneBlobAsset";
    const char* error = nullptr;
    u32 count = 0;
    const u8* chunks =
        asset_ref_array(blob, size, blob, k_scene_chunks, k_chunk_ref_size, "SceneChunkRef", &count, &error);
    for (u32 i = 0; chunks && !error && i < count; i++) {
        // For i = 2 the item starts 104 bytes into the array, its flags at 104 and its chunk
        // reference at 108.
        const u8* item = chunks + i * k_chunk_ref_size;
        u32 flags;
        memcpy(&flags, item + k_chunk_ref_flags, sizeof flags);
        // A skipped chunk takes no handle. With three chunks and the second flagged, the list has
        // two entries and the third chunk receives handle 1, not 2.
        if (flags & k_chunk_streams_alone) continue;
        u8* ref = (u8*)item + k_chunk_ref_chunk;
        const char* path = asset_ref_path_or_empty(blob, size, ref, &error);
        if (path) visit(ref, path, user);
    }
    return error;
}

// The elements are bare 8-byte texts, not BlobAssetRef records. This walk must not be given to
// asset_walk_finalize: a handle sits 16 bytes into a reference, so writing one for text 0 would
// land on text 2.
static const char* entity_chunk_walk(const void* blob, u32 size, AssetRefVisitFn* visit, void* user) {
    const char* error = nullptr;
    u32 count = 0;
    const u8* texts = asset_ref_array(blob, size, blob, offsetof(BlobAssetHeader, dependencies), sizeof(StringBlob),
                                      "StringBlob", &count, &error);
    for (u32 i = 0; texts && !error && i < count; i++) {
        u8* text = (u8*)texts + i * sizeof(StringBlob);
        const char* path = asset_ref_path_or_empty(blob, size, text, &error);
        if (path) visit(text, path, user);
    }
    return error;
}

static const char* vfx_walk(const void* blob, u32 size, AssetRefVisitFn* visit, void* user) {
    if (size < k_vfx_size) return "the blob is shorter than a VfxBlobAsset";
    const char* error = nullptr;
    u32 count = 0;
    const u8* elems = asset_ref_array(blob, size, blob, k_vfx_elements, k_vfx_elem_size, "VfxElemBlob", &count, &error);
    // The order of this table is the order of the handles: an element with both set uses one for
    // its texture, then one for its material.
    static const u32 refs[] = {k_vfx_elem_texture, k_vfx_elem_material};
    for (u32 i = 0; elems && !error && i < count; i++) {
        for (u32 at : refs) {
            u8* ref = (u8*)elems + i * k_vfx_elem_size + at;
            // An unset reference gives null without an error and is passed over, so it uses no
            // handle. An element with only a material takes a single one.
            const char* path = asset_ref_path(blob, size, ref, &error);
            // This leaves only the inner loop; the outer condition then sees the error and ends
            // the walk.
            if (error) break;
            if (path) visit(ref, path, user);
        }
    }
    return error;
}

AssetDepList* font_family_deps(AssetDepList* out, const void* blob, u32 size, u32, Allocator* scratch) {
    return asset_walk_deps(out, blob, size, scratch, font_family_walk);
}
void* font_family_finalize(AssetFinalizeCtx* ctx) {
    return asset_walk_finalize(ctx, font_family_walk);
}

AssetDepList* scene_deps(AssetDepList* out, const void* blob, u32 size, u32, Allocator* scratch) {
    return asset_walk_deps(out, blob, size, scratch, scene_walk);
}

// Clears first and fills second. The other order would wipe the handles that the walk has just
// written.
void* scene_finalize(AssetFinalizeCtx* ctx) {
    // Every chunk handle starts at 0: chunks that stream alone, and any past the handles given,
    // must not keep a cooked value that looks like a live handle.
    const char* error = nullptr;
    u32 count = 0;
    const u8* chunks = asset_ref_array(ctx->data, ctx->size, ctx->data, k_scene_chunks, k_chunk_ref_size,
                                       "SceneChunkRef", &count, &error);
    const AssetHandle none = 0;
    // Goes over the array itself and not through scene_walk, because that walk passes over the
    // flagged chunks, which need clearing too.
    for (u32 i = 0; chunks && !error && i < count; i++)
        memcpy((u8*)chunks + i * k_chunk_ref_size + k_chunk_ref_chunk + offsetof(BlobAssetRef, handle), &none,
               sizeof none);
    return asset_walk_finalize(ctx, scene_walk);
}

AssetDepList* entity_chunk_deps(AssetDepList* out, const void* blob, u32 size, u32, Allocator* scratch) {
    return asset_walk_deps(out, blob, size, scratch, entity_chunk_walk);
}

AssetDepList* vfx_deps(AssetDepList* out, const void* blob, u32 size, u32, Allocator* scratch) {
    return asset_walk_deps(out, blob, size, scratch, vfx_walk);
}
void* vfx_finalize(AssetFinalizeCtx* ctx) {
    return asset_walk_finalize(ctx, vfx_walk);
}
