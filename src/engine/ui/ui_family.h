// ui_family.h: font families and styles: cooked families (a family asset listing up to 16 styles,
// each a cooked font index) and OS-backed families (a system family name or the system UI font,
// whose styles open on demand as run-time fonts, shared by content identity), the family and
// style stacks, and the fallback walk for code points a style's font lacks: further system names,
// explicit fallback families, the platform's own fallback face, then the default family.
// Callers: the font resolver and the run measurer (ui_font.h), applications and widgets.
// Threads: the lane that owns the UI; system-font calls block it for their duration.
// Never: keeps more than 16 styles per family or 8 fallbacks per style; opens the same system
// face twice (equal identities share one font slot).
#pragma once

#include "engine/ui/ui_font.h"
#include "lib/blob_asset.h"
#include "lib/string_builder.h"
#include "os/os_font.h"

#define UI_FAMILY_STYLES 16u
#define UI_STYLE_FALLBACKS 8u
#define UI_FAMILY_NAMES 8u
#define UI_FONT_STACK 8u

struct UIFallbackFont {
    u64 font;
    u8 candidate;
};

struct UIFontStyle {
    u16 weight;  // 0 counts as 400
    u8 italic;
    u8 width;  // 0 counts as 5 (normal)
    u64 asset;
    u64 font;
    u32 fallback_count;
    UIFallbackFont fallbacks[UI_STYLE_FALLBACKS];
    u8 next_candidate;
};

// The request template of an OS-backed family; weight, italic, width and bold come from the style.
struct UIFontRequest {
    const char* family;  // null: the system UI font
    u32 mono;
};

struct UIFontFamily {
    String64Bytes name;
    u32 style_count;
    UIFontStyle styles[UI_FAMILY_STYLES];
    u64 asset;
    u32 os_backed;
    UIFontRequest request;
    const char* cache_dir;  // null: the UI's font cache folder
    u32 name_count;
    const char* names[UI_FAMILY_NAMES];
    u32 chosen;
    u32 resolved;
    u32 fallback_count;
    u64 fallbacks[UI_STYLE_FALLBACKS];
    u32 failed_count;  // styles the platform could not open, not asked for again
    u32 failed_keys[UI_FAMILY_STYLES];
    UISystem* ui;
};

// A cooked family: its name and styles, each naming a cooked font index by reference. A style
// record is 28 bytes, its reference at byte 4 (the handle at 20, 4-byte aligned).
#pragma pack(push, 4)
struct UIFontStyleEntry {
    u16 weight;
    u8 italic;
    u8 width;
    BlobAssetRef font;
};
#pragma pack(pop)
static_assert(sizeof(UIFontStyleEntry) == 28 && offsetof(UIFontStyleEntry, font) == 4 &&
                  offsetof(UIFontStyleEntry, font.handle) == 20,
              "UIFontStyleEntry layout");

struct UIFontFamilyBlobAsset {
    BlobAssetHeader header;
    StringBlob family_name;
    BlobPtr styles;  // UIFontStyleEntry
};

// A style key: weight | italic << 16 | width << 24.
static inline u32 ui_style_key(u32 weight, u32 italic, u32 width) {
    return (weight & 0xFFFF) | (italic & 0xFF) << 16 | (width & 0xFF) << 24;
}

u64 ui_load_family(UISystem* ui, const char* path);
u64 ui_family_create_os(UISystem* ui, const char* name, const char* cache_dir);
u64 ui_family_create_os_list(UISystem* ui, const char* const* names, u32 count, const char* cache_dir);
u64 ui_family_create_mono(UISystem* ui, const char* cache_dir);
void ui_family_set_fallbacks(UISystem* ui, u64 family, const u64* fallbacks, u32 count);
u64 ui_default_font(UISystem* ui);
u32 ui_family_ready(UISystem* ui, u64 family, u32 style_key);
void ui_push_font_family(UISystem* ui, u64 family, u32 style_key);
void ui_pop_font_family(UISystem* ui);
UIFontFamily* ui_family_get(const UISystem* ui, u64 family);
UIFontStyle* ui_family_style(UISystem* ui, UIFontFamily* family, u32 style_key);
u64 ui_family_style_font(UISystem* ui, u64 family, u32 style_key);
const UIFontStyle* ui_family_find_style(const UIFontFamily* family, u32 style_key);
u64 ui_load_font_os(UISystem* ui, OsFont* font, Arena* arena, const char* cache_dir);
OsFont* ui_open_system_font(const OsFontDesc* request, Arena** arena_out);
// The glyph of a code point through a style's fallback chain, or null; the font it came from out
// (the ref's font when nothing was found).
const MsdfGlyph* ui_glyph_fallback(UISystem* ui, const UIFontRef* ref, u32 code_point, UIFontSlot** out);
void ui_families_destroy(UISystem* ui);
