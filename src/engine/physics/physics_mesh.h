// physics_mesh.h: cooking a triangle mesh into a PhysicsMeshBlob (the tree build kernels, leaf
// ordering and edge classification that decide its bytes), the scaled copy, the triangle
// enumeration and box query, and the leaf box test the gathers run per lane group. Read once per
// level build through physics_level.h.
// Callers: asset cooking and tools (the cook), mesh colliders, queries and contacts (the reads).
// Threads: every function runs on the calling thread; scratch comes from its temporary arena.
// Never: writes a blob after the cook; reads a blob from outside that physics_mesh_blob_check has
// not accepted. Every level cooks the same bytes.

namespace QV_LEVEL_NS {

// One kept triangle during the build: its box, the box centre, its kept index.
struct PhysMeshBuildItem {
    v3 lower;
    v3 upper;
    v3 centre;
    u32 triangle;
};
static_assert(sizeof(PhysMeshBuildItem) == 40, "PhysMeshBuildItem layout");

// axis -1 when no split was found; items [0, left_count) go left.
struct PhysMeshSplit {
    aabb left;
    aabb right;
    i32 axis;
    u32 left_count;
};

// Returns 0 to stop the enumeration.
typedef i32 PhysicsTriangleVisitor(u32 slot, const v3* a, const v3* b, const v3* c, void* user);

// ---- Cook ----

// `fast_build` nonzero picks the midpoint split, zero the binned surface-area split. Degenerate
// triangles are dropped, and so are those too large for a float to hold their normal's length.
// Null with one ERROR line in "physics" for missing arrays or allocator, fewer than 3 vertices or
// no triangle, a vertex that is not finite, an index at or past vertex_count, only dropped
// triangles, a tree deeper than 256, too little scratch memory or a blob past 2 GiB.
PhysicsMeshBlob* physics_mesh_cook(const v3* vertices, u32 vertex_count, const u32* indices, u32 triangle_count,
                                   i32 fast_build, Allocator* allocator);
// The mesh uniformly scaled by `scale` (> 0); ids, flags and tree words unchanged.
PhysicsMeshBlob* physics_mesh_scaled(const PhysicsMeshBlob* mesh, f32 scale, Allocator* allocator);

// ---- Reads ----

u32 physics_mesh_triangle_count(const PhysicsMeshBlob* mesh);
// Every cooked triangle in slot order.
void physics_mesh_triangles(const PhysicsMeshBlob* mesh, PhysicsTriangleVisitor* visitor, void* user);
// Every cooked triangle that overlaps or touches the box, in walk and then lane order.
void physics_mesh_query_triangles(const PhysicsMeshBlob* mesh, const aabb* box, PhysicsTriangleVisitor* visitor,
                                  void* user);
// Lane mask (PHYS_LANES bits) of the triangles in lanes [first_lane, first_lane + PHYS_LANES) of the
// leaf that overlap or touch the box; lanes past the leaf's count are the caller's to clear.
u32 physics_mesh_leaf_box_test(const PhysMeshLeaf* leaf, u32 first_lane, v3 centre, v3 half_extents);

// ---- Build kernels ----

aabb physics_mesh_items_bounds(const PhysMeshBuildItem* items, u32 count);
PhysMeshSplit physics_mesh_split_midpoint(PhysMeshBuildItem* items, u32 count);
PhysMeshSplit physics_mesh_split_sah(PhysMeshBuildItem* items, u32 count, u32 bin_counts[8], aabb bin_bounds[8]);
PhysMeshSplit physics_mesh_split_half(const PhysMeshBuildItem* items, u32 count);
// Orders the 1 to 8 items of one leaf so that neighbouring lanes hold close triangles.
void physics_mesh_leaf_order(PhysMeshBuildItem* items, u32 count, i32 split_mode, u32 bin_counts[8],
                             aabb bin_bounds[8]);
// edge_flags and active_edges bytes of n triangles (3 vertex ids each); scratch from `allocator`,
// never freed here.
void physics_mesh_classify_edges(const v3* positions, const u32* triangles, u32 n, u8* edge_flags, u8* active_edges,
                                 Allocator* allocator);

}  // namespace QV_LEVEL_NS
