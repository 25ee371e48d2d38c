// mesh_simplify_internal.h: the layers under mesh_simplify. Topology (which vertices share a
// position, vertex-to-triangle adjacency, vertex kinds and the open boundary and seam loops), the
// error quadrics over normalised positions and weighted attributes, and one collapse pass (pick,
// rank, sort, perform, rewrite) with the connected-piece helpers of MESH_SIMPLIFY_DROP_COMPONENTS.
// Callers: mesh_simplify.cpp and the simplifier's tests.
// Threads: pure functions over caller arrays; any thread.
// Never: allocates except through ms_alloc (the position hash and the entry point's blocks).
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

#define MS_NONE 0xFFFFFFFFu
#define MS_MAX_ATTRIBUTES 32u
#define MS_SORT_BINS 2560u

// One block of count × size bytes from the caller's allocator, aligned 16. The size is computed in
// u64 and a block that cannot be addressed or that the allocator refuses asserts.
void* ms_alloc(Allocator* allocator, u64 count, u64 size, bool zero);

// ---- Topology ----

// The other two corners of one triangle around a vertex, in the triangle's winding: for (a, b, c),
// a gets {b, c}, b gets {c, a}, c gets {a, b}.
struct SimplifyHalfEdge {
    u32 next;
    u32 prev;
};
static_assert(sizeof(SimplifyHalfEdge) == 8, "two u32");

// The entries of vertex v are edges[offsets[v] .. offsets[v + 1]); offsets has V + 1 entries,
// edges one per index of the triangle list.
struct SimplifyAdjacency {
    u32* offsets;
    SimplifyHalfEdge* edges;
};

enum SimplifyVertexKind {
    SIMPLIFY_KIND_MANIFOLD = 0,  // interior, one wedge: may collapse onto any neighbour
    SIMPLIFY_KIND_BORDER = 1,    // on an open boundary: moves along it only
    SIMPLIFY_KIND_SEAM = 2,      // on an attribute seam: moves along it, both wedges together
    SIMPLIFY_KIND_COMPLEX = 3,   // several wedges loosened: all move together
    SIMPLIFY_KIND_LOCKED = 4,    // never moves
    SIMPLIFY_KIND_COUNT = 5,
};

// Border and seam vertices move only along their loop.
static inline bool ms_on_loop(u8 kind) {
    return kind == SIMPLIFY_KIND_BORDER || kind == SIMPLIFY_KIND_SEAM;
}

// With remap, every corner is welded to its position's primary first. Asserts on an index not
// below vertex_count.
void ms_build_adjacency(SimplifyAdjacency* adjacency, const u32* indices, u32 index_count, u32 vertex_count,
                        const u32* remap);
// remap[i]: smallest vertex with exactly i's position; wedge[i]: next vertex at i's position (a
// ring per position). Takes the hash table from the allocator.
void ms_build_position_remap(u32* remap, u32* wedge, const f32* positions, u32 vertex_count, u32 position_stride,
                             Allocator* allocator);
// The slot of vertex's position: empty (MS_NONE) or holding the first vertex seen there.
u32* ms_hash_lookup(u32* table, u32 bucket_count, const f32* positions, u32 stride_floats, u32 vertex);
bool ms_has_edge(const SimplifyAdjacency* adjacency, u32 a, u32 b);
// Some wedge of a has an edge to some wedge of b's position.
bool ms_has_edge_welded(const SimplifyAdjacency* adjacency, u32 a, u32 b, const u32* remap, const u32* wedge);
// On the raw (unwelded) adjacency. loop[v] / loopback[v]: the far end of v's only open outgoing /
// incoming half-edge, v itself when it has several, MS_NONE when none.
void ms_classify_vertices(u8* kinds, u32* loop, u32* loopback, u32 vertex_count, const SimplifyAdjacency* adjacency,
                          const u32* remap, const u32* wedge, const u8* vertex_flags, u32 options);

// ---- Error quadrics ----

// q(x, y, z) = xx·x² + yy·y² + zz·z² + 2·xy·x·y + 2·xz·x·z + 2·yz·y·z + 2·lx·x + 2·ly·y + 2·lz·z + c;
// weight is the summed weight of the terms. Quadrics add field by field.
struct SimplifyQuadric {
    f32 xx, yy, zz, xy, xz, yz;
    f32 lx, ly, lz;
    f32 c;
    f32 weight;
};
static_assert(sizeof(SimplifyQuadric) == 44, "eleven f32");

// The area-weighted linear function gx·x + gy·y + gz·z + gw of one attribute over a triangle.
struct SimplifyGradient {
    f32 gx, gy, gz, gw;
};
static_assert(sizeof(SimplifyGradient) == 16, "four f32");

// Returns the largest side of the box. With out: the positions scaled into the unit cube (three
// floats per vertex); with out_min: the box minimum.
f32 ms_rescale_positions(f32* out, const f32* positions, u32 vertex_count, u32 position_stride, f32* out_min);
SimplifyQuadric ms_quadric_from_plane(f32 nx, f32 ny, f32 nz, f32 d, f32 w);
SimplifyQuadric ms_quadric_from_point(f32 x, f32 y, f32 z, f32 w);
SimplifyQuadric ms_quadric_from_triangle(const f32* p0, const f32* p1, const f32* p2, f32 w);
// The plane through edge p0→p1 perpendicular to the triangle (p0, p1, p2), weighted by edge length.
SimplifyQuadric ms_quadric_from_triangle_edge(const f32* p0, const f32* p1, const f32* p2, f32 w);
void ms_quadric_from_attributes(SimplifyQuadric* q, SimplifyGradient* gradients, const f32* p0, const f32* p1,
                                const f32* p2, const f32* a0, const f32* a1, const f32* a2, u32 attribute_count);
