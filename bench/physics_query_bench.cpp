// Convex pair contacts, rays and GJK casts per CPU level (one lane) against Bullet (libbullet-dev,
// linked into this benchmark only) on the same pairs: a box resting on a box (ours with a cache
// hit) against btBoxBoxDetector, hull pairs against btPolyhedralContactClipping (ours with a cache
// hit and with the full search at 32 vertices), sphere and capsule pairs, rays per convex kind
// against btCollisionWorld::rayTestSingle, and hull casts against btGjkConvexCast. Each row
// interleaves the two over its rounds and reports the medians as items per second, the ratio (ours
// over Bullet's items per second), a hash of our results (equal at every level) and the load.
#include <BulletCollision/CollisionDispatch/btBoxBoxDetector.h>
#include <BulletCollision/CollisionDispatch/btCollisionObject.h>
#include <BulletCollision/CollisionDispatch/btCollisionWorld.h>
#include <BulletCollision/CollisionShapes/btBoxShape.h>
#include <BulletCollision/CollisionShapes/btCapsuleShape.h>
#include <BulletCollision/CollisionShapes/btConvexHullShape.h>
#include <BulletCollision/CollisionShapes/btConvexPolyhedron.h>
#include <BulletCollision/CollisionShapes/btSphereShape.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkConvexCast.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkPairDetector.h>
#include <BulletCollision/NarrowPhaseCollision/btPolyhedralContactClipping.h>
#include <BulletCollision/NarrowPhaseCollision/btVoronoiSimplexSolver.h>
#include <benchmark/benchmark.h>
#include <math.h>

#include <vector>

#include "bench_util.h"
#include "engine/physics/physics_test_builds.h"
#include "engine/physics_collision/hull_build.h"
#include "lib/memory.h"
#include "lib/rng.h"
#include "os/os_cpu_level.h"
#include "os/os_time.h"

