// mesh_simplify_collapse.cpp: one collapse pass of the simplifier (pick the edges topology allows,
// rank each by its cheaper direction, counting-sort by error, perform without moving a position
// twice or flipping a triangle, rewrite the index list) and the connected-piece helpers.
#include <float.h>
#include <math.h>
#include <string.h>

#include "engine/rendering/internal/mesh_simplify_internal.h"
#include "os/os_assert.h"

// Rows: the kind of the vertex that moves; columns: the kind of its target.
static const u8 kCanCollapse[SIMPLIFY_KIND_COUNT][SIMPLIFY_KIND_COUNT] = {
    {1, 1, 1, 1, 1},  // manifold
    {0, 1, 0, 0, 1},  // border
    {0, 0, 1, 0, 1},  // seam
    {0, 0, 0, 1, 1},  // complex
    {0, 0, 0, 0, 0},  // locked
};

// Kind pairs whose edge lies in two triangles (once each way): picking takes one half-edge only.
static const u8 kHasOpposite[SIMPLIFY_KIND_COUNT][SIMPLIFY_KIND_COUNT] = {
    {1, 1, 1, 1, 1},  // manifold
    {1, 0, 1, 0, 0},  // border
    {1, 1, 1, 0, 1},  // seam
    {1, 0, 0, 0, 0},  // complex
    {1, 0, 1, 0, 0},  // locked
};

u64 ms_collapse_capacity(const SimplifyAdjacency* adjacency, const u8* kinds, u32 vertex_count, u32 index_count) {
    // Interior and seam vertices meet each of their edges twice, so those edges count once.
    u64 dual = 0;
    for (u32 v = 0; v < vertex_count; ++v) {
        if (kinds[v] == SIMPLIFY_KIND_MANIFOLD || kinds[v] == SIMPLIFY_KIND_SEAM) {
            dual += adjacency->offsets[v + 1] - adjacency->offsets[v];
        }
    }
    QV_ASSERTF(dual <= index_count, "ms: dual count overflow");
    // Three more so picking can test for room once per triangle.
    return (u64)index_count - dual / 2 + 3;
}

u32 ms_pick_collapses(SimplifyCollapse* collapses, u64 capacity, const u32* indices, u32 index_count, const u32* remap,
                      const u8* kinds, const u32* loop, const u32* loopback) {
    static const u32 next[3] = {1, 2, 0};
    u32 count = 0;
    for (u32 i = 0; i < index_count; i += 3) {
        if ((u64)count + 3 > capacity) break;
        for (u32 e = 0; e < 3; ++e) {
            u32 i0 = indices[i + e], i1 = indices[i + next[e]];
            if (remap[i0] == remap[i1]) continue;
            u8 k0 = kinds[i0], k1 = kinds[i1];
            bool forward = kCanCollapse[k0][k1], backward = kCanCollapse[k1][k0];
            if (!forward && !backward) continue;
            if (kHasOpposite[k0][k1] && remap[i1] > remap[i0]) continue;
            // Both ends on loops, but not on the same one.
            if (ms_on_loop(k0) && k1 != SIMPLIFY_KIND_MANIFOLD && loop[i0] != i1) continue;
            if (ms_on_loop(k1) && k0 != SIMPLIFY_KIND_MANIFOLD && loopback[i1] != i0) continue;
            SimplifyCollapse c;
            if (forward && backward) {
                c.from = i0, c.to = i1, c.both_ways = 1;
            } else if (forward) {
                c.from = i0, c.to = i1, c.both_ways = 0;
            } else {
                c.from = i1, c.to = i0, c.both_ways = 0;
            }
            collapses[count++] = c;
        }
    }
    return count;
}

u32 ms_complex_target(u32 v, u32 target, const u32* remap, const u32* loop, const u32* loopback) {
    u32 r = remap[target];
    if (loop[v] != MS_NONE && remap[loop[v]] == r) return loop[v];
    if (loopback[v] != MS_NONE && remap[loopback[v]] == r) return loopback[v];
    return target;
}

// The partner move of a seam collapse i0 → i1: the other wedge s0 of i0 goes to s1, the wedge of
// the target on the same side of the seam.
static void ms_seam_partner(u32 i0, u32 i1, const u32* wedge, const u32* loop, const u32* loopback, u32* s0, u32* s1) {
    *s0 = wedge[i0];
    *s1 = loop[i0] == i1 ? loopback[*s0] : loop[*s0];
    if (*s1 == MS_NONE) *s1 = wedge[i1];
}

