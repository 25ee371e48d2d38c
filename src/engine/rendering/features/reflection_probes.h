// reflection_probes.h (features): the "qv_reflection_probes" front end: the feature that owns the
// probes (engine/rendering/reflection_probes.h), makes their GPU targets at the first prepare with
// a live probe, publishes the atlas as "qv_probes" and the SH buffer as "_QvProbeSh", captures and
// bakes after the shadows each frame and sets _QvProbes when the list changed; and the
// application's probe calls by handle.
// Callers: renderer_init (RendererInitDesc.reflection_probes_enabled), the application.
// Threads: main thread.
// Errors: a bad reflection_size, a tile past the atlas or a refused attach frees the state and
// gives 0; without the feature every call does nothing and returns 0 or null.
// Never: captures before every pipeline has compiled; keeps a caller's capture list array.
#pragma once

#include "engine/rendering/reflection_probes.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/assets/asset_single_file.h"
#include "lib/blob_asset.h"

#define REFLECTION_PROBES_FEATURE_NAME "qv_reflection_probes"

struct AssetSystem;


u32 renderer_reflection_probes_add(RendererState* renderer, Allocator* allocator,
                                   const RendererReflectionProbesInitDesc* desc);
ReflectionProbes* renderer_reflection_probes_get(RendererState* renderer);
u64 renderer_create_reflection_probe(RendererState* renderer, const RendererReflectionProbeDesc* desc);
void renderer_set_reflection_probe(RendererState* renderer, u64 probe, const RendererReflectionProbeDesc* desc);
void renderer_destroy_reflection_probe(RendererState* renderer, u64 probe);
const RendererReflectionProbeDesc* renderer_get_reflection_probe(RendererState* renderer, u64 probe);
void renderer_reflection_probe_request_capture(RendererState* renderer, u64 probe);
void renderer_reflection_probes_request_capture_all(RendererState* renderer);
void renderer_reflection_probes_refresh(RendererState* renderer, u32 n);
u32 renderer_reflection_probes_pending_faces(RendererState* renderer);
void renderer_reflection_probes_set_capture_list(RendererState* renderer, u32 bit,
                                                 const ReflectionProbeCaptureList* list);
u64 renderer_reflection_probes_capture_bytes(RendererState* renderer);
u32 renderer_reflection_probe_set_capture(RendererState* renderer, u64 probe, const void* data, u64 bytes,
                                          f32 pre_exposure);
// The capture of a cooked ReflectionProbeCaptureBlobAsset: its faces as a KTX cubemap.
u32 renderer_reflection_probe_set_capture_asset(RendererState* renderer, AssetSystem* assets, u64 probe, u64 asset);
void renderer_reflection_probes_set_export(RendererState* renderer, u32 on);
u32 renderer_reflection_probe_read_capture(RendererState* renderer, u64 probe, void* dst, u64 bytes, f32* pre_exposure);
GpuTexture renderer_reflection_probes_atlas(RendererState* renderer);
