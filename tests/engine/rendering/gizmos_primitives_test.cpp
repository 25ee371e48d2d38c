// The gizmo primitive models end to end: tools/gizmo_primitives writes the five GLB files into a
// temporary project, the model importer cooks each, and the first submesh of every cooked model
// has the orientation the gizmo shapes rely on, decodes into packed vertex words and builds the
// shared gizmo geometry; a loaded model that does not decode leaves the shapes undrawn.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/assets.h"
#include "engine/assets/cook/cook_test_support.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/assets/import/glb_import.h"
#include "engine/assets/import/import_fixture.h"
#include "engine/assets/import/submesh_encode.h"
#include "engine/rendering/gizmos.h"
#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/submesh_decode.h"
#include "gizmos_test_util.h"
#include "lib/blob_asset.h"
#include "model_cook_test_util.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"

TEST(GizmoPrimitives, generated_models_cook_in_the_orientation_the_shapes_expect) {
    CookTempProject project;
    import_fixture_cooked_shader();
    std::string command = std::string("python3 '") + QV_GIZMO_PRIMITIVES_TOOL + "' src/primitives";
    ASSERT_EQ(system(command.c_str()), 0) << command;
    struct Case {
        const char* name;
        f32 min[3], max[3];
        u32 index_count;
    } cases[] = {
        {"cube", {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}, 36},
        {"sphere", {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}, 2880},
        {"hemisphere", {-0.5f, 0, -0.5f}, {0.5f, 0.5f, 0.5f}, 1536},  // flat side on y = 0, dome up
        {"cylinder", {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}, 384},
        {"cone", {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}, 192},
    };
    TestArena decoded;  // the five decoded surfaces, kept for the geometry build below
    GizmoSurfaceMesh surfaces[GIZMO_MODEL_PRIMITIVES] = {};
    u32 at = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestArena arena;
        std::string path = std::string("src/primitives/") + c.name + ".glb";
        ModelImportResult* r = glb_import_model_default(path.c_str(), "p/", "p/", nullptr, nullptr, arena.get());
        ASSERT_EQ(r->ok, 1u) << (r->import ? r->import->error : "");
        const char* error = nullptr;
        const SubMeshBlobAsset* sub = gizmo_model_first_submesh(r->model, r->model_size, &error);
        ASSERT_NE(sub, nullptr) << error;
        EXPECT_EQ(sub->index_format, 0u);  // 16-bit, as the shared index buffer holds them
        EXPECT_EQ(sub->index_count, c.index_count);
        EXPECT_GT(sub->vertex_count, 0u);
        for (u32 k = 0; k < 3; k++) {
            EXPECT_NEAR(sub->aabb_min[k], c.min[k], 1e-5f) << k;
            EXPECT_NEAR(sub->aabb_max[k], c.max[k], 1e-5f) << k;
        }

        // Decoded: the cooked counts, words per vertex by the record's streams, indices inside the
        // mesh, and words that unpack to vertices filling the packing box on every axis.
        GizmoSurfaceMesh& m = surfaces[at++];
        ASSERT_EQ(gizmo_model_decode_surface(r->model, r->model_size, &m, decoded.get(), &error), 1) << error;
        EXPECT_EQ(m.vertex_count, sub->vertex_count);
        EXPECT_EQ(m.index_count, c.index_count);
        EXPECT_EQ(m.words_per_vertex, submesh_blob_stride(sub->flags));
        EXPECT_GE(m.words_per_vertex, 4u);
        // Only vertices the triangles use are checked: the cook keeps unused source vertices (the
        // sphere's spare poles) at the end, and nothing draws or decodes them meaningfully.
        std::vector<u8> used(m.vertex_count);
        for (u32 i = 0; i < m.index_count; i++) {
            ASSERT_LT(m.indices[i], m.vertex_count) << i;
            used[m.indices[i]] = 1;
        }
        std::vector<f32> positions(3 * m.vertex_count);
        MeshUnpacked out = {};
        out.positions = positions.data();
        const f32 uv_min[2] = {0, 0}, uv_extent[2] = {1, 1};
        mesh_unpack_vertices(m.words, m.vertex_count, m.words_per_vertex, 0, 0, 0, m.bounds_min, m.bounds_max, uv_min,
                             uv_extent, &out);
        for (u32 k = 0; k < 3; k++) {
            EXPECT_NEAR(m.bounds_min[k], c.min[k], 1e-5f) << k;
            EXPECT_NEAR(m.bounds_max[k], c.max[k], 1e-5f) << k;
            f32 lo = 1e9f, hi = -1e9f;
            for (u32 v = 0; v < m.vertex_count; v++)
                if (used[v]) lo = fminf(lo, positions[3 * v + k]), hi = fmaxf(hi, positions[3 * v + k]);
            EXPECT_NEAR(lo, c.min[k], 1e-4f) << k;
            EXPECT_NEAR(hi, c.max[k], 1e-4f) << k;
        }
        // Cooked positions keep 11 bits a component: within a step (1/2047) of the radius.
        if (!strcmp(c.name, "sphere"))
            for (u32 v = 0; v < m.vertex_count; v++) {
                if (!used[v]) continue;
                const f32* p = &positions[3 * v];
                ASSERT_NEAR(sqrtf(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 0.5f, 5e-4f) << v;
            }
        // A blob cut short is refused with the decoder's or the array check's text, the output cleared.
        GizmoSurfaceMesh cut;
        memset(&cut, 0xAB, sizeof cut);
        EXPECT_EQ(gizmo_model_decode_surface(r->model, r->model_size / 2, &cut, decoded.get(), &error), 0);
        EXPECT_NE(error, nullptr);
        EXPECT_EQ(cut.words, nullptr);
        EXPECT_EQ(cut.vertex_count, 0u);

        // A copy whose first mesh lost its submeshes, and one without meshes, are refused by name.
        std::vector<u8> copy((const u8*)r->model, (const u8*)r->model + r->model_size);
        ModelBlobAsset* model = (ModelBlobAsset*)copy.data();
        u32 meshes = 0;
        MeshBlobAsset* mesh = (MeshBlobAsset*)blob_array_checked(
            copy.data(), copy.size(), &model->meshes, sizeof(MeshBlobAsset), "MeshBlobAsset", &meshes, &error);
        ASSERT_EQ(meshes, 1u);
        memset(&mesh->submeshes, 0, sizeof mesh->submeshes);
        EXPECT_EQ(gizmo_model_first_submesh(copy.data(), copy.size(), &error), nullptr);
        EXPECT_STREQ(error, "gizmo primitive has no submeshes");
        memset(&model->meshes, 0, sizeof model->meshes);
        EXPECT_EQ(gizmo_model_first_submesh(copy.data(), copy.size(), &error), nullptr);
        EXPECT_STREQ(error, "gizmo primitive has no meshes");
        EXPECT_EQ(gizmo_model_first_submesh(copy.data(), 16, &error), nullptr);
        EXPECT_NE(error, nullptr);
    }
    // The five decoded surfaces build the shared geometry: copied as decoded, in primitive order.
    {
        TestMainThread main;
        gizmo_test::System sys(0, 0, false);
        gizmos_build_geometry(sys.s, surfaces);
        u32 words = 0;
        for (u32 p = 0; p < GIZMO_MODEL_PRIMITIVES; p++) {
            SCOPED_TRACE(p);
            const GizmoPrimitive* g = &sys.s->primitives[p];
            EXPECT_EQ(g->vertex_offset, words);
            EXPECT_EQ(g->words_per_vertex, surfaces[p].words_per_vertex);
            u32 count = surfaces[p].vertex_count * surfaces[p].words_per_vertex;
            EXPECT_EQ(0, memcmp(sys.s->vertex_words + words, surfaces[p].words, 4ull * count));
            EXPECT_EQ(0, memcmp(sys.s->indices + g->first_index, surfaces[p].indices, 2ull * g->index_count));
            words += count;
        }
        EXPECT_EQ(sys.s->primitives[0].wire_vertex_offset, words);
    }
    // The tool's output is the same byte for byte on every run.
    std::string first = cook_test_read("src/primitives/sphere.glb");
    ASSERT_EQ(system(command.c_str()), 0);
    EXPECT_EQ(cook_test_read("src/primitives/sphere.glb"), first);
    EXPECT_GT(first.size(), 1000u);
}

