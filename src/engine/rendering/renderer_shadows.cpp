// renderer_shadows.cpp: the shadow provider's registration, the directional lights, the lanes'
// caster walk and the merge into the global shadow buckets.
#include "engine/rendering/renderer_shadows.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/features/shadows.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_instance_batches.h"
#include "engine/rendering/renderer_shadow_pass.h"
#include "lib/lane_barrier.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Turns lights, a provider's cascade fit and each lane's casters into one stream of 32-bit shadow
// codes grouped by draw bucket. A frame runs in a fixed order: frame begin picks the fit mode, the
// fit publishes the shared setup, lanes begin, test and cast their instances, compact their codes,
// and the merge joins the lanes. Lanes write only their own request lists until the merge, so the
// walk takes no locks here. The null state pointer left when shadows are disabled makes the entry
// points return early.
#define TAG RENDERER_LOG_TAG

// Lighting slot of the shadow provider.
#define SHADOW_LIGHTING_SLOT (1u << 1)
// Scene constants: four 32-byte light records, then the light count.
#define SCENE_LIGHTS_OFFSET 496u
#define SCENE_LIGHT_COUNT_OFFSET 640u

// ---- Lifecycle ----

void renderer_shadows_init(RendererState* r) {
    // A second call keeps the existing state. With shadows disabled `r->shadow` stays null, which
    // the other functions test for.
    if (!r->desc.shadows_enabled || r->shadow) return;
    auto* s = (RendererShadowState*)r->allocator.alloc(r->allocator.user, sizeof(RendererShadowState), 64, 1);
    memset(s, 0, sizeof *s);
    // The memset leaves 0, which would name the first light; -1 means that no light casts.
    s->light = -1;
    s->arena = arena_create(QV_MB(64), QV_KB(4), __FILE__, __LINE__);
    arena_set_name(s->arena, "renderer: shadow buckets (global)");
    arena_allocator(&s->allocator, s->arena);
    // The viewport array flag decides the merge's grouping: with it one bucket can hold codes of
    // several cascades, without it each cascade gets its own.
    shadow_bucket_set_init(&s->buckets, &s->allocator, 0, gpu_supports_viewport_array());
    // Instance batches cast from the batch region beside the submesh instances: one code a cascade.
    u32 reserve = (r->desc.max_shadow_caster_instances + r->batch_region) * SHADOW_MAX_CASCADES;
    // With 1000 caster instances, a batch region of 200 and 4 cascades this reserves 4800 codes.
    // The merge drops the frame's shadow draws if the stream cannot hold its total.
    renderer_index_stream_create(r, &s->indices, reserve, "renderer: shadow indices");
    r->shadow = s;
}

// The pass release reaches its pipelines through `r->shadow`, so it has to run before the pointer
// is cleared.
void renderer_shadows_release(RendererState* r) {
    RendererShadowState* s = r->shadow;
    if (!s) return;
    renderer_shadow_pass_release(r);
    gpu_stream_buffer_destroy(&s->indices);
    arena_destroy(s->arena);
    r->shadow = nullptr;
}

// ---- Registration and lights ----

u32 renderer_set_shadow_provider(RendererState* r, u32 feature, const RendererShadowProvider* p) {
    QV_ASSERTF(!r->draw_frame, "renderer_set_shadow_provider: outside draw_frame");
    RendererShadowState* s = r->shadow;
    RendererFeatureSlot* slot = renderer_feature_slot(r, feature);
    // The slot must be live and own the shadow lighting slot; a refused provider leaves the
    // current registration untouched.
    if (!s || !slot || !(slot->lighting_slots & SHADOW_LIGHTING_SLOT) || !p || !p->fit || !p->apply ||
        p->view_count < 1 || p->view_count > SHADOW_MAX_CASCADES) {
        QV_LOG_ERROR(TAG,
                     "renderer_set_shadow_provider: needs shadows_enabled, a live feature providing SHADOW, fit, "
                     "apply and 1..% views",
                     SHADOW_MAX_CASCADES);
        return 0;
    }
    // The first accepted provider fixes the atlas format and the view limit. After one with 3
    // views, a later one with 2 passes and one with 4 is refused.
    if (s->views && (p->atlas_format != r->shadow_atlas_format || p->view_count > s->views)) {
        QV_LOG_ERROR(TAG,
                     "renderer_set_shadow_provider: % must match the atlas format and fit the % views the caster "
                     "buffers were sized for",
                     slot->name, s->views);
        return 0;
    }
    if (!s->views) {
        s->views = p->view_count;
        r->shadow_atlas_format = p->atlas_format;
    }
    s->provider = *p;
    s->feature = feature;
    // The hook's user pointer is passed only together with a hook, so a provider without one also
    // removes the previous provider's hook.
    renderer_set_static_shadow_hook(r, p->static_hook, p->static_hook ? p->user : nullptr);
    return 1;
}

