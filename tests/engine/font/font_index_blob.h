// Font index files as the blob builder lays them out, for the tests of their checkers and of the
// UI's cooked fonts: glyph records from U+0020 on, the kerning arrays and the page names a case
// asks for, and the header of an index file.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "engine/font/font_runtime.h"

struct FontIndexBlobSpec {
    u32 glyphs = 1;
    u32 class1 = 0, class2 = 0;
    std::vector<u32> rows = {0};
    std::vector<MsdfKernMatrixEntry> matrix;
    std::vector<MsdfKernException> exceptions;
    std::vector<std::string> names = {""};
    u16 glyph_class1 = 0;
    u16 glyph_class2 = 0;
    u32 matrix_type_size = sizeof(MsdfKernMatrixEntry);
    u32 layout = FONT_INDEX_LAYOUT;
    u32 resident_pages = 0;  // the first glyphs resident, glyph i on page i
};

inline std::vector<u8> font_index_blob_build(const FontIndexBlobSpec& s) {
    BlobBuilder b;
    blob_builder_begin(&b);
    UIFontBlobAsset* root = (UIFontBlobAsset*)blob_builder_alloc(&b, sizeof(UIFontBlobAsset), 8);
    root->atlas = {12, 0, 32, 1024, 1024};
    root->metrics = {1, 1.2f, 0.8f, -0.2f, 0, 0};
    root->kern_scale = 0.001f;
    MsdfGlyph* g =
        (MsdfGlyph*)blob_builder_alloc_array(&b, &root->glyphs, 52, 4, blob_type_hash("MsdfGlyph"), s.glyphs);
    for (u32 i = 0; i < s.glyphs; i++) {
        g[i].codepoint = 32 + i;
        g[i].advance = 0.5f;
        g[i].kern_class1 = s.glyph_class1;
        g[i].kern_class2 = s.glyph_class2;
        if (i < s.resident_pages) g[i].resident = 1, g[i].page = i;
    }
    root->kern_class1_count = (u16)s.class1;
    root->kern_class2_count = (u16)s.class2;
    u32* rows =
        (u32*)blob_builder_alloc_array(&b, &root->kern_row_offset, 4, 4, blob_type_hash("u32"), (u32)s.rows.size());
    memcpy(rows, s.rows.data(), 4 * s.rows.size());
    void* m = blob_builder_alloc_array(&b, &root->kern_matrix, s.matrix_type_size, 2,
                                       blob_type_hash("MsdfKernMatrixEntry"), (u32)s.matrix.size());
    if (!s.matrix.empty()) memcpy(m, s.matrix.data(), 4 * s.matrix.size());
    void* x = blob_builder_alloc_array(&b, &root->kern_exceptions, 12, 4, blob_type_hash("MsdfKernException"),
                                       (u32)s.exceptions.size());
    if (!s.exceptions.empty()) memcpy(x, s.exceptions.data(), 12 * s.exceptions.size());
    StringBlob* names = (StringBlob*)blob_builder_alloc_array(&b, &root->page_paths, 8, 4, blob_type_hash("StringBlob"),
                                                              (u32)s.names.size());
    for (size_t i = 0; i < s.names.size(); i++)
        blob_builder_string(&b, &names[i], s.names[i].data(), (u32)s.names[i].size());
    blob_write_header(&root->header, &b, "UIFontBlobAsset");
    root->header.layout_hash = s.layout;
    std::vector<u8> out(b.size);
    blob_builder_finish_into(&b, out.data());
    blob_builder_end(&b);
    return out;
}