// A primitive model that is ready but does not decode (here one without meshes) ends nothing: one
// ERROR names it, the frame's shapes are dropped for good while lines still draw, and later
// updates neither retry nor log again.
TEST(GizmoPrimitives, a_model_that_does_not_decode_leaves_shapes_undrawn_with_one_error) {
    TestMainThread main;
    AssetSystemCreateDesc ad = {};
    ad.no_builtin_types = 1;
    AssetSystem* assets = asset_system_create(&ad);
    gizmo_test::System sys(0, 0, false);
    sys.s->assets = assets;
    CookedModel empty = cook_model({}, 0, 0);
    for (u32 p = 0; p < GIZMO_MODEL_PRIMITIVES; p++) {
        void* data = asset_heap_alloc(assets, (u32)empty.size);
        memcpy(data, empty.data(), empty.size);
        sys.s->models[p] = asset_set_blob(assets, gizmo_model_paths[p], data, (u32)empty.size, nullptr);
        ASSERT_TRUE(asset_is_ready(assets, sys.s->models[p]));
    }
    TestLogCapture log;
    const f32 white[4] = {1, 1, 1, 1}, a[3] = {0, 0, 0}, b[3] = {1, 0, 0}, half[3] = {1, 1, 1};
    const f32 identity[4] = {0, 0, 0, 1};
    for (u32 frame = 0; frame < 2; frame++) {
        gizmos_add_box(sys.s, a, identity, half, white, 0);
        gizmos_add_line(sys.s, a, b, white, 1, 1);
        sys.update(nullptr);
        EXPECT_EQ(gizmos_primitives_ready(sys.s), 0u);
        EXPECT_EQ(sys.s->shape_lists[0].count, 0u);
        EXPECT_EQ(sys.s->frame_built, 0u);
        EXPECT_EQ(sys.s->scene_segments, 1u);
    }
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
    EXPECT_EQ(log.lines[0].message,
              "gizmos: engine/primitives/cube.glb cannot be used (gizmo primitive has no meshes): gizmo shapes are not "
              "drawn");
    sys.s->assets = nullptr;
    asset_system_destroy(assets);
}
