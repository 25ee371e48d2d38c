// terrain_build.cpp: building a chunk's CPU data on the lanes: the min/max scan of every finest
// node, the cell errors of each level, the coarser pyramid levels and level errors, and the queries
// that read them (node bounds, the level for an error bound).
#include <math.h>
#include <string.h>

#include "engine/rendering/terrain.h"
#include "lib/lane_barrier.h"
#include "lib/lane_range.h"
#include "lib/simd_int.h"
#include "lib/thread_context.h"

static u32 terrain_finest_count(const TerrainChunk* c, u32 L) {
    return c->cells_x[L - 1] * c->cells_z[L - 1];
}

u32 terrain_chunk_finest_cells(const TerrainChunk* c, u32 lod_levels) {
    return terrain_finest_count(c, lod_levels);
}

u32 terrain_pending_cells(const TerrainSystem* s) {
    u32 total = 0;
    for (u32 i = 0; i < s->chunk_count; i++) {
        const TerrainChunk* c = s->chunks[i];
        if (c && !c->built) total += terrain_finest_count(c, s->lod_levels);
    }
    return total;
}

// The sample window of finest node `cell`: a node of G quads spans G + 1 samples, both ends kept.
static void terrain_cell_window(const TerrainChunk* c, u32 L, u32 G, u32 cell, u32* x0, u32* z0, u32* x1, u32* z1) {
    u32 z = cell / c->cells_x[L - 1], x = cell % c->cells_x[L - 1];
    u32 last = c->resolution - 1;
    *x0 = G * x;
    *z0 = G * z;
    *x1 = *x0 + G < last ? *x0 + G : last;
    *z1 = *z0 + G < last ? *z0 + G : last;
}

// Min and max of one row of n samples, 16 at a time.
static void terrain_row_minmax(const u16* row, u32 n, u16* lo, u16* hi) {
    u32 i = 0;
    if (n >= 16) {
        V128 mn = v128_load(row), mx = mn;
        V128 mn2 = v128_load(row + 8), mx2 = mn2;
        for (i = 16; i + 16 <= n; i += 16) {
            V128 a = v128_load(row + i), b = v128_load(row + i + 8);
            mn = v128_min_u16(&mn, &a);
            mx = v128_max_u16(&mx, &a);
            mn2 = v128_min_u16(&mn2, &b);
            mx2 = v128_max_u16(&mx2, &b);
        }
        mn = v128_min_u16(&mn, &mn2);
        mx = v128_max_u16(&mx, &mx2);
        u16 a[8], b[8];
        v128_store(a, &mn);
        v128_store(b, &mx);
        for (u32 k = 0; k < 8; k++) {
            if (a[k] < *lo) *lo = a[k];
            if (b[k] > *hi) *hi = b[k];
        }
    }
    for (; i < n; i++) {
        if (row[i] < *lo) *lo = row[i];
        if (row[i] > *hi) *hi = row[i];
    }
}

void terrain_chunk_scan_minmax(TerrainChunk* c, u32 L, u32 G, u32 first, u32 end) {
    u32 R = c->resolution;
    for (u32 cell = first; cell < end; cell++) {
        u32 x0, z0, x1, z1;
        terrain_cell_window(c, L, G, cell, &x0, &z0, &x1, &z1);
        u16 lo = 0xFFFF, hi = 0;
        for (u32 z = z0; z <= z1; z++) terrain_row_minmax(c->heights + (u64)z * R + x0, x1 - x0 + 1, &lo, &hi);
        c->pyramid[c->level_first[L - 1] + cell] = {lo, hi};
    }
}

void terrain_chunk_scan_cells(TerrainChunk* c, u32 L, u32 G, u32 first, u32 end) {
    terrain_chunk_scan_minmax(c, L, G, first, end);
    for (u32 cell = first; cell < end; cell++) {
        u32 x0, z0, x1, z1;
        terrain_cell_window(c, L, G, cell, &x0, &z0, &x1, &z1);
        terrain_cell_errors(c, L, x0, z0, x1, z1, c->cell_errors + (u64)cell * L);
    }
}

f32 terrain_filtered_height(const TerrainChunk* c, u32 x, u32 z) {
    u32 R = c->resolution;
    f32 last = (f32)(R - 1), k = (f32)R / (f32)(R - 1);
    f32 sx = fminf(fmaxf((f32)x * k - 0.5f, 0.0f), last);
    f32 sz = fminf(fmaxf((f32)z * k - 0.5f, 0.0f), last);
    u32 xa = (u32)sx, za = (u32)sz;
    u32 xb = xa + 1 < R ? xa + 1 : R - 1, zb = za + 1 < R ? za + 1 : R - 1;
    f32 fx = sx - (f32)xa, fz = sz - (f32)za;
    const u16* h = c->heights;
    f32 top = (f32)h[(u64)za * R + xa] * (1 - fx) + (f32)h[(u64)za * R + xb] * fx;
    f32 bottom = (f32)h[(u64)zb * R + xa] * (1 - fx) + (f32)h[(u64)zb * R + xb] * fx;
    return top * (1 - fz) + bottom * fz;
}