void ms_quadric_add(SimplifyQuadric* q, const SimplifyQuadric* r);
f32 ms_quadric_eval(const SimplifyQuadric* q, const f32* p);
f32 ms_quadric_error(const SimplifyQuadric* q, const f32* p);
f32 ms_quadric_error_attributes(const SimplifyQuadric* q, const SimplifyGradient* gradients, const f32* p,
                                const f32* attributes, u32 attribute_count);

// Face quadrics, then each primary's anchoring pull (factor 1 under MESH_SIMPLIFY_VERTEX_ANCHOR).
void ms_fill_face_quadrics(SimplifyQuadric* quadrics, const u32* indices, u32 index_count, const f32* positions,
                           const u32* remap, const u8* vertex_flags, f32 anchor_factor, u32 vertex_count);
void ms_fill_edge_quadrics(SimplifyQuadric* quadrics, const u32* indices, u32 index_count, const f32* positions,
                           const u32* remap, const u8* kinds, const u32* loop, const u32* loopback);
// scratch: MS_MAX_ATTRIBUTES gradients.
void ms_fill_attribute_quadrics(SimplifyQuadric* attribute_quadrics, SimplifyGradient* attribute_gradients,
                                SimplifyGradient* scratch, const u32* indices, u32 index_count, const f32* positions,
                                const f32* attributes, u32 attribute_count);
// Folds the quadrics of every vertex the pass moved into its target; with attributes, raises
// *vertex_error to the largest position error of a moved position.
void ms_update_quadrics(SimplifyQuadric* quadrics, SimplifyQuadric* attribute_quadrics,
                        SimplifyGradient* attribute_gradients, u32 attribute_count, const u32* collapse_remap,
                        u32 vertex_count, const u32* remap, const f32* positions, f32* vertex_error);

// ---- Collapse passes ----

// while picking, the third word is both_ways (1: either direction allowed); after ranking, error.
struct SimplifyCollapse {
    u32 from;
    u32 to;
    union {
        u32 both_ways;
        f32 error;
    };
};
static_assert(sizeof(SimplifyCollapse) == 12, "three u32");

// The collapse arrays' capacity for a mesh whose raw adjacency and kinds are given.
u64 ms_collapse_capacity(const SimplifyAdjacency* adjacency, const u8* kinds, u32 vertex_count, u32 index_count);
u32 ms_pick_collapses(SimplifyCollapse* collapses, u64 capacity, const u32* indices, u32 index_count, const u32* remap,
                      const u8* kinds, const u32* loop, const u32* loopback);
void ms_rank_collapses(SimplifyCollapse* collapses, u32 count, const f32* positions, const f32* attributes,
                       const SimplifyQuadric* quadrics, const SimplifyQuadric* attribute_quadrics,
                       const SimplifyGradient* attribute_gradients, u32 attribute_count, const u32* remap,
                       const u32* wedge, const u8* kinds, const u32* loop, const u32* loopback);
// Sort key of an error: exponent and top four mantissa bits; 2^33 and above (and NaN) share the
// last bin.
u32 ms_sort_key(f32 error);
void ms_sort_collapses(u32* order, u32* histogram, const SimplifyCollapse* collapses, u32 count);
u32 ms_perform_collapses(u32* collapse_remap, u8* collapse_locks, const SimplifyCollapse* collapses, u32 count,
                         const u32* order, const u32* remap, const u32* wedge, const u8* kinds, const u32* loop,
                         const u32* loopback, const f32* positions, const SimplifyAdjacency* adjacency,
                         u32 triangle_goal, f32 error_limit, f32* result_error);
bool ms_has_flips(const SimplifyAdjacency* adjacency, const f32* positions, const u32* collapse_remap, u32 r0, u32 r1);
u32 ms_complex_target(u32 v, u32 target, const u32* remap, const u32* loop, const u32* loopback);
void ms_remap_loops(u32* loop, u32 vertex_count, const u32* collapse_remap);
u32 ms_remap_indices(u32* indices, u32 index_count, const u32* collapse_remap, const u32* remap);

// Piece ids per vertex (pieces connect through shared positions); returns the piece count.
u32 ms_build_components(u32* components, u32 vertex_count, const u32* indices, u32 index_count, const u32* remap);
// errors: 4 × piece_count floats of scratch; on return the first piece_count are the pieces'
// squared normalised radii about their centres.
void ms_measure_components(f32* errors, const u32* components, u32 piece_count, const f32* positions, u32 vertex_count);
// Keeps, in order, the triangles whose piece error is above cutoff; *next_error receives the
// smallest error among the kept pieces (the largest finite float when none). Returns the count.
u32 ms_prune_components(u32* indices, u32 index_count, const u32* components, const f32* errors, f32 cutoff,
                        f32* next_error);
