// ui_font.h: the UI's fonts: a table of font slots (cooked fonts from index and page assets,
// run-time fonts made by the font runtime from face bytes or system fonts), the page life cycle
// of cooked fonts under a memory budget, glyph lookup, kerning and line metrics on a font index,
// font-id resolution, the run measurer and the measure-text callback Weave calls for every text
// element. Families, system fonts and per-code-point fallback are ui_family.h.
// Callers: ui_create (the callback and the default font), the frame protocol (upkeep, glyph
// generation), widgets (ui_text_width), applications (loading fonts).
// Threads: the lane that owns the UI, except ui_fonts_generate, which every frame lane enters in
// the same order; asset completions, and new data put in for cooked font indexes, run on that
// lane too.
// Never: moves a slot (the table's arena is reserved for its maximum); frees a slot; measures with
// a font that has no index (such text measures 0 x 0).
#pragma once

#include "engine/font/font_runtime.h"
#include "engine/ui/weave/weave.h"

struct UISystem;
struct UIInitDesc;
struct OsFont;
struct UIFontFamily;

enum UIFontPageState {
    UI_PAGE_IDLE = 0,
    UI_PAGE_WANTED = 1,
    UI_PAGE_LOADING = 2,
    UI_PAGE_RESIDENT = 3,
};

struct UIFontPage {
    u64 texture;
    u64 asset;
    u32 state;  // UIFontPageState
    u32 last_used;
    u32 pinned;  // page 0 of every cooked font
};

struct UIFontPageLoad {
    UISystem* ui;
    struct UIFontSlot* slot;
    u32 page;
};

struct UIFontSlot {
    const char* path;  // the caller's asset path, not copied; null for other fonts
    const UIFontBlobAsset* index;
    u64 asset;  // the cooked index's asset, whose new data the slot follows; 0 for other fonts
    UIFontPage* pages;  // null until the pages of the index in force are set up
    UIFontPageLoad* loads;
    u32 page_count;
    u32 pages_ready;
    // The records behind `pages` and `loads`, the slot's for its life: each index it takes reuses
    // them while its page count fits.
    UIFontPage* page_records;
    u32 page_capacity;
    FontRuntime* runtime;
    u64 os_identity;
    u64 owner_family;
    u32 owner_style;
    UISystem* ui;
};

// Slots of one kind, in an arena reserved for the maximum so growth never moves them.
struct UIHandleTable {
    u8* slots;
    u32* generations;
    u32 element_size;
    u32 capacity;
    u32 max_capacity;
    u32 count;  // slots are never freed: the high-water mark is the count
    Arena* arena;
};

struct UIFontPageRetire {
    u64 texture;
    u64 asset;
    u32 release_frame;
};

// A UI font id resolved: the font that draws it and the family and style whose fallback order
// serves the code points that font lacks.
struct UIFontRef {
    UIFontSlot* font;  // null: the id resolved nothing (measures 0, draws nothing)
    UIFontFamily* family;
    u64 family_handle;  // slot index low, generation high; 0 none
    struct UIFontStyle* style;
};
static_assert(sizeof(UIFontRef) == 32, "UIFontRef layout");

// What a font selection names: an explicit font, or a family and a style in it.
struct UIFontSelection {
    u64 font;
    u64 family;
    u16 weight;  // 0: 400
    u32 italic;
    u8 width;  // 0: 5 (normal)
};

// The style of a styled font id: a family handle (0: the current family) and a style.
struct UIFontIdStyle {
    u64 family;
    u32 weight;  // 0: the current weight
    u32 italic;
    u32 width;  // width class 0..15, kept unchanged
};

// A font spec "[=]name[@number]" taken apart; the name points into the text.
struct UIFontSpec {
    const char* name;
    u32 name_length;
    u32 exact;
    u32 has_number;
    i32 number;
};

// Font ids: bit 15 set marks a styled id.
#define UI_FONT_ID_STYLED 0x8000u
#define UI_FONT_ID_CURRENT_FAMILY 63u
// The glyph index key of the missing-glyph entry.
#define UI_MISSING_GLYPH_KEY 0x110000u

