// Tests of variable-font instancing: a synthetic TrueType font with known deltas (all-point and
// listed-point tuples with inferred points, intermediate regions, phantom points, HVAR, avar,
// composites), the output's structure and checksums, hostile tables refused with their messages,
// and the Inter variable font from fonts-inter-variable.
#include "lib/data/sfnt_instance.h"

#include <gtest/gtest.h>
#include <math.h>

#include <map>
#include <string>

#include "engine/font/cff_builder.h"
#include "lib/byte_order.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// ---- a test-side variable font ----

struct Tuple {
    std::vector<int32_t> peak;        // F2DOT14, one per axis
    std::vector<int32_t> start, end;  // intermediate region when not empty
    std::vector<uint32_t> points;     // empty: all points
    std::vector<int32_t> dx, dy;      // one per listed point (or per point of all, phantoms included)
};

Bytes packed_points(const std::vector<uint32_t>& pts) {
    BeWriter w;
    if (pts.size() < 128)
        w.u8((uint32_t)pts.size());
    else
        w.u8(0x80 | (uint32_t)(pts.size() >> 8)).u8((uint32_t)pts.size() & 0xFF);
    uint32_t prev = 0;
    for (size_t i = 0; i < pts.size(); i += 64) {
        size_t n = std::min<size_t>(64, pts.size() - i);
        w.u8(0x80 | (uint32_t)(n - 1));
        for (size_t k = 0; k < n; k++) w.u16(pts[i + k] - prev), prev = pts[i + k];
    }
    return w.b;
}

Bytes packed_deltas(const std::vector<int32_t>& d) {
    BeWriter w;
    for (size_t i = 0; i < d.size(); i += 64) {
        size_t n = std::min<size_t>(64, d.size() - i);
        w.u8(0x40 | (uint32_t)(n - 1));
        for (size_t k = 0; k < n; k++) w.i16(d[i + k]);
    }
    return w.b;
}

Bytes glyph_variations(const std::vector<Tuple>& tuples, uint32_t axes) {
    if (tuples.empty()) return {};
    BeWriter head, data;
    for (auto& t : tuples) {
        BeWriter td;
        if (!t.points.empty()) td.bytes(packed_points(t.points));
        td.bytes(packed_deltas(t.dx)).bytes(packed_deltas(t.dy));
        uint32_t index = 0x8000 | (t.start.empty() ? 0 : 0x4000) | (t.points.empty() ? 0 : 0x2000);
        head.u16((uint32_t)td.b.size()).u16(index);
        for (uint32_t j = 0; j < axes; j++) head.i16(t.peak[j]);
        if (!t.start.empty()) {
            for (uint32_t j = 0; j < axes; j++) head.i16(t.start[j]);
            for (uint32_t j = 0; j < axes; j++) head.i16(t.end[j]);
        }
        data.bytes(td.b);
    }
    // Tuples with private points for listed points need the header flag; all-point tuples use
    // the zero shared count: a shared list of "all points" serves them.
    BeWriter w;
    w.u16(0x8000 | (uint32_t)tuples.size()).u16(4 + (uint32_t)head.b.size());
    w.bytes(head.b).u8(0).bytes(data.b);
    if (w.b.size() & 1) w.u8(0);
    return w.b;
}

Bytes gvar_table(const std::vector<std::vector<Tuple>>& per_glyph, uint32_t axes) {
    BeWriter w, array;
    std::vector<uint32_t> offsets;
    for (auto& g : per_glyph) {
        offsets.push_back((uint32_t)array.b.size());
        array.bytes(glyph_variations(g, axes));
    }
    offsets.push_back((uint32_t)array.b.size());
    uint32_t array_at = 20 + 4 * (uint32_t)offsets.size();
    w.u16(1).u16(0).u16(axes).u16(0).u32(array_at).u16((uint32_t)per_glyph.size()).u16(1).u32(array_at);
    for (auto o : offsets) w.u32(o);
    w.bytes(array.b);
    return w.b;
}

// fvar with the given (tag, min, default, max) axes.
Bytes fvar_of(const std::vector<std::pair<const char*, std::array<double, 3>>>& axes) {
    BeWriter w;
    w.u32(0x00010000).u16(16).u16(2).u16((uint32_t)axes.size()).u16(20).u16(0).u16(4 + 4 * (uint32_t)axes.size());
    for (auto& a : axes) {
        w.u8(a.first[0]).u8(a.first[1]).u8(a.first[2]).u8(a.first[3]);
        for (double v : a.second) w.u32((uint32_t)(int32_t)lround(v * 65536));
        w.u16(0).u16(0);
    }
    return w.b;
}

