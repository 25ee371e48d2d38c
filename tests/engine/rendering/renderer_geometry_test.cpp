// The renderer's geometry on lavapipe with validation: the pool and template store made by
// renderer_init, a deferred cooked submesh decoded by renderer_update and read back from the GPU,
// submesh upload (bounds computed, kept, widened by one ulp, refused), u32 index narrowing, the
// u16 vertex limit, stale handles, and the upload rule during recording.
#include "engine/rendering/renderer_geometry.h"

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "geometry_test_util.h"
#include "renderer_test_util.h"

namespace {

// Each test gets a fresh renderer on a validated device, so submesh counts and handles start from
// nothing. Room for eight submeshes and small vertex and index reserves are enough here, since the
// largest mesh uploaded is one line of 65535 vertices.
struct RendererGeometryTest : GpuValidatedDeviceTest {
    RendererState* r = nullptr;
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        RendererInitDesc d = {};
        d.output_width = 64;
        d.output_height = 32;
        d.max_submeshes = 8;
        d.vertex_buffer_reserve = QV_MB(16);
        d.index_buffer_reserve = QV_MB(8);
        r = renderer_init(&d);
    }
    // Runs in the reverse order of SetUp: the renderer's GPU objects live on the device, so it has
    // to shut down before the base fixture tears the device down.
    void TearDown() override {
        renderer_shutdown(r);
        GpuValidatedDeviceTest::TearDown();
    }
    // One whole renderer frame. Submesh changes land in the CPU words first, so a test calls this
    // before it compares the GPU buffers with them.
    void update() { renderer_test_gpu_frame(r); }
};

// One triangle's worth of streams over `n` vertices on a line, u32 indices 0, 1, 2.
struct GeometryLine {
    // These vectors own what desc points to. A copied line would still point into the vectors of
    // the one it was copied from, and growing a vector would leave its pointer dangling.
    std::vector<f32> pos, nrm;
    std::vector<u32> idx{0, 1, 2};
    SubMeshDesc desc = {};
    // Vertex i sits at (0.5 * i, 1, -2), so four vertices span x from 0 to 1.5 and are flat in y
    // and z. The triangle uses vertices 0 to 2 whatever n is, so n must be at least 3. The bounds
    // stay zero, which leaves them to the upload to compute.
    explicit GeometryLine(u32 n) {
        for (u32 i = 0; i < n; ++i) {
            pos.insert(pos.end(), {(f32)i * 0.5f, 1.0f, -2.0f});
            nrm.insert(nrm.end(), {0.0f, 1.0f, 0.0f});
        }
        desc.vertex_count = n;
        desc.index_count = 3;
        desc.index_format = 1;
        desc.indices = idx.data();
        desc.positions = pos.data();
        desc.normals = nrm.data();
    }
};

// A skinned line with colours: joints j, j+1, j+2, j+3 at vertex 0 counting up, uneven weights.
struct SkinnedLine : GeometryLine {
    std::vector<f32> col, weights;
    std::vector<u16> joints;
    explicit SkinnedLine(u32 n) : GeometryLine(n) {
        for (u32 i = 0; i < n; ++i) {
            col.insert(col.end(), {0.25f * (f32)i, 0.5f, 1.0f, 1.0f});
            weights.insert(weights.end(), {0.5f, 0.25f, 0.125f, 0.125f});
        }
        set_joints(0);
        desc.colors = col.data();
        desc.joint_weights = weights.data();
    }
    // Numbers the joints consecutively, four to a vertex, so the highest is first + 4 *
    // vertex_count - 1: five vertices from 200 end at 219. The pointer is taken again after the
    // fill because push_back may have moved the storage.
    void set_joints(u32 first) {
        joints.clear();
        for (u32 i = 0; i < desc.vertex_count * 4; ++i) joints.push_back((u16)(first + i));
        desc.joint_indices = joints.data();
    }
};

