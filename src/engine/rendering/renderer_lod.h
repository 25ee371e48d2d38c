// renderer_lod.h: level-of-detail choice from projected size: the coverage rule with its 5 %
// hold, the cull coverage, the dithered fade bands between neighbouring levels, the slack (how
// far the LOD origin may travel before a choice could change), the 4 x 4 ordered dither that
// turns a fade byte into drawn pixels, and the Morton order of LOD objects.
// Callers: model instance and LOD group selection in frame preparation (every lane, each on its
// own objects), LOD group creation (the Morton order), tests.
// Threads: any; every function is pure except the Morton order, which uses the caller's arena.
// Errors: none; a count of 0 levels is "not drawn".
// Never: reads renderer state; allocates outside the allocator it is given.
#pragma once

#include "lib/base.h"

struct Allocator;

#define RENDERER_LOD_HOLD 1.05f         // a finer level (or a culled object) comes back above 1.05 x its switch
#define RENDERER_LOD_FADE_STEPS 16u     // dither cells of a fade
#define RENDERER_LOD_SINGLE_MARK 1e300  // one level, no cull: looked at only on forced passes

// Switch coverages are read at `switches[i * stride]`; level 0's is never consulted.
f32 renderer_lod_switch_coverage(const f32* switches, u32 stride, u32 lod);
// The level for a coverage and cull metric: `count` when not drawn. `current` == count means the
// object is not drawn now (it comes back above 1.05 x the cull coverage).
u32 renderer_lod_pick(const f32* switches, u32 stride, u32 count, f32 cull_coverage, u32 current, f32 coverage,
                      f32 cull_metric);
// Distance the LOD origin may travel from `distance` before the choice could change (>= 0).
// `r_switch` is radius / switch tangent, `r_cull` radius / cull tangent.
f32 renderer_lod_slack(const f32* switches, u32 stride, u32 count, f32 cull_coverage, u32 chosen, f32 distance,
                       f32 r_switch, f32 r_cull);

// A fade pick: the drawn level and the fading one (count = none) with their fade bytes.
struct RendererLodFadePick {
    u32 first, second;
    u8 first_fade, second_fade;
    f32 slack;
};
// With a fade band in (0, 1]: which levels draw and in which dither cells.
RendererLodFadePick renderer_lod_fade_pick(const f32* switches, u32 count, f32 cull_coverage, f32 fade_band,
                                           f32 distance, f32 r_switch, f32 r_cull);
// Whether a fade byte draws pixel (x, y): 0 draws every pixel; otherwise the low nibble is the first
// dither cell and 16 minus the high nibble (0 meaning 16) the end. Cells follow a 4 x 4 ordered
// dither, so a fade's complementary bytes cover every pixel exactly once between them.
bool renderer_lod_fade_covers(u8 fade, u32 x, u32 y);
// The dither cell (0..15) of pixel (x, y).
u32 renderer_lod_dither_cell(u32 x, u32 y);

// The order of `count` objects (centers x, y, z each) along a 30-bit Morton curve over their box;
// the result lives in `allocator`.
u32* renderer_lod_objects_morton_order(Allocator* allocator, const f32* centers, u32 count);
