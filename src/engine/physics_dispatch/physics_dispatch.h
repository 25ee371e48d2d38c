// physics_dispatch.h: the physics interface. Every physics operation is one public function that
// takes the world (or a snapshot) first and jumps through the PhysicsDispatchTable of the CPU-level
// build that created the world; physics_world_create picks that build.
// Callers: the engine and games, for every physics call; never a level build's functions directly.
// Threads: any thread may call any function; what may run at once on one world is the operation's
// rule. The tables are constants and the functions keep no state.
// Never: allocates, locks or logs on the way to an operation; checks arguments (the operations do).
// A null world (a null snapshot, or a snapshot whose world is null) reaches the baseline build's
// operation with that null pointer; the operations that accept it return their failure result.
#pragma once

#include "engine/physics_dispatch/physics_slots.h"

// One per CPU-level build. `lanes` is the solver's bundle width (constraints side by side), not the
// engine's worker lanes; `world_size` the build's PhysicsWorld record, the same at every level.
struct PhysicsDispatchTable {
    u32 level;  // 0 sse42, 1 avx, 2 avx2 (os_cpu_level's numbering)
    u32 lanes;
    u64 world_size;
    // Slot 0: creates a world whose first word is this table. Reached only through
    // physics_world_create.
    PhysicsWorld* (*physics_world_create_level)(const PhysicsWorldDesc* desc);
#define PHYSICS_SLOT_FIELD(first, slot, name, result, params, args) result(*name) params;
    PHYSICS_SLOTS(PHYSICS_SLOT_FIELD)
#undef PHYSICS_SLOT_FIELD
};
static_assert(sizeof(PhysicsDispatchTable) == 16 + 83 * 8, "PhysicsDispatchTable is a header and 83 slots");

// Creates a world at the best CPU level the processor offers (QV_CPU_LEVEL can lower it, never
// raise it). The description is passed to the chosen build unchanged. Asserts when the chosen
// build's world size differs from the baseline's.
PhysicsWorld* physics_world_create(const PhysicsWorldDesc* desc);
// The world's solver lane width; the baseline's (4) for a null world.
u32 physics_world_lanes(const PhysicsWorld* world);
// The world's table; null for a null world.
const PhysicsDispatchTable* physics_world_table(const PhysicsWorld* world);
// The world's table; the baseline table for a null world.
const PhysicsDispatchTable* physics_dispatch_table(const PhysicsWorld* world);

// Slots 1 to 82, under their own names (physics_slots.h lists them with their arguments).
#define PHYSICS_SLOT_DECLARE(first, slot, name, result, params, args) result name params;
PHYSICS_SLOTS(PHYSICS_SLOT_DECLARE)
#undef PHYSICS_SLOT_DECLARE
