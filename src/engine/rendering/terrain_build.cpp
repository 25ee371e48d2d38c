// terrain_build.cpp: building a chunk on the lanes: the min/max scan of every finest node, the cell
// errors of each level, then on the main lane the coarser pyramid levels, level errors, GPU data
// and the patch, and the queries that read them (node bounds, the level for an error bound).
#include <math.h>
#include <string.h>

#include "engine/gpu/gpu.h"
#include "engine/rendering/material.h"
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

// One node's running min and max as two vectors of 8: each span of a row folds 16 samples at a
// time into them; a remainder of 8 or more samples is one more vector ending at the span's last
// sample (min and max do not mind samples read twice), anything shorter goes sample by sample.
struct TerrainMinMaxAcc {
    V128 mn, mx;
    u16 lo, hi;
};

static inline void terrain_acc_span(TerrainMinMaxAcc* acc, const u16* p, u32 w) {
    V128 mn = acc->mn, mx = acc->mx;
    u32 i = 0;
    for (; i + 16 <= w; i += 16) {
        V128 a = v128_load(p + i), b = v128_load(p + i + 8);
        V128 lo = v128_min_u16(&a, &b), hi = v128_max_u16(&a, &b);
        mn = v128_min_u16(&mn, &lo);
        mx = v128_max_u16(&mx, &hi);
    }
    if (i < w && w >= 8) {
        for (; i + 8 <= w; i += 8) {
            V128 a = v128_load(p + i);
            mn = v128_min_u16(&mn, &a);
            mx = v128_max_u16(&mx, &a);
        }
        if (i < w) {
            V128 a = v128_load(p + w - 8);
            mn = v128_min_u16(&mn, &a);
            mx = v128_max_u16(&mx, &a);
        }
        i = w;
    }
    for (; i < w; i++) {
        acc->lo = p[i] < acc->lo ? p[i] : acc->lo;
        acc->hi = p[i] > acc->hi ? p[i] : acc->hi;
    }
    acc->mn = mn;
    acc->mx = mx;
}

static inline TerrainMinMax terrain_acc_fold(TerrainMinMaxAcc* acc) {
    u16 a[8], b[8];
    v128_store(a, &acc->mn);
    v128_store(b, &acc->mx);
    TerrainMinMax out = {acc->lo, acc->hi};
    for (u32 k = 0; k < 8; k++) {
        out.min = a[k] < out.min ? a[k] : out.min;
        out.max = b[k] > out.max ? b[k] : out.max;
    }
    return out;
}

#define TERRAIN_SCAN_AHEAD 4u  // rows

