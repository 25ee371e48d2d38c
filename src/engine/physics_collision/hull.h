// hull.h: the cooked convex hull (PhysicsHullBlob), the HullView every convex routine reads it
// through, the support mapping, the box view, and the checks a blob passes before anything reads
// it: the topology check of a finished hull and the bounds check of a blob read from outside.
// Callers: the hull collider code, contacts, queries and GJK of every CPU-level build (this unit is
// compiled once, at the baseline, and works four lanes at a time at every level); hull_build.
// Threads: blobs and views are read-only and shared freely; every function is pure except
// hull_view_box, which allocates from the allocator it is given.
// Never: reads a blob from outside before hull_blob_check accepted it (hull_view_from_blob trusts
// its blob); a view owns nothing and never outlives its blob.
#pragma once

#include "engine/physics_dispatch/physics_types.h"
#include "lib/blob_asset.h"

// A hull has at most this many vertices, faces and half-edges: its indices are single bytes.
constexpr u32 HULL_MAX_VERTICES = 128;
constexpr u32 HULL_MAX_FACES = 128;
constexpr u32 HULL_MAX_HALF_EDGES = 256;

// One half-edge: it runs from `origin` to the origin of `twin` (also the origin of `next`), on the
// loop of `face`. Twins are numbered 2k and 2k + 1.
struct HullHalfEdge {
    u8 next;
    u8 twin;
    u8 origin;
    u8 face;
};
static_assert(sizeof(HullHalfEdge) == 4, "HullHalfEdge is four bytes");

// A face plane: unit outward normal; a point p lies dot(normal, p) - offset above it.
struct HullPlane {
    v3 normal;
    f32 offset;
};
static_assert(sizeof(HullPlane) == 16, "HullPlane is four floats");

// The relocatable hull record, little-endian, root at byte 0, arrays behind it. Vp and Fp are the
// vertex and face counts rounded up to 4; the column arrays hold x[Vp], y[Vp], z[Vp] (padding
// lanes repeat vertex 0) and nx[Fp], ny[Fp], nz[Fp] (padding lanes 0).
struct PhysicsHullBlob {
    aabb bounds;
    v3 centroid;
    f32 volume;
    quat inertia_rotation;  // principal frame -> hull frame
    v3 inertia_diagonal;    // per unit mass about the centroid, in the rotation's column order
    f32 inner_radius;       // centroid to the nearest face plane
    f32 centroid_radius;    // centroid to the farthest vertex
    f32 origin_radius;      // origin to the farthest vertex
    f32 surface_area;
    u32 vertex_count;
    u32 face_count;
    u32 half_edge_count;
    BlobPtr vertices;      // "v3" x V
    BlobPtr planes;        // "v4" x F
    BlobPtr half_edges;    // "HullHalfEdge" x E
    BlobPtr vertex_edges;  // "u8" x V: the highest-numbered half-edge leaving each vertex
    BlobPtr face_edges;    // "u8" x F: the first half-edge of each face's loop
    BlobPtr vertex_soa;    // "f32" x 3 Vp
    BlobPtr normal_soa;    // "f32" x 3 Fp
};
static_assert(sizeof(PhysicsHullBlob) == 208, "PhysicsHullBlob root is 208 bytes");
static_assert(offsetof(PhysicsHullBlob, centroid) == 24 && offsetof(PhysicsHullBlob, volume) == 36 &&
                  offsetof(PhysicsHullBlob, inertia_rotation) == 40 &&
                  offsetof(PhysicsHullBlob, inertia_diagonal) == 56 && offsetof(PhysicsHullBlob, inner_radius) == 68 &&
                  offsetof(PhysicsHullBlob, surface_area) == 80 && offsetof(PhysicsHullBlob, vertex_count) == 84 &&
                  offsetof(PhysicsHullBlob, vertices) == 96 && offsetof(PhysicsHullBlob, vertex_edges) == 144 &&
                  offsetof(PhysicsHullBlob, normal_soa) == 192,
              "PhysicsHullBlob field offsets");

// Plain pointers into a blob (or a box view's arrays) and the counts; cheap to rebuild per use.
struct HullView {
    const v3* vertices;
    const HullPlane* planes;
    const HullHalfEdge* half_edges;
    const u8* vertex_edges;
    const u8* face_edges;
    const f32* vertex_soa;  // columns of stride Vp
    const f32* normal_soa;  // columns of stride Fp
    u32 vertex_count;
    u32 face_count;
    u32 half_edge_count;
    aabb bounds;
    v3 centroid;
};

// The view of a blob that passed hull_blob_check (or came from hull_build). Validates nothing.
HullView hull_view_from_blob(const PhysicsHullBlob* blob);
// The lowest index among the vertices with the largest dot product with d (0 for no vertices or
// when every dot is NaN). d needs no normalisation.
u32 hull_support(const HullView* hull, v3 d);
// The same over explicit columns x, y, z of `count` values each, readable up to count rounded up
// to 4; lanes past count must repeat an earlier value (they then never win).
u32 hull_support_columns(const f32* x, const f32* y, const f32* z, u32 count, v3 d);
// An axis-aligned box as a hull view: vertex i takes + on x for bit 0, y for bit 1, z for bit 2;
// faces +x, -x, +y, -y, +z, -z. Four 96-byte blocks from the allocator (vertices, planes, vertex
// columns, normal columns); the topology tables are shared constants. No minimum size: a zero or
// negative half extent gives a flat or inside-out view.
HullView hull_view_box(v3 centre, v3 half_extents, Allocator* allocator);
// A box view under another numbering (the world's box hull keeps its own): each vertex's sign on
// x, y and z, each face's axis and sign (its offset is half extent +- centre), and the topology.
struct HullBoxNumbering {
    i8 vertex_sign[8][3];
    u8 face_axis[6];
    i8 face_sign[6];
    const HullHalfEdge* half_edges;
    const u8* vertex_edges;
    const u8* face_edges;
};
HullView hull_view_box_numbered(v3 centre, v3 half_extents, Allocator* allocator, const HullBoxNumbering* numbering);

// The byte size of the blob hull_build writes for these counts (arrays packed in the blob order).
u64 hull_blob_size(u32 vertex_count, u32 face_count, u32 half_edge_count);

// The topology and mass check of a finished blob (arrays reached through its BlobPtrs, which must
// already be known to lie inside it): Euler, twins, loops, vertex edges, centroid inside every
// plane, positive volume, area and inner radius. 1 when sound.
i32 hull_blob_validate(const PhysicsHullBlob* blob);
// The check of a blob read from a file or the network, `size` bytes at `blob`: the root and every
// array inside the bytes (sizes computed in 64 bits; above 2 GiB refused), element sizes and type
// names as written, counts within the limits, every byte index below its count, every float
// finite, column copies equal to the rows with padding as written, then hull_blob_validate. 1 when
// the blob may be used; otherwise 0 with *error (may be null) naming the first failed check.
i32 hull_blob_check(const void* blob, u64 size, const char** error);

// Shared with the collider code of every level: the cyclic Jacobi eigen-solver of a symmetric
// row-major 3x3 matrix (eigenvalues in column order, unsorted; eigenvectors as the columns of a
// proper rotation), and a row-major rotation matrix to a unit quaternion (identity when degenerate).
void m3_symmetric_eigen(const f32 a[9], v3* eigenvalues, f32 vectors[9]);
quat quat_from_m3(const f32 r[9]);
// Both at once for an inertia tensor: the principal moments into *moments, the axes as a rotation.
quat m3_principal_axes(const f32 tensor[9], v3* moments);
