// bench_render_box.h: the box every renderer benchmark scene is built of: eight corners, twelve
// triangles, one up-facing normal (the scenes are lit flat), uploaded as one submesh.
// Callers: the renderer benchmarks under bench/. Threads: the main thread. Header-only.
#pragma once

#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_geometry.h"

// An axis-aligned box of half size `half` about the origin; the submesh handle, 0 when refused.
static inline u64 bench_box(RendererState* r, f32 half) {
    f32 pos[24], nrm[24];
    for (u32 i = 0; i < 8; i++) {
        pos[i * 3] = i & 1 ? half : -half;
        pos[i * 3 + 1] = i & 2 ? half : -half;
        pos[i * 3 + 2] = i & 4 ? half : -half;
        nrm[i * 3] = nrm[i * 3 + 2] = 0.0f;
        nrm[i * 3 + 1] = 1.0f;
    }
    const u16 idx[36] = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                         2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    SubMeshDesc d = {};
    d.vertex_count = 8;
    d.index_count = 36;
    d.indices = idx;
    d.positions = pos;
    d.normals = nrm;
    return renderer_upload_submesh(r, &d);
}
