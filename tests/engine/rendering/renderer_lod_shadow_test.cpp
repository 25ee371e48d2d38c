// Per-cascade LOD rows: row picks per cascade with the 5 % hold, the mask byte of each row, and the
// bytes written into a model instance's submesh instances on a whole renderer (lavapipe,
// validation on): cascades drawing coarser rows, shadow-only rows reported once, the plain reset.
#include "engine/rendering/renderer_lod_shadow.h"

#include "engine/rendering/renderer_model_instances.h"
#include "engine/rendering/renderer_models.h"
#include "instances_test_util.h"

namespace {

// Row 0 has no threshold; rows 1 and 2 switch at 0.5 and 0.25.
const f32 lod_shadow_rows[3] = {0.0f, 0.5f, 0.25f};

TEST(RendererLodShadow, picks_go_coarser_at_once_and_finer_only_5_percent_past_the_threshold) {
    const struct {
        u8 before;
        f32 metric, min_metric;
        u8 after;
    } rows[] = {
        {3, 0.6f, 0, 0},    {3, 0.3f, 0, 1},     {3, 0.1f, 0, 2},      // no previous pick
        {1, 0.51f, 0, 1},   {1, 0.53f, 0, 0},    {1, 0.2f, 0, 2},      // from row 1
        {0, 0.2f, 0.3f, 3}, {3, 0.31f, 0.3f, 3}, {3, 0.32f, 0.3f, 1},  // culled below the minimum
    };
    for (const auto& row : rows) {
        u8 pick = row.before;
        lod_pick_rows(lod_shadow_rows, 1, 3, row.min_metric, &row.metric, 1, 1.0f, 1.0f, &pick);
        EXPECT_EQ(pick, row.after) << (u32)row.before << " metric " << row.metric;
    }
    // Views pick on their own; the scale applies to every view.
    const f32 metrics[4] = {0.3f, 0.15f, 0.06f, 0.02f};
    u8 picks[4] = {3, 3, 3, 3};
    lod_pick_rows(lod_shadow_rows, 1, 3, 0.0f, metrics, 4, 2.0f, 2.0f, picks);
    const u8 expect[4] = {0, 1, 2, 2};
    EXPECT_EQ(memcmp(picks, expect, 4), 0);
}

TEST(RendererLodShadow, row_masks_give_the_current_row_the_unevaluated_cascades_and_others_shadow_only) {
    const u8 picks[4] = {0, 1, 1, 2};
    const struct {
        u32 views, row, current;
        u8 extra, mask;
    } rows[] = {
        {4, 0, 0, 0, 0x01}, {4, 1, 0, 0, 0x86}, {4, 2, 0, 0, 0x88},    {4, 3, 0, 0, 0x0F}, {2, 0, 0, 0, 0x0D},
        {2, 1, 0, 0, 0x82}, {2, 2, 0, 0, 0x0F}, {2, 2, 2, 0x80, 0x8C}, {0, 1, 1, 0, 0x0F}, {4, 0, 0, 0x80, 0x81},
    };
    for (const auto& row : rows)
        EXPECT_EQ(lod_row_mask(picks, row.views, row.row, row.current, row.extra), row.mask)
            << row.views << " views, row " << row.row << " current " << row.current;
}

struct RendererLodShadowTest : InstancesFixture {
    u64 models[3] = {};
    void SetUp() override {
        shadows = 1;
        InstancesFixture::SetUp();
        MaterialHandle m = material("lod_shadow_rock", 0);
        for (u64& model : models) {
            const RendererModelEntry e = {box(-1, 1), m};
            model = create_model(r, &e, 1, 1);
        }
    }
    u8 submesh_mask(u64 h, u32 row) {
        const RendererModelInstance* inst = renderer_model_instance_get(r, h);
        return renderer_get_submesh_instance(r, inst->lods[row].meshes[0].handles[0])->shadow_mask;
    }
};

TEST_F(RendererLodShadowTest, cascades_cast_coarser_rows_and_a_hidden_caster_is_shadow_only) {
    RendererModelInstanceDesc d = {};
    d.model = models[0];
    u64 h = model_instantiate(r, &d);
    add_lod(r, h, models[1], 0.5f);
    add_lod(r, h, models[2], 0.25f);
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    inst->current_lod = 0;
    memset(inst->cascade_lods, 3, 4);
    // Cascade 0 keeps row 0, cascade 1 row 1, cascade 2 row 2; cascade 3 is not evaluated.
    const f32 metrics[3] = {0.8f, 0.4f, 0.1f};
    EXPECT_TRUE(renderer_lod_rows_cascade_masks(r, h, metrics, 3, 1.0f));
    const u8 expect[3] = {0x09, 0x82, 0x84};
    for (u32 row = 0; row < 3; row++) {
        EXPECT_EQ(inst->lods[row].mask, expect[row]) << row;
        EXPECT_EQ(submesh_mask(h, row), expect[row]) << row;
    }
    EXPECT_EQ(inst->shadow_masks_applied, 1u);
    EXPECT_FALSE(renderer_lod_rows_cascade_masks(r, h, metrics, 3, 1.0f)) << "nothing newly shadow-only";

    // Hidden but casting: the current row is drawn only into shadows.
    inst->visible = 0;
    inst->cast_shadows = 1;
    inst->shadow_when_hidden = 1;
    EXPECT_TRUE(renderer_lod_rows_cascade_masks(r, h, metrics, 3, 1.0f));
    EXPECT_EQ(submesh_mask(h, 0), 0x89);

    renderer_lod_group_apply_masks(r, h);
    const u8 plain[3] = {0x8F, 0x0F, 0x0F};
    for (u32 row = 0; row < 3; row++) EXPECT_EQ(submesh_mask(h, row), plain[row]) << row;
    EXPECT_EQ(inst->shadow_masks_applied, 0u);
    inst->visible = 1;
    renderer_lod_group_apply_masks(r, h);
    EXPECT_EQ(submesh_mask(h, 0), 0x0F);
    renderer_lod_group_apply_masks(r, 0);  // a dead handle does nothing
}

// Casting while hidden puts bit 7 on the drawn row alone, whichever of hiding and the setting
// comes first and with one row or three: a row that is not drawn and carries it would cast beside
// the drawn one. Every row's instances carry the byte its row records.
TEST_F(RendererLodShadowTest, casting_while_hidden_makes_only_the_drawn_row_shadow_only) {
    const struct {
        const char* what;
        u32 rows;
        bool hide_first, hidden;
    } cases[] = {
        {"three rows, shown", 3, false, false},          {"three rows, hidden then set", 3, true, true},
        {"three rows, set then hidden", 3, false, true}, {"one row, set then hidden", 1, false, true},
        {"one row, hidden then set", 1, true, true},
    };
    const u32 lanes = instances_test_lanes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RendererModelInstanceDesc d = {};
        d.model = models[0];
        d.cast_shadows = 1;
        d.transform = {{0, 0, -3}, {0, 0, 0, 1}, {1, 1, 1}};
        u64 h = model_instantiate(r, &d);
        for (u32 row = 1; row < c.rows; row++) add_lod(r, h, models[row], row == 1 ? 0.5f : 0.25f);
        const RendererModelInstance* inst = renderer_model_instance_get(r, h);
        prepare(lanes);
        ASSERT_EQ(inst->current_lod, 0u);
        if (c.hide_first) renderer_model_instance_set_visible(r, h, 0);
        renderer_model_instance_set_shadow_when_hidden(r, h, 1);
        if (c.hidden && !c.hide_first) renderer_model_instance_set_visible(r, h, 0);
        prepare(lanes);
        ASSERT_EQ(inst->current_lod, 0u);
        EXPECT_EQ((submesh_mask(h, 0) & RENDERER_LOD_MASK_SHADOW_ONLY) != 0, c.hidden);
        for (u32 row = 0; row < c.rows; row++) EXPECT_EQ(submesh_mask(h, row), inst->lods[row].mask) << "row " << row;
        renderer_model_instance_destroy(r, h);
    }
}

}  // namespace