struct MsRankInputs {
    const f32* positions;
    const f32* attributes;
    const SimplifyQuadric* attribute_quadrics;
    const SimplifyGradient* attribute_gradients;
    u32 attribute_count;
};

static f32 ms_attribute_error(const MsRankInputs* in, u32 v, u32 t) {
    u32 a = in->attribute_count;
    return ms_quadric_error_attributes(&in->attribute_quadrics[v], &in->attribute_gradients[(u64)v * a],
                                       &in->positions[(u64)t * 3], &in->attributes[(u64)t * a], a);
}

// The attribute error of the other wedges of a complex position moving along with v toward t.
static f32 ms_complex_error(const MsRankInputs* in, u32 v, u32 t, const u32* remap, const u32* wedge, const u32* loop,
                            const u32* loopback) {
    f32 error = 0.0f;
    for (u32 w = wedge[v]; w != v; w = wedge[w]) {
        error += ms_attribute_error(in, w, ms_complex_target(w, t, remap, loop, loopback));
    }
    return error;
}

void ms_rank_collapses(SimplifyCollapse* collapses, u32 count, const f32* positions, const f32* attributes,
                       const SimplifyQuadric* quadrics, const SimplifyQuadric* attribute_quadrics,
                       const SimplifyGradient* attribute_gradients, u32 attribute_count, const u32* remap,
                       const u32* wedge, const u8* kinds, const u32* loop, const u32* loopback) {
    MsRankInputs in = {positions, attributes, attribute_quadrics, attribute_gradients, attribute_count};
    for (u32 c = 0; c < count; ++c) {
        u32 i0 = collapses[c].from, i1 = collapses[c].to;
        bool both = collapses[c].both_ways != 0;
        f32 ei = ms_quadric_error(&quadrics[remap[i0]], &positions[(u64)i1 * 3]);
        f32 ej = both ? ms_quadric_error(&quadrics[remap[i1]], &positions[(u64)i0 * 3]) : FLT_MAX;
        if (attribute_count > 0) {
            ei += ms_attribute_error(&in, i0, i1);
            if (both) ej += ms_attribute_error(&in, i1, i0);
            if (kinds[i0] == SIMPLIFY_KIND_SEAM) {
                u32 s0, s1;
                ms_seam_partner(i0, i1, wedge, loop, loopback, &s0, &s1);
                ei += ms_attribute_error(&in, s0, s1);
                if (both) ej += ms_attribute_error(&in, s1, s0);
            } else {
                if (kinds[i0] == SIMPLIFY_KIND_COMPLEX)
                    ei += ms_complex_error(&in, i0, i1, remap, wedge, loop, loopback);
                if (kinds[i1] == SIMPLIFY_KIND_COMPLEX && both) {
                    ej += ms_complex_error(&in, i1, i0, remap, wedge, loop, loopback);
                }
            }
        }
        // The cheaper way wins; ties and unordered errors go as picked.
        if (both && !(ei <= ej)) {
            collapses[c].from = i1;
            collapses[c].to = i0;
            collapses[c].error = ej;
        } else {
            collapses[c].error = ei;
        }
    }
}

u32 ms_sort_key(f32 error) {
    u32 b;
    memcpy(&b, &error, sizeof b);
    // Exponent and the top four mantissa bits: 2560 bins cover every error below 2^33.
    return (b & 0x7FF80000u) < 0x50000000u ? (b >> 19) & 0xFFFu : MS_SORT_BINS - 1;
}

void ms_sort_collapses(u32* order, u32* histogram, const SimplifyCollapse* collapses, u32 count) {
    memset(histogram, 0, MS_SORT_BINS * sizeof(u32));
    for (u32 c = 0; c < count; ++c) histogram[ms_sort_key(collapses[c].error)] += 1;
    u32 sum = 0;
    for (u32 k = 0; k < MS_SORT_BINS; ++k) {
        u32 n = histogram[k];
        histogram[k] = sum;
        sum += n;
    }
    QV_ASSERTF(sum == count, "ms: histogram mismatch");
    for (u32 c = 0; c < count; ++c) order[histogram[ms_sort_key(collapses[c].error)]++] = c;
}

