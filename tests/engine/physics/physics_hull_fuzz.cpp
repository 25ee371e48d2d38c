// Fuzz entry for hull building and the cooked-hull check. The first byte picks the target: even,
// the rest is a point cloud (a max_vertices byte, a tolerance byte, a tiling byte, then 12-byte
// points; the tiling byte repeats the cloud up to 255 times, shifted, for large counts); odd, the
// rest is a cooked hull blob as read from a file. Only the documented results may come out: a build
// gives 0 to 3 and a blob that passes its own check; a blob is refused or read safely. Built into
// test_physics, where a seeded mutation loop drives it; linked alone with -fsanitize=fuzzer it
// serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/physics_collision/hull_build.h"
#include "lib/memory.h"

static void hull_fuzz_check(bool ok) {
    if (!ok) abort();
}

static void hull_fuzz_cloud(const uint8_t* data, size_t size) {
    if (size < 3) return;
    static Arena* arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
    arena_reset(arena);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    u32 n = (u32)((size - 3) / 12);
    std::vector<v3> points;
    u32 tiles = data[2] ? data[2] : 1;
    for (u32 t = 0; t < tiles; t++)
        for (u32 i = 0; i < n; i++) {
            v3 p;
            memcpy(&p, data + 3 + 12 * i, 12);
            p.x += (f32)t * 0.25f;
            points.push_back(p);
        }
    HullBuildDesc desc = {points.data(), (u32)points.size(), (i32)(i8)data[0], (f32)data[1] * 0.01f};
    PhysicsHullBlob* blob = (PhysicsHullBlob*)&desc;
    i32 result = hull_build(&desc, &alloc, &blob);
    hull_fuzz_check(result >= 0 && result <= 3);
    hull_fuzz_check((result == 0) == (blob != nullptr));
    if (blob)
        hull_fuzz_check(
            hull_blob_check(blob, hull_blob_size(blob->vertex_count, blob->face_count, blob->half_edge_count), nullptr) ==
            1);
}

static void hull_fuzz_blob(const uint8_t* data, size_t size) {
    // Copied into 16-byte aligned memory, as a loader reads a file.
    std::vector<u64> copy(size / 8 + 2);
    memcpy(copy.data(), data, size);
    const char* error = nullptr;
    i32 ok = hull_blob_check(copy.data(), size, &error);
    hull_fuzz_check(ok == 0 || ok == 1);
    hull_fuzz_check(ok == 1 || error != nullptr);
    if (!ok) return;
    HullView v = hull_view_from_blob((const PhysicsHullBlob*)copy.data());
    const v3 dirs[] = {{1, 0, 0}, {0, -1, 0}, {0.3f, 0.2f, -1}, {0, 0, 0}};
    for (const v3& d : dirs) hull_fuzz_check(hull_support(&v, d) < v.vertex_count);
    for (u32 f = 0; f < v.face_count; f++) hull_fuzz_check(v.half_edges[v.face_edges[f]].face == f);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1)
        hull_fuzz_blob(data + 1, size - 1);
    else
        hull_fuzz_cloud(data + 1, size - 1);
    return 0;
}
