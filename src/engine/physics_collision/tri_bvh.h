// tri_bvh.h: a toolkit for indexed triangle meshes apart from the cooked physics mesh: a four-wide
// bounding-volume tree over triangles (build, box query, ray-segment walk), the per-edge bend
// classification of a mesh, and the box/triangle overlap test.
// Callers: tools and tests outside the world step (nothing in the step calls it). Compiled once at
// the baseline, like the rest of this unit.
// Threads: the build and the edge flags run on the calling thread; any number of threads may walk
// one finished tree at once. Scratch comes from the calling thread's temporary arena.
// Never: reports errors from the walks or the edge flags; keeps state between calls; frees what
// the build allocated (the caller's allocator owns `nodes` and `order`).
#pragma once

#include "engine/physics_dispatch/physics_types.h"
#include "lib/memory.h"
#include "lib/radix_sort.h"

// One triangle during the build: its box, the box centre and the triangle index.
struct BvhPrimitive {
    v3 min;
    v3 max;
    v3 centroid;
    u32 index;
};
static_assert(sizeof(BvhPrimitive) == 40, "BvhPrimitive layout");

// A node of the two-way build tree; children -1 for a leaf.
struct BvhBuildNode {
    v3 min;
    v3 max;
    i32 child[2];
    u32 first;
    u32 count;
};
static_assert(sizeof(BvhBuildNode) == 40, "BvhBuildNode layout");

// axis -1 when no split was found; positions [0, left_count) of the range go left.
struct BvhSplit {
    aabb left;
    aabb right;
    i32 axis;
    u32 left_count;
};
static_assert(sizeof(BvhSplit) == 56, "BvhSplit layout");

// Four child boxes as lanes. A child reference with bit 31 clear is a node index; with it set, bits
// 0-26 are the first position in `order` and bits 27-30 the primitive count minus one. Empty lanes
// hold min +inf, max -inf and an all-ones reference.
struct TriBvhNode {
    f32 min_x[4], min_y[4], min_z[4];
    f32 max_x[4], max_y[4], max_z[4];
    u32 children[4];
    u32 child_count;  // 1 to 4
    u32 zero[3];
};
static_assert(sizeof(TriBvhNode) == 128 && offsetof(TriBvhNode, children) == 96 &&
                  offsetof(TriBvhNode, child_count) == 112,
              "TriBvhNode layout");

struct TriBvh {
    TriBvhNode* nodes;  // node 0 is the root; null for an empty tree
    u32 node_count;
    u32 depth;   // node levels, 1 for a single node
    u32* order;  // the triangle index at each primitive position
};

// Leaf starts are 27 bits: a tree holds at most this many triangles.
constexpr u32 TRI_BVH_MAX_TRIANGLES = 1u << 27;

// Returns 0 to stop the walk.
typedef i32 TriBvhLeafFn(void* user, u32 first, u32 count);
// Returns the new max fraction.
typedef f32 TriBvhCastFn(void* user, u32 first, u32 count, f32 max_fraction);

// Builds the tree over `triangle_count` triangles; `midpoint` nonzero picks the midpoint split,
// zero the binned surface-area split. Null (with an ERROR line in "physics_collision" and an
// empty *out) when the count exceeds TRI_BVH_MAX_TRIANGLES, whose leaf starts would not fit.
TriBvh* tri_bvh_build(TriBvh* out, const v3* vertices, const u32* indices, u32 triangle_count, i32 midpoint,
                      Allocator* allocator);
void tri_bvh_query_aabb(const TriBvhNode* nodes, u32 node_count, u32 depth, v3 query_min, v3 query_max,
                        TriBvhLeafFn* callback, void* user);
void tri_bvh_cast(const TriBvhNode* nodes, u32 node_count, u32 depth, v3 origin, v3 direction, f32 max_fraction,
                  TriBvhCastFn* callback, void* user);

// One byte per triangle: bit e when the neighbour across edge e rises to the front side or the two
// are nearly flat, bit 4 + e when it falls away behind or they are nearly flat.
void mesh_edge_flags(const v3* vertices, const u32* indices, u32 triangle_count, u8* out_flags);

// The edges of a triangle list sorted by vertex pair: slot 3 t + e (edge e from corner e to corner
// (e + 1) mod 3) keyed by (smaller vertex id << 32) | larger, equal keys in slot order. Each array
// holds 3 triangle_count entries; *out names the pair holding the result.
RadixSortResult* mesh_edge_keys_sorted(RadixSortResult* out, const u32* indices, u32 triangle_count, u64* keys,
                                       u32* values, u64* key_scratch, u32* value_scratch);

// 1 when the box and the triangle overlap or touch.
i32 box_triangle_overlap(v3 centre, v3 half_extents, v3 a, v3 b, v3 c);

// ---- Build helpers ----

BvhSplit* bvh_split_midpoint(BvhSplit* out, BvhPrimitive* primitives, u32 count);
BvhSplit* bvh_split_sah(BvhSplit* out, BvhPrimitive* primitives, u32 count);
BvhSplit* bvh_split_median(BvhSplit* out, BvhPrimitive* primitives, u32 count);
aabb* bvh_bounds(aabb* out, const BvhPrimitive* primitives, u32 count);
f32 aabb_surface_area(aabb box);
aabb* aabb_empty(aabb* out);
f32 vec3_axis(v3 v, i32 axis);
void bvh_node_init(TriBvhNode* node);
u32 bvh_leaf_ref(u32 first, u32 count);
u32 bvh_node_overlap_mask(const TriBvhNode* node, v3 query_min, v3 query_max);
void bvh_node_set_child(TriBvhNode* node, u32 lane, aabb box, u32 reference);
// 1 when one of the three axes (the box axes crossed with `edge`) separates the triangle whose
// vertices `on_edge` (an end of the edge) and `opposite` are given about the box centre.
i32 box_triangle_edge_axes(v3 edge, v3 on_edge, v3 opposite, v3 half_extents);
