// shadows.cpp: the "qv_shadows" feature: creation, settings, quality, the provider callbacks and
// the per-frame uniform blocks.
#include "engine/rendering/features/shadows.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/features/front_end.h"
#include "engine/rendering/renderer_accessors.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/thread_context.h"

// Fits the shadow cascades to the camera and light, keeps the atlas and static cache in step with
// the settings, and uploads the shadow uniforms. The renderer reaches the fit through a registered
// provider: shadows_fit reads the shared ShadowMaps and writes only the setup and scratch, then
// shadows_apply commits the scratch to the state. Setters that affect the layout or caching go
// through shadows_refresh, which registers the provider again when a target has been replaced.
// Cascade masks use bit i for cascade i, and this one covers bits 0 to 3.
#define ALL_CASCADES 0xFu

static ShadowMaps* shadows_find(RendererState* r) {
    return (ShadowMaps*)renderer_feature_state(r, SHADOWS_FEATURE_NAME);
}

// ---- Provider callbacks ----

// The frame fit of `count` view cascades (or the fit box's one) into the renderer's block and the
// frame record; writes nothing else, so every lane may run it at once.
static void shadows_fit_frame(const ShadowMaps* m, const Camera* camera, const RendererLightRecord* light, u32 count,
                              ShadowFrameSetup* B, ShadowFitFrame* F) {
    // Zeroing first means that a call without a light reports zero cascades. The frame record is
    // not written on that path, so it must not be applied.
    memset(B, 0, sizeof *B);
    if (!light || !F) return;
    const i32 origin[3] = {0, 0, 0};
    if (m->fit_bounds_enabled) {
        f32 d[3];
        shadow_unit_direction(d, light->direction);
        const f32* b = m->fit_bounds;
        // PCSS blurs sideways by the light size per unit of depth along the light.
        f32 along = fabsf(d[0]) * (b[3] - b[0]) + fabsf(d[1]) * (b[4] - b[1]) + fabsf(d[2]) * (b[5] - b[2]);
        // The margin widens the box for the blur: with the light pointing straight down, a box 4
        // units high and a light size of 0.05, `along` is 4 and the margin 0.2. With PCSS off
        // there is no blur to make room for.
        f32 margin = m->pcss_off ? 0.0f : m->light_size * along;
        shadow_fit_bounds_cascade(m, light->direction, b, origin, 4, margin, F);
    } else {
        RendererViewParams V;
        view_params_from_camera(&V, camera, camera->proj, 0, 0, 1, nullptr);
        const ShadowMaps* from = m;
        if (m->stable_mask) {
            // Stable cascades re-anchor in the frame's copy: the record is shared by every lane.
            ShadowMaps* copy = &F->state_copy;
            // Copies only the leading bytes of ShadowMaps, so a field that the cascade fit reads
            // must lie within that prefix.
            memcpy(copy, m, SHADOW_MAPS_FIT_STATE_SIZE);
            // Taken from the current max_distance instead of relying on the value stored when the
            // stable mask was last set.
            copy->stable_reach = m->max_distance * 0.5f;
            // The moved anchors exist only in the copy until shadows_apply writes them back to the
            // shared state.
            shadow_stable_move_anchors(copy, shadow_stable_moved(copy, &V), &V);
            from = copy;
        }
        shadow_fit_cascades(from, light->direction, &V, count, F);
    }
    // Clamped so that the loops below stay inside the per-cascade arrays.
    u32 n = F->count < SHADOW_MAX_CASCADES ? F->count : SHADOW_MAX_CASCADES;
    for (u32 i = 0; i < n; i++) {
        // Scales the bias by the width the filter covers, so cascades with larger texels get more.
        // A texel of 0.02 and a radius of 2.5 give t = 0.05, and a depth_bias of 2 then becomes
        // 0.1.
        f32 t = F->texel_size[i] * m->filter_radius_texels;
        const f32 bias[4] = {t * m->depth_bias, t * m->normal_bias, 0.0f, 0.0f};
        memcpy(F->bias[i], bias, sizeof bias);
    }
    F->rebuild_mask = 0;
    if (m->static_cache) {
        // The plan takes the biases as input, so they must be filled before it.
        F->rebuild_mask = shadow_cache_plan(m, F, origin, F->bias);
        // Cached cascades are those in use, enabled in the cache and not due for a rebuild. With n
        // = 4, enabled 1110 and rebuild 0010 in binary, the result is 1100. Without a static cache
        // both masks stay 0.
        B->cached_mask = ((1u << n) - 1u) & m->cache.enabled_mask & ~F->rebuild_mask;
        B->rebuilt_mask = F->rebuild_mask;
    }
    // The setup is filled after the plan: a cascade the cache reuses is drawn and culled with the
    // projection its cached depth was made with.
    B->cascade_count = n;
    B->tile_size = m->tile_size;
    memcpy(B->light_view, F->light_view, sizeof B->light_view);
    memcpy(B->inner_rect, F->inner_rect, sizeof B->inner_rect);
    B->trim_mask = F->inner_rect_mask;
    B->filter_radius_texels = m->filter_radius_texels;
    // Entries from n upwards keep the zeros of the memset.
    for (u32 i = 0; i < n; i++) {
        memcpy(B->view_proj[i], F->lookup_projection[i], sizeof B->view_proj[i]);
        memcpy(B->planes[i], F->cull_planes[i], sizeof B->planes[i]);
        shadow_cascade_viewport(m, i, F->resolution[i], B->viewport[i]);
        memcpy(B->bias[i], F->bias[i], sizeof B->bias[i]);
        B->radius[i] = F->radius[i];
        B->resolution[i] = F->resolution[i];
    }
}

