// The terrain's shared patch mesh, made on a validated device and read back: vertex positions and
// quadrant blocks of cells.
#include <string.h>

#include <vector>

#include "engine/gpu/gpu_res_test.h"
#include "terrain_test_util.h"

namespace {

using TerrainPatchTest = GpuResTest;

// The patch's indices by the plain rule: quadrant blocks in order, cells row by row inside each.
std::vector<u16> patch_reference(u32 g) {
    std::vector<u16> out;
    u32 n = g / 2, side = g + 1;
    // Quadrant q starts at cell (rows[q], cols[q]) and spans n by n cells. With g = 4, quadrant 1
    // covers rows 0 and 1, columns 2 and 3.
    const u32 rows[4] = {0, 0, n, n}, cols[4] = {0, n, 0, n};
    for (u32 q = 0; q < 4; q++)
        for (u32 r = rows[q]; r < rows[q] + n; r++)
            for (u32 c = cols[q]; c < cols[q] + n; c++) {
                // A row holds g + 1 vertices, so with g = 4 the cell at row 0, column 2 has
                // corners 2, 7, 3 and 8. Both triangles share the diagonal from s to qv.
                u32 p = r * side + c, qv = (r + 1) * side + c, s = p + 1, t = qv + 1;
                for (u32 v : {p, qv, s, s, qv, t}) out.push_back((u16)v);
            }
    return out;
}

TEST_F(TerrainPatchTest, patch_mesh_reads_back_as_quadrant_blocks_of_cells) {
    for (u32 g : {2u, 4u, 32u}) {
        TerrainSystemDesc d = {};
        d.grid_dim = g;
        terrain_test::System sys(d);
        terrain_build_patch_mesh(sys.s);
        TerrainSystem* s = sys.s;
        // Fatal on failure, because the read-backs below need the patch buffers.
        ASSERT_EQ(s->has_patch, 1u);
        u32 n = g / 2, vertex_count = (g + 1) * (g + 1);
        // Six indices per cell: g = 4 gives 96 in total and 24 per quadrant, with blocks starting
        // at 0, 24, 48 and 72.
        EXPECT_EQ(s->patch_index_count, 6 * g * g);
        EXPECT_EQ(s->patch_quadrant_count, 6 * n * n);
        for (u32 q = 0; q < 4; q++) EXPECT_EQ(s->patch_quadrant_first[q], q * 6 * n * n) << g;
        // Two f32 per vertex make 8 bytes; six u16 per cell make 12.
        EXPECT_EQ(gpu_buffer_size(s->patch_vertices), vertex_count * 8);
        EXPECT_EQ(gpu_buffer_size(s->patch_indices), 12 * g * g);

        std::vector<u8> vb = read_back(s->patch_vertices, vertex_count * 8);
        std::vector<f32> v(vertex_count * 2);
        memcpy(v.data(), vb.data(), vb.size());
        for (u32 r = 0; r <= g; r++)
            for (u32 c = 0; c <= g; c++) {
                // Exact comparison holds because each g here is a power of two, so c / g has no
                // rounding in f32.
                EXPECT_EQ(v[2 * (r * (g + 1) + c)], (f32)c / (f32)g);
                EXPECT_EQ(v[2 * (r * (g + 1) + c) + 1], (f32)r / (f32)g);
            }
        std::vector<u8> ib = read_back(s->patch_indices, 12 * g * g);
        std::vector<u16> idx(6 * g * g);
        memcpy(idx.data(), ib.data(), ib.size());
        EXPECT_EQ(idx, patch_reference(g)) << g;
        if (g == 2) {
            const std::vector<u16> first_cell = {0, 3, 1, 1, 3, 4};
            EXPECT_EQ(std::vector<u16>(idx.begin(), idx.begin() + 6), first_cell);
        }
        if (g == 4) {
            // The second quadrant starts at row 0, column 2.
            const std::vector<u16> cell = {2, 7, 3, 3, 7, 8};
            EXPECT_EQ(std::vector<u16>(idx.begin() + 24, idx.begin() + 30), cell);
        }
        // Building again must leave the existing vertex buffer handle in place.
        GpuBuffer kept = s->patch_vertices;
        terrain_build_patch_mesh(s);
        EXPECT_EQ(s->patch_vertices, kept) << "a system keeps its patch";
    }
}

}  // namespace
