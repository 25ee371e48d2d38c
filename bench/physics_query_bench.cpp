// World queries over lanes (described at their row below), and convex pair contacts, rays and GJK
// casts per CPU level (one lane) against textbook peers on the same pairs
// (bench/physics_convex_peers.h): box on box (ours with a cache hit) and hull pairs
// (ours with a cache hit and with the full search at 32 vertices) against the separating-axis test
// with Gauss-map pruning of edge pairs and reference-face clipping; sphere and capsule pairs
// against the closed form and the closest points of two segments; rays per convex kind against
// the quadratic (sphere, capsule), the slab test (box) and clipping by the face planes (hull); hull
// casts against conservative advancement on GJK distance. Each pair's answer is checked against
// the peer's (contact or hit, and the deepest separation or the fraction). Each row interleaves the
// two over its rounds and reports the medians as items per second, the ratio (the peer's time over
// ours), a hash of our results (equal at every level), the disagreements and the load.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "bench_lanes.h"
#include "bench_util.h"
#include "engine/physics/physics_test_builds.h"
#include "engine/physics_collision/hull_build.h"
#include "lib/lane_range.h"
#include "lib/lane_scope.h"
#include "lib/memory.h"
#include "lib/rng.h"
#include "os/os_cpu_level.h"
#include "os/os_time.h"
#include "physics_convex_peers.h"

namespace {

// The round's parity decides which side is timed first, so of seven rounds ours leads in four (0,
// 2, 4, 6) and the peer in three. Each side ends with seven timings per benchmark iteration, and
// the reported figures are their medians.
constexpr u32 QUERY_BENCH_ROUNDS = 7;
// Sizes everything that is indexed by pair: the hull list holds twice this many, the
// separating-axis caches and both answer arrays hold one entry each. Timings are divided by it, so
// they are per pair.
constexpr u32 QUERY_BENCH_PAIRS = 64;

// Folds in the raw bits of the float, not its value, so a difference in the last bit, or between 0
// and -0, changes the hash. The multiply after the xor makes the result depend on the order of the
// answers too.
u64 query_bench_mix(u64 h, f32 v) {
    return (h ^ __builtin_bit_cast(u32, v)) * 0x100000001b3ull;
}

// The values are the benchmark's second argument, so they must stay in step with the list
// registered at the end. The order also carries meaning: the check of the answers treats
// everything from QB_RAY_SPHERE on as giving fractions, and QB_CAST as the one exception with a
// looser limit.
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

// The inputs of one benchmark row, built before timing and only read by both sides. Pair i is made
// of hulls 2i and 2i + 1, and the same index picks the blob and the peer's polytope, so the three
// lists must be filled together. The blobs come from the row's arena and must not be used once it
// is destroyed.
struct QueryBenchData {
    std::vector<HullView> hulls;  // 32-vertex hulls, two per pair
    std::vector<PhysicsHullBlob*> blobs;
    std::vector<PeerPolytope> peer_hulls;
    // Each offset has length 1.9, and the rows rescale it to suit their shapes: by 0.6 for spheres
    // (1.14), by 0.25 for capsules (0.475) and by 2 for the start of rays and casts (3.8). The
    // hull contact rows use it as it is.
    std::vector<v3> offsets;  // B's placement per pair
    std::vector<quat> turns;
    HullView box_low, box_high;
    PeerPolytope peer_low, peer_high;
};

// What one pair gave: the deepest separation of a contact or the fraction of a hit; INFINITY for
// none.
typedef std::vector<f32> QueryBenchAnswers;

// Takes the minimum because separation is negative when shapes overlap. An empty manifold leaves
// INFINITY, which the later comparison reads as no contact.
f32 query_bench_deepest(const PhysicsManifold* m) {
    f32 d = INFINITY;
    for (u32 k = 0; k < m->count; k++) d = fminf(d, m->points[k].separation);
    return d;
}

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
                    answers[i] = query_bench_deepest(&m);                                                            \
                    break;                                                                                           \
                case QB_HULL_CACHED:                                                                                 \
                case QB_HULL_FULL:                                                                                   \
                    if (row == QB_HULL_FULL) sat[i] = PhysicsSatCache{};                                             \
                    physics_collide_hulls(&d->hulls[2 * i], &d->hulls[2 * i + 1], t, q, 0.02f, &sat[i], &m);         \
                    h = query_bench_mix(h, m.count ? m.points[0].separation : 1);                                    \
                    answers[i] = query_bench_deepest(&m);                                                            \
                    break;                                                                                           \
                case QB_SPHERES: {                                                                                   \
                    SphereCollider a = {v3{0, 0, 0}, 1}, b = {v3{0, 0, 0}, 0.8f};                                    \
                    ns::physics_collide_spheres(&a, &b, query_bench_scale(t, 0.6f), q, 0.02f, &m);                   \
                    h = query_bench_mix(h, m.count ? m.points[0].separation : 1);                                    \
                    answers[i] = query_bench_deepest(&m);                                                            \
                    break;                                                                                           \
                }                                                                                                    \
                case QB_CAPSULES: {                                                                                  \
                    CapsuleSegment a = {v3{0, -0.5f, 0}, v3{0, 0.5f, 0}, 0.4f}, b = a;                               \
                    ns::physics_collide_capsules(&a, &b, query_bench_scale(t, 0.25f), q, 0.02f, &m);                 \
                    h = query_bench_mix(h, m.count ? m.points[0].separation : 1);                                    \
                    answers[i] = query_bench_deepest(&m);                                                            \
                    break;                                                                                           \
                }                                                                                                    \
                case QB_CAST: {                                                                                      \
                    Collider target = {}, shape = {};                                                                \
                    target.type = shape.type = ColliderType_Hull;                                                    \
                    target.hull = HullCollider{d->blobs[2 * i], 1};                                                  \
                    shape.hull = HullCollider{d->blobs[2 * i + 1], 1};                                               \
                    v3 from = query_bench_scale(t, 2.0f), by = query_bench_scale(t, -2.0f);                          \
                    PhysicsHit hit = {};                                                                             \
                    i32 got = ns::physics_cast_convex(&target, &shape, &from, &q, &by, 1, &hit);                     \
                    h = query_bench_mix(h, hit.fraction);                                                            \
                    answers[i] = got ? hit.fraction : INFINITY;                                                      \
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
                    i32 got = ns::physics_ray_convex(&target, &from, &by, 1, &hit);                                  \
                    h = query_bench_mix(h, hit.fraction);                                                            \
                    answers[i] = got ? hit.fraction : INFINITY;                                                      \
                    break;                                                                                           \
                }                                                                                                    \
            }                                                                                                        \
        }                                                                                                            \
        return h;                                                                                                    \
    } while (0)

