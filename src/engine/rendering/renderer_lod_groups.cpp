// renderer_lod_groups.cpp: LOD group sets: creation and destruction, the chunk list, and the
// per-object selection the preparation lanes run.
#include "engine/rendering/renderer_lod_groups.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "engine/rendering/material.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_lod.h"
#include "engine/rendering/renderer_lod_shadow.h"
#include "engine/rendering/renderer_model_asset.h"
#include "engine/rendering/renderer_model_instances.h"
#include "engine/rendering/renderer_model_lod.h"
#include "engine/rendering/renderer_models.h"
#include "lib/lane_range.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Keeps many static copies of one LOD chain as pre-built submesh instances and changes level by
// flipping flags on them, so selection creates and destroys nothing. Creation checks the
// description, orders the objects, makes the children and cuts the objects into chunks, which
// carry a due mark. In frame preparation the lane step compares chunk marks with the view's
// travel, then the object marks inside a due chunk, and only due or forced objects get a new pick,
// new child flags and a new mark. Destruction marks chunks dead and sometimes compacts the shared
// chunk list. Create and destroy change that list and the set table, so neither may overlap a lane
// pass.
#define TAG RENDERER_LOG_TAG

namespace {

// Must stay above RENDERER_LOD_SINGLE_MARK (1e300): an undue live chunk may carry that mark, and
// the tests for dead chunks are `>= kDeadChunk`.
constexpr f64 kDeadChunk = 2e300;

// Makes the shared table on first use. Only two fields are set here, so the counts, capacities and
// pointers rely on the allocation arriving zeroed.
RendererLodGroups* groups_of(RendererState* r) {
    RendererModels* m = r->models;
    if (!m->lod_groups) {
        auto* g = (RendererLodGroups*)r->allocator.alloc(r->allocator.user, sizeof(RendererLodGroups), 16, 1);
        g->sets.free_head = QV_HANDLE_NONE;
        g->sets.max_capacity = r->desc.max_lod_group_sets;
        m->lod_groups = g;
    }
    return m->lod_groups;
}

// A request of 0 bytes becomes 8, so the allocator is never asked for an empty block.
void* take(RendererState* r, u64 bytes) {
    return r->allocator.alloc(r->allocator.user, bytes ? bytes : 8, 16, 1);
}

// An allocator may come without a free function; the block then simply stays with it. Null is
// accepted because hard-switching sets have no fade arrays.
void give(RendererState* r, void* p) {
    if (p && r->allocator.free) r->allocator.free(r->allocator.user, p);
}

// The models' submeshes of one level, in mesh then submesh order, through `fn(index, submesh)`.
template <typename Fn>
void each_submesh(const RendererModel* model, Fn fn) {
    // `k` runs on across meshes: with meshes of 2 and 3 submeshes, the second mesh's first submesh
    // gets index 2. Shadow mask bits, material overrides and child offsets all count this way, so
    // the order must not change.
    u32 k = 0;
    for (u32 i = 0; i < model->mesh_count; i++) {
        for (u32 s = 0; s < model->meshes[i].count; s++) fn(k++, model->meshes[i].submeshes[s]);
    }
}

u32 submesh_total(const RendererModel* model) {
    u32 n = 0;
    for (u32 i = 0; i < model->mesh_count; i++) n += model->meshes[i].count;
    return n;
}

bool model_has_morph_targets(const RendererModel* model) {
    for (u32 i = 0; i < model->mesh_count; i++)
        if (model->meshes[i].morph_targets) return true;
    return false;
}

// The refusals that leave nothing behind, in the order they are judged; null when the set is sound.
bool check_desc(RendererState* r, const RendererLodGroupsDesc* d, u32 live_sets) {
    // Runs before anything is allocated for the set, so a refusal needs no clean-up. Later code
    // leans on these limits: the level count bounds the fixed arrays in the set.
    if (!d->lods || d->lod_count < 1 || d->lod_count > RENDERER_LOD_GROUP_MAX_LODS || !d->object_count ||
        !d->objects) {
        QV_LOG_ERROR(TAG, "renderer_lod_groups_create: % LODs (want 1..%) and % objects (want > 0, with transforms)",
                     d->lod_count, RENDERER_LOD_GROUP_MAX_LODS, d->object_count);
        return false;
    }
    if (live_sets >= r->desc.max_lod_group_sets) {
        QV_LOG_ERROR(TAG, "renderer_lod_groups_create: % live sets (raise RendererInitDesc.max_lod_group_sets)",
                     live_sets);
        return false;
    }
    // Written as a negated range so that a NaN fails as well; the coverage tests below use the
    // same form.
    if (!(d->fade_band >= 0.0f && d->fade_band <= 1.0f)) {
        QV_LOG_ERROR(TAG, "renderer_lod_groups_create: fade_band % (want 0..1)", d->fade_band);
        return false;
    }
    u64 children = 0;
    for (u32 i = 0; i < d->lod_count; i++) {
        const RendererModel* model = renderer_get_model(r, d->lods[i].model);
        if (!model || model->has_skeleton || model->joint_attached_meshes) {
            QV_LOG_ERROR(TAG, "renderer_lod_groups_create: LOD % is not a valid static model", i);
            return false;
        }
        // Level 1 is compared with FLT_MAX, since level 0's coverage is ignored and may hold
        // anything.
        f32 s = d->lods[i].switch_coverage, prev = i > 1 ? d->lods[i - 1].switch_coverage : FLT_MAX;
        if (i >= 1 && !(s > 0.0f && s < prev)) {
            QV_LOG_ERROR(TAG, "renderer_lod_groups_create: switch_coverage must be positive and strictly descending (LOD %)",
                         i);
            return false;
        }
        // A level's fade band reaches up to (1 + fade_band) times its switch and must end at or
        // below the previous switch, so at most two levels overlap. With fade_band 0.25 and a
        // switch of 0.2, the previous switch must be at least 0.25.
        if (i >= 2 && !(prev >= (d->fade_band + 1.0f) * s)) {
            QV_LOG_ERROR(TAG, "renderer_lod_groups_create: LOD %'s fade band reaches LOD %'s switch (narrow fade_band)",
                         i, i - 1);
            return false;
        }
        if (model_has_morph_targets(model)) {
            QV_LOG_ERROR(TAG, "renderer_lod_groups_create: LOD % has blendshapes", i);
            return false;
        }
        u32 n = submesh_total(model);
        // The upper limit also keeps the shifts of the 32-bit shadow masks in range when the
        // children are made.
        if (!model->mesh_count || n < 1 || n > RENDERER_LOD_GROUP_MAX_SUBMESHES) {
            QV_LOG_ERROR(TAG, "renderer_lod_groups_create: LOD % has % submeshes (want 1..%)", i, n,
                         RENDERER_LOD_GROUP_MAX_SUBMESHES);
            return false;
        }
        children += n;
    }
    // The product is kept in 64 bits: up to 256 children per object times a 32-bit object count
    // would not fit in 32.
    children *= d->object_count;
    u32 live = renderer_submesh_instance_count(r);
    if (live + children > r->desc.max_submesh_instances) {
        QV_LOG_ERROR(TAG, "renderer_lod_groups_create: % children exceed max_submesh_instances (%)", children,
                     r->desc.max_submesh_instances);
        return false;
    }
    if (d->fade_band <= 0.0f) return true;
    // Running totals, where entry i is the first child index of level i. Levels of 3, 2 and 1
    // submeshes give 0, 3, 5, 6, and the last entry is the children per object.
    u32 offsets[RENDERER_LOD_GROUP_MAX_LODS + 1] = {};
    for (u32 i = 0; i < d->lod_count; i++)
        offsets[i + 1] = offsets[i] + submesh_total(renderer_get_model(r, d->lods[i].model));
    return lod_groups_check_fade_materials(r, d, offsets, offsets[d->lod_count]);
}

void chunk_push(RendererState* r, RendererLodGroups* g, const RendererLodChunk& c) {
    // Growing may move the array, so pointers or references into g->chunks must not be held across
    // a push.
    g->chunks = (RendererLodChunk*)renderer_persistent_grow(r, g->chunks, g->chunk_count, &g->chunk_capacity, 64,
                                                            sizeof(RendererLodChunk));
    g->chunks[g->chunk_count++] = c;
}

void set_children(RendererState* r, const RendererLodGroupSet* s, u32 object, u32 lod, bool drawn, u8 fade) {
    // lod_count stands for "no level", so callers can pass a culled pick or an absent fade partner
    // without testing for it.
    if (lod >= s->lod_count) return;
    // Children lie object by object, then level by level. With 6 children per object and level
    // offsets 0, 3, 5, 6, level 1 of object 2 is at 2 * 6 + 3 = 15 and 16.
    const u64* kids = s->children + (u64)object * s->child_offsets[s->lod_count];
    for (u32 c = s->child_offsets[lod]; c < s->child_offsets[lod + 1]; c++) {
        RendererSubmeshInstance* si = renderer_get_submesh_instance(r, kids[c]);
        if (!si) continue;
        si->flags = drawn ? (u8)(si->flags | INSTANCE_FLAG_VISIBLE) : (u8)(si->flags & ~INSTANCE_FLAG_VISIBLE);
        si->lod_fade = fade;
    }
}

// Unlike set_children this has no check for "no level", so `lod` must be below lod_count.
void set_children_mask(RendererState* r, const RendererLodGroupSet* s, u32 object, u32 lod, u8 mask) {
    const u64* kids = s->children + (u64)object * s->child_offsets[s->lod_count];
    for (u32 c = s->child_offsets[lod]; c < s->child_offsets[lod + 1]; c++) {
        RendererSubmeshInstance* si = renderer_get_submesh_instance(r, kids[c]);
        if (si) si->shadow_mask = mask;
    }
}

// Each cascade picks its own level; the drawn level and its fade partner cast into the cascades
// that picked them (and those not fitted), a level only a cascade picked casts into that cascade
// alone, shadows only. Without cascades every level casts everywhere.
void cascade_select(RendererState* r, RendererLodGroupSet* s, u32 o, const RendererLodView* p, f32 scale_switch,
                    f32 scale_cull) {
    u32 L = s->lod_count;
    u8* picks = s->cascade_lods + (u64)o * 4;
    // A single level without a cull coverage has nothing to choose per cascade, so it takes the
    // full mask.
    bool cascaded = s->cast_shadows && p->cascades && (L >= 2 || s->cull_coverage > 0.0f);
    if (cascaded)
        lod_pick_rows(s->switches, 1, L, s->cull_coverage, p->cascade_metrics, p->cascades, scale_switch, scale_cull,
                      picks);
    u8* masks = s->masks + (u64)o * L;
    for (u32 i = 0; i < L; i++) {
        // fade_from is null in sets without a fade band, hence the test before the read.
        bool drawn = i == s->lod[o] || (s->fade_from && i == s->fade_from[o]);
        u8 mask = cascaded ? lod_row_mask(picks, p->cascades, i, drawn ? i : L, 0) : (u8)RENDERER_LOD_MASK_ALL;
        // The last mask written is remembered per object and level, so the children are only
        // looked up and written when it differs.
        if (mask == masks[i]) continue;
        masks[i] = mask;
        set_children_mask(r, s, o, i, mask);
    }
}

void free_arrays(RendererState* r, RendererLodGroupSet* s) {
    void* arrays[] = {s->spheres, s->lod,        s->fade_from, s->fade_state,       s->cascade_lods,
                      s->masks,   s->thresholds, s->order_of,  s->transform_allocs, s->children};
    for (void* a : arrays) give(r, a);
}

}  // namespace