// The provider's fit callback. `scratch` must hold a ShadowFitFrame, the size registered as
// scratch_size, and the same block has to reach shadows_apply.
void shadows_fit(void* user, const Camera* camera, const RendererLightRecord* light, ShadowFrameSetup* B,
                 void* scratch) {
    const ShadowMaps* m = (const ShadowMaps*)user;
    shadows_fit_frame(m, camera, light, shadow_effective_cascades(m), B, (ShadowFitFrame*)scratch);
}

void shadows_apply(void* user, void* scratch) {
    auto* m = (ShadowMaps*)user;
    const auto* F = (const ShadowFitFrame*)scratch;
    // Without a fit only the cascade count is cleared; anchors and cache records keep their values
    // for the next frame that has a light.
    if (!F || !F->count) {
        m->input.cascade_count = 0;
        return;
    }
    // The same condition under which the fit filled state_copy. Otherwise the copy holds no
    // anchors from this fit, so the settings must not change between the fit and the apply.
    if (m->stable_mask && !m->fit_bounds_enabled) {
        memcpy(m->anchor, F->state_copy.anchor, sizeof m->anchor);
        memcpy(m->anchor_origin, F->state_copy.anchor_origin, sizeof m->anchor_origin);
    }
    shadow_apply_frame(m, F);
    // Runs over the full array and zeroes the slots past the count, so values from a frame with
    // more cascades do not linger.
    for (u32 i = 0; i < SHADOW_MAX_CASCADES; i++) {
        bool used = i < F->count;
        // The first value is the cascade's diameter, so a radius of 20 gives 40. The last is the
        // depth range for a fitted box and the radius for view cascades.
        const f32 v[4] = {2.0f * F->radius[i], F->lookup_depth_range[i], F->reference_depth[i],
                          m->fit_bounds_enabled ? F->lookup_depth_range[i] : F->radius[i]};
        for (u32 k = 0; k < 4; k++) m->pcss_cascade[i][k] = used ? v[k] : 0.0f;
    }
    const i32 origin[3] = {0, 0, 0};
    // Stores the cache record with the same origin, biases and rebuild mask that the plan used, so
    // the next plan compares like with like.
    shadow_cache_store(m, F, origin, F->bias, F->rebuild_mask);
}

