// splat_lod.cpp: the splat system's LOD selection: visibility, density and distance levels, the
// budget search and enforcement, the level switches with their cross-fades, and the map.
#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/splat_system.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"

// Chooses, frame by frame, which detail level of each block is drawn and writes the result as a
// list of workgroups. Installing a table clears the state kept between frames: the current and
// previous levels, the switch counters and the fades. Only the pointers are kept, so the table and
// the chunk bounds must outlive their use here. splat_lod_select then culls blocks, combines a
// density level with a distance level, delays switches, coarsens until the budget is met if it can
// be, and emits the map. Entries are grouped by block, level l of block b being at b x level_count
// + l, and higher levels are treated as coarser.
void splat_system_set_lod(SplatSystem* s, const SplatLodRange* table, u32 block_count, u32 level_count,
                          const f32 (*chunk_bounds)[6]) {
    if (table)
        QV_ASSERTF(block_count <= SPLAT_LOD_MAX_BLOCKS, "splat lod: % blocks exceeds cap %", block_count,
                   SPLAT_LOD_MAX_BLOCKS);
    s->lod_table = table;
    s->lod_chunk_bounds = table ? chunk_bounds : nullptr;
    s->lod_block_count = table ? block_count : 0;
    s->lod_level_count = table ? level_count : 0;
    memset(s->lod_current, 0, sizeof s->lod_current);
    memset(s->lod_changes, 0, sizeof s->lod_changes);
    memset(s->lod_previous, 0, sizeof s->lod_previous);
    memset(s->lod_fade, 0, sizeof s->lod_fade);
    s->lod_scale = 0.0f;
}

// Zero turns the budget off. The value is read at the next selection.
void splat_system_set_budget(SplatSystem* s, u32 count) {
    s->lod_budget = count;
}

// A level of 6 or more resets the floor to 0 instead of being clamped to the coarsest level.
void splat_system_set_min_lod(SplatSystem* s, u32 level) {
    s->lod_min_level = level >= 6 ? 0 : level;
}

// Appends the range in pieces of at most one workgroup and returns the new entry count, so calls
// can be chained. Two and a half workgroups of splats give two full entries and one half full; an
// empty range adds none. The weight travels as its raw float bits.
u32 splat_lod_emit_workgroups(SplatLodWorkgroup* map, u32 count, u32 capacity, const SplatLodRange* range, f32 weight) {
    u32 bits;
    memcpy(&bits, &weight, 4);
    for (u32 done = 0; done < range->count;) {
        QV_ASSERTF(count < capacity, "splat lod: workgroup map overflow (% >= %)", count, capacity);
        u32 first = range->record_base + done;
        u32 n = range->count - done < SPLAT_WORKGROUP_SPLATS ? range->count - done : SPLAT_WORKGROUP_SPLATS;
        map[count++] = {first, n, bits, first / SPLAT_WORKGROUP_SPLATS};
        done += n;
    }
    return count;
}

// Goes coarser while the next level still has at least 2 x factor splats per pixel of area. With
// factor 1, area 1000 and counts 8000, 4000, 2000, 1000, levels 1 and 2 pass with 4 and 2 per
// pixel, level 3 fails with 1, and the result is 2.
u32 splat_lod_density_level(const SplatLodRange* ranges, u32 level_count, f32 area, f32 factor) {
    u32 level = 0;
    for (u32 i = 1; i < level_count; i++) {
        if ((f32)ranges[i].count / fmaxf(area, 1.0f) < 2.0f * factor) break;
        level = i;
    }
    return level;
}