// The joints and weight bytes of a submesh as its packed words hold them (CPU copy).
struct SubmeshJoints {
    std::vector<u16> joints;
    std::vector<f32> weights;
};
// Decodes with the stride, joint width and bounds stored in the submesh's own range, so it reads
// byte and 16-bit joints alike. Only the joint and weight outputs are set; the zeroed rest of the
// record asks for nothing else. It reads the CPU words, so no frame is needed first.
SubmeshJoints submesh_joints(RendererState* r, u64 h) {
    const GeometryRange& g = renderer_get_submesh(r, h)->range;
    SubmeshJoints out;
    out.joints.resize((size_t)g.vertex_count * 4);
    out.weights.resize((size_t)g.vertex_count * 4);
    MeshUnpacked u = {};
    u.joints = out.joints.data();
    u.weights = out.weights.data();
    mesh_unpack_vertices(renderer_geometry_vertex_words(r) + g.vertices.first, g.vertex_count, g.stride, g.has_uv1, 1,
                         g.joint_index_bits == 16, g.bounds_min, g.bounds_max, g.uv_min, g.uv_extent, &u);
    return out;
}

}  // namespace

TEST_F(RendererGeometryTest, init_makes_the_pool_and_templates_and_update_decodes_deferred_submeshes) {
    ASSERT_NE(r->geometry, nullptr);
    ASSERT_NE(renderer_geometry_vertex_buffer(r), 0u);
    ASSERT_NE(renderer_geometry_index_buffer(r), 0u);
    std::vector<u8> blob = pool_grid_blob(9, 7, 1.0f);
    std::vector<u16> idx;
    std::vector<u32> words = pool_expected_words(blob, &idx);
    SubMeshBlobSource src = pool_source(blob);
    GeometryRange later;
    // Adds the blob to the pool directly rather than through renderer_upload_submesh. The range is
    // known at once, but the decode stays pending until the frame below runs.
    ASSERT_EQ(geometry_pool_add_blob(r->geometry->pool, &src, 1, &later), 1);
    update();
    EXPECT_EQ(geometry_pool_stats(r->geometry->pool).pending_decodes, 0u);
    // The draw stage flushed the decoded range: the GPU store holds it.
    EXPECT_EQ(pool_read_back<u32>(renderer_geometry_vertex_buffer(r), later.vertices.first, later.vertices.count),
              words);
    EXPECT_EQ(pool_read_back<u16>(renderer_geometry_index_buffer(r), later.indices.first, later.index_count), idx);

    // Equal keys share one template through the renderer's wrappers; the last release frees it.
    RendererMaterial m = {};
    u16 a = renderer_draw_template_acquire(r, 7, &m, later.indices.first, later.index_count);
    u16 b = renderer_draw_template_acquire(r, 7, &m, later.indices.first, later.index_count);
    EXPECT_EQ(a, b);
    ASSERT_NE(renderer_draw_template(r, a), nullptr);
    EXPECT_EQ(renderer_draw_template(r, a)->ref_count, 2u);
    renderer_draw_template_release(r, a);
    renderer_draw_template_release(r, b);
    // Two acquires need two releases: the count goes from 2 to 0, and only then does the lookup
    // give null.
    EXPECT_EQ(renderer_draw_template(r, a), nullptr);
}

