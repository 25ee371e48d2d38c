// physics_terrain.cpp: terrain building, checks, triangle geometry, cell ranges, rays and the
// triangle walk under a box.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// The largest finite float, in two roles: the limit that physics_terrain_valid holds the grid's
// extents to, and the fraction that stands for no crossing or no hit. Finite fractions compare at
// or below it, so plain minimums and less-than tests need no special case.
static constexpr f32 TERRAIN_FAR = 3.4028235e38f;
// Corners of the two triangles of a cell, two bits each (bit 0 one column on, bit 1 one row on),
// corner j of code half + 2 x diagonal at bit 6 code + 2 j.
static constexpr u32 TERRAIN_CORNERS = 0x9D8C4Eu;

// The file and line passed on are those of this helper, so each message text begins with the name
// of the function that logs it.
static void terrain_log(const char* text) {
    const FmtArgs none = {nullptr, 0};
    os_log(OS_LOG_ERROR, "physics", text, &none, __FILE__, __LINE__);
}

// Groups of eight needed to hold n items, the last one perhaps partly filled: 8 gives 1, 9 gives
// 2.
static i32 terrain_ceil8(i32 n) {
    return (n + 7) / 8;
}

static const TerrainNode* terrain_patches(const TerrainCollider* t) {
    return (const TerrainNode*)t->patches;
}

// ---- Building and checks ----

i32 physics_terrain_valid(const TerrainCollider* t) {
    // The far corner and the extreme heights must stay finite: an infinite scale (or one whose
    // product with the grid overflows) makes corners NaN and the terrain's box unusable.
    return t && t->rows >= 1 && t->cols >= 1 && t->rows <= 32767 && t->cols <= 32767 &&
           (i64)t->rows * (i64)t->cols < (1ll << 31) && t->heights && t->patches && t->tiles && t->quarters &&
           t->sections && t->scale.x > 0.0f && t->scale.y > 0.0f && t->scale.z > 0.0f &&
           (f32)t->cols * t->scale.x <= TERRAIN_FAR && 32768.0f * t->scale.y <= TERRAIN_FAR &&
           (f32)t->rows * t->scale.z <= TERRAIN_FAR;
}

// Bit `index` of an array of 64-bit words, lowest bit first: index 70 reads bit 6 of word 1.
static u32 terrain_bit(const u64* bits, u64 index) {
    return (u32)((bits[index >> 6] >> (index & 63)) & 1);
}

// An empty height range (widened by each child) and the node's origin; masks stay as zeroed.
static TerrainNode* terrain_node_start(TerrainNode* n, i32 x, i32 z) {
    // The range starts inverted, so the first child visited sets both ends without a special case.
    n->min_height = 32767;
    n->max_height = -32768;
    // The origin fits 16 bits because the grid has at most 32767 cells a side: that is 4096
    // patches, and the last one starts at 4095 x 8 = 32760.
    n->child_x = (i16)(x * 8);
    n->child_z = (i16)(z * 8);
    return n;
}

// Fills one patch per 8 x 8 cells with each cell's height range, its diagonal bit and which of its
// two triangles exist. It reads the grid size, patch counts and heights from `t`, so those fields
// must be set first.
static void terrain_level0_build(TerrainCollider* t, TerrainNode* nodes, const u64* split, const u64* half0,
                                 const u64* half1) {
    const i16* h = t->heights;
    // A row has one more sample than it has cells, so heights step by cols + 1 while the bit
    // arrays step by cols.
    i64 stride = (i64)t->cols + 1;
    for (i32 pz = 0; pz < t->patch_rows; pz++)
        for (i32 px = 0; px < t->patches_per_row; px++) {
            TerrainNode* n = terrain_node_start(&nodes[pz * t->patches_per_row + px], px, pz);
            for (i32 dz = 0; dz < 8; dz++)
                for (i32 dx = 0; dx < 8; dx++) {
                    i32 col = px * 8 + dx, row = pz * 8 + dz, k = dz * 8 + dx;
                    // The last patch of a row or column can hang over the grid. Its outside cells
                    // keep zero mask bits, which physics_terrain_arrays_check insists on.
                    if (col >= t->cols || row >= t->rows) continue;
                    i64 at = (i64)row * stride + col;
                    i16 c[4] = {h[at], h[at + 1], h[at + stride], h[at + stride + 1]};
                    i16 lo = c[0], hi = c[0];
                    for (u32 i = 1; i < 4; i++) {
                        lo = c[i] < lo ? c[i] : lo;
                        hi = c[i] > hi ? c[i] : hi;
                    }
                    n->child_min[k] = lo;
                    n->child_max[k] = hi;
                    // A cell widens the range even when both its triangles are missing, so a
                    // patch's range can be looser than its surface but not tighter.
                    n->min_height = lo < n->min_height ? lo : n->min_height;
                    n->max_height = hi > n->max_height ? hi : n->max_height;
                    // Two numberings meet here: `cell` counts over the whole grid, for the
                    // caller's bit arrays, and `k` inside the patch, for the masks. With 20
                    // columns, row 9 column 10 is cell 190 and, in patch (1, 1), bit 1 x 8 + 2 =
                    // 10.
                    u64 cell = (u64)col + (u64)row * (u64)t->cols, bit = 1ull << k;
                    if (split && terrain_bit(split, cell)) n->split_mask |= bit;
                    // A null half array means that every cell has that triangle, while a null
                    // split array means that no cell has its diagonal bit set.
                    if (!half0 || terrain_bit(half0, cell)) n->child_mask |= bit;
                    if (!half1 || terrain_bit(half1, cell)) n->second_mask |= bit;
                }
        }
}

// Builds one level from the finished level below it, 8 x 8 children to a node, copying each
// child's height range and joining them into the node's own.
static void terrain_level_build(TerrainNode* parent, i32 per_row, i32 rows, const TerrainNode* child, i32 child_per_row,
                                i32 child_rows) {
    for (i32 z = 0; z < rows; z++)
        for (i32 x = 0; x < per_row; x++) {
            TerrainNode* n = terrain_node_start(&parent[z * per_row + x], x, z);
            for (i32 dz = 0; dz < 8; dz++)
                for (i32 dx = 0; dx < 8; dx++) {
                    i32 cx = x * 8 + dx, cz = z * 8 + dz, k = dz * 8 + dx;
                    if (cx >= child_per_row || cz >= child_rows) continue;
                    const TerrainNode* c = &child[cz * child_per_row + cx];
                    n->child_min[k] = c->min_height;
                    n->child_max[k] = c->max_height;
                    n->min_height = c->min_height < n->min_height ? c->min_height : n->min_height;
                    n->max_height = c->max_height > n->max_height ? c->max_height : n->max_height;
                    // Above the patches child_mask says that the child has some triangle below it,
                    // of either half. The other two masks stay zero on these levels.
                    if (c->child_mask | c->second_mask) n->child_mask |= 1ull << k;
                }
        }
}

