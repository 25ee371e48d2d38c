// physics_mesh_collide.cpp: convex shapes against the triangles of a cooked mesh or a terrain.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// ---- Gather ----

struct MeshGather {
    u32* ids;
    u32 count;
    u32 max_count;
};

static i32 mesh_gather_visit(u32 slot, const v3*, const v3*, const v3*, void* user) {
    MeshGather* g = (MeshGather*)user;
    g->ids[g->count++] = slot;
    return g->count < g->max_count;
}

u32 physics_mesh_gather_triangles(const PhysicsMeshBlob* mesh, const aabb* box, u32* out_ids, u32 max_count) {
    if (max_count == 0) return 0;
    MeshGather g = {out_ids, 0, max_count};
    physics_mesh_query_triangles(mesh, box, mesh_gather_visit, &g);
    return g.count;
}

}  // namespace QV_LEVEL_NS
