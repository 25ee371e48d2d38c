// Drives the hull fuzz entry (physics_hull_fuzz.cpp) with a fixed-seed mutation loop: clouds (box
// corners with inner and duplicate points, a sphere, a cloud with a NaN and an infinity, a tiled
// cloud of thousands of points) and cooked blobs (a cube, a 40-vertex sphere hull).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/physics/physics_hull_test_util.h"
#include "lib/data/fuzz_mutate.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string hull_fuzz_cloud_seed(const std::vector<v3>& points, i8 max_vertices, u8 tiles) {
    std::string s(1, '\0');
    s += (char)max_vertices;
    s += (char)0;
    s += (char)tiles;
    s.append((const char*)points.data(), points.size() * sizeof(v3));
    return s;
}

void hull_fuzz_run(const std::string& seed, u32 rounds, u64 stream) {
    const char alphabet[] = {0, 1, 4, 0x3f, (char)0x80, (char)0xbf, 0x7f, (char)0xff, (char)0xc0, 0x40};
    Pcg32 g;
    pcg32_seed(&g, 0x4a11f00du, stream);
    std::string body = seed;
    for (u32 i = 0; i <= rounds; i++) {
        LLVMFuzzerTestOneInput((const uint8_t*)body.data(), body.size());
        if (pcg32_range_u32(&g, 0, 40) == 0) body = seed;
        // Keep the target byte: the loop fuzzes one target per seed.
        char target = body.empty() ? seed[0] : body[0];
        fuzz_mutate(&body, &g, alphabet, sizeof alphabet, 8192);
        if (!body.empty()) body[0] = target;
    }
}

}  // namespace

TEST(PhysicsHullFuzz, seeded_mutations_of_point_clouds) {
    TestLogCapture quiet;  // refused clouds log at ERROR
    std::vector<v3> box = hull_test_box_corners(v3{0, 0, 0}, v3{1, 2, 3});
    std::vector<v3> inner = box;
    for (const v3& p : box) inner.push_back(v3{p.x * 0.5f, p.y * 0.5f, p.z}), inner.push_back(p);
    std::vector<v3> odd = hull_test_cube_cloud(3, 24, 5.0f);
    odd[4].y = __builtin_nanf("");
    odd[9].z = -__builtin_inff();
    const std::string seeds[] = {
        hull_fuzz_cloud_seed(inner, 0, 1),
        hull_fuzz_cloud_seed(hull_test_sphere_cloud(5, 60, 2.0f), 12, 1),
        hull_fuzz_cloud_seed(odd, 0, 1),
        hull_fuzz_cloud_seed(hull_test_sphere_cloud(6, 40, 1.0f), 0, 200),
    };
    u64 stream = 1;
    for (const std::string& seed : seeds) hull_fuzz_run(seed, 600, stream++);
}

TEST(PhysicsHullFuzz, seeded_mutations_of_cooked_blobs) {
    TestArena arena;
    const std::vector<v3> clouds[] = {hull_test_box_corners(v3{1, 2, 3}, v3{1, 1, 1}), hull_test_sphere_cloud(8, 40, 1.0f)};
    u64 stream = 11;
    for (const std::vector<v3>& cloud : clouds) {
        PhysicsHullBlob* blob = nullptr;
        ASSERT_EQ(hull_test_build(cloud, arena.get(), &blob), 0);
        std::string seed(1, '\1');
        seed.append((const char*)blob, hull_blob_size(blob->vertex_count, blob->face_count, blob->half_edge_count));
        hull_fuzz_run(seed, 2000, stream++);
    }
}

// Inputs that once broke the builder, fed to the entry whole: each must come out as a result, never
// a trap.
TEST(PhysicsHullFuzz, clouds_that_once_broke_the_builder) {
    TestLogCapture quiet;
    const struct {
        const char* what;
        std::vector<u8> bytes;
    } rows[] = {
        // Lines of 47 points side by side, one 25,000 away: merges left a face's loop open (a
        // triangle wholly inside the face absorbing it), and its plane update ran off the loop.
        {"three lines", {0x00, 0x20, 0x01, 0x2f, 0x00, 0x00, 0x00, 0xbf, 0x00, 0xbf, 0x80, 0x81, 0x00, 0x00,
                         0x80, 0xbf, 0x00, 0x00, 0x80, 0xbf, 0x00, 0x00, 0x80, 0xbf, 0x00, 0x00, 0x80, 0x3f,
                         0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6}},
        {"five lines",
         {0x00, 0x20, 0x01, 0x2f, 0x00, 0x00, 0x00, 0x00, 0xbf, 0x81, 0x00, 0x80, 0xbf, 0x00, 0x80, 0xbf,
          0x00, 0x00, 0x80, 0x3b, 0x00, 0x00, 0x80, 0xbf, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0xc6, 0xc6,
          0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6,
          0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x80}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(LLVMFuzzerTestOneInput(row.bytes.data(), row.bytes.size()), 0);
    }
}
