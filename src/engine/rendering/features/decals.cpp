// decals.cpp (features): the "qv_decals" feature: creation, the per-frame record function,
// prepare, resize and destroy, and the decal calls by handle.
#include "engine/rendering/features/decals.h"

#include <string.h>

#include "engine/rendering/features/front_end.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view_pass.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"

// Wraps one DecalSystem in a renderer feature whose callbacks get the DecalsFeature as their user
// pointer. Creation builds the system at the current render size and attaches the feature. Each
// record then dispatches the decals for the frame's cameras and hands the resulting uniforms and
// buffers to the renderer, while a resize adjusts the system and destruction releases it together
// with its arena. The application's calls look the feature up by name each time, so they hold no
// state of their own and depend on the feature still being attached.
static const char* const k_output_names[2] = {"_DecalTex", "_DecalTexSrgb"};

static DecalsFeature* decals_find(RendererState* r) {
    return (DecalsFeature*)renderer_feature_state(r, DECALS_FEATURE_NAME);
}

// Runs once at creation, so the names exist before the first record, and again after each
// dispatch, so a buffer handle that has changed since is picked up. F->feature must already be
// set.
static void decals_publish_buffers(RendererState* r, DecalsFeature* F) {
    renderer_feature_publish_buffer(r, F->feature, "_DecalRecords", decal_system_record_buffer(&F->system));
    renderer_feature_publish_buffer(r, F->feature, "_DecalImages", decal_system_image_buffer(&F->system));
    renderer_feature_publish_buffer(r, F->feature, "_DecalBitmask", F->system.tile_bitmask);
}

// After the depth pre-pass: the scene depth is input 6 (0 without a pre-pass).
static void decals_record(RendererState* r, RendererPhaseContext* c, void* user) {
    auto* F = (DecalsFeature*)user;
    DecalSystem* s = &F->system;
    // Stored before the dispatch, which takes no layer mask as an argument.
    s->view_layer_mask = renderer_view_layer_mask(r);
    u32 views = renderer_view_count(r);
    if (views < 2) {
        const Camera* cams[1] = {c->camera};
        decal_system_dispatch(s, c->camera, cams, 1, c->inputs[6]);
    } else {
        // The array has room for eight cameras, and the clamp keeps the loop inside it: 2 views
        // fill two entries, 10 views fill eight. Depth is passed as 0 on this path even when
        // inputs[6] is set.
        const Camera* cams[8] = {};
        u32 n = views < 8 ? views : 8;
        for (u32 v = 0; v < n; v++) cams[v] = renderer_view_camera(r, v);
        decal_system_dispatch(s, c->camera, cams, n, 0);
    }
    // Taken after the dispatch, so the block describes the state this frame's dispatch left
    // behind.
    DecalUniforms u = decal_system_uniforms(s);
    renderer_set_uniforms(r, F->feature, "_QvDecals", &u, sizeof u);
    decals_publish_buffers(r, F);
}

static void decals_prepare(RendererState* r, RendererPrepareInfo*, void* user) {
    QV_ASSERTF(is_main_thread(), "decal flush: main thread only");
    auto* F = (DecalsFeature*)user;
    for (u32 i = 0; i < 2; i++) {
        // Both arrays start zeroed, so nothing is published until a slot differs from its last
        // published value. Setting a slot back to 0 counts as a change too and publishes the 0.
        if (F->slots[i] == F->published[i]) continue;
        renderer_feature_publish(r, F->feature, k_output_names[i], F->slots[i]);
        F->published[i] = F->slots[i];
    }
}

static void decals_resize(RendererState* r, const RendererResizeInfo* info, void* user) {
    auto* F = (DecalsFeature*)user;
    // A nonzero result means the name must point at the current bitmask handle again. The record
    // and image buffers are not republished here.
    if (decal_system_resize(&F->system, info->render_width, info->render_height))
        renderer_feature_publish_buffer(r, F->feature, "_DecalBitmask", F->system.tile_bitmask);
}

static void decals_destroy(RendererState*, void* user) {
    auto* F = (DecalsFeature*)user;
    // The system goes first because it was set up with the arena's allocator. F itself lives in
    // that arena, so it must not be touched once arena_destroy returns.
    decal_system_destroy(&F->system);
    arena_destroy(F->arena);
}