void terrain_cell_errors(const TerrainChunk* c, u32 L, u32 x0, u32 z0, u32 x1, u32 z1, f32* out) {
    for (u32 i = 0; i < L; i++) out[i] = 0;
    if (L == 1) return;
    u32 R = c->resolution, w = x1 - x0 + 1, d = z1 - z0 + 1;
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    f32* T = (f32*)arena_push(arena, (u64)w * d * sizeof(f32), 4, 0);
    for (u32 z = z0; z <= z1; z++)
        for (u32 x = x0; x <= x1; x++) T[(z - z0) * w + (x - x0)] = terrain_filtered_height(c, x, z);
    for (u32 i = 0; i + 1 < L; i++) {
        u32 s = 1u << (L - 1 - i);
        f32 err = 0;
        for (u32 z = z0; z <= z1; z++) {
            u32 za = z / s * s, zb = za + s < R - 1 ? za + s : R - 1;
            f32 fz = zb == za ? 0.0f : (f32)(z - za) / (f32)(zb - za);
            for (u32 x = x0; x <= x1; x++) {
                u32 xa = x / s * s, xb = xa + s < R - 1 ? xa + s : R - 1;
                f32 fx = xb == xa ? 0.0f : (f32)(x - xa) / (f32)(xb - xa);
                f32 h00, h10, h01, h11;  // H(xa, za), H(xb, za), H(xa, zb), H(xb, zb)
                if (xa >= x0 && xb <= x1 && za >= z0 && zb <= z1) {
                    h00 = T[(za - z0) * w + (xa - x0)];
                    h10 = T[(za - z0) * w + (xb - x0)];
                    h01 = T[(zb - z0) * w + (xa - x0)];
                    h11 = T[(zb - z0) * w + (xb - x0)];
                } else {
                    h00 = terrain_filtered_height(c, xa, za);
                    h10 = terrain_filtered_height(c, xb, za);
                    h01 = terrain_filtered_height(c, xa, zb);
                    h11 = terrain_filtered_height(c, xb, zb);
                }
                // The patch splits each quad along the diagonal from (xa, zb) to (xb, za).
                f32 surface = fx + fz > 1 ? h11 + (h01 - h11) * (1 - fx) + (h10 - h11) * (1 - fz)
                                          : h00 + (h10 - h00) * fx + (h01 - h00) * fz;
                f32 e = fabsf(T[(z - z0) * w + (x - x0)] - surface);
                if (e > err) err = e;
            }
        }
        out[i] = err;
    }
    temp_scope_end(scope);
}

// Scans pending cells [lo, hi) of the pending-cell numbering (pending chunks in slot order).
static void terrain_scan_pending(TerrainSystem* s, u32 lo, u32 hi) {
    u32 base = 0;
    for (u32 i = 0; i < s->chunk_count && base < hi; i++) {
        TerrainChunk* c = s->chunks[i];
        if (!c || c->built) continue;
        u32 n = terrain_finest_count(c, s->lod_levels);
        u32 a = lo > base ? lo - base : 0, b = hi - base < n ? hi - base : n;
        if (a < b) terrain_chunk_scan_cells(c, s->lod_levels, s->grid_dim, a, b);
        base += n;
    }
}

void terrain_build_cells(TerrainSystem* s, u32 first, u32 end) {
    terrain_scan_pending(s, first, end);
}

void terrain_chunk_finalize(TerrainChunk* c, u32 L) {
    for (u32 i = L - 1; i-- > 0;) {
        u32 cx = c->cells_x[i + 1], cz = c->cells_z[i + 1];
        const TerrainMinMax* child = c->pyramid + c->level_first[i + 1];
        for (u32 z = 0; z < c->cells_z[i]; z++)
            for (u32 x = 0; x < c->cells_x[i]; x++) {
                TerrainMinMax m = child[2 * z * cx + 2 * x];  // the first child always exists
                for (u32 k = 1; k < 4; k++) {
                    u32 qx = 2 * x + (k & 1), qz = 2 * z + (k >> 1);
                    if (qx >= cx || qz >= cz) continue;
                    TerrainMinMax q = child[qz * cx + qx];
                    if (q.min < m.min) m.min = q.min;
                    if (q.max > m.max) m.max = q.max;
                }
                c->pyramid[c->level_first[i] + z * c->cells_x[i] + x] = m;
            }
    }
    u32 finest = terrain_finest_count(c, L);
    for (u32 j = 0; j < TERRAIN_MAX_LOD_LEVELS; j++) {
        f32 e = 0;
        for (u32 n = 0; j < L && n < finest; n++) e = fmaxf(e, c->cell_errors[(u64)n * L + j]);
        c->level_error[j] = e * c->height_step;
    }
    c->built = 1;
}

static void terrain_finish_builds(TerrainSystem* s) {
    for (u32 i = 0; i < s->chunk_count; i++) {
        TerrainChunk* c = s->chunks[i];
        if (!c || c->built) continue;
        terrain_chunk_finalize(c, s->lod_levels);
        TerrainAabb box = terrain_chunk_bounds(c);
        terrain_mark_dirty(s, &box);
    }
}

void terrain_update(TerrainSystem* s, RendererState*) {
    LANE_SYNC();
    u32 total = terrain_pending_cells(s);
    if (total > 0) {
        u64 r = LANE_RANGE(total);
        terrain_scan_pending(s, range_begin(r), range_end(r));
    }
    LANE_SYNC();
    if (is_main_thread()) terrain_finish_builds(s);
    LANE_SYNC();
}

void terrain_bounds_cell(const TerrainChunk* c, u32 level, u32 x, u32 z, TerrainAabb* out) {
    f32 s = (f32)c->cell_samples[level];
    TerrainMinMax m = c->pyramid[c->level_first[level] + z * c->cells_x[level] + x];
    *out = {{c->origin_x + (f32)x * s * c->cell_size_x, c->height_base + (f32)m.min * c->height_step,
             c->origin_z + (f32)z * s * c->cell_size_z},
            {c->origin_x + (f32)(x + 1) * s * c->cell_size_x, c->height_base + (f32)m.max * c->height_step,
             c->origin_z + (f32)(z + 1) * s * c->cell_size_z}};
}

u32 terrain_lod_for_error(const TerrainChunk* c, u32 L, f32 bound) {
    for (u32 i = 0; i + 1 < L; i++)
        if (bound >= c->level_error[i]) return i;
    return L - 1;
}