u64 lod_group_material(RendererState* r, const RendererLodGroupsDesc* d, u32 object, u32 stride, u32 index,
                       u64 submesh) {
    // A non-zero override is returned without checking that it is live. The stride must be the
    // children per object over all levels, and `object` is the caller's index, not the set
    // position.
    u64 m = d->materials ? d->materials[(u64)object * stride + index] : 0;
    if (m) return m;
    const RendererSubmesh* s = renderer_get_submesh(r, submesh);
    return s && renderer_get_material(r, s->material) ? s->material : renderer_default_material(r, 0);
}

bool lod_groups_check_fade_materials(RendererState* r, const RendererLodGroupsDesc* d, const u32* first_of_lod,
                                     u32 per_object) {
    // Without a list of overrides one object stands for all.
    u32 objects = d->materials ? d->object_count : 1;
    for (u32 o = 0; o < objects; o++) {
        for (u32 i = 0; i < d->lod_count; i++) {
            bool ok = true;
            u32 bad = 0;
            // each_submesh cannot stop early, so `ok` keeps the first failing submesh from being
            // overwritten by later ones.
            each_submesh(renderer_get_model(r, d->lods[i].model), [&](u32 k, u64 submesh) {
                const RendererMaterial* mat =
                    renderer_get_material(r, lod_group_material(r, d, o, per_object, first_of_lod[i] + k, submesh));
                // A material handle that no longer resolves counts as having no fade pipeline.
                if (ok && (!mat || mat->lod_fade_pipeline_index == MATERIAL_PIPELINE_NONE)) {
                    ok = false;
                    bad = k;
                }
            });
            if (!ok) {
                QV_LOG_ERROR(TAG,
                             "renderer_lod_groups_create: a fade band needs lod_fade materials; object %, LOD % "
                             "submesh % has none (set lod_fade in its .qvt)",
                             o, i, bad);
                return false;
            }
        }
    }
    return true;
}

