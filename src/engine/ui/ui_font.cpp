// ui_font.cpp: the UI's font table, cooked and run-time fonts, page upkeep, glyph lookup, kerning,
// line metrics, font-id resolution and text measurement.
#include "engine/ui/ui_font.h"

#include <math.h>
#include <string.h>

#include "engine/assets/assets.h"
#include "engine/ui/ui_family.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_system.h"
#include "lib/utf8.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// ---- Handle tables ----

void ui_handle_table_init(UIHandleTable* t, const char* name, u32 element_size, u32 capacity) {
    *t = {};
    t->element_size = element_size;
    t->capacity = capacity ? capacity : UI_DEFAULT_FONT_SLOTS;
    // Address space is reserved for max_capacity elements while only capacity of them are pushed
    // now. A requested capacity above UI_MAX_FONT_SLOTS becomes the maximum itself, and such a
    // table cannot grow.
    t->max_capacity = t->capacity > UI_MAX_FONT_SLOTS ? t->capacity : UI_MAX_FONT_SLOTS;
    u64 bytes = (u64)t->max_capacity * (element_size + sizeof(u32));
    t->arena = ARENA_CREATE(bytes + QV_KB(64), QV_KB(64));
    arena_set_name(t->arena, name);
    // The generations take their full size before the slots are pushed. The slots are then the
    // arena's last allocation, and ui_handle_table_reserve can extend them in place.
    t->generations = (u32*)arena_push(t->arena, (u64)t->max_capacity * sizeof(u32), 16, 1);
    t->slots = (u8*)arena_push(t->arena, (u64)t->capacity * element_size, 16, 1);
}

// Makes room for one more slot and returns 0, with an ERROR line, once the table is at its
// maximum. Call it before every ui_handle_table_take, which does not check for room itself.
u32 ui_handle_table_reserve(UIHandleTable* t, const char* what) {
    if (t->count < t->capacity) return 1;
    if (t->capacity >= t->max_capacity) {
        QV_LOG_ERROR("ui", "ui: all % % slots are in use; the % is not loaded", t->max_capacity, what,
                     strcmp(what, "font") == 0 ? "font" : "family");
        return 0;
    }
    // Doubles up to the maximum: with a maximum of 100, a capacity of 64 becomes 100, not 128.
    u32 grown = t->capacity * 2 < t->max_capacity ? t->capacity * 2 : t->max_capacity;
    u8* more = (u8*)arena_push(t->arena, (u64)(grown - t->capacity) * t->element_size, 16, 1);
    // Page loads, asset callbacks and font refs hold raw slot pointers, so growth must append and
    // never move. The new block has to start exactly where the old one ends, which also means no
    // alignment padding may fall between them.
    QV_ASSERTF(more == t->slots + (u64)t->capacity * t->element_size, "ui: % slots moved on growth", what);
    t->capacity = grown;
    return 1;
}

// Takes the next index in order. The count goes up before the handle is built, because
// ui_handle_table_handle returns 0 for an index at or past the count.
void* ui_handle_table_take(UIHandleTable* t, u64* handle) {
    u32 i = t->count++;
    t->generations[i]++;
    void* slot = t->slots + (u64)i * t->element_size;
    // Callers fill in only the fields they need and rely on the rest being zero, such as a null
    // path, runtime, index or pages.
    memset(slot, 0, t->element_size);
    *handle = ui_handle_table_handle(t, i);
    return slot;
}

// The index sits in the low 32 bits and the generation in the high 32: index 3 with generation 1
// is 0x100000003. Index 0 therefore still gives a non-zero handle, and 0 can stand for no handle.
u64 ui_handle_table_handle(const UIHandleTable* t, u32 index) {
    return index < t->count ? (u64)index | (u64)t->generations[index] << 32 : 0;
}

// Gives null for a handle of 0, for a bare index without a generation, for an index out of range
// and for a generation that no longer matches.
void* ui_handle_table_get(const UIHandleTable* t, u64 handle) {
    u32 index = (u32)handle, generation = (u32)(handle >> 32);
    if (!t->slots || index >= t->count || index >= t->capacity || generation == 0 ||
        t->generations[index] != generation)
        return nullptr;
    return t->slots + (u64)index * t->element_size;
}

UIFontSlot* ui_font_slot(const UISystem* ui, u64 handle) {
    return ui ? (UIFontSlot*)ui_handle_table_get(&ui->fonts, handle) : nullptr;
}

u32 ui_font_slots_reserve(UISystem* ui) {
    return ui_handle_table_reserve(&ui->fonts, "font");
}

// ---- Index access ----

static const MsdfGlyph* index_glyphs(const UIFontBlobAsset* index, u32* count) {
    *count = index->glyphs.type_size ? index->glyphs.size / index->glyphs.type_size : 0;
    return *count ? (const MsdfGlyph*)blob_rel_resolve(&index->glyphs) : nullptr;
}

// A record size of 0 counts as an empty array, which avoids a division by zero. An empty array
// gives null and a count of 0, so callers can loop over the count without testing the pointer.
template <typename T>
static const T* index_array(const BlobPtr* p, u32* count) {
    *count = p->type_size ? p->size / p->type_size : 0;
    return *count ? (const T*)blob_rel_resolve(p) : nullptr;
}

// Compares the record sizes stored in the index with this build's structs, since the arrays are
// read in place as those structs. An empty array passes whatever record size it states.
u32 ui_font_index_check(const UIFontBlobAsset* index) {
    struct Field {
        const BlobPtr* p;
        u32 size;
    } fields[] = {{&index->glyphs, sizeof(MsdfGlyph)},
                  {&index->kern_row_offset, 4},
                  {&index->kern_matrix, sizeof(MsdfKernMatrixEntry)},
                  {&index->kern_exceptions, sizeof(MsdfKernException)},
                  {&index->page_paths, sizeof(StringBlob)}};
    for (const Field& f : fields) {
        if (f.p->size && f.p->type_size != f.size) return 0;
    }
    return 1;
}

// Binary search over the half-open range low to high, so the glyph array must be sorted by
// ascending code point. A null index or an empty array gives null.
const MsdfGlyph* ui_font_glyph(const UIFontBlobAsset* index, u32 code_point) {
    if (!index) return nullptr;
    u32 count;
    const MsdfGlyph* g = index_glyphs(index, &count);
    u32 low = 0, high = count;
    while (low < high) {
        u32 mid = low + (high - low) / 2;
        if (g[mid].codepoint == code_point) return &g[mid];
        if (g[mid].codepoint < code_point)
            low = mid + 1;
        else
            high = mid;
    }
    return nullptr;
}

