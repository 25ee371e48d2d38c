// The triangle tree toolkit of the collision unit: trees over seeded triangle soups checked for
// their invariants and walked against brute force over every leaf, the build's small cases, the
// edge flags of hand-built folds, and the box/triangle test against a polygon clip in double.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "engine/physics/physics_mesh_test_util.h"
#include "engine/physics_collision/tri_bvh.h"
#include "lib/rng.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

using TriSoup = MeshTestData;

// Triangle t owns indices 3t to 3t + 2. fminf and fmaxf drop a NaN operand when the other is a
// number, so one NaN corner coordinate leaves the box on that axis to the two other corners.
aabb tri_box(const TriSoup& s, u32 t) {
    v3 a = s.vertices[s.indices[3 * t]], b = s.vertices[s.indices[3 * t + 1]], c = s.vertices[s.indices[3 * t + 2]];
    return aabb{{fminf(fminf(a.x, b.x), c.x), fminf(fminf(a.y, b.y), c.y), fminf(fminf(a.z, b.z), c.z)},
                {fmaxf(fmaxf(a.x, b.x), c.x), fmaxf(fmaxf(a.y, b.y), c.y), fmaxf(fmaxf(a.z, b.z), c.z)}};
}

// A node keeps its child boxes as one array per coordinate; this gathers lane l back into one box.
// Callers pass a lane below child_count, since unused lanes hold inverted boxes.
aabb lane_box(const TriBvhNode& n, u32 l) {
    return aabb{{n.min_x[l], n.min_y[l], n.min_z[l]}, {n.max_x[l], n.max_y[l], n.max_z[l]}};
}

// The comparisons are inclusive and have no tolerance, so calling it both ways round, as the leaf
// check does, proves two boxes equal coordinate by coordinate.
bool box_contains(aabb outer, aabb inner) {
    return outer.min.x <= inner.min.x && outer.min.y <= inner.min.y && outer.min.z <= inner.min.z &&
           outer.max.x >= inner.max.x && outer.max.y >= inner.max.y && outer.max.z >= inner.max.z;
}

// A leaf as its parent's lane names it: bit 31 marks a leaf, bits 27 to 30 hold the triangle count
// less one, and the low 27 bits the first position in order. Four triangles from position 0 give
// 0x80000000 | 3 << 27 = 0x98000000.
struct LeafRef {
    u32 reference;
    aabb box;
};