namespace {

// What the selection knows of one block this frame.
struct SplatLodBlock {
    f32 distance;  // F
    // frame_level can be coarsened for the budget without touching the level remembered between
    // frames. Buckets run from 0 near the camera to 31 for the farthest visible blocks.
    u8 visible, density_level, frame_level, bucket;
};

// The six planes w +- x, w +- y, w +- z of a column-major matrix, normalised; a plane without a
// normal passes everything.
void splat_lod_planes(const f32 m[16], f32 out[6][4]) {
    for (u32 p = 0; p < 6; p++) {
        // Planes 0 and 1 use x, 2 and 3 y, 4 and 5 z, the even ones with a plus sign.
        u32 axis = p / 2;
        f32 sign = p & 1 ? -1.0f : 1.0f;
        for (u32 c = 0; c < 4; c++) out[p][c] = m[c * 4 + 3] + sign * m[c * 4 + axis];
        f32 len = sqrtf(out[p][0] * out[p][0] + out[p][1] * out[p][1] + out[p][2] * out[p][2]);
        // The limit is the smallest normal float. An all-zero plane gives every box a distance of
        // 0, which passes the visibility test.
        if (len < 1.17549435e-38f) {
            for (u32 c = 0; c < 4; c++) out[p][c] = 0.0f;
        } else {
            for (u32 c = 0; c < 4; c++) out[p][c] /= len;
        }
    }
}

// The distance level for the scale J: how many of levels 1, 2, ... pass t x (1 + sqrt 2) x F >= J x 3^k.
u32 splat_lod_distance_level(f32 t, f32 distance, f32 scale, u32 levels) {
    // Scale 0 means that distance does not coarsen anything.
    if (scale <= 0.0f) return 0;
    u32 level = 0;
    f32 step = 3.0f;
    for (u32 k = 1; k < levels; k++, step *= 3.0f) {
        // A larger scale gives finer levels. With t = 1, distance 10 and scale 1 the left side is
        // 24.1, which passes 3 and 9 but not 27, so the level is 2.
        if (!(t * 2.4142134f * distance >= scale * step)) break;
        level = k;
    }
    return level;
}

}  // namespace