TEST_F(RendererGeometryTest, upload_narrows_u32_indices_and_fits_or_keeps_or_widens_the_bounds) {
    GeometryLine line(4);
    u64 computed = renderer_upload_submesh(r, &line.desc);
    ASSERT_NE(computed, 0u);
    RendererSubmeshInfo info;
    renderer_submesh_info(r, computed, &info);
    // Four vertices at x = 0, 0.5, 1 and 1.5 give an extent of 1.5; y and z are constant, so their
    // extents are exactly 0.
    const f32 want_min[3] = {0.0f, 1.0f, -2.0f}, want_extent[3] = {1.5f, 0.0f, 0.0f};
    for (u32 a = 0; a < 3; ++a) {
        EXPECT_EQ(info.bounds_min[a], want_min[a]);
        EXPECT_EQ(info.bounds_extent[a], want_extent[a]);
    }
    EXPECT_EQ(info.index_count, 3u);
    const u16* indices = renderer_geometry_indices(r) + info.first_index;
    EXPECT_EQ(std::vector<u16>(indices, indices + 3), (std::vector<u16>{0, 1, 2}));
    // A NaN in the first vertex leaves the computed box to the others (it would make it all NaN).
    GeometryLine nan_first(4);
    // Only y of vertex 0 is NaN. Its x = 0 must still count, or the box would start at 0.5 instead
    // of the expected 0.
    nan_first.pos[1] = NAN;
    u64 skipped = renderer_upload_submesh(r, &nan_first.desc);
    ASSERT_NE(skipped, 0u);
    renderer_submesh_info(r, skipped, &info);
    for (u32 a = 0; a < 3; ++a) {
        EXPECT_EQ(info.bounds_min[a], want_min[a]) << a;
        EXPECT_EQ(info.bounds_extent[a], want_extent[a]) << a;
    }
    renderer_destroy_submesh(r, skipped);

    struct Case {
        const char* name;
        f32 min_x, max_x;  // the other axes are given exactly
        f32 stored_min_x, stored_max_x;
        bool warns;
    };
    // The x of the last of four vertices, 3 * 0.5. The cases move one side of the box by a single
    // float step around the true range of 0 to 1.5; a box that falls short is stored widened to
    // the positions, with one warning.
    const f32 hi = 1.5f;
    const Case cases[] = {
        {"larger box kept", -1.0f, 4.0f, -1.0f, 4.0f, false},
        {"max one ulp short", 0.0f, nextafterf(hi, 0.0f), 0.0f, hi, true},
        {"min one ulp over", nextafterf(0.0f, 1.0f), hi, 0.0f, hi, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GeometryLine l(4);
        l.desc.bounds_min[0] = c.min_x;
        l.desc.bounds_max[0] = c.max_x;
        // The y and z bounds match the positions exactly, so x alone decides whether the box is
        // kept or widened.
        l.desc.bounds_min[1] = l.desc.bounds_max[1] = 1.0f;
        l.desc.bounds_min[2] = l.desc.bounds_max[2] = -2.0f;
        TestLogCapture log;
        u64 h = renderer_upload_submesh(r, &l.desc);
        const RendererSubmesh* s = renderer_get_submesh(r, h);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->range.bounds_min[0], c.stored_min_x);
        EXPECT_EQ(s->range.bounds_max[0], c.stored_max_x);
        u32 warns = 0;
        for (const auto& line : log.lines)
            warns += line.message.find("miss the positions by one ulp") != std::string::npos;
        EXPECT_EQ(warns, c.warns ? 1u : 0u);
        renderer_destroy_submesh(r, h);
    }
}

TEST_F(RendererGeometryTest, destroyed_handles_stay_dead_after_their_slot_is_reused) {
    GeometryLine line(3);
    u64 first = renderer_upload_submesh(r, &line.desc);
    renderer_destroy_submesh(r, first);
    // A second destroy of the same handle must do nothing; the count below would show it if the
    // submesh were taken off twice.
    renderer_destroy_submesh(r, first);  // nothing
    EXPECT_EQ(renderer_submesh_count(r), 0u);
    u64 second = renderer_upload_submesh(r, &line.desc);
    EXPECT_NE(second, first);
    EXPECT_EQ(renderer_get_submesh(r, first), nullptr);
    EXPECT_NE(renderer_get_submesh(r, second), nullptr);
    RendererSubmeshInfo info;
    // The record is not initialised here, so the zeros checked below must have been written by the
    // call, even for a dead handle.
    renderer_submesh_info(r, first, &info);
    EXPECT_EQ(info.index_count, 0u);
    EXPECT_EQ(info.vertex_stride, 0u);
}

