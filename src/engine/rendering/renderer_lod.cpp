// renderer_lod.cpp: the level-of-detail rules: pick with hold, slack, fade pick, the ordered
// dither of fade bytes and the Morton order of LOD objects.
#include "engine/rendering/renderer_lod.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "lib/memory.h"
#include "lib/morton.h"
#include "lib/radix_sort.h"

// Chooses a level of detail from screen coverage and says how far the distance may drift before
// that choice can change. Levels run from 0, the finest, to count - 1, and a result equal to count
// means culled. One path picks a single level with hysteresis and gets its slack separately; the
// other picks up to two levels with fade bytes and slack together, and the dither test turns those
// bytes into per-pixel coverage. Switch entry j is the coverage below which level j takes over, so
// entry 0 is never read.
f32 renderer_lod_switch_coverage(const f32* switches, u32 stride, u32 lod) {
    return switches[(u64)lod * stride];
}

u32 renderer_lod_pick(const f32* switches, u32 stride, u32 count, f32 cull_coverage, u32 current, f32 coverage,
                      f32 cull_metric) {
    if (!count) return 0;
    if (cull_coverage > 0.0f) {
        // A culled object must exceed the raised bar to return, which stops flicker at the cull
        // edge.
        f32 bar = current >= count ? RENDERER_LOD_HOLD * cull_coverage : cull_coverage;
        if (cull_metric < bar) return count;
    }
    u32 i = count - 1;
    while (i > 0 && coverage >= renderer_lod_switch_coverage(switches, stride, i)) i--;
    // A culled object has no level of its own, so it is held as if at the coarsest.
    u32 row = current < count ? current : count - 1;
    if (i < row && coverage < RENDERER_LOD_HOLD * renderer_lod_switch_coverage(switches, stride, row)) return row;
    return i;
}

static void take(f32* best, f32 distance, f32 at) {
    f32 gap = fabsf(distance - at);
    if (gap < *best) *best = gap;
}

// Takes a relative and an absolute margin off the gap so that float rounding cannot carry the
// choice over a boundary: a gap of 2 at distance 100 gives 1.989.
static f32 finish_slack(f32 best, f32 distance) {
    f32 s = best - distance * 1e-4f - 0.001f;
    return s > 0.0f ? s : 0.0f;
}

f32 renderer_lod_slack(const f32* switches, u32 stride, u32 count, f32 cull_coverage, u32 chosen, f32 distance,
                       f32 r_switch, f32 r_cull) {
    f32 best = FLT_MAX;
    for (u32 j = 1; j < count; j++) take(&best, distance, r_switch / renderer_lod_switch_coverage(switches, stride, j));
    u32 g = chosen < count ? chosen : count - 1;
    // The way back to a finer level needs 1.05 x the switch: 1 / 1.05 of its distance.
    if (count && g > 0) take(&best, distance, 0.952381f * r_switch / renderer_lod_switch_coverage(switches, stride, g));
    if (cull_coverage > 0.0f) {
        f32 c0 = chosen >= count ? RENDERER_LOD_HOLD * cull_coverage : cull_coverage;
        take(&best, distance, r_cull / c0);
    }
    return finish_slack(best, distance);
}

// The dither step of a coverage against one switch, with the distances of its neighbouring step
// boundaries taken into the slack.
static u32 fade_step(f32 coverage, f32 bar, f32 band, f32 distance, f32 r, f32* best) {
    f32 t = (coverage / bar - 1.0f) / band;
    // Rounds to the nearest sixteenth: 1.1 x the bar with band 0.25 gives t = 0.4, so 6.4 becomes
    // step 6, bounded by 5.5 and 6.5 sixteenths.
    u32 m = t <= 0.0f ? 0 : t >= 1.0f ? RENDERER_LOD_FADE_STEPS : (u32)floorf(16.0f * t + 0.5f);
    if (m > RENDERER_LOD_FADE_STEPS) m = RENDERER_LOD_FADE_STEPS;
    u32 lo = m ? m - 1 : 0, hi = m < 15 ? m : 15;
    for (u32 n = lo; n <= hi; n++) take(best, distance, r / ((((f32)n + 0.5f) * band / 16.0f + 1.0f) * bar));
    return m;
}

