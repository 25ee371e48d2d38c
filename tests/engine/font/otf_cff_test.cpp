// Tests of the CFF and CFF2 charstring interpreters and table opens: every operator against its
// outline, widths, hint masks, subroutine biases and limits, seac, FontMatrix, CID fonts with
// both FDSelect formats, CFF2 blends and vsindex, the work caps, real fonts from Debian packages
// checked against their own metrics, and a seeded mutation loop under the sanitizers.
#include <gtest/gtest.h>
#include <math.h>

#include <string>

#include "cff_builder.h"
#include "engine/font/font.h"
#include "outline_text_sink.h"
#include "support/test_arena.h"

namespace {

// Builds tiny fonts in memory around hand-written charstrings, opens them as faces and compares
// the path text a sink records with the expected path. Most tests pass font bytes from cff_with,
// cff2_with or a CffSpec of their own to outline_of, which opens the face, draws one glyph and
// returns the result by value. The open and the drawing are reported apart, so a refused table can
// be told from a failed glyph. Later tests call the engine directly: one measures installed fonts
// against their own metrics, and one feeds mutated tables to the opens and interpreters. Tests
// share no mutable state, so they can run in any order.
struct Outline {
    bool opened = false;
    bool ok = false;
    std::string text;
    OtfOutlineBounds bounds = {};
};

// The arena and the face live only for this call, so the result holds its own text and bounds and
// no pointer into the font. The text is copied even when the glyph fails, which lets a failing
// case print whatever reached the sink.
Outline outline_of(const Bytes& font, uint32_t glyph) {
    TestArena arena;
    OtfFace face;
    Outline o;
    // The second condition makes opened mean that the face also has an outline table that can be
    // drawn from. A refused CFF table therefore counts as not opened, whatever the face open
    // itself returns.
    o.opened = otf_face_open(&face, font.data(), font.size(), 0, arena.get()) && face.outline_kind != OTF_OUTLINE_NONE;
    if (!o.opened) return o;
    TextSink sink;
    // Just a return of exactly 1 counts as drawn. A blank glyph gives 0, as the check of the space
    // in the real fonts shows.
    o.ok = otf_glyph_outline(&face, glyph, &sink.sink, &o.bounds, arena.get()) == 1;
    o.text = sink.text;
    return o;
}

// A name-keyed CFF font whose glyph 1 is `glyph` (glyph 0 is an empty .notdef).
Bytes cff_with(const Bytes& glyph, std::vector<Bytes> locals = {}, std::vector<Bytes> globals = {}) {
    CffSpec s;
    s.charstrings = {Cs().op(T2_ENDCHAR).b, glyph};
    s.local_subrs = std::move(locals);
    s.global_subrs = std::move(globals);
    return cff_font("CFF ", build_cff(s), 2);
}

// Glyph 0 is zero bytes long, which is valid here because a CFF2 charstring just stops, with no
// endchar. The store and the axis count are separate arguments, so a test can have regions without
// an fvar table and see how blends behave then.
Bytes cff2_with(const Bytes& glyph, const Bytes& vstore = {}, uint32_t axes = 0, std::vector<Bytes> locals = {}) {
    Cff2Spec s;
    s.charstrings = {Bytes{}, glyph};
    s.vstore = vstore;
    // With no subroutines the spec keeps its default Font DICTs. Otherwise the whole list goes to
    // a single Font DICT, the first one.
    if (!locals.empty()) s.fd_subrs = {locals};
    std::vector<FontTable> extra;
    if (axes) extra.push_back({"fvar", fvar_table(axes)});
    return cff_font("CFF2", build_cff2(s), 2, 1000, extra);
}

// Paths are written in absolute coordinates while the operands are deltas. For flex1 the larger
// total of the first five deltas decides the axis of the last operand: 2+2+2+2+2 = 10 in x against
// 1+1+0-1-2 = -1 in y, so the 9 goes to x, the curve ends at x = 19, and y returns to its start.
// In the other case x sums to 0 and y to 10, so the end is (0, 19).
TEST(OtfCff, OperatorsDrawTheirOutlines) {
    struct Case {
        const char* name;
        // Mask bytes follow their operator raw, one bit for each stem rounded up to whole bytes.
        // Eighteen operands declare nine stems, hence two bytes; if just one were skipped, the
        // second, 0x80, would be read as the number 128 - 139 = -11.
        Cs cs;
        const char* expect;  // null: the glyph fails
    } cases[] = {
        {"rmoveto rlineto", Cs().ns({10, 20}).op(T2_RMOVETO).ns({30, 0, 0, 40}).op(T2_RLINETO).op(T2_ENDCHAR),
         "M 10 20;L 40 20;L 40 60;Z;"},
        {"width before rmoveto", Cs().ns({500, 10, 20}).op(T2_RMOVETO).ns({5, 5}).op(T2_RLINETO).op(T2_ENDCHAR),
         "M 10 20;L 15 25;Z;"},
        {"hmoveto and vmoveto with width",
         Cs().ns({500, 7}).op(T2_HMOVETO).ns({3}).op(T2_VMOVETO).ns({1, 1}).op(T2_RLINETO).op(T2_ENDCHAR),
         "M 7 0;Z;M 7 3;L 8 4;Z;"},
        {"hlineto alternates", Cs().ns({0, 0}).op(T2_RMOVETO).ns({10, 20, 30}).op(T2_HLINETO).op(T2_ENDCHAR),
         "M 0 0;L 10 0;L 10 20;L 40 20;Z;"},
        {"vlineto alternates", Cs().ns({0, 0}).op(T2_RMOVETO).ns({10, 20}).op(T2_VLINETO).op(T2_ENDCHAR),
         "M 0 0;L 0 10;L 20 10;Z;"},
        {"rrcurveto", Cs().ns({0, 0}).op(T2_RMOVETO).ns({1, 2, 3, 4, 5, 6}).op(T2_RRCURVETO).op(T2_ENDCHAR),
         "M 0 0;C 1 2 4 6 9 12;Z;"},
        {"rcurveline", Cs().ns({0, 0}).op(T2_RMOVETO).ns({1, 0, 1, 1, 0, 1, 5, 5}).op(T2_RCURVELINE).op(T2_ENDCHAR),
         "M 0 0;C 1 0 2 1 2 2;L 7 7;Z;"},
        {"rlinecurve", Cs().ns({0, 0}).op(T2_RMOVETO).ns({5, 0, 1, 0, 1, 1, 0, 1}).op(T2_RLINECURVE).op(T2_ENDCHAR),
         "M 0 0;L 5 0;C 6 0 7 1 7 2;Z;"},
        {"vvcurveto odd count moves x first",
         Cs().ns({0, 0}).op(T2_RMOVETO).ns({3, 10, 1, 2, 10}).op(T2_VVCURVETO).op(T2_ENDCHAR),
         "M 0 0;C 3 10 4 12 4 22;Z;"},
        {"hhcurveto odd count moves y first",
         Cs().ns({0, 0}).op(T2_RMOVETO).ns({3, 10, 1, 2, 10}).op(T2_HHCURVETO).op(T2_ENDCHAR),
         "M 0 0;C 10 3 11 5 21 5;Z;"},
        {"hvcurveto with a last coordinate",
         Cs().ns({0, 0}).op(T2_RMOVETO).ns({10, 5, 5, 10, 10, 5, -5, -10, 3}).op(T2_HVCURVETO).op(T2_ENDCHAR),
         "M 0 0;C 10 0 15 5 15 15;C 15 25 20 20 10 23;Z;"},
        {"vhcurveto", Cs().ns({0, 0}).op(T2_RMOVETO).ns({10, 5, 5, 10}).op(T2_VHCURVETO).op(T2_ENDCHAR),
         "M 0 0;C 0 10 5 15 15 15;Z;"},
        {"hflex", Cs().ns({0, 0}).op(T2_RMOVETO).ns({1, 2, 3, 4, 5, 6, 7}).op(T2_HFLEX).op(T2_ENDCHAR),
         "M 0 0;C 1 0 3 3 7 3;C 12 3 18 0 25 0;Z;"},
        {"flex",
         Cs().ns({0, 0}).op(T2_RMOVETO).ns({1, 1, 1, 1, 1, 1, 1, -1, 1, -1, 1, -1, 50}).op(T2_FLEX).op(T2_ENDCHAR),
         "M 0 0;C 1 1 2 2 3 3;C 4 2 5 1 6 0;Z;"},
        {"hflex1", Cs().ns({0, 0}).op(T2_RMOVETO).ns({1, 1, 1, 1, 1, 1, 1, -1, 1}).op(T2_HFLEX1).op(T2_ENDCHAR),
         "M 0 0;C 1 1 2 2 3 2;C 4 2 5 1 6 0;Z;"},
        {"flex1 ends in x",
         Cs().ns({0, 0}).op(T2_RMOVETO).ns({2, 1, 2, 1, 2, 0, 2, -1, 2, -2, 9}).op(T2_FLEX1).op(T2_ENDCHAR),
         "M 0 0;C 2 1 4 2 6 2;C 8 1 10 -1 19 0;Z;"},
        {"flex1 ends in y",
         Cs().ns({0, 0}).op(T2_RMOVETO).ns({1, 2, 1, 2, 0, 2, -1, 2, -1, 2, 9}).op(T2_FLEX1).op(T2_ENDCHAR),
         "M 0 0;C 1 2 2 4 2 6;C 1 8 0 10 0 19;Z;"},
        {"stems with width and hint mask bytes skipped",
         Cs().ns({500, 0, 10, 20, 10})
             .op(T2_HSTEM)
             .ns({0, 5})
             .op(T2_HINTMASK)
             .raw({0xFF})
             .ns({1, 1})
             .op(T2_RMOVETO)
             .op(T2_ENDCHAR),
         "M 1 1;Z;"},
        {"hintmask with 3 pending arguments takes the width",
         Cs().ns({0, 10, 20, 10})
             .op(T2_HSTEM)
             .ns({500, 0, 5})
             .op(T2_HINTMASK)
             .raw({0xFF})
             .ns({1, 1})
             .op(T2_RMOVETO)
             .op(T2_ENDCHAR),
         "M 1 1;Z;"},
        {"nine stems need two mask bytes",
         Cs().ns({0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1})
             .op(T2_VSTEMHM)
             .op(T2_CNTRMASK)
             .raw({0xFF, 0x80})
             .ns({1, 1})
             .op(T2_RMOVETO)
             .op(T2_ENDCHAR),
         "M 1 1;Z;"},
        {"dotsection keeps the stack", Cs().ns({3, 4}).op(T2_DOTSECTION).op(T2_RMOVETO).op(T2_ENDCHAR), "M 3 4;Z;"},
        {"16.16 numbers", Cs().ns({1.5, -2.25}).op(T2_RMOVETO).op(T2_ENDCHAR), "M 1.5 -2.25;Z;"},
        {"every moveto closes the open contour",
         Cs().ns({0, 0})
             .op(T2_RMOVETO)
             .ns({1, 0})
             .op(T2_RLINETO)
             .ns({5, 5})
             .op(T2_RMOVETO)
             .ns({0, 1})
             .op(T2_RLINETO)
             .op(T2_ENDCHAR),
         "M 0 0;L 1 0;Z;M 6 5;L 6 6;Z;"},
        {"a line before any moveto", Cs().ns({1, 1}).op(T2_RLINETO).op(T2_ENDCHAR), nullptr},
        {"odd rlineto", Cs().ns({0, 0}).op(T2_RMOVETO).ns({1, 1, 1}).op(T2_RLINETO).op(T2_ENDCHAR), nullptr},
        {"hlineto without arguments", Cs().ns({0, 0}).op(T2_RMOVETO).op(T2_HLINETO).op(T2_ENDCHAR), nullptr},
        {"rrcurveto of 7", Cs().ns({0, 0}).op(T2_RMOVETO).ns({1, 1, 1, 1, 1, 1, 1}).op(T2_RRCURVETO).op(T2_ENDCHAR),
         nullptr},
        {"hvcurveto with 2 left over",
         Cs().ns({0, 0}).op(T2_RMOVETO).ns({1, 1, 1, 1, 1, 1}).op(T2_HVCURVETO).op(T2_ENDCHAR), nullptr},
        {"flex with 12 arguments",
         Cs().ns({0, 0}).op(T2_RMOVETO).ns({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}).op(T2_FLEX).op(T2_ENDCHAR), nullptr},
        {"rmoveto with 4 arguments", Cs().ns({1, 2, 3, 4}).op(T2_RMOVETO).op(T2_ENDCHAR), nullptr},
        {"an unknown operator", Cs().ns({0, 0}).op(T2_RMOVETO).op(2).op(T2_ENDCHAR), nullptr},
        {"an unknown escape", Cs().ns({0, 0}).op(T2_RMOVETO).op(1210).op(T2_ENDCHAR), nullptr},
        {"blend in a CFF charstring", Cs().ns({0, 0, 1}).op(T2_BLEND).op(T2_ENDCHAR), nullptr},
        {"a number cut off", Cs().ns({0, 0}).op(T2_RMOVETO).raw({28, 1}), nullptr},
        {"no endchar", Cs().ns({0, 0}).op(T2_RMOVETO).ns({1, 1}).op(T2_RLINETO), nullptr},
        {"a byte after endchar", Cs().ns({0, 0}).op(T2_RMOVETO).ns({1, 1}).op(T2_RLINETO).op(T2_ENDCHAR).raw({139}),
         nullptr},
        {"endchar alone has no outline", Cs().op(T2_ENDCHAR), nullptr},
        {"a width alone has no outline", Cs().ns({500}).op(T2_ENDCHAR), nullptr},
    };
    // Glyph 1 is drawn because cff_with puts the charstring under test there. The failure cases
    // compare no text, since what reached the sink before the failure is not part of the
    // expectation.
    for (auto& c : cases) {
        Outline o = outline_of(cff_with(c.cs.b), 1);
        // Without this assertion a font that fails to open would leave ok false, and the cases
        // that expect a failing glyph would pass for the wrong reason.
        ASSERT_TRUE(o.opened) << c.name;
        if (!c.expect) {
            EXPECT_FALSE(o.ok) << c.name << ": " << o.text;
            continue;
        }
        EXPECT_TRUE(o.ok) << c.name;
        EXPECT_EQ(o.text, c.expect) << c.name;
    }
}

TEST(OtfCff, StackOverflowFailsTheGlyph) {
    // The rmoveto clears the stack, so the loops below start from zero and their counts are the
    // exact stack depth.
    Cs fits_moved = Cs().ns({0, 0}).op(T2_RMOVETO), over_moved = Cs().ns({0, 0}).op(T2_RMOVETO);
    // The Type 2 stack holds 48 values. That is also eight whole curves of six operands, so the
    // full stack is a legal rrcurveto.
    for (int i = 0; i < 48; i++) fits_moved.n(1);
    for (int i = 0; i < 49; i++) over_moved.n(1);
    fits_moved.op(T2_RRCURVETO).op(T2_ENDCHAR);
    over_moved.op(T2_RRCURVETO).op(T2_ENDCHAR);
    EXPECT_TRUE(outline_of(cff_with(fits_moved.b), 1).ok);
    EXPECT_FALSE(outline_of(cff_with(over_moved.b), 1).ok);
}

// The counts sit on both sides of the two steps of the bias, 1240 and 33900, plus the smallest
// possible list.
TEST(OtfCff, SubroutineBiasFollowsTheCount) {
    // The last local subroutine draws; the glyph calls it through the bias of the count.
    for (uint32_t count : {1u, 1239u, 1240u, 33899u, 33900u}) {
        // All the subroutines but the last do nothing, so a wrong bias cannot produce the expected
        // move: it lands on an empty subroutine or outside the list.
        std::vector<Bytes> subrs(count, Cs().op(T2_RETURN).b);
        subrs.back() = Cs().ns({7, 9}).op(T2_RMOVETO).op(T2_RETURN).b;
        uint32_t bias = count < 1240 ? 107 : count < 33900 ? 1131 : 32768;
        // The operand is the index minus the bias: for 1239 subroutines 1238 - 107 = 1131, for
        // 1240 it is 1239 - 1131 = 108. The cast to double comes before the subtraction because a
        // single subroutine needs 0 - 107 = -107, which would wrap around in unsigned arithmetic.
        Outline o = outline_of(cff_with(Cs().n((double)(count - 1) - bias).op(T2_CALLSUBR).op(T2_ENDCHAR).b, subrs), 1);
        EXPECT_TRUE(o.ok) << count;
        EXPECT_EQ(o.text, "M 7 9;Z;") << count;
        EXPECT_EQ(otf_cff_bias(count), bias);
        // The same number through callgsubr names nothing: there are no global subroutines.
        EXPECT_FALSE(
            outline_of(cff_with(Cs().n((double)(count - 1) - bias).op(T2_CALLGSUBR).op(T2_ENDCHAR).b, subrs), 1).ok);
    }
}

TEST(OtfCff, SubroutineNestingAndCallLimits) {
    // Global subroutine i calls i + 1; the last one moves. Entering at 10 - depth nests `depth` deep.
    std::vector<Bytes> chain;
    // Eleven subroutines keep the bias at 107, so the operand i + 1 - 107 names subroutine i + 1.
    // Index 10 ends the chain by drawing, which gives a successful run an outline.
    for (int i = 0; i < 11; i++)
        chain.push_back(i == 10 ? Cs().ns({1, 1}).op(T2_RMOVETO).op(T2_RETURN).b
                                : Cs().n(i + 1 - 107).op(T2_CALLGSUBR).op(T2_RETURN).b);
    // The entry index is 11 - depth. For depth 10 the glyph enters at 1 and runs subroutines 1 to
    // 10, ten levels; for depth 11 it enters at 0 and runs all eleven.
    auto nested = [&](int depth) {
        return outline_of(cff_with(Cs().n(11 - depth - 107).op(T2_CALLGSUBR).op(T2_ENDCHAR).b, {}, chain), 1).ok;
    };
    EXPECT_TRUE(nested(10));
    EXPECT_FALSE(nested(11));

    // The subroutine exists and the stack is empty, so the missing operand is what fails the
    // glyph.
    EXPECT_FALSE(outline_of(cff_with(Cs().op(T2_CALLSUBR).op(T2_ENDCHAR).b, {Cs().op(T2_RETURN).b}), 1).ok);

    // A subroutine that calls the empty one 64 times; called 64 times that makes 4096 + 64 calls.
    Cs empty_caller;
    // The loop makes 63 calls, and the call that enters this subroutine is the 64th. Since 64
    // divides 4096, the outer loop can land exactly on the limit. Nesting stays two deep, far from
    // the depth limit.
    for (int i = 0; i < 63; i++) empty_caller.n(1 - 107).op(T2_CALLGSUBR);
    empty_caller.op(T2_RETURN);
    auto calls = [&](int outer) {
        // The move gives the glyph an outline. Without it the glyph would fail however few calls
        // it made, since endchar alone has no outline.
        Cs g = Cs().ns({0, 0}).op(T2_RMOVETO);
        for (int i = 0; i < outer; i++) g.n(0 - 107).op(T2_CALLGSUBR);
        g.op(T2_ENDCHAR);
        return outline_of(cff_with(g.b, {}, {empty_caller.b, Cs().op(T2_RETURN).b}), 1).ok;
    };
    EXPECT_TRUE(calls(64));   // 64 x (1 + 63) = 4096 calls
    EXPECT_FALSE(calls(65));  // the 4097th call fails
}

TEST(OtfCff, OperatorCapStopsLongGlyphs) {
    // Each call of the subroutine runs 1000 operators; the glyph's calls stay far below their cap.
    Cs busy;
    // Each rlineto takes both operands off the stack, so the loop can run any number of times
    // without reaching the stack limit, and zero deltas keep the point at the origin.
    for (int i = 0; i < 1000; i++) busy.ns({0, 0}).op(T2_RLINETO);
    busy.op(T2_RETURN);
    auto run = [&](int calls) {
        Cs g = Cs().ns({0, 0}).op(T2_RMOVETO);
        // Seventy calls are far below the 4096 allowed and one level deep, so the operator count
        // is the limit that this test meets. The subroutine's 1000 lines dominate it: 60 calls
        // give a little over 60,000 operators and 70 a little over 70,000.
        for (int i = 0; i < calls; i++) g.n(-107).op(T2_CALLGSUBR);
        g.op(T2_ENDCHAR);
        return outline_of(cff_with(g.b, {}, {busy.b}), 1).ok;
    };
    EXPECT_TRUE(run(60));   // about 60,000 operators
    EXPECT_FALSE(run(70));  // past OTF_CFF_MAX_OPERATORS
}

TEST(OtfCff, EndcharInsideASubroutineMustEndTheCaller) {
    std::vector<Bytes> subrs = {Cs().ns({1, 1}).op(T2_RLINETO).op(T2_ENDCHAR).b};
    // The call is the last byte of the glyph, so nothing is left over when endchar stops the
    // interpreter inside the subroutine, and the open contour is closed as usual.
    Outline last = outline_of(cff_with(Cs().ns({0, 0}).op(T2_RMOVETO).n(-107).op(T2_CALLSUBR).b, subrs), 1);
    EXPECT_TRUE(last.ok);
    EXPECT_EQ(last.text, "M 0 0;L 1 1;Z;");
    // The bytes after the call are never reached, yet they fail the glyph, just as a byte after a
    // plain endchar does.
    EXPECT_FALSE(
        outline_of(cff_with(Cs().ns({0, 0}).op(T2_RMOVETO).n(-107).op(T2_CALLSUBR).ns({1, 1}).op(T2_RLINETO).b, subrs),
                   1)
            .ok);
}

// Glyphs: 0 .notdef, 1 "A" (SID 34), 2 "acute" (SID 125), 3 the composite "B", 4 a seac whose
// base is the composite.
Bytes seac_font(const Bytes& composite, const Bytes& charset) {
    CffSpec s;
    // Four operands before endchar are the accent's x and y offset and two character codes, base
    // then accent. The codes are looked up in StandardEncoding, where 'A' is SID 34 and 0xC2 is
    // SID 125, and the charset then turns the SID into a glyph.
    s.charstrings = {Cs().op(T2_ENDCHAR).b, Cs().ns({0, 0}).op(T2_RMOVETO).ns({10, 10}).op(T2_RLINETO).op(T2_ENDCHAR).b,
                     Cs().ns({0, 100}).op(T2_RMOVETO).ns({5, 5}).op(T2_RLINETO).op(T2_ENDCHAR).b, composite,
                     Cs().ns({0, 0, 'B', 0xC2}).op(T2_ENDCHAR).b};
    // A charset starts at glyph 1, because glyph 0 is .notdef by definition. Its entries must
    // follow the order of the charstrings above.
    s.charset = charset;
    return cff_font("CFF ", build_cff(s), 5);
}

TEST(OtfCff, SeacComposesBaseAndAccentThroughTheCharset) {
    // Charsets of formats 0, 1 and 2 naming A, acute, B (the composite) and a made-up glyph.
    Bytes f0 = {0, 0, 34, 0, 125, 0, 35, 0, 201};
    // Formats 1 and 2 store ranges: a first SID and the number of glyphs that follow it, in one
    // byte for format 1 and two for format 2. The zeros make each range a single glyph, so all
    // three charsets name the same glyphs.
    Bytes f1 = {1, 0, 34, 0, 0, 125, 0, 0, 35, 0, 0, 201, 0};
    Bytes f2 = {2, 0, 34, 0, 0, 0, 125, 0, 0, 0, 35, 0, 0, 0, 201, 0, 0};
    for (const Bytes& charset : {f0, f1, f2}) {
        // The base keeps its own origin and the accent is shifted by (20, 30): its move to (0,
        // 100) becomes (20, 130), and the line by (5, 5) ends at (25, 135).
        Outline o = outline_of(seac_font(Cs().ns({20, 30, 'A', 0xC2}).op(T2_ENDCHAR).b, charset), 3);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.text, "M 0 0;L 10 10;Z;M 20 130;L 25 135;Z;") << (int)charset[0];
        // A width first, then seac; with a width already seen, five arguments are ignored.
        EXPECT_TRUE(outline_of(seac_font(Cs().ns({500, 20, 30, 'A', 0xC2}).op(T2_ENDCHAR).b, charset), 3).ok);
        EXPECT_EQ(
            outline_of(seac_font(Cs().ns({500, 0}).op(T2_HMOVETO).ns({1, 20, 30, 'A', 0xC2}).op(T2_ENDCHAR).b, charset),
                       3)
                .text,
            "M 0 0;Z;");
        // A code with no glyph in the charset, and a component that is itself a seac.
        EXPECT_FALSE(outline_of(seac_font(Cs().ns({20, 30, 'C', 0xC2}).op(T2_ENDCHAR).b, charset), 3).ok);
        // Glyph 4 names 'B' as its base, which is glyph 3. That composite is valid by itself, so
        // the nesting is what makes this glyph fail.
        EXPECT_FALSE(outline_of(seac_font(Cs().ns({20, 30, 'A', 0xC2}).op(T2_ENDCHAR).b, charset), 4).ok);
    }
}

