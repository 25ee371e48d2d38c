// ui_family.cpp: cooked and OS-backed font families, style matching, system fonts shared by
// identity, the family stacks and the per-code-point fallback chain.
#include "engine/ui/ui_family.h"

#include <stdlib.h>
#include <string.h>

#include "engine/assets/assets.h"
#include "engine/ui/ui_system.h"
#include "lib/fmt.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_time.h"

// ---- Table and stacks ----

UIFontFamily* ui_family_get(const UISystem* ui, u64 family) {
    return ui ? (UIFontFamily*)ui_handle_table_get(&ui->families, family) : nullptr;
}

static UIFontFamily* ui_family_new(UISystem* ui, u64* handle) {
    if (!ui_handle_table_reserve(&ui->families, "font family")) {
        *handle = 0;
        return nullptr;
    }
    UIFontFamily* f = (UIFontFamily*)ui_handle_table_take(&ui->families, handle);
    if (f) f->ui = ui;
    return f;
}

void ui_push_font_family(UISystem* ui, u64 family, u32 style_key) {
    if (ui->family_depth < UI_FONT_STACK) ui->family_stack[ui->family_depth++] = family;
    if (ui->style_depth < UI_FONT_STACK) ui->style_stack[ui->style_depth++] = style_key;
}

void ui_pop_font_family(UISystem* ui) {
    if (ui->family_depth) ui->family_depth--;
    if (ui->style_depth) ui->style_depth--;
}

// ---- Cooked families ----

static void ui_family_loaded(const AssetLoadResult* result) {
    UIFontFamily* f = (UIFontFamily*)result->user;
    const UIFontFamilyBlobAsset* blob = (const UIFontFamilyBlobAsset*)result->blob;
    if (!blob) return;
    f->style_count = 0;
    // The asset system checked the styles when it loaded their fonts; the name is read here.
    u32 name_len;
    const char* error = nullptr;
    const char* name = asset_blob_string(blob, (u32)result->size, &blob->family_name, &name_len, &error);
    if (!name) {
        QV_LOG_ERROR("ui", "ui: font family % is damaged (%); it has no styles",
                     asset_get_path(f->ui->assets, result->handle), error);
        return;
    }
    u32 n = blob->styles.type_size == sizeof(UIFontStyleEntry) ? blob->styles.size / blob->styles.type_size : 0;
    const UIFontStyleEntry* e = n ? (const UIFontStyleEntry*)blob_rel_resolve(&blob->styles) : nullptr;
    for (u32 i = 0; i < n && f->style_count < UI_FAMILY_STYLES; i++) {
        UIFontStyle* s = &f->styles[f->style_count++];
        *s = {};
        s->weight = e[i].weight;
        s->italic = e[i].italic;
        s->width = e[i].width;
        s->asset = e[i].font.handle;
    }
    string64_set_n(&f->name, name, name_len);
    ui_reset_measured_text(f->ui);
}

u64 ui_load_family(UISystem* ui, const char* path) {
    QV_ASSERTF(ui->assets, "ui_load_family: pass an AssetSystem to ui_create to load families");
    u64 handle;
    UIFontFamily* f = ui_family_new(ui, &handle);
    if (!f) return 0;
    AssetLoadDesc d = {};
    d.path = path;
    d.on_loaded = ui_family_loaded;
    d.user = f;
    f->asset = asset_load(ui->assets, &d);
    return handle;
}

