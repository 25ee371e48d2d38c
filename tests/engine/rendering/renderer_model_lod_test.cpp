// Model instance LOD rows chosen by frame preparation on a whole renderer (lavapipe, validation
// on), at the lane count the CTest entry sets: rows by the coverage rule, cull coverage, rows
// drawn and hidden, lazy re-evaluation from the slack, moves applied at preparation, and the row
// limit.
#include "engine/rendering/renderer_model_lod.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/renderer_lod.h"
#include "engine/rendering/renderer_model_instances.h"
#include "engine/rendering/renderer_models.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_settings.h"
#include "geometry_test_util.h"
#include "instances_test_util.h"
#include "support/test_log_capture.h"

namespace {

struct RendererModelLodTest : InstancesFixture {
    MaterialHandle rock = 0;
    u64 rows[3] = {};
    void SetUp() override {
        InstancesFixture::SetUp();
        rock = material("mlod_rock", 0);
        for (u64& m : rows) {
            const RendererModelEntry e = {box(-1, 1), rock};
            m = create_model(r, &e, 1, 1);
        }
    }
    u64 place_lods(f32 z, f32 cull = 0.0f) {
        RendererModelInstanceDesc d = {};
        d.model = rows[0];
        d.transform = {{0, 0, z}, {0, 0, 0, 1}, {1, 1, 1}};
        d.cull_coverage = cull;
        u64 h = model_instantiate(r, &d);
        add_lod(r, h, rows[1], 0.5f);
        add_lod(r, h, rows[2], 0.1f);
        return h;
    }
    bool row_drawn(u64 h, u32 row) {
        const RendererModelInstance* inst = renderer_model_instance_get(r, h);
        u64 s = inst->lods[row].meshes[0].handles[0];
        return (renderer_get_submesh_instance(r, s)->flags & INSTANCE_FLAG_VISIBLE) != 0;
    }
};

// The box's radius is sqrt(3) and the default camera's half tangent tan(30 degrees): coverage
// is 3 / distance, so row 1 from distance 6 and row 2 from distance 30.
TEST_F(RendererModelLodTest, rows_follow_coverage_and_only_the_chosen_row_draws) {
    const u32 lanes = instances_test_lanes();
    std::vector<u64> handles;
    std::vector<f32> cull = {0.0f, 0.058f};  // the second culls from distance 51.7
    for (f32 c : cull)
        for (u32 i = 0; i < 40; i++) handles.push_back(place_lods(-(2.0f + 1.5f * (f32)i), c));
    prepare(lanes);
    for (size_t k = 0; k < handles.size(); k++) {
        const RendererModelInstance* inst = renderer_model_instance_get(r, handles[k]);
        f32 d = 2.0f + 1.5f * (f32)(k % 40);
        bool culled = k >= 40 && d > 3.0f / 0.058f;
        u32 expect = culled ? 3u : d > 30.0f ? 2u : d > 6.0f ? 1u : 0u;
        EXPECT_EQ(inst->current_lod, expect) << "distance " << d << " cull " << (k >= 40);
        for (u32 row = 0; row < 3; row++) EXPECT_EQ(row_drawn(handles[k], row), row == expect) << d << " row " << row;
        EXPECT_EQ(renderer_model_instance_lod_hidden(inst), culled);
    }
}

// What selection reads of the camera and the quality level: half the vertical tangent span (the
// default 60-degree camera: tan 30 degrees; a degenerate span: 1e-4) and each level's fade switch,
// any other level reading level 2.
TEST_F(RendererModelLodTest, the_half_tangent_and_the_fade_setting_are_what_selection_reads) {
    EXPECT_NEAR(camera_lod_half_tangent(&cam), tanf(30.0f * 3.14159265f / 180.0f), 1e-6f);
    Camera flat = cam;  // explicit tangents with no vertical span
    flat.tan_left = -1.0f;
    flat.tan_right = 1.0f;
    flat.tan_bottom = flat.tan_top = 0.5f;
    EXPECT_EQ(camera_lod_half_tangent(&flat), 1e-4f);
    const u32 on[4] = {0, 1, 0, 1};
    for (i32 level = 0; level < 4; level++) renderer_set_lod_fade(r, level, on[level]);
    const struct {
        i32 level;
        u32 fade;
    } cases[] = {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {-1, 0}, {4, 0}, {100, 0}};
    for (const auto& c : cases) EXPECT_EQ(renderer_lod_fade_setting(r, c.level), c.fade) << c.level;
    renderer_set_lod_fade(r, 2, 1);
    EXPECT_EQ(renderer_lod_fade_setting(r, -7), 1u);
}

// Marking a slot has preparation select that instance again at the next frame, then wait again.
TEST_F(RendererModelLodTest, a_marked_slot_is_selected_at_the_next_preparation) {
    u64 h = place_lods(-10.0f);
    prepare(instances_test_lanes());
    const f64 waiting = renderer_model_instance_threshold(r, h);
    EXPECT_GT(waiting, 0.0);
    renderer_lod_mark_dirty(r, handle_slot(h));
    EXPECT_EQ(renderer_model_instance_threshold(r, h), RENDERER_LOD_THRESHOLD_FORCE);
    prepare(instances_test_lanes());
    EXPECT_EQ(renderer_model_instance_threshold(r, h), waiting) << "selected again from where it stood";
}

// Coverage is 3 / distance here (see above) once a view is prepared, 1 before; hidden, masked-out
// and out-of-frustum instances cover nothing.
TEST_F(RendererModelLodTest, coverage_follows_the_main_view_of_the_last_preparation) {
    u64 near = place_lods(-10.0f), behind = place_lods(10.0f), hidden = place_lods(-4.0f), masked = place_lods(-5.0f);
    EXPECT_EQ(renderer_model_instance_coverage(r, near), 1.0f);
    renderer_model_instance_set_visible(r, hidden, 0);
    renderer_model_instance_set_view_mask(r, masked, 2);
    prepare(instances_test_lanes());
    EXPECT_NEAR(renderer_model_instance_coverage(r, near), 0.3f, 1e-5f);
    EXPECT_EQ(renderer_model_instance_coverage(r, behind), 0.0f);
    EXPECT_EQ(renderer_model_instance_coverage(r, hidden), 0.0f);
    EXPECT_EQ(renderer_model_instance_coverage(r, masked), 0.0f);
    EXPECT_EQ(renderer_model_instance_coverage(r, 0), 0.0f);
    u64 culled = place_lods(-60.0f, 0.058f);  // past its cull coverage: no row drawn
    prepare(instances_test_lanes());
    EXPECT_EQ(renderer_model_instance_coverage(r, culled), 0.0f);
}

TEST_F(RendererModelLodTest, a_still_camera_looks_at_nothing_and_travel_brings_instances_back) {
    const u32 lanes = instances_test_lanes();
    std::vector<u64> handles;
    for (u32 i = 0; i < 30; i++) handles.push_back(place_lods(-(2.0f + 1.5f * (f32)i)));
    RendererModelInstanceDesc one = {};
    one.model = rows[0];
    u64 single = model_instantiate(r, &one);
    prepare(lanes);
    std::vector<f64> marks;
    for (u64 h : handles) marks.push_back(renderer_model_instance_threshold(r, h));
    for (f64 m : marks) EXPECT_GE(m, 0.0);
    EXPECT_EQ(renderer_model_instance_threshold(r, single), RENDERER_LOD_SINGLE_MARK);
    // A still camera looks at no instance: a mark it would rewrite stays as planted.
    for (u64 h : handles) r->model_instances->thresholds[handle_slot(h)] = 12345.0;
    prepare(lanes);
    for (u64 h : handles) EXPECT_EQ(renderer_model_instance_threshold(r, h), 12345.0);
    for (size_t i = 0; i < handles.size(); i++) r->model_instances->thresholds[handle_slot(handles[i])] = marks[i];
    // Moving the LOD origin 20 units back: everything within 20 of a switch is looked at again.
    cam.lod_origin[2] = 20.0f;
    r->camera = cam;
    prepare(lanes);
    for (size_t i = 0; i < handles.size(); i++) {
        const RendererModelInstance* inst = renderer_model_instance_get(r, handles[i]);
        f32 d = 22.0f + 1.5f * (f32)i;
        u32 expect = d > 30.0f ? 2u : d > 6.0f ? 1u : 0u;
        EXPECT_EQ(inst->current_lod, expect) << d;
        EXPECT_GT(renderer_model_instance_threshold(r, handles[i]), 20.0 - 1e-3) << d;
    }
}

// A LOD origin that is not finite for a frame measures no travel: selection goes on once the
// origin is finite again, as it would had the bad frame never come.
TEST_F(RendererModelLodTest, an_origin_that_is_not_finite_for_a_frame_does_not_stop_selection) {
    const u32 lanes = instances_test_lanes();
    u64 h = place_lods(-3.0f);
    prepare(lanes);
    const RendererModelInstance* inst = renderer_model_instance_get(r, h);
    ASSERT_EQ(inst->current_lod, 0u);
    for (f32 bad : {NAN, INFINITY, -INFINITY}) {
        cam.lod_origin[2] = bad;
        r->camera = cam;
        prepare(lanes);
        cam.lod_origin[2] = 57.0f;  // 60 from the instance: the coarsest row
        r->camera = cam;
        prepare(lanes);
        EXPECT_EQ(inst->current_lod, 2u) << bad;
        EXPECT_TRUE(isfinite(r->model_instances->lod_travel)) << bad;
        cam.lod_origin[2] = 0.0f;
        r->camera = cam;
        prepare(lanes);
        EXPECT_EQ(inst->current_lod, 0u) << bad;
    }
}

// Moves only mark the instance: preparation pushes the last one into the drawn row, one row
// update however many moves came before it, and a row that was hidden takes the current
// placement when it is picked; the GPU's transform slot of the drawn row holds the new place.
TEST_F(RendererModelLodTest, moves_reach_the_drawn_row_at_preparation_once) {
    const u32 lanes = instances_test_lanes();
    u64 h = place_lods(-3.0f);
    prepare(lanes);
    const RendererModelInstance* inst = renderer_model_instance_get(r, h);
    ASSERT_EQ(inst->current_lod, 0u);
    auto row_transform = [&](u32 row) -> const RendererTransform& {
        return renderer_get_submesh_instance(r, inst->lods[row].meshes[0].handles[0])->transform;
    };
    const RendererTransform first = row_transform(0);
    const RendererTransform moves[3] = {{{0.5f, 0, -3}, {0, 0, 0, 1}, {1, 1, 1}},
                                        {{1, 0, -3}, {0, 0, 0, 1}, {1, 1, 1}},
                                        {{1, 0.5f, -4}, {0, 0, 0, 1}, {1, 1, 1}}};
    const u32 before = r->model_instances->row_updates;
    for (const RendererTransform& t : moves) renderer_model_instance_set_transform(r, h, &t);
    EXPECT_EQ(memcmp(&row_transform(0), &first, sizeof first), 0) << "nothing moves before preparation";
    EXPECT_EQ(r->model_instances->row_updates, before);
    prepare(lanes);
    EXPECT_EQ(r->model_instances->row_updates, before + 1) << "three moves, one row update";
    EXPECT_EQ(memcmp(&row_transform(0), &moves[2], sizeof moves[2]), 0);
    for (u32 row = 1; row < 3; row++)
        EXPECT_EQ(memcmp(&row_transform(row), &first, sizeof first), 0) << "hidden row " << row << " waits";
    EXPECT_EQ(inst->transform_changed, 0u);

    // Far enough for row 1: it is picked and takes the placement; row 0 keeps the last one it drew.
    const RendererTransform far = {{1, 0.5f, -12}, {0, 0, 0, 1}, {1, 1, 1}};
    renderer_model_instance_set_transform(r, h, &far);
    run_frames(1);
    ASSERT_EQ(inst->current_lod, 1u);
    EXPECT_EQ(r->model_instances->row_updates, before + 2);
    EXPECT_EQ(memcmp(&row_transform(1), &far, sizeof far), 0);
    EXPECT_EQ(memcmp(&row_transform(0), &moves[2], sizeof moves[2]), 0);
    // What the vertex stage reads for the drawn row.
    u32 slot = renderer_instance_draw_record(r, handle_slot(inst->lods[1].meshes[0].handles[0]))[15];
    std::vector<u32> words = pool_read_back<u32>(gpu_stream_buffer_handle(&r->instances->transforms), slot, 6);
    f32 position[3], rotation[4], scale[3];
    instance_transform_unpack(words.data(), position, rotation, scale);
    EXPECT_EQ(position[0], 1.0f);
    EXPECT_EQ(position[1], 0.5f);
    EXPECT_EQ(position[2], -12.0f);
}

// An instance outside the renderer's layers gets no row chosen and waits for a forced look, yet a
// move reaches its drawn row; when the renderer's layer mask comes to it, every selection is
// forced and it takes the row its distance asks for.
TEST_F(RendererModelLodTest, outside_the_renderers_layers_nothing_is_chosen_but_moves_reach_the_drawn_row) {
    const u32 lanes = instances_test_lanes();
    u64 h = place_lods(-3.0f), seen = place_lods(-3.0f);
    renderer_model_instance_set_view_mask(r, h, 2);
    prepare(lanes);
    const RendererModelInstance* inst = renderer_model_instance_get(r, h);
    EXPECT_EQ(renderer_model_instance_threshold(r, h), RENDERER_LOD_SINGLE_MARK);
    EXPECT_LT(renderer_model_instance_threshold(r, seen), RENDERER_LOD_SINGLE_MARK);
    // Far enough for row 1: the seen instance switches, the other keeps row 0 in its new place.
    const RendererTransform far = {{0, 0, -12}, {0, 0, 0, 1}, {1, 1, 1}};
    renderer_model_instance_set_transform(r, h, &far);
    renderer_model_instance_set_transform(r, seen, &far);
    prepare(lanes);
    EXPECT_EQ(renderer_model_instance_get(r, seen)->current_lod, 1u);
    EXPECT_EQ(inst->current_lod, 0u);
    EXPECT_TRUE(row_drawn(h, 0));
    EXPECT_EQ(inst->transform_changed, 0u);
    EXPECT_EQ(memcmp(&inst->prepared_bounds, &inst->bounds, sizeof inst->bounds), 0);
    const RendererSubmeshInstance* drawn = renderer_get_submesh_instance(r, inst->lods[0].meshes[0].handles[0]);
    EXPECT_EQ(memcmp(&drawn->transform, &far, sizeof far), 0);
    EXPECT_EQ(renderer_model_instance_threshold(r, h), RENDERER_LOD_SINGLE_MARK);
    // A still camera with the same layers looks at nothing; the renderer's mask turning to layer 2
    // forces every selection.
    prepare(lanes);
    EXPECT_EQ(inst->current_lod, 0u);
    renderer_set_pipeline_bit(r, 2, 0, 0);
    prepare(lanes);
    EXPECT_EQ(inst->current_lod, 1u);
    EXPECT_TRUE(row_drawn(h, 1));
    EXPECT_FALSE(row_drawn(h, 0));
    EXPECT_LT(renderer_model_instance_threshold(r, h), RENDERER_LOD_SINGLE_MARK);
    EXPECT_EQ(renderer_model_instance_threshold(r, seen), RENDERER_LOD_SINGLE_MARK) << "now outside";
    renderer_set_pipeline_bit(r, 1, 0, 0);
}

TEST_F(RendererModelLodTest, rows_past_max_lods_are_refused_with_one_error) {
    u64 h = place_lods(-5.0f);
    for (u32 i = 3; i < 8; i++) add_lod(r, h, rows[1], 0.05f / (f32)i);
    TestLogCapture log;
    add_lod(r, h, rows[2], 0.001f);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].message, "add_lod: the instance already has 8 LODs, RendererInitDesc.max_lods; refused");
    const RendererModelInstance* inst = renderer_model_instance_get(r, h);
    EXPECT_EQ(inst->lod_count, 8u);
    // Later rows start hidden and carry their index (at most 7) in the GPU flags word.
    const u32* w = renderer_instance_draw_record(r, handle_slot(inst->lods[7].meshes[0].handles[0]));
    EXPECT_EQ((w[14] >> 8) & 7u, 7u);
    EXPECT_FALSE(row_drawn(h, 7));
    renderer_model_instance_destroy(r, h);
    EXPECT_EQ(renderer_submesh_instance_count(r), 0u);
}

