// terrain_query.cpp: height, normal and ray queries on the raw height samples, read as the mesh the
// finest level draws (each quad split along the diagonal from (x, z + 1) to (x + 1, z)).
#include <math.h>

#include "engine/rendering/terrain.h"
#include "os/os_assert.h"

TerrainHeightView terrain_chunk_height_view(const TerrainChunk* c) {
    return {c->heights,     c->resolution,  c->origin_x,    c->origin_z,
            c->world_width, c->world_depth, c->height_base, c->height_scale};
}

static inline f32 terrain_h(const TerrainHeightView* v, u32 i, u32 j) {
    return (f32)v->heights[(u64)j * v->resolution + i] * v->height_scale * (1.0f / 65535.0f);
}

f32 terrain_view_sample(const TerrainHeightView* v, u32 column, u32 row) {
    return terrain_h(v, column, row) + v->height_base;
}

f32 terrain_vertex_height(const TerrainHeightView* v, u32 column, u32 row) {
    QV_ASSERTF(column < v->resolution && row < v->resolution, "terrain_vertex_height: vertex out of range");
    return terrain_view_sample(v, column, row);
}

// Grid position clamped to [0, hi] before any integer conversion; NaN becomes 0.
static inline f32 terrain_clamp_grid(f32 s, f32 hi) {
    if (!(s > 0)) return 0;
    return s < hi ? s : hi;
}

TerrainCell terrain_cell_at(const TerrainHeightView* v, f32 x, f32 z) {
    f32 m = (f32)(v->resolution - 1);
    // Past 2048 cells m - 0.0001 rounds back to m, which would place the far edge in a cell past
    // the grid: the float just below m bounds it there.
    f32 hi = fminf(m - 0.0001f, nextafterf(m, 0.0f));
    f32 sx = terrain_clamp_grid((x - v->origin_x) * (m / v->world_width), hi);
    f32 sz = terrain_clamp_grid((z - v->origin_z) * (m / v->world_depth), hi);
    i32 ix = (i32)sx, iz = (i32)sz;
    return {ix, iz, sx - (f32)ix, sz - (f32)iz};
}

u32 terrain_contains(const TerrainHeightView* v, f32 x, f32 z, f32 margin) {
    return x >= v->origin_x + margin && z >= v->origin_z + margin && x <= v->origin_x + v->world_width - margin &&
           z <= v->origin_z + v->world_depth - margin;
}

f32 terrain_view_height_normal(const TerrainHeightView* v, f32 x, f32 z, Vec3* normal) {
    f32 m = (f32)(v->resolution - 1);
    f32 gx = m / v->world_width, gz = m / v->world_depth;
    TerrainCell cell = terrain_cell_at(v, x, z);
    u32 ix = (u32)cell.x, iz = (u32)cell.z;
    f32 fx = cell.fraction_x, fz = cell.fraction_z;
    f32 height, a, b;
    if (fx + fz > 1) {
        f32 h11 = terrain_h(v, ix + 1, iz + 1), h01 = terrain_h(v, ix, iz + 1), h10 = terrain_h(v, ix + 1, iz);
        height = h11 + v->height_base - (h11 - h01) * (1 - fx) - (h11 - h10) * (1 - fz);
        a = h01 - h11;
        b = h10 - h11;
    } else {
        f32 h00 = terrain_h(v, ix, iz), h10 = terrain_h(v, ix + 1, iz), h01 = terrain_h(v, ix, iz + 1);
        height = h00 + (h10 - h00) * fx + (h01 - h00) * fz + v->height_base;
        a = h00 - h10;
        b = h00 - h01;
    }
    if (normal) {
        f32 nx = gx * a, nz = gz * b;
        f32 len = sqrtf(nx * nx + 1 + nz * nz);
        *normal = {nx / len, 1 / len, nz / len};
    }
    return height;
}

f32 terrain_view_height(const TerrainHeightView* v, f32 x, f32 z) {
    return terrain_view_height_normal(v, x, z, nullptr);
}

Vec3 terrain_view_normal(const TerrainHeightView* v, f32 x, f32 z) {
    f32 m = (f32)(v->resolution - 1);
    f32 cx = v->world_width / m, cz = v->world_depth / m;
    f32 hl = terrain_view_height(v, x - cx, z), hr = terrain_view_height(v, x + cx, z);
    f32 hd = terrain_view_height(v, x, z - cz), hu = terrain_view_height(v, x, z + cz);
    Vec3 n = {(hl - hr) * cz, 2 * cx * cz, (hd - hu) * cx};
    f32 len2 = n.x * n.x + n.y * n.y + n.z * n.z;
    if (!(len2 > 0)) return {0, 0, 0};
    f32 inv = 1 / sqrtf(len2);
    return {n.x * inv, n.y * inv, n.z * inv};
}