TEST(OtfCff, SeacComponentsKeepTheirOwnWidthsAndHints) {
    // Each component is a glyph of its own: its width argument and its stem hints count for it
    // alone, whatever the composite or the other component declared.
    Cs hinted_base, hinted_accent;
    // The base has eight stems and a one-byte mask, the accent one stem and also a one-byte mask.
    // If the count carried over, the accent would have nine stems and a two-byte mask, which would
    // swallow the first operand of its rmoveto.
    for (int i = 0; i < 8; i++) hinted_base.ns({10, 5});
    hinted_base.op(T2_HSTEMHM).op(T2_HINTMASK).raw({0xFF}).ns({0, 0}).op(T2_RMOVETO);
    hinted_accent.ns({10, 5}).op(T2_HSTEMHM).op(T2_HINTMASK).raw({0x80}).ns({0, 100}).op(T2_RMOVETO);
    Bytes base_line = Cs().ns({10, 10}).op(T2_RLINETO).op(T2_ENDCHAR).b;
    Bytes accent_line = Cs().ns({5, 5}).op(T2_RLINETO).op(T2_ENDCHAR).b;
    // The first argument is taken by value and extended, so the shared line pieces stay unchanged.
    // The appended piece holds the endchar, so the first one must not have its own.
    auto join = [](Bytes a, const Bytes& b) { return a.insert(a.end(), b.begin(), b.end()), a; };
    struct Case {
        const char* name;
        Bytes base, accent;
    } cases[] = {
        {"both with widths", join(Cs().ns({500, 0, 0}).op(T2_RMOVETO).b, base_line),
         join(Cs().ns({300, 0, 100}).op(T2_RMOVETO).b, accent_line)},
        {"hint masks", join(hinted_base.b, base_line), join(hinted_accent.b, accent_line)},
    };
    for (const Case& c : cases) {
        CffSpec s;
        s.charstrings = {Cs().op(T2_ENDCHAR).b, c.base, c.accent, Cs().ns({20, 30, 'A', 0xC2}).op(T2_ENDCHAR).b};
        // Format 0 again: glyph 1 is SID 34, glyph 2 SID 125 and glyph 3, the composite, SID 35.
        s.charset = {0, 0, 34, 0, 125, 0, 35};
        Outline o = outline_of(cff_font("CFF ", build_cff(s), 4), 3);
        EXPECT_TRUE(o.ok) << c.name;
        EXPECT_EQ(o.text, "M 0 0;L 10 10;Z;M 20 130;L 25 135;Z;") << c.name;
    }
}

