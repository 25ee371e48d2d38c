// ui_layers.cpp: the layer cache: segments and layers of a frame's draw items, content keys and
// their diff, dirty regions, the raster passes into the layer targets, and the layered draw.
#include "engine/ui/ui_layers.h"

#include <math.h>
#include <string.h>

#include "engine/qv_command_registry.h"
#include "engine/ui/ui_system.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Keeps cacheable UI draw items in offscreen layer targets, so that a frame redraws only the areas
// whose content changed. ui_build_layers runs the steps in order: check the programs, build the
// batches, split the draw items into segments, then raster the layers whose records differ from
// last frame's. ui_draw_layered afterwards walks the items in paint order, compositing each
// segment's layer before drawing that segment's live items. Targets, raster boxes and two
// alternating record lists persist in the layer cache, while the mapping from segment to layer
// lasts for one frame. Drawing therefore depends on a build from the same frame.
static const f32 UI_EMPTY_BOX[4] = {1e30f, 1e30f, -1e30f, -1e30f};

// Boxes hold minimum x, minimum y, maximum x and maximum y. The negated test also calls a box with
// NaN edges empty.
static u32 ui_box_empty(const f32 b[4]) {
    return !(b[0] < b[2] && b[1] < b[3]);
}

// Growing UI_EMPTY_BOX by a box yields that box, since its inverted edges lose each comparison;
// accumulation needs no first-item case.
static void ui_box_grow(f32 b[4], const f32 by[4]) {
    b[0] = fminf(b[0], by[0]), b[1] = fminf(b[1], by[1]);
    b[2] = fmaxf(b[2], by[2]), b[3] = fmaxf(b[3], by[3]);
}

// Strict overlap on both axes.
static u32 ui_box_overlap(const f32 a[4], const f32 b[4]) {
    return a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];
}

static f32 ui_box_area(const f32 b[4]) {
    return ui_box_empty(b) ? 0 : (b[2] - b[0]) * (b[3] - b[1]);
}

// Adds a pixel of margin, rounds outward to the grid and clamps to the target. With a grid of 64,
// a span of 70 to 100 becomes 64 to 128. The coarse steps let content move a little without
// changing the box. A box wholly outside the target can come out empty.
void ui_layer_snap(f32 b[4], u32 width, u32 height) {
    if (ui_box_empty(b)) return;
    f32 g = UI_LAYER_GRID;
    b[0] = fmaxf(0, floorf((b[0] - 1) / g) * g);
    b[1] = fmaxf(0, floorf((b[1] - 1) / g) * g);
    b[2] = fminf((f32)width, ceilf((b[2] + 1) / g) * g);
    b[3] = fminf((f32)height, ceilf((b[3] + 1) / g) * g);
}

static const UIDrawItem* ui_items(const UISystem* ui) {
    return (const UIDrawItem*)ui->draw_commands.data;
}

// ---- Segments and layers ----