// Runs the fit and the apply back to back with temporary memory, for a caller outside the provider
// path that chooses its own cascade count.
void shadow_fit_and_apply(ShadowMaps* m, const RendererLightRecord* light, const Camera* camera, u32 count) {
    Arena* temp = thread_temp_arena();
    TempScope scope = temp_scope_begin(temp);
    auto* B = (ShadowFrameSetup*)arena_push(temp, sizeof(ShadowFrameSetup), 16, 1);
    auto* F = (ShadowFitFrame*)arena_push(temp, sizeof(ShadowFitFrame), 16, 1);
    shadows_fit_frame(m, camera, light, count, B, F);
    // Without a light the fit left F unwritten, so null is passed and the apply takes its
    // zero-cascade path.
    shadows_apply(m, light ? F : nullptr);
    temp_scope_end(scope);
}

// The box is the minimum x, y, z followed by the maximum, so `box + 3` is the upper corner.
static void shadows_invalidate_bounds(void* user, const f32 box[6]) {
    const i32 origin[3] = {0, 0, 0};
    shadow_cache_invalidate_bounds((ShadowMaps*)user, box, box + 3, origin);
}

static void shadows_invalidate_cascades(void* user, u32 mask, u32, u32) {
    shadow_cache_invalidate((ShadowMaps*)user, mask);
}

// ---- Registration, publishing and refresh ----

static void shadows_register_provider(RendererState* r, ShadowMaps* m) {
    // The provider takes the current atlas and static cache handles as plain values, so it has to
    // be registered again whenever either target is replaced.
    RendererShadowProvider p = {};
    p.user = m;
    p.atlas = m->atlas;
    p.atlas_format = m->depth_format;
    p.view_count = m->configured_cascades;
    p.scratch_size = sizeof(ShadowFitFrame);
    p.fit = shadows_fit;
    p.apply = shadows_apply;
    p.static_cache = m->static_cache;
    p.static_hook = shadows_invalidate_bounds;
    p.notify = shadows_invalidate_cascades;
    renderer_set_shadow_provider(r, m->feature, &p);
}

// Both names refer to the same depth texture, or to 0 without an atlas. Publish again after the
// atlas has been replaced.
static void shadows_publish(RendererState* r, ShadowMaps* m) {
    GpuTexture depth = m->atlas ? gpu_get_render_target_depth(m->atlas) : 0;
    renderer_feature_publish(r, m->feature, "qv_shadow", depth);
    renderer_feature_publish(r, m->feature, "qv_shadow_raw", depth);
}

// The cached cascades go with the target: a new one starts empty, so none of them may be restored.
static void shadows_drop_static_cache(ShadowMaps* m) {
    if (m->static_cache) gpu_destroy_render_target(m->static_cache);
    m->static_cache = 0;
    shadow_cache_reset(m);
}

