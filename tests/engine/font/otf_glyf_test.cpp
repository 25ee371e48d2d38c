// Tests of TrueType glyph decoding and of the outline model built from it: pen output for simple
// and composite glyphs, the per-glyph limits, shapes from commands, orientation, the missing-glyph
// box, real glyphs from a Debian font, and a seeded mutation loop over face opening and outlines.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>

#include <string>

#include "dejavu_face.h"
#include "engine/font/font.h"
#include "font_builder.h"
#include "outline_text_sink.h"
#include "support/test_arena.h"

namespace {

// The cmap segment adds -64 to code points 65 to 90, so 'A' reaches glyph 1 and 'B' glyph 2, while
// 91 is outside the segment and unmapped. loc_format goes to the builder as is: 0 is the short
// loca form, 1 the long one.
Bytes font_of(std::vector<Bytes> glyphs, int32_t loc_format = 0) {
    FontSpec s;
    s.glyphs = std::move(glyphs);
    s.loc_format = loc_format;
    s.cmap = cmap_table({{{3, 1}, cmap_format4({{65, 90, -64, {}}})}});
    return build_font(s);
}

// What one glyph produced: the decoder's return value, the pen calls written out as text, and the
// bounds.
struct Decoded {
    bool ok;
    std::string text;
    OtfOutlineBounds bounds;
};

// Opens the font and decodes one glyph into a recording pen. The zeroed result means a face that
// does not open gives ok false and empty text, just like a refused glyph. The text is copied into
// a std::string, so it outlives the arena.
Decoded decode(const Bytes& font, uint32_t glyph) {
    TestArena arena;
    OtfFace face;
    Decoded d = {};
    if (!otf_face_open(&face, font.data(), font.size(), 0, arena.get())) return d;
    TextSink sink;
    d.ok = otf_glyf_glyph(&face, glyph, &sink.sink, &d.bounds);
    d.text = sink.text;
    return d;
}

// The points run up, right and down, which is clockwise with y pointing up, the TrueType direction
// for an outer contour.
Bytes square() {
    return simple_glyph({{{0, 0, true}, {0, 100, true}, {100, 100, true}, {100, 0, true}}});
}

// Builds a composite glyph from pairs of glyph index and numbers. The first two numbers are the
// component's arguments and must be present; after them come zero, one, two or four scale values
// in 2.14 fixed point, where 0x4000 is 1.0. The default flag 0x0002 makes the arguments x and y
// offsets rather than point numbers.
Bytes composite(std::vector<std::pair<uint32_t, std::vector<int32_t>>> parts, uint32_t flags = 0x0002) {
    BeWriter w;
    w.bytes(composite_header());
    for (size_t i = 0; i < parts.size(); i++) {
        // Bit 0x0020 says another component follows, so it is set on every part but the last; the
        // reader finds the end of the list by its absence.
        uint32_t more = i + 1 < parts.size() ? 0x0020 : 0;
        auto& p = parts[i];
        std::vector<int32_t> scales(p.second.begin() + 2, p.second.end());
        // The flag has to agree with how many scale values are written, since the reader uses it
        // to know the record's length: one uniform scale, separate x and y scales, or a two-by-two
        // matrix.
        uint32_t sf = scales.size() == 1 ? 0x0008 : scales.size() == 2 ? 0x0040 : scales.size() == 4 ? 0x0080 : 0;
        component(w, flags | more | sf, p.first, p.second[0], p.second[1], scales);
    }
    return w.b;
}

}  // namespace