const UIFontStyle* ui_family_find_style(const UIFontFamily* f, u32 key) {
    if (!f->style_count) return nullptr;
    i32 weight = (i32)(key & 0xFFFF) ? (i32)(key & 0xFFFF) : 400;
    i32 width = (i32)(key >> 24) ? (i32)(key >> 24) : 5;
    u8 italic = (u8)(key >> 16);
    i32 d = 1 << 30;
    for (u32 i = 0; i < f->style_count; i++) {
        i32 w = f->styles[i].width ? f->styles[i].width : 5;
        d = abs(width - w) < d ? abs(width - w) : d;
    }
    const UIFontStyle* best[2] = {nullptr, nullptr};  // italic equal, others
    for (u32 i = 0; i < f->style_count; i++) {
        const UIFontStyle* s = &f->styles[i];
        i32 w = s->width ? s->width : 5;
        if (abs(width - w) != d) continue;
        u32 group = s->italic == italic ? 0 : 1;
        const UIFontStyle* b = best[group];
        i32 sw = s->weight ? s->weight : 400;
        if (!b) {
            best[group] = s;
            continue;
        }
        i32 bw = b->weight ? b->weight : 400;
        i32 ds = abs(weight - sw), db = abs(weight - bw);
        if (ds < db || (ds == db && sw < bw)) best[group] = s;
    }
    return best[0] ? best[0] : best[1];
}

// ---- OS-backed families ----

u64 ui_family_create_os(UISystem* ui, const char* name, const char* cache_dir) {
    u64 handle;
    UIFontFamily* f = ui_family_new(ui, &handle);
    if (!f) return 0;
    f->os_backed = 1;
    f->request.family = name;
    f->cache_dir = cache_dir;
    string64_set(&f->name, name ? name : "os-system");
    return handle;
}

u64 ui_family_create_os_list(UISystem* ui, const char* const* names, u32 count, const char* cache_dir) {
    if (!count) return ui_family_create_os(ui, nullptr, cache_dir);
    u64 handle = ui_family_create_os(ui, names[0], cache_dir);
    UIFontFamily* f = ui_family_get(ui, handle);
    if (!f) return 0;
    Allocator a;
    arena_allocator(&a, ui->system_arena);
    f->name_count = count < UI_FAMILY_NAMES ? count : UI_FAMILY_NAMES;
    for (u32 i = 0; i < f->name_count; i++) f->names[i] = cstr_dup_n(&a, names[i], cstr_len(names[i]));
    f->request.family = f->names[0];
    return handle;
}

u64 ui_family_create_mono(UISystem* ui, const char* cache_dir) {
    u64 handle = ui_family_create_os(ui, nullptr, cache_dir);
    UIFontFamily* f = ui_family_get(ui, handle);
    if (!f) return 0;
    string64_set(&f->name, "os-mono");
    f->request.mono = 1;
    return handle;
}

u64 ui_default_font(UISystem* ui) {
    if (!ui->default_family_made) {
        ui->default_family = ui_family_create_os(ui, nullptr, nullptr);
        ui->default_family_made = 1;
    }
    return ui->default_family;
}

static const char* ui_family_cache(const UISystem* ui, const UIFontFamily* f) {
    const char* dir = f->cache_dir ? f->cache_dir : ui->font_cache_dir;
    return dir && dir[0] ? dir : nullptr;
}

OsFont* ui_open_system_font(const OsFontDesc* request, Arena** arena_out) {
    Arena* arena = font_runtime_arena_create();
    Allocator a;
    arena_allocator(&a, arena);
    OsFontDesc none = {};
    OsFont* font = os_font_open_system(request ? request : &none, &a);
    if (!font) {
        arena_destroy(arena);
        arena = nullptr;
    }
    *arena_out = arena;
    return font;
}

u64 ui_load_font_os(UISystem* ui, OsFont* font, Arena* arena, const char* cache_dir) {
    u64 identity = os_font_hash(font);
    for (u32 i = 0; i < ui->fonts.count; i++) {
        UIFontSlot* s = (UIFontSlot*)(ui->fonts.slots + (u64)i * ui->fonts.element_size);
        if (s->runtime && s->os_identity == identity) {
            os_font_free(font);
            if (arena) arena_destroy(arena);
            return ui_handle_table_handle(&ui->fonts, i);
        }
    }
    u64 handle = ui_load_font_runtime_os(ui, font, arena, cache_dir, identity);
    if (UIFontSlot* s = ui_font_slot(ui, handle)) s->os_identity = identity;
    return handle;
}

