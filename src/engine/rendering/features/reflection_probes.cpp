// reflection_probes.cpp (features): the "qv_reflection_probes" feature: creation, prepare, the
// record function after the shadows, destroy, and the probe calls by handle.
#include "engine/rendering/features/reflection_probes.h"

#include <string.h>

#include "engine/assets/assets.h"
#include "engine/rendering/features/front_end.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_uniforms.h"
#include "os/os_log.h"

// Runs the reflection probe feature inside the renderer's frame and forwards probe calls by handle
// to its ReflectionProbes state, which is looked up by feature name on each call. The prepare
// callback makes the targets once a probe is live, uploads the uniform block when it is stale and
// sets `ready`. The record callback tests `ready` before it loads supplied captures and captures
// faces. `dirty` ties the two together: it marks a stale block, and probes_upload clears it.
static ReflectionProbes* probes_find(RendererState* r) {
    return (ReflectionProbes*)renderer_feature_state(r, REFLECTION_PROBES_FEATURE_NAME);
}

// Slots below probe_count may be unused, so a non-zero probe_count does not prove that a live
// probe exists.
static bool probes_any_live(const ReflectionProbes* p) {
    for (u32 i = 0; i < p->probe_count; i++)
        if (p->records[i].in_use) return true;
    return false;
}

static void probes_upload(RendererState* r, ReflectionProbes* p) {
    ReflectionProbesBlock block;
    // The null test comes first, so the texture queries run only on an existing atlas; until it is
    // ready the block carries index 0.
    i32 atlas_idx = p->atlas && gpu_texture_ready(p->atlas) ? (i32)gpu_get_texture_srv_index(p->atlas) : 0;
    reflection_probes_block(p, atlas_idx, &block);
    renderer_set_uniforms(r, p->feature, "_QvProbes", &block, sizeof block);
    p->dirty = 0;
}

static void probes_prepare(RendererState* r, RendererPrepareInfo*, void* user) {
    auto* p = (ReflectionProbes*)user;
    bool live = probes_any_live(p);
    // With no live probe no targets are made. While the atlas stays null, a later prepare with a
    // live probe tries again.
    if (!p->atlas && live && reflection_probes_make_targets(p)) {
        renderer_feature_publish(r, p->feature, "qv_probes", p->atlas);
        renderer_feature_publish_buffer(r, p->feature, "_QvProbeSh", p->sh_buffer);
        // An earlier upload may have stored atlas index 0, because the first prepare uploads even
        // without a probe; the block has to be built again now that the atlas exists.
        p->dirty = 1;
    }
    if (p->dirty) probes_upload(r, p);
    // Worked out afresh in each prepare, so it drops back to 0 once the last live probe is gone
    // and probes_record then stops early.
    p->ready = live && renderer_pipelines_ready(r) ? 1u : 0u;
}

static void probes_record(RendererState* r, RendererPhaseContext*, void* user) {
    auto* p = (ReflectionProbes*)user;
    // The targets appear only after a prepare with a live probe, so null is a normal state here,
    // and a frame that finds a texture not ready is skipped.
    if (!p->atlas || !p->scratch_cube || !p->face_target || !gpu_texture_ready(p->atlas) ||
        !gpu_texture_ready(p->scratch_cube) || !gpu_texture_ready(gpu_get_render_target_color(p->face_target, 0)))
        return;
    if (!p->ready || !renderer_pipelines_ready(r) || !reflection_probes_pipelines_ready(p)) return;
    // Loaded captures change what the block describes, so it is uploaded before the capture pass
    // runs. That clears `dirty`, so the second upload below happens only if the capture pass marks
    // the block stale again.
    if (reflection_probes_load_captures(p)) probes_upload(r, p);
    reflection_probes_capture(p, r);
    if (p->dirty) probes_upload(r, p);
}

static void probes_destroy(RendererState*, void* user) {
    auto* p = (ReflectionProbes*)user;
    reflection_probes_release(p);
    // The allocator is stored inside the block being freed, so it is copied out before the free.
    Allocator a = p->allocator;
    a.free(a.user, p);
}

u32 renderer_reflection_probes_add(RendererState* r, Allocator* allocator,
                                   const RendererReflectionProbesInitDesc* desc) {
    auto* p = (ReflectionProbes*)allocator->alloc(allocator->user, sizeof(ReflectionProbes), 16, 1);
    memset(p, 0, sizeof *p);
    p->allocator = *allocator;
    // Setup runs before the attach, so a refused description is undone by freeing the block alone.
    if (!reflection_probes_setup(p, desc)) {
        allocator->free(allocator->user, p);
        return 0;
    }
    reflection_probes_make_pipelines(p);
    RendererFeatureCallbacks fns = {};
    fns.record = probes_record;
    fns.prepare = probes_prepare;
    fns.destroy = probes_destroy;
    RendererFeatureDesc d;
    renderer_feature_desc_from_row(r, renderer_feature_row(REFLECTION_PROBES_FEATURE_NAME), nullptr, p, &fns, &d);
    // A refused attach frees the state itself, so `p` must be neither read nor freed after a zero
    // handle.
    u32 handle = renderer_feature_attach_or_destroy(r, &d);
    if (!handle) return 0;
    p->feature = handle;
    const GpuComputePipeline compute[5] = {p->face_copy_pipeline, p->downsample_pipeline, p->prefilter_pipeline,
                                           p->sh_pipeline, p->load_pipeline};
    // Needs the handle from the attach: it ties the one background pipeline and the five compute
    // pipelines to this feature.
    renderer_feature_require(r, handle, &p->background_pipeline, 1, compute, 5);
    // Makes the first prepare upload _QvProbes even when no probe exists yet.
    p->dirty = 1;
    return handle;
}