// Used inside the macro above, which is fine because names in a macro are looked up where it is
// expanded, and that is first in the next function.
v3 query_bench_scale(v3 v, f32 s) {
    return v3{v.x * s, v.y * s, v.z * s};
}

// The macro ends in a return, so at most one expansion runs, and any level other than 1 or 2 takes
// the last one. The caches in sat are changed by the call: the full-search row clears a pair's
// entry before using it, while the other contact rows that take a cache keep what the previous
// pass left there.
u64 query_bench_ours(i32 level, u32 row, const QueryBenchData* d, PhysicsSatCache* sat, f32* answers) {
    if (level == 2) QUERY_BENCH_OURS(qv_avx2);
    if (level == 1) QUERY_BENCH_OURS(qv_avx);
    QUERY_BENCH_OURS(qv_sse42);
}

// The peer's side of one row over every pair once, its answers in `answers`; `placed` and
// `contacts` are scratch kept between calls (placing a hull is part of the peer's work, as
// ours transforms per pair too).
void query_bench_peer(u32 row, const QueryBenchData* d, PeerPolytope* placed, PeerContacts* contacts,
                      std::vector<v3>* turned, f32* answers) {
    // The shapes, offsets and margins here repeat the literals of our side by hand. A change to
    // one side alone makes the answers differ and the row is then reported as an error.
    for (u32 i = 0; i < QUERY_BENCH_PAIRS; i++) {
        v3 t = d->offsets[i];
        quat q = d->turns[i];
        // Stays INFINITY unless the case below finds a contact or a hit, which matches the marker
        // our side stores.
        f32 answer = INFINITY;
        switch (row) {
            case QB_BOX_BOX:
            case QB_HULL_CACHED:
            case QB_HULL_FULL: {
                // The box row ignores the random offset and turn: all its pairs use the same two
                // boxes, unrotated, and differ only in x, which cycles through 0, 0.1 and 0.2 as i
                // % 3 does.
                bool box = row == QB_BOX_BOX;
                const PeerPolytope* a = box ? &d->peer_low : &d->peer_hulls[2 * i];
                const PeerPolytope* b = box ? &d->peer_high : &d->peer_hulls[2 * i + 1];
                peer_polytope_place(placed, b, box ? v3{0.1f * (i % 3), 1.49f, 0} : t, box ? quat{0, 0, 0, 1} : q);
                peer_sat_contacts(a, placed, b, 0.02f, contacts);
                if (contacts->count) answer = contacts->separation;
                break;
            }
            case QB_SPHERES: {
                // Both spheres are centred on their origins, so the turn has no effect and is left
                // out. The centres are 1.9 * 0.6 = 1.14 apart and the radii add up to 1.8, so the
                // separation is about -0.66 and each pair is a contact.
                f32 sep = peer_length(query_bench_scale(t, 0.6f)) - 1.8f;
                if (sep <= 0.02f) answer = sep;
                break;
            }
            // The centre of each segment lies on it and the centres are 0.475 apart, so the
            // segments are never further apart than that. With radii of 0.4 each, the separation
            // lies between -0.8, where the segments cross, and about -0.325.
            case QB_CAPSULES: {
                v3 c1, c2, at = query_bench_scale(t, 0.25f);
                v3 p2 = peer_add(peer_rotate(q, v3{0, -0.5f, 0}), at),
                   q2 = peer_add(peer_rotate(q, v3{0, 0.5f, 0}), at);
                // The helper gives a squared distance, hence the root before the two radii are
                // taken off. The closest points c1 and c2 are not used further.
                f32 sep = sqrtf(peer_segments_closest(v3{0, -0.5f, 0}, v3{0, 0.5f, 0}, p2, q2, &c1, &c2)) - 0.8f;
                if (sep <= 0.02f) answer = sep;
                break;
            }
            case QB_CAST: {
                const HullView& target = d->hulls[2 * i];
                const HullView& shape = d->hulls[2 * i + 1];
                // The vector is handed in by the caller so that its storage is reused; once it has
                // grown to the largest hull, later calls allocate nothing within the timed part.
                turned->resize(shape.vertex_count);
                // The turn is applied to the points here and the offset is passed to the cast as
                // its starting position, so the second hull's points stay relative to its own
                // origin.
                for (u32 k = 0; k < shape.vertex_count; k++) (*turned)[k] = peer_rotate(q, shape.vertices[k]);
                f32 f = peer_cast(target.vertices, target.vertex_count, turned->data(), shape.vertex_count,
                                  query_bench_scale(t, 2.0f), query_bench_scale(t, -2.0f), 1e-3f);
                // A negative fraction stands for a miss. Zero is kept as a hit, for shapes that
                // touch at the start.
                if (f >= 0) answer = f;
                break;
            }
            default: {
                // The ray starts 3.8 from the origin and its full travel ends exactly on the
                // origin. For the unit sphere the fraction is therefore (3.8 - 1) / 3.8, about
                // 0.737, and the capsule and the box also contain the origin, so those rays hit
                // too.
                v3 from = query_bench_scale(t, 2.0f), by = query_bench_scale(t, -2.0f);
                f32 f = -1;
                if (row == QB_RAY_SPHERE) {
                    f = peer_ray_sphere(from, by, v3{0, 0, 0}, 1);
                } else if (row == QB_RAY_CAPSULE) {
                    f = peer_ray_capsule(from, by, v3{0, -0.5f, 0}, v3{0, 0.5f, 0}, 0.5f);
                } else if (row == QB_RAY_BOX) {
                    f = peer_ray_box(from, by, v3{0.8f, 0.6f, 0.7f});
                } else {
                    // Only the even hull of each pair is a ray target, the same one our side
                    // takes. The ray is clipped by its face planes, so the vertices play no part.
                    const PeerPolytope& h = d->peer_hulls[2 * i];
                    f = peer_ray_planes(from, by, h.normals.data(), h.offsets.data(), (u32)h.normals.size());
                }
                if (f >= 0) answer = f;
                break;
            }
        }
        answers[i] = answer;
    }
}