Bytes with_bounds(Bytes glyph) {
    // simple_glyph writes zero bounds: compute them from the decoded points the way a font does.
    int16_t n = (int16_t)(glyph[0] << 8 | glyph[1]);
    if (n <= 0) return glyph;
    uint32_t nc = (uint32_t)n, points = (uint32_t)(glyph[10 + 2 * (nc - 1)] << 8 | glyph[11 + 2 * (nc - 1)]) + 1;
    size_t at = 10 + 2 * nc + 2 + points;  // no instructions, one flag byte each
    int32_t x = 0, y = 0, x0 = 1 << 30, y0 = 1 << 30, x1 = -(1 << 30), y1 = -(1 << 30);
    std::vector<int32_t> xs;
    for (uint32_t i = 0; i < points; i++, at += 2) xs.push_back(x += (int16_t)(glyph[at] << 8 | glyph[at + 1]));
    for (uint32_t i = 0; i < points; i++, at += 2) {
        y += (int16_t)(glyph[at] << 8 | glyph[at + 1]);
        x0 = std::min(x0, xs[i]), x1 = std::max(x1, xs[i]), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
    int32_t b[4] = {x0, y0, x1, y1};
    for (int i = 0; i < 4; i++) glyph[2 + 2 * i] = (uint8_t)(b[i] >> 8), glyph[3 + 2 * i] = (uint8_t)b[i];
    return glyph;
}

struct VarFont {
    std::vector<Bytes> glyphs;
    std::vector<std::pair<uint32_t, int32_t>> metrics;  // advance, lsb
    std::vector<std::vector<Tuple>> variations;
    Bytes fvar = fvar_of({{"wght", {100, 400, 900}}});
    uint32_t axes = 1;
    std::vector<FontTable> extra;
    Bytes build() const {
        FontSpec s;
        s.glyphs = glyphs;
        s.cmap = cmap_table({{{3, 1}, cmap_format4({{65, 70, -64, {}}})}});
        std::vector<FontTable> t = font_tables(s);
        BeWriter hmtx;
        for (auto& m : metrics) hmtx.u16(m.first).i16(m.second);
        for (auto& tab : t)
            if (tab.tag == "hmtx") tab.data = hmtx.b;
        t.push_back({"fvar", fvar});
        if (!variations.empty()) t.push_back({"gvar", gvar_table(variations, axes)});
        for (auto& e : extra) t.push_back(e);
        return sfnt_wrap(t);
    }
};

Bytes square(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    return with_bounds(simple_glyph({{{x0, y0, true}, {x0, y1, true}, {x1, y1, true}, {x1, y0, true}}}));
}

// ---- reading the output back ----

struct Table {
    const uint8_t* p = nullptr;
    uint32_t n = 0;
};

struct Out {
    int ok = 0;
    Bytes bytes;
    std::map<std::string, Table> tables;
    std::vector<std::string> order;
    uint32_t u16(const char* tag, uint32_t at) const { return load_be16(tables.at(tag).p + at); }
    int32_t i16(const char* tag, uint32_t at) const { return (int16_t)u16(tag, at); }
    // A glyph's points (x, y) from the long loca; empty for a composite or an empty glyph.
    std::vector<std::pair<int32_t, int32_t>> points(uint32_t g) const;
    Bytes glyph(uint32_t g) const {
        uint32_t a = load_be32(tables.at("loca").p + 4 * g), b = load_be32(tables.at("loca").p + 4 * g + 4);
        return Bytes(tables.at("glyf").p + a, tables.at("glyf").p + b);
    }
};

std::vector<std::pair<int32_t, int32_t>> Out::points(uint32_t g) const {
    Bytes b = glyph(g);
    std::vector<std::pair<int32_t, int32_t>> pts;
    if (b.size() < 10 || (int16_t)(b[0] << 8 | b[1]) <= 0) return pts;
    uint32_t nc = (uint32_t)(b[0] << 8 | b[1]);
    uint32_t n = (uint32_t)(b[10 + 2 * (nc - 1)] << 8 | b[11 + 2 * (nc - 1)]) + 1;
    size_t at = 10 + 2 * nc;
    at += 2 + (b[at] << 8 | b[at + 1]);
    std::vector<uint8_t> flags(b.begin() + (long)at, b.begin() + (long)at + n);  // written without repeats
    at += n;
    std::vector<int32_t> xs(n), ys(n);
    for (int axis = 0; axis < 2; axis++) {
        int32_t v = 0;
        uint8_t sh = axis ? 4 : 2, same = axis ? 0x20 : 0x10;
        for (uint32_t i = 0; i < n; i++) {
            if (flags[i] & sh) {
                int32_t d = b[at++];
                v += (flags[i] & same) ? d : -d;
            } else if (!(flags[i] & same)) {
                v += (int16_t)(b[at] << 8 | b[at + 1]);
                at += 2;
            }
            (axis ? ys : xs)[i] = v;
        }
    }
    for (uint32_t i = 0; i < n; i++) pts.push_back({xs[i], ys[i]});
    return pts;
}

Out instance(const Bytes& font, std::vector<SfntAxisValue> values, uint32_t face = 0) {
    TestArena arena;
    Out o;
    u8* out = nullptr;
    u32 size = 0;
    o.ok =
        sfnt_instance(font.data(), (u32)font.size(), face, values.data(), (u32)values.size(), arena.get(), &out, &size);
    if (!o.ok) return o;
    o.bytes.assign(out, out + size);
    uint32_t n = load_be16(o.bytes.data() + 4);
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* r = o.bytes.data() + 12 + 16 * i;
        std::string tag((const char*)r, 4);
        o.tables[tag] = {o.bytes.data() + load_be32(r + 8), load_be32(r + 12)};
        o.order.push_back(tag);
    }
    return o;
}

constexpr uint32_t WGHT = 0x77676874;

// The square glyph 1 (0,0)-(100,100), lsb 0, advance 500, moved by the one tuple at wght 900:
// every point (10, 20) and the phantoms pp1 +10, pp2 +30 (the advance grows by 20).
VarFont moving_square() {
    VarFont f;
    f.glyphs = {Bytes{}, square(0, 0, 100, 100)};
    f.metrics = {{500, 0}, {500, 0}};
    Tuple t;
    t.peak = {16384};
    t.dx = {10, 10, 10, 10, 10, 30, 0, 0};
    t.dy = {20, 20, 20, 20, 0, 0, 0, 0};
    f.variations = {{}, {t}};
    return f;
}

TEST(SfntInstance, AllPointDeltasScaleWithTheAxis) {
    Bytes font = moving_square().build();
    struct Case {
        float wght;
        int dy;
        int advance;
    } cases[] = {{400, 0, 500}, {900, 20, 520}, {650, 10, 510}, {2000, 20, 520}, {100, 0, 500}, {-5, 0, 500}};
    for (auto& c : cases) {
        Out o = instance(font, {{WGHT, c.wght}});
        ASSERT_TRUE(o.ok) << c.wght;
        // pp1 moved with the points, so x stays; y moves; the advance follows pp2 - pp1.
        auto pts = o.points(1);
        ASSERT_EQ(pts.size(), 4u);
        EXPECT_EQ(pts[0], std::make_pair(0, c.dy)) << c.wght;
        EXPECT_EQ(pts[2], std::make_pair(100, 100 + c.dy)) << c.wght;
        EXPECT_EQ(o.u16("hmtx", 4), (uint32_t)c.advance) << c.wght;
        EXPECT_EQ(o.i16("hmtx", 6), 0);
        EXPECT_EQ(o.i16("head", 38), c.dy);  // yMin over the glyphs
        EXPECT_EQ(o.i16("head", 42), 100 + c.dy);
        EXPECT_EQ(o.u16("hhea", 10), (uint32_t)c.advance);  // advanceWidthMax
    }
    // A tag no axis has is ignored; of two values for one tag the later counts.
    EXPECT_EQ(instance(font, {{0x78787878, 900}}).points(1)[0].second, 0);
    EXPECT_EQ(instance(font, {{WGHT, 900}, {WGHT, 400}}).points(1)[0].second, 0);
    EXPECT_EQ(instance(font, {{WGHT, 400}, {WGHT, 900}}).points(1)[0].second, 20);
}

