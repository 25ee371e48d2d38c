// physics_terrain.h: the cooked height-field terrain as the physics code reads it: the node pyramid
// record, building a collider over caller heights, its validity and load checks, the triangle
// numbering and geometry, the cell range of a box, rays (plain and slope-limited), the triangle
// bound and the triangle enumeration under a box, the swept-box walk (physics_terrain_walk.cpp),
// triangle batches against boxes, active edges and cast normals, and the shape cast, overlap and
// closest point (physics_terrain_query.cpp). Read once per level build through physics_level.h.
// Callers: terrain shapes of the world, query batches and world queries, vehicle wheel rays, convex
// contacts against terrain, tools that make terrains (the build).
// Threads: reentrant; terrains are read-only once built; scratch comes from the calling thread's
// temporary arena.
// Never: owns the height samples (the collider borrows them); reads arrays from outside before
// physics_terrain_arrays_check accepted them. Float-to-integer conversions clamp in float first,
// so a NaN or a huge box cannot reach an out-of-range conversion.

namespace QV_LEVEL_NS {

// One node of the pyramid, the same at all four levels (heights in height units). A patch's
// children are cells: split_mask picks each cell's diagonal, child_mask and second_mask mark its
// two triangles. Above the patches only child_mask is used: the child holds a triangle.
struct TerrainNode {
    i16 min_height;
    i16 max_height;
    i16 child_x;  // node x * 8
    i16 child_z;  // node z * 8
    u64 split_mask;
    u64 child_mask;
    u64 second_mask;
    i16 child_min[64];
    i16 child_max[64];
};
static_assert(sizeof(TerrainNode) == 288 && offsetof(TerrainNode, split_mask) == 8 &&
                  offsetof(TerrainNode, child_min) == 32 && offsetof(TerrainNode, child_max) == 160,
              "TerrainNode layout");

// A walk over the cells under a box (physics_terrain_iter_init), row by row, left to right, only
// cells with a triangle whose height range meets the box's.
struct TerrainCellIter {
    const TerrainCollider* terrain;
    i32 x0, x1;  // first and last cell column
    i32 z1;      // last cell row
    i32 patch_x0, patch_x1;
    i32 next_z;        // next cell row to open
    i32 z;             // current cell row
    i32 patch_z;       // patch row whose flags are loaded, -1 before the first
    i32 next_patch_x;  // next patch column of the current row
    i16 h_min, h_max;  // height range in height units
    u32 cells;         // cells of the current patch still to emit, bit per column from cell_x
    u32 tri0_bits, tri1_bits;
    i32 cell_x;
    u8* patch_open;  // per patch column from patch_x0: the patch may hold a triangle in the range
};

// Up to eight triangles as columns; slots at and past `count` repeat the last one, id included.
struct TerrainTriangleBatch {
    f32 ax[8], ay[8], az[8], bx[8], by[8], bz[8], cx[8], cy[8], cz[8];
    u32 tri[8];
    u32 count;
};
static_assert(sizeof(TerrainTriangleBatch) == 324 && offsetof(TerrainTriangleBatch, count) == 320,
              "TerrainTriangleBatch layout");

typedef i32 PhysicsTerrainVisitor(u32 triangle, const v3* a, const v3* b, const v3* c, void* user);

// One node or cell a swept box reaches: its entry fraction, level (0 for cells), and for cells the
// triangle bits (bit 0 half 0, bit 1 half 1).
struct TerrainCellHit {
    f32 fraction;
    u16 level;
    u16 tris;
    i32 col;
    i32 row;
};

// A box swept along a translation; an axis is parallel (inverse 0) when |translation| < 1e-12.
struct TerrainSweep {
    v3 origin;
    v3 translation;
    v3 half_extents;
    v3 inverse;
    u32 parallel[3];
};

// Receives each cell the swept box enters, in entry order, and returns the new current fraction.
typedef f32 PhysicsTerrainCellVisitor(void* user, i32 row, i32 col, u32 tris, f32 fraction);

// A terrain cast in progress: the query shape in the terrain's frame and the best hit so far.
struct TerrainCastState {
    const TerrainCollider* terrain;
    PhysicsGjkShape shape;
    v3 translation;
    i32 sphere;  // the shape is a sphere: the sphere sweep in place of GJK
    i32 found;
    u32 triangle;
    v3 point, normal;
};

// ---- Building and checks ----

// A kind-4 collider over (rows + 1) x (cols + 1) samples; bitsets (bit col + row x cols, 64-bit
// words) choose split diagonals and present halves (none: no split, every half present). The
// four levels come zeroed from the arena. Null with an ERROR line in "physics" for sizes or
// scales physics_terrain_valid would refuse.
Collider* physics_terrain_build(Collider* out, const i16* heights, i32 rows, i32 cols, v3 scale, const u64* split,
                                const u64* half0, const u64* half1, Arena* arena);
// 1 when rows and cols lie in 1..32767 with a product below 2^31, every array is present and the
// scale is positive, with the grid's extents (and 32768 height units) finite.
i32 physics_terrain_valid(const TerrainCollider* terrain);
// 1 when a terrain from outside may be read: valid, level counts as the grid gives them, every
// array exactly as long as its counts (byte lengths in 64 bits), node origins matching their
// places and no mask bit past the grid; else 0 with *error saying why.
i32 physics_terrain_arrays_check(const TerrainCollider* terrain, u64 heights_bytes, u64 patches_bytes, u64 tiles_bytes,
                                 u64 quarters_bytes, u64 sections_bytes, const char** error);
aabb physics_terrain_bounds(const TerrainCollider* terrain);

// ---- Triangles ----

// 2 (row x cols + col) + half, in 32 bits (signed would overflow past 2^30 cells).
u32 physics_terrain_triangle_index(const TerrainCollider* terrain, i32 row, i32 col, u32 half);
u32 physics_terrain_diagonal_bit(const TerrainCollider* terrain, i32 row, i32 col);
// Present bit of a triangle; 0 outside the grid.
u32 physics_terrain_has_triangle(const TerrainCollider* terrain, i32 row, i32 col, u32 half);
// Row = (id / 2) / cols, column = (id / 2) mod cols, half = id mod 2.
void physics_terrain_triangle_cell(const TerrainCollider* terrain, u32 index, i32* row, i32* col, u32* half);
v3 physics_terrain_grid_point(const TerrainCollider* terrain, i32 row, i32 col);
void physics_terrain_triangle(const TerrainCollider* terrain, u32 index, v3* a, v3* b, v3* c);
void physics_terrain_triangle_indices(const TerrainCollider* terrain, u32 index, u32 out[3]);

// The triangle across edge `edge` (corner edge to corner edge + 1) of triangle (row, col, half)
// whose cell has diagonal bit `diagonal`: 1 with its far corner and unit normal, 0 at the border
// or a hole.
i32 physics_terrain_neighbor(const TerrainCollider* terrain, i32 row, i32 col, u32 half, u32 diagonal, u32 edge,
                             v3* far_corner, v3* normal);
// Bend flags of one triangle for contacts: bit e when the neighbour across edge e rises in front or
// the two are nearly flat, bit 4 + e when it falls behind or they are nearly flat; none at borders.
u32 physics_terrain_edge_flags(const TerrainCollider* terrain, u32 index);

// ---- Walks and queries ----

// floor(value) clamped into [lo, hi] in float (NaN gives lo), so that a NaN or a huge value
// converts in range.
i32 physics_terrain_floor_in(f32 value, i32 lo, i32 hi);
// Cells [col0, col1] x [row0, row1] and height units [h_min, h_max] under a box; 0 when it misses.
i32 physics_terrain_cell_range(const TerrainCollider* terrain, const aabb* box, i32* col0, i32* col1, i32* row0,
                               i32* row1, i32* h_min, i32* h_max);
// 0 when the box misses the grid; the patch flags come from `allocator`.
i32 physics_terrain_iter_init(TerrainCellIter* iter, const TerrainCollider* terrain, const aabb* box,
                              Allocator* allocator);
// The next cell and its triangle bits (bit 0 half 0, bit 1 half 1); 0 once the walk is over.
i32 physics_terrain_iter_next_cell(TerrainCellIter* iter, i32* row, i32* col, u32* bits);
// Whole cells until 7 or 8 slots are filled; the number written, 0 once the walk is over.
u32 physics_terrain_iter_next(TerrainCellIter* iter, TerrainTriangleBatch* batch);
// The ray walk: patches, then cells, in the order the ray crosses them; with `filter` only
// triangles whose unit normal n has facing . n > min_cos. Non-finite input gives no hit.
i32 physics_terrain_ray_walk(const TerrainCollider* terrain, const v3* origin, const v3* translation, f32 fraction,
                             u32 filter, const v3* facing, f32 min_cos, PhysicsHit* out);
i32 physics_ray_terrain(const TerrainCollider* terrain, const v3* origin, const v3* delta, f32 max_fraction,
                        PhysicsHit* out);
// Only triangles whose unit normal n satisfies up . n > min_cos; logs nothing (an invalid terrain
// gives no hit). Both rays give no hit for non-finite input.
i32 physics_ray_terrain_sloped(const TerrainCollider* terrain, const v3* origin, const v3* delta, f32 max_fraction,
                               const v3* up, f32 min_cos, PhysicsHit* out);
i32 physics_terrain_triangle_bound(const TerrainCollider* terrain, const aabb* box);
// Every present triangle of the cells under the box whose height range the box meets, row by row,
// half 0 before half 1; a visitor returning 0 ends the walk.
void physics_terrain_triangles(const TerrainCollider* terrain, const aabb* box, PhysicsTerrainVisitor* visitor,
                               void* user);

// ---- Swept boxes ----

TerrainSweep* physics_terrain_sweep_setup(TerrainSweep* out, v3 origin, v3 translation, v3 half_extents);
// Level 1 (patches) to 4 (sections; any other value counts as 4) with its node rows and per row.
const TerrainNode* physics_terrain_level(const TerrainCollider* terrain, i32 level, i32* rows, i32* per_row);
// Inserts in ascending fraction order, after equal entries.
void physics_cell_list_insert(TerrainCellHit* list, u32* count, TerrainCellHit entry);
// A parallel axis: the whole line when low <= origin <= high (1), else 0; otherwise the two
// crossings sorted and 1.
i32 physics_slab_clip(f32 origin, f32 inverse, u32 parallel, f32 low, f32 high, f32* entry, f32* exit);
// The children at `level` of node `parent` (of level + 1) that the box enters before `fraction`,
// sorted by entry (ties in row, then column order) into `out` (64 entries); scratch is 32 floats.
u32 physics_terrain_sweep(const TerrainCollider* terrain, const TerrainSweep* sweep, f32 fraction,
                          const TerrainCellHit* parent, i32 level, f32* scratch, TerrainCellHit* out);
// Best-first walk of the cells the box enters before the fraction, which the visitor lowers;
// returns the final fraction. Scratch from the calling thread's temporary arena.
f32 physics_terrain_sweep_walk(const TerrainCollider* terrain, v3 origin, v3 translation, v3 half_extents, f32 fraction,
                               PhysicsTerrainCellVisitor* visit, void* user);

// ---- Batches, gathers and casts ----

// Triangle `lane` of a batch: nine floats (corner 0 x, y, z, corner 1, corner 2), coordinate k at
// k x 8 + lane.
void physics_terrain_batch_put(TerrainTriangleBatch* batch, u32 lane, const f32 coords[9]);
void physics_terrain_batch_get(const TerrainTriangleBatch* batch, u32 lane, v3 out[3]);
// Bit t set when triangle t (below the batch's count) overlaps or touches the box at `centre`
// whose axes in the terrain's frame are `rows`.
u32 physics_tri_batch_overlap_box(const TerrainTriangleBatch* batch, v3 centre, const v3 rows[3], v3 half_extents);
// Up to `capacity` triangles overlapping the local box: ids, and three corners each when
// `vertices` is given. Returns how many were written.
u32 physics_terrain_triangles_in_box(const TerrainCollider* terrain, const aabb* box, u32* indices, v3* vertices,
                                     u32 capacity);
// Bits 0-2: the edges of the triangle a cast keeps its own normal on (border, folded back, or a
// convex bend of more than about 5 degrees). `normal` is the unit face normal, `point` on the plane.
u32 physics_terrain_edges_active(const TerrainCollider* terrain, i32 row, i32 col, u32 half, u32 diagonal, v3 normal,
                                 v3 point);
// The normal a cast reports for a hit at `point` on triangle `index`: the face normal unless the
// hit lies on an active edge or vertex, where the cast's own normal stands.
v3* physics_terrain_hit_normal(v3* out, const TerrainCollider* terrain, u32 index, v3 point, v3 given);
// Casts against the triangles of one cell picked by `mask` (bit 0 half 0, bit 1 half 1), half 0
// first; a strictly nearer hit is recorded in the state. Returns the new fraction.
f32 physics_terrain_cell_cast(TerrainCastState* cast, i32 row, i32 col, u32 mask, f32 fraction);

// ---- Shape queries (terrain frame; 1 for a hit, an overlap or a point found) ----
// The cast refuses, with one ERROR line, a placement, translation, radius or max_fraction that is
// not finite or lies out of the queries' range (as the convex and mesh casts do).

i32 physics_cast_terrain(const TerrainCollider* terrain, const Collider* shape, const v3* position,
                         const quat* rotation, const v3* translation, f32 max_fraction, PhysicsHit* out);
i32 physics_overlap_terrain(const TerrainCollider* terrain, const Collider* shape, const v3* position,
                            const quat* rotation);
i32 physics_closest_point_terrain(const TerrainCollider* terrain, const v3* point, f32 max_distance,
                                  PhysicsClosestPoint* out);

}  // namespace QV_LEVEL_NS
