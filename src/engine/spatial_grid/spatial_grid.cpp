// Spatial grid: the rebuild jobs (count, prefix, starts, scatter, refine) and the three queries.
#include "engine/spatial_grid/spatial_grid.h"

#include <string.h>

#include "lib/lane_range.h"
#include "lib/memory.h"
#include "lib/morton.h"
#include "lib/radix_sort.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Bins points into a box of uniform cells and answers box, sphere and nearest queries on them
// through a callback. A rebuild runs set_inputs, count, prefix, starts, scatter and refine in that
// order. Each job takes a slice of the work by lane, and every lane must finish one job before any
// lane begins the next, because each job reads what the others left in the shared count rows, lane
// totals and cell starts. The result is one point array in which each cell is a contiguous run,
// and crowded cells are also sorted and given an octree over their run. Queries only read the
// grid, so they belong after the last job of a rebuild and before the first of the next.
#define SPATIAL_GRID_FAR 3.4028235e38f
// A node over fewer points than this is a leaf; so is any node at the deepest level.
#define SPATIAL_LEAF_POINTS 17u
// Each level consumes three bits of the 30-bit Morton code, so after ten levels no bits remain to
// split on.
#define SPATIAL_MAX_DEPTH 10u

// Asks for at least one byte, so a grid with max_bodies 0 never makes a zero-sized request.
static void* grid_alloc(Allocator* a, u64 size) {
    return a->alloc(a->user, size ? size : 1, 16, 1);
}

// The lane count given here sizes the count rows and lane totals, so it is the most lanes a later
// rebuild may use. The three tree arrays exist only when refine_threshold is nonzero, and a null
// cell_tree tells the queries that no cell has a tree.
void spatial_grid_init(SpatialGrid* grid, const SpatialGridDesc* desc, u32 max_bodies, u32 lanes,
                       Allocator* allocator) {
    QV_ASSERT(lanes >= 1);
    // Clears the pointers first, so the optional arrays skipped below stay null for the free
    // function and the queries.
    memset(grid, 0, sizeof(*grid));
    // Writes ny and nz by indexing from nx, so these three fields must stay adjacent and in this
    // order.
    u32* n = &grid->nx;
    for (u32 a = 0; a < 3; a++) {
        QV_ASSERTF(desc->cells[a] >= 1 && desc->cells[a] <= SPATIAL_GRID_MAX_CELLS_PER_AXIS,
                   "spatial_grid_init: % cells on axis % (1..1024)", desc->cells[a], a);
        f32 extent = desc->max[a] - desc->min[a];
        // A NaN extent fails this test too, since no comparison with NaN is true.
        QV_ASSERTF(extent > 0.0f, "spatial_grid_init: the box has no positive extent on axis %", a);
        grid->min[a] = desc->min[a];
        grid->extent[a] = extent;
        grid->inv_cell[a] = (f32)desc->cells[a] / extent;
        n[a] = desc->cells[a];
    }
    // At most 1024 cells per axis gives at most 2^30 cells, which fits in 32 bits; products with
    // lanes or element sizes may not, hence the u64 casts below.
    grid->cell_count = grid->nx * grid->ny * grid->nz;
    grid->lanes = lanes;
    grid->max_bodies = max_bodies;
    grid->payload_size = desc->payload_size;
    grid->refine_threshold = desc->refine_threshold;
    grid->rows_used = 1;
    grid->points = (SpatialPoint*)grid_alloc(allocator, sizeof(SpatialPoint) * (u64)max_bodies);
    if (desc->payload_size) grid->payloads = (u8*)grid_alloc(allocator, (u64)desc->payload_size * max_bodies);
    grid->cell_starts = (u32*)grid_alloc(allocator, sizeof(u32) * ((u64)grid->cell_count + 1));
    grid->counts = (u32*)grid_alloc(allocator, sizeof(u32) * (u64)grid->cell_count * lanes);
    grid->input_cells = (u32*)grid_alloc(allocator, sizeof(u32) * (u64)max_bodies);
    grid->lane_totals = (SpatialGridLaneTotal*)grid_alloc(allocator, sizeof(SpatialGridLaneTotal) * (u64)lanes);
    if (desc->refine_threshold) {
        grid->nodes =
            (SpatialNode*)grid_alloc(allocator, sizeof(SpatialNode) * SPATIAL_GRID_NODES_PER_POINT * (u64)max_bodies);
        grid->cell_tree = (i32*)grid_alloc(allocator, sizeof(i32) * (u64)grid->cell_count);
        grid->refined = (u32*)grid_alloc(allocator, sizeof(u32) * (u64)grid->cell_count);
        // Slot 0 is a valid tree slot, so zero cannot mean "no tree"; -1 does.
        for (u32 c = 0; c < grid->cell_count; c++) grid->cell_tree[c] = -1;
    }
}

void spatial_grid_free(SpatialGrid* grid, Allocator* allocator) {
    // Must list every array that init allocates. Optional ones that were never made are null and
    // skipped, and the final clear leaves only nulls for a repeated call.
    void* arrays[] = {grid->points,      grid->payloads, grid->cell_starts, grid->counts, grid->input_cells,
                      grid->lane_totals, grid->nodes,    grid->cell_tree,   grid->refined};
    for (void* p : arrays) {
        if (p) allocator->free(allocator->user, p);
    }
    memset(grid, 0, sizeof(*grid));
}

