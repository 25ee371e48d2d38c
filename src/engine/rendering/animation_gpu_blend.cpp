// animation_gpu_blend.cpp: the clip entries of GPU-animated entities (whole blends and cross-faded
// plays), their queries, and the system clock with its rebase. An entry's clip time and weight are
// linear in the clock, so the CPU never advances them: it only rewrites them when the clock's base
// moves.
#include <math.h>

#include "engine/rendering/animation_gpu.h"
#include "engine/rendering/internal/animation_gpu_internal.h"
#include "os/os_log.h"

static f32 gpu_anim_lerp(f32 a, f32 b, f32 t) {
    return (1.0f - t) * a + t * b;
}

// u is the share of the fade that is done, clamped, so the weight holds weight_from before
// fade_start and weight_to after the end. A fade from 0.2 to 1 that starts at 10 and lasts 0.5 has
// weight 0.6 at now = 10.25.
f32 gpu_anim_entry_weight_at(const GpuAnimBlendEntry* e, f32 now) {
    f32 u;
    if (e->fade_duration > 0.0f) {
        u = (now - e->fade_start) / e->fade_duration;
        u = u < 0.0f ? 0.0f : (u > 1.0f ? 1.0f : u);
    } else {
        u = now >= e->fade_start ? 1.0f : 0.0f;
    }
    return gpu_anim_lerp(e->weight_from, e->weight_to, u);
}

// floorf wraps downwards as well, so a looped clip played backwards wraps too: t = -0.25 with L =
// 2 gives 1.75. A clip that does not loop holds its first or last pose.
f32 gpu_anim_entry_time_at(const GpuAnimBlendEntry* e, f32 clip_length, f32 now) {
    f32 L = clip_length;
    // The negated test also catches a NaN length; a dead binding has length 0 and ends here.
    if (!(L > 0.0f)) return 0.0f;
    f32 t = now * e->speed + e->time_offset;
    if (e->loop) t = t - floorf(t / L) * L;
    return t < 0.0f ? 0.0f : (t > L ? L : t);
}

// A fresh entry for the binding when it is live and made for the entity's rig.
static bool gpu_anim_binding_check(const GpuAnimSystem* s, const GpuAnimEntityRecord* e, GpuAnimBinding binding,
                                   GpuAnimBlendEntry* out) {
    const GpuAnimBindingRecord* b = gpu_anim_binding_get(s, binding);
    if (!b || b->rig != e->rig) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim: the binding is invalid or made for another rig");
        return false;
    }
    *out = {};
    // The word offset is copied in so that building the state record needs no lookup of the
    // binding.
    out->binding = binding, out->binding_words = b->words_offset;
    return true;
}

// A speed of 0 reads as "not given", so it does not pause a clip; a negative speed passes and
// plays backwards.
static f32 gpu_anim_request_speed(f32 speed) {
    return speed == 0.0f || isnan(speed) ? 1.0f : speed;
}

// The unclaimed old entry of highest weight now, among those the filter accepts (the first on a
// tie); GPU_ANIM_NONE when there is none.
static u32 gpu_anim_strongest(const GpuAnimEntityRecord* e, const u8* claimed, f32 now, GpuAnimBinding only,
                              bool positive_only) {
    u32 best = GPU_ANIM_NONE;
    f32 best_weight = 0.0f;
    for (u32 k = 0; k < e->entry_count; k++) {
        if (claimed[k] || (only && e->entries[k].binding != only)) continue;
        f32 w = gpu_anim_entry_weight_at(&e->entries[k], now);
        if (positive_only && !(w > 0.0f)) continue;
        if (best == GPU_ANIM_NONE || w > best_weight) best = k, best_weight = w;
    }
    return best;
}

// Old entries nobody claimed fade out behind the new ones (as room allows) or, without a fade,
// stop at once.
static void gpu_anim_commit(GpuAnimSystem* s, u32 slot, GpuAnimBlendEntry* entries, u32 count, u8* claimed, f32 fade,
                            f32 now) {
    GpuAnimEntityRecord* e = &s->entities[slot];
    // Each round claims one more entry or leaves the loop. The strongest go first, so when room
    // runs out it is the weakest that are cut off.
    while (fade > 0.0f && count < GPU_ANIM_MAX_ENTRIES) {
        u32 k = gpu_anim_strongest(e, claimed, now, 0, true);
        if (k == GPU_ANIM_NONE) break;
        GpuAnimBlendEntry out = e->entries[k];
        // The fade-out starts from the weight of this moment: an entry caught halfway from 0 to 1
        // goes from 0.5 to 0 without a jump. Time, speed and loop are copied, so the clip runs on
        // meanwhile.
        out.weight_from = gpu_anim_entry_weight_at(&e->entries[k], now);
        out.weight_to = 0.0f, out.fade_start = now, out.fade_duration = fade;
        entries[count++] = out;
        claimed[k] = 1;
    }
    for (u32 k = 0; k < GPU_ANIM_MAX_ENTRIES; k++) e->entries[k] = k < count ? entries[k] : GpuAnimBlendEntry{};
    e->entry_count = count;
    gpu_anim_mark_dirty(s, slot, 1, 0);
    gpu_anim_entity_refresh_bounds(s, slot);
}

