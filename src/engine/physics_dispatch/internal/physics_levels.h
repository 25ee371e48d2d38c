// physics_levels.h: the dispatch tables of the three CPU-level builds of the physics source, and the
// creation step shared by physics_world_create and its tests.
// Callers: physics_dispatch.cpp; each level build defines its own table (engine/physics/physics_world.cpp);
// the dispatch tests.
// Threads: the tables are constants.
#pragma once

#include "engine/physics_dispatch/physics_dispatch.h"

namespace qv_sse42 {
extern const PhysicsDispatchTable physics_level_table;
}
namespace qv_avx {
extern const PhysicsDispatchTable physics_level_table;
}
namespace qv_avx2 {
extern const PhysicsDispatchTable physics_level_table;
}

// The table for a CPU level: 2 avx2, 1 avx, anything else the baseline.
const PhysicsDispatchTable* physics_level_table_for(i32 level);
// Checks the chosen table's world size against the baseline's (a mismatch is a fatal assertion)
// and calls its slot 0 with the description.
PhysicsWorld* physics_world_create_on(const PhysicsDispatchTable* chosen, const PhysicsWorldDesc* desc);