TEST(SfntInstance, VariedAdvancesStayInTheUnsignedRange) {
    // pp2 moved past pp1 gives no advance; an advance pushed past 65535 stops there.
    struct Case {
        uint32_t advance;
        int32_t pp2;
        uint32_t want;
    } cases[] = {{500, -600, 0}, {500, -500, 0}, {500, -499, 1}, {65000, 1000, 65535}, {65000, 535, 65535}};
    for (auto& c : cases) {
        VarFont f = moving_square();
        f.metrics[1].first = c.advance;
        f.variations[1][0].dx = {0, 0, 0, 0, 0, c.pp2, 0, 0};
        Out o = instance(f.build(), {{WGHT, 900}});
        ASSERT_TRUE(o.ok) << c.advance << " " << c.pp2;
        EXPECT_EQ(o.u16("hmtx", 4), c.want) << c.advance << " " << c.pp2;
    }
}

TEST(SfntInstance, OutputIsAStaticSortedFontWithValidChecksums) {
    VarFont f = moving_square();
    f.extra = {{"STAT", Bytes(20, 1)}, {"HVAR", Bytes(20, 0)}, {"DSIG", Bytes(8, 0)}, {"zzzz", Bytes{1, 2, 3}}};
    Out o = instance(f.build(), {{WGHT, 900}});
    ASSERT_TRUE(o.ok);
    for (const char* gone : {"fvar", "gvar", "STAT", "HVAR", "DSIG"}) EXPECT_EQ(o.tables.count(gone), 0u) << gone;
    EXPECT_EQ(o.tables.count("zzzz"), 1u);
    EXPECT_TRUE(std::is_sorted(o.order.begin(), o.order.end()));
    EXPECT_EQ(load_be32(o.bytes.data()), 0x00010000u);
    uint32_t n = (uint32_t)o.order.size(), range = 1;
    while (range * 2 <= n) range *= 2;
    EXPECT_EQ(load_be16(o.bytes.data() + 6), 16 * range);
    EXPECT_EQ(o.i16("head", 50), 1);   // long loca
    EXPECT_EQ(o.u16("hhea", 34), 2u);  // a metric per glyph
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* r = o.bytes.data() + 12 + 16 * i;
        EXPECT_EQ(load_be32(r + 8) % 4, 0u);
        Table t = o.tables[o.order[i]];
        uint32_t sum = sfnt_table_checksum(t.p, t.n);
        if (o.order[i] == "head") sum -= load_be32(t.p + 8);  // computed while the adjustment was 0
        EXPECT_EQ(load_be32(r + 4), sum) << o.order[i];
    }
    EXPECT_EQ(sfnt_table_checksum(o.bytes.data(), (u32)o.bytes.size()), 0xB1B0AFBAu);
    // Instructions are gone: the simple glyph's instruction length is 0.
    Bytes g = o.glyph(1);
    EXPECT_EQ(g[12] << 8 | g[13], 0);
    EXPECT_EQ(g.size() % 4, 0u);
}

TEST(SfntInstance, ListedPointsInferTheOthersContourByContour) {
    // Contour 0: (0,0) (50,0) (100,0) (50,80); points 0 and 2 are listed with x deltas 10 and 30:
    // point 1 lies between them (20), point 3 too by x (20). Contour 1 has no listed point and stays.
    VarFont f;
    f.glyphs = {Bytes{}, with_bounds(simple_glyph({{{0, 0, true}, {50, 0, true}, {100, 0, true}, {50, 80, true}},
                                                   {{200, 0, true}, {300, 0, true}, {250, 50, true}}}))};
    f.metrics = {{500, 0}, {500, 0}};
    Tuple t;
    t.peak = {16384};
    t.points = {0, 2};
    t.dx = {10, 30};
    t.dy = {0, 0};
    f.variations = {{}, {t}};
    Out o = instance(f.build(), {{WGHT, 900}});
    ASSERT_TRUE(o.ok);
    auto pts = o.points(1);
    ASSERT_EQ(pts.size(), 7u);
    // The phantom points were not listed, so pp1 stays at 0.
    std::vector<std::pair<int32_t, int32_t>> want = {{10, 0},  {70, 0},  {130, 0}, {70, 80},
                                                     {200, 0}, {300, 0}, {250, 50}};
    EXPECT_EQ(pts, want);
    EXPECT_EQ(o.i16("hmtx", 6), 10);  // lsb = new xMin
}

TEST(SfntInstance, IntermediateRegionsAndZeroCrossingTuples) {
    // Two axes. Tuple A peaks at wght 0.5 inside 0..1; tuple B spans zero on wdth and counts fully.
    VarFont f = moving_square();
    f.fvar = fvar_of({{"wght", {100, 400, 900}}, {"wdth", {50, 100, 200}}});
    f.axes = 2;
    Tuple a, b;
    a.peak = {8192, 0}, a.start = {0, 0}, a.end = {16384, 0};
    a.dx = {0, 0, 0, 0, 0, 0, 0, 0}, a.dy = {40, 40, 40, 40, 0, 0, 0, 0};
    b.peak = {16384, 8192}, b.start = {0, -16384}, b.end = {16384, 16384};
    b.dx = {0, 0, 0, 0, 0, 0, 0, 0}, b.dy = {4, 4, 4, 4, 0, 0, 0, 0};
    f.variations = {{}, {a, b}};
    Bytes font = f.build();
    struct Case {
        float wght, wdth;
        int dy;
    } cases[] = {
        {650, 100, 40 + 2},  // a at its peak; b at half its wght ramp, wdth crossing zero counts 1
        {900, 50, 0 + 4},    // a at its end (0); b full
        {525, 200, 20 + 1},  // a halfway up; b a quarter
        {400, 200, 0},
    };
    for (auto& c : cases) {
        Out o = instance(font, {{WGHT, c.wght}, {0x77647468, c.wdth}});
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(o.points(1)[0].second, c.dy) << c.wght << " " << c.wdth;
    }
}

