// Tests of the sfnt reader: directory checks, the face open, cmap formats, metrics and names, on
// synthetic fonts from the test builder and on a real Debian font.
#include <gtest/gtest.h>
#include <stdio.h>

#include <deque>

#include "engine/font/font.h"
#include "font_builder.h"
#include "support/test_arena.h"

namespace {

Bytes one_glyph_font(Bytes cmap) {
    FontSpec s;
    s.glyphs = {simple_glyph({{{0, 0, true}, {0, 100, true}, {100, 0, true}}})};
    s.num_glyphs = 60000;
    s.long_metrics = 1;
    s.cmap = std::move(cmap);
    return build_font(s);
}

// Opens a face over a copy of the bytes kept for the life of the test program, since the face
// points into them and tests pass temporaries.
bool open_face(OtfFace* face, const Bytes& b, uint32_t index = 0) {
    static std::deque<Bytes> kept;
    kept.push_back(b);
    TestArena arena;
    return otf_face_open(face, kept.back().data(), kept.back().size(), index, arena.get());
}

}  // namespace

TEST(OtfFace, DirectoryAndOpenAcceptAndRefuse) {
    Bytes good = one_glyph_font(cmap_table({{{3, 1}, cmap_format4({{65, 70, -64, {}}})}}));
    Bytes ttc = build_collection(good, 2);
    uint32_t dir = 99;
    EXPECT_TRUE(otf_face_check(good.data(), good.size(), 0, &dir));
    EXPECT_EQ(dir, 0u);
    EXPECT_FALSE(otf_face_check(good.data(), good.size(), 1, &dir));
    OtfFace face;
    EXPECT_TRUE(open_face(&face, good));
    EXPECT_FALSE(open_face(&face, good, 1));
    EXPECT_TRUE(otf_face_check(ttc.data(), ttc.size(), 1, &dir));
    EXPECT_EQ(dir, 20u);
    EXPECT_FALSE(otf_face_check(ttc.data(), ttc.size(), 2, &dir));
    EXPECT_TRUE(open_face(&face, ttc, 1));
    EXPECT_EQ(otf_glyph_index(&face, 'A'), 1u);
    EXPECT_FALSE(open_face(&face, ttc, 2));
    EXPECT_EQ(otf_face_count(ttc.data(), ttc.size()), 2u);
    EXPECT_EQ(otf_face_count(good.data(), good.size()), 1u);
    EXPECT_EQ(otf_face_offset(ttc.data(), ttc.size(), 1), 20u);
    EXPECT_EQ(otf_face_offset(ttc.data(), ttc.size(), 2), 0xFFFFFFFFu);
    EXPECT_EQ(otf_face_offset(good.data(), good.size(), 1), 0xFFFFFFFFu);

    // A table one byte past the end: the check refuses, the open treats it as absent.
    FontSpec s;
    s.glyphs = {simple_glyph({{{0, 0, true}, {0, 100, true}, {100, 0, true}}})};
    s.extra = {{"zzzz", Bytes(8, 1)}};
    Bytes over = build_font(s);
    size_t rec = 12 + 16 * 6;  // the seventh record is the extra table
    ASSERT_EQ(over[rec], 'z');
    over[rec + 15] += 1;
    over.resize(over.size());
    uint32_t off = (uint32_t)over[rec + 8] << 24 | over[rec + 9] << 16 | over[rec + 10] << 8 | over[rec + 11];
    over.resize(off + 8);
    EXPECT_FALSE(otf_face_check(over.data(), over.size(), 0, &dir));
    EXPECT_TRUE(open_face(&face, over));

    for (auto& c : std::vector<std::pair<uint32_t, bool>>{{15, false}, {16, true}, {16384, true}, {16385, false}}) {
        FontSpec u = s;
        u.extra.clear();
        u.units_per_em = c.first;
        EXPECT_EQ(open_face(&face, build_font(u)), c.second) << c.first;
    }
    // Missing required tables and bad first words.
    for (const char* drop : {"head", "hhea", "maxp"}) {
        auto t = font_tables(s);
        for (auto& x : t)
            if (x.tag == drop) x.tag = "xxxx";
        EXPECT_FALSE(open_face(&face, sfnt_wrap(t))) << drop;
    }
    EXPECT_FALSE(open_face(&face, sfnt_wrap(font_tables(s), 0x12345678)));
    EXPECT_TRUE(open_face(&face, sfnt_wrap(font_tables(s), 0x74727565)));
}

