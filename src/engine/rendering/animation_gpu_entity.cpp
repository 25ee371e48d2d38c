// animation_gpu_entity.cpp: bindings of clips to rigs (joint maps, morph tables, per-joint motion
// bounds), the entity table, entity bounds, the lock-free dirty queue and the update records it
// turns into.
#include <math.h>
#include <string.h>

#include <atomic>

#include "engine/animation/animation.h"
#include "engine/animation/animation_math.h"
#include "engine/assets/animation_blob.h"
#include "engine/rendering/animation_gpu.h"
#include "engine/rendering/internal/animation_gpu_internal.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// ---- Bindings ----

GpuAnimBindingRecord* gpu_anim_binding_get(const GpuAnimSystem* s, GpuAnimBinding binding) {
    return (GpuAnimBindingRecord*)handle_array_get(s->bindings.slots, s->bindings.items, binding,
                                                   s->bindings.slot_count, sizeof(GpuAnimBindingRecord));
}

f32 gpu_anim_binding_length(const GpuAnimSystem* s, GpuAnimBinding binding) {
    const GpuAnimBindingRecord* b = gpu_anim_binding_get(s, binding);
    return b ? b->clip_length : 0.0f;
}

// How far each clip joint can move: the length of its translation bound and its scale bound, from
// the track classes, constants and the widest segment sub-range of each animated component.
static void gpu_anim_clip_joint_bounds(const AnimationBlobAsset* clip, f32* offset, f32* scale) {
    AnimationClipView v = animation_clip_view(clip);
    u32 J = clip->joint_count, M = clip->animated_comp_count, P = clip->segment_count;
    // Running cursors over the whole clip: constants and animated components are packed in joint,
    // track, component order, and a default track takes from neither. The loops below must
    // therefore visit every component, even those whose bound is not used.
    u32 constant = 0, comp = 0;
    for (u32 j = 0; j < J; j++) {
        f32 bound[7] = {};
        u32 at = 0;
        for (u32 t = 3 * j; t < 3 * j + 3; t++) {
            u32 cls = v.track_class[t] & 0x0Fu, comps = animation_track_components(t, J);
            for (u32 c = 0; c < comps; c++, at++) {
                if (cls == ANIM_TRACK_DEFAULT) continue;
                if (cls == ANIM_TRACK_CONSTANT) {
                    bound[at] = fabsf(v.constants[constant++]);
                    continue;
                }
                // The sub-range starts as the whole clip range, so a segment can only widen it,
                // when its two bytes add up to more than 255: 200 and 80 give hi = 280 / 255,
                // about 1.1.
                f32 lo = 0.0f, hi = 1.0f;
                for (u32 g = 0; g < P; g++) {
                    // Segments lie one after another with two bytes per animated component: with M
                    // = 10, component 3 of segment 2 is at byte 2 * (2 * 10 + 3) = 46.
                    const u8* r = v.segment_ranges + 2 * ((u64)g * M + comp);
                    lo = fminf(lo, (f32)r[0] / 255.0f);
                    hi = fmaxf(hi, (f32)(r[0] + r[1]) / 255.0f);
                }
                f32 min = v.clip_ranges[2 * comp], extent = v.clip_ranges[2 * comp + 1];
                // The value is linear in the range, so its largest magnitude is at one of the
                // ends: min = -3 and extent = 5 over the range 0 to 1 give max(3, 2) = 3.
                bound[at] = fmaxf(fabsf(min + lo * extent), fabsf(min + hi * extent));
                comp++;
            }
        }
        offset[j] = sqrtf(bound[0] * bound[0] + bound[1] * bound[1] + bound[2] * bound[2]);
        scale[j] = (v.track_class[3 * j + 2] & 0x0Fu) == ANIM_TRACK_DEFAULT ? 1.0f : bound[6];
    }
}