// Coordinates come out as charstring value times matrix scale times units per em. With the default
// scale of 0.001 and 2048 units, 100 becomes 204.8; with .002 and 1000 units it becomes 200; with
// 0.0005 and 2000 units the factors cancel and it stays 100.
TEST(OtfCff, FontMatrixAndUnitsPerEm) {
    auto font = [](uint32_t upem, const char* scale) {
        CffSpec s;
        s.charstrings = {Cs().op(T2_ENDCHAR).b, Cs().ns({100, 200}).op(T2_RMOVETO).op(T2_ENDCHAR).b};
        // A null scale leaves the operands out of the spec, which is how the default matrix is
        // tested.
        if (scale) {
            // The six operands must be in matrix order: x scale, two skews with the y scale after
            // them, then the two offsets. Here that is scale, 0, 0, scale, 0, 0.
            dict_real(s.font_matrix, scale), dict_int(s.font_matrix, 0), dict_int(s.font_matrix, 0);
            dict_real(s.font_matrix, scale), dict_int(s.font_matrix, 0), dict_int(s.font_matrix, 0);
        }
        return cff_font("CFF ", build_cff(s), 2, upem);
    };
    EXPECT_EQ(outline_of(font(1000, nullptr), 1).text, "M 100 200;Z;");
    EXPECT_EQ(outline_of(font(1000, ".001"), 1).text, "M 100 200;Z;");
    EXPECT_EQ(outline_of(font(2048, nullptr), 1).text, "M 204.8 409.6;Z;");
    EXPECT_EQ(outline_of(font(1000, ".002"), 1).text, "M 200 400;Z;");
    Outline half = outline_of(font(2000, "0.0005"), 1);
    EXPECT_EQ(half.text, "M 100 200;Z;");
    // The bounds are in the same scaled units as the outline, not in charstring units.
    EXPECT_EQ(half.bounds.x_min, 100);
    EXPECT_EQ(half.bounds.y_max, 200);
    // A real whose text needs more than 64 characters fails the open.
    std::string long_real = "0." + std::string(70, '1');
    EXPECT_FALSE(outline_of(font(1000, long_real.c_str()), 1).opened);
}