// Node counts along a row and along a column of the four levels, as the grid gives them.
static void terrain_level_counts(i32 rows, i32 cols, i32 per_row[4], i32 level_rows[4]) {
    // Each level rounds up from the one below: 1000 rows give 125, 16, 2 and 1. The longest side,
    // 32767, gives 4096, 512, 64 and 8, so the top level can hold several nodes and has no single
    // root.
    i32 r = rows, c = cols;
    for (u32 l = 0; l < 4; l++) {
        c = terrain_ceil8(c);
        r = terrain_ceil8(r);
        per_row[l] = c;
        level_rows[l] = r;
    }
}

// Lays a terrain collider over the caller's samples and returns `out`, or null with a logged
// message when an argument is refused. The samples are kept by pointer, not copied, and the nodes
// come from `arena`, so both must outlive the collider. The bit arrays are read during the build
// and not kept.
Collider* physics_terrain_build(Collider* out, const i16* heights, i32 rows, i32 cols, v3 scale, const u64* split,
                                const u64* half0, const u64* half1, Arena* arena) {
    TerrainCollider probe = {};
    probe.heights = heights;
    // The level arrays do not exist yet. Any non-null pointer gets them past the null tests of
    // physics_terrain_valid, and the probe's levels are not read.
    probe.patches = probe.tiles = probe.quarters = probe.sections = heights;
    probe.rows = rows;
    probe.cols = cols;
    probe.scale = scale;
    // Refused before `out` is written, so a failed build leaves the caller's collider as it was.
    if (!out || !arena || !physics_terrain_valid(&probe)) {
        terrain_log(
            "physics_terrain_build: 1 to 32767 rows and columns (fewer than 2^31 cells), heights and a "
            "positive scale");
        return nullptr;
    }
    *out = Collider{};
    out->type = ColliderType_Terrain;
    TerrainCollider* t = &out->terrain;
    i32 per_row[4], level_rows[4];
    terrain_level_counts(rows, cols, per_row, level_rows);
    TerrainNode* levels[4];
    // The product is taken in 64 bits: a grid near the cell limit has about 2^25 patches, and
    // their bytes do not fit in 32.
    for (u32 l = 0; l < 4; l++)
        levels[l] = (TerrainNode*)arena_push(arena, (u64)per_row[l] * (u64)level_rows[l] * sizeof(TerrainNode), 16, 1);
    t->heights = heights;
    t->patches = levels[0];
    t->tiles = levels[1];
    t->quarters = levels[2];
    t->sections = levels[3];
    t->rows = rows;
    t->cols = cols;
    t->patches_per_row = per_row[0];
    t->tiles_per_row = per_row[1];
    t->quarters_per_row = per_row[2];
    t->sections_per_row = per_row[3];
    t->patch_rows = level_rows[0];
    t->tile_rows = level_rows[1];
    t->quarter_rows = level_rows[2];
    t->section_rows = level_rows[3];
    t->scale = scale;
    // Levels are built bottom up, since each reads the ranges and masks of the one before. This
    // also has to follow the field assignments above, which the patch build reads back from `t`.
    terrain_level0_build(t, levels[0], split, half0, half1);
    for (u32 l = 1; l < 4; l++)
        terrain_level_build(levels[l], per_row[l], level_rows[l], levels[l - 1], per_row[l - 1], level_rows[l - 1]);
    return out;
}

// Stores the reason when the caller gave a place for it and returns 0, so that a check can refuse
// in one statement.
static i32 terrain_refuse(const char** error, const char* why) {
    if (error) *error = why;
    return 0;
}

// Checks that the arrays behind a terrain have the shape physics_terrain_build would give this
// grid: level counts, byte lengths, node origins and mask bits. Returns 1, or 0 with the first
// reason found.
i32 physics_terrain_arrays_check(const TerrainCollider* t, u64 heights_bytes, u64 patches_bytes, u64 tiles_bytes,
                                 u64 quarters_bytes, u64 sections_bytes, const char** error) {
    if (!physics_terrain_valid(t)) return terrain_refuse(error, "not a valid terrain");
    i32 per_row[4], level_rows[4];
    terrain_level_counts(t->rows, t->cols, per_row, level_rows);
    const i32 got_per_row[4] = {t->patches_per_row, t->tiles_per_row, t->quarters_per_row, t->sections_per_row};
    const i32 got_rows[4] = {t->patch_rows, t->tile_rows, t->quarter_rows, t->section_rows};
    for (u32 l = 0; l < 4; l++)
        if (got_per_row[l] != per_row[l] || got_rows[l] != level_rows[l])
            return terrain_refuse(error, "level counts do not match the grid");
    // Samples are two bytes each: an 8 x 8 grid has 9 x 9 = 81 of them, so 162 bytes.
    if (heights_bytes != 2ull * ((u64)t->rows + 1) * ((u64)t->cols + 1))
        return terrain_refuse(error, "heights are not (rows + 1) x (cols + 1) samples");
    const u64 bytes[4] = {patches_bytes, tiles_bytes, quarters_bytes, sections_bytes};
    const TerrainNode* levels[4] = {(const TerrainNode*)t->patches, (const TerrainNode*)t->tiles,
                                    (const TerrainNode*)t->quarters, (const TerrainNode*)t->sections};
    // The children of the patches are the grid's cells. After each pass this becomes the node
    // counts of the level just checked.
    i32 child_per_row = t->cols, child_rows = t->rows;
    for (u32 l = 0; l < 4; l++) {
        // The length is settled before the loop below touches the level's nodes, so the reads stay
        // inside the length the caller reported.
        if (bytes[l] != (u64)per_row[l] * (u64)level_rows[l] * sizeof(TerrainNode))
            return terrain_refuse(error, "a level array is not as long as its counts");
        for (i32 z = 0; z < level_rows[l]; z++)
            for (i32 x = 0; x < per_row[l]; x++) {
                const TerrainNode* n = &levels[l][z * per_row[l] + x];
                if (n->child_x != x * 8 || n->child_z != z * 8)
                    return terrain_refuse(error, "a node's origin does not match its place");
                // One bit for each child that exists. With 10 columns, the second patch of a row
                // covers columns 8 to 15, and only dx 0 and 1 are inside.
                u64 inside = 0;
                for (i32 dz = 0; dz < 8; dz++)
                    for (i32 dx = 0; dx < 8; dx++)
                        if (x * 8 + dx < child_per_row && z * 8 + dz < child_rows) inside |= 1ull << (dz * 8 + dx);
                if ((n->split_mask | n->child_mask | n->second_mask) & ~inside)
                    return terrain_refuse(error, "a mask bit lies past the grid");
                // The build sets nothing but child_mask above the patches, since diagonals and
                // second triangles belong to single cells.
                if (l > 0 && (n->split_mask | n->second_mask))
                    return terrain_refuse(error, "split or second masks above the patches");
            }
        child_per_row = per_row[l];
        child_rows = level_rows[l];
    }
    return 1;
}