static void gpu_anim_write_binding_words(const GpuAnimBindingRecord* b, const GpuAnimClipRecord* clip, u32 n, u32 M,
                                         const AnimationRemap* remap, u32 bound_curves, u32* w) {
    const i32* joint_map = remap ? remap->joint_map : nullptr;
    const i32* curve_map = remap ? remap->curve_map : nullptr;
    // The block is a header of three words, then n joint words if there is a joint map, then M + 1
    // start positions and the curve indices if any curve is bound. gpu_anim_bind computes
    // words_count from the same parts, so the two must change together.
    u32 at = 3;
    w[0] = clip->words_offset;
    w[1] = joint_map ? b->words_offset + at : GPU_ANIM_NONE;
    if (joint_map) {
        for (u32 i = 0; i < n; i++) {
            i32 c = joint_map[i];
            // A joint the clip does not have becomes -1, which is all bits set as u32.
            w[at + i] = (u32)(c >= 0 && (u32)c < clip->joint_count ? c : -1);
        }
        at += n;
    }
    w[2] = bound_curves ? b->words_offset + at : GPU_ANIM_NONE;
    if (!bound_curves) return;
    // Start positions by counting per target then prefix-summing; indices placed in curve order.
    u32* starts = w + at;
    // With M = 2 and curve_map {1, -1, 0, 1} the result is starts {0, 1, 3} and curves {2, 0, 3}:
    // target t owns the curves from starts[t] up to starts[t + 1], and the unbound curve 1 appears
    // nowhere.
    u32* curves = starts + M + 1;
    memset(starts, 0, 4ull * (M + 1));
    for (u32 c = 0; c < remap->curve_count; c++)
        if (curve_map[c] >= 0 && (u32)curve_map[c] < M) starts[curve_map[c] + 1]++;
    for (u32 t = 0; t < M; t++) starts[t + 1] += starts[t];
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    // Placing the curves moves the positions forward, so it works on a copy and starts keeps the
    // values the words must hold.
    u32* next = (u32*)scope.allocator.alloc(scope.allocator.user, 4ull * (M + 1), 16, 1);
    memcpy(next, starts, 4ull * M);
    for (u32 c = 0; c < remap->curve_count; c++)
        if (curve_map[c] >= 0 && (u32)curve_map[c] < M) curves[next[curve_map[c]]++] = c;
    temp_alloc_scope_end(&scope);
}

// The result is 0 when anything is refused, and the binding counts of rig and clip rise only once
// no check is left. The assets serve to derive the joint map, the curves and the bounds during the
// call; the record keeps no pointer to them.
GpuAnimBinding gpu_anim_bind(GpuAnimSystem* s, const ModelBlobAsset* model, GpuAnimRig rig,
                             const AnimationBlobAsset* clip_asset, GpuAnimClip clip) {
    GpuAnimRigRecord* r = gpu_anim_rig_get(s, rig);
    GpuAnimClipRecord* c = gpu_anim_clip_get(s, clip);
    if (!r || !c || !model || !clip_asset) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_bind: invalid rig, clip or asset");
        return 0;
    }
    // The sizes first: only a blob as long as the registered one is hashed.
    if (gpu_anim_model_joint_count(model) != r->joint_count || clip_asset->joint_count != c->joint_count ||
        clip_asset->header.asset_size != c->asset_size || gpu_anim_clip_hash(clip_asset) != c->asset_hash) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_bind: the assets are not the ones the rig and clip were registered from");
        return 0;
    }
    // Asked before anything is allocated, so that a full table leaves nothing to undo.
    if (!handle_array_has_room(&s->bindings)) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_bind: % bindings, raise GpuAnimDesc.max_bindings", s->max_bindings);
        return 0;
    }
    AnimationRemap* remap = animation_remap_create(&s->heap_allocator, clip_asset, model);
    u32 n = r->joint_count, M = r->morph_target_count, bound_curves = 0;
    if (remap && remap->curve_map)
        for (u32 i = 0; i < remap->curve_count; i++)
            if (remap->curve_map[i] >= 0 && (u32)remap->curve_map[i] < M) bound_curves++;

    GpuAnimBindingRecord b = {};
    b.rig = rig, b.clip = clip, b.clip_length = c->length;
    // For 50 mapped joints, 4 targets and 6 bound curves this is 3 + 50 + (4 + 1 + 6) = 64 words.
    b.words_count = 3 + (remap && remap->joint_map ? n : 0) + (bound_curves ? M + 1 + bound_curves : 0);
    b.words_offset = gpu_anim_words_alloc(s, b.words_count, &b.words_alloc);
    if (b.words_offset == GPU_ANIM_NONE) {
        animation_remap_destroy(&s->heap_allocator, remap);
        return 0;
    }
    gpu_anim_write_binding_words(&b, c, n, M, remap, bound_curves, s->words.data + b.words_offset);

    Allocator* h = &s->heap_allocator;
    b.offset_bound = (f32*)h->alloc(h->user, 4ull * n, 16, 1);
    b.scale_bound = (f32*)h->alloc(h->user, 4ull * n, 16, 1);
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u32 J = c->joint_count;
    f32* clip_offset = (f32*)scope.allocator.alloc(scope.allocator.user, 4ull * J, 16, 1);
    f32* clip_scale = (f32*)scope.allocator.alloc(scope.allocator.user, 4ull * J, 16, 1);
    gpu_anim_clip_joint_bounds(clip_asset, clip_offset, clip_scale);
    for (u32 i = 0; i < n; i++) {
        // Without a joint map rig joint i reads clip joint i. A joint with no counterpart in the
        // clip takes the rig's rest length and scale.
        i32 from = remap && remap->joint_map ? remap->joint_map[i] : (i32)i;
        bool driven = from >= 0 && (u32)from < J;
        b.offset_bound[i] = driven ? clip_offset[from] : r->rest_offset_length[i];
        b.scale_bound[i] = driven ? clip_scale[from] : r->rest_scale[i];
    }
    temp_alloc_scope_end(&scope);

    gpu_anim_words_mark(s, b.words_offset, b.words_count);
    animation_remap_destroy(&s->heap_allocator, remap);
    r->binding_count++, c->binding_count++;
    HandleArray* a = &s->bindings;
    return handle_array_add(a->slots, a->items, a->dense_to_slot, &a->count, &a->slot_count, &a->free_head, a->capacity,
                            &b, sizeof b);
}