// Feature 0 means no provider and matches nothing. `views` and the atlas format survive the
// removal, so the next provider is still held to them. The zeroed setup has no cascades, so
// nothing casts from stale matrices.
void renderer_shadows_feature_removed(RendererState* r, u32 feature) {
    RendererShadowState* s = r->shadow;
    if (!s || !feature || s->feature != feature) return;
    memset(&s->provider, 0, sizeof s->provider);
    memset(&s->setup, 0, sizeof s->setup);
    s->feature = 0;
    s->fit_active = 0;
    renderer_set_static_shadow_hook(r, nullptr, nullptr);
}

// Asks for the slot again on each call, so a feature switched off after registration stops the
// shadows without being removed.
bool renderer_shadows_active(RendererState* r) {
    RendererShadowState* s = r->shadow;
    if (!s || !s->feature || !s->provider.fit) return false;
    RendererFeatureSlot* slot = renderer_feature_slot(r, s->feature);
    return slot && slot->active;
}

// Writes each light twice: into the scene constants for the shaders and into `lights_as_set`,
// which `renderer_directional_light` reads. Records past `count` keep their old bytes, so readers
// must go by the count.
void renderer_set_directional_lights(RendererState* r, const RendererDirectionalLight* lights, u32 count) {
    QV_ASSERTF(count <= RENDERER_MAX_DIRECTIONAL_LIGHTS, "max 4 directional lights, got %", count);
    RendererFrameLists* f = r->frame_lists;
    if (!f) return;
    i32 shadow_light = -1;
    for (u32 i = 0; i < count; i++) {
        RendererLightRecord rec = {};
        memcpy(rec.direction, lights[i].direction, 12);
        for (u32 c = 0; c < 3; c++) rec.color[c] = material_srgb_to_linear(lights[i].color[c]);
        rec.intensity = lights[i].intensity;
        // The first light that asks for shadows gets them, and later ones are lit without. If
        // lights 1 and 2 both ask, the shadow light is 1.
        if (shadow_light < 0 && lights[i].cast_shadows && r->desc.shadows_enabled) {
            shadow_light = (i32)i;
            rec.shadow = 1.0f;  // lit shaders shadow this light alone
        }
        // Light 2 lands at 496 + 64 = 560. The shadow pass finds its light direction by the same
        // offset and stride, so the layout must change in both places.
        memcpy(f->scene_constants + SCENE_LIGHTS_OFFSET + 32 * i, &rec, sizeof rec);
        memcpy(f->lights_as_set[i], &rec, sizeof rec);
    }
    f->lights_as_set_count = count;
    // Without a shadow light these setters are not called, so strength, biases and source angle
    // keep their last values.
    if (shadow_light >= 0) {
        const RendererDirectionalLight* l = &lights[shadow_light];
        renderer_shadows_set_light_params(r, l->shadow_strength, l->shadow_bias, l->shadow_normal_bias);
        renderer_shadows_set_source_angle(r, l->source_angle_deg);
    }
    memcpy(f->scene_constants + SCENE_LIGHT_COUNT_OFFSET, &count, 4);
    if (r->shadow) {
        r->shadow->light = shadow_light;
        r->shadow->light_count = count;
    }
    f->scene_constants_dirty = 1;
}

// The pointer leads into the frame lists, so the next call that sets lights overwrites what it
// shows.
const RendererLightRecord* renderer_directional_light(RendererState* r, u32 index) {
    RendererFrameLists* f = r->frame_lists;
    if (!f || index >= f->lights_as_set_count || index >= RENDERER_MAX_DIRECTIONAL_LIGHTS) return nullptr;
    return (const RendererLightRecord*)f->lights_as_set[index];
}

const ShadowFrameSetup* renderer_shadow_setup(RendererState* r) {
    return r->shadow ? &r->shadow->setup : nullptr;
}

// ---- Cascade setup queries ----

