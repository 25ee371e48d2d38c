// lights.cpp: the "qv_lights" feature: creation, the record functions around the clustering,
// resize and destroy, and the light calls by handle.
#include "engine/rendering/features/lights.h"

#include <string.h>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/features/front_end.h"
#include "engine/rendering/ltc_tables.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view_pass.h"
#include "os/os_log.h"

// Keeps the scene's local lights in one ClusteredLights state inside its own arena and looks that
// state up by feature name in every later call. renderer_lights_add builds the clustering and the
// two tables, attaches the record functions and publishes what the shaders bind. While recording,
// the depth range comes first, after the pre-pass. The record before shadows then dispatches the
// clustering per view and refreshes the constants and buffers. Calls by handle go to the same
// clustering, so they share state with the record functions.
#define INV_PI 0.31830987f

static ClusteredLights* lights_find(RendererState* r) {
    return (ClusteredLights*)renderer_feature_state(r, LIGHTS_FEATURE_NAME);
}

// Called by add, by resize and by the record before shadows, so the published name follows the
// buffer the clustering holds now. It reads L->feature, which must be set first.
static void lights_publish_bitmask(RendererState* r, ClusteredLights* L) {
    renderer_feature_publish_buffer(r, L->feature, "_ClusterBitmask", cluster_lights_gpu_bitmask_buffer(&L->cluster));
}

// The scene depth after the pre-pass is input 6 (0 when no pre-pass wrote it).
static void lights_depth_range(RendererState*, RendererPhaseContext* c, void* user) {
    auto* L = (ClusteredLights*)user;
    cluster_lights_gpu_depth_range(&L->cluster, c->camera, c->inputs[6]);
}

static void lights_before_shadows(RendererState* r, RendererPhaseContext* c, void* user) {
    auto* L = (ClusteredLights*)user;
    // The exposure is multiplied by 1/pi, so an exposure of 2 gives about 0.637. Scale and layer
    // mask are set before the dispatches below, which share this one clustering state.
    cluster_lights_gpu_set_intensity_scale(&L->cluster, renderer_exposure(r) * INV_PI);
    cluster_lights_gpu_set_view_layer_mask(&L->cluster, renderer_view_layer_mask(r));
    u32 views = renderer_view_count(r);
    // With fewer than two views the context's camera is used as view 0. Without a camera nothing
    // is dispatched, but the constants and buffers are still published.
    if (views < 2) {
        if (c->camera) cluster_lights_gpu_dispatch_view(&L->cluster, c->camera, 0);
    } else {
        // Stops at the smaller of the two view counts: four renderer views over a clustering made
        // for two dispatch views 0 and 1. A view without a camera is skipped and keeps its index.
        for (u32 v = 0; v < views && v < L->cluster.view_count; v++)
            if (const Camera* cam = renderer_view_camera(r, v)) cluster_lights_gpu_dispatch_view(&L->cluster, cam, v);
    }
    // A local copy, completed with the table indices, which belong to this feature and not to the
    // clustering.
    ClusterParams p = cluster_lights_gpu_params(&L->cluster);
    // 0 (never a live texture's index: the renderer's defaults come first) leaves rects diffuse.
    p.ltc_mat_idx = (i32)gpu_get_texture_srv_index(L->ltc_mat);
    p.ltc_amp_idx = (i32)gpu_get_texture_srv_index(L->ltc_amp);
    renderer_set_uniforms(r, L->feature, "_QvClusters", &p, sizeof p);
    renderer_feature_publish_buffer(r, L->feature, "_ClusterLights", cluster_lights_gpu_light_buffer(&L->cluster));
    lights_publish_bitmask(r, L);
}

static void lights_resize(RendererState* r, const RendererResizeInfo* info, void* user) {
    auto* L = (ClusteredLights*)user;
    cluster_lights_gpu_resize(&L->cluster, info->render_width, info->render_height, 1.0f);
    lights_publish_bitmask(r, L);
}

static void lights_destroy(RendererState*, void* user) {
    auto* L = (ClusteredLights*)user;
    // The arena goes last because L itself lies in it; reading the texture handles after
    // arena_destroy would touch freed memory.
    cluster_lights_gpu_destroy(&L->cluster);
    if (L->ltc_mat) gpu_destroy_texture(L->ltc_mat);
    if (L->ltc_amp) gpu_destroy_texture(L->ltc_amp);
    arena_destroy(L->arena);
}

