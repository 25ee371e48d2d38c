// renderer_lod_shadow.cpp: per-cascade row picks and the render-mask bytes of LOD rows.
#include "engine/rendering/renderer_lod_shadow.h"

#include "engine/rendering/renderer_lod.h"
#include "engine/rendering/renderer_model_instances.h"
#include "engine/rendering/renderer_model_lod.h"

void lod_pick_rows(const f32* rows, u32 stride, u32 count, f32 min_metric, const f32* metrics, u32 views,
                   f32 scale_switch, f32 scale_cull, u8* picks) {
    for (u32 v = 0; v < views; v++) {
        u32 current = picks[v] < count ? picks[v] : count;
        picks[v] = (u8)renderer_lod_pick(rows, stride, count, min_metric, current, metrics[v] * scale_switch,
                                         metrics[v] * scale_cull);
    }
}

// Bits of the views whose pick is `row`, and of the views past `views` (never evaluated).
static u32 picked_bits(const u8* picks, u32 views, u32 row) {
    u32 d = 0;
    for (u32 v = 0; v < views && v < 4; v++)
        if (picks[v] == row) d |= 1u << v;
    return d;
}

static u32 unevaluated_bits(u32 views) {
    return views >= 4 ? 0u : RENDERER_LOD_MASK_ALL & ~((1u << views) - 1u);
}

u8 lod_row_mask(const u8* picks, u32 views, u32 row, u32 current, u8 extra) {
    u32 d = picked_bits(picks, views, row);
    if (row == current) return (u8)(extra | d | unevaluated_bits(views));
    return (u8)(d ? d | RENDERER_LOD_MASK_SHADOW_ONLY : RENDERER_LOD_MASK_ALL);
}

// Writes a row's byte where it changed; true when bit 7 came on.
static bool set_row_mask(RendererState* r, u64 h, RendererModelInstance* inst, u32 row, u32 mask) {
    u8 old = inst->lods[row].mask;
    if (old == (u8)mask) return false;
    renderer_lod_row_set_mask(r, h, row, (u8)mask);
    // A row that starts casting may hold an old placement: the caller brings it up to date.
    return (mask & RENDERER_LOD_MASK_SHADOW_ONLY) && !(old & RENDERER_LOD_MASK_SHADOW_ONLY);
}

bool renderer_lod_rows_cascade_masks(RendererState* r, u64 h, const f32* metrics, u32 cascades, f32 scale) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    if (!inst) return false;
    cascades = cascades < 4 ? cascades : 4;
    const u32 stride = (u32)(sizeof(RendererLodRow) / sizeof(f32));
    lod_pick_rows(&inst->lods[0].switch_coverage, stride, inst->lod_count, 0.0f, metrics, cascades, scale, scale,
                  inst->cascade_lods);
    u8 extra = renderer_model_instance_casts_hidden(inst) ? (u8)RENDERER_LOD_MASK_SHADOW_ONLY : (u8)0;
    bool newly = false;
    for (u32 i = 0; i < inst->lod_count; i++)
        newly |= set_row_mask(r, h, inst, i, lod_row_mask(inst->cascade_lods, cascades, i, inst->current_lod, extra));
    inst->shadow_masks_applied = 1;
    return newly;
}

void renderer_lod_group_apply_masks(RendererState* r, u64 h) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    if (!inst) return;
    u32 current =
        RENDERER_LOD_MASK_ALL | (renderer_model_instance_casts_hidden(inst) ? RENDERER_LOD_MASK_SHADOW_ONLY : 0u);
    for (u32 i = 0; i < inst->lod_count; i++)
        set_row_mask(r, h, inst, i, i == inst->current_lod ? current : RENDERER_LOD_MASK_ALL);
    inst->shadow_masks_applied = 0;
}
