// Spatial grid: queries against a brute-force scan of the same bodies, the overflow line, border
// and refinement rules, payloads through refinement, and the same bytes on 1, 2, 4 and 8 lanes.
#include "engine/spatial_grid/spatial_grid.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "lib/lane_barrier.h"
#include "lib/lane_test_util.h"
#include "lib/rng.h"
#include "support/test_arena.h"
#include "support/test_counting_allocator.h"
#include "support/test_log_capture.h"

namespace {

// Owns the memory that body_span points into: the vectors must outlive each rebuild that reads
// those spans and must not grow in between.
struct Bodies {
    std::vector<f32> pos;  // three per body
    std::vector<u64> ids;
    std::vector<u32> payload;  // one u32 per body: the low half of its id
};

// Clustered bodies, some outside the box, so border cells and refined cells both occur.
Bodies bodies_make(u32 n, u32 seed) {
    Pcg32 g;
    pcg32_seed(&g, seed, 7);
    Bodies b;
    for (u32 i = 0; i < n; i++) {
        // Drawn once per body, so its three coordinates share a range: about four in ten bodies
        // land in the crowded spot, five in ten across the box and one in ten in a range that
        // reaches 30 past each face.
        u32 kind = pcg32_range_u32(&g, 0, 10);
        for (u32 a = 0; a < 3; a++) {
            f32 v = kind < 4   ? pcg32_range_f32(&g, 10.0f, 14.0f)  // one crowded spot
                    : kind < 9 ? pcg32_range_f32(&g, 0.0f, 100.0f)  // spread over the box
                               : pcg32_range_f32(&g, -30.0f, 130.0f);
            b.pos.push_back(v);
        }
        // The high half of an id cycles through 0 to 4 and the low half is the body's number, so
        // body 7 gets 0x200000007. Ids are unique, need all 64 bits and do not rise with input
        // order.
        b.ids.push_back(0x100000000ull * (i % 5) + i);
        b.payload.push_back(i);
    }
    return b;
}

// Points into b without copying: 12 bytes from one position to the next, 4 from one payload to the
// next. first must name an existing body, as it is used to index the vectors.
SpatialInput body_span(const Bodies& b, u32 first, u32 count) {
    return {&b.pos[3 * first], 12, &b.ids[first], count, &b.payload[first], 4};
}

// A box from 0 to 100 with half as many cells along y, but at least one: 16 gives 16 x 8 x 16, and
// 1 gives a single cell. Unequal counts make a mix-up of axes show in the results.
SpatialGridDesc grid_desc(u32 cells, u32 threshold, u32 payload) {
    return {{0, 0, 0}, {100, 100, 100}, {cells, cells / 2 ? cells / 2 : 1, cells}, payload, threshold};
}

// Query callback: user must be a std::vector<SpatialPoint>, which gets a copy of each point.
void collect(const SpatialPoint* p, void* user) {
    ((std::vector<SpatialPoint>*)user)->push_back(*p);
}

// Sorting takes the visiting order out of the comparison. Duplicates are kept, so a point reported
// twice still fails it.
std::vector<u64> sorted_ids(const std::vector<SpatialPoint>& pts) {
    std::vector<u64> ids;
    for (const SpatialPoint& p : pts) ids.push_back(p.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The sum is built in the same order as the distances the tests compute from query results, so the
// two can be compared as exact floats.
f32 body_d2(const Bodies& b, u32 i, const f32 c[3]) {
    f32 dx = b.pos[3 * i] - c[0], dy = b.pos[3 * i + 1] - c[1], dz = b.pos[3 * i + 2] - c[2];
    return dx * dx + dy * dy + dz * dz;
}

// Runs the five jobs on `lanes` lanes with a barrier between them.
void grid_rebuild_lanes(SpatialGrid* g, const SpatialInput* spans, u32 span_count, u32 lanes) {
    // Inputs are set once, on the calling thread, before any lane starts.
    spatial_grid_set_inputs(g, spans, span_count);
    lane_test::run_lanes(lanes, [&](u32 lane) {
        spatial_grid_count(g, lane, lanes);
        // No lane may begin a job until every lane has finished the one before, because each job
        // builds on what all lanes produced.
        LANE_SYNC();
        spatial_grid_prefix(g, lane, lanes);
        LANE_SYNC();
        spatial_grid_starts(g, lane, lanes);
        LANE_SYNC();
        spatial_grid_scatter(g, lane, lanes);
        LANE_SYNC();
        spatial_grid_refine(g, lane, lanes);
    });
}

// cells and threshold go to grid_desc, where a threshold of 0 turns trees off; lanes is both the
// count given to init and the count that rebuilds.
struct OracleCase {
    const char* name;
    u32 cells;
    u32 threshold;
    u32 lanes;
};

}  // namespace

TEST(SpatialGrid, queries_equal_a_brute_force_scan) {
    static const OracleCase cases[] = {
        {"one cell, no trees", 1, 0, 1},
        {"16 cells a side, trees over 32", 16, 32, 1},
        {"8 cells a side, trees over 4, 4 lanes", 8, 4, 4},
        {"64 cells a side, no trees, 3 lanes", 64, 0, 3},
    };
    const u32 n = 4000;
    Bodies b = bodies_make(n, 11);
    for (const OracleCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        TestArena arena;
        SpatialGrid g;
        SpatialGridDesc desc = grid_desc(tc.cells, tc.threshold, 4);
        spatial_grid_init(&g, &desc, n, tc.lanes, arena.get());
        // Two spans, so that point and payload numbering must carry on from one span into the
        // next.
        SpatialInput spans[2] = {body_span(b, 0, 1500), body_span(b, 1500, n - 1500)};
        grid_rebuild_lanes(&g, spans, 2, tc.lanes);
        ASSERT_EQ(g.point_count, n);
        // The crowded spot guarantees trees. With 16 cells a side its 4-unit cube touches at most
        // 8 cells, and about 1600 bodies share them, far over 32 each.
        if (tc.threshold) {
            EXPECT_GT(g.refined_count, 0u);
        }
        // index names a point's place in the payload array and must equal its place in points. The
        // payload is the body's number, so looking up ids with it has to give the id stored in the
        // point.
        for (u32 i = 0; i < n; i++) {
            u32 payload;
            memcpy(&payload, g.payloads + 4ull * g.points[i].index, 4);
            ASSERT_EQ(g.points[i].index, i);
            ASSERT_EQ(b.ids[payload], g.points[i].id) << "payload follows its point through refinement";
        }
        Pcg32 q;
        pcg32_seed(&q, 5, 1);
        for (u32 t = 0; t < 60; t++) {
            f32 c[3], half[3], lo[3], hi[3];
            for (u32 a = 0; a < 3; a++) {
                // Centres reach 20 past the box on each side, so queries also hit the border cells
                // that hold the outside bodies.
                c[a] = pcg32_range_f32(&q, -20.0f, 120.0f);
                half[a] = pcg32_range_f32(&q, 0.5f, 30.0f);
                lo[a] = c[a] - half[a];
                hi[a] = c[a] + half[a];
            }
            f32 r = pcg32_range_f32(&q, 0.5f, 40.0f);
            u32 k = pcg32_range_u32(&q, 1, 40);
            std::vector<u64> box_want, sphere_want;
            std::vector<f32> near_all;
            for (u32 i = 0; i < n; i++) {
                const f32* p = &b.pos[3 * i];
                bool in = true;
                // Both faces are inclusive, as in the grid's own box query.
                for (u32 a = 0; a < 3; a++) in = in && p[a] >= lo[a] && p[a] <= hi[a];
                if (in) box_want.push_back(b.ids[i]);
                // Squared distance against squared radius, with the border included. The nearest
                // query is limited by the same radius, so both expected lists come from this test.
                f32 d2 = body_d2(b, i, c);
                if (d2 <= r * r) {
                    sphere_want.push_back(b.ids[i]);
                    near_all.push_back(d2);
                }
            }
            std::sort(box_want.begin(), box_want.end());
            std::sort(sphere_want.begin(), sphere_want.end());
            std::sort(near_all.begin(), near_all.end());
            // If fewer than k bodies lie within the radius, all of them are expected.
            if (near_all.size() > k) near_all.resize(k);

            std::vector<SpatialPoint> got;
            spatial_grid_query_box(&g, lo, hi, collect, &got);
            EXPECT_EQ(sorted_ids(got), box_want) << "box query " << t;
            got.clear();
            spatial_grid_query_sphere(&g, c, r, collect, &got);
            EXPECT_EQ(sorted_ids(got), sphere_want) << "sphere query " << t;
            got.clear();
            u32 found = spatial_grid_query_nearest(&g, c, r, k, collect, &got);
            // The returned count must match the number of callback calls.
            ASSERT_EQ(found, got.size());
            std::vector<f32> near_got;
            for (const SpatialPoint& p : got) {
                f32 d[3] = {p.position[0] - c[0], p.position[1] - c[1], p.position[2] - c[2]};
                near_got.push_back(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            }
            std::sort(near_got.begin(), near_got.end());
            // Distances are compared, not ids: with equal distances at the k-th place, different
            // bodies could be right answers.
            EXPECT_EQ(near_got, near_all) << "nearest query " << t << " k " << k;
        }
        spatial_grid_free(&g, arena.get());
    }
}

// Boxes whose faces lie on or just beside cell faces, over bodies on and just beside them: the
// cells strictly inside a box hand their points over untested, so the cell a float lands in must
// never put a body outside the box into them. NaN and infinite bounds and bodies ride along.
TEST(SpatialGrid, box_faces_on_cell_faces_equal_a_brute_force_scan) {
    const f32 nan = NAN, inf = INFINITY;
    // 100 is listed by hand, so the upper face takes part even if the running sum below ends just
    // above it.
    std::vector<f32> values = {nan, -inf, inf, -5.0f, 0.0f, 100.0f, 107.0f};
    for (f32 face = 0.0f; face <= 100.0f; face += 100.0f / 7.0f) {  // 7 cells a side: faces are inexact
        values.push_back(face);
        // nextafterf gives the closest float on either side of a face, where rounding in the cell
        // lookup could pick the wrong cell.
        values.push_back(nextafterf(face, -inf));
        values.push_back(nextafterf(face, inf));
    }
    Bodies b;
    Pcg32 g;
    pcg32_seed(&g, 21, 3);
    for (u32 i = 0; i < 6000; i++) {
        for (u32 a = 0; a < 3; a++) {
            // About three coordinates in four come from the list and the rest from a range
            // reaching 10 past the box.
            b.pos.push_back(pcg32_range_u32(&g, 0, 4) ? values[pcg32_range_u32(&g, 0, (u32)values.size())]
                                                      : pcg32_range_f32(&g, -10.0f, 110.0f));
        }
        b.ids.push_back(i);
        b.payload.push_back(i);
    }
    TestArena arena;
    SpatialGrid grid;
    SpatialGridDesc desc = {{0, 0, 0}, {100, 100, 100}, {7, 7, 7}, 0, 0};
    spatial_grid_init(&grid, &desc, 6000, 1, arena.get());
    SpatialInput span = body_span(b, 0, 6000);
    spatial_grid_update(&grid, &span, 1);
    u32 bad = 0;
    for (u32 t = 0; t < 400; t++) {
        f32 lo[3], hi[3];
        for (u32 a = 0; a < 3; a++) {
            lo[a] = values[pcg32_range_u32(&g, 0, (u32)values.size())];
            hi[a] = values[pcg32_range_u32(&g, 0, (u32)values.size())];
            // Puts the bounds in order. A comparison with NaN is false, so a NaN bound stays where
            // it was drawn, and such a box must match nothing.
            if (lo[a] > hi[a]) std::swap(lo[a], hi[a]);
        }
        std::vector<u64> want;
        for (u32 i = 0; i < 6000; i++) {
            const f32* p = &b.pos[3 * i];
            bool in = true;
            // A NaN coordinate fails both comparisons and leaves the body out. An infinite one is
            // inside only when the bound on its side is infinite too.
            for (u32 a = 0; a < 3; a++) in = in && p[a] >= lo[a] && p[a] <= hi[a];
            // Ids equal body numbers here, so the list is already in ascending order.
            if (in) want.push_back(i);
        }
        std::vector<SpatialPoint> got;
        spatial_grid_query_box(&grid, lo, hi, collect, &got);
        // Counts the boxes that differ, so a failure gives one number and not hundreds of id
        // lists.
        bad += sorted_ids(got) != want;
    }
    EXPECT_EQ(bad, 0u) << "boxes whose result differs from the scan";
    spatial_grid_free(&grid, arena.get());
}

// The layout (points, payloads, starts, trees) is the same bytes whatever the lane count, also
// when the inputs come in several spans.
TEST(SpatialGrid, rebuild_gives_the_same_bytes_on_1_to_8_lanes) {
    const u32 n = 5000;
    Bodies b = bodies_make(n, 23);
    SpatialInput spans[3] = {body_span(b, 0, 1000), body_span(b, 1000, 2500), body_span(b, 3500, 1500)};
    std::vector<u8> first;
    // 1 has to come first: that pass fills first, and the later ones compare against it.
    for (u32 lanes : {1u, 2u, 4u, 8u}) {
        TestArena arena;
        SpatialGrid g;
        SpatialGridDesc desc = grid_desc(12, 24, 4);
        // Always set up for 8 lanes, so only the number of lanes doing the rebuild differs between
        // passes.
        spatial_grid_init(&g, &desc, n, 8, arena.get());
        grid_rebuild_lanes(&g, spans, 3, lanes);
        std::vector<u8> bytes;
        auto add = [&](const void* p, size_t size) { bytes.insert(bytes.end(), (const u8*)p, (const u8*)p + size); };
        add(g.points, sizeof(SpatialPoint) * n);
        add(g.payloads, 4ull * n);
        // One entry more than there are cells: cell c holds the points from cell_starts[c] up to
        // cell_starts[c + 1], and the last cell needs an end as well.
        add(g.cell_starts, 4ull * (g.cell_count + 1));
        add(g.cell_tree, 4ull * g.cell_count);
        add(&g.refined_count, 4);
        for (u32 i = 0; i < g.refined_count; i++) {
            u32 s = g.cell_starts[g.refined[i]], e = g.cell_starts[g.refined[i] + 1];
            // A refined cell has six nodes reserved per point, starting at six times its first
            // point. A cell with points 100 to 129 owns nodes 600 to 779. The whole reserved range
            // is compared, not just the nodes its tree reaches.
            add(&g.nodes[6 * s], sizeof(SpatialNode) * 6 * (e - s));
        }
        if (lanes == 1) {
            first = bytes;
            // The one-thread rebuild is the same as one lane.
            SpatialGrid solo;
            // Set up for a single lane, so it also shows that the lane count given to init does
            // not change the points.
            spatial_grid_init(&solo, &desc, n, 1, arena.get());
            spatial_grid_update(&solo, spans, 3);
            EXPECT_EQ(memcmp(solo.points, g.points, sizeof(SpatialPoint) * n), 0);
        } else {
            EXPECT_TRUE(bytes == first) << lanes << " lanes";
        }
    }
}

TEST(SpatialGrid, inputs_past_max_bodies_are_cut_and_logged_once_per_spell) {
    TestArena arena;
    Bodies b = bodies_make(800, 3);
    SpatialGrid g;
    SpatialGridDesc desc = grid_desc(4, 0, 0);
    spatial_grid_init(&g, &desc, 600, 2, arena.get());
    // 300 + 500 = 800 inputs for 600 places: the first span fits whole and the second is cut to
    // 300.
    SpatialInput spans[2] = {body_span(b, 0, 300), body_span(b, 300, 500)};
    TestLogCapture log;
    // Counts only lines tagged spatial_grid, so other log output cannot disturb the checks.
    auto errors = [&] {
        u32 n = 0;
        for (const TestLogCapture::Line& l : log.lines) n += l.tag == "spatial_grid";
        return n;
    };
    grid_rebuild_lanes(&g, spans, 2, 2);
    EXPECT_EQ(g.point_count, 600u);
    EXPECT_EQ(g.over, 1u);
    EXPECT_EQ(spatial_grid_span_count(&g, 0), 300u);
    EXPECT_EQ(spatial_grid_span_count(&g, 1), 300u);
    ASSERT_EQ(errors(), 1u);
    EXPECT_EQ(log.lines.back().message,
              "spatial grid: 800 inputs exceed max_bodies 600; the rest are left out of the grid");
    // The bodies kept are the first 600 in input order, not some other selection.
    std::vector<u64> want(b.ids.begin(), b.ids.begin() + 600), got;
    for (u32 i = 0; i < g.point_count; i++) got.push_back(g.points[i].id);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    grid_rebuild_lanes(&g, spans, 2, 2);
    EXPECT_EQ(errors(), 1u) << "no second line while the overflow lasts";
    // The first span alone is 300 bodies, which fits. That clears over and ends the spell, so the
    // overflow in the next update is logged again.
    spatial_grid_update(&g, spans, 1);
    EXPECT_EQ(g.over, 0u);
    spatial_grid_update(&g, spans, 2);
    EXPECT_EQ(errors(), 2u) << "a new spell logs again";
    spatial_grid_free(&g, arena.get());
}

TEST(SpatialGrid, positions_on_and_past_the_faces_land_in_border_cells) {
    TestArena arena;
    SpatialGrid g;
    SpatialGridDesc desc = {{0, 0, 0}, {10, 10, 10}, {10, 10, 10}, 0, 0};
    spatial_grid_init(&g, &desc, 16, 1, arena.get());
    // Cells are one unit wide, so inside the box a coordinate's whole part is its cell number.
    struct Row {
        f32 p[3];
        u32 x, y, z;
    } rows[] = {
        {{10, 10, 10}, 9, 9, 9},                                          // upper face: coordinate n clamps to n - 1
        {{-0.5f, 5, 5}, 0, 5, 5},                                         // half a cell below the box
        {{-1e30f, 1e30f, 2.5f}, 0, 9, 2}, {{NAN, 3.999f, NAN}, 0, 3, 0},  // NaN counts as the box's minimum
        {{9.999f, 0.0f, 4.0f}, 9, 0, 4},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(spatial_grid_cell_of(&g, r.p), spatial_grid_cell_index(&g, r.x, r.y, r.z)) << r.p[0] << " " << r.p[1];
    }
    f32 lo[3], hi[3];
    // Border cells also hold the bodies beyond the box, so their outer faces lie at the largest
    // finite float. Inner faces are the real ones: x ends at 1, y runs from 4 to 5 and z starts at
    // 9.
    spatial_grid_cell_bounds(&g, 0, 4, 9, lo, hi);
    EXPECT_EQ(lo[0], -3.4028235e38f);
    EXPECT_EQ(hi[0], 1.0f);
    EXPECT_EQ(lo[1], 4.0f);
    EXPECT_EQ(hi[1], 5.0f);
    EXPECT_EQ(lo[2], 9.0f);
    EXPECT_EQ(hi[2], 3.4028235e38f);
    const f32 centre[3] = {100, 0, 0};
    spatial_grid_recentre(&g, centre);
    SpatialInput none = {};
    // The update applies the new centre and clears the request, even with no inputs. The box keeps
    // its size of 10, so its x minimum becomes 100 - 5 = 95.
    spatial_grid_update(&g, &none, 0);
    EXPECT_EQ(g.min[0], 95.0f);
    EXPECT_EQ(g.recentre, 0u);
    spatial_grid_free(&g, arena.get());
}

TEST(SpatialGrid, trees_start_past_the_threshold_and_stop_at_depth_ten) {
    TestArena arena;
    SpatialGrid g;
    SpatialGridDesc desc = {{0, 0, 0}, {10, 10, 10}, {2, 2, 2}, 0, 40};
    spatial_grid_init(&g, &desc, 64, 1, arena.get());
    std::vector<f32> pos;
    std::vector<u64> ids;
    // All 41 points share one place inside cell 0, which no amount of splitting can separate; only
    // the depth limit ends the tree.
    for (u32 i = 0; i < 41; i++) {
        pos.insert(pos.end(), {1.0f, 2.0f, 3.0f});
        ids.push_back(i);
    }
    SpatialInput span = {pos.data(), 12, ids.data(), 40, nullptr, 0};
    spatial_grid_update(&g, &span, 1);
    EXPECT_EQ(g.refined_count, 0u) << "exactly the threshold: no tree";
    // The arrays already hold 41 entries, so raising the count adds just the one point that
    // crosses the threshold.
    span.count = 41;
    spatial_grid_update(&g, &span, 1);
    ASSERT_EQ(g.refined_count, 1u);
    // 41 points at one spot: every level has one run, so a chain of single children down to a
    // leaf at depth 10 holding them all.
    u32 node = 0, depth = 0;
    while (g.nodes[node].first_child >= 0) {
        EXPECT_EQ(g.nodes[node].child_count, 1u);
        EXPECT_EQ(g.nodes[node].end - g.nodes[node].first, 41u);
        node = (u32)g.nodes[node].first_child;
        depth++;
    }
    EXPECT_EQ(depth, 10u);
    EXPECT_EQ(g.nodes[node].end - g.nodes[node].first, 41u);
    // The leaf's box is drawn around its points: its lower z is exactly their z.
    EXPECT_EQ(g.nodes[node].min[2], 3.0f);
    std::vector<SpatialPoint> got;
    // One unit above the points in z, so each lies exactly at the radius of the query below.
    const f32 above[3] = {1, 2, 4};
    spatial_grid_query_sphere(&g, above, 1.0f, collect, &got);
    EXPECT_EQ(got.size(), 41u) << "the sphere includes points exactly at its radius";
    spatial_grid_free(&g, arena.get());
}

TEST(SpatialGrid, nearest_keeps_the_k_closest_and_the_first_of_a_tie) {
    TestArena arena;
    SpatialGrid g;
    // Cells are 5 wide in x and z and there is one layer in y. The origin and the point at z = 3
    // share cell (2, 0, 2); id 33 at z = -3 lies in cell (2, 0, 1).
    SpatialGridDesc desc = {{-10, -10, -10}, {10, 10, 10}, {4, 1, 4}, 0, 0};
    spatial_grid_init(&g, &desc, 16, 1, arena.get());
    // Distances 5, 1, 3, 4, 2 and a second 3 (id 33) in a cell visited after the first 3's.
    f32 pos[] = {5, 0, 0, 0, 1, 0, 0, 3, 0, 4, 0, 0, -2, 0, 0, 0, 0, -3};
    u64 ids[] = {5, 1, 3, 4, 2, 33};
    SpatialInput span = {pos, 12, ids, 6, nullptr, 0};
    spatial_grid_update(&g, &span, 1);
    std::vector<SpatialPoint> got;
    const f32 origin[3] = {0, 0, 0};
    ASSERT_EQ(spatial_grid_query_nearest(&g, origin, 10.0f, 3, collect, &got), 3u);
    // Ids 3 and 33 tie at distance 3 for the last place, and the one met first keeps it.
    std::vector<u64> want = {1, 2, 3};
    EXPECT_EQ(sorted_ids(got), want);
    got.clear();
    // Id 2 lies exactly 2 away and counts as within the radius.
    EXPECT_EQ(spatial_grid_query_nearest(&g, origin, 2.0f, 3, collect, &got), 2u) << "only points within the radius";
    got.clear();
    EXPECT_EQ(spatial_grid_query_nearest(&g, origin, 10.0f, 0, collect, &got), 0u);
    // k past the number of points asks for every point within the radius: no scratch beyond them.
    for (u32 k : {7u, 0x40000000u, 0xFFFFFFFFu}) {
        got.clear();
        EXPECT_EQ(spatial_grid_query_nearest(&g, origin, 10.0f, k, collect, &got), 6u) << k;
    }
    std::vector<SpatialPoint> box;
    // This box has no thickness in z, and both expected points sit on its edges.
    const f32 lo[3] = {-2, 0, 0}, hi[3] = {0, 1, 0};
    spatial_grid_query_box(&g, lo, hi, collect, &box);
    want = {1, 2};
    EXPECT_EQ(sorted_ids(box), want) << "the box includes points on its faces";
    spatial_grid_free(&g, arena.get());
}

// Points on one line through the origin, met in input order (one cell, no tree). A nearer point
// evicts the latest met of the farthest, so the first met of a tie for the last place stays.
TEST(SpatialGrid, nearest_evicts_the_latest_of_a_tie_for_the_last_place) {
    // In the first row k = 2 is filled by ids 0 and 1, both at 3. Id 2 at distance 1 then evicts
    // id 1, the later of the pair. In the second row ids 0, 1 and 2 fill the places, id 3 is no
    // nearer and is passed over, and id 4 evicts id 2.
    struct Case {
        const char* name;
        f32 dist[5];
        u32 count;
        u32 k;
        std::vector<u64> want;  // ids are places in dist
    } cases[] = {
        {"two tied, then a nearer one", {3, 3, 1}, 3, 2, {0, 2}},
        {"three tied around a nearer one, then a nearest", {3, 2, 3, 3, 1}, 5, 3, {0, 1, 4}},
        {"tied pair after the nearer ones", {1, 2, 4, 4, 0.5f}, 5, 4, {0, 1, 2, 4}},
        {"all tied, none nearer", {2, 2, 2, 2}, 4, 2, {0, 1}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        TestArena arena;
        SpatialGrid g;
        SpatialGridDesc desc = {{-10, -10, -10}, {10, 10, 10}, {1, 1, 1}, 0, 0};
        spatial_grid_init(&g, &desc, 8, 1, arena.get());
        f32 pos[15] = {};
        u64 ids[5];
        for (u32 i = 0; i < tc.count; i++) {
            // Only one coordinate is set, on an axis that changes with i. The points lie in
            // different directions, yet their squared distances are exact, so equal entries in
            // dist are true ties.
            pos[3 * i + (i % 3)] = tc.dist[i];
            ids[i] = i;
        }
        SpatialInput span = {pos, 12, ids, tc.count, nullptr, 0};
        spatial_grid_update(&g, &span, 1);
        std::vector<SpatialPoint> got;
        const f32 origin[3] = {0, 0, 0};
        EXPECT_EQ(spatial_grid_query_nearest(&g, origin, 10.0f, tc.k, collect, &got), tc.k);
        EXPECT_EQ(sorted_ids(got), tc.want);
        spatial_grid_free(&g, arena.get());
    }
}

// Crowded cells with trees, where one body in twenty has a NaN coordinate: the NaN bodies are
// never found, and the bodies beside them are found as the scan finds them.
TEST(SpatialGrid, nan_coordinates_in_crowded_cells_hide_no_neighbours) {
    const u32 n = 3000;
    Bodies b = bodies_make(n, 31);
    Pcg32 g;
    pcg32_seed(&g, 9, 2);
    for (u32 i = 0; i < n; i++) {
        // One coordinate is replaced and the other two stay real. NaN is placed as the box's
        // minimum, so a body at (NaN, 12, 12) shares its cell with crowded ones such as (11, 12,
        // 12).
        if (pcg32_range_u32(&g, 0, 20) == 0) b.pos[3 * i + pcg32_range_u32(&g, 0, 3)] = NAN;
    }
    TestArena arena;
    SpatialGrid grid;
    SpatialGridDesc desc = grid_desc(8, 8, 0);
    spatial_grid_init(&grid, &desc, n, 1, arena.get());
    SpatialInput span = body_span(b, 0, n);
    spatial_grid_update(&grid, &span, 1);
    ASSERT_GT(grid.refined_count, 0u);
    u32 bad_sphere = 0, bad_nearest = 0;
    for (u32 t = 0; t < 200; t++) {
        f32 c[3];
        // Centres stay within 30 of the box's corner, around the crowded spot at 10 to 14, so
        // queries keep reaching refined cells.
        for (u32 a = 0; a < 3; a++) c[a] = pcg32_range_f32(&g, 0.0f, 30.0f);
        f32 r = pcg32_range_f32(&g, 0.5f, 20.0f);
        u32 k = pcg32_range_u32(&g, 1, 30);
        std::vector<u64> want;
        std::vector<f32> near_want;
        for (u32 i = 0; i < n; i++) {
            f32 d2 = body_d2(b, i, c);
            // A NaN coordinate makes d2 NaN and the comparison false, which leaves the body out of
            // both expected lists.
            if (d2 <= r * r) {
                want.push_back(b.ids[i]);
                near_want.push_back(d2);
            }
        }
        std::sort(want.begin(), want.end());
        std::sort(near_want.begin(), near_want.end());
        if (near_want.size() > k) near_want.resize(k);
        std::vector<SpatialPoint> got;
        spatial_grid_query_sphere(&grid, c, r, collect, &got);
        bad_sphere += sorted_ids(got) != want;
        got.clear();
        spatial_grid_query_nearest(&grid, c, r, k, collect, &got);
        std::vector<f32> near_got;
        for (const SpatialPoint& p : got) {
            f32 d[3] = {p.position[0] - c[0], p.position[1] - c[1], p.position[2] - c[2]};
            near_got.push_back(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        }
        std::sort(near_got.begin(), near_got.end());
        // Compares floats exactly, which works because the grid hands positions back unchanged.
        bad_nearest += near_got != near_want;
    }
    EXPECT_EQ(bad_sphere, 0u) << "spheres whose result differs from the scan";
    EXPECT_EQ(bad_nearest, 0u) << "nearest queries whose distances differ from the scan";
    spatial_grid_free(&grid, arena.get());
}

// No distance is at most a negative radius: the sphere and the nearest query both find nothing,
// also for bodies right at the centre.
TEST(SpatialGrid, a_negative_radius_finds_nothing) {
    TestArena arena;
    SpatialGrid g;
    SpatialGridDesc desc = {{0, 0, 0}, {10, 10, 10}, {4, 4, 4}, 0, 0};
    spatial_grid_init(&g, &desc, 8, 1, arena.get());
    f32 pos[] = {6, 6, 6, 6.5f, 6, 6, 6, 5.5f, 6};  // all in cell (2, 2, 2), which spans 5 .. 7.5
    u64 ids[] = {1, 2, 3};
    SpatialInput span = {pos, 12, ids, 3, nullptr, 0};
    spatial_grid_update(&g, &span, 1);
    const f32 centre[3] = {6, 6, 6};
    // Comparing squares alone would not be enough: -1 squares to 1, which takes in all three
    // bodies, and -1e-30 squares to 0 in a float, which still matches the body at the centre.
    // Negative infinity squares to infinity, and NaN fails every comparison.
    for (f32 r : {-1.0f, -0.25f, -1e-30f, -INFINITY, NAN}) {
        std::vector<SpatialPoint> got;
        spatial_grid_query_sphere(&g, centre, r, collect, &got);
        EXPECT_EQ(got.size(), 0u) << "sphere, radius " << r;
        got.clear();
        EXPECT_EQ(spatial_grid_query_nearest(&g, centre, r, 4, collect, &got), 0u) << "nearest, radius " << r;
    }
    spatial_grid_free(&g, arena.get());
}

// Every block init takes, with and without payloads and trees, goes back at free.
TEST(SpatialGrid, free_returns_every_block_init_took) {
    // The second row asks for payloads and trees, which the first goes without, so blocks taken
    // only for those are covered as well.
    static const SpatialGridDesc descs[] = {
        {{0, 0, 0}, {10, 10, 10}, {4, 4, 4}, 0, 0},
        {{0, 0, 0}, {10, 10, 10}, {4, 2, 8}, 8, 16},
    };
    for (const SpatialGridDesc& desc : descs) {
        CountingAllocator counting;
        SpatialGrid g;
        spatial_grid_init(&g, &desc, 64, 2, counting.get());
        // Shows that init really takes its memory through this allocator; without it, a count of
        // zero after free would prove nothing.
        EXPECT_GT(counting.live(), 0);
        spatial_grid_free(&g, counting.get());
        EXPECT_EQ(counting.live(), 0) << "payload " << desc.payload_size << " threshold " << desc.refine_threshold;
    }
}

TEST(SpatialGridDeathTest, cell_counts_outside_1_to_1024_stop_at_init) {
    TestArena arena;
    SpatialGrid g;
    // Each descriptor breaks one rule on one axis, and the message must name that axis: no cells
    // on axis 0, one past the limit of 1024 on axis 1, and a box whose minimum equals its maximum
    // on axis 1.
    SpatialGridDesc none = {{0, 0, 0}, {1, 1, 1}, {0, 4, 4}, 0, 0};
    SpatialGridDesc many = {{0, 0, 0}, {1, 1, 1}, {4, 1025, 4}, 0, 0};
    SpatialGridDesc flat = {{0, 0, 0}, {1, 0, 1}, {4, 4, 4}, 0, 0};
    // Init runs in a child process that stops, so g is never set up in this one and there is
    // nothing to free.
    EXPECT_DEATH(spatial_grid_init(&g, &none, 8, 1, arena.get()), "0 cells on axis 0");
    EXPECT_DEATH(spatial_grid_init(&g, &many, 8, 1, arena.get()), "1025 cells on axis 1");
    EXPECT_DEATH(spatial_grid_init(&g, &flat, 8, 1, arena.get()), "no positive extent on axis 1");
}