TEST(OtfFace, CmapFormatsMapCodePoints) {
    Bytes f0(262, 0);
    f0[2] = 1, f0[3] = 6;  // length 262
    f0[6 + 'a'] = 7;
    BeWriter f6;
    f6.u16(6).u16(0).u16(0).u16(0x100).u16(3).u16(11).u16(0).u16(13);
    BeWriter f10;
    f10.u16(10).u16(0).u32(0).u32(0).u32(0x10000).u32(2).u16(21).u16(22);
    struct Case {
        const char* name;
        Bytes sub;
        uint32_t cp, glyph;
    } cases[] = {
        {"format 0", f0, 'a', 7},
        {"format 0 zero byte", f0, 'b', 0},
        {"format 4 delta", cmap_format4({{65, 90, -60, {}}}), 'C', 7},
        {"format 4 array", cmap_format4({{65, 67, 0, {9, 10, 11}}}), 'B', 10},
        {"format 4 array 40000", cmap_format4({{65, 67, 0, {9, 40000, 11}}}), 'B', 40000},
        {"format 4 delta 40000", cmap_format4({{65, 67, 40000 - 66, {}}}), 'B', 40000},
        {"format 4 gap", cmap_format4({{65, 67, 0, {}}, {80, 81, 0, {}}}), 70, 0},
        {"format 6", f6.b, 0x100, 11},
        {"format 6 zero entry", f6.b, 0x101, 0},
        {"format 10", f10.b, 0x10001, 22},
        {"format 12", cmap_groups(12, {{0x41, 0x5A, 3}, {0x1F600, 0x1F610, 100}}), 0x1F605, 105},
        {"format 12 between", cmap_groups(12, {{0x41, 0x5A, 3}, {0x1F600, 0x1F610, 100}}), 0x1000, 0},
        {"format 12 past 65535", cmap_groups(12, {{0x41, 0x5A, 65530}}), 0x5A, 0},
        {"format 13", cmap_groups(13, {{0x41, 0x5A, 3}, {0x41, 0x10FFFF, 9}}), 0x10000, 9},
        {"format 13 first group", cmap_groups(13, {{0x41, 0x5A, 3}, {0x41, 0x10FFFF, 9}}), 0x42, 3},
    };
    for (auto& c : cases) {
        Bytes font = one_glyph_font(cmap_table({{{0, 4}, c.sub}}));
        OtfFace face;
        ASSERT_TRUE(open_face(&face, font)) << c.name;
        EXPECT_EQ(otf_glyph_index(&face, c.cp), c.glyph) << c.name;
    }
}

