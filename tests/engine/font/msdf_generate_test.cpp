// Tests of distance-field generation: byte conversion, framing, the field's values on simple
// shapes (square, overlapping contours, a hole), the per-glyph work cap, and the sign of real
// glyphs checked against an independent winding count of their flattened outlines.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "engine/font/font.h"
#include "font_builder.h"
#include "support/test_arena.h"

namespace {

using Poly = std::vector<std::pair<double, double>>;

// A glyph source whose glyph 1 is a fixed list of polygons (font units, upem 1000).
struct PolySource {
    std::vector<Poly> polys;
    MsdfGlyphSource source() {
        MsdfGlyphSource s;
        s.load_shape = [](void* u, i32 glyph, MsdfShape* shape, Allocator* alloc) -> i32 {
            PolySource* self = (PolySource*)u;
            if (glyph != 1) return 0;
            std::vector<OutlineCommand> cmds;
            for (const Poly& p : self->polys) {
                for (size_t i = 0; i < p.size(); i++) {
                    OutlineCommand c = {};
                    c.type = i == 0 ? OUTLINE_MOVE : OUTLINE_LINE;
                    c.x = p[i].first, c.y = p[i].second;
                    cmds.push_back(c);
                }
                OutlineCommand c = {};
                c.type = OUTLINE_LINE;
                c.x = p[0].first, c.y = p[0].second;
                cmds.push_back(c);
            }
            return msdf_shape_from_commands(shape, cmds.data(), (u32)cmds.size(), alloc);
        };
        s.glyph_index = [](void*, u32 cp) -> u32 { return cp == 'A' ? 1 : 0; };
        s.glyph_advance = [](void*, i32) -> u32 { return 600; };
        s.user = this;
        return s;
    }
};

Poly rect(double l, double b, double r, double t, bool clockwise = true) {
    if (clockwise) return {{l, b}, {l, t}, {r, t}, {r, b}};
    return {{l, b}, {r, b}, {r, t}, {l, t}};
}

struct Glyph {
    i32 result;
    MsdfGlyphWork work;
    const u8* px;
    u8 median(i32 x, i32 y) const {
        const u8* p = px + (x + y * work.width) * 4;
        return std::max(std::min(p[0], p[1]), std::min(std::max(p[0], p[1]), p[2]));
    }
    u8 alpha(i32 x, i32 y) const { return px[(x + y * work.width) * 4 + 3]; }
    // Font-unit centre of a pixel.
    double fx(i32 x) const { return (x + 0.5) / work.pixels_per_unit - work.translate_x; }
    double fy(i32 y) const { return (y + 0.5) / work.pixels_per_unit - work.translate_y; }
};

Glyph generate(const MsdfGlyphSource& s, u32 cp, double scale, TestArena& arena) {
    Glyph g = {};
    u8* out = nullptr;
    g.result = msdf_glyph_generate(&s, cp, scale, &g.work, &out, arena.get());
    g.px = out;
    return g;
}

TEST(MsdfGenerate, float_to_byte_truncates_after_scaling_by_256) {
    struct {
        float v;
        int byte;
    } cases[] = {{1.0f, 255}, {0.999f, 255}, {0.5f, 128}, {0.25f, 64}, {-0.2f, 0}, {0.0f, 0}, {7.0f, 255}};
    for (auto& c : cases) EXPECT_EQ(msdf_float_to_byte(c.v), c.byte) << c.v;
}

TEST(MsdfGenerate, frame_centres_columns_and_puts_the_baseline_on_a_pixel_boundary) {
    MsdfGlyphWork w = {};
    w.scale = 1.0 / 1000;
    w.left = 0, w.bottom = 0, w.right = 500, w.top = 700;
    msdf_frame(&w, 32, 12);
    double s = 0.032;
    EXPECT_DOUBLE_EQ(w.pixels_per_unit, s);
    EXPECT_DOUBLE_EQ(w.range_lower, -6 / s);
    EXPECT_EQ(w.width, 29);   // 16 + 12 pixels, then ceil + 1
    EXPECT_EQ(w.height, 36);  // rows -7 .. 28
    EXPECT_NEAR(w.translate_y * s, 7, 1e-9);
    // Both side margins are equal: the shape is centred in its columns.
    double left_px = (w.left + w.translate_x) * s, right_px = w.width - (w.right + w.translate_x) * s;
    EXPECT_NEAR(left_px, right_px, 1e-9);

    MsdfGlyphWork empty = {};
    empty.scale = 1.0 / 1000;
    msdf_frame(&empty, 32, 12);
    EXPECT_EQ(empty.width, 0);
    EXPECT_EQ(empty.translate_x, 0);
}

TEST(MsdfGenerate, a_glyph_70_pixels_wide_is_reframed_at_62_over_70) {
    MsdfGlyphWork w = {};
    w.scale = 1.0 / 1000;
    w.left = 0, w.bottom = 0, w.right = 1765.625, w.top = 100;
    msdf_frame(&w, 32, 12);
    ASSERT_EQ(w.width, 70);
    ASSERT_EQ(msdf_glyph_fit(&w, 32), 1);
    EXPECT_DOUBLE_EQ(w.pixels_per_unit, 32.0 * 62 / 70 / 1000);
    EXPECT_LE(w.width, 64);
}

TEST(MsdfGenerate, square_is_half_on_its_outline_full_six_pixels_inside_and_empty_outside) {
    TestArena arena;
    PolySource src;
    src.polys = {rect(0, 0, 1000, 1000)};
    Glyph g = generate(src.source(), 'A', 1.0 / 1000, arena);
    ASSERT_EQ(g.result, 1);
    ASSERT_TRUE(g.px);
    double s = g.work.pixels_per_unit;
    for (i32 y = 0; y < g.work.height; y++)
        for (i32 x = 0; x < g.work.width; x++) {
            double px = g.fx(x), py = g.fy(y);
            // Signed distance in pixels, positive inside.
            double d, pseudo;
            if (px >= 0 && px <= 1000 && py >= 0 && py <= 1000) {
                d = pseudo = std::min(std::min(px, 1000 - px), std::min(py, 1000 - py)) * s;
            } else {
                double dx = std::max(std::max(-px, px - 1000), 0.0), dy = std::max(std::max(-py, py - 1000), 0.0);
                d = -sqrt(dx * dx + dy * dy) * s;
                pseudo = -std::max(dx, dy) * s;  // the sides extended past the corners
            }
            double expect = std::min(std::max(0.5 + d / 12, 0.0), 1.0);
            u8 m = g.median(x, y), a = g.alpha(x, y);
            if (d > 0) {
                EXPECT_GT(m, 128) << x << "," << y;
            }
            if (d < 0) {
                EXPECT_LT(m, 128) << x << "," << y;
            }
            if (d >= 6) {
                EXPECT_EQ(m, 255);
            }
            if (pseudo <= -6.1) {
                EXPECT_EQ(m, 0);
            }
            EXPECT_NEAR(a, expect * 256, 2.0) << x << "," << y;
            // The square's sides are straight, so the median is the true distance where a
            // side is nearest (away from the corners' diagonals).
            if (fabs(d) < 5 && px > 100 && px < 900 && py > 100 && py < 900) {
                EXPECT_NEAR(m, a, 1);
            }
        }
}

TEST(MsdfGenerate, overlapping_outer_contours_leave_no_seam_and_a_hole_stays_outside) {
    TestArena arena;
    PolySource overlap;
    overlap.polys = {rect(0, 0, 600, 600), rect(300, 300, 900, 900)};
    Glyph g = generate(overlap.source(), 'A', 1.0 / 1000, arena);
    ASSERT_TRUE(g.px);
    for (i32 y = 0; y < g.work.height; y++)
        for (i32 x = 0; x < g.work.width; x++) {
            double px = g.fx(x), py = g.fy(y);
            bool in_overlap = px > 310 && px < 590 && py > 310 && py < 590;
            if (in_overlap) {
                EXPECT_GT(g.median(x, y), 128 + 10) << x << "," << y;
            }
        }

    PolySource hole;
    hole.polys = {rect(0, 0, 1000, 1000), rect(300, 300, 700, 700, false)};
    Glyph h = generate(hole.source(), 'A', 1.0 / 1000, arena);
    ASSERT_TRUE(h.px);
    int inside_hole = 0;
    for (i32 y = 0; y < h.work.height; y++)
        for (i32 x = 0; x < h.work.width; x++) {
            double px = h.fx(x), py = h.fy(y);
            if (px > 340 && px < 660 && py > 340 && py < 660) {
                EXPECT_LT(h.median(x, y), 128) << x << "," << y;
                EXPECT_LT(h.alpha(x, y), 128);
                inside_hole++;
            }
            if ((px > 40 && px < 260 && py > 40 && py < 960)) {
                EXPECT_GT(h.median(x, y), 128);
            }
        }
    EXPECT_GT(inside_hole, 50);
}

TEST(MsdfGenerate, glyphs_without_outline_or_beyond_the_work_cap_have_no_pixels) {
    TestArena arena;
    PolySource src;
    Glyph space = generate(src.source(), ' ', 1.0 / 1000, arena);  // glyph 0 has no shape
    EXPECT_EQ(space.result, 1);
    EXPECT_EQ(space.px, nullptr);
    EXPECT_EQ(space.work.width, 0);
    EXPECT_EQ(space.work.has_outline, 0);
    EXPECT_DOUBLE_EQ(space.work.advance, 0.6);

    Poly circle;  // 5000 edges at a full cell: 20 million edge-pixel pairs
    for (int i = 0; i < 5000; i++)
        circle.push_back({1000 + 1000 * cos(-i * 2 * M_PI / 5000), 1000 + 1000 * sin(-i * 2 * M_PI / 5000)});
    src.polys = {circle};
    Glyph big = generate(src.source(), 'A', 1.0 / 1000, arena);
    EXPECT_EQ(big.result, 1);
    EXPECT_EQ(big.px, nullptr);
    EXPECT_EQ(big.work.has_outline, 0);
}

// Non-zero winding of a point against an outline flattened into short segments: an oracle that
// shares nothing with the generator's scanlines.
int winding_at(const MsdfShape& shape, double x, double y) {
    int w = 0;
    for (u32 ci = 0; ci < shape.contour_count; ci++)
        for (u32 ei = 0; ei < shape.contours[ci].count; ei++) {
            const MsdfEdge* e = &shape.contours[ci].edges[ei];
            const int steps = 64;
            MsdfVec2 a = msdf_edge_point(e, 0);
            for (int k = 1; k <= steps; k++) {
                MsdfVec2 b = msdf_edge_point(e, (double)k / steps);
                if ((a.y <= y) != (b.y <= y)) {
                    double cx = a.x + (y - a.y) / (b.y - a.y) * (b.x - a.x);
                    if (cx > x) w += b.y > a.y ? 1 : -1;
                }
                a = b;
            }
        }
    return w;
}

TEST(MsdfGenerate, median_sign_matches_the_fill_of_real_glyphs_away_from_edges) {
    // Fonts users have: DejaVu (fonts-dejavu-core), Liberation with its hinted outlines
    // (fonts-liberation), Inter, a variable font whose strokes overlap (fonts-inter-variable), and
    // the cubic CFF outlines of Inter (fonts-inter) and Cantarell (fonts-cantarell).
    // Curves, holes, overlapping components (Å, Ø), thin strokes and tight corners.
    struct {
        const char* path;
        std::vector<u32> cps;
    } fonts[] = {
        {DEJAVU_SANS, {'A', 'g', '@', '&', '8', 'W', 0xC5, 0xD8, 0x2030, 'i', MSDF_MISSING_GLYPH}},
        {"/usr/share/fonts/truetype/liberation/LiberationSerif-Regular.ttf", {'a', 'Q', '%', 'f', 0xE6}},
        {"/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf", {'A', 'B', 'k', '#', 0xF8, 0x20AC}},
        {"/usr/share/fonts/opentype/inter/Inter-Regular.otf", {'A', 'g', '@', 'S', 0xC5, 0x20AC}},
        {"/usr/share/fonts/opentype/cantarell/Cantarell-Bold.otf", {'a', 'Q', '&', 'e', 0xE6}},
    };
    for (auto& f : fonts) {
        Bytes bytes = read_file(f.path);
        ASSERT_FALSE(bytes.empty()) << f.path << " is not installed";
        TestArena arena;
        OtfFace face;
        ASSERT_TRUE(otf_face_open(&face, bytes.data(), bytes.size(), 0, arena.get())) << f.path;
        MsdfGlyphSource src = msdf_face_source(&face);
        for (u32 cp : f.cps) {
            Glyph g = generate(src, cp, 1.0 / face.units_per_em, arena);
            ASSERT_EQ(g.result, 1) << cp;
            ASSERT_TRUE(g.px) << f.path << " U+" << std::hex << cp;
            EXPECT_LE(g.work.width, 64);
            EXPECT_LE(g.work.height, 64);
            int checked = 0, wrong = 0;
            for (i32 y = 0; y < g.work.height; y++)
                for (i32 x = 0; x < g.work.width; x++) {
                    u8 a = g.alpha(x, y);
                    if (abs(a - 128) < 24) continue;  // within one pixel of an edge
                    bool filled = winding_at(g.work.shape, g.fx(x), g.fy(y)) != 0;
                    checked++;
                    wrong += (g.median(x, y) > 128) != filled || (a > 128) != filled;
                }
            EXPECT_GT(checked, 100) << cp;
            EXPECT_EQ(wrong, 0) << f.path << " U+" << std::hex << cp;
        }
    }
}

TEST(MsdfGenerate, cff_and_truetype_builds_of_one_design_give_the_same_page_cells) {
    // Inter ships the same design as cubic CFF outlines (fonts-inter) and as quadratic TrueType
    // outlines at the variable font's default weight (fonts-inter-variable): their cells agree
    // up to the curve conversion, a small fraction of a pixel, and where overlapping strokes of
    // the variable font were merged in the static one.
    Bytes otf = read_file("/usr/share/fonts/opentype/inter/Inter-Regular.otf");
    Bytes ttf = read_file("/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf");
    ASSERT_FALSE(otf.empty());
    ASSERT_FALSE(ttf.empty());
    TestArena arena;
    OtfFace cff, glyf;
    ASSERT_TRUE(otf_face_open(&cff, otf.data(), otf.size(), 0, arena.get()));
    ASSERT_TRUE(otf_face_open(&glyf, ttf.data(), ttf.size(), 0, arena.get()));
    ASSERT_EQ(cff.outline_kind, (u32)OTF_OUTLINE_CFF);
    ASSERT_EQ(glyf.outline_kind, (u32)OTF_OUTLINE_GLYF);
    MsdfGlyphSource a = msdf_face_source(&cff), b = msdf_face_source(&glyf);
    for (u32 cp : {0x41u, 0x61u, 0x67u, 0x4Fu, 0x53u, 0x33u, 0x26u, 0xDFu}) {
        Glyph ga = generate(a, cp, 1.0 / cff.units_per_em, arena);
        Glyph gb = generate(b, cp, 1.0 / glyf.units_per_em, arena);
        ASSERT_TRUE(ga.px && gb.px) << cp;
        ASSERT_EQ(ga.work.width, gb.work.width) << cp;
        ASSERT_EQ(ga.work.height, gb.work.height) << cp;
        int worst = 0, inside_differs = 0, outside = 0;
        for (i32 y = 0; y < ga.work.height; y++)
            for (i32 x = 0; x < ga.work.width; x++) {
                inside_differs += (ga.alpha(x, y) >= 128) != (gb.alpha(x, y) >= 128);
                if (ga.alpha(x, y) >= 120 || gb.alpha(x, y) >= 120) continue;
                outside++;
                worst = std::max(worst, abs(ga.alpha(x, y) - gb.alpha(x, y)));
            }
        // Outside the glyph the distances agree to 2/256 of the 12-pixel range (0.1 px); inside, the
        // variable font's overlapping strokes change the distances but not which pixels are in.
        EXPECT_GT(outside, 500) << cp;
        EXPECT_LE(worst, 2) << "U+" << std::hex << cp;
        EXPECT_LE(inside_differs, ga.work.width * ga.work.height / 100) << "U+" << std::hex << cp;
    }
}

}  // namespace

