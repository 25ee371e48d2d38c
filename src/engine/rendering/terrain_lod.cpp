// terrain_lod.cpp: the LOD bands and the quadtree walk that picks a chunk's nodes: a node is drawn
// where the next finer level's band does not reach it, by quadrants where finer nodes cover part
// of it.
#include "engine/rendering/terrain.h"
#include "os/os_assert.h"

void terrain_lod_ranges(u32 L, f32 lod_distance, f32 lod_ratio, TerrainLodBands* bands) {
    f32 sum = 0, p = 1;
    for (u32 k = 0; k < L; k++, p *= lod_ratio) sum += p;
    f32 t = 0;
    p = 1;
    for (u32 k = 0; k < L; k++, p *= lod_ratio) {
        t += lod_distance / sum * p;
        bands->range[L - 1 - k] = t;
    }
    f32 m = 0;
    for (u32 j = 0; j < L; j++) {
        bands->morph_end[j] = bands->range[L - 1 - j];
        bands->morph_start[j] = m + 0.66f * (bands->morph_end[j] - m);
        m = bands->morph_start[j];
    }
}

namespace {

enum { TERRAIN_STEP_NOTHING = 1, TERRAIN_STEP_BEYOND = 2, TERRAIN_STEP_COVERED = 3 };

struct TerrainWalk {
    const TerrainChunk* chunk;
    u32 lod_levels;
    f32 grid_dim;
    const TerrainLodBands* bands;
    TerrainSelectedNode* out;
    u32 count;
    u32 capacity;
    f32 o[3];
    const Frustum* frustum;
};

f32 terrain_box_dist2(const f32 o[3], const TerrainAabb* box) {
    f32 d2 = 0;
    for (u32 k = 0; k < 3; k++) {
        f32 a = o[k] - box->max[k], b = box->min[k] - o[k];
        f32 d = a > b ? a : b;
        if (!(d <= 0)) d2 += d * d;  // a NaN position keeps the distance NaN
    }
    return d2;
}

void terrain_write_node(TerrainWalk* w, u32 d, u32 x, u32 z, const u32 flags[4]) {
    const TerrainChunk* c = w->chunk;
    f32 s = (f32)c->cell_samples[d];
    u32 j = w->lod_levels - 1 - d;
    f32 start = w->bands->morph_start[j], end = w->bands->morph_end[j];
    f32 width = end - start > 0.001f ? end - start : 0.001f;
    TerrainSelectedNode* n = &w->out[w->count++];
    *n = {{c->origin_x + (f32)x * s * c->cell_size_x, c->origin_z + (f32)z * s * c->cell_size_z},
          {s * c->cell_size_x, s * c->cell_size_z},
          start,
          1.0f / width,
          end / width,
          1.0f / width,
          j,
          w->grid_dim,
          {flags[0], flags[1], flags[2], flags[3]}};
}

u32 terrain_select_chunk_node(TerrainWalk* w, u32 d, u32 x, u32 z) {
    const TerrainChunk* c = w->chunk;
    if (x >= c->cells_x[d] || z >= c->cells_z[d]) return TERRAIN_STEP_NOTHING;
    TerrainAabb box;
    terrain_bounds_cell(c, d, x, z, &box);
    if (w->frustum &&
        !terrain_box_visible(box.min[0], box.min[2], box.max[0] - box.min[0], box.min[1], box.max[1], w->frustum))
        return TERRAIN_STEP_NOTHING;
    f32 dist2 = terrain_box_dist2(w->o, &box);
    f32 r = w->bands->range[d];
    // Written so that a NaN distance (a NaN position) counts as beyond every band.
    if (!(dist2 <= r * r)) return TERRAIN_STEP_BEYOND;
    u32 flags[4] = {0, 0, 0, 0};
    bool any_covered = false;
    f32 rf = d + 1 < w->lod_levels ? w->bands->range[d + 1] : 0;
    if (d + 1 == w->lod_levels || dist2 > rf * rf) {
        flags[0] = flags[1] = flags[2] = flags[3] = 1;
    } else {
        for (u32 k = 0; k < 4; k++) {
            u32 got = terrain_select_chunk_node(w, d + 1, 2 * x + (k & 1), 2 * z + (k >> 1));
            flags[k] = got == TERRAIN_STEP_BEYOND;
            any_covered = any_covered || got == TERRAIN_STEP_COVERED;
        }
    }
    if (flags[0] | flags[1] | flags[2] | flags[3]) {
        if (w->count < w->capacity) terrain_write_node(w, d, x, z, flags);
        return TERRAIN_STEP_COVERED;
    }
    return any_covered ? TERRAIN_STEP_COVERED : TERRAIN_STEP_NOTHING;
}

}  // namespace

u32 terrain_chunk_select(TerrainSystem* s, u32 chunk_index, Vec3 position, const Frustum* frustum, f32 lod_distance,
                         f32 lod_ratio, TerrainSelectedNode* output, u32 capacity) {
    const TerrainChunk* c = terrain_chunk_get(s, chunk_index);
    if (!c->built) return 0;
    TerrainLodBands bands = {};
    terrain_lod_ranges(s->lod_levels, lod_distance > 0 ? lod_distance : s->lod_distance,
                       lod_ratio > 0 ? lod_ratio : s->lod_ratio, &bands);
    TerrainWalk w = {
        c, s->lod_levels, (f32)s->grid_dim, &bands, output, 0, capacity, {position.x, position.y, position.z}, frustum};
    for (u32 z = 0; z < c->cells_z[0]; z++)
        for (u32 x = 0; x < c->cells_x[0]; x++) terrain_select_chunk_node(&w, 0, x, z);
    return w.count;
}