u32 shadow_setup_cascade_mask(const ShadowFrameSetup* setup, u32 mask, const f32 box[6]) {
    // The light view's rows 0 and 1 give the box's light-view x and y extent.
    const ShadowRect* rects = (const ShadowRect*)setup->inner_rect;
    return shadow_cascade_mask(setup->light_view, rects, setup->trim_mask, mask, box, box + 3);
}

// An empty `rect` is replaced instead of widened. A zeroed one joined with {100, 50, 200, 80}
// becomes exactly that; plain min and max would stretch it to the origin.
void shadow_rect_union(f32 rect[4], const f32 add[4]) {
    if (rect[2] <= rect[0] || rect[3] <= rect[1]) {
        memcpy(rect, add, 16);
        return;
    }
    rect[0] = fminf(rect[0], add[0]);
    rect[1] = fminf(rect[1], add[1]);
    rect[2] = fmaxf(rect[2], add[2]);
    rect[3] = fmaxf(rect[3], add[3]);
}

// Adds the box's texel footprint to the rectangle of each cascade in `mask`. The box is taken as
// centre and half extents, so one transform and the absolute matrix rows give its bounds without
// projecting eight corners.
void shadow_setup_dirty_rects(const ShadowFrameSetup* setup, const f32 box[6], u32 mask, f32 rects[4][4]) {
    u32 n = setup->cascade_count < SHADOW_MAX_CASCADES ? setup->cascade_count : SHADOW_MAX_CASCADES;
    f32 c[3], e[3];
    for (u32 a = 0; a < 3; a++) {
        c[a] = (box[a] + box[a + 3]) * 0.5f;
        e[a] = (box[a + 3] - box[a]) * 0.5f;
    }
    for (u32 i = 0; i < n; i++) {
        if (!(mask & (1u << i))) continue;
        const f32* m = setup->view_proj[i];
        const f32* v = setup->viewport[i];
        f32 vx = v[0], vy = v[1], vw = v[2], vh = v[3];
        // Column-major: row k of the matrix is m[k], m[4 + k], m[8 + k], m[12 + k].
        if (m[3] != 0.0f || m[7] != 0.0f || m[11] != 0.0f || m[15] != 1.0f) {
            // Centre and extent bound the box only under an affine matrix; with any other last row
            // the whole viewport counts as touched.
            const f32 whole[4] = {vx, vy, vx + vw, vy + vh};
            shadow_rect_union(rects[i], whole);
            continue;
        }
        f32 X = m[0] * c[0] + m[4] * c[1] + m[8] * c[2] + m[12];
        f32 Y = m[1] * c[0] + m[5] * c[1] + m[9] * c[2] + m[13];
        f32 ex = fabsf(m[0]) * e[0] + fabsf(m[4]) * e[1] + fabsf(m[8]) * e[2];
        f32 ey = fabsf(m[1]) * e[0] + fabsf(m[5]) * e[1] + fabsf(m[9]) * e[2];
        // Clip space maps to texels with y flipped, then grows by one texel and is clamped to the
        // viewport. In a 1024 viewport at 0, X = 0 with ex = 0.25 gives 383 to 641, and Y = 0.5
        // with ey = 0.25 gives 127 to 385.
        f32 r[4] = {fmaxf(floorf(((X - ex) * 0.5f + 0.5f) * vw + vx) - 1.0f, vx),
                    fmaxf(floorf((1.0f - (Y + ey)) * 0.5f * vh + vy) - 1.0f, vy),
                    fminf(ceilf(((X + ex) * 0.5f + 0.5f) * vw + vx) + 1.0f, vx + vw),
                    fminf(ceilf((1.0f - (Y - ey)) * 0.5f * vh + vy) + 1.0f, vy + vh)};
        // A box beside the viewport comes out of the clamp empty or inverted and must not reach
        // the union.
        if (r[0] < r[2] && r[1] < r[3]) shadow_rect_union(rects[i], r);
    }
}

// ---- Frame preparation ----

void renderer_shadows_frame_begin(RendererState* r) {
    RendererShadowState* s = r->shadow;
    if (!s) return;
    u32 active = renderer_shadows_active(r);
    // 2 means a provider and a shadow light, so the fit runs; 1 means a provider without a light,
    // where only `apply` runs, on a zeroed setup; 0 means neither.
    s->fit_active = active ? (s->light >= 0 ? 2u : 1u) : 0u;
}

