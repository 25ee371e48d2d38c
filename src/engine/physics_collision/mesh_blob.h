// mesh_blob.h: the cooked triangle mesh as every physics build reads it (PhysicsMeshBlob with its
// node tree and eight-lane leaves) and the load check a blob from outside passes before any walk.
// Callers: the cook, mesh queries and contacts of every CPU level; asset loading (the check).
// Threads: blobs are immutable once cooked; the check is a pure function.
// Never: reads a blob from outside before physics_mesh_blob_check accepted it (the walks size
// their stacks from `depth` and trust every count and offset).
#pragma once

#include "engine/physics_dispatch/physics_types.h"
#include "lib/blob_asset.h"

// Interior node: data bits 0-1 the split axis, bits 2-31 the distance to the right child (the left
// child is the next node), offset 0. Leaf: data bits 0-1 are 3, bits 2-31 the triangle count (1 to
// 8), offset the leaf index. Nodes lie in depth-first pre-order, root first.
struct PhysMeshNode {
    v3 lower;
    u32 data;
    v3 upper;
    u32 offset;
};
static_assert(sizeof(PhysMeshNode) == 32 && offsetof(PhysMeshNode, data) == 12 && offsetof(PhysMeshNode, upper) == 16 &&
                  offsetof(PhysMeshNode, offset) == 28,
              "PhysMeshNode layout");

// Nine rows of eight lanes: a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y, c.z; element 8 r + lane. Lanes
// past the leaf's count repeat its last triangle in this and every per-slot array.
struct PhysMeshLeaf {
    f32 v[72];
};
static_assert(sizeof(PhysMeshLeaf) == 288, "PhysMeshLeaf layout");

constexpr u32 PHYS_MESH_LEAF_LANES = 8;
// The walks' stacks hold depth + 1 entries; the cook refuses deeper trees.
constexpr u32 PHYS_MESH_MAX_DEPTH = 256;

// A triangle slot is leaf index x 8 + lane. Per slot: vertex_ids (3 u32), edge_flags and
// active_edges (one byte each), source_triangles (the caller's triangle index).
struct PhysicsMeshBlob {
    BlobPtr nodes;
    BlobPtr leaves;
    BlobPtr vertex_ids;
    BlobPtr edge_flags;
    BlobPtr active_edges;
    BlobPtr source_triangles;
    u32 triangle_count;  // kept by the cook
    u32 leaf_count;
    u32 node_count;  // 2 leaf_count - 1
    u32 depth;       // node levels, the root counting 1; at most 256
    aabb bounds;
};
static_assert(sizeof(PhysicsMeshBlob) == 136 && offsetof(PhysicsMeshBlob, triangle_count) == 96 &&
                  offsetof(PhysicsMeshBlob, depth) == 108 && offsetof(PhysicsMeshBlob, bounds) == 112,
              "PhysicsMeshBlob layout");

static inline const PhysMeshNode* phys_mesh_nodes(const PhysicsMeshBlob* m) {
    return (const PhysMeshNode*)blob_rel_resolve(&m->nodes);
}
static inline const PhysMeshLeaf* phys_mesh_leaves(const PhysicsMeshBlob* m) {
    return (const PhysMeshLeaf*)blob_rel_resolve(&m->leaves);
}
static inline const u32* phys_mesh_vertex_ids(const PhysicsMeshBlob* m) {
    return (const u32*)blob_rel_resolve(&m->vertex_ids);
}
static inline const u8* phys_mesh_edge_flags(const PhysicsMeshBlob* m) {
    return (const u8*)blob_rel_resolve(&m->edge_flags);
}
static inline const u8* phys_mesh_active_edges(const PhysicsMeshBlob* m) {
    return (const u8*)blob_rel_resolve(&m->active_edges);
}
static inline const u32* phys_mesh_source_triangles(const PhysicsMeshBlob* m) {
    return (const u32*)blob_rel_resolve(&m->source_triangles);
}

// 1 when `size` bytes at `data` hold a mesh blob every walk may read: at most 2 GiB, 16-byte
// aligned; every array inside the blob with its element size, type name and the size its counts
// give; node_count = 2 leaf_count - 1; the nodes a pre-order tree whose leaves are numbered in
// order and hold 1 to 8 triangles summing to triangle_count; the stored depth at most 256 and not
// below the real one. Otherwise 0 with *error (when not null) saying why.
i32 physics_mesh_blob_check(const void* data, u64 size, const char** error);
// Bytes of a blob with `leaf_count` leaves, in 64 bits.
u64 physics_mesh_blob_size(u64 leaf_count);
// Points the six arrays of a blob of physics_mesh_blob_size(leaf_count) bytes at their places and
// sets leaf_count and node_count (the size must be below 2 GiB).
void physics_mesh_blob_layout(PhysicsMeshBlob* blob, u32 leaf_count);