// Builds the peer's shape from the vertices and planes of our own hull rather than from the point
// cloud, so that both sides test the same geometry and a difference comes from the queries alone.
PeerPolytope query_bench_polytope(const HullView* v) {
    PeerPolytope p;
    peer_polytope_from_planes(&p, v->vertices, v->vertex_count, v->planes, v->face_count);
    return p;
}

// Builds the inputs, warms our caches, times both sides in turn and then compares the last answers
// of each. All setup is outside the clock readings, and the throughput counters are set only when
// the comparison passes.
void query_bench_row(benchmark::State& state) {
    i32 level = (i32)state.range(0);
    u32 row = (u32)state.range(1);
    // Checked before any work because code built for a level the processor lacks would stop the
    // program with an illegal instruction.
    if (level > os_cpu_level_detect()) {
        state.SkipWithError("this processor lacks the level");
        return;
    }
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    QueryBenchData d;
    Pcg32 g;
    // The seed is fixed, so each level gets the same hulls and placements and the hashes can be
    // compared. Hulls and placements share one stream: an extra draw in the first loop shifts all
    // that follow.
    pcg32_seed(&g, 77, 4);
    for (u32 i = 0; i < 2 * QUERY_BENCH_PAIRS; i++) {
        std::vector<v3> cloud;
        for (u32 k = 0; k < 32; k++) {
            // A uniform height and a uniform angle give points spread evenly over the unit sphere.
            // For z = 0.6 the ring has radius 0.8, and 0.6 and 0.8 squared add up to 1. The two
            // draws are separate declarators, so their order is fixed.
            f32 z = pcg32_range_f32(&g, -1, 1), a = pcg32_range_f32(&g, 0, 6.2831853f), r = sqrtf(1 - z * z);
            cloud.push_back(v3{r * cosf(a), r * sinf(a), z});
        }
        PhysicsHullBlob* blob = nullptr;
        HullBuildDesc desc = {cloud.data(), (u32)cloud.size(), 0, 0};
        if (hull_build(&desc, &alloc, &blob) != 0) {
            state.SkipWithError("hull_build failed");
            return;
        }
        // These three pushes keep index 2i and 2i + 1 aligned across the lists. The polytope is
        // built from the view just stored, so it has to come last.
        d.blobs.push_back(blob);
        d.hulls.push_back(hull_view_from_blob(blob));
        d.peer_hulls.push_back(query_bench_polytope(&d.hulls.back()));
    }
    for (u32 i = 0; i < QUERY_BENCH_PAIRS; i++) {
        // Draws inside braces are evaluated from left to right, so the components come off the
        // stream in a fixed order, which plain function arguments would not promise.
        v3 dir = {pcg32_range_f32(&g, -1, 1), pcg32_range_f32(&g, -1, 1), pcg32_range_f32(&g, -1, 1)};
        f32 len = sqrtf(dir.x * dir.x + dir.y * dir.y + dir.z * dir.z);
        // Touching or nearly: the hulls' radius is at most 1.
        d.offsets.push_back(query_bench_scale(dir, 1.9f / len));
        // Scaled to unit length below, since a rotation by a quaternion of another length would
        // also stretch the hull and break the distances chosen above.
        quat q = {pcg32_range_f32(&g, -1, 1), pcg32_range_f32(&g, -1, 1), pcg32_range_f32(&g, -1, 1),
                  pcg32_range_f32(&g, -1, 1)};
        f32 ql = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
        d.turns.push_back(quat{q.x / ql, q.y / ql, q.z / ql, q.w / ql});
    }
    // The boxes are built by the lowest level's code whatever level is being measured, so the
    // input is the same at each level and the call runs on any processor that got this far.
    qv_sse42::physics_box_hull(&d.box_low, v3{0, 0, 0}, v3{2, 1, 2}, &alloc);
    qv_sse42::physics_box_hull(&d.box_high, v3{0, 0, 0}, v3{0.5f, 0.5f, 0.5f}, &alloc);
    d.peer_low = query_bench_polytope(&d.box_low);
    d.peer_high = query_bench_polytope(&d.box_high);
    // One cache per pair, indexed by the pair, because a cached axis means something only for the
    // two hulls it was found on. The entries start out zeroed.
    std::vector<PhysicsSatCache> sat(QUERY_BENCH_PAIRS);
    // The full separating-axis search runs a few thousand pairs a second: fewer repetitions there.
    u32 reps = row == QB_HULL_CACHED || row == QB_HULL_FULL ? 4 : 100;
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ours, peer;
    u64 hash = 0;
    f32 our_answers[QUERY_BENCH_PAIRS], peer_answers[QUERY_BENCH_PAIRS];
    PeerPolytope placed;
    PeerContacts contacts;
    std::vector<v3> turned;
    // A first pass fills the caches (the cache-hit rows measure the steps after it).
    query_bench_ours(level, row, &d, sat.data(), our_answers);
    for (auto _ : state) {
        for (u32 round = 0; round < QUERY_BENCH_ROUNDS; round++) {
            // Sampled before the clock is read, so its cost falls in neither side's time.
            bench_load_sample(&load);
            // Taking turns at going first.
            for (u32 side = 0; side < 2; side++) {
                u64 t0 = os_now_ns();
                // In even rounds side 0 is ours and goes first; in odd rounds the parity bit flips
                // the test and the peer goes first. That way a drift in clock speed or temperature
                // does not always fall on the same side.
                if ((side ^ (round & 1)) == 0) {
                    for (u32 r = 0; r < reps; r++) hash = query_bench_ours(level, row, &d, sat.data(), our_answers);
                    // Nanoseconds per pair: a round covers 100 * 64 = 6400 pairs, or 4 * 64 = 256
                    // in the two hull contact rows. Dividing by the repetitions makes the rows
                    // comparable in spite of that.
                    ours.push_back((double)(os_now_ns() - t0) / (reps * QUERY_BENCH_PAIRS));
                } else {
                    for (u32 r = 0; r < reps; r++) query_bench_peer(row, &d, &placed, &contacts, &turned, peer_answers);
                    peer.push_back((double)(os_now_ns() - t0) / (reps * QUERY_BENCH_PAIRS));
                }
            }
        }
    }
    // Nothing after this point reads the hulls or the blobs; the comparison uses only the answer
    // arrays and the timings.
    arena_destroy(arena);
    // Each pair against the peer: a contact or hit on both sides or on neither (pairs within 2 mm
    // of the contact margin may fall either way), and the deepest separation or the fraction.
    u32 disagree = 0, results = 0;
    // The largest gap over the pairs that both sides answered. It starts at zero, so a row where
    // no pair has two answers reports zero.
    f32 worst = 0;
    for (u32 i = 0; i < QUERY_BENCH_PAIRS; i++) {
        bool a = our_answers[i] != INFINITY, b = peer_answers[i] != INFINITY;
        results += b;
        // When only one side has an answer, that answer decides: a lone separation of 0.0195 is
        // 0.0005 from the margin and is let through, while a lone -0.01 is 0.03 away and counts as
        // a disagreement.
        if (a && b)
            worst = fmaxf(worst, fabsf(our_answers[i] - peer_answers[i]));
        else if (a != b && fabsf((a ? our_answers[i] : peer_answers[i]) - 0.02f) > 0.002f)
            disagree++;
    }
    // Fractions must agree; separations are reported only, since the two may keep other points
    // (our reduction to four, the peer's clipped face or edge pair).
    f32 allowed = row == QB_CAST ? 2e-3f : row >= QB_RAY_SPHERE ? 1e-4f : INFINITY;
    // The cast is picked out first in the limit above because its value also satisfies the test
    // for ray rows. An infinite limit can never be exceeded, so contact rows fail only through the
    // disagreement count.
    if (disagree || worst > allowed) {
        state.SkipWithError("the answers differ from the peer's");
        state.counters["disagree"] = disagree;
        state.counters["largest_difference"] = worst;
        return;
    }
    // The medians are nanoseconds per pair, so 250 ns becomes 4 million pairs a second.
    state.counters["ours_per_s"] = 1e9 / bench_median(ours);
    state.counters["peer_per_s"] = 1e9 / bench_median(peer);
    // Above 1 means ours is the faster: 500 ns for the peer over 250 ns for ours gives 2.
    state.counters["ratio"] = bench_median(peer) / bench_median(ours);
    // Counters are doubles, which hold whole numbers exactly only up to 2^53, so the low 32 bits
    // are reported instead of a rounded 64-bit value.
    state.counters["hash"] = (double)(hash & 0xFFFFFFFFu);
    state.counters["peer_results"] = results;
    state.counters["largest_difference"] = worst;
    bench_load_report(state, &load, 1);
}