// Brings the stable mask, atlas layout, snapped cascades and cache target in line with the
// settings, in that order, because each step uses the result of those before it. `force` treats
// the atlas as new even when its layout fits.
static void shadows_refresh(RendererState* r, ShadowMaps* m, bool force) {
    // Until renderer_shadows_set_stable has been called, the cached cascades are also the stable
    // ones. A fitted box has no view anchors, so it wants none.
    if (!m->stable_override) {
        u32 wanted = m->fit_bounds_enabled ? 0u : m->cached_cascades;
        if (wanted != m->stable_mask) {
            shadow_set_stable(m, wanted, 0.25f, m->max_distance * 0.5f);
            // Cached depth was made with the old projections, so a change of the stable mask
            // discards the lot.
            shadow_cache_invalidate(m, ALL_CASCADES);
        }
    }
    u32 n = shadow_effective_cascades(m);
    // Bits of cascades not in use are masked off: with n = 2, a cached mask of 1110 in binary
    // becomes 10.
    u32 layout = n, cached = (m->cached_cascades | m->stable_mask) & ((1u << n) - 1u);
    // A fitted box replaces the view cascades by a single one, which is cached as bit 0.
    if (m->fit_bounds_enabled) {
        layout = 1;
        cached = 1;
    }
    bool changed = false;
    // The layout call stands first so that it runs even when `force` is set. The old cache target
    // goes with the old atlas and is made again below if cascades are still cached.
    if (shadow_atlas_ensure_layout(m, layout) || force) {
        shadows_drop_static_cache(m);
        shadows_publish(r, m);
        changed = true;
    }
    if (cached != m->snap_mask) {
        m->snap_mask = cached;
        shadow_cache_configure(m, cached, 1);
    }
    // Made only when a cascade is cached. A target that exists is kept when the mask falls to 0,
    // so turning caching on again needs no new one.
    if (cached && !m->static_cache) {
        m->static_cache = shadow_atlas_make_target(m, "shadow static cache");
        changed = true;
    }
    // Comes last so that the provider receives both the new atlas and the new cache handle.
    if (changed) shadows_register_provider(r, m);
}

void shadows_refresh_default(RendererState* r, ShadowMaps* m) {
    shadows_refresh(r, m, false);
}

// ---- Feature callbacks ----

static int shadows_enabled_query(void* user) {
    return (int)((ShadowMaps*)user)->enabled;
}

static void shadows_destroy(RendererState*, void* user) {
    auto* m = (ShadowMaps*)user;
    // The cache and atlas are released while the state still holds their handles; the allocator is
    // then copied out because it lives in the block being freed.
    shadows_drop_static_cache(m);
    shadow_atlas_destroy(m);
    Allocator a = m->allocator;
    a.free(a.user, m);
}

static void shadows_record_uniforms(RendererState* r, RendererPhaseContext*, void* user) {
    auto* m = (ShadowMaps*)user;
    // An index of -1 stands for a missing atlas, since 0 could be a real descriptor index.
    i32 index = m->atlas ? (i32)gpu_get_render_target_srv_index(m->atlas) : -1;
    ShadowPcssBlock pcss;
    f32 jitter[2];
    renderer_get_jitter(r, &jitter[0], &jitter[1]);
    shadow_uniform_blocks(m, index, renderer_has_jitter_source(r) ? 1u : 0u, jitter[0], r->frame_counter, &pcss);
    renderer_set_uniforms(r, m->feature, "_QvShadowInput", &m->input, sizeof m->input);
    renderer_set_uniforms(r, m->feature, "_QvShadowPcss", &pcss, sizeof pcss);
}

static void shadows_set_filter_quality(ShadowMaps* m, u32 filter) {
    m->filter = filter;
    shadow_set_filter_mode(m, filter);
}

// Replaces the cached mask, filter and PCSS switch, so values set earlier through the static
// cascade and filter setters do not survive a quality change.
void shadows_on_quality(RendererState* r, u32 level, void* user) {
    auto* m = (ShadowMaps*)user;
    bool low = level == RENDERER_QUALITY_LOW;
    // The cap must be set first because the effective cascade count read next depends on it.
    shadow_set_quality_cap(m, low ? 2u : 0u);
    u32 n = shadow_effective_cascades(m);
    // Low quality caches only the last cascade, other levels all but cascade 0. With n = 4 above
    // low that is 1110 in binary; with n = 2 on low it is 10. A single cascade is not cached at
    // all.
    if (n < 2)
        m->cached_cascades = 0;
    else
        m->cached_cascades = low ? 1u << (n - 1) : ((1u << n) - 1u) & ~1u;
    shadows_refresh(r, m, false);
    // High is the default, so a level that is neither low nor medium gets it.
    u32 filter = SHADOW_FILTER_HIGH;
    if (low) filter = SHADOW_FILTER_HARD;
    if (level == RENDERER_QUALITY_MEDIUM) filter = SHADOW_FILTER_LOW;
    shadows_set_filter_quality(m, filter);
    // Also makes renderer_shadows_light_size return 0 and drops the blur margin of a fitted box.
    m->pcss_off = low ? 1u : 0u;
}

