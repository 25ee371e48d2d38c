// triangle_contact.h: contacts of one triangle, given by its three corners, with a sphere, a
// capsule or a convex hull (a box as a HullView), written into a caller-owned record of limited
// point capacity. The hull generator keeps a per-triangle separating-axis cache between calls and
// uses the polygon clipping and feature ids of the convex pair routines (hull_contact.h).
// Callers: none in the program (the world's mesh contacts have their own per-triangle builders in
// each level build); the tests. This unit is compiled once, at the baseline.
// Threads: pure over the caller's records; clips take scratch polygons from a temporary scope on
// the calling thread's temporary arena and end it before returning.
// Never: allocates from a caller's allocator, logs or fails: no contact is count 0. Everything is
// in one frame chosen by the caller; normals point from the triangle toward the shape and points
// lie on the triangle.
#pragma once

#include "engine/physics_collision/hull_contact.h"

// The contact of one triangle. The caller sets capacity and points; the generators write the rest.
struct PhysicsTriangleContact {
    v3 normal;          // unit, from the triangle toward the shape
    f32 sort_key;       // squared distance of one-point sphere and capsule results; else 0
    u8 feature;         // 1 triangle face, 2 hull face, 3 + e triangle edge e, 6 + k corner k
    u8 needs_fallback;  // 1 when no axis separates beyond the margin yet clipping left no point
    u32 count;
    u32 capacity;
    PhysicsManifoldPoint* points;
};

// A cache kind of the triangle generator beside PHYSICS_SAT_FACE_A (triangle face), _FACE_B (hull
// face) and _EDGES: the hull's centroid lies behind the triangle plane at the cached separation.
enum : u8 { PHYSICS_SAT_BEHIND = 4 };

// Capacity at least 1. Margin: the gap beyond the radius that still makes a contact.
void triangle_sphere_contact(v3 a, v3 b, v3 c, v3 centre, f32 radius, f32 margin, PhysicsTriangleContact* contact);
// Capacity at least 2. Slop: how much deeper an edge contact must be to replace a face contact.
void triangle_capsule_contact(v3 a, v3 b, v3 c, v3 p, v3 q, f32 radius, f32 margin, f32 slop,
                              PhysicsTriangleContact* contact);
// Capacity at least 4. The cache is the pair's, zeroed when the pair first meets; with the
// speculative flag 0 the margin counts as 0.
void triangle_hull_contact(v3 a, v3 b, v3 c, const HullView* hull, f32 margin, f32 slop, u32 speculative,
                           PhysicsSatCache* cache, PhysicsTriangleContact* contact);
