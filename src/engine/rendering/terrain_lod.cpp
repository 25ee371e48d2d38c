// terrain_lod.cpp: the LOD bands and the quadtree walk that picks a chunk's nodes: a node is drawn
// where the next finer level's band does not reach it, by quadrants where finer nodes cover part
// of it. One walk serves both records it writes: the terrain's selected nodes and the renderer's
// quadtree nodes, which are also the frame's draw-list entries uploaded into the draw stream.
#include <string.h>

#include "engine/rendering/terrain.h"
#include "lib/blob_asset.h"
#include "lib/thread_context.h"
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

// What the walk reads: the chunk, its levels, the bands and the viewer.
struct TerrainWalk {
    const TerrainChunk* chunk;
    u32 lod_levels;
    const TerrainLodBands* bands;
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

// The node (level d, x, z) in world units, and its level's morph values (counted from the finest).
struct TerrainNodePlace {
    f32 x, z, size_x, size_z;
    f32 morph_start, morph_scale, morph_end_scaled;
    u32 level_from_finest;
};

TerrainNodePlace terrain_node_place(const TerrainWalk* w, u32 d, u32 x, u32 z) {
    const TerrainChunk* c = w->chunk;
    f32 s = (f32)c->cell_samples[d];
    u32 j = w->lod_levels - 1 - d;
    f32 start = w->bands->morph_start[j], end = w->bands->morph_end[j];
    f32 width = end - start > 0.001f ? end - start : 0.001f;
    return {c->origin_x + (f32)x * s * c->cell_size_x,
            c->origin_z + (f32)z * s * c->cell_size_z,
            s * c->cell_size_x,
            s * c->cell_size_z,
            start,
            1.0f / width,
            end / width,
            j};
}

// The quadtree walk from node (d, x, z): QUADTREE_NOTHING outside the grid or culled,
// QUADTREE_BEYOND too far for this level, QUADTREE_DRAWN when this node or its descendants draw.
// A node is emitted (`emit(d, x, z, flags)`) with one flag per quadrant its children leave to it.
template <class Emit>
u32 terrain_walk(const TerrainWalk* w, u32 d, u32 x, u32 z, Emit& emit) {
    const TerrainChunk* c = w->chunk;
    if (x >= c->cells_x[d] || z >= c->cells_z[d]) return QUADTREE_NOTHING;
    TerrainAabb box;
    terrain_bounds_cell(c, d, x, z, &box);
    if (w->frustum && !terrain_aabb_visible(&box, w->frustum)) return QUADTREE_NOTHING;
    f32 dist2 = terrain_box_dist2(w->o, &box);
    f32 r = w->bands->range[d];
    // Written so that a NaN distance (a NaN position) counts as beyond every band.
    if (!(dist2 <= r * r)) return QUADTREE_BEYOND;
    u32 flags[4] = {0, 0, 0, 0};
    bool any_drawn = false;
    f32 rf = d + 1 < w->lod_levels ? w->bands->range[d + 1] : 0;
    if (d + 1 == w->lod_levels || dist2 > rf * rf) {
        flags[0] = flags[1] = flags[2] = flags[3] = 1;
    } else {
        for (u32 k = 0; k < 4; k++) {
            u32 got = terrain_walk(w, d + 1, 2 * x + (k & 1), 2 * z + (k >> 1), emit);
            flags[k] = got == QUADTREE_BEYOND;
            any_drawn = any_drawn || got == QUADTREE_DRAWN;
        }
    }
    if (flags[0] | flags[1] | flags[2] | flags[3]) {
        emit(d, x, z, flags);
        return QUADTREE_DRAWN;
    }
    return any_drawn ? QUADTREE_DRAWN : QUADTREE_NOTHING;
}

}  // namespace

u32 quadtree_select_nodes(const QuadtreeTerrain* terrain, TerrainLodBands* params, const f32 viewer[3],
                          const Frustum* frustum, u32 level, u32 a, u32 b) {
    TerrainWalk w = {terrain->chunk, terrain->levels, params, {viewer[0], viewer[1], viewer[2]}, frustum};
    auto emit = [&](u32 d, u32 x, u32 z, const u32 flags[4]) {
        if (params->count >= params->capacity) return;
        TerrainNodePlace p = terrain_node_place(&w, d, x, z);
        QuadtreeNode* n = (QuadtreeNode*)params->output + params->count++;
        *n = {p.x,
              p.z,
              p.size_x,
              p.size_z,
              p.morph_start,
              p.morph_scale,
              p.morph_end_scaled,
              p.morph_scale,
              (f32)terrain->tag,
              {0, 0, 0},
              {(i32)flags[0], (i32)flags[1], (i32)flags[2], (i32)flags[3]}};
    };
    return terrain_walk(&w, level, a, b, emit);
}

