// renderer_model_lod.cpp: model instance LOD rows after the first, the frame's LOD parameters and
// the per-instance choice run on the preparation lanes.
#include "engine/rendering/renderer_model_lod.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_lod.h"
#include "engine/rendering/renderer_lod_shadow.h"
#include "engine/rendering/renderer_model_asset.h"
#include "engine/rendering/renderer_model_instances.h"
#include "engine/rendering/renderer_models.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_shadows.h"
#include "engine/rendering/renderer_transforms.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "lib/lane_range.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Keeps each placed model showing the right level of detail. Rows are built or replaced through
// add_lod and set_lods, which reset the instance's threshold so that the next selection looks at
// it. Each frame renderer_lod_view_build turns the camera, quality and cascades into one set of
// parameters and adds the camera's step to a running travel. The lane pass then compares that
// travel with each slot's threshold and runs model_instance_lod_select only where it has been
// passed or a full pass is forced. Selection picks the row, refreshes placements, bounds and bone
// uploads that are due, and returns the next threshold.
#define TAG RENDERER_LOG_TAG

// Changes only the visible flag of the row's submesh instances. Placement is not refreshed here,
// so a row that was hidden through moves needs renderer_lod_row_update_instances before it is
// shown.
static void row_set_drawn(RendererState* r, RendererLodRow* row, bool drawn);

// Fills the slot just past the last row and counts it only at the end, so a refused row is never
// seen by selection. The coverage is stored unchecked; descending order is verified in set_lods
// only.
void add_lod(RendererState* r, u64 h, u64 model, f32 switch_coverage) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    QV_ASSERTF(inst && renderer_get_model(r, model), "add_lod: invalid instance or model");
    if (inst->lod_count >= inst->lod_capacity) {
        QV_LOG_ERROR(TAG, "add_lod: the instance already has % LODs, RendererInitDesc.max_lods; refused",
                     inst->lod_capacity);
        return;
    }
    u32 index = inst->lod_count;
    RendererLodRow* row = &inst->lods[index];
    // The slot can still hold the fields of a row that set_lods released, so it is cleared before
    // being filled.
    memset(row, 0, sizeof *row);
    row->model = model;
    row->meshes = model_instance_build_lod(r, inst, model, index, 0, &row->mesh_count, &row->meshes_alloc);
    row->mesh_capacity = row->mesh_count;
    // The row is complete by now and owns submesh instances and table space, so refusing it means
    // releasing it. lod_count has not moved, which leaves the instance as it was.
    if (inst->gpu_animated && renderer_lod_row_lacks_morph_weights(row)) {
        renderer_log_morph_weights_short(r, "add_lod", renderer_get_model(r, model));
        renderer_model_instance_release_row(r, row);
        return;
    }
    row->switch_coverage = switch_coverage;
    // 15 sets bits 0-3, so the row starts out enabled for all four cascades and without the
    // shadow-only bit.
    row->mask = 15;
    inst->lod_count++;
    // Travel starts at 0 and only grows, so a mark of -1 is below it whatever the camera does, and
    // the next lane pass selects again with the new row included.
    r->model_instances->thresholds[handle_slot(h)] = RENDERER_LOD_THRESHOLD_FORCE;
}

void renderer_model_instance_add_lod_asset(RendererState* r, AssetSystem* assets, u64 h, u64 model_asset,
                                           f32 switch_coverage) {
    // The instance is checked before the upload, so a bad handle stops here rather than after a
    // model has been loaded for it. A failed upload returns 0 and adds no row.
    QV_ASSERTF(renderer_model_instance_get(r, h), "add_lod: invalid instance or model");
    u64 model = renderer_upload_model_asset(r, assets, model_asset, 0);
    if (model) add_lod(r, h, model, switch_coverage);
}

bool renderer_lod_entry_same_model(RendererState* r, const RendererLodListEntry* e, u64 model) {
    // A nonzero model handle takes precedence; the asset is looked up only when the entry has
    // none.
    if (e->model) return e->model == model;
    return renderer_model_asset_model(r, e->model_asset) == model;
}

bool renderer_model_instance_lods_equal(RendererState* r, u64 h, const RendererLodListEntry* list, u32 count) {
    const RendererModelInstance* inst = renderer_model_instance_get(r, h);
    // The list describes the rows after row 0, so a list of 2 can only match an instance with 3
    // rows. Coverages are compared exactly, without tolerance.
    if (!inst || inst->lod_count != count + 1) return false;
    for (u32 i = 0; i < count; i++) {
        const RendererLodRow& row = inst->lods[i + 1];
        if (row.switch_coverage != list[i].switch_coverage || !renderer_lod_entry_same_model(r, &list[i], row.model))
            return false;
    }
    return true;
}

