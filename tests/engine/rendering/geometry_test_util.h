// The geometry tests' helpers: a cooked grid submesh, its decoded words, and GPU read-back of a
// store range.
#pragma once

#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/rendering/geometry_pool.h"
#include "lib/blob_asset.h"
#include "support/test_arena.h"

// A w x h grid's streams (normals, UVs, colours) and its primitive; `extras` 0 leaves the UVs
// and colours out of the primitive.
struct PoolGrid {
    std::vector<f32> pos, nrm, uv, col;
    std::vector<u16> idx;
    GltfPrimitive p = {};
    PoolGrid(u32 w, u32 h, f32 lift, u32 extras) {
        for (u32 y = 0; y < h; ++y) {
            for (u32 x = 0; x < w; ++x) {
                pos.insert(pos.end(), {(f32)x, lift + sinf((f32)(x * y)), (f32)y});
                nrm.insert(nrm.end(), {0.0f, 1.0f, 0.0f});
                uv.insert(uv.end(), {(f32)x / (f32)w, (f32)y / (f32)h});
                col.insert(col.end(), {(f32)(x % 3) / 2.0f, 0.25f, 0.5f, 1.0f});
            }
        }
        for (u32 y = 0; y + 1 < h; ++y) {
            for (u32 x = 0; x + 1 < w; ++x) {
                u16 a = (u16)(y * w + x), b = (u16)(a + 1), c = (u16)(a + w), d = (u16)(c + 1);
                idx.insert(idx.end(), {a, b, c, c, b, d});
            }
        }
        p.mode = 4;
        p.vertex_count = w * h;
        p.positions = {(u32)pos.size(), pos.data()};
        p.normals = {(u32)nrm.size(), nrm.data()};
        if (extras) {
            p.texcoord0 = {(u32)uv.size(), uv.data()};
            p.colors = {(u32)col.size(), col.data()};
        }
        p.index_count = (u32)idx.size();
        p.index_data = idx.data();
        p.index_data_size = (u32)idx.size() * 2;
    }
};

// A cooked w x h grid (normals, UVs, colours), its blob kept by the test.
inline std::vector<u8> pool_grid_blob(u32 w, u32 h, f32 lift) {
    PoolGrid grid(w, h, lift, 1);
    GltfPrimitive& p = grid.p;
    TestArena arena;
    BlobBuilder b;
    blob_builder_init(&b, arena.arena, 0);
    SubMeshBlobAsset* rec = (SubMeshBlobAsset*)blob_builder_alloc(&b, sizeof(SubMeshBlobAsset), 8);
    std::vector<u32> remap(p.vertex_count);
    EXPECT_EQ(submesh_encode(&b, rec, &p, "/m", "grid", remap.data(), nullptr, 0, nullptr, 0), 1);
    void* data;
    u32 size;
    blob_builder_finish(&b, arena.get(), &data, &size);
    return std::vector<u8>((u8*)data, (u8*)data + size);
}

inline SubMeshBlobSource pool_source(const std::vector<u8>& blob) {
    return {blob.data(), blob.size(), (const SubMeshBlobAsset*)blob.data()};
}

// Copies a range of a store into a readback buffer on the GPU and reads it (never the CPU copy).
template <typename T>
inline std::vector<T> pool_read_back(GpuBuffer buffer, u32 first, u32 count) {
    u32 bytes = count * (u32)sizeof(T);
    GpuBufferDesc rd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, bytes, 0, nullptr, 1, "pool readback", 0};
    GpuBuffer rb = gpu_make_buffer(&rd);
    gpu_begin_frame();
    gpu_copy_buffer(rb, 0, buffer, first * (u32)sizeof(T), bytes);
    gpu_queue_buffer_read(rb);
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<T> out(count);
    EXPECT_EQ(gpu_get_buffer_read(rb, 0, out.data(), bytes), 1u);
    gpu_destroy_buffer(rb);
    return out;
}

inline std::vector<u32> pool_expected_words(const std::vector<u8>& blob, std::vector<u16>* indices) {
    TestArena arena;
    SubMeshBlobSource src = pool_source(blob);
    SubMeshPacked p;
    const char* error = nullptr;
    EXPECT_EQ(submesh_blob_decode(&src, &p, arena.get(), &error), 1);
    if (indices) indices->assign(p.indices, p.indices + p.index_count);
    return std::vector<u32>(p.vertices, p.vertices + (size_t)p.vertex_count * p.stride);
}
