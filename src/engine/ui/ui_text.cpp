// ui_text.cpp: text runs into glyph instances, page groups and their passes; the "UTTX" text
// extension and the text element.
#include "engine/ui/ui_text.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_family.h"
#include "engine/ui/ui_geometry.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text_shadow.h"
#include "lib/thread_context.h"
#include "lib/utf8.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// ---- Run parameters ----

const UITextExt* ui_command_text_ext(const Weave_RenderCommand* c) {
    // userData is an untyped pointer, so the tag decides whether it is this extension. Null means
    // plain text: no shadows and no gradient.
    if (c->commandType != WEAVE_RENDER_COMMAND_TYPE_TEXT) return nullptr;
    const UITextExt* e = (const UITextExt*)c->userData;
    return e && e->tag == UI_TEXT_TAG ? e : nullptr;
}

// The page-change counter is part of the key, so a key made before a font page change differs from
// one made after it. The ellipsis takes two bits: shown at the end gives 1, at the start 3.
UITextKeyStyle ui_text_key_style(const UISystem* ui, const Weave_TextRenderData* t) {
    UITextKeyStyle k;
    k.page_generation = (u32)ui->page_changes;
    k.font_id = t->fontId;
    k.ellipsis = (u32)(t->ellipsis != 0) | (u32)(t->ellipsisAtStart != 0) << 1;
    k.font_size = t->fontSize;
    k.letter_spacing = t->letterSpacing;
    k.line_height = t->lineHeight;
    return k;
}

// Gathers what the passes need in pixels and 0..1 colours. The clip index comes from the builder's
// current element state, so this must run while that state still belongs to `c`.
UITextRun ui_text_draw_params(UISystem* ui, const Weave_RenderCommand* c, u32 index, const UIFontRef* ref,
                              const f32 target_size[2]) {
    UITextRun r = {};
    const Weave_TextRenderData* t = &c->renderData.text;
    UIDecomposedTransform tr;
    ui_command_transform(&tr, c);
    f32 dpr = ui->pixel_ratio, opacity = c->firstMultiplier;
    r.ext = ui_command_text_ext(c);
    r.command_index = index;
    const f32 color[4] = {t->textColor.r, t->textColor.g, t->textColor.b, t->textColor.a};
    const f32 outline[4] = {t->outlineColor.r, t->outlineColor.g, t->outlineColor.b, t->outlineColor.a};
    for (u32 i = 0; i < 4; i++) {
        r.color[i] = color[i] / 255.0f;
        r.outline_color[i] = outline[i] / 255.0f;
    }
    // Opacity goes into alpha alone; the colour channels stay unmultiplied. It is also kept by
    // itself in r.opacity, for shadows and gradients, which don't use the text colour's alpha.
    r.color[3] *= opacity;
    r.outline_color[3] *= opacity;
    r.outline_width = (f32)t->outlineWidth * dpr;
    r.opacity = opacity;
    r.intensity = t->colorIntensity > 0 ? t->colorIntensity : 1;
    r.clip_path_index = (u32)ui->clip_reference;
    r.scale = ui_transform_mean_scale(&tr) * dpr;
    r.scale_x = tr.scale_x * dpr;
    r.scale_y = tr.scale_y * dpr;
    const MsdfAtlas* atlas = ref->font ? &ref->font->index->atlas : nullptr;
    // Half the atlas's distance range, carried over to the drawn size. With range 8, atlas size
    // 32, font size 16 and scale_x 2 it is 8 * 0.5 * 2 * 16 / 32 = 4 pixels.
    if (atlas) r.distance_range = atlas->range_px * 0.5f * r.scale_x * t->fontSize / fmaxf(atlas->size_px, 1);
    UIRect box = ui_command_box(c);
    const f32 rect[4] = {box.x * dpr, box.y * dpr, box.w * dpr, box.h * dpr};
    memcpy(r.paint_rect, rect, sizeof rect);
    r.target_size[0] = target_size[0];
    r.target_size[1] = target_size[1];
    return r;
}

// ---- Staging ----