TEST(SfntInstance, HvarAdvancesAndAvarMapping) {
    VarFont f = moving_square();
    // HVAR: store with one region peaking at wght 1, glyph 1's row +100; a map sending glyph g to (0, g).
    Bytes store = item_variation_store(1, {{{{0, 16384, 16384}}}}, {{{0}, {{0}, {100}}}});
    BeWriter hvar;
    hvar.u16(1).u16(0).u32(20).u32(20 + (uint32_t)store.size()).u32(0).u32(0);
    hvar.bytes(store);
    hvar.u8(0).u8(0x00).u16(2).u8(0).u8(1);  // format 0, 1-byte entries, 1 inner bit: glyph 0 -> 0, 1 -> 1
    f.extra = {{"HVAR", hvar.b}};
    Out o = instance(f.build(), {{WGHT, 900}});
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.u16("hmtx", 4), 600u);  // HVAR's +100 wins over the phantom points' +20
    EXPECT_EQ(o.u16("hmtx", 0), 500u);
    // A store whose region list lies past HVAR leaves HVAR out: the phantom points' +20 count.
    Bytes broken = hvar.b;
    broken[22] = 0x7F;
    f.extra = {{"HVAR", broken}};
    EXPECT_EQ(instance(f.build(), {{WGHT, 900}}).u16("hmtx", 4), 520u);

    // avar maps normalized 0.5 to 0.25: half the way up gives a quarter of the delta.
    VarFont g = moving_square();
    BeWriter avar;
    avar.u16(1).u16(0).u16(0).u16(1).u16(4).i16(-16384).i16(-16384).i16(0).i16(0).i16(8192).i16(4096).i16(16384).i16(
        16384);
    g.extra = {{"avar", avar.b}};
    EXPECT_EQ(instance(g.build(), {{WGHT, 650}}).points(1)[0].second, 5);
    // An avar whose axis count differs from fvar's is ignored.
    Bytes wrong = avar.b;
    wrong[7] = 2;
    g.extra = {{"avar", wrong}};
    EXPECT_EQ(instance(g.build(), {{WGHT, 650}}).points(1)[0].second, 10);
}

TEST(SfntInstance, CompositesFollowTheirComponentsOrigin) {
    // Glyph 2 places glyph 1 at (30, 0) and glyph 3 by point matching; glyph 1's pp1 moves by 10.
    VarFont f = moving_square();
    BeWriter comp;
    comp.bytes(composite_header());
    component(comp, 0x0001 | 0x0002 | 0x0020, 1, 30, 0, {});
    component(comp, 0x0001, 3, 1, 2, {});
    Bytes c = comp.b;
    c[2] = 0, c[3] = 30, c[6] = 0, c[7] = 130, c[8] = 0, c[9] = 100;  // source bounds 30,0 .. 130,100
    f.glyphs.push_back(c);
    f.glyphs.push_back(square(0, 0, 10, 10));
    f.metrics = {{500, 0}, {500, 0}, {500, 30}, {500, 0}};
    Tuple t = f.variations[1][0];
    t.dx = {10, 10, 10, 10, 40, 30, 0, 0};  // pp1 of the square +40
    f.variations = {{}, {t}, {}, {}};
    Out o = instance(f.build(), {{WGHT, 900}});
    ASSERT_TRUE(o.ok);
    Bytes g = o.glyph(2);
    ASSERT_GE(g.size(), 22u);
    EXPECT_EQ((int16_t)(g[0] << 8 | g[1]), -1);
    // Component 1: x = 30 + c (40) - s (0); point-matched component 2 keeps its numbers.
    EXPECT_EQ((int16_t)(g[14] << 8 | g[15]), 70);
    EXPECT_EQ((int16_t)(g[16] << 8 | g[17]), 0);
    EXPECT_EQ(g[10] << 8 | g[11], 0x0001 | 0x0002 | 0x0020);
    // Bounds: the square's points are at x - pp1 = -30..70, placed at 70; the small square's point 2
    // (10, 10) lies on the square's point 1, so the small square reaches 10 further left.
    auto sq = o.points(1);
    EXPECT_EQ(o.i16("glyf", load_be32(o.tables["loca"].p + 8) + 2), 70 + sq[0].first - 10);
    EXPECT_EQ(o.i16("hmtx", 10), 70 + sq[0].first - 10);
}

TEST(SfntInstance, ScaledOffsetCompositesMoveToTheirOriginThroughTheTransform) {
    // Glyph 2 places the square (0..100) through a transform with the offset in the square's own
    // space; its lsb of 0 puts its origin at its xMin, so the instance moves it left by xMin and
    // the offset must absorb that move through the inverse transform.
    struct Case {
        const char* name;
        uint32_t flags;
        std::vector<int32_t> scales;
        int32_t ox, oy, xmin;
        int32_t want_ox, want_oy;
    } cases[] = {
        {"half scale", 0x0008, {8192}, 40, 0, 20, 0, 0},
        {"quarter turn", 0x0080, {0, 16384, -16384, 0}, 0, -50, -50, 0, -100},
        {"x and y scales", 0x0040, {8192, 16384}, 40, 10, 20, 0, 10},
    };
    for (auto& c : cases) {
        VarFont f = moving_square();
        BeWriter comp;
        comp.bytes(composite_header());
        component(comp, c.flags | 0x0002 | 0x0800, 1, c.ox, c.oy, c.scales);
        Bytes g = comp.b;
        g[2] = (uint8_t)(c.xmin >> 8), g[3] = (uint8_t)c.xmin;
        f.glyphs.push_back(g);
        f.metrics.push_back({500, 0});
        f.variations.push_back({});
        Out o = instance(f.build(), {{WGHT, 400}});
        ASSERT_TRUE(o.ok) << c.name;
        Bytes out = o.glyph(2);
        ASSERT_GE(out.size(), 18u) << c.name;
        EXPECT_EQ((int16_t)(out[14] << 8 | out[15]), c.want_ox) << c.name;
        EXPECT_EQ((int16_t)(out[16] << 8 | out[17]), c.want_oy) << c.name;
        EXPECT_EQ((int16_t)(out[2] << 8 | out[3]), 0) << c.name;  // xMin at the origin, as the lsb says
    }
}

TEST(SfntInstance, PointMatchedComponentsCountTowardsTheBounds) {
    // Glyph 3 places the square (glyph 1, 0..100) at its origin, then the small square (glyph 2,
    // 0..10) by laying the small square's point `child` onto the composite's point `parent`;
    // glyph 4 places glyph 3 at (50, 0). The square's points are (0,0) (0,100) (100,100) (100,0).
    struct Case {
        const char* name;
        float wght;
        int32_t parent, child;
        std::vector<int32_t> scales;
        int16_t want[4];
    } cases[] = {
        {"onto the far corner", 400, 2, 0, {}, {0, 0, 110, 110}},
        {"below the near corner", 400, 0, 2, {}, {-10, -10, 100, 100}},
        {"scaled by half", 400, 2, 0, {8192}, {0, 0, 105, 105}},
        {"after the square moved", 900, 2, 0, {}, {10, 20, 120, 130}},
        {"a point the small square lacks", 400, 2, 7, {}, {0, 0, 100, 100}},
    };
    for (auto& c : cases) {
        VarFont f = moving_square();
        f.glyphs.push_back(square(0, 0, 10, 10));
        BeWriter comp;
        comp.bytes(composite_header());
        component(comp, 0x0002 | 0x0020, 1, 0, 0, {});
        component(comp, c.scales.empty() ? 0 : 0x0008, 2, c.parent, c.child, c.scales);
        f.glyphs.push_back(comp.b);
        BeWriter outer;
        outer.bytes(composite_header());
        component(outer, 0x0002, 3, 50, 0, {});
        f.glyphs.push_back(outer.b);
        f.metrics = {{500, 0}, {500, 0}, {500, 0}, {500, 0}, {500, 0}};
        f.variations = {{}, f.variations[1], {}, {}, {}};
        Out o = instance(f.build(), {{WGHT, c.wght}});
        ASSERT_TRUE(o.ok) << c.name;
        Bytes g3 = o.glyph(3), g4 = o.glyph(4);
        ASSERT_GE(g3.size(), 10u) << c.name;
        ASSERT_GE(g4.size(), 10u) << c.name;
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ((int16_t)(g3[2 + 2 * i] << 8 | g3[3 + 2 * i]), c.want[i]) << c.name << " bound " << i;
            EXPECT_EQ((int16_t)(g4[2 + 2 * i] << 8 | g4[3 + 2 * i]), c.want[i] + (i % 2 ? 0 : 50))
                << c.name << " nested bound " << i;
        }
    }
}

