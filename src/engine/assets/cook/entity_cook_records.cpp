// entity_cook_records.cpp: the reflected descriptions of the scene and prefab records.
#include "engine/assets/cook/entity_cook_records.h"

// Element types of the u8 and u64 arrays: named so the arrays carry the hashes of "u8" and "u64".
static const TypeDesc k_u8_type = {"u8", 1, 1, 0, 1, nullptr, type_name_hash64("u8"), nullptr};
static const TypeDesc k_u64_type = {"u64", 8, 8, 0, 1, nullptr, type_name_hash64("u64"), nullptr};

// The size recorded is that of the BlobPtr inside the record (16 bytes), not of the elements it
// points at. element_kind must agree with element: FIELD_TYPE_STRUCT for a record type, the scalar
// kind for the u8 and u64 types.
static constexpr FieldDesc array_field(const char* name, u32 offset, const TypeDesc* element, u32 element_kind) {
    return field_desc(name, FIELD_TYPE_ARRAY, offset, sizeof(BlobPtr), element, element_kind);
}

// The type's name and hash both come from the spelling of Record, so renaming a struct changes its
// hash. fields must be a real array, not a pointer, because its length is taken here. The
// variables have external linkage only because the header declares them extern first; a const at
// namespace scope would otherwise stay private to this file.
#define ENTITY_COOK_TYPE(var, Record, fields)                                                         \
    const TypeDesc var = {#Record, sizeof(Record), alignof(Record),           QV_ARRAY_COUNT(fields), \
                          1,       fields,         type_name_hash64(#Record), nullptr}

// Copied by value into the entity, chunk text and cooked chunk tables, so it has to be defined
// above them. Offset 0 holds for all three because header is their first member.
static const FieldDesc k_header_field = field_desc("header", FIELD_TYPE_BLOB_HEADER, 0, sizeof(BlobAssetHeader));

static const FieldDesc k_span_fields[] = {
    field_desc("offset", FIELD_TYPE_U32, offsetof(PrefabFieldSpan, offset), 4),
    field_desc("size", FIELD_TYPE_U32, offsetof(PrefabFieldSpan, size), 4),
};
ENTITY_COOK_TYPE(prefab_field_span_type, PrefabFieldSpan, k_span_fields);

static const FieldDesc k_removed_component_fields[] = {
    field_desc("target_sid", FIELD_TYPE_U64, offsetof(PrefabRemovedComponent, target_sid), 8),
    field_desc("component_hash", FIELD_TYPE_U64, offsetof(PrefabRemovedComponent, component_hash), 8),
};
ENTITY_COOK_TYPE(prefab_removed_component_type, PrefabRemovedComponent, k_removed_component_fields);

// _pad has no entry here, so the fields end at byte 28 while sizeof gives 32. Array strides must
// come from the type's size, not from the last field.
static const FieldDesc k_component_fields[] = {
    field_desc("stable_type_hash", FIELD_TYPE_U64, offsetof(SceneComponentBlob, stable_type_hash), 8),
    field_desc("data_size", FIELD_TYPE_U32, offsetof(SceneComponentBlob, data_size), 4),
    array_field("data", offsetof(SceneComponentBlob, data), &k_u8_type, FIELD_TYPE_U8),
};
ENTITY_COOK_TYPE(scene_component_blob_type, SceneComponentBlob, k_component_fields);

// row is described as plain bytes, so its inner fields can only be understood through the type
// that component_hash names. For example, overriding a 4-byte field at offset 8 of a 16-byte
// component gives data_size 16, a 16-byte row and one span {8, 4}.
static const FieldDesc k_override_fields[] = {
    field_desc("target_sid", FIELD_TYPE_U64, offsetof(PrefabOverrideBlob, target_sid), 8),
    field_desc("component_hash", FIELD_TYPE_U64, offsetof(PrefabOverrideBlob, component_hash), 8),
    field_desc("data_size", FIELD_TYPE_U32, offsetof(PrefabOverrideBlob, data_size), 4),
    field_desc("flags", FIELD_TYPE_U32, offsetof(PrefabOverrideBlob, flags), 4),
    array_field("row", offsetof(PrefabOverrideBlob, row), &k_u8_type, FIELD_TYPE_U8),
    array_field("spans", offsetof(PrefabOverrideBlob, spans), &prefab_field_span_type, FIELD_TYPE_STRUCT),
};
ENTITY_COOK_TYPE(prefab_override_blob_type, PrefabOverrideBlob, k_override_fields);

static const FieldDesc k_entity_fields[] = {
    k_header_field,
    field_desc("stable_id", FIELD_TYPE_U64, offsetof(EntityBlobAsset, stable_id), 8),
    array_field("components", offsetof(EntityBlobAsset, components), &scene_component_blob_type, FIELD_TYPE_STRUCT),
    array_field("overrides", offsetof(EntityBlobAsset, overrides), &prefab_override_blob_type, FIELD_TYPE_STRUCT),
    array_field("removed", offsetof(EntityBlobAsset, removed), &k_u64_type, FIELD_TYPE_U64),
    array_field("removed_components", offsetof(EntityBlobAsset, removed_components), &prefab_removed_component_type,
                FIELD_TYPE_STRUCT),
};
ENTITY_COOK_TYPE(entity_blob_asset_type, EntityBlobAsset, k_entity_fields);

static const FieldDesc k_chunk_text_fields[] = {
    k_header_field,
    array_field("entities", offsetof(EntityChunkText, entities), &entity_blob_asset_type, FIELD_TYPE_STRUCT),
};
ENTITY_COOK_TYPE(entity_chunk_text_type, EntityChunkText, k_chunk_text_fields);

// The element type of data is u8, so its length counts bytes, not entities: 3 entities with a
// data_size of 24 make 72 elements.
static const FieldDesc k_column_fields[] = {
    field_desc("stable_type_hash", FIELD_TYPE_U64, offsetof(SceneChunkColumn, stable_type_hash), 8),
    field_desc("data_size", FIELD_TYPE_U32, offsetof(SceneChunkColumn, data_size), 4),
    field_desc("flags", FIELD_TYPE_U32, offsetof(SceneChunkColumn, flags), 4),
    array_field("data", offsetof(SceneChunkColumn, data), &k_u8_type, FIELD_TYPE_U8),
};
ENTITY_COOK_TYPE(scene_chunk_column_type, SceneChunkColumn, k_column_fields);

// The block itself has an alignment of 4, since its u64 ids and 8-aligned columns lie behind
// BlobPtrs and not inside it.
static const FieldDesc k_block_fields[] = {
    field_desc("entity_count", FIELD_TYPE_U32, offsetof(SceneChunkBlock, entity_count), 4),
    field_desc("prefab_dep", FIELD_TYPE_U32, offsetof(SceneChunkBlock, prefab_dep), 4),
    array_field("stable_ids", offsetof(SceneChunkBlock, stable_ids), &k_u64_type, FIELD_TYPE_U64),
    array_field("columns", offsetof(SceneChunkBlock, columns), &scene_chunk_column_type, FIELD_TYPE_STRUCT),
};
ENTITY_COOK_TYPE(scene_chunk_block_type, SceneChunkBlock, k_block_fields);

// Unlike an entity of the text, an instance has no components array: it carries only changes to
// its prefab.
static const FieldDesc k_instance_fields[] = {
    field_desc("instance_sid", FIELD_TYPE_U64, offsetof(PrefabInstanceBlob, instance_sid), 8),
    field_desc("prefab_dep", FIELD_TYPE_U32, offsetof(PrefabInstanceBlob, prefab_dep), 4),
    array_field("overrides", offsetof(PrefabInstanceBlob, overrides), &prefab_override_blob_type, FIELD_TYPE_STRUCT),
    array_field("removed", offsetof(PrefabInstanceBlob, removed), &k_u64_type, FIELD_TYPE_U64),
    array_field("removed_components", offsetof(PrefabInstanceBlob, removed_components), &prefab_removed_component_type,
                FIELD_TYPE_STRUCT),
};
ENTITY_COOK_TYPE(prefab_instance_blob_type, PrefabInstanceBlob, k_instance_fields);

static const FieldDesc k_chunk_fields[] = {
    k_header_field,
    field_desc("entity_count", FIELD_TYPE_U32, offsetof(EntityChunkBlobAsset, entity_count), 4),
    array_field("blocks", offsetof(EntityChunkBlobAsset, blocks), &scene_chunk_block_type, FIELD_TYPE_STRUCT),
    array_field("external_stable_ids", offsetof(EntityChunkBlobAsset, external_stable_ids), &k_u64_type,
                FIELD_TYPE_U64),
    array_field("instances", offsetof(EntityChunkBlobAsset, instances), &prefab_instance_blob_type, FIELD_TYPE_STRUCT),
};
ENTITY_COOK_TYPE(entity_chunk_blob_asset_type, EntityChunkBlobAsset, k_chunk_fields);

// The chunk is embedded by value, so it is a struct field of its full 112 bytes and not a BlobPtr.
// Its header serves as the blob's header, which is why k_header_field is not repeated here.
static const FieldDesc k_prefab_fields[] = {
    field_desc("chunk", FIELD_TYPE_STRUCT, offsetof(PrefabBlobAsset, chunk), sizeof(EntityChunkBlobAsset),
               &entity_chunk_blob_asset_type, FIELD_TYPE_STRUCT),
    field_desc("root_sid", FIELD_TYPE_U64, offsetof(PrefabBlobAsset, root_sid), 8),
};
ENTITY_COOK_TYPE(prefab_blob_asset_type, PrefabBlobAsset, k_prefab_fields);

// The returned table is static and must not be freed; count is written unconditionally, so it may
// not be null.
const TypeDesc* const* entity_cook_types(u32* count) {
    // A new record type has to be added here by hand; the count follows from the array. The u8 and
    // u64 element types are not listed and are reached only through the fields that use them.
    static const TypeDesc* const types[] = {
        &entity_chunk_text_type,       &entity_blob_asset_type, &scene_component_blob_type,
        &prefab_override_blob_type,    &prefab_field_span_type, &prefab_removed_component_type,
        &entity_chunk_blob_asset_type, &scene_chunk_block_type, &scene_chunk_column_type,
        &prefab_instance_blob_type,    &prefab_blob_asset_type,
    };
    *count = QV_ARRAY_COUNT(types);
    return types;
}

// Unsigned arithmetic wraps modulo 2^32, as FNV-1a expects. An empty name returns the starting
// value 0x811c9dc5, and "a" gives 0xe40c292c.
u32 scene_stable_type_hash(String name) {
    u32 h = 0x811c9dc5u;
    // Names that agree in their first 63 bytes get the same hash, whatever follows.
    u32 n = name.len < 63 ? name.len : 63;
    // The cast to u8 matters where char is signed: a byte of 0x80 or above would otherwise be
    // sign-extended and flip the upper 24 bits of h too.
    for (u32 i = 0; i < n; i++) h = (h ^ (u8)name.value[i]) * 16777619u;
    return h;
}
