// physics_collider.h: the collider records every physics build shares: Collider and its eight
// kinds, compounds, filters, materials, placed colliders, mass results, the fixed-step clock and
// the records world queries answer in.
// Callers: the physics world, queries and contacts of every CPU level; the netcode and the ECS,
// which carry colliders by value.
// Threads: plain values.
// Never: owns what a collider points at: cooked meshes, hull blobs, terrain arrays and compounds
// outlive every collider that refers to them (a kind with a pointer is invalid while it is null).
#pragma once

#include "engine/physics_collision/hull.h"

struct PhysicsMeshBlob;
struct CompoundShape;

enum ColliderType : u32 {
    ColliderType_Sphere = 0,
    ColliderType_Capsule = 1,
    ColliderType_Box = 2,
    ColliderType_Triangle = 3,
    ColliderType_Terrain = 4,
    ColliderType_TriMesh = 5,
    ColliderType_Hull = 6,
    ColliderType_Compound = 7,
};

struct SphereCollider {
    v3 center;
    f32 radius;
};

// The points within radius of the segment point_a - point_b.
struct CapsuleCollider {
    v3 point_a;
    f32 radius;
    v3 point_b;
};

// Axis-aligned in the collider's frame.
struct BoxCollider {
    v3 center;
    v3 half_size;
};

struct TriangleCollider {
    v3 point_a;
    v3 point_b;
    v3 point_c;
};

// A cooked height field held by value; the arrays are borrowed (the terrain code lays them out).
struct TerrainCollider {
    const i16* heights;  // (rows + 1) x (cols + 1), row by row
    const void* patches;
    const void* tiles;
    const void* quarters;
    const void* sections;
    i32 rows;  // cells along z
    i32 cols;  // cells along x
    i32 patches_per_row, tiles_per_row, quarters_per_row, sections_per_row;
    i32 patch_rows, tile_rows, quarter_rows, section_rows;
    v3 scale;  // cell width, height unit, cell depth
};
static_assert(sizeof(TerrainCollider) == 96 && offsetof(TerrainCollider, rows) == 40 &&
                  offsetof(TerrainCollider, scale) == 80,
              "TerrainCollider layout");

struct TriMeshCollider {
    const PhysicsMeshBlob* mesh;
};

// A uniform scale applies to every length of the hull.
struct HullCollider {
    const PhysicsHullBlob* hull;
    f32 scale;
};

struct CompoundCollider {
    const CompoundShape* compound;
    f32 scale;
};

struct Collider {
    ColliderType type;
    union {
        SphereCollider sphere;
        CapsuleCollider capsule;
        BoxCollider box;
        TriangleCollider triangle;
        TerrainCollider terrain;
        TriMeshCollider trimesh;
        HullCollider hull;
        CompoundCollider compound;
    };
};
static_assert(sizeof(Collider) == 104 && offsetof(Collider, sphere) == 8, "Collider is 104 bytes");

struct CompoundChild {
    Collider collider;
    v3 pos;       // child origin in the compound frame
    quat rot;     // normalised when stored
    f32 density;  // mass per unit volume
};
static_assert(sizeof(CompoundChild) == 136 && offsetof(CompoundChild, pos) == 104 &&
                  offsetof(CompoundChild, rot) == 116,
              "CompoundChild layout");

// Its first five fields sit like a hull blob's, so one path reads either's centre, inertia and
// volume slot (a compound keeps its mass there).
struct CompoundShape {
    aabb bounds;            // the children's boxes at scale 1, compound frame
    v3 center;              // centre of mass
    f32 mass;               // sum of volume x density
    quat inertia_rotation;  // principal frame -> compound frame
    v3 inertia_diagonal;    // per unit mass about center
    f32 center_radius;      // largest |pos - center| + child radius
    f32 origin_radius;      // largest |pos| + child radius
    u32 child_count;        // 1 to 255
    const CompoundChild* children;
};
static_assert(sizeof(CompoundShape) == 88 && offsetof(CompoundShape, child_count) == 76 &&
                  offsetof(CompoundShape, children) == 80,
              "CompoundShape layout");

struct PrincipalInertia {
    quat rotation;
    v3 diagonal;  // per unit mass about the collider's centre
};