// Checks every invariant of a finished tree and returns its leaves.
std::vector<LeafRef> tri_bvh_check(const TriBvh& t, const TriSoup& s, u32 n) {
    std::vector<LeafRef> leaves;
    // Counts how many leaves claim a position in order. Together with the permutation check below,
    // one claim per position means a triangle sits in exactly one leaf.
    std::vector<u32> covered(n, 0);
    std::vector<u32> seen_order(n, 0);
    for (u32 p = 0; p < n; p++) seen_order[t.order[p]]++;
    for (u32 p = 0; p < n; p++) EXPECT_EQ(seen_order[p], 1u) << "order is a permutation";
    u32 max_level = 0;
    struct Item {
        u32 node, level;
    };
    // The walk starts at node 0 on level 1, so a single-node tree has depth 1. Node 0 must exist:
    // callers pass at least one triangle.
    std::vector<Item> todo = {{0, 1}};
    std::vector<u32> node_seen(t.node_count, 0);
    while (!todo.empty()) {
        Item it = todo.back();
        todo.pop_back();
        node_seen[it.node]++;
        max_level = std::max(max_level, it.level);
        const TriBvhNode& node = t.nodes[it.node];
        EXPECT_GE(node.child_count, 1u);
        EXPECT_LE(node.child_count, 4u);
        EXPECT_EQ(node.zero[0] | node.zero[1] | node.zero[2], 0u);
        // Unused lanes carry a box from +inf down to -inf, which a finite query box cannot touch.
        // Their child value has bit 31 set and would read as a leaf, so loops over children must
        // stop at child_count.
        for (u32 l = node.child_count; l < 4; l++) {
            EXPECT_EQ(node.children[l], 0xFFFFFFFFu);
            EXPECT_TRUE(node.min_x[l] == INFINITY && node.max_x[l] == -INFINITY);
        }
        for (u32 l = 0; l < node.child_count; l++) {
            u32 ref = node.children[l];
            aabb box = lane_box(node, l);
            if (ref & 0x80000000u) {
                // Unpacks the leaf reference: 0xA0000004 gives first = 4 and count = 4 + 1 = 5.
                u32 first = ref & 0x07FFFFFFu, count = ((ref >> 27) & 15u) + 1;
                // Four count bits could express 16 triangles, but a leaf is held to 8.
                EXPECT_LE(count, 8u);
                aabb u = tri_box(s, t.order[first]);
                for (u32 p = first; p < first + count; p++) {
                    covered[p]++;
                    aabb b = tri_box(s, t.order[p]);
                    u.min = {fminf(u.min.x, b.min.x), fminf(u.min.y, b.min.y), fminf(u.min.z, b.min.z)};
                    u.max = {fmaxf(u.max.x, b.max.x), fmaxf(u.max.y, b.max.y), fmaxf(u.max.z, b.max.z)};
                }
                EXPECT_TRUE(box_contains(box, u) && box_contains(u, box)) << "leaf box is its triangles' box";
                leaves.push_back({ref, box});
            } else {
                EXPECT_LT(ref, t.node_count);
                const TriBvhNode& child = t.nodes[ref];
                // An inner lane must contain its child's lanes but, unlike a leaf, is not required
                // to be their exact union. A child box sticking out would be missed by a walk that
                // rejects the parent.
                for (u32 k = 0; k < child.child_count; k++) EXPECT_TRUE(box_contains(box, lane_box(child, k)));
                todo.push_back({ref, it.level + 1});
            }
        }
    }
    for (u32 p = 0; p < n; p++) EXPECT_EQ(covered[p], 1u) << "position " << p;
    // A count of 0 would be an orphan in the node array, a count above 1 a node reached from two
    // lanes.
    for (u32 i = 0; i < t.node_count; i++) EXPECT_EQ(node_seen[i], 1u) << "node " << i << " reached once";
    // depth counts levels of nodes; leaves are encoded in their parent's lanes and add no level.
    EXPECT_EQ(t.depth, max_level);
    return leaves;
}

// Closed intervals: boxes that share just a face or a corner touch. The expected sets rely on the
// tree's box walk using the same rule.
bool boxes_touch(aabb a, v3 qmin, v3 qmax) {
    return qmin.x <= a.max.x && a.min.x <= qmax.x && qmin.y <= a.max.y && a.min.y <= qmax.y && qmin.z <= a.max.z &&
           a.min.z <= qmax.z;
}

// Entry fraction of the segment into the box in double, or +inf when it misses.
double segment_entry(aabb b, v3 o, v3 d, double max_fraction) {
    // lo and hi bound the part of the segment still inside the slabs seen so far. lo starts at 0,
    // so an origin inside the box gives an entry of 0.
    double lo = 0, hi = max_fraction;
    const double bmin[3] = {b.min.x, b.min.y, b.min.z}, bmax[3] = {b.max.x, b.max.y, b.max.z};
    const double oo[3] = {o.x, o.y, o.z}, dd[3] = {d.x, d.y, d.z};
    for (u32 a = 0; a < 3; a++) {
        // Without movement along an axis the division would give infinities, or NaN for an origin
        // exactly on a face. Either the origin lies in the slab, bounds included, and the axis
        // sets no limit, or the segment misses.
        if (dd[a] == 0) {
            if (oo[a] < bmin[a] || oo[a] > bmax[a]) return INFINITY;
            continue;
        }
        // A negative direction meets the max face first, so the two fractions are sorted. From o =
        // 6 with d = -10 into the slab 2 to 4, t1 = 0.4 and t2 = 0.2, and the entry is 0.2.
        double t1 = (bmin[a] - oo[a]) / dd[a], t2 = (bmax[a] - oo[a]) / dd[a];
        lo = fmax(lo, fmin(t1, t2));
        hi = fmin(hi, fmax(t1, t2));
    }
    return lo <= hi ? lo : INFINITY;
}

