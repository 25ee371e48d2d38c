// shadow_cache.cpp: the static shadow cache's plan, store and invalidation.
#include <string.h>

#include "engine/rendering/renderer_services.h"
#include "engine/rendering/shadow_maps.h"

// Decides which static shadow cascades must be drawn again and which can be served from an earlier
// drawing. shadow_cache_plan compares the frame's fit with the stored one and returns a rebuild
// mask; shadow_cache_store then records the rebuilt cascades as valid and no longer dirty. A
// cascade without its valid bit is rebuilt whatever the budget, while a dirty one may keep its old
// content until the budget allows a rebuild. Changing the enabled mask drops all valid bits;
// changing only the budget keeps them.
void shadow_cache_configure(ShadowMaps* m, u32 enabled_mask, u32 budget) {
    if (enabled_mask != m->cache.enabled_mask) m->cache.valid_mask = 0;
    m->cache.enabled_mask = enabled_mask;
    m->cache.budget = budget;
}

// A projection made for positions relative to `from`, moved to positions relative to `to`.
static void shadow_cache_shift_projection(f32 p[16], const i32 from[3], const i32 to[3]) {
    // A point x relative to `to` is x + (to - from) relative to `from`, so the linear part times
    // that difference goes into the translation column. With origins 100 and 110, a point now at 5
    // stood at 15 before.
    f32 d[3] = {(f32)(to[0] - from[0]), (f32)(to[1] - from[1]), (f32)(to[2] - from[2])};
    for (u32 r = 0; r < 4; r++) p[12 + r] += p[r] * d[0] + p[4 + r] * d[1] + p[8 + r] * d[2];
}

// Copies a cached cascade into the frame, shifted to `origin`.
static void shadow_cache_take_cascade(const ShadowCachedCascade* c, u32 i, const i32 origin[3], ShadowFitFrame* F) {
    F->resolution[i] = c->resolution;
    memcpy(F->lookup_projection[i], c->lookup_projection, sizeof c->lookup_projection);
    memcpy(F->cull_projection[i], c->cull_projection, sizeof c->cull_projection);
    shadow_cache_shift_projection(F->lookup_projection[i], c->origin, origin);
    shadow_cache_shift_projection(F->cull_projection[i], c->origin, origin);
    // Plane distances depend on the origin, so the planes are derived from the shifted matrix
    // instead of being copied.
    shadow_projection_planes(F->cull_projection[i], F->cull_planes[i]);
    F->lookup_depth_range[i] = c->lookup_depth_range;
    F->reference_depth[i] = c->reference_depth;
    memcpy(F->atlas_mul_add[i], c->atlas_mul_add, sizeof c->atlas_mul_add);
    for (u32 k = 0; k < 3; k++) F->centre[i][k] = c->centre[k] + (f32)(c->origin[k] - origin[k]);
    F->centre[i][3] = 0.0f;
    F->radius[i] = c->radius;
    F->texel_size[i] = c->texel_size;
    F->key[i] = c->key;
}

u32 shadow_cache_plan(const ShadowMaps* m, ShadowFitFrame* F, const i32 origin[3],
                      const f32 bias[SHADOW_MAX_CASCADES][4]) {
    const ShadowStaticCache* cache = &m->cache;
    u32 valid = F->count == cache->count ? cache->valid_mask : 0;
    // Taken before the countdown, since a used-up budget also reaches 0 but must not mean
    // unlimited.
    bool unlimited = cache->budget == 0;
    u32 budget = cache->budget, rebuild = 0;
    for (u32 i = 0; i < F->count && i < SHADOW_MAX_CASCADES; i++) {
        u32 bit = 1u << i;
        if (!(cache->enabled_mask & bit)) continue;
        const ShadowCachedCascade* c = &cache->cascade[i];
        // An invalid cascade has no stored fit to fall back on, so it is rebuilt even with no
        // budget left, and still uses up budget. With budget 1, cascade 0 invalid and cascade 1
        // dirty, the mask is 1 and cascade 1 gets its cached fit.
        if (!(valid & bit)) {
            rebuild |= bit;
            if (budget) budget--;
            continue;
        }
        bool changed = (cache->dirty_mask & bit) || memcmp(&c->key, &F->key[i], sizeof c->key) != 0 ||
                       memcmp(c->bias, bias[i], sizeof c->bias) != 0;
        if (!changed) continue;
        if (unlimited || budget) {
            if (budget) budget--;
            rebuild |= bit;
        } else {
            shadow_cache_take_cascade(c, i, origin, F);
        }
    }
    return rebuild;
}

void shadow_cache_store(ShadowMaps* m, const ShadowFitFrame* F, const i32 origin[3],
                        const f32 bias[SHADOW_MAX_CASCADES][4], u32 rebuild_mask) {
    ShadowStaticCache* cache = &m->cache;
    if (F->count != cache->count) {
        cache->valid_mask = 0;
        cache->count = F->count;
    }
    u32 in_use = F->count >= 32 ? ~0u : (1u << F->count) - 1u;
    u32 stored = rebuild_mask & in_use & cache->enabled_mask & 0xfu;
    for (u32 i = 0; i < SHADOW_MAX_CASCADES; i++) {
        if (!(stored & (1u << i))) continue;
        ShadowCachedCascade* c = &cache->cascade[i];
        c->resolution = F->resolution[i];
        memcpy(c->lookup_projection, F->lookup_projection[i], sizeof c->lookup_projection);
        memcpy(c->cull_projection, F->cull_projection[i], sizeof c->cull_projection);
        memcpy(c->cull_planes, F->cull_planes[i], sizeof c->cull_planes);
        c->lookup_depth_range = F->lookup_depth_range[i];
        c->reference_depth = F->reference_depth[i];
        memcpy(c->atlas_mul_add, F->atlas_mul_add[i], sizeof c->atlas_mul_add);
        memcpy(c->centre, F->centre[i], sizeof c->centre);
        c->radius = F->radius[i];
        c->texel_size = F->texel_size[i];
        c->key = F->key[i];
        memcpy(c->origin, origin, sizeof c->origin);
        memcpy(c->bias, bias[i], sizeof c->bias);
    }
    cache->valid_mask |= stored;
    // Cascades put off by the budget are not in `stored`, so their dirty bits stay for the next
    // plan.
    cache->dirty_mask &= ~stored;
}

void shadow_cache_invalidate_bounds(ShadowMaps* m, const f32 mn[3], const f32 mx[3], const i32 origin[3]) {
    ShadowStaticCache* cache = &m->cache;
    for (u32 i = 0; i < SHADOW_MAX_CASCADES; i++) {
        u32 bit = 1u << i;
        if (!(cache->valid_mask & bit) || (cache->dirty_mask & bit)) continue;
        const ShadowCachedCascade* c = &cache->cascade[i];
        f32 box[6];
        for (u32 k = 0; k < 3; k++) {
            // The stored planes are relative to the origin at store time, so the box is moved
            // there before the test.
            f32 shift = (f32)(origin[k] - c->origin[k]);
            box[k] = mn[k] + shift;
            box[3 + k] = mx[k] + shift;
        }
        if (renderer_box_in_planes(box, c->cull_planes, 6)) cache->dirty_mask |= bit;
    }
}

void shadow_cache_invalidate(ShadowMaps* m, u32 mask) {
    m->cache.dirty_mask |= mask;
}

void shadow_cache_reset(ShadowMaps* m) {
    // Unlike a dirty mark, this leaves the plan nothing to reuse: the budget cannot put off the
    // rebuilds that follow.
    m->cache.valid_mask = 0;
}
