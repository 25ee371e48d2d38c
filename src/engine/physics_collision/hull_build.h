// hull_build.h: turns a point cloud into a cooked convex hull (PhysicsHullBlob): a Quickhull that
// merges coplanar and concave faces into convex polygons, numbers the hull into byte indices,
// writes the blob and its mass properties and checks it before handing it out.
// Callers: asset cooking and tools (nothing in the running program builds hulls); any thread, with
// or without a thread context.
// Threads: no shared state; scratch lives in a temp scope of the calling thread's temporary arena
// (not the one behind the caller's allocator) and is released on every return path.
// Never: traps on a cloud, however hostile (too few, non-finite, degenerate, huge or numerically
// adversarial points come back as result 1, 2 or 3 with an ERROR line in module
// "physics_collision"); hands out a blob that failed hull_blob_check.
#pragma once

#include "engine/physics_collision/hull.h"

struct HullBuildDesc {
    const v3* points;  // point_count positions, 12 bytes apart
    u32 point_count;
    // The most hull vertices wanted: 0 means 128, below 4 (negatives too) 4, 128 and above 128.
    i32 max_vertices;
    // The smallest plane tolerance accepted, in the points' units; 0 (or NaN) leaves it to the round-off
    // of the cloud's extent. A larger one merges faces that bend by less than it.
    f32 tolerance;
};

enum HullBuildResult {
    HULL_BUILD_OK = 0,
    HULL_BUILD_TOO_FEW_POINTS = 1,
    HULL_BUILD_NOT_FINITE = 2,
    HULL_BUILD_FAILED = 3,  // no volume, broken topology, or a cloud the builder could not close
};

// *out_blob is null on entry and set only on success: one allocation of hull_blob_size(...) bytes
// (16-byte aligned) from `allocator`, owned by the caller. When the first attempt exceeds 128
// vertices, 128 faces or 256 half-edges it logs a WARN and rebuilds with at most 44 vertices.
i32 hull_build(const HullBuildDesc* desc, Allocator* allocator, PhysicsHullBlob** out_blob);

// The mass properties of a numbered hull while its blob is written (the arrays directly, the root's
// counts set): centroid, volume, principal inertia per unit mass, the three radii and the surface
// area. 1 on success; 0 (root left as it was) without positive volume or area or with the centroid
// not strictly inside every face plane.
i32 hull_blob_mass_properties(PhysicsHullBlob* root, const v3* vertices, const HullPlane* planes,
                              const HullHalfEdge* half_edges, const u8* face_edges);