// Works from the difference between the stored state and the pick. Going from levels 0 and 1 to
// levels 1 and 2 hides only 0; level 1 stays visible and just gets its new fade byte. Needs the
// fade arrays, so it is for sets with a fade band only.
void renderer_lod_fade_apply(RendererState* r, RendererLodGroupSet* s, u32 o, const RendererLodFadePick* pick) {
    u32 first = pick->first, second = pick->second;
    u8 first_fade = pick->first_fade, second_fade = pick->second_fade;
    u8* state = s->fade_state + (u64)o * 2;
    u32 old_first = s->lod[o], old_second = s->fade_from[o];
    if (first == old_first && second == old_second && state[0] == first_fade && state[1] == second_fade) return;
    // An old level is hidden only if it appears in neither role of the new pick, since the drawn
    // and fading levels may swap roles.
    if (old_first != first && old_first != second) set_children(r, s, o, old_first, false, 0);
    if (old_second != first && old_second != second) set_children(r, s, o, old_second, false, 0);
    set_children(r, s, o, first, true, first_fade);
    set_children(r, s, o, second, true, second_fade);
    s->lod[o] = (u8)first;
    s->fade_from[o] = (u8)second;
    state[0] = first_fade;
    state[1] = second_fade;
}

f64 renderer_lod_select(RendererState* r, RendererLodGroupSet* s, u32 o, const RendererLodView* p) {
    const f32* sp = s->spheres + (u64)o * 4;
    f32 dx = sp[0] - p->origin[0], dy = sp[1] - p->origin[1], dz = sp[2] - p->origin[2];
    f32 d = sqrtf(dx * dx + dy * dy + dz * dz);
    // Keeps the divisions below finite when the origin sits at the sphere's centre.
    d = d > 1e-4f ? d : 1e-4f;
    // Coverage is radius / (tangent * distance): radius 2, tangent 0.5 and distance 40 give 0.1. A
    // set that ignores the LOD scale uses the plain half tangent for both the switch and the cull
    // metric.
    f32 st = s->ignore_lod_scale ? p->half_tangent : p->switch_tangent;
    f32 ct = s->ignore_lod_scale ? p->half_tangent : p->cull_tangent;
    f32 radius = sp[3];
    u32 L = s->lod_count;
    f32 slack;
    if (s->fade_band > 0.0f && p->fade) {
        RendererLodFadePick pick =
            renderer_lod_fade_pick(s->switches, L, s->cull_coverage, s->fade_band, d, radius / st, radius / ct);
        renderer_lod_fade_apply(r, s, o, &pick);
        slack = pick.slack;
    } else {
        // The set has a band but fading is off in this view. Any leftover partner or dither byte
        // is cleared first, because the hard path below tracks only s->lod and would leave the
        // partner visible.
        if (s->fade_band > 0.0f &&
            (s->fade_from[o] != L || s->fade_state[(u64)o * 2] || s->fade_state[(u64)o * 2 + 1])) {
            RendererLodFadePick clear = {s->lod[o], L, 0, 0, 0.0f};
            renderer_lod_fade_apply(r, s, o, &clear);
        }
        // The current level goes in because the hold depends on it: a finer level returns only
        // above 1.05 times its switch, so an object near a switch does not flicker.
        u32 pick = renderer_lod_pick(s->switches, 1, L, s->cull_coverage, s->lod[o], radius / (st * d),
                                     radius / (ct * d));
        if (pick != s->lod[o]) {
            set_children(r, s, o, s->lod[o], false, 0);
            set_children(r, s, o, pick, true, 0);
            s->lod[o] = (u8)pick;
        }
        slack = renderer_lod_slack(s->switches, 1, L, s->cull_coverage, pick, d, radius / st, radius / ct);
    }
    // Must follow the pick, as it reads s->lod and s->fade_from to tell drawn levels from
    // shadow-only ones. When the LOD scale is ignored the tangents cancel and both scales equal
    // the radius.
    cascade_select(r, s, o, p, radius * p->half_tangent / st, radius * p->half_tangent / ct);
    if (L == 1 && s->cull_coverage <= 0.0f) return RENDERER_LOD_SINGLE_MARK;
    // Turns the slack into an absolute mark: travel 130 and slack 12.5 give 142.5, and the object
    // is left alone until travel passes that, unless a pass is forced.
    return (f64)slack + p->travel;
}

