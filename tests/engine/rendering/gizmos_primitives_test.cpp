// The gizmo primitive models end to end: tools/gizmo_primitives writes the five GLB files into a
// temporary project, the model importer cooks each, and the first submesh of every cooked model
// has the orientation the gizmo shapes rely on.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/cook/cook_test_support.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/assets/import/glb_import.h"
#include "engine/assets/import/import_fixture.h"
#include "engine/assets/import/submesh_encode.h"
#include "engine/rendering/gizmos.h"
#include "lib/blob_asset.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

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

        // A copy whose first mesh lost its submeshes, and one without meshes, are refused by name.
        std::vector<u8> copy((const u8*)r->model, (const u8*)r->model + r->model_size);
        ModelBlobAsset* model = (ModelBlobAsset*)copy.data();
        u32 meshes = 0;
        MeshBlobAsset* mesh = (MeshBlobAsset*)blob_array_checked(copy.data(), copy.size(), &model->meshes,
                                                                 sizeof(MeshBlobAsset), "MeshBlobAsset", &meshes, &error);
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
    // The tool's output is the same byte for byte on every run.
    std::string first = cook_test_read("src/primitives/sphere.glb");
    ASSERT_EQ(system(command.c_str()), 0);
    EXPECT_EQ(cook_test_read("src/primitives/sphere.glb"), first);
    EXPECT_GT(first.size(), 1000u);
}