TEST(OtfCff, CidFontsFindLocalSubroutinesThroughFdSelect) {
    // Font DICT 0's subroutine moves to (1, 1), font DICT 1's to (2, 2); glyphs 1..3 call subroutine 0.
    std::vector<std::vector<Bytes>> fds = {{Cs().ns({1, 1}).op(T2_RMOVETO).op(T2_RETURN).b},
                                           {Cs().ns({2, 2}).op(T2_RMOVETO).op(T2_RETURN).b}};
    // One charstring serves all three glyphs, and both subroutine lists have an entry 0. The
    // outline therefore depends only on the Font DICT chosen for the glyph.
    Bytes call = Cs().n(-107).op(T2_CALLSUBR).op(T2_ENDCHAR).b;
    Bytes format0 = {0, 0, 0, 1, 1};
    Bytes format3 = {3, 0, 2, 0, 0, 0, 0, 2, 1, 0, 4};  // glyphs 0-1 -> 0, 2-3 -> 1, sentinel 4
    Bytes format3_short = {3, 0, 1, 0, 0, 0, 0, 2};     // glyphs 2 and 3 fall outside every range
    struct {
        Bytes select;
        const char* g1;
        const char* g2;
    } cases[] = {{format0, "M 1 1;Z;", "M 2 2;Z;"}, {format3, "M 1 1;Z;", "M 2 2;Z;"}, {format3_short, "M 1 1;Z;", ""}};
    for (auto& c : cases) {
        CffSpec s;
        s.charstrings = {Cs().op(T2_ENDCHAR).b, call, call, call};
        s.fd_subrs = fds;
        s.fd_select = c.select;
        Bytes font = cff_font("CFF ", build_cff(s), 4);
        // Casting the byte to int makes a failure print the format as a number instead of an
        // unprintable character.
        EXPECT_EQ(outline_of(font, 1).text, c.g1) << (int)c.select[0];
        Outline o2 = outline_of(font, 2);
        EXPECT_EQ(o2.text, c.g2) << (int)c.select[0];
        // A glyph outside all the ranges fails alone: the same font has already opened and drawn
        // glyph 1. An empty expected string stands for that failure.
        EXPECT_EQ(o2.ok, *c.g2 != 0);
    }
    // FDSelect format 1 is refused by the open.
    CffSpec bad;
    bad.charstrings = {Cs().op(T2_ENDCHAR).b, call};
    bad.fd_subrs = fds;
    // Read as format 0, these bytes would be a valid selection of Font DICT 0 for both glyphs, so
    // the format byte is what makes the open refuse the table.
    bad.fd_select = {1, 0, 0};
    EXPECT_FALSE(outline_of(cff_font("CFF ", build_cff(bad), 2), 1).opened);
}