RendererLodGroupSet* renderer_lod_group_set(RendererState* r, u64 h) {
    RendererLodGroups* g = r->models ? r->models->lod_groups : nullptr;
    // The table has no items before the first set is stored, so a lookup then gives null.
    if (!g || !g->sets.items) return nullptr;
    return (RendererLodGroupSet*)handle_array_get(g->sets.slots, g->sets.items, h, g->sets.slot_count,
                                                  sizeof(RendererLodGroupSet));
}

// Validates, fills a local set, builds the children, then stores the set and lastly its chunks.
// Returns 0 if the description is refused; running out of transform slots asserts instead.
u64 renderer_lod_groups_create(RendererState* r, const RendererLodGroupsDesc* d) {
    renderer_rule_main_outside_draw(r, "renderer_lod_groups_create");
    RendererLodGroups* g = groups_of(r);
    if (!check_desc(r, d, g->sets.count)) return 0;
    RendererLodGroupSet s = {};
    s.lod_count = d->lod_count;
    s.cull_coverage = d->cull_coverage > 0.0f ? d->cull_coverage : 0.0f;
    s.fade_band = d->fade_band;
    s.ignore_lod_scale = d->ignore_lod_scale != 0;
    s.object_count = d->object_count;
    s.cast_shadows = r->desc.shadows_enabled && d->cast_shadows;
    s.view_mask = d->view_mask ? d->view_mask : 1;
    for (u32 i = 0; i < d->lod_count; i++) {
        s.switches[i] = i ? d->lods[i].switch_coverage : FLT_MAX;
        s.child_offsets[i + 1] = s.child_offsets[i] + submesh_total(renderer_get_model(r, d->lods[i].model));
    }
    const u32 n = d->object_count, L = d->lod_count, per = s.child_offsets[L];
    s.spheres = (f32*)take(r, (u64)n * 16);
    // Nothing here fills s.lod, so the start state, level 0 drawn, relies on take() giving zeroed
    // memory. It has to agree with the visibility flags given to the children below.
    s.lod = (u8*)take(r, n);
    if (s.fade_band > 0.0f) {
        s.fade_from = (u8*)take(r, n);
        s.fade_state = (u8*)take(r, (u64)n * 2);
        // lod_count means no fading partner; a zero would name level 0 as one.
        memset(s.fade_from, (int)L, n);
    }
    s.cascade_lods = (u8*)take(r, (u64)n * 4);
    s.masks = (u8*)take(r, (u64)n * L);
    // cascade_select compares against these bytes before touching a child, so they must agree with
    // the mask a new child starts with.
    memset(s.masks, 15, (u64)n * L);
    s.thresholds = (f64*)take(r, (u64)n * 8);
    s.order_of = (u32*)take(r, (u64)n * 4);
    s.transform_allocs = (u64*)take(r, (u64)n * 8);
    s.children = (u64*)take(r, (u64)n * per * 8);

    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    auto* centers = (f32*)scope.allocator.alloc(scope.allocator.user, (u64)n * 12, 16, 0);
    // The centres are packed as three floats per object. They only decide the order, so the
    // untransformed bounds centre is not needed here.
    for (u32 o = 0; o < n; o++) memcpy(centers + (u64)o * 3, d->objects[o].position, 12);
    const u32* order = renderer_lod_objects_morton_order(&scope.allocator, centers, n);
    const RendererModel* lod0 = renderer_get_model(r, d->lods[0].model);
    for (u32 at = 0; at < n; at++) {
        u32 caller = order[at];
        // `order` maps set position to caller index and order_of is its inverse: an order of 2, 0,
        // 1 gives order_of[2] = 0, order_of[0] = 1 and order_of[1] = 2. Queries go through it;
        // selection works on set positions.
        s.order_of[caller] = at;
        RendererTransform t = d->objects[caller];
        // An all-zero scale replaces the whole transform, so a position or rotation given with it
        // is dropped too.
        if (t.scale[0] == 0.0f && t.scale[1] == 0.0f && t.scale[2] == 0.0f) {
            memset(&t, 0, sizeof t);
            t.rotation[3] = 1.0f;
            t.scale[0] = t.scale[1] = t.scale[2] = 1.0f;
        }
        renderer_normalise_rotation(t.rotation);
        f32 box[6];
        // The sphere comes from level 0's bounds and serves all levels, so the coverage does not
        // jump when the level changes.
        renderer_transform_bounds(&t, lod0->bounds, box);
        f32* sp = s.spheres + (u64)at * 4;
        f32 e2 = 0.0f;
        for (u32 a = 0; a < 3; a++) {
            sp[a] = 0.5f * (box[a] + box[3 + a]);
            e2 += (box[3 + a] - box[a]) * (box[3 + a] - box[a]);
        }
        // Half the box diagonal: a box of 2 x 3 x 6 has a squared diagonal of 49 and so a radius
        // of 3.5.
        sp[3] = 0.5f * sqrtf(e2);
        s.thresholds[at] = RENDERER_LOD_THRESHOLD_FORCE;
        // One transform slot is shared by all children of the object, whatever their level, and is
        // freed once per object in destroy.
        u64 slot = oa_alloc(&r->instances->transform_pool, RENDERER_TRANSFORM_SLOT_FLOATS);
        QV_ASSERTF(slot != QV_OA_INVALID, "renderer: transform pool overflow (bump max_transform_records)");
        s.transform_allocs[at] = slot;
        u64* kids = s.children + (u64)at * per;
        u32 child = 0;
        for (u32 i = 0; i < L; i++) {
            const RendererLodGroupLod& lod = d->lods[i];
            each_submesh(renderer_get_model(r, lod.model), [&](u32 k, u64 submesh) {
                RendererSubmeshInstanceDesc c = {};
                c.submesh = submesh;
                // `child` counts across all levels to match the override list, and the list is in
                // the caller's order, hence `caller` rather than `at`.
                c.material = lod_group_material(r, d, caller, per, child, submesh);
                c.transform = t;
                // `k` restarts at each level, as the masks are per level. A no_shadow_mask of 5
                // (binary 101) stops submeshes 0 and 2 from casting.
                c.cast_shadows = d->cast_shadows && !(lod.no_shadow_mask >> k & 1u);
                c.static_shadow = d->static_shadow && !(lod.no_static_mask >> k & 1u);
                c.sort_order = d->sort_order;
                c.view_mask = s.view_mask;
                c.palette_offset = RENDERER_NO_PALETTE;
                // Points into the set's allocated array, not into the local `s`, so the address
                // stays good after this function returns.
                c.shared_transform = &s.transform_allocs[at];
                u64 h = renderer_instantiate(r, &c);
                u32* word = renderer_instance_draw_record(r, handle_slot(h));
                // Puts the level, at most 7, into bits 8 to 10 of the word. The OR needs those
                // bits to be clear beforehand, and the record is marked dirty afterwards because
                // it was edited in place.
                word[14] |= (i < 7 ? i : 7u) << 8;
                gpu_staged_buffer_mark_dirty(&r->instances->draw_data, handle_slot(h), 1);
                // Only level 0 starts visible, matching the initial s.lod.
                if (i) renderer_get_submesh_instance(r, h)->flags &= (u8)~INSTANCE_FLAG_VISIBLE;
                kids[child++] = h;
            });
        }
    }
    temp_alloc_scope_end(&scope);

    s.first_chunk = g->chunk_count;
    // Rounds up: 300 objects give 3 chunks, of 128, 128 and 44.
    s.chunk_count = (n + RENDERER_LOD_CHUNK_OBJECTS - 1) / RENDERER_LOD_CHUNK_OBJECTS;
    HandleArray* a = &g->sets;
    if (!handle_array_has_room(a)) {
        handle_array_grow(&r->allocator, &a->memory, &a->items, &a->dense_to_slot, &a->slots, &a->capacity,
                          a->max_capacity, sizeof(RendererLodGroupSet));
    }
    // The set goes in by address and size, so its fields must be final here. The chunks come after
    // because they store the handle.
    u64 h = handle_array_add(a->slots, a->items, a->dense_to_slot, &a->count, &a->slot_count, &a->free_head,
                             a->capacity, &s, sizeof s);
    // The chunks are appended in one run starting at first_chunk. Destroy depends on that run
    // staying contiguous.
    for (u32 k = 0; k < s.chunk_count; k++) {
        u32 first = k * RENDERER_LOD_CHUNK_OBJECTS;
        u32 count = n - first < RENDERER_LOD_CHUNK_OBJECTS ? n - first : RENDERER_LOD_CHUNK_OBJECTS;
        chunk_push(r, g, {h, first, count, RENDERER_LOD_THRESHOLD_FORCE});
    }
    return h;
}