static OsFontDesc ui_style_request(const char* family, u32 weight, u32 italic, u32 width, u32 mono) {
    OsFontDesc d = {};
    d.family = family;
    d.weight = (u16)weight;
    d.italic = italic ? 1 : 0;
    d.stretch = (u8)(width == 5 ? 0 : width);
    d.bold = weight >= 600;
    d.mono = (i32)mono;
    return d;
}

static UIFontStyle* ui_family_resolve(UISystem* ui, UIFontFamily* f, u32 key) {
    u32 w = key & 0xFFFF;
    if (!w) w = 400;
    w = (w + 50) / 100 * 100;
    w = w < 100 ? 100 : (w > 900 ? 900 : w);
    u32 italic = ((key >> 16) & 0xFF) != 0;
    u32 width = key >> 24;
    width = width == 0 ? 5 : (width > 9 ? 9 : width);
    for (u32 i = 0; i < f->style_count; i++) {
        UIFontStyle* s = &f->styles[i];
        if (s->weight == w && s->italic == italic && s->width == width) return s;
    }
    u32 normalised = ui_style_key(w, italic, width);
    for (u32 i = 0; i < f->failed_count; i++)
        if (f->failed_keys[i] == normalised) return nullptr;
    if (f->style_count >= UI_FAMILY_STYLES) {
        QV_LOG_ERROR("ui", "ui_family_resolve: os-backed family style cache full");
        return nullptr;
    }
    Arena* arena = nullptr;
    OsFontDesc request = ui_style_request(f->request.family, w, italic, width, f->request.mono);
    OsFont* font = ui_open_system_font(&request, &arena);
    if (f->name_count && !f->resolved) {
        u32 tried = 0;
        for (u32 i = 1; !font && i <= f->name_count; i++) {
            tried = i;
            f->request.family = i < f->name_count ? f->names[i] : nullptr;
            request.family = f->request.family;
            font = ui_open_system_font(&request, &arena);
        }
        f->chosen = tried;
        f->resolved = 1;
        QV_LOG_INFO("ui", "ui font-family: using %", f->request.family ? f->request.family : "<system>");
    }
    // A style the platform cannot give is asked for once: measuring and drawing ask every frame.
    u64 handle = 0;
    if (!font) {
        QV_LOG_ERROR("ui", "ui_family_resolve: os_font_open_system failed for family %",
                     f->request.family ? f->request.family : "<system>");
    } else {
        handle = ui_load_font_os(ui, font, arena, ui_family_cache(ui, f));
    }
    if (!handle) {
        if (f->failed_count < UI_FAMILY_STYLES) f->failed_keys[f->failed_count++] = normalised;
        return nullptr;
    }
    UIFontStyle* s = &f->styles[f->style_count++];
    *s = {};
    s->weight = (u16)w;
    s->italic = (u8)italic;
    s->width = (u8)width;
    s->font = handle;
    return s;
}

UIFontStyle* ui_family_style(UISystem* ui, UIFontFamily* f, u32 key) {
    if (f->os_backed) return ui_family_resolve(ui, f, key);
    UIFontStyle* s = (UIFontStyle*)ui_family_find_style(f, key);
    if (s && !(s->font >> 32)) s->font = ui_font_from_asset(ui, s->asset);
    return s;
}

u64 ui_family_style_font(UISystem* ui, u64 family, u32 key) {
    UIFontFamily* f = ui_family_get(ui, family);
    if (!f) return 0;
    UIFontStyle* s = ui_family_style(ui, f, key);
    if (!s) return 0;
    UIFontSlot* slot = ui_font_slot(ui, s->font);
    if (slot && !slot->owner_family) {
        slot->owner_family = family;
        slot->owner_style = ui_style_key(s->weight, s->italic, s->width);
    }
    return s->font;
}

u32 ui_family_ready(UISystem* ui, u64 family, u32 key) {
    UIFontFamily* f = ui_family_get(ui, family);
    if (!f) return 0;
    if (f->os_backed) return 1;
    if (!f->style_count) return 0;
    return ui_font_ready(ui, ui_family_style_font(ui, family, key));
}