// The operands of blend are the default values, then the deltas of each value in turn, then the
// number of values. Item 0 of the store has two regions, so two values need 2 + 2*2 = 6 operands
// before the count; the case with just three fails. Item 1 has one region, so 10, 20, 5, 6 gives
// 15 and 26. CFF2 paths here end without Z, and an extra operand is an error because charstrings
// carry no width.
TEST(OtfCff2, BlendAddsDeltasTimesTheDefaultRegionScalars) {
    struct Case {
        const char* name;
        Cs cs;
        const char* expect;
    } cases[] = {
        // Two values with two deltas each: x = 10 + 1*1 + 100*0, y = 20 + 2*1 + 200*0.
        {"blend of two", Cs().ns({10, 20, 1, 100, 2, 200, 2}).op(T2_BLEND).op(T2_RMOVETO), "M 11 22;"},
        {"vsindex 1 then blend", Cs().n(1).op(T2_VSINDEX).ns({10, 20, 5, 6, 2}).op(T2_BLEND).op(T2_RMOVETO),
         "M 15 26;"},
        {"blend of zero values", Cs().ns({3, 4, 0}).op(T2_BLEND).op(T2_RMOVETO), "M 3 4;"},
        {"stems take no width", Cs().ns({0, 10, 20}).op(T2_HSTEM).ns({1, 1}).op(T2_RMOVETO), "M 1 1;"},
        {"no endchar, no closing", Cs().ns({0, 0}).op(T2_RMOVETO).ns({5, 0}).op(T2_RLINETO), "M 0 0;L 5 0;"},
        {"vsindex after drawing", Cs().ns({0, 0}).op(T2_RMOVETO).n(0).op(T2_VSINDEX), "M 0 0;"},
        {"vsindex after a blend", Cs().ns({0, 1, 2, 3, 1}).op(T2_BLEND).op(T2_RMOVETO).n(0).op(T2_VSINDEX), nullptr},
        {"vsindex twice", Cs().n(0).op(T2_VSINDEX).n(0).op(T2_VSINDEX).ns({0, 0}).op(T2_RMOVETO), nullptr},
        {"vsindex past the data", Cs().n(2).op(T2_VSINDEX).ns({0, 0}).op(T2_RMOVETO), nullptr},
        {"blend short of deltas", Cs().ns({1, 2, 3, 2}).op(T2_BLEND).op(T2_RMOVETO), nullptr},
        {"endchar is not an operator", Cs().ns({0, 0}).op(T2_RMOVETO).op(T2_ENDCHAR), nullptr},
        {"return is not an operator", Cs().ns({0, 0}).op(T2_RMOVETO).op(T2_RETURN), nullptr},
        {"moveto with a width", Cs().ns({500, 0, 0}).op(T2_RMOVETO), nullptr},
    };
    for (auto& c : cases) {
        // One axis goes with the store, so the region scalars are those of the default position: 1
        // and 0 for the two regions of item 0.
        Outline o = outline_of(cff2_with(c.cs.b, two_data_store(), 1), 1);
        ASSERT_TRUE(o.opened) << c.name;
        EXPECT_EQ(o.ok, c.expect != nullptr) << c.name;
        if (c.expect) {
            EXPECT_EQ(o.text, c.expect) << c.name;
        }
    }
    // Without fvar axes every region counts fully: x = 10 + 1 + 100.
    EXPECT_EQ(outline_of(
                  cff2_with(Cs().ns({10, 20, 1, 100, 2, 200, 2}).op(T2_BLEND).op(T2_RMOVETO).b, two_data_store(), 0), 1)
                  .text,
              "M 111 222;");
    // Without a store a blend has no regions to read.
    EXPECT_FALSE(outline_of(cff2_with(Cs().ns({1, 2, 3, 1}).op(T2_BLEND).op(T2_RMOVETO).b), 1).ok);
    // The CFF2 stack holds 513 values.
    Cs full = Cs().ns({0, 0}).op(T2_RMOVETO), over = Cs().ns({0, 0}).op(T2_RMOVETO);
    // Any operand count above zero suits hlineto, so the number of values on the stack is the only
    // difference between the two glyphs.
    for (int i = 0; i < 513; i++) full.n(0);
    for (int i = 0; i < 514; i++) over.n(0);
    EXPECT_TRUE(outline_of(cff2_with(full.op(T2_HLINETO).b), 1).ok);
    EXPECT_FALSE(outline_of(cff2_with(over.op(T2_HLINETO).b), 1).ok);
}