void renderer_lod_groups_destroy(RendererState* r, u64 h) {
    renderer_rule_main_outside_draw(r, "renderer_lod_groups_destroy");
    RendererLodGroupSet* s = renderer_lod_group_set(r, h);
    if (!s) return;
    RendererLodGroups* g = r->models->lod_groups;
    const u32 per = s->child_offsets[s->lod_count];
    for (u32 o = 0; o < s->object_count; o++) {
        // The children go before the transform slot they share.
        for (u32 c = 0; c < per; c++) renderer_destroy_submesh_instance(r, s->children[(u64)o * per + c]);
        oa_free(&r->instances->transform_pool, s->transform_allocs[o]);
    }
    // Chunks are marked rather than removed, so the indices held by other sets stay valid.
    for (u32 k = 0; k < s->chunk_count; k++) g->chunks[s->first_chunk + k].threshold = kDeadChunk;
    g->dead_chunks += s->chunk_count;
    // Everything needed from `s` is read by now; after the removal below the pointer must not be
    // used for this set.
    free_arrays(r, s);
    handle_array_remove(g->sets.slots, g->sets.items, g->sets.dense_to_slot, &g->sets.count, &g->sets.free_head,
                        g->sets.slot_count, sizeof(RendererLodGroupSet), h);
    // With 10 chunks, 5 dead ones are tolerated and a sixth triggers the compaction, which spreads
    // the cost of moving chunks over many destroys.
    if (g->chunk_count >= 2 * g->dead_chunks) return;
    // More than half dead: keep the live chunks in order; each set's run stays contiguous.
    u32 kept = 0;
    for (u32 k = 0; k < g->chunk_count; k++) {
        RendererLodChunk c = g->chunks[k];
        if (c.threshold >= kDeadChunk) continue;
        // The chunk that begins at object 0 is the set's first, so it alone updates first_chunk.
        // The set is looked up by handle because the removal may have moved it in the table.
        if (c.first == 0) renderer_lod_group_set(r, c.set)->first_chunk = kept;
        g->chunks[kept++] = c;
    }
    g->chunk_count = kept;
    g->dead_chunks = 0;
}