// Every lane must call this when a fit is due, since the sync inside waits for all of them. The
// main lane alone publishes the result.
void renderer_shadows_fit_lanes(RendererState* r) {
    RendererShadowState* s = r->shadow;
    if (!s) return;
    RendererFrameLists* f = r->frame_lists;
    bool main = is_main_thread();
    Arena* temp = thread_temp_arena();
    TempScope scope = temp_scope_begin(temp);
    ShadowFrameSetup* setup = nullptr;
    void* scratch = nullptr;
    if (s->fit_active == 2) {
        // Each lane fits into its own memory: the provider's record is shared and only read.
        setup = (ShadowFrameSetup*)arena_push(temp, sizeof(ShadowFrameSetup), 16, 1);
        if (s->provider.scratch_size) scratch = arena_push(temp, s->provider.scratch_size, 16, 1);
        auto* light = (const RendererLightRecord*)(f->scene_constants + SCENE_LIGHTS_OFFSET + 32 * (u32)s->light);
        s->provider.fit(s->provider.user, &r->camera, light, setup, scratch);
        // The main lane's apply below writes the record (its static cache, its anchors) that the
        // other lanes' fits read: it waits until every lane has fitted.
        LANE_SYNC();
    }
    // `renderer_shadows_static_step` and `renderer_shadows_cast` read this copy and the frusta on
    // every lane, so the caster walk has to start after it.
    if (main) {
        if (setup)
            s->setup = *setup;
        else
            memset(&s->setup, 0, sizeof s->setup);
        // Without a light `scratch` is null here, so a provider's `apply` has to accept that.
        if (s->fit_active) s->provider.apply(s->provider.user, scratch);
        u32 n = s->setup.cascade_count < SHADOW_MAX_CASCADES ? s->setup.cascade_count : SHADOW_MAX_CASCADES;
        f->cascades.count = n;
        for (u32 i = 0; i < n; i++) memcpy(f->cascades.frusta[i].planes, s->setup.planes[i], sizeof s->setup.planes[i]);
    }
    temp_scope_end(scope);
}

void renderer_shadows_lane_begin(RendererState* r, RendererLaneState* L, u32 slice) {
    if (!r->shadow) return;
    // The set is created on the lane's first frame and merely cleared afterwards.
    if (!L->shadow_requests.index) shadow_bucket_set_init(&L->shadow_requests, &L->allocator, 0, 1);
    shadow_bucket_set_clear(&L->shadow_requests);
    L->shadow_entries.count = 0;
    u32 views = r->shadow->views ? r->shadow->views : 1;
    // A slice of 100 instances with 4 views starts with room for 401 codes; casting still reserves
    // before each append.
    renderer_lane_list_reserve(&L->shadow_entries, &L->allocator, slice * views + 1);
}

// Tracks which cascades' caches hold this static caster and returns the rebuilt ones it must be
// drawn into now. The caller hands that mask to `renderer_shadows_cast` as `rebuilt`.
u32 renderer_shadows_static_step(RendererState* r, RendererLaneState* L, RendererSubmeshInstance* rec, u32 vis,
                                 u32 drawn, u32 hidden_caster) {
    RendererShadowState* s = r->shadow;
    if (!s) return 0;
    u32 cached = s->setup.cached_mask, rebuilt = s->setup.rebuilt_mask, U = cached | rebuilt;
    u32 f = rec->flags;
    if (!U || !(f & INSTANCE_FLAG_STATIC_CASTER)) return 0;
    u32 m = 0;
    if (vis && (drawn || hidden_caster) && (f & INSTANCE_FLAG_CASTS_SHADOWS) && !(f & INSTANCE_FLAG_TRANSPARENT))
        m = frustum_set_test_aabb(&r->frame_lists->cascades, rec->world_bounds) & rec->shadow_mask & U & 0xFu;
    // A caster that is in a cached cascade but should not be, or the reverse, makes that cache
    // stale. With cached 0011, state 0001 and m 0110, the xor 0111 reports 0011. A caster that is
    // hidden or gone gives m = 0 and so reports the cascades it was in.
    L->cascades_changed |= (rec->static_state ^ m) & cached;
    u32 S = m & rebuilt;
    // Cached bits keep what the cache really contains, even when it is stale, so the change is
    // reported until a rebuild. With rebuilt 0100 the example's state becomes 0101.
    rec->static_state = (u8)((rec->static_state & cached) | S);
    return S;
}