void ui_assign_layers(UISystem* ui, u32 width, u32 height) {
    // Splits the paint order into segments, each a set of cacheable items beneath its live ones,
    // then gives layers to the segments worth caching. Each item's layer field receives its
    // segment number, not a layer index; segment_layer maps one to the other.
    UILayers* l = &ui->layers;
    UIDrawItem* items = (UIDrawItem*)ui->draw_commands.data;
    u32 n = ui->draw_commands.count;
    // Each item opens at most one new segment after the first, so n + 1 entries suffice. This
    // array comes from the frame arena because drawing reads it later; the two box arrays are
    // scratch.
    l->segment_layer = (i32*)arena_push(ui->frame_arena, sizeof(i32) * (n + 1), 16, 0);
    TempScope scope = temp_scope_begin(thread_temp_arena());
    f32(*direct)[4] = (f32(*)[4])arena_push(scope.arena, sizeof(f32) * 4 * (n + 1), 16, 0);
    f32(*boxes)[4] = (f32(*)[4])arena_push(scope.arena, sizeof(f32) * 4 * (n + 1), 16, 0);
    u32 segment = 0, direct_count = 0;
    memcpy(boxes[0], UI_EMPTY_BOX, sizeof UI_EMPTY_BOX);
    for (u32 i = 0; i < n; i++) {
        UIDrawItem* it = &items[i];
        if (it->kind == UI_DRAW_BACKDROP) {
            // The backdrop takes the number of the segment it closes, so that segment's layer is
            // composited before the backdrop draws. If the current segment is 0, the backdrop gets
            // 0 and the items after it get 1.
            it->layer = segment++;
            memcpy(boxes[segment], UI_EMPTY_BOX, sizeof UI_EMPTY_BOX);
            direct_count = 0;
        } else if (!it->live) {
            // A cacheable item over an earlier direct one must be drawn after it: a new segment.
            for (u32 k = 0; k < direct_count; k++) {
                if (!ui_box_overlap(it->bounds, direct[k])) continue;
                segment++;
                memcpy(boxes[segment], UI_EMPTY_BOX, sizeof UI_EMPTY_BOX);
                direct_count = 0;
                break;
            }
            ui_box_grow(boxes[segment], it->bounds);
            it->layer = segment;
        } else {
            it->layer = segment;
            memcpy(direct[direct_count++], it->bounds, sizeof it->bounds);
        }
    }
    u32 layers = 0;
    // Caps layer memory at twice the target's pixels: 1920 by 1080 allows 4147200 texels.
    f64 texels = 0, budget = 2.0 * width * height;
    for (u32 s = 0; s <= segment; s++) {
        l->segment_layer[s] = -1;
        ui_layer_snap(boxes[s], width, height);
        f32 area = ui_box_area(boxes[s]);
        // Skips rather than stops, so a smaller segment further on may still fit the remaining
        // budget.
        if (area <= 0 || layers >= UI_LAYERS_MAX || texels + area > budget) continue;
        l->segment_layer[s] = (i32)layers++;
        texels += area;
    }
    for (u32 i = 0; i < n; i++) {
        // Items of a segment without a layer become live and draw directly, keeping their place in
        // the paint order.
        if (items[i].kind != UI_DRAW_BACKDROP && l->segment_layer[items[i].layer] < 0) items[i].live = 1;
    }
    l->segment_count = segment + 1;
    l->cache->layer_count = layers;
    temp_scope_end(scope);
}

// ---- Dirty regions ----

void ui_layer_add_dirty(UILayerDirty* d, const f32 rect[4], const f32 box[4]) {
    // Adds a changed area to the layer's list while keeping the stored rectangles free of overlap.
    // That matters in ui_raster_one, which redraws items once per rectangle: a shared area would
    // blend translucent items twice.
    if (d->whole) return;
    // Rounds outward with a pixel of margin for soft edges, so 10.4 to 20.2 becomes 9 to 22, then
    // clips to the raster box.
    f32 r[4] = {floorf(rect[0]) - 1, floorf(rect[1]) - 1, ceilf(rect[2]) + 1, ceilf(rect[3]) + 1};
    r[0] = fmaxf(r[0], box[0]), r[1] = fmaxf(r[1], box[1]);
    r[2] = fminf(r[2], box[2]), r[3] = fminf(r[3], box[3]);
    if (ui_box_empty(r)) return;
    // A merged rectangle may now touch others, so the scan restarts with the larger one. Each
    // round removes a stored entry, which guarantees an end.
    for (;;) {
        i32 take = -1;
        for (u32 i = 0; i < d->count; i++) {
            if (ui_box_overlap(d->rects[i], r)) {
                take = (i32)i;
                break;
            }
        }
        if (take < 0) {
            // With the list full and no overlap, the new area joins the rectangle whose area grows
            // least, trading some extra redraw for a fixed list size.
            if (d->count < UI_LAYER_DIRTY_RECTS) break;
            f32 least = 0;
            for (u32 i = 0; i < d->count; i++) {
                f32 u[4];
                memcpy(u, d->rects[i], sizeof u);
                ui_box_grow(u, r);
                f32 growth = ui_box_area(u) - ui_box_area(d->rects[i]);
                if (take < 0 || growth < least) take = (i32)i, least = growth;
            }
        }
        ui_box_grow(r, d->rects[take]);
        memcpy(d->rects[take], d->rects[d->count - 1], sizeof r);
        d->count--;
    }
    memcpy(d->rects[d->count++], r, sizeof r);
}

// ---- Key diff ----

#define UI_DIFF_OFFSET (UI_KEY_DIFF_MAX_EDITS + 1)
// Room for diagonals from minus to plus the edit limit, with a spare cell at each end for the k -
// 1 and k + 1 reads. A limit of 2 would give offset 3 and span 7.
#define UI_DIFF_SPAN (2 * UI_KEY_DIFF_MAX_EDITS + 3)