void ui_family_set_fallbacks(UISystem* ui, u64 family, const u64* fallbacks, u32 count) {
    UIFontFamily* f = ui_family_get(ui, family);
    if (!f) {
        QV_LOG_ERROR("ui", "ui_family_set_fallbacks: invalid family");
        return;
    }
    f->fallback_count = count < UI_STYLE_FALLBACKS ? count : UI_STYLE_FALLBACKS;
    for (u32 i = 0; i < f->fallback_count; i++) f->fallbacks[i] = fallbacks[i];
    u32 r = f->resolved && f->chosen + 1 < f->name_count ? f->name_count - f->chosen - 1 : 0;
    for (u32 i = 0; i < f->style_count; i++) {
        UIFontStyle* s = &f->styles[i];
        u32 kept = 0;
        for (u32 j = 0; j < s->fallback_count; j++)
            if (s->fallbacks[j].candidate < r) s->fallbacks[kept++] = s->fallbacks[j];
        s->fallback_count = kept;
        if (s->next_candidate > r) s->next_candidate = (u8)r;
    }
    ui_reset_measured_text(ui);
}

// ---- Fallback ----

static u32 ui_os_names_after(const UIFontFamily* f) {
    return f->resolved && f->chosen + 1 < f->name_count ? f->name_count - f->chosen - 1 : 0;
}

static u32 ui_fallback_known(UISystem* ui, const UIFontStyle* s, u64 identity) {
    const UIFontSlot* own = ui_font_slot(ui, s->font);
    if (own && own->os_identity == identity) return 1;
    for (u32 i = 0; i < s->fallback_count; i++) {
        const UIFontSlot* f = ui_font_slot(ui, s->fallbacks[i].font);
        if (f && f->os_identity == identity) return 1;
    }
    return 0;
}

// 0 opened (font out), 1 nothing, 2 not ready.
static u32 ui_fallback_open(UISystem* ui, const UIFontRef* rf, u32 candidate, u64* out) {
    UIFontFamily* f = rf->family;
    UIFontStyle* s = rf->style;
    u32 r = ui_os_names_after(f), e = f->fallback_count;
    *out = 0;
    if (candidate < r) {
        Arena* arena = nullptr;
        OsFontDesc req = ui_style_request(f->names[f->chosen + 1 + candidate], s->weight, s->italic, s->width, 0);
        OsFont* font = ui_open_system_font(&req, &arena);
        if (!font) return 1;
        if (ui_fallback_known(ui, s, os_font_hash(font))) {
            os_font_free(font);
            arena_destroy(arena);
            return 1;
        }
        *out = ui_load_font_os(ui, font, arena, ui_family_cache(ui, f));
        return *out ? 0 : 1;
    }
    u64 family = candidate < r + e ? f->fallbacks[candidate - r] : ui_default_font(ui);
    UIFontFamily* other = ui_family_get(ui, family);
    if (!other || other == f) return 1;
    if (other->os_backed || other->style_count) {
        UIFontStyle* st = ui_family_style(ui, other, ui_style_key(s->weight, s->italic, s->width));
        *out = st ? st->font : 0;
        return *out >> 32 ? 0 : 1;
    }
    if (ui->assets && asset_get_state(ui->assets, other->asset) != ASSET_STATE_FAILED) return 2;
    return 1;
}

static const MsdfGlyph* ui_fallback_find(UISystem* ui, UIFontStyle* s, u32 cp, u32 first, u32 end, UIFontSlot** out) {
    for (u32 i = 0; i < s->fallback_count; i++) {
        if (s->fallbacks[i].candidate < first || s->fallbacks[i].candidate >= end) continue;
        UIFontSlot* slot = ui_font_slot(ui, s->fallbacks[i].font);
        const MsdfGlyph* g = slot ? ui_font_glyph(slot->index, cp) : nullptr;
        if (g) {
            *out = slot;
            return g;
        }
    }
    return nullptr;
}

