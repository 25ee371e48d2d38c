// The audio clip asset's dependency step.
#include "engine/assets/asset_audio_clip.h"

static const EnumValue k_file_format_values[] = {{"AUDIO_FORMAT_WAV", AUDIO_FORMAT_WAV},
                                                 {"AUDIO_FORMAT_OGG", AUDIO_FORMAT_OGG},
                                                 {"AUDIO_FORMAT_QOA", AUDIO_FORMAT_QOA}};
static const EnumDesc k_file_format_enum = {"AudioFileFormat", QV_ARRAY_COUNT(k_file_format_values),
                                            k_file_format_values};

static constexpr FieldDesc audio_clip_enum_field(const char* name, u32 offset) {
    FieldDesc f = field_desc(name, FIELD_TYPE_ENUM, offset, 4);
    f.enum_desc = &k_file_format_enum;
    return f;
}

static const FieldDesc k_clip_fields[] = {
    field_desc("header", FIELD_TYPE_BLOB_HEADER, 0, sizeof(BlobAssetHeader)),
    field_desc("audio", FIELD_TYPE_ASSET_REF, offsetof(AudioClipBlobAsset, audio), 24),
    audio_clip_enum_field("file_format", offsetof(AudioClipBlobAsset, file_format)),
    field_desc("volume", FIELD_TYPE_F32, offsetof(AudioClipBlobAsset, volume), 4),
    field_desc("loop", FIELD_TYPE_B32, offsetof(AudioClipBlobAsset, loop), 4),
};
const TypeDesc audio_clip_blob_asset_type = {"AudioClipBlobAsset",
                                             sizeof(AudioClipBlobAsset),
                                             8,
                                             QV_ARRAY_COUNT(k_clip_fields),
                                             1,
                                             k_clip_fields,
                                             type_name_hash64("AudioClipBlobAsset"),
                                             nullptr};