// Room for n staged glyphs, doubling up to the ceiling; the staging arena is reserved for it.
static void ui_glyph_staging_reserve(UISystem* ui, u32 n) {
    // A longer run is not refused: ui_glyph_stage flushes whenever the staging is full. Below the
    // ceiling, capacity 8 and a need of 20 grow to 32.
    if (n > ui->glyph_ceiling) n = ui->glyph_ceiling;
    u32 capacity = ui->glyph_staging_capacity;
    if (capacity >= n) return;
    u32 grown = capacity ? capacity : 8;
    while (grown < n) grown *= 2;
    if (grown > ui->glyph_ceiling) grown = ui->glyph_ceiling;
    Arena* arena = allocator_arena(&ui->glyph_staging_allocator);
    // Pushes just the difference, so the new room must directly follow the old and nothing else
    // may be pushed on this arena. With capacity 0, glyph_staging must already point where the
    // first push lands.
    u8* more = (u8*)arena_push(arena, (u64)(grown - capacity) * sizeof(UIGlyphInstance), 16, 0);
    QV_ASSERTF(more == (u8*)(ui->glyph_staging + capacity), "ui: glyph staging moved on growth");
    ui->glyph_staging_capacity = grown;
}

void ui_glyph_quad(UISystem* ui, const MsdfGlyph* g, const UIFontSlot* font, f32 pen_x, f32 baseline_y, f32 size_x,
                   f32 size_y, f32 dpr, u32 index) {
    const MsdfAtlas* atlas = &font->index->atlas;
    f32* w = ui->glyph_staging[index].f;
    // Em coordinates grow upwards and the screen downwards, hence the subtraction from the
    // baseline. With baseline 100, size_y 20, dpr 2, em_top 0.75 and em_bottom -0.25, the top is
    // (100 - 15) * 2 = 170 and the height 40.
    w[0] = (g->em_left * size_x + pen_x) * dpr;
    w[1] = (baseline_y - g->em_top * size_y) * dpr;
    w[2] = (g->em_right - g->em_left) * size_x * dpr;
    w[3] = (g->em_top - g->em_bottom) * size_y * dpr;
    // An atlas without a width takes the page size, and one without a height takes the width, so
    // the divisions below never meet a zero from the atlas record.
    f32 pw = atlas->width > 0 ? atlas->width : (f32)FONT_PAGE_PX, ph = atlas->height > 0 ? atlas->height : pw;
    w[4] = g->px_left / pw;
    w[5] = g->px_top / ph;
    w[6] = g->px_right / pw;
    w[7] = g->px_bottom / ph;
    w[8] = atlas->range_px;
    w[9] = pw;
    w[10] = ph;
    w[11] = 0;
    // Each instance carries its own copy of the element's orientation and perspective, so that
    // state has to be set before the glyph is staged; changing it later does not reach glyphs
    // already written.
    for (u32 i = 0; i < 4; i++) w[12 + i] = ui->orientation[i];
    w[16] = ui->perspective_x;
    w[17] = ui->perspective_y;
    w[18] = ui->perspective_c;
    w[19] = 0;
}

static u32 ui_glyph_record_index(const UIFontSlot* font, const MsdfGlyph* g) {
    // Pointer subtraction: `g` must point into this font's own glyph table, never at a copy of a
    // record.
    return (u32)(g - (const MsdfGlyph*)blob_rel_resolve(&font->index->glyphs));
}

// The texture a glyph draws from now, or 0 (the pen only advances). A run-time glyph not yet
// generated is queued; a cooked page not yet resident is asked for; either counts as a miss, as
// does a page texture still being copied.
static u64 ui_glyph_texture(UISystem* ui, UIFontSlot* font, const MsdfGlyph* g) {
    u64 tex = 0;
    if (font->runtime) {
        if (!g->resident) {
            u32 record = ui_glyph_record_index(font, g);
            font_runtime_request_glyph(font->runtime, record);
            // A glyph generated without a bitmap (a space) has nothing to miss.
            if (font->runtime->glyph_state[record] != FONT_GLYPH_DONE) ui->glyph_misses++;
            return 0;
        }
        tex = font_runtime_page_texture(font->runtime, g->page);
    } else {
        // A cooked glyph that has no page to draw from returns here without counting a miss, since
        // waiting would not bring it any pixels.
        if (!g->resident || !font->pages || g->page >= font->page_count) return 0;
        UIFontPage* page = &font->pages[g->page];
        // The use is stamped even while the page is away. Only an idle page becomes wanted, so a
        // request already under way keeps its state.
        page->last_used = ui->frame_counter;
        if (page->state == UI_PAGE_IDLE) page->state = UI_PAGE_WANTED;
        if (page->state == UI_PAGE_RESIDENT) tex = page->texture;
    }
    if (tex && ui_gpu_texture_ready(tex)) return tex;
    ui->glyph_misses++;
    return 0;
}

