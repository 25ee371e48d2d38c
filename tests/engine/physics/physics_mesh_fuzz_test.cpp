// Drives the mesh fuzz entry (physics_mesh_fuzz.cpp) with a fixed-seed mutation loop: cooks from
// a grid, a soup and a cube with any float bits and indices past the vertex count, byte flips of a
// cooked blob before its load check, and byte flips of a terrain before its arrays check.
#include <gtest/gtest.h>

#include <string>

#include "engine/physics/physics_mesh_test_util.h"
#include "lib/data/fuzz_mutate.h"
#include "support/test_log_capture.h"

int physics_mesh_fuzz_input(const uint8_t* data, size_t size);

namespace {

std::string mesh_fuzz_cook_seed(const MeshTestData& m, u8 fast) {
    std::string s;
    s += (char)0;
    s += (char)fast;
    s += (char)m.vertices.size();
    s.append((const char*)m.vertices.data(), m.vertices.size() * sizeof(v3));
    for (u32 i : m.indices) s += (char)i;
    return s;
}

void mesh_fuzz_run(const std::string& seed, u32 rounds, u64 stream) {
    const char alphabet[] = {0, 1, 2, 0x3f, (char)0x80, (char)0xbf, 0x7f, (char)0xff, (char)0xc0, 0x40};
    Pcg32 g;
    pcg32_seed(&g, 0x6d657368u, stream);
    std::string body = seed;
    for (u32 i = 0; i <= rounds; i++) {
        physics_mesh_fuzz_input((const uint8_t*)body.data(), body.size());
        if (pcg32_range_u32(&g, 0, 40) == 0) body = seed;
        char target = body.empty() ? seed[0] : body[0];
        fuzz_mutate(&body, &g, alphabet, sizeof alphabet, 4096);
        if (!body.empty()) body[0] = target;
    }
}

}  // namespace

TEST(PhysicsMeshFuzz, seeded_mutations_are_refused_or_answered) {
    TestLogCapture quiet;  // refusals log at ERROR
    mesh_fuzz_run(mesh_fuzz_cook_seed(mesh_test_grid(5, 4, 3, 0.5f), 0), 400, 1);
    mesh_fuzz_run(mesh_fuzz_cook_seed(mesh_test_soup(4, 12, 5.0f), 1), 400, 2);
    mesh_fuzz_run(mesh_fuzz_cook_seed(mesh_test_cube(), 0), 400, 3);
    std::string flips(1, (char)1);
    for (u32 i = 0; i < 8; i++) flips += std::string{(char)(96 + 4 * i), (char)1};
    mesh_fuzz_run(flips, 1500, 4);
    // Terrain record, heights and patch flips: (region, offset, xor) triples.
    std::string terrain(1, (char)2);
    for (u32 i = 0; i < 6; i++) terrain += std::string{(char)(i % 3), (char)(8 * i), (char)0};
    mesh_fuzz_run(terrain, 1500, 5);
}