TEST_F(RendererModelLodTest, row_setters_reach_their_row_only_and_respect_visibility) {
    u64 h = place_lods(-5.0f);
    renderer_lod_row_set_mask(r, h, 1, 0x83);
    renderer_lod_row_set_mask(r, h, 3, 0x01);  // past the rows: nothing
    const RendererModelInstance* inst = renderer_model_instance_get(r, h);
    for (u32 row = 0; row < 3; row++) {
        u64 s = inst->lods[row].meshes[0].handles[0];
        EXPECT_EQ(renderer_get_submesh_instance(r, s)->shadow_mask, row == 1 ? 0x83u : 0x0Fu) << row;
    }
    EXPECT_EQ(inst->lods[1].mask, 0x83u);
    renderer_lod_row_set_drawn(r, h, 2, 1);
    EXPECT_TRUE(row_drawn(h, 2));
    renderer_model_instance_set_visible(r, h, 0);
    renderer_lod_row_set_drawn(r, h, 1, 1);  // a hidden instance draws no row
    EXPECT_FALSE(row_drawn(h, 1));
}

TEST_F(RendererModelLodTest, set_lods_keeps_the_matching_prefix_and_replaces_the_rest) {
    u64 h = place_lods(-40.0f);  // draws row 2 once prepared
    prepare(instances_test_lanes());
    const RendererModelInstance* inst = renderer_model_instance_get(r, h);
    ASSERT_EQ(inst->current_lod, 2u);
    auto first_child = [&](u32 row) { return inst->lods[row].meshes[0].handles[0]; };
    const u64 row1 = first_child(1), row2 = first_child(2);
    // The same models: only the thresholds change, and row 0 draws until the next selection.
    const RendererLodListEntry same[2] = {{0, 0.6f, rows[1]}, {0, 0.2f, rows[2]}};
    set_lods(r, nullptr, h, same, 2);
    EXPECT_EQ(inst->lod_count, 3u);
    EXPECT_EQ(first_child(1), row1);
    EXPECT_EQ(first_child(2), row2);
    EXPECT_EQ(inst->lods[1].switch_coverage, 0.6f);
    EXPECT_EQ(inst->lods[2].switch_coverage, 0.2f);
    EXPECT_TRUE(renderer_model_instance_lods_equal(r, h, same, 2));
    EXPECT_EQ(inst->current_lod, 0u);
    EXPECT_TRUE(row_drawn(h, 0));
    EXPECT_FALSE(row_drawn(h, 2));
    EXPECT_EQ(renderer_model_instance_threshold(r, h), RENDERER_LOD_THRESHOLD_FORCE);
    // Thresholds that do not fall strictly are refused with one ERROR naming the level.
    struct Bad {
        RendererLodListEntry list[2];
        const char* message;
    };
    const Bad bad[] = {
        {{{0, 0.5f, rows[1]}, {0, 0.5f, rows[2]}}, "renderer: set_lods: switch_coverage must be strictly descending (lod 2)"},
        {{{0, NAN, rows[1]}, {0, 0.1f, rows[2]}}, "renderer: set_lods: switch_coverage must be strictly descending (lod 1)"},
    };
    for (const Bad& b : bad) {
        TestLogCapture log;
        set_lods(r, nullptr, h, b.list, 2);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].message, b.message);
        EXPECT_TRUE(renderer_model_instance_lods_equal(r, h, same, 2));
    }
    // A negative threshold is allowed; a different model at row 2 replaces that row alone.
    const RendererLodListEntry tail[2] = {{0, 0.5f, rows[1]}, {0, -1.0f, rows[0]}};
    set_lods(r, nullptr, h, tail, 2);
    EXPECT_EQ(inst->lod_count, 3u);
    EXPECT_EQ(first_child(1), row1);
    EXPECT_EQ(inst->lods[2].model, rows[0]);
    EXPECT_EQ(renderer_get_submesh_instance(r, row2), nullptr);
    EXPECT_FALSE(row_drawn(h, 2));  // a new row waits for selection
    EXPECT_TRUE(renderer_model_instance_lods_equal(r, h, tail, 2));
    set_lods(r, nullptr, h, nullptr, 0);
    EXPECT_EQ(inst->lod_count, 1u);
    EXPECT_EQ(renderer_submesh_instance_count(r), 1u);
}

