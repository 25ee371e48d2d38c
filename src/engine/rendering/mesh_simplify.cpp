// mesh_simplify.cpp: the simplifier's entry: checks the caller's contract, builds topology and
// quadrics once, runs collapse passes to the target, and drops small pieces when asked.
#include "engine/rendering/mesh_simplify.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "engine/rendering/internal/mesh_simplify_internal.h"
#include "os/os_assert.h"

f32 mesh_simplify_scale(const f32* positions, u32 vertex_count, u32 position_stride) {
    return ms_rescale_positions(nullptr, positions, vertex_count, position_stride, nullptr);
}

static f32 ms_anchor_factor(u32 options) {
    if (options & MESH_SIMPLIFY_ANCHOR_LIGHT) return 0.01f;
    if (options & MESH_SIMPLIFY_ANCHOR) return 0.1f;
    return 1e-7f;
}

// The largest error of any piece, present or not, at or below cutoff (0 when none).
static f32 ms_largest_piece_at_or_below(const f32* errors, u32 piece_count, f32 cutoff) {
    f32 largest = 0.0f;
    for (u32 c = 0; c < piece_count; ++c) {
        if (errors[c] <= cutoff && errors[c] > largest) largest = errors[c];
    }
    return largest;
}

u32 mesh_simplify(u32* out_indices, const u32* indices, u32 index_count, const f32* positions, u32 vertex_count,
                  u32 position_stride, const f32* attributes, u32 attribute_stride, const f32* weights,
                  u32 attribute_count, const u8* vertex_flags, u32 target_count, f32 max_error, u32 options,
                  f32* out_error, Allocator* allocator) {
    QV_ASSERTF(index_count % 3 == 0, "ms: index count must be a multiple of 3");
    QV_ASSERTF(position_stride >= 12 && position_stride <= 256, "ms: bad position stride");
    QV_ASSERTF(position_stride % 4 == 0, "ms: position stride must be float aligned");
    QV_ASSERTF(target_count <= index_count, "ms: target above input");
    QV_ASSERTF(max_error >= 0.0f, "ms: negative target error");
    QV_ASSERTF(attribute_count <= MS_MAX_ATTRIBUTES, "ms: too many attributes");
    // An empty list may come as null pointers (an empty vector's data), which memmove must not see.
    if (out_indices != indices && index_count) memmove(out_indices, indices, (u64)index_count * sizeof(u32));
    u32 count = index_count;
    const u32 V = vertex_count;

    SimplifyAdjacency adjacency;
    adjacency.offsets = (u32*)ms_alloc(allocator, (u64)V + 1, sizeof(u32), false);
    adjacency.edges = (SimplifyHalfEdge*)ms_alloc(allocator, index_count, sizeof(SimplifyHalfEdge), false);
    ms_build_adjacency(&adjacency, out_indices, count, V, nullptr);

    u32* remap = (u32*)ms_alloc(allocator, V, sizeof(u32), false);
    u32* wedge = (u32*)ms_alloc(allocator, V, sizeof(u32), false);
    ms_build_position_remap(remap, wedge, positions, V, position_stride, allocator);

    u8* kinds = (u8*)ms_alloc(allocator, V, 1, false);
    u32* loop = (u32*)ms_alloc(allocator, V, sizeof(u32), false);
    u32* loopback = (u32*)ms_alloc(allocator, V, sizeof(u32), false);
    ms_classify_vertices(kinds, loop, loopback, V, &adjacency, remap, wedge, vertex_flags, options);

    f32* normalised = (f32*)ms_alloc(allocator, (u64)V * 3, sizeof(f32), false);
    f32 vertex_scale = ms_rescale_positions(normalised, positions, V, position_stride, nullptr);

    u32* attribute_map = (u32*)ms_alloc(allocator, MS_MAX_ATTRIBUTES, sizeof(u32), false);
    u32 used = 0;
    for (u32 k = 0; k < attribute_count; ++k) {
        QV_ASSERTF(weights[k] >= 0.0f, "ms: negative attribute weight");
        if (weights[k] > 0.0f) attribute_map[used++] = k;
    }
    f32* weighted = nullptr;
    if (used > 0) {
        QV_ASSERTF(attribute_stride >= 4 * attribute_count && attribute_stride <= 256, "ms: bad attribute stride");
        QV_ASSERTF(attribute_stride % 4 == 0, "ms: attribute stride must be float aligned");
        weighted = (f32*)ms_alloc(allocator, (u64)V * used, sizeof(f32), false);
        u32 stride = attribute_stride / 4;
        for (u32 i = 0; i < V; ++i) {
            const f32* src = attributes + (u64)i * stride;
            for (u32 k = 0; k < used; ++k) {
                weighted[(u64)i * used + k] = src[attribute_map[k]] * weights[attribute_map[k]];
            }
        }
    }

    SimplifyQuadric* quadrics = (SimplifyQuadric*)ms_alloc(allocator, V, sizeof(SimplifyQuadric), true);
    SimplifyQuadric* attribute_quadrics = nullptr;
    SimplifyGradient* attribute_gradients = nullptr;
    if (used > 0) {
        attribute_quadrics = (SimplifyQuadric*)ms_alloc(allocator, V, sizeof(SimplifyQuadric), true);
        attribute_gradients = (SimplifyGradient*)ms_alloc(allocator, (u64)V * used, sizeof(SimplifyGradient), true);
    }
    SimplifyGradient* scratch =
        used > 0 ? (SimplifyGradient*)ms_alloc(allocator, MS_MAX_ATTRIBUTES, sizeof(SimplifyGradient), true) : nullptr;
    // The anchoring pull is a position's, and the quadrics read the flags of primaries only: a flag
    // on any wedge goes to its primary, as a lock on any wedge locks the whole position.
    u8* position_flags = nullptr;
    if (vertex_flags) {
        position_flags = (u8*)ms_alloc(allocator, V, 1, true);
        for (u32 i = 0; i < V; ++i) position_flags[remap[i]] |= vertex_flags[i];
    }
    ms_fill_face_quadrics(quadrics, out_indices, count, normalised, remap, position_flags, ms_anchor_factor(options),
                          V);
    ms_fill_edge_quadrics(quadrics, out_indices, count, normalised, remap, kinds, loop, loopback);
    if (used > 0) {
        ms_fill_attribute_quadrics(attribute_quadrics, attribute_gradients, scratch, out_indices, count, normalised,
                                   weighted, used);
    }

    bool drop = (options & MESH_SIMPLIFY_DROP_COMPONENTS) != 0;
    u32* components = nullptr;
    f32* piece_errors = nullptr;
    u32 piece_count = 0;
    f32 next_piece_error = 0.0f;
    if (drop) {
        components = (u32*)ms_alloc(allocator, V, sizeof(u32), false);
        piece_count = ms_build_components(components, V, out_indices, count, remap);
        piece_errors = (f32*)ms_alloc(allocator, (u64)piece_count * 4, sizeof(f32), false);
        ms_measure_components(piece_errors, components, piece_count, normalised, V);
        next_piece_error = FLT_MAX;
        for (u32 c = 0; c < piece_count; ++c) next_piece_error = fminf(next_piece_error, piece_errors[c]);
    }

    u64 capacity = ms_collapse_capacity(&adjacency, kinds, V, index_count);
    SimplifyCollapse* collapses = (SimplifyCollapse*)ms_alloc(allocator, capacity, sizeof(SimplifyCollapse), false);
    u32* order = (u32*)ms_alloc(allocator, capacity, sizeof(u32), false);
    u32* collapse_remap = (u32*)ms_alloc(allocator, V, sizeof(u32), false);
    u8* collapse_locks = (u8*)ms_alloc(allocator, V, 1, false);
    u32* histogram = (u32*)ms_alloc(allocator, MS_SORT_BINS, sizeof(u32), false);

    // Errors are squared distances in the unit cube until the final report.
    f32 error_scale = (options & MESH_SIMPLIFY_ABSOLUTE_ERROR) ? vertex_scale : 1.0f;
    // Divided before squaring, in f64: the squares of a large limit and a large extent (or of a
    // tiny limit and a tiny extent) would leave the f32 range and their quotient be NaN, which no
    // error exceeds. A mesh of one point has no extent: every collapse there costs 0.
    f64 relative_limit = error_scale > 0.0f ? (f64)max_error / error_scale : (max_error > 0.0f ? (f64)FLT_MAX : 0.0);
    f64 squared_limit = relative_limit * relative_limit;
    f32 error_limit = squared_limit <= (f64)FLT_MAX ? (f32)squared_limit : INFINITY;
    f32 result_error = 0.0f;
    f32 vertex_error = 0.0f;
    bool next_piece_stale = true;

    while (count > target_count) {
        ms_build_adjacency(&adjacency, out_indices, count, V, remap);
        u32 candidates = ms_pick_collapses(collapses, capacity, out_indices, count, remap, kinds, loop, loopback);
        if (candidates == 0) break;
        ms_rank_collapses(collapses, candidates, normalised, weighted, quadrics, attribute_quadrics,
                          attribute_gradients, used, remap, wedge, kinds, loop, loopback);
        ms_sort_collapses(order, histogram, collapses, candidates);
        u32 triangle_goal = (count - target_count) / 3;
        for (u32 i = 0; i < V; ++i) collapse_remap[i] = i;
        memset(collapse_locks, 0, V);
        u32 performed =
            ms_perform_collapses(collapse_remap, collapse_locks, collapses, candidates, order, remap, wedge, kinds,
                                 loop, loopback, normalised, &adjacency, triangle_goal, error_limit, &result_error);
        if (performed == 0) break;
        ms_update_quadrics(quadrics, attribute_quadrics, attribute_gradients, used, collapse_remap, V, remap,
                           normalised, &vertex_error);
        if (used == 0) vertex_error = result_error;
        ms_remap_loops(loop, V, collapse_remap);
        ms_remap_loops(loopback, V, collapse_remap);
        count = ms_remap_indices(out_indices, count, collapse_remap, remap);
        if (drop) {
            if (count <= target_count) break;
            if (next_piece_error <= vertex_error) {
                count =
                    ms_prune_components(out_indices, count, components, piece_errors, vertex_error, &next_piece_error);
            }
        }
    }

    // Pieces too small for any collapse to reach go whole, smallest first, within the error limit.
    while (drop && count > target_count && next_piece_error <= error_limit) {
        f32 cutoff = fminf(next_piece_error * 1.5f, error_limit);
        f32 largest = ms_largest_piece_at_or_below(piece_errors, piece_count, cutoff);
        u32 new_count = ms_prune_components(out_indices, count, components, piece_errors, cutoff, &next_piece_error);
        if (new_count == count && !next_piece_stale) break;
        next_piece_stale = false;
        count = new_count;
        result_error = fmaxf(result_error, largest);
    }

    // No error is no error in any units, even where the extent is past the float range.
    if (out_error) *out_error = result_error > 0.0f ? sqrtf(result_error) * error_scale : 0.0f;
    return count;
}
