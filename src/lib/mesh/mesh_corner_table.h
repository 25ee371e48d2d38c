// mesh_corner_table: the connectivity of a decoded triangle list (each corner's opposite corner
// across the facing edge, and one corner per vertex) and the surface-following vertex traversal
// that orders a submesh's vertices for prediction. Encoder and decoder build it the same way from
// the same decoded list, so every rule here (bucket scans, tie-breaks, stack order) is part of
// the vertex stream format.
// Callers: the vertex codec (mesh_vertex_codec.h) on both sides.
// Threads: any; working memory comes from the caller's Allocator and is not given back.
// Never: reads an index before all of them are checked against the vertex count, or recurses.
#pragma once

#include "lib/base.h"

struct Allocator;

// Corner k lies in triangle k / 3; corners run over whole triangles only.
struct MeshCornerTable {
    const u16* indices;  // borrowed: the list the table was built from
    u32 corner_count;    // 3 x triangles
    u32 vertex_count;
    i32* opposite;       // per corner: the corner across the edge facing it, -1 for none
    i32* vertex_corner;  // per vertex: the highest corner that uses it, -1 for none
};

static inline u32 corner_next(u32 c) {
    return c % 3 == 2 ? c - 2 : c + 1;
}
static inline u32 corner_prev(u32 c) {
    return c % 3 == 0 ? c + 2 : c - 1;
}

// false (the table left empty) when an index is not below vertex_count. A trailing one or two
// indices beyond the last whole triangle are checked but make no corners.
bool mesh_corner_table_build(MeshCornerTable* table, const u16* indices, u32 index_count, u32 vertex_count,
                             Allocator* allocator);
// true when the vertex has no corner or its fan of triangles meets an edge without a neighbour.
bool mesh_vertex_is_boundary(const MeshCornerTable* table, u32 vertex);
// Orders every vertex: order[v] is v's slot, reach[slot] the corner through which the slot was
// reached (0 for vertices no triangle uses, which come last in vertex order). Both arrays hold
// vertex_count entries. Returns the slot count, always vertex_count.
u32 mesh_vertex_traversal(const MeshCornerTable* table, u32 vertex_count, i32* order, i32* reach, Allocator* allocator);
