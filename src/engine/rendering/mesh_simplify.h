// mesh_simplify.h: reduces an indexed triangle list to fewer triangles by collapsing edges, one
// vertex onto a neighbour, in passes ordered by a quadric error metric, until the index count
// reaches a target or the next collapse would exceed a target error. Borders, attribute seams and
// locked vertices keep their shape; optional per-vertex attribute floats weigh into the error; an
// option drops whole small disconnected pieces once the error allows.
// Callers: tools and applications building levels of detail (nothing in the engine calls it while
// running).
// Threads: any; reentrant (no globals), so calls on different outputs and allocators may overlap.
// Errors: none returned. Broken caller contracts (strides, counts, an index past the vertex count,
// a negative or NaN weight or target error) are assertions whose texts begin "ms: ". A target that
// cannot be reached is not a failure: the count reached is returned.
// Never: creates or moves vertices (the result indexes the caller's unchanged vertex array); frees
// memory (every block comes from the caller's allocator, which the caller resets: pass an arena);
// keeps state between calls.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

// SimplifyVertexFlags: one byte per vertex.
enum {
    // The vertex and every vertex at the same position never move.
    MESH_SIMPLIFY_VERTEX_LOCK = 1u << 0,
    // Under MESH_SIMPLIFY_LOOSE_SEAMS, keeps the attribute seam at this position from loosening.
    MESH_SIMPLIFY_VERTEX_KEEP_SEAM = 1u << 1,
    // The position's anchoring pull gets factor 1 instead of the option's factor.
    MESH_SIMPLIFY_VERTEX_ANCHOR = 1u << 2,
};

// SimplifyOptions: a u32 bit set; bit 1 and bits 7 and up are ignored.
enum {
    MESH_SIMPLIFY_FIXED_BORDER = 1u << 0,     // every border vertex is locked
    MESH_SIMPLIFY_ABSOLUTE_ERROR = 1u << 2,   // max_error and the reported error in position units
    MESH_SIMPLIFY_DROP_COMPONENTS = 1u << 3,  // drop whole pieces smaller than the error reached
    MESH_SIMPLIFY_ANCHOR = 1u << 4,           // anchoring factor 0.1 instead of 1e-7
    MESH_SIMPLIFY_LOOSE_SEAMS = 1u << 5,      // unprotected seam and locked positions may collapse
    MESH_SIMPLIFY_ANCHOR_LIGHT = 1u << 6,     // anchoring factor 0.01; wins over MESH_SIMPLIFY_ANCHOR
};

// Writes the simplified triangle list to out_indices (which may be indices itself and must hold
// index_count entries, all of which may be overwritten) and returns the number of indices written,
// a multiple of 3. Positions are three floats at the start of records position_stride bytes apart
// (12..256, a multiple of 4). attributes holds attribute_count (<= 32) floats at the start of
// records attribute_stride bytes apart, one weight each in weights; only attributes whose weight
// is above 0 are used, and attributes and attribute_stride are read only when one is. vertex_flags
// is one SimplifyVertexFlags byte per vertex, or null. target_count <= index_count; max_error >= 0
// is a fraction of the mesh extent (mesh_simplify_scale), or a distance under
// MESH_SIMPLIFY_ABSOLUTE_ERROR. out_error (or null) receives the largest error of any collapse
// performed or piece dropped, as a distance in the same units as max_error.
u32 mesh_simplify(u32* out_indices, const u32* indices, u32 index_count, const f32* positions, u32 vertex_count,
                  u32 position_stride, const f32* attributes, u32 attribute_stride, const f32* weights,
                  u32 attribute_count, const u8* vertex_flags, u32 target_count, f32 max_error, u32 options,
                  f32* out_error, Allocator* allocator);

// The largest side of the positions' axis-aligned box (0 for no vertices, never negative):
// relative error × scale = absolute error. Checks nothing.
f32 mesh_simplify_scale(const f32* positions, u32 vertex_count, u32 position_stride);
