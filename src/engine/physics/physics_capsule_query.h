// physics_capsule_query.h: a capsule moved or placed among a world's shapes: the conservative-
// advancement sweep against a convex point set, its walks over a cooked mesh's tree and a
// terrain's levels, the contact kernels against segments, hulls, mesh and terrain triangles, the
// per-kind dispatch of one world shape and the two world queries built on them (slots 70, 71).
// Read once per level build through physics_level.h.
// Callers: the dispatch table; character movers (cast, then collect the contacts to slide along).
// Threads: queries only read the world; scratch (walk stacks, terrain batches, contact records)
// comes from the calling thread's temporary arena inside a scope rewound before returning.
// Never: changes the world; answers non-finite or out-of-range positions, capsules or
// translations (one ERROR line in "physics", result 0); converts a float to an integer (the
// terrain walks it uses clamp in float first).

namespace QV_LEVEL_NS {

// A sweep's answer; without a hit the fraction is 0 (convex) or the max passed in (mesh, terrain).
struct PhysicsSweepResult {
    u32 hit;
    f32 fraction;
};

// One contact of the capsule against a shape, in the shape's frame: the normal from the shape
// toward the capsule, how deep the surfaces overlap, the point on the shape, the triangle's
// source index (-1 for convex shapes).
struct PhysicsContactPoint {
    v3 normal;
    f32 depth;
    v3 point;
    i32 feature;
};
static_assert(sizeof(PhysicsContactPoint) == 32, "PhysicsContactPoint is eight words");

struct PhysicsCapsuleCastContext {
    PhysicsWorld* world;
    u64 filter;
    PhysicsShapeFilterFn callback;
    void* user;
    v3 position;
    v3 translation;
    const CapsuleSegment* capsule;
    f32 fraction;  // starts at 1
};

struct PhysicsCapsuleCollectContext {
    PhysicsWorld* world;
    u64 filter;
    PhysicsShapeFilterFn callback;
    void* user;
    v3 position;
    const CapsuleSegment* capsule;
    PhysicsQueryContact* output;
    PhysicsContactPoint* scratch;  // room for max records
    u32 max;
    u32 count;
};

// ---- Sweeps ----

// The first fraction below `max` at which B's points (1 or 2) inflated by rb, moved by
// translation, come within a slop of A inflated by ra. With start_flag a capsule whose surface
// starts overlapping A but whose core is more than 0.01 away may still move until its core closes
// in by a further 0.005.
PhysicsSweepResult physics_capsule_sweep_convex(const PhysicsDistanceProxy* a, f32 ra, const v3* b_points, u32 b_count,
                                                f32 rb, v3 translation, f32 max, u32 start_flag);
// 1 when the capsule rests in front of the (relative) triangle's face, both ends above it by more
// than 0.01125, moves off it and the nearer end projects inside it: that face cannot stop it.
u32 physics_capsule_sweep_skip_triangle(v3 p0, v3 p1, v3 p2, v3 a, v3 b, v3 d);
PhysicsSweepResult physics_capsule_sweep_mesh(const PhysicsMeshBlob* mesh, const CapsuleSegment* capsule, v3 d,
                                              f32 max);
PhysicsSweepResult physics_capsule_sweep_terrain(const TerrainCollider* terrain, const CapsuleSegment* capsule, v3 d,
                                                 f32 max);
// The per-cell step of the terrain sweep (state: a PhysicsCapsuleTerrainSweep).
f32 physics_capsule_sweep_terrain_cell(void* state, i32 row, i32 col, u32 tris, f32 fraction);
// The capsule (in the shape's frame) against one world shape by its kind; compounds and lone
// triangles never hit.
PhysicsSweepResult physics_capsule_sweep_shape(PhysicsWorld* world, u32 shape, const CapsuleSegment* capsule, v3 d,
                                               f32 max);

// ---- Contacts (each writes at most `max` records and returns how many) ----

u32 physics_capsule_contact_segment(v3 s0, v3 s1, f32 radius, const CapsuleSegment* capsule, PhysicsContactPoint* out);
u32 physics_capsule_contact_hull(const HullView* hull, const CapsuleSegment* capsule, PhysicsContactPoint* out);
// 0 undecided (use GJK), 1 too far (no contact), 2 a face contact written (feature -1).
u32 physics_capsule_contact_triangle_face(v3 p0, v3 p1, v3 p2, v3 a, v3 b, f32 r, PhysicsContactPoint* out);
u32 physics_capsule_contacts_mesh(const PhysicsMeshBlob* mesh, const CapsuleSegment* capsule, PhysicsContactPoint* out,
                                  u32 max);
u32 physics_capsule_contacts_terrain(const TerrainCollider* terrain, const CapsuleSegment* capsule,
                                     PhysicsContactPoint* out, u32 max);
// The capsule, relative to the query position, against one world shape at its world pose.
u32 physics_capsule_contacts_shape(PhysicsWorld* world, u32 shape, v3 shape_position, quat shape_rotation,
                                   v3 query_position, const CapsuleSegment* capsule, PhysicsContactPoint* out,
                                   u32 room);

// ---- World callbacks and queries ----

f32 physics_world_cast_capsule_visit(f32 fraction, u32 proxy, u64 shape, void* context);
u32 physics_world_collect_capsule_visit(u32 proxy, u64 shape, void* context);
u32 physics_world_collect_capsule(::PhysicsWorld* world, v3 position, const CapsuleSegment* capsule, u64 filter,
                                  PhysicsShapeFilterFn callback, void* user, PhysicsQueryContact* results,
                                  u32 capacity);
f32 physics_world_cast_capsule(::PhysicsWorld* world, v3 position, const CapsuleSegment* capsule, v3 translation,
                               u64 filter, PhysicsShapeFilterFn callback, void* user);

}  // namespace QV_LEVEL_NS