u32 renderer_decals_add(RendererState* r, u32 max_decals, AssetSystem* assets) {
    Arena* arena = arena_create(QV_MB(4), 4096, __FILE__, __LINE__);
    if (!arena) return 0;
    arena_set_name(arena, "renderer: qv_decals");
    Allocator a;
    arena_allocator(&a, arena);
    auto* F = (DecalsFeature*)a.alloc(a.user, sizeof(DecalsFeature), 16, 1);
    // Zeroing makes slots and published equal, which decals_prepare relies on to stay idle at
    // first.
    memset(F, 0, sizeof *F);
    F->arena = arena;
    u32 w = 0, h = 0;
    // The render size is also what decals_resize passes on later, so the tiles are measured in the
    // same units from the start.
    renderer_render_size(r, &w, &h);
    DecalSystemDesc sd = {&a, assets, w, h, max_decals, 0, renderer_view_count(r)};
    decal_system_init(&F->system, &sd);

    RendererFeatureCallbacks fns = {};
    fns.record = decals_record;
    fns.prepare = decals_prepare;
    fns.resize = decals_resize;
    fns.destroy = decals_destroy;
    RendererFeatureDesc d;
    renderer_feature_desc_from_row(r, renderer_feature_row(DECALS_FEATURE_NAME), nullptr, F, &fns, &d);
    // A refused attach has already destroyed F and its arena, so the zero return must leave
    // without using F.
    u32 handle = renderer_feature_attach_or_destroy(r, &d);
    if (!handle) return 0;
    // The handle has to be stored before decals_publish_buffers, which reads it from F.
    F->feature = handle;
    const GpuComputePipeline compute[2] = {F->system.tiles_pipeline, F->system.scatter_pipeline};
    renderer_feature_require(r, handle, nullptr, 0, compute, 2);
    decals_publish_buffers(r, F);
    return handle;
}

DecalsFeature* renderer_decals_get(RendererState* r) {
    return decals_find(r);
}

u64 renderer_create_decal(RendererState* r, const RendererDecalDesc* desc) {
    DecalsFeature* F = decals_find(r);
    return F ? decal_system_create(&F->system, desc) : 0;
}

void renderer_set_decal(RendererState* r, u64 decal, const RendererDecalDesc* desc) {
    if (DecalsFeature* F = decals_find(r)) decal_system_set(&F->system, decal, desc);
}

void renderer_set_decal_visible(RendererState* r, u64 decal, i32 visible) {
    if (DecalsFeature* F = decals_find(r)) decal_system_set_visible(&F->system, decal, visible);
}

void renderer_destroy_decal(RendererState* r, u64 decal) {
    if (DecalsFeature* F = decals_find(r)) decal_system_remove(&F->system, decal);
}

DecalRecord* renderer_get_decal(RendererState* r, u64 decal) {
    DecalsFeature* F = decals_find(r);
    return F ? decal_system_get(&F->system, decal) : nullptr;
}

u32 renderer_check_decal_textures(RendererState* r, const RendererDecalDesc* desc) {
    DecalsFeature* F = decals_find(r);
    return F ? decal_system_check_textures(&F->system, desc) : (u32)DECAL_TEXTURES_FAILED;
}

u32 renderer_decals_visible_count(RendererState* r) {
    DecalsFeature* F = decals_find(r);
    return F ? F->system.visible_count : 0;
}

// Valid indices run from 0 to visible_count - 1: with 3 visible decals, 2 gives a handle and 3
// gives 0. The feature test comes first, so a null F is never read.
u64 renderer_decals_visible_handle(RendererState* r, u32 i) {
    DecalsFeature* F = decals_find(r);
    return F && i < F->system.visible_count ? F->system.visible[i] : 0;
}

u32 renderer_decals_tiles_x(RendererState* r) {
    DecalsFeature* F = decals_find(r);
    return F ? F->system.tiles_x : 0;
}

u32 renderer_decals_tiles_y(RendererState* r) {
    DecalsFeature* F = decals_find(r);
    return F ? F->system.tiles_y : 0;
}

u32 renderer_decals_word_count(RendererState* r) {
    DecalsFeature* F = decals_find(r);
    return F ? F->system.words : 0;
}

GpuBuffer renderer_decals_tile_meta(RendererState* r) {
    DecalsFeature* F = decals_find(r);
    return F ? F->system.tile_meta : 0;
}

// A resize can lead to a different bitmask, so ask again after one instead of keeping the handle.
GpuBuffer renderer_decals_tile_bitmask(RendererState* r) {
    DecalsFeature* F = decals_find(r);
    return F ? F->system.tile_bitmask : 0;
}

GpuBuffer renderer_decals_tile_debug_counts(RendererState* r) {
    DecalsFeature* F = decals_find(r);
    return F ? F->system.tile_debug : 0;
}