// The box in the terrain's own space, with one corner of the grid at x = z = 0. Heights come from
// the top level alone, at most 8 x 8 nodes, whose ranges already cover everything below them.
aabb physics_terrain_bounds(const TerrainCollider* t) {
    i32 low = 32767, high = -32768;
    const TerrainNode* s = (const TerrainNode*)t->sections;
    i64 count = (i64)t->sections_per_row * t->section_rows;
    for (i64 i = 0; i < count; i++) {
        low = s[i].min_height < low ? s[i].min_height : low;
        high = s[i].max_height > high ? s[i].max_height : high;
    }
    // With no section to widen it the range is still inverted; it becomes a flat box at height 0.
    if (low > high) low = high = 0;
    return aabb{v3{0.0f, (f32)low * t->scale.y, 0.0f},
                v3{(f32)t->cols * t->scale.x, (f32)high * t->scale.y, (f32)t->rows * t->scale.z}};
}

// ---- Triangles ----

u32 physics_terrain_triangle_index(const TerrainCollider* t, i32 row, i32 col, u32 half) {
    // Two numbers per cell, row by row: with 10 columns, row 3 column 4 half 1 is 2 x 34 + 1 = 69.
    // A valid terrain has fewer than 2^31 cells, so the result fits 32 bits.
    return 2u * ((u32)row * (u32)t->cols + (u32)col) + half;
}

// Which diagonal cuts the cell. The high bits of row and column pick the patch and the low three
// the bit inside it: row 9 column 10 is bit 10 of patch (1, 1). Unlike
// physics_terrain_has_triangle it does no range test, so the cell must lie on the grid.
u32 physics_terrain_diagonal_bit(const TerrainCollider* t, i32 row, i32 col) {
    const TerrainNode* n = &terrain_patches(t)[(row >> 3) * t->patches_per_row + (col >> 3)];
    return (u32)((n->split_mask >> ((row & 7) * 8 + (col & 7))) & 1);
}

// 1 when that half of the cell exists. A cell off the grid answers 0, so a caller may ask about
// places past the border.
u32 physics_terrain_has_triangle(const TerrainCollider* t, i32 row, i32 col, u32 half) {
    if (row < 0 || col < 0 || row >= t->rows || col >= t->cols) return 0;
    const TerrainNode* n = &terrain_patches(t)[(row >> 3) * t->patches_per_row + (col >> 3)];
    u64 mask = half ? n->second_mask : n->child_mask;
    return (u32)((mask >> ((row & 7) * 8 + (col & 7))) & 1);
}

v3 physics_terrain_grid_point(const TerrainCollider* t, i32 row, i32 col) {
    // Rows 0 to t->rows and columns 0 to t->cols are valid here, one more than the cells. The
    // index is 64-bit because the samples can slightly outnumber 2^31 even when the cells do not.
    i16 h = t->heights[(i64)row * ((i64)t->cols + 1) + col];
    return v3{(f32)col * t->scale.x, (f32)h * t->scale.y, (f32)row * t->scale.z};
}

void physics_terrain_triangle_cell(const TerrainCollider* t, u32 index, i32* row, i32* col, u32* half) {
    // The reverse of physics_terrain_triangle_index: with 10 columns, 69 gives cell 34, so row 3,
    // column 4, half 1.
    u32 cell = index / 2;
    *row = (i32)(cell / (u32)t->cols);
    *col = (i32)(cell % (u32)t->cols);
    *half = index & 1;
}

static void terrain_corner(u32 code, u32 j, i32* d_col, i32* d_row) {
    // The shift drops the corners before the wanted one and the masks below drop those after it.
    // The second half of a cell with its diagonal bit set is code 3, so its corner 1 sits at bit 6
    // x 3 + 2 x 1 = 20.
    u32 bits = TERRAIN_CORNERS >> (6 * code + 2 * j);
    *d_col = (i32)(bits & 1);
    *d_row = (i32)((bits >> 1) & 1);
}

// Corners come out wound so that (b - a) x (c - a) points towards +y for both halves and both
// diagonals; the ray test's front side and the edge tests depend on this order. It does not ask
// whether the triangle exists.
void physics_terrain_triangle(const TerrainCollider* t, u32 index, v3* a, v3* b, v3* c) {
    i32 row, col;
    u32 half;
    physics_terrain_triangle_cell(t, index, &row, &col, &half);
    u32 code = half + 2 * physics_terrain_diagonal_bit(t, row, col);
    v3* out[3] = {a, b, c};
    for (u32 j = 0; j < 3; j++) {
        i32 dc, dr;
        terrain_corner(code, j, &dc, &dr);
        *out[j] = physics_terrain_grid_point(t, row + dr, col + dc);
    }
}

// The same three corners, in the same order as physics_terrain_triangle, but as positions in the
// heights array.
void physics_terrain_triangle_indices(const TerrainCollider* t, u32 index, u32 out[3]) {
    i32 row, col;
    u32 half;
    physics_terrain_triangle_cell(t, index, &row, &col, &half);
    u32 code = half + 2 * physics_terrain_diagonal_bit(t, row, col);
    for (u32 j = 0; j < 3; j++) {
        i32 dc, dr;
        terrain_corner(code, j, &dc, &dr);
        out[j] = (u32)(col + dc) + (u32)(row + dr) * ((u32)t->cols + 1);
    }
}

// A triangle with almost no area, or one whose cross product is NaN, gives the zero vector instead
// of a division by nearly nothing, so later dot products with it are 0.
static v3 terrain_unit_normal(v3 a, v3 b, v3 c) {
    v3 n = physics_vec3_cross(physics_vec3_sub(b, a), physics_vec3_sub(c, a));
    f32 len_sq = physics_vec3_len_sq(n);
    return len_sq > 1.17549435e-35f ? physics_vec3_scale(n, 1.0f / physics_sqrtf(len_sq)) : v3{0, 0, 0};
}

// Grid corners (column, row) of a triangle.
static void terrain_corner_points(i32 row, i32 col, u32 code, i32 out_col[3], i32 out_row[3]) {
    for (u32 j = 0; j < 3; j++) {
        i32 dc, dr;
        terrain_corner(code, j, &dc, &dr);
        out_col[j] = col + dc;
        out_row[j] = row + dr;
    }
}

