// ui_draw.cpp: draw commands, quad and glyph batches with their uploads, damage records and
// hashes, and the execution of one command.
#include "engine/ui/ui_draw.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_backdrop.h"
#include "engine/ui/ui_element.h"
#include "engine/ui/ui_geometry.h"
#include "engine/ui/ui_layers.h"
#include "engine/ui/ui_system.h"
#include "lib/checksum.h"
#include "os/os_log.h"

// The quad programs' uniform block: the target in pixels and where this draw's records start.
struct UIQuadUniforms {
    f32 target_width, target_height;
    u32 first_instance;
    u32 indices_per_quad;
    // The first two words carry the origin of the place drawn to: 0, 0 for the target, the raster
    // box's corner for a layer. See ui_execute_quads.
    f32 reserved[4];
};
// The bytes go to the program as they lie here, so the size must stay that of the program's block.
static_assert(sizeof(UIQuadUniforms) == 32, "quad uniform block");

// The text programs' vertex block: target, offset, prepass mapping (scale 0: none), first glyph.
struct UIGlyphVertexUniforms {
    f32 target_width, target_height;
    f32 offset[2];
    // Scale x, scale y, then the shift in pixels. Drawing into a layer uses a scale of 1 and the
    // negated layer origin.
    f32 mapping[4];
    u32 first_instance;
    u32 reserved[3];
};
static_assert(sizeof(UIGlyphVertexUniforms) == 48, "glyph vertex block");

// ---- Frame lists ----

static void ui_list_init(UISystem* ui, UIFrameList* list, u32 capacity, u32 size) {
    *list = {capacity, 0, 0, arena_push(ui->frame_arena, (u64)capacity * size, 16, 1)};
}

// Room for n more items, doubling from 8 until they fit (cut at the maximum); null when it cannot.
static void* ui_list_push(UISystem* ui, UIFrameList* list, u32 size, u32 n) {
    // Growing moves the items to a new block in the frame arena. A pointer taken before a push may
    // then show the old copy, so fetch the items again after pushing.
    if (list->count + n > list->capacity) {
        u32 grown = list->capacity ? list->capacity : 8;
        while (grown < list->count + n) grown *= 2;
        // With capacity 64 full, one more item grows the list to 128, or to 100 under a maximum of
        // 100. A maximum of 0 means no limit.
        if (list->maximum && grown > list->maximum) grown = list->maximum;
        if (grown < list->count + n) return nullptr;
        void* data = arena_push(ui->frame_arena, (u64)grown * size, 16, 0);
        if (list->count) memcpy(data, list->data, (u64)list->count * size);
        list->data = data;
        list->capacity = grown;
    }
    void* at = (u8*)list->data + (u64)list->count * size;
    list->count += n;
    return at;
}

template <typename T>
static T* ui_list_items(const UIFrameList* list) {
    // The type must be the one whose size the list was pushed with; nothing checks it.
    return (T*)list->data;
}

// Starts the lists afresh in the frame arena, so it must run before anything is pushed in a frame.
// Width and height are the target's pixels.
void ui_frame_lists_init(UISystem* ui, f32 width, f32 height) {
    ui_list_init(ui, &ui->draw_commands, 64, sizeof(UIDrawItem));
    ui_list_init(ui, &ui->quad_batches, 32, sizeof(UIBatch));
    ui_list_init(ui, &ui->glyph_batches, 32, sizeof(UIBatch));
    ui_list_init(ui, &ui->frame_quads, 256, sizeof(UIQuadInstance));
    // Runs parallel to frame_quads: entry i is the fallback of quad i, or -1.
    ui_list_init(ui, &ui->quad_fallback_index, 256, sizeof(i32));
    ui_list_init(ui, &ui->backdrop_fallbacks, 8, sizeof(UIBackdropFallback));
    ui_list_init(ui, &ui->frame_glyphs, 256, sizeof(UIGlyphInstance));
    // In immediate mode the draw functions below push no damage, so one slot is enough.
    ui_list_init(ui, &ui->damage, ui->immediate ? 1 : 256, sizeof(UIDamageRect));
    ui->target_width = width;
    ui->target_height = height;
    ui->clip[0] = ui->clip[1] = 0;
    ui->clip[2] = width;
    ui->clip[3] = height;
    // The first command gives its scissor even when it is the whole target: a pass opened by the
    // caller (ui_render) may have left another one.
    for (u32 i = 0; i < 4; i++) ui->scissor_applied[i] = -1;
    // -1 matches no batch, so the first use of a batch uploads it.
    ui->uploaded_quad_batch = ui->uploaded_glyph_batch = -1;
}

// Records a command, and in immediate mode also executes it at once on the target. The return
// value depends on the mode: the UI_COMMAND_ result when immediate, else the number of commands so
// far.
u32 ui_draw_item_append(UISystem* ui, const UIDrawItem* command) {
    UIDrawItem* slot = (UIDrawItem*)ui_list_push(ui, &ui->draw_commands, sizeof(UIDrawItem), 1);
    if (slot) *slot = *command;
    if (ui->immediate) return ui_draw_item(ui, command, 0, nullptr);
    return ui->draw_commands.count;
}