// Refused with an error while an entity still plays the binding, because its entries hold the
// handle and the word offset, and the words could be handed out again. Finished fade-outs met on
// the way are removed even then. A stale handle does nothing.
void gpu_anim_unbind(GpuAnimSystem* s, GpuAnimBinding binding) {
    GpuAnimBindingRecord* b = gpu_anim_binding_get(s, binding);
    if (!b) return;
    f32 now = gpu_anim_now_of(s);
    u32 playing = 0;
    for (u32 slot = 0; slot < s->high_water; slot++) {
        if (!s->alive[slot]) continue;
        GpuAnimEntityRecord* e = &s->entities[slot];
        // k moves on only when the entry stays: a removal brings the last entry to k, and that one
        // has not been looked at yet.
        for (u32 k = 0; k < e->entry_count;) {
            GpuAnimBlendEntry* x = &e->entries[k];
            if (x->binding != binding) {
                k++;
                continue;
            }
            // A finished fade-out plays nothing any more: it goes instead of holding the binding.
            if (x->weight_to <= 0.0f && now >= x->fade_start + x->fade_duration) {
                *x = e->entries[--e->entry_count];
                e->entries[e->entry_count] = {};
                gpu_anim_mark_dirty(s, slot, 1, 0);
                continue;
            }
            playing++, k++;
        }
    }
    if (playing) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_unbind: % playing states still use the binding", playing);
        return;
    }
    // b points into the binding table, so the rig, the clip and the allocations are released
    // through it before handle_array_remove takes the record away.
    GpuAnimRigRecord* r = gpu_anim_rig_get(s, b->rig);
    GpuAnimClipRecord* c = gpu_anim_clip_get(s, b->clip);
    if (r) r->binding_count--;
    if (c) c->binding_count--;
    gpu_anim_words_free(s, b->words_alloc);
    s->heap_allocator.free(s->heap_allocator.user, b->offset_bound);
    s->heap_allocator.free(s->heap_allocator.user, b->scale_bound);
    HandleArray* a = &s->bindings;
    handle_array_remove(a->slots, a->items, a->dense_to_slot, &a->count, &a->free_head, a->slot_count,
                        sizeof(GpuAnimBindingRecord), binding);
}

// ---- Dirty queue ----

void gpu_anim_mark_dirty(GpuAnimSystem* s, u32 slot, u32 state, u32 bounds) {
    // The flags say which records to build and the queue says for whom. A slot that is queued
    // already only gains flags, so the queue holds each slot once at most.
    if (state) s->state_dirty[slot] = 1;
    if (bounds) s->bounds_dirty[slot] = 1;
    // Several lanes may mark one entity at once: the fetch-or lets exactly one of them queue it.
    if (std::atomic_ref<i32>(s->queued[slot]).fetch_or(1) != 0) return;
    // fetch_add gives each lane a place of its own, so two entities marked at once do not write
    // the same element.
    i32 at = std::atomic_ref<i32>(s->queue_length).fetch_add(1);
    s->queue[at] = slot;
}