// Finds which keys two ordered lists share, using Myers' greedy shortest-edit search. The flags
// mark matched keys on both sides; unmatched ones were removed or added. Returns 0 when more edits
// are needed than the limit allows.
u32 ui_key_diff(const u64* a, u32 n, const u64* b, u32 m, u8* a_matched, u8* b_matched) {
    memset(a_matched, 0, n);
    memset(b_matched, 0, m);
    u32 head = 0;
    while (head < n && head < m && a[head] == b[head]) head++;
    // Bounded by what the head left over, so no key is matched from both ends when the lists
    // repeat themselves.
    u32 tail = 0;
    while (tail < n - head && tail < m - head && a[n - 1 - tail] == b[m - 1 - tail]) tail++;
    for (u32 i = 0; i < head; i++) a_matched[i] = b_matched[i] = 1;
    for (u32 i = 0; i < tail; i++) a_matched[n - 1 - i] = b_matched[m - 1 - i] = 1;
    const u64 *x = a + head, *y = b + head;
    i32 N = (i32)(n - head - tail), M = (i32)(m - head - tail);
    // With one side used up, the rest is purely added or removed and is already flagged as
    // unmatched. The edit limit does not apply to this case.
    if (N == 0 || M == 0) return 1;
    TempScope scope = temp_scope_begin(thread_temp_arena());
    // trace[d] holds V as it was before step d.
    i32(*trace)[UI_DIFF_SPAN] =
        (i32(*)[UI_DIFF_SPAN])arena_push(scope.arena, sizeof(i32) * UI_DIFF_SPAN * (UI_KEY_DIFF_MAX_EDITS + 1), 16, 0);
    i32 v[UI_DIFF_SPAN] = {};
    i32 end = -1;
    for (i32 d = 0; d <= UI_KEY_DIFF_MAX_EDITS && end < 0; d++) {
        memcpy(trace[d], v, sizeof v);
        for (i32 k = -d; k <= d; k += 2) {
            // A diagonal k is the index in x minus the index in y, and v stores the furthest x
            // reached on it. Each step extends the better neighbour: from k + 1 by skipping a key
            // of y, from k - 1 by skipping a key of x.
            i32 px = (k == -d || (k != d && v[k - 1 + UI_DIFF_OFFSET] < v[k + 1 + UI_DIFF_OFFSET]))
                         ? v[k + 1 + UI_DIFF_OFFSET]
                         : v[k - 1 + UI_DIFF_OFFSET] + 1;
            i32 py = px - k;
            while (px < N && py < M && x[px] == y[py]) px++, py++;
            v[k + UI_DIFF_OFFSET] = px;
            if (px >= N && py >= M) {
                end = d;
                break;
            }
        }
    }
    if (end < 0) {
        temp_scope_end(scope);
        // Clears the head and tail marks as well, so a failed diff leaves no partial result
        // behind.
        memset(a_matched, 0, n);
        memset(b_matched, 0, m);
        return 0;
    }
    // Back from the end: each step's snake is a run of matched keys.
    i32 px = N, py = M;
    for (i32 d = end; d >= 0; d--) {
        const i32* t = trace[d];
        i32 k = px - py, sx = 0, sy = 0;
        if (d > 0) {
            // Repeats the forward choice on the saved values to find the diagonal this step came
            // from; the two conditions must stay identical.
            i32 prev = (k == -d || (k != d && t[k - 1 + UI_DIFF_OFFSET] < t[k + 1 + UI_DIFF_OFFSET])) ? k + 1 : k - 1;
            sx = t[prev + UI_DIFF_OFFSET];
            sy = sx - prev;
        }
        while (px > sx && py > sy) {
            px--, py--;
            a_matched[head + px] = b_matched[head + py] = 1;
        }
        px = sx, py = sy;
    }
    temp_scope_end(scope);
    return 1;
}

// ---- Raster ----

static void ui_raster_list_push(UIRasterList* list, const UIRasterRecord* r) {
    // The old block is not freed when the list grows. Its memory comes from the list's arena,
    // which ui_raster_layers resets before filling that list again.
    if (list->count == list->capacity) {
        u32 grown = list->capacity ? list->capacity * 2 : 8;
        UIRasterRecord* data =
            (UIRasterRecord*)list->allocator->alloc(list->allocator->user, (u64)grown * sizeof(UIRasterRecord), 16, 0);
        if (list->count) memcpy(data, list->data, (u64)list->count * sizeof(UIRasterRecord));
        list->data = data;
        list->capacity = grown;
    }
    list->data[list->count++] = *r;
}

