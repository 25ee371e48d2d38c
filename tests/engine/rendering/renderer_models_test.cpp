// Models on a whole renderer (lavapipe, validation on): bounds over every submesh, default
// materials changed or kept, owned and shared submeshes on destruction, and the refusals.
#include "engine/rendering/renderer_models.h"

#include "instances_test_util.h"

namespace {

struct RendererModelsTest : InstancesFixture {};
using RendererModelsDeathTest = RendererModelsTest;

TEST_F(RendererModelsTest, bounds_cover_every_submesh_and_a_material_becomes_the_default) {
    MaterialHandle rock = material("model_rock", 0), moss = material("model_moss", 0);
    u64 a = box(-1, 1), b = box(2, 5);
    ASSERT_TRUE(renderer_get_submesh(r, a) && renderer_get_submesh(r, b));
    renderer_get_submesh(r, a)->material = rock;
    renderer_get_submesh(r, b)->material = rock;
    // Entry b names a material; entry a's handle has generation 0 and keeps the submesh's own.
    const RendererModelEntry entries[2] = {{a, (u64)handle_slot(moss)}, {b, moss}};
    u64 m = create_model(r, entries, 2, 0);
    const RendererModel* model = renderer_get_model(r, m);
    ASSERT_NE(model, nullptr);
    const f32 expect[6] = {-1, -1, -1, 5, 5, 5};
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(model->bounds[i], expect[i]) << i;
    ASSERT_EQ(model->mesh_count, 1u);
    EXPECT_EQ(model->meshes[0].count, 2u);
    EXPECT_EQ(model->meshes[0].attach_joint, -1);
    EXPECT_EQ(model->meshes[0].attach[15], 1.0f);
    EXPECT_EQ(renderer_get_submesh(r, a)->material, rock);
    EXPECT_EQ(renderer_get_submesh(r, b)->material, moss);
    // Instances made after it see the new default.
    u64 inst = place(b, 0, 0, 0, -5);
    EXPECT_EQ(renderer_submesh_instance_material(r, inst), moss);
}

TEST_F(RendererModelsTest, destroying_frees_owned_submeshes_and_leaves_shared_ones) {
    MaterialHandle rock = material("model_rock", 0);
    struct Case {
        u32 shared;
        bool submesh_lives;
    } cases[] = {{0, false}, {1, true}};
    for (const Case& c : cases) {
        u64 s = box(-1, 1);
        const RendererModelEntry e = {s, rock};
        u64 m = create_model(r, &e, 1, c.shared);
        u32 before = renderer_model_count(r);
        renderer_destroy_model(r, m);
        EXPECT_EQ(renderer_model_count(r), before - 1);
        EXPECT_EQ(renderer_get_model(r, m), nullptr);
        EXPECT_EQ(renderer_get_submesh(r, s) != nullptr, c.submesh_lives) << "shared " << c.shared;
        renderer_destroy_model(r, m);  // stale: nothing
    }
}

TEST_F(RendererModelsTest, table_grows_past_its_first_sixteen_slots_with_stable_handles) {
    MaterialHandle rock = material("model_rock", 0);
    u64 s = box(-1, 1);
    const RendererModelEntry e = {s, rock};
    std::vector<u64> handles;
    for (u32 i = 0; i < 40; i++) handles.push_back(create_model(r, &e, 1, 1));
    for (u32 i = 0; i < 40; i++) {
        ASSERT_NE(renderer_get_model(r, handles[i]), nullptr) << i;
        EXPECT_EQ(renderer_get_model(r, handles[i])->meshes[0].submeshes[0], s);
    }
}

TEST_F(RendererModelsDeathTest, empty_lists_and_dead_submeshes_are_refused) {
    MaterialHandle rock = material("model_rock", 0);
    u64 s = box(-1, 1);
    const RendererModelEntry e[2] = {{s, rock}, {s + 7, rock}};
    EXPECT_DEATH(create_model(r, e, 0, 0), "create_model: empty submesh list");
    EXPECT_DEATH(create_model(r, e, 2, 0), "create_model: invalid submesh handle \\(1\\)");
}

}  // namespace
