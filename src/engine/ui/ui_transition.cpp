// ui_transition.cpp: CSS-style value transitions and their keyed table.
#include "engine/ui/ui_transition.h"

#include <math.h>

static f32 ease(const UITiming* timing, f32 progress) {
    return ui_timing_eval(timing, progress);
}

// The value lands on the target and the transition ends.
static f32 settle(UITransition* t) {
    t->value = t->target;
    t->progress = 1;
    t->running = 0;
    return t->value;
}

f32 ui_transition_step(UITransition* t, f32 target, f32 duration, const UITiming* timing, f32 dt) {
    // A NaN target names no value: the property stays where it is.
    if (isnan(target)) return t->value;
    UITiming linear = {};
    if (!timing) timing = &linear;
    if (!t->initialized) {
        *t = {};
        t->initialized = 1;
        t->factor = 1;
        t->timing = *timing;
        t->value = t->from = t->target = t->reverse_start = target;
        return target;
    }
    if (target == t->target) {
        if (t->running && dt > 0) {
            t->progress = fminf(t->progress + dt / t->duration, 1.0f);
            if (!(t->progress < 1.0f)) return settle(t);
            f32 v = t->from + ease(&t->timing, t->progress) * (t->target - t->from);
            // A timing function with non-finite control points must not leave NaN on screen.
            if (!isfinite(v)) return settle(t);
            t->value = v;
        }
        return t->value;
    }
    f32 v = t->value;
    if (t->running && target == t->reverse_start) {
        // Going back where it came from: the return takes the part of the way already covered.
        f32 f = ease(&t->timing, t->progress) * t->factor + 1.0f - t->factor;
        t->factor = fminf(fmaxf(f, 0.0f), 1.0f);  // NaN becomes 0: the value jumps
        t->reverse_start = t->target;
    } else {
        t->factor = 1;
        t->reverse_start = v;
    }
    t->progress = 0;
    t->from = v;
    t->target = target;
    t->duration = t->factor * duration;
    t->timing = *timing;
    // A zero, negative or NaN duration, or an infinite target that no step can reach, jumps.
    t->running = t->duration > 0 && isfinite(target) && isfinite(v) ? 1 : 0;
    if (t->running) return v;
    return settle(t);
}

void ui_transitions_init(UITransitionTable* table, Allocator* allocator, u32 n) {
    *table = {};
    table->frame = 1;
    if (n == 0) return;
    u32 count = 1;
    while (count < n && count < (1u << 31)) count <<= 1;
    table->slots = (UITransitionSlot*)allocator->alloc(allocator->user, (u64)count * sizeof(UITransitionSlot), 8, 1);
    if (table->slots) table->count = count;
}

f32 ui_transition_keyed(UITransitionTable* table, u32 id, f32 target, f32 duration, const UITiming* timing, f32 dt) {
    if (!table || !table->slots || id == 0) return target;
    const u32 mask = table->count - 1;
    for (u32 i = 0; i < table->count; i++) {
        UITransitionSlot* s = &table->slots[(id + i) & mask];
        if (s->id == 0) *s = {id, 0, {}};
        if (s->id != id) continue;
        s->frame = table->frame;
        return ui_transition_step(&s->transition, target, duration, timing, dt);
    }
    return target;
}

f32 ui_transitions_get(const UITransitionTable* table, u32 id) {
    if (!table || !table->slots || id == 0) return 0;
    const u32 mask = table->count - 1;
    for (u32 i = 0; i < table->count; i++) {
        const UITransitionSlot* s = &table->slots[(id + i) & mask];
        if (s->id == id) return s->transition.value;
        if (s->id == 0) return 0;
    }
    return 0;
}

// Frees slot `at` and moves later slots of its probe run back into the hole, so that a lookup,
// which stops at the first free slot, still reaches every id that probed past the freed one.
static void ui_transition_slot_free(UITransitionTable* table, u32 at) {
    const u32 mask = table->count - 1;
    u32 hole = at;
    table->slots[hole] = {};
    for (u32 j = (at + 1) & mask; table->slots[j].id; j = (j + 1) & mask) {
        u32 home = table->slots[j].id & mask;
        // The slot may fill the hole only when its home does not lie cyclically after the hole.
        if (((j - home) & mask) < ((j - hole) & mask)) continue;
        table->slots[hole] = table->slots[j];
        table->slots[j] = {};
        hole = j;
    }
}

void ui_transitions_age(UITransitionTable* table) {
    if (!table || !table->slots) return;
    table->frame++;
    for (u32 i = 0; i < table->count; i++) {
        // A slot moved into i by the freeing is checked again before going on.
        while (table->slots[i].id && table->frame - table->slots[i].frame > 2) ui_transition_slot_free(table, i);
    }
}