TEST(SfntInstance, PackedGlyphsThatSpreadOutStillFit) {
    // A contour of 300 points all at the origin takes 18 bytes packed (two runs of a repeated
    // flag, no coordinate bytes); varied apart, each point needs its own flag and two words.
    const uint32_t n = 300;
    BeWriter g;
    g.i16(1).zeros(8).u16(n - 1).u16(0);
    for (int run = 0; run < 2; run++) g.u8(0x01 | 0x08 | 0x10 | 0x20).u8(n / 2 - 1);
    VarFont f;
    f.glyphs = {Bytes{}, g.b};
    f.metrics = {{500, 0}, {500, 0}};
    Tuple t;
    t.peak = {16384};
    for (uint32_t i = 0; i < n + 4; i++) {
        t.dx.push_back(i < n ? (int32_t)(i * 97 % 2000) - 1000 : 0);
        t.dy.push_back(i < n ? (int32_t)(i * 61 % 2000) - 1000 : 0);
    }
    f.variations = {{}, {t}};
    Out o = instance(f.build(), {{WGHT, 900}});
    ASSERT_TRUE(o.ok);
    auto pts = o.points(1);
    ASSERT_EQ(pts.size(), n);
    for (uint32_t i = 0; i < n; i++) {
        EXPECT_EQ(pts[i].first, t.dx[i]) << i;
        EXPECT_EQ(pts[i].second, t.dy[i]) << i;
    }
}

TEST(SfntInstance, CompositesThatMultiplyPastTheWalkAreRefused) {
    // Glyph 2 places the square and itself ten times (ten to the eighth placements down to the
    // nesting limit); glyphs 2..7 each place the next twenty times, glyph 7 the square: 20^6
    // squares of 4 points.
    struct Case {
        const char* name;
        bool chain;
        const char* message;
    } cases[] = {
        {"a composite placing itself", false, "composite glyph contains itself"},
        {"six levels of twenty placements", true, "composite glyphs nest past their bound"},
    };
    for (auto& c : cases) {
        VarFont f = moving_square();
        uint32_t levels = c.chain ? 6 : 1, fan = c.chain ? 20 : 10;
        for (uint32_t l = 0; l < levels; l++) {
            uint32_t self = 2 + l;
            BeWriter comp;
            comp.bytes(composite_header());
            for (uint32_t i = 0; i < fan; i++) {
                uint32_t child = c.chain ? (l + 1 < levels ? self + 1 : 1) : (i == 0 ? 1 : self);
                component(comp, 0x0002 | (i + 1 < fan ? 0x0020 : 0), child, (int32_t)i, 0, {});
            }
            f.glyphs.push_back(comp.b);
            f.metrics.push_back({500, 0});
            f.variations.push_back({});
        }
        TestLogCapture log;
        Out o = instance(f.build(), {{WGHT, 400}});
        EXPECT_EQ(o.ok, 0) << c.name;
        EXPECT_EQ(log.last(), std::string("sfnt_instance: ") + c.message) << c.name;
    }
}

TEST(SfntInstance, ManyAllPointTuplesKeepScratchToOneTuple) {
    // A glyph of 65531 points (65535 with the phantoms) and 200 tuples of all points, each of
    // zero runs: 2 KB of gvar per tuple, half a megabyte of deltas once unpacked.
    const uint32_t points = 65531, n = points + 4, tuples = 200, runs = (n + 63) / 64;
    BeWriter g;
    g.i16(1).zeros(8).u16(points - 1).u16(0);
    for (uint32_t left = points; left > 0;) {
        uint32_t run = left < 256 ? left : 256;
        g.u8(0x01 | 0x08 | 0x10 | 0x20).u8(run - 1);
        left -= run;
    }
    BeWriter data;
    data.u16(0x8000 | tuples).u16(4 + 6 * tuples);
    for (uint32_t t = 0; t < tuples; t++) data.u16(2 * runs).u16(0x8000).i16(16384);
    data.u8(0);  // shared points: all
    for (uint32_t t = 0; t < 2 * tuples; t++)
        for (uint32_t r = 0; r < runs; r++) data.u8(0x80 | (r + 1 < runs ? 63 : n - 64 * (runs - 1) - 1));
    if (data.b.size() & 1) data.u8(0);
    BeWriter gvar;
    gvar.u16(1).u16(0).u16(1).u16(0).u32(32).u16(2).u16(1).u32(32);
    gvar.u32(0).u32(0).u32((uint32_t)data.b.size()).bytes(data.b);
    VarFont f;
    f.glyphs = {Bytes{}, g.b};
    f.metrics = {{500, 0}, {500, 0}};
    f.extra = {{"gvar", gvar.b}};
    Out o = instance(f.build(), {{WGHT, 900}});
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.points(1).size(), points);
}

