// test_flat_grid.h: a flat square grid uploaded as one submesh: n x n vertices `side` metres
// across about the origin at y = 0, facing up; the surface the water tests and benchmark draw.
// Callers: renderer tests and benchmarks. Threads: the main thread. Header-only.
#pragma once

#include <vector>

#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_geometry.h"

// The submesh handle, 0 when refused; n at most 256 (16-bit indices).
static inline u64 test_flat_grid(RendererState* r, u32 n, f32 side) {
    std::vector<f32> pos, nrm;
    std::vector<u16> idx;
    for (u32 z = 0; z < n; z++)
        for (u32 x = 0; x < n; x++) {
            pos.insert(pos.end(), {((f32)x / (f32)(n - 1) - 0.5f) * side, 0.0f, ((f32)z / (f32)(n - 1) - 0.5f) * side});
            nrm.insert(nrm.end(), {0.0f, 1.0f, 0.0f});
        }
    for (u32 z = 0; z + 1 < n; z++)
        for (u32 x = 0; x + 1 < n; x++) {
            u16 a = (u16)(z * n + x), b = (u16)(a + 1), c = (u16)(a + n), d = (u16)(c + 1);
            idx.insert(idx.end(), {a, c, b, b, c, d});
        }
    SubMeshDesc d = {};
    d.vertex_count = n * n;
    d.index_count = (u32)idx.size();
    d.indices = idx.data();
    d.positions = pos.data();
    d.normals = nrm.data();
    return renderer_upload_submesh(r, &d);
}