// Finds the triangle across one edge, where edge e runs from corner e to corner e + 1, wrapping
// after 2. On success it gives that triangle's remaining corner and unit normal. It returns 0 and
// writes nothing when the edge lies on the grid's border or the triangle beyond is missing.
i32 physics_terrain_neighbor(const TerrainCollider* t, i32 row, i32 col, u32 half, u32 diagonal, u32 edge,
                             v3* far_corner, v3* normal) {
    i32 cc[3], cr[3];
    terrain_corner_points(row, col, half + 2 * diagonal, cc, cr);
    i32 pc = cc[edge], pr = cr[edge], qc = cc[(edge + 1) % 3], qr = cr[(edge + 1) % 3];
    // The edge is the diagonal (the other half of this cell) or a cell side (the cell beyond it).
    i32 nrow = row, ncol = col;
    // Two corners in one column make a side between columns. If that is the cell's own column the
    // neighbour is at col - 1, else at col + 1, and rows work alike. The diagonal's ends differ in
    // both, so the neighbour stays in this cell.
    if (pc == qc)
        ncol = pc == col ? col - 1 : col + 1;
    else if (pr == qr)
        nrow = pr == row ? row - 1 : row + 1;
    if (nrow < 0 || ncol < 0 || nrow >= t->rows || ncol >= t->cols) return 0;
    u32 ndiag = physics_terrain_diagonal_bit(t, nrow, ncol);
    for (u32 h = 0; h < 2; h++) {
        // Across the diagonal both halves share the cell, and without this skip the triangle would
        // be found as its own neighbour.
        if (nrow == row && ncol == col && h == half) continue;
        if (!physics_terrain_has_triangle(t, nrow, ncol, h)) continue;
        i32 nc[3], nr[3];
        terrain_corner_points(nrow, ncol, h + 2 * ndiag, nc, nr);
        i32 shared = 0, far = -1;
        for (u32 j = 0; j < 3; j++) {
            if ((nc[j] == pc && nr[j] == pr) || (nc[j] == qc && nr[j] == qr))
                shared++;
            else
                far = (i32)j;
        }
        // A cell side belongs to one of the cell's halves, and the other half touches just one of
        // its ends. Two shared corners thus pick the right half and leave `far` as the one corner
        // that did not match.
        if (shared != 2) continue;
        v3 v[3];
        for (u32 j = 0; j < 3; j++) v[j] = physics_terrain_grid_point(t, nr[j], nc[j]);
        *far_corner = v[far];
        *normal = terrain_unit_normal(v[0], v[1], v[2]);
        return 1;
    }
    return 0;
}

// Classes each edge by where the neighbour's far corner lies: bit e when it is above this
// triangle's plane, bit 4 + e when below, both when the two are nearly level. An edge without a
// neighbour gets neither. On flat ground with all three neighbours present the result is 0x77.
u32 physics_terrain_edge_flags(const TerrainCollider* t, u32 index) {
    i32 row, col;
    u32 half;
    physics_terrain_triangle_cell(t, index, &row, &col, &half);
    u32 diagonal = physics_terrain_diagonal_bit(t, row, col);
    v3 a, b, c;
    physics_terrain_triangle(t, index, &a, &b, &c);
    v3 n = terrain_unit_normal(a, b, c);
    f32 d = physics_vec3_dot(n, a);
    u32 flags = 0;
    for (u32 e = 0; e < 3; e++) {
        v3 far, m;
        if (!physics_terrain_neighbor(t, row, col, half, diagonal, e, &far, &m)) continue;
        f32 h = physics_vec3_dot(n, far) - d;
        // 0.9962 is the cosine of about 5 degrees, so small bends and rounding in `h` do not make
        // an almost flat edge count as one side only.
        u32 flat = physics_vec3_dot(n, m) > 0.9962f;
        if (h > 0.0f || flat) flags |= 1u << e;
        if (h < 0.0f || flat) flags |= 1u << (4 + e);
    }
    return flags;
}

// A bit per edge that sticks out: one with no neighbour, one that falls away from the face, or one
// folded back on itself. `n` must be this triangle's unit normal and `point` any point of its
// plane.
u32 physics_terrain_edges_active(const TerrainCollider* t, i32 row, i32 col, u32 half, u32 diagonal, v3 n, v3 point) {
    u32 active = 0;
    for (u32 e = 0; e < 3; e++) {
        v3 far, m;
        if (!physics_terrain_neighbor(t, row, col, half, diagonal, e, &far, &m)) {
            active |= 1u << e;
            continue;
        }
        f32 bend = physics_vec3_dot(m, n);
        // The limits are the cosines of about 179 and 5 degrees. A neighbour sloping down by 10
        // degrees has bend 0.985 and its far corner below the plane, so the edge is active. One
        // sloping down by 3 degrees (0.9986), or rising by 10, leaves it inactive.
        if (bend < -0.999848f || (physics_vec3_dot(n, physics_vec3_sub(far, point)) <= 0.0f && bend < 0.996195f))
            active |= 1u << e;
    }
    return active;
}

// Works out the triangle's normal and active edges, then leaves the choice of normal to
// physics_active_edge_normal. The edge bits follow the same corner order as the a, b, c passed
// beside them.
v3* physics_terrain_hit_normal(v3* out, const TerrainCollider* t, u32 index, v3 point, v3 given) {
    i32 row, col;
    u32 half;
    physics_terrain_triangle_cell(t, index, &row, &col, &half);
    v3 a, b, c;
    physics_terrain_triangle(t, index, &a, &b, &c);
    v3 n = terrain_unit_normal(a, b, c);
    u32 active = physics_terrain_edges_active(t, row, col, half, physics_terrain_diagonal_bit(t, row, col), n, a);
    return physics_active_edge_normal(out, a, b, c, n, active, point, given);
}

// ---- Walks ----

i32 physics_terrain_floor_in(f32 value, i32 lo, i32 hi) {
    // Clamped while still a float, because converting an out-of-range float to an integer is
    // undefined.
    return (i32)physics_clampf(__builtin_floorf(value), (f32)lo, (f32)hi);
}