// With no on-curve point, the contour starts at the midpoint of its first two points, here (0, 0)
// and (100, 0), giving (50, 0), and each further pair of controls implies another midpoint.
// Coordinates are sums of 16-bit deltas, so stepping from 32767 to 32768 wraps to -32768. A
// one-point contour still yields a move, a closing line and a close.
TEST(OtfGlyf, SimpleGlyphsIntoThePen) {
    struct Case {
        const char* name;
        Bytes glyph;
        bool ok;
        const char* text;
    } cases[] = {
        {"square, explicit closing line", square(), true, "M 0 0;L 0 100;L 100 100;L 100 0;L 0 0;Z;"},
        {"one on-curve point", simple_glyph({{{5, 5, true}, {7, 7, true}}, {{9, 9, true}}}), true,
         "M 5 5;L 7 7;L 5 5;Z;M 9 9;L 9 9;Z;"},
        {"only off-curve points", simple_glyph({{{0, 0, false}, {100, 0, false}, {100, 100, false}, {0, 100, false}}}),
         true, "M 50 0;Q 100 0 100 50;Q 100 100 50 100;Q 0 100 0 50;Q 0 0 50 0;Z;"},
        {"off-curve then on-curve", simple_glyph({{{0, 0, true}, {50, 100, false}, {100, 0, true}}}), true,
         "M 0 0;Q 50 100 100 0;L 0 0;Z;"},
        {"wrapping coordinates", simple_glyph({{{32767, 0, true}, {32768, 0, true}, {0, 10, true}}}), true,
         "M 32767 0;L -32768 0;L 0 10;L 32767 0;Z;"},
    };
    for (auto& c : cases) {
        // Glyph 0 is left empty and the glyph under test is always number 1.
        Decoded d = decode(font_of({Bytes(), c.glyph}), 1);
        EXPECT_EQ(d.ok, c.ok) << c.name;
        EXPECT_EQ(d.text, c.text) << c.name;
    }
    // The same square read through the long loca format.
    Decoded sq = decode(font_of({Bytes(), square()}, 1), 1);
    EXPECT_TRUE(sq.ok);
    EXPECT_EQ(sq.bounds.x_min, 0);
    EXPECT_EQ(sq.bounds.y_max, 100);
    // An empty loca range (a space) has no outline.
    EXPECT_FALSE(decode(font_of({Bytes(), square()}), 0).ok);
    // The font has glyphs 0 and 1, so index 2 is just past the end.
    EXPECT_FALSE(decode(font_of({Bytes(), square()}), 2).ok);
}

TEST(OtfGlyf, MalformedSimpleGlyphsFail) {
    // The cuts below count from the glyph's start: a 10-byte header, 2 bytes for the single end
    // point and 2 for the instruction length make 14, so a cut at 14 leaves no flag byte, and a
    // cut at 9 falls inside the header.
    Bytes base = simple_glyph({{{0, 0, true}, {0, 100, true}, {100, 100, true}}});
    struct Case {
        const char* name;
        Bytes glyph;
    } cases[] = {
        {"truncated coordinates", Bytes(base.begin(), base.end() - 3)},
        {"truncated flags", Bytes(base.begin(), base.begin() + 14)},
        {"end point 0xFFFF",
         [] {
             BeWriter w;
             // The point count is the last end point plus one, here 65536, which would wrap to 0
             // in 16 bits. The 16 bytes that follow are far too few for that many points.
             w.i16(1).zeros(8).u16(0xFFFF).u16(0).zeros(16);
             return w.b;
         }()},
        {"repeat past the points",
         [] {
             BeWriter w;
             // End point 2 means three points, but the flag repeats five more times, making six.
             // Bits 0x10 and 0x20 without the short-vector bits mean unchanged x and y, so no
             // coordinate bytes are needed and only the repeat count is wrong.
             w.i16(1).zeros(8).u16(2).u16(0).u8(0x08 | 0x01 | 0x10 | 0x20).u8(5);
             return w.b;
         }()},
        {"header only", Bytes(base.begin(), base.begin() + 9)},
    };
    for (auto& c : cases) EXPECT_FALSE(decode(font_of({Bytes(), c.glyph}), 1).ok) << c.name;
}