// Only records the request. The box moves in the next set_inputs, because the current points were
// binned against the old min and queries must go on using it until the rebuild.
void spatial_grid_recentre(SpatialGrid* grid, const f32 centre[3]) {
    grid->recentre = 1;
    memcpy(grid->centre, centre, sizeof(grid->centre));
}

// Keeps the spans pointer rather than a copy, so the span array and the data behind it must stay
// alive and unchanged through the scatter job, and the array itself for as long as
// spatial_grid_span_count is called.
void spatial_grid_set_inputs(SpatialGrid* grid, const SpatialInput* spans, u32 span_count) {
    if (grid->recentre) {
        // Extent and cell size stay as they are: an extent of 100 centred on 30 gives a min of
        // -20.
        for (u32 a = 0; a < 3; a++) grid->min[a] = grid->centre[a] - grid->extent[a] * 0.5f;
        grid->recentre = 0;
    }
    u64 total = 0;
    u32 taken = 0, used = 0, last = 0;
    for (u32 s = 0; s < span_count; s++) {
        // Sums every span, even past the limit, so the log shows the full number offered; 64 bits
        // keep the sum from wrapping.
        total += spans[s].count;
        // With max_bodies 100 and spans of 60, 0 and 70 points, the first gives 60, the empty one
        // is passed over, and the third is cut to 40. That leaves used at 3, last at 40 and taken
        // at 100.
        if (taken < grid->max_bodies && spans[s].count) {
            u32 room = grid->max_bodies - taken;
            last = spans[s].count < room ? spans[s].count : room;
            taken += last;
            used = s + 1;
        }
    }
    u32 over = total > grid->max_bodies;
    // Logs only when the grid goes from fitting to overflowing, so a steady overflow does not
    // repeat the message at every rebuild.
    if (over && !grid->over) {
        QV_LOG_ERROR("spatial_grid", "spatial grid: % inputs exceed max_bodies %; the rest are left out of the grid",
                     total, grid->max_bodies);
    }
    grid->over = over;
    grid->inputs = spans;
    grid->spans_used = used;
    grid->last_span_taken = last;
    grid->point_count = taken;
}

// Points taken from a span, which may be fewer than it holds. Only the last used span can be cut
// short, so it alone has a stored count; spans after it give 0.
u32 spatial_grid_span_count(const SpatialGrid* grid, u32 span) {
    if (span >= grid->spans_used) return 0;
    return span + 1 == grid->spans_used ? grid->last_span_taken : grid->inputs[span].count;
}

// ---- Cells ----

static inline u32 grid_axis(f32 p, f32 min, f32 inv, u32 n) {
    // Clamped in float first: a NaN or a point below the box is cell 0, one past it the last cell.
    f32 f = (p - min) * inv;
    // Written as a negated test so that NaN, which fails every comparison, also returns here and
    // never reaches the cast.
    if (!(f > 0.0f)) return 0;
    // Comes before the cast because converting a float too large for u32 is undefined. With 10
    // cells over an extent of 100 from 0, 37 gives 3.7 and cell 3, while 250 gives 25 and cell 9.
    if (f >= (f32)(n - 1)) return n - 1;
    return (u32)f;
}

static inline void grid_coords(const SpatialGrid* g, const f32 p[3], u32 out[3]) {
    out[0] = grid_axis(p[0], g->min[0], g->inv_cell[0], g->nx);
    out[1] = grid_axis(p[1], g->min[1], g->inv_cell[1], g->ny);
    out[2] = grid_axis(p[2], g->min[2], g->inv_cell[2], g->nz);
}

// z varies fastest, then y, then x. With ny 4 and nz 5, cell (2, 1, 3) is (2 * 4 + 1) * 5 + 3 =
// 48. The box query relies on this order to treat a stretch of z cells as one run.
u32 spatial_grid_cell_index(const SpatialGrid* grid, u32 x, u32 y, u32 z) {
    return (x * grid->ny + y) * grid->nz + z;
}

// The count job and the queries both go through the same clamping, so a point outside the box is
// found in the border cell where it was stored.
u32 spatial_grid_cell_of(const SpatialGrid* grid, const f32 position[3]) {
    u32 c[3];
    grid_coords(grid, position, c);
    return spatial_grid_cell_index(grid, c[0], c[1], c[2]);
}

// Border cells also hold the points clamped in from outside, so their outer faces are pushed out
// to the largest float. Using the true box face instead would let the nearest query prune a cell
// that holds a closer outside point.
void spatial_grid_cell_bounds(const SpatialGrid* grid, u32 x, u32 y, u32 z, f32 min_out[3], f32 max_out[3]) {
    const u32 coord[3] = {x, y, z};
    const u32 n[3] = {grid->nx, grid->ny, grid->nz};
    for (u32 a = 0; a < 3; a++) {
        f32 edge = grid->extent[a] / (f32)n[a];
        min_out[a] = coord[a] == 0 ? -SPATIAL_GRID_FAR : grid->min[a] + (f32)coord[a] * edge;
        max_out[a] = coord[a] + 1 >= n[a] ? SPATIAL_GRID_FAR : grid->min[a] + (f32)(coord[a] + 1) * edge;
    }
}