// Turns a box in terrain space into inclusive cell ranges, clipped to the grid, and a height range
// in sample units. With scale 2, x from 3 to 9 covers columns 1 to 4, or 1 to 3 on a grid of four.
// Heights round outwards, down for the low end and up for the high. On 0 the outputs are not
// written.
i32 physics_terrain_cell_range(const TerrainCollider* t, const aabb* box, i32* col0, i32* col1, i32* row0, i32* row1,
                               i32* h_min, i32* h_max) {
    f32 fx0 = __builtin_floorf(box->min.x / t->scale.x), fx1 = __builtin_floorf(box->max.x / t->scale.x);
    f32 fz0 = __builtin_floorf(box->min.z / t->scale.z), fz1 = __builtin_floorf(box->max.z / t->scale.z);
    // Written as negated comparisons so that a NaN coordinate is refused along with an inverted
    // box.
    if (!(fx0 <= fx1) || !(fz0 <= fz1) || !(box->min.y <= box->max.y)) return 0;
    // Without this test the clamps below would pull a box that lies wholly off the grid onto its
    // border cells.
    if (fx1 < 0.0f || fz1 < 0.0f || fx0 > (f32)(t->cols - 1) || fz0 > (f32)(t->rows - 1)) return 0;
    *col0 = physics_terrain_floor_in(fx0, 0, t->cols - 1);
    *col1 = physics_terrain_floor_in(fx1, 0, t->cols - 1);
    *row0 = physics_terrain_floor_in(fz0, 0, t->rows - 1);
    *row1 = physics_terrain_floor_in(fz1, 0, t->rows - 1);
    *h_min = physics_terrain_floor_in(box->min.y / t->scale.y, -32768, 32767);
    *h_max = (i32)physics_clampf(__builtin_ceilf(box->max.y / t->scale.y), -32768.0f, 32767.0f);
    return 1;
}

// An upper limit on the triangles a walk under this box can yield: two for each cell in range,
// without looking at heights or holes. Three columns by two rows give 12.
i32 physics_terrain_triangle_bound(const TerrainCollider* t, const aabb* box) {
    if (!physics_terrain_valid(t) || !box) {
        terrain_log("physics_terrain_triangle_bound: a cooked terrain with positive scale");
        return 0;
    }
    i32 x0, x1, z0, z1, hl, hh;
    if (!physics_terrain_cell_range(t, box, &x0, &x1, &z0, &z1, &hl, &hh)) return 0;
    return 2 * (x1 - x0 + 1) * (z1 - z0 + 1);
}

// Bit 0 for the first half and bit 1 for the second; 0 means the cell is a hole.
static u32 terrain_cell_bits(const TerrainNode* patch, u32 k) {
    return (u32)(((patch->child_mask >> k) & 1) | (((patch->second_mask >> k) & 1) << 1));
}

// Prepares a walk over the cells under a box. On 0 the box misses the grid and the iterator is
// left unwritten, so it must not be stepped.
i32 physics_terrain_iter_init(TerrainCellIter* it, const TerrainCollider* t, const aabb* box, Allocator* allocator) {
    i32 x0, x1, z0, z1, hl, hh;
    if (!physics_terrain_cell_range(t, box, &x0, &x1, &z0, &z1, &hl, &hh)) return 0;
    *it = TerrainCellIter{};
    it->terrain = t;
    it->x0 = x0;
    it->x1 = x1;
    it->z1 = z1;
    it->patch_x0 = x0 / 8;
    it->patch_x1 = x1 / 8;
    it->next_z = z0;
    // The iterator starts as if the row before the first had just been used up: no cells pending
    // and no patch left. The first call then takes the normal path to a new row, and patch_z = -1
    // forces the patch flags to be filled.
    it->z = z0 - 1;
    it->patch_z = -1;
    it->next_patch_x = it->patch_x1 + 1;
    it->h_min = (i16)hl;
    it->h_max = (i16)hh;
    // One flag per patch column in range. Nothing here gives this memory back, so it must live in
    // `allocator` for as long as the walk runs.
    it->patch_open = (u8*)allocator->alloc(allocator->user, (u64)(it->patch_x1 - it->patch_x0 + 1), 1, 0);
    return 1;
}

// Yields cells row by row, columns rising. Each turn of the loop does the first of these that
// applies: hand out a pending cell, load up to eight cells from the next patch on this row, or
// move to the next row. `bits` tells which halves exist.
i32 physics_terrain_iter_next_cell(TerrainCellIter* it, i32* row, i32* col, u32* bits) {
    const TerrainCollider* t = it->terrain;
    const TerrainNode* patches = terrain_patches(t);
    for (;;) {
        if (it->cells) {
            // Takes the lowest pending column, and the next line clears that bit: with cells
            // 0b10100, column 2 comes out first and then 4.
            u32 b = (u32)__builtin_ctz(it->cells);
            it->cells &= it->cells - 1;
            *row = it->z;
            *col = it->cell_x + (i32)b;
            *bits = ((it->tri0_bits >> b) & 1) | (((it->tri1_bits >> b) & 1) << 1);
            return 1;
        }
        if (it->next_patch_x <= it->patch_x1) {
            i32 px = it->next_patch_x++;
            // Patches that are empty or outside the box's heights are passed over without reading
            // their cells.
            if (!it->patch_open[px - it->patch_x0]) continue;
            const TerrainNode* n = &patches[it->patch_z * t->patches_per_row + px];
            it->cell_x = px * 8;
            it->tri0_bits = it->tri1_bits = 0;
            for (i32 dx = 0; dx < 8; dx++) {
                i32 x = px * 8 + dx;
                if (x < it->x0 || x > it->x1) continue;
                u32 k = (u32)((it->z & 7) * 8 + dx), cell = terrain_cell_bits(n, k);
                // The node's ranges and the box's are both in sample units, so no scaling is
                // needed. Ranges that just touch are kept.
                if (!cell || n->child_max[k] < it->h_min || it->h_max < n->child_min[k]) continue;
                it->cells |= 1u << dx;
                it->tri0_bits |= (cell & 1) << dx;
                it->tri1_bits |= (cell >> 1) << dx;
            }
            continue;
        }
        // Nothing changes once the last row is done, so further calls keep returning 0.
        if (it->next_z > it->z1) return 0;
        it->z = it->next_z++;
        // The flags hold for a whole row of patches, so they are worked out again once per eight
        // rows of cells at most.
        if (it->z / 8 != it->patch_z) {
            it->patch_z = it->z / 8;
            for (i32 px = it->patch_x0; px <= it->patch_x1; px++) {
                const TerrainNode* n = &patches[it->patch_z * t->patches_per_row + px];
                it->patch_open[px - it->patch_x0] =
                    it->h_max >= n->min_height && n->max_height >= it->h_min && (n->child_mask | n->second_mask) != 0;
            }
        }
        it->next_patch_x = it->patch_x0;
    }
}

// Coordinates are stored by kind, eight lanes side by side: coordinate 4 (b.y) of lane 3 goes to
// float 4 x 8 + 3 = 35.
void physics_terrain_batch_put(TerrainTriangleBatch* batch, u32 lane, const f32 coords[9]) {
    f32* rows = (f32*)batch;  // nine rows of eight from the start of the record
    for (u32 k = 0; k < 9; k++) rows[k * 8 + lane] = coords[k];
}

