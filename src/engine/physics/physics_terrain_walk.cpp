// physics_terrain_walk.cpp: the swept-box walk down the terrain's node pyramid: one level's children
// in the order a moving box reaches them, and the best-first walk that hands the cells to a callback.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

static constexpr f32 SWEEP_FAR = 3.4028235e38f;

TerrainSweep* physics_terrain_sweep_setup(TerrainSweep* out, v3 origin, v3 translation, v3 half_extents) {
    out->origin = origin;
    out->translation = translation;
    out->half_extents = half_extents;
    const f32 d[3] = {translation.x, translation.y, translation.z};
    f32 inv[3];
    for (u32 i = 0; i < 3; i++) {
        out->parallel[i] = !(physics_absf(d[i]) >= 1e-12f);
        inv[i] = out->parallel[i] ? 0.0f : 1.0f / d[i];
    }
    out->inverse = v3{inv[0], inv[1], inv[2]};
    return out;
}

const TerrainNode* physics_terrain_level(const TerrainCollider* t, i32 level, i32* rows, i32* per_row) {
    switch (level) {
        case 1:
            *rows = t->patch_rows, *per_row = t->patches_per_row;
            return (const TerrainNode*)t->patches;
        case 2:
            *rows = t->tile_rows, *per_row = t->tiles_per_row;
            return (const TerrainNode*)t->tiles;
        case 3:
            *rows = t->quarter_rows, *per_row = t->quarters_per_row;
            return (const TerrainNode*)t->quarters;
        default:
            *rows = t->section_rows, *per_row = t->sections_per_row;
            return (const TerrainNode*)t->sections;
    }
}

void physics_cell_list_insert(TerrainCellHit* list, u32* count, TerrainCellHit entry) {
    u32 at = *count;
    while (at > 0 && list[at - 1].fraction > entry.fraction) {
        list[at] = list[at - 1];
        at--;
    }
    list[at] = entry;
    (*count)++;
}

i32 physics_slab_clip(f32 origin, f32 inverse, u32 parallel, f32 low, f32 high, f32* entry, f32* exit) {
    if (parallel) {
        *entry = -SWEEP_FAR;
        *exit = SWEEP_FAR;
        return low <= origin && origin <= high;
    }
    f32 t0 = (low - origin) * inverse, t1 = (high - origin) * inverse;
    *entry = physics_minf(t0, t1);
    *exit = physics_maxf(t0, t1);
    return 1;
}

// One child level's view along an axis: size of a child in the terrain's frame and the cells.
struct SweepAxis {
    f32 origin, reach_lo, reach_hi;  // the swept box's extent along the axis up to the fraction
    f32 inverse, extent, scale;
    u32 parallel;
    i32 cells, span;  // cells of the grid along the axis, cells per child
};

static SweepAxis sweep_axis(f32 o, f32 d, f32 inv, u32 parallel, f32 e, f32 scale, i32 cells, i32 span, f32 fraction) {
    f32 end = o + fraction * d;
    return SweepAxis{o, physics_minf(o, end) - e, physics_maxf(o, end) + e, inv, e, scale, parallel, cells, span};
}

// Children [first, first + 7] of the axis that the swept box reaches, clipped to `count`; the
// intervals of each go to entries[0..7] and exits[0..7]. Returns the last child, below `first` when
// none.
static i32 sweep_children(const SweepAxis* a, i32 first, i32 count, f32* entries, f32* exits) {
    f32 size = (f32)a->span * a->scale;
    i32 last = first + 7 < count - 1 ? first + 7 : count - 1;
    i32 lo = physics_terrain_floor_in(a->reach_lo / size, first, last + 1);
    i32 hi = physics_terrain_floor_in(a->reach_hi / size, first - 1, last);
    for (i32 i = 0; i < 8; i++) {
        entries[i] = SWEEP_FAR;
        exits[i] = -SWEEP_FAR;
    }
    for (i32 c = lo; c <= hi; c++) {
        i64 end_cell = ((i64)c + 1) * a->span;
        f32 low = (f32)((i64)c * a->span) * a->scale - a->extent;
        f32 high = (f32)(end_cell < a->cells ? end_cell : a->cells) * a->scale + a->extent;
        f32 in, out;
        if (physics_slab_clip(a->origin, a->inverse, a->parallel, low, high, &in, &out)) {
            entries[c - first] = in;
            exits[c - first] = out;
        }
    }
    return lo <= hi ? hi : first - 1;
}

// The children (8 x 8 from first_col, first_row) of one node: `present` bit per child, heights per
// child, `bits0`/`bits1` the triangle masks when the children are cells.
struct SweepParent {
    i32 first_col, first_row;
    u64 present, bits0, bits1;
    const i16* child_min;
    const i16* child_max;
};

