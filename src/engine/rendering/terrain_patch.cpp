// terrain_patch.cpp: the shared patch mesh that every terrain node draws, scaled and placed by
// the node's record in the vertex shader.
#include <string.h>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/terrain.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"

// Lays out one grid over the unit square in temporary memory and hands its vertices and indices to
// static GPU buffers that the terrain system keeps. The indices sit in four equal quadrant blocks,
// and the start of each block and their common length are stored so that a node can draw just some
// of its quarters.
static GpuBuffer patch_buffer(u32 type, u32 size, u32 stride, const void* data, const char* label) {
    GpuBufferDesc d = {type, GPU_BUFFER_STATIC, size, stride, data, 0, label, 0};
    return gpu_make_buffer(&d);
}

void terrain_build_patch_mesh(TerrainSystem* system) {
    if (system->has_patch) return;
    u32 g = system->grid_dim, n = g / 2;
    // An even g splits into equal halves, and the vertex limit makes 254 the largest g that
    // passes: 255 * 255 = 65025 vertices.
    QV_ASSERTF(g && !(g & 1) && (g + 1) * (g + 1) <= 65536u,
               "terrain_build_patch_mesh: grid_dim % must be even with u16 vertex indices", g);
    u32 side = g + 1, vertex_count = side * side, index_count = 6 * g * g;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    Allocator* temp = &scope.allocator;
    auto* vertices = (f32*)temp->alloc(temp->user, (u64)vertex_count * 2 * sizeof(f32), 16, 0);
    auto* indices = (u16*)temp->alloc(temp->user, (u64)index_count * sizeof(u16), 16, 0);
    for (u32 r = 0; r < side; r++)
        for (u32 c = 0; c < side; c++) {
            vertices[2 * (r * side + c)] = (f32)c / (f32)g;
            vertices[2 * (r * side + c) + 1] = (f32)r / (f32)g;
        }
    // Quadrant blocks let a node whose children are only partly drawn draw the rest of itself.
    u32 at = 0;
    // Bit 0 of q picks the column half and bit 1 the row half, matching the order of the quadtree
    // walk's quadrant flags. With g = 4 the blocks start at indices 0, 24, 48 and 72.
    for (u32 q = 0; q < 4; q++) {
        u32 row0 = q >> 1 ? n : 0, col0 = q & 1 ? n : 0;
        for (u32 r = row0; r < row0 + n; r++)
            for (u32 c = col0; c < col0 + n; c++) {
                u16 p = (u16)(r * side + c), below = (u16)(p + side);
                const u16 cell[6] = {p, below, (u16)(p + 1), (u16)(p + 1), below, (u16)(below + 1)};
                memcpy(indices + at, cell, sizeof cell);
                at += 6;
            }
    }
    // Both buffers are created before the scope ends, because their source arrays live in it.
    system->patch_vertices = patch_buffer(GPU_BUFFER_STORAGE, vertex_count * 8, 8, vertices, "terrain: patch vertices");
    system->patch_indices = patch_buffer(GPU_BUFFER_INDEX, index_count * 2, 2, indices, "terrain: patch indices");
    temp_alloc_scope_end(&scope);
    system->patch_index_count = index_count;
    for (u32 q = 0; q < 4; q++) system->patch_quadrant_first[q] = q * 6 * n * n;
    system->patch_quadrant_count = 6 * n * n;
    system->has_patch = 1;
}
