// asset_single_file.cpp: the one-file dependency steps (texture, audio clip, HDR environment,
// reflection probe, splat scene) and their shared finalize.
#include "engine/assets/asset_single_file.h"

#include <string.h>

#include "engine/assets/asset_audio_clip.h"
#include "engine/assets/internal/asset_ref_walk.h"
#include "engine/assets/tex_mipgen/tex_cpu.h"
#include "lib/fmt.h"
#include "os/os_file.h"
#include "os/os_log.h"

// Stored offsets of the texture record, which the importer owns (it stands above this library).
static constexpr u32 k_texture_size = 160;
static constexpr u32 k_texture_format = 80;

static_assert(offsetof(AudioClipBlobAsset, audio) == ASSET_SINGLE_FILE_REF &&
                  offsetof(HdrEnvironmentBlobAsset, cubemap) == ASSET_SINGLE_FILE_REF &&
                  offsetof(ReflectionProbeCaptureBlobAsset, faces) == ASSET_SINGLE_FILE_REF &&
                  ASSET_SINGLE_FILE_HANDLE == ASSET_SINGLE_FILE_REF + offsetof(BlobAssetRef, handle),
              "single-file references");

// The reference's path ("" when empty), or null with out->error set for a blob too short for its
// record or a path that is not a text inside it.
static const char* single_ref(AssetDepList* out, const void* blob, u32 size, u32 record_size, const char* too_short) {
    *out = {};
    if (size < record_size) {
        out->error = too_short;
        return nullptr;
    }
    return asset_ref_path_or_empty(blob, size, (const u8*)blob + ASSET_SINGLE_FILE_REF, &out->error);
}

static char* format(Allocator* a, const char* pattern, const FmtArgs* args) {
    return (char*)string_fmt(a, pattern, args).value;
}

// A candidate counts when "cooked/<c>" or "assets/<c>" exists. An unsafe candidate is never looked
// up: it is taken as found, so that the loader refuses it with the asset's name.
static bool probe(const char* candidate, Allocator* scratch) {
    if (!asset_path_is_safe(candidate)) return true;
    return os_file_exists(format(scratch, "cooked/%", FMT_ARGS(candidate))) ||
           os_file_exists(format(scratch, "assets/%", FMT_ARGS(candidate)));
}

AssetDepList* texture_deps(AssetDepList* out, const void* blob, u32 size, u32 skip_file_checks, Allocator* scratch) {
    const char* ref = single_ref(out, blob, size, k_texture_size, "the blob is shorter than a TextureBlobAsset");
    if (!ref) return out;
    u32 fmt;
    memcpy(&fmt, (const u8*)blob + k_texture_format, sizeof fmt);
    // "rgba8" for RGBA8, else the codec the device keeps for the format.
    const char* codec = tex_format_display_name(fmt);
    if (skip_file_checks || fmt == TEX_FORMAT_RGBA8) {
        const char* name = fmt == TEX_FORMAT_RAW_R16 ? format(scratch, "%.r16", FMT_ARGS(ref))
                                                     : format(scratch, "%_%.ktx", FMT_ARGS(ref, codec));
        return asset_dep_list_one(out, name, 1, scratch);
    }
    const char* r16[] = {".r16", ".raw"};
    const char* sources[] = {".png", ".jpg", ".jpeg", ".webp"};
    if (fmt == TEX_FORMAT_RAW_R16) {
        for (const char* ext : r16) {
            char* c = format(scratch, "%%", FMT_ARGS(ref, ext));
            if (probe(c, scratch)) return asset_dep_list_one(out, c, 1, scratch);
        }
    } else {
        char* ktx = format(scratch, "%_%.ktx", FMT_ARGS(ref, codec));
        if (probe(ktx, scratch)) return asset_dep_list_one(out, ktx, 1, scratch);
        for (const char* ext : sources) {
            char* c = format(scratch, "%%", FMT_ARGS(ref, ext));
            if (probe(c, scratch)) return asset_dep_list_one(out, c, 1, scratch);
        }
    }
    QV_LOG_WARN("assets", "texture dep: no image found for %", ref);
    return out;
}

AssetDepList* audio_clip_deps(AssetDepList* out, const void* blob, u32 size, u32 skip_file_checks, Allocator* scratch) {
    const char* ref =
        single_ref(out, blob, size, sizeof(AudioClipBlobAsset), "the blob is shorter than an AudioClipBlobAsset");
    if (!ref) return out;
    const AudioClipBlobAsset* clip = (const AudioClipBlobAsset*)blob;
    // Ogg clips are cooked to WAV: nothing at run time decodes Ogg.
    const char* ext = clip->file_format == AUDIO_FORMAT_QOA ? ".qoa" : ".wav";
    char* candidate = format(scratch, "%%", FMT_ARGS(ref, ext));
    if (skip_file_checks || probe(candidate, scratch)) return asset_dep_list_one(out, candidate, 1, scratch);
    QV_LOG_WARN("assets", "audio clip dep: no audio file found for %", ref);
    return out;
}

// The cubemap or faces of an environment or probe: "%.ktx" when the reference is set.
static AssetDepList* ktx_deps(AssetDepList* out, const void* blob, u32 size, u32 record_size, const char* too_short,
                              Allocator* scratch) {
    const char* ref = single_ref(out, blob, size, record_size, too_short);
    if (!ref || !ref[0]) return out;
    return asset_dep_list_one(out, format(scratch, "%.ktx", FMT_ARGS(ref)), 1, scratch);
}

AssetDepList* hdr_environment_deps(AssetDepList* out, const void* blob, u32 size, u32, Allocator* scratch) {
    return ktx_deps(out, blob, size, sizeof(HdrEnvironmentBlobAsset),
                    "the blob is shorter than an HdrEnvironmentBlobAsset", scratch);
}

AssetDepList* probe_capture_deps(AssetDepList* out, const void* blob, u32 size, u32, Allocator* scratch) {
    return ktx_deps(out, blob, size, sizeof(ReflectionProbeCaptureBlobAsset),
                    "the blob is shorter than a ReflectionProbeCaptureBlobAsset", scratch);
}

AssetDepList* splat_scene_deps(AssetDepList* out, const void* blob, u32 size, u32, Allocator* scratch) {
    // The splat scene record (168 bytes) belongs to the splat renderer; only its reference is read.
    const char* ref = single_ref(out, blob, size, 168, "the blob is shorter than a SplatSceneBlobAsset");
    if (!ref) return out;
    return asset_dep_list_one(out, format(scratch, "%.splatbin", FMT_ARGS(ref)), 1, scratch);
}

static void* single_file_finalize(AssetFinalizeCtx* ctx) {
    if (ctx->dep_count != 0 && ctx->dep_handles && ctx->size >= ASSET_SINGLE_FILE_HANDLE + sizeof(AssetHandle))
        memcpy((u8*)ctx->data + ASSET_SINGLE_FILE_HANDLE, &ctx->dep_handles[0], sizeof(AssetHandle));
    return ctx->data;
}

void* texture_finalize(AssetFinalizeCtx* ctx) {
    return single_file_finalize(ctx);
}
void* audio_clip_finalize(AssetFinalizeCtx* ctx) {
    return single_file_finalize(ctx);
}
void* hdr_environment_finalize(AssetFinalizeCtx* ctx) {
    return single_file_finalize(ctx);
}
void* probe_capture_finalize(AssetFinalizeCtx* ctx) {
    return single_file_finalize(ctx);
}
void* splat_scene_finalize(AssetFinalizeCtx* ctx) {
    return single_file_finalize(ctx);
}