// ---- Entities ----

u32 gpu_anim_entity_slot(const GpuAnimSystem* s, GpuAnimEntity entity) {
    // A handle is the generation in the high 32 bits and the slot in the low 32: generation 3 of
    // slot 7 is 0x300000007. The range test has to come before the array reads, as the slot may be
    // any number.
    u32 slot = (u32)entity;
    if (!entity || slot >= s->max_entities || !s->alive[slot] || s->generations[slot] != (u32)(entity >> 32))
        return GPU_ANIM_NONE;
    return slot;
}

GpuAnimEntityRecord* gpu_anim_entity_get(const GpuAnimSystem* s, GpuAnimEntity entity) {
    u32 slot = gpu_anim_entity_slot(s, entity);
    return slot == GPU_ANIM_NONE ? nullptr : &s->entities[slot];
}

// The box around the armature origin that holds every joint under every clip the entity plays.
static void gpu_anim_compute_bounds(const GpuAnimSystem* s, const GpuAnimEntityRecord* e, f32 out[6]) {
    const GpuAnimRigRecord* r = gpu_anim_rig_get(s, e->rig);
    memset(out, 0, 24);
    if (!r) return;
    const GpuAnimBindingRecord* bound[GPU_ANIM_MAX_ENTRIES];
    u32 bound_count = 0;
    for (u32 k = 0; k < e->entry_count; k++) {
        const GpuAnimBindingRecord* b = gpu_anim_binding_get(s, e->entries[k].binding);
        if (b) bound[bound_count++] = b;
    }
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u32 n = r->joint_count;
    f32* acc_offset = (f32*)scope.allocator.alloc(scope.allocator.user, 4ull * n, 16, 1);
    f32* acc_scale = (f32*)scope.allocator.alloc(scope.allocator.user, 4ull * n, 16, 1);
    f32 reach = 0.0f;
    // joint_order must list a parent before its children, because acc_offset[p] and acc_scale[p]
    // are read as finished values.
    for (u32 i = 0; i < n; i++) {
        u32 j = r->joint_order[i];
        f32 f = r->rest_offset_length[j], g = r->rest_scale[j];
        // The largest value over the rest pose and the clips is taken and the weights are ignored,
        // so the box need not change while a fade runs, only when the set of entries does.
        for (u32 k = 0; k < bound_count; k++)
            f = fmaxf(f, bound[k]->offset_bound[j]), g = fmaxf(g, bound[k]->scale_bound[j]);
        i32 p = r->parents[j];
        f32 sc = p < 0 ? r->armature_scale : acc_scale[p], h = p < 0 ? 0.0f : acc_offset[p];
        // However the joints turn, the distance from the origin is at most the sum of the scaled
        // lengths along the chain: a parent at 2 with scale 1.5 and an offset of 1 put the joint
        // at 2 + 1.5 * 1 = 3.5 or nearer.
        acc_offset[j] = sc * f + h;
        acc_scale[j] = sc * g;
        reach = fmaxf(reach, acc_offset[j] + acc_scale[j] * r->joint_radius[j]);
    }
    for (u32 i = 0; i < r->skin_count; i++) {
        u32 j = r->skin_joints[i];
        reach = fmaxf(reach, acc_offset[j] + acc_scale[j] * r->skin_radius[i]);
    }
    temp_alloc_scope_end(&scope);
    for (u32 k = 0; k < 3; k++)
        out[k] = r->armature_translation[k] - reach, out[3 + k] = r->armature_translation[k] + reach;
}

void gpu_anim_entity_refresh_bounds(GpuAnimSystem* s, u32 slot) {
    if (slot >= s->max_entities || !s->alive[slot]) return;
    GpuAnimEntityRecord* e = &s->entities[slot];
    f32 box[6];
    gpu_anim_compute_bounds(s, e, box);
    // An unchanged box ends here, so replaying the same clips neither calls the renderer nor
    // queues a bounds record.
    if (!memcmp(box, e->bounds_min, 12) && !memcmp(box + 3, e->bounds_max, 12)) return;
    memcpy(e->bounds_min, box, 12), memcpy(e->bounds_max, box + 3, 12);
    gpu_anim_hand_bounds(s, e);
    gpu_anim_mark_dirty(s, slot, 0, 1);
}