// ---- World queries over lanes ----
//
// 10k static shapes (spheres, capsules, boxes and hulls) over a 200 x 200 field, a cooked mesh and
// a terrain, at the best level of the machine. Row 0: 100k rays down onto the field through the
// world's query batch; row 1: 100k capsule casts down onto it; row 2: 100k capsule contact
// collections at rest near the ground. Each row runs on 1, 2, 4 or 8 lanes and reports queries per
// second, the hits and a hash of the answers (equal on every lane count). No third-party world is
// linked, so there is no peer: the speed-up over one lane is read from the rows.

constexpr u32 WORLD_QUERY_BENCH_SHAPES = 10000;
constexpr u32 WORLD_QUERY_BENCH_QUERIES = 100000;
// Counts the timed rounds; the loop runs one more before them.
constexpr u32 WORLD_QUERY_BENCH_ROUNDS = 5;
// Cells along one side of the terrain, so there is one more height sample than this in each
// direction.
constexpr i32 WORLD_QUERY_BENCH_TERRAIN = 64;

// Everything the worlds and queries need that does not change between rows. It is built once and
// then shared by all lanes as read-only data. The bodies of each world refer to the mesh and the
// hull, so the arena has to outlive those worlds.
struct WorldQueryBenchScene {
    Arena* arena = nullptr;
    std::vector<i16> heights;
    Collider terrain = {};
    PhysicsMeshBlob* mesh = nullptr;
    PhysicsHullBlob* hull = nullptr;
    std::vector<PhysicsWorldQuery> rays;
    // The origins of the rays, reused by the capsule rows: casts start from them and the contact
    // collections take their x and z.
    std::vector<v3> starts;
};

