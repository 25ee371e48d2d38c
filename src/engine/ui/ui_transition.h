// ui_transition.h: value transitions for UI properties, as CSS transitions behave: when a target
// changes, the shown value moves from where it is to the new target over a duration along a
// timing function, and a transition sent back to where it came from takes proportionally less
// time (the reversing shortening rule). A transition lives in the caller's memory (UITransition)
// or in a table keyed by a 32-bit element id, whose slots are reclaimed when an id has not been
// animated for more than two frames. The springs (ui_system.h) are the physical alternative.
// Callers: widget and application code on the UI frame; the table's owner ages it once a frame.
// Threads: the UI frame's thread only.
// Never: allocates after ui_transitions_init; lets NaN into a shown value (a NaN target leaves the
// value where it is; a duration of 0 or below, or an infinite target, jumps at once).
#pragma once

#include "engine/ui/ui_element.h"
#include "lib/base.h"
#include "lib/memory.h"

// 64 bytes.
struct UITransition {
    f32 value;          // shown now
    f32 from;           // start of the running transition
    f32 target;         // end of the running transition: the last requested target
    f32 reverse_start;  // the running transition's reversing-adjusted start value
    f32 factor;         // its reversing shortening factor (1 to start)
    f32 progress;       // input progress, 0 to 1
    f32 duration;       // seconds: the requested duration times the factor
    UITiming timing;    // of the running transition
    u32 running;
    u32 initialized;  // the first request has been seen
};
static_assert(sizeof(UITiming) == 28 && sizeof(UITransition) == 64 && offsetof(UITransition, timing) == 28 &&
                  offsetof(UITransition, running) == 56,
              "UITransition layout");

// 72 bytes.
struct UITransitionSlot {
    u32 id;     // 0: free
    u32 frame;  // of the last use
    UITransition transition;
};
static_assert(sizeof(UITransitionSlot) == 72, "UITransitionSlot layout");

struct UITransitionTable {
    UITransitionSlot* slots;
    u32 count;  // a power of two
    u32 frame;  // starts at 1
};

// One frame of the transition towards `target` (duration in seconds, timing null for linear, dt in
// seconds); returns the value to show. The first call shows the target at once: there is no start
// to animate from.
f32 ui_transition_step(UITransition* t, f32 target, f32 duration, const UITiming* timing, f32 dt);

// n slots (rounded up to a power of two), all free, from the allocator; frame 1.
void ui_transitions_init(UITransitionTable* table, Allocator* allocator, u32 n);
// The transition of `id`, found or made by linear probing from (id AND (n - 1)), stepped as
// ui_transition_step. Without a table, with id 0 or a table full of other ids: `target`.
f32 ui_transition_keyed(UITransitionTable* table, u32 id, f32 target, f32 duration, const UITiming* timing, f32 dt);
// The current value of `id`; 0 when it has no slot.
f32 ui_transitions_get(const UITransitionTable* table, u32 id);
// Once a frame: advances the frame and frees every slot not used in the last 2 frames.
void ui_transitions_age(UITransitionTable* table);