// The layer's target at the raster box's size; false when it cannot be made.
static u32 ui_layer_target(UILayerCache* c, u32 i) {
    const f32* box = c->raster_boxes[i];
    u32 w = (u32)(box[2] - box[0]), h = (u32)(box[3] - box[1]);
    if (!c->targets[i]) {
        UIGpuRenderTargetDesc d = {"ui: layer", w, h, UI_GPU_TEXTURE_FORMAT_RGBA16F};
        c->targets[i] = ui_gpu_make_render_target(&d);
        return c->targets[i] != 0;
    }
    f32 tw, th;
    ui_gpu_render_target_size(c->targets[i], &tw, &th);
    // The size changes only along with the raster box, and a new box marks the layer for a whole
    // redraw, so no pixels need to survive the resize.
    if ((u32)tw != w || (u32)th != h) ui_gpu_resize_render_target(c->targets[i], w, h);
    return 1;
}

// A layer whose target cannot be made: its items draw directly this frame.
static void ui_layer_drop(UISystem* ui, u32 layer) {
    UILayers* l = &ui->layers;
    UIDrawItem* items = (UIDrawItem*)ui->draw_commands.data;
    for (u32 s = 0; s < l->segment_count; s++) {
        if (l->segment_layer[s] == (i32)layer) l->segment_layer[s] = -1;
    }
    for (u32 i = 0; i < ui->draw_commands.count; i++) {
        if (items[i].kind != UI_DRAW_BACKDROP && !items[i].live && l->segment_layer[items[i].layer] < 0)
            items[i].live = 1;
    }
    // Makes ui_raster_layers leave the cache invalid, so the next frame redraws each layer fully.
    ui->raster_failed = 1;
}

static void ui_layer_clear_rect(UISystem* ui, const f32 box[4], const f32 r[4]) {
    // Layer targets hold only their raster box, so target coordinates have the box origin
    // subtracted. A box starting at 64 puts a rectangle at 80 at offset 16.
    f32 bw = box[2] - box[0], bh = box[3] - box[1];
    ui_set_scissor_cached(ui, (i32)(r[0] - box[0]), (i32)(r[1] - box[1]), (i32)(r[2] - r[0]), (i32)(r[3] - r[1]));
    ui_gpu_apply_pipeline(ui->layers.clear_program);
    const f32 block[8] = {bw, bh, 0, 0, r[0] - box[0], r[1] - box[1], r[2] - r[0], r[3] - r[1]};
    ui_gpu_apply_uniform_data(0, block, sizeof block);
    ui_gpu_draw(6, 1);
}

// One layer's pass: cleared whole, or each dirty rectangle cleared and its items redrawn.
static void ui_raster_one(UISystem* ui, u32 i, UILayerDirty* d) {
    UILayers* l = &ui->layers;
    UILayerCache* c = l->cache;
    const f32* box = c->raster_boxes[i];
    l->rastering = (i32)i;
    UIGpuPassDesc pass = {};
    // A partial redraw loads the old pixels, since everything outside the dirty rectangles is
    // reused. A whole redraw starts from the pass's zero clear colour.
    pass.keep_color = d->whole ? 0 : 1;
    pass.render_target = c->targets[i];
    ui_gpu_begin_pass(&pass);
    ui_reset_scissor_cache(ui);
    if (d->whole) {
        // A whole redraw is expressed as one rectangle covering the box, letting the item loop
        // below serve both cases.
        memcpy(d->rects[0], box, sizeof d->rects[0]);
        d->count = 1;
    } else {
        // All rectangles are cleared before any item is drawn, because an item may cross several
        // of them.
        for (u32 r = 0; r < d->count; r++) ui_layer_clear_rect(ui, box, d->rects[r]);
    }
    const UIDrawItem* items = ui_items(ui);
    for (u32 k = 0; k < ui->draw_commands.count; k++) {
        const UIDrawItem* it = &items[k];
        if (it->live || it->kind == UI_DRAW_BACKDROP || l->segment_layer[it->layer] != (i32)i) continue;
        for (u32 r = 0; r < d->count; r++) {
            if (!ui_box_overlap(it->bounds, d->rects[r])) continue;
            const f32* dr = d->rects[r];
            const f32 rect[4] = {dr[0], dr[1], dr[2] - dr[0], dr[3] - dr[1]};
            ui_draw_item(ui, it, 1, rect);
        }
    }
    for (u32 r = 0; r < d->count; r++) l->rastered_pixels += ui_box_area(d->rects[r]);
    l->dirty_rects += d->count;
    l->rastering = -1;
    ui_gpu_end_pass();
    // The composite samples this texture later in the frame, so its writes must be made visible to
    // shaders first.
    ui_gpu_texture_barrier(ui_gpu_render_target_color(c->targets[i]), UI_GPU_USE_SHADER_READ);
}