TEST(SfntInstance, HostileFontsAreRefusedWithTheirReason) {
    Bytes good = moving_square().build();
    auto patch = [](Bytes b, const char* tag, uint32_t at, std::vector<uint8_t> bytes) {
        uint32_t n = load_be16(b.data() + 4);
        for (uint32_t i = 0; i < n; i++) {
            uint8_t* r = b.data() + 12 + 16 * i;
            if (memcmp(r, tag, 4) != 0) continue;
            uint32_t off = load_be32(r + 8);
            for (size_t k = 0; k < bytes.size(); k++) b[off + at + k] = bytes[k];
        }
        return b;
    };
    std::vector<FontTable> no_fvar = font_tables(FontSpec{});
    VarFont many = moving_square();
    std::vector<std::pair<const char*, std::array<double, 3>>> seventeen(17, {"wght", {100, 400, 900}});
    many.fvar = fvar_of(seventeen);
    many.variations.clear();
    FontSpec cff2;
    cff2.omit_glyf = true;
    cff2.glyphs = {Bytes{}};
    std::vector<FontTable> cff2_tables = font_tables(cff2);
    cff2_tables.push_back({"CFF2", Bytes{2, 0, 5, 0, 0}});
    cff2_tables.push_back({"fvar", fvar_of({{"wght", {100, 400, 900}}})});
    Bytes truncated = good;
    truncated.resize(20);
    // 200 glyphs of 65535 points in 526 bytes each (runs of a repeated flag): 100 KB of glyf
    // that parses to more than 100 MB.
    BeWriter big;
    big.i16(1).zeros(8).u16(65534).u16(0);
    for (uint32_t run = 0; run < 256; run++) big.u8(0x01 | 0x08 | 0x10 | 0x20).u8(255);
    VarFont packed = moving_square();
    packed.glyphs = std::vector<Bytes>(200, big.b);
    packed.metrics = std::vector<std::pair<uint32_t, int32_t>>(200, {500, 0});
    packed.variations.clear();
    struct Case {
        const char* name;
        Bytes font;
        uint32_t face;
        const char* message;
    } cases[] = {
        {"too short", truncated, 0, "not an sfnt face"},
        {"face 1 of a single font", good, 1, "not an sfnt face"},
        {"no fvar", sfnt_wrap(no_fvar), 0, "no fvar axes"},
        {"CFF2 outlines", sfnt_wrap(cff2_tables), 0, "CFF2 outlines are not instanced"},
        {"17 axes", many.build(), 0, "malformed fvar"},
        {"fvar axis records past the table", patch(good, "fvar", 4, {0x40, 0}), 0, "malformed fvar"},
        {"numberOfHMetrics past hmtx", patch(good, "hhea", 34, {0, 9}), 0, "inconsistent loca/hmtx"},
        {"numGlyphs past loca", patch(good, "maxp", 4, {0, 9}), 0, "inconsistent loca/hmtx"},
        {"gvar axis count", patch(good, "gvar", 4, {0, 2}), 0, "malformed gvar"},
        {"gvar offsets past the table", patch(good, "gvar", 12, {0x7F, 0}), 0, "malformed gvar"},
        {"gvar shared tuples past the table", patch(good, "gvar", 6, {0x7F, 0}), 0, "malformed gvar"},
        {"glyph variation data past gvar", patch(good, "gvar", 28, {0x7F, 0, 0, 0}), 0, "malformed gvar glyph data"},
        {"glyph variation offsets that decrease", patch(good, "gvar", 20, {0, 0, 0, 4}), 0,
         "malformed gvar glyph data"},
        {"loca past glyf", patch(good, "loca", 2, {0x7F, 0}), 0, "loca points outside glyf"},
        {"a glyph of 8 bytes", patch(good, "loca", 2, {0, 4}), 0, "malformed glyph"},
        {"200 packed glyphs of 65535 points", packed.build(), 0, "glyphs need more scratch than there is"},
    };
    for (auto& c : cases) {
        TestLogCapture log;
        Out o = instance(c.font, {{WGHT, 900}}, c.face);
        EXPECT_EQ(o.ok, 0) << c.name;
        EXPECT_EQ(log.last(), std::string("sfnt_instance: ") + c.message) << c.name;
        EXPECT_EQ(log.lines.size(), 1u) << c.name;
    }
}

TEST(SfntInstance, ARefusedOutputIsAFailureWithItsReason) {
    Bytes font = moving_square().build();
    Allocator refuse = {};
    refuse.alloc = [](void*, u64, u64, u32) -> void* { return nullptr; };
    TestLogCapture log;
    u8* out = (u8*)&refuse;
    u32 size = 7;
    SfntAxisValue v = {WGHT, 900};
    EXPECT_EQ(sfnt_instance(font.data(), (u32)font.size(), 0, &v, 1, &refuse, &out, &size), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(log.last(), "sfnt_instance: the allocator refused the instance");
}

TEST(SfntInstance, CollectionFacesAndAxisQueries) {
    Bytes face = moving_square().build();
    Bytes ttc = build_collection(face, 2);
    Out o = instance(ttc, {{WGHT, 900}}, 1);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.points(1)[0].second, 20);
    float lo, def, hi;
    EXPECT_EQ(sfnt_axis_info(ttc.data(), (u32)ttc.size(), 1, WGHT, &lo, &def, &hi), 1);
    EXPECT_EQ(lo, 100);
    EXPECT_EQ(def, 400);
    EXPECT_EQ(hi, 900);
    EXPECT_EQ(sfnt_axis_info(face.data(), (u32)face.size(), 0, 0x77647468, &lo, &def, &hi), 0);
    EXPECT_EQ(sfnt_is_variable(face.data(), (u32)face.size(), 0), 1);
    Bytes plain = build_font(FontSpec{});
    EXPECT_EQ(sfnt_is_variable(plain.data(), (u32)plain.size(), 0), 0);
    // Width classes by nearest percentage, ties to the lower class.
    EXPECT_EQ(sfnt_width_class(100), 5u);
    EXPECT_EQ(sfnt_width_class(56.25f), 1u);
    EXPECT_EQ(sfnt_width_class(137.5f), 7u);
    EXPECT_EQ(sfnt_width_class(300), 9u);
    EXPECT_EQ(sfnt_width_percent(8), 150.0f);
    EXPECT_EQ(sfnt_width_percent(12), 100.0f);
}