void renderer_lod_groups_release(RendererState* r) {
    RendererLodGroups* g = r->models ? r->models->lod_groups : nullptr;
    if (!g) return;
    // Frees the per-set arrays only; the submesh instances and transform slots are not given back
    // one by one as they are in destroy.
    for (u32 i = 0; i < g->sets.count; i++) free_arrays(r, (RendererLodGroupSet*)g->sets.items + i);
    give(r, g->chunks);
    r->models->lod_groups = nullptr;  // the set table lives in the shared arena
}

RendererLodGroupObjectState renderer_lod_group_object_state(RendererState* r, u64 h, u32 object) {
    RendererLodGroupObjectState out = {};
    const RendererLodGroupSet* s = renderer_lod_group_set(r, h);
    // A stale handle or index reads as level 0, but with cells[1] at 0. A live object has at least
    // 1 there, which tells the two apart.
    if (!s || object >= s->object_count) return out;
    u32 o = s->order_of[object];
    out.lod = s->lod[o];
    // Sets without a band have no fade arrays to read, so the answer is built here: no partner,
    // and the full cell range 0 to 16.
    if (s->fade_band <= 0.0f) {
        out.fade_lod = s->lod_count;
        out.cells[1] = out.cells[3] = RENDERER_LOD_FADE_STEPS;
        return out;
    }
    out.fade_lod = s->fade_from[o];
    for (u32 b = 0; b < 2; b++) {
        u8 fade = s->fade_state[(u64)o * 2 + b];
        out.cells[2 * b] = fade & 15u;
        // The high nibble counts back from 16: byte 0x40 gives cells 0 to 12, and its complement
        // 0x0C gives 12 to 16.
        out.cells[2 * b + 1] = (u8)(RENDERER_LOD_FADE_STEPS - (fade >> 4));
    }
    return out;
}