TEST(OtfFace, CmapSearchOrderAndLimits) {
    OtfFace face;
    // No subtables: the flag is set and everything maps to 0.
    ASSERT_TRUE(open_face(&face, one_glyph_font(cmap_table({}))));
    EXPECT_EQ(face.cmap_ok, 1u);
    EXPECT_EQ(otf_glyph_index(&face, 'A'), 0u);
    // Surrogates and values past U+10FFFF never reach a subtable.
    ASSERT_TRUE(open_face(&face, one_glyph_font(cmap_table({{{0, 4}, cmap_groups(13, {{0, 0x10FFFF, 5}})}}))));
    EXPECT_EQ(otf_glyph_index(&face, 0x41), 5u);
    EXPECT_EQ(otf_glyph_index(&face, 0xD800), 0u);
    EXPECT_EQ(otf_glyph_index(&face, 0x110000), 0u);
    // A format 6 hit of 0 ends the search; a miss goes on to the next subtable.
    BeWriter f6;
    f6.u16(6).u16(0).u16(0).u16('A').u16(1).u16(0);
    ASSERT_TRUE(
        open_face(&face, one_glyph_font(cmap_table({{{0, 3}, f6.b}, {{3, 1}, cmap_format4({{65, 66, 1, {}}})}}))));
    EXPECT_EQ(otf_glyph_index(&face, 'A'), 0u);
    EXPECT_EQ(otf_glyph_index(&face, 'B'), 67u);
    // Non-Unicode platforms are skipped.
    ASSERT_TRUE(open_face(&face, one_glyph_font(cmap_table({{{1, 0}, cmap_format4({{65, 66, 1, {}}})}}))));
    EXPECT_EQ(otf_glyph_index(&face, 'A'), 0u);
    // Nine distinct subtables: eight are cached, the ninth is still found through the resume index.
    std::vector<std::pair<std::pair<uint32_t, uint32_t>, Bytes>> nine;
    for (uint32_t i = 0; i < 9; i++)
        nine.push_back({{0, 4}, cmap_groups(12, {{0x100 * (i + 1), 0x100 * (i + 1), i + 1}})});
    ASSERT_TRUE(open_face(&face, one_glyph_font(cmap_table(nine))));
    EXPECT_EQ(face.cmap_cached_count, 8u);
    EXPECT_EQ(face.cmap_resume, 8u);
    EXPECT_EQ(otf_glyph_index(&face, 0x800), 8u);
    EXPECT_EQ(otf_glyph_index(&face, 0x900), 9u);
    // A subtable offset past the table stops the scan.
    Bytes bad = cmap_table({{{0, 4}, cmap_format4({{65, 66, 1, {}}})}});
    bad[8] = 0x7F;
    ASSERT_TRUE(open_face(&face, one_glyph_font(bad)));
    EXPECT_EQ(face.cmap_cached_count, 0u);
    EXPECT_EQ(otf_glyph_index(&face, 'A'), 0u);
}

TEST(OtfFace, CoveredCodePointsSortedAndDistinct) {
    OtfFace face;
    Bytes cmap = cmap_table({{{3, 1}, cmap_format4({{0x20, 0x21, 0, {5, 0}}, {0x30, 0x32, 1, {}}})},
                             {{3, 10}, cmap_groups(12, {{0x31, 0x33, 2}, {0x1F600, 0x1F601, 4}})}});
    ASSERT_TRUE(open_face(&face, one_glyph_font(cmap)));
    uint32_t out[16];
    uint32_t n = otf_cmap_codepoints(&face.cmap, &face, out, 16);
    // Format 12 wins; 0x33 maps through it, 0x30 only through format 4 so it is not listed.
    std::vector<uint32_t> got(out, out + n), want = {0x31, 0x32, 0x33, 0x1F600, 0x1F601};
    EXPECT_EQ(got, want);
    Bytes only4 = cmap_table({{{3, 1}, cmap_format4({{0x20, 0x21, 0, {5, 0}}, {0x30, 0x32, 1, {}}})}});
    ASSERT_TRUE(open_face(&face, one_glyph_font(only4)));
    n = otf_cmap_codepoints(&face.cmap, &face, out, 16);
    got.assign(out, out + n);
    want = {0x20, 0x30, 0x31, 0x32};
    EXPECT_EQ(got, want);
    EXPECT_EQ(otf_cmap_codepoints(&face.cmap, &face, out, 2), 2u);
}

TEST(OtfFace, CoveredCodePointsStopOnOverlappingRangesThatMapNothing) {
    // 'A' maps to glyph 1; then thousands of ranges, each over the rest of the code space, map
    // nothing (format 12: glyph ids past 65535; format 4: idRangeOffset 0xFFFF). Listing the code
    // points must not look each range's code points up again.
    const uint32_t ranges = 4000;
    std::vector<std::vector<uint32_t>> groups = {{0x41, 0x41, 1}};
    std::vector<Seg4> segs = {{0x41, 0x41, 1 - 0x41, {}}};
    for (uint32_t i = 0; i < ranges; i++) {
        groups.push_back({0x42, 0x10FFFF, 0x10000});
        segs.push_back({0x42, 0xFFFE, 0, {}});
    }
    Bytes f4 = cmap_format4(segs);
    const uint32_t n = (uint32_t)segs.size() + 1, range_at = 16 + 6 * n;
    for (uint32_t i = 1; i <= ranges; i++) f4[range_at + 2 * i] = f4[range_at + 2 * i + 1] = 0xFF;
    for (const Bytes& sub : {cmap_groups(12, groups), f4}) {
        OtfFace face;
        ASSERT_TRUE(open_face(&face, one_glyph_font(cmap_table({{{0, 4}, sub}}))));
        ASSERT_EQ(otf_glyph_index(&face, 'A'), 1u);
        ASSERT_EQ(otf_glyph_index(&face, 'B'), 0u);
        uint32_t out[4];
        ASSERT_EQ(otf_cmap_codepoints(&face.cmap, &face, out, 4), 1u);
        EXPECT_EQ(out[0], 0x41u);
    }
}

