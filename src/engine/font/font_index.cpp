// font_index.cpp: the checks a font index file passes before use (header, array bounds, kerning
// rows, page names) and the cell a resident glyph record lies in.
#include <math.h>
#include <string.h>

#include "engine/font/font_runtime.h"

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex_lower(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f');
}

// Advances over a run of decimal digits; the run's length.
u32 digits(const char* s, u32 len, u32* at) {
    u32 start = *at;
    while (*at < len && is_digit(s[*at])) (*at)++;
    return *at - start;
}

bool literal(const char* s, u32 len, u32* at, const char* lit) {
    u32 n = (u32)strlen(lit);
    if (*at + n > len || memcmp(s + *at, lit, n) != 0) return false;
    *at += n;
    return true;
}

}  // namespace

bool font_blob_array_ok(const u8* start, u64 size, const BlobPtr* field, u32 type_size, u32 typehash) {
    if (field->size == 0) return true;
    if (field->type_size != type_size || field->typehash != typehash || field->size % type_size != 0) return false;
    i64 at = (i64)((const u8*)field - start) + field->offset;
    return at >= 0 && (u64)at + field->size <= size;
}

// The characters and their NUL lie inside the file.
static bool blob_text_ok(const u8* start, u64 size, const StringBlob* field) {
    u32 len;
    const char* error;
    return blob_string_checked(start, size, field, &len, &error) != nullptr;
}

bool font_blob_string_ok(const u8* start, u64 size, const StringBlob* field) {
    return field->len < 64 && blob_text_ok(start, size, field);
}

bool font_page_name_ok(const char* s, u32 len) {
    if (len == 0) return true;
    u32 at = 0;
    if (!literal(s, len, &at, "font_") || digits(s, len, &at) == 0) return false;
    if (!literal(s, len, &at, ".p") || digits(s, len, &at) < 3) return false;
    if (!literal(s, len, &at, ".")) return false;
    for (u32 i = 0; i < 16; i++, at++)
        if (at >= len || !is_hex_lower(s[at])) return false;
    return literal(s, len, &at, ".qva") && at == len;
}