// The moving square with OS/2, post, MVAR, GDEF and GPOS: one region peaking at wght 900 whose
// deltas are +50 (x-height), +7 (caret slope rise), -30 (underline position), +40 (GPOS values).
VarFont full_font() {
    VarFont f = moving_square();
    f.fvar = fvar_of({{"wght", {100, 400, 900}}, {"wdth", {50, 100, 200}}});
    f.axes = 2;
    Tuple t = f.variations[1][0];
    t.peak = {16384, 0};
    f.variations[1] = {t};
    Bytes store = item_variation_store(2, {{{{0, 16384, 16384}, {0, 0, 0}}}}, {{{0}, {{50}, {7}, {-30}, {40}}}});
    BeWriter os2;
    os2.u16(4).u16(500).u16(400).u16(5).zeros(86 - 8).i16(500).i16(700).zeros(8);
    BeWriter post;
    post.u32(0x00030000).u32(0).i16(-100).i16(50).zeros(24);
    BeWriter mvar;
    mvar.u16(1).u16(0).u16(0).u16(8).u16(3).u16(12 + 24);
    mvar.u8('x').u8('h').u8('g').u8('t').u16(0).u16(0);
    mvar.u8('h').u8('c').u8('r').u8('s').u16(0).u16(1);
    mvar.u8('u').u8('n').u8('d').u8('o').u16(0).u16(2);
    mvar.bytes(store);
    BeWriter gdef;
    gdef.u16(1).u16(3).u16(0).u16(0).u16(0).u16(0).u16(0).u32(18).bytes(store);
    // GPOS: one single adjustment lookup (XAdvance with a device) and one cursive lookup with a
    // format 3 entry anchor whose x has a device; both VariationIndex (0, 3).
    BeWriter single;
    single.u16(1).u16(0).u16(0x0004 | 0x0040).i16(100).u16(10).u16(0).u16(3).u16(0x8000);
    BeWriter cursive;
    cursive.u16(1).u16(0).u16(1).u16(10).u16(0).u16(3).i16(200).i16(300).u16(10).u16(0).u16(0).u16(3).u16(0x8000);
    BeWriter lookups;
    uint32_t l0 = 2 + 4, l1 = l0 + 8 + (uint32_t)single.b.size();
    lookups.u16(2).u16(l0).u16(l1);
    lookups.u16(1).u16(0).u16(1).u16(8).bytes(single.b);
    lookups.u16(3).u16(0).u16(1).u16(8).bytes(cursive.b);
    BeWriter gpos;
    gpos.u16(1).u16(0).u16(0).u16(0).u16(10).bytes(lookups.b);
    f.extra = {{"OS/2", os2.b}, {"post", post.b}, {"MVAR", mvar.b}, {"GDEF", gdef.b}, {"GPOS", gpos.b}};
    return f;
}

TEST(SfntInstance, MetricsAndPositioningFollowTheAxes) {
    Bytes font = full_font().build();
    Out o = instance(font, {{WGHT, 900}, {0x77647468, 150}});
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.u16("OS/2", 4), 900u);  // usWeightClass from wght
    EXPECT_EQ(o.u16("OS/2", 6), 8u);    // usWidthClass from wdth 150
    EXPECT_EQ(o.i16("OS/2", 86), 550);  // sxHeight + 50
    EXPECT_EQ(o.i16("OS/2", 88), 700);  // cap height has no record
    EXPECT_EQ(o.i16("hhea", 18), 7);    // caretSlopeRise 0 + 7 (hcrs)
    EXPECT_EQ(o.i16("post", 8), -130);  // underlinePosition - 30
    EXPECT_EQ(o.i16("post", 10), 50);
    // GPOS: the single adjustment's XAdvance 100 + 40 with its device dropped; the anchor's x 200 + 40.
    Table g = o.tables["GPOS"];
    uint32_t single = 10 + 6 + 8, cursive = 10 + 6 + 8 + 16 + 8;
    EXPECT_EQ((int16_t)load_be16(g.p + single + 6), 140);
    EXPECT_EQ(load_be16(g.p + single + 8), 0u);
    EXPECT_EQ((int16_t)load_be16(g.p + cursive + 10 + 2), 240);
    EXPECT_EQ((int16_t)load_be16(g.p + cursive + 10 + 4), 300);
    EXPECT_EQ(load_be16(g.p + cursive + 10 + 6), 0u);
    // At the default nothing moves, and the weight class follows the requested value.
    Out d = instance(font, {{WGHT, 400}});
    EXPECT_EQ(d.i16("OS/2", 86), 500);
    EXPECT_EQ(d.u16("OS/2", 4), 400u);
    EXPECT_EQ((int16_t)load_be16(d.tables["GPOS"].p + single + 6), 100);
    EXPECT_EQ(d.tables.count("GDEF"), 1u);
    EXPECT_EQ(d.tables.count("MVAR"), 0u);
}

TEST(SfntInstance, WindowsAscentAndDescentVaryAsUnsigned) {
    // usWinAscent and usWinDescent are unsigned: the MVAR deltas (+50 and -30 at wght 900) move
    // them across 32767 and stop at 0, where the signed fields would be clamped or go negative.
    VarFont f = full_font();
    BeWriter os2;
    os2.u16(4).u16(500).u16(400).u16(5).zeros(74 - 8).u16(32740).u16(20).zeros(8).i16(500).i16(700).zeros(8);
    BeWriter mvar;
    Bytes store = item_variation_store(2, {{{{0, 16384, 16384}, {0, 0, 0}}}}, {{{0}, {{50}, {-30}}}});
    mvar.u16(1).u16(0).u16(0).u16(8).u16(2).u16(12 + 16);
    mvar.u8('h').u8('c').u8('l').u8('a').u16(0).u16(0);
    mvar.u8('h').u8('c').u8('l').u8('d').u16(0).u16(1);
    mvar.bytes(store);
    for (auto& t : f.extra) {
        if (t.tag == "OS/2") t.data = os2.b;
        if (t.tag == "MVAR") t.data = mvar.b;
    }
    Out o = instance(f.build(), {{WGHT, 900}});
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.u16("OS/2", 74), 32790u);
    EXPECT_EQ(o.u16("OS/2", 76), 0u);
}

TEST(SfntInstance, SharedEmptyPairTablesDoNotStallPositioning) {
    // Lookup 0 is the single adjustment of full_font; lookups 1..1000 all name one pair
    // adjustment of 65535 x 65535 class records of no bytes each.
    VarFont f = full_font();
    const uint32_t hostile = 1000, list = 2 + 2 * (hostile + 1), l0 = list, lh = l0 + 8 + 16;
    BeWriter gpos;
    gpos.u16(1).u16(0).u16(0).u16(0).u16(10);
    gpos.u16(hostile + 1).u16(l0);
    for (uint32_t i = 0; i < hostile; i++) gpos.u16(lh);
    gpos.u16(1).u16(0).u16(1).u16(8);
    gpos.u16(1).u16(0).u16(0x0004 | 0x0040).i16(100).u16(10).u16(0).u16(3).u16(0x8000);
    gpos.u16(2).u16(0).u16(1).u16(8);
    gpos.u16(2).u16(0).u16(0).u16(0).u16(0).u16(0).u16(0xFFFF).u16(0xFFFF);
    for (auto& t : f.extra)
        if (t.tag == "GPOS") t.data = gpos.b;
    Out o = instance(f.build(), {{WGHT, 900}});
    ASSERT_TRUE(o.ok);
    EXPECT_EQ((int16_t)load_be16(o.tables["GPOS"].p + 10 + l0 + 8 + 6), 140);
}

