// physics_level.h: what every source of the physics level builds includes, once and first: the
// public records, the build's lane width and every private header of the physics source, all
// inside this build's namespace. No include guard: the tests read it once per level, each time
// with that level's QV_LEVEL_NS and QV_PHYS_LANES; the private headers are read only through it.
// Callers: every file of engine/physics (built three times: sse42, avx, avx2); the physics tests.
// Never: is read outside a level build's settings. Each build's code lives inside its own
// namespace, private headers too, and uses no std:: templates and no template helpers of the base
// (FMT_ARGS and the QV_ASSERTF and QV_LOG macros built on it): their copies outside the namespace
// are weak symbols that the linker may merge across builds, handing a baseline caller an AVX2 copy.

#include "engine/physics_collision/hull_contact.h"
#include "engine/physics_collision/mesh_blob.h"
#include "engine/physics_collision/physics_collider.h"
#include "engine/physics_dispatch/physics_dispatch.h"
#include "engine/physics_dispatch/physics_vehicle_types.h"
#include "lib/allocator_tlsf.h"
#include "lib/checksum.h"
#include "lib/lane_barrier.h"
#include "lib/lane_range.h"
#include "lib/lane_zone.h"
#include "lib/memory.h"
#include "lib/radix_sort.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_thread.h"

#if !defined(QV_LEVEL_NS) || !defined(QV_PHYS_LANES)
#error "engine/physics is built once per CPU level (qv_level_builds sets QV_LEVEL_NS and QV_PHYS_LANES)"
#endif

namespace QV_LEVEL_NS {

// Constraints side by side in one solver bundle: 4 in the sse42 and avx builds, 8 in avx2.
constexpr u32 PHYS_LANES = QV_PHYS_LANES;
static_assert(PHYS_LANES == 4 || PHYS_LANES == 8, "solver bundles are 4 or 8 lanes wide");

}  // namespace QV_LEVEL_NS

// In dependency order: the math first, the records that use it after.
// clang-format off
#include "engine/physics/physics_math.h"
#include "engine/physics/physics_geometry.h"
#include "engine/physics/physics_solver.h"
#include "engine/physics/physics_joint.h"
#include "engine/physics/physics_joint_rows.h"
#include "engine/physics/physics_joint_swing.h"
#include "engine/physics/physics_joint_drive.h"
#include "engine/physics/physics_joint_solve.h"
#include "engine/physics/physics_contact_solve.h"
#include "engine/physics/physics_colour.h"
#include "engine/physics/physics_gjk.h"
#include "engine/physics/physics_shape.h"
#include "engine/physics/physics_bounds.h"
#include "engine/physics/physics_distance.h"
#include "engine/physics/physics_collide.h"
#include "engine/physics/physics_triangle.h"
#include "engine/physics/physics_contact_upkeep.h"
#include "engine/physics/physics_mesh_prepare.h"
#include "engine/physics/physics_gjk_cast.h"
#include "engine/physics/physics_query.h"
#include "engine/physics/physics_mesh.h"
#include "engine/physics/physics_query_mesh.h"
#include "engine/physics/physics_terrain.h"
#include "engine/physics/physics_mesh_collide.h"
#include "engine/physics/physics_tree.h"
#include "engine/physics/physics_world.h"
#include "engine/physics/physics_body.h"
#include "engine/physics/physics_mass.h"
#include "engine/physics/physics_command.h"
#include "engine/physics/physics_body_create.h"
#include "engine/physics/physics_filter.h"
#include "engine/physics/physics_world_query.h"
#include "engine/physics/physics_capsule_query.h"
#include "engine/physics/physics_step.h"
#include "engine/physics/physics_graph.h"
#include "engine/physics/physics_contact.h"
#include "engine/physics/physics_solver_stage.h"
#include "engine/physics/physics_outputs.h"
#include "engine/physics/physics_sensor.h"
#include "engine/physics/physics_joint_world.h"
#include "engine/physics/physics_joint_batch.h"
#include "engine/physics/physics_contact_batch.h"
#include "engine/physics/physics_island.h"
#include "engine/physics/physics_sleep.h"
#include "engine/physics/physics_vehicle.h"
#include "engine/physics/physics_snapshot.h"
// clang-format on