static const MsdfGlyph* ui_fallback_next(UISystem* ui, const UIFontRef* rf, u32 cp, u32 limit, u32* pending,
                                         UIFontSlot** out) {
    UIFontFamily* f = rf->family;
    UIFontStyle* s = rf->style;
    u32 r = ui_os_names_after(f), e = f->fallback_count;
    while (s->next_candidate < limit) {
        if (s->fallback_count >= UI_STYLE_FALLBACKS) {
            QV_LOG_WARN("ui", "ui font fallback: % keeps % fallback fonts at most; the rest of its order is not opened",
                        f->name.value, UI_STYLE_FALLBACKS);
            s->next_candidate = (u8)(r + e + 1);
            return nullptr;
        }
        u32 candidate = s->next_candidate;
        u64 start = os_now_ns();
        u64 font = 0;
        u32 result = ui_fallback_open(ui, rf, candidate, &font);
        if (result == 2) {
            *pending = 1;
            return nullptr;
        }
        s->next_candidate++;
        UIFontSlot* slot = ui_font_slot(ui, font);
        if (result != 0 || !slot || !slot->index) continue;
        u32 known = font == s->font;
        for (u32 i = 0; i < s->fallback_count; i++) {
            const UIFontSlot* other = ui_font_slot(ui, s->fallbacks[i].font);
            known |= s->fallbacks[i].font == font ||
                     (other && other->os_identity && other->os_identity == slot->os_identity);
        }
        if (known) continue;
        s->fallbacks[s->fallback_count++] = {font, (u8)candidate};
        QV_LOG_INFO("ui", "ui font fallback: % opened fallback % (candidate %) for U+% in % ms", f->name.value,
                    s->fallback_count, candidate, fmt_arg_hex(cp), os_ns_to_ms(os_ns_elapsed(os_now_ns(), start)));
        const MsdfGlyph* g = ui_font_glyph(slot->index, cp);
        if (g) {
            *out = slot;
            return g;
        }
    }
    return nullptr;
}

