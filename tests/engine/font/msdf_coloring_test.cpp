// Tests of edge colouring: smooth contours, squares, teardrops and their re-split edges.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "engine/font/font.h"
#include "support/test_arena.h"

namespace {

MsdfEdge line(double x0, double y0, double x1, double y1) {
    return {1, MSDF_WHITE, {{x0, y0}, {x1, y1}, {0, 0}, {0, 0}}};
}

}  // namespace

TEST(MsdfColoring, CornersGetDistinctChannels) {
    TestArena arena;
    // A square first, then a smooth circle of four quarter curves, then another circle.
    std::vector<MsdfEdge> sq = {line(0, 0, 0, 10), line(0, 10, 10, 10), line(10, 10, 10, 0), line(10, 0, 0, 0)};
    const double k = 0.5522847498 * 10;
    auto circle = [&](double cx) {
        return std::vector<MsdfEdge>{
            {3, MSDF_WHITE, {{cx - 10, 0}, {cx - 10, k}, {cx - k, 10}, {cx, 10}}},
            {3, MSDF_WHITE, {{cx, 10}, {cx + k, 10}, {cx + 10, k}, {cx + 10, 0}}},
            {3, MSDF_WHITE, {{cx + 10, 0}, {cx + 10, -k}, {cx + k, -10}, {cx, -10}}},
            {3, MSDF_WHITE, {{cx, -10}, {cx - k, -10}, {cx - 10, -k}, {cx - 10, 0}}},
        };
    };
    std::vector<MsdfEdge> c1 = circle(50), c2 = circle(100);
    MsdfContour contours[4] = {{sq.data(), 4, 4}, {nullptr, 0, 0}, {c1.data(), 4, 4}, {c2.data(), 4, 4}};
    MsdfShape shape = {contours, 4, 4};
    msdf_edge_coloring(&shape, 3.0, 0, arena.get());
    EXPECT_EQ(sq[0].color, MSDF_MAGENTA);
    EXPECT_EQ(sq[1].color, MSDF_YELLOW);
    EXPECT_EQ(sq[2].color, MSDF_CYAN);
    EXPECT_EQ(sq[3].color, MSDF_YELLOW);
    // The colour carries over: after the square's last yellow, each smooth contour switches once;
    // the empty contour changes nothing.
    for (auto& e : c1) EXPECT_EQ(e.color, MSDF_CYAN);
    for (auto& e : c2) EXPECT_EQ(e.color, MSDF_MAGENTA);
    // A smooth contour first in a glyph is magenta.
    std::vector<MsdfEdge> c3 = circle(0);
    MsdfContour first = {c3.data(), 4, 4};
    shape = {&first, 1, 1};
    msdf_edge_coloring(&shape, 3.0, 0, arena.get());
    for (auto& e : c3) EXPECT_EQ(e.color, MSDF_MAGENTA);
}

TEST(MsdfColoring, TeardropsAndResplitContours) {
    TestArena arena;
    // A teardrop of three edges: one corner at the tip, smooth elsewhere.
    std::vector<MsdfEdge> drop = {
        {2, MSDF_WHITE, {{0, 0}, {10, 5}, {10, 10}, {0, 0}}},
        {3, MSDF_WHITE, {{10, 10}, {10, 20}, {-10, 20}, {-10, 10}}},
        {2, MSDF_WHITE, {{-10, 10}, {-10, 5}, {0, 0}, {0, 0}}},
    };
    MsdfContour c = {drop.data(), 3, 3};
    MsdfShape shape = {&c, 1, 1};
    msdf_edge_coloring(&shape, 3.0, 0, arena.get());
    EXPECT_EQ(drop[0].color, MSDF_MAGENTA);
    EXPECT_EQ(drop[1].color, MSDF_WHITE);
    EXPECT_EQ(drop[2].color, MSDF_YELLOW);
    // Two edges with one corner become six; one edge becomes three.
    MsdfEdge two[2] = {{3, MSDF_WHITE, {{0, 0}, {10, 10}, {10, 20}, {0, 20}}},
                       {3, MSDF_WHITE, {{0, 20}, {-10, 20}, {-10, 10}, {0, 0}}}};
    MsdfContour c2 = {two, 2, 2};
    shape = {&c2, 1, 1};
    msdf_edge_coloring(&shape, 3.0, 0, arena.get());
    EXPECT_EQ(c2.count, 6u);
    MsdfEdge one[1] = {{3, MSDF_WHITE, {{0, 0}, {20, 20}, {-20, 20}, {0, 0}}}};
    MsdfContour c1 = {one, 1, 1};
    shape = {&c1, 1, 1};
    msdf_edge_coloring(&shape, 3.0, 0, arena.get());
    ASSERT_EQ(c1.count, 3u);
    EXPECT_NE(c1.edges[0].color, c1.edges[2].color);
    EXPECT_EQ(c1.edges[1].color, MSDF_WHITE);
}

TEST(MsdfColoring, Helpers) {
    uint64_t seed = 0;
    EXPECT_EQ(msdf_color_switch(MSDF_CYAN, &seed, 0), MSDF_MAGENTA);
    EXPECT_EQ(msdf_color_switch(MSDF_YELLOW, &seed, 0), MSDF_CYAN);
    EXPECT_EQ(msdf_color_switch(MSDF_CYAN, &seed, MSDF_MAGENTA), MSDF_YELLOW);
    seed = 1;
    EXPECT_EQ(msdf_color_switch(MSDF_CYAN, &seed, 0), MSDF_YELLOW);
    EXPECT_EQ(seed, 0u);
    seed = 5;
    EXPECT_EQ(msdf_seed_extract3(&seed), 2u);
    EXPECT_EQ(seed, 1u);
    EXPECT_EQ(msdf_trichotomy(0, 10), -1);
    EXPECT_EQ(msdf_trichotomy(9, 10), 1);
    EXPECT_EQ(msdf_trichotomy(5, 10), 0);
    EXPECT_TRUE(msdf_is_corner({1, 0}, {0, 1}, sin(3.0)));
    EXPECT_FALSE(msdf_is_corner({1, 0}, {1, 0.01}, sin(3.0)));
    MsdfEdge l = line(0, 0, 3, 4);
    EXPECT_DOUBLE_EQ(msdf_edge_length_estimate(&l), 5);
}
