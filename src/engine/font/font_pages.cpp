// font_pages.cpp: the glyph queue, generation of one batch spread over the lanes, and placing the
// generated glyphs into page cells (texture uploads, CPU copies and the records' quads).
#include <string.h>

#include "engine/font/font_runtime.h"
#include "engine/font/internal/font_internal.h"
#include "lib/fmt.h"
#include "lib/lane_barrier.h"
#include "lib/lane_range.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_memory.h"

namespace {

// Null while no texture functions are set; otherwise it points at g_texture_ops_copy, so the
// struct handed to font_texture_ops_set need not outlive the call.
const FontTextureOps* g_texture_ops;
FontTextureOps g_texture_ops_copy;

// A thread without a context counts as the main lane, so it takes the batch and publishes it
// itself.
bool on_main_lane() {
    ThreadContext* ctx = tctx_current();
    return !ctx || ctx->lane == 0;
}

// Fills the record of a placed glyph: quads from the centre of the bitmap's first texel to that
// of its last, in ems relative to the pen and in page pixels.
void place_record(MsdfGlyph* r, const MsdfGlyphWork& w, f64 unit_scale, u32 page, u32 x, u32 y) {
    f64 s = w.pixels_per_unit, b = w.border, g = unit_scale;
    // A texel position over pixels_per_unit is in font units; subtracting the translation makes it
    // relative to the pen, and unit_scale turns it into ems.
    r->em_left = (f32)(((b + 0.5) / s - w.translate_x) * g);
    r->em_bottom = (f32)(((b + 0.5) / s - w.translate_y) * g);
    r->em_right = (f32)(((w.width - b - 0.5) / s - w.translate_x) * g);
    r->em_top = (f32)(((w.height - b - 0.5) / s - w.translate_y) * g);
    // The same texel centres as the em quad, so both rectangles describe one area. A bitmap 40
    // wide with border 4, placed at x = 64, gets px_left 68.5 and px_right 64 + 40 - 4 - 0.5 =
    // 99.5.
    r->px_left = (f32)(x + b + 0.5);
    r->px_bottom = (f32)(y + b + 0.5);
    r->px_right = (f32)(x + w.width - b - 0.5);
    r->px_top = (f32)(y + w.height - b - 0.5);
    r->page = page;
    r->resident = 1;
}

}  // namespace

void font_texture_ops_set(const FontTextureOps* ops) {
    if (ops) g_texture_ops_copy = *ops;
    g_texture_ops = ops ? &g_texture_ops_copy : nullptr;
}

const FontTextureOps* font_texture_ops(void) {
    return g_texture_ops;
}

// The copy comes straight from the system and not from the runtime's arena, so a single page can
// be given back while the font lives on. It has to be released with font_page_copy_free.
u8* font_page_copy_alloc(void) {
    void* p = os_reserve(FONT_PAGE_BYTES);
    bool ok = p && os_commit(p, FONT_PAGE_BYTES);
    QV_ASSERTF(ok, "font runtime: no memory for a % page copy", FONT_PAGE_BYTES);
    return (u8*)p;
}

void font_page_copy_free(u8* copy) {
    os_free(copy, FONT_PAGE_BYTES);
}

// The inverse of font_glyph_cell_of: 16 cells a row, the first row at the largest y. Cell 17 is
// column 1 of the second row, so x is 1 cell and y is 14 cells.
void font_cell_origin(u32 cell, u32* page, u32* x, u32* y) {
    u32 n = cell % FONT_CELLS_PER_PAGE;
    *page = cell / FONT_CELLS_PER_PAGE;
    *x = (n % 16) * FONT_CELL_PX;
    *y = (15 - n / 16) * FONT_CELL_PX;
}

void font_runtime_request_glyph(FontRuntime* rt, u32 glyph) {
    if (glyph >= rt->record_count || rt->glyph_state[glyph] != FONT_GLYPH_NONE) return;
    // A full queue drops the request but leaves the state at FONT_GLYPH_NONE, so the same glyph
    // can be asked for again later.
    if (rt->pending_count >= FONT_MAX_PENDING) return;
    rt->glyph_state[glyph] = FONT_GLYPH_QUEUED;
    rt->pending[rt->pending_count++] = glyph;
}

u32 font_runtime_take_batch(FontRuntime* rt) {
    // The slots still hold a batch that font_runtime_upload_pages has not consumed; filling them
    // now would overwrite it.
    if (rt->slots_ready) return 0;
    u32 n = rt->pending_count < FONT_BATCH_GLYPHS ? rt->pending_count : FONT_BATCH_GLYPHS;
    if (n == 0) return 0;
    for (u32 i = 0; i < n; i++) rt->slots[i].glyph = rt->pending[i];
    // The oldest requests leave first and the rest move to the front. The two ranges can overlap,
    // hence memmove.
    memmove(rt->pending, rt->pending + n, sizeof(u32) * (rt->pending_count - n));
    rt->pending_count -= n;
    rt->slot_count = n;
    return n;
}

// Touches no slot but its own and takes its scratch memory per call, which lets the lanes work on
// one batch side by side.
void font_runtime_generate_slot(FontRuntime* rt, u32 i) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    FontGlyphSlot* slot = &rt->slots[i];
    u32 cp = rt->glyphs[slot->glyph].codepoint;
    MsdfGlyphWork work = {};
    u8* pixels = nullptr;
    i32 ok = msdf_glyph_generate(&rt->source, cp, rt->unit_scale, &work, &pixels, &scope.allocator);
    slot->work = work;
    slot->work.shape = {};  // it lived in the scratch scope
    slot->has_outline = work.has_outline;
    slot->has_bitmap = ok && pixels && work.width > 0 && work.height > 0;
    // The pixels lie in the scratch scope, so they are copied before it ends, with rows packed at
    // width * 4 bytes.
    if (slot->has_bitmap) memcpy(slot->pixels, pixels, (u64)work.width * work.height * 4);
    if (!ok) QV_LOG_ERROR("font", "font runtime: glyph U+% does not fit % px cell", fmt_arg_hex(cp), FONT_CELL_PX);
    temp_alloc_scope_end(&scope);
}