TEST(OtfGlyf, CompositesPlaceScaleAndNest) {
    Bytes sq = square();
    // Scale 0.5 and offset (100, 0): half size, moved by 100 units (the offset is not scaled).
    Decoded d = decode(font_of({Bytes(), sq, composite({{1, {100, 0, 0x2000}}})}), 2);
    EXPECT_TRUE(d.ok);
    // 0x2000 is 0.5 in 2.14 fixed point, so the corner at x = 100 lands on 100 * 0.5 + 100 = 150.
    EXPECT_EQ(d.text, "M 100 0;L 100 50;L 150 50;L 150 0;L 100 0;Z;");
    EXPECT_EQ(d.bounds.x_min, 100);
    EXPECT_EQ(d.bounds.x_max, 150);
    // Point-matching arguments place the component at 0, 0.
    d = decode(font_of({Bytes(), sq, composite({{1, {7, 9}}}, 0)}), 2);
    EXPECT_EQ(d.text, "M 0 0;L 0 100;L 100 100;L 100 0;L 0 0;Z;");
    // A two-by-two swapping x and y, two components, and one pointing at an empty glyph.
    d = decode(font_of({Bytes(), sq, composite({{0, {0, 0}}, {1, {0, 0, 0, 0x4000, 0x4000, 0}}})}), 2);
    EXPECT_TRUE(d.ok);
    // The matrix 0, 1, 1, 0 sends (0, 100) to (100, 0), so the square is traced in the opposite
    // direction. The component naming the empty glyph 0 adds nothing and does not fail the whole.
    EXPECT_EQ(d.text, "M 0 0;L 100 0;L 100 100;L 0 100;L 0 0;Z;");
    // A truncated component list ends the glyph without failing it.
    Bytes cut = composite({{1, {10, 0}}, {1, {20, 0, 0x4000}}});
    // The cut falls inside the second component's record, after its flags and glyph index, so only
    // the first component, at offset 10, is drawn.
    cut.resize(cut.size() - 3);
    d = decode(font_of({Bytes(), sq, cut}), 2);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.text, "M 10 0;L 10 100;L 110 100;L 110 0;L 10 0;Z;");

    // A chain of composites: depth 31 works, 32 fails.
    for (uint32_t levels : {31u, 32u}) {
        std::vector<Bytes> glyphs = {Bytes(), sq};
        // size() - 1 is taken before the push, so each new composite refers to the glyph added
        // just before it. The last glyph then sits on top of a chain of `levels` composites ending
        // in the square.
        for (uint32_t i = 0; i < levels; i++) glyphs.push_back(composite({{(uint32_t)glyphs.size() - 1, {1, 0}}}));
        d = decode(font_of(glyphs), (uint32_t)glyphs.size() - 1);
        EXPECT_EQ(d.ok, levels == 31) << levels;
    }
    // A composite that refers to itself, and a wide fan of self-references, fail on the limits.
    d = decode(font_of({Bytes(), composite({{1, {0, 0}}})}), 1);
    EXPECT_FALSE(d.ok);
    // With 200 self-references at each level, a depth limit alone would still allow 200 to the
    // power of the depth visits. The decode has to stop at the first failure or bound its total
    // work to return in reasonable time.
    std::vector<std::pair<uint32_t, std::vector<int32_t>>> fan(200, {1, {0, 0}});
    EXPECT_FALSE(decode(font_of({Bytes(), composite(fan)}), 1).ok);
}

TEST(OtfGlyf, PointBudgetStopsRepeatedLargeGlyphs) {
    // A 30000-point glyph used 50 times by a composite is 1.5 million points: refused.
    std::vector<GPoint> ring;
    // Fills rows of 200 points, x from 0 to 199 and y from 0 to 149, so the coordinates stay small
    // while the count is large.
    for (int32_t i = 0; i < 30000; i++) ring.push_back({i % 200, i / 200, true});
    Bytes big = simple_glyph({ring});
    std::vector<std::pair<uint32_t, std::vector<int32_t>>> parts(50, {1, {0, 0}});
    TestArena arena;
    // Glyph 2 uses the big glyph 50 times and glyph 3 uses it twice. The long loca format is
    // chosen because short offsets, stored halved in 16 bits, reach only 131070 bytes.
    Bytes font = font_of({Bytes(), big, composite(parts), composite({{1, {0, 0}}, {1, {5, 0}}})}, 1);
    OtfFace face;
    ASSERT_TRUE(otf_face_open(&face, font.data(), font.size(), 0, arena.get()));
    OtfOutlineBounds b;
    // A null pen is allowed: the glyph is walked for its bounds alone, and the budget still
    // applies.
    EXPECT_FALSE(otf_glyf_glyph(&face, 2, nullptr, &b));
    // Two uses make 60000 points, which must pass, so the limit counts points and does not simply
    // refuse repeated components.
    EXPECT_TRUE(otf_glyf_glyph(&face, 3, nullptr, &b));
}