ReflectionProbes* renderer_reflection_probes_get(RendererState* r) {
    return probes_find(r);
}

u64 renderer_create_reflection_probe(RendererState* r, const RendererReflectionProbeDesc* desc) {
    ReflectionProbes* p = probes_find(r);
    return p ? reflection_probe_create(p, desc) : 0;
}

void renderer_set_reflection_probe(RendererState* r, u64 probe, const RendererReflectionProbeDesc* desc) {
    if (ReflectionProbes* p = probes_find(r)) reflection_probe_set(p, probe, desc);
}

void renderer_destroy_reflection_probe(RendererState* r, u64 probe) {
    if (ReflectionProbes* p = probes_find(r)) reflection_probe_destroy(p, probe);
}

// Gives a pointer into the live record, not a copy, so it follows later changes to that record and
// must not be kept past it. A handle without a record gives null.
const RendererReflectionProbeDesc* renderer_get_reflection_probe(RendererState* r, u64 probe) {
    ReflectionProbes* p = probes_find(r);
    ReflectionProbeRecord* rec = p ? reflection_probe_record(p, probe) : nullptr;
    return rec ? &rec->desc : nullptr;
}

void renderer_reflection_probe_request_capture(RendererState* r, u64 probe) {
    if (ReflectionProbes* p = probes_find(r)) reflection_probe_request_capture(p, probe);
}

void renderer_reflection_probes_request_capture_all(RendererState* r) {
    if (ReflectionProbes* p = probes_find(r)) reflection_probes_request_capture_all(p);
}

void renderer_reflection_probes_refresh(RendererState* r, u32 n) {
    if (ReflectionProbes* p = probes_find(r)) reflection_probes_refresh(p, n);
}

u32 renderer_reflection_probes_pending_faces(RendererState* r) {
    ReflectionProbes* p = probes_find(r);
    return p ? reflection_probes_pending_faces(p) : 0;
}

void renderer_reflection_probes_set_capture_list(RendererState* r, u32 bit, const ReflectionProbeCaptureList* list) {
    if (ReflectionProbes* p = probes_find(r)) reflection_probes_set_capture_list(p, bit, list);
}

u64 renderer_reflection_probes_capture_bytes(RendererState* r) {
    ReflectionProbes* p = probes_find(r);
    return p ? reflection_probes_capture_bytes(p) : 0;
}

u32 renderer_reflection_probe_set_capture(RendererState* r, u64 probe, const void* data, u64 bytes, f32 pre_exposure) {
    ReflectionProbes* p = probes_find(r);
    return p ? reflection_probe_set_capture(p, probe, data, bytes, pre_exposure) : 0;
}

u32 renderer_reflection_probe_set_capture_asset(RendererState* r, AssetSystem* assets, u64 probe, u64 asset) {
    ReflectionProbes* p = probes_find(r);
    if (!p) return 0;
    // The blob is fetched only once the asset is ready; a null asset system or an unfinished load
    // ends in the error below.
    const auto* blob = assets && asset_is_ready(assets, asset)
                           ? (const ReflectionProbeCaptureBlobAsset*)asset_get_blob(assets, asset)
                           : nullptr;
    u32 size = 0;
    const void* faces = nullptr;
    // Faces with a non-zero handle live in an asset of their own, which can still be loading after
    // the blob is ready. A zero handle skips that test.
    if (blob && (!blob->faces.handle || asset_is_ready(assets, blob->faces.handle)))
        faces = asset_ref_bytes(assets, &blob->faces, &size);
    // A null blob leaves `faces` null, so past this test the blob can be read for its
    // pre-exposure.
    if (!faces || !size) {
        QV_LOG_ERROR("features",
                     "renderer_reflection_probe_set_capture_asset: the capture asset or its faces are not loaded");
        return 0;
    }
    return reflection_probe_set_capture_ktx(p, probe, faces, size, blob->capture_pre_exposure);
}

void renderer_reflection_probes_set_export(RendererState* r, u32 on) {
    if (ReflectionProbes* p = probes_find(r)) p->export_on = on ? 1u : 0u;
}

u32 renderer_reflection_probe_read_capture(RendererState* r, u64 probe, void* dst, u64 bytes, f32* pre_exposure) {
    ReflectionProbes* p = probes_find(r);
    return p ? reflection_probe_read_capture(p, probe, dst, bytes, pre_exposure) : 0;
}

// Gives 0 until a prepare with a live probe has made the atlas, even when the feature is attached.
GpuTexture renderer_reflection_probes_atlas(RendererState* r) {
    ReflectionProbes* p = probes_find(r);
    return p ? p->atlas : 0;
}