void ui_push_damage(UISystem* ui, u64 hash, const f32 b[4]) {
    // Empty boxes change no pixels. Written as negated comparisons, the test also turns away boxes
    // with a NaN edge.
    if (!(b[0] < b[2]) || !(b[1] < b[3])) return;
    UIDamageRect* d = (UIDamageRect*)ui_list_push(ui, &ui->damage, sizeof(UIDamageRect), 1);
    // Damage is pushed before its command is appended, so the count stored here is the index that
    // command will get. The quads of one batch share it.
    if (d) *d = {hash, b[0], b[1], b[2], b[3], 0, ui->draw_commands.count};
}

// ---- Hashing ----

static const u64 UI_HASH_SECRET[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull,
                                      0x589965cc75374cc3ull};

u64 ui_hash(u64 seed, const void* bytes, u64 length) {
    return wyhash(bytes, length, seed, UI_HASH_SECRET);
}

// The frame record of a GPU clip index (1-based from the frame's base), or null.
static const f32* ui_clip_record(const UISystem* ui, u32 clip_index) {
    if (!clip_index || !ui->clip_path_records) return nullptr;
    // Example: with the frame's base at 100, index 103 is record 2, which starts 88 floats in (44
    // floats are 176 bytes). Signed 64-bit arithmetic makes an index below the base negative
    // instead of letting it wrap.
    i64 r = (i64)clip_index - 1 - (i64)ui->clip_path_first;
    return r >= 0 && r < ui->clip_path_record_count ? ui->clip_path_records + r * 44 : nullptr;
}

// Hashes the contents of a clip record and its parents rather than their indexes, so the result
// does not change merely because the records landed elsewhere in the GPU buffer. An index without
// a record returns the seed unchanged.
u64 ui_hash_clip_chain(UISystem* ui, u64 seed, u32 clip_index) {
    const f32* record = ui_clip_record(ui, clip_index);
    // At most 16 links are walked, which also bounds a chain that never reaches a root.
    for (u32 n = 0; record && n < 16; n++) {
        seed = ui_hash(seed, record, 176);
        // Word 17 is parent_back, the distance to the parent; 0 ends the chain.
        u32 back = (u32)record[17];
        record = back ? ui_clip_record(ui, clip_index - back) : nullptr;
        clip_index -= back;
    }
    return seed;
}

// Mixes two forms: b holds corners (x0, y0, x1, y1), clip holds x, y, width and height. Without
// overlap b comes out inverted, which ui_push_damage treats as empty.
static void ui_intersect(f32 b[4], const f32 clip[4]) {
    b[0] = fmaxf(b[0], clip[0]);
    b[1] = fmaxf(b[1], clip[1]);
    b[2] = fminf(b[2], clip[0] + clip[2]);
    b[3] = fminf(b[3], clip[1] + clip[3]);
}

// ---- Quads ----

// Narrows bounds by one clip record's pixel box; true when the bounds lay wholly inside the
// record's shape before (its clip changes nothing for them).
static u32 ui_clip_record_narrow(const f32* record, f32 b[4]) {
    u32 count = (u32)record[16];
    // A record with no usable points leaves the bounds alone and reports that its clip still
    // matters.
    if (count == 0 || count > 8) return 0;
    u32 kind = (u32)record[18];
    // A rounded rectangle's box comes from at most its first four points; its radii are ignored,
    // so the box may be larger than the shape.
    u32 points = kind == 1 ? (count < 4 ? count : 4) : count;
    f32 x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
    for (u32 i = 0; i < points; i++) {
        x0 = fminf(x0, record[2 * i]), x1 = fmaxf(x1, record[2 * i]);
        y0 = fminf(y0, record[2 * i + 1]), y1 = fmaxf(y1, record[2 * i + 1]);
    }
    // Only a plain axis-aligned rectangle (four corners spanning its box) is known to hold them.
    u32 inside = b[0] >= x0 && b[1] >= y0 && b[2] <= x1 && b[3] <= y1 && kind == 0 && count == 4 && record[19] == 0;
    if (inside) {
        for (u32 i = 0; i < 4; i++) {
            f32 x = record[2 * i], y = record[2 * i + 1];
            // Each point must sit on a corner of the box. A square turned by 45 degrees has its
            // points at the middle of the edges and fails.
            inside &= (x == x0 || x == x1) && (y == y0 || y == y1);
        }
    }
    const f32 box[4] = {x0, y0, x1 - x0, y1 - y0};
    ui_intersect(b, box);
    return inside;
}

// Returns a copy of a staged quad, with its pixel bounds narrowed by the whole clip chain. When
// the chain cuts nothing off, the copy loses its clip index; the staged quad itself is not
// changed.
UIQuadInstance ui_quad_read_clipped(UISystem* ui, u32 index, f32 bounds[4]) {
    UIQuadInstance q = ui->quad_staging[index];
    ui_quad_bounds(&q, bounds);
    f32 kind = q.f[UI_QUAD_CLIP_MODE];
    // One float packs the clip index times 4 plus a mode below 4: 13 holds clip 3 and mode 1, as
    // 13 x 0.25 = 3.25 rounds down to 3. The small addend guards against a quotient landing just
    // under a whole number.
    u32 clip = (u32)floorf(kind * 0.25f + 0.01f);
    const f32* record = ui_clip_record(ui, clip);
    if (!record) return q;
    u32 redundant = 1, at = clip, n = 0;
    for (; record && n < 16; n++) {
        redundant &= ui_clip_record_narrow(record, bounds);
        u32 back = (u32)record[17];
        if (!back) {
            record = nullptr;
            break;
        }
        at -= back;
        record = ui_clip_record(ui, at);
    }
    // A chain longer than 16 links leaves record set here, and the clip is kept because the rest
    // was not examined. The subtraction keeps the mode.
    if (redundant && !record) q.f[UI_QUAD_CLIP_MODE] = kind - 4.0f * (f32)clip;
    return q;
}