struct PhysicsMassProperties {
    f32 mass;
    v3 center;
    v3 inertia_diagonal;      // xx, yy, zz
    v3 inertia_off_diagonal;  // xy, xz, yz (the negated products of inertia)
};

struct PhysicsFilter {
    u32 category;
    u32 mask;
    i32 group;
};

// One shape of a world as the body queries report it: the owning body, the shape's key, the body's
// state (0 static, 1 awake, 2 asleep), its geometry, its world pose (body pose times local pose,
// the rotation not normalised), its stored world box and its filter.
struct PhysicsShapeInfo {
    PhysicsHandle body;
    u32 key;
    u32 state;
    Collider collider;
    const PhysicsMeshBlob* mesh;  // a triangle-mesh shape's cooked mesh; null for other kinds
    v3 position;
    quat rotation;
    aabb bounds;
    PhysicsFilter filter;
};
static_assert(sizeof(PhysicsShapeInfo) == 192, "PhysicsShapeInfo is 192 bytes");

// The answer of a ray or cast: the fraction of the translation at first contact, the target's
// outward normal there (zero when the query starts inside or touching), the contact point on the
// target, and the triangle of a mesh or terrain target (-1 for convex targets).
struct PhysicsHit {
    f32 fraction;
    v3 normal;
    v3 point;
    i32 feature;
};
static_assert(sizeof(PhysicsHit) == 32 && offsetof(PhysicsHit, point) == 16, "PhysicsHit layout");

// The answer of a distance or closest-point query: the signed surface distance (negative inside),
// the unit direction from the first shape toward the second (or the query point), the point on the
// first shape (or the closest point), and the triangle of a mesh target (-1 for convex targets).
struct PhysicsClosestPoint {
    f32 distance;
    v3 normal;
    v3 point;
    i32 feature;
};
static_assert(sizeof(PhysicsClosestPoint) == 32, "PhysicsClosestPoint layout");

// ---- World queries ----

// A world query's answer for one shape: the shape, then its hit in world space (the fraction is a
// distance for nearest searches; the feature is -1 for convex shapes).
struct PhysicsQueryHit {
    PhysicsShapeRef shape;
    PhysicsHit hit;
};
static_assert(sizeof(PhysicsQueryHit) == 44 && offsetof(PhysicsQueryHit, hit) == 12, "PhysicsQueryHit layout");

// One contact point of a capsule against a world shape, in world space: the normal points from the
// shape toward the capsule, depth is how far the surfaces overlap (the radii minus the core
// distance), point lies on the shape, feature is a triangle's source index or -1.
struct PhysicsQueryContact {
    PhysicsShapeRef shape;
    v3 normal;
    f32 depth;
    v3 point;
    i32 feature;
};
static_assert(sizeof(PhysicsQueryContact) == 44 && offsetof(PhysicsQueryContact, depth) == 24,
              "PhysicsQueryContact layout");

enum : u32 {
    PHYSICS_WORLD_QUERY_RAY = 0,
    PHYSICS_WORLD_QUERY_CAST = 1,
    PHYSICS_WORLD_QUERY_OVERLAP = 2,
    PHYSICS_WORLD_QUERY_NEAREST = 3,
};

// One query of a world query batch. Rays and casts travel direction x max_distance (a max_distance
// not above 0 counts as 1); `shape` and `rotation` serve casts and overlaps; `radius` bounds a
// nearest search.
struct PhysicsWorldQuery {
    u32 kind;
    Collider shape;
    v3 origin;
    quat rotation;
    v3 direction;
    f32 max_distance;
    f32 radius;
    u64 filter;
};
static_assert(sizeof(PhysicsWorldQuery) == 168 && offsetof(PhysicsWorldQuery, origin) == 112 &&
                  offsetof(PhysicsWorldQuery, direction) == 140 && offsetof(PhysicsWorldQuery, filter) == 160,
              "PhysicsWorldQuery layout");