TEST(SfntInstance, NormalizationClampsToTheAxisAndHandlesFlatSides) {
    // wght 100..400..900; opsz 10..10..20 (no room below the default); ital 0..1..1 (none above).
    VarFont f = moving_square();
    f.fvar = fvar_of({{"wght", {100, 400, 900}}, {"opsz", {10, 10, 20}}, {"ital", {0, 1, 1}}});
    f.variations.clear();
    Bytes font = f.build();
    SfntFace face;
    ASSERT_TRUE(sfnt_open_face(&face, font.data(), (u32)font.size(), 0));
    FvarAxis axes[SFNT_MAX_AXES];
    ASSERT_EQ(sfnt_read_fvar(&face, axes), 3u);
    const u32 OPSZ = 0x6F70737A, ITAL = 0x6974616C;
    struct Case {
        std::vector<SfntAxisValue> values;
        i32 want[3];
    } cases[] = {
        {{}, {0, 0, 0}},
        {{{WGHT, 650}, {OPSZ, 15}, {ITAL, 0.5f}}, {8192, 8192, -8192}},
        {{{WGHT, 1e9f}, {OPSZ, 5}, {ITAL, 7}}, {16384, 0, 0}},  // clamped; flat sides give 0
        {{{WGHT, -1e9f}, {OPSZ, 20}, {ITAL, -3}}, {-16384, 16384, -16384}},
        {{{WGHT, 250}}, {-8192, 0, 0}},
    };
    for (auto& c : cases) {
        i32 coords[3];
        sfnt_normalize_axes(&face, axes, 3, c.values.data(), (u32)c.values.size(), coords);
        for (int i = 0; i < 3; i++) EXPECT_EQ(coords[i], c.want[i]) << i;
    }
}

TEST(SfntInstance, AxesWhoseRecordsAreOutOfOrderStayAtTheirDefault) {
    // Records whose minimum, default and maximum are not in order, each beside a sound wght axis.
    struct Case {
        std::array<double, 3> axis;  // min, default, max
        float value;
    } cases[] = {
        {{100 - 1.0 / 65536, 100, -30000}, 50},  // the maximum below a minimum a hair under the default
        {{100 + 1.0 / 65536, 100, -30000}, 50},  // the default below the minimum
        {{500, 100, 300}, 250},
        {{0, 900, 100}, 1000},
    };
    for (auto& c : cases) {
        VarFont f = moving_square();
        f.fvar = fvar_of({{"wght", {100, 400, 900}}, {"slnt", c.axis}});
        f.variations.clear();
        Bytes font = f.build();
        SfntFace face;
        ASSERT_TRUE(sfnt_open_face(&face, font.data(), (u32)font.size(), 0));
        FvarAxis axes[SFNT_MAX_AXES];
        ASSERT_EQ(sfnt_read_fvar(&face, axes), 2u);
        const u32 SLNT = 0x736C6E74;
        SfntAxisValue values[2] = {{WGHT, 650}, {SLNT, c.value}};
        i32 coords[2] = {};
        sfnt_normalize_axes(&face, axes, 2, values, 2, coords);
        EXPECT_EQ(coords[0], 8192) << c.axis[0];
        EXPECT_EQ(coords[1], 0) << c.axis[0];
        f32 lo = 0, def = 0, hi = 0;
        ASSERT_TRUE(sfnt_axis_info(font.data(), (u32)font.size(), 0, SLNT, &lo, &def, &hi));
        EXPECT_EQ(lo, def) << c.axis[0];
        EXPECT_EQ(hi, def) << c.axis[0];
        EXPECT_TRUE(instance(font, {{WGHT, 650}, {SLNT, c.value}}).ok) << c.axis[0];
    }
}

TEST(SfntInstance, AvarSegmentsInterpolateOverTheirWholeRange) {
    // One wght axis 100..400..900; each map's segments as (from, to) pairs in F2DOT14.
    struct Case {
        std::vector<std::pair<int32_t, int32_t>> map;
        float wght;
        i32 want;
    } cases[] = {
        {{{-16384, -16384}, {0, 0}, {4096, 1000}, {8192, 12000}, {16384, 16384}}, 650, 12000},
        {{{-16384, -16384}, {0, 0}, {4096, 1000}, {8192, 12000}, {16384, 16384}}, 587.5f, 6500},
        {{{-16384, -16384}, {0, 0}, {4096, 1000}, {8192, 12000}, {16384, 16384}}, 250, -8192},
        // A map from the far ends of the 16-bit range: the products pass 2^31.
        {{{-32768, -32768}, {16384, 32767}}, 899.9695f, 32766},
    };
    for (auto& c : cases) {
        VarFont f = moving_square();
        BeWriter avar;
        avar.u16(1).u16(0).u16(0).u16(1).u16((uint32_t)c.map.size());
        for (auto& m : c.map) avar.i16(m.first).i16(m.second);
        f.extra = {{"avar", avar.b}};
        Bytes font = f.build();
        SfntFace face;
        ASSERT_TRUE(sfnt_open_face(&face, font.data(), (u32)font.size(), 0));
        FvarAxis axes[SFNT_MAX_AXES];
        ASSERT_EQ(sfnt_read_fvar(&face, axes), 1u);
        SfntAxisValue v = {WGHT, c.wght};
        i32 coord = 0;
        sfnt_normalize_axes(&face, axes, 1, &v, 1, &coord);
        EXPECT_EQ(coord, c.want) << c.wght;
    }
}

TEST(SfntInstance, MutatedFontsNeverReadOutOfBounds) {
    // Seeded byte mutations of the full synthetic font; each mutant is instanced under the
    // sanitizers. Refusals are expected; reads outside the font or the output are not.
    Bytes font = full_font().build();
    i32 level = os_log_get_level();
    os_log_set_level(OS_LOG_ERROR + 1);  // refused mutants log by the thousand
    ByteMutator mut = {0x13198A2E03707344ull};
    uint32_t made = 0;
    TestArena arena;
    for (uint32_t round = 0; round < 15000; round++) {
        Bytes m = font;
        mut.mutate(m, m.size(), 6);
        if (mut.next() % 8 == 0) m.resize(mut.next() % m.size());
        m.shrink_to_fit();
        TempScope scope = temp_scope_begin(arena.arena);
        u8* out = nullptr;
        u32 size = 0;
        SfntAxisValue v[2] = {{WGHT, (float)(mut.next() % 1000)}, {0x77647468, 150}};
        made += sfnt_instance(m.data(), (u32)m.size(), 0, v, 2, arena.get(), &out, &size);
        temp_scope_end(scope);
    }
    os_log_set_level(level);
    EXPECT_GT(made, 4000u);
}

}  // namespace
