// Fuzz entry for font files as the font runtime reads them from downloads and game builds: each
// of the first two faces is checked and opened, its code points collected, its glyphs looked up,
// its kerning built for those glyphs as the runtime builds it, and a few glyphs outlined and
// turned into distance fields. Whatever the bytes, nothing is read outside the font; a glyph's
// recorded outline is whole contours of line, quadratic and cubic edges; a distance field fits
// the 64-pixel cell the runtime copies it into; and the kerning tables hold only what the font
// index's readers may index with: ascending rows inside the matrix, classes below the class
// counts, exceptions naming glyph records, in ascending order.
// The test font_face_fuzz_test.cpp drives it with a fixed-seed mutation loop; linked alone with
// -fsanitize=fuzzer it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "engine/font/font.h"
#include "engine/font/font_runtime.h"
#include "lib/memory.h"

static void font_fuzz_check(bool ok) {
    if (!ok) abort();
}

// Code points the entry asks for: at most this many of the face's, and the missing glyph.
static const u32 FONT_FUZZ_CODEPOINTS = 96;

static void font_fuzz_kerning(const OtfKernTables& k, u32 slots) {
    font_fuzz_check(k.row_offset && k.left_class && k.right_class);
    for (u32 i = 0; i <= k.class1_count; i++)
        font_fuzz_check(k.row_offset[i] <= k.matrix_count && (i == 0 || k.row_offset[i] >= k.row_offset[i - 1]));
    for (u32 i = 0; i < k.matrix_count; i++) font_fuzz_check(k.matrix[i].class2 < k.class2_count);
    for (u32 i = 0; i < slots; i++) {
        font_fuzz_check(!k.left_class[i] || k.left_class[i] < k.class1_count);
        font_fuzz_check(!k.right_class[i] || k.right_class[i] < k.class2_count);
    }
    for (u32 i = 0; i < k.exception_count; i++) {
        const MsdfKernException& e = k.exceptions[i];
        font_fuzz_check(e.left < slots && e.right < slots);
        if (i) {
            const MsdfKernException& p = k.exceptions[i - 1];
            font_fuzz_check(p.left < e.left || (p.left == e.left && p.right < e.right));
        }
    }
}

static void font_fuzz_shape(const MsdfShape& shape) {
    for (u32 c = 0; c < shape.contour_count; c++) {
        const MsdfContour& contour = shape.contours[c];
        font_fuzz_check(contour.count <= contour.cap);
        for (u32 e = 0; e < contour.count; e++)
            font_fuzz_check(contour.edges[e].kind >= 1 && contour.edges[e].kind <= 3);
    }
}

static void font_fuzz_face(const u8* bytes, u64 size, u32 face_index, Allocator* scratch) {
    u32 directory = 0;
    if (!otf_face_check(bytes, size, face_index, &directory)) return;
    OtfFace face = {};
    if (!otf_face_open(&face, bytes, size, face_index, scratch)) return;
    u32 cps[FONT_FUZZ_CODEPOINTS + 1];
    u32 n = otf_cmap_codepoints(&face.cmap, &face, cps, FONT_FUZZ_CODEPOINTS);
    font_fuzz_check(n <= FONT_FUZZ_CODEPOINTS);
    for (u32 i = 1; i < n; i++) font_fuzz_check(cps[i - 1] < cps[i]);
    cps[n++] = MSDF_MISSING_GLYPH;
    u32 ids[FONT_FUZZ_CODEPOINTS + 1];
    for (u32 i = 0; i < n; i++) {
        ids[i] = cps[i] == MSDF_MISSING_GLYPH ? 0 : otf_glyph_index(&face, cps[i]);
        font_fuzz_check(ids[i] <= 0xFFFF);
        u16 advance;
        otf_glyph_advance(&face, ids[i], &advance);
    }
    // Code points of every plane through every cmap subtable the face keeps.
    for (u32 cp : {0x20u, 0x41u, 0x56u, 0x61u, 0xE9u, 0xFFFFu, 0x4E00u, 0x1F600u, 0x10FFFFu})
        font_fuzz_check(otf_glyph_index(&face, cp) <= 0xFFFF);
    otf_vertical_metrics(bytes, size, directory);

    // Kerning in an arena of its own, as the runtime builds it.
    static Arena* kern_arena = ARENA_CREATE(QV_MB(768), QV_MB(1));
    arena_reset(kern_arena);
    Allocator kern_alloc;
    arena_allocator(&kern_alloc, kern_arena);
    font_fuzz_kerning(otf_kern_build(bytes, size, directory, ids, n, &kern_alloc), n);

    if (!face.cmap_ok || face.outline_kind == OTF_OUTLINE_NONE) return;
    for (u32 i = 0; i < n && i < 6; i++) {
        MsdfShape shape = {};
        if (msdf_glyph_load_shape(&face, (i32)ids[i], &shape, scratch)) font_fuzz_shape(shape);
    }
    MsdfGlyphSource source = msdf_face_source(&face);
    f64 unit_scale = face.units_per_em ? 1.0 / face.units_per_em : 1.0;
    for (u32 i = 0; i < n && i < 2; i++) {
        MsdfGlyphWork work = {};
        u8* pixels = nullptr;
        i32 ok = msdf_glyph_generate(&source, cps[i], unit_scale, &work, &pixels, scratch);
        if (ok && pixels)
            font_fuzz_check(work.width >= 0 && work.width <= (i32)FONT_CELL_PX && work.height >= 0 &&
                            work.height <= (i32)FONT_CELL_PX);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (4u << 20)) return 0;
    static Arena* arena = ARENA_CREATE(QV_MB(512), QV_MB(1));
    arena_reset(arena);
    Allocator scratch;
    arena_allocator(&scratch, arena);
    // Owned and exactly sized, so that a read past the end is a sanitizer report.
    u8* bytes = (u8*)malloc(size ? size : 1);
    memcpy(bytes, data, size);
    u32 faces = otf_face_count(bytes, size);
    for (u32 f = 0; f < faces && f < 2; f++) font_fuzz_face(bytes, size, f, &scratch);
    free(bytes);
    return 0;
}