u32 renderer_shadows_add(RendererState* r, Allocator* allocator, const RendererShadowDesc* desc) {
    auto* m = (ShadowMaps*)allocator->alloc(allocator->user, sizeof(ShadowMaps), 16, 1);
    memset(m, 0, sizeof *m);
    m->allocator = *allocator;
    m->enabled = 1;
    m->filter = desc ? desc->filter : 0;
    shadow_maps_init(m, desc);

    RendererFeatureCallbacks fns = {};
    fns.record = shadows_record_uniforms;
    fns.destroy = shadows_destroy;
    fns.quality = shadows_on_quality;
    fns.enabled = shadows_enabled_query;
    RendererFeatureDesc d;
    renderer_feature_desc_from_row(r, renderer_feature_row(SHADOWS_FEATURE_NAME), nullptr, m, &fns, &d);
    // A zero handle means the attach was refused and the state is not used again here. Publishing
    // and registration need the handle, so they follow once m->feature is set.
    u32 h = renderer_feature_attach_or_destroy(r, &d);
    if (!h) return 0;
    m->feature = h;
    shadows_publish(r, m);
    shadows_register_provider(r, m);
    // RENDERER_QUALITY_COUNT means that no level has been chosen yet; the settings from the
    // description then stand until one is.
    if (r->quality != RENDERER_QUALITY_COUNT) shadows_on_quality(r, r->quality, m);
    return h;
}

// ---- Getters ----

ShadowMaps* renderer_shadows_state(RendererState* r) {
    return shadows_find(r);
}

GpuTexture renderer_shadows_atlas_texture(RendererState* r) {
    ShadowMaps* m = shadows_find(r);
    return m && m->atlas ? gpu_get_render_target_depth(m->atlas) : 0;
}

u32 renderer_shadows_depth_format(RendererState* r) {
    ShadowMaps* m = shadows_find(r);
    return m ? m->depth_format : (u32)GPU_DEPTH_FORMAT_D16_UNORM;
}

u32 renderer_shadows_filter(RendererState* r) {
    ShadowMaps* m = shadows_find(r);
    return m ? m->filter : 0u;
}

u32 renderer_shadows_tile_size(RendererState* r) {
    ShadowMaps* m = shadows_find(r);
    return m ? m->tile_size : 0u;
}

// Writes six floats in either case: the box while it is in use, otherwise zeros, also when the
// feature is absent.
void renderer_shadows_fit_bounds(RendererState* r, f32 out[6]) {
    ShadowMaps* m = shadows_find(r);
    if (m && m->fit_bounds_enabled)
        memcpy(out, m->fit_bounds, sizeof m->fit_bounds);
    else
        memset(out, 0, 6 * sizeof(f32));
}

f32 renderer_shadows_light_size(const ShadowMaps* m) {
    return m->pcss_off ? 0.0f : m->light_size;
}

// ---- Setters ----

ShadowMaps* renderer_shadows_set_enabled(RendererState* r, i32 enabled) {
    ShadowMaps* m = shadows_find(r);
    if (m) m->enabled = enabled ? 1u : 0u;
    return m;
}

void renderer_shadows_set_filter(RendererState* r, u32 filter) {
    if (ShadowMaps* m = shadows_find(r)) shadows_set_filter_quality(m, filter);
}

// A value that is zero, negative or NaN fails its test and leaves the old setting, so zero cannot
// be set through this call.
ShadowMaps* renderer_shadows_set_light_params(RendererState* r, f32 strength, f32 depth_bias, f32 normal_bias) {
    ShadowMaps* m = shadows_find(r);
    if (!m) return nullptr;
    if (strength > 0.0f) m->strength = strength;
    if (depth_bias > 0.0f) m->depth_bias = depth_bias;
    if (normal_bias > 0.0f) m->normal_bias = normal_bias;
    return m;
}