// Looks for an exception for the exact pair first, then for the value of the two kerning classes.
// The result is relative to the font size, so the caller multiplies it by the size. Both glyphs
// must come from this index, because their positions in its glyph array form the search key.
f32 ui_font_kerning(const UIFontBlobAsset* index, const MsdfGlyph* left, const MsdfGlyph* right) {
    u32 count;
    const MsdfGlyph* g = index_glyphs(index, &count);
    if (!g || left < g || right < g) return 0;
    // The left glyph's position is the high half: left 2 and right 5 give 0x200000005. The
    // exceptions must be sorted by left and then by right for the search to work.
    u64 key = (u64)(u32)(left - g) << 32 | (u32)(right - g);
    u32 n;
    const MsdfKernException* e = index_array<MsdfKernException>(&index->kern_exceptions, &n);
    u32 low = 0, high = n;
    while (low < high) {
        u32 mid = low + (high - low) / 2;
        u64 k = (u64)e[mid].left << 32 | e[mid].right;
        // A match ends the lookup even when its value is 0, so an exception can cancel the kerning
        // of its classes.
        if (k == key) return (f32)e[mid].value * index->kern_scale;
        if (k < key)
            low = mid + 1;
        else
            high = mid;
    }
    u32 c1 = left->kern_class1, c2 = right->kern_class2;
    // Class 0 means the glyph has no kerning class on that side.
    if (c1 && c2 && c1 < index->kern_class1_count) {
        u32 rows;
        const u32* row = index_array<u32>(&index->kern_row_offset, &rows);
        u32 entries;
        const MsdfKernMatrixEntry* m = index_array<MsdfKernMatrixEntry>(&index->kern_matrix, &entries);
        // Row c1 covers the entries from row[c1] up to, but not including, row[c1 + 1], so the
        // offsets need one element past the last row. With offsets 0, 0, 3, class 1 owns entries 0
        // to 2 and class 0 owns none.
        if (c1 + 1 < rows) {
            for (u32 i = row[c1]; i < row[c1 + 1] && i < entries; i++) {
                if (m[i].class2 == c2) return (f32)m[i].value * index->kern_scale;
            }
        }
    }
    return 0;
}

// Gives the distances from the baseline to the line's top and bottom, with the line gap split
// between them. For ascender 0.9, descender -0.2, line height 1.3 and size 20, the gap is 4, top
// is 2 + 18 = 20 and bottom is 4 + 4 + 18 - 20 = 6. Each part is rounded on its own, so the sum is
// a whole number even when an odd gap leaves a half in both.
void ui_font_line_metrics(const UIFontBlobAsset* index, f32 size, f32* top, f32* bottom) {
    const MsdfMetrics* m = &index->metrics;
    f32 gap = roundf((m->line_height - (m->ascender - m->descender)) * size);
    *top = gap * 0.5f + roundf(m->ascender * size);
    *bottom = gap + roundf(-m->descender * size) + roundf(m->ascender * size) - *top;
}

// Expects metrics already multiplied by the size, as ui_font_metrics returns them, which is why
// the size is not applied again. It rounds the same three parts as ui_font_line_metrics.
f32 ui_font_line_height(UIFontMetrics metrics, f32 size) {
    (void)size;
    f32 gap = metrics.line_height - (metrics.ascender - metrics.descender);
    return roundf(gap) + roundf(-metrics.descender) + roundf(metrics.ascender);
}