// The cache's index and a cooked one share the format and every test of what readers index
// with; they differ in the layout number (a cooked asset may carry none), in the page count (the
// cache fills 256 cells a page; a cooked font may pack its pages otherwise, or have none and only
// measure) and in the page names (the cache's own file pattern against asset paths).
static const char* index_check(const u8* bytes, u64 size, bool cache) {
    if (size < sizeof(UIFontBlobAsset)) return "index truncated";
    UIFontBlobAsset root;
    memcpy(&root, bytes, sizeof root);
    const UIFontBlobAsset* in_file = (const UIFontBlobAsset*)bytes;
    const BlobAssetHeader& h = root.header;
    if (h.magic != QV_BLOB_ASSET_MAGIC || h.version != QV_BLOB_ASSET_VERSION ||
        (cache && h.layout_hash != FONT_INDEX_LAYOUT) || h.asset_type_hash != blob_type_hash("UIFontBlobAsset") ||
        h.asset_size != size)
        return "index header";
    // Readers index the arrays as records in place: each must start at its record's alignment.
    struct {
        const BlobPtr* field;
        u32 type_size;
        u32 align;
        const char* type;
    } arrays[] = {
        {&in_file->glyphs, sizeof(MsdfGlyph), alignof(MsdfGlyph), "MsdfGlyph"},
        {&in_file->kern_row_offset, 4, alignof(u32), "u32"},
        {&in_file->kern_matrix, sizeof(MsdfKernMatrixEntry), alignof(MsdfKernMatrixEntry), "MsdfKernMatrixEntry"},
        {&in_file->kern_exceptions, sizeof(MsdfKernException), alignof(MsdfKernException), "MsdfKernException"},
        {&in_file->page_paths, sizeof(StringBlob), alignof(StringBlob), "StringBlob"},
    };
    for (auto& a : arrays) {
        if (!font_blob_array_ok(bytes, size, a.field, a.type_size, blob_type_hash(a.type))) return "index array bounds";
        uintptr_t at = (uintptr_t)a.field + (uintptr_t)(intptr_t)a.field->offset;
        if (a.field->size && (at & (a.align - 1))) return "index array alignment";
    }
    // Readers count a page as width x height x 4 bytes in 32 bits.
    f64 page_w = root.atlas.width, page_h = root.atlas.height;
    if (!(page_w >= 0 && page_h >= 0 && page_w * page_h * 4 <= (f64)UINT32_MAX)) return "atlas size";
    if (root.kern_row_offset.size / 4 != (u32)root.kern_class1_count + 1) return "kerning rows";
    u32 glyph_count = root.glyphs.size / sizeof(MsdfGlyph);
    u32 page_count = root.page_paths.size / 8;
    if (cache && (root.glyphs.size < sizeof(MsdfGlyph) || page_count != (glyph_count + 255) / 256)) return "page count";
    // What readers index with: row offsets ascending inside the matrix, matrix classes and the
    // glyphs' classes below the class counts, exceptions naming glyph records.
    const u8* rows = (const u8*)blob_rel_resolve(&in_file->kern_row_offset);
    u32 matrix_count = root.kern_matrix.size / sizeof(MsdfKernMatrixEntry);
    for (u32 i = 0; i <= root.kern_class1_count; i++) {
        u32 r, prev = 0;
        memcpy(&r, rows + 4 * i, 4);
        if (i) memcpy(&prev, rows + 4 * (i - 1), 4);
        if (r > matrix_count || r < prev) return "kerning rows";
    }
    const u8* matrix = (const u8*)blob_rel_resolve(&in_file->kern_matrix);
    for (u32 i = 0; i < matrix_count; i++) {
        MsdfKernMatrixEntry e;
        memcpy(&e, matrix + i * sizeof e, sizeof e);
        if (e.class2 >= root.kern_class2_count) return "kerning rows";
    }
    const u8* glyphs = (const u8*)blob_rel_resolve(&in_file->glyphs);
    for (u32 i = 0; i < glyph_count; i++) {
        MsdfGlyph g;
        memcpy(&g, glyphs + (u64)i * sizeof g, sizeof g);
        if ((g.kern_class1 && g.kern_class1 >= root.kern_class1_count) ||
            (g.kern_class2 && g.kern_class2 >= root.kern_class2_count))
            return "kerning rows";
        // A font without page names still has its one page record.
        if (!cache && g.resident && g.page >= (page_count ? page_count : 1)) return "page count";
    }
    const u8* exceptions = (const u8*)blob_rel_resolve(&in_file->kern_exceptions);
    for (u32 i = 0; i < root.kern_exceptions.size / sizeof(MsdfKernException); i++) {
        MsdfKernException e;
        memcpy(&e, exceptions + (u64)i * sizeof e, sizeof e);
        if (e.left >= glyph_count || e.right >= glyph_count) return "kerning rows";
    }
    const StringBlob* names = (const StringBlob*)blob_rel_resolve(&in_file->page_paths);
    for (u32 i = 0; i < page_count; i++) {
        bool ok = cache ? font_blob_string_ok(bytes, size, &names[i]) &&
                              font_page_name_ok(blob_string_text(&names[i]), names[i].len)
                        : blob_text_ok(bytes, size, &names[i]);
        if (!ok) return "page name";
    }
    return nullptr;
}

const char* font_index_check(const u8* bytes, u64 size) {
    return index_check(bytes, size, true);
}

const char* font_cooked_index_check(const u8* bytes, u64 size) {
    return index_check(bytes, size, false);
}

u32 font_glyph_cell_of(const MsdfGlyph* g, u32 page_count) {
    if (g->page >= page_count) return FONT_NO_CELL;
    if (!(g->px_left >= 0) || !(g->px_bottom >= 0) || !(g->px_right <= 1024) || !(g->px_top <= 1024))
        return FONT_NO_CELL;
    f32 col = floorf(g->px_left / 64), row = floorf(g->px_bottom / 64);
    if (col >= 16 || row >= 16) return FONT_NO_CELL;
    if (!((col + 1) * 64 >= g->px_right - 0.5f && (row + 1) * 64 >= g->px_top - 0.5f)) return FONT_NO_CELL;
    return g->page * FONT_CELLS_PER_PAGE + (15 - (u32)row) * 16 + (u32)col;
}