TEST(OtfCff2, LocalSubroutinesComeFromTheFirstFontDictThatHasThem) {
    Cff2Spec s;
    s.charstrings = {Bytes{}, Cs().n(-107).op(T2_CALLSUBR).b};
    // The first Font DICT has no subroutines and there is no FDSelect, so the call has to be
    // resolved through the second. The subroutine ends without a return, since CFF2 has no such
    // operator.
    s.fd_subrs = {{}, {Cs().ns({4, 5}).op(T2_RMOVETO).b}};
    Outline o = outline_of(cff_font("CFF2", build_cff2(s), 2), 1);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.text, "M 4 5;");
}

TEST(OtfCff, FaceOpenPrefersGlyfThenCffThenCff2) {
    CffSpec c1;
    c1.charstrings = {Cs().op(T2_ENDCHAR).b, Cs().ns({1, 1}).op(T2_RMOVETO).op(T2_ENDCHAR).b};
    Cff2Spec c2;
    c2.charstrings = {Bytes{}, Cs().ns({2, 2}).op(T2_RMOVETO).b};
    Bytes cff = build_cff(c1), cff2 = build_cff2(c2);
    Bytes broken_cff = cff;
    // The first byte of the header is the major version, so this alone makes the CFF table
    // unusable while the rest stays intact.
    broken_cff[0] = 3;
    // The two tables draw different points, so the text shows which one the face chose. A broken
    // CFF table falls through to CFF2, and the open fails only when no other table is left.
    EXPECT_EQ(outline_of(cff_font("CFF ", cff, 2, 1000, {{"CFF2", cff2}}), 1).text, "M 1 1;Z;");
    EXPECT_EQ(outline_of(cff_font("CFF ", broken_cff, 2, 1000, {{"CFF2", cff2}}), 1).text, "M 2 2;");
    EXPECT_FALSE(outline_of(cff_font("CFF ", broken_cff, 2), 1).opened);
}

}  // namespace