// Past the cached subtables a lookup opens the records left in order, up to a bound: a cmap of
// thousands of records is not opened whole at every lookup. Each record's own format 4 subtable
// maps one code point, 0x100 + its index; 'A' is mapped by record `a_at` alone.
TEST(OtfFace, LookupsOpenBoundedRecordsPastTheCachedSubtables) {
    const uint32_t last = OTF_CMAP_CACHE + OTF_CMAP_UNCACHED_RECORDS - 1;
    struct Case {
        uint32_t a_at;
        uint32_t glyph;  // 'A' maps to it
    };
    const Case cases[] = {{0, 1}, {OTF_CMAP_CACHE - 1, 1}, {OTF_CMAP_CACHE, 1}, {last, 1}, {last + 1, 0}, {3999, 0}};
    for (const Case& c : cases) {
        std::vector<std::pair<std::pair<uint32_t, uint32_t>, Bytes>> records;
        for (uint32_t i = 0; i < 4000; i++) {
            const uint32_t cp = i == c.a_at ? 0x41 : 0x100 + i;
            records.push_back({{3, 1}, cmap_format4({{cp, cp, (int32_t)(1 - cp), {}}})});
        }
        OtfFace face;
        ASSERT_TRUE(open_face(&face, one_glyph_font(cmap_table(records)))) << c.a_at;
        EXPECT_EQ(otf_glyph_index(&face, 'A'), c.glyph) << "'A' mapped by record " << c.a_at;
        EXPECT_EQ(otf_glyph_index(&face, 0x100 + last), last == c.a_at ? 0u : 1u) << c.a_at;
        EXPECT_EQ(otf_glyph_index(&face, 0x100 + last + 1), 0u) << c.a_at;
    }
}