// The answer of one batch query: hit 1 or 0 (an overlap: the count is not 0), the overlap count,
// and the closest hit, whose fraction is a distance along the ray or cast (fraction x max
// distance) or from the nearest point. Zeroed with feature -1 before the query runs.
struct PhysicsWorldQueryResult {
    i32 hit;
    u32 count;
    PhysicsQueryHit record;
};
static_assert(sizeof(PhysicsWorldQueryResult) == 52, "PhysicsWorldQueryResult layout");

// One plane of the slide helpers: pushes move along `normal`, at most `max_push` in total; `push`
// is written by physics_solve_planes; `blocking` planes also clip velocity.
struct PhysicsSlidePlane {
    v3 normal;
    f32 distance;
    f32 max_push;
    f32 push;
    i32 blocking;
};
static_assert(sizeof(PhysicsSlidePlane) == 28, "PhysicsSlidePlane is seven words");

struct PhysicsSlideResult {
    v3 position;
    u32 passes;
};

// A ray clipped by a hull's planes: the entry and exit parameters, the entry plane (-1 for none)
// and whether the ray runs parallel to and outside some plane.
struct PhysicsPlaneClip {
    f32 t_enter;
    f32 t_exit;
    i32 plane;
    i32 parallel_miss;
};

struct PhysicsMaterial {
    f32 friction;
    f32 restitution;
};

// Degrees of freedom a body may not move in (world axes); a set is below 64.
constexpr u32 PHYSICS_LOCK_LINEAR_X = 1;
constexpr u32 PHYSICS_LOCK_LINEAR_Y = 2;
constexpr u32 PHYSICS_LOCK_LINEAR_Z = 4;
constexpr u32 PHYSICS_LOCK_ANGULAR_X = 8;
constexpr u32 PHYSICS_LOCK_ANGULAR_Y = 16;
constexpr u32 PHYSICS_LOCK_ANGULAR_Z = 32;

// A body's mass, centre of mass (body space) and inertia tensor about that centre: xx, yy, zz,
// xy, xz, yz of the symmetric matrix [[xx, xy, xz], [xy, yy, yz], [xz, yz, zz]].
struct PhysicsMassData {
    f32 mass;
    v3 center;
    f32 inertia[6];
};
static_assert(sizeof(PhysicsMassData) == 40, "PhysicsMassData is ten floats");

// One shape of a body description. A set `mesh` makes a triangle-mesh shape whatever the
// collider's kind; a rotation with a NaN component is the identity; category and mask both 0 mean
// category 1 and mask 0xFFFFFFFF.
struct PhysicsShapeDesc {
    Collider collider;
    const PhysicsMeshBlob* mesh;
    v3 position;  // shape frame in body space
    quat rotation;
    f32 density;
    PhysicsMaterial material;
    PhysicsFilter filter;
    u32 contact_events;
    u32 hit_events;
    u32 sensor;
    u32 sensor_events;
};

// A body to create. Velocities are ignored for static bodies; caps and mass apply to dynamic ones.
struct PhysicsBodyDesc {
    u32 type;  // PHYSICS_BODY_STATIC 0, KINEMATIC 1, DYNAMIC 2
    v3 position;
    quat rotation;
    v3 linear_velocity;
    v3 angular_velocity;
    f32 linear_damping;
    f32 angular_damping;
    f32 gravity_scale;  // 0 means 1
    u32 no_gravity;
    u32 start_asleep;
    u32 never_sleep;
    f32 sleep_threshold;  // not above 0 means 0.05
    u32 locks;            // PHYSICS_LOCK_* set
    f32 max_linear_speed;   // not above 0: no cap of its own
    f32 max_angular_speed;  // likewise
    i32 mass_override;  // 0 from the shapes, 1 `mass_data.mass` with the rest from the shapes, 2 all given
    PhysicsMassData mass_data;
    u64 user_data;
    const PhysicsShapeDesc* shapes;
    u32 shape_count;
};

struct ColliderBody {
    Collider collider;
    v3 pos;
    quat rot;
    f32 scale;
    PhysicsFilter filter;
    u8 exclusion[16];
};

struct EcsCollider {
    Collider collider;
    PhysicsFilter filter;
};

// A fixed-step clock with one accumulator per thread slot.
struct PhysicsFixedStep {
    f32 step;  // seconds per step
    i32 max_steps;
    f32 max_dt;  // step x max_steps
    f32 accumulators[128];
};