// Replaces every row after row 0 while reusing the leading rows whose models already match. With
// rows A, B, C, D and the list B, X, D, only B is kept: C and D are released, then X and D are
// built, because matching stops at the first difference.
void set_lods(RendererState* r, AssetSystem* assets, u64 h, const RendererLodListEntry* list, u32 count) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    if (!inst) return;
    // The whole list is checked before anything is changed, so a refused list leaves the instance
    // untouched. Coverages 0.5, 0.2, 0.2 fail at the third entry, reported as lod 3. The first
    // entry must be below FLT_MAX, the value row 0 holds.
    for (u32 i = 0; i < count; i++) {
        f32 previous = i ? list[i - 1].switch_coverage : FLT_MAX;
        if (!(previous > list[i].switch_coverage)) {  // a NaN on either side is not greater
            QV_LOG_ERROR(TAG, "renderer: set_lods: switch_coverage must be strictly descending (lod %)", i + 1);
            return;
        }
    }
    r->model_instances->thresholds[handle_slot(h)] = RENDERER_LOD_THRESHOLD_FORCE;
    // Masks are reset while all the old rows are still counted, since renderer_lod_row_set_mask
    // ignores indices at or past lod_count.
    if (inst->shadow_masks_applied) {
        for (u32 row = 0; row < inst->lod_count; row++) renderer_lod_row_set_mask(r, h, row, 15);
        inst->shadow_masks_applied = 0;
    }
    // Row 0 may have been hidden through moves (each row's submesh instances keep their own
    // placement and culling box): it takes the current one as it is shown.
    if (inst->current_lod != 0) {
        // current_lod equal to lod_count means no row is drawn, so there is nothing to hide.
        // Moving to row 0 before the release below ensures that current_lod never names a released
        // row.
        if (inst->current_lod < inst->lod_count) row_set_drawn(r, &inst->lods[inst->current_lod], false);
        renderer_lod_row_update_instances(r, inst, &inst->lods[0]);
        row_set_drawn(r, &inst->lods[0], inst->visible != 0);
        inst->current_lod = 0;
    }
    // These are row indices too, and could otherwise point at rows about to be released.
    memset(inst->cascade_lods, 0, sizeof inst->cascade_lods);
    u32 kept = 0;
    while (kept < count && kept + 1 < inst->lod_count &&
           renderer_lod_entry_same_model(r, &list[kept], inst->lods[kept + 1].model)) {
        // A kept row needs only its new coverage; its submesh instances stay as they are.
        inst->lods[kept + 1].switch_coverage = list[kept].switch_coverage;
        kept++;
    }
    while (inst->lod_count > kept + 1) renderer_model_instance_release_row(r, &inst->lods[--inst->lod_count]);
    for (u32 i = kept; i < count; i++) {
        u64 model = list[i].model ? list[i].model : renderer_upload_model_asset(r, assets, list[i].model_asset, 0);
        if (!model) return;  // the upload logged its ERROR; the rows so far stand
        add_lod(r, h, model, list[i].switch_coverage);
    }
}

// ---- Frame parameters ----

static bool moved(f32 now, f32 last) {
    // The change is measured against 1% of the last value: from 0.5, 0.504 does not count and
    // 0.506 does. From 0, any nonzero value counts.
    return fabsf(now - last) > 0.01f * fabsf(last);
}

// Texels per world unit of each fitted cascade over output pixels; 0 where the radius is not
// positive.
static u32 cascade_metrics(const ShadowFrameSetup* setup, f32 inv_height, f32 out[4]) {
    // Clears all four floats, so cascades beyond the count read as 0.
    memset(out, 0, 16);
    if (!setup) return 0;
    u32 n = setup->cascade_count < 4 ? setup->cascade_count : 4;
    // With 2048 texels, a radius of 32 and inv_height 1/1080 the metric is 64/1080, about 0.059.
    for (u32 c = 0; c < n; c++)
        out[c] = setup->radius[c] > 0.0f ? (f32)setup->resolution[c] / setup->radius[c] * inv_height : 0.0f;
    return n;
}

