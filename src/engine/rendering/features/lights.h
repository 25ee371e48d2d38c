// lights.h: the "qv_lights" feature: the scene's local lights (points, spots, rects) in the GPU
// light clustering's table and buffer, the depth-range pass after the pre-pass, the per-view
// clustering before shadows, the _QvClusters block and the light and bitmask buffers published
// for the forward shaders as "_ClusterLights" and "_ClusterBitmask", and the rect lights' LTC
// tables as the outputs "qv_ltc_mat" and "qv_ltc_amp". Before shadows each frame the records
// follow the exposure and the layer mask of the view being recorded.
// Callers: renderer_init (when max_lights is not 0), the application (lights by handle).
// Threads: main thread, outside draw_frame for everything but the record functions.
// Errors: creating a light without the feature logs one ERROR ("features") and returns 0; the
// other calls do nothing without the feature or with a stale handle. A refused attach frees the
// clustering and the feature's arena and returns 0.
// Never: keeps a light description; shades anything (the forward shaders do).
#pragma once

#include "engine/rendering/lighting_cluster.h"
#include "engine/rendering/renderer_feature.h"

#define LIGHTS_FEATURE_NAME "qv_lights"

struct ClusteredLights {
    Arena* arena;  // "renderer: qv_lights": everything below lives in it
    Allocator allocator;
    u32 feature;
    ClusterLightsGpu cluster;
    GpuTexture ltc_mat, ltc_amp;  // the built-in LTC tables (ltc_tables.h), published under these names
};

u32 renderer_lights_add(RendererState* renderer, u32 max_lights);
ClusteredLights* renderer_lights_get(RendererState* renderer);

u64 renderer_create_local_light(RendererState* renderer, const RendererLocalLightDesc* desc);
void renderer_set_local_light(RendererState* renderer, u64 light, const RendererLocalLightDesc* desc);
void renderer_set_local_light_enabled(RendererState* renderer, u64 light, u32 enabled);
void renderer_destroy_local_light(RendererState* renderer, u64 light);
void renderer_lights_set_cluster_far(RendererState* renderer, f32 far);
void renderer_lights_request_tile_stats(RendererState* renderer);
u32 renderer_lights_tile_stats(RendererState* renderer, ClusterTileStats* out);