TEST(OtfOutline, ShapesFromCommands) {
    TestArena arena;
    // Takes the end point first and the control points after it, while OutlineCommand stores the
    // controls first. Types are 0 for a move, 1 a line, 2 a quadratic and 3 a cubic.
    auto cmd = [](int32_t t, double x, double y, double c1x = 0, double c1y = 0, double c2x = 0, double c2y = 0) {
        return OutlineCommand{t, c1x, c1y, c2x, c2y, x, y};
    };
    // Edges that end where they began are dropped, except a cubic whose control points are off one
    // line, since such a loop encloses area. In "repeated points dropped", the lines to (0, 0) and
    // the second (0, 10) vanish, leaving two lines plus the added closing line: three edges. A
    // move that draws nothing still leaves a contour with no edges.
    struct Case {
        const char* name;
        std::vector<OutlineCommand> cmds;
        std::vector<uint32_t> edges_per_contour;
        int32_t last_kind;  // kind of the last edge of the first contour
    } cases[] = {
        {"closed by the last point", {cmd(0, 0, 0), cmd(1, 0, 10), cmd(1, 10, 10), cmd(1, 0, 0)}, {3}, 1},
        {"closing line added", {cmd(0, 0, 0), cmd(1, 0, 10), cmd(2, 10, 10, 5, 20)}, {3}, 1},
        {"repeated points dropped", {cmd(0, 0, 0), cmd(1, 0, 0), cmd(1, 0, 10), cmd(1, 0, 10), cmd(1, 10, 0)}, {3}, 1},
        {"quad back to start dropped", {cmd(0, 0, 0), cmd(2, 0, 0, 5, 5), cmd(1, 10, 0), cmd(1, 0, 5)}, {3}, 1},
        {"curled cubic kept", {cmd(0, 0, 0), cmd(3, 0, 0, 10, 0, 10, 10)}, {1}, 3},
        {"flat cubic dropped", {cmd(0, 0, 0), cmd(3, 0, 0, 10, 0, 20, 0)}, {0}, 0},
        {"draws before the move", {cmd(1, 50, 50), cmd(0, 0, 0), cmd(1, 0, 10), cmd(1, 10, 0)}, {3}, 1},
        {"two moves in a row", {cmd(0, 0, 0), cmd(0, 5, 5), cmd(1, 5, 10), cmd(1, 10, 5)}, {0, 3}, 0},
    };
    for (auto& c : cases) {
        MsdfShape shape;
        int32_t ok = msdf_shape_from_commands(&shape, c.cmds.data(), (uint32_t)c.cmds.size(), arena.get());
        ASSERT_EQ(ok, 1) << c.name;
        ASSERT_EQ(shape.contour_count, c.edges_per_contour.size()) << c.name;
        for (uint32_t i = 0; i < shape.contour_count; i++) {
            EXPECT_EQ(shape.contours[i].count, c.edges_per_contour[i]) << c.name;
            // Edges start out white, before any colouring step has run.
            for (uint32_t j = 0; j < shape.contours[i].count; j++)
                EXPECT_EQ(shape.contours[i].edges[j].color, MSDF_WHITE);
        }
        // A last_kind of 0 marks a first contour without edges, where count - 1 would wrap around
        // as an unsigned value.
        if (c.last_kind) {
            EXPECT_EQ(shape.contours[0].edges[shape.contours[0].count - 1].kind, c.last_kind) << c.name;
        }
    }
    MsdfShape empty;
    // No commands at all is reported as 0 rather than as an empty shape.
    EXPECT_EQ(msdf_shape_from_commands(&empty, nullptr, 0, arena.get()), 0);
}

