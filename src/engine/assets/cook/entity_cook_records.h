// entity_cook_records: the records that carry scenes and prefabs from their text form to the
// cooked blobs the engine loads. The parsed text (EntityChunkText, EntityBlobAsset and the rows
// under them) and the cooked assets (EntityChunkBlobAsset with its blocks, columns and prefab
// instances, PrefabBlobAsset), their reflected descriptions, the reference flags of a column and
// the encodings of entity references in cooked records.
// Callers: the scene text reader, the reference walkers, the scene and prefab cook, loaders of
// cooked chunks.
// Threads: constant descriptors only; any thread.
// Never: holds an absolute pointer: every array is a BlobPtr relative to its own field.
//
// Stable id: the u64 an author gives an entity in the text. Stable type hash: FNV-1a 32 of a
// component's type name (at most 63 bytes of it), zero-extended; 0 marks an empty row.
// Dependency index: a position in the header's dependencies; 0xFFFFFFFF is none.
// Entity references in cooked records: 0 none; block * 2^32 + row + 1 an entity of the same chunk;
// 0x8000000000000000 + i the entity whose stable id is external_stable_ids[i].
// Asset references in cooked records: path zero, type_size and typehash kept, the handle's low
// half the dependency index of the path (0xFFFFFFFF for an empty path), its high half zero.
#pragma once

#include <stddef.h>

#include "lib/base.h"
#include "lib/blob_asset.h"
#include "lib/string_builder.h"
#include "lib/type_desc.h"

#define SCENE_COLUMN_ASSET_REFS 1u   // the type holds an asset reference anywhere
#define SCENE_COLUMN_ENTITY_REFS 2u  // an entity reference, a relative array or text, or an owned record
#define SCENE_NO_DEPENDENCY 0xFFFFFFFFu
#define SCENE_EXTERNAL_ENTITY_BIT 0x8000000000000000ull

// The parsed chunk text; the header is left zero.
struct EntityChunkText {
    BlobAssetHeader header;
    BlobPtr entities;  // EntityBlobAsset, text order
};
static_assert(sizeof(EntityChunkText) == 72 && alignof(EntityChunkText) == 8, "EntityChunkText layout");
static_assert(offsetof(EntityChunkText, entities) == 56, "EntityChunkText layout");

// One entity of a text.
struct EntityBlobAsset {
    BlobAssetHeader header;
    u64 stable_id;               // 0 when the text gives none
    BlobPtr components;          // SceneComponentBlob, text order
    BlobPtr overrides;           // PrefabOverrideBlob
    BlobPtr removed;             // u64 stable ids of the prefab's entities this instance removes
    BlobPtr removed_components;  // PrefabRemovedComponent
};
static_assert(sizeof(EntityBlobAsset) == 128 && alignof(EntityBlobAsset) == 8, "EntityBlobAsset layout");
static_assert(offsetof(EntityBlobAsset, stable_id) == 56 && offsetof(EntityBlobAsset, components) == 64 &&
                  offsetof(EntityBlobAsset, overrides) == 80 && offsetof(EntityBlobAsset, removed) == 96 &&
                  offsetof(EntityBlobAsset, removed_components) == 112,
              "EntityBlobAsset layout");

struct alignas(8) SceneComponentBlob {
    u64 stable_type_hash;  // 0: empty row
    u32 data_size;
    BlobPtr data;  // u8: the record, data_size bytes
    u32 _pad;
};
static_assert(sizeof(SceneComponentBlob) == 32, "SceneComponentBlob layout");
static_assert(offsetof(SceneComponentBlob, data_size) == 8 && offsetof(SceneComponentBlob, data) == 12 &&
                  offsetof(SceneComponentBlob, _pad) == 28,
              "SceneComponentBlob layout");

// New values for some fields of one component of one entity of a prefab.
struct alignas(8) PrefabOverrideBlob {
    u64 target_sid;  // an id inside the prefab, never rewritten
    u64 component_hash;
    u32 data_size;
    u32 flags;      // SCENE_COLUMN_*; 0 in the text form
    BlobPtr row;    // u8: a whole record, the overriding values in the set fields, zero elsewhere
    BlobPtr spans;  // PrefabFieldSpan: the set byte ranges, sorted, disjoint, not touching
};
static_assert(sizeof(PrefabOverrideBlob) == 56, "PrefabOverrideBlob layout");
static_assert(offsetof(PrefabOverrideBlob, component_hash) == 8 && offsetof(PrefabOverrideBlob, data_size) == 16 &&
                  offsetof(PrefabOverrideBlob, flags) == 20 && offsetof(PrefabOverrideBlob, row) == 24 &&
                  offsetof(PrefabOverrideBlob, spans) == 40,
              "PrefabOverrideBlob layout");