TEST(OtfFace, MetricsAndNames) {
    FontSpec s;
    s.glyphs = {simple_glyph({{{0, 0, true}, {0, 100, true}, {100, 0, true}}}), Bytes(), Bytes()};
    s.long_metrics = 2;
    s.cmap = cmap_table({});
    OtfFace face;
    ASSERT_TRUE(open_face(&face, build_font(s)));
    uint16_t adv = 0;
    int16_t lsb = 0;
    ASSERT_TRUE(otf_glyph_advance(&face, 1, &adv));
    EXPECT_EQ(adv, 501);
    ASSERT_TRUE(otf_glyph_advance(&face, 2, &adv));
    EXPECT_EQ(adv, 501);
    EXPECT_FALSE(otf_glyph_advance(&face, 3, &adv));
    ASSERT_TRUE(otf_glyph_lsb(&face, 2, &lsb));
    EXPECT_EQ(lsb, -2);
    EXPECT_FALSE(otf_glyph_lsb(&face, 3, &lsb));

    // Fewer glyphs than long metrics: advances exist up to numberOfHMetrics - 1.
    s.num_glyphs = 1;
    s.long_metrics = 3;
    ASSERT_TRUE(open_face(&face, build_font(s)));
    EXPECT_TRUE(otf_glyph_advance(&face, 2, &adv));
    EXPECT_EQ(adv, 502);
    EXPECT_FALSE(otf_glyph_advance(&face, 3, &adv));

    // Vertical metrics: hhea, the OS/2 typo values when asked for, the win values otherwise.
    auto os2 = [](size_t len, bool typo, int32_t win_asc, int32_t win_desc) {
        BeWriter w;
        w.zeros(63).u8(typo ? 0x80 : 0).zeros(4).i16(700).i16(-300).i16(50).u16(win_asc).u16(win_desc);
        w.b.resize(len);
        return w.b;
    };
    struct Case {
        size_t len;
        bool typo;
        int32_t wa, wd, asc, desc, gap;
    } cases[] = {
        {0, false, 0, 0, 800, -200, 90},       {78, true, 900, 300, 700, -300, 50}, {78, false, 900, 300, 900, -300, 0},
        {78, false, 800, 100, 800, -100, 190}, {77, true, 900, 300, 800, -200, 90}, {78, false, 0, 0, 800, -200, 90},
    };
    for (auto& c : cases) {
        FontSpec v = s;
        if (c.len) v.extra = {{"OS/2", os2(c.len, c.typo, c.wa, c.wd)}};
        Bytes b = build_font(v);
        OtfVerticalMetrics m = otf_vertical_metrics(b.data(), b.size(), 0);
        EXPECT_EQ(m.ascent, c.asc) << c.len << c.typo << c.wa;
        EXPECT_EQ(m.descent, c.desc) << c.len << c.typo << c.wa;
        EXPECT_EQ(m.line_gap, c.gap) << c.len << c.typo << c.wa;
    }

    // Names: the first matching record; a record past the storage ends the scan.
    BeWriter name;
    name.u16(0).u16(2).u16(6 + 24).u16(3).u16(1).u16(0x409).u16(1).u16(4).u16(0);
    name.u16(3).u16(1).u16(0x409).u16(4).u16(2).u16(2).u8(0).u8('Q').u8(0).u8('Z');
    FontSpec n = s;
    n.extra = {{"name", name.b}};
    ASSERT_TRUE(open_face(&face, build_font(n)));
    OtfTable str;
    ASSERT_TRUE(otf_name_find(&face, 3, 1, 0x409, 4, &str));
    EXPECT_EQ(std::string((const char*)str.data, str.length), std::string("\0Z", 2));
    EXPECT_FALSE(otf_name_find(&face, 3, 1, 0x409, 5, &str));
    name.b[6 + 8] = 0x10;  // first record's length now runs past the storage
    n.extra = {{"name", name.b}};
    ASSERT_TRUE(open_face(&face, build_font(n)));
    EXPECT_FALSE(otf_name_find(&face, 3, 1, 0x409, 4, &str));
}

TEST(OtfFace, RealFontTablesAndNames) {
    Bytes b = read_file(DEJAVU_SANS);
    ASSERT_FALSE(b.empty()) << "fonts-dejavu-core is not installed";
    OtfFace face;
    ASSERT_TRUE(open_face(&face, b));
    EXPECT_EQ(face.units_per_em, 2048);
    EXPECT_EQ(face.outline_kind, (uint32_t)OTF_OUTLINE_GLYF);
    uint32_t a = otf_glyph_index(&face, 'A');
    EXPECT_NE(a, 0u);
    EXPECT_NE(otf_glyph_index(&face, 0x20AC), 0u);
    EXPECT_EQ(otf_glyph_index(&face, 0x10FFFD), 0u);
    uint16_t adv;
    ASSERT_TRUE(otf_glyph_advance(&face, a, &adv));
    EXPECT_GT(adv, 1000);
    OtfTable family;
    ASSERT_TRUE(otf_name_find(&face, 3, 1, 0x409, 1, &family));
    std::string ascii;
    for (uint32_t i = 1; i < family.length; i += 2) ascii += (char)family.data[i];
    EXPECT_EQ(ascii, "DejaVu Sans");
    std::vector<uint32_t> cps(70000);
    uint32_t n = otf_cmap_codepoints(&face.cmap, &face, cps.data(), (uint32_t)cps.size());
    EXPECT_GT(n, 3000u);
    for (uint32_t i = 1; i < n; i++) ASSERT_LT(cps[i - 1], cps[i]);
    for (uint32_t i = 0; i < n; i += 97) ASSERT_NE(otf_glyph_index(&face, cps[i]), 0u) << cps[i];
}