f32 camera_lod_half_tangent(const Camera* cam) {
    f32 tangents[4];
    camera_tangents(cam, cam->aspect > 0.0f ? cam->aspect : 1.0f, tangents);
    // Taking half the difference of the two tangents also handles a projection that is off centre:
    // -0.6 and 0.4 give 0.5. The floor of 1e-4 below matters because coverages are divided by this
    // value.
    f32 half = 0.5f * (tangents[3] - tangents[2]);
    return half > 1e-4f ? half : 1e-4f;
}

u32 renderer_lod_fade_setting(const RendererState* r, i32 level) {
    return r->lod_fade[level >= 0 && level <= 3 ? level : 2];
}

// Bounding radius over distance times the half tangent, without the quality scale that selection
// applies. It is not clamped, so a near instance can exceed 1. A box of side 2 at distance 10 with
// half tangent 0.5 gives 1.73 / 5, about 0.35.
f32 renderer_model_instance_coverage(RendererState* r, u64 h) {
    const RendererModelInstance* inst = renderer_model_instance_get(r, h);
    if (!inst || !inst->visible || !(inst->view_mask & renderer_view_layer_mask(r)) ||
        renderer_model_instance_lod_hidden(inst))
        return 0.0f;
    const RendererModelInstances* m = r->model_instances;
    const RendererFrameLists* f = r->frame_lists;
    if (!m->lod_valid || !f) return 1.0f;  // no view prepared yet
    // Only bit 0 counts, so an instance seen solely by another view still reports 0.
    if (!(frustum_set_test_aabb(&f->views, inst->bounds) & 1u)) return 0.0f;
    const f32* b = inst->bounds;
    f32 e2 = 0.0f, d2 = 0.0f;
    for (u32 a = 0; a < 3; a++) {
        // e is the box's full side, so half the root of e2 is the radius; c runs from the last
        // frame's camera origin to the box centre.
        f32 e = b[3 + a] - b[a], c = 0.5f * (b[a] + b[3 + a]) - m->lod_origin[a];
        e2 += e * e;
        d2 += c * c;
    }
    f32 d = sqrtf(d2);
    return 0.5f * sqrtf(e2) / ((d > 1e-4f ? d : 1e-4f) * m->lod_tangents[0]);
}

// Writes the state shared by all instances as well as the result, so it has to finish before the
// lanes read the view. Each call adds the step since the previous call to the travel.
RendererLodView* renderer_lod_view_build(RendererLodView* out, RendererState* r, const Camera* cam,
                                         const ShadowFrameSetup* setup, f32 inv_height) {
    RendererModelInstances* m = r->model_instances;
    RendererLodView p = {};
    f32 half = camera_lod_half_tangent(cam);
    u32 level = r->quality < 4 ? r->quality : 2;  // any other value counts as HIGH
    // A distance scale of 2 halves the tangent, which doubles the coverage and so puts a switch at
    // twice the distance.
    f32 now[3] = {half, half / r->lod_distance_scale[level][0], half / r->lod_distance_scale[level][1]};
    f32 metrics[4];
    u32 cascades = cascade_metrics(setup, inv_height, metrics);
    u32 fade = renderer_lod_fade_setting(r, (i32)level);
    bool unmeasured = false;
    if (m->lod_valid) {
        f32 d[3];
        for (u32 a = 0; a < 3; a++) d[a] = cam->lod_origin[a] - m->lod_origin[a];
        f64 step = sqrt((f64)d[0] * d[0] + (f64)d[1] * d[1] + (f64)d[2] * d[2]);
        // An origin that is not finite (this frame's or the last one's) measures no step: added, it
        // would leave the travel that every mark is compared against NaN or infinite for good. The
        // travel stays and the pass is forced instead.
        unmeasured = !(step <= DBL_MAX);
        // Travel is the length of the camera's path, which is at least as large as the change in
        // its distance to any fixed point. That is what lets one number serve as the clock for
        // every threshold.
        p.travel = m->lod_travel + (unmeasured ? 0.0 : step);
    }
    // A forced pass reselects all live slots, because the marks were worked out from parameters
    // that no longer hold.
    p.force = !m->lod_valid || unmeasured || fade != m->lod_fade || cascades != m->lod_cascades ||
              r->view_mask != m->lod_layers;
    for (u32 i = 0; i < 3; i++) p.force |= m->lod_valid && moved(now[i], m->lod_tangents[i]);
    for (u32 c = 0; c < cascades; c++) p.force |= m->lod_valid && moved(metrics[c], m->lod_cascade_metrics[c]);
    // Small drifts keep the last tangents and metrics so that they never change a choice.
    const f32* use = p.force ? now : m->lod_tangents;
    p.half_tangent = use[0];
    p.switch_tangent = use[1];
    p.cull_tangent = use[2];
    p.fade = fade;
    p.cascades = cascades;
    memcpy(p.cascade_metrics, p.force ? metrics : m->lod_cascade_metrics, 16);
    memcpy(p.origin, cam->lod_origin, 12);
    m->lod_travel = p.travel;
    // An origin that is not finite is stored too, so the following frame also measures no step and
    // forces a pass.
    memcpy(m->lod_origin, cam->lod_origin, 12);
    // Stores the tangents in use, not the measured ones, so slow drift adds up against a fixed
    // base. From 0.500 in steps of 0.002, the pass is forced at 0.506.
    memcpy(m->lod_tangents, use, 12);
    memcpy(m->lod_cascade_metrics, p.cascade_metrics, 16);
    m->lod_cascades = cascades;
    m->lod_layers = r->view_mask;
    m->lod_fade = fade;
    m->lod_valid = 1;
    *out = p;
    return out;
}