void gpu_anim_entity_bounds(const GpuAnimSystem* s, GpuAnimEntity entity, f32 out[6]) {
    const GpuAnimEntityRecord* e = gpu_anim_entity_get(s, entity);
    memset(out, 0, 24);
    if (e) memcpy(out, e->bounds_min, 12), memcpy(out + 3, e->bounds_max, 12);
}

// Per LOD and rig morph target, where in one half of the weights buffer its weight goes.
static bool gpu_anim_build_morph_map(GpuAnimSystem* s, const GpuAnimRigRecord* r, const GpuAnimInstanceView* inst,
                                     u32* offset, u32* alloc) {
    // Word 0 is the LOD count, then each LOD has a row of M words. With M = 10, target 2 of a mesh
    // whose targets begin at 4 is in LOD 1 at word 1 + 10 + 4 + 2 = 17.
    u32 L = inst->lod_count, M = r->morph_target_count;
    *offset = gpu_anim_words_alloc(s, L * M + 1, alloc);
    if (*offset == GPU_ANIM_NONE) return false;
    u32* w = s->words.data + *offset;
    w[0] = L;
    for (u32 l = 0; l < L; l++) {
        for (u32 i = 0; i < r->mesh_count; i++) {
            u32 first = r->mesh_morph_offsets[i], k = r->mesh_morph_offsets[i + 1] - first;
            if (!k) continue;
            const GpuAnimLodMesh* m = i < inst->mesh_count ? &inst->lod_meshes[l * inst->mesh_count + i] : nullptr;
            // Weights are matched by position, so a mesh with another number of targets is left
            // out entirely rather than fed the weights of the wrong ones.
            bool usable = m && m->present && m->blend_shapes && m->target_count == k;
            if (!usable)
                QV_LOG_WARN(GPU_ANIM_TAG,
                            "gpu_anim_entity_create: LOD % mesh % has % morph targets where the base has %; its "
                            "weights stay unset",
                            l, i, m && m->present ? m->target_count : 0u, k);
            for (u32 t = 0; t < k; t++) w[1 + l * M + first + t] = usable ? m->weights_offset + t : GPU_ANIM_NONE;
        }
    }
    gpu_anim_words_mark(s, *offset, L * M + 1);
    return true;
}

GpuAnimEntity gpu_anim_entity_create(GpuAnimSystem* s, const GpuAnimInstanceView* instance,
                                     const GpuAnimEntityDesc* desc) {
    GpuAnimRigRecord* r = desc ? gpu_anim_rig_get(s, desc->rig) : nullptr;
    if (!r || !instance || !instance->live) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_entity_create: invalid rig or renderer instance");
        return 0;
    }
    u32 palette = instance->has_palette ? instance->palette_size : 0;
    if (!instance->gpu_animated || !instance->has_palette || palette < r->palette_size) {
        QV_LOG_ERROR(GPU_ANIM_TAG,
                     "gpu_anim_entity_create: the instance needs RendererModelInstanceDesc.gpu_animated and a palette "
                     "of % (it has %)",
                     r->palette_size, palette);
        return 0;
    }
    // A view without a renderer passes; the first one that names a renderer ties the system to it
    // below, and instances of another are refused from then on.
    if (instance->renderer && s->renderer && s->renderer != instance->renderer) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_entity_create: the system already serves another renderer");
        return 0;
    }
    if (!s->free_count) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_entity_create: % entities, raise GpuAnimDesc.max_entities",
                     s->max_entities);
        return 0;
    }
    // The morph map is the one step that can fail after the checks: it comes first, so that a
    // refusal leaves the table as it was.
    u32 morph_offset = GPU_ANIM_NONE, morph_alloc = 0;
    if (r->morph_target_count && !gpu_anim_build_morph_map(s, r, instance, &morph_offset, &morph_alloc)) return 0;

    if (instance->renderer) s->renderer = instance->renderer;  // the system serves this renderer now
    u32 slot = s->free_slots[--s->free_count];
    if (slot + 1 > s->high_water) s->high_water = slot + 1;
    s->alive[slot] = 1;
    s->live_count++;
    GpuAnimEntityRecord* e = &s->entities[slot];
    *e = {};
    e->rig = desc->rig, e->instance = desc->instance, e->palette_offset = instance->palette_offset;
    e->morph_map_offset = morph_offset, e->morph_map_alloc = morph_alloc;
    e->transform = desc->transform;
    // fresh goes to the GPU with the first bounds record, after which gpu_anim_build_updates
    // clears it.
    e->visible = 1, e->fresh = 1;
    if (morph_offset != GPU_ANIM_NONE) s->morph_entity_count++;
    r->entity_count++;
    s->rig_entity_counts[handle_slot(desc->rig)]++;
    s->rig_table_dirty = 1;
    f32 box[6];
    // Not left to gpu_anim_entity_refresh_bounds, which would return early for a box equal to the
    // zeros of a new record and hand nothing to the renderer.
    gpu_anim_compute_bounds(s, e, box);
    memcpy(e->bounds_min, box, 12), memcpy(e->bounds_max, box + 3, 12);
    gpu_anim_hand_transform(s, e);
    gpu_anim_hand_bounds(s, e);
    gpu_anim_mark_dirty(s, slot, 1, 1);
    return (u64)s->generations[slot] << 32 | slot;
}