// Shared by the two callbacks below: refs keeps the leaves in the order they were handed over,
// stop_after is read by the box callback and prune_to by the cast callback. With the defaults a
// walk runs to its end, a negative prune_to meaning no pruning.
struct WalkLog {
    std::vector<u32> refs;
    u32 stop_after = 0xFFFFFFFFu;
    f32 prune_to = -1;
};

// Packs first and count back into the reference form, so the log compares directly with the
// references that tri_bvh_check collected.
i32 tri_bvh_test_leaf(void* user, u32 first, u32 count) {
    WalkLog* log = (WalkLog*)user;
    log->refs.push_back(0x80000000u | ((count - 1) << 27) | first);
    // The leaf just recorded is included in the size, so stop_after = 1 answers 0 on the first
    // call.
    return log->refs.size() < log->stop_after;
}

f32 tri_bvh_test_cast(void* user, u32 first, u32 count, f32 max_fraction) {
    WalkLog* log = (WalkLog*)user;
    log->refs.push_back(0x80000000u | ((count - 1) << 27) | first);
    // The answer is the limit for the rest of the cast: max_fraction keeps the one in force, a
    // prune_to of 0 or more replaces it.
    return log->prune_to >= 0 ? log->prune_to : max_fraction;
}

}  // namespace

// The leaves gathered by tri_bvh_check serve as the reference: a linear scan over them must give
// what the walks hand to the callbacks. The counts straddle 4 and 8, where the tree's shape
// changes, before going on to larger trees.
TEST(TriBvh, walks_match_brute_force_over_every_leaf) {
    const u32 counts[] = {1, 3, 4, 5, 8, 9, 17, 64, 500, 3000};
    for (u32 midpoint = 0; midpoint < 2; midpoint++)
        for (u32 count : counts) {
            SCOPED_TRACE(testing::Message() << "count " << count << " midpoint " << midpoint);
            TriSoup s = mesh_test_soup(count * 31 + midpoint, count, 40.0f);
            TestArena arena;
            TriBvh t;
            ASSERT_NE(tri_bvh_build(&t, s.vertices.data(), s.indices.data(), count, (i32)midpoint, arena.get()),
                      nullptr);
            std::vector<LeafRef> leaves = tri_bvh_check(t, s, count);
            if (count <= 4) {
                EXPECT_EQ(t.node_count, 1u);
            }
            Pcg32 g;
            pcg32_seed(&g, count, 9);
            for (u32 q = 0; q < 40; q++) {
                v3 c = {mesh_test_rand(&g, -5, 45), mesh_test_rand(&g, -5, 45), mesh_test_rand(&g, -5, 45)};
                f32 r = mesh_test_rand(&g, 0, 8);
                v3 qmin = {c.x - r, c.y - r, c.z - r}, qmax = {c.x + r, c.y + r, c.z + r};
                WalkLog log;
                tri_bvh_query_aabb(t.nodes, t.node_count, t.depth, qmin, qmax, tri_bvh_test_leaf, &log);
                // Multisets ignore the order of the walk but still catch a leaf handed over twice,
                // which plain sets would hide.
                std::multiset<u32> got(log.refs.begin(), log.refs.end()), want;
                for (const LeafRef& l : leaves)
                    if (boxes_touch(l.box, qmin, qmax)) want.insert(l.reference);
                EXPECT_EQ(got, want);

                v3 d = {mesh_test_rand(&g, -30, 30), mesh_test_rand(&g, -30, 30), mesh_test_rand(&g, -30, 30)};
                if (q % 4 == 0) d.y = d.z = 0;  // along an axis: two components exactly 0
                WalkLog cast;
                tri_bvh_cast(t.nodes, t.node_count, t.depth, c, d, 1.0f, tri_bvh_test_cast, &cast);
                std::multiset<u32> got_cast(cast.refs.begin(), cast.refs.end()), want_cast;
                // The default prune_to lowers no limit, so the cast has to report the same leaves
                // as the slab test in double, in whatever order.
                for (const LeafRef& l : leaves)
                    if (segment_entry(l.box, c, d, 1.0) != INFINITY) want_cast.insert(l.reference);
                EXPECT_EQ(got_cast, want_cast);
            }
        }
}