namespace {

// Static CFF fonts users have: Inter (fonts-inter) and Cantarell (fonts-cantarell).
const char* const CFF_FONTS[] = {
    "/usr/share/fonts/opentype/inter/Inter-Regular.otf",
    "/usr/share/fonts/opentype/inter/Inter-BoldItalic.otf",
    "/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf",
    "/usr/share/fonts/opentype/cantarell/Cantarell-Bold.otf",
};

// The true extent of an outline: end points and the extrema of each cubic.
struct ExtentSink {
    OtfOutlineSink sink;
    // x and y hold the current point, from which the next cubic starts. The box starts inside out,
    // so the first point added sets all four sides; it means nothing until something is drawn.
    double x = 0, y = 0, x0 = 1e30, y0 = 1e30, x1 = -1e30, y1 = -1e30;
    static ExtentSink* of(void* u) { return (ExtentSink*)u; }
    void add(double px, double py) { x0 = fmin(x0, px), y0 = fmin(y0, py), x1 = fmax(x1, px), y1 = fmax(y1, py); }
    // Extrema of one coordinate of the cubic a, b, c, d.
    void extrema(double a, double b, double c, double d, bool is_x) {
        // These are the coefficients of a third of the cubic's derivative, which has the same
        // roots. For 0, 10, 10, 0 they are qa = 0, qb = -20 and qc = 10, so the root is t = 0.5
        // and the extremum is 7.5, below the control points' 10.
        double qa = -a + 3 * b - 3 * c + d, qb = 2 * (a - 2 * b + c), qc = b - a, ts[2];
        int n = 0;
        // With no square term the quadratic formula would divide by zero, so the linear root is
        // used. If that term vanishes too, the derivative is constant and there is no inner
        // extremum.
        if (fabs(qa) < 1e-12) {
            if (fabs(qb) > 1e-12) ts[n++] = -qc / qb;
        } else {
            double disc = qb * qb - 4 * qa * qc;
            if (disc >= 0) ts[n++] = (-qb + sqrt(disc)) / (2 * qa), ts[n++] = (-qb - sqrt(disc)) / (2 * qa);
        }
        for (int i = 0; i < n; i++) {
            double t = ts[i];
            // Roots outside the open interval are not on the drawn curve, and its two end points
            // are added by the sink callbacks.
            if (t <= 0 || t >= 1) continue;
            double u = 1 - t, v = u * u * u * a + 3 * u * u * t * b + 3 * u * t * t * c + t * t * t * d;
            if (is_x)
                x0 = fmin(x0, v), x1 = fmax(x1, v);
            else
                y0 = fmin(y0, v), y1 = fmax(y1, v);
        }
    }
    ExtentSink() {
        sink.move_to = [](void* u, f32 x, f32 y) { of(u)->add(x, y), of(u)->x = x, of(u)->y = y; };
        // The end points of a straight line are its extent, so it is handled like a move. The
        // assignment must come after move_to is set.
        sink.line_to = sink.move_to;
        // CFF outlines have only lines and cubics, so this callback is not needed for the fonts
        // measured here.
        sink.quad_to = nullptr;
        sink.cubic_to = [](void* u, f32 a, f32 b, f32 c, f32 d, f32 x, f32 y) {
            ExtentSink* s = of(u);
            // Both extrema calls need the curve's start, so the current point must not be updated
            // until after them.
            s->extrema(s->x, a, c, x, true);
            s->extrema(s->y, b, d, y, false);
            s->add(x, y), s->x = x, s->y = y;
        };
        sink.close = [](void*) {};
        // The callbacks reach the object through this pointer, so a sink must stay where it was
        // built: a copy would still write into the first object.
        sink.user = this;
    }
};

TEST(OtfCffReal, EveryGlyphMatchesTheFontsOwnMetrics) {
    for (const char* path : CFF_FONTS) {
        Bytes bytes = read_file(path);
        ASSERT_FALSE(bytes.empty()) << path << " is not installed";
        TestArena arena;
        OtfFace face;
        ASSERT_TRUE(otf_face_open(&face, bytes.data(), bytes.size(), 0, arena.get())) << path;
        ASSERT_EQ(face.outline_kind, (u32)OTF_OUTLINE_CFF) << path;
        uint32_t dir = 0;
        ASSERT_TRUE(otf_face_check(bytes.data(), bytes.size(), 0, &dir));
        OtfTable head = otf_find_table(bytes.data(), bytes.size(), dir, otf_tag("head"));
        // The fields are big-endian and signed; the cast turns 0xFFFE into -2. Offsets 36 to 42 of
        // head hold xMin, yMin, xMax and yMax.
        auto s16 = [&](uint32_t at) { return (int16_t)(head.data[at] << 8 | head.data[at + 1]); };
        int16_t hx0 = s16(36), hy0 = s16(38), hx1 = s16(40), hy1 = s16(42);
        uint32_t drawn = 0, empty = 0, lsb_equal = 0;
        double ux0 = 1e30, uy0 = 1e30, ux1 = -1e30, uy1 = -1e30;
        for (uint32_t g = 0; g < face.glyph_count; g++) {
            // The scope gives back after each glyph what drawing it took from the arena, so memory
            // does not grow with the glyph count. The bounds and the extent are on the stack and
            // stay valid after the scope ends.
            TempScope scope = temp_scope_begin(arena.arena);
            OtfOutlineBounds b;
            ExtentSink extent;
            bool ok = otf_glyph_outline(&face, g, &extent.sink, &b, arena.get()) == 1;
            temp_scope_end(scope);
            if (!ok) {
                empty++;
                continue;
            }
            drawn++;
            int16_t lsb = 0;
            ASSERT_TRUE(otf_glyph_lsb(&face, g, &lsb));
            // The edge is rounded to the nearest unit and may differ from the stored bearing by
            // one. Adding the comparison counts the matches, which must equal the drawn glyphs at
            // the end.
            lsb_equal += fabs(floor(extent.x0 + 0.5) - lsb) <= 1;
            // The check is one-sided: a box that is looser than the curve, such as one that takes
            // in control points, still passes.
            EXPECT_LE(b.x_min, lsb + 1) << path << " glyph " << g;
            ux0 = fmin(ux0, extent.x0), uy0 = fmin(uy0, extent.y0), ux1 = fmax(ux1, extent.x1),
            uy1 = fmax(uy1, extent.y1);
        }
        // Every glyph's true left edge is its left side bearing, and together they span head's box.
        EXPECT_EQ(lsb_equal, drawn) << path;
        EXPECT_NEAR(ux0, hx0, 1) << path;
        EXPECT_NEAR(uy0, hy0, 1) << path;
        EXPECT_NEAR(ux1, hx1, 1) << path;
        EXPECT_NEAR(uy1, hy1, 1) << path;
        // The glyphs without outline are the few blank ones, the space among them.
        EXPECT_LT(empty, face.glyph_count / 50) << path;
        TempScope scope = temp_scope_begin(arena.arena);
        // Sink and bounds may both be null, and the return value alone then says whether the glyph
        // has an outline.
        EXPECT_EQ(otf_glyph_outline(&face, otf_glyph_index(&face, ' '), nullptr, nullptr, arena.get()), 0);
        EXPECT_EQ(otf_glyph_outline(&face, otf_glyph_index(&face, 'A'), nullptr, nullptr, arena.get()), 1);
        temp_scope_end(scope);
    }
}

}  // namespace