// Identifies what a quad draws, independent of where its records lie this frame. Clip index and
// first paint change with the buffers, so both are taken out of the copy and the records they
// refer to are hashed instead.
u64 ui_quad_hash(UISystem* ui, const UIQuadInstance* quad, u64 texture, u32 index_count, const f32 clip[4]) {
    UIQuadInstance q = *quad;
    f32 kind = q.f[UI_QUAD_CLIP_MODE];
    u32 clip_index = (u32)floorf(kind * 0.25f + 0.01f);
    q.f[UI_QUAD_CLIP_MODE] = kind - 4.0f * (f32)clip_index;
    q.f[UI_QUAD_PAINT_FIRST] = 0;
    u64 h = ui_hash(UI_QUAD_HASH_SEED, &q, sizeof q);
    h = ui_hash_clip_chain(ui, h, clip_index);
    if (quad->f[UI_QUAD_PAINT_KINDS] > 0.5f && ui->paint_records) {
        // The stored index is absolute in the GPU buffer; less the frame's base it becomes a
        // position in paint_records. A range running past the end is cut to the records there are.
        i64 first = (i64)quad->f[UI_QUAD_PAINT_FIRST] - (i64)ui->paint_base;
        i64 count = quad->f[UI_QUAD_PAINT_COUNT] > 1 ? (i64)quad->f[UI_QUAD_PAINT_COUNT] : 1;
        if (first >= 0 && first < ui->paint_count) {
            if (first + count > ui->paint_count) count = ui->paint_count - first;
            h = ui_hash(h, (const u8*)ui->paint_records + first * UI_PAINT_BYTES, (u64)count * UI_PAINT_BYTES);
        }
    }
    // Texture, index count and scissor are not in the quad's own words, yet each can change its
    // pixels.
    h = ui_hash(h, &texture, sizeof texture);
    h = ui_hash(h, &index_count, sizeof index_count);
    return ui_hash(h, clip, 16);
}

// A job that succeeded this frame; none exist without the backdrop pass.
static u32 ui_backdrop_ok(const UISystem* ui, i32 job) {
    return job >= 0 && (u32)job < ui->backdrop_job_count && ui->backdrop_job_ok && ui->backdrop_job_ok[job];
}

static void ui_quad_batch_push(UISystem* ui, u32 first, u32 count, u32 live, u32 variant, const f32 bounds[4],
                               u64 texture, u32 index_count) {
    // The batch must be in its list before the command is appended: in immediate mode the append
    // draws at once and looks the batch up by index.
    UIBatch* batch = (UIBatch*)ui_list_push(ui, &ui->quad_batches, sizeof(UIBatch), 1);
    if (!batch) return;
    *batch = {first, count, 0, 0, 0};
    UIDrawItem c = {};
    c.kind = UI_DRAW_QUADS;
    c.live = live;
    memcpy(c.clip, ui->clip, sizeof c.clip);
    memcpy(c.bounds, bounds, sizeof c.bounds);
    c.batch = ui->quad_batches.count - 1;
    c.first = first;
    c.count = count;
    c.index_count = index_count;
    c.variant = variant;
    c.texture = texture;
    ui_draw_item_append(ui, &c);
}