// Every lane has to call this, since each one takes part in the barriers.
void font_runtime_generate(FontRuntime* rt) {
    bool main = on_main_lane();
    if (main) {
        rt->generating = 1;
        rt->slots_to_generate = font_runtime_take_batch(rt);
    }
    // No lane may read slots_to_generate before the main lane has stored it. All then see the same
    // count, so on zero they all return and none waits at the second barrier.
    LANE_SYNC();
    u32 n = rt->slots_to_generate;
    if (n == 0) return;
    u64 r = LANE_RANGE(n);
    for (u32 i = range_begin(r); i < range_end(r); i++) font_runtime_generate_slot(rt, i);
    // All slots must be finished before the main lane declares the batch ready for upload.
    LANE_SYNC();
    if (main) rt->slots_ready = 1;
}

void font_runtime_generate_here(FontRuntime* rt) {
    rt->generating = 1;
    u32 n = font_runtime_take_batch(rt);
    rt->slots_to_generate = n;
    for (u32 i = 0; i < n; i++) font_runtime_generate_slot(rt, i);
    if (n) rt->slots_ready = 1;
}

u32 font_runtime_upload_pages(FontRuntime* rt) {
    u32 placed = 0;
    if (rt->slots_ready) {
        const FontTextureOps* tex = font_texture_ops();
        u8 cell[FONT_CELL_PX * FONT_CELL_PX * 4];
        for (u32 i = 0; i < rt->slot_count; i++) {
            FontGlyphSlot* slot = &rt->slots[i];
            // Set before the bitmap is looked at, so a glyph without one is not queued again.
            rt->glyph_state[slot->glyph] = FONT_GLYPH_DONE;
            MsdfGlyph* r = &rt->glyphs[slot->glyph];
            if (!slot->has_bitmap) {
                r->resident = 0;
                continue;
            }
            // Only glyphs with a bitmap use up a cell.
            u32 c = rt->next_cell++, p, x, y;
            font_cell_origin(c, &p, &x, &y);
            if (p >= rt->page_count) {
                QV_LOG_ERROR("font", "font runtime: page capacity exhausted");
                break;
            }
            if (!rt->page_textures[p] && tex) rt->page_textures[p] = tex->make(nullptr, FONT_PAGE_PX, FONT_PAGE_PX);
            // The whole cell is uploaded although the bitmap may be smaller; without clearing,
            // texels of the previous glyph would show in the rest.
            memset(cell, 0, sizeof cell);
            u32 w = (u32)slot->work.width, h = (u32)slot->work.height;
            for (u32 k = 0; k < h; k++) memcpy(cell + k * FONT_CELL_PX * 4, slot->pixels + k * w * 4, w * 4);
            if (rt->page_textures[p]) tex->update(rt->page_textures[p], x, y, FONT_CELL_PX, FONT_CELL_PX, cell);
            if (rt->cache_on) {
                if (!rt->page_copies[p]) rt->page_copies[p] = font_page_copy_alloc();
                for (u32 k = 0; k < FONT_CELL_PX; k++)
                    memcpy(rt->page_copies[p] + (u64)(y + k) * FONT_PAGE_PX * 4 + x * 4, cell + k * FONT_CELL_PX * 4,
                           FONT_CELL_PX * 4);
                rt->page_dirty[p] = 1;
                rt->cache_dirty = 1;
            }
            place_record(r, slot->work, rt->unit_scale, p, x, y);
            // A full page is written at once and needs no CPU copy any more.
            if (rt->cache_on && c % FONT_CELLS_PER_PAGE == FONT_CELLS_PER_PAGE - 1 && font_cache_write_page(rt, p)) {
                // Reached only when the write succeeded. After a failure the copy stays, and
                // font_runtime_flush can try again.
                font_page_copy_free(rt->page_copies[p]);
                rt->page_copies[p] = nullptr;
            }
            placed++;
        }
        rt->slot_count = 0;
        rt->slots_ready = 0;
    }
    // Cleared even when no batch was ready; until then font_runtime_has_pending reports false.
    rt->generating = 0;
    if (rt->cache_on && rt->cache_dirty) {
        // A placed glyph restarts the count, so the cache is written after FONT_IDLE_FLUSH uploads
        // in a row that placed nothing, not in the middle of a burst.
        if (placed > 0) {
            rt->idle_uploads = 0;
        } else if (++rt->idle_uploads >= FONT_IDLE_FLUSH) {
            font_runtime_flush(rt);
        }
    }
    return placed;
}

u64 font_runtime_page_texture(const FontRuntime* rt, u32 page) {
    return page < rt->page_count ? rt->page_textures[page] : 0;
}

// Writes every dirty page (stopping at the first failure, so the index never names a missing
// file), then the index.
void font_runtime_flush(FontRuntime* rt) {
    // Reset before any write is tried, so after a failure the idle count has to run up in full
    // before the next attempt.
    rt->idle_uploads = 0;
    if (!rt->cache_on || !rt->cache_dirty) return;
    for (u32 p = 0; p < rt->page_count; p++)
        if (rt->page_dirty[p] && rt->page_copies[p] && !font_cache_write_page(rt, p)) return;
    // A failed index write leaves cache_dirty set, and a later flush repeats it.
    if (font_cache_write_index(rt)) rt->cache_dirty = 0;
}