// A triangle with a NaN corner must not hide the others: every finite triangle's own box and the
// segment along its edge reach the leaf that holds it, under both splits.
TEST(TriBvh, nan_corners_hide_no_other_triangle) {
    struct Case {
        const char* what;
        // Poisoned triangles are 3, 3 + stride and so on; a stride of 5 spoils 400 of the 2000.
        u32 nan_stride;
    };
    const Case cases[] = {{"one triangle", 997}, {"every 37th", 37}, {"every 5th", 5}};
    const u32 count = 2000;
    for (const Case& k : cases)
        for (u32 midpoint = 0; midpoint < 2; midpoint++) {
            SCOPED_TRACE(testing::Message() << k.what << " midpoint " << midpoint);
            TriSoup s = mesh_test_soup(5, count, 40.0f);
            std::vector<bool> poisoned(count, false);
            for (u32 t = 3; t < count; t += k.nan_stride) {
                // Relies on corner k of triangle t being vertex 3t + k and belonging to no other
                // triangle, so the NaN stays in t. t % 3 varies the corner: with stride 5,
                // triangle 3 loses corner 0, triangle 8 corner 2 and triangle 13 corner 1.
                s.vertices[3 * t + t % 3].y = NAN;
                poisoned[t] = true;
            }
            TestArena arena;
            TriBvh tree;
            ASSERT_NE(tri_bvh_build(&tree, s.vertices.data(), s.indices.data(), count, (i32)midpoint, arena.get()),
                      nullptr);
            // The inverse of order: leaves name ranges of positions while the loop below goes by
            // triangle index, so holds needs the position of t.
            std::vector<u32> position(count);
            for (u32 p = 0; p < count; p++) position[tree.order[p]] = p;
            auto holds = [&](const WalkLog& log, u32 t) {
                for (u32 ref : log.refs) {
                    u32 first = ref & 0x07FFFFFFu, n = ((ref >> 27) & 15u) + 1;
                    if (position[t] >= first && position[t] < first + n) return true;
                }
                return false;
            };
            u32 lost = 0, lost_cast = 0;
            for (u32 t = 0; t < count; t++) {
                if (poisoned[t]) continue;
                aabb box = tri_box(s, t);
                WalkLog log;
                tri_bvh_query_aabb(tree.nodes, tree.node_count, tree.depth, box.min, box.max, tri_bvh_test_leaf, &log);
                lost += !holds(log, t);
                // The segment runs from corner 0 to corner 2, along an edge of the triangle. It
                // therefore stays within the triangle's box, and the cast has to reach the leaf
                // holding it.
                v3 a = s.vertices[3 * t], c = s.vertices[3 * t + 2];
                WalkLog cast;
                tri_bvh_cast(tree.nodes, tree.node_count, tree.depth, a, v3{c.x - a.x, c.y - a.y, c.z - a.z}, 1.0f,
                             tri_bvh_test_cast, &cast);
                lost_cast += !holds(cast, t);
            }
            EXPECT_EQ(lost, 0u);
            EXPECT_EQ(lost_cast, 0u);
        }
}