// Copies a range of staged quads into the frame's list and cuts it into batches. A batch ends
// where the live flag or the program variant changes: variants 0, 0, 2 give a batch of two quads
// and a batch of one.
void ui_flush_quad_run(UISystem* ui, u32 first, u32 count, u64 texture, u32 index_count) {
    // Quads with a texture other than the white one, or with a backdrop, are live. They get no
    // damage record; their command carries the flag instead.
    u32 batch_live = texture != ui->white_texture;
    u32 open = 0, open_first = 0, open_live = 0, open_variant = 0;
    f32 open_bounds[4] = {};
    for (u32 i = first; i < first + count; i++) {
        f32 b[4];
        UIQuadInstance q = ui_quad_read_clipped(ui, i, b);
        f32 backdrop = q.f[UI_QUAD_BACKDROP];
        u32 live = batch_live || backdrop > 0.5f;
        u32 variant = ui_quad_variant(&q);
        // The open batch is closed before the new quad is pushed, so the list's count is exactly
        // the batch's end.
        if (open && (live != open_live || variant != open_variant)) {
            ui_quad_batch_push(ui, open_first, ui->frame_quads.count - open_first, open_live, open_variant, open_bounds,
                               texture, index_count);
            open = 0;
        }
        i32 fallback = -1;
        if (backdrop > 0.5f) {
            // Whether the backdrop job succeeds is not known yet, so a version without the
            // backdrop is kept aside. ui_upload_quad_batch chooses between the two.
            UIBackdropFallback* f =
                (UIBackdropFallback*)ui_list_push(ui, &ui->backdrop_fallbacks, sizeof(UIBackdropFallback), 1);
            if (f) {
                f->quad = q;
                ui_quad_strip_backdrop(&f->quad);
                f->quad.f[UI_QUAD_BACKDROP] = 0;  // the fallback samples no backdrop
                // The quad stores the job number plus 1, leaving 0 for no backdrop.
                f->job = (i32)backdrop - 1;
                fallback = (i32)ui->backdrop_fallbacks.count - 1;
            }
        }
        // Both lists take one entry per quad, because the upload indexes them with the same
        // numbers.
        UIQuadInstance* slot = (UIQuadInstance*)ui_list_push(ui, &ui->frame_quads, sizeof(UIQuadInstance), 1);
        i32* fallback_slot = (i32*)ui_list_push(ui, &ui->quad_fallback_index, sizeof(i32), 1);
        if (!slot || !fallback_slot) return;
        *slot = q;
        *fallback_slot = fallback;
        ui_intersect(b, ui->clip);
        if (!open) {
            open = 1;
            open_first = ui->frame_quads.count - 1;
            open_live = live;
            open_variant = variant;
            memcpy(open_bounds, b, sizeof b);
        } else {
            open_bounds[0] = fminf(open_bounds[0], b[0]), open_bounds[1] = fminf(open_bounds[1], b[1]);
            open_bounds[2] = fmaxf(open_bounds[2], b[2]), open_bounds[3] = fmaxf(open_bounds[3], b[3]);
        }
        // The hash takes the copy read above, so a clip that cuts nothing off does not enter it.
        if (!ui->immediate && !live) ui_push_damage(ui, ui_quad_hash(ui, &q, texture, index_count, ui->clip), b);
    }
    if (open)
        ui_quad_batch_push(ui, open_first, ui->frame_quads.count - open_first, open_live, open_variant, open_bounds,
                           texture, index_count);
}

// Puts a batch into the GPU buffer and notes where it starts. Returns 1 when it can be drawn, 0
// for a bad index or a batch that found no room.
u32 ui_upload_quad_batch(UISystem* ui, u32 index) {
    if (index >= ui->quad_batches.count) return 0;
    UIBatch* batch = &ui_list_items<UIBatch>(&ui->quad_batches)[index];
    if (batch->dropped) return 0;
    // One batch drawn several times in a row, for example for several rectangles, is uploaded
    // once. Only the latest index is remembered, so a return to an earlier batch appends it again
    // and moves its gpu_offset.
    if (ui->uploaded_quad_batch == (i32)index) return 1;
    UIQuadInstance* quads = ui_list_items<UIQuadInstance>(&ui->frame_quads) + batch->first;
    // Done once per batch and at the last moment, when the results of the backdrop jobs can be
    // read. The fallback overwrites the quad in the frame's list, so later uploads of the batch
    // keep it.
    if (!batch->prepared) {
        const i32* fallback = ui_list_items<i32>(&ui->quad_fallback_index) + batch->first;
        const UIBackdropFallback* fallbacks = ui_list_items<UIBackdropFallback>(&ui->backdrop_fallbacks);
        for (u32 i = 0; i < batch->count; i++) {
            if (fallback[i] >= 0 && !ui_backdrop_ok(ui, fallbacks[fallback[i]].job))
                quads[i] = fallbacks[fallback[i]].quad;
        }
        batch->prepared = 1;
    }
    u32 bytes = batch->count * (u32)sizeof(UIQuadInstance);
    // Counted before the room is checked, so the figure is the demand and includes refused quads.
    ui->quads_used += batch->count;
    if (ui_gpu_buffer_would_overflow(ui->quad_buffer, bytes)) {
        // Refused quads add up over the batches, so the growth asked for covers all of them rather
        // than just the last.
        ui->quad_refused += batch->count;
        ui_buffer_request_growth(&ui->quad_pending, ui->quad_capacity, ui->quad_refused, ui->quad_ceiling);
        if (!ui->quad_full_warned) {
            ui->quad_full_warned = 1;
            QV_LOG_WARN("ui",
                        "ui: quad buffer full (capacity=% cap=%), dropping a batch — raise "
                        "UIInitDesc.max_quad_instances",
                        ui->quad_capacity, ui->quad_ceiling);
        }
        ui->quad_batches_dropped++;
        // Keeps later draws of this batch from trying again and from counting its quads twice.
        batch->dropped = 1;
        ui->raster_failed = 1;
        return 0;
    }
    ui->quad_write_frame = ui_gpu_frame_index();
    // The append returns a byte offset; the programs count in whole instances.
    batch->gpu_offset = ui_gpu_append_buffer(ui->quad_buffer, quads, bytes) / (u32)sizeof(UIQuadInstance);
    ui->uploaded_quad_batch = (i32)index;
    return 1;
}

// ---- Glyphs and special draws ----

u32 ui_push_glyphs(UISystem* ui, const UIGlyphInstance* glyphs, u32 n) {
    // Glyphs pushed together form one batch. Several commands may draw parts of it, which is why
    // commands carry their own first and count.
    u32 first = ui->frame_glyphs.count;
    UIGlyphInstance* slot = (UIGlyphInstance*)ui_list_push(ui, &ui->frame_glyphs, sizeof(UIGlyphInstance), n);
    if (!slot) return first;
    memcpy(slot, glyphs, (u64)n * sizeof(UIGlyphInstance));
    UIBatch* batch = (UIBatch*)ui_list_push(ui, &ui->glyph_batches, sizeof(UIBatch), 1);
    if (batch) *batch = {first, n, 0, 0, 0};
    return first;
}