void ui_raster_layers(UISystem* ui, u32 width, u32 height) {
    UILayers* l = &ui->layers;
    UILayerCache* c = l->cache;
    // Created on a cache's first use. Two arenas alternate so last frame's records stay readable
    // while this frame's are written.
    for (u32 a = 0; a < 2; a++) {
        if (c->arenas[a]) continue;
        c->arenas[a] = ARENA_CREATE(QV_MB(16), QV_KB(16));
        arena_set_name(c->arenas[a], "ui: layer items");
        arena_allocator(&c->allocators[a], c->arenas[a]);
        c->lists[a].allocator = &c->allocators[a];
    }
    TempScope scope = temp_scope_begin(thread_temp_arena());
    u32 next = c->current ^ 1;
    arena_reset(c->arenas[next]);
    UIRasterList* now = &c->lists[next];
    const UIRasterList* last = &c->lists[c->current];
    now->count = now->capacity = 0;
    now->data = nullptr;
    const UIDamageRect* damage = (const UIDamageRect*)ui->damage.data;
    u32 n = ui->damage.count;
    // Each damage entry adds at most one record, so this reservation covers the pushes below
    // without growth.
    now->capacity = n ? n : 1;
    now->data = (UIRasterRecord*)now->allocator->alloc(now->allocator->user, (u64)now->capacity * 32, 16, 0);

    // 2. This frame's records, keyed with their layer.
    for (u32 i = 0; i < UI_LAYERS_MAX; i++) memcpy(c->layer_bounds[i], UI_EMPTY_BOX, sizeof UI_EMPTY_BOX);
    const UIDrawItem* items = ui_items(ui);
    for (u32 i = 0; i < n; i++) {
        const UIDamageRect* r = &damage[i];
        if (r->command >= ui->draw_commands.count || items[r->command].live) continue;
        i32 layer = l->segment_layer[items[r->command].layer];
        if (layer < 0) continue;
        // Hashing the layer into the key makes an unchanged item that moved to another layer count
        // as a change in both.
        UIRasterRecord rec = {ui_hash(r->hash, &layer, 4), r->x0, r->y0, r->x1, r->y1, (u32)layer, r->command};
        // Reads the four floats from x0 onward as a box, so x0, y0, x1 and y1 must stay adjacent
        // in the record.
        ui_box_grow(c->layer_bounds[layer], &rec.x0);
        ui_raster_list_push(now, &rec);
    }
    // 3-4. Whole redraws and raster boxes.
    UILayerDirty* dirty = (UILayerDirty*)arena_push(scope.arena, sizeof(UILayerDirty) * UI_LAYERS_MAX, 16, 1);
    u32 same = width == c->last_width && height == c->last_height;
    for (u32 i = 0; i < c->layer_count; i++) {
        UILayerDirty* d = &dirty[i];
        // Old pixels cannot be reused when the cache is invalid, the target size changed, or this
        // layer had no content or target last frame.
        d->whole = !c->valid || !same || i >= c->last_layer_count || !c->targets[i];
        l->whole_structural += d->whole;
        f32 s[4];
        memcpy(s, c->layer_bounds[i], sizeof s);
        ui_layer_snap(s, width, height);
        const f32* box = c->raster_boxes[i];
        u32 inside = s[0] >= box[0] && s[1] >= box[1] && s[2] <= box[2] && s[3] <= box[3];
        // Keeps the old box while the content fits and covers at least a quarter of it, which
        // prevents a redraw for each small change. A 512 by 512 box survives content of 256 by
        // 256, as 4 * 65536 equals 262144.
        if (!d->whole && inside && 4 * ui_box_area(s) >= ui_box_area(box)) continue;
        if (!d->whole) l->whole_box++;
        memcpy(c->raster_boxes[i], s, sizeof s);
        // A different box shifts where pixels sit inside the target, so nothing already there can
        // be kept.
        d->whole = 1;
    }
    // 5. What changed since the last frame.
    u64* old_keys = (u64*)arena_push(scope.arena, 8ull * (last->count + 1), 16, 0);
    u64* new_keys = (u64*)arena_push(scope.arena, 8ull * (now->count + 1), 16, 0);
    u8* old_matched = (u8*)arena_push(scope.arena, last->count + 1, 16, 0);
    u8* new_matched = (u8*)arena_push(scope.arena, now->count + 1, 16, 0);
    for (u32 i = 0; i < last->count; i++) old_keys[i] = last->data[i].key;
    for (u32 i = 0; i < now->count; i++) new_keys[i] = now->data[i].key;
    if (!ui_key_diff(old_keys, last->count, new_keys, now->count, old_matched, new_matched)) {
        for (u32 i = 0; i < c->layer_count; i++) {
            if (dirty[i].whole) continue;
            dirty[i].whole = 1;
            l->whole_diff++;
        }
    } else {
        for (u32 i = 0; i < last->count; i++) {
            const UIRasterRecord* r = &last->data[i];
            // Vanished records dirty the place they used to cover, and new ones dirty the place
            // they cover now; a moved item does both. Last frame may have had more layers, hence
            // the index check on this side.
            if (!old_matched[i] && r->layer < c->layer_count)
                ui_layer_add_dirty(&dirty[r->layer], &r->x0, c->raster_boxes[r->layer]);
        }
        for (u32 i = 0; i < now->count; i++) {
            const UIRasterRecord* r = &now->data[i];
            if (!new_matched[i]) ui_layer_add_dirty(&dirty[r->layer], &r->x0, c->raster_boxes[r->layer]);
        }
    }
    // 6. The raster passes.
    l->dirty_rects = 0;
    l->rastered_pixels = 0;
    ui->raster_failed = 0;
    for (u32 i = 0; i < c->layer_count; i++) {
        UILayerDirty* d = &dirty[i];
        f32 area = 0;
        // The rectangles do not overlap, so their sum is the true dirty area. Above half the box,
        // a single whole redraw replaces the separate clears and clips.
        for (u32 r = 0; r < d->count; r++) area += ui_box_area(d->rects[r]);
        if (!d->whole && area > 0.5f * ui_box_area(c->raster_boxes[i])) {
            d->whole = 1;
            l->whole_area++;
        }
        // A layer with no changes gets no pass, and its target from an earlier frame is composited
        // as it stands.
        if ((!d->whole && !d->count) || ui_box_empty(c->raster_boxes[i])) continue;
        if (!ui_layer_target(c, i)) {
            ui_layer_drop(ui, i);
            continue;
        }
        ui_raster_one(ui, i, d);
    }
    // 7-9. Counters, idle targets, and this frame becomes the last.
    l->frames++;
    l->rastered_since += l->rastered_pixels;
    for (u32 i = 0; i < UI_LAYERS_MAX; i++) {
        if (i < c->layer_count) {
            c->idle[i] = 0;
        } else if (c->targets[i] && ++c->idle[i] > UI_LAYER_IDLE_FRAMES) {
            ui_gpu_destroy_render_target(c->targets[i]);
            c->targets[i] = 0;
            c->idle[i] = 0;
        }
    }
    // The list just filled becomes the reference for the next diff, and the older one is
    // overwritten next frame.
    c->current = next;
    c->last_layer_count = c->layer_count;
    c->last_width = width;
    c->last_height = height;
    c->valid = ui->raster_failed ? 0 : 1;
    temp_scope_end(scope);
}