TEST(OtfOutline, OrientationAndMissingBox) {
    TestArena arena;
    // Outer clockwise (TrueType winding) keeps its direction; counter-clockwise is reversed.
    Bytes cw = simple_glyph({{{0, 0, true}, {0, 100, true}, {100, 100, true}, {100, 0, true}},
                             {{30, 30, true}, {70, 30, true}, {70, 70, true}, {30, 70, true}}});
    // The same ring with both contours reversed. The hole runs against the outer contour in both
    // fonts, so their relative direction is right and only the overall direction differs.
    Bytes ccw = simple_glyph({{{0, 0, true}, {100, 0, true}, {100, 100, true}, {0, 100, true}},
                              {{30, 30, true}, {30, 70, true}, {70, 70, true}, {70, 30, true}}});
    // The flag in each pair only labels failure messages; both fonts must give the same results.
    for (auto& c : std::vector<std::pair<Bytes, bool>>{{cw, false}, {ccw, true}}) {
        Bytes font = font_of({Bytes(), c.first});
        OtfFace face;
        ASSERT_TRUE(otf_face_open(&face, font.data(), font.size(), 0, arena.get()));
        MsdfGlyphSource src = msdf_face_source(&face);
        MsdfGlyphWork work = {};
        ASSERT_EQ(msdf_glyph_shape(&work, &src, 'A', 1.0 / 1000, arena.get()), 1);
        ASSERT_EQ(work.shape.contour_count, 2u);
        // After loading, the outer contour winds 1 and the hole -1, whichever way the font drew
        // them.
        EXPECT_EQ(msdf_contour_winding(&work.shape.contours[0]), 1) << c.second;
        EXPECT_EQ(msdf_contour_winding(&work.shape.contours[1]), -1) << c.second;
        EXPECT_DOUBLE_EQ(work.left, 0);
        EXPECT_DOUBLE_EQ(work.top, 100);
        // left and top stay in font units, while the advance is multiplied by the scale: 501 units
        // / 1000 = 0.501.
        EXPECT_DOUBLE_EQ(work.advance, 0.501);
        // Deep inside the ring is positive; the hole is negative.
        MsdfVec2 in_ring = {15, 50}, in_hole = {50, 50};
        double ring = 1e300, hole = 1e300;
        // The starting distances are so large in magnitude that the first edge compared replaces
        // them.
        MsdfSignedDistance best_ring = {-1e240, 1}, best_hole = {-1e240, 1};
        for (uint32_t i = 0; i < 2; i++)
            for (uint32_t j = 0; j < work.shape.contours[i].count; j++) {
                // The last argument receives the curve parameter and may be null when it is not
                // wanted.
                auto d1 = msdf_edge_signed_distance(&work.shape.contours[i].edges[j], in_ring, nullptr);
                auto d2 = msdf_edge_signed_distance(&work.shape.contours[i].edges[j], in_hole, nullptr);
                if (msdf_distance_less(d1, best_ring)) best_ring = d1;
                if (msdf_distance_less(d2, best_hole)) best_hole = d2;
            }
        ring = best_ring.distance, hole = best_hole.distance;
        // (15, 50) is 15 units from both the outer side at x = 0 and the hole's side at x = 30, so
        // edges of both contours must agree on the sign. The hole's centre is 20 units from each
        // of its sides.
        EXPECT_DOUBLE_EQ(ring, 15);
        EXPECT_DOUBLE_EQ(hole, -20);
    }
    // No outline for an ordinary code point; the hollow box for the missing glyph.
    Bytes font = font_of({Bytes(), cw});
    OtfFace face;
    ASSERT_TRUE(otf_face_open(&face, font.data(), font.size(), 0, arena.get()));
    MsdfGlyphSource src = msdf_face_source(&face);
    MsdfGlyphWork work = {};
    // Code point 91 is outside the cmap segment, so no shape is made and the caller gets 0.
    EXPECT_EQ(msdf_glyph_shape(&work, &src, 'Z' + 1, 1.0 / 1000, arena.get()), 0);
    ASSERT_EQ(msdf_glyph_shape(&work, &src, MSDF_MISSING_GLYPH, 1.0 / 1000, arena.get()), 1);
    EXPECT_EQ(work.shape.contour_count, 2u);
    // Glyph 0 advances 500 units (< 0.6 em): the box is 0.8 x 500 wide, centred.
    EXPECT_DOUBLE_EQ(work.left, 50);
    EXPECT_DOUBLE_EQ(work.right, 450);
    EXPECT_NEAR(work.top, 700, 1e-9);
    // With 1000 units to the em, an advance of 800 gets a 500-unit box centred at (800 - 500) / 2
    // = 150. An advance of 0 gives the box of a 600-unit advance, starting at (600 - 500) / 2 =
    // 50. An advance of 500 narrows the box to 400.
    struct Box {
        double advance, left, right;
    } boxes[] = {{0, 50, 550}, {800, 150, 650}, {500, 50, 450}};
    for (auto& b : boxes) {
        MsdfShape s;
        ASSERT_EQ(msdf_missing_glyph_box(&s, b.advance, 1.0 / 1000, arena.get()), 1);
        MsdfBox box = msdf_shape_bounds(&s);
        EXPECT_NEAR(box.left, b.left, 1e-9) << b.advance;
        EXPECT_NEAR(box.right, b.right, 1e-9) << b.advance;
        // The box follows the same winding rule as glyph outlines, so its inner contour is a hole.
        EXPECT_EQ(msdf_contour_winding(&s.contours[0]), 1);
        EXPECT_EQ(msdf_contour_winding(&s.contours[1]), -1);
    }
}