// Each call takes one number from the stream, so adding or removing a call moves every shape or
// query drawn after it and changes the hashes.
f32 world_query_bench_rand(Pcg32* g, f32 lo, f32 hi) {
    return lo + (hi - lo) * pcg32_next_f32(g);
}

// Returns false as soon as the terrain, the mesh or the hull cannot be built; the rows then report
// an error instead of running on a partial scene.
bool world_query_bench_scene(WorldQueryBenchScene* s) {
    s->arena = arena_create_raw(QV_MB(256), 0);
    Allocator alloc;
    arena_allocator(&alloc, s->arena);
    const i32 n = WORLD_QUERY_BENCH_TERRAIN + 1;
    s->heights.resize((size_t)n * n);
    // A fixed pattern instead of random heights: the remainder runs from 0 to 40, so samples lie
    // from -20 to 20. Row 1, column 2 gives 33 - 20 = 13.
    for (i32 r = 0; r < n; r++)
        for (i32 c = 0; c < n; c++) s->heights[(size_t)r * n + c] = (i16)(((r * 7 + c * 13) % 41) - 20);
    if (!qv_sse42::physics_terrain_build(&s->terrain, s->heights.data(), WORLD_QUERY_BENCH_TERRAIN,
                                         WORLD_QUERY_BENCH_TERRAIN, v3{1, 0.02f, 1}, nullptr, nullptr, nullptr,
                                         s->arena))
        return false;
    std::vector<v3> vertices;
    std::vector<u32> indices;
    // Quads along one side of the mesh, which gives 33 * 33 = 1089 vertices and 32 * 32 * 2 = 2048
    // triangles.
    const u32 m = 32;
    for (u32 r = 0; r <= m; r++)
        for (u32 c = 0; c <= m; c++) vertices.push_back(v3{(f32)c, 0.3f * sinf((f32)(r + c)), (f32)r});
    for (u32 r = 0; r < m; r++)
        for (u32 c = 0; c < m; c++) {
            u32 v = r * (m + 1) + c;
            // Two triangles per quad sharing the edge between v + 1 and v + m + 1. For r = 1, c =
            // 2 the corner v is 35 and the triangles are 35, 68, 36 and 36, 68, 69. This order
            // makes both normals point to +y; swapping two indices would turn a triangle over.
            u32 quad[6] = {v, v + m + 1, v + 1, v + 1, v + m + 1, v + m + 2};
            indices.insert(indices.end(), quad, quad + 6);
        }
    s->mesh = qv_sse42::physics_mesh_cook(vertices.data(), (u32)vertices.size(), indices.data(),
                                          (u32)indices.size() / 3, 0, &alloc);
    std::vector<v3> cloud;
    Pcg32 g;
    pcg32_seed(&g, 41, 3);
    for (u32 i = 0; i < 24; i++)
        cloud.push_back(v3{world_query_bench_rand(&g, -0.6f, 0.6f), world_query_bench_rand(&g, -0.6f, 0.6f),
                           world_query_bench_rand(&g, -0.6f, 0.6f)});
    HullBuildDesc desc = {cloud.data(), (u32)cloud.size(), 0, 0};
    if (!s->mesh || hull_build(&desc, &alloc, &s->hull) != HULL_BUILD_OK) return false;
    for (u32 i = 0; i < WORLD_QUERY_BENCH_QUERIES; i++) {
        PhysicsWorldQuery q = {};
        q.kind = PHYSICS_WORLD_QUERY_RAY;
        q.origin = v3{world_query_bench_rand(&g, -100, 100), 20, world_query_bench_rand(&g, -100, 100)};
        // The direction is a little longer than 1, up to about 1.04, because of the sideways
        // parts. From a height of 20, a reach of 40 along it still descends more than 38, well
        // below the shapes.
        q.direction = v3{world_query_bench_rand(&g, -0.2f, 0.2f), -1, world_query_bench_rand(&g, -0.2f, 0.2f)};
        q.max_distance = 40;
        s->rays.push_back(q);
        s->starts.push_back(q.origin);
    }
    return true;
}

