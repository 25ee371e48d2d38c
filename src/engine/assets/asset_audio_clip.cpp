// The audio clip asset's dependency step.
#include "engine/assets/asset_audio_clip.h"

// Describes the clip record as linked tables: the enum's names and values feed the file_format
// field, and the field list feeds the exported descriptor, which other code reaches through the
// header.
static const EnumValue k_file_format_values[] = {{"AUDIO_FORMAT_WAV", AUDIO_FORMAT_WAV},
                                                 {"AUDIO_FORMAT_OGG", AUDIO_FORMAT_OGG},
                                                 {"AUDIO_FORMAT_QOA", AUDIO_FORMAT_QOA}};
// The count comes from the array, so a format added there is picked up here.
static const EnumDesc k_file_format_enum = {"AudioFileFormat", QV_ARRAY_COUNT(k_file_format_values),
                                            k_file_format_values};

// The literal 24 spans audio from offset 56 to file_format at 80; _pad0, at 92, has no row.
static const FieldDesc k_clip_fields[] = {
    field_desc("header", FIELD_TYPE_BLOB_HEADER, 0, sizeof(BlobAssetHeader)),
    field_desc("audio", FIELD_TYPE_ASSET_REF, offsetof(AudioClipBlobAsset, audio), 24),
    field_desc_enum("file_format", offsetof(AudioClipBlobAsset, file_format), &k_file_format_enum),
    field_desc("volume", FIELD_TYPE_F32, offsetof(AudioClipBlobAsset, volume), 4),
    field_desc("loop", FIELD_TYPE_B32, offsetof(AudioClipBlobAsset, loop), 4),
};
// The header's extern declaration gives this const external linkage; without it, C++ would keep it
// local to this source file.
const TypeDesc audio_clip_blob_asset_type = {"AudioClipBlobAsset",
                                             sizeof(AudioClipBlobAsset),
                                             8,
                                             QV_ARRAY_COUNT(k_clip_fields),
                                             1,
                                             k_clip_fields,
                                             type_name_hash64("AudioClipBlobAsset"),
                                             nullptr};