TEST(OtfOutline, EdgePrimitives) {
    TestArena arena;
    // An edge holds its kind, its colour and four points; a quadratic uses the first three and the
    // fourth is filler.
    MsdfEdge q = {2, MSDF_RED, {{0, 0}, {50, 100}, {100, 0}, {0, 0}}};
    // The box starts inside out, minimums huge and maximums hugely negative, so that the edge's
    // own extent replaces every side.
    MsdfBox box = {1e240, 1e240, -1e240, -1e240};
    msdf_edge_bound(&q, &box);
    // The bound follows the curve and not its control points: at t = 0.5 the height is 2 * 0.25 *
    // 100 = 50.
    EXPECT_DOUBLE_EQ(box.top, 50);
    MsdfEdge c = {3, MSDF_WHITE, {{0, 0}, {0, 100}, {100, 100}, {100, 0}}};
    box = {1e240, 1e240, -1e240, -1e240};
    msdf_edge_bound(&c, &box);
    // The cubic's height at t = 0.5 is 2 * 3 * 0.125 * 100 = 75, again below the controls at 100.
    EXPECT_DOUBLE_EQ(box.top, 75);
    // Splitting in thirds keeps the curve and the colour.
    for (const MsdfEdge* e : {&q, &c}) {
        MsdfEdge parts[3];
        msdf_edge_split_thirds(e, &parts[0], &parts[1], &parts[2]);
        for (uint32_t i = 0; i < 3; i++) {
            EXPECT_EQ(parts[i].color, e->color);
            for (double t : {0.0, 0.5, 1.0}) {
                // Parameter t on part i matches (i + t) / 3 on the whole edge, so the middle of
                // part 1 is (1 + 0.5) / 3 = 0.5.
                MsdfVec2 a = msdf_edge_point(&parts[i], t), b = msdf_edge_point(e, (i + t) / 3);
                EXPECT_NEAR(a.x, b.x, 1e-9);
                EXPECT_NEAR(a.y, b.y, 1e-9);
            }
        }
    }
    // Distances to a line: perpendicular inside, to the end point beyond it.
    MsdfEdge l = {1, MSDF_WHITE, {{0, 0}, {0, 100}, {0, 0}, {0, 0}}};
    double t;
    MsdfSignedDistance d = msdf_edge_signed_distance(&l, {10, 50}, &t);
    // The sign is positive to the right of the edge's direction, which is the inside of a
    // clockwise contour.
    EXPECT_DOUBLE_EQ(d.distance, 10);
    EXPECT_DOUBLE_EQ(t, 0.5);
    d = msdf_edge_signed_distance(&l, {-3, 104}, &t);
    // The nearest point is the end (0, 100), so the distance is the square root of 3 * 3 + 4 * 4,
    // that is 5, and negative because the point lies to the left.
    EXPECT_DOUBLE_EQ(d.distance, -5);
    // The quadratic's apex and the cubic's middle are found by the solvers.
    d = msdf_edge_signed_distance(&q, {50, 60}, &t);
    // The apex is at (50, 50), 10 below the query point; fabs leaves the sign out of this check.
    EXPECT_NEAR(fabs(d.distance), 10, 1e-9);
    EXPECT_NEAR(t, 0.5, 1e-9);
    d = msdf_edge_signed_distance(&c, {50, 80}, &t);
    // The cubic's middle is (50, 75), 5 below the query point.
    EXPECT_NEAR(fabs(d.distance), 5, 1e-6);
    EXPECT_NEAR(t, 0.5, 1e-6);
    double roots[3];
    // x^3 - 6x^2 + 11x - 6 is (x - 1)(x - 2)(x - 3). The roots are sorted because the solver's
    // order is not relied on.
    EXPECT_EQ(msdf_solve_cubic(roots, 1, -6, 11, -6), 3);
    std::sort(roots, roots + 3);
    EXPECT_NEAR(roots[0], 1, 1e-9);
    EXPECT_NEAR(roots[2], 3, 1e-9);
    // With all coefficients zero every x is a solution, which is reported as -1, apart from 0 for
    // no real root as in x^2 + 1.
    EXPECT_EQ(msdf_solve_quadratic(roots, 0, 0, 0), -1);
    EXPECT_EQ(msdf_solve_quadratic(roots, 1, 0, 1), 0);
    // A one-edge contour becomes three; a sharp spike's curves are pushed apart.
    MsdfEdge one[1] = {c};
    MsdfShape shape = {};
    MsdfContour contour = {one, 1, 1};
    shape.contours = &contour;
    shape.contour_count = 1;
    msdf_shape_normalize(&shape, arena.get());
    // The shape points at this contour, so the new count shows up here directly.
    EXPECT_EQ(contour.count, 3u);
    // Two quadratics over the same points in opposite directions, so they fold back on themselves
    // at both corners.
    MsdfEdge spike[2] = {{2, MSDF_WHITE, {{0, 0}, {50, 10}, {100, 0}, {0, 0}}},
                         {2, MSDF_WHITE, {{100, 0}, {50, 10}, {0, 0}, {0, 0}}}};
    MsdfContour sc = {spike, 2, 2};
    shape.contours = &sc;
    msdf_shape_normalize(&shape, arena.get());
    EXPECT_EQ(spike[0].kind, 3);
    EXPECT_EQ(spike[1].kind, 3);
    // These are the control points on either side of the corner at (100, 0). Merely rewriting the
    // quadratics as cubics would put both at about (66.7, 6.67), so different heights show that
    // the curves were moved apart.
    EXPECT_NE(spike[0].p[2].y, spike[1].p[1].y);
}