// Pixel bounds of a glyph quad (x, y, w, h in its first words) through its transform words.
static void ui_glyph_bounds(const f32* g, const f32 offset[2], f32 out[4]) {
    // Borrows the quad layout so that ui_quad_bounds can do the transform. Glyph words 12-15 are
    // the orientation and 16-18 the perspective; the other quad words stay zero.
    UIQuadInstance q = {};
    q.f[UI_QUAD_X + 0] = g[0] + offset[0];
    q.f[UI_QUAD_X + 1] = g[1] + offset[1];
    q.f[UI_QUAD_X + 2] = g[2];
    q.f[UI_QUAD_X + 3] = g[3];
    for (u32 i = 0; i < 4; i++) q.f[UI_QUAD_ORIENTATION + i] = g[12 + i];
    for (u32 i = 0; i < 3; i++) q.f[UI_QUAD_PERSPECTIVE + i] = g[16 + i];
    ui_quad_bounds(&q, out);
}

// Records a draw of glyphs from the most recent batch, so ui_push_glyphs must have been called for
// them first. The caller's uniforms come back with word 11 set to 0.
void ui_push_glyph_command(UISystem* ui, u64 texture, u32 first, u32 count, f32 uniforms[52], const f32 offset[2]) {
    if (!ui->glyph_batches.count || !count) return;
    UIGlyphPayload* payload = (UIGlyphPayload*)arena_push(ui->frame_arena, sizeof(UIGlyphPayload), 16, 0);
    u32 clip_index = (u32)uniforms[11];
    // Word 11 is the clip index, which changes with the buffer position. The payload gets it back
    // for drawing, while the hash below sees 0 and the contents of the clip chain.
    uniforms[11] = 0;
    memcpy(payload->uniforms, uniforms, UI_GLYPH_UNIFORM_BYTES);
    payload->uniforms[11] = (f32)clip_index;
    payload->offset[0] = offset[0];
    payload->offset[1] = offset[1];
    const UIGlyphInstance* glyphs = ui_list_items<UIGlyphInstance>(&ui->frame_glyphs);
    // Starts inverted, so the first glyph's box replaces it entirely.
    f32 bounds[4] = {1e30f, 1e30f, -1e30f, -1e30f};
    for (u32 i = first; i < first + count; i++) {
        f32 b[4];
        ui_glyph_bounds(glyphs[i].f, offset, b);
        bounds[0] = fminf(bounds[0], b[0]), bounds[1] = fminf(bounds[1], b[1]);
        bounds[2] = fmaxf(bounds[2], b[2]), bounds[3] = fmaxf(bounds[3], b[3]);
    }
    ui_intersect(bounds, ui->clip);
    UIDrawItem c = {};
    c.kind = UI_DRAW_GLYPHS;
    memcpy(c.clip, ui->clip, sizeof c.clip);
    memcpy(c.bounds, bounds, sizeof c.bounds);
    c.batch = ui->glyph_batches.count - 1;
    c.first = first;
    c.count = count;
    c.index_count = 6;
    c.texture = texture;
    c.payload = payload;
    if (!ui->immediate) {
        u64 h = ui_hash(0, uniforms, UI_GLYPH_UNIFORM_BYTES);
        h = ui_hash(h, offset, 8);
        h = ui_hash_clip_chain(ui, h, clip_index);
        h = ui_hash(h, &texture, sizeof texture);
        h = ui_hash(h, ui->clip, 16);
        // Hashing the glyph instances makes changed, moved or recoloured glyphs differ even where
        // the bounds stay the same.
        h = ui_hash(h, &glyphs[first], (u64)count * sizeof(UIGlyphInstance));
        ui_push_damage(ui, h, bounds);
    }
    ui_draw_item_append(ui, &c);
}

// Records one shadow quad. In the quad, words 4-7 are the box, 12-15 the orientation and 16-18 the
// perspective; words 0-3 are filled in when it is drawn.
void ui_push_text_shadow_command(UISystem* ui, const u32 hash_words[2], f32 quad[20], f32 color[8], u64 texture) {
    UITextShadowPayload* payload =
        (UITextShadowPayload*)arena_push(ui->frame_arena, sizeof(UITextShadowPayload), 16, 0);
    // The payload is copied before the hashing below clears words in the caller's arrays, so the
    // draw keeps the real values.
    memcpy(payload->quad, quad, sizeof payload->quad);
    memcpy(payload->color, color, sizeof payload->color);
    f32 b[4];
    UIQuadInstance q = {};
    memcpy(&q.f[UI_QUAD_X], quad + 4, 16);
    memcpy(&q.f[UI_QUAD_ORIENTATION], quad + 12, 16);
    memcpy(&q.f[UI_QUAD_PERSPECTIVE], quad + 16, 12);
    ui_quad_bounds(&q, b);
    ui_intersect(b, ui->clip);
    UIDrawItem c = {};
    c.kind = UI_DRAW_TEXT_SHADOWS;
    memcpy(c.clip, ui->clip, sizeof c.clip);
    memcpy(c.bounds, b, sizeof c.bounds);
    c.index_count = 6;
    c.count = 1;
    c.texture = texture;
    c.payload = payload;
    if (!ui->immediate && ui->glyph_batches.count) {
        u32 clip_index = (u32)color[4];
        // These words and the clip index are left out of the hash; the clip chain enters by its
        // contents instead.
        for (u32 i = 8; i < 12; i++) quad[i] = 0;
        color[4] = 0;
        u64 h = ui_hash(0, quad, 80);
        h = ui_hash(h, color, 32);
        h = ui_hash_clip_chain(ui, h, clip_index);
        h = ui_hash(h, hash_words, 8);
        h = ui_hash(h, ui->clip, 16);
        // The shadow is made from text, so the glyphs of the latest batch are hashed too: a
        // changed letter damages the shadow even when its box stays the same.
        const UIBatch* last = &ui_list_items<UIBatch>(&ui->glyph_batches)[ui->glyph_batches.count - 1];
        h = ui_hash(h, ui_list_items<UIGlyphInstance>(&ui->frame_glyphs) + last->first,
                    (u64)last->count * sizeof(UIGlyphInstance));
        ui_push_damage(ui, h, b);
    }
    ui_draw_item_append(ui, &c);
}