// Returns the next free staging index and moves *pen_x along, so consecutive calls continue one
// line, as the ellipsis and the text do. After a flush in the middle the result can be smaller
// than `first`.
u32 ui_glyph_stage(UISystem* ui, const UIFontRef* ref, const char* text, u32 length, f32* pen_x, f32 baseline_y,
                   f32 size_x, f32 size_y, f32 spacing, u32 first, u32* page_keys, const UITextRun* run) {
    u32 index = first;
    f32 dpr = ui->pixel_ratio;
    const MsdfGlyph* previous = nullptr;
    const UIFontSlot* previous_font = nullptr;
    const MsdfGlyph* standby = nullptr;  // the font's U+FFFD, drawn for a glyph whose page is away
    for (u32 pos = 0; pos < length;) {
        i32 cp;
        pos += utf8_decode(text, length, pos, &cp);
        UIFontSlot* font = nullptr;
        const MsdfGlyph* g = cp < 0 ? nullptr : ui_glyph_lookup(ui, ref, (u32)cp, &font);
        // An undecodable sequence or a character no font has draws nothing and does not move the
        // pen. It also breaks the pair, so its neighbours are not kerned against each other.
        if (!g) {
            previous = nullptr;
            continue;
        }
        if (font != previous_font) {
            QV_ASSERTF(font->index->glyphs.type_size == sizeof(MsdfGlyph), "ui: glyph records of % bytes, expected %",
                       font->index->glyphs.type_size, (u32)sizeof(MsdfGlyph));
            standby = nullptr;
            if (!font->runtime && font->pages && font->pages[0].state == UI_PAGE_RESIDENT)
                standby = ui_font_glyph(font->index, 0xFFFD);
        } else if (previous) {
            *pen_x += ui_font_kerning(font->index, previous, g) * size_x;
        }
        previous = g;
        previous_font = font;
        const MsdfGlyph* drawn = g;
        u64 tex = ui_glyph_texture(ui, font, g);
        // Asking for g->resident keeps blanks from turning into replacement marks. A miss counted
        // by the first lookup stays counted, so the picture is still known to be incomplete.
        if (!tex && g->resident && standby && standby->resident && standby->page == 0 && !font->runtime) {
            tex = ui_glyph_texture(ui, font, standby);
            drawn = standby;
        }
        if (tex) {
            if (index >= ui->glyph_staging_capacity) {
                QV_LOG_WARN("ui",
                            "ui glyph staging: a text run past the % glyph ceiling (UIInitDesc.max_glyphs) "
                            "draws in batches",
                            ui->glyph_ceiling);
                ui_glyph_flush(ui, index, page_keys, run);
                index = 0;
            }
            ui_glyph_quad(ui, drawn, font, *pen_x, baseline_y, size_x, size_y, dpr, index);
            // Slot 3 and page 5 give 3 * 65536 + 5 = 196613. The page has to fit 16 bits, or it
            // would spill into the slot and mix up textures.
            page_keys[index] = ui_font_slot_index(ui, font) << 16 | drawn->page;
            index++;
        }
        *pen_x += g->advance * size_x + spacing;
    }
    return index;
}

// ---- Flush and passes ----

u32 ui_glyph_upload(UISystem* ui, const UIGlyphInstance* glyphs, u32 n, u32 prepass, u32* out_first) {
    if (!prepass) {
        *out_first = ui_push_glyphs(ui, glyphs, n);
        return 1;
    }
    u32 bytes = n * (u32)sizeof(UIGlyphInstance);
    // Tested before the append, so a refusal writes nothing and leaves *out_first unset; the
    // caller must look at the result first.
    if (ui_gpu_buffer_would_overflow(ui->glyph_buffer, bytes)) return 0;
    ui->glyph_write_frame = ui_gpu_frame_index();
    *out_first = ui_gpu_append_buffer(ui->glyph_buffer, glyphs, bytes) / (u32)sizeof(UIGlyphInstance);
    // The buffer's latest glyphs are now the prepass's, so no batch may count as uploaded and the
    // next one has to upload again.
    ui->uploaded_glyph_batch = -1;
    return 1;
}

