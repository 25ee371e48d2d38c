// physics_terrain.h: the cooked height-field terrain as the physics code reads it: the node pyramid
// record, building a collider over caller heights, its validity and load checks, the triangle
// numbering and geometry, the cell range of a box, rays (plain and slope-limited), the triangle
// bound and the triangle enumeration under a box. Read once per level build through
// physics_level.h.
// Callers: terrain shapes of the world, query batches and world queries, vehicle wheel rays, tools
// that make terrains (the build).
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

// ---- Building and checks ----

// A kind-4 collider over (rows + 1) x (cols + 1) samples; bitsets (bit col + row x cols, 64-bit
// words) choose split diagonals and present halves (none: no split, every half present). The
// four levels come zeroed from the arena. Null with an ERROR line in "physics" for sizes or
// scales physics_terrain_valid would refuse.
Collider* physics_terrain_build(Collider* out, const i16* heights, i32 rows, i32 cols, v3 scale, const u64* split,
                                const u64* half0, const u64* half1, Arena* arena);
// 1 when rows and cols lie in 1..32767 with a product below 2^31, every array is present and the
// scale is positive.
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

}  // namespace QV_LEVEL_NS