void gpu_anim_entity_destroy(GpuAnimSystem* s, GpuAnimEntity entity) {
    u32 slot = gpu_anim_entity_slot(s, entity);
    if (slot == GPU_ANIM_NONE) return;
    GpuAnimEntityRecord* e = &s->entities[slot];
    GpuAnimRigRecord* r = gpu_anim_rig_get(s, e->rig);
    if (r) r->entity_count--;
    s->rig_entity_counts[handle_slot(e->rig)]--;
    s->rig_table_dirty = 1;
    s->alive[slot] = 0;
    // The raised generation makes old handles to the slot stale. 0 is passed over so that no
    // handle of slot 0 becomes the null handle, and 0xFFFFFFFE + 1 goes to 1 in the same way.
    u32 g = s->generations[slot] + 1;
    s->generations[slot] = g == 0xFFFFFFFFu || g == 0 ? 1 : g;
    s->free_slots[s->free_count++] = slot;
    s->live_count--;
    if (e->morph_map_offset != GPU_ANIM_NONE) {
        gpu_anim_words_free(s, e->morph_map_alloc);
        e->morph_map_offset = GPU_ANIM_NONE;
        s->morph_entity_count--;
    }
    // The GPU learns that the slot is empty from one more bounds record.
    s->state_dirty[slot] = 0;
    gpu_anim_mark_dirty(s, slot, 0, 1);
}

void gpu_anim_entity_set_transform(GpuAnimSystem* s, GpuAnimEntity entity, const GpuAnimTransform* transform) {
    u32 slot = gpu_anim_entity_slot(s, entity);
    // The slot test stands first because GPU_ANIM_NONE must not index the table. An equal
    // transform, compared byte by byte, causes no upload.
    if (slot == GPU_ANIM_NONE || !memcmp(&s->entities[slot].transform, transform, sizeof *transform)) return;
    s->entities[slot].transform = *transform;
    gpu_anim_hand_transform(s, &s->entities[slot]);
    gpu_anim_mark_dirty(s, slot, 0, 1);
}

void gpu_anim_entity_set_visible(GpuAnimSystem* s, GpuAnimEntity entity, u32 visible) {
    u32 slot = gpu_anim_entity_slot(s, entity);
    u32 flag = visible ? 1 : 0;
    if (slot == GPU_ANIM_NONE || s->entities[slot].visible == flag) return;
    s->entities[slot].visible = flag;
    gpu_anim_hand_visible(s, &s->entities[slot]);
    gpu_anim_mark_dirty(s, slot, 0, 1);
}

// ---- Update records ----

static u32 gpu_anim_bits(f32 v) {
    u32 b;
    memcpy(&b, &v, 4);
    return b;
}