void ui_glyph_flush(UISystem* ui, u32 count, const u32* keys, const UITextRun* run) {
    if (!count) return;
    TempScope scope = temp_scope_begin(thread_temp_arena());
    // Sized for the worst case, in which every glyph lies on a different page and forms its own
    // group.
    u32* group_keys = (u32*)arena_push(scope.arena, sizeof(u32) * count, 4, 0);
    u32* firsts = (u32*)arena_push(scope.arena, sizeof(u32) * count, 4, 0);
    u32* counts = (u32*)arena_push(scope.arena, sizeof(u32) * count, 4, 0);
    u32 groups = 0;
    for (u32 i = 0; i < count; i++) {
        u32 g = 0;
        while (g < groups && group_keys[g] != keys[i]) g++;
        if (g == groups) {
            group_keys[groups] = keys[i];
            counts[groups++] = 0;
        }
        counts[g]++;
    }
    const UIGlyphInstance* glyphs = ui->glyph_staging;
    // Pages A B A become groups A and B with counts 2 and 1, firsts 0 and 2, and the order A A B,
    // so each page needs one draw per pass. A single group is uploaded straight from the staging.
    if (groups > 1) {
        // Grouped by page in the order of each page's first glyph, glyphs in staged order.
        UIGlyphInstance* sorted = (UIGlyphInstance*)arena_push(scope.arena, sizeof(UIGlyphInstance) * count, 16, 0);
        u32 at = 0;
        for (u32 g = 0; g < groups; g++) {
            firsts[g] = at;
            for (u32 i = 0; i < count; i++)
                if (keys[i] == group_keys[g]) sorted[at++] = ui->glyph_staging[i];
        }
        glyphs = sorted;
    } else {
        firsts[0] = 0;
    }
    u32 base = 0;
    // Only a prepass upload can be refused. Its glyphs then count as misses, which gets the job
    // that met them redone.
    if (ui_glyph_upload(ui, glyphs, count, run->prepass, &base))
        ui_glyph_draw_passes(ui, run, base, group_keys, firsts, counts, groups);
    else
        ui->glyph_misses += count;
    temp_scope_end(scope);
}

static void ui_linear_color(f32 out[4], const f32 c[4]) {
    for (u32 i = 0; i < 3; i++) out[i] = ui_srgb_to_linear(c[i] * 255.0f);
    out[3] = c[3];
}

void ui_glyph_uniforms(f32 out[52], const UITextRun* run, u32 pass, const f32 color[4], f32 softness) {
    memset(out, 0, 52 * sizeof(f32));
    ui_linear_color(out, color);
    ui_linear_color(out + 4, run->outline_color);
    out[8] = run->outline_width;
    out[9] = (f32)pass;
    out[10] = pass == UI_GLYPH_PASS_SHADOW ? softness : 0;
    out[11] = pass == UI_GLYPH_PASS_COVERAGE ? 0 : (f32)run->clip_path_index;
    const UITextPaint* paint = run->ext ? &run->ext->paint : nullptr;
    if (pass == UI_GLYPH_PASS_FILL && paint && paint->kind && paint->stop_count) {
        // Replaces the text colour's alpha with the bare opacity, since each gradient stop brings
        // its own alpha.
        out[3] = run->opacity;
        memcpy(out + 12, run->paint_rect, 16);
        // The gradient: kind, direction, stop count, then up to four stops (position, linear rgba).
        f32 a = paint->angle * 0.017453292f;
        out[16] = (f32)paint->kind;
        // Angle 0 gives (0, -1), which points up on the screen, and 90 degrees gives (1, 0), to
        // the right.
        out[17] = sinf(a);
        out[18] = -cosf(a);
        out[19] = (f32)(paint->stop_count < 4 ? paint->stop_count : 4);
        // Stop i starts at word 20 + 5i, so the fourth fills words 35 to 39. Stops past the fourth
        // are dropped, matching the count written above.
        for (u32 i = 0; i < 4 && i < paint->stop_count; i++) {
            const UIGradientStop* s = &paint->stops[i];
            f32* w = out + 20 + 5 * i;
            w[0] = s->position;
            w[1] = ui_srgb_to_linear(s->r);
            w[2] = ui_srgb_to_linear(s->g);
            w[3] = ui_srgb_to_linear(s->b);
            w[4] = s->a / 255.0f;
        }
    }
    out[48] = pass == UI_GLYPH_PASS_COVERAGE ? 1.0f : run->intensity;
}