// Emits one code per cascade the instance casts into, and counts it in the lane's request bucket.
// `slot` must fit in 28 bits, as the low four carry the cascade.
void renderer_shadows_cast(RendererState* r, RendererLaneState* L, const RendererSubmeshInstance* rec, u32 slot,
                           u32 vis, u32 rebuilt, const DrawTemplate* tpl) {
    RendererShadowState* s = r->shadow;
    if (!s) return;
    const ShadowFrameSetup* setup = &s->setup;
    u32 U = setup->cached_mask | setup->rebuilt_mask, f = rec->flags, b = 0;
    if (setup->cascade_count && vis && (f & INSTANCE_FLAG_CASTS_SHADOWS) && !(f & INSTANCE_FLAG_TRANSPARENT)) {
        u32 hit = frustum_set_test_aabb(&r->frame_lists->cascades, rec->world_bounds);
        b = shadow_setup_cascade_mask(setup, hit, rec->world_bounds) & rec->shadow_mask & 0xFu;
        // Static casters reach cached and rebuilt cascades through the cache; drawing them live as
        // well would repeat the work.
        if (f & INSTANCE_FLAG_STATIC_CASTER) b &= ~U;
        // A moving caster over a cached cascade changes texels that the cache does not hold, so
        // its footprint is recorded.
        if (b & U) shadow_setup_dirty_rects(setup, rec->world_bounds, b & U, L->cascade_dirty);
    }
    u32 all = b | rebuilt;
    if (!all || !tpl) return;
    u32 has_pipeline = tpl->shadow_pipeline_index != MATERIAL_PIPELINE_NONE;
    // The built-in caster needs no material bindings, so templates without a shadow pipeline share
    // key 0.
    u64 key = has_pipeline ? tpl->ext_binding_id : 0;
    for (u32 c = 0; c < setup->cascade_count && c < SHADOW_MAX_CASCADES; c++) {
        if (!(all & (1u << c))) continue;
        u32 flags = (rebuilt >> c) & 1u ? (u32)SHADOW_BUCKET_CACHED : 0u;
        // The template's own range: a mirrored caster draws depth the same either way round.
        u32 q = shadow_draw_bucket(&L->shadow_requests, tpl->first_index, tpl->index_count, tpl->shadow_pipeline_index,
                                   c, flags, tpl->material, key);
        if (q == SHADOW_BUCKET_NONE) continue;
        L->shadow_requests.items[q].instance_total++;
        // Slot 5, cascade 2 and bucket 7 give 0x52 in the low word and 7 in the high one. The high
        // word serves the compaction and is then dropped.
        u64 code = (u64)(slot << 4 | c) | (u64)q << 32;
        RendererLaneList<u64>* e = &L->shadow_entries;
        u64* items = renderer_lane_list_reserve(e, &L->allocator, e->count + 1);
        items[e->count++] = code;
    }
}

// A counting sort of the lane's codes by bucket; it needs the final instance totals, so it runs
// after the lane's last cast.
void renderer_shadows_lane_compact(RendererLaneState* L) {
    ShadowBucketSet* q = &L->shadow_requests;
    if (!q->index) return;
    u32 total = 0;
    for (u32 i = 0; i < q->count; i++) {
        // Totals of 3, 0 and 2 give starts of 0, 3 and 3, with 5 codes in all.
        q->items[i].first = total;
        q->items[i].filled = 0;
        total += q->items[i].instance_total;
    }
    u32* store = renderer_lane_list_reserve(&L->shadow_instances, &L->allocator, total ? total : 1);
    L->shadow_instances.count = total;
    for (u32 i = 0; i < L->shadow_entries.count; i++) {
        u64 e = L->shadow_entries.items[i];
        ShadowDrawBucket* b = &q->items[e >> 32];
        // `filled` is the write cursor and ends equal to `instance_total`; codes keep their
        // casting order within a bucket.
        store[b->first + b->filled++] = (u32)e;
    }
}