// Everything is built in `next` and reaches the entity only through gpu_anim_commit, so a refused
// count or binding leaves the blend as it was. With count 0 all that plays fades out or, without a
// fade, stops.
void gpu_anim_set_blend(GpuAnimSystem* s, GpuAnimEntity entity, const GpuAnimBlendDesc* entries, u32 count, f32 fade) {
    u32 slot = gpu_anim_entity_slot(s, entity);
    if (slot == GPU_ANIM_NONE) return;
    if (count > GPU_ANIM_MAX_ENTRIES) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_set_blend: % entries, at most %", count, GPU_ANIM_MAX_ENTRIES);
        return;
    }
    const GpuAnimEntityRecord* e = &s->entities[slot];
    f32 now = gpu_anim_now_of(s);
    GpuAnimBlendEntry next[GPU_ANIM_MAX_ENTRIES];
    u8 claimed[GPU_ANIM_MAX_ENTRIES] = {};
    for (u32 i = 0; i < count; i++) {
        const GpuAnimBlendDesc* d = &entries[i];
        GpuAnimBlendEntry* x = &next[i];
        if (!gpu_anim_binding_check(s, e, d->binding, x)) return;
        f32 speed = gpu_anim_request_speed(d->speed), target = d->weight > 0.0f ? d->weight : 0.0f;
        x->speed = speed, x->loop = d->loop ? 1 : 0;
        // Re-requesting a playing clip continues it where it is, whatever time is asked.
        u32 k = gpu_anim_strongest(e, claimed, now, d->binding, false);
        if (k != GPU_ANIM_NONE) {
            // Claimed at once, so that a second request for the same binding takes another old
            // entry and the commit does not fade this one out.
            claimed[k] = 1;
            f32 length = gpu_anim_binding_length(s, d->binding);
            // The offset is solved so that the new speed passes through the present clip time. At
            // time 1.5 and now = 10 a speed of 2 needs offset -18.5, and at now = 10.1 the clip
            // stands at 1.7.
            x->time_offset = gpu_anim_entry_time_at(&e->entries[k], length, now) - speed * now;
        } else {
            x->time_offset = d->time - speed * now;
        }
        if (fade > 0.0f) {
            x->weight_from = k != GPU_ANIM_NONE ? gpu_anim_entry_weight_at(&e->entries[k], now) : 0.0f;
            x->fade_duration = fade;
        } else {
            x->weight_from = target, x->fade_duration = 0.0f;
        }
        x->weight_to = target, x->fade_start = now;
    }
    gpu_anim_commit(s, slot, next, count, claimed, fade, now);
}

void gpu_anim_play(GpuAnimSystem* s, GpuAnimEntity entity, GpuAnimBinding binding, const GpuAnimPlayDesc* desc) {
    u32 slot = gpu_anim_entity_slot(s, entity);
    if (slot == GPU_ANIM_NONE) return;
    const GpuAnimEntityRecord* e = &s->entities[slot];
    GpuAnimBlendEntry x;
    if (!gpu_anim_binding_check(s, e, binding, &x)) return;
    GpuAnimPlayDesc d = desc ? *desc : GpuAnimPlayDesc{};
    f32 now = gpu_anim_now_of(s), speed = gpu_anim_request_speed(d.speed);
    bool fading = d.fade > 0.0f;
    x.time_offset = d.time - speed * now;
    x.speed = speed, x.loop = d.loop ? 1 : 0;
    // With no entry to fade from, the clip starts at full weight instead of blending in from
    // nothing.
    x.weight_from = fading && e->entry_count ? 0.0f : 1.0f;
    x.weight_to = 1.0f, x.fade_start = now, x.fade_duration = fading ? d.fade : 0.0f;
    // Nothing is claimed, so a playing entry of the same binding fades out like the others while
    // the clip starts again beside it; gpu_anim_set_blend would continue it.
    u8 claimed[GPU_ANIM_MAX_ENTRIES] = {};
    GpuAnimBlendEntry next[GPU_ANIM_MAX_ENTRIES] = {x};
    gpu_anim_commit(s, slot, next, 1, claimed, d.fade, now);
}