static u32 sweep_list(const TerrainCollider* t, const TerrainSweep* s, f32 fraction, const SweepParent* p, i32 level,
                      f32* scratch, TerrainCellHit* out) {
    i32 span = 1 << (3 * level), level_rows = t->rows, level_cols = t->cols;
    if (level > 0) physics_terrain_level(t, level, &level_rows, &level_cols);
    SweepAxis ax = sweep_axis(s->origin.x, s->translation.x, s->inverse.x, s->parallel[0], s->half_extents.x,
                              t->scale.x, t->cols, span, fraction);
    SweepAxis az = sweep_axis(s->origin.z, s->translation.z, s->inverse.z, s->parallel[2], s->half_extents.z,
                              t->scale.z, t->rows, span, fraction);
    i32 col_last = sweep_children(&ax, p->first_col, level_cols, scratch, scratch + 8);
    i32 row_last = sweep_children(&az, p->first_row, level_rows, scratch + 16, scratch + 24);
    u32 count = 0;
    for (i32 row = p->first_row; row <= row_last; row++)
        for (i32 col = p->first_col; col <= col_last; col++) {
            i32 r = row - p->first_row, c = col - p->first_col, k = r * 8 + c;
            u32 tris = (u32)(((p->bits0 >> k) & 1) | (((p->bits1 >> k) & 1) << 1));
            if (!((p->present >> k) & 1)) continue;
            f32 ylo, yhi;
            if (!physics_slab_clip(s->origin.y, s->inverse.y, s->parallel[1],
                                   (f32)p->child_min[k] * t->scale.y - s->half_extents.y,
                                   (f32)p->child_max[k] * t->scale.y + s->half_extents.y, &ylo, &yhi))
                continue;
            f32 entry = physics_maxf(physics_maxf(scratch[c], scratch[16 + r]), ylo);
            f32 exit = physics_minf(physics_minf(scratch[8 + c], scratch[24 + r]), yhi);
            if (entry > exit || exit < 0.0f || !(entry < fraction)) continue;
            TerrainCellHit hit = {physics_maxf(entry, 0.0f), (u16)level, (u16)(level == 0 ? tris : 0), col, row};
            physics_cell_list_insert(out, &count, hit);
        }
    return count;
}

u32 physics_terrain_sweep(const TerrainCollider* t, const TerrainSweep* sweep, f32 fraction,
                          const TerrainCellHit* parent, i32 level, f32* scratch, TerrainCellHit* out) {
    i32 rows, per_row;
    const TerrainNode* nodes = physics_terrain_level(t, level + 1, &rows, &per_row);
    const TerrainNode* n = &nodes[(i64)parent->row * per_row + parent->col];
    SweepParent p = {parent->col * 8, parent->row * 8, n->child_mask, 0, 0, n->child_min, n->child_max};
    if (level == 0) {
        p.present = n->child_mask | n->second_mask;
        p.bits0 = n->child_mask;
        p.bits1 = n->second_mask;
    }
    return sweep_list(t, sweep, fraction, &p, level, scratch, out);
}

f32 physics_terrain_sweep_walk(const TerrainCollider* t, v3 origin, v3 translation, v3 half_extents, f32 fraction,
                               PhysicsTerrainCellVisitor* visit, void* user) {
    TerrainSweep sweep;
    physics_terrain_sweep_setup(&sweep, origin, translation, half_extents);
    TempAllocScope scope;
    physics_scratch_begin(&scope, nullptr);
    // Every pop lists at most 64 children and there are four levels below the roots.
    TerrainCellHit* stack = (TerrainCellHit*)arena_push(scope.arena, sizeof(TerrainCellHit) * (64 + 256), 4, 0);
    TerrainCellHit* list = (TerrainCellHit*)arena_push(scope.arena, sizeof(TerrainCellHit) * 64, 4, 0);
    f32* scratch = (f32*)arena_push(scope.arena, sizeof(f32) * 32, 4, 0);
    u32 top = 0;
    i32 top_level = 0;
    for (i32 level = 1; level <= 4 && !top_level; level++) {
        i32 rows, per_row;
        physics_terrain_level(t, level, &rows, &per_row);
        if (rows == 1 && per_row == 1) top_level = level;
    }
    if (top_level) {
        stack[top++] = TerrainCellHit{0.0f, (u16)top_level, 0, 0, 0};
    } else {
        // The sections are the roots, listed like the children of one node above them (at most
        // 8 x 8 of them, as a side has at most 32767 cells).
        const TerrainNode* s = (const TerrainNode*)t->sections;
        i16 lo[64] = {}, hi[64] = {};
        u64 present = 0;
        for (i32 z = 0; z < t->section_rows; z++)
            for (i32 x = 0; x < t->sections_per_row; x++) {
                const TerrainNode* n = &s[z * t->sections_per_row + x];
                lo[z * 8 + x] = n->min_height;
                hi[z * 8 + x] = n->max_height;
                if (n->child_mask | n->second_mask) present |= 1ull << (z * 8 + x);
            }
        SweepParent p = {0, 0, present, 0, 0, lo, hi};
        u32 n = sweep_list(t, &sweep, fraction, &p, 4, scratch, list);
        while (n) stack[top++] = list[--n];
    }
    while (top) {
        TerrainCellHit at = stack[--top];
        if (!(at.fraction < fraction)) continue;
        u32 n = physics_terrain_sweep(t, &sweep, fraction, &at, at.level - 1, scratch, list);
        if (at.level > 1) {
            while (n) stack[top++] = list[--n];
            continue;
        }
        for (u32 i = 0; i < n && list[i].fraction < fraction; i++)
            fraction = visit(user, list[i].row, list[i].col, list[i].tris, fraction);
    }
    physics_scratch_end(&scope);
    return fraction;
}

}  // namespace QV_LEVEL_NS