void ui_glyph_draw_group(UISystem* ui, const UITextRun* run, u64 texture, u32 first, u32 count, u32 pass,
                         const f32 color[4], const f32 offset[2], f32 softness) {
    f32 block[52];
    ui_glyph_uniforms(block, run, pass, color, softness);
    // Visible passes become commands through the UI's own path; coverage talks to the GPU at once
    // and therefore sets pipeline, bindings and uniforms itself.
    if (pass != UI_GLYPH_PASS_COVERAGE) {
        ui_push_glyph_command(ui, texture, first, count, block, offset);
        return;
    }
    if (!ui->text_coverage_program) return;
    ui_gpu_apply_pipeline(ui->text_coverage_program);
    UIGpuBindings b = {};
    b.storage_buffers[0] = ui->glyph_buffer;
    b.storage_buffers[1] = ui->clip_path_buffer;
    b.storage_buffer_count = 2;
    b.textures[0] = texture;
    b.texture_count = 1;
    ui_gpu_apply_bindings(&b);
    f32 vertex[12] = {run->target_size[0], run->target_size[1], 0, 0};
    memcpy(vertex + 4, run->prepass_mapping, 16);
    // Copies the integer's bits into the float block unconverted. The draw call below is given
    // only a glyph count, so the first instance has to travel here.
    memcpy(vertex + 8, &first, 4);
    ui_gpu_apply_uniform_data(0, vertex, sizeof vertex);
    ui_gpu_apply_uniform_data(1, block, sizeof block);
    ui_gpu_draw(6, count);
    ui->glyph_draws++;
}

void ui_glyph_draw_passes(UISystem* ui, const UITextRun* run, u32 base, const u32* keys, const u32* firsts,
                          const u32* counts, u32 groups) {
    const f32 none[2] = {0, 0};
    if (run->prepass) {
        for (u32 g = 0; g < groups; g++) {
            u64 tex = ui_glyph_page_texture(ui, keys[g]);
            if (tex)
                ui_glyph_draw_group(ui, run, tex, base + firsts[g], counts[g], UI_GLYPH_PASS_COVERAGE, run->color, none,
                                    0);
        }
        return;
    }
    const UITextExt* ext = run->ext;
    // Runs from the last shadow to the first, so the first one listed ends up on top, and all of
    // them lie beneath outline and fill.
    for (u32 i = ext ? ext->shadow_count : 0; i-- > 0;) {
        const UITextShadow* s = &ext->shadows[i];
        f32 softness = s->blur * 0.5f * run->scale;
        if (ui_text_shadow_is_wide(softness, run->outline_width, run->distance_range)) {
            ui_text_shadow_composite(ui, run, s, i);
            continue;
        }
        const f32 color[4] = {s->color[0] / 255.0f, s->color[1] / 255.0f, s->color[2] / 255.0f,
                              s->color[3] / 255.0f * run->opacity};
        const f32 offset[2] = {s->offset_x * run->scale_x, s->offset_y * run->scale_y};
        for (u32 g = 0; g < groups; g++) {
            u64 tex = ui_glyph_page_texture(ui, keys[g]);
            if (tex)
                ui_glyph_draw_group(ui, run, tex, base + firsts[g], counts[g], UI_GLYPH_PASS_SHADOW, color, offset,
                                    softness);
        }
    }
    // Counts down to 0, so a pass with a higher number lies beneath one with a lower. Without an
    // outline the count starts at the fill.
    for (u32 pass = run->outline_width > 0 ? UI_GLYPH_PASS_OUTLINE + 1 : UI_GLYPH_PASS_FILL + 1; pass-- > 0;) {
        for (u32 g = 0; g < groups; g++) {
            u64 tex = ui_glyph_page_texture(ui, keys[g]);
            if (tex) ui_glyph_draw_group(ui, run, tex, base + firsts[g], counts[g], pass, run->color, none, 0);
        }
    }
}

