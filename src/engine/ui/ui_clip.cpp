// ui_clip.cpp: clip-path records from Weave's nodes, and the clip-path and paint uploads.
#include "engine/ui/ui_clip.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/weave/weave.h"
#include "os/os_log.h"

u32 ui_project_point(f32 a, f32 b, f32 c, f32 d, f32 e, f32 f, f32 g, f32 x, f32 y, f32 out[2]) {
    f32 q = x * e + y * f + 1 + g;
    if (q <= 1e-6f) return 0;
    out[0] = (x * a + y * c) / q;
    out[1] = (x * b + y * d) / q;
    return 1;
}

// The wanted capacity after an overflow of n records: at least max(n + capacity, 2 x capacity).
static void ui_want_capacity(u32* pending, u32 capacity, u32 n) {
    u32 want = n + capacity > 2 * capacity ? n + capacity : 2 * capacity;
    if (want > *pending) *pending = want;
}

void ui_clip_path_convert(UIClipPathRecord* r, const Weave__ClipPathNode* node, u32 index, f32 dpr) {
    const f32* m = node->transform.m;
    // An all-zero linear part is the identity.
    u32 linear = m[0] != 0 || m[1] != 0 || m[2] != 0 || m[3] != 0;
    f32 a = linear ? m[0] : 1, b = linear ? m[1] : 0, c = linear ? m[2] : 0, d = linear ? m[3] : 1;
    f32 e = m[6], f = m[7], g = m[8];
    u32 count = node->pointCount < 8 ? node->pointCount : 8;
    f32 x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
    for (u32 i = 0; i < count; i++) {
        f32 p[2];
        f32 x = node->points[i].x, y = node->points[i].y;
        if (ui_project_point(a, b, c, d, e, f, g, x, y, p)) {
            f32 q = x * e + y * f + 1 + g;
            p[0] = (p[0] + m[4] / q) * dpr;
            p[1] = (p[1] + m[5] / q) * dpr;
        } else {
            p[0] = p[1] = UI_CLIP_FAR;
        }
        r->points[2 * i] = p[0];
        r->points[2 * i + 1] = p[1];
        x0 = fminf(x0, p[0]), y0 = fminf(y0, p[1]), x1 = fmaxf(x1, p[0]), y1 = fmaxf(y1, p[1]);
    }
    r->point_count = (f32)count;
    r->parent_back = node->parentIndex > 0 ? (f32)(index - (u32)(node->parentIndex - 1)) : 0;
    r->kind = node->mask ? 2.0f : (node->rounded ? 1.0f : 0.0f);
    r->projective = 0;
    if (node->rounded && !node->mask) {
        // Radii follow the area scale of the linear part (the rectangle's own mapping is affine
        // here: a projective rounded rectangle keeps the affine radii).
        f32 s = sqrtf(fabsf(a * d - b * c)) * dpr;
        for (u32 i = 0; i < 4; i++) r->points[8 + i] = node->radii[i] * s;
    }
    const f32 bounds[4] = {x0, y0, x1, y1};
    memcpy(r->bounds, bounds, sizeof bounds);
}

u32 ui_clip_paths_upload(UISystem* ui) {
    i32 count = 0;
    const Weave__ClipPathNode* nodes = Weave_GetCurrentContext() ? Weave_GetClipPathNodes(&count) : nullptr;
    if (ui->clip_path_node_count < count) count = ui->clip_path_node_count;
    return ui_clip_paths_upload_nodes(ui, nodes, count > 0 ? (u32)count : 0);
}

u32 ui_clip_paths_upload_nodes(UISystem* ui, const Weave__ClipPathNode* nodes, u32 n) {
    ui->clip_path_first = 0;
    ui->clip_path_records = nullptr;
    ui->clip_path_record_count = 0;
    ui->clip_paths_uploaded = 0;
    if (!n || !nodes) return 1;
    if (ui_gpu_buffer_would_overflow(ui->clip_path_buffer, n * UI_CLIP_PATH_BYTES)) {
        ui_want_capacity(&ui->clip_path_pending, ui->clip_path_capacity, n);
        if (!ui->clip_path_full_warned) {
            ui->clip_path_full_warned = 1;
            QV_LOG_WARN("ui", "ui: clip-path buffer full (capacity %), drawing this frame unclipped",
                        ui->clip_path_capacity);
        }
        return 0;
    }
    UIClipPathRecord* records = (UIClipPathRecord*)arena_push(ui->frame_arena, (u64)n * UI_CLIP_PATH_BYTES, 16, 1);
    for (u32 i = 0; i < n; i++) ui_clip_path_convert(&records[i], &nodes[i], i, ui->pixel_ratio);
    ui->clip_path_write_frame = ui_gpu_frame_index();
    u32 offset = ui_gpu_append_buffer(ui->clip_path_buffer, records, n * UI_CLIP_PATH_BYTES);
    ui->clip_path_records = (const f32*)records;
    ui->clip_path_record_count = n;
    ui->clip_path_first = offset / UI_CLIP_PATH_BYTES;
    ui->clip_paths_uploaded = 1;
    return 1;
}

u32 ui_paints_upload(UISystem* ui) {
    ui->paints_usable = 1;
    ui->paint_base = 0;
    u32 n = ui->paint_count;
    if (!n || !ui->paint_records) return 1;
    if (ui_gpu_buffer_would_overflow(ui->paint_buffer, n * UI_PAINT_BYTES)) {
        ui_want_capacity(&ui->paint_pending, ui->paint_capacity, n);
        if (!ui->paint_full_warned) {
            ui->paint_full_warned = 1;
            QV_LOG_WARN("ui",
                        "ui: paint buffer full (capacity %), gradients, backgrounds and backdrops draw their "
                        "colour this frame",
                        ui->paint_capacity);
        }
        ui->paints_usable = 0;
        return 0;
    }
    ui->paint_write_frame = ui_gpu_frame_index();
    u32 offset = ui_gpu_append_buffer(ui->paint_buffer, ui->paint_records, n * UI_PAINT_BYTES);
    ui->paint_base = offset / UI_PAINT_BYTES;
    return 1;
}
