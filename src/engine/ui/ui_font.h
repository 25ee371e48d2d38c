// ui_font.h: the UI's fonts: a table of font slots (cooked fonts from index and page assets,
// run-time fonts made by the font runtime from face bytes or system fonts), the page life cycle
// of cooked fonts under a memory budget, glyph lookup, kerning and line metrics on a font index,
// font-id resolution, the run measurer and the measure-text callback Weave calls for every text
// element. Families, system fonts and per-code-point fallback are ui_family.h.
// Callers: ui_create (the callback and the default font), the frame protocol (upkeep, glyph
// generation), widgets (ui_text_width), applications (loading fonts).
// Threads: the lane that owns the UI, except ui_fonts_generate, which every frame lane enters in
// the same order; asset completions run on that lane too.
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
    UIFontPage* pages;
    UIFontPageLoad* loads;
    u32 page_count;
    u32 pages_ready;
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

// A text config's font id resolved.
struct UIResolvedFont {
    UIFontSlot* slot;  // null: no font
    UIFontFamily* family;
    u64 family_handle;
    struct UIFontStyle* style;
};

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

u64 ui_load_font(UISystem* ui, const char* path);
u64 ui_load_font_runtime(UISystem* ui, const u8* bytes, u32 size, const char* cache_dir, u64 cache_key);
u64 ui_load_font_runtime_os(UISystem* ui, OsFont* font, Arena* arena, const char* cache_dir, u64 cache_key);
u64 ui_load_font_memory(UISystem* ui, const UIFontBlobAsset* index, const void* const* pages, u32 count);
u64 ui_font_from_asset(UISystem* ui, u64 asset);
u32 ui_font_slots_reserve(UISystem* ui);
// 1 when every non-empty array of the index has this engine's record size.
u32 ui_font_index_check(const UIFontBlobAsset* index);
UIFontSlot* ui_font_slot(const UISystem* ui, u64 handle);

// ---- Pages and upkeep ----

void ui_font_pages_update(UISystem* ui);
void ui_font_pages_retire(UISystem* ui);
void ui_font_page_request(UISystem* ui, UIFontSlot* slot, u32 page);
u64 ui_font_page_gpu(const UIFontSlot* slot, u32 page);
u32 ui_font_ready(const UISystem* ui, u64 font);
const UIFontBlobAsset* ui_font_index(const UISystem* ui, u64 font);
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
u32 ui_codepoint_ignorable(u32 code_point);

// ---- Resolution and measurement ----

// 1 when the font id names a slot with an index.
u32 ui_font_resolve(UIResolvedFont* out, UISystem* ui, u16 font_id);
// Width in pixels of a run; line metrics widened over the fonts used when top/bottom are given.
f32 ui_text_measure_run(UISystem* ui, const UIResolvedFont* font, const char* text, u32 length, f32 size, f32 spacing,
                        f32* top, f32* bottom);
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