TEST_F(RendererGeometryTest, the_vertex_limit_is_65535) {
    GeometryLine line(65535);
    EXPECT_NE(renderer_upload_submesh(r, &line.desc), 0u);
}

// Byte joints take two words per vertex, one for four indices and one for four weights.
// Sixteen-bit indices need one word more, so promotion raises the stride from 7 to 8 and the
// vertices must be written out again at the new stride.
TEST_F(RendererGeometryTest, joint_updates_rewrite_in_place_until_an_index_passes_255_then_promote_to_16_bits) {
    SkinnedLine line(5);
    u64 h = renderer_upload_submesh(r, &line.desc);
    RendererSubmeshInfo before;
    renderer_submesh_info(r, h, &before);
    ASSERT_EQ(before.vertex_stride, 7u);  // 4 + colour + two joint words
    const u32* cpu = renderer_geometry_vertex_words(r);
    // A copy, not a pointer: the update rewrites the same words in place, and the later checks
    // need the values from before it.
    std::vector<u32> old_words(cpu + before.first_vertex_word, cpu + before.first_vertex_word + 5 * 7);

    line.set_joints(200);  // the last index is 219: still bytes
    // Makes the weights of vertex 0 sum to 4.5, so the stored first weight must be normalised to 4
    // / 4.5, about 0.889. The tolerance is half a step of a byte weight.
    line.weights[0] = 4.0f;
    renderer_submesh_update_joints(r, h, &line.desc);
    RendererSubmeshInfo in_place;
    renderer_submesh_info(r, h, &in_place);
    EXPECT_EQ(in_place.first_vertex_word, before.first_vertex_word);
    EXPECT_EQ(in_place.vertex_stride, 7u);
    SubmeshJoints got = submesh_joints(r, h);
    EXPECT_EQ(got.joints, line.joints);
    EXPECT_NEAR(got.weights[0], 4.0f / 4.5f, 0.5f / 255.0f);
    // Words 0 to 4 of each vertex come before the joints, and a joint update must leave them bit
    // for bit as they were.
    for (u32 v = 0; v < 5; ++v) {
        for (u32 w = 0; w < 5; ++w) EXPECT_EQ(cpu[before.first_vertex_word + v * 7 + w], old_words[v * 7 + w]);
    }
    update();
    EXPECT_EQ(pool_read_back<u32>(renderer_geometry_vertex_buffer(r), in_place.first_vertex_word, 5 * 7),
              std::vector<u32>(cpu + in_place.first_vertex_word, cpu + in_place.first_vertex_word + 5 * 7));

    line.set_joints(240);  // reaches 259
    renderer_submesh_update_joints(r, h, &line.desc);
    RendererSubmeshInfo promoted;
    renderer_submesh_info(r, h, &promoted);
    EXPECT_EQ(promoted.vertex_stride, 8u);
    EXPECT_EQ(promoted.layout_flags & 2u, 2u);
    EXPECT_EQ(renderer_get_submesh(r, h)->range.joint_index_bits, 16u);
    EXPECT_EQ(submesh_joints(r, h).joints, line.joints);
    // Position, normal, tangent, UV and colour words keep their quantisation.
    cpu = renderer_geometry_vertex_words(r);
    // The same five leading words are compared across the two layouts: vertex v starts at v * 8 in
    // the promoted range and at v * 7 in the saved copy.
    for (u32 v = 0; v < 5; ++v) {
        for (u32 w = 0; w < 5; ++w) EXPECT_EQ(cpu[promoted.first_vertex_word + v * 8 + w], old_words[v * 7 + w]);
    }
    update();
    EXPECT_EQ(pool_read_back<u32>(renderer_geometry_vertex_buffer(r), promoted.first_vertex_word, 5 * 8),
              std::vector<u32>(cpu + promoted.first_vertex_word, cpu + promoted.first_vertex_word + 5 * 8));

    // Once at 16 bits, small indices stay in place.
    line.set_joints(3);
    // Indices 3 to 22 would fit in bytes again, but the submesh keeps its 16-bit layout and its
    // place.
    renderer_submesh_update_joints(r, h, &line.desc);
    RendererSubmeshInfo after;
    renderer_submesh_info(r, h, &after);
    EXPECT_EQ(after.first_vertex_word, promoted.first_vertex_word);
    EXPECT_EQ(submesh_joints(r, h).joints, line.joints);
    renderer_submesh_update_joints(r, 0, &line.desc);  // no handle: nothing
}

