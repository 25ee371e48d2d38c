// mesh_vertex_cache: triangle order for the GPU's post-transform vertex cache (a linear-speed
// greedy order over a 16-entry cache with fixed score tables) and the renumbering of vertices in
// order of first use. Consecutive triangles then share edges and new vertices, which the index
// codec codes in few bytes.
// Callers: the submesh encoder before coding; anything that wants a cache-friendly 16-bit list.
// Threads: any; working memory from the caller's Allocator, not given back.
// Never: changes the set of triangles or the corner order within one; indices must be below the
// vertex count (the caller checks: these functions index per-vertex arrays with them).
#pragma once

#include "lib/base.h"

struct Allocator;

#define QV_MESH_VERTEX_CACHE_SIZE 16u

// cache score[1 + position] (position -1: outside the cache) + live score[min(live, 8)].
f32 mesh_vertex_cache_score(i32 cache_position, u32 live_triangles);
// Reorders the triangles of a 16-bit list in place; nothing changes without triangles or vertices.
void mesh_optimize_vertex_cache(u16* indices, u32 index_count, u32 vertex_count, Allocator* allocator);
// Renumbers the vertices in order of first use in place. remap[v] (vertex_count entries) is v's
// new number, or 0xFFFFFFFF for a vertex no index uses; returns the number of vertices used.
u32 mesh_fetch_remap(u16* indices, u32 index_count, u32 vertex_count, u32* remap);
