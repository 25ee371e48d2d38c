// physics_dispatch.cpp: the choice of a CPU-level build at world creation and the public functions
// that forward every operation through the world's table.
#include "engine/physics_dispatch/physics_dispatch.h"

#include "engine/physics_dispatch/internal/physics_levels.h"
#include "os/os_assert.h"
#include "os/os_cpu_level.h"

const PhysicsDispatchTable* physics_level_table_for(i32 level) {
    if (level == OS_CPU_LEVEL_AVX2) return &qv_avx2::physics_level_table;
    if (level == OS_CPU_LEVEL_AVX) return &qv_avx::physics_level_table;
    return &qv_sse42::physics_level_table;
}

PhysicsWorld* physics_world_create_on(const PhysicsDispatchTable* chosen, const PhysicsWorldDesc* desc) {
    const PhysicsDispatchTable* baseline = &qv_sse42::physics_level_table;
    QV_ASSERTF(chosen->world_size == baseline->world_size, "PhysicsWorld is % bytes at level %, % at the baseline",
               chosen->world_size, chosen->level, baseline->world_size);
    return chosen->physics_world_create_level(desc);
}

PhysicsWorld* physics_world_create(const PhysicsWorldDesc* desc) {
    // os_cpu_level reads QV_CPU_LEVEL on every call, so a test or a user can lower the level of the
    // next world without restarting.
    return physics_world_create_on(physics_level_table_for(os_cpu_level()), desc);
}

// The first word of every world is its build's table; the first word of a snapshot its world.
static inline const PhysicsDispatchTable* physics_table_of_world(const PhysicsWorld* world) {
    return world ? *(const PhysicsDispatchTable* const*)world : &qv_sse42::physics_level_table;
}

static inline const PhysicsDispatchTable* physics_table_of_snapshot(const PhysicsSnapshot* snapshot) {
    return physics_table_of_world(snapshot ? *(const PhysicsWorld* const*)snapshot : nullptr);
}

u32 physics_world_lanes(const PhysicsWorld* world) {
    return physics_table_of_world(world)->lanes;
}

const PhysicsDispatchTable* physics_world_table(const PhysicsWorld* world) {
    return world ? physics_table_of_world(world) : nullptr;
}

const PhysicsDispatchTable* physics_dispatch_table(const PhysicsWorld* world) {
    return physics_table_of_world(world);
}

#define PHYSICS_TABLE_W(first) physics_table_of_world(first)
#define PHYSICS_TABLE_S(first) physics_table_of_snapshot(first)
#define PHYSICS_FIRST_ARG(first, ...) first
#define PHYSICS_SLOT_FORWARD(first, slot, name, result, params, args)    \
    result name params {                                                 \
        return PHYSICS_TABLE_##first(PHYSICS_FIRST_ARG args)->name args; \
    }
PHYSICS_SLOTS(PHYSICS_SLOT_FORWARD)