namespace {

// Decodes every glyph in [first, last) and returns how many had outlines.
uint32_t outline_range(const OtfFace* face, uint32_t first, uint32_t last, Allocator* alloc) {
    uint32_t n = 0;
    // The glyph count also ends the loop, so callers may pass a range larger than the font.
    for (uint32_t g = first; g < last && g < face->glyph_count; g++) {
        MsdfShape shape;
        n += msdf_glyph_load_shape(face, (int32_t)g, &shape, alloc) == 1;
    }
    return n;
}

}  // namespace

TEST(OtfGlyf, RealFontGlyphsMatchTheirHeaders) {
    DejaVuFace dv;
    ASSERT_TRUE(dv.ok) << "fonts-dejavu-core is not installed";
    const OtfFace& face = dv.face;
    TestArena& arena = dv.arena;
    ASSERT_EQ(face.loca_long, 1u);
    uint32_t simple = 0, composites = 0;
    for (uint32_t cp : {0x41u, 0x67u, 0x4Fu, 0x40u, 0xC4u, 0xE9u, 0x1EA0u, 0x20ACu}) {
        uint32_t g = otf_glyph_index(&face, cp);
        OtfTable bytes;
        ASSERT_TRUE(otf_loca_range(&face, g, &bytes)) << cp;
        // A glyph starts with a big-endian 16-bit contour count; the cast restores the sign, and a
        // negative count marks a composite.
        int16_t contours = (int16_t)(bytes.data[0] << 8 | bytes.data[1]);
        (contours < 0 ? composites : simple)++;
        OtfOutlineBounds bounds;
        ASSERT_TRUE(otf_glyf_glyph(&face, g, nullptr, &bounds)) << cp;
        // Control points of the font's curves stay inside its boxes, so the bounds agree.
        auto hdr = [&](int i) { return (int16_t)(bytes.data[2 + 2 * i] << 8 | bytes.data[3 + 2 * i]); };
        // The four box values follow the contour count as big-endian 16-bit numbers: x minimum, y
        // minimum, x maximum, y maximum.
        EXPECT_EQ(bounds.x_min, hdr(0)) << cp;
        EXPECT_EQ(bounds.y_min, hdr(1)) << cp;
        EXPECT_EQ(bounds.x_max, hdr(2)) << cp;
        EXPECT_EQ(bounds.y_max, hdr(3)) << cp;
    }
    // Both kinds must have occurred, or the loop above would have exercised only one decoder path.
    EXPECT_GT(simple, 0u);
    EXPECT_GT(composites, 0u);
    // The space has no outline, and the call accepts a null pen together with null bounds.
    EXPECT_FALSE(otf_glyf_glyph(&face, otf_glyph_index(&face, ' '), nullptr, nullptr));
    EXPECT_GT(outline_range(&face, 0, 400, arena.get()), 300u);
    // The letter O: two contours, the outer one clockwise, the counter anticlockwise.
    MsdfGlyphSource src = msdf_face_source(&face);
    MsdfGlyphWork work = {};
    ASSERT_EQ(msdf_glyph_shape(&work, &src, 'O', 1.0 / face.units_per_em, arena.get()), 1);
    ASSERT_EQ(work.shape.contour_count, 2u);
    EXPECT_NE(msdf_contour_winding(&work.shape.contours[0]), msdf_contour_winding(&work.shape.contours[1]));
}