u32 renderer_lod_group_object_lod(RendererState* r, u64 h, u32 object) {
    return renderer_lod_group_object_state(r, h, object).lod;
}

u32 renderer_lod_group_chunk_count(const RendererState* r) {
    const RendererLodGroups* g = r->models ? r->models->lod_groups : nullptr;
    return g ? g->chunk_count : 0;
}

// Expects the group table to exist and `chunk` to be in range. It does not store the chunk's new
// mark; the caller must.
f64 renderer_lod_group_range_select(RendererState* r, u32 chunk, const RendererLodView* p) {
    const RendererLodChunk& c = r->models->lod_groups->chunks[chunk];
    RendererLodGroupSet* s = renderer_lod_group_set(r, c.set);
    if (!s) return kDeadChunk;
    // With no view bit in common the objects are left as they are, and the returned mark keeps the
    // chunk idle until a forced pass.
    if (!(s->view_mask & r->view_mask)) return RENDERER_LOD_SINGLE_MARK;
    f64 least = RENDERER_LOD_SINGLE_MARK;
    for (u32 o = c.first; o < c.first + c.count; o++) {
        if (p->force || s->thresholds[o] < p->travel) s->thresholds[o] = renderer_lod_select(r, s, o, p);
        // Objects that were not due count as well, since the chunk has to wake for its earliest
        // object.
        least = s->thresholds[o] < least ? s->thresholds[o] : least;
    }
    return least;
}

void renderer_lod_groups_lane(RendererState* r, const RendererLodView* p) {
    RendererLodGroups* g = r->models ? r->models->lod_groups : nullptr;
    if (!g) return;
    // Lanes get separate slices of the chunk list, and a chunk's objects and children belong to it
    // alone, so the writes need no lock. The chunk count must be the same for all lanes during the
    // pass.
    u64 range = LANE_RANGE(g->chunk_count);
    for (u32 k = range_begin(range); k < range_end(range); k++) {
        f64 mark = g->chunks[k].threshold;
        // Tested before `force`, because a dead chunk's set is gone and a forced pass must not
        // revive its mark.
        if (mark >= kDeadChunk) continue;
        if (p->force || mark < p->travel) g->chunks[k].threshold = renderer_lod_group_range_select(r, k, p);
    }
}