// ---- Programs ----

u64 ui_layer_program(const char* name, u32 blend, u32 format, u32 attachments, u32 depth) {
    UIGpuPipelineDesc d = {};
    d.name = name;
    // Mode 1 multiplies the source by its alpha, leaving premultiplied colour in the layer. Mode 2
    // composites that without multiplying again. White at alpha 0.5 is stored as 0.5, and over a
    // background of 0.2 gives 0.5 + 0.2 * 0.5 = 0.6, the same as drawing it directly.
    if (blend == 1) {
        d.blend = {1, UI_GPU_BLEND_SRC_ALPHA, UI_GPU_BLEND_ONE_MINUS_SRC_ALPHA,
                   0, UI_GPU_BLEND_ONE,       UI_GPU_BLEND_ONE_MINUS_SRC_ALPHA,
                   0};
    } else if (blend == 2) {
        d.blend = {1, UI_GPU_BLEND_ONE, UI_GPU_BLEND_ONE_MINUS_SRC_ALPHA,
                   0, UI_GPU_BLEND_ONE, UI_GPU_BLEND_ONE_MINUS_SRC_ALPHA,
                   0};
    }
    d.color_attachment_count = attachments;
    d.color_format = format;
    d.no_depth = depth ? 0 : 1;
    return ui_gpu_make_pipeline(&d);
}

// The composite for the target being drawn: the renderer's overlay, a render target, or the window.
static u64 ui_layer_composite_in_use(const UISystem* ui) {
    if (ui->overlay.in_use) return ui->overlay.composite_program;
    return ui->render_target >> 32 ? ui->layers.composite_offscreen_program : ui->layers.composite_program;
}

