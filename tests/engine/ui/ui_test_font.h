// A monospaced font index in memory for text geometry tests: every printable ASCII code point and
// the missing-glyph box advance half an em, no kerning, so at size 10 each code point is 5 points
// wide and widths are easy to read.
#pragma once

#include <string.h>

#include "engine/font/font.h"
#include "engine/font/font_runtime.h"
#include "engine/ui/ui_font.h"
#include "engine/ui/ui_gpu_recorder.h"
#include "engine/ui/ui_system.h"

struct TestMonoFont {
    UIFontBlobAsset root;
    MsdfGlyph glyphs[96];  // 0x20..0x7E and the missing-glyph box
    StringBlob pages[1];
};

template <typename T>
inline void test_font_point(BlobPtr* p, T* array, u32 count) {
    p->offset = (i32)((u8*)array - (u8*)p);
    p->size = (u32)sizeof(T) * count;
    p->type_size = sizeof(T);
}

inline void test_mono_font(TestMonoFont* f) {
    memset(f, 0, sizeof *f);
    f->root.metrics = {1, 1.2f, 0.8f, -0.2f, 0, 0};
    for (u32 i = 0; i < 95; i++) {
        f->glyphs[i].codepoint = 0x20 + i;
        f->glyphs[i].advance = 0.5f;
    }
    f->glyphs[95].codepoint = MSDF_MISSING_GLYPH;
    f->glyphs[95].advance = 0.5f;
    test_font_point(&f->root.glyphs, f->glyphs, 96);
    test_font_point(&f->root.page_paths, f->pages, 1);
    f->root.atlas.width = f->root.atlas.height = 1024;
}

// A UI drawing into a target of the GPU recorder (400 x 300 unless given), without font cache files.
inline UISystem* test_recorded_ui(GpuRecorder* gpu, f32 width = 400, f32 height = 300) {
    UIInitDesc d = {};
    d.render_target = GpuRecorder::handle(3);
    d.font_cache_dir = "";
    gpu->target_width = width;
    gpu->target_height = height;
    return ui_create(&d, nullptr);
}

// A cooked 4 x 4 glyph page in memory, its pixels all 0x80, for fonts added from blobs.
struct TestFontPage {
    UIFontPageBlobAsset root;
    u8 pixels[4 * 4 * 4];
};

inline void test_font_page(TestFontPage* p) {
    memset(p, 0, sizeof *p);
    BlobAssetHeader& h = p->root.header;
    h.magic = QV_BLOB_ASSET_MAGIC;
    h.version = QV_BLOB_ASSET_VERSION;
    h.asset_type_hash = blob_type_hash("UIFontPageBlobAsset");
    h.asset_size = sizeof *p;
    p->root.width = p->root.height = 4;
    test_font_point(&p->root.pixels, p->pixels, sizeof p->pixels);
    p->root.pixels.typehash = blob_type_hash("u8");
    memset(p->pixels, 0x80, sizeof p->pixels);
}