bool ms_has_flips(const SimplifyAdjacency* adjacency, const f32* positions, const u32* collapse_remap, u32 r0, u32 r1) {
    const f32* p0 = &positions[(u64)r0 * 3];
    const f32* p1 = &positions[(u64)r1 * 3];
    for (u32 e = adjacency->offsets[r0]; e < adjacency->offsets[r0 + 1]; ++e) {
        u32 a = collapse_remap[adjacency->edges[e].next];
        u32 b = collapse_remap[adjacency->edges[e].prev];
        // Triangles the collapse removes, or that an earlier collapse of the pass already removed.
        if (a == r1 || b == r1 || a == b) continue;
        const f32* pa = &positions[(u64)a * 3];
        const f32* pb = &positions[(u64)b * 3];
        f32 edge[3], d0[3], d1[3], na[3], nb[3];
        for (u32 k = 0; k < 3; ++k) {
            edge[k] = pb[k] - pa[k];
            d0[k] = p0[k] - pa[k];
            d1[k] = p1[k] - pa[k];
        }
        na[0] = edge[1] * d0[2] - edge[2] * d0[1];
        na[1] = edge[2] * d0[0] - edge[0] * d0[2];
        na[2] = edge[0] * d0[1] - edge[1] * d0[0];
        nb[0] = edge[1] * d1[2] - edge[2] * d1[1];
        nb[1] = edge[2] * d1[0] - edge[0] * d1[2];
        nb[2] = edge[0] * d1[1] - edge[1] * d1[0];
        f32 dot = na[0] * nb[0] + na[1] * nb[1] + na[2] * nb[2];
        f32 la = na[0] * na[0] + na[1] * na[1] + na[2] * na[2];
        f32 lb = nb[0] * nb[0] + nb[1] * nb[1] + nb[2] * nb[2];
        // A normal turning by more than about 75.5° (cos 0.25), or a triangle left with no area.
        if (!(dot > 0.25f * sqrtf(la * lb))) return true;
    }
    return false;
}

u32 ms_perform_collapses(u32* collapse_remap, u8* collapse_locks, const SimplifyCollapse* collapses, u32 count,
                         const u32* order, const u32* remap, const u32* wedge, const u8* kinds, const u32* loop,
                         const u32* loopback, const f32* positions, const SimplifyAdjacency* adjacency,
                         u32 triangle_goal, f32 error_limit, f32* result_error) {
    u32 edge_goal = triangle_goal / 2;
    u32 triangles = 0;
    u32 performed = 0;
    for (u32 n = 0; n < count; ++n) {
        const SimplifyCollapse* c = &collapses[order[n]];
        if (c->error > error_limit) break;
        if (triangles >= triangle_goal) break;
        // Past the cheap part of the list the pass stops early: the next pass re-ranks with the
        // quadrics of this one folded in.
        f32 error_goal = edge_goal < count ? 1.5f * collapses[order[edge_goal]].error : FLT_MAX;
        if (c->error > error_goal && c->error > *result_error && triangles > triangle_goal / 6) break;
        u32 r0 = remap[c->from], r1 = remap[c->to];
        if (collapse_locks[r0] || collapse_locks[r1]) continue;
        if (ms_has_flips(adjacency, positions, collapse_remap, r0, r1)) {
            edge_goal += 1;
            continue;
        }
        u8 kind = kinds[c->from];
        if (kind == SIMPLIFY_KIND_COMPLEX) {
            u32 v = c->from;
            do {
                collapse_remap[v] = ms_complex_target(v, c->to, remap, loop, loopback);
                v = wedge[v];
            } while (v != c->from);
        } else if (kind == SIMPLIFY_KIND_SEAM) {
            u32 s0, s1;
            ms_seam_partner(c->from, c->to, wedge, loop, loopback, &s0, &s1);
            collapse_remap[c->from] = c->to;
            collapse_remap[s0] = s1;
        } else {
            collapse_remap[c->from] = c->to;
        }
        collapse_locks[r0] = 1;
        collapse_locks[r1] = 1;
        triangles += kind == SIMPLIFY_KIND_BORDER ? 1 : 2;
        performed += 1;
        if (c->error > *result_error) *result_error = c->error;
    }
    return performed;
}

void ms_remap_loops(u32* loop, u32 vertex_count, const u32* collapse_remap) {
    for (u32 i = 0; i < vertex_count; ++i) {
        u32 l = loop[i];
        if (l == MS_NONE) continue;
        u32 r = collapse_remap[l];
        // The loop edge collapsed against its direction: skip over the vertex that moved onto i.
        if (r == i) {
            loop[i] = loop[l] != MS_NONE ? collapse_remap[loop[l]] : MS_NONE;
        } else {
            loop[i] = r;
        }
    }
}