u32 ui_layer_pipelines(UISystem* ui) {
    UILayers* l = &ui->layers;
    const u32 f16 = UI_GPU_TEXTURE_FORMAT_RGBA16F;
    if (!l->programs_made) {
        // Set before the programs are made, so creation is requested once; later calls only poll
        // their status.
        l->programs_made = 1;
        for (u32 i = 0; i < UI_QUAD_PROGRAMS; i++) {
            UIGpuPipelineDesc d;
            ui_quad_program_template(&d, i);
            if (i == 0) d.name = "ui_quad_layer";
            // These alpha factors accumulate coverage in the layer's alpha channel, which the
            // composite uses to let the background show through.
            d.blend.dst_factor_alpha = UI_GPU_BLEND_ONE_MINUS_SRC_ALPHA;
            d.blend.src_factor_alpha = UI_GPU_BLEND_ONE;
            d.color_attachment_count = 1;
            d.color_format = f16;
            d.no_depth = 1;
            l->quad_programs[i] = ui_gpu_make_pipeline(&d);
        }
        l->text_program = ui_layer_program("ui_text_layer", 1, f16, 1, 0);
        l->text_shadow_program = ui_layer_program("ui_text_shadow_layer", 1, f16, 1, 0);
        l->clear_program = ui_layer_program("ui_layer_clear", 0, f16, 1, 0);
        // The composite draws into the window's swap chain (with its depth) or into a render
        // target of the UI's colour format without depth: the one the UI was made for, a surface's,
        // or one ui_set_target gave a window's UI.
        l->composite_offscreen_program = ui_layer_program("ui_layer_composite_offscreen", 2, ui->color_format, 1, 0);
        l->composite_program = ui->has_render_target
                                   ? l->composite_offscreen_program
                                   : ui_layer_program("ui_layer_composite", 2, UI_GPU_TEXTURE_FORMAT_RGBA8, 0, 1);
    }
    // Waits for the first quad program and the composite of the current target; the other quad
    // programs and the unused composite do not hold layering back.
    const u64 needed[5] = {l->quad_programs[0], l->text_program, l->text_shadow_program, l->clear_program,
                           ui_layer_composite_in_use(ui)};
    for (u64 p : needed) {
        if (!p || ui_gpu_pipeline_status(p) != 1) return 0;
    }
    return 1;
}

// ---- The frame ----

void ui_build_layers(UISystem* ui) {
    UILayers* l = &ui->layers;
    // Cleared first, so any early return leaves the frame marked as having no layers to draw.
    l->ready = 0;
    if (!ui->layers_enabled || ui->commands.length <= 0) return;
    // Logical size times pixel ratio, truncated: 1001 at 1.5 gives 1501 pixels.
    u32 w = (u32)((f32)ui->width * ui->pixel_ratio), h = (u32)((f32)ui->height * ui->pixel_ratio);
    if (!w || !h || !ui_layer_pipelines(ui)) return;
    if (!l->cache) l->cache = &l->own;
    // Immediate mode is off only while the batches are built, then restored for later UI work.
    ui->immediate = 0;
    ui_build_batches(ui, &ui->commands);
    ui->immediate = 1;
    ui_assign_layers(ui, w, h);
    ui_raster_layers(ui, w, h);
    l->ready = 1;
}

void ui_composite_segment(UISystem* ui, u32 segment) {
    UILayers* l = &ui->layers;
    if (segment >= l->segment_count || l->segment_layer[segment] < 0) return;
    UILayerCache* c = l->cache;
    u32 i = (u32)l->segment_layer[segment];
    if (!c->targets[i]) return;
    const f32* b = c->layer_bounds[i];
    const f32* box = c->raster_boxes[i];
    // Copies the area holding this frame's content rather than the whole raster box, which can be
    // up to four times larger.
    f32 r[4] = {fmaxf(floorf(b[0]), box[0]), fmaxf(floorf(b[1]), box[1]), fminf(ceilf(b[2]), box[2]),
                fminf(ceilf(b[3]), box[3])};
    if (ui_box_empty(r)) return;
    // The raster step has just stored this frame's size in last_width and last_height, so the
    // scissor spans the full target.
    ui_set_scissor_cached(ui, 0, 0, (i32)c->last_width, (i32)c->last_height);
    ui_gpu_apply_pipeline(ui_layer_composite_in_use(ui));
    const f32 block[8] = {ui->target_width, ui->target_height, box[0], box[1], r[0], r[1], r[2] - r[0], r[3] - r[1]};
    ui_gpu_apply_uniform_data(0, block, sizeof block);
    UIGpuBindings bind = {};
    bind.textures[0] = ui_gpu_render_target_color(c->targets[i]);
    bind.texture_count = 1;
    ui_gpu_apply_bindings(&bind);
    ui_gpu_draw(6, 1);
}