// Code points that take no space and draw nothing, such as the soft hyphen, zero-width joiners,
// direction marks and variation selectors. ui_glyph_lookup gives no glyph for them, so a font that
// lacks them does not show the missing-glyph box.
u32 ui_codepoint_is_ignorable(u32 c) {
    return c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
           (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
           (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
           (c >= 0xE0000 && c <= 0xE0FFF);
}

// ---- Loading ----

// The record-size check, with the message that tells the user to recook.
static u32 ui_font_index_accept(const UIFontBlobAsset* index) {
    if (ui_font_index_check(index)) return 1;
    QV_LOG_ERROR("ui", "ui: font index cooked by an older engine (kerning record % bytes, this engine %); recook it",
                 index->kern_exceptions.type_size, 12);
    return 0;
}

// Makes a cooked index the slot's index once it holds; `name` names it in the ERROR line.
static void ui_font_index_attach(UIFontSlot* slot, const void* blob, u32 size, const char* name) {
    const UIFontBlobAsset* index = (const UIFontBlobAsset*)blob;
    // A failed load brings no blob; the slot then keeps a null index and the font resolves to
    // nothing.
    if (!index) return;
    // Glyph lookup and kerning read the arrays in place: a damaged file must never reach them.
    // Records of another size mean an older cook, which the user can mend.
    const char* why = font_cooked_index_check((const u8*)blob, size);
    // Record sizes can be read only when the blob holds at least the whole header; a shorter one
    // goes straight to the damage message. When the sizes are what is wrong, ui_font_index_accept
    // has already logged it and the second message is skipped.
    if (why && size >= sizeof *index && !ui_font_index_accept(index)) return;
    if (why) {
        QV_LOG_ERROR("ui", "ui: font index % is damaged (%); it is not loaded", name, why);
        return;
    }
    u32 glyphs = index->glyphs.type_size ? index->glyphs.size / index->glyphs.type_size : 0;
    u32 pages = index->page_paths.type_size ? index->page_paths.size / index->page_paths.type_size : 0;
    QV_LOG_INFO("ui", "Font index loaded. glyphs % pages %", glyphs, pages);
    // From here on ui_font_resolve accepts the slot. Text in this font measured as zero before, so
    // measurements cached until now have to go.
    slot->index = index;
    ui_reset_measured_text(slot->ui);
}

static void ui_font_index_loaded(const AssetLoadResult* result) {
    // The slot's address is held for as long as the load takes, which relies on the table growing
    // without moving its slots.
    UIFontSlot* slot = (UIFontSlot*)result->user;
    ui_font_index_attach(slot, result->blob, result->size, slot->path);
}

void ui_reset_measured_text(UISystem* ui) {
    // Every layout context keeps its own measured words: the window's and the surfaces' shared one.
    Weave_Context* previous = Weave_GetCurrentContext();
    // The cache reset acts on Weave's current context, so each context is made current in turn and
    // the caller's is put back afterwards. Either context may be null.
    Weave_Context* contexts[2] = {ui->weave, ui->surfaces.weave};
    for (Weave_Context* c : contexts) {
        if (!c) continue;
        Weave_SetCurrentContext(c);
        Weave_ResetMeasureTextCache();
    }
    Weave_SetCurrentContext(previous);
}

// Returns a handle at once, while the index arrives later through ui_font_index_loaded and page 0
// after that; ui_font_ready tells when both are there. The same path gives the same handle, and 0
// means the table is full.
u64 ui_load_font(UISystem* ui, const char* path) {
    QV_ASSERTF(ui->assets, "ui_load_font: pass an AssetSystem to ui_create to load cooked fonts");
    for (u32 i = 0; i < ui->fonts.count; i++) {
        UIFontSlot* s = (UIFontSlot*)(ui->fonts.slots + (u64)i * ui->fonts.element_size);
        // Slots made from memory, from an asset handle or at run time have no path and never match
        // here.
        if (s->path && (s->path == path || strcmp(s->path, path) == 0)) return ui_handle_table_handle(&ui->fonts, i);
    }
    if (!ui_font_slots_reserve(ui)) return 0;
    u64 handle;
    UIFontSlot* slot = (UIFontSlot*)ui_handle_table_take(&ui->fonts, &handle);
    // The pointer is kept and not copied, so the string must outlive the slot: later calls compare
    // against it, and the load callback names it in its errors.
    slot->path = path;
    slot->ui = ui;
    AssetLoadDesc d = {};
    d.path = path;
    d.on_loaded = ui_font_index_loaded;
    d.user = slot;
    // The handle is also what ui_font_index_change compares to find the slots whose asset received
    // new data.
    slot->asset = asset_load(ui->assets, &d);
    return handle;
}

// Takes over the runtime: it is destroyed here if no slot is free, and otherwise by
// ui_fonts_destroy. Callers must not use it after a return of 0.
static u64 ui_runtime_slot(UISystem* ui, FontRuntime* rt) {
    if (!ui_font_slots_reserve(ui)) {
        font_runtime_destroy(rt);
        return 0;
    }
    u64 handle;
    UIFontSlot* slot = (UIFontSlot*)ui_handle_table_take(&ui->fonts, &handle);
    slot->runtime = rt;
    // The index exists as soon as the runtime does, so unlike a cooked font this one is ready
    // immediately.
    slot->index = font_runtime_index(rt);
    slot->ui = ui;
    return handle;
}

u64 ui_load_font_runtime(UISystem* ui, const u8* bytes, u32 size, const char* cache_dir, u64 cache_key) {
    FontRuntime* rt = font_runtime_create(bytes, size, 0, cache_dir, cache_key);
    if (!rt) {
        QV_LOG_ERROR("ui", "ui_load_font_runtime: failed to parse font");
        return 0;
    }
    return ui_runtime_slot(ui, rt);
}

u64 ui_load_font_runtime_os(UISystem* ui, OsFont* font, Arena* arena, const char* cache_dir, u64 cache_key) {
    FontRuntime* rt = font_runtime_create_os(font, arena, cache_dir, cache_key);
    if (!rt) {
        QV_LOG_ERROR("ui", "ui_load_font_runtime_os: failed to create OS font runtime");
        return 0;
    }
    return ui_runtime_slot(ui, rt);
}

// Gives the font slot of a cooked index known by its asset handle. When the blob is not there, the
// slot is made without an index and resolves to no font until ui_font_index_change attaches one.
u64 ui_font_from_asset(UISystem* ui, u64 asset) {
    const UIFontBlobAsset* index = ui->assets ? (const UIFontBlobAsset*)asset_get_blob(ui->assets, asset) : nullptr;
    if (index) {
        const AssetEntry* entry = asset_get_entry(ui->assets, asset);
        // Checked before a slot is taken, so a damaged index uses none up.
        if (!entry || font_cooked_index_check((const u8*)index, entry->size)) return 0;
        for (u32 i = 0; i < ui->fonts.count; i++) {
            UIFontSlot* s = (UIFontSlot*)(ui->fonts.slots + (u64)i * ui->fonts.element_size);
            // Compares the index pointer and not the asset handle, so a font that ui_load_font
            // already loaded from the same blob is found too.
            if (!s->runtime && s->index == index) return ui_handle_table_handle(&ui->fonts, i);
        }
    }
    if (!ui_font_slots_reserve(ui)) return 0;
    u64 handle;
    UIFontSlot* slot = (UIFontSlot*)ui_handle_table_take(&ui->fonts, &handle);
    slot->index = index;
    slot->asset = asset;
    slot->ui = ui;
    return handle;
}

static u64 ui_page_texture(const void* page_blob);

// Sets up the page records for the slot's current index, which must not be null. It runs again
// after the index has been replaced.
static void ui_font_pages_init(UISystem* ui, UIFontSlot* slot) {
    u32 n = slot->index->page_paths.type_size ? slot->index->page_paths.size / slot->index->page_paths.type_size : 0;
    // An index without page paths still gets one record, so that page 0 exists for the code that
    // pins and tests it.
    if (n == 0) n = 1;
    // The records are reused when a new index has no more pages than an earlier one. When they are
    // too small, the old load records stay in the arena, so a load still on its way keeps a valid
    // pointer and ui_font_page_loaded can tell that it is stale.
    if (n > slot->page_capacity) {
        slot->page_records = (UIFontPage*)arena_push(ui->system_arena, sizeof(UIFontPage) * n, 16, 1);
        slot->loads = (UIFontPageLoad*)arena_push(ui->system_arena, sizeof(UIFontPageLoad) * n, 16, 1);
        slot->page_capacity = n;
    }
    memset(slot->page_records, 0, sizeof(UIFontPage) * n);
    slot->pages = slot->page_records;
    slot->page_count = n;
    // Page 0 is never evicted, because ui_font_ready judges the whole font by it.
    slot->pages[0].pinned = 1;
    slot->pages_ready = 1;
}

// A new slot for an index already checked, with every given page (up to the font's page count)
// resident and pinned from this frame on; `made` receives the number of pages made.
static u64 ui_font_memory_slot(UISystem* ui, const UIFontBlobAsset* index, const void* const* pages, u32 count,
                               u32* made) {
    *made = 0;
    if (!ui_font_slots_reserve(ui)) return 0;
    u64 handle;
    UIFontSlot* slot = (UIFontSlot*)ui_handle_table_take(&ui->fonts, &handle);
    slot->index = index;
    slot->ui = ui;
    ui_font_pages_init(ui, slot);
    // The array may be null or hold null entries. Pages that are not given stay without a texture.
    for (u32 i = 0; pages && i < count && i < slot->page_count; i++) {
        if (!pages[i]) continue;
        // As for a loaded page: the texture reads the pixels the page's sides call for in place.
        // A blob in memory has no file size beside it, so its header's own size bounds it.
        const u8* blob = (const u8*)pages[i];
        if (!font_cooked_page_pixels(blob, ((const UIFontPageBlobAsset*)blob)->header.asset_size)) {
            QV_LOG_ERROR("ui", "ui: font page % given in memory is damaged; it is not drawn", i);
            continue;
        }
        UIFontPage* p = &slot->pages[i];
        p->texture = ui_page_texture(pages[i]);
        p->state = UI_PAGE_RESIDENT;
        // A pinned page is passed over by ui_font_pages_retire and is not added to
        // resident_page_bytes.
        p->pinned = 1;
        p->last_used = ui->frame_counter;
        (*made)++;
    }
    return handle;
}

// The index is kept by pointer, so its memory must outlive the slot. An index with wrong record
// sizes gives 0 without a log line, where ui_add_font_blob logs an ERROR.
u64 ui_load_font_memory(UISystem* ui, const UIFontBlobAsset* index, const void* const* pages, u32 count) {
    if (!index || !ui_font_index_check(index)) return 0;
    u32 made;
    return ui_font_memory_slot(ui, index, pages, count, &made);
}

u64 ui_add_font_blob(UISystem* ui, const UIFontBlobAsset* index, const void* const* pages, u32 count) {
    if (!ui || !index || !ui_font_index_accept(index)) return 0;
    u32 made;
    u64 handle = ui_font_memory_slot(ui, index, pages, count, &made);
    // Text keyed before these pages existed must not match text drawn with them.
    ui->page_changes += (i32)made;
    return handle;
}

// ---- Pages ----

static u64 ui_page_texture(const void* page_blob) {
    const UIFontPageBlobAsset* b = (const UIFontPageBlobAsset*)page_blob;
    UIGpuTextureDesc d = {};
    d.data = b->pixels.size ? blob_rel_resolve(&b->pixels) : nullptr;
    d.kind = 1;
    d.width = b->width;
    d.height = b->height;
    return ui_gpu_make_texture(&d);
}

// Turns a loaded page blob into a texture, provided the slot still waits for exactly this load.
static void ui_font_page_loaded(const AssetLoadResult* result) {
    UIFontPageLoad* load = (UIFontPageLoad*)result->user;
    UISystem* ui = load->ui;
    // A load the slot's index has been replaced since belongs to pages the slot no longer has:
    // its page waits for no load, or for that of another asset, or the same asset's later call
    // (the page's own) found it made already.
    UIFontSlot* slot = load->slot;
    // The last test catches a load record left behind when a larger index got new arrays. A failed
    // load leaves its page in the loading state, so ui_font_pages_update does not request it again
    // each frame.
    if (!result->blob || !slot->pages || load != slot->loads + load->page) return;
    UIFontPage* page = &slot->pages[load->page];
    // The page's asset is still 0 when the load completes inside asset_load, before
    // ui_font_page_request has stored the handle, so 0 is let through.
    if (page->state != UI_PAGE_LOADING || (page->asset && page->asset != result->handle)) return;
    // The texture is made from the pixels the blob's sides call for, read in place.
    if (!font_cooked_page_pixels((const u8*)result->blob, result->size)) {
        const StringBlob* names = (const StringBlob*)blob_rel_resolve(&load->slot->index->page_paths);
        QV_LOG_ERROR("ui", "ui: font page % is damaged; it is not drawn", blob_string_text(&names[load->page]));
        return;
    }
    page->texture = ui_page_texture(result->blob);
    page->state = UI_PAGE_RESIDENT;
    // Counts as used now, so the budget pass of the same frame does not evict a page that has just
    // arrived.
    page->last_used = ui->frame_counter;
    ui->page_changes++;
    // Only unpinned pages count towards the budget, at four bytes per pixel: a 1024 by 1024 atlas
    // adds 4194304. Eviction and ui_font_slot_drop_index subtract the same amount under the same
    // condition, and the three must stay in step.
    if (!page->pinned)
        ui->resident_page_bytes += (u32)(load->slot->index->atlas.width * load->slot->index->atlas.height * 4);
}

void ui_font_page_request(UISystem* ui, UIFontSlot* slot, u32 n) {
    u32 paths =
        slot->index->page_paths.type_size ? slot->index->page_paths.size / slot->index->page_paths.type_size : 0;
    // The single record of a font without page paths ends here, as there is nothing to load for
    // it.
    if (n >= paths || !ui->assets) return;
    const StringBlob* names = (const StringBlob*)blob_rel_resolve(&slot->index->page_paths);
    // The load record and the loading state are set before asset_load is called, because the
    // callback reads the record and ignores a page that is not loading.
    slot->loads[n] = {ui, slot, n};
    UIFontPage* page = &slot->pages[n];
    page->state = UI_PAGE_LOADING;
    AssetLoadDesc d = {};
    d.path = blob_string_text(&names[n]);
    d.on_loaded = ui_font_page_loaded;
    d.user = &slot->loads[n];
    page->asset = asset_load(ui->assets, &d);
}

static void ui_retire_push(UISystem* ui, u64 texture, u64 asset, u32 frame) {
    // The capacity must never be 0, or doubling would not grow it; ui_fonts_create starts it at
    // 16.
    if (ui->retire_count == ui->retire_capacity) {
        // The queue is the arena's only allocation, so it grows in place.
        u32 grown = ui->retire_capacity * 2;
        ui->retire =
            (UIFontPageRetire*)arena_realloc(ui->retire_arena, ui->retire, sizeof(UIFontPageRetire) * grown, 0);
        ui->retire_capacity = grown;
    }
    ui->retire[ui->retire_count++] = {texture, asset, frame};
}

// Queues a texture for destruction once frames that may still draw from it have passed: retired in
// frame 10, it goes in frame 13. A texture of 0 is ignored.
void ui_texture_retire(UISystem* ui, u64 texture) {
    if (texture) ui_retire_push(ui, texture, 0, ui->frame_counter + 3);
}

// Evicts the least recently used unpinned pages, one per pass, until the resident bytes fit the
// budget. A budget of 0 means the default.
void ui_font_pages_retire(UISystem* ui) {
    u32 budget = ui->font_page_budget ? ui->font_page_budget : UI_DEFAULT_PAGE_BUDGET;
    while (ui->resident_page_bytes > budget) {
        UIFontSlot* best_slot = nullptr;
        UIFontPage* best = nullptr;
        for (u32 i = 0; i < ui->fonts.count; i++) {
            UIFontSlot* s = (UIFontSlot*)(ui->fonts.slots + (u64)i * ui->fonts.element_size);
            if (s->runtime || !s->pages) continue;
            for (u32 p = 0; p < s->page_count; p++) {
                UIFontPage* page = &s->pages[p];
                // Pages used within the last three frames are kept. A page last used in frame 7
                // stays in frame 10 (7 + 3 >= 10) and may go in frame 11.
                if (page->state != UI_PAGE_RESIDENT || page->pinned || page->last_used + 3 >= ui->frame_counter)
                    continue;
                if (!best || page->last_used < best->last_used) best = page, best_slot = s;
            }
        }
        // All that is left is pinned or in recent use, so the total stays over budget until a
        // later frame.
        if (!best) return;
        // The queue takes over both handles before the page's fields are cleared below; after that
        // only the queue can release them.
        ui_retire_push(ui, best->texture, best->asset, ui->frame_counter + 3);
        u32 bytes = (u32)(best_slot->index->atlas.width * best_slot->index->atlas.height * 4);
        // Held at 0, since an unsigned total would wrap to a huge value and make this loop evict
        // everything it can.
        ui->resident_page_bytes = ui->resident_page_bytes > bytes ? ui->resident_page_bytes - bytes : 0;
        // An idle page can be marked wanted and loaded again later.
        best->state = UI_PAGE_IDLE;
        best->texture = 0;
        best->asset = 0;
    }
}

// Runs once per frame: it releases what is due, uploads run-time pages, starts wanted loads and
// then enforces the budget.
void ui_font_pages_update(UISystem* ui) {
    u32 kept = 0;
    for (u32 i = 0; i < ui->retire_count; i++) {
        UIFontPageRetire* r = &ui->retire[i];
        if (r->release_frame > ui->frame_counter) {
            // Entries not yet due are moved to the front in place and keep their order; kept never
            // passes i, so nothing unread is overwritten.
            ui->retire[kept++] = *r;
            continue;
        }
        // A value whose high half is 0 has no generation and is no handle. Entries often carry
        // only one of the two, as a texture from ui_texture_retire has no asset.
        if (r->texture >> 32) ui_gpu_destroy_texture(r->texture);
        if ((r->asset >> 32) && ui->assets) asset_release(ui->assets, r->asset);
    }
    ui->retire_count = kept;
    for (u32 i = 0; i < ui->fonts.count; i++) {
        UIFontSlot* s = (UIFontSlot*)(ui->fonts.slots + (u64)i * ui->fonts.element_size);
        if (!s->index) continue;
        if (s->runtime) {
            if (font_runtime_upload_pages(s->runtime)) ui->page_changes++;
            continue;
        }
        if (!ui->assets) continue;
        // The first update after an index arrives, or after it was replaced, sets up the records
        // and asks for page 0. Later pages load only once their state has been set to wanted.
        if (!s->pages) {
            ui_font_pages_init(ui, s);
            s->pages[0].last_used = ui->frame_counter;
            if (s->pages[0].state == UI_PAGE_IDLE) s->pages[0].state = UI_PAGE_WANTED;
        }
        for (u32 p = 0; p < s->page_count; p++) {
            if (s->pages[p].state == UI_PAGE_WANTED) ui_font_page_request(ui, s, p);
        }
    }
    ui_font_pages_retire(ui);
}

u64 ui_font_page_gpu(const UIFontSlot* slot, u32 page) {
    if (slot->runtime) return font_runtime_page_texture(slot->runtime, page);
    return slot->pages && page < slot->page_count ? slot->pages[page].texture : 0;
}

// A run-time font is ready with its index alone, while a cooked one also needs page 0 resident.
u32 ui_font_ready(const UISystem* ui, u64 font) {
    UIFontSlot* s = ui_font_slot(ui, font);
    if (!s || !s->index) return 0;
    return s->runtime || (s->pages && s->pages[0].state == UI_PAGE_RESIDENT);
}

const UIFontBlobAsset* ui_font_index_blob(const UISystem* ui, u64 font) {
    UIFontSlot* s = ui_font_slot(ui, font);
    return s ? s->index : nullptr;
}

u64 ui_font_resident_page(const UISystem* ui, u64 font, u32 page) {
    UIFontSlot* s = ui_font_slot(ui, font);
    if (!s) return 0;
    if (s->runtime) return font_runtime_page_texture(s->runtime, page);
    if (!s->pages || page >= s->page_count || s->pages[page].state != UI_PAGE_RESIDENT) return 0;
    return s->pages[page].texture;
}

const char* ui_font_cache_folder(const UISystem* ui) {
    return ui && ui->font_cache_dir[0] ? ui->font_cache_dir : nullptr;
}

i32 ui_font_pages_changed(const UISystem* ui) {
    return ui ? ui->page_changes : 0;
}

// ---- Resolution and measurement ----

u32 ui_font_slot_index(const UISystem* ui, const UIFontSlot* slot) {
    // The inverse of ui_font_slot_at; the slot must lie in this table. The index serves as a plain
    // font id and as the high half of a glyph page key.
    return (u32)(((const u8*)slot - ui->fonts.slots) / ui->fonts.element_size);
}

static UIFontSlot* ui_font_slot_at(const UISystem* ui, u32 index) {
    return (UIFontSlot*)(ui->fonts.slots + (u64)index * ui->fonts.element_size);
}

// Gives a ref that names a bare font a family and a style, without which ui_glyph_lookup has no
// fallback chain to walk. The family that first resolved to the font is preferred, then the
// default family at weight 400.
void ui_font_ref_complete(UISystem* ui, UIFontRef* ref) {
    if (!ref->font || ref->family) return;
    u64 family = ref->font->owner_family;
    u32 key = ref->font->owner_style;
    UIFontFamily* f = family ? ui_family_get(ui, family) : nullptr;
    if (!f) {
        family = ui_default_font(ui);
        key = ui_style_key(400, 0, 0);
        f = ui_family_get(ui, family);
    }
    if (!f) return;
    ref->family = f;
    ref->family_handle = family;
    ref->style = ui_family_style(ui, f, key);
}

// An id has one of three forms: a styled id that packs a family slot and a style, 0 for the pushed
// family, or a plain font slot index. The ref comes back empty, and out_slot untouched, when the
// font is missing or its index has not loaded.
UIFontRef ui_font_resolve(UISystem* ui, u32 id, u32* out_slot) {
    UIFontRef ref = {};
    if (!ui) return ref;
    id &= 0xFFFFu;
    u64 family = 0;
    u32 key = 0;
    if (id & UI_FONT_ID_STYLED) {
        // The inverse of ui_font_id_pack: bits 9 to 14 hold the family slot, 5 to 8 the width, bit
        // 4 italic and 0 to 3 the weight in hundreds. Without the styled flag, slot 2, width 5,
        // italic and weight 700 make 1024 + 160 + 16 + 7 = 1207.
        u32 field = (id >> 9) & 63u;
        u32 weight = (id & 15u) * 100;
        // A packed weight of 0 takes the weight of the pushed style, which is the low 16 bits of
        // its key, or 400 when none is pushed.
        if (!weight) weight = ui->style_depth ? ui->style_stack[ui->style_depth - 1] & 0xFFFF : 400;
        key = ui_style_key(weight, (id >> 4) & 1u, (id >> 5) & 15u);
        if (field == UI_FONT_ID_CURRENT_FAMILY) {
            family = ui->family_depth ? ui->family_stack[ui->family_depth - 1] : ui_default_font(ui);
        } else {
            family = ui_handle_table_handle(&ui->families, field);
        }
    } else if (id == 0 && ui->family_depth) {
        // Id 0 takes the family and style on top of the stacks. With no family pushed, it falls to
        // the last branch and means font slot 0.
        family = ui->family_stack[ui->family_depth - 1];
        key = ui->style_depth ? ui->style_stack[ui->style_depth - 1] : ui_style_key(400, 0, 0);
    } else {
        if (id >= ui->fonts.count || !ui_font_slot_at(ui, id)->index) return ref;
        ref.font = ui_font_slot_at(ui, id);
        if (out_slot) *out_slot = id;
        ui_font_ref_complete(ui, &ref);
        return ref;
    }
    UIFontFamily* f = ui_family_get(ui, family);
    UIFontStyle* style = f ? ui_family_style(ui, f, key) : nullptr;
    UIFontSlot* slot = style ? ui_font_slot(ui, style->font) : nullptr;
    if (!slot || !slot->index) return ref;
    // The first family to resolve to a font stays its owner, even when other families share the
    // slot. ui_font_ref_complete uses it when the font is later named by its slot index alone.
    if (!slot->owner_family) {
        slot->owner_family = family;
        slot->owner_style = key;
    }
    ref = {slot, f, family, style};
    if (out_slot) *out_slot = ui_font_slot_index(ui, slot);
    return ref;
}

u32 ui_font_index(UISystem* ui, u16 font_id) {
    // Stays 0 when the id resolves to no font, so the caller then gets slot 0.
    u32 slot = 0;
    ui_font_resolve(ui, font_id, &slot);
    return slot;
}

UIFontRef ui_text_font(UISystem* ui, const Weave_TextElementConfig* config) {
    if (!config) return UIFontRef{};
    return ui_font_resolve(ui, config->fontId, nullptr);
}

u64 ui_font_select(UISystem* ui, const UIFontSelection* s) {
    u64 family = s->family;
    if (!ui_family_get(ui, family)) {
        // Without a valid family, a plain font is returned as it is as long as no weight, italic
        // or width is asked for. Any such wish needs a family to choose from, so the default
        // family answers it.
        if (!s->weight && !s->italic && !s->width && ui_font_slot(ui, s->font)) return s->font;
        family = ui_default_font(ui);
    }
    return ui_family_style_font(ui, family,
                                ui_style_key(s->weight ? s->weight : 400, s->italic, s->width ? s->width : 5));
}

u16 ui_font_id_pack(const UIFontIdStyle* s) {
    // The low half of a family handle is its slot index. A family of 0, like a slot too large for
    // the field, becomes the marker for the family pushed when the id is resolved.
    u32 slot = s->family ? (u32)s->family : UI_FONT_ID_CURRENT_FAMILY;
    if (slot > UI_FONT_ID_CURRENT_FAMILY) slot = UI_FONT_ID_CURRENT_FAMILY;
    // Rounds to the nearest hundred: 649 gives 6 and 650 gives 7. A weight from 1 to 49 gives 0,
    // which resolves like an unset weight.
    u32 weight = s->weight ? ((s->weight + 50) / 100) & 15u : 0;
    return (u16)(UI_FONT_ID_STYLED | slot << 9 | (s->width & 15u) << 5 | (s->italic ? 1u : 0u) << 4 | weight);
}

// Splits a font spec into its name, an exact flag from a leading '=' and a number after the last
// '@'. "=Icons@-2" gives the name Icons, exact 1 and number -2. The name points into the given
// text, so it is valid only as long as that text and is bounded by name_length, not by a null
// byte.
UIFontSpec ui_font_spec_parse(const char* text, u32 length) {
    UIFontSpec spec = {text, length, 0, 0, 0};
    if (length && text[0] == '=') {
        spec.exact = 1;
        spec.name++;
        spec.name_length--;
    }
    const char* name = spec.name;
    u32 n = spec.name_length, at = n;
    // Searches from the end, so an earlier '@' stays part of the name: "a@b@3" is the name "a@b"
    // with number 3.
    for (u32 i = n; i-- > 0;) {
        if (name[i] == '@') {
            at = i;
            break;
        }
    }
    if (at == n) return spec;
    u32 i = at + 1;
    u32 negative = i < n && name[i] == '-';
    i += negative;
    // With nothing after the '@' or its minus sign, or with a character that is no digit, the
    // whole text remains the name and there is no number.
    if (i == n) return spec;
    i64 value = 0;
    for (; i < n; i++) {
        if (name[i] < '0' || name[i] > '9') return spec;
        // Stops adding digits once the value has reached the 32-bit limit, so a number of any
        // length cannot overflow; the clamp below then makes it 2147483647, or its negative.
        if (value < 0x7FFFFFFF) value = value * 10 + (name[i] - '0');
    }
    if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
    spec.name_length = at;
    spec.has_number = 1;
    spec.number = (i32)(negative ? -value : value);
    return spec;
}

// The glyph of a code point, its fallback only when the ref has a style; null for ignorable code
// points and controls the fonts lack.
const MsdfGlyph* ui_glyph_lookup(UISystem* ui, const UIFontRef* ref, u32 cp, UIFontSlot** out) {
    *out = ref->font;
    if (!ref->font || ui_codepoint_is_ignorable(cp)) return nullptr;
    const MsdfGlyph* g = ui_font_glyph(ref->font->index, cp);
    // The fallback chain is asked only when the font itself lacks the glyph, and it may change the
    // font handed out.
    if (!g && ref->style) g = ui_glyph_fallback(ui, ref, cp, out);
    if (g) return g;
    *out = ref->font;
    // Controls such as tab and newline get no missing-glyph box; any other code point that no font
    // has does.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return nullptr;
    return ui_font_glyph(ref->font->index, UI_MISSING_GLYPH_KEY);
}

// Sums advances, kerning and spacing on one line. The ascent and descent must come in holding the
// values of the ref's own font, as they are only ever raised, and neither is touched unless both
// are given.
f32 ui_text_measure(UISystem* ui, const UIFontRef* ref, const char* text, u32 length, f32 size, f32 spacing,
                    f32* ascent, f32* descent) {
    if (!ref->font) return 0;
    f32 x = 0;
    const MsdfGlyph* previous = nullptr;
    const UIFontSlot* previous_font = nullptr;
    const UIFontSlot* metrics_font = ref->font;
    for (u32 pos = 0; pos < length;) {
        i32 cp;
        pos += utf8_decode(text, length, pos, &cp);
        UIFontSlot* from = nullptr;
        const MsdfGlyph* g = cp < 0 ? nullptr : ui_glyph_lookup(ui, ref, (u32)cp, &from);
        // Invalid bytes, ignorable code points and controls add no width and no spacing, and they
        // end the kerning pair around them.
        if (!g) {
            previous = nullptr;
            continue;
        }
        // Kerning works on positions within one index, so two glyphs from different fonts are
        // never kerned.
        if (previous && previous_font == from) x += ui_font_kerning(from->index, previous, g) * size;
        // Spacing follows every glyph, the last one included: three glyphs with a spacing of 2 add
        // 6.
        x += g->advance * size + spacing;
        // Taller fallback fonts widen the line. Remembering the last font keeps a run of glyphs
        // from one fallback from computing its metrics again for each glyph.
        if (ascent && descent && from != metrics_font) {
            f32 t, b;
            ui_font_line_metrics(from->index, size, &t, &b);
            if (t > *ascent) *ascent = t;
            if (b > *descent) *descent = b;
            metrics_font = from;
        }
        previous = g;
        previous_font = from;
    }
    return x;
}

// The key holds the font slot index in its high 16 bits and the page in its low 16: 0x00030001 is
// page 1 of slot 3. A page with no texture yet gives 0.
u64 ui_glyph_page_texture(const UISystem* ui, u32 key) {
    u32 index = key >> 16, page = key & 0xFFFFu;
    if (!ui || index >= ui->fonts.count) return 0;
    const UIFontSlot* slot = ui_font_slot_at(ui, index);
    if (slot->runtime) return font_runtime_page_texture(slot->runtime, page);
    return slot->pages && page < slot->page_count ? slot->pages[page].texture : 0;
}

void ui_measure_text(Weave_Dimensions* out, Weave_StringSlice text, const Weave_TextElementConfig* config,
                     UISystem* ui) {
    *out = {0, 0, 0};
    if (!config || !ui) return;
    UIFontRef font = ui_font_resolve(ui, config->fontId, nullptr);
    if (!font.font) return;
    f32 top, bottom;
    ui_font_line_metrics(font.font->index, config->fontSize, &top, &bottom);
    // Fallback fonts may make the line taller only when the config leaves the line height at 0;
    // otherwise the height comes from the main font alone.
    u32 widen = config->lineHeight == 0;
    f32 width = ui_text_measure(ui, &font, text.chars, (u32)(text.length > 0 ? text.length : 0), config->fontSize,
                                config->letterSpacing, widen ? &top : nullptr, widen ? &bottom : nullptr);
    // Padding and the outline surround the text on every side.
    f32 p = (f32)config->padding + (f32)config->outlineWidth;
    *out = {width + 2 * p, top + bottom + 2 * p, top + p};
}

Weave_Dimensions ui_measure_text_callback(Weave_StringSlice text, Weave_TextElementConfig* config, void* user) {
    Weave_Dimensions d;
    ui_measure_text(&d, text, config, (UISystem*)user);
    return d;
}

f32 ui_text_width(UISystem* ui, u64 font, const char* text, u32 length, f32 size, f32 spacing) {
    // A value without a generation is no handle: it measures as font id 0.
    UIFontRef f = ui_font_resolve(ui, font >> 32 ? (u16)(u32)font : 0, nullptr);
    return ui_text_measure(ui, &f, text, length, size, spacing, nullptr, nullptr);
}

// Returns the metrics multiplied by the size, the form ui_font_line_height expects. A value
// without a generation uses whatever font id 0 resolves to, and a font with no index gives zeros.
UIFontMetrics ui_font_metrics(UISystem* ui, u64 font, f32 size) {
    const UIFontBlobAsset* index = nullptr;
    if (font >> 32) {
        index = ui_font_index_blob(ui, font);
    } else {
        UIFontRef f = ui_font_resolve(ui, 0, nullptr);
        if (f.font) index = f.font->index;
    }
    if (!index) return {0, 0, 0};
    return {index->metrics.line_height * size, index->metrics.ascender * size, index->metrics.descender * size};
}

// ---- New data for a cooked index ----

// The slot's index and pages go before the index's bytes are freed: what was drawn from the pages
// is released three frames later, page loads still on their way are dropped when they complete.
static void ui_font_slot_drop_index(UISystem* ui, UIFontSlot* slot) {
    for (u32 p = 0; slot->pages && p < slot->page_count; p++) {
        UIFontPage* page = &slot->pages[p];
        // The atlas size is read from the old index, so this has to happen before the slot's index
        // is cleared below.
        if (page->state == UI_PAGE_RESIDENT && !page->pinned) {
            u32 bytes = (u32)(slot->index->atlas.width * slot->index->atlas.height * 4);
            ui->resident_page_bytes = ui->resident_page_bytes > bytes ? ui->resident_page_bytes - bytes : 0;
        }
        // A page still loading has an asset but no texture, and one given in memory has a texture
        // but no asset; both go through the queue.
        if (page->texture || page->asset) ui_retire_push(ui, page->texture, page->asset, ui->frame_counter + 3);
    }
    slot->index = nullptr;
    slot->pages = nullptr;  // the records stay for the next index
    slot->page_count = 0;
    slot->pages_ready = 0;
    // Text measured or drawn with the old index must not be reused.
    ui->page_changes++;
    ui_reset_measured_text(ui);
}

// Every cooked font over the asset follows its new data: the old index is dropped before the swap
// and the new one, checked as a load checks it, is taken after it; its pages load again.
static void ui_font_index_change(AssetSystem* assets, AssetHandle asset, u32 phase, void* user) {
    UISystem* ui = (UISystem*)user;
    for (u32 i = 0; i < ui->fonts.count; i++) {
        UIFontSlot* s = (UIFontSlot*)(ui->fonts.slots + (u64)i * ui->fonts.element_size);
        // One asset can back several slots, so the loop goes on after a match. Run-time fonts own
        // their index and are left alone.
        if (s->runtime || s->asset != asset) continue;
        // Phase 0 comes while the old bytes are still valid, the other phase once the new ones are
        // in place.
        if (phase == 0) {
            ui_font_slot_drop_index(ui, s);
            continue;
        }
        const AssetEntry* entry = asset_get_entry(assets, asset);
        // If the new index fails its check, the slot stays without one and its text is not drawn.
        // If it holds, the next ui_font_pages_update sets up the pages again.
        if (entry) ui_font_index_attach(s, asset_get_blob(assets, asset), entry->size, asset_get_path(assets, asset));
    }
}

// ---- Frame hooks ----

void ui_fonts_create(UISystem* ui, const UIInitDesc* desc) {
    u32 slots = desc && desc->font_slots ? desc->font_slots : UI_DEFAULT_FONT_SLOTS;
    ui_handle_table_init(&ui->fonts, "ui: fonts", sizeof(UIFontSlot), slots);
    ui_handle_table_init(&ui->families, "ui: font families", sizeof(UIFontFamily), slots);
    // Address space for every texture a burst of evictions can queue within three frames.
    ui->retire_arena = ARENA_CREATE(QV_MB(16), QV_KB(16));
    arena_set_name(ui->retire_arena, "ui: font page retire");
    // Must match the 16 records pushed on the next line.
    ui->retire_capacity = 16;
    ui->retire = (UIFontPageRetire*)arena_push(ui->retire_arena, sizeof(UIFontPageRetire) * 16, 8, 0);
}

// Picks the default font: the path from the init description, then the system UI font, then the
// engine's own cooked font. With no asset system it returns first, and the UI has no default font.
void ui_fonts_load_default(UISystem* ui, const UIInitDesc* desc) {
    if (!ui->assets) return;
    // Registered with the same function and user that ui_fonts_destroy passes to remove it; a
    // change of either must be made in both places.
    asset_add_change_listener(ui->assets, blob_type_hash("UIFontBlobAsset"), ui_font_index_change, ui);
    if (desc && desc->font_path) {
        ui->default_font = ui_load_font(ui, desc->font_path);
        return;
    }
    Arena* arena = nullptr;
    OsFont* os = ui_open_system_font(nullptr, &arena);
    if (os) ui->default_font = ui_load_font_os(ui, os, arena, ui_font_cache_folder(ui));
    // Covers both a system font that could not be opened and one that opened but could not be made
    // into a font slot.
    if (!ui->default_font) ui->default_font = ui_load_font(ui, "engine/fonts/inter/Inter-Regular.qva");
}

void ui_fonts_update(UISystem* ui) {
    ui_font_pages_update(ui);
}

void ui_fonts_generate(UISystem* ui) {
    for (u32 i = 0; i < ui->fonts.count; i++) {
        UIFontSlot* s = (UIFontSlot*)(ui->fonts.slots + (u64)i * ui->fonts.element_size);
        if (s->runtime) font_runtime_generate(s->runtime);
    }
}

void ui_fonts_destroy(UISystem* ui) {
    // Releases what the slots own while their memory still exists; the table's arena goes only at
    // the end.
    for (u32 i = 0; i < ui->fonts.count; i++) {
        UIFontSlot* s = (UIFontSlot*)(ui->fonts.slots + (u64)i * ui->fonts.element_size);
        if (s->runtime) font_runtime_destroy(s->runtime);
        for (u32 p = 0; s->pages && p < s->page_count; p++) {
            ui_gpu_destroy_texture(s->pages[p].texture);
            if ((s->pages[p].asset >> 32) && ui->assets) asset_release(ui->assets, s->pages[p].asset);
        }
    }
    // Entries still queued are released at once, whatever their release frame.
    for (u32 i = 0; i < ui->retire_count; i++) {
        ui_gpu_destroy_texture(ui->retire[i].texture);
        if ((ui->retire[i].asset >> 32) && ui->assets) asset_release(ui->assets, ui->retire[i].asset);
    }
    ui->retire_count = 0;
    // Once this is gone, a later change of a font asset can no longer call back into a destroyed
    // UI.
    if (ui->assets) asset_remove_change_listener(ui->assets, ui_font_index_change, ui);
    ui_families_destroy(ui);
    if (ui->fonts.arena) arena_destroy(ui->fonts.arena);
    if (ui->families.arena) arena_destroy(ui->families.arena);
    if (ui->retire_arena) arena_destroy(ui->retire_arena);
}