namespace {

MsdfShape shape_of(std::vector<std::vector<MsdfEdge>>& contours, std::vector<MsdfContour>& store) {
    store.clear();
    for (auto& c : contours) store.push_back({c.data(), (u32)c.size(), (u32)c.size()});
    return {store.data(), (u32)store.size(), (u32)store.size()};
}

MsdfEdge quad(MsdfVec2 a, MsdfVec2 c, MsdfVec2 b) {
    MsdfEdge e = {};
    e.kind = 2, e.color = MSDF_WHITE, e.p[0] = a, e.p[1] = c, e.p[2] = b;
    return e;
}
MsdfEdge cubic(MsdfVec2 a, MsdfVec2 c1, MsdfVec2 c2, MsdfVec2 b) {
    MsdfEdge e = {};
    e.kind = 3, e.color = MSDF_WHITE, e.p[0] = a, e.p[1] = c1, e.p[2] = c2, e.p[3] = b;
    return e;
}
MsdfEdge line(MsdfVec2 a, MsdfVec2 b) {
    MsdfEdge e = {};
    e.kind = 1, e.color = MSDF_WHITE, e.p[0] = a, e.p[1] = b;
    return e;
}

TEST(MsdfGenerate, scanline_fill_agrees_with_the_winding_count_on_vertex_rows_and_tangents) {
    // Curves whose ends, extremes and tangent points lie on whole rows, where the crossing rules
    // at curve ends matter most.
    std::vector<std::vector<std::vector<MsdfEdge>>> shapes = {
        // A lens of two quadratics meeting at y = 0 and y = 10 with a flat touching bulge.
        {{quad({0, 0}, {-8, 5}, {0, 10}), quad({0, 10}, {8, 5}, {0, 0})}},
        // A quadratic whose top touches y = 10 at its extremum, closed by a line.
        {{quad({-6, 0}, {0, 20}, {6, 0}), line({6, 0}, {-6, 0})}},
        // A cubic S crossing y = 5 three times, closed by lines through vertices at y = 0 and 10.
        {{cubic({-8, 0}, {20, 3.3}, {-20, 6.7}, {8, 10}), line({8, 10}, {10, 10}), line({10, 10}, {10, 0}),
          line({10, 0}, {-8, 0})}},
        // Two contours, a hole wound the other way, sharing vertex rows with the outer one.
        {{line({-10, 0}, {-10, 10}), line({-10, 10}, {10, 10}), line({10, 10}, {10, 0}), line({10, 0}, {-10, 0})},
         {quad({-4, 2}, {0, 0}, {4, 2}), line({4, 2}, {0, 8}), line({0, 8}, {-4, 2})}},
        // A cubic that crosses y = 8 going down, then rises to end on it at a peak of the outline:
        // its root at t = 1 computes just past 1, yet the crossing before it must stay.
        {{quad({0, 3}, {8, 8}, {1, 9}), cubic({1, 9}, {7, 8}, {3, 4}, {1, 8}), cubic({1, 8}, {7, 5}, {2, 7}, {0, 3})}},
        // A cubic that leaves y = 5 flat and downwards before rising across it: its double root at
        // t = 0 is the start, not a crossing.
        {{cubic({5, 5}, {2, 5}, {4, 3}, {0, 7}), line({0, 7}, {5, 5})}},
    };
    for (size_t si = 0; si < shapes.size(); si++) {
        std::vector<MsdfContour> store;
        MsdfShape shape = shape_of(shapes[si], store);
        MsdfScanline sl = {};
        std::vector<MsdfIntersection> items(64);
        sl.items = items.data();
        sl.cap = 64;
        int wrong = 0, checked = 0;
        for (double y : {0.0, 2.0, 5.0, 8.0, 10.0, 0.5, 3.3, 6.7, 9.99, 1e-9}) {
            msdf_scanline(&shape, y, &sl);
            for (double x = -12.05; x < 12; x += 0.1) {
                // Points on the outline itself have no defined side.
                bool near_edge = false;
                for (auto& c : shapes[si])
                    for (auto& e : c)
                        if (fabs(msdf_edge_signed_distance(&e, {x, y}, nullptr).distance) < 0.02) near_edge = true;
                if (near_edge) continue;
                checked++;
                wrong += (msdf_scanline_filled(&sl, x) != 0) != (winding_at(shape, x, y) != 0);
            }
        }
        EXPECT_GT(checked, 1000) << si;
        EXPECT_EQ(wrong, 0) << "shape " << si;
    }
}

TEST(MsdfGenerate, an_ambiguous_pixel_is_flipped_only_when_more_neighbours_were_flipped) {
    TestArena arena;
    // A square far larger than the 3 x 3 image: every pixel is inside.
    std::vector<std::vector<MsdfEdge>> c = {{line({-100, -100}, {-100, 100}), line({-100, 100}, {100, 100}),
                                             line({100, 100}, {100, -100}), line({100, -100}, {-100, -100})}};
    std::vector<MsdfContour> store;
    MsdfShape shape = shape_of(c, store);
    struct {
        const char* what;
        float left, right, below, above;  // neighbours' median values (inside, so > 0.5 agrees)
        bool flipped;
    } cases[] = {
        {"three_flipped", 0.3f, 0.3f, 0.3f, 0.8f, true},
        {"two_and_two", 0.3f, 0.3f, 0.8f, 0.8f, false},
        {"none_flipped", 0.8f, 0.8f, 0.8f, 0.8f, false},
    };
    for (auto& k : cases) {
        std::vector<float> px(9 * 4, 0.9f);
        auto set = [&](int x, int y, float r, float g, float b) {
            float* p = &px[(x + y * 3) * 4];
            p[0] = r, p[1] = g, p[2] = b;
        };
        set(1, 1, 0.3f, 0.5f, 0.8f);  // median exactly the zero value
        set(0, 1, k.left, k.left, k.left);
        set(2, 1, k.right, k.right, k.right);
        set(1, 0, k.below, k.below, k.below);
        set(1, 2, k.above, k.above, k.above);
        MsdfBitmap bm = {px.data(), 3, 3, 4};
        msdf_sign_correction(&bm, &shape, 1.0, {1.5, 1.5}, -6, 6, arena.get());
        const float* centre = &px[(1 + 3) * 4];
        if (k.flipped) {
            EXPECT_FLOAT_EQ(centre[0], 0.7f) << k.what;
            EXPECT_FLOAT_EQ(centre[2], 0.2f) << k.what;
        } else {
            EXPECT_FLOAT_EQ(centre[0], 0.3f) << k.what;
            EXPECT_FLOAT_EQ(centre[2], 0.8f) << k.what;
        }
        EXPECT_FLOAT_EQ(centre[1], 0.5f);
    }
}

}  // namespace