namespace {

constexpr u32 QUERY_BENCH_ROUNDS = 7;
constexpr u32 QUERY_BENCH_PAIRS = 64;

// Counts Bullet's contact points (the work its callers would do with them).
struct QueryBenchResult : btDiscreteCollisionDetectorInterface::Result {
    u32 points = 0;
    void setShapeIdentifiersA(int, int) override {}
    void setShapeIdentifiersB(int, int) override {}
    void addContactPoint(const btVector3&, const btVector3&, btScalar depth) override {
        if (depth < 0.02f) points++;
    }
};

u64 query_bench_mix(u64 h, f32 v) {
    return (h ^ __builtin_bit_cast(u32, v)) * 0x100000001b3ull;
}

enum QueryBenchRow : u32 {
    QB_BOX_BOX,
    QB_HULL_CACHED,
    QB_HULL_FULL,
    QB_SPHERES,
    QB_CAPSULES,
    QB_RAY_SPHERE,
    QB_RAY_CAPSULE,
    QB_RAY_BOX,
    QB_RAY_HULL,
    QB_CAST,
};

struct QueryBenchData {
    std::vector<HullView> hulls;  // 32-vertex hulls, two per pair
    std::vector<PhysicsHullBlob*> blobs;
    std::vector<btConvexHullShape*> bt_hulls;
    std::vector<v3> offsets;  // B's placement per pair
    std::vector<quat> turns;
    HullView box_low, box_high;
};

// Our side of one row in the build `ns`, over every pair once; returns the hash of the answers.
#define QUERY_BENCH_OURS(ns)                                                                                         \
    do {                                                                                                             \
        u64 h = 1469598103934665603ull;                                                                              \
        for (u32 i = 0; i < QUERY_BENCH_PAIRS; i++) {                                                                \
            PhysicsManifold m;                                                                                       \
            v3 t = d->offsets[i];                                                                                    \
            quat q = d->turns[i];                                                                                    \
            switch (row) {                                                                                           \
                case QB_BOX_BOX:                                                                                     \
                    physics_collide_hulls(&d->box_low, &d->box_high, v3{0.1f * (i % 3), 1.49f, 0}, quat{0, 0, 0, 1}, \
                                          0.02f, &sat[i], &m);                                                       \
                    h = query_bench_mix(h, m.count ? m.points[0].separation : 1);                                    \
                    break;                                                                                           \
                case QB_HULL_CACHED:                                                                                 \
                case QB_HULL_FULL:                                                                                   \
                    if (row == QB_HULL_FULL) sat[i] = PhysicsSatCache{};                                             \
                    physics_collide_hulls(&d->hulls[2 * i], &d->hulls[2 * i + 1], t, q, 0.02f, &sat[i], &m);         \
                    h = query_bench_mix(h, m.count ? m.points[0].separation : 1);                                    \
                    break;                                                                                           \
                case QB_SPHERES: {                                                                                   \
                    SphereCollider a = {v3{0, 0, 0}, 1}, b = {v3{0, 0, 0}, 0.8f};                                    \
                    ns::physics_collide_spheres(&a, &b, query_bench_scale(t, 0.6f), q, 0.02f, &m);                   \
                    h = query_bench_mix(h, m.count ? m.points[0].separation : 1);                                    \
                    break;                                                                                           \
                }                                                                                                    \
                case QB_CAPSULES: {                                                                                  \
                    CapsuleSegment a = {v3{0, -0.5f, 0}, v3{0, 0.5f, 0}, 0.4f}, b = a;                               \
                    ns::physics_collide_capsules(&a, &b, query_bench_scale(t, 0.25f), q, 0.02f, &m);                 \
                    h = query_bench_mix(h, m.count ? m.points[0].separation : 1);                                    \
                    break;                                                                                           \
                }                                                                                                    \
                case QB_CAST: {                                                                                      \
                    Collider target = {}, shape = {};                                                                \
                    target.type = shape.type = ColliderType_Hull;                                                    \
                    target.hull = HullCollider{d->blobs[2 * i], 1};                                                  \
                    shape.hull = HullCollider{d->blobs[2 * i + 1], 1};                                               \
                    v3 from = query_bench_scale(t, 2.0f), by = query_bench_scale(t, -2.0f);                          \
                    PhysicsHit hit = {};                                                                             \
                    ns::physics_cast_convex(&target, &shape, &from, &q, &by, 1, &hit);                               \
                    h = query_bench_mix(h, hit.fraction);                                                            \
                    break;                                                                                           \
                }                                                                                                    \
                default: {                                                                                           \
                    Collider target = {};                                                                            \
                    if (row == QB_RAY_SPHERE) {                                                                      \
                        target.type = ColliderType_Sphere;                                                           \
                        target.sphere = SphereCollider{v3{0, 0, 0}, 1};                                              \
                    } else if (row == QB_RAY_CAPSULE) {                                                              \
                        target.type = ColliderType_Capsule;                                                          \
                        target.capsule = CapsuleCollider{v3{0, -0.5f, 0}, 0.5f, v3{0, 0.5f, 0}};                     \
                    } else if (row == QB_RAY_BOX) {                                                                  \
                        target.type = ColliderType_Box;                                                              \
                        target.box = BoxCollider{v3{0, 0, 0}, v3{0.8f, 0.6f, 0.7f}};                                 \
                    } else {                                                                                         \
                        target.type = ColliderType_Hull;                                                             \
                        target.hull = HullCollider{d->blobs[2 * i], 1};                                              \
                    }                                                                                                \
                    v3 from = query_bench_scale(t, 2.0f), by = query_bench_scale(t, -2.0f);                          \
                    PhysicsHit hit = {};                                                                             \
                    ns::physics_ray_convex(&target, &from, &by, 1, &hit);                                            \
                    h = query_bench_mix(h, hit.fraction);                                                            \
                    break;                                                                                           \
                }                                                                                                    \
            }                                                                                                        \
        }                                                                                                            \
        return h;                                                                                                    \
    } while (0)

v3 query_bench_scale(v3 v, f32 s) {
    return v3{v.x * s, v.y * s, v.z * s};
}

u64 query_bench_ours(i32 level, u32 row, const QueryBenchData* d, PhysicsSatCache* sat) {
    if (level == 2) QUERY_BENCH_OURS(qv_avx2);
    if (level == 1) QUERY_BENCH_OURS(qv_avx);
    QUERY_BENCH_OURS(qv_sse42);
}

btTransform query_bench_bt(v3 t, quat q) {
    return btTransform(btQuaternion(q.x, q.y, q.z, q.w), btVector3(t.x, t.y, t.z));
}

// Bullet's side of one row over every pair once; returns the number of contacts or hits.
u32 query_bench_peer(u32 row, const QueryBenchData* d, btBoxShape* low, btBoxShape* high) {
    u32 count = 0;
    btSphereShape sphere(1), small_sphere(0.8f);
    btCapsuleShape capsule(0.4f, 1.0f), ray_capsule(0.5f, 1.0f);
    btBoxShape ray_box(btVector3(0.8f, 0.6f, 0.7f));
    for (u32 i = 0; i < QUERY_BENCH_PAIRS; i++) {
        v3 t = d->offsets[i];
        quat q = d->turns[i];
        QueryBenchResult result;
        switch (row) {
            case QB_BOX_BOX: {
                btBoxBoxDetector detector(low, high);
                btDiscreteCollisionDetectorInterface::ClosestPointInput input;
                input.m_transformA.setIdentity();
                input.m_transformB = query_bench_bt(v3{0.1f * (i % 3), 1.49f, 0}, quat{0, 0, 0, 1});
                detector.getClosestPoints(input, result, nullptr);
                count += result.points;
                break;
            }
            case QB_HULL_CACHED:
            case QB_HULL_FULL: {
                const btConvexPolyhedron* a = d->bt_hulls[2 * i]->getConvexPolyhedron();
                const btConvexPolyhedron* b = d->bt_hulls[2 * i + 1]->getConvexPolyhedron();
                btTransform ta;
                ta.setIdentity();
                btTransform tb = query_bench_bt(t, q);
                btVector3 sep;
                if (btPolyhedralContactClipping::findSeparatingAxis(*a, *b, ta, tb, sep, result)) {
                    btVertexArray v1, v2;
                    btPolyhedralContactClipping::clipHullAgainstHull(sep, *a, *b, ta, tb, -1e30f, 0.02f, v1, v2,
                                                                     result);
                }
                count += result.points;
                break;
            }
            case QB_SPHERES:
            case QB_CAPSULES: {
                // Bullet's sphere and capsule pairs go through its GJK pair detector.
                btVoronoiSimplexSolver simplex;
                btConvexShape* a = row == QB_SPHERES ? (btConvexShape*)&sphere : &capsule;
                btConvexShape* b = row == QB_SPHERES ? (btConvexShape*)&small_sphere : &capsule;
                btGjkPairDetector detector(a, b, &simplex, nullptr);
                btDiscreteCollisionDetectorInterface::ClosestPointInput input;
                input.m_transformA.setIdentity();
                input.m_transformB = query_bench_bt(query_bench_scale(t, row == QB_SPHERES ? 0.6f : 0.25f), q);
                detector.getClosestPoints(input, result, nullptr);
                count += result.points;
                break;
            }
            case QB_CAST: {
                btVoronoiSimplexSolver simplex;
                btGjkConvexCast cast(d->bt_hulls[2 * i + 1], d->bt_hulls[2 * i], &simplex);
                btConvexCast::CastResult out;
                btTransform ta;
                ta.setIdentity();
                if (cast.calcTimeOfImpact(query_bench_bt(query_bench_scale(t, 2.0f), q), query_bench_bt(v3{0, 0, 0}, q),
                                          ta, ta, out))
                    count++;
                break;
            }
            default: {
                btCollisionShape* shape = row == QB_RAY_SPHERE    ? (btCollisionShape*)&sphere
                                          : row == QB_RAY_CAPSULE ? (btCollisionShape*)&ray_capsule
                                          : row == QB_RAY_BOX     ? (btCollisionShape*)&ray_box
                                                                  : (btCollisionShape*)d->bt_hulls[2 * i];
                btCollisionObject object;
                object.setCollisionShape(shape);
                btTransform identity;
                identity.setIdentity();
                v3 from = query_bench_scale(t, 2.0f);
                btTransform f = query_bench_bt(from, quat{0, 0, 0, 1}),
                            to = query_bench_bt(v3{0, 0, 0}, quat{0, 0, 0, 1});
                btCollisionWorld::ClosestRayResultCallback callback(f.getOrigin(), to.getOrigin());
                btCollisionWorld::rayTestSingle(f, to, &object, shape, identity, callback);
                count += callback.hasHit();
                break;
            }
        }
    }
    return count;
}

void query_bench_row(benchmark::State& state) {
    i32 level = (i32)state.range(0);
    u32 row = (u32)state.range(1);
    if (level > os_cpu_level_detect()) {
        state.SkipWithError("this processor lacks the level");
        return;
    }
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    QueryBenchData d;
    Pcg32 g;
    pcg32_seed(&g, 77, 4);
    for (u32 i = 0; i < 2 * QUERY_BENCH_PAIRS; i++) {
        std::vector<v3> cloud;
        for (u32 k = 0; k < 32; k++) {
            f32 z = pcg32_range_f32(&g, -1, 1), a = pcg32_range_f32(&g, 0, 6.2831853f), r = sqrtf(1 - z * z);
            cloud.push_back(v3{r * cosf(a), r * sinf(a), z});
        }
        PhysicsHullBlob* blob = nullptr;
        HullBuildDesc desc = {cloud.data(), (u32)cloud.size(), 0, 0};
        if (hull_build(&desc, &alloc, &blob) != 0) {
            state.SkipWithError("hull_build failed");
            return;
        }
        d.blobs.push_back(blob);
        d.hulls.push_back(hull_view_from_blob(blob));
        const HullView& v = d.hulls.back();
        btConvexHullShape* shape = new btConvexHullShape(&v.vertices[0].x, (int)v.vertex_count, (int)sizeof(v3));
        shape->setMargin(0);
        shape->initializePolyhedralFeatures();
        d.bt_hulls.push_back(shape);
    }
    for (u32 i = 0; i < QUERY_BENCH_PAIRS; i++) {
        v3 dir = {pcg32_range_f32(&g, -1, 1), pcg32_range_f32(&g, -1, 1), pcg32_range_f32(&g, -1, 1)};
        f32 len = sqrtf(dir.x * dir.x + dir.y * dir.y + dir.z * dir.z);
        // Touching or nearly: the hulls' radius is at most 1.
        d.offsets.push_back(query_bench_scale(dir, 1.9f / len));
        quat q = {pcg32_range_f32(&g, -1, 1), pcg32_range_f32(&g, -1, 1), pcg32_range_f32(&g, -1, 1),
                  pcg32_range_f32(&g, -1, 1)};
        f32 ql = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
        d.turns.push_back(quat{q.x / ql, q.y / ql, q.z / ql, q.w / ql});
    }
    qv_sse42::physics_box_hull(&d.box_low, v3{0, 0, 0}, v3{2, 1, 2}, &alloc);
    qv_sse42::physics_box_hull(&d.box_high, v3{0, 0, 0}, v3{0.5f, 0.5f, 0.5f}, &alloc);
    btBoxShape low(btVector3(2, 1, 2)), high(btVector3(0.5f, 0.5f, 0.5f));
    low.setMargin(0);
    high.setMargin(0);
    std::vector<PhysicsSatCache> sat(QUERY_BENCH_PAIRS);
    // Bullet's hull clipping runs a few thousand pairs a second: fewer repetitions on those rows.
    u32 reps = row == QB_HULL_CACHED || row == QB_HULL_FULL ? 4 : 100;
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ours, peer;
    u64 hash = 0;
    u32 peer_count = 0;
    // A first pass fills the caches (the cache-hit rows measure the steps after it).
    query_bench_ours(level, row, &d, sat.data());
    for (auto _ : state) {
        for (u32 round = 0; round < QUERY_BENCH_ROUNDS; round++) {
            bench_load_sample(&load);
            u64 t0 = os_now_ns();
            for (u32 r = 0; r < reps; r++) hash = query_bench_ours(level, row, &d, sat.data());
            u64 t1 = os_now_ns();
            for (u32 r = 0; r < reps; r++) peer_count = query_bench_peer(row, &d, &low, &high);
            u64 t2 = os_now_ns();
            ours.push_back((double)(t1 - t0) / (reps * QUERY_BENCH_PAIRS));
            peer.push_back((double)(t2 - t1) / (reps * QUERY_BENCH_PAIRS));
        }
    }
    for (btConvexHullShape* s : d.bt_hulls) delete s;
    arena_destroy(arena);
    state.counters["ours_per_s"] = 1e9 / bench_median(ours);
    state.counters["bullet_per_s"] = 1e9 / bench_median(peer);
    state.counters["ratio"] = bench_median(peer) / bench_median(ours);
    state.counters["hash"] = (double)(hash & 0xFFFFFFFFu);
    state.counters["bullet_results"] = peer_count;
    bench_load_report(state, &load, 1);
}

}  // namespace

// Level (0 sse42, 1 avx, 2 avx2), then the row: 0 box/box cached, 1 hull/hull cached, 2 hull/hull
// full search, 3 spheres, 4 capsules, 5-8 rays at a sphere, capsule, box and hull, 9 hull casts.
BENCHMARK(query_bench_row)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