// Two casts along one segment are compared: the first unpruned, to learn which leaf comes first,
// the second lowering its limit to that leaf's entry.
TEST(TriBvh, cast_pruning_and_box_stop) {
    TriSoup s = mesh_test_soup(77, 2000, 20.0f);
    TestArena arena;
    TriBvh t;
    tri_bvh_build(&t, s.vertices.data(), s.indices.data(), 2000, 0, arena.get());
    std::vector<LeafRef> leaves = tri_bvh_check(t, s, 2000);
    v3 o = {-2, 10, 10}, d = {25, 0.5f, -0.25f};
    // Each leaf prunes to its own entry: later leaves must start no farther than the first one.
    WalkLog all;
    tri_bvh_cast(t.nodes, t.node_count, t.depth, o, d, 1.0f, tri_bvh_test_cast, &all);
    u32 reachable = 0;
    for (const LeafRef& l : leaves) reachable += segment_entry(l.box, o, d, 1.0) != INFINITY;
    EXPECT_EQ(all.refs.size(), reachable);
    // Pruning can shorten the list only if more leaves follow the first, so the comparisons below
    // need at least three.
    ASSERT_GT(all.refs.size(), 2u);
    WalkLog pruned;
    aabb first_box = {};
    for (const LeafRef& l : leaves)
        if (l.reference == all.refs[0]) first_box = l.box;
    // Narrowed to f32 because the callback returns f32; the comparison with double entries further
    // down allows 1e-5 for that.
    f32 limit = (f32)segment_entry(first_box, o, d, 1.0);
    pruned.prune_to = limit;
    tri_bvh_cast(t.nodes, t.node_count, t.depth, o, d, 1.0f, tri_bvh_test_cast, &pruned);
    // Until the first callback returns, both casts run with the same limit of 1, so they must open
    // with the same leaf.
    EXPECT_EQ(pruned.refs[0], all.refs[0]) << "the nearest child is taken first";
    EXPECT_LT(pruned.refs.size(), all.refs.size());
    for (size_t i = 1; i < pruned.refs.size(); i++)
        for (const LeafRef& l : leaves)
            if (l.reference == pruned.refs[i]) {
                EXPECT_LE(segment_entry(l.box, o, d, 1.0), (double)limit + 1e-5);
            }
    // A box walk whose callback answers 0 ends after one leaf.
    WalkLog once;
    once.stop_after = 1;
    tri_bvh_query_aabb(t.nodes, t.node_count, t.depth, v3{-100, -100, -100}, v3{100, 100, 100}, tri_bvh_test_leaf,
                       &once);
    EXPECT_EQ(once.refs.size(), 1u);
}

namespace {

// Prunes each cast to the entry of the leaf it is handed and counts leaves handed over although
// they start past the limit already in force.
struct PruneLog {
    // Points at the caller's leaves, which must outlive the cast; the callback searches them
    // linearly by reference.
    const std::vector<LeafRef>* leaves;
    v3 origin, direction;
    u32 calls = 0, past_limit = 0;
};

f32 tri_bvh_test_prune(void* user, u32 first, u32 count, f32 max_fraction) {
    PruneLog* log = (PruneLog*)user;
    u32 reference = 0x80000000u | ((count - 1) << 27) | first;
    log->calls++;
    for (const LeafRef& l : *log->leaves)
        if (l.reference == reference) {
            // A segment that misses the leaf's box gives +inf, which counts as past the limit too.
            double entry = segment_entry(l.box, log->origin, log->direction, 1.0);
            // max_fraction is the limit before this leaf lowers it, so the leaf is judged by what
            // the walk knew when handing it over.
            log->past_limit += entry > (double)max_fraction + 1e-5;
            // Lowers the limit or keeps it, never raises it. With the limit at 0.6, an entry of
            // 0.4 makes it 0.4, and a next leaf starting at 0.5 would then count in past_limit.
            return entry < max_fraction ? (f32)entry : max_fraction;
        }
    return max_fraction;
}

}  // namespace

// Unlike the single fixed limit of the test above, the limit here can fall again with a later
// leaf, so a subtree accepted under an older limit has to be judged again before its leaves are
// handed over.
TEST(TriBvh, cast_never_hands_over_a_leaf_past_the_lowered_limit) {
    TriSoup s = mesh_test_soup(77, 2000, 20.0f);
    TestArena arena;
    TriBvh t;
    ASSERT_NE(tri_bvh_build(&t, s.vertices.data(), s.indices.data(), 2000, 0, arena.get()), nullptr);
    std::vector<LeafRef> leaves = tri_bvh_check(t, s, 2000);
    Pcg32 g;
    pcg32_seed(&g, 4, 4);
    u32 calls = 0;
    for (u32 i = 0; i < 300; i++) {
        PruneLog log;
        log.leaves = &leaves;
        log.origin = {mesh_test_rand(&g, -5, 25), mesh_test_rand(&g, -5, 25), mesh_test_rand(&g, -5, 25)};
        log.direction = {mesh_test_rand(&g, -30, 30), mesh_test_rand(&g, -30, 30), mesh_test_rand(&g, -30, 30)};
        tri_bvh_cast(t.nodes, t.node_count, t.depth, log.origin, log.direction, 1.0f, tri_bvh_test_prune, &log);
        EXPECT_EQ(log.past_limit, 0u) << "cast " << i;
        calls += log.calls;
    }
    // past_limit would also stay 0 if no cast met a leaf; this keeps the test from passing on
    // nothing.
    EXPECT_GT(calls, 100u);
}