// The finest nodes of one row of nodes are scanned together, sample row by sample row, so that
// the heights are read in address order (nodes one by one would stride through 33 rows each).
void terrain_chunk_scan_minmax(TerrainChunk* c, u32 L, u32 G, u32 first, u32 end) {
    const u32 R = c->resolution, cx = c->cells_x[L - 1];
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    TerrainMinMaxAcc* acc = (TerrainMinMaxAcc*)arena_push(arena, (u64)cx * sizeof(TerrainMinMaxAcc), 16, 0);
    for (u32 cell = first; cell < end;) {
        u32 z = cell / cx, xa = cell % cx, xb = end - z * cx < cx ? end - z * cx : cx;  // nodes [xa, xb) of row z
        u32 x0, z0, x1, z1;
        terrain_cell_window(c, L, G, cell, &x0, &z0, &x1, &z1);
        for (u32 x = xa; x < xb; x++) {
            acc[x].mn = v128_splat_u16(0xFFFF);
            acc[x].mx = v128_splat_u16(0);
            acc[x].lo = 0xFFFF;
            acc[x].hi = 0;
        }
        for (u32 row = z0; row <= z1; row++) {
            const u16* p = c->heights + (u64)row * R;
            // The row a few below is asked for while this one is folded: the walk along each row
            // is node by node, too broken up for the hardware's prefetchers to run far ahead.
            const u16* ahead = row + TERRAIN_SCAN_AHEAD <= z1 ? p + (u64)TERRAIN_SCAN_AHEAD * R : nullptr;
            for (u32 x = xa; x < xb; x++) {
                u32 s0 = G * x, s1 = s0 + G < R - 1 ? s0 + G : R - 1;
                if (ahead) _mm_prefetch((const char*)(ahead + s0), _MM_HINT_T0);
                terrain_acc_span(&acc[x], p + s0, s1 - s0 + 1);
            }
        }
        for (u32 x = xa; x < xb; x++) c->pyramid[c->level_first[L - 1] + z * cx + x] = terrain_acc_fold(&acc[x]);
        cell = z * cx + xb;
    }
    temp_scope_end(scope);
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
    // A level's vertices under the window lie on a lattice of spacing s (clamped to the last
    // sample); their filtered heights are looked up once per level, most of them outside the
    // window for the coarse levels.
    u32* lx = (u32*)arena_push(arena, (u64)(w + 2) * sizeof(u32), 4, 0);
    u32* lz = (u32*)arena_push(arena, (u64)(d + 2) * sizeof(u32), 4, 0);
    f32* H = (f32*)arena_push(arena, (u64)(w + 2) * (d + 2) * sizeof(f32), 4, 0);
    // Per column and per row of the window: its lattice cell and its fraction across it.
    u32* kxs = (u32*)arena_push(arena, (u64)w * sizeof(u32), 4, 0);
    f32* fxs = (f32*)arena_push(arena, (u64)w * sizeof(f32), 4, 0);
    for (u32 i = 0; i + 1 < L; i++) {
        u32 shift = L - 1 - i, s = 1u << shift;
        u32 kx0 = x0 >> shift, kz0 = z0 >> shift, nx = (x1 >> shift) - kx0 + 2, nz = (z1 >> shift) - kz0 + 2;
        for (u32 k = 0; k < nx; k++) lx[k] = (kx0 + k) * s < R - 1 ? (kx0 + k) * s : R - 1;
        for (u32 k = 0; k < nz; k++) lz[k] = (kz0 + k) * s < R - 1 ? (kz0 + k) * s : R - 1;
        for (u32 kz = 0; kz < nz; kz++)
            for (u32 kx = 0; kx < nx; kx++) {
                u32 x = lx[kx], z = lz[kz];
                bool inside = x >= x0 && x <= x1 && z >= z0 && z <= z1;
                H[kz * nx + kx] = inside ? T[(z - z0) * w + (x - x0)] : terrain_filtered_height(c, x, z);
            }
        for (u32 x = x0; x <= x1; x++) {
            u32 kx = (x >> shift) - kx0, xa = lx[kx], xb = lx[kx + 1];
            kxs[x - x0] = kx;
            fxs[x - x0] = xb == xa ? 0.0f : (f32)(x - xa) / (f32)(xb - xa);
        }
        f32 err = 0;
        for (u32 z = z0; z <= z1; z++) {
            u32 kz = (z >> shift) - kz0, za = lz[kz], zb = lz[kz + 1];
            f32 fz = zb == za ? 0.0f : (f32)(z - za) / (f32)(zb - za);
            const f32* row_a = H + kz * nx;
            const f32* row_b = row_a + nx;
            const f32* t = T + (z - z0) * w;
            for (u32 j = 0; j < w; j++) {
                u32 kx = kxs[j];
                f32 fx = fxs[j];
                f32 h00 = row_a[kx], h10 = row_a[kx + 1], h01 = row_b[kx], h11 = row_b[kx + 1];
                // The patch splits each quad along the diagonal from (xa, zb) to (xb, za).
                f32 surface = fx + fz > 1 ? h11 + (h01 - h11) * (1 - fx) + (h10 - h11) * (1 - fz)
                                          : h00 + (h10 - h00) * fx + (h01 - h00) * fz;
                f32 e = fabsf(t[j] - surface);
                err = e > err ? e : err;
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

void terrain_chunk_finish_pyramid(TerrainChunk* c, u32 L) {
    for (u32 i = L - 1; i-- > 0;) {
        u32 cx = c->cells_x[i + 1], cz = c->cells_z[i + 1];
        const TerrainMinMax* child = c->pyramid + c->level_first[i + 1];
        // A child past the last column or row stands in for its missing sibling (min and max do
        // not mind a child counted twice); the first child always exists.
        for (u32 z = 0; z < c->cells_z[i]; z++) {
            const TerrainMinMax* top = child + 2 * z * cx;
            const TerrainMinMax* bottom = child + (2 * z + 1 < cz ? 2 * z + 1 : 2 * z) * cx;
            TerrainMinMax* out = c->pyramid + c->level_first[i] + z * c->cells_x[i];
            for (u32 x = 0; x < c->cells_x[i]; x++) {
                const u32 x0 = 2 * x, x1 = 2 * x + 1 < cx ? 2 * x + 1 : 2 * x;
                const TerrainMinMax q[4] = {top[x0], top[x1], bottom[x0], bottom[x1]};
                TerrainMinMax m = q[0];
                for (u32 k = 1; k < 4; k++) {
                    m.min = q[k].min < m.min ? q[k].min : m.min;
                    m.max = q[k].max > m.max ? q[k].max : m.max;
                }
                out[x] = m;
            }
        }
    }
}

void terrain_chunk_finalize(TerrainChunk* c, u32 L, RendererState* renderer) {
    terrain_chunk_finish_pyramid(c, L);
    // The errors of four finest nodes at a time (4 L contiguous values, a whole number of vectors
    // whatever L is), then the four partial maxima of each level.
    f32 worst[4 * TERRAIN_MAX_LOD_LEVELS] = {};
    const f32* e = c->cell_errors;
    const u32 cells = terrain_finest_count(c, L), stride = 4 * L;
    u32 n = 0;
    for (; n + 4 <= cells; n += 4, e += stride)
        for (u32 j = 0; j < stride; j++) worst[j] = e[j] > worst[j] ? e[j] : worst[j];
    for (; n < cells; n++, e += L)
        for (u32 j = 0; j < L; j++) worst[j] = e[j] > worst[j] ? e[j] : worst[j];
    for (u32 j = 0; j < TERRAIN_MAX_LOD_LEVELS; j++) {
        f32 w = 0.0f;
        for (u32 k = 0; k < 4 && j < L; k++) w = worst[k * L + j] > w ? worst[k * L + j] : w;
        c->level_error[j] = w * c->height_step;
    }
    if (gpu_has_device()) terrain_chunk_make_gpu(c, L);
    if (renderer) terrain_chunk_write_material(c, renderer);
    c->built = 1;
}

static void terrain_finish_builds(TerrainSystem* s, RendererState* renderer) {
    for (u32 i = 0; i < s->chunk_count; i++) {
        TerrainChunk* c = s->chunks[i];
        if (!c || c->built) continue;
        terrain_chunk_finalize(c, s->lod_levels, renderer);
        TerrainAabb box = terrain_chunk_bounds(c);
        terrain_mark_dirty(s, &box);
    }
    if (!s->has_patch && s->chunk_count && gpu_has_device()) terrain_build_patch_mesh(s);
    if (!renderer || !s->has_patch || !s->has_draw_stream) return;
    // The materials' storage blocks are bound again every frame (cheap, and a material made
    // after the build gets them too).
    GpuBuffer draws = gpu_stream_buffer_handle(&s->draw_stream);
    for (u32 i = 0; i < s->chunk_count; i++) {
        const TerrainChunk* c = s->chunks[i];
        if (!c || !c->built || !renderer_get_material(renderer, c->material)) continue;
        material_set_buffer(renderer, c->material, "_TerrainVertices", s->patch_vertices);
        material_set_buffer(renderer, c->material, "_TerrainDraws", draws);
    }
}

bool terrain_ready(const TerrainSystem* s) {
    if (!s || !s->has_patch || !s->chunk_count) return false;
    for (u32 i = 0; i < s->chunk_count; i++)
        if (s->chunks[i] && !s->chunks[i]->built) return false;
    return true;
}

void terrain_update(TerrainSystem* s, RendererState* renderer) {
    LANE_SYNC();
    u32 total = terrain_pending_cells(s);
    if (total > 0) {
        u64 r = LANE_RANGE(total);
        terrain_scan_pending(s, range_begin(r), range_end(r));
    }
    LANE_SYNC();
    if (is_main_thread()) terrain_finish_builds(s, renderer);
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