// The same clip time at the smaller now after the base moved by `shift`; a finished fade settles.
static void gpu_anim_rebase_entry(const GpuAnimSystem* s, GpuAnimBlendEntry* x, f32 shift, f32 now) {
    // now shrinks by shift, so the offset grows by speed * shift. The branches then trim what
    // cannot change the clip time: whole loop lengths, or the part beyond an end that the clip has
    // already passed.
    f32 o = x->time_offset + x->speed * shift, L = gpu_anim_binding_length(s, x->binding);
    if (x->loop && L > 0.0f)
        x->time_offset = o - floorf(o / L) * L;
    else if (x->speed >= 0.0f && o > L)
        x->time_offset = L;
    else if (x->speed > 0.0f)
        x->time_offset = o;
    else
        x->time_offset = fmaxf(o, 0.0f);
    // Start and now move together, so the fade keeps its progress; the start of a running one may
    // become negative.
    x->fade_start -= shift;
    if (now >= x->fade_start + x->fade_duration)
        x->weight_from = x->weight_to, x->fade_start = 0.0f, x->fade_duration = 0.0f;
}

void gpu_anim_update(GpuAnimSystem* s, f32 dt) {
    s->clock += (f64)dt;
    f64 run = s->clock - s->clock_base;
    if (run < GPU_ANIM_CLOCK_REBASE) return;
    // Whole periods only: after 2.5 periods the base moves by 2 and half a period remains.
    f32 shift = floorf((f32)run / (f32)GPU_ANIM_CLOCK_REBASE) * (f32)GPU_ANIM_CLOCK_REBASE;
    s->clock_base += shift;
    f32 now = gpu_anim_now_of(s);
    for (u32 slot = 0; slot < s->high_water; slot++) {
        if (!s->alive[slot]) continue;
        GpuAnimEntityRecord* e = &s->entities[slot];
        u32 kept = 0;
        for (u32 k = 0; k < e->entry_count; k++) {
            GpuAnimBlendEntry x = e->entries[k];
            gpu_anim_rebase_entry(s, &x, shift, now);
            // A finished fade-out has both weights at 0 by now and is dropped. kept never passes
            // k, so no entry is overwritten before it is read.
            if (x.weight_from > 0.0f || x.weight_to > 0.0f) e->entries[kept++] = x;
        }
        for (u32 k = kept; k < GPU_ANIM_MAX_ENTRIES; k++) e->entries[k] = {};
        e->entry_count = kept;
        // The offsets changed, so each live entity is sent again. The box stays as it was: with
        // fewer entries it can only be larger than needed.
        gpu_anim_mark_dirty(s, slot, 1, 0);
    }
}

u32 gpu_anim_entry_count(const GpuAnimSystem* s, GpuAnimEntity entity) {
    const GpuAnimEntityRecord* e = gpu_anim_entity_get(s, entity);
    return e ? e->entry_count : 0;
}

static const GpuAnimBlendEntry* gpu_anim_entry(const GpuAnimSystem* s, GpuAnimEntity entity, u32 index) {
    const GpuAnimEntityRecord* e = gpu_anim_entity_get(s, entity);
    return e && index < e->entry_count ? &e->entries[index] : nullptr;
}

GpuAnimBinding gpu_anim_entry_binding(const GpuAnimSystem* s, GpuAnimEntity entity, u32 index) {
    const GpuAnimBlendEntry* x = gpu_anim_entry(s, entity, index);
    return x ? x->binding : 0;
}

f32 gpu_anim_entry_time(const GpuAnimSystem* s, GpuAnimEntity entity, u32 index) {
    const GpuAnimBlendEntry* x = gpu_anim_entry(s, entity, index);
    return x ? gpu_anim_entry_time_at(x, gpu_anim_binding_length(s, x->binding), gpu_anim_now_of(s)) : 0.0f;
}

// The share among all entries: weights 1 and 0.5 give 0.667 and 0.333. When all are 0 the result
// is 0, not a division by zero.
f32 gpu_anim_entry_weight(const GpuAnimSystem* s, GpuAnimEntity entity, u32 index) {
    const GpuAnimBlendEntry* x = gpu_anim_entry(s, entity, index);
    if (!x) return 0.0f;
    const GpuAnimEntityRecord* e = gpu_anim_entity_get(s, entity);
    f32 now = gpu_anim_now_of(s), sum = 0.0f;
    for (u32 k = 0; k < e->entry_count; k++) sum += fmaxf(gpu_anim_entry_weight_at(&e->entries[k], now), 0.0f);
    return sum > 0.0f ? gpu_anim_entry_weight_at(x, now) / sum : 0.0f;
}
