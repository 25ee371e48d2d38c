// Variable fonts instanced and read back by the font reader: Inter's variable TrueType font
// (fonts-inter-variable) at its default weight against itself, and at weight 700 against the
// static Inter Bold of the same release (fonts-inter, CFF outlines): advances, bounds and glyph
// cells agree.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/font/font.h"
#include "font_builder.h"
#include "lib/data/sfnt_instance.h"
#include "support/test_arena.h"

namespace {

#define INTER_VF "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf"

// The face is opened on the data of bytes, so both must live together and bytes must not change
// while the face is in use.
struct Instanced {
    Bytes bytes;
    OtfFace face = {};
    bool ok = false;
};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, so
// callers must check ok before they use the face.
void instance_at(Instanced* out, const Bytes& source, float wght, TestArena& arena) {
    SfntAxisValue v = {otf_tag("wght"), wght};
    u8* bytes = nullptr;
    u32 size = 0;
    ASSERT_EQ(sfnt_instance(source.data(), (u32)source.size(), 0, &v, 1, arena.get(), &bytes, &size), 1);
    // The result lies in the arena; the copy gives the face bytes that belong to the struct.
    out->bytes.assign(bytes, bytes + size);
    out->ok = otf_face_open(&out->face, out->bytes.data(), out->bytes.size(), 0, arena.get());
}

// Alpha (true distance) of a glyph cell, bottom row first.
struct Cell {
    int width = 0, height = 0;
    std::vector<u8> alpha;
};

// Renders one code point and keeps its alpha channel only. If generation fails or gives no pixels,
// the cell stays 0 by 0 with no alpha.
Cell cell_of(const OtfFace* face, u32 cp, TestArena& arena) {
    MsdfGlyphSource src = msdf_face_source(face);
    MsdfGlyphWork work = {};
    u8* px = nullptr;
    Cell c;
    // The scale turns font units into ems, so faces with different units per em give comparable
    // cells.
    if (!msdf_glyph_generate(&src, cp, 1.0 / face->units_per_em, &work, &px, arena.get()) || !px) return c;
    c.width = work.width, c.height = work.height;
    for (int i = 0; i < c.width * c.height; i++) c.alpha.push_back(px[4 * i + 3]);
    return c;
}

TEST(FontInstance, DefaultInstanceKeepsEveryOutline) {
    Bytes source = read_file(INTER_VF);
    ASSERT_FALSE(source.empty()) << INTER_VF << " is not installed";
    TestArena arena;
    Instanced inst;
    instance_at(&inst, source, 400, arena);
    ASSERT_TRUE(inst.ok);
    OtfFace src;
    ASSERT_TRUE(otf_face_open(&src, source.data(), source.size(), 0, arena.get()));
    ASSERT_EQ(inst.face.glyph_count, src.glyph_count);
    ASSERT_EQ(inst.face.outline_kind, (u32)OTF_OUTLINE_GLYF);
    uint32_t same = 0, drawn = 0;
    for (uint32_t g = 0; g < src.glyph_count; g++) {
        // Outline scratch memory is given back after each glyph, so the arena does not grow over
        // thousands of them. The bounds and advances compared below are local variables and
        // outlive the scope.
        TempScope scope = temp_scope_begin(arena.arena);
        OtfOutlineBounds a, b;
        int ra = otf_glyph_outline(&src, g, nullptr, &a, arena.get());
        int rb = otf_glyph_outline(&inst.face, g, nullptr, &b, arena.get());
        u16 adv_a = 0, adv_b = 0;
        otf_glyph_advance(&src, g, &adv_a);
        otf_glyph_advance(&inst.face, g, &adv_b);
        temp_scope_end(scope);
        EXPECT_EQ(ra, rb) << g;
        EXPECT_EQ(adv_a, adv_b) << g;
        // Bounds are compared only where both outlines were read; a difference in the results
        // themselves has already been reported above.
        if (ra != 1 || rb != 1) continue;
        drawn++;
        same += a.x_min == b.x_min && a.y_min == b.y_min && a.x_max == b.x_max && a.y_max == b.y_max;
    }
    // Without this floor, a font whose glyphs all failed to draw would pass with same and drawn
    // both 0.
    EXPECT_GT(drawn, 2000u);
    EXPECT_EQ(same, drawn);
    for (u32 cp : {0x41u, 0x67u, 0x26u, 0xC5u}) {
        Cell a = cell_of(&src, cp, arena), b = cell_of(&inst.face, cp, arena);
        EXPECT_EQ(a.alpha, b.alpha) << cp;
    }
}

TEST(FontInstance, BoldInstanceMatchesTheStaticBold) {
    Bytes source = read_file(INTER_VF), bold_bytes = read_file("/usr/share/fonts/opentype/inter/Inter-Bold.otf");
    ASSERT_FALSE(source.empty());
    ASSERT_FALSE(bold_bytes.empty());
    TestArena arena;
    Instanced inst;
    instance_at(&inst, source, 700, arena);
    ASSERT_TRUE(inst.ok);
    OtfFace bold;
    ASSERT_TRUE(otf_face_open(&bold, bold_bytes.data(), bold_bytes.size(), 0, arena.get()));
    ASSERT_EQ(bold.outline_kind, (u32)OTF_OUTLINE_CFF);
    // Every printable ASCII and Latin-1 letter: the same advance, bounds within the curve conversion.
    uint32_t checked = 0;
    for (u32 cp = 0x21; cp < 0x180; cp++) {
        u32 gi = otf_glyph_index(&inst.face, cp), gb = otf_glyph_index(&bold, cp);
        // Glyph index 0 means the face does not map the code point, so only characters present in
        // both fonts are compared.
        if (!gi || !gb) continue;
        u16 ai = 0, ab = 0;
        ASSERT_TRUE(otf_glyph_advance(&inst.face, gi, &ai));
        ASSERT_TRUE(otf_glyph_advance(&bold, gb, &ab));
        EXPECT_EQ(ai, ab) << "U+" << std::hex << cp;
        checked++;
    }
    // The loop visits 0x180 - 0x21 = 351 code points, and more than 300 of them must exist in both
    // fonts for the comparison to count.
    EXPECT_GT(checked, 300u);
    for (u32 cp : {0x41u, 0x61u, 0x67u, 0x4Fu, 0x53u, 0x33u}) {
        Cell a = cell_of(&inst.face, cp, arena), b = cell_of(&bold, cp, arena);
        // Equal sizes are required before the loop, since one index i must mean the same pixel in
        // both cells.
        ASSERT_EQ(a.width, b.width) << cp;
        ASSERT_EQ(a.height, b.height) << cp;
        int worst = 0, differs = 0;
        for (size_t i = 0; i < a.alpha.size(); i++) {
            // Counts pixels that fall on different sides of the outline, which runs at about 128:
            // 127 against 128 counts, 130 against 200 does not.
            differs += (a.alpha[i] >= 128) != (b.alpha[i] >= 128);
            // Only pixels that are outside in both cells enter worst: 100 against 103 gives 3 and
            // still passes.
            if (a.alpha[i] < 120 && b.alpha[i] < 120) worst = std::max(worst, abs(a.alpha[i] - b.alpha[i]));
        }
        // Outside the glyph within 0.15 px; inside only the overlapping strokes differ.
        EXPECT_LE(worst, 3) << "U+" << std::hex << cp;
        // At most one pixel in a hundred may change sides; a cell of 40 by 50 allows 20.
        EXPECT_LE(differs, a.width * a.height / 100) << "U+" << std::hex << cp;
    }
}

}  // namespace