// Every code of a lane request goes to one global bucket with viewport arrays, else to the
// bucket of its own cascade; `fill` copies the codes, else only counts them.
static void merge_request(ShadowBucketSet* set, const ShadowDrawBucket* q, const u32* codes, u32* out, bool fill) {
    for (u32 k = 0; k < q->instance_total; k++) {
        u32 cascade = set->viewport_array ? 0 : codes[k] & 0xFu;
        // Filling only looks buckets up: a new one made now would have no range in the stream.
        u32 at = fill ? shadow_find_draw_bucket(set, q->geometry, q->index_range, q->shadow_pipeline, cascade, q->flags,
                                                q->key)
                      : shadow_draw_bucket(set, q->geometry, q->index_range, q->shadow_pipeline, cascade, q->flags,
                                           q->data, q->key);
        if (at == SHADOW_BUCKET_NONE) {
            if (set->viewport_array) return;
            continue;
        }
        ShadowDrawBucket* b = &set->items[at];
        if (set->viewport_array) {
            // With viewport arrays the whole request shares one bucket, so a single copy takes all
            // its codes and the loop ends at its first step.
            if (fill) memcpy(&out[b->first + b->filled], codes, (u64)q->instance_total * 4);
            (fill ? b->filled : b->instance_total) += q->instance_total;
            return;
        }
        if (fill) out[b->first + b->filled] = codes[k];
        (fill ? b->filled : b->instance_total) += 1;
    }
}

// Runs after all lanes have compacted. It joins their dirty rectangles and change masks, then
// builds the global buckets in two passes: the first counts, the second writes codes to the
// offsets found in between.
void renderer_shadows_merge(RendererState* r, u32 lanes) {
    RendererShadowState* s = r->shadow;
    if (!s) return;
    RendererFrameLists* f = r->frame_lists;
    memset(s->cascade_dirty, 0, sizeof s->cascade_dirty);
    u32 changed = 0;
    for (u32 l = 0; l < lanes; l++) {
        RendererLaneState* L = &f->lanes[l];
        changed |= L->cascades_changed;
        for (u32 i = 0; i < SHADOW_MAX_CASCADES; i++)
            if (L->cascade_dirty[i][0] < L->cascade_dirty[i][2] && L->cascade_dirty[i][1] < L->cascade_dirty[i][3])
                shadow_rect_union(s->cascade_dirty[i], L->cascade_dirty[i]);
    }
    s->cascades_changed = changed;
    // The provider learns here which cached cascades no longer match their static casters.
    if (changed && s->provider.notify) s->provider.notify(s->provider.user, changed, 0, 0);

    ShadowBucketSet* set = &s->buckets;
    shadow_bucket_set_clear(set);
    for (u32 pass = 0; pass < 2; pass++) {
        u32* out = pass ? (u32*)gpu_stream_buffer_ptr(&s->indices) : nullptr;
        for (u32 l = 0; l < lanes; l++) {
            const ShadowBucketSet* q = &f->lanes[l].shadow_requests;
            const u32* codes = f->lanes[l].shadow_instances.items;
            for (u32 i = 0; q->index && i < q->count; i++)
                if (q->items[i].instance_total) merge_request(set, &q->items[i], codes + q->items[i].first, out, pass);
        }
        if (pass) {
            renderer_batch_shadow_fill(r, out);
            break;
        }
        // Batches must be counted before the offsets are laid out, or their codes would have no
        // room in the stream.
        renderer_batch_shadow_count(r);
        u32 total = 0;
        for (u32 i = 0; i < set->count; i++) {
            set->items[i].first = total;
            set->items[i].filled = 0;
            total += set->items[i].instance_total;
        }
        if (total && !gpu_stream_buffer_ensure_count(&s->indices, total)) {
            QV_LOG_ERROR(TAG,
                         "renderer: shadow indices need % but the reserve is short -- raise "
                         "max_shadow_caster_instances or max_batch_instances. dropping this frame's shadow draws",
                         total);
            // Clearing the buckets drops the draws as a whole; kept buckets would point at codes
            // that were never written.
            shadow_bucket_set_clear(set);
            total = 0;
        }
        s->index_count = total;
        if (!total) break;
    }
    if (s->index_count) gpu_stream_buffer_mark_dirty(&s->indices, 0, s->index_count);
    RendererFrameStats* st = &f->stats;
    st->shadow_words = s->index_count;
    st->shadow_buckets = set->count;
    st->shadow_triangles = st->static_shadow_triangles = 0;
    for (u32 i = 0; i < set->count; i++) {
        // Instances count once per cascade: a 300-index range with 8 codes is 800 triangles, even
        // if they come from 2 casters in 4 cascades.
        u64 tris = (u64)(set->items[i].index_range / 3) * set->items[i].instance_total;
        if (set->items[i].flags & SHADOW_BUCKET_CACHED)
            st->static_shadow_triangles += tris;
        else
            st->shadow_triangles += tris;
    }
}
