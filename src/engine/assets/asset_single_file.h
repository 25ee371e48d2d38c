// asset_single_file.h: the asset types whose heavy bytes live in one plain file beside the blob:
// a texture's image, an audio clip's sound, an HDR environment's cubemap, a reflection probe's
// captured faces and a splat scene's payload. Each dependency step names that file as a raw
// dependency; each finalize stores the loaded file's handle in the blob's reference, where
// asset_ref_bytes finds it. Also the two records of those types that no other library defines.
// Callers: the asset system's table of types (asset_register_builtin_types).
// Threads: the dependency steps run on the asset lanes, read the blob and ask the file system
// whether candidate files exist (texture and audio only); the finalizers write one handle.
// Never: probes a candidate that would leave the asset folders (an unsafe path is listed as it is,
// and the loader refuses it and fails the asset); writes anything but the reference's handle.
#pragma once

#include "engine/assets/assets.h"

// 96 bytes: a prefiltered environment cubemap, its faces in "%.ktx" after the reference path.
struct HdrEnvironmentBlobAsset {
    BlobAssetHeader header;
    BlobAssetRef cubemap;
    f32 intensity;
    u32 source_width;
    u32 source_height;
    u32 _pad0;
};
static_assert(sizeof(HdrEnvironmentBlobAsset) == 96 && offsetof(HdrEnvironmentBlobAsset, cubemap) == 56 &&
                  offsetof(HdrEnvironmentBlobAsset, intensity) == 80 &&
                  offsetof(HdrEnvironmentBlobAsset, source_width) == 84 &&
                  offsetof(HdrEnvironmentBlobAsset, source_height) == 88,
              "HdrEnvironmentBlobAsset layout");

// 88 bytes: a captured reflection probe, its faces in "%.ktx" after the reference path.
struct ReflectionProbeCaptureBlobAsset {
    BlobAssetHeader header;
    BlobAssetRef faces;
    u32 face_size;
    f32 capture_pre_exposure;
};
static_assert(sizeof(ReflectionProbeCaptureBlobAsset) == 88 && offsetof(ReflectionProbeCaptureBlobAsset, faces) == 56 &&
                  offsetof(ReflectionProbeCaptureBlobAsset, face_size) == 80 &&
                  offsetof(ReflectionProbeCaptureBlobAsset, capture_pre_exposure) == 84,
              "ReflectionProbeCaptureBlobAsset layout");

// Where every type of this module keeps its one reference (its path text and its handle).
#define ASSET_SINGLE_FILE_REF 56
#define ASSET_SINGLE_FILE_HANDLE 72

// Texture: the first image found among "%_<codec>.ktx" (or "%.r16", "%.raw" for 16-bit
// heightmaps) and the source images ".png", ".jpg", ".jpeg", ".webp", probed under "cooked" then
// "assets"; with skip_file_checks or an RGBA8 texture the cooked name is taken unprobed.
AssetDepList* texture_deps(AssetDepList* out, const void* blob, u32 size, u32 skip_file_checks, Allocator* scratch);
// Audio clip: "%.qoa" for a QOA clip, else "%.wav", probed unless skip_file_checks.
AssetDepList* audio_clip_deps(AssetDepList* out, const void* blob, u32 size, u32 skip_file_checks, Allocator* scratch);
// Environment and probe: "%.ktx" when the reference is set, else nothing.
AssetDepList* hdr_environment_deps(AssetDepList* out, const void* blob, u32 size, u32 skip_file_checks,
                                   Allocator* scratch);
AssetDepList* probe_capture_deps(AssetDepList* out, const void* blob, u32 size, u32 skip_file_checks,
                                 Allocator* scratch);
// Splat scene: always "%.splatbin", even for an empty reference (".splatbin" then fails to load).
AssetDepList* splat_scene_deps(AssetDepList* out, const void* blob, u32 size, u32 skip_file_checks, Allocator* scratch);

// Each writes the first handle (when there is one) into the reference; returns the data.
void* texture_finalize(AssetFinalizeCtx* ctx);
void* audio_clip_finalize(AssetFinalizeCtx* ctx);
void* hdr_environment_finalize(AssetFinalizeCtx* ctx);
void* probe_capture_finalize(AssetFinalizeCtx* ctx);
void* splat_scene_finalize(AssetFinalizeCtx* ctx);