void physics_terrain_batch_get(const TerrainTriangleBatch* batch, u32 lane, v3 out[3]) {
    const f32* rows = (const f32*)batch;
    for (u32 j = 0; j < 3; j++)
        out[j] = v3{rows[(3 * j) * 8 + lane], rows[(3 * j + 1) * 8 + lane], rows[(3 * j + 2) * 8 + lane]};
}

// Fills a batch of up to eight triangles and returns how many are real, 0 once the walk is over.
u32 physics_terrain_iter_next(TerrainCellIter* it, TerrainTriangleBatch* batch) {
    const TerrainCollider* t = it->terrain;
    batch->count = 0;
    i32 row, col;
    u32 bits;
    // A cell never splits across batches: stop before a cell when fewer than two slots remain.
    while (batch->count < 7 && physics_terrain_iter_next_cell(it, &row, &col, &bits)) {
        for (u32 half = 0; half < 2; half++) {
            if (!(bits & (1u << half))) continue;
            u32 id = physics_terrain_triangle_index(t, row, col, half);
            v3 a, b, c;
            physics_terrain_triangle(t, id, &a, &b, &c);
            const f32 coords[9] = {a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y, c.z};
            batch->tri[batch->count] = id;
            physics_terrain_batch_put(batch, batch->count++, coords);
        }
    }
    // Unused lanes repeat the last real triangle, so all eight hold proper geometry: with count 5,
    // slots 5 to 7 copy slot 4. The count is not raised, and an empty batch is left unpadded.
    for (u32 slot = batch->count; slot < 8 && batch->count; slot++) {
        u32 last = batch->count - 1;
        v3 v[3];
        physics_terrain_batch_get(batch, last, v);
        const f32 coords[9] = {v[0].x, v[0].y, v[0].z, v[1].x, v[1].y, v[1].z, v[2].x, v[2].y, v[2].z};
        batch->tri[slot] = batch->tri[last];
        physics_terrain_batch_put(batch, slot, coords);
    }
    return batch->count;
}

// Calls `visitor` for each existing triangle in the cells whose height range meets the box, until
// it returns 0. The test is per cell, so a triangle passed on may itself miss the box.
void physics_terrain_triangles(const TerrainCollider* t, const aabb* box, PhysicsTerrainVisitor* visitor, void* user) {
    if (!physics_terrain_valid(t) || !visitor || !box) {
        terrain_log("physics_terrain_triangles: a cooked terrain with positive scale and a callback");
        return;
    }
    TempAllocScope scope;
    // Holds the iterator's patch flags. The scope opens after the argument checks and closes below
    // however the walk ends, including when the visitor stops it.
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    TerrainCellIter it;
    if (physics_terrain_iter_init(&it, t, box, &scratch)) {
        i32 row, col;
        u32 bits;
        i32 go = 1;
        while (go && physics_terrain_iter_next_cell(&it, &row, &col, &bits))
            for (u32 half = 0; half < 2 && go; half++) {
                if (!(bits & (1u << half))) continue;
                u32 id = physics_terrain_triangle_index(t, row, col, half);
                v3 a, b, c;
                physics_terrain_triangle(t, id, &a, &b, &c);
                go = visitor(id, &a, &b, &c, user);
            }
    }
    physics_scratch_end(&scope);
}

// ---- Rays ----

struct TerrainRayState {
    const TerrainCollider* t;
    v3 o, d;
    i32 filter;
    v3 up;
    f32 min_cos;
    f32 eps;  // vertical tolerance of the height pruning
    // Starts at the caller's max_fraction and shrinks with each hit. It also ends the walk early,
    // and `triangle` means something only while `found` is set.
    f32 best;
    u32 triangle;
    i32 found;
};

// Whether the ray's height between two fractions meets a node's range, given in samples and scaled
// here. A straight ray has its extremes at the two ends, so two points are enough.
static i32 terrain_ray_heights(const TerrainRayState* r, f32 t0, f32 t1, i16 lo, i16 hi) {
    f32 y0 = r->o.y + t0 * r->d.y, y1 = r->o.y + t1 * r->d.y;
    return physics_maxf(y0, y1) + r->eps >= (f32)lo * r->t->scale.y &&
           (f32)hi * r->t->scale.y >= physics_minf(y0, y1) - r->eps;
}

// The fraction at which the ray enters the front of triangle a b c, or TERRAIN_FAR.
static f32 terrain_ray_triangle(const TerrainRayState* r, v3 a, v3 b, v3 c) {
    const v3 edges[3][2] = {{b, c}, {c, a}, {a, b}};
    for (u32 i = 0; i < 3; i++) {
        v3 p = edges[i][0], q = edges[i][1];
        // The midpoint is the same for both triangles sharing the edge while q - p flips sign, so
        // their two results are exact opposites. At least one of them accepts the ray, and it
        // cannot slip between neighbours.
        v3 mid = physics_vec3_scale(physics_vec3_add(p, q), 0.5f);
        if (physics_vec3_dot(physics_vec3_cross(physics_vec3_sub(q, p), physics_vec3_sub(mid, r->o)), r->d) < 0.0f)
            return TERRAIN_FAR;
    }
    v3 n = physics_vec3_cross(physics_vec3_sub(b, a), physics_vec3_sub(c, a));
    f32 den = physics_vec3_dot(n, r->d);
    // The ray must run against the normal: hits from behind, parallel rays and NaN all count as
    // misses.
    if (!(den < 0.0f)) return TERRAIN_FAR;
    // Keeps faces whose angle to `up` is small enough. With a unit `up` and min_cos 0.7, a 45
    // degree slope (0.707) passes and a 60 degree one (0.5) does not.
    if (r->filter) {
        f32 len = physics_vec3_len(n);
        if (!(len > 0.0f) || !(physics_vec3_dot(r->up, n) / len > r->min_cos)) return TERRAIN_FAR;
    }
    f32 t = physics_vec3_dot(physics_vec3_sub(a, r->o), n) / den;
    // A ray that starts exactly on the surface, or past it, does not hit it.
    return t > 0.0f ? t : TERRAIN_FAR;
}

// Tests one cell's triangles. The fractions t0 and t1 serve the height test alone; a hit outside
// them still counts if it is the nearest so far.
static void terrain_ray_cell(TerrainRayState* r, i32 row, i32 col, const TerrainNode* patch, f32 t0, f32 t1) {
    u32 k = (u32)((row & 7) * 8 + (col & 7)), bits = terrain_cell_bits(patch, k);
    if (!bits || !terrain_ray_heights(r, t0, t1, patch->child_min[k], patch->child_max[k])) return;
    for (u32 half = 0; half < 2; half++) {
        if (!(bits & (1u << half))) continue;
        u32 index = physics_terrain_triangle_index(r->t, row, col, half);
        v3 a, b, c;
        physics_terrain_triangle(r->t, index, &a, &b, &c);
        f32 t = terrain_ray_triangle(r, a, b, c);
        // The comparison is strict, so of two triangles hit at one fraction, as on a shared edge,
        // the first tested is kept.
        if (t < r->best) {
            r->best = t;
            r->triangle = index;
            r->found = 1;
        }
    }
}