RendererLodFadePick renderer_lod_fade_pick(const f32* switches, u32 count, f32 cull_coverage, f32 fade_band,
                                           f32 distance, f32 r_switch, f32 r_cull) {
    RendererLodFadePick p = {};
    f32 d = distance > 1e-4f ? distance : 1e-4f;
    f32 coverage = r_switch / d, cull_metric = r_cull / d;
    p.first = renderer_lod_pick(switches, 1, count, 0.0f, 0, coverage, 0.0f);
    // renderer_lod_pick with current 0 holds nothing back: a finer level is never kept.
    p.second = count;
    f32 best = FLT_MAX;
    u32 e = RENDERER_LOD_FADE_STEPS;
    for (u32 j = 1; j < count; j++) {
        u32 m = fade_step(coverage, switches[j], fade_band, distance, r_switch, &best);
        if (j == p.first + 1 && m < RENDERER_LOD_FADE_STEPS) {
            if (m > 0) {
                p.second = j;
                e = m;
            } else {
                // Less than half a step above the switch, level j takes over entirely; the next
                // pass then tests j + 1 against the new first.
                p.first = j;
            }
        }
    }
    u32 h = RENDERER_LOD_FADE_STEPS;
    if (cull_coverage > 0.0f) h = fade_step(cull_metric, cull_coverage, fade_band, distance, r_cull, &best);
    if (h == 0) {
        p.first = p.second = count;
        p.slack = finish_slack(best, distance);
        return p;
    }
    // The first level owns dither cells 0 to e - 1, the second e to h - 1, and cells from h up are
    // culled. With 16 steps, e = 6 and h = 12 give bytes 0xA0 and 0x46. When h <= e the second
    // level has no cells left and is dropped.
    u32 first_end = e < h ? e : h;
    p.first_fade = (u8)(((RENDERER_LOD_FADE_STEPS - first_end) % 16u) << 4);
    if (p.second < count && e < h) {
        p.second_fade = (u8)(e | ((RENDERER_LOD_FADE_STEPS - h) % 16u) << 4);
    } else {
        p.second = count;
    }
    p.slack = finish_slack(best, distance);
    return p;
}

namespace {

// The inverse of ordered_4x4_offset's visiting order: the step at which each cell of the block is
// taken (the same arithmetic, made at compile time so that lanes share a constant table).
struct DitherCells {
    u8 cell[16];
    constexpr DitherCells() : cell() {
        for (u32 k = 0; k < 16; k++) {
            u32 second = 2 * (k & 1) + ((k >> 2) & 1);
            u32 first = second ^ (2 * ((k >> 1) & 1) + ((k >> 3) & 1));
            cell[second * 4 + first] = (u8)k;
        }
    }
};
constexpr DitherCells kDitherCells;

}  // namespace

u32 renderer_lod_dither_cell(u32 x, u32 y) {
    return kDitherCells.cell[(y & 3) * 4 + (x & 3)];
}

// The low nibble is the first covered cell and the high nibble is 16 minus the end, so byte 0
// means full coverage.
bool renderer_lod_fade_covers(u8 fade, u32 x, u32 y) {
    if (!fade) return true;
    u32 first = fade & 15u, end = 16u - (fade >> 4);
    u32 c = renderer_lod_dither_cell(x, y);
    return c >= first && c < end;
}

// Returns object indices, not sorted centers. The array comes from the caller's allocator and is
// non-empty even for count 0.
u32* renderer_lod_objects_morton_order(Allocator* allocator, const f32* centers, u32 count) {
    auto take_u32 = [&](u32 n) { return (u32*)allocator->alloc(allocator->user, (u64)(n ? n : 1) * 4, 16, 0); };
    u32 *keys = take_u32(count), *values = take_u32(count), *key_scratch = take_u32(count),
        *value_scratch = take_u32(count);
    f32 lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (u32 i = 0; i < count; i++) {
        for (u32 a = 0; a < 3; a++) {
            f32 v = centers[(u64)i * 3 + a];
            lo[a] = v < lo[a] ? v : lo[a];
            hi[a] = v > hi[a] ? v : hi[a];
        }
    }
    f32 scale[3];
    for (u32 a = 0; a < 3; a++) {
        f32 extent = hi[a] - lo[a];
        // The floor keeps a flat axis from dividing by zero.
        scale[a] = 1023.0f / (extent > 1e-6f ? extent : 1e-6f);
    }
    for (u32 i = 0; i < count; i++) {
        u32 q[3];
        for (u32 a = 0; a < 3; a++) {
            f32 v = (centers[(u64)i * 3 + a] - lo[a]) * scale[a];
            q[a] = v > 0.0f ? (v < 1023.0f ? (u32)v : 1023u) : 0u;  // NaN lands on 0
        }
        // Three 10-bit coordinates interleave into a 30-bit key, x lowest: (0, 1, 1) gives 6.
        keys[i] = morton_spread10(q[0]) | morton_spread10(q[1]) << 1 | morton_spread10(q[2]) << 2;
        values[i] = i;
    }
    RadixSortDesc desc = {0, 30, 0, 0};
    RadixSortResult result;
    radix_sort_auto_u32(&result, keys, values, key_scratch, value_scratch, count, &desc);
    // The sort may finish in the scratch array, so the order is copied back to the one returned.
    if (result.values != values) memcpy(values, result.values, (u64)count * 4);
    return values;
}
