// physics_triangle.h: contacts of a convex shape against one triangle of a mesh or terrain: the
// triangle manifold record with its feature vocabulary, the point reduction of merged manifolds,
// the edge and vertex sets of internal-edge filtering, and the sphere, capsule and hull builders
// with the pieces they are made of. Read once per level build through physics_level.h.
// Callers: the mesh and terrain collision of the narrowphase (one builder call per candidate
// triangle, then filtering, grouping and physics_manifold_reduce); the tests.
// Threads: pure functions over the caller's records; the hull builder also writes the pair's axis
// cache and the simplex-cache users their simplex cache.
// Never: allocates (except physics_manifold_reduce, from the allocator it is given), logs or fails:
// no contact is a manifold with count 0, and a builder never writes more points than its capacity.
// Triangles are one-sided: the side (B - A) x (C - A) points to collides, a shape whose centre
// lies behind the plane gets nothing. Normals point from the triangle toward the shape.

namespace QV_LEVEL_NS {

// ---- Records ----

// The feature pair that produced a point, so that points of consecutive steps can be matched.
// Byte 0: the edge leaving the point; byte 1: its owner (1 the convex shape: a hull half-edge or the
// capsule's segment; 0 the triangle: edge 0, 1 or 2); bytes 2 and 3: the edge arriving at the point
// and its owner. Ids are turned to the other side with feature_id_flip (hull_contact.h).
typedef u32 ContactFeatureId;

// The triangle feature a contact lies on. Edge k runs from vertex k to vertex k + 1 (mod 3).
typedef u8 TriangleFeature;
enum : u8 {
    TRIANGLE_FEATURE_NONE = 0,
    TRIANGLE_FEATURE_FACE = 1,       // the triangle face was the reference (or held the closest point)
    TRIANGLE_FEATURE_HULL_FACE = 2,  // a hull face was the reference and the triangle was clipped
    TRIANGLE_FEATURE_EDGE_AB = 3,    // 3 + k for edge k
    TRIANGLE_FEATURE_EDGE_BC = 4,
    TRIANGLE_FEATURE_EDGE_CA = 5,
    TRIANGLE_FEATURE_VERTEX_A = 6,  // 6 + k for vertex k
    TRIANGLE_FEATURE_VERTEX_B = 7,
    TRIANGLE_FEATURE_VERTEX_C = 8,
};

struct TriangleContactPoint {
    v3 position;     // in the frame of the test
    f32 separation;  // along the normal; negative is penetration
    ContactFeatureId id;
    u32 triangle;  // 0 from the builders; the mesh collision stores the source triangle here
};
static_assert(sizeof(TriangleContactPoint) == 24, "TriangleContactPoint is six words");

// One tested triangle. The mesh collision zeroes it and sets points, triangle, vertex and
// edge_flags; a builder writes the rest.
struct TriangleManifold {
    v3 normal;           // unit, from the triangle toward the shape
    v3 triangle_normal;  // normalize((B - A) x (C - A)); zero for a degenerate triangle
    f32 sort_key;        // sphere builder: squared centre distance to the closest point; else 0
    u32 count;           // points written, 0 = no contact
    TriangleContactPoint* points;
    u32 triangle;
    u32 vertex[3];  // vertex ids of A, B and C (edge keys are made of them)
    TriangleFeature feature;
    u8 edge_flags;  // bits k and 4 + k: the neighbour across edge k is coplanar (0 for terrain)
};

// Scratch sets of one mesh collision call: a full set stores nothing more yet reports every value
// as new (filtering then keeps manifolds rather than dropping them).
constexpr u32 TRIANGLE_FEATURE_SET_CAPACITY = 64;
struct TriangleEdgeSet {
    u64 keys[TRIANGLE_FEATURE_SET_CAPACITY];
    u32 count;
};
struct TriangleVertexSet {
    u32 ids[TRIANGLE_FEATURE_SET_CAPACITY];
    u32 count;
};

// A point of the 2D selection of physics_manifold_reduce: plane coordinates, separation and the
// index of the point it stands for.
struct ManifoldReduceRecord {
    f32 u, v, separation;
    u32 index;
};

// ---- Feature ids, sets and reduction ----

static inline ContactFeatureId physics_feature_id_pack(u32 in_owner, u32 in_edge, u32 out_owner, u32 out_edge) {
    return (in_owner & 0xFFu) << 24 | (in_edge & 0xFFu) << 16 | (out_owner & 0xFFu) << 8 | (out_edge & 0xFFu);
}
// Both directions of an edge give one key.
static inline u64 physics_edge_key(u32 a, u32 b) {
    return a < b ? (u64)a << 32 | b : (u64)b << 32 | a;
}
u32 physics_edge_set_contains(const TriangleEdgeSet* set, u32 a, u32 b);
// 1 when the key of a and b was absent (and is now stored, unless the set is full); 0 when present.
u32 physics_edge_set_insert(TriangleEdgeSet* set, u32 a, u32 b);
u32 physics_vertex_set_insert(TriangleVertexSet* set, u32 id);
// The three edge keys of the manifold (vertex pairs 0-1, 1-2, 2-0), then its three vertex ids.
void physics_manifold_record_features(TriangleEdgeSet* edges, TriangleVertexSet* vertices,
                                      const TriangleManifold* manifold);
// Stable insertion sort of manifold pointers by ascending sort_key.
void physics_triangle_manifold_sort(TriangleManifold** manifolds, u32 count);
// The triangle feature named by the first point set of a GJK simplex cache on a triangle (A, B, C
// as points 0, 1, 2): a vertex, an edge or the face; 0 for any other set.
TriangleFeature physics_simplex_feature(const PhysicsSimplexCache* cache);
void physics_manifold_point_store(TriangleManifold* manifold, u32 index, v3 position, f32 separation,
                                  ContactFeatureId id);

// The tie rule of every selection in the reduction: value larger by more than the tolerance, or
// within it and the separation lower by more than 0.005.
u32 physics_contact_choice_better(f32 value, f32 separation, f32 best_value, f32 best_separation, f32 tolerance);
// Selects at most four records (farthest pair, largest triangle, farthest outside it), moves them
// to the front in that order and returns their count.
u32 physics_manifold_reduce_2d(ManifoldReduceRecord* records, u32 count);
// Reduces one merged group of points (possibly from several triangles) to at most four whole
// points at the front of `points`; returns the count. Two 16-byte aligned scratch blocks come from
// the allocator when count is above 1.
u32 physics_manifold_reduce(TriangleContactPoint* points, u32 count, v3 normal, Allocator* allocator);

// ---- Sphere and capsule ----

// The speculative gap the builders reach beyond the radius (contacts while up to this far apart).
constexpr f32 TRIANGLE_CONTACT_MARGIN = 0.02f;

struct TriangleClosestPoint {
    v3 point;
    TriangleFeature region;  // face, edge or vertex of the triangle the point lies on
};
struct LineClosestPoints {
    v3 on_first;   // p + s e
    v3 on_second;  // q + t f
    f32 s, t;
};
// The best separating axis between a capsule segment and the triangle's edges; edge -1 and
// separation -FLT_MAX when no edge qualified.
struct EdgeAxis {
    v3 axis;
    f32 separation;
    i32 edge;
    i32 reserved;  // -1 without an edge, 0 once one was chosen
};
// A plane n . p = offset.
struct TrianglePlane {
    v3 normal;
    f32 offset;
};

TriangleClosestPoint physics_triangle_closest_point(v3 p, v3 a, v3 b, v3 c);
// Closest points of the lines p + s e and q + t f, unclamped; parallel lines give t 0.
LineClosestPoints physics_line_closest_points(v3 p, v3 e, v3 q, v3 f);
// The segment's ends with their ids: 0 and 0x00010001.
void physics_capsule_segment_make(PhysicsManifoldPoint segment[2], v3 p0, v3 p1);
// Clips the segment in place to the triangle's three side planes (edges CA, AB, BC); 1 when two
// points remain.
u32 physics_segment_clip_to_triangle(PhysicsManifoldPoint segment[2], v3 a, v3 b, v3 c, v3 n);
EdgeAxis physics_capsule_triangle_edge_axis(v3 a, v3 b, v3 c, TrianglePlane plane, v3 p0, v3 p1);
// Two points halfway between the capsule surface and the plane.
void physics_capsule_face_manifold(TriangleManifold* manifold, const PhysicsManifoldPoint segment[2],
                                   TrianglePlane plane, f32 radius);
// One point between the segment and the axis's edge; leaves the manifold alone when the segment is
// parallel to the edge or their closest points lie off either of them.
void physics_capsule_edge_contact(TriangleManifold* manifold, v3 a, v3 b, v3 c, v3 n, v3 p0, v3 p1, f32 radius,
                                  const EdgeAxis* axis);

// A sphere (capacity at least 1) and a capsule P0-P1 (capacity at least 2; the cache is the
// pair's GJK simplex cache) against triangle A, B, C.
void physics_tri_sphere(TriangleManifold* manifold, u32 capacity, v3 a, v3 b, v3 c, v3 centre, f32 radius);
void physics_tri_capsule(TriangleManifold* manifold, u32 capacity, v3 a, v3 b, v3 c, v3 p0, v3 p1, f32 radius,
                         PhysicsSimplexCache* cache);

// ---- Hull ----

// Polygons of the hull clippers: a face of at most 128 corners cut by three triangle sides, or a
// triangle cut by at most 128 face sides, stays within this many vertices.
constexpr u32 TRIANGLE_CLIP_CAPACITY = 132;
constexpr u32 TRIANGLE_CLIP_MAX_CORNERS = 128;

// A polygon vertex of the clippers: position, distance to the reference plane and feature id.
typedef PhysicsManifoldPoint ClipVertex;
struct TriangleClipScratch {
    ClipVertex a[TRIANGLE_CLIP_CAPACITY];
    ClipVertex b[TRIANGLE_CLIP_CAPACITY];
};

struct SatTriangle {
    v3 a, b, c;
    v3 edge[3];  // B - A, C - B, A - C
    v3 normal;
    f32 offset;  // normal . A
};

// A candidate axis: normal from the triangle toward the hull, separation along it (positive apart).
// Triangle face: index_a 0, index_b the hull's support vertex. Hull face: index_a the deepest
// triangle vertex, index_b the face. Edge pair: the triangle edge and the pair's first half-edge
// (both -1 when no pair qualified).
struct SatAxis {
    v3 normal;
    f32 separation;
    u32 index_a;
    u32 index_b;
};

// The axis that decided a hull and triangle pair, kept with the triangle between steps; zero is
// empty.
enum : u8 {
    TRIANGLE_AXIS_NONE = 0,
    TRIANGLE_AXIS_TRIANGLE_FACE = 1,
    TRIANGLE_AXIS_HULL_FACE = 2,
    TRIANGLE_AXIS_EDGE_PAIR = 3,
    TRIANGLE_AXIS_BEHIND = 4,  // the hull's centre lies behind the triangle plane
};
struct TriangleAxisCache {
    f32 separation;  // found with the axis by the last full search
    u8 kind;
    u8 index_a;
    u8 index_b;
    u8 testing;  // 1 while the cached axis is being re-tested
};
static_assert(sizeof(TriangleAxisCache) == 8, "TriangleAxisCache is eight bytes");

// A hull's edges and face planes in groups of PHYS_LANES lanes for the axis queries. Edge group
// rows: origin x, y, z; direction x, y, z; the two face normals (x, y, z each); plane group rows:
// normal x, y, z, offset. Empty edge lanes are zero, empty plane lanes have a zero normal and an
// infinite offset, so neither ever wins.
struct HullSimdTables {
    f32* edges;
    f32* planes;
    i32 edge_group_count;
    i32 plane_group_count;
};
constexpr u32 HULL_EDGE_ROWS = 12;
constexpr u32 HULL_PLANE_ROWS = 4;

HullSimdTables physics_hull_simd_tables(const HullView* hull, Allocator* allocator);

SatTriangle physics_sat_triangle_make(v3 a, v3 b, v3 c);
// 2 if C . d beats both others, else 1 if B . d beats A . d, else 0.
u32 physics_triangle_deepest_vertex(const v3 vertices[3], v3 d);
SatAxis physics_triangle_face_axis(const SatTriangle* triangle, const HullView* hull);
SatAxis physics_hull_face_axis(const SatTriangle* triangle, const HullSimdTables* tables);
SatAxis physics_hull_edge_axis(const SatTriangle* triangle, const HullView* hull, const HullSimdTables* tables);
// The axis (not negated, out of the hull) and separation of triangle edge `edge` against the hull
// edge of even half-edge `half_edge`; 0 when the pair does not qualify.
u32 physics_edge_pair_axis(const SatTriangle* triangle, const HullView* hull, u32 edge, u32 half_edge, v3* axis,
                           f32* separation);
// Face manifolds with the triangle face or a hull face as reference; both return the smallest
// separation of the points they considered (FLT_MAX when the face polygon was clipped away, the
// axis's separation when the triangle was).
f32 physics_triangle_face_clip_hull(TriangleManifold* manifold, u32 capacity, const SatTriangle* triangle,
                                    const HullView* hull, const SatAxis* axis, TriangleAxisCache* cache,
                                    u32 speculative, f32 margin, TriangleClipScratch* scratch);
f32 physics_hull_face_clip_triangle(TriangleManifold* manifold, u32 capacity, const SatTriangle* triangle,
                                    const HullView* hull, const SatAxis* axis, TriangleAxisCache* cache,
                                    u32 speculative, f32 margin, TriangleClipScratch* scratch);
// One point between a triangle edge and a hull edge when their closest points lie on both.
void physics_hull_triangle_edge_contact(TriangleManifold* manifold, u32 capacity, const SatTriangle* triangle,
                                        const HullView* hull, const SatAxis* axis, TriangleAxisCache* cache);
// 1 when the cached axis settled the pair: still apart, or the manifold rebuilt from it.
u32 physics_triangle_axis_cache_test(TriangleManifold* manifold, u32 capacity, const SatTriangle* triangle,
                                     const HullView* hull, f32 margin, f32 tolerance, u32 speculative,
                                     TriangleAxisCache* cache, TriangleClipScratch* scratch);

// A hull in its own frame against triangle A, B, C (capacity at least 4): margin and tolerance are
// the speculative gap and the axis tolerance in hull units; the margin counts only with the
// speculative flag.
void physics_tri_hull(TriangleManifold* manifold, u32 capacity, v3 a, v3 b, v3 c, const HullView* hull,
                      const HullSimdTables* tables, f32 margin, f32 tolerance, u32 speculative,
                      TriangleAxisCache* cache, TriangleClipScratch* scratch);

}  // namespace QV_LEVEL_NS