// Covers builds of one node, where the split rule decides between one leaf lane and two. The
// surface-area split keeps up to eight coincident triangles together and halves nine, as a leaf
// holds at most 8; midpoint already halves five.
TEST(TriBvh, small_and_coincident_builds) {
    struct Case {
        u32 count;
        f32 jitter;  // centroid spread: below 0.005 the surface-area split finds no axis
        i32 midpoint;
        u32 root_lanes;
        u32 node_count;
        const char* what;
    };
    const Case cases[] = {
        {1, 1.0f, 0, 1, 1, "one triangle: one lane, one leaf of one"},
        {4, 1.0f, 0, 1, 1, "four triangles: a single leaf"},
        {4, 1.0f, 1, 1, 1, "four triangles, midpoint: a single leaf"},
        {5, 0.001f, 0, 1, 1, "five coincident triangles stay one leaf"},
        {8, 0.001f, 0, 1, 1, "eight coincident triangles stay one leaf"},
        {9, 0.001f, 0, 2, 1, "nine coincident triangles are halved by count"},
        {5, 0.0f, 1, 2, 1, "midpoint halves five coincident triangles by count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TriSoup s;
        for (u32 t = 0; t < c.count; t++) {
            // Triangle t is shifted along x by jitter * t / count: with jitter 0.001 and nine
            // triangles the last sits at about 0.00089, and with jitter 0 they coincide exactly.
            f32 o = c.jitter * (f32)t / (f32)c.count;
            s.vertices.push_back(v3{o, 0, 0});
            s.vertices.push_back(v3{o + 1, 0, 0});
            s.vertices.push_back(v3{o, 1, 0});
            for (u32 k = 0; k < 3; k++) s.indices.push_back(3 * t + k);
        }
        TestArena arena;
        TriBvh t;
        tri_bvh_build(&t, s.vertices.data(), s.indices.data(), c.count, c.midpoint, arena.get());
        tri_bvh_check(t, s, c.count);
        EXPECT_EQ(t.nodes[0].child_count, c.root_lanes);
        EXPECT_EQ(t.node_count, c.node_count);
        EXPECT_EQ(t.depth, 1u);
        if (c.root_lanes == 2) {
            // For an odd count the left leaf gets the smaller half. Nine triangles become 4 at
            // position 0, 0x98000000, and 5 at position 4, 0xA0000004; five become 2 and 3.
            EXPECT_EQ(t.nodes[0].children[0], 0x80000000u | ((c.count / 2 - 1) << 27) | 0u);
            EXPECT_EQ(t.nodes[0].children[1], 0x80000000u | ((c.count - c.count / 2 - 1) << 27) | (c.count / 2));
        }
    }
    TestArena arena;
    TriBvh empty;
    // Zero triangles are valid input: the build succeeds with null arrays, makes no nodes and
    // still sets a non-null order.
    ASSERT_NE(tri_bvh_build(&empty, nullptr, nullptr, 0, 0, arena.get()), nullptr);
    EXPECT_EQ(empty.node_count, 0u);
    EXPECT_EQ(empty.depth, 0u);
    EXPECT_NE(empty.order, nullptr);
    WalkLog none;
    // With node_count 0 there is no root to read, so both walks must return without calling back.
    tri_bvh_query_aabb(empty.nodes, 0, 0, v3{-1, -1, -1}, v3{1, 1, 1}, tri_bvh_test_leaf, &none);
    tri_bvh_cast(empty.nodes, 0, 0, v3{0, 0, 0}, v3{1, 0, 0}, 1.0f, tri_bvh_test_cast, &none);
    EXPECT_TRUE(none.refs.empty());
}

// 134217728 is 2^27, the number of positions the low 27 bits of a leaf reference can address. The
// null arrays require the count to be refused before vertices or indices are read.
TEST(TriBvh, too_many_triangles_are_refused) {
    TestLogCapture log;
    TestArena arena;
    TriBvh t;
    EXPECT_EQ(tri_bvh_build(&t, nullptr, nullptr, TRI_BVH_MAX_TRIANGLES + 1, 0, arena.get()), nullptr);
    EXPECT_EQ(t.node_count, 0u);
    EXPECT_EQ(log.last(), "tri_bvh_build: 134217729 triangles exceed the tree's 134217728");
}

TEST(TriBvh, edge_flags_of_folds) {
    // Two triangles on the edge (0,0,0)-(1,0,0), the first in the plane z = 0 facing +z; the second's
    // far vertex sets the fold.
    struct Case {
        v3 far;
        // Bits 0 and 4 both describe edge 0: bit 4 for a neighbour falling behind the plane, bit 0
        // for one rising in front, both for a nearly flat fold. A far vertex 0.05 down over a
        // length of 1 is a fold of about 2.9 degrees.
        u8 first, second;
        const char* what;
    };
    // Triangle A = (0,1,2): edge 0 is 0->1. Triangle B = (1,0,3): edge 0 is 1->0.
    const Case cases[] = {
        {{0.5f, -1, -1}, 0x10, 0x10, "convex ridge: the neighbour falls behind"},
        {{0.5f, -1, 1}, 0x01, 0x01, "valley: the neighbour rises in front"},
        {{0.5f, -1, 0}, 0x11, 0x11, "coplanar: both bits"},
        {{0.5f, -1, -0.05f}, 0x11, 0x11, "within about five degrees: both bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        v3 v[4] = {{0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, c.far};
        // B runs the shared edge the opposite way, which makes the two triangles face the same
        // side.
        u32 idx[6] = {0, 1, 2, 1, 0, 3};
        // Starts from a nonzero pattern, so a byte left unwritten or merely OR-ed into fails the
        // comparison.
        u8 flags[2] = {0xEE, 0xEE};
        mesh_edge_flags(v, idx, 2, flags);
        EXPECT_EQ(flags[0], c.first);
        EXPECT_EQ(flags[1], c.second);
    }
    // Three triangles on one edge: the first two slots in key order are classified, the third gets
    // nothing; border edges get nothing.
    v3 v[5] = {{0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, -1, -1}, {0.5f, -1, 1}};
    // B falls behind A and the third triangle rises in front of it. A ends at 0x10; being
    // classified against the third as well would have added bit 0.
    u32 idx[9] = {0, 1, 2, 1, 0, 3, 1, 0, 4};
    u8 flags[3];
    mesh_edge_flags(v, idx, 3, flags);
    EXPECT_EQ(flags[0], 0x10);
    EXPECT_EQ(flags[1], 0x10);
    EXPECT_EQ(flags[2], 0x00);
}

namespace {

// The triangle clipped by the six faces of the box in double: nonempty means they overlap.
bool clip_overlaps(v3 c, v3 h, v3 a, v3 b, v3 d, double grow) {
    // Moved so that the box centre is the origin; a face is then the plane side * p[axis] =
    // hh[axis].
    std::vector<std::array<double, 3>> poly = {{(double)a.x - c.x, (double)a.y - c.y, (double)a.z - c.z},
                                               {(double)b.x - c.x, (double)b.y - c.y, (double)b.z - c.z},
                                               {(double)d.x - c.x, (double)d.y - c.y, (double)d.z - c.z}};
    const double hh[3] = {h.x + grow, h.y + grow, h.z + grow};
    for (u32 axis = 0; axis < 3; axis++)
        for (double side : {1.0, -1.0}) {
            std::vector<std::array<double, 3>> out;
            for (size_t i = 0; i < poly.size(); i++) {
                const auto& p = poly[i];
                const auto& q = poly[(i + 1) % poly.size()];
                // Distance past the face, positive outside. A corner exactly on the face is kept,
                // so touching counts as overlap.
                double dp = side * p[axis] - hh[axis], dq = side * q[axis] - hh[axis];
                if (dp <= 0) out.push_back(p);
                // Strict signs: an end lying on the face is already kept as a corner and must not
                // be added again as a crossing. For dp = -1 and dq = 3, t = -1 / -4 = 0.25, a
                // quarter of the way to q.
                if ((dp < 0 && dq > 0) || (dp > 0 && dq < 0)) {
                    double t = dp / (dp - dq);
                    out.push_back({p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1]), p[2] + t * (q[2] - p[2])});
                }
            }
            poly = out;
            if (poly.empty()) return false;
        }
    return true;
}

}  // namespace