// Builds the same world on each call, since the generator is seeded afresh here. Rows and lane
// counts thus query identical bodies, which the comparison of hashes relies on.
PhysicsWorld* world_query_bench_world(const WorldQueryBenchScene* s) {
    PhysicsWorldDesc desc = {};
    // The two extra places are for the terrain and the mesh, which are created before the shapes.
    desc.body_capacity = WORLD_QUERY_BENCH_SHAPES + 2;
    PhysicsWorld* world = physics_world_create(&desc);
    Pcg32 g;
    pcg32_seed(&g, 7, 1);
    // Draws two numbers for the tilt of the body. The caller's position and collider are drawn
    // before the body of the lambda runs, so the stream order per shape is size if any, position,
    // then tilt.
    auto body = [&](const Collider& c, const PhysicsMeshBlob* mesh, v3 at) {
        PhysicsShapeDesc shape = {};
        shape.collider = c;
        shape.mesh = mesh;
        shape.rotation = quat{0, 0, 0, 1};
        shape.density = 1;
        PhysicsBodyDesc d = {};
        d.type = 0;
        d.position = at;
        // The last component is 1 before scaling, so the length is at least 1 and the division
        // cannot meet zero.
        d.rotation = qv_sse42::physics_quat_normalize(
            quat{world_query_bench_rand(&g, -1, 1), world_query_bench_rand(&g, -1, 1), 0, 1});
        d.shapes = &shape;
        d.shape_count = 1;
        physics_body_create(world, &d);
    };
    Collider t = s->terrain;
    PhysicsShapeDesc ground = {};
    ground.collider = t;
    ground.rotation = quat{0, 0, 0, 1};
    PhysicsBodyDesc d = {};
    d.position = v3{-32, -1, -32};
    d.rotation = quat{0, 0, 0, 1};
    d.shapes = &ground;
    d.shape_count = 1;
    physics_body_create(world, &d);
    // The collider carries only the type here; the triangles reach the shape through its separate
    // mesh pointer. As it goes through the lambda, the mesh is tilted at random like the shapes,
    // unlike the terrain.
    Collider none = {};
    none.type = ColliderType_TriMesh;
    body(none, s->mesh, v3{40, 0, 40});
    for (u32 i = 0; i < WORLD_QUERY_BENCH_SHAPES; i++) {
        Collider c = {};
        // Cycling by index gives exactly 2500 of each kind, mixed evenly in creation order.
        switch (i % 4) {
            case 0:
                c.type = ColliderType_Sphere;
                c.sphere = SphereCollider{v3{0, 0, 0}, world_query_bench_rand(&g, 0.2f, 0.7f)};
                break;
            case 1:
                c.type = ColliderType_Capsule;
                c.capsule = CapsuleCollider{v3{0, -0.4f, 0}, 0.3f, v3{0, 0.4f, 0}};
                break;
            case 2:
                c.type = ColliderType_Box;
                c.box = BoxCollider{v3{0, 0, 0}, v3{0.4f, world_query_bench_rand(&g, 0.2f, 0.8f), 0.5f}};
                break;
            default:
                c.type = ColliderType_Hull;
                c.hull = HullCollider{s->hull, 1.0f};
                break;
        }
        body(c, nullptr,
             v3{world_query_bench_rand(&g, -100, 100), world_query_bench_rand(&g, 0, 6),
                world_query_bench_rand(&g, -100, 100)});
    }
    return world;
}