// Records a draw by the application's own pipeline. The rectangle is scaled by the pixel ratio;
// the bounds are the whole current clip, as the pipeline may draw anywhere inside it.
void ui_custom_draw_append(UISystem* ui, const UIElementExt* ext, const f32 rect[4]) {
    const UICustomDraw* custom = &ext->custom;
    UICustomPayload* p = (UICustomPayload*)arena_push(ui->frame_arena, sizeof(UICustomPayload), 16, 1);
    f32 r = ui->pixel_ratio;
    p->pipeline = custom->pipeline;
    p->block[0] = ui->target_width;
    p->block[1] = ui->target_height;
    for (u32 i = 0; i < 4; i++) p->block[4 + i] = rect[i] * r;
    if (custom->uniforms && custom->uniform_size) {
        // The draw may run later in the frame, so the bytes are copied and the application's
        // memory need not stay unchanged until then.
        void* copy = arena_push(ui->frame_arena, custom->uniform_size, 16, 0);
        memcpy(copy, custom->uniforms, custom->uniform_size);
        p->uniforms = copy;
        p->uniform_size = custom->uniform_size;
    }
    // At most four storage buffers and one texture are passed on; further ones are ignored.
    u32 buffers = custom->storage_buffer_count < 4 ? custom->storage_buffer_count : 4;
    for (u32 i = 0; i < buffers; i++) p->bindings.storage_buffers[i] = custom->storage_buffers[i];
    p->bindings.storage_buffer_count = buffers;
    p->bindings.textures[0] = custom->textures[0];
    p->bindings.texture_count = custom->texture_count ? 1 : 0;
    UIDrawItem c = {};
    c.kind = UI_DRAW_CUSTOM;
    c.live = 1;
    memcpy(c.clip, ui->clip, sizeof c.clip);
    const f32 b[4] = {ui->clip[0], ui->clip[1], ui->clip[0] + ui->clip[2], ui->clip[1] + ui->clip[3]};
    memcpy(c.bounds, b, sizeof c.bounds);
    c.payload = p;
    ui_draw_item_append(ui, &c);
}

// Marks the point in the command list where a backdrop job runs: commands before it are drawn by
// then, later ones are not.
void ui_push_backdrop_split(UISystem* ui, u32 job) {
    UIDrawItem c = {};
    c.kind = UI_DRAW_BACKDROP;
    c.live = 1;
    memcpy(c.clip, ui->clip, sizeof c.clip);
    const f32 b[4] = {ui->clip[0], ui->clip[1], ui->clip[0] + ui->clip[2], ui->clip[1] + ui->clip[3]};
    memcpy(c.bounds, b, sizeof c.bounds);
    c.value = job;
    ui_draw_item_append(ui, &c);
}

// ---- Execution ----

u32 ui_glyph_reserve(UISystem* ui, u32 bytes) {
    u32 glyphs = bytes / (u32)sizeof(UIGlyphInstance);
    ui->glyphs_used += glyphs;
    if (!ui_gpu_buffer_would_overflow(ui->glyph_buffer, bytes)) {
        ui->glyph_write_frame = ui_gpu_frame_index();
        return 0;
    }
    ui->glyph_refused += glyphs;
    ui_buffer_request_growth(&ui->glyph_pending, ui->glyph_capacity, ui->glyph_refused, ui->glyph_ceiling);
    if (!ui->glyph_full_warned) {
        ui->glyph_full_warned = 1;
        QV_LOG_WARN("ui",
                    "ui: glyph buffer full at % elements (ceiling %), dropping a batch — this frame renders short. "
                    "raise UIInitDesc.initial_glyphs; max_glyphs is only the ceiling",
                    ui->glyph_capacity, ui->glyph_ceiling);
    }
    ui->glyph_batches_dropped++;
    return 1;
}