static inline Vec3 v3_sub(Vec3 a, Vec3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
static inline Vec3 v3_cross(Vec3 a, Vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
static inline f32 v3_dot(Vec3 a, Vec3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

f32 terrain_ray_triangle(Vec3 origin, Vec3 dir, Vec3 p0, Vec3 p1, Vec3 p2) {
    Vec3 e1 = v3_sub(p1, p0), e2 = v3_sub(p2, p0);
    Vec3 h = v3_cross(dir, e2);
    f32 det = v3_dot(e1, h);
    if (!(fabsf(det) >= 1e-9f)) return -1;
    Vec3 s = v3_sub(origin, p0);
    f32 u = v3_dot(s, h) / det;
    if (!(u >= 0 && u <= 1)) return -1;
    Vec3 q = v3_cross(s, e1);
    f32 w = v3_dot(dir, q) / det;
    if (!(w >= 0 && u + w <= 1)) return -1;
    return v3_dot(e2, q) / det;
}

void terrain_ray_slab(f32 start, f32 delta, f32 extent, f32* tmin, f32* tmax) {
    if (fabsf(delta) >= 1e-12f) {
        f32 t0 = (0 - start) / delta, t1 = (extent - start) / delta;
        f32 lo = t0 < t1 ? t0 : t1, hi = t0 < t1 ? t1 : t0;
        if (lo > *tmin) *tmin = lo;
        if (hi < *tmax) *tmax = hi;
    } else if (start < 0 || start > extent) {
        *tmax = -1;
    }
}

// The nearer non-negative hit of one cell's two triangles, else -1.
static f32 terrain_cell_hit(const TerrainHeightView* v, u32 c, u32 r, Vec3 origin, Vec3 dir) {
    f32 m = (f32)(v->resolution - 1);
    f32 csx = v->world_width / m, csz = v->world_depth / m;
    f32 x0 = v->origin_x + (f32)c * csx, x1 = x0 + csx, z0 = v->origin_z + (f32)r * csz, z1 = z0 + csz;
    Vec3 p00 = {x0, terrain_view_sample(v, c, r), z0}, p10 = {x1, terrain_view_sample(v, c + 1, r), z0};
    Vec3 p01 = {x0, terrain_view_sample(v, c, r + 1), z1}, p11 = {x1, terrain_view_sample(v, c + 1, r + 1), z1};
    f32 a = terrain_ray_triangle(origin, dir, p00, p10, p01);
    f32 b = terrain_ray_triangle(origin, dir, p10, p11, p01);
    if (a < 0) return b < 0 ? -1 : b;
    return b < 0 || a < b ? a : b;
}

// The cell walk from cell (c, r), stepping only along the axes whose ux or uz is not 0: the first
// hit within max_t, else -1.
static f32 terrain_walk_cells(const TerrainHeightView* v, Vec3 origin, Vec3 dir, f32 max_t, f32 exit, i64 c, i64 r,
                              f32 ux, f32 vx, f32 uz, f32 vz) {
    i64 step_x = ux > 0 ? 1 : -1, step_z = uz > 0 ? 1 : -1;
    f32 next_x = fabsf(ux) < 1e-12f ? 1e30f : ((f32)c + (ux > 0 ? 1 : 0) - vx) / ux;
    f32 next_z = fabsf(uz) < 1e-12f ? 1e30f : ((f32)r + (uz > 0 ? 1 : 0) - vz) / uz;
    f32 delta_x = fabsf(ux) < 1e-12f ? 1e30f : 1 / fabsf(ux);
    f32 delta_z = fabsf(uz) < 1e-12f ? 1e30f : 1 / fabsf(uz);
    i64 last = (i64)v->resolution - 2;
    for (;;) {
        f32 hit = terrain_cell_hit(v, (u32)c, (u32)r, origin, dir);
        if (hit >= 0) return hit <= max_t ? hit : -1;
        if (next_z <= next_x) {
            if (next_z > exit || next_z >= 1e30f) return -1;  // no step left on either axis
            r += step_z;
            next_z += delta_z;
        } else {
            if (next_x > exit) return -1;
            c += step_x;
            next_x += delta_x;
        }
        if (c < 0 || c > last || r < 0 || r > last) return -1;
    }
}

// The cells [*lo, *hi] along one axis of a ray whose grid position s + u t all but stands still
// between entry and exit (it moves less than the rounding of the position), else false. Such a
// ray runs on or within rounding of a grid line, and the cell the position rounds into need not
// be the one the samples place it in: the cells on both sides are walked.
static bool terrain_still_cells(f32 u, f32 s, f32 entry, f32 exit, f32 world_origin, f32 view_origin, f32 grid_per_unit,
                                f32 m, i64* lo, i64* hi) {
    const f32 slack = 1e-4f + (fabsf(s) + (fabsf(world_origin) + fabsf(view_origin)) * grid_per_unit) * 9.5367432e-7f;
    const bool fixed = fabsf(u) < 1e-12f;
    if (!fixed && !(fabsf(u) * (exit - entry) <= slack)) return false;
    const f32 a = fixed ? s : u * entry + s, b = fixed ? s : u * exit + s;
    *lo = (i64)terrain_clamp_grid(floorf(fminf(a, b) - slack), m - 1);
    *hi = (i64)terrain_clamp_grid(floorf(fmaxf(a, b) + slack), m - 1);
    return true;
}

f32 terrain_view_raycast(const TerrainHeightView* v, Vec3 origin, Vec3 dir, f32 max_t) {
    if (!(isfinite(origin.x) && isfinite(origin.y) && isfinite(origin.z) && isfinite(dir.x) && isfinite(dir.y) &&
          isfinite(dir.z) && !isnan(max_t)))
        return -1;
    f32 m = (f32)(v->resolution - 1);
    if (origin.x >= v->origin_x && origin.x <= v->origin_x + v->world_width && origin.z >= v->origin_z &&
        origin.z <= v->origin_z + v->world_depth && terrain_view_height(v, origin.x, origin.z) > origin.y)
        return 0;
    f32 ux = m * dir.x / v->world_width, vx = (origin.x - v->origin_x) * m / v->world_width;
    f32 uz = m * dir.z / v->world_depth, vz = (origin.z - v->origin_z) * m / v->world_depth;
    f32 entry = 0, exit = max_t;
    terrain_ray_slab(vx, ux, m, &entry, &exit);
    terrain_ray_slab(vz, uz, m, &entry, &exit);
    if (!(entry <= exit)) return -1;
    i64 c0 = (i64)terrain_clamp_grid(floorf(ux * entry + vx), m - 1), c1 = c0;
    i64 r0 = (i64)terrain_clamp_grid(floorf(uz * entry + vz), m - 1), r1 = r0;
    // The walks step only along the axes the ray moves on.
    f32 step_x = ux, step_z = uz;
    if (terrain_still_cells(ux, vx, entry, exit, origin.x, v->origin_x, m / v->world_width, m, &c0, &c1)) step_x = 0;
    if (terrain_still_cells(uz, vz, entry, exit, origin.z, v->origin_z, m / v->world_depth, m, &r0, &r1)) step_z = 0;
    f32 best = -1;
    for (i64 r = r0; r <= r1; r++)
        for (i64 c = c0; c <= c1; c++) {
            f32 hit = terrain_walk_cells(v, origin, dir, best >= 0 ? best : max_t, exit, c, r, step_x, vx, step_z, vz);
            if (hit >= 0 && (best < 0 || hit < best)) best = hit;
        }
    return best;
}

bool terrain_height_at(TerrainSystem* s, f32 x, f32 z, f32* height) {
    for (u32 i = 0; i < s->chunk_count; i++) {
        const TerrainChunk* c = s->chunks[i];
        if (!c || !c->heights) continue;
        if (x >= c->origin_x && x <= c->origin_x + c->world_width && z >= c->origin_z &&
            z <= c->origin_z + c->world_depth) {
            TerrainHeightView v = terrain_chunk_height_view(c);
            *height = terrain_view_height(&v, x, z);
            return true;
        }
    }
    return false;
}

bool terrain_raycast(TerrainSystem* s, Vec3 origin, Vec3 dir, f32 max_t, f32* t) {
    f32 best = -1;
    for (u32 i = 0; i < s->chunk_count; i++) {
        const TerrainChunk* c = s->chunks[i];
        if (!c || !c->heights) continue;
        TerrainHeightView v = terrain_chunk_height_view(c);
        f32 hit = terrain_view_raycast(&v, origin, dir, best >= 0 ? best : max_t);
        if (hit >= 0 && (best < 0 || hit < best)) best = hit;
    }
    if (best < 0) return false;
    *t = best;
    return true;
}