u32 renderer_lights_add(RendererState* r, u32 max_lights) {
    Arena* arena = arena_create(QV_MB(4), 4096, __FILE__, __LINE__);
    arena_set_name(arena, "renderer: qv_lights");
    Allocator a;
    arena_allocator(&a, arena);
    auto* L = (ClusteredLights*)a.alloc(a.user, sizeof(ClusteredLights), 16, 1);
    memset(L, 0, sizeof *L);
    L->arena = arena;
    // The description below points at this copy, which lives as long as the state, and not at the
    // local `a`, which ends with this function.
    L->allocator = a;
    u32 w = 0, h = 0;
    renderer_render_size(r, &w, &h);
    u32 views = renderer_view_count(r);
    ClusterLightsGpuDesc cd = {&L->allocator, w, h, 1.0f, max_lights, 0, 0, 0.0f, views};
    cluster_lights_gpu_init(&L->cluster, &cd);
    L->ltc_mat = ltc_make_texture(qv_ltc_mat_halves);
    L->ltc_amp = ltc_make_texture(qv_ltc_amp_halves);

    RendererFeatureCallbacks fns = {};
    fns.resize = lights_resize;
    fns.destroy = lights_destroy;
    RendererFeatureDesc d;
    renderer_feature_desc_from_row(r, renderer_feature_row(LIGHTS_FEATURE_NAME), nullptr, L, &fns, &d);
    // The record functions go straight into their phase slots, after the call that fills the
    // description; fns.record stays null.
    d.record[RENDERER_PHASE_AFTER_DEPTH_PREPASS] = lights_depth_range;
    d.record[RENDERER_PHASE_BEFORE_SHADOWS] = lights_before_shadows;
    u32 handle = renderer_feature_attach_or_destroy(r, &d);
    // On a refused attach the destroy callback has already freed L with its arena, so nothing may
    // touch L here.
    if (!handle) return 0;
    L->feature = handle;
    renderer_feature_publish(r, handle, "qv_ltc_mat", L->ltc_mat);
    renderer_feature_publish(r, handle, "qv_ltc_amp", L->ltc_amp);
    // Published from the start, so shaders reading the lists bind them before the first frame.
    renderer_feature_publish_buffer(r, handle, "_ClusterLights", cluster_lights_gpu_light_buffer(&L->cluster));
    lights_publish_bitmask(r, L);
    return handle;
}

ClusteredLights* renderer_lights_get(RendererState* r) {
    return lights_find(r);
}

u64 renderer_create_local_light(RendererState* r, const RendererLocalLightDesc* desc) {
    ClusteredLights* L = lights_find(r);
    if (!L) {
        QV_LOG_ERROR("features",
                     "renderer_create_local_light: no qv_lights feature (RendererInitDesc.max_lights is 0 and "
                     "renderer_lights_add was not called); the light is dropped");
        return 0;
    }
    return cluster_lights_gpu_add(&L->cluster, desc);
}

void renderer_set_local_light(RendererState* r, u64 light, const RendererLocalLightDesc* desc) {
    if (ClusteredLights* L = lights_find(r)) cluster_lights_gpu_set(&L->cluster, light, desc);
}

void renderer_set_local_light_enabled(RendererState* r, u64 light, u32 enabled) {
    if (ClusteredLights* L = lights_find(r)) cluster_lights_gpu_set_enabled(&L->cluster, light, enabled);
}

void renderer_destroy_local_light(RendererState* r, u64 light) {
    if (ClusteredLights* L = lights_find(r)) cluster_lights_gpu_remove(&L->cluster, light);
}

void renderer_lights_set_cluster_far(RendererState* r, f32 far) {
    if (ClusteredLights* L = lights_find(r)) cluster_lights_gpu_set_far(&L->cluster, far);
}

void renderer_lights_request_tile_stats(RendererState* r) {
    if (ClusteredLights* L = lights_find(r)) cluster_lights_gpu_request_tile_stats(&L->cluster);
}

u32 renderer_lights_tile_stats(RendererState* r, ClusterTileStats* out) {
    // Cleared before the lookup, so the caller reads zeros when the feature is absent. `out` must
    // not be null.
    memset(out, 0, sizeof *out);
    ClusteredLights* L = lights_find(r);
    return L ? cluster_lights_gpu_tile_stats(&L->cluster, out) : 0u;
}