// The glyph counterpart of ui_upload_quad_batch, with the same rules for repeated and dropped
// batches but no fallbacks to settle.
u32 ui_glyph_run_upload(UISystem* ui, u32 index) {
    if (index >= ui->glyph_batches.count) return 0;
    UIBatch* batch = &ui_list_items<UIBatch>(&ui->glyph_batches)[index];
    if (batch->dropped) return 0;
    if (ui->uploaded_glyph_batch == (i32)index) return 1;
    u32 bytes = batch->count * (u32)sizeof(UIGlyphInstance);
    if (ui_glyph_reserve(ui, bytes)) {
        batch->dropped = 1;
        ui->raster_failed = 1;
        return 0;
    }
    const UIGlyphInstance* glyphs = ui_list_items<UIGlyphInstance>(&ui->frame_glyphs) + batch->first;
    batch->gpu_offset = ui_gpu_append_buffer(ui->glyph_buffer, glyphs, bytes) / (u32)sizeof(UIGlyphInstance);
    ui->uploaded_glyph_batch = (i32)index;
    return 1;
}

void ui_set_scissor_cached(UISystem* ui, i32 x, i32 y, i32 w, i32 h) {
    const i32 rect[4] = {x, y, w, h};
    // Skips the GPU call when the rectangle is already set. This holds only while scissors go
    // through here; after a new pass or a direct change, call ui_reset_scissor_cache.
    if (memcmp(ui->scissor_applied, rect, sizeof rect) == 0) return;
    memcpy(ui->scissor_applied, rect, sizeof rect);
    ui_gpu_set_scissor(x, y, w, h);
}

void ui_reset_scissor_cache(UISystem* ui) {
    // No rectangle with a width of 0 or more equals this, so the next scissor reaches the GPU.
    for (u32 i = 0; i < 4; i++) ui->scissor_applied[i] = -1;
}

// A clip rectangle (x, y, w, h) as whole pixels x0, y0, x1, y1 covering it.
static void ui_clip_pixels(const f32 clip[4], i32 out[4]) {
    // Rounds outwards so that partly covered pixels are kept: x 10.4 with width 20.2 gives 10 to
    // 31.
    out[0] = (i32)floorf(clip[0]), out[1] = (i32)floorf(clip[1]);
    out[2] = (i32)ceilf(clip[0] + clip[2]), out[3] = (i32)ceilf(clip[1] + clip[3]);
}

void ui_apply_scissor(UISystem* ui, const f32 clip[4]) {
    i32 p[4];
    ui_clip_pixels(clip, p);
    ui_set_scissor_cached(ui, p[0], p[1], p[2] > p[0] ? p[2] - p[0] : 0, p[3] > p[1] ? p[3] - p[1] : 0);
}

// Where a draw lands: the target (origin 0), or in layer mode the raster box of the layer.
struct UIDrawPlace {
    f32 size[2];
    f32 origin[2];
    u32 layer;
};

static u32 ui_execute_quads(UISystem* ui, const UIDrawItem* c, const UIDrawPlace* at) {
    // Must come first, because gpu_offset is only valid once the batch is uploaded.
    if (!ui_upload_quad_batch(ui, c->batch)) return UI_COMMAND_DROPPED;
    const u64* programs = at->layer ? ui->layers.quad_programs : ui_target_quad_programs(ui);
    u32 variant = c->variant < UI_QUAD_PROGRAMS ? c->variant : 0;
    // Program 0 stands in when the wanted one is masked out or missing, or, in a layer, not
    // reported ready. A mask of 0 therefore draws each quad with program 0.
    if (!(ui->quad_program_mask & (1u << variant)) || !programs[variant] ||
        (at->layer && ui_gpu_pipeline_status(programs[variant]) != 1))
        variant = 0;
    if (!programs[variant]) return UI_COMMAND_SKIPPED;
    const UIBatch* batch = &ui_list_items<UIBatch>(&ui->quad_batches)[c->batch];
    ui_gpu_apply_pipeline(programs[variant]);
    UIGpuBindings b = {};
    b.storage_buffers[0] = ui->quad_buffer;
    b.storage_buffers[1] = ui->clip_path_buffer;
    b.storage_buffers[2] = ui->paint_buffer;
    b.storage_buffer_count = 3;
    b.textures[0] = c->texture;
    b.textures[1] = ui_backdrop_texture(ui);
    b.texture_count = 2;
    ui_gpu_apply_bindings(&b);
    UIQuadUniforms u = {at->size[0],
                        at->size[1],
                        batch->gpu_offset + (c->first - batch->first),
                        c->index_count,
                        {at->origin[0], at->origin[1], 0, 0}};
    ui_gpu_apply_uniform_data(0, &u, sizeof u);
    ui_gpu_draw(c->index_count, c->count);
    return UI_COMMAND_DRAWN;
}

static u32 ui_execute_glyphs(UISystem* ui, const UIDrawItem* c, const UIDrawPlace* at) {
    // As with quads, the upload sets the offset used below.
    if (!ui_glyph_run_upload(ui, c->batch)) return UI_COMMAND_DROPPED;
    u64 program = at->layer ? ui->layers.text_program : ui_target_text_program(ui);
    if (!program || !c->texture) return UI_COMMAND_SKIPPED;
    const UIBatch* batch = &ui_list_items<UIBatch>(&ui->glyph_batches)[c->batch];
    const UIGlyphPayload* p = (const UIGlyphPayload*)c->payload;
    ui_gpu_apply_pipeline(program);
    UIGpuBindings b = {};
    b.storage_buffers[0] = ui->glyph_buffer;
    b.storage_buffers[1] = ui->clip_path_buffer;
    b.storage_buffer_count = 2;
    b.textures[0] = c->texture;
    b.texture_count = 1;
    ui_gpu_apply_bindings(&b);
    UIGlyphVertexUniforms v = {};
    v.target_width = at->size[0];
    v.target_height = at->size[1];
    v.offset[0] = p->offset[0];
    v.offset[1] = p->offset[1];
    if (at->layer) {
        // The mapping moves the glyphs by the layer's origin.
        const f32 mapping[4] = {1, 1, -at->origin[0], -at->origin[1]};
        memcpy(v.mapping, mapping, sizeof mapping);
    }
    v.first_instance = batch->gpu_offset + (c->first - batch->first);
    ui_gpu_apply_uniform_data(0, &v, sizeof v);
    ui_gpu_apply_uniform_data(1, p->uniforms, UI_GLYPH_UNIFORM_BYTES);
    ui_gpu_draw(6, c->count);
    return UI_COMMAND_DRAWN;
}