// The platform's own face for a code point, cached by code point, family and style.
static u64 ui_fallback_platform_font(UISystem* ui, const UIFontRef* rf, u32 cp) {
    UIFontStyle* s = rf->style;
    u64 key = (u64)cp | (u64)(s->weight & 0x3FF) << 21 | (u64)(s->italic & 1) << 31 | (u64)(s->width & 0xF) << 32 |
              (u64)(u32)rf->family_handle << 36;
    if (!ui->fallback_buckets) {
        ui->fallback_bucket_count = 64;
        ui->fallback_buckets = (u32*)ui->heap.alloc(ui->heap.user, 64 * sizeof(u32), 4, 0);
        memset(ui->fallback_buckets, 0xFF, 64 * sizeof(u32));
        ui->fallback_capacity = 32;
        ui->fallback_keys = (u64*)ui->heap.alloc(ui->heap.user, 32 * sizeof(u64), 8, 0);
        ui->fallback_fonts = (u64*)ui->heap.alloc(ui->heap.user, 32 * sizeof(u64), 8, 0);
    }
    u64 h = key ^ (key >> 33);
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    u32 mask = ui->fallback_bucket_count - 1;
    for (u32 i = (u32)h & mask; ui->fallback_buckets[i] != 0xFFFFFFFFu; i = (i + 1) & mask)
        if (ui->fallback_keys[ui->fallback_buckets[i]] == key) return ui->fallback_fonts[ui->fallback_buckets[i]];
    // First time: ask the platform, then remember the answer (0 when it had none).
    const UIFontFamily* f = rf->family;
    const char* name = f->resolved && f->name_count ? f->request.family : f->name.value;
    OsFontDesc req = ui_style_request(name, s->weight, s->italic, s->width, 0);
    Arena* arena = font_runtime_arena_create();
    Allocator a;
    arena_allocator(&a, arena);
    u64 start = os_now_ns();
    OsFont* face = os_font_fallback(&req, cp, &a);
    u64 font = 0;
    if (face) {
        font = ui_load_font_os(ui, face, arena, ui_family_cache(ui, f));
        QV_LOG_INFO("ui", "ui font fallback: % opened the platform's face for U+% in % ms", f->name.value,
                    fmt_arg_hex(cp), os_ns_to_ms(os_ns_elapsed(os_now_ns(), start)));
    } else {
        arena_destroy(arena);
    }
    if (ui->fallback_bucket_count < 2 * ui->fallback_count + 2) {
        u32 grown = ui->fallback_bucket_count * 2;
        u32* buckets = (u32*)ui->heap.alloc(ui->heap.user, grown * sizeof(u32), 4, 0);
        memset(buckets, 0xFF, grown * sizeof(u32));
        for (u32 i = 0; i < ui->fallback_count; i++) {
            u64 k = ui->fallback_keys[i], kh = k ^ (k >> 33);
            kh *= 0xFF51AFD7ED558CCDull;
            kh ^= kh >> 33;
            u32 j = (u32)kh & (grown - 1);
            while (buckets[j] != 0xFFFFFFFFu) j = (j + 1) & (grown - 1);
            buckets[j] = i;
        }
        ui->heap.free(ui->heap.user, ui->fallback_buckets);
        ui->fallback_buckets = buckets;
        ui->fallback_bucket_count = grown;
        mask = grown - 1;
    }
    if (ui->fallback_count == ui->fallback_capacity) {
        ui->fallback_capacity *= 2;
        ui->fallback_keys = (u64*)ui->heap.realloc(ui->heap.user, ui->fallback_keys, ui->fallback_capacity * 8, 0);
        ui->fallback_fonts = (u64*)ui->heap.realloc(ui->heap.user, ui->fallback_fonts, ui->fallback_capacity * 8, 0);
    }
    u32 i = (u32)h & mask;
    while (ui->fallback_buckets[i] != 0xFFFFFFFFu) i = (i + 1) & mask;
    ui->fallback_buckets[i] = ui->fallback_count;
    ui->fallback_keys[ui->fallback_count] = key;
    ui->fallback_fonts[ui->fallback_count++] = font;
    return font;
}

const MsdfGlyph* ui_glyph_platform_fallback(UISystem* ui, const UIFontRef* rf, u32 cp, UIFontSlot** out) {
    if (!rf->family || !rf->style) return nullptr;
    UIFontSlot* slot = ui_font_slot(ui, ui_fallback_platform_font(ui, rf, cp));
    const MsdfGlyph* g = slot ? ui_font_glyph(slot->index, cp) : nullptr;
    if (g) *out = slot;
    return g;
}

const MsdfGlyph* ui_glyph_fallback(UISystem* ui, const UIFontRef* rf, u32 cp, UIFontSlot** out) {
    *out = rf->font;
    if (!rf->family || !rf->style) return nullptr;
    u32 r = ui_os_names_after(rf->family), e = rf->family->fallback_count, pending = 0;
    const MsdfGlyph* g = ui_fallback_find(ui, rf->style, cp, 0, r + e, out);
    if (!g) g = ui_fallback_next(ui, rf, cp, r + e, &pending, out);
    if (!g && !pending) g = ui_glyph_platform_fallback(ui, rf, cp, out);
    if (!g && !pending) g = ui_fallback_find(ui, rf->style, cp, r + e, r + e + 1, out);
    if (!g && !pending) g = ui_fallback_next(ui, rf, cp, r + e + 1, &pending, out);
    if (!g) *out = rf->font;
    return g;
}

void ui_families_destroy(UISystem* ui) {
    if (ui->fallback_buckets) {
        ui->heap.free(ui->heap.user, ui->fallback_buckets);
        ui->heap.free(ui->heap.user, ui->fallback_keys);
        ui->heap.free(ui->heap.user, ui->fallback_fonts);
        ui->fallback_buckets = nullptr;
    }
}