// Four header words, then eight per entry: entry 2 starts at word 4 + 8 * 2 = 20. The entries go
// out as the parameters of the linear time and fade, not as present values, which is why passing
// time alone needs no new record until the clock base moves.
static void gpu_anim_state_words(const GpuAnimSystem* s, const GpuAnimEntityRecord* e, u32* w) {
    memset(w, 0, 4 * GPU_ANIM_STATE_WORDS);
    const GpuAnimRigRecord* r = gpu_anim_rig_get(s, e->rig);
    w[0] = e->entry_count, w[1] = e->palette_offset, w[2] = r ? r->words_offset : 0, w[3] = e->morph_map_offset;
    for (u32 k = 0; k < e->entry_count; k++) {
        const GpuAnimBlendEntry* x = &e->entries[k];
        u32* o = w + 4 + 8 * k;
        o[0] = x->binding_words, o[1] = gpu_anim_bits(x->time_offset), o[2] = gpu_anim_bits(x->speed);
        o[3] = x->loop ? 1 : 0, o[4] = gpu_anim_bits(x->weight_from), o[5] = gpu_anim_bits(x->weight_to);
        o[6] = gpu_anim_bits(x->fade_start), o[7] = gpu_anim_bits(x->fade_duration);
    }
}

// The world box: the local box through the transform, per axis the sum of the smaller (larger)
// of each column's two products.
static void gpu_anim_cull_words(const GpuAnimSystem* s, u32 slot, u32* w) {
    // Words 0 to 5 hold the world box, word 6 the rig's slot and word 7 the flags. A dead slot is
    // told by GPU_ANIM_NONE in word 6, the value gpu_anim_gpu_create fills in at the start.
    memset(w, 0, 4 * GPU_ANIM_CULL_WORDS);
    if (!s->alive[slot]) {
        w[6] = GPU_ANIM_NONE;
        return;
    }
    const GpuAnimEntityRecord* e = &s->entities[slot];
    f32 m[16];
    animation_mat4_compose(e->transform.position, e->transform.rotation, e->transform.scale, m);
    for (u32 k = 0; k < 3; k++) {
        f32 lo = e->transform.position[k], hi = lo;
        for (u32 j = 0; j < 3; j++) {
            f32 a = m[4 * j + k] * e->bounds_min[j], b = m[4 * j + k] * e->bounds_max[j];
            // A negative factor swaps the ends, hence the min and max: a factor of -2 on a box
            // from -1 to 3 gives 2 and -6, so lo takes -6 and hi takes 2.
            lo += fminf(a, b), hi += fmaxf(a, b);
        }
        w[k] = gpu_anim_bits(lo), w[3 + k] = gpu_anim_bits(hi);
    }
    w[6] = handle_slot(e->rig);
    w[7] = (e->visible ? 1u : 0u) | (e->fresh ? 2u : 0u);
}

// The stream holds all state records, then all bounds records, each led by its slot, and the two
// counts tell where one kind ends. It must not overlap with marking: a slot queued after length is
// read would be lost when the queue is emptied below.
u32 gpu_anim_build_updates(GpuAnimSystem* s, u32* stream, u32* state_count, u32* bounds_count) {
    u32 length = (u32)std::atomic_ref<i32>(s->queue_length).load(std::memory_order_acquire);
    u32 at = 0, states = 0, bounds = 0;
    for (u32 q = 0; q < length; q++) {
        u32 slot = s->queue[q];
        if (!s->alive[slot] || !s->state_dirty[slot]) continue;
        stream[at] = slot;
        gpu_anim_state_words(s, &s->entities[slot], stream + at + 1);
        at += 1 + GPU_ANIM_STATE_WORDS, states++;
    }
    for (u32 q = 0; q < length; q++) {
        u32 slot = s->queue[q];
        // Dead slots pass here, unlike in the loop above: their record tells the GPU that the slot
        // is empty.
        if (!s->bounds_dirty[slot]) continue;
        stream[at] = slot;
        gpu_anim_cull_words(s, slot, stream + at + 1);
        // Cleared only after the record was written, so the flag is sent once.
        if (s->alive[slot]) s->entities[slot].fresh = 0;
        at += 1 + GPU_ANIM_CULL_WORDS, bounds++;
    }
    // Reset once both kinds are written; clearing queued lets the next mark queue the slot again.
    for (u32 q = 0; q < length; q++) {
        u32 slot = s->queue[q];
        s->state_dirty[slot] = 0, s->bounds_dirty[slot] = 0;
        std::atomic_ref<i32>(s->queued[slot]).store(0, std::memory_order_relaxed);
    }
    std::atomic_ref<i32>(s->queue_length).store(0, std::memory_order_release);
    *state_count = states, *bounds_count = bounds;
    return at;
}
