// entity_cook_refs: the reference walkers of the scene cook. Component records are copied into
// the blob being cooked driven by their reflected types: relative arrays and texts are copied and
// re-pointed, asset references become dependency indices, entity references become positions in
// the chunk or indices into its external stable ids, handles are cleared and the active
// alternative of a union is followed. Also the type queries that tell whether a record needs the
// walk, a visitor of the asset references inside a nested blob, and the open-addressing maps and
// hashes of the cook's lookup tables.
// Callers: the scene and prefab cook (entity_cook_scene), which creates and fills SceneCookRefs.
// Threads: the calling thread; everything lives in SceneCookRefs, its builder and its allocator.
// Errors: every offset found in data (an array, a text, an owned record, a nested blob's size) is
// checked against the blob it comes from before it is followed, and nesting is bounded; a walker
// that meets a bad one returns 0 with the reason in SceneCookRefs.failure and writes nothing more.
// Assertions remain for the cook's own misuse (builder misuse, a type whose alignment exceeds 64).
// Never: follows an offset it has not checked, recurses through a type forever (the type queries
// keep a visited set), or logs.
#pragma once

#include "engine/assets/cook/entity_cook_records.h"
#include "lib/base.h"
#include "lib/blob_asset.h"
#include "lib/memory.h"

// Arrays inside arrays and records inside records deeper than this fail the walk.
#define COOK_WALK_MAX_DEPTH 64u

// ---- Lookup tables ----

// One slot of an open-addressing map: the key's hash and the index of its entry in the caller's
// dense list; all bits set is empty.
struct CookRefSlot {
    u32 hash;
    u32 index;
};
static_assert(sizeof(CookRefSlot) == 8, "CookRefSlot layout");

// Slot count a power of two (mask + 1), probed linearly from hash & mask; kept at least
// 2 * entries + 2 slots by doubling before an insertion.
struct CookMap {
    CookRefSlot* slots;
    u32 mask;
};

// Whether entry `index` of the caller's list has the key in ctx.
typedef bool CookMapEqFn(const void* ctx, u32 index);

u64 cook_hash_u64(u64 x);
u64 cook_hash_bytes(const void* data, u64 length);
u64 cook_hash_u64_array(const u64* values, u32 count, u32 tag);
// The smallest power of two >= n, at least 16.
u32 cook_table_size(u32 n);
void cook_map_init(CookMap* map, u32 min_slots, Allocator* allocator);
// The entry index whose key matches, else 0xFFFFFFFF.
u32 cook_map_find(const CookMap* map, u32 hash, CookMapEqFn* eq, const void* ctx);
// Adds a slot for entry `index`; entry_count is the number of entries before it.
void cook_map_insert(CookMap* map, u32 hash, u32 index, u32 entry_count, Allocator* allocator);

// ---- The cook's context ----

struct CookSidEntry {
    u64 stable_id;
    u64 value;  // the position value
};
struct CookPathEntry {
    const char* text;
    u64 len;
};

struct SceneCookRefs {
    BlobBuilder* builder;  // the output blob
    Allocator* scratch;    // the maps and lists
    // The blob the copied records come from (the parsed text) and its size; null trusts offsets.
    const u8* source;
    u64 source_size;
    CookMap sid_map;  // stable id -> position value
    CookSidEntry* sids;
    u32 sid_count, sid_capacity;
    CookMap external_map;  // stable ids no entity of the chunk has
    u64* externals;
    u32 external_count, external_capacity;
    CookMap dep_map;  // dependency paths, by their bytes
    CookPathEntry* deps;
    u32 dep_count, dep_capacity;
    u32 depth;
    u32 failed;
    char failure[200];  // the first failure's reason
};

// Maps sized for about entity_count stable ids.
void cook_refs_init(SceneCookRefs* refs, BlobBuilder* builder, Allocator* scratch, const void* source, u64 source_size,
                    u32 entity_count);
// Puts a stable id with its position value; 0 when the id is there already (the first stays).
u32 cook_refs_add_entity(SceneCookRefs* refs, u64 stable_id, u64 value);
// The dependency index of a path's bytes, appended when new.
u32 cook_refs_intern_text(SceneCookRefs* refs, const char* text, u32 len);

// ---- Walkers ----

// out = the cooked form of src (24 bytes, may be the same memory): path zero, type kept, the
// handle's low half the dependency index (0xFFFFFFFF for an empty path). 0 when src's path text
// lies outside the source.
i32 cook_intern_asset_ref(SceneCookRefs* refs, const void* src, void* out);
// The dependency index of the path, appended when new; -1 for an empty path or (failure set) one
// whose text lies outside the source.
i32 cook_intern_path(SceneCookRefs* refs, const StringBlob* path);
// 0 for 0; the position value of an id of the chunk; else the id's external index (appended when
// new) plus SCENE_EXTERNAL_ENTITY_BIT.
u64 cook_map_entity(SceneCookRefs* refs, u64 stable_id);
static inline u64 cook_position_value(u32 block, u32 row) {
    return ((u64)block << 32) + row + 1;
}
// One field of a record whose bytes were already copied to out_record.
i32 cook_copy_field(SceneCookRefs* refs, const TypeDesc* record, const FieldDesc* field, const void* src_record,
                    void* out_record);
// The elements of an array field (already copied to out).
i32 cook_copy_elements(SceneCookRefs* refs, const FieldDesc* field, const void* src, void* out, u32 count);
// Copies the record's bytes and walks each of its fields.
i32 cook_copy_record(SceneCookRefs* refs, const TypeDesc* type, const void* src, void* out);
// Walks the fields of a record already copied to out.
i32 cook_walk_record(SceneCookRefs* refs, const TypeDesc* type, const void* src, void* out);
// The cooked form of one override of a known component type. A row shorter than the type's size,
// or rows and spans of another element type, fail (the source's bytes are never read past).
i32 cook_copy_prefab_override(SceneCookRefs* refs, const PrefabOverrideBlob* src, PrefabOverrideBlob* out);

// ---- Type queries ----

bool type_has_asset_refs(const TypeDesc* type);
// Also true for what the walk must re-point: relative arrays, blob texts, owned records.
bool type_has_entity_refs(const TypeDesc* type);
// SCENE_COLUMN_ASSET_REFS and SCENE_COLUMN_ENTITY_REFS as the two queries answer.
u32 cook_type_flags(const TypeDesc* type);

// ---- Asset references inside a blob ----

// Called with each reference (24 bytes, possibly only 4-aligned); its path text was checked.
typedef void BlobAssetRefFn(const void* ref, void* user);
// Calls callback for every asset reference inside a value of the type that lies in
// [blob, blob + blob_size), following arrays, fixed arrays, nested and owned records and the
// active union alternative. 0 when an offset leads outside the blob, an array is not a whole
// number of elements, or nesting passes COOK_WALK_MAX_DEPTH; references met before stay visited.
i32 blob_visit_asset_refs(const TypeDesc* type, const void* value, const void* blob, u64 blob_size,
                          BlobAssetRefFn* callback, void* user);
i32 blob_visit_field_asset_refs(const TypeDesc* record, const FieldDesc* field, const void* value, const void* blob,
                                u64 blob_size, BlobAssetRefFn* callback, void* user);
// 24 for asset-reference elements, 8 for entity elements, else the element type's size (0 without).
u32 blob_element_stride(const FieldDesc* field);
