// os_font_linux.cpp: installed fonts through fontconfig: matching a request to a font file, the
// fallback font for a code point, and the font's bytes read whole into one page block.
#include <fontconfig/fontconfig.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "lib/checksum.h"
#include "os/os_assert.h"
#include "os/os_file.h"
#include "os/os_font.h"
#include "os/os_log.h"
#include "os/os_memory.h"

namespace {

// Width classes 1..9 as fontconfig widths.
const int k_widths[10] = {FC_WIDTH_NORMAL,        FC_WIDTH_ULTRACONDENSED, FC_WIDTH_EXTRACONDENSED, FC_WIDTH_CONDENSED,
                          FC_WIDTH_SEMICONDENSED, FC_WIDTH_NORMAL,         FC_WIDTH_SEMIEXPANDED,   FC_WIDTH_EXPANDED,
                          FC_WIDTH_EXTRAEXPANDED, FC_WIDTH_ULTRAEXPANDED};

// The FONTCONFIG_FILE the current configuration was loaded under.
char g_loaded_file[1024];
bool g_loaded;

FcConfig* config() {
    // FcInit loads the configuration once and reads FONTCONFIG_FILE only then: when the variable
    // has changed since, the configuration is loaded again so lookups follow the file named now.
    const char* file = getenv("FONTCONFIG_FILE");
    if (!file) file = "";
    bool changed = g_loaded && strcmp(file, g_loaded_file) != 0;
    if (!(changed ? FcInitReinitialize() : FcInit())) return nullptr;
    g_loaded = true;
    strncpy(g_loaded_file, file, sizeof g_loaded_file - 1);
    return FcConfigGetCurrent();
}

// The request as a pattern: family (or the named default), weight, slant and width.
FcPattern* request_pattern(const OsFontDesc* desc, bool* check_family) {
    FcPattern* p = FcPatternCreate();
    *check_family = false;
    OsFontDesc none = {};
    if (!desc) desc = &none;
    if (desc->family) {
        FcPatternAddString(p, FC_FAMILY, (const FcChar8*)desc->family);
        *check_family = true;
    } else if (desc->mono) {
        FcPatternAddString(p, FC_FAMILY, (const FcChar8*)"monospace");
    } else {
        FcPatternAddString(p, FC_FAMILY, (const FcChar8*)"system-ui");
        FcPatternAddString(p, FC_FAMILY, (const FcChar8*)"sans-serif");
    }
    // The system UI font keeps its own weight unless one is asked for.
    bool system_font = !desc->family && !desc->mono;
    u32 weight = desc->weight ? desc->weight : desc->bold ? 700 : system_font ? 0 : 400;
    if (weight) FcPatternAddInteger(p, FC_WEIGHT, FcWeightFromOpenType((int)weight));
    FcPatternAddInteger(p, FC_SLANT, desc->italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddInteger(p, FC_WIDTH, k_widths[desc->stretch <= 9 ? desc->stretch : 0]);
    FcPatternAddBool(p, FC_SCALABLE, FcTrue);
    return p;
}

bool family_matches(FcPattern* font, const char* family) {
    FcChar8* name = nullptr;
    for (int i = 0; FcPatternGetString(font, FC_FAMILY, i, &name) == FcResultMatch; i++)
        if (strcasecmp((const char*)name, family) == 0) return true;
    return false;
}

// The engine reads sfnt files only: TrueType and OpenType outlines and collections of them.
// Fontconfig also lists Type 1, WOFF and WOFF2 files as scalable fonts (web fonts in a user's font
// folder among them); their first four bytes tell them apart.
bool sfnt_file(const char* path) {
    u8 m[4] = {};
    if (os_read_file_range(path, 0, 4, m) != 4) return false;
    u32 tag = (u32)m[0] << 24 | (u32)m[1] << 16 | (u32)m[2] << 8 | m[3];
    return tag == 0x00010000u || tag == 0x74727565u || tag == 0x4F54544Fu || tag == 0x74746366u;  // true OTTO ttcf
}

const char* font_file(FcPattern* font) {
    FcChar8* file = nullptr;
    return FcPatternGetString(font, FC_FILE, 0, &file) == FcResultMatch ? (const char*)file : nullptr;
}

// The matched font's file read whole into an OsFont.
OsFont* read_font(FcPattern* font) {
    int index = 0;
    const char* path = font_file(font);
    if (!path) return nullptr;
    FcPatternGetInteger(font, FC_INDEX, 0, &index);
    u64 size = os_file_size(path);
    if (size <= 16 || size > 0xFFFFFFF0ull) {
        QV_LOG_ERROR("os", "os_font: cannot read % (% bytes)", path, size);
        return nullptr;
    }
    OsFont* f = os_font_alloc((u32)size);
    if (!f) {
        QV_LOG_ERROR("os", "os_font: no memory for % bytes of %", size, path);
        return nullptr;
    }
    if (os_read_file_range(path, 0, (u32)size, (void*)f->data) != (u32)size) {
        QV_LOG_ERROR("os", "os_font: cannot read % (% bytes)", path, size);
        os_font_free(f);
        return nullptr;
    }
    // The high 16 bits of a fontconfig index name a variable font's named instance, not a face.
    f->face_index = (u32)index & 0xFFFFu;
    f->hash = wyhash(f->data, f->size, f->face_index, wyhash_default_secret);
    return f;
}

OsFont* match_and_read(FcPattern* request, bool check_family, const char* family) {
    FcConfig* cfg = config();
    if (!cfg) return nullptr;
    FcConfigSubstitute(cfg, request, FcMatchPattern);
    FcDefaultSubstitute(request);
    FcResult result = FcResultNoMatch;
    // The best match among the files the engine can read: fonts in order of preference, the first
    // sfnt file decides (a substituted family is still "not installed").
    FcFontSet* set = FcFontSort(cfg, request, FcFalse, nullptr, &result);
    OsFont* out = nullptr;
    for (int i = 0; set && i < set->nfont; i++) {
        const char* path = font_file(set->fonts[i]);
        if (!path || !sfnt_file(path)) continue;
        FcPattern* font = FcFontRenderPrepare(cfg, request, set->fonts[i]);
        if (font && (!check_family || family_matches(font, family))) out = read_font(font);
        if (font) FcPatternDestroy(font);
        break;
    }
    if (set) FcFontSetDestroy(set);
    return out;
}

[[noreturn]] void outlines_only(const char* op) {
    QV_PANIC("%: OUTLINES-only API; this platform always reports OS_FONT_SOURCE_BYTES (fontconfig font files)", op);
}

}  // namespace

OsFont* os_font_alloc(u32 size) {
    u64 total = sizeof(OsFont) + (u64)size;
    void* block = os_reserve(total);
    if (!block) return nullptr;
    if (!os_commit(block, total)) {
        os_free(block, total);
        return nullptr;
    }
    OsFont* f = (OsFont*)block;
    f->source_kind = OS_FONT_SOURCE_BYTES;
    f->data = (const u8*)(f + 1);
    f->size = size;
    f->alloc_size = total;
    return f;
}

OsFont* os_font_open_system(const OsFontDesc* desc, Allocator*) {
    bool check = false;
    FcPattern* p = request_pattern(desc, &check);
    OsFont* f = match_and_read(p, check, desc ? desc->family : nullptr);
    FcPatternDestroy(p);
    return f;
}

OsFont* os_font_fallback(const OsFontDesc* desc, u32 code_point, Allocator*) {
    if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) return nullptr;
    FcConfig* cfg = config();
    if (!cfg) return nullptr;
    bool check = false;
    FcPattern* p = request_pattern(desc, &check);
    FcCharSet* want = FcCharSetCreate();
    FcCharSetAddChar(want, code_point);
    FcPatternAddCharSet(p, FC_CHARSET, want);
    FcConfigSubstitute(cfg, p, FcMatchPattern);
    FcDefaultSubstitute(p);
    FcResult result = FcResultNoMatch;
    // Fonts in order of preference; the first that really maps the code point wins.
    FcFontSet* set = FcFontSort(cfg, p, FcFalse, nullptr, &result);
    OsFont* out = nullptr;
    for (int i = 0; set && i < set->nfont && !out; i++) {
        FcCharSet* cs = nullptr;
        if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &cs) != FcResultMatch ||
            !FcCharSetHasChar(cs, code_point))
            continue;
        const char* path = font_file(set->fonts[i]);
        if (!path || !sfnt_file(path)) continue;
        FcPattern* font = FcFontRenderPrepare(cfg, p, set->fonts[i]);
        if (font) {
            out = read_font(font);
            FcPatternDestroy(font);
        }
    }
    if (set) FcFontSetDestroy(set);
    FcCharSetDestroy(want);
    FcPatternDestroy(p);
    return out;
}