// The factor is pi / 360, which turns the full angle in degrees into half the angle in radians: 90
// degrees gives tan 45 = 1, and 0.5 degrees about 0.00436.
void renderer_shadows_set_source_angle(RendererState* r, f32 degrees) {
    // The tangent of half the angle is a size only below 180 degrees (past that it is infinite or
    // negative, and NaN for an infinite angle).
    if (ShadowMaps* m = shadows_find(r))
        m->light_size = degrees > 0.0f && degrees < 180.0f ? tanf(degrees * 0.008726646f) : 0.0f;
}

void renderer_shadows_set_static_cascades(RendererState* r, u32 mask) {
    ShadowMaps* m = shadows_find(r);
    if (!m) return;
    m->cached_cascades = mask & ALL_CASCADES;
    shadows_refresh(r, m, false);
}

void renderer_shadows_set_stable(RendererState* r, f32 fraction) {
    ShadowMaps* m = shadows_find(r);
    if (!m) return;
    // Set before the early return, so even a call that changes nothing stops shadows_refresh from
    // deriving the stable mask from the cached cascades.
    m->stable_override = 1;
    // Stability applies to the whole mask or to none of it; a zero, negative or NaN fraction turns
    // it off.
    u32 mask = fraction > 0.0f ? ALL_CASCADES : 0u;
    if (m->stable_mask == mask && fraction == m->stable_fraction) return;
    shadow_set_stable(m, mask, fraction, m->max_distance * 0.5f);
    shadow_cache_invalidate(m, ALL_CASCADES);
    shadows_refresh(r, m, false);
}

void renderer_shadows_set_tile_size(RendererState* r, u32 size) {
    ShadowMaps* m = shadows_find(r);
    // Forced because a resize can keep the same cascade layout, which the refresh alone would take
    // as no change, leaving old handles published.
    if (m && shadow_atlas_resize(m, size)) shadows_refresh(r, m, true);
}

void renderer_shadows_apply_scene(RendererState* r, const f32 colour[3], u32 count, const f32 splits[3],
                                  f32 max_distance) {
    ShadowMaps* m = shadows_find(r);
    if (!m) return;
    memcpy(m->shadow_colour, colour, sizeof m->shadow_colour);
    // Splits and distance are read by the next fit anyway; a refresh is needed only when the
    // number of cascades in use changes, since the atlas layout depends on it.
    u32 before = shadow_effective_cascades(m);
    shadow_set_scene_splits(m, count, splits[0], splits[1], splits[2]);
    shadow_set_max_distance(m, max_distance);
    if (shadow_effective_cascades(m) != before) shadows_refresh(r, m, false);
}

void renderer_shadows_apply_fit_bounds(RendererState* r, const f32 box[6]) {
    ShadowMaps* m = shadows_find(r);
    if (!m) return;
    u32 on = 0;
    for (u32 i = 0; i < 6; i++) on |= box[i] != 0.0f && box[i] == box[i] ? 1u : 0u;  // NaN counts as zero
    // Returns early if the box mode stays off, or stays on with an identical box, so a caller may
    // pass the box repeatedly without triggering a refresh.
    if (on == m->fit_bounds_enabled && (!on || memcmp(box, m->fit_bounds, sizeof m->fit_bounds) == 0)) return;
    m->fit_bounds_enabled = on;
    if (on)
        memcpy(m->fit_bounds, box, sizeof m->fit_bounds);
    else
        memset(m->fit_bounds, 0, sizeof m->fit_bounds);
    // Switching modes changes the layout between one cascade and the view's count, and with it the
    // stable and cached masks.
    shadows_refresh(r, m, false);
}

void renderer_shadows_set_fit_bounds(RendererState* r, const f32 box[6]) {
    renderer_shadows_apply_fit_bounds(r, box);
}