// A cell the walk's steps pass by at a grid corner (the ray crosses both lines at one fraction and
// touches the cell only at that corner); anywhere on the terrain, so any patch.
static void terrain_ray_corner_cell(TerrainRayState* r, i32 row, i32 col, f32 t) {
    const TerrainCollider* g = r->t;
    // The step not taken may have led past the border, where there is no cell to test.
    if (row < 0 || col < 0 || row >= g->rows || col >= g->cols) return;
    terrain_ray_cell(r, row, col, &terrain_patches(g)[(row >> 3) * g->patches_per_row + (col >> 3)], t, t);
}

// The grid line k (1 to count - 1) that a coordinate lies on exactly, else -1: a ray running along
// it touches the cells on both sides.
static i32 terrain_inner_line(f32 value, f32 size, i32 count) {
    f32 k = __builtin_floorf(value / size + 0.5f);
    return k >= 1.0f && k <= (f32)(count - 1) && k * size == value ? (i32)k : -1;
}

static f32 terrain_crossing(i32 line, f32 size, f32 origin, f32 inverse, i32 step) {
    return step ? ((f32)line * size - origin) * inverse : TERRAIN_FAR;
}

// The ray walk over patches and their cells; 1 when the walk is over.
// `col` and `row` are the cell along an axis the ray does not move on (-1 on a moving axis).
static i32 terrain_ray_patch(TerrainRayState* r, i32 px, i32 pz, f32 t_in, f32 t_end, i32 sx, i32 sz, f32 ix, f32 iz,
                             i32 col, i32 row) {
    // Steps cell by cell from the entry point, each time over the nearer of the next two grid
    // lines. It returns 0 when it leaves the patch, so the caller goes on to the next one.
    const TerrainCollider* t = r->t;
    const TerrainNode* patch = &terrain_patches(t)[pz * t->patches_per_row + px];
    // The last patch is cut to the grid: with 10 columns, patch 1 covers columns 8 and 9.
    i32 x_lo = px * 8, x_hi = (px * 8 + 8 < t->cols ? px * 8 + 8 : t->cols) - 1;
    i32 z_lo = pz * 8, z_hi = (pz * 8 + 8 < t->rows ? pz * 8 + 8 : t->rows) - 1;
    // Rounding can put the entry point a hair outside the patch, so the cell is clamped back into
    // it.
    i32 x = col >= 0 ? col : physics_terrain_floor_in((t_in * r->d.x + r->o.x) / t->scale.x, x_lo, x_hi);
    i32 z = row >= 0 ? row : physics_terrain_floor_in((t_in * r->d.z + r->o.z) / t->scale.z, z_lo, z_hi);
    f32 tc_in = t_in;
    for (;;) {
        // Moving up, the next line is the cell's far side, x + 1; moving down, it is x itself.
        f32 tcx = terrain_crossing(x + (sx > 0), t->scale.x, r->o.x, ix, sx);
        f32 tcz = terrain_crossing(z + (sz > 0), t->scale.z, r->o.z, iz, sz);
        f32 tc = physics_minf(tcx, tcz);
        terrain_ray_cell(r, z, x, patch, tc_in, tc);
        // The cell was tested before this check, so the one holding the end of the ray is not
        // lost. Cells further on start past `tc` and cannot beat a nearer hit.
        if (tc > physics_minf(r->best, t_end)) return 1;
        // Through a grid corner the x step goes first; the cell the z step would have reached
        // touches the ray at that corner too.
        if (tcz == tcx && sx && sz) terrain_ray_corner_cell(r, z + sz, x, tc);
        if (tcz < tcx)
            z += sz;
        else
            x += sx;
        if (x < x_lo || x > x_hi || z < z_lo || z > z_hi) return 0;
        // Rounding can place a crossing slightly before the entry; taking the maximum keeps the
        // fractions from running backwards.
        tc_in = physics_maxf(tc_in, tc);
    }
}