// ---- Input walk ----

// Calls fn(position, id, payload or null) for the points [begin, end) of the input set, counted
// across the used spans in order.
template <typename Fn>
static void grid_inputs_walk(const SpatialGrid* g, u32 begin, u32 end, Fn fn) {
    u32 base = 0;
    // Stopping once base reaches end also keeps end - base below from wrapping.
    for (u32 s = 0; s < g->spans_used && base < end; s++) {
        u32 n = spatial_grid_span_count(g, s);
        // For the range [50, 80) over spans of 60 and 40 points, the first span gives 50 to 60 and
        // the second, with base 60, gives 0 to 20. A span wholly before begin gets lo at or past
        // hi and yields nothing.
        u32 lo = begin > base ? begin - base : 0;
        u32 hi = end - base < n ? end - base : n;
        const SpatialInput* in = &g->inputs[s];
        for (u32 i = lo; i < hi; i++) {
            f32 p[3];
            // Copies the bytes out, so positions need not be aligned for f32 at the caller's
            // stride.
            memcpy(p, (const u8*)in->positions + (u64)in->stride * i, sizeof(p));
            const u8* payload = in->payloads ? (const u8*)in->payloads + (u64)in->payload_stride * i : nullptr;
            fn(p, in->ids[i], payload);
        }
        base += n;
    }
}

// ---- Rebuild jobs ----

void spatial_grid_count(SpatialGrid* grid, u32 lane, u32 lanes) {
    // More lanes than init was given would write past the count rows.
    QV_ASSERT(lanes <= grid->lanes && lane < lanes);
    // One lane records how many rows hold counts in this rebuild. Prefix and starts read it, so
    // they must wait for lane 0 as well as for their own lane.
    if (lane == 0) grid->rows_used = lanes;
    // Each lane has a private row of counts, one per cell, so lanes increment without atomics.
    u32* row = grid->counts + (u64)lane * grid->cell_count;
    memset(row, 0, sizeof(u32) * grid->cell_count);
    u64 r = range_split(lane, lanes, grid->point_count);
    // Stores the cell at the point's place in the input, which lets scatter reuse it without
    // computing it again; lanes write disjoint stretches.
    u32* cells = grid->input_cells + range_begin(r);
    grid_inputs_walk(grid, range_begin(r), range_end(r), [&](const f32* p, u64, const u8*) {
        u32 c = spatial_grid_cell_of(grid, p);
        *cells++ = c;
        row[c]++;
    });
}

static inline u32 grid_cell_points(const SpatialGrid* g, u32 cell) {
    u32 sum = 0;
    for (u32 r = 0; r < g->rows_used; r++) sum += g->counts[(u64)r * g->cell_count + cell];
    return sum;
}

// Totals the points and the cells to refine in this lane's range of cells, so that starts can find
// its first position without walking earlier cells. Must run before starts, which overwrites the
// counts.
void spatial_grid_prefix(SpatialGrid* grid, u32 lane, u32 lanes) {
    u64 r = range_split(lane, lanes, grid->cell_count);
    SpatialGridLaneTotal t = {0, 0};
    for (u32 c = range_begin(r); c < range_end(r); c++) {
        u32 n = grid_cell_points(grid, c);
        t.points += n;
        t.refined += grid->refine_threshold && n > grid->refine_threshold;
    }
    grid->lane_totals[lane] = t;
}

// Turns the counts into write positions. Needs the same lane count as prefix, since the totals of
// lower lanes are taken as everything before this lane's first cell.
void spatial_grid_starts(SpatialGrid* grid, u32 lane, u32 lanes) {
    u32 pos = 0, slot = 0;
    for (u32 a = 0; a < lane; a++) {
        pos += grid->lane_totals[a].points;
        slot += grid->lane_totals[a].refined;
    }
    u64 r = range_split(lane, lanes, grid->cell_count);
    for (u32 c = range_begin(r); c < range_end(r); c++) {
        grid->cell_starts[c] = pos;
        // Replaces each count with the first place that row's lane will write. If a cell begins at
        // 10 and two rows count 3 and 2, their cursors become 10 and 13 and the next cell begins
        // at 15. Lanes thus get separate places, and input order is kept within the cell.
        for (u32 row = 0; row < grid->rows_used; row++) {
            u32* count = &grid->counts[(u64)row * grid->cell_count + c];
            u32 n = *count;
            *count = pos;
            pos += n;
        }
        if (!grid->refine_threshold) continue;
        // Must match the test in prefix: the slots reserved for each lane come from that count,
        // and a different rule would make lanes overwrite each other's entries in refined.
        if (pos - grid->cell_starts[c] > grid->refine_threshold) {
            grid->cell_tree[c] = (i32)slot;
            grid->refined[slot++] = c;
        } else {
            grid->cell_tree[c] = -1;
        }
    }
    if (lane + 1 == lanes) {
        // The end sentinel lets every cell, the last included, read its end as cell_starts[c + 1].
        grid->cell_starts[grid->cell_count] = pos;
        grid->refined_count = grid->refine_threshold ? slot : 0;
    }
}