void ui_draw_layered(UISystem* ui) {
    UILayers* l = &ui->layers;
    ui_reset_scissor_cache(ui);
    // No batch counts as uploaded at this point, so those left over from the raster passes are not
    // mistaken for current ones.
    ui->uploaded_quad_batch = ui->uploaded_glyph_batch = -1;
    const UIDrawItem* items = ui_items(ui);
    u32 next = 0;
    for (u32 i = 0; i < ui->draw_commands.count; i++) {
        const UIDrawItem* it = &items[i];
        // Brings the composites up to the item's segment before it draws. If live items sit in
        // segments 0 and 2, the order is layer 0, first item, layers 1 and 2, second item.
        for (; next <= it->layer && next < l->segment_count; next++) ui_composite_segment(ui, next);
        if (it->live) ui_draw_item(ui, it, 0, nullptr);
    }
    for (; next < l->segment_count; next++) ui_composite_segment(ui, next);
}

// ---- Switches and lifetime ----

void ui_set_layers_enabled(UISystem* ui, u32 enabled) {
    if (!ui) return;
    ui->layers_enabled = enabled ? 1 : 0;
    // Items may have changed while layers were off, so the first frame after switching redraws the
    // UI's own cache completely.
    ui->layers.own.valid = 0;
}

void ui_layer_cache_destroy(UILayerCache* c) {
    for (u32 i = 0; i < UI_LAYERS_MAX; i++) ui_gpu_destroy_render_target(c->targets[i]);
    for (u32 a = 0; a < 2; a++) {
        if (c->arenas[a]) arena_destroy(c->arenas[a]);
    }
    // Returns the cache to its initial state, in which ui_raster_layers creates arenas and targets
    // afresh.
    memset(c, 0, sizeof *c);
}

void ui_layers_shutdown(UISystem* ui) {
    UILayers* l = &ui->layers;
    for (u32 i = 0; i < UI_QUAD_PROGRAMS; i++) ui_gpu_destroy_pipeline(l->quad_programs[i]);
    const u64 programs[4] = {l->text_program, l->text_shadow_program, l->clear_program, l->composite_program};
    for (u64 p : programs) ui_gpu_destroy_pipeline(p);
    // Both names hold the same handle when the UI was made for a render target, and it must be
    // destroyed just once.
    if (l->composite_offscreen_program != l->composite_program) ui_gpu_destroy_pipeline(l->composite_offscreen_program);
    ui_layer_cache_destroy(&l->own);
}

void ui_command_layers(QvCommandCall* call, void* user) {
    UISystem* ui = (UISystem*)user;
    // Only the first character counts: an argument starting with 0 disables layers, anything else
    // enables them.
    u32 enabled = call->args[0] != '0';
    ui_set_layers_enabled(ui, enabled);
    QV_LOG_INFO("ui", "command: ui_layers %", enabled);
}

void ui_command_layer_stats(QvCommandCall* call, void* user) {
    (void)call;
    UISystem* ui = (UISystem*)user;
    if (!ui) return;
    UILayers* l = &ui->layers;
    const UILayerCache* c = l->cache ? l->cache : &l->own;
    f64 texels = 0;
    for (u32 i = 0; i < UI_LAYERS_MAX; i++) {
        if (!c->targets[i]) continue;
        f32 w, h;
        ui_gpu_render_target_size(c->targets[i], &w, &h);
        texels += (f64)w * h;
    }
    f64 target = (f64)c->last_width * c->last_height;
    // An RGBA16F texel takes 8 bytes, so 131072 texels make one MB: 1024 by 1024 reports 8 MB. The
    // lower bounds of 1 avoid dividing by zero before the first frame.
    QV_LOG_INFO("ui",
                "ui_layer_stats: segments % layers % texels % (% MB, % x target); over % frames: raster px/frame %, "
                "whole redraws structural % box % diff % area %",
                l->segment_count, c->layer_count, (u64)texels, texels / 131072.0, texels / (target > 1 ? target : 1),
                l->frames, l->rastered_since / (l->frames > 1 ? l->frames : 1), l->whole_structural, l->whole_box,
                l->whole_diff, l->whole_area);
    // Resetting here makes each report cover the frames since the previous one.
    l->frames = 0;
    l->rastered_since = 0;
    l->whole_structural = l->whole_box = l->whole_diff = l->whole_area = 0;
}