// Non-finite input gives no hit: every fraction below would be NaN and the walk could not step.
i32 physics_terrain_ray_walk(const TerrainCollider* t, const v3* origin, const v3* delta, f32 max_fraction, u32 filter,
                             const v3* up, f32 min_cos, PhysicsHit* out) {
    // Clips the ray to the terrain's box, then walks the patches along it and, inside those it may
    // touch, their cells. The nearest hit over all walks is written to `out`.
    v3 o = *origin, d = *delta;
    const f32 check[7] = {o.x, o.y, o.z, d.x, d.y, d.z, max_fraction};
    for (f32 v : check)
        if (!__builtin_isfinite(v)) return 0;
    aabb bounds = physics_terrain_bounds(t);
    const f32 bmin[3] = {bounds.min.x, bounds.min.y, bounds.min.z},
              bmax[3] = {bounds.max.x, bounds.max.y, bounds.max.z};
    const f32 oo[3] = {o.x, o.y, o.z}, dd[3] = {d.x, d.y, d.z};
    f32 eps[3], t_in = 0.0f, t_end = max_fraction;
    for (u32 i = 0; i < 3; i++) {
        // The margin grows with the size of the numbers involved: a box reaching 1000 and an
        // origin at 1000 give about 0.00095. It also gives a flat terrain's box some thickness.
        eps[i] = (physics_maxf(physics_absf(bmin[i]), physics_absf(bmax[i])) + physics_absf(oo[i])) * 4.7683716e-7f;
        // An axis with almost no movement is not divided by; the ray then just has to start within
        // the box on it.
        if (physics_absf(dd[i]) >= 1e-12f) {
            // The box clipped one axis at a time: for 0 to 10 with origin -5 and delta 30, the ray
            // is inside from 0.167 to 0.5. A negative delta swaps the two, which the minimum and
            // maximum below absorb.
            f32 t0 = (bmin[i] - eps[i] - oo[i]) / dd[i], t1 = (bmax[i] + eps[i] - oo[i]) / dd[i];
            t_in = physics_maxf(t_in, physics_minf(t0, t1));
            t_end = physics_minf(t_end, physics_maxf(t0, t1));
        } else if (oo[i] < bmin[i] - eps[i] || oo[i] > bmax[i] + eps[i]) {
            return 0;
        }
    }
    // The walk stops once a crossing lies past the end; a crossing that never comes reads as
    // TERRAIN_FAR (or infinity), so the end must lie below it or a ray that cannot step (no length
    // along x and z, or a denormal one) would never leave its cell.
    t_end = physics_minf(t_end, 3.4028233e38f);
    // Covers a ray that misses the box, one that ends before it, and a negative max_fraction,
    // since t_in starts at 0.
    if (!(t_end >= t_in)) return 0;
    TerrainRayState r = {t, o, d, (i32)filter, up ? *up : v3{0, 1, 0}, min_cos, 0.0f, max_fraction, 0, 0};
    // Adds the rounding error of t x d.y at the far end of the walk to the box's own margin, so
    // that height pruning does not drop a patch or cell the ray grazes.
    r.eps = eps[1] + physics_absf(d.y) * 4.7683716e-7f * t_end;
    i32 sx = d.x > 0.0f ? 1 : d.x < 0.0f ? -1 : 0, sz = d.z > 0.0f ? 1 : d.z < 0.0f ? -1 : 0;
    // The inverse of a denormal delta is infinite, and an origin exactly on a line would then give
    // 0 x infinity, a NaN crossing. The clamp keeps that product 0.
    f32 ix = sx ? physics_clampf(1.0f / d.x, -TERRAIN_FAR, TERRAIN_FAR) : 0.0f;
    f32 iz = sz ? physics_clampf(1.0f / d.z, -TERRAIN_FAR, TERRAIN_FAR) : 0.0f;
    // A ray that runs along an inner grid line touches the cells on both sides of it: one walk per
    // side (up to four for a vertical ray through a grid point).
    i32 line_x = sx ? -1 : terrain_inner_line(o.x, t->scale.x, t->cols);
    i32 line_z = sz ? -1 : terrain_inner_line(o.z, t->scale.z, t->rows);
    const TerrainNode* patches = terrain_patches(t);
    // Each side's walk starts over from this entry, while r.best carries across them, so a later
    // walk can replace an earlier hit only with a nearer one.
    const f32 t_start = t_in;
    for (u32 side = 0; side < 4; side++) {
        if (((side & 1) && line_x < 0) || ((side & 2) && line_z < 0)) continue;
        t_in = t_start;
        // On a line, the cell past it is the line's own number: the origin divided back by the
        // scale can round just below it.
        i32 col = sx            ? -1
                  : line_x >= 0 ? line_x - (i32)(side & 1)
                                : physics_terrain_floor_in(o.x / t->scale.x, 0, t->cols - 1);
        i32 row = sz            ? -1
                  : line_z >= 0 ? line_z - (i32)((side >> 1) & 1)
                                : physics_terrain_floor_in(o.z / t->scale.z, 0, t->rows - 1);
        // The starting patch follows from the starting cell, clamped to the grid because the entry
        // point can lie in the margin around it.
        i32 px = (col >= 0 ? col : physics_terrain_floor_in((t_in * d.x + o.x) / t->scale.x, 0, t->cols - 1)) / 8;
        i32 pz = (row >= 0 ? row : physics_terrain_floor_in((t_in * d.z + o.z) / t->scale.z, 0, t->rows - 1)) / 8;
        for (;;) {
            f32 tpx = terrain_crossing((px + (sx > 0)) * 8, t->scale.x, o.x, ix, sx);
            f32 tpz = terrain_crossing((pz + (sz > 0)) * 8, t->scale.z, o.z, iz, sz);
            f32 tp = physics_minf(tpx, tpz);
            const TerrainNode* patch = &patches[pz * t->patches_per_row + px];
            // Cells are visited only when the patch has triangles and the ray's heights inside it,
            // cut at t_end, meet the patch's range. Otherwise the walk steps over all of it at
            // once.
            if ((patch->child_mask | patch->second_mask) &&
                terrain_ray_heights(&r, t_in, physics_minf(physics_maxf(tp, t_in), t_end), patch->min_height,
                                    patch->max_height) &&
                terrain_ray_patch(&r, px, pz, t_in, t_end, sx, sz, ix, iz, col, row))
                break;
            // The ray ends, or already has a hit, before it reaches the next patch.
            if (tp > physics_minf(r.best, t_end)) break;
            // Through a patch corner: the corner cell of the patch the x step passes by.
            if (tpz == tpx && sx && sz)
                terrain_ray_corner_cell(&r, sz > 0 ? (pz + 1) * 8 : pz * 8 - 1, sx > 0 ? px * 8 + 7 : px * 8, tp);
            if (tpz < tpx)
                pz += sz;
            else
                px += sx;
            // Off the grid there is no way back, as each axis moves in one direction.
            if (px < 0 || px >= t->patches_per_row || pz < 0 || pz >= t->patch_rows) break;
            t_in = physics_maxf(t_in, tp);
        }
    }
    // Without a hit `out` is not written.
    if (!r.found) return 0;
    v3 a, b, c;
    physics_terrain_triangle(t, r.triangle, &a, &b, &c);
    v3 n = physics_vec3_cross(physics_vec3_sub(b, a), physics_vec3_sub(c, a));
    f32 len_sq = physics_vec3_len_sq(n);
    out->fraction = r.best;
    out->normal = len_sq > 0.0f ? physics_vec3_scale(n, 1.0f / physics_sqrtf(len_sq)) : v3{0, 0, 0};
    out->point = physics_vec3_add(o, physics_vec3_scale(d, r.best));
    // The feature is the triangle's index, which physics_terrain_triangle_cell turns back into
    // row, column and half.
    out->feature = (i32)r.triangle;
    return 1;
}

// The nearest front-side hit at a fraction above 0 and below max_fraction, whatever the slope. An
// unusable terrain is logged and gives 0.
i32 physics_ray_terrain(const TerrainCollider* terrain, const v3* origin, const v3* delta, f32 max_fraction,
                        PhysicsHit* out) {
    if (!physics_terrain_valid(terrain)) {
        terrain_log("physics_ray_terrain: a cooked terrain with positive scale");
        return 0;
    }
    return physics_terrain_ray_walk(terrain, origin, delta, max_fraction, 0, nullptr, 0.0f, out);
}

// The same walk with the slope filter on, so a face that is too steep is passed through and a
// gentler one behind it can still be hit. A null `up` means +y.
i32 physics_ray_terrain_sloped(const TerrainCollider* terrain, const v3* origin, const v3* delta, f32 max_fraction,
                               const v3* up, f32 min_cos, PhysicsHit* out) {
    // No message here (wheel casts run it per substep), but a terrain the walk cannot step over
    // (no cells, a scale that is not positive) gives no hit rather than an endless walk.
    if (!physics_terrain_valid(terrain)) return 0;
    return physics_terrain_ray_walk(terrain, origin, delta, max_fraction, 1, up, min_cos, out);
}

}  // namespace QV_LEVEL_NS