void os_font_free(OsFont* font) {
    if (font) os_free(font, font->alloc_size);
}

u32 os_font_source(const OsFont* font) {
    return font->source_kind;
}

const u8* os_font_bytes(const OsFont* font, i32* out_size, i32* out_face_index) {
    if (font->source_kind != OS_FONT_SOURCE_BYTES) return nullptr;
    if (out_size) *out_size = (i32)font->size;
    if (out_face_index) *out_face_index = (i32)font->face_index;
    return font->data;
}

u64 os_font_hash(const OsFont* font) {
    return font->hash;
}

u32 os_font_cmap_table(OsFont*, u32*, u32) {
    outlines_only("os_font_cmap_table");
}
i32 os_font_metrics(OsFont*, u32*, i32*, i32*, i32*) {
    outlines_only("os_font_metrics");
}
u32 os_font_glyph_index(OsFont*, u32) {
    outlines_only("os_font_glyph_index");
}
u32 os_font_glyph_advance(OsFont*, u32) {
    outlines_only("os_font_glyph_advance");
}
i32 os_font_glyph_outline(OsFont*, u32, const OtfOutlineSink*) {
    outlines_only("os_font_glyph_outline");
}
i32 os_font_kern(OsFont*, u32, u32) {
    outlines_only("os_font_kern");
}
const void* os_font_kern_tables(OsFont*, u32* out_size) {
    if (out_size) *out_size = 0;
    outlines_only("os_font_kern_tables");
}