TEST(OtfGlyf, MutatedFontsNeverReadOutOfBounds) {
    // Seeded byte mutations of a synthetic font with every feature and of the real font's
    // tables; each mutant is opened, mapped and outlined under the sanitizers.
    Bytes sq = square();
    // Glyph 0 starts with off-curve points, glyph 1 is the square, glyph 2 combines both with a
    // scale and a matrix, and glyph 3 wraps glyph 2 so that composites nest.
    std::vector<Bytes> glyphs = {simple_glyph({{{0, 0, false}, {10, 20, false}, {30, 5, true}}}), sq,
                                 composite({{1, {100, 0, 0x2000}}, {0, {5, 5, 0x4000, 0, 0, 0x4000}}}),
                                 composite({{2, {1, 1}}}, 0x0002)};
    FontSpec s;
    s.glyphs = glyphs;
    // One subtable is format 4 with both a glyph list (65 to 1, 66 to 2) and a delta segment, the
    // other is format 12 with a group mapping 0x41 to 0x44 onto glyphs 0 to 3.
    s.cmap = cmap_table({{{0, 3}, cmap_format4({{65, 66, 0, {1, 2}}, {67, 90, -64, {}}})},
                         {{3, 10}, cmap_groups(12, {{0x41, 0x44, 0}})}});
    BeWriter name;
    // One name record: the strings start at 18, after the 6-byte header and the 12-byte record.
    // Platform 3, encoding 1, language 0x409 and name 1 are what the loop looks up, and the string
    // is a 2-byte 'X'.
    name.u16(0).u16(1).u16(18).u16(3).u16(1).u16(0x409).u16(1).u16(2).u16(0).u8(0).u8('X');
    s.extra = {{"name", name.b}};
    Bytes synthetic = build_font(s);
    Bytes real = read_file(DEJAVU_SANS);
    ASSERT_FALSE(real.empty());

    TestArena arena;
    uint32_t opened = 0, outlined = 0, generated = 0;
    ByteMutator mut = {0x9E3779B97F4A7C15ull};
    // Draws from the mutator's own generator, so adding or reordering draws changes every later
    // mutant.
    auto next = [&] { return mut.next(); };
    for (uint32_t round = 0; round < 6000; round++) {
        // One round in 40 uses the real font, 150 of the 6000.
        bool use_real = round % 40 == 39;
        // Each round starts from a fresh copy, so mutations do not pile up.
        Bytes m = use_real ? real : synthetic;
        // The real font is mutated in its directory and first tables, where offsets live.
        mut.mutate(m, use_real ? 4096 : m.size(), 8);
        // About a quarter of the mutants are also cut to a random shorter length, possibly zero.
        if (next() % 4 == 0) m.resize(next() % m.size());
        // Copy into an exact-size heap block so a read past the end is caught.
        std::vector<uint8_t> exact(m.begin(), m.end());
        OtfFace face;
        // Everything the round takes from the arena is released at temp_scope_end, which also runs
        // when the face does not open.
        TempScope scope = temp_scope_begin(arena.arena);
        uint32_t dir;
        // Called for its reads alone, and before opening, so that mutants refused below still pass
        // through it.
        otf_face_check(exact.data(), exact.size(), 0, &dir);
        if (otf_face_open(&face, exact.data(), exact.size(), 0, arena.get())) {
            // The results are ignored here as well; 0x1F600 lies above 0xFFFF, beyond what a
            // format 4 subtable can map.
            for (uint32_t cp : {0x41u, 0x43u, 0x5Au, 0x1F600u}) otf_glyph_index(&face, cp);
            uint32_t cps[64];
            otf_cmap_codepoints(&face.cmap, &face, cps, 64);
            uint16_t adv;
            int16_t lsb;
            OtfTable str;
            otf_glyph_advance(&face, 2, &adv);
            otf_glyph_lsb(&face, 3, &lsb);
            otf_name_find(&face, 3, 1, 0x409, 1, &str);
            otf_vertical_metrics(exact.data(), exact.size(), 0);
            opened++;
            outlined += outline_range(&face, 0, use_real ? 60 : 8, arena.get());
            MsdfGlyphSource src = msdf_face_source(&face);
            MsdfGlyphWork work = {};
            // A mutated head table may hold 0 units per em, which would make this a division by
            // zero.
            f64 scale = 1.0 / (face.units_per_em ? face.units_per_em : 1);
            msdf_glyph_shape(&work, &src, MSDF_MISSING_GLYPH, scale, arena.get());
            // Whole distance fields of mutated glyphs: every real-font mutant, a quarter of the rest.
            if (use_real || round % 4 == 0) {
                MsdfGlyphWork w = {};
                u8* px = nullptr;
                u32 cp = use_real ? (u32) "AgW@&"[round % 5] : 0x41 + round % 4;
                if (msdf_glyph_generate(&src, cp, scale, &w, &px, arena.get()) && px) generated++;
            }
        }
        temp_scope_end(scope);
    }
    // Most mutants still open and draw, so the loop reaches the decoders, not just the header checks.
    EXPECT_GT(opened, 3000u);
    // This counts glyphs, not fonts: 7500 is an average of 1.25 outlines per round.
    EXPECT_GT(outlined, 7500u);
    // Out of 1650 attempts: 1500 synthetic rounds and the 150 real ones.
    EXPECT_GT(generated, 400u);
}