u32 ms_remap_indices(u32* indices, u32 index_count, const u32* collapse_remap, const u32* remap) {
    u32 out = 0;
    for (u32 i = 0; i < index_count; i += 3) {
        u32 v0 = collapse_remap[indices[i]];
        u32 v1 = collapse_remap[indices[i + 1]];
        u32 v2 = collapse_remap[indices[i + 2]];
        u32 r0 = remap[v0], r1 = remap[v1], r2 = remap[v2];
        if (r0 == r1 || r0 == r2 || r1 == r2) continue;
        indices[out] = v0;
        indices[out + 1] = v1;
        indices[out + 2] = v2;
        out += 3;
    }
    return out;
}

// Union-find root with path halving: each visited entry's parent becomes its grandparent.
static u32 ms_find_root(u32* parent, u32 v) {
    while (parent[v] != v) {
        parent[v] = parent[parent[v]];
        v = parent[v];
    }
    return v;
}

u32 ms_build_components(u32* components, u32 vertex_count, const u32* indices, u32 index_count, const u32* remap) {
    static const u32 next[3] = {1, 2, 0};
    u32* parent = components;
    for (u32 i = 0; i < vertex_count; ++i) parent[i] = i;
    for (u32 i = 0; i < index_count; i += 3) {
        for (u32 e = 0; e < 3; ++e) {
            u32 a = ms_find_root(parent, remap[indices[i + e]]);
            u32 b = ms_find_root(parent, remap[indices[i + next[e]]]);
            // The smaller root wins, so every root is the smallest vertex of its piece.
            if (a < b) parent[b] = a;
            if (b < a) parent[a] = b;
        }
    }
    for (u32 i = 0; i < vertex_count; ++i) {
        if (remap[i] == i) parent[i] = ms_find_root(parent, i);
    }
    // Roots come before the rest of their piece, and primaries before their wedges, so every
    // entry read below already holds an id.
    u32 pieces = 0;
    for (u32 i = 0; i < vertex_count; ++i) {
        if (remap[i] != i) {
            components[i] = components[remap[i]];
        } else if (parent[i] == i) {
            components[i] = pieces++;
        } else {
            components[i] = components[parent[i]];
        }
    }
    return pieces;
}

void ms_measure_components(f32* errors, const u32* components, u32 piece_count, const f32* positions,
                           u32 vertex_count) {
    // Scratch per piece: position sum and count, then centre and largest squared distance.
    memset(errors, 0, (u64)piece_count * 4 * sizeof(f32));
    for (u32 i = 0; i < vertex_count; ++i) {
        f32* s = &errors[(u64)components[i] * 4];
        const f32* p = &positions[(u64)i * 3];
        s[0] += p[0];
        s[1] += p[1];
        s[2] += p[2];
        s[3] += 1.0f;
    }
    for (u32 c = 0; c < piece_count; ++c) {
        f32* s = &errors[(u64)c * 4];
        f32 inv = s[3] != 0.0f ? 1.0f / s[3] : 0.0f;
        s[0] *= inv;
        s[1] *= inv;
        s[2] *= inv;
        s[3] = 0.0f;
    }
    for (u32 i = 0; i < vertex_count; ++i) {
        f32* s = &errors[(u64)components[i] * 4];
        const f32* p = &positions[(u64)i * 3];
        f32 dx = p[0] - s[0], dy = p[1] - s[1], dz = p[2] - s[2];
        f32 d = dx * dx + dy * dy + dz * dz;
        // A position that is no number leaves its piece unmeasured, never small: counted as 0 it
        // would let the whole piece go at no error.
        if (d != d) d = INFINITY;
        s[3] = d > s[3] ? d : s[3];
    }
    // Compact in increasing order: entry c is written only after every read of it (4c + 3 >= c).
    for (u32 c = 0; c < piece_count; ++c) errors[c] = errors[(u64)c * 4 + 3];
}

u32 ms_prune_components(u32* indices, u32 index_count, const u32* components, const f32* errors, f32 cutoff,
                        f32* next_error) {
    u32 out = 0;
    f32 next = FLT_MAX;
    for (u32 i = 0; i < index_count; i += 3) {
        f32 e = errors[components[indices[i]]];
        if (!(e > cutoff)) continue;
        indices[out] = indices[i];
        indices[out + 1] = indices[i + 1];
        indices[out + 2] = indices[i + 2];
        out += 3;
        next = e < next ? e : next;
    }
    *next_error = next;
    return out;
}