struct UIFontMetrics {
    f32 line_height, ascender, descender;
};

// ---- Table ----

void ui_handle_table_init(UIHandleTable* t, const char* name, u32 element_size, u32 capacity);
// 1 when one more slot can be added (growing in place); 0 with the ERROR line when full.
u32 ui_handle_table_reserve(UIHandleTable* t, const char* what);
// A new zeroed slot and its handle (slot index low, generation high).
void* ui_handle_table_take(UIHandleTable* t, u64* handle);
void* ui_handle_table_get(const UIHandleTable* t, u64 handle);
u64 ui_handle_table_handle(const UIHandleTable* t, u32 index);

// ---- Loading ----

// A cooked font index asset; the slot gets no index (an ERROR line says why) when the index is
// damaged or its records have another size. New data for the asset (asset_replace_data,
// asset_set_blob) become the index the same way, and its pages load again (ui_font_from_asset too).
u64 ui_load_font(UISystem* ui, const char* path);
u64 ui_load_font_runtime(UISystem* ui, const u8* bytes, u32 size, const char* cache_dir, u64 cache_key);
u64 ui_load_font_runtime_os(UISystem* ui, OsFont* font, Arena* arena, const char* cache_dir, u64 cache_key);
// An index and page blobs already in memory (the caller keeps them alive): the pages given, up to
// the font's page count, are resident and pinned at once; a page blob whose header, size (its
// header's asset_size) or pixel array do not hold is logged and left out. 0 for an index with
// other record sizes or when every slot is in use.
u64 ui_load_font_memory(UISystem* ui, const UIFontBlobAsset* index, const void* const* pages, u32 count);
// The same for applications, which hear why a font was refused: an index cooked by an older engine
// is logged with the advice to recook it. Every page made resident raises the glyph-page generation
// (ui_font_pages_changed), so cached text runs keyed before it are not reused.
u64 ui_add_font_blob(UISystem* ui, const UIFontBlobAsset* index, const void* const* pages, u32 count);
// Drops the measured text of every layout context, for when a font or a fallback changes.
void ui_reset_measured_text(UISystem* ui);
// The font of a cooked font index asset (a cooked family's style); 0 when the index is damaged.
u64 ui_font_from_asset(UISystem* ui, u64 asset);
u32 ui_font_slots_reserve(UISystem* ui);
// 1 when every non-empty array of the index has this engine's record size.
u32 ui_font_index_check(const UIFontBlobAsset* index);
UIFontSlot* ui_font_slot(const UISystem* ui, u64 handle);

// ---- Pages and upkeep ----

void ui_font_pages_update(UISystem* ui);
void ui_font_pages_retire(UISystem* ui);
// Destroys a texture three frames from now, when no frame in flight can still read it.
void ui_texture_retire(UISystem* ui, u64 texture);
void ui_font_page_request(UISystem* ui, UIFontSlot* slot, u32 page);
u64 ui_font_page_gpu(const UIFontSlot* slot, u32 page);
u32 ui_font_ready(const UISystem* ui, u64 font);
// The cooked or run-time glyph index of a font handle; null for a stale handle or a font whose
// index has not loaded.
const UIFontBlobAsset* ui_font_index_blob(const UISystem* ui, u64 font);
u64 ui_font_resident_page(const UISystem* ui, u64 font, u32 page);
const char* ui_font_cache_folder(const UISystem* ui);
i32 ui_font_pages_changed(const UISystem* ui);

// ---- Glyphs and metrics ----

