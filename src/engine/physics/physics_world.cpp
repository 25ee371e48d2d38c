// physics_world.cpp: this build's world record, its creation and destruction, and its dispatch table.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// The build's CPU level in os_cpu_level's numbering.
#if defined(__AVX2__)
constexpr u32 PHYS_LEVEL = 2;
#elif defined(__AVX__)
constexpr u32 PHYS_LEVEL = 1;
#else
constexpr u32 PHYS_LEVEL = 0;
#endif

::PhysicsWorld* physics_world_create_level(const PhysicsWorldDesc* desc) {
    (void)desc;
    // The record and every array of the world come from one heap, so destruction is one release.
    TlsfHeap* heap = tlsf_create(QV_GB(1), QV_MB(1), __FILE__, __LINE__);
    PhysicsWorld* world = (PhysicsWorld*)tlsf_alloc(heap, sizeof(PhysicsWorld), 64, 1);
    world->table = &physics_level_table;
    world->heap = heap;
    tlsf_allocator(&world->allocator, heap);
    return (::PhysicsWorld*)world;
}

void physics_world_destroy(::PhysicsWorld* handle) {
    PhysicsWorld* world = physics_world_of(handle);
    if (!world) return;
    tlsf_destroy(world->heap);
}

// Slots whose operations this build does not have yet stay null.
static constexpr PhysicsDispatchTable physics_level_table_make(void) {
    PhysicsDispatchTable table = {};
    table.level = PHYS_LEVEL;
    table.lanes = PHYS_LANES;
    table.world_size = sizeof(PhysicsWorld);
    table.physics_world_create_level = physics_world_create_level;
    table.physics_world_destroy = physics_world_destroy;
    return table;
}

constinit const PhysicsDispatchTable physics_level_table = physics_level_table_make();

}  // namespace QV_LEVEL_NS