namespace {

TEST(OtfCffMutation, MutatedTablesNeverReadOutOfBounds) {
    // Seeded byte mutations of CFF and CFF2 tables (synthetic ones with every feature, and the
    // real Inter table in its header and charstrings); each mutant is opened and its glyphs
    // interpreted under the sanitizers. The tables are used directly, in exact-size heap blocks.
    Bytes inter_font = read_file(CFF_FONTS[0]);
    ASSERT_FALSE(inter_font.empty());
    uint32_t dir = 0;
    ASSERT_TRUE(otf_face_check(inter_font.data(), inter_font.size(), 0, &dir));
    OtfTable t = otf_find_table(inter_font.data(), inter_font.size(), dir, otf_tag("CFF "));
    ASSERT_TRUE(t.data);
    // The copy separates the table from the rest of the font, so its end is also the end of a heap
    // block.
    Bytes inter(t.data, t.data + t.length);
    struct Source {
        Bytes table;
        bool cff2;
    } sources[] = {{feature_cff(), false}, {feature_cid(), false}, {feature_cff2(), true}, {inter, false}};

    TestArena arena;
    uint32_t opened = 0, drawn = 0;
    // The fixed seed makes every run produce the same mutants, so a failure can be repeated. All
    // random choices must come from this generator to keep that true.
    ByteMutator mut = {0x243F6A8885A308D3ull};
    auto next = [&] { return mut.next(); };
    for (uint32_t round = 0; round < 20000; round++) {
        // Rounds 24, 49, 74 and so on use the real table, 800 of the 20,000. The others take the
        // three synthetic tables in turn.
        bool real = round % 25 == 24;
        const Source& src = real ? sources[3] : sources[round % 3];
        Bytes m = src.table;
        // The real table is mutated in its first kilobytes (header, DICTs, INDEX offsets) half the
        // time, else anywhere (charstrings).
        mut.mutate(m, real && (next() & 1) ? 2048 : m.size(), 6);
        // About one mutant in eight is also cut at a random length, possibly to zero bytes, so the
        // opens meet tables that end anywhere.
        if (next() % 8 == 0) m.resize(next() % m.size());
        // Shrinking a vector leaves its old capacity in place, and a read past the new end would
        // then stay inside the block, where the sanitizer may not see it. This must come after the
        // last resize and before the pointer is taken.
        m.shrink_to_fit();
        TempScope scope = temp_scope_begin(arena.arena);
        OtfCff cff;
        bool ok = src.cff2 ? otf_cff2_open(&cff, m.data(), (u32)m.size(), arena.get())
                           : otf_cff_open(&cff, m.data(), (u32)m.size(), real ? 2816 : 1000, arena.get());
        if (ok) {
            opened++;
            uint32_t glyphs = real ? 40 : 5;
            for (uint32_t i = 0; i < glyphs; i++) {
                // The range runs two ids past the last glyph, so ids that do not exist are tried
                // as well. The synthetic tables are asked for ids 0 to 4 whatever count their
                // mutated data gives.
                uint32_t g = real ? (uint32_t)(next() % (cff.glyph_count + 2u)) : i;
                OtfOutlineBounds b;
                TextSink sink;
                bool drew = src.cff2 ? otf_cff2_glyph(&cff, 1, g, &sink.sink, &b, arena.get())
                                     : otf_cff_glyph(&cff, g, &sink.sink, &b, arena.get());
                // A mutant may draw or fail, and both are accepted. The total only serves the
                // check after the loop.
                drawn += drew;
            }
        }
        temp_scope_end(scope);
    }
    // Most mutants still open and draw, so the loop reaches the interpreters, not just the opens.
    EXPECT_GT(opened, 5000u);
    EXPECT_GT(drawn, 20000u);
}

}  // namespace