const MsdfGlyph* ui_font_glyph(const UIFontBlobAsset* index, u32 code_point);
f32 ui_font_kerning(const UIFontBlobAsset* index, const MsdfGlyph* left, const MsdfGlyph* right);
// (top, bottom) in pixels: baseline from the line box's top, and from the baseline to its bottom.
void ui_font_line_metrics(const UIFontBlobAsset* index, f32 size, f32* top, f32* bottom);
UIFontMetrics ui_font_metrics(UISystem* ui, u64 font, f32 size);
f32 ui_font_line_height(UIFontMetrics metrics, f32 size);
// True exactly for Unicode's default-ignorable code points, which lay out and draw as nothing.
u32 ui_codepoint_is_ignorable(u32 code_point);
// The slot index of a font slot of this UI.
u32 ui_font_slot_index(const UISystem* ui, const UIFontSlot* slot);

// ---- Resolution and measurement ----

// Resolves a font id (low 16 bits): a plain slot index (0 with a family pushed: the pushed family
// and style), or a styled id (bit 15; family slot in bits 9-14, 63 the current family; weight / 100
// in bits 0-3, 0 the current weight; italic bit 4; width class bits 5-8). `out_slot` (optional)
// receives the slot index of the font used. An id naming nothing gives a ref without a font.
UIFontRef ui_font_resolve(UISystem* ui, u32 id, u32* out_slot);
// A ref naming a font but no family gets the family and style the font was first reached
// through, else the default family at weight 400.
void ui_font_ref_complete(UISystem* ui, UIFontRef* ref);
// The slot index a 16-bit font id resolves to (family, style and the pushed scopes considered); 0
// when it names nothing, which is also the first slot: ask ui_text_font when that matters.
u32 ui_font_index(UISystem* ui, u16 font_id);
// The whole resolution of a text element config's font id; a ref without a font for a null config.
UIFontRef ui_text_font(UISystem* ui, const Weave_TextElementConfig* config);
// The font a selection names: the family's (or, when only a style is given or the font is not
// valid, the default family's) font for the style, else the explicit font unchanged.
u64 ui_font_select(UISystem* ui, const UIFontSelection* selection);
// The styled id of a style: bit 15, family slot (63 without a family), weight rounded to hundreds,
// italic in bit 4, width in bits 5-8.
u16 ui_font_id_pack(const UIFontIdStyle* style);
UIFontSpec ui_font_spec_parse(const char* text, u32 length);

// The glyph of a code point: the ref's font, its fallback chain, then the missing-glyph entry
// (none for controls and default-ignorable code points). `out_font` receives the supplying font.
const MsdfGlyph* ui_glyph_lookup(UISystem* ui, const UIFontRef* ref, u32 code_point, UIFontSlot** out_font);
// The platform's own face for a code point (asked once per code point, family and style).
const MsdfGlyph* ui_glyph_platform_fallback(UISystem* ui, const UIFontRef* ref, u32 code_point, UIFontSlot** out_font);
// Width in points of UTF-8 text at `size`, with kerning between glyphs of one font and the letter
// spacing after every glyph. When given, the ascent and descent (which the caller starts at the
// ref's font's) rise to those of every fallback font used.
f32 ui_text_measure(UISystem* ui, const UIFontRef* ref, const char* text, u32 length, f32 size, f32 letter_spacing,
                    f32* out_ascent, f32* out_descent);
// The texture of a glyph page: key = font slot << 16 | page; 0 when there is none.
u64 ui_glyph_page_texture(const UISystem* ui, u32 page_key);
void ui_measure_text(Weave_Dimensions* out, Weave_StringSlice text, const Weave_TextElementConfig* config,
                     UISystem* ui);
Weave_Dimensions ui_measure_text_callback(Weave_StringSlice text, Weave_TextElementConfig* config, void* user);
f32 ui_text_width(UISystem* ui, u64 font, const char* text, u32 length, f32 size, f32 spacing);

// ---- Frame hooks ----

void ui_fonts_create(UISystem* ui, const UIInitDesc* desc);
// With an AssetSystem: the desc's cooked font, else the system UI font, else the engine's Inter.
void ui_fonts_load_default(UISystem* ui, const UIInitDesc* desc);
void ui_fonts_update(UISystem* ui);
void ui_fonts_generate(UISystem* ui);
void ui_fonts_destroy(UISystem* ui);