struct PrefabFieldSpan {
    u32 offset;
    u32 size;
};
static_assert(sizeof(PrefabFieldSpan) == 8 && alignof(PrefabFieldSpan) == 4, "PrefabFieldSpan layout");

struct PrefabRemovedComponent {
    u64 target_sid;
    u64 component_hash;
};
static_assert(sizeof(PrefabRemovedComponent) == 16 && offsetof(PrefabRemovedComponent, component_hash) == 8,
              "PrefabRemovedComponent layout");

// The cooked chunk.
struct alignas(8) EntityChunkBlobAsset {
    BlobAssetHeader header;
    u32 entity_count;             // the sum of the blocks' counts, duplicates included
    BlobPtr blocks;               // SceneChunkBlock, in the order their key first occurs
    BlobPtr external_stable_ids;  // u64, first-reference order
    BlobPtr instances;            // PrefabInstanceBlob, text order
    u32 _pad;
};
static_assert(sizeof(EntityChunkBlobAsset) == 112, "EntityChunkBlobAsset layout");
static_assert(offsetof(EntityChunkBlobAsset, entity_count) == 56 && offsetof(EntityChunkBlobAsset, blocks) == 60 &&
                  offsetof(EntityChunkBlobAsset, external_stable_ids) == 76 &&
                  offsetof(EntityChunkBlobAsset, instances) == 92 && offsetof(EntityChunkBlobAsset, _pad) == 108,
              "EntityChunkBlobAsset layout");

// Entities that share one set of component types and one prefab.
struct SceneChunkBlock {
    u32 entity_count;
    u32 prefab_dep;      // SCENE_NO_DEPENDENCY when none
    BlobPtr stable_ids;  // u64; row i of every column belongs to entry i
    BlobPtr columns;     // SceneChunkColumn, ascending stable_type_hash
};
static_assert(sizeof(SceneChunkBlock) == 40 && alignof(SceneChunkBlock) == 4, "SceneChunkBlock layout");
static_assert(offsetof(SceneChunkBlock, stable_ids) == 8 && offsetof(SceneChunkBlock, columns) == 24,
              "SceneChunkBlock layout");

struct alignas(8) SceneChunkColumn {
    u64 stable_type_hash;
    u32 data_size;
    u32 flags;     // SCENE_COLUMN_*
    BlobPtr data;  // u8: entity_count records of data_size bytes, 16-aligned
};
static_assert(sizeof(SceneChunkColumn) == 32, "SceneChunkColumn layout");
static_assert(offsetof(SceneChunkColumn, data_size) == 8 && offsetof(SceneChunkColumn, flags) == 12 &&
                  offsetof(SceneChunkColumn, data) == 16,
              "SceneChunkColumn layout");

// What one instance changes in its prefab.
struct alignas(8) PrefabInstanceBlob {
    u64 instance_sid;
    u32 prefab_dep;
    BlobPtr overrides;           // PrefabOverrideBlob, rows rewritten and flags set
    BlobPtr removed;             // u64
    BlobPtr removed_components;  // PrefabRemovedComponent
    u32 _pad;
};
static_assert(sizeof(PrefabInstanceBlob) == 64, "PrefabInstanceBlob layout");
static_assert(offsetof(PrefabInstanceBlob, prefab_dep) == 8 && offsetof(PrefabInstanceBlob, overrides) == 12 &&
                  offsetof(PrefabInstanceBlob, removed) == 28 &&
                  offsetof(PrefabInstanceBlob, removed_components) == 44 && offsetof(PrefabInstanceBlob, _pad) == 60,
              "PrefabInstanceBlob layout");

// A cooked prefab: its entities as a chunk (whose header is the blob's) and its one root.
struct PrefabBlobAsset {
    EntityChunkBlobAsset chunk;
    u64 root_sid;
};
static_assert(sizeof(PrefabBlobAsset) == 120 && offsetof(PrefabBlobAsset, root_sid) == 112, "PrefabBlobAsset layout");

// Reflected descriptions of the records above.
extern const TypeDesc entity_chunk_text_type;
extern const TypeDesc entity_blob_asset_type;
extern const TypeDesc scene_component_blob_type;
extern const TypeDesc prefab_override_blob_type;
extern const TypeDesc prefab_field_span_type;
extern const TypeDesc prefab_removed_component_type;
extern const TypeDesc entity_chunk_blob_asset_type;
extern const TypeDesc scene_chunk_block_type;
extern const TypeDesc scene_chunk_column_type;
extern const TypeDesc prefab_instance_blob_type;
extern const TypeDesc prefab_blob_asset_type;
// All eleven, for a caller's type table.
const TypeDesc* const* entity_cook_types(u32* count);

// The stable type hash of a component type name: FNV-1a 32 of its first 63 bytes.
u32 scene_stable_type_hash(String name);
