// os_font.h: installed fonts as bytes. The engine parses font files itself; what it needs of the
// system is the whole file of a font chosen by family, weight, style and width, the system's UI
// font, a monospaced default, and, for a character the fonts at hand lack, an installed font that
// has it. Lookups go through fontconfig, which honours FONTCONFIG_FILE; the "system UI font" is
// fontconfig's "system-ui", else "sans-serif", and the monospaced default is "monospace".
// An OsFont is one page-allocator block: the record, then a private copy of the whole file (a
// collection file whole, with the chosen face's index), and a content hash (wyhash of the bytes
// seeded with the face index) by which callers recognise a font they already hold.
// Callers: the UI's font families and fallback faces; the font runtime (source kind, bytes, free).
// Threads: any thread; calls share nothing but fontconfig's own configuration, which is loaded
// again when FONTCONFIG_FILE names another file than it was loaded from (between lookups only).
// Never: keeps a file open after a call; returns a font other than the family asked for (a
// substituted family is "not installed"); hands on a file the engine cannot read (fontconfig's
// Type 1, WOFF and WOFF2 fonts are passed over for the next match); produces the outline kind,
// whose queries assert here.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

struct OtfOutlineSink;

#define OS_FONT_SOURCE_BYTES 0u

struct OsFontDesc {
    const char* family;  // UTF-8 family name, or null
    u16 weight;          // CSS 100..900; 0: `bold` decides
    i32 italic;
    u8 stretch;  // 1..9 (ultra-condensed .. ultra-expanded); 0 is normal (5)
    i32 bold;    // used only when weight is 0 (700, else 400)
    i32 mono;    // used only without a family: the monospaced default
};

struct OsFont {
    u32 source_kind;  // OS_FONT_SOURCE_BYTES
    const u8* data;
    u32 size;
    u32 face_index;  // inside a collection file, 0 for a single face; named-instance bits masked off
    u64 hash;
    u64 alloc_size;
};

// Null (with an ERROR line, tag "os") when the file cannot be read; null without a message when
// the family is not installed. The allocator is accepted and unused here.
OsFont* os_font_open_system(const OsFontDesc* desc, Allocator* allocator);
// An installed font that maps the code point, preferring desc's family and style; null for a
// surrogate, a value past U+10FFFF or when no font has it.
OsFont* os_font_fallback(const OsFontDesc* desc, u32 code_point, Allocator* allocator);
void os_font_free(OsFont* font);
u32 os_font_source(const OsFont* font);
// The bytes of a font of the bytes kind (outputs may be null); null for any other kind.
const u8* os_font_bytes(const OsFont* font, i32* out_size, i32* out_face_index);
u64 os_font_hash(const OsFont* font);
// A record with room for `size` bytes of font data after it; null when memory is refused.
OsFont* os_font_alloc(u32 size);

// Queries of fonts delivered as outlines. No such font exists here: each asserts.
u32 os_font_cmap_table(OsFont* font, u32* out, u32 capacity);
i32 os_font_metrics(OsFont* font, u32* units_per_em, i32* ascent, i32* descent, i32* line_gap);
u32 os_font_glyph_index(OsFont* font, u32 code_point);
u32 os_font_glyph_advance(OsFont* font, u32 glyph);
i32 os_font_glyph_outline(OsFont* font, u32 glyph, const OtfOutlineSink* sink);
i32 os_font_kern(OsFont* font, u32 left, u32 right);
const void* os_font_kern_tables(OsFont* font, u32* out_size);
