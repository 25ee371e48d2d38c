// Drives the font face fuzz entry (font_face_fuzz.cpp) with a fixed-seed mutation loop over built
// faces: TrueType outlines (simple and composite glyphs) with GPOS pair and class kerning and a
// legacy 'kern' table, a collection of two of them, its glyphs under cmap formats 2, 6, 10, 12 and 13, a small CFF face
// with subroutines, and faces around the name-keyed, CID-keyed and CFF2 tables that use every feature of the
// interpreter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cff_builder.h"
#include "font_builder.h"
#include "kern_builder.h"
#include "lib/data/fuzz_mutate.h"
#include "support/test_arena.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

Bytes font_fuzz_glyf_face() {
    FontSpec s;
    Bytes square = simple_glyph({{{0, 0, true}, {0, 600, true}, {500, 600, true}, {500, 0, true}}});
    Bytes bowl =
        simple_glyph({{{0, 0, true}, {250, 700, false}, {500, 0, true}}, {{100, 100, true}, {400, 100, true}}});
    BeWriter both;
    both.bytes(composite_header());
    component(both, 0x0002 | 0x0020, 1, 0, 0, {});
    component(both, 0x0002 | 0x0008, 2, 50, 20, {0x2000});
    s.glyphs = {Bytes(), square, bowl, both.b};
    s.cmap = cmap_table({{{3, 1}, cmap_format4({{65, 67, -64, {}}})}});
    Bytes gpos = gpos_table({{"kern", {0, 1}}},
                            {{2, {pair_pos1({{1, {{2, -30}, {3, 12}}}})}},
                             {2, {pair_pos2(1, 3, {{1, 1}, {3, 2}}, {{2, 1}}, 3, 2, {{1, 1, -40}, {2, 1, 25}})}}});
    s.extra = {{"GPOS", gpos}, {"kern", legacy_kern({{1, 3, -20}, {2, 2, 5}})}};
    return build_font(s);
}

// The glyf face's glyphs under other cmap subtable formats: 6 and 12, or 2, 10 and 13.
Bytes font_fuzz_cmap_face(bool second) {
    BeWriter f6, f2, f10;
    f6.u16(6).u16(16).u16(0).u16(65).u16(3).u16(1).u16(2).u16(3);
    f2.u16(2).u16(0).u16(0).zeros(512).u16(65).u16(3).i16(0).u16(2).u16(1).u16(2).u16(3);
    f2.b[2] = (uint8_t)(f2.b.size() >> 8), f2.b[3] = (uint8_t)f2.b.size();
    f10.u16(10).u16(0).u32(26).u32(0).u32(0x1F600).u32(3).u16(3).u16(2).u16(1);
    FontSpec s;
    s.glyphs = {Bytes(), simple_glyph({{{0, 0, true}, {0, 600, true}, {500, 0, true}}}),
                simple_glyph({{{0, 0, true}, {250, 700, false}, {500, 0, true}}})};
    if (second)
        s.cmap = cmap_table({{{3, 1}, f2.b}, {{0, 4}, f10.b}, {{0, 6}, cmap_groups(13, {{0x4E00, 0x4E10, 2}})}});
    else
        s.cmap = cmap_table({{{0, 3}, f6.b}, {{3, 10}, cmap_groups(12, {{0x4E00, 0x4E02, 1}, {0x10000, 0x10001, 2}})}});
    return build_font(s);
}

Bytes font_fuzz_cff_face() {
    CffSpec s;
    Bytes box = Cs().ns({0, 0}).op(T2_RMOVETO).ns({0, 600, 500, 0, 0, -600}).op(T2_RLINETO).op(T2_ENDCHAR).b;
    Bytes curve = Cs().ns({10, 10})
                      .op(T2_RMOVETO)
                      .ns({0, 100, 200, 100, 200, 0})
                      .op(T2_RRCURVETO)
                      .n(-107)
                      .op(T2_CALLSUBR)
                      .op(T2_ENDCHAR)
                      .b;
    s.charstrings = {Cs().op(T2_ENDCHAR).b, box, curve};
    s.local_subrs = {Cs().ns({-200, -50}).op(T2_RLINETO).op(T2_RETURN).b};
    return cff_font("CFF ", build_cff(s), 3);
}

}  // namespace

TEST(FontFaceFuzz, seeded_mutations_of_built_faces) {
    const Bytes glyf = font_fuzz_glyf_face();
    const Bytes faces[] = {glyf,
                           build_collection(glyf, 2),
                           font_fuzz_cmap_face(false),
                           font_fuzz_cmap_face(true),
                           font_fuzz_cff_face(),
                           cff_font("CFF ", feature_cff(), 4),
                           cff_font("CFF ", feature_cid(), 4),
                           cff_font("CFF2", feature_cff2(), 3, 1000, {{"fvar", fvar_table(1)}})};
    const char alphabet[] = {0, 1, 2, 3, 0x0e, 0x15, 0x20, 0x41, 0x7f, (char)0x80, (char)0xfe, (char)0xff};
    Pcg32 g;
    pcg32_seed(&g, 0xf0e7f00du, 5);
    for (const Bytes& face : faces) {
        // Every seed opens with outlines and mapped code points, so that the loop reaches the glyph and
        // kerning paths.
        TestArena arena;
        OtfFace opened = {};
        ASSERT_TRUE(otf_face_open(&opened, face.data(), face.size(), 0, arena.get()));
        ASSERT_NE(opened.outline_kind, (u32)OTF_OUTLINE_NONE);
        u32 codepoints[4];
        ASSERT_GT(otf_cmap_codepoints(&opened.cmap, &opened, codepoints, 4), 0u);
        const std::string seed((const char*)face.data(), face.size());
        std::string body = seed;
        for (u32 i = 0; i < 500; i++) {
            LLVMFuzzerTestOneInput((const uint8_t*)body.data(), body.size());
            if (pcg32_range_u32(&g, 0, 32) == 0) body = seed;
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet, 8192);
        }
    }
}