// ---- One instance ----

static void row_set_drawn(RendererState* r, RendererLodRow* row, bool drawn) {
    for (u32 i = 0; i < row->mesh_count; i++) {
        for (u32 k = 0; k < row->meshes[i].count; k++) {
            RendererSubmeshInstance* s = renderer_get_submesh_instance(r, row->meshes[i].handles[k]);
            if (!s) continue;
            // The other flag bits are preserved.
            s->flags = drawn ? (u8)(s->flags | INSTANCE_FLAG_VISIBLE) : (u8)(s->flags & ~INSTANCE_FLAG_VISIBLE);
        }
    }
}

bool renderer_instance_bounds_visible(const RendererState* r, const RendererModelInstance* inst,
                                      const FrustumSet* cascades, const f32 bounds[6]) {
    const RendererFrameLists* f = r->frame_lists;
    // Before any frame lists exist nothing can be ruled out, so the answer is visible.
    if (!f) return true;
    if (frustum_set_test_aabb(&f->views, bounds)) return true;
    // Cascades count only for shadow casters, and only when a cascade set is given.
    return inst->cast_shadows && cascades && frustum_set_test_aabb(cascades, bounds);
}

// Queues an owned, CPU-written palette's range of this frame's half for upload: on the lane's
// list when preparation runs the selection, else at once.
static void queue_palette(RendererState* r, const RendererModelInstance* inst, RendererLaneState* lane) {
    // A borrowed palette belongs to another instance, and a gpu_animated one is not written by the
    // CPU, so neither is uploaded from here.
    if (inst->palette_offset == RENDERER_NO_PALETTE || inst->palette_borrowed || inst->gpu_animated) return;
    u32 first = renderer_transform_base(r) + inst->palette_offset, count = inst->palette_bones + inst->extra_bones;
    if (!count) return;
    if (!lane) {
        gpu_stream_buffer_mark_dirty(&r->model_instances->bones, first, count);
        return;
    }
    // Entries are pairs of first bone and bone count, so room for two is reserved before both are
    // written. Each lane appends to its own list and needs no lock.
    u32* items = renderer_lane_list_reserve(&lane->palette_dirty, &lane->allocator, lane->palette_dirty.count + 2);
    items[lane->palette_dirty.count++] = first;
    items[lane->palette_dirty.count++] = count;
}