// Call it once per frame, as every call advances the switch counters and fades. It returns the
// number of map entries, which is at least 1.
u32 splat_lod_select(SplatSystem* s, const RendererViewParams* view, const f32 camera_pos[3], f32 focal_pixels) {
    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    SplatLodWorkgroup* map = arena_push_array(temp, SplatLodWorkgroup, s->lod_wg_capacity);
    u32 entries = 0, selected = 0;
    // Planes taken from this matrix lie in model space, where they are tested against the chunk
    // bounds; camera_pos is compared with the same bounds and must be in that space too.
    mat4_mul(s->mvp, view->view_proj, s->model);

    const u32 n = s->lod_level_count, blocks = s->lod_block_count;
    // Without a table, all drawn splats form one range at full weight.
    if (!s->lod_table || !n) {
        SplatLodRange all = {0, 0, s->drawn_count};
        entries = splat_lod_emit_workgroups(map, 0, s->lod_wg_capacity, &all, 1.0f);
        selected = s->drawn_count;
    } else {
        const SplatLodRange* table = s->lod_table;
        auto count = [&](u32 b, u32 l) { return table[b * n + l].count; };
        // The tangent of half the vertical field of view: height 1080 with a focal length of 540
        // pixels gives 1.
        const f32 t = ((f32)s->render_height * 0.5f) / fmaxf(focal_pixels, 0.001f);
        f32 planes[6][4];
        splat_lod_planes(s->mvp, planes);
        SplatLodBlock* info = arena_push_array(temp, SplatLodBlock, blocks ? blocks : 1);
        f32 farthest = 0.0f;
        for (u32 b = 0; b < blocks; b++) {
            SplatLodBlock* k = &info[b];
            memset(k, 0, sizeof *k);
            const SplatLodRange* r0 = &table[b * n];
            u32 chunks = (r0->count + SPLAT_WORKGROUP_SPLATS - 1) / SPLAT_WORKGROUP_SPLATS;
            // A block skipped here stays zeroed, hence invisible, and draws nothing this frame.
            if (!chunks || !s->lod_chunk_bounds) continue;
            f32 lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
            for (u32 c = r0->chunk_base; c < r0->chunk_base + chunks; c++)
                for (u32 a = 0; a < 3; a++) {
                    lo[a] = fminf(lo[a], s->lod_chunk_bounds[c][a]);
                    hi[a] = fmaxf(hi[a], s->lod_chunk_bounds[c][3 + a]);
                }
            f32 ext[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
            f32 diag = sqrtf(ext[0] * ext[0] + ext[1] * ext[1] + ext[2] * ext[2]);
            // The visibility test uses a larger box, so a block just outside the view still
            // counts: a diagonal of 10 adds 1.25 on each side. The distances below use the box as
            // it is.
            f32 grow = 0.075f * diag + 0.5f;
            bool visible = true;
            for (u32 p = 0; p < 6 && visible; p++) {
                // Measures the corner farthest along the plane's normal. If even that one is
                // behind the plane, the whole box is outside.
                f32 far_side = planes[p][3];
                for (u32 a = 0; a < 3; a++)
                    far_side += planes[p][a] * (planes[p][a] >= 0.0f ? hi[a] + grow : lo[a] - grow);
                visible = far_side >= 0.0f;
            }
            // gap collects the squared distance to the box, 0 when the camera is inside; centre
            // collects the squared distance to its middle.
            f32 gap = 0.0f, centre = 0.0f;
            for (u32 a = 0; a < 3; a++) {
                f32 out = fmaxf(fmaxf(lo[a] - camera_pos[a], camera_pos[a] - hi[a]), 0.0f);
                f32 d = (lo[a] + hi[a]) * 0.5f - camera_pos[a];
                gap += out * out, centre += d * d;
            }
            k->distance = fmaxf(0.05f, sqrtf(gap));
            f32 radius = diag * 0.5f;
            // The radius in pixels of the block's bounding sphere, seen from its near side: radius
            // 1, focal length 1000 and a centre 11 away give 1000 / 10 = 100. The lower limit
            // covers a camera inside the sphere.
            f32 projected = radius * focal_pixels / fmaxf(0.05f, sqrtf(centre) - radius);
            f32 area = 3.14159265f * projected * projected;
            k->visible = visible;
            k->density_level = (u8)(n == 1 ? 0 : splat_lod_density_level(r0, n, area, 1.0f));
            if (visible) farthest = fmaxf(farthest, k->distance);
        }

        // The budget search: the largest scale whose levels keep within the budget.
        f32 scale = 0.0f;
        if (s->lod_budget && blocks) {
            u64 base = 0;
            for (u32 b = 0; b < blocks; b++)
                if (info[b].visible) base += count(b, info[b].density_level);
            // If the density levels alone fit the budget, the scale stays 0 and distance coarsens
            // nothing.
            if (s->lod_budget < base) {
                // At the upper end no visible block reaches distance level 1, so the sum equals
                // base and is known to be over the budget. The lower end is not tested.
                f32 lo = 0.05f, hi = fmaxf(1.0f, farthest) * t * 4.828427f;
                for (u32 i = 0; i < 24; i++) {
                    f32 mid = (lo + hi) * 0.5f;
                    u64 sum = 0;
                    for (u32 b = 0; b < blocks; b++) {
                        if (!info[b].visible) continue;
                        u32 l = splat_lod_distance_level(t, info[b].distance, mid, n);
                        sum += count(b, l > info[b].density_level ? l : info[b].density_level);
                    }
                    if (sum > s->lod_budget)
                        hi = mid;
                    else
                        lo = mid;
                }
                // Every midpoint moved into lo fitted the budget. If none did, lo is still 0.05
                // and the sweeps below have to do the rest.
                scale = lo;
            }
        }
        s->lod_scale = scale;

        // Targets and the switches they make after 4 frames in a row.
        for (u32 b = 0; b < blocks; b++) {
            // A hidden block keeps its level and its counter, and both carry on when it returns.
            if (!info[b].visible) continue;
            u32 target = splat_lod_distance_level(t, info[b].distance, scale, n);
            if (target < info[b].density_level) target = info[b].density_level;
            while (target > 0 && !count(b, target)) target--;
            // One frame back at the current level restarts the count. The count asks only that the
            // target differs from the current level, so the switch goes to the latest target even
            // if it varied on the way.
            if (target == s->lod_current[b]) {
                s->lod_changes[b] = 0;
            } else if (++s->lod_changes[b] >= SPLAT_LOD_SWITCH_FRAMES) {
                s->lod_previous[b] = s->lod_current[b];
                s->lod_fade[b] = SPLAT_LOD_FADE_FRAMES;
                s->lod_current[b] = (u8)target;
                s->lod_changes[b] = 0;
            }
        }
        for (u32 b = 0; b < blocks; b++) {
            // The counter drops in the same frame that set it, so the first frame of a fade
            // already shows one step of the new level.
            if (s->lod_fade[b]) s->lod_fade[b]--;
            if (!info[b].visible) s->lod_fade[b] = 0;
            info[b].frame_level = s->lod_current[b];
        }

        // The budget on this frame's copy of the levels: the farthest blocks coarsen first.
        if (s->lod_budget) {
            u64 total = 0;
            for (u32 b = 0; b < blocks; b++) {
                if (!info[b].visible) continue;
                total += count(b, info[b].frame_level);
                // A fading block draws two ranges and costs both.
                if (s->lod_fade[b]) total += count(b, s->lod_previous[b]);
                // The square root gives near blocks more buckets: a quarter of the farthest
                // distance lands in 16. The farthest block would get 32 and is held at 31.
                info[b].bucket = (u8)fminf(31.0f, truncf(sqrtf(info[b].distance / fmaxf(farthest, 1e-6f)) * 32.0f));
            }
            auto sweeps = [&](bool spare_fading) {
                // Each sweep coarsens a block by at most one level, so n - 1 sweeps can take every
                // block from the finest level to the coarsest. All three loops stop once the total
                // fits.
                for (u32 sweep = 0; sweep + 1 < n && total > s->lod_budget; sweep++)
                    for (i32 bucket = 31; bucket >= 0 && total > s->lod_budget; bucket--)
                        for (u32 b = 0; b < blocks && total > s->lod_budget; b++) {
                            SplatLodBlock* k = &info[b];
                            if (!k->visible || k->bucket != bucket || (spare_fading && s->lod_fade[b]) ||
                                k->frame_level + 1u >= n)
                                continue;
                            total = total - count(b, k->frame_level) + count(b, k->frame_level + 1u);
                            k->frame_level++;
                        }
            };
            // Fading blocks are spared at first, since a change of level in mid-fade would show as
            // a jump.
            if (total > s->lod_budget) sweeps(true);
            if (total > s->lod_budget) {
                for (u32 b = 0; b < blocks; b++)
                    if (info[b].visible && s->lod_fade[b]) {
                        // Ending the fades removes the cost of the old ranges. This changes the
                        // lasting state, so these fades do not resume next frame.
                        total -= count(b, s->lod_previous[b]);
                        s->lod_fade[b] = 0;
                    }
                sweeps(false);
            }
        }

        // The map: the current range, and while fading the previous one, each with its weight.
        const u32 floor_level = s->lod_min_level < n ? s->lod_min_level : n - 1;
        for (u32 b = 0; b < blocks; b++) {
            if (!info[b].visible) continue;
            // The floor is the finest level allowed: with a floor of 2, levels 0 and 1 are drawn
            // as 2. The outgoing level of a fade gets the same limit.
            u32 level = info[b].frame_level > floor_level ? info[b].frame_level : floor_level;
            const SplatLodRange* now = &table[b * n + level];
            if (s->lod_fade[b]) {
                // One eighth per frame suits a fade of 8 frames; another SPLAT_LOD_FADE_FRAMES
                // needs another factor.
                f32 w = (f32)(SPLAT_LOD_FADE_FRAMES - s->lod_fade[b]) * 0.125f;
                u32 before = s->lod_previous[b] > floor_level ? s->lod_previous[b] : floor_level;
                const SplatLodRange* old = &table[b * n + before];
                entries = splat_lod_emit_workgroups(map, entries, s->lod_wg_capacity, now, w);
                entries = splat_lod_emit_workgroups(map, entries, s->lod_wg_capacity, old, 1.0f - w);
                selected += now->count + old->count;
            } else {
                entries = splat_lod_emit_workgroups(map, entries, s->lod_wg_capacity, now, 1.0f);
                selected += now->count;
            }
        }
    }
    if (!entries) {
        // With nothing selected, one zeroed entry keeps the upload from being empty, and its splat
        // count of 0 draws nothing.
        memset(&map[0], 0, sizeof map[0]);
        entries = 1;
    }
    QV_ASSERTF(selected <= s->max_visible,
               "splat lod: selected % splats exceeds max_visible % — raise SplatSystemInitDesc.max_visible", selected,
               s->max_visible);
    if (s->lod_wg_map) gpu_update_buffer(s->lod_wg_map, map, entries * (u32)sizeof(SplatLodWorkgroup));
    s->lod_selected = selected;
    s->lod_workgroups = entries;
    temp_scope_end(scope);
    return entries;
}
