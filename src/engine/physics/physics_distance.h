// physics_distance.h: the GJK distance between two convex point sets (each optionally read through
// a hull view's support mapping), warm-started from a simplex cache the caller keeps between calls.
// Read once per level build through physics_level.h.
// Callers: hull contacts, triangle and capsule code, shape distance queries.
// Threads: pure over the caller's records.
// Never: reads a proxy's radius (callers subtract radii) or allocates.

namespace QV_LEVEL_NS {

// A convex point set: the hull of `points`, inflated by `radius`. With `hull` set, support points
// come from the view's support mapping (whose vertices `points` must be) instead of a scan.
struct PhysicsDistanceProxy {
    const v3* points;
    u32 count;
    f32 radius;
    const HullView* hull;
};

struct PhysicsGjkOutput {
    v3 point_a;  // closest point on A's core
    v3 point_b;  // closest point on B's core
    v3 normal;   // unit, from A toward B; zero when the cores overlap or touch
    f32 distance;
};
static_assert(sizeof(PhysicsGjkOutput) == 40, "PhysicsGjkOutput is ten floats");

// The support index of a proxy along d: hull_support with a view, else the first point farthest
// along d measured from point 0.
u32 physics_gjk_proxy_support(const PhysicsDistanceProxy* proxy, v3 d);

// The core distance of A and B. The cache (zero it for a fresh start) is reused when its count is
// below 4, its indices fit both sets and its rebuilt metric is within half to twice the cached one;
// it is written back when a distance comes out and left alone when the cores overlap or touch
// (distance 0, zero normal). At most 32 iterations.
void physics_gjk_distance(PhysicsGjkOutput* out, const PhysicsDistanceProxy* a, const PhysicsDistanceProxy* b,
                          PhysicsSimplexCache* cache);

}  // namespace QV_LEVEL_NS