u32 terrain_chunk_select(TerrainSystem* s, u32 chunk_index, Vec3 position, const Frustum* frustum, f32 lod_distance,
                         f32 lod_ratio, TerrainSelectedNode* output, u32 capacity) {
    const TerrainChunk* c = terrain_chunk_get(s, chunk_index);
    if (!c->built) return 0;
    TerrainLodBands bands = {};
    terrain_lod_ranges(s->lod_levels, lod_distance > 0 ? lod_distance : s->lod_distance,
                       lod_ratio > 0 ? lod_ratio : s->lod_ratio, &bands);
    TerrainWalk w = {c, s->lod_levels, &bands, {position.x, position.y, position.z}, frustum};
    u32 count = 0;
    const f32 grid_dim = (f32)s->grid_dim;
    auto emit = [&](u32 d, u32 x, u32 z, const u32 flags[4]) {
        if (count >= capacity) return;
        TerrainNodePlace p = terrain_node_place(&w, d, x, z);
        output[count++] = {{p.x, p.z},
                           {p.size_x, p.size_z},
                           p.morph_start,
                           p.morph_scale,
                           p.morph_end_scaled,
                           p.morph_scale,
                           p.level_from_finest,
                           grid_dim,
                           {flags[0], flags[1], flags[2], flags[3]}};
    };
    for (u32 z = 0; z < c->cells_z[0]; z++)
        for (u32 x = 0; x < c->cells_x[0]; x++) terrain_walk(&w, 0, x, z, emit);
    return count;
}

// ---- The frame's selection ----

void terrain_set_view(TerrainSystem* s, const Camera* camera, f32 lod_distance, f32 lod_ratio) {
    s->view = *camera;
    s->view_distance = lod_distance;
    s->view_ratio = lod_ratio;
    s->view_pending = 1;
}

void terrain_select_frame(TerrainSystem* s, const Camera* camera, f32 lod_distance, f32 lod_ratio) {
    s->draw_count = 0;
    s->visible_count = 0;
    if (!s->has_patch || !s->chunk_count) return;
    f32 distance = lod_distance;
    if (!(distance > 0))
        distance = camera->far_plane > 0 && camera->far_plane < s->lod_distance ? camera->far_plane : s->lod_distance;
    const f32 ratio = lod_ratio > 0 ? lod_ratio : s->lod_ratio;
    TerrainLodBands bands = {};
    bands.output = s->draws;
    bands.capacity = s->max_draws;
    terrain_lod_ranges(s->lod_levels, distance, ratio, &bands);
    for (u32 i = 0; i < s->chunk_count; i++) {
        const TerrainChunk* c = s->chunks[i];
        if (!c || !c->built) continue;
        const QuadtreeTerrain t = {c, s->lod_levels, s->grid_dim};
        const u32 before = bands.count;
        for (u32 z = 0; z < c->cells_z[0]; z++)
            for (u32 x = 0; x < c->cells_x[0]; x++)
                quadtree_select_nodes(&t, &bands, camera->lod_origin, &camera->frustum, 0, x, z);
        if (bands.count == before) continue;
        if (s->visible_count == s->visible_capacity)
            s->visible = (TerrainChunkRange*)array_grow(s->visible, &s->visible_capacity, s->visible_count + 1,
                                                        sizeof(TerrainChunkRange), 0, &s->allocator, 1);
        s->visible[s->visible_count++] = {i, before, bands.count - before};
    }
    s->draw_count = bands.count;
    if (!s->draw_count || !s->has_draw_stream) return;
    // Every frame copy gets the records: the list stays until the next selection.
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    auto* draws = (TerrainDraw*)scope.allocator.alloc(scope.allocator.user, (u64)s->draw_count * sizeof(TerrainDraw),
                                                      16, 0);
    for (u32 k = 0; k < s->draw_count; k++) memcpy(draws + k, s->draws + k, sizeof(TerrainDraw));
    gpu_stream_buffer_write(&s->draw_stream, 0, draws, s->draw_count);
    temp_alloc_scope_end(&scope);
    gpu_stream_buffer_flush(&s->draw_stream);
}
