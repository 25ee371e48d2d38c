// spatial_grid.h: a uniform grid of cells over a box holding up to max_bodies points (a 64-bit id,
// a position and an optional fixed-size payload each), rebuilt from scratch from a set of input
// spans. Crowded cells get a small tree over their points' Morton codes. Answers box, sphere and
// k-nearest queries.
// Callers: the netcode server (relevance grid over positioned ghosts, grid of connection views),
// the lag history, the far field.
// Threads: a rebuild is set_inputs on one lane, then the jobs count, prefix, starts, scatter and
// refine, each run by every lane of one scope with a barrier between them (or spatial_grid_update
// on one thread). Each lane writes only its own count row, totals, cells and trees. Queries only
// read, may run on several lanes at once, and take scratch from the calling lane's temporary arena.
// Layout: within a cell, points keep their order in the concatenated input spans, whatever the
// lane count, so every lane count gives the same bytes.
// Never: allocates after init; rejects a point outside the box (it lands in a border cell, whose
// bounds reach to infinity); casts an unclamped float to an integer (NaN counts as the minimum).
#pragma once

#include "lib/base.h"

struct Allocator;

#define SPATIAL_GRID_MAX_CELLS_PER_AXIS 1024u
#define SPATIAL_GRID_NODES_PER_POINT 6u

struct SpatialGridDesc {
    f32 min[3];
    f32 max[3];
    u32 cells[3];          // 1 .. 1024 per axis
    u32 payload_size;      // bytes per point, 0 for none
    u32 refine_threshold;  // a cell with more points than this gets a tree; 0: never
};

struct SpatialPoint {
    u64 id;
    f32 position[3];
    u32 index;  // the point's own place in the points array; addresses its payload too
};
static_assert(sizeof(SpatialPoint) == 24, "SpatialPoint is copied as bytes");

// One span of inputs: position i is three f32 at positions + stride * i.
struct SpatialInput {
    const void* positions;
    u32 stride;
    const u64* ids;
    u32 count;
    const void* payloads;  // null: no payload (zeroes are stored when the grid has one)
    u32 payload_stride;
};

// Children of a node are consecutive nodes; first_child -1 marks a leaf.
struct SpatialNode {
    f32 min[3];
    f32 max[3];
    u32 first;  // first point (place in the grid's points array)
    u32 end;    // one past the last point
    i32 first_child;
    u32 child_count;
};

struct SpatialGridLaneTotal {
    u32 points;
    u32 refined;
};

struct SpatialGrid {
    f32 min[3];
    f32 extent[3];
    f32 inv_cell[3];  // cells / extent per axis
    u32 nx, ny, nz;
    u32 cell_count;
    u32 lanes;  // count rows available
    u32 max_bodies;
    u32 point_count;
    SpatialPoint* points;  // grouped by cell, in cell order
    u8* payloads;          // point i's payload at i * payload_size; null without payloads
    u32 payload_size;
    u32* cell_starts;  // cell_count + 1; the last is the point count
    u32* counts;       // lanes rows of cell_count: points per cell, then write cursors
    u32* input_cells;  // max_bodies: the cell of each input point, from the count job
    SpatialGridLaneTotal* lane_totals;
    u32 rows_used;
    const SpatialInput* inputs;
    u32 spans_used;
    u32 last_span_taken;  // points taken from the last span used
    u32 over;             // the last input set had more than max_bodies points
    u32 recentre;
    f32 centre[3];
    u32 refine_threshold;
    SpatialNode* nodes;  // max_bodies * 6 when refining; a cell whose first point is s: node 6s
    i32* cell_tree;      // per cell: its place in the refined list, -1 for none
    u32* refined;        // the refined cells
    u32 refined_count;
};

typedef void SpatialGridFn(const SpatialPoint* point, void* user);

// Asserts on cell counts outside 1..1024, a box without a positive extent, or lanes 0.
void spatial_grid_init(SpatialGrid* grid, const SpatialGridDesc* desc, u32 max_bodies, u32 lanes, Allocator* allocator);
void spatial_grid_free(SpatialGrid* grid, Allocator* allocator);
// The next input set moves the box so that its centre is here; the extent stays.
void spatial_grid_recentre(SpatialGrid* grid, const f32 centre[3]);
// Takes a new input set (one lane). The spans must stay valid until the scatter has run. More than
// max_bodies points: the rest are left out, with one ERROR line per spell of overflow.
void spatial_grid_set_inputs(SpatialGrid* grid, const SpatialInput* spans, u32 span_count);
// The lane jobs, in this order, each on every lane of one scope (lanes <= the grid's lanes).
void spatial_grid_count(SpatialGrid* grid, u32 lane, u32 lanes);
void spatial_grid_prefix(SpatialGrid* grid, u32 lane, u32 lanes);
void spatial_grid_starts(SpatialGrid* grid, u32 lane, u32 lanes);
void spatial_grid_scatter(SpatialGrid* grid, u32 lane, u32 lanes);
void spatial_grid_refine(SpatialGrid* grid, u32 lane, u32 lanes);
// The whole rebuild on the calling thread.
void spatial_grid_update(SpatialGrid* grid, const SpatialInput* spans, u32 span_count);

// Every point with min <= position <= max on all axes.
void spatial_grid_query_box(const SpatialGrid* grid, const f32 min[3], const f32 max[3], SpatialGridFn* fn, void* user);
// Every point within radius (inclusive).
void spatial_grid_query_sphere(const SpatialGrid* grid, const f32 centre[3], f32 radius, SpatialGridFn* fn, void* user);
// Up to k nearest points within radius, passed in heap order (not sorted); returns their number.
// On a tie for the last place the point met first stays.
u32 spatial_grid_query_nearest(const SpatialGrid* grid, const f32 centre[3], f32 radius, u32 k, SpatialGridFn* fn,
                               void* user);

u32 spatial_grid_cell_of(const SpatialGrid* grid, const f32 position[3]);
u32 spatial_grid_cell_index(const SpatialGrid* grid, u32 x, u32 y, u32 z);
// Bounds of a cell; the grid's outer faces reach to -/+3.4028235e38.
void spatial_grid_cell_bounds(const SpatialGrid* grid, u32 x, u32 y, u32 z, f32 min_out[3], f32 max_out[3]);
// Points taken from that span of the current input set.
u32 spatial_grid_span_count(const SpatialGrid* grid, u32 span);