void ui_text_command_draw(UISystem* ui, const Weave_RenderCommand* c, const UIFontRef* ref, const UITextRun* run) {
    if (!ref->font) return;
    const Weave_TextRenderData* t = &c->renderData.text;
    UIDecomposedTransform tr;
    ui_command_transform(&tr, c);
    f32 origin_x = c->boundingBox.x * tr.scale_x + tr.translate_x;
    f32 origin_y = c->boundingBox.y * tr.scale_y + tr.translate_y;
    f32 size_x = t->fontSize * tr.scale_x, size_y = t->fontSize * tr.scale_y;
    f32 spacing = t->letterSpacing * tr.scale_x;
    f32 inset = (f32)t->padding + (f32)t->outlineWidth;
    f32 pen = origin_x + inset * tr.scale_x;
    f32 baseline = t->baselineOffset;
    // A baseline of 0 or less means none was given, and only the computed one adds the inset. With
    // top 15, inset 3, scale 2 and origin_y 25 the result is 25 + 18 * 2 = 61.
    if (baseline <= 0) {
        f32 top, bottom;
        ui_font_line_metrics(ref->font->index, t->fontSize, &top, &bottom);
        baseline = top + inset;
    }
    baseline = origin_y + baseline * tr.scale_y;
    u32 length = t->stringContents.length > 0 ? (u32)t->stringContents.length : 0;
    // A character takes at least one byte, so the byte length bounds the glyph count; the extra
    // room covers the ellipsis.
    ui_glyph_staging_reserve(ui, length + 6);
    TempScope scope = temp_scope_begin(thread_temp_arena());
    // Must follow the reserve: ui_glyph_stage flushes only at the staging capacity, so the keys
    // need exactly that many entries.
    u32* keys = (u32*)arena_push(scope.arena, sizeof(u32) * ui->glyph_staging_capacity, 4, 0);
    static const char ellipsis[] = "\xe2\x80\xa6";  // U+2026
    u32 n = 0;
    if (t->ellipsis && t->ellipsisAtStart)
        n = ui_glyph_stage(ui, ref, ellipsis, 3, &pen, baseline, size_x, size_y, spacing, n, keys, run);
    n = ui_glyph_stage(ui, ref, t->stringContents.chars, length, &pen, baseline, size_x, size_y, spacing, n, keys, run);
    if (t->ellipsis && !t->ellipsisAtStart)
        n = ui_glyph_stage(ui, ref, ellipsis, 3, &pen, baseline, size_x, size_y, spacing, n, keys, run);
    ui_glyph_flush(ui, n, keys, run);
    temp_scope_end(scope);
}

// ---- The text element ----

u32 ui_text_shadow_is_wide(f32 softness, f32 outline_width, f32 distance_range) {
    // With outline 1 and range 4, softness 1 needs 3 + 1 = 4 and still fits, while softness 6
    // needs 19 and is wide. Softness 0 is never wide.
    return softness > 0 && distance_range < 3 * softness + outline_width;
}

UITextExt* ui_text_ext_make(const UITextDesc* d) {
    // The first fully transparent shadow ends the list: alphas 255, 0, 128 keep one shadow, and a
    // transparent first one drops them all. Without a paint either, no extension is made.
    if (d->shadows[0].color[3] == 0 && d->paint.kind == 0) return nullptr;
    UITextExt* e = (UITextExt*)ui_frame_alloc(sizeof(UITextExt));
    e->tag = UI_TEXT_TAG;
    e->paint = d->paint;
    e->paint_word = d->paint_word;
    for (u32 i = 0; i < UI_TEXT_SHADOWS && d->shadows[i].color[3] != 0; i++)
        e->shadows[e->shadow_count++] = d->shadows[i];
    return e;
}

Weave_TextElementConfig ui_text_config(const UITextDesc* d) {
    Weave_TextElementConfig c = {};
    c.fontId = d->font_id;
    // Any one of these fields set makes the packed style replace font_id altogether.
    if (d->family || d->weight || d->italic || d->width) {
        UIFontIdStyle style = {d->family, d->weight, d->italic, d->width};
        c.fontId = ui_font_id_pack(&style);
    }
    c.textColor = {d->color[0], d->color[1], d->color[2], d->color[3]};
    c.fontSize = d->size;
    c.letterSpacing = d->letter_spacing;
    c.lineHeight = d->line_height;
    c.wrapMode = (i32)d->wrap;
    c.textAlignment = (i32)d->align;
    c.outlineColor = {d->outline_color[0], d->outline_color[1], d->outline_color[2], d->outline_color[3]};
    c.outlineWidth = d->outline_width;
    c.colorIntensity = d->intensity;
    return c;
}

void ui_text_element(Weave_String text, const UITextDesc* d) {
    Weave_TextElementConfig c = ui_text_config(d);
    // Set before the config is stored. The extension is frame memory, so the resulting command
    // must be drawn before the next ui_begin_frame.
    c.userData = ui_text_ext_make(d);
    Weave__OpenTextElement(text, Weave__StoreTextElementConfig(c));
}