static u32 ui_execute_text_shadow(UISystem* ui, const UIDrawItem* c, const UIDrawPlace* at) {
    u64 program = at->layer ? ui->layers.text_shadow_program : ui_target_text_shadow_program(ui);
    if (!program || !c->texture) return UI_COMMAND_SKIPPED;
    const UITextShadowPayload* p = (const UITextShadowPayload*)c->payload;
    ui_gpu_apply_pipeline(program);
    UIGpuBindings b = {};
    b.storage_buffers[0] = ui->clip_path_buffer;
    b.storage_buffer_count = 1;
    b.textures[0] = c->texture;
    b.texture_count = 1;
    ui_gpu_apply_bindings(&b);
    // Works on a copy, since the same payload may be drawn again into a place of another size or
    // origin.
    f32 quad[20];
    memcpy(quad, p->quad, sizeof quad);
    quad[0] = at->size[0], quad[1] = at->size[1], quad[2] = at->origin[0], quad[3] = at->origin[1];
    ui_gpu_apply_uniform_data(0, quad, sizeof quad);
    ui_gpu_apply_uniform_data(1, p->color, sizeof p->color);
    ui_gpu_draw(6, 1);
    return UI_COMMAND_DRAWN;
}

static u32 ui_execute_custom(const UIDrawItem* c) {
    const UICustomPayload* p = (const UICustomPayload*)c->payload;
    if (!p->pipeline) return UI_COMMAND_SKIPPED;
    ui_gpu_apply_pipeline(p->pipeline);
    ui_gpu_apply_bindings(&p->bindings);
    // The application's own uniform bytes, else the block that places the element.
    if (p->uniforms && p->uniform_size)
        ui_gpu_apply_uniform_data(0, p->uniforms, p->uniform_size);
    else
        ui_gpu_apply_uniform_data(0, p->block, sizeof p->block);
    ui_gpu_draw(6, 1);
    return UI_COMMAND_DRAWN;
}

// Executes one command on the target, or into the layer being rastered when layer_mode is set.
// rect, if given, is x, y, width and height and limits the draw further, for redrawing just a
// part.
u32 ui_draw_item(UISystem* ui, const UIDrawItem* c, u32 layer_mode, const f32* rect) {
    UIDrawPlace at = {{ui->target_width, ui->target_height}, {0, 0}, 0};
    if (layer_mode && ui->layers.rastering >= 0) {
        // The box holds corners, so its differences are the layer's size and its first corner the
        // origin that target pixels are shifted by.
        const f32* box = ui->layers.cache->raster_boxes[ui->layers.rastering];
        at = {{box[2] - box[0], box[3] - box[1]}, {box[0], box[1]}, 1};
    }
    i32 s[4];
    ui_clip_pixels(c->clip, s);
    if (rect) {
        i32 r[4];
        ui_clip_pixels(rect, r);
        s[0] = s[0] > r[0] ? s[0] : r[0], s[1] = s[1] > r[1] ? s[1] : r[1];
        s[2] = s[2] < r[2] ? s[2] : r[2], s[3] = s[3] < r[3] ? s[3] : r[3];
        // A command that misses the rectangle is skipped before its batch is uploaded, which saves
        // buffer room.
        if (s[2] <= s[0] || s[3] <= s[1]) return UI_COMMAND_SKIPPED;
    }
    // The scissor is worked out in target pixels and moved by the origin last, so clip and rect
    // need no layer form.
    ui_set_scissor_cached(ui, s[0] - (i32)at.origin[0], s[1] - (i32)at.origin[1], s[2] > s[0] ? s[2] - s[0] : 0,
                          s[3] > s[1] ? s[3] - s[1] : 0);
    switch (c->kind) {
        case UI_DRAW_QUADS:
            return ui_execute_quads(ui, c, &at);
        case UI_DRAW_GLYPHS:
            return ui_execute_glyphs(ui, c, &at);
        case UI_DRAW_TEXT_SHADOWS:
            return ui_execute_text_shadow(ui, c, &at);
        case UI_DRAW_CUSTOM:
            return ui_execute_custom(c);
        case UI_DRAW_BACKDROP:
            // Drawn into a layer it would read a target that is not the one behind it.
            if (at.layer) return UI_COMMAND_SKIPPED;
            ui_backdrop_run(ui, c->value, 1, c->clip);
            return UI_COMMAND_DRAWN;
        default:
            return UI_COMMAND_SKIPPED;
    }
}
