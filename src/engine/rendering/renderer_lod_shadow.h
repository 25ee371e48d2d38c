// renderer_lod_shadow.h: per-cascade LOD rows of model instances: each shadow cascade picks its
// own row (distant cascades draw coarser rows than the view), and the render-mask byte of every
// submesh instance of a row says which cascades it casts into (bits 0-3) and whether the row is
// drawn only into shadows (bit 7).
// Callers: the LOD update of model instances (main thread or the instance's own lane), LOD group
// selection (lod_pick_rows), tests.
// Threads: the mask writers touch only the given instance and its rows' submesh instances.
// Errors: a dead instance does nothing (false).
// Never: calls the static shadow hook (a mask change is not a caster change).
#pragma once

#include "lib/base.h"

struct RendererState;

#define RENDERER_LOD_MASK_ALL 15u
#define RENDERER_LOD_MASK_SHADOW_ONLY 0x80u

// One row pick per view: view v with metric metrics[v] updates picks[v] (count = none). A minimum
// metric above 0 culls a view whose metric x scale_cull falls below it (1.05 x it to come back);
// otherwise the coverage rule on metric x scale_switch with its 5 % hold toward finer rows.
// Switch coverages are read at rows[i * stride].
void lod_pick_rows(const f32* rows, u32 stride, u32 count, f32 min_metric, const f32* metrics, u32 views,
                   f32 scale_switch, f32 scale_cull, u8* picks);
// The mask byte of row `row` for `views` picks with current row `current`: the current row casts
// into the cascades that picked it and those not evaluated (views..3), plus `extra`; another row
// picked by some cascade casts only into those, shadows only; a row nobody picked gets 15.
u8 lod_row_mask(const u8* picks, u32 views, u32 row, u32 current, u8 extra);
// Picks a row per cascade (metrics[0..cascades), cascades <= 4) and writes every row's mask byte
// where it changed; true when a row newly became shadow-only. Sets the masks-applied flag.
bool renderer_lod_rows_cascade_masks(RendererState* renderer, u64 instance, const f32* metrics, u32 cascades,
                                     f32 scale);
// Every row casts into every cascade; the current row is shadow-only while the instance is hidden
// but casts. Clears the masks-applied flag.
void renderer_lod_group_apply_masks(RendererState* renderer, u64 instance);