using RendererGeometryDeathTest = RendererGeometryTest;

TEST_F(RendererGeometryDeathTest, joint_updates_of_mismatched_descriptions_assert) {
    // The threadsafe style starts the test binary afresh for each death check and runs this test
    // up to that statement, instead of going on in a fork of a process that may have other
    // threads. The parent's renderer is therefore untouched by the failing calls.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GeometryLine still(5);
    u64 rigid = renderer_upload_submesh(r, &still.desc);
    SkinnedLine line(5);
    u64 skinned = renderer_upload_submesh(r, &line.desc);
    struct Case {
        const char* name;
        bool rigid;
        u32 vertex_count;
        u32 first_joint;
        bool drop_colors;
        const char* message;
    };
    // Each case breaks one condition. Joints from 250 end at 269, past 255, so the last case does
    // reach promotion, where the missing colours matter.
    const Case cases[] = {
        {"static submesh", true, 5, 0, false, "submesh update_joints: submesh is not skinned"},
        {"fewer vertices", false, 4, 0, false, "submesh update_joints: vertex count mismatch"},
        {"promotion without colours", false, 5, 250, true,
         "update_joints promotion: submesh has colors but desc lacks them"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SkinnedLine d(5);
        d.set_joints(c.first_joint);
        // Lowered only after set_joints, which sizes the joints by this count; the arrays still
        // hold five vertices while the description claims four.
        d.desc.vertex_count = c.vertex_count;
        if (c.drop_colors) d.desc.colors = nullptr;
        EXPECT_DEATH(renderer_submesh_update_joints(r, c.rigid ? rigid : skinned, &d.desc), c.message);
    }
}

TEST_F(RendererGeometryDeathTest, bad_descriptions_and_uploads_while_recording_assert) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        // One vertex past the largest accepted count, which the_vertex_limit_is_65535 uploads
        // successfully.
        GeometryLine l(65536);
        EXPECT_DEATH(renderer_upload_submesh(r, &l.desc), "65536 vertices is past the u16 index limit \\(65535\\)");
    }
    {
        GeometryLine l(3);
        // Three vertices allow indices 0 to 2, so 3 is the first value out of range.
        l.idx[1] = 3;
        EXPECT_DEATH(renderer_upload_submesh(r, &l.desc), "index 1 is 3 but the mesh has 3 vertices");
    }
    {
        GeometryLine l(4);
        l.desc.bounds_min[0] = 0.0f;
        l.desc.bounds_max[0] = 1.4f;  // misses the last vertex by far more than an ulp
        l.desc.bounds_min[1] = l.desc.bounds_max[1] = 1.0f;
        l.desc.bounds_min[2] = l.desc.bounds_max[2] = -2.0f;
        EXPECT_DEATH(renderer_upload_submesh(r, &l.desc), "do not contain the positions");
    }
    {
        GeometryLine l(3);
        l.desc.normals = nullptr;
        EXPECT_DEATH(renderer_upload_submesh(r, &l.desc),
                     "positions and normals are required \\(positions set, "
                     "normals NULL\\)");
    }
    {
        GeometryLine l(3);
        ASSERT_GT(r->feature_count, 0u);
        // Pretends that feature 0 is recording. The message names the feature, hence the check
        // above that slot 0 is in use. The -1 put back afterwards means that no feature records,
        // so the teardown runs in the normal state.
        r->recording_feature = 0;
        EXPECT_DEATH(renderer_upload_submesh(r, &l.desc), "geometry uploads run outside pass recording; feature '");
        r->recording_feature = -1;
    }
}