// Must use the same lane count as the count job, because both the row of cursors and the stretch
// of input_cells depend on the split. Lanes write to disjoint places, as starts gave each its own
// part of every cell.
void spatial_grid_scatter(SpatialGrid* grid, u32 lane, u32 lanes) {
    u32* cursors = grid->counts + (u64)lane * grid->cell_count;
    u64 r = range_split(lane, lanes, grid->point_count);
    u32 ps = grid->payload_size;
    // The count job of the same lane count stored each point's cell at its input place.
    const u32* cells = grid->input_cells + range_begin(r);
    grid_inputs_walk(grid, range_begin(r), range_end(r), [&](const f32* p, u64 id, const u8* payload) {
        // Advances only the cursor; cell_starts stays intact for refine and the queries.
        u32 i = cursors[*cells++]++;
        SpatialPoint* pt = &grid->points[i];
        pt->id = id;
        memcpy(pt->position, p, sizeof(pt->position));
        // The index is the point's place in the array and also the place of its payload, at index
        // * payload_size. Refine has to restore this after it reorders a cell.
        pt->index = i;
        if (!ps) return;
        if (payload) {
            memcpy(grid->payloads + (u64)i * ps, payload, ps);
        } else {
            // Clears the slot when the span has no payloads, since it may hold another point's
            // bytes from an earlier rebuild.
            memset(grid->payloads + (u64)i * ps, 0, ps);
        }
    });
}

// ---- Trees ----

static inline u32 morton_axis(f32 p, f32 min, f32 scale) {
    // Maps an axis of the cell's tight bounds to 0..1023. With lo 0 and hi 8 the scale is 128, so
    // 3 gives 384, while 8 gives 1024 and is clamped to 1023. A NaN gives 0.
    f32 q = (p - min) * scale;
    if (!(q > 0.0f)) return 0;
    if (q >= 1023.0f) return 1023;
    return (u32)q;
}

// Widens [lo, hi] to take in [vlo, vhi]. A NaN on either side makes the axis NaN for good: a node
// box with a NaN axis is never pruned nor taken whole on it, so the points beside a body with a NaN
// coordinate stay reachable and that body is still tested (and refused) on its own.
static inline void range_widen(f32* lo, f32* hi, f32 vlo, f32 vhi) {
    if (vlo < *lo || vlo != vlo) *lo = vlo;
    if (vhi > *hi || vhi != vhi) *hi = vhi;
}

// Seeding from the first point rather than from extreme values lets a NaN there stick as well. An
// empty range gives a zero box.
static void points_bounds(const SpatialPoint* pts, u32 n, f32 lo[3], f32 hi[3]) {
    for (u32 a = 0; a < 3; a++) lo[a] = hi[a] = n ? pts[0].position[a] : 0.0f;
    for (u32 i = 1; i < n; i++) {
        for (u32 a = 0; a < 3; a++) range_widen(&lo[a], &hi[a], pts[i].position[a], pts[i].position[a]);
    }
}