// Returns the slot's next threshold: the travel past which it must be looked at again, or a
// special mark for a dead slot, nothing to choose, or look again next frame. Bounds come first,
// then the row pick, the cascade masks, and last the pending move and bones. A null lane means
// uploads are marked at once.
f64 model_instance_lod_select(RendererState* r, u32 slot, const RendererLodView* p, RendererLaneState* lane) {
    RendererModelInstances* m = r->model_instances;
    const HandleSlot* hs = &m->records.slots[slot];
    // The handle has the generation in its upper 32 bits and the slot below: generation 3, slot 5
    // is 0x300000005.
    u64 h = (u64)hs->generation << 32 | slot;
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    if (!inst) return RENDERER_LOD_THRESHOLD_DEAD;
    // The pending move and bounds marks are left set on this path, so the change is still applied
    // once the instance is shown and selected again.
    if (!inst->visible && !(inst->shadow_when_hidden && inst->cast_shadows)) {
        if (inst->shadow_masks_applied) renderer_lod_group_apply_masks(r, h);
        return RENDERER_LOD_SINGLE_MARK;
    }
    // New bones change the box, and the pick and visibility tests below read it, so it is
    // refreshed before them.
    if (inst->bounds_dirty && inst->palette_offset != RENDERER_NO_PALETTE) {
        renderer_transform_bounds(&inst->transform, inst->local_bounds, inst->bounds);
    }
    // Outside the renderer's layers nothing is chosen (a changed layer mask forces the next
    // selection); a move still reaches the drawn row, so the instance stands in place when its
    // layer shows again.
    if (!(inst->view_mask & r->view_mask)) {
        if (inst->shadow_masks_applied) renderer_lod_group_apply_masks(r, h);
        if (inst->transform_changed) {
            if (inst->current_lod < inst->lod_count)
                renderer_lod_row_update_instances(r, inst, &inst->lods[inst->current_lod]);
            inst->transform_changed = 0;
            memcpy(inst->prepared_bounds, inst->bounds, sizeof inst->bounds);
        }
        return RENDERER_LOD_SINGLE_MARK;
    }
    // Remembers that the new row already took the current transform, so it is not updated twice,
    // and that the wait for visibility further down must not apply.
    bool switched = false;
    f64 next = RENDERER_LOD_SINGLE_MARK;
    // One row without a cull coverage leaves nothing to choose, whatever the distance.
    if (inst->lod_count >= 2 || inst->cull_coverage > 0.0f) {
        const f32* b = inst->bounds;
        f32 c[3], e[3];
        for (u32 a = 0; a < 3; a++) {
            c[a] = 0.5f * (b[a] + b[3 + a]);
            e[a] = b[3 + a] - b[a];
        }
        f32 radius = 0.5f * sqrtf(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
        f32 dx = c[0] - p->origin[0], dy = c[1] - p->origin[1], dz = c[2] - p->origin[2];
        f32 d = sqrtf(dx * dx + dy * dy + dz * dz);
        d = d > 1e-4f ? d : 1e-4f;
        f32 st = inst->ignore_lod_scale ? p->half_tangent : p->switch_tangent;
        f32 ct = inst->ignore_lod_scale ? p->half_tangent : p->cull_tangent;
        // The coverages lie inside the row records, so they are read as floats spaced one record
        // apart, starting at row 0.
        const u32 stride = (u32)(sizeof(RendererLodRow) / sizeof(f32));
        const f32* switches = &inst->lods[0].switch_coverage;
        // The pick may equal lod_count, meaning no row. With radius 2, distance 20 and st 0.5 the
        // switch coverage is 0.2; a ct of 0.25 makes the cull coverage 0.4.
        u32 pick = renderer_lod_pick(switches, stride, inst->lod_count, inst->cull_coverage, inst->current_lod,
                                     radius / (st * d), radius / (ct * d));
        if (pick != inst->current_lod) {
            switched = true;
            if (inst->current_lod < inst->lod_count) row_set_drawn(r, &inst->lods[inst->current_lod], false);
            // A row that was not shown may hold an old placement: it takes the current one first.
            if (pick < inst->lod_count) renderer_lod_row_update_instances(r, inst, &inst->lods[pick]);
            // For a hidden shadow caster the row becomes current but its visible flag stays off.
            if (pick < inst->lod_count && inst->visible) row_set_drawn(r, &inst->lods[pick], true);
            if (pick < inst->lod_count && inst->palette_offset != RENDERER_NO_PALETTE)
                renderer_lod_row_update_bounds(r, inst, &inst->lods[pick]);
            inst->current_lod = pick;
            // A hidden caster's shadow-only row moves with the pick.
            if (!inst->visible && !inst->shadow_masks_applied) renderer_lod_group_apply_masks(r, h);
        }
        // Each cascade picks its own row from its texel density, so distant cascades cast coarser
        // rows than the view draws (those rows are drawn into shadows only).
        if (inst->lod_count >= 2 && inst->current_lod < inst->lod_count && inst->cast_shadows) {
            // A row that starts casting takes the current placement.
            if (renderer_lod_rows_cascade_masks(r, h, p->cascade_metrics, p->cascades, radius * p->half_tangent / st)) {
                renderer_lod_rows_update_shadow_rows(r, inst, false);
                renderer_lod_rows_update_shadow_rows(r, inst, true);
            }
        } else if (inst->shadow_masks_applied)
            renderer_lod_group_apply_masks(r, h);
        // The slack is relative to now and the threshold is absolute: with travel 100 and slack 7,
        // the slot is looked at again once travel exceeds 107.
        next = renderer_lod_slack(switches, stride, inst->lod_count, inst->cull_coverage, pick, d, radius / st,
                                  radius / ct) +
               p->travel;
    }
    // A moved instance nothing can see waits, marks kept, until it comes into a view or a
    // cascade: its bones are not uploaded and its previous bounds stay as they were.
    if (!inst->transform_changed && !inst->bounds_dirty) {
        memcpy(inst->prepared_bounds, inst->bounds, sizeof inst->bounds);
        return next;
    }
    const FrustumSet* cascades = r->frame_lists ? &r->frame_lists->cascades : nullptr;
    // The previous bounds are tested as well, because an instance that just left the view would
    // otherwise stay drawn at its old place. Returning the force mark repeats this test each frame
    // until it passes.
    if (!switched && !renderer_instance_bounds_visible(r, inst, cascades, inst->bounds) &&
        !renderer_instance_bounds_visible(r, inst, cascades, inst->prepared_bounds))
        return RENDERER_LOD_THRESHOLD_FORCE;
    RendererLodRow* current = inst->current_lod < inst->lod_count ? &inst->lods[inst->current_lod] : nullptr;
    if (inst->transform_changed) {
        if (current && !switched) renderer_lod_row_update_instances(r, inst, current);
        // Shadow-only rows need the move even when no row is current, and even after a switch,
        // which updated only the picked row.
        renderer_lod_rows_update_shadow_rows(r, inst, false);
    }
    if (inst->transform_changed || inst->bounds_dirty) {
        // Skinned submesh instances are culled by the bounds the bones give the instance.
        if (current) renderer_lod_row_update_bounds(r, inst, current);
        renderer_lod_rows_update_shadow_rows(r, inst, true);
    }
    // Palettes are queued only when the bounds mark is set; a plain move changes no bones.
    if (inst->bounds_dirty) queue_palette(r, inst, lane);
    // The marks are cleared only after the rows and the upload have taken the change; the earlier
    // wait returns with them still set.
    inst->transform_changed = 0;
    inst->bounds_dirty = 0;
    memcpy(inst->prepared_bounds, inst->bounds, sizeof inst->bounds);
    return next;
}

// The slots are divided among the lanes, so each threshold and instance is written by one lane
// only, without locks.
void renderer_model_instances_lod_lane(RendererState* r, const RendererLodView* p) {
    RendererModelInstances* m = r->model_instances;
    if (!m) return;
    RendererLaneState* lane = &r->frame_lists->lanes[tctx_current()->lane];
    u64 range = LANE_RANGE(m->records.slot_count);
    for (u32 slot = range_begin(range); slot < range_end(range); slot++) {
        f64 mark = m->thresholds[slot];
        // Dead slots are skipped even in a forced pass, so a reused slot is not selected until its
        // threshold is set again.
        if (mark >= RENDERER_LOD_THRESHOLD_DEAD) continue;
        if (p->force || mark < p->travel) m->thresholds[slot] = model_instance_lod_select(r, slot, p, lane);
    }
}

// Writes the mask to the submesh instances and to the row record together, so the two agree. An
// index past the last row does nothing.
void renderer_lod_row_set_mask(RendererState* r, u64 h, u32 row, u8 mask) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    if (!inst || row >= inst->lod_count) return;
    RendererLodRow* lod = &inst->lods[row];
    for (u32 i = 0; i < lod->mesh_count; i++) {
        for (u32 k = 0; k < lod->meshes[i].count; k++) {
            RendererSubmeshInstance* s = renderer_get_submesh_instance(r, lod->meshes[i].handles[k]);
            if (s && s->shadow_mask != mask) s->shadow_mask = mask;
        }
    }
    lod->mask = mask;
}

void renderer_lod_row_set_drawn(RendererState* r, u64 h, u32 row, u32 on) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    if (!inst || row >= inst->lod_count) return;
    // The instance's own visibility wins: turning a row on while the instance is hidden clears the
    // flag. current_lod is left as it is.
    row_set_drawn(r, &inst->lods[row], on && inst->visible);
}