// Runs one kind of query at one lane count. The world is rebuilt for each benchmark iteration, and
// only the query loops between the two inner syncs are timed.
void world_query_bench_row(benchmark::State& state) {
    const u32 row = (u32)state.range(0), lanes = (u32)state.range(1);
    static WorldQueryBenchScene scene;
    // Initialised on the first call only, so the scene is built once for all rows. A failure is
    // remembered as well, and every later row is skipped.
    static bool made = world_query_bench_scene(&scene);
    if (!made) {
        state.SkipWithError("the scene did not build");
        return;
    }
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> times;
    // Sized up front and indexed by query, so lanes write their own entries without locking and
    // the result does not depend on which lane did the work.
    std::vector<PhysicsWorldQueryResult> results(WORLD_QUERY_BENCH_QUERIES);
    std::vector<f32> fractions(WORLD_QUERY_BENCH_QUERIES);
    std::vector<u32> counts(WORLD_QUERY_BENCH_QUERIES);
    const CapsuleSegment capsule = {v3{0, -0.5f, 0}, v3{0, 0.5f, 0}, 0.3f};
    i32 level = 0;
    for (auto _ : state) {
        // Eight lanes start whatever the row asks for; the scope below narrows the work to the
        // wanted number, and the others wait at the sync after it.
        bench_run_lanes(8, [&](u32) {
            // Static so that all lanes see one pointer; a plain local would be separate in each
            // lane. The main lane sets it, and the others may read it only after the sync that
            // follows.
            static PhysicsWorld* world;
            // Shared by all lanes of a batch for the same reason, and aligned to 64 bytes. The
            // main lane clears it before any lane can reach the batch call.
            alignas(64) static u64 cursor[32];
            if (is_main_thread()) {
                world = world_query_bench_world(&scene);
                level = (i32)physics_world_table(world)->level;
                memset(cursor, 0, sizeof cursor);
            }
            LANE_SYNC();
            // All eight lanes take part in this step, before the scope narrows them. It advances
            // time by zero and is not part of the measured time.
            physics_world_step(world, 0.0f);
            LANE_SYNC();
            if (lane_scope_begin(lanes)) {
                for (u32 round = 0; round <= WORLD_QUERY_BENCH_ROUNDS; round++) {
                    if (is_main_thread()) bench_load_sample(&load);
                    // Lines the lanes up before the clock is read, so that no lane is still busy
                    // with the previous round when the timing begins.
                    LANE_SYNC();
                    u64 t0 = os_now_ns();
                    if (row == 0) {
                        physics_world_query_batch(world, cursor, scene.rays.data(), WORLD_QUERY_BENCH_QUERIES,
                                                  results.data());
                    } else {
                        // Gives each lane its own slice of the query indices; over 8 lanes that is
                        // 12500 queries each. The batch call in the other branch gets the whole
                        // list from every lane instead.
                        u64 r = LANE_RANGE(WORLD_QUERY_BENCH_QUERIES);
                        // Scratch on each lane's own stack, overwritten by each query. Only the
                        // number of contacts is kept.
                        PhysicsQueryContact contacts[16];
                        for (u32 i = range_begin(r); i < range_end(r); i++) {
                            if (row == 1) {
                                // Moves the capsule from a height of 20 down to -10. The fraction
                                // is of this 30-unit path, and 1 means that nothing was hit.
                                fractions[i] = physics_world_cast_capsule(world, scene.starts[i], &capsule,
                                                                          v3{0, -30, 0}, 0, nullptr, nullptr);
                            } else {
                                // Puts the capsule at one of seven heights from 1.0 to 2.2; query
                                // 9 gets 1.0 + 0.2 * 2 = 1.4. The capsule reaches 0.8 above and
                                // below that point.
                                v3 at = {scene.starts[i].x, 1.0f + 0.2f * (f32)(i % 7), scene.starts[i].z};
                                counts[i] = physics_world_collect_capsule(world, at, &capsule, 0, nullptr, nullptr,
                                                                          contacts, 16);
                            }
                        }
                    }
                    // The main lane reads the clock after this, so the time covers the slowest
                    // lane and not just its own share.
                    LANE_SYNC();
                    // Round 0 warms the caches and the arenas.
                    if (is_main_thread() && round > 0) times.push_back((double)(os_now_ns() - t0));
                }
                lane_scope_end();
            }
            LANE_SYNC();
            // Only after the sync above, when no lane can still be querying the world.
            if (is_main_thread()) physics_world_destroy(world);
        });
    }
    // Hashed on one thread in query order after the lanes are done, so the split of the work
    // cannot change the value.
    u64 hash = 0xcbf29ce484222325ull;
    u32 hits = 0;
    for (u32 i = 0; i < WORLD_QUERY_BENCH_QUERIES; i++) {
        if (row == 0) {
            hits += results[i].hit;
            hash = query_bench_mix(hash, results[i].record.hit.fraction);
        } else if (row == 1) {
            hits += fractions[i] < 1.0f;
            hash = query_bench_mix(hash, fractions[i]);
        } else {
            // Counts capsules that touch something, not contacts: a query with three contacts adds
            // one here, while the hash takes in the full count.
            hits += counts[i] != 0;
            hash = (hash ^ counts[i]) * 0x100000001b3ull;
        }
    }
    // The times are nanoseconds for a whole round, so a median of 50 ms gives 2 million queries a
    // second.
    state.counters["per_s"] = (double)WORLD_QUERY_BENCH_QUERIES * 1e9 / bench_median(times);
    state.counters["hits"] = hits;
    state.counters["hash"] = (double)(hash & 0xFFFFFFFFu);
    state.counters["level"] = level;
    bench_load_report(state, &load, lanes);
}

}  // namespace

// Row (0 batched rays, 1 capsule casts, 2 capsule contact collections), then the lanes.
BENCHMARK(world_query_bench_row)->ArgsProduct({{0, 1, 2}, {1, 2, 4, 8}})->Iterations(1)->Unit(benchmark::kMillisecond);

// Level (0 sse42, 1 avx, 2 avx2), then the row: 0 box/box cached, 1 hull/hull cached, 2 hull/hull
// full search, 3 spheres, 4 capsules, 5-8 rays at a sphere, capsule, box and hull, 9 hull casts.
BENCHMARK(query_bench_row)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