// First place in codes[lo, hi) whose code >> shift is at least key.
static u32 codes_lower_bound(const u32* codes, u32 lo, u32 hi, u32 shift, u32 key) {
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if ((codes[mid] >> shift) < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// State shared by the whole recursion over one cell; next_free moves forward as nodes are handed
// out.
struct TreeBuild {
    SpatialGrid* grid;
    const u32* codes;  // sorted, per point of the cell
    u32 start;         // the cell's first point
    u32 next_free;     // next free node
};

// Builds the node over sorted codes [lo, hi), which all share the leading bits in prefix, three
// per level. Children are built first and the node's box is then joined from theirs, so only
// leaves read positions.
static void tree_node_build(TreeBuild* b, u32 node_index, u32 lo, u32 hi, u32 depth, u32 prefix) {
    SpatialNode* node = &b->grid->nodes[node_index];
    node->first = b->start + lo;
    node->end = b->start + hi;
    // The depth test also protects the shift below: it is 27 at the root and 0 at depth 9, and
    // would go negative at depth 10.
    if (hi - lo < SPATIAL_LEAF_POINTS || depth == SPATIAL_MAX_DEPTH) {
        points_bounds(b->grid->points + b->start + lo, hi - lo, node->min, node->max);
        node->first_child = -1;
        node->child_count = 0;
        return;
    }
    u32 shift = 27 - 3 * depth;
    u32 bounds[9];
    // Splits the range by the next three bits. At depth 1 with prefix 5, the shift is 24 and the
    // keys are 40 to 47. The codes are sorted, so each child is a contiguous run and bounds[0]
    // equals lo.
    for (u32 r = 0; r < 8; r++) bounds[r] = codes_lower_bound(b->codes, lo, hi, shift, prefix * 8 + r);
    bounds[8] = hi;
    u32 children = 0;
    for (u32 r = 0; r < 8; r++) children += bounds[r + 1] > bounds[r];
    u32 first = b->next_free;
    // Reserves all siblings before recursing, so they lie side by side and first_child plus
    // child_count is enough to reach them. Empty octants get no node.
    b->next_free += children;
    node->first_child = (i32)first;
    node->child_count = children;
    u32 child = first;
    for (u32 r = 0; r < 8; r++) {
        if (bounds[r + 1] == bounds[r]) continue;
        tree_node_build(b, child++, bounds[r], bounds[r + 1], depth + 1, prefix * 8 + r);
    }
    node = &b->grid->nodes[node_index];
    for (u32 a = 0; a < 3; a++) {
        node->min[a] = b->grid->nodes[first].min[a];
        node->max[a] = b->grid->nodes[first].max[a];
    }
    for (u32 c = first + 1; c < first + children; c++) {
        for (u32 a = 0; a < 3; a++) {
            range_widen(&node->min[a], &node->max[a], b->grid->nodes[c].min[a], b->grid->nodes[c].max[a]);
        }
    }
}

// Sorts a cell's points by Morton code and builds its tree over them. It moves points only within
// the cell's own run, so other cells and the box query are unaffected, and lanes can build
// different cells at once.
static void cell_tree_build(SpatialGrid* grid, u32 cell) {
    u32 s = grid->cell_starts[cell], e = grid->cell_starts[cell + 1], n = e - s;
    SpatialPoint* pts = grid->points + s;
    f32 lo[3], hi[3], scale[3];
    points_bounds(pts, n, lo, hi);
    // A flat axis gets scale 0, which avoids a division by zero and puts all its points at
    // coordinate 0. An axis with NaN bounds fails the test and is treated alike.
    for (u32 a = 0; a < 3; a++) scale[a] = hi[a] - lo[a] > 0.0f ? 1024.0f / (hi[a] - lo[a]) : 0.0f;

    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    u32 ps = grid->payload_size;
    // One block holds four arrays of n: codes, order and a scratch copy of each for the sort.
    u32* codes = (u32*)arena_push(temp, sizeof(u32) * 4ull * n, 16, 0);
    u32* order = codes + n;
    u32* code_scratch = order + n;
    u32* order_scratch = code_scratch + n;
    SpatialPoint* copy = (SpatialPoint*)arena_push(temp, sizeof(SpatialPoint) * (u64)n, 16, 0);
    u8* payload_copy = ps ? (u8*)arena_push(temp, (u64)ps * n, 16, 0) : nullptr;
    for (u32 i = 0; i < n; i++) {
        const f32* p = pts[i].position;
        // Interleaves the axes with x in the lowest bit of each group of three and z in the
        // highest, so each group picks one of eight octants.
        codes[i] = morton_spread10(morton_axis(p[0], lo[0], scale[0])) |
                   morton_spread10(morton_axis(p[1], lo[1], scale[1])) << 1 |
                   morton_spread10(morton_axis(p[2], lo[2], scale[2])) << 2;
        order[i] = i;
    }
    RadixSortDesc desc = {0, 30, 0, 0};
    RadixSortResult sorted;
    radix_sort_auto_u32(&sorted, codes, order, code_scratch, order_scratch, n, &desc);
    // Sorted keys and values are read through the result, without assuming which of the two buffer
    // pairs holds them.
    const u32* sorted_codes = (const u32*)sorted.keys;
    // The reorder reads from copies, since writing in place would overwrite points not yet moved.
    memcpy(copy, pts, sizeof(SpatialPoint) * (u64)n);
    if (ps) memcpy(payload_copy, grid->payloads + (u64)s * ps, (u64)ps * n);
    for (u32 i = 0; i < n; i++) {
        pts[i] = copy[sorted.values[i]];
        pts[i].index = s + i;
        if (ps) memcpy(grid->payloads + (u64)(s + i) * ps, payload_copy + (u64)sorted.values[i] * ps, ps);
    }
    // The root sits at a place derived from the cell's first point, so different refined cells
    // start at different nodes and need no shared allocator. Queries compute the same place; the
    // slot in cell_tree is not the root's index. Children follow from the next node on.
    TreeBuild b = {grid, sorted_codes, s, SPATIAL_GRID_NODES_PER_POINT * s + 1};
    tree_node_build(&b, SPATIAL_GRID_NODES_PER_POINT * s, 0, n, 0, 0);
    temp_scope_end(scope);
}

// Splits the list of refined cells, not all cells, between lanes. It needs every lane's scatter
// finished, as the points of one cell can come from several lanes.
void spatial_grid_refine(SpatialGrid* grid, u32 lane, u32 lanes) {
    if (!grid->refine_threshold) return;
    u64 r = range_split(lane, lanes, grid->refined_count);
    for (u32 i = range_begin(r); i < range_end(r); i++) cell_tree_build(grid, grid->refined[i]);
}

// The whole rebuild on the calling thread, as a single lane. It also shows the order that a
// multi-lane caller must keep.
void spatial_grid_update(SpatialGrid* grid, const SpatialInput* spans, u32 span_count) {
    spatial_grid_set_inputs(grid, spans, span_count);
    spatial_grid_count(grid, 0, 1);
    spatial_grid_prefix(grid, 0, 1);
    spatial_grid_starts(grid, 0, 1);
    spatial_grid_scatter(grid, 0, 1);
    spatial_grid_refine(grid, 0, 1);
}

// ---- Queries ----

static inline f32 dist2_point(const f32 a[3], const f32 b[3]) {
    f32 dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// Squared distance from c to the nearest point of the box (0 inside).
static inline f32 dist2_box(const f32 c[3], const f32 lo[3], const f32 hi[3]) {
    f32 d = 0.0f;
    for (u32 a = 0; a < 3; a++) {
        // A NaN box side fails both comparisons and adds 0, so that axis never prunes the box.
        f32 t = c[a] < lo[a] ? lo[a] - c[a] : c[a] > hi[a] ? c[a] - hi[a] : 0.0f;
        d += t * t;
    }
    return d;
}

// Squared distance from c to the box's farthest corner.
static inline f32 dist2_box_far(const f32 c[3], const f32 lo[3], const f32 hi[3]) {
    f32 d = 0.0f;
    for (u32 a = 0; a < 3; a++) {
        f32 l = c[a] - lo[a], h = hi[a] - c[a];
        // With lo 0, hi 10 and c 3, the distances are 3 and 7 and the far side, 7, counts. NaN
        // sides make the sum NaN, which fails the "wholly inside" test in sphere_node.
        f32 t = l > h ? l : h;
        d += t * t;
    }
    return d;
}

// Per axis, the cell range covering [lo, hi].
static void grid_cell_range(const SpatialGrid* g, const f32 lo[3], const f32 hi[3], u32 from[3], u32 to[3]) {
    grid_coords(g, lo, from);
    grid_coords(g, hi, to);
}

// Points [first, end) that lie in the box, tested on every axis without early outs.
static inline void box_run_tested(const SpatialGrid* g, u32 first, u32 end, const f32 lo[3], const f32 hi[3],
                                  SpatialGridFn* fn, void* user) {
    for (u32 i = first; i < end; i++) {
        const f32* p = g->points[i].position;
        bool in =
            (p[0] >= lo[0]) & (p[0] <= hi[0]) & (p[1] >= lo[1]) & (p[1] <= hi[1]) & (p[2] >= lo[2]) & (p[2] <= hi[2]);
        if (in) fn(&g->points[i], user);
    }
}

void spatial_grid_query_box(const SpatialGrid* grid, const f32 min[3], const f32 max[3], SpatialGridFn* fn,
                            void* user) {
    u32 from[3], to[3];
    grid_cell_range(grid, min, max, from, to);
    // A box inverted on z would make the unsigned to[2] - from[2] below wrap. Inverted x or y
    // needs no check, since those loops simply do not run.
    if (from[2] > to[2]) return;
    // A point's cell never decreases as it moves up an axis and NaN lands in cell 0, so a cell
    // strictly between the cells of min and max on every axis holds only points inside the box:
    // only the border cells test positions. A NaN bound has no inside, so then every cell tests.
    bool bounds = true;
    for (u32 a = 0; a < 3; a++) bounds &= min[a] == min[a] && max[a] == max[a];
    // Cells along z are consecutive, so each (x, y) row of the range is one run of points.
    for (u32 x = from[0]; x <= to[0]; x++) {
        for (u32 y = from[1]; y <= to[1]; y++) {
            u32 first = spatial_grid_cell_index(grid, x, y, from[2]);
            u32 last = first + (to[2] - from[2]);
            const u32* starts = grid->cell_starts;
            bool inner_row = bounds && x != from[0] && x != to[0] && y != from[1] && y != to[1];
            // Fewer than three cells in the row leaves none strictly between its ends, so the
            // whole run is tested. For z cells 2 to 5, cells 2 and 5 are tested and 3 and 4 are
            // passed on whole.
            if (!inner_row || last - first < 2) {
                box_run_tested(grid, starts[first], starts[last + 1], min, max, fn, user);
                continue;
            }
            box_run_tested(grid, starts[first], starts[first + 1], min, max, fn, user);
            for (u32 i = starts[first + 1]; i < starts[last]; i++) fn(&grid->points[i], user);
            box_run_tested(grid, starts[last], starts[last + 1], min, max, fn, user);
        }
    }
}

// Reports the points of a subtree within the radius. Every node, not just a leaf, knows its run of
// points, so a box wholly inside the sphere is reported without descending.
static void sphere_node(const SpatialGrid* g, u32 node_index, const f32 c[3], f32 r2, SpatialGridFn* fn, void* user) {
    const SpatialNode* node = &g->nodes[node_index];
    // Strictly greater, because a point exactly on the radius counts as inside.
    if (dist2_box(c, node->min, node->max) > r2) return;
    if (dist2_box_far(c, node->min, node->max) <= r2) {
        for (u32 i = node->first; i < node->end; i++) fn(&g->points[i], user);
        return;
    }
    if (node->first_child < 0) {
        for (u32 i = node->first; i < node->end; i++) {
            if (dist2_point(g->points[i].position, c) <= r2) fn(&g->points[i], user);
        }
        return;
    }
    for (u32 k = 0; k < node->child_count; k++) sphere_node(g, (u32)node->first_child + k, c, r2, fn, user);
}

void spatial_grid_query_sphere(const SpatialGrid* grid, const f32 centre[3], f32 radius, SpatialGridFn* fn,
                               void* user) {
    // No distance is at most a negative (or NaN) radius; squared, it would pass as its magnitude.
    if (!(radius >= 0.0f)) return;
    f32 lo[3], hi[3];
    for (u32 a = 0; a < 3; a++) {
        lo[a] = centre[a] - radius;
        hi[a] = centre[a] + radius;
    }
    f32 r2 = radius * radius;
    u32 from[3], to[3];
    grid_cell_range(grid, lo, hi, from, to);
    for (u32 x = from[0]; x <= to[0]; x++) {
        for (u32 y = from[1]; y <= to[1]; y++) {
            for (u32 z = from[2]; z <= to[2]; z++) {
                u32 c = spatial_grid_cell_index(grid, x, y, z);
                u32 s = grid->cell_starts[c], e = grid->cell_starts[c + 1];
                if (s == e) continue;
                // The run may be crowded but without a tree when refining is off or the cell is at
                // or below the threshold; it is then scanned directly.
                if (grid->cell_tree && grid->cell_tree[c] >= 0) {
                    sphere_node(grid, SPATIAL_GRID_NODES_PER_POINT * s, centre, r2, fn, user);
                    continue;
                }
                for (u32 i = s; i < e; i++) {
                    if (dist2_point(grid->points[i].position, centre) <= r2) fn(&grid->points[i], user);
                }
            }
        }
    }
}

// A max-heap of at most k (squared distance, point) pairs: appended until full, then heapified;
// once full a point strictly nearer than the top replaces it. Among equal distances the one met
// later ranks higher, so the top is always the latest of the farthest and on a tie for the last
// place the earlier stays.
struct NearestHeap {
    f32* dist;
    // Index into the grid's points, valid until the next rebuild moves them.
    u32* point;
    u32* met;  // the order in which each entry's point was offered
    u32 count;
    u32 k;
    u32 offered;
    // Squared search radius, inclusive; it is the limit until the heap is full.
    f32 r2;
};

static inline bool heap_above(const NearestHeap* h, u32 a, u32 b) {
    return h->dist[a] > h->dist[b] || (h->dist[a] == h->dist[b] && h->met[a] > h->met[b]);
}

// Squared distance beyond which nothing can enter: the radius while there is room, then the
// farthest point kept. Callers prune whole boxes with it, so it tightens as better points arrive.
static inline f32 heap_limit(const NearestHeap* h) {
    return h->count < h->k ? h->r2 : h->dist[0];
}

// Moves the entry at i down until neither child ranks above it. The three arrays are swapped
// together, as one entry is spread over all of them.
static void heap_sift_down(NearestHeap* h, u32 i) {
    for (;;) {
        u32 l = 2 * i + 1, r = l + 1, big = i;
        if (l < h->count && heap_above(h, l, big)) big = l;
        if (r < h->count && heap_above(h, r, big)) big = r;
        if (big == i) return;
        f32 d = h->dist[i];
        h->dist[i] = h->dist[big];
        h->dist[big] = d;
        u32 p = h->point[i];
        h->point[i] = h->point[big];
        h->point[big] = p;
        u32 m = h->met[i];
        h->met[i] = h->met[big];
        h->met[big] = m;
        i = big;
    }
}

static void heap_offer(NearestHeap* h, f32 d2, u32 point) {
    u32 met = h->offered++;
    if (h->count < h->k) {
        // The negated test refuses NaN distances as well as those past the radius. Once the heap
        // is full, the strict comparison below refuses NaN too.
        if (!(d2 <= h->r2)) return;
        h->dist[h->count] = d2;
        h->met[h->count] = met;
        h->point[h->count++] = point;
        // Order is not needed while appending, so the heap is built once, at the k-th entry, from
        // the last parent up to the root. For k 5 that sifts entries 1 and 0.
        if (h->count == h->k) {
            for (u32 i = h->k / 2; i-- > 0;) heap_sift_down(h, i);
        }
        return;
    }
    if (d2 < h->dist[0]) {
        h->dist[0] = d2;
        h->point[0] = point;
        h->met[0] = met;
        heap_sift_down(h, 0);
    }
}

static void nearest_node(const SpatialGrid* g, u32 node_index, const f32 c[3], NearestHeap* h) {
    const SpatialNode* node = &g->nodes[node_index];
    if (dist2_box(c, node->min, node->max) > heap_limit(h)) return;
    if (node->first_child < 0) {
        for (u32 i = node->first; i < node->end; i++) heap_offer(h, dist2_point(g->points[i].position, c), i);
        return;
    }
    // Children nearest first (stable among equals), so the limit tightens early.
    u32 order[8];
    f32 dist[8];
    u32 n = node->child_count;
    for (u32 k = 0; k < n; k++) {
        u32 child = (u32)node->first_child + k;
        f32 d = dist2_box(c, g->nodes[child].min, g->nodes[child].max);
        u32 j = k;
        while (j > 0 && dist[j - 1] > d) {
            dist[j] = dist[j - 1];
            order[j] = order[j - 1];
            j--;
        }
        dist[j] = d;
        order[j] = child;
    }
    // Each call checks the limit again on entry, so children sorted late are often dropped after
    // the earlier ones have filled the heap.
    for (u32 k = 0; k < n; k++) nearest_node(g, order[k], c, h);
}

static void nearest_cell(const SpatialGrid* g, u32 x, u32 y, u32 z, const f32 c[3], NearestHeap* h) {
    u32 cell = spatial_grid_cell_index(g, x, y, z);
    u32 s = g->cell_starts[cell], e = g->cell_starts[cell + 1];
    if (s == e) return;
    f32 lo[3], hi[3];
    spatial_grid_cell_bounds(g, x, y, z, lo, hi);
    // Tests the cell box before touching any point; the widened border faces keep this valid for
    // points outside the grid.
    if (dist2_box(c, lo, hi) > heap_limit(h)) return;
    if (g->cell_tree && g->cell_tree[cell] >= 0) {
        nearest_node(g, SPATIAL_GRID_NODES_PER_POINT * s, c, h);
        return;
    }
    for (u32 i = s; i < e; i++) heap_offer(h, dist2_point(g->points[i].position, c), i);
}

static inline u32 ring_distance(u32 a, u32 b) {
    return a > b ? a - b : b - a;
}

// Searches cells in growing rings around the centre's cell and returns how many points were found,
// at most k. The callback gets them in heap order, not sorted by distance.
u32 spatial_grid_query_nearest(const SpatialGrid* grid, const f32 centre[3], f32 radius, u32 k, SpatialGridFn* fn,
                               void* user) {
    if (k == 0 || grid->point_count == 0 || !(radius >= 0.0f)) return 0;
    // The heap never holds more than the grid's points; its scratch is sized by k.
    if (k > grid->point_count) k = grid->point_count;
    f32 lo[3], hi[3];
    for (u32 a = 0; a < 3; a++) {
        lo[a] = centre[a] - radius;
        hi[a] = centre[a] + radius;
    }
    u32 from[3], to[3], cc[3];
    grid_cell_range(grid, lo, hi, from, to);
    grid_coords(grid, centre, cc);
    u32 rings = 0;
    const u32 n[3] = {grid->nx, grid->ny, grid->nz};
    f32 edge = __builtin_inff();  // while no axis has more than one cell
    for (u32 a = 0; a < 3; a++) {
        // The radius is not negative, so the centre's cell lies within [from, to] on each axis and
        // these unsigned differences cannot wrap. The largest is the last ring that touches the
        // range.
        u32 m = cc[a] - from[a] > to[a] - cc[a] ? cc[a] - from[a] : to[a] - cc[a];
        if (m > rings) rings = m;
        // Takes the shortest cell edge, so the reach below holds on every axis. An axis with one
        // cell is skipped because no ring ever steps along it.
        if (n[a] > 1 && grid->extent[a] / (f32)n[a] < edge) edge = grid->extent[a] / (f32)n[a];
    }

    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    NearestHeap h = {};
    h.dist = (f32*)arena_push(temp, sizeof(f32) * (u64)k, 16, 0);
    h.point = (u32*)arena_push(temp, sizeof(u32) * (u64)k, 16, 0);
    h.met = (u32*)arena_push(temp, sizeof(u32) * (u64)k, 16, 0);
    h.k = k;
    h.r2 = radius * radius;
    for (u32 ring = 0; ring <= rings; ring++) {
        // A cell in this ring is ring - 1 whole cells away from the centre's cell on some axis.
        // With edge 2 and ring 3, the reach is 4, so a full heap whose farthest squared distance
        // is below 16 ends the search. Rings 0 and 1 give no positive reach.
        if (ring >= 2 && h.count == h.k) {
            f32 reach = (f32)(ring - 1) * edge;
            if (h.dist[0] < reach * reach) break;
        }
        for (u32 x = from[0]; x <= to[0]; x++) {
            u32 dx = ring_distance(x, cc[0]);
            if (dx > ring) continue;
            for (u32 y = from[1]; y <= to[1]; y++) {
                u32 dy = ring_distance(y, cc[1]);
                if (dy > ring) continue;
                // When x or y is already at ring distance, every z within the ring belongs to it.
                // Ring 0 also lands here and visits just the centre's cell.
                if (dx == ring || dy == ring) {
                    for (u32 z = from[2]; z <= to[2]; z++) {
                        if (ring_distance(z, cc[2]) <= ring) nearest_cell(grid, x, y, z, centre, &h);
                    }
                    continue;
                }
                // Inside the ring on x and y: only the two z faces belong to it.
                if (cc[2] >= from[2] + ring) nearest_cell(grid, x, y, cc[2] - ring, centre, &h);
                if (ring > 0 && cc[2] + ring <= to[2]) nearest_cell(grid, x, y, cc[2] + ring, centre, &h);
            }
        }
    }
    // Runs before the scope ends because the heap's arrays live in the temporary arena.
    for (u32 i = 0; i < h.count; i++) fn(&grid->points[h.point[i]], user);
    u32 found = h.count;
    temp_scope_end(scope);
    return found;
}
