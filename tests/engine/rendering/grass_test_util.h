// Test helpers for grass: a system over an arena of its own, a camera at a point that sees
// everything, a blade field, and reading GPU-only buffers back.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "compute_test_util.h"
#include "engine/gpu/gpu_res_test.h"
#include "engine/rendering/grass_mesh.h"
#include "engine/rendering/grass_system.h"
#include "lib/allocator_tlsf.h"

namespace grass_test {

struct System {
    TlsfHeap* heap = nullptr;
    Allocator alloc = {};
    GrassSystem* s = nullptr;
    explicit System(GrassSystemDesc d = {}) {
        heap = tlsf_create(QV_GB(1), QV_MB(1), __FILE__, __LINE__);
        tlsf_allocator(&alloc, heap);
        s = grass_system_create(&alloc, &d);
    }
    // Destroying the system gives every byte back.
    ~System() {
        grass_system_destroy(s);
        EXPECT_EQ(heap->used, 0u);
        tlsf_destroy(heap);
    }
    // A field of the given rings with one blade kind, so the update selects its tiles.
    u32 blade_field(std::initializer_list<GrassRingDesc> rings) {
        GrassFieldDesc d = {};
        for (const GrassRingDesc& r : rings) d.rings[d.ring_count++] = r;
        u32 f = grass_field_create(s, &d);
        GrassBladeKindDesc k = {};
        grass_add_blade_kind(s, f, &k);
        return f;
    }
};

// A camera at (x, 0, z) whose frustum keeps every box (all-zero planes pass n·p >= -w).
inline Camera camera_at(f32 x, f32 z) {
    Camera c = {};
    c.lod_origin[0] = x;
    c.lod_origin[2] = z;
    return c;
}

// The first `bytes` of a GPU-only buffer, copied into a readable one.
inline std::vector<u8> grass_read_bytes(GpuBuffer source, u32 bytes) {
    return GpuResTest::read_back(source, bytes ? bytes : 4);
}

// The words of an indirect draw buffer.
inline std::vector<u32> grass_read_words(GpuBuffer source, u32 count) {
    std::vector<u8> bytes = grass_read_bytes(source, count * 4);
    std::vector<u32> words(count);
    memcpy(words.data(), bytes.data(), count * 4);
    return words;
}

}  // namespace grass_test