TEST(TriBvh, box_triangle_overlap_matches_a_polygon_clip) {
    Pcg32 g;
    pcg32_seed(&g, 12345, 1);
    u32 overlaps = 0;
    for (u32 i = 0; i < 20000; i++) {
        v3 c = {mesh_test_rand(&g, -1, 1), mesh_test_rand(&g, -1, 1), mesh_test_rand(&g, -1, 1)};
        v3 h = {mesh_test_rand(&g, 0.05f, 1), mesh_test_rand(&g, 0.05f, 1), mesh_test_rand(&g, 0.05f, 1)};
        v3 p[3];
        for (v3& q : p) q = {mesh_test_rand(&g, -3, 3), mesh_test_rand(&g, -3, 3), mesh_test_rand(&g, -3, 3)};
        i32 got = box_triangle_overlap(c, h, p[0], p[1], p[2]);
        // Near-touching cases decide by rounding: compare only where a slightly smaller and a
        // slightly larger box agree.
        bool inner = clip_overlaps(c, h, p[0], p[1], p[2], -1e-4), outer = clip_overlaps(c, h, p[0], p[1], p[2], 1e-4);
        if (inner != outer) continue;
        EXPECT_EQ(got, inner ? 1 : 0) << "case " << i;
        overlaps += got;
    }
    // If nearly all random triangles missed, a test that always answers 0 would pass; this makes
    // sure the overlap answer is exercised too.
    EXPECT_GT(overlaps, 1000u);
    struct Case {
        v3 c, h, a, b, d;
        i32 want;
        const char* what;
    };
    // The next float after 1 must already separate, while a triangle at exactly 1 still touches:
    // the overlap test has no slack.
    const f32 above = nextafterf(1.0f, 2.0f);
    const Case cases[] = {
        {{0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {3, 1, 1}, {1, 3, 1}, 1, "touching at a corner"},
        {{0, 0, 0}, {1, 1, 1}, {-3, -3, 1}, {3, -3, 1}, {0, 3, 1}, 1, "lying on a face"},
        {{0, 0, 0},
         {1, 1, 1},
         {-3, -3, above},
         {3, -3, above},
         {0, 3, above},
         0,
         "parallel to a face one float above it"},
        {{0, 0, 0}, {1, 1, 1}, {1.5f, 0, -2}, {3, 0, 2}, {0, 3, 0}, 0, "beside the box across an edge axis only"},
        {{0, 0, 0}, {1, 1, 1}, {-5, -5, 0}, {5, -5, 0}, {0, 5, 0}, 1, "a large triangle through the box"},
        {{0, 0, 0}, {1, 1, 1}, {NAN, NAN, NAN}, {NAN, NAN, NAN}, {NAN, NAN, NAN}, 0, "every corner NaN"},
        {{0, 0, 0}, {1, 1, 1}, {-5, -5, 0}, {5, -5, 0}, {0, NAN, 0}, 0, "one coordinate NaN"},
        {{NAN, 0, 0}, {1, 1, 1}, {-5, -5, 0}, {5, -5, 0}, {0, 5, 0}, 0, "the box centre NaN"},
        {{0, 0, 0}, {1, NAN, 1}, {-5, -5, 0}, {5, -5, 0}, {0, 5, 0}, 0, "a half extent NaN"},
    };
    // These cases need the exact answer, without the band the random loop skips. A NaN has to come
    // out as no overlap; tests that reject when a distance is greater would not give that by
    // themselves, since comparisons with NaN are false.
    for (const Case& k : cases) EXPECT_EQ(box_triangle_overlap(k.c, k.h, k.a, k.b, k.d), k.want) << k.what;
}
