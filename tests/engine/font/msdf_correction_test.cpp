// Tests of distance-field error correction: the range test's outcomes, which texel of a clashing
// pair is reported, protection, and that a clash in a whole field is flattened while everything
// else (and alpha everywhere) is kept.
#include <gtest/gtest.h>

#include <vector>

#include "engine/font/font.h"
#include "support/test_arena.h"

namespace {

// With s = 1 and k = 1/12 a texel step changes a channel by 1/12, as for the 12-pixel range.
constexpr double S = 1.0, K = 1.0 / 12;
constexpr double H_SPAN = 1.1111111111111112 / 12;

struct Texel {
    float r, g, b, a;
};

TEST(MsdfCorrection, linear_artifact_cases) {
    struct {
        const char* what;
        Texel a, b;
        bool is_protected;
        bool artifact;
    } cases[] = {
        // Both medians 0.7; half-way the median drops to 0.5: a false edge, protected or not.
        {"inverted_median", {0.9f, 0.1f, 0.7f, 0}, {0.1f, 0.9f, 0.7f, 0}, false, true},
        {"inverted_median_protected", {0.9f, 0.1f, 0.7f, 0}, {0.1f, 0.9f, 0.7f, 0}, true, true},
        // Both medians 0.6; half-way it overshoots to 0.75: corrected unless protected.
        {"overshoot", {0.6f, 0.9f, 0.1f, 0}, {0.9f, 0.6f, 0.1f, 0}, false, true},
        {"overshoot_protected", {0.6f, 0.9f, 0.1f, 0}, {0.9f, 0.6f, 0.1f, 0}, true, false},
        // The nearer texel to the edge (median 0.6 against 0.7) is never the one reported.
        {"nearer_texel_not_reported", {0.1f, 0.9f, 0.6f, 0}, {0.9f, 0.1f, 0.7f, 0}, false, false},
        // Green meets red at the texel itself (t = 0), the other crossings keep the median in range.
        {"no_crossing_inside_the_pair", {0.7f, 0.7f, 0.8f, 0}, {0.1f, 0.9f, 0.8f, 0}, false, false},
        // No channel crossing at all.
        {"parallel_channels", {0.8f, 0.7f, 0.6f, 0}, {0.7f, 0.6f, 0.5f, 0}, false, false},
    };
    for (auto& c : cases) {
        float am = msdf_median(c.a.r, c.a.g, c.a.b);
        EXPECT_EQ(msdf_has_linear_artifact(H_SPAN, c.is_protected, am, &c.a.r, &c.b.r), c.artifact) << c.what;
    }
}

TEST(MsdfCorrection, range_test_reports_a_clash_as_3_and_a_mere_candidate_as_1) {
    // Inverted and far outside the band.
    EXPECT_EQ(msdf_artifact_range_test(0, 1, 0.5, 0.7f, 0.7f, 0.5f, H_SPAN, true), 3);
    // Inside the band an unprotected overshoot is only a candidate.
    EXPECT_EQ(msdf_artifact_range_test(0, 1, 0.5, 0.6f, 0.6f, 0.61f, H_SPAN, false), 1);
    // Between the two ends: nothing.
    EXPECT_EQ(msdf_artifact_range_test(0, 1, 0.5, 0.6f, 0.8f, 0.7f, H_SPAN, false), 0);
}

struct Field {
    int w, h;
    std::vector<float> px;
    Field(int w_, int h_, std::vector<Texel> t) : w(w_), h(h_) {
        for (Texel& x : t) px.insert(px.end(), {x.r, x.g, x.b, x.a});
    }
    MsdfBitmap bitmap() { return {px.data(), w, h, 4}; }
    const float* at(int x, int y) const { return &px[(x + y * w) * 4]; }
};

TEST(MsdfCorrection, a_clash_in_a_field_is_flattened_and_nothing_else_changes) {
    TestArena arena;
    MsdfShape empty = {};
    // Row: an ordinary texel, then the clashing pair, then another ordinary texel.
    Field f(4, 1,
            {{0.8f, 0.8f, 0.8f, 0.8f}, {0.9f, 0.1f, 0.7f, 0.75f}, {0.1f, 0.9f, 0.7f, 0.72f}, {0.8f, 0.8f, 0.8f, 0.8f}});
    Field before = f;
    MsdfBitmap bm = f.bitmap();
    msdf_error_correction(&bm, &empty, S, {0, 0}, K, arena.get());
    for (int x : {1, 2}) {
        EXPECT_EQ(f.at(x, 0)[0], 0.7f);
        EXPECT_EQ(f.at(x, 0)[1], 0.7f);
        EXPECT_EQ(f.at(x, 0)[2], 0.7f);
    }
    for (int x = 0; x < 4; x++) EXPECT_EQ(f.at(x, 0)[3], before.at(x, 0)[3]) << "alpha is never touched";
    for (int c = 0; c < 3; c++) {
        EXPECT_EQ(f.at(0, 0)[c], 0.8f);
        EXPECT_EQ(f.at(3, 0)[c], 0.8f);
    }
}

TEST(MsdfCorrection, corners_protect_the_four_texels_around_them_and_a_single_texel_field) {
    // A square whose edges alternate colours: every start point is a corner.
    MsdfEdge edges[4] = {};
    MsdfVec2 pts[4] = {{1, 1}, {1, 4}, {4, 4}, {4, 1}};
    int colors[4] = {MSDF_CYAN, MSDF_MAGENTA, MSDF_CYAN, MSDF_YELLOW};
    for (int i = 0; i < 4; i++) {
        edges[i].kind = 1;
        edges[i].color = colors[i];
        edges[i].p[0] = pts[i];
        edges[i].p[1] = pts[(i + 1) % 4];
    }
    MsdfContour contour = {edges, 4, 4};
    MsdfShape shape = {&contour, 1, 1};
    std::vector<u8> stencil(36, 0);
    msdf_protect_corners(stencil.data(), &shape, 6, 6, 1.0, {0, 0});
    // Corner (1, 1) lies between texel centres 0.5 and 1.5: texels 0..1 on both axes. Top row first.
    const char* expect =
        "000000"
        "110110"
        "110110"
        "000000"
        "110110"
        "110110";
    for (int i = 0; i < 36; i++) EXPECT_EQ(stencil[i], expect[(5 - i / 6) * 6 + i % 6] - '0') << i;

    std::vector<u8> one(1, 0);
    msdf_protect_corners(one.data(), &shape, 1, 1, 1.0, {0, 0});
    EXPECT_EQ(one[0], MSDF_PROTECTED);  // texel (0, 0) touches corner (1, 1)
    float texel[4] = {0.9f, 0.1f, 0.7f, 0.5f};
    msdf_protect_edges(one.data(), texel, 1, 1, 4, S, K);
    msdf_find_errors(one.data(), texel, 1, 1, 4, S, K);
    EXPECT_EQ(one[0], MSDF_PROTECTED) << "a single texel has no neighbour to clash with";
}

}  // namespace