// A move made while row 0 is hidden reaches it when set_lods shows it again, so the culling
// boxes of what it draws are where the instance stands (the next pick keeps row 0 and moves
// nothing).
TEST_F(RendererModelLodTest, set_lods_shows_row_0_where_the_instance_stands) {
    const u32 lanes = instances_test_lanes();
    u64 h = place_lods(-10.0f);
    prepare(lanes);
    const RendererModelInstance* inst = renderer_model_instance_get(r, h);
    ASSERT_EQ(inst->current_lod, 1u);
    const RendererTransform moved = {{2, 0, -10}, {0, 0, 0, 1}, {1, 1, 1}};
    renderer_model_instance_set_transform(r, h, &moved);
    prepare(lanes);
    ASSERT_EQ(inst->current_lod, 1u) << "the move keeps row 1 drawn";
    ASSERT_EQ(inst->transform_changed, 0u) << "and reaches it";
    // Lower thresholds: row 0 is the pick at the new place.
    const RendererLodListEntry lower[2] = {{0, 0.01f, rows[1]}, {0, 0.005f, rows[2]}};
    set_lods(r, nullptr, h, lower, 2);
    prepare(lanes);
    ASSERT_EQ(inst->current_lod, 0u);
    ASSERT_TRUE(row_drawn(h, 0));
    const RendererSubmeshInstance* s = renderer_get_submesh_instance(r, inst->lods[0].meshes[0].handles[0]);
    EXPECT_EQ(memcmp(&s->transform, &moved, sizeof moved), 0);
    for (u32 a = 0; a < 6; a++) EXPECT_EQ(s->world_bounds[a], inst->bounds[a]) << "bound " << a;
}

}  // namespace
