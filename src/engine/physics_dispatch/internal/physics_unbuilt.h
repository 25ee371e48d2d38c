// physics_unbuilt.h: the refusals that stand in a dispatch slot whose operation no level build has
// yet. Each logs one ERROR line in "physics" ("<name>: not available in this build; nothing done")
// and returns the zero result (a null pointer, no hit, an empty event list, nothing done).
// Callers: each level build's table (engine/physics/physics_world.cpp) fills every slot with its
// refusal first and then with the operations it has; the dispatch tests.
// Threads: any; the refusals keep no state.
// Never: touches the world or its arguments.
// Built once, at the baseline: the refusals are the same for every level, and a copy compiled in a
// level build would carry that build's instructions outside its namespace.
#pragma once

#include "engine/physics_dispatch/physics_dispatch.h"

#define PHYSICS_UNBUILT_DECLARE(first, slot, name, result, params, args) result physics_unbuilt_##name params;
PHYSICS_SLOTS(PHYSICS_UNBUILT_DECLARE)
#undef PHYSICS_UNBUILT_DECLARE
