// asset_importer_texture_record.cpp: the reflected description of the texture record.
#include <stddef.h>

#include "engine/assets/import/asset_importer_material_records.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/assets/tex_mipgen/tex_cpu.h"

// Describes TextureBlobAsset field by field for the typed-text code, and glb_import writes the
// .qvt of each image through it. Offsets come from the struct, while the sizes, such as 24 for an
// asset reference, are typed by hand and must follow it. The format is tied to the names in
// texture_format_enum_desc.
static const FieldDesc k_texture_fields[] = {
    field_desc("header", FIELD_TYPE_BLOB_HEADER, 0, sizeof(BlobAssetHeader)),
    field_desc("image", FIELD_TYPE_ASSET_REF, offsetof(TextureBlobAsset, image), 24),
    field_desc_enum("format", offsetof(TextureBlobAsset, format), &texture_format_enum_desc),
    field_desc("width", FIELD_TYPE_U32, offsetof(TextureBlobAsset, width), 4),
    field_desc("height", FIELD_TYPE_U32, offsetof(TextureBlobAsset, height), 4),
    field_desc_b32("is_srgb", offsetof(TextureBlobAsset, is_srgb)),
    field_desc_b32("has_alpha", offsetof(TextureBlobAsset, has_alpha)),
    field_desc_b32("has_alpha_cutoff", offsetof(TextureBlobAsset, has_alpha_cutoff)),
    field_desc("max_size", FIELD_TYPE_U32, offsetof(TextureBlobAsset, max_size), 4),
    field_desc_b32("alpha_unused", offsetof(TextureBlobAsset, alpha_unused)),
    field_desc("orm_occlusion", FIELD_TYPE_ASSET_REF, offsetof(TextureBlobAsset, orm_occlusion), 24),
    field_desc("orm_mr", FIELD_TYPE_ASSET_REF, offsetof(TextureBlobAsset, orm_mr), 24),
};
// The field count is taken from the table, so a new row needs no change here. The type name
// appears twice, as text and as hash, and the two must change together.
const TypeDesc texture_blob_asset_type = {"TextureBlobAsset",
                                          sizeof(TextureBlobAsset),
                                          8,
                                          QV_ARRAY_COUNT(k_texture_fields),
                                          1,
                                          k_texture_fields,
                                          type_name_hash64("TextureBlobAsset"),
                                          nullptr};
